// ZVT::BackPressureThrottling: the HTTP client's table of held-back
// endpoints.
//
// A service that answers 400 to 599 with a "Retry-After" of some seconds and
// names the endpoints it covers ("X-Retry-After-Coverage: /shop/items/{id}",
// or "x-zorvat-gen-retry-after-coverage: 1" to have the client derive the
// pattern from the path) gets no further requests to those endpoints until
// the window has passed: the client completes them locally instead. A later
// success (200 to 299 but 202) for a matching URL lifts the entry.
//
// The table maps a host (exactly as ZVT::Url parses it) to its endpoint
// patterns, each with the status that set its window and the window's end
// on the clock of ZVT::Time::now. The client embeds one instance:
//  - a response of 400 to 599 without a transfer error goes to
//    processResponse, which may set a window;
//  - before a queued request that is not external starts, the client asks
//    shouldThrottleLocally; on true it completes the request without a
//    transfer (fillLocalAnswer gives the response its status, reason,
//    error details and localAnswer mark);
//  - a success goes to onRequestSucceeded.
//
// The endpoint pattern operations (matchesEndpoint, generateEndpointPattern)
// are static members of this class; the retry rules share them.
//
// Thread-safe: all table work is under "ThrottlingGuard", a leaf lock held
// only for table work. The back-off report is made before the guard is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

ZVT_DECLARE_DFLOG(BackPressureThrottling)
ZVT_DECLARE_DFLOG(HttpTraceLight)
ZVT_DECLARE_DFFLAG(EnableHttpThrottlingPrefixWildcard)
// Shared with the retry manager: the longest Retry-After honoured, and the
// jitter (percent) added on top of it; a jitter of 0 or less adds none.
ZVT_DECLARE_DFINT(HttpMaxRetryAfterSec)
ZVT_DECLARE_DFINT(HttpRetryAndLocalThrottleJitterMaxPercent)
ZVT_DECLARE_DFINT(ThrottlingBaseOffsetPercentage)

namespace ZVT {

class HttpRequest;
class HttpResponse;

class BackPressureThrottling {
 public:
  // How an entry's pattern was obtained: static texts.
  static constexpr std::string_view kSourceUnknown = "Unknown";
  static constexpr std::string_view kSourceDirectHeader = "DirectHeader";
  static constexpr std::string_view kSourceLocalGen = "LocalGen";
  static constexpr std::string_view kSourceForced = "Forced";

  // The window end of a forced permanent entry.
  static constexpr double kPermanent = 1.7976931348623157e308;

  struct ThrottleEntry {
    // While passThrough is set, requests pass as long as consecutiveCount is
    // below passLimit. Nothing here ever sets it; every update clears it.
    int32_t passLimit = 0;
    int32_t status = 0;  // of the answer that set the window, or the forced one
    double throttledUntil = 0;
    int32_t consecutiveCount = 0;  // windows set in a row by the same status
    bool passThrough = false;
    std::string_view source = kSourceUnknown;
  };

  // What shouldThrottleLocally tells its caller. endpoint and domain are
  // filled whenever an entry matched; the rest only when the request is
  // throttled.
  struct ThrottleMatch {
    std::string domain;  // the host's throttling key (getDomainKey)
    std::string endpoint;
    std::string_view source = kSourceUnknown;
    int32_t status = -1;
    bool passThrough = false;
  };

  // A back-off that was recorded, for the client's request observer: for a
  // window from an answer (host, path, status, seconds, pattern,
  // "FixedBackoff", source); for a forced entry (domain, pattern, status,
  // -1, pattern, "Permanent", "Forced"). The views live for the call.
  struct BackoffReport {
    std::string_view domain;
    std::string_view path;
    int32_t status = 0;
    double seconds = 0;
    std::string_view endpoint;
    std::string_view kind;
    std::string_view source;
  };
  using BackoffListener = TVQ::function<void(const BackoffReport&)>;

  // The window an error answer's headers ask for (readBackoffHeaders).
  struct RequestedBackoff {
    std::string endpoint;
    std::string_view source = kSourceUnknown;
    double seconds = 0;  // capped by DFIntHttpMaxRetryAfterSec, before jitter
  };

  // An empty table. The listener, when given, hears of every back-off
  // recorded; it is called on the recording thread, outside the guard.
  BackPressureThrottling();
  explicit BackPressureThrottling(BackoffListener listener);
  BackPressureThrottling(const BackPressureThrottling&) = delete;
  BackPressureThrottling& operator=(const BackPressureThrottling&) = delete;

  // Records or renews the window the response asks for, for the response of
  // `url` at `now`. Responses outside 400 to 599 record nothing; so do those
  // without a coverage pattern or without a positive Retry-After in seconds.
  void processResponse(std::string_view url, const HttpResponse& response, double now);

  // Whether a request for `url` queued at `queuedTime` is to be completed
  // locally: an entry of its host matches its path and the request was
  // queued at or before the window's end. `out` is the caller's, initialised
  // by it.
  bool shouldThrottleLocally(std::string_view url, ThrottleMatch& out, double queuedTime);
  // The same for a request about to start: its current URL (its own while
  // it has none) and its last queued time; never for a request marked
  // external. Logs its log form of the URL.
  bool shouldThrottleLocally(const HttpRequest& request, ThrottleMatch& out);

  // A success for `url`: the matching entry, forced ones too, goes.
  void onRequestSucceeded(std::string_view url);
  // Whether a completed response is such a success: no error and a status of
  // 200 to 299 other than 202 (accepted is not done).
  static bool liftsThrottling(const HttpResponse& response);

  // "Locally throttled :^) matched endpoint: {endpoint}, endpoint source:
  // {source}".
  static std::string formatThrottledMessage(std::string_view endpoint, std::string_view source);

  // Makes `response` the local answer for a throttled request: error OK,
  // the entry's status with its standard reason text, the throttled message
  // appended to the error details, and localAnswer set (so it is never
  // retried).
  static void fillLocalAnswer(const ThrottleMatch& match, HttpResponse& response);

  // A window that never ends for (domain, endpoint), whatever its source was;
  // the domain is used as the host key. Remove takes the entry out whatever
  // set it.
  void forcePermanentAdd(std::string_view domain, std::string_view endpoint, int32_t status);
  void forcePermanentRemove(std::string_view domain, std::string_view endpoint);

  // The window end of the entry that matches `url` (0 when none), and of the
  // entry keyed by the URL's path itself, no pattern matching (0 when none).
  double getThrottledUntil(std::string_view url);
  double getThrottledUntilExact(std::string_view url);

  // The rule every new window follows: consecutiveCount restarts at 1 after
  // pass-through or a different status, else counts on; the window ends at
  // base + delay; pass-through is cleared.
  static void updateEntry(ThrottleEntry& entry, int32_t status, double base, double delay);

  // An exponential back-off: 0 below the threshold, else
  // 2^(attempt - threshold) x base with a random offset of up to
  // DFIntThrottlingBaseOffsetPercentage percent either way, at most `cap`.
  static double computeBackoff(int32_t attempt, int32_t threshold, double base, double cap);

  // The window requested by an error answer's header values, for a request
  // path: the pattern from the coverage header, else generated from the path
  // when the generation header is the integer 1; the Retry-After's leading
  // number capped by DFIntHttpMaxRetryAfterSec. False when there is no
  // pattern, or the Retry-After is empty, no number, one a double cannot
  // hold, or not above 0 (an HTTP date is no number).
  static bool readBackoffHeaders(std::string_view path, std::string_view coverage,
                                 std::string_view generateCoverage, std::string_view retryAfter,
                                 RequestedBackoff& out);

  // seconds x (1 + (random mod DFIntHttpRetryAndLocalThrottleJitterMaxPercent)
  // / 100); seconds unchanged when the flag is 0 or less.
  static double applyJitter(double seconds, uint32_t random);

  // The host's throttling key: for a platform URL the host up to the base
  // domain (or, failing that, the production base domain), so a service label
  // and the platform domain give the label; any other host as it is.
  static std::string getDomainKey(std::string_view host, bool platformUrl);

  // Whether `path` (a URL path, not a whole URL) lies under `pattern`. A
  // placeholder also matches a segment the path lacks when it follows
  // another placeholder; one trailing "/" on either side does not count.
  static bool matchesEndpoint(std::string_view path, std::string_view pattern);

  // The pattern a server asks the client to derive from a path: everything
  // up to the first "/" dropped, then each all-digit or empty segment
  // written "{}", the others as they are ("/shop/users/12345/items" gives
  // "/shop/users/{}/items"); "/" when nothing is left. It always matches the
  // path it was made from.
  static std::string generateEndpointPattern(std::string_view path);

 private:
  using EndpointTable = TVQ::HashMap<std::string, ThrottleEntry>;
  using HostTable = TVQ::HashMap<std::string, EndpointTable>;

  struct Found {
    EndpointTable* endpoints = nullptr;
    ThrottleEntry* entry = nullptr;
    std::string_view endpoint;  // the matching pattern, in the table
  };

  // The first pattern of the host (in the table's order) that the path lies
  // under. Guard held; the result lives until the table changes.
  Found findEntry(std::string_view host, std::string_view path);
  bool decide(std::string_view url, const std::string* logUrl, ThrottleMatch& out,
              double queuedTime);

  BackoffListener listener_;
  TVQ::Mutex guard_{"ThrottlingGuard"};
  HostTable table_;
};

}  // namespace ZVT
