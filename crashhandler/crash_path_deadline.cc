#include "crashhandler/crash_path_deadline.h"

#include <algorithm>

#include "base/runtime/time.h"
#include "crashreport/hold_deadline.h"
#include "platform/clock.h"
#include "telemetry/batch_manager.h"

namespace ZVT {
namespace {

double nowMs() { return Time::now() * 1000.0; }

}  // namespace

ScopedCrashPathDeadline::ScopedCrashPathDeadline()
    : previous_(Telemetry::getTelemetryWaitDeadline()) {
  const crashpad::UserStreamPhase* phase = crashpad::CurrentUserStreamPhase();
  if (phase == nullptr) return;
  // The phase counts on the raw monotonic clock, the telemetry on its own:
  // what is left carries over.
  const long elapsed = platform::rawMonotonicMillis() - phase->startedAtMs;
  const long left =
      std::min<long>(std::max(0L, kCrashPathDeadlineMs - elapsed), phase->deadline.remainingMs());
  // A deadline of 0 means none to the telemetry: one already passed is a
  // moment just behind.
  Telemetry::setTelemetryWaitDeadline(left > 0 ? nowMs() + static_cast<double>(left) : nowMs() - 1);
  set_ = true;
}

ScopedCrashPathDeadline::~ScopedCrashPathDeadline() {
  if (set_) Telemetry::setTelemetryWaitDeadline(previous_);
}

int32_t crashPathWaitMs(int32_t budgetMs) {
  double left = static_cast<double>(std::max(budgetMs, 0));
  const double deadline = Telemetry::effectiveTelemetryWaitDeadline();
  if (deadline > 0) left = std::min(left, deadline - nowMs());
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

}  // namespace ZVT
