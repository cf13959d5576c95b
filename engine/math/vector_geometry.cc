/*
 * Builds rotation, inertia and direction maths on top of the vector and matrix types, plus a few
 * ray, box and segment queries. The functions keep no state between calls except the constant
 * table in axisRotation and the C library's rand() sequence. Several are layered: the signed
 * angles take their size from the unsigned ones, and lerpDirection hands the turning to
 * rotateToward. Degenerate input is mostly caught by a length or cosine test before a division,
 * and the caller then gets a fallback value or false.
 */
#include "engine/math/vector_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/math/box.h"
#include "engine/math/fuzzy.h"
#include "engine/math/line_plane_sphere.h"
#include "engine/math/matrix3.h"
#include "engine/math/ray.h"
#include "engine/math/rotation.h"

namespace ZVT {

namespace {

constexpr float kGeometryHalfPi = 1.5707964f;
constexpr float kGeometryPi = 3.14159265f;

}  // namespace

// Tries the ray forwards, then from the same origin backwards, so a plane behind the origin also
// counts. After two misses the point is set to infinity on each axis, whatever the two attempts
// wrote to it.
bool Ray::intersectPlaneTwoSided(const Plane& plane, Vector3& point) const {
  if (intersectsPlane(plane, point)) return true;
  if (Ray(origin, -direction).intersectsPlane(plane, point)) return true;
  const float inf = std::numeric_limits<float>::infinity();
  point = {inf, inf, inf};
  return false;
}

// An origin outside the box returns false with p = o. p is written while o and d are still being
// read, so it must not be the same object as either.
bool Extents::projectFromInside(const Vector3& o, const Vector3& d, const Vector3& boxMin,
                                const Vector3& boxMax, Vector3& p) {
  float t[3] = {0, 0, 0};
  int k = -1;
  for (int i = 0; i < 3; ++i) {
    if (boxMin[i] > o[i] || o[i] > boxMax[i]) {
      p = o;
      return false;
    }
    if (d[i] > 0.0f) {
      p[i] = boxMax[i];
      t[i] = (boxMax[i] - o[i]) / d[i];
    } else if (d[i] < 0.0f) {
      p[i] = boxMin[i];
      t[i] = (boxMin[i] - o[i]) / d[i];
    } else {
      continue;
    }
    // The exit face is the first one reached: the smallest parameter among
    // the axes that move (the largest would leave the box on the others).
    if (k < 0 || t[i] < t[k]) k = i;
  }
  // No axis moves, so there is no exit face; the origin is the answer and still counts as success.
  if (k < 0) {
    p = o;
    return true;
  }
  // Axis k already holds the exact face coordinate, so only the other two are computed and the
  // result cannot drift off the face by rounding.
  for (int j = 0; j < 3; ++j) {
    if (j != k) p[j] = t[k] * d[j] + o[j];
  }
  return true;
}

bool segmentDistance(const Vector3& a0, const Vector3& a1, const Vector3& b0, const Vector3& b1,
                     float& distance, float e1) {
  // The one tolerance serves twice: as slack on the cosine in the parallel test and as a length
  // beyond the segment ends. e1 = 1 means no slack.
  const float e = e1 - 1.0f;
  const Vector3 dA = a1 - a0;
  const Vector3 dB = b1 - b0;
  const float lA = dA.length();
  const float lB = dB.length();
  const Vector3 uA = dA / lA;
  const Vector3 uB = dB / lB;
  const float c = uA.dot(uB);
  // Parallel within e, and exactly parallel when e is 0 (where a strict
  // test would go on to divide by 1 - c^2 = 0 and report a NaN distance as
  // found); a zero-length segment (NaN c) has no closest points either.
  if (!(static_cast<double>(std::fabs(std::fabs(c) - 1.0f)) > static_cast<double>(e))) return false;
  // s and t are lengths along the unit directions, not fractions. For A (0,0,0)-(2,0,0) and B
  // (1,-1,1)-(1,1,1), c = 0, p1 = -1 and p2 = 1, so s = t = 1 and the points (1,0,0) and (1,0,1)
  // are 1 apart.
  const Vector3 w = a0 - b0;
  const float p1 = uA.dot(w);
  const float p2 = uB.dot(w);
  const float denominator = 1.0f - c * c;
  const float t = (p2 - c * p1) / denominator;
  if (t < -e) return false;
  const float s = (c * p2 - p1) / denominator;
  if (s < -e) return false;
  if ((uA * s).length() > e + lA || (uB * t).length() > e + lB) return false;
  distance = ((a0 + uA * s) - (b0 + uB * t)).length();
  return true;
}

// v must be a unit vector: it becomes column 2 unscaled, and the projection that makes u
// perpendicular to it relies on that.
Matrix3 Matrix3::fromLookDirection(const Vector3& v) {
  const Vector3 up{0, 1, 0};
  Vector3 u = up - v * v.dot(up);
  // v is almost along the y axis, so too little of up is left to normalise; z is then far from
  // parallel to v and takes its place.
  if (u.length() <= 0.001f) {
    const Vector3 z{0, 0, 1};
    u = z - v * v.dot(z);
  }
  u = u / u.length();
  Matrix3 m;
  m.setColumn(0, u.cross(v));
  m.setColumn(1, u);
  m.setColumn(2, v);
  return m;
}

Matrix3 Matrix3::axisRotation(int index) {
  struct Table {
    Matrix3 entries[5];
  };
  // A function-local static is initialised once even when several threads arrive together. The
  // struct lets the lambda return the array by value.
  static const Table table = [] {
    const Matrix3 a = fromEulerAnglesXYZ(0, 0, kGeometryHalfPi);
    const Matrix3 b = fromEulerAnglesXYZ(0, kGeometryHalfPi, 0);
    return Table{{a, b, Matrix3(), a, b}};
  }();
  // The index counts from 1. Values outside 1 to 5 give the identity, as does 3, whose table entry
  // is the identity.
  if (index < 1 || index > 5) return Matrix3();
  return table.entries[index - 1];
}

// The product of this matrix with w equals v.cross(w).
Matrix3 Matrix3::crossProductMatrix(const Vector3& v) {
  return {0, -v.z, v.y, v.z, 0, -v.x, -v.y, v.x, 0};
}

Matrix3 Matrix3::outerProduct(const Vector3& u, const Vector3& v) {
  return {u.x * v.x, u.x * v.y, u.x * v.z, u.y * v.x, u.y * v.y,
          u.y * v.z, u.z * v.x, u.z * v.y, u.z * v.z};
}

// k * k * second adds the part quadratic in the axis, which assumes that v is a unit axis and t
// the angle in radians.
Matrix3 Matrix3::inverseRightJacobian(const Vector3& v, float t) {
  const Matrix3 k = crossProductMatrix(v);
  const float second = 1.0f - t * std::sin(t) / (2.0f - 2.0f * std::cos(t));
  return Matrix3() + k * (t / 2.0f) + (k * k) * second;
}

Vector3 Vector3::timesMatrix3(const Vector3& v, const Matrix3& m) {
  return m.row(0) * v.x + m.row(1) * v.y + m.row(2) * v.z;
}

// Splits mat into a twist about v followed by the swing that carries v to w, and removes the swing
// by multiplying with its transpose. When w is almost opposite v the swing axis is not determined,
// so the identity is returned.
Matrix3 Matrix3::twistAbout(const Matrix3& mat, const Vector3& v) {
  const Vector3 w = mat * v;
  if (v.dot(w) < -0.999999f) return Matrix3();
  return rotationFromTo(v, w).transposeTimes(mat);
}

Matrix3 Matrix3::solidBoxInertia(const Vector3& size, float mass) {
  const float k = mass / 12.0f;
  const float x2 = size.x * size.x;
  const float y2 = size.y * size.y;
  const float z2 = size.z * size.z;
  return {k * (y2 + z2), 0, 0, 0, k * (z2 + x2), 0, 0, 0, k * (x2 + y2)};
}

Matrix3 Matrix3::hollowBoxInertia(const Vector3& size, float mass) {
  // The bracket is half the surface area, so k is half the mass per unit area.
  const float k = mass / (4.0f * (size[0] * size[1] + size[1] * size[2] + size[0] * size[2]));
  float inertia[3];
  for (int i = 0; i < 3; ++i) {
    const float a = size[i];
    const float p = size[(i + 1) % 3];
    const float q = size[(i + 2) % 3];
    const float p3 = p * p * p;
    const float q3 = q * q * q;
    inertia[i] = k * (a * p3 / 3.0f + a * q3 / 3.0f + a * p * p * q + a * p * q * q +
                      (p3 * q + p * q3) / 3.0f);
  }
  return {inertia[0], 0, 0, 0, inertia[1], 0, 0, 0, inertia[2]};
}

// The order matters: e keeps its direction, f loses its part along e, and g loses its parts along
// both, which needs e and f to be finished first.
void orthonormalize3(Vector3 v[3]) {
  Vector3& e = v[0];
  Vector3& f = v[1];
  Vector3& g = v[2];
  e.unitize(1e-6f);
  f -= e * e.dot(f);
  f.unitize(1e-6f);
  g -= f * f.dot(g) + e * e.dot(g);
  g.unitize(1e-6f);
}

void Vector3::tangentBasis(Vector3& a, Vector3& b, Vector3& n, bool nIsUnit) {
  if (!nIsUnit) n.unitize(1e-6f);
  const Vector3 p = n.cross(a);
  const Vector3 q = b.cross(n);
  const float lp = p.length();
  const float lq = q.length();
  // Keeps the direction of whichever of a and b has the longer part perpendicular to n, the better
  // conditioned one, and derives the other so that a x b = n.
  if (lp > lq) {
    b = p / lp;
    a = b.cross(n);
  } else {
    a = q / lq;
    b = n.cross(a);
  }
}

float Vector3::angle(const Vector3& a, const Vector3& b) {
  return std::atan2(a.cross(b).length(), a.dot(b));
}

float Vector3::angleUnit(const Vector3& a, const Vector3& b) {
  // Rounding can push the dot product of two unit vectors just past 1, where acos would return
  // NaN.
  return std::acos(std::clamp(a.dot(b), -1.0f, 1.0f));
}

float Vector3::signedAngle(const Vector3& a, const Vector3& b, const Vector3& axis) {
  const float result = angle(a, b);
  return a.cross(b).dot(axis) < 0.0f ? -result : result;
}

float Vector3::signedAngleUnit(const Vector3& a, const Vector3& b, const Vector3& axis) {
  const float result = angleUnit(a, b);
  return a.cross(b).dot(axis) < 0.0f ? -result : result;
}

Vector3 Vector3::rotateToward(const Vector3& a, const Vector3& b, float t) {
  const Vector3 c = a.cross(b);
  // Parallel and opposite vectors both have a zero cross product and so no turning axis; a comes
  // back unchanged.
  if (fuzzyZero(c.squaredLength())) return a;
  Vector3 axis = c;
  const float len = axis.unitize(1e-6f);
  const float turn = std::atan2(len == 0.0f ? c.length() : len, a.dot(b)) * t;
  return Quaternion::fromAxisAngle(axis, turn).rotate(a);
}

Vector3 Vector3::lerpDirection(const Vector3& a, const Vector3& b, float t) {
  // fmax returns the other operand for a NaN, so a NaN t becomes 0.
  t = std::fmin(std::fmax(t, 0.0f), 1.0f);
  const Vector3 linear = a + (b - a) * t;
  float la = a.length();
  Vector3 ua;
  if (la > 1e-6f) {
    ua = a / la;
  } else {
    la = 0.0f;
  }
  const float lb = b.length();
  if (!(lb > 1e-6f)) return linear;
  const Vector3 ub = b / lb;
  if (la == 0.0f) return linear;
  if (fuzzyZero((ua + ub).squaredLength())) return linear;
  // Direction and length are interpolated apart: from (1,0,0) to (0,2,0) at 0.5 the result points
  // along 45 degrees with length 1.5.
  return rotateToward(ua, ub, t) * (la + (lb - la) * t);
}

Vector2 regularPolygonVertex(int n, float s) {
  const float a = kGeometryPi / static_cast<float>(n);
  switch (n) {
    case 3:
      return {-s / 2.0f,
              static_cast<float>(static_cast<double>(s / 2.0f) / std::tan(static_cast<double>(a)))};
    case 5: {
      const float r = s / static_cast<float>(2.0 * std::sin(2.0 * static_cast<double>(a)));
      return {-r * std::sin(a), r * std::cos(a)};
    }
    case 6: {
      const float r = s / 2.0f;
      return {-r * std::sin(a), r * std::cos(a)};
    }
    default:
      return {-(s / 2.0f) * std::tan(a), s / 2.0f};
  }
}

// The divisor is 2^31 - 1, so 1.0 itself can occur where RAND_MAX has that value. The sequence is
// rand()'s own and follows srand.
double randomUnitDouble() { return std::rand() / 2147483647.0; }

}  // namespace ZVT
