/*
 * Solves ray, line and segment queries in closed form, with no iteration and no error codes: a
 * miss is an infinite time, an infinite point or false. The box test is a chain: rayBox runs
 * rayQuad on six faces, rayQuad takes the hit of rayPlane and passes it to pointInQuad, and that
 * tries two triangles with pointInTriangle. Because rayPlane is one-sided, so is everything above
 * it in that chain. rayCapsule stands apart and borrows LineSegment::closestPoint for its normal.
 * The only state from outside the arguments is the capsule flag and the sequence of rand().
 */
#include "engine/math/ray_queries.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/flags/fast_flags.h"
#include "engine/math/fuzzy.h"
#include "engine/math/numeric.h"

// On: the capsule's normal is the surface normal at the hit. Off: the
// normal points from the capsule's axis towards the ray's origin, which is
// off the surface for every hit not level with the origin.
ZVT_FFLAG(FixCapsuleCollisionSurfaceNormal, true)

namespace ZVT {
namespace {

constexpr float kQueryInf = std::numeric_limits<float>::infinity();
// Infinity compares equal to itself, so a caller can test a location against this value with ==.
const Vector3 kQueryNoHit(kQueryInf, kQueryInf, kQueryInf);

// Looks at the bits instead of comparing with 0.0f, so -0.0f counts as non-zero. rayExtents then
// divides by it and gets an infinite time, which its later range and NaN checks have to turn into
// a miss.
bool queryBitsNonZero(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits != 0;
}

Vector3 queryUnitOf(const Vector3& v) { return v / v.length(); }

}  // namespace

namespace Intersection {

// The plane is the set of points whose dot product with the normal equals plane.distance, so s is
// the signed height of the origin above it. Only a positive height with a direction against the
// normal gives a positive time.
float rayPlane(const Vector3& origin, const Vector3& direction, const Plane& plane,
               Vector3& location, Vector3* normal) {
  const Vector3& n = plane.normal;
  const double d = -static_cast<double>(plane.distance);
  const float side = (n.x * origin.x + n.y * origin.y) + n.z * origin.z;
  const double s = static_cast<double>(side) + d;
  // This comes before the direction test, so an origin on the plane is a hit at time 0 even when
  // the ray runs parallel to the plane or leaves it.
  if (s == 0.0 || fuzzyZero(s)) {
    location = origin;
    if (normal) *normal = n;
    return 0.0f;
  }
  const float nd = (n.x * direction.x + n.y * direction.y) + n.z * direction.z;
  // Rejecting zero here as well keeps parallel rays away from the division below.
  if (nd >= 0.0f) {
    location = kQueryNoHit;
    return kQueryInf;
  }
  const float t = static_cast<float>(-s / static_cast<double>(nd));
  if (t < 0.0f) {
    location = kQueryNoHit;
    return kQueryInf;
  }
  location = origin + direction * t;
  if (normal) *normal = n;
  return t;
}

// For each axis on which the origin lies outside, the nearer face plane is a candidate and its
// time goes into maxT. The ray can only enter through the candidate it reaches last, so the
// largest time is taken and the other two coordinates are checked there. From (-2, 0.5, 0.5) along
// (1, 0, 0) to the unit box, maxT is (2, -1, -1) and the hit is (0, 0.5, 0.5).
bool rayExtents(const Vector3& origin, const Vector3& direction, const Extents& extents,
                Vector3& location, bool& inside, Vector3* normal) {
  inside = true;
  // -1 marks an axis without a candidate. If no axis gets a time, the sign test below sees -1 and
  // reports a miss.
  Vector3 maxT(-1, -1, -1);
  for (int i = 0; i < 3; ++i) {
    // The comparisons are strict, so an origin exactly on a face counts as within that axis.
    if (origin[i] < extents.min[i]) {
      location[i] = extents.min[i];
      inside = false;
      if (queryBitsNonZero(direction[i])) maxT[i] = (extents.min[i] - origin[i]) / direction[i];
    } else if (origin[i] > extents.max[i]) {
      location[i] = extents.max[i];
      inside = false;
      if (queryBitsNonZero(direction[i])) maxT[i] = (extents.max[i] - origin[i]) / direction[i];
    }
  }
  if (inside) {
    location = origin;
    return false;
  }
  int which = maxT[1] > maxT[0] ? 1 : 0;
  if (maxT[2] > maxT[which]) which = 2;
  if (std::signbit(maxT[which])) return false;
  for (int i = 0; i < 3; ++i) {
    if (i == which) continue;
    location[i] = origin[i] + direction[i] * maxT[which];
    // The NaN test is needed because a zero direction component times an infinite time is NaN,
    // which passes both range comparisons.
    if (location[i] < extents.min[i] || location[i] > extents.max[i] || std::isnan(location[i])) {
      return false;
    }
  }
  if (normal) {
    *normal = Vector3(0, 0, 0);
    (*normal)[which] = direction[which] > 0.0f ? -1.0f : 1.0f;
  }
  return true;
}

// Measures the length between origin and hit, not a time: a direction of (2, 0, 0) gives the same
// result as (1, 0, 0).
float rayExtentsDistance(const Vector3& origin, const Vector3& direction, const Extents& extents,
                         Vector3& location, bool& inside, Vector3* normal) {
  if (!rayExtents(origin, direction, extents, location, inside, normal)) return kQueryInf;
  const Vector3 d = location - origin;
  return std::sqrt((d.y * d.y + d.x * d.x) + d.z * d.z);
}

// Works with distances along the unit direction u and divides by len only at the end to get a
// time. From (0, 0, -5) along (0, 0, 2) to the unit sphere, along is 5, h is 1, s is 4 and t is 2.
float raySphere(const Vector3& origin, const Vector3& direction, const Sphere& sphere,
                Vector3& location, Vector3* normal, bool solid) {
  const float rr = sphere.radius * sphere.radius;
  if (solid && rr >= (origin - sphere.center).squaredLength()) {
    location = origin;
    if (normal) *normal = queryUnitOf(origin - sphere.center);
    return 0.0f;
  }
  const float len = direction.length();
  const Vector3 u = direction / len;
  const Vector3 v = sphere.center - origin;
  const float along = u.dot(v);
  const float dd = v.squaredLength();
  // The first part rejects a sphere behind an outside origin. The second compares the squared
  // distance between the centre and the ray's line with the squared radius; it also keeps the
  // square root below from going negative.
  if ((along < 0.0f && dd > rr) || dd - along * along > rr) {
    location = kQueryNoHit;
    return kQueryInf;
  }
  const float h = std::sqrt(rr - (dd - along * along));
  // h is half the chord. From outside the near end is the hit; from inside the near end lies
  // behind the origin, so the far end is used.
  const float s = dd > rr ? along - h : along + h;
  const float t = s / len;
  location = origin + direction * t;
  if (normal) *normal = queryUnitOf(location - sphere.center);
  return t;
}

// The plane comes from the first three corners alone, so q3 is expected to lie in it. The winding
// of those corners decides which side can be hit. rayPlane has already written location and normal
// when the quad test runs, so the returned time is what tells a hit.
float rayQuad(const Vector3& origin, const Vector3& direction, const Vector3& q0, const Vector3& q1,
              const Vector3& q2, const Vector3& q3, Vector3& location, Vector3* normal) {
  const Plane plane = Plane::fromPoints(q0, q1, q2);
  const float t = rayPlane(origin, direction, plane, location, normal);
  if (t == kQueryInf) return t;
  return pointInQuad(q0, q1, q2, q3, plane.normal, location) ? t : kQueryInf;
}

// Splits the quad along the diagonal from q0 to q2. The triangle test includes its edges, so
// points on the diagonal are not lost between the halves.
bool pointInQuad(const Vector3& q0, const Vector3& q1, const Vector3& q2, const Vector3& q3,
                 const Vector3& normal, const Vector3& point) {
  float weights[3];
  return pointInTriangle(q0, q1, q2, normal, point, weights, -1) ||
         pointInTriangle(q2, q3, q0, normal, point, weights, -1);
}

// Drops one axis and solves for the barycentric weights in the remaining two. Distance from the
// triangle's plane is therefore not noticed, and the caller must pass a point that lies in it.
bool pointInTriangle(const Vector3& ca, const Vector3& cb, const Vector3& cc, const Vector3& normal,
                     const Vector3& p, float weights[3], int axis) {
  // Dropping the normal's largest component keeps the projection with the largest area, which
  // keeps det away from zero.
  if (axis == -1) axis = normal.abs().dominantAxis();
  int i = 0, j = 0;
  switch (axis) {
    case 0:
      i = 1;
      j = 2;
      break;
    case 1:
      i = 2;
      j = 0;
      break;
    case 2:
      i = 0;
      j = 1;
      break;
    default:
      break;
  }
  // Twice the signed area of the projected triangle. Dividing by it cancels the sign, so either
  // winding works.
  const float det = (cb[i] - ca[i]) * (cc[j] - ca[j]) - (cc[i] - ca[i]) * (cb[j] - ca[j]);
  // A triangle with no projected area matches only the exact position of its first corner, and the
  // weights stay unwritten.
  if (det == 0.0f) return p.x == ca.x && p.y == ca.y && p.z == ca.z;
  const float inv = 1.0f / det;
  const float wa = ((cb[i] - p[i]) * (cc[j] - p[j]) - (cc[i] - p[i]) * (cb[j] - p[j])) * inv;
  weights[0] = wa;
  if (wa < 0.0f || wa > 1.0f) return false;
  const float wb = ((p[i] - ca[i]) * (cc[j] - ca[j]) - (cc[i] - ca[i]) * (p[j] - ca[j])) * inv;
  weights[1] = wb;
  if (wb < 0.0f || wb > 1.0f) return false;
  const float wc = 1.0f - wa - wb;
  weights[2] = wc;
  return 0.0f <= wc && wc <= 1.0f;
}

float rayBox(const Vector3& origin, const Vector3& direction, const Box& box, Vector3& location,
             Vector3* normal) {
  Vector3 faceNormal(0, 0, 0);
  Vector3 c0, c1, c2, c3;
  box.getFaceCorners(0, c0, c1, c2, c3);
  float best = rayQuad(origin, direction, c0, c1, c2, c3, location, &faceNormal);
  if (normal) *normal = faceNormal;
  // Face 0 has already filled the outputs, so a later face replaces them only with a strictly
  // smaller time. On a tie, as at a shared edge, the lower face index keeps its normal.
  for (int face = 1; face < 6; ++face) {
    Vector3 faceLocation(0, 0, 0);
    box.getFaceCorners(face, c0, c1, c2, c3);
    const float t = rayQuad(origin, direction, c0, c1, c2, c3, faceLocation, &faceNormal);
    if (best > t) {
      best = t;
      location = faceLocation;
      if (normal) *normal = faceNormal;
    }
  }
  return best;
}

// Moves the ray into a frame with p0 at the origin and the axis along z, where the capsule is a
// cylinder for z from 0 to L with a half sphere at either end. It gathers the two surface
// crossings, requires both to lie ahead, and returns the nearer.
float rayCapsule(const Vector3& origin, const Vector3& direction, const Capsule& capsule,
                 Vector3& location, Vector3* normal) {
  float len = direction.length();
  // Avoids dividing by zero; a zero direction then ends as a miss in the parallel branch, where
  // nAlong is 0.
  if (len == 0.0f) len = 1.0f;
  const Vector3 u = direction / len;
  const Vector3 axisVector = capsule.p1 - capsule.p0;
  Vector3 a = axisVector;
  const float axisLength = a.unitize(1e-6f);
  Vector3 e1, e2, n = a;
  Vector3::perpendicularBasis(e1, e2, n, true);
  e2 = a.cross(e1);
  Vector3 d(e1.dot(u), e2.dot(u), a.dot(u));
  const float dirLength = d.unitize(1e-6f);
  const float k = 1.0f / dirLength;
  const Vector3 w = origin - capsule.p0;
  const float x = e1.dot(w), y = e2.dot(w), z = a.dot(w);
  const float r = capsule.radius;
  const float L = axisLength;

  float times[2];
  int count = 0;
  // Times are found along the unitized d; the factor k turns them into distances along u.
  const auto collect = [&](float t) {
    if (count < 2) times[count++] = t * k;
  };
  const auto noHit = [&]() {
    location = kQueryNoHit;
    return kQueryInf;
  };

  // Close to parallel with the axis, aq below would approach zero, so the end caps are met
  // directly: at this distance from the axis the capsule spans z from -o to L + o. Starting at z =
  // -5 with o = 1 and L = 2, the crossings are 4 and 8.
  if (std::fabs(d.z) >= 0.999999f || dirLength < 1e-6f) {
    const float nAlong = axisVector.dot(u);
    const float disc = r * r - x * x - y * y;
    if (disc < 0.0f || nAlong == 0.0f) return noHit();
    const float o = std::sqrt(disc);
    if (nAlong < 0.0f) {
      collect(z + o);
      collect(z - L - o);
    } else {
      collect(-(z + o));
      collect(L - z + o);
    }
  } else {
    const float aq = d.x * d.x + d.y * d.y;
    const float b = x * d.x + y * d.y;
    const float c = x * x + y * y - r * r;
    const float disc = b * b - aq * c;
    // Both end spheres fit inside the infinite cylinder, so a line that misses the cylinder misses
    // them too.
    if (disc < 0.0f) return noHit();
    const auto onSide = [&](float t) {
      const float h = z + d.z * t;
      return 0.0f <= h && h <= L;
    };
    if (disc > 0.0f) {
      const float s = std::sqrt(disc);
      const float t1 = (-b - s) / aq;
      if (onSide(t1)) collect(t1);
      const float t2 = (s - b) / aq;
      if (onSide(t2)) collect(t2);
    } else if (onSide(-b / aq)) {
      // A tangent to the side only touches it.
      return noHit();
    }
    // d has unit length, so the sphere's quadratic has a leading coefficient of 1, and b and c
    // only need their z terms added. Roots above z = 0 are dropped, as that half of the sphere
    // lies inside the capsule.
    const float b0 = b + z * d.z;
    const float c0 = c + z * z;
    if (count < 2) {
      const float disc0 = b0 * b0 - c0;
      if (disc0 > 0.0f) {
        const float s = std::sqrt(disc0);
        const float ta = -b0 - s;
        if (z + d.z * ta <= 0.0f) collect(ta);
        const float tb = s - b0;
        if (count < 2 && z + d.z * tb <= 0.0f) collect(tb);
      } else if (disc0 == 0.0f && z - d.z * b0 <= 0.0f) {
        collect(-b0);
      }
    }
    if (count < 2) {
      // The same terms moved to the sphere at z = L, derived from b0 and c0 instead of from a new
      // offset vector.
      const float b1 = b0 - L * d.z;
      const float c1 = c0 + (L - 2.0f * z) * L;
      const float disc1 = b1 * b1 - c1;
      if (disc1 > 0.0f) {
        const float s = std::sqrt(disc1);
        const float ta = -b1 - s;
        if (z + d.z * ta >= L) collect(ta);
        const float tb = s - b1;
        if (count < 2 && z + d.z * tb >= L) collect(tb);
      } else if (disc1 == 0.0f && z - d.z * b1 >= L) {
        collect(-b1);
      }
    }
    if (count < 2) return noHit();
  }

  float kept[2];
  int keptCount = 0;
  for (int i = 0; i < count; ++i) {
    if (times[i] >= 0.0f) kept[keptCount++] = times[i];
  }
  // An origin inside has one crossing behind it and a capsule behind the origin has two, so both
  // cases are misses.
  if (keptCount != 2) return noHit();
  const Vector3 p0 = origin + u * kept[0];
  const Vector3 p1 = origin + u * kept[1];
  // The crossings were gathered surface by surface, not in order of distance, so the nearer must
  // be picked here.
  const float dist0 = (p0 - origin).squaredLength();
  const float dist1 = (p1 - origin).squaredLength();
  const Vector3& hit = dist0 > dist1 ? p1 : p0;
  if (normal) {
    // Clamping to the segment makes the normal on an end cap point away from that cap's centre.
    // LineSegment needs the full axisVector here, not the unit a.
    const LineSegment axisSegment(capsule.p0, axisVector);
    const Vector3& from = FFlag::FixCapsuleCollisionSurfaceNormal.get() ? hit : origin;
    *normal = queryUnitOf(from - axisSegment.closestPoint(from));
  }
  location = hit;
  return std::sqrt(dist0 > dist1 ? dist1 : dist0) / len;
}

}  // namespace Intersection

// Unlike rayPlane, this accepts both sides of the plane and negative t. A line parallel to the
// plane gives no hit, even when it lies in the plane.
Vector3 Line::intersectPlane(const Plane& plane) const {
  const Vector3& n = plane.normal;
  const float d = -plane.distance;
  const float nd = (n.y * direction_.y + n.x * direction_.x) + n.z * direction_.z;
  if (nd == 0.0f) return kQueryNoHit;
  const float t = -(((n.x * point_.x + n.y * point_.y) + n.z * point_.z) + d) / nd;
  return point_ + direction_ * t;
}

// There is no division by the squared length, so the result is the projection only when direction_
// has unit length.
Vector3 Line::closestPoint(const Vector3& q) const {
  const Vector3 w = q - point_;
  const float t = (w.x * direction_.x + w.y * direction_.y) + (q.z - point_.z) * direction_.z;
  return point_ + direction_ * t;
}

Vector3 LineSegment::closestPoint(const Vector3& q) const {
  const Vector3 w = q - origin;
  const float f = (w.x * direction.x + w.y * direction.y) + w.z * direction.z;
  const float h =
      (direction.x * direction.x + direction.y * direction.y) + direction.z * direction.z;
  if (h == 0.0f) return origin;
  if (f >= 0.0f && f <= h) return origin + direction * (f * (1.0f / h));
  // The projection falls outside the segment, so the answer is an end: the one nearer to q.
  if ((w - direction).squaredLength() > w.squaredLength()) return origin;
  return origin + direction;
}

Vector3 LineSegment::endPoint(int i) const { return i == 1 ? origin + direction : origin; }

// Treats the sphere as solid: touching counts, and so does a segment wholly inside.
bool LineSegment::intersectsSphere(const Sphere& sphere) const {
  const Vector3 c = closestPoint(sphere.center);
  return sphere.radius * sphere.radius >= (c - sphere.center).squaredLength();
}

// With a RAND_MAX of 2^31 - 1 the factor lies in 0 to just under 1, and narrowing to float can
// round it up to 1, so the end point is possible. Each call advances the process-wide rand()
// sequence.
Vector3 LineSegment::randomPoint() const {
  const float r = static_cast<float>(static_cast<double>(std::rand()) * 0x1p-31);
  return origin + direction * r;
}

// Takes two end points, while LineSegment takes an origin and a direction. length_ is cached here
// and used by closestPoint, so code that changes direction must update it too.
LineSegment2D::LineSegment2D(const Vector2& a, const Vector2& b) : origin(a), direction(b - a) {
  length_ = std::sqrt(direction.x * direction.x + direction.y * direction.y);
}

Vector2 LineSegment2D::endPoint(int i) const { return i == 0 ? origin : origin + direction; }

Vector2 LineSegment2D::closestPoint(const Vector2& p) const {
  if (length_ == 0.0f || fuzzyZero(length_)) return origin;
  const float t = -((origin - p).dot(direction)) / (length_ * length_);
  if (t < 0.0f) return origin;
  if (t > 1.0f) return origin + direction;
  return origin + direction * t;
}

float LineSegment2D::distance(const Vector2& p) const { return (closestPoint(p) - p).length(); }

// Shared end points are answered first, exactly and without division, which also covers parallel
// segments that meet there. Otherwise s is the position along other and r the position along this
// segment; both must lie in 0 to 1.
Vector2 LineSegment2D::intersection(const LineSegment2D& other) const {
  if (origin == other.origin) return origin;
  if (origin == other.origin + other.direction) return origin;
  if (origin + direction == other.origin) return other.origin;
  Vector2 ao = origin, ad = direction, bo = other.origin, bd = other.direction;
  // Swapping x and y on all four vectors keeps the slope k finite for a vertical segment. s and r
  // do not change under the swap, so the result can use the unswapped members.
  if (ad.x == 0.0f) {
    ao = ao.yx();
    ad = ad.yx();
    bo = bo.yx();
    bd = bd.yx();
  }
  const float k = ad.y / ad.x;
  const Vector2 w = bo - ao;
  const float s = (w.x * k - w.y) / (bd.y - k * bd.x);
  const Vector2 none(kQueryInf, kQueryInf);
  // Parallel segments divide by zero, giving an infinite s, or NaN if they are collinear; the
  // finite test turns both into no crossing.
  if (!std::isfinite(s) || s < 0.0f || s > 1.0f) return none;
  const float r = (s * bd.x + w.x) / ad.x;
  if (r < 0.0f || r > 1.0f) return none;
  return origin + direction * r;
}

}  // namespace ZVT
