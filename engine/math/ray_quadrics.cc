/*
 * Solves the ray against spheres, cylinders, capsules and cones as quadratics, then keeps the
 * roots that lie on the bounded shape. The solid cylinder and the capsule both reject rays far
 * from the axis segment, take the roots of the infinite cylinder and then deal with their ends.
 * The cone uses the solid cylinder around it as its own early rejection. A ray exactly parallel to
 * a cylinder's axis yields NaN roots, which the callers must test for before comparing times.
 */
#include "engine/math/ray_quadrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ZVT {
namespace {

// A miss is +inf so that std::min over candidate times picks the nearest real hit without a
// separate flag.
constexpr float kQuadricInf = std::numeric_limits<float>::infinity();

// The shape's unit axis from p0 to p1 and its length (0, the axis left as
// it is, when no longer than 1e-6).
struct ShapeAxis {
  Vector3 unit;
  float length;
};

ShapeAxis quadricAxisOf(const Vector3& p0, const Vector3& p1) {
  ShapeAxis axis{p1 - p0, 0.0f};
  // The vector holds the whole p1 - p0 until this call scales it in place, so the length has to be
  // taken from the return value.
  axis.length = axis.unit.unitize(1e-6f);
  return axis;
}

// Signed distance along the axis from p0 to the ray's point at time t: 0 at p0 and the axis length
// at p1.
float quadricProjection(const Ray& ray, float t, const Vector3& p0, const Vector3& unit) {
  return (ray.origin + ray.direction * t - p0).dot(unit);
}

// The pre-test of the solid cylinder and the capsule: whether the ray's line
// passes within r of the axis segment. A ray parallel to the axis has no
// single nearest axis point; its distance is then that of the two parallel
// lines, so that a ray running along the axis is not taken for a miss.
bool passesNearAxis(const Ray& ray, const Vector3& p0, const ShapeAxis& axis, float r) {
  const Vector3& d = ray.direction;
  const Vector3 w = ray.origin - p0;
  const float c = axis.unit.dot(d);
  // Position on the axis line closest to the ray's line. For parallel lines the divisor is 0, and
  // the non-finite result selects the branch below.
  float s = (axis.unit.dot(w) - d.dot(w) * c) / (1.0f - c * c);
  float dist2;
  if (!std::isfinite(s)) {
    const Vector3 across = w - axis.unit * w.dot(axis.unit);
    dist2 = across.squaredLength();
  } else {
    s = std::max(std::min(s, axis.length), 0.0f);
    const Vector3 v = axis.unit * s - w;
    // Removing the part of v along d leaves the distance to the whole line, so a shape behind the
    // origin passes here and is rejected later by its times. For an axis from z = 0 to 2 and a ray
    // along x from (-5, 1.5, 1), s is 1 and dist2 is 2.25, a miss for r = 1.
    dist2 = (v - d * v.dot(d)).squaredLength();
  }
  return dist2 <= r * r;
}

}  // namespace

// Takes the smaller root only, so an origin inside the sphere gives +inf, not the exit. With the
// centre 5 ahead and radius 1, disc is 100 - 96 = 4 and t = (10 - 2) / 2 = 4.
float sphereEntryTime(const Ray& ray, const Vector3& center, float radius) {
  const Vector3 toCenter = center - ray.origin;
  const float b = ray.direction.dot(toCenter);
  const float dd = ray.direction.squaredLength();
  const float disc = 4.0f * b * b - 4.0f * dd * (toCenter.squaredLength() - radius * radius);
  if (!(disc >= 0.0f)) return kQuadricInf;
  const float t = (2.0f * b - std::sqrt(disc)) / (2.0f * dd);
  return t > 0.0f ? t : kQuadricInf;
}

// Dropping the parts along the axis reduces the problem to a line against a circle. A ray along x
// from x = -5 at a cylinder of radius 1 about z has a = 1, b = -5, c = 24, so it enters at 4 and
// leaves at 6.
bool infiniteCylinderRoots(const Ray& ray, const Vector3& p0, const Vector3& unitAxis, float radius,
                           float& tExit, float& tEntry) {
  const Vector3& d = ray.direction;
  const Vector3 w = ray.origin - p0;
  const Vector3 dPerp = d - unitAxis * d.dot(unitAxis);
  const Vector3 wPerp = w - unitAxis * w.dot(unitAxis);
  const float a = dPerp.squaredLength();
  const float b = dPerp.dot(wPerp);
  const float c = wPerp.squaredLength() - radius * radius;
  const float disc = (2.0f * b) * (2.0f * b) - 4.0f * a * c;
  if (!(disc >= 0.0f)) return false;
  const float root = std::sqrt(disc);
  // For a ray exactly parallel to the axis a, b and root are all 0, so both times become 0 / 0 =
  // NaN while the function still returns true, even when the ray runs outside the radius.
  tExit = (root - 2.0f * b) / (2.0f * a);
  tEntry = (-2.0f * b - root) / (2.0f * a);
  return true;
}

float cylinderSideTime(const Ray& ray, const Cylinder& cylinder, CylinderRoot root, bool infinite) {
  const ShapeAxis axis = quadricAxisOf(cylinder.p0, cylinder.p1);
  float tExit, tEntry;
  if (!infiniteCylinderRoots(ray, cylinder.p0, axis.unit, cylinder.radius, tExit, tEntry)) {
    return kQuadricInf;
  }
  const float t = root == CylinderRoot::Entry ? tEntry : tExit;
  // Only the requested root is considered, with no fallback to the other. A time of exactly 0 is
  // accepted here, unlike in the solid cylinder.
  if (std::isnan(t) || t < 0.0f) return kQuadricInf;
  if (infinite) return t;
  const float h = quadricProjection(ray, t, cylinder.p0, axis.unit);
  return 0.0f <= h && h <= axis.length ? t : kQuadricInf;
}

float solidCylinderTime(const Ray& ray, const Cylinder& cylinder) {
  const ShapeAxis axis = quadricAxisOf(cylinder.p0, cylinder.p1);
  const float r = cylinder.radius;
  // Every point of the solid lies within r of the axis segment, so a line that stays farther away
  // cannot touch it.
  if (!passesNearAxis(ray, cylinder.p0, axis, r)) return kQuadricInf;
  float tExit, tEntry;
  if (!infiniteCylinderRoots(ray, cylinder.p0, axis.unit, r, tExit, tEntry)) return kQuadricInf;
  const Vector3& o = ray.origin;
  const Vector3& d = ray.direction;
  const float along = d.dot(axis.unit);
  if (std::isnan(tExit) || std::isnan(tEntry)) {
    // Along the axis the ray can only meet a cap: each cap plane's time is
    // measured against that cap's own centre, and the first one ahead wins.
    const Vector3* caps[2] = {&cylinder.p0, &cylinder.p1};
    float best = kQuadricInf;
    for (const Vector3* cap : caps) {
      const float t = (*cap - o).dot(axis.unit) / along;
      if (t > 0.0f && t < best && (o + d * t - *cap).squaredLength() < r * r) best = t;
    }
    return best;
  }
  const float hExit = quadricProjection(ray, tExit, cylinder.p0, axis.unit);
  const float hEntry = quadricProjection(ray, tEntry, cylinder.p0, axis.unit);
  float tHi, hHi, tLo, hLo;
  // The roots are ordered by height along the axis, not by time, so that the lower one can be
  // matched with the p0 cap and the upper one with the p1 cap.
  if (hExit > hEntry) {
    tHi = tExit;
    hHi = hExit;
    tLo = tEntry;
    hLo = hEntry;
  } else {
    tHi = tEntry;
    hHi = hEntry;
    tLo = tExit;
    hLo = hExit;
  }
  const float length = axis.length;
  float candLo = tLo > 0.0f && 0.0f <= hLo && hLo <= length ? tLo : kQuadricInf;
  float candHi = tHi > 0.0f && 0.0f <= hHi && hHi <= length ? tHi : kQuadricInf;
  // Between the two roots the ray is inside the infinite cylinder, so if that stretch spans the
  // plane of p0 the crossing is within the cap and needs no radius test.
  if (hLo < 0.0f && 0.0f <= hHi) {
    const float tc = (cylinder.p0 - o).dot(axis.unit) / along;
    if (tc > 0.0f) candLo = tc;
  }
  // Same for p1. With the axis from z = 0 to 2, r = 1 and a ray from (-5, 0, -2.5) along (1, 0, 1)
  // normalised, the heights are 1.5 and 3.5: the side gives about 5.66, the cap replaces the upper
  // root with about 6.36, and the side wins.
  if (hLo <= length && length < hHi) {
    const float tc = (cylinder.p1 - o).dot(axis.unit) / along;
    if (tc > 0.0f) candHi = tc;
  }
  return std::min(candHi, candLo);
}

float capsuleTime(const Ray& ray, const Capsule& capsule) {
  const ShapeAxis axis = quadricAxisOf(capsule.p0, capsule.p1);
  const float r = capsule.radius;
  if (!passesNearAxis(ray, capsule.p0, axis, r)) return kQuadricInf;
  float r1, r0;
  // The exit comes back first, so r1 is the exit time and r0 the entry time.
  if (!infiniteCylinderRoots(ray, capsule.p0, axis.unit, r, r1, r0)) return kQuadricInf;
  if (std::isnan(r0) || std::isnan(r1)) {
    // Running along the axis, the ray meets the end it comes from: p0 when heading towards p1,
    // otherwise p1.
    return sphereEntryTime(ray, axis.unit.dot(ray.direction) > 0.0f ? capsule.p0 : capsule.p1, r);
  }
  const float h0 = quadricProjection(ray, r0, capsule.p0, axis.unit);
  const float h1 = quadricProjection(ray, r1, capsule.p0, axis.unit);
  const float hMin = std::min(h0, h1);
  // These are whole spheres, whose entry may lie within the cylindrical part. For an origin
  // outside the capsule, an earlier entry through the side or the other sphere then gives the
  // smaller time.
  const float caps =
      std::min(sphereEntryTime(ray, capsule.p1, r), sphereEntryTime(ray, capsule.p0, r));
  float result = caps;
  if (hMin >= 0.0f && r1 > 0.0f) result = hMin > axis.length ? caps : std::min(r1, caps);
  // The side entry counts where the entry point itself lies along the
  // segment: its own projection decides, not the exit's.
  if (r0 > 0.0f && 0.0f <= h0 && h0 <= axis.length) result = std::min(r0, result);
  return result;
}

float coneTime(const Ray& ray, const Cone& cone, bool withoutBase) {
  const Vector3& o = ray.origin;
  const Vector3& d = ray.direction;
  const Vector3& u = cone.axis;
  const float h = cone.height;
  const float r = cone.radius;
  const Vector3 q = cone.apex + u * h;
  // The cone fits inside the cylinder from its base centre to its apex with the base radius, so
  // missing that cylinder means missing the cone.
  if (solidCylinderTime(ray, Cylinder(q, cone.apex, r)) == kQuadricInf) return kQuadricInf;
  // A cone of no height is just its base disc, and r / h below would divide by 0.
  if (h == 0.0f) {
    const float e = d.dot(u);
    if (e == 0.0f) return kQuadricInf;
    const float t = (q - o).dot(u) / e;
    return t > 0.0f && (o + d * t - q).squaredLength() < r * r ? t : kQuadricInf;
  }
  // A point at offset w from the apex is on the surface when |w|² = k (w·u)². For h = 2, r = 1, k
  // is 1.25. A ray along x from (-5, 0, 1), with the apex at 0 and the axis along z, has a = 1, b
  // = -5, c = 24.75, and its first root is 4.5.
  const float k = (r / h) * (r / h) + 1.0f;
  const Vector3 w = o - cone.apex;
  const float alpha = d.dot(u);
  const float beta = w.dot(u);
  const float a = 1.0f - k * alpha * alpha;
  const float b = d.dot(w) - k * alpha * beta;
  const float c = w.squaredLength() - k * beta * beta;
  const float disc = (2.0f * b) * (2.0f * b) - 4.0f * a * c;
  if (disc < 0.0f) return kQuadricInf;
  float root0, root1;
  // The direction makes the same angle with the axis as the surface does, so the squared term
  // vanishes and 2bt + c = 0 leaves at most one root.
  if (a == 0.0f) {
    if (b == 0.0f) {
      root0 = kQuadricInf;
      root1 = kQuadricInf;
    } else {
      root0 = -c / (2.0f * b);
      root1 = kQuadricInf;
    }
  } else {
    const float s = std::sqrt(disc);
    root0 = (-2.0f * b - s) * 0.5f / a;
    root1 = (s - 2.0f * b) * 0.5f / a;
  }
  // The quadratic also describes the mirrored cone beyond the apex and the surface past the base;
  // the height range discards both.
  const auto withinHeight = [&](float t) {
    const float axial = (o + d * t - cone.apex).dot(u);
    return 0.0f <= axial && axial <= h;
  };
  float cand = kQuadricInf;
  if (0.0f < root0 && root0 < kQuadricInf && withinHeight(root0)) cand = root0;
  // With a negative a, root1 is the smaller of the two, so it must still be compared with the
  // accepted root0.
  if (root1 > 0.0f && root1 < cand && withinHeight(root1)) cand = root1;
  if (withoutBase) return cand;
  if (alpha != 0.0f) {
    // The base wins only when it comes before the side. Looking down the axis from z = 5 at a base
    // at z = 2, the side's root is 5, at the apex, and the base gives 3.
    const float t = (q - o).dot(u) / alpha;
    if (t > 0.0f && t < cand && (o + d * t - q).squaredLength() < r * r) cand = t;
  }
  return cand;
}

}  // namespace ZVT
