// Tests of the timers and of the task queue, both driven by the task
// scheduler's frames.
#include "base/tasks/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/tasks/task_queue.h"
#include "base/tasks/tasks_test_util.h"

// Declared here so that WorkerEntriesAndInlineVariant can set the flag's word and run both
// variants.
ZVT_DECLARE_FFLAG(TaskQueueMultiWorkerTaskFitsInline)

namespace {

using ZVT::TaskScheduler;
using ZVT::Timer;

// The initialiser runs during static initialisation, which marks the flags as loaded before the
// test bodies read any.
const bool g_timersSetUp = [] {
  Flag::setFlagsLoaded();
  return true;
}();

using ZVT::test::waitFor;

// ---------------------------------------------------------------------------
// Timers.

TEST(Timer, RepeatingTimerFiresAboutTwentyTimesInTwoSeconds) {
  // With startImmediately 0 the first run is due after one interval, so two seconds hold the due
  // times 0.1 to 2.0, twenty in all.
  std::atomic<int> fired{0};
  Timer t = Timer::createRepeating([&](Timer&) { fired.fetch_add(1); }, 0.1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // cancel reports whether the timer was still unfired, so false is the right answer here even
  // though the timer is removed.
  EXPECT_TRUE(t.cancel() == false);
  const int n = fired.load();
  // Missed periods are skipped, so a loaded machine fires fewer, never more.
  EXPECT_GE(n, 15);
  // One more than twenty, since the sleep may overrun into the next period.
  EXPECT_LE(n, 21);
  EXPECT_TRUE(t.isIdle());
}

TEST(Timer, BackoffFollowsTheDoublingSequence) {
  ZVT::RetryBackoff policy;
  // Without jitter the delays are exactly 500, 1000 and 2000 ms, so the gaps can be compared with
  // fixed numbers.
  policy.jitterMs = 0;
  std::mutex m;
  std::vector<double> times;
  Timer t = Timer::createRepeating(
      [&](Timer&) {
        std::lock_guard<std::mutex> lock(m);
        times.push_back(ZVT::Time::now());
      },
      policy, 0);
  // Four runs give three gaps. The first run is due at once, because a back-off timer has no
  // interval to wait for. The vector is read under the lock since the callback fills it from the
  // scheduler's side.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return times.size() >= 4;
  }));
  t.cancel();
  std::lock_guard<std::mutex> lock(m);
  // Due times count from the previous due time, so frame quantisation does
  // not add up; each fire lands at most a few frames after its due time.
  const double expected[] = {0.5, 1.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    const double gap = times[i + 1] - times[i];
    EXPECT_GT(gap, expected[i] - 0.12) << i;
    EXPECT_LT(gap, expected[i] + 0.12) << i;
  }
  // Three gaps together get the same allowance as one. If each delay counted from the actual run
  // instead of the due time, the lateness of every run would add up here.
  EXPECT_LT(times[3] - times[0], 3.5 + 0.12);
}

TEST(Timer, BackoffSequenceBudgetAndRestart) {
  ZVT::RetryBackoff b;
  b.jitterMs = 0;
  std::vector<uint32_t> delays;
  // The first eight delays add up to 27500, which leaves 2500 for the ninth. The three calls after
  // it show that a spent policy keeps returning 0 until restart.
  for (int i = 0; i < 12; ++i) delays.push_back(b.nextDelay());
  // 500, 1000, 2000, 4000, then the 5000 cap until 30000 are handed out; the
  // last one trimmed to the rest; then 0.
  const std::vector<uint32_t> expected = {500,  1000, 2000, 4000, 5000, 5000,
                                          5000, 5000, 2500, 0,    0,    0};
  EXPECT_EQ(delays, expected);
  b.restart();
  EXPECT_EQ(b.nextDelay(), 500u);
}

TEST(Timer, BackoffJitterIsSpreadAndNotTheCLibraryRandom) {
  std::srand(1);
  std::vector<uint32_t> fromRand;
  // Repeats the default first-delay formula, 500 - 250 + r % 501, with the C library's generator.
  // If nextDelay drew from std::rand, both lists would be equal.
  for (int i = 0; i < 32; ++i) fromRand.push_back(250 + static_cast<uint32_t>(std::rand()) % 501);
  // Seeds again so that both lists would start from the same generator state.
  std::srand(1);
  std::vector<uint32_t> ours;
  for (int i = 0; i < 32; ++i) {
    // A fresh policy each time keeps the factor at 1 and so the range at 250 to 750.
    ZVT::RetryBackoff b;
    const uint32_t d = b.nextDelay();
    EXPECT_GE(d, 250u);
    EXPECT_LE(d, 750u);
    ours.push_back(d);
  }
  EXPECT_NE(ours, fromRand);
  // Sorting has to follow the comparison above, which depends on the draw order; std::unique needs
  // equal values side by side.
  std::sort(ours.begin(), ours.end());
  EXPECT_GT(std::unique(ours.begin(), ours.end()) - ours.begin(), 8);
}

TEST(Timer, OneShotCancelAndEmptyHandles) {
  std::atomic<int> fired{0};
  Timer once = Timer::createOneShot([&](Timer&) { fired.fetch_add(1); }, 0.0);
  ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
  // Leaves time for further steps, in which a one-shot wrongly put back would run again.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(once.isIdle());
  EXPECT_TRUE(once.hasFired());
  EXPECT_FALSE(once.cancel());

  // Thirty seconds is far beyond the length of this test, so the timer is still waiting when it is
  // cancelled.
  Timer later = Timer::createOneShot([&](Timer&) { fired.fetch_add(100); }, 30.0);
  EXPECT_FALSE(later.isIdle());
  EXPECT_TRUE(later.cancel());
  EXPECT_TRUE(later.isIdle());

  Timer empty;
  EXPECT_FALSE(empty.isSet());
  EXPECT_TRUE(empty.cancel());
  EXPECT_TRUE(empty.isIdle());
  EXPECT_FALSE(empty.hasFired());
  // This handle has data but no entry in the schedule: the erase finds nothing and the unfired
  // state gives true.
  EXPECT_TRUE(Timer([](Timer&) {}, 1.0).cancel()) << "never scheduled";
}

TEST(Timer, CallbackMayCancelItselfAndDroppedHandlesKeepFiring) {
  // The orphan fires for the rest of the process: its counters outlive it.
  static std::atomic<int> selfCancelling{0};
  Timer::createRepeating(
      [](Timer& self) {
        // fetch_add returns the old value, so the third run cancels, and the count must stop at 3.
        if (selfCancelling.fetch_add(1) == 2) self.cancel();
      },
      0.0, 1);
  static std::atomic<int> orphan{0};
  {
    Timer::createRepeating([](Timer&) { orphan.fetch_add(1); }, 0.0, 1);
  }
  // Both timers are due at every step and the self-cancelling one was made first, so ten orphan
  // runs leave it ample steps to go past 3 if its cancel had no effect.
  ASSERT_TRUE(waitFor([&] { return orphan.load() >= 10; }));
  EXPECT_EQ(selfCancelling.load(), 3);
}

TEST(Timer, ThrowingAndEmptyCallbacksDoNotCostTheRestOfTheTick) {
  FLog::testing::LogCapture log;
  std::atomic<int> good{0};
  std::vector<Timer> timers;
  // The counter belongs to the whole process, so only the difference is compared.
  const uint64_t failedBefore = ZVT::TimerManager::instance().failedCallbacks();
  std::atomic<bool> made{false};
  // Built inside an exclusive task, so that no tick runs in between and all
  // three fall due in the same tick.
  TaskScheduler::addExclusiveTask([&] {
    timers.push_back(Timer::createOneShot([](Timer&) { throw std::runtime_error("boom"); }, 0.0));
    timers.push_back(Timer::createOneShot(Timer::Callback(), 0.0));
    // Created last, so its due time is not earlier than those of the two failing timers.
    timers.push_back(Timer::createOneShot([&](Timer&) { good.fetch_add(1); }, 0.0));
    // Set after the last push_back, so once the wait below sees it the vector is complete and can
    // be read.
    made = true;
  });
  ASSERT_TRUE(waitFor([&] { return made.load() && good.load() == 1; }));
  EXPECT_EQ(ZVT::TimerManager::instance().failedCallbacks() - failedBefore, 2u);
  EXPECT_TRUE(log.contains("[FLog::Output] Timer callback failed: boom"));
  for (Timer& t : timers) EXPECT_TRUE(t.hasFired());
  EXPECT_TRUE(ZVT::TimerManager::instance().isScheduleOrdered());
}

// ---------------------------------------------------------------------------
// Task queue.

std::shared_ptr<ZVT::TaskQueue> makeQueue(ZVT::TaskQueueConfig config) {
  return TaskScheduler::createTaskQueue("TestQueue", nullptr, TaskScheduler::Default, config);
}

TEST(TaskQueue, AddTaskMultiPassesEachIndexOnceAndCallsDoneOnce) {
  ZVT::TaskQueueConfig config;
  config.maxTimePerCycle = 1.0;
  config.wakeOnAdd = true;
  auto queue = makeQueue(config);
  constexpr uint64_t kCount = 10000;
  std::vector<std::atomic<int>> seen(kCount);
  std::atomic<int> done{0};
  std::atomic<uint64_t> itemsAtDone{0};
  std::atomic<uint64_t> items{0};
  queue->addTaskMulti(
      [&](unsigned long i, unsigned long) {
        seen[i].fetch_add(1);
        items.fetch_add(1);
      },
      [&] {
        // Taken inside the done callback, so a call that came before the last item would show a
        // count below kCount.
        itemsAtDone = items.load();
        done.fetch_add(1);
      },
      kCount, 16, 0, 0);
  queue->waitUntilEmpty(false);
  ASSERT_TRUE(waitFor([&] { return done.load() == 1; }));
  // ASSERT rather than EXPECT, so a broken split reports one index and not thousands.
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_EQ(itemsAtDone.load(), kCount);
  // Gives a second, mistaken done call time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done.load(), 1);
  EXPECT_TRUE(queue->isEmpty());
  queue->stop();
}

TEST(TaskQueue, WorkerEntriesAndInlineVariant) {
  ZVT::TaskQueueConfig config;
  config.maxTimePerCycle = 1.0;
  auto queue = makeQueue(config);
  const uint64_t workers = static_cast<uint64_t>(TaskScheduler::getWorkerCount());
  // Ten items at three per entry round up to four entries, limited by the number of workers.
  EXPECT_EQ(queue->getWorkerTaskCount(10, 3), std::min<uint64_t>(4, workers));
  for (int inlineEntries : {0, 1}) {
    FFlag::TaskQueueMultiWorkerTaskFitsInline.word = static_cast<uint64_t>(inlineEntries);
    std::mutex m;
    std::set<unsigned long> workerIndices;
    std::atomic<int> calls{0}, done{0};
    queue->addTaskMulti(
        [&](unsigned long, unsigned long w) {
          std::lock_guard<std::mutex> lock(m);
          workerIndices.insert(w);
          calls.fetch_add(1);
        },
        [&] { done.fetch_add(1); }, 10, 3, 3, 0);
    // The lambdas refer to locals of this loop pass, so the queue must be drained before the pass
    // ends.
    queue->waitUntilEmpty(true);
    EXPECT_EQ(calls.load(), 10);
    EXPECT_EQ(done.load(), 1);
    for (unsigned long w : workerIndices) EXPECT_LT(w, 3u) << inlineEntries;
  }
  // The flag is global to the process and would otherwise stay on for later tests.
  FFlag::TaskQueueMultiWorkerTaskFitsInline.word = 0;
  // With no items neither the item function nor done may be called.
  queue->addTaskMulti([](unsigned long, unsigned long) { FAIL(); }, [] { FAIL(); }, 0, 1, 0, 0);
  EXPECT_TRUE(queue->isEmpty());
  queue->stop();
}

TEST(TaskQueue, BudgetLimitsTasksPerFrameUnlessSomeoneWaits) {
  ZVT::TaskQueueConfig config;
  config.maxTasksPerCycle = 16;
  config.maxTimePerCycle = 10.0;
  auto queue = makeQueue(config);
  std::mutex m;
  std::map<uint64_t, int> perFrame;
  std::atomic<int> ran{0};
  std::vector<ZVT::TaskQueue::Task> tasks;
  for (int i = 0; i < 40; ++i)
    tasks.emplace_back([&] {
      std::lock_guard<std::mutex> lock(m);
      ++perFrame[TaskScheduler::getFrameCount()];
      ran.fetch_add(1);
    });
  queue->addTasks(tasks.data(), tasks.size());
  ASSERT_TRUE(waitFor([&] { return ran.load() == 40; }));
  {
    std::lock_guard<std::mutex> lock(m);
    // At 16 tasks per frame, 40 tasks need at least three frames: 16, 16 and 8.
    EXPECT_GE(perFrame.size(), 3u);
    for (auto& [frame, n] : perFrame) EXPECT_LE(n, 16) << frame;
  }

  // A helping waiter lifts the budget and drains on its own thread.
  tasks.clear();
  std::atomic<int> onCaller{0};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 40; ++i)
    tasks.emplace_back([&] {
      if (std::this_thread::get_id() == caller) onCaller.fetch_add(1);
    });
  TVQ::UniqueLock<TVQ::Mutex> hold;
  TaskScheduler::beginCycleOverride(hold);  // no frame runs the queue meanwhile
  queue->addTasks(tasks.data(), tasks.size());
  queue->waitUntilEmpty(true);
  TaskScheduler::endCycleOverride(hold);
  // All 40 on this thread is more than the 16 a frame allows, which shows that the limit did not
  // apply to the waiter.
  EXPECT_EQ(onCaller.load(), 40);
  EXPECT_TRUE(queue->isEmpty());
  queue->stop();
}

TEST(TaskQueue, TasksRunUnderTheAddersCategoryAndEndWithOwner) {
  ZVT::TaskQueueConfig config;
  config.maxTimePerCycle = 1.0;
  config.endWithOwner = true;
  auto queue = makeQueue(config);
  const uint32_t category = ZVT::Memory::registerCategory("test/TaskQueue", 0);
  std::atomic<uint32_t> seen{0};
  {
    // The scope closes before the wait, so a task that runs later sees the category only if it was
    // kept along with the task.
    ZVT::Memory::CategoryScope scope(category);
    queue->addTask([&] { seen = ZVT::Memory::getCurrentCategory(); });
  }
  queue->waitUntilEmpty(false);
  EXPECT_EQ(seen.load(), category);

  // Dropping the owner ends the job at its next step, tasks or not.
  std::weak_ptr<ZVT::TaskQueueImpl> impl = queue->impl();
  std::atomic<int> late{0};
  TVQ::UniqueLock<TVQ::Mutex> hold;
  // Holds the frames back so that the task is still queued when the owner goes; otherwise it could
  // run first and late would be 1.
  TaskScheduler::beginCycleOverride(hold);
  queue->addTask([&] { late.fetch_add(1); });
  queue.reset();
  TaskScheduler::endCycleOverride(hold);
  // Also keeps late, which the task refers to, in scope until the object that holds the task is
  // gone.
  ASSERT_TRUE(waitFor([&] { return impl.expired(); }));
  EXPECT_EQ(late.load(), 0);
}

TEST(TaskQueue, WaitUntilEmptyOnAnIdleQueueReturnsAtOnce) {
  auto queue = makeQueue({});
  const double start = ZVT::Time::now();
  queue->waitUntilEmpty(false);
  queue->waitUntilEmpty(true);
  // With nothing queued, neither form of the wait may sit through a delay; 0.05 seconds covers
  // both calls.
  EXPECT_LT(ZVT::Time::now() - start, 0.05);
  queue->stop();
}

}  // namespace
