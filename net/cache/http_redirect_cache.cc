#include "net/cache/http_redirect_cache.h"

#include <utility>

namespace ZVT::HttpCache {

HttpRedirectCache::HttpRedirectCache() : Subsystem("HttpRedirectCache") {}

HttpRedirectCache::~HttpRedirectCache() = default;

void HttpRedirectCache::add(const HttpCacheKey& key, std::string target) {
  const ZvtStorage::StorageKey id = HttpCache::storageKeyFor(key);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (targets_.size() >= kMaxEntries && targets_.count(id) == 0) targets_.clear();
  targets_[id] = std::move(target);
}

std::optional<std::string> HttpRedirectCache::find(const HttpCacheKey& key) const {
  const ZvtStorage::StorageKey id = HttpCache::storageKeyFor(key);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = targets_.find(id);
  if (found == targets_.end()) return std::nullopt;
  return found->second;
}

void HttpRedirectCache::remove(const HttpCacheKey& key) {
  const ZvtStorage::StorageKey id = HttpCache::storageKeyFor(key);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  targets_.erase(id);
}

void HttpRedirectCache::clear(size_t reserve) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  targets_.clear();
  if (reserve != 0) targets_.reserve(reserve);
}

size_t HttpRedirectCache::size() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return targets_.size();
}

void HttpRedirectCache::recordUncompressedSize(std::string_view url, int64_t size) {
  if (size < 0) return;
  std::string text(url);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (uncompressedSizes_.size() >= kMaxEntries && uncompressedSizes_.count(text) == 0)
    uncompressedSizes_.clear();
  uncompressedSizes_[std::move(text)] = size;
}

std::optional<int64_t> HttpRedirectCache::getUncompressedSize(std::string_view url) const {
  const std::string text(url);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = uncompressedSizes_.find(text);
  if (found == uncompressedSizes_.end()) return std::nullopt;
  return found->second;
}

}  // namespace ZVT::HttpCache
