// What happens to a request once its transfer has ended: redirects, CSRF
// retries and the throttling on the network thread; then, on the pool, the
// retry decision, Set-Cookie handling, the response log and the caller's
// callback. Also the pool's streaming delivery, waiting, priorities, the
// artificial delay, the thread pool and the send-with-retry chain.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "base/tasks/thread_pool.h"
#include "base/tasks/timers.h"
#include "net/cache/cookie.h"
#include "net/cache/cookie_jar.h"
#include "net/cache/http_cookie_protocol.h"
#include "net/http/request/context_headers.h"
#include "net/http/request/header_text.h"
#include "net/http/client/http_backend.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_client_entry.h"
#include "net/http/transport/curl_cookie_store.h"
#include "net/http/transport/http_client_handler.h"
#include "net/http/client/http_cookie_access.h"
#include "net/http/stats/http_network_probe.h"
#include "net/http/request/http_retry_manager.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/url_trust.h"

// Carries a request from the end of its transfer to its caller's callback, and holds the sending
// helpers that build on that path. handleResponse starts with the client mutex held and either
// restarts the transfer, parks the request for a challenge, or marks it TransferEnded and queues a
// pool task. That task takes requests from completedRequests_ one by one, lets the retry manager
// claim each, and otherwise removes it from allRequests_, runs the callback and wakes the waiters.
// mutex_ guards the entries, queues and host counters, and is released around cache work and
// completion callbacks. Code that goes on with a transfer after such a gap must first check that
// the entry is still the request's.
ZVT_DFFLAG(HttpClientDetectInvalidRangeResponse, false)
ZVT_DFFLAG(HttpClientSkipRetryForStreamingRequests, false)
ZVT_DFFLAG(FixHttpStreamingCallbackUseAfterFree, false)
ZVT_DFFLAG(HttpClientCookieStoreMetrics, false)
ZVT_FFLAG(RemoveCookieProtocolStorage, false)
ZVT_DFINT(MaxHttpResultResponseSize, 500)
ZVT_DFINT(CLI55145CliPopOverrideRttMs, 0)
ZVT_DFINT(CLI55145PopDcOverrideRttMs, 0)

namespace ZVT {

namespace {

using HttpClientInternal::isRedirectStatus;

// A redirect that leaves the platform for an outside host, or an encrypted
// transfer for a plain one: the sender's credentials must not follow it.
bool leavesProtection(const std::string& from, const std::string& to) {
  // A hop from a platform host to an outside one counts whatever the schemes are. An outside host
  // redirecting to another outside host is caught only by the scheme test below.
  if (Http::isExternalUrl(StringSlice(to)) && !Http::isExternalUrl(StringSlice(from))) return true;
  return StringSlice(from).startsWithInsensitive("https://") &&
         StringSlice(to).startsWithInsensitive("http://");
}

// Copies a header block line by line and leaves out the named headers. Each kept line keeps its
// own "\r\n", so callers can append further lines straight to the result, given a block that ends
// in one.
std::string withoutHeaders(std::string_view block, std::initializer_list<std::string_view> names) {
  std::string out;
  size_t position = 0;
  while (position < block.size()) {
    size_t end = block.find("\r\n", position);
    // The end includes the line break; a last line without one runs to the end of the block, which
    // also makes the loop finish.
    end = end == std::string_view::npos ? block.size() : end + 2;
    const std::string_view line = block.substr(position, end - position);
    const size_t colon = line.find(':');
    bool drop = false;
    // A line without a colon, such as a status line, cannot match a name and is kept.
    if (colon != std::string_view::npos)
      for (const std::string_view name : names)
        if (equalsIgnoreCase(line.substr(0, colon), name)) drop = true;
    if (!drop) out.append(line);
    position = end;
  }
  return out;
}

}  // namespace

// --- Response handling on the network thread --------------------------------------------

void HttpClient::fillRedirectTarget(const HttpRequest& request, HttpResponseImpl& response) {
  // An effective URL that is already set wins over the Location header. followRedirect therefore
  // has to clear the old one before the next hop's target can be filled in here.
  if (request.usesPlatformHttpStack() || !isRedirectStatus(response.status) ||
      !response.getEffectiveUrl().empty())
    return;
  const std::string_view location = response.getHeader("Location");
  // The effective URL stays empty in this case, which followRedirect turns into InvalidRedirect.
  if (location.empty()) return;
  const Url resolved =
      Url::resolve(Url(StringSlice(request.getCurrentUrl())), StringSlice(location));
  response.setEffectiveUrl(resolved.toString());
}

// Decides what a finished transfer leads to. The revalidation step comes first because it replaces
// the status, and the redirect, challenge and throttling steps must judge the stored answer rather
// than the 304. A transfer that ended in an error skips all of this and goes straight to
// completion, where a retry may still be chosen.
void HttpClient::handleResponse(Entry& entry, Lock& lock) {
  // followRedirect may release the mutex, and an abort could then drop the map's share of the
  // entry. This copy keeps the references below valid until the method returns. The entry must be
  // in the map on entry here, since operator[] would otherwise add an empty one.
  const std::shared_ptr<Entry> keep = allRequests_[entry.request.get()];
  HttpRequest& request = *entry.request;
  HttpResponseImpl& response = *entry.response;
  fillRedirectTarget(request, response);

  if (response.error == HttpError::OK) {
    // A revalidated cache entry: the stored answer with the 304's headers.
    if (request.getCachePolicy() == 5 && response.revalidationRequested) {
      if (response.status == 304) {
        FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                        "[DFLog::HttpTraceLight] HttpRequest(#%u %p) pending cache entry was "
                        "revalidated, cached status code: %d",
                        request.id, static_cast<void*>(&request),
                        static_cast<int>(response.cachedStatus));
        response.fromCache = true;
        response.revalidated = true;
        // From here on the response looks like the stored one: a cached 301 confirmed by a 304 is
        // followed as a redirect below.
        response.status = response.cachedStatus;
        response.body = response.cachedBody;
        const std::string_view cached = ReadOnlySharedBuffer::toStringView(response.cachedHeaders);
        Http::HeaderMap merged = Http::parseHeaderBlock(cached);
        const std::string fresh(response.getHeaders());
        for (const auto& [name, values] : Http::parseHeaderBlock(fresh)) {
          // A header in the 304 replaces the stored one of that name instead of adding to it. With
          // "ETag: a" and "Age: 50" stored and "Age: 0" fresh, the result has "ETag: a" and "Age:
          // 0".
          const auto found = merged.find(name);
          if (found != merged.end()) merged.erase(found);
          merged.emplace(name, values);
        }
        response.headerBlock = ReadOnlySharedBuffer::fromString(Http::serializeHeaderMap(merged));
      } else {
        FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                        "[DFLog::HttpTraceLight] HttpRequest(#%u %p) pending cache entry was not "
                        "used, status code: %d",
                        request.id, static_cast<void*>(&request), response.status);
      }
    }
    // True from either call means the transfer was restarted or the entry is no longer this call's
    // concern, so nothing more may be done to it.
    if (retryWithCsrfToken(entry, lock) || followRedirect(entry, lock)) return;
    // The mutex may have been released in between. An entry that was replaced, or whose request
    // has left TransferRunning, must not be completed from here.
    if (findEntry(&request) != &entry || request.getState() != HttpRequestState::TransferRunning)
      return;
    if (pauseForChallenge(entry)) return;
    // A 403 that was resent with a new CSRF token, or parked for a challenge, has returned by now,
    // so throttling learns only of error answers this transfer really ends with.
    if (response.error == HttpError::OK && response.status >= 400 && response.status <= 599)
      throttling_.processResponse(request.getCurrentUrl(), response, Time::now());
  }
  setState(entry, HttpRequestState::TransferEnded);
  postCompletionLocked();
}

// Parks a response that the installed handler accepts as a challenge, until endPause either
// delivers it or sends the request again. Returns false when the response should complete in the
// normal way.
bool HttpClient::pauseForChallenge(Entry& entry) {
  // The atomic flag spares responses the guard when no handler is installed. It is only a hint;
  // the handler itself is tested again under the guard.
  if (!hasChallengeHandler_.load(std::memory_order_acquire)) return false;
  HttpRequest& request = *entry.request;
  HttpResponseImpl& response = *entry.response;
  // wasQvcChallenged stops a second pause: if the resent request is challenged again, that answer
  // goes to the caller.
  if (request.aborted || request.wasQvcChallenged || !response.isChallengeResponse()) return false;
  {
    // The handler runs with this guard held, on top of the client mutex that handleResponse
    // already holds. It should be quick and leave the ending of the pause to a later call.
    TVQ::UniqueLock<TVQ::Mutex> hold(challengeGuard_);
    if (!challengeHandler_ || !challengeHandler_(request, response)) return false;
  }
  request.wasQvcChallenged = true;
  // Set before the state change, so that the entry is filed under pausedRequests_, which endPause
  // checks for, and not among the requests ready for completion.
  request.paused = true;
  request.pauseEnded = false;
  setState(entry, HttpRequestState::TransferEnded);
  request.pauseStartTime = Time::now();
  const size_t bodySize = response.getBody().size();
  request.captureBodySize(response);
  logResponse(entry, bodySize, request.getCurrentLogUrl());
  return true;
}

void HttpClient::setChallengeHandler(ChallengeHandler handler) {
  // Taking the guard waits for a handler call in progress. Once this method returns, the previous
  // handler is not running and will not be called again.
  TVQ::UniqueLock<TVQ::Mutex> hold(challengeGuard_);
  hasChallengeHandler_.store(static_cast<bool>(handler), std::memory_order_release);
  challengeHandler_ = std::move(handler);
}

// Ends a challenge pause: with complete set, the challenge response itself goes to the caller,
// otherwise the request is sent again. A call that comes late or twice does nothing, because the
// first one clears paused.
void HttpClient::endPause(const std::shared_ptr<HttpRequest>& request, bool complete) {
  Lock lock(mutex_);
  Entry* entry = findEntry(request.get());
  if (entry == nullptr || request->aborted || !request->paused ||
      request->getState() != HttpRequestState::TransferEnded || entry->queue != &pausedRequests_)
    return;
  request->pauseEnded = true;
  request->pauseEndTime = Time::now();
  const double paused = request->pauseEndTime - request->pauseStartTime;
  // Added up in seconds, apart from the timeout below, which is in milliseconds.
  request->challengeTime += paused;
  request->paused = false;
  if (complete) {
    // The state is TransferEnded both before and after, so the entry is moved between the queues
    // by hand. Its key is unchanged and keeps its place by priority and id.
    pausedRequests_.erase(entry->position);
    entry->position = completedRequests_.emplace(entry->key, request.get()).first;
    entry->queue = &completedRequests_;
    postCompletionLocked();
    return;
  }
  // Set while the mutex is still held, so that resend finds the request waiting and no second
  // caller can end the same pause.
  setState(*entry, HttpRequestState::WaitingForRetry);
  // The time spent paused does not count against the response timeout: after a pause of 2.5
  // seconds, a timeout of 10000 ms becomes 12500 ms.
  request->setResponseTimeout(request->getResponseTimeout() +
                              static_cast<int64_t>(paused * 1000.0));
  request->resumedFromPause = true;
  lock.unlock();
  resend(request);
}

// Resends a platform request that was refused with 403 when the answer carries a new CSRF token.
// The token is stored for later requests too. True means that the transfer has been restarted.
bool HttpClient::retryWithCsrfToken(Entry& entry, Lock& lock) {
  HttpRequest& request = *entry.request;
  HttpResponseImpl& response = *entry.response;
  if (response.status != 403 || request.getRequireApiKey()) return false;
  const std::string& method = request.getMethod();
  // These methods are not meant to change anything on the server, so a 403 to them is taken as a
  // real refusal.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return false;
  const std::string url = request.getCurrentUrl();
  // A token from an outside host must not replace the platform's.
  if (Http::isExternalUrl(StringSlice(url))) return false;
  const std::string_view token = response.getHeader(Http::kCsrfTokenHeader);
  // If the server sends back the token the request already used, the token was not the reason for
  // the 403, and a resend would get the same answer.
  if (token.empty() || token == request.getHeader(Http::kCsrfTokenHeader)) return false;
  // Bounds the loop with a server that hands out a new token with each refusal: three resends,
  // then the 403 is delivered.
  if (response.csrfRetries >= 3) return false;
  ++response.csrfRetries;
  Http::setCsrfToken(StringSlice(std::string(token)));
  // The outdated token has to leave the request's headers, or the restarted transfer would carry
  // it again.
  request.removeAllHeaders(Http::kCsrfTokenHeader);
  restartTransfer(entry, lock, url);
  return true;
}

// Points the request at a new URL and keeps the per-host counters in step. countedHost names the
// host the request is currently counted under, so it must change together with the counters.
void HttpClient::moveToUrl(Entry& entry, const std::string& url) {
  HttpRequest& request = *entry.request;
  request.setRedirectUrl(StringSlice(url));
  // Indefinite requests take no part in the per-host counts, so only their URL changes.
  if (entry.isIndefinite()) return;
  const std::string host = request.getCurrentHost();
  if (host == entry.countedHost) return;
  // The request's count moves with it: running on the network, or queued
  // while a cache check follows a stored redirect.
  const uint32_t state = request.getState();
  const bool running = state == HttpRequestState::TransferRunning;
  const bool queued = state == HttpRequestState::Queued;
  HostCounters& old = hosts_[entry.countedHost];
  // hostsWithRunning_ is the number of hosts whose running count is above zero. Moving the sole
  // running request from host a to an idle host b takes a from 1 to 0 and b from 0 to 1, which
  // leaves the total as it was.
  if (running && --old.running == 0) --hostsWithRunning_;
  if (queued) --old.queued;
  entry.countedHost = host;
  // Cleared so that trackHost, called next, registers the entry under its new host.
  entry.hostTracked = false;
  trackHost(entry);
  HostCounters& moved = hosts_[host];
  if (running && moved.running++ == 0) ++hostsWithRunning_;
  if (queued) ++moved.queued;
}

// Records one followed redirect, drops credentials where needed and moves the request to the
// target. The old URL and host are copied first because moveToUrl overwrites them.
void HttpClient::takeRedirect(Entry& entry, const std::string& target, bool cached) {
  HttpRequest& request = *entry.request;
  HttpResponseImpl& response = *entry.response;
  response.addRedirect();
  if (cached) response.addCachedRedirectFollow();
  const std::string from = request.getCurrentUrl();
  const std::string fromHost = request.getCurrentHost();
  // Dropping is final for the entry: a chain that goes from the platform to an outside host and
  // back again continues without credentials.
  if (!entry.credentialsDropped && leavesProtection(from, target)) {
    request.removeCredentials(true);
    entry.credentialsDropped = true;
  }
  moveToUrl(entry, target);
  if (channelOn(DFLog::HttpTraceLight)) {
    const double now = Time::now();
    // A startTime of 0 means that none was recorded; the log then shows 0.0 instead of a huge
    // difference.
    const double net = request.startTime != 0 ? (now - request.startTime) * 1000.0 : 0.0;
    FLog::logPrintf(DFLog::HttpTraceLight.value, DFLog::HttpTraceLight.name,
                    "[DFLog::HttpTraceLight] HttpResponse(#%u %p) time:%.01fms (net:%.01fms) "
                    "redirected from url:\"%s\" to url: \"%s\"%s",
                    request.id, static_cast<void*>(&request), (now - request.sentTime) * 1000.0,
                    net, fromHost.c_str(), request.getCurrentHost().c_str(),
                    cached ? " cached:1" : "");
  }
}

// An outside server must not be able to steer a request onto a platform host, so external requests
// and those with the WebSocket mark may only be redirected to outside hosts. The opposite
// direction is allowed, and takeRedirect then removes the credentials.
bool HttpClient::mayRedirectTo(const HttpRequest& request, const std::string& target) {
  return !((request.isExternal() || request.hasWebSocketMark()) &&
           !Http::isExternalUrl(StringSlice(target)));
}

// Returns false when the response, as it now stands, should be completed, and true when the caller
// must leave the entry alone. For example, the network answers A with a 302 to B, the cache
// answers B with a 301 to C and C with a 200: the loop runs twice and returns false with the 200,
// without another transfer.
bool HttpClient::followRedirect(Entry& entry, Lock& lock) {
  HttpRequest& request = *entry.request;
  HttpResponseImpl& response = *entry.response;
  // Each pass follows one redirect: one from the network, then any the
  // cache answers the targets with.
  while (isRedirectStatus(response.status)) {
    // A copy, because the response's own effective URL is cleared before the target is last used.
    const std::string target = response.getEffectiveUrl();
    if (target.empty()) {
      response.error = HttpError::InvalidRedirect;
      return false;
    }
    int64_t assetTypeId = 0;
    // A null data pointer marks an absent header, unlike an empty one. A value that is not a
    // number leaves the previous id in place.
    const std::string_view assetType = response.getHeader(kAssetTypeIdHeader);
    if (assetType.data() != nullptr && parseSignedInteger(StringSlice(assetType), 10, assetTypeId))
      response.assetTypeId = assetTypeId;
    // Under this policy the redirect is not followed: it is delivered as it is and marked as
    // coming from the cache.
    if (request.getCachePolicy() == 6) {
      response.fromCache = true;
      return false;
    }
    if (!mayRedirectTo(request, target)) {
      response.error = HttpError::InvalidRedirect;
      return false;
    }
    const std::string from = request.getCurrentUrl();
    if (!request.isRedirectAllowed(response.getRedirectCount())) {
      // Delivered as it is; the cache may keep it.
      const HttpResponse answer(response);
      // busy marks the entry as in use while the mutex is released. endUnlocked ends that period
      // and tells whether the entry can still be used.
      entry.busy = true;
      lock.unlock();
      storeInCache(request, answer, from);
      lock.lock();
      if (!endUnlocked(entry, lock) || request.getState() != HttpRequestState::TransferRunning)
        return true;
      // With a limit of 0 and nothing followed yet, the redirect is the expected answer and keeps
      // its OK status. In any other case the chain was cut short and the caller gets
      // TooManyRedirects.
      if (response.getRedirectCount() > 0 || request.getMaxRedirects() != 0)
        response.error = HttpError::TooManyRedirects;
      return false;
    }
    takeRedirect(entry, target, response.fromCache);
    // Copied before the two resets below, so that the cache stores the redirect with the target
    // and origin it arrived with.
    const HttpResponse answer(response);
    // What the cache may answer the target with is its own.
    response.fromCache = false;
    // fillRedirectTarget does not touch a URL that is already set. If this one stayed, a redirect
    // found in the cache for the target would lead back to the same target.
    response.clearEffectiveUrl();
    entry.busy = true;
    lock.unlock();
    storeInCache(request, answer, from);
    // When served, the response now holds the cache's answer for the target, and the loop looks at
    // its status next.
    const bool served = prepareFromCache(request, response, target);
    lock.lock();
    if (!endUnlocked(entry, lock) || request.getState() != HttpRequestState::TransferRunning)
      return true;
    if (!served) {
      // The cache has no answer, so the target goes to the network. The end of that transfer comes
      // back through handleResponse.
      restartTransfer(entry, lock, target);
      return true;
    }
    fillRedirectTarget(request, response);
  }
  return false;
}

// --- Completion on the pool ---------------------------------------------------------------

void HttpClient::postCompletionLocked() {
  // One queued task serves every request completed before it starts; a
  // task busy in a callback has stopped counting, so a callback that waits
  // for another request does not hold that one back.
  if (completionTaskQueued_) return;
  // The caller holds the mutex, and the task needs it to begin, so the task cannot clear
  // completionTaskQueued_ before the next line has set it.
  postTask([this] { processCompletedRequest(); }, false);
  completionTaskQueued_ = true;
}

void HttpClient::processCompletedRequest() {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  Lock lock(mutex_);
  // Cleared before any work, so that a request completing while this task is inside a callback
  // gets a task of its own.
  completionTaskQueued_ = false;
  // The mutex is held at the start and end of each completeNextRequest call, although it is
  // released inside. The loop ends when no request is ready.
  for (int32_t done = 0; completeNextRequest(lock);) {
    // A long run of completions still lets the pool's other tasks take
    // their turn.
    if (++done == kCompletionsPerTask) {
      postCompletionLocked();
      return;
    }
  }
}

// Takes one ended request through to its retry or its callback. Returns false only when none is
// ready; the mutex is held on entry and on return.
bool HttpClient::completeNextRequest(Lock& lock) {
  std::shared_ptr<Entry> entry;
  // Goes through the queue in key order and passes over entries with a streaming delivery under
  // way, so that the completion callback cannot overtake the streamed data. deliverStreamingData
  // asks for completion again when it is done.
  for (const auto& [key, address] : completedRequests_) {
    const auto found = allRequests_.find(address);
    if (found != allRequests_.end() && !found->second->delivering) {
      entry = found->second;
      break;
    }
  }
  if (!entry) return false;
  HttpRequest& request = *entry->request;
  const std::shared_ptr<HttpResponseImpl> response = entry->response;
  const std::string url = request.getCurrentUrl();
  const std::string logUrl = request.getCurrentLogUrl();
  const bool flagsLoaded = Flag::areFlagsLoaded();

  // Comes before the retry decision because the check may turn the response into an error. With
  // the resolve flag off it only logs what it would have done.
  if (flagsLoaded && DFFlag::HttpClientDetectInvalidRangeResponse &&
      request.getStreamingMode() == HttpStreamingMode::NoStreaming)
    checkRangeResponse(request, *response, DFFlag::HttpClientResolveInvalidRangeResponse.get());

  bool mayRetry = true;
  if (flagsLoaded && DFFlag::HttpClientSkipRetryForStreamingRequests &&
      request.getStreamingMode() != HttpStreamingMode::NoStreaming)
    mayRetry = false;
  // For requests that need an API key, a refusal or an abort is final.
  if (request.getRequireApiKey() &&
      (response->error == HttpError::Aborted || response->status == 401 || response->status == 403))
    mayRetry = false;
  // Decided under the client mutex: the retry queue may hand the request
  // back at once, and its re-send must find it waiting.
  const bool retried = mayRetry && retryManager_->applyRetryPolicy(response, url);

  // What the steps after the mutex need of the response, taken now: a
  // retried request's response is reset by its next attempt meanwhile.
  const bool liftsThrottling =
      response->error == HttpError::OK && BackPressureThrottling::liftsThrottling(*response);
  std::vector<std::string> setCookies;
  for (const std::string_view value : response->getHeaderValues("Set-Cookie"))
    setCookies.emplace_back(value);

  std::vector<std::string> redirectRefreshes;
  if (retried) {
    // Set before logging, because logResponse reads the state: a 503 that will be retried goes to
    // the light trace channel and not to the error channel.
    setState(*entry, HttpRequestState::WaitingForRetry);
    logResponse(*entry, response->getBody().size(), logUrl);
  } else {
    setState(*entry, HttpRequestState::Completing);
    redirectRefreshes = std::exchange(response->cachedRedirectTargets, {});
    if (channelOn(DFLog::TrackHttpRequest))
      FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                      "[DFLog::TrackHttpRequest] [httptrack] remove req:%p from allRequests",
                      static_cast<void*>(&request));
    // From here on lookups no longer find the request, so an abort cannot complete it a second
    // time. The local entry pointer keeps it alive until the callback has run.
    allRequests_.erase(&request);
  }
  lock.unlock();

  // A retried request's response belongs to its next attempt already: only
  // the answer a request completes with is stored.
  // Redirects were stored as they were followed or turned down; an error
  // may remove a stored entry (policy 4).
  if (!retried && (response->error != HttpError::OK || !isRedirectStatus(response->status)))
    storeInCache(request, *response, url);
  if (liftsThrottling) throttling_.onRequestSucceeded(url);
  // Runs for retried attempts too, and before the callback, so the caller's next request can
  // already use the new cookies.
  checkForSetCookieHeaders(setCookies, url, request.getContext());
  if (retried) {
    lock.lock();
    wakeWorkerLocked();
    return true;
  }

  response->finish();
  logResponse(*entry, response->getBody().size(), logUrl);
  notifyLogger(request, 1);
  sendCachedRedirectRefreshes(request, std::move(redirectRefreshes));
  dispatchCompletion(request, *response);
  lock.lock();
  // Complete is set only after the callback has returned, so a waitForRequest that returns true
  // means the callback is over.
  setState(*entry, HttpRequestState::Complete);
  wakeWorkerLocked();
  lock.unlock();
  // Notified without the mutex, so that woken waiters can take it at once. It is then locked again
  // for the loop in processCompletedRequest.
  requestDone_.notifyAll();
  lock.lock();
  return true;
}

// Completes a request that local throttling answered without a transfer. There is no retry
// decision, cache write or cookie handling. The address serves only as a lookup key until the
// entry is found, because the request may be gone by the time this runs.
void HttpClient::completeLocallyThrottled(HttpRequest* address, const std::string& key) {
  Lock lock(mutex_);
  const auto found = allRequests_.find(address);
  // Aborted meanwhile: the abort completed it.
  if (found == allRequests_.end() || !found->second->locallyThrottled) return;
  // Takes a share before the erase below, which invalidates the iterator and drops the map's
  // share.
  const std::shared_ptr<Entry> entry = found->second;
  setState(*entry, HttpRequestState::Completing);
  allRequests_.erase(found);
  HttpRequest& request = *entry->request;
  HttpResponseImpl& response = *entry->response;
  response.finish();
  logResponse(*entry, response.getBody().size(), request.getCurrentLogUrl());
  lock.unlock();
  statistics_.recordLocallyThrottled(request.getCurrentLogUrl(), key);
  dispatchCompletion(request, response);
  lock.lock();
  setState(*entry, HttpRequestState::Complete);
  lock.unlock();
  requestDone_.notifyAll();
}

// Compares the response with the Range header that was sent. A 200 means the server ignored the
// range, so the wanted part is cut from the full body; a 206 has to match what was asked for. With
// resolve false the findings are logged and the response stays unchanged.
void HttpClient::checkRangeResponse(HttpRequest& request, HttpResponseImpl& response,
                                    bool resolve) {
  if (response.error != HttpError::OK) return;
  const std::string_view rangeText = request.getHeader("Range");
  if (rangeText.data() == nullptr) return;
  const Http::ByteRange range = Http::parseRangeHeader(rangeText);
  // A range that cannot be parsed gives nothing to compare with, so the response is left alone.
  if (!range.valid) return;
  const std::string rangeCopy(rangeText);
  // These headers describe the body as it was sent. They would be wrong for the cut body and are
  // replaced by new length headers.
  const std::initializer_list<std::string_view> kLengthHeaders = {
      "Content-Range", "Content-Length", "Content-Encoding", "Transfer-Encoding"};
  if (response.status == 200) {
    const uint64_t size = response.getBody().size();
    // For a body of 100 bytes, "bytes=100-" starts past the end and becomes a 416, while
    // "bytes=99-" still yields the last byte. An empty body cannot satisfy a range.
    if (size == 0 || (range.hasFirst && range.first >= size)) {
      FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                      "[DFLog::HttpTraceNew] HttpRequest(#%u %p) %s 416: reqRange=\"%s\" "
                      "bodySize=%llu (range past end of resource)",
                      request.id, static_cast<void*>(&request),
                      resolve ? "synthesized" : "would synthesize", rangeCopy.c_str(),
                      static_cast<unsigned long long>(size));
      if (!resolve) return;
      std::string headers = withoutHeaders(response.getHeaders(), kLengthHeaders);
      headers += "Content-Range: bytes */" + std::to_string(size) + "\r\nContent-Length: 0\r\n";
      response.status = 416;
      response.reasonPhrase = "Range Not Satisfiable";
      response.body = ReadOnlySharedBuffer::emptyBuffer();
      response.headerBlock = ReadOnlySharedBuffer::fromString(std::move(headers));
      return;
    }
    uint64_t start = 0;
    uint64_t length = 0;
    if (range.hasSuffix) {
      // "bytes=-30" of 100 bytes gives length 30 and start 70. A suffix longer than the body, such
      // as "bytes=-500", gives the whole body from 0.
      length = std::min(range.suffixLength, size);
      start = size - length;
    } else {
      start = range.first;
      length = size - start;
      // Both ends are inclusive, hence the 1. Of 100 bytes, "bytes=10-19" gives min(90, 10) = 10
      // bytes, and "bytes=90-199" gives min(10, 110) = 10, cut at the end of the body.
      if (range.hasLast) length = std::min(length, range.last - range.first + 1);
    }
    FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                    "[DFLog::HttpTraceNew] HttpRequest(#%u %p) %s 200->206: reqRange=\"%s\" "
                    "trim=[%llu,%llu) totalBody=%llu",
                    request.id, static_cast<void*>(&request), resolve ? "trimmed" : "would trim",
                    rangeCopy.c_str(), static_cast<unsigned long long>(start),
                    static_cast<unsigned long long>(start + length),
                    static_cast<unsigned long long>(size));
    if (!resolve) return;
    response.body =
        ReadOnlySharedBuffer::fromString(std::string(response.getBody().substr(start, length)));
    std::string headers = withoutHeaders(response.getHeaders(), kLengthHeaders);
    // The last position is inclusive: start 10 and length 10 of 100 bytes are written as "bytes
    // 10-19/100".
    headers += "Content-Range: bytes " + std::to_string(start) + "-" +
               std::to_string(start + length - 1) + "/" + std::to_string(size) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    response.headerBlock = ReadOnlySharedBuffer::fromString(std::move(headers));
    response.status = 206;
    return;
  }
  if (response.status != 206) return;
  const std::string_view contentRangeText = response.getHeader("Content-Range");
  const Http::ContentRange got = Http::parseContentRange(contentRangeText);
  bool matches = got.valid;
  if (matches) {
    if (range.hasSuffix) {
      // The answer to a suffix range can only be judged with the total. For "bytes=-30" and a
      // total of 100, the range 70-99 has the expected 30 bytes.
      matches = got.hasTotal && got.total >= got.last + 1 &&
                got.last - got.first + 1 == std::min(range.suffixLength, got.total);
    } else {
      // The start must be exact, but the server may send less than was asked: for "bytes=0-99", an
      // answer of 0-49 passes and one of 10-99 does not.
      matches = got.first == range.first && (!range.hasLast || got.last <= range.last);
    }
  }
  const uint64_t size = response.getBody().size();
  // The body must be as long as its header says: with "bytes 10-19", 10 bytes give 10 + 10 == 19 +
  // 1.
  if (matches && got.first + size == got.last + 1) return;
  const std::string message = "InvalidRangeResponse: status=206 reqRange=\"" + rangeCopy +
                              "\" gotContentRange=\"" + std::string(contentRangeText) +
                              "\" bodySize=" + std::to_string(size);
  FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                  "[DFLog::HttpTraceNew] HttpRequest(#%u %p) %s", request.id,
                  static_cast<void*>(&request), message.c_str());
  if (!resolve) return;
  // The status stays 206, but the error now stands for the outcome and is what the retry decision
  // and the callback see.
  response.error = HttpError::InvalidRangeResponse;
  response.appendError(message);
}

// Passes Set-Cookie values to up to three places: the cookie jar, the installed handler and the
// platform's cookie store. Values from outside hosts are ignored altogether.
void HttpClient::checkForSetCookieHeaders(const std::vector<std::string>& values,
                                          const std::string& url, HttpContext context) {
  if (values.empty() || Http::isExternalUrl(StringSlice(url))) return;
  if (cookieJar_ && cookieJar_->enabled.load(std::memory_order_acquire)) {
    CookieMap cookies;
    for (const std::string& value : values) {
      // Values that do not parse are skipped. When one response sets the same name twice, the
      // later value wins.
      auto [name, cookie] = Cookie::fromSetCookieHeader(value, url);
      if (cookie) cookies[name] = std::move(cookie);
    }
    if (!cookies.empty()) cookieJar_->setCookies(cookies);
  }
  const bool flagsLoaded = Flag::areFlagsLoaded();
  // The jar above has already been updated; this flag turns off only the two older destinations.
  if (flagsLoaded && FFlag::RemoveCookieProtocolStorage) return;
  const bool platform = context == 0 && HttpCookieProtocol::isEnabled();
  bool toHandler = true;
  bool toPlatform = true;
  // With the flag on, exactly one of the two destinations is chosen: the platform store if it is
  // usable in this context, otherwise the handler. With it off, the handler is called and the
  // platform store is written as well when usable.
  if (flagsLoaded && FFlag::DisableOldCookieManagementSticky) {
    toHandler = !platform;
    toPlatform = platform;
  }
  if (toHandler) {
    TVQ::UniqueLock<TVQ::Mutex> hold(setCookieGuard_);
    if (setCookieHandler_) setCookieHandler_(values, url);
  }
  if (toPlatform && platform) {
    for (const std::string& value : values) {
      if (!HttpCookieProtocol::setCookie(url, value))
        FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                        "[DFLog::HttpTraceError] checkForSetCookieHeaders: "
                        "setCookieFromResponseHeader failed!");
    }
  }
}

// Connects the jar to the transfers' cookie store once. The jar must be in place before the first
// call, because call_once is used up even if there is no jar yet.
void HttpClient::setUpCookieJarBridge() {
  std::call_once(cookieJarBridgeOnce_, [this] {
    if (!cookieJar_) return;
    // The jar's changes go to the store the transfers read their cookies
    // from, each cookie as its own line (its domain, path, expiry and
    // Secure mark), so the store holds what the jar holds.
    const auto store = [](const Cookie& cookie) {
      // Tested for each cookie and not once at connection time, so a change of backend takes
      // effect on the next cookie.
      if (HttpBackend::usesSecondaryBackend()) return;
      // An exception must not escape into the jar's signal and so into the code that set the
      // cookie.
      try {
        setCurlCookie(cookie, 0);
      } catch (const std::exception& error) {
        FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                        "[DFLog::HttpTraceError] cookie jar bridge: %s", error.what());
      }
    };
    // Connected before the existing cookies are copied, so a cookie set in between is not missed.
    // It may be stored twice, which leaves the same entry.
    cookieJarConnection_ = cookieJar_->cookieChanged.connect(store);
    if (cookieJar_->populated.load(std::memory_order_acquire)) cookieJar_->forEachCookie(store);
  });
}

// Writes the trace and audit lines for a response and tells the observers. Retried attempts and
// challenge pauses come through here too, so a request that is retried twice and then completes is
// reported three times.
void HttpClient::logResponse(const Entry& entry, size_t bodySize, const std::string& currentUrl) {
  const HttpRequest& request = *entry.request;
  const HttpResponseImpl& response = *entry.response;
  const double end = Time::now();
  const double elapsedMs = (end - request.sentTime) * 1000.0;
  const bool isError = response.error != HttpError::OK;
  // While the request waits for a retry, an error status is not yet its outcome and does not go to
  // the error channel.
  const bool errorStatus = response.status >= 400 && response.status <= 599 &&
                           request.getState() != HttpRequestState::WaitingForRetry;
  const FLog::Channel& channel =
      isError || errorStatus ? DFLog::HttpTraceError : DFLog::HttpTraceLight;
  const std::string& requested = request.getLogUrl();
  if (channelOn(channel)) {
    char head[160];
    std::snprintf(head, sizeof(head),
                  "HttpResponse(#%u %p) time:%.1fms (net:%.1fms "
                  "timeInRetryQueue:%.1fms)",
                  request.id, static_cast<const void*>(&request), elapsedMs,
                  request.startTime != 0 ? (end - request.startTime) * 1000.0 : 0.0,
                  request.totalRetryWait * 1000.0);
    // After a redirect both URLs are logged, since the status and address belong to the current
    // one and the caller knows the original.
    std::string urlPart = response.getRedirectCount() == 0
                              ? "\"" + requested + "\""
                              : "original: \"" + requested + "\" current: \"" + currentUrl + "\"";
    const char* destroyedMark = isDestroyed() ? " HttpClient::destroyed:1" : "";
    std::string line = head;
    char tail[64];
    if (isError) {
      line += " error:" + std::to_string(static_cast<int32_t>(response.error)) +
              " message:" + response.errorDetails + destroyedMark;
    } else {
      line += "status:" + std::to_string(response.status) + " " + response.reasonPhrase +
              " bodySize:" + std::to_string(bodySize) + (response.fromCache ? " cached:1" : "") +
              destroyedMark;
    }
    std::snprintf(tail, sizeof(tail), " external:%d numberOfTimesRetried:%d",
                  request.isExternal() ? 1 : 0, request.retryAttempt);
    line += " url:{ " + urlPart + " } ip:" + response.remoteAddress + tail;
    if (request.wasQvcChallenged) line += " challengedByQvc";
    if (!request.getProxy().empty()) line += " proxy: \"" + request.getProxy() + "\"";
    FLog::logPrintf(channel.value, channel.name, "[DFLog::%s] %s", channel.name, line.c_str());
  }

  const bool audited = request.getKind() == 4 || request.isExternal();
  if (audited && channelOn(DFLog::NetworkAudit))
    FLog::logPrintf(DFLog::NetworkAudit.value, DFLog::NetworkAudit.name,
                    "[DFLog::NetworkAudit] {\"http\":{\"method\":\"%s\",\"url\":\"%s\",\"asset\":"
                    "\"%d\",\"fromLua\":\"%d\",\"reqDataSize\":\"%zu\",\"respDataSize\":\"%zu\"}}",
                    request.getMethod().c_str(), requested.c_str(), request.getKind() == 4 ? 1 : 0,
                    request.isExternal() ? 1 : 0, request.getBody().size(), bodySize);

  // Skips building the record, which copies part of the body, when nobody listens.
  if (requestCompleted_.empty()) return;
  HttpCompletedRequestInfo info;
  info.method = request.getMethod();
  info.status = response.status;
  info.kind = request.getKind();
  info.elapsedMs = elapsedMs;
  info.url = requested;
  // A negative setting is raised to 0; converted directly to size_t it would become a huge number
  // and copy the whole body. The default keeps at most the first 500 bytes.
  const size_t keep = static_cast<size_t>(std::max(0, DFInt::MaxHttpResultResponseSize.get()));
  info.bodyPrefix = std::string(response.getBody().substr(0, keep));
  requestCompleted_(info);
}

// Runs the caller's callback and records statistics around it. Both completion paths call it
// without the client mutex, so a callback may send, wait for or abort other requests.
void HttpClient::dispatchCompletion(HttpRequest& request, HttpResponseImpl& response) {
  // Moved out and cleared, so it cannot run a second time and whatever it captured is released
  // when this method returns.
  HttpCompletionCallback callback = std::move(response.callback);
  response.callback = {};
  if (request.traceHook) request.traceHook->onComplete(response.error, response.status);
  // Taken before the callback, which may take the body.
  HttpRequestStatsRecord record;
  const bool counted = statistics_.beginRequestRecord(request, response, record);
  // A failure a network change may explain: the probe hook, when one is
  // installed, tells how long ago the network changed, and may take the
  // record to post with its probe's answer.
  bool toProbe = false;
  if (counted && Http::isNetworkChangeError(response.error)) {
    if (const std::shared_ptr<HttpNetworkProbeHook> probe = Http::acquireNetworkProbeHook()) {
      if (const std::optional<double> since = probe->timeSinceNetworkChange()) {
        record.msSinceNetworkChange = *since * 1000.0;
        record.hasNetworkChange = true;
      }
      toProbe = Flag::areFlagsLoaded() && DFFlag::EnableNetworkChangeProbeTelemetryAnnotations;
    }
  }
  const double start = Time::now();
  if (callback) {
    try {
      // When retries run out of time, the caller gets the last real answer and not the timeout: if
      // an earlier attempt ended with a 503 and the next one timed out, the callback sees the 503
      // with its own error value.
      if (response.error == HttpError::Timedout && request.previousResponse) {
        HttpResponse& previous = *request.previousResponse;
        callback(previous.error, previous);
      } else {
        callback(response.error, response);
      }
    } catch (const std::exception& error) {
      // A throwing callback must not take the pool's worker down, nor leave
      // the request short of its completion.
      FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                      "[DFLog::HttpTraceError] HttpRequest(#%u %p) callback threw: %s", request.id,
                      static_cast<void*>(&request), error.what());
    }
  }
  const double callbackSeconds = Time::now() - start;
  if (channelOn(DFLog::HttpTraceNew))
    FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                    "[DFLog::HttpTraceNew] Callback handler for HttpResponse(#%u url:%s) callback "
                    "time: %.1fms",
                    request.id, request.getLogUrl().c_str(), callbackSeconds * 1000.0);
  if (counted) {
    record.callbackSeconds = callbackSeconds;
    if (toProbe) {
      // Only while the hook is still there: one removed meanwhile never
      // gets the record, which is reported at once instead.
      if (const std::shared_ptr<HttpNetworkProbeHook> probe = Http::acquireNetworkProbeHook()) {
        // The hook now owns the record and reports it. The return keeps it from being recorded a
        // second time below.
        probe->acceptRecord(std::make_unique<HttpProbeRecordJob>(std::move(record), probeSink_));
        return;
      }
    }
    statistics_.recordRequest(std::move(record));
  }
}

// --- Streaming -------------------------------------------------------------------------------

void HttpClient::onStreamingData(HttpRequest& request, std::string data, bool isHeaderBlock) {
  Lock lock(mutex_);
  Entry* entry = findEntry(&request);
  if (entry == nullptr) return;
  std::string& pending = isHeaderBlock ? entry->pendingHeaders : entry->pendingBody;
  if (pending.empty())
    pending = std::move(data);
  else
    pending += data;
  entry->lastDataTime = Time::now();
  // One task at a time keeps the pieces in order and the callbacks from overlapping. The flag also
  // holds back the completion of the request.
  if (entry->delivering) return;
  entry->delivering = true;
  HttpRequest* address = &request;
  // The address alone does not identify the send, so the task compares this id as well.
  const uint32_t id = request.id;
  postTask([this, address, id] { deliverStreamingData(address, id); }, false);
}

// Takes what has gathered under the mutex, then calls the streaming callback without it. The
// address is looked up before it is used, since the request may have been freed while the task was
// queued.
void HttpClient::deliverStreamingData(HttpRequest* address, uint32_t id) {
  Lock lock(mutex_);
  const auto found = allRequests_.find(address);
  // Gone, aborted, or sent again since (the task is the aborted send's).
  if (found == allRequests_.end() || found->first->id != id || address->aborted) return;
  // Held for the whole delivery: an abort meanwhile must not free the
  // request under its own callback.
  const std::shared_ptr<Entry> entry = found->second;
  ReadOnlySharedBuffer::Ptr headers;
  ReadOnlySharedBuffer::Ptr body;
  if (!entry->pendingHeaders.empty())
    headers = ReadOnlySharedBuffer::fromString(std::exchange(entry->pendingHeaders, {}));
  if (!entry->pendingBody.empty())
    body = ReadOnlySharedBuffer::fromString(std::exchange(entry->pendingBody, {}));
  // Read under the mutex; it goes along with the headers, while the body call passes 0 as its
  // status.
  const int32_t status = entry->response->status;
  HttpRequest::StreamingCallback callback = entry->request->getStreamingCallback();
  lock.unlock();

  if (callback) {
    // Headers and body are passed in separate calls, headers first, each with an empty buffer in
    // the other's place.
    if (headers) {
      ++entry->deliveries;
      callback(headers, ReadOnlySharedBuffer::emptyBuffer(), status);
    }
    if (body) {
      ++entry->deliveries;
      callback(ReadOnlySharedBuffer::emptyBuffer(), body, 0);
    }
  }

  lock.lock();
  // Aborted meanwhile (and perhaps sent again): the entry is no longer the
  // request's.
  if (findEntry(address) != entry.get()) return;
  // More arrived during the callback. delivering stays true and a new task takes over, so the pool
  // can run other work in between.
  if (!entry->pendingHeaders.empty() || !entry->pendingBody.empty()) {
    postTask([this, address, id] { deliverStreamingData(address, id); }, false);
    return;
  }
  entry->delivering = false;
  // If the transfer ended during the delivery, completeNextRequest passed this entry over, and its
  // task may have finished. Without this call the request could stay uncompleted.
  if (entry->request->getState() == HttpRequestState::TransferEnded) postCompletionLocked();
}

// --- Waiting, priorities, delays ---------------------------------------------------------------

bool HttpClient::waitForRequest(const std::shared_ptr<HttpRequest>& request, int32_t timeoutMs) {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  Lock lock(mutex_);
  if (request->getState() == HttpRequestState::Complete) return true;
  // A timeout of 0 only asks for the state. A request that was not sent yet has nothing under way
  // to wait for.
  if (timeoutMs == 0 || request->getState() == HttpRequestState::New) return false;
  // Negative means no limit. Otherwise milliseconds become microseconds, so 250 adds 250000, and
  // the cast before the multiplication keeps large values from overflowing 32 bits.
  const uint64_t deadline =
      timeoutMs < 0 ? TVQ::getInfiniteDeadline()
                    : TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(timeoutMs) * 1000;
  return requestDone_.waitUntilLocked(
      lock, deadline, [&] { return request->getState() == HttpRequestState::Complete; });
}

void HttpClient::setPriority(const std::shared_ptr<HttpRequest>& request, float priority) {
  Lock lock(mutex_);
  // A NaN must not reach the queue key, because it has no place in the order and would break
  // lookups.
  if (!std::isfinite(priority) || priority < 0) priority = HttpRequest::kDefaultPriority;
  const float old = request->getPriority();
  if (old == priority) return;
  request->setPriority(priority);
  Entry* entry = findEntry(request.get());
  const uint32_t state = request->getState();
  // In other states no queue position has to be updated, and the new value stored above is enough.
  if (entry == nullptr || entry->queue == nullptr ||
      (state != HttpRequestState::Queued && state != HttpRequestState::TransferEnded))
    return;
  const char* name = "completedRequests";
  if (entry->queue == &pausedRequests_)
    name = "pausedRequests";
  else if (entry->queue == &queuedRequestsCacheChecks_)
    name = "queuedRequestsCacheChecks";
  else if (entry->queue == &queuedIndefiniteRequests_)
    name = "queuedIndefiniteRequests";
  else if (state == HttpRequestState::Queued)
    name = "queuedRequests";
  // zeroPriorityQueued_ counts the queued entries whose key has priority 0. It goes down by the
  // old key here and up by the new one after the move.
  if (state == HttpRequestState::Queued && entry->key.priority == 0.0f) --zeroPriorityQueued_;
  if (channelOn(DFLog::TrackHttpRequest))
    FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                    "[DFLog::TrackHttpRequest] [httptrack] new priority (%f => %f) req:%p from %s",
                    static_cast<double>(old), static_cast<double>(priority),
                    static_cast<void*>(request.get()), name);
  Queue& queue = *entry->queue;
  // The priority is part of the sort key, so the entry has to leave the queue before its key
  // changes and be inserted anew. The id keeps keys of equal priority distinct.
  queue.erase(entry->position);
  entry->key = QueueKey{priority, request->id};
  entry->position = queue.emplace(entry->key, request.get()).first;
  if (state == HttpRequestState::Queued && priority == 0.0f) ++zeroPriorityQueued_;
  wakeWorkerLocked();
}

void HttpClient::setRoundTripDelays(int32_t perRoundTripMs, int32_t constantMs) {
  Lock lock(mutex_);
  perRoundTripDelayMs_ = perRoundTripMs;
  constantDelayMs_ = constantMs;
}

// Works out the artificial delay for a request to a platform host; other hosts get 0.
int64_t HttpClient::getSimulatedDelayMs(HttpRequest& request) {
  // Called on the network thread with the client mutex held.
  int64_t perRoundTrip = perRoundTripDelayMs_;
  int64_t constant = constantDelayMs_;
  // If either flag is set, both configured values are replaced: flags of 50 and 0 give 50 per
  // round trip and no constant part, whatever setRoundTripDelays was given.
  if (Flag::areFlagsLoaded() && (DFInt::CLI55145CliPopOverrideRttMs.get() != 0 ||
                                 DFInt::CLI55145PopDcOverrideRttMs.get() != 0)) {
    perRoundTrip = DFInt::CLI55145CliPopOverrideRttMs.get();
    constant = DFInt::CLI55145PopDcOverrideRttMs.get();
  }
  if (perRoundTrip == 0 && constant == 0) return 0;
  if (!Http::isPlatformUrl(Url(StringSlice(request.getCurrentUrl())))) return 0;
  int64_t roundTrips = 1;
  // A new connection costs more round trips. With a TLS class of 1, 50 ms per round trip and a
  // constant of 10, it is delayed by 3 * 50 + 10 = 160 ms, and a reused one by 60 ms.
  if (request.isNewConnection() == 1) roundTrips = request.getTlsClass() + 2;
  const int64_t delay = roundTrips * perRoundTrip + constant;
  if (channelOn(DFLog::HttpTrace))
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] HttpRequest(#%u %p) roundtrips: %ld delayMs: %ld",
                    request.id, static_cast<void*>(&request), static_cast<long>(roundTrips),
                    static_cast<long>(delay));
  return delay;
}

// Creates the pool on first use. Later calls take the atomic pointer without locking; its release
// store pairs with the acquire load, so a caller that sees the pointer also sees the finished
// pool.
ThreadPool* HttpClient::getThreadPool() {
  if (ThreadPool* pool = threadPoolPointer_.load(std::memory_order_acquire)) return pool;
  Lock lock(mutex_);
  // A pool another caller made meanwhile is the one to use: replacing it
  // would destroy a pool whose tasks may be running.
  if (!threadPool_) {
    threadPool_ = std::make_unique<ThreadPool>("HttpThreadPool", 1, 3, 0);
    threadPoolPointer_.store(threadPool_.get(), std::memory_order_release);
  }
  return threadPool_.get();
}

// --- Send with retry ------------------------------------------------------------------------

HttpRetrySchedule::HttpRetrySchedule(std::vector<double> delays, std::vector<int32_t> codes)
    : delay_([delays = std::move(delays), codes = std::move(codes)](const HttpResponse& response,
                                                                    uint32_t attempt) {
        // Attempts count from 0 and index the delays, so the list's length is the number of
        // retries. With delays {1, 5}, attempts 0 and 1 are retried after 1 and 5, and attempt 2
        // is the last. A negative result means stop.
        if (attempt >= delays.size()) return -1.0;
        if (response.error == HttpError::Aborted) return -1.0;
        if (response.error != HttpError::OK) return delays[attempt];
        if (response.status >= 500 || response.status == 408) return delays[attempt];
        // The extra codes widen the set of retried statuses, for instance by 429; statuses from
        // 500 up and 408 are covered without being listed.
        if (std::find(codes.begin(), codes.end(), response.status) != codes.end())
          return delays[attempt];
        return -1.0;
      }) {}

namespace {

// State shared by all attempts of one send. The request callback and the timer each hold a share,
// so it lives as long as either is pending.
struct RetryChain {
  HttpClient::RequestFactory factory;
  HttpRetrySchedule::DelayFunction delay;
  HttpCompletionCallback completion;
  double argument = 0;
};

// Gives the caller an Aborted response when there is no request to take one from, so that the
// completion still runs.
void completeAborted(const std::shared_ptr<RetryChain>& chain) {
  const auto response = std::make_shared<HttpResponse>(nullptr);
  response->error = HttpError::Aborted;
  response->finish(std::string_view());
  chain->completion(HttpError::Aborted, *response);
}

// Sends one attempt and, if the schedule asks for it, starts a timer for the next. Each attempt
// has its own request from the factory; a null one ends the chain, even after earlier attempts
// have had an answer.
void runAttempt(const std::shared_ptr<RetryChain>& chain, uint32_t attempt) {
  const std::shared_ptr<HttpRequest> request = chain->factory(attempt, chain->argument);
  if (!request) {
    completeAborted(chain);
    return;
  }
  // The client's own retries are turned off, or they would multiply with those of the chain.
  request->setRetry(false);
  HttpClient::sendRequest(request, [chain, attempt](HttpError error, HttpResponse& response) {
    const double delay = chain->delay(response, attempt);
    // Written this way round so that a NaN delay ends the chain as well as a negative one.
    if (!(delay >= 0)) {
      chain->completion(error, response);
      return;
    }
    // Keeps the response alive past this callback, because the timer may have to deliver it. The
    // minimum of 0.02 below puts a pause between attempts even when the schedule says 0.
    const std::shared_ptr<HttpResponse> last = response.shared_from_this();
    Timer::createOneShot(
        [chain, attempt, last](Timer&) {
          // Checked when the timer fires and not when it is set, because the client may shut down
          // in between.
          if (HttpClient::tryGet() && !HttpClient::isShutdown()) {
            runAttempt(chain, attempt + 1);
          } else {
            // No client to retry with: the caller still learns how the
            // chain ended.
            chain->completion(last->error, *last);
          }
        },
        std::max(delay, 0.02));
  });
}

}  // namespace

// Sends a request and repeats it by the given schedule. The completion is called when the schedule
// stops, the factory returns no request or the client is gone; answers in between are not
// reported. The argument is passed unchanged to each factory call, next to the attempt number.
void HttpClient::sendWithRetry(RequestFactory factory, const HttpRetrySchedule& schedule,
                               HttpCompletionCallback completion, double argument) {
  auto chain = std::make_shared<RetryChain>();
  chain->factory = std::move(factory);
  chain->delay = schedule.function();
  chain->completion = std::move(completion);
  chain->argument = argument;
  runAttempt(chain, 0);
}

}  // namespace ZVT
