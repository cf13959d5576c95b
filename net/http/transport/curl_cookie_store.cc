/*
 * Reads and writes a context's cookies through short-lived easy handles: newCurl attaches a handle
 * to the context's share, so listing or setting cookies on it acts on the shared store. Reads
 * fetch the stored lines, parse them into Cookie objects and filter by expiry or by URL. Writes
 * check the fields first, then turn a Cookie into a tab-separated line for CURLOPT_COOKIELIST,
 * because a tab or line break inside a field would shift the fields after it. The platform sync
 * ends in the same setCurlCookies path, while secureAuthCookieOnHandle works on the caller's own
 * handle.
 */
#include "net/http/transport/curl_cookie_store.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "base/flags/format.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "net/cache/http_cookie_protocol.h"
#include "net/http/request/cookie_text.h"
#include "net/http/transport/curl_share_registry.h"
#include "net/http/request/header_text.h"

ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT {

namespace {

constexpr std::string_view kAuthCookieName = ".ZORVASECURITY";

bool isControl(char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would compare below 0x20; the cast
  // makes it 195, so UTF-8 text passes.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool hasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), isControl); }

// A host name or address as a cookie's domain: labels of letters, digits,
// '-' and '_' between single dots, or a bracketed IPv6 address. Nothing
// that could end a field or a line of the store.
bool isCookieDomain(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.front() == '[') {
    // "[::1]" passes with "::1" inside, while "[]" fails on its size. Upper-case hex digits fail,
    // so the caller must lower the case first.
    return domain.size() > 2 && domain.back() == ']' &&
           std::all_of(domain.begin() + 1, domain.end() - 1, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
           });
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos)
    return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
  });
}

// Whether cookies go with requests to `url` at all, and whether it is
// secure.
bool isCookieScheme(const Url& url) {
  const std::string& scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

bool isSecureScheme(const Url& url) { return url.scheme() == "https" || url.scheme() == "wss"; }

// The host of a URL without its ":port", lower case.
std::string hostOf(const Url& url) { return toLowerAscii(url.hostName()); }

// The lines of the store behind `easy`; false when the query failed.
bool readCookieLines(const platform::CurlLibrary& curl, CURL* easy,
                     std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  // An empty store still succeeds, with a null list and no lines added; false means the query
  // itself failed.
  if (curl.easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return false;
  try {
    for (const curl_slist* item = list; item != nullptr; item = item->next)
      if (item->data != nullptr) lines.emplace_back(item->data);
  } catch (...) {
    // The list belongs to the caller of easy_getinfo, and emplace_back can throw, so it is freed
    // on this path too.
    curl.slist_free_all(list);
    throw;
  }
  curl.slist_free_all(list);
  return true;
}

std::vector<std::string> contextCookieLines(HttpContext context) {
  std::vector<std::string> lines;
  const std::shared_ptr<CURL> easy = newCurl(context);
  if (!readCookieLines(curlLibrary(), easy.get(), lines)) lines.clear();
  return lines;
}

}  // namespace

std::shared_ptr<CURL> newCurl(HttpContext context) {
  const platform::CurlLibrary& curl = curlLibrary();
  // The handle holds the share until after its own clean-up, which detaches
  // it from the share.
  std::shared_ptr<CURLSH> share = getCurlShare(context);
  CURL* raw = curl.easy_init();
  if (raw == nullptr) throwRuntimeError("Error initializing CURL handle.");
  // The pointer is taken before the share moves into the deleter; afterwards `share` is null and
  // the attach below would set no share.
  CURLSH* const attached = share.get();
  std::shared_ptr<CURL> easy(
      raw, [cleanup = curl.easy_cleanup, share = std::move(share)](CURL* handle) mutable {
        cleanup(handle);
        share.reset();
      });
  // By now the shared_ptr owns the handle, so a throw here still cleans it up.
  checkCurlCode("CURLOPT_SHARE", curl.easy_setopt(raw, CURLOPT_SHARE, attached));
  return easy;
}

void getCurlCookies(std::string& out, HttpContext context) {
  out.clear();
  const int64_t now = Time::nowUnixSeconds();
  for (const std::string& line : contextCookieLines(context)) {
    const Cookie::Ptr cookie = Cookie::fromNetscapeString(line);
    // A line that yields a null cookie is not skipped here and is listed as it stands.
    if (cookie && cookie->isExpired(now)) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
}

std::string getCurlCookieHeader(StringSlice url, HttpContext context) {
  if (!isCookieScheme(Url(url))) return std::string();
  const std::vector<std::string> lines = contextCookieLines(context);
  const int64_t now = Time::nowUnixSeconds();
  std::vector<Cookie> matches;
  for (const std::string& line : lines) {
    const Cookie::Ptr cookie = Cookie::fromNetscapeString(line);
    if (cookie && cookie->matches(url, now)) matches.push_back(*cookie);
  }
  // RFC 6265 section 5.4, step 2: longer paths first, otherwise as stored.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Cookie& a, const Cookie& b) { return a.path.size() > b.path.size(); });
  // Stored as a with path "/", b with "/" and c with "/api", the matches now run c, a, b.
  std::string header;
  for (const Cookie& cookie : matches) {
    if (!header.empty()) header += "; ";
    header.append(cookie.name).append("=").append(cookie.value);
  }
  return header;
}

bool setCurlCookies(StringSlice domain, StringSlice cookieText, bool clearAll,
                    HttpContext context) {
  CurlCookieScope scope;
  scope.domain = domain.toString();
  return setCurlCookies(scope, cookieText, clearAll, context);
}

bool setCurlCookies(const CurlCookieScope& scope, StringSlice cookieText, bool clearAll,
                    HttpContext context) {
  // With clearAll an empty domain or text does not stop here, since the store must still be
  // emptied.
  if (!clearAll && (scope.domain.empty() || cookieText.empty())) return false;
  if ((DFLog::HttpTrace.value & 0xFF) != 0)
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] Setting cookies for domain: %s", scope.domain.c_str());
  const platform::CurlLibrary& curl = curlLibrary();
  const std::shared_ptr<CURL> easy = newCurl(context);
  bool changed = false;
  if (clearAll) {
    checkCurlCode("CURLOPT_COOKIELIST", curl.easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL"));
    // Set even if the store was already empty. The later refusals return `changed`, so they report
    // true after a clear although no cookie was added.
    changed = true;
    if (scope.domain.empty() || cookieText.empty()) return changed;
  }

  std::string domain = toLowerAscii(scope.domain);
  bool includeSubdomains = scope.includeSubdomains;
  // One dot is removed, so ".d.test" becomes "d.test" with subdomains, while "..d.test" keeps a
  // dot and "." becomes empty; isCookieDomain refuses both.
  if (!domain.empty() && domain.front() == '.') {
    domain.erase(0, 1);
    includeSubdomains = true;
  }
  if (!isCookieDomain(domain)) return changed;
  // An address has no subdomains.
  if (isIpAddressHost(domain)) includeSubdomains = false;
  if (scope.path.empty() || scope.path.front() != '/' || hasControl(scope.path)) return changed;

  Cookie cookie;
  cookie.domain = domain;
  cookie.hostOnly = !includeSubdomains;
  cookie.path = scope.path;
  cookie.httpOnly = true;
  std::string line;
  for (auto& [name, value] : Http::parseCookieHeader(cookieText)) {
    if (hasControl(name) || hasControl(value)) continue;
    // Must run before name and value are moved out below. With scope.secure false, "a=1" stays
    // plain while ".ZORVASECURITY=token" becomes secure.
    cookie.secure = scope.secure || Http::isSecureCookie(name, value);
    cookie.name = std::move(name);
    cookie.value = std::move(value);
    line = Cookie::toNetscapeString(cookie);
    // Pairs are written one at a time, so a throw here leaves the earlier pairs in the store.
    checkCurlCode("CURLOPT_COOKIELIST",
                  curl.easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str()));
    changed = true;
  }
  return changed;
}

bool setCurlCookie(const Cookie& cookie, HttpContext context) {
  // Nothing is normalised here: a domain with a leading dot or upper-case letters is refused, and
  // subdomain sharing is expressed by hostOnly instead. The empty-path test must precede front().
  if (cookie.name.empty() || !isCookieDomain(cookie.domain) || cookie.path.empty() ||
      cookie.path.front() != '/' || hasControl(cookie.name) || hasControl(cookie.value) ||
      hasControl(cookie.path))
    return false;
  const std::string line = Cookie::toNetscapeString(cookie);
  const std::shared_ptr<CURL> easy = newCurl(context);
  checkCurlCode("CURLOPT_COOKIELIST",
                curlLibrary().easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str()));
  return true;
}

void syncPlatformCookiesToCurl(StringSlice url, const PlatformCookieSource& source) {
  // Calling an empty std::function would throw, so no source means nothing to copy.
  if (!source) return;
  const Url parsed(url);
  if (!parsed.isValid() || !isCookieScheme(parsed)) return;
  CurlCookieScope scope;
  scope.domain = hostOf(parsed);
  scope.secure = isSecureScheme(parsed);
  if (scope.domain.empty()) return;
  const std::string cookies = source(url);
  if (cookies.empty()) return;
  setCurlCookies(scope, cookies, false, 0);
}

void syncPlatformCookiesToCurl(StringSlice url) {
  syncPlatformCookiesToCurl(
      url, [](StringSlice target) { return HttpCookieProtocol::getCookies(target); });
}

bool secureAuthCookieOnHandle(CURL* easy) {
  if (easy == nullptr) return false;
  const platform::CurlLibrary& curl = curlLibrary();
  std::vector<std::string> lines;
  if (!readCookieLines(curl, easy, lines)) return false;
  const int64_t now = Time::nowUnixSeconds();
  bool rewrote = false;
  // The lines are a snapshot, so writing to the store inside the loop does not disturb the
  // iteration.
  for (const std::string& stored : lines) {
    const Cookie::Ptr cookie = Cookie::fromNetscapeString(stored);
    // Cookies already secure are skipped, which makes a second call return false if nothing was
    // stored in between.
    if (!cookie || cookie->name != kAuthCookieName || cookie->secure || cookie->isExpired(now))
      continue;
    cookie->secure = true;
    const std::string line = Cookie::toNetscapeString(*cookie);
    // The domain, path and name are unchanged, so the library replaces the stored cookie rather
    // than adding a second one.
    checkCurlCode("CURLOPT_COOKIELIST", curl.easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str()));
    rewrote = true;
  }
  return rewrote;
}

}  // namespace ZVT
