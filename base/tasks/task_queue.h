// A task queue is a job that runs queued callables within a per-frame
// budget of task count and time. Clients add single tasks, or one "multi"
// task that splits a range of item indices over several worker entries;
// each step of the job drains the queue on one or more threads, and callers
// can wait until the queue is empty, optionally helping to drain it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/runtime/tvq_lock.h"
#include "base/runtime/unique_function.h"
#include "base/tasks/jobs.h"
#include "base/tasks/profiler.h"

namespace ZVT {

struct TaskQueueConfig {
  // How many threads may drain at once; <= 0: no limit.
  int32_t maxThreads = 0;
  // <= 0: no limit.
  int32_t maxTasksPerCycle = 0;
  double maxTimePerCycle = 0;
  // Adding tasks reschedules the job at once.
  bool wakeOnAdd = false;
  // The job ends as soon as its ZVT::TaskQueue is gone, even with tasks left.
  bool endWithOwner = false;
};

class TaskQueueImpl;

class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  using Task = unique_function<void(), 24, 8, true>;
  using MultiTask = unique_function<void(unsigned long, unsigned long), 24, 8, true>;

  TaskQueue(const char* name, const std::shared_ptr<TaskScheduler::Arbiter>& arbiter,
            TaskScheduler::JobCategory category, const TaskQueueConfig& config);
  ~TaskQueue();

  void addTasks(Task* tasks, size_t count);
  void addTask(Task task) { addTasks(&task, 1); }
  // Calls task(item, worker) for every item in [0, count) exactly once,
  // `grain` items per claim, then done once after the last item.
  void addTaskMulti(MultiTask task, Task done, uint64_t count, uint64_t grain, uint64_t workers,
                    MicroProfileTimerToken token);
  uint64_t getWorkerTaskCount(uint64_t count, uint64_t grain) const;
  void waitUntilEmpty(bool help);
  bool isEmpty() const;
  void stop();

  const std::shared_ptr<TaskQueueImpl>& impl() const { return impl_; }

 private:
  friend class TaskScheduler;
  std::shared_ptr<TaskQueueImpl> impl_;
};

// Lets another ready routine run; falls back to sched_yield when the task
// kernel had nothing to switch to.
void yieldIfNotInRoutine();

}  // namespace ZVT
