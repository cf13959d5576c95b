// The percentile report: frame times, CPU use, memory and the profiler's
// per-category frame times of a benchmark run, gathered phase by phase.
//
// The client phase tracker announces each phase (setPhase); a host frame
// loop calls sampleFrame once per frame and finishReport at the end of the
// run. Every recorded frame goes into one t-digest per metric (for the
// percentiles) and one smoothed history per metric (for the time series).
// When a phase ends, and periodically in phases that ask for it, a report
// thread writes the phase's CSV files under the run folder
// "profiling/%y%m%d-%H%M%S" (through the host's path provider only: without
// one no file is written), logs the percentiles on DFLog
// PercentileReportStats and sends them as "PhasedPercentileData" and
// "PhasedMemoryData" points; each phase entry is sent as "PhaseTransitions".
// Every profile telemetry report that goes out carries the current phase as
// "kestrum/phase" and "kestrum/phasename" (addPhaseFields).
//
// Threads: setPhase on the tracker's thread, sampleFrame and finishReport on
// the frame loop's, the report on its own thread, addPhaseFields on the
// telemetry worker's. The phase fields are read and written under
// "PercentilePhaseGuard"; the frame loop leaves the digests and histories
// alone while a report runs (it skips those frames), and every history has
// its own lock.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include "analytics/profile_telemetry.h"
#include "analytics/profile_telemetry_record.h"
#include "base/data/tdigest.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "base/runtime/system_util.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

ZVT_DECLARE_DFFLAG(GatherStatsPerFrame)
ZVT_DECLARE_DFINT(StatsGatherDurationSec)
ZVT_DECLARE_DFINT(EmaSampleRate)
ZVT_DECLARE_DFINT(EmaHalfLife)
ZVT_DECLARE_DFINT(ReportPercentileInitialDelaySec)
ZVT_DECLARE_DFINT(ReportPercentileIntervalSec)
ZVT_DECLARE_DFINT(MicroprofileResetFrames)
ZVT_DECLARE_DFFLAG(PercentileReportOnOneLine)
ZVT_DECLARE_DFFLAG(EnablePercentileTelemetry)
ZVT_DECLARE_DFINT(PercentileTelemetryHundredPercent)
ZVT_DECLARE_DFFLAG(DebugKestrumPhaseMemory)
ZVT_DECLARE_DFFLAG(TKZMicroprofilingKestrumMode)
ZVT_DECLARE_FFLAG(DebugAvatarTracking)
ZVT_DECLARE_DFSTRING(PerfPlaytestId)
ZVT_DECLARE_DFSTRING(PerfRunTeamCityId)
ZVT_DECLARE_DFLOG(PercentileReportStats)

namespace ZVT {

// An exponential moving average of the samples, recorded every `interval`
// samples into a ring of at most `capacity` values. Made disabled (alpha -1:
// samples are ignored) with capacity 1; `configure` sets it up.
template <class Sample>
class SyncEmaHistory {
 public:
  SyncEmaHistory() = default;
  SyncEmaHistory(const SyncEmaHistory&) = delete;
  SyncEmaHistory& operator=(const SyncEmaHistory&) = delete;

  // Capacity `capacity` (with room reserved) when it is above 1 and the
  // history still has capacity 1; `alpha` and `interval` as given.
  void configure(uint64_t capacity, float alpha, uint32_t interval) {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    if (capacity > 1 && capacity_ == 1) {
      capacity_ = capacity;
      ring_.reserve(capacity);
    }
    alpha_ = alpha;
    interval_ = interval;
  }

  // Smooths `x` into the average; every `interval`-th sample records the
  // average. Nothing while alpha is outside [0, 1).
  void add(Sample x) {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    if (!(alpha_ >= 0.0f && alpha_ < 1.0f)) return;
    if (!hasValue_) {
      value_ = x;
      hasValue_ = true;
    } else {
      value_ = static_cast<Sample>(alpha_ * static_cast<float>(value_) +
                                   (1.0f - alpha_) * static_cast<float>(x));
    }
    if (interval_ == 0) return;
    if (++sinceRecord_ < interval_) return;
    sinceRecord_ = 0;
    if (ring_.size() < capacity_) {
      ring_.push_back(value_);
    } else {
      ring_[position_] = value_;
      position_ = (position_ + 1) % capacity_;
    }
  }

  // The recorded values, oldest first.
  std::vector<Sample> snapshot() {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    std::vector<Sample> ordered;
    ordered.reserve(ring_.size());
    if (ring_.size() == capacity_) {
      for (uint64_t i = 0; i < ring_.size(); ++i)
        ordered.push_back(ring_[(position_ + i) % capacity_]);
    } else {
      ordered = ring_;
    }
    return ordered;
  }

  // Forgets the recorded values and the average; keeps the configuration.
  void reset() {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    ring_.clear();
    ring_.reserve(capacity_);
    position_ = 0;
    value_ = Sample();
    hasValue_ = false;
  }

  uint64_t capacity() const {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    return capacity_;
  }
  float alpha() const {
    TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
    return alpha_;
  }

 private:
  mutable TVQ::Mutex guard_{"SyncEmaAGuard"};
  uint64_t capacity_ = 1;
  uint64_t position_ = 0;
  std::vector<Sample> ring_;
  Sample value_ = Sample();
  float alpha_ = -1.0f;
  uint32_t interval_ = 0;
  uint32_t sinceRecord_ = 0;
  bool hasValue_ = false;
};

class PercentileReportStats {
 public:
  // (phase folder, file suffix): a dump of the phase's captures.
  using DumpCallback = TVQ::function<void(const std::string&, const std::string&)>;
  // The statistics restart (a new phase or the first frame).
  using ResetCallback = TVQ::function<void()>;
  // (phase folder): a phase report begins.
  using PhaseReportCallback = TVQ::function<void(const std::string&)>;
  // (folder, file name) -> the path to open.
  using PathProvider = TVQ::function<std::string(const std::string&, const std::string&)>;
  // The job id of the run's summary.
  using JobIdProvider = TVQ::function<std::string()>;

  // The phase fields as one consistent reading.
  struct PhaseState {
    int32_t currentPhase = 0;
    std::string currentPhaseName;
    int32_t pendingPhase = 0;
    std::string pendingPhaseName;
    bool phaseChangeRequested = false;
    bool reportThisPhase = false;
    bool pendingReport = false;
    int32_t checkpointCount = 0;
    // Scheduler frame numbers at the last setPhase and the last phase entry.
    int64_t phaseSetFrame = 0;
    int64_t phaseEnterFrame = 0;
  };

  // The process's report: made on first use, gone at exit.
  static PercentileReportStats& instance();
  // Requests phase `index` named `name` on the process's report; `report`
  // asks for periodic checkpoint reports in it.
  static void setPhase(uint32_t index, const char* name, bool report);

  // A report of its own (the process's one is instance()).
  PercentileReportStats();
  // Waits for a running report.
  ~PercentileReportStats();
  PercentileReportStats(const PercentileReportStats&) = delete;
  PercentileReportStats& operator=(const PercentileReportStats&) = delete;

  // What setPhase does, on this report.
  void requestPhase(uint32_t index, const char* name, bool report);
  // Once per frame, with the frame's player count.
  void sampleFrame(uint32_t playerCount);
  // Starts the current phase's report (phase 0 only settles). False when
  // the report thread could not be made: the frame after asks again.
  bool startReport();
  // Ends the run: the last report, the run summary, and waits for them.
  void finishReport();
  // "Summary.csv" and "PhaseNames.csv" of the run, with a path provider.
  void writeRunSummary();
  void setCallbacks(DumpCallback dump, ResetCallback reset, PhaseReportCallback phaseReport,
                    PathProvider pathProvider, JobIdProvider jobIdProvider);
  // With `sendNow`, writes "kestrum/phase" and "kestrum/phasename" (or
  // "unknown" without a name) through `collector`.
  void addPhaseFields(bool sendNow, Profiler::IDataCollector& collector) const;

  PhaseState phaseState() const;
  // "profiling/%y%m%d-%H%M%S" of the run's start, set by the first sample.
  std::string outputDirectory() const;
  // Whether a report thread exists (running or not yet joined).
  bool reportRunning() const { return reportThread_.joinable(); }
  // Whether the report thread has done its work (the next frame joins it).
  bool reportDone() const { return reportFinished_.load(); }
  // The digest of t-digest row `row` (MetricsSummary order).
  ThreadSafeTDigest& digest(size_t row) { return *digests_[row]; }

  // The clock sampleFrame and the report read (seconds); null puts
  // Time::nowPrecise back. For tests, before the report is made.
  using Clock = double (*)();
  static void setClockForTest(Clock clock);
  // Tests: report threads cannot be made, as when the system has none left.
  static void setReportThreadsFailForTest(bool fail);
  // Tests: waits for a running report and puts this report back as made
  // (no run folder, phase, checkpoints, samples or callbacks), so a test
  // of the process's report does not see an earlier test's run.
  void resetForTest();

 private:
  struct DigestRow;
  struct HistoryRow;

  double now() const;
  // The run's clocks and report times, from now.
  void startRunClock();
  void configureHistories();
  void enterPendingPhase(double now);
  void resetDigests();
  void recordFrame(double dt, uint32_t playerCount);
  void reportPhase();
  // Logs and sends every digest row's percentiles, appending its
  // MetricsSummary row to `summary`.
  void reportPercentiles(const PhaseState& phase, std::string& summary);
  void logSkip(int32_t phase, const char* why, double durationMs) const;
  void logPhaseMessage(const char* what, const PhaseState& phase) const;
  // Opens, writes and closes one report file through the path provider;
  // a failure is logged with the path and the error.
  bool writeReportFile(const std::string& folder, const std::string& file,
                       const std::string& content);

  std::vector<std::unique_ptr<ThreadSafeTDigest>> digests_;
  std::vector<std::unique_ptr<SyncEmaHistory<float>>> histories_;
  SyncEmaHistory<uint32_t> playerCountHistory_;
  double lastFrameTime_ = 0;
  double nextReportTime_ = 0;
  double gatherStartTime_ = 0;
  double phaseStartTime_ = 0;
  SystemUtil::ProcessStatistics processStats_;

  // The phase fields.
  mutable TVQ::Mutex phaseGuard_{"PercentilePhaseGuard"};
  PhaseState phase_;

  std::atomic<bool> reportFinished_{false};
  int32_t resetFramesLeft_ = 0;
  std::string outputDirectory_;
  std::thread reportThread_;
  DumpCallback dumpCallback_;
  ResetCallback resetCallback_;
  PhaseReportCallback phaseReportCallback_;
  PathProvider pathProvider_;
  JobIdProvider jobIdProvider_;
  std::time_t runStartTime_ = 0;
  std::time_t summaryStartTime_ = 0;
  std::map<int32_t, std::string> phaseNames_;
  SubsystemHandle<Profiler::ProfileTelemetry> telemetryHandle_;
  // addPhaseFields on the service's send signal; goes before the handle.
  Signals::ScopedConnection sendSignalConnection_;
};

}  // namespace ZVT
