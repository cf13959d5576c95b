/*
 * Carries one SQLite statement from prepare to finalise: the constructor prepares it, the bind
 * calls fill its parameters, stepRow() or stepDone() runs it, the getters read the current row and
 * finalize() frees it, at the latest from the destructor. The binds, steps and getters depend on
 * handle_: without it a bind or column read fails and is counted, while a step only answers false.
 * A failure overwrites error_ and no method clears it, so isOk() stays false even when a later
 * call succeeds. Binding again after a run needs reset() first.
 */
#include "storage/statement.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_log.h"

ZVT_DFFLAG(SQLiteStatementLogErrorMsg, false)
ZVT_DFINT(SQLiteStatementReportSlowThresholdMs, 60000)
ZVT_DFINT(SQLiteStatementMaxSlowCount, 100)
ZVT_DFFLAG(SQLiteClearBindings, false)

#define ZVT_SQLITE_LOG(severity, ...) \
  FLOG_FMT(DFLog::SQLite, ::FLog::LogSeverity::severity, __VA_ARGS__)

namespace ZVT::ZvtStorage {

// The connection is tested before the result, so even a success code reads as a failure without
// one: 101 gives "sqlite3_step failed: NULL DB - 101".
std::string formatSqliteResult(const char* name, int result, sqlite3* connection) {
  std::string text = name;
  if (connection == nullptr) return text + " failed: NULL DB - " + std::to_string(result);
  if (result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE)
    return text + " succeeded: " + std::to_string(result);
  text += " failed: " + std::to_string(result);
  if (flagOn(DFFlag::SQLiteStatementLogErrorMsg)) {
    // sqlite3_errmsg() describes the latest call on the connection, so this must run before
    // another call replaces the message. Misuse may leave an older, unrelated message there, hence
    // the fixed word.
    const char* message = result == SQLITE_MISUSE ? "SQLITE_MISUSE" : sqlite3_errmsg(connection);
    text += " - ";
    text += message != nullptr ? message : "UNKNOWN";
  }
  return text;
}

Statement::Statement(sqlite3* connection, std::string sql)
    : sql_(std::move(sql)), startSeconds_(Time::now()) {
  if (connection == nullptr) {
    error_ = "null db";
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::Statement [ERROR] {}", error_);
    return;
  }
  sqlite3_stmt* prepared = nullptr;
  // The length is passed in bytes, and the null last argument drops the position where parsing
  // stopped: text after the first statement is ignored.
  const int rc = sqlite3_prepare_v2(connection, sql_.data(), static_cast<int>(sql_.size()),
                                    &prepared, nullptr);
  if (rc != SQLITE_OK) {
    error_ = formatSqliteResult("sqlite3_prepare_v2", rc, connection);
    resultCode_ = rc;
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::Statement [ERROR] {} - {}", error_, sql_);
    incrementEventCounter(kEventPrepareFailed);
    sqlite3_finalize(prepared);
    return;
  }
  // An empty text or one holding only a comment prepares to no statement:
  // there is nothing to run, and the handle stays null.
  handle_ = prepared;
}

Statement::~Statement() { finalize(); }

// The exchange leaves the source with a null handle, so its destructor does nothing and the
// sqlite3_stmt is finalised by one owner only.
Statement::Statement(Statement&& other) noexcept
    : sql_(std::move(other.sql_)),
      handle_(std::exchange(other.handle_, nullptr)),
      error_(std::move(other.error_)),
      resultCode_(other.resultCode_),
      startSeconds_(other.startSeconds_),
      elapsedUs_(other.elapsedUs_) {}

void Statement::finalize() {
  if (handle_ == nullptr) return;
  // Fetched first because the handle is gone after sqlite3_finalize(), while the error text still
  // needs the connection.
  sqlite3* connection = sqlite3_db_handle(handle_);
  const int rc = sqlite3_finalize(handle_);
  // Seconds become microseconds: 0.25 s gives 250000. The clock is read after sqlite3_finalize(),
  // so its cost is included.
  elapsedUs_ = (Time::now() - startSeconds_) * 1000000.0;
  // SQLite repeats here the error of the last step when no reset came between, so one failed step
  // can count as a step failure and as a finalise failure.
  if (rc != SQLITE_OK) {
    incrementEventCounter(kEventFinalizeFailed);
    error_ = formatSqliteResult("sqlite3_finalize", rc, connection);
    resultCode_ = rc;
    ZVT_SQLITE_LOG(Error,
                   "[DFLog::SQLite] Statement::finalize [ERROR] rc: {}, error: {}, elapsed: {} us",
                   rc, error_, elapsedUs_);
  }
  handle_ = nullptr;
  // The threshold is in milliseconds: the default 60000 becomes 60000000 us. Because the
  // comparison includes equality, a threshold of 0 makes every finalised statement slow.
  if (elapsedUs_ >=
      static_cast<double>(DFInt::SQLiteStatementReportSlowThresholdMs.get()) * 1000.0) {
    // Counting comes before the reporter check, so slow statements seen without a reporter also
    // use up the cap. With a cap of 3, the fourth is counted but not reported.
    const uint32_t count = incrementEventCounter(kEventSlowStatement);
    if (peekStatsReporter() != nullptr &&
        static_cast<int64_t>(count) <= DFInt::SQLiteStatementMaxSlowCount.get()) {
      StorageErrorReport report;
      report.name = "sqlite3_statement_slow";
      report.message = "sql: " + sql_;
      report.code = kEventSlowStatement;
      report.value = -2;
      report.value2 = 0;
      report.elapsedMs = elapsedUs_ / 1000.0;
      report.count = count;
      report.resultCode = 0;
      reportStorageError(std::move(report));
    }
  }
}

// Shared ending of the bind overloads. It reads the connection from handle_, so callers must have
// checked the handle already.
bool Statement::bindResult(const char* function, int result) {
  if (result == SQLITE_OK) return true;
  error_ = formatSqliteResult(function, result, sqlite3_db_handle(handle_));
  ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::bind [ERROR] {} - {}", result, error_);
  incrementEventCounter(kEventBindFailed);
  return false;
}

namespace {
constexpr const char* kNullStatement = "null stmt";
}  // namespace

// A macro rather than a function, because its return has to leave the bind overload that uses it
// before SQLite sees a null handle.
#define ZVT_STATEMENT_NEED_HANDLE_FOR_BIND()                                       \
  do {                                                                             \
    if (handle_ == nullptr) {                                                      \
      error_ = kNullStatement;                                                     \
      ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::bind [ERROR] {}", error_); \
      incrementEventCounter(kEventBindFailed);                                     \
      return false;                                                                \
    }                                                                              \
  } while (0)

bool Statement::bind(int index, bool value) {
  ZVT_STATEMENT_NEED_HANDLE_FOR_BIND();
  return bindResult("sqlite3_bind_int", sqlite3_bind_int(handle_, index, value ? 1 : 0));
}

bool Statement::bind(int index, int32_t value) {
  ZVT_STATEMENT_NEED_HANDLE_FOR_BIND();
  return bindResult("sqlite3_bind_int", sqlite3_bind_int(handle_, index, value));
}

bool Statement::bind(int index, int64_t value) {
  ZVT_STATEMENT_NEED_HANDLE_FOR_BIND();
  return bindResult("sqlite3_bind_int64",
                    sqlite3_bind_int64(handle_, index, static_cast<sqlite3_int64>(value)));
}

// Passes the size along, so a text with a NUL byte inside is bound whole.
bool Statement::bind(int index, const std::string& value) {
  return bind(index, value.data(), value.size());
}

// A null text with length 0 binds an empty text, not NULL; bindNull() is the way to store NULL.
bool Statement::bind(int index, const char* text, size_t length) {
  ZVT_STATEMENT_NEED_HANDLE_FOR_BIND();
  return bindResult(
      "sqlite3_bind_text",
      sqlite3_bind_text64(handle_, index, text != nullptr ? text : "",
                          static_cast<sqlite3_uint64>(length), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::bind(int index, const void* bytes, uint32_t length) {
  ZVT_STATEMENT_NEED_HANDLE_FOR_BIND();
  // A null pointer would bind NULL rather than an empty blob.
  static const char kEmpty = 0;
  return bindResult("sqlite3_bind_blob",
                    sqlite3_bind_blob(handle_, index, bytes != nullptr ? bytes : &kEmpty,
                                      static_cast<int>(length), SQLITE_TRANSIENT));
}

// The casts select the blob overload, which keeps the id as raw bytes instead of text. That
// overload also does the handle check and the counting.
bool Statement::bindId(int index, const StorageKey& key) {
  return bind(index, static_cast<const void*>(key.id()),
              static_cast<uint32_t>(StorageKey::kIdLength));
}

bool Statement::bindNull(int index) {
  if (handle_ == nullptr) {
    error_ = kNullStatement;
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::bindNull [ERROR] {}", error_);
    incrementEventCounter(kEventBindFailed);
    return false;
  }
  const int rc = sqlite3_bind_null(handle_, index);
  if (rc == SQLITE_OK) return true;
  error_ = formatSqliteResult("sqlite3_bind_null", rc, sqlite3_db_handle(handle_));
  ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::bindNull [ERROR] {} - {}", rc, error_);
  incrementEventCounter(kEventBindFailed);
  return false;
}

// False means either the end of the rows or a failure. Only a failure sets error_, so a caller
// that must tell them apart checks isOk() after the loop.
bool Statement::stepRow() {
  if (handle_ == nullptr) return false;
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  error_ = formatSqliteResult("sqlite3_step", rc, sqlite3_db_handle(handle_));
  resultCode_ = rc;
  const char* text = sqlite3_sql(handle_);
  ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::stepRow [ERROR] {} - {} SQL: {}", rc, error_,
                 text != nullptr ? text : "");
  // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xFF is 5, SQLITE_BUSY, so it counts as busy too.
  incrementEventCounter((rc & 0xFF) == SQLITE_BUSY ? kEventStepBusy : kEventStepFailed);
  return false;
}

bool Statement::stepDone() {
  if (handle_ == nullptr) return false;
  int rc = sqlite3_step(handle_);
  // Each pass discards the row just returned and logs once, so three rows give three warnings
  // before SQLITE_DONE ends the loop.
  while (rc == SQLITE_ROW) {
    rc = sqlite3_step(handle_);
    ZVT_SQLITE_LOG(Warning, "[DFLog::SQLite] Statement::stepDone [WARNING] skipping row");
  }
  if (rc == SQLITE_DONE) return true;
  error_ = formatSqliteResult("sqlite3_step", rc, sqlite3_db_handle(handle_));
  resultCode_ = rc;
  ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::stepDone [ERROR] {} - {}", rc, error_);
  incrementEventCounter((rc & 0xFF) == SQLITE_BUSY ? kEventStepBusy : kEventStepFailed);
  return false;
}

void Statement::restartTiming() { startSeconds_ = Time::now(); }

std::string Statement::describeFailure() const {
  if (error_.empty()) return {};
  // Failures found without a SQLite code, such as "null db", stop here; otherwise the words for
  // SQLITE_OK would be added to an error.
  if (resultCode_ == SQLITE_OK) return error_;
  const char* words = sqlite3_errstr(resultCode_);
  // With SQLiteStatementLogErrorMsg on, error_ may already hold these words, and they are not
  // added twice.
  if (words == nullptr || error_.find(words) != std::string::npos) return error_;
  return error_ + " - " + words;
}

void Statement::reset() {
  if (handle_ == nullptr) return;
  if (flagOn(DFFlag::SQLiteClearBindings)) {
    const int rc = sqlite3_clear_bindings(handle_);
    if (rc != SQLITE_OK) {
      error_ = formatSqliteResult("sqlite3_clear_bindings", rc, sqlite3_db_handle(handle_));
      ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::reset [ERROR] {} - {}", rc, error_);
    }
  }
  // sqlite3_reset() returns the error of the last step again, though the statement is reset all
  // the same. After a failed step this counts a reset failure and replaces the step's text in
  // error_.
  const int rc = sqlite3_reset(handle_);
  if (rc != SQLITE_OK) {
    error_ = formatSqliteResult("sqlite3_reset", rc, sqlite3_db_handle(handle_));
    resultCode_ = rc;
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Statement::reset [ERROR] {} - {}", rc, error_);
    incrementEventCounter(kEventResetFailed);
  }
}

bool Statement::isNull(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return false;
  }
  // Ask this before another getter reads the column: a type conversion there makes the reported
  // type undefined.
  return sqlite3_column_type(handle_, column) == SQLITE_NULL;
}

bool Statement::getBool(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return false;
  }
  return sqlite3_column_int(handle_, column) != 0;
}

int32_t Statement::getInt(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return 0;
  }
  return sqlite3_column_int(handle_, column);
}

int64_t Statement::getInt64(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return 0;
  }
  return sqlite3_column_int64(handle_, column);
}

std::string Statement::getText(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return {};
  }
  const unsigned char* text = sqlite3_column_text(handle_, column);
  // A NULL value arrives here as well as a failed conversion, and shares the counter with reads
  // that have no statement. Call isNull() first where NULL is expected.
  if (text == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return {};
  }
  // The size is asked after the text, since fetching the text may convert the value to UTF-8 and
  // change its length. Using it keeps NUL bytes inside the text.
  const int bytes = sqlite3_column_bytes(handle_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

// Null is also the answer for a NULL value and for a blob of zero length, so null alone does not
// prove a missing statement.
const void* Statement::getBlob(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return nullptr;
  }
  return sqlite3_column_blob(handle_, column);
}

int32_t Statement::getBytes(int column) {
  if (handle_ == nullptr) {
    incrementEventCounter(kEventColumnWithoutStatement);
    return 0;
  }
  return sqlite3_column_bytes(handle_, column);
}

}  // namespace ZVT::ZvtStorage
