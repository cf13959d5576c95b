/*
 * Checks how boxes, extents and cylinders are built, measured, moved by a frame and bounded,
 * against values worked out by hand. Comparisons are exact where no rounding is expected and use a
 * tolerance for most rotated results. The corner and face numbering fixed here is shared by the
 * constructor, getFaceCorners and code that indexes corners directly.
 */
#include "engine/math/box.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/math/cframe.h"
#include "engine/math/math_test_util.h"
#include "engine/math/matrix3.h"

namespace ZVT {
namespace {

using MathTest::near3;

constexpr float kBoxInf = std::numeric_limits<float>::infinity();

TEST(MathBox, BuiltFromTwoCorners) {
  // The two points are not low and high, so each axis is sorted: low (0, 2, -1), high (1, 5, 3).
  // The area is 2 * (1*3 + 3*4 + 4*1) = 38.
  const Box box(Vector3(1, 2, 3), Vector3(0, 5, -1));
  EXPECT_EQ(box.corners[4], Vector3(0, 2, -1));
  EXPECT_EQ(box.corners[2], Vector3(1, 5, 3));
  EXPECT_EQ(box.corners[0], Vector3(0, 2, 3));
  EXPECT_EQ(box.extent, Vector3(1, 3, 4));
  EXPECT_EQ(box.area, 38.0f);
  EXPECT_EQ(box.volume, 12.0f);
  EXPECT_EQ(box.center, Vector3(0.5f, 3.5f, 1));
  EXPECT_EQ(box.axes[1], Vector3(0, 1, 0));
}

TEST(MathBox, InfiniteAndReversedExtents) {
  const Box wide(Extents({-kBoxInf, 0, 0}, {kBoxInf, 1, 1}));
  EXPECT_EQ(wide.volume, kBoxInf);
  // Averaging the two infinities would give NaN; the expected centre on such an axis is 0.
  EXPECT_EQ(wide.center.x, 0.0f);
  EXPECT_EQ(wide.area, kBoxInf);

  // Reversed extents are kept, not sorted: the x size is -1, so the area is 2 * (-1 + 1 - 1) = -2.
  const Box reversed(Extents({1, 0, 0}, {0, 1, 1}));
  EXPECT_EQ(reversed.extent, Vector3(-1, 1, 1));
  EXPECT_EQ(reversed.volume, -1.0f);
  EXPECT_EQ(reversed.area, -2.0f);
  EXPECT_EQ(reversed.center, Vector3(0.5f, 0.5f, 0.5f));
}

TEST(MathBox, FaceCornersAreCounterClockwiseFromOutside) {
  const Box box(Vector3(-1, -2, -3), Vector3(1, 2, 3));
  const Vector3 outward[6] = {{0, 0, 1}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
  for (int face = 0; face < 6; ++face) {
    Vector3 v[4];
    box.getFaceCorners(face, v[0], v[1], v[2], v[3]);
    // Corners that run counter-clockwise as seen from outside make this cross product point out of
    // the box.
    const Vector3 n = (v[1] - v[0]).cross(v[2] - v[0]).direction();
    EXPECT_TRUE(near3(n, outward[face])) << face;
  }
  Vector3 untouched[4] = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
  // A face index outside 0 to 5 must leave the outputs as they were.
  for (int face : {6, -1}) {
    box.getFaceCorners(face, untouched[0], untouched[1], untouched[2], untouched[3]);
    EXPECT_EQ(untouched[3], Vector3(9, 9, 9));
  }
}

TEST(MathBox, RotatedBoundsEncloseTheCorners) {
  const Box box(Vector3(0, 0, 0), Vector3(2, 1, 1));
  const CoordinateFrame frame(Matrix3::fromEulerAnglesXYZ(0, 0, 0.78539819f), {3, 0, 0});
  const Box world = box.toWorldSpace(frame);
  const Extents bounds = world.bounds();
  for (const Vector3& c : world.corners) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_LE(bounds.min[i], c[i]);
      EXPECT_GE(bounds.max[i], c[i]);
    }
  }
  EXPECT_EQ(world.volume, box.volume);
  EXPECT_TRUE(near3(world.toObjectSpace(frame).corners[6], box.corners[6]));
  // The enclosing extents of the rotated box are these bounds.
  const Extents enclosing = Extents({0, 0, 0}, {2, 1, 1}).toWorldSpace(frame);
  EXPECT_TRUE(near3(enclosing.min, bounds.min));
  EXPECT_TRUE(near3(enclosing.max, bounds.max));
}

TEST(MathBox, ExtentsTransforms) {
  const Extents e({0, 0, 0}, {4, 2, 1});
  const Extents same = e.toWorldSpace(CoordinateFrame());
  EXPECT_EQ(same.min, e.min);
  EXPECT_EQ(same.max, e.max);
  const Extents turned =
      e.toWorldSpace(CoordinateFrame(Matrix3::fromEulerAnglesXYZ(0, 0, 1.5707964f), {}));
  EXPECT_NEAR(turned.max.x - turned.min.x, 2, 1e-5);
  EXPECT_NEAR(turned.max.y - turned.min.y, 4, 1e-5);

  Extents corners = e;
  const CoordinateFrame frame(Matrix3::fromEulerAnglesXYZ(0.3f, 0.2f, 0.1f), {1, 2, 3});
  // The two stored corners are mapped themselves, so the way back restores them; an enclosing box
  // would grow with each rotation.
  corners.cornersToWorldSpace(frame);
  corners.cornersToObjectSpace(frame);
  EXPECT_TRUE(near3(corners.min, e.min));
  EXPECT_TRUE(near3(corners.max, e.max));
}

TEST(MathBox, CylinderBounds) {
  const Extents upright = Cylinder({0, 0, 0}, {0, 0, 2}, 1).bounds();
  EXPECT_TRUE(near3(upright.min, {-1, -1, 0}));
  EXPECT_TRUE(near3(upright.max, {1, 1, 2}));
  // The margin on each axis is radius * sqrt(1 - d*d), d being the unit axis component: 0.7071 for
  // x and y, 1 for z.
  const Extents slanted = Cylinder({0, 0, 0}, {1, 1, 0}, 1).bounds();
  EXPECT_TRUE(near3(slanted.min, {-0.7071068f, -0.7071068f, -1}));
  EXPECT_TRUE(near3(slanted.max, {1.7071068f, 1.7071068f, 1}));
  // Coinciding ends give no axis direction, and the bounds shrink to the point whatever the
  // radius.
  const Extents point = Cylinder({1, 2, 3}, {1, 2, 3}, 5).bounds();
  EXPECT_EQ(point.min, Vector3(1, 2, 3));
  EXPECT_EQ(point.max, Vector3(1, 2, 3));
}

}  // namespace
}  // namespace ZVT
