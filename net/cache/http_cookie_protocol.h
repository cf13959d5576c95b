// ZVT::HttpCookieProtocol: the bridge through which the HTTP client keeps
// its cookies in the platform's shared cookie store instead of the transfer
// library's own store, so that the whole process sees one set of cookies.
// Linux has no platform store: the bridge's store is the process's own
// (PlatformCookieStore), which reads Set-Cookie and selects cookies for a
// URL by RFC 6265's rules.
//
// The bridge is off unless the flags are loaded and both
// UnifiedCookieProtocolEnabledSticky and UnifiedCookieProtocolEnabled are on.
// The first isEnabled that finds them on copies the transfer library's
// cookies into the store once; the first that finds either off keeps the
// bridge off for the rest of the process, whatever the flags become.
//
// Every operation on a URL acts only when the URL's cookie domain is the
// base URL's or lies below it; otherwise it logs the refusal and does
// nothing. A failed store or delete is logged on FLog::HttpCookieProtocol
// and reported as a "CookieProtocol" point, sampled at
// UnifiedCookieProtocolAnalyticsHundredthsPercentage; with
// EnableHttpCookieStorageChangedSignal on, a change is announced on
// cookieStorageChanged with the URL. All of it may run on any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "net/cache/platform_cookie_store.h"

ZVT_DECLARE_FFLAG(UnifiedCookieProtocolEnabledSticky)
ZVT_DECLARE_DFFLAG(UnifiedCookieProtocolEnabled)
ZVT_DECLARE_DFFLAG(EnableHttpCookieStorageChangedSignal)
ZVT_DECLARE_DFINT(UnifiedCookieProtocolAnalyticsHundredthsPercentage)
ZVT_DECLARE_FLOG(HttpCookieProtocol)

namespace ZVT {

class HttpCookieProtocol {
 public:
  HttpCookieProtocol() = delete;

  // The answer of an operation on the store: 2 nothing to do, 3 done (both
  // success), 4 no readable cookie; any other value is a failure.
  using PlatformResult = PlatformCookieStore::Result;
  // What the store said of a failure; ours reports none (zero and empty).
  struct ErrorInfo {
    int32_t errorCode = 0;
    std::string errorMsg;
  };
  using StorageChangedSignal = Signal<std::string>;

  // How the bridge sees the HTTP client's transport, which lives above it:
  // whether the requests go through the transfer library, and every cookie
  // of its default context's store as cookie lines joined with "; ". The
  // client installs it when the HTTP layer starts; until then the bridge is
  // off (nothing could be copied into the store).
  struct TransportAccess {
    bool (*usesCurlBackend)() = nullptr;
    void (*getAllCookies)(std::string& out) = nullptr;
  };
  // `access` must live for the process (null takes it back).
  static void setTransportAccess(const TransportAccess* access);

  // Whether the HTTP client is to use the bridge (see above).
  static bool isEnabled();

  // Stores the cookie of one Set-Cookie value received from `url` (a value
  // starting with the header's name loses it). A value naming one of the
  // session cookies goes the blocking way. False when refused or failed.
  static bool setCookie(std::string_view url, std::string_view setCookieValue);
  // The Cookie header value for `url`; empty when refused or none.
  static std::string getCookies(std::string_view url);
  // The same cookies as the transfer library's netscape strings joined with
  // "; ", each with its own domain, path, expiry and Secure mark, HTTP-only
  // when it was set so or is a session cookie (Http::isAuthCookie).
  static std::string getNetscapeCookies(std::string_view url);
  // Stores the "name=value" pairs of `cookies` ("; " between them) for
  // `url`'s cookie domain and its subdomains; with `replaceAll` every stored
  // cookie goes first. False unless every step succeeded; false at once
  // without `replaceAll` when the URL or the text is empty.
  static bool storeCookies(std::string_view url, std::string_view cookies, bool replaceAll);
  // Deletes the cookie of each name that `url` gets; false for no names or
  // when any delete failed.
  static bool deleteCookies(std::string_view url, const std::set<std::string>& names);
  // deleteCookies of the base URL with the identity cookie names.
  static bool deleteAuthCookies();
  static bool deleteAllCookies();
  // Every stored cookie as one Cookie header value.
  static std::string getAllCookies();

  // Called with the URL after a successful change, while
  // EnableHttpCookieStorageChangedSignal is on. Made on first use.
  static StorageChangedSignal& cookieStorageChanged();

  // --- Parts of the operations, open to their tests -------------------------

  // The session cookies whose Set-Cookie takes the blocking way, in the
  // order they are looked for ("zvtas" last, with
  // HandleZVTASCookieInCookieProtocol on).
  static const std::vector<std::string_view>& blockingSetNames();
  // The identity cookies deleteAuthCookies removes.
  static const std::set<std::string>& identityCookieNames();

  // Copies the transport's cookies into the store for the base URL; true
  // when every cookie converted and stored.
  static bool migrateTransportCookies();
  // The Set-Cookie value of one of the transfer library's netscape strings;
  // empty for a line of fewer than six fields.
  static std::string netscapeToSetCookie(std::string_view line);
  // Whether `urlDomain` is `baseDomain` or below it (ASCII case ignored);
  // logs the refusal with `operation` otherwise. An empty domain is inside
  // nothing.
  static bool isDomainAllowed(std::string_view baseDomain, std::string_view urlDomain,
                              std::string_view operation);
  // `url` rebuilt from its scheme, host and path.
  static std::string stripQueryAndFragment(std::string_view url);
  // Logs and reports a failed `result` (neither 2 nor 3): true when it was
  // a failure. `error` may be null.
  static bool reportFailure(int32_t result, std::string_view eventName, const ErrorInfo* error,
                            std::string_view cookieName);

  // --- The store ------------------------------------------------------------

  static bool isPlatformStoreAvailable() { return true; }
  // The URL as the store takes it (stripQueryAndFragment); empty, logged on
  // FLog::Error in its log form, when it is not a valid URL.
  static std::string makePlatformUrl(std::string_view url);
  static std::string getPlatformCookieHeader(std::string_view url);
  static std::string getAllPlatformCookieHeader();
  static PlatformResult setPlatformCookies(std::string_view url, std::string_view setCookieValue);
  static PlatformResult setPlatformCookiesBlocking(std::string_view url,
                                                   std::string_view setCookieValue);
  static PlatformResult deletePlatformCookie(std::string_view url, std::string_view name);
  static PlatformResult deletePlatformAuthCookie(std::string_view url);
  static PlatformResult deleteAllPlatformCookies();

  // Clears both latches, so that a test starts from a fresh process's
  // bridge.
  static void resetLatchesForTesting();
  static bool switchedOffForTesting();
  static bool migratedForTesting();
};

}  // namespace ZVT
