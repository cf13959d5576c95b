/*
 * Tests frames in two ways: random ones against Eigen's isometries as an independent reference,
 * and chosen ones against hand-worked values. The frameToEigen and sameFrame helpers carry frames
 * into Eigen and compare results on the way back. The chosen cases concentrate on where the code
 * branches: parallel up hints, interpolation end points, non-finite input, half-way rounding and
 * tolerances that grow with magnitude.
 */
#include "engine/math/cframe.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <sstream>

#include "engine/math/line_plane_sphere.h"
#include "engine/math/matrix_test_util.h"
#include "engine/math/numeric.h"
#include "engine/math/ray.h"

namespace ZVT {
namespace {

Eigen::Isometry3f frameToEigen(const CoordinateFrame& f) {
  // Starting from the identity also sets the bottom row of the 4x4 matrix, which the loop and the
  // translation do not touch.
  Eigen::Isometry3f e = Eigen::Isometry3f::Identity();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) e.linear()(r, c) = f.rotation(r, c);
  }
  e.translation() = Eigen::Vector3f(f.translation.x, f.translation.y, f.translation.z);
  return e;
}

::testing::AssertionResult sameFrame(const CoordinateFrame& a, const Eigen::Isometry3f& e,
                                     double tolerance = 1e-5) {
  Matrix3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = e.linear()(i, j);
  }
  const Eigen::Vector3f t = e.translation();
  // The rotation is checked first, so a failure message about the translation means that the
  // rotation already agreed.
  if (!MathTest::nearMatrix3(a.rotation, r, tolerance))
    return MathTest::nearMatrix3(a.rotation, r, tolerance);
  return MathTest::near3(a.translation, {t.x(), t.y(), t.z()}, tolerance);
}

CoordinateFrame randomFrame(Random& random) {
  return CoordinateFrame(MathTest::randomRotation(random), MathTest::randomVector(random, -10, 10));
}

// Composition, inverse and lookAt against Eigen's isometries.
TEST(MathFrame, CompositionAgainstEigen) {
  Random random(31);
  for (int i = 0; i < 200; ++i) {
    const CoordinateFrame a = randomFrame(random);
    const CoordinateFrame b = randomFrame(random);
    const Eigen::Isometry3f ea = frameToEigen(a), eb = frameToEigen(b);
    // The tolerance is looser than the default because coordinates reach 10 and more, where
    // neighbouring floats are about 1e-6 apart, and each result gathers several roundings.
    EXPECT_TRUE(sameFrame(a * b, ea * eb, 1e-4));
    EXPECT_TRUE(sameFrame(a.inverse(), ea.inverse(), 1e-4));
    EXPECT_TRUE(sameFrame(a.toObjectSpace(b), ea.inverse() * eb, 1e-4));
    EXPECT_TRUE(sameFrame(a.timesInverse(b), ea * eb.inverse(), 1e-4));
    const Vector3 p = MathTest::randomVector(random, -5, 5);
    const Eigen::Vector3f ep = ea * Eigen::Vector3f(p.x, p.y, p.z);
    EXPECT_TRUE(MathTest::near3(a.pointToWorldSpace(p), {ep.x(), ep.y(), ep.z()}, 1e-4));
    EXPECT_TRUE(MathTest::near3(a.pointToObjectSpace(a.pointToWorldSpace(p)), p, 1e-4));

    // lookAt: the look vector points at the target, the right vector is
    // level (perpendicular to the up hint), the rotation is proper.
    CoordinateFrame looking = a;
    const Vector3 target = MathTest::randomVector(random, -10, 10);
    looking.lookAt(target);
    const Eigen::Vector3f eye = ea.translation();
    const Eigen::Vector3f forward =
        (Eigen::Vector3f(target.x, target.y, target.z) - eye).normalized();
    // The reference crosses with the raw Y axis, while lookAt first strips the part of up along
    // the look. Both give the same right vector, as that part adds nothing to the cross product.
    const Eigen::Vector3f right = forward.cross(Eigen::Vector3f::UnitY()).normalized();
    const Eigen::Vector3f up = right.cross(forward);
    Eigen::Isometry3f expected = Eigen::Isometry3f::Identity();
    expected.linear().col(0) = right;
    expected.linear().col(1) = up;
    expected.linear().col(2) = -forward;
    expected.translation() = eye;
    // Stays below lookAt's 0.99 cutoff with some margin: beyond it lookAt changes to the X hint
    // and the reference basis no longer applies.
    if (std::fabs(forward.y()) < 0.98f) {
      EXPECT_TRUE(sameFrame(looking, expected, 1e-4));
    }
  }
}

TEST(MathFrame, EdgeCases) {
  const CoordinateFrame right = CoordinateFrame::fromEulerAnglesDegrees({0, 90, 0});
  // A quarter turn about Y takes +X to -Z, which fixes both the sign and the use of degrees.
  EXPECT_TRUE(MathTest::near3(right.rightVector(), {0, 0, -1}));
  const CoordinateFrame still = CoordinateFrame::fromEulerAnglesDegrees({0, 0, 0});
  EXPECT_EQ(still.rotation, Matrix3());
  EXPECT_EQ(still.translation, Vector3());
  // The x angle is the middle rotation, so 10 degrees keeps well clear of the quarter turn at
  // which y and z can no longer be told apart.
  EXPECT_TRUE(
      MathTest::near3(CoordinateFrame::fromEulerAnglesDegrees({10, 20, 30}).toEulerAnglesDegrees(),
                      {10, 20, 30}, 1e-4));

  CoordinateFrame a(Matrix3(), {1000, 0, 0});
  CoordinateFrame b(Matrix3(), {1000.009f, 0, 0});
  EXPECT_TRUE(a.isFuzzyEqual(a));
  EXPECT_TRUE(a.isFuzzyEqual(b));
  EXPECT_TRUE(CoordinateFrame().fuzzyEq(CoordinateFrame(), 0, 0));
  // The tolerance scales with the first operand: 1e-5 at 1000 allows about 0.01, so a gap of 0.005
  // passes and one of 0.02 fails.
  EXPECT_TRUE(a.fuzzyEq(CoordinateFrame(Matrix3(), {1000.005f, 0, 0}), 1e-5f, 0));
  EXPECT_FALSE(a.fuzzyEq(CoordinateFrame(Matrix3(), {1000.02f, 0, 0}), 1e-5f, 0));
  CoordinateFrame nan = a;
  // One NaN element is enough to make the frames unequal.
  nan.rotation(1, 1) = std::nanf("");
  EXPECT_FALSE(a.isFuzzyEqual(nan));

  CoordinateFrame look;
  // Straight ahead for an unrotated frame, so the result must be the identity.
  look.lookAt({0, 0, -5});
  EXPECT_TRUE(MathTest::nearMatrix3(look.rotation, Matrix3()));
  look.lookAt({0, 5, 0});  // parallel to the up hint: up falls back to X
  EXPECT_TRUE(MathTest::near3(look.lookVector(), {0, 1, 0}));
  EXPECT_TRUE(look.rotation.isOrthonormal(1e-5f));
  CoordinateFrame setLook;
  // Look and hint coincide, so their cross product is zero and the right vector comes from the X
  // fallback: (0, 1, 0) x (1, 0, 0) = (0, 0, -1).
  setLook.setLookVector({0, 1, 0}, {0, 1, 0});
  EXPECT_TRUE(MathTest::near3(setLook.rightVector(), Vector3(0, 1, 0).cross({1, 0, 0})));

  Random random(33);
  const CoordinateFrame p = randomFrame(random), q = randomFrame(random);
  // Exact comparison is possible because lerp returns the end frame itself at 0 and 1.
  EXPECT_EQ(CoordinateFrame::lerp(p, q, 1.0f).rotation, q.rotation);
  EXPECT_EQ(CoordinateFrame::lerp(p, q, 0.0f).translation, p.translation);
  EXPECT_TRUE(MathTest::near3(CoordinateFrame::lerp(p, q, 0.5f).translation,
                              (p.translation + q.translation) * 0.5f));
  EXPECT_TRUE(MathTest::nearMatrix3((p * p.inverse()).rotation, Matrix3(), 1e-5));
  EXPECT_TRUE(MathTest::nearMatrix3(p.toObjectSpace(p).rotation, Matrix3(), 1e-5));

  CoordinateFrame infinite(Matrix3(), {std::numeric_limits<float>::infinity(), 0, 0});
  EXPECT_FALSE(CoordinateFrame::orthonormalized(infinite).has_value());
  // Here the translation is finite and only the rotation is bad, so the frame is repaired instead
  // of refused: the rotation is reset and the translation kept.
  const auto repaired = CoordinateFrame::orthonormalized(nan);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->rotation, Matrix3());
  EXPECT_EQ(repaired->translation, nan.translation);
  EXPECT_TRUE(MathTest::nearMatrix3(CoordinateFrame::orthonormalized(p)->rotation, p.rotation));

  // This form puts the translation first, whereas the stream form below puts the rotation first.
  EXPECT_EQ(StringConverter<CoordinateFrame>::toString(CoordinateFrame()),
            "0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1");
  std::ostringstream out;
  out << CoordinateFrame(Matrix3(), {1, 2, 3});
  EXPECT_EQ(out.str(), "CoordinateFrame([1, 0, 0; 0, 1, 0; 0, 0, 1], (1, 2, 3))");

  // The quaternion frame and rotateAround.
  const CoordinateFrame viaQuaternion(p.toQuaternionFrame());
  EXPECT_TRUE(MathTest::nearMatrix3(viaQuaternion.rotation, p.rotation, 1e-5));
  CoordinateFrame spun(Matrix3(), {2, 0, 0});
  spun.rotateAround({1, 0, 0}, Quaternion::fromAxisAngle({0, 0, 1}, kHalfPiF));
  // The offset (1, 0, 0) from the pivot turns to (0, 1, 0), giving (1, 1, 0).
  EXPECT_TRUE(MathTest::near3(spun.translation, {1, 1, 0}));
  EXPECT_TRUE(MathTest::near3(spun.rightVector(), {0, 1, 0}));
}

TEST(MathFrame, ViewingOperations) {
  float heading, elevation;
  CoordinateFrame().getHeadingElevation(heading, elevation);
  EXPECT_EQ(heading, 0.0f);
  // The elevation is computed as asin(-0), a negative zero, which compares equal to 0.
  EXPECT_EQ(elevation, 0.0f);

  CoordinateFrame camera(Matrix3(), {0, 2, 10});
  const Vector3 focus(1, 0, 0);
  camera.lookAt(focus);
  const CoordinateFrame before = camera;
  camera.orbit(focus, 0.0f);
  EXPECT_TRUE(MathTest::near3(camera.translation, before.translation, 1e-4));
  camera.orbit(focus, kPiF);
  EXPECT_NEAR((camera.translation - focus).length(), (before.translation - focus).length(), 1e-4f);
  // The offset from the focus starts as (-1, 2, 10). Half a turn negates x and z but keeps the
  // height, so the camera ends at (2, 2, -10).
  EXPECT_TRUE(MathTest::near3(camera.translation, {2 - before.translation.x, 2, -10}, 1e-4));
  EXPECT_TRUE(MathTest::near3(camera.lookVector(), (focus - camera.translation).direction(), 1e-4));
}

TEST(MathFrame, ShapesAndGridSnapping) {
  const CoordinateFrame f(Matrix3::fromAxisAngle({0, 0, 1}, kHalfPiF), {1, 2, 3});
  const Sphere s = f.toObjectSpace(Sphere({1, 3, 3}, 2));
  // The offset from the frame's origin is (0, 1, 0); undoing the quarter turn about Z gives (1, 0,
  // 0).
  EXPECT_TRUE(MathTest::near3(s.center, {1, 0, 0}));
  const Ray r = f.toObjectSpace(Ray({1, 2, 3}, {0, 1, 0}));
  EXPECT_TRUE(MathTest::near3(r.direction, {1, 0, 0}));
  const Plane world = f.toWorldSpace(Plane({1, 0, 0}, 1));
  EXPECT_TRUE(MathTest::near3(world.normal, {0, 1, 0}));
  // The plane's point (1, 0, 0) turns to (0, 1, 0) and moves to (1, 3, 3); along the new normal
  // (0, 1, 0) that is a distance of 3.
  EXPECT_NEAR(world.distance, 3.0f, 1e-5f);
  const Plane back = f.toObjectSpace(world);
  EXPECT_TRUE(MathTest::near3(back.normal, {1, 0, 0}));
  EXPECT_NEAR(back.distance, 1.0f, 1e-5f);
  // The direction is given with length 2, and the result is expected to have length 1.
  const Line line = f.toWorldSpace(Line({0, 0, 0}, {2, 0, 0}));
  EXPECT_TRUE(MathTest::near3(line.direction(), {0, 1, 0}));

  // Halves move away from zero on both sides, so 2.5 gives 3 and not the even neighbour 2.
  EXPECT_EQ(roundHalfAway({0.5f, -0.5f, 2.5f}), Vector3(1, -1, 3));
  EXPECT_EQ(roundHalfAway({-0.49f, 0.49f, 1.49f}), Vector3(0, 0, 1));
  // Where the 64-bit step is not defined the component is kept.
  const Vector3 huge = roundHalfAway({std::nanf(""), 1e30f, -1e19f});
  // NaN is unequal to itself, so it needs isnan where the other two components can be compared
  // directly.
  EXPECT_TRUE(std::isnan(huge.x));
  EXPECT_EQ(huge.y, 1e30f);
  EXPECT_EQ(huge.z, -1e19f);
  // In steps of 0.5 the components are 2.4, 5.2 and -1.4, which round to 2, 5 and -1.
  EXPECT_EQ(snapToGrid(Vector3(1.2f, 2.6f, -0.7f), 0.5f), Vector3(1, 2.5f, -0.5f));
  CoordinateFrame snap(Matrix3::fromAxisAngle({0, 0, 1}, 0.2f), {1.2f, 2.6f, -0.7f});
  snap.snapToGrid(Vector3(1, 1, 1));
  // A turn of 0.2 radians is about 11 degrees, so the nearest axis-aligned rotation is the
  // identity.
  EXPECT_EQ(snap.rotation, Matrix3());
  EXPECT_EQ(snap.translation, Vector3(1, 3, -1));
  EXPECT_TRUE(MathTest::near3(rotateAboutWorldY({1, 0, 0}, kHalfPiF), {0, 0, -1}));
  Matrix3 yawed;
  yawed.rotateAboutWorldY(kHalfPiF);
  EXPECT_TRUE(MathTest::nearMatrix3(yawed, Matrix3::fromAxisAngle({0, 1, 0}, kHalfPiF)));
  EXPECT_TRUE(MathTest::nearMatrix3(Matrix3().rotateAboutOwnZ(0.3f),
                                    Matrix3::fromAxisAngle({0, 0, 1}, 0.3f)));
}

TEST(MathFrame, Classification) {
  CoordinateFrame f;
  EXPECT_TRUE(isFinite(f));
  f.translation.z = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(isFinite(f));
  EXPECT_TRUE(isNotFinite(f));
  CoordinateFrame lanes;
  lanes.rotation(0, 0) = 3e38f;
  lanes.rotation(1, 1) = 3e38f;  // element 4: the same lane as element 0
  EXPECT_TRUE(isFinite(lanes));
  // Each element is finite, but 3e38 + 3e38 exceeds the largest float, about 3.4e38. The lane sum
  // can therefore flag a finite frame, and isFinite is what settles the question.
  EXPECT_TRUE(lanes.hasNonFiniteSum());
  EXPECT_FALSE(CoordinateFrame().hasNonFiniteSum());
  Matrix3 m;
  m(2, 1) = std::nanf("");
  EXPECT_FALSE(isFinite(m));
  EXPECT_TRUE(isNaN(m));
  EXPECT_TRUE(isNonNormal(m));
  // 1e-40 lies below the smallest normal float, about 1.18e-38, and one such component is enough.
  EXPECT_TRUE(isSubnormal(Quaternion(1e-40f, 0, 0, 1)));
  EXPECT_FALSE(isFinite(QuaternionFrame({0, 0, 0, std::nanf("")}, {})));
  EXPECT_TRUE(fuzzyEq(Vector3(1000, 0, 0), Vector3(1000.009f, 0, 0)));
  // Near zero there is no magnitude to widen the tolerance, so a gap of 0.0001 fails although
  // 0.009 passed at 1000.
  EXPECT_FALSE(fuzzyEq(Vector2(0, 0), Vector2(0, 0.0001f)));
}

}  // namespace
}  // namespace ZVT
