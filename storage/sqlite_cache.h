// The default content store: one row per blob in the table `files` of an
// SQLite database. Small blobs live inline in their row; large ones, and
// every blob of a Permanent category, live in a second store (the L2 store)
// while the row keeps their size, access time, hits, category, eviction
// score and expiry. Reads never write: they append to a hit list that the
// cleanup thread writes back, and the same thread keeps the rows under a
// byte capacity by evicting in the order of a replacement policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "storage/database.h"
#include "storage/stats_reporter.h"
#include "storage/statement_pool.h"
#include "storage/storage_interface.h"

ZVT_DECLARE_DFINT(SQLiteCacheMaxBlobSizeBytes)
ZVT_DECLARE_DFINT(SQLiteCacheMaxBlobSizeWithoutL2Bytes)
ZVT_DECLARE_DFFLAG(SqliteCacheUseTTLOnRead)
ZVT_DECLARE_DFFLAG(SQLiteCacheReportSizeMismatch)
ZVT_DECLARE_FFLAG(SQLiteCacheContentNullIndex)
ZVT_DECLARE_FFLAG(SQLiteDontFailOnSQLITEBUSY)
ZVT_DECLARE_FFLAG(SQLiteNewChecksumAndFlagsColumns)
ZVT_DECLARE_FINT(SqliteCacheBatchHitsReserve)
ZVT_DECLARE_FINT(SQLiteCacheKeysExternalReserve)
ZVT_DECLARE_DFFLAG(SQLiteCacheCreateIndexForExternalKeys)
ZVT_DECLARE_DFFLAG(SQLiteDontReportCacheName)
ZVT_DECLARE_DFFLAG(EnableNewRollingCategoryStats)
ZVT_DECLARE_DFINT(ZvtStoragePriorityExponentialDifference)
ZVT_DECLARE_DFINT(SQLiteCacheReplacementPolicyPriorityScalar)
ZVT_DECLARE_DFINT(SQLiteCacheReplacementPolicyATimeScalar)
ZVT_DECLARE_DFINT(SQLiteCacheReplacementPolicyHitsScalar)

ZVT_DECLARE_DFINT(SQLiteCacheReplacementPolicy)
ZVT_DECLARE_DFINT(SQLiteCacheEvictBatchSize)
ZVT_DECLARE_DFINT(SQliteCacheCleanupMaxIterations)
ZVT_DECLARE_DFFLAG(SQLiteCacheBatchEviction)
ZVT_DECLARE_DFFLAG(SQLiteRespectPinnedAssets)
ZVT_DECLARE_DFINT(ZvtStorageEnforceBexarVideoDataLimitMBs)
ZVT_DECLARE_DFINT(SQLiteCacheEvictBatchSizeForBexarVideo)
ZVT_DECLARE_DFFLAG(SQLiteCacheBatchUpdate)
ZVT_DECLARE_DFINT(ZvtStorageReportHitListOverflowMaxCount)

namespace ZVT::ZvtStorage {

// The table and its indexes, run as one text: with and without the partial
// index of rows whose content is external.
extern const char* const kSqliteCacheSchema;
extern const char* const kSqliteCacheSchemaWithContentNullIndex;

// What eviction asks of the pins: whether any owner pinned the key. The
// storage subsystem binds it to its pin manager; empty means no pins.
using PinnedKeyCheck = std::function<bool(const StorageKey&)>;

// The eviction score of a row: priority term, access time (Unix
// milliseconds) and hits, each weighted by its flag.
int64_t sqliteCacheScore(StorageCategory category, int64_t atimeMs, int64_t hits);

// The internal open counter: key "DB_OPEN_COUNT" in category 1.
const StorageKey& dbOpenCountKey();

class SqliteCache : public StorageInterface {
 public:
  // One counted read waiting to be written back.
  struct HitEntry {
    StorageKey key;
    uint32_t category = 0;
    int32_t hits = 0;
  };
  // One row selected by an eviction pass.
  struct EvictionCandidate {
    // Rows are deleted by row id: a row whose id is not 16 bytes has no key
    // that names it, and would otherwise stay and stall every pass.
    int64_t rowId = 0;
    StorageKey key;
    int64_t size = 0;
    bool external = false;
    int32_t hits = 0;
    uint32_t category = 0;
  };

  // `databasePath` is a file or ":memory:"; `l2Cache` may be null.
  SqliteCache(const std::string& databasePath, std::shared_ptr<StorageInterface> l2Cache,
              PinnedKeyCheck pinned);
  ~SqliteCache() override;

  using StorageInterface::getBufferInternal;
  using StorageInterface::getInternal;
  using StorageInterface::set;

  std::string_view name() const override { return name_; }
  bool set(const StorageKey& key, const Buffer& buffer) override;
  bool set(const StorageKey& key, const void* data, uint32_t size) override;
  bool set(const StorageKey& key, const void* data, uint64_t size) override;
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  void remove(StorageCategory category) override;
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  bool contains(const StorageKey& key, bool checkExternal = true) override;
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  void clear(bool alsoExternal = true) override;
  std::string getFilePath(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key) override;

  // What a key's row held before a write replaced it.
  struct PreviousRow {
    bool exists = false;
    bool external = false;
    int64_t size = 0;
  };
  // Writes or replaces the row of a key; inline rows carry the bytes. The
  // row it replaced, if any, is left in `previous`.
  bool insertRow(const StorageKey& key, bool external, const void* data, uint64_t size,
                 PreviousRow* previous = nullptr);
  StorageKeySet keysExternal(StorageCategory category);
  StorageKeySet keysExternal();
  uint32_t countExternal();
  void getRollingStats(RollingStats& record);
  bool selfTest();
  bool incrementOpenCount();
  uint64_t getOpenCount();

  // SQLite's result code for the failure that left a new store not good;
  // 0 when the open and the schema succeeded.
  int openErrorCode() const { return openErrorCode_; }

  int64_t getDatabaseSize() { return db_.getDatabaseSize(); }
  int64_t getPageSize() { return db_.getPageSize(); }
  bool isChecksumVerificationEnabled() { return db_.isChecksumVerificationEnabled(); }
  void vacuum() { db_.vacuum(); }
  void walCheckpoint() { db_.walCheckpoint(); }

  // --- Hit list and eviction (sqlite_eviction.cc) ---------------------------

  // Writes the collected reads back as atime, hits and score.
  void processHitList();
  // Evicts until the rows hold at most `capacityBytes` or the pass limit is
  // reached; fills the evicting store's fields of `stats`.
  void cleanup(uint64_t capacityBytes, CleanupStats& stats);
  // One eviction pass; category Unknown (46) means every category.
  void evictByPolicy(uint32_t policy, CleanupStats& stats, int32_t limit, StorageCategory category);
  void evict(const char* orderBy, CleanupStats& stats, int32_t limit, StorageCategory category);
  void evictKey(const EvictionCandidate& candidate, CleanupStats& stats);
  // The rows' byte total, recomputed first when unknown.
  uint64_t currentTotalSize();

  // For tests and telemetry.
  int64_t insertedBytes() const { return insertedBytes_.load(); }
  int64_t insertedCount() const { return insertedCount_.load(); }
  int64_t externalInsertedCount() const { return externalInsertedCount_.load(); }
  int64_t scoreFloor() const { return scoreFloor_; }
  size_t pendingHits();
  Database& database() { return db_; }

 private:
  std::string selfTestRoundTrip(const StorageKey& key, const Buffer& value);
  // The keys of a query's rows: id in column 0, the category in column 1
  // or the one given; `method` names the caller in the failure line.
  StorageKeySet keysFrom(const std::string& sql, const char* method, bool categoryFromRow,
                         StorageCategory category);
  // Deletes the row of `key` (by id or by row id), taking its bytes off the
  // known total; false when the statement failed. `deleted` says whether
  // there was a row.
  bool deleteRow(const StorageKey& key, bool* deleted = nullptr);
  bool deleteRowById(int64_t rowId, bool* deleted = nullptr);
  // Runs a DELETE ... RETURNING size; the bytes of the rows it deleted, or
  // -1 when it failed, and their number in `rows`. Call under a
  // ConnectionLock.
  int64_t deleteReturningSize(Statement& statement, int64_t* rows = nullptr);
  // The known total changes only under the connection's lock, in step with
  // the rows: a recount then never misses a write, nor counts one twice.
  void adjustCachedTotal(int64_t delta);
  // Removes the second store's file of an evicted or removed key, unless a
  // write made a new row for the key meanwhile.
  void removeFileIfRowGone(const StorageKey& key);
  // A write, removal or eviction of one key holds its stripe while it
  // changes the file and the row, so that the two always agree.
  TVQ::Mutex& keyMutex(const StorageKey& key);
  bool isPinned(const StorageKey& key) const;
  // After an operation failed with `code`: when SQLite called the file
  // corrupt, the first time since the last rebuild, checks it and, when
  // the check finds damage, rebuilds the store empty in place.
  void checkAfterFailure(int code);
  void reportSizeMismatch(const StorageKey& key, int64_t dbSize, int64_t gotSize, bool external);

  std::string name_;
  std::shared_ptr<StorageInterface> l2Cache_;
  bool onDisk_;
  // A write-ahead log was there before the open: the last process may have
  // ended without closing (or another one has the file open).
  bool walAtOpen_;
  Database db_;
  PinnedKeyCheck pinned_;
  int openErrorCode_ = 0;
  std::atomic<bool> corruptionChecked_{false};
  int64_t scoreFloor_ = 0;
  std::vector<HitEntry> hitList_;
  TVQ::Mutex hitListMutex_{"SqliteCacheHitListMutex"};
  bool firstCleanup_ = true;
  double lastCleanupTime_;
  std::atomic<int64_t> insertedBytes_{0};
  std::atomic<int64_t> insertedCount_{0};
  std::atomic<int64_t> externalInsertedCount_{0};
  // The rows' byte total, -1 when unknown; written only under the
  // connection's lock (see adjustCachedTotal).
  std::atomic<int64_t> cachedTotalSize_{-1};
  static constexpr size_t kKeyStripes = 64;
  TVQ::Mutex keyMutexes_[kKeyStripes];
  // The statements of every write, read and lookup, kept prepared; after
  // db_, so that they are finalised before the connection closes.
  StatementPool insertStatements_;
  StatementPool getStatements_;
  StatementPool containsStatements_;
  StatementPool previousRowStatements_;
};

}  // namespace ZVT::ZvtStorage
