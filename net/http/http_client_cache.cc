// The client's side of its disk cache: the cache check of a queued request
// on the network thread (a fresh stored answer completes it without a
// transfer, stored redirects are followed while the limit allows), storing
// the answers a request completes with or is redirected by, the background
// refresh of the redirects a request followed from the cache, and the
// asynchronous writer that a background worker drains one entry per task.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "base/tasks/profiler.h"
#include "net/cache/cache_result.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_front.h"
#include "net/cache/http_cache_key.h"
#include "net/http/http_client.h"
#include "net/http/http_client_entry.h"

namespace ZVT {

namespace {

using HttpClientInternal::isRedirectStatus;

// The cache policy of a background refresh: the stored entry is never
// served to it.
constexpr int32_t kRefreshCachePolicy = 4;

}  // namespace

// --- The cache check (network thread) ---------------------------------------------------

void HttpClient::serveCacheChecks(Lock& lock) {
  while (!queuedRequestsCacheChecks_.empty()) {
    const auto first = queuedRequestsCacheChecks_.begin();
    const auto found = allRequests_.find(first->second);
    if (found == allRequests_.end() || found->second->queue != &queuedRequestsCacheChecks_) {
      queuedRequestsCacheChecks_.erase(first);
      continue;
    }
    // Leaves the check queue whatever happens: to the network's queue, to
    // the transfer-ended state, or out of the client when aborted meanwhile.
    const std::shared_ptr<Entry> entry = found->second;
    serveCacheCheck(*entry, lock);
  }
}

void HttpClient::serveCacheCheck(Entry& entry, Lock& lock) {
  HttpRequest& request = *entry.request;
  HttpResponseImpl& response = *entry.response;
  std::string url = request.getCurrentUrl();
  entry.busy = true;
  lock.unlock();
  response.fromCache = false;
  bool served = prepareFromCache(request, response, url);
  // A stored redirect is followed to the next stored answer while the
  // request's redirect limit allows; the first target the cache cannot
  // answer goes to the network.
  while (served) {
    fillRedirectTarget(request, response);
    const std::string target = response.getEffectiveUrl();
    if (!isRedirectStatus(response.status) || target.empty() ||
        !request.isRedirectAllowed(response.getRedirectCount()) || !mayRedirectTo(request, target))
      break;
    lock.lock();
    if (!endUnlocked(entry, lock) || request.getState() != HttpRequestState::Queued) return;
    takeRedirect(entry, target, true);
    entry.busy = true;
    lock.unlock();
    response.fromCache = false;
    response.clearEffectiveUrl();
    url = target;
    served = prepareFromCache(request, response, url);
  }
  // Cache policy 6 never goes to the network: unanswered, it completes as
  // it is.
  const bool toNetwork = !served && request.getCachePolicy() != 6;
  if (toNetwork) {
    response.status = -1;
    response.body = ReadOnlySharedBuffer::emptyBuffer();
    response.clearEffectiveUrl();
  }
  lock.lock();
  if (!endUnlocked(entry, lock) || request.getState() != HttpRequestState::Queued ||
      entry.queue != &queuedRequestsCacheChecks_)
    return;
  if (toNetwork) {
    entry.queue->erase(entry.position);
    request.cacheCheck = false;
    Queue& queue = queueFor(entry);
    entry.position = queue.emplace(entry.key, &request).first;
    entry.queue = &queue;
    return;
  }
  setState(entry, HttpRequestState::TransferRunning);
  response.error = HttpError::OK;
  handleResponse(entry, lock);
}

bool HttpClient::prepareFromCache(HttpRequest& request, HttpResponseImpl& response,
                                  const std::string& url) {
  if (request.getCachePolicy() == 0 || isShuttingDown()) return false;
  try {
    return HttpCache::CacheResult::prepare(*cacheFront_, request, response, url);
  } catch (const std::exception& error) {
    // A stored entry that cannot be read is a miss.
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] HttpRequest(#%u %p) cache read failed: %s", request.id,
                    static_cast<void*>(&request), error.what());
    return false;
  }
}

// --- Storing answers ----------------------------------------------------------------------

void HttpClient::storeInCache(const HttpRequest& request, const HttpResponse& answer,
                              const std::string& url) {
  if (request.getCachePolicy() == 0 || isShuttingDown()) return;
  bool stored = false;
  try {
    stored = HttpCache::CacheResult::updateCache(*cacheFront_, request, answer, url);
  } catch (const std::exception& error) {
    // The request's caller never learns of it: the answer is delivered
    // all the same.
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] Cache update failed: %s", error.what());
  }
  if (!stored) return;
  Lock lock(mutex_);
  postCacheDrainLocked();
}

std::shared_ptr<HttpCache::HttpCacheAsyncWriter> HttpClient::getCacheAsyncWriter() {
  Lock lock(mutex_);
  return cacheWriter_;
}

void HttpClient::writeCacheAsync(const HttpCacheKey& key, ReadOnlySharedBuffer::Ptr content) {
  std::shared_ptr<HttpCache::HttpCacheAsyncWriter> writer;
  {
    Lock lock(mutex_);
    if (!cacheWriter_ || isShuttingDown()) return;
    writer = cacheWriter_;
  }
  if (content)
    writer->writeCache(key, std::move(content));
  else
    writer->invalidate(key);
  Lock lock(mutex_);
  postCacheDrainLocked();
}

void HttpClient::postCacheDrainLocked() {
  // Once destroy has dropped the writer and the workers, nothing is left
  // to drain or to drain with.
  if (!cacheWriter_ || destroyed_.load()) return;
  postTask([this] { drainCacheWriter(); }, true);
}

void HttpClient::drainCacheWriter() {
  static const MicroProfileTimerToken token =
      Profiler::getToken("Network", "HttpClient::drainCacheWriter", 0, 0);
  const Profiler::ScopedTimer scope(token);
  const std::shared_ptr<HttpCache::HttpCacheAsyncWriter> writer = getCacheAsyncWriter();
  if (!writer) return;
  // One drain at a time, one entry per task: the background queue gives
  // way to completions between two writes.
  if (drainInProgress_.fetch_add(1) != 0) {
    drainInProgress_.fetch_sub(1);
    return;
  }
  const bool wrote = writer->processOne();
  drainInProgress_.fetch_sub(1);
  // A write queued while this task ran had its own task turned away above:
  // this one hands on, so that nothing is left queued.
  if (!wrote && writer->pendingCount() == 0) return;
  Lock lock(mutex_);
  postCacheDrainLocked();
}

// --- Background refreshes ---------------------------------------------------------------

void HttpClient::sendCachedRedirectRefreshes(const HttpRequest& completed,
                                             std::vector<std::string> urls) {
  if (urls.empty() || isShuttingDown()) return;
  const std::string assetType(completed.getHeader(HttpCacheKey::kAssetTypeHeader));
  const std::string accept(completed.getHeader(HttpCacheKey::kAcceptHeader));
  const std::string language(completed.getHeader(HttpCacheKey::kAcceptLanguageHeader));
  for (const std::string& url : urls) {
    const std::shared_ptr<HttpRequest> refresh = HttpRequest::create(completed.getContext());
    if (!refresh) return;
    refresh->setUrl(StringSlice(url));
    // The same cache entry as the completed request's: the key's headers
    // and category.
    refresh->setHeader(HttpCacheKey::kAssetTypeHeader, assetType);
    if (!accept.empty()) refresh->setHeader(HttpCacheKey::kAcceptHeader, accept);
    if (!language.empty()) refresh->setHeader(HttpCacheKey::kAcceptLanguageHeader, language);
    refresh->setCacheCategory(completed.getCacheCategory());
    // Sent on the completed request's behalf: no more trusted than it was.
    refresh->setExternal(completed.isExternal());
    refresh->setFacadeMark(completed.hasFacadeMark());
    refresh->setCachePolicy(kRefreshCachePolicy);
    refresh->setMaxRedirects(0);
    refresh->backgroundFetch = true;
    submit(refresh, [](HttpError, HttpResponse&) {});
  }
}

}  // namespace ZVT
