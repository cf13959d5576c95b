// The on-screen profiler's own drawing surface: a picture of 32-bit ARGB
// pixels (alpha in the top byte, not premultiplied) in memory, drawn by the
// profiler's drawing interface and written out as a PNG. It links no
// drawing library, so that every program of the base can draw the profiler
// into a picture and hand it to whatever shows it.
//
// Boxes are filled, the shaded box a vertical gradient from its first
// colour (top row) to its second (bottom row); line strips are one pixel
// wide, without antialiasing; text is a 5 x 8 bitmap font of ASCII 32 to
// 126 at 6 pixels a character. Everything is blended over what the picture
// holds by the colour's alpha, and the pixels depend on nothing but the
// calls: the same calls give the same picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "profiler/ui/ui_state.h"

namespace ZVT::Profiler::Ui {

class RasterDraw final : public MicroProfileDrawInterface {
 public:
  // The largest side a picture may have, so that its size in bytes always
  // fits and a PNG row stays well inside what readers take.
  static constexpr uint32_t kMaxSide = 8192;

  // A picture of `width` by `height` (each held to kMaxSide), opaque black.
  RasterDraw(uint32_t width, uint32_t height);
  RasterDraw(const RasterDraw&) = delete;
  RasterDraw& operator=(const RasterDraw&) = delete;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Row after row, `width()` pixels a row.
  const uint32_t* pixels() const { return pixels_.data(); }
  // The pixel at (x, y); 0 outside the picture.
  uint32_t pixel(uint32_t x, uint32_t y) const;

  // A new size (held to kMaxSide), all of it `colour`.
  void resize(uint32_t width, uint32_t height, uint32_t colour = 0xff000000u);
  // Every pixel becomes `colour` (no blending).
  void clear(uint32_t colour);

  // The drawing interface.
  void drawText(uint32_t x, uint32_t y, uint32_t colour, const char* text, uint32_t length,
                uint32_t glyphWidth, uint32_t glyphHeight) override;
  void drawBox(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t colour0,
               uint32_t colour1) override;
  void drawLines(uint32_t count, const float* points, uint32_t colour) override;

  // The picture as a PNG file (8-bit RGBA, zlib's deflate).
  std::string encodePng() const;
  // Writes encodePng() to `path` as a new 0600 file renamed over the old
  // one. False, with the reason in `error`, when it cannot.
  bool writePng(const std::string& path, std::string* error = nullptr) const;

  // The glyph of `c` (kMicroProfileGlyphHeight rows, bit 4 the leftmost of
  // kMicroProfileGlyphWidth columns; characters kMicroProfileCharWidth
  // apart); a blank for characters outside ASCII 32 to 126.
  static const uint8_t* glyph(unsigned char c);

 private:
  void blendSpan(uint32_t* row, uint32_t from, uint32_t to, uint32_t colour);
  void plot(int64_t x, int64_t y, uint32_t colour);
  void segment(double ax, double ay, double bx, double by, bool last, uint32_t colour);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint32_t> pixels_;
  // Every pixel has alpha 255. Blending never lowers a pixel's alpha, so
  // only clear and resize change it.
  bool opaque_ = true;
};

// `over` laid over `under` by `over`'s alpha: each colour component and the
// alpha mixed exactly, rounded to the nearest.
uint32_t blendArgb(uint32_t under, uint32_t over);

}  // namespace ZVT::Profiler::Ui
