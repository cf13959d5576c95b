// Eight BLAKE3 inputs at once: each 256-bit register holds the same state
// word of eight inputs, so one instruction advances all eight compressions.
#include "base/data/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

// Hashes a list of equally long inputs of whole 64-byte blocks into one 32-byte chaining value
// each. hashManyAvx2 cuts the list into groups of eight for hash8 and passes what is left to the
// SSE4.1 path. hash8 transposes message words into lanes, runs the shared rounds with g8 as the
// mixing step, and transposes the result back into one value per input. The target attribute
// enables AVX2 function by function, so this code may run only after a processor check such as the
// one in detectBackend.
#define ZVT_AVX2 __attribute__((target("avx2")))

namespace ZVT::Crypto::detail {
namespace {

ZVT_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
ZVT_AVX2 inline __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotates right by whole bytes with one shuffle: 0x11223344 becomes 0x33441122. The shuffle works
// within each 128-bit half, so the index pattern is given twice.
ZVT_AVX2 inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                         11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// AVX2 has no 32-bit rotate, and 12 is not a whole number of bytes, so two shifts adding up to 32
// are combined.
ZVT_AVX2 inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
ZVT_AVX2 inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                         11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
ZVT_AVX2 inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// Must stay step for step the same as the scalar g in blake3.cc, or the paths would give different
// digests.
ZVT_AVX2 inline void g8(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xorv(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xorv(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xorv(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xorv(v[b], v[c]));
}

// Rows of eight words become columns: afterwards r[j] holds word j of
// every input (and the reverse, the transposition being its own inverse).
ZVT_AVX2 inline void transpose(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // After this step u0 holds word 0 of rows 0-3 in its low half and word 4 in its high half; u4
  // holds the same for rows 4-7.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the two low halves and 0x31 the two high ones, so u0 and u4 yield words 0 and 4.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

ZVT_AVX2 void hash8(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                    uint8_t flagsEnd, uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) uint32_t low[8];
  alignas(32) uint32_t high[8];
  for (int i = 0; i < 8; ++i) {
    // The sum is made in 64 bits before the split so that a carry reaches the high word: from
    // counter 0xFFFFFFFE, lane 2 gets low 0 and high 1.
    const uint64_t c = counter + (incrementCounter ? static_cast<uint64_t>(i) : 0);
    low[i] = static_cast<uint32_t>(c);
    high[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i counterLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
  const __m256i counterHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
  const __m256i blockLength = _mm256_set1_epi32(64);
  uint8_t blockFlags = flags | flagsStart;
  for (size_t b = 0; b < blocks; ++b) {
    // With 16 blocks, the first carries flagsStart and the last flagsEnd; a single block carries
    // both.
    if (b + 1 == blocks) blockFlags |= flagsEnd;
    const size_t offset = b * 64;
    __m256i m[16];
    for (int i = 0; i < 8; ++i) {
      // Input i fills row i of both halves of m; the transpositions then make m[j] word j of all
      // eight inputs.
      m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offset));
      m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offset + 32));
    }
    transpose(m);
    transpose(m + 8);
    __m256i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        _mm256_set1_epi32(static_cast<int>(kIv[0])),
        _mm256_set1_epi32(static_cast<int>(kIv[1])),
        _mm256_set1_epi32(static_cast<int>(kIv[2])),
        _mm256_set1_epi32(static_cast<int>(kIv[3])),
        counterLow,
        counterHigh,
        blockLength,
        _mm256_set1_epi32(blockFlags),
    };
    runRounds(v, m, g8);
    for (int i = 0; i < 8; ++i) h[i] = xorv(v[i], v[i + 8]);
    blockFlags = flags;
  }
  // Turns word i of eight inputs into the complete chaining value of input i, ready to be stored
  // in input order.
  transpose(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace

void hashManyAvx2(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                  uint8_t flagsEnd, uint8_t* out) {
  while (count >= 8) {
    hash8(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
    inputs += 8;
    count -= 8;
    // Keeps later groups, and the remainder, on their own chunk indices; parent nodes pass false
    // and keep counter 0.
    if (incrementCounter) counter += 8;
    out += 8 * 32;
  }
  // For example, 13 inputs make one pass of hash8 and leave 5 here, with inputs, counter and out
  // already moved past the first eight.
  if (count > 0)
    hashManySse41(inputs, count, blocks, key, counter, incrementCounter, flags, flagsStart,
                  flagsEnd, out);
}

}  // namespace ZVT::Crypto::detail

#else

namespace ZVT::Crypto::detail {
// functionFor refers to this name on every platform, so a definition is needed here too; it gives
// the same bytes through the portable code.
void hashManyAvx2(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                  uint8_t flagsEnd, uint8_t* out) {
  hashManyPortable(inputs, count, blocks, key, counter, incrementCounter, flags, flagsStart,
                   flagsEnd, out);
}
}  // namespace ZVT::Crypto::detail

#endif
