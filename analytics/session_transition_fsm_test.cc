/*
 * Drives the session state machine with two hand-set clocks and a storage that logs writes, and
 * checks exactly what each event leaves behind. The fixture installs the clocks, the storage and
 * the service handles, builds machines on request, and returns everything recorded since the last
 * look as one step. A long script compares every step with golden lists; the other fixture tests
 * cover errors by state, battery figures, background tracking, concurrent events and the snapshot
 * timer. The metric tracker and the services outlive a single machine, so set-up, tear-down and
 * the looping tests must put their state back by hand. The last two tests do without the fixture
 * and check the service's lifetime and the state names.
 */
#include "analytics/session_transition_fsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/crash_annotation_target.h"
#include "analytics/inferred_crash_test_util.h"
#include "analytics/session_history.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/network_monitor.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;
using FLog::testing::ScopedFlag;

// The two clocks of the state machine under test.
std::atomic<double> g_fsmMonotonic{0};
// Kept apart from the monotonic clock so that a step can set the wall time back while the
// monotonic time still runs forward. Both are atomic because the code under test may read them
// from other threads.
std::atomic<int64_t> g_fsmUnix{0};
double fsmMonotonic() { return g_fsmMonotonic.load(); }
int64_t fsmUnix() { return g_fsmUnix.load(); }
// Moves both clocks by the same amount. Load and store are separate operations, so two threads
// advancing at once could lose a step: call it from the test's own thread.
void advanceFsmClocks(int64_t seconds) {
  g_fsmMonotonic.store(g_fsmMonotonic.load() + static_cast<double>(seconds));
  g_fsmUnix.store(g_fsmUnix.load() + seconds);
}

// The in-memory storage, with every write to one of the state machine's keys
// kept in order and the flushes counted, so that a step's writes can be
// compared with what it should write (a key's writes come in a fixed order
// even where the tracker's reset visits the keys in the order of its index).
class WriteLogStorage final : public IClientSessionMetricStorage {
 public:
  // The watched names are fixed here; a write to any other key still reaches the inner storage but
  // leaves no trace in the step log.
  explicit WriteLogStorage(std::set<std::string> watched) : watched_(std::move(watched)) {}

  // Logs the text and then passes it on. Equal texts in a row are logged each time, so a result
  // stored twice shows as "Success>Success" and a redundant write is visible to the golden lists.
  void setItem(const std::string& name, std::string text) override {
    if (watched_.count(name) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A copy, since the text itself is moved into the inner storage below. The mutex is released
      // before that call, so it is not held while the inner storage works.
      writes_[name].push_back(text);
    }
    inner_->setItem(name, std::move(text));
  }
  std::string getItem(const std::string& name) override { return inner_->getItem(name); }
  // Counted and then forwarded, so the callback gets the inner storage's real result. The blocking
  // flush has a counter of its own, because the goldens tell the two apart.
  void flush(const TVQ::function<void(FlushResult)>& done) override {
    ++flushes_;
    inner_->flush(done);
  }
  FlushResult flushBlocking() override {
    ++blockingFlushes_;
    return inner_->flushBlocking();
  }
  void enableFlush() override {
    ++enables_;
    inner_->enableFlush();
  }
  // Forwarded without a count: a call of this or of discard does not show up in a step.
  void disableFlush() override { inner_->disableFlush(); }
  void discard() override { inner_->discard(); }
  std::vector<std::shared_ptr<IClientSessionMetricStorage>> getPreviousSessions() override {
    return inner_->getPreviousSessions();
  }
  int32_t getProcessId() override { return inner_->getProcessId(); }
  LoadState getLoadState() override { return inner_->getLoadState(); }
  void whenLoaded(const TVQ::function<void(bool)>& callback) override {
    inner_->whenLoaded(callback);
  }
  std::shared_ptr<const SessionMetricTexts> getDefaults() override { return inner_->getDefaults(); }

  // Since the last call: "Key=first>second..." for each watched key
  // written, in key order, then the flush counts that are not 0; `mask`
  // turns texts that differ from run to run into placeholders.
  std::vector<std::string> takeStep(const std::function<std::string(const std::string&)>& mask) {
    // The log is swapped out under the lock and formatted after it, so writers on other threads
    // wait for the swap alone, and a write that comes later belongs to the next step.
    std::map<std::string, std::vector<std::string>> writes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes.swap(writes_);
    }
    std::vector<std::string> out;
    // The map iterates in name order, which is why the golden lists name their keys
    // alphabetically, whatever order the keys were written in.
    for (const auto& [name, texts] : writes) {
      std::string line = name + "=";
      for (size_t i = 0; i < texts.size(); ++i) {
        // Joins a key's texts in the order of writing. The texts "-1" and "1" for SessionIndex
        // give "SessionIndex=-1>1"; an empty text followed by "ingame" gives
        // "AppSessionTagL2a=>ingame", so a clearing write stays visible.
        line += (i == 0 ? "" : ">") + mask(texts[i]);
      }
      out.push_back(line);
    }
    // Reads a counter and sets it to 0 in one atomic step, so an increment from another thread
    // lands either in this step or in the next. A zero count adds no line, so a golden list
    // without "#flush" asserts that no flush took place.
    const auto count = [&](const char* name, std::atomic<int>& counter) {
      if (const int n = counter.exchange(0); n != 0)
        out.push_back(std::string("#") + name + "=" + std::to_string(n));
    };
    count("flush", flushes_);
    count("flushBlocking", blockingFlushes_);
    count("enableFlush", enables_);
    return out;
  }

  // Direct access to the stored items, for comparing the whole contents rather than the watched
  // keys alone.
  std::shared_ptr<InMemoryClientSessionMetricStorage> inner() const { return inner_; }

 private:
  // Constant after construction, which is why setItem may look names up before it takes the mutex.
  const std::set<std::string> watched_;
  const std::shared_ptr<InMemoryClientSessionMetricStorage> inner_ =
      std::make_shared<InMemoryClientSessionMetricStorage>();
  // Guards writes_ only; the counters below are atomic and are raised without it.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> writes_;
  std::atomic<int> flushes_{0};
  std::atomic<int> blockingFlushes_{0};
  std::atomic<int> enables_{0};
};

// Every key the state machine writes.
const std::set<std::string>& fsmKeys() {
  // Built on the first call and kept for the process. A key left out here would not fail a test by
  // itself: its writes would simply be missing from the step log.
  static const std::set<std::string> keys = {
      "AppSessionIdL0",
      "AppSessionIdL1",
      "AppSessionIdL2a",
      "AppSessionIdL2b",
      "AppSessionStartTime",
      "AppSessionTagL0",
      "AppSessionTagL1",
      "AppSessionTagL2a",
      "AppSessionTagL2b",
      "AppVersion",
      "Backgrounded",
      "BatteryDrainRatePerHour",
      "Channel",
      "CrashpadInitialized",
      "EndWithTeleport",
      "ErrorCode",
      "InPlaySession",
      "LastBackgroundedTime",
      "LastBackgroundedTimeMonotonic",
      "LastForegroundedTime",
      "LastForegroundedTimeMonotonic",
      "LaunchTimestamp",
      "NetworkType",
      "SessionEnd_batteryLevel",
      "SessionHistory",
      "SessionIndex",
      "SessionResult",
      "SessionResultV2",
      "SessionStartTime",
      "SessionStartTimeMonotonic",
      "SessionStart_batteryLevel",
      "SessionStaticFlagsVersion",
      "SessionTrackingHealthAppSessionId",
      "SessionType",
      "StartWithTeleport",
      "SyncTime",
      "SyncTimeMonotonic",
      "Teleport",
      "TotalBackgroundedTime",
      "TotalBackgroundedTimeMonotonic",
      "TotalBackgroundedTimeStickyMonotonic",
      "Version",
  };
  return keys;
}

// Gives each test a fresh storage, known clocks and an inferred-crash service with its state
// reset. No machine is made in SetUp, so that a test can set flags first and then call make.
class SessionTransitionFSMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    // Channel and version are process-wide and appear in the golden writes, so they get fixed
    // values; TearDown puts the old channel back and empties the version.
    savedChannel_ = GlobalState::getChannel();
    GlobalState::setChannel("zvt-test");
    Analytics::setAppVersion("1.2.3");
    // Round starting values that the goldens count from: after 20 seconds the wall clock reads
    // 1700000020 and the monotonic clock 1020.
    g_fsmMonotonic.store(1000.0);
    g_fsmUnix.store(1700000000);
    InferredCrash::setReportClocksForTest({&fsmUnix, &fsmMonotonic});
    storage_ = std::make_shared<WriteLogStorage>(fsmKeys());
    CST::setMetricStorage(storage_);
    // The fixture holds its own handles of both services, so their recorded calls can still be
    // read after a machine has been destroyed.
    inferredCrash_ = InferredCrash::get();
    // The service outlives its handles: each test starts it untracked.
    inferredCrash_->resetState();
    profileTelemetry_ = Profiler::ProfileTelemetry::get();
    Memory::clearRecordedCalls();
    SessionTransitionFSM::resetProcessFirstsForTest();
    // The network type depends on the computer running the test; it is kept so that takeStep can
    // replace it with a placeholder.
    network_ = NetworkMonitor::getNetworkType();
  }
  // The order matters. The machine goes first because it holds handles of both services, then the
  // fixture's own handles, and only then is the inferred-crash service shut down; the storage is
  // taken away after everything that could still write to it.
  void TearDown() override {
    fsm_.reset();
    inferredCrash_.reset();
    profileTelemetry_.reset();
    InferredCrash::shutDownForTest();
    CST::setMetricStorage(nullptr);
    InferredCrash::setReportClocksForTest({});
    GlobalState::setChannel(savedChannel_);
    Analytics::setAppVersion("");
  }

  // Builds the machine under test and keeps it in fsm_; the reference is valid until the next make
  // or reset. An assignment destroys the former machine only after the new one exists, so the
  // tests that loop reset fsm_ themselves before they call this again.
  SessionTransitionFSM& make(bool snapshotTimer = false) {
    SessionTransitionFSM::Options options;
    options.monotonicNow = &fsmMonotonic;
    options.unixNow = &fsmUnix;
    // Off by default: the timer would add "sessionend" snapshots from its own thread at moments
    // the step-by-step lists could not predict.
    options.startSnapshotTimer = snapshotTimer;
    fsm_ = std::make_unique<SessionTransitionFSM>(options);
    return *fsm_;
  }

  // Reads the value stored now and leaves the write log untouched, so it can be used between two
  // steps.
  std::string item(const char* name) { return storage_->getItem(name); }

  // What happened since the last call: the writes, then the calls of the
  // inferred-crash service, of profile telemetry and of the memory figures.
  struct Happened {
    std::vector<std::string> writes;
    std::vector<std::string> inferred;
    std::vector<std::string> profile;
    std::vector<std::string> memory;
  };
  // Collects one step and marks it as read. Tests also call it and drop the result, to keep
  // preparation out of the step they compare.
  Happened takeStep() {
    Happened h;
    // Generated ids differ from run to run. The match covers the whole text, so an id embedded in
    // a longer text would not be masked.
    const std::regex id("ZVT[0-9a-f]{32}");
    h.writes = storage_->takeStep([&](const std::string& text) {
      if (std::regex_match(text, id)) return std::string("<id>");
      // Without the test for empty, an empty network type would turn every cleared key into
      // "<net>".
      if (!network_.empty() && text == network_) return std::string("<net>");
      return text;
    });
    // Returns the entries from position seen onwards and moves seen to the end: with 3 seen and 5
    // present, entries 3 and 4 come back. The list may only grow between two calls; after a clear,
    // seen could lie past the end and the range would be invalid.
    const auto since = [](const std::vector<std::string>& all, size_t& seen) {
      std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
      seen = all.size();
      return out;
    };
    h.inferred = since(inferredCrash_->calls(), inferredSeen_);
    h.profile = since(profileTelemetry_->notices(), profileSeen_);
    h.memory = since(Memory::recordedCalls(), memorySeen_);
    return h;
  }

  std::string savedChannel_;
  std::shared_ptr<WriteLogStorage> storage_;
  SubsystemHandle<InferredCrash> inferredCrash_;
  SubsystemHandle<Profiler::ProfileTelemetry> profileTelemetry_;
  std::unique_ptr<SessionTransitionFSM> fsm_;
  std::string network_;
  // How far each of the three call lists has been read. They start at 0 for every test, as gtest
  // builds a new fixture object each time.
  size_t inferredSeen_ = 0;
  size_t profileSeen_ = 0;
  size_t memorySeen_ = 0;
};

using Lines = std::vector<std::string>;

// Lines as a C++ initialiser, for a golden table that no longer holds.
std::string literal(const Lines& lines) {
  // Gives text such as {"a", "b", } for pasting into a table; C++ accepts the trailing comma.
  // Quotes and backslashes inside a line are not escaped.
  std::string out = "{";
  for (const std::string& line : lines) out += "\"" + line + "\", ";
  return out + "}";
}

// One event and all that must come of it. An empty list is a claim too: nothing of that kind may
// happen in the step.
struct ScriptStep {
  const char* name;
  std::function<void(SessionTransitionFSM&)> act;
  // The state expected after the event, not before it.
  int32_t state;
  Lines writes;
  Lines inferred;
  Lines profile;
  Lines memory;
};

// Uses EXPECT throughout, so one mismatch does not hide the others in the step or in the steps
// after it. On failure the actual list is printed in a form that can be pasted.
void expectStep(const ScriptStep& step, int32_t state, const Lines& writes, const Lines& inferred,
                const Lines& profile, const Lines& memory) {
  SCOPED_TRACE(step.name);
  EXPECT_EQ(state, step.state);
  EXPECT_EQ(writes, step.writes) << literal(writes);
  EXPECT_EQ(inferred, step.inferred) << literal(inferred);
  EXPECT_EQ(profile, step.profile) << literal(profile);
  EXPECT_EQ(memory, step.memory) << literal(memory);
}

// A global, because the recording function below is a free function with no object to write into.
// The test empties it before installing the function.
std::vector<std::pair<int, std::string>> g_fsmAnnotations;
void recordFsmAnnotation(int code, std::string_view text) {
  // Copied into a string, since the viewed text need not outlive the call.
  g_fsmAnnotations.emplace_back(code, std::string(text));
}

// One machine runs through all the steps, so every expectation builds on the state, the clocks and
// the history left by the step before. Inserting or moving a step changes the golden values of
// those that follow.
TEST_F(SessionTransitionFSMTest, AScriptedSessionWritesTheGoldenKeysAndCalls) {
  SessionTransitionFSM& fsm = make();
  int playSignals = 0;
  // Disconnects at the end of the test. The counters are declared before their connections and so
  // are destroyed after them; no slot can write to a dead counter.
  Signals::ScopedConnection played =
      inferredCrash_->onPlaySessionStarted.connect([&](const std::string&) { ++playSignals; });
  int backgroundSignals = 0;
  int foregroundSignals = 0;
  Signals::ScopedConnection backgrounded = fsm.onBackgrounded.connect([&] { ++backgroundSignals; });
  Signals::ScopedConnection foregrounded = fsm.onForegrounded.connect([&] { ++foregroundSignals; });
  g_fsmAnnotations.clear();
  // The target is process-wide: it is saved here and restored after the last step, so that later
  // tests do not write into this test's list.
  const CrashAnnotationTarget savedTarget = getCrashAnnotationTarget();
  setCrashAnnotationTarget(&recordFsmAnnotation);
  FLog::testing::ScopedChannel channel(FLog::SessionTransitionFSM, 6, 6);
  FLog::testing::LogCapture log;

  // The first "Home" arrives in state 0, so a single call both initialises the machine and enters
  // the app session. That is why it writes Version, AppVersion and Channel and two SyncTime texts,
  // while the "Home" after the errors writes one SyncTime and none of those three. A second "Home"
  // within the app session writes nothing, not even its id.
  const ScriptStep steps[] = {
      {"launch",
       [](SessionTransitionFSM& f) { f.onAppLaunch("launch-id", "launch"); },
       0,
       {"AppSessionIdL0=launch-id", "AppSessionTagL0=launch", "LaunchTimestamp=1700000000",
        "#flush=1"},
       {},
       {},
       {"recordAppMemorySnapshot:applaunch"}},
      {"Home",
       [](SessionTransitionFSM& f) { f.updateAppSessionL2a("home-1", "Home"); },
       2,
       {"AppSessionIdL2a=home-1", "AppSessionStartTime=1700000000", "AppSessionTagL2a=Home",
        "AppVersion=1.2.3", "Channel=zvt-test", "CrashpadInitialized=0", "SessionHistory=A",
        "SessionIndex=0", "SessionStartTime=1700000000", "SessionStartTimeMonotonic=1000.000000",
        "SessionStaticFlagsVersion=0", "SessionTrackingHealthAppSessionId=<id>",
        "SessionType=out-of-experience", "SyncTime=1700000000>1700000000",
        "SyncTimeMonotonic=1000.000000>1000.000000", "Version=2", "#flush=5", "#flushBlocking=1"},
       {"appendSessionHistory:A", "recordSessionIds"},
       {"initializeSession"},
       {"recordAppMemorySnapshot:appinteractive", "resetHighWaterMarks:0",
        "recordSessionMemorySnapshot:sessionstart"}},
      {"Homepage",
       [](SessionTransitionFSM& f) {
         // "Homepage" merely begins with "Home". The app tag must match exactly, so the state
         // stays 2, and the ids change without a new session, sync time or flush.
         advanceFsmClocks(10);
         f.updateAppSessionL2a("home-2", "Homepage");
       },
       2,
       {"AppSessionIdL2a=home-2", "AppSessionTagL2a=Homepage"},
       {},
       {},
       {}},
      {"Home in the app session",
       [](SessionTransitionFSM& f) { f.updateAppSessionL2a("home-3", "Home"); },
       2,
       {},
       {},
       {},
       {}},
      {"ingame",
       [](SessionTransitionFSM& f) {
         // Twenty seconds into the app session. It ends first, then the reset runs, then the play
         // session starts, and the order shows in the values: SessionHistory goes "AS" then "ASP",
         // and SessionResult is written as Success and then emptied. SessionIndex is reset to -1
         // and then becomes 1, because the machine keeps the running count itself.
         advanceFsmClocks(10);
         f.updateAppSessionL2a("game-1", "ingame");
       },
       3,
       {"AppSessionIdL2a=game-1",
        "AppSessionIdL2b=",
        "AppSessionStartTime=0",
        "AppSessionTagL2a=>ingame",
        "AppSessionTagL2b=",
        "BatteryDrainRatePerHour=-1.000000",
        "Channel=zvt-test",
        "CrashpadInitialized=0",
        "EndWithTeleport=0",
        "ErrorCode=0",
        "InPlaySession=0>1",
        "NetworkType=<net>><net>",
        "SessionEnd_batteryLevel=-1.000000",
        "SessionHistory=AS>ASP",
        "SessionIndex=-1>1",
        "SessionResult=Success>Success>",
        "SessionResultV2=Success>Success>",
        "SessionStartTime=0>1700000020",
        "SessionStartTimeMonotonic=0.000000>1020.000000",
        "SessionStart_batteryLevel=-1.000000",
        "SessionStaticFlagsVersion=0>0",
        "SessionTrackingHealthAppSessionId=",
        "SessionType=>in-experience",
        "StartWithTeleport=0",
        "SyncTime=1700000020>1700000020>1700000020",
        "SyncTimeMonotonic=1020.000000>1020.000000>1020.000000",
        "Teleport=0",
        "TotalBackgroundedTime=0",
        "TotalBackgroundedTimeMonotonic=0.000000",
        "#flush=7",
        "#flushBlocking=2"},
       {"setSessionResultV2:Success", "sendAppSessionSuccess", "setSessionResultV2:Success",
        "appendSessionHistory:P", "recordPlaySessionInfo"},
       {"onPlaySessionStart"},
       {"resetHighWaterMarks:0", "recordSessionMemorySnapshot:sessionstart"}},
      {"teleported",
       [](SessionTransitionFSM& f) { f.onTeleported(true); },
       3,
       {"SessionHistory=ASPJ", "#flush=1"},
       {"appendSessionHistory:J"},
       {},
       {}},
      {"ingame2",
       [](SessionTransitionFSM& f) {
         // The teleport announced in the step before is used up here. The old session gets
         // EndWithTeleport 1 before the reset writes 0, and the new one gets StartWithTeleport 0
         // and then 1. The tag "ingame2" counts as a game because it starts with "ingame". The
         // first play session's recordPlaySessionInfo call does not come again.
         advanceFsmClocks(60);
         f.updateAppSessionL2a("game-2", "ingame2");
       },
       3,
       {"AppSessionIdL2a=game-2",
        "AppSessionIdL2b=",
        "AppSessionStartTime=0",
        "AppSessionTagL2a=>ingame2",
        "AppSessionTagL2b=",
        "BatteryDrainRatePerHour=-1.000000",
        "CrashpadInitialized=0",
        "EndWithTeleport=1>0",
        "ErrorCode=0",
        "InPlaySession=0>1",
        "NetworkType=<net>",
        "SessionEnd_batteryLevel=-1.000000",
        "SessionHistory=ASPJS>ASPJSP",
        "SessionIndex=-1>2",
        "SessionResult=Success>Success>",
        "SessionResultV2=Success>Success>",
        "SessionStartTime=0>1700000080",
        "SessionStartTimeMonotonic=0.000000>1080.000000",
        "SessionStart_batteryLevel=-1.000000",
        "SessionStaticFlagsVersion=0>0",
        "SessionTrackingHealthAppSessionId=",
        "SessionType=>in-experience",
        "StartWithTeleport=0>1",
        "SyncTime=1700000080>1700000080>1700000080",
        "SyncTimeMonotonic=1080.000000>1080.000000>1080.000000",
        "Teleport=1>0",
        "TotalBackgroundedTime=0",
        "TotalBackgroundedTimeMonotonic=0.000000",
        "#flush=6",
        "#flushBlocking=2"},
       {"setSessionResultV2:Success", "sendPlaySessionSuccess", "setSessionResultV2:Success",
        "appendSessionHistory:P"},
       {"onPlaySessionEnd", "onPlaySessionStart"},
       {"resetHighWaterMarks:0", "recordSessionMemorySnapshot:sessionstart"}},
      {"background",
       [this](SessionTransitionFSM& f) {
         // The background events do nothing unless the inferred-crash service tracks a session, so
         // tracking is switched on before the first of them. Both clocks stand 85 seconds after
         // the start.
         inferredCrash_->setTrackingSession(true);
         advanceFsmClocks(5);
         f.onEnteredBackground();
       },
       3,
       {"Backgrounded=1", "LastBackgroundedTime=1700000085",
        "LastBackgroundedTimeMonotonic=1085.000000", "SessionHistory=ASPJSPB",
        "SyncTime=1700000085", "SyncTimeMonotonic=1085.000000", "#flush=1", "#flushBlocking=1"},
       {"appendSessionHistory:B"},
       {},
       {}},
      {"foreground 30 s later",
       [](SessionTransitionFSM& f) {
         // The spell lasted from 1085 to 1115 on the monotonic clock, and all three totals become
         // 30.
         advanceFsmClocks(30);
         f.onEnteredForeground();
       },
       3,
       {"Backgrounded=0", "LastForegroundedTime=1700000115",
        "LastForegroundedTimeMonotonic=1115.000000", "SessionHistory=ASPJSPBF",
        "SyncTime=1700000115", "SyncTimeMonotonic=1115.000000", "TotalBackgroundedTime=30",
        "TotalBackgroundedTimeMonotonic=30.000000",
        "TotalBackgroundedTimeStickyMonotonic=30.000000", "#flush=1", "#flushBlocking=1"},
       {"appendSessionHistory:F"},
       {},
       {}},
      {"background again",
       [](SessionTransitionFSM& f) {
         // Starts a second spell at monotonic 1120 and wall time 1700000120, so that the next step
         // can show how totals add up.
         advanceFsmClocks(5);
         f.onEnteredBackground();
       },
       3,
       {"Backgrounded=1", "LastBackgroundedTime=1700000120",
        "LastBackgroundedTimeMonotonic=1120.000000", "SessionHistory=ASPJSPBFB",
        "SyncTime=1700000120", "SyncTimeMonotonic=1120.000000", "#flush=1", "#flushBlocking=1"},
       {"appendSessionHistory:B"},
       {},
       {}},
      {"foreground, the wall clock set back",
       [](SessionTransitionFSM& f) {
         // The two clocks part here. The monotonic clock reaches 1150, so that spell is 30 seconds
         // and its totals grow to 60. The wall clock falls to 1700000020, before the spell began;
         // the difference would be -100, so TotalBackgroundedTime is not written and keeps its 30.
         g_fsmMonotonic.store(g_fsmMonotonic.load() + 30);
         g_fsmUnix.store(g_fsmUnix.load() - 100);
         f.onEnteredForeground();
       },
       3,
       {"Backgrounded=0", "LastForegroundedTime=1700000020",
        "LastForegroundedTimeMonotonic=1150.000000", "SessionHistory=ASPJSPBFBF",
        "SyncTime=1700000020", "SyncTimeMonotonic=1150.000000",
        "TotalBackgroundedTimeMonotonic=60.000000",
        "TotalBackgroundedTimeStickyMonotonic=60.000000", "#flush=1", "#flushBlocking=1"},
       {"appendSessionHistory:F"},
       {},
       {}},
      {"background before the error",
       [](SessionTransitionFSM& f) {
         // Leaves the application in the background for the error that follows. That error
         // therefore ends the play session with success, writes history 'S' instead of 'E', and
         // still records its code: 7, then 0 from the reset.
         advanceFsmClocks(200);
         f.onEnteredBackground();
       },
       3,
       {"Backgrounded=1", "LastBackgroundedTime=1700000220",
        "LastBackgroundedTimeMonotonic=1350.000000", "SessionHistory=ASPJSPBFBFB",
        "SyncTime=1700000220", "SyncTimeMonotonic=1350.000000", "#flush=1", "#flushBlocking=1"},
       {"appendSessionHistory:B"},
       {},
       {}},
      {"error in the background",
       [](SessionTransitionFSM& f) { f.onError(7); },
       4,
       {"AppSessionIdL2b=",
        "AppSessionStartTime=0",
        "AppSessionTagL2a=",
        "AppSessionTagL2b=",
        "BatteryDrainRatePerHour=-1.000000",
        "EndWithTeleport=0",
        "ErrorCode=7>0",
        "InPlaySession=0",
        "NetworkType=<net>",
        "SessionEnd_batteryLevel=-1.000000",
        "SessionHistory=ASPJSPBFBFBS",
        "SessionIndex=-1",
        "SessionResult=Success>Success>",
        "SessionResultV2=Success>Success>",
        "SessionStartTime=0",
        "SessionStartTimeMonotonic=0.000000",
        "SessionStart_batteryLevel=-1.000000",
        "SessionStaticFlagsVersion=0",
        "SessionTrackingHealthAppSessionId=",
        "SessionType=",
        "StartWithTeleport=0",
        "SyncTime=1700000220>1700000220",
        "SyncTimeMonotonic=1350.000000>1350.000000",
        "Teleport=0",
        "TotalBackgroundedTime=0",
        "TotalBackgroundedTimeMonotonic=0.000000",
        "#flush=3",
        "#flushBlocking=1"},
       {"setSessionResultV2:Success", "sendPlaySessionSuccess", "setSessionResultV2:Success"},
       {"onPlaySessionEnd"},
       {}},
      {"foreground after the error",
       [](SessionTransitionFSM& f) {
         // The error's reset set both ordinary totals to 0, but the start of the spell survived
         // it: 1351 - 1350 adds 1 to each. The sticky total is not part of the reset and goes from
         // 60 to 61.
         advanceFsmClocks(1);
         f.onEnteredForeground();
       },
       4,
       {"Backgrounded=0", "LastForegroundedTime=1700000221",
        "LastForegroundedTimeMonotonic=1351.000000", "SessionHistory=ASPJSPBFBFBSF",
        "SyncTime=1700000221", "SyncTimeMonotonic=1351.000000", "TotalBackgroundedTime=1",
        "TotalBackgroundedTimeMonotonic=1.000000", "TotalBackgroundedTimeStickyMonotonic=61.000000",
        "#flush=1", "#flushBlocking=1"},
       {"appendSessionHistory:F"},
       {},
       {}},
      {"error in the foreground",
       [](SessionTransitionFSM& f) { f.onError(9); },
       4,
       {"AppSessionIdL2b=",
        "AppSessionStartTime=0",
        "AppSessionTagL2a=",
        "AppSessionTagL2b=",
        "BatteryDrainRatePerHour=-1.000000",
        "EndWithTeleport=0",
        "ErrorCode=9>0",
        "InPlaySession=0",
        "SessionEnd_batteryLevel=-1.000000",
        "SessionHistory=ASPJSPBFBFBSFE",
        "SessionIndex=-1",
        "SessionResult=Error>",
        "SessionResultV2=Error>",
        "SessionStartTime=0",
        "SessionStartTimeMonotonic=0.000000",
        "SessionStart_batteryLevel=-1.000000",
        "SessionStaticFlagsVersion=0",
        "SessionTrackingHealthAppSessionId=",
        "SessionType=",
        "StartWithTeleport=0",
        "SyncTime=1700000221",
        "SyncTimeMonotonic=1351.000000",
        "Teleport=0",
        "TotalBackgroundedTime=0",
        "TotalBackgroundedTimeMonotonic=0.000000",
        "#flush=2",
        "#flushBlocking=1"},
       {"setSessionResultV2:Error", "appendSessionHistory:E", "onSessionError"},
       {},
       {}},
      {"Home after the errors",
       [](SessionTransitionFSM& f) {
         // Leaves state 4 through an ordinary app session. The index becomes 3, after 0 for the
         // first app session and 1 and 2 for the two play sessions; the errors used up no index.
         // The history continues from the earlier sessions.
         advanceFsmClocks(1);
         f.updateAppSessionL2a("home-4", "Home");
       },
       2,
       {"AppSessionIdL2a=home-4", "AppSessionStartTime=1700000222", "AppSessionTagL2a=Home",
        "CrashpadInitialized=0", "SessionHistory=ASPJSPBFBFBSFEA", "SessionIndex=3",
        "SessionStartTime=1700000222", "SessionStartTimeMonotonic=1352.000000",
        "SessionStaticFlagsVersion=0", "SessionTrackingHealthAppSessionId=<id>",
        "SessionType=out-of-experience", "SyncTime=1700000222", "SyncTimeMonotonic=1352.000000",
        "#flush=3", "#flushBlocking=1"},
       {"appendSessionHistory:A", "recordSessionIds"},
       {},
       {"resetHighWaterMarks:0", "recordSessionMemorySnapshot:sessionstart"}},
      {"tearDown",
       [](SessionTransitionFSM& f) { f.tearDown(); },
       5,
       {"SessionHistory=ASPJSPBFBFBSFEAT", "#flush=1", "#flushBlocking=1", "#enableFlush=1"},
       {"onTearDown"},
       {},
       {}},
  };
  // Taking the step empties every record before the comparison, so unexpected writes are reported
  // under their own step and do not spill into the next.
  for (const ScriptStep& step : steps) {
    step.act(fsm);
    const Happened h = takeStep();
    expectStep(step, fsm.getState(), h.writes, h.inferred, h.profile, h.memory);
  }
  setCrashAnnotationTarget(savedTarget);
  // The launch id must be the only annotation: neither the page ids nor the tear-down may set
  // another.
  EXPECT_EQ(
      g_fsmAnnotations,
      (std::vector<std::pair<int, std::string>>{{kCrashAnnotationAppSessionId, "launch-id"}}));
  // One signal for "ingame" and one for "ingame2"; the app sessions fire none.
  EXPECT_EQ(playSignals, 2);
  // Three spells in the background, one of them spanning the error, which neither loses nor
  // repeats a signal.
  EXPECT_EQ(backgroundSignals, 3);
  EXPECT_EQ(foregroundSignals, 3);
  EXPECT_STREQ(SessionTransitionFSM::stateName(fsm.getState()), "terminated");
  // The error's line is expected on the Output channel, all the others on the machine's own
  // channel.
  for (const char* line : {"[FLog::SessionTransitionFSM] Initialized.",
                           "[FLog::SessionTransitionFSM] Entered app session.",
                           "[FLog::SessionTransitionFSM] Entered play session.",
                           "[FLog::SessionTransitionFSM] Sent app session success.",
                           "[FLog::SessionTransitionFSM] Sent play session success.",
                           "[FLog::SessionTransitionFSM] Teleported.",
                           "[FLog::SessionTransitionFSM] Detected application backgrounding",
                           "[FLog::SessionTransitionFSM] Detected application foregrounding",
                           "[FLog::SessionTransitionFSM] Session history: ASPJSPBFBFBSFEA",
                           "[FLog::SessionTransitionFSM] Tearing down.",
                           "[FLog::Output] Session Transition FSM: Error Occurred."})
    EXPECT_TRUE(log.contains(line)) << line;

  // Terminated: no guarded event changes anything any more, and the
  // inferred-crash service tracks no session, so neither do the background
  // events.
  const SessionMetricTexts before = storage_->inner()->items();
  fsm.updateAppSessionL2a("late-home", "Home");
  fsm.updateAppSessionL2a("late-game", "ingame");
  fsm.onTeleported(true);
  fsm.onError(3);
  fsm.onEnteredBackground();
  fsm.onEnteredForeground();
  fsm.tearDown();
  EXPECT_EQ(fsm.getState(), SessionTransitionFSM::kTerminated);
  // The late onTeleported(true) must not leave a teleport pending.
  EXPECT_FALSE(fsm.isTeleportPending());
  const Happened after = takeStep();
  EXPECT_TRUE(after.writes.empty()) << literal(after.writes);
  EXPECT_TRUE(after.inferred.empty()) << literal(after.inferred);
  EXPECT_TRUE(after.profile.empty()) << literal(after.profile);
  EXPECT_TRUE(after.memory.empty()) << literal(after.memory);
  // Compares the full contents, so a change to a key outside the watched set would be noticed as
  // well.
  EXPECT_EQ(storage_->inner()->items(), before);
}

// An error ends the session of the state it comes in: the play session in
// state 3, the app session in state 2, none in states 1 and 4 (where no
// session began), with success while the application is in the background.
TEST_F(SessionTransitionFSMTest, AnErrorEndsTheSessionOfTheCurrentStateOnly) {
  // The pages bring the machine into the state under test; the remaining inputs say whether it is
  // then put in the background and whether app sessions are announced to profile telemetry.
  struct Case {
    const char* name;
    // Pairs of id and tag, reported in this order.
    std::vector<std::pair<std::string, std::string>> pages;  // before the error
    bool background;
    bool appSessionNotices;  // EnableAppSessionStartEnd
    Lines inferred;
    Lines profile;
    // Null means that SessionResult must not be written at all, as for an error in the background
    // in state 1, where there is no session to end with success.
    const char* sessionResult;  // written before the reset
  };
  // The error hook records the result once more, as it stores it with the
  // session's error report.
  const Lines errorCalls = {"setSessionResultV2:Error", "appendSessionHistory:E", "onSessionError",
                            "setSessionResultV2:Error"};
  // The notices flag matters to the app session alone: "app" expects no onAppSessionEnd without
  // it, while "play, background" has the flag off and still expects onPlaySessionEnd.
  const Case cases[] = {
      // No session started: the error hook stores nothing.
      {"initialized",
       {{"p", "Homepage"}},
       false,
       false,
       {"setSessionResultV2:Error", "appendSessionHistory:E", "onSessionError"},
       {},
       "Error"},
      {"initialized, background", {{"p", "Homepage"}}, true, true, {}, {}, nullptr},
      {"app", {{"h", "Home"}}, false, false, errorCalls, {}, "Error"},
      {"app, notices", {{"h", "Home"}}, false, true, errorCalls, {"onAppSessionEnd"}, "Error"},
      {"app, background",
       {{"h", "Home"}},
       true,
       true,
       {"setSessionResultV2:Success", "sendAppSessionSuccess", "setSessionResultV2:Success"},
       {"onAppSessionEnd"},
       "Success"},
      {"play", {{"g", "ingame"}}, false, true, errorCalls, {"onPlaySessionEnd"}, "Error"},
      {"play, background",
       {{"g", "ingame"}},
       true,
       false,
       {"setSessionResultV2:Success", "sendPlaySessionSuccess", "setSessionResultV2:Success"},
       {"onPlaySessionEnd"},
       "Success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the machine is built, so it holds for the page changes as well as for the error,
    // and is undone at the end of the pass.
    ScopedFlag notices(FFlag::EnableAppSessionStartEnd, c.appSessionNotices);
    SessionTransitionFSM& fsm = make();
    // Without a tracked session the background event below would be ignored, and the background
    // cases would take the error path instead of success.
    inferredCrash_->setTrackingSession(true);
    for (const auto& [id, tag] : c.pages) fsm.updateAppSessionL2a(id, tag);
    if (c.background) fsm.onEnteredBackground();
    // Drops the writes and calls of the preparation; from here on, everything collected comes from
    // the error.
    takeStep();
    fsm.onError(42);
    const Happened h = takeStep();
    EXPECT_EQ(fsm.getState(), SessionTransitionFSM::kErrorPendingTransition);
    EXPECT_EQ(h.inferred, c.inferred) << literal(h.inferred);
    EXPECT_EQ(h.profile, c.profile) << literal(h.profile);
    // The error code is recorded in every state; the result only where the
    // error path or a session end wrote it.
    EXPECT_TRUE(std::any_of(h.writes.begin(), h.writes.end(), [](const std::string& w) {
      // A prefix, because the reset that follows the error may append its own write, as in
      // "ErrorCode=42>0".
      return w.starts_with("ErrorCode=42");
    })) << literal(h.writes);
    // The equals sign is part of the prefix so that "SessionResultV2=" does not match.
    const auto result = std::find_if(h.writes.begin(), h.writes.end(), [](const std::string& w) {
      return w.starts_with("SessionResult=");
    });
    if (c.sessionResult == nullptr)
      EXPECT_EQ(result, h.writes.end()) << literal(h.writes);
    else
      EXPECT_TRUE(result != h.writes.end() &&
                  result->starts_with(std::string("SessionResult=") + c.sessionResult))
          << literal(h.writes);
    // The tracker's values outlive the machine. The application is brought back to the foreground,
    // the machine destroyed, and the page ids and the background mark cleared, so that the next
    // case starts with no page and no background spell. The machine goes before the clean-up, so
    // that it cannot write after it.
    fsm.onEnteredForeground();
    fsm_.reset();
    CST::resetAll(false);
    CST::setValue(CST::kBackgrounded, false, false);
    CST::setValue(CST::kAppSessionIdL2a, std::string(), false);
    CST::setValue(CST::kAppSessionTagL2a, std::string(), false);
    // Discards the writes of the clean-up itself.
    takeStep();
  }
}

// The battery figures of a session and its drain rate per hour, from the
// statistics profile telemetry has.
TEST_F(SessionTransitionFSMTest, BatteryFiguresAndTheDrainRate) {
  // The same hour is played through with the drain-rate flag on and off, so a difference between
  // the two lists comes from that flag.
  struct Case {
    const char* name;
    bool drainRate;
    // The writes of the battery keys when the app session ends: its end
    // figures and rate, the reset, and the play session's start figure.
    Lines battery;
  };
  // The level falls from 0.9 to 0.8 in 3600 seconds, which is 10 percentage points in one hour,
  // hence 10.000000. The -1.000000 is what the reset writes; with the flag off it is the only
  // write to the rate. The reset runs before the play session records 0.8 as its own start level.
  const Case cases[] = {
      {"drain rate",
       true,
       {"BatteryDrainRatePerHour=10.000000>-1.000000", "SessionEnd_batteryLevel=0.800000>-1.000000",
        "SessionStart_batteryLevel=-1.000000>0.800000"}},
      {"no drain rate",
       false,
       {"BatteryDrainRatePerHour=-1.000000", "SessionEnd_batteryLevel=0.800000>-1.000000",
        "SessionStart_batteryLevel=-1.000000>0.800000"}},
  };
  // Switches the collection of levels on for both cases; the drain-rate flag is set separately in
  // each pass.
  ScopedFlag battery(DFFlag::CollectSessionBatteryTelemetry, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFlag drain(DFFlag::EmitSessionBatteryDrainRate, c.drainRate);
    SessionTransitionFSM& fsm = make();
    // Set before the page, as the start level is read when the session is entered.
    profileTelemetry_->setStatValue("batteryLevel", 0.9);
    fsm.updateAppSessionL2a("h", "Home");
    EXPECT_EQ(item("SessionStart_batteryLevel"), "0.900000");
    takeStep();
    // Exactly one hour, so that the drop and the hourly rate are the same number.
    advanceFsmClocks(3600);
    profileTelemetry_->setStatValue("batteryLevel", 0.8);
    fsm.updateAppSessionL2a("g", "ingame");
    Lines written;
    // "battery" in lower case finds the two level keys; the rate key has a capital B and needs its
    // own test. The temporary step lives until the loop ends, because the range refers to a member
    // of it.
    for (const std::string& w : takeStep().writes)
      if (w.find("battery") != std::string::npos || w.starts_with("BatteryDrain"))
        written.push_back(w);
    EXPECT_EQ(written, c.battery) << literal(written);
    // The statistics belong to the service, not to the machine, and would otherwise still be there
    // in the next pass.
    profileTelemetry_->clearStatValues();
    fsm_.reset();
    // The next pass reports the same ids and tags, so the tracker's old page is cleared to give it
    // the same start.
    CST::setValue(CST::kAppSessionIdL2a, std::string(), false);
    CST::setValue(CST::kAppSessionTagL2a, std::string(), false);
  }
}

// Background tracking needs a tracked session and the tracking switch on;
// with the switch off, an application in the background counts as back.
TEST_F(SessionTransitionFSMTest, BackgroundTrackingFollowsItsSwitchAndTheTrackedSession) {
  // Follows one play session through both conditions in turn: first no tracked session, then
  // tracking switched off, and at last both fulfilled.
  SessionTransitionFSM& fsm = make();
  fsm.updateAppSessionL2a("g", "ingame");
  takeStep();
  fsm.onEnteredBackground();
  EXPECT_TRUE(takeStep().writes.empty()) << "no session tracked";
  inferredCrash_->setTrackingSession(true);
  fsm.disableBackgroundTracking();
  // Nothing is written now, but the request is remembered, so switching tracking on below is
  // enough to record the spell without another event.
  fsm.onEnteredBackground();
  EXPECT_TRUE(takeStep().writes.empty()) << "tracking off";
  EXPECT_EQ(item("Backgrounded"), "0");
  fsm.enableBackgroundTracking();  // the pending request now counts
  EXPECT_EQ(item("Backgrounded"), "1");
  fsm.disableBackgroundTracking();  // in the background: back in the foreground
  EXPECT_EQ(item("Backgrounded"), "0");
  // One 'B' and one 'F' after the play session's 'P': the two requests that were held back left no
  // letters of their own.
  EXPECT_EQ(item("SessionHistory"), "PBF");
}

// Eight threads send background and foreground events at once while a
// ninth changes pages: each transition is recorded once, so the background
// letters of the history alternate B and F.
TEST_F(SessionTransitionFSMTest, ConcurrentBackgroundEventsRecordEachTransitionOnce) {
  // Every letter stays, so that every one can be counted.
  FLog::testing::ScopedInt unbounded(DFInt::SessionHistoryMaximumLength, 1 << 20);
  // The first page and the tracked session are in place before any thread starts, so every
  // background event can count from the beginning.
  SessionTransitionFSM& fsm = make();
  fsm.updateAppSessionL2a("g", "ingame");
  inferredCrash_->setTrackingSession(true);
  std::vector<std::thread> threads;
  // Each thread alternates between the two events, and threads with an odd number start with the
  // opposite one. With 200 events in each of the 8 threads, 1600 compete, and many of them ask for
  // the state the application is already in.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&fsm, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2 == 0)
          fsm.onEnteredBackground();
        else
          fsm.onEnteredForeground();
      }
    });
  }
  // Page 0 is "Home" and page 49 is "ingame", so the machine changes session with every page and
  // ends in state 3. With the first game page that makes 51 sessions, the last with index 50.
  threads.emplace_back([&fsm] {
    for (int i = 0; i < 50; ++i)
      fsm.updateAppSessionL2a("page-" + std::to_string(i), i % 2 == 0 ? "Home" : "ingame");
  });
  for (std::thread& thread : threads) thread.join();
  // The threads may finish with the application in either state. One last foreground event fixes
  // the end: it completes an open spell or, if there is none, records nothing.
  fsm.onEnteredForeground();
  const std::string history = item("SessionHistory");
  std::string transitions;
  for (const char letter : history)
    if (letter == 'B' || letter == 'F') transitions.push_back(letter);
  // No letter is lost: one 'A' or 'P' per session entered, as counted.
  const auto entered = std::count_if(history.begin(), history.end(),
                                     [](char letter) { return letter == 'A' || letter == 'P'; });
  // The index starts at 0, so it is one less than the number of sessions entered. A letter
  // overwritten by a concurrent append to the history would break the equation.
  EXPECT_EQ(std::to_string(entered - 1), item("SessionIndex")) << history;
  // Must stop the test when it fails, since back() below is undefined on an empty string.
  ASSERT_FALSE(transitions.empty());
  // The application starts in the foreground, so even positions must be 'B' and odd ones 'F'. The
  // same letter twice in a row would mean a transition recorded twice or out of order.
  for (size_t i = 0; i < transitions.size(); ++i)
    ASSERT_EQ(transitions[i], i % 2 == 0 ? 'B' : 'F') << transitions;
  EXPECT_EQ(transitions.back(), 'F');
  EXPECT_EQ(item("Backgrounded"), "0");
  EXPECT_EQ(fsm.getState(), SessionTransitionFSM::kPlay) << "the last page is a game";
}

// The memory-snapshot timer records the session's figures from the first
// page on, and tearDown stops it.
TEST_F(SessionTransitionFSMTest, TheSnapshotTimerRunsUntilTearDown) {
  // Set before the first page, which is what starts the timer.
  FLog::testing::ScopedInt period(DFInt::STFSMMemorySnapshotPeriodMs, 10);
  SessionTransitionFSM& fsm = make(/*snapshotTimer=*/true);
  // "Homepage" brings the machine to state 1 without a session, which is enough: the timer depends
  // on the first page, not on a session.
  fsm.updateAppSessionL2a("p", "Homepage");
  // Counts the "sessionend" snapshots alone; those taken at launch and at a session's start carry
  // other labels and would blur the count.
  const auto snapshots = [] {
    const Lines calls = Memory::recordedCalls();
    return std::count(calls.begin(), calls.end(), "recordSessionMemorySnapshot:sessionend");
  };
  // Waits for the count rather than for a fixed time, so a slow computer still passes, and a timer
  // that does not run fails after 10 seconds instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (snapshots() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(snapshots(), 3);
  fsm.tearDown();
  // Read after tearDown has returned. The 100 ms that follow cover about ten periods, so a timer
  // still running would go well past the one extra tick allowed.
  const auto stopped = snapshots();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(snapshots(), stopped + 1) << "a tick already running may still finish";
}

// A period of 0 or less would fire at every step of the scheduler: such a
// period counts as the default second.
TEST_F(SessionTransitionFSMTest, ASnapshotPeriodOfNoLengthCountsAsASecond) {
  for (const int32_t ms : {0, -5}) {
    SCOPED_TRACE(ms);
    FLog::testing::ScopedInt period(DFInt::STFSMMemorySnapshotPeriodMs, ms);
    // The recorded calls are shared by the whole process; without this the pass for -5 would count
    // the tick of the pass for 0.
    Memory::clearRecordedCalls();
    SessionTransitionFSM& fsm = make(/*snapshotTimer=*/true);
    fsm.updateAppSessionL2a("p", "Homepage");
    const auto snapshots = [] {
      const Lines calls = Memory::recordedCalls();
      return std::count(calls.begin(), calls.end(), "recordSessionMemorySnapshot:sessionend");
    };
    // The first expiry comes at once; the next one a second later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (snapshots() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Long enough for a timer with no pause to tick many times, and well short of the second after
    // which a second tick is due, so exactly one snapshot must be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(snapshots(), 1);
    // Destroying the machine cancels its timer before the next pass clears the records and changes
    // the period.
    fsm_.reset();
  }
}

// Uses the real service lookup with default options instead of the fixture's make, and so checks
// who owns whom: the handle keeps the machine alive, and the machine keeps its two services.
TEST(SessionTransitionFSMService, TheHandleMakesAMachineThatHoldsItsTwoServices) {
  // Declared outside the inner block, so it is destroyed last, after the machine's handle has gone
  // and the checks at the end have run.
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  {
    SubsystemHandle<SessionTransitionFSM> fsm = SessionTransitionFSM::get();
    // An assertion that stops the test, because the lines below use the handle.
    ASSERT_TRUE(fsm);
    EXPECT_EQ(fsm.getName(), "SessionTransitionFSM");
    EXPECT_EQ(fsm->getState(), SessionTransitionFSM::kUninitialized);
    EXPECT_FALSE(fsm->isTeleportPending());
    EXPECT_TRUE(InferredCrash::tryGet());
    EXPECT_TRUE(Profiler::ProfileTelemetry::tryGet());
  }
  // Its last handle took the machine. The inferred-crash service stays for
  // the process's shutdown, and with it the profiler telemetry it holds.
  EXPECT_FALSE(SessionTransitionFSM::tryGet());
  EXPECT_TRUE(InferredCrash::tryGet());
  EXPECT_TRUE(Profiler::ProfileTelemetry::tryGet());
}

TEST(SessionTransitionFSMService, StateNames) {
  // Plain numbers instead of the class's constants, so that renumbering the states fails here. The
  // values 6 and -1 lie just outside the range on either side and must give "unknown".
  const std::pair<int32_t, const char*> names[] = {{0, "uninitialized"},
                                                   {1, "initialized"},
                                                   {2, "app"},
                                                   {3, "play"},
                                                   {4, "error-pending-transition"},
                                                   {5, "terminated"},
                                                   {6, "unknown"},
                                                   {-1, "unknown"}};
  for (const auto& [state, name] : names)
    EXPECT_STREQ(SessionTransitionFSM::stateName(state), name) << state;
}

}  // namespace
}  // namespace ZVT
