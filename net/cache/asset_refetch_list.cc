#include "net/cache/asset_refetch_list.h"

#include <charconv>
#include <utility>

#include "base/flags/flags_loaded.h"

ZVT_FFLAG(HttpCacheForcedAssetEviction, false)
ZVT_FSTRING(HttpCacheAssetIdRefetchList, "")

namespace ZVT::HttpCache {
namespace {

// Set once by tests before any request; read by every lookup.
TVQ::Mutex& prefixMutex() {
  static TVQ::Mutex mutex{"AssetDeliveryPrefixGuard"};
  return mutex;
}
std::string& prefixOverride() {
  static std::string text;
  return text;
}
std::atomic<bool> gPrefixOverridden{false};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The character rule: not empty, digits and commas, ending in a digit.
bool isListText(std::string_view text) {
  if (text.empty() || !isDigit(text.back())) return false;
  for (const char c : text)
    if (!isDigit(c) && c != ',') return false;
  return true;
}

}  // namespace

bool isAssetDeliveryUrl(std::string_view url) {
  if (gPrefixOverridden.load(std::memory_order_acquire)) {
    TVQ::UniqueLock<TVQ::Mutex> lock(prefixMutex());
    const std::string& prefix = prefixOverride();
    if (!prefix.empty()) return url.substr(0, prefix.size()) == prefix;
  }
  return url.substr(0, kAssetDeliveryPrefix.size()) == kAssetDeliveryPrefix;
}

uint64_t getAssetIdFromUrl(std::string_view url) {
  if (url.size() < 4) return 0;
  size_t at = url.find("?id=");
  if (at == std::string_view::npos) at = url.find("&id=");
  if (at == std::string_view::npos) return 0;
  uint64_t id = 0;
  for (size_t i = at + 4; i < url.size() && isDigit(url[i]); ++i)
    id = id * 10 + static_cast<uint64_t>(url[i] - '0');
  return id;
}

void setAssetDeliveryPrefixForTesting(std::string prefix) {
  TVQ::UniqueLock<TVQ::Mutex> lock(prefixMutex());
  gPrefixOverridden.store(!prefix.empty(), std::memory_order_release);
  prefixOverride() = std::move(prefix);
}

AssetRefetchList::AssetRefetchList(LookupCounter countLookup)
    : countLookup_(std::move(countLookup)) {}

void AssetRefetchList::ensureParsedLocked() {
  if (parsed_.load(std::memory_order_relaxed) || !Flag::areFlagsLoaded()) return;
  const std::string text = FString::HttpCacheAssetIdRefetchList.value();
  if (isListText(text)) {
    std::string_view rest = text;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      uint64_t id = 0;
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
      // An empty piece or one beyond 64 bits names no asset.
      if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size())
        ids_.emplace(id, true);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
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
  if (countLookup_) countLookup_(pending);
  return pending;
}

void AssetRefetchList::markRefetched(const HttpCacheKey& key) {
  if (!applies(key)) return;
  const uint64_t id = getAssetIdFromUrl(key.url);
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = ids_.find(id);
  if (found == ids_.end() || !found->second) return;
  found->second = false;
  pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace ZVT::HttpCache
