#include "analytics/inferred_crash.h"

#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"

namespace ZVT {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

InferredCrash::InferredCrash() : Subsystem("InferredCrash") {}

InferredCrash::~InferredCrash() = default;

void InferredCrash::appendSessionHistory(char letter) {
  {
    // A read and a write: two appends at once must not lose a letter.
    Lock lock(historyMutex_);
    std::string history = ClientSessionTracker::getValue(ClientSessionTracker::kSessionHistory);
    history.push_back(letter);
    ClientSessionTracker::setValue(ClientSessionTracker::kSessionHistory, std::move(history),
                                   false);
  }
  record(std::string("appendSessionHistory:") + letter);
}

bool InferredCrash::isCrashpadInitialized() const {
  return crashpadInitialized_.load(std::memory_order_acquire);
}

void InferredCrash::setCrashpadInitialized(bool initialized) {
  crashpadInitialized_.store(initialized, std::memory_order_release);
}

void InferredCrash::setSessionResultV2(const std::shared_ptr<IClientSessionMetricStorage>& storage,
                                       std::string_view result) {
  if (storage)
    ClientSessionTracker::setValueInStorage(*storage, ClientSessionTracker::kSessionResultV2,
                                            std::string(result));
  record("setSessionResultV2:" + std::string(result));
}

void InferredCrash::sendPlaySessionSuccess() { record("sendPlaySessionSuccess"); }
void InferredCrash::sendAppSessionSuccess() { record("sendAppSessionSuccess"); }
void InferredCrash::recordSessionIds() { record("recordSessionIds"); }
void InferredCrash::recordPlaySessionInfo() { record("recordPlaySessionInfo"); }
void InferredCrash::onSessionError() { record("onSessionError"); }
void InferredCrash::onTearDown() {
  // The session ends for good: nothing tracks it any more.
  trackingSession_.store(false, std::memory_order_release);
  record("onTearDown");
}

bool InferredCrash::isTrackingSession() const {
  return trackingSession_.load(std::memory_order_acquire);
}

void InferredCrash::setTrackingSession(bool tracking) {
  trackingSession_.store(tracking, std::memory_order_release);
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

void recordAppMemorySnapshot(std::string_view prefix) {
  recordCall("recordAppMemorySnapshot:" + std::string(prefix));
}

void recordSessionMemorySnapshot(std::string_view prefix) {
  recordCall("recordSessionMemorySnapshot:" + std::string(prefix));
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
