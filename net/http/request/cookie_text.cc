/*
 * Reads cookie-file text in place: forEachEntry walks the entries as slices of the caller's text,
 * and the map and the single lookup copy names and values out of them. Both settle repeated names
 * through isBaseDomainEntry, so they agree on the value of any name that is not empty. The
 * authentication value is found by a plain text search instead, and two predicates classify a
 * cookie by its name or the start of its value.
 */
#include "net/http/request/cookie_text.h"

#include "base/flags/flags_loaded.h"
#include "base/runtime/small_vector.h"
#include "base/runtime/string_util.h"
#include "net/http/request/header_text.h"

ZVT_FFLAG(HandleZVTASCookieInCookieProtocol, false)

namespace ZVT::Http {

namespace {

constexpr char kAuthCookieName[] = ".ZORVASECURITY";
constexpr char kWarnMarker[] = "_|WARN";
constexpr char kHttpOnlyMarker[] = "#HttpOnly_";

// The blanks a cookie entry may have around it: space, tab, newline,
// vertical tab, form feed and carriage return.

// One entry of the cookie text, read as the cookie file writes it.
struct CookieEntry {
  StringSlice domain;
  StringSlice name;
  StringSlice value;
};

// Calls `visit` for every entry of 6 or more fields, in order.
template <class Visit>
void forEachEntry(StringSlice cookieText, Visit&& visit) {
  uint64_t start = 0;
  // The bound is inclusive, but an entry that runs to the end of the text sets start to size + 1,
  // which ends the loop. Empty text gives one empty entry, which the field count rejects.
  while (start <= cookieText.size()) {
    uint64_t end = cookieText.find(';', start);
    if (end == StringSlice::npos) end = cookieText.size();
    StringSlice entry = trimAsciiBlanks(cookieText.substr(start, end - start));
    start = end + 1;
    if (entry.startsWith(kHttpOnlyMarker)) entry.dropFront(sizeof kHttpOnlyMarker - 1);
    TVQ::SmallVector<StringSlice, 8> fields;
    entry.splitAt(fields, '\t');
    // Trimming removes a trailing tab, so an entry with an empty value arrives with 6 fields, not
    // 7; it is kept and its value read as empty.
    if (fields.size() < 6) continue;
    visit(CookieEntry{fields[0], fields[5], fields.size() > 6 ? fields[6] : StringSlice()});
  }
}

// Whether a later entry of a name already seen replaces the earlier one.
bool isBaseDomainEntry(StringSlice domain, StringSlice cookieDomain) {
  if (domain == cookieDomain) return true;
  // The length test comes first: it guarantees a byte for domain[0], and for "zorvat.com" it turns
  // down "..zorvat.com" and "api.zorvat.com".
  return domain.size() == cookieDomain.size() + 1 && domain[0] == '.' &&
         domain.substr(1) == cookieDomain;
}

}  // namespace

CookieMap cookieMapFromText(StringSlice cookieText, StringSlice cookieDomain) {
  CookieMap map;
  forEachEntry(cookieText, [&](const CookieEntry& entry) {
    auto [it, inserted] = map.try_emplace(entry.name.toString(), entry.value.toString());
    if (!inserted && isBaseDomainEntry(entry.domain, cookieDomain))
      it->second = entry.value.toString();
  });
  return map;
}

std::string cookieValueFromText(StringSlice cookieText, StringSlice cookieDomain,
                                StringSlice name) {
  if (name.empty()) return std::string();
  bool found = false;
  std::string value;
  // Goes on after a match, because a later base-domain entry may still replace the value; of
  // several such entries the last one wins.
  forEachEntry(cookieText, [&](const CookieEntry& entry) {
    if (entry.name != name) return;
    if (!found || isBaseDomainEntry(entry.domain, cookieDomain)) value = entry.value.toString();
    found = true;
  });
  return value;
}

std::string authCookieValueFromText(StringSlice cookieText) {
  const StringSlice name(kAuthCookieName);
  const uint64_t at = cookieText.find(name);
  // at == 0 is tested before at - 1 is used, as the unsigned index would wrap around.
  if (at == StringSlice::npos || at == 0 || cookieText[at - 1] != '\t') return std::string();
  const uint64_t after = at + name.size();
  if (after >= cookieText.size() || cookieText[after] != '\t') return std::string();
  const StringSlice rest = cookieText.substr(after + 1);
  return rest.substr(0, rest.find(';')).toString();
}

bool isAuthCookie(StringSlice name, StringSlice value) {
  if (name == StringSlice(".ZVTID") || name == StringSlice(".ZVTIDCHECK") ||
      name == StringSlice(kAuthCookieName))
    return true;
  if (value.size() > 5 && value.startsWith(kWarnMarker)) return true;
  return Flag::areFlagsLoaded() && FFlag::HandleZVTASCookieInCookieProtocol &&
         name == StringSlice("zvtas");
}

bool isSecureCookie(StringSlice name, StringSlice value) {
  if (name == StringSlice(kAuthCookieName) || name == StringSlice(".ZVTID")) return true;
  if (value.startsWith(kWarnMarker)) return true;
  return FFlag::HandleZVTASCookieInCookieProtocol && name == StringSlice("zvtas");
}

}  // namespace ZVT::Http
