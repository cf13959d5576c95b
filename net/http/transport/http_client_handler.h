// ZVT::HttpClientHandler: the HTTP client's pool of worker threads.
//
// The client's network thread only drives transfers; everything else
// (processing completed requests, delivering streamed data, draining the
// cache writer, retry processing) is posted here as a type-erased task. The
// pool knows nothing of HTTP. It serves two first-in-first-out queues: the
// main queue first, the background queue only while the main queue is empty.
//
// Two modes:
//  - fixed (fixedWorkers 1 to 8): that many workers start with the handler
//    and stay until it is destroyed;
//  - dynamic (fixedWorkers 0): the first post starts one worker; another is
//    added (at most one per post or dispatch, up to 8) once every worker has
//    been busy for more than 50 ms and the oldest queued task has waited more
//    than 50 ms; after 5 s in which all of 3 or more workers sat idle and no
//    task was handed out, all but 2 are retired.
//
// Workers are plain OS threads, started under the label "HttpClientWorker";
// each names itself "HttpClientHandler", registers with the worker monitor
// and the profiler, and allocates in the memory category "http/client".
//
// Thread-safe. Tasks run without the pool's lock ("HttpClientGuard", a leaf
// lock), possibly several at once on different workers; a task that throws
// is not caught. Destruction stops every worker, joins every thread and
// destroys the tasks still queued without running them; it must not run on
// one of the pool's own workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

namespace ZVT {

// The memory category "http/client" (registered at start-up), charged with
// the allocations of the HTTP client's workers.
uint32_t httpClientMemoryCategory();

class HttpClientHandler {
 public:
  using Task = TVQ::function<void()>;

  // The most workers the pool ever runs.
  static constexpr uint32_t kMaxWorkers = 8;
  // Workers that dynamic mode keeps when it retires idle ones.
  static constexpr int32_t kRetainedWorkers = 2;
  // Saturation (seconds) after which dynamic mode adds a worker.
  static constexpr double kGrowAfterSeconds = 0.05;
  // Complete idleness (microseconds) after which dynamic mode retires workers.
  static constexpr uint64_t kRetireAfterMicros = 5'000'000;

  // fixedWorkers is capped at kMaxWorkers; 0 selects dynamic mode. In fixed
  // mode the workers are started before the constructor returns; should that
  // throw (other than the system refusing a thread, which leaves the pool
  // smaller), the workers started so far are stopped and joined and the
  // exception passes on.
  explicit HttpClientHandler(uint32_t fixedWorkers);
  ~HttpClientHandler();
  HttpClientHandler(const HttpClientHandler&) = delete;
  HttpClientHandler& operator=(const HttpClientHandler&) = delete;

  // Queues a task (main queue, or background queue when `background`) and
  // wakes one waiting worker, when one waits (a busy worker takes the task
  // when it next looks). Ignored once destruction has begun, and for an
  // empty task.
  void post(Task task, bool background);

  // Workers started and not yet ended.
  int32_t liveWorkerCount() const { return liveWorkers_.load(std::memory_order_acquire); }

  // Test aid: the next `count` worker starts fail as if the system had
  // refused the thread.
  static void failNextThreadStartsForTesting(int32_t count);

 private:
  void worker();
  // Guard held. The next task, or an empty one when the caller must end.
  Task takeTask(TVQ::UniqueLock<TVQ::Mutex>& lock);
  void waitForTask(TVQ::UniqueLock<TVQ::Mutex>& lock);
  // Guard held.
  void retireIdleWorkers();
  void maybeAddWorker();
  void addWorker();
  void registerWorker(uint64_t threadId);
  void unregisterWorker(uint64_t threadId);
  // Sets stopping, waits for every worker to end and joins every thread.
  void stopAndJoin();

  TVQ::Mutex guard_;
  TVQ::Condition wake_;
  std::deque<Task> mainQueue_;
  std::deque<Task> backgroundQueue_;
  // One entry (ZVT::Time::now) per main-queue task, in dynamic mode only.
  std::deque<double> enqueueTimes_;
  std::atomic<bool> stopping_{false};
  std::atomic<int32_t> liveWorkers_{0};
  std::set<uint64_t> workerIds_;
  std::vector<std::thread> threads_;
  // Compared only for change, so it may wrap.
  uint32_t dispatched_ = 0;
  int32_t idleWorkers_ = 0;
  uint32_t fixedWorkers_ = 0;
  // Since when no worker has been idle; 0 = one was idle since the last
  // dispatch.
  double allBusySince_ = 0;
};

}  // namespace ZVT
