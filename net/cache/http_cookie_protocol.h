// ZVT::HttpCookieProtocol: the bridge to a platform cookie store that the
// HTTP client would use instead of the transfer library's store. Linux has
// no platform cookie store, so the bridge is never enabled: it hands out no
// cookies and stores none, and the client keeps its cookies in the
// transfer library's store (or the cookie jar).
#pragma once

#include <string>
#include <string_view>

namespace ZVT {

class HttpCookieProtocol {
 public:
  HttpCookieProtocol() = delete;

  // Whether the platform store is used: never here.
  static bool isEnabled() { return false; }
  // The URL's cookies as one "name=value; name=value" text: empty here.
  static std::string getCookies(std::string_view url);
  // The same as cookie lines of the transfer library's form: empty here.
  static std::string getNetscapeCookies(std::string_view url);
  // Stores the cookie text for the URL; false (nothing stored) while the
  // bridge is not enabled.
  static bool storeCookies(std::string_view url, std::string_view cookies, bool clearAll);
  // Stores one "name=value" cookie for the URL; false while the bridge is
  // not enabled.
  static bool setCookie(std::string_view url, std::string_view cookie);
};

}  // namespace ZVT
