#include "crashreport/hold_deadline.h"

#include <atomic>
#include <climits>

#include "platform/clock.h"

namespace crashpad {
namespace {

std::atomic<int> g_hold_ms{kClientHoldDeadlineMs};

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

}  // namespace crashpad
