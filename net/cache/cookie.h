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
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime/hash_map.h"

namespace ZVT {

struct Cookie;

// Cookies by name, one per name; a later cookie of a name replaces the
// earlier one. Readers skip entries that hold no cookie.
using CookieMap = TVQ::HashMap<std::string, std::shared_ptr<Cookie>>;

struct Cookie {
  using Ptr = std::shared_ptr<Cookie>;

  std::string name;
  std::string value;
  std::string domain;  // lower case, no leading '.'
  std::string path = "/";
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
  // The transfer library's cookie-file line: domain, whether subdomains
  // share it, path, "TRUE"/"FALSE" for secure, expiry, name and value,
  // tab-separated. A cookie for subdomains is written with the leading '.'
  // of that form.
  std::string toCookieLine() const;

  // The netscape cookie string of the transfer library's store:
  // "#HttpOnly_" when the cookie is HTTP-only, then toCookieLine.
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
  // The netscape cookie strings of every cookie in `map`, joined with "; ".
  static std::string toNetscapeCookies(const CookieMap& map);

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
