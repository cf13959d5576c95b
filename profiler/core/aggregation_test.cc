#include "profiler/core/aggregation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "profiler/core/frame_flip.h"
#include "profiler/core/thread_log.h"

namespace ZVT::Profiler::Core::aggregation_test {
namespace {

MicroProfileTimerToken token(const char* group, const char* name) {
  return MicroProfileGetToken(group, name, -1, kCpu, 0);
}
uint32_t timer(MicroProfileTimerToken t) { return tokenTimerIndex(t); }
uint32_t groupOf(MicroProfileTimerToken t) {
  return MicroProfileGetState()->timerToGroup[timer(t)];
}

uint64_t enter(MicroProfileTimerToken t, uint64_t tick) {
  return makeLogEntry(kEntryTypeEnter, timer(t) + 1, tick);
}
uint64_t leave(MicroProfileTimerToken t, uint64_t tick) {
  return makeLogEntry(kEntryTypeLeave, timer(t) + 1, tick);
}

// A thread log's ring as the walk sees it, with its own flip scratch.
struct Log {
  explicit Log(uint32_t capacity = 4096) : ring(capacity, 0) {}
  std::vector<uint64_t> ring;
  uint32_t put = 0;
  FlipStack stack{};
  uint64_t groupTotals[kMaxGroups] = {};

  // Appends entries; returns the frame's range [begin, put).
  FrameLogView frame(const std::vector<uint64_t>& entries) {
    const uint32_t begin = put;
    for (uint64_t e : entries) {
      ring[put] = e;
      put = (put + 1) % static_cast<uint32_t>(ring.size());
    }
    FrameLogView view{};
    view.entries = ring.data();
    view.capacity = static_cast<uint32_t>(ring.size());
    view.begin = begin;
    view.end = put;
    view.stack = &stack;
    view.groupTotals = groupTotals;
    return view;
  }
};

struct Figures {
  uint64_t jobsEnd;
  uint64_t renderEnd;
};

// Runs one frame over the logs, as the flip does, under the mutex.
Figures process(const std::vector<FrameLogView>& views, uint64_t start = 0,
                uint64_t end = 1000000) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileClearFrameTotals();
  FrameFigures figures;
  MicroProfileBeginFrameFigures(&figures, start, end);
  for (const FrameLogView& view : views) MicroProfileProcessFrameLog(view, &figures);
  static FrameRecord frame;
  MicroProfileEndFrameFigures(figures, &frame);
  return {frame.jobsEnd, frame.renderEnd};
}

const AggregateState& agg() { return MicroProfileAggregates(); }

// Enter/leave matching on one thread: inclusive and exclusive time, calls,
// the group's time counted only at its outermost scope, and what a stray
// leave does.
TEST(FrameAggregation, MatchesEntersWithLeavesIntoInclusiveAndExclusiveTimes) {
  const MicroProfileTimerToken a = token("AggMatch", "A");
  const MicroProfileTimerToken b = token("AggMatch", "B");
  const MicroProfileTimerToken c = token("AggMatchOther", "C");
  struct Expect {
    MicroProfileTimerToken timer;
    uint64_t total;
    uint32_t count;
    uint64_t exclusive;
  };
  struct Case {
    const char* what;
    std::vector<uint64_t> entries;
    std::vector<Expect> expect;
    uint64_t groupA;  // AggMatch's time on the thread
    uint64_t groupC;
  };
  const Case cases[] = {
      {"one scope", {enter(a, 100), leave(a, 350)}, {{a, 250, 1, 250}}, 250, 0},
      {"A holds B and C",
       {enter(a, 100), enter(b, 120), leave(b, 170), enter(c, 200), leave(c, 260), leave(a, 400)},
       {{a, 300, 1, 190}, {b, 50, 1, 50}, {c, 60, 1, 60}},
       300,
       60},
      {"same group nested counts once",
       {enter(a, 0), enter(b, 10), enter(a, 20), leave(a, 30), leave(b, 40), leave(a, 100)},
       {{a, 110, 2, 80}, {b, 30, 1, 20}},
       100,
       0},
      {"two calls",
       {enter(b, 0), leave(b, 5), enter(b, 10), leave(b, 30)},
       {{b, 25, 2, 25}},
       25,
       0},
      {"a leave with nothing open is ignored",
       {leave(a, 50), enter(b, 60), leave(b, 90)},
       {{a, 0, 0, 0}, {b, 30, 1, 30}},
       30,
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Log log;
    process({log.frame(test.entries)});
    for (const Expect& e : test.expect) {
      SCOPED_TRACE(MicroProfileGetState()->timers[timer(e.timer)].name);
      EXPECT_EQ(agg().frameTotal[timer(e.timer)], e.total);
      EXPECT_EQ(agg().frameCount[timer(e.timer)], e.count);
      EXPECT_EQ(agg().frameExclusive[timer(e.timer)], e.exclusive);
    }
    EXPECT_EQ(log.groupTotals[groupOf(a)], test.groupA);
    EXPECT_EQ(agg().groupFrame[groupOf(a)], test.groupA);
    EXPECT_EQ(log.groupTotals[groupOf(c)], test.groupC);
    EXPECT_EQ(log.stack.depth, 0u);
  }
}

// The stack survives the flip: a scope entered in one frame and left two
// frames later adds its whole duration to the frame it ends in.
TEST(FrameAggregation, AScopeSpanningFramesCountsInTheFrameItEnds) {
  const MicroProfileTimerToken outer = token("AggSpan", "Outer");
  const MicroProfileTimerToken inner = token("AggSpan", "Inner");
  Log log;
  process({log.frame({enter(outer, 1000), enter(inner, 1100), leave(inner, 1200)})});
  EXPECT_EQ(agg().frameTotal[timer(outer)], 0u);
  EXPECT_EQ(agg().frameTotal[timer(inner)], 100u);
  process({log.frame({})});
  EXPECT_EQ(log.stack.depth, 1u);
  process({log.frame({leave(outer, 9000)})});
  EXPECT_EQ(agg().frameTotal[timer(outer)], 8000u);
  EXPECT_EQ(agg().frameExclusive[timer(outer)], 7900u);
  EXPECT_EQ(agg().frameTotal[timer(inner)], 0u);
  EXPECT_EQ(log.stack.depth, 0u);
}

// Deeper than the 32 levels of the stack: the enters beyond are counted,
// so their leaves are passed over and each leave that pops meets its own
// enter. The 32 outer scopes keep their exact times.
TEST(FrameAggregation, NestingDeeperThan32LevelsPopsOnlyWhatWasPushed) {
  constexpr uint32_t kDepth = 40;
  std::vector<MicroProfileTimerToken> levels;
  for (uint32_t i = 0; i < kDepth; ++i) {
    levels.push_back(token("AggDeep", ("Level" + std::to_string(i)).c_str()));
  }
  // Level i is entered at 10 i and left at 1000 - 10 i: it lasts 1000 - 20 i.
  std::vector<uint64_t> entries;
  for (uint32_t i = 0; i < kDepth; ++i) entries.push_back(enter(levels[i], 10 * i));
  for (uint32_t i = kDepth; i-- > 0;) entries.push_back(leave(levels[i], 1000 - 10 * i));
  const MicroProfileTimerToken after = token("AggDeep", "After");
  entries.push_back(enter(after, 2000));
  entries.push_back(leave(after, 2500));
  Log log;
  process({log.frame(entries)});
  for (uint32_t i = 0; i < kDepth; ++i) {
    SCOPED_TRACE(i);
    if (i < kFlipStackDepth) {
      EXPECT_EQ(agg().frameTotal[timer(levels[i])], 1000u - 20 * i);
      EXPECT_EQ(agg().frameCount[timer(levels[i])], 1u);
    } else {
      EXPECT_EQ(agg().frameCount[timer(levels[i])], 0u) << "not pushed, so not matched";
    }
  }
  // Level 31's child time is that of nothing pushed: all of it is its own.
  EXPECT_EQ(agg().frameExclusive[timer(levels[31])], 1000u - 20 * 31);
  EXPECT_EQ(agg().frameExclusive[timer(levels[0])], 20u);
  EXPECT_EQ(agg().frameTotal[timer(after)], 500u);
  EXPECT_EQ(log.groupTotals[groupOf(after)], 1000u + 500u);
  EXPECT_EQ(log.stack.depth, 0u);
  EXPECT_EQ(log.stack.skipped, 0u);
}

// Ticks are 48 bits in the log: a scope across the wrap still lasts its
// time, and the frame figures are widened from the frame's start.
TEST(FrameAggregation, TicksAcrossThe48BitWrapGiveTheirDurationAndFigures) {
  const MicroProfileTimerToken job = token("Jobs", "AggWrapJob");
  constexpr uint64_t kWrap = uint64_t{1} << 48;
  const uint64_t frameStart = kWrap - 5000;  // full profiler ticks
  const uint64_t frameEnd = kWrap + 5000;
  Log log;
  const Figures frame =
      process({log.frame({enter(job, kWrap - 1000), leave(job, (kWrap + 1500) & kTickMask48)})},
              frameStart, frameEnd);
  EXPECT_EQ(agg().frameTotal[timer(job)], 2500u);
  EXPECT_EQ(frame.jobsEnd, kWrap + 1500) << "widened past the wrap, inside the frame";
  // A leave after the frame's end is clamped to it.
  const Figures late = process({log.frame({enter(job, kWrap + 100), leave(job, kWrap + 9000)})},
                               frameStart, frameEnd);
  EXPECT_EQ(late.jobsEnd, frameEnd);
  EXPECT_EQ(MicroProfileWidenTick(kWrap + 9000, frameStart), kWrap + 9000);
  EXPECT_EQ(MicroProfileWidenTick(10, kWrap + 5), kWrap + 10);
  EXPECT_EQ(MicroProfileWidenTick(kTickMask48 - 4, kWrap + 5), kWrap - 5);
  EXPECT_EQ(MicroProfileTickDelta48(kTickMask48 - 9, 10), 20);
  EXPECT_EQ(MicroProfileTickDelta48(10, kTickMask48 - 9), -20);
}

// A frame whose range runs over the end of the ring is read in two pieces.
TEST(FrameAggregation, AFrameWrappingTheRingIsReadWhole) {
  const MicroProfileTimerToken a = token("AggRing", "A");
  const MicroProfileTimerToken b = token("AggRing", "B");
  Log log(16);
  log.put = 12;
  const FrameLogView view = log.frame(
      {enter(a, 0), enter(b, 10), leave(b, 20), enter(b, 30), leave(b, 50), leave(a, 70)});
  ASSERT_EQ(view.begin, 12u);
  ASSERT_EQ(view.end, 2u);
  process({view});
  EXPECT_EQ(agg().frameTotal[timer(a)], 70u);
  EXPECT_EQ(agg().frameExclusive[timer(a)], 40u);
  EXPECT_EQ(agg().frameTotal[timer(b)], 30u);
  EXPECT_EQ(agg().frameCount[timer(b)], 2u);
}

// Entries of 16 threads decode into per-thread group totals and timer
// totals that add up: thread t runs its own timer and the shared one,
// with durations that tell the threads apart.
TEST(FrameAggregation, SixteenThreadsDecodeIntoTheirOwnTotals) {
  constexpr uint32_t kThreads = 16;
  const MicroProfileTimerToken shared = token("AggThreads", "Shared");
  std::vector<Log> logs(kThreads);
  std::vector<MicroProfileTimerToken> own;
  std::vector<FrameLogView> views;
  uint64_t sharedTotal = 0;
  for (uint32_t t = 0; t < kThreads; ++t) {
    own.push_back(token("AggThreadsOwn", ("T" + std::to_string(t)).c_str()));
    std::vector<uint64_t> entries;
    uint64_t tick = 1000 * t;
    for (uint32_t k = 0; k <= t; ++k) {  // t + 1 calls of the shared timer
      entries.push_back(enter(shared, tick));
      entries.push_back(enter(own[t], tick + 1));
      entries.push_back(leave(own[t], tick + 1 + t));
      entries.push_back(leave(shared, tick + 10 + t));
      tick += 100;
      sharedTotal += 10 + t;
    }
    views.push_back(logs[t].frame(entries));
  }
  process(views);
  EXPECT_EQ(agg().frameTotal[timer(shared)], sharedTotal);
  EXPECT_EQ(agg().frameCount[timer(shared)], kThreads * (kThreads + 1) / 2);
  for (uint32_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(agg().frameTotal[timer(own[t])], uint64_t{t} * (t + 1));
    EXPECT_EQ(agg().frameCount[timer(own[t])], t + 1);
    EXPECT_EQ(logs[t].groupTotals[groupOf(shared)], uint64_t{10 + t} * (t + 1));
    EXPECT_EQ(logs[t].groupTotals[groupOf(own[t])], uint64_t{t} * (t + 1));
  }
  EXPECT_EQ(agg().groupFrame[groupOf(shared)], sharedTotal);
}

// The aggregate over frames, its publication and MicroProfileCalcTimers'
// nine figures in milliseconds.
TEST(FrameAggregation, PublishedAggregatesGiveTheNineFiguresInMilliseconds) {
  const MicroProfileTimerToken a = token("AggCalc", "A");
  const MicroProfileTimerToken idle = token("AggCalc", "Idle");
  const double perMs = static_cast<double>(MicroProfileTicksPerSecondCpu()) / 1000.0;
  auto ticks = [&](double ms) { return static_cast<uint64_t>(ms * perMs + 0.5); };
  Log log;
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileResetAggregate();
  }
  // Three frames: 1 call of 2 ms; 2 calls of 1 ms and 3 ms; 1 call of 6 ms.
  const std::vector<std::vector<double>> frames = {{2}, {1, 3}, {6}};
  for (const auto& calls : frames) {
    std::vector<uint64_t> entries;
    uint64_t at = 0;
    for (double ms : calls) {
      entries.push_back(enter(a, at));
      entries.push_back(leave(a, at + ticks(ms)));
      at += ticks(ms) + ticks(1);
    }
    process({log.frame(entries)});
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileAccumulateFrame();
    MicroProfileRecordTimerGraphs();
  }
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfilePublishAggregate(true);
  }
  const uint32_t n = MicroProfileGetState()->timerCount;
  std::vector<float> buffer(9 * 2 * n);
  float* arrays[8];
  MicroProfileCalcAllTimers(arrays, buffer.data(), n);
  const float* all[9] = {buffer.data(), arrays[0], arrays[1], arrays[2], arrays[3],
                         arrays[4],     arrays[5], arrays[6], arrays[7]};
  // last frame, average per frame, max, min, per call, last exclusive,
  // exclusive per frame, exclusive max, total.
  const double expected[9] = {6, 4, 6, 2, 3, 6, 4, 6, 12};
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(all[k][2 * timer(a)], expected[k], 1e-4);
  }
  EXPECT_EQ(all[8][2 * timer(a) + 1], 0.0f);
  EXPECT_NEAR(all[0][2 * timer(a) + 1], 6 / 33.33, 1e-4) << "over the reference time";
  EXPECT_EQ(all[3][2 * timer(idle)], 0.0f) << "a timer that never ran has a minimum of 0";
  EXPECT_EQ(MicroProfileGetState()->framesInLastAggregate, 3u);
  EXPECT_EQ(MicroProfileGetState()->aggregatedFrameCount, 0u) << "reset after publishing";
}

}  // namespace
}  // namespace ZVT::Profiler::Core::aggregation_test
