// The compression primitives behind Blake3Hasher, shared by the portable and
// vector paths. Not for callers outside the BLAKE3 units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVT::Crypto::detail {

inline constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline constexpr uint8_t kChunkStart = 1 << 0;
inline constexpr uint8_t kChunkEnd = 1 << 1;
inline constexpr uint8_t kParent = 1 << 2;
inline constexpr uint8_t kRoot = 1 << 3;
inline constexpr uint8_t kKeyedHash = 1 << 4;
inline constexpr uint8_t kDeriveKeyContext = 1 << 5;
inline constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

inline constexpr int kRounds = 7;

// kSchedule[r][i]: the index of the message word that round r uses in
// position i, i.e. the word permutation applied r times.
struct Schedule {
  uint8_t word[kRounds][16];
};
inline constexpr Schedule makeSchedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.word[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < kRounds; ++r)
    for (int i = 0; i < 16; ++i) s.word[r][i] = s.word[r - 1][kPermutation[i]];
  return s;
}
inline constexpr Schedule kSchedule = makeSchedule();

// The seven rounds over a state of sixteen words of any lane type: `mix` is
// the quarter-round G of that type (state, four word indices, two message
// words). Inlined into each path, so that every path keeps its own
// instruction set and the schedule's indices become constants.
template <typename Word, typename Mix>
__attribute__((always_inline)) inline void runRounds(Word* v, const Word* m, Mix mix) {
#pragma GCC unroll 7
  for (int r = 0; r < kRounds; ++r) {
    const uint8_t* s = kSchedule.word[r];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void store32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// One compression: `cv` becomes the first half of the result (the new
// chaining value).
void compressInPlace(uint32_t cv[8], const uint8_t block[64], uint8_t blockLength, uint64_t counter,
                     uint8_t flags);
// One compression with all 64 output bytes (root output blocks).
void compressXof(const uint32_t cv[8], const uint8_t block[64], uint8_t blockLength,
                 uint64_t counter, uint8_t flags, uint8_t out[64]);

// Hashes `count` inputs of `blocks` whole 64-byte blocks each, from the same
// key, and writes each one's 32-byte chaining value to out + 32 x i. Input i
// uses counter + i when `incrementCounter` is set (chunks), else counter
// (parents). The first block adds `flagsStart`, the last `flagsEnd`.
using HashManyFunction = void (*)(const uint8_t* const* inputs, size_t count, size_t blocks,
                                  const uint32_t key[8], uint64_t counter, bool incrementCounter,
                                  uint8_t flags, uint8_t flagsStart, uint8_t flagsEnd,
                                  uint8_t* out);

void hashManyPortable(const uint8_t* const* inputs, size_t count, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool incrementCounter, uint8_t flags,
                      uint8_t flagsStart, uint8_t flagsEnd, uint8_t* out);
void hashManySse41(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                   uint8_t flagsEnd, uint8_t* out);
void hashManyAvx2(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool incrementCounter, uint8_t flags, uint8_t flagsStart,
                  uint8_t flagsEnd, uint8_t* out);
void hashManyAvx512(const uint8_t* const* inputs, size_t count, size_t blocks,
                    const uint32_t key[8], uint64_t counter, bool incrementCounter, uint8_t flags,
                    uint8_t flagsStart, uint8_t flagsEnd, uint8_t* out);

}  // namespace ZVT::Crypto::detail
