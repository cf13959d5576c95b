/*
 * Converts colours between RGB, packed integers, hex text, HSV, YCoCg and OKLab, mixes them and
 * ranks them by contrast. Results in another space travel in the same three floats: HSV keeps hue
 * in r, saturation in g and value in b, so the caller must remember which space a Color3 holds.
 * Some paths clamp once at their entry and hand over to a worker that does not, as toHSV does with
 * rgbToHsv. Mixing in HSV or OKLab converts both ends, interpolates there and converts back. Both
 * text parsers share one grammar and differ in how they store a component.
 */
#include "engine/math/color.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "base/flags/format.h"
#include "base/runtime/string_slice.h"
#include "engine/math/fuzzy.h"
#include "engine/math/numeric.h"
#include "engine/math/vector.h"

namespace ZVT {

namespace {

// Black and zero are zero-initialised, so they hold (0, 0, 0) before any
// constructor runs; the others are constant-initialised.
constinit const Color3 kColorRed{1, 0, 0};
constinit const Color3 kColorGreen{0, 1, 0};
constinit const Color3 kColorBlue{0, 0, 1};
constinit const Color3 kColorCyan{0, 1, 1};
constinit const Color3 kColorMagenta{1, 0, 1};
constinit const Color3 kColorYellow{1, 1, 0};
constinit const Color3 kColorOrange{1, 0.5f, 0};
constinit const Color3 kColorPurple{0.5f, 0, 1};
constinit const Color3 kColorBrown{0.4f, 0.2f, 0};
constinit const Color3 kColorBlack{};
constinit const Color3 kColorGray{0.5f, 0.5f, 0.5f};
constinit const Color3 kColorWhite{1, 1, 1};
constinit const Color3 kColorZero{};
constinit const Color3 kColorOne{1, 1, 1};

// The float reciprocal of 255 (bit pattern 0x3B808081) by which packed
// integers are scaled: a product, not a division.
constexpr float kInv255 = 1.0f / 255.0f;

// Limits to [lo, hi]; a NaN passes unchanged.
float colorClamp(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

Color3 colorClamp01(const Color3& c) {
  return {colorClamp(c.r, 0, 1), colorClamp(c.g, 0, 1), colorClamp(c.b, 0, 1)};
}

// Expands one sRGB component to linear light; 0.5 gives about 0.214. Negative input takes the
// straight-line branch, so pow never gets a negative base, which would yield NaN.
float colorSrgbDecode(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Inverse of colorSrgbDecode, with the exponent 1/2.4 written out. Values at or below the
// threshold, negatives included, are just scaled, so colours that OKLab mixing pushes below 0 stay
// finite.
float colorSrgbEncode(float c) {
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
}

// Undoes linearToOklab: the first matrix recovers the cube roots, cubing removes them, and the
// second matrix returns to linear RGB. The two functions' constants belong together, so a change
// to one set breaks the round trip. Nothing is clamped here.
Color3 colorOklabToLinear(const Color3& lab) {
  const float l_ = lab.r + 0.3963377774f * lab.g + 0.2158037573f * lab.b;
  const float m_ = lab.r - 0.1055613458f * lab.g - 0.0638541728f * lab.b;
  const float s_ = lab.r - 0.0894841775f * lab.g - 1.2914855480f * lab.b;
  const float l = l_ * l_ * l_;
  const float m = m_ * m_ * m_;
  const float s = s_ * s_ * s_;
  return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
          -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
          -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

// strtol base 16 over one two-character piece: blanks and a sign accepted,
// conversion stops at the first non-digit, no digits give 0.
long colorHexPiece(const char* piece) {
  char buffer[3] = {piece[0], piece[1], '\0'};
  return std::strtol(buffer, nullptr, 16);
}

// Finds the next ',' or ';' at or after `from`; end when there is none.
const char* colorNextSeparator(const char* from, const char* end) {
  while (from < end && *from != ',' && *from != ';') ++from;
  return from;
}

// The copy gives strtod a terminated string that ends with the piece, so it cannot read on into
// the next component. Leading blanks and trailing text are tolerated, and an empty piece gives 0,
// which is why "1,,3" parses as (1, 0, 3).
double colorAtof(const char* begin, const char* end) {
  const std::string part(begin, end);
  return std::strtod(part.c_str(), nullptr);
}

// The one grammar of both colours' parse. `store` takes (index, hex piece
// value or decimal number, is-hex).
template <class Store>
bool colorParse(StringSlice text, Store store) {
  const char* p = text.data();
  const size_t n = text.size();
  // The prefix fixes the exact length: 7 characters after '#' is counted in, 8 with "0x". The
  // pieces themselves cannot fail, so "#zz0000" is accepted as zeros.
  if (n >= 1 && p[0] == '#') {
    if (n != 7) return false;
    for (int i = 0; i < 3; ++i) store(i, static_cast<double>(colorHexPiece(p + 1 + 2 * i)), true);
    return true;
  }
  if (n >= 2 && p[0] == '0' && p[1] == 'x') {
    if (n != 8) return false;
    for (int i = 0; i < 3; ++i) store(i, static_cast<double>(colorHexPiece(p + 2 + 2 * i)), true);
    return true;
  }
  // Each number is stored as soon as its separator is found, so a failure can leave the output
  // partly written: "1,2" stores 1 and then returns false. Everything after the second separator
  // belongs to the third piece, where conversion stops at the first character that does not fit;
  // "1,2,3,4" therefore gives 3 last.
  const char* end = p + n;
  const char* first = colorNextSeparator(p, end);
  if (first == end) return false;
  store(0, colorAtof(p, first), false);
  const char* second = colorNextSeparator(first + 1, end);
  if (second == end) return false;
  store(1, colorAtof(first + 1, second), false);
  store(2, colorAtof(second + 1, end), false);
  return true;
}

}  // namespace

Color3::Color3(const Color3uint8& c) : r(c.r / 255.0f), g(c.g / 255.0f), b(c.b / 255.0f) {}

// These accessors hand out references to constants with static storage, so a caller may keep the
// reference. As the constants need no run-time initialisation, static initialisers elsewhere can
// use them too.
const Color3& Color3::red() { return kColorRed; }
const Color3& Color3::green() { return kColorGreen; }
const Color3& Color3::blue() { return kColorBlue; }
const Color3& Color3::cyan() { return kColorCyan; }
const Color3& Color3::magenta() { return kColorMagenta; }
const Color3& Color3::yellow() { return kColorYellow; }
const Color3& Color3::orange() { return kColorOrange; }
const Color3& Color3::purple() { return kColorPurple; }
const Color3& Color3::brown() { return kColorBrown; }
const Color3& Color3::black() { return kColorBlack; }
const Color3& Color3::gray() { return kColorGray; }
const Color3& Color3::white() { return kColorWhite; }
const Color3& Color3::zero() { return kColorZero; }
const Color3& Color3::one() { return kColorOne; }

// Multiplying by the reciprocal may differ in the last bit from the division in fromHex, so
// compare the two results with a tolerance.
Color3 Color3::fromARGB(uint32_t v) {
  return {((v >> 16) & 0xFF) * kInv255, ((v >> 8) & 0xFF) * kInv255, (v & 0xFF) * kInv255};
}

Color3 Color3::fromABGR(uint32_t v) {
  return {(v & 0xFF) * kInv255, ((v >> 8) & 0xFF) * kInv255, ((v >> 16) & 0xFF) * kInv255};
}

Color3 Color3::fromHex(uint32_t v) {
  return {((v >> 16) & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, (v & 0xFF) / 255.0f};
}

std::optional<Color3> Color3::fromHex(std::string_view text) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  // Radix 16 takes no "0x" prefix: every character must be a digit.
  uint64_t v = 0;
  if (!parseUnsignedInteger(StringSlice(text), 16, v) || v >= (uint64_t{1} << 32)) {
    return std::nullopt;
  }
  // The length is tested after the '#' is gone, so leading zeros count: "00ff8000" has a small
  // enough value but eight digits, and is refused.
  if (text.size() == 6) return fromHex(static_cast<uint32_t>(v));
  if (text.size() == 3) {
    // A single digit over 15 equals the doubled digit over 255: 8/15 is 0x88/255. "f80" gives (1,
    // 8/15, 0).
    return Color3{(v >> 8) / 15.0f, ((v >> 4) & 0xF) / 15.0f, (v & 0xF) / 15.0f};
  }
  return std::nullopt;
}

Color3 Color3::fromHSV(float h, float s, float v) {
  // A hue past a full turn wraps; at exactly 1 it stays, in sector 5.
  if (h > 1.0f) h -= std::floor(h);
  const float x = h * 6.0f;
  // The whole part of x picks one of six sectors and f is the position within it. For h = 0.5, s =
  // 0.5, v = 0.8: x = 3, f = 0, p = 0.4, q = 0.8, giving (0.4, 0.8, 0.8).
  int32_t i = truncateToInt32(std::floor(x));
  // Hue 1 gives x = 6; held in sector 5 it has f = 1, so q equals p and the result is the same red
  // as at hue 0.
  if (i > 5) i = 5;
  if (i < 0) return black();
  const float f = x - static_cast<float>(i);
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  switch (i) {
    case 0:
      return {v, t, p};
    case 1:
      return {q, v, p};
    case 2:
      return {p, v, t};
    case 3:
      return {p, q, v};
    case 4:
      return {t, p, v};
    default:
      return {v, p, q};
  }
}

Color3 Color3::fromYCoCg(float y, float co, float cg) {
  // t is (r + b) / 2, from which co restores r and b. For (0.575, -0.35, 0.025), t = 0.55 and the
  // colour is (0.2, 0.6, 0.9).
  const float t = y - cg;
  return {t + co, y + cg, t - co};
}

Color3 Color3::jet(float x) {
  // Each channel is a tent of slope 4 that peaks at 1.5 and is cut off at 1, leaving a flat top a
  // quarter wide. The centres are x = 0.75 for red, 0.5 for green and 0.25 for blue; x = 0 gives
  // (0, 0, 0.5).
  auto band = [](float a, float b) { return colorClamp(std::fmin(a, b), 0, 1); };
  return {band(4.5f - 4 * x, 4 * x - 1.5f), band(3.5f - 4 * x, 4 * x - 0.5f),
          band(2.5f - 4 * x, 4 * x + 0.5f)};
}

Color3 Color3::random() {
  const float scale = 1.0f / 2147483648.0f;
  Color3 c;
  // Separate statements fix the draw order as r, g, b, so a given srand seed repeats the same
  // colours. The generator's state is shared with every other user of rand().
  c.r = static_cast<float>(std::rand()) * scale;
  c.g = static_cast<float>(std::rand()) * scale;
  c.b = static_cast<float>(std::rand()) * scale;
  const float q = (c.r * c.r + c.g * c.g) + c.b * c.b;
  if (q == 1.0f) return c;
  return c * (1.0f / std::sqrt(q));
}

Color3 Color3::toHSV() const { return colorClamp01(*this).rgbToHsv(); }

Color3 Color3::rgbToHsv() const {
  const float v = std::fmax(std::fmax(r, g), b);
  // This test guards the division by v and the one on s guards the divisions by d. Black and grey
  // leave early with hue 0, which stands for "no hue" and not for red.
  if (fuzzyZero(v)) return {0, 0, v};
  const float m = std::fmin(std::fmin(r, g), b);
  const float d = v - m;
  const float s = d / v;
  if (fuzzyZero(s)) return {0, s, v};
  // gc, bc and rc measure how far each component lies below the maximum, from 0 to 1. The largest
  // component selects a third of the circle and the smallest the half of it. Pure red has g == m
  // and bc = 1, so h6 = 6 and its hue is 1, not 0.
  const float gc = (v - g) / d;
  const float bc = (v - b) / d;
  const float rc = (v - r) / d;
  float h6;
  if (r == v) {
    h6 = g == m ? bc + 5 : 1 - gc;
  } else if (g == v) {
    h6 = b == m ? rc + 1 : 3 - bc;
  } else {
    h6 = r == m ? gc + 3 : 5 - rc;
  }
  return {h6 / 6, s, v};
}

Color3 Color3::toYCoCg() const {
  return {g * 0.5f + (r + b) * 0.25f, (r - b) * 0.5f, g * 0.5f - (r + b) * 0.25f};
}

Color3 Color3::srgbToLinear() const {
  return {colorSrgbDecode(r), colorSrgbDecode(g), colorSrgbDecode(b)};
}

Color3 Color3::linearToOklab() const {
  const float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  const float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  const float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  // cbrt accepts negative input, where pow with a fractional exponent would give NaN, so colours
  // outside the gamut still convert.
  const float l_ = std::cbrt(l);
  const float m_ = std::cbrt(m);
  const float s_ = std::cbrt(s);
  return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
          1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
          0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

std::optional<std::string> Color3::toHex() const { return colorClamp01(*this).toHexChecked(); }

std::optional<std::string> Color3::toHexChecked() const {
  unsigned n[3];
  const float c[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(c[i] >= 0.0f && c[i] <= 1.0f)) return std::nullopt;
    const float x = c[i] * 255.0f;
    // Adding 0.5 before truncation rounds to nearest: 0.5 gives 127.5, then 128, or "80". A
    // component of 1 gives 255.5 and so 255, never a third digit.
    n[i] = static_cast<unsigned>(static_cast<float>(static_cast<double>(x) + 0.5));
  }
  return format("%02x%02x%02x", n[0], n[1], n[2]);
}

std::string Color3::toString() const {
  return format("(%g, %g, %g)", static_cast<double>(r), static_cast<double>(g),
                static_cast<double>(b));
}

Color3& Color3::operator/=(float s) {
  // Without this branch the infinite reciprocal would turn a 0 component into NaN and a negative
  // one into -inf.
  if (s == 0.0f) {
    r = g = b = std::numeric_limits<float>::infinity();
    return *this;
  }
  const float inv = 1.0f / s;
  r *= inv;
  g *= inv;
  b *= inv;
  return *this;
}

float Color3::unitize(float tolerance) {
  const float len = std::sqrt((r * r + g * g) + b * b);
  if (len > tolerance) {
    const float inv = 1.0f / len;
    r *= inv;
    g *= inv;
    b *= inv;
    return len;
  }
  return 0.0f;
}

bool Color3::isFinite() const { return ZVT::isFinite(r) && ZVT::isFinite(g) && ZVT::isFinite(b); }

uint32_t Color3::hashCode() const {
  // The sum wraps modulo 2^32. The different weights make the order of components count, so red
  // and blue hash differently.
  return Detail::floatBits(r) + 37u * Detail::floatBits(g) + 101u * Detail::floatBits(b);
}

Color3 Color3::lerp(const Color3& a, const Color3& b, float t, LerpMode mode) {
  switch (mode) {
    case Squared: {
      auto one = [t](float x, float y) {
        // Mixes the squares and takes the root, so 0 to 1 at t = 0.5 gives about 0.707. fmax keeps
        // the root real when t lies outside [0, 1]; signs are lost, since -1 squares to 1.
        return std::sqrt(std::fmax(0.0f, x * x + (y * y - x * x) * t));
      };
      return {one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
    }
    case Hsv: {
      const Color3 ha = colorClamp01(a).rgbToHsv();
      const Color3 hb = colorClamp01(b).rgbToHsv();
      float hA = ha.r;
      float hB = hb.r;
      // A grey end takes the other end's hue.
      if (fuzzyZero(ha.g)) hA = hB;
      if (fuzzyZero(hb.g)) hB = hA;
      float d = hB - hA;
      // Takes the shorter way round the hue circle. From 0.9 to 0.1, d = -0.8 becomes 0.2, and
      // halfway the hue is 1.0, which wraps to 0.
      if (d > 0.5f) {
        d -= 1.0f;
      } else if (d < -0.5f) {
        d += 1.0f;
      }
      float h = hA + d * t;
      // The wrap is needed because h may have gone below 0, and fromHSV turns a negative hue into
      // black.
      h -= std::floor(h);
      const float s = colorClamp(ha.g + (hb.g - ha.g) * t, 0, 1);
      const float v = colorClamp(ha.b + (hb.b - ha.b) * t, 0, 1);
      return fromHSV(h, s, v);
    }
    case Oklab: {
      const Color3 la = a.srgbToLinear().linearToOklab();
      const Color3 lb = b.srgbToLinear().linearToOklab();
      const Color3 mixed = la + (lb - la) * t;
      const Color3 linear = colorOklabToLinear(mixed);
      return {colorSrgbEncode(linear.r), colorSrgbEncode(linear.g), colorSrgbEncode(linear.b)};
    }
    case Linear:
    default:
      return a + (b - a) * t;
  }
}

float Color3::luminance() const {
  const Color3 linear = colorClamp01(*this).srgbToLinear();
  // The weights add up to 1, so white has luminance 1 and black 0.
  return 0.2126f * linear.r + 0.7152f * linear.g + 0.0722f * linear.b;
}

float Color3::contrastRatio(const Color3& a, const Color3& b) {
  const float la = a.luminance();
  const float lb = b.luminance();
  // Larger over smaller makes the ratio symmetric and at least 1; white against black is 1.05 /
  // 0.05 = 21. The clamp in luminance keeps both terms at 0 or more, so the divisor cannot reach
  // zero.
  return (std::fmax(la, lb) + 0.05f) / (std::fmin(la, lb) + 0.05f);
}

Color3 Color3::highestContrast(TVQ::Span<const Color3> candidates) const {
  Color3 best = candidates[0];
  float bestRatio = contrastRatio(*this, best);
  for (const Color3& candidate : candidates.subspan(1, candidates.size() - 1)) {
    const float ratio = contrastRatio(*this, candidate);
    if (ratio > bestRatio) {
      // The candidate is returned as given, although its ratio was worked out from a clamped copy.
      best = candidate;
      bestRatio = ratio;
    }
  }
  return best;
}

Color3 Color3::blackOrWhiteForContrast() const {
  // Black comes first and so wins a tie. The choice turns at a luminance of about 0.179: brighter
  // colours get black, darker ones white.
  const Color3 pair[2] = {black(), white()};
  return highestContrast(TVQ::Span<const Color3>(pair, 2));
}

std::ostream& operator<<(std::ostream& out, const Color3& c) { return out << c.toString(); }

std::string StringConverter<Color3>::toString(const Color3& value) {
  // The longest float in this format has 12 characters, as in -3.40282e+38, so three with
  // separators and terminator need 41 bytes.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g, %g, %g", static_cast<double>(value.r),
                static_cast<double>(value.g), static_cast<double>(value.b));
  return buffer;
}

bool StringConverter<Color3>::fromString(StringSlice text, Color3& out) {
  float* components[3] = {&out.r, &out.g, &out.b};
  return colorParse(text, [&](int i, double value, bool hex) {
    // Two hex digits are a byte: scaled to 0 to 1 as fromHex scales them.
    *components[i] = hex ? static_cast<float>(value) / 255.0f : static_cast<float>(value);
  });
}

std::string StringConverter<Color3uint8>::toString(const Color3uint8& value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%u, %u, %u", value.r, value.g, value.b);
  return buffer;
}

bool StringConverter<Color3uint8>::fromString(StringSlice text, Color3uint8& out) {
  uint8_t* components[3] = {&out.r, &out.g, &out.b};
  return colorParse(text, [&](int i, double value, bool hex) {
    // A hex piece is within -255..255 and exact; a number is truncated as
    // x86 truncates (the most negative integer when out of range).
    const int32_t whole = hex ? static_cast<int32_t>(value) : truncateToInt32(value);
    *components[i] = static_cast<uint8_t>(static_cast<uint32_t>(whole));
  });
}

}  // namespace ZVT
