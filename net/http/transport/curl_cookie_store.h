// The transfer library's cookie store: each `ZVT::HttpContext` has one,
// libcurl's cookie engine shared by every easy handle of the context through
// the context's share handle (curl_share_registry.h). The functions here
// read it, build Cookie header values from it, write cookies into it from
// the rest of the system, and make sure the auth cookie travels only over
// TLS. They may run on any thread: each uses an easy handle of its own (or
// the request's, on the network thread), and the library serialises access
// to a context's store through the share's cookie guard.
//
// Cookies in the store are lines of the library's cookie-file form: seven
// tab-separated fields domain, include-subdomains ("TRUE"/"FALSE"), path,
// secure ("TRUE"/"FALSE"), expiry (Unix seconds, 0 for a session cookie),
// name and value; the domain may carry the prefix "#HttpOnly_", and the
// library writes a domain shared with subdomains with a leading '.'.
//
// A cookie goes only where RFC 6265 section 5.4 sends it (Cookie::matches):
// to its host alone (host-only) or its domain and the subdomains, on a path
// at or below its own at a segment boundary ("/api" covers "/api" and
// "/api/v1", not "/apix"), only over https or wss when it is secure, and
// never once expired.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/string_slice.h"
#include "net/cache/cookie.h"
#include "net/http/request/http_request.h"

namespace ZVT {

// A new easy handle attached to the context's share, released with
// curl_easy_cleanup. Throws "Error initializing CURL handle." when none can
// be made, and through checkCurlCode when the share cannot be attached.
std::shared_ptr<CURL> newCurl(HttpContext context);

// The store's lines, unexpired, joined with "; "; empty when the store is
// empty or cannot be read.
void getCurlCookies(std::string& out, HttpContext context);

// The Cookie header value for `url`: name "=" value of each cookie that a
// request to it carries, those with longer paths first, joined with "; ".
// Empty for a URL that is not http, https, ws or wss.
std::string getCurlCookieHeader(StringSlice url, HttpContext context);

// Where setCurlCookies puts cookies.
struct CurlCookieScope {
  std::string domain;              // a host, or a domain
  bool includeSubdomains = false;  // the domain and every host under it
  std::string path = "/";
  bool secure = false;  // every cookie secure, not only the auth cookies
};

// Writes the name/value pairs of `cookieText` (Cookie header form, "a=1;
// b=2") as HTTP-only session cookies of `domain` for every path. A domain
// given with a leading '.' shares them with its subdomains; a bare host
// keeps them to that host alone. The auth cookies (Http::isSecureCookie)
// are secure. With `clearAll` the store is emptied first. Nothing happens
// when the domain or the text is empty (without clearAll), and nothing is
// written for a domain that is not a host name or address; a pair whose
// name or value holds a control character is left out. True when the
// store changed; a failing library call throws.
bool setCurlCookies(StringSlice domain, StringSlice cookieText, bool clearAll, HttpContext context);
bool setCurlCookies(const CurlCookieScope& scope, StringSlice cookieText, bool clearAll,
                    HttpContext context);

// Writes `cookie` into the context's store as its own line
// (Cookie::toNetscapeString): its domain, subdomain flag, path, Secure
// mark, expiry and HTTP-only mark as they are. An expired cookie removes
// the stored one of its domain, path and name. Nothing is written for a
// cookie without a name, with a domain that is not a host name or address,
// or with a control character in a field. True when the line was written;
// a failing library call throws.
bool setCurlCookie(const Cookie& cookie, HttpContext context);

// The platform cookie store's cookies of a URL, as one Cookie header text.
using PlatformCookieSource = std::function<std::string(StringSlice url)>;

// Copies the platform cookies of `url` into context 0's store: kept to the
// URL's host, and all secure when the URL is https or wss (the platform
// store sent them over TLS, so they never leave over plain HTTP).
void syncPlatformCookiesToCurl(StringSlice url, const PlatformCookieSource& source);
// The same with the platform cookie bridge (HttpCookieProtocol::getCookies)
// as the source.
void syncPlatformCookiesToCurl(StringSlice url);

// Rewrites every auth cookie (".ZORVASECURITY") of the handle's store that
// is not secure as a secure one, its domain, path and expiry unchanged.
// False when there was none or the store cannot be read; a failing rewrite
// throws. The request back end calls it on its own handle when it prepares
// a transfer.
bool secureAuthCookieOnHandle(CURL* easy);

}  // namespace ZVT
