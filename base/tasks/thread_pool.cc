/*
 * Runs queued callables on a set of worker threads, which are either system threads or the task
 * library's own, decided once per pool. Scheduling pushes into a queue under the pool mutex and
 * signals one worker; a worker pops under the same mutex, runs the task unlocked, and sleeps when
 * the queue is empty. The queue is a growing ring for first-in-first-out order or a heap for
 * priorities. Workers share ownership of the queue data and their own exit state, so they can
 * outlive the pool object. Destroying the pool raises a shutdown flag, which workers act on once
 * the queue is empty.
 */
#include "base/tasks/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "base/tasks/shared_alloc.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"

// Read once per pool, when its data is built, and as false until flags are loaded. Changing it
// later leaves existing pools on the thread kind they started with.
ZVT_FFLAG(BaseThreadPoolUseRuntime, false)

namespace ZVT {
namespace {

uint32_t g_poolCategory = ZVT::Memory::registerCategory("internal/BaseThreadPool", 0);
uint32_t g_threadCategory = ZVT::Memory::registerCategory("internal/ZvtThread", 0);

// The standard heap keeps its greatest element on top, so this inverted order brings out the
// smallest priority number first, then the smallest order. Entries (2, 0), (1, 5) and (1, 3) leave
// as (1, 3), (1, 5), (2, 0). Entries equal in both come out in no promised order.
bool below(const PriorityThreadPoolData::Entry& a, const PriorityThreadPoolData::Entry& b) {
  return a.priority > b.priority || (a.priority == b.priority && a.order > b.order);
}

}  // namespace

uint32_t threadPoolCategory() { return g_poolCategory; }
uint32_t zvtThreadCategory() { return g_threadCategory; }

// ---------------------------------------------------------------------------
// ThreadVariant.

ThreadVariant& ThreadVariant::operator=(ThreadVariant&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ == kSystem) {
    system_ = std::thread();  // a still-joinable system thread ends the process
  } else {
    // Takes over the held library thread and joins it as the local goes out of scope, so the
    // assignment can block until that thread ends.
    TVQ::Thread gone(std::move(runtime_));
  }
  kind_ = other.kind_;
  system_ = std::move(other.system_);
  runtime_ = std::move(other.runtime_);
  return *this;
}

void ThreadVariant::join() {
  if (kind_ == kSystem)
    system_.join();
  else
    runtime_.join();
}

void ThreadVariant::detach() {
  if (kind_ == kSystem)
    system_.detach();
  else
    runtime_.detach();
}

// ---------------------------------------------------------------------------
// Helpers.

YieldThrottle::YieldThrottle() : last_(TVQ::getMonotonicTimeMicros()) {}

// Gives way only on a background routine, and only after interval_ microseconds since the last
// yield. On system threads it returns false at once.
bool YieldThrottle::maybeYield() {
  if (!TVQ::this_thread::isRoutine() || !TVQ::this_thread::isBackground()) return false;
  const uint64_t now = TVQ::getMonotonicTimeMicros();
  if (now - last_ < interval_) return false;
  if (!TVQ::this_thread::yield(1)) return false;
  // The clock is read again so that time spent yielded doesn't count towards the next interval.
  last_ = TVQ::getMonotonicTimeMicros();
  return true;
}

TVQ::function<void()> makeNamedThreadBody(const char* name, TVQ::function<void()> body) {
  // The name is copied into the closure, so the caller's string need not last until the thread
  // starts.
  return [copy = std::string(name != nullptr ? name : ""), body]() {
    if (!TVQ::this_thread::isRoutine()) {
      ZVT::Memory::CategoryScope category(g_threadCategory);
      ZVT::setCurrentThreadName(copy.c_str());
    }
    body();
  };
}

// ---------------------------------------------------------------------------
// Pool data.

BaseThreadPool::PoolData::PoolData()
    : useRuntime(Flag::areFlagsLoaded() && FFlag::BaseThreadPoolUseRuntime.get()) {}

ThreadPoolData::ThreadPoolData() : buffer_(std::make_unique<TVQ::function<void()>[]>(capacity_)) {}
ThreadPoolData::~ThreadPoolData() = default;

// The answer holds only while the caller keeps the pool mutex, since the spin lock is dropped
// before the push. Waiting tasks count towards the limit, running ones don't; a pool built with
// limit 0 gets the largest 64-bit value instead.
bool ThreadPoolData::canAccept(const BaseThreadPool& pool) {
  std::lock_guard<SpinMutex> lock(spin_);
  return count_ < pool.getMaxQueueSize();
}

void ThreadPoolData::push(const TVQ::function<void()>& task) {
  std::lock_guard<SpinMutex> lock(spin_);
  if (count_ + 1 > capacity_) {
    // Grows by half, as in 4, 6, 9, 13. Capacities below 3 jump to 4 because integer rounding
    // would leave 1 at 1 and 0 at 0, and the loop would never end.
    uint64_t capacity = capacity_;
    while (capacity < count_ + 1) capacity = capacity < 3 ? 4 : capacity * 3 / 2;
    auto fresh = std::make_unique<TVQ::function<void()>[]>(capacity);
    // Unwraps the ring while copying: with capacity 4, head 3 and four tasks, slots 3, 0, 1, 2
    // move to 0, 1, 2, 3. This is why head_ restarts at 0.
    for (uint64_t i = 0; i < count_; ++i) fresh[i] = std::move(buffer_[(head_ + i) % capacity_]);
    buffer_ = std::move(fresh);
    capacity_ = capacity;
    head_ = 0;
  }
  buffer_[(head_ + count_) % capacity_] = task;
  ++count_;
}

bool ThreadPoolData::tryPop(TVQ::function<void()>& task) {
  ZVT::Memory::CategoryScope category(g_poolCategory);
  std::lock_guard<SpinMutex> lock(spin_);
  if (count_ == 0) return false;
  TVQ::function<void()> front = std::move(buffer_[head_]);
  head_ = (head_ + 1) % capacity_;
  --count_;
  task = std::move(front);
  return true;
}

bool PriorityThreadPoolData::canAccept(const BaseThreadPool& pool) {
  std::lock_guard<SpinMutex> lock(spin_);
  return heap_.size() < pool.getMaxQueueSize();
}

void PriorityThreadPoolData::push(Entry entry) {
  std::lock_guard<SpinMutex> lock(spin_);
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), below);
}

bool PriorityThreadPoolData::tryPop(TVQ::function<void()>& task) {
  std::lock_guard<SpinMutex> lock(spin_);
  if (heap_.empty()) return false;
  // Moves the top entry to the back of the vector, where it can be taken and removed without
  // disturbing the rest of the heap.
  std::pop_heap(heap_.begin(), heap_.end(), below);
  task = std::move(heap_.back().task);
  heap_.pop_back();
  return true;
}

// ---------------------------------------------------------------------------
// The pool.

BaseThreadPool::BaseThreadPool(const char* name, int threadCount, uint32_t joinMode,
                               std::shared_ptr<PoolData> poolData, uint64_t maxQueueSize)
    : poolData_(std::move(poolData)),
      maxQueueSize_(maxQueueSize == 0 ? std::numeric_limits<uint64_t>::max() : maxQueueSize),
      joinMode_(joinMode) {
  // A negative count gives no workers.
  threads_.resize(static_cast<size_t>(std::max(threadCount, 0)));
  for (Entry& entry : threads_) {
    entry.data = makeSharedObject<ThreadData>();
    entry.data->useRuntime = poolData_->useRuntime;
    // The closure holds shared pointers and no pointer to the pool, which lets a detached worker
    // finish after the pool is destroyed. The name is captured as a bare pointer that a system
    // thread reads as it starts, so the string must still be valid then.
    std::shared_ptr<PoolData> pool = poolData_;
    std::shared_ptr<ThreadData> data = entry.data;
    TVQ::function<void()> body = [name, pool, data] { runWorker(name, pool, data); };
    if (poolData_->useRuntime)
      entry.thread = ThreadVariant(TVQ::Thread(name, std::move(body), 262144, 1, nullptr, 0));
    else
      entry.thread = ThreadVariant(std::thread(makeNamedThreadBody(name, std::move(body))));
  }
}

void BaseThreadPool::runWorker(const char* name, const std::shared_ptr<PoolData>& pool,
                               const std::shared_ptr<ThreadData>& data) {
  const uint32_t previousCategory = ZVT::Memory::setCurrentCategory(g_poolCategory);
  const bool plain = !data->useRuntime;
  WorkerMonitor::Record* record = nullptr;
  std::unique_ptr<WorkerMonitor::ScopedState> busy;
  if (plain) {
    record = WorkerMonitor::registerCurrentThread();
    busy = std::make_unique<WorkerMonitor::ScopedState>(record, true);
    // The thread was named as it started (makeNamedThreadBody); the
    // per-thread platform state of a pool thread is empty on Linux.
    Profiler::registerThread(name, 0);
  }
  {
    // Held while popping, testing shutdown and starting to wait, so neither a new task nor the
    // shutdown signal can slip in between unnoticed.
    TVQ::UniqueLock<TVQ::Mutex> lock(pool->mutex);
    for (;;) {
      YieldThrottle throttle;
      TVQ::function<void()> task;
      while (pool->tryPop(task)) {
        lock.unlock();
        task();
        // Destroys the task's captures before the mutex is taken again, so a destructor among them
        // may itself schedule work on this pool.
        task = nullptr;
        throttle.maybeYield();
        lock.lock();
      }
      // Reached only with an empty queue, so tasks accepted before shutdown still run.
      if (pool->shutdown) break;
      // Only a plain thread has a record; the scope does nothing without one.
      WorkerMonitor::ScopedState idle(record, false);
      pool->wake.waitUntilWithLock(lock, TVQ::getInfiniteDeadline());
    }
  }
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(data->mutex);
    // Set under the mutex the pool's destructor waits with, so its check of the flag can't miss
    // the change.
    data->done = true;
  }
  data->exitWake.notifyOne();
  if (plain) {
    Profiler::unregisterThread();
    // The busy state was built on the record, so it ends before the record is unregistered.
    busy.reset();
    WorkerMonitor::unregisterThread(record);
  }
  ZVT::Memory::setCurrentCategory(previousCategory);
}

// Mode 0 joins each worker, and so waits for all queued tasks. Modes 1 and 2 give each worker a
// limited time, then detach it; other values detach at once.
BaseThreadPool::~BaseThreadPool() {
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(poolData_->mutex);
    poolData_->shutdown = true;
    poolData_->wake.notifyAll();
  }
  if (joinMode_ == 0) {
    for (Entry& entry : threads_)
      if (entry.thread.joinable()) entry.thread.join();
  } else if (joinMode_ == 1 || joinMode_ == 2) {
    for (Entry& entry : threads_) {
      {
        TVQ::UniqueLock<TVQ::Mutex> lock(entry.data->mutex);
        // The deadline is computed afresh for each worker, 100000 microseconds ahead, so eight
        // stuck workers can hold the destructor for about 0.8 seconds. The predicate covers a
        // worker that finished before the wait began.
        entry.data->exitWake.waitUntilLocked(lock, TVQ::getMonotonicTimeMicros() + 100000,
                                             [&entry] { return entry.data->done; });
      }
      if (entry.thread.joinable()) entry.thread.detach();
    }
  } else {
    for (Entry& entry : threads_)
      if (entry.thread.joinable()) entry.thread.detach();
  }
  threads_.clear();
  poolData_.reset();
}

ThreadPool::ThreadPool(const char* name, int threadCount, uint32_t joinMode, uint64_t maxQueueSize)
    : BaseThreadPool(name, threadCount, joinMode, std::make_shared<ThreadPoolData>(),
                     maxQueueSize) {}

// Returns false, with the task not queued, when the queue is full. The pool mutex spans the check
// and the push, so concurrent callers can't exceed the limit together.
bool ThreadPool::schedule(const TVQ::function<void()>& task) {
  TVQ::UniqueLock<TVQ::Mutex> lock(poolData_->mutex);
  if (!poolData_->canAccept(*this)) return false;
  static_cast<ThreadPoolData*>(poolData_.get())->push(task);
  poolData_->wake.notifyOne();
  return true;
}

PriorityThreadPool::PriorityThreadPool(const char* name, int threadCount, uint32_t joinMode,
                                       uint64_t maxQueueSize)
    : BaseThreadPool(name, threadCount, joinMode, std::make_shared<PriorityThreadPoolData>(),
                     maxQueueSize) {}

bool PriorityThreadPool::schedule(const TVQ::function<void()>& task, uint32_t order,
                                  float priority) {
  TVQ::UniqueLock<TVQ::Mutex> lock(poolData_->mutex);
  if (!poolData_->canAccept(*this)) return false;
  // NaN and negative priorities become 0, the most urgent value: -3 runs ahead of 0.5. A NaN in
  // the heap would compare as neither before nor after anything and break its ordering.
  const float p = std::isnan(priority) ? 0.0f : std::max(priority, 0.0f);
  static_cast<PriorityThreadPoolData*>(poolData_.get())->push({task, p, order});
  poolData_->wake.notifyOne();
  return true;
}

}  // namespace ZVT
