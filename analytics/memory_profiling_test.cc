/*
 * Tests the memory telemetry state against real allocations, a clock the tests drive, and the
 * host's own tools. Categories are registered once at static initialisation and counters live as
 * long as the process, so tests share that state: they start from marks, earlier values or fresh
 * MemoryProfiling instances rather than assuming zeros. Figures that move while being read are
 * bracketed by a reading before and one after, with a small band of pages. The cgroup case runs
 * this same program again as a child inside a limited group, and parses the RESULT and SESSION
 * lines it prints along with its session file.
 */
#include "analytics/memory_profiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/inferred_crash.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/memory_categories_test_util.h"
#include "analytics/profile_telemetry_record.h"
#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "platform/clock.h"
#include "platform/pages.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/cgroup_memory.h"
#include "platform/process/cgroup_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/process/program_test_util.h"

ZVT_DECLARE_DFINT(MemoryHeapWalkCooldownMs)

namespace ZVT::Memory {
namespace {

// 64-bit on purpose: 16'000 * kMiB is 16,777,216,000, which does not fit in 32 bits.
constexpr uint64_t kMiB = 1024 * 1024;

// The test program's one registration of these names: a second category
// of the same name would report and count under the same names, so each
// would hide what the other holds.
const uint32_t kMeshes = testing::proofCategories().meshes;
// Shares the prefix "render" with kMeshes, so both must land in one top-level group, while kSound
// makes a group of its own.
const uint32_t kTextures = testing::proofCategories().textures;
const uint32_t kSound = testing::proofCategories().sound;
// Its counter must never be made in this process: two tests read -1 for it. NoWalkNoCounters does
// hold 2 MiB in it for a while, so a live counter walk that ran during that time would break both
// checks.
const uint32_t kNeverUsed = registerCategory("test/neverused", 0);
const uint32_t kRateCategory = registerCategory("test/rate", 0);
// Used for heap bytes as well as GPU bytes. Each test that records GPU bytes here must free the
// same amount again, since the exact peak checks start from zero usage.
const uint32_t kPeakCategory = registerCategory("test/peak", 0);

// Returns -1 when no counter of that name exists, which keeps "never made" apart from "made and
// 0". Tests that need a recognisable old value set -5, so that it can't be mistaken for a missing
// counter.
int64_t counterOf(const char* path) {
  int64_t value = -1;
  return Profiler::readCounterForTest(path, &value) ? value : -1;
}

// Blocks of `bytes` made in a category and kept until the end of the test.
std::vector<std::unique_ptr<char[]>> allocateIn(uint32_t category, uint64_t bytes) {
  // The vector's own array is charged to the category along with the blocks, so a category holds
  // slightly more than `bytes`. Callers compare with "at least", not with equality.
  CategoryScope scope(category);
  std::vector<std::unique_ptr<char[]>> blocks;
  constexpr uint64_t kBlock = 1 * kMiB;
  // Rounds up to whole blocks: 10 MiB makes 10 of them, and 1.5 MiB would make 2.
  for (uint64_t made = 0; made < bytes; made += kBlock) {
    blocks.emplace_back(new char[kBlock]);
    // Writing to the whole block makes its pages resident, not merely reserved.
    std::memset(blocks.back().get(), 1, kBlock);
  }
  return blocks;
}

TEST(MemoryCounterNames, PrefixKindAndRate) {
  struct Case {
    const char* category;
    int kind;
    bool rate;
    const char* expected;
  } cases[] = {
      {"render", 0, false, "memory/render"},
      {"render", 1, false, "memorygpu/render"},
      {"render", 0, true, "memory_aps/render"},
      {"network/http", 0, false, "memory/network/http"},
      {"network/http", 1, false, "memorygpu/network/http"},
      {"", 0, false, "memory/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(makeCategoryCounterName(c.category, c.kind, c.rate), c.expected);
    // Counters are found by their full name, so the token built from the parts must be the one the
    // plain string gives. Otherwise two spellings would feed two counters.
    EXPECT_EQ(makeCategoryCounterToken(c.category, c.kind, c.rate),
              Profiler::getCounterToken(c.expected));
  }
  // The uncut name would be 10 characters of "memorygpu/" plus 400, so 410; the cut to 263 leaves
  // 253 of the x's. The prefix has to survive, as the kind is told from it.
  const std::string longName(400, 'x');
  const std::string cut = makeCategoryCounterName(longName.c_str(), 1, false);
  EXPECT_EQ(cut.size(), kMaxCounterNameLength);
  EXPECT_EQ(cut.rfind("memorygpu/xxx", 0), 0u);
}

TEST(MemoryProfiling, TheTelemetryCategoryIsRegisteredOnce) {
  EXPECT_STREQ(getCategoryName(telemetryCategory()), "telemetry");
  EXPECT_EQ(telemetryCategory(), telemetryCategory());
  int named = 0;
  // Equal indices from two calls don't rule out a second category of the same name, so the whole
  // registry is searched for it.
  for (uint32_t i = 0; i < getCategoryCount(); ++i)
    named += std::strcmp(getCategoryName(i), "telemetry") == 0 ? 1 : 0;
  EXPECT_EQ(named, 1);
}

TEST(MemoryProfiling, ItIsOneSharedInstance) {
  const std::shared_ptr<MemoryProfiling> first = MemoryProfiling::get();
  EXPECT_EQ(first.get(), MemoryProfiling::get().get());
  // One reference is `first`, the other is the one get() keeps; without that second one the
  // instance would die with its last caller.
  EXPECT_GE(first.use_count(), 2);
}

// Allocations in three categories, GPU bytes in one of the render group:
// the live counter walk publishes every category's counters and the totals,
// and the groups sum them as "memory/total/<group>".
TEST(MemoryProfiling, CategoriesGroupsAndCounters) {
  // The sizes 10, 20 and 5 MiB differ so that a wrong sum shows: render must reach 30, sound 5 and
  // the total 35.
  const auto meshes = allocateIn(kMeshes, 10 * kMiB);
  const auto textures = allocateIn(kTextures, 20 * kMiB);
  auto sound = allocateIn(kSound, 5 * kMiB);
  recordExternalAllocation(kTextures, kMemoryTypeGpu, 1, 3 * kMiB);

  // A separate instance, not get(), so its group list starts empty whatever ran before. The
  // profiler counters it publishes are still those of the whole process.
  MemoryProfiling profiling;
  EXPECT_TRUE(profiling.getTopLevelUsage().empty()) << "no group before any report";

  const int64_t rateBefore = counterOf("memory_aps/render/meshes");
  // Drops the cooldown left by an earlier walk. Without this the memory layer could decline the
  // walk and no counter would be updated.
  detail::resetHeapWalkState();
  profiling.updateLiveCategoryCounters();
  EXPECT_GE(counterOf("memory/render/meshes"), int64_t(10 * kMiB));
  EXPECT_GE(counterOf("memory/render/textures"), int64_t(20 * kMiB));
  EXPECT_GE(counterOf("memory/sound"), int64_t(5 * kMiB));
  EXPECT_EQ(counterOf("memorygpu/render/textures"), int64_t(3 * kMiB));
  EXPECT_GE(counterOf("memory/total"), int64_t(35 * kMiB));
  EXPECT_GE(counterOf("memorygpu/total"), int64_t(3 * kMiB));
  // The CPU kind makes the category's rate counter with its own. Counters
  // live as long as the process: one an earlier report made keeps the rate
  // it was given, which the live walk does not touch.
  ASSERT_TRUE(profiling.record(kMeshes).countersMade(0));
  EXPECT_EQ(profiling.record(kMeshes).rateCounter(),
            Profiler::getCounterToken("memory_aps/render/meshes"));
  EXPECT_EQ(counterOf("memory_aps/render/meshes"), rateBefore == -1 ? 0 : rateBefore);
  EXPECT_EQ(counterOf("memory/test/neverused"), -1) << "zero and never made: no counter";
  EXPECT_EQ(counterOf("memorygpu/sound"), -1);
  EXPECT_TRUE(profiling.record(kSound).countersMade(0));
  // Each kind's counters are made separately, and sound has no GPU bytes, so the walk leaves its
  // GPU kind unmade.
  EXPECT_FALSE(profiling.record(kSound).countersMade(1));

  // The groups as the memory report sums them: a category's bytes go to its
  // group's pair.
  profiling.clearTopLevelUsage();
  for (const uint32_t category : {kMeshes, kTextures, kSound}) {
    // False because this thread doesn't hold the usage lock, so the call takes it when it has to
    // assign. Meshes makes group 0 "render", textures finds it again, and sound makes group 1,
    // which is the order checked below.
    const int32_t group = profiling.topLevelIndexOf(category, false);
    ASSERT_GE(group, 0);
    for (int kind = 0; kind < kMemoryTypeCount; ++kind)
      profiling.addTopLevelUsage(group, kind,
                                 getCategoryCounter(category, static_cast<MemoryType>(kind)));
  }
  EXPECT_EQ(profiling.record(kMeshes).topLevelIndex(), profiling.record(kTextures).topLevelIndex());
  EXPECT_NE(profiling.record(kMeshes).topLevelIndex(), profiling.record(kSound).topLevelIndex());
  std::map<std::string, uint64_t> usage;
  std::vector<std::string> order;
  // The map sorts by name and would hide the list's order, so the names are also kept as they
  // come.
  for (const auto& [name, bytes] : profiling.getTopLevelUsage()) {
    usage[name] = bytes;
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"memory/total/render", "memory/total/gpu/render",
                                             "memory/total/sound", "memory/total/gpu/sound"}));
  EXPECT_GE(usage["memory/total/render"], 30 * kMiB);
  EXPECT_EQ(usage["memory/total/gpu/render"], 3 * kMiB);
  EXPECT_GE(usage["memory/total/sound"], 5 * kMiB);
  // The upper bound catches bytes added to the wrong group: sound with the meshes' 10 MiB on top
  // would be at least 15 MiB.
  EXPECT_LT(usage["memory/total/sound"], 10 * kMiB);
  EXPECT_EQ(usage["memory/total/gpu/sound"], 0u);
  EXPECT_EQ(profiling.record(kMeshes).reportName(0), "memory/render/meshes");
  // The report name has "gpu" as a path part of its own, unlike the counter name
  // "memorygpu/render/meshes". The two are separate strings and can't stand in for each other.
  EXPECT_EQ(profiling.record(kMeshes).reportName(1), "memory/gpu/render/meshes");
  EXPECT_EQ(profiling.record(kMeshes).rateReportName(), "memory_aps/render/meshes");

  // Once made, a counter follows the category down to 0.
  sound.clear();
  // Takes back exactly what was recorded at the start, so the category's GPU usage returns to 0
  // here and for later tests.
  recordExternalFree(kTextures, kMemoryTypeGpu, 1, 3 * kMiB);
  detail::resetHeapWalkState();
  profiling.updateLiveCategoryCounters();
  // Not compared with 0: clear() destroys the blocks but keeps the vector's array, which is still
  // charged to sound.
  EXPECT_LT(counterOf("memory/sound"), int64_t(1 * kMiB));
  // Zero is published because the counter already exists. If the walk skipped zero values here
  // too, the counter would stay at 3 MiB.
  EXPECT_EQ(counterOf("memorygpu/render/textures"), 0);
}

TEST(MemoryProfiling, NoWalkNoCounters) {
  MemoryProfiling profiling;
  // Gives the category a non-zero value, so a walk that did run would make its counter and fail
  // the test.
  const auto blocks = allocateIn(kNeverUsed, 2 * kMiB);
  // A cooldown no slow machine outlasts between the two calls.
  struct Cooldown {
    // The old value is saved before the constructor body overwrites it, and the destructor puts it
    // back even when an ASSERT leaves the test early.
    int32_t saved = DFInt::MemoryHeapWalkCooldownMs.get();
    Cooldown() { DFInt::MemoryHeapWalkCooldownMs.value = 600'000; }
    ~Cooldown() { DFInt::MemoryHeapWalkCooldownMs.value = saved; }
  } cooldown;
  detail::resetHeapWalkState();
  // This walk starts the cooldown but publishes no counters itself, so the check at the end sees
  // the effect of the live call alone.
  ASSERT_TRUE(profiling.runCategoryHeapWalk());
  // Within the cooldown the memory layer runs no walk: nothing is published.
  profiling.updateLiveCategoryCounters();
  EXPECT_EQ(counterOf("memory/test/neverused"), -1);
}

TEST(MemoryProfiling, GroupsMadeFromManyThreadsAgree) {
  MemoryProfiling profiling;
  const uint32_t count = getCategoryCount();
  std::atomic<bool> stop{false};
  // Reads the list while groups are still being added. Entries come in CPU, GPU pairs, so each odd
  // entry must be a GPU name; a half-made group would break that.
  std::thread reader([&] {
    while (!stop.load()) {
      const auto usage = profiling.getTopLevelUsage();
      for (size_t i = 0; i + 1 < usage.size(); i += 2)
        EXPECT_EQ(usage[i + 1].first.rfind("memory/total/gpu/", 0), 0u);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (uint32_t i = 0; i < count; ++i) {
          // The writers race to create the same groups in their first rounds; later rounds find
          // the index already assigned and take the short way.
          const int32_t group = profiling.topLevelIndexOf(i, false);
          // Added without the usage lock, so only the atomic sums keep concurrent additions from
          // being lost.
          profiling.addTopLevelUsage(group, 0, 1);
        }
      }
    });
  }
  // The writers finish before the reader is told to stop, so the reader can overlap all the group
  // creation.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  std::map<std::string, int32_t> groupOf;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = getCategoryName(i);
    // Without a "/" find() gives npos and substr keeps the whole name: "render/meshes" becomes
    // "render", "telemetry" stays as it is.
    name = name.substr(0, name.find('/'));
    const int32_t group = profiling.record(i).topLevelIndex();
    // The first category with a prefix fixes the expected index, since emplace keeps an existing
    // entry; later ones are compared with it.
    const auto [it, fresh] = groupOf.emplace(name, group);
    EXPECT_EQ(it->second, group) << getCategoryName(i);
    EXPECT_EQ(profiling.topLevelGroupName(group), name);
  }
  // Together with the name check above this rules out duplicates: a group made twice in a race
  // would raise the count past the number of distinct prefixes.
  EXPECT_EQ(profiling.topLevelGroupCount(), groupOf.size());
  uint64_t sum = 0;
  for (size_t g = 0; g < profiling.topLevelGroupCount(); ++g) sum += profiling.topLevelUsage(g, 0);
  // Four writers, 50 rounds and 1 byte per category: with 10 categories the sum would be 2000.
  EXPECT_EQ(sum, uint64_t{4} * 50 * count) << "no addition lost";
}

// --- Allocation rates on a clock the test drives ----------------------------------

std::atomic<int64_t> g_fakeNow{0};
// The clock is a plain function pointer and can't capture anything, so the time it returns has to
// be a global.
int64_t fakeNow() { return g_fakeNow.load(); }

// AllocationRate is one record for the process, so its periods and clock are reset on both sides
// of each test; a period left open would otherwise be measured across two different clocks.
class AllocationRatePeriods : public ::testing::Test {
 protected:
  void SetUp() override {
    AllocationRate::get().resetForTest();
    AllocationRate::setClockForTest(&fakeNow);
    g_fakeNow = 1'000'000;
  }
  void TearDown() override {
    AllocationRate::setClockForTest(nullptr);
    AllocationRate::get().resetForTest();
  }
  // One report's period work over the test category with `count` allocations.
  void report(uint64_t count) {
    // Keeps the order a report needs: beginPeriod settles the scale, addCategory uses it and adds
    // to the totals, endPeriod publishes those totals and clears the counts.
    AllocationRate& rate = AllocationRate::get();
    rate.beginPeriod();
    rate.addCategory(profiling_.record(kRateCategory), 0, count);
    // Seven times the CPU count, so a GPU count that slipped into the CPU total would be plain to
    // see.
    rate.addCategory(profiling_.record(kRateCategory), 1, count * 7);
    rate.endPeriod();
  }
  MemoryProfiling profiling_;
};

TEST_F(AllocationRatePeriods, FirstOpensThenOnlyPeriodsOverTwoSecondsClose) {
  AllocationRate& rate = AllocationRate::get();
  {
    CategoryScope scope(kRateCategory);
    // Each integer is freed at once. That doesn't matter here, since the category counts
    // allocations made and not the bytes still held.
    for (int i = 0; i < 10; ++i) std::make_unique<int>(i);
  }
  const uint64_t counted = getCategoryAllocationCount(kRateCategory, kMemoryTypeHeap);
  ASSERT_GE(counted, 10u);
  // Counters live as long as the process: a mark shows that nothing set it.
  Profiler::setCounter(Profiler::getCounterToken("memory_aps/test/rate"), -5);

  report(1000);
  EXPECT_FALSE(rate.periodClosed()) << "the first call only opens";
  EXPECT_EQ(counterOf("memory_aps/test/rate"), -5);

  // The clock is at 1,001,500, which is 1500 ms after the opening. The start stays at 1,000,000,
  // so short calls don't push the period's end away, and the frame counted here is carried over.
  g_fakeNow += 1500;
  rate.countFrame();
  report(1000);
  EXPECT_FALSE(rate.periodClosed()) << "1.5 s is too short";
  EXPECT_EQ(counterOf("memory_aps/test/rate"), -5);
  EXPECT_GE(getCategoryAllocationCount(kRateCategory, kMemoryTypeHeap), counted)
      << "the counts keep growing";

  g_fakeNow += 1000;  // 2.5 s after the period opened
  rate.countFrame();
  rate.countFrame();
  // Called directly instead of through report(), so the state can be checked between the steps.
  rate.beginPeriod();
  ASSERT_TRUE(rate.periodClosed());
  EXPECT_FLOAT_EQ(rate.scale(), 1000.0f / 2500.0f);
  EXPECT_FLOAT_EQ(rate.secondsInPeriod(), 2.5f);
  // One frame from the short attempt plus the two just counted. Closing the period moves them here
  // and sets the running count back to 0.
  EXPECT_EQ(rate.framesInPeriod(), 3u);
  EXPECT_EQ(rate.frameCount(), 0u);
  rate.addCategory(profiling_.record(kRateCategory), 0, 1000);
  rate.addCategory(profiling_.record(kRateCategory), 1, 5000);
  // 1000 allocations x 0.4 (1000 / 2500) gives 400 per second.
  EXPECT_EQ(counterOf("memory_aps/test/rate"), 400);
  EXPECT_EQ(rate.cpuTotal(), 400u) << "the GPU kind is ignored";
  EXPECT_EQ(rate.gpuTotal(), 0u);
  rate.endPeriod();
  EXPECT_EQ(counterOf("memory_aps/total"), 400);
  EXPECT_EQ(counterOf("memory_aps/numframes"), 3);
  // The counter holds whole numbers, so 2.5 seconds is published as 2.
  EXPECT_EQ(counterOf("memory_aps/numseconds"), 2);
  EXPECT_EQ(getCategoryAllocationCount(kRateCategory, kMemoryTypeHeap), 0u)
      << "a closed period resets the counts";
}

TEST_F(AllocationRatePeriods, AClockSetBackChangesNothing) {
  AllocationRate& rate = AllocationRate::get();
  report(10);  // opens at 1,000,000
  // Closes the period at 1,003,000 with a scale of 1/3; the 10 allocations become a rate of 3,
  // which the -5 below then replaces.
  g_fakeNow += 3000;
  report(10);
  ASSERT_FALSE(rate.scale() == 1.0f);
  const int64_t closedAt = g_fakeNow;
  Profiler::setCounter(Profiler::getCounterToken("memory_aps/test/rate"), -5);

  // The clock goes to 1,002,999, then 993,000, then -2,597,000. The elapsed time is negative each
  // time, so no period closes, and a negative time must not be mistaken for an unset one.
  for (const int64_t back : {int64_t{-1}, int64_t{-10'000}, int64_t{-3'600'000}}) {
    g_fakeNow = closedAt + back;
    report(10);
    EXPECT_FALSE(rate.periodClosed()) << back;
    EXPECT_EQ(counterOf("memory_aps/test/rate"), -5) << back;
  }
  // Measured from the last closed period, not from the clock's low point.
  g_fakeNow = closedAt + 2000;
  // Exactly 2000 ms is not enough, as the length must exceed it. Had the low point become the new
  // start, 3,602,000 ms would have passed and the period would have closed.
  report(10);
  EXPECT_FALSE(rate.periodClosed());
  g_fakeNow = closedAt + 4000;
  report(10);
  // The call at 2000 ms left the start where it was, so the length is 4000 ms and the scale 0.25.
  EXPECT_FLOAT_EQ(rate.scale(), 1000.0f / 4000.0f);
}

// Periods are measured on the monotonic clock: a wall clock set back would
// leave the period end in the future and report no rate until it caught up.
TEST(AllocationRateClock, TheDefaultClockIsTheMonotonicOne) {
  AllocationRate::setClockForTest(nullptr);
  // Both bounds are cut to milliseconds like the value between them, so equality at either end is
  // allowed.
  const int64_t before = static_cast<int64_t>(platform::rawMonotonicMicros() / 1000);
  const int64_t now = AllocationRate::nowMilliseconds();
  const int64_t after = static_cast<int64_t>(platform::rawMonotonicMicros() / 1000);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // Unix time counts from 1970, so a gap of more than 1,000,000 ms (about 17 minutes) shows that
  // the default is not the wall clock.
  EXPECT_GT(std::llabs(Time::nowUnixMilliseconds() - now), 1'000'000);
}

// --- Operating-system snapshot --------------------------------------------------------

uint64_t statusKilo(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole field name match, not just its beginning. A line "VmSwap: 12 kB"
  // then gives 12 x 1024 = 12288; strtoull skips the blanks and stops at the unit.
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  }
  return 0;
}

uint64_t footprintFromStatus() {
  // Three separate reads of the file, so the sum isn't of one exact moment; the band in the
  // comparison allows for that.
  return statusKilo("RssAnon") + statusKilo("RssShmem") + statusKilo("VmSwap");
}

uint64_t runNumber(const std::vector<std::string>& argv) {
  const auto result = platform::testing::runProgram(argv, "", 20000);
  EXPECT_EQ(result.exitCode, 0) << argv[0] << result.errors;
  return std::strtoull(result.output.c_str(), nullptr, 10);
}

// `free -b`'s "Swap:" line: total, used, free.
std::vector<uint64_t> freeSwapLine() {
  const auto result = platform::testing::runProgram({"free", "-b"}, "", 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Swap:", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    uint64_t total = 0, used = 0, free = 0;
    fields >> total >> used >> free;
    return {total, used, free};
  }
  ADD_FAILURE() << "no Swap line in " << result.output;
  // Keeps three elements even on failure, because the caller indexes the result without checking
  // its size.
  return {0, 0, 0};
}

TEST(OsMemorySnapshot, AgreesWithTheSystemsOwnTools) {
  // With 4 KiB pages this is 256 KiB, room for what the readings themselves allocate.
  const uint64_t band = 64 * platform::pageSize();
  const uint64_t usedBefore = footprintFromStatus();
  const uint64_t peakBefore = statusKilo("VmHWM");
  const uint64_t faultsBefore =
      runNumber({"ps", "-o", "maj_flt=", "-p", std::to_string(platform::testing::processId())});
  OsMemorySnapshot snapshot;
  sampleOsMemory(snapshot);
  const uint64_t usedAfter = footprintFromStatus();
  const uint64_t peakAfter = statusKilo("VmHWM");
  const uint64_t faultsAfter =
      runNumber({"ps", "-o", "maj_flt=", "-p", std::to_string(platform::testing::processId())});
  ASSERT_TRUE(snapshot.filled);

  // Under a cgroup limit the total may be capped below the installed memory, so the comparison
  // with getconf holds only without one.
  if (!platform::findMemoryLimit()) {
    const uint64_t physical =
        runNumber({"getconf", "_PHYS_PAGES"}) * runNumber({"getconf", "PAGESIZE"});
    EXPECT_EQ(snapshot.total, physical);
    EXPECT_EQ(snapshot.memoryLimit, 0u);
  }
  // The band is added on the left instead of subtracted on the right, where a small unsigned value
  // could wrap. min and max are used because the footprint may move either way between readings.
  EXPECT_GE(snapshot.used + band, std::min(usedBefore, usedAfter));
  EXPECT_LE(snapshot.used, std::max(usedBefore, usedAfter) + band);
  // No band here or for the faults: neither figure is expected to fall while the test runs, so the
  // sample must lie between the two readings.
  EXPECT_GE(snapshot.peakResident, peakBefore);
  EXPECT_LE(snapshot.peakResident, peakAfter);
  EXPECT_GE(snapshot.majorFaults, faultsBefore);
  EXPECT_LE(snapshot.majorFaults, faultsAfter);
  const std::vector<uint64_t> swap = freeSwapLine();
  EXPECT_EQ(snapshot.totalSwap, swap[0]);
  EXPECT_EQ(snapshot.usedSwap + snapshot.freeSwap, snapshot.totalSwap);
  // Swap on a shared machine moves: within 64 MiB of free's view.
  EXPECT_LE(std::max(snapshot.freeSwap, swap[2]) - std::min(snapshot.freeSwap, swap[2]), 64 * kMiB);
  EXPECT_GT(snapshot.free, 0u);
  EXPECT_LE(snapshot.free, snapshot.total);
  EXPECT_GE(snapshot.virtualSize, snapshot.peakResident);
  // Sampling lifts each mark to its current usage before summing, so the sum can't lag behind the
  // heap total.
  EXPECT_GE(snapshot.highWater, getTotalForKind(kMemoryTypeHeap));
}

TEST(OsMemorySnapshot, AFilledSnapshotIsLeftAsItIs) {
  OsMemorySnapshot snapshot;
  snapshot.filled = true;
  // A value no host would report, so any refill would show. The untouched `used` proves that the
  // other fields were left alone too.
  snapshot.total = 7;
  sampleOsMemory(snapshot);
  EXPECT_EQ(snapshot.total, 7u);
  EXPECT_EQ(snapshot.used, 0u);
}

TEST(OsMemorySnapshot, SamplingRaisesTheHighWaterMarks) {
  const auto blocks = allocateIn(kPeakCategory, 4 * kMiB);
  heapWalkAndWait();
  // Drops a peak left by earlier tests, which could otherwise satisfy the check without sampling
  // having raised anything.
  resetCategoryPeak(kPeakCategory, kMemoryTypeHeap);
  const uint64_t current = getCategoryBytes(kPeakCategory, kMemoryTypeHeap);
  ASSERT_GE(current, 4 * kMiB);
  OsMemorySnapshot snapshot;
  sampleOsMemory(snapshot);
  EXPECT_GE(getCategoryPeakBytes(kPeakCategory, kMemoryTypeHeap), current);
  EXPECT_GE(snapshot.highWater, current);
}

TEST(OsMemorySnapshot, ALimitCapsTotalAndFree) {
  struct Case {
    const char* name;
    uint64_t total, free, limit, usage;
    uint64_t wantTotal, wantFree;
  } cases[] = {
      {"a limit below the host", 16'000 * kMiB, 8'000 * kMiB, 256 * kMiB, 200 * kMiB, 256 * kMiB,
       56 * kMiB},
      {"a limit above the host keeps the host's total", 1'000 * kMiB, 900 * kMiB, 4'000 * kMiB,
       100 * kMiB, 1'000 * kMiB, 900 * kMiB},
      {"the host has less free than the group's room", 16'000 * kMiB, 10 * kMiB, 256 * kMiB,
       100 * kMiB, 256 * kMiB, 10 * kMiB},
      {"usage past the limit leaves no room", 16'000 * kMiB, 8'000 * kMiB, 256 * kMiB, 300 * kMiB,
       256 * kMiB, 0},
      {"no limit", 16'000 * kMiB, 8'000 * kMiB, 0, 0, 16'000 * kMiB, 8'000 * kMiB},
  };
  // In the first case free is min(8000, 256 - 200) = 56 MiB. With usage at 300 the subtraction
  // would wrap, so the result must be 0. A limit of 0 means no cap, not a cap of zero bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OsMemorySnapshot snapshot;
    snapshot.total = c.total;
    snapshot.free = c.free;
    snapshot.used = 123;
    applyMemoryLimit(snapshot, c.limit, c.usage);
    EXPECT_EQ(snapshot.total, c.wantTotal);
    EXPECT_EQ(snapshot.free, c.wantFree);
    EXPECT_EQ(snapshot.used, 123u) << "used stays the footprint";
    EXPECT_EQ(snapshot.memoryLimit, c.limit);
  }
}

// The child side of the limit test: joins the group it is given, touches
// 200 MiB of anonymous pages and prints its snapshot between two readings
// of the group's usage.
constexpr const char* kLimitFolderVariable = "ZVT_MEMORY_LIMIT_FOLDER";
constexpr const char* kLimitVersionVariable = "ZVT_MEMORY_LIMIT_VERSION";

// The DISABLED_ prefix keeps ordinary runs from executing this. The check of both variables covers
// someone running the disabled tests by hand, outside any limited group.
TEST(OsMemoryLimitChild, DISABLED_TouchPagesUnderTheLimit) {
  const char* folder = std::getenv(kLimitFolderVariable);
  const char* version = std::getenv(kLimitVersionVariable);
  if (folder == nullptr || version == nullptr)
    GTEST_SKIP() << "run by OsMemorySnapshot.UnderACgroupLimit";
  // Joining has to come before the pages are touched: memory is charged to the group the process
  // is in at first touch, and earlier pages would stay charged elsewhere.
  ASSERT_TRUE(platform::testing::ScopedMemoryCgroup::joinFolder(folder));
  constexpr size_t kTouched = 200 * kMiB;
  // Mapped pages, not the heap: the sanitizers' own overhead stays out.
  void* pages = platform::mapWithGuard(kTouched, 0);
  ASSERT_NE(pages, nullptr);
  const size_t page = platform::pageSize();
  // One write per page is enough to have it charged, and volatile keeps the compiler from dropping
  // the writes. 200 of the 256 MiB leaves 56 for the program itself.
  for (size_t at = 0; at < kTouched; at += page) static_cast<volatile char*>(pages)[at] = 1;
  const int v = std::atoi(version);
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(platform::readMemoryUsage(folder, v, &before));
  OsMemorySnapshot snapshot;
  sampleOsMemory(snapshot);
  ASSERT_TRUE(platform::readMemoryUsage(folder, v, &after));
  // The parent reads these fields by position, so their order must match its extraction.
  std::cout << "RESULT " << snapshot.total << ' ' << snapshot.free << ' ' << snapshot.memoryLimit
            << ' ' << before << ' ' << after << ' ' << snapshot.used << std::endl;

  // The session file gets the figures the memory report stores.
  Flag::setFlagsLoaded();
  const std::shared_ptr<MemProfStorage> storage = MemProfStorage::create();
  // Shared with the callback, so a load that completes after the wait below has given up still
  // finds a living promise.
  auto loaded = std::make_shared<std::promise<void>>();
  storage->whenLoaded([loaded](bool) { loaded->set_value(); });
  ASSERT_EQ(loaded->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto previous = ClientSessionTracker::getMetricStorage();
  ClientSessionTracker::setMetricStorage(storage);
  // Discards the report's values; what matters here is what the report leaves in the session
  // storage.
  struct : Profiler::IDataCollector {
    void writeBool(std::string_view, bool) override {}
    void writeDouble(std::string_view, double) override {}
    void writeInt32(std::string_view, int32_t) override {}
    void writeInt64(std::string_view, int64_t) override {}
    void writeUInt32(std::string_view, uint32_t) override {}
    void writeUInt64(std::string_view, uint64_t) override {}
    void writeCString(std::string_view, const char*) override {}
    void writeText(std::string_view, std::string_view) override {}
  } ignored;
  Profiler::ProfileTelemetryRecord::Options options;
  options.memoryReport = 1;
  uint64_t reportBefore = 0, reportAfter = 0;
  // A new pair of readings, as loading the storage has moved the group's usage since the first
  // sample.
  ASSERT_TRUE(platform::readMemoryUsage(folder, v, &reportBefore));
  MemoryProfiling::get()->collectMemoryTelemetry(ignored, options);
  ASSERT_TRUE(platform::readMemoryUsage(folder, v, &reportAfter));
  ClientSessionTracker::setMetricStorage(previous);
  // Written before the path is printed, so the parent finds a complete file.
  ASSERT_EQ(storage->flushBlocking(), MemProfStorage::FlushResult::Written);
  std::cout << "SESSION " << reportBefore << ' ' << reportAfter << ' ' << storage->getFilePath()
            << std::endl;
  platform::unmap(pages, kTouched);
}

// A child limited to 256 MiB without swap: its total is the limit and its
// free the room the harness reads, while outside the group the host's
// figures hold.
TEST(OsMemorySnapshot, UnderACgroupLimit) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of the touched pages is charged to the group as "
                  "well, so the child cannot stay under the limit";
#endif
  constexpr uint64_t kLimit = 256 * kMiB;
  const platform::testing::ScopedMemoryCgroup cgroup(kLimit);
  if (!cgroup.skipReason().empty()) GTEST_SKIP() << cgroup.skipReason();
  platform::testing::ScopedEnv folder(kLimitFolderVariable, cgroup.folder());
  platform::testing::ScopedEnv version(kLimitVersionVariable, std::to_string(cgroup.version()));
  const test::TempFolder home("zvt-memory-limit");
  // Sends the child's session file to a temporary folder instead of the user's own data. Like the
  // other variables, it must be set before the child starts, as the child inherits it.
  platform::testing::ScopedEnv data("XDG_DATA_HOME", home.path());
  const auto child = platform::testing::runProgram(
      {"/proc/self/exe", "--gtest_filter=OsMemoryLimitChild.DISABLED_TouchPagesUnderTheLimit",
       "--gtest_also_run_disabled_tests"},
      "", 120000);
  ASSERT_EQ(child.exitCode, 0) << child.output << child.errors;
  const size_t at = child.output.find("RESULT ");
  // The exit code alone isn't enough: a child that skipped its test also exits with 0, but prints
  // no RESULT line.
  ASSERT_NE(at, std::string::npos) << child.output;
  std::istringstream fields(child.output.substr(at + 7));
  uint64_t total = 0, free = 0, limit = 0, before = 0, after = 0, used = 0;
  fields >> total >> free >> limit >> before >> after >> used;
  const uint64_t band = 16 * platform::pageSize();
  EXPECT_EQ(limit, kLimit);
  EXPECT_EQ(total, std::min<uint64_t>(kLimit, SystemUtil::getTotalPhysicalMemory()));
  EXPECT_GE(before, 200 * kMiB) << "the touched pages are charged to the group";
  // Free is the limit minus the usage at a moment between the two readings, so the higher usage
  // gives the lower bound. With usages of 210 and 211 MiB, free must lie between 45 and 46 MiB,
  // give or take the band.
  EXPECT_GE(free + band, kLimit - std::max(before, after));
  EXPECT_LE(free, kLimit - std::min(before, after) + band);
  EXPECT_GE(used, 200 * kMiB);

  // Its session file holds the limited figures.
  const size_t session = child.output.find("SESSION ");
  ASSERT_NE(session, std::string::npos) << child.output;
  std::istringstream line(child.output.substr(session + 8));
  uint64_t reportBefore = 0, reportAfter = 0;
  std::string path;
  line >> reportBefore >> reportAfter >> path;
  const std::string bytes = platform::testing::readTextFile(path);
  const json::Document stored(bytes.data(), bytes.size());
  ASSERT_TRUE(stored.isObject()) << bytes;
  EXPECT_EQ(stored["TotalOsMem"].getString(""), std::to_string(total));
  // A missing field falls back to "0", which parses without throwing and then fails the lower
  // bound.
  const uint64_t storedFree = std::stoull(stored["FreeOsMem"].getString("0"));
  EXPECT_GE(storedFree + band, kLimit - std::max(reportBefore, reportAfter));
  EXPECT_LE(storedFree, kLimit - std::min(reportBefore, reportAfter) + band);

  // This process is outside the group: the host's figures.
  OsMemorySnapshot outside;
  sampleOsMemory(outside);
  // The test program may itself run under a limit, as in a container; then only the comparison
  // with kLimit below applies.
  if (!platform::findMemoryLimit()) {
    EXPECT_EQ(outside.total, static_cast<uint64_t>(SystemUtil::getTotalPhysicalMemory()));
  }
  EXPECT_GT(outside.total, kLimit);
}

// --- Signal and high-water marks ----------------------------------------------------

TEST(CategoryUsageSignal, SlotsGetTheListInTheDefaultCategory) {
  Signal<CategoryUsage>& signal = getCategoryUsageSignal();
  EXPECT_EQ(&signal, &getCategoryUsageSignal());
  CategoryUsage seen;
  // Starts at a value other than 0, so a slot that was never called can't pass for one called in
  // the default category.
  uint32_t seenCategory = 99;
  // Declared after the variables its slot refers to, so it disconnects before they are destroyed.
  Signals::ScopedConnection connection = signal.connect([&](const CategoryUsage& usage) {
    seen = usage;
    seenCategory = getCurrentCategory();
  });
  // Puts the caller in another category first; otherwise the switch to the default one, and back,
  // would not be visible.
  CategoryScope scope(telemetryCategory());
  notifyCategoryUsage({{1, 100}, {int32_t(kSound), 5 * int64_t(kMiB)}});
  EXPECT_EQ(seen, (CategoryUsage{{1, 100}, {int32_t(kSound), 5 * int64_t(kMiB)}}));
  EXPECT_EQ(seenCategory, 0u);
  EXPECT_EQ(getCurrentCategory(), telemetryCategory()) << "the caller's category comes back";
}

TEST(HighWaterMarks, ResetSetsOneKindsMarksToTheCurrentUsage) {
  recordExternalAllocation(kPeakCategory, kMemoryTypeGpu, 2, 4 * kMiB);
  updatePeaks(kMemoryTypeGpu);
  // Leaves 1 MiB in use while the mark stays at 4 MiB, a gap the reset has to close.
  recordExternalFree(kPeakCategory, kMemoryTypeGpu, 2, 3 * kMiB);
  ASSERT_EQ(getCategoryPeakBytes(kPeakCategory, kMemoryTypeGpu), 4 * kMiB);
  const auto blocks = allocateIn(kPeakCategory, 2 * kMiB);
  heapWalkAndWait();
  updatePeaks(kMemoryTypeHeap);
  // A heap peak is set up as well, to show that resetting the GPU kind leaves it alone.
  const uint64_t heapPeak = getCategoryPeakBytes(kPeakCategory, kMemoryTypeHeap);
  ASSERT_GE(heapPeak, 2 * kMiB);

  clearRecordedCalls();
  resetHighWaterMarks(1);
  EXPECT_EQ(getCategoryPeakBytes(kPeakCategory, kMemoryTypeGpu), 1 * kMiB);
  EXPECT_EQ(getCategoryPeakBytes(kPeakCategory, kMemoryTypeHeap), heapPeak) << "kind 0 untouched";
  // Brings usage to 0, to check that a mark can fall all the way, and balances the GPU bytes
  // recorded at the start.
  recordExternalFree(kPeakCategory, kMemoryTypeGpu, 2, 1 * kMiB);
  resetHighWaterMarks(1);
  EXPECT_EQ(getCategoryPeakBytes(kPeakCategory, kMemoryTypeGpu), 0u);
  EXPECT_EQ(recordedCalls(),
            (std::vector<std::string>{"resetHighWaterMarks:1", "resetHighWaterMarks:1"}));
}

}  // namespace
}  // namespace ZVT::Memory
