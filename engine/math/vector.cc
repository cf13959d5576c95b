/*
 * Implements the out-of-line parts of the vector types: conversion to 16-bit components,
 * normalization, hashing, random directions, a matrix product and the text forms. Floats on their
 * way to 16 bits pass through truncateToInt32, which defines the out-of-range result, and then
 * vectorLow16, so large components wrap and do not saturate. Parsing first splits the text into a
 * fixed number of parts and then reads each part by C library rules. A missing separator is
 * therefore a failure that leaves the output untouched, while a part without a number reads as 0.
 */
#include "engine/math/vector.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <ostream>

#include "base/flags/format.h"
#include "base/runtime/random.h"
#include "engine/math/numeric.h"

namespace ZVT {

// The constexpr constructor makes this constant-initialized, so initializers in other source files
// can use it whatever order they run in.
const Vector3 Vector3::zero{0.0f, 0.0f, 0.0f};

int32_t truncateToInt32(double value) {
  // x86's cvttsd2si gives the "integer indefinite" value for NaN and for
  // anything outside the range; the C++ cast is undefined there.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

namespace {

// Going through uint16_t reduces the value modulo 65536, so 40000 becomes -25536.
int16_t vectorLow16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Halves go up: 2.5 gives 3 and -2.5 gives -2. The sum is formed in double because in float
// 0.49999997 + 0.5 would round to 1. NaN becomes the most negative int32, whose low 16 bits are 0.
int16_t vectorRoundHalfUp16(float c) {
  return vectorLow16(truncateToInt32(std::floor(static_cast<double>(c) + 0.5)));
}

}  // namespace

Vector2::Vector2(const Vector2int32& v) : x(static_cast<float>(v.x)), y(static_cast<float>(v.y)) {}

float Vector2::unitize(float tolerance) {
  const float len = length();
  // A NaN length fails this comparison too, so such a vector is left as it is and 0 is returned.
  if (len > tolerance) {
    *this *= 1.0f / len;
    return len;
  }
  return 0.0f;
}

// The cross and dot products both carry the factor |a||b|, which cancels inside atan2, so the
// inputs need not be unit vectors. The sign is positive from +x toward +y: (1, 0) to (0, 1) gives
// π/2.
float Vector2::signedAngle(const Vector2& a, const Vector2& b) {
  return std::atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y);
}

float Vector2::unsignedAngle(const Vector2& a, const Vector2& b) {
  return std::fabs(signedAngle(a, b));
}

uint32_t Vector2int32::hash() const {
  // Unsigned arithmetic makes the wrap well defined: x = -1, y = 1 gives 36. Different vectors can
  // collide, as (37, 0) and (0, 1) do.
  return static_cast<uint32_t>(y) * 37u + static_cast<uint32_t>(x);
}

Vector2int16::Vector2int16(const Vector2& v)
    : x(vectorRoundHalfUp16(v.x)), y(vectorRoundHalfUp16(v.y)) {}

Vector2int16::Vector2int16(const Vector2int32& v) : x(vectorLow16(v.x)), y(vectorLow16(v.y)) {}

Vector2int16 Vector2int16::clamp(const Vector2int16& value, const Vector2int16& min,
                                 const Vector2int16& max) {
  auto one = [](int16_t v, int16_t lo, int16_t hi) -> int16_t {
    // The lower bound is tested first, which decides the result when min exceeds max: with min 10
    // and max 0, a value of 5 gives 10 and a value of 20 gives 0.
    if (v <= lo) return lo;
    return v < hi ? v : hi;
  };
  return {one(value.x, min.x, max.x), one(value.y, min.y, max.y)};
}

Vector3::Vector3(const Vector3int32& v)
    : x(static_cast<float>(v.x)), y(static_cast<float>(v.y)), z(static_cast<float>(v.z)) {}

Vector3::Vector3(const Vector3int16& v) : x(v.x), y(v.y), z(v.z) {}

// For example, (3, 4, 0) becomes about (0.6, 0.8, 0) and 5 is returned.
float Vector3::unitize(float tolerance) {
  const float len = length();
  if (len > tolerance) {
    *this *= 1.0f / len;
    return len;
  }
  return 0.0f;
}

int Vector3::dominantAxis() const {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const float az = std::fabs(z);
  // The strict test here and <= against z send ties to the later axis: (2, 2, 1) gives 1 and (1,
  // 1, 1) gives 2.
  if (ax > ay) return ax <= az ? 2 : 0;
  return ay <= az ? 2 : 1;
}

std::string Vector3::toString() const {
  return format("(%g, %g, %g)", static_cast<double>(x), static_cast<double>(y),
                static_cast<double>(z));
}

uint32_t Vector3::hash() const { return Vector4(*this, 0.0f).hash(); }

// 127 maps to about 1, but -128 maps to about -1.008, slightly outside the unit range.
Vector3 Vector3::fromNormalBytes(int8_t x, int8_t y, int8_t z) {
  const float scale = 1.0f / 127.0f;
  return {x * scale, y * scale, z * scale};
}

// Bands of equal height on a sphere have equal area, so a uniform height with a uniform angle
// gives a uniform direction. Draws of 0.25 and 0.5 give phi = π/2 and z = 0, which is about (0, 1,
// 0).
Vector3 Vector3::randomUnit(Random& random) {
  // The two draws in this order: the angle first, then the height.
  const float phi = 2.0f * std::numbers::pi_v<float> * random.nextFloat();
  const float z = 2.0f * random.nextFloat() - 1.0f;
  const float r = std::sqrt(1.0f - z * z);
  return {r * std::cos(phi), r * std::sin(phi), z};
}

Vector3int16::Vector3int16(const Vector3& v)
    : x(vectorRoundHalfUp16(v.x)), y(vectorRoundHalfUp16(v.y)), z(vectorRoundHalfUp16(v.z)) {}

// Unlike the rounding constructor, this takes -0.5 to -1 and not to 0.
Vector3int16 Vector3int16::floorFrom(const Vector3& v) {
  auto one = [](float c) { return vectorLow16(truncateToInt32(std::floor(c))); };
  return {one(v.x), one(v.y), one(v.z)};
}

std::string Vector3int16::toString() const { return format("(%d, %d, %d)", x, y, z); }

Vector4 Vector4::operator/(float s) const {
  Vector4 result = *this;
  result /= s;
  return result;
}

Vector4& Vector4::operator/=(float s) {
  // Negative zero matches as well. Setting infinity directly also covers zero components, where 0
  // times infinity would give NaN.
  if (s == 0.0f) {
    const float inf = std::numeric_limits<float>::infinity();
    x = y = z = w = inf;
    return *this;
  }
  const float inv = 1.0f / s;
  x *= inv;
  y *= inv;
  z *= inv;
  w *= inv;
  return *this;
}

uint32_t Vector4::hash() const {
  // Relies on x, y, z and w lying next to each other without padding. memcpy reads their bits as
  // integers without breaking the aliasing rules.
  uint64_t words[2];
  std::memcpy(words, &x, sizeof words);
  return hash128(words[0], words[1]);
}

Vector4 Vector4::fromNormalBytes(int8_t x, int8_t y, int8_t z, int8_t w) {
  const float scale = 1.0f / 127.0f;
  return {x * scale, y * scale, z * scale, w * scale};
}

// Treats v as a row vector, with m[0] to m[3] as the first row; (0, 0, 0, 1) therefore returns
// m[12] to m[15]. The sum goes into a separate result, so the caller may assign it back to v.
Vector4 Vector4::timesMatrix4(const Vector4& v, const float m[16]) {
  Vector4 result;
  for (int i = 0; i < 4; ++i) {
    result[i] = v[0] * m[i] + v[1] * m[4 + i] + v[2] * m[8 + i] + v[3] * m[12 + i];
  }
  return result;
}

std::ostream& operator<<(std::ostream& out, const Vector2& v) {
  return out << "Vector2(" << v.x << ", " << v.y << ")";
}

std::ostream& operator<<(std::ostream& out, const Vector2int16& v) {
  return out << "Vector2int16(" << v.x << ", " << v.y << ")";
}

std::ostream& operator<<(std::ostream& out, const Vector3& v) { return out << v.toString(); }

std::ostream& operator<<(std::ostream& out, const Vector3int16& v) { return out << v.toString(); }

namespace Detail {

// Splits a text at separators (',' or ';'): each part after the previous
// separator; the last part runs to the end of the text, further separators
// included. Fails when fewer than count - 1 separators are found.
bool splitValueText(StringSlice text, int count, std::string parts[]) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < count - 1; ++i) {
    const char* sep = p;
    while (sep < end && *sep != ',' && *sep != ';') ++sep;
    if (sep == end) return false;
    parts[i].assign(p, sep);
    p = sep + 1;
  }
  parts[count - 1].assign(p, end);
  return true;
}

// The C library's atof: leading blanks skipped, the longest number read, 0
// without one. The parts are our own NUL-terminated copies.
float valueTextFloat(const std::string& part) {
  return static_cast<float>(std::strtod(part.c_str(), nullptr));
}

// glibc's atoi, which is strtol cut to int (its overflow clamps to the long
// range first), without the undefined behaviour of an atoi overflow.
int32_t valueTextInt(const std::string& part) {
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(part.c_str(), nullptr, 10)));
}

}  // namespace Detail

// The blank after the comma does not disturb reading back, since strtod skips leading white space.
std::string StringConverter<Vector2>::toString(const Vector2& value) {
  return StringConverter<float>::toString(value.x) + ", " +
         StringConverter<float>::toString(value.y);
}

bool StringConverter<Vector2>::fromString(StringSlice text, Vector2& out) {
  std::string parts[2];
  if (!Detail::splitValueText(text, 2, parts)) return false;
  out = {Detail::valueTextFloat(parts[0]), Detail::valueTextFloat(parts[1])};
  return true;
}

std::string StringConverter<Vector2int16>::toString(const Vector2int16& value) {
  return StringConverter<int>::toString(value.x) + ", " + StringConverter<int>::toString(value.y);
}

bool StringConverter<Vector2int16>::fromString(StringSlice text, Vector2int16& out) {
  std::string parts[2];
  if (!Detail::splitValueText(text, 2, parts)) return false;
  // Components wrap to 16 bits, so "70000" gives 4464. A fraction is cut off, not rounded: "1.9"
  // gives 1.
  out = {vectorLow16(Detail::valueTextInt(parts[0])), vectorLow16(Detail::valueTextInt(parts[1]))};
  return true;
}

std::string StringConverter<Vector3>::toString(const Vector3& value) {
  return StringConverter<float>::toString(value.x) + ", " +
         StringConverter<float>::toString(value.y) + ", " +
         StringConverter<float>::toString(value.z);
}

bool StringConverter<Vector3>::fromString(StringSlice text, Vector3& out) {
  std::string parts[3];
  if (!Detail::splitValueText(text, 3, parts)) return false;
  // Extra components are dropped: in "1, 2, 3, 4" the last part is " 3, 4", which reads as 3.
  out = {Detail::valueTextFloat(parts[0]), Detail::valueTextFloat(parts[1]),
         Detail::valueTextFloat(parts[2])};
  return true;
}

std::string StringConverter<Vector3int16>::toString(const Vector3int16& value) {
  return StringConverter<int>::toString(value.x) + ", " + StringConverter<int>::toString(value.y) +
         ", " + StringConverter<int>::toString(value.z);
}

bool StringConverter<Vector3int16>::fromString(StringSlice text, Vector3int16& out) {
  std::string parts[3];
  if (!Detail::splitValueText(text, 3, parts)) return false;
  out = {vectorLow16(Detail::valueTextInt(parts[0])), vectorLow16(Detail::valueTextInt(parts[1])),
         vectorLow16(Detail::valueTextInt(parts[2]))};
  return true;
}

std::string StringConverter<Rect2D>::toString(const Rect2D& value) {
  return StringConverter<float>::toString(value.min.x) + ", " +
         StringConverter<float>::toString(value.min.y) + ", " +
         StringConverter<float>::toString(value.max.x) + ", " +
         StringConverter<float>::toString(value.max.y);
}

bool StringConverter<Rect2D>::fromString(StringSlice text, Rect2D& out) {
  std::string parts[4];
  if (!Detail::splitValueText(text, 4, parts)) return false;
  const float a = Detail::valueTextFloat(parts[0]);
  const float b = Detail::valueTextFloat(parts[1]);
  const float c = Detail::valueTextFloat(parts[2]);
  const float d = Detail::valueTextFloat(parts[3]);
  // The corners may come in either order: "10, 20, 0, 5" gives min (0, 5) and max (10, 20). fmin
  // and fmax prefer a number over NaN, so a NaN in one corner is replaced by the other corner's
  // value.
  out = {{std::fmin(a, c), std::fmin(b, d)}, {std::fmax(a, c), std::fmax(b, d)}};
  return true;
}

}  // namespace ZVT
