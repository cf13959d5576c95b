// The client's side of its disk cache: the cache check of a queued request
// on the network thread (a fresh stored answer completes it without a
// transfer, stored redirects are followed while the limit allows), storing
// the answers a request completes with or is redirected by, the background
// refresh of the redirects a request followed from the cache, the
// asynchronous writer that a background worker drains one entry per task,
// and the entry operations the HTTP cache reaches the store through, so
// that every access respects the client's shutdown, its asset refetch
// list, its writer and its statistics.
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/random.h"
#include "base/runtime/string_slice.h"
#include "storage/zvt_storage.h"
#include "base/tasks/profiler.h"
#include "net/cache/asset_refetch_list.h"
#include "net/cache/cache_entry.h"
#include "net/cache/cache_files.h"
#include "net/cache/cache_result.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/cdn_metadata_cache.h"
#include "net/cache/http_cache_key.h"
#include "net/cache/http_redirect_cache.h"
#include "net/http/request/header_text.h"
#include "net/http/client/http_cache_cleanup.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_client_entry.h"

namespace ZVT {

namespace {

using HttpClientInternal::isRedirectStatus;

// The cache policy of a background refresh: the stored entry is never
// served to it.
constexpr int32_t kRefreshCachePolicy = 4;

ReadOnlySharedBuffer::Ptr copyOf(std::string_view part) {
  return ReadOnlySharedBuffer::fromString(std::string(part));
}

bool refetchListActive() {
  return Flag::areFlagsLoaded() && FFlag::HttpCacheForcedAssetEviction.get();
}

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
    return cacheResult_->prepare(request, response, url);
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
  // A queued answer comes back through writeCacheAsync, which posts its
  // drain.
  try {
    cacheResult_->updateCache(request, answer, url);
  } catch (const std::exception& error) {
    // The request's caller never learns of it: the answer is delivered
    // all the same.
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] Cache update failed: %s", error.what());
  }
}

std::shared_ptr<HttpCache::HttpCacheAsyncWriter> HttpClient::getCacheAsyncWriter() {
  Lock lock(mutex_);
  return cacheWriter_;
}

TVQ::SharedMutex& HttpClient::cacheLock() { return cacheResult_->cacheLock(); }

ZvtStorage::StorageInterface* HttpClient::getCacheStore(const char* caller) {
  if (cacheStore_ != nullptr) return cacheStore_;
  if (cacheInFiles_.load()) return nullptr;
  return ZvtStorage::ZvtStorage::getStorageInterface(caller);
}

void HttpClient::countCacheLookup(bool fromPending) { statistics_.countCacheLookup(fromPending); }

void HttpClient::writeCacheAsync(const HttpCacheKey& key,
                                 std::shared_ptr<const HttpCache::CacheEntry> entry) {
  std::shared_ptr<HttpCache::HttpCacheAsyncWriter> writer;
  {
    Lock lock(mutex_);
    if (!cacheWriter_ || isShuttingDown()) return;
    writer = cacheWriter_;
  }
  if (entry) {
    const uint64_t size = entry->serializedSize();
    writer->writeCache(key, std::move(entry));
    if (Flag::areFlagsLoaded() && DFFlag::HttpCacheCleanScheduleBasedOnBytes)
      cacheCleanup_.bytesSinceCleanup.fetch_add(size, std::memory_order_relaxed);
  } else {
    writer->remove(key);
  }
  Lock lock(mutex_);
  postCacheDrainLocked();
}

void HttpClient::updateCache(const HttpCacheKey& key) {
  if (isShuttingDown()) return;
  HttpCacheKey removal = key;
  if (removal.category == 0) removal.category = HttpCacheKey::kDefaultCategory;
  writeCacheAsync(removal, nullptr);
}

void HttpClient::invalidateCacheEntry(const HttpCacheKey& key) { cacheResult_->invalidate(key); }

// --- The HTTP cache's entry operations -----------------------------------------------------

bool HttpClient::readCache(const HttpCacheKey& key, uint32_t* status,
                           ReadOnlySharedBuffer::Ptr* body, std::string* url, int32_t* checkVersion,
                           ReadOnlySharedBuffer::Ptr* headers) {
  if (isShuttingDown()) return false;
  if (refetchListActive() && refetchList_->shouldRefetch(key)) return false;
  const HttpCache::CacheEntry::Ptr entry =
      HttpCache::CacheEntry::open(key, std::nullopt, body == nullptr, *this).entry;
  if (!entry) return false;
  // Entries made before the current check version are sent to the network
  // now and then, so that a changed answer replaces them.
  if (entry->getCheckVersion() < static_cast<uint32_t>(DFInt::HttpCacheCheckVersion.get()) &&
      static_cast<int64_t>(Random::getGlobalUInt32() % 10000) <
          DFInt::HttpCacheRefreshHundredthsPercent.get())
    return false;

  ReadOnlySharedBuffer::Ptr bodyPart;
  ReadOnlySharedBuffer::Ptr headerPart;
  if (Flag::areFlagsLoaded() && FFlag::HttpCacheEntryUseSharedPtr) {
    if (body != nullptr) bodyPart = entry->getBodyBuffer();
    if (headers != nullptr) headerPart = entry->getHeadersBuffer();
  } else {
    try {
      if (body != nullptr) bodyPart = copyOf(entry->getBody());
      if (headers != nullptr) headerPart = copyOf(entry->getHeaders());
    } catch (const std::bad_alloc&) {
      FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                      "[DFLog::HttpTraceError] Failed to allocated %zu bytes for headers and %zu "
                      "bytes for body",
                      headers != nullptr ? entry->getHeaders().size() : size_t{0},
                      body != nullptr ? entry->getBody().size() : size_t{0});
      return false;
    }
  }
  if (url != nullptr) url->assign(entry->getUrl());
  if (body != nullptr) *body = std::move(bodyPart);
  if (headers != nullptr) *headers = std::move(headerPart);
  if (status != nullptr) *status = entry->getStatus();
  if (checkVersion != nullptr) *checkVersion = static_cast<int32_t>(entry->getCheckVersion());

  const bool redirect = entry->isRedirect();
  if (redirect && Flag::areFlagsLoaded() && DFFlag::HttpUncompressedSize) {
    const std::string_view value =
        Http::findHeaderValue(entry->getHeaders(), HttpCache::kUncompressedSizeHeader);
    int64_t size = 0;
    if (value.data() != nullptr && parseSignedInteger(StringSlice(value), 10, size)) {
      cacheResult_->cdnMetadataCache().putIfValid(entry->getUrl(), size);
    }
  }
  if (body != nullptr) statistics_.recordCacheAccess(false, key, entry->getBody().size(), redirect);
  return true;
}

bool HttpClient::storeCacheEntry(const HttpCacheKey& key, const char* url, size_t urlLength,
                                 uint32_t status, const ReadOnlySharedBuffer::Ptr& headerBuffer,
                                 const ReadOnlySharedBuffer::Ptr& bodyBuffer) {
  if (isShuttingDown()) return false;
  const std::string_view entryUrl = url != nullptr ? std::string_view(url, urlLength) : "";
  if (!HttpCache::CacheEntry::write(key, entryUrl, status, headerBuffer, bodyBuffer, *this))
    return false;
  // The fresh answer is in: the asset's entries serve again.
  if (refetchListActive()) refetchList_->markRefetched(key);
  const uint64_t size = bodyBuffer != nullptr ? bodyBuffer->size() : 0;
  statistics_.recordCacheAccess(true, key, size, HttpCache::isRedirectStatus(status));
  return true;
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
  // One drain at a time, one item per task: the background queue gives
  // way to completions between two writes.
  if (drainInProgress_.fetch_add(1) != 0) {
    drainInProgress_.fetch_sub(1);
    return;
  }
  bool performed = false;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(writer->lock());
    performed = writer->processOne(lock);
  }
  drainInProgress_.fetch_sub(1);
  // A write queued while this task ran had its own task turned away above:
  // this one hands on, so that nothing is left queued.
  if (!performed && writer->pendingCount() == 0) return;
  Lock lock(mutex_);
  postCacheDrainLocked();
}

// --- Background refreshes ---------------------------------------------------------------

void HttpClient::sendCachedRedirectRefreshes(const HttpRequest& completed,
                                             std::vector<std::string> urls) {
  if (urls.empty() || isShuttingDown()) return;
  const std::string assetType(completed.getHeader(HttpCacheKey::kAssetTypeHeader));
  const std::string accept(completed.getHeader(HttpCacheKey::kAcceptHeader));
  const std::string moderationKey(completed.getHeader(HttpCacheKey::kModerationAccessKeyHeader));
  for (const std::string& url : urls) {
    const std::shared_ptr<HttpRequest> refresh = HttpRequest::create(completed.getContext());
    if (!refresh) return;
    refresh->setUrl(StringSlice(url));
    // The same cache entry as the completed request's: the key's headers
    // and category.
    refresh->setHeader(HttpCacheKey::kAssetTypeHeader, assetType);
    if (!accept.empty()) refresh->setHeader(HttpCacheKey::kAcceptHeader, accept);
    if (!moderationKey.empty())
      refresh->setHeader(HttpCacheKey::kModerationAccessKeyHeader, moderationKey);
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
