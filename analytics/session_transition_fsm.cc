/*
 * Tracks the process through its app and play sessions and records each one in the current metric
 * storage. The tag given to updateAppSessionL2a drives it: "Home" leads to an app session, a tag
 * starting with "ingame" to a play session, and a change between them ends the open session, sends
 * its result, clears the metrics and begins the next. onError ends a session too and leaves a
 * state from which the next such tag starts afresh. These events run under guard_, which the
 * enter, end and reset helpers expect to be held. Background changes are evaluated separately,
 * under backgroundGuard_.
 */
#include "analytics/session_transition_fsm.h"

#include <memory>
#include <optional>
#include <string_view>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/crash_annotation_target.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/global_state.h"
#include "base/runtime/guid.h"
#include "base/runtime/network_monitor.h"
#include "base/runtime/time.h"

// Read when the timer is made, so a changed value takes effect at the next initialize() and not on
// a running timer.
ZVT_DFINT(STFSMMemorySnapshotPeriodMs, 1000)
ZVT_FFLAG(CaptureNetworkTypeOnSessionTransitions, false)
ZVT_DFFLAG(CollectSessionBatteryTelemetry, false)
ZVT_DFFLAG(CollectSessionBatteryChargeCounter, false)
ZVT_DFFLAG(CollectSessionScreenBrightness, false)
ZVT_DFFLAG(EmitSessionBatteryDrainRate, false)
ZVT_FFLAG(EnableAppSessionStartEnd, false)
ZVT_FINT(StaticFlagsVersionCounter, 0)
ZVT_FLOG(SessionTransitionFSM, 0, 3)

namespace ZVT {

namespace CST = ClientSessionTracker;

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

constexpr std::string_view kSuccess = "Success";
constexpr std::string_view kError = "Error";

// A boolean flag counts as off until the flags are loaded.
bool on(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

// The once-per-process steps.
std::atomic<bool> g_appLaunchSnapshotTaken{false};
// Kept outside the class: a second state machine in the process, or the same one after reset(),
// does not repeat these steps.
std::atomic<bool> g_firstAppSessionEntered{false};
std::atomic<bool> g_firstPlaySessionEntered{false};

// True for the first caller only.
bool firstTime(std::atomic<bool>& done) { return !done.exchange(true, std::memory_order_acq_rel); }

#define ZVT_STFSM_LOG(...) \
  FLog::logPrintf(FLog::SessionTransitionFSM.value, FLog::SessionTransitionFSM.name, __VA_ARGS__)

// The home tag must match exactly, while a game tag may carry any ending after "ingame". A tag
// that is neither is stored but moves no state.
bool isHomeTag(const std::string& tag) { return tag == "Home"; }
bool isGameTag(const std::string& tag) { return tag.starts_with("ingame"); }

// A device statistic to a session metric key, the two last ones each behind
// a flag of its own.
struct BatteryStatistic {
  // The name under which the profile telemetry is asked for the value.
  const char* name;
  // References, not copies: the keys must outlive the table, which stays for the rest of the
  // process.
  const CST::KeyHandle<double>& start;
  const CST::KeyHandle<double>& end;
  // Null when the statistic has no flag of its own and is recorded whenever battery telemetry is.
  const FFlag::Value* flag;
};

// Both ends of a session walk this one table, so a statistic added here is recorded at the start
// and at the end. batteryLevel must stay first: recordBatteryAtSessionEnd computes the drain rate
// at index 0.
const BatteryStatistic* batteryStatistics(size_t* count) {
  static const BatteryStatistic statistics[] = {
      {"batteryLevel", CST::kSessionStart_batteryLevel, CST::kSessionEnd_batteryLevel, nullptr},
      {"batteryStatus", CST::kSessionStart_batteryStatus, CST::kSessionEnd_batteryStatus, nullptr},
      {"batteryTemperature", CST::kSessionStart_batteryTemperature,
       CST::kSessionEnd_batteryTemperature, nullptr},
      {"thermalStatus", CST::kSessionStart_thermalStatus, CST::kSessionEnd_thermalStatus, nullptr},
      {"batteryChargeCounter", CST::kSessionStart_batteryChargeCounter,
       CST::kSessionEnd_batteryChargeCounter, &DFFlag::CollectSessionBatteryChargeCounter},
      {"screenBrightness", CST::kSessionStart_screenBrightness, CST::kSessionEnd_screenBrightness,
       &DFFlag::CollectSessionScreenBrightness},
  };
  *count = std::size(statistics);
  return statistics;
}

}  // namespace

SessionTransitionFSM::SessionTransitionFSM() : SessionTransitionFSM(Options()) {}

SessionTransitionFSM::SessionTransitionFSM(Options options)
    : Subsystem("SessionTransitionFSM"),
      options_(options),
      inferredCrash_(InferredCrash::get()),
      profileTelemetry_(Profiler::ProfileTelemetry::get()) {}

// The timer is copied under the lock and cancelled after the lock is released, so the cancel does
// not run with guard_ held.
SessionTransitionFSM::~SessionTransitionFSM() {
  Timer timer;
  {
    Lock lock(guard_);
    timer = snapshotTimer_;
  }
  if (timer.isSet()) timer.cancel();
}

// Clock for durations, which a change of the system time must not distort; unixNow() gives the
// wall clock for stored dates. A function in the options replaces either one.
double SessionTransitionFSM::monotonicNow() const {
  return options_.monotonicNow != nullptr ? options_.monotonicNow() : Time::now();
}

int64_t SessionTransitionFSM::unixNow() const {
  return options_.unixNow != nullptr ? options_.unixNow() : Time::nowUnixSeconds();
}

const char* SessionTransitionFSM::stateName(int32_t state) {
  switch (state) {
    case kUninitialized:
      return "uninitialized";
    case kInitialized:
      return "initialized";
    case kApp:
      return "app";
    case kPlay:
      return "play";
    case kErrorPendingTransition:
      return "error-pending-transition";
    case kTerminated:
      return "terminated";
    // The argument is a plain int32_t, so a value outside the states gets a name here as well.
    default:
      return "unknown";
  }
}

// Lets several tests in one process each see the first launch, app session and play session.
void SessionTransitionFSM::resetProcessFirstsForTest() {
  g_appLaunchSnapshotTaken.store(false);
  g_firstAppSessionEntered.store(false);
  g_firstPlaySessionEntered.store(false);
}

// --- Launch and the other levels --------------------------------------------------------------

void SessionTransitionFSM::onAppLaunch(const std::string& id, const std::string& tag) {
  // Taken at the first launch event of the process; the id, tag and time below are written again
  // at each call.
  if (firstTime(g_appLaunchSnapshotTaken)) Memory::recordAppMemorySnapshot("applaunch");
  CST::setValue(CST::kAppSessionIdL0, id, false);
  CST::setValue(CST::kAppSessionTagL0, tag, false);
  CST::setValue(CST::kLaunchTimestamp, static_cast<long long>(unixNow()), false);
  // The id goes to the crash annotations as well when a target is set; otherwise it stays in the
  // metrics alone.
  if (const CrashAnnotationTarget target = getCrashAnnotationTarget())
    target(kCrashAnnotationAppSessionId, id);
}

// The L1 and L2b values are only recorded: they take no lock and do not touch state_. The L2a tag
// is the one that starts and ends sessions.
void SessionTransitionFSM::setAppSessionL1(const std::string& id, const std::string& tag) {
  CST::setValue(CST::kAppSessionIdL1, id, false);
  CST::setValue(CST::kAppSessionTagL1, tag, false);
}

void SessionTransitionFSM::setAppSessionL2b(const std::string& id, const std::string& tag) {
  CST::setValue(CST::kAppSessionIdL2b, id, false);
  CST::setValue(CST::kAppSessionTagL2b, tag, false);
}

// --- Shared steps -----------------------------------------------------------------------------

void SessionTransitionFSM::recordSyncTime(int64_t t, bool blocking, double m) {
  // -1 stands for "now" in both arguments. Callers that have already read the clocks pass their
  // values, so that a session's start time and first sync time are equal.
  if (t == -1) t = unixNow();
  if (m == -1) m = monotonicNow();
  // Both times are set first and flushed together, so when this returns the file holds a matching
  // pair along with everything set before it.
  if (blocking) {
    CST::setValue(CST::kSyncTime, static_cast<long long>(t), false);
    CST::setValue(CST::kSyncTimeMonotonic, m, false);
    CST::getMetricStorage()->flushBlocking();
    return;
  }
  // The monotonic time goes first: the wall time's write is the one that passes true, and by then
  // its partner is already in place.
  CST::setValue(CST::kSyncTimeMonotonic, m, false);
  CST::setValue(CST::kSyncTime, static_cast<long long>(t), true);
}

void SessionTransitionFSM::recordNetworkType() {
  CST::setValue(CST::kNetworkType, NetworkMonitor::getNetworkType(), false);
}

// The cleared metrics are on disk when this returns. Whatever reports the ended session must
// therefore run before it, as endSessionWithSuccess and onError both see to.
void SessionTransitionFSM::resetSessionMetrics() {
  CST::resetAll(false);
  CST::getMetricStorage()->flushBlocking();
}

// The letters spell out the session's course: A for entering an app session, P for a play session,
// E for an error, J for a teleport event, B and F for going to the background and coming back.
// "APBF" is a play session after an app session that went to the background once and returned.
void SessionTransitionFSM::appendHistory(char letter) {
  inferredCrash_->appendSessionHistory(letter);
}

void SessionTransitionFSM::logHistory() {
  // Returns before the history is read from the storage, so a closed channel costs no lookup.
  if (!FLog::channelOn(FLog::SessionTransitionFSM)) return;
  const std::string history = CST::getValue(CST::kSessionHistory);
  ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Session history: %s", history.c_str());
}

// resetLocked() sets the index to -1, so the first session after a reset is number 0 and the next
// one 1.
void SessionTransitionFSM::advanceSessionIndex() {
  sessionIndex_ += 1;
  CST::setValue(CST::kSessionIndex, static_cast<long long>(sessionIndex_), true);
}

// The caller checks CollectSessionBatteryTelemetry, whereas the counterpart for the session's end
// checks it itself. A statistic the device does not supply leaves its key unwritten.
void SessionTransitionFSM::recordBatteryAtSessionStart() {
  size_t count = 0;
  const BatteryStatistic* statistics = batteryStatistics(&count);
  for (size_t i = 0; i < count; ++i) {
    const BatteryStatistic& s = statistics[i];
    if (s.flag != nullptr && !on(*s.flag)) continue;
    if (const std::optional<double> value = profileTelemetry_->getStatValue(s.name))
      CST::setValue(s.start, *value, false);
  }
}

void SessionTransitionFSM::recordBatteryAtSessionEnd() {
  if (on(DFFlag::CollectSessionBatteryTelemetry)) {
    size_t count = 0;
    const BatteryStatistic* statistics = batteryStatistics(&count);
    for (size_t i = 0; i < count; ++i) {
      const BatteryStatistic& s = statistics[i];
      if (s.flag != nullptr && !on(*s.flag)) continue;
      const std::optional<double> value = profileTelemetry_->getStatValue(s.name);
      if (!value) continue;
      CST::setValue(s.end, *value, false);
      // Index 0 is batteryLevel, the one statistic the drain rate is made from.
      if (i != 0 || !on(DFFlag::EmitSessionBatteryDrainRate)) continue;
      const double start = CST::getValue(CST::kSessionStart_batteryLevel);
      const double t0 = CST::getValue(CST::kSessionStartTimeMonotonic);
      const double m = monotonicNow();
      // A negative start level or an unset start time gives no rate, and the last condition keeps
      // the division from a zero or negative duration. A level falling from 0.80 to 0.75 in 1800
      // seconds gives 0.05 / 1800 * 3600 * 100 = 10 per hour; a battery charged meanwhile gives a
      // negative rate.
      if (start >= 0 && t0 > 0 && m - t0 > 0)
        CST::setValue(CST::kBatteryDrainRatePerHour, (start - *value) / (m - t0) * 3600 * 100,
                      false);
    }
  }
  // Stands outside the battery flag's block, so a successful end records the network type whether
  // or not battery telemetry is on.
  recordNetworkType();
}

// --- Initialisation and sessions --------------------------------------------------------------

void SessionTransitionFSM::initialize() {
  // Runs with guard_ held at the first L2a update in the uninitialized state, whatever its tag is,
  // and before that tag is looked at.
  CST::setValue(CST::kVersion, std::string("2"), false);
  const std::string& channel = GlobalState::getChannel();
  // An empty channel name is stored as "production", so the key has a value in either case.
  CST::setValue(CST::kChannel, channel.empty() ? std::string("production") : channel, false);
  CST::setValue(CST::kAppVersion, Analytics::getAppVersion(), false);
  if (on(FFlag::CaptureNetworkTypeOnSessionTransitions)) recordNetworkType();
  recordSyncTime(-1, false, -1);
  state_ = kInitialized;
  ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Initialized.");
  profileTelemetry_->initializeSession();
  if (options_.startSnapshotTimer) startSnapshotTimer();
}

void SessionTransitionFSM::startSnapshotTimer() {
  // A state machine put back to state 0 and initialised again keeps one
  // timer, not two.
  if (snapshotTimer_.isSet()) snapshotTimer_.cancel();
  // A period of 0 or less would fire at every scheduler step.
  const int32_t ms = DFInt::STFSMMemorySnapshotPeriodMs.get();
  // The flag is in milliseconds and the timer takes seconds: 250 becomes 0.25, and 0 or a negative
  // value becomes 1.
  const float period = static_cast<float>(ms > 0 ? ms : 1000) / 1000.0f;
  // The callback captures nothing, so it uses neither this object nor its lock when it fires.
  snapshotTimer_ = Timer::createRepeating(
      [](Timer& timer) {
        // The latest figures are in place when a session ends without
        // notice; a cancelled timer records nothing more.
        if (timer.isSet() && !timer.isIdle()) Memory::recordSessionMemorySnapshot("sessionend");
      },
      static_cast<double>(period), 1);
}

// Writes the start of an app session in memory, flushes it in one go through recordSyncTime, and
// only then moves the state. Any open session must have been ended before, since its values would
// be overwritten here.
void SessionTransitionFSM::enterAppSession(const std::string& id, const std::string& tag) {
  // Each clock is read once, so the start times and the sync time written further down describe
  // the same moment.
  const int64_t t = unixNow();
  const double m = monotonicNow();
  CST::setValue(CST::kAppSessionIdL2a, id, false);
  CST::setValue(CST::kAppSessionTagL2a, tag, false);
  CST::setValue(CST::kAppSessionStartTime, static_cast<long long>(t), false);
  CST::setValue(CST::kSessionStartTime, static_cast<long long>(t), false);
  CST::setValue(CST::kSessionStartTimeMonotonic, m, false);
  CST::setValue(CST::kSessionType, std::string("out-of-experience"), false);
  if (on(FFlag::CaptureNetworkTypeOnSessionTransitions)) recordNetworkType();
  CST::setValue(CST::kCrashpadInitialized, inferredCrash_->isCrashpadInitialized(), false);
  CST::setValue(CST::kSessionStaticFlagsVersion,
                static_cast<long long>(FInt::StaticFlagsVersionCounter.get()), false);
  appendHistory('A');
  logHistory();
  if (firstTime(g_firstAppSessionEntered)) Memory::recordAppMemorySnapshot("appinteractive");
  if (on(DFFlag::CollectSessionBatteryTelemetry)) recordBatteryAtSessionStart();
  // The peaks are reset before the snapshot, so that the figures of this session do not start from
  // the previous session's high-water marks.
  Memory::resetHighWaterMarks(0);
  Memory::recordSessionMemorySnapshot("sessionstart");
  // The blocking variant puts the start of the session on disk before the state changes: a process
  // that dies right afterwards leaves a file that shows the session.
  recordSyncTime(t, true, m);
  if (on(FFlag::EnableAppSessionStartEnd)) profileTelemetry_->onAppSessionStart();
  state_ = kApp;
  advanceSessionIndex();
  ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Entered app session.");
  // Generated anew for each app session, after the flush above and before the session ids are
  // recorded.
  CST::setValue(CST::kSessionTrackingHealthAppSessionId, Guid::generatePrefixedId(), false);
  inferredCrash_->recordSessionIds();
}

// Follows enterAppSession, with three differences: it marks the metrics as being in a play
// session, leaves kAppSessionStartTime alone, and tells the profile telemetry without asking
// EnableAppSessionStartEnd.
void SessionTransitionFSM::enterPlaySession(const std::string& id, const std::string& tag) {
  const int64_t t = unixNow();
  const double m = monotonicNow();
  CST::setValue(CST::kAppSessionIdL2a, id, false);
  CST::setValue(CST::kAppSessionTagL2a, tag, false);
  CST::setValue(CST::kSessionStartTime, static_cast<long long>(t), false);
  CST::setValue(CST::kSessionStartTimeMonotonic, m, false);
  CST::setValue(CST::kInPlaySession, true, false);
  CST::setValue(CST::kSessionType, std::string("in-experience"), false);
  if (on(FFlag::CaptureNetworkTypeOnSessionTransitions)) recordNetworkType();
  CST::setValue(CST::kCrashpadInitialized, inferredCrash_->isCrashpadInitialized(), false);
  CST::setValue(CST::kSessionStaticFlagsVersion,
                static_cast<long long>(FInt::StaticFlagsVersionCounter.get()), false);
  appendHistory('P');
  logHistory();
  Memory::resetHighWaterMarks(0);
  Memory::recordSessionMemorySnapshot("sessionstart");
  // Once per process, at its first play session; later ones skip it.
  if (firstTime(g_firstPlaySessionEntered)) inferredCrash_->recordPlaySessionInfo();
  if (on(DFFlag::CollectSessionBatteryTelemetry)) recordBatteryAtSessionStart();
  recordSyncTime(t, true, m);
  profileTelemetry_->onPlaySessionStart();
  // The play-session id is taken from the metrics as they stand; nothing in this method sets it,
  // and the id argument is the L2a session's.
  inferredCrash_->onPlaySessionStarted(CST::getValue(CST::kPlaySessionId));
  state_ = kPlay;
  advanceSessionIndex();
  ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Entered play session.");
}

// The order matters: the result, the end figures and the sync time are written first, then the
// success is sent from them, and the metrics are cleared last. The drain rate also needs the start
// values, which the reset would wipe.
void SessionTransitionFSM::endSessionWithSuccess(bool play) {
  CST::setValue(CST::kSessionResult, std::string(kSuccess), false);
  inferredCrash_->setSessionResultV2(CST::getMetricStorage(), kSuccess);
  recordBatteryAtSessionEnd();
  recordSyncTime(-1, false, -1);
  if (play) {
    inferredCrash_->sendPlaySessionSuccess();
    ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Sent play session success.");
  } else {
    inferredCrash_->sendAppSessionSuccess();
    ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Sent app session success.");
  }
  resetSessionMetrics();
  // Mirrors the start: a play session's end is always told to the profile telemetry, an app
  // session's only under the flag that also governs its start.
  if (play)
    profileTelemetry_->onPlaySessionEnd();
  else if (on(FFlag::EnableAppSessionStartEnd))
    profileTelemetry_->onAppSessionEnd();
}

void SessionTransitionFSM::endPlaySessionWithSuccess() { endSessionWithSuccess(true); }
void SessionTransitionFSM::endAppSessionWithSuccess() { endSessionWithSuccess(false); }

// Ends one play session and begins another when one game tag follows another. Without a pending
// teleport the same happens, just without the three teleport marks.
void SessionTransitionFSM::teleportTransition(const std::string& id, const std::string& tag) {
  const bool teleported = teleportPending_.load();
  if (teleported) {
    // Set before the end, so that these two marks are in the metrics when the finished session is
    // sent.
    CST::setValue(CST::kTeleport, true, false);
    CST::setValue(CST::kEndWithTeleport, true, false);
  }
  endPlaySessionWithSuccess();
  enterPlaySession(id, tag);
  // Belongs to the new session. Set any earlier, it would be cleared by the reset that ends the
  // old one.
  if (teleported) CST::setValue(CST::kStartWithTeleport, true, false);
  // The event is used up: the next change of game needs its own onTeleported to be marked.
  teleportPending_.store(false);
}

// --- Guarded events ---------------------------------------------------------------------------

void SessionTransitionFSM::updateAppSessionL2a(const std::string& id, const std::string& tag) {
  Lock lock(guard_);
  if (state_ == kTerminated) return;
  if (state_ == kUninitialized) initialize();
  // A repeated update is ignored, so it neither ends nor restarts a session. Both parts must
  // match: in a play session the same game tag with a new id goes on to the switch and counts as a
  // move to another game.
  if (CST::getValue(CST::kAppSessionIdL2a) == id && CST::getValue(CST::kAppSessionTagL2a) == tag)
    return;
  const bool home = isHomeTag(tag);
  const bool game = isGameTag(tag);
  // Other tags are recorded and leave the open session running.
  if (!home && !game) {
    CST::setValue(CST::kAppSessionIdL2a, id, false);
    CST::setValue(CST::kAppSessionTagL2a, tag, false);
    return;
  }
  switch (state_) {
    case kInitialized:
    // No session is open in these two states, as an error has already ended its own, so nothing is
    // sent before the new one begins.
    case kErrorPendingTransition:
      if (home)
        enterAppSession(id, tag);
      else
        enterPlaySession(id, tag);
      break;
    case kApp:
      if (game) {
        endAppSessionWithSuccess();
        enterPlaySession(id, tag);
      }
      break;
    case kPlay:
      if (home) {
        endPlaySessionWithSuccess();
        enterAppSession(id, tag);
      } else {
        // From one game to another, whether or not a teleport was announced.
        teleportTransition(id, tag);
      }
      break;
    default:
      break;
  }
}

void SessionTransitionFSM::onError(int32_t code) {
  Lock lock(guard_);
  if (state_ == kTerminated) return;
  // Written before either branch, since both can send the session's data and then clear the
  // metrics.
  CST::setValue(CST::kErrorCode, static_cast<long long>(code), false);
  // Only a session that began can end: the play session in state 3, the app
  // session in state 2; in the other states the error is recorded alone.
  const bool inPlay = state_ == kPlay;
  const bool inApp = state_ == kApp;
  if (CST::getValue(CST::kBackgrounded)) {
    // An error in the background counts as a normal end.
    if (inPlay || inApp) endSessionWithSuccess(inPlay);
  } else {
    // The result, the letter E and the sync time are written before onSessionError(), so they are
    // in the metrics when it runs; the reset comes after it.
    CST::setValue(CST::kSessionResult, std::string(kError), false);
    inferredCrash_->setSessionResultV2(CST::getMetricStorage(), kError);
    if (on(FFlag::CaptureNetworkTypeOnSessionTransitions)) recordNetworkType();
    appendHistory('E');
    logHistory();
    recordSyncTime(-1, false, -1);
    inferredCrash_->onSessionError();
    resetSessionMetrics();
    if (inPlay)
      profileTelemetry_->onPlaySessionEnd();
    else if (inApp && on(FFlag::EnableAppSessionStartEnd))
      profileTelemetry_->onAppSessionEnd();
  }
  // Set in both branches. A second error in this state is recorded again but ends no session in
  // the profile telemetry, because inPlay and inApp are then false.
  state_ = kErrorPendingTransition;
  FLog::logPrintf(FLog::Output.value, FLog::Output.name,
                  "[FLog::Output] Session Transition FSM: Error Occurred.");
}

void SessionTransitionFSM::onTeleported(bool teleported) {
  Lock lock(guard_);
  if (state_ == kTerminated) return;
  // Only remembers the event: the marks are written when the next game tag reaches
  // teleportTransition. A call with false withdraws a pending one, and either value adds a J to
  // the history.
  teleportPending_.store(teleported);
  ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Teleported.");
  appendHistory('J');
  logHistory();
}

void SessionTransitionFSM::tearDown() {
  Lock lock(guard_);
  // A second call does nothing, so the inferred-crash tracking hears of the end once.
  if (state_ == kTerminated) return;
  ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Tearing down.");
  inferredCrash_->onTearDown();
  logHistory();
  // The variant without a lock, as guard_ is already held here. It sets the state to
  // uninitialized, which is why kTerminated is assigned at the end of this method and not before.
  resetLocked();
  CST::getMetricStorage()->enableFlush();
  if (snapshotTimer_.isSet()) snapshotTimer_.cancel();
  state_ = kTerminated;
}

int32_t SessionTransitionFSM::getState() {
  Lock lock(guard_);
  return state_;
}

// The flag is atomic, yet the lock is taken too: the answer then waits for a transition in
// progress and is not given between its two sessions.
bool SessionTransitionFSM::isTeleportPending() {
  Lock lock(guard_);
  return teleportPending_.load();
}

// Puts the machine's own fields back and leaves the stored metrics alone. A terminated machine
// accepts events again afterwards. The snapshot timer is left as it is; the next initialize()
// replaces it.
void SessionTransitionFSM::reset() {
  Lock lock(guard_);
  resetLocked();
}

void SessionTransitionFSM::resetLocked() {
  state_ = kUninitialized;
  // The background fields are atomic because the background events read and write them without
  // guard_, which the caller holds here.
  backgroundTrackingEnabled_.store(true);
  backgroundRequested_.store(false);
  backgrounded_.store(false);
  teleportPending_.store(false);
  sessionIndex_ = -1;
}

// --- Background tracking ----------------------------------------------------------------------

void SessionTransitionFSM::onEnteredBackground() {
  // The request is stored before the evaluation, so it is kept even when the evaluation returns
  // early and counts at the next one.
  backgroundRequested_.store(true);
  evaluateBackground();
}

void SessionTransitionFSM::onEnteredForeground() {
  backgroundRequested_.store(false);
  evaluateBackground();
}

void SessionTransitionFSM::enableBackgroundTracking() {
  backgroundTrackingEnabled_.store(true);
  evaluateBackground();
}

void SessionTransitionFSM::disableBackgroundTracking() {
  // Switching the tracking off in the background is recorded as a return to the foreground, and
  // switching it on again while the request still stands as a new background phase.
  backgroundTrackingEnabled_.store(false);
  evaluateBackground();
}

void SessionTransitionFSM::evaluateBackground() {
  if (!inferredCrash_->isTrackingSession()) return;
  bool wentBack = false;
  {
    // One evaluation at a time, so that each transition is recorded once
    // and the history letters come in the order of the transitions.
    Lock lock(backgroundGuard_);
    const bool requested = backgroundTrackingEnabled_.load() && backgroundRequested_.load();
    // Only a change goes on: two background events in a row add one B and one start time, so the
    // second does not shorten the measured phase.
    if (requested == backgrounded_.load()) return;
    wentBack = requested;
    const int64_t t = unixNow();
    const double m = monotonicNow();
    CST::setValue(CST::kSyncTime, static_cast<long long>(t), false);
    CST::setValue(CST::kSyncTimeMonotonic, m, false);
    if (wentBack) {
      CST::setValue(CST::kBackgrounded, true, false);
      CST::setValue(CST::kLastBackgroundedTime, static_cast<long long>(t), false);
      CST::setValue(CST::kLastBackgroundedTimeMonotonic, m, false);
      appendHistory('B');
    } else {
      CST::setValue(CST::kLastForegroundedTime, static_cast<long long>(t), false);
      CST::setValue(CST::kLastForegroundedTimeMonotonic, m, false);
      // The stored mark is asked, not backgrounded_: the metrics may have been cleared by a
      // session's end in the meantime, and without the mark there is no start to measure from.
      if (CST::getValue(CST::kBackgrounded)) {
        // With a start at 1000, a return at 1030 and a total of 12 so far, the new total is 12 +
        // 30 = 42.
        const long long last = CST::getValue(CST::kLastBackgroundedTime);
        // A wall clock set back in the background adds nothing.
        if (t >= last)
          CST::setValue(CST::kTotalBackgroundedTime,
                        CST::getValue(CST::kTotalBackgroundedTime) + (t - last), false);
        const double lastM = CST::getValue(CST::kLastBackgroundedTimeMonotonic);
        // The same sum on the monotonic clock, added to both monotonic totals.
        if (m >= lastM) {
          CST::setValue(CST::kTotalBackgroundedTimeMonotonic,
                        CST::getValue(CST::kTotalBackgroundedTimeMonotonic) + (m - lastM), false);
          CST::setValue(CST::kTotalBackgroundedTimeStickyMonotonic,
                        CST::getValue(CST::kTotalBackgroundedTimeStickyMonotonic) + (m - lastM),
                        false);
        }
      }
      // Cleared after the sums above, which depend on it.
      CST::setValue(CST::kBackgrounded, false, false);
      appendHistory('F');
    }
    // On disk before the slots run, so that a process ended while in the background has left its B
    // and its times in the file.
    CST::getMetricStorage()->flushBlocking();
    backgrounded_.store(wentBack);
  }
  // Outside the evaluation's lock: a slot may send background events itself.
  if (wentBack) {
    onBackgrounded();
    ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Detected application backgrounding");
  } else {
    onForegrounded();
    ZVT_STFSM_LOG("[FLog::SessionTransitionFSM] Detected application foregrounding");
  }
  // Logged after the slots, so the line also shows letters they may have caused.
  logHistory();
}

}  // namespace ZVT
