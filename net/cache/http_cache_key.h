// HttpCacheKey: what a cached response is filed under. Two requests share an
// entry only when they ask for the same URL with the same values of the
// three request headers that choose between representations of it, so that
// a response of one asset type, format or moderation view is never handed to
// a request for another. The category says which part of the content store
// keeps the entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/storage_key.h"

namespace ZVT {

class HttpRequest;

struct HttpCacheKey {
  // The request headers whose values are part of the key, in field order.
  static constexpr std::string_view kAssetTypeHeader = "AssetType";
  static constexpr std::string_view kAcceptHeader = "Accept";
  static constexpr std::string_view kModerationAccessKeyHeader = "Thumbnail-Moderation-Access-Key";
  // The category an unset one (0) stands for: the HTTP category.
  static constexpr uint32_t kDefaultCategory = 10;

  std::string url;
  std::string assetType;
  std::string accept;
  std::string moderationAccessKey;
  uint32_t category = 0;  // a StorageCategory; 0 = not set

  // The key of `request` asking for `url` (its current URL, which differs
  // from the request's own after a redirect), in the request's category.
  static HttpCacheKey forRequest(const HttpRequest& request, std::string_view url);

  // The category, with 0 read as kDefaultCategory.
  uint32_t effectiveCategory() const { return category == 0 ? kDefaultCategory : category; }

  friend bool operator==(const HttpCacheKey&, const HttpCacheKey&) = default;
};

namespace HttpCache {

// The name an entry is stored under: the lowercase hexadecimal MD5 of the
// four strings, each followed by one zero byte, so that no two keys share
// a name by moving bytes from one field to the next (".../x" with asset
// type "1" against ".../x1"). The file name in the cache folder, the
// content store's key text and the writer's queue key. The category does
// not enter it.
std::string cacheFileName(const HttpCacheKey& key);

// The content store's key of the entry named `name` in `category` (0 read
// as the HTTP category).
ZvtStorage::StorageKey storageKeyFor(std::string_view name, uint32_t category);
// The same for a key: storageKeyFor(cacheFileName(key), key.category).
ZvtStorage::StorageKey storageKeyFor(const HttpCacheKey& key);

}  // namespace HttpCache
}  // namespace ZVT
