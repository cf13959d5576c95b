/*
 * Pins down what lines and planes hold after being built from raw input, degenerate input
 * included, where NaN or non-finite components are the expected result. Values that come out exact
 * in float are compared with EXPECT_EQ, rounded ones with near3, nearRel or a tolerance. No test
 * depends on another.
 */
#include "engine/math/line_plane_sphere.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/math/math_test_util.h"
#include "engine/math/numeric.h"

namespace ZVT {
namespace {

using MathTest::near3;
using MathTest::nearRel;

TEST(MathLinePlane, LineNormalisesItsDirection) {
  const Line line({1, 2, 3}, {0, 0, 2});
  EXPECT_EQ(line.direction(), Vector3(0, 0, 1));
  EXPECT_EQ(line.point(), Vector3(1, 2, 3));
  EXPECT_TRUE(isNaN(Line({0, 0, 0}, {0, 0, 0}).direction()));
}

TEST(MathLinePlane, PlaneConstructors) {
  // The length of (0, 0, 2) is 2 and divides both parts: the normal becomes (0, 0, 1) and the
  // distance 4 / 2 = 2. getEquation therefore returns d = −2, not the −4 passed in.
  const Plane eq = Plane::fromEquation(0, 0, 2, -4);
  EXPECT_EQ(eq.normal, Vector3(0, 0, 1));
  EXPECT_EQ(eq.distance, 2.0f);
  float a, b, c, d;
  eq.getEquation(a, b, c, d);
  EXPECT_EQ(d, -2.0f);
  double da, db, dc, dd;
  eq.getEquation(da, db, dc, dd);
  EXPECT_EQ(dd, -2.0);

  const Plane np = Plane::fromNormalAndPoint({0, 3, 0}, {5, 2, 7});
  EXPECT_EQ(np.normal, Vector3(0, 1, 0));
  EXPECT_EQ(np.distance, 2.0f);

  const Plane three = Plane::fromPoints({0, 0, 1}, {1, 0, 1}, {0, 1, 1});
  EXPECT_TRUE(near3(three.normal, {0, 0, 1}));
  EXPECT_FLOAT_EQ(three.distance, 1.0f);
  // The edges (1, 1, 1) and (2, 2, 2) are parallel, so their cross product is zero and has no
  // direction to normalise.
  EXPECT_TRUE(isNotFinite(Plane::fromPoints({0, 0, 0}, {1, 1, 1}, {2, 2, 2}).normal));

  Plane flipped = three;
  flipped.flip();
  EXPECT_TRUE(near3(flipped.normal, {0, 0, -1}));
  EXPECT_FLOAT_EQ(flipped.distance, -1.0f);
}

TEST(MathLinePlane, HomogeneousPointsTable) {
  struct Case {
    Vector4 a, b, c;
    Vector3 normal;
    float distance;
  };
  // The same plane z = 1 from points and from directions in it, in every
  // order the rotation has to sort out.
  const Vector4 p0(0, 0, 1, 1), p1(1, 0, 1, 1), p2(0, 1, 1, 1);
  const Vector4 dx(1, 0, 0, 0), dy(0, 1, 0, 0);
  const Case cases[] = {
      {p0, p1, p2, {0, 0, 1}, 1}, {p0, p1, dy, {0, 0, 1}, 1}, {dy, p0, p1, {0, 0, 1}, 1},
      {p0, dx, dy, {0, 0, 1}, 1}, {dx, dy, p0, {0, 0, 1}, 1}, {dx, p0, dy, {0, 0, 1}, 1},
  };
  for (const Case& c : cases) {
    const Plane plane = Plane::fromHomogeneousPoints(c.a, c.b, c.c);
    // Argument order can turn the normal round, which negates the distance too, so only magnitudes
    // are compared.
    EXPECT_TRUE(near3(plane.normal.abs(), c.normal));
    EXPECT_TRUE(nearRel(std::fabs(plane.distance), c.distance));
  }
}

TEST(MathLinePlane, ThreeDirectionsGiveNoPlaneAndStop) {
  // Every w = 0: no order of the three makes a point first. This looped for
  // ever; it now ends with the NaN plane collinear points give.
  const Plane plane = Plane::fromHomogeneousPoints({1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0});
  EXPECT_TRUE(isNaN(plane.normal));
  EXPECT_TRUE(std::isnan(plane.distance));
}

TEST(MathLinePlane, DirectionHelpers) {
  Vector3 u, w;
  Vector3 n(0, 0, 1);
  Vector3::perpendicularBasis(u, w, n, true);
  EXPECT_EQ(u, Vector3(0, 1, 0));
  EXPECT_EQ(w, Vector3(-1, 0, 0));
  Vector3 n2(0, 5, 0);
  Vector3::perpendicularBasis(u, w, n2, false);
  EXPECT_EQ(n2, Vector3(0, 1, 0));
  EXPECT_NEAR(u.dot(n2), 0, 1e-6);
  EXPECT_NEAR(w.dot(u), 0, 1e-6);
  EXPECT_NEAR(w.length(), 1, 1e-6);

  // With the unit normal n = (0, 1, 0), v·n is −1. The first result is 2(v·n)n − v, the second v −
  // 2(v·n)n = (1, 1, 0) at unit length.
  EXPECT_TRUE(near3(Vector3::reflect({1, -1, 0}, {0, 2, 0}), {-1, -1, 0}));
  EXPECT_TRUE(near3(Vector3::mirrorDirection({1, -1, 0}, {0, 2, 0}), {0.7071068f, 0.7071068f, 0}));
}

}  // namespace
}  // namespace ZVT
