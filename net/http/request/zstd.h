// One-call zstd coding for request bodies ("Content-Encoding: zstd"):
// compression into a buffer or a sink, decompression with or without a
// reusable context, dictionary forms and frame queries.
//
// Every zstd context, stream buffer and dictionary object made here
// allocates through the memory layer (base/runtime/memory.h), so zstd's
// memory shows in the category of the calling thread like any allocation.
//
// Nothing throws: every operation reports through Result. The messages are
// zstd's error names or one of "Sink aborted", "Failed to allocate
// decompression context", "Invalid content size", "Dictionary ID mismatch".
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVT::Zstd {

// The outcome of an operation.
struct Result {
  // Compressed or decompressed byte count, or a size.
  uint64_t value = 0;
  // A static text (zstd's error name or a message of this unit); null on
  // success, and for a dictionary that could not be built.
  const char* errorMessage = nullptr;
  bool failed = false;
};

// Receives compressed output; false stops the compression ("Sink aborted").
using Sink = bool (*)(void* context, const void* bytes, size_t count);

// A reusable decompression context (opaque).
struct DecompressionContext;

// Sources above this many bytes are compressed by zstd's worker threads
// when more than one worker is asked for.
inline constexpr size_t kMultithreadThreshold = 0x3FFFFF;
// The job size each worker is meant to get at least.
inline constexpr size_t kMultithreadJobSize = 524288;
inline constexpr int kMultithreadOverlapLog = 7;

// zstd's worst-case compressed size for `length` source bytes (0 when the
// length is beyond what zstd can compress).
size_t compressBound(size_t length);

// Compresses into `destination` (of `capacity` bytes); value = compressed size.
Result compress(void* destination, size_t capacity, const void* source, size_t length, int level,
                int workers);

// Compresses in one frame, handing the output to `sink` in pieces; value =
// total compressed size. `source` stays untouched and valid for the call.
Result compressToSink(Sink sink, void* sinkContext, const void* source, size_t length, int level,
                      int workers);

Result compressWithDictionary(void* destination, size_t capacity, const void* source, size_t length,
                              const void* dictionary, size_t dictionaryLength, int level);

// value = decompressed size.
Result decompress(void* destination, size_t capacity, const void* source, size_t length);

// Makes a context for repeated decompression; false (and null) when zstd
// could not allocate one.
bool createDecompressionContext(DecompressionContext** context);
// Null is accepted.
void freeDecompressionContext(DecompressionContext* context);
// A null context fails with "Failed to allocate decompression context".
Result decompress(DecompressionContext* context, void* destination, size_t capacity,
                  const void* source, size_t length);

// Fails with "Dictionary ID mismatch" when the frame names another
// dictionary than the one given.
Result decompressWithDictionary(void* destination, size_t capacity, const void* source,
                                size_t length, const void* dictionary, size_t dictionaryLength);

// The content size the first frame declares; "Invalid content size" when it
// declares none or the bytes are no frame.
Result getFrameContentSize(const void* source, size_t length);
// The decompressed size of all frames; "Invalid content size" (value 0) when
// a frame declares none or the bytes are no frames.
Result getDecompressedSize(const void* source, size_t length);

// True when `length` > 3 and the bytes start with the zstd frame magic.
bool isZstdFrame(const void* bytes, size_t length);

}  // namespace ZVT::Zstd
