/*
 * Pins down how the vector types are parsed, printed, converted to integers, hashed and divided,
 * largely through tables and exact expected values. Much of it covers edge cases that callers
 * could come to depend on: malformed text, values too large for 16 bits, division by zero, ties
 * and negative zero. Random input comes from fixed seeds, so a failure can be repeated.
 */
#include "engine/math/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "base/runtime/random.h"
#include "engine/math/math_test_util.h"
#include "engine/math/numeric.h"

namespace ZVT {
namespace {

using MathTest::near2;
using MathTest::near3;

TEST(MathVector, Vector3ParserTable) {
  struct Case {
    const char* text;
    bool ok;
    Vector3 value;
  };
  // The rows show that commas and semicolons both separate, that too few fields fail while extra
  // ones are ignored, and that a field which is no number reads as 0. Hexadecimal and inf are
  // accepted, and a value too large for a float becomes infinity.
  const Case cases[] = {
      {"1; 2; 3", true, {1, 2, 3}},
      {"1,2", false, {}},
      {"a,b,c", true, {0, 0, 0}},
      {"1,2,3,4", true, {1, 2, 3}},
      {" -1.5e2 ,0x10, inf", true, {-150, 16, std::numeric_limits<float>::infinity()}},
      {"", false, {}},
      {"1e300,1,1", true, {std::numeric_limits<float>::infinity(), 1, 1}},
  };
  for (const Case& c : cases) {
    // The 9s reveal whether a failed parse wrote anything; the output must come back untouched.
    Vector3 v(9, 9, 9);
    EXPECT_EQ(StringConverter<Vector3>::fromString(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : Vector3(9, 9, 9)) << c.text;
  }
}

TEST(MathVector, OtherParsers) {
  Vector2 v2;
  EXPECT_TRUE(StringConverter<Vector2>::fromString("1,2,3", v2));
  EXPECT_EQ(v2, Vector2(1, 2));
  EXPECT_FALSE(StringConverter<Vector2>::fromString("12", v2));

  Vector2int16 i2;
  EXPECT_TRUE(StringConverter<Vector2int16>::fromString("70000,1", i2));
  // 70000 - 65536 = 4464: the value wraps to its low 16 bits instead of being clamped.
  EXPECT_EQ(i2, Vector2int16(4464, 1));
  // Beyond the long range strtol clamps; the low 16 bits of its int are kept.
  EXPECT_TRUE(StringConverter<Vector2int16>::fromString("99999999999999999999;-1", i2));
  EXPECT_EQ(i2, Vector2int16(-1, -1));

  Vector3int16 i3;
  EXPECT_TRUE(StringConverter<Vector3int16>::fromString("1;-2;x", i3));
  EXPECT_EQ(i3, Vector3int16(1, -2, 0));

  Rect2D r;
  // The corners (5,1) and (2,4) are given out of order and are sorted on each axis into a minimum
  // (2,1) and a maximum (5,4).
  EXPECT_TRUE(StringConverter<Rect2D>::fromString("5,1,2,4", r));
  EXPECT_EQ(r, Rect2D({2, 1}, {5, 4}));
  Rect2D untouched({7, 7}, {8, 8});
  EXPECT_FALSE(StringConverter<Rect2D>::fromString("1,2,3", untouched));
  EXPECT_EQ(untouched, Rect2D({7, 7}, {8, 8}));
}

TEST(MathVector, TextForms) {
  // The sign of a negative zero survives printing.
  EXPECT_EQ(Vector3(1, 2.5f, -0.0f).toString(), "(1, 2.5, -0)");
  EXPECT_EQ(Vector3int16(1, -2, 3).toString(), "(1, -2, 3)");
  // This form is the one the parser reads back: no brackets, and enough digits to tell 0.1f from
  // its neighbours.
  EXPECT_EQ(StringConverter<Vector3>::toString({0.1f, 1, -2}), "0.100000001, 1, -2");
  EXPECT_EQ(StringConverter<Vector2int16>::toString({-5, 7}), "-5, 7");
  EXPECT_EQ(StringConverter<Rect2D>::toString({{0, 1}, {2, 3}}), "0, 1, 2, 3");
  std::ostringstream out;
  // Two of the types print their name before the brackets, while Vector3 prints the brackets
  // alone.
  out << Vector2(1.5f, 2) << " " << Vector2int16(-3, 4) << " " << Vector3(1, 2, 3);
  EXPECT_EQ(out.str(), "Vector2(1.5, 2) Vector2int16(-3, 4) (1, 2, 3)");
}

TEST(MathVector, FiniteTextsRoundTrip) {
  Random random(55);
  for (int i = 0; i < 200; ++i) {
    // Mixes large, ordinary and very small magnitudes, so that both plain and exponent notation
    // are likely to occur.
    const Vector3 v(random.nextFloatInRange(-1e6f, 1e6f), random.nextFloatInRange(-1, 1),
                    std::ldexp(random.nextFloat(), -100));
    Vector3 back;
    ASSERT_TRUE(StringConverter<Vector3>::fromString(StringConverter<Vector3>::toString(v), back));
    EXPECT_EQ(back, v);  // nine significant digits identify a float
  }
}

TEST(MathVector, IntegerConversions) {
  const Vector3 v(1.5f, -1.5f, 2.49f);
  // Halves round upwards, as floor(x + 0.5) does: 1.5 gives 2 but -1.5 gives -1.
  EXPECT_EQ(Vector3int16(v), Vector3int16(2, -1, 2));
  // Floor goes towards minus infinity, so -1.5 gives -2 here.
  EXPECT_EQ(Vector3int16::floorFrom(v), Vector3int16(1, -2, 2));
  // 70000.2 rounds to 70000 and then wraps to 4464, while -0.5 rounds up to 0.
  EXPECT_EQ(Vector2int16(Vector2(70000.2f, -0.5f)), Vector2int16(4464, 0));
  // Only the low 16 bits are kept: 65537 is 65536 + 1, and -65537 is -65536 - 1.
  EXPECT_EQ(Vector2int16(Vector2int32(65537, -65537)), Vector2int16(1, -1));
  // x86 gives the most negative int for NaN and out-of-range values, whose
  // low 16 bits are 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Vector3int16(Vector3(nan, 1e20f, -1e20f)), Vector3int16(0, 0, 0));
  EXPECT_EQ(truncateToInt32(std::nan("")), std::numeric_limits<int32_t>::min());
  // Truncation comes before the range matters, so a fraction beyond either limit still lands on
  // the limit.
  EXPECT_EQ(truncateToInt32(2147483647.9), 2147483647);
  EXPECT_EQ(truncateToInt32(-2147483648.9), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(truncateToInt32(-2.9), -2);
  EXPECT_EQ(Vector3(Vector3int16(-3, 4, 5)), Vector3(-3, 4, 5));
  // A byte of 127 stands for 1.0 and -127 for -1.0.
  EXPECT_NEAR(Vector3::fromNormalBytes(127, -127, 0).x, 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(Vector4::fromNormalBytes(0, 0, 0, -127).w, -1.0f);
}

TEST(MathVector, Operations) {
  // The axis is chosen by absolute value, and a tie goes to the later axis: |-3| and |3| give 2,
  // and the two 2s give 1.
  EXPECT_EQ(Vector3(1, -3, 3).dominantAxis(), 2);
  EXPECT_EQ(Vector3(2, 2, 1).dominantAxis(), 1);
  EXPECT_EQ(Vector3(-5, 2, 1).dominantAxis(), 0);

  const float inf = std::numeric_limits<float>::infinity();
  // Vector4 gives infinity in each lane when divided by zero, whatever the signs and even for 0/0.
  // Vector2 below follows the usual float rules instead, where 0/0 is NaN.
  EXPECT_EQ(Vector4(-1, 0, 2, 3) / 0.0f, Vector4(inf, inf, inf, inf));
  Vector4 w(1, 2, 3, 4);
  w /= -0.0f;
  EXPECT_EQ(w, Vector4(inf, inf, inf, inf));
  const Vector2 byZero = Vector2(1, 0) / 0.0f;
  EXPECT_TRUE(std::isinf(byZero.x));
  EXPECT_TRUE(std::isnan(byZero.y));

  Vector2 unit(0.6f, 0.8f);
  // The length does not exceed the tolerance of 1, so the call returns 0 and leaves the vector as
  // it was.
  EXPECT_EQ(unit.unitize(1.0f), 0.0f);
  EXPECT_EQ(unit, Vector2(0.6f, 0.8f));
  Vector3 v(3, 0, 4);
  EXPECT_FLOAT_EQ(v.unitize(), 5.0f);
  EXPECT_TRUE(near3(v, {0.6f, 0, 0.8f}));

  EXPECT_EQ(Vector2int16::clamp({-5, 50}, {0, 0}, {10, 10}), Vector2int16(0, 10));
  // Both hashes fit x + 37 * y in unsigned 32-bit arithmetic: 3 + 74 = 77, and -37 wraps.
  EXPECT_EQ(Vector2int32(3, 2).hash(), 77u);
  EXPECT_EQ(Vector2int32(0, -1).hash(), static_cast<uint32_t>(-37));

  const float m[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The row vector (1,0,0,1) adds the first and last rows of m: 1 + 13, 2 + 14, 3 + 15 and 4 + 16.
  EXPECT_EQ(Vector4::timesMatrix4({1, 0, 0, 1}, m), Vector4(14, 16, 18, 20));

  EXPECT_FLOAT_EQ(Vector2::signedAngle({1, 0}, {0, 1}), 1.5707964f);
  // This turn is clockwise, yet the unsigned form reports it as positive.
  EXPECT_FLOAT_EQ(Vector2::unsignedAngle({1, 0}, {0, -1}), 1.5707964f);
  EXPECT_EQ(Vector4(1, 2, 3, 4).xyz(), Vector3(1, 2, 3));
  EXPECT_EQ(Vector3(1, 2, 3).zx(), Vector2(3, 1));
  EXPECT_EQ(Vector4(Vector2(1, 2), Vector2(3, 4)), Vector4(1, 2, 3, 4));
}

TEST(MathVector, HashesFeedTheBytesToHash128) {
  const Vector3 v(1, 2, 3);
  uint64_t words[2];
  // Vector3 hashes as if it had a fourth lane of 0, so it agrees with the Vector4 of the same
  // values.
  const float lanes[4] = {1, 2, 3, 0};
  std::memcpy(words, lanes, sizeof words);
  EXPECT_EQ(v.hash(), hash128(words[0], words[1]));
  EXPECT_EQ(v.hash(), Vector4(1, 2, 3, 0).hash());
  // The two zeros compare equal as floats but differ in their bits, and the hash sees the bits.
  EXPECT_NE(Vector3(0, 0, 0).hash(), Vector3(-0.0f, 0, 0).hash());
}

TEST(MathVector, RandomUnitVectorsAreUnit) {
  Random random(7);
  for (int i = 0; i < 100; ++i) {
    EXPECT_NEAR(Vector3::randomUnit(random).length(), 1.0f, 1e-5);
    EXPECT_NEAR(Vector2::randomUnit(random).length(), 1.0f, 1e-5);
  }
}

}  // namespace
}  // namespace ZVT
