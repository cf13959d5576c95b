/*
 * Turns hold lengths into absolute moments on the raw monotonic clock, so copies of a deadline
 * expire together. The hold length is process-wide; the current phase belongs to one thread.
 */
#include "crashreport/hold_deadline.h"

#include <atomic>
#include <climits>

#include "platform/clock.h"

namespace crashpad {
namespace {

std::atomic<int> g_hold_ms{kClientHoldDeadlineMs};
thread_local const UserStreamPhase* t_phase = nullptr;

}  // namespace

int ClientHoldDeadlineMs() { return g_hold_ms.load(std::memory_order_relaxed); }

void SetClientHoldDeadlineMsForTesting(int ms) {
  g_hold_ms.store(ms < 0 ? kClientHoldDeadlineMs : ms, std::memory_order_relaxed);
}

HoldDeadline HoldDeadline::ForRequestTakenNow() { return FromNow(ClientHoldDeadlineMs()); }

HoldDeadline HoldDeadline::FromNow(long ms) {
  return HoldDeadline(ZVT::platform::rawMonotonicMillis() + ms);
}

HoldDeadline HoldDeadline::Never() { return HoldDeadline(LONG_MAX); }

bool HoldDeadline::passed() const { return ZVT::platform::rawMonotonicMillis() >= atMs_; }

long HoldDeadline::remainingMs() const {
  // Without this, Never would give LONG_MAX less the clock's reading.
  if (atMs_ == LONG_MAX) return LONG_MAX;
  const long left = atMs_ - ZVT::platform::rawMonotonicMillis();
  return left > 0 ? left : 0;
}

const UserStreamPhase* CurrentUserStreamPhase() { return t_phase; }

ScopedUserStreamPhase::ScopedUserStreamPhase(const HoldDeadline& deadline)
    : phase_{deadline, ZVT::platform::rawMonotonicMillis()}, previous_(t_phase) {
  t_phase = &phase_;
}

// Brings back the outer phase, if any. Nested scopes must end in reverse order on their own
// thread, or t_phase would point into a destroyed object.
ScopedUserStreamPhase::~ScopedUserStreamPhase() { t_phase = previous_; }

}  // namespace crashpad
