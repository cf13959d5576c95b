/*
 * Turns the Retry-After headers of error answers into timed entries of table_, keyed by host and
 * then by endpoint pattern, and decides from them whether a request is held back. An answer passes
 * through readBackoffHeaders and applyJitter before updateEntry stores its window. Both
 * shouldThrottleLocally overloads end in decide, which copies the matching entry and compares the
 * window's end with the request's queued time. A success, or forcePermanentRemove, takes an entry
 * out again. table_ is touched only under guard_, while URL parsing before a lookup, listener
 * calls and log output happen with the guard released. computeBackoff stands apart: it uses no
 * table state.
 */
#include "net/http/request/throttling.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#include "base/data/string_converters.h"
#include "base/flags/flog.h"
#include "base/runtime/global_state.h"
#include "base/runtime/random.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/string_util.h"
#include "base/runtime/url.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/url_redaction.h"
#include "net/http/request/url_trust.h"

ZVT_DFLOG(HttpTraceLight, 0, 3)
ZVT_DFINT(HttpMaxRetryAfterSec, 60)
ZVT_DFINT(HttpRetryAndLocalThrottleJitterMaxPercent, 10)
ZVT_DFINT(ThrottlingBaseOffsetPercentage, 20)

namespace ZVT {

namespace {

constexpr std::string_view kCoverageHeader = "X-Retry-After-Coverage";
constexpr std::string_view kGenerateCoverageHeader = "x-zorvat-gen-retry-after-coverage";
constexpr std::string_view kRetryAfterHeader = "Retry-After";
constexpr std::string_view kKindFixed = "FixedBackoff";
constexpr std::string_view kKindPermanent = "Permanent";
// The platform's own base domain, looked for when the configured one is not
// in a platform host.
constexpr std::string_view kFallbackDomainSuffix = ServiceUrlDefaults::kProductionBaseDomain;

// The precision of a printf "%.*s" is an int, so a longer length is clamped rather than converted
// to a wrong or negative value.
int printLength(std::string_view text) {
  return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

// The channels are off by default: their arguments (a redacted URL among
// them) are built only when a line is going to be recorded.

std::string logFormOf(std::string_view url, const std::string* logUrl) {
  // A null logUrl means the caller had only a URL text, which is redacted here; a request brings
  // its own log form, which is used as it is.
  return logUrl != nullptr ? *logUrl : Http::redactUrlForLog(StringSlice(url));
}

}  // namespace

BackPressureThrottling::BackPressureThrottling() = default;

// listener_ is read without the guard, so it must not be replaced once the object is in use.
BackPressureThrottling::BackPressureThrottling(BackoffListener listener)
    : listener_(std::move(listener)) {}

// --- Header values ---------------------------------------------------------------

bool BackPressureThrottling::readBackoffHeaders(std::string_view path, std::string_view coverage,
                                                std::string_view generateCoverage,
                                                std::string_view retryAfter,
                                                RequestedBackoff& out) {
  // From the next check on, out may be partly filled although the result is false: coverage "/a"
  // with Retry-After "soon" leaves endpoint "/a" behind. Callers must ignore out on false.
  if (retryAfter.empty()) return false;
  int64_t generate = 0;
  if (!coverage.empty()) {
    out.endpoint.assign(coverage);
    out.source = kSourceDirectHeader;
  } else if (StringConverter<int64_t>::fromString(StringSlice(generateCoverage), generate) &&
             generate == 1) {
    // The whole header must read as the integer 1: "01" and " 1" ask for a pattern, while "1.0",
    // "1x" and "2" do not.
    out.endpoint = generateEndpointPattern(path);
    out.source = kSourceLocalGen;
  } else {
    return false;
  }
  double seconds = 0;
  // An overflowing number reads as an infinity and NaN is no wait at all;
  // neither sets a window. An HTTP date starts with its day name: no number.
  if (!StringConverter<double>::fromString(StringSlice(retryAfter), seconds) ||
      !std::isfinite(seconds))
    return false;
  // With the default cap of 60, a value of 600 becomes 60. A cap of 0 or less pulls the value down
  // to itself, and the check below then rejects it.
  seconds = std::min(static_cast<double>(DFInt::HttpMaxRetryAfterSec.get()), seconds);
  // Zero, negative and underflowing (subnormal) values set nothing.
  if (!(seconds >= std::numeric_limits<double>::min())) return false;
  out.seconds = seconds;
  return true;
}

// The modulus is exclusive, so the flag's full percentage is not reached: at 10 the factor runs
// from 1.00 to 1.09, and 30 seconds with a random value of 9 become 32.7.
double BackPressureThrottling::applyJitter(double seconds, uint32_t random) {
  const int32_t percent = DFInt::HttpRetryAndLocalThrottleJitterMaxPercent.get();
  // The flag is a divisor: 0 or less means no jitter rather than a division
  // by zero.
  if (!(seconds > 0) || percent <= 0) return seconds;
  const uint32_t j = random % static_cast<uint32_t>(percent);
  return seconds * (1.0 + static_cast<double>(j) / 100.0);
}

// The result is only reported in ThrottleMatch::domain. Table lookups use the full host, so the
// key "apis" does not find the entries of "apis.zorvat.com".
std::string BackPressureThrottling::getDomainKey(std::string_view host, bool platformUrl) {
  if (!platformUrl) return std::string(host);
  const std::string& baseDomain = GlobalState::getBaseDomain();
  // An unset base domain would be found at the very start and leave no key.
  size_t at = baseDomain.empty() ? std::string_view::npos : host.find(baseDomain);
  if (at == std::string_view::npos) at = host.find(kFallbackDomainSuffix);
  // When neither domain is found the host is kept whole, so a platform host without the suffix
  // still has a usable key.
  return std::string(at == std::string_view::npos ? host : host.substr(0, at));
}

// --- Table -----------------------------------------------------------------------

BackPressureThrottling::Found BackPressureThrottling::findEntry(std::string_view host,
                                                                std::string_view path) {
  // Looking up with find, not operator[], keeps a mere query from adding an empty table for an
  // unknown host.
  const auto hostIt = table_.find<std::string_view>(host);
  if (hostIt == table_.end()) return {};
  EndpointTable& endpoints = hostIt->value;
  // Patterns have to be tried one by one, since a path such as "/shop/items/5" is not itself the
  // key "/shop/items/{id}". The window's end plays no part here; callers judge it.
  for (auto& item : endpoints)
    if (matchesEndpoint(path, item.key)) return {&endpoints, &item.value, item.key};
  return {};
}

void BackPressureThrottling::updateEntry(ThrottleEntry& entry, int32_t status, double base,
                                         double delay) {
  // The count must be worked out before status and passThrough are overwritten below, as it
  // depends on their old values. Answers of 503, 503 and 429 give counts of 1, 2 and 1; a fresh
  // entry has status 0, so its first error answer counts as 1.
  entry.consecutiveCount =
      entry.passThrough || status != entry.status ? 1 : entry.consecutiveCount + 1;
  entry.status = status;
  // The new end replaces the old one even when it is earlier; windows are not added up or merged.
  entry.throttledUntil = base + delay;
  entry.passThrough = false;
}

void BackPressureThrottling::processResponse(std::string_view url, const HttpResponse& response,
                                             double now) {
  if (response.status < 400 || response.status > 599) return;
  const Url parsed{StringSlice(url)};
  RequestedBackoff requested;
  // A field value does not include the blanks around it; the header reader
  // strips only those before it.
  if (!readBackoffHeaders(parsed.path(), trim(response.getHeader(kCoverageHeader), " \t"),
                          response.getHeader(kGenerateCoverageHeader),
                          response.getHeader(kRetryAfterHeader), requested))
    return;
  // Jitter comes after the cap, so a window may outlast the cap: 60 seconds with 9 percent added
  // last 65.4.
  const double seconds = applyJitter(requested.seconds, Random::getGlobalUInt32());

  // The guard is not held yet, so a listener that queries this object does not wait on its own
  // thread. The new window is not in the table at that point.
  if (listener_)
    listener_(BackoffReport{parsed.host(), parsed.path(), response.status, seconds,
                            requested.endpoint, kKindFixed, requested.source});

  double until = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    // operator[] creates the host's table and the entry when they are missing. The reference is
    // good only while the guard is held.
    ThrottleEntry& entry = table_[parsed.host()][requested.endpoint];
    updateEntry(entry, response.status, now, seconds);
    // updateEntry leaves source alone, so it is set here. An answer with the same pattern as a
    // forced entry thus replaces both the permanent window and its "Forced" source.
    entry.source = requested.source;
    // Copied out so that the log line below can be written after the guard is released.
    until = entry.throttledUntil;
  }
  if (channelOn(DFLog::HttpTraceLight))
    FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                    "[DFLog::HttpTraceLight] Fixed backoff processing: Endpoint: %s,  Retry Time "
                    "from header: %f, Retry Time set: %f",
                    requested.endpoint.c_str(), seconds, until);
}

// Even when the answer is false, out.endpoint and out.domain are filled if an entry matched;
// source, status and passThrough keep the caller's values then.
bool BackPressureThrottling::decide(std::string_view url, const std::string* logUrl,
                                    ThrottleMatch& out, double queuedTime) {
  bool found = false;
  ThrottleEntry entry;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    // Most of the time nothing is held back: no URL to parse then.
    if (!table_.empty()) {
      // Parsing needs no table, so other threads may use it meanwhile. The table can change in
      // this gap, which is why the search starts only after relocking and may still find nothing.
      hold.unlock();
      const Url parsed{StringSlice(url)};
      hold.lock();
      const Found match = findEntry(parsed.host(), parsed.path());
      if (match.entry != nullptr) {
        found = true;
        // Entry and pattern are copied before the unlock because match points into the table,
        // where another thread may erase them afterwards.
        entry = *match.entry;
        out.endpoint.assign(match.endpoint);
        hold.unlock();
        out.domain = getDomainKey(parsed.host(), Http::isPlatformUrl(parsed));
      }
    }
  }

  // With a passLimit of 3, a pass-through entry with a count of 2 lets the request go and one with
  // a count of 3 does not.
  const bool passes = entry.passThrough && entry.consecutiveCount < entry.passLimit;
  // The comparison uses the time of queueing, not the present, and is strict: with a window ending
  // at 1030, a request queued at 1030 is held and one queued at 1031 goes out. No finite time
  // exceeds kPermanent, so forced entries do not run out.
  if (!found || passes || queuedTime > entry.throttledUntil) {
    if (channelOn(DFLog::BackPressureThrottling)) {
      const std::string shown = logFormOf(url, logUrl);
      FLog::logPrintf(DFLog::BackPressureThrottling.value, DFLog::BackPressureThrottling.name,
                      "[DFLog::BackPressureThrottling] Request with url %s will be NOT throttled "
                      "locally. Endpoint %s entry %s found. RequestStartTime %f ",
                      shown.c_str(), out.endpoint.c_str(), found ? "is" : "is not", queuedTime);
    }
    return false;
  }
  out.source = entry.source;
  out.status = entry.status;
  out.passThrough = entry.passThrough;
  if (channelOn(DFLog::HttpTraceLight)) {
    const std::string shown = logFormOf(url, logUrl);
    FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                    "[DFLog::HttpTraceLight] Request with url %s will be throttled locally. "
                    "Endpoint that matched %s requestStartTime %f",
                    shown.c_str(), out.endpoint.c_str(), queuedTime);
  }
  return true;
}

bool BackPressureThrottling::shouldThrottleLocally(std::string_view url, ThrottleMatch& out,
                                                   double queuedTime) {
  // Without a ready log form, redaction is left to decide, which does it only when a channel is
  // on.
  return decide(url, nullptr, out, queuedTime);
}

bool BackPressureThrottling::shouldThrottleLocally(const HttpRequest& request, ThrottleMatch& out) {
  if (request.isExternal()) return false;
  const std::string current = request.getCurrentUrl();
  // The URL and its log form must be picked as a pair, or the log would name another URL than the
  // one matched.
  if (current.empty())
    return decide(request.getUrl(), &request.getLogUrl(), out, request.lastQueuedTime);
  return decide(current, &request.getCurrentLogUrl(), out, request.lastQueuedTime);
}

void BackPressureThrottling::onRequestSucceeded(std::string_view url) {
  std::string removed;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    // Hosts whose entries have all been removed still count as content, so this shortcut works
    // only until the first entry is made.
    if (table_.empty()) return;
    hold.unlock();
    const Url parsed{StringSlice(url)};
    hold.lock();
    const Found match = findEntry(parsed.host(), parsed.path());
    if (match.entry == nullptr) return;
    // match.endpoint is a view of the key that erase destroys, so the text is copied first; the
    // log line needs it too.
    removed.assign(match.endpoint);
    // The host's table stays, possibly empty.
    match.endpoints->erase(removed);
  }
  if (channelOn(DFLog::BackPressureThrottling)) {
    const std::string shown = Http::redactUrlForLog(StringSlice(url));
    FLog::logPrintf(DFLog::BackPressureThrottling.value, DFLog::BackPressureThrottling.name,
                    "[DFLog::BackPressureThrottling] Successful request url %s. Removing entry for "
                    "endpoint %.*s from throttling table",
                    shown.c_str(), printLength(removed), removed.data());
  }
}

bool BackPressureThrottling::liftsThrottling(const HttpResponse& response) {
  return response.error == HttpError::OK && response.status >= 200 && response.status <= 299 &&
         response.status != 202;
}

std::string BackPressureThrottling::formatThrottledMessage(std::string_view endpoint,
                                                           std::string_view source) {
  std::string message = "Locally throttled :^) matched endpoint: ";
  message.append(endpoint);
  message.append(", endpoint source: ");
  message.append(source);
  return message;
}

// match has to come from a query that returned true; otherwise its status may still be the initial
// -1.
void BackPressureThrottling::fillLocalAnswer(const ThrottleMatch& match, HttpResponse& response) {
  response.error = HttpError::OK;
  response.status = match.status;
  response.reasonPhrase.assign(Http::statusReasonText(match.status));
  response.appendError(formatThrottledMessage(match.endpoint, match.source));
  response.localAnswer = true;
}

void BackPressureThrottling::forcePermanentAdd(std::string_view domain, std::string_view endpoint,
                                               int32_t status) {
  // Path and pattern carry the same text because no request is involved, and -1 seconds stands for
  // a window without a length.
  if (listener_)
    listener_(
        BackoffReport{domain, endpoint, status, -1.0, endpoint, kKindPermanent, kSourceForced});
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    // domain must be the full host as Url parses it, since findEntry looks hosts up by that text.
    ThrottleEntry& entry = table_[domain][endpoint];
    // consecutiveCount stays: a forced window is no answer in a row.
    entry.status = status;
    entry.throttledUntil = kPermanent;
    entry.passThrough = false;
    entry.source = kSourceForced;
  }
  FLOG_FMT(DFLog::HttpTraceLight, FLog::LogSeverity::Info,
           "[DFLog::HttpTraceLight] Throttling: Forced Permanent Add - Domain: {}, Endpoint: {}",
           domain, endpoint);
}

void BackPressureThrottling::forcePermanentRemove(std::string_view domain,
                                                  std::string_view endpoint) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    const auto hostIt = table_.find<std::string_view>(domain);
    // Both keys are compared as text, without pattern matching, and the early return means that
    // only a real removal is logged.
    if (hostIt == table_.end() || !hostIt->value.erase<std::string_view>(endpoint)) return;
  }
  FLOG_FMT(DFLog::HttpTraceLight, FLog::LogSeverity::Info,
           "[DFLog::HttpTraceLight] Throttling: Forced Permanent Remove - Domain: {}, Endpoint: {}",
           domain, endpoint);
}

double BackPressureThrottling::getThrottledUntil(std::string_view url) {
  const Url parsed{StringSlice(url)};
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  const Found match = findEntry(parsed.host(), parsed.path());
  // The end is returned even when it already lies in the past; comparing it with the clock is up
  // to the caller.
  return match.entry != nullptr ? match.entry->throttledUntil : 0;
}

double BackPressureThrottling::getThrottledUntilExact(std::string_view url) {
  const Url parsed{StringSlice(url)};
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  const auto hostIt = table_.find<std::string_view>(parsed.host());
  if (hostIt == table_.end()) return 0;
  // The path is taken as a key, so the entry "/shop/{}" is found by a URL whose path is literally
  // "/shop/{}", not by "/shop/9".
  const auto it = hostIt->value.find<std::string_view>(parsed.path());
  return it != hostIt->value.end() ? it->value.throttledUntil : 0;
}

// --- Back-off ----------------------------------------------------------------------

double BackPressureThrottling::computeBackoff(int32_t attempt, int32_t threshold, double base,
                                              double cap) {
  // Attempt 3 with threshold 1 and base 2 gives 2^2 x 2 = 8; at the default 20 percent the offset
  // lies within 1.6 either way, so the result falls between 6.4 and 9.6.
  if (attempt < threshold) return 0;
  // The difference of two int32 values needs 33 bits; a power of 2^31 or
  // more does not fit the int32 that holds the smaller ones (1 << 31 is
  // negative), so those are taken as the double they stand for.
  const int64_t exponent = static_cast<int64_t>(attempt) - threshold;
  // The exponent can reach 4294967295, more than the int ldexp takes, so it is limited to 2048.
  // That loses nothing for a normal base: 2^2048 times even the smallest one is already infinite.
  const double x =
      exponent < 31
          ? static_cast<double>(int32_t{1} << exponent) * base
          : std::ldexp(base, static_cast<int>(std::min<int64_t>(exponent, 2 * DBL_MAX_EXP)));
  // An infinite x would make the spread infinite as well, and adding such an offset could give
  // NaN; a positive one yields the cap directly.
  if (!std::isfinite(x)) return std::min(cap, x);
  const double spread = x * DFInt::ThrottlingBaseOffsetPercentage.get() / 100.0;
  Random random;
  double offset = random.nextDoubleInRange(-spread, spread);
  // Single precision as the offset is drawn; a float cannot hold every
  // double, and an offset beyond its range stays as drawn.
  if (std::fabs(offset) <= FLT_MAX) offset = static_cast<float>(offset);
  // The cap is applied after the offset, so it is a hard limit: with x = 8 and a cap of 8, results
  // run from 6.4 to 8.
  return std::min(cap, x + offset);
}

}  // namespace ZVT
