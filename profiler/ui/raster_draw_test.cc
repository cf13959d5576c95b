/*
 * Draws known boxes, line strips and text into small pictures and compares single pixels, or the
 * list of changed pixels, with values worked out by hand. The blend is also checked against an
 * exact integer formula, both through drawBox and through blendArgb, over the whole range of
 * alphas and greys. The PNG is judged from outside: a Python image library reads the written file
 * and its pixels must match those held in memory. The tests share no picture; where one reuses its
 * surface, it clears or repaints it before the next check.
 */
#include "profiler/ui/raster_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace {

using ZVT::Profiler::Ui::blendArgb;
using ZVT::Profiler::Ui::RasterDraw;
namespace rpt = ZVT::platform::testing;

// The pixels of `raster` that are not `background`, as "x,y" texts.
std::vector<std::string> rasterMarks(const RasterDraw& raster, uint32_t background) {
  // Scanned row by row, so the marks come out ordered by y and then by x. Expected lists must be
  // written in that order.
  std::vector<std::string> marks;
  for (uint32_t y = 0; y < raster.height(); ++y)
    for (uint32_t x = 0; x < raster.width(); ++x)
      if (raster.pixel(x, y) != background)
        marks.push_back(std::to_string(x) + "," + std::to_string(y));
  return marks;
}

TEST(RasterDrawTest, BlendingMixesByTheTopColoursAlpha) {
  struct Case {
    uint32_t under, over, want;
  };
  // The last case in numbers: the alpha is 128 + 128 * 127 / 255 = 191.75, so c0. Red is 255 * 128
  // / 191.75 = 170 (aa) and blue takes the remaining 85 (55).
  const Case cases[] = {
      {0xff000000, 0xffff0000, 0xffff0000},  // opaque replaces
      {0xff123456, 0x00ffffff, 0xff123456},  // clear leaves
      {0xff000000, 0x80ff0000, 0xff800000},  // 255 * 128 / 255
      {0xffffffff, 0x80ff0000, 0xffff7f7f},  // 255 * 127 / 255 rounds to 127
      {0xff313131, 0x40ffffff, 0xff656565},  // (255*64 + 49*191) / 255 = 100.7
      {0x00000000, 0x80ff0000, 0x80ff0000},  // over nothing: the colour itself
      {0x800000ff, 0x80ff0000, 0xc0aa0055},  // both half: a 3/4 alpha, 2:1 weights
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.under << " " << c.over);
    EXPECT_EQ(blendArgb(c.under, c.over), c.want);
  }
}

TEST(RasterDrawTest, EveryAlphaOverEveryGreyRoundsToTheNearest) {
  // The opaque picture's fast blend and the general one against the exact
  // mix, (s * a + d * (255 - a)) / 255 rounded (it never lies half way).
  RasterDraw opaque(256, 1);
  for (uint32_t alpha = 0; alpha < 256; ++alpha) {
    for (uint32_t source : {0u, 1u, 77u, 128u, 254u, 255u}) {
      // Repaints the row as a grey ramp, pixel x holding grey x. The previous round's blend has
      // changed the row, so without this the next one would start from the wrong colours.
      for (uint32_t x = 0; x < 256; ++x)
        opaque.drawBox(x, 0, x + 1, 1, 0xff000000u | x * 0x010101u, 0xff000000u | x * 0x010101u);
      // Green gets the complement of red and blue, so a component mixed from its neighbour's bits
      // shows up.
      const uint32_t colour = alpha << 24 | source << 16 | (255 - source) << 8 | source;
      opaque.drawBox(0, 0, 256, 1, colour, colour);
      for (uint32_t d = 0; d < 256; ++d) {
        // Integer rounding to the nearest: adding half the divisor before dividing, with both
        // sides doubled to stay whole. For s 255, d 49 and alpha 64 the sum is 25679, and (51358 +
        // 255) / 510 gives 101, the rounded 100.7. As 255 is odd, no quotient ends in exactly one
        // half.
        const auto exact = [&](uint32_t s) {
          return (2 * (s * alpha + d * (255 - alpha)) + 255) / 510;
        };
        const uint32_t want =
            0xff000000u | exact(source) << 16 | exact(255 - source) << 8 | exact(source);
        // ASSERT stops at the first wrong pixel; with EXPECT a broken blend could print hundreds
        // of thousands of failures.
        ASSERT_EQ(opaque.pixel(d, 0), want)
            << "alpha " << alpha << " source " << source << " under " << d;
        ASSERT_EQ(blendArgb(0xff000000u | d * 0x010101u, colour), want)
            << alpha << " " << source << " " << d;
      }
    }
  }
}

TEST(RasterDrawTest, BoxesCoverTheirHalfOpenRectangleCutToThePicture) {
  RasterDraw raster(8, 6);
  raster.drawBox(1, 2, 3, 4, 0xffff0000, 0xffff0000);
  EXPECT_EQ(rasterMarks(raster, 0xff000000),
            (std::vector<std::string>{"1,2", "2,2", "1,3", "2,3"}));
  // Empty and reversed boxes draw nothing; one past the picture is cut.
  raster.clear(0xff000000);
  // No width, then both axes reversed. One check after the two calls covers both.
  raster.drawBox(4, 4, 4, 9, 0xffffffff, 0xffffffff);
  raster.drawBox(5, 3, 2, 1, 0xffffffff, 0xffffffff);
  EXPECT_TRUE(rasterMarks(raster, 0xff000000).empty());
  // 4000000000 does not fit a signed 32-bit integer; a conversion to one would turn it negative
  // and make the box look reversed.
  raster.drawBox(6, 4, 4000000000u, 4000000000u, 0xff00ff00, 0xff00ff00);
  EXPECT_EQ(rasterMarks(raster, 0xff000000),
            (std::vector<std::string>{"6,4", "7,4", "6,5", "7,5"}));
  // A translucent box blends over what is there.
  raster.drawBox(0, 0, 8, 6, 0x80ffffff, 0x80ffffff);
  EXPECT_EQ(raster.pixel(0, 0), 0xff808080u);
  // This pixel was green from the box before: green mixes 255 with 255 and stays ff, while red and
  // blue rise from 0 to 80.
  EXPECT_EQ(raster.pixel(7, 5), 0xff80ff80u);
}

TEST(RasterDrawTest, TheShadedBoxRunsFromTheFirstColourAtTheTopToTheSecondAtTheBottom) {
  RasterDraw raster(4, 12);
  raster.drawBox(0, 1, 4, 6, 0xff0000ff, 0xff00ff00);  // rows 1 to 5
  EXPECT_EQ(raster.pixel(2, 0), 0xff000000u);
  EXPECT_EQ(raster.pixel(2, 1), 0xff0000ffu);
  EXPECT_EQ(raster.pixel(2, 3), 0xff008080u);  // half way: 127.5 rounds up
  EXPECT_EQ(raster.pixel(2, 5), 0xff00ff00u);
  EXPECT_EQ(raster.pixel(2, 6), 0xff000000u);
  // Cut by the picture's bottom, the gradient keeps the box's own steps.
  raster.drawBox(0, 9, 4, 14, 0xff0000ff, 0xff00ff00);
  EXPECT_EQ(raster.pixel(1, 9), 0xff0000ffu);
  // The box spans rows 9 to 13, so row 11 is step 2 of 4 and half way. A gradient fitted to the
  // three visible rows would already be plain green here.
  EXPECT_EQ(raster.pixel(1, 11), 0xff008080u);
}

TEST(RasterDrawTest, LineStripsAreOnePixelWideAndBlendEachCornerOnce) {
  RasterDraw raster(12, 8);
  // The fractions are dropped, not rounded: (1.2, 1.7) marks pixel 1,1 and (5.9, 1.1) marks 5,1.
  const float strip[] = {1.2f, 1.7f, 5.9f, 1.1f, 5.5f, 4.5f, 2.0f, 4.0f};
  raster.drawLines(4, strip, 0xff00ff00);
  EXPECT_EQ(rasterMarks(raster, 0xff000000),
            (std::vector<std::string>{"1,1", "2,1", "3,1", "4,1", "5,1", "5,2", "5,3", "2,4", "3,4",
                                      "4,4", "5,4"}));
  // Half alpha shows a corner drawn twice as brighter than the rest.
  raster.clear(0xff000000);
  // One blend of half-alpha white over black gives 80; a second one on the same pixel would give
  // 128 + 128 * 127 / 255, which is c0.
  raster.drawLines(4, strip, 0x80ffffff);
  for (const char* at : {"1,1", "5,1", "5,4", "2,4", "3,1"}) {
    SCOPED_TRACE(at);
    const int x = at[0] - '0', y = at[2] - '0';
    EXPECT_EQ(raster.pixel(x, y), 0xff808080u);
  }
  // A diagonal steps one pixel in each direction.
  raster.clear(0xff000000);
  const float diagonal[] = {0, 0, 3, 3};
  raster.drawLines(2, diagonal, 0xffffffff);
  EXPECT_EQ(rasterMarks(raster, 0xff000000),
            (std::vector<std::string>{"0,0", "1,1", "2,2", "3,3"}));
}

TEST(RasterDrawTest, FarAwayAndInvalidPointsCostNothingAndDrawOnlyWhatIsInside) {
  RasterDraw raster(10, 10);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Six points make five segments. The first crosses the picture along row 5, the next three touch
  // a NaN or an infinity and draw nothing, and the last has no length and marks the single pixel
  // 4,7. Stepping pixel by pixel over the first one's whole length would not end in any useful
  // time.
  const float far[] = {-1e30f, 5, 1e30f, 5, nan, 2, 3, inf, 4, 7, 4, 7};
  raster.drawLines(6, far, 0xffffffff);
  std::vector<std::string> want;
  for (int x = 0; x < 10; ++x) want.push_back(std::to_string(x) + ",5");
  want.insert(want.begin(), "4,7");
  // Puts the marks in rasterMarks' order: the last character is y, and stoi reads x up to the
  // comma. This works while y has one digit.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    const int ay = a[a.size() - 1] - '0', by = b[b.size() - 1] - '0';
    return ay != by ? ay < by : std::stoi(a) < std::stoi(b);
  });
  EXPECT_EQ(rasterMarks(raster, 0xff000000), want);
  // Fewer than two points and a null array draw nothing.
  raster.clear(0xff000000);
  // The one point passed is (4, 7), inside the picture, so drawing it would be noticed.
  raster.drawLines(1, far + 8, 0xffffffff);
  raster.drawLines(5, nullptr, 0xffffffff);
  EXPECT_TRUE(rasterMarks(raster, 0xff000000).empty());
}

TEST(RasterDrawTest, TextIsTheFontsGlyphsSixPixelsApartCutAtTheEdge) {
  RasterDraw raster(20, 10);
  raster.drawText(1, 1, 0xffffff00, "Hi\x01", 3, 5, 8);
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 5; ++column) {
      SCOPED_TRACE(::testing::Message() << row << "," << column);
      // Bit 4 is the leftmost column, so 0x10 shifted right by the column picks that column's bit.
      const bool h = (RasterDraw::glyph('H')[row] & (0x10 >> column)) != 0;
      const bool i = (RasterDraw::glyph('i')[row] & (0x10 >> column)) != 0;
      EXPECT_EQ(raster.pixel(1 + column, 1 + row), h ? 0xffffff00u : 0xff000000u);
      EXPECT_EQ(raster.pixel(7 + column, 1 + row), i ? 0xffffff00u : 0xff000000u);
      // The control character is a blank, and so is the gap column.
      EXPECT_EQ(raster.pixel(13 + column, 1 + row), 0xff000000u);
    }
    EXPECT_EQ(raster.pixel(6, 1 + row), 0xff000000u);
  }
  // Every printable character has a glyph of its own within 5 columns and
  // 8 rows, the space blank.
  std::set<std::vector<uint8_t>> seen;
  for (int c = 33; c <= 126; ++c) {
    const uint8_t* g = RasterDraw::glyph(static_cast<unsigned char>(c));
    std::vector<uint8_t> rows(g, g + 8);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](uint8_t r) { return r != 0; })) << c;
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](uint8_t r) { return r < 0x20; })) << c;
    EXPECT_TRUE(seen.insert(rows).second) << "glyph of " << static_cast<char>(c) << " repeats";
  }
  const uint8_t* space = RasterDraw::glyph(' ');
  EXPECT_TRUE(std::all_of(space, space + 8, [](uint8_t r) { return r == 0; }));
  // Past the right and bottom edges text is cut, never wrapped.
  RasterDraw small(8, 4);
  // The first M starts at column 4 of 8 and the second would start at column 10. A mark left of
  // column 4 could only come from wrapping.
  small.drawText(4, 0, 0xffffffff, "MMM", 3, 5, 8);
  for (const std::string& mark : rasterMarks(small, 0xff000000)) {
    EXPECT_GE(std::stoi(mark), 4) << mark;
  }
  small.drawText(0, 4000000000u, 0xffffffff, "M", 1, 5, 8);
  small.drawText(4000000000u, 0, 0xffffffff, "M", 1, 5, 8);
}

TEST(RasterDrawTest, ThePngReadsBackThePixelsInAnIndependentReader) {
  RasterDraw raster(37, 23);
  // Starting from alpha 0 leaves pixels of several alphas in the file, so an encoder that dropped
  // or premultiplied alpha would be caught.
  raster.clear(0x00000000);
  // Opaque, translucent and clear pixels, each kept as it is.
  raster.drawBox(0, 0, 37, 12, 0xff102030, 0xff405060);
  raster.drawBox(3, 4, 20, 15, 0x80ff0000, 0x80ff0000);
  const float line[] = {0, 22, 36, 0};
  raster.drawLines(2, line, 0xff00ff00);
  raster.drawText(2, 2, 0xffffffff, "Draw", 4, 5, 8);
  raster.drawBox(30, 18, 37, 23, 0x40123456, 0x40123456);
  const ZVT::test::TempFolder folder("zvt-raster");
  const std::string png = folder.child("picture.png");
  std::string error;
  ASSERT_TRUE(raster.writePng(png, &error)) << error;
  // The pixels as text, one "RRGGBBAA" per pixel, row after row.
  std::string want;
  char hex[16];
  for (uint32_t y = 0; y < raster.height(); ++y) {
    for (uint32_t x = 0; x < raster.width(); ++x) {
      const uint32_t p = raster.pixel(x, y);
      // Moves alpha from the front to the back, as the reader prints it: 0x80ff0000 becomes
      // "ff000080 ".
      std::snprintf(hex, sizeof hex, "%06x%02x ", p & 0xffffff, p >> 24);
      want += hex;
    }
  }
  // Debian's interpreter, which has Debian's image module.
  const rpt::ProgramResult read = rpt::runProgram(
      {"/usr/bin/python3", "-c",
       "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
       "print(im.mode, im.size[0], im.size[1])\n"
       "print(''.join('%02x%02x%02x%02x ' % im.getpixel((x, y)) for y in range(im.size[1]) "
       "for x in range(im.size[0])))",
       png});
  ASSERT_EQ(read.exitCode, 0) << read.errors;
  // The first line holds mode and size; the sides differ, so swapped dimensions fail too.
  EXPECT_EQ(read.output, "RGBA 37 23\n" + want + "\n");
}

TEST(RasterDrawTest, TheSameCallsMakeTheSameFileAndAFailedWriteSaysWhy) {
  const auto draw = [](RasterDraw& r) {
    r.drawBox(0, 0, 50, 9, 0xff313131, 0xff313131);
    r.drawText(1, 1, 0xffffffff, "MicroProfiler", 13, 5, 8);
    const float points[] = {0, 40, 10, 20, 20, 35, 49, 10};
    r.drawLines(4, points, 0xff44ee00);
  };
  RasterDraw first(50, 40), second(50, 40);
  draw(first);
  draw(second);
  EXPECT_EQ(first.encodePng(), second.encodePng());
  // Changes one black corner pixel by a single step of blue, the smallest difference the file must
  // still carry.
  second.drawBox(49, 39, 50, 40, 0xff000001, 0xff000001);
  EXPECT_NE(first.encodePng(), second.encodePng());

  const ZVT::test::TempFolder folder("zvt-raster");
  std::string error;
  // The folder "missing" is not there, so the new file cannot be created, and the reason has to
  // name the path.
  EXPECT_FALSE(first.writePng(folder.child("missing/picture.png"), &error));
  EXPECT_NE(error.find("missing/picture.png"), std::string::npos) << error;
  RasterDraw empty(0, 0);
  EXPECT_FALSE(empty.writePng(folder.child("empty.png"), &error));
}

}  // namespace
