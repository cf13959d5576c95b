// One connection to one SQLite database file (or ":memory:"): opened with a
// fixed set-up of pragmas driven by fast flags; SQL text, single integers,
// transactions serialised per connection, write-ahead-log checkpoints with
// reports of slow or failed ones, maintenance and size queries, blob reads.
// The first construction in the process also sets the SQLite library up
// (its hooks, then sqlite3_initialize), exactly once.
//
// Never throws for SQLite failures: a connection that could not be opened or
// set up has no handle, and getLastError() says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "storage/statement.h"

struct sqlite3_mutex;

ZVT_DECLARE_FINT(SQLiteBusyTimeoutMs)
ZVT_DECLARE_FINT(SQLiteDisableSHM)
ZVT_DECLARE_FINT(SQLitePageSizeBytes)
ZVT_DECLARE_FFLAG(SQLiteChecksumExt)
ZVT_DECLARE_FINT(SQLiteCacheSizePages)
ZVT_DECLARE_FINT(SQLiteCacheSizePagesLowEnd)
ZVT_DECLARE_FINT(SQLiteLowEndMinMemMB)
ZVT_DECLARE_FINT(SQLiteSynchronousMode)
ZVT_DECLARE_FFLAG(SQLiteFullfsync)
ZVT_DECLARE_FFLAG(SQLiteCheckpointFullfsync)
ZVT_DECLARE_FINT(SQLiteWalAutoCheckpoint)
ZVT_DECLARE_DFINT(SQLiteWalChkpointMode)
ZVT_DECLARE_DFINT(SQLiteSlowChkPointThreshold)
ZVT_DECLARE_DFINT(SQLiteBusyChkpointMaxReport)
ZVT_DECLARE_DFINT(SQLiteLockedChkpointMaxReport)
ZVT_DECLARE_DFINT(SQLiteFullChkpointMaxReport)
ZVT_DECLARE_DFINT(SQLiteWalErrorMaxReport)

namespace ZVT::ZvtStorage {

// The one-time set-up of the SQLite library (version check, the hooks, then
// sqlite3_initialize and the checksum VFS); its outcome, the same for every
// call. It must come before any other SQLite call of the process: the
// library initialises itself on first use, after which it can no longer be
// configured. The first Database construction runs it.
bool ensureSqliteLibrary();

class Database {
 public:
  // Opens `path` and sets it up; see isOpen() and getLastError().
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void close();
  bool isOpen() const { return handle_ != nullptr; }
  // The last failure of the open, the set-up or exec, and SQLite's result
  // code for it (0 when none). Any thread may fail an exec while another
  // reads these: they are kept under a lock.
  std::string getLastError() const;
  int getLastErrorCode() const;
  sqlite3* handle() const { return handle_; }

  // Runs one or more statements; false when not open or on an error.
  bool exec(const std::string& sql);
  // exec, run again while it fails because another connection holds a
  // lock, until the busy timeout has passed since the first try. SQLite's
  // own busy wait does not cover every such case: a connection that holds
  // a read lock and asks for the write lock is refused at once, as waiting
  // could deadlock. A transaction the failed text left open is rolled back
  // before the next try.
  bool execWaitingForLocks(const std::string& sql);
  // The unit's raw runner on a connection (the set-up uses it too); keeps
  // the outcome in the calling thread's last exec error.
  static bool execSQL(sqlite3* handle, const std::string& sql);
  // The calling thread's last execSQL outcome: "rc: N msg: ..." after a
  // failure, empty after a success; and its result code (SQLITE_OK after a
  // success).
  static std::string lastExecError();
  static int lastExecCode();
  // Column 0 of the first row as a 64-bit integer; 0 when there is none.
  int64_t execInt(const std::string& sql);
  Statement prepare(const std::string& sql);

  // page_count * page_size; -1 when not open.
  int64_t getDatabaseSize();
  int64_t getPageSize();
  uint32_t getUserVersion();
  void setUserVersion(uint32_t value);
  bool isChecksumVerificationEnabled();
  void vacuum();
  void optimize();
  // PRAGMA quick_check: SQLITE_OK when it found the file sound,
  // SQLITE_CORRUPT when it found damage (or SQLite called the file corrupt
  // or no database while checking), else the code that kept it from
  // running. `*finding` gets SQLite's first finding or the failure.
  int quickCheck(std::string* finding);
  // Empties the database in place (SQLite's reset, then VACUUM): every
  // connection of every process then sees an empty database, which a
  // broken one cannot be read back from. The schema is the caller's to
  // make again. False when it could not; getLastError() says why.
  bool resetToEmpty();
  void walCheckpoint();

  // Holds the connection for the calling thread: every other thread's call
  // on it waits until the lock goes, while this thread's own calls run.
  // Taking it while a transaction of this thread is open is allowed; the
  // other way round (beginTransaction under it) is not, the transaction
  // mutex coming first.
  class ConnectionLock {
   public:
    explicit ConnectionLock(Database& db);
    ~ConnectionLock() { unlock(); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;
    void unlock();

   private:
    sqlite3_mutex* mutex_ = nullptr;
  };

  // BEGIN IMMEDIATE under the connection's transaction mutex, held until
  // exactly one commit or rollback after a successful begin. The
  // connection is held as by a ConnectionLock for as long: the one
  // connection is shared by every thread of the store, and another
  // thread's statement run inside the transaction would be undone by its
  // rollback after the caller was told it was written.
  bool beginTransaction();
  bool commitTransaction();
  bool rollbackTransaction();

  std::string getSettings();
  static std::vector<std::string> getSqliteInfo();

  // Incremental reads of one blob value; the bytes read, or the buffer
  // (null unless exactly `length` bytes were read).
  uint32_t blob(const char* table, const char* column, int64_t rowid, uint32_t offset,
                uint32_t length, void* destination, uint32_t destinationSize);
  ReadOnlySharedBuffer::Ptr readBlob(const char* table, const char* column, int64_t rowid,
                                     uint32_t offset, uint32_t length);

 private:
  bool setupDatabase();
  static bool execSQLWaitingForLocks(sqlite3* handle, const std::string& sql);
  void setLastError(std::string text, int code);
  // Lets go of the connection and of the transaction mutex.
  void endTransaction();

  sqlite3* handle_ = nullptr;
  mutable TVQ::Mutex lastErrorMutex_{"DatabaseLastErrorMutex"};
  std::string lastError_;
  int lastErrorCode_ = 0;
  TVQ::Mutex transactionMutex_{"DatabaseTransactionMutex"};
  // The connection's own mutex while a transaction holds it; only the
  // holder of transactionMutex_ reads or writes it.
  sqlite3_mutex* transactionConnectionMutex_ = nullptr;
};

}  // namespace ZVT::ZvtStorage
