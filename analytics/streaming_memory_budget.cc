#include "analytics/streaming_memory_budget.h"

#include "base/flags/fast_flags.h"
#include "base/runtime/system_util.h"

ZVT_DFINT(StreamingMemoryUsagePercent, 50)
ZVT_FINT(StreamingSafeMemWatermarkMB, 100)
ZVT_FINT(StreamingLowMemWatermarkMB, 30)
ZVT_FINT(StreamingCriticalLowMemWatermarkMB, 15)

namespace ZVT::Memory {

namespace {

constexpr uint64_t kMiB = 1048576;

// A watermark flag in bytes; a negative setting is no watermark at all.
uint64_t watermarkBytes(const FInt::Value& flag) {
  const int32_t mib = flag.get();
  return mib > 0 ? static_cast<uint64_t>(mib) * kMiB : 0;
}

}  // namespace

namespace detail {

uint64_t streamingMemoryBudgetOf(int64_t totalPhysicalBytes, int32_t usagePercent) {
  // Single precision on purpose: the budget is a coarse figure, and clients
  // compare it with budgets computed the same way elsewhere.
  const float total = static_cast<float>(static_cast<uint64_t>(totalPhysicalBytes));
  const float budget = static_cast<float>(usagePercent) * 0.01f * total;
  // A negative percentage or a product past 64 bits has no integer value:
  // clamp rather than convert out of range.
  if (!(budget > 0.0f)) return 0;
  if (budget >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(budget);
}

uint64_t streamingAvailableMemoryOf(uint64_t budget, uint64_t footprint, uint64_t available) {
  const uint64_t left = footprint > budget ? 0 : budget - footprint;
  return left > available ? left : available;
}

int streamingMemoryLevelOf(uint64_t availableBytes, uint64_t reserveBytes) {
  const uint64_t free = reserveBytes > availableBytes ? 0 : availableBytes - reserveBytes;
  if (free >= watermarkBytes(FInt::StreamingSafeMemWatermarkMB)) return 5;
  if (free >= watermarkBytes(FInt::StreamingLowMemWatermarkMB)) return 4;
  if (free >= watermarkBytes(FInt::StreamingCriticalLowMemWatermarkMB)) return 2;
  return 0;
}

}  // namespace detail

uint64_t getStreamingMemoryBudget() {
  return detail::streamingMemoryBudgetOf(SystemUtil::getTotalPhysicalMemory(),
                                         DFInt::StreamingMemoryUsagePercent.get());
}

uint64_t getStreamingAvailableMemory() {
  return detail::streamingAvailableMemoryOf(getStreamingMemoryBudget(),
                                            SystemUtil::getProcessMemoryFootprint(),
                                            SystemUtil::getAvailablePhysicalMemory());
}

int getStreamingMemoryLevel(uint64_t reserveBytes) {
  return detail::streamingMemoryLevelOf(getStreamingAvailableMemory(), reserveBytes);
}

}  // namespace ZVT::Memory
