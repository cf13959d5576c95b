// The process-wide storage subsystem: on the first request for storage it
// builds the store that every caller uses (three file stores, the SQLite
// store over the temporary one, an optional memory first level, a timing
// decorator around each, the pin database and a routing store on top),
// repairs what it finds broken on disk, starts the cleanup thread and
// reports how the start went. Callers get a raw pointer that stays valid
// until shutdown; they never hold the subsystem itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "storage/event_codes.h"
#include "storage/offline_storage_interface.h"
#include "storage/stats_reporter.h"
#include "storage/storage_interface.h"

ZVT_DECLARE_FFLAG(DebugZvtStorageRemoveCache)
ZVT_DECLARE_FFLAG(DebugZvtStorageRemoveAppData)
ZVT_DECLARE_FFLAG(DebugZvtStorageNullCache)
ZVT_DECLARE_FFLAG(DebugZvtStorageMockCache)
ZVT_DECLARE_FFLAG(DebugZvtStorageRemoveDB)
ZVT_DECLARE_FFLAG(DebugZvtStorageNoDB)
ZVT_DECLARE_FFLAG(DebugZvtStorageFillCache)
ZVT_DECLARE_FFLAG(DebugZvtStorageEnableStressTest)
ZVT_DECLARE_FFLAG(ZvtStorageTelemetryProtocol)
ZVT_DECLARE_FFLAG(ZvtStorageOfflineStorage)
ZVT_DECLARE_FFLAG(ZvtStorageUseMemCache)
ZVT_DECLARE_FFLAG(ZvtStorageUseTelemetryOnMemCache)
ZVT_DECLARE_FFLAG(ZvtStorageUseStdThread)
ZVT_DECLARE_FFLAG(ZvtStorageReportDbChecksumEnabled)
ZVT_DECLARE_DFFLAG(ZvtStorageReleaseMemoryOnRequest)
ZVT_DECLARE_FINT(ZvtStorageSlowInitDelayMS)
ZVT_DECLARE_FINT(ZvtStorageDeleteOldCacheMB)
ZVT_DECLARE_FINT(ZvtStorageMinAvailableDiskSpaceMB)
ZVT_DECLARE_FINT(ZvtStorageRemoveOnInitThresholdMiB)
ZVT_DECLARE_FINT(ZvtStorageRemoveOnInitCleanupMiB)
ZVT_DECLARE_FINT(ZvtStorageRemoveLargeDbThresholdMB)
ZVT_DECLARE_FINT(ZvtStorageRemoveLargeWalThresholdMB)
ZVT_DECLARE_FINT(ZvtStorageRecreateDbOnPageSizeMismatchHundredthsPercent)
ZVT_DECLARE_DFINT(ZvtStorageDropCacheErrorsThreshold)
ZVT_DECLARE_DFFLAG(ZvtStorageFixCacheNameTelemetry)
ZVT_DECLARE_DFFLAG(ZvtStorageDontQueryForNonPermanentCategorySizes)
ZVT_DECLARE_DFFLAG(ZvtStorageQueryNumExternal)

namespace ZVT::ZvtStorage {

class DatabaseUseLock;
class FileCache;
class MemCache;
class PinManager;
class SqliteCache;
class TelemetryCache;

// Whether the event code counts as a failure when shutdown weighs dropping
// the database: notices, slow operations and housekeeping (a waited-for
// start, a recovered log, removed orphans, ...) do not.
bool isFailureEventCode(uint32_t code);
// The sum of the failure codes' counters.
uint64_t getFailureEventCount();

class ZvtStorage : public Subsystem<ZvtStorage> {
 public:
  ZvtStorage();
  ~ZvtStorage();

  // The store to use, the same for every caller; null before the flags are
  // loaded (nothing is cached then, so a later call initialises). `user`
  // only labels log lines.
  static StorageInterface* getStorageInterface(const char* user);
  // Asks the cleanup thread for an iteration now; false when it cannot
  // (flag off, not initialised, no database, stopping).
  // The owner's pinning wrapper over the store; null when offline storage
  // is off or the store is not there. Lives until shutdown.
  static OfflineStorageInterface* getOfflineStorageInterface(const OwnerKey& owner);
  static bool requestCleanup();
  static bool isInitialized();
  static bool isDestroyed();
  // Releases the reference that getStorageInterface took, which destroys
  // the subsystem; runs at process exit, and a host (or a test) may call it
  // earlier. Later callers get a store that is not good.
  static void shutdown();

  // The capacity the store is trimmed to, in bytes.
  static uint64_t maxCapacityBytes();

  // Traffic of the timing decorators; 0 without an instance.
  static uint64_t getBytesRead();
  static uint64_t getBytesWritten();
  static uint64_t getBytesWrittenFromFiles();
  static uint64_t getReadCount();
  static uint64_t getWriteCount();
  static uint64_t getFileWriteCount();
  static uint64_t getSlowReadCount();
  static uint64_t getSlowWriteCount();
  static uint64_t getSlowFileWriteCount();
  static uint32_t getMaxReadsInFlight();
  static uint32_t getMaxWritesInFlight();
  static uint32_t getReadsInFlight();
  static uint32_t getWritesInFlight();
  static uint64_t getBytesRead(StorageCategory category);
  static uint64_t getBytesWritten(StorageCategory category);
  static uint64_t getBytesWrittenFromFiles(StorageCategory category);

  // The event counters, also reachable through the subsystem for callers
  // that hold only its name.
  static uint32_t incrementEventCounter(uint32_t code) {
    return ZVT::ZvtStorage::incrementEventCounter(code);
  }
  static uint32_t getEventCount(uint32_t code) { return ZVT::ZvtStorage::getEventCount(code); }
  static uint32_t getTotalEventCount() { return ZVT::ZvtStorage::getTotalEventCount(); }

  // Builds the stores; called once, under the start-up lock. True.
  bool init(const char* user);

  // The cleanup thread's work; public so that a test can drive one pass.
  void cleanupIteration(double loopStart);
  void cleanupOnce();
  void removeOrphanedFiles();
  void rollingTelemetry();
  // 0 when the store works, else the number of the step that failed.
  int32_t selfTest();
  void fillCache();
  // Hands `store` to the self-test and the telemetry of an instance that
  // was never started (no cleanup thread reads it): a test's way to see
  // how they judge a store that misbehaves.
  void setCurrentForTesting(std::shared_ptr<StorageInterface> store) {
    current_ = std::move(store);
  }

  // Whether init has ended: until then it is still assigning the stores
  // and decorators, and nothing but init may read them.
  bool started() const { return started_.load(std::memory_order_acquire); }
  // Completed cleanup iterations.
  uint32_t iterationCount() const { return iteration_.load(std::memory_order_acquire); }
  bool storageReset() const { return storageReset_; }
  const std::shared_ptr<StorageInterface>& current() const { return current_; }
  const std::shared_ptr<FileCache>& tempFileCache() const { return tempFileCache_; }
  const std::shared_ptr<SqliteCache>& sqliteCache() const { return sqliteCache_; }
  const std::shared_ptr<MemCache>& memCache() const { return memCache_; }
  // The outermost decorator of the main store, the one serving a category,
  // and the main, permanent and session-scoped ones (or all five).
  TelemetryCache* mainDecorator() const;
  TelemetryCache* decoratorFor(StorageCategory category) const;
  std::vector<const TelemetryCache*> decorators(bool all) const;

 private:
  void startCleanupThread();
  void cleanupThreadFunc();
  void stressTest();
  // The parts of the database and the memory first level that the cleanup
  // pass uses; each does nothing without its store.
  void flushStores();
  void checkpointDatabase();
  bool hasDatabase() const;
  bool hasGoodDatabase() const;
  uint64_t databaseTotalSize();
  StorageKeySet externalDatabaseKeys();
  void databaseCleanup(uint64_t target, CleanupStats& stats);
  // Parts of the rolling statistics from the database and the decorators.
  void collectDatabaseStats(RollingStats& stats);
  void collectHitRatios(RollingStats& stats);
  void collectTraffic(RollingStats& stats);
  void collectExternalCount(RollingStats& stats);
  std::shared_ptr<FileCache> createFileCache(int kind, const std::string& directory,
                                             StatsReporter* reporter, uint32_t failureCode,
                                             uint64_t availableBytes);
  // The store, or null when it could not be opened; then *openCode is
  // SQLite's result code for the failure (0 when the open succeeded but
  // its open count could not be kept).
  std::shared_ptr<SqliteCache> createSqliteCache(const std::string& path,
                                                 std::shared_ptr<StorageInterface> external,
                                                 uint32_t failureCode, uint64_t availableBytes,
                                                 StatsReporter* reporter, int* openCode);
  bool removeLargeDatabaseFiles(const std::string& directory, int64_t dbSize, int64_t walSize,
                                uint64_t availableBytes);
  // Removes the database files only when no other process has them open;
  // false when another does (they are left as they are).
  bool removeDatabaseFilesIfAlone(const std::string& directory);

  std::shared_ptr<StorageInterface> current_;
  std::shared_ptr<StorageInterface> composed_;
  std::shared_ptr<MemCache> memCache_;
  std::shared_ptr<SqliteCache> sqliteCache_;
  std::shared_ptr<FileCache> tempFileCache_;
  std::shared_ptr<FileCache> permFileCache_;
  std::shared_ptr<FileCache> sessionFileCache_;
  std::shared_ptr<TelemetryCache> timedMemCache_;
  std::shared_ptr<TelemetryCache> timedSqliteCache_;
  std::shared_ptr<TelemetryCache> timedTempFileCache_;
  std::shared_ptr<TelemetryCache> timedPermFileCache_;
  std::shared_ptr<TelemetryCache> timedSessionFileCache_;
  std::shared_ptr<PinManager> pinManager_;
  // Held from the start to the end: the database files are in use.
  std::unique_ptr<DatabaseUseLock> dbUseLock_;
  std::unordered_map<OwnerKey, std::shared_ptr<OfflineStorageInterface>, OwnerKeyHash>
      offlineInterfaces_;
  TVQ::Mutex offlineMutex_{"ZvtStorageOfflineStorageMutex"};
  std::atomic<bool> stopRequested_{false};
  bool storageReset_ = false;
  TVQ::Thread cleanupThread_;
  std::thread stdCleanupThread_;
  std::shared_ptr<TVQ::Condition> cleanupEvent_;
  std::atomic<uint32_t> iteration_{0};
  std::atomic<bool> cleanupRequested_{false};
  std::atomic<bool> hasDatabase_{false};
  std::atomic<bool> started_{false};
  std::thread stressThread_;
};

}  // namespace ZVT::ZvtStorage
