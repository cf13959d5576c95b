#include "net/http/transport/http_client_handler.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/runtime/worker_monitor.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread_pool.h"

namespace ZVT {

namespace {

// Registered while the program starts, not on a worker's first use.
[[maybe_unused]] const uint32_t g_registerHttpClientCategory = httpClientMemoryCategory();

std::atomic<int32_t> g_failThreadStarts{0};

bool takeInjectedThreadFailure() {
  int32_t left = g_failThreadStarts.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_failThreadStarts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return true;
  }
  return false;
}

}  // namespace

uint32_t httpClientMemoryCategory() {
  static const uint32_t category = Memory::registerCategory("http/client", 0);
  return category;
}

void HttpClientHandler::failNextThreadStartsForTesting(int32_t count) {
  g_failThreadStarts.store(count, std::memory_order_relaxed);
}

HttpClientHandler::HttpClientHandler(uint32_t fixedWorkers)
    : guard_("HttpClientGuard"),
      wake_("HttpClientWake"),
      fixedWorkers_(std::min(fixedWorkers, kMaxWorkers)) {
  if (fixedWorkers_ == 0) return;
  try {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    for (uint32_t i = 0; i < fixedWorkers_; ++i) addWorker();
  } catch (...) {
    // The destructor will not run for a half-built handler, and a joinable
    // thread must not be destroyed.
    stopAndJoin();
    throw;
  }
}

HttpClientHandler::~HttpClientHandler() { stopAndJoin(); }

void HttpClientHandler::stopAndJoin() {
  std::vector<std::thread> threads;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    // Set under the guard: a worker that saw stopping clear is then already
    // parked (or about to read the generation) when the notification comes,
    // so it cannot sleep through it.
    stopping_.exchange(true, std::memory_order_acq_rel);
    wake_.notifyAll();
    wake_.waitUntilLocked(lock, TVQ::getInfiniteDeadline(),
                          [this] { return liveWorkers_.load(std::memory_order_acquire) == 0; });
    threads.swap(threads_);
  }
  // Outside the guard: an ending worker still takes it to unregister.
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void HttpClientHandler::post(Task task, bool background) {
  // An empty task is how a worker is told to end; a caller's must not retire
  // one.
  if (!task) return;
  bool wakeOne = false;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    if (stopping_.load(std::memory_order_acquire)) return;
    if (background) {
      backgroundQueue_.push_back(std::move(task));
    } else if (fixedWorkers_ != 0) {
      mainQueue_.push_back(std::move(task));
    } else {
      enqueueTimes_.push_back(Time::now());
      try {
        mainQueue_.push_back(std::move(task));
      } catch (...) {
        enqueueTimes_.pop_back();
        throw;
      }
    }
    maybeAddWorker();
    // A busy worker looks at the queues before it waits, under the guard:
    // only a waiting one needs waking, and one is enough for one task.
    wakeOne = idleWorkers_ > 0;
  }
  if (wakeOne) wake_.notifyOne();
}

void HttpClientHandler::worker() {
  WorkerMonitor::Record* record = WorkerMonitor::registerCurrentThread();
  WorkerMonitor::markBusy(record);
  Profiler::registerThread("HttpClientHandler::worker", 3);
  uint64_t collectGeneration = 0;
  Memory::getCollectGeneration(&collectGeneration);
  const uint32_t previousCategory = Memory::setCurrentCategory(httpClientMemoryCategory());
  setCurrentThreadName("HttpClientHandler");

  const uint64_t self = getThreadId();
  registerWorker(self);
  for (;;) {
    Task task;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
      task = takeTask(lock);
      if (!task) {
        // The one place a worker is counted out, whether it was stopped or
        // retired; under the guard, so that retirement and the waits always
        // see the true number.
        liveWorkers_.fetch_sub(1, std::memory_order_acq_rel);
        break;
      }
    }
    task();
    task = nullptr;
    Memory::collect(collectGeneration);
  }

  unregisterWorker(self);
  wake_.notifyAll();
  Profiler::unregisterThread();
  Memory::setCurrentCategory(previousCategory);
  WorkerMonitor::unregisterThread(record);
}

HttpClientHandler::Task HttpClientHandler::takeTask(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  for (;;) {
    const bool stopping = stopping_.load(std::memory_order_acquire);
    Task task;
    if (!mainQueue_.empty()) {
      // Queued tasks stay behind for the destructor to drop.
      if (stopping) return Task();
      task = std::move(mainQueue_.front());
      mainQueue_.pop_front();
      if (fixedWorkers_ == 0) enqueueTimes_.pop_front();
    } else if (!backgroundQueue_.empty()) {
      if (stopping) return Task();
      task = std::move(backgroundQueue_.front());
      backgroundQueue_.pop_front();
    } else if (stopping) {
      return Task();
    } else {
      if (idleWorkers_++ == 0) allBusySince_ = 0;
      waitForTask(lock);
      --idleWorkers_;
      continue;
    }

    // An empty task here is a retirement: the caller ends.
    if (!task) return task;
    ++dispatched_;
    if (allBusySince_ == 0 && idleWorkers_ == 0) {
      allBusySince_ = Time::now();
    } else if (allBusySince_ != 0) {
      maybeAddWorker();
    }
    return task;
  }
}

void HttpClientHandler::waitForTask(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  WorkerMonitor::ScopedState idle(WorkerMonitor::getThreadRecord(), false);
  if (fixedWorkers_ == 0) {
    const int32_t live = liveWorkers_.load(std::memory_order_acquire);
    if (live > kRetainedWorkers && idleWorkers_ == live) {
      const uint32_t seen = dispatched_;
      const bool timedOut =
          wake_.waitUntilWithLock(lock, TVQ::getMonotonicTimeMicros() + kRetireAfterMicros);
      if (timedOut && dispatched_ == seen) retireIdleWorkers();
      return;
    }
  }
  wake_.waitUntilWithLock(lock, TVQ::getInfiniteDeadline());
}

void HttpClientHandler::retireIdleWorkers() {
  if (!mainQueue_.empty() || !backgroundQueue_.empty()) return;
  if (stopping_.load(std::memory_order_acquire)) return;
  const int32_t live = liveWorkers_.load(std::memory_order_acquire);
  if (live <= kRetainedWorkers) return;
  for (int32_t i = kRetainedWorkers; i < live; ++i) {
    if (fixedWorkers_ == 0) enqueueTimes_.push_back(Time::now());
    mainQueue_.emplace_back();
  }
  wake_.notifyAll();
}

void HttpClientHandler::maybeAddWorker() {
  if (fixedWorkers_ != 0) return;
  const int32_t live = liveWorkers_.load(std::memory_order_acquire);
  if (live == 0) {
    addWorker();
    return;
  }
  if (live >= static_cast<int32_t>(kMaxWorkers) || allBusySince_ == 0) return;
  const double now = Time::now();
  if (now - allBusySince_ <= kGrowAfterSeconds) return;
  if (enqueueTimes_.empty() || now - enqueueTimes_.front() <= kGrowAfterSeconds) return;
  addWorker();
}

void HttpClientHandler::addWorker() {
  liveWorkers_.fetch_add(1, std::memory_order_acq_rel);
  allBusySince_ = 0;
  try {
    if (takeInjectedThreadFailure()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread constructor failed");
    }
    // Room first, so that nothing can throw once the thread runs.
    if (threads_.size() == threads_.capacity())
      threads_.reserve(std::max<size_t>(kMaxWorkers, threads_.size() * 2));
    threads_.emplace_back(makeNamedThreadBody("HttpClientWorker", [this] { worker(); }));
  } catch (const std::system_error&) {
    // The system refused the thread: the queued work waits for the live
    // workers (or the next attempt).
    liveWorkers_.fetch_sub(1, std::memory_order_acq_rel);
  } catch (...) {
    liveWorkers_.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

void HttpClientHandler::registerWorker(uint64_t threadId) {
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  workerIds_.insert(threadId);
}

void HttpClientHandler::unregisterWorker(uint64_t threadId) {
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  workerIds_.erase(threadId);
}

}  // namespace ZVT
