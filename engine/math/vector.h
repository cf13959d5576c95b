// The engine's small vector value types: plain packed records of floats or
// integers, copied by value, with their text forms, the conversions between
// float and integer vectors, swizzles and the arithmetic the engine uses
// inline. Larger algorithms over vectors live in vector_geometry.h, the
// validity tests and the 128-bit hash in numeric.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/data/string_converters.h"

namespace ZVT {

class Random;
class Matrix3;
struct Vector2int32;
struct Vector3int16;
struct Vector3int32;

struct Vector2 {
  float x = 0.0f;
  float y = 0.0f;

  constexpr Vector2() = default;
  constexpr Vector2(float x_, float y_) : x(x_), y(y_) {}
  // Each component converted to float.
  explicit Vector2(const Vector2int32& v);

  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }

  Vector2 xy() const { return {x, y}; }
  Vector2 yx() const { return {y, x}; }

  Vector2 operator+(const Vector2& o) const { return {x + o.x, y + o.y}; }
  Vector2 operator-(const Vector2& o) const { return {x - o.x, y - o.y}; }
  Vector2 operator*(const Vector2& o) const { return {x * o.x, y * o.y}; }
  Vector2 operator*(float s) const { return {x * s, y * s}; }
  Vector2 operator-() const { return {-x, -y}; }
  // The vector times 1/s, with no test for zero.
  Vector2 operator/(float s) const {
    const float inv = 1.0f / s;
    return {x * inv, y * inv};
  }
  Vector2& operator+=(const Vector2& o) {
    x += o.x;
    y += o.y;
    return *this;
  }
  Vector2& operator-=(const Vector2& o) {
    x -= o.x;
    y -= o.y;
    return *this;
  }
  Vector2& operator*=(float s) {
    x *= s;
    y *= s;
    return *this;
  }
  // Component-wise division in place.
  Vector2& operator/=(const Vector2& o) {
    x /= o.x;
    y /= o.y;
    return *this;
  }
  bool operator==(const Vector2& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Vector2& o) const { return !(*this == o); }

  float dot(const Vector2& o) const { return x * o.x + y * o.y; }
  float squaredLength() const { return x * x + y * y; }
  float length() const { return std::sqrt(squaredLength()); }

  // Divides the vector in place by its length L and returns L when L exceeds
  // the tolerance; otherwise leaves it and returns 0.
  float unitize(float tolerance);

  // atan2(a x b, a . b) in float, and its absolute value.
  static float signedAngle(const Vector2& a, const Vector2& b);
  static float unsignedAngle(const Vector2& a, const Vector2& b);

  // A unit vector drawn by rejection inside the unit disc from any source
  // of uniform floats between two bounds, `float nextFloatInRange(lo, hi)`
  // (ZVT::Random is one): x, then y, until x^2 + y^2 < 1; a result no longer
  // than 1e-6 is returned as drawn.
  template <class Source>
  static Vector2 randomUnit(Source& source);
};

inline Vector2 operator*(float s, const Vector2& v) { return v * s; }

struct Vector2int32 {
  int32_t x = 0;
  int32_t y = 0;

  constexpr Vector2int32() = default;
  constexpr Vector2int32(int32_t x_, int32_t y_) : x(x_), y(y_) {}
  bool operator==(const Vector2int32& o) const { return x == o.x && y == o.y; }

  // 32-bit wrapping y * 37 + x.
  uint32_t hash() const;
};

struct Vector2int16 {
  int16_t x = 0;
  int16_t y = 0;

  constexpr Vector2int16() = default;
  constexpr Vector2int16(int16_t x_, int16_t y_) : x(x_), y(y_) {}
  // Each component rounded half up (floor(c + 0.5) in double), truncated to
  // 32 bits as x86 does (the most negative integer when out of range or
  // NaN), then its low 16 bits.
  explicit Vector2int16(const Vector2& v);
  // The low 16 bits of each component.
  explicit Vector2int16(const Vector2int32& v);

  Vector2int16 xx() const { return {x, x}; }
  Vector2int16 xy() const { return {x, y}; }
  Vector2int16 yx() const { return {y, x}; }
  Vector2int16 yy() const { return {y, y}; }

  bool operator==(const Vector2int16& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Vector2int16& o) const { return !(*this == o); }

  // Per component: min when value <= min, else the smaller of value and max.
  static Vector2int16 clamp(const Vector2int16& value, const Vector2int16& min,
                            const Vector2int16& max);
};

struct Vector3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  constexpr Vector3() = default;
  constexpr Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  explicit Vector3(const Vector3int32& v);
  explicit Vector3(const Vector3int16& v);

  // The process-wide (0, 0, 0).
  static const Vector3 zero;

  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }

  Vector2 xy() const { return {x, y}; }
  Vector2 xz() const { return {x, z}; }
  Vector2 yx() const { return {y, x}; }
  Vector2 yz() const { return {y, z}; }
  Vector2 zx() const { return {z, x}; }
  Vector2 zy() const { return {z, y}; }

  Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vector3 operator*(const Vector3& o) const { return {x * o.x, y * o.y, z * o.z}; }
  Vector3 operator/(const Vector3& o) const { return {x / o.x, y / o.y, z / o.z}; }
  Vector3 operator*(float s) const { return {x * s, y * s, z * s}; }
  Vector3 operator/(float s) const {
    const float inv = 1.0f / s;
    return {x * inv, y * inv, z * inv};
  }
  Vector3 operator-() const { return {-x, -y, -z}; }
  Vector3& operator+=(const Vector3& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  Vector3& operator-=(const Vector3& o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
  }
  Vector3& operator*=(float s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
  Vector3& operator*=(const Vector3& o) {
    x *= o.x;
    y *= o.y;
    z *= o.z;
    return *this;
  }
  Vector3& operator/=(float s) { return *this *= 1.0f / s; }
  bool operator==(const Vector3& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const Vector3& o) const { return !(*this == o); }

  float dot(const Vector3& o) const { return x * o.x + y * o.y + z * o.z; }
  Vector3 cross(const Vector3& o) const {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
  float squaredLength() const { return x * x + y * y + z * z; }
  float length() const { return std::sqrt(squaredLength()); }
  // The vector divided by its length (no guard: a zero vector gives NaNs).
  Vector3 direction() const { return *this / length(); }
  Vector3 abs() const { return {std::fabs(x), std::fabs(y), std::fabs(z)}; }
  Vector3 min(const Vector3& o) const {
    return {std::fmin(x, o.x), std::fmin(y, o.y), std::fmin(z, o.z)};
  }
  Vector3 max(const Vector3& o) const {
    return {std::fmax(x, o.x), std::fmax(y, o.y), std::fmax(z, o.z)};
  }

  // Divides the vector in place by its length L and returns L when L exceeds
  // the tolerance; otherwise leaves it and returns 0.
  float unitize(float tolerance = 1e-6f);

  // 0, 1 or 2 for the component of largest magnitude; ties go to the later
  // axis.
  int dominantAxis() const;

  // "(%g, %g, %g)".
  std::string toString() const;

  // Vector4::hash of (x, y, z, 0).
  uint32_t hash() const;

  // Three signed bytes, each times 1/127.
  static Vector3 fromNormalBytes(int8_t x, int8_t y, int8_t z);

  // A uniform direction: phi from the first draw, z from the second.
  static Vector3 randomUnit(Random& random);

  // x * row 0 + y * row 1 + z * row 2 of m (vector_geometry.cc).
  static Vector3 timesMatrix3(const Vector3& v, const Matrix3& m);

  // The geometry routines of vector_geometry.h and line_plane_sphere.h.
  static float angle(const Vector3& a, const Vector3& b);
  static float angleUnit(const Vector3& a, const Vector3& b);
  static float signedAngle(const Vector3& a, const Vector3& b, const Vector3& axis);
  static float signedAngleUnit(const Vector3& a, const Vector3& b, const Vector3& axis);
  static Vector3 rotateToward(const Vector3& a, const Vector3& b, float t);
  static Vector3 lerpDirection(const Vector3& a, const Vector3& b, float t);
  static void tangentBasis(Vector3& a, Vector3& b, Vector3& n, bool nIsUnit);
  static void perpendicularBasis(Vector3& u, Vector3& w, Vector3& n, bool nIsUnit);
  static Vector3 reflect(const Vector3& v, const Vector3& n);
  static Vector3 mirrorDirection(const Vector3& v, const Vector3& n);
};

inline Vector3 operator*(float s, const Vector3& v) { return v * s; }

struct Vector3int32 {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;

  constexpr Vector3int32() = default;
  constexpr Vector3int32(int32_t x_, int32_t y_, int32_t z_) : x(x_), y(y_), z(z_) {}
  bool operator==(const Vector3int32& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct Vector3int16 {
  int16_t x = 0;
  int16_t y = 0;
  int16_t z = 0;

  constexpr Vector3int16() = default;
  constexpr Vector3int16(int16_t x_, int16_t y_, int16_t z_) : x(x_), y(y_), z(z_) {}
  // Each component floor(c + 0.5) in double, truncated to 32 bits as x86
  // does, then its low 16 bits.
  explicit Vector3int16(const Vector3& v);

  bool operator==(const Vector3int16& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const Vector3int16& o) const { return !(*this == o); }

  // Each component floor(c) in float, truncated to 32 bits, low 16 bits.
  static Vector3int16 floorFrom(const Vector3& v);

  // "(%d, %d, %d)".
  std::string toString() const;
};

struct Vector4 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 0.0f;

  constexpr Vector4() = default;
  constexpr Vector4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  constexpr Vector4(const Vector3& v, float w_) : x(v.x), y(v.y), z(v.z), w(w_) {}
  // (a.x, a.y, b.x, b.y).
  constexpr Vector4(const Vector2& a, const Vector2& b) : x(a.x), y(a.y), z(b.x), w(b.y) {}
  // (v.x, v.y, z, w).
  constexpr Vector4(const Vector2& v, float z_, float w_) : x(v.x), y(v.y), z(z_), w(w_) {}

  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }

  Vector2 xy() const { return {x, y}; }
  Vector2 xz() const { return {x, z}; }
  Vector2 zw() const { return {z, w}; }
  Vector3 xyz() const { return {x, y, z}; }

  Vector4 operator+(const Vector4& o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
  Vector4 operator-(const Vector4& o) const { return {x - o.x, y - o.y, z - o.z, w - o.w}; }
  Vector4 operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
  // The vector times 1/s; s == 0 gives four +inf whatever the signs.
  Vector4 operator/(float s) const;
  Vector4& operator/=(float s);
  bool operator==(const Vector4& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
  bool operator!=(const Vector4& o) const { return !(*this == o); }
  float dot(const Vector4& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }

  // hash128 of the 16 bytes as two 64-bit words.
  uint32_t hash() const;

  static Vector4 fromNormalBytes(int8_t x, int8_t y, int8_t z, int8_t w);

  // result[i] = sum over j of v[j] * m[4j + i].
  static Vector4 timesMatrix4(const Vector4& v, const float m[16]);
};

struct Rect2D {
  Vector2 min;
  Vector2 max;

  constexpr Rect2D() = default;
  constexpr Rect2D(const Vector2& min_, const Vector2& max_) : min(min_), max(max_) {}
  bool operator==(const Rect2D& o) const { return min == o.min && max == o.max; }
};

std::ostream& operator<<(std::ostream& out, const Vector2& v);
std::ostream& operator<<(std::ostream& out, const Vector2int16& v);
std::ostream& operator<<(std::ostream& out, const Vector3& v);
std::ostream& operator<<(std::ostream& out, const Vector3int16& v);

// Converts a float to a 32-bit integer as x86's truncating conversion does:
// toward zero, and the most negative integer for NaN or a value outside the
// 32-bit range (which a C++ cast leaves undefined).
int32_t truncateToInt32(double value);

namespace Detail {

// The value texts' shared grammar: the first count - 1 parts end at a ','
// or ';' each, the last runs to the end (further separators included);
// false when a separator is missing. Each number is then read as the C
// library's atof (valueTextFloat, narrowed to float) or atoi (valueTextInt,
// without atoi's undefined overflow: glibc's strtol result cut to 32 bits).
bool splitValueText(StringSlice text, int count, std::string parts[]);
float valueTextFloat(const std::string& part);
int32_t valueTextInt(const std::string& part);

}  // namespace Detail

// The reflection texts: components by the float and int converters, joined
// by ", ". The parsers split at ',' or ';' and read each part as the C
// library's atof or atoi does (a part without a number reads 0; the 16-bit
// types keep the low 16 bits); they write the value only on success.
template <>
struct StringConverter<Vector2> {
  static std::string toString(const Vector2& value);
  static bool fromString(StringSlice text, Vector2& out);
};

template <>
struct StringConverter<Vector2int16> {
  static std::string toString(const Vector2int16& value);
  static bool fromString(StringSlice text, Vector2int16& out);
};

template <>
struct StringConverter<Vector3> {
  static std::string toString(const Vector3& value);
  static bool fromString(StringSlice text, Vector3& out);
};

template <>
struct StringConverter<Vector3int16> {
  static std::string toString(const Vector3int16& value);
  static bool fromString(StringSlice text, Vector3int16& out);
};

// Four numbers; the result is sorted per component into min and max.
template <>
struct StringConverter<Rect2D> {
  static std::string toString(const Rect2D& value);
  static bool fromString(StringSlice text, Rect2D& out);
};

template <class Source>
Vector2 Vector2::randomUnit(Source& source) {
  Vector2 v;
  do {
    v.x = source.nextFloatInRange(-1.0f, 1.0f);
    v.y = source.nextFloatInRange(-1.0f, 1.0f);
  } while (!(v.x * v.x + v.y * v.y < 1.0f));
  const float len = v.length();
  if (len > 1e-6f) v = v / len;
  return v;
}

}  // namespace ZVT
