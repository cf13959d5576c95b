/*
 * Provides memory figures in three forms: statistics that pair a name with a getter, byte totals
 * grouped by the top-level part of category names, and estimates of a memory limit from the
 * installed bytes. Both usage maps run the same walk over the categories and differ in the
 * container they fill. Both limit estimates count the size in 256 MiB units, pick a percentage
 * flag by that count and share one calculation.
 */
#include "analytics/memory_stats.h"

#include "analytics/streaming_memory_budget.h"
#include "base/data/named_values.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"

// In hundredths of a percent: 4900 estimates 49% of the installed memory.
ZVT_FINT(DarwinMemoryLimitPercentageEstimate256MB, 4900)
ZVT_FINT(DarwinMemoryLimitPercentageEstimate512MB, 5300)
ZVT_FINT(DarwinMemoryLimitPercentageEstimate1GB, 5700)
ZVT_FINT(DarwinMemoryLimitPercentageEstimate2GB, 6800)
ZVT_FINT(DarwinMemoryLimitPercentageEstimate3GB, 6600)
ZVT_FINT(DarwinMemoryLimitPercentageEstimate4GB, 7700)
ZVT_FINT(DarwinMemoryLimitPercentageEstimateOther, 8100)
ZVT_FINT(XBoxOneMemoryLimitPercentageEstimate8GB, 6250)
ZVT_FINT(XBoxOneMemoryLimitPercentageEstimate12GB, 7500)
ZVT_FINT(XBoxOneMemoryLimitPercentageEstimateOther, 8100)

namespace ZVT::Memory {

namespace {

uint64_t totalPhysicalBytes() {
  // A zero or negative reading becomes 0, as a negative one would turn into a huge size in the
  // cast.
  const int64_t total = SystemUtil::getTotalPhysicalMemory();
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

// Registered in this order at static initialisation; the objects stay in the
// registry until they are destroyed at exit.
using Stat = NamedValue<uint64_t>;
// The index ties each getter to its name, so a change in the order of kMemoryStatNames must be
// matched here or figures appear under the wrong names.
const Stat g_usedSwap(kMemoryStatNames[0], &SystemUtil::getUsedSwapBytes, 0);
const Stat g_usedMemory(kMemoryStatNames[1], &SystemUtil::getProcessMemoryFootprint, 0);
const Stat g_vmSize(kMemoryStatNames[2], &SystemUtil::getVirtualSizeBytes, 0);
const Stat g_majorFaults(kMemoryStatNames[3], &SystemUtil::getMajorPageFaults, 0);
const Stat g_peakRss(kMemoryStatNames[4], &SystemUtil::getPeakResidentBytes, 0);
const Stat g_available(kMemoryStatNames[5], &SystemUtil::getAvailablePhysicalMemory, 0);
const Stat g_total(kMemoryStatNames[6], &totalPhysicalBytes, 0);
const Stat g_totalSwap(kMemoryStatNames[7], &SystemUtil::getTotalSwapBytes, 0);
const Stat g_freeSwap(kMemoryStatNames[8], &SystemUtil::getFreeSwapBytes, 0);
const Stat g_minTarget(kMemoryStatNames[9], &getStreamingMemoryBudget, 0);
const Stat g_determineAvailable(kMemoryStatNames[10], &getStreamingAvailableMemory, 0);

constexpr uint64_t kUnitBytes = 256ull * 1024 * 1024;

uint64_t estimate(uint64_t installedBytes, const FInt::Value& percentage) {
  // A negative setting would wrap to an enormous limit: it estimates none.
  const int32_t hundredths = percentage.get();
  // Dividing first keeps the product small and drops the remainder: 268435456 bytes at 4900 give
  // 26843 * 4900 = 131530700.
  return hundredths > 0 ? installedBytes / 10000 * static_cast<uint64_t>(hundredths) : 0;
}

// Calls `add(name, bytes)` for every category with bytes (name null for an
// unnamed one) and returns the sum over them.
template <class Add>
uint64_t forEachCategoryTotal(Add add) {
  uint64_t sum = 0;
  const uint32_t count = getCategoryCount();
  for (uint32_t index = 0; index < count; ++index) {
    const uint64_t bytes = getCategoryTotal(index);
    if (bytes == 0) continue;
    // Added before the name is looked at, so bytes of an unnamed category count in the sum though
    // they reach no group.
    sum += bytes;
    const CategoryInfo* info = getCategoryInfo(index);
    const char* name = info != nullptr ? info->name : nullptr;
    if (name != nullptr && *name != '\0') add(topLevelGroupOf(name), bytes);
  }
  return sum;
}

}  // namespace

std::string_view topLevelGroupOf(std::string_view categoryName) {
  // "a/b/c" gives "a". Without a slash, find returns npos and the whole name is kept. The result
  // views the caller's characters, which must outlive it.
  return categoryName.substr(0, categoryName.find('/'));
}

TopLevelUsageMap getTopLevelUsageMap() {
  TopLevelUsageMap map;
  map.max_load_factor(1.0f);
  const uint64_t sum = forEachCategoryTotal([&](std::string_view group, uint64_t bytes) {
    // Categories with the same top-level part add up: "a/x" with 10 bytes and "a/y" with 5 give
    // "a" 15.
    map[std::string(group)] += static_cast<int64_t>(bytes);
  });
  // Assigned after the walk, so it replaces any group that is itself called "total".
  map["total"] = static_cast<int64_t>(sum);
  return map;
}

ArenaTopLevelUsageMap getTopLevelUsageMapOnArena(TVQ::Arena* arena) {
  ArenaTopLevelUsageMap map(arena);
  const uint64_t sum =
      forEachCategoryTotal([&](std::string_view group, uint64_t bytes) { map[group] += bytes; });
  map[std::string_view("total")] = sum;
  return map;
}

uint64_t estimateDarwinMemoryLimit(uint64_t installedBytes) {
  const uint64_t units = installedBytes / kUnitBytes;
  const FInt::Value* flag = &FInt::DarwinMemoryLimitPercentageEstimateOther;
  // Units round down, so each bound reaches to just under the next unit: 1.9 GiB is 7 units and
  // takes the 2GB flag, 4 GiB is 16, and 4.25 GiB is 17 and keeps the Other flag.
  if (units <= 1)
    flag = &FInt::DarwinMemoryLimitPercentageEstimate256MB;
  else if (units == 2)
    flag = &FInt::DarwinMemoryLimitPercentageEstimate512MB;
  else if (units <= 4)
    flag = &FInt::DarwinMemoryLimitPercentageEstimate1GB;
  else if (units <= 8)
    flag = &FInt::DarwinMemoryLimitPercentageEstimate2GB;
  else if (units <= 12)
    flag = &FInt::DarwinMemoryLimitPercentageEstimate3GB;
  else if (units <= 16)
    flag = &FInt::DarwinMemoryLimitPercentageEstimate4GB;
  return estimate(installedBytes, *flag);
}

uint64_t estimateXBoxOneMemoryLimit(uint64_t installedBytes) {
  const uint64_t units = installedBytes / kUnitBytes;
  const FInt::Value* flag = &FInt::XBoxOneMemoryLimitPercentageEstimateOther;
  // An exact match, not a range: sizes from 8 GiB to just under 8.25 GiB count as 32 units, while
  // 9 GiB is 36 and keeps the Other flag.
  if (units == 32)
    flag = &FInt::XBoxOneMemoryLimitPercentageEstimate8GB;
  else if (units == 44)
    flag = &FInt::XBoxOneMemoryLimitPercentageEstimate12GB;
  return estimate(installedBytes, *flag);
}

}  // namespace ZVT::Memory
