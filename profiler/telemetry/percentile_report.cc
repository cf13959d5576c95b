/*
 * Gathers per-frame timings, memory and player counts of a run and turns each phase into CSV
 * files, log lines and telemetry points. sampleFrame drives it: it sets up on the first frame,
 * waits out a delay, records frames, and starts a report when a phase change or the interval asks
 * for one. reportPhase then runs on its own thread while sampleFrame skips frames, which keeps the
 * two off the same histories and process figures. After the join a few more frames are skipped,
 * and the last of them enters the requested phase. phaseGuard_ covers the phase state.
 */
#include "profiler/telemetry/percentile_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <system_error>
#include <utility>

#include "analytics/client_phase_tracker.h"
#include "analytics/influx_points.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "profiler/telemetry/profile_telemetry_service.h"
#include "profiler/telemetry/telemetry_data.h"

// Master switch: while it is off, sampleFrame returns before it touches any state, so no run
// folder is chosen and no phase is entered.
ZVT_DFFLAG(GatherStatsPerFrame, false)
ZVT_DFINT(StatsGatherDurationSec, 1200)
ZVT_DFINT(EmaSampleRate, 60)
ZVT_DFINT(EmaHalfLife, 25)
ZVT_DFINT(ReportPercentileInitialDelaySec, 10)
ZVT_DFINT(ReportPercentileIntervalSec, 120)
ZVT_DFINT(MicroprofileResetFrames, 4)
ZVT_DFFLAG(PercentileReportOnOneLine, false)
ZVT_DFFLAG(EnablePercentileTelemetry, false)
ZVT_DFINT(PercentileTelemetryHundredPercent, 10000)
ZVT_DFFLAG(DebugKestrumPhaseMemory, false)
ZVT_DFFLAG(TKZMicroprofilingKestrumMode, false)
ZVT_FFLAG(DebugAvatarTracking, false)
ZVT_DFLOG(PercentileReportStats, 0, 6)

namespace ZVT {

namespace {

// The t-digest rows, in MetricsSummary order; the last two only while
// FFlag DebugAvatarTracking is on.
constexpr const char* kDigestNames[] = {
    "HeartbeatFrameTime",    "CPU usage",           "Physics.Stepped time", "Physics time",
    "Render.Prepare time",   "Render time",         "Script time",          "Script.GC time",
    "Script.Animation time", "Script.Network time", "Script.Gameplay time", "Network time",
    "Humanoid time",         "Animation time",
};
constexpr size_t kDigestCount = std::size(kDigestNames);
// Rows 12 and 13 are the avatar rows; code that leaves them out loops up to this index, so they
// must stay last.
constexpr size_t kAvatarDigestFirst = 12;

// The float history rows, in MetricsDetail order: the digests' metrics (the
// first as frames per second), then memory; "Player count" (unsigned)
// follows memory, then the avatar rows.
constexpr const char* kHistoryNames[] = {
    "HeartbeatFps",          "CPU usage",           "Physics.Stepped time", "Physics time",
    "Render.Prepare time",   "Render time",         "Script time",          "Script.GC time",
    "Script.Animation time", "Script.Network time", "Script.Gameplay time", "Network time",
    "Memory usage",          "Humanoid time",       "Animation time",
};
constexpr size_t kHistoryCount = std::size(kHistoryNames);
constexpr size_t kMemoryHistory = 12;
// One higher than kAvatarDigestFirst, because memory takes row 12 here and has no digest. Rows 0
// to 11 share their index with the digests, which recordFrame relies on.
constexpr size_t kAvatarHistoryFirst = 13;

// Positions in this list are the indexes of p[] in reportPercentiles: p[0] is P0, p[4] is P50 and
// p[7] is P100. A new percentile means changing the keys, the log formats and the CSV columns
// there too.
constexpr int kPercents[] = {0, 5, 10, 20, 50, 90, 99, 100};

// Null selects Time::nowPrecise; see now().
std::atomic<PercentileReportStats::Clock> g_percentileClock{nullptr};
// Makes startReport throw the error a failed std::thread constructor gives, so the retry path can
// be exercised.
std::atomic<bool> g_reportThreadsFail{false};

// Asked anew at each use, and false until the flags are loaded. The avatar rows exist either way;
// this decides whether they are filled, reset and reported.
bool avatarTracking() { return Flag::areFlagsLoaded() && FFlag::DebugAvatarTracking.get(); }

// The channel is on when the low byte of its value is not 0.
bool percentileLogOn() {
  return (__atomic_load_n(&DFLog::PercentileReportStats.value, __ATOMIC_RELAXED) & 0xFF) != 0;
}

void logReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logReport(const char* format, ...) {
  // Leaves before any formatting, so a switched-off channel costs little on the per-frame paths.
  if (!percentileLogOn()) return;
  va_list args;
  va_start(args, format);
  FLog::vlogPrintf(DFLog::PercentileReportStats.value, DFLog::PercentileReportStats.name, format,
                   args);
  va_end(args);
}

int64_t schedulerFrame() { return static_cast<int64_t>(TaskScheduler::getFrameCount()); }

// Calendar time in local time as "%y/%m/%d %H:%M:%S".
std::string calendarText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

// "%d:%02d:%02d" of the whole seconds between two calendar times.
std::string durationText(std::time_t from, std::time_t to) {
  // Hours are not wrapped into days: 3725 seconds give "1:02:05" and 90000 give "25:00:00".
  const auto s = static_cast<uint32_t>(static_cast<int64_t>(std::difftime(to, from)));
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return text;
}

std::string printfText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and goes to the heap for long texts alone. vsnprintf returns
// the length without the terminator, so 255 characters still fit and 256 take the second pass. A
// formatting error gives an empty string.
std::string printfText(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass needs its own copy; both return paths have
  // to end it.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // One extra character gives vsnprintf room for its terminator; the resize after it drops that
    // again.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

// The tracker's phases reach the process's report through the sink.
const bool g_percentileSinkInstalled = [] {
  // Runs at static initialisation and hands over just a function pointer. The report object itself
  // is built later, at the first call of instance().
  setPercentilePhaseSink(&PercentileReportStats::setPhase);
  return true;
}();

}  // namespace

PercentileReportStats& PercentileReportStats::instance() {
  static PercentileReportStats report;
  return report;
}

void PercentileReportStats::setPhase(uint32_t index, const char* name, bool report) {
  instance().requestPhase(index, name, report);
}

void PercentileReportStats::setClockForTest(Clock clock) { g_percentileClock.store(clock); }

void PercentileReportStats::setReportThreadsFailForTest(bool fail) {
  g_reportThreadsFail.store(fail);
}

double PercentileReportStats::now() const {
  const Clock clock = g_percentileClock.load();
  return clock != nullptr ? clock() : Time::nowPrecise();
}

// Creates every row, avatar rows included, so the flag can be turned on later without a missing
// row. The histories get their capacity from configureHistories on the first sampled frame, not
// here.
PercentileReportStats::PercentileReportStats()
    : telemetryHandle_(Profiler::ProfileTelemetry::get()) {
  digests_.reserve(kDigestCount);
  for (size_t i = 0; i < kDigestCount; ++i)
    digests_.push_back(std::make_unique<ThreadSafeTDigest>(-1, 100.0));
  histories_.reserve(kHistoryCount);
  for (size_t i = 0; i < kHistoryCount; ++i)
    histories_.push_back(std::make_unique<SyncEmaHistory<float>>());
  startRunClock();
  const bool loaded = Flag::areFlagsLoaded();
  // Only the service has the send signal; the face's least form has none.
  if (auto* service = dynamic_cast<Profiler::ProfileTelemetryService*>(telemetryHandle_.get())) {
    // The handler captures this and runs whenever the service signals a send. It passes on whether
    // the low byte of the context's flags is 1, and addPhaseFields writes nothing otherwise.
    sendSignalConnection_ = service->getSendSignal().connect(
        [this](Profiler::ProfileTelemetrySendContext* const& context) {
          if (context != nullptr && context->collector != nullptr)
            addPhaseFields((context->flags & 0xFF) == 1, *context->collector);
        });
  }
  if (loaded) {
    if (const std::string id = DFString::PerfPlaytestId.value(); !id.empty())
      logReport("[DFLog::PercentileReportStats] DFString::PerfPlaytestId: %s", id.c_str());
    if (const std::string id = DFString::PerfRunTeamCityId.value(); !id.empty())
      logReport("[DFLog::PercentileReportStats] DFString::PerfRunTeamCityId: %s", id.c_str());
  }
}

// Starts the timing of a run; the constructor and resetForTest both use it. Before the flags are
// loaded, it takes the same numbers as their defaults: a start at 100 s gives recording from 110 s
// and the first interval report after 220 s.
void PercentileReportStats::startRunClock() {
  const double start = now();
  const bool loaded = Flag::areFlagsLoaded();
  nextReportTime_ = start + (loaded ? DFInt::ReportPercentileIntervalSec.get() : 120);
  gatherStartTime_ = start + (loaded ? DFInt::ReportPercentileInitialDelaySec.get() : 10);
  phaseStartTime_ = start;
  runStartTime_ = std::time(nullptr);
  summaryStartTime_ = runStartTime_;
}

void PercentileReportStats::resetForTest() {
  // Has to come first, since a running report still reads and resets the rows replaced below.
  if (reportThread_.joinable()) reportThread_.join();
  reportFinished_.store(false);
  for (auto& digest : digests_) digest->reset();
  // A history's capacity is set once: new ones take the next run's.
  for (auto& history : histories_) history = std::make_unique<SyncEmaHistory<float>>();
  playerCountHistory_.reset();
  // Zero marks a run without frames, so the next sampleFrame does the first-frame setup again and
  // configures the new histories.
  lastFrameTime_ = 0;
  processStats_ = SystemUtil::ProcessStatistics();
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
    phase_ = PhaseState();
  }
  resetFramesLeft_ = 0;
  outputDirectory_.clear();
  dumpCallback_ = nullptr;
  resetCallback_ = nullptr;
  phaseReportCallback_ = nullptr;
  pathProvider_ = nullptr;
  jobIdProvider_ = nullptr;
  phaseNames_.clear();
  startRunClock();
}

PercentileReportStats::~PercentileReportStats() {
  // Destroying a std::thread that is still joinable ends the process, and the thread works on this
  // object's members.
  if (reportThread_.joinable()) reportThread_.join();
}

// Gives a copy, so callers can test and log several fields that belong together without holding
// the guard.
PercentileReportStats::PhaseState PercentileReportStats::phaseState() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
  return phase_;
}

std::string PercentileReportStats::outputDirectory() const { return outputDirectory_; }

// Both differences count scheduler frames: at frame 500, with the phase set at 480 and entered at
// 200, they are 20 and 300.
void PercentileReportStats::logPhaseMessage(const char* what, const PhaseState& phase) const {
  const int64_t frame = schedulerFrame();
  logReport(
      "[DFLog::PercentileReportStats] Phase%d %s, current cycle count: %ld, phase set cycle count: "
      "%ld, phase set diff: %ld, phase enter cycle count: %ld, phase enter diff: %ld",
      phase.currentPhase, what, static_cast<long>(frame), static_cast<long>(phase.phaseSetFrame),
      static_cast<long>(frame - phase.phaseSetFrame), static_cast<long>(phase.phaseEnterFrame),
      static_cast<long>(frame - phase.phaseEnterFrame));
}

void PercentileReportStats::logSkip(int32_t phase, const char* why, double durationMs) const {
  logReport("[DFLog::PercentileReportStats] Phase%d skipping frame #%ld, duration: %f ms (%s)",
            phase, static_cast<long>(schedulerFrame()), durationMs, why);
}

// Notes the wish and nothing more; the current phase goes on until sampleFrame has reported it and
// calls enterPendingPhase. A second request before that replaces the first. Index 0 is no phase to
// enter, because sampleFrame reads a pending 0 as "none".
void PercentileReportStats::requestPhase(uint32_t index, const char* name, bool report) {
  logPhaseMessage("end", phaseState());
  const int64_t frame = schedulerFrame();
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
    // All five fields change under one lock, so sampling and reporting never see a new index with
    // an old name or report setting.
    phase_.phaseSetFrame = frame;
    phase_.pendingPhase = static_cast<int32_t>(index);
    phase_.pendingPhaseName = name != nullptr ? name : "";
    phase_.pendingReport = report;
    phase_.phaseChangeRequested = true;
  }
  logReport(
      "[DFLog::PercentileReportStats] Phase%d set, current cycle count: %ld, phase set cycle "
      "count: %ld, phase set diff: %ld",
      static_cast<int32_t>(index), static_cast<long>(frame), static_cast<long>(frame), 0L);
}

// Each callback may be empty and is then skipped. Without a path provider no files are written and
// the histories are not emptied. The report thread calls several of these without a lock, so set
// them before a report can start.
void PercentileReportStats::setCallbacks(DumpCallback dump, ResetCallback reset,
                                         PhaseReportCallback phaseReport, PathProvider pathProvider,
                                         JobIdProvider jobIdProvider) {
  dumpCallback_ = std::move(dump);
  resetCallback_ = std::move(reset);
  phaseReportCallback_ = std::move(phaseReport);
  pathProvider_ = std::move(pathProvider);
  jobIdProvider_ = std::move(jobIdProvider);
}

void PercentileReportStats::addPhaseFields(bool sendNow,
                                           Profiler::IDataCollector& collector) const {
  if (!sendNow) return;
  // A local copy, which keeps the name's characters alive while the collector reads them through
  // c_str().
  PhaseState phase = phaseState();
  collector.writeUInt32("kestrum/phase", static_cast<uint32_t>(phase.currentPhase));
  collector.writeCString("kestrum/phasename", phase.currentPhaseName.empty()
                                                  ? "unknown"
                                                  : phase.currentPhaseName.c_str());
}

// Sizes the histories from the flags, once per run. The defaults give 1200 * 60 / 60 = 1200
// values, an interval of 60 and an alpha of exp(-ln 2 / 25), about 0.973, whose 25th power is one
// half. A half-life of 0 gives alpha 0 instead of a division by zero.
void PercentileReportStats::configureHistories() {
  const int32_t duration = DFInt::StatsGatherDurationSec.get();
  const int32_t rate = DFInt::EmaSampleRate.get();
  const int32_t halfLife = DFInt::EmaHalfLife.get();
  // Without a sample rate nothing is recorded (and there is no capacity).
  const int32_t capacity = rate > 0 ? duration * 60 / rate : 0;
  const uint32_t interval = rate > 0 ? static_cast<uint32_t>(rate) : 0;
  const float alpha =
      halfLife != 0 ? static_cast<float>(std::exp(-0.69314718056 / halfLife)) : 0.0f;
  // Never below 1, so a zero or negative capacity still configures a history of one value.
  const uint64_t n = capacity > 1 ? static_cast<uint64_t>(capacity) : 1;
  for (auto& history : histories_) history->configure(n, alpha, interval);
  // The player count gets alpha 0 in place of the decay the float rows use.
  playerCountHistory_.configure(n, 0.0f, interval);
}

// Runs at the end of the skipped frames after each report, so percentiles cover the frames since
// the previous report and not the whole phase.
void PercentileReportStats::resetDigests() {
  const size_t rows = avatarTracking() ? kDigestCount : kAvatarDigestFirst;
  for (size_t i = 0; i < rows; ++i) digests_[i]->reset();
}

// Makes the pending phase the current one and announces the change. sampleFrame calls it once the
// old phase's report is done and a phase is pending. The guard is let go while the event is built
// and sent, and taken again for the switch.
void PercentileReportStats::enterPendingPhase(double when) {
  PhaseState before;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
    before = phase_;
  }
  logReport("[DFLog::PercentileReportStats] Entering phase %d: %s", before.pendingPhase,
            before.pendingPhaseName.c_str());
  const int64_t frame = schedulerFrame();
  std::string fromName = before.currentPhaseName;
  // Phase 0 is the time before any phase was entered and is called "Setup" whatever name is
  // stored.
  if (before.currentPhase == 0)
    fromName = "Setup";
  else if (fromName.empty())
    fromName = "unknown";
  {
    Analytics::InfluxDb::Points point(-1, Analytics::InfluxDb::kPointEvent);
    point.addPoint("fromPhase", static_cast<unsigned>(before.currentPhase));
    point.addPoint("fromPhaseName", fromName);
    point.addPoint("toPhase", static_cast<unsigned>(before.pendingPhase));
    point.addPoint("toPhaseName", before.pendingPhaseName);
    point.addPoint("currentCycleCount", static_cast<long long>(frame));
    point.addPoint("phaseSetCycleCount", static_cast<long long>(before.phaseSetFrame));
    point.addPoint("phaseSetDiff", static_cast<long long>(frame - before.phaseSetFrame));
    point.addPoint("phaseEnterCycleCount", static_cast<long long>(before.phaseEnterFrame));
    point.addPoint("phaseEnterDiff", static_cast<long long>(frame - before.phaseEnterFrame));
    // In milliseconds, and still based on the old phase's start, so phaseStartTime_ may move on
    // only after this: a start at 12.0 s and a change at 72.5 s give 60500.
    point.addPoint("timeInLastPhase", (when - phaseStartTime_) * 1000.0);
    point.report("PhaseTransitions", DFInt::PercentileTelemetryHundredPercent.get(), false);
  }
  phaseStartTime_ = when;
  PhaseState entered;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
    phase_.currentPhase = phase_.pendingPhase;
    phase_.currentPhaseName = std::move(phase_.pendingPhaseName);
    phase_.reportThisPhase = phase_.pendingReport;
    // Checkpoint file numbers start again at 01 in each phase, as reportPhase counts up before it
    // uses the number.
    phase_.checkpointCount = 0;
    // Back to "none", or the next run of skipped frames would enter the same phase again.
    phase_.pendingPhase = 0;
    phase_.pendingPhaseName.clear();
    phase_.pendingReport = false;
    phase_.phaseEnterFrame = frame;
    entered = phase_;
  }
  const std::string& name = entered.currentPhaseName;
  // Gathered for PhaseNames.csv; entering an index again replaces its name.
  phaseNames_[entered.currentPhase] = name;
  logPhaseMessage("enter", entered);
  if (SubsystemHandle<Analytics::TelemetryInformation> info =
          Analytics::TelemetryInformation::tryGet())
    info->setPointField("performance/phasename", name);
}

// Adds one frame to the digests and histories. dt is in seconds and must be above 0, since the
// frame rate is 1 / dt; sampleFrame checks that.
void PercentileReportStats::recordFrame(double dt, uint32_t playerCount) {
  SystemUtil::updateProcessStatistics(&processStats_);
  float c[Profiler::kFrameCategoryCount];
  for (uint32_t i = 0; i < Profiler::kFrameCategoryCount; ++i)
    c[i] = Profiler::takeFrameCategoryTime(i);
  const float cpu = processStats_.systemCpuPercent + processStats_.userCpuPercent;
  // In the order of kDigestNames. Some rows contain others: physics time includes the stepped
  // time, render time includes prepare, and script time is the sum of its four parts, so 1, 2, 0.5
  // and 0.25 ms give 3.75. The rows must therefore not be added up.
  const float values[] = {
      0.0f,  // the frame time, below
      cpu,  c[0], c[1] + c[0], c[7], c[7] + c[8], c[3] + c[5] + c[6] + c[4], c[4], c[5],
      c[6], c[3], c[2],        c[9], c[10],
  };
  static_assert(std::size(values) == kDigestCount);
  const bool avatar = avatarTracking();
  // Row 0 differs between the two sets: a dt of 0.02 s goes into the digest as 20 ms and into the
  // history as 50 frames per second. That is why the loop below starts at 1.
  digests_[0]->add(static_cast<double>(static_cast<float>(dt * 1000.0)), 1.0);
  histories_[0]->add(static_cast<float>(1.0 / dt));
  for (size_t i = 1; i < kAvatarDigestFirst; ++i) {
    digests_[i]->add(values[i], 1.0);
    histories_[i]->add(values[i]);
  }
  // Resident and virtual bytes added together; the report's log line gives them apart.
  histories_[kMemoryHistory]->add(
      static_cast<float>(processStats_.residentBytes + processStats_.virtualBytes));
  playerCountHistory_.add(playerCount);
  if (avatar) {
    for (size_t i = 0; i < 2; ++i) {
      // The same metric sits one row further on in the histories: digest rows 12 and 13 match
      // history rows 13 and 14.
      digests_[kAvatarDigestFirst + i]->add(values[kAvatarDigestFirst + i], 1.0);
      histories_[kAvatarHistoryFirst + i]->add(values[kAvatarDigestFirst + i]);
    }
  }
}

// Handles one frame in exactly one of five states, tested in this order: first frame, initial
// delay, report running, frames skipped after a report, recording. The order matters, because a
// report thread that is still joinable must be dealt with before the skip count or a new report.
void PercentileReportStats::sampleFrame(uint32_t playerCount) {
  if (!Flag::areFlagsLoaded() || !DFFlag::GatherStatsPerFrame.get() ||
      DFInt::StatsGatherDurationSec.get() <= 0)
    return;
  const double t = now();
  Profiler::rotateFrameCategories();
  if (lastFrameTime_ == 0) {
    // Done here and not in the constructor, since the flags are known to be loaded by now. The
    // first frame has no predecessor, so nothing is recorded for it.
    configureHistories();
    char folder[32];
    std::tm local{};
    localtime_r(&runStartTime_, &local);
    // Named after the start of the run, so every phase folder and summary of that run lands under
    // one directory.
    const size_t n = std::strftime(folder, sizeof folder, "profiling/%y%m%d-%H%M%S", &local);
    outputDirectory_.assign(folder, n);
    SystemUtil::initProcessStatistics(&processStats_);
    Profiler::enableFrameCategories();
    if (DFFlag::TKZMicroprofilingKestrumMode.get() && resetCallback_) resetCallback_();
  } else if (t < gatherStartTime_) {
    // Drops the category times of the delay, so they don't end up in the first recorded frame.
    Profiler::clearFrameCategories();
  } else if (reportThread_.joinable()) {
    // Polls the flag so that the frame doesn't wait for a report still at work; the join comes
    // once reportPhase has reached its end.
    if (reportFinished_.load()) {
      reportFinished_.store(false);
      reportThread_.join();
      // At least 1, because the pending phase is entered by the skipped frame that brings this
      // count to 0; with no such frame the change would never happen.
      resetFramesLeft_ = std::max(1, DFInt::MicroprofileResetFrames.get());
    }
    Profiler::clearFrameCategories();
    logSkip(phaseState().pendingPhase, "reporting", (t - lastFrameTime_) * 1000.0);
  } else if (resetFramesLeft_ > 0) {
    // With a count of 4, three frames are only skipped; the fourth enters the pending phase and
    // empties the digests, and the frame after it is the first to be recorded.
    const bool last = --resetFramesLeft_ == 0;
    if (last) {
      if (phaseState().pendingPhase != 0) enterPendingPhase(t);
      resetDigests();
      if (DFFlag::TKZMicroprofilingKestrumMode.get() && resetCallback_) resetCallback_();
    }
    Profiler::clearFrameCategories();
    // Read after the phase may have changed, so the last skipped frame is logged under the phase
    // just entered.
    const PhaseState phase = phaseState();
    logSkip(phase.pendingPhase != 0 ? phase.pendingPhase : phase.currentPhase, "frame delay",
            (t - lastFrameTime_) * 1000.0);
  } else {
    const double dt = t - lastFrameTime_;
    // A clock that stood still or went back gives no usable frame; recording it would divide by
    // zero or yield a negative rate.
    if (dt > 0) {
      // No weight means that this is the first frame since the digests were emptied.
      if (digests_[0]->getTotalWeight() == 0) {
        const PhaseState phase = phaseState();
        if (phase.pendingPhase == 0)
          logPhaseMessage("first recorded frame", phase);
        else
          logSkip(phase.pendingPhase, "discarded", dt * 1000.0);
      }
      recordFrame(dt, playerCount);
    }
    bool due;
    {
      TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
      // Interval reports are for phases that asked for them; a phase change brings a report for
      // any phase. Either one waits until at least one frame is recorded.
      due = (phase_.reportThisPhase && t > nextReportTime_) || phase_.phaseChangeRequested;
    }
    // A report whose thread could not be made is asked for again at the
    // next frame: the phase change it ends must not be lost.
    if (due && digests_[0]->getTotalWeight() > 0 && startReport()) {
      // Counted from the start of this report, so the time it takes and the skipped frames are
      // part of the interval.
      nextReportTime_ = t + DFInt::ReportPercentileIntervalSec.get();
      TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
      phase_.phaseChangeRequested = false;
    }
  }
  // Updated in every state, skipped frames included, so the first dt after a pause covers one
  // frame and not the whole pause.
  lastFrameTime_ = t;
}

// Starts the report of the current phase; true means the request is dealt with. Phase 0 has
// nothing to report, so it goes straight to the skipped frames, at the end of which the pending
// phase is entered.
bool PercentileReportStats::startReport() {
  if (phaseState().currentPhase == 0) {
    resetFramesLeft_ =
        std::max(1, Flag::areFlagsLoaded() ? DFInt::MicroprofileResetFrames.get() : 4);
    return true;
  }
  // Refreshed before the thread exists, as the thread reads these figures for its memory lines and
  // sampling leaves them alone until the join.
  SystemUtil::updateProcessStatistics(&processStats_);
  try {
    if (g_reportThreadsFail.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread constructor failed");
    // reportThread_ must not be joinable here, since assigning over a running thread ends the
    // process. sampleFrame gets this far only without one, and finishReport checks first.
    reportThread_ = std::thread([this] { reportPhase(); });
  } catch (const std::system_error& error) {
    // No report this time; the frames go on being recorded.
    FLOG_FMT(DFLog::PercentileReportStats, 3,
             "[DFLog::PercentileReportStats] Cannot start the report thread: {}", error.what());
    // sampleFrame keeps the request and the old report time, so the next frame tries again.
    return false;
  }
  return true;
}

// Closes a run: waits for the report under way, or starts a last one, and writes the run's summary
// meanwhile. In phase 0, or when the thread can't be made, there is nothing to join, hence the
// second joinable test.
void PercentileReportStats::finishReport() {
  if (!reportThread_.joinable()) startReport();
  writeRunSummary();
  if (reportThread_.joinable()) reportThread_.join();
  // Left true, it would make the next report look finished at once, and sampleFrame would block in
  // join.
  reportFinished_.store(false);
}

// Replaces the file's content and returns false, after logging the reason, when it can't be opened
// or written. Callers must have checked that pathProvider_ is set.
bool PercentileReportStats::writeReportFile(const std::string& folder, const std::string& file,
                                            const std::string& content) {
  const std::string path = pathProvider_(folder, file);
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    // Kept at once, because logging may make calls that change errno.
    const int error = errno;
    FLOG_FMT(DFLog::PercentileReportStats, 3,
             "[DFLog::PercentileReportStats] Cannot open report file {}: {}", path,
             std::strerror(error));
    return false;
  }
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  const int writeError = errno;
  // fclose writes out what is still buffered, so a full disk may show up only here. It is called
  // after a failed write too, to release the file.
  const bool closed = std::fclose(out) == 0;
  const int closeError = errno;
  if (!written || !closed) {
    FLOG_FMT(DFLog::PercentileReportStats, 3,
             "[DFLog::PercentileReportStats] Cannot write report file {}: {}", path,
             std::strerror(!written ? writeError : closeError));
    return false;
  }
  return true;
}

// Covers the whole run, unlike the per-phase Summary files, and does nothing without a path
// provider.
void PercentileReportStats::writeRunSummary() {
  if (!pathProvider_) return;
  const std::time_t end = std::time(nullptr);
  std::string summary;
  summary += "StartTime," + calendarText(runStartTime_) + "\n";
  summary += "EndTime," + calendarText(end) + "\n";
  summary += "Duration," + durationText(runStartTime_, end) + "\n";
  // An empty provider gives an empty job id.
  summary += "Jobid," + (jobIdProvider_ ? jobIdProvider_() : std::string()) + "\n";
  writeReportFile(outputDirectory_, "Summary.csv", summary);
  std::string names;
  for (const auto& [index, name] : phaseNames_) names += std::to_string(index) + "," + name + "\n";
  writeReportFile(outputDirectory_, "PhaseNames.csv", names);
}

// Sends each digest row to the log and, if enabled, to telemetry, and appends its CSV line to
// summary. It leaves the digests filled; sampleFrame empties them after the join.
void PercentileReportStats::reportPercentiles(const PhaseState& phase, std::string& summary) {
  const bool oneLine = DFFlag::PercentileReportOnOneLine.get();
  const bool telemetry = DFFlag::EnablePercentileTelemetry.get();
  const size_t rows = avatarTracking() ? kDigestCount : kAvatarDigestFirst;
  const char* phaseName = phase.currentPhaseName.c_str();
  for (size_t row = 0; row < rows; ++row) {
    ThreadSafeTDigest& d = *digests_[row];
    float p[std::size(kPercents)];
    for (size_t i = 0; i < std::size(kPercents); ++i)
      p[i] = static_cast<float>(d.getPercentile(kPercents[i]));
    const float avg = static_cast<float>(d.getMean());
    const auto samples = static_cast<int32_t>(d.getTotalWeight());
    const char* name = kDigestNames[row];
    if (telemetry) {
      Analytics::InfluxDb::Points point(-1, Analytics::InfluxDb::kPointEvent);
      point.addPoint("kestrum/phase", static_cast<unsigned>(phase.currentPhase));
      point.addPoint("kestrum/phasename", phaseName);
      point.addPoint("metricName", name);
      const char* keys[] = {"p0", "p5", "p10", "p20", "p50", "p90", "p99", "p100"};
      for (size_t i = 0; i < std::size(kPercents); ++i)
        point.addPoint(keys[i], static_cast<double>(p[i]));
      point.addPoint("avg", static_cast<double>(avg));
      point.addPoint("samples", static_cast<int>(samples));
      point.report("PhasedPercentileData", DFInt::PercentileTelemetryHundredPercent.get(), false);
    }
    if (oneLine) {
      logReport(
          "[DFLog::PercentileReportStats] Phase%d Percentile Aggregate %s: P0: %.2f, P5: %.2f, "
          "P10: %.2f, P20: %.2f, P50: %.2f, P90: %.2f, P99: %.2f, P100: %.2f, Avg: %.2f, "
          "Samples: %d",
          phase.currentPhase, name, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], avg, samples);
    } else {
      logReport(
          "[DFLog::PercentileReportStats] Phase%d Percentile Aggregate %s: P0: %.2f, P5: %.2f, "
          "P10: %.2f, P20: %.2f, P50: %.2f, P90: %.2f, P99: %.2f, P100: %.2f, Avg: %.2f",
          phase.currentPhase, name, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], avg);
      logReport("[DFLog::PercentileReportStats] Phase%d Aggregate %s gathered over %d samples",
                phase.currentPhase, name, samples);
    }
    // P0 and P100 are left out, which matches the header that reportPhase puts in front.
    summary += printfText("\"%s\",%.2f,%.2f,%.2f,%.2f,%.2f,%.2f\n", name, p[1], p[2], p[3], p[4],
                          p[5], p[6]);
  }
}

// Body of the report thread: detail rows and times first, then percentiles, memory figures and the
// dump. It works on a copy of the phase state, so a request that arrives meanwhile changes neither
// folder nor file names.
void PercentileReportStats::reportPhase() {
  PhaseState phase;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(phaseGuard_);
    // Raised before the copy is taken, so a phase's first checkpoint is 01.
    if (phase_.reportThisPhase) ++phase_.checkpointCount;
    phase = phase_;
  }
  // A pending phase means that this report ends the current one, not just an interval of it.
  if (phase.pendingPhase != 0)
    logReport("[DFLog::PercentileReportStats] Final report for phase %d: %s", phase.currentPhase,
              phase.currentPhaseName.c_str());
  // Phase 3 gives "Phase_03" under the run's directory; a second checkpoint adds "_Checkpoint_02"
  // to the file names. Phases without interval reports get no suffix.
  const std::string phaseDir =
      outputDirectory_ + "/" + printfText("Phase_%02d", phase.currentPhase);
  if (phaseReportCallback_) phaseReportCallback_(phaseDir);
  const std::string suffix =
      phase.reportThisPhase ? printfText("_Checkpoint_%02d", phase.checkpointCount) : std::string();

  std::string summary = "\"Metric\",\"P5\",\"P10\",\"P20\",\"P50\",\"P90\",\"P99\"\n";
  if (pathProvider_) {
    std::ostringstream detail;
    detail << "\"Metric\"\n";
    const bool avatar = avatarTracking();
    // Generic, because the histories hold floats and the player count is unsigned.
    const auto row = [&detail](const char* name, const auto& values) {
      detail << '"' << name << '"';
      for (const auto& v : values) detail << ',' << v;
      detail << '\n';
    };
    // Runs through the memory row, so the player count lands between it and the avatar rows.
    for (size_t i = 0; i < kAvatarHistoryFirst; ++i) {
      row(kHistoryNames[i], histories_[i]->snapshot());
      // Emptied right after its snapshot, so each detail file starts where the previous one ended.
      histories_[i]->reset();
    }
    row("Player count", playerCountHistory_.snapshot());
    playerCountHistory_.reset();
    if (avatar) {
      for (size_t i = kAvatarHistoryFirst; i < kHistoryCount; ++i) {
        row(kHistoryNames[i], histories_[i]->snapshot());
        histories_[i]->reset();
      }
    }
    writeReportFile(phaseDir, "MetricsDetail" + suffix + ".csv", detail.str());
    const std::time_t end = std::time(nullptr);
    std::string times;
    times += "StartTime," + calendarText(summaryStartTime_) + "\n";
    times += "EndTime," + calendarText(end) + "\n";
    times += "Duration," + durationText(summaryStartTime_, end) + "\n";
    writeReportFile(phaseDir, "Summary" + suffix + ".csv", times);
    // The next report's times begin where this one's end, so the checkpoint files of a run join up
    // without gaps.
    summaryStartTime_ = end;
  }
  // Outside the path provider test: log lines and telemetry go out even when no files are written.
  reportPercentiles(phase, summary);
  if (pathProvider_) writeReportFile(phaseDir, "MetricsSummary" + suffix + ".csv", summary);

  const uint64_t footprint = SystemUtil::getProcessMemoryFootprint();
  logReport("[DFLog::PercentileReportStats] TKZMemory_%s_Phase%d = %.03f MB",
            SystemUtil::getPlatformName().c_str(), phase.currentPhase,
            static_cast<double>(footprint) / (1024.0 * 1024.0));
  const auto residentKB = static_cast<unsigned>(processStats_.residentBytes / 1024);
  const auto virtualKB = static_cast<unsigned>(processStats_.virtualBytes / 1024);
  logReport("[DFLog::PercentileReportStats] Memory Usage: Resident: %u KB, Virtual: %u KB",
            residentKB, virtualKB);
  logPhaseMessage("report", phaseState());
  if (DFFlag::DebugKestrumPhaseMemory.get()) {
    Analytics::InfluxDb::Points point(-1, Analytics::InfluxDb::kPointEvent);
    point.addPoint("kestrum/phase", static_cast<unsigned>(phase.currentPhase));
    point.addPoint("kestrum/phasename", phase.currentPhaseName);
    point.addPoint("usedMemoryMB", static_cast<double>(footprint) / (1024.0 * 1024.0));
    point.addPoint("residentMemoryKB", residentKB);
    point.addPoint("virtualMemoryKB", virtualKB);
    point.report("PhasedMemoryData", DFInt::PercentileTelemetryHundredPercent.get(), false);
  }
  if (DFFlag::TKZMicroprofilingKestrumMode.get() && dumpCallback_) dumpCallback_(phaseDir, suffix);
  // Must stay the last step: sampleFrame joins as soon as it sees this, and any work after it
  // would hold up that frame.
  reportFinished_.store(true);
}

}  // namespace ZVT
