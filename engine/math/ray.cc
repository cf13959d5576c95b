/*
 * Computes nearest points, plane and polygon crossings, reflections and text forms for rays, along
 * with slope records, box face planes and sphere predicates. The nearest-point query works in
 * double and the distance is built on it, while the plane crossings stay in float. The polygon
 * test first finds a plane crossing and then checks it against each edge. A reflected slope record
 * is rebuilt from a reflected ray, because every slope and intercept depends on the new origin or
 * direction.
 */
#include "engine/math/ray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "engine/math/box.h"
#include "engine/math/cframe.h"
#include "engine/math/fuzzy.h"
#include "engine/math/normal_id.h"

namespace ZVT {

namespace {

constexpr float kRayInf = std::numeric_limits<float>::infinity();
// Stands for "no crossing" in the functions that return a point and have no separate flag.
const Vector3 kRayNoPoint{kRayInf, kRayInf, kRayInf};

double rayDot(const Vector3d& a, const Vector3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vector3d rayWiden(const Vector3& v) { return {v.x, v.y, v.z}; }

// Indexed by 9 cx + 3 cy + cz with M 0, O 1, P 2 per component.
constexpr int32_t kRayClasses[27] = {
    RaySlopes::MMM, RaySlopes::MMO, RaySlopes::MMP, RaySlopes::MOM, RaySlopes::MOO, RaySlopes::MOP,
    RaySlopes::MPM, RaySlopes::MPO, RaySlopes::MPP, RaySlopes::OMM, RaySlopes::OMO, RaySlopes::OMP,
    RaySlopes::OOM, RaySlopes::OOP, RaySlopes::OOP, RaySlopes::OPM, RaySlopes::OPO, RaySlopes::OPP,
    RaySlopes::PMM, RaySlopes::PMO, RaySlopes::PMP, RaySlopes::POM, RaySlopes::POO, RaySlopes::POP,
    RaySlopes::PPM, RaySlopes::PPO, RaySlopes::PPP,
};

// Gives one base-3 digit of the class index. Negative zero compares equal to 0, so it counts as O
// too.
int raySign(float c) {
  if (c == 0.0f) return 1;
  return c > 0.0f ? 2 : 0;  // NaN counts as M
}

}  // namespace

Vector3d Ray::closestPoint(const Vector3& p) const {
  const Vector3d o = rayWiden(origin);
  const Vector3d d = rayWiden(direction);
  const double l2 = rayDot(d, d);
  // The test is on the squared length and guards the division by l2 below.
  if (fuzzyZero(l2, 1e-5)) return o;
  const Vector3d op{p.x - o.x, p.y - o.y, p.z - o.z};
  // Dividing by the squared length allows a direction of any length. With origin 0, direction (2,
  // 0, 0) and p (3, 1, 0) this is 6 / 4 = 1.5, giving the point (3, 0, 0). The clamp at 0 keeps
  // the result from falling behind the origin.
  const double s = std::max(0.0, rayDot(d, op)) / l2;
  return {o.x + s * d.x, o.y + s * d.y, o.z + s * d.z};
}

double Ray::distance(const Vector3& p) const {
  const Vector3d c = closestPoint(p);
  const Vector3d diff{c.x - p.x, c.y - p.y, c.z - p.z};
  return std::sqrt(rayDot(diff, diff));
}

Vector3 Ray::closestPointToLine(const Ray& other) const {
  const float c = direction.dot(other.direction);
  const float k = 1.0f - c * c;
  // k is the squared sine of the angle between unit directions. Writing the test negated sends a
  // NaN here as well.
  if (!(k > 1e-5f)) return origin;
  const Vector3 w = other.origin - origin;
  // s is not clamped, so the point may lie behind the origin. From origin 0 along x, against a
  // line along z through (3, 1, 5), c is 0 and s is 3.
  const float s = (w.dot(direction) - c * w.dot(other.direction)) / k;
  return origin + direction * s;
}

Vector3 Ray::intersectPlanePoint(const Plane& plane) const {
  const float e = plane.normal.dot(direction);
  if (std::fabs(e) >= 1e-6f) {
    // With normal (0, 0, 1), distance 2 and a ray from z = 5 going down, t = (2 - 5) / -1 = 3. An
    // origin on the plane gives t = 0 and counts as a crossing.
    const float t = (plane.distance - plane.normal.dot(origin)) / e;
    if (t >= 0.0f) return origin + direction * t;
  }
  return kRayNoPoint;
}

Vector3 Ray::intersectPlaneFacing(const Plane& plane) const {
  const float nd = plane.normal.dot(direction);
  if (!(nd < 0.0f)) return kRayNoPoint;
  // t can be negative: for normal +z, distance 2 and a ray going down from z = 1, t is -1 and the
  // returned point at z = 2 lies behind the ray.
  const float t = -(plane.normal.dot(origin) - plane.distance) / nd;
  return origin + direction * t;
}

bool Ray::intersectsPlane(const Plane& plane, Vector3& point) const {
  // An origin at infinity has no side; the clamped one still does.
  const float big = std::numeric_limits<float>::max();
  // Infinity times a zero normal component would be NaN and spoil the side test; a clamped
  // coordinate gives 0 there.
  const Vector3 clamped{std::clamp(origin.x, -big, big), std::clamp(origin.y, -big, big),
                        std::clamp(origin.z, -big, big)};
  const float nd = plane.normal.dot(direction);
  // The ray crosses when it heads towards the side it is not on. An origin exactly on the plane
  // counts as in front, so only a direction against the normal crosses.
  const bool crosses = plane.normal.dot(clamped) >= plane.distance ? nd < 0.0f : nd > 0.0f;
  if (!crosses) {
    point = kRayNoPoint;
    return false;
  }
  point = Line(origin, direction).intersectPlane(plane);
  return true;
}

bool Ray::intersectPolygon(const std::vector<Vector3>& points, bool oneSided,
                           Vector3& point) const {
  if (points.size() < 3) return false;
  // The normal comes from the first three points alone, so they must not lie on one line. Their
  // winding also decides which side is the front for oneSided.
  const Vector3 normal = (points[1] - points[0]).cross(points[2] - points[1]).direction();
  if (oneSided && normal.dot(direction) > 0.0f) return false;
  Vector3 hit;
  if (!intersectsPlane(Plane(normal, normal.dot(points[0])), hit)) return false;
  for (size_t i = 0; i < points.size(); ++i) {
    const Vector3& a = points[i];
    const Vector3& b = points[(i + 1) % points.size()];
    // A hit must be on the inner side of every edge; one exactly on an edge passes. On the
    // counterclockwise unit square, a hit at (2, 0.5) gives -1 for the edge from (1, 0) to (1, 1)
    // and is rejected.
    if ((b - a).cross(hit - a).dot(normal) < 0.0f) return false;
  }
  point = hit;
  return true;
}

Ray Ray::reflect(const Vector3& hit, const Vector3& normal) const {
  const Vector3 r = Vector3::mirrorDirection(direction, normal);
  // The new origin is lifted off the surface so that the reflected ray does not start on it. When
  // r equals a unit normal the lift is 0.002.
  return {hit + (normal + r) * 0.001f, r};
}

std::string Ray::toString() const {
  return "{" + StringConverter<Vector3>::toString(origin) + "}, {" +
         StringConverter<Vector3>::toString(direction) + "}";
}

// Text outside the braces is skipped, which covers the separator that toString puts between the
// two vectors and anything after the second one.
bool Ray::fromString(StringSlice text, Ray& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  Vector3* parts[2] = {&out.origin, &out.direction};
  for (Vector3* part : parts) {
    const char* open = std::find(p, end, '{');
    if (open == end) return false;
    const char* close = std::find(open + 1, end, '}');
    if (close == end) return false;
    if (!StringConverter<Vector3>::fromString(
            StringSlice(std::string_view(open + 1, static_cast<size_t>(close - open - 1))),
            *part)) {
      return false;
    }
    p = close + 1;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const Ray& ray) {
  return out << "Ray(" << ray.origin.toString() << ", " << ray.direction.toString() << ")";
}

// Members are initialised in declaration order, and the later ones read the earlier: the slopes
// need i, j, k and the intercepts need the slopes. cXY is the y at which the ray's projection
// crosses x = 0: origin (2, 5, 0) with direction (1, 3, 0) gives yByX = 3 and cXY = 5 - 6 = -1.
// Two zero components make their ratio NaN.
RaySlopes::RaySlopes(const Vector3& origin, const Vector3& direction)
    : x(origin.x),
      y(origin.y),
      z(origin.z),
      i(direction.x),
      j(direction.y),
      k(direction.z),
      ii(1.0f / direction.x),
      ij(1.0f / direction.y),
      ik(1.0f / direction.z),
      classification(classify(direction)),
      xByY(i / j),
      yByX(j / i),
      zByY(k / j),
      yByZ(j / k),
      xByZ(i / k),
      zByX(k / i),
      cXY(y - x * yByX),
      cXZ(z - x * zByX),
      cYX(x - y * xByY),
      cYZ(z - y * zByY),
      cZX(x - z * xByZ),
      cZY(y - z * yByZ) {}

// The enum is not in base-3 order, hence the table. Direction (1, 0, -2) gives 9 * 2 + 3 * 1 + 0 =
// 21, which holds POM. An all-zero direction lands on index 13 and shares OOP.
int32_t RaySlopes::classify(const Vector3& d) {
  return kRayClasses[9 * raySign(d.x) + 3 * raySign(d.y) + raySign(d.z)];
}

RaySlopes RaySlopes::reflect(const Vector3& hit, const Vector3& normal) const {
  const Ray reflected = Ray({x, y, z}, {i, j, k}).reflect(hit, normal);
  return {reflected.origin, reflected.direction};
}

Plane Plane::boxFace(NormalId n, const CoordinateFrame& frame, const Vector3& size) {
  const int face = static_cast<int>(n);
  const float sign = face < 3 ? 1.0f : -1.0f;
  // Faces 0 to 2 take the frame's columns as they are, and 3 to 5 take the same columns negated,
  // so face 4 is column 1 reversed.
  const Vector3 normal = frame.rotation.column(face % 3) * sign;
  const Vector3& f = normalIdToVector3(n);
  const float h =
      0.5f * std::max({std::fabs(size.x * f.x), std::fabs(size.y * f.y), std::fabs(size.z * f.z)});
  return fromNormalAndPoint(normal, frame.translation + normal * h);
}

bool Sphere::contains(const Vector3& p) const {
  return (p - center).squaredLength() <= radius * radius;
}

bool Sphere::contains(const Sphere& other) const {
  const float dr = radius - other.radius;
  // Squaring loses the sign of dr, so the radius comparison is needed: radius 1 against a
  // concentric radius 3 would pass 0 <= 4.
  return (other.center - center).squaredLength() <= dr * dr && other.radius <= radius;
}

bool Sphere::intersects(const Sphere& other) const {
  return (other.center - center).length() <= radius + other.radius;
}

// Grows this sphere to the smallest one holding both. If the other encloses this one it is copied;
// if this one encloses the other nothing changes.
void Sphere::merge(const Sphere& other) {
  const float r1 = radius;
  const float r2 = other.radius;
  const float d21 = r2 - r1;
  if (r1 <= r2 && (other.center - center).squaredLength() <= d21 * d21) {
    *this = other;
    return;
  }
  const float dd = (center - other.center).squaredLength();
  const float d12 = r1 - r2;
  if (r1 < r2 || d12 * d12 < dd) {
    // Both ways into this branch imply distinct centres, so dd is not 0. The points a and b are
    // the far ends on the line of centres: radius 1 at x = 0 and radius 2 at x = 4 give -1 and 6,
    // so centre 2.5 and radius 3.5.
    const Vector3 u = (center - other.center) / std::sqrt(dd);
    const Vector3 a = center + u * r1;
    const Vector3 b = other.center - u * r2;
    center = (a + b) * 0.5f;
    radius = (a - b).length() * 0.5f;
  }
}

// Radius 2 gives 8 * 4.1887903, about 33.51.
float Sphere::volume() const { return std::pow(radius, 3.0f) * 4.1887903f; }

float Sphere::area() const { return radius * radius * 12.566371f; }

Extents Sphere::bounds() const {
  const Vector3 r{radius, radius, radius};
  return {center - r, center + r};
}

}  // namespace ZVT
