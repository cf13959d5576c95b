// The telemetry field checks on arbitrary bytes: the UTF-8 state machine
// against a decoder written the long way, and the default key pattern
// against the character class it spells, on the same input as a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/field_validation.h"

namespace {

// RFC 3629 by code points: decode each sequence and check its range.
bool referenceUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t length;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ZVT::Telemetry::isWellFormedUtf8(text) != referenceUtf8(data, size)) std::abort();
  const ZVT::Telemetry::KeyPattern* pattern = ZVT::Telemetry::getKeyPattern();
  if (pattern == nullptr) std::abort();
  bool printable = true;
  for (const char c : text) printable = printable && c >= ' ' && c <= '~';
  if (ZVT::Telemetry::matchesKeyPattern(*pattern, text) != printable) std::abort();
  return 0;
}
