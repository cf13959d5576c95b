/*
 * Checks rays, slope classes, box-face planes and spheres against small cases whose answers can be
 * worked out by hand. Each test builds its own shapes and shares only the two miss constants, so
 * order does not matter. EXPECT_EQ is used for results that must be exact, such as misses and
 * clamps, while near3 and the float macros leave room for rounding.
 */
#include "engine/math/ray.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "engine/math/box.h"
#include "engine/math/cframe.h"
#include "engine/math/math_test_util.h"
#include "engine/math/normal_id.h"

namespace ZVT {
namespace {

using MathTest::near3;

constexpr float kRayTestInf = std::numeric_limits<float>::infinity();
// Infinities compare equal to themselves, so EXPECT_EQ can match a miss exactly; a tolerance on
// differences would meet inf − inf, which is NaN.
const Vector3 kRayTestMiss{kRayTestInf, kRayTestInf, kRayTestInf};

TEST(MathRay, ClosestPoints) {
  const Ray ray({1, 0, 0}, {0, 0, 0});
  const Vector3d origin = ray.closestPoint({5, 5, 5});
  EXPECT_EQ(origin.x, 1.0);
  EXPECT_EQ(origin.z, 0.0);
  // The direction has length 2, so the cases show that its length is divided out: for (3, 4, 0)
  // the parameter is 6 / 4 = 1.5 and x is 1.5 · 2 = 3. The point at x = −3 projects behind the
  // start and is held at the origin.
  const Ray forward({0, 0, 0}, {2, 0, 0});
  const Vector3d behind = forward.closestPoint({-3, 1, 0});
  EXPECT_EQ(behind.x, 0.0);
  const Vector3d along = forward.closestPoint({3, 4, 0});
  EXPECT_DOUBLE_EQ(along.x, 3.0);
  EXPECT_DOUBLE_EQ(forward.distance({3, 4, 0}), 4.0);
  // A direction whose squared length is fuzzily zero counts as none.
  EXPECT_EQ(Ray({0, 0, 0}, {1e-3f, 0, 0}).closestPoint({5, 0, 0}).x, 0.0);
  EXPECT_NEAR(Ray({0, 0, 0}, {1e-2f, 0, 0}).closestPoint({5, 0, 0}).x, 5.0, 1e-6);

  const Ray a({0, 0, 0}, {1, 0, 0});
  const Ray b({5, 1, 3}, {0, 0, 1});
  EXPECT_TRUE(near3(a.closestPointToLine(b), {5, 0, 0}));
  EXPECT_EQ(a.closestPointToLine(Ray({0, 1, 0}, {1, 0, 0})), a.origin);
}

TEST(MathRay, PlaneCrossings) {
  const Plane floor({0, 0, 1}, 1);  // z = 1
  EXPECT_EQ(Ray({0, 0, 0}, {1, 0, 0}).intersectPlanePoint(floor), kRayTestMiss);
  EXPECT_TRUE(near3(Ray({0, 0, 0}, {0, 1, 1}).intersectPlanePoint(floor), {0, 1, 1}));
  EXPECT_EQ(Ray({0, 0, 0}, {0, 0, -1}).intersectPlanePoint(floor), kRayTestMiss);

  // Facing means that the direction runs against the normal. Here the two agree, so it is a miss.
  EXPECT_EQ(Ray({0, 0, 3}, {0, 0, 1}).intersectPlaneFacing(floor), kRayTestMiss);
  // No test on the sign of the time: the facing plane behind is found too.
  EXPECT_TRUE(near3(Ray({0, 0, 0}, {0, 0, -1}).intersectPlaneFacing(floor), {0, 0, 1}));

  Vector3 hit;
  EXPECT_TRUE(Ray({2, 0, 3}, {0, 0, -2}).intersectsPlane(floor, hit));
  EXPECT_TRUE(near3(hit, {2, 0, 1}));
  EXPECT_TRUE(Ray({0, 0, -5}, {0, 1, 1}).intersectsPlane(floor, hit));
  EXPECT_TRUE(near3(hit, {0, 6, 1}));
  // A miss overwrites hit, so an earlier result does not survive it.
  EXPECT_FALSE(Ray({0, 0, 3}, {0, 0, 1}).intersectsPlane(floor, hit));
  EXPECT_EQ(hit, kRayTestMiss);
  // An origin at infinity still has a side.
  EXPECT_FALSE(Ray({0, 0, kRayTestInf}, {0, 0, 1}).intersectsPlane(floor, hit));

  // The line crosses z = 1 at t = −2, behind the start, and that still counts; a parallel ray does
  // miss.
  EXPECT_TRUE(Ray({0, 0, 3}, {0, 0, 1}).intersectPlaneTwoSided(floor, hit));
  EXPECT_TRUE(near3(hit, {0, 0, 1}));
  EXPECT_FALSE(Ray({0, 0, 3}, {1, 0, 0}).intersectPlaneTwoSided(floor, hit));
  EXPECT_EQ(hit, kRayTestMiss);
}

TEST(MathRay, ConvexPolygon) {
  // Counterclockwise order seen from +z gives the +z normal. With true, a ray travelling along the
  // normal is rejected; with false, both directions pass.
  const std::vector<Vector3> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};  // +z
  Vector3 hit(9, 9, 9);
  EXPECT_TRUE(Ray({0.5f, 0.5f, 1}, {0, 0, -1}).intersectPolygon(square, true, hit));
  EXPECT_TRUE(near3(hit, {0.5f, 0.5f, 0}));
  EXPECT_FALSE(Ray({0.5f, 0.5f, -1}, {0, 0, 1}).intersectPolygon(square, true, hit));
  EXPECT_TRUE(Ray({0.5f, 0.5f, -1}, {0, 0, 1}).intersectPolygon(square, false, hit));
  EXPECT_FALSE(Ray({1.5f, 0.5f, 1}, {0, 0, -1}).intersectPolygon(square, false, hit));
  EXPECT_FALSE(Ray({0, 0, 1}, {0, 0, -1}).intersectPolygon({{0, 0, 0}, {1, 0, 0}}, false, hit));
}

TEST(MathRay, Reflect) {
  const Ray ray({0, 0, 1}, {1, 0, -1});
  const Ray out = ray.reflect({1, 0, 0}, {0, 0, 2});
  EXPECT_TRUE(near3(out.direction, {0.7071068f, 0, 0.7071068f}));
  // The start is lifted off the surface by a thousandth of the normal as passed, here of length 2,
  // plus the unit direction: z becomes 0.001 · (2 + 0.7071) ≈ 0.0027.
  EXPECT_TRUE(near3(out.origin, Vector3(1, 0, 0) + (Vector3(0, 0, 2) + out.direction) * 0.001f));
  const RaySlopes slopes = RaySlopes(ray.origin, ray.direction).reflect({1, 0, 0}, {0, 0, 2});
  EXPECT_EQ(slopes.classification, RaySlopes::POP);
}

TEST(MathRay, SlopeClassesAndValues) {
  struct Case {
    Vector3 d;
    int32_t cls;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Degenerate directions still get a class: the zero vector lands in OOP, a NaN in x in MPO, and
  // −0 is taken as zero, not as negative.
  const Case cases[] = {
      {{0, 0, -1}, 13}, {{1, -1, 0}, 24},    {{0, 0, 0}, RaySlopes::OOP},   {{-1, -1, -1}, 0},
      {{1, 1, 1}, 7},   {{-0.0f, 0, 1}, 12}, {{nan, 1, 0}, RaySlopes::MPO}, {{1, 0, 0}, 8},
      {{0, -1, 1}, 15}, {{-1, 0, 1}, 19},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaySlopes(Vector3(), c.d).classification, c.cls) << c.d;
  }
  const RaySlopes s({1, 2, 3}, {2, 4, -1});
  EXPECT_FLOAT_EQ(s.ii, 0.5f);
  EXPECT_FLOAT_EQ(s.yByX, 2.0f);
  // The c values are intercepts: cXY is y where x is 0, 2 − 1 · 2 = 0, and cZY is y where z is 0,
  // 2 − 3 · (−4) = 14.
  EXPECT_FLOAT_EQ(s.cXY, 2 - 1 * 2.0f);
  EXPECT_FLOAT_EQ(s.cZY, 2 - 3 * (4 / -1.0f));
  EXPECT_EQ(RaySlopes({0, 0, 0}, {0, 1, 0}).ii, kRayTestInf);
}

TEST(MathRay, TextForms) {
  const Ray ray({1, 2, 3}, {0, 0, 1});
  EXPECT_EQ(ray.toString(), "{1, 2, 3}, {0, 0, 1}");
  std::ostringstream out;
  out << ray;
  EXPECT_EQ(out.str(), "Ray((1, 2, 3), (0, 0, 1))");

  struct Case {
    const char* text;
    bool ok;
  };
  // Text before and between the braces is ignored, and ';' separates as well as ','. A missing
  // brace, a missing group or a group of two numbers fails.
  const Case cases[] = {
      {"{1, 2, 3}, {0, 0, 1}", true},
      {"x{1;2;3}y{0,0,1}", true},
      {"{1, 2, 3}", false},
      {"{1, 2}, {0, 0, 1}", false},
      {"1, 2, 3}, {0, 0, 1}", false},
      {"{1, 2, 3}, {0, 0, 1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Ray parsed;
    EXPECT_EQ(Ray::fromString(c.text, parsed), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed, ray) << c.text;
    }
  }
  Ray back;
  const Ray odd({-0.1f, 1e-30f, 3e38f}, {0.333333343f, -2, 0});
  ASSERT_TRUE(Ray::fromString(odd.toString(), back));
  EXPECT_EQ(back, odd);
}

TEST(MathRay, BoxFacePlanes) {
  const CoordinateFrame frame(Matrix3(), {10, 0, 0});
  const Vector3 size(2, 4, 6);
  struct Case {
    NormalId face;
    Vector3 normal;
    float distance;
  };
  // The half sizes are 1, 2 and 3 and the centre is at x = 10. Right lies at x = 11; Left lies at
  // x = 9 with normal −x, so its distance, normal · point, is −9.
  const Case cases[] = {{NormalId::Right, {1, 0, 0}, 11},  {NormalId::Top, {0, 1, 0}, 2},
                        {NormalId::Back, {0, 0, 1}, 3},    {NormalId::Left, {-1, 0, 0}, -9},
                        {NormalId::Bottom, {0, -1, 0}, 2}, {NormalId::Front, {0, 0, -1}, 3}};
  for (const Case& c : cases) {
    const Plane plane = Plane::boxFace(c.face, frame, size);
    EXPECT_TRUE(near3(plane.normal, c.normal)) << static_cast<int>(c.face);
    EXPECT_FLOAT_EQ(plane.distance, c.distance) << static_cast<int>(c.face);
  }
}

TEST(MathSphere, Predicates) {
  const Sphere s({0, 0, 0}, 2);
  EXPECT_TRUE(s.contains(Vector3(0, 2, 0)));
  EXPECT_FALSE(s.contains(Vector3(0, 2.01f, 0)));
  // Touching from inside counts, as centre distance 1 plus radius 1 is the outer radius 2. For
  // intersects, touching from outside counts too: 3 = 2 + 1.
  EXPECT_TRUE(s.contains(Sphere({1, 0, 0}, 1)));
  EXPECT_FALSE(s.contains(Sphere({1.1f, 0, 0}, 1)));
  EXPECT_FALSE(s.contains(Sphere({0, 0, 0}, 3)));
  EXPECT_TRUE(s.intersects(Sphere({3, 0, 0}, 1)));
  EXPECT_FALSE(s.intersects(Sphere({3.1f, 0, 0}, 1)));
  EXPECT_NEAR(Sphere({}, 1).volume(), 4.1887903f, 1e-6);
  EXPECT_NEAR(Sphere({}, 2).area(), 4 * 12.566371f, 1e-5);
  const Extents b = Sphere({1, 2, 3}, 1).bounds();
  EXPECT_EQ(b.min, Vector3(0, 1, 2));
  EXPECT_EQ(b.max, Vector3(2, 3, 4));
}

TEST(MathSphere, Merges) {
  Sphere big({0, 0, 0}, 5);
  big.merge(Sphere({1, 0, 0}, 1));
  EXPECT_EQ(big.center, Vector3(0, 0, 0));
  EXPECT_EQ(big.radius, 5.0f);

  Sphere small({1, 0, 0}, 1);
  small.merge(Sphere({0, 0, 0}, 5));
  EXPECT_EQ(small.center, Vector3(0, 0, 0));
  EXPECT_EQ(small.radius, 5.0f);

  Sphere a({0, 0, 0}, 1);
  a.merge(Sphere({4, 0, 0}, 1));
  EXPECT_TRUE(near3(a.center, {2, 0, 0}));
  EXPECT_FLOAT_EQ(a.radius, 3.0f);
}

}  // namespace
}  // namespace ZVT

namespace ZVT {
namespace {

TEST(MathRay, IntersectionTimes) {
  const Ray ray({0, 0, -5}, {0, 0, 1});
  EXPECT_FLOAT_EQ(ray.intersectionTime(Sphere({0, 0, 0}, 1)), 4.0f);
  EXPECT_EQ(ray.intersectionTime(Sphere({0, 3, 0}, 1)), kRayTestInf);
  const Ray inside({0, 0, 0}, {0, 0, 1});
  // With solid false the time is that of leaving through the surface, 1; with solid true the ray
  // is in the sphere from the start, so it is 0.
  EXPECT_FLOAT_EQ(inside.intersectionTime(Sphere({0, 0, 0}, 1), false), 1.0f);
  EXPECT_EQ(inside.intersectionTime(Sphere({0, 0, 0}, 1), true), 0.0f);

  EXPECT_FLOAT_EQ(ray.intersectionTime(Plane({0, 0, -1}, 1)), 4.0f);  // z = -1, facing the ray
  EXPECT_EQ(ray.intersectionTime(Plane({0, 0, 1}, 1)), kRayTestInf);  // one-sided

  const Box box(Vector3(-1, -1, -1), Vector3(1, 1, 1));
  EXPECT_FLOAT_EQ(ray.intersectionTime(box), 4.0f);
  // This 0 comes from the ray's own test of the start against the box edges, whereas the extents
  // case below relies on the inside flag.
  EXPECT_EQ(inside.intersectionTime(box), 0.0f);
  EXPECT_EQ(Ray({5, 5, 5}, {1, 0, 0}).intersectionTime(box), kRayTestInf);

  const Extents extents({-1, -1, -1}, {1, 1, 1});
  EXPECT_FLOAT_EQ(ray.intersectionTime(extents), 4.0f);
  EXPECT_EQ(inside.intersectionTime(extents), 0.0f);
  EXPECT_EQ(Ray({5, 5, 5}, {1, 0, 0}).intersectionTime(extents), kRayTestInf);
}

}  // namespace
}  // namespace ZVT
