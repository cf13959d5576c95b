// Detailed records of the storage layer, handed to a reporter that a host
// application installs once per process. Nothing in these programs installs
// one, so every reporting path is skipped unless a host provides it; the
// event counters (event_codes.h) count either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/event_codes.h"
#include "storage/storage_category.h"

namespace ZVT::ZvtStorage {

// A failure next to the counter increment of the same code.
struct StorageErrorReport {
  std::string name;  // a store's name(), "SqliteCache", "PinManager" or empty
  std::string message;
  int32_t code = 0;  // the StorageEventCode
  // Usually the free bytes of the storage folder: -1 when the query failed,
  // -2 when not measured.
  int64_t value = 0;
  int64_t value2 = 0;
  double elapsedMs = 0;
  uint64_t count = 0;      // the counter's new value or an item count
  int32_t resultCode = 0;  // a SQLite result code
};

// A timed call that took longer than its threshold.
struct SlowOperation {
  std::string storeName;
  int32_t category = 0;
  uint64_t bytes = 0;
  bool fromFile = false;
  double elapsedMs = 0;
  double slowReadPercent = 0;
  double slowWritePercent = 0;
  double slowFileWritePercent = 0;
};

// The end of the storage start-up.
struct InitStats {
  std::string name;
  double elapsedMs = 0;
  bool storageReset = false;
  uint64_t dbOpenCount = 0;
  int64_t databaseSize = 0;
  uint64_t availableBytes = 0;
  int64_t dbFileSize = 0;   // -1 missing, -2 database disabled
  int64_t walFileSize = 0;  // the same
  bool largeFilesRemoved = false;
  uint64_t totalPhysicalMemory = 0;
  int64_t pageSize = 0;
  bool checksumVerification = false;
};

// One capacity cleanup; starts zeroed and is filled by the cleanup pass and
// the store that evicts.
struct CleanupStats {
  std::string storeName;
  std::string policyName;
  double msSinceLastCleanup = 0;
  int32_t reason = 0;  // 0 over capacity, 1 free disk space short, 2 both
  bool firstCleanup = false;
  uint64_t maxCapacityBytes = 0;
  uint64_t desiredAvailableBytes = 0;
  // The byte total the evicting store was asked to trim its rows to.
  uint64_t targetBytes = 0;
  int32_t iterations = 0;
  int32_t maxIterations = 0;
  int32_t batchSize = 0;
  uint64_t totalBytesBefore = 0;
  int32_t entryCountBefore = 0;
  int32_t fileCountBefore = 0;
  uint64_t availableBytesBefore = 0;
  double durationMs = 0;
  uint64_t bytesRemoved = 0;
  uint64_t totalBytesAfter = 0;
  int32_t entryCountAfter = 0;
  int32_t fileCountAfter = 0;
  uint64_t availableBytesAfter = 0;
  int32_t zeroHitEvictions = 0;
  bool reachedTarget = false;
  double totalDurationMs = 0;
};

// The rolling storage statistics; -1 marks a value whose source does not
// exist.
struct RollingStats {
  static constexpr uint32_t kCategories = kStorageCategoryCount;

  std::string name;
  uint64_t maxCapacityBytes = 0;
  int64_t cleanTargetPercent = 0;
  uint64_t desiredAvailableBytes = 0;
  int64_t maxBlobSizeBytes = 0;
  int64_t maxBlobSizeWithoutExternalBytes = 0;
  int32_t selfTestResult = 0;
  double selfTestMs = 0;
  bool selfTestFailedBefore = false;
  uint64_t storageId = 0;
  uint64_t cacheDirectoryAvailableBytes = 0;
  int64_t dbFileSize = 0;
  int64_t walFileSize = 0;
  uint64_t totalPhysicalMemory = 0;
  double headerMs = 0;
  double databaseStatsMs = 0;
  double permanentStatsMs = 0;
  double sessionStatsMs = 0;
  double fileSizesMs = 0;
  double fileCountsMs = 0;
  double blockMs = 0;
  double trafficMs = 0;
  double externalMs = 0;
  int32_t replacementPolicy = 0;
  bool databaseGood = false;
  double overallHitRatio = 0;
  double memHitRatio = 0;
  double sqliteHitRatio = 0;
  double tempHitRatio = 0;
  double permHitRatio = 0;
  double sessionHitRatio = 0;
  int32_t databaseEntryCount = 0;
  uint64_t databaseTotalBytes = 0;
  uint64_t tempTotalBytes = 0;
  uint64_t permTotalBytes = 0;
  uint64_t sessionTotalBytes = 0;
  int32_t tempFileCount = 0;
  int32_t permFileCount = 0;
  int32_t sessionFileCount = 0;
  int32_t entryCountByCategory[kCategories] = {};
  int64_t totalBytesByCategory[kCategories] = {};
  int32_t externalCountByCategory[kCategories] = {};
  double hitRatioByCategory[kCategories] = {};
  uint64_t bytesWrittenByCategory[kCategories] = {};
  uint64_t bytesReadByCategory[kCategories] = {};
  uint64_t bytesWrittenFromFilesByCategory[kCategories] = {};
  uint64_t externalEntryCount = 0;
  int64_t orphanEstimate = 0;
  double categoryQueryMs = 0;
  double externalQueryMs = 0;
  double totalMs = 0;
  uint32_t totalEventCount = 0;
  uint64_t eventCounts[kStorageEventCodeCount] = {};
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t bytesWrittenFromFiles = 0;
  int64_t maxReadsInFlight = 0;
  int64_t maxWritesInFlight = 0;
  uint64_t readCount = 0;
  uint64_t writeCount = 0;
  uint64_t fileWriteCount = 0;
  uint64_t slowReadCount = 0;
  uint64_t slowWriteCount = 0;
  uint64_t slowFileWriteCount = 0;
  double slowReadPercent = 0;
  double slowWritePercent = 0;
  double slowFileWritePercent = 0;
  // Memory, SQLite, temporary, permanent and session-scoped decorators.
  double averageReadMs[5] = {};
  double averageWriteMs[5] = {};
  double averageFileWriteMs[5] = {};
};

class StatsReporter {
 public:
  StatsReporter() = default;
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;
  virtual ~StatsReporter() = default;

  virtual void reportCleanup(const CleanupStats& stats) = 0;
  virtual void reportSlowWrite(const SlowOperation& operation) = 0;
  virtual void reportSlowRead(const SlowOperation& operation) = 0;
  virtual void reportInit(const InitStats& stats) = 0;
  virtual void reportRollingStats(const RollingStats& stats) = 0;
  virtual void reportInitCode(int32_t code) = 0;
  virtual void reportError(const StorageErrorReport& report) = 0;
  virtual void markPhase(const char* text, size_t length) = 0;
};

// Installs the reporter only when none is installed: the first one wins and
// a later one is dropped. A host installs it before storage is first used.
void setStatsReporter(std::shared_ptr<StatsReporter> reporter);
// A copy of the installed reporter (empty when none); for long operations.
std::shared_ptr<StatsReporter> getStatsReporter();
// The installed reporter without taking a reference; for null checks.
StatsReporter* peekStatsReporter();
void resetStatsReporter();

// Sends `report` when a reporter is installed: the one form every store
// uses beside its counter increment.
void reportStorageError(StorageErrorReport&& report);

}  // namespace ZVT::ZvtStorage
