// How much memory a client may give to streamed content, and a coarse level
// of the memory still free for it. Clients decide what they keep by these;
// the levels 5, 4, 2 and 0 are the whole contract.
#pragma once

#include <cstdint>

namespace ZVT::Memory {

// StreamingMemoryUsagePercent percent of the physical memory, in bytes.
uint64_t getStreamingMemoryBudget();
// The budget less this process's footprint (0 when the footprint is
// larger), or the available physical memory when that is more.
uint64_t getStreamingAvailableMemory();
// With `reserveBytes` kept back from the available memory: 5 at or above
// the safe watermark, 4 at or above the low one, 2 at or above the critical
// one, else 0.
int getStreamingMemoryLevel(uint64_t reserveBytes);

namespace detail {
// The budget and level rules over given figures.
uint64_t streamingMemoryBudgetOf(int64_t totalPhysicalBytes, int32_t usagePercent);
uint64_t streamingAvailableMemoryOf(uint64_t budget, uint64_t footprint, uint64_t available);
int streamingMemoryLevelOf(uint64_t availableBytes, uint64_t reserveBytes);
}  // namespace detail

}  // namespace ZVT::Memory
