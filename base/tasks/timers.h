// Timers call a function once after a delay, or again and again at a fixed
// interval or on a growing back-off schedule. Every timer lives in one
// schedule of the process-wide ZVT::TimerManager; its ticker job runs the
// due callbacks each time the task scheduler steps it, so nothing fires
// between two steps. A ZVT::Timer shares the timer's state with the schedule:
// dropping every handle does not cancel a scheduled timer.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "base/tasks/jobs.h"

namespace ZVT {

// A back-off policy and its running state (delays in milliseconds).
struct RetryBackoff {
  uint32_t baseDelayMs = 500;
  uint32_t maxDelayMs = 5000;
  uint32_t multiplier = 2;
  uint32_t jitterMs = 250;
  uint32_t flatAttempts = 0;
  uint32_t totalBudgetMs = 30000;
  uint32_t attempt = 0;
  uint32_t factor = 1;
  uint32_t elapsedMs = 0;
  double multiplierF = 2.0;
  double factorF = 1.0;

  // The next delay; 0 when this cycle's budget is used up.
  uint32_t nextDelay();
  // Starts a new cycle.
  void restart();
};

class Timer;

struct TimerData {
  uint8_t repeating = 0;
  uint8_t fired = 0;
  TVQ::function<void(Timer&)> callback;
  double interval = 0;
  double due = 0;
  uint8_t hasBackoff = 0;
  RetryBackoff backoff;
};

class Timer {
 public:
  using Callback = TVQ::function<void(Timer&)>;

  Timer() = default;
  Timer(Callback callback, double intervalSeconds);
  Timer(Callback callback, const RetryBackoff& policy);
  explicit Timer(std::shared_ptr<TimerData> data) : data_(std::move(data)) {}

  static Timer createOneShot(Callback callback, double intervalSeconds);
  static Timer createRepeating(Callback callback, double intervalSeconds, int startImmediately);
  static Timer createRepeating(Callback callback, const RetryBackoff& policy, int startImmediately);

  bool isSet() const { return data_ != nullptr; }
  bool isIdle() const;
  bool hasFired() const;
  // True when the timer had not fired since it was last scheduled.
  bool cancel();

  const std::shared_ptr<TimerData>& data() const { return data_; }

 private:
  std::shared_ptr<TimerData> data_;
};

class TimerTickerJob final : public TaskScheduler::Job {
 public:
  TimerTickerJob();
  bool step(StepInfo& info) override;
};

class TimerManager {
 public:
  static TimerManager& instance();

  void schedule(const std::shared_ptr<TimerData>& timer, bool repeating, int startImmediately);
  void processExpired();
  static double now();
  bool isScheduleOrdered();

  bool isIdle(const std::shared_ptr<TimerData>& timer);
  bool hasFired(const std::shared_ptr<TimerData>& timer);
  bool cancel(const std::shared_ptr<TimerData>& timer);
  // Callbacks that threw or were empty (they are logged and skipped).
  uint64_t failedCallbacks() const { return failed_.load(std::memory_order_relaxed); }

 private:
  TimerManager();
  ~TimerManager();

  struct Order {
    bool operator()(const std::shared_ptr<TimerData>& a,
                    const std::shared_ptr<TimerData>& b) const {
      if (a->due != b->due) return a->due < b->due;
      return a.get() < b.get();
    }
  };

  static void advance(TimerData& timer, double now);

  TVQ::Mutex mutex_{"SimpleTimerMutex"};
  std::set<std::shared_ptr<TimerData>, Order> schedule_;
  std::shared_ptr<TimerTickerJob> ticker_;
  std::atomic<uint64_t> failed_{0};
};

}  // namespace ZVT
