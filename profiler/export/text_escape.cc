#include "profiler/export/text_escape.h"

#include <cstdio>
#include <cstring>

#include "base/runtime/url.h"

namespace {

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline uint64_t decoded(uint32_t codePoint, uint32_t length) {
  return (static_cast<uint64_t>(length) << 32) | codePoint;
}

}  // namespace

uint64_t MicroProfileDecodeUtf8(const char* text, size_t position) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text) + position;
  const unsigned char b0 = p[0];
  if (b0 == 0) return 0;
  if (b0 < 0x80) return decoded(b0, 1);
  constexpr uint64_t kReplacement = (uint64_t{1} << 32) | 0xFFFD;
  uint32_t length;
  uint32_t codePoint;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    length = 2;
    codePoint = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    codePoint = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF7) {
    length = 4;
    codePoint = b0 & 0x07u;
  } else {
    return kReplacement;
  }
  // Each continuation byte is looked at only after the one before it was a
  // continuation, so the terminating NUL stops the walk.
  for (uint32_t i = 1; i < length; ++i) {
    if (!isContinuation(p[i])) return kReplacement;
    codePoint = (codePoint << 6) | (p[i] & 0x3Fu);
  }
  return decoded(codePoint, length);
}

std::string MicroProfileJsEscapeChar(uint32_t c) {
  char buffer[32];
  switch (c) {
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    case '"':
      return "\\\"";
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  // '<', '>' and '&' never appear as themselves: a label "</script>" would
  // otherwise end the page's script element.
  if (c >= 0x20 && c <= 0x7E && c != '<' && c != '>' && c != '&')
    return std::string(1, static_cast<char>(c));
  if (c > 0xFFFF)
    std::snprintf(buffer, sizeof(buffer), "\\u{%X}", static_cast<unsigned>(c));
  else
    std::snprintf(buffer, sizeof(buffer), "\\u%04X", static_cast<unsigned>(c));
  return buffer;
}

std::string MicroProfileJsEscapeUtf8(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  size_t position = 0;
  while (true) {
    const uint64_t value = MicroProfileDecodeUtf8(text, position);
    const uint32_t length = static_cast<uint32_t>(value >> 32);
    if (length == 0) break;
    out += MicroProfileJsEscapeChar(static_cast<uint32_t>(value));
    position += length;
  }
  return out;
}

void MicroProfileTruncateInvalidUtf8(char* text) {
  if (text == nullptr) return;
  const size_t size = std::strlen(text);
  // The strict decoder stops at the first sequence that is not well-formed;
  // the cut lies just after the last character it accepted.
  ZVT::Utf8::CodePoints codePoints;
  ZVT::Utf8::CodePoints offsets;
  if (ZVT::Utf8::decodeStrict(ZVT::StringSlice(text, size), codePoints, &offsets)) return;
  size_t cut = 0;
  if (!offsets.empty()) {
    char encoded[4];
    cut = offsets.back() + ZVT::Utf8::encodeCodePoint(codePoints.back(), encoded);
  }
  text[cut] = '\0';
}
