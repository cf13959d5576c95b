#include "base/tasks/profiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/allocation_stats.h"
#include "base/tasks/hook_handlers.h"
#include "base/tasks/kernel.h"
#include "base/tasks/thread.h"

ZVT_DECLARE_DFFLAG(EnablePerFrameSampling)

namespace ZVT::Profiler {
namespace {

// Whether this program links the profiler (its entry points replace the
// defaults, which keep counter values for the tests but read them as 0).
bool profilerLinked() {
  return detail::g_entryPoints.getCounter != detail::defaultEntryPoints().getCounter;
}

TEST(ProfilerCounters, OneTokenPerPathAndValuesKeptWhileTheProfilerIsOff) {
  const MicroProfileCounterToken total = getCounterToken("test/counters/total");
  const MicroProfileCounterToken other = getCounterToken("test/counters/other");
  EXPECT_NE(total, 0u);
  EXPECT_NE(total, other);
  EXPECT_EQ(getCounterToken("test/counters/total"), total);

  setCounter(total, 42);
  setCounter(other, -7);
  addCounter(total, 8);
  addCounter(total, -8);
  EXPECT_FALSE(isProfilerEnabled());
  EXPECT_EQ(getCounter(total), profilerLinked() ? 42 : 0);
  int64_t value = 0;
  ASSERT_TRUE(readCounterForTest("test/counters/total", &value));
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(readCounterForTest("test/counters/other", &value));
  EXPECT_EQ(value, -7);
  EXPECT_FALSE(readCounterForTest("test/counters/never", &value));

  // Tokens never handed out are ignored.
  setCounter(0, 1);
  setCounter(~uint64_t{0}, 1);
  bool listed = false;
  for (const auto& [path, v] : countersForTest()) {
    if (path == "test/counters/total") listed = v == 42;
  }
  EXPECT_TRUE(listed);
}

TEST(ProfilerCounters, ThreadsMakingTheSamePathsAgreeOnTheirTokens) {
  constexpr int kThreads = 4;
  constexpr int kPaths = 3000;  // more than one chunk of counters
  std::vector<std::vector<MicroProfileCounterToken>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kPaths; ++i) {
        const int path = (i * (t + 1)) % kPaths;
        const std::string name = "test/threads/" + std::to_string(path);
        const MicroProfileCounterToken token = getCounterToken(name.c_str());
        setCounter(token, path);
        seen[t].push_back(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kPaths; ++i) {
    const std::string name = "test/threads/" + std::to_string(i);
    const MicroProfileCounterToken token = getCounterToken(name.c_str());
    EXPECT_EQ(seen[0][i], token);
    int64_t value = -1;
    ASSERT_TRUE(readCounterForTest(name.c_str(), &value));
    EXPECT_EQ(value, i);
  }
}

TEST(ProfilerCounters, NoFrameAddsNoAllocationFigures) {
  Memory::AllocationStats stats{};
  stats.recordAllocation(64, 0);
  MicroProfileAddLastFrameAllocationStats(&stats);
  EXPECT_EQ(stats.getAllocationCount(), 1u);
  EXPECT_EQ(stats.getAllocatedBytes(), 64u);
}

// What a recording profiler saw: each enter and leave of a scope's timer.
struct Event {
  char kind;  // 'E' enter, 'L' leave
  MicroProfileTimerToken token;
  bool keepLinked;
  bool operator==(const Event& other) const {
    return kind == other.kind && token == other.token && keepLinked == other.keepLinked;
  }
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.kind << e.token << (e.keepLinked ? "k" : "");
}

std::mutex gEventsMutex;
std::vector<Event> gEvents;  // under gEventsMutex
std::atomic<int> gCalls{0};

int64_t recordEnter(Scope* scope, int64_t tick) {
  gCalls.fetch_add(1);
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.push_back({'E', scope->token, false});
  return tick == -1 ? 1 : tick;
}
void recordLeave(Scope* scope, int64_t, bool keepLinked) {
  gCalls.fetch_add(1);
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.push_back({'L', scope->token, keepLinked});
}
int64_t recordTick() {
  gCalls.fetch_add(1);
  return 5;
}

// Installs a recording profiler for one test and puts the defaults back.
class ProfilerFace : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::EntryPoints entries = detail::defaultEntryPoints();
    entries.enterScope = &recordEnter;
    entries.leaveScope = &recordLeave;
    entries.getTick = &recordTick;
    detail::installEntryPoints(entries);
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.clear();
    gCalls = 0;
  }
  void TearDown() override {
    detail::g_activeWord.store(0);
    detail::installEntryPoints(detail::defaultEntryPoints());
  }
  static std::vector<Event> events(std::initializer_list<MicroProfileTimerToken> of) {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    std::vector<Event> out;
    for (const Event& e : gEvents) {
      if (std::find(of.begin(), of.end(), e.token) != of.end()) out.push_back(e);
    }
    return out;
  }
};

constexpr MicroProfileTimerToken kA = 0x4000 | 1, kB = 0x8000 | 2, kC = 0x10000 | 3;

TEST_F(ProfilerFace, AnIdleProfilerLinksScopesAndIsNeverCalled) {
  ASSERT_FALSE(isActive());
  {
    Scope a, b;
    Scope::enter(&a, kA, -1, 0, false);
    Scope::enter(&b, kB, -1, 0, false);
    EXPECT_EQ(currentScope(), &b);
    EXPECT_EQ(b.outer, &a);
    EXPECT_EQ(a.inner, &b);
    EXPECT_EQ(b.enterTick, -1) << "not entered";
    void* holder = nullptr;
    suspendScopes(&holder, -1);
    EXPECT_EQ(currentScope(), nullptr);
    EXPECT_EQ(holder, &a);
    resumeScopes(&holder, -1);
    EXPECT_EQ(currentScope(), &b);
    EXPECT_EQ(holder, nullptr);
  }
  EXPECT_EQ(currentScope(), nullptr);
  EXPECT_EQ(gCalls.load(), 0);
}

// The scope interface's edge cases with a group active.
TEST_F(ProfilerFace, ScopesEnterLeaveSuspendAndResumeInOrder) {
  detail::g_activeWord.store(1);
  struct Case {
    const char* what;
    void (*run)();
    std::vector<Event> expected;
  };
  const Case cases[] = {
      {"nested scopes leave innermost first",
       [] {
         Scope a, b;
         Scope::enter(&a, kA, -1, 0, false);
         Scope::enter(&b, kB, -1, 0, false);
       },
       {{'E', kA, false}, {'E', kB, false}, {'L', kB, false}, {'L', kA, false}}},
      {"a suspend splits A > B > C into leaves C, B, A and a resume into enters A, B, C",
       [] {
         Scope a, b, c;
         Scope::enter(&a, kA, -1, 0, false);
         Scope::enter(&b, kB, -1, 0, false);
         Scope::enter(&c, kC, -1, 0, false);
         void* holder = nullptr;
         suspendScopes(&holder, 10);
         EXPECT_EQ(currentScope(), nullptr);
         resumeScopes(&holder, 20);
         EXPECT_EQ(currentScope(), &c);
       },
       {{'E', kA, false},
        {'E', kB, false},
        {'E', kC, false},
        {'L', kC, true},
        {'L', kB, true},
        {'L', kA, true},
        {'E', kA, false},
        {'E', kB, false},
        {'E', kC, false},
        {'L', kC, false},
        {'L', kB, false},
        {'L', kA, false}}},
      {"a scope never entered, or left twice, leaves the chain alone",
       [] {
         Scope a, never;
         Scope::enter(&a, kA, -1, 0, false);
         Scope::leave(&never, -1, false);
         EXPECT_EQ(currentScope(), &a);
         Scope b;
         Scope::enter(&b, kB, -1, 0, false);
         Scope::leave(&b, -1, false);
         Scope::leave(&b, -1, false);
         EXPECT_EQ(currentScope(), &a);
       },
       {{'E', kA, false}, {'E', kB, false}, {'L', kB, false}, {'L', kA, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(gEventsMutex);
      gEvents.clear();
    }
    c.run();
    EXPECT_EQ(events({kA, kB, kC}), c.expected);
    EXPECT_EQ(currentScope(), nullptr);
  }
}

TEST_F(ProfilerFace, AnExtraValueCountsItsSegments) {
  detail::g_activeWord.store(1);
  Scope a;
  Scope::enter(&a, kA, -1, 7, false);
  EXPECT_EQ(a.segments, 1u);
  void* holder = nullptr;
  suspendScopes(&holder, -1);
  resumeScopes(&holder, -1);
  EXPECT_EQ(a.segments, 2u);
  Scope b;
  Scope::enter(&b, kB, -1, 0, false);
  EXPECT_EQ(b.segments, 0u);
}

// A routine that parks inside three scopes has them split by the kernel's
// switch hooks: left innermost first as it parks, entered again outermost
// first as it resumes, and each left for good at its end.
TEST_F(ProfilerFace, ARoutineSwitchSplitsItsScopes) {
  detail::g_activeWord.store(1);
  STM::Callable body;
  STM::Callable::make(&body, [] {
    Scope a, b, c;
    Scope::enter(&a, kA, -1, 0, false);
    Scope::enter(&b, kB, -1, 0, false);
    Scope::enter(&c, kC, -1, 0, false);
    TVQ::this_thread::sleepFor(2000);
  });
  STM::Handle routine = 0;
  STM::Thread::start(&routine, "profiled", body, 65536, 0, nullptr, STM::Thread::kFlagNoAutoPlace);
  STM::Thread::join(&routine);
  const std::vector<Event> expected = {{'E', kA, false}, {'E', kB, false}, {'E', kC, false},
                                       {'L', kC, true},  {'L', kB, true},  {'L', kA, true},
                                       {'E', kA, false}, {'E', kB, false}, {'E', kC, false},
                                       {'L', kC, false}, {'L', kB, false}, {'L', kA, false}};
  EXPECT_EQ(events({kA, kB, kC}), expected);
}

// A context switched in fresh (no holder: the worker's own, or a routine
// not yet started) that is switched out again before any routine starts
// ends the Spawn scope it entered: the handlers' enters and leaves
// alternate, and no enter stays open past the next switch.
TEST_F(ProfilerFace, AFreshContextSwitchedOutBeforeAnyStartLeavesItsSpawnScope) {
  detail::g_activeWord.store(1);
  std::vector<Event> seen;
  std::thread thread([] {
    for (int round = 0; round < 4; ++round) {
      ZVT_onRoutineSwitch(0, 0, nullptr, nullptr, nullptr);
      ZVT_onRoutineSwitch(0, 1, nullptr, nullptr, nullptr);
    }
  });
  thread.join();
  {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    seen = gEvents;
  }
  // Spawn, yield, spawn, ...: each entered once its predecessor is left;
  // without a profiler their tokens all stand for "UNKNOWN". The last
  // yield is left for good as the thread ends.
  const MicroProfileTimerToken unknown = detail::defaultToken();
  std::vector<Event> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back({'E', unknown, false});
    expected.push_back({'L', unknown, i != 7});
  }
  EXPECT_EQ(seen, expected);
}

// --- Frame categories ------------------------------------------------------------

std::atomic<int64_t> g_frameCategoryNow{0};
// Whether a test of this process enabled the frame categories (for good).
bool g_frameCategoriesEnabled = false;

void enableFrameCategoriesOnce() {
  enableFrameCategories();
  g_frameCategoriesEnabled = true;
}

// The profiler's clock replaced by one the test sets, 1000 ticks a second
// (a tick is a millisecond), so that every frame category's sum is exact.
struct FrameCategoryClock {
  FrameCategoryClock() {
    detail::EntryPoints entries = detail::defaultEntryPoints();
    entries.getTick = [] { return g_frameCategoryNow.load(); };
    entries.ticksPerSecond = []() -> uint64_t { return 1000; };
    detail::installEntryPoints(entries);
    // Every buffer passes the readable place once and is cleared there.
    for (int i = 0; i < 3; ++i) {
      clearFrameCategories();
      rotateFrameCategories();
    }
  }
  ~FrameCategoryClock() { detail::installEntryPoints(detail::defaultEntryPoints()); }
  void at(int64_t tick) { g_frameCategoryNow.store(tick); }
};

TEST(FrameCategories, NothingIsSummedUntilEnabledAndWhileTheFlagIsOff) {
  FrameCategoryClock clock;
  Flag::setFlagsLoaded();
  struct Case {
    const char* what;
    bool enable;
    bool flag;
    float expected;
  };
  // Enabling cannot be undone, so the cases run in this order, and the
  // first only while no test of the process has enabled the categories.
  const Case cases[] = {
      {"not enabled", false, true, 0.0f},
      {"enabled, flag off", true, false, 0.0f},
      {"enabled, flag on", true, true, 4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.enable && g_frameCategoriesEnabled) continue;
    FLog::testing::ScopedFlag flag(DFFlag::EnablePerFrameSampling, c.flag);
    if (c.enable) enableFrameCategoriesOnce();
    clock.at(104);
    addFrameCategoryTime(100, 5);
    rotateFrameCategories();
    rotateFrameCategories();
    EXPECT_EQ(takeFrameCategoryTime(5), c.expected);
    EXPECT_EQ(takeFrameCategoryTime(5), 0.0f) << "a take zeroes the slot";
  }
}

// The readable buffer holds the frame before the last: each frame's sums
// come out two rotations after the frame began.
TEST(FrameCategories, ThreeBuffersRotateSoThatReadsSeeTheFrameBeforeTheLast) {
  FrameCategoryClock clock;
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag flag(DFFlag::EnablePerFrameSampling, true);
  enableFrameCategoriesOnce();
  // Per frame: ticks added to category 0 and to category 10.
  const int64_t frames[][2] = {{3, 30}, {5, 50}, {7, 70}, {11, 110}};
  std::vector<float> seen0, seen10;
  int64_t now = 1000;
  for (const auto& frame : frames) {
    clock.at(now);
    {
      FrameCategoryTimer timer(0);
      clock.at(now + frame[0]);
    }
    addFrameCategoryTime(static_cast<uint64_t>(now + frame[0] - frame[1]), 10);
    addFrameCategoryTime(0, kFrameCategoryCount);  // no such category: ignored
    now += 1000;
    rotateFrameCategories();
    seen0.push_back(takeFrameCategoryTime(0));
    seen10.push_back(takeFrameCategoryTime(10));
  }
  EXPECT_EQ(seen0, (std::vector<float>{0, 3, 5, 7}));
  EXPECT_EQ(seen10, (std::vector<float>{0, 30, 50, 70}));

  // Clearing empties every slot of the readable buffer.
  rotateFrameCategories();  // the last frame's sums are readable now
  clearFrameCategories();
  EXPECT_EQ(takeFrameCategoryTime(0), 0.0f);
  EXPECT_EQ(takeFrameCategoryTime(10), 0.0f);
}

TEST(FrameCategories, ThreadsAddingAtOnceLoseNoTime) {
  FrameCategoryClock clock;
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag flag(DFFlag::EnablePerFrameSampling, true);
  enableFrameCategoriesOnce();
  clock.at(2);
  constexpr int kThreads = 8;
  constexpr int kAdds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kAdds; ++i) addFrameCategoryTime(1, 7);
    });
  }
  for (std::thread& thread : threads) thread.join();
  rotateFrameCategories();
  rotateFrameCategories();
  EXPECT_EQ(takeFrameCategoryTime(7), static_cast<float>(kThreads * kAdds));
}

}  // namespace
}  // namespace ZVT::Profiler
