// ZVT::Matrix4: the engine's 4x4 single-precision matrix for homogeneous
// transforms and projections.
//
// Sixteen floats row by row: element (r, c) is element 4r + c. It acts on
// column vectors (x, y, z, w); the translation of an affine matrix is column
// 3. An affine matrix of a frame (R, t) is [[R row i, t_i], [0, 0, 0, 1]].
#pragma once

#include "engine/math/cframe.h"
#include "engine/math/matrix3.h"
#include "engine/math/rotation.h"
#include "engine/math/vector.h"

namespace ZVT {

class Matrix4 {
 public:
  // All zero.
  constexpr Matrix4() : m{} {}
  constexpr Matrix4(float e00, float e01, float e02, float e03, float e10, float e11, float e12,
                    float e13, float e20, float e21, float e22, float e23, float e30, float e31,
                    float e32, float e33)
      : m{e00, e01, e02, e03, e10, e11, e12, e13, e20, e21, e22, e23, e30, e31, e32, e33} {}
  explicit Matrix4(const float elements[16]);
  explicit Matrix4(const double elements[16]);

  // The process-wide constants, built on first use.
  static const Matrix4& identity();
  static const Matrix4& zero();

  void setZero();
  float& operator()(int r, int c) { return m[4 * r + c]; }
  float operator()(int r, int c) const { return m[4 * r + c]; }
  const float* data() const { return m; }

  static Matrix4 fromCoordinateFrame(const CoordinateFrame& frame);
  static Matrix4 fromCoordinateFrame(const Matrix3& rotation, const Vector3& translation);
  // [R diag(s) | t] with R the rotation of q after normalisation.
  static Matrix4 fromTranslationRotationScale(const Vector3& t, const Quaternion& q,
                                              const Vector3& s);
  static Matrix4 fromTranslationRotation(const Vector3& t, const Quaternion& q);
  static Matrix4 fromTranslationScale(const Vector3& t, const Vector3& s);
  static Matrix4 fromRotationScale(const Quaternion& q, const Vector3& s);

  // The projections, with a y factor s (±1) that flips the vertical axis.
  static Matrix4 orthographic(float l, float r, float b, float t, float n, float f, float s);
  // l = x0, r = x1, b = y1, t = y0.
  static Matrix4 orthographic(const Rect2D& rect, float n, float f, float s);
  // f = +∞ gives the infinite far plane.
  static Matrix4 perspective(float l, float r, float b, float t, float n, float f, float s);
  // The inverse of perspective for s = ±1.
  void getPerspectiveFrustum(float& l, float& r, float& b, float& t, float& n, float& f,
                             float s) const;

  void setRow(int i, const Vector4& v);
  void setColumn(int i, const Vector4& v);
  // The four consecutive floats of row i.
  const float* row(int i) const { return m + 4 * i; }
  Vector4 column(int i) const { return {m[i], m[4 + i], m[8 + i], m[12 + i]}; }
  Matrix3 upper3x3() const;

  Matrix4 operator*(const Matrix4& o) const;
  Matrix4 operator*(float s) const;
  Vector4 operator*(const Vector4& v) const;
  // M (x, y, z, 1).
  Vector4 transformPoint(const Vector3& p) const;
  // M (p, w) divided by its w (no guard for 0).
  Vector3 transformHomogeneous(const Vector3& p, float w) const;
  Matrix4 transpose() const;

  bool operator==(const Matrix4& o) const;
  bool operator!=(const Matrix4& o) const;
  bool fuzzyEq(const Matrix4& o, float eps = kFuzzyEpsilon) const;
  float determinant() const;
  // The adjugate times 1/determinant; a singular matrix gives non-finite
  // elements.
  Matrix4 inverse() const;

  // The upper 3x3 (orthonormalised) and column 3; row 3 is ignored.
  CoordinateFrame toCoordinateFrame() const;
  QuaternionFrame toQuaternionFrame() const;

 private:
  float m[16];
};

}  // namespace ZVT
