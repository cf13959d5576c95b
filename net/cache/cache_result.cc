#include "net/cache/cache_result.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/flags/flags_loaded.h"
#include "base/runtime/date_time.h"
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

// Lifetimes and ages beyond this many seconds count as this many: far more
// than any entry lives, and small enough that no sum of them overflows.
constexpr int64_t kMaxDeltaSeconds = int64_t{1} << 31;

// Unsigned decimal delta-seconds; quotes around it are tolerated. Larger
// values count as kMaxDeltaSeconds; -1 when it is no number.
int64_t parseDeltaSeconds(std::string_view text) {
  text = trim(text, " \t\"");
  if (text.empty()) return -1;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = std::min(kMaxDeltaSeconds, value * 10 + (c - '0'));
  }
  return value;
}

struct CacheControl {
  bool noStore = false;
  bool noCache = false;
  int64_t maxAge = -1;  // -1: not given
};

CacheControl parseCacheControl(std::string_view headers) {
  CacheControl control;
  for (std::string_view value : Http::findHeaderValues(headers, "Cache-Control")) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view item = trim(value.substr(0, comma), " \t");
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const size_t equals = item.find('=');
      const std::string_view name = trim(item.substr(0, equals), " \t");
      if (equalsIgnoreCase(name, "no-store")) {
        control.noStore = true;
      } else if (equalsIgnoreCase(name, "no-cache")) {
        control.noCache = true;
      } else if (equalsIgnoreCase(name, "max-age")) {
        // A malformed or repeated max-age: the shortest reading wins, a
        // malformed one being none at all.
        const int64_t seconds =
            equals == std::string_view::npos ? -1 : parseDeltaSeconds(item.substr(equals + 1));
        const int64_t lifetime = seconds < 0 ? 0 : seconds;
        control.maxAge = control.maxAge < 0 ? lifetime : std::min(control.maxAge, lifetime);
      }
    }
  }
  return control;
}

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
          !equalsIgnoreCase(name, HttpCacheKey::kModerationAccessKeyHeader) &&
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

int64_t CacheResult::freshUntilFromHeaders(std::string_view headers, int64_t now) {
  const CacheControl control = parseCacheControl(headers);
  if (control.noStore || control.noCache) return 0;
  int64_t lifetime = 0;
  if (control.maxAge >= 0) {
    lifetime = control.maxAge;
  } else {
    const std::string_view expiresText = Http::findHeaderValue(headers, "Expires");
    if (expiresText.data() == nullptr) return 0;
    // An Expires that does not parse means "already expired".
    const int64_t expires = Time::parseHttpDate(trim(expiresText, " \t"));
    if (expires < 0) return 0;
    const std::string_view dateText = Http::findHeaderValue(headers, "Date");
    const int64_t date =
        dateText.data() != nullptr ? Time::parseHttpDate(trim(dateText, " \t")) : -1;
    lifetime = std::clamp<int64_t>(expires - (date >= 0 ? date : now), -1, kMaxDeltaSeconds);
  }
  const std::string_view ageText = Http::findHeaderValue(headers, "Age");
  const int64_t age =
      ageText.data() != nullptr ? std::max<int64_t>(0, parseDeltaSeconds(ageText)) : 0;
  if (lifetime - age <= 0) return 0;
  return now + (lifetime - age);
}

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
  if (front.owner() == nullptr) return false;
  const CacheEntry::Ptr entry = CacheEntry::open(key, std::nullopt, false, *front.owner()).entry;
  if (entry == nullptr) return false;

  const bool share = Flag::areFlagsLoaded() && FFlag::HttpCacheEntryUseSharedPtr.get();
  record.status = static_cast<int32_t>(entry->getStatus());
  record.reasonPhrase.assign(Http::statusReasonText(record.status));
  record.headerBlock = recordPart(entry->getHeadersBuffer(), share);
  record.body = recordPart(entry->getBodyBuffer(), share);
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
  const int64_t freshUntil = freshUntilFromHeaders(headers, now);
  if (freshUntil <= now) return false;
  if (front.owner() == nullptr) return false;

  const HttpCacheKey key = HttpCacheKey::forRequest(request, url);
  if (!CacheEntry::write(key, key.url, 200, record.headerBlock, record.body, *front.owner()))
    return false;
  // The new entry is what readers get from now on: the key's mark goes.
  front.evictionTracker().clearMark(key);
  return true;
}

}  // namespace ZVT::HttpCache
