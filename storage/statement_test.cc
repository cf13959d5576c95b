/*
 * Runs Statement and formatSqliteResult() against real in-memory databases and checks return
 * values, error texts, log lines and event counters together. The counters and flags outlive a
 * single test, so most checks compare a counter with its value read beforehand, and tests that
 * switch a flag on switch it off at the end. The expected texts such as "failed: 19" hold only
 * while SQLiteStatementLogErrorMsg is off. The slow statement test is stricter: it needs its
 * counter to start at zero.
 */
#include "storage/statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "storage/database.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingReporter;
using testutil::ScopedInt;

// A table of calls covers the order of the checks: a missing connection wins over a success code,
// and a success code never gets a message even with the flag on. The misuse case shows the fixed
// word, although the connection still holds "no such table: nowhere".
TEST(FormatSqliteResult, NamesTheFunctionAndTheResult) {
  Database db(":memory:");
  ASSERT_TRUE(db.isOpen());
  ASSERT_FALSE(db.exec("SELECT * FROM nowhere;"));  // leaves an error message on the handle
  struct Case {
    const char* name;
    int result;
    bool connection;
    bool withMessage;
    const char* expected;
  };
  const Case cases[] = {
      {"sqlite3_step", 101, true, false, "sqlite3_step succeeded: 101"},
      {"sqlite3_step", 100, true, true, "sqlite3_step succeeded: 100"},
      {"sqlite3_reset", 0, true, true, "sqlite3_reset succeeded: 0"},
      {"sqlite3_step", 101, false, false, "sqlite3_step failed: NULL DB - 101"},
      {"sqlite3_step", 5, false, true, "sqlite3_step failed: NULL DB - 5"},
      {"sqlite3_step", 5, true, false, "sqlite3_step failed: 5"},
      {"sqlite3_bind_int", 21, true, true, "sqlite3_bind_int failed: 21 - SQLITE_MISUSE"},
      {"sqlite3_prepare_v2", 1, true, true,
       "sqlite3_prepare_v2 failed: 1 - no such table: nowhere"},
  };
  Flag::setFlagsLoaded();
  for (const Case& c : cases) {
    DFFlag::SQLiteStatementLogErrorMsg.word = c.withMessage ? 1 : 0;
    EXPECT_EQ(formatSqliteResult(c.name, c.result, c.connection ? db.handle() : nullptr),
              c.expected);
  }
  // Left on, the flag would append SQLite's message to the error texts that the tests below
  // compare exactly.
  DFFlag::SQLiteStatementLogErrorMsg.word = 0;
}

TEST(Statement, WithoutConnectionHasNoHandle) {
  FLog::testing::LogCapture log;
  Statement statement(nullptr, "SELECT 1;");
  EXPECT_FALSE(statement.isOk());
  EXPECT_EQ(statement.getError(), "null db");
  EXPECT_TRUE(log.contains("[DFLog::SQLite] Statement::Statement [ERROR] null db"));
}

// A statement that did not prepare: every bind fails with "null stmt" and
// counts; steps and column reads answer false, 0 or empty.
TEST(Statement, SyntaxErrorFailsEveryBindAndNoStepCounts) {
  Database db(":memory:");
  const uint32_t prepareFailed = getEventCount(kEventPrepareFailed);
  Statement statement = db.prepare("SELEC 1 FROM;");
  EXPECT_FALSE(statement.isOk());
  EXPECT_EQ(getEventCount(kEventPrepareFailed), prepareFailed + 1);
  EXPECT_EQ(statement.getError(), "sqlite3_prepare_v2 failed: 1");

  const uint32_t bindFailed = getEventCount(kEventBindFailed);
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_FALSE(statement.bind(1, true));
  // The bind's text has replaced the prepare error: error_ holds the latest failure, not the
  // first.
  EXPECT_EQ(statement.getError(), "null stmt");
  EXPECT_FALSE(statement.bind(1, int32_t{5}));
  EXPECT_FALSE(statement.bind(1, int64_t{5}));
  EXPECT_FALSE(statement.bind(1, std::string("text")));
  EXPECT_FALSE(statement.bind(1, "text", 4));
  // The cast selects the blob overload; the line above goes to the text overload.
  EXPECT_FALSE(statement.bind(1, static_cast<const void*>(bytes), uint32_t{4}));
  EXPECT_FALSE(statement.bindId(1, StorageKey("key", StorageCategory(1))));
  EXPECT_FALSE(statement.bindNull(1));
  EXPECT_EQ(statement.getError(), "null stmt");
  // Eight calls, eight counts: the string overload and bindId() forward to another overload, and
  // the handle check there counts just once.
  EXPECT_EQ(getEventCount(kEventBindFailed), bindFailed + 8);

  const uint32_t busy = getEventCount(kEventStepBusy);
  const uint32_t stepFailed = getEventCount(kEventStepFailed);
  // A step without a handle returns before it touches error_ or a counter, since the failed
  // prepare was counted already.
  EXPECT_FALSE(statement.stepRow());
  EXPECT_FALSE(statement.stepDone());
  EXPECT_EQ(getEventCount(kEventStepBusy), busy);
  EXPECT_EQ(getEventCount(kEventStepFailed), stepFailed);

  const uint32_t columns = getEventCount(kEventColumnWithoutStatement);
  EXPECT_FALSE(statement.isNull(0));
  EXPECT_EQ(statement.getInt64(0), 0);
  EXPECT_EQ(statement.getText(0), "");
  EXPECT_EQ(statement.getBlob(0), nullptr);
  EXPECT_EQ(statement.getBytes(0), 0);
  // One count for each of the five reads above. getText() returns at its handle check, so its
  // separate count for NULL does not add a sixth.
  EXPECT_EQ(getEventCount(kEventColumnWithoutStatement), columns + 5);
  statement.reset();  // nothing to reset
  statement.finalize();
  EXPECT_EQ(statement.getElapsedUs(), 0) << "no handle, nothing measured";
}

TEST(Statement, StepDoneSkipsRowsWithOneWarningEach) {
  Database db(":memory:");
  FLog::testing::LogCapture log;
  Statement one = db.prepare("SELECT 1;");
  EXPECT_TRUE(one.stepDone());
  EXPECT_EQ(log.count("[DFLog::SQLite] Statement::stepDone [WARNING] skipping row"), 1u);
  // Empties the capture so that the next count covers the three-row statement alone.
  log.clear();
  Statement three = db.prepare("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3;");
  EXPECT_TRUE(three.stepDone());
  EXPECT_EQ(log.count("skipping row"), 3u);
}

TEST(Statement, BindsEveryTypeAndReadsItBack) {
  Database db(":memory:");
  ASSERT_TRUE(db.exec("CREATE TABLE t(a, b, c, d, e, f, g);"));
  const StorageKey key("some key", StorageCategory(3));
  // The explicit length keeps all five bytes, NUL included; built from the literal alone, the
  // string would end after "te".
  const std::string text("te\0xt", 5);
  Statement insert = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?);");
  ASSERT_TRUE(insert.isOk());
  EXPECT_TRUE(insert.bind(1, true));
  EXPECT_TRUE(insert.bind(2, int32_t{-7}));
  // 1 << 40 does not fit in 32 bits, so a bind or read that narrowed the value would show up
  // below.
  EXPECT_TRUE(insert.bind(3, int64_t{1} << 40));
  EXPECT_TRUE(insert.bind(4, text));
  // A null pointer with length 0 must become an empty blob. Column 7 of the select, typeof(e),
  // proves it, because the getters alone could not tell it from NULL so clearly.
  EXPECT_TRUE(insert.bind(5, static_cast<const void*>(nullptr), uint32_t{0}));
  EXPECT_TRUE(insert.bindId(6, key));
  EXPECT_TRUE(insert.bindNull(7));
  EXPECT_TRUE(insert.stepDone());
  // The statement has run to completion but was not reset, so SQLite refuses the bind with
  // SQLITE_MISUSE, 21.
  EXPECT_FALSE(insert.bind(1, int32_t{1})) << "bound while it ran, without a reset";
  EXPECT_EQ(insert.getError(), "sqlite3_bind_int failed: 21");
  insert.reset();
  // The insert has seven parameters, so index 8 gives SQLITE_RANGE, 25. The reset before it
  // matters: without it the answer would be 21 again.
  EXPECT_FALSE(insert.bind(8, int32_t{1})) << "no such parameter";
  EXPECT_EQ(insert.getError(), "sqlite3_bind_int failed: 25");
  insert.finalize();

  Statement select = db.prepare("SELECT a, b, c, d, e, f, g, typeof(e) FROM t;");
  ASSERT_TRUE(select.stepRow());
  EXPECT_TRUE(select.getBool(0));
  EXPECT_EQ(select.getInt(1), -7);
  EXPECT_EQ(select.getInt64(2), int64_t{1} << 40);
  EXPECT_EQ(select.getText(3), text);
  EXPECT_EQ(select.getText(7), "blob") << "an empty blob, not NULL";
  // Asserted rather than expected, so that the comparison of 16 bytes below does not run on a
  // shorter blob.
  ASSERT_EQ(select.getBytes(5), 16);
  EXPECT_EQ(std::memcmp(select.getBlob(5), key.id(), 16), 0);
  EXPECT_TRUE(select.isNull(6));
  const uint32_t columns = getEventCount(kEventColumnWithoutStatement);
  EXPECT_EQ(select.getText(6), "");
  EXPECT_EQ(getEventCount(kEventColumnWithoutStatement), columns + 1) << "NULL text counts";
  EXPECT_FALSE(select.stepRow());
  // The last stepRow() was false because the rows ended, and isOk() still holds: this is how a
  // caller tells the end from a failure.
  EXPECT_TRUE(select.isOk());
}

// Runs one statement three times with a single bind. The first reset has the flag off and the
// value 11 comes back; the second has it on, and a parameter without a binding reads as NULL.
TEST(Statement, BindingsSurviveResetUnlessCleared) {
  Database db(":memory:");
  Statement select = db.prepare("SELECT ?;");
  ASSERT_TRUE(select.bind(1, int32_t{11}));
  ASSERT_TRUE(select.stepRow());
  select.reset();
  ASSERT_TRUE(select.stepRow());
  EXPECT_EQ(select.getInt(0), 11) << "kept across reset";
  Flag::setFlagsLoaded();
  DFFlag::SQLiteClearBindings.word = 1;
  select.reset();
  ASSERT_TRUE(select.stepRow());
  EXPECT_TRUE(select.isNull(0)) << "cleared";
  DFFlag::SQLiteClearBindings.word = 0;
}

TEST(Statement, FailedStepKeepsItsTextAndCounts) {
  Database db(":memory:");
  // The unique column already holds 1, so each later insert of 1 fails in the step, not in the
  // prepare.
  ASSERT_TRUE(db.exec("CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1);"));
  Statement insert = db.prepare("INSERT INTO t VALUES (1);");
  const uint32_t stepFailed = getEventCount(kEventStepFailed);
  FLog::testing::LogCapture log;
  EXPECT_FALSE(insert.stepDone());
  EXPECT_EQ(getEventCount(kEventStepFailed), stepFailed + 1);
  EXPECT_EQ(insert.getError(), "sqlite3_step failed: 19");
  EXPECT_TRUE(
      log.contains("[DFLog::SQLite] Statement::stepDone [ERROR] 19 - sqlite3_step failed: 19"));
  const uint32_t resetFailed = getEventCount(kEventResetFailed);
  // No new fault happens here: SQLite hands back the step's code 19, so a second counter moves and
  // the text now names sqlite3_reset.
  insert.reset();
  EXPECT_EQ(getEventCount(kEventResetFailed), resetFailed + 1) << "reset repeats the error";
  EXPECT_EQ(insert.getError(), "sqlite3_reset failed: 19");

  // A fresh statement takes the other path: the failure comes through stepRow(), which logs the
  // SQL as well, and goes to finalize() without a reset between.
  Statement again = db.prepare("INSERT INTO t VALUES (1);");
  EXPECT_FALSE(again.stepRow());
  // Counted from the value read before the first insert, so both failed steps are in the sum.
  EXPECT_EQ(getEventCount(kEventStepFailed), stepFailed + 2);
  EXPECT_TRUE(
      log.contains("Statement::stepRow [ERROR] 19 - sqlite3_step failed: 19 SQL: "
                   "INSERT INTO t VALUES (1);"));
  const uint32_t finalizeFailed = getEventCount(kEventFinalizeFailed);
  // With no reset to take the error first, sqlite3_finalize() returns the step's code 19.
  again.finalize();
  EXPECT_EQ(getEventCount(kEventFinalizeFailed), finalizeFailed + 1);
  EXPECT_EQ(again.getError(), "sqlite3_finalize failed: 19");
}

// Slow statements (the threshold lowered to 0 ms: every statement is slow)
// are all counted; the reports stop at the cap. A second finalise reports
// nothing.
TEST(Statement, SlowStatementsAreReportedUpToTheCap) {
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  Database db(":memory:");
  ScopedInt threshold(DFInt::SQLiteStatementReportSlowThresholdMs, 0);
  // Five statements run against a cap of 3: the counter goes from 1 to 5, and those numbered 1, 2
  // and 3 are reported.
  ScopedInt cap(DFInt::SQLiteStatementMaxSlowCount, 3);
  const uint32_t before = getEventCount(kEventSlowStatement);
  // The cap is compared with the counter itself, not with a difference. Had earlier slow
  // statements been counted, fewer than three reports would arrive.
  ASSERT_EQ(before, 0u) << "a fresh process";
  for (int i = 0; i < 5; ++i) {
    Statement statement = db.prepare("SELECT " + std::to_string(i) + ";");
    EXPECT_TRUE(statement.stepRow());
    statement.finalize();
    EXPECT_GT(statement.getElapsedUs(), 0);
    // The handle is null by now, so this call returns at once; a second count here would make the
    // total 10 instead of 5.
    statement.finalize();
  }
  EXPECT_EQ(getEventCount(kEventSlowStatement), 5u);
  const auto reports = reporter->errorsNamed("sqlite3_statement_slow");
  ASSERT_EQ(reports.size(), 3u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].message, "sql: SELECT " + std::to_string(i) + ";");
    EXPECT_EQ(reports[i].code, static_cast<int32_t>(kEventSlowStatement));
    EXPECT_EQ(reports[i].value, -2);
    // The count in a report is the counter's value after its own increment, so the report at index
    // 0 carries 1.
    EXPECT_EQ(reports[i].count, i + 1);
    EXPECT_GE(reports[i].elapsedMs, 0);
  }
}

// Both objects are destroyed at the end of the test, but only the second still has a handle to
// finalise.
TEST(Statement, MovedStatementOwnsTheHandle) {
  Database db(":memory:");
  Statement first = db.prepare("SELECT 42;");
  Statement second(std::move(first));
  EXPECT_FALSE(first.stepRow());  // NOLINT(bugprone-use-after-move): moved-from has no handle
  ASSERT_TRUE(second.stepRow());
  EXPECT_EQ(second.getInt(0), 42);
}

}  // namespace
}  // namespace ZVT::ZvtStorage
