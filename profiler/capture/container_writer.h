// Writing a container: the chain factories that turn a chunk encoding into
// a chain of stream processors, one chunk in the streamed layout, and the
// streaming writer that appends chunks to one output while a capture runs.
// The whole-container writes (Write, WriteToBuffer, the in-memory index)
// are the container context's own operations.
//
// Every write reports failure as false (or an empty result) and stops at
// the first failing step; bytes already given to the output stay there and
// the caller discards them. Every chunk a write touches gets its own header
// and cached encoding back, on success and on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "profiler/capture/container_format.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {

struct DataChunk;
class ContainerContext;

// Free text written after a container (the viewer page): a pointer and a
// length; a null pointer goes with length 0.
struct TextSpan {
  const char* data = nullptr;
  uint32_t length = 0;
};

// The longest preamble a write accepts.
inline constexpr uint32_t kMaxPreambleLength = 0x7FFFFFFD;

// The chain that encodes a chunk of `encoding` into `output`: pass-through
// (0), Base64 (1), LZ4 (2), LZ4 then Base64 (3); in a two-stage chain the
// first stage owns the second. Null for any other encoding. The chain does
// not own `output`.
std::unique_ptr<IStreamProcessor> MakeEncodingChain(uint8_t encoding, IStreamProcessor* output);
// The chain that decodes `chunk`'s stored bytes into the fixed `buffer` of
// `capacity` bytes, by the chunk's encoding; null for a chunk without a
// header or with an encoding above 3.
std::unique_ptr<IStreamProcessor> MakeDecodingChain(const DataChunk& chunk, uint8_t* buffer,
                                                    uint32_t capacity);

// Writes `header` in `form`'s header layout (32 bytes, or 64 characters)
// to `output`, directly (not chained).
bool WriteHeader(IStreamProcessor* output, const ChunkHeader& header, bool binary);

// One chunk in the streamed layout: its header with stored size unknown,
// the decoded payload through `chain` (begun and ended as a chain), the
// fill and the footer, all into `output` (the end of `chain`). The real
// stored length comes back through `storedSize`.
bool WriteChunkStreamed(IStreamProcessor* output, IStreamProcessor* chain, DataChunk& chunk,
                        bool binary, uint32_t* storedSize);
// The same through a chain of the chunk's own encoding (0 when it has no
// header), built onto `output` for this chunk alone.
bool WriteChunkStreamedWithOwnChain(IStreamProcessor* output, DataChunk& chunk, bool binary,
                                    uint32_t* storedSize);

// Writes a container chunk by chunk while it grows: Begin once, WriteChunks
// whenever chunks are complete (each chunk id once), Finish at the end,
// which appends the index of every chunk written and the preamble.
class StreamingWriter {
 public:
  StreamingWriter();
  ~StreamingWriter();
  StreamingWriter(const StreamingWriter&) = delete;
  StreamingWriter& operator=(const StreamingWriter&) = delete;

  // Starts a container in `output` (not owned; it must outlive the writer
  // or Finish): every chunk is encoded with `encoding`, in the binary form
  // or the text form. Fails when already active or the encoding is above 3.
  bool Begin(IStreamProcessor* output, uint8_t encoding, bool binary);
  // Appends every non-excluded chunk of `container` with a header, in
  // order, except preamble and index chunks. A chunk id written before
  // fails the call.
  bool WriteChunks(ContainerContext& container);
  // Appends the index and, when given, the preamble, then ends the output.
  // A Finish that fails before its last step leaves the writer active.
  bool Finish(const TextSpan* preamble);

  bool IsActive() const { return active_; }
  const std::vector<uint32_t>& WrittenIds() const { return writtenIds_; }

 private:
  bool WriteOne(ContainerContext& container, DataChunk& chunk);

  IStreamProcessor* output_ = nullptr;
  uint8_t encoding_ = 0;
  std::unique_ptr<DataChunk> index_;
  std::unique_ptr<ContainerContext> limits_;
  std::unique_ptr<IStreamProcessor> chain_;
  std::vector<uint32_t> writtenIds_;
  // The same ids, for the once-only check.
  std::unordered_set<uint32_t> written_;
  uint32_t highestId_ = 0;
  bool anyWritten_ = false;
  bool binary_ = true;
  bool active_ = false;
};

}  // namespace QDMX
