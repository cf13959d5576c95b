#include "analytics/client_phase_tracker.h"

#include <memory>
#include <utility>

#include "analytics/influx_points.h"
#include "analytics/points_reporter.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/tvq_lock.h"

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

struct PercentilePhase {
  TVQ::Mutex guard{"PercentilePhaseGuard"};
  std::optional<PercentileReportStats::Phase> phase;
};
PercentilePhase& percentilePhase() {
  // Never destroyed: the profiler may read it while the process exits.
  static PercentilePhase* const p = new PercentilePhase();
  return *p;
}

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

void PercentileReportStats::setPhase(uint32_t index, const char* name, bool framesReported) {
  PercentilePhase& p = percentilePhase();
  TVQ::UniqueLock<TVQ::Mutex> lock(p.guard);
  p.phase = Phase{index, name != nullptr ? name : "", framesReported};
}

std::optional<PercentileReportStats::Phase> PercentileReportStats::getPhase() {
  PercentilePhase& p = percentilePhase();
  TVQ::UniqueLock<TVQ::Mutex> lock(p.guard);
  return p.phase;
}

void PercentileReportStats::resetForTest() {
  PercentilePhase& p = percentilePhase();
  TVQ::UniqueLock<TVQ::Mutex> lock(p.guard);
  p.phase.reset();
}

KestrumClientPhaseTracker::KestrumClientPhaseTracker() : Subsystem("KestrumClientPhaseTracker") {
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
  PercentileReportStats::setPhase(phase, kPhases[phase].name, kPhases[phase].framesReported);
}

void installPhaseScopesReport() {
  std::unique_ptr<PhaseScopesReport>& report = phaseScopesReport();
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
