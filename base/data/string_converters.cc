#include "base/data/string_converters.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <new>
#include <string>

#include "base/runtime/string_util.h"

namespace ZVT {
namespace {

bool readSigned(StringSlice text, int64_t min, int64_t max, int64_t& out) {
  int64_t value = 0;
  if (!parseSignedInteger(trimAsciiBlanks(text), 10, value) || value < min || value > max)
    return false;
  out = value;
  return true;
}

bool readUnsigned(StringSlice text, uint64_t max, uint64_t& out) {
  uint64_t value = 0;
  if (!parseUnsignedInteger(trimAsciiBlanks(text), 10, value) || value > max) return false;
  out = value;
  return true;
}

// The conversions run in the "C" locale whatever the process's locale is, so
// that "1.5" means the same under a locale whose decimal mark is ",".
locale_t cLocale() {
  static const locale_t locale = [] {
    const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
    return made;
  }();
  return locale;
}

// strtod needs a terminated text; short texts are copied on the stack.
template <class Float, class Convert>
bool readFloat(StringSlice text, Float& out, Convert convert) {
  char local[128];
  std::string heap;
  const char* terminated;
  if (text.size() < sizeof(local)) {
    std::memcpy(local, text.data(), text.size());
    local[text.size()] = '\0';
    terminated = local;
  } else {
    heap.assign(text.data(), text.size());
    terminated = heap.c_str();
  }
  char* end = nullptr;
  // A range error is not a failure: an overflow already comes back as the
  // infinity of its sign and an underflow as the nearest representable
  // value, both of which keep the number's sign.
  const Float value = convert(terminated, &end, cLocale());
  if (end == terminated) return false;
  out = value;
  return true;
}

// The text of a NaN or an infinity; null for a finite value.
const char* specialText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  return nullptr;
}

// printf's "%.<precision>g" in the "C" locale, whatever the process's locale.
template <class Float>
std::string generalText(Float value, int precision) {
  char buffer[64];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  return std::string(buffer, r.ptr);
}

}  // namespace

std::string StringConverter<bool>::toString(bool value) { return value ? "true" : "false"; }

bool StringConverter<bool>::fromString(StringSlice text, bool& out) {
  if (text.compareInsensitive(StringSlice("true", 4)) == 0) {
    out = true;
    return true;
  }
  if (text.compareInsensitive(StringSlice("false", 5)) == 0) {
    out = false;
    return true;
  }
  return false;
}

std::string StringConverter<int>::toString(int value) { return std::to_string(value); }

bool StringConverter<int>::fromString(StringSlice text, int& out) {
  int64_t value = 0;
  if (!readSigned(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value))
    return false;
  out = static_cast<int>(value);
  return true;
}

std::string StringConverter<unsigned>::toString(unsigned value) { return std::to_string(value); }

bool StringConverter<unsigned>::fromString(StringSlice text, unsigned& out) {
  uint64_t value = 0;
  if (!readUnsigned(text, std::numeric_limits<unsigned>::max(), value)) return false;
  out = static_cast<unsigned>(value);
  return true;
}

std::string StringConverter<int64_t>::toString(int64_t value) { return std::to_string(value); }

bool StringConverter<int64_t>::fromString(StringSlice text, int64_t& out) {
  return readSigned(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    out);
}

std::string StringConverter<uint64_t>::toString(uint64_t value) { return std::to_string(value); }

bool StringConverter<uint64_t>::fromString(StringSlice text, uint64_t& out) {
  return readUnsigned(text, std::numeric_limits<uint64_t>::max(), out);
}

std::string StringConverter<double>::toString(double value) {
  if (const char* special = specialText(value)) return special;
  return generalText(value, 20);
}

bool StringConverter<double>::fromString(StringSlice text, double& out) {
  return readFloat(text, out,
                   [](const char* s, char** end, locale_t l) { return strtod_l(s, end, l); });
}

std::string StringConverter<float>::toString(float value) {
  if (const char* special = specialText(value)) return special;
  return generalText(value, 9);
}

bool StringConverter<float>::fromString(StringSlice text, float& out) {
  return readFloat(text, out,
                   [](const char* s, char** end, locale_t l) { return strtof_l(s, end, l); });
}

}  // namespace ZVT
