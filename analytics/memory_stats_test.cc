#include "analytics/memory_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "analytics/memory_categories_test_util.h"
#include "analytics/streaming_memory_budget.h"
#include "base/data/hash_test_util.h"
#include "base/data/named_values.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"

ZVT_DECLARE_FINT(DebugFakeTotalMemoryAvailableMB)
ZVT_DECLARE_DFINT(StreamingMemoryUsagePercent)
ZVT_DECLARE_FINT(StreamingSafeMemWatermarkMB)
ZVT_DECLARE_FINT(DarwinMemoryLimitPercentageEstimate2GB)
ZVT_DECLARE_DFFLAG(DisableMemoryHeapWalkForTelemetry)

namespace ZVT::Memory::stats_test {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using testing::kMiB;

constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kUnit = 256 * kMiB;

uint64_t readStat(std::string_view name) {
  uint64_t value = 0;
  EXPECT_TRUE(NamedValues::instance().read<uint64_t>(name, value)) << name;
  return value;
}

uint64_t shellNumber(const std::string& command) {
  return std::stoull(Crypto::hash_testing::run(command));
}

TEST(MemoryLimitEstimate, PicksTheFlagOfTheInstalledSizeClass) {
  struct Case {
    uint64_t installed;
    uint64_t darwinHundredths;
    uint64_t xboxHundredths;
  };
  const Case cases[] = {
      {100 * kMiB, 4900, 8100},     // no whole unit
      {kUnit, 4900, 8100},          // 1 unit
      {2 * kUnit - 1, 4900, 8100},  // still 1 unit
      {2 * kUnit, 5300, 8100},     {3 * kUnit, 5700, 8100},  {4 * kUnit, 5700, 8100},
      {5 * kUnit, 6800, 8100},     {2 * kGiB, 6800, 8100},   {9 * kUnit, 6600, 8100},
      {12 * kUnit, 6600, 8100},    {13 * kUnit, 7700, 8100}, {4 * kGiB, 7700, 8100},
      {17 * kUnit, 8100, 8100},    {31 * kUnit, 8100, 8100}, {8 * kGiB, 8100, 6250},
      {33 * kUnit, 8100, 8100},    {44 * kUnit, 8100, 7500}, {45 * kUnit, 8100, 8100},
      {64 * kGiB, 8100, 8100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    EXPECT_EQ(estimateDarwinMemoryLimit(c.installed), c.installed / 10000 * c.darwinHundredths);
    EXPECT_EQ(estimateXBoxOneMemoryLimit(c.installed), c.installed / 10000 * c.xboxHundredths);
  }
  // The worked figures of 8 GiB installed.
  EXPECT_EQ(estimateDarwinMemoryLimit(8589934592ull), 6957843300ull);
  EXPECT_EQ(estimateXBoxOneMemoryLimit(8589934592ull), 5368706250ull);

  // The flags are read at each call; a negative percentage estimates nothing
  // rather than wrapping to an enormous limit.
  {
    ScopedInt flag(FInt::DarwinMemoryLimitPercentageEstimate2GB, 5000);
    EXPECT_EQ(estimateDarwinMemoryLimit(2 * kGiB), 2 * kGiB / 10000 * 5000);
  }
  {
    ScopedInt flag(FInt::DarwinMemoryLimitPercentageEstimate2GB, -1);
    EXPECT_EQ(estimateDarwinMemoryLimit(2 * kGiB), 0u);
  }
}

TEST(TopLevelUsageMap, SumsBothKindsPerGroupAndEveryCategoryUnderTotal) {
  const testing::ProofCategories& categories = testing::proofCategories();
  const uint32_t empty = registerCategory("emptygroup/never", 0);
  testing::ChargedMemory memory;
  memory.heap(categories.meshes, 10 * kMiB);
  memory.heap(categories.textures, 20 * kMiB);
  memory.heap(categories.sound, 5 * kMiB);
  heapWalkAndWait();

  // Each group holds its categories' blocks and little else; the test's
  // blocks are its categories' only ones.
  TopLevelUsageMap map = getTopLevelUsageMap();
  EXPECT_EQ(map.max_load_factor(), 1.0f);
  ASSERT_TRUE(map.count("render") && map.count("sound") && map.count("total"));
  EXPECT_GE(map["render"], int64_t{30 * kMiB});
  EXPECT_LT(map["render"], int64_t{31 * kMiB});
  EXPECT_GE(map["sound"], int64_t{5 * kMiB});
  EXPECT_LT(map["sound"], int64_t{6 * kMiB});
  EXPECT_EQ(map.count("emptygroup"), 0u) << "a category without bytes adds no entry";
  EXPECT_EQ(getCategoryTotal(empty), 0u);
  // "total" also counts the unnamed default category, which holds the rest
  // of the program's heap.
  EXPECT_GT(map["total"], map["render"] + map["sound"]);
  EXPECT_GT(getCategoryTotal(0), 0u);

  // GPU bytes join the group's figure; nothing else moved without a walk.
  memory.gpu(categories.meshes, 4 * kMiB);
  const TopLevelUsageMap withGpu = getTopLevelUsageMap();
  EXPECT_EQ(withGpu.at("render"), map["render"] + int64_t{4 * kMiB});
  EXPECT_EQ(withGpu.at("sound"), map["sound"]);
  EXPECT_EQ(withGpu.at("total"), map["total"] + int64_t{4 * kMiB});

  // The arena form holds the same entries, its keys viewing the registered
  // names.
  ArenaTopLevelUsageMap onArena = getTopLevelUsageMapOnArena(TVQ::Arena::getDefaultArena());
  EXPECT_EQ(onArena.size(), withGpu.size());
  for (const auto& [group, bytes] : withGpu) {
    const auto found = onArena.find(std::string_view(group));
    ASSERT_NE(found, onArena.end()) << group;
    EXPECT_EQ(static_cast<int64_t>(found->value), bytes) << group;
  }
  EXPECT_EQ(onArena.find(std::string_view("render"))->key.data(),
            getCategoryName(categories.meshes));

  // With heap figures withheld only the GPU bytes count.
  ScopedFlag noHeap(DFFlag::DisableMemoryHeapWalkForTelemetry, true);
  const TopLevelUsageMap gpuOnly = getTopLevelUsageMap();
  EXPECT_EQ(gpuOnly.at("render"), int64_t{4 * kMiB});
  EXPECT_EQ(gpuOnly.count("sound"), 0u);
}

TEST(MemoryStatsNamedValues, AgreeWithTheSystemsOwnFigures) {
  for (std::string_view name : kMemoryStatNames) {
    uint64_t value = 0;
    EXPECT_TRUE(NamedValues::instance().read<uint64_t>(name, value)) << name;
  }
  ScopedInt real(FInt::DebugFakeTotalMemoryAvailableMB, 0);
  EXPECT_EQ(readStat("MemoryStats::totalMemoryBytes"),
            shellNumber("getconf _PHYS_PAGES") * shellNumber("getconf PAGESIZE"));
  EXPECT_EQ(readStat("MemoryStats::totalSwapBytes"),
            shellNumber("free -b | awk '/^Swap:/ {print $2}'"));
  // Faults only grow: the value lies between two readings of ps.
  const std::string ps = "ps -o maj_flt= -p " + std::to_string(SystemUtil::getProcessId());
  const uint64_t before = shellNumber(ps);
  const uint64_t faults = readStat("MemoryStats::majorFaultsCount");
  EXPECT_GE(faults, before);
  EXPECT_LE(faults, shellNumber(ps));
  // The footprint is resident memory of this process: less than its peak
  // resident size plus its swap, and far less than the machine.
  const uint64_t used = readStat("MemoryStats::usedMemoryBytes");
  EXPECT_GT(used, 0u);
  EXPECT_LE(used, readStat("MemoryStats::peakRssBytes") + readStat("MemoryStats::usedSwapBytes"));
  EXPECT_LT(used, readStat("MemoryStats::totalMemoryBytes"));
  EXPECT_GT(readStat("MemoryStats::vmSizeBytes"), used);
}

TEST(StreamingMemoryBudget, HalfOfSixteenFakeGibibytesAndTheirEstimates) {
  ScopedInt fake(FInt::DebugFakeTotalMemoryAvailableMB, 16384);
  EXPECT_EQ(SystemUtil::getTotalPhysicalMemory(), int64_t{16 * kGiB});
  const uint64_t budget = getStreamingMemoryBudget();
  EXPECT_NEAR(static_cast<double>(budget), static_cast<double>(8 * kGiB), 8.0 * kGiB * 1e-6);
  EXPECT_EQ(readStat("MemoryStats::minTargetMemoryBytes"), budget);
  EXPECT_EQ(readStat("MemoryStats::totalMemoryBytes"), 16 * kGiB);

  // This process is far below the budget: what is left of it is at least
  // the budget less the footprint, and no less than the host's free memory.
  const uint64_t footprint = SystemUtil::getProcessMemoryFootprint();
  const uint64_t available = getStreamingAvailableMemory();
  EXPECT_GE(available, budget - 2 * footprint);
  EXPECT_GE(readStat("MemoryStats::determineAvailableBytes"), budget - 2 * footprint);
  EXPECT_EQ(getStreamingMemoryLevel(0), 5);
  EXPECT_EQ(getStreamingMemoryLevel(UINT64_MAX), 0) << "a reserve above the available memory";

  // 64 whole units: both estimates use their common row.
  const uint64_t installed = static_cast<uint64_t>(SystemUtil::getTotalPhysicalMemory());
  EXPECT_EQ(estimateDarwinMemoryLimit(installed), 1717986ull * 8100);
  EXPECT_EQ(estimateXBoxOneMemoryLimit(installed), 1717986ull * 8100);

  ScopedInt quarter(DFInt::StreamingMemoryUsagePercent, 25);
  EXPECT_NEAR(static_cast<double>(getStreamingMemoryBudget()), static_cast<double>(4 * kGiB),
              4.0 * kGiB * 1e-6);
  // Nonsense settings give no budget, not an out-of-range conversion.
  ScopedInt negative(DFInt::StreamingMemoryUsagePercent, -50);
  EXPECT_EQ(getStreamingMemoryBudget(), 0u);
}

TEST(StreamingMemoryBudget, AvailableMemoryIsTheLargerOfWhatIsLeftAndWhatIsFree) {
  struct Case {
    uint64_t budget, footprint, available, expected;
  };
  const Case cases[] = {
      {1000, 200, 50, 800},   // the budget leaves more than the host has free
      {1000, 200, 900, 900},  // the host has more free
      {100, 200, 50, 50},     // a footprint beyond the budget: the host's free memory
      {100, 100, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::streamingAvailableMemoryOf(c.budget, c.footprint, c.available), c.expected)
        << c.budget << " " << c.footprint << " " << c.available;
  EXPECT_EQ(detail::streamingMemoryBudgetOf(int64_t{16 * kGiB}, 50), 8 * kGiB);
  // A total with the top bit set keeps its magnitude.
  EXPECT_EQ(detail::streamingMemoryBudgetOf(INT64_MIN, 50), uint64_t{1} << 62);
}

TEST(StreamingMemoryLevel, ComparesWhatIsFreeAfterTheReserveWithTheWatermarks) {
  struct Case {
    uint64_t available, reserve;
    int level;
  };
  const Case cases[] = {
      {120 * kMiB, 0, 5},
      {100 * kMiB, 0, 5},
      {100 * kMiB - 1, 0, 4},
      {50 * kMiB, 0, 4},
      {30 * kMiB, 0, 4},
      {30 * kMiB - 1, 0, 2},
      {20 * kMiB, 0, 2},
      {15 * kMiB, 0, 2},
      {15 * kMiB - 1, 0, 0},
      {10 * kMiB, 0, 0},
      {0, 0, 0},
      {220 * kMiB, 100 * kMiB, 5},
      {220 * kMiB, 170 * kMiB, 4},
      {10 * kMiB, 20 * kMiB, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::streamingMemoryLevelOf(c.available, c.reserve), c.level)
        << c.available << " - " << c.reserve;
  // The watermarks are read at each call.
  ScopedInt safe(FInt::StreamingSafeMemWatermarkMB, 200);
  EXPECT_EQ(detail::streamingMemoryLevelOf(120 * kMiB, 0), 4);
}

}  // namespace
}  // namespace ZVT::Memory::stats_test
