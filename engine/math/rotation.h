// ZVT::Quaternion and the scalar angle utilities.
//
// A unit quaternion (x, y, z, w) = (k sin(θ/2), cos(θ/2)) is the rotation by
// θ about the unit axis k. The type does not normalise itself. Angles are
// radians unless a name says degrees. The conversions to and from matrices
// (Matrix3's rotation members) share this unit's conventions: Euler angles
// of order YXZ mean R = R_Y(a) R_X(b) R_Z(c), angles given in the order of
// the name.
#pragma once

#include "engine/math/matrix3.h"
#include "engine/math/vector.h"

namespace ZVT {

// The float constants the conversions use, as the values written.
inline constexpr float kHalfPiF = 1.5707964f;
inline constexpr float kPiF = 3.1415927f;
inline constexpr float kDegreesPerRadianF = 57.2957764f;
inline constexpr double kPiD = 3.141592653589793;
inline constexpr double kTwoPiD = 6.283185307179586;
inline constexpr double kHalfPiD = 1.5707963267948966;

struct Quaternion {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;

  constexpr Quaternion() = default;
  constexpr Quaternion(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

  Quaternion operator+(const Quaternion& o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
  Quaternion operator-(const Quaternion& o) const { return {x - o.x, y - o.y, z - o.z, w - o.w}; }
  Quaternion operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
  Quaternion operator-() const { return {-x, -y, -z, -w}; }
  // The Hamilton product: the rotation of o followed by this one.
  Quaternion operator*(const Quaternion& o) const;
  bool operator==(const Quaternion& o) const {
    return x == o.x && y == o.y && z == o.z && w == o.w;
  }
  bool operator!=(const Quaternion& o) const { return !(*this == o); }

  float dot(const Quaternion& o) const { return ((x * o.x + y * o.y) + z * o.z) + w * o.w; }
  float length() const;
  Vector3 imaginary() const { return {x, y, z}; }

  static Quaternion fromMatrix(const Matrix3& m);
  // (k sin(θ/2), cos(θ/2)); the axis is not normalised.
  static Quaternion fromAxisAngle(const Vector3& axis, float angle);
  static Quaternion fromRotationVector(const Vector3& v);
  Vector3 toRotationVector() const;
  // The same with a polynomial arc cosine.
  Vector3 toRotationVectorFast() const;
  // q_Y(y) q_X(x) q_Z(z).
  static Quaternion fromEulerAnglesYXZ(float y, float x, float z);
  static Quaternion fromEulerAnglesYXZDegrees(float y, float x, float z);
  // (x, y, z) in degrees, applied in the order Y, X, Z.
  static Quaternion fromEulerAnglesYXZDegrees(const Vector3& degrees);
  void toEulerAnglesYXZ(float& y, float& x, float& z) const;
  void toEulerAnglesYXZDegrees(float& y, float& x, float& z) const;
  // (X angle, Y angle, Z angle).
  Vector3 toEulerAnglesYXZ() const;
  Vector3 toEulerAnglesYXZDegrees() const;
  // t == 0 gives q0 and t == 1 gives q1 exactly; the shorter way round.
  static Quaternion slerp(const Quaternion& q0, const Quaternion& q1, float t);
  // v rotated by this quaternion as given (exact for a unit quaternion).
  Vector3 rotate(const Vector3& v) const;
};

bool isFinite(const Quaternion& q);
bool isNaN(const Quaternion& q);
bool isNotFinite(const Quaternion& q);
bool isSubnormal(const Quaternion& q);
bool isNonNormal(const Quaternion& q);

// sin(x)/x, or 1 − x²/6 when |x| < 1e-4.
float sinc(float x);
// x unchanged in [−π, π), else wrapped there in double precision.
double wrapAngle(double x);
float wrapAngle(float x);
// wrapAngle(a − b), the subtraction in float.
float angleDifference(float a, float b);
// Halfway from b to a along the shorter way.
float angleMidpoint(float a, float b);
// a (wrapped) clamped to the arc from lo to hi.
float clampAngle(float a, float lo, float hi);
// b shifted by whole turns onto a's turn.
double unwrapAngle(double a, double b);
// 1 for (0, π/2], 2 above, 3 below −π/2, 4 for [−π/2, 0].
int angleQuadrant(double x);
// An approximation of atan2(y, x), y first; defined at (0, 0).
float fastAtan2(float y, float x);
float angleBetweenUnitVectors(const Vector3& a, const Vector3& b);
float elevationAngle(const Vector3& v);
float lowerArcAngle(float v, float g, float h, float x);
int quarterTurnIndex(float angle);

}  // namespace ZVT
