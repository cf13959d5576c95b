/*
 * Answers requests from two layers, the redirect cache first and then the client's stored entries,
 * and feeds both from the answers that come back. prepare builds the key and hands over to serve,
 * or to revalidate under policy 5; updateCache sorts a finished answer by status and lets
 * storeAnswer filter the 200s. The halves meet in the redirect records: one with an empty location
 * marks a missing stored entry, so updateCache drops the key's record before it stores a 200. The
 * outcome travels in the response, where fromCache tells updateCache to leave a served answer
 * alone.
 */
#include "net/cache/cache_result.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/string_util.h"
#include "net/cache/cache_entry.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_error.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/http_retry_manager.h"
#include "net/http/request/url_redaction.h"

namespace ZVT::HttpCache {
namespace {

// Each comma-separated token of the named header's values, trimmed.
template <class Visit>
bool anyToken(std::string_view headers, std::string_view name, Visit&& visit) {
  for (std::string_view value : Http::findHeaderValues(headers, name)) {
    while (!value.empty()) {
      // "a, , b" visits "a" and "b": the blank piece is skipped, and a piece without a comma after
      // it empties `value`, which ends the loop.
      const size_t comma = value.find(',');
      const std::string_view token = trim(value.substr(0, comma), " \t");
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (!token.empty() && visit(token)) return true;
    }
  }
  return false;
}

// Every name in "Vary" is one the key holds, or Accept-Encoding: the
// transport hands the body over decoded, so it is the same whatever the
// request accepted.
bool varyIsCovered(std::string_view headers) {
  // Without a "Vary" the answer is covered. "Accept, Origin" is not, because one name outside the
  // list is enough, and neither is "*", which matches none of them.
  return !anyToken(headers, "Vary", [](std::string_view name) {
    return !equalsIgnoreCase(name, HttpCacheKey::kAcceptHeader) &&
           !equalsIgnoreCase(name, HttpCacheKey::kModerationAccessKeyHeader) &&
           !equalsIgnoreCase(name, HttpCacheKey::kAssetTypeHeader) &&
           !equalsIgnoreCase(name, "Accept-Encoding");
  });
}

bool forbidsStoring(std::string_view headers) {
  return anyToken(headers, "Cache-Control",
                  [](std::string_view token) { return equalsIgnoreCase(token, "no-store"); });
}

// A decimal integer header value; 0 when absent or not a number.
int64_t integerHeader(std::string_view headers, std::string_view name) {
  // A null data pointer means the header is absent. Both callers read an asset type id, where
  // updateCache takes only 1 and above as present, so 0 can stand for "none".
  const std::string_view text = Http::findHeaderValue(headers, name);
  int64_t value = 0;
  if (text.data() == nullptr || !parseSignedInteger(StringSlice(text), 10, value)) return 0;
  return value;
}

// Keeps the lowest version seen over the request's lookups, with -1 for "none". Noting 7, 5 and
// then -1 leaves 7, 5 and 5: a lookup without a version does not wipe out an earlier one.
void noteCheckVersion(HttpResponseImpl& response, int32_t checkVersion) {
  if (response.minCacheCheckVersion == -1 ||
      (checkVersion != -1 && checkVersion < response.minCacheCheckVersion))
    response.minCacheCheckVersion = checkVersion;
}

// The way out of serve when a record or entry was found but may not be used. The false fromCache
// makes prepare report a miss; a check version already noted stays.
void resetResponse(HttpResponse& response) {
  response.status = -1;
  response.body = ReadOnlySharedBuffer::emptyBuffer();
  response.clearEffectiveUrl();
  response.fromCache = false;
}

std::string logForm(std::string_view url) { return Http::redactUrlForLog(StringSlice(url)); }

}  // namespace

CacheResult::CacheResult(ICacheClient& client)
    : cdnMetadata_(CdnMetadataCache::get()),
      client_(client),
      redirects_(HttpRedirectCache::get()) {}

CacheResult::~CacheResult() = default;

// Asked by prepare and updateCache alike, so a request that may not be served from the cache
// cannot fill it either.
bool CacheResult::isCacheableRequest(const HttpRequest& request) {
  return request.getMethod() == "GET" && !request.hasBody() &&
         !request.isContentDecodingDisabled() && !request.hasHeader("Range") &&
         !request.hasHeader("Authorization") && request.getBearerToken().empty() &&
         request.getGrantsToken().empty();
}

// The key comes from `url`, not from the request's own URL, so each hop of a redirected request is
// looked up separately. serve sets fromCache on every path; revalidate does not touch it, so under
// policy 5 the result is what the response held on entry.
bool CacheResult::prepare(HttpRequest& request, HttpResponseImpl& response, std::string_view url) {
  const int32_t policy = request.getCachePolicy();
  if (policy == 0 || !isCacheableRequest(request)) return false;
  const HttpCacheKey key = HttpCacheKey::forRequest(request, url);
  request.notifyCacheKey(key);
  if (policy == 5)
    revalidate(request, response, key);
  else
    serve(request, response, key, url);
  return response.fromCache;
}

void CacheResult::revalidate(HttpRequest& request, HttpResponseImpl& response,
                             const HttpCacheKey& key) {
  // A validator armed for an earlier URL of the request (one it was
  // redirected from) does not hold for this one: the request goes out plain
  // unless this URL's stored copy arms its own, so that a 304 for this URL
  // is never answered with another URL's stored body.
  if (response.revalidationRequested) {
    request.removeAllHeaders(StringSlice("If-Modified-Since"));
    response.revalidationRequested = false;
  }
  // The stored copy goes into the response's cached fields, apart from its body and headers,
  // because the request still goes out and the copy is needed only if the server confirms it.
  int32_t checkVersion = -1;
  uint32_t status = 0;
  std::string storedUrl;
  response.cachedBody = ReadOnlySharedBuffer::emptyBuffer();
  response.cachedHeaders = ReadOnlySharedBuffer::emptyBuffer();
  if (client_.readCache(key, &status, &response.cachedBody, &storedUrl, &checkVersion,
                        &response.cachedHeaders))
    response.cachedStatus = static_cast<int32_t>(status);
  // A failed or partial read can leave null here; the size test and the header search below need
  // real buffers.
  if (response.cachedBody == nullptr) response.cachedBody = ReadOnlySharedBuffer::emptyBuffer();
  if (response.cachedHeaders == nullptr)
    response.cachedHeaders = ReadOnlySharedBuffer::emptyBuffer();
  noteCheckVersion(response, checkVersion);

  const std::string_view lastModified = Http::findHeaderValue(
      ReadOnlySharedBuffer::toStringView(response.cachedHeaders), "Last-Modified");
  // A 304 brings no body, so asking conditionally makes sense only with a stored body to fall back
  // on and a date to send.
  if (lastModified.empty() || response.cachedBody->size() == 0 ||
      isRedirectStatus(response.cachedStatus))
    return;
  // The header view points into the stored block and has no terminating zero, which the "%s" below
  // needs.
  const std::string value(lastModified);
  response.revalidationRequested = true;
  request.setHeader(StringSlice("If-Modified-Since"), StringSlice(value));
  FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                  "[DFLog::HttpTrace] HttpRequest(%p) set If-Modified-Since for revalidation: %s",
                  static_cast<void*>(&request), value.c_str());
}

void CacheResult::serve(HttpRequest& request, HttpResponseImpl& response, const HttpCacheKey& key,
                        std::string_view url) {
  const int32_t policy = request.getCachePolicy();
  // Policies 1 and 6 accept redirects that come from the stored entries; the others accept only
  // those recorded from the network.
  const bool servesStoredRedirects = policy == 1 || policy == 6;

  RedirectRecord record;
  if (redirects_->get(key, &record)) {
    response.setEffectiveUrl(record.location);
    // A marker: the stored entry is known to be absent.
    if (record.location.empty()) return resetResponse(response);
    // Time 0 marks a record made from a stored entry further down; updateCache records network
    // redirects with the current time. Under policy 2, say, a record with time 0 ends as a miss
    // while one with a real time is served.
    if (record.recordedAtMs == 0) {
      if (!servesStoredRedirects) return resetResponse(response);
      response.cachedRedirectHops += 1;
    }
    response.addUrl(url);
    response.status = 302;
    response.assetTypeId = record.assetTypeId;
    response.fromCache = true;
    response.addRedirectCacheHit();
    return;
  }
  // Tested after the redirect cache and before the read, so policy 4 still gets network redirects
  // but no stored entry.
  if (policy == 4) {
    response.fromCache = false;
    return;
  }

  int32_t checkVersion = -1;
  uint32_t status = 0;
  std::string storedUrl;
  ReadOnlySharedBuffer::Ptr body;
  ReadOnlySharedBuffer::Ptr headers;
  if (!client_.readCache(key, &status, &body, &storedUrl, &checkVersion, &headers)) {
    // Leaves the marker tested above, so the next lookup of this key ends in the redirect cache
    // without another read.
    redirects_->markEmpty(key);
    response.fromCache = false;
    return;
  }
  response.setEffectiveUrl(storedUrl);
  noteCheckVersion(response, checkVersion);
  const bool redirect = isRedirectStatus(static_cast<int32_t>(status));
  int64_t assetTypeId = 0;
  if (redirect) {
    assetTypeId = integerHeader(ReadOnlySharedBuffer::toStringView(headers), kAssetTypeIdHeader);
    // Recorded before the policy test, so that even a request that may not use the redirect spares
    // the next one the read.
    redirects_->set(key, storedUrl, assetTypeId, 0);
    if (!servesStoredRedirects) return resetResponse(response);
  }
  response.status = static_cast<int32_t>(status);
  response.reasonPhrase.assign(Http::statusReasonText(response.status));
  response.headerBlock = headers != nullptr ? headers : ReadOnlySharedBuffer::emptyBuffer();
  response.body = body != nullptr ? body : ReadOnlySharedBuffer::emptyBuffer();
  response.addUrl(url);
  if (redirect) {
    response.cachedRedirectHops += 1;
    response.cachedRedirectTargets.emplace_back(url);
    response.assetTypeId = assetTypeId;
  } else {
    // The stored URL was set as the effective one above, but only a redirect has a target to
    // follow.
    response.clearEffectiveUrl();
  }
  // Counted as the statistics read them: redirectCacheHits are the answers
  // of the redirect cache, cachedRedirectHops the stored redirects served.
  response.fromCache = true;
}

void CacheResult::updateCache(const HttpRequest& request, const HttpResponse& response,
                              std::string_view url) {
  const int32_t policy = request.getCachePolicy();
  if (response.fromCache || policy == 0 || policy == 6 || response.localAnswer ||
      !isCacheableRequest(request))
    return;
  const HttpCacheKey key = HttpCacheKey::forRequest(request, url);
  request.notifyCacheKey(key);
  std::string error;
  bool logged = false;
  try {
    logged = true;
    // A failed transfer counts as status 0 whatever status line it had received, so a 200 that
    // broke off midway is not stored.
    const int32_t status = response.error == HttpError::OK ? response.status : 0;
    if (status == 200) {
      // The record has to go: serve asks the redirect cache first, and an old redirect or empty
      // marker would hide the entry stored next.
      redirects_->remove(key);
      storeAnswer(request, response, key);
    } else if (status > 0 && !isRedirectStatus(status)) {
      redirects_->remove(key);
      if (policy == 4) client_.updateCache(key);
      // Cleared only after the calls above, so an exception from them still reaches the log below.
      logged = false;
    } else if (status <= 0) {
      // No usable answer says nothing about the redirect, so its record stays, unlike in the
      // branch above.
      if (policy == 4) client_.updateCache(key);
      logged = false;
    } else {
      const std::string_view headers = response.getHeaders();
      const std::string& target = response.getEffectiveUrl();
      const bool carrySize = Flag::areFlagsLoaded() && DFFlag::HttpUncompressedSize.get();
      std::string extra;
      if (carrySize) {
        const std::string_view sizeText = Http::findHeaderValue(headers, kUncompressedSizeHeader);
        int64_t size = 0;
        if (sizeText.data() != nullptr && parseSignedInteger(StringSlice(sizeText), 10, size)) {
          extra = fmt::format("{}: {}\r\n", kUncompressedSizeHeader, size);
          // Filed under the redirect's target, not under `url`, since the size describes what the
          // target delivers.
          cdnMetadata_->putIfValid(target, size);
        }
      }
      const int64_t assetTypeId = integerHeader(headers, kAssetTypeIdHeader);
      std::string stored;
      // A stored redirect keeps just these lines of the answer's headers. serve reads the asset
      // type id back from them when it rebuilds the record.
      if (assetTypeId >= 1) stored = fmt::format("{}: {}\r\n", kAssetTypeIdHeader, assetTypeId);
      if (carrySize) stored += extra;
      // The entry is written only if the redirect cache took the record, so a redirect it turns
      // down is not stored either.
      if (redirects_->set(key, target, assetTypeId, redirects_->nowMs()))
        client_.storeCacheEntry(key, target.data(), target.size(), static_cast<uint32_t>(status),
                                ReadOnlySharedBuffer::fromString(std::move(stored)),
                                ReadOnlySharedBuffer::emptyBuffer());
    }
  } catch (const std::runtime_error& exception) {
    error = std::string("Cache update failed: ") + exception.what();
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] %s", error.c_str());
  }
  if (!logged) return;
  const std::string logUrl = logForm(url);
  // An empty text means only that nothing was thrown; a 200 that storeAnswer chose not to keep
  // also counts as succeeded here.
  if (!error.empty()) {
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] Failed CacheResult::updateCache(%p, %s, %s) "
                    "url:\"%s\" external:%d",
                    static_cast<const void*>(&request), error.c_str(), logUrl.c_str(),
                    logForm(request.getUrl()).c_str(), request.isExternal() ? 1 : 0);
  } else {
    FLog::logPrintf(DFLog::HttpTrace.value, DFLog::HttpTrace.name,
                    "[DFLog::HttpTrace] Succeeded CacheResult::updateCache(%p, %s)",
                    static_cast<const void*>(&request), logUrl.c_str());
  }
}

// Reached from updateCache for a 200 only, hence the fixed status. A "Set-Cookie" with an empty
// value still blocks storing, as the test is for presence. The entry carries the key's own URL.
void CacheResult::storeAnswer(const HttpRequest&, const HttpResponse& response,
                              const HttpCacheKey& key) {
  const std::string_view headers = response.getHeaders();
  // Answers meant for this client alone, or for other requests than the
  // key tells apart, are not kept.
  if (Http::findHeaderValue(headers, "Set-Cookie").data() != nullptr || forbidsStoring(headers) ||
      !varyIsCovered(headers))
    return;
  client_.storeCacheEntry(key, key.url.data(), key.url.size(), 200, response.headerBlock,
                          response.body);
}

// Dropping the record also drops an empty marker, so the next lookup goes to the stored entries
// again.
void CacheResult::invalidate(const HttpCacheKey& key) {
  redirects_->remove(key);
  client_.updateCache(key);
}

// A redirect record stays behind and can still answer the key in serve.
void CacheResult::invalidateStored(const HttpCacheKey& key) { client_.updateCache(key); }

}  // namespace ZVT::HttpCache
