/*
 * Counts the finished callbacks of a send under a mutex and parks one caller until the count
 * reaches the number handed out. The callbacks share ownership of the state with the waiter.
 * expected_ is outside the lock, so completion() must not run alongside wait().
 */
#include "telemetry/blocking_send_waiter.h"

#include <algorithm>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/shared_alloc.h"
#include "telemetry/batch_manager.h"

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
  // A negative wait counts as 0, and widening before the multiplication keeps the microseconds
  // from overflowing 32 bits.
  const uint64_t deadline =
      TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(std::max(waitMs, 0)) * 1000;
  TVQ::UniqueLock<TVQ::Mutex> lock(state_->mutex);
  const int expected = expected_;
  // In slices, so that the process's cut ends a wait in progress too.
  for (;;) {
    const int32_t cutLeftMs = telemetryWaitCutLeftMs();
    const uint64_t now = TVQ::getMonotonicTimeMicros();
    // At the cut nothing sleeps any more; completions that already ran still decide the result.
    if (cutLeftMs == 0) return state_->done >= expected && !state_->failed;
    const uint64_t slice = static_cast<uint64_t>(std::min(cutLeftMs, kTelemetryWaitCutCheckMs));
    const uint64_t until = std::min(deadline, now + slice * 1000);
    if (state_->condition.waitUntilLocked(lock, until, [&] { return state_->done >= expected; }))
      return !state_->failed;
    // Only the slice ran out, not the deadline, so the loop checks the cut again.
    if (until >= deadline) return false;
  }
}

}  // namespace ZVT::Telemetry
