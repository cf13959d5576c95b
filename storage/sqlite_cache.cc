/*
 * Keeps values by key in one SQLite table, holding small ones in the row and passing large or
 * permanent ones to an optional second store; NULL content in a row marks such an external value.
 * A write puts the external file in place before the row that names it, and a removal deletes the
 * row before the file. A mutex chosen by the key's hash covers both halves, and is taken before
 * the connection lock that guards the row change and the cached total. Reads copy the value out,
 * queue a hit in memory and leave the row as it was. Failures on the main read, write and delete
 * paths go through one check that can rebuild a damaged database empty.
 */
#include "storage/sqlite_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/read_whole_file.h"
#include "base/runtime/time.h"
#include "storage/event_codes.h"
#include "storage/statement.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"

// With a second store, a value above 98304 bytes (96 KiB) goes there; without one, a value above
// 104857600 bytes (100 MiB) is refused. Both comparisons are strict, so a value of exactly the
// limit is still kept in the row. The priority base and the three scalars further down are the
// weights in sqliteCacheScore.
ZVT_DFINT(SQLiteCacheMaxBlobSizeBytes, 98304)
ZVT_DFINT(SQLiteCacheMaxBlobSizeWithoutL2Bytes, 104857600)
ZVT_DFFLAG(SqliteCacheUseTTLOnRead, false)
ZVT_DFFLAG(SQLiteCacheReportSizeMismatch, false)
ZVT_FFLAG(SQLiteCacheContentNullIndex, false)
ZVT_FFLAG(SQLiteDontFailOnSQLITEBUSY, false)
ZVT_FFLAG(SQLiteNewChecksumAndFlagsColumns, false)
ZVT_FINT(SqliteCacheBatchHitsReserve, 1000)
ZVT_FINT(SQLiteCacheKeysExternalReserve, 10000)
ZVT_DFFLAG(SQLiteCacheCreateIndexForExternalKeys, false)
ZVT_DFFLAG(SQLiteDontReportCacheName, false)
ZVT_DFFLAG(EnableNewRollingCategoryStats, false)
ZVT_DFINT(ZvtStoragePriorityExponentialDifference, 10)
ZVT_DFINT(SQLiteCacheReplacementPolicyPriorityScalar, 1)
ZVT_DFINT(SQLiteCacheReplacementPolicyATimeScalar, 1)
ZVT_DFINT(SQLiteCacheReplacementPolicyHitsScalar, 1)

namespace ZVT::ZvtStorage {

// The plain schema plus a partial index that holds only rows without content, so external keys can
// be found without going through the inline ones. Each statement says IF NOT EXISTS, so running it
// over an existing file changes nothing. The exclusive transaction keeps a second process from
// seeing the schema half made.
const char* const kSqliteCacheSchemaWithContentNullIndex =
    "BEGIN EXCLUSIVE TRANSACTION; CREATE TABLE IF NOT EXISTS files (id BLOB PRIMARY KEY NOT "
    "NULL, content BLOB, size INTEGER DEFAULT 0 NOT NULL,hits INTEGER DEFAULT 0 NOT NULL, atime "
    "INTEGER DEFAULT 0 NOT NULL, category INTEGER DEFAULT 0 NOT NULL, score INTEGER DEFAULT 0 NOT "
    "NULL, ttl INTEGER DEFAULT 0 NOT NULL); CREATE INDEX IF NOT EXISTS files_atime_idx ON files "
    "(atime);CREATE INDEX IF NOT EXISTS files_size_idx ON files (size);CREATE INDEX IF NOT EXISTS "
    "files_category_idx ON files (category);CREATE INDEX IF NOT EXISTS files_score_idx ON files "
    "(score);CREATE INDEX IF NOT EXISTS files_content_null_idx ON files (category) WHERE content "
    "IS NULL; COMMIT TRANSACTION; PRAGMA optimize;";

// The table and the other indexes must stay the same as in the text above. Nothing here drops the
// partial index, so a file that has it keeps it when this text is run.
const char* const kSqliteCacheSchema =
    "BEGIN EXCLUSIVE TRANSACTION; CREATE TABLE IF NOT EXISTS files (id BLOB PRIMARY KEY NOT "
    "NULL, content BLOB, size INTEGER DEFAULT 0 NOT NULL,hits INTEGER DEFAULT 0 NOT NULL, atime "
    "INTEGER DEFAULT 0 NOT NULL, category INTEGER DEFAULT 0 NOT NULL, score INTEGER DEFAULT 0 NOT "
    "NULL, ttl INTEGER DEFAULT 0 NOT NULL); CREATE INDEX IF NOT EXISTS files_atime_idx ON files "
    "(atime);CREATE INDEX IF NOT EXISTS files_size_idx ON files (size);CREATE INDEX IF NOT EXISTS "
    "files_category_idx ON files (category);CREATE INDEX IF NOT EXISTS files_score_idx ON files "
    "(score); COMMIT TRANSACTION; PRAGMA optimize;";

namespace {

// SQLite's own name for a database held in memory. There is no file behind it, so the constructor
// looks for no write-ahead log.
constexpr const char* kMemoryPath = ":memory:";
constexpr size_t kKeptStatements = 4;
// A conflict on id deletes the old row and inserts a new one. hits is not in the list, so a
// replaced row starts again at 0. The order of the columns is the order of the bind numbers in
// insertRow.
constexpr const char* kInsertSql =
    "INSERT OR REPLACE INTO files(id, content, size, atime, category, score, ttl) VALUES(?, ?, ?, "
    "?, ?, ?, ?);";
// A ttl of 0 means the row does not expire; otherwise it can be read while ttl is at least the
// second parameter. Binding 0 there turns expiry off: a row with ttl 1000 is hidden when 1001 is
// bound and found when 0 is. getInternal reads the columns by position, so their order matters.
constexpr const char* kGetSql =
    "SELECT CASE WHEN content IS NULL THEN TRUE ELSE FALSE END AS external, category, content, "
    "hits, size FROM files WHERE id = ? AND (ttl = 0 OR ttl >= ?);";
// An aggregate returns one row even when nothing matches: the count is then 0 and the sum is NULL,
// which SQLite reads as the integer 0.
constexpr const char* kContainsSql =
    "SELECT COUNT(id), SUM(CASE WHEN content IS NULL THEN 1 ELSE 0 END) FROM files WHERE id = ? "
    "AND (ttl = 0 OR ttl >= ?);";
// Takes no account of ttl: an expired row is still in the table and in the total, so its size has
// to be subtracted when it is replaced.
constexpr const char* kPreviousRowSql =
    "SELECT size, CASE WHEN content IS NULL THEN TRUE ELSE FALSE END FROM files WHERE id = ?;";
// Rows with a negative size are left out, in line with deleteReturningSize, which counts such a
// row as 0.
constexpr const char* kTotalSql = "SELECT SUM(size) FROM files WHERE size > 0;";

// Local-epoch seconds as a 64-bit count: a 32-bit one ends in 2038.
int64_t nowLocalEpochSeconds() { return static_cast<int64_t>(Time::nowLocalEpochSeconds()); }

// The error code is dropped on purpose: on some paths the file may have been moved or removed
// already, and that is no failure.
void removeHandedFile(const std::string& path) {
  FileSystem::ErrorCode ec;
  removeFile(FileSystem::Path(path), ec);
}

bool isPermanent(StorageCategory category) {
  return getStoragePriority(category) == StoragePriority::Permanent;
}

// The same mapping insertRow applies before it stores a category, so a query built from this
// number finds the rows that were written under it.
uint32_t categoryValue(StorageCategory category) {
  return static_cast<uint32_t>(toValidStorageCategory(static_cast<uint32_t>(category)));
}

// The load factor is set before the reserve, which uses it to work out how many buckets to make.
StorageKeySet makeKeySet() {
  StorageKeySet set;
  set.max_load_factor(1.0f);
  // A negative flag value would turn into a huge size_t, so it is raised to 0.
  set.reserve(static_cast<size_t>(std::max(FInt::SQLiteCacheKeysExternalReserve.get(), 0)));
  return set;
}

}  // namespace

// Adds up priority, access time and hits, each with its own weight. With the default weights of 1
// and base 10, priority class 3 gives 10 * 10 = 100, so an access time of 5000 and 2 hits score
// 100 + 5000 + 2 = 5102.
int64_t sqliteCacheScore(StorageCategory category, int64_t atimeMs, int64_t hits) {
  const auto priorityClass = static_cast<int64_t>(getStoragePriority(category));
  int64_t priority = 1;
  if (priorityClass >= 2) {
    const int64_t base = DFInt::ZvtStoragePriorityExponentialDifference.get();
    // Runs one time fewer than the class number: class 2 gives the base itself, class 3 its
    // square. Classes below 2 keep the priority of 1.
    for (int64_t i = 1; i < priorityClass; ++i) priority *= base;
  }
  return priority * DFInt::SQLiteCacheReplacementPolicyPriorityScalar.get() +
         atimeMs * DFInt::SQLiteCacheReplacementPolicyATimeScalar.get() +
         hits * DFInt::SQLiteCacheReplacementPolicyHitsScalar.get();
}

const StorageKey& dbOpenCountKey() {
  // Built on the first call and shared afterwards; C++ makes that first construction happen once
  // even when threads race for it.
  static const StorageKey key("DB_OPEN_COUNT", StorageCategory::ZvtStorageInternalOpenCount);
  return key;
}

// The size of the write-ahead log has to be read before db_ opens the file, because opening can
// create or recover the log. The order of the members in the class decides this, not the order of
// this list. setGood(true) is the last step, so each early return leaves it undone and records an
// error for the caller to read.
SqliteCache::SqliteCache(const std::string& databasePath, std::shared_ptr<StorageInterface> l2Cache,
                         PinnedKeyCheck pinned)
    : name_("SqliteCache"),
      l2Cache_(std::move(l2Cache)),
      onDisk_(databasePath != kMemoryPath),
      walAtOpen_(onDisk_ && getFileSize(databasePath + "-wal") > 0),
      db_(databasePath),
      pinned_(std::move(pinned)),
      lastCleanupTime_(Time::now()),
      insertStatements_(kInsertSql, kKeptStatements),
      getStatements_(kGetSql, kKeptStatements),
      containsStatements_(kContainsSql, kKeptStatements),
      previousRowStatements_(kPreviousRowSql, kKeptStatements) {
  // The name shows the whole chain: a store in memory over a second store called X is
  // "SqliteCache@memory+X".
  if (!onDisk_) name_ += "@memory";
  if (l2Cache_) {
    name_ += "+";
    name_ += l2Cache_->name();
  }
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] SqliteCache::SqliteCache: dbPath: {}, l2cache: {}",
                  databasePath, l2Cache_ ? std::string(l2Cache_->name()) : std::string("none"));
  if (!db_.isOpen()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::SqliteCache Failed to open database: {}",
                    databasePath);
    setLastError("Failed to open db: " + db_.getLastError());
    openErrorCode_ = db_.getLastErrorCode();
    return;
  }
  ZVT_STORAGE_LOG(Debug,
                  "[DFLog::ZvtStorage] SqliteCache::SqliteCache opened with database settings {}",
                  db_.getSettings());
  const bool withNullIndex = flagOn(FFlag::SQLiteCacheContentNullIndex);
  // Another process may hold the exclusive lock while it creates the same tables, so the schema is
  // run in the form that waits for locks.
  if (!db_.execWaitingForLocks(withNullIndex ? kSqliteCacheSchemaWithContentNullIndex
                                             : kSqliteCacheSchema)) {
    // With the flag on, a failed schema run is accepted as long as the files table is already
    // there. Only the table is looked for, so the indexes may still be absent.
    if (flagOn(FFlag::SQLiteDontFailOnSQLITEBUSY) &&
        db_.execInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='files';") ==
            1) {
      ZVT_STORAGE_LOG(Warning,
                      "[DFLog::ZvtStorage] SqliteCache::SqliteCache: create table failed but files "
                      "table already exists, continuing: {}",
                      Database::lastExecError());
    } else {
      setLastError("Failed to create table: " + Database::lastExecError());
      openErrorCode_ = Database::lastExecCode();
      return;
    }
  }
  // The columns are added only when neither is there. Both go in under one transaction, so a file
  // has the two of them or none, and a second open does not try to add them again.
  if (flagOn(FFlag::SQLiteNewChecksumAndFlagsColumns) &&
      db_.execInt("SELECT COUNT(*) FROM pragma_table_info('files') WHERE name IN ('checksum', "
                  "'flags');") == 0) {
    if (!db_.exec("BEGIN TRANSACTION;ALTER TABLE files ADD COLUMN checksum BLOB;ALTER TABLE files "
                  "ADD COLUMN flags INTEGER;COMMIT;")) {
      // The message is taken before the ROLLBACK below, which is an exec of its own.
      setLastError("Failed to add checksum and flags columns: " + Database::lastExecError());
      // The failed text may have left its transaction open.
      db_.exec("ROLLBACK;");
      return;
    }
  }
  // Damage from an unclean end is looked for before the store is called
  // good; a damaged file is refused as one that is no database.
  if (walAtOpen_) {
    std::string finding;
    // Only a verdict of corrupt refuses the file. A check that could not run, for instance because
    // of a lock, does not keep the store from opening.
    if (db_.quickCheck(&finding) == SQLITE_CORRUPT) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::SqliteCache corrupt database: {}",
                      finding);
      setLastError("Corrupt database: " + finding);
      openErrorCode_ = SQLITE_CORRUPT;
      return;
    }
  }
  // Room for a batch of hits up front, so that reads seldom have to grow the list while they hold
  // its mutex.
  hitList_.reserve(static_cast<size_t>(std::max(FInt::SqliteCacheBatchHitsReserve.get(), 0)));
  setGood(true);
}

SqliteCache::~SqliteCache() {
  if (isGood()) {
    // Figures for the log only. The median is the row found after skipping half of them in size
    // order: with 5 rows, 5 / 2 = 2 are skipped and the third is shown. With 200 rows of which 50
    // have no hits, the share is 25.0000%.
    const int64_t rows = db_.execInt("SELECT COUNT(id) FROM files;");
    const int64_t zeroHits = db_.execInt("SELECT COUNT(id) FROM files WHERE hits = 0;");
    ZVT_STORAGE_LOG(
        Info,
        "[DFLog::ZvtStorage] SqliteCache::~SqliteCache, median size: {}, num assets: {}, zero "
        "hits: {:.4f}%",
        db_.execInt("SELECT size FROM files ORDER BY size LIMIT 1 OFFSET (SELECT COUNT(*) FROM "
                    "files) / 2"),
        rows, rows > 0 ? static_cast<double>(zeroHits) * 100.0 / static_cast<double>(rows) : 0.0);
    db_.optimize();
  } else {
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] SqliteCache::~SqliteCache, not good");
  }
}

// Writes the row and reports what it replaced. Both callers hold the key's stripe, so the file and
// the row of one key change together. For an external value only the size is used and data may be
// null. `previous` is filled in even when the write fails, since the caller needs it to decide
// whether the new file may be dropped.
bool SqliteCache::insertRow(const StorageKey& key, bool external, const void* data, uint64_t size,
                            PreviousRow* previous) {
  Statement lookup = previousRowStatements_.take(db_);
  Statement statement = insertStatements_.take(db_);
  if (!statement.isOk())
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::set, failed to prepare statement: {}",
                    statement.getError());
  const StorageCategory category = toValidStorageCategory(static_cast<uint32_t>(key.getCategory()));
  const int64_t now = Time::nowUnixMilliseconds();
  const int32_t ttlSeconds = getStorageCategoryTtlSeconds(category);
  statement.bindId(1, key);
  // NULL content is the mark of an external value that the queries of this class test for.
  if (external)
    statement.bindNull(2);
  else
    statement.bind(2, data, static_cast<uint32_t>(size));
  statement.bind(3, static_cast<int64_t>(size));
  statement.bind(4, now);
  statement.bind(5, static_cast<int32_t>(category));
  // Scored with 0 hits, because the insert resets the row's hits as well.
  statement.bind(6, sqliteCacheScore(category, now, 0));
  // Stored as the moment of expiry, not as a duration: 60 seconds written at 1000 gives 1060, and
  // the row can be read up to and including 1060. A category without a limit stores 0.
  statement.bind(7, ttlSeconds != 0 ? nowLocalEpochSeconds() + ttlSeconds : int64_t{0});
  lookup.bindId(1, key);
  PreviousRow replaced;
  bool done = false;
  std::string failure;
  int failureCode = 0;
  {
    // The row replaced and the write are one step for every other thread,
    // so that the total moves by exactly the difference.
    Database::ConnectionLock connection(db_);
    // `looked` says whether the old size is known. A row found fills in `replaced`; no row and no
    // error means there was nothing to replace; an error makes the old size unknown.
    bool looked = lookup.isOk();
    if (looked && lookup.stepRow()) {
      replaced.exists = true;
      replaced.size = lookup.getInt64(0);
      replaced.external = lookup.getBool(1);
    } else if (looked) {
      looked = lookup.getError().empty();
    }
    // Ends the read before the write, so that no cursor is left open on the row about to be
    // replaced.
    lookup.reset();
    done = statement.stepDone();
    // Taken before the reset, which reports the step's failure once more.
    if (!done) {
      failure = statement.describeFailure();
      failureCode = statement.getResultCode();
    }
    if (done) {
      // Replacing 100 bytes with 250 moves the total by 150. When the old size is unknown the
      // total is set to -1, and the next call of currentTotalSize sums the table again.
      if (looked)
        adjustCachedTotal(static_cast<int64_t>(size) - replaced.size);
      else
        cachedTotalSize_.store(-1);
    }
  }
  // The kept statement must not hold on to a copy of the blob.
  statement.reset();
  if (!external) statement.bindNull(2);
  insertStatements_.give(std::move(statement));
  previousRowStatements_.give(std::move(lookup));
  if (previous != nullptr) *previous = replaced;
  if (done) {
    insertedCount_.fetch_add(1);
    insertedBytes_.fetch_add(static_cast<int64_t>(size));
    if (external) externalInsertedCount_.fetch_add(1);
    return true;
  }
  ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::set, failure for key: {}: {}",
                  key.toHex(), failure);
  setLastError("Failed to store " + key.toHex() + ": " + failure);
  // Comes after the statements went back to their pools and the connection lock was released,
  // because this call may empty the pools and reset the database.
  checkAfterFailure(failureCode);
  return false;
}

// Adds up the sizes the DELETE returns and counts its rows. Sizes of 100, -5 and 30 give 130 bytes
// and 3 rows. An error gives -1, which keeps a failure apart from a delete that matched nothing
// and gives 0.
int64_t SqliteCache::deleteReturningSize(Statement& statement, int64_t* rows) {
  int64_t bytes = 0;
  int64_t count = 0;
  // Has to run to the end: outside a transaction the delete is committed only when its statement
  // finishes.
  while (statement.stepRow()) {
    bytes += std::max<int64_t>(statement.getInt64(0), 0);
    ++count;
  }
  if (rows != nullptr) *rows = count;
  return statement.getError().empty() ? bytes : -1;
}

// The result says whether the statement worked, `deleted` whether there was a row. Deleting a key
// that is not there returns true with `deleted` false.
bool SqliteCache::deleteRow(const StorageKey& key, bool* deleted) {
  Statement statement = db_.prepare("DELETE FROM files WHERE id = ? RETURNING size;");
  statement.bindId(1, key);
  int64_t bytes = -1;
  int64_t rows = 0;
  {
    // Held over the delete and the change of the total, so no other thread can sum the table
    // between the two.
    Database::ConnectionLock connection(db_);
    bytes = statement.isOk() ? deleteReturningSize(statement, &rows) : -1;
    if (bytes >= 0) adjustCachedTotal(-bytes);
  }
  statement.finalize();
  // Called once the statement is finalised and the lock released, so that a rebuild does not meet
  // this statement still open.
  if (bytes < 0) checkAfterFailure(statement.getResultCode());
  if (deleted != nullptr) *deleted = bytes >= 0 && rows > 0;
  return bytes >= 0;
}

// The table is not WITHOUT ROWID, so each row has a rowid. A key's rowid can change when set
// replaces its row, so one read earlier may match nothing by now; that is reported through
// `deleted`, not as a failure.
bool SqliteCache::deleteRowById(int64_t rowId, bool* deleted) {
  Statement statement = db_.prepare("DELETE FROM files WHERE rowid = ? RETURNING size;");
  statement.bind(1, rowId);
  int64_t bytes = -1;
  int64_t rows = 0;
  {
    Database::ConnectionLock connection(db_);
    bytes = statement.isOk() ? deleteReturningSize(statement, &rows) : -1;
    if (bytes >= 0) adjustCachedTotal(-bytes);
  }
  statement.finalize();
  if (deleted != nullptr) *deleted = bytes >= 0 && rows > 0;
  return bytes >= 0;
}

// The load and the store are two separate steps, so callers hold the connection lock. An unknown
// total (-1) stays unknown, and the result does not go below 0: 500 with a change of -600 gives 0.
void SqliteCache::adjustCachedTotal(int64_t delta) {
  const int64_t current = cachedTotalSize_.load();
  if (current != -1) cachedTotalSize_.store(std::max<int64_t>(current + delta, 0));
}

// Many keys share a few mutexes, so two different keys can map to the same one. Code that holds a
// stripe must not take a second key's: it may be the same mutex, or another thread may take the
// pair in the opposite order. clear, which needs them all, goes through the array from the start.
TVQ::Mutex& SqliteCache::keyMutex(const StorageKey& key) {
  return keyMutexes_[StorageKeyHash{}(key) % kKeyStripes];
}

void SqliteCache::removeFileIfRowGone(const StorageKey& key) {
  if (!l2Cache_ || key == StorageKey::invalid()) return;
  TVQ::UniqueLock<TVQ::Mutex> keyLock(keyMutex(key));
  // Asked again under the stripe, because the rows were deleted without it and a set may have
  // stored the key anew since then. In that case the file belongs to the new row and stays.
  if (!contains(key, false)) l2Cache_->remove(key);
}

bool SqliteCache::set(const StorageKey& key, const Buffer& buffer) {
  if (!buffer) return false;
  return set(key, buffer->data(), static_cast<uint64_t>(buffer->size()));
}

bool SqliteCache::set(const StorageKey& key, const void* data, uint32_t size) {
  return set(key, data, static_cast<uint64_t>(size));
}

// Decides where the value goes before taking any lock, then does the rest under the key's stripe.
// Any false result before insertRow leaves the old row untouched.
bool SqliteCache::set(const StorageKey& key, const void* data, uint64_t size) {
  const StorageCategory category = key.getCategory();
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] SqliteCache::set, key: {}, bytes: {}, category: {}",
                  key.toHex(), size, static_cast<uint32_t>(category));
  bool external = false;
  if (!l2Cache_) {
    if (size > static_cast<uint64_t>(DFInt::SQLiteCacheMaxBlobSizeWithoutL2Bytes.get())) {
      ZVT_STORAGE_LOG(
          Error, "[DFLog::ZvtStorage] SqliteCache::set, asset too large: {}, bytes: {}, l2: {}",
          key.toHex(), size, "false");
      return false;
    }
  } else {
    // With the default limit, 98304 bytes stay in the row and 98305 go to the second store. A
    // permanent category goes there at any size, which is why size(category) asks that store about
    // it.
    external = size > static_cast<uint64_t>(DFInt::SQLiteCacheMaxBlobSizeBytes.get()) ||
               isPermanent(category);
  }
  // An inline blob is one SQLite value, whose length is 32-bit.
  if (!external && size > UINT32_MAX) return false;
  TVQ::UniqueLock<TVQ::Mutex> keyLock(keyMutex(key));
  // An external value's file comes first: the second store writes it under
  // a temporary name and renames it into place, and only then does the row
  // name it. A kill or a full disk before the row leaves the old value.
  if (external && !l2Cache_->set(key, data, size)) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::set, L2 write failed, key: {}",
                    key.toHex());
    return false;
  }
  PreviousRow previous;
  if (!insertRow(key, external, data, size, &previous)) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::set, failed to insert metadata into "
                    "database, key: {}",
                    key.toHex());
    // The old row stays. A new file no row names is dropped; over an old
    // external value the file already holds the new bytes, which the key
    // then reads (the size mismatch is counted).
    if (external && !previous.external) l2Cache_->remove(key);
    return false;
  }
  // An inline value replacing an external one: the old file goes once the
  // row no longer names it.
  if (!external && previous.external && l2Cache_) l2Cache_->remove(key);
  return true;
}

// Takes over the file at `path`: whatever the outcome, the file is handed to the second store or
// removed here, so the caller must not use it afterwards. Large files go to the second store
// without being read into memory; the others are read and passed to set.
bool SqliteCache::setFromFile(const StorageKey& key, const std::string& path) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] SqliteCache::setFromFile, key: {}, path: {}",
                  key.toHex(), path);
  const int64_t size = getFileSize(path);
  if (size < 0) {
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] SqliteCache::setFromFile, failed to get file size: {}", path);
    // The file was handed over: whatever its state, it is ours to remove.
    removeHandedFile(path);
    return false;
  }
  if (l2Cache_ && size > DFInt::SQLiteCacheMaxBlobSizeBytes.get()) {
    // Taken only inside this branch, since the call of set further down locks the same stripe
    // itself.
    TVQ::UniqueLock<TVQ::Mutex> keyLock(keyMutex(key));
    // As in set: the file is in place before the row names it.
    if (!l2Cache_->setFromFile(key, path)) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::setFromFile, L2 move failed: {}",
                      key.toHex());
      // The L2 store consumes the file; make sure nothing is left behind.
      removeHandedFile(path);
      return false;
    }
    PreviousRow previous;
    // No data is passed: the row of an external value holds only its size, and its content is
    // bound as NULL.
    if (insertRow(key, true, nullptr, static_cast<uint64_t>(size), &previous)) return true;
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::setFromFile, failed to insert metadata "
                    "into database, key: {}",
                    key.toHex());
    if (!previous.external) l2Cache_->remove(key);
    return false;
  }
  if (!l2Cache_ && size > DFInt::SQLiteCacheMaxBlobSizeWithoutL2Bytes.get()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::setFromFile, large asset: {}, bytes: {}",
                    key.toHex(), size);
    removeHandedFile(path);
    return false;
  }
  const Buffer content = readWholeFile(path, 0);
  if (!content) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::setFromFile, failed to read file: {}",
                    path);
    removeHandedFile(path);
    return false;
  }
  // set applies the limits again to the bytes actually read and picks the place itself, so a small
  // file of a permanent category still ends up in the second store.
  const bool stored = set(key, content->data(), static_cast<uint64_t>(content->size()));
  removeHandedFile(path);
  return stored;
}

// The counter goes up every time, while the log line and the report need the flag. The value is
// returned to the reader all the same. A row that says 100 against 80 bytes found is reported as
// "100 - 80 = 20".
void SqliteCache::reportSizeMismatch(const StorageKey& key, int64_t dbSize, int64_t gotSize,
                                     bool external) {
  const uint32_t code = external ? kEventExternalSizeMismatch : kEventInlineSizeMismatch;
  incrementEventCounter(code);
  if (!flagOn(DFFlag::SQLiteCacheReportSizeMismatch)) return;
  if (external)
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] SqliteCache::get, size mismatch between db and L2 cache, "
                    "key: {}, db size: {}, L2 size: {}, size diff: {}",
                    key.toHex(), dbSize, gotSize, dbSize - gotSize);
  else
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] SqliteCache::get, size mismatch between db and blob, key: "
                    "{}, db size: {}, blob size: {}, size diff: {}",
                    key.toHex(), dbSize, gotSize, dbSize - gotSize);
  StorageErrorReport report;
  report.name = name_;
  report.message = external ? fmt::format("Size mismatch between db and L2 cache: {} - {} = {}",
                                          dbSize, gotSize, dbSize - gotSize)
                            : fmt::format("Size mismatch between db and blob: {} - {} = {}", dbSize,
                                          gotSize, dbSize - gotSize);
  report.code = static_cast<int32_t>(code);
  report.value = -2;
  reportStorageError(std::move(report));
}

// Null means a miss or a failure, whereas a stored empty value comes back as an empty buffer that
// is not null. The row tells whether the value is in its own blob or in the second store.
SqliteCache::Buffer SqliteCache::getInternal(const StorageKey& key) {
  Statement statement = getStatements_.take(db_);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::get, failed to prepare statement: {}",
                    statement.getError());
    checkAfterFailure(statement.getResultCode());
    return nullptr;
  }
  statement.bindId(1, key);
  statement.bind(2, flagOn(DFFlag::SqliteCacheUseTTLOnRead) ? nowLocalEpochSeconds() : int64_t{0});
  if (!statement.stepRow()) {
    // Read before the statement is moved into the pool. An ordinary miss passes through the check
    // below without effect, since its code is not one of the two that mean damage.
    const int code = statement.getResultCode();
    getStatements_.give(std::move(statement));
    checkAfterFailure(code);
    return nullptr;
  }
  // The plain columns are copied out now, because they can no longer be read once the statement
  // has gone back to its pool.
  const bool external = statement.getBool(0);
  const StorageCategory category =
      safeIntToStorageCategory(static_cast<uint32_t>(statement.getInt(1)));
  const int32_t hits = statement.getInt(3);
  const int64_t size = statement.getInt64(4);
  Buffer result;
  if (external) {
    getStatements_.give(std::move(statement));
    if (!l2Cache_) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::get L2 cache expected, key: {}",
                      key.toHex());
      return nullptr;
    }
    result = l2Cache_->getInternal(key);
    // The row names a file the second store does not have. This is counted and answered as a miss,
    // and the row is left in place.
    if (!result) {
      incrementEventCounter(kEventExternalContentMissing);
      ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] SqliteCache::get, L2 miss for key: {}",
                      key.toHex());
      return nullptr;
    }
    if (static_cast<int64_t>(result->size()) != size)
      reportSizeMismatch(key, size, static_cast<int64_t>(result->size()), true);
  } else {
    // SQLite owns this memory only until the statement is stepped or reset, so the bytes are
    // copied before the statement is given back. For an empty blob the pointer may be null, and
    // the branch below does not touch it.
    const void* blob = statement.getBlob(2);
    const int32_t bytes = statement.getBytes(2);
    if (bytes <= 0) {
      getStatements_.give(std::move(statement));
      result = ReadOnlySharedBuffer::emptyBuffer();
    } else {
      void* block = Memory::allocateNothrow(static_cast<size_t>(bytes));
      if (block == nullptr) {
        getStatements_.give(std::move(statement));
        return nullptr;
      }
      std::memcpy(block, blob, static_cast<size_t>(bytes));
      getStatements_.give(std::move(statement));
      // The buffer takes over the block and frees it through the release function, so nothing here
      // frees it.
      result = ReadOnlySharedBuffer::fromMemory(block, static_cast<size_t>(bytes),
                                                &ReadOnlySharedBuffer::releaseAllocated);
    }
    if (bytes != size) reportSizeMismatch(key, size, bytes, false);
  }
  {
    // Only a read that returns a value gets this far; each miss and failure above has left
    // already. The hits queued are those the row had before this read, and the row itself is not
    // updated here.
    TVQ::UniqueLock<TVQ::Mutex> lock(hitListMutex_);
    hitList_.push_back(HitEntry{key, static_cast<uint32_t>(category), hits});
  }
  return result;
}

// Without checkExternal the row alone decides. With it, an external value also needs its file, so
// the second store is asked; an inline value is answered from the row either way.
bool SqliteCache::contains(const StorageKey& key, bool checkExternal) {
  Statement statement = containsStatements_.take(db_);
  if (!statement.isOk())
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::contains, failed to prepare statement: {}",
                    statement.getError());
  statement.bindId(1, key);
  statement.bind(2, flagOn(DFFlag::SqliteCacheUseTTLOnRead) ? nowLocalEpochSeconds() : int64_t{0});
  int32_t count = 0;
  int32_t external = 0;
  if (statement.stepRow()) {
    count = statement.getInt(0);
    external = statement.getInt(1);
  }
  const int code = statement.getResultCode();
  containsStatements_.give(std::move(statement));
  checkAfterFailure(code);
  // A count of 1 with an external of 0 is an inline value and answers true at once. Only a count
  // and an external of 1 with checkExternal set go on to the second store.
  if (external <= 0 || count <= 0 || !checkExternal) return count > 0;
  if (!l2Cache_) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::contains, L2 cache expected for key: {}",
                    key.toHex());
    return false;
  }
  return l2Cache_->contains(key, true);
}

void SqliteCache::remove(const StorageKey& key) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] SqliteCache::remove, key: {}, cat: {}", key.toHex(),
                  static_cast<uint32_t>(key.getCategory()));
  // The row first: a kill in between leaves a file no row names, which
  // the orphan scan removes, never a row whose content is gone.
  TVQ::UniqueLock<TVQ::Mutex> keyLock(keyMutex(key));
  // When the row cannot be deleted its file stays too, so the key can still be read.
  if (!deleteRow(key)) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::remove, failed to delete key: {}",
                    key.toHex());
    return;
  }
  if (l2Cache_) l2Cache_->remove(key);
}

void SqliteCache::remove(StorageCategory category) {
  const uint32_t value = categoryValue(category);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] SqliteCache::remove, category: {}", value);
  const double start = Time::now();
  // Collected before the delete, because once the rows are gone nothing here tells which files
  // belonged to the category.
  const StorageKeySet external = l2Cache_ ? keysExternal(category) : StorageKeySet();
  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] SqliteCache::remove, external keys: {}, elapsed: {:.3f} ms",
                  external.size(), (Time::now() - start) * 1000.0);
  {
    // The sum and the delete share one hold of the connection, so no other thread of this store
    // can add a row in between that is deleted but not subtracted.
    Database::ConnectionLock connection(db_);
    const std::string where = " FROM files WHERE category = " + std::to_string(value) + ";";
    const int64_t bytes = db_.execInt("SELECT SUM(size)" + where);
    if (db_.exec("DELETE" + where))
      adjustCachedTotal(-bytes);
    else
      ZVT_STORAGE_LOG(
          Error, "[DFLog::ZvtStorage] SqliteCache::remove, failed to delete category: {}", value);
  }
  // The files once their rows are gone, as for a single key.
  for (const StorageKey& key : external) removeFileIfRowGone(key);
  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] SqliteCache::remove, category: {}, elapsed: {:.3f} ms",
                  value, (Time::now() - start) * 1000.0);
}

// The query must select the id first and, when the category comes from the row, the category
// second; otherwise every key gets the category passed in. A query that cannot be prepared gives
// an empty set, and a step that fails ends the loop with the keys read so far.
StorageKeySet SqliteCache::keysFrom(const std::string& sql, const char* method,
                                    bool categoryFromRow, StorageCategory category) {
  StorageKeySet set = makeKeySet();
  Statement statement = db_.prepare(sql);
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::{}, failed to prepare statement: {}",
                    method, statement.getError());
    return set;
  }
  while (statement.stepRow()) {
    const StorageCategory rowCategory =
        categoryFromRow ? safeIntToStorageCategory(static_cast<uint32_t>(statement.getInt(1)))
                        : category;
    set.insert(StorageKey::fromId(statement.getBlob(0),
                                  static_cast<size_t>(std::max(statement.getBytes(0), 0)),
                                  rowCategory));
  }
  statement.finalize();
  return set;
}

StorageKeySet SqliteCache::keysExternal(StorageCategory category) {
  // The query uses the mapped category, as the rows do, while the keys returned carry the one the
  // caller passed.
  const StorageCategory valid = toValidStorageCategory(static_cast<uint32_t>(category));
  const std::string sql = "SELECT id FROM files WHERE content IS NULL AND category = " +
                          std::to_string(static_cast<uint32_t>(valid));
  return keysFrom(sql, "keysExternal", false, category);
}

StorageKeySet SqliteCache::keysExternal() {
  static std::atomic<bool> indexAttempted{false};
  // The flag is tested first, so the single attempt is not used up while it is off. The static
  // marker is shared by all stores in the process, and exchange lets just one thread through.
  if (flagOn(DFFlag::SQLiteCacheCreateIndexForExternalKeys) && !indexAttempted.exchange(true)) {
    if (!db_.exec("CREATE INDEX IF NOT EXISTS files_content_null_idx ON files (category) WHERE "
                  "content IS NULL;"))
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] SqliteCache::keysExternal, failed to create index: {}",
                      Database::lastExecError());
  }
  const std::string sql = "SELECT id, category FROM files WHERE content IS NULL;";
  return keysFrom(sql, "keysExternal", true, StorageCategory::Invalid);
}

StorageKeySet SqliteCache::keys() {
  return keysFrom("SELECT id, category FROM files;", "keys", true, StorageCategory::Invalid);
}

StorageKeySet SqliteCache::keys(StorageCategory category) {
  StorageKeySet set = makeKeySet();
  Statement statement = db_.prepare("SELECT id FROM files WHERE category = ?;");
  if (!statement.isOk()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::keys, failed to prepare statement: {}",
                    statement.getError());
    return set;
  }
  statement.bind(1, static_cast<int32_t>(categoryValue(category)));
  while (statement.stepRow())
    set.insert(StorageKey::fromId(
        statement.getBlob(0), static_cast<size_t>(std::max(statement.getBytes(0), 0)), category));
  statement.finalize();
  return set;
}

uint32_t SqliteCache::countExternal() {
  return static_cast<uint32_t>(db_.execInt("SELECT COUNT(id) FROM files WHERE content IS NULL;"));
}

// Sums the table on each call and refreshes the cached total with the result. The lock keeps a
// write from changing the table between the sum and the store, which would leave the cache out of
// step.
uint64_t SqliteCache::totalSize(bool) {
  Database::ConnectionLock connection(db_);
  const int64_t total = db_.execInt(kTotalSql);
  cachedTotalSize_.store(total);
  return static_cast<uint64_t>(total);
}

// The cheap form of totalSize: it trusts the cached total, which writes and deletes keep up to
// date, and sums the table only when the total is unknown (-1).
uint64_t SqliteCache::currentTotalSize() {
  Database::ConnectionLock connection(db_);
  int64_t total = cachedTotalSize_.load();
  if (total == -1) {
    total = db_.execInt(kTotalSql);
    cachedTotalSize_.store(total);
  }
  return static_cast<uint64_t>(total);
}

uint64_t SqliteCache::size(const StorageKey& key, bool) {
  Statement statement = db_.prepare("SELECT size FROM files WHERE id = ?;");
  statement.bindId(1, key);
  int64_t value = 0;
  if (statement.stepRow()) value = statement.getInt64(0);
  statement.finalize();
  // A missing key and an empty value both give 0. A negative size is raised to 0, as it would
  // otherwise become a huge unsigned number.
  return static_cast<uint64_t>(std::max<int64_t>(value, 0));
}

uint64_t SqliteCache::size(StorageCategory category, bool includeSecondLevel) {
  // Permanent values are kept in the second store whatever their size, so that store is asked;
  // without one the answer is 0. For the other categories, INDEXED BY makes the query fail if the
  // index is missing instead of scanning the whole table.
  if (isPermanent(category)) return l2Cache_ ? l2Cache_->size(category, includeSecondLevel) : 0;
  return static_cast<uint64_t>(db_.execInt(
      fmt::format("SELECT SUM(size) FROM files INDEXED BY files_category_idx WHERE size > 0 AND "
                  "category = {};",
                  categoryValue(category))));
}

uint32_t SqliteCache::count(bool) {
  return static_cast<uint32_t>(db_.execInt("SELECT COUNT(id) FROM files;"));
}

void SqliteCache::clear(bool alsoExternal) {
  // Every key's stripe, in order: no write is between its file and its row
  // while the rows and then the files go.
  for (TVQ::Mutex& mutex : keyMutexes_) mutex.lock();
  {
    Database::ConnectionLock connection(db_);
    // If the delete fails it is not certain what is left, so the total is marked unknown instead
    // of being set to 0.
    if (db_.exec("DELETE FROM files;"))
      cachedTotalSize_.store(0);
    else
      cachedTotalSize_.store(-1);
  }
  // The files go after the rows and while all stripes are still held, so a new value cannot have
  // its file swept away.
  if (alsoExternal && l2Cache_) l2Cache_->clear(true);
  for (TVQ::Mutex& mutex : keyMutexes_) mutex.unlock();
}

std::string SqliteCache::getFilePath(const StorageKey& key) {
  return l2Cache_ ? l2Cache_->getFilePath(key) : std::string();
}

void SqliteCache::getRollingStats(RollingStats& record) {
  const double start = Time::now();
  if (!flagOn(DFFlag::SQLiteDontReportCacheName)) record.name = name_;
  record.maxBlobSizeBytes = DFInt::SQLiteCacheMaxBlobSizeBytes.get();
  record.maxBlobSizeWithoutExternalBytes = DFInt::SQLiteCacheMaxBlobSizeWithoutL2Bytes.get();
  record.replacementPolicy = DFInt::SQLiteCacheReplacementPolicy.get();
  record.databaseEntryCount = static_cast<int32_t>(count());
  record.databaseTotalBytes = totalSize();
  // Cleared on each call, since the part below fills these arrays only once.
  for (uint32_t i = 0; i < RollingStats::kCategories; ++i) {
    record.entryCountByCategory[i] = 0;
    record.totalBytesByCategory[i] = 0;
    record.externalCountByCategory[i] = 0;
  }
  static std::atomic<bool> categoriesFilled{false};
  // The per-category figures are gathered once per process, by the first caller that finds the
  // flag on. Later records keep the zeros set above.
  if (flagOn(DFFlag::EnableNewRollingCategoryStats) && !categoriesFilled.exchange(true)) {
    Statement statement = db_.prepare(
        "SELECT category, COUNT(id), SUM(size), SUM(CASE WHEN content IS NULL THEN 1 ELSE 0 END) "
        "FROM files GROUP BY category;");
    if (!statement.isOk())
      ZVT_STORAGE_LOG(
          Error,
          "[DFLog::ZvtStorage] SqliteCache::getRollingStats, failed to prepare statement: {}",
          statement.getError());
    while (statement.stepRow()) {
      // The stored number goes through both conversions, so that one which is no real category is
      // not used as an array index as it stands.
      const auto index = static_cast<uint32_t>(toValidStorageCategory(static_cast<uint32_t>(
          safeIntToStorageCategory(static_cast<uint32_t>(statement.getInt(0))))));
      record.entryCountByCategory[index] = statement.getInt(1);
      record.totalBytesByCategory[index] = statement.getInt64(2);
      record.externalCountByCategory[index] = statement.getInt(3);
    }
    statement.finalize();
  }
  record.databaseStatsMs = (Time::now() - start) * 1000.0;
}

uint64_t SqliteCache::getOpenCount() {
  uint64_t value = 0;
  // The count is kept as the raw 8 bytes of the integer. Anything other than exactly 8 bytes, a
  // missing key included, reads as 0.
  return getBuffer(dbOpenCountKey(), &value, sizeof(value)) == sizeof(value) ? value : 0;
}

bool SqliteCache::incrementOpenCount() {
  if (!isGood())
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::incrementOpenCount, not good");
  if (!db_.isOpen()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::incrementOpenCount, database not open");
    setLastError("Database not open");
  }
  // A damaged file shows on this first read, and is rebuilt outside the
  // transaction below, where it could not be.
  (void)getOpenCount();
  // Read, count, write and read back in one write transaction: processes
  // opening the store at once each count their own open, and none reads
  // another's count as its own failure.
  const bool inTransaction = db_.beginTransaction();
  uint64_t stored = 0;
  // A stored 4 becomes 5; a missing or unreadable count starts at 1.
  const uint64_t value =
      getBuffer(dbOpenCountKey(), &stored, sizeof(stored)) == sizeof(stored) ? stored + 1 : 1;
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] SqliteCache::incrementOpenCount, db open count: {}",
                  value);
  const bool stored8 = set(dbOpenCountKey(), &value, static_cast<uint32_t>(sizeof(value)));
  uint64_t readBack = getOpenCount();
  // A failed commit means the new count was not kept, even though it was just read back inside the
  // transaction. Setting 0 makes the comparison below fail.
  if (inTransaction && !db_.commitTransaction()) readBack = 0;
  if (readBack != value) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::incrementOpenCount, failed to increment db "
                    "open count. Expected: {}, Actual: {}, set: {}",
                    value, readBack, stored8);
    setLastError("Failed to increment db open count. Expected: " + std::to_string(value) +
                 ", Actual: " + std::to_string(readBack) +
                 ", set: " + (stored8 ? "true" : "false"));
  }
  return readBack == value;
}

// Stores, finds, reads, compares and removes one value, and returns an empty string on success or
// the reason for the first failure. The result of set is not looked at: a failed write shows up as
// a key that is not found.
std::string SqliteCache::selfTestRoundTrip(const StorageKey& key, const Buffer& value) {
  set(key, value);
  if (!contains(key, true)) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, key not found");
    return "Key not found";
  }
  const Buffer got = getInternal(key);
  if (!got) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, value not found");
    return "Value not found";
  }
  if (got->size() != value->size() || std::memcmp(got->data(), value->data(), value->size()) != 0) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] SqliteCache::selfTest, value mismatch. Expected size: {}, "
                    "actual size: {}",
                    value->size(), got->size());
    return "Value mismatch. Expected size: " + std::to_string(value->size()) +
           ", actual size: " + std::to_string(got->size());
  }
  remove(key);
  // Asked with the second store included, as before the removal.
  if (contains(key, true)) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, key not removed");
    return "Key not removed";
  }
  return std::string();
}

namespace {

// Null means only that the memory could not be had; an empty text gives the shared empty buffer.
SqliteCache::Buffer bufferOf(const std::string& text) {
  if (text.empty()) return ReadOnlySharedBuffer::emptyBuffer();
  void* block = Memory::allocateNothrow(text.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, text.data(), text.size());
  return ReadOnlySharedBuffer::fromMemory(block, text.size(),
                                          &ReadOnlySharedBuffer::releaseAllocated);
}

}  // namespace

bool SqliteCache::selfTest() {
  if (!isGood()) ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, not good");
  if (!db_.isOpen()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, database not open");
    setLastError("Database not open");
  }
  const StorageKey smallKey("test-key-1-" + std::to_string(std::rand()),
                            StorageCategory::ZvtStorageInternalSelfTest);
  const Buffer smallValue = bufferOf("test-value-" + std::to_string(std::rand()));
  if (!smallValue) return false;
  std::string failure = selfTestRoundTrip(smallKey, smallValue);
  if (!failure.empty()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, failed for small value: {}",
                    failure);
    setLastError("Failed for small value: " + failure);
    return false;
  }
  const StorageKey largeKey("test-key-2-" + std::to_string(std::rand()),
                            StorageCategory::ZvtStorageInternalSelfTest);
  // Twice the inline limit, 196608 bytes by default, so with a second store this round takes the
  // external path that the small value does not. Without one it is stored inline like the first.
  const Buffer largeValue = bufferOf(std::string(
      static_cast<size_t>(std::max(DFInt::SQLiteCacheMaxBlobSizeBytes.get(), 0)) * 2, 'A'));
  if (!largeValue) return false;
  failure = selfTestRoundTrip(largeKey, largeValue);
  if (!failure.empty()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] SqliteCache::selfTest, failed for large value: {}",
                    failure);
    setLastError("Failed for large value: " + failure);
    return false;
  }
  // A pass also wipes any error recorded earlier, so the last error is empty afterwards.
  clearLastError();
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] SqliteCache::selfTest [PASSED]");
  return true;
}

size_t SqliteCache::pendingHits() {
  TVQ::UniqueLock<TVQ::Mutex> lock(hitListMutex_);
  return hitList_.size();
}

// Decides whether a failed call points to a damaged file and, if a check confirms it, replaces the
// database with an empty one. Callers may pass any result code; those that do not mean damage
// return at once.
void SqliteCache::checkAfterFailure(int code) {
  // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xFF is 11, SQLITE_CORRUPT.
  const int primary = code & 0xFF;
  if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return;
  // Inside a transaction the store cannot be rebuilt: a later failure
  // outside one checks.
  if (sqlite3_get_autocommit(db_.handle()) == 0) return;
  // The marker serves two ends. While a check runs, it keeps other threads from starting their
  // own; after a check that found nothing, it stays set, so that repeated failures do not scan the
  // file again and again.
  if (corruptionChecked_.exchange(true)) return;
  std::string finding;
  const int verdict = db_.quickCheck(&finding);
  if (verdict == SQLITE_OK) return;  // nothing found: not checked again
  if (verdict != SQLITE_CORRUPT) {
    // The check could not run (a lock, memory): the next failure asks again.
    corruptionChecked_.store(false);
    return;
  }
  ZVT_STORAGE_LOG(Error,
                  "[DFLog::ZvtStorage] SqliteCache::checkAfterFailure corrupt database, "
                  "rebuilding it empty: {}",
                  finding);
  // Kept statements would be prepared over the schema that goes.
  insertStatements_.clear();
  getStatements_.clear();
  containsStatements_.clear();
  previousRowStatements_.clear();
  const bool withNullIndex = flagOn(FFlag::SQLiteCacheContentNullIndex);
  // The schema is run only when the reset worked. All rows are lost; files in the second store are
  // not touched here, and no row names them any more.
  const bool rebuilt =
      db_.resetToEmpty() &&
      db_.execWaitingForLocks(withNullIndex ? kSqliteCacheSchemaWithContentNullIndex
                                            : kSqliteCacheSchema);
  // The old total describes rows that are gone, so it is marked unknown and summed afresh when
  // next asked for.
  cachedTotalSize_.store(-1);
  StorageErrorReport report;
  report.name = name_;
  report.code = kEventSqliteCorrupt;
  report.value = -2;
  report.resultCode = code;
  if (rebuilt) {
    report.message = "rebuilt empty: " + finding;
    setLastError("Corrupt database rebuilt empty: " + finding);
    // Also brings back a store that an earlier failed rebuild had marked as not good.
    setGood(true);
  } else {
    // Not good until a later failure's check rebuilds it.
    report.message = "not rebuilt: " + finding + ": " + db_.getLastError();
    setLastError("Corrupt database, not rebuilt: " + finding + ": " + db_.getLastError());
    setGood(false);
  }
  reportStorageError(std::move(report));
  // Cleared whether or not the rebuild worked, so that a later failure is checked again.
  corruptionChecked_.store(false);
}

// A key counts as pinned only when the flag is on, a check was supplied and that check says yes.
// The check is tested before it is called, since a store may be made without one.
bool SqliteCache::isPinned(const StorageKey& key) const {
  return flagOn(DFFlag::SQLiteRespectPinnedAssets) && pinned_ && pinned_(key);
}

}  // namespace ZVT::ZvtStorage
