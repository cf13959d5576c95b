/*
 * Builds lines and planes in normalised form and derives bases and reflections from a normal. A
 * plane is a unit normal with a distance such that normal.dot(x) == distance, while the equation
 * form a*x + b*y + c*z + d = 0 carries the opposite sign in d.
 */
#include "engine/math/line_plane_sphere.h"

#include <limits>

namespace ZVT {

Line::Line(const Vector3& point, const Vector3& direction) : point_(point) {
  const Vector3 once = direction / direction.length();
  direction_ = once / once.length();
}

bool Line::intersectsPlane(const Plane& plane, Vector3& point) const {
  point = intersectPlane(plane);
  const float inf = std::numeric_limits<float>::infinity();
  // A miss is recognised by all three coordinates being +inf; point is overwritten either way.
  return !(point.x == inf && point.y == inf && point.z == inf);
}

Plane Plane::fromNormalAndPoint(const Vector3& n, const Vector3& p) {
  const Vector3 unit = n / n.length();
  return {unit, unit.dot(p)};
}

Plane Plane::fromPoints(const Vector3& a, const Vector3& b, const Vector3& c) {
  // The order of the points sets the side: swapping b and c reverses the normal.
  const Vector3 n = (b - a).cross(c - a).direction();
  return {n, n.dot(a)};
}

Plane Plane::fromHomogeneousPoints(const Vector4& a0, const Vector4& b0, const Vector4& c0) {
  Vector4 a = a0;
  Vector4 b = b0;
  Vector4 c = c0;
  // Rotate until a is a point and b is not a direction before a point c. A
  // triple of directions has no such order: after three rotations it is
  // back where it began, and there is no plane to give.
  int rotations = 0;
  // Rotating, unlike swapping, keeps the cyclic order and so the direction of the normal.
  while (!(a.w != 0.0f && !(b.w == 0.0f && c.w != 0.0f))) {
    if (++rotations > 3) {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      return {{nan, nan, nan}, nan};
    }
    const Vector4 first = a;
    a = b;
    b = c;
    c = first;
  }
  Vector3 u;
  Vector3 v;
  if (b.w != 0.0f && c.w != 0.0f) {
    u = b.xyz() - a.xyz();
    v = c.xyz() - a.xyz();
  } else if (b.w != 0.0f) {
    u = b.xyz() - a.xyz();
    v = c.xyz();
  } else {
    u = b.xyz();
    v = c.xyz();
  }
  const Vector3 n = u.cross(v).direction();
  return {n, n.dot(a.xyz())};
}

Plane Plane::fromEquation(float a, float b, float c, float d) {
  const Vector3 n{a, b, c};
  const float len = n.length();
  // (0, 0, 2, -6) gives normal (0, 0, 1) and distance 3.
  return {n / len, -d / len};
}

void Plane::getEquation(float& a, float& b, float& c, float& d) const {
  a = normal.x;
  b = normal.y;
  c = normal.z;
  d = -distance;
}

void Plane::getEquation(double& a, double& b, double& c, double& d) const {
  a = normal.x;
  b = normal.y;
  c = normal.z;
  d = -static_cast<double>(distance);
}

void Plane::getEquation(Vector3& n, float& d) const {
  n = normal;
  d = -distance;
}

void Vector3::perpendicularBasis(Vector3& u, Vector3& w, Vector3& n, bool nIsUnit) {
  if (!nIsUnit) n.unitize(1e-6f);
  const float ax = std::fabs(n.x);
  // Choosing a pair that includes the largest component keeps u well away from zero length before
  // it is normalised.
  if (ax >= std::fabs(n.y) && ax >= std::fabs(n.z)) {
    u = {-n.y, n.x, 0.0f};
  } else {
    u = {0.0f, n.z, -n.y};
  }
  u.unitize(1e-6f);
  w = n.cross(u);
}

Vector3 Vector3::reflect(const Vector3& v, const Vector3& n) {
  const Vector3 unit = n / n.length();
  // Keeps the part of v along the normal and flips the rest: (1, 1, 0) about (0, 1, 0) gives (-1,
  // 1, 0).
  return unit * (2.0f * v.dot(unit)) - v;
}

Vector3 Vector3::mirrorDirection(const Vector3& v, const Vector3& n) {
  const Vector3 r = -reflect(v, n);
  return r / r.length();
}

}  // namespace ZVT
