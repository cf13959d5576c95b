/*
 * Extends the scalar float tests to runs and vectors, and provides the lane-sum test, the 16-byte
 * comparison and the 128-bit hash. Vector overloads pass the address of x to the run tests, which
 * therefore need the components to lie contiguously in declaration order.
 */
#include "engine/math/numeric.h"

#include "engine/math/vector.h"

namespace ZVT {

// An empty run is finite, and for the other three run tests it gives false.
bool isFinite(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!isFinite(values[i])) return false;
  }
  return true;
}

bool isNaN(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (isNaN(values[i])) return true;
  }
  return false;
}

bool isSubnormal(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (isSubnormal(values[i])) return true;
  }
  return false;
}

bool isNonNormal(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (isNonNormal(values[i])) return true;
  }
  return false;
}

bool isFinite(const Vector3& v) { return isFinite(&v.x, 3); }
bool isNaN(const Vector3& v) { return isNaN(&v.x, 3); }
bool isNotFinite(const Vector3& v) { return !isFinite(v); }
bool isSubnormal(const Vector3& v) { return isSubnormal(&v.x, 3); }
bool isNonNormal(const Vector3& v) { return isNonNormal(&v.x, 3); }

bool isFinite(const Vector4& v) { return isFinite(&v.x, 4); }
bool isNaN(const Vector4& v) { return isNaN(&v.x, 4); }
bool isNotFinite(const Vector4& v) { return !isFinite(v); }
bool isSubnormal(const Vector4& v) { return isSubnormal(&v.x, 4); }
bool isNonNormal(const Vector4& v) { return isNonNormal(&v.x, 4); }

bool hasNonFiniteLaneSum(const float values[12]) {
  float lanes[4];
  for (int lane = 0; lane < 4; ++lane) {
    lanes[lane] = values[lane] + values[4 + lane] + values[8 + lane];
  }
  for (float s : lanes) {
    // A finite s gives exactly 0; for an infinity or NaN the difference is NaN, which compares
    // unequal to 0.
    if (s - s != 0.0f) return true;
  }
  return false;
}

bool equal128(const void* a, const void* b) {
  uint64_t wa[2];
  uint64_t wb[2];
  // Copying the bytes puts no alignment demand on a or b.
  std::memcpy(wa, a, sizeof wa);
  std::memcpy(wb, b, sizeof wb);
  return equal128(wa[0], wa[1], wb[0], wb[1]);
}

uint32_t hash128(uint64_t w0, uint64_t w1) {
  using u128 = unsigned __int128;
  u128 value = (static_cast<u128>(w0) << 64) | w1;
  u128 state = (static_cast<u128>(0xCF470AAC6CB293D2ull) << 64) | 0xF52F88BF32307F8Full;
  const u128 multiplier = (static_cast<u128>(1) << 88) + 345;
  // One round per byte: the eight of w1 first, then those of w0. The product wraps modulo 2^128.
  for (int round = 0; round < 16; ++round) {
    state *= multiplier;
    state ^= static_cast<uint8_t>(value);
    value >>= 8;
  }
  // Folding by XOR, first to 64 and then to 32 bits, lets all state bits reach the result.
  const uint64_t folded = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
  return static_cast<uint32_t>(folded) ^ static_cast<uint32_t>(folded >> 32);
}

}  // namespace ZVT
