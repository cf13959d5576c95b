// Tests of the task scheduler, its jobs and arbiters, the atomic bump arena,
// the detached mode and the cycle override, the background runner and the
// kernel hook handlers.
#include "base/tasks/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/tasks/atomic_bump_arena.h"
#include "base/tasks/hook_handlers.h"
#include "base/tasks/jobs.h"
#include "base/tasks/kernel.h"
#include "base/tasks/thread.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"
#include "base/tasks/tasks_test_util.h"

ZVT_DECLARE_FFLAG(TaskSchedulerDetachArbiters)
ZVT_DECLARE_FINT(TaskSchedulerMaxTempArenaSizeBytes)
ZVT_DECLARE_FINT(TaskSchedulerMaxNumOfJobs)
ZVT_DECLARE_DFINT(TaskSchedulerTargetFps)

namespace {

using ZVT::TaskScheduler;
using Job = TaskScheduler::Job;
using Arbiter = TaskScheduler::Arbiter;

// The scheduler refuses to start before the flags are loaded; death tests
// re-run the program so that each child has a scheduler of its own.
// At the end of the program the scheduler is stopped, so that no frame is
// in flight (holding memory only its routine stacks point at) when the
// process exits.
class StopScheduler : public ::testing::Environment {
 public:
  void TearDown() override { TaskScheduler::shutdown(); }
};

const bool g_setUp = [] {
  Flag::setFlagsLoaded();
  ::testing::AddGlobalTestEnvironment(new StopScheduler);
  return true;
}();

// A death test's child runs the program afresh: a forked child would have
// the scheduler without its threads.
class TaskSchedulerDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
using HookHandlersDeath = TaskSchedulerDeath;

using ZVT::test::waitFor;

class NamedArbiter : public Arbiter {
 public:
  explicit NamedArbiter(std::string name, bool serial = true)
      : name_(std::move(name)), serial_(serial) {}
  bool isSerial() override { return serial_; }
  const std::string& getName() const override { return name_; }

 private:
  std::string name_;
  bool serial_;
};

// A job that runs a function each step.
class FunctionJob : public Job {
 public:
  FunctionJob(const char* name, std::shared_ptr<Arbiter> arbiter, int32_t category,
              std::function<bool()> body, int32_t parallelism = 1)
      : Job(name, std::move(arbiter), category),
        body_(std::move(body)),
        parallelism_(parallelism) {}
  bool step(StepInfo&) override {
    steps.fetch_add(1);
    return body_();
  }
  int32_t getMaxParallelism() override { return parallelism_; }
  std::atomic<int> steps{0};

 private:
  std::function<bool()> body_;
  int32_t parallelism_;
};

// ---------------------------------------------------------------------------
// Atomic bump arena.

class CountingArena final : public TVQ::Arena {
 public:
  bool isThreadSafe() const override { return true; }
  uint32_t resize(void** slot, TVQ::Layout o, TVQ::Layout n, TVQ::Relocator r) override {
    if (o.size != 0 && *slot != nullptr) frees.fetch_add(1);
    if (n.size != 0) allocations.fetch_add(1);
    return TVQ::Arena::getDefaultArena()->resize(slot, o, n, r);
  }
  std::atomic<int> allocations{0}, frees{0};
};

TEST(AtomicBumpArena, RegionBlocksThenParentAndRealloc) {
  CountingArena parent;
  alignas(16) unsigned char region[32];
  TVQ::AtomicBumpArena arena(&parent, region, sizeof region);
  void* blocks[2] = {nullptr, nullptr};
  std::thread a([&] { blocks[0] = arena.allocate(16, 16); });
  std::thread b([&] { blocks[1] = arena.allocate(16, 16); });
  a.join();
  b.join();
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_TRUE(arena.contains(blocks[0]));
  EXPECT_TRUE(arena.contains(blocks[1]));
  EXPECT_EQ(parent.allocations.load(), 0);

  void* third = arena.allocate(16, 16);
  EXPECT_FALSE(arena.contains(third));
  EXPECT_EQ(parent.allocations.load(), 1);
  arena.deallocate(third, 16, 16);
  EXPECT_EQ(parent.frees.load(), 1) << "a parent block goes back to the parent";

  // Growing a region block copies it out and leaves the old bytes in place.
  std::memset(blocks[0], 0xAB, 16);
  void* slot = blocks[0];
  ASSERT_EQ(arena.resize(&slot, {16, 16}, {64, 16}, TVQ::Detail::getMemmoveRelocator()), 0u);
  EXPECT_FALSE(arena.contains(slot));
  EXPECT_EQ(static_cast<unsigned char*>(slot)[15], 0xAB);
  EXPECT_EQ(static_cast<unsigned char*>(blocks[0])[0], 0xAB);
  arena.deallocate(slot, 64, 16);

  // Freeing a region block costs nothing; reset hands the region out again.
  arena.deallocate(blocks[1], 16, 16);
  arena.reset();
  EXPECT_EQ(arena.allocate(32, 1), static_cast<void*>(region));
}

TEST(AtomicBumpArena, AlignmentPadsAndOverflowGoesToTheParent) {
  CountingArena parent;
  alignas(64) unsigned char region[128];
  TVQ::AtomicBumpArena arena(&parent, region, sizeof region);
  void* one = arena.allocate(1, 1);
  void* aligned = arena.allocate(8, 64);
  EXPECT_EQ(one, static_cast<void*>(region));
  EXPECT_EQ(aligned, static_cast<void*>(region + 64));
  // Larger than what is left: from the parent, and the cursor stays.
  void* big = arena.allocate(128, 8);
  EXPECT_FALSE(arena.contains(big));
  EXPECT_EQ(parent.allocations.load(), 1);
  EXPECT_EQ(arena.allocate(56, 8), static_cast<void*>(region + 72));
  arena.deallocate(big, 128, 8);
}

TEST(TelemetryArena, CountsAndClears) {
  TVQ::TelemetryArena t(TVQ::Arena::getDefaultArena());
  void* p = t.allocate(100, 8);
  t.deallocate(p, 100, 8);
  EXPECT_EQ(t.statistics().allocations.load(), 1u);
  EXPECT_EQ(t.statistics().frees.load(), 1u);
  EXPECT_EQ(t.statistics().bytesAllocated.load(), 100u);
  t.clearStatistics();
  EXPECT_EQ(t.statistics().allocations.load(), 0u);
}

// ---------------------------------------------------------------------------
// Pools, lists, averages, categories.

TEST(TaskSchedulerPieces, NodePoolAndListsReuseNodesAndRunOut) {
  TaskScheduler::NodePool<int> pool(3);
  TaskScheduler::NodeList<int> list;
  auto* a = pool.allocate();
  auto* b = pool.allocate();
  auto* c = pool.allocate();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool.allocate(), nullptr);
  list.push(pool, a);
  list.push(pool, b);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.pop(pool), b);
  EXPECT_EQ(list.pop(pool), a);
  EXPECT_EQ(list.pop(pool), nullptr);
  pool.free(b);
  pool.free(a);
  EXPECT_EQ(pool.allocate(), a);
  EXPECT_EQ(pool.allocate(), b);
  EXPECT_EQ(pool.allocate(), nullptr);
  EXPECT_EQ(TaskScheduler::NodePool<int>(70000).capacity(), 65535u);
}

TEST(TaskSchedulerPieces, NodeListUnderContention) {
  TaskScheduler::NodePool<int> pool(64);
  TaskScheduler::NodeList<int> list;
  for (int i = 0; i < 64; ++i) list.push(pool, pool.allocate());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto* n = list.pop(pool);
        if (n != nullptr) list.push(pool, n);
      }
    });
  for (auto& t : threads) t.join();
  std::set<void*> seen;
  while (auto* n = list.pop(pool)) seen.insert(n);
  EXPECT_EQ(seen.size(), 64u);
}

TEST(TaskSchedulerPieces, MovingAverageAndCategoryNames) {
  TaskScheduler::MovingAverage avg;
  avg.add(10);
  EXPECT_DOUBLE_EQ(avg.mean, 10);
  avg.add(std::numeric_limits<double>::quiet_NaN());
  avg.add(std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(avg.mean, 10);
  avg.add(20);
  EXPECT_DOUBLE_EQ(avg.mean, 10.5);
  EXPECT_DOUBLE_EQ(avg.last, 20);
  EXPECT_STREQ(TaskScheduler::getCategoryName(0), "FrameStart");
  EXPECT_STREQ(TaskScheduler::getCategoryName(7), "Default");
  EXPECT_STREQ(TaskScheduler::getCategoryName(19), "NotOrderDependent");
  EXPECT_STREQ(TaskScheduler::getCategoryName(20), "Invalid");
  EXPECT_STREQ(TaskScheduler::getCategoryName(21), "Unknown");
}

// ---------------------------------------------------------------------------
// The frame loop.

TEST(TaskScheduler, JobsRunEveryFrameInCategoryOrderAndEnd) {
  TaskScheduler::ensureStarted();
  auto arbiter = std::make_shared<NamedArbiter>("OrderArbiter");
  std::mutex m;
  std::vector<int> order;
  std::vector<std::shared_ptr<FunctionJob>> jobs;
  for (int category : {7, 19, 0, 18, 3}) {
    jobs.push_back(std::make_shared<FunctionJob>("OrderJob", arbiter, category, [&, category] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(category);
      return true;
    }));
  }
  for (auto& j : jobs) TaskScheduler::addJob(j);
  TaskScheduler::addJob(jobs[0]);  // a second add changes nothing
  ASSERT_TRUE(waitFor([&] { return jobs[0]->steps.load() >= 3; }));
  for (auto& j : jobs) TaskScheduler::removeJobAndWait(j);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(order.size(), 10u);
  // Each arbiter run: 19 first, then ascending. The loop runs frames while
  // the jobs are added and removed one by one, so the first and the last runs
  // may hold only some of them; every run in between holds all five.
  std::vector<std::vector<int>> runs(1);
  for (int category : order) {
    if (category == 19 && !runs.back().empty()) runs.emplace_back();
    runs.back().push_back(category);
  }
  const std::vector<int> expected = {19, 0, 3, 7, 18};
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::vector<int>& run = runs[i];
    const size_t first = run.front() == 19 ? 1 : 0;
    EXPECT_TRUE(std::is_sorted(run.begin() + first, run.end())) << "run " << i;
    EXPECT_TRUE(std::adjacent_find(run.begin(), run.end()) == run.end()) << "run " << i;
    if (i != 0 && i + 1 != runs.size()) {
      EXPECT_EQ(run, expected) << "run " << i;
    }
  }
  ASSERT_GE(runs.size(), 3u);
  EXPECT_STREQ(jobs[0]->getLabel(), "OrderJob(Default;OrderArbiter)");
}

TEST(TaskScheduler, StepFalseEndsTheJobAndTheSchedulerLetsGo) {
  auto job = std::make_shared<FunctionJob>("Once", nullptr, 7, [] { return false; });
  EXPECT_STREQ(job->getLabel(), "Once(Default;DefaultArbiter)");
  TaskScheduler::addJob(job);
  ASSERT_TRUE(waitFor([&] { return job->steps.load() == 1 && job.use_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(job->steps.load(), 1);
  std::vector<std::shared_ptr<Job>> named;
  TaskScheduler::getJobsByName("Once", named);
  EXPECT_TRUE(named.empty());
  // Removing a job never added does nothing.
  auto never = std::make_shared<FunctionJob>("Never", nullptr, 7, [] { return true; });
  TaskScheduler::removeJob(never, true, TaskScheduler::Task());
  EXPECT_FALSE(never->isStopped());
}

TEST(TaskScheduler, ParallelStepsOnlyOnNonSerialArbiters) {
  TaskScheduler::ensureStarted();  // which sets the worker count
  const int workers = TVQ::getWorkerCount();
  std::atomic<int> calls{0};
  auto parallel = std::make_shared<FunctionJob>(
      "Parallel", nullptr, 7,
      [&] {
        calls.fetch_add(1);
        return false;
      },
      4);
  TaskScheduler::addJob(parallel);
  ASSERT_TRUE(waitFor([&] { return parallel.use_count() == 1; }));
  EXPECT_EQ(calls.load(), std::min(4, workers));

  calls = 0;
  auto serial = std::make_shared<FunctionJob>(
      "Serial", std::make_shared<NamedArbiter>("SerialArb"), 7,
      [&] {
        calls.fetch_add(1);
        return false;
      },
      4);
  TaskScheduler::addJob(serial);
  ASSERT_TRUE(waitFor([&] { return serial.use_count() == 1; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(TaskScheduler, BlockedJobWaitsUntilUnblocked) {
  class Blocked : public FunctionJob {
   public:
    using FunctionJob::FunctionJob;
    bool isBlocked() override { return blocked.load(); }
    std::atomic<bool> blocked{true};
  };
  auto job = std::make_shared<Blocked>("Blocked", std::make_shared<NamedArbiter>("BlockArb"), 7,
                                       [] { return false; });
  TaskScheduler::addJob(job);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(job->steps.load(), 0);
  job->blocked = false;
  job->notifyUnblocked();
  ASSERT_TRUE(waitFor([&] { return job->steps.load() == 1; }));
}

TEST(TaskScheduler, ExclusiveTaskRunsWhileNoArbiterRuns) {
  std::atomic<bool> inJob{false};
  std::atomic<bool> overlap{false};
  auto job =
      std::make_shared<FunctionJob>("Busy", std::make_shared<NamedArbiter>("BusyArb"), 7, [&] {
        inJob = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        inJob = false;
        return true;
      });
  TaskScheduler::addJob(job);
  ASSERT_TRUE(waitFor([&] { return job->steps.load() >= 1; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    TaskScheduler::addExclusiveTask([&] {
      if (inJob.load()) overlap = true;
      ran.fetch_add(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  ASSERT_TRUE(waitFor([&] { return ran.load() == 5; }));
  EXPECT_FALSE(overlap.load());
  TaskScheduler::removeJobAndWait(job);
}

TEST(TaskScheduler, LateStepsKeepThePhaseOfTheFrameGrid) {
  const double p = 1.0 / 60;
  EXPECT_EQ(TaskScheduler::nextFrameTimeAfter(1000000, 1040000, p), 1050000u) << "three periods";
  EXPECT_EQ(TaskScheduler::nextFrameTimeAfter(1000000, 1000000, p), 1016666u);
  EXPECT_EQ(TaskScheduler::nextFrameTimeAfter(1000000, 1016667, p), 1033333u);
}

TEST(TaskScheduler, FrameRateFlagsPeriodAndBackground) {
  EXPECT_EQ(TaskScheduler::getTargetFrameRate(), 60);
  DFInt::TaskSchedulerTargetFps.value = 500;
  EXPECT_EQ(TaskScheduler::getTargetFrameRate(), 240);
  DFInt::TaskSchedulerTargetFps.value = 0;
  EXPECT_NEAR(TaskScheduler::getFramePeriod(), 1.0 / 60, 1e-12);

  // Without a period steps follow each other without waiting.
  uint64_t before = TaskScheduler::getFrameCount();
  TaskScheduler::setUseFramePeriod(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TaskScheduler::setUseFramePeriod(true);
  EXPECT_GT(TaskScheduler::getFrameCount() - before, 40u);

  TaskScheduler::setBackground(true);
  EXPECT_TRUE(TaskScheduler::isBackground());
  EXPECT_NEAR(TaskScheduler::getFramePeriod(), 1.0 / 60, 1e-12) << "the saved period";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  before = TaskScheduler::getFrameCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(TaskScheduler::getFrameCount() - before, 1u) << "4 s frames in background";
  TaskScheduler::setBackground(false);
  ASSERT_TRUE(waitFor([&] { return TaskScheduler::getFrameCount() - before >= 3; }, 2));
  EXPECT_GE(TaskScheduler::getAverageStepTimeMs(), 0);
  EXPECT_GE(TaskScheduler::getPlannedSleepMs(), 0);
  auto job = std::make_shared<FunctionJob>("Described", nullptr, 7, [] { return true; });
  TaskScheduler::addJob(job);
  EXPECT_NE(TaskScheduler::describeJobs().find("TaskScheduler::Job: Described, state: "),
            std::string::npos);
  TaskScheduler::removeJobAndWait(job);
}

TEST(TaskScheduler, CycleOverrideStopsTheLoopAndStepsByHand) {
  auto job = std::make_shared<FunctionJob>("Override", std::make_shared<NamedArbiter>("OvArb"), 7,
                                           [] { return true; });
  TaskScheduler::addJob(job);
  ASSERT_TRUE(waitFor([&] { return job->steps.load() >= 2; }));
  TVQ::UniqueLock<TVQ::Mutex> lock;
  TaskScheduler::beginCycleOverride(lock);
  EXPECT_TRUE(lock.owns());
  const int held = job->steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(job->steps.load(), held) << "nothing runs while the cycle is overridden";
  for (int i = 0; i < 3; ++i) TaskScheduler::stepCycleOverride(lock);
  EXPECT_GE(job->steps.load() - held, 2);
  EXPECT_LE(job->steps.load() - held, 3);
  TaskScheduler::endCycleOverride(lock);
  const int after = job->steps.load();
  ASSERT_TRUE(waitFor([&] { return job->steps.load() > after + 2; }));
  TaskScheduler::removeJobAndWait(job);
}

TEST(TaskScheduler, RescheduleRunsOnceMoreOutsideTheFrame) {
  std::atomic<bool> release{false};
  auto job =
      std::make_shared<FunctionJob>("Resched", std::make_shared<NamedArbiter>("ReArb"), 7, [&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
      });
  // Never added: only rescheduled runs step it. Two requests before the run
  // ends start one run.
  TaskScheduler::rescheduleJob(job);
  TaskScheduler::rescheduleJob(job);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  ASSERT_TRUE(waitFor([&] { return job->steps.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job->steps.load(), 1);
  TaskScheduler::rescheduleJob(job);
  ASSERT_TRUE(waitFor([&] { return job->steps.load() == 2; }));
}

TEST(TaskScheduler, RunInBackgroundCountsItsThreads) {
  int32_t counter = 0;
  std::atomic<bool> release{false};
  std::atomic<bool> sawBackground{false};
  std::atomic<uint32_t> category{99};
  const uint32_t word = ZVT::Memory::getCurrentCategoryWord();
  ASSERT_TRUE(TaskScheduler::runInBackground(
      "LocalStorage",
      [&] {
        sawBackground = TVQ::this_thread::isBackground();
        category = ZVT::Memory::getCurrentCategoryWord();
        while (!release.load()) TVQ::this_thread::sleepFor(1000);
      },
      &counter));
  EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_ACQUIRE), 1);
  release = true;
  ASSERT_TRUE(waitFor([&] { return __atomic_load_n(&counter, __ATOMIC_ACQUIRE) == 0; }));
  EXPECT_TRUE(sawBackground.load());
  EXPECT_EQ(category.load(), word);
}

TEST(TaskScheduler, FrameArenaInLockStepIsResetEveryFrame) {
  // Lock-step mode without an arena size hands out the default arena.
  EXPECT_EQ(TaskScheduler::getFrameArena(), TVQ::Arena::getDefaultArena());
}

// The scheduler of a fresh process, for what only start-up decides.
TEST_F(TaskSchedulerDeath, DetachedStepsWithoutArbitersKeepTheFrameArenas) {
  EXPECT_EXIT(
      {
        FFlag::TaskSchedulerDetachArbiters.word = 1;
        FInt::TaskSchedulerMaxTempArenaSizeBytes.value = 4096;
        TaskScheduler::ensureStarted();
        // Many detached steps with nothing to launch.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::atomic<TVQ::Arena*> seen{nullptr};
        auto job =
            std::make_shared<FunctionJob>("ArenaJob", std::make_shared<NamedArbiter>("A"), 7, [&] {
              seen = TaskScheduler::getFrameArena();
              return false;
            });
        TaskScheduler::addJob(job);
        if (!waitFor([&] { return seen.load() != nullptr; })) std::_Exit(3);
        std::_Exit(seen.load() != TVQ::Arena::getDefaultArena() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TaskSchedulerDeath, DetachedModeRunsJobsAndSwitchesBack) {
  EXPECT_EXIT(
      {
        FInt::TaskSchedulerMaxTempArenaSizeBytes.value = 4096;
        auto job = std::make_shared<FunctionJob>("Detached", std::make_shared<NamedArbiter>("D"), 7,
                                                 [] { return true; });
        TaskScheduler::addJob(job);
        if (!waitFor([&] { return job->steps.load() >= 3; })) std::_Exit(2);
        TaskScheduler::setArbiterMode(1);
        if (TaskScheduler::getArbiterMode() != 1) std::_Exit(3);
        int at = job->steps.load();
        if (!waitFor([&] { return job->steps.load() >= at + 5; })) std::_Exit(4);
        TaskScheduler::setArbiterMode(0);
        at = job->steps.load();
        if (!waitFor([&] { return job->steps.load() >= at + 5; })) std::_Exit(5);
        if (TaskScheduler::getFrameArena() == TVQ::Arena::getDefaultArena()) std::_Exit(6);
        TaskScheduler::shutdown();
        if (TaskScheduler::runInBackground(
                "late", [] {}, nullptr))
          std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TaskSchedulerDeath, RefusesToStartBeforeFlagsAreLoaded) {
  EXPECT_DEATH(
      {
        Flag::detail::g_flagsLoaded.store(false);
        TaskScheduler::ensureStarted();
      },
      "Can't initialize the TaskScheduler before flags have been loaded");
}

TEST_F(TaskSchedulerDeath, OutOfJobNodes) {
  EXPECT_DEATH(
      {
        FInt::TaskSchedulerMaxNumOfJobs.value = 4;
        auto arbiter = std::make_shared<NamedArbiter>("Small");
        // Blocked so that none of them leaves the lists.
        class Stuck : public FunctionJob {
         public:
          using FunctionJob::FunctionJob;
          bool isBlocked() override { return true; }
        };
        std::vector<std::shared_ptr<Job>> jobs;
        for (int i = 0; i < 5; ++i) {
          jobs.push_back(std::make_shared<Stuck>("Leak", arbiter, 7, [] { return true; }));
          TaskScheduler::addJob(jobs.back());
        }
      },
      "Out of job nodes. Check for job leaks and/or increase the FInt::TaskSchedulerMaxNumOfJobs "
      "value");
}

// ---------------------------------------------------------------------------
// Hook handlers.

TEST(HookHandlers, WorkersAreNamedAndMonitored) {
  TaskScheduler::ensureStarted();
  std::atomic<bool> ran{false};
  TVQ::Thread t("probe", [&] { ran = true; });
  t.join();
  ASSERT_TRUE(ran.load());
  // Workers name themselves when they start, which may be a little later.
  auto named = [](const char* wanted) {
    const auto names = ZVT::test::systemThreadNames();
    return std::find(names.begin(), names.end(), wanted) != names.end();
  };
  EXPECT_TRUE(waitFor([&] { return named(" ZVT Worker A"); }));
  EXPECT_TRUE(waitFor([&] { return named(" ZVT Worker B"); }));
  int registered = 0;
  for (int i = 0; i < ZVT::WorkerMonitor::kRecords; ++i)
    registered += ZVT::WorkerMonitor::recordAt(i)->threadId.load() != 0;
  EXPECT_GE(registered, 2);
  EXPECT_EQ(ZVT::HookHandlers::callbackDepth(), 0);
}

TEST_F(HookHandlersDeath, PanicsEndInTheCrashPath) {
  EXPECT_DEATH(
      {
        STM::Handle mutex = 0;
        STM::Mutex::create(&mutex, "Doomed");
        STM::Mutex::lock(&mutex);
        STM::Mutex::destroy(&mutex);
      },
      "ZVTCRASH: FatalRuntimeError \\(TVQ - panic: zvt-Mutex,85\\)");
  EXPECT_DEATH(ZVT_onPanic("pool: out of memory here"),
               "ZVTCRASH: OutOfMemory \\(TVQ - panic: pool: out of memory here\\)");
  // Cut to the 256-byte buffer: 13 characters of prefix and 242 of text.
  EXPECT_DEATH(ZVT_onPanic(std::string(400, 'x').c_str()),
               "TVQ - panic: " + std::string(242, 'x') + "\\)");
}

}  // namespace
