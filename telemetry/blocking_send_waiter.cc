#include "telemetry/blocking_send_waiter.h"

#include <algorithm>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/shared_alloc.h"

namespace ZVT::Telemetry {

struct BlockingSendWaiter::State {
  State(const char* mutexName, const char* conditionName)
      : mutex(mutexName), condition(conditionName) {}
  TVQ::Mutex mutex;
  TVQ::Condition condition;
  int done = 0;
  bool failed = false;
};

BlockingSendWaiter::BlockingSendWaiter(const char* mutexName, const char* conditionName)
    : state_(makeSharedObject<State>(mutexName, conditionName)) {}

BlockingSendWaiter::~BlockingSendWaiter() = default;

TelemetryCompletion BlockingSendWaiter::completion() {
  ++expected_;
  return [state = state_](int result) {
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(state->mutex);
      ++state->done;
      if (result == kTelemetryFailed) state->failed = true;
    }
    state->condition.notifyAll();
  };
}

bool BlockingSendWaiter::wait(int32_t waitMs) {
  const uint64_t deadline =
      TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(std::max(waitMs, 0)) * 1000;
  TVQ::UniqueLock<TVQ::Mutex> lock(state_->mutex);
  const int expected = expected_;
  const bool completed =
      state_->condition.waitUntilLocked(lock, deadline, [&] { return state_->done >= expected; });
  return completed && !state_->failed;
}

}  // namespace ZVT::Telemetry
