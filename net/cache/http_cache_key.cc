/*
 * Turns a request into the key its cached response is filed under, and that key into the name and
 * the storage key the content store is asked with. The name is a digest of the key's four strings;
 * the category stays out of it and joins the name only when the storage key is built.
 */
#include "net/cache/http_cache_key.h"

#include "base/data/hash.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "net/http/request/http_request.h"
#include "net/http/request/url_redaction.h"

ZVT_DECLARE_DFLOG(HttpTrace)

namespace ZVT {

HttpCacheKey HttpCacheKey::forRequest(const HttpRequest& request, std::string_view url) {
  HttpCacheKey key;
  key.url.assign(url);
  key.assetType.assign(request.getHeader(kAssetTypeHeader));
  key.accept.assign(request.getHeader(kAcceptHeader));
  key.moderationAccessKey.assign(request.getHeader(kModerationAccessKeyHeader));
  // Copied as it is: an unset category stays 0 here and becomes the HTTP one in storageKeyFor.
  key.category = request.getCacheCategory();
  return key;
}

namespace HttpCache {

std::string cacheFileName(const HttpCacheKey& key) {
  static constexpr char kSeparator = '\0';
  Crypto::Hash md5;
  Crypto::Hash::createMd5(md5);
  for (const std::string* field :
       {&key.url, &key.assetType, &key.accept, &key.moderationAccessKey}) {
    md5.update(field->data(), field->size());
    md5.update(&kSeparator, 1);
  }
  std::string name = md5.hexDigest();
  // Read once, so that the level test and the print use the same value even if another thread
  // changes the channel.
  const uint64_t channel = __atomic_load_n(&DFLog::HttpTrace.value, __ATOMIC_RELAXED);
  if ((channel & 0xFF) >= 6)
    FLog::logPrintf(channel, DFLog::HttpTrace.name, "[DFLog::HttpTrace] cacheFileName(%s): %s",
                    Http::redactUrlForLog(StringSlice(key.url)).c_str(), name.c_str());
  return name;
}

ZvtStorage::StorageKey storageKeyFor(std::string_view name, uint32_t category) {
  return ZvtStorage::StorageKey(
      name, static_cast<ZvtStorage::StorageCategory>(category == 0 ? HttpCacheKey::kDefaultCategory
                                                                   : category));
}

ZvtStorage::StorageKey storageKeyFor(const HttpCacheKey& key) {
  return storageKeyFor(cacheFileName(key), key.category);
}

}  // namespace HttpCache
}  // namespace ZVT
