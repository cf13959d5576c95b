// Thread pools: a fixed number of threads take tasks from one shared queue
// and run them. ZVT::ThreadPool runs tasks first in, first out;
// ZVT::PriorityThreadPool by the smallest priority (then the smallest order).
// Pool threads are kernel threads or plain system threads, chosen by a fast
// flag when the pool data is made. The join mode chooses what destruction
// does: 0 joins every thread, 1 and 2 wait up to 100 ms for each and then
// detach it, any other value detaches them all at once. Queued tasks are run
// before the workers end in every mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "base/tasks/spin_mutex.h"
#include "base/tasks/thread.h"

namespace ZVT {

// A system thread (kind 0) or a kernel thread (kind 4).
class ThreadVariant {
 public:
  static constexpr uint32_t kSystem = 0;
  static constexpr uint32_t kRuntime = 4;

  ThreadVariant() = default;
  explicit ThreadVariant(std::thread thread) : kind_(kSystem), system_(std::move(thread)) {}
  explicit ThreadVariant(TVQ::Thread thread) : kind_(kRuntime), runtime_(std::move(thread)) {}
  ThreadVariant(ThreadVariant&& other) noexcept
      : kind_(other.kind_),
        system_(std::move(other.system_)),
        runtime_(std::move(other.runtime_)) {}
  ThreadVariant& operator=(ThreadVariant&& other) noexcept;
  ThreadVariant(const ThreadVariant&) = delete;
  ThreadVariant& operator=(const ThreadVariant&) = delete;
  ~ThreadVariant() = default;

  uint32_t kind() const { return kind_; }
  bool joinable() const { return kind_ == kSystem ? system_.joinable() : runtime_.joinable(); }
  void join();
  void detach();

 private:
  uint32_t kind_ = kRuntime;
  std::thread system_;
  TVQ::Thread runtime_;
};

// Lets other routines run at most every 500 µs while a background kernel
// thread is busy.
class YieldThrottle {
 public:
  YieldThrottle();
  bool maybeYield();

 private:
  uint64_t interval_ = 500;
  uint64_t last_;
};

// Wraps a body for a system thread: names the thread (outside kernel
// routines) under the memory category "internal/ZvtThread", then runs it.
TVQ::function<void()> makeNamedThreadBody(const char* name, TVQ::function<void()> body);

// The memory categories of this file: "internal/BaseThreadPool" and
// "internal/ZvtThread".
uint32_t threadPoolCategory();
uint32_t zvtThreadCategory();

class BaseThreadPool {
 public:
  class PoolData {
   public:
    PoolData();
    virtual ~PoolData() = default;
    virtual bool canAccept(const BaseThreadPool& pool) = 0;
    virtual bool tryPop(TVQ::function<void()>& task) = 0;

    TVQ::Condition wake{"PoolWorkerWake"};
    TVQ::Mutex mutex{"PoolStateGuard"};
    bool shutdown = false;
    bool useRuntime = false;
  };

  struct ThreadData {
    TVQ::Condition exitWake{"ThreadWorkerWake"};
    TVQ::Mutex mutex{"ThreadStateGuard"};
    bool done = false;
    bool useRuntime = false;
  };

  BaseThreadPool(const char* name, int threadCount, uint32_t joinMode,
                 std::shared_ptr<PoolData> poolData, uint64_t maxQueueSize);
  virtual ~BaseThreadPool();
  BaseThreadPool(const BaseThreadPool&) = delete;
  BaseThreadPool& operator=(const BaseThreadPool&) = delete;

  uint32_t getThreadCount() const { return static_cast<uint32_t>(threads_.size()); }
  uint64_t getMaxQueueSize() const { return maxQueueSize_; }
  void wakeOne() { poolData_->wake.notifyOne(); }
  bool canAccept() { return poolData_->canAccept(*this); }

 protected:
  std::shared_ptr<PoolData> poolData_;

 private:
  struct Entry {
    ThreadVariant thread;
    std::shared_ptr<ThreadData> data;
  };
  static void runWorker(const char* name, const std::shared_ptr<PoolData>& pool,
                        const std::shared_ptr<ThreadData>& data);

  std::vector<Entry> threads_;
  uint64_t maxQueueSize_;
  uint32_t joinMode_;
};

class ThreadPoolData final : public BaseThreadPool::PoolData {
 public:
  ThreadPoolData();
  ~ThreadPoolData() override;
  bool canAccept(const BaseThreadPool& pool) override;
  bool tryPop(TVQ::function<void()>& task) override;
  void push(const TVQ::function<void()>& task);
  uint64_t capacity() const { return capacity_; }

 private:
  uint64_t capacity_ = 8;
  std::unique_ptr<TVQ::function<void()>[]> buffer_;
  uint64_t head_ = 0;
  uint64_t count_ = 0;
  SpinMutex spin_;
};

class PriorityThreadPoolData final : public BaseThreadPool::PoolData {
 public:
  struct Entry {
    TVQ::function<void()> task;
    float priority;
    uint32_t order;
  };
  bool canAccept(const BaseThreadPool& pool) override;
  bool tryPop(TVQ::function<void()>& task) override;
  void push(Entry entry);

 private:
  std::vector<Entry> heap_;
  SpinMutex spin_;
};

class ThreadPool : public BaseThreadPool {
 public:
  ThreadPool(const char* name, int threadCount, uint32_t joinMode, uint64_t maxQueueSize = 0);
  virtual bool schedule(const TVQ::function<void()>& task);
};

class PriorityThreadPool : public BaseThreadPool {
 public:
  PriorityThreadPool(const char* name, int threadCount, uint32_t joinMode,
                     uint64_t maxQueueSize = 0);
  bool schedule(const TVQ::function<void()>& task, uint32_t order, float priority);
};

}  // namespace ZVT
