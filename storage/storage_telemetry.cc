// How the storage subsystem watches itself: the rolling statistics sent
// every few cleanup iterations, the self-test run with them, and two
// debugging aids (filling the store to its capacity, and a stress thread).
#include <cstdlib>
#include <string>

#include "base/runtime/random.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "base/tasks/profiler.h"
#include "storage/destroyed_flag.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/storage_cleanup.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"
#include "storage/zvt_storage.h"

ZVT_DFFLAG(ZvtStorageFixCacheNameTelemetry, false)
ZVT_DFFLAG(ZvtStorageDontQueryForNonPermanentCategorySizes, false)
ZVT_DFFLAG(ZvtStorageQueryNumExternal, false)

namespace ZVT::ZvtStorage {

namespace {

// Written only by the cleanup thread.
bool g_selfTestFailed = false;

double msSince(double start) { return (Time::now() - start) * 1000.0; }

}  // namespace

int32_t ZvtStorage::selfTest() {
  const std::shared_ptr<StorageInterface> store = current_;
  if (!store) return 1;
  if (!store->isGood()) return 2;
  const StorageKey key("selftest-key-1-" + std::to_string(std::rand()),
                       StorageCategory::ZvtStorageInternalSelfTest);
  const std::string text = "selftest-value-" + std::to_string(std::rand());
  const StorageInterface::Buffer value = ReadOnlySharedBuffer::fromString(std::string(text));
  if (!store->set(key, value)) return 3;
  if (!store->contains(key, true)) return 4;
  const StorageInterface::Buffer read = store->get(key);
  if (!read) return 5;
  if (read->size() != text.size()) return 6;
  if (ReadOnlySharedBuffer::toStringView(read) != text) return 7;
  store->remove(key);
  return store->contains(key, true) ? 8 : 0;
}

void ZvtStorage::rollingTelemetry() {
  static const MicroProfileTimerToken token =
      Profiler::getToken("Systems", "ZvtStorage::rollingTelemetry", 0, 0);
  Profiler::ScopedTimer scope(token);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::rollingTelemetry [TRIGGERED]");
  if (stopRequested_.load(std::memory_order_acquire) || isDestroyed()) return;
  const std::shared_ptr<StatsReporter> reporter = getStatsReporter();
  if (!reporter) return;

  const double start = Time::now();
  double mark = start;
  auto lap = [&mark] {
    const double now = Time::now();
    const double ms = (now - mark) * 1000.0;
    mark = now;
    return ms;
  };
  RollingStats stats;
  if (flagOn(DFFlag::ZvtStorageFixCacheNameTelemetry) && composed_)
    stats.name = std::string(composed_->name());
  stats.maxCapacityBytes = maxCapacityBytes();
  stats.cleanTargetPercent = DFInt::ZvtStorageDBCleanTargetPercentMaxCapacity.get();
  stats.desiredAvailableBytes =
      static_cast<uint64_t>(std::max(0, DFInt::ZvtStorageAvailableDiskSpaceTriggerMB.get())) << 20;
  stats.databaseGood = hasGoodDatabase();
  stats.headerMs = lap();

  collectDatabaseStats(stats);
  stats.databaseStatsMs = lap();
  if (permFileCache_ && permFileCache_->isGood())
    permFileCache_->collectPermanentCategoryStats(stats);
  stats.permanentStatsMs = lap();
  if (sessionFileCache_ && sessionFileCache_->isGood())
    sessionFileCache_->collectSessionScopedCategoryStats(stats);
  stats.sessionStatsMs = lap();

  if (tempFileCache_) {
    tempFileCache_->reloadStats(false, true, false, false);
    stats.tempFileCount = static_cast<int32_t>(tempFileCache_->count(true));
    stats.tempTotalBytes = tempFileCache_->totalSize(true);
  }
  collectHitRatios(stats);
  if (permFileCache_) stats.permTotalBytes = permFileCache_->totalSize(true);
  if (sessionFileCache_) stats.sessionTotalBytes = sessionFileCache_->totalSize(true);
  stats.fileSizesMs = lap();
  if (permFileCache_) {
    permFileCache_->reloadStats(false, false, true, false);
    stats.permFileCount = static_cast<int32_t>(permFileCache_->count(true));
  }
  if (sessionFileCache_) {
    sessionFileCache_->reloadStats(false, false, false, true);
    stats.sessionFileCount = static_cast<int32_t>(sessionFileCache_->count(false));
  }
  stats.fileCountsMs = lap();

  const double blockStart = Time::now();
  stats.storageId = getOrCreateStorageId();
  stats.cacheDirectoryAvailableBytes = getCacheDirectoryAvailableSpace();
  stats.selfTestFailedBefore = g_selfTestFailed;
  const double selfTestStart = Time::now();
  stats.selfTestResult = selfTest();
  if (stats.selfTestResult != 0) {
    g_selfTestFailed = true;
    incrementEventCounter(kEventSelfTestFailed);
  }
  stats.selfTestMs = msSince(selfTestStart);
  stats.blockMs = msSince(blockStart);
  mark = Time::now();

  collectTraffic(stats);
  stats.trafficMs = lap();
  collectExternalCount(stats);
  stats.externalMs = lap();

  const std::string dbDirectory = getDatabaseDirectory();
  if (!dbDirectory.empty()) {
    stats.dbFileSize = getFileSize(dbDirectory + "/" + kDatabaseFileName);
    stats.walFileSize = getFileSize(dbDirectory + "/" + kDatabaseFileName + "-wal");
  }
  stats.totalPhysicalMemory = getTotalPhysicalMemoryCached();
  stats.totalEventCount = getTotalEventCount();
  for (uint32_t code = 0; code < kStorageEventCodeCount; ++code)
    stats.eventCounts[code] = getEventCount(code);
  stats.totalMs = msSince(start);
  if (!stopRequested_.load(std::memory_order_acquire)) reporter->reportRollingStats(stats);
}

void ZvtStorage::collectDatabaseStats(RollingStats&) {}

void ZvtStorage::collectHitRatios(RollingStats&) {}

void ZvtStorage::collectTraffic(RollingStats&) {}

void ZvtStorage::collectExternalCount(RollingStats&) {}

void ZvtStorage::fillCache() {
  const std::shared_ptr<StorageInterface> store = current_;
  if (!store || !store->isGood()) {
    ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] fillCache called without a good cache");
    return;
  }
  const double start = Time::now();
  int64_t remaining = static_cast<int64_t>(maxCapacityBytes());
  Random random;
  uint64_t items = 0;
  std::string value;
  while (remaining > 0) {
    const std::string keyText =
        "dummy-" + std::to_string(random.nextUInt64()) + std::to_string(items + 1);
    const int64_t size = random.nextInRange(128, 1048576);
    value.assign(static_cast<size_t>(size), 'x');
    store->set(StorageKey(keyText, StorageCategory::ZvtStorageInternalLow), value.data(),
               uint64_t(size));
    items += 1;
    remaining -= size;
  }
  ZVT_STORAGE_LOG(Critical,
                  "[DFLog::ZvtStorage] ZvtStorage::fillCache [DONE] items: {}, elapsed: {:.3f} ms",
                  items, msSince(start));
}

void ZvtStorage::stressTest() {
  setCurrentThreadName("ZvtStorageStressTest");
  ZVT_STORAGE_LOG(Critical, "[DFLog::ZvtStorage] ZvtStorage stress test thread started");
  const std::string filler(10000, 'A');
  while (!stopRequested_.load(std::memory_order_acquire)) {
    const std::shared_ptr<StorageInterface> store = current_;
    const StorageKey key("stress_test_key_" + std::to_string(std::rand() % 10000),
                         StorageCategory::ZvtStorageInternalStressTest);
    std::string text = "stress_test_value_" + std::to_string(std::rand()) + filler;
    const StorageInterface::Buffer value = ReadOnlySharedBuffer::fromString(std::string(text));
    store->set(key, value);
    Time::sleep(0.02);
    yieldIfNotInRoutine();
    const StorageInterface::Buffer read = store->get(key);
    if (read && ReadOnlySharedBuffer::toStringView(read) == text) {
      Time::sleep(0.02);
      yieldIfNotInRoutine();
    }
  }
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage stress test thread stopped");
}

}  // namespace ZVT::ZvtStorage
