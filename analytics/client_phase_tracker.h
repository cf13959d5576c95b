// Benchmark phases of automated client runs (set-up, joining, loading, the
// measured steady phase, disconnection) and the services that follow them.
//
// `ZVT::KestrumClientPhaseTracker` passes each phase change to its listeners
// in the order they were added; its first listener tells the percentile
// report which phase is running. `installPhaseScopesReport` adds a listener
// that, at each new phase, reports the profiler scope figures gathered so far
// as "scopes" points and flushes the points reporter. Tracking is on only
// with DFFlag::DebugEnablePhaseTracking or DFFlag::DebugEnableClientPhaseTracking;
// with the defaults nothing is tracked.
//
// Meant for the client's main thread: none of these objects takes a lock of
// its own (the percentile report keeps the phase under its own lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/subsystem.h"
#include "base/tasks/function.h"

ZVT_DECLARE_DFFLAG(DebugEnablePhaseTracking)
ZVT_DECLARE_DFFLAG(DebugEnableClientPhaseTracking)

namespace ZVT {

// The client phases.
inline constexpr uint32_t kClientPhaseSetup = 0;
inline constexpr uint32_t kClientPhaseJoining = 1;
inline constexpr uint32_t kClientPhaseLoading = 2;
inline constexpr uint32_t kClientPhaseSteady = 3;
inline constexpr uint32_t kClientPhaseDisconnected = 4;

// Where the tracker's phases go: the percentile report (above this
// library) installs itself at static initialisation. Null drops them.
// Called on the tracker's thread with the phase, its name (a constant text)
// and whether its frames are reported.
using PercentilePhaseSink = void (*)(uint32_t index, const char* name, bool framesReported);
void setPercentilePhaseSink(PercentilePhaseSink sink);
PercentilePhaseSink getPercentilePhaseSink();

// The process-wide tracker, reached through `KestrumClientPhaseTracker::get()`:
// made at the first acquisition, it outlives its handles (its listeners are
// added once per process) and goes at the subsystems' shutdown.
class KestrumClientPhaseTracker : public Subsystem<KestrumClientPhaseTracker, false> {
 public:
  using Listener = TVQ::function<void(uint32_t)>;

  // With tracking on, `forwardPhaseToPercentileReport` is the first listener.
  KestrumClientPhaseTracker();
  ~KestrumClientPhaseTracker() = default;

  // Either tracking flag on (and the flags loaded).
  static bool isTrackingEnabled();

  // Appends the listener while tracking is on; otherwise nothing.
  void addListener(Listener listener);
  // While tracking is on, calls every listener with the phase, in order. A
  // listener without a callable throws std::bad_function_call.
  void changePhase(uint32_t phase);
  size_t listenerCount() const { return listeners_.size(); }

 private:
  std::vector<Listener> listeners_;
};

// Phases 0 to 4 go to the percentile phase sink with their name and whether
// their frames are reported; other values, or no sink, are ignored.
void forwardPhaseToPercentileReport(uint32_t phase);

// One profiler scope's figures, as the phase scopes report sends them.
struct PhaseScopeRecord {
  std::string scope;
  std::string group;
  int32_t count = 0;
  float average = 0;
  float max = 0;
};

// Replaces the process-wide phase scopes report with a new empty one; the
// first call of the process also adds `reportScopesOnPhaseChange` to the
// phase tracker (taken through its handle).
void installPhaseScopesReport();
// Adds a record to the installed report (the profiler's feed); nothing
// without one.
void addPhaseScopeRecord(PhaseScopeRecord record);
// At a phase other than the last one seen (0 at first): one "scopes" point
// per record, then PointsReporter::flushNow, also without records. Nothing
// without an installed report.
void reportScopesOnPhaseChange(uint32_t phase);

}  // namespace ZVT
