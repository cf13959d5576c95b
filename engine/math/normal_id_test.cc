/*
 * Checks the face tables against one another, round-trips orientation indices through matrices,
 * and exercises the axis-alignment and vector helpers. Many comparisons are exact because face
 * vectors and quarter turns hold just 0 and ±1, which multiply without rounding. Rotations by
 * general angles serve as inputs that must snap to an axis or be refused.
 */
#include "engine/math/normal_id.h"

#include <gtest/gtest.h>

#include "engine/math/matrix_test_util.h"

namespace ZVT {
namespace {

// Listed in numeric order, so kAllFaces[i] has the value i and lines up with the parallel arrays
// in FaceTables.
constexpr NormalId kAllFaces[] = {NormalId::Right, NormalId::Top,    NormalId::Back,
                                  NormalId::Left,  NormalId::Bottom, NormalId::Front};

TEST(MathNormalId, FaceTables) {
  const unsigned masks[] = {1, 2, 4, 8, 16, 32};
  const NormalId next[] = {NormalId::Top,    NormalId::Back,  NormalId::Right,
                           NormalId::Bottom, NormalId::Front, NormalId::Left};
  const NormalId previous[] = {NormalId::Back,  NormalId::Right, NormalId::Top,
                               NormalId::Front, NormalId::Left,  NormalId::Bottom};
  for (int i = 0; i < 6; ++i) {
    const NormalId n = kAllFaces[i];
    EXPECT_EQ(normalIdToMask(n), masks[i]);
    EXPECT_TRUE(isValidNormalId(n));
    EXPECT_EQ(normalIdNextAxis(n), next[i]);
    EXPECT_EQ(normalIdPreviousAxis(n), previous[i]);
    // The face rotation turns Z onto the face, and the face's vector names it.
    const Matrix3& r = normalIdToMatrix3(n);
    EXPECT_EQ(r.column(2), normalIdToVector3(n));
    // Tolerance zero is possible because the entries are exact; with determinant +1 below, this
    // rules out mirrored tables.
    EXPECT_TRUE(r.isOrthonormal(0.0f));
    EXPECT_EQ(r.determinant(), 1.0f);
    EXPECT_EQ(normalIdFromVector3(normalIdToVector3(n)), n);
    EXPECT_EQ(normalIdToVector3(normalIdOpposite(n)), -normalIdToVector3(n));
    // normalIdRotate is the matrix times v, and unrotate undoes it.
    const Vector3 v(0.3f, -1.7f, 2.9f);
    EXPECT_EQ(normalIdRotate(v, n), r * v);
    EXPECT_EQ(normalIdUnrotate(normalIdRotate(v, n), n), v);
    EXPECT_EQ(normalIdUnrotate(v, n), r.transposeTimes(v));
  }
  EXPECT_EQ(normalIdOpposite(NormalId::Top), NormalId::Bottom);
  // The sum is 2147483650, which needs 64 bits; its remainder modulo 6 is 4.
  EXPECT_EQ(normalIdOpposite(static_cast<NormalId>(2147483647)), static_cast<NormalId>(4));
  // The sentinel itself, a negative value that wraps when made unsigned, and one just past the
  // sentinel.
  for (const NormalId none : {kNoNormalId, static_cast<NormalId>(-1), static_cast<NormalId>(7)}) {
    EXPECT_EQ(normalIdToMask(none), 0u);
    EXPECT_FALSE(isValidNormalId(none));
    EXPECT_EQ(normalIdToVector3(none), Vector3(0, 0, 0));
    EXPECT_EQ(normalIdToMatrix3(none), Matrix3());
    EXPECT_EQ(normalIdRotate({5, 6, 7}, none), Vector3(1, 0, 0));
    EXPECT_EQ(normalIdNextAxis(none), NormalId::Top);
  }
  // The component is about 0.0001 short of 1: the exact overload refuses it, the tolerance of
  // 0.001 accepts it.
  EXPECT_EQ(normalIdFromVector3({0.9999f, 0, 0}), kNoNormalId);
  EXPECT_EQ(normalIdFromVector3({0.9999f, 0, 0}, 1e-3f), NormalId::Right);
  EXPECT_EQ(normalIdFromVector3({-0.9999f, 0, 0}, 1e-3f), NormalId::Left);
  // Two components qualify; x is tested first.
  EXPECT_EQ(normalIdFromVector3({1, 1, 0}), NormalId::Right);
  EXPECT_EQ(normalIdOfDirection(Matrix3(), {0.2f, -0.9f, 0.1f}), NormalId::Bottom);
  // This rotation carries its local Z onto world X, so world X seen from inside it is Back.
  EXPECT_EQ(normalIdOfDirection(normalIdToMatrix3(NormalId::Right), {1, 0, 0}), NormalId::Back);
}

// Every one of the 24 proper axis-aligned rotations round-trips through its
// orientation index.
TEST(MathNormalId, OrientationIndices) {
  int proper = 0;
  for (int index = 0; index < 36; ++index) {
    // Of the 36 face pairs, each first face rules out itself and its opposite: 36 - 6 * 2 = 24.
    if (!isValidOrientationIndex(index)) continue;
    ++proper;
    const Matrix3 m = Matrix3::fromOrientationIndex(index);
    EXPECT_TRUE(m.isAxisAligned()) << index;
    EXPECT_EQ(m.determinant(), 1.0f) << index;
    EXPECT_EQ(m.orientationIndex(), index);
    EXPECT_EQ(m.orientationIndex(1e-3f), index);
    // A matrix that is already aligned must come back unchanged.
    EXPECT_EQ(m.nearestAxisAligned(), m);
  }
  EXPECT_EQ(proper, 24);
  EXPECT_EQ(Matrix3().orientationIndex(), 1);
  EXPECT_EQ(Matrix3::fromOrientationIndex(1), Matrix3());
  // Index 0 would put Right in both columns.
  EXPECT_FALSE(isValidOrientationIndex(0));
  // cos(0.1) is about 0.995, off by 0.005 and so outside the tolerance.
  EXPECT_EQ(Matrix3::fromAxisAngle({0, 0, 1}, 0.1f).orientationIndex(1e-3f), -1);
}

TEST(MathNormalId, AxisAlignment) {
  // At 10 degrees the cosine (0.98) outweighs the sine (0.17), so the axes stay; at 50 degrees the
  // sine (0.77) beats the cosine (0.64) and they move a quarter turn.
  EXPECT_EQ(Matrix3::fromAxisAngle({0, 0, 1}, 10 * kPiF / 180).nearestAxisAligned(), Matrix3());
  EXPECT_EQ(Matrix3::fromAxisAngle({0, 0, 1}, 50 * kPiF / 180).nearestAxisAligned(),
            Matrix3::zPlus90());
  // No non-zero product exists, so the identity fallback is returned.
  EXPECT_EQ(Matrix3::zero().nearestAxisAligned(), Matrix3());
  // Negative zero must count as zero.
  EXPECT_TRUE(Matrix3(-0.0f, 1, 0, 1, 0, 0, 0, 0, -1).isAxisAligned());
  // The entries are all allowed values, but the first row holds two units.
  EXPECT_FALSE(Matrix3(1, 1, 0, 0, 1, 0, 0, 0, 1).isAxisAligned());
  Matrix3 m = Matrix3::fromEulerAnglesXYZ(0.3f, 0.2f, 0.1f);
  Matrix3 four = m;
  four.rotateX90(4);
  // Quarter turns merely swap and negate elements, so four of them restore m exactly.
  EXPECT_EQ(four, m);
  Matrix3 once = m;
  once.rotateY90(1);
  EXPECT_EQ(once, Matrix3::yPlus90() * m);
  once.rotateZMinus90();
  // The later turn stands leftmost, which pins down the multiplication side.
  EXPECT_EQ(once, Matrix3::zMinus90() * Matrix3::yPlus90() * m);
  Matrix3 none = m;
  // A negative count is no turn, not a turn backwards.
  none.rotateX90(-2);
  EXPECT_EQ(none, m);
  EXPECT_EQ(Matrix3::tiltRotation(0), Matrix3::xPlus90());
  EXPECT_EQ(Matrix3::tiltRotation(2) * Matrix3::xPlus90(), Matrix3());
  EXPECT_EQ(Matrix3::tiltRotation(3), Matrix3::zPlus90());
  EXPECT_EQ(Matrix3::tiltRotation(9), Matrix3());
  EXPECT_EQ(Matrix3::yMinus90() * Matrix3::yPlus90(), Matrix3());
  // The columns are Y, -X and Z: order and sign do not matter.
  EXPECT_TRUE(Matrix3::sameAxes(Matrix3::zPlus90(), Matrix3(), 1e-6f));
  // sin(0.3) is about 0.296, far above the tolerance.
  EXPECT_FALSE(Matrix3::sameAxes(Matrix3::fromAxisAngle({0, 0, 1}, 0.3f), Matrix3(), 1e-3f));
  // 1.4 radians is about 80 degrees, closer to a quarter turn than to none.
  EXPECT_EQ(Matrix3::nearestInBasis(Matrix3(), Matrix3::fromAxisAngle({0, 0, 1}, 1.4f)),
            Matrix3::zPlus90());
  // Neither a nor b points towards +X, so -b has to be picked as the first row.
  const Matrix3 aligned = Matrix3::alignPairToX({0, 1, 0}, {-1, 0, 0});
  EXPECT_TRUE(MathTest::near3(aligned.row(0), {1, 0, 0}));
  EXPECT_TRUE(aligned.isOrthonormal(1e-5f));

  EXPECT_TRUE(lessThan({0, 0, 0}, {1, 1, 1}));
  // Equal y components are enough to fail.
  EXPECT_FALSE(lessThan({0, 1, 0}, {1, 1, 1}));
  EXPECT_TRUE(isIntegral({1, -2, 3}));
  EXPECT_FALSE(isIntegral({1, -2.5f, 3}));
  EXPECT_EQ(maxAbsComponent({1, -4, 3}), 4.0f);
  EXPECT_EQ(sorted({3, -1, 2}), Vector3(-1, 2, 3));
  EXPECT_EQ(product({2, 3, 4}), 24.0f);
  EXPECT_EQ(unitOrXAxis({0, 0, 0}), Vector3(1, 0, 0));
  EXPECT_EQ(unitOrXAxis({0, 0, 2}), Vector3(0, 0, 1));
  EXPECT_TRUE(isParallel({1, 0, 0}, {-2, 0, 0}, 1e-6f));
  EXPECT_FALSE(isParallel({1, 0, 0}, {1, 0, 0}, 0.0f));  // strict
}

}  // namespace
}  // namespace ZVT
