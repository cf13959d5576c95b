/*
 * Moves bytes through a chain of stages in which Process pushes data towards the last stage, and
 * that stage writes it to a fixed buffer, a file or memory chunks. Begin resets a stage's counters
 * and has to come before its data; End completes an encoding, writing out what the stage still
 * holds, before the call goes on to the next stage. The stages share one running byte count, which
 * serves both as a statistic and as the write offset into a fixed buffer. The LZ4 and Base64
 * stages also keep partial input between calls, so a text or frame may be cut at arbitrary places
 * across Process calls.
 */
#include "profiler/capture/stream_processor.h"

#include <lz4frame.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/data/base64_string.h"
#include "base/data/hex_base64.h"
#include "base/runtime/identifiers.h"
#include "platform/files/file_open.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/data_context.h"

namespace QDMX {
namespace {

// The room left in a fixed buffer of `capacity` bytes of which `used` are
// written (none when the count has passed the capacity).
uint64_t fixedBufferRoom(uint32_t capacity, uint64_t used) {
  // The comparison comes first because the unsigned subtraction would wrap: capacity 10 with 4
  // used gives 6, and with 12 used gives 0 rather than a huge number.
  return used < capacity ? capacity - used : 0;
}

// Upper limit of input for one compressUpdate call. LZ4Processor::Begin sizes the work buffer from
// the compression bound of this value, so Compress must not pass larger pieces.
constexpr uint32_t kLZ4StagePiece = 65536;
// Output room for one decompress call in front of a next stage. Larger output takes more rounds of
// the loop in Decompress, so this value does not limit the frame size.
constexpr size_t kLZ4StageDecodeWork = 16384;
constexpr unsigned kLZ4StageApiVersion = LZ4F_VERSION;
static_assert(LZ4F_VERSION == 100);

}  // namespace

// ---------------------------------------------------------------------------
// The base: chaining and ownership.

IStreamProcessor::IStreamProcessor(IStreamProcessor* next) : next_(next) {
  // The next stage may already have put out bytes for someone else; taking its size as the base
  // makes this stage's output size start at 0 even before Begin.
  if (next_ != nullptr) outputBase_ = next_->GetOutputSize();
}

IStreamProcessor::~IStreamProcessor() = default;

void IStreamProcessor::SetIgnoreChainedCalls(bool ignore) { ignoreChained_ = ignore; }

// next_ stays the working pointer in both cases; ownedNext_ only decides who deletes the stage.
void IStreamProcessor::SetOwnsNext(bool owns) {
  ownsNext_ = owns;
  if (owns) {
    // Without the null check a repeated call would reset the pointer to the object it already
    // holds, which deletes that object and leaves next_ dangling.
    if (ownedNext_ == nullptr) ownedNext_.reset(next_);
  } else {
    (void)ownedNext_.release();  // the caller keeps the next stage
  }
}

// An ignored call returns before the count is touched, which is what lets one stage gather several
// encodings behind each other.
void IStreamProcessor::Begin(bool chained) {
  if (Ignores(chained)) return;
  byteCount_ = 0;
  // The next stage has to be reset before its size is sampled below, or the base would hold its
  // old count. A direct Begin leaves the next stage running: if it stands at 500 now and at 720
  // later, this stage reports 220.
  if (chained && next_ != nullptr) next_->Begin(true);
  outputBase_ = next_ != nullptr ? next_->GetOutputSize() : 0;
}

bool IStreamProcessor::End(bool chained) {
  if (chained && !ignoreChained_ && next_ != nullptr) return next_->End(true);
  return true;
}

bool IStreamProcessor::Flush(bool chained) {
  if (chained && !ignoreChained_ && next_ != nullptr) return next_->Flush(true);
  return true;
}

// The call runs down the chain and each stage subtracts its own base; the last one returns its
// byte count. The difference holds only while the next stage is not begun again after the sample,
// as its count would then restart below the base.
uint64_t IStreamProcessor::GetOutputSize() const {
  return next_ != nullptr ? next_->GetOutputSize() - outputBase_ : byteCount_;
}

// What is counted depends on the stage: pass-through, file and chunk stages count bytes taken in,
// while the LZ4 and Base64 stages count bytes they put out.
uint64_t IStreamProcessor::GetInputSize() const { return byteCount_; }

// ---------------------------------------------------------------------------
// Pass-through.

PassThroughProcessor::PassThroughProcessor(IStreamProcessor* next) : IStreamProcessor(next) {}

PassThroughProcessor::~PassThroughProcessor() = default;

// With a next stage the bytes are counted before they are handed on, so a refused call still
// counts. With a fixed buffer a call is all or nothing: input that does not fit writes and counts
// nothing.
bool PassThroughProcessor::Process(const void* data, uint32_t length) {
  if (length == 0) return true;
  if (data == nullptr) return false;
  if (next_ != nullptr) {
    byteCount_ += length;
    return next_->Process(data, length);
  }
  if (buffer_ == nullptr || fixedBufferRoom(capacity_, byteCount_) < length) return false;
  std::memcpy(buffer_ + byteCount_, data, length);
  byteCount_ += length;
  return true;
}

// The byte count is left alone, so writing goes on at that offset in the new buffer; Begin sets it
// back to 0. The stage keeps the bare pointer and does not free it.
void PassThroughProcessor::SetOutputBuffer(void* buffer, uint32_t capacity) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
}

// Lets a caller fill a gap in place, for instance a length known only later. The bytes count as
// written at once, so the following Process call writes behind them whether or not they have been
// filled.
uint8_t* PassThroughProcessor::Reserve(uint32_t n) {
  if (buffer_ == nullptr || fixedBufferRoom(capacity_, byteCount_) < n) return nullptr;
  uint8_t* reserved = buffer_ + byteCount_;
  byteCount_ += n;
  return reserved;
}

// ---------------------------------------------------------------------------
// File.

StreamProcessorFile::~StreamProcessorFile() = default;

// Clears the keep-open flag, so SetKeepOpen has to follow Open. The byte count is not reset here
// but in Begin, which matters when the stage is used for a second file, since the count is later
// passed on as the file's size.
bool StreamProcessorFile::Open(const std::string& path) {
  stream_.close();
  // Owner-only and never through a link planted at the name; read and
  // write, so that the open file can be read back by a data context.
  stream_.Attach(
      ZVT::platform::openOwnerOnly(path.c_str(), ZVT::platform::CreateMode::kTruncateReadWrite),
      std::ios_base::in | std::ios_base::out, kWriteBufferSize);
  writing_ = stream_.is_open();
  keepOpen_ = false;
  return writing_;
}

// Outside Open and End even an empty call is refused. Bytes are counted once the stream has
// accepted them, though they may still sit in its buffer until a flush.
bool StreamProcessorFile::Process(const void* data, uint32_t length) {
  if (!writing_) return false;
  if (length == 0) return true;
  if (data == nullptr) return false;
  stream_.write(static_cast<const char*>(data), length);
  if (stream_.fail()) return false;
  byteCount_ += length;
  return true;
}

// The stream state is read last, after the flush and the optional close. A second End finds
// writing_ cleared and returns true without touching the file.
bool StreamProcessorFile::End(bool chained) {
  if (Ignores(chained) || !writing_) return true;
  stream_.flush();
  writing_ = false;
  if (!keepOpen_) stream_.close();
  return !stream_.fail();
}

bool StreamProcessorFile::Flush(bool chained) {
  if (Ignores(chained) || !writing_) return true;
  stream_.flush();
  return !stream_.fail();
}

// Needs an End with the keep-open flag set first, so that the buffered bytes have been flushed
// before the file is read. Clearing the flag after success makes a second transfer fail; when the
// context declines, the flag stays set.
bool StreamProcessorFile::TransferToDataContext(DataContextFile& context) {
  if (writing_ || !keepOpen_ || !stream_.is_open()) return false;
  if (!context.AdoptStream(stream_, byteCount_)) return false;
  keepOpen_ = false;  // the file is the context's now
  return true;
}

// ---------------------------------------------------------------------------
// Chunked memory.

StreamProcessorChunkedMemory::StreamProcessorChunkedMemory(uint32_t chunkSize)
    : chunkSize_(chunkSize) {}

StreamProcessorChunkedMemory::~StreamProcessorChunkedMemory() = default;

// The ignore test is repeated here because the base Begin returns nothing: without it an ignored
// call would still drop the chunks.
void StreamProcessorChunkedMemory::Begin(bool chained) {
  if (Ignores(chained)) return;
  IStreamProcessor::Begin(chained);
  chunks_.clear();
}

// Fills the last chunk before opening another. With 4-byte chunks, 6 bytes give chunks of 4 and 2;
// 3 more bytes put 2 into the second and 1 into a third. A chunk size of 0 is refused because the
// loop could never advance.
bool StreamProcessorChunkedMemory::Process(const void* data, uint32_t length) {
  if (length == 0) return true;
  if (data == nullptr || chunkSize_ == 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
      MemoryChunk chunk;
      chunk.data.reset(new (std::nothrow) uint8_t[chunkSize_]);
      // Bytes copied in earlier rounds stay stored and counted, so a false result can leave part
      // of the input in the output.
      if (chunk.data == nullptr) return false;
      chunk.capacity = chunkSize_;
      chunks_.push_back(std::move(chunk));
    }
    MemoryChunk& last = chunks_.back();
    const uint32_t taken = std::min(length, last.capacity - last.used);
    std::memcpy(last.data.get() + last.used, bytes, taken);
    last.used += taken;
    byteCount_ += taken;
    bytes += taken;
    length -= taken;
  }
  return true;
}

// An empty result can mean no output or a failure, so a caller has to compare it with
// GetOutputSize. After TakeChunks the count is still there but the chunks are gone, and the result
// is empty.
std::vector<uint8_t> StreamProcessorChunkedMemory::GetChunkList() const {
  const uint64_t size = GetOutputSize();
  if (size >= (uint64_t{1} << 32)) return {};
  std::vector<uint8_t> whole(size);
  uint64_t filled = 0;
  for (const MemoryChunk& chunk : chunks_) {
    if (filled == size) break;
    const uint64_t taken = std::min<uint64_t>(chunk.used, size - filled);
    std::memcpy(whole.data() + filled, chunk.data.get(), taken);
    filled += taken;
  }
  if (filled < size) return {};
  return whole;
}

// ---------------------------------------------------------------------------
// LZ4 frames.

LZ4Processor::LZ4Processor(uint32_t mode, IStreamProcessor* next)
    : IStreamProcessor(next), mode_(mode) {}

LZ4Processor::~LZ4Processor() {
  const LZ4FrameFunctions& lz4 = GetLZ4FrameFunctions();
  // A context exists only when the table made it, so the table is filled.
  if (compression_ != nullptr) lz4.freeCompressionContext(compression_);
  if (decompression_ != nullptr) lz4.freeDecompressionContext(decompression_);
}

void LZ4Processor::SetOutputBuffer(void* buffer, uint32_t capacity) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
}

// For a fixed buffer the library has already written the bytes in place, so only the count moves.
// Narrowing the length is sound because output for a next stage lies in the work buffer, whose
// size is kept below 4 GiB.
bool LZ4Processor::Emit(const uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  if (next_ != nullptr && !next_->Process(bytes, static_cast<uint32_t>(length))) return false;
  byteCount_ += length;
  return true;
}

// Begin has no result, so failure shows through ready_: an early return leaves it false, and
// Process and a direct End then return false. The base call comes first because the frame header
// is handed to the next stage from here, and that stage must have begun.
void LZ4Processor::Begin(bool chained) {
  if (Ignores(chained)) return;
  IStreamProcessor::Begin(chained);
  frameComplete_ = false;
  ready_ = false;
  const LZ4FrameFunctions& lz4 = GetLZ4FrameFunctions();
  if (lz4.compressBound == nullptr) return;  // the library is not set up

  if (next_ != nullptr) {
    size_t wanted = kLZ4StageDecodeWork;
    if (mode_ != kDecompress) {
      const size_t bound = lz4.compressBound(kLZ4StagePiece, nullptr);
      if (bound >= (uint64_t{1} << 32)) return;
      wanted = std::max<size_t>(kLZ4StagePiece, bound);
    }
    if (work_.size() < wanted) work_.resize(wanted);
  }

  if (mode_ == kDecompress) {
    // A fresh context drops the state of a frame that was abandoned halfway. The compression
    // context below is kept instead, since compressBegin starts a new frame on it.
    if (decompression_ != nullptr) lz4.freeDecompressionContext(decompression_);
    decompression_ = nullptr;
    LZ4F_dctx* context = nullptr;
    if (lz4.isError(lz4.createDecompressionContext(&context, kLZ4StageApiVersion))) {
      if (context != nullptr) lz4.freeDecompressionContext(context);
      return;
    }
    decompression_ = context;
    ready_ = true;
    return;
  }

  if (compression_ == nullptr) {
    LZ4F_cctx* context = nullptr;
    if (lz4.isError(lz4.createCompressionContext(&context, kLZ4StageApiVersion))) {
      if (context != nullptr) lz4.freeCompressionContext(context);
      return;
    }
    compression_ = context;
  }
  if (header_.size() < lz4.headerCapacity) header_.resize(lz4.headerCapacity);
  const size_t written = lz4.compressBegin(compression_, header_.data(), header_.size(), nullptr);
  if (lz4.isError(written)) return;
  if (next_ != nullptr) {
    if (!next_->Process(header_.data(), static_cast<uint32_t>(written))) return;
  } else {
    if (buffer_ == nullptr || fixedBufferRoom(capacity_, byteCount_) < written) return;
    std::memcpy(buffer_ + byteCount_, header_.data(), written);
  }
  // The header counts as output, so a compressing stage has a non-zero byte count before its first
  // Process, and a fixed buffer receives the blocks behind the header.
  byteCount_ += written;
  ready_ = true;
}

bool LZ4Processor::Process(const void* data, uint32_t length) {
  if (!ready_) return false;
  if (length == 0) return true;
  if (data == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mode_ == kDecompress ? Decompress(bytes, length) : Compress(bytes, length);
}

bool LZ4Processor::Compress(const uint8_t* data, uint32_t length) {
  const LZ4FrameFunctions& lz4 = GetLZ4FrameFunctions();
  while (length > 0) {
    // Keeps the worst-case output within the work buffer: 150000 bytes go as 65536, 65536 and
    // 18928.
    const uint32_t piece = std::min(length, kLZ4StagePiece);
    if (next_ == nullptr && buffer_ == nullptr) return false;
    uint8_t* out = next_ != nullptr ? work_.data() : buffer_ + byteCount_;
    const size_t room = next_ != nullptr ? work_.size() : fixedBufferRoom(capacity_, byteCount_);
    // The library may hold input back and return 0, which Emit accepts. It checks the room against
    // the worst case for the piece, so a fixed buffer needs more space than the compressed data
    // finally takes.
    const size_t written = lz4.compressUpdate(compression_, out, room, data, piece, nullptr);
    if (lz4.isError(written) || !Emit(out, written)) return false;
    data += piece;
    length -= piece;
  }
  return true;
}

bool LZ4Processor::Decompress(const uint8_t* data, uint32_t length) {
  const LZ4FrameFunctions& lz4 = GetLZ4FrameFunctions();
  // Gives the decoder a valid address with zero room when there is neither a next stage nor a
  // buffer.
  uint8_t none = 0;
  size_t remaining = length;
  for (;;) {
    uint8_t* out = &none;
    size_t room = 0;
    if (next_ != nullptr) {
      out = work_.data();
      room = work_.size();
    } else if (buffer_ != nullptr) {
      // The clamp keeps the pointer within the buffer, at most one past its end.
      out = buffer_ + std::min<uint64_t>(byteCount_, capacity_);
      room = fixedBufferRoom(capacity_, byteCount_);
    }
    // Both sizes work in two directions: they go in as room and input available, and come back as
    // bytes written and bytes read.
    size_t produced = room;
    size_t consumed = remaining;
    const size_t hint = lz4.decompress(decompression_, out, &produced, data, &consumed, nullptr);
    if (lz4.isError(hint) || consumed > remaining) return false;
    // The loop goes on after the input is used up, to draw out data the decoder still holds, and
    // stops at the first call without progress. Stopping before the hint is looked at keeps that
    // idle call from clearing frameComplete_. Input left over here makes the result false.
    if (consumed == 0 && produced == 0) break;
    frameComplete_ = hint == 0;
    if (!Emit(out, produced)) return false;
    data += consumed;
    remaining -= consumed;
  }
  return remaining == 0;
}

// Decompression fails here when the frame was cut short. Compression writes what the library still
// holds and the end mark, and this must reach the next stage before its End. The stage has no
// Flush of its own, so a chained Flush does not force out held input.
bool LZ4Processor::End(bool chained) {
  if (Ignores(chained)) return true;
  if (!ready_) return false;
  if (mode_ == kDecompress) {
    if (!frameComplete_) return false;
  } else {
    const LZ4FrameFunctions& lz4 = GetLZ4FrameFunctions();
    if (next_ == nullptr && buffer_ == nullptr) return false;
    uint8_t* out = next_ != nullptr ? work_.data() : buffer_ + byteCount_;
    const size_t room = next_ != nullptr ? work_.size() : fixedBufferRoom(capacity_, byteCount_);
    const size_t written = lz4.compressEnd(compression_, out, room, nullptr);
    if (lz4.isError(written) || !Emit(out, written)) return false;
  }
  if (chained && next_ != nullptr) return next_->End(true);
  return true;
}

// ---------------------------------------------------------------------------
// Base64.

Base64Processor::Base64Processor(uint32_t mode, IStreamProcessor* next)
    : IStreamProcessor(next), mode_(mode) {}

Base64Processor::~Base64Processor() = default;

void Base64Processor::SetOutputBuffer(void* buffer, uint32_t capacity) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
}

// Drops carried and staged bytes of an unfinished text, so nothing of it leaks into the next one.
void Base64Processor::Begin(bool chained) {
  if (Ignores(chained)) return;
  IStreamProcessor::Begin(chained);
  stagingUsed_ = 0;
  if (next_ != nullptr && staging_.size() < kStagingSize) staging_.resize(kStagingSize);
  carry_.clear();
  finished_ = false;
}

// The fill level is cleared before the call, so staged bytes are offered once, even if the next
// stage refuses them.
bool Base64Processor::HandOnStaging() {
  if (next_ == nullptr || stagingUsed_ == 0) return true;
  const uint32_t used = stagingUsed_;
  stagingUsed_ = 0;
  return next_->Process(staging_.data(), used);
}

// Callers pass at most 4 bytes, so they fit once the staging room is emptied. Staged bytes are
// counted at once, while GetOutputSize asks the next stage and sees them only after they are
// handed on.
bool Base64Processor::Put(const uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  if (next_ != nullptr) {
    if (staging_.size() < kStagingSize) staging_.resize(kStagingSize);
    if (stagingUsed_ + length > kStagingSize && !HandOnStaging()) return false;
    std::memcpy(staging_.data() + stagingUsed_, bytes, length);
    stagingUsed_ += static_cast<uint32_t>(length);
  } else {
    if (buffer_ == nullptr || fixedBufferRoom(capacity_, byteCount_) < length) return false;
    std::memcpy(buffer_ + byteCount_, bytes, length);
  }
  byteCount_ += length;
  return true;
}

bool Base64Processor::Process(const void* data, uint32_t length) {
  if (mode_ == kDecode && finished_ && length != 0) return false;
  if (length == 0) return true;
  if (data == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mode_ == kDecode ? Decode(bytes, length) : Encode(bytes, length);
}

// Three bytes make four characters, so up to two bytes wait in carry_ for the next call. With 1
// byte carried and 7 given, 2 complete the first group, 3 form the body and 2 become the new
// carry.
bool Base64Processor::Encode(const uint8_t* data, uint32_t length) {
  if (uint64_t{carry_.size()} + length > UINT32_MAX) return false;
  // The carry completed to a group, then the whole groups of the input.
  uint8_t head[3];
  size_t headLength = 0;
  if (!carry_.empty()) {
    const size_t taken = std::min<size_t>(3 - carry_.size(), length);
    std::memcpy(head, carry_.data(), carry_.size());
    std::memcpy(head + carry_.size(), data, taken);
    headLength = carry_.size() + taken;
    data += taken;
    length -= static_cast<uint32_t>(taken);
    // Still short of a group: old and new bytes go back together, and nothing is put out.
    if (headLength < 3) {
      carry_.assign(reinterpret_cast<const char*>(head), headLength);
      return true;
    }
  }
  const uint32_t bodyLength = length - length % 3;

  if (next_ != nullptr) {
    // Straight into the staging room, handed on whenever it is full.
    if (staging_.size() < kStagingSize) staging_.resize(kStagingSize);
    if (headLength != 0) {
      // The staging size is a multiple of 4, so groups fill it exactly and none is split between
      // two hand-overs.
      if (kStagingSize - stagingUsed_ < 4 && !HandOnStaging()) return false;
      ZVT::base64EncodeGroups(head, 1, reinterpret_cast<char*>(staging_.data() + stagingUsed_));
      stagingUsed_ += 4;
      byteCount_ += 4;
    }
    const uint8_t* in = data;
    for (uint64_t groups = bodyLength / 3; groups > 0;) {
      if (kStagingSize - stagingUsed_ < 4 && !HandOnStaging()) return false;
      // Empty staging takes 2048 groups, which is 6144 input bytes: a body of 9999 bytes, 3333
      // groups, goes as 2048 and then 1285.
      const uint64_t fitting = std::min<uint64_t>(groups, (kStagingSize - stagingUsed_) / 4);
      ZVT::base64EncodeGroups(in, fitting, reinterpret_cast<char*>(staging_.data() + stagingUsed_));
      in += fitting * 3;
      groups -= fitting;
      stagingUsed_ += static_cast<uint32_t>(fitting * 4);
      byteCount_ += fitting * 4;
    }
  } else {
    // Only whole groups go into a fixed buffer: as many as fit.
    const uint64_t groups = (headLength != 0 ? 1 : 0) + bodyLength / 3;
    // A room of 10 bytes takes 2 groups, 8 characters. If more were due, those 2 stay written and
    // counted and the call returns false.
    const uint64_t fitting = std::min<uint64_t>(groups, fixedBufferRoom(capacity_, byteCount_) / 4);
    if (buffer_ == nullptr && groups != 0) return false;
    if (fitting != 0) {
      char* out = reinterpret_cast<char*>(buffer_ + byteCount_);
      uint64_t left = fitting;
      if (headLength != 0) {
        out = ZVT::base64EncodeGroups(head, 1, out);
        --left;
      }
      ZVT::base64EncodeGroups(data, left, out);
      byteCount_ += fitting * 4;
    }
    if (fitting < groups) return false;
  }
  carry_.assign(reinterpret_cast<const char*>(data + bodyLength), length - bodyLength);
  return true;
}

namespace {

// The values of one group of four characters, decoded strictly: 1 to 3
// bytes, or 0 when the group is invalid; `padded` tells a group with "=".
size_t base64DecodeGroup(const uint8_t* group, uint8_t out[3], bool* padded) {
  const int v0 = ZVT::base64CharValue(static_cast<char>(group[0]));
  const int v1 = ZVT::base64CharValue(static_cast<char>(group[1]));
  const int v2 = ZVT::base64CharValue(static_cast<char>(group[2]));
  const int v3 = ZVT::base64CharValue(static_cast<char>(group[3]));
  *padded = false;
  if (v0 < 0 || v1 < 0 || v2 == -2 || v3 == -2) return 0;
  // Padding cannot be followed by a character, so "QQ=A" is invalid.
  if (v2 == -1 && v3 != -1) return 0;
  out[0] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
  if (v2 == -1) {  // "==": one byte; the second character's low bits are dropped
    *padded = true;
    // Leftover bits must be zero, so a byte has one accepted padded form: "QQ==" gives 65, while
    // "QR==" is refused because its second value, 17, has a low bit set.
    return (v1 & 0x0F) == 0 ? 1 : 0;
  }
  out[1] = static_cast<uint8_t>(((v1 & 0x0F) << 4) | (v2 >> 2));
  if (v3 == -1) {  // "=": two bytes; the third character's low bits are dropped
    *padded = true;
    return (v2 & 0x03) == 0 ? 2 : 0;
  }
  out[2] = static_cast<uint8_t>(((v2 & 0x03) << 6) | v3);
  return 3;
}

}  // namespace

// Groups may straddle calls: "TWE" followed by "=" is decoded in the second call. Output of groups
// before an invalid one has already been put out when false is returned.
bool Base64Processor::Decode(const uint8_t* data, uint32_t length) {
  const uint64_t total = uint64_t{carry_.size()} + length;
  uint8_t group[4];
  size_t inGroup = carry_.size();
  std::memcpy(group, carry_.data(), inGroup);
  carry_.clear();
  uint64_t seen = inGroup;  // characters of carry and input taken so far
  for (uint32_t i = 0; i < length; ++i) {
    group[inGroup++] = data[i];
    ++seen;
    if (inGroup < 4) continue;
    inGroup = 0;
    uint8_t out[3];
    bool padded = false;
    const size_t produced = base64DecodeGroup(group, out, &padded);
    if (produced == 0) return false;
    // A padded group ends the text: it must be the last one available.
    if (padded && seen != total) return false;
    if (!Put(out, produced)) return false;
    // From now on Process refuses further characters until the next Begin.
    if (padded) finished_ = true;
  }
  carry_.assign(reinterpret_cast<const char*>(group), inGroup);
  return true;
}

// Settles the carry, then hands on the staging, then ends the next stage; in another order the
// last bytes would arrive after the destination had finished. Clearing the carry keeps a second
// End from writing the tail again.
bool Base64Processor::End(bool chained) {
  if (Ignores(chained)) return true;
  if (mode_ == kDecode) {
    // The carry is an unpadded tail: 2 characters give one byte, 3 give two.
    if (carry_.size() == 1) return false;
    if (carry_.size() >= 2) {
      int values[3] = {0, 0, 0};
      for (size_t i = 0; i < carry_.size(); ++i) {
        values[i] = ZVT::base64CharValue(carry_[i]);
        // Padding is negative too, so an incomplete padded tail such as "TW=" fails, while plain
        // "TWE" is accepted as two bytes.
        if (values[i] < 0) return false;
      }
      uint8_t out[2];
      out[0] = static_cast<uint8_t>((values[0] << 2) | (values[1] >> 4));
      size_t produced = 1;
      if (carry_.size() == 2) {
        if ((values[1] & 0x0F) != 0) return false;
      } else {
        if ((values[2] & 0x03) != 0) return false;
        out[1] = static_cast<uint8_t>(((values[1] & 0x0F) << 4) | (values[2] >> 2));
        produced = 2;
      }
      if (!Put(out, produced)) return false;
      carry_.clear();
    }
  } else if (!carry_.empty()) {
    // The last one or two bytes as a group with "=" padding.
    // Zero bits fill the group; the characters past the bytes are "=".
    uint8_t tail[3] = {0, 0, 0};
    std::memcpy(tail, carry_.data(), carry_.size());
    char text[4];
    ZVT::base64EncodeGroups(tail, 1, text);
    // One byte needs two characters and two bytes need three. The single byte 77 encodes to "TQ"
    // plus two filler characters, and positions 2 and 3 are overwritten to give "TQ==".
    for (size_t i = carry_.size() + 1; i < 4; ++i) text[i] = '=';
    if (!Put(reinterpret_cast<const uint8_t*>(text), 4)) return false;
    carry_.clear();
  }
  if (!HandOnStaging()) return false;
  if (chained && next_ != nullptr) return next_->End(true);
  return true;
}

// Only staged characters move on. Carried bytes stay, because writing them now would need padding,
// and that would end the text.
bool Base64Processor::Flush(bool chained) {
  if (Ignores(chained)) return true;
  if (!HandOnStaging()) return false;
  if (chained && next_ != nullptr) return next_->Flush(true);
  return true;
}

// ---------------------------------------------------------------------------
// Hexadecimal text.

void HexEncodeUpper(const void* bytes, size_t length, char* out) {
  // The output must have room for 2 * length characters, and is advanced by twice the piece each
  // round.
  const auto* in = static_cast<const uint8_t*>(bytes);
  // The shared encoder takes an int length: long inputs go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  while (length > 0) {
    const size_t piece = std::min(length, kPiece);
    ZVT::Crypto::toHex(in, static_cast<int>(piece), out, 0);
    in += piece;
    out += 2 * piece;
    length -= piece;
  }
}

// The output needs length / 2 bytes. An odd length is refused before anything is written, and an
// empty text returns before the output pointer is used.
bool HexDecode(const char* text, size_t length, uint8_t* out) {
  if (length % 2 != 0) return false;
  if (length == 0) return true;
  std::vector<uint8_t> bytes;
  const bool decoded = ZVT::hexToBytes(std::string_view(text, length), bytes);
  // Copied before the result is known to the caller, so bytes decoded ahead of a bad pair still
  // arrive along with the false result.
  std::memcpy(out, bytes.data(), bytes.size());
  return decoded;
}

}  // namespace QDMX
