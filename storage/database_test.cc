#include "storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/checksum_vfs.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_test_util.h"
#include "storage/storage_utils.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingReporter;
using testutil::ScopedChannel;
using testutil::ScopedInt;

// Six in each of the two low bytes: 6 + 1536 = 1542.
constexpr uint64_t kVerbose = 6 | (6 << 8);

int64_t fileSizeOf(const std::string& path) { return getFileSize(path); }

// The set-up runs first, before anything else of the process touched
// SQLite, so every configuration call is accepted; afterwards the library
// is initialised with our hooks and our VFS is the default.
TEST(DatabaseLibrary, SetUpConfiguresTheLibraryBeforeItInitialises) {
  // Channel and capture must be in place before the call below: the BEGIN and END lines are
  // written by the first set-up only, and a later call would not bring them back.
  ScopedChannel channel(DFLog::SQLite, kVerbose);
  FLog::testing::LogCapture log;
  ASSERT_TRUE(ensureSqliteLibrary());
  EXPECT_TRUE(log.contains("[DFLog::SQLite] sqlite3_global_init [BEGIN]"));
  EXPECT_TRUE(log.contains("[DFLog::SQLite] sqlite3_global_init [END] elapsed: "));
  EXPECT_FALSE(log.contains("failed")) << "a configuration call was refused";
  EXPECT_FALSE(log.contains("version mismatch"));
  EXPECT_TRUE(ensureSqliteLibrary()) << "the outcome is kept";
  EXPECT_EQ(log.count("sqlite3_global_init [BEGIN]"), 1u) << "set up once";

  // A null name asks SQLite for its default VFS. This one asserts because the next line
  // dereferences the result.
  ASSERT_NE(sqlite3_vfs_find(nullptr), nullptr);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, kChecksumVfsName);
  // The hooks are in place: SQLite's block sizes are ours (rounded to 8).
  void* block = sqlite3_malloc(100);
  // The next multiple of 8 above 100 is 13 * 8 = 104.
  EXPECT_EQ(sqlite3_msize(block), 104u);
  sqlite3_free(block);
  // Configuring an initialised library is refused: the set-up came first.
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr), SQLITE_MISUSE);
  // SQLite packs its version as major * 1000000 + minor * 1000 + patch, so this asks for 3.37.0 or
  // later.
  EXPECT_GE(sqlite3_libversion_number(), 3037000);
}

TEST(DatabaseLibrary, InfoNamesTheLibraryAndItsOptions) {
  const std::vector<std::string> info = Database::getSqliteInfo();
  // Stops the test before the indexing below could run past the end of a short list.
  ASSERT_GE(info.size(), 5u);
  EXPECT_EQ(info[0], std::string("SQLite version: ") + sqlite3_libversion());
  EXPECT_EQ(info[1], "SQLite version number: " + std::to_string(sqlite3_libversion_number()));
  // rfind with position 0 can match at the very start only, so a result of 0 means "begins with".
  // The id itself differs between SQLite builds.
  EXPECT_EQ(info[2].rfind("SQLite source id: ", 0), 0u);
  // 1 is SQLite's serialized mode, in which threads may share one connection, as the last-error
  // and transaction tests below do.
  EXPECT_EQ(info[3], "SQLite thread safe: 1");
  EXPECT_LE(info.size(), 104u);
}

// One row of flag values with the read-backs they lead to. The two differ where a flag's value
// means "do not send": synchronous -1 then reads back as SQLite's own 2, and an auto-checkpoint of
// -1 as 1000.
struct PragmaCase {
  const char* name;
  int32_t synchronous;
  int32_t cacheSize;
  int32_t pageSize;
  int32_t walAutoCheckpoint;
  int32_t disableShm;
  bool fullfsync;
  // What the connection then reads back.
  int64_t expectSynchronous;
  int64_t expectCacheSize;
  int64_t expectPageSize;
  int64_t expectAutoCheckpoint;
  const char* expectLocking;
  // Pragmas that must not have been sent.
  const char* notSent;
};

class DatabasePragmas : public ::testing::TestWithParam<PragmaCase> {};

// The set-up sequence, flag by flag: what it sends shows in the Verbose
// execSQL lines, what it left in the pragmas' read-backs.
TEST_P(DatabasePragmas, SetUpSendsWhatTheFlagsAsk) {
  const PragmaCase& c = GetParam();
  // 4096 MiB is 4294967296 bytes, one more than 32 bits can hold, hence the 64-bit operand.
  if (getTotalPhysicalMemoryCached() < uint64_t{4096} * 1048576) {
    GTEST_SKIP() << "a low-memory machine takes the low-end cache size";
  }
  Flag::setFlagsLoaded();
  // Written for both outcomes, so that a row without fullfsync does not depend on what an earlier
  // row left in these flags.
  FFlag::SQLiteFullfsync.word = c.fullfsync ? 1 : 0;
  FFlag::SQLiteCheckpointFullfsync.word = c.fullfsync ? 1 : 0;
  ScopedInt sync(FInt::SQLiteSynchronousMode, c.synchronous);
  ScopedInt cache(FInt::SQLiteCacheSizePages, c.cacheSize);
  ScopedInt page(FInt::SQLitePageSizeBytes, c.pageSize);
  ScopedInt autoCheckpoint(FInt::SQLiteWalAutoCheckpoint, c.walAutoCheckpoint);
  ScopedInt shm(FInt::SQLiteDisableSHM, c.disableShm);
  ScopedChannel channel(DFLog::SQLite, kVerbose);
  test::TempFolder folder;
  FLog::testing::LogCapture log;
  Database db(folder.child("p.db"));
  ASSERT_TRUE(db.isOpen()) << db.getLastError();
  EXPECT_TRUE(db.getLastError().empty());
  EXPECT_TRUE(log.contains("execSQL: PRAGMA journal_mode = WAL;"));
  if (c.notSent[0] != '\0') {
    EXPECT_FALSE(log.contains(c.notSent)) << c.notSent;
  }
  if (c.fullfsync) {
    EXPECT_TRUE(log.contains("execSQL: PRAGMA fullfsync = 1;"));
    EXPECT_TRUE(log.contains("execSQL: PRAGMA checkpoint_fullfsync = 1;"));
    EXPECT_EQ(db.execInt("PRAGMA fullfsync;"), 1);
    EXPECT_EQ(db.execInt("PRAGMA checkpoint_fullfsync;"), 1);
  } else {
    EXPECT_FALSE(log.contains("fullfsync"));
  }
  EXPECT_TRUE(db.exec("CREATE TABLE t(a);"));
  EXPECT_EQ(db.execInt("PRAGMA synchronous;"), c.expectSynchronous);
  EXPECT_EQ(db.execInt("PRAGMA cache_size;"), c.expectCacheSize);
  // The rows with 8192 and 16384 also guard the order of the set-up: SQLite does not change the
  // page size of a database already in WAL mode, so the size has to be sent before the journal
  // mode.
  EXPECT_EQ(db.getPageSize(), c.expectPageSize);
  // 0 and -1 are different requests: 0 is sent and turns automatic checkpoints off, while -1
  // leaves SQLite's 1000 in place.
  EXPECT_EQ(db.execInt("PRAGMA wal_autocheckpoint;"), c.expectAutoCheckpoint);
  Statement locking = db.prepare("PRAGMA locking_mode;");
  ASSERT_TRUE(locking.stepRow());
  EXPECT_EQ(locking.getText(0), c.expectLocking);
  locking.finalize();
  // Each pair, the last included, ends in "; ", and the journal mode reads back in lower case
  // although it was sent as WAL.
  EXPECT_EQ(db.getSettings(),
            "journal_mode = wal; synchronous = " + std::to_string(c.expectSynchronous) +
                "; cache_size = " + std::to_string(c.expectCacheSize) +
                "; page_size = " + std::to_string(c.expectPageSize) +
                "; wal_autocheckpoint = " + std::to_string(c.expectAutoCheckpoint) + "; ");
}

// SQLite's own defaults (Debian's build): synchronous FULL (2), a cache of
// -2000 (2,000 KiB), auto-checkpoints every 1,000 pages.
INSTANTIATE_TEST_SUITE_P(
    Flags, DatabasePragmas,
    ::testing::Values(PragmaCase{"defaults", 1, 1024, 4096, -1, 0, false, 1, 1024, 4096, 1000,
                                 "normal", "PRAGMA locking_mode"},
                      PragmaCase{"noSynchronous", -1, 1024, 4096, -1, 0, false, 2, 1024, 4096, 1000,
                                 "normal", "PRAGMA synchronous ="},
                      PragmaCase{"negativeCacheSkipped", 1, -2000, 4096, -1, 0, false, 1, -2000,
                                 4096, 1000, "normal", "PRAGMA cache_size ="},
                      PragmaCase{"zeroCacheSent", 0, 0, 8192, 100, 0, false, 0, 0, 8192, 100,
                                 "normal", ""},
                      PragmaCase{"noPageSize", 1, 1024, 0, 0, 0, false, 1, 1024, 4096, 0, "normal",
                                 "PRAGMA page_size ="},
                      PragmaCase{"exclusiveAndFullfsync", 3, 64, 16384, -1, 1, true, 3, 64, 16384,
                                 1000, "exclusive", ""}),
    [](const ::testing::TestParamInfo<PragmaCase>& info) { return std::string(info.param.name); });

TEST(Database, InMemoryDatabaseIsSetUpAndKept) {
  Database db(":memory:");
  // An in-memory database cannot have a write-ahead log and keeps its own journal mode, so the
  // set-up must not take that for a failure.
  ASSERT_TRUE(db.isOpen()) << db.getLastError();
  EXPECT_TRUE(db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (7);"));
  EXPECT_EQ(db.execInt("SELECT a FROM t;"), 7);
}

// The database and the files SQLite makes beside it are the user's alone.
TEST(Database, NewFilesAreOwnerOnly) {
  test::TempFolder folder;
  const std::string path = folder.child("owner.db");
  Database db(path);
  ASSERT_TRUE(db.isOpen()) << db.getLastError();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
  // The connection is still open here on purpose: SQLite deletes the -wal and -shm files when the
  // last connection closes, and there would be nothing left to describe. The write above makes
  // sure that the log exists.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    platform::FileInfo info;
    ASSERT_EQ(platform::describePath(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.permissions, 0600u) << file;
  }
}

TEST(Database, OpenFailureLeavesNoHandleAndSaysWhy) {
  test::TempFolder folder;
  ScopedChannel channel(DFLog::SQLite, kVerbose);
  FLog::testing::LogCapture log;
  // SQLite creates a missing file but not missing folders, so the open fails with 14,
  // SQLITE_CANTOPEN.
  Database db(folder.child("missing/folder/x.db"));
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.getLastError(), "sqlite3_open_v2 failed: 14");
  EXPECT_TRUE(
      log.contains("[DFLog::SQLite] Database::Database sqlite3_open_v2 failed: 14, path: "));
  // Every operation of a closed connection does nothing.
  EXPECT_FALSE(db.exec("SELECT 1;"));
  // A refused exec records no error of its own, so the reason for the failed open stays readable.
  EXPECT_EQ(db.getLastError(), "sqlite3_open_v2 failed: 14") << "lastError untouched";
  EXPECT_EQ(db.execInt("SELECT 1;"), 0);
  EXPECT_EQ(db.getDatabaseSize(), -1);
  EXPECT_EQ(db.getSettings(), "");
  EXPECT_EQ(db.blob("t", "b", 1, 0, 4, nullptr, 0), 0u);
  db.walCheckpoint();
  // The caller still gets a Statement object, one whose isOk() is false.
  EXPECT_FALSE(db.prepare("SELECT 1;").isOk());
}

TEST(Database, ExecFailureKeepsTheTextsAndCounts) {
  Database db(":memory:");
  ASSERT_TRUE(db.isOpen());
  const uint32_t before = getEventCount(kEventExecFailed);
  EXPECT_FALSE(db.exec("SELECT * FROM nowhere;"));
  EXPECT_EQ(getEventCount(kEventExecFailed), before + 1);
  EXPECT_EQ(Database::lastExecError(), "rc: 1 msg: no such table: nowhere");
  // The connection's text is the thread's text behind a fixed prefix. The 1 in both is
  // SQLITE_ERROR.
  EXPECT_EQ(db.getLastError(), "Failed to execute query: rc: 1 msg: no such table: nowhere");
  EXPECT_TRUE(db.exec("SELECT 1;"));
  EXPECT_EQ(Database::lastExecError(), "") << "a success clears it";
}

TEST(Database, LastExecErrorIsPerThread) {
  Database db(":memory:");
  ASSERT_FALSE(db.exec("SELECT * FROM nowhere;"));
  // A text that no exec outcome leaves, so an empty string at the end proves that the other thread
  // did assign its own.
  std::string seenElsewhere = "unset";
  std::thread other([&] {
    db.exec("SELECT 1;");
    seenElsewhere = Database::lastExecError();
  });
  // The join orders the other thread's write before the read of seenElsewhere. The last check then
  // shows that the success over there did not clear this thread's failure.
  other.join();
  EXPECT_EQ(seenElsewhere, "");
  EXPECT_EQ(Database::lastExecError(), "rc: 1 msg: no such table: nowhere");
}

// Threads sharing a connection fail their own statements while others
// read the connection's last error: every text read is one a failure left,
// whole.
TEST(Database, LastErrorReadWhileOtherThreadsFailIsAlwaysWhole) {
  Database db(":memory:");
  ASSERT_TRUE(db.isOpen());
  constexpr int kWriters = 4;
  std::vector<std::string> expected;
  // The table names end in 1, 8, 15 and 22 copies of a, b, c and d. As both length and letter
  // differ, a text that is cut short or mixed from two failures equals none of the expected ones.
  for (int i = 0; i < kWriters; ++i)
    expected.push_back("Failed to execute query: rc: 1 msg: no such table: missing_table_" +
                       std::string(size_t(i) * 7 + 1, char('a' + i)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      // The words after the last space are the table's name, for example missing_table_bbbbbbbb
      // for i = 1, so query and expected text come from one source.
      const std::string sql = "SELECT * FROM " + expected[i].substr(expected[i].rfind(' ') + 1);
      while (!stop.load()) db.exec(sql);
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::string seen = db.getLastError();
        reads.fetch_add(1);
        // An empty text is allowed, since a reader may look before the first failure is recorded.
        if (!seen.empty() && std::find(expected.begin(), expected.end(), seen) == expected.end())
          bad.fetch_add(1);
        // Text and code are fetched by separate calls, between which another failure may land. The
        // code is therefore checked on its own and not matched with the text in `seen`; 0 covers
        // the time before the first failure.
        if (db.getLastErrorCode() != 0 && db.getLastErrorCode() != SQLITE_ERROR) bad.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  // Without this the test would also pass if the readers had hardly run, because bad would be 0
  // then too.
  EXPECT_GT(reads.load(), 100u);
  EXPECT_EQ(bad.load(), 0);
  // Which writer failed last is left open; any of the four texts will do, but an empty one no
  // longer does.
  EXPECT_NE(std::find(expected.begin(), expected.end(), db.getLastError()), expected.end());
  EXPECT_EQ(db.getLastErrorCode(), SQLITE_ERROR);
}

TEST(Database, ExecIntReadsColumnZeroOrZero) {
  Database db(":memory:");
  ASSERT_TRUE(db.exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (9000000000, 'text');"));
  // More than 4294967295, so a result cut to 32 bits would show.
  EXPECT_EQ(db.execInt("SELECT a FROM t;"), 9000000000);
  // Zero is ambiguous by design: a missing row, text that is no number and SQL that does not
  // compile give the same result as a stored 0, and a caller who must tell them apart has to use
  // prepare.
  EXPECT_EQ(db.execInt("SELECT a FROM t WHERE a < 0;"), 0) << "no row";
  EXPECT_EQ(db.execInt("SELECT b FROM t;"), 0) << "non-numeric text";
  EXPECT_EQ(db.execInt("SELECT nonsense FROM;"), 0) << "fails to prepare";
  // SQLite keeps user_version as a signed 32-bit number, so 4000000000 is stored as 4000000000 -
  // 4294967296 = -294967296 and has to be turned back into an unsigned value on reading.
  db.setUserVersion(4000000000u);
  EXPECT_EQ(db.getUserVersion(), 4000000000u);
}

TEST(Database, SizeIsPagesTimesPageSize) {
  test::TempFolder folder;
  const std::string path = folder.child("s.db");
  Database db(path);
  ASSERT_TRUE(db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(100000));"));
  const int64_t size = db.getDatabaseSize();
  // 24 pages of 4096 hold only 98304 bytes, so the blob needs at least 25, which is 102400.
  EXPECT_EQ(size % 4096, 0);
  EXPECT_GE(size, 100000);
  // page_count already includes pages that are still only in the -wal file. The main file reaches
  // the same length once the checkpoint has copied them over.
  db.walCheckpoint();
  EXPECT_EQ(fileSizeOf(path), size);
  db.close();
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.getDatabaseSize(), -1);
}

TEST(Database, ReadBlobGivesExactlyTheRangeOrNothing) {
  Database db(":memory:");
  ASSERT_TRUE(db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (x'00112233445566778899');"));
  // Offset 2 and length 5 pick the bytes 22 to 66 of the ten stored. The first row inserted has
  // rowid 1.
  const auto part = db.readBlob("t", "b", 1, 2, 5);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(part), std::string("\x22\x33\x44\x55\x66", 5));
  char small[3] = {};
  // blob may return fewer bytes than asked for and says how many, so a caller has to compare the
  // count; readBlob turns the same shortfall into null.
  EXPECT_EQ(db.blob("t", "b", 1, 0, 10, small, sizeof(small)), 3u) << "clamped to the destination";
  EXPECT_EQ(small[1], '\x11');
  const uint32_t shortBefore = getEventCount(kEventShortBlobRead);
  // 6 + 5 = 11 is one more than the ten bytes stored. Both this and the missing row below count as
  // a short read.
  EXPECT_EQ(db.readBlob("t", "b", 1, 6, 5), nullptr) << "past the end";
  EXPECT_EQ(db.readBlob("t", "b", 99, 0, 1), nullptr) << "no such row";
  EXPECT_EQ(getEventCount(kEventShortBlobRead), shortBefore + 2);
}

// Modes above 3 and negative ones act as 3 (truncate): the log file is
// emptied; a passive checkpoint leaves it.
TEST(DatabaseCheckpoint, ModesOutOfRangeActAsTruncate) {
  struct Case {
    int32_t mode;
    bool truncates;
  };
  for (const Case c : {Case{7, true}, Case{-1, true}, Case{3, true}, Case{0, false}}) {
    SCOPED_TRACE(c.mode);
    ScopedInt mode(DFInt::SQLiteWalChkpointMode, c.mode);
    // Each mode gets a new database, so a log emptied by one case cannot influence the next.
    test::TempFolder folder;
    const std::string path = folder.child("c.db");
    Database db(path);
    ASSERT_TRUE(db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(50000));"));
    // With an empty log beforehand, the truncating cases would pass below without the checkpoint
    // having done anything.
    ASSERT_GT(fileSizeOf(path + "-wal"), 0);
    ScopedChannel channel(DFLog::SQLite, kVerbose);
    FLog::testing::LogCapture log;
    db.walCheckpoint();
    EXPECT_TRUE(log.contains("[DFLog::SQLite] Database::walCheckpoint, rc: 0, log: "));
    // Compares two truths: the log must be empty for a truncating mode and must still have bytes
    // for mode 0.
    EXPECT_EQ(fileSizeOf(path + "-wal") == 0, c.truncates);
  }
}

// A reader in the middle of its read keeps a truncating checkpoint from
// finishing: counted, and reported up to the cap.
TEST(DatabaseCheckpoint, BusyCheckpointIsCountedAndReportedUpToTheCap) {
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  // Keeps the test short, as a blocked checkpoint waits for the reader up to this long before it
  // gives up.
  ScopedInt busyTimeout(FInt::SQLiteBusyTimeoutMs, 50);
  // With a cap of 1 the first busy checkpoint is counted and reported, the second only counted.
  ScopedInt cap(DFInt::SQLiteBusyChkpointMaxReport, 1);
  test::TempFolder folder;
  const std::string path = folder.child("b.db");
  Database writer(path);
  ASSERT_TRUE(writer.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);"));
  Database reader(path);
  Statement reading = reader.prepare("SELECT a FROM t;");
  // Stepped once and not to its end, the statement keeps its read snapshot open until it is
  // finalized at the end of the test.
  ASSERT_TRUE(reading.stepRow());
  // Puts a change into the log that is newer than the reader's snapshot. The checkpoint may not
  // copy past what the reader still uses, so it cannot finish.
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (3);"));
  const uint32_t before = getEventCount(kEventCheckpointBusy);
  writer.walCheckpoint();
  writer.walCheckpoint();
  EXPECT_EQ(getEventCount(kEventCheckpointBusy), before + 2);
  const auto reports = reporter->errorsNamed("sqlite3_wal_checkpoint");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, static_cast<int32_t>(kEventCheckpointBusy));
  EXPECT_EQ(reports[0].resultCode, SQLITE_BUSY);
  // The report carries the running count at the time it was made: the first checkpoint's, not the
  // total of before + 2.
  EXPECT_EQ(reports[0].count, before + 1);
  EXPECT_EQ(reports[0].value, -2);
  // Only the start of the message is compared, since the figures after it depend on how much was
  // logged.
  EXPECT_EQ(reports[0].message.rfind("log: ", 0), 0u);
  reading.finalize();
}

TEST(DatabaseTransaction, SecondBeginOnAnotherThreadWaitsForTheCommit) {
  test::TempFolder folder;
  Database db(folder.child("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t(a);"));
  ASSERT_TRUE(db.beginTransaction());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1);"));
  std::atomic<bool> begun{false};
  int64_t seen = -1;
  std::thread second([&] {
    // Waits on the connection's transaction mutex. Without that wait SQLite would refuse the BEGIN
    // at once, because both threads use one connection and it already has a transaction open. An
    // ASSERT here leaves the lambda only, so begun and seen would keep their first values.
    ASSERT_TRUE(db.beginTransaction());
    begun = true;
    seen = db.execInt("SELECT count(*) FROM t;");
    EXPECT_TRUE(db.commitTransaction());
  });
  // Gives the second thread time to reach its begin. A thread that starts late cannot make the
  // check below fail, only make it prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(begun.load()) << "the second transaction waits";
  EXPECT_TRUE(db.commitTransaction());
  second.join();
  EXPECT_TRUE(begun.load());
  EXPECT_EQ(seen, 1) << "it began after the first committed";
}

// Another thread's statement on the connection waits for the transaction
// to end instead of running inside it: a refused COMMIT rolls back the
// transaction's own rows only, never a write another caller was told had
// succeeded.
TEST(DatabaseTransaction, OtherThreadsWriteWaitsOutTheTransactionAndOutlivesItsRefusal) {
  Database db(":memory:");
  ASSERT_TRUE(
      db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
              "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
              "CREATE TABLE t(a);"));
  ASSERT_TRUE(db.beginTransaction());
  // p has no row 42, but the reference is deferred: SQLite accepts the insert and checks the key
  // at COMMIT, which is where the refusal comes from.
  ASSERT_TRUE(db.exec("INSERT INTO c VALUES (42);"));
  std::atomic<bool> written{false};
  bool acknowledged = false;
  std::thread other([&] {
    acknowledged = db.exec("INSERT INTO t VALUES (7);");
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Sampled before the commit, because ending the transaction, even by a refusal, lets the other
  // thread's insert run.
  const bool waited = !written.load();
  EXPECT_FALSE(db.commitTransaction());
  other.join();
  EXPECT_TRUE(waited) << "the other thread's write ran inside the transaction";
  EXPECT_TRUE(acknowledged);
  // The two counts belong together: the 7 written after the transaction stays, and the 42 written
  // inside it is gone.
  EXPECT_EQ(db.execInt("SELECT count(*) FROM t;"), 1) << "an acknowledged write was rolled back";
  EXPECT_EQ(db.execInt("SELECT count(*) FROM c;"), 0);
}

// A refused COMMIT unlocks the mutex and leaves no transaction open behind
// it: the next begin, from any thread, succeeds.
TEST(DatabaseTransaction, FailedCommitUnlocksAndEndsTheTransaction) {
  Database db(":memory:");
  ASSERT_TRUE(
      db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
              "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  const uint32_t before = getEventCount(kEventCommitFailed);
  ASSERT_TRUE(db.beginTransaction());
  ASSERT_TRUE(db.exec("INSERT INTO c VALUES (42);"));
  EXPECT_FALSE(db.commitTransaction());
  EXPECT_EQ(getEventCount(kEventCommitFailed), before + 1);
  // 19 is SQLITE_CONSTRAINT. The refused COMMIT has to remain the last error even though the
  // transaction is ended after it.
  EXPECT_EQ(db.getLastError().rfind("Failed to execute query: rc: 19", 0), 0u) << db.getLastError();
  // Begun on another thread because SQLite's connection mutex is recursive: a hold left behind by
  // this thread would not stop this thread, but it would block any other.
  std::thread other([&] {
    ASSERT_TRUE(db.beginTransaction()) << db.getLastError();
    EXPECT_EQ(db.execInt("SELECT count(*) FROM c;"), 0) << "the refused rows are gone";
    EXPECT_TRUE(db.commitTransaction());
  });
  other.join();
}

TEST(DatabaseTransaction, RollbackCountsEveryTimeAndFailedBeginUnlocks) {
  Database db(":memory:");
  ASSERT_TRUE(db.exec("CREATE TABLE t(a);"));
  const uint32_t rolledBack = getEventCount(kEventRolledBack);
  ASSERT_TRUE(db.beginTransaction());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1);"));
  EXPECT_TRUE(db.rollbackTransaction());
  // A rollback that the caller asked for and that succeeded counts as well; the event does not
  // stand for failures only.
  EXPECT_EQ(getEventCount(kEventRolledBack), rolledBack + 1);
  EXPECT_EQ(db.execInt("SELECT count(*) FROM t;"), 0);

  // A transaction opened by plain SQL makes BEGIN fail; the mutex is free
  // again afterwards.
  ASSERT_TRUE(db.exec("BEGIN;"));
  const uint32_t beginFailed = getEventCount(kEventBeginFailed);
  // SQLite has no nested BEGIN, so it refuses this one while the plain transaction is open.
  EXPECT_FALSE(db.beginTransaction());
  EXPECT_FALSE(db.beginTransaction()) << "would hang if the first had kept the mutex";
  EXPECT_EQ(getEventCount(kEventBeginFailed), beginFailed + 2);
  // Succeeds only if the two failed begins left the outer transaction alone; had they rolled it
  // back, there would be nothing to commit.
  ASSERT_TRUE(db.exec("COMMIT;"));
  EXPECT_TRUE(db.beginTransaction());
  EXPECT_TRUE(db.commitTransaction());
}

// The sqlite3 command line holds the write lock; a write of ours waits out
// the busy timeout, then fails busy.
TEST(DatabaseBusy, CommandLineHoldingTheLockGivesABusyStepAfterTheTimeout) {
  namespace pt = ZVT::platform::testing;
  test::TempFolder folder;
  const std::string path = folder.child("busy.db");
  // Set before the connection opens, and long enough to be told apart from an immediate refusal.
  ScopedInt busyTimeout(FInt::SQLiteBusyTimeoutMs, 300);
  Database db(path);
  ASSERT_TRUE(db.exec("CREATE TABLE t(a);"));

  pt::Pipe in = pt::makePipe();
  pt::Pipe out = pt::makePipe();
  pt::ChildOptions options;
  options.stdinFd = in.read.get();
  options.stdoutFd = out.write.get();
  // A test that ends early must not leave a process behind that holds the write lock.
  options.killWithParent = true;
  const int pid = pt::startProcess({"sqlite3", path}, options);
  ASSERT_GT(pid, 0);
  // The child has its own copies of these ends. If this process kept the write end of `out` open,
  // the read below would never see the end of the output after the child had died.
  in.read.reset();
  out.write.reset();
  // The SELECT comes last, so its output shows that the write lock has been taken and the row
  // inserted.
  const std::string script = "BEGIN IMMEDIATE;\nINSERT INTO t VALUES (1);\nSELECT 'held';\n";
  ASSERT_EQ(::write(in.write.get(), script.data(), script.size()),
            static_cast<ssize_t>(script.size()));
  std::string seen;
  char chunk[64];
  // A read may return part of the word, so the search covers all the output gathered so far. End
  // of output gives 0 and ends the test instead of looping forever.
  while (seen.find("held") == std::string::npos) {
    const ssize_t n = ::read(out.read.get(), chunk, sizeof(chunk));
    ASSERT_GT(n, 0) << "the command line ended: " << seen;
    seen.append(chunk, static_cast<size_t>(n));
  }

  const uint32_t busyBefore = getEventCount(kEventStepBusy);
  // Preparing needs only a read of the schema, which a writer does not block in WAL mode. The wait
  // happens in the step.
  Statement insert = db.prepare("INSERT INTO t VALUES (2);");
  ASSERT_TRUE(insert.isOk());
  const double start = Time::now();
  EXPECT_FALSE(insert.stepDone());
  const double waited = Time::now() - start;
  // 0.25 s against a timeout of 0.3 s leaves some slack for timing, yet is far above an immediate
  // refusal.
  EXPECT_GE(waited, 0.25) << "the busy timeout was waited out";
  EXPECT_EQ(getEventCount(kEventStepBusy), busyBefore + 1);
  // 5 is SQLITE_BUSY.
  EXPECT_EQ(insert.getError(), "sqlite3_step failed: 5");
  insert.finalize();

  const std::string end = "COMMIT;\n.quit\n";
  ASSERT_EQ(::write(in.write.get(), end.data(), end.size()), static_cast<ssize_t>(end.size()));
  in.write.reset();
  // Waiting for the exit before counting makes sure that the COMMIT has been carried out.
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(pid, 10000)), 0);
  // One row, not two: the insert that timed out left nothing behind.
  EXPECT_EQ(db.execInt("SELECT count(*) FROM t;"), 1) << "the command line's row";
  Statement again = db.prepare("INSERT INTO t VALUES (3);");
  EXPECT_TRUE(again.stepDone()) << "the lock is free again";
}

TEST(DatabaseSlowExec, SlowExecIsCountedAndReported) {
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  Database db(":memory:");
  // At a threshold of 0 even the quickest statement counts as slow. It is lowered only after the
  // connection is open, so the statements of the set-up do not add to the single report expected
  // below.
  ScopedInt threshold(DFInt::SQLiteStatementReportSlowThresholdMs, 0);
  const uint32_t before = getEventCount(kEventSlowExec);
  ASSERT_TRUE(db.exec("SELECT 1;"));
  EXPECT_EQ(getEventCount(kEventSlowExec), before + 1);
  const auto reports = reporter->errorsNamed("sqlite3_exec_slow");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "sql: SELECT 1;");
  EXPECT_EQ(reports[0].code, static_cast<int32_t>(kEventSlowExec));
  EXPECT_EQ(reports[0].value, -2);
  EXPECT_EQ(reports[0].count, 0u);
}

}  // namespace
}  // namespace ZVT::ZvtStorage
