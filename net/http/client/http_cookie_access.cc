/*
 * Chooses, call by call, which cookie store answers a read and which takes a write. The two reads
 * by URL share one order of stores, and the map, value and auth getters go through
 * getCookiesForUrl with the base URL, so they inherit that choice. Writes go to the library store
 * and the platform store, not to the jar. With the secondary backend in use, the library store is
 * neither read nor written here.
 */
#include "net/http/client/http_cookie_access.h"

#include <optional>
#include <string_view>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/global_state.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "net/cache/cookie_jar.h"
#include "net/cache/http_cookie_protocol.h"
#include "net/http/transport/curl_cookie_store.h"
#include "net/http/request/header_text.h"
#include "net/http/client/http_backend.h"

ZVT_FFLAG(DisableOldCookieManagementSticky, false)

namespace ZVT::Http {

namespace {

// The context's library-store lines that a request to `url` carries, in
// the store's order.
std::string matchingCurlCookieLines(StringSlice url, HttpContext context) {
  std::string all;
  getCurlCookies(all, context);
  // One reading of the clock serves the whole walk, so two lines with the same expiry get the same
  // verdict.
  const int64_t now = Time::nowUnixSeconds();
  std::string out;
  std::string_view rest = all;
  while (!rest.empty()) {
    // Lines hold no "; ": names and values never carry a ';'.
    const size_t end = rest.find("; ");
    const std::string_view line = rest.substr(0, end);
    // The last line has no separator after it: npos + 2 would wrap to 1 and the loop would run on
    // inside the same text. For "A; B" the separator is found at 1, so the line is "A" and the
    // rest starts at 3.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const Cookie::Ptr cookie = Cookie::fromNetscapeString(line);
    // A line that does not parse is dropped just like one that does not match.
    if (!cookie || !cookie->matches(url, now)) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

bool isSecureUrl(StringSlice text) {
  const Url url(text);
  return url.scheme() == "https" || url.scheme() == "wss";
}

// The context is tested first, so isEnabled is asked for context 0 alone.
bool platformStoreInUse(HttpContext context) {
  return context == 0 && HttpCookieProtocol::isEnabled();
}

// The library step of setCookiesForUrl: the cookies go to the library
// store only when the URL lies inside the base domain.
void storeForUrlInLibrary(StringSlice url, StringSlice cookieText, bool clearAll,
                          HttpContext context) {
  const std::string domain = cookieDomainFromUrl(url);
  const std::string base = cookieDomainFromUrl(GlobalState::getBaseUrl());
  // Without a base URL no host lies inside the base domain.
  const bool inside =
      !base.empty() && !domain.empty() && Url::fromParts("https", domain).isSubdomainOf(base);
  if (!inside) {
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] Not setting cookie for invalid domain: %s",
                    domain.c_str());
    return;
  }
  // Comes after the domain check, so an outside URL is logged whichever backend is in use.
  if (HttpBackend::usesSecondaryBackend()) return;
  CurlCookieScope scope;
  scope.domain = base;
  scope.includeSubdomains = true;
  scope.path = "/";
  // Cookies handed over for an encrypted URL never leave over plain HTTP.
  scope.secure = isSecureUrl(url);
  // clearAll takes effect only here: a URL outside the base domain has already returned and
  // empties nothing.
  setCurlCookies(scope, cookieText, clearAll, context);
}

}  // namespace

std::string buildCookieHeader(StringSlice url, HttpContext context) {
  SubsystemHandle<CookieJar> jar = CookieJar::get();
  if (!jar) return {};
  // Loaded once, so both tests below judge the same value even if the jar is switched meanwhile.
  const bool ownManagement = jar->enabled.load(std::memory_order_acquire);
  if (context == 0 && ownManagement) return jar->getCookieHeader(url);
  if (!ownManagement && platformStoreInUse(context)) return HttpCookieProtocol::getCookies(url);
  if (HttpBackend::usesSecondaryBackend()) return {};
  return getCurlCookieHeader(url, context);
}

std::string getCookiesForUrl(StringSlice url, HttpContext context) {
  SubsystemHandle<CookieJar> jar = CookieJar::get();
  if (!jar) return {};
  const bool ownManagement = jar->enabled.load(std::memory_order_acquire);
  if (context == 0 && ownManagement) return jar->getNetscapeCookies(url);
  if (!ownManagement && platformStoreInUse(context))
    return HttpCookieProtocol::getNetscapeCookies(url);
  if (HttpBackend::usesSecondaryBackend()) return {};
  return matchingCurlCookieLines(url, context);
}

CookieMap getCookieMap(HttpContext context) {
  // One copy of the base URL both selects the cookies and gives the domain that settles duplicate
  // names.
  const std::string base = GlobalState::getBaseUrl();
  return cookieMapFromText(getCookiesForUrl(base, context), cookieDomainFromUrl(base));
}

std::string getCookieValue(StringSlice name, HttpContext context) {
  const std::string base = GlobalState::getBaseUrl();
  return cookieValueFromText(getCookiesForUrl(base, context), cookieDomainFromUrl(base), name);
}

std::string getAuthCookieValue(HttpContext context) {
  return authCookieValueFromText(getCookiesForUrl(GlobalState::getBaseUrl(), context));
}

void getAllCookies(StringSlice domain, std::string& out, HttpContext context) {
  (void)domain;
  if (HttpBackend::usesSecondaryBackend()) return;
  getCurlCookies(out, context);
}

void setCookies(StringSlice domain, StringSlice cookieText, bool clearAll, HttpContext context) {
  if (HttpBackend::usesSecondaryBackend()) return;
  setCurlCookies(domain, cookieText, clearAll, context);
}

void setCookiesForUrl(StringSlice url, StringSlice cookieText, bool clearAll, HttpContext context) {
  const bool platform = platformStoreInUse(context);
  // Until the flags are loaded, the path that writes both stores is taken.
  if (Flag::areFlagsLoaded() && FFlag::DisableOldCookieManagementSticky.get()) {
    if (platform)
      HttpCookieProtocol::storeCookies(url, cookieText, clearAll);
    else
      storeForUrlInLibrary(url, cookieText, clearAll, context);
    return;
  }
  // The library step runs first, so an exception from it leaves the platform store unwritten.
  storeForUrlInLibrary(url, cookieText, clearAll, context);
  if (platform) HttpCookieProtocol::storeCookies(url, cookieText, clearAll);
}

}  // namespace ZVT::Http
