/*
 * Collects appended bytes in a heap block or a temporary file and hands them over as one shared
 * buffer or, for a file, as its path. The factory turns a request into a concrete class and keeps
 * the object only if its storage came into being, so constructors report failure through
 * isValid(). A heap sink lives in data_, size_ and capacity_; once its content is extracted data_
 * is null, and that alone makes later appends fail. The file sink lets its stream count the bytes,
 * while a non-empty path_ means that there is still a file to delete.
 */
#include "base/data/append_only_buffer.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "base/data/file_util.h"
#include "base/data/temp_file.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/process_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/memory.h"
#include "base/runtime/read_whole_file.h"

// The default equals kDefaultThresholdKiB, which stands in until flags are loaded, so the two
// change together. A negative value keeps Auto on the heap for every size.
ZVT_DFINT(AppendOnlyBufferSizeThresholdKiB, 64)
ZVT_DFLOG(AppendOnlyBuffer, 6, 2)

namespace ZVT {

namespace {

constexpr int32_t kDefaultThresholdKiB = 64;
// Shared by all heap allocations and reallocations here, so extracted blocks and copies can go to
// the same release function.
constexpr size_t kBlockAlignment = 16;

// The append-only buffers' own name counter, seeded from the process id.
uint64_t nextFileNumber() {
  // Process 1234 starts at 1234000000 and goes on with 1234000001. The atomic step gives threads
  // distinct numbers; a name that is taken all the same is caught by the exclusive creation of the
  // file.
  static std::atomic<int64_t> counter{getProcessId() * 1000000};
  return static_cast<uint64_t>(counter.fetch_add(1));
}

// Turns an object whose constructor could not get its storage into null, so the factory's callers
// need to test only the pointer.
std::unique_ptr<AppendOnlyBuffer> keepIfValid(std::unique_ptr<AppendOnlyBuffer> buffer) {
  if (buffer && !buffer->isValid()) buffer.reset();
  return buffer;
}

// Removes a temporary file, logging a failure.
void removeTemporaryFile(const std::string& path) {
  // A failure ends in the log and not in a result, because the destructor comes through here too
  // and has nobody to tell.
  FileSystem::ErrorCode ec;
  FileSystem::remove(FileSystem::Path(path), ec);
  if (ec)
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Failed to remove temporary file {}: {}", path,
             ec.message());
}

// A copy of the used bytes of a heap block, or absent.
ReadOnlySharedBuffer::Ptr copyOfBlock(const uint8_t* data, uint64_t size, const char* failure) {
  // Null means that the storage is gone or never existed; a block without bytes gives the shared
  // empty buffer instead, so callers can tell the two apart.
  if (!data) return nullptr;
  if (size == 0) return ReadOnlySharedBuffer::emptyBuffer();
  void* copy = Memory::allocateAlignedNothrow(size, kBlockAlignment);
  if (!copy) {
    // The format text arrives as a parameter, so it cannot be checked at compile time and needs
    // fmt::runtime. It must hold one placeholder, for the size.
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical, fmt::runtime(failure), size);
    return nullptr;
  }
  std::memcpy(copy, data, size);
  // The shared buffer takes over the copy and frees it with the function that fits aligned
  // allocations.
  return ReadOnlySharedBuffer::fromMemory(copy, size,
                                          &ReadOnlySharedBuffer::releaseAlignedAllocated);
}

}  // namespace

// --- Factory ------------------------------------------------------------------

std::unique_ptr<AppendOnlyBuffer> AppendOnlyBuffer::create(Backend backend, uint64_t expectedSize,
                                                           const char* subFolder) {
  // A fixed block cannot grow out of a size of 0, and Auto would have nothing to compare with the
  // threshold. GrowableHeap and File accept 0.
  if ((backend == Backend::Auto || backend == Backend::Heap) && expectedSize == 0) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::AppendOnlyBuffer] expectedSize must be greater than zero for Auto or Heap "
             "backend");
    return nullptr;
  }
  switch (backend) {
    case Backend::Heap:
      return keepIfValid(std::make_unique<HeapAppendOnlyBuffer>(expectedSize));
    case Backend::GrowableHeap:
      return keepIfValid(std::make_unique<GrowableHeapAppendOnlyBuffer>(expectedSize));
    case Backend::Auto: {
      const int64_t thresholdKiB = Flag::areFlagsLoaded()
                                       ? DFInt::AppendOnlyBufferSizeThresholdKiB.get()
                                       : kDefaultThresholdKiB;
      // With 64 KiB, 65536 bytes stay on the heap and 65537 go to a file. The negative case must
      // be tested first: cast to unsigned, it would no longer be negative.
      if (thresholdKiB < 0 || expectedSize <= static_cast<uint64_t>(thresholdKiB) * 1024)
        return keepIfValid(std::make_unique<GrowableHeapAppendOnlyBuffer>(expectedSize));
      // Auto above the threshold leaves the switch to share the file creation below with File.
      break;
    }
    case Backend::File:
      break;
    // Reached by values outside the enum, such as a cast 4.
    default:
      return nullptr;
  }

  const char* folder = subFolder && subFolder[0] ? subFolder : kDefaultSubFolder;
  std::string directory;
  // Whatever the directory lookup throws becomes an empty directory, so a missing cache folder
  // leads to the fallback and does not escape to the caller.
  try {
    directory = FileSystem::getCacheDirectory(true, folder);
    if (directory.empty())
      FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
               "[DFLog::AppendOnlyBuffer] Cache directory path is empty");
  } catch (...) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Failed to get temporary directory path");
    directory.clear();
  }
  std::string path;
  if (!directory.empty())
    path = joinPathComponent(directory, kFilePrefix + std::to_string(nextFileNumber()));

  std::unique_ptr<AppendOnlyBuffer> buffer;
  // An unusable directory therefore logs twice: once for the directory and once for the empty
  // path.
  if (path.empty())
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Path must not be empty");
  else
    buffer = keepIfValid(std::make_unique<FileAppendOnlyBuffer>(std::move(path)));
  // The expected size becomes the capacity of the fallback block. A File request with size 0 gets
  // null instead, and so does one above kMaxCapacity, which the block's constructor refuses.
  if (!buffer && expectedSize != 0) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Warning,
             "[DFLog::AppendOnlyBuffer] FileAppendOnlyBuffer creation failed, falling back to "
             "GrowableHeap backend");
    buffer = keepIfValid(std::make_unique<GrowableHeapAppendOnlyBuffer>(expectedSize));
  }
  return buffer;
}

// An empty text yields false as well, since the back ends refuse a length of 0.
bool AppendOnlyBuffer::append(const char* text) {
  if (!text) return false;
  return append(text, std::strlen(text));
}

// --- Fixed heap block -----------------------------------------------------------

HeapAppendOnlyBuffer::HeapAppendOnlyBuffer(uint64_t capacity) : capacity_(capacity) {
  if (capacity == 0) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer capacity must be greater than zero");
    return;
  }
  data_ = static_cast<uint8_t*>(Memory::allocateAlignedNothrow(capacity, kBlockAlignment));
  if (!data_)
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer failed to allocate {} bytes",
             capacity);
}

// After extraction data_ is null, so the block belongs to the shared buffer alone and is not freed
// here.
HeapAppendOnlyBuffer::~HeapAppendOnlyBuffer() { Memory::deallocateAligned(data_); }

bool HeapAppendOnlyBuffer::append(const void* pointer, size_t length) {
  if (length == 0 || !pointer || !data_) return false;
  // Compares with the room left, because size_ + length could wrap around. The subtraction cannot,
  // as size_ never passes capacity_. With 95 of 100 bytes used, a length of 10 exceeds the 5 left
  // and nothing is copied.
  if (length > capacity_ - size_) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer exceeded capacity: size_={} + "
             "size={} > capacity_={}",
             size_, length, capacity_);
    return false;
  }
  std::memcpy(data_ + size_, pointer, length);
  size_ += length;
  return true;
}

ReadOnlySharedBuffer::Ptr HeapAppendOnlyBuffer::getReadOnlySharedBuffer() {
  return copyOfBlock(data_, size_,
                     "[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer failed to allocate {} bytes "
                     "for getReadOnlySharedBuffer");
}

ReadOnlySharedBuffer::Ptr HeapAppendOnlyBuffer::extractReadOnlySharedBuffer() {
  if (!data_) return nullptr;
  // The block is not given away when it holds nothing, so the sink stays valid and can still be
  // appended to.
  if (size_ == 0) return ReadOnlySharedBuffer::emptyBuffer();
  void* block = data_;
  const uint64_t size = size_;
  // Gives up ownership before the shared buffer takes the block. capacity_ keeps its value, but
  // the null data_ stops further appends.
  data_ = nullptr;
  size_ = 0;
  return ReadOnlySharedBuffer::fromMemory(block, size,
                                          &ReadOnlySharedBuffer::releaseAlignedAllocated);
}

// --- Growing heap block ---------------------------------------------------------

GrowableHeapAppendOnlyBuffer::GrowableHeapAppendOnlyBuffer(uint64_t capacity)
    : capacity_(capacity ? capacity : kDefaultCapacity) {
  // Too large a request is refused, not cut down to the maximum. Zeroing capacity_ here and after
  // a failed allocation keeps it in step with the null data_.
  if (capacity_ > kMaxCapacity) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer requested capacity {} "
             "exceeds max capacity {}",
             capacity, kMaxCapacity);
    capacity_ = 0;
    return;
  }
  data_ = static_cast<uint8_t*>(Memory::allocateAlignedNothrow(capacity_, kBlockAlignment));
  if (!data_) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer failed to allocate {} bytes",
             capacity_);
    capacity_ = 0;
  }
}

GrowableHeapAppendOnlyBuffer::~GrowableHeapAppendOnlyBuffer() { Memory::deallocateAligned(data_); }

// Going from 512 to hold 1500 bytes passes 1024 and stops at 2048. The result holds `needed` only
// if that is at most kMaxCapacity, which append checks before it calls grow.
uint64_t GrowableHeapAppendOnlyBuffer::grownCapacity(uint64_t capacity, uint64_t needed) {
  if (capacity >= needed) return capacity;
  // Doubling 0 would never end.
  if (capacity == 0) capacity = kDefaultCapacity;
  while (capacity < needed) {
    // Tested before doubling so that the result cannot pass the maximum; exactly 1 GiB still
    // doubles, to the maximum itself.
    if (capacity > kMaxCapacity / 2) return kMaxCapacity;
    capacity *= 2;
  }
  return capacity;
}

bool GrowableHeapAppendOnlyBuffer::grow(uint64_t needed) {
  if (capacity_ >= needed) return true;
  const uint64_t capacity = grownCapacity(capacity_, needed);
  // The bytes already held must survive the move, since append writes only behind them. The fields
  // change only after success.
  void* block = Memory::reallocateAligned(data_, capacity, kBlockAlignment);
  if (!block) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer failed to grow to {} bytes",
             capacity);
    return false;
  }
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
  return true;
}

bool GrowableHeapAppendOnlyBuffer::append(const void* pointer, size_t length) {
  if (length == 0 || !pointer || !data_) return false;
  // Must come before grow: it keeps size_ + length from wrapping and bounds what grownCapacity is
  // asked for.
  if (length > kMaxCapacity - size_) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer exceeded max capacity: "
             "size_={} + size={} > kMaxCapacity={}",
             size_, length, kMaxCapacity);
    return false;
  }
  if (!grow(size_ + length)) return false;
  std::memcpy(data_ + size_, pointer, length);
  size_ += length;
  return true;
}

ReadOnlySharedBuffer::Ptr GrowableHeapAppendOnlyBuffer::getReadOnlySharedBuffer() {
  return copyOfBlock(data_, size_,
                     "[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer failed to allocate {} "
                     "bytes for getReadOnlySharedBuffer");
}

ReadOnlySharedBuffer::Ptr GrowableHeapAppendOnlyBuffer::extractReadOnlySharedBuffer() {
  if (!data_) return nullptr;
  if (size_ == 0) return ReadOnlySharedBuffer::emptyBuffer();
  // Trimming needs both a spare above half of the content and one of at least 512 bytes. With 1000
  // bytes in a block of 4096, the spare of 3096 passes both tests.
  const uint64_t spare = capacity_ - size_;
  // Trimmed so that the shared buffer does not pin much spare memory.
  if (spare > size_ / 2 && spare >= kDefaultCapacity) {
    // Trimming is optional: if it gives null, the block goes out at its full capacity.
    if (void* trimmed = Memory::reallocateAligned(data_, size_, kBlockAlignment))
      data_ = static_cast<uint8_t*>(trimmed);
  }
  void* block = data_;
  const uint64_t size = size_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return ReadOnlySharedBuffer::fromMemory(block, size,
                                          &ReadOnlySharedBuffer::releaseAlignedAllocated);
}

// --- Temporary file -------------------------------------------------------------

FileAppendOnlyBuffer::FileAppendOnlyBuffer(std::string&& path) : path_(std::move(path)) {
  if (path_.empty()) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Path must not be empty");
    return;
  }
  // Never over an existing file: a name already taken (or a planted link)
  // fails here, and the factory falls back to memory.
  file_ = createFileExclusive(path_);
  if (!file_) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] FileAppendOnlyBuffer failed to create temporary file {}",
             path_);
    // Without this the destructor would delete whatever already lies at the path, which this
    // object did not create.
    path_.clear();
  }
}

// Closes before deleting, as some platforms refuse to remove an open file. path_ is empty when
// creation failed or the file was handed over, and then nothing is deleted.
FileAppendOnlyBuffer::~FileAppendOnlyBuffer() {
  close();
  if (!path_.empty()) {
    removeFile();
    path_.clear();
  }
}

bool FileAppendOnlyBuffer::append(const void* pointer, size_t length) {
  if (!pointer || length == 0 || !file_) return false;
  // The stream buffers, so true means that it took the bytes; a disk error may show up only at a
  // flush or at close.
  const size_t written = std::fwrite(pointer, 1, length, file_);
  if (written != length) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Failed to write to file {} != {}", written, length);
    return false;
  }
  return true;
}

uint64_t FileAppendOnlyBuffer::size() const {
  if (!file_) return 0;
  // The file is written from its start without seeking, so the position is the byte count,
  // including bytes still in the stream's buffer.
  const long position = std::ftell(file_);
  if (position < 0) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Failed to get file position");
    return 0;
  }
  return static_cast<uint64_t>(position);
}

// False also means that no file was open, which extractFilePath relies on to refuse a second
// extraction.
bool FileAppendOnlyBuffer::close() {
  if (!file_) return false;
  const int rc = std::fclose(file_);
  // fclose ends the stream even when it fails, so the pointer is dropped before the result is
  // looked at.
  file_ = nullptr;
  if (rc != 0) {
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Failed to close file {}, rc: {}", path_, rc);
    return false;
  }
  return true;
}

void FileAppendOnlyBuffer::removeFile() { removeTemporaryFile(path_); }

ReadOnlySharedBuffer::Ptr FileAppendOnlyBuffer::getReadOnlySharedBuffer() {
  if (path_.empty() || !file_) return nullptr;
  // The content is read back through the path, where bytes still in the stream's buffer would be
  // missing.
  if (const int rc = std::fflush(file_); rc != 0)
    FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::AppendOnlyBuffer] Failed to flush file {}: rc {}", path_, rc);
  return readWholeFile(path_, 0);
}

FileSystem::Path FileAppendOnlyBuffer::extractFilePath() {
  // Closing first brings the buffered bytes into the file before the caller gets its path.
  if (close()) {
    if (path_.empty()) return {};
    FileSystem::Path path(std::move(path_));
    // A moved-from string has no guaranteed value; clearing it makes sure that the destructor
    // leaves the caller's file alone.
    path_.clear();
    return path;
  }
  FLOG_FMT(DFLog::AppendOnlyBuffer, FLog::LogSeverity::Error,
           "[DFLog::AppendOnlyBuffer] Failed to close file while extracting file path: {}", path_);
  // After a failed close the content may be incomplete, so the file is deleted and not handed
  // over. On a repeated extraction path_ is already empty and there is nothing to delete.
  if (!path_.empty()) {
    removeFile();
    path_.clear();
  }
  return {};
}

ReadOnlySharedBuffer::Ptr FileAppendOnlyBuffer::extractReadOnlySharedBuffer() {
  if (path_.empty()) return nullptr;
  AppendOnlyBuffer& self = *this;
  const FileSystem::Path path = self.extractFilePath();
  if (path.empty()) return nullptr;
  ReadOnlySharedBuffer::Ptr content = readWholeFile(path.string(), 0);
  // extractFilePath has emptied path_, so the destructor will no longer delete the file. It goes
  // here, after the read and whether or not the read succeeded.
  removeTemporaryFile(path.string());
  return content;
}

}  // namespace ZVT
