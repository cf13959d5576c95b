// The three geometric primitives that the frame, rotation and intersection
// code share: the line, the plane (with its constructors and equation form)
// and the sphere record. The direction helpers on Vector3 that they use
// (perpendicularBasis, reflect, mirrorDirection) are defined with them.
#pragma once

#include "engine/math/vector.h"

namespace ZVT {

struct CoordinateFrame;
struct Extents;
struct Plane;
enum class NormalId : int;

// A point on the line and its unit direction.
class Line {
 public:
  Line() = default;
  // The direction is normalised twice (its length, then the result's own),
  // so a zero direction gives NaN components.
  Line(const Vector3& point, const Vector3& direction);
  virtual ~Line() = default;
  Line(const Line&) = default;
  Line& operator=(const Line&) = default;

  const Vector3& point() const { return point_; }
  const Vector3& direction() const { return direction_; }

  // Where the line meets the plane (two-sided, behind the point too);
  // (+inf, +inf, +inf) when they are parallel. Defined with the ray queries
  // (ray_queries.cc), as is closestPoint.
  Vector3 intersectPlane(const Plane& plane) const;
  Vector3 closestPoint(const Vector3& q) const;

  // Writes intersectPlane's point; false only in the parallel case.
  bool intersectsPlane(const Plane& plane, Vector3& point) const;

 private:
  Vector3 point_;
  Vector3 direction_;
};

// The points x with normal . x = distance; the normal is unit after every
// constructor. The equation form (a, b, c, d) is (normal, -distance).
struct Plane {
  Vector3 normal{0.0f, 1.0f, 0.0f};
  float distance = 0.0f;

  Plane() = default;
  Plane(const Vector3& normal_, float distance_) : normal(normal_), distance(distance_) {}

  // normal = n / |n| (no guard for a zero normal), distance = normal . p.
  static Plane fromNormalAndPoint(const Vector3& n, const Vector3& p);
  // normal = normalise((b - a) x (c - a)); collinear points give NaNs.
  static Plane fromPoints(const Vector3& a, const Vector3& b, const Vector3& c);
  // Through three homogeneous points, w = 0 marking a direction. When all
  // three are directions there is no plane: the result's four values are
  // NaN, as collinear points give.
  static Plane fromHomogeneousPoints(const Vector4& a, const Vector4& b, const Vector4& c);
  // The plane of face n of a box with this frame and size (ray.cc).
  static Plane boxFace(NormalId n, const CoordinateFrame& frame, const Vector3& size);
  // (a, b, c, d): normal (a, b, c) / L, distance -d / L.
  static Plane fromEquation(float a, float b, float c, float d);

  // The same plane seen from its other side.
  void flip() {
    normal = -normal;
    distance = -distance;
  }

  void getEquation(float& a, float& b, float& c, float& d) const;
  void getEquation(double& a, double& b, double& c, double& d) const;
  void getEquation(Vector3& n, float& d) const;
};

struct Sphere {
  Vector3 center;
  float radius = 0.0f;

  Sphere() = default;
  Sphere(const Vector3& center_, float radius_) : center(center_), radius(radius_) {}

  // The sphere predicates (ray.cc).
  bool contains(const Vector3& p) const;
  bool contains(const Sphere& other) const;
  bool intersects(const Sphere& other) const;
  void merge(const Sphere& other);
  float volume() const;
  float area() const;
  Extents bounds() const;
};

}  // namespace ZVT
