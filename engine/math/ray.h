// ZVT::Ray, the reflected ray value (origin then direction; the direction is
// not normalised), its closest-point and plane-crossing operations, its text
// forms and its entry points into the intersection queries; the precomputed
// slope record of slab tests. The sphere predicates are defined here too.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/math/line_plane_sphere.h"
#include "engine/math/vector.h"

namespace ZVT {

struct Box;
struct Extents;
struct CoordinateFrame;
enum class NormalId : int;

// Three doubles: the double-precision results of the closest-point query.
struct Vector3d {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct Ray {
  Vector3 origin;
  Vector3 direction;

  constexpr Ray() = default;
  constexpr Ray(const Vector3& origin_, const Vector3& direction_)
      : origin(origin_), direction(direction_) {}
  bool operator==(const Ray& o) const { return origin == o.origin && direction == o.direction; }

  // The point of the ray nearest p, in double precision (the origin for a
  // point behind it or a zero direction).
  Vector3d closestPoint(const Vector3& p) const;
  double distance(const Vector3& p) const;
  // For unit directions: the point of this ray nearest the line of the
  // other; the origin when they are parallel within 1e-5.
  Vector3 closestPointToLine(const Ray& other) const;

  // The forward crossing with the plane, (+inf, +inf, +inf) when parallel
  // within 1e-6 or behind.
  Vector3 intersectPlanePoint(const Plane& plane) const;
  // Only for a plane facing the ray (n . d < 0); no test on the time's sign.
  Vector3 intersectPlaneFacing(const Plane& plane) const;
  // Whether the ray, going forward, crosses the plane from either side.
  bool intersectsPlane(const Plane& plane, Vector3& point) const;
  // The same forward, else backward (vector_geometry.cc).
  bool intersectPlaneTwoSided(const Plane& plane, Vector3& point) const;
  // A convex planar polygon of at least three points, consistently wound.
  bool intersectPolygon(const std::vector<Vector3>& points, bool oneSided, Vector3& point) const;
  // The ray leaving a surface at hit point h with normal n.
  Ray reflect(const Vector3& hit, const Vector3& normal) const;

  // Times to the shape, +inf on a miss (ray_times.cc, over the queries).
  float intersectionTime(const Sphere& sphere, bool solid = false) const;
  float intersectionTime(const Plane& plane) const;
  // 0 for an origin inside the box.
  float intersectionTime(const Box& box) const;
  float intersectionTime(const Extents& extents) const;

  // "{x, y, z}, {x, y, z}" with the float converter's texts.
  std::string toString() const;
  // Reads "{...}" twice; false on a missing brace or a bad vector (the ray
  // is written as far as the parse got).
  static bool fromString(StringSlice text, Ray& out);
};

// "Ray((ox, oy, oz), (dx, dy, dz))".
std::ostream& operator<<(std::ostream& out, const Ray& ray);

// A ray with the precomputed values of the slab tests against axis-aligned
// boxes. Divisions by zero components store infinities.
struct RaySlopes {
  // Each component M (< 0, NaN too), O (== 0) or P: MMM 0 ... PPO 25.
  enum Classification : int32_t {
    MMM = 0,
    MMP,
    MPM,
    MPP,
    PMM,
    PMP,
    PPM,
    PPP,
    POO,
    MOO,
    OPO,
    OMO,
    OOP,
    OOM,
    OMM,
    OMP,
    OPM,
    OPP,
    MOM,
    MOP,
    POM,
    POP,
    MMO,
    MPO,
    PMO,
    PPO,
  };

  float x = 0, y = 0, z = 0;
  float i = 0, j = 0, k = 0;
  float ii = 0, ij = 0, ik = 0;
  int32_t classification = OOP;
  float xByY = 0, yByX = 0, zByY = 0, yByZ = 0, xByZ = 0, zByX = 0;
  float cXY = 0, cXZ = 0, cYX = 0, cYZ = 0, cZX = 0, cZY = 0;

  RaySlopes() = default;
  RaySlopes(const Vector3& origin, const Vector3& direction);

  static int32_t classify(const Vector3& direction);
  // Ray::reflect, then its slope record.
  RaySlopes reflect(const Vector3& hit, const Vector3& normal) const;
};

}  // namespace ZVT
