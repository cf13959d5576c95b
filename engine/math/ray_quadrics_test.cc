#include "engine/math/ray_quadrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/math/math_test_util.h"
#include "base/runtime/random.h"

namespace ZVT {
namespace {

constexpr float kQuadricTestInf = std::numeric_limits<float>::infinity();

// How deep a point lies inside a shape: positive inside, about 0 on the
// surface, negative outside (an independent reading of each shape).
using Depth = std::function<float(const Vector3&)>;

float depthInCapsule(const Capsule& c, const Vector3& p) {
  const Vector3 axis = c.p1 - c.p0;
  const float t = std::clamp((p - c.p0).dot(axis) / axis.squaredLength(), 0.0f, 1.0f);
  return c.radius - (p - (c.p0 + axis * t)).length();
}

float depthInCylinder(const Cylinder& c, const Vector3& p) {
  const Vector3 axis = c.p1 - c.p0;
  const float length = axis.length();
  const Vector3 unit = axis / length;
  const float h = (p - c.p0).dot(unit);
  const float radial = (p - c.p0 - unit * h).length();
  return std::min({c.radius - radial, h, length - h});
}

float depthInCone(const Cone& c, const Vector3& p) {
  const float h = (p - c.apex).dot(c.axis);
  const float radial = (p - c.apex - c.axis * h).length();
  const float slant = std::sqrt(c.height * c.height + c.radius * c.radius);
  return std::min({h, c.height - h, (h * c.radius / c.height - radial) * c.height / slant});
}

// Random rays from outside towards the shape's neighbourhood (and some
// anywhere): the reported time is a point on the surface, and no point
// sampled before it lies inside; a miss has no point inside at all.
void checkFirstHits(const char* name, const Depth& depth, const Vector3& center,
                    const std::function<float(const Ray&)>& time, uint64_t seed) {
  Random random(seed);
  int hits = 0;
  for (int i = 0; i < 400; ++i) {
    Vector3 origin = center + Vector3::randomUnit(random) * random.nextFloatInRange(3, 6);
    if (depth(origin) > -1e-3f) continue;
    Vector3 aim = center + Vector3::randomUnit(random) * random.nextFloatInRange(0, 2);
    Vector3 d = i % 5 == 0 ? Vector3::randomUnit(random) : (aim - origin).direction();
    const Ray ray(origin, d);
    const float t = time(ray);
    const float end = t == kQuadricTestInf ? 20.0f : t;
    if (t != kQuadricTestInf) {
      ++hits;
      EXPECT_GT(t, 0.0f) << name;
      EXPECT_NEAR(depth(origin + d * t), 0.0f, 2e-3f)
          << name << " " << origin.toString() << " " << d.toString() << " t " << t;
    }
    for (int k = 1; k < 400; ++k) {
      const float s = end * static_cast<float>(k) / 400.0f;
      if (t != kQuadricTestInf && s > t - 2e-3f) break;
      const float inside = depth(origin + d * s);
      ASSERT_LT(inside, 2e-3f) << name << " " << origin.toString() << " " << d.toString() << " t "
                               << t << " inside at " << s;
    }
  }
  EXPECT_GT(hits, 100) << name;  // the aim makes most rays hit
}

TEST(MathRayQuadrics, FirstHitProperties) {
  const Capsule capsule({0.2f, -0.5f, 0.1f}, {1, 1.5f, -0.3f}, 0.7f);
  checkFirstHits(
      "capsule", [&](const Vector3& p) { return depthInCapsule(capsule, p); }, {0.6f, 0.5f, -0.1f},
      [&](const Ray& r) { return capsuleTime(r, capsule); }, 61);
  const Cylinder cylinder({0.2f, -0.5f, 0.1f}, {1, 1.5f, -0.3f}, 0.8f);
  checkFirstHits(
      "solid cylinder", [&](const Vector3& p) { return depthInCylinder(cylinder, p); },
      {0.6f, 0.5f, -0.1f}, [&](const Ray& r) { return solidCylinderTime(r, cylinder); }, 62);
  const Cone cone({0, 1, 0}, Vector3(0.2f, -1, 0.1f).direction(), 2, 0.8f);
  checkFirstHits(
      "cone", [&](const Vector3& p) { return depthInCone(cone, p); }, {0.1f, 0, 0.05f},
      [&](const Ray& r) { return coneTime(r, cone); }, 63);

  // The open cylinder's entry: on the side, and nothing before it within
  // the radius of the axis.
  const Vector3 unit = (cylinder.p1 - cylinder.p0).direction();
  const float length = (cylinder.p1 - cylinder.p0).length();
  const auto radialDepth = [&](const Vector3& p) {
    const Vector3 w = p - cylinder.p0;
    return cylinder.radius - (w - unit * w.dot(unit)).length();
  };
  Random random(64);
  int hits = 0;
  for (int i = 0; i < 300; ++i) {
    const Vector3 origin = Vector3(0.6f, 0.5f, -0.1f) + Vector3::randomUnit(random) * 5.0f;
    if (radialDepth(origin) > 0) continue;
    const Vector3 d =
        (Vector3(0.6f, 0.5f, -0.1f) + Vector3::randomUnit(random) - origin).direction();
    const Ray ray(origin, d);
    const float t = cylinderSideTime(ray, cylinder, CylinderRoot::Entry);
    if (t == kQuadricTestInf) continue;
    ++hits;
    const Vector3 hit = origin + d * t;
    EXPECT_NEAR(radialDepth(hit), 0.0f, 2e-3f);
    const float h = (hit - cylinder.p0).dot(unit);
    EXPECT_TRUE(h >= -1e-4f && h <= length + 1e-4f);
    EXPECT_LT(radialDepth(origin + d * (t * 0.5f)), 0.0f);
    const float exit = cylinderSideTime(ray, cylinder, CylinderRoot::Exit, true);
    EXPECT_GE(exit, t);
    EXPECT_NEAR(radialDepth(origin + d * exit), 0.0f, 2e-3f);
  }
  EXPECT_GT(hits, 50);
}

TEST(MathRayQuadrics, EdgeCases) {
  const Cylinder cylinder({0, 0, 0}, {0, 0, 2}, 1);
  // Through the middle from outside: the side's entry; the open form's exit.
  EXPECT_NEAR(solidCylinderTime(Ray({-5, 0, 1}, {1, 0, 0}), cylinder), 4.0f, 1e-5f);
  EXPECT_NEAR(cylinderSideTime(Ray({-5, 0, 1}, {1, 0, 0}), cylinder, CylinderRoot::Exit), 6.0f,
              1e-5f);
  EXPECT_EQ(cylinderSideTime(Ray({-5, 0, 3}, {1, 0, 0}), cylinder, CylinderRoot::Entry),
            kQuadricTestInf);
  EXPECT_NEAR(cylinderSideTime(Ray({-5, 0, 3}, {1, 0, 0}), cylinder, CylinderRoot::Entry, true),
              4.0f, 1e-5f);
  // Through a cap at a slant.
  const Vector3 slant = Vector3(0.1f, 0, -1).direction();
  EXPECT_NEAR(solidCylinderTime(Ray({0, 0, 5}, slant), cylinder), 3.0f / -slant.z, 1e-4f);

  const Capsule capsule({0, 0, 0}, {0, 0, 2}, 1);
  // Along the axis from beyond p0: the entry into the p0 hemisphere.
  EXPECT_NEAR(capsuleTime(Ray({0, 0, -5}, {0, 0, 1}), capsule), 4.0f, 1e-5f);
  EXPECT_NEAR(capsuleTime(Ray({0, 0, 7}, {0, 0, -1}), capsule), 4.0f, 1e-5f);
  // Farther than r from the axis segment: a miss before any quadratic.
  EXPECT_EQ(capsuleTime(Ray({-5, 1.5f, 1}, {1, 0, 0}), capsule), kQuadricTestInf);
  // From inside the cylindrical part: the exit.
  EXPECT_NEAR(capsuleTime(Ray({0, 0, 1}, {1, 0, 0}), capsule), 1.0f, 1e-5f);
  // A slanted entry through the side whose exit lies beyond p1: the side's
  // own entry point decides.
  const Vector3 up = Vector3(1, 0, 1).direction();
  EXPECT_NEAR(capsuleTime(Ray({-5, 0, -2.5f}, up), capsule), 4.0f * std::sqrt(2.0f), 1e-4f);

  const Cone cone({0, 0, 0}, {0, 0, 1}, 2, 1);
  // Looking at the base disc from outside gives the disc; without it the
  // ray goes on to touch the apex.
  EXPECT_NEAR(coneTime(Ray({0, 0, 5}, {0, 0, -1}), cone), 3.0f, 1e-5f);
  EXPECT_NEAR(coneTime(Ray({0, 0, 5}, {0, 0, -1}), cone, true), 5.0f, 1e-5f);
  // From the apex itself the root 0 is not accepted.
  EXPECT_NEAR(coneTime(Ray({0, 0, 0}, {0, 0, 1}), cone), 2.0f, 1e-5f);
  EXPECT_EQ(coneTime(Ray({0, 0, 0}, {0, 0, 1}), cone, true), kQuadricTestInf);
  EXPECT_NEAR(coneTime(Ray({-5, 0, 1}, {1, 0, 0}), cone), 4.5f, 1e-5f);
  EXPECT_EQ(coneTime(Ray({0, 0, -1}, {0, 0, -1}), cone), kQuadricTestInf);
  EXPECT_NEAR(coneTime(Ray({0.2f, 0, 4}, {0, 0, -1}), Cone({0, 0, 2}, {0, 0, 1}, 0, 1)), 2.0f,
              1e-5f);

  EXPECT_NEAR(sphereEntryTime(Ray({0, 0, -5}, {0, 0, 1}), {0, 0, 0}, 1), 4.0f, 1e-5f);
  EXPECT_EQ(sphereEntryTime(Ray({0, 0, 0}, {0, 0, 1}), {0, 0, 0}, 1), kQuadricTestInf);
  float tExit, tEntry = -9;
  EXPECT_FALSE(
      infiniteCylinderRoots(Ray({5, 5, 0}, {0, 0, 1}), {0, 0, 0}, {1, 0, 0}, 1, tExit, tEntry));
  EXPECT_EQ(tEntry, -9.0f);
}

// A ray parallel to the axis meets the cap it crosses, measured from that
// cap's own centre; from inside it leaves through the cap ahead.
TEST(MathRayQuadrics, SolidCylinderParallelRays) {
  const Cylinder cylinder({0, 0, 0}, {0, 0, 2}, 1);
  EXPECT_NEAR(solidCylinderTime(Ray({0.5f, 0, 5}, {0, 0, -1}), cylinder), 3.0f, 1e-5f);
  EXPECT_NEAR(solidCylinderTime(Ray({0.5f, 0, -5}, {0, 0, 1}), cylinder), 5.0f, 1e-5f);
  EXPECT_NEAR(solidCylinderTime(Ray({0.5f, 0, 1}, {0, 0, 1}), cylinder), 1.0f, 1e-5f);
  EXPECT_EQ(solidCylinderTime(Ray({1.5f, 0, 5}, {0, 0, -1}), cylinder), kQuadricTestInf);
  EXPECT_EQ(solidCylinderTime(Ray({0.5f, 0, 5}, {0, 0, 1}), cylinder), kQuadricTestInf);
}

}  // namespace
}  // namespace ZVT
