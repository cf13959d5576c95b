#include "storage/event_codes.h"

#include <atomic>

ZVT_DFINT(ZvtStorageSQLiteL2MissCap, 0)

namespace ZVT::ZvtStorage {

namespace {

// Zero storage at load: counting works from the first static initialiser on.
std::atomic<uint32_t> g_counters[kStorageEventCodeCount];

}  // namespace

uint32_t incrementEventCounter(uint32_t code) {
  if (code >= kStorageEventCodeCount) return 0;
  std::atomic<uint32_t>& counter = g_counters[code];
  if (code == kEventExternalContentMissing) {
    const int32_t cap = DFInt::ZvtStorageSQLiteL2MissCap.get();
    if (cap != 0) {
      // A compare-and-swap loop, so that racing threads never push the
      // counter past its cap.
      uint32_t current = counter.load(std::memory_order_relaxed);
      while (true) {
        if (current >= static_cast<uint32_t>(cap)) return current;
        if (counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
          return current + 1;
      }
    }
  }
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t getEventCount(uint32_t code) {
  return code < kStorageEventCodeCount ? g_counters[code].load(std::memory_order_relaxed) : 0;
}

uint32_t getTotalEventCount() {
  uint32_t total = 0;
  for (const auto& counter : g_counters) total += counter.load(std::memory_order_relaxed);
  return total;
}

}  // namespace ZVT::ZvtStorage
