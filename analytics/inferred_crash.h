// ZVT::InferredCrash: the process-wide service that keeps the current
// session's record in the current session metric storage while the session
// runs, and that, when a later process starts, looks at the storages earlier
// sessions left behind, infers how each of them ended (success, error,
// crash, out-of-memory, anti-cheat) and hands a report of it to the
// application's report sink (UpwardFunctions).
//
// Nothing tells a later process how an earlier one ended (wait statuses go
// only to the parent, the kernel log's OOM lines need privileges, /proc
// dies with the process), so the storage is all there is: a session whose
// storage holds no success record crashed.
//
// The service outlives its last handle and goes when the process shuts its
// services down. Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/upward_functions.h"
#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/flags/fast_flags.h"
#include "base/tasks/timers.h"

ZVT_DECLARE_FLOG(InferredCrash)
ZVT_DECLARE_FLOG(Output)
ZVT_DECLARE_FINT(SessionTrackingStorageFlushPeriodMs)
ZVT_DECLARE_FFLAG(DebugDisableInferredCrashPeriodFlashInUnitTests)
ZVT_DECLARE_DFFLAG(DebugUpdateClientChannelB)
ZVT_DECLARE_FINT(PerformanceControlCrashMetricAlgorithmType2)
ZVT_DECLARE_FINT(PerformanceControlCrashMetricPostProcessingAlgorithmType2)
ZVT_DECLARE_FFLAG(CrashMetricStorageAddPostProcessing)
ZVT_DECLARE_FFLAG(FixMemProfStorageEnvironmentPrefix)
ZVT_DECLARE_FINT(SkipReportingOldCrashedSessionsThresholdInSeconds)
ZVT_DECLARE_DFINT(InferredOOMUsedMemHundredthsPercent)
ZVT_DECLARE_DFINT(InferredOOMFreeMemThresholdMB)
ZVT_DECLARE_DFFLAG(InferredCrashReportToBacktrace)
ZVT_DECLARE_DFINT(InferredCrashReportToBacktraceThrottleHundredthsPercentage)
ZVT_DECLARE_DFINT(InferredCrashReportToBacktraceHundredthPercent)
ZVT_DECLARE_FINT(SessionTrackingMaxErrorSnapshots)
ZVT_DECLARE_DFFLAG(UserInitiatedLaunchCounterEnabled)
ZVT_DECLARE_DFFLAG(UserInitiatedCurrentTimeAdjustment)
ZVT_DECLARE_DFINT(SessionTrackingHealthDelayedEventThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(SessionTrackingHealthStartEventThrottleHundredthsPercent)
ZVT_DECLARE_DFSTRING(AndroidExitReasonsAsSuccess)

namespace ZVT {

class IClientSessionMetricStorage;

namespace Analytics {
class TelemetryInformation;
namespace InfluxDb {
class Points;
}
}  // namespace Analytics

namespace Profiler {
class ProfileTelemetry;
}

// How a previous session ended, as far as its storage tells, and so what is
// still to report about it.
enum class PreviousSessionOutcome : uint8_t {
  kPlaySessionSuccess = 0,     // ended normally after a play-session start
  kAppSessionSuccess = 1,      // ended normally after an app-session start
  kInferredCrashFound = 2,     // no success, nothing reported yet
  kCrashPartlyDelivered = 3,   // no success, one backend has the crash report
  kPendingErrorSnapshots = 4,  // ended normally, error snapshots still to send
  kNothingToReport = 5,        // reported, too old, invalid or undecidable
};

// The deliveries of one report, shared by the report sink's delivery
// callbacks (InferredCrash::onReportSendResult). The sink makes one per
// report; nothing in this library does.
struct ReportSendState {
  std::atomic<int32_t> pending{0};   // deliveries not completed yet
  std::atomic<int32_t> failures{0};  // deliveries that failed
  std::shared_ptr<IClientSessionMetricStorage> storage;
  // The snapshot id of an error report, else empty.
  std::string playSessionId;
  // The storage must stay as it is (a report of the current session).
  bool keepStorage = false;
};

class InferredCrash : public Subsystem<InferredCrash, false> {
 public:
  using StoragePtr = std::shared_ptr<IClientSessionMetricStorage>;
  using Points = Analytics::InfluxDb::Points;

  // The report backends and delivery results of onReportSendResult.
  enum ReportBackend : int { kEventIngestBackend = 1, kPointsBackend = 2 };
  enum ReportStatus : int { kDelivered = 0, kFailed = 2 };

  // The lock file's name in the local storage folder, and how long an
  // acquisition holds when its holder died.
  static constexpr const char* kLockFileName = "inferred_lockfile";
  static constexpr int64_t kLockFileExpiryMs = 100000;

  InferredCrash();
  ~InferredCrash();

  // Signals. onPlaySessionStarted runs with the play-session id when a
  // play session's data is recorded; onSessionReported with the storage of a
  // play-session success, crash or error report as it is handed over;
  // onSessionFailed with the storage of a reported inferred crash or a
  // recorded session error. onSessionEvent is the application's: nothing
  // here emits it.
  Signal<std::string> onPlaySessionStarted;
  Signal<StoragePtr> onSessionReported;
  Signal<StoragePtr> onSessionFailed;
  Signal<> onSessionEvent;

  // ---- Service, lock file, tracking and the evaluation pass ----

  // The cross-process lock that serialises the handling of previous
  // sessions' storages (the evaluation pass here, the crash handler's
  // session tracking of a crashed client). An acquisition lasts until
  // releaseLockFile, or, when its holder died, kLockFileExpiryMs after it
  // was taken. A process holds at most one acquisition; a second
  // tryAcquireLockFile while it holds one fails.
  static bool tryAcquireLockFile();
  // Removes the lock file when it is this process's own; true when it did.
  static bool releaseLockFile();
  // "<local storage folder>/inferred_lockfile".
  static std::string lockFilePath();

  // Starts session tracking for this process: the start keys, the periodic
  // flush timer and the letter 'I'. Again while tracking: nothing.
  void initialize();
  // The periodic flush: counts under "PeriodicFlushCount", then syncs.
  void periodicFlush();
  // While tracking: the feature values, "SyncTime", "SyncTimeMonotonic" and
  // the memory totals go to the current storage, which is then flushed
  // (blocking or not).
  void syncSessionMetrics(bool blocking);
  void syncSessionMetricsBlocking() { syncSessionMetrics(true); }
  void syncSessionMetricsAsync() { syncSessionMetrics(false); }
  void stopFlushTimer();
  // Evaluates every previous session left in the local storage folder,
  // under the lock file; each is reported (or retired) once.
  void evaluateDeferredInferredCrashes();
  // Stops tracking and clears the counts and the relaunch marks.
  void resetState();
  // Destroys the instance when no handle holds it (the service otherwise
  // outlives its handles, and with it the services it holds, profile
  // telemetry's worker among them): a test that made the service leaves
  // none of it running into the next.
  static void shutDownForTest();

  // The clocks the current session's reports stamp "SyncTime" and
  // "SyncTimeMonotonic" with. Tests that drive the session state machine on
  // its own clocks give the reports the same ones; null restores the
  // system clocks.
  struct ReportClocks {
    int64_t (*unixNow)() = nullptr;      // Time::nowUnixSeconds
    double (*monotonicNow)() = nullptr;  // Time::now
  };
  static void setReportClocksForTest(ReportClocks clocks);

  bool hasReportSink() const;
  void invokeReportSink(SessionReport& report) const;
  void invokeNotify(void* pointer) const;

  // True while the service tracks a session (after initialize, until
  // resetState or the tear-down hook).
  bool isTrackingSession() const { return started.load(std::memory_order_acquire); }
  void setTrackingSession(bool tracking) { started.store(tracking, std::memory_order_release); }

  // How many previous storages the running pass has evaluated, and the
  // periodic flushes so far.
  int32_t getEvaluatedCount() const { return evaluatedCount.load(std::memory_order_acquire); }
  int32_t getPeriodicFlushCount() const {
    return periodicFlushCount.load(std::memory_order_acquire);
  }
  // Whether the flush timer is set.
  bool hasFlushTimer() const;
  // The "SyncTime" of each previous session of the last pass (relaunch
  // telemetry).
  std::vector<int64_t> getPreviousSyncTimes() const;

  // Unix seconds at which this process's analytics started: the reference
  // of the time to relaunch.
  static int64_t processStartTime();

  // ---- Previous-session evaluation ----

  // Classifies one previous storage and runs its report, its snapshot
  // retry, or its retirement.
  void evaluatePreviousSession(const StoragePtr& storage);
  static PreviousSessionOutcome classifyPreviousSession(IClientSessionMetricStorage& storage);
  // "SyncTime" older than the reporting threshold (a missing one is).
  static bool isStale(IClientSessionMetricStorage& storage);
  // Removes the storage's snapshots, marks it reported, flushes and
  // discards it.
  static void retirePreviousSession(const StoragePtr& storage);
  // The report sink's delivery callback: `backend` kEventIngestBackend or
  // kPointsBackend, `status` kDelivered, kFailed or anything else.
  static void onReportSendResult(int backend, int status,
                                 const std::shared_ptr<ReportSendState>& state);

  // ---- Session reports ----

  void reportPlaySessionSuccess(const StoragePtr& storage, bool isCurrent);
  void sendPlaySessionSuccess();
  void reportAppSessionSuccess(const StoragePtr& storage, bool isCurrent);
  void sendAppSessionSuccess();
  void reportInferredCrash(const StoragePtr& storage);
  void reportCrashAgain(const StoragePtr& storage);
  // Stores `result` ("Success", "Error" or "Crash") as "SessionResultV2"
  // of `storage` and derives the exit reasons; a null storage stores
  // nothing.
  static void setSessionResultV2(const StoragePtr& storage, std::string_view result);
  // The crash result of `storage` ("Crash", the letters C and $) and its
  // report fields.
  static void recordCrashResult(const StoragePtr& storage, Points& points);
  static void fillPlaySessionReport(const StoragePtr& storage, Points& points, bool isCurrent);
  static void fillAppSessionReport(const StoragePtr& storage, Points& points, bool isCurrent);
  // Stores under "PossibleOOM" whether the stored memory figures say the
  // session ran out of memory.
  static void evaluatePossibleOOM(IClientSessionMetricStorage& storage);
  static bool isBacktraceReportSampled();

  // ---- Session recording hooks ----

  void recordSessionIds();
  void recordPlaySessionInfo();
  void onSessionError();
  void onTearDown();
  static void appendCrashHandlerStateHistory(const StoragePtr& storage, int state);
  // The letter of a crash-handler state in the crash handler's history.
  static char crashHandlerStateSymbol(int state);
  void recordPlaySessionStart(std::string_view gameInstanceId, int64_t userId, int64_t universeId,
                              int64_t placeId, int64_t placeVersion,
                              std::string_view playSessionId);
  void recordServerInfo();
  void clearServerInfo();
  void setAppSessionIdL0(std::string_view id, std::string_view tag);
  void setAppSessionIdL1(std::string_view id, std::string_view tag);
  void setAppSessionIdL2b(std::string_view id, std::string_view tag);
  void markShuttingDown();
  void markAnticheatCrash();

  // ---- Memory snapshots and relaunch telemetry ----

  static void createMemorySnapshot(const StoragePtr& storage, std::string_view playSessionId);
  static void removeSnapshotEntry(const StoragePtr& storage, std::string_view playSessionId);
  static void cleanupStaleSnapshots();
  // "<local storage folder>/memProfSnapshot_<id>.json"; empty for an id
  // outside [A-Za-z0-9-]{1,64}, which names no snapshot.
  static std::string snapshotFilePath(std::string_view playSessionId);
  // Retries the first pending error snapshot of `storage`.
  void processPendingSnapshot(const StoragePtr& storage);
  void recordUserInitiatedRelaunch();
  void sendRelaunchTelemetry(int64_t referenceTime);

  // ---- Session history and exit reasons ----

  // Appends the letter to "SessionHistory" of the current metric storage.
  void appendSessionHistory(char letter);
  static void appendSessionHistoryTo(char letter, const StoragePtr& storage);
  static void recordExitReasons(const StoragePtr& storage);
  static bool findOpenSessionStart(IClientSessionMetricStorage& storage, char& symbol);
  static bool isSyncTimeTooOld(IClientSessionMetricStorage& storage);
  static bool isVersionMissing(IClientSessionMetricStorage& storage);
  static bool isOutOfExperienceSession(IClientSessionMetricStorage& storage);
  static void clearPlatformExitReason(IClientSessionMetricStorage& storage);
  void applyMetricFlagsOverride();
  // Whether the crash handler was started for this process; false until
  // `setCrashpadInitialized`.
  bool isCrashpadInitialized() const;
  void setCrashpadInitialized(bool initialized);

  // The newest calls of the hooks that are not complete yet (kRecordedCalls
  // at most), oldest first, each its operation's name, followed by ":" and
  // the argument for setSessionResultV2 ("setSessionResultV2:Success") and
  // appendSessionHistory ("appendSessionHistory:A").
  std::vector<std::string> calls() const;
  static constexpr size_t kRecordedCalls = 1024;

 private:
  void record(std::string call);
  static void onFlushTimer(Timer& timer);
  void evaluateLoaded(const StoragePtr& storage, size_t total);
  // A retry of a stored error report ended (sent or not).
  void settleRetry();
  // Ends the running pass (the lock file goes, the relaunch telemetry may
  // be sent) once every previous session is evaluated and no retry that
  // the pass started is still under way: until then another process must
  // not evaluate the sessions whose retries are still reporting.
  void endPassWhenSettled();

  std::atomic<int32_t> evaluatedCount{0};
  std::atomic<int32_t> retriesInFlight{0};
  std::atomic<bool> passEvaluated{false};
  std::atomic<bool> passOpen{false};
  std::atomic<bool> started{false};
  mutable TVQ::Mutex priorSessionGuard{"PriorSessionGuard"};
  std::vector<int64_t> previousSyncTimes;  // under priorSessionGuard
  std::atomic<bool> relaunchReady{false};
  std::atomic<bool> relaunchTimeSet{false};
  std::atomic<int64_t> relaunchTime{0};
  mutable TVQ::Mutex timerGuard_{"InferredCrashTimerGuard"};
  Timer flushTimer;  // under timerGuard_
  std::atomic<int32_t> periodicFlushCount{0};
  mutable TVQ::Mutex processorGuard_{"CrashMetricProcessorGuard"};
  std::shared_ptr<CrashMetricProcessor> crashMetricProcessor;  // under processorGuard_
  SubsystemHandle<Analytics::TelemetryInformation> telemetryInformation;
  SubsystemHandle<Profiler::ProfileTelemetry> profileTelemetry;
  SubsystemHandle<UpwardFunctions> upwardFunctions;

  mutable TVQ::Mutex mutex_{"InferredCrashGuard"};
  std::deque<std::string> calls_;  // under mutex_
};

namespace Memory {

// The record of the session-change memory calls (memory_session_keys.h's
// snapshots and memory_profiling.h's resetHighWaterMarks): the newest calls
// (InferredCrash::kRecordedCalls at most), oldest first, each as its name,
// ":" and its argument ("recordSessionMemorySnapshot:sessionstart",
// "resetHighWaterMarks:0"); process-wide.
std::vector<std::string> recordedCalls();
void clearRecordedCalls();
// Appends one call to that record.
void recordCall(std::string call);

}  // namespace Memory

}  // namespace ZVT
