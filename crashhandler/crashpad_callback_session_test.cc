// The crash handler's session tracking over real session files: a private
// $XDG_DATA_HOME, the handler's own annotations as a handler started with
// --annotation would hold them, and real processes for the ids.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/client_session_tracker.h"
#include "analytics/mem_prof_storage.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/time.h"
#include "crashhandler/crashpad_callback.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/database_test_util.h"
#include "crashreport/hold_deadline.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/process_info.h"
#include "platform/process/program_test_util.h"
#include "telemetry/fields_container.h"

namespace ZVT::Detail {
namespace {

namespace pt = platform::testing;

// --- Field typing --------------------------------------------------------------

TEST(SessionTrackingField, KeyAndValueTyping) {
  // kNone marks a row that addSessionTrackingField must refuse; the other kinds pick the typed
  // getter that reads the stored value back.
  enum Type { kNone, kDouble, kUnsigned, kSigned, kBool, kString };
  const struct {
    const char* key;
    const char* value;
    Type type;
    // A key splits at an inner slash into group and name, with "-" turned into "_" and ":" into
    // ".", so "a-b:c/d" gives group "a_b.c" and name "d".
    const char* group;  // "" for a plain field
    const char* name;
    // Strings lose their quotes, and "=" and "&" become "_", so "x=y&z" is stored as "x_y_z". A
    // number loses its u or i suffix, and a bool is written here as 1 or 0.
    const char* text;  // the stored value, as text
  } cases[] = {
      {"a-b:c/d", "12", kDouble, "a_b.c", "d", "12"},
      {"plain", "12u", kUnsigned, "", "plain", "12"},
      {"plain", "-3i", kSigned, "", "plain", "-3"},
      {"plain", "7i", kSigned, "", "plain", "7"},
      {"plain", "true", kBool, "", "plain", "1"},
      {"plain", "false", kBool, "", "plain", "0"},
      {"plain", "\"x=y&z\"", kString, "", "plain", "x_y_z"},
      {"plain", "\"\"", kString, "", "plain", ""},
      {"plain", "-1.5", kDouble, "", "plain", "-1.5"},
      {"k&e=y", "1", kDouble, "", "k_e_y", "1"},
      // A "/" first or last splits nothing.
      {"/lead", "1", kDouble, "", "/lead", "1"},
      {"trail/", "1", kDouble, "", "trail/", "1"},
      // Values of no type are left out.
      {"plain", "12x", kNone, "", "", ""},
      {"plain", "", kNone, "", "", ""},
      {"plain", "-", kNone, "", "", ""},
      {"plain", "1.2.3", kNone, "", "", ""},
      {"plain", "u", kNone, "", "", ""},
      {"plain", "-u", kNone, "", "", ""},
      {"plain", "i", kNone, "", "", ""},
      {"plain", "-i", kNone, "", "", ""},
      {"plain", "1.5i", kNone, "", "", ""},
      {"plain", "True", kNone, "", "", ""},
      {"plain", "\"open", kNone, "", "", ""},
      {"plain", "99999999999999999999u", kNone, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    Telemetry::FieldsContainer fields;
    const bool added = addSessionTrackingField(fields, c.key, c.value);
    EXPECT_EQ(added, c.type != kNone);
    // The sizes are summed over the types, so a value stored under the wrong type or in two
    // containers still shows up in the count.
    const size_t plain = fields.getDoubleFields().size() + fields.getUInt64Fields().size() +
                         fields.getInt64Fields().size() + fields.getBoolFields().size() +
                         fields.getStringFields().size();
    const size_t mapped = fields.getDoubleMapFields().size() + fields.getUInt64MapFields().size() +
                          fields.getInt64MapFields().size() + fields.getBoolMapFields().size() +
                          fields.getStringMapFields().size();
    if (c.type == kNone) {
      EXPECT_EQ(plain + mapped, 0u);
      continue;
    }
    std::string text;
    if (*c.group != '\0') {
      ASSERT_EQ(mapped, 1u);
      ASSERT_EQ(plain, 0u);
      // The one grouped row holds a double, so only the double maps are searched; a grouped row of
      // another type would need a branch of its own.
      const auto& group = fields.getDoubleMapFields().at(c.group);
      text = fmt::format("{}", group.at(c.name));
    } else {
      ASSERT_EQ(plain, 1u);
      ASSERT_EQ(mapped, 0u);
      // Each find looks in the container of one type, so a right value under a wrong type fails
      // the assertion before the result is dereferenced.
      switch (c.type) {
        case kDouble:
          ASSERT_TRUE(fields.findDoubleField(c.name));
          text = fmt::format("{}", *fields.findDoubleField(c.name));
          break;
        case kUnsigned:
          ASSERT_TRUE(fields.findUInt64Field(c.name));
          text = std::to_string(*fields.findUInt64Field(c.name));
          break;
        case kSigned:
          ASSERT_TRUE(fields.findInt64Field(c.name));
          text = std::to_string(*fields.findInt64Field(c.name));
          break;
        case kBool:
          ASSERT_TRUE(fields.findBoolField(c.name));
          text = *fields.findBoolField(c.name) ? "1" : "0";
          break;
        case kString:
          ASSERT_TRUE(fields.findStringField(c.name));
          text = *fields.findStringField(c.name);
          break;
        case kNone:
          break;
      }
    }
    EXPECT_EQ(text, c.text);
  }
}

// Codes 0 to 3 have names of their own; 4 and 99 sample the codes beyond them, which get
// "Unknown".
TEST(SessionTrackingField, UploadResultNames) {
  const std::map<unsigned long, std::string> names = {{0, "Success"}, {1, "Failure"},
                                                      {2, "Retry"},   {3, "Skipped"},
                                                      {4, "Unknown"}, {99, "Unknown"}};
  for (const auto& [code, name] : names) EXPECT_EQ(uploadResultName(code), name) << code;
}

// --- Writes into session files -------------------------------------------------

// A private $XDG_DATA_HOME, the handler's annotations cleared before and
// after, and no tracked client.
class SessionTrackingTest : public ::testing::Test {
 protected:
  SessionTrackingTest()
      : env_("XDG_DATA_HOME", home_.path()), savedBaseUrl_(GlobalState::getBaseUrl()) {
    // The settings here, the annotations and the tracked client are process-wide, so they are put
    // into a known state and no test depends on the one before.
    Flag::setFlagsLoaded();
    GlobalState::setBaseUrl(ServiceUrlDefaults::kDefaultBaseUrl);
    MemProfStorage::resetMappedFileDecisionForTest();
    crashpad::CrashpadInfo::instance()->clearSimpleAnnotations();
    resetTrackedClientForTest();
  }
  // Runs even when an ASSERT leaves the test early, so a process flag still set to true cannot
  // stop the writes of later tests.
  ~SessionTrackingTest() override {
    crashpad::CrashpadInfo::instance()->clearSimpleAnnotations();
    resetTrackedClientForTest();
    GlobalState::setProcessFlag(false);
    GlobalState::setBaseUrl(savedBaseUrl_);
  }

  static void annotate(const char* key, const std::string& value) {
    crashpad::CrashpadInfo::instance()->setSimpleAnnotation(key, value);
  }
  // With both on, states are appended to the history and an upload result also records free
  // memory; with neither, the history stays empty and the memory reads "-1".
  static void switchesOn() {
    annotate("ShouldAddCrashHandlerStateToSessionTracking", "true");
    annotate("ShouldAddCrashHandlerMemoryStatsToSessionTracking", "true");
  }

  std::string folder() const { return home_.path() + "/Zorvat/LocalStorage"; }
  bool hasSessionFile(int64_t pid) const {
    return std::filesystem::exists(folder() + "/memProfStorageVantry" + std::to_string(pid) +
                                   ".json");
  }
  // A session file of `pid` as its client leaves it while it runs.
  static void plantSession(int64_t pid) {
    auto storage = MemProfStorage::openForProcess(static_cast<int32_t>(pid));
    storage->setItem("SessionHistory", "IA");
    // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_EQ(storage->flushBlocking(), LocalStorage::FlushResult::Written);
  }
  static std::string item(int64_t pid, const std::string& name) {
    auto storage = MemProfStorage::openForProcess(static_cast<int32_t>(pid));
    // Keeps a file that did not load apart from a loaded file without the key, which gives "".
    if (storage->getLoadState() != LocalStorage::LoadState::Loaded) return "<no file>";
    return storage->getItem(name);
  }
  // Another process's lock, a second old.
  void holdLockElsewhere() {
    std::filesystem::create_directories(folder());
    // The lock file holds the raw eight bytes of the time it was taken, in Unix milliseconds. A
    // second ago is recent enough for the lock to count as held.
    const int64_t taken = Time::nowUnixMilliseconds() - 1000;
    std::string bytes(reinterpret_cast<const char*>(&taken), sizeof taken);
    ASSERT_TRUE(pt::writeTextFile(folder() + "/inferred_lockfile", bytes));
  }

  // Must come before env_, whose initialiser reads home_.path(). Members are destroyed in reverse,
  // so env_ goes first, while the folder still exists.
  test::TempFolder home_{"zvt-session-tracking"};
  pt::ScopedEnv env_;
  std::string savedBaseUrl_;
};

TEST_F(SessionTrackingTest, SessionStartWritesOnlyForTheProcessThatStartedTheHandler) {
  // The test program's own parent plays the client: its id is real, and it is the process that
  // started this one.
  const int64_t parent = platform::parentProcessId();
  const int64_t self = platform::currentProcessId();
  crashpad::test::LogCapture log;
  // Forced: the client has no file yet.
  startSessionTracking(std::to_string(parent));
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "S");
  // A "PID" that names another process (here this one) writes nothing.
  startSessionTracking(std::to_string(self));
  EXPECT_FALSE(hasSessionFile(self));
  EXPECT_TRUE(log.contains("is not the client that started this handler"));
  // Nothing readable: refused.
  for (const char* text : {"", "0", "abc", "-5", "99999999999"}) {
    startSessionTracking(text);
    EXPECT_TRUE(log.contains("The PID attribute is empty. Cannot add to session state."));
  }
  // Still a single S: neither the wrong id nor the unreadable texts appended anything to the
  // parent's file.
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "S");
}

TEST_F(SessionTrackingTest, StatesAppendOnlyWithTheSwitchForTheTrackedClientsLoadedFile) {
  const int64_t parent = platform::parentProcessId();
  plantSession(parent);
  // The conditions for a write are then met in turn: the switch, the tracking, the file, the id.
  // The log line or file check at each step shows that the write was held back.
  annotate("PID", std::to_string(parent));
  crashpad::test::LogCapture log;

  // Without the switch: nothing.
  recordSessionEnded();
  EXPECT_TRUE(log.contains("Will not add to session state"));
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "");

  switchesOn();
  // Not tracked (no session start, no crash of it): nothing.
  recordSessionEnded();
  EXPECT_TRUE(log.contains("is not a client of this handler"));
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "");

  trackClientForTest(parent);
  // Each call appends one letter, in call order: D for the write started, U for the minidump
  // written, E for the session ended.
  recordMinidumpWriteStarted();
  recordMinidumpWritten();
  recordSessionEnded();
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "DUE");
  // The client's own keys stay as it wrote them.
  EXPECT_EQ(item(parent, "SessionHistory"), "IA");

  // No file of the client: not forced, so none is made.
  const int64_t self = platform::currentProcessId();
  // This process is now tracked and the switches are on, so the missing session file is all that
  // holds the write back.
  annotate("PID", std::to_string(self));
  trackClientForTest(self);
  recordSessionEnded();
  EXPECT_FALSE(hasSessionFile(self));

  annotate("PID", "");
  recordSessionEnded();
  EXPECT_TRUE(log.contains("The PID attribute is empty. Cannot add to session state."));
}

TEST_F(SessionTrackingTest, UploadResultIsRecordedAsTheSwitchesSay) {
  const int64_t parent = platform::parentProcessId();
  const struct {
    unsigned long result;
    // Turns on both switches. The upload status is written either way; the history and the memory
    // figure depend on this.
    bool stateSwitch;
    const char* status;
    // The annotated id is expected only beside result 0; the other rows annotate it too and must
    // leave it out.
    const char* uniqueId;
    const char* history;
    bool memory;
  } cases[] = {
      {0, true, "Success", "crash-42", "R", true}, {1, true, "Failure", "", "R", true},
      {2, false, "Retry", "", "", false},          {3, false, "Skipped", "", "", false},
      {7, true, "Unknown", "", "R", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The history is appended to, so without a new file for each row the second row would read
    // "RR".
    std::filesystem::remove_all(folder());
    crashpad::CrashpadInfo::instance()->clearSimpleAnnotations();
    plantSession(parent);
    annotate("PID", std::to_string(parent));
    annotate("UniqueId", "crash-42");
    if (c.stateSwitch) switchesOn();
    trackClientForTest(parent);
    crashpad::test::LogCapture log;
    processUploadResultForSessionTracking(c.result);
    EXPECT_EQ(item(parent, "BacktraceUploadStatus"), c.status);
    EXPECT_EQ(item(parent, "CrashUniqueId"), c.uniqueId);
    EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), c.history);
    const std::string freeMemory = item(parent, "FreeOsMemCrashHandler");
    if (c.memory)
      EXPECT_GT(std::stoll(freeMemory), 0) << freeMemory;
    else
      EXPECT_EQ(freeMemory, "-1");
    // ShouldSendSessionTrackingReport is not set in any row, so the result is recorded without a
    // report and the session file stays readable.
    EXPECT_TRUE(log.contains("Will not send session tracking report"));
  }
}

TEST_F(SessionTrackingTest, NothingIsWrittenWithoutTheLockOrWithTheProcessFlag) {
  const int64_t parent = platform::parentProcessId();
  plantSession(parent);
  annotate("PID", std::to_string(parent));
  switchesOn();
  trackClientForTest(parent);

  // Everything else a write needs is in place by now, so the lock is the only thing in its way.
  holdLockElsewhere();
  recordSessionEnded();
  processUploadResultForSessionTracking(0);
  startSessionTracking(std::to_string(parent));
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "");
  EXPECT_EQ(item(parent, "BacktraceUploadStatus"), "");
  // The other holder's lock is still there.
  EXPECT_TRUE(std::filesystem::exists(folder() + "/inferred_lockfile"));
  // Must go before the flag is tried, or the lock would explain the missing writes and the flag
  // would prove nothing.
  std::filesystem::remove(folder() + "/inferred_lockfile");

  GlobalState::setProcessFlag(true);
  recordSessionEnded();
  processUploadResultForSessionTracking(0);
  startSessionTracking(std::to_string(parent));
  EXPECT_FALSE(
      sendSessionTrackingReport(0, MemProfStorage::openForProcess(static_cast<int32_t>(parent))));
  GlobalState::setProcessFlag(false);
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "");
  EXPECT_EQ(item(parent, "BacktraceUploadStatus"), "");

  // And with neither, the writes land and the lock is gone again.
  recordSessionEnded();
  // A lone E also shows that the calls stopped above were dropped, not kept for later.
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "E");
  EXPECT_FALSE(std::filesystem::exists(folder() + "/inferred_lockfile"));
}

TEST_F(SessionTrackingTest, WritesOnTheCrashPathStopAtItsDeadline) {
  const int64_t parent = platform::parentProcessId();
  plantSession(parent);
  crashpad::test::LogCapture log;
  {
    // A report whose hold deadline has passed: the lock, the load and the
    // flush are not begun.
    const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(0));
    // State 1 is the one written as D. The call is made directly, with no switch annotated and no
    // client tracked, and it needs neither, as the second attempt shows; only the deadline refuses
    // it.
    EXPECT_FALSE(recordCrashHandlerState(std::to_string(parent), 1, false));
  }
  EXPECT_TRUE(log.contains("the crash path's deadline has passed"));
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "");
  // A lock left behind would hold up later writers, so giving up has to happen before it is taken.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/inferred_lockfile"));
  {
    // With time left the same write lands.
    const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(60000));
    EXPECT_TRUE(recordCrashHandlerState(std::to_string(parent), 1, false));
  }
  EXPECT_EQ(item(parent, "CrashHandlerStateHistory"), "D");
}

TEST_F(SessionTrackingTest, ThrottledReportIsNotSentAndRetiresTheSession) {
  const int64_t parent = platform::parentProcessId();
  plantSession(parent);
  annotate("PID", std::to_string(parent));
  // Without this annotation the code would stop at "Will not send session tracking report" and not
  // reach the throttle.
  annotate("ShouldSendSessionTrackingReport", "true");
  trackClientForTest(parent);
  crashpad::test::LogCapture log;
  // Both throttle keys at their default, 0.
  processUploadResultForSessionTracking(0);
  EXPECT_TRUE(log.contains("Session tracking telemetry throttled. Aborting."));
  EXPECT_FALSE(log.contains("Add session tracking field"));
  // The file goes although nothing was sent, so the session leaves nothing behind to report later.
  EXPECT_FALSE(hasSessionFile(parent));
}

TEST_F(SessionTrackingTest, AnEndedClientsFileIsStillItsOwn) {
  // The client has ended and nothing carries its id: the session file is
  // still the crashed client's.
  const int pid = pt::startProcess({"/bin/true"});
  ASSERT_GT(pid, 0);
  // Tracking has to come before waitChild: until the child is reaped the kernel cannot give its id
  // to another process, so the id is sure to mean this child.
  trackClientForTest(pid);
  pt::waitChild(pid, 10000);
  plantSession(pid);
  annotate("PID", std::to_string(pid));
  switchesOn();
  recordSessionEnded();
  EXPECT_EQ(item(pid, "CrashHandlerStateHistory"), "E");
}

// Inside a pid namespace of its own, where this program is pid 1 and the
// next pid is its to choose: the client (pid 2) ends, and another process
// is given its id before the upload result and the session's end come.
TEST_F(SessionTrackingTest, DISABLED_PidReuseChild) {
  // Stops the test outside a namespace, where setting ns_last_pid would steer the ids of unrelated
  // processes.
  ASSERT_EQ(platform::currentProcessId(), 1);
  const int first = pt::startProcess({"/bin/true"});
  ASSERT_GT(first, 1);
  trackClientForTest(first);  // as the session start would, while it runs
  pt::waitChild(first, 10000);
  // The kernel hands out the id after the one stored here: with first at 2 this writes 1, and the
  // next process is 2 again. That works only once the first child is reaped.
  ASSERT_TRUE(pt::writeTextFile("/proc/sys/kernel/ns_last_pid", std::to_string(first - 1)));
  // Sleeps so that the new holder of the id is alive while the results come in.
  const int second = pt::startProcess({"/bin/sleep", "30"});
  ASSERT_EQ(second, first) << "the namespace gave another id";
  // Files are named by the id alone, so this is the one that a write meant for the first client
  // would hit.
  plantSession(second);
  annotate("PID", std::to_string(second));
  switchesOn();
  crashpad::test::LogCapture log;
  processUploadResultForSessionTracking(0);
  recordSessionEnded();
  // An ended client alone does not stop a write, as the test before shows; another process under
  // its id does.
  EXPECT_TRUE(log.contains("has ended and another process has its id"));
  EXPECT_EQ(item(second, "BacktraceUploadStatus"), "");
  EXPECT_EQ(item(second, "CrashHandlerStateHistory"), "");
  EXPECT_EQ(item(second, "SessionHistory"), "IA");
  ::kill(second, SIGKILL);
  pt::waitChild(second, 10000);
  // The parent test looks for this text, since a filter that matches no test would also exit with
  // 0.
  std::printf("PID-REUSE-CHECKED\n");
}

TEST(SessionTrackingPidReuse, ARelaunchedClientOfTheSameIdKeepsItsFile) {
  if (const std::string why = pt::pidNamespaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  // Resolved here because inside unshare /proc/self/exe would mean the unshare program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // --pid applies to children only, so --fork is needed to make the test program pid 1, and
  // --mount-proc gives it a /proc that matches the new namespace.
  const pt::ProgramResult run =
      pt::runProgram({"unshare", "--pid", "--fork", "--mount-proc", self,
                      "--gtest_filter=SessionTrackingTest.DISABLED_PidReuseChild",
                      "--gtest_also_run_disabled_tests"},
                     "", 60000);
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("PID-REUSE-CHECKED"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace ZVT::Detail
