// Bounding shapes: the axis-aligned box Extents (two corners), the oriented
// Box that keeps its corners, axes, centre, edge lengths, area and volume
// precomputed, and the Cylinder and Capsule (two axis points and a radius),
// with their face and bound queries and their transformation by a frame.
// The ray tests against them live with the ray queries.
#pragma once

#include "engine/math/vector.h"

namespace ZVT {

struct CoordinateFrame;

// min then max; nothing here reorders them unless it says so.
struct Extents {
  Vector3 min;
  Vector3 max;

  constexpr Extents() = default;
  constexpr Extents(const Vector3& min_, const Vector3& max_) : min(min_), max(max_) {}

  // The axis-aligned box enclosing this one transformed by the frame.
  Extents toWorldSpace(const CoordinateFrame& frame) const;
  // min and max transformed in place as points (R p + t), or by R^T (p - t).
  void cornersToWorldSpace(const CoordinateFrame& frame);
  void cornersToObjectSpace(const CoordinateFrame& frame);

  // From inside the box along d to its exit face (vector_geometry.cc).
  static bool projectFromInside(const Vector3& origin, const Vector3& direction,
                                const Vector3& boxMin, const Vector3& boxMax, Vector3& point);
};

struct Box {
  // Built from low corner L and high corner H: 0 (L.x, L.y, H.z),
  // 1 (H.x, L.y, H.z), 2 (H.x, H.y, H.z), 3 (L.x, H.y, H.z), then 4 to 7 the
  // same at z = L.z.
  Vector3 corners[8];
  Vector3 axes[3];
  Vector3 center;
  // The full edge lengths along the axes.
  Vector3 extent;
  float area = 0.0f;
  float volume = 0.0f;

  Box() = default;
  // L = min, H = max as given: a reversed extents gives negative edges.
  explicit Box(const Extents& e);
  // L and H the componentwise minimum and maximum (a NaN takes b's value).
  Box(const Vector3& a, const Vector3& b);

  // The face's four corners counter-clockwise seen from outside; an index
  // outside 0 to 5 writes nothing.
  void getFaceCorners(int face, Vector3& v0, Vector3& v1, Vector3& v2, Vector3& v3) const;
  Extents bounds() const;
  // Corners and centre as points, axes as directions; extent, area and
  // volume copied.
  Box toWorldSpace(const CoordinateFrame& frame) const;
  Box toObjectSpace(const CoordinateFrame& frame) const;

 private:
  void build(const Vector3& low, const Vector3& high);
};

// p0 and p1 are the centres of the end discs.
struct Cylinder {
  Vector3 p0;
  Vector3 p1;
  float radius = 0.0f;

  Cylinder() = default;
  Cylinder(const Vector3& p0_, const Vector3& p1_, float radius_)
      : p0(p0_), p1(p1_), radius(radius_) {}

  // The tight box of the solid cylinder; a zero-length axis collapses it.
  Extents bounds() const;
};

// p0 and p1 are the centres of the hemispherical caps.
struct Capsule {
  Vector3 p0;
  Vector3 p1;
  float radius = 0.0f;

  Capsule() = default;
  Capsule(const Vector3& p0_, const Vector3& p1_, float radius_)
      : p0(p0_), p1(p1_), radius(radius_) {}
};

}  // namespace ZVT
