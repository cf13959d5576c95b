// Stream processors: stages of a chain that carries bytes from a writer to
// their destination (a fixed buffer, a list of memory chunks or a file),
// LZ4-compressing or Base64-encoding them on the way, or the same stages
// backwards for reading. A chain is driven by one thread at a time; a stage
// takes no lock.
//
// Begin, End and Flush take `chained`: true for a call that travels along
// the chain, false for a direct one. A stage whose ignore-chained flag is
// set lets chained calls pass it by, so that one output can collect several
// independently begun and ended encodings: its owner begins it once and
// ends it once with direct calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "profiler/capture/file_stream.h"

struct LZ4F_cctx_s;
struct LZ4F_dctx_s;

namespace QDMX {

class DataContextFile;

class IStreamProcessor {
 public:
  IStreamProcessor() = default;
  // A stage in front of `next`; samples the output base once.
  explicit IStreamProcessor(IStreamProcessor* next);
  // Destroys the next stage when this stage owns it.
  virtual ~IStreamProcessor();
  IStreamProcessor(const IStreamProcessor&) = delete;
  IStreamProcessor& operator=(const IStreamProcessor&) = delete;

  virtual void SetIgnoreChainedCalls(bool ignore);
  virtual void SetOwnsNext(bool owns);
  // Resets the byte count; a chained Begin begins the next stage first.
  // Then samples the next stage's output size as the output base.
  virtual void Begin(bool chained);
  // Takes `length` bytes; false when not all were taken. A null pointer with
  // a non-zero length is refused by every stage.
  virtual bool Process(const void* data, uint32_t length) = 0;
  // A chained End or Flush goes on to the next stage (unless chained calls
  // are ignored) and returns its result; otherwise true.
  virtual bool End(bool chained);
  virtual bool Flush(bool chained);
  // Bytes that reached the end of the chain since this stage's Begin.
  virtual uint64_t GetOutputSize() const;
  // Bytes this stage counted since its Begin.
  virtual uint64_t GetInputSize() const;

  IStreamProcessor* GetNext() const { return next_; }
  bool IgnoresChainedCalls() const { return ignoreChained_; }
  bool OwnsNext() const { return ownsNext_; }

 protected:
  // Whether a chained call is to be let by.
  bool Ignores(bool chained) const { return chained && ignoreChained_; }

  uint64_t byteCount_ = 0;
  bool ignoreChained_ = false;
  bool ownsNext_ = false;
  IStreamProcessor* next_ = nullptr;
  uint64_t outputBase_ = 0;

 private:
  // Holds the next stage while this stage owns it.
  std::unique_ptr<IStreamProcessor> ownedNext_;
};

// Hands bytes on unchanged, or, as the last stage, copies them into a fixed
// buffer.
class PassThroughProcessor : public IStreamProcessor {
 public:
  explicit PassThroughProcessor(IStreamProcessor* next = nullptr);
  ~PassThroughProcessor() override;

  bool Process(const void* data, uint32_t length) override;
  // The fixed destination of a last stage; written at the byte count.
  void SetOutputBuffer(void* buffer, uint32_t capacity);
  // The next `n` bytes of the fixed buffer, counted as written; null when
  // there is no buffer or fewer than `n` bytes are left.
  uint8_t* Reserve(uint32_t n);

 private:
  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
};

// The last stage that writes a file: created owner-only (0600), never
// through a link, streamed through a buffer over its descriptor.
class StreamProcessorFile : public IStreamProcessor {
 public:
  // No file open, not writing, no next stage.
  StreamProcessorFile() = default;
  ~StreamProcessorFile() override;

  // Closes a file still open, then creates or empties `path` for reading
  // and writing; true when the file is open (the stage is then writing).
  // Clears the keep-open flag.
  bool Open(const std::string& path);
  bool Process(const void* data, uint32_t length) override;
  // Flushes; stops writing; closes the file unless it is kept open. True
  // when the stream has neither its fail nor its bad state.
  bool End(bool chained) override;
  bool Flush(bool chained) override;

  // With the flag set, End leaves the file open so that it can be handed
  // to a data context.
  void SetKeepOpen(bool keep) { keepOpen_ = keep; }
  bool KeepsOpen() const { return keepOpen_; }
  bool IsWriting() const { return writing_; }
  bool IsOpen() const { return stream_.is_open(); }
  // After End with the keep-open flag set and the file still open: hands
  // the file to `context` for reading, with this stage's byte count as its
  // size. False otherwise.
  bool TransferToDataContext(DataContextFile& context);
  FileStream& Stream() { return stream_; }

  // The buffer a capture is written through. The writers hand this stage
  // a chunk at a time, most of them 64 KiB or less: a buffer that holds
  // many of them sends them as few large writes (FileStreamBuffer).
  static constexpr size_t kWriteBufferSize = size_t{1} << 20;

 private:
  FileStream stream_;
  bool writing_ = false;
  bool keepOpen_ = false;
};

// The last stage that collects its output in memory chunks of a fixed size;
// it never moves bytes it already holds.
class StreamProcessorChunkedMemory : public IStreamProcessor {
 public:
  // One chunk of output: an owned buffer and the bytes of it in use.
  struct MemoryChunk {
    std::unique_ptr<uint8_t[]> data;
    uint32_t used = 0;
    uint32_t capacity = 0;
  };

  explicit StreamProcessorChunkedMemory(uint32_t chunkSize);
  ~StreamProcessorChunkedMemory() override;

  // Also releases every chunk: each Begin starts an empty output.
  void Begin(bool chained) override;
  bool Process(const void* data, uint32_t length) override;
  // The whole output as one vector; empty when it is 4 GiB or more or the
  // chunks hold fewer bytes than the output size.
  std::vector<uint8_t> GetChunkList() const;
  const std::deque<MemoryChunk>& Chunks() const { return chunks_; }
  // Moves the chunks out (the processor then holds none; its byte count
  // stays).
  std::deque<MemoryChunk> TakeChunks() { return std::exchange(chunks_, {}); }
  uint32_t ChunkSize() const { return chunkSize_; }

 private:
  std::deque<MemoryChunk> chunks_;
  uint32_t chunkSize_ = 0;
};

// Compresses into, or decompresses from, one LZ4 frame per Begin and End
// pair, through the library set-up's LZ4 function table.
class LZ4Processor : public IStreamProcessor {
 public:
  enum Mode : uint32_t { kCompress = 0, kDecompress = 1 };

  LZ4Processor(uint32_t mode, IStreamProcessor* next);
  ~LZ4Processor() override;

  void Begin(bool chained) override;
  bool Process(const void* data, uint32_t length) override;
  bool End(bool chained) override;
  void SetOutputBuffer(void* buffer, uint32_t capacity);
  // Whether decompression reached the end of the frame.
  bool IsFrameComplete() const { return frameComplete_; }

 private:
  // Hands `length` emitted bytes at the work buffer or the fixed buffer on.
  bool Emit(const uint8_t* bytes, size_t length);
  bool Compress(const uint8_t* data, uint32_t length);
  bool Decompress(const uint8_t* data, uint32_t length);

  uint32_t mode_ = kCompress;
  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  LZ4F_cctx_s* compression_ = nullptr;
  LZ4F_dctx_s* decompression_ = nullptr;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> header_;
  bool frameComplete_ = false;
  bool ready_ = false;
};

// Standard Base64 (RFC 4648, "=" padding) encoding or strict decoding:
// any byte outside the alphabet and "=" is invalid.
class Base64Processor : public IStreamProcessor {
 public:
  enum Mode : uint32_t { kEncode = 0, kDecode = 1 };
  // The most the stage gathers before handing output to a next stage.
  static constexpr uint32_t kStagingSize = 8192;

  Base64Processor(uint32_t mode, IStreamProcessor* next);
  ~Base64Processor() override;

  void Begin(bool chained) override;
  bool Process(const void* data, uint32_t length) override;
  bool End(bool chained) override;
  bool Flush(bool chained) override;
  void SetOutputBuffer(void* buffer, uint32_t capacity);

 private:
  bool Encode(const uint8_t* data, uint32_t length);
  bool Decode(const uint8_t* data, uint32_t length);
  // Puts `length` output bytes into the staging vector or the fixed buffer.
  bool Put(const uint8_t* bytes, size_t length);
  bool HandOnStaging();

  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t mode_ = kEncode;
  std::string carry_;
  // Room for kStagingSize bytes while there is a next stage; the first
  // `stagingUsed_` of them wait to be handed on.
  std::vector<uint8_t> staging_;
  uint32_t stagingUsed_ = 0;
  bool finished_ = false;
};

// Two upper-case hexadecimal characters per byte, high nibble first; no
// terminating zero.
void HexEncodeUpper(const void* bytes, size_t length, char* out);
// Each pair of hexadecimal characters (either case) into one byte. False
// for an odd length or a pair with another character (the bytes before it
// are written). An empty text succeeds.
bool HexDecode(const char* text, size_t length, uint8_t* out);

}  // namespace QDMX
