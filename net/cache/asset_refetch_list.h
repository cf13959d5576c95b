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
// Asset-delivery URLs are those that begin with the asset-delivery prefix
// (kAssetDeliveryPrefix, an https scheme and host of 32 characters).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "net/cache/http_cache_key.h"

ZVT_DECLARE_FFLAG(HttpCacheForcedAssetEviction)
ZVT_DECLARE_FSTRING(HttpCacheAssetIdRefetchList)

namespace ZVT::HttpCache {

inline constexpr std::string_view kAssetDeliveryPrefix = "https://assetdelivery.zorvat.com";

// The URL begins with the asset-delivery prefix (case-sensitive).
bool isAssetDeliveryUrl(std::string_view url);
// The digits after the first "?id=", else the first "&id="; 0 without.
uint64_t getAssetIdFromUrl(std::string_view url);
// Points the asset-delivery prefix at a test's server; empty restores it.
void setAssetDeliveryPrefixForTesting(std::string prefix);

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
