// Cookie access for the rest of the system: the Cookie header and the
// cookie lines that go with a URL, and storing cookies for a domain or a
// URL. Three stores may hold the cookies: the process's cookie jar when it
// manages cookies itself (context 0), a platform cookie store (never used
// on Linux), and the transfer library's store of the request context.
//
// Cookies go only where they match (RFC 6265 section 5.4: domain, path at a
// segment boundary, Secure, expiry): every read here selects by URL, so a
// WebSocket upgrade to an outside or plain host never carries the
// platform's auth cookies. Cookies set for a URL are kept to the maker's
// base domain: a URL outside it stores nothing in the library's store.
#pragma once

#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/string_slice.h"
#include "net/http/request/cookie_text.h"
#include "net/http/request/http_request.h"

ZVT_DECLARE_FFLAG(DisableOldCookieManagementSticky)

namespace ZVT::Http {

// The Cookie header value for a request to `url` in `context` (the
// WebSocket upgrade's): from the jar (context 0, the jar managing cookies),
// else the platform store (context 0, in use), else the context's library
// store.
std::string buildCookieHeader(StringSlice url, HttpContext context);

// The cookies a request to `url` would carry, as cookie lines of the
// library's cookie-file form joined with "; ", from the same stores.
std::string getCookiesForUrl(StringSlice url, HttpContext context);

// The name-to-value map of the cookies a request to the base URL carries
// (getCookiesForUrl), read by Http::cookieMapFromText: a name held by
// several cookies takes the base domain's.
CookieMap getCookieMap(HttpContext context);
// The value of the base URL's cookie `name`, chosen the same way; empty
// when there is none.
std::string getCookieValue(StringSlice name, HttpContext context);
// The value of the base URL's ".ZORVASECURITY" cookie; empty when there is
// none.
std::string getAuthCookieValue(HttpContext context);

// Every cookie of the context's library store (cookie lines, "; " between
// them). `domain` selects nothing.
void getAllCookies(StringSlice domain, std::string& out, HttpContext context);

// Stores the cookie text ("a=1; b=2") for `domain` in the context's
// library store (a leading '.' shares them with the subdomains); with
// `clearAll` the store is emptied first. A failing library call throws.
void setCookies(StringSlice domain, StringSlice cookieText, bool clearAll, HttpContext context);

// Stores the cookie text for `url`: in the library store under the base
// domain, shared with its subdomains, when the URL's host lies inside it
// (secure when the URL is https or wss); a URL outside the base domain is
// logged and stores nothing there. The platform store, when in use for
// context 0, gets them as well (or instead, with
// DisableOldCookieManagementSticky).
void setCookiesForUrl(StringSlice url, StringSlice cookieText, bool clearAll, HttpContext context);

}  // namespace ZVT::Http
