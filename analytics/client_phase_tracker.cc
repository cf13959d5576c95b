/*
 * Hands numbered benchmark phases to a list of listeners, two of which feed a percentile sink and
 * a report of scope figures. changePhase checks the flags, then runs the listeners one after
 * another on the calling thread. Records wait in the process-wide report until a phase unlike the
 * last one arrives, and they stay there afterwards, so a further phase sends them again; a new
 * installation starts with none.
 */
#include "analytics/client_phase_tracker.h"

#include <atomic>
#include <memory>
#include <utility>

#include "analytics/influx_points.h"
#include "analytics/points_reporter.h"
#include "base/flags/flags_loaded.h"

ZVT_DFFLAG(DebugEnablePhaseTracking, false)
ZVT_DFFLAG(DebugEnableClientPhaseTracking, false)

namespace ZVT {

namespace {

struct PhaseInfo {
  const char* name;
  bool framesReported;
};
constexpr PhaseInfo kPhases[] = {
    {"Setup", false}, {"Joining", false},     {"Loading", false},
    {"Steady", true}, {"Disconnected", true},
};

// Null from constant initialisation, so a sink set by another file's static initialiser is not
// overwritten when this file's own statics are set up.
std::atomic<PercentilePhaseSink> g_percentilePhaseSink{nullptr};

// The process-wide phase scopes report.
struct PhaseScopesReport {
  std::vector<PhaseScopeRecord> records;
  uint32_t lastPhase = 0;
};
std::unique_ptr<PhaseScopesReport>& phaseScopesReport() {
  static std::unique_ptr<PhaseScopesReport> report;
  return report;
}

}  // namespace

void setPercentilePhaseSink(PercentilePhaseSink sink) { g_percentilePhaseSink.store(sink); }
PercentilePhaseSink getPercentilePhaseSink() { return g_percentilePhaseSink.load(); }

KestrumClientPhaseTracker::KestrumClientPhaseTracker() : Subsystem("KestrumClientPhaseTracker") {
  // The flags are read at construction: a tracker built while tracking is off does not gain this
  // listener when a flag is turned on later.
  if (isTrackingEnabled()) listeners_.emplace_back(&forwardPhaseToPercentileReport);
}

bool KestrumClientPhaseTracker::isTrackingEnabled() {
  return Flag::areFlagsLoaded() &&
         (DFFlag::DebugEnablePhaseTracking.get() || DFFlag::DebugEnableClientPhaseTracking.get());
}

void KestrumClientPhaseTracker::addListener(Listener listener) {
  if (isTrackingEnabled()) listeners_.push_back(std::move(listener));
}

void KestrumClientPhaseTracker::changePhase(uint32_t phase) {
  if (!isTrackingEnabled()) return;
  for (const Listener& listener : listeners_) listener(phase);
}

void forwardPhaseToPercentileReport(uint32_t phase) {
  if (phase >= std::size(kPhases)) return;
  // One load into a local, so the null test and the call use the same pointer even if the sink is
  // replaced in between.
  if (const PercentilePhaseSink sink = g_percentilePhaseSink.load())
    sink(phase, kPhases[phase].name, kPhases[phase].framesReported);
}

void installPhaseScopesReport() {
  std::unique_ptr<PhaseScopesReport>& report = phaseScopesReport();
  // The pointer is null only until the first installation, so the listener is added at most once
  // however often the report is replaced.
  if (report == nullptr) {
    SubsystemHandle<KestrumClientPhaseTracker> tracker = KestrumClientPhaseTracker::get();
    tracker->addListener(&reportScopesOnPhaseChange);
  }
  report = std::make_unique<PhaseScopesReport>();
}

void addPhaseScopeRecord(PhaseScopeRecord record) {
  if (std::unique_ptr<PhaseScopesReport>& report = phaseScopesReport())
    report->records.push_back(std::move(record));
}

void reportScopesOnPhaseChange(uint32_t phase) {
  PhaseScopesReport* report = phaseScopesReport().get();
  if (report == nullptr || phase == report->lastPhase) return;
  report->lastPhase = phase;
  for (const PhaseScopeRecord& record : report->records) {
    Analytics::InfluxDb::Points point(-1, Analytics::InfluxDb::kPointEvent);
    point.addPoint("group", record.group);
    point.addPoint("scope", record.scope);
    point.addPoint("average", static_cast<double>(record.average));
    point.addPoint("max", static_cast<double>(record.max));
    point.addPoint("count", static_cast<int>(record.count));
    point.report("scopes", 10000, false);
  }
  Analytics::InfluxDb::PointsReporter::flushNow();
}

}  // namespace ZVT
