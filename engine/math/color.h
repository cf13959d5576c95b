// ZVT::Color3, the engine's colour value (three floats, nominally 0 to 1 but
// not enforced: each operation says whether it clamps), and the byte colour
// ZVT::Color3uint8, with their conversions (bytes, packed integers, hex,
// HSV, YCoCg, linear light, OKLab), interpolation, luminance and contrast,
// and their text forms.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/data/string_converters.h"
#include "base/runtime/span.h"

namespace ZVT {

struct Color3uint8 {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  constexpr Color3uint8() = default;
  constexpr Color3uint8(uint8_t r_, uint8_t g_, uint8_t b_) : r(r_), g(g_), b(b_) {}
  bool operator==(const Color3uint8& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct Color3 {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;

  // Any value other than 1, 2 and 3 interpolates as Linear.
  enum LerpMode : int32_t { Linear = 0, Squared = 1, Hsv = 2, Oklab = 3 };

  constexpr Color3() = default;
  constexpr Color3(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}
  // Each byte divided by 255.
  explicit Color3(const Color3uint8& c);

  static const Color3& red();
  static const Color3& green();
  static const Color3& blue();
  static const Color3& cyan();
  static const Color3& magenta();
  static const Color3& yellow();
  static const Color3& orange();
  static const Color3& purple();
  static const Color3& brown();
  static const Color3& black();
  static const Color3& gray();
  static const Color3& white();
  static const Color3& zero();
  static const Color3& one();

  // Bits 16-23, 8-15, 0-7 (ARGB) or 0-7, 8-15, 16-23 (ABGR), each times the
  // float reciprocal of 255; the top byte is ignored.
  static Color3 fromARGB(uint32_t v);
  static Color3 fromABGR(uint32_t v);
  // 0xRRGGBB, each byte divided by 255.
  static Color3 fromHex(uint32_t v);
  // "RRGGBB" or "RGB", with an optional leading '#', hex digits only.
  static std::optional<Color3> fromHex(std::string_view text);
  // h is a fraction of a turn; a hue above 1 wraps (h - floor h), a negative
  // or non-finite hue gives black.
  static Color3 fromHSV(float h, float s, float v);
  static Color3 fromHue(float h) { return fromHSV(h, 1.0f, 1.0f); }
  static Color3 fromYCoCg(float y, float co, float cg);
  static Color3 jet(float x);
  // Three rand() draws scaled to [0, 1), normalised to unit length.
  static Color3 random();

  // Clamped to [0, 1] first (NaN passes the clamp); rgbToHsv does not clamp.
  Color3 toHSV() const;
  Color3 rgbToHsv() const;
  Color3 toYCoCg() const;
  Color3 srgbToLinear() const;
  Color3 linearToOklab() const;
  // Six lower-case hex digits, no '#': toHex clamps first, toHexChecked
  // gives nothing for a component outside [0, 1] or NaN.
  std::optional<std::string> toHex() const;
  std::optional<std::string> toHexChecked() const;
  // "(%g, %g, %g)".
  std::string toString() const;

  Color3 operator+(const Color3& o) const { return {r + o.r, g + o.g, b + o.b}; }
  Color3 operator-(const Color3& o) const { return {r - o.r, g - o.g, b - o.b}; }
  Color3 operator*(float s) const { return {r * s, g * s, b * s}; }
  Color3 operator*(const Color3& o) const { return {r * o.r, g * o.g, b * o.b}; }
  bool operator==(const Color3& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const Color3& o) const { return !(*this == o); }
  // Times 1/s; s == 0 of either sign makes all three +inf.
  Color3& operator/=(float s);

  // Divides by the length and returns it when it exceeds the tolerance;
  // otherwise (NaN too) leaves the colour and returns 0.
  float unitize(float tolerance);
  bool isFinite() const;
  uint32_t hashCode() const;

  static Color3 lerp(const Color3& a, const Color3& b, float t, LerpMode mode);

  float luminance() const;
  static float contrastRatio(const Color3& a, const Color3& b);
  // The candidate of highest contrast against this colour; an earlier one
  // wins a tie. The span must not be empty.
  Color3 highestContrast(TVQ::Span<const Color3> candidates) const;
  Color3 blackOrWhiteForContrast() const;
};

std::ostream& operator<<(std::ostream& out, const Color3& c);

// "%g, %g, %g" and "%u, %u, %u". The parse reads "#RRGGBB", "0xRRGGBB"
// (each piece as strtol base 16; a Color3 stores piece / 255, as fromHex
// does) or three numbers separated by ',' or ';' (as atof). A Color3uint8
// keeps the low 8 bits of a piece or of a number truncated to 32 bits.
template <>
struct StringConverter<Color3> {
  static std::string toString(const Color3& value);
  static bool fromString(StringSlice text, Color3& out);
};

template <>
struct StringConverter<Color3uint8> {
  static std::string toString(const Color3uint8& value);
  static bool fromString(StringSlice text, Color3uint8& out);
};

}  // namespace ZVT
