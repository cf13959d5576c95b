/*
 * Exercises memory snapshots and relaunch telemetry against real files in a private user data
 * folder. The snapshot tests share a fixture whose session() makes the storage of an ended
 * process; they then drive the calls under test and check three places: the "PendingErrors" map in
 * memory, the same map reopened from disk, and the files in the folder. Loads finish on another
 * thread, so Outcome collects the handler calls behind a mutex and a promise. The telemetry tests
 * need no folder: they pass fixed times in and compare what a counting factory received.
 */
#include "analytics/session_snapshots.h"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/session_folder_test_util.h"
#include "analytics/session_history.h"
#include "base/data/file_system.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/time.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;
namespace SS = SessionSnapshots;
namespace pt = platform::testing;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// A private user data folder, the production naming, and a session file of
// a process that has ended.
class SessionSnapshotsTest : public test::SessionFolderTest {
 protected:
  SessionSnapshotsTest() : SessionFolderTest("zvt-session-snapshots") {}

  // The prefix is matched without its underscore, so a wrongly built name such as
  // "memProfSnapshotx.json" would show up in the set too and fail the comparison.
  std::set<std::string> snapshotNames() const {
    std::set<std::string> found;
    for (const std::string& name : names())
      if (name.starts_with("memProfSnapshot")) found.insert(name);
    return found;
  }

  // A loaded storage of an ended process, with a history to tell it by.
  std::shared_ptr<MemProfStorage> session(const std::string& history = "IAPE") {
    // The id of an ended process makes this a previous session, the kind whose pending snapshots a
    // later process handles.
    auto storage = MemProfStorage::createForProcess(test::endedProcessId());
    EXPECT_TRUE(loadedWithin(*storage));
    storage->setItem("SessionHistory", history);
    return storage;
  }
  // Whether the load ended (a fresh session has no file to load).
  static bool loadedWithin(IClientSessionMetricStorage& storage) {
    return test::loadOutcomeWithin(storage).has_value();
  }
  // The entries are copied into a std::map so that two results compare equal whatever order the
  // field's own container keeps.
  static std::map<std::string, std::string> pending(IClientSessionMetricStorage& storage) {
    const auto map = CST::getValueFromStorage(storage, CST::kPendingErrors);
    return {map.getMap().begin(), map.getMap().end()};
  }
};

// The map's value as it reads back: the quotes belong to the stored string, so the entry of ps-1
// is 27 characters, 25 for the file name and two quotes.
std::string entry(const std::string& id) { return "\"memProfSnapshot_" + id + ".json\""; }

// Follows one id through two errors: the first makes the copy and the entry, the second must
// replace both rather than add to them.
TEST_F(SessionSnapshotsTest, ASnapshotIsAnOwnerOnlyCopyOfTheFlushedSessionFile) {
  const auto storage = session();
  SS::createMemorySnapshot(storage, "ps-1");
  const std::string snapshot = at("memProfSnapshot_ps-1.json");
  const std::string copied = pt::readTextFile(snapshot);
  // The entry was added after the copy: the copy holds the history, not it.
  EXPECT_NE(copied.find("IAPE"), std::string::npos);
  EXPECT_EQ(copied.find("PendingErrors\":\"ps-1"), std::string::npos);
  // symlink_status does not follow links, so a link at this name would be reported as a link and
  // fail the check for a regular file.
  const auto status = std::filesystem::symlink_status(snapshot);
  ASSERT_EQ(status.type(), std::filesystem::file_type::regular);
  // Masking with perms::all leaves the mode bits, which must be exactly 0600: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(pending(*storage), (std::map<std::string, std::string>{{"ps-1", entry("ps-1")}}));
  // On disk too: the entry survives the process.
  const auto reread = MemProfStorage::openForProcess(storage->getProcessId());
  // The second storage reads the file of the same process id, so equal maps mean that the entry
  // was already flushed when createMemorySnapshot returned.
  EXPECT_EQ(pending(*reread), pending(*storage));

  // A second error of the same id replaces the copy and the entry.
  storage->setItem("SessionHistory", "IAPEE");
  SS::createMemorySnapshot(storage, "ps-1");
  EXPECT_NE(pt::readTextFile(snapshot).find("IAPEE"), std::string::npos);
  EXPECT_EQ(pending(*storage).size(), 1u);
  EXPECT_EQ(snapshotNames(), std::set<std::string>{"memProfSnapshot_ps-1.json"});
}

// A copy that opened the snapshot's name for writing would follow the link and overwrite the
// victim file. The copy has to take the place of the link, so the victim keeps its text and the
// name becomes a file holding the history.
TEST_F(SessionSnapshotsTest, ALinkAtTheSnapshotNameIsReplacedNotWrittenThrough) {
  const auto storage = session();
  const std::string victim = home_.child("victim");
  ASSERT_TRUE(pt::writeTextFile(victim, "keep"));
  // No snapshot has been taken yet in this test, so the folder is made here before the link is put
  // into it.
  std::filesystem::create_directories(folder());
  std::filesystem::create_symlink(victim, at("memProfSnapshot_ps-2.json"));
  SS::createMemorySnapshot(storage, "ps-2");
  EXPECT_EQ(pt::readTextFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(at("memProfSnapshot_ps-2.json")));
  EXPECT_NE(pt::readTextFile(at("memProfSnapshot_ps-2.json")).find("IAPE"), std::string::npos);
}

TEST_F(SessionSnapshotsTest, OnlyIdsOfLettersDigitsAndDashesUpTo64GetASnapshot) {
  const std::string longest(64, 'a');
  // The pairs cover both ends of the length range, 64 accepted and 65 refused, path characters,
  // and bytes outside the allowed set. The id with a NUL is built with its length of 3; from the
  // bare literal it would be cut to "a", which is valid.
  const std::pair<std::string, bool> ids[] = {
      {"ps-1", true},         {"0A-z9", true},
      {longest, true},        {"", false},
      {longest + "a", false}, {"../escape", false},
      {"a/b", false},         {"..", false},
      {"a_b", false},         {"a b", false},
      {"a.b", false},         {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false}, {"a,b", false},
      {"a=b", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(SS::isValidSnapshotId(id), valid) << id;

  const auto storage = session();
  // The refused ids are also passed to createMemorySnapshot, since the check matters where the
  // path is built: no entry, no snapshot and no file in the parent folder may result.
  for (const auto& [id, valid] : ids) {
    if (valid) continue;
    SS::createMemorySnapshot(storage, id);
  }
  EXPECT_TRUE(pending(*storage).empty());
  EXPECT_TRUE(snapshotNames().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Zorvat/memProfSnapshot_.json"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Zorvat/escape.json"));
}

// The map's size is compared with the limit before the copy is made: 9 of 10 lets one more in, 10
// of 10 does not. The remaining cases are a map already above the limit and a limit of 0, which
// turns snapshots off.
TEST_F(SessionSnapshotsTest, TheLimitOfPendingSnapshotsStopsTheNextOne) {
  ScopedChannel channel(FLog::InferredCrash, 6, 3);
  struct Case {
    int limit;
    int already;
    bool added;
  };
  const Case cases[] = {
      {10, 9, true}, {10, 10, false}, {10, 11, false}, {1, 0, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.already) + "/" + std::to_string(c.limit));
    ScopedInt limit(FInt::SessionTrackingMaxErrorSnapshots, c.limit);
    const auto storage = session();
    // The filler entries share one file name and no such file is made, because the limit counts
    // the entries of the map and not the files in the folder.
    ClientSessionMapFieldContainer map;
    for (int i = 0; i < c.already; ++i)
      CST::setMapValue(map, "old-" + std::to_string(i), "memProfSnapshot_old.json", true);
    CST::setValueInStorage(*storage, CST::kPendingErrors, map);
    LogCapture log;
    SS::createMemorySnapshot(storage, "new-1");
    // A refusal must leave neither the entry nor the file, and the warning must appear in exactly
    // the refused cases.
    EXPECT_EQ(pending(*storage).count("new-1"), c.added ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(at("memProfSnapshot_new-1.json")), c.added);
    const std::string warning = "[FLog::InferredCrash] Snapshot limit reached (" +
                                std::to_string(c.already) + "/" + std::to_string(c.limit) +
                                "), skipping snapshot for playSessionId new-1";
    EXPECT_EQ(log.contains(warning), !c.added);
    // Without this the file made by the case 9 of 10 would still be there for 10 of 10, which
    // expects none.
    std::filesystem::remove(at("memProfSnapshot_new-1.json"));
  }
}

// Two snapshots are made so that the removal of one shows that the other's entry and file stay as
// they were.
TEST_F(SessionSnapshotsTest, RemovingAnEntryRemovesItsFileAndItAlone) {
  const auto storage = session();
  SS::createMemorySnapshot(storage, "ps-1");
  SS::createMemorySnapshot(storage, "ps-2");
  SS::removeSnapshotEntry(storage, "ps-1");
  EXPECT_EQ(pending(*storage), (std::map<std::string, std::string>{{"ps-2", entry("ps-2")}}));
  EXPECT_EQ(snapshotNames(), std::set<std::string>{"memProfSnapshot_ps-2.json"});
  // Reopened from disk, the map must hold one entry as well: the removal was flushed, so a later
  // process does not meet ps-1 again.
  EXPECT_EQ(pending(*MemProfStorage::openForProcess(storage->getProcessId())).size(), 1u);
}

// What processPendingSnapshot asked for.
struct Outcome {
  // Guards the results below, since retry runs on the thread that finished the load while the test
  // reads them from its own.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> retried;  // id, the snapshot's history
  int retired = 0;
  // A promise can be fulfilled once, so a second retry on the same Outcome would throw from
  // set_value.
  std::promise<void> retriedOnce;

  // The handlers capture this object by address, so an Outcome must outlive every load started
  // with them. The settled handler is left null.
  SS::PendingSnapshotHandlers handlers() {
    return {[this](const SS::Storage& snapshot, const SS::Storage&, const std::string& id) {
              std::lock_guard<std::mutex> lock(mutex);
              retried.emplace_back(id, snapshot->getItem("SessionHistory"));
              // Fulfilled after the result is stored, so that a waiter which wakes up finds the
              // retried entry in place.
              retriedOnce.set_value();
            },
            [this](const SS::Storage&) {
              std::lock_guard<std::mutex> lock(mutex);
              ++retired;
            },
            nullptr};
  }
};

// The history tells the copy from the live session: the snapshot holds "IAPE" while the session
// has moved on to "IAPET". Getting "IAPE" in retry shows that the data came from the snapshot
// file.
TEST_F(SessionSnapshotsTest, APendingSnapshotIsLoadedAndRetriedWithItsData) {
  const auto storage = session("IAPE");
  SS::createMemorySnapshot(storage, "ps-1");
  storage->setItem("SessionHistory", "IAPET");  // the session went on
  Outcome outcome;
  SS::processPendingSnapshot(storage, outcome.handlers());
  ASSERT_EQ(outcome.retriedOnce.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  // The promise is fulfilled while the callback still holds the mutex, so taking it here waits for
  // the callback to let go before the results are read.
  std::lock_guard<std::mutex> lock(outcome.mutex);
  EXPECT_EQ(outcome.retried, (std::vector<std::pair<std::string, std::string>>{{"ps-1", "IAPE"}}));
  EXPECT_EQ(outcome.retired, 0);
  EXPECT_EQ(pending(*storage).size(), 1u) << "the entry stays until the report is delivered";
}

// Three entries that cannot be retried are dropped one after another within a single call. The
// checks follow without any wait, because no load is started and the dropping is done when the
// call returns.
TEST_F(SessionSnapshotsTest, EntriesWithoutTheirFileAreDroppedInOneCallAndTheLastRetires) {
  ScopedChannel channel(FLog::InferredCrash, 6, 3);
  const auto storage = session();
  // An invalid id whose "file" exists where its name would lead: never
  // loaded, never removed.
  const std::string outside = home_.path() + "/Zorvat/escape.json";
  ASSERT_TRUE(pt::writeTextFile(outside, "{}"));
  ClientSessionMapFieldContainer map;
  CST::setMapValue(map, "gone-1", "memProfSnapshot_gone-1.json", true);
  CST::setMapValue(map, "gone-2", "memProfSnapshot_gone-2.json", true);
  CST::setMapValue(map, "../escape", "memProfSnapshot_../escape.json", true);
  CST::setValueInStorage(*storage, CST::kPendingErrors, map);
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(pt::writeTextFile(at("memProfSnapshot_.json"), "{}"));

  LogCapture log;
  Outcome outcome;
  SS::processPendingSnapshot(storage, outcome.handlers());
  EXPECT_TRUE(pending(*storage).empty());
  EXPECT_TRUE(pending(*MemProfStorage::openForProcess(storage->getProcessId())).empty());
  // The session retires once, after the last of the three entries, and not once per entry.
  EXPECT_EQ(outcome.retired, 1);
  EXPECT_TRUE(outcome.retried.empty());
  for (const char* id : {"gone-1", "gone-2", "../escape"})
    EXPECT_TRUE(log.contains(std::string("[FLog::InferredCrash] Snapshot file missing for "
                                         "playSessionId ") +
                             id + ", removing stale entry"))
        << id;
  // An invalid id is dropped from the map alone; no file is deleted on its behalf.
  EXPECT_TRUE(std::filesystem::exists(outside));

  // Nothing pending: nothing retires.
  SS::processPendingSnapshot(storage, outcome.handlers());
  // The count stays at 1 because an empty map on entry differs from a map emptied by the call:
  // only the latter retires the session.
  EXPECT_EQ(outcome.retired, 1);
}

// The id is valid here and the file name is empty, so the entry is unusable because of its value;
// it is treated like one whose file is missing.
TEST_F(SessionSnapshotsTest, AnEntryWithAnEmptyNameIsDroppedAndTheLastRetires) {
  const auto storage = session();
  ClientSessionMapFieldContainer map;
  CST::setMapValue(map, "ps-9", "", true);
  CST::setValueInStorage(*storage, CST::kPendingErrors, map);
  Outcome outcome;
  SS::processPendingSnapshot(storage, outcome.handlers());
  EXPECT_TRUE(pending(*storage).empty());
  EXPECT_EQ(outcome.retired, 1);
}

TEST_F(SessionSnapshotsTest, StaleSnapshotsAreRemovedAfterSevenDays) {
  std::filesystem::create_directories(folder());
  struct Case {
    const char* name;
    int64_t age;
    bool stays;
  };
  // The ages sit on both sides of 7 * 24 * 3600 = 604800 seconds: exactly that age stays, one
  // second more goes. The names show that the prefix with its underscore decides: the bare prefix
  // counts as a snapshot, while a name with "x" in its place and a session's own file stay at any
  // age.
  const Case cases[] = {
      {"memProfSnapshot_x.json", 604801, false},
      {"memProfSnapshot_y.json", 604800, true},
      {"memProfSnapshot_z.json", 10, true},
      {"memProfSnapshot_", 700000, false},  // 16 characters
      {"memProfSnapshotx.json", 700000, true},
      {"memProfStorageVantry12.json", 700000, true},
  };
  const int64_t now = Time::nowUnixSeconds();
  for (const Case& c : cases) {
    ASSERT_TRUE(pt::writeTextFile(at(c.name), "{}"));
    // The file is backdated, so an age of 604801 is reached without waiting.
    FileSystem::lastWriteTime(at(c.name), static_cast<std::time_t>(now - c.age));
  }
  SS::cleanupStaleSnapshots();
  // Read after the cleanup: if the clock still shows the starting second, the cleanup worked with
  // that same second and the boundary case is exact.
  const bool sameSecond = Time::nowUnixSeconds() == now;
  for (const Case& c : cases) {
    if (c.age == 604800 && !sameSecond) continue;  // a second passed: it aged past the limit
    EXPECT_EQ(std::filesystem::exists(at(c.name)), c.stays) << c.name;
  }
}

// --- Relaunch telemetry ------------------------------------------------------

TEST(RelaunchBucket, FromTheDistanceToTheLastSync) {
  // Any fixed moment will do, as relaunchBucket gets both times as arguments and the cases are
  // distances from this one.
  const int64_t r = 1'700'000'000;
  // Each limit belongs to the lower bucket: 10 seconds is still "le_10s" and 11 is not, 60 is
  // still "10s_to_60s" and 61 is not. A distance of 0 counts as invalid, like a sync time after
  // the reference.
  const std::pair<int64_t, const char*> cases[] = {
      {r - 1, "le_10s"},  {r - 10, "le_10s"}, {r - 11, "10s_to_60s"}, {r - 60, "10s_to_60s"},
      {r - 61, "gt_60s"}, {1, "gt_60s"},      {r, "invalid"},         {r + 5, "invalid"},
      {0, "invalid"},     {-3, "invalid"},
  };
  for (const auto& [syncTime, bucket] : cases)
    EXPECT_EQ(SS::relaunchBucket(r, syncTime), bucket) << r - syncTime;
}

// Keeps the order of sending, so a comparison with a list also checks which session came first.
std::vector<std::string> buckets(const std::vector<Log::testing::SentRecord>& sent) {
  std::vector<std::string> out;
  for (const auto& record : sent) out.push_back(record.get<std::string>("time_to_relaunch"));
  return out;
}

TEST(RelaunchTelemetry, SendsOneCounterAndOneEventPerPreviousSessionWithItsBucket) {
  auto factory = std::make_shared<Log::testing::CountingFactory>();
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(factory);
  ScopedChannel output(FLog::Output, 6, 4);
  LogCapture log;
  const int64_t now = Time::nowUnixSeconds();
  // The distances are 5, 30 and 3600 seconds and a missing sync time, which gives one session for
  // each of the four buckets.
  SS::sendRelaunchEvents(now, {now - 5, now - 30, now - 3600, 0});
  // The factory is process-wide, so it is taken out before the checks; the call at the end of the
  // test relies on there being none.
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  const std::vector<std::string> expected = {"le_10s", "10s_to_60s", "gt_60s", "invalid"};
  EXPECT_EQ(buckets(factory->sent("user_initiated_relaunch_counter")), expected);
  EXPECT_EQ(buckets(factory->sent("user_initiated_relaunch")), expected);
  // Counter, event, counter, event, ...
  const auto sent = factory->sent();
  // Four sessions with a counter and an event each make 8 records, the counter at the even
  // positions.
  ASSERT_EQ(sent.size(), 8u);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].name,
              i % 2 == 0 ? "user_initiated_relaunch_counter" : "user_initiated_relaunch");
  // Four send types for eight records: one for each event, none for the counters.
  EXPECT_EQ(factory->sendTypes(), std::vector<int32_t>(4, 1));
  EXPECT_EQ(log.count("[FLog::Output] Sending User Initiated Launch. time_to_relaunch="), 4u);
  EXPECT_TRUE(log.contains("time_to_relaunch=10s_to_60s"));

  // Without a factory nothing goes out, and nothing fails.
  SS::sendRelaunchEvents(now, {now - 5});
}

}  // namespace
}  // namespace ZVT
