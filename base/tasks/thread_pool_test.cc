// Tests of the FIFO and priority thread pools, their join modes, and the
// burst worker thread.
#include "base/tasks/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/time.h"
#include "base/tasks/burst_worker_thread.h"
#include "base/tasks/tasks_test_util.h"

ZVT_DECLARE_FFLAG(BaseThreadPoolUseRuntime)
ZVT_DECLARE_FFLAG(BaseWorkerThreadsAreRuntime)

namespace {

using ZVT::test::waitFor;

// Compares whole names, so the caller passes the name as the system holds it, already cut.
bool hasThreadNamed(const std::string& wanted) {
  const std::vector<std::string> names = ZVT::test::systemThreadNames();
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

// Both kinds of pool thread: plain system threads and kernel threads.
class ThreadPoolKinds : public ::testing::TestWithParam<bool> {
 protected:
  // Writes the flag before the test body makes its pool, because the kind of thread is fixed once
  // the pool data exists.
  void SetUp() override {
    Flag::setFlagsLoaded();
    FFlag::BaseThreadPoolUseRuntime.word = GetParam() ? 1 : 0;
  }
  // Puts the flag back to 0, since it is global and would otherwise carry over into the tests
  // outside this fixture.
  void TearDown() override { FFlag::BaseThreadPoolUseRuntime.word = 0; }
};

// With a single worker the order of running is the order of scheduling. The vector needs no lock:
// only that worker appends to it, and the pool's destructor joins the worker before the test reads
// it.
TEST_P(ThreadPoolKinds, OneThreadRunsAHundredThousandTasksInOrder) {
  constexpr int kTasks = 100000;
  std::vector<int> order;
  order.reserve(kTasks);
  {
    // The queue limit stays at its default of 0, under which all 100000 calls to schedule must be
    // accepted.
    ZVT::ThreadPool pool("FifoPool", 1, 0);
    for (int i = 0; i < kTasks; ++i)
      ASSERT_TRUE(pool.schedule([&order, i] { order.push_back(i); }));
  }  // mode 0: returns after every queued task ran
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

// With a limit of 2, one task is running and two are queued when the next is refused. The running
// task has left the queue and does not count. The atomics are declared before the pool, so they
// outlive the worker that reads them.
TEST_P(ThreadPoolKinds, QueueLimitCountsQueuedTasksOnly) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  ZVT::ThreadPool pool("LimitPool", 1, 0, 2);
  EXPECT_EQ(pool.getMaxQueueSize(), 2u);
  ASSERT_TRUE(pool.schedule([&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  // Until the worker has taken the blocking task it still sits in the queue, and the second of the
  // empty tasks below could be refused.
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  EXPECT_TRUE(pool.schedule([] {}));
  EXPECT_TRUE(pool.schedule([] {}));
  EXPECT_FALSE(pool.schedule([] {}));
  EXPECT_FALSE(pool.canAccept());
  // Must be set before the pool goes out of scope: mode 0 joins the worker, which would otherwise
  // stay in its loop for good.
  release = true;
}

// Holds the only worker in a first task while six more are queued in mixed order, then lets it go,
// so the recorded order is the one in which the queue hands them out.
TEST_P(ThreadPoolKinds, PriorityPoolRunsSmallestPriorityThenOrder) {
  std::mutex m;
  std::vector<std::string> ran;
  std::atomic<bool> release{false};
  {
    ZVT::PriorityThreadPool pool("PrioPool", 1, 0);
    ASSERT_TRUE(pool.schedule(
        [&] {
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        0, 0));
    // Gives the worker time to take the blocking task, so that the six tasks below pile up behind
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The label is captured by value because the parameter is gone by the time the task runs; the
    // mutex and the list outlive the pool and are captured by reference.
    auto note = [&](std::string what) {
      return [&m, &ran, what] {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back(what);
      };
    };
    pool.schedule(note("2.0"), 0, 2.0f);
    pool.schedule(note("0.5"), 0, 0.5f);
    pool.schedule(note("eq7"), 7, 1.0f);
    pool.schedule(note("eq1"), 1, 1.0f);
    pool.schedule(note("neg"), 3, -3.0f);
    // NaN compares false with every number, which would break a plain ordering. The expected list
    // gives it a fixed place between -3.0 and 0.5, where a priority of 0 would also fall.
    pool.schedule(note("nan"), 4, std::numeric_limits<float>::quiet_NaN());
    release = true;
  }
  // The two tasks of priority 1.0 run by their order value, 1 before 7, although 7 was scheduled
  // first.
  const std::vector<std::string> expected = {"neg", "nan", "0.5", "eq1", "eq7", "2.0"};
  EXPECT_EQ(ran, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadPoolKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Runtime" : "System"; });

// Covers mode 3, which detaches at once, and then mode 1, which waits for a limited time first. In
// both cases the worker goes on after the pool object is gone.
TEST(ThreadPool, DetachingModesLeaveQueuedTasksRunning) {
  Flag::setFlagsLoaded();
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  double elapsed;
  {
    // Made with new so that the destructor can be timed on its own.
    auto* pool = new ZVT::ThreadPool("DetachPool", 1, 3);
    pool->schedule([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 10; ++i) pool->schedule([&] { ran.fetch_add(1); });
    const double start = ZVT::Time::now();
    delete pool;
    elapsed = ZVT::Time::now() - start;
  }
  EXPECT_LT(elapsed, 0.05) << "mode 3 returns at once";
  // The ten counting tasks are queued behind the blocking one, so none can have run yet.
  EXPECT_EQ(ran.load(), 0);
  release = true;
  // The wait also keeps this stack frame alive until the detached worker has finished with ran and
  // release, which the tasks hold by reference.
  ASSERT_TRUE(waitFor([&] { return ran.load() == 10; }));

  // Mode 1: a worker stuck in a task delays destruction by 100 ms, then is
  // detached and finishes on its own.
  release = false;
  std::atomic<bool> finished{false};
  {
    auto* pool = new ZVT::ThreadPool("WaitPool", 1, 1);
    pool->schedule([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
    // Lets the worker enter its task before destruction starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double start = ZVT::Time::now();
    delete pool;
    elapsed = ZVT::Time::now() - start;
  }
  // The lower bound leaves 5 ms of slack below the 100 ms wait. The upper bound is loose and only
  // shows that destruction does not wait for the stuck task, which is released later.
  EXPECT_GE(elapsed, 0.095);
  EXPECT_LT(elapsed, 1.0);
  release = true;
  ASSERT_TRUE(waitFor([&] { return finished.load(); }));
}

// The pool name has 21 characters and Linux keeps 15 of them, which gives "HttpThreadPoolW". The
// test relies on the flag being 0, since it looks the name up among the system's threads.
TEST(ThreadPool, SystemThreadsCarryThePoolNameCut) {
  Flag::setFlagsLoaded();
  std::atomic<bool> release{false};
  ZVT::ThreadPool pool("HttpThreadPoolWorkers", 1, 0);
  pool.schedule([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(waitFor([] { return hasThreadNamed("HttpThreadPoolW"); }, 2));
  release = true;
}

// Pushes straight into the pool data, with no worker to take anything out, so each push adds to
// the count. A full ring grows by half, rounded down: 8, 12, 18, 27, 40 (27 + 13), 60. The 41st
// push is the first that does not fit in 40.
TEST(ThreadPool, RingGrowsByHalf) {
  ZVT::ThreadPoolData data;
  std::vector<uint64_t> capacities;
  for (int i = 0; i < 41; ++i) {
    data.push([] {});
    if (capacities.empty() || capacities.back() != data.capacity())
      capacities.push_back(data.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<uint64_t>{8, 12, 18, 27, 40, 60}));
}

// ---------------------------------------------------------------------------
// Worker thread.

class WorkerThreadKinds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    setKind(GetParam());
  }
  void TearDown() override { setKind(false); }
  // Stored as the flag bank stores: a dropped worker's thread still reads
  // the flag as it ends, after the test saw its count go up.
  static void setKind(bool runtime) {
    std::atomic_ref<uint64_t>(FFlag::BaseWorkerThreadsAreRuntime.word)
        .store(runtime ? 1 : 0, std::memory_order_relaxed);
  }
};

// The work function's result steers the worker: 1 asks for another call at once, 0 ends the burst.
// With a budget of 3, fetch_sub yields 3, 2 and 1, so the calls return 1, 1 and 0 and the first
// burst is three calls long, started without any wake.
TEST_P(WorkerThreadKinds, BurstsSleepAndWake) {
  std::atomic<int> calls{0};
  std::atomic<int> budget{3};
  std::atomic<bool> hold{false};
  ZVT::worker_thread worker(
      [&]() -> int {
        calls.fetch_add(1);
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return budget.fetch_sub(1) > 1 ? 1 : 0;
      },
      "BurstWorker");
  ASSERT_TRUE(waitFor([&] { return calls.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 3) << "sleeps after a burst";
  // A wake while it sleeps starts one burst; two more wakes while that burst
  // runs give exactly one burst after it. (Two wakes sent back to back may
  // or may not find it asleep, so the burst is held open for them.)
  budget = 1;
  // Set before the wake, so that the fourth call finds it and stays inside the burst until both
  // later wakes have been sent.
  hold = true;
  worker.wake();
  ASSERT_TRUE(waitFor([&] { return calls.load() == 4; }));
  worker.wake();
  worker.wake();
  hold = false;
  // The fourth call used up the budget of 1, so the fifth also returns 0 and its burst is a single
  // call.
  ASSERT_TRUE(waitFor([&] { return calls.load() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 5);
  worker.join();
  worker.join();  // already ended: returns at once
}

// The first call wakes its own worker and then returns 0. The wake has to be remembered past the
// end of that burst, or the second call would never come. From the third call on the function
// returns 1 each time, so only join can stop it.
TEST_P(WorkerThreadKinds, WakeDuringABurstRunsAnotherAndJoinStopsBusyWork) {
  std::atomic<int> calls{0};
  std::atomic<bool> woke{false};
  std::unique_ptr<ZVT::worker_thread> worker;
  std::atomic<bool> ready{false};
  worker = std::make_unique<ZVT::worker_thread>(
      [&]() -> int {
        const int n = calls.fetch_add(1);
        if (n == 0) {
          while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          worker->wake();  // inside the burst
          woke = true;
          return 0;
        }
        return n == 1 ? 0 : 1;
      },
      "WakeWorker");
  // Set only after the assignment to worker: the new thread can run before make_unique returns,
  // and its first call must not use the pointer until it is stored.
  ready = true;
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
  EXPECT_TRUE(woke.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 2);
  // Always-busy work still ends at the next call boundary.
  worker->wake();
  ASSERT_TRUE(waitFor([&] { return calls.load() > 100; }));
  worker->join();
  // Read after join has returned, so a count that still rises would mean the thread outlived the
  // join.
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), after);
}

TEST_P(WorkerThreadKinds, DroppingTheHandleEndsTheThreadAndDefersItsJoin) {
  // Taken first and compared as a difference, because workers dropped earlier may still be
  // counted.
  const size_t before = ZVT::worker_thread::deferredCount();
  std::atomic<bool> ended{false};
  struct Flagger {
    std::atomic<bool>* flag;
    ~Flagger() {
      if (flag != nullptr) flag->store(true);
    }
  };
  auto marker = std::make_shared<Flagger>(Flagger{&ended});
  {
    ZVT::worker_thread worker([marker]() -> int { return 0; }, "DropWorker");
    marker.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waitFor([&] { return ended.load(); }));
  ASSERT_TRUE(waitFor([&] { return ZVT::worker_thread::deferredCount() == before + 1; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkerThreadKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Runtime" : "System"; });

}  // namespace
