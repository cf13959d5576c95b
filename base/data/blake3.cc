#include "base/data/blake3.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/data/blake3_impl.h"
#include "platform/cpu.h"

namespace ZVT::Crypto {
namespace detail {
namespace {

inline uint32_t rotr(uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

void compressCore(uint32_t v[16], const uint32_t cv[8], const uint8_t block[64],
                  uint8_t blockLength, uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = blockLength;
  v[15] = flags;
  runRounds(v, m, g);
}

}  // namespace

void compressInPlace(uint32_t cv[8], const uint8_t block[64], uint8_t blockLength, uint64_t counter,
                     uint8_t flags) {
  uint32_t v[16];
  compressCore(v, cv, block, blockLength, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compressXof(const uint32_t cv[8], const uint8_t block[64], uint8_t blockLength,
                 uint64_t counter, uint8_t flags, uint8_t out[64]) {
  uint32_t v[16];
  compressCore(v, cv, block, blockLength, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hashManyPortable(const uint8_t* const* inputs, size_t count, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool incrementCounter, uint8_t flags,
                      uint8_t flagsStart, uint8_t flagsEnd, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof(cv));
    uint8_t blockFlags = flags | flagsStart;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) blockFlags |= flagsEnd;
      compressInPlace(cv, inputs[i] + b * kBlake3BlockLength, kBlake3BlockLength, counter,
                      blockFlags);
      blockFlags = flags;
    }
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, cv[w]);
    if (incrementCounter) ++counter;
  }
}

}  // namespace detail

namespace {

using namespace detail;

// The register-state components of XCR0 that AVX-512 code needs the
// operating system to save: the opmask registers and both halves of the
// upper zmm state, on top of the SSE and AVX ones.
constexpr uint64_t kAvx512State = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);

Blake3Backend detectBackend() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The AVX-512 path hands its remainder of fewer than sixteen inputs to
  // the AVX2 one, so it needs both. The compiler's test also reads XCR0,
  // but the state check is ours so that it does not depend on that.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx2") &&
      (platform::osSavedRegisterState() & kAvx512State) == kAvx512State)
    return Blake3Backend::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Blake3Backend::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Blake3Backend::kSse41;
#endif
  return Blake3Backend::kPortable;
}

Blake3Backend bestBackend() {
  static const Blake3Backend best = detectBackend();
  return best;
}

HashManyFunction functionFor(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::kAvx512:
      return &hashManyAvx512;
    case Blake3Backend::kAvx2:
      return &hashManyAvx2;
    case Blake3Backend::kSse41:
      return &hashManySse41;
    case Blake3Backend::kPortable:
      break;
  }
  return &hashManyPortable;
}

std::atomic<uint8_t>& selectedBackend() {
  static std::atomic<uint8_t> selected{static_cast<uint8_t>(bestBackend())};
  return selected;
}

Blake3Backend currentBackend() {
  return static_cast<Blake3Backend>(selectedBackend().load(std::memory_order_relaxed));
}

// Chunks hashed as one subtree by the vector paths: large enough that the
// serial merges above it cost nothing, small enough for the stack.
constexpr size_t kMaxSubtreeChunks = 64;

// The chaining value of the complete subtree of `chunks` (a power of two,
// at most kMaxSubtreeChunks) whole chunks at `input`, whose first chunk has
// index `counter`. The subtree is never the root: more input follows it.
void hashSubtree(const uint8_t* input, size_t chunks, uint64_t counter, const uint32_t key[8],
                 uint8_t flags, uint8_t out[32]) {
  const Blake3Backend backend = currentBackend();
  const HashManyFunction hashMany = functionFor(backend);
  const uint8_t* pointers[kMaxSubtreeChunks];
  alignas(32) uint8_t cvs[2][kMaxSubtreeChunks * kBlake3OutLength];
  for (size_t i = 0; i < chunks; ++i) pointers[i] = input + i * kBlake3ChunkLength;
  hashMany(pointers, chunks, kBlake3ChunkLength / kBlake3BlockLength, key, counter, true, flags,
           kChunkStart, kChunkEnd, cvs[0]);
  int from = 0;
  for (size_t n = chunks; n > 1; n /= 2) {
    // Two neighbouring chaining values side by side are a parent's block.
    for (size_t i = 0; i < n / 2; ++i) pointers[i] = cvs[from] + i * kBlake3BlockLength;
    hashMany(pointers, n / 2, 1, key, 0, false, flags | kParent, 0, 0, cvs[1 - from]);
    from = 1 - from;
  }
  std::memcpy(out, cvs[from], kBlake3OutLength);
}

// The last node's compression input, kept so that the root can be expanded
// to any output length.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlake3BlockLength];
  uint64_t counter;
  uint8_t blockLength;
  uint8_t flags;

  void chainingValue(uint8_t out[32]) const {
    uint32_t words[8];
    std::memcpy(words, cv, sizeof(words));
    compressInPlace(words, block, blockLength, counter, flags);
    for (int i = 0; i < 8; ++i) store32(out + 4 * i, words[i]);
  }
};

Output parentOutput(const uint8_t left[32], const uint8_t right[32], const uint32_t key[8],
                    uint8_t flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof(o.cv));
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
  o.counter = 0;
  o.blockLength = kBlake3BlockLength;
  o.flags = flags | kParent;
  return o;
}

void keyWords(const uint8_t key[kBlake3KeyLength], uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) words[i] = load32(key + 4 * i);
}

}  // namespace

Blake3Backend blake3BestBackend() { return bestBackend(); }

Blake3Backend blake3CurrentBackend() { return currentBackend(); }

Blake3Backend blake3SetBackend(Blake3Backend backend) {
  if (static_cast<uint8_t>(backend) > static_cast<uint8_t>(bestBackend())) backend = bestBackend();
  return static_cast<Blake3Backend>(
      selectedBackend().exchange(static_cast<uint8_t>(backend), std::memory_order_relaxed));
}

const char* blake3BackendName(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::kAvx512:
      return "avx512";
    case Blake3Backend::kAvx2:
      return "avx2";
    case Blake3Backend::kSse41:
      return "sse4.1";
    case Blake3Backend::kPortable:
      break;
  }
  return "portable";
}

Blake3Hasher::Blake3Hasher() { init(); }

void Blake3Hasher::initWith(const uint32_t key[8], uint8_t flags) {
  std::memcpy(key_, key, sizeof(key_));
  flags_ = flags;
  reset();
}

void Blake3Hasher::init() { initWith(kIv, 0); }

void Blake3Hasher::initKeyed(const uint8_t key[kBlake3KeyLength]) {
  uint32_t words[8];
  keyWords(key, words);
  initWith(words, kKeyedHash);
}

void Blake3Hasher::initDeriveKey(const void* context, size_t contextLength) {
  Blake3Hasher contextHasher;
  contextHasher.initWith(kIv, kDeriveKeyContext);
  contextHasher.update(context, contextLength);
  uint8_t contextKey[kBlake3KeyLength];
  contextHasher.finalize(contextKey, sizeof(contextKey));
  uint32_t words[8];
  keyWords(contextKey, words);
  initWith(words, kDeriveKeyMaterial);
}

void Blake3Hasher::reset() {
  chunkReset(0);
  stackLength_ = 0;
}

void Blake3Hasher::chunkReset(uint64_t counter) {
  std::memcpy(chunkCv_, key_, sizeof(chunkCv_));
  chunkCounter_ = counter;
  std::memset(buffer_, 0, sizeof(buffer_));
  bufferLength_ = 0;
  blocksCompressed_ = 0;
}

size_t Blake3Hasher::chunkLength() const {
  return kBlake3BlockLength * blocksCompressed_ + bufferLength_;
}

void Blake3Hasher::chunkUpdate(const uint8_t* data, size_t length) {
  // The last block of a chunk carries CHUNK_END, so a full buffer is only
  // compressed once more bytes arrive.
  while (length > 0) {
    if (bufferLength_ == kBlake3BlockLength) {
      compressInPlace(chunkCv_, buffer_, kBlake3BlockLength, chunkCounter_,
                      flags_ | (blocksCompressed_ == 0 ? kChunkStart : 0));
      ++blocksCompressed_;
      bufferLength_ = 0;
      std::memset(buffer_, 0, sizeof(buffer_));
    }
    if (bufferLength_ == 0) {
      while (length > kBlake3BlockLength) {
        compressInPlace(chunkCv_, data, kBlake3BlockLength, chunkCounter_,
                        flags_ | (blocksCompressed_ == 0 ? kChunkStart : 0));
        ++blocksCompressed_;
        data += kBlake3BlockLength;
        length -= kBlake3BlockLength;
      }
    }
    const size_t take = std::min(length, kBlake3BlockLength - bufferLength_);
    std::memcpy(buffer_ + bufferLength_, data, take);
    bufferLength_ = static_cast<uint8_t>(bufferLength_ + take);
    data += take;
    length -= take;
  }
}

// Merges finished subtrees while the stack holds more of them than
// `totalChunks` has one bits: each pair merged is known not to be the root,
// because chunk `totalChunks` (or later input) exists.
void Blake3Hasher::mergeStack(uint64_t totalChunks) {
  const size_t wanted = static_cast<size_t>(__builtin_popcountll(totalChunks));
  while (stackLength_ > wanted) {
    uint8_t* left = stack_ + (stackLength_ - 2) * kBlake3OutLength;
    const Output parent = parentOutput(left, left + kBlake3OutLength, key_, flags_);
    parent.chainingValue(left);
    --stackLength_;
  }
}

void Blake3Hasher::pushCv(const uint8_t cv[32], uint64_t chunkCounter) {
  mergeStack(chunkCounter);
  std::memcpy(stack_ + stackLength_ * kBlake3OutLength, cv, kBlake3OutLength);
  ++stackLength_;
}

void Blake3Hasher::update(const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  if (length == 0) return;

  // Fill the current chunk; finish it only when input is left over, since
  // the last chunk may turn out to be the root.
  if (chunkLength() > 0) {
    const size_t take = std::min(length, kBlake3ChunkLength - chunkLength());
    chunkUpdate(in, take);
    in += take;
    length -= take;
    if (length == 0) return;
    Output o;
    std::memcpy(o.cv, chunkCv_, sizeof(o.cv));
    std::memcpy(o.block, buffer_, sizeof(o.block));
    o.counter = chunkCounter_;
    o.blockLength = bufferLength_;
    o.flags = flags_ | kChunkEnd | (blocksCompressed_ == 0 ? kChunkStart : 0);
    uint8_t cv[32];
    o.chainingValue(cv);
    pushCv(cv, chunkCounter_);
    chunkReset(chunkCounter_ + 1);
  }

  // Whole aligned subtrees, as long as at least one byte remains after
  // them; that byte keeps the last chunk out of the stack.
  while (length > kBlake3ChunkLength) {
    size_t chunks = kMaxSubtreeChunks;
    while (chunks * kBlake3ChunkLength >= length) chunks /= 2;
    while ((chunkCounter_ & (chunks - 1)) != 0) chunks /= 2;
    uint8_t cv[32];
    if (chunks == 1) {
      hashManyPortable(&in, 1, kBlake3ChunkLength / kBlake3BlockLength, key_, chunkCounter_, true,
                       flags_, kChunkStart, kChunkEnd, cv);
    } else {
      hashSubtree(in, chunks, chunkCounter_, key_, flags_, cv);
    }
    pushCv(cv, chunkCounter_);
    chunkReset(chunkCounter_ + chunks);
    in += chunks * kBlake3ChunkLength;
    length -= chunks * kBlake3ChunkLength;
  }

  chunkUpdate(in, length);
  mergeStack(chunkCounter_);
}

void Blake3Hasher::finalize(void* out, size_t outLength) const { finalizeSeek(0, out, outLength); }

void Blake3Hasher::finalizeSeek(uint64_t seek, void* out, size_t outLength) const {
  if (outLength == 0) return;
  Output o;
  std::memcpy(o.cv, chunkCv_, sizeof(o.cv));
  std::memcpy(o.block, buffer_, sizeof(o.block));
  o.counter = chunkCounter_;
  o.blockLength = bufferLength_;
  o.flags = flags_ | kChunkEnd | (blocksCompressed_ == 0 ? kChunkStart : 0);
  // The stack is merged down to the bits of the chunk counter, so folding
  // it from the top with the current chunk rebuilds the right spine.
  for (size_t i = stackLength_; i > 0; --i) {
    uint8_t right[32];
    o.chainingValue(right);
    o = parentOutput(stack_ + (i - 1) * kBlake3OutLength, right, key_, flags_);
  }
  auto* dst = static_cast<uint8_t*>(out);
  uint64_t blockIndex = seek / kBlake3BlockLength;
  size_t skip = static_cast<size_t>(seek % kBlake3BlockLength);
  while (outLength > 0) {
    uint8_t block[kBlake3BlockLength];
    compressXof(o.cv, o.block, o.blockLength, blockIndex, o.flags | kRoot, block);
    const size_t take = std::min(outLength, kBlake3BlockLength - skip);
    std::memcpy(dst, block + skip, take);
    dst += take;
    outLength -= take;
    skip = 0;
    ++blockIndex;
  }
}

}  // namespace ZVT::Crypto
