// HttpCacheKey: what a cached response is filed under. Two requests share an
// entry only when they ask for the same URL with the same values of the
// three request headers that choose between representations of it, so that
// a response in one language or format is never handed to a request for
// another. The category says which part of the content store keeps the
// entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/storage_key.h"

namespace ZVT {

class HttpRequest;

struct HttpCacheKey {
  // The request headers whose values are part of the key, in field order.
  static constexpr std::string_view kAcceptHeader = "Accept";
  static constexpr std::string_view kAcceptLanguageHeader = "Accept-Language";
  static constexpr std::string_view kAssetTypeHeader = "AssetType";
  // The category an unset one (0) stands for: the HTTP category.
  static constexpr uint32_t kDefaultCategory = 10;

  std::string url;
  std::string accept;
  std::string acceptLanguage;
  std::string assetType;
  uint32_t category = 0;  // a StorageCategory; 0 = not set

  // The key of `request` asking for `url` (its current URL, which differs
  // from the request's own after a redirect), in the request's category.
  static HttpCacheKey forRequest(const HttpRequest& request, std::string_view url);

  // The category, with 0 read as kDefaultCategory.
  uint32_t effectiveCategory() const { return category == 0 ? kDefaultCategory : category; }
  // The store's key: an id over every field but the category, each
  // length-prefixed so that no two different keys share a text.
  ZvtStorage::StorageKey storageKey() const;

  friend bool operator==(const HttpCacheKey&, const HttpCacheKey&) = default;
};

}  // namespace ZVT
