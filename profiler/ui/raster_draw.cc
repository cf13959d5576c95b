/*
 * Draws boxes, text and line strips into a picture held in memory as 32-bit ARGB words, and turns
 * that picture into a PNG. Sizing or clearing the picture comes first and decides whether it
 * counts as opaque, which selects the blending path for boxes later. Each draw call clips its
 * shape to the picture, then mixes its colour into the pixels already there, so the order of the
 * calls matters. Writing the file first encodes the pixels in memory with zlib, then hands the
 * finished bytes to the platform's file replacement.
 */
#include "profiler/ui/raster_draw.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/files/file_open.h"

namespace ZVT::Profiler::Ui {

namespace {

// ASCII 32 to 126, 8 rows of 5 columns each, bit 4 the leftmost: capitals
// and digits on rows 0 to 6, small letters from row 2, descenders down to
// row 7.
constexpr uint8_t kRasterFont[95][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // space
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04, 0x00},  // !
    {0x0a, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0a, 0x0a, 0x1f, 0x0a, 0x1f, 0x0a, 0x0a, 0x00},  // #
    {0x04, 0x0f, 0x14, 0x0e, 0x05, 0x1e, 0x04, 0x00},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03, 0x00},  // %
    {0x0c, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0d, 0x00},  // &
    {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02, 0x00},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08, 0x00},  // )
    {0x00, 0x04, 0x15, 0x0e, 0x15, 0x04, 0x00, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c, 0x00},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00, 0x00},  // /
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e, 0x00},  // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e, 0x00},  // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f, 0x00},  // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e, 0x00},  // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02, 0x00},  // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e, 0x00},  // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e, 0x00},  // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08, 0x00},  // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e, 0x00},  // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c, 0x00},  // 9
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00, 0x00},  // :
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02, 0x00},  // <
    {0x00, 0x00, 0x1f, 0x00, 0x1f, 0x00, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08, 0x00},  // >
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04, 0x00},  // ?
    {0x0e, 0x11, 0x01, 0x0d, 0x15, 0x15, 0x0e, 0x00},  // @
    {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11, 0x00},  // A
    {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e, 0x00},  // B
    {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e, 0x00},  // C
    {0x1c, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1c, 0x00},  // D
    {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f, 0x00},  // E
    {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10, 0x00},  // F
    {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f, 0x00},  // G
    {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11, 0x00},  // H
    {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e, 0x00},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c, 0x00},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11, 0x00},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f, 0x00},  // L
    {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11, 0x00},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x00},  // N
    {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e, 0x00},  // O
    {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10, 0x00},  // P
    {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d, 0x00},  // Q
    {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11, 0x00},  // R
    {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e, 0x00},  // S
    {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e, 0x00},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04, 0x00},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a, 0x00},  // W
    {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11, 0x00},  // X
    {0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04, 0x00},  // Y
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f, 0x00},  // Z
    {0x0e, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0e, 0x00},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00},  // backslash
    {0x0e, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0e, 0x00},  // ]
    {0x04, 0x0a, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f},  // _
    {0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f, 0x00},  // a
    {0x10, 0x10, 0x1e, 0x11, 0x11, 0x11, 0x1e, 0x00},  // b
    {0x00, 0x00, 0x0e, 0x10, 0x10, 0x11, 0x0e, 0x00},  // c
    {0x01, 0x01, 0x0f, 0x11, 0x11, 0x11, 0x0f, 0x00},  // d
    {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e, 0x00},  // e
    {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08, 0x00},  // f
    {0x00, 0x00, 0x0f, 0x11, 0x11, 0x0f, 0x01, 0x0e},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00},  // h
    {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e, 0x00},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x12, 0x0c},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12, 0x00},  // k
    {0x0c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e, 0x00},  // l
    {0x00, 0x00, 0x1a, 0x15, 0x15, 0x11, 0x11, 0x00},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00},  // n
    {0x00, 0x00, 0x0e, 0x11, 0x11, 0x11, 0x0e, 0x00},  // o
    {0x00, 0x00, 0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0f, 0x11, 0x11, 0x0f, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10, 0x00},  // r
    {0x00, 0x00, 0x0f, 0x10, 0x0e, 0x01, 0x1e, 0x00},  // s
    {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06, 0x00},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0d, 0x00},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0a, 0x04, 0x00},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0a, 0x00},  // w
    {0x00, 0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x00},  // x
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0f, 0x01, 0x0e},  // y
    {0x00, 0x00, 0x1f, 0x02, 0x04, 0x08, 0x1f, 0x00},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02, 0x00},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08, 0x00},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0x00},  // ~
};

// Eight empty rows, so that a character without a glyph still takes its place in the line but
// draws nothing.
constexpr uint8_t kRasterBlankGlyph[8] = {};

// round(x / 255) for 0 <= x <= 255 * 255.
inline uint32_t divide255(uint32_t x) {
  // Adds half the divisor, then corrects the shift by 8, which divides by 256, to a division by
  // 255. For 255 * 255 = 65025: 65153 + 254 = 65407, and shifted by 8 that is 255. For 127 the
  // result is 0, for 128 it is 1.
  x += 128;
  return (x + (x >> 8)) >> 8;
}

// Needs steps above 0 and step no larger than steps, as the subtraction is unsigned. Adding steps
// / 2 rounds to nearest: halfway from 0 to 255 with step 1 of 2 gives (255 + 1) / 2 = 128.
inline uint32_t lerpComponent(uint32_t a, uint32_t b, uint32_t step, uint32_t steps) {
  return (a * (steps - step) + b * step + steps / 2) / steps;
}

// The colour `step` of `steps` along from `from` to `to`, component by
// component (alpha too).
uint32_t lerpArgb(uint32_t from, uint32_t to, uint32_t step, uint32_t steps) {
  // A box one row high has no distance to run over; without this return the division would be by
  // zero.
  if (steps == 0) return from;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8)
    out |= lerpComponent((from >> shift) & 0xff, (to >> shift) & 0xff, step, steps) << shift;
  return out;
}

// PNG stores its numbers with the highest byte first, whatever the machine's own order: 258
// becomes the bytes 0, 0, 1, 2.
void appendBigEndian(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// Writes length, type, data and checksum, in that order. The length counts the data alone.
void appendPngChunk(std::string& out, const char type[4], const std::string& data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  // Marks where the type begins: the checksum covers the type and the data, but not the length
  // before them.
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                          static_cast<uInt>(out.size() - start));
  appendBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

// Lays one colour over another by its alpha. drawText and plot use it for each pixel; blendSpan
// uses it only where the picture may not be opaque.
uint32_t blendArgb(uint32_t under, uint32_t over) {
  const uint32_t sa = over >> 24;
  if (sa == 255) return over;
  if (sa == 0) return under;
  const uint32_t da = under >> 24;
  const uint32_t keep = 255 - sa;
  // With an opaque pixel below, the result is opaque too and one division per component is enough.
  // Half-transparent red 0x80ff0000 over blue 0xff0000ff has sa 128 and keep 127, giving red 128
  // and blue 127, so 0xff80007f.
  if (da == 255) {
    uint32_t out = 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
      const uint32_t s = (over >> shift) & 0xff;
      const uint32_t d = (under >> shift) & 0xff;
      out |= divide255(s * sa + d * keep) << shift;
    }
    return out;
  }
  // Over a picture that is not opaque itself: the components are weighted
  // by the alpha each side brings (not premultiplied).
  const uint32_t weight = sa * 255 + da * keep;  // the new alpha, times 255
  if (weight == 0) return 0;
  // Alpha 128 over alpha 128 has the weight 128 * 255 + 128 * 127 = 48896, which rounds to a new
  // alpha of 192. The component sums below stay at or under 255 * 255 * 255, well inside 32 bits.
  uint32_t out = ((weight + 127) / 255) << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t s = (over >> shift) & 0xff;
    const uint32_t d = (under >> shift) & 0xff;
    out |= ((s * sa * 255 + d * da * keep + weight / 2) / weight) << shift;
  }
  return out;
}

RasterDraw::RasterDraw(uint32_t width, uint32_t height) { resize(width, height); }

// Sets a new size, each side cut to kMaxSide, and fills the whole picture; nothing drawn before is
// kept.
void RasterDraw::resize(uint32_t width, uint32_t height, uint32_t colour) {
  width_ = std::min(width, kMaxSide);
  height_ = std::min(height, kMaxSide);
  // The cast comes before the multiplication so that the pixel count is worked out in size_t.
  pixels_.assign(static_cast<size_t>(width_) * height_, colour);
  // True only when every pixel starts with alpha 255. Blending over such a pixel keeps alpha 255,
  // so drawing never has to update the flag. After a fill that is not opaque it stays false, even
  // if opaque boxes later cover everything.
  opaque_ = (colour >> 24) == 255;
}

void RasterDraw::clear(uint32_t colour) {
  std::fill(pixels_.begin(), pixels_.end(), colour);
  opaque_ = (colour >> 24) == 255;
}

// Outside the picture the answer is 0, which is also what a fully transparent black pixel gives.
uint32_t RasterDraw::pixel(uint32_t x, uint32_t y) const {
  if (x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<size_t>(y) * width_ + x];
}

// The parameter is unsigned so that bytes from 128 up land above 126 and get the blank glyph
// instead of a negative index. 'A' is 65 and takes row 33 of the font.
const uint8_t* RasterDraw::glyph(unsigned char c) {
  if (c < 32 || c > 126) return kRasterBlankGlyph;
  return kRasterFont[c - 32];
}

// Blends one colour into the pixels from `from` up to but not including `to`. It checks no bounds:
// drawBox has already cut the range to the row.
void RasterDraw::blendSpan(uint32_t* row, uint32_t from, uint32_t to, uint32_t colour) {
  const uint32_t sa = colour >> 24;
  if (sa == 255) {
    std::fill(row + from, row + to, colour);
    return;
  }
  if (sa == 0) return;
  // The fast path below writes alpha 255 into each pixel, which would be wrong here, so each pixel
  // takes the general blend.
  if (!opaque_) {
    for (uint32_t x = from; x < to; ++x) row[x] = blendArgb(row[x], colour);
    return;
  }
  // Over an opaque picture: red and blue side by side in one word, green
  // in another, each lane rounded by divide255's steps (a lane's sum stays
  // below 65536, so nothing carries into the next). No branch, so that
  // the compiler can work on several pixels at once.
  const uint32_t keep = 255 - sa;
  // The parts that depend only on the colour are worked out once per span. The 0x80 in each lane
  // is the 128 that divide255 adds for rounding.
  const uint32_t redBlue = (colour & 0x00ff00ffu) * sa + 0x00800080u;
  const uint32_t green = ((colour >> 8) & 0xffu) * sa + 0x80u;
  for (uint32_t x = from; x < to; ++x) {
    const uint32_t under = row[x];
    uint32_t rb = redBlue + (under & 0x00ff00ffu) * keep;
    // The inner mask removes the low bits of the red lane that the shift moves into the blue lane.
    // For 0x80ff0000 over 0xff0000ff, rb goes from 0x80007f01 to 0x0080007f, the same red 128 and
    // blue 127 that blendArgb gives.
    rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
    uint32_t g = green + ((under >> 8) & 0xffu) * keep;
    g = (g + (g >> 8)) >> 8;
    row[x] = 0xff000000u | rb | g << 8;
  }
}

void RasterDraw::drawBox(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t colour0,
                         uint32_t colour1) {
  // The box covers x0 <= x < x1 and y0 <= y < y1; the gradient runs over
  // its whole height even where the picture cuts it.
  if (x1 <= x0 || y1 <= y0) return;
  // A box wholly beyond an edge has both of its sides cut to the same value, which the test below
  // then drops.
  const uint32_t left = std::min(x0, width_);
  const uint32_t right = std::min(x1, width_);
  const uint32_t top = std::min(y0, height_);
  const uint32_t bottom = std::min(y1, height_);
  if (left >= right || top >= bottom) return;
  // Counts the gaps between rows, not the rows, so that the last row gets colour1 exactly. With y0
  // 10 and y1 14 there are 3 steps: row 10 is colour0 and row 13 is colour1.
  const uint32_t steps = y1 - y0 - 1;
  for (uint32_t y = top; y < bottom; ++y) {
    const uint32_t colour =
        colour0 == colour1 ? colour0 : lerpArgb(colour0, colour1, y - y0, steps);
    blendSpan(pixels_.data() + static_cast<size_t>(y) * width_, left, right, colour);
  }
}

// Draws exactly `length` characters from the left; a NUL among them does not end the text but
// takes a blank place.
void RasterDraw::drawText(uint32_t x, uint32_t y, uint32_t colour, const char* text,
                          uint32_t length, uint32_t, uint32_t) {
  // The glyphs are this font's whatever size the caller names: the
  // profiler always names 5 by 8.
  if (text == nullptr || (colour >> 24) == 0 || y >= height_) return;
  const uint32_t rows = std::min(kMicroProfileGlyphHeight, height_ - y);
  for (uint32_t i = 0; i < length; ++i) {
    // Worked out in 64 bits: in 32 bits a large x could wrap round and bring the text back in at
    // the left edge.
    const uint64_t left =
        static_cast<uint64_t>(x) + static_cast<uint64_t>(i) * kMicroProfileCharWidth;
    // Characters only move to the right, so once one starts past the edge the rest do too.
    if (left >= width_) break;
    const uint8_t* bits = glyph(static_cast<unsigned char>(text[i]));
    // A character that straddles the right edge still shows the columns that fit.
    const uint32_t columns =
        static_cast<uint32_t>(std::min<uint64_t>(kMicroProfileGlyphWidth, width_ - left));
    for (uint32_t row = 0; row < rows; ++row) {
      const uint8_t line = bits[row];
      if (line == 0) continue;
      uint32_t* out = pixels_.data() + static_cast<size_t>(y + row) * width_ + left;
      for (uint32_t column = 0; column < columns; ++column) {
        // Column 0 tests bit 4, the leftmost. Clear bits leave the picture as it was, so text has
        // no background of its own.
        if ((line & (0x10u >> column)) == 0) continue;
        out[column] = blendArgb(out[column], colour);
      }
    }
  }
}

// Takes signed coordinates because segment's walk may step one pixel or so outside the picture;
// those points are dropped here, before the casts to unsigned.
void RasterDraw::plot(int64_t x, int64_t y, uint32_t colour) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint32_t& out = pixels_[static_cast<size_t>(y) * width_ + static_cast<size_t>(x)];
  out = blendArgb(out, colour);
}

// Draws from the first point towards the second and includes the end pixel only when `last` is
// set.
void RasterDraw::segment(double ax, double ay, double bx, double by, bool last, uint32_t colour) {
  // NaN would pass every comparison below as inside, and converting it or an infinity to an
  // integer is undefined.
  if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) return;
  // Cut the segment to a frame one pixel outside the picture (Cohen and
  // Sutherland, each cut point set on the frame's edge), so that a point
  // far away costs no walk to it. A start cut away lies outside: its pixel
  // would not be drawn anyway.
  const double minX = -1, minY = -1, maxX = width_ + 1.0, maxY = height_ + 1.0;
  // One bit per side that the point lies beyond: 1 left, 2 right, 4 above, 8 below. The point (-5,
  // -5) gives 5, and 0 means inside the frame.
  const auto outside = [&](double x, double y) {
    return (x < minX ? 1 : x > maxX ? 2 : 0) | (y < minY ? 4 : y > maxY ? 8 : 0);
  };
  int codeA = outside(ax, ay), codeB = outside(bx, by);
  for (int cut = 0; (codeA | codeB) != 0; ++cut) {
    // A shared bit means both ends lie beyond the same side, so nothing can be visible. Each end
    // needs at most two cuts, one per axis, so four are enough and the loop is sure to end.
    if ((codeA & codeB) != 0 || cut == 4) return;
    const int code = codeA != 0 ? codeA : codeB;
    double x, y;
    // The chosen end is beyond this edge and the other is not, so the two differ in y and the
    // division is not by zero. The same holds for x in the other branch.
    if (code & (4 | 8)) {
      y = code & 8 ? maxY : minY;
      x = std::clamp(ax + (bx - ax) * (y - ay) / (by - ay), minX, maxX);
    } else {
      // From (-101, 0) to (99, 100) in a picture of 100 by 100, the start moves to x -1, and y
      // becomes 0 + 100 * 100 / 200 = 50.
      x = code & 2 ? maxX : minX;
      y = std::clamp(ay + (by - ay) * (x - ax) / (bx - ax), minY, maxY);
    }
    if (code == codeA) {
      ax = x, ay = y;
      codeA = outside(ax, ay);
    } else {
      bx = x, by = y;
      codeB = outside(bx, by);
      last = true;  // the end was cut: the walk's last pixel is no shared corner
    }
  }
  // Rounded down, not towards zero: -0.5 must become -1, which plot drops, and not pixel 0 on the
  // edge.
  int64_t x = static_cast<int64_t>(std::floor(ax));
  int64_t y = static_cast<int64_t>(std::floor(ay));
  const int64_t endX = static_cast<int64_t>(std::floor(bx));
  const int64_t endY = static_cast<int64_t>(std::floor(by));
  // Bresenham's walk over whole pixels. The end pixel is the next
  // segment's start, so a strip blends each corner once.
  const int64_t stepX = x < endX ? 1 : -1, stepY = y < endY ? 1 : -1;
  const int64_t spanX = endX > x ? endX - x : x - endX;
  const int64_t spanY = endY > y ? endY - y : y - endY;
  int64_t error = spanX - spanY;
  while (x != endX || y != endY) {
    plot(x, y, colour);
    // Taken once, before both tests, so that a step in x does not sway the decision on y. From (0,
    // 0) to (3, 1) the error starts at 2 and the walk plots (0, 0), (1, 0) and (2, 1), leaving (3,
    // 1) to `last`.
    const int64_t twice = 2 * error;
    if (twice > -spanY) {
      error -= spanY;
      x += stepX;
    }
    if (twice < spanX) {
      error += spanX;
      y += stepY;
    }
  }
  if (last) plot(x, y, colour);
}

// Joins `count` points, given as x and y pairs, into one strip, so `points` must hold 2 * count
// floats.
void RasterDraw::drawLines(uint32_t count, const float* points, uint32_t colour) {
  if (points == nullptr || count < 2 || (colour >> 24) == 0) return;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    // Only the final segment draws its end pixel. With three points the first segment stops short
    // of the middle one, which the second then draws, so a translucent strip is not darker at its
    // corners.
    segment(points[2 * i], points[2 * i + 1], points[2 * i + 2], points[2 * i + 3], i + 2 == count,
            colour);
  }
}

// Returns the whole file as bytes, or an empty string if zlib fails, which writePng tests for.
std::string RasterDraw::encodePng() const {
  std::string raw;
  // Each row begins with one byte naming its filter, so a picture 3 pixels wide takes 13 bytes per
  // row.
  const size_t rowBytes = 1 + static_cast<size_t>(width_) * 4;
  raw.resize(rowBytes * height_);
  for (uint32_t y = 0; y < height_; ++y) {
    char* out = raw.data() + rowBytes * y;
    *out++ = 0;  // no filter
    const uint32_t* in = pixels_.data() + static_cast<size_t>(y) * width_;
    for (uint32_t x = 0; x < width_; ++x) {
      // The pixel word holds alpha in its top byte, while PNG wants red, green, blue, then alpha.
      const uint32_t p = in[x];
      *out++ = static_cast<char>(p >> 16);
      *out++ = static_cast<char>(p >> 8);
      *out++ = static_cast<char>(p);
      *out++ = static_cast<char>(p >> 24);
    }
  }
  // compressBound gives the largest size the result can have, so the buffer cannot prove too
  // small. packedSize goes in as the room available and comes back as the bytes used.
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf packedSize = static_cast<uLongf>(packed.size());
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBigEndian(header, width_);
  appendBigEndian(header, height_);
  // The length is given because the text holds zero bytes, at which a string made from the pointer
  // alone would end. With the two sides this makes the 13 bytes that IHDR must have.
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  appendPngChunk(png, "IHDR", header);
  appendPngChunk(png, "IDAT", packed);
  appendPngChunk(png, "IEND", {});
  return png;
}

// Returns whether the file was written. On failure the reason goes into `error`, which may be
// null; on success `error` is left untouched.
bool RasterDraw::writePng(const std::string& path, std::string* error) const {
  // PNG does not allow a side of 0, so this is refused before any encoding.
  if (width_ == 0 || height_ == 0) {
    if (error) *error = "an empty picture has no PNG";
    return false;
  }
  const std::string png = encodePng();
  if (png.empty()) {
    if (error) *error = "the picture could not be compressed";
    return false;
  }
  // The encoding is complete before the file is touched, so a failed compression leaves whatever
  // is at the path alone. A result other than 0 is read as an errno value for the message.
  const int failed = platform::replaceOwnerOnly(path, png.data(), png.size());
  if (failed != 0) {
    if (error) *error = std::string("cannot write ") + path + ": " + std::strerror(failed);
    return false;
  }
  return true;
}

}  // namespace ZVT::Profiler::Ui
