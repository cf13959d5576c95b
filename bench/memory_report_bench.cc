// The memory report over the full table of 1,024 memory categories, each
// with heap and GPU bytes:
//   MemoryReport/zvt            MemoryProfiling::reportMemoryTelemetry
//                               into a fresh record that asks only for the
//                               report (counters, sums, outputs), as the
//                               profile telemetry fills most records; the
//                               heap walk it asks for is declined by the
//                               walk cooldown, as it is between walks
//   MemoryReport/zvt_detail     the same into a record that tracks memory
//                               with per-category detail: 2,048 category
//                               values and the group totals appended too
//   MemoryReport/ref_bare_loop  the least a report must do: read
//                               getCategoryCounter of both kinds for every
//                               category and sum them
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/memory_telemetry.h"
#include "analytics/profile_telemetry_record.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"

ZVT_DECLARE_DFINT(MemoryHeapWalkCooldownMs)

namespace {

using ZVT::Memory::kMemoryTypeGpu;
using ZVT::Memory::kMemoryTypeHeap;

// Fills the category table up to its 1,024 entries (names kept for the
// process, as registered names must be) and charges a block and some GPU
// bytes to each.
struct FullTable {
  std::vector<std::unique_ptr<std::string>> names;
  std::vector<std::unique_ptr<char[]>> blocks;

  FullTable() {
    Flag::setFlagsLoaded();
    for (int i = 0; ZVT::Memory::getCategoryCount() < ZVT::Memory::kMaxCategories; ++i) {
      names.push_back(std::make_unique<std::string>("bench" + std::to_string(i % 37) + "/c" +
                                                    std::to_string(i)));
      if (ZVT::Memory::registerCategory(names.back()->c_str(), 0) == 0) break;
    }
    for (uint32_t index = 1; index < ZVT::Memory::getCategoryCount(); ++index) {
      std::unique_ptr<char[]> block;
      {
        ZVT::Memory::CategoryScope scope(index);
        block = std::make_unique<char[]>(256);
      }
      blocks.push_back(std::move(block));
      ZVT::Memory::recordExternalAllocation(index, kMemoryTypeGpu, 1, 4096);
    }
    ZVT::Memory::heapWalkAndWait();
    // Later walks are declined for the whole run.
    DFInt::MemoryHeapWalkCooldownMs.value = 1 << 30;
  }
};

const FullTable& table() {
  static const FullTable t;
  return t;
}

void report(benchmark::State& state, bool detail) {
  table();
  ZVT::Memory::MemoryProfiling& profiling = *ZVT::Memory::MemoryProfiling::get();
  for (auto _ : state) {
    ZVT::Profiler::ProfileTelemetryRecord record;
    record.options.memoryReport = 1;
    if (detail) {
      record.options.memoryTracking = 1;
      record.options.perCategoryDetail = 1;
    }
    profiling.reportMemoryTelemetry(record, false);
    benchmark::DoNotOptimize(record.outputs.trackedTotal);
  }
  state.counters["categories"] = ZVT::Memory::getCategoryCount();
}

void MemoryReport_zvt(benchmark::State& state) { report(state, false); }
void MemoryReport_zvt_detail(benchmark::State& state) { report(state, true); }

void MemoryReport_ref_bare_loop(benchmark::State& state) {
  table();
  for (auto _ : state) {
    uint64_t sums[2] = {0, 0};
    const uint32_t count = ZVT::Memory::getCategoryCount();
    for (uint32_t index = 0; index < count; ++index) {
      sums[0] += ZVT::Memory::getCategoryCounter(index, kMemoryTypeHeap);
      sums[1] += ZVT::Memory::getCategoryCounter(index, kMemoryTypeGpu);
    }
    benchmark::DoNotOptimize(sums);
  }
  state.counters["categories"] = ZVT::Memory::getCategoryCount();
}

}  // namespace

BENCHMARK(MemoryReport_zvt)->Name("MemoryReport/zvt");
BENCHMARK(MemoryReport_zvt_detail)->Name("MemoryReport/zvt_detail");
BENCHMARK(MemoryReport_ref_bare_loop)->Name("MemoryReport/ref_bare_loop");

BENCHMARK_MAIN();
