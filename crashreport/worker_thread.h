// A thread that calls its delegate's DoWork periodically and whenever it is
// asked to work now, until it is stopped. The work blocks in file and
// network calls for long stretches, so it runs on an OS thread of its own
// (1 MiB of stack), never on a task-kernel worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/runtime/tvq_lock.h"

namespace crashpad {

class WorkerThread {
 public:
  class Delegate {
   public:
    // One pass of work, on the worker thread. A long pass should look at
    // thread->is_running() between steps and end early once it is false.
    virtual void DoWork(const WorkerThread* thread) = 0;
    virtual ~Delegate() = default;
  };

  // As an interval: no periodic work, only DoWorkNow. As a start delay: the
  // first pass waits for DoWorkNow.
  static constexpr double kIndefiniteWait = -1;

  // `work_interval` seconds from the start of one pass to the start of the
  // next (at once when a pass took longer). `name` is the thread's system
  // name (15 bytes at most are kept).
  WorkerThread(double work_interval, Delegate* delegate, const char* name = "WorkerThread");
  // Stops the thread.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread; its first pass comes after `initial_work_delay`
  // seconds (0: at once). Does nothing while it runs. A stopped worker may
  // be started again.
  void Start(double initial_work_delay);

  // Ends the wait at once, lets a pass in progress finish and joins the
  // thread. Called from DoWork it only asks the thread to end after the
  // pass. Calling it again, or before Start, does nothing.
  void Stop();

  // Runs a pass as soon as possible: at once when the thread waits, right
  // after the current pass when one is in progress. Requests made before
  // that pass begins are folded into it. Ignored while not running.
  void DoWorkNow();

  // True from Start until Stop is called.
  bool is_running() const { return running_.load(std::memory_order_acquire); }

  // How many passes have ended; for tests and diagnostics.
  uint64_t passes() const { return passes_.load(std::memory_order_acquire); }

 private:
  static void* entry(void* self);
  void run();
  void join();
  // Waits until `deadline` (0: without one) or a wake-up; true when a pass
  // is due.
  bool waitForWork(uint64_t deadline);

  const double work_interval_;
  Delegate* const delegate_;
  const std::string name_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> work_now_{false};
  std::atomic<uint64_t> passes_{0};
  // The worker's platform thread identity while its loop runs, else 0.
  std::atomic<uint64_t> thread_id_{0};
  TVQ::Mutex start_mutex_;
  TVQ::Condition wake_{"WorkerThread"};
  uint64_t thread_ = 0;
  bool joinable_ = false;
  double initial_work_delay_ = 0;
};

}  // namespace crashpad
