/*
 * Checks two overlap routines by area instead of by exact vertex lists, so neither the starting
 * vertex nor the winding of a result matters. The 2D intersection is compared with ClipperLib on
 * seeded random convex pairs, then given degenerate and disjoint input. The 3D facing overlap is
 * run on unit squares whose shared area can be worked out by hand, first in a horizontal plane and
 * then in a tilted one.
 */
#include "engine/math/polygon_overlap.h"

#include <gtest/gtest.h>

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/runtime/random.h"
#include "engine/math/math_test_util.h"

namespace ZVT {
namespace {

// Shoelace sum over the edges, wrapping from the last point to the first. For the unit square the
// terms are 0 + 1 + 1 + 0 = 2, so the area is 1. An empty ring skips the loop, so the modulo by
// its size is never reached, and gives 0.
double overlapArea2D(const std::vector<Vector2>& ring) {
  double twice = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Vector2& a = ring[i];
    const Vector2& b = ring[(i + 1) % ring.size()];
    // Widening before the multiplication keeps each product exact; a float product would be
    // rounded before the subtraction.
    twice += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return std::fabs(twice) / 2;
}

// The reference: the integer clipper, coordinates scaled by 10^6.
double clipperIntersectionArea(const std::vector<Vector2>& a, const std::vector<Vector2>& b) {
  constexpr double kScale = 1e6;
  auto path = [](const std::vector<Vector2>& ring) {
    ClipperLib::Path p;
    for (const Vector2& v : ring) {
      p.emplace_back(static_cast<ClipperLib::cInt>(std::llround(v.x * kScale)),
                     static_cast<ClipperLib::cInt>(std::llround(v.y * kScale)));
    }
    return p;
  };
  ClipperLib::Clipper clipper;
  clipper.AddPath(path(a), ClipperLib::ptSubject, true);
  clipper.AddPath(path(b), ClipperLib::ptClip, true);
  ClipperLib::Paths result;
  // The non-zero rule fills a ring whichever way it is wound, so clockwise inputs need no reversal
  // first.
  clipper.Execute(ClipperLib::ctIntersection, result, ClipperLib::pftNonZero,
                  ClipperLib::pftNonZero);
  double area = 0;
  for (const ClipperLib::Path& p : result) area += std::fabs(ClipperLib::Area(p));
  // Both coordinates were scaled, so the area carries the scale squared: a unit square measures
  // 1e12 in clipper units.
  return area / (kScale * kScale);
}

// A random convex polygon: sorted angles on an ellipse, either winding.
std::vector<Vector2> randomConvexPolygon(Random& random, bool clockwise) {
  const int n = 3 + static_cast<int>(random.nextInRange(0, 6));
  std::vector<float> angles;
  for (int i = 0; i < n; ++i) angles.push_back(random.nextFloat() * 2 * std::numbers::pi_v<float>);
  // Points taken in angular order around an ellipse form a convex ring that does not cross itself;
  // unsorted angles would give a star-like tangle.
  std::sort(angles.begin(), angles.end());
  if (clockwise) std::reverse(angles.begin(), angles.end());
  const Vector2 center(random.nextFloatInRange(-1, 1), random.nextFloatInRange(-1, 1));
  const float rx = random.nextFloatInRange(0.3f, 2);
  const float ry = random.nextFloatInRange(0.3f, 2);
  std::vector<Vector2> ring;
  for (float a : angles)
    ring.emplace_back(center.x + rx * std::cos(a), center.y + ry * std::sin(a));
  return ring;
}

TEST(MathPolygonOverlap, AreasMatchTheIntegerClipperOnRandomConvexPairs) {
  Random random(5516);
  for (int i = 0; i < 300; ++i) {
    // The two remainders run through all four winding pairs within every six rounds: both
    // clockwise at 0, neither at 1, only a at 2, only b at 3.
    const std::vector<Vector2> a = randomConvexPolygon(random, i % 2 == 0);
    const std::vector<Vector2> b = randomConvexPolygon(random, i % 3 == 0);
    const double expected = clipperIntersectionArea(a, b);
    const std::vector<Vector2> got = intersectPolygons2D(a, b);
    // The tolerance is absolute up to an area of 1 and relative above it, so an expected area of 5
    // allows 5e-4.
    EXPECT_NEAR(overlapArea2D(got), expected, 1e-4 * std::max(1.0, expected)) << i;
    // A sliver below this area may come back empty, and front() and back() need at least one
    // point.
    if (expected > 1e-6) {
      EXPECT_GE(got.size(), 3u) << i;
      EXPECT_NE(got.front(), got.back()) << i;  // no closing repeat
    }
  }
}

TEST(MathPolygonOverlap, BadInputGivesNoOverlap) {
  const std::vector<Vector2> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_TRUE(intersectPolygons2D(square, {{0, 0}, {1, 1}}).empty());
  EXPECT_TRUE(intersectPolygons2D(square, {{0, 0}, {std::nanf(""), 1}, {1, 0}}).empty());
  EXPECT_TRUE(intersectPolygons2D(square, {{5, 5}, {6, 5}, {6, 6}}).empty());
  // A self-crossing bow tie must not throw out of the clipper.
  (void)intersectPolygons2D(square, {{0, 0}, {1, 1}, {1, 0}, {0, 1}});
}

// A unit square with its low corner at (x, y). Seen from +z the listed order is counterclockwise,
// so the right-hand normal is +z; reversing the order turns it to -z.
std::vector<Vector3> overlapSquare(float x, float y, float z, bool up) {
  std::vector<Vector3> s = {{x, y, z}, {x + 1, y, z}, {x + 1, y + 1, z}, {x, y + 1, z}};
  if (!up) std::reverse(s.begin(), s.end());
  return s;
}

// Fans triangles out from the first point and adds their cross products as vectors. For a planar
// polygon the length of the sum is twice the area, in whatever plane it lies.
double overlapArea3D(const std::vector<Vector3>& poly) {
  Vector3 sum;
  for (size_t i = 2; i < poly.size(); ++i) sum += (poly[i - 1] - poly[0]).cross(poly[i] - poly[0]);
  return sum.length() / 2;
}

TEST(MathPolygonOverlap, FacingCases) {
  const std::vector<Vector3> up = overlapSquare(0, 0, 0, true);
  // The shared part runs from 0.4 to 1 on both axes, hence 0.6 * 0.6 = 0.36.
  const std::vector<Vector3> kept = facingPolygonOverlap(up, overlapSquare(0.4f, 0.4f, 0, false));
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_NEAR(overlapArea3D(kept), 0.36, 1e-5);
  for (const Vector3& p : kept) {
    EXPECT_EQ(p.z, 0.0f);
    EXPECT_GE(p.x, 0.4f - 1e-6f);
  }
  // These squares still share 0.4 * 0.4 = 0.16, yet the result must be empty: a small overlap is
  // not enough.
  EXPECT_TRUE(facingPolygonOverlap(up, overlapSquare(0.6f, 0.6f, 0, false)).empty());
  EXPECT_TRUE(facingPolygonOverlap(up, overlapSquare(0.4f, 0.4f, 0, true)).empty());
  EXPECT_TRUE(facingPolygonOverlap(up, overlapSquare(0.4f, 0.4f, 0.2f, false)).empty());
  EXPECT_FALSE(facingPolygonOverlap(up, overlapSquare(0.4f, 0.4f, 0.05f, false)).empty());
  EXPECT_TRUE(facingPolygonOverlap(up, {{0, 0, 0}, {1, 0, 0}}).empty());
  EXPECT_TRUE(facingPolygonOverlap({{0, 0, 0}, {1, 0, 0}}, up).empty());
}

TEST(MathPolygonOverlap, FacingOverlapInATiltedPlane) {
  // The same pair turned into the plane x + y + z = 0 keeps its area.
  const Vector3 u = Vector3(1, -1, 0).direction();
  // Both vectors have components that sum to 0 and their dot product is 0, so they span the plane
  // at right angles. Their cross product points along (1, 1, 1), which becomes the normal of the
  // "up" square.
  const Vector3 v = Vector3(1, 1, -2).direction();
  auto lift = [&](const std::vector<Vector3>& flat) {
    std::vector<Vector3> out;
    for (const Vector3& p : flat) out.push_back(u * p.x + v * p.y);
    return out;
  };
  const std::vector<Vector3> got = facingPolygonOverlap(lift(overlapSquare(0, 0, 0, true)),
                                                        lift(overlapSquare(0.25f, 0.1f, 0, false)));
  // Offsets of 0.25 and 0.1 leave sides of 0.75 and 0.9, an area of 0.675.
  EXPECT_NEAR(overlapArea3D(got), 0.75 * 0.9, 1e-5);
}

}  // namespace
}  // namespace ZVT
