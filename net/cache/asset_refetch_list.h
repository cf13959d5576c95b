// The asset refetch list: asset ids (FStringHttpCacheAssetIdRefetchList,
// comma-separated decimal numbers) whose stored cache entries are not used
// until each has been fetched from the network once in this process. The
// client asks shouldRefetch before it reads an entry and calls
// markRefetched once it has stored a fresh answer, both only while
// FFlagHttpCacheForcedAssetEviction is on.
//
// The list is read once, after the flags are loaded. A value accepted by
// the character rule (digits and commas, ending in a digit) whose pieces do
// not all read as numbers (an empty piece, a number beyond 64 bits) is
// taken piece by piece: such a piece is skipped.
//
// Only asset-delivery URLs (asset_delivery_url.h) are listed assets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "net/cache/http_cache_key.h"

ZVT_DECLARE_FFLAG(HttpCacheForcedAssetEviction)
ZVT_DECLARE_FSTRING(HttpCacheAssetIdRefetchList)

namespace ZVT::HttpCache {

class AssetRefetchList {
 public:
  // Told of every lookup of a listed id: still pending, or refetched.
  using LookupCounter = std::function<void(bool pending)>;

  explicit AssetRefetchList(LookupCounter countLookup = {});
  AssetRefetchList(const AssetRefetchList&) = delete;
  AssetRefetchList& operator=(const AssetRefetchList&) = delete;

  // Whether the key's asset is listed and not yet fetched again.
  bool shouldRefetch(const HttpCacheKey& key);
  // The key's asset has been fetched again: its entries serve from now on.
  void markRefetched(const HttpCacheKey& key);

  // The ids a list text names, by the rules above; none when the text
  // breaks the character rule.
  static std::vector<uint64_t> parseIds(std::string_view text);

  bool isParsed() const { return parsed_.load(std::memory_order_acquire); }
  uint32_t pendingCount() const { return pendingCount_.load(std::memory_order_acquire); }

 private:
  // Reads the list once the flags are loaded; under the mutex.
  void ensureParsedLocked();
  // The preconditions of both calls, parsing the list first when needed.
  bool applies(const HttpCacheKey& key);

  const LookupCounter countLookup_;
  TVQ::Mutex mutex_{"HttpCacheAssetGuard"};
  std::unordered_map<uint64_t, bool> ids_;  // id -> still pending
  std::atomic<bool> parsed_{false};
  std::atomic<uint32_t> pendingCount_{0};
};

}  // namespace ZVT::HttpCache
