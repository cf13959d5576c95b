// ZVT::InferredCrash: the inferred-crash service as the session state
// machine drives it, and the memory figures it records at session changes
// (ZVT::Memory::recordAppMemorySnapshot and the others below).
//
// This is the service's least form, for the full inferred-crash and memory
// telemetry to complete in place: the session history and the session
// result are written into the session metric keys as the state machine
// expects, and every other operation only records that it was called, in
// order, for the caller to read back (`calls`, `Memory::recordedCalls`).
// Nothing is sent.
//
// A process-wide service that goes with its last handle. Every operation is
// safe from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT {

class IClientSessionMetricStorage;

class InferredCrash : public Subsystem<InferredCrash> {
 public:
  InferredCrash();
  ~InferredCrash();

  // Appends the letter to "SessionHistory" of the current metric storage.
  void appendSessionHistory(char letter);

  // Whether the crash handler was started for this process; false until
  // `setCrashpadInitialized`.
  bool isCrashpadInitialized() const;
  void setCrashpadInitialized(bool initialized);

  // Stores `result` ("Success", "Error" or "Crash") as "SessionResultV2" of
  // `storage`; a null storage stores nothing.
  void setSessionResultV2(const std::shared_ptr<IClientSessionMetricStorage>& storage,
                          std::string_view result);

  // The success reports of the session that ended.
  void sendPlaySessionSuccess();
  void sendAppSessionSuccess();
  // Copies the session identifiers into the metric storage.
  void recordSessionIds();
  // Stores the play session's attributes.
  void recordPlaySessionInfo();
  // The state machine's error and tear-down hooks; after tear-down the
  // service tracks no session.
  void onSessionError();
  void onTearDown();

  // Fired by the state machine at every play-session start.
  Signal<> playSessionStarted;

  // True while the service tracks a session: the state machine's background
  // tracking does nothing while it is false. False until set.
  bool isTrackingSession() const;
  void setTrackingSession(bool tracking);

  // The newest calls (kRecordedCalls at most), oldest first, each its
  // operation's name, followed by ":" and the argument for
  // setSessionResultV2 ("setSessionResultV2:Success") and
  // appendSessionHistory ("appendSessionHistory:A").
  std::vector<std::string> calls() const;

  // How many calls a record keeps: a process that runs for days must not
  // grow its record without end.
  static constexpr size_t kRecordedCalls = 1024;

 private:
  void record(std::string call);

  std::atomic<bool> crashpadInitialized_{false};
  std::atomic<bool> trackingSession_{false};
  TVQ::Mutex historyMutex_{"SessionHistoryGuard"};
  mutable TVQ::Mutex mutex_{"InferredCrashGuard"};
  std::deque<std::string> calls_;
};

namespace Memory {

// The operating system's memory figures and a snapshot of the memory
// categories, under the session metric keys of `prefix` ("applaunch",
// "appinteractive", "sessionstart", "sessionend").
void recordAppMemorySnapshot(std::string_view prefix);
void recordSessionMemorySnapshot(std::string_view prefix);

// The record of the session-change memory calls (these two and
// memory_profiling.h's resetHighWaterMarks): the newest calls
// (InferredCrash::kRecordedCalls at most), oldest first, each as its name,
// ":" and its argument ("recordSessionMemorySnapshot:sessionstart",
// "resetHighWaterMarks:0"); process-wide.
std::vector<std::string> recordedCalls();
void clearRecordedCalls();
// Appends one call to that record.
void recordCall(std::string call);

}  // namespace Memory

}  // namespace ZVT
