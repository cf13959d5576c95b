#include "net/cache/cache_result.h"

#include <memory>
#include <string>

#include "base/flags/flags_loaded.h"
#include "base/runtime/string_util.h"
#include "net/cache/cache_entry.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_front.h"
#include "net/cache/http_cache_key.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"

namespace ZVT::HttpCache {
namespace {

// Every name in "Vary" is one the key holds, or Accept-Encoding: the
// transport hands the body over decoded, so it is the same whatever the
// request accepted.
bool varyIsCovered(std::string_view headers) {
  for (std::string_view value : Http::findHeaderValues(headers, "Vary")) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view name = trim(value.substr(0, comma), " \t");
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (name.empty()) continue;
      if (!equalsIgnoreCase(name, HttpCacheKey::kAcceptHeader) &&
          !equalsIgnoreCase(name, HttpCacheKey::kAcceptLanguageHeader) &&
          !equalsIgnoreCase(name, HttpCacheKey::kAssetTypeHeader) &&
          !equalsIgnoreCase(name, "Accept-Encoding"))
        return false;
    }
  }
  return true;
}

ReadOnlySharedBuffer::Ptr recordPart(const ReadOnlySharedBuffer::Ptr& stored, bool share) {
  if (share) return stored;
  return ReadOnlySharedBuffer::fromBytes(stored->data(), static_cast<size_t>(stored->size()));
}

}  // namespace

bool CacheResult::isCacheableRequest(const HttpRequest& request) {
  return request.getCachePolicy() != 0 && request.getMethod() == "GET" && !request.hasBody() &&
         !request.isContentDecodingDisabled() && !request.hasHeader("Range") &&
         !request.hasHeader("Authorization") && request.getBearerToken().empty() &&
         request.getGrantsToken().empty();
}

bool CacheResult::prepare(HttpCacheFront& front, HttpRequest& request, HttpResponse& record,
                          std::string_view url) {
  if (!isCacheableRequest(request)) return false;
  const HttpCacheKey key = HttpCacheKey::forRequest(request, url);
  request.notifyCacheKey(key);
  if (front.evictionTracker().isMarked(key)) return false;
  const std::optional<CacheEntry> entry = CacheEntry::open(key, false, front);
  if (!entry || !entry->isFresh(front.nowUnixSeconds())) return false;

  const bool share = Flag::areFlagsLoaded() && FFlag::HttpCacheEntryUseSharedPtr.get();
  record.status = static_cast<int32_t>(entry->getStatus());
  record.reasonPhrase.assign(Http::statusReasonText(record.status));
  record.headerBlock = recordPart(entry->getHeadersBuffer(), share);
  record.body = recordPart(entry->getBodyBuffer(), share);
  record.cacheEntryStamp = static_cast<uint64_t>(entry->getStoredAt());
  record.fromCache = true;
  return true;
}

bool CacheResult::updateCache(HttpCacheFront& front, const HttpRequest& request,
                              const HttpResponse& record, std::string_view url) {
  if (!isCacheableRequest(request) || record.fromCache || record.localAnswer) return false;
  if (record.error != HttpError::OK || record.status != 200) return false;
  const std::string_view headers = record.getHeaders();
  if (Http::findHeaderValue(headers, "Set-Cookie").data() != nullptr) return false;
  if (!varyIsCovered(headers)) return false;
  const int64_t now = front.nowUnixSeconds();
  const int64_t freshUntil = CacheEntry::freshUntilFromHeaders(headers, now);
  if (freshUntil <= now) return false;

  const HttpCacheKey key = HttpCacheKey::forRequest(request, url);
  const std::shared_ptr<HttpCacheAsyncWriter> writer = front.asyncWriter();
  if (writer == nullptr)
    return CacheEntry::write(key, {}, 200, record.headerBlock, record.body, front);
  ReadOnlySharedBuffer::Ptr content = CacheEntry::serialize(
      key.url, 200, headers, record.getBody(), now, freshUntil, DFInt::HttpCacheCheckVersion);
  if (content == nullptr) return false;
  // Through the owning client: it counts the bytes toward its disk-cache
  // cleanup and has a background worker write them out.
  if (front.owner() != nullptr) return front.writeThroughOwner(key, std::move(content));
  writer->writeCache(key, std::move(content));
  return true;
}

}  // namespace ZVT::HttpCache
