// InferredCrash's session reports: one points record filled from the keys
// of one session's storage, with the session's result written back into
// that storage, handed to the application's report sink.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/influx_points.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"

namespace ZVT {

namespace CST = ClientSessionTracker;
using Analytics::InfluxDb::Points;

namespace {

constexpr const char* kResultSuccess = "Success";
// Goes only into kSessionResultV2. For a crash, kSessionResult gets the finer category that
// reportInferredCrash picks.
constexpr const char* kResultCrash = "Crash";

// A flag counts as off until the flags are loaded, whatever value it holds by then.
template <class V>
bool flagIsOn(const V& flag) {
  return Flag::areFlagsLoaded() && flag.get();
}

// Whether the state machine's session ends send the current session's
// success report. Off until its run checks the report's writes together
// with those of the session hooks: then the state machine's end of a
// session reports it at once instead of leaving it to the next process's
// evaluation.
constexpr bool kReportCurrentSessionAtItsEnd = true;

// Always reported: a session's report is never sampled out.
constexpr int kAlwaysSampled = -1;

// The play session's groups come in two lists because fillPlaySessionReport flushes the feature
// values between them; Features has to stay in the second list to be read after that flush.
constexpr const char* kPlayGroupsBeforeFeatures[] = {
    "MemoryStats", "Hardware",  "Session",   "Performance", "TelemetrySID",
    "Networking",  "Rendering", "Installer", "HangInfo",
};
constexpr const char* kPlayGroupsAfterFeatures[] = {
    "Features",
    "Avatar",
    "PerformanceControl",
    "AndroidInfo",
    "ClientQoS",
    "ExperienceLaunchFlow",
    "Video",
    "HttpSuccessfulPostBodySize",
};
// The app session's list has no Features group. Video and Networking are missing here because
// fillAppSessionReport adds them by hand at its end.
constexpr const char* kAppGroups[] = {
    "App",         "Session",   "TelemetrySID", "ClientQoS",
    "Performance", "Installer", "HangInfo",     "HttpSuccessfulPostBodySize",
};

void addGroups(IClientSessionMetricStorage& storage, Points& points, const char* const* groups,
               size_t count) {
  for (size_t i = 0; i < count; ++i) CST::reportGroup(storage, groups[i], points);
}

// The time to relaunch: how long after the session's last sync this
// process started, when it started later. A session without a sync time
// (0, or a negative one a file may hold) has no time to relaunch.
void relaunchStep(IClientSessionMetricStorage& storage) {
  // With a last sync at 1000 and a process start at 1030 the stored time to relaunch is 30. It has
  // to run before the report is filled, since the fill reads the storage.
  const int64_t start = InferredCrash::processStartTime();
  const long long syncTime = CST::getValueFromStorage(storage, CST::kSyncTime);
  // Returns without writing, so the two relaunch keys keep whatever they held.
  if (start <= 0 || syncTime <= 0 || syncTime >= start) return;
  CST::setValueInStorage(storage, CST::kTimeToRelaunch, static_cast<long long>(start - syncTime));
  CST::setValueInStorage(storage, CST::kRelaunchAppSessionIdL0,
                         CST::getValueFromStorage(storage, CST::kAppSessionIdL0));
}

// Null means the real clock. Each pointer is swapped on its own, so the two do not change as one
// step.
std::atomic<int64_t (*)()> g_reportUnixNow{nullptr};
std::atomic<double (*)()> g_reportMonotonicNow{nullptr};

long long reportUnixNow() {
  // Loaded once, so that the pointer tested is the pointer called even if another thread resets it
  // in between.
  const auto clock = g_reportUnixNow.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Time::nowUnixSeconds();
}

double reportMonotonicNow() {
  const auto clock = g_reportMonotonicNow.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Time::now();
}

// The caller passes the Unix time so that it can use the same reading for other keys; the
// monotonic time is read here.
void storeSyncNow(IClientSessionMetricStorage& storage, long long now) {
  CST::setValueInStorage(storage, CST::kSyncTime, now);
  CST::setValueInStorage(storage, CST::kSyncTimeMonotonic, reportMonotonicNow());
}

// Changes the storage, not the points, so it must come before the groups are read for the report
// to carry these values.
void markUnified(IClientSessionMetricStorage& storage) {
  CST::setValueInStorage(storage, CST::kIsUnifiedReporter, true);
  CST::setValueInStorage(storage, CST::kUserId,
                         CST::getValueFromStorage(storage, CST::kDebugUserId));
}

// A once-per-process draw in [0, 10000), one for each caller's `slot`.
uint32_t drawOnce(std::atomic<int64_t>& slot) {
  // A negative slot means not drawn yet, which is why the slots start at -1.
  int64_t drawn = slot.load(std::memory_order_acquire);
  if (drawn >= 0) return static_cast<uint32_t>(drawn);
  const int64_t fresh = static_cast<int64_t>(Random::getGlobalUInt32() % 10000);
  // The first draw to land is the process's.
  if (slot.compare_exchange_strong(drawn, fresh, std::memory_order_acq_rel)) return fresh;
  // The failed exchange has put the winner's value into drawn, so threads that race here still
  // return the same number.
  return static_cast<uint32_t>(drawn);
}

// The draw comes last, so none is made while the flag is off or no reporter is installed. The
// throttle is in hundredths of a percent: at 250 the draws 0 to 249 pass, which is 2.5 percent of
// processes. As the draw is kept, one process answers the same way each time for an unchanged
// throttle.
void sendToBacktrace(const UpwardFunctions& upward, const InferredCrash::StoragePtr& storage,
                     std::atomic<int64_t>& draw) {
  if (!flagIsOn(DFFlag::InferredCrashReportToBacktrace)) return;
  const UpwardFunctions::BacktraceReporter reporter =
      upward.callback(&UpwardFunctions::Table::backtraceReporter);
  if (reporter == nullptr) return;
  if (drawOnce(draw) < static_cast<uint32_t>(
                           DFInt::InferredCrashReportToBacktraceThrottleHundredthsPercentage.get()))
    reporter(storage);
}

// Three slots give three independent draws, so being picked for a first crash report says nothing
// about being picked for a repeated one.
std::atomic<int64_t> g_inferredCrashDraw{-1};
std::atomic<int64_t> g_crashAgainDraw{-1};
std::atomic<int64_t> g_sampledDraw{-1};

}  // namespace

// A null member puts the real clock back, so passing an empty ReportClocks undoes the override.
void InferredCrash::setReportClocksForTest(ReportClocks clocks) {
  g_reportUnixNow.store(clocks.unixNow, std::memory_order_release);
  g_reportMonotonicNow.store(clocks.monotonicNow, std::memory_order_release);
}

void InferredCrash::setSessionResultV2(const StoragePtr& storage, std::string_view result) {
  if (storage) {
    CST::setValueInStorage(*storage, CST::kSessionResultV2, std::string(result));
    // A string_view need not end in a null character, which the %s below relies on, hence the
    // copy.
    const std::string text(result);
    FLog::logPrintf(FLog::InferredCrash.value, FLog::InferredCrash.name,
                    "[FLog::InferredCrash] SessionResultV2: %s", text.c_str());
    recordExitReasons(storage);
  }
  // Outside the storage check, so the step is recorded even when there was no storage to write to.
  // Without a running InferredCrash it is skipped.
  if (SubsystemHandle<InferredCrash> self = InferredCrash::tryGet())
    self->record("setSessionResultV2:" + std::string(result));
}

// Writes to the storage first and reads the groups afterwards, so the points carry the values set
// here. Callers must have stored the session's result by then for the same reason.
void InferredCrash::fillPlaySessionReport(const StoragePtr& storage, Points& points,
                                          bool isCurrent) {
  if (!storage) return;
  // Only a running session gets a new sync time. A past session's sync time is its last sign of
  // life, and relaunchStep measures from it.
  if (isCurrent) storeSyncNow(*storage, reportUnixNow());
  markUnified(*storage);
  addGroups(*storage, points, kPlayGroupsBeforeFeatures, std::size(kPlayGroupsBeforeFeatures));
  // The features as they are now belong to the current session's record.
  CST::flushFeatureValues();
  addGroups(*storage, points, kPlayGroupsAfterFeatures, std::size(kPlayGroupsAfterFeatures));
  // Relaunch figures exist only for a session looked at after its end, by a later process.
  if (!isCurrent) CST::reportGroup(*storage, "Relaunch", points);
  CST::reportGroup(*storage, "NativeAds", points);
}

void InferredCrash::fillAppSessionReport(const StoragePtr& storage, Points& points,
                                         bool isCurrent) {
  if (!storage) return;
  IClientSessionMetricStorage& s = *storage;
  if (isCurrent) {
    // One reading serves as both sync time and end time, so the two are equal for a current
    // session.
    const long long now = reportUnixNow();
    storeSyncNow(s, now);
    CST::setValueInStorage(s, CST::kAppSessionEndTime, now);
  } else {
    // A past session did not record its own end, so its last sync stands in for it.
    CST::setValueInStorage(s, CST::kAppSessionEndTime, CST::getValueFromStorage(s, CST::kSyncTime));
  }
  markUnified(s);
  // The point is called SessionStartTime but takes the app session's start, not the value under
  // kSessionStartTime.
  points.addPoint("SessionStartTime", CST::getValueFromStorage(s, CST::kAppSessionStartTime));
  addGroups(s, points, kAppGroups, std::size(kAppGroups));
  points.addPoint("UsedOsMem", CST::getValueFromStorage(s, CST::kUsedOsMem));
  points.addPoint("TotalOsMem", CST::getValueFromStorage(s, CST::kTotalOsMem));
  points.addPoint("FreeOsMem", CST::getValueFromStorage(s, CST::kFreeOsMem));
  CST::readValueFromStorage(s, CST::kAppMemorySnapshot, points);
  CST::readValueFromStorage(s, CST::kSessionMemorySnapshot, points);
  if (!isCurrent) CST::reportGroup(s, "Relaunch", points);
  CST::reportGroup(s, "NativeAds", points);
  CST::reportGroup(s, "Video", points);
  CST::reportGroup(s, "Networking", points);
}

// Stores the result and the history first, then fills the points from the storage, then tells the
// processor and last the sink. With isCurrent false the session is one that an earlier process
// left behind, which adds the history's second mark and the relaunch step.
void InferredCrash::reportPlaySessionSuccess(const StoragePtr& storage, bool isCurrent) {
  if (!storage) return;
  Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
  // Without a positive start time no session was begun, and nothing is written or reported.
  if (CST::getValueFromStorage(*storage, CST::kSessionStartTime) <= 0) return;
  CST::setValueInStorage(*storage, CST::kSessionResult, std::string(kResultSuccess));
  setSessionResultV2(storage, kResultSuccess);
  appendSessionHistoryTo('S', storage);
  if (!isCurrent) {
    appendSessionHistoryTo('$', storage);
    relaunchStep(*storage);
  }
  fillPlaySessionReport(storage, points, isCurrent);
  // The processor hears of a success only when the flag is on and both algorithm settings are
  // nonzero. A crash asks for less; see reportInferredCrash.
  if (flagIsOn(FFlag::CrashMetricStorageAddPostProcessing) &&
      FInt::PerformanceControlCrashMetricAlgorithmType2.get() != 0 &&
      FInt::PerformanceControlCrashMetricPostProcessingAlgorithmType2.get() != 0) {
    std::shared_ptr<CrashMetricProcessor> processor;
    {
      // The lock covers only the copy of the pointer. The copy keeps the processor alive during
      // onSuccess, and the call runs without the guard, so it cannot block others that need it.
      TVQ::UniqueLock<TVQ::Mutex> lock(processorGuard_);
      processor = crashMetricProcessor;
    }
    if (processor) processor->onSuccess(storage);
  }
  onSessionReported(storage);
  // The report points to the local points record, so a sink may use it only during the call and
  // has to copy what it wants to keep.
  SessionReport report{&points, SessionReport::kPlaySessionSuccess, storage, {}};
  invokeReportSink(report);
}

void InferredCrash::sendPlaySessionSuccess() {
  record("sendPlaySessionSuccess");
  // Passing true leaves out the relaunch step and the history's second mark, and sets the sync
  // time to now.
  if (kReportCurrentSessionAtItsEnd) reportPlaySessionSuccess(CST::getMetricStorage(), true);
}

// Follows the play session's order, but neither the crash metric processor nor onSessionReported
// takes part for an app session.
void InferredCrash::reportAppSessionSuccess(const StoragePtr& storage, bool isCurrent) {
  if (!storage) return;
  Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
  if (CST::getValueFromStorage(*storage, CST::kSessionStartTime) <= 0) return;
  CST::setValueInStorage(*storage, CST::kSessionResult, std::string(kResultSuccess));
  setSessionResultV2(storage, kResultSuccess);
  appendSessionHistoryTo('S', storage);
  if (!isCurrent) {
    appendSessionHistoryTo('$', storage);
    relaunchStep(*storage);
  }
  fillAppSessionReport(storage, points, isCurrent);
  SessionReport report{&points, SessionReport::kAppSessionSuccess, storage, {}};
  invokeReportSink(report);
}

// Does for the current storage what reportAppSessionSuccess does with isCurrent true, in its own
// copy of the steps, so a change to one usually belongs in the other too.
void InferredCrash::sendAppSessionSuccess() {
  record("sendAppSessionSuccess");
  if (!kReportCurrentSessionAtItsEnd) return;
  const StoragePtr current = CST::getMetricStorage();
  if (CST::getValueFromStorage(*current, CST::kSessionStartTime) <= 0) return;
  Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
  CST::setValueInStorage(*current, CST::kSessionResult, std::string(kResultSuccess));
  setSessionResultV2(current, kResultSuccess);
  appendSessionHistoryTo('S', current);
  fillAppSessionReport(current, points, true);
  SessionReport report{&points, SessionReport::kAppSessionSuccess, current, {}};
  invokeReportSink(report);
}

// Treats the session as past, hence false for isCurrent in both fills. It does not set
// kSessionResult; the caller has to store that beforehand so that the groups can pick it up.
void InferredCrash::recordCrashResult(const StoragePtr& storage, Points& points) {
  if (!storage) return;
  setSessionResultV2(storage, kResultCrash);
  appendSessionHistoryTo('C', storage);
  appendSessionHistoryTo('$', storage);
  CST::reportGroup(*storage, "Crash", points);
  if (isOutOfExperienceSession(*storage))
    fillAppSessionReport(storage, points, false);
  else
    fillPlaySessionReport(storage, points, false);
}

// Free memory decides when it is known; the used share is only the fallback. The answer is written
// either way, so a result from an earlier evaluation does not linger.
void InferredCrash::evaluatePossibleOOM(IClientSessionMetricStorage& storage) {
  // Unset figures are stored as -1 and count as missing.
  const long long used = CST::getValueFromStorage(storage, CST::kUsedOsMem);
  const long long total = CST::getValueFromStorage(storage, CST::kTotalOsMem);
  const long long free = CST::getValueFromStorage(storage, CST::kFreeOsMem);
  bool possible = false;
  if (free > 0) {
    // The threshold is widened before it is multiplied, so a large setting does not overflow an
    // int. A setting of 200 means 209715200 bytes, and a free figure of exactly that still counts
    // as possible.
    possible = free <= static_cast<long long>(DFInt::InferredOOMFreeMemThresholdMB.get()) * 1048576;
  } else if (used > 0 && total > 0) {
    // In double throughout: a used figure far beyond the total (a file
    // may hold anything) has a share no integer holds.
    const double ratio = static_cast<double>(used) / static_cast<double>(total) * 10000.0;
    // The share is in hundredths of a percent, cut to a whole number and compared strictly. Using
    // 3 of 4 gives 7500, which does not exceed a setting of 7500 but does exceed 7499.
    possible =
        std::trunc(ratio) > static_cast<double>(DFInt::InferredOOMUsedMemHundredthsPercent.get());
  }
  CST::setValueInStorage(storage, CST::kPossibleOOM, possible);
}

// The setting is raised to at least 0 before the cast, since a negative number would turn into a
// huge unsigned one and let every draw pass. The draw is made even when the flag is off.
bool InferredCrash::isBacktraceReportSampled() {
  const uint32_t draw = drawOnce(g_sampledDraw);
  return draw < static_cast<uint32_t>(std::max(
                    0, static_cast<int>(
                           DFInt::InferredCrashReportToBacktraceHundredthPercent.get()))) &&
         flagIsOn(DFFlag::InferredCrashReportToBacktrace);
}

// Each step feeds a later one: the memory evaluation decides the category, the category is stored
// before the groups are read, and the filled points go to the sink at the end.
void InferredCrash::reportInferredCrash(const StoragePtr& storage) {
  if (!storage) return;
  Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
  const std::string uniqueId = CST::getValueFromStorage(*storage, CST::kBacktraceUniqueID);
  if (!uniqueId.empty())
    FLog::logPrintf(FLog::Output.value, FLog::Output.name,
                    "[FLog::Output] Inferred Crash system found uniqueId %s", uniqueId.c_str());
  relaunchStep(*storage);
  evaluatePossibleOOM(*storage);
  // Has to precede recordCrashResult, which records exit reasons through setSessionResultV2; the
  // other way round the clearing would follow the recording.
  clearPlatformExitReason(*storage);
  onSessionFailed(storage);
  const char* category = "Inferred-Uncategorized";
  // The anticheat mark wins over the memory verdict when both are set.
  if (CST::getValueFromStorage(*storage, CST::kAnticheatCrash))
    category = "Crash-Anticheat";
  else if (CST::getValueFromStorage(*storage, CST::kPossibleOOM))
    category = "Inferred-OOM";
  CST::setValueInStorage(*storage, CST::kSessionResult, std::string(category));
  recordCrashResult(storage, points);
  std::shared_ptr<CrashMetricProcessor> processor;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(processorGuard_);
    processor = crashMetricProcessor;
  }
  // One nonzero setting is enough here; the post-processing flag and setting matter only for a
  // success.
  if (FInt::PerformanceControlCrashMetricAlgorithmType2.get() != 0 && processor)
    processor->onCrash(storage);
  sendToBacktrace(*upwardFunctions, storage, g_inferredCrashDraw);
  onSessionReported(storage);
  SessionReport report{&points, SessionReport::kCrash, storage, {}};
  invokeReportSink(report);
}

// Sends a crash report once more from what the storage already holds. The result, the history, the
// relaunch time and the memory verdict are left as the first report set them, and only the fill
// writes to the storage directly.
void InferredCrash::reportCrashAgain(const StoragePtr& storage) {
  if (!storage) return;
  Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
  CST::reportGroup(*storage, "Crash", points);
  if (isOutOfExperienceSession(*storage))
    fillAppSessionReport(storage, points, false);
  else
    fillPlaySessionReport(storage, points, false);
  std::shared_ptr<CrashMetricProcessor> processor;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(processorGuard_);
    processor = crashMetricProcessor;
  }
  // Called whenever a processor is installed, with no look at the algorithm setting.
  if (processor) processor->onCrash(storage);
  sendToBacktrace(*upwardFunctions, storage, g_crashAgainDraw);
  onSessionReported(storage);
  SessionReport report{&points, SessionReport::kCrash, storage, {}};
  invokeReportSink(report);
}

}  // namespace ZVT
