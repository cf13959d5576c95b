// Validity tests of the math types' numbers, and the hash and word-wise
// comparison of 16-byte values.
//
// Every math type is checked for bad numbers before it is trusted. The tests
// work on bit patterns, so they give the same answers whatever the compiler's
// floating-point settings. A compound value is tested element by element and
// the test stops at the first element that decides it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ZVT {

struct Vector3;
struct Vector4;

namespace Detail {

inline uint32_t floatBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

inline uint64_t doubleBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

}  // namespace Detail

// Neither infinite nor NaN.
inline bool isFinite(float v) { return (Detail::floatBits(v) & 0x7FFFFFFFu) < 0x7F800000u; }
inline bool isFinite(double v) {
  return (Detail::doubleBits(v) & 0x7FFFFFFFFFFFFFFFull) <= 0x7FEFFFFFFFFFFFFFull;
}
inline bool isNaN(float v) { return v != v; }
inline bool isNaN(double v) { return v != v; }
inline bool isNotFinite(float v) { return !isFinite(v); }
inline bool isNotFinite(double v) { return !isFinite(v); }
// Non-zero, finite and below the smallest normal magnitude.
inline bool isSubnormal(float v) { return (Detail::floatBits(v) & 0x7FFFFFFFu) - 1u < 0x7FFFFFu; }
inline bool isSubnormal(double v) {
  return (Detail::doubleBits(v) & 0x7FFFFFFFFFFFFFFFull) - 1u < 0xFFFFFFFFFFFFFull;
}
// NaN, infinite or subnormal; zero and normal numbers are not.
inline bool isNonNormal(float v) {
  const uint32_t magnitude = Detail::floatBits(v) & 0x7FFFFFFFu;
  if (magnitude == 0) return false;
  return magnitude >= 0x7F800000u || magnitude < 0x00800000u;
}
inline bool isNonNormal(double v) {
  const uint64_t magnitude = Detail::doubleBits(v) & 0x7FFFFFFFFFFFFFFFull;
  if (magnitude == 0) return false;
  return magnitude >= 0x7FF0000000000000ull || magnitude < 0x0010000000000000ull;
}

// The same tests over a run of floats: the building block of every
// compound overload.
bool isFinite(const float* values, size_t count);
bool isNaN(const float* values, size_t count);
bool isSubnormal(const float* values, size_t count);
bool isNonNormal(const float* values, size_t count);

bool isFinite(const Vector3& v);
bool isNaN(const Vector3& v);
bool isNotFinite(const Vector3& v);
bool isSubnormal(const Vector3& v);
bool isNonNormal(const Vector3& v);

bool isFinite(const Vector4& v);
bool isNaN(const Vector4& v);
bool isNotFinite(const Vector4& v);
bool isSubnormal(const Vector4& v);
bool isNonNormal(const Vector4& v);

// The overloads of the rotation and frame types are defined beside those
// types (rotation, matrix and frame units), on the run tests above: a
// matrix's nine elements; a frame's translation, then its nine rotation
// elements; a quaternion frame's translation, then x, y, z, w.

// The quick pre-test behind CoordinateFrame::hasNonFiniteSum: twelve floats
// added lane-wise in three groups of four; true when some lane sum is
// infinite or NaN (also when finite elements of one lane overflow).
bool hasNonFiniteLaneSum(const float values[12]);

// 16-byte values as two 64-bit words w0, w1 in memory order.
inline bool isNonZero128(uint64_t w0, uint64_t w1) { return w0 != 0 || w1 != 0; }
// Bitwise, not as floats: -0 and +0 differ, a NaN pattern equals itself.
inline bool equal128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  return a0 == b0 && a1 == b1;
}
inline bool notEqual128(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  return !equal128(a0, a1, b0, b1);
}
// The 16 bytes of a and b, read as two words each.
bool equal128(const void* a, const void* b);
inline bool notEqual128(const void* a, const void* b) { return !equal128(a, b); }

// A 32-bit hash of the 128-bit number whose high word is w0 and low word w1,
// consuming its bytes from the lowest up.
uint32_t hash128(uint64_t w0, uint64_t w1);

}  // namespace ZVT
