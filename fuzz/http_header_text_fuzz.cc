// Feeds outside text through the HTTP header, range and cookie text
// functions. Nothing may crash, and what they give back must hold together:
// a parsed block serialises and parses back to the same map, a lookup agrees
// with the map, every view lies inside the input, a valid range is ordered,
// an encoded or escaped text has no byte that it should have replaced, the
// cookie map and the single-value reader agree.
//
// Input: the first byte picks the length of a header name taken from the
// bytes after it; the rest is the block (and every other text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/runtime/string_util.h"
#include "net/http/request/cookie_text.h"
#include "net/http/request/header_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.data() == nullptr) return part.empty();
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkBlock(std::string_view block) {
  using namespace ZVT::Http;
  const HeaderMap map = parseHeaderBlock(block);
  for (const auto& [name, values] : map) {
    check(inside(name, block) && name.find(':') == std::string_view::npos);
    check(!values.empty());
    for (std::string_view value : values) check(inside(value, block));
    if (name.empty()) continue;
    // Names hold no colon, so a lookup finds exactly the lines the map holds.
    const std::string_view first = findHeaderValue(block, name);
    check(first.data() != nullptr && first == values.front());
    const auto all = findHeaderValues(block, name);
    check(all.size() == values.size());
    for (size_t i = 0; i < all.size(); ++i) check(all[i] == values[i]);
    if (all.size() > 1) check(findHeaderValues(block, name, 1).size() == 1);
  }
  if (map.empty()) return;
  const std::string text = serializeHeaderMap(map);
  const HeaderMap again = parseHeaderBlock(text);
  check(again.size() == map.size());
  for (const auto& [name, values] : map) {
    const auto entry = again.find(name);
    check(entry != again.end() && entry->second.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) check(entry->second[i] == values[i]);
  }
}

void checkRanges(std::string_view text) {
  using namespace ZVT::Http;
  const ByteRange range = parseRangeHeader(text);
  if (range.valid) {
    check(range.hasFirst != range.hasSuffix);
    if (range.hasLast) check(range.hasFirst && range.last >= range.first);
    if (range.hasSuffix) check(range.suffixLength != 0);
    std::string again = "bytes=";
    if (range.hasSuffix) {
      again += "-" + std::to_string(range.suffixLength);
    } else {
      again += std::to_string(range.first) + "-";
      if (range.hasLast) again += std::to_string(range.last);
    }
    const ByteRange back = parseRangeHeader(again);
    check(back.valid && back.first == range.first && back.last == range.last &&
          back.suffixLength == range.suffixLength && back.hasLast == range.hasLast);
  }
  const ContentRange content = parseContentRange(text);
  if (content.valid) check(content.last >= content.first);
}

void checkEncodings(std::string_view text) {
  using namespace ZVT::Http;
  std::string encoded = "p";
  appendPercentEncoded(encoded, text);
  size_t expected = 1;
  for (char c : text) expected += c >= 0x21 && c <= 0x7E ? 1 : 3;
  check(encoded.size() == expected && encoded[0] == 'p');
  for (char c : encoded) check(c >= 0x21 && c <= 0x7E);

  const std::string escaped = escapeNewlines(text);
  check(escaped.find('\n') == std::string::npos && escaped.find('\r') == std::string::npos);
  size_t breaks = 0;
  for (char c : text) breaks += c == '\n' || c == '\r';
  check(escaped.size() == text.size() + breaks);
}

void checkCookies(std::string_view text) {
  using namespace ZVT::Http;
  for (const auto& [name, value] : parseCookieHeader(text)) {
    check(!name.empty() && name.find_first_of(";=") == std::string::npos);
    check(value.find(';') == std::string::npos);
    check(text.find(name) != std::string_view::npos);
  }
  const std::string_view domain = normalizeCookieDomain(text);
  check(inside(domain, text) && domain.size() <= text.size());
  cookieDomainFromUrl(text);

  // The cookie store's text: the map and the single-value reader must agree
  // on every name, and an auth value holds no separator.
  const CookieMap map = cookieMapFromText(text, "zorvat.com");
  for (const auto& [name, value] : map)
    if (!name.empty()) check(cookieValueFromText(text, "zorvat.com", name) == value);
  check(authCookieValueFromText(text).find(';') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view name = input.substr(0, data[0] % 24);
  const std::string_view block = input;

  const std::string_view value = ZVT::Http::findHeaderValue(block, name);
  check(inside(value, block));
  for (std::string_view v : ZVT::Http::findHeaderValues(block, name, data[0] % 3))
    check(inside(v, block));
  check(ZVT::equalsIgnoreCase(name, name));
  checkBlock(block);
  checkRanges(block);
  checkEncodings(block);
  checkCookies(block);
  return 0;
}
