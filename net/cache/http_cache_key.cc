#include "net/cache/http_cache_key.h"

#include "net/http/request/http_request.h"

namespace ZVT {
namespace {

void appendField(std::string& text, std::string_view field) {
  text += std::to_string(field.size());
  text += ':';
  text += field;
}

}  // namespace

HttpCacheKey HttpCacheKey::forRequest(const HttpRequest& request, std::string_view url) {
  HttpCacheKey key;
  key.url.assign(url);
  key.accept.assign(request.getHeader(kAcceptHeader));
  key.acceptLanguage.assign(request.getHeader(kAcceptLanguageHeader));
  key.assetType.assign(request.getHeader(kAssetTypeHeader));
  key.category = request.getCacheCategory();
  return key;
}

ZvtStorage::StorageKey HttpCacheKey::storageKey() const {
  std::string text;
  text.reserve(url.size() + accept.size() + acceptLanguage.size() + assetType.size() + 24);
  appendField(text, url);
  appendField(text, accept);
  appendField(text, acceptLanguage);
  appendField(text, assetType);
  return ZvtStorage::StorageKey(text,
                                static_cast<ZvtStorage::StorageCategory>(effectiveCategory()));
}

}  // namespace ZVT
