// ZVT::CoordinateFrame: the engine's rigid transform, a rotation Matrix3
// followed by a translation; and ZVT::QuaternionFrame, its compact form.
//
// A local point p maps to world space as R p + t, a direction d as R d. The
// columns of R are the frame's right, up and back vectors; the look vector
// is minus column 2. Twelve floats: the nine rotation elements row by row,
// then the translation.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "engine/math/matrix3.h"
#include "engine/math/rotation.h"
#include "engine/math/vector.h"

namespace ZVT {

class Matrix4;
class Line;
struct Plane;
struct Ray;
struct Sphere;

struct QuaternionFrame {
  Quaternion rotation;
  Vector3 translation;

  constexpr QuaternionFrame() = default;
  constexpr QuaternionFrame(const Quaternion& q, const Vector3& t) : rotation(q), translation(t) {}
};

struct CoordinateFrame {
  Matrix3 rotation;
  Vector3 translation;

  constexpr CoordinateFrame() = default;
  constexpr CoordinateFrame(const Matrix3& r, const Vector3& t) : rotation(r), translation(t) {}
  explicit constexpr CoordinateFrame(const Vector3& t) : translation(t) {}
  // R = the quaternion's matrix (normalised first).
  explicit CoordinateFrame(const QuaternionFrame& q);

  Vector3 rightVector() const { return rotation.column(0); }
  Vector3 upVector() const { return rotation.column(1); }
  Vector3 backVector() const { return rotation.column(2); }
  // Minus column 2.
  Vector3 lookVector() const { return -rotation.column(2); }

  // R p + t and R d.
  Vector3 pointToWorldSpace(const Vector3& p) const { return rotation * p + translation; }
  Vector3 vectorToWorldSpace(const Vector3& d) const { return rotation * d; }
  // Rᵀ (p − t) and Rᵀ d.
  Vector3 pointToObjectSpace(const Vector3& p) const {
    return rotation.transposeTimes(p - translation);
  }
  Vector3 vectorToObjectSpace(const Vector3& d) const { return rotation.transposeTimes(d); }

  // Fuzzy comparisons: the translation with the position epsilon, then
  // Matrix3::fuzzyEqRotation with the rotation epsilon.
  bool fuzzyEq(const CoordinateFrame& o, float positionEps, float rotationEps) const;
  // Element by element, column by column: the rotation with the other
  // frame's element giving the magnitude, then the translation component.
  bool isFuzzyEqual(const CoordinateFrame& o, float eps = kFuzzyEpsilon) const;

  // The lane-sum pre-test over the twelve floats in memory order.
  bool hasNonFiniteSum() const;

  // Euler angles in degrees (x, y, z), applied in the order Y, X, Z.
  static CoordinateFrame fromEulerAnglesDegrees(const Vector3& angles,
                                                const Vector3& position = Vector3());
  Vector3 toEulerAnglesDegrees() const;
  Quaternion toQuaternion() const;
  QuaternionFrame toQuaternionFrame() const;
  void setTranslation(const Vector3& t) { translation = t; }
  void setRotation(const Matrix3& r) { rotation = r; }
  void setRotation(const Quaternion& q);
  // Turns the frame about the point p by q.
  void rotateAround(const Vector3& p, const Quaternion& q);

  // a b: R_a R_b, R_a t_b + t_a.
  CoordinateFrame operator*(const CoordinateFrame& o) const;
  CoordinateFrame toWorldSpace(const CoordinateFrame& o) const { return *this * o; }
  void multiply(const CoordinateFrame& o, CoordinateFrame& out) const { out = *this * o; }
  // a⁻¹ b.
  CoordinateFrame toObjectSpace(const CoordinateFrame& o) const;
  // a b⁻¹.
  CoordinateFrame timesInverse(const CoordinateFrame& o) const;
  CoordinateFrame inverse() const;

  Sphere toObjectSpace(const Sphere& s) const;
  Ray toObjectSpace(const Ray& r) const;
  Plane toObjectSpace(const Plane& p) const;
  Plane toWorldSpace(const Plane& p) const;
  Line toWorldSpace(const Line& l) const;

  // Turns the frame so that its look vector points at the target; the up
  // hint falls back to X, then Y, when nearly parallel to the look.
  void lookAt(const Vector3& target, const Vector3& up = Vector3(0, 1, 0));
  void faceTowards(const Vector3& target, const Vector3& up);
  void setLookVector(const Vector3& direction, const Vector3& up = Vector3(0, 1, 0));

  static CoordinateFrame lerp(const CoordinateFrame& a, const CoordinateFrame& b, float t);
  // No frame for a non-finite translation; a rotation that stays non-finite
  // after Gram-Schmidt becomes the identity.
  static std::optional<CoordinateFrame> orthonormalized(const CoordinateFrame& frame);

  // heading = atan2(m02, m22); elevation = asin(−m12).
  void getHeadingElevation(float& heading, float& elevation) const;
  void setHeadingElevation(float heading, float elevation);
  void orbit(const Vector3& focus, float angle);
  void turnAside(float step);

  // The rotation snapped to the nearest axis-aligned one, the translation to
  // the grid.
  void snapToGrid(float grid);
  void snapToGrid(const Vector3& grid);

  // The affine 4x4 matrix (matrix4.cc).
  Matrix4 toMatrix4() const;
};

inline CoordinateFrame CoordinateFrame::operator*(const CoordinateFrame& o) const {
  return CoordinateFrame(rotation * o.rotation, rotation * o.translation + translation);
}

inline CoordinateFrame CoordinateFrame::inverse() const {
  const Matrix3 r = rotation.transpose();
  return CoordinateFrame(r, -(r * translation));
}

// The fuzzy family of the vectors (each component by ZVT::fuzzyEq, the
// first operand giving the magnitude, x first).
bool fuzzyEq(const Vector2& a, const Vector2& b, float eps = kFuzzyEpsilon);
bool fuzzyEq(const Vector3& a, const Vector3& b, float eps = kFuzzyEpsilon);

// Vector helpers of grid snapping and rotation about the world's Y axis.
// Each component rounded half away from zero; a NaN component, or one of
// magnitude 2^63 or more, is kept as it is.
Vector3 roundHalfAway(const Vector3& v);
Vector3 snapToGrid(const Vector3& v, const Vector3& grid);
Vector3 snapToGrid(const Vector3& v, float grid);
// R_Y(θ) v with Matrix3::fromAxisAngle's matrix.
Vector3 rotateAboutWorldY(const Vector3& v, float theta);

// The reflection text: the translation's text, then ", " and each rotation
// element's float text, row by row: twelve numbers.
template <>
struct StringConverter<CoordinateFrame> {
  static std::string toString(const CoordinateFrame& value);
};

// "CoordinateFrame(" rotation ", " translation ")".
std::ostream& operator<<(std::ostream& out, const CoordinateFrame& f);

bool isFinite(const CoordinateFrame& f);
bool isNaN(const CoordinateFrame& f);
bool isNotFinite(const CoordinateFrame& f);
bool isSubnormal(const CoordinateFrame& f);
bool isNonNormal(const CoordinateFrame& f);
bool isFinite(const QuaternionFrame& f);
bool isNaN(const QuaternionFrame& f);
bool isNotFinite(const QuaternionFrame& f);
bool isSubnormal(const QuaternionFrame& f);
bool isNonNormal(const QuaternionFrame& f);

}  // namespace ZVT
