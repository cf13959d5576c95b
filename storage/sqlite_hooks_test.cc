/*
 * Checks the SQLite hooks both by calling them directly and by running real databases and SQLite's
 * own mutex calls over them. The memory tests compare SQLite's own accounting with the runtime's
 * categories and pin down the realloc rules. The error-log tests install a recording reporter,
 * raise codes and compare counters with the reports that got through. Several of these expect
 * exact totals, so the process-wide event counters and group tallies must stand at zero when such
 * a test starts.
 */
#include "storage/sqlite_hooks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/database.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingReporter;
using testutil::runProgram;
using testutil::ScopedChannel;
using testutil::ScopedInt;

// Fills an in-memory database, so that its pages stay on the heap, and compares what SQLite says
// it uses with what the runtime charges to the category.
TEST(SqliteMemory, LiveBytesShowInTheSqliteCategory) {
  ASSERT_TRUE(ensureSqliteLibrary());
  const uint32_t category = getSqliteMemoryCategory();
  ASSERT_NE(category, 0u);
  EXPECT_STREQ(Memory::getCategoryName(category), "SQLite");
  auto db = std::make_unique<Database>(":memory:");
  ASSERT_TRUE(
      db->exec("PRAGMA cache_size = 10000; CREATE TABLE t(b);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
               " INSERT INTO t SELECT randomblob(1000) FROM n;"));
  const int64_t used = sqlite3_memory_used();
  // 2000 rows of 1000 random bytes make 2,000,000 bytes of content alone, so the page overhead has
  // to push the figure above that.
  ASSERT_GT(used, 2000000);
  Memory::heapWalkAndWait();
  const uint64_t live = Memory::getCategoryBytes(category, Memory::kMemoryTypeHeap);
  // SQLite adds up the sizes returned by mem_methods_size, which leave out the 8-byte headers. The
  // category therefore holds at least as much. The upper bound of twice that leaves room for
  // allocator overhead.
  EXPECT_GE(live, static_cast<uint64_t>(used)) << "every SQLite byte, plus our headers";
  EXPECT_LE(live, static_cast<uint64_t>(used) * 2);
  db.reset();
  // The heap is walked again so that the second reading reflects the closed connection. A quarter
  // of the former figure is allowed for what the library itself keeps.
  Memory::heapWalkAndWait();
  EXPECT_LT(Memory::getCategoryBytes(category, Memory::kMemoryTypeHeap), live / 4)
      << "freed with the connection";
}

TEST(SqliteMemory, ReallocNeverShrinksAndKeepsTheBytes) {
  FLog::testing::LogCapture log;
  EXPECT_EQ(mem_methods_malloc(0), nullptr);
  EXPECT_EQ(mem_methods_malloc(-5), nullptr);
  // A size of 0 or less returns before the out-of-memory message, so a null result here must not
  // look like a failure in the log.
  EXPECT_TRUE(log.all().empty()) << "no log for a zero size";
  EXPECT_EQ(mem_methods_size(nullptr), 0);

  char* block = static_cast<char*>(mem_methods_malloc(100));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
  EXPECT_EQ(mem_methods_size(block), 100);
  std::memset(block, 'x', 100);
  // 100 stored bytes cover the 10 asked for, so the pointer and the header both stay as they were.
  EXPECT_EQ(mem_methods_realloc(block, 10), block) << "smaller: the same block";
  EXPECT_EQ(mem_methods_size(block), 100) << "and its size stays";
  EXPECT_EQ(mem_methods_realloc(block, 100), block);
  // This outgrows the block and takes the copying path. From here on block is freed, and only
  // grown may be used.
  char* grown = static_cast<char*>(mem_methods_realloc(block, 5000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(mem_methods_size(grown), 5000);
  EXPECT_EQ(std::string(grown, 100), std::string(100, 'x'));
  EXPECT_EQ(mem_methods_realloc(grown, 0), nullptr) << "size 0 frees";
  // A null pointer makes realloc act as malloc.
  char* fresh = static_cast<char*>(mem_methods_realloc(nullptr, 24));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(mem_methods_size(fresh), 24);
  mem_methods_free(fresh);
  mem_methods_free(nullptr);

  for (const auto& [in, out] :
       std::vector<std::pair<int, int>>{{0, 0}, {1, 8}, {8, 8}, {9, 16}, {100, 104}})
    EXPECT_EQ(mem_methods_roundup(in), out) << in;
  EXPECT_EQ(mem_methods_init(nullptr), SQLITE_OK);
  mem_methods_shutdown(nullptr);
}

// The category belongs to the calling thread, so a hook that failed to restore it would charge the
// caller's later allocations to SQLite.
TEST(SqliteMemory, EveryExitRestoresTheCallersCategory) {
  const uint32_t mine = Memory::registerCategory("SqliteHooksTest", 0);
  Memory::CategoryScope scope(mine);
  void* block = mem_methods_malloc(64);
  EXPECT_EQ(Memory::getCurrentCategory(), mine);
  // 64 down to 8 takes the early return that keeps the block, an exit that runs no allocation or
  // free.
  block = mem_methods_realloc(block, 8);
  EXPECT_EQ(Memory::getCurrentCategory(), mine);
  mem_methods_free(block);
  EXPECT_EQ(Memory::getCurrentCategory(), mine);
}

// Through SQLite's own mutex calls, so that the installed methods answer.
TEST(SqliteMutex, TryLockIsBusyAcrossThreadsAndRecursiveOnTheOwner) {
  ASSERT_TRUE(ensureSqliteLibrary());
  // The first two types come from the static table, SQLITE_MUTEX_STATIC_VFS3 from its last slot.
  // The other two are allocated for each call.
  for (int type : {SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_FAST,
                   SQLITE_MUTEX_RECURSIVE}) {
    SCOPED_TRACE(type);
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(type);
    ASSERT_NE(mutex, nullptr);
    sqlite3_mutex_enter(mutex);
    // A successful try adds a second level of ownership, which is why two leave calls follow.
    EXPECT_EQ(sqlite3_mutex_try(mutex), SQLITE_OK) << "the owner may take it again";
    int other = -1;
    // The attempt needs another thread, since the owner would succeed. Joining at once makes it
    // right to read other without a lock.
    std::thread([&] { other = sqlite3_mutex_try(mutex); }).join();
    EXPECT_EQ(other, SQLITE_BUSY);
    sqlite3_mutex_leave(mutex);
    sqlite3_mutex_leave(mutex);
    std::thread([&] {
      other = sqlite3_mutex_try(mutex);
      // The thread that took the mutex must also release it, before it ends.
      if (other == SQLITE_OK) sqlite3_mutex_leave(mutex);
    }).join();
    EXPECT_EQ(other, SQLITE_OK) << "free once left as often as entered";
    // For the static types this ends in mutexFree's early return, so the shared mutex survives for
    // the comparison below.
    sqlite3_mutex_free(mutex);
  }
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1),
            sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1))
      << "static mutexes are shared";
}

// Pairs a SQLite result code with the event counter it must raise.
struct CodeCase {
  int code;
  uint32_t counter;
};

TEST(SqliteErrorLog, EachCodeCountsItsCounter) {
  // The counters are written as plain numbers, so a renumbered event constant fails the test. The
  // last two codes have no case of their own in mapCode and check its default branch.
  const CodeCase cases[] = {
      {SQLITE_ERROR, 48},
      {SQLITE_BUSY, 16},
      {SQLITE_LOCKED, 16},
      {SQLITE_BUSY_RECOVERY, 16},
      {SQLITE_NOMEM, 8},
      {SQLITE_IOERR, 15},
      {SQLITE_IOERR_SHMSIZE, 15},
      {SQLITE_CORRUPT, 13},
      {SQLITE_CORRUPT_INDEX, 13},
      {SQLITE_IOERR_DATA, 13},
      {SQLITE_FULL, 14},
      {SQLITE_IOERR_FSYNC, 14},
      {SQLITE_IOERR_TRUNCATE, 14},
      {SQLITE_IOERR_SHMOPEN, 14},
      {SQLITE_IOERR_MMAP, 14},
      {SQLITE_MISUSE, 19},
      {SQLITE_WARNING, 18},
      {SQLITE_IOERR_READ, 63},
      {SQLITE_IOERR_SHORT_READ, 63},
      {SQLITE_IOERR_WRITE, 64},
      {SQLITE_NOTICE_RECOVER_WAL, 17},
      {SQLITE_CONSTRAINT, 12},
      {SQLITE_SCHEMA, 12},
  };
  FLog::testing::LogCapture log;
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    // Compares with the value just before the call, because codes share counters: SQLITE_LOCKED
    // finds counter 16 already raised by SQLITE_BUSY.
    const uint32_t before = getEventCount(c.counter);
    sqliteErrorLog(nullptr, c.code, "message");
    EXPECT_EQ(getEventCount(c.counter), before + 1);
    // This holds for SQLITE_NOTICE_RECOVER_WAL as well, since the log line is written before the
    // count-only return.
    EXPECT_TRUE(log.contains("[DFLog::SQLite] sqlite3_error_log: " + std::to_string(c.code) +
                             " - message"));
  }
}

TEST(SqliteErrorLog, ReportsAreCappedPerGroupAndWalRecoveryIsOnlyCounted) {
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  // Sampling is held off, so that the cap alone decides how many reports arrive.
  ScopedInt throttle(DFInt::SQLiteThrottleErrorsHundredthsPercent, 0);
  for (int i = 0; i < 7; ++i) sqliteErrorLog(nullptr, SQLITE_ERROR, "generic");
  for (int i = 0; i < 3; ++i) sqliteErrorLog(nullptr, SQLITE_NOTICE_RECOVER_WAL, "recovered");
  for (int i = 0; i < 3; ++i) sqliteErrorLog(nullptr, SQLITE_MISUSE, "misuse");
  const auto reports = reporter->errorsNamed("sqlite3_error_log");
  // Of the 7 generic errors the last 2 exceed the default cap of 5. Misuse belongs to no group, so
  // all 3 get through, and they follow the generic ones in order.
  ASSERT_EQ(reports.size(), 5u + 3u) << "5 generic (the cap), no notice, every misuse";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reports[i].message, "1 - generic - count: " + std::to_string(i + 1) +
                                      " - genericErrorCounter: " + std::to_string(i + 1));
    EXPECT_EQ(reports[i].code, 48);
    EXPECT_EQ(reports[i].resultCode, 1);
    EXPECT_EQ(reports[i].count, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(reports[i].elapsedMs, 0);
    EXPECT_EQ(reports[i].value2, 0);
  }
  EXPECT_EQ(reports[5].message, "21 - misuse - count: 1") << "no cap, no suffix";
  // The counter reaches 7 although only 5 were reported, as counting comes before the cap.
  EXPECT_EQ(getEventCount(kEventSqliteGenericError), 7u);
  EXPECT_EQ(getEventCount(kEventSqliteWalRecovered), 3u);
}

// About 2 in 10,000 errors pass the sampling at 1 (the draws 0 and 1);
// every one is still counted.
TEST(SqliteErrorLog, ThrottleLetsAboutTwoInTenThousandThrough) {
  // SQLITE_MISUSE suits this test because it has no cap, which leaves sampling as the only limit
  // on reports.
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  ScopedInt throttle(DFInt::SQLiteThrottleErrorsHundredthsPercent, 1);
  // Keeps 100,000 error lines out of the log.
  ScopedChannel quiet(DFLog::SQLite, 0);
  constexpr int kErrors = 100000;
  for (int i = 0; i < kErrors; ++i) sqliteErrorLog(nullptr, SQLITE_MISUSE, "m");
  EXPECT_EQ(getEventCount(kEventSqliteMisuse), static_cast<uint32_t>(kErrors));
  // The expected number is 100,000 * 2 / 10,000 = 20. The bounds are wide because the draws are
  // random.
  const size_t reported = reporter->errorsNamed("sqlite3_error_log").size();
  EXPECT_GE(reported, 2u);  // 20 expected; 2 or fewer has odds below 1e-6
  EXPECT_LE(reported, 50u);
}

// Returns the script's output, or a fixed text when it fails, so that the caller's comparison with
// "ok\n" fails with a readable message.
std::string python(const std::string& script) {
  const auto result = runProgram({"python3", "-c", script});
  return result.exitCode == 0 ? result.output : "python3 failed";
}

// Garbage over b-tree pages of a closed database, written with python3:
// every read of them is a corruption, counted; the first 10 are reported.
TEST(SqliteErrorLog, CorruptPagesAreCountedAndTheFirstTenReported) {
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  test::TempFolder folder;
  const std::string path = folder.child("corrupt.db");
  {
    // The inner scope closes the database before its file is overwritten. 500 rows of 200 bytes
    // take up more than 20 pages of 4096 bytes, so pages 2 to 19 all exist.
    Database db(path);
    ASSERT_TRUE(
        db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                " INSERT INTO t SELECT i, randomblob(200) FROM n;"));
  }
  // Page 1 is spared because it holds the file header and the schema, without which the database
  // could not be opened. On the others the first 16 bytes cover the b-tree page header, and 0xff
  // is no valid page type. The offsets assume a page size of 4096.
  ASSERT_EQ(python("with open('" + path +
                   "', 'r+b') as f:\n"
                   "  for page in range(2, 20):\n"
                   "    f.seek((page - 1) * 4096)\n"
                   "    f.write(b'\\xff' * 16)\n"
                   "print('ok')\n"),
            "ok\n");
  // A new connection starts with an empty page cache, so it has to read the damaged pages from
  // disk.
  Database db(path);
  ASSERT_TRUE(db.isOpen()) << db.getLastError();
  // Each query meets the damage and yields 0. Twelve of them are enough to pass the default cap of
  // 10.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(db.execInt("SELECT sum(length(b)) FROM t;"), 0);
  EXPECT_GT(getEventCount(kEventSqliteCorrupt), 10u);
  const auto reports = reporter->errorsNamed("sqlite3_error_log");
  std::vector<std::string> corrupt;
  // Other errors may be reported along the way, so only those filed under the corruption counter
  // are kept.
  for (const auto& report : reports)
    if (report.code == static_cast<int32_t>(kEventSqliteCorrupt)) corrupt.push_back(report.message);
  ASSERT_EQ(corrupt.size(), 10u);
  for (size_t i = 0; i < corrupt.size(); ++i) {
    const std::string suffix = " - corruptCounter: " + std::to_string(i + 1);
    // The message must end with the group's own tally, from 1 to 10, which shows that the cap let
    // through the first ten and no later ones.
    EXPECT_EQ(corrupt[i].substr(corrupt[i].size() - suffix.size()), suffix) << corrupt[i];
    // 11 is SQLITE_CORRUPT itself. An extended corruption code would put another number at the
    // front.
    EXPECT_EQ(corrupt[i].rfind("11 - ", 0), 0u) << corrupt[i];
  }
}

}  // namespace
}  // namespace ZVT::ZvtStorage
