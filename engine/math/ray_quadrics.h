// Ray tests against cylinders, capsules and cones. Each returns the ray time
// of the first boundary it accepts, or +inf on a miss, and assumes a unit
// ray direction (it uses 1 − (axis·d)² and the ray's own quadratic
// coefficient as if ‖d‖ = 1).
#pragma once

#include "engine/math/box.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"

namespace ZVT {

// Apex p, unit axis u, height h, base radius r: the base disc is centred at
// p + h u, and the radius at axial distance s from the apex is s r / h.
struct Cone {
  Vector3 apex;
  Vector3 axis;
  float height = 0.0f;
  float radius = 0.0f;

  Cone() = default;
  Cone(const Vector3& apex_, const Vector3& axis_, float height_, float radius_)
      : apex(apex_), axis(axis_), height(height_), radius(radius_) {}
};

// The root of the side a cylinder test reports: where the ray enters the
// infinite cylinder or where it leaves it.
enum class CylinderRoot { Entry, Exit };

// The first time t > 0 at which the ray enters the sphere, +inf otherwise.
float sphereEntryTime(const Ray& ray, const Vector3& center, float radius);
// The two roots of the infinite cylinder about the unit axis through p0;
// false (nothing written) when the ray misses it.
bool infiniteCylinderRoots(const Ray& ray, const Vector3& p0, const Vector3& unitAxis, float radius,
                           float& tExit, float& tEntry);
// The open cylinder's side between p0 and p1 (or unbounded with
// `infinite`), at the chosen root.
float cylinderSideTime(const Ray& ray, const Cylinder& cylinder, CylinderRoot root,
                       bool infinite = false);
// The cylinder closed by two flat discs.
float solidCylinderTime(const Ray& ray, const Cylinder& cylinder);
// The cylinder closed by two hemispheres about p0 and p1.
float capsuleTime(const Ray& ray, const Capsule& capsule);
// The cone, with its base disc unless `withoutBase`.
float coneTime(const Ray& ray, const Cone& cone, bool withoutBase = false);

}  // namespace ZVT
