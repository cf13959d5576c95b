#include "net/http/request/http_retry_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/random.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/time.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/throttling.h"
#include "net/http/request/url_trust.h"

ZVT_FSTRING(HttpRetryOverridesDsv2Static, "")
ZVT_DFSTRING(HttpRetryOverridesDsv2, "")
ZVT_DFFLAG(HttpRetryOnExplicitHeader, false)
ZVT_DFFLAG(HttpClientResolveInvalidRangeResponse, false)
ZVT_DFLOG(HttpTrace, 0, 3)

namespace ZVT {

namespace {

constexpr std::string_view kRetryAttemptHeader = "X-Retry-Attempt";
constexpr std::string_view kRetryAfterHeader = "Retry-After";
constexpr std::string_view kUpstreamRetryHeader = "x-upstream-retry";
constexpr std::string_view kUpstreamRetryValue = "True";

#define ZVT_RETRY_LOG(channel, ...) \
  FLog::logPrintf(DFLog::channel.value, DFLog::channel.name, __VA_ARGS__)

// The earliest due time at the front: std's heap functions keep the largest
// element first, so "less" is "due later".
bool dueLater(const HttpRetryManager::RetryEntry& a, const HttpRetryManager::RetryEntry& b) {
  return a.due > b.due;
}

// A Retry-After in whole seconds: the whole text a decimal integer that fits
// int32 and is above 0. A date, a fraction or anything else is no value.
bool parseRetryAfterSeconds(std::string_view text, int32_t& out) {
  if (text.empty()) return false;
  int64_t value = 0;
  if (!parseSignedInteger(StringSlice(text.data(), text.size()), 10, value)) return false;
  if (value <= 0 || value > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

HttpRetryManager::HttpRetryManager(Resender resend) : resend_(std::move(resend)) {}

HttpRetryManager::~HttpRetryManager() { clear(); }

bool HttpRetryManager::applyRetryPolicy(const std::shared_ptr<HttpResponse>& response,
                                        std::string_view url) {
  return applyRetryPolicy(response, url, Time::now());
}

bool HttpRetryManager::applyRetryPolicy(const std::shared_ptr<HttpResponse>& response,
                                        std::string_view url, double now) {
  const bool flagsLoaded = Flag::areFlagsLoaded();
  if (flagsLoaded && !overrides_.staticRulesApplied.exchange(true))
    overrides_.setRules(*FString::HttpRetryOverridesDsv2Static.get());

  if (!response || response->request == nullptr) return false;
  const HttpResponse& answer = *response;
  HttpRequest& request = *answer.request;
  // The queue entry keeps the request alive; a request that no shared
  // pointer owns could not be kept, so it is not retried at all.
  std::shared_ptr<HttpRequest> owner = request.weak_from_this().lock();
  if (!owner) return false;

  if (request.isExternal() || request.isUrlExternal(url)) return false;

  const bool explicitRetry = flagsLoaded && DFFlag::HttpRetryOnExplicitHeader.get() &&
                             answer.getHeader(kUpstreamRetryHeader) == kUpstreamRetryValue;

  const int32_t status = answer.status;
  const std::string& method = request.getMethod();
  RetryPolicyOverrides::PolicyPointer policy;
  bool forced = false;
  if (flagsLoaded && DFFlag::HttpClientResolveInvalidRangeResponse.get() &&
      answer.error == HttpError::InvalidRangeResponse) {
    // The range answer is wrong, not the service busy: the request goes again
    // at once, even when its sender did not allow retries.
    policy = overrides_.findPolicy(status, method, url);
    forced = true;
  } else {
    if (!request.getRetry()) return false;
    if (explicitRetry) {
      policy = overrides_.findPolicy(status, method, url);
    } else {
      if (status != 503 && status != 429) return false;
      policy = overrides_.findPolicy(status, method, url);
      if (!policy) return false;
    }
  }
  if (!policy) policy = HttpRetryPolicy::create("exponential", -1, -1);

  ZVT_RETRY_LOG(HttpTrace,
                "[DFLog::HttpTrace] HttpRequest(#%u %p) retry policy applied on "
                "errorCode: %d",
                request.id, static_cast<const void*>(&request), status);

  if (request.policyRetries >= policy->getMaxRetries()) return false;
  const int32_t attempt = ++request.policyRetries;

  double delay = 0;
  if (!forced) {
    int32_t retryAfter = 0;
    if (answer.localAnswer) return false;
    if (parseRetryAfterSeconds(answer.getHeader(kRetryAfterHeader), retryAfter)) {
      const double capped = std::min(static_cast<double>(retryAfter),
                                     static_cast<double>(DFInt::HttpMaxRetryAfterSec.get()));
      delay = BackPressureThrottling::applyJitter(capped, Random::getGlobalUInt32());
    } else if (explicitRetry) {
      return false;
    } else {
      delay = policy->getDelay(attempt);
      if (delay == -1) return false;
    }
  }

  // Compared as doubles, truncated as milliseconds are: a delay too large for
  // an integer (or not a number) simply never fits the budget.
  const double elapsedMs = std::trunc((now + delay - request.firstStartTime) * 1000.0);
  if (!(elapsedMs < static_cast<double>(request.getResponseTimeout()))) return false;

  request.setHeader(kRetryAttemptHeader, std::to_string(attempt));
  request.previousResponse = answer.clone();
  request.previousStatus = status;

  ZVT_RETRY_LOG(HttpTraceLight,
                "[DFLog::HttpTraceLight] HttpRequest(#%u %p) queued for retry on "
                "errorCode: %d, will be retried after %.01fs",
                request.id, static_cast<const void*>(&request), status, delay);

  TVQ::UniqueLock<TVQ::Mutex> hold(queueGuard_);
  request.retryWaitTime = now;
  pushRetry(RetryEntry{std::move(owner), now + delay});
  return true;
}

bool HttpRetryManager::hasQueuedRetries() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(queueGuard_);
  return !queue_.empty();
}

bool HttpRetryManager::isRetryDue(double time) const {
  TVQ::UniqueLock<TVQ::Mutex> hold(queueGuard_);
  if (queue_.empty()) return false;
  const RetryEntry& front = queue_.front();
  if (front.request->abortRequested) return true;
  return time >= front.due || Time::now() >= front.due;
}

double HttpRetryManager::getNextDue() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(queueGuard_);
  return queue_.empty() ? std::numeric_limits<double>::infinity() : queue_.front().due;
}

void HttpRetryManager::processRetryQueue() {
  ZVT_RETRY_LOG(HttpTrace, "[DFLog::HttpTrace] HttpRetryManager processing retry queue");
  processRetryQueue(Time::now());
}

void HttpRetryManager::processRetryQueue(double now) {
  std::vector<std::shared_ptr<HttpRequest>> due;
  // Dropped requests are released after the guard, too: the last reference
  // may destroy a request, and its back end takes locks of its own.
  std::vector<std::shared_ptr<HttpRequest>> dropped;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(queueGuard_);
    while (!queue_.empty()) {
      const RetryEntry& front = queue_.front();
      if (front.request->abortRequested) {
        dropped.push_back(popRetry().request);
      } else if (now >= front.due) {
        due.push_back(popRetry().request);
      } else {
        break;
      }
    }
  }
  for (const std::shared_ptr<HttpRequest>& request : due) {
    // An abort may have come in since the entry was taken; the client
    // completes that request, it must not go out again.
    if (request->abortRequested) continue;
    ZVT_RETRY_LOG(HttpTrace, "[DFLog::HttpTrace] HttpRequest(#%u %p) retrying", request->id,
                  static_cast<const void*>(request.get()));
    resend_(request);
  }
}

void HttpRetryManager::clear() {
  std::vector<RetryEntry> entries;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(queueGuard_);
    entries.swap(queue_);
  }
}

void HttpRetryManager::updateOverrides() {
  // Rules applied now are newer than the static string: the first retry
  // decision must not put the static rules back over them.
  if (Flag::areFlagsLoaded()) overrides_.staticRulesApplied.store(true);
  overrides_.setRules(*DFString::HttpRetryOverridesDsv2.get());
}

void HttpRetryManager::pushRetry(RetryEntry entry) {
  queue_.push_back(std::move(entry));
  std::push_heap(queue_.begin(), queue_.end(), dueLater);
}

HttpRetryManager::RetryEntry HttpRetryManager::popRetry() {
  std::pop_heap(queue_.begin(), queue_.end(), dueLater);
  RetryEntry entry = std::move(queue_.back());
  queue_.pop_back();
  return entry;
}

}  // namespace ZVT
