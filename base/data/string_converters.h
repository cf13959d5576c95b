// ZVT::StringConverter<T>: one fixed, locale-free text form per basic type,
// for property values and for numbers read from outside texts.
//
// toString gives the type's canonical text. fromString reads a text back and
// writes `out` only when it succeeds:
//  - bool: exactly "true" or "false" in any ASCII case, nothing trimmed;
//  - integers: surrounding " \t\n\v\f\r" trimmed, then an optional "-"
//    (signed types only; never "+") and decimal digits, all of it consumed,
//    in the type's range;
//  - double and float: the C library's conversion in the "C" locale: leading
//    white space skipped, decimal and hexadecimal forms, "inf", "infinity"
//    and "nan" in any case, anything after the number ignored. A value too
//    large for the type becomes the infinity of its sign, one too small
//    keeps the conversion's (signed, possibly subnormal or zero) result;
//    both succeed. No number at all fails;
//  - std::string: the text itself, always.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime/string_slice.h"

namespace ZVT {

template <class T>
struct StringConverter;

template <>
struct StringConverter<bool> {
  static std::string toString(bool value);
  static bool fromString(StringSlice text, bool& out);
};

template <>
struct StringConverter<int> {
  static std::string toString(int value);
  static bool fromString(StringSlice text, int& out);
};

template <>
struct StringConverter<unsigned> {
  static std::string toString(unsigned value);
  static bool fromString(StringSlice text, unsigned& out);
};

template <>
struct StringConverter<int64_t> {
  static std::string toString(int64_t value);
  static bool fromString(StringSlice text, int64_t& out);
};

template <>
struct StringConverter<uint64_t> {
  static std::string toString(uint64_t value);
  static bool fromString(StringSlice text, uint64_t& out);
};

// "INF", "-INF" and "NAN" for the special values, else "{:.20g}".
template <>
struct StringConverter<double> {
  static std::string toString(double value);
  static bool fromString(StringSlice text, double& out);
};

// "INF", "-INF" and "NAN" for the special values, else "{:.9g}".
template <>
struct StringConverter<float> {
  static std::string toString(float value);
  static bool fromString(StringSlice text, float& out);
};

template <>
struct StringConverter<std::string> {
  static std::string toString(const std::string& value) { return value; }
  static bool fromString(StringSlice text, std::string& out) {
    out.assign(text.data(), text.size());
    return true;
  }
};

}  // namespace ZVT
