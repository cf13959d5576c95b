// One prepared SQLite statement for the length of one query: prepare, bind,
// step, read columns, finalise. Every SQLite failure becomes a readable text
// kept in the statement, a log line on DFLog::SQLite and a storage event
// counter, so that callers only test booleans. A statement measures its own
// lifetime and reports the ones that lived longer than a threshold.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"
#include "storage/storage_key.h"

struct sqlite3;
struct sqlite3_stmt;

ZVT_DECLARE_DFLOG(SQLite)
ZVT_DECLARE_DFFLAG(SQLiteStatementLogErrorMsg)
ZVT_DECLARE_DFINT(SQLiteStatementReportSlowThresholdMs)
ZVT_DECLARE_DFINT(SQLiteStatementMaxSlowCount)
ZVT_DECLARE_DFFLAG(SQLiteClearBindings)

namespace ZVT::ZvtStorage {

// "<name> succeeded: <rc>" for OK, ROW and DONE; "<name> failed: <rc>"
// (with " - " and SQLite's message when DFFlagSQLiteStatementLogErrorMsg is
// on); "<name> failed: NULL DB - <rc>" without a connection.
std::string formatSqliteResult(const char* name, int result, sqlite3* connection);

class Statement {
 public:
  // Prepares the first statement of `sql` on `connection`; test isOk().
  Statement(sqlite3* connection, std::string sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Finalises once (and reports a slow statement); later calls do nothing.
  void finalize();

  // Parameters count from 1. Texts and blobs are copied at bind time.
  bool bind(int index, bool value);
  bool bind(int index, int32_t value);
  bool bind(int index, int64_t value);
  bool bind(int index, const std::string& value);
  bool bind(int index, const char* text, size_t length);
  bool bind(int index, const void* bytes, uint32_t length);
  // The key's 16-byte id as a blob.
  bool bindId(int index, const StorageKey& key);
  bool bindNull(int index);

  // True when a row is available.
  bool stepRow();
  // True when the statement ran to completion (rows are skipped, with a
  // warning each).
  bool stepDone();
  // Ready to run again; the bindings stay unless DFFlagSQLiteClearBindings.
  void reset();
  // Starts a new use of a statement kept prepared between uses: the
  // lifetime that finalize() measures and reports counts from here.
  void restartTiming();

  // Columns count from 0.
  bool isNull(int column);
  bool getBool(int column);
  int32_t getInt(int column);
  int64_t getInt64(int column);
  std::string getText(int column);
  // Valid until the next step, reset or finalise.
  const void* getBlob(int column);
  int32_t getBytes(int column);

  bool isOk() const { return handle_ != nullptr && error_.empty(); }
  const std::string& getError() const { return error_; }
  // SQLite's result code of the last failure; SQLITE_OK (0) without one.
  int getResultCode() const { return resultCode_; }
  // The last failure with SQLite's own words for its code ("... failed: 13
  // - database or disk is full"); empty without one.
  std::string describeFailure() const;
  double getElapsedUs() const { return elapsedUs_; }
  const std::string& getSql() const { return sql_; }

 private:
  bool bindResult(const char* function, int result);

  std::string sql_;
  sqlite3_stmt* handle_ = nullptr;
  std::string error_;
  int resultCode_ = 0;
  double startSeconds_ = 0;
  double elapsedUs_ = 0;
};

}  // namespace ZVT::ZvtStorage
