/*
 * Pins the number tests at the borders between zero, subnormal, normal, infinite and NaN, then
 * checks compound values, lane sums, bitwise equality and fixed hash results.
 */
#include "engine/math/numeric.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "engine/math/vector.h"

namespace ZVT {
namespace {

TEST(MathNumeric, Hash128VectorsDependOnWhichWordHoldsAByte) {
  struct Case {
    uint64_t w0, w1;
    uint32_t hash;
  };
  // The byte 1 is consumed in the first round when it sits in w1 but in the ninth when it sits in
  // w0, so swapping the words changes the hash. All-zero input still hashes to a non-zero value
  // because the state starts non-zero.
  const Case cases[] = {{0, 0, 0x542F981Fu}, {0, 1, 0xA6DC6C55u}, {1, 0, 0xFC0BD658u}};
  for (const Case& c : cases) {
    EXPECT_EQ(hash128(c.w0, c.w1), c.hash) << c.w0 << "," << c.w1;
  }
}

TEST(MathNumeric, FloatClassificationTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float v;
    bool finite, isNan, subnormal, nonNormal;
  };
  // Includes both zeros, the largest finite float, subnormals of either sign and the smallest
  // normal, 1.17549435e-38, which must not count as subnormal.
  const Case cases[] = {
      {0.0f, true, false, false, false},
      {-0.0f, true, false, false, false},
      {1.0f, true, false, false, false},
      {3.4028235e38f, true, false, false, false},
      {1e-40f, true, false, true, true},
      {-1e-40f, true, false, true, true},
      {1.17549435e-38f, true, false, false, false},
      {nan, false, true, false, true},
      {inf, false, false, false, true},
      {-inf, false, false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFinite(c.v), c.finite) << c.v;
    EXPECT_EQ(isNotFinite(c.v), !c.finite) << c.v;
    EXPECT_EQ(isNaN(c.v), c.isNan) << c.v;
    EXPECT_EQ(isSubnormal(c.v), c.subnormal) << c.v;
    EXPECT_EQ(isNonNormal(c.v), c.nonNormal) << c.v;
  }
}

TEST(MathNumeric, DoubleClassificationTable) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(isFinite(1.7976931348623157e308));
  EXPECT_FALSE(isFinite(inf));
  EXPECT_FALSE(isFinite(-inf));
  // The smallest positive double is subnormal, while the smallest normal one on the next line is
  // not.
  EXPECT_TRUE(isSubnormal(4.9e-324));
  EXPECT_FALSE(isSubnormal(2.2250738585072014e-308));
  EXPECT_FALSE(isSubnormal(0.0));
  EXPECT_TRUE(isNonNormal(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(isNonNormal(-inf));
  EXPECT_FALSE(isNonNormal(-0.0));
}

TEST(MathNumeric, CompoundTestsLookAtEveryElement) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(isFinite(Vector3(1, 2, 3)));
  // The bad element is last, so a test that stopped early would miss it.
  EXPECT_TRUE(isNaN(Vector3(1, 2, nan)));
  EXPECT_TRUE(isNotFinite(Vector4(0, 0, 0, std::numeric_limits<float>::infinity())));
  EXPECT_TRUE(isSubnormal(Vector4(1, 1e-40f, 1, 1)));
  EXPECT_FALSE(isNonNormal(Vector4(0, -0.0f, 1, 2)));
}

TEST(MathNumeric, LaneSumOverflowsWhereEveryElementIsFinite) {
  float frame[12] = {};
  // Indices 0 and 4 fall in the same lane; 6e38 exceeds the float maximum of about 3.4e38, so
  // their sum is infinite.
  frame[0] = 3e38f;
  frame[4] = 3e38f;
  EXPECT_TRUE(isFinite(frame, 12));
  EXPECT_TRUE(hasNonFiniteLaneSum(frame));
  frame[4] = 0;
  EXPECT_FALSE(hasNonFiniteLaneSum(frame));
  // Index 11 is 8 + 3, the third group's entry in the last lane.
  frame[11] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(hasNonFiniteLaneSum(frame));
}

TEST(MathNumeric, Equal128IsBitwise) {
  const Vector4 plus(0, 1, 2, 3);
  const Vector4 minus(-0.0f, 1, 2, 3);
  EXPECT_TRUE(plus == minus);  // as floats
  EXPECT_FALSE(equal128(&plus, &minus));
  EXPECT_TRUE(notEqual128(&plus, &minus));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vector4 n1(nan, 0, 0, 0);
  // Copied so that both hold the same NaN pattern; compared as floats they would be unequal.
  const Vector4 n2 = n1;
  EXPECT_TRUE(equal128(&n1, &n2));
  EXPECT_FALSE(isNonZero128(0, 0));
  EXPECT_TRUE(isNonZero128(0, 1));
}

}  // namespace
}  // namespace ZVT
