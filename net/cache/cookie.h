// ZVT::Cookie: one cookie as the cookie jar keeps it, read from a
// "Set-Cookie" header value (RFC 6265 section 5.2), with the rules that
// decide which requests it goes to (section 5.4).
//
// A cookie is refused (no cookie) when it has no name, when its name or
// value holds a control character (so a cookie can never break the
// tab-separated cookie-line form it is written in), when name and value
// together exceed 4096 bytes, or, when the request URL is known, when its
// Domain is not the request's host or a parent of it, or it is Secure and
// was set over plain HTTP. Without the request URL a cookie without a
// Domain has no domain, and the jar refuses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/hash_map.h"

namespace ZVT {

struct Cookie;

// Cookies by name, one per name; a later cookie of a name replaces the
// earlier one. Readers skip entries that hold no cookie.
using CookieMap = TVQ::HashMap<std::string, std::shared_ptr<Cookie>>;

struct Cookie {
  using Ptr = std::shared_ptr<Cookie>;

  Cookie() = default;
  // A cookie of the given attributes: a `domain` with a leading '.' is
  // shared with its subdomains (the dot dropped, the rest lower case), an
  // empty `path` is "/", and `expires` (an HTTP date, also with the dashes
  // of "DD-Mon-YYYY") gives the expiry; an unreadable one leaves a session
  // cookie.
  Cookie(std::string_view name, std::string_view value, std::string_view domain,
         std::string_view path, std::string_view expires, bool httpOnly, bool secure,
         std::string_view sameSite, std::string_view partitionKeySite, bool crossSite,
         std::string_view priority);

  std::string name;
  std::string value;
  std::string domain;  // lower case, no leading '.'
  std::string path = "/";
  // The Expires attribute's text as it came (empty without one); from a
  // netscape cookie string, the expiry written as an HTTP date. `expiry`
  // decides, since Max-Age wins over Expires.
  std::string expires;
  bool hostOnly = true;  // sent to `domain` alone, not to its subdomains
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;
  std::string partitionKeySite;
  bool crossSite = false;
  std::string priority;
  int64_t expiry = 0;  // Unix seconds; 0: ends with the session

  // The cookie of the header value, with its name first; a null cookie
  // when it is refused. `now` turns Max-Age into an expiry; a Max-Age of 0
  // or less, or an Expires in the past, gives an expired cookie (one that
  // deletes the stored one of its name).
  static std::pair<std::string, Ptr> fromSetCookieHeader(std::string_view text);
  static std::pair<std::string, Ptr> fromSetCookieHeader(std::string_view text,
                                                         std::string_view requestUrl);
  static std::pair<std::string, Ptr> fromSetCookieHeader(std::string_view text,
                                                         std::string_view requestUrl, int64_t now);

  bool isExpired(int64_t now) const { return expiry != 0 && expiry <= now; }
  // Whether a request to `url` (http, https, ws or wss) carries the cookie.
  bool matches(std::string_view url, int64_t now) const;
  // The URL the cookie belongs to: the scheme its Secure mark asks for,
  // its domain and its path.
  std::string url() const;
  // The netscape cookie string of the transfer library's store, its
  // cookie-file line: "#HttpOnly_" when the cookie is HTTP-only, then
  // domain, whether subdomains share it, path, "TRUE"/"FALSE" for secure,
  // expiry, name and value, tab-separated. A cookie for subdomains is
  // written with the leading '.' of that form.
  static std::string toNetscapeString(const Cookie& cookie);
  // The cookie of one netscape cookie string (its domain lower case,
  // without the leading '.'); a cookie with an empty name when the string
  // is not exactly seven fields with "TRUE"/"FALSE" flags and a decimal
  // expiry, or has an empty name.
  static Ptr fromNetscapeString(std::string_view line);
  // Reads netscape cookie strings joined with "; " into `map` by name (a
  // later string wins). An unreadable string is logged, without its value,
  // and skipped; the others are kept.
  static void parseNetscapeCookies(std::string_view text, CookieMap& map);
  // The same reading, handing each readable cookie to `take` in the order
  // of the text (for a store that keeps several cookies of one name).
  static void parseNetscapeCookies(std::string_view text,
                                   const std::function<void(Ptr cookie)>& take);
  // The netscape cookie strings of every cookie in `map`, joined with "; ".
  static std::string toNetscapeCookies(const CookieMap& map);
  // The same of a list of cookies, in its order; null entries skipped.
  static std::string toNetscapeCookies(const std::vector<Ptr>& cookies);

  // Cookies of `domain` from "name=value" pairs joined with ";" (one
  // leading space of a pair dropped; a pair without '=' is a name with an
  // empty value; a later pair of a name wins). Each is HTTP-only, secure
  // and for every path. A `domain` with a leading '.' also covers its
  // subdomains. A pair whose name or value holds a control character is
  // left out.
  static CookieMap fromCookieList(std::string_view domain, std::string_view text);
  // One cookie from a pair followed by "expires", "domain" and "path"
  // attributes (keys compared ignoring case, a later one winning); without
  // any of the three, the text is a cookie list (fromCookieList).
  static CookieMap fromCookieString(std::string_view domain, std::string_view text);
};

// Whether a cookie's host is an address rather than a name: a bracketed
// IPv6 address, or a host whose last label (a single trailing dot left
// out) is all digits, which a URL reads as IPv4. An address is never a
// parent domain and has no subdomains.
bool isIpAddressHost(std::string_view host);

}  // namespace ZVT
