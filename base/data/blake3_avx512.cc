// Sixteen BLAKE3 inputs at once: each 512-bit register holds the same state
// word of sixteen inputs, so one instruction advances sixteen compressions.
// The rotations are single instructions here (vprord), where the narrower
// paths need a shuffle or two shifts and an or.
//
// Only the functions marked ZVT_AVX512 use these instructions, so nothing
// of this file runs before the caller has checked the processor and the
// operating system's saved register state.
#include "base/data/blake3_impl.h"

#if defined(__x86_64__)

// GCC 12's unmasked AVX-512 intrinsics pass an undefined vector to the
// masked builtin as the value for the masked-off lanes; with every lane
// kept it is never read, but after inlining the compiler warns that it is
// uninitialized. The warning points into the header, so it is silenced
// there only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#define ZVT_AVX512 __attribute__((target("avx512f,avx512vl")))

namespace ZVT::Crypto::detail {
namespace {

ZVT_AVX512 inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
ZVT_AVX512 inline __m512i xorv(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

ZVT_AVX512 inline void g(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(xorv(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xorv(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(xorv(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xorv(v[b], v[c]), 7);
}

// Rows of sixteen words become columns: afterwards r[j] holds word j of
// every row (the transposition being its own inverse, it also turns the
// columns back into rows).
//
// The first two steps transpose each group of four rows within every
// 128-bit lane: lane k of u[4g + c] then holds word 4k + c of rows
// 4g..4g+3. The last two move whole lanes so that lane g of r[4k + c] is
// lane k of u[4g + c].
ZVT_AVX512 inline void transpose(__m512i r[16]) {
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    const __m512i* in = r + 4 * g;
    const __m512i t0 = _mm512_unpacklo_epi32(in[0], in[1]);
    const __m512i t1 = _mm512_unpackhi_epi32(in[0], in[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(in[2], in[3]);
    const __m512i t3 = _mm512_unpackhi_epi32(in[2], in[3]);
    u[4 * g + 0] = _mm512_unpacklo_epi64(t0, t2);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int c = 0; c < 4; ++c) {
    // Lanes 0, 1 of the first operand then 0, 1 (0x44) or 2, 3 (0xEE) of
    // the second; then lanes 0, 2 (0x88) or 1, 3 (0xDD) of each.
    const __m512i p0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
    const __m512i p1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);
    const __m512i q0 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
    const __m512i q1 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
    r[c] = _mm512_shuffle_i32x4(p0, q0, 0x88);
    r[4 + c] = _mm512_shuffle_i32x4(p0, q0, 0xDD);
    r[8 + c] = _mm512_shuffle_i32x4(p1, q1, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(p1, q1, 0xDD);
  }
}

ZVT_AVX512 void hash16(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                       uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                       uint8_t flagsEnd, uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  alignas(64) uint32_t low[16];
  alignas(64) uint32_t high[16];
  for (int i = 0; i < 16; ++i) {
    const uint64_t c = counter + (incrementCounter ? static_cast<uint64_t>(i) : 0);
    low[i] = static_cast<uint32_t>(c);
    high[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i counterLow = _mm512_load_si512(low);
  const __m512i counterHigh = _mm512_load_si512(high);
  const __m512i blockLength = _mm512_set1_epi32(64);
  uint8_t blockFlags = flags | flagsStart;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) blockFlags |= flagsEnd;
    const size_t offset = b * 64;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(inputs[i] + offset);
    transpose(m);
    __m512i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        _mm512_set1_epi32(static_cast<int>(kIv[0])),
        _mm512_set1_epi32(static_cast<int>(kIv[1])),
        _mm512_set1_epi32(static_cast<int>(kIv[2])),
        _mm512_set1_epi32(static_cast<int>(kIv[3])),
        counterLow,
        counterHigh,
        blockLength,
        _mm512_set1_epi32(blockFlags),
    };
    runRounds(v, m, g);
    for (int i = 0; i < 8; ++i) h[i] = xorv(v[i], v[i + 8]);
    blockFlags = flags;
  }
  // Eight words of sixteen inputs, padded to a square: after the
  // transposition the low half of row i is input i's chaining value.
  __m512i rows[16];
  for (int i = 0; i < 8; ++i) {
    rows[i] = h[i];
    rows[8 + i] = _mm512_setzero_si512();
  }
  transpose(rows);
  for (int i = 0; i < 16; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm512_castsi512_si256(rows[i]));
}

}  // namespace

void hashManyAvx512(const uint8_t* const* inputs, size_t count, size_t blocks,
                    const uint32_t key[8], uint64_t counter, bool incrementCounter, uint8_t flags,
                    uint8_t flagsStart, uint8_t flagsEnd, uint8_t* out) {
  while (count >= 16) {
    hash16(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
    inputs += 16;
    count -= 16;
    if (incrementCounter) counter += 16;
    out += 16 * 32;
  }
  // A processor with these instructions has AVX2 too.
  if (count > 0)
    hashManyAvx2(inputs, count, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd,
                 out);
}

}  // namespace ZVT::Crypto::detail

#else

namespace ZVT::Crypto::detail {
void hashManyAvx512(const uint8_t* const* inputs, size_t count, size_t blocks,
                    const uint32_t key[8], uint64_t counter, bool incrementCounter, uint8_t flags,
                    uint8_t flagsStart, uint8_t flagsEnd, uint8_t* out) {
  hashManyPortable(inputs, count, blocks, key, counter, incrementCounter, flags, flagsStart,
                   flagsEnd, out);
}
}  // namespace ZVT::Crypto::detail

#endif
