// The geometric queries of the math library: where a ray meets a plane, an
// axis-aligned box, a sphere, an oriented box, a quad and a capsule; the
// point-in-triangle test with barycentric weights; and the closest-point,
// intersection and sampling operations of line segments in 3-D and 2-D.
//
// A ray is an origin and a direction; the direction need not be of unit
// length unless a routine says so, and a returned time t means the point
// origin + t direction. +inf (as a time) and (+inf, +inf, +inf) (as a point)
// mean no hit. A null normal output skips the normal.
#pragma once

#include "engine/math/box.h"
#include "engine/math/line_plane_sphere.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"

namespace ZVT {

namespace Intersection {

// One-sided: the ray must start on the side the normal points to and travel
// against it. An origin on the plane (exactly or fuzzily) gives 0.
float rayPlane(const Vector3& origin, const Vector3& direction, const Plane& plane,
               Vector3& location, Vector3* normal = nullptr);
// The slab test. False for an origin inside the extents, which `inside`
// reports (the location is then the origin and the normal is not written).
bool rayExtents(const Vector3& origin, const Vector3& direction, const Extents& extents,
                Vector3& location, bool& inside, Vector3* normal = nullptr);
// The distance from the origin to the hit, +inf on a miss or from inside.
float rayExtentsDistance(const Vector3& origin, const Vector3& direction, const Extents& extents,
                         Vector3& location, bool& inside, Vector3* normal = nullptr);
// The slab test for a unit direction with its componentwise reciprocal,
// behind a bounding-sphere pre-test (centre and squared radius). True for an
// origin inside.
bool rayExtentsFast(const Ray& ray, const Vector3& reciprocal, const Extents& extents,
                    const Vector3& sphereCenter, float sphereRadius2, Vector3& location,
                    bool& inside);
// With `solid`, an origin inside gives 0; otherwise the exit point.
float raySphere(const Vector3& origin, const Vector3& direction, const Sphere& sphere,
                Vector3& location, Vector3* normal = nullptr, bool solid = false);
// The first face the ray enters; +inf from inside.
float rayBox(const Vector3& origin, const Vector3& direction, const Box& box, Vector3& location,
             Vector3* normal = nullptr);
float rayQuad(const Vector3& origin, const Vector3& direction, const Vector3& q0, const Vector3& q1,
              const Vector3& q2, const Vector3& q3, Vector3& location, Vector3* normal = nullptr);
bool pointInQuad(const Vector3& q0, const Vector3& q1, const Vector3& q2, const Vector3& q3,
                 const Vector3& normal, const Vector3& point);
// Axis −1 picks the dominant axis of the normal. The weights are written as
// far as the test got.
bool pointInTriangle(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& normal,
                     const Vector3& point, float weights[3], int axis = -1);
// The time in units of the given direction's length. The normal is the
// surface normal at the hit (FixCapsuleCollisionSurfaceNormal, on by
// default); with the flag off it points from the axis towards the origin.
float rayCapsule(const Vector3& origin, const Vector3& direction, const Capsule& capsule,
                 Vector3& location, Vector3* normal = nullptr);

// Inline: callers test millions of boxes in a loop.
inline bool rayExtentsFast(const Ray& ray, const Vector3& reciprocal, const Extents& extents,
                           const Vector3& sphereCenter, float sphereRadius2, Vector3& location,
                           bool& inside) {
  const Vector3& o = ray.origin;
  const Vector3& d = ray.direction;
  const Vector3 v = sphereCenter - o;
  const float along = (d.x * v.x + d.y * v.y) + d.z * v.z;
  const float dd = (v.y * v.y + v.x * v.x) + v.z * v.z;
  if ((along < 0.0f && sphereRadius2 < dd) || dd - along * along > sphereRadius2) {
    inside = false;
    return false;
  }
  inside = true;
  float maxT[3] = {-1.0f, -1.0f, -1.0f};
  for (int i = 0; i < 3; ++i) {
    if (o[i] < extents.min[i]) {
      location[i] = extents.min[i];
      inside = false;
      if (d[i] != 0.0f) maxT[i] = (extents.min[i] - o[i]) * reciprocal[i];
    } else if (o[i] > extents.max[i]) {
      location[i] = extents.max[i];
      inside = false;
      if (d[i] != 0.0f) maxT[i] = (extents.max[i] - o[i]) * reciprocal[i];
    }
  }
  if (inside) {
    location = o;
    return true;
  }
  int which = maxT[1] > maxT[0] ? 1 : 0;
  if (maxT[2] > maxT[which]) which = 2;
  if (maxT[which] < 0.0f) return false;
  for (int i = 0; i < 3; ++i) {
    if (i == which) continue;
    location[i] = o[i] + d[i] * maxT[which];
    if (extents.min[i] > location[i] || location[i] > extents.max[i]) return false;
  }
  return true;
}

}  // namespace Intersection

// The segment from origin to origin + direction.
struct LineSegment {
  Vector3 origin;
  Vector3 direction;

  LineSegment() = default;
  LineSegment(const Vector3& origin_, const Vector3& direction_)
      : origin(origin_), direction(direction_) {}

  Vector3 closestPoint(const Vector3& q) const;
  // origin + direction for 1, the origin for any other value.
  Vector3 endPoint(int i) const;
  bool intersectsSphere(const Sphere& sphere) const;
  // A point drawn with the C library's rand().
  Vector3 randomPoint() const;
};

struct LineSegment2D {
  Vector2 origin;
  Vector2 direction;
  float length_ = 0.0f;

  LineSegment2D() = default;
  LineSegment2D(const Vector2& a, const Vector2& b);

  // The origin for 0, the end for any other value.
  Vector2 endPoint(int i) const;
  Vector2 closestPoint(const Vector2& p) const;
  float distance(const Vector2& p) const;
  float length() const { return length_; }
  // The crossing of the two segments, (+inf, +inf) when they do not cross.
  Vector2 intersection(const LineSegment2D& other) const;
};

}  // namespace ZVT
