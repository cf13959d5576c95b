/*
 * Checks the engine's rotation matrices, quaternions and angle helpers against Eigen and glm, and
 * against values worked out by hand. The randomized tests draw inputs from a generator with a
 * fixed seed, run the same conversion on both sides, bring the library's result into engine types
 * and compare within a tolerance. The remaining tests pin results at inputs a random draw seldom
 * hits, such as half turns, opposite vectors and ties. Draws within a test share one sequence, so
 * adding or reordering one changes the inputs of those after it.
 */
#include "engine/math/rotation.h"

#include <gtest/gtest.h>

#define GLM_ENABLE_EXPERIMENTAL
#include <Eigen/Geometry>
#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtx/euler_angles.hpp>

#include "engine/math/matrix_test_util.h"

namespace ZVT {
namespace {

Matrix3 rotationFromEigen(const Eigen::Matrix3f& e) {
  Matrix3 m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = e(r, c);
  }
  return m;
}

// Reads the upper-left 3x3 block; the fourth row and column of the glm matrix are ignored.
Matrix3 rotationFromGlm(const glm::mat4& g) {
  Matrix3 m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = g[c][r];  // glm is column-major
  }
  return m;
}

glm::mat4 rotationToGlm(const Matrix3& m) {
  // Starting from the identity supplies the fourth row and column of a pure rotation, which the
  // loop does not write.
  glm::mat4 g(1.0f);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) g[c][r] = m(r, c);
  }
  return g;
}

// Quaternion to and from matrix, axis-angle and slerp against Eigen.
TEST(MathRotation, QuaternionsAgainstEigen) {
  Random random(21);
  for (int i = 0; i < 300; ++i) {
    const Quaternion q = MathTest::randomUnitQuaternion(random);
    // Eigen's constructor takes w first, while the engine's Quaternion takes it last.
    const Eigen::Quaternionf eq(q.w, q.x, q.y, q.z);
    const Matrix3 m(q);
    EXPECT_TRUE(MathTest::nearMatrix3(m, rotationFromEigen(eq.toRotationMatrix()), 1e-5));

    // A matrix does not fix the sign of its quaternion, since q and -q turn alike, so the two
    // results are compared as rotations and not by component.
    const Eigen::Quaternionf back(eq.toRotationMatrix());
    EXPECT_TRUE(MathTest::sameRotation(Quaternion::fromMatrix(m),
                                       Quaternion(back.x(), back.y(), back.z(), back.w()), 1e-4));

    const Vector3 axis = [&] {
      Vector3 v = MathTest::randomVector(random);
      return v / v.length();
    }();
    const float angle = random.nextFloatInRange(-3.1f, 3.1f);
    const Eigen::AngleAxisf aa(angle, Eigen::Vector3f(axis.x, axis.y, axis.z));
    EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::fromAxisAngle(axis, angle),
                                      rotationFromEigen(aa.toRotationMatrix()), 1e-5));
    EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::fromAxisAngleChecked(axis, angle),
                                      rotationFromEigen(aa.toRotationMatrix()), 1e-5));
    const Eigen::Quaternionf qa(aa);
    EXPECT_TRUE(MathTest::sameRotation(Quaternion::fromAxisAngle(axis, angle),
                                       Quaternion(qa.x(), qa.y(), qa.z(), qa.w())));

    Vector3 gotAxis;
    float gotAngle;
    // Axis and angle are checked by rebuilding the matrix, because (axis, angle) and (-axis,
    // -angle) are the same rotation and a direct comparison could fail on a correct answer.
    m.toAxisAngle(gotAxis, gotAngle);
    const Eigen::AngleAxisf ref(eq);
    // Near a half turn the float arc cosine itself limits the angle.
    EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::fromAxisAngle(gotAxis, gotAngle), m, 2e-3))
        << gotAngle << " vs " << ref.angle();

    const Quaternion q1 = MathTest::randomUnitQuaternion(random);
    const float t = random.nextFloat();
    // Eigen's slerp takes the shorter arc when the dot product is negative, so agreement requires
    // the same choice from the engine.
    const Eigen::Quaternionf es = eq.slerp(t, Eigen::Quaternionf(q1.w, q1.x, q1.y, q1.z));
    EXPECT_TRUE(MathTest::sameRotation(Quaternion::slerp(q, q1, t),
                                       Quaternion(es.x(), es.y(), es.z(), es.w()), 1e-4));

    // The rotation vector round trips, through both logarithms.
    const Vector3 rv = Matrix3(q).toRotationVector();
    EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::fromRotationVector(rv), m, 2e-4));
    // q and -q give the same matrix and so the same rv; comparing vectors directly therefore
    // requires both quaternion logarithms to ignore the sign of q.
    EXPECT_TRUE(MathTest::near3(q.toRotationVector(), rv, 1e-3)) << rv.toString();
    EXPECT_TRUE(MathTest::near3(q.toRotationVectorFast(), rv, 1e-3)) << rv.toString();
    EXPECT_TRUE(MathTest::sameRotation(Quaternion::fromRotationVector(rv), q, 1e-4));
  }
}

// The six Euler orders against glm's eulerAngle* and extractEulerAngle*.
TEST(MathRotation, EulerOrdersAgainstGlm) {
  using From = Matrix3 (*)(float, float, float);
  using To = bool (Matrix3::*)(float&, float&, float&) const;
  using GlmFrom = glm::mat4 (*)(float const&, float const&, float const&);
  using GlmTo = void (*)(glm::mat4 const&, float&, float&, float&);
  // One row per axis order, held as function pointers so that a single loop body covers the six
  // orders. The extractors are const members, hence the call through (m.*order.to).
  struct Order {
    const char* name;
    From from;
    To to;
    GlmFrom glmFrom;
    GlmTo glmTo;
  };
  const Order orders[] = {
      {"XYZ", &Matrix3::fromEulerAnglesXYZ, &Matrix3::toEulerAnglesXYZ, &glm::eulerAngleXYZ<float>,
       &glm::extractEulerAngleXYZ<float>},
      {"XZY", &Matrix3::fromEulerAnglesXZY, &Matrix3::toEulerAnglesXZY, &glm::eulerAngleXZY<float>,
       &glm::extractEulerAngleXZY<float>},
      {"YXZ", &Matrix3::fromEulerAnglesYXZ, &Matrix3::toEulerAnglesYXZ, &glm::eulerAngleYXZ<float>,
       &glm::extractEulerAngleYXZ<float>},
      {"YZX", &Matrix3::fromEulerAnglesYZX, &Matrix3::toEulerAnglesYZX, &glm::eulerAngleYZX<float>,
       &glm::extractEulerAngleYZX<float>},
      {"ZXY", &Matrix3::fromEulerAnglesZXY, &Matrix3::toEulerAnglesZXY, &glm::eulerAngleZXY<float>,
       &glm::extractEulerAngleZXY<float>},
      {"ZYX", &Matrix3::fromEulerAnglesZYX, &Matrix3::toEulerAnglesZYX, &glm::eulerAngleZYX<float>,
       &glm::extractEulerAngleZYX<float>},
  };
  Random random(23);
  for (const Order& order : orders) {
    for (int i = 0; i < 100; ++i) {
      const float a = random.nextFloatInRange(-3.0f, 3.0f);
      // The middle angle stays inside ±π/2 (about 1.571), where extraction has one answer. Beyond
      // it a second triple gives the same rotation: a middle angle of 2 would come back as π - 2,
      // about 1.14, with the outer angles shifted by π.
      const float b = random.nextFloatInRange(-1.4f, 1.4f);
      const float c = random.nextFloatInRange(-3.0f, 3.0f);
      const Matrix3 m = order.from(a, b, c);
      EXPECT_TRUE(MathTest::nearMatrix3(m, rotationFromGlm(order.glmFrom(a, b, c)), 1e-5))
          << order.name;
      float x, y, z;
      EXPECT_TRUE((m.*order.to)(x, y, z)) << order.name;
      float gx, gy, gz;
      order.glmTo(rotationToGlm(m), gx, gy, gz);
      EXPECT_NEAR(x, a, 1e-4f) << order.name;
      EXPECT_NEAR(y, b, 1e-4f) << order.name;
      EXPECT_NEAR(z, c, 1e-4f) << order.name;
      EXPECT_NEAR(x, gx, 1e-4f) << order.name;
      EXPECT_NEAR(y, gy, 1e-4f) << order.name;
      EXPECT_NEAR(z, gz, 1e-4f) << order.name;
    }
    // At gimbal lock: false, the third angle 0, and the same rotation.
    for (const float middle : {kHalfPiF, -kHalfPiF}) {
      // With the middle angle at ±π/2 the outer two axes line up and just the sum or difference of
      // 0.3 and 0.2 survives. With z fixed at 0, x has to carry that 0.5 or 0.1, so the check
      // compares matrices and not the original angles.
      const Matrix3 locked = order.from(0.3f, middle, 0.2f);
      float x, y, z;
      EXPECT_FALSE((locked.*order.to)(x, y, z)) << order.name;
      EXPECT_EQ(z, 0.0f);
      EXPECT_TRUE(MathTest::nearMatrix3(order.from(x, y, z), locked, 1e-4)) << order.name;
    }
  }
  float x, y, z;
  EXPECT_TRUE(Matrix3::fromEulerAnglesXYZ(0.1f, 0.2f, 0.3f).toEulerAnglesXYZ(x, y, z));
  EXPECT_NEAR(x, 0.1f, 1e-6f);
  EXPECT_NEAR(y, 0.2f, 1e-6f);
  EXPECT_NEAR(z, 0.3f, 1e-6f);
}

TEST(MathRotation, ConversionEdgeCases) {
  Vector3 axis;
  float angle;
  Matrix3().toAxisAngle(axis, angle);
  EXPECT_EQ(axis, Vector3(1, 0, 0));
  EXPECT_EQ(angle, 0.0f);
  // A half turn about Y: the trace is -1, so the cosine is (-1 - 1) / 2 = -1. The antisymmetric
  // part is zero here and cannot supply the axis.
  Matrix3(-1, 0, 0, 0, 1, 0, 0, 0, -1).toAxisAngle(axis, angle);
  EXPECT_TRUE(MathTest::near3(axis, {0, 1, 0}));
  EXPECT_EQ(angle, kPiF);

  // Series and closed form agree at the switch.
  const Vector3 dir = Vector3(1, 2, 3) / Vector3(1, 2, 3).length();
  // dir has unit length, so the squared angles are 0.19999 and 0.20001. The two angles differ by
  // about 2.2e-5, well under the 1e-4 tolerance.
  EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::fromRotationVector(dir * std::sqrt(0.19999f)),
                                    Matrix3::fromRotationVector(dir * std::sqrt(0.20001f)), 1e-4));
  // Near a half turn the logarithm uses the symmetric part.
  const Matrix3 turn = Matrix3::fromAxisAngle(dir, 3.1f);
  EXPECT_TRUE(MathTest::near3(turn.toRotationVector(), dir * 3.1f, 1e-4));

  const Quaternion halfX = Quaternion::fromMatrix(Matrix3(1, 0, 0, 0, -1, 0, 0, 0, -1));
  EXPECT_TRUE(MathTest::sameRotation(halfX, {-1, 0, 0, 0}));
  // Comparing rotations leaves the sign open; this pins it to -1.
  EXPECT_EQ(halfX.x, -1.0f);

  const Quaternion q = Quaternion::fromAxisAngle(dir, 0.7f);
  // Halfway between q and -q a plain blend would cancel to zero. The end points must return the
  // inputs exactly, sign included, so t = 1 gives -q.
  EXPECT_TRUE(MathTest::sameRotation(Quaternion::slerp(q, -q, 0.5f), q));
  EXPECT_EQ(Quaternion::slerp(q, -q, 0.0f), q);
  EXPECT_EQ(Quaternion::slerp(q, -q, 1.0f), -q);
  EXPECT_TRUE(MathTest::sameRotation(Quaternion::slerp(q, q, 0.3f), q));

  EXPECT_TRUE(MathTest::nearMatrix3(Matrix3::rotationFromTo({1, 0, 0}, {0, 1, 0}),
                                    Matrix3::fromAxisAngle({0, 0, 1}, kHalfPiF)));
  // Opposite vectors have a zero cross product and no unique axis, so the test checks where X
  // lands and that the matrix is orthonormal, not one particular matrix.
  const Matrix3 flip = Matrix3::rotationFromTo({1, 0, 0}, {-1, 0, 0});
  EXPECT_TRUE(MathTest::near3(flip * Vector3(1, 0, 0), {-1, 0, 0}));
  EXPECT_TRUE(flip.isOrthonormal(1e-5f));
  EXPECT_TRUE(MathTest::near3(Matrix3::rotationBetween({2, 0, 0}, {0, 0, 3}) * Vector3(1, 0, 0),
                              {0, 0, 1}));
  EXPECT_EQ(Matrix3::rotationBetween({1, 0, 0}, {2, 0, 0}), Matrix3());
  const Vector3 v = Vector3(-0.48f, 0.6f, 0.64f);
  const Matrix3 fromX = Matrix3::rotationFromXAxis(v);
  // Column 0 is the image of the X axis, and it is expected to be the opposite of the argument.
  EXPECT_TRUE(MathTest::near3(fromX.column(0), -v));
  EXPECT_TRUE(fromX.isOrthonormal(1e-5f));
  EXPECT_NEAR(Matrix3::angleBetween(Matrix3(), Matrix3::fromAxisAngle(dir, 0.5f)), 0.5, 1e-6);

  // The YXZ forms: matrix and quaternion agree, degrees reorder to x, y, z.
  const Quaternion yxz = Quaternion::fromEulerAnglesYXZ(0.4f, -0.3f, 1.1f);
  EXPECT_TRUE(MathTest::nearMatrix3(Matrix3(yxz), Matrix3::fromEulerAnglesYXZ(0.4f, -0.3f, 1.1f)));
  // The arguments run y, x, z but the returned vector runs x, y, z, so 0.4 moves to the second
  // place.
  EXPECT_TRUE(MathTest::near3(yxz.toEulerAnglesYXZ(), {-0.3f, 0.4f, 1.1f}));
  EXPECT_TRUE(
      MathTest::near3(Matrix3::fromEulerAnglesYXZ(0.4f, -0.3f, 1.1f).toEulerAnglesYXZDegrees(),
                      Vector3(-0.3f, 0.4f, 1.1f) * kDegreesPerRadianF));
  EXPECT_TRUE(MathTest::sameRotation(Quaternion::fromEulerAnglesYXZDegrees(Vector3(10, 20, 30)),
                                     Quaternion::fromEulerAnglesYXZDegrees(20, 10, 30)));
}

TEST(MathRotation, AngleUtilities) {
  // The float nearest π lies slightly above it, so it wraps by a full turn: 3.14159274 -
  // 6.28318531 = -3.14159257, which rounds to this float.
  EXPECT_EQ(wrapAngle(3.1415927f), -3.1415925f);
  EXPECT_EQ(wrapAngle(1.0f), 1.0f);
  EXPECT_NEAR(wrapAngle(7.0), 7.0 - kTwoPiD, 1e-12);
  EXPECT_EQ(clampAngle(0, 1, 2), 1.0f);
  // Bounds of 2 and -2 describe the arc that runs up through π, so 3 is inside. Outside the arc
  // the nearer bound wins, measured around the circle: -3 is about 1.28 from 2 but 2.28 from 1.
  EXPECT_EQ(clampAngle(3, 2, -2), 3.0f);
  EXPECT_EQ(clampAngle(-3, 1, 2), 2.0f);
  EXPECT_EQ(clampAngle(0, 2, -2), -2.0f);  // a tie goes to hi
  EXPECT_EQ(clampAngle(0.5f, 2, -2), 2.0f);
  EXPECT_NEAR(angleDifference(3.0f, -3.0f), 6.0f - 6.2831853f, 1e-6f);
  // Halfway the shorter way, across ±π.
  EXPECT_NEAR(std::fabs(angleMidpoint(3.0f, -3.0f)), 3.1415925f, 1e-5f);
  EXPECT_NEAR(angleMidpoint(1.0f, 0.0f), 0.5f, 1e-6f);
  EXPECT_NEAR(fastAtan2(0, 1), 0.0f, 1e-3f);
  EXPECT_NEAR(fastAtan2(0, 0), 1.5708f, 1e-3f);
  EXPECT_NEAR(fastAtan2(-1, -1), -2.3562f, 1e-2f);
  EXPECT_EQ(quarterTurnIndex(0), 0);
  // -8 is about -5.09 quarter turns; -5 % 4 is -1 in C++, so the index can be negative.
  EXPECT_EQ(quarterTurnIndex(-8), -1);
  EXPECT_EQ(quarterTurnIndex(std::nanf("")), 0);  // x86's most negative integer, mod 4
  EXPECT_EQ(Matrix3::fromAxisAngle({0, 1, 0}, kHalfPiF).yawQuarterTurnIndex(), 1);
  EXPECT_EQ(lowerArcAngle(1, 10, 0, 100), 0.7853982f);
  // sin(2θ) = 0.5 holds at 15 and at 75 degrees; the smaller is expected.
  EXPECT_NEAR(lowerArcAngle(10, 10, 0, 5), 0.5f * std::asin(0.5f), 1e-5f);
  EXPECT_EQ(angleQuadrant(0.5), 1);
  EXPECT_EQ(angleQuadrant(2.0), 2);
  EXPECT_EQ(angleQuadrant(-2.0), 3);
  // Zero itself counts as quadrant 4, so quadrant 1 starts just above it.
  EXPECT_EQ(angleQuadrant(0.0), 4);
  // The second angle moves by full turns toward the first: 9.283 is 2.283 away from 7, while 3 is
  // 4 away.
  EXPECT_NEAR(unwrapAngle(7.0, 3.0), 3.0 + kTwoPiD, 1e-9);
  EXPECT_NEAR(unwrapAngle(3.0, -3.0), -3.0 + kTwoPiD, 1e-9);
  EXPECT_EQ(sinc(0.0f), 1.0f);
  EXPECT_NEAR(sinc(1.0f), std::sin(1.0f), 1e-7f);
  EXPECT_EQ(angleBetweenUnitVectors({1, 0, 0}, {-1, 0, 0}), kPiF);
  EXPECT_EQ(elevationAngle({0, 2, 0}), kHalfPiF);
}

}  // namespace
}  // namespace ZVT
