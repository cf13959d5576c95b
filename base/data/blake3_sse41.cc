// Four BLAKE3 inputs at once: each 128-bit register holds the same state
// word of four inputs, so one instruction advances all four compressions.
#include "base/data/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

// The attribute covers single functions, so everything else here is built for the baseline
// processor. hashManySse41 carries no mark itself; a batch under four goes straight through it to
// the portable path.
#define ZVT_SSE41 __attribute__((target("sse4.1")))

namespace ZVT::Crypto::detail {
namespace {

ZVT_SSE41 inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
ZVT_SSE41 inline __m128i xorv(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// _mm_set_epi8 lists byte 15 first, so each result word takes its source bytes in the order 2, 3,
// 0, 1, which swaps the halves: 0xAABBCCDD becomes 0xCCDDAABB.
ZVT_SSE41 inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Twelve bits is no whole number of bytes, so a byte shuffle can't do it. The two shifts add up to
// 32 and leave no overlapping bits for the or.
ZVT_SSE41 inline __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
// Source bytes 1, 2, 3, 0 make each result word: 0xAABBCCDD becomes 0xDDAABBCC.
ZVT_SSE41 inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
ZVT_SSE41 inline __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// Each step reads what the one before it wrote, so the order is fixed. runRounds takes this as its
// `mix` and passes x and y already permuted.
ZVT_SSE41 inline void g4(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xorv(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xorv(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xorv(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xorv(v[b], v[c]));
}

// Rows of four words become columns: afterwards r[j] holds word j of every
// input (and the reverse).
ZVT_SSE41 inline void transpose(__m128i r[4]) {
  // All four temporaries are taken before r is overwritten. t0 holds word 0 of rows 0 and 1, then
  // word 1 of both; t2 the same for rows 2 and 3, so joining their low halves gives word 0 of all
  // four.
  const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
  const __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);
  const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(t0, t2);
  r[1] = _mm_unpackhi_epi64(t0, t2);
  r[2] = _mm_unpacklo_epi64(t1, t3);
  r[3] = _mm_unpackhi_epi64(t1, t3);
}

// Reads `blocks` x 64 bytes from each of four inputs and writes 128 bytes to `out`. With no blocks
// the loop is skipped and the key words come out unchanged.
ZVT_SSE41 void hash4(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                     uint8_t flagsEnd, uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  alignas(16) uint32_t low[4];
  alignas(16) uint32_t high[4];
  for (int i = 0; i < 4; ++i) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high word: counter
    // 0xFFFFFFFE gives lane 2 low 0 and high 1.
    const uint64_t c = counter + (incrementCounter ? static_cast<uint64_t>(i) : 0);
    low[i] = static_cast<uint32_t>(c);
    high[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m128i counterLow = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i counterHigh = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
  const __m128i blockLength = _mm_set1_epi32(64);
  uint8_t blockFlags = flags | flagsStart;
  for (size_t b = 0; b < blocks; ++b) {
    // A single block is both first and last and so carries both flags.
    if (b + 1 == blocks) blockFlags |= flagsEnd;
    const size_t offset = b * 64;
    __m128i m[16];
    // m[4q + i] first holds words 4q..4q+3 of input i, then word 4q + i of
    // all four inputs.
    for (int q = 0; q < 4; ++q)
      for (int i = 0; i < 4; ++i)
        m[4 * q + i] =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offset + 16 * q));
    // For example, m[5] goes from words 4..7 of input 1 to word 5 of inputs 0..3, the layout
    // runRounds indexes by word.
    for (int q = 0; q < 4; ++q) transpose(m + 4 * q);
    __m128i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        _mm_set1_epi32(static_cast<int>(kIv[0])),
        _mm_set1_epi32(static_cast<int>(kIv[1])),
        _mm_set1_epi32(static_cast<int>(kIv[2])),
        _mm_set1_epi32(static_cast<int>(kIv[3])),
        counterLow,
        counterHigh,
        blockLength,
        _mm_set1_epi32(blockFlags),
    };
    runRounds(v, m, g4);
    for (int i = 0; i < 8; ++i) h[i] = xorv(v[i], v[i + 8]);
    blockFlags = flags;
  }
  // Back to one row per input: h[i] becomes words 0..3 of input i and h[4 + i] its words 4..7, so
  // input 2 lands at out + 64 and out + 80.
  transpose(h);
  transpose(h + 4);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[4 + i]);
  }
}

}  // namespace

void hashManySse41(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                   uint8_t flagsEnd, uint8_t* out) {
  while (count >= 4) {
    hash4(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
    inputs += 4;
    count -= 4;
    // Keeps the counter in step with the inputs already consumed. With count 7, the portable path
    // gets the last three inputs and counter + 4.
    if (incrementCounter) counter += 4;
    out += 4 * 32;
  }
  if (count > 0)
    hashManyPortable(inputs, count, blocks, key, counter, incrementCounter, flags, flagsStart,
                     flagsEnd, out);
}

}  // namespace ZVT::Crypto::detail

#else

namespace ZVT::Crypto::detail {
void hashManySse41(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                   uint8_t flagsEnd, uint8_t* out) {
  hashManyPortable(inputs, count, blocks, key, counter, incrementCounter, flags, flagsStart,
                   flagsEnd, out);
}
}  // namespace ZVT::Crypto::detail

#endif
