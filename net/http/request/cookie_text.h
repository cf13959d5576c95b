// Reading the cookie text of the transport's cookie store, and telling which
// cookies carry the session.
//
// The store hands out the cookies of a URL as entries in cookie-file form
// joined with "; ": each entry is the tab-separated fields domain, flag,
// path, secure, expiry, name and value, and a domain may be marked
// "#HttpOnly_". The functions here take that text; the facade reads it for
// its base URL and passes it on.
#pragma once

#include <map>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/string_slice.h"

ZVT_DECLARE_FFLAG(HandleZVTASCookieInCookieProtocol)

namespace ZVT::Http {

using CookieMap = std::map<std::string, std::string>;

// The name-to-value map of the entries. Blanks around an entry and a
// leading "#HttpOnly_" are skipped; entries of fewer than 6 fields are
// ignored; the name is field 6, the value field 7 (empty when absent). The
// first entry of a name wins, unless a later one's domain is
// `cookieDomain` or that domain with a leading '.'.
CookieMap cookieMapFromText(StringSlice cookieText, StringSlice cookieDomain);

// The value of the cookie whose name field is exactly `name`, chosen as
// cookieMapFromText chooses; empty when there is none (and for an empty
// name).
std::string cookieValueFromText(StringSlice cookieText, StringSlice cookieDomain, StringSlice name);

// The value of ".ZORVASECURITY": its first occurrence in the text must have
// a tab before and after it; the value runs from there to the next ';' or
// the end. Empty otherwise.
std::string authCookieValueFromText(StringSlice cookieText);

// A session cookie: named ".ZVTID", ".ZVTIDCHECK" or ".ZORVASECURITY"
// (exactly), or with a value of 6 or more bytes starting "_|WARN", or, while
// the flags are loaded and HandleZVTASCookieInCookieProtocol is on, named
// "zvtas".
bool isAuthCookie(StringSlice name, StringSlice value);

// A cookie that must carry the secure mark when set: ".ZORVASECURITY",
// ".ZVTID", a value starting "_|WARN", and with
// HandleZVTASCookieInCookieProtocol on, "zvtas".
bool isSecureCookie(StringSlice name, StringSlice value);

}  // namespace ZVT::Http
