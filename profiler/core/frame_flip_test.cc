#include "profiler/core/frame_flip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/allocation_stats.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "platform/tick_clock.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/thread_log.h"

namespace ZVT::Profiler::Core::frame_flip_test {
namespace {

State& state() { return *MicroProfileGetState(); }

// Runs `body` on a new OS thread with a log of its own (MINI: 16,384
// entries), released at the end; the thread runs its flips itself.
void onLoggedThread(const std::function<void()>& body) {
  std::thread thread([&] {
    MicroProfileRegisterThread("FlipTest", kThreadLogMini);
    body();
    MicroProfileUnregisterThread();
  });
  thread.join();
}

// Makes the group of `token` record from the next flip on, for the
// object's life.
class RecordingGroup {
 public:
  explicit RecordingGroup(MicroProfileTimerToken token) : bit_(tokenGroupMask(token)) {
    state().customGroupMask.fetch_or(bit_);
    MicroProfileFlipBody();
  }
  ~RecordingGroup() {
    state().customGroupMask.fetch_and(~bit_);
    MicroProfileFlipBody();
  }
  RecordingGroup(const RecordingGroup&) = delete;
  RecordingGroup& operator=(const RecordingGroup&) = delete;

 private:
  uint64_t bit_;
};

// One scope of `ticks` at `at`.
void scope(MicroProfileTimerToken token, int64_t at, int64_t ticks) {
  ASSERT_EQ(MicroProfileEnter(token, at), at);
  MicroProfileLeave(token, at, at + ticks);
}

// Once a frame a scope is entered and left with given ticks 2 ms apart:
// every figure of MicroProfileCalcTimers is 2 ms, whichever clock ticks.
TEST(FrameFlip, ScopesTwoMillisecondsApartGiveTwoMillisecondsWithEitherTickSource) {
  const platform::TickSource original = platform::tickSource();
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipCalc", "TwoMs", -1, kCpu, 0);
  const uint32_t index = tokenTimerIndex(token);
  const uint32_t savedFrames = MicroProfileGetAggregateFrames();
  MicroProfileSetAggregateFrames(4);
  for (platform::TickSource source :
       {platform::TickSource::kTsc, platform::TickSource::kMonotonicRaw}) {
    SCOPED_TRACE(source == platform::TickSource::kTsc ? "tsc" : "monotonic raw");
    if (!platform::forceTickSourceForTest(source)) {
      std::printf("this machine has no invariant time-stamp counter: only the other source\n");
      continue;
    }
    const uint64_t perSecond = MicroProfileTicksPerSecondCpu();
    const int64_t twoMs = std::llround(static_cast<double>(perSecond) * 0.002);
    onLoggedThread([&] {
      RecordingGroup recording(token);
      for (int frame = 0; frame < 12; ++frame) {
        scope(token, 1000000 + frame * 10 * twoMs, twoMs);
        MicroProfileFlipBody();
      }
      const uint32_t n = state().timerCount;
      std::vector<float> buffer(9 * 2 * n);
      float* arrays[8];
      MicroProfileCalcAllTimers(arrays, buffer.data(), n);
      const float* figures[6] = {buffer.data(), arrays[0], arrays[1],
                                 arrays[2],     arrays[3], arrays[4]};
      // last frame, per frame, max, min, per call, last exclusive.
      for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_FLOAT_EQ(figures[k][2 * index], 2.0f);
      }
      EXPECT_FLOAT_EQ(MicroProfileGetTime("FlipCalc", "TwoMs"), 2.0f);
      EXPECT_EQ(MicroProfileAggregates().frameCount[index], 1u);
    });
  }
  platform::forceTickSourceForTest(original);
  MicroProfileSetAggregateFrames(savedFrames);
}

// 600 flips turn the ring of 512 records over: the indexes wrap, serials
// and log positions follow frame by frame, and no frame is damaged.
TEST(FrameFlip, TheFrameRingWrapsAt512) {
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipRing", "Frame", -1, kCpu, 0);
  onLoggedThread([&] {
    RecordingGroup recording(token);
    const uint32_t slot = (*MicroProfileGetThreadLogSlot())->slot;
    const uint32_t count0 = MicroProfileGetFrameCount();
    const uint32_t current0 = MicroProfileGetCurrentFrameIndex();
    constexpr uint32_t kFlips = 600;
    for (uint32_t i = 0; i < kFlips; ++i) {
      scope(token, 1000 + 100 * i, 10);
      MicroProfileFlipBody();
    }
    const uint32_t current = MicroProfileGetCurrentFrameIndex();
    EXPECT_EQ(MicroProfileGetFrameCount(), count0 + kFlips);
    EXPECT_EQ(current, (current0 + kFlips) % kMaxFrames);
    EXPECT_EQ(MicroProfileGetLastProcessedFrameIndex(), (current + kMaxFrames - 3) % kMaxFrames);
    const MicroProfileThreadLog* log = *MicroProfileGetThreadLogSlot();
    EXPECT_EQ(log->get.load(), MicroProfileGetFrame(current).logPositions[slot]);
    // Back from the frame being recorded: one serial and two entries less
    // per frame, start ticks not later.
    for (uint32_t back = 1; back < kMaxFrames; ++back) {
      SCOPED_TRACE(back);
      const FrameRecord& newer =
          MicroProfileGetFrame((current + kMaxFrames - back + 1) % kMaxFrames);
      const FrameRecord& older = MicroProfileGetFrame((current + kMaxFrames - back) % kMaxFrames);
      ASSERT_EQ(older.serial + 1, newer.serial);
      ASSERT_EQ((older.logPositions[slot] + 2) % log->capacity, newer.logPositions[slot]);
      ASSERT_LE(older.startTick, newer.startTick);
    }
    uint32_t oldest = 0;
    EXPECT_EQ(MicroProfileCountCompleteFrames(kFrameCheckFrames, true, false, false, &oldest),
              kFrameCheckFrames);
    EXPECT_EQ(oldest, kFrameCheckFrames);
  });
}

// A log that wrapped into an older frame's range damages that frame and
// every frame before it; the frame check marks them incomplete.
TEST(FrameFlip, TheFrameCheckMarksFramesALogOverwrote) {
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipCheck", "Busy", -1, kCpu, 0);
  onLoggedThread([&] {
    RecordingGroup recording(token);
    const MicroProfileThreadLog* log = *MicroProfileGetThreadLogSlot();
    ASSERT_EQ(log->capacity, 16384u);
    auto busyFrame = [&] {  // 12,000 entries: more than the ring holds in two frames
      for (int i = 0; i < 6000; ++i) scope(token, 100 + i, 1);
      MicroProfileFlipBody();
    };
    const uint32_t damagedFrame = MicroProfileGetCurrentFrameIndex();
    busyFrame();
    busyFrame();
    for (int i = 0; i < 4; ++i) MicroProfileFlipBody();
    MicroProfileFrameCheck();
    const uint32_t last = MicroProfileGetLastProcessedFrameIndex();
    const uint32_t backToDamaged = (last + kMaxFrames - damagedFrame) % kMaxFrames;
    ASSERT_GE(backToDamaged, 1u);
    for (uint32_t back = 1; back <= 20; ++back) {
      SCOPED_TRACE(back);
      EXPECT_EQ(MicroProfileGetFrame((last + kMaxFrames - back) % kMaxFrames).incomplete,
                back >= backToDamaged ? 1 : 0);
    }
    EXPECT_EQ(MicroProfileCountCompleteFrames(kFrameCheckFrames, true, false, false, nullptr),
              backToDamaged - 1);
    EXPECT_EQ(MicroProfileCountCompleteFrames(kFrameCheckFrames, false, false, false, nullptr),
              kFrameCheckFrames)
        << "without the overwrite test nothing is damaged";
  });
}

// While a dump reads the logs, the flip leaves the frames alone.
TEST(FrameFlip, ADumpInProgressHoldsTheFrames) {
  const uint32_t before = MicroProfileGetFrameCount();
  MicroProfileSetDumpInProgress(true);
  MicroProfileFlipBody();
  EXPECT_EQ(MicroProfileGetFrameCount(), before);
  MicroProfileSetDumpInProgress(false);
  MicroProfileFlipBody();
  EXPECT_EQ(MicroProfileGetFrameCount(), before + 1);
}

// Through the interface: the frame value lands in the frame being
// recorded, and the allocations of a frame are handed out once it closed,
// only while the profiler records.
TEST(FrameFlip, TheFrameValueAndTheFramesAllocationsReachTheirReaders) {
  MicroProfileFlipBody();
  setFrameValue(3.5f);
  EXPECT_EQ(MicroProfileGetFrame(MicroProfileGetCurrentFrameIndex()).frameValue.load(), 3.5f);
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(ZVT::Memory::allocate(1000));
  MicroProfileFlipBody();
  for (void* block : blocks) ZVT::Memory::deallocate(block);
  EXPECT_EQ(MicroProfileGetFrame(MicroProfileGetCurrentFrameIndex()).frameValue.load(), 0.0f);
  ZVT::Memory::AllocationStats stats{};
  stats.recordAllocation(64, 0);
  MicroProfileAddLastFrameAllocationStats(&stats);
  EXPECT_GE(stats.getAllocationCount(), 1u + 3u);
  EXPECT_GE(stats.getAllocatedBytes(), 64u + 3000u);

  const uint32_t collecting = state().collecting.exchange(0);
  const uint32_t enabled = state().enabled.exchange(0);
  ZVT::Memory::AllocationStats idle{};
  MicroProfileAddLastFrameAllocationStats(&idle);
  setFrameValue(7.0f);
  state().collecting.store(collecting);
  state().enabled.store(enabled);
  EXPECT_EQ(idle.getAllocationCount(), 0u) << "neither enabled nor collecting";
  EXPECT_EQ(MicroProfileGetFrame(MicroProfileGetCurrentFrameIndex()).frameValue.load(), 0.0f);
}

// A released log's slot reads 0 in every frame record.
TEST(FrameFlip, AReleasedLogsPositionsAreCleared) {
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipRelease", "Once", -1, kCpu, 0);
  uint32_t slot = 0;
  onLoggedThread([&] {
    RecordingGroup recording(token);
    slot = (*MicroProfileGetThreadLogSlot())->slot;
    for (int i = 0; i < 5; ++i) {
      scope(token, 10, 1);
      MicroProfileFlipBody();
    }
  });
  for (uint32_t f = 0; f < kMaxFrames; ++f)
    ASSERT_EQ(MicroProfileGetFrame(f).logPositions[slot], 0u);
}

// A pause forgets the open scopes: the leave of a scope entered before it
// matches nothing after the resume, which marks its frame.
TEST(FrameFlip, APauseForgetsTheOpenScopesAndTheResumeMarksItsFrame) {
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipPause", "Open", -1, kCpu, 0);
  onLoggedThread([&] {
    RecordingGroup recording(token);
    const MicroProfileThreadLog* log = *MicroProfileGetThreadLogSlot();
    ASSERT_EQ(MicroProfileEnter(token, 100), 100);
    for (int i = 0; i < 4; ++i) MicroProfileFlipBody();
    EXPECT_EQ(log->flipStack.depth, 1u) << "processed, still open";
    MicroProfileTogglePause();
    MicroProfileFlipBody();
    EXPECT_EQ(state().collecting.load(), 0u);
    EXPECT_EQ(log->flipStack.depth, 0u);
    const uint32_t pausedCount = MicroProfileGetFrameCount();
    MicroProfileFlipBody();
    EXPECT_EQ(MicroProfileGetFrameCount(), pausedCount) << "paused and not enabled: no frame";
    MicroProfileTogglePause();
    MicroProfileFlipBody();
    EXPECT_EQ(state().collecting.load(), 1u);
    // The frame that was being recorded when collection resumed was closed
    // by that same flip: it is the one before the current.
    const uint32_t resumedFrame =
        (MicroProfileGetCurrentFrameIndex() + kMaxFrames - 1) % kMaxFrames;
    EXPECT_EQ(MicroProfileGetFrame(resumedFrame).resumed, 1);
    MicroProfileLeave(token, 100, 5000);
    for (int i = 0; i < 4; ++i) MicroProfileFlipBody();
    EXPECT_EQ(MicroProfileAggregates().frameCount[tokenTimerIndex(token)], 0u);
    EXPECT_EQ(log->flipStack.depth, 0u);
  });
}

// With an endless aggregate (0 frames) every flip republishes the
// aggregate without resetting it.
TEST(FrameFlip, AnEndlessAggregateIsRepublishedEveryFrameWithoutReset) {
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipEndless", "Step", -1, kCpu, 0);
  const uint32_t index = tokenTimerIndex(token);
  const uint32_t savedFrames = MicroProfileGetAggregateFrames();
  onLoggedThread([&] {
    RecordingGroup recording(token);
    MicroProfileSetAggregateFrames(0);  // also asks for a reset
    for (int i = 0; i < 3; ++i) MicroProfileFlipBody();
    for (uint32_t frame = 1; frame <= 8; ++frame) {
      scope(token, 1000, 7);
      MicroProfileFlipBody();
    }
    for (int i = 0; i < 3; ++i) MicroProfileFlipBody();
    EXPECT_EQ(MicroProfileAggregates().lastTotal[index], 8u * 7u);
    EXPECT_EQ(MicroProfileAggregates().lastCount[index], 8u);
    EXPECT_EQ(MicroProfileGetCurrentAggregateFrames(), state().aggregatedFrameCount);
    EXPECT_GE(state().framesInLastAggregate, 11u);
  });
  MicroProfileSetAggregateFrames(savedFrames);
}

// The allocation tracker samples while some group records and stops when
// none does: one request is held, not one more per change of the mask.
TEST(FrameFlip, AllocationSamplingFollowsWhetherAnyGroupRecords) {
  const MicroProfileTimerToken token = MicroProfileGetToken("FlipSampling", "Any", -1, kCpu, 0);
  MicroProfileFlipBody();
  ASSERT_EQ(state().activeGroupMask.load(), 0u) << "no group records between tests";
  EXPECT_FALSE(ZVT::Memory::isAllocationSamplingActive());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      RecordingGroup recording(token);
      EXPECT_TRUE(ZVT::Memory::isAllocationSamplingActive());
    }
    EXPECT_FALSE(ZVT::Memory::isAllocationSamplingActive());
  }
}

// Sixteen threads write their scopes in one frame; three flips later that
// frame is processed: each thread's log holds its own group totals and the
// timers' totals add every thread's up.
TEST(FrameFlip, EntriesOfSixteenThreadsDecodeIntoTheirOwnTotals) {
  constexpr uint32_t kThreads = 16;
  const MicroProfileTimerToken shared = MicroProfileGetToken("FlipThreads", "Shared", -1, kCpu, 0);
  std::vector<MicroProfileTimerToken> own;
  for (uint32_t t = 0; t < kThreads; ++t) {
    own.push_back(
        MicroProfileGetToken("FlipThreadsOwn", ("T" + std::to_string(t)).c_str(), -1, kCpu, 0));
  }
  const uint32_t savedFrames = MicroProfileGetAggregateFrames();
  RecordingGroup sharedGroup(shared);
  RecordingGroup ownGroup(own[0]);
  MicroProfileSetAggregateFrames(0);  // no reset of the logs' totals but this one
  MicroProfileFlipBody();

  std::mutex mutex;
  std::condition_variable changed;
  uint32_t written = 0;
  bool release = false;
  std::vector<MicroProfileThreadLog*> logs(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      MicroProfileRegisterThread(("FlipThread" + std::to_string(t)).c_str(), kThreadLogSmall);
      logs[t] = MicroProfileGetCurrentThreadLog();
      int64_t tick = 1000;
      for (uint32_t call = 0; call <= t; ++call) {  // t + 1 calls
        MicroProfileEnter(shared, tick);
        MicroProfileEnter(own[t], tick + 1);
        MicroProfileLeave(own[t], tick + 1, tick + 1 + t);
        MicroProfileLeave(shared, tick, tick + 10 + t);
        tick += 100;
      }
      std::unique_lock<std::mutex> lock(mutex);
      ++written;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      lock.unlock();
      MicroProfileUnregisterThread();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return written == kThreads; }));
  }
  for (int i = 0; i < 3; ++i) MicroProfileFlipBody();
  const AggregateState& a = MicroProfileAggregates();
  uint64_t sharedTotal = 0;
  for (uint32_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NE(logs[t], nullptr);
    EXPECT_EQ(a.frameTotal[tokenTimerIndex(own[t])], uint64_t{t} * (t + 1));
    EXPECT_EQ(a.frameCount[tokenTimerIndex(own[t])], t + 1);
    const uint32_t sharedGroupIndex = state().timerToGroup[tokenTimerIndex(shared)];
    const uint32_t ownGroupIndex = state().timerToGroup[tokenTimerIndex(own[t])];
    EXPECT_EQ(logs[t]->groupTotals[sharedGroupIndex], uint64_t{10 + t} * (t + 1));
    EXPECT_EQ(logs[t]->groupTotals[ownGroupIndex], uint64_t{t} * (t + 1));
    sharedTotal += uint64_t{10 + t} * (t + 1);
  }
  EXPECT_EQ(a.frameTotal[tokenTimerIndex(shared)], sharedTotal);
  EXPECT_EQ(a.frameCount[tokenTimerIndex(shared)], kThreads * (kThreads + 1) / 2);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  MicroProfileSetAggregateFrames(savedFrames);
}

// Other threads set the frame value and read the frame indexes, the count
// and the last frame's allocations while the flip turns frames: each sees
// a frame index in the ring and a count that never goes back (run under
// ThreadSanitizer, it shows the fields they share are atomics or locked).
TEST(FrameFlip, ThreadsReadAndSetFramesWhileTheFlipTurnsThem) {
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint32_t lastCount = 0;
      while (!stop.load()) {
        setFrameValue(static_cast<float>(t));
        const uint32_t index = MicroProfileGetCurrentFrameIndex();
        const uint32_t count = MicroProfileGetFrameCount();
        if (index >= kMaxFrames || count < lastCount) faults.fetch_add(1);
        lastCount = count;
        ZVT::Memory::AllocationStats stats{};
        MicroProfileAddLastFrameAllocationStats(&stats);
        (void)MicroProfileGetFrame(index).frameValue.load();
      }
    });
  }
  const uint32_t before = MicroProfileGetFrameCount();
  for (int i = 0; i < 300; ++i) MicroProfileFlipBody();
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(MicroProfileGetFrameCount(), before + 300);
}

}  // namespace
}  // namespace ZVT::Profiler::Core::frame_flip_test
