/*
 * Opens and configures SQLite connections and runs statements, transactions, checkpoints and blob
 * reads on them. The constructor first makes sure the library has been set up once for the
 * process, then opens the file and applies the settings; if a step it depends on fails, handle_
 * ends up null and later calls return a failure value. Errors travel in two stages: execSQL leaves
 * its outcome in thread-local variables, and the members copy it into the connection's last error
 * under a mutex. A transaction holds two locks from beginTransaction until commitTransaction or
 * rollbackTransaction.
 */
#include "storage/database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "base/data/file_system.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"
#include "storage/checksum_vfs.h"
#include "storage/destroyed_flag.h"
#include "storage/event_codes.h"
#include "storage/sqlite_hooks.h"
#include "storage/stats_reporter.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"

// For the synchronous mode and the automatic checkpoint a negative value means "do not send the
// setting", which leaves SQLite's own default in force.
ZVT_FINT(SQLiteBusyTimeoutMs, 10000)
ZVT_FINT(SQLiteDisableSHM, 0)
ZVT_FINT(SQLitePageSizeBytes, 4096)
ZVT_FFLAG(SQLiteChecksumExt, false)
ZVT_FINT(SQLiteCacheSizePages, 1024)
ZVT_FINT(SQLiteCacheSizePagesLowEnd, 16)
ZVT_FINT(SQLiteLowEndMinMemMB, 4096)
ZVT_FINT(SQLiteSynchronousMode, 1)
ZVT_FFLAG(SQLiteFullfsync, false)
ZVT_FFLAG(SQLiteCheckpointFullfsync, false)
ZVT_FINT(SQLiteWalAutoCheckpoint, -1)
ZVT_DFINT(SQLiteWalChkpointMode, 3)
ZVT_DFINT(SQLiteSlowChkPointThreshold, 10000)
ZVT_DFINT(SQLiteBusyChkpointMaxReport, 20)
ZVT_DFINT(SQLiteLockedChkpointMaxReport, 0)
ZVT_DFINT(SQLiteFullChkpointMaxReport, 0)
ZVT_DFINT(SQLiteWalErrorMaxReport, 20)

#define ZVT_SQLITE_LOG(severity, ...) \
  FLOG_FMT(DFLog::SQLite, ::FLog::LogSeverity::severity, __VA_ARGS__)

namespace ZVT::ZvtStorage {

namespace {

// The oldest library with everything the stores use (STRICT tables).
constexpr int kMinimumVersionNumber = 3037000;
// Used in the log text alone; the comparison uses the number above. Change both together: 3 *
// 1000000 + 37 * 1000 + 0.
constexpr const char* kMinimumVersionText = "3.37.0";
// FULLMUTEX gives each connection a mutex of its own. ConnectionLock and beginTransaction obtain
// it through sqlite3_db_mutex to keep other threads' statements out.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// Per thread: each caller reads back the outcome of its own last execSQL,
// whatever other connections run meanwhile.
thread_local std::string t_lastExecError;
// Overwritten by the next execSQL on this thread, even a successful one, so it has to be read or
// saved at once.
thread_local int t_lastExecCode = SQLITE_OK;

// Another connection holds a lock that this one needs.
bool isLockConflict(int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, is 2 * 256 +
  // 5, and 5 is SQLITE_BUSY.
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

double elapsedMs(double start) { return (Time::now() - start) * 1000.0; }

// The order is fixed: sqlite3_config is accepted only before sqlite3_initialize, and the shim
// needs the "unix" VFS that initialisation registers. The first failure ends the set-up.
bool runLibrarySetUp() {
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] sqlite3_global_init [BEGIN]");
  const double start = Time::now();
  const auto fail = [] {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::Database Failed to initialize sqlite3");
    return false;
  };
  if (sqlite3_libversion_number() < kMinimumVersionNumber) {
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] sqlite3 version mismatch: {} != {}",
                   sqlite3_libversion(), kMinimumVersionText);
    return fail();
  }
  // The checksum shim's fault messages, sent with sqlite3_log, arrive in this handler too.
  if (sqlite3_config(SQLITE_CONFIG_LOG, &sqliteErrorLog, nullptr) != SQLITE_OK) {
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] SQLITE_CONFIG_LOG failed");
    return fail();
  }
  if (sqlite3_config(SQLITE_CONFIG_MUTEX, getSqliteMutexMethods()) != SQLITE_OK) {
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] SQLITE_CONFIG_MUTEX failed");
    return fail();
  }
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, getSqliteMemMethods()) != SQLITE_OK) {
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] SQLITE_CONFIG_MALLOC failed");
    return fail();
  }
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] sqlite3_initialize failed: {}", rc);
    return fail();
  }
  const int vfs = registerChecksumVfs();
  if (vfs != SQLITE_OK) {
    // Without the shim the files would be opened by the plain VFS, which
    // cannot verify pages written with checksums: refuse rather than read
    // them unchecked.
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] checksum VFS registration failed: {}", vfs);
    return fail();
  }
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] sqlite3_global_init [END] elapsed: {:.3f} ms",
                 elapsedMs(start));
  return true;
}

void sendReport(const char* name, std::string message, uint32_t counter, double elapsed,
                uint64_t count, int resultCode) {
  StorageErrorReport report;
  report.name = name;
  report.message = std::move(message);
  // Carries the number of the event counter, not an SQLite code; that one goes into resultCode.
  report.code = static_cast<int32_t>(counter);
  report.value = -2;
  report.value2 = 0;
  report.elapsedMs = elapsed;
  report.count = count;
  report.resultCode = resultCode;
  reportStorageError(std::move(report));
}

}  // namespace

bool ensureSqliteLibrary() {
  // A function-local static: a second first-time caller waits for the
  // set-up instead of opening a connection on a library that is not yet
  // configured (Debian's library would then initialise itself, and every
  // later sqlite3_config would fail).
  static const bool ok = runLibrarySetUp();
  // A failure is remembered as well: after one failed set-up, each later call in this process gets
  // false without a new attempt.
  return ok;
}

// A failed open throws nothing here. It shows as a null handle_, with the reason kept in the last
// error.
Database::Database(const std::string& path) {
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] Database::Database [opening database] path: {}", path);
  if (!ensureSqliteLibrary()) {
    setLastError("Failed to initialize sqlite3", SQLITE_ERROR);
    return;
  }
  const FileSystem::Path fsPath(path);
  // A new database file is made owner-only before SQLite opens it: SQLite
  // gives its journal, WAL and shared-memory files the main file's mode.
  // An empty file is an empty database to SQLite.
  if (path != ":memory:" && !path.empty() && path.front() != ':') {
    platform::FileInfo info;
    // Only a missing file is created; an existing one keeps its mode. The result is ignored
    // because sqlite3_open_v2 reports a path that cannot be opened.
    if (platform::describePath(fsPath.string().c_str(), &info) == ENOENT)
      (void)platform::openOwnerOnly(fsPath.string().c_str(), platform::CreateMode::kKeep);
  }
  // The null VFS name selects the default, which registerChecksumVfs has made the checksum shim.
  const int rc = sqlite3_open_v2(fsPath.string().c_str(), &handle_, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message is taken from it
    // first, and close() then releases it.
    const std::string error = formatSqliteResult("sqlite3_open_v2", rc, handle_);
    setLastError(error, rc);
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::Database {}, path: {}", error, path);
    close();
    return;
  }
  if (setupDatabase()) {
    ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] Database::Database [opened database] path: {}", path);
  } else {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::Database Failed to setup db");
    close();
  }
}

Database::~Database() {
  close();
  ZVT_SQLITE_LOG(Info, "[DFLog::SQLite] Database::~Database");
}

void Database::close() {
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] Database::close closing database");
  if (handle_ != nullptr) {
    // Statements must be finalized and blob handles closed before this point; otherwise
    // sqlite3_close refuses with SQLITE_BUSY.
    const int rc = sqlite3_close(handle_);
    if (rc != SQLITE_OK) {
      ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::close {}",
                     formatSqliteResult("sqlite3_close", rc, handle_));
    }
  }
  handle_ = nullptr;
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] Database::close closed database");
}

// The order matters. The busy timeout comes first so that later statements wait for locks, and
// page size and reserved bytes come before the switch to WAL, which writes page 1 of a new file
// and so fixes both. Failures of the timeout, the locking mode, WAL or the synchronous mode make
// the set-up fail; the rest are logged at most.
bool Database::setupDatabase() {
  const double start = Time::now();
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] setupDatabase [BEGIN]");

  if (sqlite3_busy_timeout(handle_, FInt::SQLiteBusyTimeoutMs.get()) != SQLITE_OK) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] setupDatabase [ERROR] Failed to set busy timeout");
    setLastError("Failed to set busy timeout", SQLITE_ERROR);
    return false;
  }
  // Has to precede the switch to WAL: a connection already in exclusive mode then keeps the WAL
  // index in its own memory and needs no shared-memory file.
  if (FInt::SQLiteDisableSHM.get() > 0 && !execSQL(handle_, "PRAGMA locking_mode = EXCLUSIVE;")) {
    ZVT_SQLITE_LOG(Error,
                   "[DFLog::SQLite] setupDatabase [ERROR] Failed to set locking mode to EXCLUSIVE");
    setLastError("Failed to set locking mode to EXCLUSIVE", t_lastExecCode);
    return false;
  }
  const int32_t pageSize = FInt::SQLitePageSizeBytes.get();
  // Takes effect on a database that has no pages yet; an existing file in WAL mode keeps its size.
  // A failure is therefore only logged.
  if (pageSize > 0 && !execSQL(handle_, "PRAGMA page_size = " + std::to_string(pageSize) + ";")) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Failed to set page size: {} bytes - {}", pageSize,
                   t_lastExecError);
  }
  if (flagOn(FFlag::SQLiteChecksumExt)) {
    // Passed in and out: SQLite replaces the 8 with the previous value, which is what the log line
    // prints. The shim checksums pages only when page 1 records exactly this number.
    int reserve = 8;
    sqlite3_file_control(handle_, nullptr, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    ZVT_SQLITE_LOG(Debug,
                   "[DFLog::SQLite] setupDatabase reserve bytes: previous = {}, requested = 8",
                   reserve);
  }
  // 4096 MB times 1048576 is 4 GiB. The clamp to 0 keeps a negative flag from turning into a huge
  // unsigned limit that would class each machine as low-end; at 0 none is.
  const bool lowEnd =
      getTotalPhysicalMemoryCached() <
      static_cast<uint64_t>(std::max(FInt::SQLiteLowEndMinMemMB.get(), 0)) * 1048576;
  const std::string cacheSize = std::to_string(lowEnd ? FInt::SQLiteCacheSizePagesLowEnd.get()
                                                      : FInt::SQLiteCacheSizePages.get());
  // SQLite reads a negative cache size as KiB rather than pages, so such a value is not sent. In
  // pages of 4096 bytes, 1024 is 4 MiB and 16 is 64 KiB.
  if (!cacheSize.empty() && cacheSize[0] != '-') {
    execSQL(handle_, "PRAGMA cache_size = " + cacheSize + ";");
  }

  std::string failure;
  int failureCode = SQLITE_OK;
  // A second process opening a new file while the first turns it to WAL is
  // refused at once, without SQLite's busy wait: it waits here instead.
  bool ok = execSQLWaitingForLocks(handle_, "PRAGMA journal_mode = WAL;");
  if (!ok) {
    failure += "Failed to set journal mode: WAL (" + t_lastExecError + "), ";
    failureCode = t_lastExecCode;
  }
  const int32_t synchronous = FInt::SQLiteSynchronousMode.get();
  if (synchronous >= 0 &&
      !execSQL(handle_, "PRAGMA synchronous = " + std::to_string(synchronous) + ";")) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Failed to set synchronous mode: {} - {}", synchronous,
                   t_lastExecError);
    failure += "Failed to set synchronous mode: " + std::to_string(synchronous) + " (" +
               t_lastExecError + "), ";
    // The code of the first failure is kept, while the text lists both.
    if (ok) failureCode = t_lastExecCode;
    ok = false;
  }
  // Both are no-ops on Linux, where fsync already reaches the medium; they
  // are still sent so that the settings read the same on every platform.
  if (flagOn(FFlag::SQLiteFullfsync) && !execSQL(handle_, "PRAGMA fullfsync = 1;")) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Failed to set fullfsync = 1: {}", t_lastExecError);
  }
  if (flagOn(FFlag::SQLiteCheckpointFullfsync) &&
      !execSQL(handle_, "PRAGMA checkpoint_fullfsync = 1;")) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Failed to set checkpoint_fullfsync = 1: {}",
                   t_lastExecError);
  }
  const int32_t autoCheckpoint = FInt::SQLiteWalAutoCheckpoint.get();
  // Zero is sent and turns automatic checkpoints off. SQLite would take a negative number the same
  // way, so -1 must be held back here to keep its default.
  if (autoCheckpoint >= 0) {
    const int rc = sqlite3_wal_autocheckpoint(handle_, autoCheckpoint);
    if (rc != SQLITE_OK) {
      ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Failed to set wal_autocheckpoint: {} - {}",
                     autoCheckpoint, rc);
    }
  }
  if (!ok) {
    // Drops the ", " that each failure text ends with.
    if (failure.size() >= 2) failure.resize(failure.size() - 2);
    setLastError("Failed to setup database: " + failure, failureCode);
  }
  ZVT_SQLITE_LOG(Info, "[DFLog::SQLite] setupDatabase [END] elapsed: {:.3f} ms", elapsedMs(start));
  return ok;
}

// Each call overwrites this thread's error text and code, on success too, so a caller may trust
// them right after it returns. It does not touch the connection's last error; that is left to the
// members.
bool Database::execSQL(sqlite3* handle, const std::string& sql) {
  const double start = Time::now();
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "";
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] execSQL [ERROR] {} - {} SQL: {}", rc, text, sql);
    incrementEventCounter(kEventExecFailed);
    t_lastExecError = "rc: " + std::to_string(rc) + " msg: " + text;
    t_lastExecCode = rc;
    // SQLite allocated the message and expects it back through sqlite3_free. The text was copied
    // above.
    sqlite3_free(message);
    return false;
  }
  t_lastExecError.clear();
  t_lastExecCode = SQLITE_OK;
  const double elapsed = elapsedMs(start);
  ZVT_SQLITE_LOG(Verbose, "[DFLog::SQLite] execSQL: {} (elapsed: {:.3f} ms)", sql, elapsed);
  // Only statements that succeeded are timed against the threshold; a failed one has already
  // returned.
  if (elapsed >= static_cast<double>(DFInt::SQLiteStatementReportSlowThresholdMs.get())) {
    incrementEventCounter(kEventSlowExec);
    sendReport("sqlite3_exec_slow", "sql: " + sql, kEventSlowExec, elapsed, 0, 0);
  }
  return true;
}

// Retries while the failure is a lock conflict, with pauses of 1, 2, 4, 8, 16, 32 and then 50 ms.
// The deadline is looked at after an attempt, so the SQL runs at least once even with a timeout of
// 0. An attempt may itself wait for the busy timeout, so the total can exceed it.
bool Database::execSQLWaitingForLocks(sqlite3* handle, const std::string& sql) {
  const double deadline = Time::now() + std::max(FInt::SQLiteBusyTimeoutMs.get(), 0) / 1000.0;
  double pause = 0.001;
  for (;;) {
    if (execSQL(handle, sql)) return true;
    if (!isLockConflict(t_lastExecCode) || Time::now() >= deadline) return false;
    // SQL with several statements may have opened a transaction before the one that met the lock;
    // without the rollback the retry would begin inside it. A transaction the caller had open
    // would be rolled back as well, so this must not be called within one.
    if (sqlite3_get_autocommit(handle) == 0) {
      const std::string error = t_lastExecError;
      const int code = t_lastExecCode;
      execSQL(handle, "ROLLBACK;");
      // The rollback went through execSQL and replaced the outcome; the lock error is put back for
      // the log line below and for the caller.
      t_lastExecError = error;
      t_lastExecCode = code;
    }
    ZVT_SQLITE_LOG(Warning, "[DFLog::SQLite] Database::execWaitingForLocks retrying: {}",
                   t_lastExecError);
    Time::sleep(pause);
    pause = std::min(pause * 2, 0.05);
  }
}

std::string Database::lastExecError() { return t_lastExecError; }

int Database::lastExecCode() { return t_lastExecCode; }

// Returns a copy made under the lock, so the text stays valid when another thread records a new
// error.
std::string Database::getLastError() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(lastErrorMutex_);
  return lastError_;
}

int Database::getLastErrorCode() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(lastErrorMutex_);
  return lastErrorCode_;
}

void Database::setLastError(std::string text, int code) {
  TVQ::UniqueLock<TVQ::Mutex> lock(lastErrorMutex_);
  lastError_ = std::move(text);
  lastErrorCode_ = code;
}

bool Database::exec(const std::string& sql) {
  ZVT_SQLITE_LOG(Verbose, "[DFLog::SQLite] Database::exec {}", sql);
  // Leaves the last error alone, so the reason why opening failed can still be read.
  if (handle_ == nullptr) return false;
  if (execSQL(handle_, sql)) return true;
  // Set on failure only. A later success does not clear it, so the return value has to be checked
  // before the text is used.
  setLastError("Failed to execute query: " + t_lastExecError, t_lastExecCode);
  return false;
}

bool Database::execWaitingForLocks(const std::string& sql) {
  if (handle_ == nullptr) return false;
  if (execSQLWaitingForLocks(handle_, sql)) return true;
  setLastError("Failed to execute query: " + t_lastExecError, t_lastExecCode);
  return false;
}

// Returns 0 for a closed database, a failed statement and an empty result too; callers cannot tell
// these from a stored zero.
int64_t Database::execInt(const std::string& sql) {
  ZVT_SQLITE_LOG(Verbose, "[DFLog::SQLite] Database::execInt {}", sql);
  if (handle_ == nullptr) return 0;
  Statement statement(handle_, sql);
  int64_t value = 0;
  if (statement.stepRow()) value = statement.getInt64(0);
  statement.finalize();
  return value;
}

Statement Database::prepare(const std::string& sql) { return Statement(handle_, sql); }

int64_t Database::getDatabaseSize() {
  if (handle_ == nullptr) return -1;
  return execInt("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size();");
}

int64_t Database::getPageSize() { return execInt("PRAGMA page_size;"); }

uint32_t Database::getUserVersion() {
  // The cast undoes the one in setUserVersion: 4294967295 is written as -1, read back as -1 and
  // becomes 4294967295 again.
  return static_cast<uint32_t>(execInt("PRAGMA user_version;"));
}

void Database::setUserVersion(uint32_t value) {
  // SQLite keeps a signed 32-bit number: values above 2^31 - 1 are written
  // as their two's complement, so that getUserVersion reads them back.
  exec("PRAGMA user_version = " + std::to_string(static_cast<int32_t>(value)) + ";");
}

bool Database::isChecksumVerificationEnabled() {
  return execInt("PRAGMA checksum_verification;") != 0;
}

// SQLite refuses VACUUM while a transaction is open. The failure shows only in the last error.
void Database::vacuum() { exec("VACUUM;"); }

// The argument 1 stops the check at the first problem. The finding must not be null: it is written
// on each path.
int Database::quickCheck(std::string* finding) {
  if (handle_ == nullptr) {
    *finding = "not open";
    return SQLITE_MISUSE;
  }
  Statement statement(handle_, "PRAGMA quick_check(1);");
  int verdict = SQLITE_OK;
  if (statement.stepRow()) {
    *finding = statement.getText(0);
    if (*finding != "ok") verdict = SQLITE_CORRUPT;
  } else {
    *finding = statement.describeFailure();
    // Damage is reported as one code, SQLITE_CORRUPT, even for a file that is no database. Other
    // failures keep their own code, so that a lock is not taken for damage: 8202, the shim's
    // checksum fault, has the low byte 10 and is returned unchanged.
    const int primary = statement.getResultCode() & 0xFF;
    verdict = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? SQLITE_CORRUPT
              : statement.getResultCode() != SQLITE_OK              ? statement.getResultCode()
                                                                    : SQLITE_ERROR;
  }
  statement.finalize();
  ZVT_SQLITE_LOG(Info, "[DFLog::SQLite] Database::quickCheck {}: {}", verdict, *finding);
  return verdict;
}

// While the reset option is on, VACUUM rebuilds the database as an empty one instead of copying
// its content, which works even on a damaged file. The tables and their rows are gone afterwards.
bool Database::resetToEmpty() {
  if (handle_ == nullptr) return false;
  sqlite3_db_config(handle_, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
  const bool ok = execSQLWaitingForLocks(handle_, "VACUUM;");
  // Must run whether or not the VACUUM succeeded; with the option left on, the next ordinary
  // vacuum() would erase the data.
  sqlite3_db_config(handle_, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
  if (!ok) {
    setLastError("Failed to reset the database: " + t_lastExecError, t_lastExecCode);
    return false;
  }
  // The reset leaves the journal mode of a new file.
  execSQLWaitingForLocks(handle_, "PRAGMA journal_mode = WAL;");
  // The database is empty by now, so a failed switch back to WAL does not change the result.
  return true;
}

void Database::optimize() { exec("PRAGMA optimize;"); }

void Database::walCheckpoint() {
  if (handle_ == nullptr) return;
  // The modes run from 0, passive, to 3, truncate. Through the unsigned cast a negative flag
  // becomes a very large number and so ends at 3 as well.
  const int mode = static_cast<int>(
      std::min<uint32_t>(static_cast<uint32_t>(DFInt::SQLiteWalChkpointMode.get()), 3u));
  int logFrames = 0;
  int checkpointed = 0;
  const double start = Time::now();
  // The null name checkpoints the attached databases along with the main one.
  const int rc = sqlite3_wal_checkpoint_v2(handle_, nullptr, mode, &logFrames, &checkpointed);
  const double elapsedUs = (Time::now() - start) * 1e6;
  if (rc != SQLITE_OK) {
    ZVT_SQLITE_LOG(Error,
                   "[DFLog::SQLite] Database::walCheckpoint, rc: {}, log: {}, ckpt: {}, elapsed: "
                   "{:.3f} us",
                   rc, logFrames, checkpointed, elapsedUs);
  } else {
    ZVT_SQLITE_LOG(Verbose,
                   "[DFLog::SQLite] Database::walCheckpoint, rc: {}, log: {}, ckpt: {}, elapsed: "
                   "{:.3f} us",
                   rc, logFrames, checkpointed, elapsedUs);
  }
  // When this is true no report is sent. Busy, locked and full results are still counted, but slow
  // checkpoints and other failures are not.
  const bool destroyed = isDestroyed();
  uint32_t counter = 0;
  uint32_t count = 0;
  bool report = false;
  switch (rc) {
    case SQLITE_OK:
      // Measured in microseconds, compared in milliseconds: 12,000,000 us is 12,000 ms and exceeds
      // the default of 10,000.
      if (elapsedUs / 1000.0 > DFInt::SQLiteSlowChkPointThreshold.get() && !destroyed) {
        counter = kEventSlowCheckpoint;
        count = incrementEventCounter(counter);
        report = true;
      }
      break;
    case SQLITE_BUSY:
      counter = kEventCheckpointBusy;
      count = incrementEventCounter(counter);
      // The limit applies to reports, not to counting: with the default of 20, a count of 21 is
      // recorded but no longer sent.
      report =
          !destroyed && static_cast<int64_t>(count) <= DFInt::SQLiteBusyChkpointMaxReport.get();
      break;
    case SQLITE_LOCKED:
      counter = kEventCheckpointLocked;
      count = incrementEventCounter(counter);
      report =
          !destroyed && static_cast<int64_t>(count) <= DFInt::SQLiteLockedChkpointMaxReport.get();
      break;
    case SQLITE_FULL:
      counter = kEventCheckpointFull;
      count = incrementEventCounter(counter);
      report =
          !destroyed && static_cast<int64_t>(count) <= DFInt::SQLiteFullChkpointMaxReport.get();
      break;
    default:
      if (!destroyed) {
        counter = kEventCheckpointFailed;
        count = incrementEventCounter(counter);
        report = static_cast<int64_t>(count) <= DFInt::SQLiteWalErrorMaxReport.get();
      }
      break;
  }
  if (report) {
    sendReport("sqlite3_wal_checkpoint", fmt::format("log: {}, ckpt: {}", logFrames, checkpointed),
               counter, elapsedUs / 1000.0, count, rc);
  }
}

// SQLite's connection mutex is recursive, so the thread that holds it can go on using the
// connection while others wait. For a database that is not open the lock does nothing.
Database::ConnectionLock::ConnectionLock(Database& db)
    : mutex_(db.handle_ != nullptr ? sqlite3_db_mutex(db.handle_) : nullptr) {
  if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
}

void Database::ConnectionLock::unlock() {
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
  // Makes a second unlock() harmless.
  mutex_ = nullptr;
}

// On success both locks stay held, and the same thread must call commitTransaction or
// rollbackTransaction exactly once. After false they are already released, and neither may be
// called.
bool Database::beginTransaction() {
  const double start = Time::now();
  transactionMutex_.lock();
  // Remembered so that endTransaction leaves exactly the mutex entered here.
  transactionConnectionMutex_ = handle_ != nullptr ? sqlite3_db_mutex(handle_) : nullptr;
  if (transactionConnectionMutex_ != nullptr) sqlite3_mutex_enter(transactionConnectionMutex_);
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] Database::beginTransaction mutex lock elapsed: {:.3f} ms",
                 elapsedMs(start));
  // IMMEDIATE takes the write lock now, so a conflict with another writer shows here, after the
  // busy timeout, and not at the first write in the middle of the work.
  if (exec("BEGIN IMMEDIATE TRANSACTION;")) return true;
  endTransaction();
  incrementEventCounter(kEventBeginFailed);
  return false;
}

// Releases in reverse order. The pointer is cleared while transactionMutex_ is still held, because
// once it is unlocked another thread's beginTransaction may store its own.
void Database::endTransaction() {
  if (transactionConnectionMutex_ != nullptr) sqlite3_mutex_leave(transactionConnectionMutex_);
  transactionConnectionMutex_ = nullptr;
  transactionMutex_.unlock();
}

bool Database::commitTransaction() {
  const bool ok = exec("COMMIT TRANSACTION;");
  // Autocommit 0 means a transaction is still open. After some errors SQLite has already rolled
  // back by itself, and a second rollback would only fail.
  if (!ok && handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0) {
    // A refused COMMIT (a full disk, a deferred constraint, a busy reader)
    // leaves the transaction open, and with it the write lock: the caller's
    // next begin would fail and other connections would wait on it for
    // ever. End it before another thread's statement can run inside it.
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::commitTransaction [ERROR] {}, rolling back",
                   getLastError());
    // Uses execSQL rather than exec, so the last error still describes the failed COMMIT.
    execSQL(handle_, "ROLLBACK TRANSACTION;");
  }
  endTransaction();
  if (!ok) incrementEventCounter(kEventCommitFailed);
  return ok;
}

bool Database::rollbackTransaction() {
  const bool ok = exec("ROLLBACK TRANSACTION;");
  // Runs even when the ROLLBACK failed; otherwise both locks would stay held and the next
  // beginTransaction on another thread would block.
  endTransaction();
  incrementEventCounter(kEventRolledBack);
  return ok;
}

std::string Database::getSettings() {
  std::string settings;
  settings.reserve(256);
  if (handle_ == nullptr) return settings;
  {
    // The journal mode is text, such as "wal", so it needs a statement of its own; execInt serves
    // the numeric settings below.
    Statement statement(handle_, "PRAGMA journal_mode;");
    settings += "journal_mode = ";
    if (statement.stepRow()) settings += statement.getText(0);
    settings += "; ";
  }
  settings += "synchronous = " + std::to_string(execInt("PRAGMA synchronous;")) + "; ";
  settings += "cache_size = " + std::to_string(execInt("PRAGMA cache_size;")) + "; ";
  settings += "page_size = " + std::to_string(execInt("PRAGMA page_size;")) + "; ";
  settings +=
      "wal_autocheckpoint = " + std::to_string(execInt("PRAGMA wal_autocheckpoint;")) + "; ";
  return settings;
}

std::vector<std::string> Database::getSqliteInfo() {
  std::vector<std::string> lines;
  lines.push_back(std::string("SQLite version: ") + sqlite3_libversion());
  lines.push_back("SQLite version number: " + std::to_string(sqlite3_libversion_number()));
  lines.push_back(std::string("SQLite source id: ") + sqlite3_sourceid());
  lines.push_back("SQLite thread safe: " + std::to_string(sqlite3_threadsafe()));
  // SQLite returns null past the last option, which normally ends the loop before its limit of
  // 100.
  for (int i = 0; i < 100; ++i) {
    const char* option = sqlite3_compileoption_get(i);
    if (option == nullptr) break;
    lines.emplace_back(option);
  }
  return lines;
}

// Returns the number of bytes copied, or 0 on failure. The read is all or nothing: a range that
// runs past the end of the value makes sqlite3_blob_read fail.
uint32_t Database::blob(const char* table, const char* column, int64_t rowid, uint32_t offset,
                        uint32_t length, void* destination, uint32_t destinationSize) {
  if (handle_ == nullptr) return 0;
  sqlite3_blob* blobHandle = nullptr;
  int rc = sqlite3_blob_open(handle_, "main", table, column, rowid, 0, &blobHandle);
  if (rc != SQLITE_OK) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::blob [ERROR] Failed to open blob: {}", rc);
    // The handle is null when opening failed, and closing null is a no-op.
    sqlite3_blob_close(blobHandle);
    return 0;
  }
  // Keeps the copy within the caller's buffer: a length of 100 with room for 64 reads 64.
  const uint32_t n = std::min(length, destinationSize);
  rc = sqlite3_blob_read(blobHandle, destination, static_cast<int>(n), static_cast<int>(offset));
  sqlite3_blob_close(blobHandle);
  if (rc != SQLITE_OK) {
    ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] Database::blob [ERROR] Failed to read blob: {}", rc);
    return 0;
  }
  return n;
}

ReadOnlySharedBuffer::Ptr Database::readBlob(const char* table, const char* column, int64_t rowid,
                                             uint32_t offset, uint32_t length) {
  // A length of 0 still asks for one byte, so that a null result can only mean that memory ran
  // out.
  void* memory = Memory::allocate(std::max<uint32_t>(length, 1));
  if (memory == nullptr) return nullptr;
  // A count other than the requested length counts as failure, so the caller gets the whole range
  // or null. On success the memory passes to the buffer along with its release function; otherwise
  // it is freed below.
  if (blob(table, column, rowid, offset, length, memory, length) == length) {
    return ReadOnlySharedBuffer::fromMemory(memory, length,
                                            &ReadOnlySharedBuffer::releaseAllocated);
  }
  Memory::deallocate(memory);
  incrementEventCounter(kEventShortBlobRead);
  return nullptr;
}

}  // namespace ZVT::ZvtStorage
