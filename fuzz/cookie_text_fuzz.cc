// Feeds outside text through the cookie readers: Set-Cookie values (with
// and without the answering URL), netscape cookie strings and texts, and
// cookie lists and strings, and the platform bridge's conversion of a
// netscape line to a Set-Cookie value. Nothing may crash, and what they
// give back must hold together: an accepted cookie has a name and no
// control character that could break its line, its netscape string reads
// back to the same string, a map holds each cookie under its own name, a
// netscape text written from a map reads back to the same strings, and URL
// matching never sends a Secure cookie over plain HTTP.
//
// Input: the first byte picks the length of a URL taken from the bytes
// after it; the rest is the text of every reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "net/cache/cookie.h"
#include "net/cache/http_cookie_protocol.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// A readable cookie's string reads back to itself.
void checkRoundTrip(const ZVT::Cookie& cookie) {
  const std::string line = ZVT::Cookie::toNetscapeString(cookie);
  const ZVT::Cookie::Ptr back = ZVT::Cookie::fromNetscapeString(line);
  check(back != nullptr && back->name == cookie.name && back->value == cookie.value);
  check(back->secure == cookie.secure && back->httpOnly == cookie.httpOnly);
  check(back->expiry == cookie.expiry && back->hostOnly == cookie.hostOnly);
  check(ZVT::Cookie::toNetscapeString(*back) == line);
}

void checkAccepted(const ZVT::Cookie& cookie) {
  check(!cookie.name.empty());
  check(!hasControl(cookie.name) && !hasControl(cookie.value) && !hasControl(cookie.domain) &&
        !hasControl(cookie.path));
  check(!cookie.path.empty() && cookie.path.front() == '/');
  if (!cookie.domain.empty() && cookie.name.find(';') == std::string::npos &&
      cookie.value.find("; ") == std::string::npos)
    checkRoundTrip(cookie);
}

void checkMap(const ZVT::CookieMap& map) {
  std::set<std::string> lines;
  for (const auto& entry : map) {
    if (!entry.value) continue;
    check(entry.key == entry.value->name);
    lines.insert(ZVT::Cookie::toNetscapeString(*entry.value));
  }
  // Strings joined with "; " read back when no value holds that separator.
  for (const std::string& line : lines)
    if (line.find("; ") != std::string::npos || map.find(std::string()) != map.end()) return;
  ZVT::CookieMap back;
  ZVT::Cookie::parseNetscapeCookies(ZVT::Cookie::toNetscapeCookies(map), back);
  std::set<std::string> again;
  for (const auto& entry : back) again.insert(ZVT::Cookie::toNetscapeString(*entry.value));
  check(again == lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t urlLength = std::min<size_t>(data[0], size - 1);
  const std::string_view url(reinterpret_cast<const char*>(data) + 1, urlLength);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + urlLength,
                              size - 1 - urlLength);
  constexpr int64_t kNow = 1700000000;

  for (const std::string_view from : {std::string_view(), url}) {
    const auto [name, cookie] = ZVT::Cookie::fromSetCookieHeader(text, from, kNow);
    if (!cookie) continue;
    check(name == cookie->name);
    checkAccepted(*cookie);
    if (cookie->secure) {
      check(!cookie->matches("http://" + cookie->domain + cookie->path, kNow));
      check(!cookie->matches("ws://" + cookie->domain + cookie->path, kNow));
    }
    if (!from.empty()) (void)cookie->matches(from, kNow);
  }

  const ZVT::Cookie::Ptr read = ZVT::Cookie::fromNetscapeString(text);
  check(read != nullptr);
  if (!read->name.empty()) checkRoundTrip(*read);

  ZVT::CookieMap map;
  ZVT::Cookie::parseNetscapeCookies(text, map);
  for (const auto& entry : map) check(entry.value && !entry.value->name.empty());
  checkMap(map);

  const std::string domain(url);
  checkMap(ZVT::Cookie::fromCookieList(domain, text));
  checkMap(ZVT::Cookie::fromCookieString(domain, text));

  // What the bridge makes of a line is a Set-Cookie value again.
  const std::string setCookie = ZVT::HttpCookieProtocol::netscapeToSetCookie(text);
  if (!setCookie.empty()) (void)ZVT::Cookie::fromSetCookieHeader(setCookie, url, kNow);
  return 0;
}
