// The first forms of InferredCrash's session recording hooks, its session
// history and exit reasons, and its memory snapshots and relaunch
// telemetry: the session history and the few stored-state queries work;
// every other hook only records that it was called, in order, for the
// caller to read back (`calls`, `Memory::recordedCalls`). Each group moves
// to a file of its own as it is completed.
#include <deque>
#include <string>
#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/time.h"

namespace ZVT {

namespace CST = ClientSessionTracker;
using Lock = TVQ::UniqueLock<TVQ::Mutex>;

// ---- Session recording hooks ----

void InferredCrash::recordSessionIds() { record("recordSessionIds"); }
void InferredCrash::recordPlaySessionInfo() { record("recordPlaySessionInfo"); }
void InferredCrash::onSessionError() { record("onSessionError"); }
void InferredCrash::onTearDown() {
  // The session ends for good: nothing tracks it any more.
  started.store(false, std::memory_order_release);
  record("onTearDown");
}

void InferredCrash::appendCrashHandlerStateHistory(const StoragePtr&, int) {}
char InferredCrash::crashHandlerStateSymbol(int) { return '?'; }
void InferredCrash::recordPlaySessionStart(std::string_view, int64_t, int64_t, int64_t, int64_t,
                                           std::string_view) {
  record("recordPlaySessionStart");
}
void InferredCrash::recordServerInfo() { record("recordServerInfo"); }
void InferredCrash::clearServerInfo() { record("clearServerInfo"); }
void InferredCrash::setAppSessionIdL0(std::string_view, std::string_view) {}
void InferredCrash::setAppSessionIdL1(std::string_view, std::string_view) {}
void InferredCrash::setAppSessionIdL2b(std::string_view, std::string_view) {}
void InferredCrash::markShuttingDown() { record("markShuttingDown"); }
void InferredCrash::markAnticheatCrash() { record("markAnticheatCrash"); }

// ---- Memory snapshots and relaunch telemetry ----

namespace {

bool isSnapshotId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string InferredCrash::snapshotFilePath(std::string_view playSessionId) {
  // The id comes from a file: it names a file of the folder or none.
  if (!isSnapshotId(playSessionId)) return {};
  return FileSystem::getUserDirectory(true, FileSystem::kUserDirectoryData, "LocalStorage") +
         "/memProfSnapshot_" + std::string(playSessionId) + ".json";
}

void InferredCrash::createMemorySnapshot(const StoragePtr&, std::string_view) {}

void InferredCrash::removeSnapshotEntry(const StoragePtr& storage, std::string_view playSessionId) {
  if (!storage) return;
  ClientSessionMapFieldContainer pending = CST::getValueFromStorage(*storage, CST::kPendingErrors);
  CST::eraseMapValue(pending, playSessionId);
  CST::setValueInStorage(*storage, CST::kPendingErrors, pending);
}

void InferredCrash::cleanupStaleSnapshots() {}

void InferredCrash::processPendingSnapshot(const StoragePtr& storage) {
  // Nothing is retried yet: the storage goes, as a delivered retry leaves it.
  retirePreviousSession(storage);
}

void InferredCrash::recordUserInitiatedRelaunch() { record("recordUserInitiatedRelaunch"); }
void InferredCrash::sendRelaunchTelemetry(int64_t) { record("sendRelaunchTelemetry"); }

// ---- Session history and exit reasons ----

void InferredCrash::appendSessionHistory(char letter) {
  {
    // A read and a write: two appends at once must not lose a letter.
    Lock lock(historyMutex_);
    std::string history = CST::getValue(CST::kSessionHistory);
    history.push_back(letter);
    CST::setValue(CST::kSessionHistory, std::move(history), false);
  }
  record(std::string("appendSessionHistory:") + letter);
}

void InferredCrash::appendSessionHistoryTo(char letter, const StoragePtr& storage) {
  if (!storage) return;
  std::string history = CST::getValueFromStorage(*storage, CST::kSessionHistory);
  history.push_back(letter);
  CST::setValueInStorage(*storage, CST::kSessionHistory, history);
}

void InferredCrash::recordExitReasons(const StoragePtr&) {}

bool InferredCrash::findOpenSessionStart(IClientSessionMetricStorage&, char&) { return false; }

bool InferredCrash::isSyncTimeTooOld(IClientSessionMetricStorage& storage) {
  return isStale(storage);
}

bool InferredCrash::isVersionMissing(IClientSessionMetricStorage& storage) {
  const std::string version = CST::getValueFromStorage(storage, CST::kVersion);
  return version.empty() || CST::fromStoredText<long long>(version) <= 0;
}

bool InferredCrash::isOutOfExperienceSession(IClientSessionMetricStorage& storage) {
  return CST::getValueFromStorage(storage, CST::kSessionType) == "out-of-experience";
}

void InferredCrash::clearPlatformExitReason(IClientSessionMetricStorage& storage) {
  CST::setValueInStorage(storage, CST::kPlatformExitReason, std::string());
}

void InferredCrash::applyMetricFlagsOverride() {}

bool InferredCrash::isCrashpadInitialized() const {
  return crashpadInitialized_.load(std::memory_order_acquire);
}

void InferredCrash::setCrashpadInitialized(bool initialized) {
  crashpadInitialized_.store(initialized, std::memory_order_release);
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

void recordCall(std::string call) {
  Record& r = memoryRecord();
  Lock lock(r.mutex);
  keepNewest(r.calls, std::move(call));
}

}  // namespace

void recordAppMemorySnapshot(std::string_view prefix) {
  recordCall("recordAppMemorySnapshot:" + std::string(prefix));
}

void recordSessionMemorySnapshot(std::string_view prefix) {
  recordCall("recordSessionMemorySnapshot:" + std::string(prefix));
}

void resetHighWaterMarks(int mark) { recordCall("resetHighWaterMarks:" + std::to_string(mark)); }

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
