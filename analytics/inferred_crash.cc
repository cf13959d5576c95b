#include "analytics/inferred_crash.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/influx_points.h"
#include "analytics/memory_session_keys.h"
#include "analytics/profile_telemetry.h"
#include "analytics/session_history.h"
#include "analytics/telemetry_information.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/global_state.h"
#include "base/runtime/time.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/files/ofd_lock.h"

ZVT_FLOG(InferredCrash, 0, 3)
ZVT_FINT(SessionTrackingStorageFlushPeriodMs, 60000)
ZVT_FFLAG(DebugDisableInferredCrashPeriodFlashInUnitTests, false)
ZVT_DFFLAG(DebugUpdateClientChannelB, false)
ZVT_FINT(PerformanceControlCrashMetricAlgorithmType2, 0)
ZVT_FINT(PerformanceControlCrashMetricPostProcessingAlgorithmType2, 0)
ZVT_FFLAG(CrashMetricStorageAddPostProcessing, false)
ZVT_DFINT(InferredOOMUsedMemHundredthsPercent, 9000)
ZVT_DFINT(InferredOOMFreeMemThresholdMB, 5)
ZVT_DFFLAG(InferredCrashReportToBacktrace, false)
ZVT_DFINT(InferredCrashReportToBacktraceThrottleHundredthsPercentage, 10000)
ZVT_DFINT(InferredCrashReportToBacktraceHundredthPercent, 0)
ZVT_FINT(SessionTrackingMaxErrorSnapshots, 10)
ZVT_DFFLAG(UserInitiatedLaunchCounterEnabled, false)
ZVT_DFFLAG(UserInitiatedCurrentTimeAdjustment, false)
ZVT_DFINT(SessionTrackingHealthDelayedEventThrottleHundredthsPercent, 0)
ZVT_DFINT(SessionTrackingHealthStartEventThrottleHundredthsPercent, 0)
ZVT_DFSTRING(AndroidExitReasonsAsSuccess, "")

namespace ZVT {

namespace CST = ClientSessionTracker;
using Lock = TVQ::UniqueLock<TVQ::Mutex>;

namespace {

// The reference time of the time to relaunch, taken when the library's
// statics are made.
const int64_t g_processStartTime = Time::nowUnixSeconds();

template <class V>
bool flagIsOn(const V& flag) {
  return Flag::areFlagsLoaded() && flag.get();
}

// ---- Lock file ----------------------------------------------------------

// The acquisition this process holds: the open lock file, whose OFD write
// lock keeps every other open of it out for as long as it is open, and
// which file that is, so that a release removes only its own.
struct HeldLockFile {
  TVQ::Mutex guard{"InferredLockFileGuard"};
  platform::ScopedFd fd;        // under guard
  platform::FileInfo identity;  // under guard
};

HeldLockFile& heldLockFile() {
  // Never destroyed: a pass may still complete while the process exits.
  static HeldLockFile* const held = new HeldLockFile();
  return *held;
}

enum class Stamp { kHeld, kStale, kUnreadable };

// What the lock file open as `fd` says of its holder.
Stamp readStamp(int fd, int64_t nowMs) {
  const platform::WholeFile file = platform::readWholeFile(fd, 64);
  if (!file.ok()) return Stamp::kUnreadable;
  if (file.content.size() != sizeof(int64_t)) return Stamp::kStale;
  int64_t taken = 0;
  std::memcpy(&taken, file.content.data(), sizeof taken);
  const uint64_t t = static_cast<uint64_t>(taken);
  const uint64_t now = static_cast<uint64_t>(nowMs);
  if (t < now && now - t < static_cast<uint64_t>(InferredCrash::kLockFileExpiryMs))
    return Stamp::kHeld;
  return Stamp::kStale;
}

enum class Attempt { kAcquired, kRefused, kRetry };

// One try: make the file, or open the one there; take its lock without
// waiting; check under the lock that the name still leads to it and that
// its time has run out; then stamp it. `held` is filled on success.
Attempt tryLockFileOnce(const std::string& path, HeldLockFile& held) {
  bool created = true;
  platform::ScopedFd fd = platform::openOwnerOnly(path.c_str(), platform::CreateMode::kExclusive);
  if (!fd.valid()) {
    if (errno != EEXIST) return Attempt::kRefused;
    created = false;
    fd = platform::openFile(path.c_str(), platform::OpenMode::kReadWrite, platform::Links::kRefuse);
    if (!fd.valid()) return errno == ENOENT ? Attempt::kRetry : Attempt::kRefused;
  }
  // Someone else's open holds it: their pass runs.
  if (platform::lockWholeFile(fd.get(), true, false) != 0) return Attempt::kRefused;
  platform::FileInfo mine, named;
  if (platform::describeOpenFile(fd.get(), &mine) != 0) return Attempt::kRefused;
  // The holder before us removed it (or put another in its place) between
  // our open and our lock: this one is nobody's any more.
  if (platform::describePath(path.c_str(), &named) != 0 || !platform::sameFile(mine, named))
    return Attempt::kRetry;
  const int64_t now = Time::nowUnixMilliseconds();
  if (!created) {
    // Reread under the lock: the time that counts is the one a holder
    // wrote before it let go. A stale file goes while we hold its lock;
    // the next try makes a new one, exclusively, so that of two processes
    // that both found it stale only one holds the new file.
    if (readStamp(fd.get(), now) != Stamp::kStale) return Attempt::kRefused;
    if (platform::removeFile(path) != 0) return Attempt::kRefused;
    return Attempt::kRetry;
  }
  if (!platform::writeAll(fd.get(), &now, sizeof now)) {
    // A half-made file of ours must not block the next pass.
    platform::removeFile(path);
    return Attempt::kRefused;
  }
  held.fd = std::move(fd);
  held.identity = mine;
  return Attempt::kAcquired;
}

}  // namespace

std::string InferredCrash::lockFilePath() {
  return FileSystem::getUserDirectory(true, FileSystem::kUserDirectoryData, "LocalStorage") + "/" +
         kLockFileName;
}

bool InferredCrash::tryAcquireLockFile() {
  HeldLockFile& held = heldLockFile();
  Lock lock(held.guard);
  if (held.fd.valid()) return false;
  const std::string path = lockFilePath();
  // A file that another process removes or replaces between our open and
  // our lock is tried again, a bounded number of times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    switch (tryLockFileOnce(path, held)) {
      case Attempt::kAcquired:
        return true;
      case Attempt::kRefused:
        return false;
      case Attempt::kRetry:
        break;
    }
  }
  return false;
}

bool InferredCrash::releaseLockFile() {
  HeldLockFile& held = heldLockFile();
  Lock lock(held.guard);
  if (!held.fd.valid()) return false;
  const std::string path = lockFilePath();
  platform::FileInfo named;
  bool removed = false;
  // Removed while our lock still keeps others out, and only when the name
  // still leads to our file.
  if (platform::describePath(path.c_str(), &named) == 0 && platform::sameFile(named, held.identity))
    removed = platform::removeFile(path) == 0;
  held.fd.reset();
  return removed;
}

// ---- Service ------------------------------------------------------------

InferredCrash::InferredCrash() : Subsystem("InferredCrash") {
  // Taken in this order, and given back in reverse should one throw (the
  // handles' destructors do that as the members unwind).
  telemetryInformation = Analytics::TelemetryInformation::get();
  profileTelemetry = Profiler::ProfileTelemetry::get();
  upwardFunctions = UpwardFunctions::get();
}

InferredCrash::~InferredCrash() {
  stopFlushTimer();
  upwardFunctions = SubsystemHandle<UpwardFunctions>();
  profileTelemetry = SubsystemHandle<Profiler::ProfileTelemetry>();
  telemetryInformation = SubsystemHandle<Analytics::TelemetryInformation>();
}

int64_t InferredCrash::processStartTime() { return g_processStartTime; }

void InferredCrash::initialize() {
  if (started.load(std::memory_order_acquire)) return;
  if (flagIsOn(DFFlag::UserInitiatedLaunchCounterEnabled)) {
    {
      Lock lock(priorSessionGuard);
      previousSyncTimes.clear();
    }
    relaunchReady.store(false, std::memory_order_release);
  }
  applyMetricFlagsOverride();
  if (flagIsOn(DFFlag::DebugUpdateClientChannelB))
    CST::setValue(CST::kDebugChannel, std::string(GlobalState::getChannel()), false);
  CST::setValue(CST::kEngineVersion, std::string("0.748.0.7481526"), false);
  CST::setValue(CST::kAppVersion, Analytics::getAppVersion(), false);
  if (!flagIsOn(FFlag::DebugDisableInferredCrashPeriodFlashInUnitTests)) {
    const float period =
        static_cast<float>(FInt::SessionTrackingStorageFlushPeriodMs.get()) / 1000.0f;
    Lock lock(timerGuard_);
    // A timer of an earlier start that was not stopped gives way.
    if (flushTimer.isSet()) flushTimer.cancel();
    flushTimer = Timer::createRepeating(&InferredCrash::onFlushTimer, period, 1);
  }
  started.store(true, std::memory_order_release);
  appendSessionHistory('I');
  if (FInt::PerformanceControlCrashMetricAlgorithmType2.get() != 0) {
    const UpwardFunctions::CreateCrashMetricProcessorFunction create =
        upwardFunctions->callback(&UpwardFunctions::Table::createCrashMetricProcessor);
    // A flag that reaches a host without the callback must not stop the
    // session's tracking.
    if (!create) {
      FLog::logPrintf(FLog::Output.value, FLog::Output.name,
                      "[FLog::Output] Crash metric algorithm %d is on, but no crash metric "
                      "processor can be made",
                      static_cast<int>(FInt::PerformanceControlCrashMetricAlgorithmType2.get()));
      return;
    }
    std::shared_ptr<CrashMetricProcessor> processor = create();
    Lock lock(processorGuard_);
    crashMetricProcessor = std::move(processor);
  }
}

void InferredCrash::onFlushTimer(Timer& timer) {
  SubsystemHandle<InferredCrash> self = InferredCrash::tryGet();
  if (!self || !timer.isSet() || timer.isIdle()) return;
  self->periodicFlush();
}

void InferredCrash::periodicFlush() {
  const int32_t count = periodicFlushCount.fetch_add(1, std::memory_order_acq_rel) + 1;
  CST::setValue(CST::kPeriodicFlushCount, static_cast<long long>(count), false);
  syncSessionMetrics(false);
}

void InferredCrash::syncSessionMetrics(bool blocking) {
  if (!started.load(std::memory_order_acquire)) return;
  CST::flushFeatureValues();
  CST::setValue(CST::kSyncTime, static_cast<long long>(Time::nowUnixSeconds()), false);
  CST::setValue(CST::kSyncTimeMonotonic, Time::now(), false);
  // The memory totals join the record as it is written out.
  Memory::recordMemoryTotals(blocking);
}

void InferredCrash::stopFlushTimer() {
  // Whatever the flags say now: a timer made under other flags stops too.
  Lock lock(timerGuard_);
  if (!flushTimer.isSet()) return;
  flushTimer.cancel();
  flushTimer = Timer();
}

bool InferredCrash::hasFlushTimer() const {
  Lock lock(timerGuard_);
  return flushTimer.isSet();
}

std::vector<int64_t> InferredCrash::getPreviousSyncTimes() const {
  Lock lock(priorSessionGuard);
  return previousSyncTimes;
}

void InferredCrash::shutDownForTest() {
  if (subsysDetail::SubsystemHandleImpl* handle = getCurrentHandle()) handle->notifyShutdown();
}

void InferredCrash::resetState() {
  started.store(false, std::memory_order_release);
  evaluatedCount.store(0, std::memory_order_release);
  periodicFlushCount.store(0, std::memory_order_release);
  relaunchTimeSet.store(false);
  relaunchReady.store(false);
  Lock lock(priorSessionGuard);
  previousSyncTimes.clear();
}

bool InferredCrash::hasReportSink() const {
  return upwardFunctions->hasCallback(&UpwardFunctions::Table::reportSink);
}

void InferredCrash::invokeReportSink(SessionReport& report) const {
  const UpwardFunctions::ReportSinkFunction sink =
      upwardFunctions->callback(&UpwardFunctions::Table::reportSink);
  if (sink) sink(report);
}

void InferredCrash::invokeNotify(void* pointer) const {
  const UpwardFunctions::NotifyFunction notify =
      upwardFunctions->callback(&UpwardFunctions::Table::notify);
  if (notify) notify(pointer);
}

// ---- Evaluation pass ----------------------------------------------------

namespace {

const Telemetry::EventConfig<Telemetry::EventIngest>& healthDelayedRecord() {
  static const Telemetry::EventConfig<Telemetry::EventIngest> record{
      {"SessionTrackingHealthDelayed", "default",
       &DFInt::SessionTrackingHealthDelayedEventThrottleHundredthsPercent.value}};
  return record;
}

}  // namespace

void InferredCrash::evaluateDeferredInferredCrashes() {
  cleanupStaleSnapshots();
  if (const std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
          Telemetry::ZorvatTelemetryFactory::create(healthDelayedRecord())) {
    event->addField("clientTimeMs", static_cast<int64_t>(Time::nowUnixMilliseconds()));
    event->send();
  }
  FLog::logPrintf(FLog::Output.value, FLog::Output.name,
                  "[FLog::Output] Evaluating deferred inferred crashes");
  // The lock comes before the listing: a list taken while another process's
  // pass still ran would hold that pass's sessions as they were before it
  // reported them, and report them again once that pass let the lock go.
  if (!tryAcquireLockFile()) return;
  const std::vector<StoragePtr> sessions = CST::getMetricStorage()->getPreviousSessions();
  if (sessions.empty()) {
    releaseLockFile();
    return;
  }
  evaluatedCount.store(0, std::memory_order_release);
  passEvaluated.store(false);
  passOpen.store(true);
  SubsystemHandle<InferredCrash> self = InferredCrash::tryGet();
  for (const StoragePtr& storage : sessions) {
    // Each completion keeps the service and its storage alive until it ran.
    storage->whenLoaded([self, storage, total = sessions.size()](bool) {
      if (self) self->evaluateLoaded(storage, total);
    });
  }
}

void InferredCrash::evaluateLoaded(const StoragePtr& storage, size_t total) {
  evaluatePreviousSession(storage);
  if (flagIsOn(DFFlag::UserInitiatedLaunchCounterEnabled)) {
    const long long syncTime = CST::getValueFromStorage(*storage, CST::kSyncTime);
    const bool skip = flagIsOn(FFlag::FixMemProfStorageEnvironmentPrefix) && isStale(*storage);
    if (syncTime > 0 && !skip) {
      Lock lock(priorSessionGuard);
      previousSyncTimes.push_back(syncTime);
    }
  }
  const int32_t done = evaluatedCount.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (static_cast<size_t>(done) != total) return;
  passEvaluated.store(true);
  endPassWhenSettled();
}

void InferredCrash::settleRetry() {
  retriesInFlight.fetch_sub(1);
  endPassWhenSettled();
}

void InferredCrash::endPassWhenSettled() {
  // Sequentially consistent: the last evaluation and the last retry may end
  // at once on two threads; each changes its own figure before it reads the
  // other's, so at least one sees both, and taking the open mark lets only
  // one end the pass.
  if (!passEvaluated.load() || retriesInFlight.load() != 0) return;
  bool open = true;
  if (!passOpen.compare_exchange_strong(open, false)) return;
  releaseLockFile();
  if (flagIsOn(DFFlag::UserInitiatedLaunchCounterEnabled)) {
    // Sequentially consistent, as the relaunch's own mark: see
    // sendRelaunchTelemetry.
    relaunchReady.store(true);
    sendRelaunchTelemetry(g_processStartTime);
  }
}

// ---- Previous-session evaluation ----------------------------------------

namespace {

PreviousSessionOutcome fromStartSymbol(char c) {
  if (c == 'P') return PreviousSessionOutcome::kPlaySessionSuccess;
  if (c == 'A') return PreviousSessionOutcome::kAppSessionSuccess;
  return PreviousSessionOutcome::kNothingToReport;
}

}  // namespace

bool InferredCrash::isStale(IClientSessionMetricStorage& storage) {
  const long long syncTime = CST::getValueFromStorage(storage, CST::kSyncTime);
  return syncTime <
         Time::nowUnixSeconds() - FInt::SkipReportingOldCrashedSessionsThresholdInSeconds.get();
}

PreviousSessionOutcome InferredCrash::classifyPreviousSession(
    IClientSessionMetricStorage& storage) {
  using O = PreviousSessionOutcome;
  const bool backgrounded = CST::getValueFromStorage(storage, CST::kBackgrounded);
  const bool success = CST::getValueFromStorage(storage, CST::kSessionSuccess);
  if (CST::getValueFromStorage(storage, CST::kDoubleReportingPrevention))
    return O::kNothingToReport;
  if (flagIsOn(FFlag::FixMemProfStorageEnvironmentPrefix) && isStale(storage))
    return O::kNothingToReport;
  if (backgrounded || success) {
    if (!CST::getValueFromStorage(storage, CST::kPendingErrors).getMap().empty())
      return O::kPendingErrorSnapshots;
    const std::string last =
        CST::getValueFromStorage(storage, CST::kSessionHistoryLastReportingOrSessionSymbol);
    if (last.size() == 1 && SessionHistory::isHistorySymbol(last[0]))
      return fromStartSymbol(last[0]);
    const std::string history = CST::getValueFromStorage(storage, CST::kSessionHistory);
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      switch (*it) {
        case 'A':
        case 'P':
          return fromStartSymbol(*it);
        case 'C':
        case 'E':
        case 'S':
          // A crash, an error or an earlier success closes the search.
          return O::kNothingToReport;
        default:
          break;
      }
    }
    return O::kNothingToReport;
  }
  if (isStale(storage)) return O::kNothingToReport;
  const std::string version = CST::getValueFromStorage(storage, CST::kVersion);
  if (version.empty() || CST::fromStoredText<long long>(version) <= 0) return O::kNothingToReport;
  if (CST::getValueFromStorage(storage, CST::kEventIngestDoubleReportingPrevention) ||
      CST::getValueFromStorage(storage, CST::kPointsDoubleReportingPrevention))
    return O::kCrashPartlyDelivered;
  return O::kInferredCrashFound;
}

void InferredCrash::evaluatePreviousSession(const StoragePtr& storage) {
  if (!storage) return;
  CST::setValueInStorage(*storage, CST::kDelayedReport, true);
  const UpwardFunctions::StorageFunction before =
      upwardFunctions->callback(&UpwardFunctions::Table::beforeEvaluation);
  if (before) before(storage);
  switch (classifyPreviousSession(*storage)) {
    case PreviousSessionOutcome::kPlaySessionSuccess:
      reportPlaySessionSuccess(storage, false);
      break;
    case PreviousSessionOutcome::kAppSessionSuccess:
      reportAppSessionSuccess(storage, false);
      break;
    case PreviousSessionOutcome::kInferredCrashFound:
      reportInferredCrash(storage);
      break;
    case PreviousSessionOutcome::kCrashPartlyDelivered:
      reportCrashAgain(storage);
      break;
    case PreviousSessionOutcome::kPendingErrorSnapshots:
      processPendingSnapshot(storage);
      break;
    default:
      retirePreviousSession(storage);
      break;
  }
}

void InferredCrash::retirePreviousSession(const StoragePtr& storage) {
  if (!storage) return;
  const ClientSessionMapFieldContainer pending =
      CST::getValueFromStorage(*storage, CST::kPendingErrors);
  for (const auto& entry : pending.getMap()) {
    const std::string path = snapshotFilePath(entry.first);
    if (!path.empty()) platform::removeFile(path);
  }
  CST::setValueInStorage(*storage, CST::kDoubleReportingPrevention, true);
  storage->flushBlocking();
  storage->discard();
}

void InferredCrash::onReportSendResult(int backend, int status,
                                       const std::shared_ptr<ReportSendState>& state) {
  if (!state) return;
  if (status == kFailed) state->failures.fetch_add(1, std::memory_order_acq_rel);
  if (status == kDelivered && !state->keepStorage && state->storage &&
      (backend == kPointsBackend || backend == kEventIngestBackend)) {
    CST::setValueInStorage(*state->storage,
                           backend == kPointsBackend ? CST::kPointsDoubleReportingPrevention
                                                     : CST::kEventIngestDoubleReportingPrevention,
                           true);
    state->storage->flushBlocking();
  }
  if (state->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (state->failures.load(std::memory_order_acquire) != 0) return;
  if (!state->storage) return;
  if (!state->playSessionId.empty()) {
    removeSnapshotEntry(state->storage, state->playSessionId);
    state->storage->flushBlocking();
    if (!CST::getValueFromStorage(*state->storage, CST::kPendingErrors).getMap().empty()) {
      SubsystemHandle<InferredCrash> self = InferredCrash::get();
      self->processPendingSnapshot(state->storage);
    } else if (!state->keepStorage && state->storage != CST::getMetricStorage()) {
      // The last pending error of a previous session is delivered: nothing
      // of it is left to send, so that the next start does not evaluate it
      // again. The running session's own storage stays whatever the sink
      // said.
      retirePreviousSession(state->storage);
    }
    return;
  }
  if (!state->keepStorage) retirePreviousSession(state->storage);
}

}  // namespace ZVT
