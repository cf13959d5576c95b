#include "crashreport/worker_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crashpad {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits up to `limit` seconds for the condition; generous, as the tests run
// under sanitizers on loaded machines.
template <typename F>
bool WaitFor(F&& condition, double limit = 20) {
  const auto start = Clock::now();
  while (!condition()) {
    if (SecondsSince(start) > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RecordingDelegate : public WorkerThread::Delegate {
 public:
  void DoWork(const WorkerThread* thread) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(Clock::now());
      running_seen_ = running_seen_ && thread->is_running();
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      thread_name_ = name;
    }
    if (hold_.load()) {
      in_pass_.store(true);
      std::unique_lock<std::mutex> lock(mutex_);
      release_.wait(lock, [this] { return !hold_.load(); });
      in_pass_.store(false);
    }
    if (stop_from_work_.load()) const_cast<WorkerThread*>(thread)->Stop();
    if (spin_until_stopped_.load()) {
      in_pass_.store(true);
      while (thread->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished_after_stop_.store(true);
    }
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_.store(false);
    }
    release_.notify_all();
  }

  std::atomic<bool> hold_{false};
  std::atomic<bool> in_pass_{false};
  std::atomic<bool> stop_from_work_{false};
  std::atomic<bool> spin_until_stopped_{false};
  std::atomic<bool> finished_after_stop_{false};
  bool running_seen_ = true;
  std::string thread_name_;

 private:
  std::mutex mutex_;
  std::condition_variable release_;
  std::vector<Clock::time_point> times_;
};

// Passes come at the interval: never closer than it, and several within a
// span of many intervals.
TEST(WorkerThreadTest, RunsAtTheInterval) {
  RecordingDelegate delegate;
  WorkerThread worker(0.2, &delegate, "CrashUploadThread");
  const auto start = Clock::now();
  worker.Start(0);
  EXPECT_TRUE(worker.is_running());
  ASSERT_TRUE(WaitFor([&] { return delegate.count() >= 4; }));
  worker.Stop();
  EXPECT_FALSE(worker.is_running());
  const std::vector<Clock::time_point> times = delegate.times();
  // The first pass comes at once.
  EXPECT_LT(std::chrono::duration<double>(times[0] - start).count(), 10.0);
  // The interval runs from the start of a pass; the delegate notes its
  // time a little later, by as much as a loaded machine delays the thread,
  // which comes off the interval seen here. A pass that did not wait would
  // follow at once.
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(times[i] - times[i - 1]).count(), 0.15) << i;
  EXPECT_TRUE(delegate.running_seen_);
  // Its own OS thread, named (cut to the kernel's 15 bytes).
  EXPECT_EQ(delegate.thread_name_, "CrashUploadThre");
}

// Without an interval, passes come only when asked for, after the start
// delay when there is one.
TEST(WorkerThreadTest, WorksOnlyWhenAskedWithoutInterval) {
  RecordingDelegate delegate;
  WorkerThread worker(WorkerThread::kIndefiniteWait, &delegate);
  worker.DoWorkNow();  // Not running yet: ignored.
  worker.Start(WorkerThread::kIndefiniteWait);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delegate.count(), 0u);
  worker.DoWorkNow();
  ASSERT_TRUE(WaitFor([&] { return delegate.count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delegate.count(), 1u);
  worker.DoWorkNow();
  ASSERT_TRUE(WaitFor([&] { return delegate.count() == 2; }));
  worker.Stop();

  RecordingDelegate delayed;
  WorkerThread later(WorkerThread::kIndefiniteWait, &delayed);
  const auto start = Clock::now();
  later.Start(0.3);
  ASSERT_TRUE(WaitFor([&] { return delayed.count() == 1; }));
  EXPECT_GE(std::chrono::duration<double>(delayed.times()[0] - start).count(), 0.295);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delayed.count(), 1u);
}

// Requests made during a pass bring exactly one more pass right after it.
TEST(WorkerThreadTest, WorkNowDuringAPassFoldsIntoOneMorePass) {
  RecordingDelegate delegate;
  WorkerThread worker(1000, &delegate);
  delegate.hold_.store(true);
  worker.Start(0);
  ASSERT_TRUE(WaitFor([&] { return delegate.in_pass_.load(); }));
  worker.DoWorkNow();
  worker.DoWorkNow();
  worker.DoWorkNow();
  delegate.Release();
  ASSERT_TRUE(WaitFor([&] { return delegate.count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delegate.count(), 2u);
  worker.Stop();
}

// Stop ends a long wait at once, waits for a pass in progress (which sees
// is_running turn false), works from inside a pass, and a stopped worker
// starts again.
TEST(WorkerThreadTest, StopsPromptlyAndRestarts) {
  RecordingDelegate delegate;
  WorkerThread worker(1000, &delegate);
  worker.Start(1000);
  auto start = Clock::now();
  worker.Stop();
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_EQ(delegate.count(), 0u);
  worker.Stop();  // Again: nothing.

  delegate.spin_until_stopped_.store(true);
  worker.Start(0);
  ASSERT_TRUE(WaitFor([&] { return delegate.in_pass_.load(); }));
  worker.Stop();
  EXPECT_TRUE(delegate.finished_after_stop_.load());
  EXPECT_EQ(delegate.count(), 1u);
  delegate.spin_until_stopped_.store(false);

  delegate.stop_from_work_.store(true);
  worker.Start(0);
  ASSERT_TRUE(WaitFor([&] { return delegate.count() == 2 && !worker.is_running(); }));
  worker.DoWorkNow();  // Stopped: ignored.
  delegate.stop_from_work_.store(false);

  worker.Start(0);
  ASSERT_TRUE(WaitFor([&] { return delegate.count() == 3; }));
  EXPECT_TRUE(worker.is_running());
  // The destructor stops it.
}

}  // namespace
}  // namespace crashpad
