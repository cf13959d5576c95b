/*
 * Checks the frame statistics from the conversion of one record up to what a capture store holds
 * afterwards. Most tests feed a SampleFrame with known figures, then read the result back through
 * the counter helpers or through CaptureStore, which decodes the stored words. Counters are shared
 * by the whole process, so tests plant marker values first and look at whether they were
 * overwritten. Tests that change flags, groups or the flip number depend on the order of their
 * steps.
 */
#include "profiler/recording/frame_stats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/memory.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/kv_store.h"
#include "profiler/core/counters.h"
#include "profiler/core/profiler_state.h"

// Declared so that the tests can override them for one scope with ScopedFlag.
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(DebugMicroProfilerAutoCaptureStreamingEnabled)
ZVT_DECLARE_FFLAG(MicroprofilerPerFrameCpuSpeed)
ZVT_DECLARE_FFLAG(LibKzHttpCountersOnlyNoScopesOne)

namespace ZVT::Profiler::Recording {
namespace {

using FLog::testing::ScopedFlag;

// Registers first, since the token would be -1 if no earlier test had made the counters; this lets
// each test run alone.
int64_t counter(uint32_t stat) {
  MicroProfileRegisterFrameStatCounters();
  return MicroProfileCounterGet(MicroProfileFrameStatCounterToken(stat));
}
// Used to plant values that the code under test would not produce, so that an untouched counter
// can be told from one that was set.
void setCounter(uint32_t stat, int64_t value) {
  MicroProfileRegisterFrameStatCounters();
  MicroProfileCounterSet(MicroProfileFrameStatCounterToken(stat), value);
}

// Ticks for `us` microseconds at the CPU tick rate.
uint64_t ticksOf(double us) {
  // Rounding to the nearest tick leaves an error of at most half a tick. With ticks shorter than a
  // microsecond, the conversion back gives the same whole number, so tests can compare exactly.
  return static_cast<uint64_t>(
      std::llround(us * 1e-6 * static_cast<double>(MicroProfileTicksPerSecondCpu())));
}

// A frame record as the flip leaves it: 16.5 ms long, 2,400.6 MHz, 12.5 MiB
// in use, 1,000.25 MiB free, three allocations of 4 µs each, two frees.
struct SampleFrame : Core::FrameRecord {
  // The record holds only the start; the length comes from the end tick that a test passes along
  // with it.
  explicit SampleFrame(uint64_t start) : Core::FrameRecord{} {
    Core::FrameRecord& frame = *this;
    frame.startTick = start;
    frame.cpuFrequencyMHz = 2400.6f;
    frame.processFootprintMiB = 12.5f;
    frame.availableMemoryMiB = 1000.25f;
    // The totals to expect are 3 times 4 = 12 µs for allocations and 2 times 2 = 4 µs for frees.
    for (int i = 0; i < 3; ++i) frame.allocationStats.recordAllocation(64, 4e-6);
    for (int i = 0; i < 2; ++i) frame.allocationStats.recordFree(64, 2e-6);
  }
};

TEST(FrameStatCounters, TheNineCountersHaveTheirPathsAndAreKnownByIndex) {
  MicroProfileRegisterFrameStatCounters();
  std::vector<int32_t> tokens;
  for (uint32_t i = 0; i < kFrameStatCount; ++i) {
    const int32_t token = MicroProfileFrameStatCounterToken(i);
    ASSERT_GE(token, 0);
    // Looking the path up by name shows that the token belongs to this path and not just to some
    // counter.
    EXPECT_EQ(MicroProfileFindCounterToken(kFrameStatPaths[i]), token) << kFrameStatPaths[i];
    EXPECT_TRUE(MicroProfileIsFrameStatCounter(static_cast<uint32_t>(token)));
    tokens.push_back(token);
  }
  MicroProfileRegisterFrameStatCounters();  // once only: the same tokens
  for (uint32_t i = 0; i < kFrameStatCount; ++i)
    EXPECT_EQ(MicroProfileFrameStatCounterToken(i), tokens[i]);
  // It shares the "frame_stats/" prefix but is not one of the nine, so recognition has to go by
  // token and not by the beginning of the name.
  const int32_t other = MicroProfileGetCounterToken("frame_stats/other_counter");
  EXPECT_FALSE(MicroProfileIsFrameStatCounter(static_cast<uint32_t>(other)));
  EXPECT_FALSE(MicroProfileIsFrameStatCounter(Core::kOverflowCounter));
}

TEST(FrameStatCounters, ValuesConvertTicksMegabytesAndSecondsAsCountersAndCapturesTakeThem) {
  const uint64_t start = 1'000'000;
  const SampleFrame frame(start);
  const uint64_t end = start + ticksOf(16500);
  struct Case {
    const char* name;
    bool full, round;
    double frequency, memoryFree;
  };
  // 1000.25 MiB is 1,048,838,144 bytes, a whole number that a double holds exactly.
  const double freeBytes = std::llround(1000.25 * 1024 * 1024);
  // The stored frequency is expected as 2400.6f, a float widened to double, because the double
  // 2400.6 is a slightly different number and would fail the exact comparison.
  const Case cases[] = {
      {"counter: rounded, free memory kept", true, true, 2401.0, freeBytes},
      {"live capture: stored MHz, no free memory", false, false, 2400.6f, 0.0},
      {"full capture: stored MHz and free memory", true, false, 2400.6f, freeBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameStatValues v = MicroProfileFrameStatValues(frame, end, c.full, c.round);
    EXPECT_EQ(v.values[kStatCpuFrameTime], 16500.0);
    EXPECT_EQ(v.values[kStatCpuFrequency], c.frequency);
    EXPECT_EQ(v.values[kStatMemoryUsed], 12.5 * 1024 * 1024);
    EXPECT_EQ(v.values[kStatMemoryFree], c.memoryFree);
    EXPECT_EQ(v.values[kStatAllocTime], 12.0);
    EXPECT_EQ(v.values[kStatAllocCount], 3.0);
    EXPECT_EQ(v.values[kStatFreeTime], 4.0);
    EXPECT_EQ(v.values[kStatFreeCount], 2.0);
    EXPECT_EQ(v.values[kStatGpuTime], 0.0);
  }

  // The first two pairs have a missing tick and give 0. The reversed pair shows that the sign is
  // kept and the result is not clamped to 0.
  const std::pair<std::pair<uint64_t, uint64_t>, int64_t> spans[] = {
      {{0, end}, 0},
      {{start, 0}, 0},
      {{start, start}, 0},
      {{start, end}, 16500},
      {{end, start}, -16500},
      // The log's 48-bit ticks: a span across the wrap is still short.
      {{(uint64_t{1} << 48) - ticksOf(10), ticksOf(10)}, 20},
  };
  for (const auto& [span, us] : spans)
    EXPECT_EQ(MicroProfileTickSpanMicroseconds(span.first, span.second), us)
        << span.first << ".." << span.second;
}

TEST(FrameStatCounters, TheCountersMoveOnlyWithFlagsLoadedAndACaptureFlagOn) {
  // Needed first: without loaded flags the update returns early whatever the two capture flags
  // say, and the second half of the test would fail.
  Flag::setFlagsLoaded();
  const SampleFrame frame(5'000'000);
  const uint64_t end = 5'000'000 + ticksOf(2000);
  {
    ScopedFlag kz(FFlag::LibKzEnabledOne, false);
    ScopedFlag stream(FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled, false);
    // 77 and 78 differ from what the frame would give, 2000 µs and about a billion bytes, so an
    // unwanted update would show.
    setCounter(kStatCpuFrameTime, 77);
    setCounter(kStatMemoryFree, 78);
    MicroProfileSetFrameStatCounters(frame, end);
    EXPECT_EQ(counter(kStatCpuFrameTime), 77) << "both capture flags off";
    EXPECT_EQ(counter(kStatMemoryFree), 78);
  }
  // Turns on one flag at a time, which shows that either is enough without the other.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "LibKzEnabledOne" : "auto-capture streaming");
    ScopedFlag kz(FFlag::LibKzEnabledOne, which == 0);
    ScopedFlag stream(FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled, which == 1);
    setCounter(kStatCpuFrameTime, 77);
    MicroProfileSetFrameStatCounters(frame, end);
    // The marker 77 gives way to 2000, the length of the span in microseconds.
    EXPECT_EQ(counter(kStatCpuFrameTime), 2000);
    EXPECT_EQ(counter(kStatCpuFrequency), 2401);
    EXPECT_EQ(counter(kStatMemoryUsed), 12.5 * 1024 * 1024);
    EXPECT_EQ(counter(kStatMemoryFree), std::llround(1000.25 * 1024 * 1024));
    EXPECT_EQ(counter(kStatAllocCount), 3);
    EXPECT_EQ(counter(kStatFreeTime), 4);
  }
}

// The flip sets the counters from the frame it closed: its allocations and
// the process's real memory figures.
TEST(FrameStatCounters, TheFlipSetsThemFromTheFrameItClosed) {
  Flag::setFlagsLoaded();
  ScopedFlag kz(FFlag::LibKzEnabledOne, true);
  // A recording group: the flip closes frames only while one records.
  const uint64_t group =
      Core::tokenGroupMask(MicroProfileGetToken("FrameStatTest", "Work", -1, 0, 0));
  MicroProfileGetState()->customGroupMask.fetch_or(group);
  // This flip comes after the group is switched on, so that the next one has a recorded frame to
  // close.
  MicroProfileFlipBody();
  // Planted between the two flips, so the figures checked below can only come from the second one.
  setCounter(kStatAllocCount, -1);
  setCounter(kStatMemoryUsed, -1);
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(ZVT::Memory::allocate(256));
  MicroProfileFlipBody();
  // Freed only after the flip, which keeps these frees out of the frame being checked.
  for (void* block : blocks) ZVT::Memory::deallocate(block);
  // At least 5 and not exactly 5, because other allocations in the process, such as the vector's
  // own growth, may fall into the same frame.
  EXPECT_GE(counter(kStatAllocCount), 5);
  EXPECT_GT(counter(kStatCpuFrameTime), 0);
  EXPECT_GT(counter(kStatMemoryUsed), 0) << "the process's footprint";
  // Takes the group out again and flips once more so that the change takes effect; the refresh
  // test below requires that no group is active.
  MicroProfileGetState()->customGroupMask.fetch_and(~group);
  MicroProfileFlipBody();
}

// A container with a data chunk and a store, as a capture writer has them.
class CaptureStore {
 public:
  CaptureStore() {
    // The first chunk is used for data and the second for the store; the kinds are set before the
    // id map is rebuilt and before the store is opened on its chunk.
    EXPECT_NE(container_.CreateChunk(1, true), nullptr);
    EXPECT_NE(container_.CreateChunk(2, true), nullptr);
    container_.chunks[0].header->kind = LibKZ::kKindData;
    container_.chunks[1].header->kind = LibKZ::kKindStore;
    container_.chunks[1].header->flags = LibKZ::kSlotCounters;
    EXPECT_TRUE(container_.RebuildChunkIdMap());
    store_ = std::make_unique<QDMX::KVStore>(&container_, &container_.chunks[1]);
    EXPECT_TRUE(store_->InitializeChunk(nullptr));
    // The sink gets plain pointers to members of this object, so a CaptureStore must stay where it
    // was built and outlive the use of its sink.
    sink.container = &container_;
    sink.data = &container_.chunks[0];
    sink.store = store_.get();
  }

  // Every [frame, value] stored for counter `index`.
  std::vector<std::pair<uint32_t, double>> values(uint32_t index) {
    // Builds the key as the writer does, with index + 1, so a mismatch in the numbering would show
    // up as missing values.
    const CaptureKey key = MicroProfileCaptureKey(LibKZ::kTypeCounterSamples, index + 1);
    uint32_t width = 0, count = 0;
    const uint32_t* words = store_->GetAllValues(key.words, key.count, &key.hash, &width, &count);
    std::vector<std::pair<uint32_t, double>> out;
    // A counter without stored values gives an empty list, which tests use to check that it was
    // skipped.
    if (words == nullptr) return out;
    // Three words for a value: the capture frame, then the two halves of the packed double.
    EXPECT_EQ(width, 3u);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t* w = words + i * width;
      out.emplace_back(w[0], LibKZ::DecodeF64Words(w[1], w[2]));
    }
    return out;
  }

  CaptureTableSink sink;

 private:
  // Declared before store_, because members are destroyed in reverse order and the store points
  // into the container.
  QDMX::ContainerContext container_;
  std::unique_ptr<QDMX::KVStore> store_;
};

TEST(FrameStatValues, FramesStoreTheirNineValuesWithFreeMemoryOnlyInAFullCapture) {
  MicroProfileRegisterFrameStatCounters();
  const auto index = [](uint32_t stat) {
    return static_cast<uint32_t>(MicroProfileFrameStatCounterToken(stat));
  };
  const SampleFrame frame(1'000'000);
  const uint64_t next = 1'000'000 + ticksOf(16500);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full capture" : "live capture");
    // A new store for each pass, so that values from the live case cannot be counted in the full
    // one.
    CaptureStore store;
    ASSERT_TRUE(MicroProfileWriteFrameStatValues(store.sink, 7, frame, next, false, full));
    ASSERT_TRUE(MicroProfileWriteFrameStatValues(store.sink, 8, frame, next, false, full));
    const auto time = store.values(index(kStatCpuFrameTime));
    ASSERT_EQ(time.size(), 2u) << "add mode keeps both frames";
    EXPECT_EQ(time[0], std::make_pair(7u, 16500.0));
    EXPECT_EQ(time[1].first, 8u);
    // The stored MHz, not rounded (less the four mantissa bits packing drops).
    EXPECT_NEAR(store.values(index(kStatCpuFrequency))[0].second, 2400.6, 1e-4);
    EXPECT_EQ(store.values(index(kStatMemoryUsed))[0].second, 12.5 * 1024 * 1024);
    EXPECT_EQ(store.values(index(kStatMemoryFree))[0].second,
              full ? std::llround(1000.25 * 1024 * 1024) : 0.0);
    // Reads the second entry, which shows that frame 8 got its whole set of values and not only
    // its time.
    EXPECT_EQ(store.values(index(kStatAllocCount))[1].second, 3.0);
    EXPECT_EQ(store.values(index(kStatGpuTime))[0].second, 0.0);

    CaptureStore replacing;
    ASSERT_TRUE(MicroProfileWriteFrameStatValues(replacing.sink, 8, frame, next, true, full));
    // The second write names another frame, yet only its value remains: replacing empties the
    // counter's list and is not limited to the same frame number.
    ASSERT_TRUE(MicroProfileWriteFrameStatValues(replacing.sink, 9, frame, next, true, full));
    const auto replaced = replacing.values(index(kStatCpuFrameTime));
    ASSERT_EQ(replaced.size(), 1u) << "replace mode leaves one value";
    EXPECT_EQ(replaced[0].first, 9u);
  }
}

TEST(FrameStatValues, CounterValuesSkipTheFrameStatisticsUnlessAsked) {
  MicroProfileRegisterFrameStatCounters();
  const int32_t own = MicroProfileGetCounterToken("frame_stats_test/own");
  // 2^40 + 3 is too large for 32 bits and too fine for a float, so it comes back unchanged only if
  // the path keeps enough of the double. It needs 41 significant bits, which the packing leaves
  // intact.
  MicroProfileCounterSet(own, (int64_t{1} << 40) + 3);
  setCounter(kStatMemoryFree, 4096);
  setCounter(kStatAllocCount, 11);
  const uint32_t freeIndex =
      static_cast<uint32_t>(MicroProfileFrameStatCounterToken(kStatMemoryFree));
  const uint32_t allocIndex =
      static_cast<uint32_t>(MicroProfileFrameStatCounterToken(kStatAllocCount));
  struct Case {
    const char* name;
    bool include, full;
    size_t allocValues;
    double freeValue;  // -1: absent
  };
  // The first case shows that being full does not bring the statistics in. The second shows free
  // memory present as 0 although the counter holds 4096.
  const Case cases[] = {
      {"without the statistics", false, true, 0, -1},
      {"with them, not full", true, false, 1, 0},
      {"with them, full", true, true, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStore store;
    ASSERT_TRUE(MicroProfileWriteCounterValues(store.sink, 3, c.include, true, c.full));
    // The test's own counter is written in all three cases, whatever the two switches say.
    const auto mine = store.values(static_cast<uint32_t>(own));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0], std::make_pair(3u, static_cast<double>((int64_t{1} << 40) + 3)));
    EXPECT_EQ(store.values(allocIndex).size(), c.allocValues);
    const auto freeValues = store.values(freeIndex);
    if (c.freeValue < 0) {
      EXPECT_TRUE(freeValues.empty());
    } else {
      ASSERT_EQ(freeValues.size(), 1u);
      EXPECT_EQ(freeValues[0].second, c.freeValue);
    }
  }
}

// Without scopes the flip does not set the counters: the refresh does,
// once per flip, with a CPU frequency of 0 unless its flag measures it.
TEST(FrameStatCounters, TheCountersOnlyRefreshKeepsThemCurrentOncePerFlip) {
  Flag::setFlagsLoaded();
  ScopedFlag kz(FFlag::LibKzEnabledOne, true);
  ScopedFlag noScopes(FFlag::LibKzHttpCountersOnlyNoScopesOne, true);
  ScopedFlag speed(FFlag::MicroprofilerPerFrameCpuSpeed, false);
  // With a group active the refresh would skip its first branch, and the checks below would fail
  // for a reason that has nothing to do with it.
  ASSERT_EQ(MicroProfileGetState()->activeGroupMask.load(), 0u);
  // Held to the end because the test changes the flip number by hand. The mutex is recursive, so
  // the calls below can lock it again on this thread.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // The flip of this test: the counters were set in it.
  Core::MicroProfileFrames().flipSerial += 10;
  MicroProfileSetFrameStatCounters(SampleFrame(1'000'000), 1'000'000 + ticksOf(100));
  // Planted after the update, so what changes next is the work of the refresh: frequency and
  // memory should move, and the frame time of 55 should not.
  setCounter(kStatCpuFrequency, 1234);
  setCounter(kStatMemoryUsed, -1);
  setCounter(kStatCpuFrameTime, 55);
  MicroProfileRefreshCountersOnly();
  EXPECT_EQ(counter(kStatCpuFrequency), 0);
  EXPECT_GT(counter(kStatMemoryUsed), 0);
  EXPECT_EQ(counter(kStatCpuFrameTime), 55) << "set in this flip: only the refresh";
  setCounter(kStatMemoryUsed, -2);
  MicroProfileRefreshCountersOnly();
  EXPECT_EQ(counter(kStatMemoryUsed), -2) << "once per flip";

  // The next flip without a flip update: a frame from the last update on.
  Core::MicroProfileFrames().flipSerial += 1;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(ZVT::Memory::allocate(128));
  MicroProfileRefreshCountersOnly();
  for (void* block : blocks) ZVT::Memory::deallocate(block);
  // The span starts at the small tick given to the update above and ends at the real clock, so it
  // is far longer than 55 µs.
  EXPECT_GT(counter(kStatCpuFrameTime), 55) << "from the last update's tick to now";
  EXPECT_GE(counter(kStatAllocCount), 4);
  EXPECT_GT(counter(kStatMemoryUsed), 0);
  EXPECT_EQ(counter(kStatCpuFrequency), 0);
  setCounter(kStatMemoryUsed, -3);
  // The refresh noted this flip both as updated and as refreshed, so a second call finds nothing
  // to do and the marker stays.
  MicroProfileRefreshCountersOnly();
  EXPECT_EQ(counter(kStatMemoryUsed), -3) << "refreshed in this flip already";
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
