/*
 * Does the element arithmetic, orthonormality checks, inversion and decompositions of the 3x3
 * matrix on its nine floats. The singular value decomposition reduces a working copy to upper
 * bidiagonal form with householderOf, then repeats shifted sweeps of plane rotations until an
 * off-diagonal element is negligible and solveBlock2x2 can finish the remaining block. Throughout,
 * l times the working copy times r stays equal to the input up to rounding, so a step applied to
 * one factor needs its counterpart in another. The symmetric eigenvector routine builds on the
 * closed-form eigenvalues.
 */
#include "engine/math/matrix3.h"

#include <cmath>
#include <ostream>

#include "base/flags/format.h"
#include "engine/math/numeric.h"

namespace ZVT {
namespace {

// Column i := c col_i + s col_j, column j := −s col_i + c col_j.
void rotateMatrixColumns(Matrix3& a, int i, int j, float c, float s) {
  for (int r = 0; r < 3; ++r) {
    // Both old values are read before either is written, because each new value needs both.
    const float ai = a(r, i);
    const float aj = a(r, j);
    a(r, i) = c * ai + s * aj;
    a(r, j) = -s * ai + c * aj;
  }
}

// Row i := c row_i + s row_j, row j := −s row_i + c row_j.
void rotateMatrixRows(Matrix3& a, int i, int j, float c, float s) {
  for (int k = 0; k < 3; ++k) {
    const float ai = a(i, k);
    const float aj = a(j, k);
    a(i, k) = c * ai + s * aj;
    a(j, k) = -s * ai + c * aj;
  }
}

// The cosine and sine that turn (y, z) into (hypot, 0); (1, 0) for a zero
// pair.
void givensPair(float y, float z, float& c, float& s) {
  // For (3, 4) the length is 5, giving c = 0.6 and s = 0.8. rotateMatrixRows with that pair then
  // yields 0.6·3 + 0.8·4 = 5 and −0.8·3 + 0.6·4 = 0.
  const float r = std::sqrt(y * y + z * z);
  if (r == 0.0f) {
    c = 1.0f;
    s = 0.0f;
    return;
  }
  c = y / r;
  s = z / r;
}

// The Householder reflection I + k v vᵀ of the pair or triple x (the leading
// component of v is 1), written into h over the given indices; false when x
// is zero.
bool householderOf(const float* x, int count, const int* indices, Matrix3& h) {
  float nn = 0.0f;
  for (int i = 0; i < count; ++i) nn += x[i] * x[i];
  const float n = std::sqrt(nn);
  // The negated test refuses a NaN length as well as zero, and h is then left as it was.
  if (!(n > 0.0f)) return false;
  // s takes the sign of x[0] so that x[0] + s cannot cancel. For x = (3, 4), s = 5, v = (1, 0.5)
  // and k = −1.6, and the reflection sends x to (−5, 0).
  const float s = x[0] > 0.0f ? n : -n;
  float v[3] = {1.0f, 0.0f, 0.0f};
  for (int i = 1; i < count; ++i) v[i] = x[i] / (x[0] + s);
  float vv = 0.0f;
  for (int i = 0; i < count; ++i) vv += v[i] * v[i];
  const float k = -2.0f / vv;
  // Starting from the identity leaves the row and column not listed in indices alone, so
  // reflecting a pair cannot disturb zeros made earlier.
  h = Matrix3();
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      h(indices[i], indices[j]) = (i == j ? 1.0f : 0.0f) + k * v[i] * v[j];
    }
  }
  return true;
}

// The closed-form SVD of the upper-triangular 2x2 block [[p, q], [0, d]]
// (rows and columns i, i + 1 of the bidiagonal), applied to the columns of
// L and the rows of R. `lower` selects the root of the lower block's recipe.
// False when the recipe is not defined for the block (a zero diagonal), in
// which case nothing is changed.
bool solveBlock2x2(float p, float q, float d, bool lower, int i, Matrix3& l, Matrix3& r, float& s0,
                   float& s1) {
  float tau;
  if (lower) {
    const float t = (q * q + p * p - d * d) / (q * d);
    tau = (std::sqrt(t * t + 4.0f) + t) / 2.0f;
  } else {
    // The block's own rotation angle: tau solves tau² − t' tau − 1 = 0 with
    // t' = (q² + p² − d²)/(q d), written as (√(t² + 4) − t)/2 with t = −t'.
    const float t = (d * d - p * p - q * q) / (q * d);
    tau = (std::sqrt(t * t + 4.0f) - t) / 2.0f;
  }
  // Traced for p = 3, q = 4, d = 5: t = 0, tau = 1, c = s = 0.7071, t2 = −1/3, and the results are
  // r0 = 2.236 and r1 = 6.708. Their product is 15 = p·d, as the determinant requires.
  const float c = 1.0f / std::sqrt(tau * tau + 1.0f);
  const float s = tau * c;
  const float t2 = (q - tau * d) / p;
  const float c2 = 1.0f / std::sqrt(t2 * t2 + 1.0f);
  const float s2 = -t2 * c2;
  const float r0 = c * c2 * p - (q * c - d * s) * s2;
  const float r1 = (d * c + q * s) * c2 + s2 * s * p;
  // A zero p or d turns up here as an infinity or NaN. The test has to come before the rotations,
  // since the caller goes on using l and r after a false return.
  if (!std::isfinite(r0) || !std::isfinite(r1) || !std::isfinite(c) || !std::isfinite(c2)) {
    return false;
  }
  rotateMatrixColumns(l, i, i + 1, c, -s);
  rotateMatrixRows(r, i, i + 1, c2, -s2);
  s0 = r0;
  s1 = r1;
  return true;
}

}  // namespace

void Matrix3::set(float e00, float e01, float e02, float e10, float e11, float e12, float e20,
                  float e21, float e22) {
  *this = Matrix3(e00, e01, e02, e10, e11, e12, e20, e21, e22);
}

// r must be 0, 1 or 2, as it indexes m directly; the same holds for c in setColumn.
void Matrix3::setRow(int r, const Vector3& v) {
  m[3 * r] = v.x;
  m[3 * r + 1] = v.y;
  m[3 * r + 2] = v.z;
}

void Matrix3::setColumn(int c, const Vector3& v) {
  m[c] = v.x;
  m[3 + c] = v.y;
  m[6 + c] = v.z;
}

Matrix3 Matrix3::operator+(const Matrix3& o) const {
  Matrix3 out = *this;
  out += o;
  return out;
}

Matrix3 Matrix3::operator-(const Matrix3& o) const {
  Matrix3 out = *this;
  out -= o;
  return out;
}

Matrix3& Matrix3::operator+=(const Matrix3& o) {
  for (int i = 0; i < 9; ++i) m[i] += o.m[i];
  return *this;
}

Matrix3& Matrix3::operator-=(const Matrix3& o) {
  for (int i = 0; i < 9; ++i) m[i] -= o.m[i];
  return *this;
}

Matrix3 Matrix3::operator*(float s) const {
  Matrix3 out = *this;
  out *= s;
  return out;
}

Matrix3& Matrix3::operator*=(float s) {
  for (float& e : m) e *= s;
  return *this;
}

Matrix3& Matrix3::operator*=(const Matrix3& o) {
  const Matrix3 product = *this * o;
  *this = product;
  return *this;
}

Matrix3 Matrix3::transposeTimes(const Matrix3& b) const {
  Matrix3 out = zero();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out.m[3 * i + j] = (m[i] * b.m[j] + m[3 + i] * b.m[3 + j]) + m[6 + i] * b.m[6 + j];
    }
  }
  return out;
}

Matrix3 Matrix3::timesTranspose(const Matrix3& b) const {
  Matrix3 out = zero();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out.m[3 * i + j] =
          (m[3 * i] * b.m[3 * j] + m[3 * i + 1] * b.m[3 * j + 1]) + m[3 * i + 2] * b.m[3 * j + 2];
    }
  }
  return out;
}

Matrix3 Matrix3::scaleColumns(const Vector3& v) const {
  Matrix3 out = *this;
  for (int r = 0; r < 3; ++r) {
    out.m[3 * r] *= v.x;
    out.m[3 * r + 1] *= v.y;
    out.m[3 * r + 2] *= v.z;
  }
  return out;
}

// Given the l, s and r of singularValueDecomposition, this multiplies the factors back together.
// Scaling the rows of a copy of b avoids a second full matrix product.
Matrix3 Matrix3::productWithDiagonal(const Matrix3& a, const float v[3], const Matrix3& b) {
  Matrix3 scaled = b;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) scaled.m[3 * r + c] *= v[r];
  }
  return a * scaled;
}

// For a rotation r, conjugateByTranspose with the same r undoes this, up to rounding.
Matrix3 Matrix3::conjugate(const Matrix3& r, const Matrix3& mat) {
  return (r * mat).timesTranspose(r);
}

Matrix3 Matrix3::conjugateByTranspose(const Matrix3& r, const Matrix3& mat) {
  return r.transposeTimes(mat) * r;
}

bool Matrix3::operator==(const Matrix3& o) const {
  for (int i = 0; i < 9; ++i) {
    // Float equality lets 0 match −0, and a matrix holding a NaN differs even from itself.
    if (!(m[i] == o.m[i])) return false;
  }
  return true;
}

bool Matrix3::fuzzyEq(const Matrix3& o, float eps) const {
  for (int i = 0; i < 9; ++i) {
    // The qualified name is needed because the member fuzzyEq hides the free function for floats.
    if (!ZVT::fuzzyEq(m[i], o.m[i], eps)) return false;
  }
  return true;
}

float Matrix3::l1Distance(const Matrix3& o) const {
  float sum = 0.0f;
  for (int i = 0; i < 9; ++i) sum += std::fabs(m[i] - o.m[i]);
  return sum;
}

float Matrix3::frobeniusNorm() const {
  float sum = 0.0f;
  for (float e : m) sum += e * e;
  return std::sqrt(sum);
}

bool Matrix3::fuzzyEqRotation(const Matrix3& a, const Matrix3& b, float tolerance) {
  const Matrix3 d = a.transposeTimes(b) - identity();
  // For two rotations differing by an angle θ the norm is 2√2·|sin(θ/2)|, so the quotient is
  // 2·|sin(θ/2)|, close to θ in radians when θ is small. A tolerance of 0.01 thus allows about
  // 0.57 degrees.
  return d.frobeniusNorm() / 1.4142135f <= tolerance;
}

// Handedness is not tested: diag(1, 1, −1) passes although it is a reflection. A NaN element
// fails, since its comparisons are false.
bool Matrix3::isOrthonormal(float tolerance) const {
  const Vector3 c0 = column(0), c1 = column(1), c2 = column(2);
  return std::fabs(c0.dot(c1)) <= tolerance && std::fabs(c1.dot(c2)) <= tolerance &&
         std::fabs(c0.dot(c2)) <= tolerance && std::fabs(c0.squaredLength() - 1.0f) <= tolerance &&
         std::fabs(c1.squaredLength() - 1.0f) <= tolerance &&
         std::fabs(c2.squaredLength() - 1.0f) <= tolerance;
}

bool Matrix3::isOrthonormalFuzzy() const {
  const Vector3 c0 = column(0), c1 = column(1), c2 = column(2);
  return fuzzyZero(c0.dot(c1)) && fuzzyZero(c1.dot(c2)) && fuzzyZero(c0.dot(c2)) &&
         fuzzyOne(c0.squaredLength()) && fuzzyOne(c1.squaredLength()) &&
         fuzzyOne(c2.squaredLength());
}

float Matrix3::determinant() const {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

Matrix3 Matrix3::inverse(float tolerance) const {
  Matrix3 adj(m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
              m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
              m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]);
  const float det = m[0] * adj.m[0] + m[1] * adj.m[3] + m[2] * adj.m[6];
  // diag(2, 2, 2) has the adjugate diag(4, 4, 4) and det 8, giving diag(0.5, 0.5, 0.5). The
  // singular diag(1, 1, 0) comes back as its adjugate diag(0, 0, 1), and nothing in the return
  // value tells the two cases apart, so a caller that cares must check the determinant.
  if (std::fabs(det) > tolerance) adj *= 1.0f / det;
  return adj;
}

void Matrix3::orthonormalize() {
  Vector3 c0 = column(0), c1 = column(1), c2 = column(2);
  // Column 0 keeps its direction and the other two are bent to fit it, so the order of the columns
  // matters. Columns (2, 0, 0) and (1, 1, 0) become (1, 0, 0) and (0, 1, 0). A left-handed input
  // stays left-handed.
  c0 = c0 / c0.length();
  c1 = c1 - c0 * c0.dot(c1);
  c1 = c1 / c1.length();
  const float d1 = c1.dot(c2);
  const float d0 = c0.dot(c2);
  c2 = (c2 - c1 * d1) - c0 * d0;
  c2 = c2 / c2.length();
  setColumn(0, c0);
  setColumn(1, c1);
  setColumn(2, c2);
}

bool Matrix3::singularValueDecomposition(Matrix3& l, float s[3], Matrix3& r) const {
  Matrix3 b = *this;
  l = identity();
  r = identity();

  // Bidiagonalise: a left reflection on column 0, a right one on row 0's
  // (b01, b02), a left one on (b11, b21).
  {
    const float x[3] = {b(0, 0), b(1, 0), b(2, 0)};
    const int idx[3] = {0, 1, 2};
    Matrix3 h;
    if (householderOf(x, 3, idx, h)) {
      b = h * b;
      // The reflection makes these elements zero only up to rounding; storing exact zeros keeps
      // the later steps, which read just the two diagonals, consistent with b.
      b(1, 0) = 0.0f;
      b(2, 0) = 0.0f;
      l = h;
    }
  }
  {
    const float x[2] = {b(0, 1), b(0, 2)};
    const int idx[2] = {1, 2};
    Matrix3 h;
    if (householderOf(x, 2, idx, h)) {
      b = b * h;
      b(0, 2) = 0.0f;
      r = h;
    }
  }
  {
    const float x[2] = {b(1, 1), b(2, 1)};
    const int idx[2] = {1, 2};
    Matrix3 h;
    if (householderOf(x, 2, idx, h)) {
      b = h * b;
      b(2, 1) = 0.0f;
      // A reflection is its own inverse, so (l h)(h b) equals the old l b.
      l = l * h;
    }
  }

  bool converged = false;
  for (int iteration = 0; iteration < 32 && !converged; ++iteration) {
    const float b00 = b(0, 0), b01 = b(0, 1), b11 = b(1, 1), b12 = b(1, 2), b22 = b(2, 2);
    // An off-diagonal element counts as zero when it is small beside its two diagonal neighbours:
    // with b00 = 3 and b11 = 1 the limit is 0.0004. Using <= lets the zero matrix converge on the
    // first pass.
    const bool upperSplit = std::fabs(b01) <= 1e-4f * (std::fabs(b00) + std::fabs(b11));
    const bool lowerSplit = std::fabs(b12) <= 1e-4f * (std::fabs(b11) + std::fabs(b22));
    if (upperSplit) {
      if (lowerSplit) {
        s[0] = b00;
        s[1] = b11;
        s[2] = b22;
        converged = true;
        break;
      }
      float s1, s2;
      // On success s comes from the block solver and b is left stale, which is fine because the
      // loop ends. On failure l and r are unchanged, so the sweep below can carry on from the same
      // state.
      if (solveBlock2x2(b11, b12, b22, true, 1, l, r, s1, s2)) {
        s[0] = b00;
        s[1] = s1;
        s[2] = s2;
        converged = true;
        break;
      }
    } else if (lowerSplit) {
      float s0, s1;
      if (solveBlock2x2(b00, b01, b11, false, 0, l, r, s0, s1)) {
        s[0] = s0;
        s[1] = s1;
        s[2] = b22;
        converged = true;
        break;
      }
    }

    // One implicit-shift sweep. The shift is the eigenvalue of the trailing
    // 2x2 block of BᵀB closer to its last diagonal element.
    const float t00 = b01 * b01 + b11 * b11;
    const float t01 = b11 * b12;
    const float t11 = b12 * b12 + b22 * b22;
    const float half = (t00 - t11) * 0.5f;
    // The shift below divides by a sum of non-negative terms, which avoids cancellation. With t00
    // = 4, t01 = 2 and t11 = 1, half is 1.5 and root 2.5, so mu = 1 − 4/4 = 0, the eigenvalue
    // nearer to t11 (the other is 5).
    const float root = std::sqrt(half * half + t01 * t01);
    // A tie between the two roots goes to the larger one.
    const float mu = t01 == 0.0f   ? t11
                     : half > 0.0f ? t11 - t01 * t01 / (half + root)
                                   : t11 + t01 * t01 / (root - half);
    float c, sn;
    // The first right rotation from the leading column of BᵀB − μ I.
    givensPair(b00 * b00 - (std::isfinite(mu) ? mu : 0.0f), b00 * b01, c, sn);
    // This rotation spoils the bidiagonal form by filling b(1, 0). Each later rotation clears the
    // stray element and pushes it on, to b(0, 2), then b(2, 1), then out, so their order is fixed.
    // Column rotations of b are matched by row rotations of r, and row rotations of b by column
    // rotations of l.
    rotateMatrixColumns(b, 0, 1, c, sn);
    rotateMatrixRows(r, 0, 1, c, sn);
    givensPair(b(0, 0), b(1, 0), c, sn);
    rotateMatrixRows(b, 0, 1, c, sn);
    rotateMatrixColumns(l, 0, 1, c, sn);
    b(1, 0) = 0.0f;
    givensPair(b(0, 1), b(0, 2), c, sn);
    rotateMatrixColumns(b, 1, 2, c, sn);
    rotateMatrixRows(r, 1, 2, c, sn);
    b(0, 2) = 0.0f;
    givensPair(b(1, 1), b(2, 1), c, sn);
    rotateMatrixRows(b, 1, 2, c, sn);
    rotateMatrixColumns(l, 1, 2, c, sn);
    b(2, 1) = 0.0f;
  }
  if (!converged) {
    // The diagonal reached so far: an approximation that the caller is told
    // about, never whatever S held before.
    s[0] = b(0, 0);
    s[1] = b(1, 1);
    s[2] = b(2, 2);
  }

  // Negating s[i] together with row i of r leaves the product unchanged. The values are not
  // sorted: diag(1, 2, 3) reaches this loop as (−1, −2, 3) and leaves as (1, 2, 3).
  for (int i = 0; i < 3; ++i) {
    if (s[i] < 0.0f) {
      s[i] = -s[i];
      r.setRow(i, -r.row(i));
    }
  }
  return converged;
}

void Matrix3::symmetricEigenvalues(float values[3]) const {
  const float a = m[0], b = m[4], c = m[8], d = m[1], e = m[5], f = m[2];
  float x1 = a * a + b * b + c * c - a * b - a * c - b * c + 3.0f * (d * d + e * e + f * f);
  // In exact arithmetic x1 is a sum of squares; clamping stops rounding from handing the square
  // root below a negative number. When x1 is 0 all three eigenvalues are a third of the trace.
  if (!(x1 > 0.0f)) x1 = 0.0f;
  const float x2 =
      9.0f * ((2 * a - b - c) * e * e + (2 * b - a - c) * f * f + (2 * c - a - b) * d * d) -
      (2 * a - b - c) * (2 * b - a - c) * (2 * c - a - b) - 54.0f * d * e * f;
  float phi;
  if (x2 == 0.0f) {
    phi = 1.5707964f;
  } else {
    // atan covers only −π/2 to π/2, so π is added for a negative x2 to bring phi into 0 to π. The
    // fmax absorbs a slightly negative difference, which rounding can cause when two eigenvalues
    // coincide.
    phi = std::atan(std::sqrt(std::fmax(0.0f, 4.0f * x1 * x1 * x1 - x2 * x2)) / x2);
    if (x2 < 0.0f) phi += 3.1415927f;
  }
  const float trace = a + b + c;
  const float radius = 2.0f * std::sqrt(x1);
  const float pi = 3.1415927f;
  const float third = 0.33333334f;
  // With phi in 0 to π the three cosine terms lie in the ranges 1/2 to 1, −1/2 to 1/2 and −1 to
  // −1/2, which gives the descending order. For diag(1, 2, 3), x1 = 3, x2 = 0 and phi = π/2, so
  // the values are 3, 2 and 1.
  values[0] = (trace + radius * std::cos((phi - pi) * third)) * third;
  values[1] = (trace + radius * std::cos((phi + pi) * third)) * third;
  values[2] = (trace - radius * std::cos(phi * third)) * third;
}

void Matrix3::symmetricEigenvectors(float values[3], Matrix3& vectors) const {
  symmetricEigenvalues(values);
  const Matrix3 shifted0 = *this - identity() * values[0];
  // The columns of M − λI are perpendicular to the eigenvector of λ because M is symmetric, so the
  // cross product of two independent ones points along it.
  Vector3 w0 = shifted0.column(0).cross(shifted0.column(1));
  if (fuzzyZero(w0.squaredLength())) {
    const float s0 = shifted0.column(0).squaredLength();
    const float s1 = shifted0.column(1).squaredLength();
    // A zero column 0 means M maps the X axis to λ times itself, so that axis is the eigenvector;
    // the next case is the same for Y.
    if (fuzzyZero(s0)) {
      w0 = Vector3(1, 0, 0);
    } else if (fuzzyZero(s1)) {
      w0 = Vector3(0, 1, 0);
    } else {
      w0 = Vector3(1, -std::sqrt(s0 / s1), 0);
    }
  }
  w0 = w0 / w0.length();

  const Matrix3 shifted1 = *this - identity() * values[1];
  Vector3 w1;
  bool found = false;
  // w1 must be perpendicular both to w0 and to the columns of shifted1. The columns are tried in
  // turn because one may be zero or parallel to w0, which makes the cross product vanish.
  for (int c = 0; c < 3 && !found; ++c) {
    w1 = w0.cross(shifted1.column(c));
    found = !fuzzyZero(w1.squaredLength());
  }
  if (!found) {
    int i = 0;
    if (w0.y > w0.x) i = 1;
    if (w0.z > std::fmax(w0.x, w0.y)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (i + 2) % 3;
    w1[i] = -w0[j] / w0[i];
    w1[j] = 1.0f;
    w1[k] = 0.0f;
  }
  w1 = w1 / w1.length();
  vectors.setColumn(0, w0);
  vectors.setColumn(1, w1);
  vectors.setColumn(2, w0.cross(w1));
}

Matrix3 Matrix3::shiftInertia(const Vector3& a, const Vector3& b, const Matrix3& inertia,
                              float mass) {
  return shiftInertia(b - a, inertia, mass);
}

Matrix3 Matrix3::shiftInertia(const Vector3& d, const Matrix3& inertia, float mass) {
  // The parallel-axis term, with inertia taken about the centre of mass. For d = (1, 0, 0) and
  // mass 2 it adds 2 to the Y and Z moments and nothing to X. It is even in d, so swapping a and b
  // changes nothing.
  const float dx = d.x, dy = d.y, dz = d.z;
  const Matrix3 added(dy * dy + dz * dz, -dx * dy, -dx * dz, -dx * dy, dx * dx + dz * dz, -dy * dz,
                      -dx * dz, -dy * dz, dx * dx + dy * dy);
  return inertia + added * mass;
}

std::string Matrix3::toString() const {
  // %g keeps six significant digits, so the text does not restore the exact floats.
  return format("[%g, %g, %g; %g, %g, %g; %g, %g, %g]", static_cast<double>(m[0]),
                static_cast<double>(m[1]), static_cast<double>(m[2]), static_cast<double>(m[3]),
                static_cast<double>(m[4]), static_cast<double>(m[5]), static_cast<double>(m[6]),
                static_cast<double>(m[7]), static_cast<double>(m[8]));
}

std::ostream& operator<<(std::ostream& out, const Matrix3& m) { return out << m.toString(); }

bool isFinite(const Matrix3& m) { return isFinite(m.data(), 9); }
bool isNaN(const Matrix3& m) { return isNaN(m.data(), 9); }
// Defined as the negation, so exactly one of isFinite and isNotFinite holds for a matrix.
bool isNotFinite(const Matrix3& m) { return !isFinite(m); }
bool isSubnormal(const Matrix3& m) { return isSubnormal(m.data(), 9); }
bool isNonNormal(const Matrix3& m) { return isNonNormal(m.data(), 9); }

}  // namespace ZVT
