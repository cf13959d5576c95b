// Feeds a server's answer through the back-pressure throttling: the
// coverage, coverage-generation and Retry-After headers of an error answer.
// Nothing may crash, and the answers must hold together: a window is
// recorded exactly when the headers ask for one, it lasts more than 0 and
// at most the capped Retry-After plus the jitter, a request queued inside it
// is held back when its path lies under the pattern, a success lifts it, and
// the local answer carries the entry's status and pattern.
//
// Input: byte 0 picks the status, the jitter and cap flags, the wildcard
// flag and whether the channels log; the text up to the first newline is
// the request's path and query; the rest is the raw header block.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/data/shared_buffer.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/string_util.h"
#include "base/runtime/url.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_response.h"
#include "net/http/request/throttling.h"

namespace {

using Throttling = ZVT::BackPressureThrottling;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr int32_t kStatuses[] = {503, 429, 400, 599, 200, 600, 399, 0};
constexpr int32_t kJitters[] = {10, 0, -3, 1, 100, INT32_MAX, 7, INT32_MIN};
constexpr int32_t kCaps[] = {60, 0, -5, INT32_MAX};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Flag::setFlagsLoaded();
  const uint8_t options = data[0];
  const int32_t status = kStatuses[options & 7];
  const int32_t jitter = kJitters[(options >> 3) & 7];
  const int32_t cap = kCaps[(options >> 6) & 3];
  DFInt::HttpRetryAndLocalThrottleJitterMaxPercent.value = jitter;
  DFInt::HttpMaxRetryAfterSec.value = cap;
  DFFlag::EnableHttpThrottlingPrefixWildcard.word = (options >> 2) & 1;
  // Logging costs the redaction of the URL; now and then it runs too.
  const uint64_t channel = (options & 0x21) == 0x21 ? (6 | (6u << 8)) : 0;
  DFLog::BackPressureThrottling.value = channel;
  DFLog::HttpTraceLight.value = channel;

  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  const std::string_view headers =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const std::string url = "https://apis.zorvat.com/" + std::string(target);

  ZVT::HttpResponse response(nullptr);
  response.status = status;
  response.error = ZVT::HttpError::OK;
  response.headerBlock = ZVT::ReadOnlySharedBuffer::fromString(std::string(headers));

  bool reported = false;
  Throttling::BackoffReport report;
  std::string reportedEndpoint;
  Throttling throttling([&](const Throttling::BackoffReport& r) {
    check(!reported);
    reported = true;
    report = r;
    reportedEndpoint.assign(r.endpoint);
  });
  const double now = 1000.0;
  throttling.processResponse(url, response, now);

  const ZVT::Url parsed{ZVT::StringSlice(url)};
  Throttling::RequestedBackoff requested;
  const bool asks = Throttling::readBackoffHeaders(
      parsed.path(), ZVT::trim(response.getHeader("X-Retry-After-Coverage"), " \t"),
      response.getHeader("x-zorvat-gen-retry-after-coverage"), response.getHeader("Retry-After"),
      requested);
  check(reported == (asks && status >= 400 && status <= 599));
  if (asks) {
    check(!requested.endpoint.empty());
    check(requested.seconds > 0 && requested.seconds <= cap);
    check(requested.source == Throttling::kSourceDirectHeader ||
          requested.source == Throttling::kSourceLocalGen);
    if (requested.source == Throttling::kSourceLocalGen)
      check(requested.endpoint == Throttling::generateEndpointPattern(parsed.path()));
  }
  if (!reported) {
    Throttling::ThrottleMatch match;
    check(!throttling.shouldThrottleLocally(url, match, now));
    check(throttling.getThrottledUntil(url) == 0);
    return 0;
  }

  // The window: above 0, at most the cap plus the largest jitter.
  const double bound =
      requested.seconds * (1.0 + (jitter > 0 ? (jitter - 1) / 100.0 : 0.0)) * (1 + 1e-12);
  check(reportedEndpoint == requested.endpoint);
  check(report.status == status);
  check(report.seconds >= requested.seconds && report.seconds <= bound);
  check(report.kind == "FixedBackoff");

  const bool covered = Throttling::matchesEndpoint(parsed.path(), requested.endpoint);
  if (requested.source == Throttling::kSourceLocalGen && !parsed.path().empty() &&
      parsed.path()[0] == '/')
    check(covered);
  const double until = throttling.getThrottledUntil(url);
  if (!covered) {
    check(until == 0);
    return 0;
  }
  // A tiny window may vanish in the sum: the end is then now itself.
  check(until >= now && until <= now + bound);

  Throttling::ThrottleMatch match;
  check(throttling.shouldThrottleLocally(url, match, until));
  check(match.status == status && match.endpoint == requested.endpoint);
  check(match.source == requested.source);
  ZVT::HttpResponse local(nullptr);
  Throttling::fillLocalAnswer(match, local);
  check(local.localAnswer && local.status == status && local.error == ZVT::HttpError::OK);
  check(local.errorDetails.find(requested.endpoint) != std::string::npos);
  Throttling::ThrottleMatch after;
  check(!throttling.shouldThrottleLocally(url, after, std::nextafter(until, INFINITY)));

  throttling.onRequestSucceeded(url);
  Throttling::ThrottleMatch lifted;
  check(!throttling.shouldThrottleLocally(url, lifted, now));
  return 0;
}
