// The bound of the crash path's blocking waits. The crash telemetry's
// completion waits, a waiting batch send, the batch manager's shutdown wait
// and a points post could each take seconds, and in the handler they hold
// up the telemetry of every crash after this one (they run once the client
// is answered and resumed, one crash after another). One deadline per
// crash ends them all early: kCrashPathDeadlineMs after the report's first
// data source was asked, or the report's hold deadline when that comes
// first. Once it has passed, sends still go out but nothing waits for them,
// and requests still open are aborted. A handler being ended (SIGTERM) cuts
// every crash's deadline short the same way (Telemetry::setTelemetryWaitCut,
// from the exception server's ending hook).
#pragma once

#include <cstdint>

namespace ZVT {

inline constexpr int32_t kCrashPathDeadlineMs = 10000;

// While it lives inside a report's data sources (crashpad's user-stream
// phase on this thread), every blocking telemetry wait of this thread ends
// by the crash path's deadline. Elsewhere it changes nothing.
class ScopedCrashPathDeadline {
 public:
  ScopedCrashPathDeadline();
  ~ScopedCrashPathDeadline();
  ScopedCrashPathDeadline(const ScopedCrashPathDeadline&) = delete;
  ScopedCrashPathDeadline& operator=(const ScopedCrashPathDeadline&) = delete;

 private:
  double previous_;
  bool set_ = false;
};

// `budgetMs`, cut at this thread's wait deadline and the process's cut
// (Telemetry::setTelemetryWaitCut); 0 once that has passed.
int32_t crashPathWaitMs(int32_t budgetMs);

}  // namespace ZVT
