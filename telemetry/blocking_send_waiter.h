// Waiting for the completions of one telemetry send, for callers that must
// know whether it got through before they go on (a crash handler before it
// lets a crashed client go, an installer before it starts its work).
#pragma once

#include <cstdint>
#include <memory>

#include "base/flags/telemetry_factory.h"

namespace ZVT::Telemetry {

// Waits for the completions of one telemetry send. Each completion() is one
// callback to install before the send; wait() then parks the caller until
// every one has run or the wait's budget has passed on the monotonic clock.
// The state the callbacks touch is shared with them, so a completion that
// comes after the wait gave up touches nothing that is gone.
//
// A request that was aborted (at a deadline, say) completes too, with
// kTelemetryFailed: such a send did not get through, and wait() says so
// like a wait that ran out.
class BlockingSendWaiter {
 public:
  BlockingSendWaiter(const char* mutexName, const char* conditionName);
  ~BlockingSendWaiter();
  BlockingSendWaiter(const BlockingSendWaiter&) = delete;
  BlockingSendWaiter& operator=(const BlockingSendWaiter&) = delete;

  // A callback that counts up and wakes the waiter.
  TelemetryCompletion completion();
  // True when every callback handed out ran within `waitMs` and none of
  // them reported kTelemetryFailed.
  bool wait(int32_t waitMs);

 private:
  struct State;
  std::shared_ptr<State> state_;
  int expected_ = 0;
};

}  // namespace ZVT::Telemetry
