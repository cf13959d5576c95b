// Jobs and arbiters of the task scheduler. A job is periodic work stepped
// once per frame; every job belongs to an arbiter, which runs its jobs one
// after the other on one thread in a fixed order of categories and may
// serialise them behind its mutex. Jobs and arbiters are queued through
// fixed-size node pools and lock-free node lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"

namespace ZVT {

// A fixed array of nodes, each holding a shared reference; a lock-free free
// list (index + tag) over them and a bump index for nodes never used yet.
template <typename T>
class TaskScheduler::NodePool {
 public:
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::shared_ptr<T> ref;
  };
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  explicit NodePool(int64_t capacity)
      : capacity_(static_cast<uint32_t>(capacity < 0       ? 0
                                        : capacity > 65535 ? 65535
                                                           : capacity)) {
    nodes_ = static_cast<Node*>(
        ZVT::Memory::allocateAligned(sizeof(Node) * (capacity_ == 0 ? 1 : capacity_), 8));
    if (nodes_ == nullptr) throw std::bad_alloc();
    for (uint32_t i = 0; i < capacity_; ++i) new (&nodes_[i]) Node();
  }
  ~NodePool() {
    for (uint32_t i = 0; i < capacity_; ++i) nodes_[i].~Node();
    ZVT::Memory::deallocateAligned(nodes_);
  }
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Null when the pool is exhausted.
  Node* allocate() {
    uint64_t head = free_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t index = static_cast<uint32_t>(head);
      if (index >= capacity_) break;
      Node* next = nodes_[index].next.load(std::memory_order_relaxed);
      const uint64_t nextIndex = next != nullptr ? indexOf(next) : kNone;
      const uint64_t desired = (head & 0xFFFFFFFF00000000ull) | nextIndex;
      if (free_.compare_exchange_weak(head, desired, std::memory_order_acq_rel)) {
        nodes_[index].next.store(nullptr, std::memory_order_relaxed);
        return &nodes_[index];
      }
    }
    uint32_t i = bump_.load(std::memory_order_relaxed);
    while (i < capacity_) {
      if (bump_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) return &nodes_[i];
    }
    return nullptr;
  }

  void free(Node* node) {
    const uint32_t index = indexOf(node);
    uint64_t head = free_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t first = static_cast<uint32_t>(head);
      node->next.store(first < capacity_ ? &nodes_[first] : nullptr, std::memory_order_relaxed);
      const uint64_t desired = (((head >> 32) + 1) << 32) | index;
      if (free_.compare_exchange_weak(head, desired, std::memory_order_acq_rel)) return;
    }
  }

  uint32_t indexOf(const Node* node) const {
    return node >= nodes_ && node < nodes_ + capacity_ ? static_cast<uint32_t>(node - nodes_)
                                                       : kNone;
  }
  Node* at(uint32_t index) { return &nodes_[index]; }
  uint32_t capacity() const { return capacity_; }

 private:
  std::atomic<uint32_t> bump_{0};
  std::atomic<uint64_t> free_{kNone};
  Node* nodes_;
  uint32_t capacity_;
};

// A lock-free stack of pool nodes in one word: bits 0-15 the top index, bits
// 16-31 the count, bits 32-63 a tag.
template <typename T>
class TaskScheduler::NodeList {
 public:
  using Pool = NodePool<T>;
  using Node = typename Pool::Node;

  Node* pop(Pool& pool) {
    uint64_t head = word_.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t count = (head >> 16) & 0xFFFF;
      if (count == 0) return nullptr;
      Node* top = pool.at(static_cast<uint32_t>(head & 0xFFFF));
      Node* next = top->next.load(std::memory_order_relaxed);
      const uint64_t nextIndex = next != nullptr ? (pool.indexOf(next) & 0xFFFF) : 0;
      const uint64_t desired =
          ((((head >> 32) + 1) & 0xFFFFFFFF) << 32) | ((count - 1) << 16) | nextIndex;
      if (word_.compare_exchange_weak(head, desired, std::memory_order_acq_rel)) {
        top->next.store(nullptr, std::memory_order_relaxed);
        return top;
      }
    }
  }

  void push(Pool& pool, Node* node) {
    const uint64_t index = pool.indexOf(node) & 0xFFFF;
    uint64_t head = word_.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t count = (head >> 16) & 0xFFFF;
      const uint64_t top = head & 0xFFFF;
      node->next.store(count == 0 || top >= pool.capacity() ? nullptr : pool.at(top),
                       std::memory_order_relaxed);
      const uint64_t desired =
          ((((head >> 32) + 1) & 0xFFFFFFFF) << 32) | ((count + 1) << 16) | index;
      if (word_.compare_exchange_weak(head, desired, std::memory_order_acq_rel)) return;
    }
  }

  uint32_t size() const {
    return static_cast<uint32_t>((word_.load(std::memory_order_acquire) >> 16) & 0xFFFF);
  }
  bool empty() const { return size() == 0; }

 private:
  std::atomic<uint64_t> word_{0};
};

class TaskScheduler::Job : public std::enable_shared_from_this<TaskScheduler::Job> {
 public:
  struct StepInfo {
    double time;
    double sinceLast;
    double lastDuration;
  };

  Job(const char* name, std::shared_ptr<Arbiter> arbiter, int32_t category);
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual bool isBlocked() { return false; }
  virtual bool step(StepInfo& info) = 0;
  virtual void onRunBegin() {}
  virtual void onRunEnd() {}
  virtual void onAdded() {}
  virtual int32_t getMaxParallelism() { return 1; }
  virtual size_t getStackSize();

  const std::string& getName() const { return name_; }
  const std::shared_ptr<Arbiter>& getArbiter() const { return arbiter_; }
  int32_t getCategory() const { return category_; }
  const char* getLabel() const { return label_.c_str(); }
  MicroProfileTimerToken getToken() const { return token_; }
  bool isRunning() const { return running_; }
  bool isStopped() const { return stopped_.load(std::memory_order_acquire); }
  bool isAdded() const { return added_.load(std::memory_order_acquire); }
  double getStartTime() const { return startTime_; }

  double getAverageDuration() const { return durationAverage_.mean; }
  double getAverageInterval() const;
  double getAverageDutyCycle() const;
  double getAverageStepsPerSecond() const;
  double getRawStepsPerSecond() const;

  int32_t addHold();
  void dropHold();
  bool waitForHolds(TVQ::UniqueLock<TVQ::Mutex>& lock, uint64_t micros);
  int32_t getHoldCount() const { return holdCount_; }
  template <typename F, typename A>
  void runAndWake(F&& f, A&& argument) {
    f(std::forward<A>(argument));
    jobCondition_.notifyOne();
  }
  // Wakes a run that waits for isBlocked to turn false.
  void notifyUnblocked() { jobCondition_.notifyAll(); }

 private:
  friend class TaskScheduler;
  friend class TaskSchedulerImpl;
  friend class Arbiter;

  // Runs the job once; false when the reference was dropped (job ended).
  static bool run(Arbiter* arbiter, std::shared_ptr<Job>& ref);
  void stepOnce();
  void stop(bool wait);

  std::string name_;
  std::shared_ptr<Arbiter> arbiter_;
  int32_t category_;
  double startTime_ = 0;
  double stopTime_ = 0;
  bool running_ = false;
  double previousStartTime_ = 0;
  double lastDuration_ = 0;
  double waitTime_ = 0;
  MovingAverage durationAverage_;
  double lastRunTime_;
  bool intervalFirst_ = true;
  MovingAverage intervalAverage_;
  int32_t holdCount_ = 0;
  bool holdWaiting_ = false;
  TVQ::Condition holdCondition_;
  std::string label_;
  MicroProfileTimerToken token_ = 0;
  TVQ::Mutex mutex_;
  TVQ::Condition jobCondition_;
  std::atomic<bool> reschedulePending_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> added_{false};
};

class TaskScheduler::Arbiter {
 public:
  using JobPool = NodePool<Job>;
  using JobList = NodeList<Job>;

  Arbiter();
  virtual ~Arbiter();
  Arbiter(const Arbiter&) = delete;
  Arbiter& operator=(const Arbiter&) = delete;

  virtual bool isSerial() { return true; }
  virtual bool isBackgroundLoad() { return false; }
  virtual void onLock() {}
  virtual void onLocked() {}
  virtual uint64_t acquire();
  virtual void release(uint64_t) {}
  virtual void onUnlock() {}
  virtual const std::string& getName() const = 0;

  size_t getStackSize() const { return stackSize_.load(std::memory_order_relaxed); }
  double getFrameStartTime() const {
    TVQ::UniqueLock<TVQ::Mutex> lock(frameMutex_);
    return frameStartTime_;
  }
  double getAverageSpan() const {
    TVQ::UniqueLock<TVQ::Mutex> lock(frameMutex_);
    return spanAverage_.mean;
  }
  struct FrameCounters {
    uint64_t onTimeFrames;
    uint64_t lateFrames;
    double onTimeMs;
    double lateMs;
  };
  FrameCounters takeFrameCounters();

  // Queues `job` on its pending list; only when this is the job's arbiter.
  void queueJob(const std::shared_ptr<Job>& job);
  // Moves every pending job to the ready lists.
  void moveToReady();
  // Runs the arbiter once (given its node's reference); false when nothing
  // but that reference kept it alive (it is dropped then).
  static bool run(std::shared_ptr<Arbiter>& ref);

  // Marks the calling thread as inside a blocking call, where locking an
  // arbiter is a fatal error.
  static void setInBlockingCall(bool inside);

  class Lock {
   public:
    explicit Lock(Arbiter* arbiter);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Arbiter* arbiter_;
  };
  class Acquisition {
   public:
    explicit Acquisition(Arbiter* arbiter) : arbiter_(arbiter), token_(arbiter->acquire()) {}
    ~Acquisition() { arbiter_->release(token_); }
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

   private:
    Arbiter* arbiter_;
    uint64_t token_;
  };

 private:
  friend class Job;
  void lockForRun();
  void unlockForRun();
  void runCategory(int category);
  void updateFrameStatistics();
  void noteJobRun(const Job& job);

  TVQ::Mutex mutex_;
  JobPool jobPool_;
  JobList pending_[kCategoryCount];
  JobList ready_[kCategoryCount];

 public:
  std::atomic<bool> queued{false};

 private:
  std::atomic<uint64_t> stackSize_{65536};
  // The frame's span: the jobs of an arbiter that is not serial note their
  // runs at once, while the arbiter's own step closes the frame.
  mutable TVQ::Mutex frameMutex_;
  double earliestStart_ = std::numeric_limits<double>::max();
  double latestStop_ = -std::numeric_limits<double>::max();
  MovingAverage spanAverage_;
  double frameStartTime_ = -std::numeric_limits<double>::max();
  double totalJobWait_ = 0;
  std::atomic<uint64_t> onTimeFrames_{0};
  std::atomic<uint64_t> lateFrames_{0};
  std::atomic<double> onTimeMs_{0};
  std::atomic<double> lateMs_{0};
};

class TaskScheduler::DefaultArbiter final : public TaskScheduler::Arbiter {
 public:
  DefaultArbiter() : name_("DefaultArbiter") {}
  bool isSerial() override { return false; }
  const std::string& getName() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace ZVT
