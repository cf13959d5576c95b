/*
 * Checks the geometry routines against hand-computed results, algebraic identities and seeded
 * random input. Float results are mostly compared through the near helpers, while exact equality
 * is kept for values that must be passed through unchanged, such as an origin or an output left
 * alone on failure. One test starts several threads at once to exercise the first use of the axis
 * rotation table.
 */
#include "engine/math/vector_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/runtime/random.h"
#include "engine/math/box.h"
#include "engine/math/line_plane_sphere.h"
#include "engine/math/math_test_util.h"
#include "engine/math/matrix3.h"

namespace ZVT {
namespace {

using MathTest::near2;
using MathTest::near3;

::testing::AssertionResult nearMatrix(const Matrix3& a, const Matrix3& b, double tol = 1e-5) {
  // Stops at the first element out of tolerance and reports its row, column and both values.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (!MathTest::nearRel(a(r, c), b(r, c), tol)) {
        return ::testing::AssertionFailure()
               << "element " << r << "," << c << ": " << a(r, c) << " vs " << b(r, c);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(MathGeometry, ProjectFromInsideEndsOnTheExitFace) {
  const Vector3 lo(-1, -1, -1), hi(1, 1, 1);
  Vector3 p(7, 7, 7);
  // The largest parameter gave (2, 1, 0), outside the box; the exit face is
  // x = 1, reached first.
  EXPECT_TRUE(Extents::projectFromInside({0, 0, 0}, {1, 0.5f, 0}, lo, hi, p));
  // x reaches its face at t = 1 while y would need t = 2, so x wins and y becomes 1 * 0.5.
  EXPECT_TRUE(near3(p, {1, 0.5f, 0}));
  // An origin outside the box fails, and p is set to that origin rather than left at its old
  // value.
  EXPECT_FALSE(Extents::projectFromInside({2, 0, 0}, {1, 0, 0}, lo, hi, p));
  EXPECT_EQ(p, Vector3(2, 0, 0));
  // A zero direction has no exit face but still succeeds with the origin.
  EXPECT_TRUE(Extents::projectFromInside({0.5f, 0, 0}, {0, 0, 0}, lo, hi, p));
  EXPECT_EQ(p, Vector3(0.5f, 0, 0));
  Random random(3);
  for (int i = 0; i < 200; ++i) {
    const Vector3 o(random.nextFloatInRange(-1, 1), random.nextFloatInRange(-1, 1),
                    random.nextFloatInRange(-1, 1));
    const Vector3 d(random.nextFloatInRange(-1, 1), random.nextFloatInRange(-1, 1),
                    random.nextFloatInRange(-1, 1));
    ASSERT_TRUE(Extents::projectFromInside(o, d, lo, hi, p));
    // Being on the surface of this cube means that the largest absolute coordinate is 1.
    EXPECT_NEAR(std::fmax(std::fabs(p.x), std::fmax(std::fabs(p.y), std::fabs(p.z))), 1.0f, 1e-5)
        << o << d;
    // The cross product with d vanishes when p - o is parallel to d.
    EXPECT_NEAR((p - o).cross(d).length(), 0, 1e-5);  // on the ray
  }
}

TEST(MathGeometry, SegmentDistance) {
  float distance = -1;
  // The lines are perpendicular, and their closest points (1,0,0) and (1,0,1) lie inside both
  // segments.
  EXPECT_TRUE(segmentDistance({0, 0, 0}, {2, 0, 0}, {1, -1, 1}, {1, 1, 1}, distance, 1));
  EXPECT_FLOAT_EQ(distance, 1.0f);
  distance = -1;
  // The same direction gives c = 1, and the next case runs the opposite way with c = -1; the
  // absolute value rejects both.
  EXPECT_FALSE(segmentDistance({0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1, 0}, distance, 1));
  EXPECT_FALSE(segmentDistance({0, 0, 0}, {2, 0, 0}, {-2, 1, 0}, {-4, 1, 0}, distance, 1));
  // The closest point on the first line is at s = 5, past that segment's length of 2.
  EXPECT_FALSE(segmentDistance({0, 0, 0}, {2, 0, 0}, {5, -1, 1}, {5, 1, 1}, distance, 1));
  // A zero-length first segment makes its unit direction 0/0, and the NaN cosine fails the
  // parallel test.
  EXPECT_FALSE(segmentDistance({0, 0, 0}, {0, 0, 0}, {5, -1, 1}, {5, 1, 1}, distance, 1));
  // Nearly parallel within a tolerance e = e1 - 1 of 0.01.
  EXPECT_FALSE(segmentDistance({0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1.1f, 0}, distance, 1.01f));
  // The last pair has c of about 0.99875, only 0.00125 from 1 and so within 0.01. None of the
  // failures since the reset wrote to distance.
  EXPECT_EQ(distance, -1.0f);
}

TEST(MathGeometry, RegularPolygonVertices) {
  // Half the side is 0.5, and 0.5 / tan(60 degrees) is 0.2887.
  EXPECT_TRUE(near2(regularPolygonVertex(3, 1), {-0.5f, 0.28867513f}));
  EXPECT_TRUE(near2(regularPolygonVertex(6, 2), {-0.5f, 0.8660254f}));
  // tan(pi/4) is 1, so the corner of a square of side 2 lies at (-1, 1).
  EXPECT_TRUE(near2(regularPolygonVertex(4, 2), {-1, 1}));
  const Vector2 five = regularPolygonVertex(5, 1);
  EXPECT_NEAR(five.length(), 1 / (2 * std::sin(2 * 3.14159265 / 5)), 1e-5);
}

TEST(MathGeometry, Matrices) {
  // Looking straight along y leaves nothing of the up vector, so this takes the branch that uses
  // z: u = (0,0,1) and u x v = (-1,0,0).
  const Matrix3 look = Matrix3::fromLookDirection({0, 1, 0});
  EXPECT_TRUE(near3(look.column(0), {-1, 0, 0}));
  EXPECT_TRUE(near3(look.column(1), {0, 0, 1}));
  EXPECT_TRUE(near3(look.column(2), {0, 1, 0}));
  const Matrix3 generic = Matrix3::fromLookDirection(Vector3(1, 2, 3).direction());
  EXPECT_TRUE(generic.isOrthonormal(1e-5f));

  // 3 lies inside the table but holds the identity; the other values are out of range.
  for (int i : {0, 3, 6, -1}) EXPECT_EQ(Matrix3::axisRotation(i), Matrix3()) << i;
  EXPECT_EQ(Matrix3::axisRotation(1), Matrix3::axisRotation(4));
  EXPECT_EQ(Matrix3::axisRotation(2), Matrix3::axisRotation(5));
  EXPECT_TRUE(near3(Matrix3::axisRotation(1) * Vector3(1, 0, 0), {0, 1, 0}));

  const Vector3 v(1, -2, 3), w(0.5f, 4, -1);
  EXPECT_TRUE(near3(Matrix3::crossProductMatrix(v) * w, v.cross(w)));
  // Row 1, column 2 is v.y * w.z.
  EXPECT_FLOAT_EQ(Matrix3::outerProduct(v, w)(1, 2), -2 * -1.0f);
  // A row vector times v w^T is (v . v) w, here 14 w.
  EXPECT_TRUE(near3(Vector3::timesMatrix3(v, Matrix3::outerProduct(v, w)), w * v.dot(v)));

  // A mass of 12 makes the factor 1, which leaves 4 + 9, 9 + 1 and 1 + 4 on the diagonal.
  EXPECT_TRUE(nearMatrix(Matrix3::solidBoxInertia({1, 2, 3}, 12), {13, 0, 0, 0, 10, 0, 0, 0, 5}));
  // A hollow cube of side a: each moment is 5/18 m a^2.
  EXPECT_TRUE(nearMatrix(Matrix3::hollowBoxInertia({2, 2, 2}, 6),
                         Matrix3(20.0f / 3, 0, 0, 0, 20.0f / 3, 0, 0, 0, 20.0f / 3)));

  // At a quarter turn the quadratic factor is 1 - pi/4. The square of the z cross matrix has -1 in
  // its first two diagonal places, so those become pi/4 while the third stays 1.
  const Matrix3 j = Matrix3::inverseRightJacobian({0, 0, 1}, 1.5707964f);
  EXPECT_TRUE(
      nearMatrix(j, Matrix3(0.7853982f, -0.7853982f, 0, 0.7853982f, 0.7853982f, 0, 0, 0, 1)));

  // The rotation leaves its own axis in place, so there is no swing to remove and the whole matrix
  // is twist.
  const Matrix3 twist = Matrix3::twistAbout(Matrix3::fromEulerAnglesXYZ(0.3f, 0, 0), {1, 0, 0});
  EXPECT_TRUE(nearMatrix(twist, Matrix3::fromEulerAnglesXYZ(0.3f, 0, 0)));
}

TEST(MathGeometry, AxisRotationTableIsBuiltOnceForConcurrentFirstUse) {
  // Each test runs in a process of its own, so this is the table's first use.
  std::vector<Matrix3> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so the results need no
  // lock; the joins come before the main thread reads them.
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back(
        [&seen, i] { seen[i] = Matrix3::axisRotation(1 + static_cast<int>(i % 5)); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], Matrix3::axisRotation(1 + static_cast<int>(i % 5))) << i;
  }
}

TEST(MathGeometry, BasesAndAngles) {
  // f loses its part along e, (1,1,0) - (1,0,0), and g loses one unit along each, which leaves the
  // three axes.
  Vector3 three[3] = {{2, 0, 0}, {1, 1, 0}, {1, 1, 1}};
  orthonormalize3(three);
  EXPECT_TRUE(near3(three[0], {1, 0, 0}));
  EXPECT_TRUE(near3(three[1], {0, 1, 0}));
  EXPECT_TRUE(near3(three[2], {0, 0, 1}));

  // In the plane of n, a has length 1.02 and b has length 1, so the direction of a is kept and b
  // is rebuilt from it.
  Vector3 a(1, 0.2f, 0), b(0, 1, 0.3f), n(0, 0, 4);
  Vector3::tangentBasis(a, b, n, false);
  EXPECT_TRUE(near3(n, {0, 0, 1}));
  EXPECT_NEAR(a.dot(b), 0, 1e-6);
  EXPECT_NEAR(a.dot(n), 0, 1e-6);
  EXPECT_NEAR(a.length(), 1, 1e-6);

  // The cross product is +z, against the axis given, so the sign turns negative.
  EXPECT_FLOAT_EQ(Vector3::signedAngle({1, 0, 0}, {0, 1, 0}, {0, 0, -1}), -1.5707964f);
  EXPECT_FLOAT_EQ(Vector3::signedAngleUnit({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 1.5707964f);
  EXPECT_FLOAT_EQ(Vector3::angle({2, 0, 0}, {-3, 0, 0}), 3.14159265f);
  // The dot product is just above 1; without the clamp acos would give NaN.
  EXPECT_FLOAT_EQ(Vector3::angleUnit({1, 0, 0}, {1.0000001f, 0, 0}), 0.0f);

  EXPECT_TRUE(
      near3(Vector3::rotateToward({1, 0, 0}, {0, 1, 0}, 0.5f), {0.7071068f, 0.7071068f, 0}));
  // Parallel input returns a itself, not something of b's length.
  EXPECT_EQ(Vector3::rotateToward({1, 0, 0}, {2, 0, 0}, 0.5f), Vector3(1, 0, 0));

  const Vector3 mid = Vector3::lerpDirection({1, 0, 0}, {0, 2, 0}, 0.5f);
  EXPECT_NEAR(mid.length(), 1.5f, 1e-5);
  EXPECT_NEAR(mid.x, mid.y, 1e-5);
  // Opposite directions define no single plane to turn in, so the plain linear blend runs and
  // passes through zero.
  EXPECT_TRUE(near3(Vector3::lerpDirection({1, 0, 0}, {-1, 0, 0}, 0.5f), {0, 0, 0}));
  // t = 7 is clamped to 1 and gives b.
  EXPECT_TRUE(near3(Vector3::lerpDirection({1, 0, 0}, {0, 2, 0}, 7), {0, 2, 0}));
  // A zero vector has no direction, so the result is the linear blend, 0.25 * 2.
  EXPECT_TRUE(near3(Vector3::lerpDirection({0, 0, 0}, {0, 2, 0}, 0.25f), {0, 0.5f, 0}));
}

TEST(MathGeometry, LineAndPlaneCrossing) {
  const Plane plane({0, 1, 0}, 2);
  Vector3 hit;
  // The line points away from y = 2 and still meets it, since a line runs both ways from its
  // point.
  EXPECT_TRUE(Line({0, 0, 0}, {0, -1, 0}).intersectsPlane(plane, hit));
  EXPECT_TRUE(near3(hit, {0, 2, 0}));
  EXPECT_FALSE(Line({0, 0, 0}, {1, 0, 0}).intersectsPlane(plane, hit));
}

TEST(MathGeometry, RandomUnitDoubleStaysInRange) {
  // A fixed seed makes each run draw the same sequence.
  std::srand(1);
  for (int i = 0; i < 100; ++i) {
    const double r = randomUnitDouble();
    EXPECT_GE(r, 0.0);
    EXPECT_LE(r, 1.0);
  }
}

}  // namespace
}  // namespace ZVT
