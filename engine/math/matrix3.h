// ZVT::Matrix3: the engine's 3x3 single-precision matrix, the rotation of a
// coordinate frame and the carrier of inertia tensors.
//
// Nine floats stored row by row: element (r, c) is element 3r + c. It acts
// on column vectors (the image of v is M v), so column c is the image of
// axis c; for a rotation the columns are the rotated X, Y and Z axes. A plain
// value: any nine floats, a non-rotation included. The order of every
// product and sum below is fixed, since the tolerance branches of the
// callers depend on the exact bits.
#pragma once

#include <iosfwd>
#include <string>

#include "engine/math/fuzzy.h"
#include "engine/math/vector.h"

namespace ZVT {

struct Quaternion;

class Matrix3 {
 public:
  // The identity.
  constexpr Matrix3() : m{1, 0, 0, 0, 1, 0, 0, 0, 1} {}
  constexpr Matrix3(float e00, float e01, float e02, float e10, float e11, float e12, float e20,
                    float e21, float e22)
      : m{e00, e01, e02, e10, e11, e12, e20, e21, e22} {}
  // The rotation of q after dividing q by its length (rotation.cc).
  explicit Matrix3(const Quaternion& q);

  static constexpr Matrix3 identity() { return Matrix3(); }
  static constexpr Matrix3 zero() { return Matrix3(0, 0, 0, 0, 0, 0, 0, 0, 0); }

  void set(float e00, float e01, float e02, float e10, float e11, float e12, float e20, float e21,
           float e22);

  float& operator()(int r, int c) { return m[3 * r + c]; }
  float operator()(int r, int c) const { return m[3 * r + c]; }
  float* data() { return m; }
  const float* data() const { return m; }

  Vector3 row(int r) const { return {m[3 * r], m[3 * r + 1], m[3 * r + 2]}; }
  Vector3 column(int c) const { return {m[c], m[3 + c], m[6 + c]}; }
  void setRow(int r, const Vector3& v);
  void setColumn(int c, const Vector3& v);
  // (m00, m11, m22).
  Vector3 diagonal() const { return {m[0], m[4], m[8]}; }

  Matrix3 operator+(const Matrix3& o) const;
  Matrix3 operator-(const Matrix3& o) const;
  Matrix3& operator+=(const Matrix3& o);
  Matrix3& operator-=(const Matrix3& o);
  Matrix3 operator*(float s) const;
  Matrix3& operator*=(float s);
  Matrix3 operator-() const { return *this * -1.0f; }
  // A B, each element (A(r,0) B(0,c) + A(r,1) B(1,c)) + A(r,2) B(2,c).
  Matrix3 operator*(const Matrix3& o) const;
  // A := A B, formed in a temporary first (so A *= A is right).
  Matrix3& operator*=(const Matrix3& o);
  // M v: each row dotted with v.
  Vector3 operator*(const Vector3& v) const;

  Matrix3 transpose() const;
  // Aᵀ B: element (i, j) is column i of A dotted with column j of B.
  Matrix3 transposeTimes(const Matrix3& b) const;
  // Aᵀ v.
  Vector3 transposeTimes(const Vector3& v) const;
  // A Bᵀ: element (i, j) is row i of A dotted with row j of B.
  Matrix3 timesTranspose(const Matrix3& b) const;
  // M diag(v).
  Matrix3 scaleColumns(const Vector3& v) const;
  // A diag(v) B: row i of B scaled by v[i], then the product.
  static Matrix3 productWithDiagonal(const Matrix3& a, const float v[3], const Matrix3& b);
  // R M Rᵀ, formed as (R M) Rᵀ.
  static Matrix3 conjugate(const Matrix3& r, const Matrix3& mat);
  // Rᵀ M R, formed as (Rᵀ M) R.
  static Matrix3 conjugateByTranspose(const Matrix3& r, const Matrix3& mat);

  // All nine elements equal as floats (a NaN makes it false).
  bool operator==(const Matrix3& o) const;
  bool operator!=(const Matrix3& o) const { return !(*this == o); }
  // Every element pair within ZVT::fuzzyEq, this matrix's element giving the
  // magnitude, row by row; the first failure ends the test.
  bool fuzzyEq(const Matrix3& o, float eps = kFuzzyEpsilon) const;
  float l1Distance(const Matrix3& o) const;
  float frobeniusNorm() const;
  // ‖Aᵀ B − I‖_F / 1.4142135 <= tolerance.
  static bool fuzzyEqRotation(const Matrix3& a, const Matrix3& b, float tolerance);
  // |c0·c1|, |c1·c2|, |c0·c2|, |‖c0‖² − 1|, |‖c1‖² − 1|, |‖c2‖² − 1| all
  // within the absolute tolerance, in that order.
  bool isOrthonormal(float tolerance) const;
  bool isOrthonormal() const { return isOrthonormal(1e-5f); }
  // The same six measures under ZVT::fuzzyEq (fuzzy zero and fuzzy one).
  bool isOrthonormalFuzzy() const;

  float determinant() const;
  // The adjugate divided by the determinant when |det| > tolerance (strict),
  // else the adjugate unscaled.
  Matrix3 inverse(float tolerance = 0.0f) const;
  // Classical Gram-Schmidt on the columns, in place; a zero column gives
  // non-finite elements.
  void orthonormalize();

  // M = L diag(S) R with S non-negative. Returns false when the sweeps have
  // not converged after 32 iterations; S then holds the current diagonal,
  // sign-normalised, and L diag(S) R is the best approximation reached.
  bool singularValueDecomposition(Matrix3& l, float s[3], Matrix3& r) const;
  // The three eigenvalues of a symmetric matrix (upper triangle read), in
  // closed form, largest first.
  void symmetricEigenvalues(float values[3]) const;
  // The eigenvalues and a matrix whose columns are unit eigenvectors, the
  // third the cross product of the first two.
  void symmetricEigenvectors(float values[3], Matrix3& vectors) const;

  // I + mass (‖d‖² E − d dᵀ) with d = b − a (or d given).
  static Matrix3 shiftInertia(const Vector3& a, const Vector3& b, const Matrix3& inertia,
                              float mass);
  static Matrix3 shiftInertia(const Vector3& d, const Matrix3& inertia, float mass);

  // "[%g, %g, %g; %g, %g, %g; %g, %g, %g]".
  std::string toString() const;

  // Fixed-axis rotations (cframe.cc).
  // M R_Z(θ) as a new matrix.
  Matrix3 rotateAboutOwnZ(float theta) const;
  // M := R_Y(θ) M.
  void rotateAboutWorldY(float theta);

  // Rotation conversions (rotation.cc).
  static Matrix3 fromAxisAngle(const Vector3& axis, float angle);
  static Matrix3 fromAxisSinCos(const Vector3& axis, float sine, float cosine);
  // The identity for an axis of length <= 0.001; orthonormalised when the
  // result is not orthonormal within 1e-5.
  static Matrix3 fromAxisAngleChecked(const Vector3& axis, float angle);
  void toAxisAngle(Vector3& axis, float& angle) const;
  Vector3 rotationAxis() const;
  float rotationAngle() const;
  static Matrix3 fromRotationVector(const Vector3& v);
  Vector3 toRotationVector() const;
  // 0.5 (m21 − m12, m02 − m20, m10 − m01).
  Vector3 skewVector() const;
  static Matrix3 rotationBetween(const Vector3& a, const Vector3& b);
  static Matrix3 rotationFromTo(const Vector3& a, const Vector3& b);
  static Matrix3 rotationFromXAxis(const Vector3& v);
  // The angle of the relative rotation, in double precision.
  static double angleBetween(const Matrix3& a, const Matrix3& b);

  static Matrix3 fromEulerAnglesXYZ(float x, float y, float z);
  static Matrix3 fromEulerAnglesXZY(float x, float z, float y);
  static Matrix3 fromEulerAnglesYXZ(float y, float x, float z);
  static Matrix3 fromEulerAnglesYZX(float y, float z, float x);
  static Matrix3 fromEulerAnglesZXY(float z, float x, float y);
  static Matrix3 fromEulerAnglesZYX(float z, float y, float x);
  // The angles in the order of the name; false at gimbal lock (the third
  // angle then 0).
  bool toEulerAnglesXYZ(float& x, float& y, float& z) const;
  bool toEulerAnglesXZY(float& x, float& z, float& y) const;
  bool toEulerAnglesYXZ(float& y, float& x, float& z) const;
  bool toEulerAnglesYZX(float& y, float& z, float& x) const;
  bool toEulerAnglesZXY(float& z, float& x, float& y) const;
  bool toEulerAnglesZYX(float& z, float& y, float& x) const;
  // (X angle, Y angle, Z angle) of toEulerAnglesYXZ, in degrees.
  Vector3 toEulerAnglesYXZDegrees() const;
  // quarterTurnIndex of atan2(m02, m22).
  int yawQuarterTurnIndex() const;

  // Axis-aligned rotations (normal_id.cc).
  // 6 face(column 0) + face(column 1), exact.
  int orientationIndex() const;
  // The same with the tolerant face test; −1 when a column names no face.
  int orientationIndex(float tolerance) const;
  static Matrix3 fromOrientationIndex(int index);
  bool isAxisAligned() const;
  Matrix3 nearestAxisAligned() const;
  static Matrix3 nearestInBasis(const Matrix3& basis, const Matrix3& target);
  static bool sameAxes(const Matrix3& a, const Matrix3& b, float eps);
  static Matrix3 alignPairToX(const Vector3& a, const Vector3& b);
  // M := R_X(+90°) M (or R_Y), n times; n <= 0 leaves M.
  void rotateX90(int n = 1);
  void rotateY90(int n = 1);
  // M := R_Z(−90°) M.
  void rotateZMinus90();
  static const Matrix3& xPlus90();
  static const Matrix3& yPlus90();
  static const Matrix3& yMinus90();
  static const Matrix3& zMinus90();
  static const Matrix3& zPlus90();
  // 0 R_X(+90°), 1 R_Z(−90°), 2 R_X(−90°), 3 R_Z(+90°), else the identity.
  static const Matrix3& tiltRotation(int k);

  // The vector geometry routines (vector_geometry.cc).
  static Matrix3 fromLookDirection(const Vector3& v);
  static Matrix3 axisRotation(int index);
  static Matrix3 crossProductMatrix(const Vector3& v);
  static Matrix3 outerProduct(const Vector3& u, const Vector3& v);
  static Matrix3 inverseRightJacobian(const Vector3& v, float t);
  static Matrix3 twistAbout(const Matrix3& mat, const Vector3& v);
  static Matrix3 solidBoxInertia(const Vector3& size, float mass);
  static Matrix3 hollowBoxInertia(const Vector3& size, float mass);

 private:
  float m[9];
};

// The products every frame operation runs through, inline so that a caller
// in a loop pays no call.
inline Matrix3 Matrix3::operator*(const Matrix3& o) const {
  return Matrix3((m[0] * o.m[0] + m[1] * o.m[3]) + m[2] * o.m[6],
                 (m[0] * o.m[1] + m[1] * o.m[4]) + m[2] * o.m[7],
                 (m[0] * o.m[2] + m[1] * o.m[5]) + m[2] * o.m[8],
                 (m[3] * o.m[0] + m[4] * o.m[3]) + m[5] * o.m[6],
                 (m[3] * o.m[1] + m[4] * o.m[4]) + m[5] * o.m[7],
                 (m[3] * o.m[2] + m[4] * o.m[5]) + m[5] * o.m[8],
                 (m[6] * o.m[0] + m[7] * o.m[3]) + m[8] * o.m[6],
                 (m[6] * o.m[1] + m[7] * o.m[4]) + m[8] * o.m[7],
                 (m[6] * o.m[2] + m[7] * o.m[5]) + m[8] * o.m[8]);
}

inline Vector3 Matrix3::operator*(const Vector3& v) const {
  return {(m[0] * v.x + m[1] * v.y) + m[2] * v.z, (m[3] * v.x + m[4] * v.y) + m[5] * v.z,
          (m[6] * v.x + m[7] * v.y) + m[8] * v.z};
}

inline Matrix3 Matrix3::transpose() const {
  return Matrix3(m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]);
}

inline Vector3 Matrix3::transposeTimes(const Vector3& v) const {
  return {(m[0] * v.x + m[3] * v.y) + m[6] * v.z, (m[1] * v.x + m[4] * v.y) + m[7] * v.z,
          (m[2] * v.x + m[5] * v.y) + m[8] * v.z};
}

inline Matrix3 operator*(float s, const Matrix3& m) { return m * s; }

// Writes Matrix3::toString.
std::ostream& operator<<(std::ostream& out, const Matrix3& m);

bool isFinite(const Matrix3& m);
bool isNaN(const Matrix3& m);
bool isNotFinite(const Matrix3& m);
bool isSubnormal(const Matrix3& m);
bool isNonNormal(const Matrix3& m);

}  // namespace ZVT
