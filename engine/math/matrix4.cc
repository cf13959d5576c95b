/*
 * Builds, multiplies, inverts and takes apart 4x4 float matrices stored row by row. The affine
 * factories all end in fromCoordinateFrame(r, t), which places the linear part, the translation
 * and the fixed bottom row. The projections write their elements directly, and
 * getPerspectiveFrustum solves those same formulas backwards, so the two must change together.
 * determinant and inverse share one set of 2x2 minors. Going back to a frame orthonormalises the
 * upper 3x3 first, and the quaternion form builds on that result.
 */
#include "engine/math/matrix4.h"

#include <cmath>
#include <limits>

namespace ZVT {

// The 16 in the parameter is not enforced by the language: the caller must supply sixteen readable
// elements, in row order.
Matrix4::Matrix4(const float elements[16]) : m{} {
  for (int i = 0; i < 16; ++i) m[i] = elements[i];
}

Matrix4::Matrix4(const double elements[16]) : m{} {
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(elements[i]);
}

// A function-local static is built on the first call, so it can be used while other static objects
// are still being initialised, and the reference stays good until the program ends.
const Matrix4& Matrix4::identity() {
  static const Matrix4 k(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  return k;
}

const Matrix4& Matrix4::zero() {
  static const Matrix4 k;
  return k;
}

void Matrix4::setZero() {
  for (float& e : m) e = 0.0f;
}

Matrix4 Matrix4::fromCoordinateFrame(const CoordinateFrame& frame) {
  return fromCoordinateFrame(frame.rotation, frame.translation);
}

Matrix4 Matrix4::fromCoordinateFrame(const Matrix3& r, const Vector3& t) {
  return Matrix4(r(0, 0), r(0, 1), r(0, 2), t.x, r(1, 0), r(1, 1), r(1, 2), t.y, r(2, 0), r(2, 1),
                 r(2, 2), t.z, 0, 0, 0, 1);
}

// matrix4.h includes cframe.h, so this frame member is defined here, where Matrix4 is a complete
// type.
Matrix4 CoordinateFrame::toMatrix4() const { return Matrix4::fromCoordinateFrame(*this); }

Matrix4 Matrix4::fromTranslationRotationScale(const Vector3& t, const Quaternion& q,
                                              const Vector3& s) {
  // Scaling the columns of R makes the scale act first, along the local axes, before rotation and
  // translation. With s = (2, 1, 1), a quarter turn taking x to y and t = (5, 0, 0), the point (1,
  // 0, 0) goes to (2, 0, 0), (0, 2, 0) and then (5, 2, 0).
  return fromCoordinateFrame(Matrix3(q).scaleColumns(s), t);
}

Matrix4 Matrix4::fromTranslationRotation(const Vector3& t, const Quaternion& q) {
  return fromCoordinateFrame(Matrix3(q), t);
}

Matrix4 Matrix4::fromTranslationScale(const Vector3& t, const Vector3& s) {
  return fromCoordinateFrame(Matrix3(s.x, 0, 0, 0, s.y, 0, 0, 0, s.z), t);
}

Matrix4 Matrix4::fromRotationScale(const Quaternion& q, const Vector3& s) {
  return fromCoordinateFrame(Matrix3(q).scaleColumns(s), Vector3());
}

Matrix4 Matrix4::orthographic(float l, float r, float b, float t, float n, float f, float s) {
  // Maps x from [l, r] to [-1, 1] and z from -n to -1 and -f to 1. With n = 1 and f = 3 the depth
  // row is (0, 0, -1, -2), so z = -3 gives 3 - 2 = 1. Each pair of limits must differ, or the
  // division is by zero.
  return Matrix4(2.0f / (r - l), 0, 0, -(l + r) / (r - l), 0, s * 2.0f / (t - b), 0,
                 -s * (b + t) / (t - b), 0, 0, -2.0f / (f - n), -(n + f) / (f - n), 0, 0, 0, 1);
}

Matrix4 Matrix4::orthographic(const Rect2D& rect, float n, float f, float s) {
  // The bottom edge comes from max.y and the top from min.y, as suits a rectangle whose y grows
  // downwards; exchanging them would flip the picture.
  return orthographic(rect.min.x, rect.max.x, rect.max.y, rect.min.y, n, f, s);
}

Matrix4 Matrix4::perspective(float l, float r, float b, float t, float n, float f, float s) {
  // The last row makes w = -z, so the later division by w shrinks what lies farther down the
  // negative z axis. Elements (2, 2) and (2, 3) stay 0 until the branch below fills them.
  Matrix4 out(2.0f * n / (r - l), 0, (l + r) / (r - l), 0, 0, s * 2.0f * n / (t - b),
              s * (b + t) / (t - b), 0, 0, 0, 0, 0, 0, 0, -1, 0);
  // Putting an infinite f into the first formulas would give infinity over infinity, which is NaN,
  // so the other branch stores their limits. For n = 1 and f = 3 the elements are -2 and -3: z =
  // -1 gives (2 - 3) / 1 = -1 and z = -3 gives (6 - 3) / 3 = 1.
  if (f < std::numeric_limits<float>::infinity()) {
    out(2, 2) = -(n + f) / (f - n);
    out(2, 3) = -2.0f * f * n / (f - n);
  } else {
    out(2, 2) = -1.0f;
    out(2, 3) = -2.0f * n;
  }
  return out;
}

void Matrix4::getPerspectiveFrustum(float& l, float& r, float& b, float& t, float& n, float& f,
                                    float s) const {
  const float a = (*this)(2, 2);
  const float e = (*this)(2, 3);
  // The ratio k equals f / n. For a = -2 and e = -3, k = -3 / -1 = 3, n = -3 * 2 / -6 = 1 and f =
  // 3. An a of exactly -1 means an infinite far plane and would make the divisor a + 1 zero. A
  // finite f so large that n vanishes in rounding, such as n = 1 and f = 1e9, is also stored as -1
  // and read back as infinite.
  if (a != -1.0f) {
    const float k = (a - 1.0f) / (a + 1.0f);
    n = e * (k - 1.0f) / ((a - 1.0f) * -2.0f / (a + 1.0f));
    f = n * k;
  } else {
    f = std::numeric_limits<float>::infinity();
    n = -0.5f * e;
  }
  // These lines need n from above, and r and t need l and b. With l = -1, r = 3 and n = 1,
  // elements (0, 0) and (0, 2) are both 0.5, giving l = -0.5 / 0.5 = -1 and r = 2 / 0.5 - 1 = 3.
  // Multiplying by s cancels the s stored in row 1, since s * s = 1, so s must be the one used to
  // build the matrix.
  l = ((*this)(0, 2) - 1.0f) * n / (*this)(0, 0);
  r = 2.0f * n / (*this)(0, 0) + l;
  b = ((*this)(1, 2) * s - 1.0f) * n / ((*this)(1, 1) * s);
  t = 2.0f * n / ((*this)(1, 1) * s) + b;
}

// The index must be 0 to 3 here and in setColumn; neither checks it.
void Matrix4::setRow(int i, const Vector4& v) {
  m[4 * i] = v.x;
  m[4 * i + 1] = v.y;
  m[4 * i + 2] = v.z;
  m[4 * i + 3] = v.w;
}

void Matrix4::setColumn(int i, const Vector4& v) {
  m[i] = v.x;
  m[4 + i] = v.y;
  m[8 + i] = v.z;
  m[12 + i] = v.w;
}

Matrix3 Matrix4::upper3x3() const {
  return Matrix3(m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]);
}

Matrix4 Matrix4::operator*(const Matrix4& o) const {
  Matrix4 out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      // Row i of this matrix meets column j of o, so (A * B) * v applies B first. Results go to a
      // separate matrix, which keeps A * A correct.
      for (int k = 0; k < 4; ++k) sum += m[4 * i + k] * o.m[4 * k + j];
      out.m[4 * i + j] = sum;
    }
  }
  return out;
}

Matrix4 Matrix4::operator*(float s) const {
  Matrix4 out = *this;
  for (float& e : out.m) e *= s;
  return out;
}

Vector4 Matrix4::operator*(const Vector4& v) const {
  Vector4 out;
  for (int i = 0; i < 4; ++i) {
    // The grouping fixes the order of the additions; float addition is not associative, so
    // regrouping could change the last bits.
    out[i] = ((m[4 * i] * v.x + m[4 * i + 1] * v.y) + m[4 * i + 2] * v.z) + m[4 * i + 3] * v.w;
  }
  return out;
}

// The w of the result is kept and not divided out: it stays 1 for an affine matrix but is -z for a
// perspective one.
Vector4 Matrix4::transformPoint(const Vector3& p) const { return *this * Vector4(p, 1.0f); }

Vector3 Matrix4::transformHomogeneous(const Vector3& p, float w) const {
  const Vector4 v = *this * Vector4(p, w);
  return Vector3(v.x, v.y, v.z) / v.w;
}

Matrix4 Matrix4::transpose() const {
  Matrix4 out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out.m[4 * i + j] = m[4 * j + i];
  }
  return out;
}

bool Matrix4::operator==(const Matrix4& o) const {
  for (int i = 0; i < 16; ++i) {
    // NaN compares unequal, so a matrix holding one is not equal to itself; operator!= returns
    // true for it, and the two operators stay opposites.
    if (!(m[i] == o.m[i])) return false;
  }
  return true;
}

bool Matrix4::operator!=(const Matrix4& o) const {
  for (int i = 0; i < 16; ++i) {
    if (m[i] != o.m[i]) return true;
  }
  return false;
}

bool Matrix4::fuzzyEq(const Matrix4& o, float eps) const {
  for (int i = 0; i < 16; ++i) {
    // The qualification is needed because the member fuzzyEq hides the free function. This matrix
    // supplies the first operand, which sets the size of the bound.
    if (!ZVT::fuzzyEq(m[i], o.m[i], eps)) return false;
  }
  return true;
}

namespace {

// The six 2x2 minors of rows 0 and 1 (s) and of rows 2 and 3 (c), paired so
// that s[k] and c[5 - k] are complementary.
struct Minors4 {
  float s[6];
  float c[6];
};

// Both arrays index column pairs in the order 01, 02, 03, 12, 13, 23, so s[0] uses columns 0 and 1
// and its partner c[5] uses columns 2 and 3.
Minors4 minorsOf(const float* m) {
  Minors4 out;
  out.s[0] = m[0] * m[5] - m[1] * m[4];
  out.s[1] = m[0] * m[6] - m[2] * m[4];
  out.s[2] = m[0] * m[7] - m[3] * m[4];
  out.s[3] = m[1] * m[6] - m[2] * m[5];
  out.s[4] = m[1] * m[7] - m[3] * m[5];
  out.s[5] = m[2] * m[7] - m[3] * m[6];
  out.c[5] = m[10] * m[15] - m[11] * m[14];
  out.c[4] = m[9] * m[15] - m[11] * m[13];
  out.c[3] = m[9] * m[14] - m[10] * m[13];
  out.c[2] = m[8] * m[15] - m[11] * m[12];
  out.c[1] = m[8] * m[14] - m[10] * m[12];
  out.c[0] = m[8] * m[13] - m[9] * m[12];
  return out;
}

// Laplace expansion along the first two rows; the signs follow from the column permutations. For
// diag(1, 2, 3, 4) only s[0] = 2 and c[5] = 12 are non-zero, giving 24.
float determinantOf(const Minors4& k) {
  return k.s[0] * k.c[5] - k.s[1] * k.c[4] + k.s[2] * k.c[3] + k.s[3] * k.c[2] - k.s[4] * k.c[1] +
         k.s[5] * k.c[0];
}

}  // namespace

float Matrix4::determinant() const { return determinantOf(minorsOf(m)); }

Matrix4 Matrix4::inverse() const {
  const Minors4 k = minorsOf(m);
  const float* s = k.s;
  const float* c = k.c;
  // A determinant of 0 makes this infinite, and multiplying by it turns the adjugate's elements
  // into infinities or NaN.
  const float inv = 1.0f / determinantOf(k);
  // Each element is a 3x3 cofactor, already transposed, made of three elements times stored
  // minors. For diag(1, 2, 3, 4) element (1, 1) is 1 * 12, and 12 / 24 = 0.5 inverts the 2.
  Matrix4 out(m[5] * c[5] - m[6] * c[4] + m[7] * c[3], -m[1] * c[5] + m[2] * c[4] - m[3] * c[3],
              m[13] * s[5] - m[14] * s[4] + m[15] * s[3],
              -m[9] * s[5] + m[10] * s[4] - m[11] * s[3], -m[4] * c[5] + m[6] * c[2] - m[7] * c[1],
              m[0] * c[5] - m[2] * c[2] + m[3] * c[1], -m[12] * s[5] + m[14] * s[2] - m[15] * s[1],
              m[8] * s[5] - m[10] * s[2] + m[11] * s[1], m[4] * c[4] - m[5] * c[2] + m[7] * c[0],
              -m[0] * c[4] + m[1] * c[2] - m[3] * c[0], m[12] * s[4] - m[13] * s[2] + m[15] * s[0],
              -m[8] * s[4] + m[9] * s[2] - m[11] * s[0], -m[4] * c[3] + m[5] * c[1] - m[6] * c[0],
              m[0] * c[3] - m[1] * c[1] + m[2] * c[0], -m[12] * s[3] + m[13] * s[1] - m[14] * s[0],
              m[8] * s[3] - m[9] * s[1] + m[10] * s[0]);
  return out * inv;
}

CoordinateFrame Matrix4::toCoordinateFrame() const {
  CoordinateFrame frame(upper3x3(), Vector3(m[3], m[7], m[11]));
  // Removes scale from the columns; a zero first column turns into NaN instead of raising an
  // error.
  frame.rotation.orthonormalize();
  return frame;
}

QuaternionFrame Matrix4::toQuaternionFrame() const {
  // Going through the frame strips the scale before the matrix is turned into a quaternion.
  const CoordinateFrame frame = toCoordinateFrame();
  return QuaternionFrame(Quaternion::fromMatrix(frame.rotation), frame.translation);
}

}  // namespace ZVT
