/*
 * Wraps zstd's compression and decompression, whole-buffer, streamed to a callback or with a
 * dictionary, and turns the library's return codes into Result values. Calls create their own
 * context and free it on return, except where the caller passes in a decompression context to
 * reuse. Large inputs may be split over worker threads, falling back to one thread where the
 * library has no thread support. The static-only API is switched on before zstd.h is included
 * because the constructors that take a custom allocator are declared there.
 */
#include "net/http/request/zstd.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/runtime/memory.h"

namespace ZVT::Zstd {

namespace {

constexpr const char* kSinkAborted = "Sink aborted";
constexpr const char* kNoDecompressionContext = "Failed to allocate decompression context";
constexpr const char* kInvalidContentSize = "Invalid content size";
constexpr const char* kDictionaryMismatch = "Dictionary ID mismatch";

// The first parameter is the opaque pointer from kMemory, which is null and not needed.
void* allocateForZstd(void*, size_t size) { return ZVT::Memory::allocate(size); }
void freeForZstd(void*, void* block) { ZVT::Memory::deallocate(block); }

// zstd's custom-memory triple: every context and buffer zstd makes for us
// comes from the memory layer and is charged to the caller's category.
constexpr ZSTD_customMem kMemory = {allocateForZstd, freeForZstd, nullptr};

// zstd returns a size or an error in the same size_t, so ZSTD_isError must be asked before the
// value is used as a size. On failure `value` still holds the raw error code.
Result fromCode(size_t code) {
  Result result;
  result.value = code;
  if (ZSTD_isError(code)) {
    result.failed = true;
    result.errorMessage = ZSTD_getErrorName(code);
  }
  return result;
}

Result failure(const char* message) {
  Result result;
  result.failed = true;
  result.errorMessage = message;
  return result;
}

// Uses zstd's own wording, so a failed allocation reads the same whether zstd or this wrapper
// noticed it.
Result allocationFailure() { return failure(ZSTD_getErrorString(ZSTD_error_memory_allocation)); }

// Owns one context. Creation can fail and leave `cctx` null, so users test it first; ZSTD_freeCCtx
// accepts null. Copying is deleted because two owners would free the same context twice.
struct CompressionContext {
  CompressionContext() : cctx(ZSTD_createCCtx_advanced(kMemory)) {}
  ~CompressionContext() { ZSTD_freeCCtx(cctx); }
  CompressionContext(const CompressionContext&) = delete;
  CompressionContext& operator=(const CompressionContext&) = delete;
  ZSTD_CCtx* cctx;
};

struct DecompressionHandle {
  DecompressionHandle() : dctx(ZSTD_createDCtx_advanced(kMemory)) {}
  ~DecompressionHandle() { ZSTD_freeDCtx(dctx); }
  DecompressionHandle(const DecompressionHandle&) = delete;
  DecompressionHandle& operator=(const DecompressionHandle&) = delete;
  ZSTD_DCtx* dctx;
};

// Also guards setWorkerParameters: a true result means at least 2 workers and a non-empty source,
// so neither the job count nor the divisor there can be zero.
bool usesWorkers(size_t length, int workers) {
  return workers > 1 && length > kMultithreadThreshold;
}

// Splits a large source into jobs of about kMultithreadJobSize over at most
// `workers` threads. 0 when the parameters were taken; a zstd error code
// otherwise (a library built without threads refuses the worker count: the
// context then stays single-threaded and the caller carries on with it).
size_t setWorkerParameters(ZSTD_CCtx* cctx, size_t length, int workers) {
  // Rounded up, so a source one byte over two job sizes counts as 3 jobs. With 8 workers allowed,
  // 3 are used; with 2 allowed, 2 are used and each job grows to about half the source.
  const size_t jobs = (length + kMultithreadJobSize - 1) / kMultithreadJobSize;
  const size_t used = std::min(static_cast<size_t>(workers), jobs);
  // zstd clamps the job size to its own bounds; keep it within an int first.
  const size_t jobSize = std::min<size_t>((length + used - 1) / used, INT_MAX);
  // The worker count goes first: a library without threads refuses it here, before the other two
  // parameters are touched.
  size_t code = ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(used));
  if (ZSTD_isError(code)) return code;
  code = ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(jobSize));
  if (ZSTD_isError(code)) return code;
  return ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, kMultithreadOverlapLog);
}

class OutputBuffer {
 public:
  explicit OutputBuffer(size_t size) : size_(size), data_(ZVT::Memory::allocate(size)) {}
  ~OutputBuffer() { ZVT::Memory::deallocate(data_); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  void* data_;
};

}  // namespace

// Returns 0 for a length zstd cannot handle. Even an empty source has a bound above 0, so 0 is
// unambiguous.
size_t compressBound(size_t length) {
  const size_t bound = ZSTD_compressBound(length);
  return ZSTD_isError(bound) ? 0 : bound;
}

Result compress(void* destination, size_t capacity, const void* source, size_t length, int level,
                int workers) {
  CompressionContext context;
  if (context.cctx == nullptr) return allocationFailure();
  // The level is set as a parameter on this path because ZSTD_compress2 takes its settings from
  // the context. ZSTD_compressCCtx below takes the level as an argument and ignores such
  // parameters.
  if (usesWorkers(length, workers)) {
    size_t code = ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(code)) return fromCode(code);
    code = setWorkerParameters(context.cctx, length, workers);
    // An unsupported parameter is no failure: compression goes on with a single thread.
    if (ZSTD_isError(code) && ZSTD_getErrorCode(code) != ZSTD_error_parameter_unsupported) {
      return fromCode(code);
    }
    return fromCode(ZSTD_compress2(context.cctx, destination, capacity, source, length));
  }
  return fromCode(ZSTD_compressCCtx(context.cctx, destination, capacity, source, length, level));
}

// Compresses through one fixed buffer and hands each filled part to the sink, so the compressed
// size need not be known beforehand. On success `value` is the total number of bytes the sink
// took.
Result compressToSink(Sink sink, void* sinkContext, const void* source, size_t length, int level,
                      int workers) {
  if (sink == nullptr) return failure(kSinkAborted);
  CompressionContext context;
  if (context.cctx == nullptr) return allocationFailure();
  size_t code = ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(code)) return fromCode(code);
  // The source stays put for the whole call: zstd reads it in place.
  code = ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_stableInBuffer, 1);
  if (ZSTD_isError(code)) return fromCode(code);
  if (usesWorkers(length, workers)) {
    code = setWorkerParameters(context.cctx, length, workers);
    if (ZSTD_isError(code) && ZSTD_getErrorCode(code) != ZSTD_error_parameter_unsupported) {
      return fromCode(code);
    }
  }
  OutputBuffer buffer(ZSTD_CStreamOutSize());
  if (buffer.data() == nullptr) return allocationFailure();

  // Lives outside the loop because zstd advances its position from call to call.
  ZSTD_inBuffer input = {source, length, 0};
  uint64_t total = 0;
  for (;;) {
    ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
    // ZSTD_e_end says that no more input follows. A result above 0 means that bytes are still
    // waiting to be flushed, so the loop calls again with an emptied buffer.
    const size_t remaining = ZSTD_compressStream2(context.cctx, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return fromCode(remaining);
    if (output.pos > 0) {
      // A false from the sink stops the work; parts already handed over are then an incomplete
      // frame.
      if (!sink(sinkContext, buffer.data(), output.pos)) return failure(kSinkAborted);
      total += output.pos;
    }
    if (remaining == 0) break;
  }
  Result result;
  result.value = total;
  return result;
}

// Runs on a single thread and processes the dictionary anew on each call.
Result compressWithDictionary(void* destination, size_t capacity, const void* source, size_t length,
                              const void* dictionary, size_t dictionaryLength, int level) {
  CompressionContext context;
  if (context.cctx == nullptr) return allocationFailure();
  return fromCode(ZSTD_compress_usingDict(context.cctx, destination, capacity, source, length,
                                          dictionary, dictionaryLength, level));
}

Result decompress(void* destination, size_t capacity, const void* source, size_t length) {
  DecompressionHandle handle;
  // A null handle needs no test here, since the overload called reports it.
  return decompress(reinterpret_cast<DecompressionContext*>(handle.dctx), destination, capacity,
                    source, length);
}

bool createDecompressionContext(DecompressionContext** context) {
  if (context == nullptr) return false;
  *context = reinterpret_cast<DecompressionContext*>(ZSTD_createDCtx_advanced(kMemory));
  return *context != nullptr;
}

void freeDecompressionContext(DecompressionContext* context) {
  ZSTD_freeDCtx(reinterpret_cast<ZSTD_DCtx*>(context));
}

// The context can serve many calls in turn, which saves creating one each time, but not two calls
// at once.
Result decompress(DecompressionContext* context, void* destination, size_t capacity,
                  const void* source, size_t length) {
  if (context == nullptr) return failure(kNoDecompressionContext);
  return fromCode(ZSTD_decompressDCtx(reinterpret_cast<ZSTD_DCtx*>(context), destination, capacity,
                                      source, length));
}

Result decompressWithDictionary(void* destination, size_t capacity, const void* source,
                                size_t length, const void* dictionary, size_t dictionaryLength) {
  // ZSTD_dlm_byRef keeps a pointer to the caller's dictionary instead of a copy, so those bytes
  // must stay unchanged until ddict is freed below.
  ZSTD_DDict* ddict = ZSTD_createDDict_advanced(dictionary, dictionaryLength, ZSTD_dlm_byRef,
                                                ZSTD_dct_auto, kMemory);
  if (ddict == nullptr) return failure(nullptr);
  Result result;
  // An ID of 0 means that none is recorded. A raw dictionary and a frame without an ID therefore
  // match, while a frame without an ID is refused for a dictionary that has one.
  if (ZSTD_getDictID_fromDDict(ddict) != ZSTD_getDictID_fromFrame(source, length)) {
    result = failure(kDictionaryMismatch);
  } else {
    DecompressionHandle handle;
    result = handle.dctx == nullptr
                 ? failure(kNoDecompressionContext)
                 : fromCode(ZSTD_decompress_usingDDict(handle.dctx, destination, capacity, source,
                                                       length, ddict));
  }
  // Both branches end here, so ddict is freed on a mismatch too.
  ZSTD_freeDDict(ddict);
  return result;
}

Result getFrameContentSize(const void* source, size_t length) {
  Result result;
  result.value = ZSTD_getFrameContentSize(source, length);
  // zstd's two special values, error and size unknown, are the two highest 64-bit numbers, so one
  // comparison catches both. A frame that merely omits its size is reported as failed too.
  if (result.value >= ZSTD_CONTENTSIZE_ERROR) {
    result.failed = true;
    result.errorMessage = kInvalidContentSize;
  }
  return result;
}

Result getDecompressedSize(const void* source, size_t length) {
  Result result;
  // Adds up the sizes of all frames in the source, where getFrameContentSize reads only the first.
  // The length must therefore end exactly at a frame's end.
  result.value = ZSTD_findDecompressedSize(source, length);
  if (result.value >= ZSTD_CONTENTSIZE_ERROR) {
    result = failure(kInvalidContentSize);
  }
  return result;
}

bool isZstdFrame(const void* bytes, size_t length) {
  static constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  // The length test comes before memcmp so that four bytes are there to read. Only the start is
  // compared; a damaged frame can still return true.
  return bytes != nullptr && length > 3 && std::memcmp(bytes, kMagic, sizeof(kMagic)) == 0;
}

}  // namespace ZVT::Zstd
