/*
 * Checks what a memory report writes, where its figures come from and which process-wide state it
 * touches. Tests charge heap or GPU bytes to categories, usually finish a heap walk, run the
 * record or the collector form of the report, then compare its entries with counters, the usage
 * map, session storage or the host's own figures. The fixture supplies a hand-moved clock and zero
 * walk cooldowns. The profiling object, the counters and the category registry outlive a single
 * test, so tests plant known values, take baselines or compare with lower bounds. Options must be
 * set before the report they are meant to steer.
 */
#include "analytics/memory_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/memory_categories_test_util.h"
#include "analytics/memory_stats.h"
#include "base/data/hash_test_util.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"
#include "base/tasks/profiler.h"

// Both flags are declared here because the fixture overrides them by name.
ZVT_DECLARE_DFINT(MemoryHeapWalkCooldownMs)
ZVT_DECLARE_DFINT(MemoryHeapWalkCooldownMsDuringExperienceLaunch)

namespace ZVT::Memory::report_test {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Profiler::ProfileTelemetryRecord;
using testing::kMiB;

// What a collector was given, in order, with the writer that took it.
class RecordingCollector final : public Profiler::IDataCollector {
 public:
  // Values of all types are kept as text so that one ordered list can hold them; the writer label
  // preserves which overload was called, which the text alone would lose.
  struct Entry {
    std::string writer;
    std::string name;
    std::string value;
  };

  void writeBool(std::string_view name, bool value) override {
    add("bool", name, value ? "1" : "0");
  }
  // std::to_string prints a double with six decimals, so 2.5 is stored as "2.500000".
  void writeDouble(std::string_view name, double value) override {
    add("double", name, std::to_string(value));
  }
  void writeInt32(std::string_view name, int32_t value) override {
    add("int32", name, std::to_string(value));
  }
  void writeInt64(std::string_view name, int64_t value) override {
    add("int64", name, std::to_string(value));
  }
  void writeUInt32(std::string_view name, uint32_t value) override {
    add("uint32", name, std::to_string(value));
  }
  void writeUInt64(std::string_view name, uint64_t value) override {
    add("uint64", name, std::to_string(value));
  }
  // Null is stored as empty text, since building a string_view from a null pointer is undefined.
  void writeCString(std::string_view name, const char* value) override {
    add("cstring", name, value != nullptr ? value : "");
  }
  void writeText(std::string_view name, std::string_view value) override {
    add("text", name, value);
  }

  // Gives the first entry of that name, or null. The pointer leads into the vector, so it goes
  // stale as soon as another entry is written.
  const Entry* find(std::string_view name) const {
    for (const Entry& entry : entries)
      if (entry.name == name) return &entry;
    return nullptr;
  }
  // The position of `name`, or -1.
  int position(std::string_view name) const {
    // The first match wins. Tests subtract positions to prove that entries are adjacent, so the
    // index counts every entry, whichever writer took it.
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name == name) return static_cast<int>(i);
    return -1;
  }

  std::vector<Entry> entries;

 private:
  // Both views are copied into strings, because the caller's buffers need not outlive the call.
  void add(const char* writer, std::string_view name, std::string_view value) {
    entries.push_back({writer, std::string(name), std::string(value)});
  }
};

// A session storage still reading its file.
class PendingStorage final : public IClientSessionMetricStorage {
 public:
  void discard() override {}
  std::vector<std::shared_ptr<IClientSessionMetricStorage>> getPreviousSessions() override {
    return {};
  }
  int32_t getProcessId() override { return 0; }
  // This answer never changes, so a caller that checks the state before storing has to leave the
  // object alone for good.
  LoadState getLoadState() override { return LoadState::Pending; }
  // The value is dropped: the test only asks whether anything was written at all.
  void setItem(const std::string& name, std::string) override { written.push_back(name); }
  void flush(const TVQ::function<void(FlushResult)>&) override {}
  std::string getItem(const std::string&) override { return {}; }
  // The callback is never run, so nobody waiting on this storage is told that loading ended.
  void whenLoaded(const TVQ::function<void(bool)>&) override {}
  FlushResult flushBlocking() override { return FlushResult::Disabled; }
  void enableFlush() override {}
  void disableFlush() override {}
  std::shared_ptr<const SessionMetricTexts> getDefaults() override {
    return getEmptySessionMetrics();
  }

  std::vector<std::string> written;
};

// Atomic so that code on another thread, such as the reporter thread of the usage-lock test, can
// read the time without a data race.
std::atomic<int64_t> g_nowMs{0};
int64_t fakeNow() { return g_nowMs.load(); }

// Keeps a failed read apart from a counter that holds 0: the first gives nullopt. Tests use this
// to show that no counter was made for an idle category.
std::optional<int64_t> counter(const std::string& path) {
  int64_t value = 0;
  if (!Profiler::readCounterForTest(path.c_str(), &value)) return std::nullopt;
  return value;
}

// Used to plant a recognisable value before a report. If it is still there afterwards, the report
// did not set that counter.
void setCounter(const std::string& path, int64_t value) {
  Profiler::setCounter(Profiler::getCounterToken(path.c_str()), value);
}

// Holds the unsigned entries only, in the order written. Signed values, doubles and texts live in
// separate lists, so positions in this list say nothing about them.
std::vector<std::string> names(const ProfileTelemetryRecord& record) {
  std::vector<std::string> out;
  for (const auto& entry : record.unsignedValues()) out.emplace_back(entry.name);
  return out;
}

int positionIn(const std::vector<std::string>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) return static_cast<int>(i);
  return -1;
}

// Every walk the reports ask for runs: no cooldown. Periods run on the
// test's clock, starting afresh.
class MemoryTelemetryTest : public ::testing::Test {
 protected:
  // The flags are overridden by the members before the body runs. The body then clears old periods
  // and sets the start time before installing the fake clock, so the clock's first reading is
  // already 1,000,000 ms.
  MemoryTelemetryTest()
      : cooldown_(DFInt::MemoryHeapWalkCooldownMs, 0),
        launchCooldown_(DFInt::MemoryHeapWalkCooldownMsDuringExperienceLaunch, 0) {
    Flag::setFlagsLoaded();
    AllocationRate::get().resetForTest();
    g_nowMs = 1'000'000;
    AllocationRate::setClockForTest(&fakeNow);
  }
  // Takes the fake clock out before the reset, so no later test inherits this one's time or an
  // open period.
  ~MemoryTelemetryTest() override {
    AllocationRate::setClockForTest(nullptr);
    AllocationRate::get().resetForTest();
  }

  // Sets the three options that a full report needs. A test wanting less has to change the option
  // after this call, as the heap-walk test does, or the change is overwritten.
  static void trackAll(ProfileTelemetryRecord& record) {
    record.options.memoryReport = 1;
    record.options.memoryTracking = 1;
    record.options.perCategoryDetail = 1;
  }

  // One object serves the whole process, so what a report leaves in it, such as which categories
  // have counters, is still there in the next test.
  MemoryProfiling& profiling_ = *MemoryProfiling::get();

 private:
  // Held as members so that the zero cooldowns last for the whole test body.
  ScopedInt cooldown_;
  ScopedInt launchCooldown_;
};

// Follows one set of charges through each place a report feeds: the record, the usage map, the
// counters, the usage signal and finally the frame metrics. Each later place is compared with the
// record, so they must all agree on the same bytes.
TEST_F(MemoryTelemetryTest, AReportHoldsEveryCategoryItsGroupsAndTheirCounters) {
  const testing::ProofCategories& categories = testing::proofCategories();
  testing::ChargedMemory memory;
  memory.heap(categories.meshes, 10 * kMiB);
  memory.heap(categories.textures, 20 * kMiB);
  memory.heap(categories.sound, 5 * kMiB);
  memory.gpu(categories.meshes, 4 * kMiB);
  // Must come after the charges: CPU figures come from a walk's snapshot, and a block allocated
  // after the walk is not in it.
  heapWalkAndWait();

  std::vector<CategoryUsage> heard;
  auto connection =
      getCategoryUsageSignal().connect([&](const CategoryUsage& usage) { heard.push_back(usage); });

  ProfileTelemetryRecord record;
  trackAll(record);
  profiling_.reportMemoryTelemetry(record, false);
  connection.disconnect();

  // CPU bytes get a lower bound, as other allocations may fall into the same category; GPU bytes
  // are exactly what was charged. A missing entry fails either check, because an empty optional
  // compares below every value and equals none.
  EXPECT_GE(record.findUnsigned("memory/render/meshes"), 10 * kMiB);
  EXPECT_EQ(record.findUnsigned("memory/gpu/render/meshes"), 4 * kMiB);
  EXPECT_GE(record.findUnsigned("memory/render/textures"), 20 * kMiB);
  EXPECT_GE(record.findUnsigned("memory/sound"), 5 * kMiB);
  // A missing group becomes 0 and fails the next check, instead of being read through an empty
  // optional. Meshes and textures make up at least 10 + 20 = 30 MiB.
  const uint64_t render = record.findUnsigned("memory/total/render").value_or(0);
  EXPECT_GE(render, 30 * kMiB);
  EXPECT_EQ(record.findUnsigned("memory/total/gpu/render"), 4 * kMiB);
  EXPECT_GE(record.findUnsigned("memory/total/sound"), 5 * kMiB);
  EXPECT_EQ(record.findUnsigned("memory/total/gpu/sound"), 0u);

  // The usage map sees the same bytes, both kinds together.
  const TopLevelUsageMap map = getTopLevelUsageMap();
  // The map keeps one figure per group, so render's is its CPU total plus the 4 MiB of GPU memory:
  // at least 34 MiB here.
  EXPECT_EQ(map.at("render"), static_cast<int64_t>(render + 4 * kMiB));
  EXPECT_EQ(map.at("sound"), static_cast<int64_t>(*record.findUnsigned("memory/total/sound")));
  EXPECT_GE(map.at("total"), static_cast<int64_t>(record.outputs.trackedTotal));

  // Counters: per category and kind, and the sums, which are the outputs.
  EXPECT_EQ(counter("memory/render/meshes"),
            static_cast<int64_t>(*record.findUnsigned("memory/render/meshes")));
  // The two outputs spell GPU paths differently: counters start with "memorygpu/", record entries
  // with "memory/gpu/".
  EXPECT_EQ(counter("memorygpu/render/meshes"), int64_t{4 * kMiB});
  EXPECT_EQ(counter("memory/total"), static_cast<int64_t>(record.outputs.cpuTotal));
  EXPECT_EQ(counter("memorygpu/total"), static_cast<int64_t>(record.outputs.gpuTotal));
  // The heap charges add up to 10 + 20 + 5 = 35 MiB.
  EXPECT_GE(record.outputs.cpuTotal, 35 * kMiB);
  EXPECT_GE(record.outputs.gpuTotal, 4 * kMiB);
  EXPECT_EQ(record.outputs.trackedTotal, record.outputs.cpuTotal + record.outputs.gpuTotal);

  // Per-category values come before the group totals, each group's CPU
  // entry before its GPU one.
  const std::vector<std::string> order = names(record);
  EXPECT_LT(positionIn(order, "memory/sound"), positionIn(order, "memory/total/render"));
  EXPECT_EQ(positionIn(order, "memory/total/render") + 1,
            positionIn(order, "memory/total/gpu/render"));

  // Pressure and instance counts close the report.
  EXPECT_EQ(record.findSigned("memory/pressure"), -1);
  EXPECT_EQ(record.findText("memory/pressure/name"), "off");
  // One pressure entry comes first, then one entry per instance count name, which is why the loop
  // below reads from index 1 + i. The size is asserted so that those reads stay in range.
  ASSERT_EQ(record.signedValues().size(), 1 + std::size(kInstanceCountNames));
  for (size_t i = 0; i < std::size(kInstanceCountNames); ++i) {
    EXPECT_EQ(record.signedValues()[1 + i].name, kInstanceCountNames[i]);
    EXPECT_EQ(record.signedValues()[1 + i].value, 0) << "the profiler is off";
  }

  // A listener hears every category's CPU bytes, zeros included.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].size(), getCategoryCount());
  for (const auto& [index, bytes] : heard[0]) {
    if (static_cast<uint32_t>(index) == categories.meshes) {
      EXPECT_EQ(static_cast<uint64_t>(bytes), *record.findUnsigned("memory/render/meshes"));
    }
  }

  // The frame metrics: the report's totals beside the system's figures.
  collectFrameMemoryMetrics(record);
  const std::vector<std::string> all = names(record);
  // The frame metrics are appended to the same record, so they are its last 13 unsigned entries,
  // whatever number of category entries came before them.
  const std::vector<std::string> frame(all.end() - 13, all.end());
  EXPECT_EQ(frame, (std::vector<std::string>{
                       "memory/total", "memory/gpu/total", "memory/highwater", "memory/os/total",
                       "memory/os/used", "memory/os/free", "memory/os/vmsize",
                       "memory/os/total_swap", "memory/os/used_swap", "memory/os/free_swap",
                       "memory/os/majorfaults", "memory/os/peakrss", "memory/os/untracked"}));
  EXPECT_EQ(record.findUnsigned("memory/total"), record.outputs.cpuTotal);
  EXPECT_EQ(record.findUnsigned("memory/gpu/total"), record.outputs.gpuTotal);
  EXPECT_GE(record.findUnsigned("memory/highwater"), 35 * kMiB);
  const uint64_t used = *record.findUnsigned("memory/os/used");
  const uint64_t untracked = *record.findUnsigned("memory/os/untracked");
  // The difference stops at 0 because the figures are unsigned. With 100 MiB used and 39 MiB
  // tracked it is 61 MiB; with more tracked than used, a plain subtraction would wrap to a huge
  // number.
  EXPECT_EQ(untracked, used > record.outputs.trackedTotal ? used - record.outputs.trackedTotal : 0);
  EXPECT_GT(used, 35 * kMiB) << "the test's blocks are resident";
}

// The heap-walk choice and what each choice shows. "sound" gets a block
// after the last walk: it shows only when the report walks.
TEST_F(MemoryTelemetryTest, TheHeapWalkFlagsDecideWhereTheCpuFiguresComeFrom) {
  struct Case {
    const char* what;
    bool disableWalk;
    bool perfDataWalk;
    uint8_t memoryTracking;
    uint8_t noHeapWalk;
    bool expectWalk;    // the new block shows
    bool expectCpu;     // CPU figures are reported at all
    bool setsCpuTotal;  // the "memory/total" counter is set
  };
  // In these rows the report walks by itself unless the walk is disabled, and only then sets the
  // "memory/total" counter. With the walk disabled, CPU figures appear only if the perf-data flag
  // is on, the record tracks memory and the record does not forbid walking. The second row shows
  // that noHeapWalk has no say while the ordinary walk is enabled.
  const Case cases[] = {
      {"walks for telemetry", false, false, 1, 0, true, true, true},
      {"walks, whatever the record says", false, true, 1, 1, true, true, true},
      {"walk disabled, no snapshots", true, false, 1, 0, false, false, false},
      {"the record walks and reads its snapshot", true, true, 1, 0, true, true, false},
      {"the record forbids its own walk", true, true, 1, 1, false, false, false},
      {"a record without tracking has no walk", true, true, 0, 0, false, false, false},
  };
  const testing::ProofCategories& categories = testing::proofCategories();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each case starts from its own charges. The check for
    // exactly 1 MiB of GPU memory depends on the previous round's charge being gone.
    testing::ChargedMemory memory;
    memory.heap(categories.meshes, 10 * kMiB);
    memory.gpu(categories.meshes, kMiB);
    heapWalkAndWait();
    memory.heap(categories.sound, 3 * kMiB);

    ScopedFlag disable(DFFlag::DisableMemoryHeapWalkForTelemetry, c.disableWalk);
    ScopedFlag perfData(DFFlag::EnableMemoryHeapWalkForPerfData, c.perfDataWalk);
    // 12345 is a marker: where it survives the report, the report left that counter alone.
    setCounter("memory/total", 12345);
    setCounter("memorygpu/total", 12345);
    ProfileTelemetryRecord record;
    trackAll(record);
    // Has to follow trackAll, which sets memoryTracking to 1.
    record.options.memoryTracking = c.memoryTracking;
    record.options.noHeapWalk = c.noHeapWalk;
    profiling_.reportMemoryTelemetry(record, false);

    if (c.expectCpu) {
      EXPECT_GE(record.outputs.cpuTotal, 10 * kMiB);
    } else {
      EXPECT_EQ(record.outputs.cpuTotal, 0u);
    }
    // Without tracking the record's lists stay empty, yet the GPU total in its outputs and the GPU
    // counter are still filled, as the checks after this block require for all cases.
    if (c.memoryTracking != 0) {
      const uint64_t sound = record.findUnsigned("memory/sound").value_or(0);
      if (c.expectWalk) {
        EXPECT_GE(sound, 3 * kMiB);
        EXPECT_GE(record.findUnsigned("memory/render/meshes"), 10 * kMiB);
      } else {
        // The entry has to exist and read 0. A missing one would fail, since an empty optional
        // does not equal 0.
        EXPECT_EQ(sound, 0u);
        EXPECT_EQ(record.findUnsigned("memory/render/meshes"), 0u);
      }
      EXPECT_EQ(record.findUnsigned("memory/gpu/render/meshes"), kMiB);
    } else {
      EXPECT_TRUE(record.unsignedValues().empty());
      EXPECT_TRUE(record.signedValues().empty());
    }
    EXPECT_EQ(counter("memory/total"),
              c.setsCpuTotal ? static_cast<int64_t>(record.outputs.cpuTotal) : 12345);
    // GPU figures do not come from the heap walk, so this counter is replaced in all six cases,
    // even where the CPU one keeps its marker.
    EXPECT_EQ(counter("memorygpu/total"), static_cast<int64_t>(record.outputs.gpuTotal));
    EXPECT_GE(record.outputs.gpuTotal, kMiB);
    // The category's counter is the memory layer's counter value: the fresh
    // snapshot's bytes even where the record got none.
    EXPECT_GE(counter("memory/render/meshes"), int64_t{10 * kMiB});
  }
}

// Leaves memoryReport unset while the other two options are on, to show that they write nothing
// without it. The second argument of the report is then the only thing that differs between the
// two rounds.
TEST_F(MemoryTelemetryTest, ARecordWithoutTheMemoryReportGetsNothingButTheLiveWalkStillRuns) {
  const testing::ProofCategories& categories = testing::proofCategories();
  testing::ChargedMemory memory;
  memory.gpu(categories.textures, 2 * kMiB);
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh);
    // Planted afresh in each round, so a 7 read afterwards means that this round's report did not
    // touch the counter.
    setCounter("memorygpu/render/textures", 7);
    setCounter("memorygpu/total", 7);
    ProfileTelemetryRecord record;
    record.options.memoryTracking = 1;
    record.options.perCategoryDetail = 1;
    profiling_.reportMemoryTelemetry(record, refresh);
    EXPECT_TRUE(record.unsignedValues().empty());
    EXPECT_TRUE(record.signedValues().empty());
    EXPECT_TRUE(record.texts().empty());
    // Stays 0 even in the round that refreshes the counters: the live walk feeds the counters and
    // not the record's outputs.
    EXPECT_EQ(record.outputs.gpuTotal, 0u);
    // Only the live counter walk, asked for, sets counters.
    EXPECT_EQ(counter("memorygpu/render/textures"), refresh ? int64_t{2 * kMiB} : 7);
    if (refresh) {
      EXPECT_GE(counter("memorygpu/total"), int64_t{2 * kMiB});
    } else {
      EXPECT_EQ(counter("memorygpu/total"), 7);
    }
  }
}

// The flag removes the GPU total of a non-rendering group from the record form only. The collector
// form keeps it, and CPU totals and the render group are unaffected in both.
TEST_F(MemoryTelemetryTest, GpuGroupTotalsOfNonRenderingGroupsCanBeLeftOut) {
  // Static, so that the category is registered once even when the test is repeated within one
  // process.
  static const uint32_t network = registerCategory("network/http", 0);
  const testing::ProofCategories& categories = testing::proofCategories();
  testing::ChargedMemory memory;
  memory.gpu(network, kMiB);
  memory.gpu(categories.meshes, kMiB);
  struct Case {
    bool renderingOnly;
    bool collector;
    bool networkGpu;
  };
  // In order: flag off with a record, flag on with a record, flag on with a collector. Only the
  // middle one loses "memory/total/gpu/network".
  const Case cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(c.renderingOnly, c.collector)));
    ScopedFlag flag(DFFlag::RenderingPerfTelemetryImprovements, c.renderingOnly);
    ProfileTelemetryRecord record;
    trackAll(record);
    RecordingCollector collector;
    // Asks whichever output this round filled, so the same four checks serve both forms of the
    // report.
    auto has = [&](std::string_view name) {
      return c.collector ? collector.find(name) != nullptr : record.findUnsigned(name).has_value();
    };
    if (c.collector)
      profiling_.collectMemoryTelemetry(collector, record.options);
    else
      profiling_.reportMemoryTelemetry(record, false);
    EXPECT_TRUE(has("memory/total/network"));
    EXPECT_EQ(has("memory/total/gpu/network"), c.networkGpu);
    EXPECT_TRUE(has("memory/total/render"));
    EXPECT_TRUE(has("memory/total/gpu/render"));
  }
}

// Moves the clock through one period: the first report opens it, a report at 1.5 s leaves it open,
// and one at 2.5 s closes it and writes the rates. The idle category must stay out of all the
// reports, while the used one goes on being reported even after its bytes are freed.
TEST_F(MemoryTelemetryTest, PeriodsScaleAllocationCountsAndIdleCategoriesStayQuietUntilUsed) {
  static const uint32_t idle = registerCategory("test/idle", 0);
  static const uint32_t once = registerCategory("test/usedonce", 0);
  // Its counters exist only once a report saw it used (an earlier run of
  // this test in the same process did).
  const bool usedBefore = profiling_.record(once).countersMade(kMemoryTypeHeap);
  ProfileTelemetryRecord first;
  trackAll(first);
  profiling_.reportMemoryTelemetry(first, false);  // opens the first period
  EXPECT_FALSE(first.findUnsigned("memory/test/idle").has_value());
  EXPECT_EQ(first.findUnsigned("memory/test/usedonce"),
            usedBefore ? std::optional<uint64_t>(0) : std::nullopt);
  // Rates need a closed period, and this report has only opened one.
  EXPECT_FALSE(first.findUnsigned("memory_aps/total").has_value());
  EXPECT_EQ(counter("memory/test/idle"), std::nullopt) << "no counter made for it";

  // 1000 allocations in "test/usedonce", 400 of them kept.
  std::vector<std::unique_ptr<char[]>> kept;
  {
    // The array of pointers is allocated before the scope opens, so it is not charged to the
    // category; only what is made inside the scope is. The 600 blocks not moved to kept are freed
    // when this vector goes away.
    std::vector<std::unique_ptr<char[]>> blocks(1000);
    {
      CategoryScope scope(once);
      for (auto& block : blocks) block = std::make_unique<char[]>(64);
    }
    for (size_t i = 0; i < 400; ++i) kept.push_back(std::move(blocks[i]));
  }
  // Counts allocations made, not blocks alive, so the 600 already freed are still included.
  const uint64_t allocations = getCategoryAllocationCount(once, kMemoryTypeHeap);
  EXPECT_GE(allocations, 1000u);

  g_nowMs += 1500;  // too soon: no period closes, the count keeps growing
  ProfileTelemetryRecord soon;
  trackAll(soon);
  profiling_.reportMemoryTelemetry(soon, false);
  EXPECT_FALSE(soon.findUnsigned("memory_aps/test/usedonce").has_value());
  EXPECT_FALSE(soon.findUnsigned("memory_aps/total").has_value());
  // The bytes, unlike the count, cover only live blocks: 400 of 64 bytes each, or 25,600.
  EXPECT_GE(soon.findUnsigned("memory/test/usedonce"), 400u * 64);
  EXPECT_EQ(getCategoryAllocationCount(once, kMemoryTypeHeap), allocations);

  g_nowMs += 1000;  // 2.5 s after the period opened
  AllocationRate::get().countFrame();
  AllocationRate::get().countFrame();
  // Read right before the closing report, since numframes has to equal the count at that moment.
  // Frames may be counted elsewhere too, so the test asks for at least its own two.
  const uint64_t frames = AllocationRate::get().frameCount();
  ProfileTelemetryRecord closed;
  trackAll(closed);
  profiling_.reportMemoryTelemetry(closed, false);
  // Turns a count over 2.5 s into a rate per second: the factor is 0.4, so 1000 allocations give
  // 400. The sum is done in float and then truncated, as double arithmetic could land on a
  // different integer for some counts.
  const float scale = 1000.0f / 2500.0f;
  EXPECT_EQ(closed.findUnsigned("memory_aps/test/usedonce"),
            static_cast<uint64_t>(scale * static_cast<float>(allocations)));
  EXPECT_EQ(closed.findDouble("numseconds"), 2.5);
  EXPECT_EQ(closed.findUnsigned("numframes"), frames);
  EXPECT_GE(frames, 2u);
  EXPECT_GE(closed.findUnsigned("memory_aps/total"),
            *closed.findUnsigned("memory_aps/test/usedonce"));
  EXPECT_FALSE(closed.findUnsigned("memory/test/idle").has_value());
  EXPECT_EQ(getCategoryAllocationCount(once, kMemoryTypeHeap), 0u) << "the period reset it";

  // Freed and walked: the category now reads 0 and keeps reporting it.
  kept.clear();
  heapWalkAndWait();
  g_nowMs += 100;
  ProfileTelemetryRecord later;
  trackAll(later);
  profiling_.reportMemoryTelemetry(later, false);
  EXPECT_EQ(later.findUnsigned("memory/test/usedonce"), 0u);
  EXPECT_EQ(counter("memory/test/usedonce"), 0);
  EXPECT_FALSE(later.findUnsigned("memory/test/idle").has_value());
  EXPECT_EQ(getCategoryTotal(idle), 0u);
}

// Compares the raw fields exactly. Two different frames with identical figures pass as the same
// one, which does no harm, because the sums the test builds from them are identical as well.
bool sameTimingFigures(const AllocationStats& a, const AllocationStats& b) {
  return a.allocations == b.allocations && a.frees == b.frees &&
         a.allocatedBytes == b.allocatedBytes && a.freedBytes == b.freedBytes &&
         a.allocationTime == b.allocationTime && a.freeTime == b.freeTime;
}

// Runs three reports on one set of figures: an untracked one that adds a frame and writes nothing,
// a tracked one that writes the mean and resets, and another tracked one that finds nothing left
// to write.
TEST_F(MemoryTelemetryTest, AllocatorTimingIsGatheredOverUntrackedFramesAndWrittenOnce) {
  // The untracked report adds the profiler's figures of its last frame,
  // which, while an earlier test left the profiler on and the scheduler
  // flipping frames, hold every thread's allocations of that frame. The
  // test reads that frame on both sides of the report: equal figures mean
  // the report added the frame the test read; a flip in between, and the
  // round is run again.
  constexpr int kAllocations = 1000;
  // Two microseconds each, so 1000 allocations take 2 ms.
  constexpr double kSecondsEach = 2e-6;
  uint64_t frames = 0;
  AllocationStats frame{};
  bool steady = false;
  for (int round = 0; round < 50 && !steady; ++round) {
    {
      // The lock covers only the reset and the recording, and the braces release it before the
      // report is called. The reset also drops what an abandoned round had gathered, so rounds do
      // not add up.
      std::lock_guard<std::mutex> lock(profiling_.allocationTimingMutex());
      profiling_.allocationTiming().reset();
      for (int i = 0; i < kAllocations; ++i)
        profiling_.allocationTiming().recordAllocation(64, kSecondsEach);
    }
    // Taken again in each round, just before the first of the three reports that the final frame
    // count check relies on.
    frames = AllocationRate::get().frameCount();
    AllocationStats before{};
    MicroProfileAddLastFrameAllocationStats(&before);
    ProfileTelemetryRecord untracked;
    profiling_.reportAllocatorTiming(untracked);
    EXPECT_TRUE(untracked.doubles().empty());
    // The profiler call adds to whatever it is given, so the figures of the previous round have to
    // be cleared first.
    frame = AllocationStats{};
    MicroProfileAddLastFrameAllocationStats(&frame);
    steady = sameTimingFigures(before, frame);
  }
  ASSERT_TRUE(steady) << "the profiler flipped a frame during every round";

  const AllocationStats& stats = profiling_.allocationTiming();
  // The test's own figures and the frame's, added.
  EXPECT_EQ(stats.getAllocationCount(), kAllocations + frame.getAllocationCount());
  // Time is converted to units for one allocation and then multiplied, matching 1000 separate
  // recordings. Converting the 2 ms sum in one go could round differently.
  EXPECT_EQ(stats.allocationTime,
            kAllocations * AllocationStats::toTimeUnits(kSecondsEach) + frame.allocationTime);
  // In microseconds per allocation: 2 for the test's own alone (2 ms per
  // 1000), less with the frame's untimed ones.
  const double ownSeconds = kAllocations * kSecondsEach;
  const float mean = static_cast<float>((ownSeconds + frame.getAllocationSeconds()) * 1000000 /
                                        (kAllocations + frame.getAllocationCount()));

  ProfileTelemetryRecord tracked;
  tracked.options.memoryTracking = 1;
  // Worked out before the report runs, because stats is a reference to the live figures and the
  // tracked report resets them.
  const double expected =
      static_cast<float>(stats.getAllocationSeconds() * 1000000 / stats.getAllocationCount());
  profiling_.reportAllocatorTiming(tracked);
  ASSERT_TRUE(tracked.findDouble("1kallocs_time").has_value());
  EXPECT_EQ(*tracked.findDouble("1kallocs_time"), expected);
  // Needs the tolerance of a float comparison: this mean starts from seconds, while the reported
  // one starts from times already rounded to units.
  EXPECT_FLOAT_EQ(static_cast<float>(*tracked.findDouble("1kallocs_time")), mean)
      << "microseconds per allocation";
  // The test records no frees of its own, so a free time can only come from the profiler's frame.
  EXPECT_EQ(tracked.findDouble("1kfree_time").has_value(),
            frame.getFreeCount() != 0 && frame.freeTime != 0)
      << "only the frame's timed frees are counted";

  ProfileTelemetryRecord again;
  again.options.memoryTracking = 1;
  profiling_.reportAllocatorTiming(again);
  EXPECT_TRUE(again.doubles().empty()) << "the figures were reset";
  // Each allocator timing report counts one frame, tracked or not. Three have run since the number
  // was saved: untracked, tracked and again.
  EXPECT_EQ(AllocationRate::get().frameCount(), frames + 3);
}

// Scans for a line such as "MemFree: 2048 kB" and returns bytes, here 2,097,152. The name read
// from the file includes its colon, hence the colon added for the comparison. An unknown field
// fails the test and gives 0.
uint64_t meminfoBytes(const std::string& field) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    // Takes the rest of the line, whatever it holds. Some meminfo lines have no unit, and reading
    // one with >> would swallow the name on the next line.
    std::getline(in, unit);
    if (name == field + ":") return kib * 1024;
  }
  ADD_FAILURE() << field;
  return 0;
}

// Compares the report with figures obtained separately from the kernel and from command-line
// tools. Totals are held to tight limits, while free amounts, which change between the two
// readings, get a wide one.
TEST_F(MemoryTelemetryTest, VmStatisticsAreTheHostsPagesAndSwap) {
  ProfileTelemetryRecord record;
  appendVmStatistics(record);
  ASSERT_EQ(names(record), (std::vector<std::string>{"memory/vm/totvirt", "memory/vm/availvirt",
                                                     "memory/vm/totpage", "memory/vm/availpage"}));
  // std::stoull stops at the first character that is not a digit, so a newline after the command's
  // output does no harm.
  const uint64_t page = std::stoull(Crypto::hash_testing::run("getconf PAGESIZE"));
  EXPECT_EQ(*record.findUnsigned("memory/vm/availvirt") % page, 0u);
  // Free memory moves while the test runs: within 256 MiB of the kernel's.
  const auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < 256 * kMiB; };
  EXPECT_TRUE(near(*record.findUnsigned("memory/vm/availvirt"), meminfoBytes("MemFree")));
  // Free, active and inactive pages make up the installed memory; wired
  // are the unevictable ones.
  const uint64_t pages = meminfoBytes("MemTotal") + meminfoBytes("Unevictable");
  const uint64_t totvirt = *record.findUnsigned("memory/vm/totvirt");
  // The reported total may fall short of the kernel's sum by up to 16 MiB but may not exceed it.
  EXPECT_LE(totvirt, pages);
  EXPECT_GE(totvirt + 16 * kMiB, pages) << totvirt << " " << pages;
  // In the Swap line of free, the second column is the total and the fourth the free amount; -b
  // prints them in bytes, so no conversion is needed.
  EXPECT_EQ(record.findUnsigned("memory/vm/totpage"),
            std::stoull(Crypto::hash_testing::run("free -b | awk '/^Swap:/ {print $2}'")));
  EXPECT_TRUE(near(*record.findUnsigned("memory/vm/availpage"),
                   std::stoull(Crypto::hash_testing::run("free -b | awk '/^Swap:/ {print $4}'"))));
}

// One collector call is expected to do the work of several record calls: the report, the frame
// metrics, the session storage and the allocator timing. The test checks the order of these parts
// as well as their values.
TEST_F(MemoryTelemetryTest, TheCollectorFormWritesOneCallAndStoresTheSessionFigures) {
  const testing::ProofCategories& categories = testing::proofCategories();
  testing::ChargedMemory memory;
  memory.heap(categories.meshes, 10 * kMiB);
  memory.gpu(categories.meshes, 2 * kMiB);
  heapWalkAndWait();
  // The tracker holds one storage for the whole process, so the old one is kept here and put back
  // at the end of the test.
  const auto previous = ClientSessionTracker::getMetricStorage();
  auto storage = std::make_shared<InMemoryClientSessionMetricStorage>();
  ClientSessionTracker::setMetricStorage(storage);

  ProfileTelemetryRecord::Options options;
  options.memoryReport = 1;
  options.memoryTracking = 1;
  options.perCategoryDetail = 1;
  ProfileTelemetryRecord first;  // opens a period
  trackAll(first);
  profiling_.reportMemoryTelemetry(first, false);
  // Long enough for the next report to close the period, which is what makes it write the rates
  // and numseconds.
  g_nowMs += 2500;
  {
    std::lock_guard<std::mutex> lock(profiling_.allocationTimingMutex());
    // Leaves exactly one timed allocation and no frees, so the timing part writes its allocation
    // figure and no free figure after it. The check of the last entry depends on this.
    profiling_.allocationTiming().reset();
    profiling_.allocationTiming().recordAllocation(64, 1e-6);
  }
  RecordingCollector collector;
  profiling_.collectMemoryTelemetry(collector, options);

  // Bytes as read, with the writers of their types.
  const RecordingCollector::Entry* meshes = collector.find("memory/render/meshes");
  ASSERT_NE(meshes, nullptr);
  EXPECT_EQ(meshes->writer, "uint64");
  EXPECT_GE(std::stoull(meshes->value), 10 * kMiB);
  EXPECT_EQ(collector.find("memory/gpu/render/meshes")->value, std::to_string(2 * kMiB));
  EXPECT_EQ(counter("memory/render/meshes"), static_cast<int64_t>(std::stoull(meshes->value)));
  ASSERT_NE(collector.find("memory_aps/render/meshes"), nullptr);
  // The frame metrics follow the period's totals; the groups come after.
  const int seconds = collector.position("numseconds");
  ASSERT_GE(seconds, 0);
  EXPECT_EQ(collector.entries[seconds].writer, "double");
  EXPECT_EQ(collector.position("memory/total"), seconds + 1);
  // The 13 frame metrics fill the places from seconds + 1 to seconds + 13, with "memory/total"
  // first and "memory/os/untracked" last.
  EXPECT_EQ(collector.position("memory/os/untracked"), seconds + 13);
  EXPECT_GT(collector.position("memory/total/render"), seconds + 13);
  // A counter that cannot be read turns into "-1", which no unsigned total can match.
  EXPECT_EQ(collector.find("memory/total")->value,
            std::to_string(counter("memory/total").value_or(-1)));
  EXPECT_EQ(collector.find("memory/pressure")->writer, "int64");
  EXPECT_EQ(collector.find("memory/pressure/name")->value, "off");
  for (size_t i = 0; i < std::size(kInstanceCountNames); ++i) {
    const RecordingCollector::Entry* entry = collector.find(kInstanceCountNames[i]);
    // The collector form writes just the first three instance counts, as unsigned values. The
    // record form writes them all, as signed ones.
    if (i < 3) {
      ASSERT_NE(entry, nullptr) << kInstanceCountNames[i];
      EXPECT_EQ(entry->writer, "uint64");
    } else {
      EXPECT_EQ(entry, nullptr) << kInstanceCountNames[i];
    }
  }
  // It ends with the allocator timing.
  EXPECT_EQ(collector.entries.back().name, "1kallocs_time");

  // The session storage got the figures the frame metrics reported.
  namespace CST = ClientSessionTracker;
  EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kTotalOsMem),
            static_cast<int64_t>(std::stoull(collector.find("memory/os/total")->value)));
  EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kUsedOsMem),
            static_cast<int64_t>(std::stoull(collector.find("memory/os/used")->value)));
  EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kFreeOsMem),
            static_cast<int64_t>(std::stoull(collector.find("memory/os/free")->value)));
  EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kCpuMem),
            static_cast<int64_t>(std::stoull(collector.find("memory/total")->value)));
  EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kGpuMem),
            static_cast<int64_t>(std::stoull(collector.find("memory/gpu/total")->value)));

  // A storage still loading is left alone.
  auto pending = std::make_shared<PendingStorage>();
  ClientSessionTracker::setMetricStorage(pending);
  RecordingCollector again;
  profiling_.collectMemoryTelemetry(again, options);
  EXPECT_TRUE(pending->written.empty());
  // Only the storing is skipped while the storage loads; the collector still gets the frame
  // metrics.
  EXPECT_NE(again.find("memory/os/total"), nullptr);
  ClientSessionTracker::setMetricStorage(previous);
}

// Counts how often each timer's scope was entered, first without forcing the flag on and then with
// it on. Collection is enabled before the first run, so the flag alone explains the difference.
TEST_F(MemoryTelemetryTest, EachFormIsTimedUnderItsFrameTimeTimerWhenAsked) {
  const MicroProfileTimerToken v2 = Profiler::getToken("telem", "memory_v2", -1, 255);
  const MicroProfileTimerToken plain = Profiler::getToken("telem", "memory", -1, 255);
  ProfileTelemetryRecord::Options options;
  options.memoryReport = 1;
  // Makes one report of each form, so with the flag on each call should raise both timers by one.
  const auto run = [&] {
    ProfileTelemetryRecord record;
    record.options = options;
    profiling_.reportMemoryTelemetry(record, false);
    RecordingCollector collector;
    profiling_.collectMemoryTelemetry(collector, options);
  };
  // Frame-time scopes measure once collection is on.
  Profiler::ProfileFrameTime::enable();
  // The counts may already be above zero from earlier use, so only the growth from here is
  // compared.
  const uint64_t v2Before = Profiler::ProfileFrameTime::scopeCount(v2);
  const uint64_t plainBefore = Profiler::ProfileFrameTime::scopeCount(plain);
  run();
  EXPECT_EQ(Profiler::ProfileFrameTime::scopeCount(v2), v2Before);
  EXPECT_EQ(Profiler::ProfileFrameTime::scopeCount(plain), plainBefore);
  ScopedFlag timed(DFFlag::EnablePerfDataGatherTelemetry2, true);
  run();
  run();
  EXPECT_EQ(Profiler::ProfileFrameTime::scopeCount(v2), v2Before + 2);
  EXPECT_EQ(Profiler::ProfileFrameTime::scopeCount(plain), plainBefore + 2);
}

// A report switches the thread to the telemetry category while it works, so that its own
// allocations are not blamed on whatever category the caller was in. The caller's category must be
// back once it returns.
TEST_F(MemoryTelemetryTest, TheReportChargesItsOwnAllocationsToTelemetry) {
  const uint32_t telemetry = telemetryCategory();
  ASSERT_NE(telemetry, 0u);
  EXPECT_STREQ(getCategoryName(telemetry), "telemetry");
  // Other reports charge this category too, so the test looks for growth rather than for a fixed
  // count.
  const uint64_t before = getCategoryAllocationCount(telemetry, kMemoryTypeHeap);
  const uint32_t outside = getCurrentCategory();
  ProfileTelemetryRecord record;
  trackAll(record);
  profiling_.reportMemoryTelemetry(record, false);
  // The record's names and lists grew inside the report.
  EXPECT_GT(getCategoryAllocationCount(telemetry, kMemoryTypeHeap), before);
  EXPECT_EQ(getCurrentCategory(), outside) << "the thread's category is given back";
}

// With the flag on, the report holds the usage lock from start to end, so any step inside that
// takes it again would hang. Making a new group is such a step, hence a category whose group no
// other test uses.
TEST_F(MemoryTelemetryTest, HoldingTheUsageLockForTheWholeReportDoesNotTakeItTwice) {
  ScopedFlag whole(DFFlag::MemoryProfilingTopLevelUsageMutex, true);
  static const uint32_t fresh = registerCategory("lockedgroup/first", 0);
  testing::ChargedMemory memory;
  memory.gpu(fresh, kMiB);  // a group the report must make under the lock
  std::promise<uint64_t> done;
  std::future<uint64_t> result = done.get_future();
  // Runs on its own thread so that a hang can be noticed from outside. The result travels through
  // the promise, as the record lives and dies in that thread.
  std::thread reporter([&] {
    ProfileTelemetryRecord record;
    trackAll(record);
    profiling_.reportMemoryTelemetry(record, false);
    done.set_value(record.findUnsigned("memory/total/gpu/lockedgroup").value_or(0));
  });
  // The wait has a limit because joining a deadlocked thread would never return, and the test
  // would hang instead of failing.
  const bool finished = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the report deadlocked on its own lock";
  if (!finished) {
    reporter.detach();  // stuck for good; the test program ends anyway
    return;
  }
  reporter.join();
  EXPECT_EQ(result.get(), kMiB);
  // The lock is free again.
  const auto usage = profiling_.getTopLevelUsage();
  EXPECT_FALSE(usage.empty());
}

// Drives the untracked figure to both ends: with nothing tracked it equals the memory in use, and
// with the largest possible tracked figure it has to be 0.
TEST_F(MemoryTelemetryTest, AnUntrackedZeroGoesThroughTheThirtyTwoBitWriter) {
  struct Case {
    uint64_t tracked;
    const char* writer;
  };
  for (const Case& c : {Case{0, "uint64"}, Case{UINT64_MAX, "int32"}}) {
    RecordingCollector collector;
    OsMemorySnapshot snapshot;
    // The tracked figure is passed separately and need not be the sum of the 1 and 2 before it,
    // which lets the test choose an extreme one.
    collectFrameMemoryMetrics(collector, 1, 2, c.tracked, snapshot);
    ASSERT_EQ(collector.entries.size(), 13u);
    const RecordingCollector::Entry& untracked = collector.entries.back();
    EXPECT_EQ(untracked.name, "memory/os/untracked");
    EXPECT_EQ(untracked.writer, c.writer);
    // The call fills the snapshot, so the expected figure comes from the very reading the report
    // used; a second reading of the system could differ.
    EXPECT_EQ(untracked.value, c.tracked == 0 ? std::to_string(snapshot.used) : "0");
    EXPECT_TRUE(snapshot.filled);
  }
  // A record that does not track memory gets no frame metrics.
  ProfileTelemetryRecord record;
  collectFrameMemoryMetrics(record);
  EXPECT_TRUE(record.unsignedValues().empty());
}

}  // namespace
}  // namespace ZVT::Memory::report_test
