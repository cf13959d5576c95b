/*
 * Checks the colour conversions, mixing, contrast and text forms, mostly through tables of input
 * and expected result. Comparisons use a tolerance where the arithmetic rounds, and exact equality
 * where both sides must come from the same computation or a selected constant. Several rows pin
 * down edge cases that callers may lean on: NaN and infinite hues, tied contrast, division by
 * zero, and output left behind by a parse that fails.
 */
#include "engine/math/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "engine/math/math_test_util.h"

namespace ZVT {
namespace {

using MathTest::nearRel;

::testing::AssertionResult nearColor(const Color3& a, const Color3& b, double tolerance = 1e-5) {
  // All three components must agree; on failure the message prints both colours through the stream
  // operator that this file also tests.
  if (nearRel(a.r, b.r, tolerance) && nearRel(a.g, b.g, tolerance) &&
      nearRel(a.b, b.b, tolerance)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a << " is not near " << b;
}

TEST(MathColor, HexForms) {
  // 0.5 becomes 127.5 and rounds up to 128, hence "80". The next line shows that a component just
  // above 1 is refused instead of rounded down to "ff".
  EXPECT_EQ(Color3(1, 0.5f, 0).toHexChecked(), "ff8000");
  EXPECT_EQ(Color3(1.0001f, 0, 0).toHexChecked(), std::nullopt);
  // Here 2 is clamped to 1 and -1 to 0 before formatting. Clamping does not alter NaN, so the line
  // after still ends in the range check and gives nothing.
  EXPECT_EQ(Color3(2, -1, 0.5f).toHex(), "ff0080");
  EXPECT_EQ(Color3(std::nanf(""), 0, 0).toHex(), std::nullopt);

  struct Case {
    const char* text;
    std::optional<Color3> color;
  };
  // The refused rows fail for different reasons: "#ff80" and "00ff8000" are valid digits of the
  // wrong length, while "0xff8000" and "+f8000" contain a character that is not a hex digit.
  const Case cases[] = {
      {"#FF8000", Color3(1, 128 / 255.0f, 0)},
      {"f80", Color3(1, 8 / 15.0f, 0)},
      {"#ff80", std::nullopt},
      {"0xff8000", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"00ff8000", std::nullopt},
      {"+f8000", std::nullopt},
      {"#0000fF", Color3(0, 0, 1)},
  };
  for (const Case& c : cases) {
    const std::optional<Color3> got = Color3::fromHex(std::string_view(c.text));
    ASSERT_EQ(got.has_value(), c.color.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(nearColor(*got, *c.color)) << c.text;
    }
  }
  const Color3 packed = Color3::fromHex(0x00FF8000u);
  // The 0xAA in the top byte must have no effect. A tolerance is needed because the packed forms
  // multiply by a reciprocal where fromHex divides.
  EXPECT_TRUE(nearColor(packed, Color3::fromARGB(0xAAFF8000u)));
  EXPECT_TRUE(nearColor(Color3::fromABGR(0x000080FFu), packed));
}

TEST(MathColor, HsvTable) {
  struct Case {
    float h, s, v;
    Color3 rgb;
  };
  // The last row wraps 1.25 to 0.25, so x = 1.5 falls in sector 1 with f = 0.5 and q = 0.5, which
  // gives (0.5, 1, 0).
  const Case cases[] = {
      {-0.1f, 1, 1, {0, 0, 0}},
      {std::nanf(""), 1, 1, {0, 0, 0}},
      {std::numeric_limits<float>::infinity(), 1, 1, {0, 0, 0}},
      {1, 1, 1, {1, 0, 0}},  // sector 5 with f = 1
      {0, 1, 1, {1, 0, 0}},
      {1.0f / 3, 1, 1, {0, 1, 0}},
      {0.5f, 0.5f, 0.8f, {0.4f, 0.8f, 0.8f}},
      // A hue past a full turn wraps (it gave (1, 0, -9) at 2.5).
      {2.5f, 1, 1, {0, 1, 1}},
      {1.25f, 1, 1, {0.5f, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(nearColor(Color3::fromHSV(c.h, c.s, c.v), c.rgb)) << c.h;
  }
  EXPECT_TRUE(nearColor(Color3(0.5f, 0.5f, 0.5f).rgbToHsv(), {0, 0, 0.5f}));
  // Red comes back with hue 1, the upper end of the circle, and the first table shows that fromHSV
  // accepts it.
  EXPECT_TRUE(nearColor(Color3(1, 0, 0).rgbToHsv(), {1, 1, 1}));
  EXPECT_TRUE(nearColor(Color3(2, 0, 0).toHSV(), {1, 1, 1}));
  // HSV and back, over a grid of colours with some saturation.
  for (float r = 0.05f; r < 1; r += 0.3f) {
    for (float g = 0.1f; g < 1; g += 0.3f) {
      const Color3 c(r, g, 0.9f);
      const Color3 hsv = c.rgbToHsv();
      EXPECT_TRUE(nearColor(Color3::fromHSV(hsv.r, hsv.g, hsv.b), c, 1e-4)) << c;
    }
  }
}

TEST(MathColor, Interpolation) {
  // Red has hue 1 and blue 2/3; the shorter way between them passes 5/6, which is magenta. Going
  // the long way would give green.
  EXPECT_TRUE(
      nearColor(Color3::lerp(Color3::red(), Color3::blue(), 0.5f, Color3::Hsv), Color3::magenta()));
  for (float t : {0.0f, 0.3f, 0.7f, 1.0f}) {
    const Color3 c = Color3::lerp(Color3::gray(), Color3::red(), t, Color3::Hsv);
    EXPECT_TRUE(c.g == c.b && c.r >= c.g) << c;  // red's hue throughout
  }
  const Color3 a(0.1f, 0.2f, 0.3f);
  const Color3 b(0.9f, 0.4f, 0.0f);
  // An unlisted mode must run the very same expression as Linear, so exact equality is right.
  EXPECT_EQ(Color3::lerp(a, b, 0.25f, static_cast<Color3::LerpMode>(7)),
            Color3::lerp(a, b, 0.25f, Color3::Linear));
  const float half = std::sqrt(0.5f);
  EXPECT_TRUE(nearColor(Color3::lerp(Color3::black(), Color3::white(), 0.5f, Color3::Squared),
                        {half, half, half}));
  // Halfway between black and white the OKLab lightness is 0.5. Its cube, 0.125, is the linear
  // value, and sRGB encoding turns that into about 0.3886.
  const Color3 mid = Color3::lerp(Color3::black(), Color3::white(), 0.5f, Color3::Oklab);
  EXPECT_NEAR(mid.r, 0.3886f, 1e-3);
  EXPECT_NEAR(mid.g, 0.3886f, 1e-3);
  EXPECT_NEAR(mid.b, 0.3886f, 1e-3);
  EXPECT_TRUE(nearColor(Color3::lerp(a, b, 1, Color3::Oklab), b, 1e-4));
}

TEST(MathColor, JetYCoCgContrast) {
  // The samples sit on the slopes and peaks of the three tents. At 0.25 red is 0, green is halfway
  // up at 0.5, and blue is cut off at 1.
  const std::pair<float, Color3> jet[] = {{0, {0, 0, 0.5f}},
                                          {0.25f, {0, 0.5f, 1}},
                                          {0.5f, {0.5f, 1, 0.5f}},
                                          {0.75f, {1, 0.5f, 0}},
                                          {1, {0.5f, 0, 0}}};
  for (const auto& [x, c] : jet) EXPECT_TRUE(nearColor(Color3::jet(x), c)) << x;

  const Color3 c(0.2f, 0.6f, 0.9f);
  const Color3 ycocg = c.toYCoCg();
  EXPECT_TRUE(nearColor(ycocg, {0.575f, -0.35f, 0.025f}));
  EXPECT_TRUE(nearColor(Color3::fromYCoCg(ycocg.r, ycocg.g, ycocg.b), c));

  EXPECT_NEAR(Color3::contrastRatio(Color3::white(), Color3::black()), 21.0f, 1e-4);
  // Yellow has luminance 0.9278, so black scores about 19.6 and white 1.07. Blue has only 0.0722,
  // and white wins by about 8.6 to 2.4.
  EXPECT_EQ(Color3::yellow().blackOrWhiteForContrast(), Color3::black());
  EXPECT_EQ(Color3::blue().blackOrWhiteForContrast(), Color3::white());
  // An earlier candidate wins a tie: (-1, 0, 0) is black once clamped.
  const Color3 belowBlack(-1, 0, 0);
  const Color3 blackFirst[] = {Color3::white(), Color3::black(), belowBlack};
  // Mid grey has a luminance near 0.214: black scores about 5.3 and white 4.0. White therefore
  // loses in both lists, and the order of the two tied blacks decides.
  EXPECT_EQ(Color3::gray().highestContrast(blackFirst), Color3::black());
  const Color3 belowFirst[] = {Color3::white(), belowBlack, Color3::black()};
  EXPECT_EQ(Color3::gray().highestContrast(belowFirst), belowBlack);
  const Color3 one[] = {Color3::red()};
  EXPECT_EQ(Color3::gray().highestContrast(one), Color3::red());
}

TEST(MathColor, ArithmeticAndTests) {
  Color3 c(-1, 0, 2);
  // The negative, zero and positive components must all end as +inf, whatever their sign.
  c /= 0.0f;
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(c, Color3(inf, inf, inf));
  Color3 zero;
  EXPECT_EQ(zero.unitize(0), 0.0f);
  EXPECT_EQ(zero, Color3());
  Color3 nanColor(std::nanf(""), 0, 0);
  // A NaN length fails the comparison with the tolerance, so the call reports 0 as it does for a
  // zero colour.
  EXPECT_EQ(nanColor.unitize(0), 0.0f);
  EXPECT_FALSE(nanColor.isFinite());
  EXPECT_TRUE(Color3::orange().isFinite());
  // The bits of 1.0f are 0x3F800000 and those of 0 are zero, so each line isolates the weight of
  // one component.
  EXPECT_EQ(Color3(1, 0, 0).hashCode(), 0x3F800000u);
  EXPECT_EQ(Color3(0, 0, 1).hashCode(), 101u * 0x3F800000u);
  EXPECT_EQ(Color3::brown(), Color3(0.4f, 0.2f, 0));
  // The fixed seed makes the draws repeatable on a given C library; the checks hold for other
  // seeds as well, since they test only length and sign.
  std::srand(55);
  for (int i = 0; i < 20; ++i) {
    const Color3 r = Color3::random();
    EXPECT_NEAR(std::sqrt(r.r * r.r + r.g * r.g + r.b * r.b), 1.0f, 1e-5);
    EXPECT_GE(r.r, 0.0f);
  }
}

TEST(MathColor, TextForms) {
  EXPECT_EQ(Color3(1, 0.5f, 0.25f).toString(), "(1, 0.5, 0.25)");
  EXPECT_EQ(StringConverter<Color3>::toString({1, 0.5f, 0.25f}), "1, 0.5, 0.25");
  EXPECT_EQ(StringConverter<Color3uint8>::toString({255, 0, 7}), "255, 0, 7");
  std::ostringstream out;
  out << Color3(0, 1, 0);
  EXPECT_EQ(out.str(), "(0, 1, 0)");
  // Long components stay within the 64-byte buffer.
  const float big = -3.4028235e38f;
  EXPECT_LT(StringConverter<Color3>::toString({big, big, big}).size(), 64u);
}

TEST(MathColor, ParserTable) {
  struct Case {
    const char* text;
    bool ok;
    Color3 value;
  };
  const Case cases[] = {
      {"1,2,3", true, {1, 2, 3}},
      {"1;2;3", true, {1, 2, 3}},
      {"1, 2, 3, 4", true, {1, 2, 3}},
      {"1,,3", true, {1, 0, 3}},
      {"1,2", false, {1, 0, 0}},  // r is stored before the failure
      // The "#" and "0x" pieces are bytes, scaled to 0 to 1 (#808080 once
      // gave (128, 128, 128)).
      {"#808080", true, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f}},
      {"#zz0000", true, {0, 0, 0}},
      {"#-10203", true, {-1 / 255.0f, 2 / 255.0f, 3 / 255.0f}},
      {"0x 1 2 3", true, {1 / 255.0f, 2 / 255.0f, 3 / 255.0f}},
      {"#80808", false, {}},
      {"0x11223", false, {}},
      {"0X112233", false, {}},
  };
  for (const Case& c : cases) {
    Color3 out;
    EXPECT_EQ(StringConverter<Color3>::fromString(c.text, out), c.ok) << c.text;
    // Rows that fail with a default value are checked for the return value alone. The "1,2" row is
    // also compared, to show that r was written before the failure.
    if (c.ok || c.value != Color3()) {
      EXPECT_TRUE(nearColor(out, c.value)) << c.text;
    }
  }
  struct ByteCase {
    const char* text;
    bool ok;
    Color3uint8 value;
  };
  // Values keep their low 8 bits: 300 - 256 = 44, 511 gives 255 and -1 gives 255. Both 1e20 and
  // nan become the most negative integer, whose low byte is 0. In "0x-1ff00" the pieces are "-1",
  // "ff" and "00".
  const ByteCase bytes[] = {
      {"300,0,0", true, {44, 0, 0}},      {"256,257,511", true, {0, 1, 255}},
      {"-1,1.9,1e20", true, {255, 1, 0}}, {"nan,0,0", true, {0, 0, 0}},
      {"#ff0102", true, {255, 1, 2}},     {"0x-1ff00", true, {255, 255, 0}},
      {"1;2", false, {1, 0, 0}},
  };
  for (const ByteCase& c : bytes) {
    Color3uint8 out;
    EXPECT_EQ(StringConverter<Color3uint8>::fromString(c.text, out), c.ok) << c.text;
    // The value is compared even when parsing fails, so the partial write of "1;2" is part of what
    // is tested.
    EXPECT_EQ(out, c.value) << c.text;
  }
}

TEST(MathColor, ByteColourScaling) {
  // Exact equality holds because the constructor performs the same division by 255.0f.
  EXPECT_EQ(Color3(Color3uint8(255, 0, 51)), Color3(1, 0, 51 / 255.0f));
}

}  // namespace
}  // namespace ZVT
