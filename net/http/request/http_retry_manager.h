// ZVT::HttpRetryManager: the HTTP client's decision whether a completed
// request is sent again, and the queue of requests waiting for their retry.
//
// The client owns one manager. When a transfer has completed, the worker asks
// applyRetryPolicy; on true the request waits in a min-heap ordered by due
// time (the caller then moves it to WaitingForRetry). On each pass of its
// network loop the client asks hasQueuedRetries and isRetryDue, and when a
// retry is due posts a task to a worker that calls processRetryQueue: every
// due request is handed to the resender given at construction (the client's
// re-send: reset the response, queue the request again). Entries of requests
// whose abort was requested are dropped instead.
//
// Only answers of 429 and 503 are retried on the plain path, through the
// policy the override rules pick (ZVT::RetryPolicyOverrides). A server can
// ask for a retry of any status with "x-upstream-retry: True" and a usable
// "Retry-After" (under DFFlagHttpRetryOnExplicitHeader), and an invalid range
// answer is retried at once under DFFlagHttpClientResolveInvalidRangeResponse.
// A Retry-After in whole seconds overrides the policy's delay, capped by
// DFIntHttpMaxRetryAfterSec and jittered as the throttling does. No retry
// starts after the request's response time-out would have run out.
//
// Thread-safety: every operation may run on any thread. The queue is guarded
// by "RetryQueueGuard", a leaf lock: no other lock is taken while it is held,
// requests are re-sent and released only after it is let go.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "net/http/request/retry_policy.h"

ZVT_DECLARE_FSTRING(HttpRetryOverridesDsv2Static)
ZVT_DECLARE_DFSTRING(HttpRetryOverridesDsv2)
ZVT_DECLARE_DFFLAG(HttpRetryOnExplicitHeader)
ZVT_DECLARE_DFFLAG(HttpClientResolveInvalidRangeResponse)
ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT {

class HttpRequest;
class HttpResponse;

class HttpRetryManager {
 public:
  // Hands a request whose retry is due back to the client for its next
  // attempt. Called on the thread of processRetryQueue, without any lock of
  // the manager held.
  using Resender = TVQ::function<void(const std::shared_ptr<HttpRequest>&)>;

  // A request waiting for its retry; the entry keeps the request alive.
  struct RetryEntry {
    std::shared_ptr<HttpRequest> request;
    double due = 0;  // seconds on the clock of Time::now
  };

  // An empty queue and the built-in retry rules.
  explicit HttpRetryManager(Resender resend);
  // Drops every entry first.
  ~HttpRetryManager();
  HttpRetryManager(const HttpRetryManager&) = delete;
  HttpRetryManager& operator=(const HttpRetryManager&) = delete;

  // Whether the request of the completed `response` was queued for another
  // attempt; `url` is the request's current URL. On true the request carries
  // "X-Retry-Attempt" with its retry number, a copy of this response as its
  // previous one and the retry wait's start. The first decision after the
  // flags are loaded applies FStringHttpRetryOverridesDsv2Static. The second
  // form takes the time instead of reading the clock.
  bool applyRetryPolicy(const std::shared_ptr<HttpResponse>& response, std::string_view url);
  bool applyRetryPolicy(const std::shared_ptr<HttpResponse>& response, std::string_view url,
                        double now);

  bool hasQueuedRetries() const;
  // Whether processing is due at `time` (or now): the earliest entry is due,
  // or its request's abort was requested, so that the entry goes.
  bool isRetryDue(double time) const;
  // The earliest due time, +infinity when the queue is empty: how long a
  // loop may sleep before it has to ask again.
  double getNextDue() const;

  // Re-sends, in due order, every request due now (or at `now`) and drops
  // the entries of requests whose abort was requested; later entries stay.
  void processRetryQueue();
  void processRetryQueue(double now);

  // Drops every entry, releasing the requests.
  void clear();

  // Applies the current DFStringHttpRetryOverridesDsv2 (nothing changes when
  // it is the rule string applied last). Once the flags are loaded it also
  // supersedes the static string: a later first decision leaves it in force.
  void updateOverrides();

 private:
  // Guard held: appends and restores the heap order.
  void pushRetry(RetryEntry entry);
  // Guard held: removes the front entry.
  RetryEntry popRetry();

  Resender resend_;
  RetryPolicyOverrides overrides_;
  mutable TVQ::Mutex queueGuard_{"RetryQueueGuard"};
  std::vector<RetryEntry> queue_;  // min-heap on due
};

}  // namespace ZVT
