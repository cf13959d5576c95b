// CacheResult: the HTTP client's cache front end, one per client, made in
// the client's constructor and kept for its life. Before a request goes to
// the network the client calls prepare, which answers it from the redirect
// cache or the stored entry, or arms a revalidation; when an answer
// arrives it calls updateCache, which records redirects and stores or
// drops the stored copy. What each does is the request's cache policy:
//
//   0      nothing
//   1      serve any redirect record or stored entry; store answers
//   4      serve only a network redirect's record, never the stored entry;
//          an answer neither 200 nor a redirect removes the stored entry
//   5      revalidate: If-Modified-Since from the stored copy; store
//   6      as 1, but nothing is stored (nor sent, the client's rule)
//   other  serve a network redirect's record or a stored 200; store
//
// Entries are reached only through the owning client's cache operations
// (ICacheClient: readCache, storeCacheEntry, updateCache), which count
// them, honour the refetch list and the client's shutdown.
//
// What is cached at all: a GET without a body, a "Range", an
// "Authorization" header, a bearer or grants token, with content decoding
// on; of its 200 answers only those without "Set-Cookie", without
// "Cache-Control: no-store" and whose "Vary" names no request header beyond
// the key's (and "Accept-Encoding", since bodies are stored decoded). A
// request that could not be answered the same way twice (a body, a
// session, another representation) never meets a stored answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/data/shared_buffer.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "net/cache/cache_files.h"
#include "net/cache/cdn_metadata_cache.h"
#include "net/cache/http_cache_key.h"
#include "net/cache/http_redirect_cache.h"

namespace ZVT {
class HttpRequest;
class HttpResponse;
class HttpResponseImpl;
}  // namespace ZVT

namespace ZVT::HttpCache {

class CacheResult {
 public:
  // Acquires the CDN metadata cache and the redirect cache.
  explicit CacheResult(ICacheClient& client);
  ~CacheResult();
  CacheResult(const CacheResult&) = delete;
  CacheResult& operator=(const CacheResult&) = delete;

  // Whether the request's answers may be served from or stored in the
  // cache at all (policy aside).
  static bool isCacheableRequest(const HttpRequest& request);

  // Before the request goes to the network for `url`: serves it from the
  // cache (response.fromCache, with a redirect's target as the effective
  // URL) or, under policy 5, arms a revalidation. True when served.
  bool prepare(HttpRequest& request, HttpResponseImpl& response, std::string_view url);
  // An answer for `url` arrived: records a redirect, stores or removes the
  // stored copy. Failures are logged, never thrown.
  void updateCache(const HttpRequest& request, const HttpResponse& response, std::string_view url);
  // Forgets the key's redirect and removes its stored entry; the second
  // removes the stored entry only.
  void invalidate(const HttpCacheKey& key);
  void invalidateStored(const HttpCacheKey& key);

  HttpRedirectCache& redirectCache() { return *redirects_; }
  CdnMetadataCache& cdnMetadataCache() { return *cdnMetadata_; }
  // The client's cache lock: readers of the files in the cache folder hold
  // it shared; the disk-cache cleanup holds it exclusively around each
  // removal, so that no file vanishes mid-read.
  TVQ::SharedMutex& cacheLock() { return cacheLock_; }

 private:
  void revalidate(HttpRequest& request, HttpResponseImpl& response, const HttpCacheKey& key);
  void serve(HttpRequest& request, HttpResponseImpl& response, const HttpCacheKey& key,
             std::string_view url);
  void storeAnswer(const HttpRequest& request, const HttpResponse& response,
                   const HttpCacheKey& key);

  SubsystemHandle<CdnMetadataCache> cdnMetadata_;
  ICacheClient& client_;
  SubsystemHandle<HttpRedirectCache> redirects_;
  TVQ::SharedMutex cacheLock_{"AssetCacheGuard"};
};

}  // namespace ZVT::HttpCache
