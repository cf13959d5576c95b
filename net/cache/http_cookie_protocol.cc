/*
 * Decides whether HTTP cookies live in PlatformCookieStore, copies the transfer library's cookies
 * there once, and reads, stores and deletes them afterwards. isEnabled is the gate: it needs
 * loaded flags and an installed transport, and it settles two process-wide latches, one for
 * switched off and one for migrated. Operations such as setCookie and deleteCookies check the
 * URL's domain against the base URL, clean the URL through makePlatformUrl, and only then reach
 * the store. Its answer goes through reportFailure, and a success is announced on the change
 * signal. The operations do not ask isEnabled themselves, so that question belongs to the caller.
 */
#include "net/cache/http_cookie_protocol.h"

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "analytics/influx_points.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/date_time.h"
#include "base/runtime/global_state.h"
#include "base/runtime/string_util.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/url.h"
#include "net/http/request/cookie_text.h"
#include "net/http/request/header_text.h"
#include "net/http/request/url_redaction.h"

// With both enabling flags at their default of false, the first isEnabled that gets past the
// readiness checks latches the bridge off.
ZVT_FFLAG(UnifiedCookieProtocolEnabledSticky, false)
ZVT_DFFLAG(UnifiedCookieProtocolEnabled, false)
ZVT_DFFLAG(EnableHttpCookieStorageChangedSignal, false)
ZVT_DFINT(UnifiedCookieProtocolAnalyticsHundredthsPercentage, 0)
ZVT_FLOG(HttpCookieProtocol, 0, 0)

namespace ZVT {
namespace {

// Marks an HTTP-only cookie in a netscape line. It sits directly before the domain, so it has to
// be cut off before the first field is read.
constexpr std::string_view kProtocolHttpOnlyPrefix = "#HttpOnly_";
constexpr std::string_view kSetCookieHeaderName = "Set-Cookie";
constexpr std::string_view kProtocolAuthCookieName = ".ZORVASECURITY";

// These names go into both the log line and the "eventName" field of the reported point, so
// changing one changes what the analytics receive.
constexpr std::string_view kSetCookieFailed = "setCookieFailed";
constexpr std::string_view kSetCookieBlockingFailed = "setCookieBlockingFailed";
constexpr std::string_view kDeleteCookieFailed = "deleteCookieFailed";
constexpr std::string_view kDeleteAllCookiesFailed = "deleteAllCookiesFailed";

// Both latches only go from false to true; resetLatchesForTesting is the one place that clears
// them.
std::atomic<bool> g_protocolSwitchedOff{false};
std::atomic<bool> g_protocolMigrated{false};
// Not owned. The release store in setTransportAccess pairs with the acquire loads, so a thread
// that sees the pointer also sees the function pointers filled in before it was installed.
std::atomic<const HttpCookieProtocol::TransportAccess*> g_protocolTransport{nullptr};
TVQ::Mutex g_protocolMigrationGuard{"HttpCookieProtocolMigrationGuard"};
// Set on the thread that migrates: a slot of the change signal that asks
// isEnabled there must not wait for its own migration.
thread_local bool t_protocolMigrating = false;

// Until the flags are loaded the flag counts as off and its value is not read.
bool protocolFlagOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

int protocolSampleRate() { return DFInt::UnifiedCookieProtocolAnalyticsHundredthsPercentage.get(); }

// The "%.*s" precision must be an int, and it is what bounds the print: a string_view need not end
// in a null character.
int printLength(std::string_view text) { return static_cast<int>(text.size()); }

// The attribute lets the compiler check the arguments against the format: parameter 1 is the
// format and the variadic arguments start at 2.
void protocolLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void protocolLog(const char* format, ...) {
  const uint64_t channel = __atomic_load_n(&FLog::HttpCookieProtocol.value, __ATOMIC_RELAXED);
  // A zero low byte means the channel is off; returning here skips the formatting altogether.
  if ((channel & 0xFF) == 0) return;
  va_list args;
  va_start(args, format);
  FLog::vlogPrintf(channel, FLog::HttpCookieProtocol.name, format, args);
  va_end(args);
}

// The domain check of an operation on `url`.
bool protocolUrlAllowed(std::string_view url, std::string_view operation) {
  // The base domain goes first. Swapped, the check would ask whether the base lies below the URL's
  // domain.
  return HttpCookieProtocol::isDomainAllowed(Http::cookieDomainFromUrl(GlobalState::getBaseUrl()),
                                             Http::cookieDomainFromUrl(url), operation);
}

void announceChange(std::string_view url) {
  if (protocolFlagOn(DFFlag::EnableHttpCookieStorageChangedSignal))
    HttpCookieProtocol::cookieStorageChanged()(std::string(url));
}

// "Nothing to do" counts as success, so it is neither logged nor reported and the callers treat it
// like a completed change.
bool platformSucceeded(int32_t result) {
  return result == PlatformCookieStore::kNothingToDo || result == PlatformCookieStore::kDone;
}

// The value of a Set-Cookie that may still carry the header's name: the
// name goes, and so do the colon and blanks a header line puts after it.
std::string_view setCookieValueWithoutName(std::string_view value) {
  // The match is case-sensitive and only at the start. "Set-Cookie: a=1" becomes "a=1", while
  // "a=1" comes back untouched.
  if (value.substr(0, kSetCookieHeaderName.size()) != kSetCookieHeaderName) return value;
  value.remove_prefix(kSetCookieHeaderName.size());
  if (!value.empty() && value.front() == ':') {
    value.remove_prefix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
  }
  return value;
}

}  // namespace

// --- Enabling ---------------------------------------------------------------

void HttpCookieProtocol::setTransportAccess(const TransportAccess* access) {
  g_protocolTransport.store(access, std::memory_order_release);
}

bool HttpCookieProtocol::isEnabled() {
  const TransportAccess* transport = g_protocolTransport.load(std::memory_order_acquire);
  // Not being ready returns false without touching the switched-off latch, so a call made before
  // the flags load or the transport is installed does not spoil a later one. The null tests must
  // stay ahead of the usesCurlBackend call.
  if (!Flag::areFlagsLoaded() || transport == nullptr || transport->usesCurlBackend == nullptr ||
      !transport->usesCurlBackend() || !isPlatformStoreAvailable()) {
    protocolLog("[FLog::HttpCookieProtocol] Not using HttpCookieProtocol!");
    return false;
  }
  if (FFlag::UnifiedCookieProtocolEnabledSticky.get() &&
      DFFlag::UnifiedCookieProtocolEnabled.get() &&
      !g_protocolSwitchedOff.load(std::memory_order_acquire)) {
    // The first test spares later calls the lock. The thread-local test covers re-entry: migration
    // calls setCookie, which may fire the change signal, and a slot asking isEnabled on this
    // thread would otherwise lock a mutex it already holds. Such a call gets true while the copy
    // is still running.
    if (!g_protocolMigrated.load(std::memory_order_acquire) && !t_protocolMigrating) {
      // One migration: a second caller waits for the first one's copy
      // rather than using the store half-filled or copying again.
      TVQ::UniqueLock<TVQ::Mutex> lock(g_protocolMigrationGuard);
      // Tested again under the lock, because a caller that waited here finds the migration already
      // finished by the first one.
      if (!g_protocolMigrated.load(std::memory_order_acquire)) {
        t_protocolMigrating = true;
        try {
          // The result is not used: a copy that missed some cookies still counts as the one
          // migration. Only an exception leaves the migrated latch unset, so that the next call
          // tries again.
          migrateTransportCookies();
        } catch (...) {
          t_protocolMigrating = false;
          throw;
        }
        t_protocolMigrating = false;
        // Set only after the copy is complete; the release side makes the result visible to
        // callers that skip the lock through the acquire load above.
        g_protocolMigrated.exchange(true, std::memory_order_acq_rel);
      }
    }
    return true;
  }
  // Reached when either flag is off or the latch is already set. From here on, turning the flags
  // back on has no effect.
  g_protocolSwitchedOff.exchange(true, std::memory_order_acq_rel);
  return false;
}

bool HttpCookieProtocol::migrateTransportCookies() {
  const TransportAccess* transport = g_protocolTransport.load(std::memory_order_acquire);
  if (transport == nullptr || transport->getAllCookies == nullptr) return false;
  std::string text;
  try {
    transport->getAllCookies(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    protocolLog("[FLog::HttpCookieProtocol] Cannot read the transport's cookies: %s", error.what());
    return false;
  }
  if (text.empty()) return true;
  const std::string& baseUrl = GlobalState::getBaseUrl();
  bool all = true;
  std::string_view rest = text;
  while (!rest.empty()) {
    // The pieces are joined with "; ", so each one after the first starts with a blank, which
    // netscapeToSetCookie trims. Without a further ';' the piece is all that remains and the loop
    // ends.
    const size_t end = rest.find(';');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string value = netscapeToSetCookie(piece);
    // One bad piece makes the result false but does not stop the copy; the remaining cookies are
    // still tried.
    if (value.empty() || !setCookie(baseUrl, value)) all = false;
  }
  return all;
}

// --- Conversions --------------------------------------------------------------

std::string HttpCookieProtocol::netscapeToSetCookie(std::string_view line) {
  std::string_view text = trim(StringSlice(line), StringSlice(" \t\n\v\f\r"));
  bool httpOnly = false;
  if (text.size() >= kProtocolHttpOnlyPrefix.size() &&
      text.substr(0, kProtocolHttpOnlyPrefix.size()) == kProtocolHttpOnlyPrefix) {
    text.remove_prefix(kProtocolHttpOnlyPrefix.size());
    httpOnly = true;
  }
  std::vector<std::string_view> fields;
  // Empty fields between two tabs are kept, since dropping one would shift every later position.
  // The last field is pushed before the break, so even an empty line yields one field.
  for (size_t start = 0;;) {
    const size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Six are enough because the trim above also takes tabs: a cookie with an empty value loses its
  // last separator and arrives without field 6. It becomes "name=".
  if (fields.size() < 6) return {};
  std::string value(fields[5]);
  value += '=';
  if (fields.size() >= 7) value += fields[6];
  // Without a domain attribute, RFC 6265 ties the cookie to the exact host it is stored for, which
  // during migration is the base URL's.
  if (!fields[0].empty() && fields[0] != "unknown") {
    value += "; domain=";
    value += fields[0];
  }
  value += "; path=";
  value += fields[2];
  // An expiry of 0 marks a session cookie in this format, so no expires attribute is written.
  if (!fields[4].empty() && fields[4] != "0") {
    int64_t expiry = 0;
    const char* end = fields[4].data() + fields[4].size();
    // The whole field has to be digits: "12x" stops before the end, and a number too large for
    // int64_t sets the error, so both are dropped.
    const auto [stop, error] = std::from_chars(fields[4].data(), end, expiry);
    // An expiry that is no number is left out rather than read as 1970,
    // which would delete the cookie.
    if (error == std::errc() && stop == end) {
      value += "; expires=";
      value += Time::formatHttpDate(expiry);
    }
  }
  if (httpOnly) value += "; HttpOnly";
  if (fields[3] == "TRUE") value += "; Secure";
  return value;
}

// Takes bare domains, not URLs; the https scheme is there only to build a Url whose subdomain
// comparison can be used.
bool HttpCookieProtocol::isDomainAllowed(std::string_view baseDomain, std::string_view urlDomain,
                                         std::string_view operation) {
  // Without a base domain no host lies inside it.
  if (!baseDomain.empty() && !urlDomain.empty() &&
      Url::fromParts("https", StringSlice(urlDomain)).isSubdomainOf(StringSlice(baseDomain)))
    return true;
  protocolLog("[FLog::HttpCookieProtocol] %.*s cookies from '%.*s' in '%.*s' is prohibited",
              printLength(operation), operation.data(), printLength(urlDomain), urlDomain.data(),
              printLength(baseDomain), baseDomain.data());
  return false;
}

// Keeps the query and fragment away from the store: a path of "/x?q=1#f" is passed on as "/x".
std::string HttpCookieProtocol::stripQueryAndFragment(std::string_view url) {
  const Url parsed{StringSlice(url)};
  return Url::fromParts(parsed.scheme(), parsed.host(), parsed.path()).toString();
}

// --- Operations -------------------------------------------------------------

const std::vector<std::string_view>& HttpCookieProtocol::blockingSetNames() {
  // The two lists differ only in "zvtas", so a new blocking name has to go into both. The flag is
  // read on each call, and the returned reference stays valid because both lists are static.
  static const std::vector<std::string_view> names = {".ZVTID", ".ZORVASECURITY", ".ZVTIDCHECK",
                                                      "ZVTEventTrackerV2"};
  static const std::vector<std::string_view> withZvtas = {".ZVTID", ".ZORVASECURITY", ".ZVTIDCHECK",
                                                          "ZVTEventTrackerV2", "zvtas"};
  return protocolFlagOn(FFlag::HandleZVTASCookieInCookieProtocol) ? withZvtas : names;
}

const std::set<std::string>& HttpCookieProtocol::identityCookieNames() {
  static const std::set<std::string> names = {".ZORVASECURITY", ".ZVTIDCHECK", ".ZVTID"};
  return names;
}

bool HttpCookieProtocol::setCookie(std::string_view url, std::string_view setCookieValue) {
  if (!protocolUrlAllowed(url, "SettingCookie")) return false;
  // Stays zero and empty; passing it still makes reportFailure add the errorCode and errorMsg
  // fields to the point.
  const ErrorInfo error;
  std::string_view blockingName;
  for (const std::string_view name : blockingSetNames()) {
    // The name is looked for anywhere in the text because a leading header name has not been
    // removed yet. The added "=" keeps ".ZVTID" from matching ".ZVTIDCHECK=1".
    if (setCookieValue.find(std::string(name) + "=") != std::string_view::npos) {
      blockingName = name;
      break;
    }
  }
  bool failed = false;
  if (!blockingName.empty()) {
    failed = reportFailure(setPlatformCookiesBlocking(url, setCookieValue),
                           kSetCookieBlockingFailed, &error, blockingName);
  } else {
    // No name is parsed out of an ordinary cookie, so its failure is reported with an empty
    // cookieName.
    failed = reportFailure(setPlatformCookies(url, setCookieValue), kSetCookieFailed, &error, {});
  }
  if (!failed) announceChange(url);
  return !failed;
}

std::string HttpCookieProtocol::getCookies(std::string_view url) {
  if (!protocolUrlAllowed(url, "Getting")) return {};
  return getPlatformCookieHeader(url);
}

std::string HttpCookieProtocol::getNetscapeCookies(std::string_view url) {
  if (!isPlatformStoreAvailable() || !protocolUrlAllowed(url, "Getting")) return {};
  const std::string target = makePlatformUrl(url);
  if (target.empty()) return {};
  // Copies, so the mark below stays out of the store.
  std::vector<Cookie::Ptr> cookies = PlatformCookieStore::instance().cookiesFor(target);
  for (const Cookie::Ptr& cookie : cookies)
    // The session cookies never reach a script, whatever their Set-Cookie
    // said.
    cookie->httpOnly = cookie->httpOnly || Http::isAuthCookie(cookie->name, cookie->value);
  return Cookie::toNetscapeCookies(cookies);
}

bool HttpCookieProtocol::storeCookies(std::string_view url, std::string_view cookies,
                                      bool replaceAll) {
  // With replaceAll, empty cookie text is allowed and simply clears the store.
  if (!replaceAll && (url.empty() || cookies.empty())) return false;
  // Has to come before the deletion below, or a refused URL could still empty the store.
  if (!protocolUrlAllowed(url, "Setting")) return false;
  const ErrorInfo error;
  bool all = true;
  bool changed = false;
  if (replaceAll) {
    // reportFailure returns true for a failure, hence the negation. A successful clearing counts
    // as a change even if no cookie follows, and a failed one does not stop the new cookies from
    // being stored.
    all = !reportFailure(deleteAllPlatformCookies(), kDeleteAllCookiesFailed, &error, {});
    changed = all;
  }
  const std::string domain = Http::cookieDomainFromUrl(url);
  for (const auto& [name, value] : Http::parseCookieHeader(cookies)) {
    // The Domain attribute extends the cookie to subdomains: the pair a=1 with domain a.test
    // becomes "a=1; Domain=a.test". With no expiry given, it is a session cookie.
    const std::string header = name + "=" + value + "; Domain=" + domain;
    if (reportFailure(setPlatformCookies(url, header), kSetCookieFailed, &error, name))
      all = false;
    else
      changed = true;
  }
  // One announcement covers the whole batch. It is made even when some cookies failed and the
  // result is false, since the store did change.
  if (changed) announceChange(url);
  return all;
}

bool HttpCookieProtocol::deleteCookies(std::string_view url, const std::set<std::string>& names) {
  if (!protocolUrlAllowed(url, "Saving")) return false;
  if (names.empty()) return false;
  const ErrorInfo error;
  bool all = true;
  bool changed = false;
  for (const std::string& name : names) {
    // A failed delete does not end the loop; the other names are still tried, and a partial
    // success is still announced.
    if (reportFailure(deletePlatformCookie(url, name), kDeleteCookieFailed, &error, name))
      all = false;
    else
      changed = true;
  }
  if (changed) announceChange(url);
  return all;
}

bool HttpCookieProtocol::deleteAuthCookies() {
  return deleteCookies(GlobalState::getBaseUrl(), identityCookieNames());
}

// Clears the whole store, so there is no URL to check against the base domain; listeners are given
// the base URL instead.
bool HttpCookieProtocol::deleteAllCookies() {
  const ErrorInfo error;
  if (reportFailure(deleteAllPlatformCookies(), kDeleteAllCookiesFailed, &error, {})) return false;
  announceChange(GlobalState::getBaseUrl());
  return true;
}

std::string HttpCookieProtocol::getAllCookies() { return getAllPlatformCookieHeader(); }

HttpCookieProtocol::StorageChangedSignal& HttpCookieProtocol::cookieStorageChanged() {
  static StorageChangedSignal signal;
  return signal;
}

// Returns true for a failure, so callers can use the result directly as "failed". A success leaves
// at once, with nothing logged or sent.
bool HttpCookieProtocol::reportFailure(int32_t result, std::string_view eventName,
                                       const ErrorInfo* error, std::string_view cookieName) {
  if (platformSucceeded(result)) return false;
  if (error != nullptr) {
    protocolLog("[FLog::HttpCookieProtocol] Fail to %.*s cookie '%.*s' with error '%.*s'",
                printLength(eventName), eventName.data(), printLength(cookieName),
                cookieName.data(), printLength(error->errorMsg), error->errorMsg.data());
  } else {
    protocolLog("[FLog::HttpCookieProtocol] Fail to %.*s cookie '%.*s'", printLength(eventName),
                eventName.data(), printLength(cookieName), cookieName.data());
  }
  // Read once, so that the point is built and reported with the same rate even if the setting
  // changes in between.
  const int rate = protocolSampleRate();
  Analytics::InfluxDb::Points point(rate, Analytics::InfluxDb::kPointEvent);
  point.addPoint("eventName", eventName.data(), eventName.size());
  point.addPoint("cookieName", std::string(cookieName));
  if (error != nullptr) {
    point.addPoint("errorCode", std::to_string(error->errorCode));
    point.addPoint("errorMsg", error->errorMsg);
  }
  point.report("CookieProtocol", rate);
  return true;
}

// --- The store ------------------------------------------------------------------

std::string HttpCookieProtocol::makePlatformUrl(std::string_view url) {
  // Validity is tested on the rebuilt URL because that is the form the store receives. Callers
  // take the empty result as a sign not to touch the store.
  std::string stripped = stripQueryAndFragment(url);
  if (Url(StringSlice(stripped)).isValid()) return stripped;
  FLOG_FMT(FLog::Error, FLog::LogSeverity::Warning,
           "[FLog::Error] NSURL creation failed on url: {}",
           Http::redactUrlForLog(StringSlice(url)));
  return {};
}

std::string HttpCookieProtocol::getPlatformCookieHeader(std::string_view url) {
  const std::string target = makePlatformUrl(url);
  if (target.empty()) return {};
  return PlatformCookieStore::instance().cookieHeader(target);
}

std::string HttpCookieProtocol::getAllPlatformCookieHeader() {
  return PlatformCookieStore::instance().allCookiesHeader();
}

HttpCookieProtocol::PlatformResult HttpCookieProtocol::setPlatformCookies(
    std::string_view url, std::string_view setCookieValue) {
  const std::string target = makePlatformUrl(url);
  // An invalid URL counts as a failure when storing, so reportFailure logs and reports it.
  if (target.empty()) return PlatformCookieStore::kUnreadable;
  return PlatformCookieStore::instance().setCookie(target,
                                                   setCookieValueWithoutName(setCookieValue));
}

HttpCookieProtocol::PlatformResult HttpCookieProtocol::setPlatformCookiesBlocking(
    std::string_view url, std::string_view setCookieValue) {
  // The store answers at once: the blocking way is the same way here.
  return setPlatformCookies(url, setCookieValue);
}

HttpCookieProtocol::PlatformResult HttpCookieProtocol::deletePlatformCookie(std::string_view url,
                                                                            std::string_view name) {
  const std::string target = makePlatformUrl(url);
  // Unlike storing, deleting on an invalid URL yields a result that counts as success, so no
  // failure is reported.
  if (target.empty()) return PlatformCookieStore::kNothingToDo;
  return PlatformCookieStore::instance().deleteCookie(target, name);
}

// Removes one cookie straight from the store, without the domain check, failure report or
// announcement that deleteAuthCookies goes through.
HttpCookieProtocol::PlatformResult HttpCookieProtocol::deletePlatformAuthCookie(
    std::string_view url) {
  return deletePlatformCookie(url, kProtocolAuthCookieName);
}

HttpCookieProtocol::PlatformResult HttpCookieProtocol::deleteAllPlatformCookies() {
  return PlatformCookieStore::instance().deleteAll();
}

// --- Tests ------------------------------------------------------------------------

void HttpCookieProtocol::resetLatchesForTesting() {
  g_protocolSwitchedOff.store(false, std::memory_order_release);
  g_protocolMigrated.store(false, std::memory_order_release);
}

bool HttpCookieProtocol::switchedOffForTesting() {
  return g_protocolSwitchedOff.load(std::memory_order_acquire);
}

bool HttpCookieProtocol::migratedForTesting() {
  return g_protocolMigrated.load(std::memory_order_acquire);
}

}  // namespace ZVT
