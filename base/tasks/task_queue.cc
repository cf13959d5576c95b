/*
 * Keeps callables in a ring buffer and runs them from a scheduler job. Adding pushes entries under
 * mutex_ and may reschedule the job; its step calls drain, which runs each entry with the mutex
 * released, so several threads can drain at once. pending_ counts queued and running entries,
 * count_ the queued ones alone. A caller of waitUntilEmpty raises waiters_, which lifts the frame
 * budget, and is notified at the end of a run.
 */
#include "base/tasks/task_queue.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/flags/crash.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/tasks/shared_alloc.h"
#include "base/tasks/thread.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"

ZVT_FFLAG(TaskQueueMultiWorkerTaskFitsInline, false)

namespace ZVT {
namespace {

struct Entry {
  TaskQueue::Task task;
  uint32_t categoryWord = 0;
};

// One range shared by the worker entries, each claiming `grain` items at a time through nextItem.
// With count 10 and grain 4 the claims start at 0, 4 and 8, the last is cut to 2 items, and a
// claim at 12 ends the worker.
struct TaskFunctor {
  TaskQueue::MultiTask task;
  TaskQueue::Task done;
  uint64_t count;
  uint64_t grain;
  MicroProfileTimerToken token;
  std::atomic<uint64_t> nextItem{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> nextWorker{0};

  void runWorker(uint64_t worker) {
    Profiler::ScopedTimer scope(token);
    uint64_t processed = 0;
    uint64_t b = nextItem.fetch_add(grain);
    while (b < count) {
      const uint64_t e = std::min(count, b + grain);
      for (uint64_t i = b; i < e; ++i) task(i, worker);
      processed += e - b;
      b = nextItem.fetch_add(grain);
    }
    if (processed > 0) {
      const uint64_t old = completed.fetch_add(processed);
      // Workers add their totals once, at their end, so just one of them reaches count: totals of
      // 8 and 2 give 8, then 10, and the second calls done.
      if (done && old + processed == count) done();
    }
  }
};

void checkGrain(uint64_t grain) {
  if (grain == 0) ZVT::crash(CrashType::HardAssert, "TaskQueue: a grain of 0 items");
}

}  // namespace

class TaskQueueImpl final : public TaskScheduler::Job {
 public:
  TaskQueueImpl(const char* name, std::shared_ptr<TaskScheduler::Arbiter> arbiter, int32_t category,
                const TaskQueueConfig& config)
      : Job(name, std::move(arbiter), category),
        config_(config),
        ring_(std::make_unique<Entry[]>(capacity_)) {}

  bool step(StepInfo&) override {
    if (config_.endWithOwner && owner_.expired()) return false;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
      drain(lock);
    }
    if (pending_.load() != 0) return true;
    return !owner_.expired();
  }
  // Each run starts with the mark off, so onRunEnd notifies only if the last drainer has left
  // since then while someone waited.
  void onRunBegin() override { drained_.store(false); }
  void onRunEnd() override {
    if (drained_.load()) notifyWaiters_.notifyAll();
  }
  int32_t getMaxParallelism() override {
    if (budgetExhausted_.load()) return 0;
    const int32_t pending = pending_.load();
    return config_.maxThreads > 0 ? std::min(pending, config_.maxThreads) : pending;
  }

  // Running entries are still in pending_, so the cap covers threads already at work: 5 pending
  // with maxThreads 2 gives 2, and with 0 gives 5.
  int32_t limit() const {
    const int32_t pending = pending_.load();
    return config_.maxThreads > 0 ? std::min(pending, config_.maxThreads) : pending;
  }

  // Needs mutex_ held. A full ring grows by half, 8 to 12 to 18; a capacity below 3 goes to 4, as
  // 1 * 3 / 2 would stay at 1.
  void push(Entry&& entry) {
    if (count_ + 1 > capacity_) {
      uint64_t capacity = capacity_;
      while (capacity < count_ + 1) capacity = capacity < 3 ? 4 : capacity * 3 / 2;
      auto fresh = std::make_unique<Entry[]>(capacity);
      // Unrolls the ring: with head_ 6 of 8, slots 6, 7 and 0 to 5 land in 0 to 7, so head_ can
      // restart at 0.
      for (uint64_t i = 0; i < count_; ++i) fresh[i] = std::move(ring_[(head_ + i) % capacity_]);
      ring_ = std::move(fresh);
      capacity_ = capacity;
      head_ = 0;
    }
    ring_[(head_ + count_) % capacity_] = std::move(entry);
    ++count_;
  }

  // Enters and leaves with the mutex held; active_ and the budget fields change only under it.
  void drain(TVQ::UniqueLock<TVQ::Mutex>& lock) {
    Profiler::ScopedTimer scope("Systems", "process");
    if (!(active_.load() < limit() && count_ != 0)) return;
    active_.fetch_add(1);
    const uint64_t frame = TaskScheduler::getFrameCount();
    // The first drain of a new frame renews the budget; later ones in that frame share what is
    // left.
    if (frame != cycleFrame_) {
      cycleFrame_ = frame;
      cycleStart_ = ZVT::Time::now();
      remaining_ = config_.maxTasksPerCycle;
      budgetExhausted_.store(false);
    }
    double now = ZVT::Time::now();
    while (count_ != 0) {
      // A waiter must not stall on a spent budget, so the limits apply only when nobody waits.
      // Time is tested between tasks, so one long task can overrun it.
      if (waiters_.load() == 0) {
        if ((config_.maxTasksPerCycle > 0 && remaining_ == 0) ||
            now - cycleStart_ > config_.maxTimePerCycle) {
          budgetExhausted_.store(true);
          break;
        }
      }
      remaining_ -= 1;
      // Moved out before the unlock, because a push meanwhile may replace ring_ or reuse the slot.
      Entry entry = std::move(ring_[head_]);
      head_ = (head_ + 1) % capacity_;
      --count_;
      lock.unlock();
      {
        Profiler::ScopedTimer taskScope("Systems", "task()");
        const uint32_t word = ZVT::Memory::exchangeCurrentCategoryWord(entry.categoryWord);
        if (entry.task) entry.task();
        ZVT::Memory::exchangeCurrentCategoryWord(word);
      }
      lock.lock();
      // Lowered after the run, so isEmpty stays false while a task is still running.
      pending_.fetch_sub(1);
      now = ZVT::Time::now();
      entry = Entry();
    }
    if (active_.fetch_sub(1) == 1 && waiters_.load() != 0) drained_.store(true);
  }

  std::weak_ptr<TaskQueue> owner_;
  TaskQueueConfig config_;
  TVQ::Mutex mutex_{"TaskQueueImpl"};
  TVQ::Condition notifyWaiters_{"TaskQueueImpl::notifyWaiters"};
  std::atomic<int32_t> pending_{0};
  std::atomic<int32_t> active_{0};
  std::atomic<int32_t> waiters_{0};
  uint64_t cycleFrame_ = ~uint64_t{0};
  double cycleStart_ = 0;
  int32_t remaining_ = 0;
  std::atomic<bool> budgetExhausted_{false};
  std::atomic<bool> drained_{false};
  uint64_t capacity_ = 8;
  std::unique_ptr<Entry[]> ring_;
  uint64_t head_ = 0;
  uint64_t count_ = 0;
};

TaskQueue::TaskQueue(const char* name, const std::shared_ptr<TaskScheduler::Arbiter>& arbiter,
                     TaskScheduler::JobCategory category, const TaskQueueConfig& config)
    : impl_(makeSharedObject<TaskQueueImpl>(name, arbiter, category, config)) {}

TaskQueue::~TaskQueue() = default;

std::shared_ptr<TaskQueue> TaskScheduler::createTaskQueue(const char* name,
                                                          const std::shared_ptr<Arbiter>& arbiter,
                                                          JobCategory category,
                                                          const TaskQueueConfig& config) {
  std::shared_ptr<TaskQueue> queue = makeSharedObject<TaskQueue>(name, arbiter, category, config);
  // Must precede addJob: a step that finds owner_ expired and nothing pending ends the job. The
  // pointer is weak, so the job does not keep the queue alive.
  queue->impl_->owner_ = queue;
  addJob(queue->impl_);
  return queue;
}

void TaskQueue::addTasks(Task* tasks, size_t count) {
  Profiler::ScopedTimer scope("TaskQueue", "addTasks");
  const uint32_t word = ZVT::Memory::getCurrentCategoryWord();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(impl_->mutex_);
    impl_->pending_.fetch_add(static_cast<int32_t>(count));
    for (size_t i = 0; i < count; ++i) impl_->push(Entry{std::move(tasks[i]), word});
  }
  if (impl_->config_.wakeOnAdd) TaskScheduler::rescheduleJob(impl_);
}

void TaskQueue::addTaskMulti(MultiTask task, Task done, uint64_t count, uint64_t grain,
                             uint64_t workers, MicroProfileTimerToken token) {
  if (count == 0) return;
  checkGrain(grain);
  Profiler::ScopedTimer scope("Systems", "addTaskMulti");
  uint64_t n = workers;
  if (n == 0) n = getWorkerTaskCount(count, grain);
  if (n == 0) n = 1;
  Memory::CategoryScope category(TaskScheduler::memoryCategory());
  const uint32_t word = ZVT::Memory::getCurrentCategoryWord();
  auto functor = std::make_shared<TaskFunctor>();
  functor->task = std::move(task);
  functor->done = std::move(done);
  functor->count = count;
  functor->grain = grain;
  functor->token = token;
  const bool fitsInline = FFlag::TaskQueueMultiWorkerTaskFitsInline.get();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(impl_->mutex_);
    impl_->pending_.fetch_add(static_cast<int32_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      // Inline entries draw their worker index when they start to run; the others have it fixed
      // here. Either way the indices are 0 to n - 1, each used once.
      if (fitsInline) {
        impl_->push(
            Entry{[functor] { functor->runWorker(functor->nextWorker.fetch_add(1)); }, word});
      } else {
        // A record of its own: the functor, the worker index and the token.
        struct Record {
          std::shared_ptr<TaskFunctor> functor;
          uint64_t worker;
          MicroProfileTimerToken token;
        };
        auto record = std::make_unique<Record>(Record{functor, i, token});
        impl_->push(Entry{[r = std::move(record)] { r->functor->runWorker(r->worker); }, word});
      }
    }
  }
  if (impl_->config_.wakeOnAdd) TaskScheduler::rescheduleJob(impl_);
}

uint64_t TaskQueue::getWorkerTaskCount(uint64_t count, uint64_t grain) const {
  checkGrain(grain);
  // Rounds up: 10 items at grain 4 make 13 / 4 = 3 claims; with 8 workers and maxThreads 2 the
  // result is then 2.
  uint64_t n = (count + grain - 1) / grain;
  uint64_t workers = static_cast<uint64_t>(std::max(1, TaskScheduler::getWorkerCount()));
  if (impl_->config_.maxThreads > 0)
    workers = std::min<uint64_t>(workers, static_cast<uint64_t>(impl_->config_.maxThreads));
  return std::min(n, workers);
}

void TaskQueue::waitUntilEmpty(bool help) {
  Profiler::ScopedTimer scope("Systems", "waitUntilEmpty");
  TaskQueueImpl* q = impl_.get();
  if (q->pending_.load() == 0 && q->active_.load() == 0) return;
  // Raised before the reschedule, so that a drain it starts already ignores the budget.
  q->waiters_.fetch_add(1);
  if (!(help && q->config_.wakeOnAdd && !q->budgetExhausted_.load())) {
    // The helper counts as one thread: with one entry pending and none active, 1 > 0 + 1 fails and
    // the caller runs it itself.
    if (q->limit() > q->active_.load() + (help ? 1 : 0)) {
      Profiler::ScopedTimer reschedule("Systems", "reschedule");
      TaskScheduler::rescheduleJob(impl_);
    }
  }
  TVQ::UniqueLock<TVQ::Mutex> lock(q->mutex_);
  while (q->count_ != 0 || q->active_.load() != 0) {
    if (help) q->drain(lock);
    if (!help || q->active_.load() != 0) {
      Profiler::ScopedTimer sleep("Systems", "sleep");
      // Bounded: the notify comes from the job's run end, which a waiter
      // that arrived after the last drain would otherwise miss.
      const uint64_t seen = q->notifyWaiters_.getGeneration();
      if (q->count_ == 0 && q->active_.load() == 0) break;
      // drain needs the mutex to finish an entry and lower active_. The generation was read before
      // this, so a notify from here on ends the wait.
      lock.unlock();
      q->notifyWaiters_.waitFor(20000,
                                [q, seen] { return q->notifyWaiters_.getGeneration() != seen; });
      lock.lock();
    }
  }
  q->waiters_.fetch_sub(1);
}

bool TaskQueue::isEmpty() const { return impl_->pending_.load() == 0; }

void TaskQueue::stop() {
  // The copy keeps the job alive through its removal. Afterwards impl_ is null, and addTasks,
  // waitUntilEmpty and isEmpty dereference it, so the queue must not be used again.
  std::shared_ptr<TaskScheduler::Job> job = impl_->shared_from_this();
  TaskScheduler::removeJob(job, true, TaskScheduler::Task());
  impl_.reset();
}

void yieldIfNotInRoutine() {
  if (!TVQ::this_thread::isRoutine() || !TVQ::this_thread::yield()) std::this_thread::yield();
}

}  // namespace ZVT
