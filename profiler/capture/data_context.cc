/*
 * Serves byte ranges from a memory buffer, a file or host callbacks, either copied out by Read or
 * lent as pointers by GetPointer. The file and callback sources first obtain a slot from
 * BeginPointerRequest, grow that slot's scratch buffer, fill it through their own Read and hand
 * out its address; the memory source points straight into the caller's bytes. Slot choice rests on
 * the lock depth, fresh flag and transient count in ILockable, which the parent chain updates
 * alongside. Sizes are cached when a source is opened or refreshed, and range checks use that
 * cached value.
 */
#include "profiler/capture/data_context.h"

#include <cstring>

namespace QDMX {

// The whole chain is tested before anything changes, because the recursion below raises parents
// one by one and has no way to roll back. With this lockable at depth 3 and its parent at 8, the
// loop returns false and both keep their depths. Once the test passes, the parent's own call
// passes too, so its result is not looked at.
bool ILockable::AcquireLock() {
  for (const ILockable* l = this; l != nullptr; l = l->parent_) {
    if (l->lockDepth_ >= kMaxLockDepth) return false;
  }
  if (parent_ != nullptr) parent_->AcquireLock();
  ++lockDepth_;
  lockFresh_ = true;
  // Runs last, so an overriding hook already sees the new depth and the fresh flag.
  Lock();
  return true;
}

// Clearing the fresh flag means an outer level never becomes fresh again. After two acquires and
// one release the depth is 1 but CurrentBufferSlot gives 0, so a pointer already lent from slot 1
// is not overwritten by the next request.
bool ILockable::ReleaseLock() {
  if (lockDepth_ == 0) return false;
  for (ILockable* l = this; l != nullptr && l->lockDepth_ != 0; l = l->parent_) {
    l->Unlock();
    --l->lockDepth_;
    l->lockFresh_ = false;
  }
  return true;
}

void ILockable::BeginTransientRead() {
  if (parent_ != nullptr) parent_->BeginTransientRead();
  ++transientCount_;
}

// The zero test keeps the unsigned counter from wrapping on an unmatched end, and also stops the
// walk there, leaving parents further up untouched.
void ILockable::EndTransientRead() {
  for (ILockable* l = this; l != nullptr && l->transientCount_ != 0; l = l->parent_) {
    --l->transientCount_;
  }
}

// At depth 2 the first request gets slot 2 and later ones slot 0, until another level is taken.
// The greatest depth, 8, is also the last valid slot index.
uint32_t ILockable::CurrentBufferSlot() const {
  return transientCount_ == 0 && lockFresh_ ? lockDepth_ : 0;
}

void ILockable::ClearFreshLocks() {
  for (ILockable* l = this; l != nullptr && l->transientCount_ == 0; l = l->parent_) {
    l->lockFresh_ = false;
  }
}

// The slot must be read before the flags are cleared; in the other order every request would land
// in slot 0.
uint32_t ILockable::BeginPointerRequest() {
  const uint32_t slot = CurrentBufferSlot();
  ClearFreshLocks();
  return slot;
}

// Growing may move the vector's storage, which ends earlier pointers into this slot even when
// their bytes were not overwritten. Other slots are separate vectors and stay put. Old contents
// are kept, so callers must fill the range they asked for.
uint8_t* ScratchBuffers::Grow(uint32_t slot, size_t length) {
  if (slot >= ILockable::kBufferSlots) return nullptr;
  std::vector<uint8_t>& buffer = buffers_[slot];
  if (buffer.size() < length) {
    try {
      buffer.resize(length);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // An empty buffer still gives a pointer, so that a request for 0 bytes
  // is told apart from a failure.
  if (buffer.empty()) {
    try {
      buffer.resize(1);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return buffer.data();
}

const uint8_t* ScratchBuffers::Data(uint32_t slot) const {
  if (slot >= ILockable::kBufferSlots || buffers_[slot].empty()) return nullptr;
  return buffers_[slot].data();
}

size_t ScratchBuffers::Size(uint32_t slot) const {
  return slot < ILockable::kBufferSlots ? buffers_[slot].size() : 0;
}

const uint8_t* IDataContext::GetChunkPointer(uint32_t chunkId, uint32_t offset, uint32_t len,
                                             uint32_t* available) {
  (void)chunkId, (void)offset, (void)len;
  if (available != nullptr) *available = 0;
  return nullptr;
}

uint32_t IDataContext::ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len, void* dst,
                                 uint32_t dstCapacity) {
  (void)chunkId, (void)offset, (void)len, (void)dst, (void)dstCapacity;
  return 0;
}

const uint8_t* IDataContext::GetPointerSequential(uint64_t offset, uint32_t len,
                                                  uint32_t* available) {
  return GetPointer(offset, len, available);
}

namespace {

// Whether [offset, offset+len) lies inside a source of `size` bytes,
// computed without overflow.
bool dataContextRangeInside(uint64_t offset, uint64_t len, uint64_t size) {
  // Subtracting only after offset <= size cannot wrap, whereas offset + len could. For size 100
  // and offset 90, a length of 10 passes and 11 fails; offset 100 with length 0 passes.
  return offset <= size && size - offset >= len;
}

void setAvailable(uint32_t* available, uint64_t count) {
  // The count saturates: with 5 GiB left in the source, the caller is told UINT32_MAX.
  if (available != nullptr) *available = count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
}

}  // namespace

void DataContextSingleBuffer::SetBuffer(const uint8_t* data, uint64_t size) {
  data_ = data;
  // A null buffer gets size 0, so GetSize never promises bytes that cannot be read.
  size_ = data != nullptr ? size : 0;
}

uint32_t DataContextSingleBuffer::Read(uint64_t offset, uint32_t len, void* dst,
                                       uint32_t dstCapacity) {
  if (dstCapacity < len || dst == nullptr || data_ == nullptr ||
      !dataContextRangeInside(offset, len, size_))
    return 0;
  // A zero-length read returns 0, the same value as a failure, so callers cannot tell the two
  // apart by the result.
  if (len != 0) std::memcpy(dst, data_ + offset, len);
  return len;
}

const uint8_t* DataContextSingleBuffer::GetPointer(uint64_t offset, uint32_t len,
                                                   uint32_t* available) {
  // No scratch buffer is used, but the request still spends a fresh level.
  BeginPointerRequest();
  if (data_ == nullptr || !dataContextRangeInside(offset, len, size_)) {
    setAvailable(available, 0);
    return nullptr;
  }
  // Reports everything up to the end of the buffer, not just len: size 100, offset 40 and len 10
  // give 60. The scratch-backed sources report exactly len.
  setAvailable(available, size_ - offset);
  return data_ + offset;
}

DataContextFile::DataContextFile() = default;

DataContextFile::~DataContextFile() {
  if (stream_.is_open()) stream_.close();
}

bool DataContextFile::Open(const std::string& path) {
  positionKnown_ = false;
  if (stream_.is_open()) stream_.close();
  // Reset before the attempt, so a failed open leaves a source of size 0 rather than the previous
  // file's size.
  fileSize_ = 0;
  if (!stream_.OpenForReading(path)) return false;
  stream_.clear();
  stream_.seekg(0, std::ios_base::end);
  const std::streamoff end = stream_.fail() ? -1 : std::streamoff(stream_.tellg());
  if (end < 0) {
    stream_.close();
    return false;
  }
  fileSize_ = uint64_t(end);
  stream_.seekg(0, std::ios_base::beg);
  return !stream_.fail();
}

bool DataContextFile::AdoptStream(FileStream& other, uint64_t size) {
  if (!other.is_open()) return false;
  positionKnown_ = false;
  if (stream_.is_open()) stream_.close();
  // The old file is closed before the swap, so `other` receives a closed stream. From here on this
  // object owns the file, and a failure below closes it instead of giving it back.
  stream_.Swap(other);
  // The writer's large buffer would make every read after a jump fetch that
  // much: the file is read through the reader's own buffer.
  if (!stream_.SetBufferSize(FileStream::kDefaultBufferSize)) {
    stream_.close();
    return false;
  }
  fileSize_ = size;
  stream_.clear();
  stream_.seekg(0, std::ios_base::beg);
  return !stream_.fail() && !stream_.bad();
}

void DataContextFile::RefreshSize() {
  // The seek to the end moves the stream, so the remembered position no longer holds and the next
  // Read has to seek. If the end cannot be found, the earlier size stays in force.
  positionKnown_ = false;
  if (!stream_.is_open()) return;
  stream_.clear();
  stream_.seekg(0, std::ios_base::end);
  const std::streamoff end = stream_.fail() ? -1 : std::streamoff(stream_.tellg());
  if (end >= 0) fileSize_ = uint64_t(end);
  stream_.clear();
}

uint32_t DataContextFile::Read(uint64_t offset, uint32_t len, void* dst, uint32_t dstCapacity) {
  // Stream offsets are signed 64-bit, so an offset of 2^63 or more would turn negative in the
  // seek.
  if (dstCapacity < len || dst == nullptr || !stream_.is_open() || offset >= (uint64_t(1) << 63) ||
      !dataContextRangeInside(offset, len, fileSize_))
    return 0;
  // An earlier short read leaves end-of-file and fail bits set, which would make the following
  // operations fail at once.
  stream_.clear();
  // A forward step that stays inside the bytes the stream has buffered is
  // taken in the buffer: a seek would drop it and read it again, and a walk
  // over chunk headers steps forwards a little at a time.
  const std::streamsize buffered = stream_.rdbuf()->in_avail();
  // With position_ 100 and 50 bytes buffered, offset 120 skips 20 bytes in the buffer, while
  // offset 160 or 90 seeks. The test for buffered > 0 comes before the unsigned cast because
  // in_avail may return -1.
  if (positionKnown_ && offset >= position_ && buffered > 0 &&
      offset - position_ <= uint64_t(buffered)) {
    stream_.ignore(std::streamsize(offset - position_));
  } else {
    stream_.seekg(std::streamoff(offset), std::ios_base::beg);
  }
  // Forgotten before the read and set again only after a full one, so each early return or short
  // read forces a seek next time.
  positionKnown_ = false;
  if (stream_.fail()) return 0;
  if (len == 0) return 0;
  stream_.read(static_cast<char*>(dst), std::streamsize(len));
  const uint32_t got = uint32_t(stream_.gcount());
  if (got == len) {
    position_ = offset + len;
    positionKnown_ = true;
  }
  return got;
}

const uint8_t* DataContextFile::GetPointer(uint64_t offset, uint32_t len, uint32_t* available) {
  setAvailable(available, 0);
  // Called before the range check, so even a refused request spends the fresh level.
  const uint32_t slot = BeginPointerRequest();
  // The range is checked before the buffer grows: a length read from a
  // damaged file must not make us allocate gigabytes.
  if (!dataContextRangeInside(offset, len, fileSize_) || !stream_.is_open()) return nullptr;
  uint8_t* buffer = scratch_.Grow(slot, len);
  if (buffer == nullptr) return nullptr;
  // A short count counts as failure here, although Read itself returns it; the partly filled
  // buffer is never handed out.
  if (len != 0 && Read(offset, len, buffer, len) != len) return nullptr;
  setAvailable(available, len);
  return buffer;
}

namespace {

int externalIONoOpen(void*) { return 0; }
void externalIONoClose(void*) {}
uint64_t externalIONoSize(void*) { return 0; }
uint32_t externalIONoRead(void*, void*, uint32_t, uint64_t, uint32_t) { return 0; }

}  // namespace

void InitDefaultExternalIOCallbacks(ExternalIOCallbacks& table) {
  table.open = externalIONoOpen;
  table.close = externalIONoClose;
  table.getSize = externalIONoSize;
  table.read = externalIONoRead;
  table.supportsChunkReads = false;
}

DataContextExternalIO::DataContextExternalIO() { InitDefaultExternalIOCallbacks(callbacks_); }

DataContextExternalIO::~DataContextExternalIO() {
  if (opened_ && callbacks_.close != nullptr) callbacks_.close(userData_);
}

void DataContextExternalIO::SetCallbacks(const ExternalIOCallbacks& table) {
  // Must run before the table is replaced: the source has to be closed by the callbacks that
  // opened it, with the user data they were given.
  if (opened_ && callbacks_.close != nullptr) callbacks_.close(userData_);
  opened_ = false;
  userData_ = nullptr;
  size_ = 0;
  callbacks_ = table;
}

bool DataContextExternalIO::Open(void* userData) {
  if (opened_) {
    if (callbacks_.close != nullptr) callbacks_.close(userData_);
    opened_ = false;
  }
  // The callbacks are checked after the previous source was closed, so a failed reopen does not
  // leave the old source open.
  if (callbacks_.open == nullptr || callbacks_.close == nullptr || callbacks_.getSize == nullptr ||
      callbacks_.read == nullptr)
    return false;
  userData_ = userData;
  opened_ = callbacks_.open(userData) != 0;
  if (!opened_) return false;
  size_ = callbacks_.getSize(userData);
  return true;
}

void DataContextExternalIO::RefreshSize() {
  if (opened_ && callbacks_.getSize != nullptr) size_ = callbacks_.getSize(userData_);
}

uint32_t DataContextExternalIO::Read(uint64_t offset, uint32_t len, void* dst,
                                     uint32_t dstCapacity) {
  if (!opened_ || len > dstCapacity || dst == nullptr || callbacks_.read == nullptr ||
      !dataContextRangeInside(offset, len, size_))
    return 0;
  // Chunk id 0 accompanies absolute reads, where the offset counts from the start of the source.
  const uint32_t got = callbacks_.read(userData_, dst, 0, offset, len);
  // A host that claims more than it was asked for is not believed.
  return got > len ? 0 : got;
}

uint32_t DataContextExternalIO::ReadChunk(uint32_t chunkId, uint32_t offset, uint32_t len,
                                          void* dst, uint32_t dstCapacity) {
  if (!opened_ || len > dstCapacity || dst == nullptr || callbacks_.read == nullptr ||
      !callbacks_.supportsChunkReads)
    return 0;
  // The host resolves the chunk, and with it the range.
  const uint32_t got = callbacks_.read(userData_, dst, chunkId, offset, len);
  return got > len ? 0 : got;
}

// Follows the same steps as the file source: the range is tested against the cached size before
// the buffer grows, and a zero length yields a non-null pointer without calling the host.
const uint8_t* DataContextExternalIO::GetPointer(uint64_t offset, uint32_t len,
                                                 uint32_t* available) {
  setAvailable(available, 0);
  const uint32_t slot = BeginPointerRequest();
  if (!opened_ || !dataContextRangeInside(offset, len, size_)) return nullptr;
  uint8_t* buffer = scratch_.Grow(slot, len);
  if (buffer == nullptr) return nullptr;
  if (len != 0 && Read(offset, len, buffer, len) != len) return nullptr;
  setAvailable(available, len);
  return buffer;
}

const uint8_t* DataContextExternalIO::GetChunkPointer(uint32_t chunkId, uint32_t offset,
                                                      uint32_t len, uint32_t* available) {
  setAvailable(available, 0);
  const uint32_t slot = BeginPointerRequest();
  if (!opened_ || !callbacks_.supportsChunkReads) return nullptr;
  uint8_t* buffer = scratch_.Grow(slot, len);
  if (buffer == nullptr) return nullptr;
  // Only a complete chunk read yields a pointer; a refused or short one leaves the available count
  // at the 0 set on entry.
  if (len != 0 && ReadChunk(chunkId, offset, len, buffer, len) != len) return nullptr;
  setAvailable(available, len);
  return buffer;
}

}  // namespace QDMX
