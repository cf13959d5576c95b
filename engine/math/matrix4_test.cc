/*
 * Checks Matrix4 against glm for projections and against Eigen for products, determinants and
 * inverses, then works through frames and edge cases on fixed values. Random inputs are drawn from
 * ranges that keep the projection formulas away from division by zero. Each perspective matrix is
 * also taken apart again, so that building and recovering the frustum are tested as a pair.
 * Because glm indexes by column and Matrix4 by row, nearGlm swaps the indices instead of
 * transposing.
 */
#include "engine/math/matrix4.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <limits>

#include "engine/math/matrix_test_util.h"

namespace ZVT {
namespace {

::testing::AssertionResult nearGlm(const Matrix4& m, const glm::mat4& g, double tolerance = 1e-5) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (!MathTest::nearRel(m(r, c), g[c][r], tolerance)) {  // glm is column-major
        // Stops at the first element out of tolerance and reports its position with both values.
        return ::testing::AssertionFailure()
               << "(" << r << ", " << c << "): " << m(r, c) << " against " << g[c][r];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

Matrix4 randomMatrix4(Random& random) {
  float e[16];
  for (float& v : e) v = random.nextFloatInRange(-2, 2);
  return Matrix4(e);
}

// The projections against glm's frustum and ortho (transposed: glm keeps
// columns), and the frustum recovered from a perspective matrix.
TEST(MathMatrix4, ProjectionsAgainstGlm) {
  Random random(41);
  for (int i = 0; i < 200; ++i) {
    // The limits lie on opposite sides of zero, at least 0.5 away, so the width and height are at
    // least 1 while the frustum is usually off-centre. This exercises the (0, 2) and (1, 2)
    // elements too.
    const float l = random.nextFloatInRange(-3, -0.5f), r = random.nextFloatInRange(0.5f, 3);
    const float b = random.nextFloatInRange(-3, -0.5f), t = random.nextFloatInRange(0.5f, 3);
    // f is at least 1 beyond n, so f - n cannot come near zero.
    const float n = random.nextFloatInRange(0.1f, 2), f = n + random.nextFloatInRange(1, 100);
    const Matrix4 p = Matrix4::perspective(l, r, b, t, n, f, 1);
    EXPECT_TRUE(nearGlm(p, glm::frustum(l, r, b, t, n, f), 1e-5));
    EXPECT_TRUE(nearGlm(Matrix4::orthographic(l, r, b, t, n, f, 1), glm::ortho(l, r, b, t, n, f)));
    for (const float s : {1.0f, -1.0f}) {
      float gl, gr, gb, gt, gn, gf;
      // The same s has to go into both calls, since recovery cancels it by multiplying once more.
      Matrix4::perspective(l, r, b, t, n, f, s).getPerspectiveFrustum(gl, gr, gb, gt, gn, gf, s);
      // The tolerance grows with f because recovery works from a + 1, where a is close to -1 when
      // f is much larger than n and few significant digits are left.
      EXPECT_NEAR(gl, l, 1e-3f * std::max(1.0f, f));
      EXPECT_NEAR(gr, r, 1e-3f * std::max(1.0f, f));
      EXPECT_NEAR(gb, b, 1e-3f * std::max(1.0f, f));
      EXPECT_NEAR(gt, t, 1e-3f * std::max(1.0f, f));
      EXPECT_NEAR(gn, n, 1e-3f * std::max(1.0f, f));
      EXPECT_TRUE(MathTest::nearRel(gf, f, 1e-2)) << gf << " " << f;
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  const Matrix4 infinite = Matrix4::perspective(-1, 1, -1, 1, 0.5f, inf, 1);
  EXPECT_EQ(infinite(2, 2), -1.0f);
  // The infinite form stores -2 * n here, which is -1 for n = 0.5; reading it back gives -0.5 * -1
  // = 0.5 exactly.
  EXPECT_EQ(infinite(2, 3), -1.0f);
  float l, r, b, t, n, f;
  infinite.getPerspectiveFrustum(l, r, b, t, n, f, 1);
  EXPECT_EQ(f, inf);
  EXPECT_EQ(n, 0.5f);
  // For the cube from -1 to 1 the offsets vanish and only z changes sign, since the view looks
  // along negative z.
  EXPECT_EQ(Matrix4::orthographic(-1, 1, -1, 1, -1, 1, 1),
            Matrix4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1));
  // The rectangle has min.y = 1 and max.y = -1, so taking the bottom from max.y gives b = -1 and t
  // = 1, as in the call it is compared with.
  EXPECT_EQ(Matrix4::orthographic(Rect2D({-1, 1}, {1, -1}), -1, 1, 1),
            Matrix4::orthographic(-1, 1, -1, 1, -1, 1, 1));
}

TEST(MathMatrix4, ArithmeticAgainstEigen) {
  Random random(43);
  for (int i = 0; i < 200; ++i) {
    const Matrix4 a = randomMatrix4(random), b = randomMatrix4(random);
    Eigen::Matrix4f ea, eb;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        ea(r, c) = a(r, c);
        eb(r, c) = b(r, c);
      }
    }
    const Eigen::Matrix4f product = ea * eb;
    const Matrix4 ours = a * b;
    for (int k = 0; k < 16; ++k) {
      // k / 4 and k % 4 turn the running index into row and column, which avoids relying on
      // Eigen's storage order.
      EXPECT_TRUE(MathTest::nearRel(ours(k / 4, k % 4), product(k / 4, k % 4), 1e-5));
    }
    EXPECT_TRUE(MathTest::nearRel(a.determinant(), ea.determinant(), 1e-4));
    // Inverses of nearly singular matrices are skipped, as their rounding error outgrows the 1e-3
    // tolerance.
    if (std::fabs(ea.determinant()) > 0.1f) {
      const Eigen::Matrix4f inverse = ea.inverse();
      const Matrix4 ourInverse = a.inverse();
      for (int k = 0; k < 16; ++k) {
        EXPECT_TRUE(MathTest::nearRel(ourInverse(k / 4, k % 4), inverse(k / 4, k % 4), 1e-3));
      }
    }
  }
}

TEST(MathMatrix4, FramesAndEdgeCases) {
  EXPECT_EQ(Matrix4::fromCoordinateFrame(CoordinateFrame()), Matrix4::identity());
  EXPECT_EQ(Matrix4::zero(), Matrix4());
  Random random(45);
  const CoordinateFrame frame(MathTest::randomRotation(random), {1, 2, 3});
  const Matrix4 m = frame.toMatrix4();
  EXPECT_TRUE(MathTest::near3(Vector3(m.transformPoint({1, 0, 0}).xyz()),
                              frame.pointToWorldSpace({1, 0, 0})));
  // With w = 2 the product is R p + 2t, and dividing by 2 gives R (p / 2) + t, the image of (0.5,
  // 0, 0).
  EXPECT_TRUE(
      MathTest::near3(m.transformHomogeneous({1, 0, 0}, 2), frame.pointToWorldSpace({0.5f, 0, 0})));
  // A scaled rotation comes back unscaled, the translation kept.
  const Matrix4 scaled =
      Matrix4::fromTranslationRotationScale({4, 5, 6}, frame.toQuaternion(), {2, 3, 4});
  const CoordinateFrame back = scaled.toCoordinateFrame();
  EXPECT_TRUE(MathTest::nearMatrix3(back.rotation, frame.rotation, 1e-5));
  EXPECT_EQ(back.translation, Vector3(4, 5, 6));
  // Compared as rotations, because the quaternion recovered from the matrix may carry the opposite
  // sign.
  EXPECT_TRUE(
      MathTest::sameRotation(scaled.toQuaternionFrame().rotation, frame.toQuaternion(), 1e-5));
  // Column 1 of the matrix is the rotation's column 1 times the y scale of 3, which shows that the
  // scale sits on columns and not on rows.
  EXPECT_TRUE(MathTest::near3(Vector3(scaled.column(1).xyz()), frame.rotation.column(1) * 3.0f));
  EXPECT_EQ(Matrix4::fromTranslationScale({1, 2, 3}, {2, 2, 2}).upper3x3(), Matrix3() * 2.0f);
  EXPECT_TRUE(
      MathTest::nearMatrix3(Matrix4::fromRotationScale(frame.toQuaternion(), {1, 1, 1}).upper3x3(),
                            Matrix4::fromTranslationRotation({}, frame.toQuaternion()).upper3x3()));

  Matrix4 withNaN = Matrix4::identity();
  withNaN(2, 1) = std::nanf("");
  EXPECT_FALSE(withNaN == withNaN);
  // Both operators need checking with NaN, because each runs its own loop.
  EXPECT_TRUE(withNaN != withNaN);
  EXPECT_FALSE(Matrix4::identity() != Matrix4::identity());
  const Matrix4 singular(1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 1, 0);
  // Row 1 is twice row 0, so the six minors of those rows are exactly 0 and so is the determinant.
  const Matrix4 inverse = singular.inverse();
  bool nonFinite = false;
  for (int k = 0; k < 16; ++k) nonFinite |= !std::isfinite(inverse(k / 4, k % 4));
  EXPECT_TRUE(nonFinite);
  EXPECT_TRUE(Matrix4::identity().fuzzyEq(Matrix4::identity() * 1.000001f));
  Matrix4 rows;
  rows.setRow(1, {1, 2, 3, 4});
  // Overwrites element (1, 3), which setRow had set to 4, with 8. The later checks read that 8
  // through column and transpose, while element (1, 2) must still be 3.
  rows.setColumn(3, {9, 8, 7, 6});
  EXPECT_EQ(rows.row(1)[2], 3.0f);
  EXPECT_EQ(rows.column(3).y, 8.0f);
  EXPECT_EQ(rows.transpose()(3, 1), 8.0f);
}

}  // namespace
}  // namespace ZVT
