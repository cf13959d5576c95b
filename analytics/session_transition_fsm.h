// ZVT::SessionTransitionFSM: follows a client application through its
// sessions, from the page identifiers the application reports, and records
// each transition in the session metric keys (identifiers, start times,
// types, results, battery figures, background times and the one-letter
// session history "SessionHistory").
//
// States: 0 "uninitialized", 1 "initialized" (after the first page), 2
// "app" (the app's own pages), 3 "play" (inside an experience), 4
// "error-pending-transition" (after an error, until the next home or game
// page) and 5 "terminated" (after tearDown, when the guarded events do
// nothing). A page tagged "Home" is the app session, a tag starting with
// "ingame" a play session; any other tag only updates the level-2a ids.
//
// At the end of each session it has the inferred-crash service send the
// session's success report and tells profile telemetry; it holds a handle of
// each of the two services for its life. An error ends the session of the
// current state: the play session in state 3, the app session in state 2,
// none in states 1 and 4, where nothing began (the error is recorded all the
// same).
//
// A process-wide service (`Subsystem<SessionTransitionFSM>::get`). The page,
// error, teleport and tear-down events and the queries take the guard
// "SessionTransGuard"; onAppLaunch, the L1 and L2b setters and the
// background events do not. The background evaluations take a lock of their
// own, so that each transition is recorded once and in order, and fire their
// signals after it. The signal of a play session's start fires under the
// guard: its slot must not call back into the guarded events. Signals fire
// on the caller's thread; the memory-snapshot timer runs on the timer's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "analytics/inferred_crash.h"
#include "analytics/profile_telemetry.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/timers.h"

ZVT_DECLARE_DFINT(STFSMMemorySnapshotPeriodMs)
ZVT_DECLARE_FFLAG(CaptureNetworkTypeOnSessionTransitions)
ZVT_DECLARE_DFFLAG(CollectSessionBatteryTelemetry)
ZVT_DECLARE_DFFLAG(CollectSessionBatteryChargeCounter)
ZVT_DECLARE_DFFLAG(CollectSessionScreenBrightness)
ZVT_DECLARE_DFFLAG(EmitSessionBatteryDrainRate)
ZVT_DECLARE_FFLAG(EnableAppSessionStartEnd)
ZVT_DECLARE_FINT(StaticFlagsVersionCounter)
ZVT_DECLARE_FLOG(SessionTransitionFSM)

namespace ZVT {

class SessionTransitionFSM : public Subsystem<SessionTransitionFSM> {
 public:
  static constexpr int32_t kUninitialized = 0;
  static constexpr int32_t kInitialized = 1;
  static constexpr int32_t kApp = 2;
  static constexpr int32_t kPlay = 3;
  static constexpr int32_t kErrorPendingTransition = 4;
  static constexpr int32_t kTerminated = 5;

  // Seams for tests; the defaults are the production behaviour.
  struct Options {
    double (*monotonicNow)() = nullptr;  // seconds; Time::now
    int64_t (*unixNow)() = nullptr;      // Time::nowUnixSeconds
    // false: the first page starts no memory-snapshot timer.
    bool startSnapshotTimer = true;
  };

  SessionTransitionFSM();
  explicit SessionTransitionFSM(Options options);
  // Cancels the memory-snapshot timer; the service handles go.
  ~SessionTransitionFSM();

  // Fired when the application goes to the background and comes back.
  Signal<> onBackgrounded;
  Signal<> onForegrounded;

  // The launch level (L0): its id and tag, the launch time, and the id as
  // the crash handler's annotation 8 when its target is installed.
  void onAppLaunch(const std::string& id, const std::string& tag);
  // The ids and tags of levels L1 and L2b.
  void setAppSessionL1(const std::string& id, const std::string& tag);
  void setAppSessionL2b(const std::string& id, const std::string& tag);
  // The page change that drives the state machine (the first one
  // initialises it).
  void updateAppSessionL2a(const std::string& id, const std::string& tag);
  // Ends the current state's session (with success while the application
  // is in the background), records the error, and waits in state 4.
  void onError(int32_t code);
  // Whether the next game page is reached by teleport.
  void onTeleported(bool teleported);
  // Ends tracking for good: state 5.
  void tearDown();

  void onEnteredBackground();
  void onEnteredForeground();
  void enableBackgroundTracking();
  void disableBackgroundTracking();

  int32_t getState();
  bool isTeleportPending();
  // The state's name; "unknown" for any other value.
  static const char* stateName(int32_t state);

  // Back to the constructed state: state 0, the flags as at construction,
  // no session index. `reset` takes the guard; the caller of
  // `resetLocked` holds it.
  void reset();
  void resetLocked();

  // The once-per-process steps (the launch and first-session memory
  // snapshots, the first play session's attributes) count as not done.
  static void resetProcessFirstsForTest();

 private:
  double monotonicNow() const;
  int64_t unixNow() const;

  void initialize();
  void enterAppSession(const std::string& id, const std::string& tag);
  void enterPlaySession(const std::string& id, const std::string& tag);
  void endPlaySessionWithSuccess();
  void endAppSessionWithSuccess();
  void endSessionWithSuccess(bool play);
  void teleportTransition(const std::string& id, const std::string& tag);
  void recordSyncTime(int64_t t, bool blocking, double m);
  void recordNetworkType();
  void resetSessionMetrics();
  void recordBatteryAtSessionStart();
  void recordBatteryAtSessionEnd();
  void advanceSessionIndex();
  void appendHistory(char letter);
  void logHistory();
  void evaluateBackground();
  void startSnapshotTimer();

  const Options options_;
  int32_t state_ = kUninitialized;  // under guard_
  std::atomic<bool> backgroundTrackingEnabled_{true};
  std::atomic<bool> backgroundRequested_{false};
  std::atomic<bool> backgrounded_{false};
  std::atomic<bool> teleportPending_{false};
  TVQ::Mutex guard_{"SessionTransGuard"};
  // Orders the background evaluations (never held with guard_ taken after it).
  TVQ::Mutex backgroundGuard_{"SessionBackgroundGuard"};
  SubsystemHandle<InferredCrash> inferredCrash_;
  SubsystemHandle<Profiler::ProfileTelemetry> profileTelemetry_;
  Timer snapshotTimer_;        // under guard_
  int32_t sessionIndex_ = -1;  // under guard_
};

}  // namespace ZVT
