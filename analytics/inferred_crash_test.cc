/*
 * Checks how one process finds out how earlier sessions ended and reports each of them once. The
 * first tests drive the lock file that lets one evaluator work at a time, including real child
 * processes racing for it. Table tests then cover the steps on in-memory storages: classifying a
 * session, judging memory, building the report and counting the backends' answers. The last tests
 * join these steps over real session files, where a sink stands in for the sender and its answers
 * retire a session. The service and the report sink are shared by the whole process, so tests
 * install what they need and take it away again.
 */
#include "analytics/inferred_crash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash_test_util.h"
#include "analytics/influx_points.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/session_folder_test_util.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/time.h"
#include "platform/env_test_util.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

namespace pt = platform::testing;
namespace CST = ClientSessionTracker;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using O = PreviousSessionOutcome;

// A private $XDG_DATA_HOME, so that the lock file and the session files
// are this test's own; flags count as loaded.
class InferredCrashFiles : public test::SessionFolderTest {
 protected:
  // The tests write lock and session files straight into the folder, so it has to exist before any
  // service call could create it.
  InferredCrashFiles() { std::filesystem::create_directories(folder()); }
  // Some tests end while still holding the lock. This destructor runs before the base class's, so
  // the lock is let go while the fixture's folder setup still stands.
  ~InferredCrashFiles() override { InferredCrash::releaseLockFile(); }

  std::string lockPath() const { return folder() + "/inferred_lockfile"; }
  // A failed assertion leaves only this helper, not the test that called it: the test goes on and
  // fails at its own checks.
  void writeLock(const std::string& bytes) { ASSERT_TRUE(pt::writeTextFile(lockPath(), bytes)); }
  // The raw eight bytes of the number in the machine's own byte order. The length is passed
  // because the bytes may hold zeros, at which a C string would end.
  static std::string stamp(int64_t ms) { return std::string(reinterpret_cast<char*>(&ms), 8); }
  int64_t stampInFile() const {
    const std::string bytes = pt::readTextFile(lockPath());
    // A file of any other length yields -1, which is below every real time, so the range check on
    // a fresh stamp fails instead of reading too few bytes.
    if (bytes.size() != 8) return -1;
    int64_t ms = 0;
    std::memcpy(&ms, bytes.data(), 8);
    return ms;
  }
};

TEST_F(InferredCrashFiles, ALockFileHoldsForItsExpiryAndAStaleOneIsReplaced) {
  ASSERT_EQ(InferredCrash::lockFilePath(), lockPath());
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
    bool acquired;
  };
  const int64_t now = Time::nowUnixMilliseconds();
  // The two ages lie a second to either side of 100,000 ms, which leaves room for the time that
  // passes between building the table and trying the lock. A stamp in the future does not count as
  // held, and neither does a file that is not exactly eight bytes long, even if its first eight
  // bytes are a recent time.
  const Case cases[] = {
      {"no file", "", true},
      {"taken 99,000 ms ago", stamp(now - 99000), false},
      {"taken 101,000 ms ago", stamp(now - 101000), true},
      {"taken in the future", stamp(now + 50000), true},
      {"7 bytes", std::string(7, '\1'), true},
      {"9 bytes", stamp(now - 1000) + "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(lockPath());
    if (!c.bytes.empty()) writeLock(c.bytes);
    // Taken just before the call, so that the stamp has to fall between this and the time read
    // after it. A stamp left over from the case, such as the one 101,000 ms old, would be too
    // small.
    const int64_t before = Time::nowUnixMilliseconds();
    EXPECT_EQ(InferredCrash::tryAcquireLockFile(), c.acquired);
    if (c.acquired) {
      // Stamped with the acquisition time, owner-only.
      EXPECT_GE(stampInFile(), before);
      EXPECT_LE(stampInFile(), Time::nowUnixMilliseconds());
      platform::FileInfo info;
      ASSERT_EQ(platform::describePath(lockPath().c_str(), &info), 0);
      EXPECT_EQ(info.kind, platform::FileKind::kRegular);
      EXPECT_EQ(info.permissions, 0600u);
      // A second acquisition while this one holds fails.
      EXPECT_FALSE(InferredCrash::tryAcquireLockFile());
      EXPECT_TRUE(InferredCrash::releaseLockFile());
      EXPECT_FALSE(std::filesystem::exists(lockPath()));
      EXPECT_FALSE(InferredCrash::releaseLockFile()) << "nothing held any more";
    } else {
      // The refused attempt must not renew the stamp: otherwise repeated attempts would keep an
      // abandoned lock alive past its expiry.
      EXPECT_EQ(pt::readTextFile(lockPath()), c.bytes) << "a held lock is left as it is";
      EXPECT_FALSE(InferredCrash::releaseLockFile()) << "not ours to remove";
      EXPECT_TRUE(std::filesystem::exists(lockPath()));
    }
  }
}

TEST_F(InferredCrashFiles, AStaleLockThatAnotherOpenHoldsIsNotTaken) {
  // Another evaluator (an open file of its own, as another process has)
  // holds the lock over a file whose time has run out: it is between its
  // check and its stamp, and must not be overtaken.
  writeLock(std::string(7, '\0'));
  // This lock belongs to the open file and not to the process, so a second open within the same
  // process conflicts just as another process's would.
  platform::ScopedFd other = platform::openFile(lockPath().c_str(), platform::OpenMode::kReadWrite);
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(platform::lockWholeFile(other.get(), true, false), 0);
  EXPECT_FALSE(InferredCrash::tryAcquireLockFile());
  // The seven bytes are still there, so the refused attempt neither stamped nor emptied the file
  // before it had the lock.
  EXPECT_EQ(pt::readTextFile(lockPath()), std::string(7, '\0'));
  // Closing the descriptor drops its lock. The file is still the stale one of seven bytes, so the
  // next attempt may take it.
  other.reset();
  EXPECT_TRUE(InferredCrash::tryAcquireLockFile()) << "once it let go";
}

TEST_F(InferredCrashFiles, ReleaseRemovesOnlyTheLockItTook) {
  ASSERT_TRUE(InferredCrash::tryAcquireLockFile());
  // Someone put another file at the name meanwhile.
  const std::string other = folder() + "/other";
  // The replacement carries a valid, current stamp, so the contents alone would not show that it
  // is a different file from the one that was locked.
  ASSERT_TRUE(pt::writeTextFile(other, stamp(Time::nowUnixMilliseconds())));
  // The rename swaps the file at the name in one step; the lock taken above stays with the old
  // file, which no longer has that name.
  std::filesystem::rename(other, lockPath());
  EXPECT_FALSE(InferredCrash::releaseLockFile());
  EXPECT_TRUE(std::filesystem::exists(lockPath()));
}

TEST_F(InferredCrashFiles, WhatIsNoLockFileAtTheNameIsNeitherTakenNorFollowed) {
  const std::string target = folder() + "/target";
  struct Case {
    const char* what;
    // A plain function pointer, which a lambda converts to only without captures; this is why both
    // paths are passed in.
    void (*make)(const std::string& lock, const std::string& target);
  };
  const Case cases[] = {
      {"a folder", [](const std::string& lock,
                      const std::string&) { std::filesystem::create_directory(lock); }},
      {"a link to a stale file",
       [](const std::string& lock, const std::string& target) {
         ASSERT_TRUE(pt::writeTextFile(target, "stale"));
         std::filesystem::create_symlink(target, lock);
       }},
      {"a dangling link",
       [](const std::string& lock, const std::string& target) {
         std::filesystem::remove(target);
         std::filesystem::create_symlink(target, lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a folder, the later ones a link. For a link this removes the link
    // itself and not what it points to, so the target from the second case stays until the third
    // removes it.
    std::filesystem::remove_all(lockPath());
    c.make(lockPath(), target);
    // Noted after the setup: true for the link to a stale file, false for the folder and the
    // dangling link.
    const bool targetThere = std::filesystem::exists(target);
    EXPECT_FALSE(InferredCrash::tryAcquireLockFile());
    EXPECT_FALSE(InferredCrash::releaseLockFile());
    // For the dangling link this has to stay false: opening the name with creation allowed and
    // following the link would make the target appear.
    EXPECT_EQ(std::filesystem::exists(target), targetThere);
    if (targetThere) {
      EXPECT_EQ(pt::readTextFile(target), "stale");
    }
  }
  std::filesystem::remove_all(lockPath());
}

// One evaluator process: tries the lock, says whether it got it, and ends
// holding it (its stamp then holds for the expiry).
constexpr const char* kLockChild = "ZVT_INFERRED_LOCK_CHILD";

// A plain test without the fixture, so it makes no folder of its own and works on the one named in
// the environment it inherits. It also has no destructor that would release the lock at the end.
TEST(InferredCrashChild, DISABLED_TryTheLock) {
  // The variable guards against a run that enables disabled tests without being a child of the
  // test below; such a run would try the lock in the user's own folder.
  if (std::getenv(kLockChild) == nullptr) GTEST_SKIP();
  // The parent searches the output for this exact text, so the two have to change together.
  std::printf("acquired=%d\n", InferredCrash::tryAcquireLockFile() ? 1 : 0);
}

TEST_F(InferredCrashFiles, OfEvaluatorsStartedTogetherOneTakesAStaleLock) {
  // At 200,000 ms the stamp is well past the expiry, so each child that looks before another has
  // stamped finds a lock it may take.
  writeLock(stamp(Time::nowUnixMilliseconds() - 200000));
  // The children are this same test binary, filtered down to the one child test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Set before the threads start, so that no thread reads the environment while it is being
  // changed.
  pt::ScopedEnv child(kLockChild, "1");
  std::vector<std::future<pt::ProgramResult>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return pt::runProgram(
          {self, "--gtest_filter=InferredCrashChild.*", "--gtest_also_run_disabled_tests"}, "",
          30000);
    }));
  int acquired = 0;
  for (auto& run : runs) {
    const pt::ProgramResult result = run.get();
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    if (result.output.find("acquired=1") != std::string::npos) ++acquired;
  }
  // The winner leaves a fresh stamp behind when it exits, so a child that comes late is refused by
  // the time in the file, and one that comes at the same moment by the lock.
  EXPECT_EQ(acquired, 1);
}

// ---- Classification -----------------------------------------------------

using Storage = InMemoryClientSessionMetricStorage;

std::shared_ptr<Storage> storageWith(const std::function<void(Storage&)>& fill) {
  auto s = std::make_shared<Storage>();
  fill(*s);
  return s;
}

TEST(PreviousSessionClassifier, DecidesFromTheStoredKeys) {
  const long long now = Time::nowUnixSeconds();
  struct Case {
    const char* what;
    bool success, backgrounded;
    // The last symbol decides only if it is a single known letter; "X" and "PA" fall back to the
    // history. That is read from its end, skipping letters that decide nothing: in "IAPT" the T is
    // passed over and P gives a play session success, while in "IPAB" the B is passed over and A
    // gives an app session success. An S or a C on the way ends the search with nothing to report.
    std::string last, history, version;
    long long syncTime;
    // A session already reported outranks the rest, even pending errors. Pending errors in turn
    // outrank a success. One backend's mark alone does not close a crash: it is still found, as
    // partly delivered, so that the other backend can get it.
    bool points, ingest, reported, pending, fixFlag;
    O expected;
  };
  // Three rows share this time. A crash this old is dropped, a success this old is still reported,
  // and with the fix flag on the success is dropped too.
  const long long old = now - 2592001;
  // A crash needs a version that reads as a number above zero. Reading takes leading space, a sign
  // and trailing text, so " +3x" counts as 3, while "v3" has no number at the front and "0" and
  // "-2" are not above zero. It also needs a sync time, so zero gives nothing.
  const Case cases[] = {
      // what, success, bg, last, history, version, sync, pts, ingest, done, pending, fix
      {"IAPTS: S closes", true, false, "", "IAPTS", "", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"IAPT: T skipped", true, false, "", "IAPT", "", now, 0, 0, 0, 0, 0, O::kPlaySessionSuccess},
      {"IPAB: B skipped", true, false, "", "IPAB", "", now, 0, 0, 0, 0, 0, O::kAppSessionSuccess},
      {"empty history", true, false, "", "", "", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"last S alone", true, false, "S", "IP", "", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"last P alone", true, false, "P", "IA", "", now, 0, 0, 0, 0, 0, O::kPlaySessionSuccess},
      {"last X: history", true, false, "X", "IA", "", now, 0, 0, 0, 0, 0, O::kAppSessionSuccess},
      {"last PA: history", true, false, "PA", "IP", "", now, 0, 0, 0, 0, 0, O::kPlaySessionSuccess},
      {"non-symbols skipped", true, false, "", "...APx", "", now, 0, 0, 0, 0, 0,
       O::kPlaySessionSuccess},
      {"crash closes", true, false, "", "PC", "", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"backgrounded", false, true, "", "IP", "", now, 0, 0, 0, 0, 0, O::kPlaySessionSuccess},
      {"pending errors", true, false, "", "IP", "", now, 0, 0, 0, 1, 0, O::kPendingErrorSnapshots},
      {"reported wins", true, false, "", "IP", "3", now, 0, 0, 1, 1, 0, O::kNothingToReport},
      {"crash", false, false, "", "IP", "3", now, 0, 0, 0, 0, 0, O::kInferredCrashFound},
      {"crash, spaced +3", false, false, "", "", " +3x", now, 0, 0, 0, 0, 0,
       O::kInferredCrashFound},
      {"crash, points had it", false, false, "", "", "3", now, 1, 0, 0, 0, 0,
       O::kCrashPartlyDelivered},
      {"crash, ingest had it", false, false, "", "", "3", now, 0, 1, 0, 0, 0,
       O::kCrashPartlyDelivered},
      {"crash reported", false, false, "", "", "3", now, 1, 1, 1, 0, 0, O::kNothingToReport},
      {"version 0", false, false, "", "", "0", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"version empty", false, false, "", "", "", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"version v3", false, false, "", "", "v3", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"version -2", false, false, "", "", "-2", now, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"no sync time", false, false, "", "", "3", 0, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"crash too old", false, false, "", "", "3", old, 0, 0, 0, 0, 0, O::kNothingToReport},
      {"success too old", true, false, "", "IP", "", old, 0, 0, 0, 0, 0, O::kPlaySessionSuccess},
      {"success too old, fixed", true, false, "", "IP", "", old, 0, 0, 0, 0, 1,
       O::kNothingToReport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one row, so a row with the fix on does not change the rows after it.
    ScopedFlag fix(FFlag::FixMemProfStorageEnvironmentPrefix, c.fixFlag);
    Flag::setFlagsLoaded();
    auto s = storageWith([&](Storage& s) {
      CST::setValueInStorage(s, CST::kSessionSuccess, c.success);
      CST::setValueInStorage(s, CST::kBackgrounded, c.backgrounded);
      CST::setValueInStorage(s, CST::kSessionHistoryLastReportingOrSessionSymbol, c.last);
      CST::setValueInStorage(s, CST::kSessionHistory, c.history);
      CST::setValueInStorage(s, CST::kVersion, c.version);
      CST::setValueInStorage(s, CST::kSyncTime, c.syncTime);
      CST::setValueInStorage(s, CST::kPointsDoubleReportingPrevention, c.points);
      CST::setValueInStorage(s, CST::kEventIngestDoubleReportingPrevention, c.ingest);
      CST::setValueInStorage(s, CST::kDoubleReportingPrevention, c.reported);
      // Without pending errors the key is left unwritten, as in a session that never had one.
      if (c.pending) {
        ClientSessionMapFieldContainer map;
        CST::setMapValue(map, "play-1", "memProfSnapshot_play-1.json", true);
        CST::setValueInStorage(s, CST::kPendingErrors, map);
      }
    });
    EXPECT_EQ(InferredCrash::classifyPreviousSession(*s), c.expected);
  }
}

// ---- Deliveries ---------------------------------------------------------

TEST(ReportDeliveries, AStorageGoesOnlyWhenEveryDeliveryArrived) {
  struct Delivery {
    int backend, status;
  };
  struct Case {
    const char* what;
    std::vector<Delivery> deliveries;
    bool keep;
    bool pointsFlag, ingestFlag, retired;
  };
  // The results show the codes: backend 2 sets the points flag, backend 1 the ingest flag, and
  // status 0 means delivered. Status 2 is a failure and keeps the storage, whichever answer comes
  // first. Status 1 sets no flag, yet does not stop the storage from going. A backend that is
  // neither of the two counts as an answer but leaves no mark.
  const Case cases[] = {
      {"both delivered", {{2, 0}, {1, 0}}, false, true, true, true},
      {"points delivered, ingest failed", {{2, 0}, {1, 2}}, false, true, false, false},
      {"ingest failed first", {{1, 2}, {2, 0}}, false, true, false, false},
      {"neither result", {{2, 1}, {1, 1}}, false, false, false, true},
      {"another backend", {{3, 0}}, false, false, false, true},
      {"the current session's", {{2, 0}, {1, 0}}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto storage = std::make_shared<Storage>();
    auto state = std::make_shared<ReportSendState>();
    // Has to equal the number of answers to come, since the answer that brings it to zero decides
    // about the storage. Set too high, the storage would never be retired.
    state->pending = static_cast<int32_t>(c.deliveries.size());
    state->storage = storage;
    // A kept storage belongs to the running session: even two good deliveries leave no mark on it,
    // because later reports of that session must still go out.
    state->keepStorage = c.keep;
    for (const Delivery& d : c.deliveries)
      InferredCrash::onReportSendResult(d.backend, d.status, state);
    EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kPointsDoubleReportingPrevention),
              c.pointsFlag);
    EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kEventIngestDoubleReportingPrevention),
              c.ingestFlag);
    EXPECT_EQ(CST::getValueFromStorage(*storage, CST::kDoubleReportingPrevention), c.retired);
    // Retiring both marks the storage and discards it, and the discard happens once however many
    // answers came.
    EXPECT_EQ(storage->discardCount(), c.retired ? 1 : 0);
    // The count runs down in every case, also when the storage stays.
    EXPECT_EQ(state->pending.load(), 0);
  }
}

// ---- Reports ------------------------------------------------------------

TEST(PossibleOutOfMemory, FollowsTheFreeFigureElseTheUsedShare) {
  struct Case {
    long long used, total, free;
    bool possible;
  };
  // A free figure above zero decides alone: 5242880 is possible with only 1 of 10000 used, and
  // 5242881 is not with 9999 used. At zero or below, the used share decides and has to exceed nine
  // tenths, so 9001 of 10000 is possible and 9000 is not. A total of zero gives false instead of a
  // division by it. In the last row a percentage would be 10^19, more than 64 signed bits hold.
  const Case cases[] = {
      {9001, 10000, 0, true},
      {9000, 10000, 0, false},
      {9001, 10000, -1, true},
      {0, 10000, 0, false},
      {9001, 0, 0, false},
      {1, 10000, 5242880, true},
      {9999, 10000, 5242881, false},
      // A used figure beyond any share an integer holds.
      {1000000000000000000LL, 10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.used << "/" << c.total << " free " << c.free);
    Storage s;
    CST::setValueInStorage(s, CST::kUsedOsMem, c.used);
    CST::setValueInStorage(s, CST::kTotalOsMem, c.total);
    CST::setValueInStorage(s, CST::kFreeOsMem, c.free);
    InferredCrash::evaluatePossibleOOM(s);
    EXPECT_EQ(CST::getValueFromStorage(s, CST::kPossibleOOM), c.possible);
  }
}

// Installs a report sink for the scope that keeps each report's kind, its
// line of fields and its storage.
struct SinkRecord {
  struct Report {
    int32_t kind;
    std::string sessionResult;
    std::shared_ptr<IClientSessionMetricStorage> storage;
  };
  // Reports can arrive on a storage's loading thread while the test reads the list, so tests that
  // run a pass take this before reading.
  std::mutex mutex;
  std::vector<Report> reports;
};

class ScopedSink {
 public:
  explicit ScopedSink(std::function<void(SessionReport&)> also = nullptr)
      : upward_(UpwardFunctions::get()) {
    // The callback holds a bare pointer to this object, so it must not stay installed once the
    // object is gone.
    upward_->setCallback<UpwardFunctions::ReportSinkFunction>(
        &UpwardFunctions::Table::reportSink, [this, also](SessionReport& report) {
          {
            // Held for the entry only and dropped before the extra callback runs, since that one
            // may block for seconds or lead to further reports.
            std::lock_guard<std::mutex> lock(record.mutex);
            // The field is copied as text now: the report only points at its set of points, which
            // the sender may keep as a local variable.
            record.reports.push_back(
                {report.kind, report.points->getField("SessionResult"), report.storage});
          }
          // Calling an empty function object would throw, so a sink without the extra step is
          // checked for here.
          if (also) also(report);
        });
  }
  ~ScopedSink() {
    // An empty function takes the callback away. One sink exists at a time: a second would replace
    // the first, and the end of either would leave none.
    upward_->setCallback(&UpwardFunctions::Table::reportSink,
                         UpwardFunctions::ReportSinkFunction());
  }
  SinkRecord record;

 private:
  SubsystemHandle<UpwardFunctions> upward_;
};

// What a sink does when every delivery arrives: both backends answer
// delivered.
void deliverThroughBothBackends(SessionReport& report) {
  auto state = std::make_shared<ReportSendState>();
  // One for each backend in the loop below. The second answer brings it to zero and so retires the
  // report's storage, before the sink returns to the sender.
  state->pending = 2;
  state->storage = report.storage;
  state->playSessionId = report.playSessionId;
  for (const auto backend : {InferredCrash::kEventIngestBackend, InferredCrash::kPointsBackend})
    InferredCrash::onReportSendResult(backend, InferredCrash::kDelivered, state);
}

TEST(InferredCrashReport, NamesItsCategoryAndWritesTheCrashResult) {
  // Declared first and therefore destroyed last, after the service handle, the sinks and the
  // connections below have gone.
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  struct Case {
    bool anticheat, oom;
    const char* category;
  };
  // The first row has both signs and shows the order: the anticheat mark wins over low memory.
  const Case cases[] = {
      {true, true, "Crash-Anticheat"},
      {false, true, "Inferred-OOM"},
      {false, false, "Inferred-Uncategorized"},
  };
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    ScopedSink sink;
    int failed = 0, reported = 0;
    // The connection ends with the loop pass, as do the counters its handler refers to.
    Signals::ScopedConnection f = service->onSessionFailed.connect(
        [&](const std::shared_ptr<IClientSessionMetricStorage>&) { ++failed; });
    Signals::ScopedConnection r = service->onSessionReported.connect(
        [&](const std::shared_ptr<IClientSessionMetricStorage>&) { ++reported; });
    auto s = std::make_shared<Storage>();
    CST::setValueInStorage(*s, CST::kAnticheatCrash, c.anticheat);
    // Nearly all memory used: possible out-of-memory, when asked for.
    CST::setValueInStorage(*s, CST::kUsedOsMem, c.oom ? 9900LL : 100LL);
    CST::setValueInStorage(*s, CST::kTotalOsMem, 10000LL);
    CST::setValueInStorage(*s, CST::kSessionHistory, std::string("IP"));
    service->reportInferredCrash(s);
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kSessionResult), c.category);
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kSessionResultV2), "Crash");
    // The report appends C for the crash, then $ because a later process reports it. The current
    // session's success in the next test gets no $.
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kSessionHistory), "IPC$");
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(reported, 1);
    ASSERT_EQ(sink.record.reports.size(), 1u);
    EXPECT_EQ(sink.record.reports[0].kind, SessionReport::kCrash);
    // The report carries the very storage that was passed in, not a copy, since the answers of the
    // backends are written to it.
    EXPECT_EQ(sink.record.reports[0].storage, s);
    // The report carries it as a text field.
    EXPECT_NE(sink.record.reports[0].sessionResult.find(c.category), std::string::npos)
        << sink.record.reports[0].sessionResult;
  }
}

TEST(SuccessReport, APreviousSessionGetsItsRelaunchAndACurrentOneDoesNot) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  // The time to relaunch is measured against this fixed start and not against the clock, so the
  // expected 30 seconds are exact however slowly the test runs.
  const int64_t start = InferredCrash::processStartTime();
  struct Case {
    bool current;
    long long syncTime;
    const char* history;
    long long timeToRelaunch;
  };
  // Only a previous session synced before the start gets a time: start - (start - 30) is 30. The
  // lowest 64-bit value would overflow if it were subtracted from the start, so it has to be ruled
  // out first; it is written as a difference because its positive counterpart does not fit the
  // type.
  const Case cases[] = {
      {false, start - 30, "IPS$", 30},
      {false, start, "IPS$", 0},  // not earlier than the start: no relaunch time
      {false, 0, "IPS$", 0},      // never synced
      {false, -9223372036854775807LL - 1, "IPS$", 0},
      {true, start - 30, "IPS", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "current " << c.current << " sync " << c.syncTime);
    ScopedSink sink;
    auto s = std::make_shared<Storage>();
    CST::setValueInStorage(*s, CST::kSessionStartTime, 1700000000LL);
    CST::setValueInStorage(*s, CST::kSyncTime, c.syncTime);
    CST::setValueInStorage(*s, CST::kSessionHistory, std::string("IP"));
    CST::setValueInStorage(*s, CST::kAppSessionIdL0, std::string("app-0"));
    service->reportPlaySessionSuccess(s, c.current);
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kSessionHistory), c.history);
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kSessionResult), "Success");
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kTimeToRelaunch), c.timeToRelaunch);
    // The relaunch id is taken from the session's own app id and written together with the time,
    // or not at all.
    EXPECT_EQ(CST::getValueFromStorage(*s, CST::kRelaunchAppSessionIdL0),
              c.timeToRelaunch > 0 ? "app-0" : "");
    ASSERT_EQ(sink.record.reports.size(), 1u);
    EXPECT_EQ(sink.record.reports[0].kind, SessionReport::kPlaySessionSuccess);
  }
  // Without a start time there is nothing to report, and nothing is
  // written.
  ScopedSink sink;
  auto s = std::make_shared<Storage>();
  service->reportPlaySessionSuccess(s, false);
  EXPECT_TRUE(sink.record.reports.empty());
  // No write at all: the start time is checked before the history or the result is touched.
  EXPECT_EQ(s->writeCount(), 0);
}

TEST(InferredCrashService, AProcessorFlagWithoutItsCallbackDoesNotStopTracking) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  ScopedFlag disableTimer(FFlag::DebugDisableInferredCrashPeriodFlashInUnitTests, true);
  // Selects a processor for which no callback is installed here; starting has to carry on without
  // it.
  ScopedInt algorithm(FInt::PerformanceControlCrashMetricAlgorithmType2, 1);
  Flag::setFlagsLoaded();
  auto current = std::make_shared<Storage>();
  CST::setMetricStorage(current);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  // The service may have been started by an earlier test. Since starting works once, initialize()
  // would otherwise do nothing and the history would stay empty.
  service->resetState();
  EXPECT_NO_THROW(service->initialize());
  EXPECT_TRUE(service->isTrackingSession());
  // Started once: a second call appends nothing.
  service->initialize();
  EXPECT_EQ(CST::getValueFromStorage(*current, CST::kSessionHistory), "I");
  EXPECT_EQ(CST::getValueFromStorage(*current, CST::kEngineVersion), "0.748.0.7481526");
  EXPECT_FALSE(service->hasFlushTimer());
  service->resetState();
  CST::setMetricStorage(nullptr);
}

TEST(InferredCrashService, ThePeriodicFlushRunsAtOnceThenEachPeriodUntilStopped) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  ScopedFlag timer(FFlag::DebugDisableInferredCrashPeriodFlashInUnitTests, false);
  // The time limits below follow from this: expiries come at 0, 600 and 1200 ms. The first must be
  // seen before 450 ms, which no timer that waits one period could meet, and the third not before
  // 1200 ms.
  ScopedInt period(FInt::SessionTrackingStorageFlushPeriodMs, 600);
  Flag::setFlagsLoaded();
  auto current = std::make_shared<Storage>();
  CST::setMetricStorage(current);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  service->resetState();
  // Read before the service starts, so the measured time is never shorter than the timer's own and
  // the lower limit holds on a slow machine.
  const auto started = std::chrono::steady_clock::now();
  service->initialize();
  service->initialize();  // one timer, one 'I'
  EXPECT_TRUE(service->hasFlushTimer());
  const auto flushes = [&] { return CST::getValueFromStorage(*current, CST::kPeriodicFlushCount); };
  // Returns the time since the start and not since this call. If the count is not reached it gives
  // up after ten seconds, and the checks after it fail instead of the test hanging.
  const auto waitFor = [&](long long count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flushes() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::chrono::steady_clock::now() - started;
  };
  // The first expiry is immediate: well before one period has passed.
  EXPECT_LT(waitFor(1), std::chrono::milliseconds(450));
  EXPECT_EQ(flushes(), 1);
  EXPECT_GT(CST::getValueFromStorage(*current, CST::kSyncTime), 0);
  EXPECT_GT(current->flushCount(), 0);
  // Then one each period: the third not before two periods.
  EXPECT_GE(waitFor(3), std::chrono::milliseconds(1200));
  EXPECT_EQ(flushes(), 3);
  EXPECT_EQ(CST::getValueFromStorage(*current, CST::kSessionHistory), "I");
  service->stopFlushTimer();
  // A flush already under way may still land.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long long stopped = flushes();
  // Longer than two periods of 600 ms, so a timer still running would have raised the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(flushes(), stopped);
  // Tracking off: a sync writes nothing.
  service->resetState();
  const int64_t writes = current->writeCount();
  service->syncSessionMetricsBlocking();
  EXPECT_EQ(current->writeCount(), writes);
  CST::setMetricStorage(nullptr);
}

// ---- The evaluation pass over real session files ------------------------

TEST_F(InferredCrashFiles, WithNoPreviousSessionNoLockFileIsLeftAndNothingHoldsIt) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  std::shared_ptr<MemProfStorage> current = MemProfStorage::create();
  CST::setMetricStorage(current);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  service->evaluateDeferredInferredCrashes();
  // Checked without waiting: with no session to load, nothing is left to finish later, so the lock
  // has to be gone when the call returns.
  EXPECT_FALSE(std::filesystem::exists(lockPath()));
  EXPECT_TRUE(InferredCrash::tryAcquireLockFile()) << "and nothing holds it";
  CST::setMetricStorage(nullptr);
}

// Gives the id of a process that really ran and has ended, so that a session file under that id
// counts as left behind. The check is a non-fatal one because a fatal one cannot be used in a
// function that returns a value.
int32_t finishedProcessId() {
  const int pid = pt::startProcess({"/bin/true"});
  EXPECT_GT(pid, 0);
  pt::waitChild(pid, 10000);
  return pid;
}

TEST_F(InferredCrashFiles, AnEvaluationReportsEachPreviousSessionOnceAndRetiresIt) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  const long long now = Time::nowUnixSeconds();
  struct Session {
    const char* what;
    std::string json;
    // The kinds as the reports number them: 1 is the crash and 0 the play session success. The
    // third session gives no report but is still evaluated and retired.
    int kind;  // -1: no report
  };
  const Session sessions[] = {
      {"crashed",
       R"({"Version":"3","SyncTime":")" + std::to_string(now) + R"(","SessionHistory":"IP"})", 1},
      {"ended well",
       R"({"SessionSuccess":"1","SessionHistory":"IAP","SessionStartTime":"1700000000",)"
       R"("SyncTime":")" +
           std::to_string(now) + R"("})",
       0},
      {"reported already", R"({"DoubleReportingPrevention":"1","Version":"3"})", -1},
  };
  std::vector<std::string> paths;
  for (const Session& s : sessions) {
    paths.push_back(MemProfStorage::getFilePathForProcess(finishedProcessId()));
    ASSERT_TRUE(pt::writeTextFile(paths.back(), s.json));
  }
  std::shared_ptr<MemProfStorage> current = MemProfStorage::create();
  CST::setMetricStorage(current);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  // The sink delivers every report through both backends.
  ScopedSink sink(&deliverThroughBothBackends);
  service->evaluateDeferredInferredCrashes();
  // Each storage completes on the storage's own loading thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for both conditions, since the lock goes only after the last session was counted.
  while (std::chrono::steady_clock::now() < deadline &&
         (service->getEvaluatedCount() < 3 || std::filesystem::exists(lockPath())))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(service->getEvaluatedCount(), 3);
  EXPECT_FALSE(std::filesystem::exists(lockPath())) << "released after the last";
  std::multiset<int> kinds;
  {
    std::lock_guard<std::mutex> lock(sink.record.mutex);
    for (const auto& r : sink.record.reports) kinds.insert(r.kind);
  }
  // Loads may end in any order, so the order is not compared; a multiset still shows a session
  // that was reported twice.
  EXPECT_EQ(kinds, (std::multiset<int>{0, 1}));
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_FALSE(std::filesystem::exists(paths[i])) << sessions[i].what << " retired";

  // A second pass finds nothing: no report, no lock file.
  service->evaluateDeferredInferredCrashes();
  // That nothing happens cannot be waited for, so this gives a stray report time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(sink.record.mutex);
    EXPECT_EQ(sink.record.reports.size(), 2u);
  }
  EXPECT_FALSE(std::filesystem::exists(lockPath()));
  current->discard();
  CST::setMetricStorage(nullptr);
}

// A previous session's stored error report is sent again on the thread that
// loaded its snapshot, after the session itself was evaluated: the pass
// keeps the lock file until that retry ended, so that no other process
// evaluates the session meanwhile and sends the report a second time.
TEST_F(InferredCrashFiles, ThePassHoldsTheLockUntilItsErrorRetriesEnded) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  const int32_t pid = finishedProcessId();
  {
    const auto previous = MemProfStorage::createForProcess(pid);
    // The load has to end before the values are set, so that the two do not run into each other.
    ASSERT_TRUE(test::loadOutcomeWithin(*previous).has_value());
    // The session itself ended well: without the snapshot below it would count as a play session
    // success. The pending error outranks that and turns the evaluation into a retry.
    previous->setItem("SessionHistory", "IAPE");
    CST::setValueInStorage(*previous, CST::kSessionSuccess, true);
    CST::setValueInStorage(*previous, CST::kVersion, std::string("3"));
    InferredCrash::createMemorySnapshot(previous, "ps-1");
    // The pass reads the session from its file, so the values have to be on disk before this
    // storage goes.
    ASSERT_EQ(previous->flushBlocking(), IClientSessionMetricStorage::FlushResult::Written);
  }
  std::shared_ptr<MemProfStorage> current = MemProfStorage::create();
  CST::setMetricStorage(current);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  std::promise<void> retrying;
  std::promise<void> release;
  // Shared because the sink is stored as a std::function, which needs a callable that can be
  // copied; a plain future cannot be.
  std::shared_future<void> released = release.get_future().share();
  ScopedSink sink([&, released](SessionReport& report) {
    if (report.kind != SessionReport::kSessionError) return;
    // A promise can be set once, so a second error report would throw here.
    retrying.set_value();
    // Holds the retry open while the test looks at the lock. The limit lets the pass end even if
    // the test never gets to the release.
    released.wait_for(std::chrono::seconds(20));
    // Delivered only after the release, so the session cannot be retired while the lock is being
    // checked.
    deliverThroughBothBackends(report);
  });
  // A session and a snapshot whose loads have ended by the time the pass
  // asks for them are evaluated and retried on the pass's own thread: it
  // runs apart from this one, which watches.
  std::thread pass([&] { service->evaluateDeferredInferredCrashes(); });
  const bool retried =
      retrying.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(retried);
  if (retried) {
    EXPECT_TRUE(std::filesystem::exists(lockPath())) << "held while its retry reports";
    EXPECT_FALSE(InferredCrash::tryAcquireLockFile()) << "no other evaluator gets it";
  }
  // Done whether or not the retry was seen: a sink that is entered late then returns at once and
  // the join does not sit out its limit.
  release.set_value();
  // The pass and the sink use this function's locals by reference, so the thread has to end before
  // they go.
  pass.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The retry may have run on a loading thread, so the lock can outlast the joined pass for a
  // moment.
  while (std::chrono::steady_clock::now() < deadline && std::filesystem::exists(lockPath()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(lockPath())) << "released once the retry ended";
  EXPECT_FALSE(std::filesystem::exists(MemProfStorage::getFilePathForProcess(pid)))
      << "retired once its last error was delivered";
  current->discard();
  CST::setMetricStorage(nullptr);
}

// With the launch counter on, a relaunch the user started sends one counter
// and one event for each session the pass found, bucketed by the distance
// from that session's last sync to this start; a second relaunch sends
// nothing more.
TEST_F(InferredCrashFiles, ARelaunchSendsOneCounterAndOneEventPerPreviousSession) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  ScopedFlag counter(DFFlag::UserInitiatedLaunchCounterEnabled, true);
  auto factory = std::make_shared<Log::testing::CountingFactory>();
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(factory);
  const int64_t start = InferredCrash::processStartTime();
  // Each session was last synced this many seconds before the start: 5 falls into the bucket up to
  // 10 s, 30 into the one from 10 s to 60 s.
  for (const int64_t ago : {5, 30}) {
    const std::string json = R"({"SessionSuccess":"1","SessionHistory":"IAP",)"
                             R"("SessionStartTime":"1700000000","SyncTime":")" +
                             std::to_string(start - ago) + R"("})";
    ASSERT_TRUE(
        pt::writeTextFile(MemProfStorage::getFilePathForProcess(finishedProcessId()), json));
  }
  std::shared_ptr<MemProfStorage> current = MemProfStorage::create();
  CST::setMetricStorage(current);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  service->resetState();
  ScopedSink sink(&deliverThroughBothBackends);
  // The relaunch comes first; the pass's end sends.
  service->recordUserInitiatedRelaunch();
  // The relaunch has set its mark, but the pass's mark is still missing, so sendRelaunchTelemetry
  // returns without sending. The pass sets that mark at its end and then sends.
  EXPECT_TRUE(factory->sent("user_initiated_relaunch").empty()) << "not before the pass ended";
  service->evaluateDeferredInferredCrashes();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         factory->sent("user_initiated_relaunch").size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::multiset<std::string> counted;
  std::multiset<std::string> events;
  for (const auto& r : factory->sent("user_initiated_relaunch_counter"))
    counted.insert(r.get<std::string>("time_to_relaunch"));
  for (const auto& r : factory->sent("user_initiated_relaunch"))
    events.insert(r.get<std::string>("time_to_relaunch"));
  const std::multiset<std::string> expected = {"le_10s", "10s_to_60s"};
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(events, expected);

  // The relaunch mark is set again, but the first sending took the pass's mark and no new pass has
  // set it, so the exchange fails and nothing goes out.
  service->recordUserInitiatedRelaunch();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(factory->sent("user_initiated_relaunch_counter").size(), 2u);
  EXPECT_EQ(factory->sent("user_initiated_relaunch").size(), 2u) << "once for each session";
  // The callback is process-wide, so the counting factory is taken out before the next test.
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  current->discard();
  CST::setMetricStorage(nullptr);
}

}  // namespace
}  // namespace ZVT
