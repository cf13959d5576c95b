// The redirect cache: a process-wide service that remembers where a cached
// request was redirected to, and the uncompressed size that a redirect's
// answer announced for its URL ("x-zvt-uncompressed-size-bytes"), so that a
// later request can follow or size it without asking the network.
//
// Both tables are bounded: once one holds kMaxEntries it is emptied before
// the next entry goes in, so a long session never grows it without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "net/cache/http_cache_key.h"
#include "storage/storage_key.h"

namespace ZVT::HttpCache {

class HttpRedirectCache : public Subsystem<HttpRedirectCache, true> {
 public:
  static constexpr size_t kMaxEntries = 4096;

  HttpRedirectCache();
  ~HttpRedirectCache();

  // The redirect target of the key's request.
  void add(const HttpCacheKey& key, std::string target);
  std::optional<std::string> find(const HttpCacheKey& key) const;
  void remove(const HttpCacheKey& key);
  // Empties the redirect map; a non-zero `reserve` keeps room for that
  // many entries.
  void clear(size_t reserve);
  size_t size() const;

  // A negative size is not recorded.
  void recordUncompressedSize(std::string_view url, int64_t size);
  std::optional<int64_t> getUncompressedSize(std::string_view url) const;

 private:
  mutable TVQ::Mutex mutex_{"HttpRedirectCacheGuard"};
  std::unordered_map<ZvtStorage::StorageKey, std::string, ZvtStorage::StorageKeyHash> targets_;
  std::unordered_map<std::string, int64_t> uncompressedSizes_;
};

}  // namespace ZVT::HttpCache
