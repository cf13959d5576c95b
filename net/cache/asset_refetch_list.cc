/*
 * Tracks which listed assets still have to be fetched again. The flag's text is parsed once into a
 * map from id to a pending mark; shouldRefetch reads the mark and markRefetched clears it. Both go
 * through applies first, which answers from two atomics without taking the lock once the list is
 * parsed.
 */
#include "net/cache/asset_refetch_list.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "net/cache/asset_delivery_url.h"

ZVT_FFLAG(HttpCacheForcedAssetEviction, false)
ZVT_FSTRING(HttpCacheAssetIdRefetchList, "")

namespace ZVT::HttpCache {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The character rule: not empty, digits and commas, ending in a digit.
bool isListText(std::string_view text) {
  if (text.empty() || !isDigit(text.back())) return false;
  for (const char c : text)
    if (!isDigit(c) && c != ',') return false;
  return true;
}

}  // namespace

// "12,,7" gives 12 and 7, and ",5" gives 5, but "5," gives nothing because the text must end in a
// digit.
std::vector<uint64_t> AssetRefetchList::parseIds(std::string_view text) {
  std::vector<uint64_t> ids;
  if (!isListText(text)) return ids;
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // An empty piece or one beyond 64 bits names no asset.
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size())
      ids.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

AssetRefetchList::AssetRefetchList(LookupCounter countLookup)
    : countLookup_(std::move(countLookup)) {}

void AssetRefetchList::ensureParsedLocked() {
  // Before the flags are loaded parsed_ stays false, so a later call tries again.
  if (parsed_.load(std::memory_order_relaxed) || !Flag::areFlagsLoaded()) return;
  for (const uint64_t id : parseIds(FString::HttpCacheAssetIdRefetchList.value()))
    ids_.emplace(id, true);
  // The count is of distinct ids, as emplace ignores repeats. It is stored before parsed_, so a
  // reader that sees parsed_ true also sees the count.
  pendingCount_.store(static_cast<uint32_t>(ids_.size()), std::memory_order_release);
  parsed_.store(true, std::memory_order_release);
}

bool AssetRefetchList::applies(const HttpCacheKey& key) {
  if (!parsed_.load(std::memory_order_acquire)) {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    ensureParsedLocked();
  }
  return parsed_.load(std::memory_order_acquire) &&
         pendingCount_.load(std::memory_order_acquire) != 0 && isAssetDeliveryUrl(key.url);
}

bool AssetRefetchList::shouldRefetch(const HttpCacheKey& key) {
  if (!applies(key)) return false;
  const uint64_t id = getAssetIdFromUrl(key.url);
  bool pending = false;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    const auto found = ids_.find(id);
    if (found == ids_.end()) return false;
    pending = found->second;
  }
  // Runs after the lock is released, so a slow counter holds up no other caller.
  if (countLookup_) countLookup_(pending);
  return pending;
}

void AssetRefetchList::markRefetched(const HttpCacheKey& key) {
  if (!applies(key)) return;
  const uint64_t id = getAssetIdFromUrl(key.url);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = ids_.find(id);
  // A repeated mark stops here, so the count drops once per id and cannot wrap below zero.
  if (found == ids_.end() || !found->second) return;
  found->second = false;
  pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace ZVT::HttpCache
