/*
 * Converts rotations between matrices, quaternions, axis and angle, rotation vectors and Euler
 * angles, and holds helpers for wrapping and comparing angles. Matrix elements are in row order
 * and act on column vectors, so in a product the right-hand factor turns the vector first. Several
 * conversions branch where a sine comes close to zero, since dividing by it would lose the digits
 * of the axis. Nothing is kept between calls.
 */
#include "engine/math/rotation.h"

#include <algorithm>
#include <cmath>

#include "engine/math/numeric.h"

namespace ZVT {
namespace {

// The Euler singularity threshold (the float 0.999999583).
constexpr float kEulerLock = 0.9999996f;

// glibc's combined sine and cosine: one evaluation of both.
void sineCosine(float angle, float& s, float& c) { ::sincosf(angle, &s, &c); }

// The arc sine clamped to ±π/2 at and beyond ±1.
float clampedAsin(float u) {
  if (u <= -1.0f) return -kHalfPiF;
  if (u >= 1.0f) return kHalfPiF;
  return std::asin(u);
}

// The right-handed rotation about one axis (0 X, 1 Y, 2 Z).
Matrix3 axisRotationMatrix(int axis, float t) {
  float s, c;
  sineCosine(t, s, c);
  switch (axis) {
    case 0:
      return Matrix3(1, 0, 0, 0, c, -s, 0, s, c);
    case 1:
      return Matrix3(c, 0, s, 0, 1, 0, -s, 0, c);
    default:
      return Matrix3(c, -s, 0, s, c, 0, 0, 0, 1);
  }
}

Matrix3 eulerProduct(int first, float a, int second, float b, int third, float c) {
  return (axisRotationMatrix(first, a) * axisRotationMatrix(second, b)) *
         axisRotationMatrix(third, c);
}

// [v]×.
Matrix3 skewMatrix(const Vector3& v) { return Matrix3(0, -v.z, v.y, v.z, 0, -v.x, -v.y, v.x, 0); }

// The boundary is a parameter because it must match the precision of x: the float nearest π/2 lies
// slightly above the double π/2, so it is in quadrant 1 against kHalfPiF but in 2 against
// kHalfPiD. A NaN ends in 4.
int quadrantWith(double x, double halfPi) {
  if (x > halfPi) return 2;
  if (x > 0.0) return 1;
  if (x < -halfPi) return 3;
  return 4;
}

}  // namespace

Matrix3::Matrix3(const Quaternion& q) {
  // Dividing by the length makes q and 2q give the same matrix; a zero quaternion gives 0 / 0 and
  // so NaN.
  const float len = q.length();
  const float x = q.x / len, y = q.y / len, z = q.z / len, w = q.w / len;
  m[0] = 1.0f - 2.0f * y * y - 2.0f * z * z;
  m[1] = 2.0f * x * y - 2.0f * z * w;
  m[2] = 2.0f * x * z + 2.0f * y * w;
  m[3] = 2.0f * x * y + 2.0f * z * w;
  m[4] = 1.0f - 2.0f * x * x - 2.0f * z * z;
  m[5] = 2.0f * y * z - 2.0f * x * w;
  m[6] = 2.0f * x * z - 2.0f * y * w;
  m[7] = 2.0f * y * z + 2.0f * x * w;
  m[8] = 1.0f - 2.0f * x * x - 2.0f * y * y;
}

// Rodrigues' formula, c·I + s·[k]× + (1 − c)·k·kᵀ. It needs a unit k and s² + c² = 1 and checks
// neither. Taking s and c lets rotationFromTo call it without computing an angle.
Matrix3 Matrix3::fromAxisSinCos(const Vector3& k, float s, float c) {
  const float t = 1.0f - c;
  return Matrix3(k.x * k.x * t + c, k.x * k.y * t - k.z * s, k.x * k.z * t + k.y * s,
                 k.x * k.y * t + k.z * s, k.y * k.y * t + c, k.y * k.z * t - k.x * s,
                 k.x * k.z * t - k.y * s, k.y * k.z * t + k.x * s, k.z * k.z * t + c);
}

Matrix3 Matrix3::fromAxisAngle(const Vector3& axis, float angle) {
  float s, c;
  sineCosine(angle, s, c);
  return fromAxisSinCos(axis, s, c);
}

Matrix3 Matrix3::fromAxisAngleChecked(const Vector3& k, float angle) {
  Matrix3 out;
  if (!(k.length() > 0.001f)) return out;
  float s, c;
  sineCosine(angle, s, c);
  const float t = 1.0f - c;
  out = Matrix3((k.x * k.x - 1.0f) * t + 1.0f, k.x * k.y * t - k.z * s, k.x * k.z * t + k.y * s,
                k.x * k.y * t + k.z * s, (k.y * k.y - 1.0f) * t + 1.0f, k.y * k.z * t - k.x * s,
                k.x * k.z * t - k.y * s, k.y * k.z * t + k.x * s, (k.z * k.z - 1.0f) * t + 1.0f);
  // An axis longer than 0.001 but not of unit length gives a matrix that is no rotation; it is
  // repaired here, not by scaling k first.
  if (!out.isOrthonormal(1e-5f)) out.orthonormalize();
  return out;
}

void Matrix3::toAxisAngle(Vector3& axis, float& angle) const {
  const float c = (m[0] + m[4] + m[8] - 1.0f) * 0.5f;
  if (!(c <= -1.0f)) {
    if (c >= 1.0f) {
      angle = 0.0f;
      axis = Vector3(1, 0, 0);
      return;
    }
    angle = std::acos(c);
    if (angle <= 1e-4f) {
      axis = Vector3(1, 0, 0);
      return;
    }
    if (angle < kPiF - 0.0001f) {
      // These differences are 2·sin θ times the axis, so only their direction is used; near π they
      // vanish and the diagonal takes over.
      axis = Vector3(m[7] - m[5], m[2] - m[6], m[3] - m[1]);
      const float len = axis.length();
      if (len > 0.0f) axis = axis / len;
      return;
    }
  } else {
    angle = kPiF;
  }
  // Near a half turn the axis comes from the diagonal (upper triangle only).
  if (m[0] >= m[4] && m[0] >= m[8]) {
    // At a half turn this sum is 4x² and m[1] is 2xy. Choosing the largest diagonal element keeps
    // the divisor away from zero, as x² is then at least 1/3. For diag(−1, 1, −1) the Y branch
    // gives √4 · 0.5 = 1 and the axis (0, 1, 0).
    const float x = std::sqrt(m[0] - m[4] - m[8] + 1.0f) * 0.5f;
    axis = Vector3(x, m[1] * (0.5f / x), m[2] * (0.5f / x));
  } else if (m[4] > m[0] && m[4] >= m[8]) {
    const float y = std::sqrt(m[4] - m[0] - m[8] + 1.0f) * 0.5f;
    axis = Vector3(m[1] * (0.5f / y), y, m[5] * (0.5f / y));
  } else {
    const float z = std::sqrt(m[8] - m[0] - m[4] + 1.0f) * 0.5f;
    axis = Vector3(m[2] * (0.5f / z), m[5] * (0.5f / z), z);
  }
}

Vector3 Matrix3::rotationAxis() const {
  Vector3 axis;
  float angle;
  toAxisAngle(axis, angle);
  return axis;
}

float Matrix3::rotationAngle() const {
  Vector3 axis;
  float angle;
  toAxisAngle(axis, angle);
  return angle;
}

Matrix3 Matrix3::fromRotationVector(const Vector3& v) {
  const float x = v.x, y = v.y, z = v.z;
  const float t2 = x * x + y * y + z * z;
  // From about 0.45 radians up the angle can be divided out. Below that, a and b are the series of
  // sin θ / θ and (1 − cos θ) / θ² in t2, with no division by θ, so the zero vector gives the
  // identity.
  if (t2 >= 0.2f) {
    const float theta = std::sqrt(t2);
    return fromAxisAngle(v / theta, theta);
  }
  const float a = 1.0f - t2 * (0.16666667f - t2 * (0.008333334f - 0.0001984127f * t2));
  const float b = 0.5f - t2 * (0.041666668f - t2 * (0.0013888889f - 2.4801588e-5f * t2));
  return Matrix3(1.0f + b * (x * x - t2), b * x * y - a * z, b * x * z + a * y, b * x * y + a * z,
                 1.0f + b * (y * y - t2), b * y * z - a * x, b * x * z - a * y, b * y * z + a * x,
                 1.0f + b * (z * z - t2));
}

Vector3 Matrix3::toRotationVector() const {
  const Vector3 w(m[7] - m[5], m[2] - m[6], m[3] - m[1]);
  const float s = w.length();
  const float theta = std::atan2(s, m[0] + m[4] + m[8] - 1.0f);
  if (theta < 0.01f) return w * 0.5f;
  if (theta < 3.0f) return w * (theta / s);
  // Near π the differences in w fade, so the axis comes from the symmetric part. There d[i] is (1
  // − cos θ)·axis[i]², whose root is √2·sin(θ/2)·|axis[i]|; g swaps that factor for θ. The largest
  // d supplies the divisor and w the sign.
  const Matrix3 b = (*this + transpose()) * 0.5f;
  const float d[3] = {(b(0, 0) - b(1, 1) - b(2, 2) + 1.0f) / 2.0f,
                      (b(1, 1) - b(0, 0) - b(2, 2) + 1.0f) / 2.0f,
                      (b(2, 2) - b(0, 0) - b(1, 1) + 1.0f) / 2.0f};
  const float g = theta / (std::sin(theta / 2.0f) * 1.4142135f);
  int i = 2;
  if (d[0] > d[1] && d[0] > d[2]) {
    i = 0;
  } else if (d[1] > d[2]) {
    i = 1;
  }
  Vector3 a;
  a[i] = w[i] >= 0.0f ? std::sqrt(d[i]) : -std::sqrt(d[i]);
  for (int j = 0; j < 3; ++j) {
    if (j != i) a[j] = b(i, j) / a[i];
  }
  return a * g;
}

Vector3 Matrix3::skewVector() const {
  return Vector3(m[7] - m[5], m[2] - m[6], m[3] - m[1]) * 0.5f;
}

Matrix3 Matrix3::rotationBetween(const Vector3& a, const Vector3& b) {
  const Vector3 c = a.cross(b);
  const float len = c.length();
  // The length is tested before scaling, so short inputs matter: perpendicular vectors of length
  // 0.01 have a cross product of 1e-4 and give the identity. So do parallel and opposite ones;
  // rotationFromTo also turns opposite vectors.
  if (!(len > 0.001f)) return Matrix3();
  const float angle = std::acos(a.dot(b) / (a.length() * b.length()));
  return fromAxisAngleChecked(c / len, angle);
}

Matrix3 Matrix3::rotationFromTo(const Vector3& from, const Vector3& to) {
  const Vector3 a = from / from.length();
  const Vector3 b = to / to.length();
  Vector3 v = a.cross(b);
  const float s = v.length();
  float c = a.dot(b);
  if (s >= 0.001f) return fromAxisSinCos(v / s, s, c);
  Matrix3 f;
  if (c < 0.0f) {
    v = -v;
    c = -c;
    Vector3 p, w, n = a;
    Vector3::perpendicularBasis(p, w, n, true);
    const Matrix3 ppT(p.x * p.x, p.x * p.y, p.x * p.z, p.y * p.x, p.y * p.y, p.y * p.z, p.z * p.x,
                      p.z * p.y, p.z * p.z);
    f = ppT * 2.0f - Matrix3();
  }
  // The exact factor is 1 / (1 + c); this is its linear expansion at c = 1, close enough because s
  // is below 0.001 here.
  const float h = (1.0f - c) * 0.25f + 0.5f;
  const Matrix3 vvT(v.x * v.x, v.x * v.y, v.x * v.z, v.y * v.x, v.y * v.y, v.y * v.z, v.z * v.x,
                    v.z * v.y, v.z * v.z);
  const Matrix3 n = (Matrix3() * c + skewMatrix(v)) + vvT * h;
  return n * f;
}

// Expects a unit v. The first column is v, or −v when v.x is negative, so X is laid on the line of
// v. The flip keeps k at 1 or more; without it k would be 0 at v = (−1, 0, 0).
Matrix3 Matrix3::rotationFromXAxis(const Vector3& v) {
  float ax = v.x, y = v.y, z = v.z;
  if (v.x < 0.0f) {
    ax = -v.x;
    y = -y;
    z = -z;
  }
  const float k = 1.0f + ax;
  return Matrix3(ax, -y, -z, y, z * z / k + ax, -y * z / k, z, -y * z / k, y * y / k + ax);
}

double Matrix3::angleBetween(const Matrix3& a, const Matrix3& b) {
  double sum = 0.0;
  for (int i = 0; i < 9; ++i) sum += static_cast<double>(a.m[i]) * static_cast<double>(b.m[i]);
  // The sum is the trace of aᵀb, 1 + 2·cos θ, so u is sin² θ. Rounding can push it below zero,
  // hence the max. atan2 stays accurate near 0 and π, where acos does not.
  const double t = sum - 1.0;
  const double u = std::max(0.0, 1.0 - t * t * 0.25);
  return std::atan2(std::sqrt(u), t * 0.5);
}

Matrix3 Matrix3::fromEulerAnglesXYZ(float x, float y, float z) {
  return eulerProduct(0, x, 1, y, 2, z);
}
Matrix3 Matrix3::fromEulerAnglesXZY(float x, float z, float y) {
  return eulerProduct(0, x, 2, z, 1, y);
}
Matrix3 Matrix3::fromEulerAnglesYXZ(float y, float x, float z) {
  return eulerProduct(1, y, 0, x, 2, z);
}
Matrix3 Matrix3::fromEulerAnglesYZX(float y, float z, float x) {
  return eulerProduct(1, y, 2, z, 0, x);
}
Matrix3 Matrix3::fromEulerAnglesZXY(float z, float x, float y) {
  return eulerProduct(2, z, 0, x, 1, y);
}
Matrix3 Matrix3::fromEulerAnglesZYX(float z, float y, float x) {
  return eulerProduct(2, z, 1, y, 0, x);
}

bool Matrix3::toEulerAnglesXYZ(float& x, float& y, float& z) const {
  // m[2] is sin y. Within about 9e-4 radians of ±π/2 the x and z axes line up, and only x − z
  // (lower pole) or x + z (upper pole) can be read; x then takes it all, z is 0 and the result is
  // false. The other five orders follow the same plan.
  const float e = m[2];
  if (e < kEulerLock) {
    if (e > -kEulerLock) {
      x = std::atan2(-m[5], m[8]);
      y = clampedAsin(e);
      z = std::atan2(-m[1], m[0]);
      return true;
    }
    x = -std::atan2(m[3], m[4]);
    y = -kHalfPiF;
  } else {
    x = std::atan2(m[3], m[4]);
    y = kHalfPiF;
  }
  z = 0.0f;
  return false;
}

bool Matrix3::toEulerAnglesXZY(float& x, float& z, float& y) const {
  const float e = m[1];
  if (e < kEulerLock) {
    if (e > -kEulerLock) {
      x = std::atan2(m[7], m[4]);
      z = clampedAsin(-e);
      y = std::atan2(m[2], m[0]);
      return true;
    }
    x = std::atan2(m[6], m[8]);
    z = kHalfPiF;
  } else {
    x = std::atan2(-m[6], m[8]);
    z = -kHalfPiF;
  }
  y = 0.0f;
  return false;
}

bool Matrix3::toEulerAnglesYXZ(float& y, float& x, float& z) const {
  const float e = m[5];
  if (e < kEulerLock) {
    if (e > -kEulerLock) {
      y = std::atan2(m[2], m[8]);
      x = clampedAsin(-e);
      z = std::atan2(m[3], m[4]);
      return true;
    }
    y = std::atan2(m[1], m[0]);
    x = kHalfPiF;
  } else {
    y = std::atan2(-m[1], m[0]);
    x = -kHalfPiF;
  }
  z = 0.0f;
  return false;
}

bool Matrix3::toEulerAnglesYZX(float& y, float& z, float& x) const {
  const float e = m[3];
  if (e < kEulerLock) {
    if (e > -kEulerLock) {
      y = std::atan2(-m[6], m[0]);
      z = clampedAsin(e);
      x = std::atan2(-m[5], m[4]);
      return true;
    }
    y = -std::atan2(m[7], m[8]);
    z = -kHalfPiF;
  } else {
    y = std::atan2(m[7], m[8]);
    z = kHalfPiF;
  }
  x = 0.0f;
  return false;
}

bool Matrix3::toEulerAnglesZXY(float& z, float& x, float& y) const {
  const float e = m[7];
  if (e < kEulerLock) {
    if (e > -kEulerLock) {
      z = std::atan2(-m[1], m[4]);
      x = clampedAsin(e);
      y = std::atan2(-m[6], m[8]);
      return true;
    }
    z = -std::atan2(m[2], m[0]);
    x = -kHalfPiF;
  } else {
    z = std::atan2(m[2], m[0]);
    x = kHalfPiF;
  }
  y = 0.0f;
  return false;
}

bool Matrix3::toEulerAnglesZYX(float& z, float& y, float& x) const {
  // m[6] is −sin y, so a large e means y = −π/2. There m[1] and m[2] are −sin(x + z) and −cos(x +
  // z), which is why both are negated for atan2.
  const float e = m[6];
  if (e < kEulerLock) {
    if (e > -kEulerLock) {
      z = std::atan2(m[3], m[0]);
      y = clampedAsin(-e);
      x = std::atan2(m[7], m[8]);
      return true;
    }
    z = -std::atan2(m[1], m[2]);
    y = kHalfPiF;
  } else {
    z = std::atan2(-m[1], -m[2]);
    y = -kHalfPiF;
  }
  x = 0.0f;
  return false;
}

Vector3 Matrix3::toEulerAnglesYXZDegrees() const {
  float y, x, z;
  toEulerAnglesYXZ(y, x, z);
  return Vector3(x * kDegreesPerRadianF, y * kDegreesPerRadianF, z * kDegreesPerRadianF);
}

int Matrix3::yawQuarterTurnIndex() const { return quarterTurnIndex(std::atan2(m[2], m[8])); }

Quaternion Quaternion::operator*(const Quaternion& o) const {
  return {w * o.x + x * o.w + y * o.z - z * o.y, w * o.y - x * o.z + y * o.w + z * o.x,
          w * o.z + x * o.y - y * o.x + z * o.w, w * o.w - x * o.x - y * o.y - z * o.z};
}

float Quaternion::length() const { return std::sqrt(dot(*this)); }

Quaternion Quaternion::fromMatrix(const Matrix3& m) {
  const float trace = m(0, 0) + m(1, 1) + m(2, 2);
  Quaternion q;
  // The trace is 4w² − 1, so a positive one means w is large enough to divide by; otherwise the
  // largest diagonal element picks the divisor. Those branches make that component negative: a
  // half turn about X gives s = √4 = 2 and x = −1. Callers cannot count on w ≥ 0.
  if (trace > 0.0f) {
    const float s = std::sqrt(trace + 1.0f);
    q.w = 0.5f * s;
    const float f = 0.5f / s;
    q.x = (m(2, 1) - m(1, 2)) * f;
    q.y = (m(0, 2) - m(2, 0)) * f;
    q.z = (m(1, 0) - m(0, 1)) * f;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const float s = std::sqrt(m(0, 0) + 1.0f - m(1, 1) - m(2, 2));
    q.x = -0.5f * s;
    const float f = -0.5f / s;
    q.y = (m(0, 1) + m(1, 0)) * f;
    q.z = (m(0, 2) + m(2, 0)) * f;
    q.w = (m(2, 1) - m(1, 2)) * f;
  } else if (m(1, 1) > m(2, 2)) {
    const float s = std::sqrt(m(1, 1) + 1.0f - m(0, 0) - m(2, 2));
    q.y = -0.5f * s;
    const float f = -0.5f / s;
    q.x = (m(0, 1) + m(1, 0)) * f;
    q.z = (m(1, 2) + m(2, 1)) * f;
    q.w = (m(0, 2) - m(2, 0)) * f;
  } else {
    const float s = std::sqrt(m(2, 2) + 1.0f - m(0, 0) - m(1, 1));
    q.z = -0.5f * s;
    const float f = -0.5f / s;
    q.x = (m(0, 2) + m(2, 0)) * f;
    q.y = (m(1, 2) + m(2, 1)) * f;
    q.w = (m(1, 0) - m(0, 1)) * f;
  }
  return q;
}

Quaternion Quaternion::fromAxisAngle(const Vector3& axis, float angle) {
  float s, c;
  sineCosine(angle * 0.5f, s, c);
  return {axis.x * s, axis.y * s, axis.z * s, c};
}

Quaternion Quaternion::fromRotationVector(const Vector3& v) {
  const float h = v.length() * 0.5f;
  const Vector3 im = v * 0.5f * sinc(h);
  return {im.x, im.y, im.z, std::cos(h)};
}

Vector3 Quaternion::toRotationVector() const {
  // q and −q are the same rotation; w ≥ 0 selects the turn of at most π. The half angle then stays
  // within π/2, where sinc is at least 2/π and can be divided by.
  if (w < 0.0f) return (-*this).toRotationVector();
  const float theta = std::acos(std::min(w, 1.0f));
  return imaginary() * (2.0f / sinc(theta));
}

Vector3 Quaternion::toRotationVectorFast() const {
  if (w < 0.0f) return (-*this).toRotationVectorFast();
  const float wc = std::min(w, 1.0f);
  const float a =
      (((-0.0187293f * wc + 0.074261f) * wc - 0.2121144f) * wc + 1.5707288f) * std::sqrt(1.0f - wc);
  const float f = a >= 1e-4f ? 2.0f * a / std::sqrt(1.0f - wc * wc) : 2.0f - a * a / 3.0f;
  return imaginary() * f;
}

Quaternion Quaternion::fromEulerAnglesYXZ(float y, float x, float z) {
  float sY, cY, sX, cX, sZ, cZ;
  sineCosine(y * 0.5f, sY, cY);
  sineCosine(x * 0.5f, sX, cX);
  sineCosine(z * 0.5f, sZ, cZ);
  return {sY * cX * sZ + cY * sX * cZ, sY * cX * cZ - cY * sX * sZ, cY * cX * sZ - sY * sX * cZ,
          cY * cX * cZ + sY * sX * sZ};
}

Quaternion Quaternion::fromEulerAnglesYXZDegrees(float y, float x, float z) {
  return fromEulerAnglesYXZ(y * kPiF / 180.0f, x * kPiF / 180.0f, z * kPiF / 180.0f);
}

Quaternion Quaternion::fromEulerAnglesYXZDegrees(const Vector3& degrees) {
  return fromEulerAnglesYXZDegrees(degrees.y, degrees.x, degrees.z);
}

void Quaternion::toEulerAnglesYXZ(float& outY, float& outX, float& outZ) const {
  // For a unit quaternion t is half the sine of the X angle. Past 0.499999, about 0.002 radians
  // from the pole, only one combined turn is left and goes to outY, which can exceed ±π because
  // the doubled atan2 is not wrapped.
  const float t = w * x - z * y;
  if (t > 0.499999f) {
    outY = 2.0f * std::atan2(y, x);
    outX = kHalfPiF;
    outZ = 0.0f;
    return;
  }
  if (t < -0.499999f) {
    outY = -2.0f * std::atan2(y, x);
    outX = -kHalfPiF;
    outZ = 0.0f;
    return;
  }
  outY = std::atan2(2.0f * (z * x + w * y), 1.0f - 2.0f * (x * x + y * y));
  // The factors under the root are 1 − 2t and 1 + 2t written as sums of squares, so the root is
  // the cosine of X and rounding cannot make it NaN.
  outX = std::atan2(2.0f * (w * x - y * z), std::sqrt(((z + y) * (z + y) + (w - x) * (w - x)) *
                                                      ((w + x) * (w + x) + (y - z) * (y - z))));
  outZ = std::atan2(2.0f * (y * x + w * z), 1.0f - 2.0f * (x * x + z * z));
}

void Quaternion::toEulerAnglesYXZDegrees(float& outY, float& outX, float& outZ) const {
  toEulerAnglesYXZ(outY, outX, outZ);
  outY = outY * 180.0f / kPiF;
  outX = outX * 180.0f / kPiF;
  outZ = outZ * 180.0f / kPiF;
}

Vector3 Quaternion::toEulerAnglesYXZ() const {
  float a, b, c;
  toEulerAnglesYXZ(a, b, c);
  return {b, a, c};
}

Vector3 Quaternion::toEulerAnglesYXZDegrees() const {
  float a, b, c;
  toEulerAnglesYXZDegrees(a, b, c);
  return {b, a, c};
}

Quaternion Quaternion::slerp(const Quaternion& q0, const Quaternion& q1, float t) {
  if (t == 0.0f) return q0;
  if (t == 1.0f) return q1;
  const float d = q0.dot(q1);
  // A negative dot product means −q1 is nearer to q0 than q1, so the sign is turned. Just before t
  // = 1 the result is then near −q1, while t = 1 returns q1 itself: the same rotation with
  // opposite signs.
  const float sigma = std::signbit(d) ? -1.0f : 1.0f;
  const float c = std::min(std::fabs(d), 1.0f);
  if (c <= 0.99981f) {
    const float theta = std::acos(c);
    const float k = 1.0f / std::sqrt(1.0f - c * c);
    return q0 * (std::sin((1.0f - t) * theta) * k) + q1 * (sigma * std::sin(t * theta) * k);
  }
  const Quaternion mixed = q0 * (1.0f - t) + q1 * (sigma * t);
  return mixed * (1.0f / mixed.length());
}

Vector3 Quaternion::rotate(const Vector3& v) const {
  const Vector3 im = imaginary();
  const Vector3 c = im.cross(v) * 2.0f;
  return v + c * w + im.cross(c);
}

// The check reads four floats through a pointer to x, so x, y, z and w must stay adjacent members.
bool isFinite(const Quaternion& q) { return isFinite(&q.x, 4); }
bool isNaN(const Quaternion& q) { return isNaN(&q.x, 4); }
bool isNotFinite(const Quaternion& q) { return !isFinite(q); }
bool isSubnormal(const Quaternion& q) { return isSubnormal(&q.x, 4); }
bool isNonNormal(const Quaternion& q) { return isNonNormal(&q.x, 4); }

float sinc(float x) {
  if (std::fabs(x) < 1e-4f) return 1.0f - x * x / 6.0f;
  return std::sin(x) / x;
}

double wrapAngle(double x) {
  if (-kPiD <= x && x < kPiD) return x;
  return x - std::floor((x + kPiD) / kTwoPiD) * kTwoPiD;
}

float wrapAngle(float x) { return static_cast<float>(wrapAngle(static_cast<double>(x))); }

float angleDifference(float a, float b) { return wrapAngle(a - b); }

float angleMidpoint(float a, float b) { return wrapAngle(b + 0.5f * wrapAngle(a - b)); }

float clampAngle(float angle, float lo, float hi) {
  const float a = wrapAngle(angle);
  const float twoPi = 6.2831855f;
  if (lo <= hi) {
    // Outside the arc the nearer end wins, measured round the circle. With lo = 0, hi = 2 and a =
    // −3 the way up to lo is 3 and the way down to hi is −3 + 2π − 2 = 1.28, so the answer is 2.
    if (a < lo) return (a + twoPi - hi) > (lo - a) ? lo : hi;
    if (a > hi) return (lo + twoPi - a) > (a - hi) ? hi : lo;
    return a;
  }
  // lo above hi means an arc through ±π: with lo = 3 and hi = −3, 3.1 is inside, while 1 goes to
  // lo, 2 away against 4.
  if (a >= lo || a <= hi) return a;
  return (lo - a) < (a - hi) ? lo : hi;
}

double unwrapAngle(double a, double b) {
  double k = std::floor((a + kPiD) / kTwoPiD);
  const float wrapped = static_cast<float>(wrapAngle(a));
  const int qa = quadrantWith(wrapped, static_cast<double>(kHalfPiF));
  const int qb = quadrantWith(b, kHalfPiD);
  // b is expected in [−π, π). A step across ±π shows as a change between quadrants 2 and 3: a = 3,
  // b = −3 starts with k = 0, gains a turn and gives 3.283, close to a.
  if (qb == 3 && qa == 2) k += 1.0;
  if (qb == 2 && qa == 3) k -= 1.0;
  return k * kTwoPiD + b;
}

int angleQuadrant(double x) { return quadrantWith(x, kHalfPiD); }

float fastAtan2(float y, float x) {
  // The small addend keeps both divisors above zero, so (0, 0) gives r = −1 and about π/2. For
  // finite input r stays within [−1, 1], and base is the middle of the quadrant, π/4 or 3π/4.
  const float ay = std::fabs(y) + 1.1920929e-7f;
  float r, base;
  if (x >= 0.0f) {
    r = (x - ay) / (ay + x);
    base = 0.7853982f;
  } else {
    r = (ay + x) / (ay - x);
    base = 2.3561945f;
  }
  const float angle = (0.1821f * r * r - 0.9675f) * r + base;
  return y < 0.0f ? -angle : angle;
}

float angleBetweenUnitVectors(const Vector3& a, const Vector3& b) {
  const float d = a.dot(b);
  // Rounding can carry the dot product of unit vectors past ±1, where acos would give NaN.
  if (d >= 1.0f) return 0.0f;
  if (d <= -1.0f) return kPiF;
  return std::acos(d);
}

float elevationAngle(const Vector3& v) {
  if (v.y >= 1.0f) return kHalfPiF;
  if (v.y <= -1.0f) return -kHalfPiF;
  return std::asin(v.y);
}

float lowerArcAngle(float v, float g, float h, float x) {
  const float ax = std::fabs(x);
  const float v2 = v * v;
  const float d = v2 * v2 - (2.0f * h * v2 + g * g * ax) * ax;
  // A d of zero or less, or NaN, ends here with π/4, before any root is taken.
  if (!(d > 0.0f)) return 0.7853982f;
  const float root = std::sqrt(d);
  return std::min(std::atan((v2 + root) / (g * ax)), std::atan((v2 - root) / (g * ax)));
}

int quarterTurnIndex(float angle) {
  // 7.0685835 is 2π + π/4. The π/4 centres each index on a multiple of π/2, and the full turn
  // keeps % from going negative for angles down to −9π/4. Angle 0 gives 4.5, so 4 and index 0;
  // −π/2 gives 3.5, so index 3.
  const float turns = std::floor((angle + 7.0685835f) * 4.0f / 6.2831855f);
  return truncateToInt32(turns) % 4;
}

}  // namespace ZVT
