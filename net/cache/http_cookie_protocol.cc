#include "net/cache/http_cookie_protocol.h"

namespace ZVT {

// Without a platform store every operation finds the bridge off.

std::string HttpCookieProtocol::getCookies(std::string_view) { return {}; }

std::string HttpCookieProtocol::getNetscapeCookies(std::string_view) { return {}; }

bool HttpCookieProtocol::storeCookies(std::string_view, std::string_view, bool) { return false; }

bool HttpCookieProtocol::setCookie(std::string_view, std::string_view) { return false; }

}  // namespace ZVT
