#include "net/cache/asset_delivery_url.h"

#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <utility>

#include "base/runtime/service_urls_defaults.h"

namespace ZVT::HttpCache {
namespace {

const std::string& builtInPrefix() {
  static const std::string prefix = ServiceUrlDefaults::kAssetDeliveryPrefix;
  return prefix;
}

// Readers take the pointer without a lock; every prefix a test set stays
// alive to the end, so a reader never holds a freed one.
std::atomic<const std::string*> gPrefix{nullptr};

const std::string& currentPrefix() {
  const std::string* prefix = gPrefix.load(std::memory_order_acquire);
  return prefix != nullptr ? *prefix : builtInPrefix();
}

}  // namespace

bool isAssetDeliveryUrl(std::string_view url) {
  const std::string& prefix = currentPrefix();
  return url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

uint64_t getAssetIdFromUrl(std::string_view url) {
  if (url.size() < 4) return 0;
  size_t at = url.find("?id=");
  if (at == std::string_view::npos) at = url.find("&id=");
  if (at == std::string_view::npos) return 0;
  uint64_t id = 0;
  for (size_t i = at + 4; i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(url[i] - '0');
    // A value past 64 bits names no asset.
    if (id > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    id = id * 10 + digit;
  }
  return id;
}

void setAssetDeliveryPrefixForTesting(std::string prefix) {
  static std::mutex mutex;
  static std::list<std::string> kept;
  std::lock_guard<std::mutex> hold(mutex);
  if (prefix.empty()) {
    gPrefix.store(nullptr, std::memory_order_release);
    return;
  }
  kept.push_back(std::move(prefix));
  gPrefix.store(&kept.back(), std::memory_order_release);
}

}  // namespace ZVT::HttpCache
