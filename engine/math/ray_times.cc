// The ray's entry points into the intersection queries: times to a shape,
// +inf on a miss.
#include <limits>

#include "engine/math/box.h"
#include "engine/math/ray.h"
#include "engine/math/ray_queries.h"

namespace ZVT {

float Ray::intersectionTime(const Sphere& sphere, bool solid) const {
  Vector3 location;
  return Intersection::raySphere(origin, direction, sphere, location, nullptr, solid);
}

float Ray::intersectionTime(const Plane& plane) const {
  Vector3 location;
  return Intersection::rayPlane(origin, direction, plane, location);
}

float Ray::intersectionTime(const Box& box) const {
  Vector3 location;
  const float t = Intersection::rayBox(origin, direction, box, location);
  if (t != std::numeric_limits<float>::infinity()) return t;
  // From inside the box the ray enters no face: it is there at once.
  const Vector3& corner = box.corners[0];
  const Vector3 offset = origin - corner;
  for (int other : {1, 3, 4}) {
    const Vector3 edge = box.corners[other] - corner;
    const float along = offset.dot(edge);
    if (!(along >= 0.0f && along <= edge.squaredLength())) return t;
  }
  return 0.0f;
}

float Ray::intersectionTime(const Extents& extents) const {
  Vector3 location;
  bool inside = false;
  const float t = Intersection::rayExtentsDistance(origin, direction, extents, location, inside);
  return inside ? 0.0f : t;
}

}  // namespace ZVT
