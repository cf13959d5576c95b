/*
 * Checks the queries on small shapes whose answers can be worked out by hand, mostly with exact
 * comparison because the inputs and results are simple binary fractions. Tolerances appear where
 * roots or reciprocals bring in rounding. Outputs are often preset to odd values such as 9 or 7,
 * so that a test can tell what a call left untouched. The inline box test is also compared with
 * the plain one on random rays, and the capsule normal is checked with its flag on and off.
 */
#include "engine/math/ray_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "engine/math/math_test_util.h"

// The flag is defined in ray_queries.cc; this makes it visible here, so that the capsule test can
// read and switch it.
ZVT_DECLARE_FFLAG(FixCapsuleCollisionSurfaceNormal)

namespace ZVT {
namespace {

constexpr float kQueryTestInf = std::numeric_limits<float>::infinity();
const Vector3 kQueryTestMiss(kQueryTestInf, kQueryTestInf, kQueryTestInf);

TEST(MathRayQueries, OneSidedPlane) {
  const Plane floor({0, 0, 1}, 0);
  Vector3 location, normal(9, 9, 9);
  EXPECT_EQ(Intersection::rayPlane({0, 0, 5}, {0, 0, -1}, floor, location, &normal), 5.0f);
  EXPECT_EQ(location, Vector3(0, 0, 0));
  EXPECT_EQ(normal, Vector3(0, 0, 1));
  normal = Vector3(9, 9, 9);
  EXPECT_EQ(Intersection::rayPlane({0, 0, 5}, {0, 0, 1}, floor, location, &normal), kQueryTestInf);
  EXPECT_EQ(location, kQueryTestMiss);
  EXPECT_EQ(normal, Vector3(9, 9, 9));  // not written on a miss
  // With the normal turned round, the origin is 5 below the plane and the ray travels along the
  // normal, so the same ray now misses.
  EXPECT_EQ(Intersection::rayPlane({0, 0, 5}, {0, 0, -1}, Plane({0, 0, -1}, 0), location),
            kQueryTestInf);
  // The ray runs parallel to the plane, yet starting on it is enough for a hit at time 0.
  EXPECT_EQ(Intersection::rayPlane({3, 4, 0}, {1, 0, 0}, floor, location, &normal), 0.0f);
  EXPECT_EQ(location, Vector3(3, 4, 0));
  // Fuzzily on the plane counts as on it.
  EXPECT_EQ(Intersection::rayPlane({0, 0, 1e-6f}, {0, 0, 1}, floor, location), 0.0f);
}

TEST(MathRayQueries, SlabTests) {
  const Extents box({0, 0, 0}, {1, 1, 1});
  Vector3 location, normal(9, 9, 9);
  // Starts as true so that the false expected below must come from the call.
  bool inside = true;
  EXPECT_TRUE(
      Intersection::rayExtents({-2, 0.5f, 0.5f}, {1, 0, 0}, box, location, inside, &normal));
  EXPECT_FALSE(inside);
  EXPECT_EQ(location, Vector3(0, 0.5f, 0.5f));
  EXPECT_EQ(normal, Vector3(-1, 0, 0));
  EXPECT_EQ(Intersection::rayExtentsDistance({-2, 0.5f, 0.5f}, {1, 0, 0}, box, location, inside),
            2.0f);
  location = Vector3(7, 7, 7);
  // The x candidate is 2 / -1 = -2, so the largest entry is the -1 of an axis without a candidate,
  // and the test fails after x has been written but before y and z are.
  EXPECT_FALSE(Intersection::rayExtents({-2, 0.5f, 0.5f}, {-1, 0, 0}, box, location, inside));
  EXPECT_EQ(location.x, 0.0f);  // written as far as the test got
  normal = Vector3(9, 9, 9);
  EXPECT_FALSE(
      Intersection::rayExtents({0.5f, 0.5f, 0.5f}, {1, 0, 0}, box, location, inside, &normal));
  EXPECT_TRUE(inside);
  EXPECT_EQ(location, Vector3(0.5f, 0.5f, 0.5f));
  EXPECT_EQ(normal, Vector3(9, 9, 9));
  EXPECT_EQ(Intersection::rayExtentsDistance({0.5f, 0.5f, 0.5f}, {1, 0, 0}, box, location, inside),
            kQueryTestInf);

  const Vector3 center(0.5f, 0.5f, 0.5f);
  // The squared half diagonal of the unit box, 3 * 0.25. The sphere through the corners encloses
  // the box, so the pre-test does not discard rays that would hit it.
  const float radius2 = 0.75f;
  const Ray fromInside({0.5f, 0.5f, 0.5f}, {1, 0, 0});
  // The infinite reciprocals belong to zero direction components, which the function skips before
  // multiplying.
  EXPECT_TRUE(Intersection::rayExtentsFast(fromInside, {1, kQueryTestInf, kQueryTestInf}, box,
                                           center, radius2, location, inside));
  EXPECT_TRUE(inside);
  const Ray hit({-2, 0.5f, 0.5f}, {1, 0, 0});
  EXPECT_TRUE(Intersection::rayExtentsFast(hit, {1, kQueryTestInf, kQueryTestInf}, box, center,
                                           radius2, location, inside));
  EXPECT_EQ(location, Vector3(0, 0.5f, 0.5f));
  const Ray away({-2, 0.5f, 0.5f}, {-1, 0, 0});
  // The sphere test rejects this one: the centre is 2.5 behind the origin, and 6.25 exceeds the
  // squared radius 0.75. That path must still set inside to false.
  EXPECT_FALSE(Intersection::rayExtentsFast(away, {-1, kQueryTestInf, kQueryTestInf}, box, center,
                                            radius2, location, inside));
  EXPECT_FALSE(inside);

  // Against the plain slab test on random rays: the same answers.
  Random random(51);
  // Origins are drawn from a cube around the unit box, so the rays can start inside as well as
  // outside.
  for (int i = 0; i < 2000; ++i) {
    Vector3 o(random.nextFloatInRange(-3, 4), random.nextFloatInRange(-3, 4),
              random.nextFloatInRange(-3, 4));
    Vector3 d = Vector3::randomUnit(random);
    const Vector3 reciprocal(1 / d.x, 1 / d.y, 1 / d.z);
    Vector3 fastLocation, slowLocation;
    bool fastInside, slowInside;
    const bool fast = Intersection::rayExtentsFast(Ray(o, d), reciprocal, box, center, radius2,
                                                   fastLocation, fastInside);
    const bool slow = Intersection::rayExtents(o, d, box, slowLocation, slowInside);
    // The two functions differ for an origin inside: the fast one returns true, the plain one
    // false with slowInside set. The || brings them to the same meaning.
    EXPECT_EQ(fast, slow || slowInside) << o.toString() << " " << d.toString();
    // Locations are compared only on a hit, since a miss can leave them partly written. The
    // tolerance allows for multiplying by a reciprocal instead of dividing.
    if (slow) {
      EXPECT_TRUE(MathTest::near3(fastLocation, slowLocation, 1e-4));
    }
  }
}

TEST(MathRayQueries, Spheres) {
  const Sphere unit({0, 0, 0}, 1);
  Vector3 location, normal;
  EXPECT_EQ(Intersection::raySphere({0, 0, -5}, {0, 0, 2}, unit, location, &normal), 2.0f);
  EXPECT_EQ(location, Vector3(0, 0, -1));
  EXPECT_EQ(normal, Vector3(0, 0, -1));
  // From the centre, solid answers 0 at once, while the hollow call below gives the exit: a
  // distance of 1 over a direction of length 2, so 0.5.
  EXPECT_EQ(Intersection::raySphere({0, 0, 0}, {0, 0, 2}, unit, location, &normal, true), 0.0f);
  EXPECT_EQ(location, Vector3(0, 0, 0));
  EXPECT_EQ(Intersection::raySphere({0, 0, 0}, {0, 0, 2}, unit, location, &normal, false), 0.5f);
  EXPECT_EQ(location, Vector3(0, 0, 1));
  EXPECT_EQ(Intersection::raySphere({0, 0, -5}, {0, 0, -1}, unit, location), kQueryTestInf);
  EXPECT_EQ(location, kQueryTestMiss);
  // The line passes 2 from the centre: the squared distance is 29 - 25 = 4, more than the squared
  // radius 1.
  EXPECT_EQ(Intersection::raySphere({0, 2, -5}, {0, 0, 1}, unit, location), kQueryTestInf);
}

TEST(MathRayQueries, BoxesQuadsAndTriangles) {
  const Box box(Vector3(0, 0, 0), Vector3(1, 1, 1));
  Vector3 location, normal;
  EXPECT_EQ(Intersection::rayBox({-5, 0.5f, 0.5f}, {1, 0, 0}, box, location, &normal), 5.0f);
  EXPECT_EQ(location, Vector3(0, 0.5f, 0.5f));
  EXPECT_EQ(normal, Vector3(-1, 0, 0));
  EXPECT_EQ(Intersection::rayBox({0.5f, 0.5f, 5}, {0, 0, -1}, box, location, &normal), 4.0f);
  EXPECT_EQ(normal, Vector3(0, 0, 1));
  // From inside, the one-sided faces all miss. Face 0 leaves the infinite location, and the normal
  // keeps the zero it was given before the faces were tried.
  EXPECT_EQ(Intersection::rayBox({0.5f, 0.5f, 0.5f}, {0, 0, -1}, box, location, &normal),
            kQueryTestInf);
  EXPECT_EQ(location, kQueryTestMiss);
  EXPECT_EQ(normal, Vector3(0, 0, 0));

  float w[3];
  const Vector3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0), n(0, 0, 1);
  EXPECT_TRUE(Intersection::pointInTriangle(a, b, c, n, {0.5f, 0, 0}, w));  // on an edge
  EXPECT_TRUE(Intersection::pointInTriangle(a, b, c, n, {1, 0, 0}, w));     // a corner
  EXPECT_EQ(w[1], 1.0f);
  // The first weight is 0.16 - 0.36 = -0.2, so the test stops there.
  EXPECT_FALSE(Intersection::pointInTriangle(a, b, c, n, {0.6f, 0.6f, 0}, w));
  EXPECT_TRUE(Intersection::pointInTriangle(a, a, a, n, a, w));  // degenerate: only the corner
  // With no area the comparison is exact in all three coordinates, so even this tiny offset in z
  // fails.
  EXPECT_FALSE(Intersection::pointInTriangle(a, a, a, n, {0, 0, 1e-9f}, w));
  // This point lies on the diagonal shared by the two triangles.
  EXPECT_TRUE(Intersection::pointInQuad(a, b, {1, 1, 0}, c, n, {0.9f, 0.9f, 0}));
  // Here y is greater than x, so the first triangle rejects the point and the second has to accept
  // it.
  EXPECT_EQ(Intersection::rayQuad({0.2f, 0.7f, 3}, {0, 0, -1}, a, b, {1, 1, 0}, c, location), 3.0f);
  EXPECT_EQ(Intersection::rayQuad({1.2f, 0.7f, 3}, {0, 0, -1}, a, b, {1, 1, 0}, c, location),
            kQueryTestInf);
}

TEST(MathRayQueries, Capsules) {
  // Radius 1 around an axis from z = 0 to z = 2, so the whole capsule reaches from z = -1 to z =
  // 3.
  const Capsule capsule({0, 0, 0}, {0, 0, 2}, 1);
  Vector3 location, normal;
  EXPECT_NEAR(Intersection::rayCapsule({-5, 0, 1}, {1, 0, 0}, capsule, location, &normal), 4.0f,
              1e-5f);
  EXPECT_TRUE(MathTest::near3(location, {-1, 0, 1}));
  // The hit is still 4 away, but the direction has length 2, so the time halves.
  EXPECT_NEAR(Intersection::rayCapsule({-5, 0, 1}, {2, 0, 0}, capsule, location), 2.0f, 1e-5f);
  // The origin is inside, so one of the two crossings lies behind it and the result is a miss.
  EXPECT_EQ(Intersection::rayCapsule({0, 0, 1}, {1, 0, 0}, capsule, location), kQueryTestInf);
  // Runs along the axis, which takes the parallel branch.
  EXPECT_NEAR(Intersection::rayCapsule({0, 0, -5}, {0, 0, 1}, capsule, location), 4.0f, 1e-5f);
  EXPECT_TRUE(MathTest::near3(location, {0, 0, -1}));
  // At y = 1 the ray only grazes the side, which counts as a miss.
  EXPECT_EQ(Intersection::rayCapsule({-5, 1, 1}, {1, 0, 0}, capsule, location), kQueryTestInf);
  EXPECT_EQ(location, kQueryTestMiss);

  // The normal at the hit, with the flag on (the default) and off.
  EXPECT_TRUE(FFlag::FixCapsuleCollisionSurfaceNormal.get());
  // At t = 4 this ray is at (-1, 0, 2), on the seam between side and upper cap, where the normal
  // is still horizontal. Its direction is not of unit length, so the time also checks the scaling.
  const Vector3 o(-5, 0, 10), d(1, 0, -2);
  EXPECT_NEAR(Intersection::rayCapsule(o, d, capsule, location, &normal), 4.0f, 1e-3f);
  EXPECT_TRUE(MathTest::near3(location, {-1, 0, 2}, 1e-3));
  EXPECT_TRUE(MathTest::near3(normal, {-1, 0, 0}, 1e-3));
  {
    const FLog::testing::ScopedFlag off(FFlag::FixCapsuleCollisionSurfaceNormal, false);
    Intersection::rayCapsule(o, d, capsule, location, &normal);
    // The axis point nearest to the origin is (0, 0, 2), so the vector is (-5, 0, 8) over its
    // length of about 9.43.
    EXPECT_TRUE(MathTest::near3(normal, {-0.53f, 0, 0.848f}, 2e-3)) << normal.toString();
  }
}

TEST(MathRayQueries, LinesAndSegments) {
  const Line line({0, 0, 1}, {0, 0, 1});
  EXPECT_EQ(line.intersectPlane(Plane({0, 0, 1}, -3)), Vector3(0, 0, -3));  // behind, two-sided
  EXPECT_EQ(Line({0, 0, 1}, {1, 0, 0}).intersectPlane(Plane({0, 0, 1}, 0)), kQueryTestMiss);
  EXPECT_EQ(line.closestPoint({4, 5, 6}), Vector3(0, 0, 6));

  const LineSegment segment({0, 0, 0}, {2, 0, 0});
  EXPECT_EQ(segment.closestPoint({5, 1, 0}), Vector3(2, 0, 0));
  EXPECT_EQ(segment.closestPoint({-5, 1, 0}), Vector3(0, 0, 0));
  EXPECT_EQ(segment.closestPoint({1, 1, 0}), Vector3(1, 0, 0));
  EXPECT_EQ(LineSegment({3, 3, 3}, {0, 0, 0}).closestPoint({5, 1, 0}), Vector3(3, 3, 3));
  // In 3-D only index 1 means the far end; the 2-D version further down treats any index but 0
  // that way.
  EXPECT_EQ(segment.endPoint(2), Vector3(0, 0, 0));
  EXPECT_EQ(segment.endPoint(1), Vector3(2, 0, 0));
  // The sphere just touches the segment, which counts; half a unit higher it no longer does.
  EXPECT_TRUE(segment.intersectsSphere(Sphere({1, 1, 0}, 1)));
  EXPECT_FALSE(segment.intersectsSphere(Sphere({1, 1.5f, 0}, 1)));
  for (int i = 0; i < 20; ++i) {
    const Vector3 p = segment.randomPoint();
    EXPECT_TRUE(p.x >= 0 && p.x <= 2 && p.y == 0);
  }

  const LineSegment2D ab({0, 0}, {2, 2});
  EXPECT_EQ(ab.length(), std::sqrt(8.0f));
  EXPECT_EQ(ab.endPoint(2), Vector2(2, 2));
  // Both parameters come out as 0.5, halfway along each diagonal.
  EXPECT_TRUE(MathTest::near2(ab.intersection(LineSegment2D({0, 2}, {2, 0})), {1, 1}));
  // Parallel segments: the divisor is 0, so s is infinite and is rejected.
  EXPECT_EQ(ab.intersection(LineSegment2D({0, 1}, {2, 3})), Vector2(kQueryTestInf, kQueryTestInf));
  // The first segment is vertical, which exercises the swap of x and y.
  EXPECT_TRUE(MathTest::near2(
      LineSegment2D({0, 0}, {0, 2}).intersection(LineSegment2D({-1, 1}, {1, 1})), {0, 1}));
  EXPECT_EQ(ab.intersection(LineSegment2D({0, 0}, {5, -7})), Vector2(0, 0));
  EXPECT_TRUE(MathTest::near2(ab.closestPoint({2, 0}), {1, 1}));
  EXPECT_EQ(ab.closestPoint({5, 4}), Vector2(2, 2));
  EXPECT_EQ(ab.closestPoint({-3, -1}), Vector2(0, 0));
  // A segment without length answers with its origin instead of dividing by zero.
  EXPECT_EQ(LineSegment2D({1, 1}, {1, 1}).closestPoint({4, 0}), Vector2(1, 1));
  EXPECT_FLOAT_EQ(ab.distance({2, 0}), std::sqrt(2.0f));
}

}  // namespace
}  // namespace ZVT
