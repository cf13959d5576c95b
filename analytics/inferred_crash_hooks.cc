// InferredCrash's session recording hooks, session history and exit
// reasons, memory snapshots and relaunch telemetry: the service's side of
// them (its signals, report sink, timer and relaunch state) around the
// stored side in session_hooks.h, session_history.h and
// session_snapshots.h. The hooks the session state machine drives also
// record that they were called, in order, for the caller to read back
// (`calls`, `Memory::recordedCalls`).
#include <deque>
#include <string>
#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/influx_points.h"
#include "analytics/memory_session_keys.h"
#include "analytics/session_history.h"
#include "analytics/session_hooks.h"
#include "analytics/session_snapshots.h"
#include "base/runtime/time.h"

namespace ZVT {

namespace CST = ClientSessionTracker;
using Lock = TVQ::UniqueLock<TVQ::Mutex>;

namespace {

// Reports of the recording hooks go out whatever the sampling.
constexpr int kAlwaysSampled = -1;

}  // namespace

// ---- Session recording hooks ----

void InferredCrash::recordSessionIds() {
  SessionHooks::recordSessionIds();
  record("recordSessionIds");
}

void InferredCrash::recordPlaySessionInfo() {
  SessionHooks::recordPlaySessionInfo();
  record("recordPlaySessionInfo");
}

void InferredCrash::onSessionError() {
  record("onSessionError");
  const StoragePtr current = CST::getMetricStorage();
  if (!SessionHooks::recordSessionError(current, &InferredCrash::setSessionResultV2)) return;
  onSessionFailed(current);
  Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
  fillPlaySessionReport(current, points, true);
  const std::string playSessionId = CST::getValueFromStorage(*current, CST::kPlaySessionId);
  createMemorySnapshot(current, playSessionId);
  if (hasReportSink()) {
    SessionReport report{&points, SessionReport::kSessionError, current, playSessionId};
    invokeReportSink(report);
  }
  onSessionReported(current);
}

void InferredCrash::onTearDown() {
  SessionHooks::recordTearDown();
  // The memory totals join the record, which is written out before the
  // process goes.
  Memory::recordMemoryTotals(true);
  stopFlushTimer();
  // The session ends for good: nothing tracks it any more.
  started.store(false, std::memory_order_release);
  record("onTearDown");
}

void InferredCrash::appendCrashHandlerStateHistory(const StoragePtr& storage, int state) {
  SessionHooks::appendCrashHandlerStateHistory(storage, state);
}

char InferredCrash::crashHandlerStateSymbol(int state) {
  return SessionHooks::crashHandlerStateSymbol(state);
}

void InferredCrash::recordPlaySessionStart(std::string_view gameInstanceId, int64_t userId,
                                           int64_t universeId, int64_t placeId,
                                           int64_t placeVersion, std::string_view playSessionId) {
  record("recordPlaySessionStart");
  SessionHooks::recordPlaySessionStart({std::string(gameInstanceId), userId, universeId, placeId,
                                        placeVersion, std::string(playSessionId)},
                                       [this](const std::string& id) { onPlaySessionStarted(id); });
}

void InferredCrash::recordServerInfo() {
  SessionHooks::recordServerInfo();
  record("recordServerInfo");
}

void InferredCrash::clearServerInfo() {
  SessionHooks::clearServerInfo();
  record("clearServerInfo");
}

void InferredCrash::setAppSessionIdL0(std::string_view id, std::string_view tag) {
  SessionHooks::setAppSessionIdL0(id, tag);
}

void InferredCrash::setAppSessionIdL1(std::string_view id, std::string_view tag) {
  SessionHooks::setAppSessionIdL1(id, tag);
}

void InferredCrash::setAppSessionIdL2b(std::string_view id, std::string_view tag) {
  SessionHooks::setAppSessionIdL2b(id, tag);
}

void InferredCrash::markShuttingDown() {
  SessionHooks::markShuttingDown();
  record("markShuttingDown");
}

void InferredCrash::markAnticheatCrash() {
  SessionHooks::markAnticheatCrash();
  record("markAnticheatCrash");
}

// ---- Memory snapshots and relaunch telemetry ----

std::string InferredCrash::snapshotFilePath(std::string_view playSessionId) {
  // The id comes from a file: it names a file of the folder or none.
  if (!SessionSnapshots::isValidSnapshotId(playSessionId)) return {};
  const std::string folder = SessionSnapshots::localStorageDirectory();
  if (folder.empty()) return {};
  return folder + SessionSnapshots::snapshotFileName(playSessionId);
}

void InferredCrash::createMemorySnapshot(const StoragePtr& storage,
                                         std::string_view playSessionId) {
  SessionSnapshots::createMemorySnapshot(storage, playSessionId);
}

void InferredCrash::removeSnapshotEntry(const StoragePtr& storage, std::string_view playSessionId) {
  SessionSnapshots::removeSnapshotEntry(storage, playSessionId);
}

void InferredCrash::cleanupStaleSnapshots() { SessionSnapshots::cleanupStaleSnapshots(); }

void InferredCrash::processPendingSnapshot(const StoragePtr& storage) {
  SessionSnapshots::PendingSnapshotHandlers handlers;
  handlers.retry = [](const StoragePtr& snapshot, const StoragePtr& previous,
                      const std::string& id) {
    Points points(kAlwaysSampled, Analytics::InfluxDb::kPointEvent);
    fillPlaySessionReport(snapshot, points, false);
    points.addPoint("IsRetried", true);
    SubsystemHandle<InferredCrash> self = InferredCrash::get();
    if (self->hasReportSink()) {
      SessionReport report{&points, SessionReport::kSessionError, previous, id};
      self->invokeReportSink(report);
    }
  };
  // Nothing is left to send again: the session goes, as after a delivered
  // retry, so that the next start does not evaluate it once more.
  handlers.retire = [](const StoragePtr& previous) { retirePreviousSession(previous); };
  // The pass that asked for this retry lasts until it ended.
  retriesInFlight.fetch_add(1);
  handlers.settled = [] {
    if (SubsystemHandle<InferredCrash> self = InferredCrash::tryGet()) self->settleRetry();
  };
  if (!SessionSnapshots::processPendingSnapshot(storage, handlers)) settleRetry();
}

void InferredCrash::recordUserInitiatedRelaunch() {
  record("recordUserInitiatedRelaunch");
  if (!DFFlag::UserInitiatedLaunchCounterEnabled.get()) return;
  const int64_t now = Time::nowUnixSeconds();
  // The time before the mark: a pass that sees the mark reads this time.
  if (DFFlag::UserInitiatedCurrentTimeAdjustment.get()) relaunchTime.store(now);
  relaunchTimeSet.store(true);
  sendRelaunchTelemetry(now);
}

void InferredCrash::sendRelaunchTelemetry(int64_t referenceTime) {
  // Whichever of the pass's end and the relaunch comes last sends, once: the
  // two may come at once on two threads, and each sets its own mark before
  // it looks at the other's, so at least one sees both; taking the pass's
  // mark lets only one send.
  if (!relaunchTimeSet.load()) return;
  bool ready = true;
  if (!relaunchReady.compare_exchange_strong(ready, false)) return;
  const int64_t reference =
      DFFlag::UserInitiatedCurrentTimeAdjustment.get() ? relaunchTime.load() : referenceTime;
  SessionSnapshots::sendRelaunchEvents(reference, getPreviousSyncTimes());
}

// ---- Session history and exit reasons ----

void InferredCrash::appendSessionHistory(char letter) {
  SessionHistory::append(letter);
  record(std::string("appendSessionHistory:") + letter);
}

void InferredCrash::appendSessionHistoryTo(char letter, const StoragePtr& storage) {
  SessionHistory::appendTo(letter, storage);
}

void InferredCrash::recordExitReasons(const StoragePtr& storage) {
  SessionHistory::recordExitReasons(storage);
}

bool InferredCrash::findOpenSessionStart(IClientSessionMetricStorage& storage, char& symbol) {
  return SessionHistory::findOpenSessionStart(storage, symbol);
}

bool InferredCrash::isSyncTimeTooOld(IClientSessionMetricStorage& storage) {
  return SessionHistory::isSyncTimeTooOld(storage);
}

bool InferredCrash::isVersionMissing(IClientSessionMetricStorage& storage) {
  return SessionHistory::isVersionMissing(storage);
}

bool InferredCrash::isOutOfExperienceSession(IClientSessionMetricStorage& storage) {
  return SessionHistory::isOutOfExperienceSession(storage);
}

void InferredCrash::clearPlatformExitReason(IClientSessionMetricStorage& storage) {
  SessionHistory::clearPlatformExitReason(storage);
}

void InferredCrash::applyMetricFlagsOverride() { SessionHistory::applyMetricFlagsOverride(); }

bool InferredCrash::isCrashpadInitialized() const {
  return SessionHistory::isCrashpadInitialized();
}

void InferredCrash::setCrashpadInitialized(bool initialized) {
  SessionHistory::setCrashpadInitialized(initialized);
}

namespace {

void keepNewest(std::deque<std::string>& calls, std::string call) {
  if (calls.size() >= InferredCrash::kRecordedCalls) calls.pop_front();
  calls.push_back(std::move(call));
}

}  // namespace

std::vector<std::string> InferredCrash::calls() const {
  Lock lock(mutex_);
  return {calls_.begin(), calls_.end()};
}

void InferredCrash::record(std::string call) {
  Lock lock(mutex_);
  keepNewest(calls_, std::move(call));
}

namespace Memory {

namespace {

struct Record {
  TVQ::Mutex mutex{"MemorySnapshotRecordGuard"};
  std::deque<std::string> calls;
};

Record& memoryRecord() {
  // Never destroyed: a snapshot timer may still fire while the process
  // exits.
  static Record* const instance = new Record();
  return *instance;
}

}  // namespace

void recordCall(std::string call) {
  Record& r = memoryRecord();
  Lock lock(r.mutex);
  keepNewest(r.calls, std::move(call));
}

std::vector<std::string> recordedCalls() {
  Record& r = memoryRecord();
  Lock lock(r.mutex);
  return {r.calls.begin(), r.calls.end()};
}

void clearRecordedCalls() {
  Record& r = memoryRecord();
  Lock lock(r.mutex);
  r.calls.clear();
}

}  // namespace Memory

}  // namespace ZVT
