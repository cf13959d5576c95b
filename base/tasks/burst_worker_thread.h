// ZVT::worker_thread: one dedicated thread that runs a work function in
// bursts (again and again while it returns 1), then sleeps until woken.
// Destroying the handle asks the thread to stop without waiting; because
// the thread usually drops the last reference to its shared state, its own
// handle is parked on a process-wide list and joined at process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "base/tasks/thread_pool.h"

namespace ZVT {

class worker_thread {
 public:
  struct data {
    data();
    ~data();
    data(const data&) = delete;
    data& operator=(const data&) = delete;

    uint32_t kind;
    ThreadVariant thread;
    TVQ::Mutex mutex{"SyncWorkerGuard"};
    TVQ::Condition wake{"WorkerWake"};
    uint32_t wakeCount = 0;
    std::atomic<bool> stop{false};
  };

  worker_thread(TVQ::function<int()> work, const char* name);
  ~worker_thread();
  worker_thread(const worker_thread&) = delete;
  worker_thread& operator=(const worker_thread&) = delete;

  void wake();
  void join();

  static void deferJoin(ThreadVariant thread);
  static void joinDeferredAtExit();
  // Handles parked and not yet joined (a test aid).
  static size_t deferredCount();

 private:
  static void run(const std::shared_ptr<data>& shared, const TVQ::function<int()>& work);

  std::shared_ptr<data> data_;
};

}  // namespace ZVT
