// The client's own record of one request it holds, shared by the client's
// source files: the request, its response, where it is filed and what the
// worker and the pool keep for it between steps. Internal to the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/http/client/http_client.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/throttling.h"

namespace ZVT {

namespace HttpClientInternal {
using ::ZVT::isRedirectStatus;
}  // namespace HttpClientInternal

struct HttpClient::Entry {
  std::shared_ptr<HttpRequest> request;
  // The request's response for its whole life; owns the callback.
  std::shared_ptr<HttpResponseImpl> response;

  // The queue (or completedRequests) that holds the entry, and where.
  Queue* queue = nullptr;
  Queue::iterator position;
  QueueKey key{HttpRequest::kDefaultPriority, 0};

  // The host whose counters the request uses (empty: the indefinite block).
  std::string countedHost;
  bool hostTracked = false;
  bool held = false;
  // A pool task owns the request's next step (streaming delivery or a local
  // answer): processCompletedRequest passes it by.
  bool delivering = false;
  // The completion waits in the delayed heap for its artificial latency.
  bool delayed = false;
  // Answered locally by the throttling; its pool task completes it.
  bool locallyThrottled = false;
  // Credentials were dropped for a redirect that left the platform or
  // its encryption; later hops need not drop them again.
  bool credentialsDropped = false;
  // The network thread works on the request and its response with the
  // client mutex released (a cache check, a transfer start, a harvest): an
  // abort meanwhile only marks it, and the network thread completes the
  // abort when it takes the mutex back, so that the callback never runs
  // while the response is still being written.
  bool busy = false;
  bool abortPending = false;
  HttpError pendingAbortCode = HttpError::Aborted;
  // A response to complete the request with (completeWithResponse) that
  // came while it was busy; an abort that came as well wins.
  std::unique_ptr<LocalResponse> pendingAnswer;

  // Streaming data not yet handed to the streaming callback.
  std::string pendingHeaders;
  std::string pendingBody;
  uint32_t deliveries = 0;
  double lastDataTime = 0;
  // When an indefinite request started (the pass time).
  double indefiniteStart = 0;
  // Running counts seen when the request started.
  int32_t runningAtStart = -1;
  int32_t indefiniteRunningAtStart = -1;
  int32_t hostRunningAtStart = -1;

  bool isIndefinite() const { return request->getStreamingMode() == HttpStreamingMode::Indefinite; }
};

}  // namespace ZVT
