// How the storage subsystem watches itself: the rolling statistics sent
// every few cleanup iterations, the self-test run with them, and two
// debugging aids (filling the store to its capacity, and a stress thread).
#include <cstdlib>
#include <string>

#include "base/runtime/random.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/tasks/task_queue.h"
#include "base/tasks/profiler.h"
#include "storage/destroyed_flag.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/sqlite_cache.h"
#include "storage/telemetry_cache.h"
#include "storage/storage_cleanup.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"
#include "storage/zvt_storage.h"

// All three are read through flagOn, so they count as off until the flags are loaded. The second
// one, when on, skips the database's own statistics, and the third allows the count of external
// entries.
ZVT_DFFLAG(ZvtStorageFixCacheNameTelemetry, false)
ZVT_DFFLAG(ZvtStorageDontQueryForNonPermanentCategorySizes, false)
ZVT_DFFLAG(ZvtStorageQueryNumExternal, false)

namespace ZVT::ZvtStorage {

namespace {

// Written only by the cleanup thread.
bool g_selfTestFailed = false;
// The external count is made once per process. Its result stays in the two variables below and is
// repeated in later reports.
bool g_externalCounted = false;
uint64_t g_externalEntryCount = 0;
// Signed, because there can be more temporary files than external entries, which makes the
// difference negative.
int64_t g_orphanEstimate = 0;

// An empty whole gives 0 instead of a division by zero. 3 slow reads out of 12 give 25.
double percentOf(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Reads the instance behind a counted reference; `fallback` without one,
// and while the first start is still building what is read: the instance
// exists from the start's beginning, its stores only from its end.
template <typename F, typename R>
R withInstance(F&& read, R fallback) {
  // The handle lives until the function returns, so the instance cannot go away while `read` runs.
  // Pointers taken from the instance must not leave the callback.
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  return handle && handle->started() ? read(*handle) : fallback;
}

}  // namespace

// Writes a random value, reads it back and removes it again. The result is 0 on success, otherwise
// the number of the first step that failed, from 1 for no store to 8 for an entry still present
// after its removal. Reports carry this number, so the existing codes should keep their meaning.
int32_t ZvtStorage::selfTest() {
  // The local reference keeps the store alive through all the steps and makes them run against the
  // same one.
  const std::shared_ptr<StorageInterface> store = current_;
  if (!store) return 1;
  if (!store->isGood()) return 2;
  const StorageKey key("selftest-key-1-" + std::to_string(std::rand()),
                       StorageCategory::ZvtStorageInternalSelfTest);
  const std::string text = "selftest-value-" + std::to_string(std::rand());
  // A copy goes into the buffer, because `text` is needed again for the comparison.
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

// Fills one RollingStats section by section and hands it to the reporter at the end. The order
// matters: the temporary file count is needed by the external count, and the self-test comes
// before the event counters are read.
void ZvtStorage::rollingTelemetry() {
  static const MicroProfileTimerToken token =
      Profiler::getToken("Systems", "ZvtStorage::rollingTelemetry", 0, 0);
  Profiler::ScopedTimer scope(token);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::rollingTelemetry [TRIGGERED]");
  if (stopRequested_.load(std::memory_order_acquire) || isDestroyed()) return;
  // Without a reporter nothing is collected, and the self-test does not run either.
  const std::shared_ptr<StatsReporter> reporter = getStatsReporter();
  if (!reporter) return;

  const double start = Time::now();
  double mark = start;
  // Returns the milliseconds since the previous call and starts the next section. If the mark is
  // at 10.00 s and the call comes at 10.25 s, the result is 250 and the mark moves to 10.25.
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
  // A negative flag counts as 0. Widening to 64 bits comes before the shift from megabytes to
  // bytes, so large settings do not overflow: 200 becomes 209715200.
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
    // The count of a file store stays at 0 until its statistics have been reloaded, so the reload
    // has to come before the count.
    tempFileCache_->reloadStats(false, true, false, false);
    stats.tempFileCount = static_cast<int32_t>(tempFileCache_->count(true));
    stats.tempTotalBytes = tempFileCache_->totalSize(true);
  }
  collectHitRatios(stats);
  if (permFileCache_) stats.permTotalBytes = permFileCache_->totalSize(true);
  if (sessionFileCache_) stats.sessionTotalBytes = sessionFileCache_->totalSize(true);
  // This section covers more than sizes: the reload of the temporary store and the hit ratios fall
  // into it as well.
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

  // This part is timed with its own start values, apart from `lap`, so that the self-test can be
  // measured separately inside it.
  const double blockStart = Time::now();
  stats.storageId = getOrCreateStorageId();
  stats.cacheDirectoryAvailableBytes = getCacheDirectoryAvailableSpace();
  // Taken before the test runs, so it speaks of earlier rounds. On a first failure the report
  // shows false here and a nonzero result; later reports show true, since nothing sets the
  // variable back.
  stats.selfTestFailedBefore = g_selfTestFailed;
  const double selfTestStart = Time::now();
  stats.selfTestResult = selfTest();
  if (stats.selfTestResult != 0) {
    g_selfTestFailed = true;
    incrementEventCounter(kEventSelfTestFailed);
  }
  stats.selfTestMs = msSince(selfTestStart);
  stats.blockMs = msSince(blockStart);
  // Moves the mark past the block above, which would otherwise be counted again in the traffic
  // time.
  mark = Time::now();

  collectTraffic(stats);
  stats.trafficMs = lap();
  collectExternalCount(stats);
  stats.externalMs = lap();

  const std::string dbDirectory = getDatabaseDirectory();
  // Without a database directory both sizes keep their initial values. The second file is SQLite's
  // write-ahead log, which lies next to the database under the same name with "-wal" added.
  if (!dbDirectory.empty()) {
    stats.dbFileSize = getFileSize(dbDirectory + "/" + kDatabaseFileName);
    stats.walFileSize = getFileSize(dbDirectory + "/" + kDatabaseFileName + "-wal");
  }
  stats.totalPhysicalMemory = getTotalPhysicalMemoryCached();
  stats.totalEventCount = getTotalEventCount();
  // Read after the self-test, so that a failure in this round is already in the counters.
  for (uint32_t code = 0; code < kStorageEventCodeCount; ++code)
    stats.eventCounts[code] = getEventCount(code);
  stats.totalMs = msSince(start);
  // Collecting can take a while, so the stop request is checked again, and a report finished
  // during shutdown is dropped.
  if (!stopRequested_.load(std::memory_order_acquire)) reporter->reportRollingStats(stats);
}

// Returns the outermost decorator of the main store: memory if there is one, then SQLite, then
// temporary files. The result can be null, and it stays owned by the member it comes from.
TelemetryCache* ZvtStorage::mainDecorator() const {
  if (timedMemCache_) return timedMemCache_.get();
  if (timedSqliteCache_) return timedSqliteCache_.get();
  return timedTempFileCache_.get();
}

// Follows the routing of the stores: BexarData, being permanent, leads to the permanent file
// store, and HTTP with its low priority to the main one. The result is null when that store has no
// decorator.
TelemetryCache* ZvtStorage::decoratorFor(StorageCategory category) const {
  switch (getStoragePriority(category)) {
    case StoragePriority::Permanent:
      return timedPermFileCache_.get();
    case StoragePriority::SessionScoped:
      return timedSessionFileCache_.get();
    default:
      return mainDecorator();
  }
}

void ZvtStorage::collectDatabaseStats(RollingStats& stats) {
  // The check for a good database comes first because sqliteCache_ is dereferenced without a test
  // of its own.
  if (hasGoodDatabase() && !flagOn(DFFlag::ZvtStorageDontQueryForNonPermanentCategorySizes))
    sqliteCache_->getRollingStats(stats);
}

void ZvtStorage::collectHitRatios(RollingStats& stats) {
  auto ratio = [](const std::shared_ptr<TelemetryCache>& decorator) {
    // -1 means that there is no such store, as opposed to 0 for one without hits.
    return decorator ? decorator->hitRatio() : -1.0;
  };
  const TelemetryCache* main = mainDecorator();
  stats.overallHitRatio = main != nullptr ? main->hitRatio() : -1.0;
  stats.memHitRatio = ratio(timedMemCache_);
  stats.sqliteHitRatio = ratio(timedSqliteCache_);
  stats.tempHitRatio = ratio(timedTempFileCache_);
  stats.permHitRatio = ratio(timedPermFileCache_);
  stats.sessionHitRatio = ratio(timedSessionFileCache_);
}

void ZvtStorage::collectTraffic(RollingStats& stats) {
  // The main store's outermost decorator only, so that nested decorators
  // are not counted twice.
  const TelemetryCache* summed[] = {mainDecorator(), timedPermFileCache_.get(),
                                    timedSessionFileCache_.get()};
  for (const TelemetryCache* decorator : summed) {
    if (decorator == nullptr) continue;
    // These are sums over up to three decorators, so the method expects counters that start at
    // zero and must run once per report.
    stats.bytesRead += decorator->bytesRead();
    stats.bytesWritten += decorator->bytesWritten();
    stats.bytesWrittenFromFiles += decorator->bytesWrittenFromFiles();
    stats.readCount += static_cast<uint64_t>(decorator->readCount());
    stats.writeCount += static_cast<uint64_t>(decorator->writeCount());
    stats.fileWriteCount += static_cast<uint64_t>(decorator->fileWriteCount());
    stats.slowReadCount += static_cast<uint64_t>(decorator->slowReadCount());
    stats.slowWriteCount += static_cast<uint64_t>(decorator->slowWriteCount());
    stats.slowFileWriteCount += static_cast<uint64_t>(decorator->slowFileWriteCount());
  }
  // The percentages are formed from the finished sums. Averaging the percentages of the stores
  // would give a little-used store too much weight.
  stats.slowReadPercent = percentOf(stats.slowReadCount, stats.readCount);
  stats.slowWritePercent = percentOf(stats.slowWriteCount, stats.writeCount);
  stats.slowFileWritePercent = percentOf(stats.slowFileWriteCount, stats.fileWriteCount);
  for (uint32_t index = 0; index < RollingStats::kCategories; ++index) {
    // A number above 45 would come back as category 0 and log a warning each time.
    const StorageCategory category = safeIntToStorageCategory(index);
    const TelemetryCache* decorator = decoratorFor(category);
    if (decorator == nullptr) continue;
    stats.hitRatioByCategory[index] = decorator->hitRatio(category);
    stats.bytesReadByCategory[index] = decorator->bytesRead(category);
    stats.bytesWrittenByCategory[index] = decorator->bytesWritten(category);
    stats.bytesWrittenFromFilesByCategory[index] = decorator->bytesWrittenFromFiles(category);
  }
  // The position here is the slot in the averages below: 0 memory, 1 SQLite, 2 temporary, 3
  // permanent, 4 session-scoped. Reordering the list would silently change what a reported slot
  // means.
  const TelemetryCache* all[] = {timedMemCache_.get(), timedSqliteCache_.get(),
                                 timedTempFileCache_.get(), timedPermFileCache_.get(),
                                 timedSessionFileCache_.get()};
  for (int i = 0; i < 5; ++i) {
    if (all[i] == nullptr) {
      // -1 marks a store that does not exist. With the flag off the averages are left untouched
      // for existing and absent stores alike.
      if (flagOn(DFFlag::ZvtStorageAvgTimeRecordingReporting))
        stats.averageReadMs[i] = stats.averageWriteMs[i] = stats.averageFileWriteMs[i] = -1;
      continue;
    }
    // Adds up each decorator's own peak. The peaks may have occurred at different times, so the
    // sum need not have been reached at any one moment.
    stats.maxReadsInFlight += all[i]->maxReadsInFlight();
    stats.maxWritesInFlight += all[i]->maxWritesInFlight();
    if (flagOn(DFFlag::ZvtStorageAvgTimeRecordingReporting)) {
      stats.averageReadMs[i] = all[i]->averageReadMs();
      stats.averageWriteMs[i] = all[i]->averageWriteMs();
      stats.averageFileWriteMs[i] = all[i]->averageFileWriteMs();
    }
  }
}

void ZvtStorage::collectExternalCount(RollingStats& stats) {
  if (!flagOn(DFFlag::ZvtStorageQueryNumExternal)) return;
  // While there is no good database the count is put off to a later round, and the report carries
  // zeros. Once it has run, the query time is set in that one report and the stored numbers are
  // repeated afterwards.
  if (!g_externalCounted && hasGoodDatabase()) {
    g_externalCounted = true;
    const double start = Time::now();
    g_externalEntryCount = sqliteCache_->countExternal();
    stats.externalQueryMs = msSince(start);
    // Needs the temporary file count collected earlier in the same round. 120 entries and 150
    // files give -30.
    g_orphanEstimate = static_cast<int64_t>(g_externalEntryCount) - stats.tempFileCount;
  }
  stats.externalEntryCount = g_externalEntryCount;
  stats.orphanEstimate = g_orphanEstimate;
}

// Entries can be null, which callers have to skip. The pointers belong to the instance, so they
// may be used only while a reference to it is held.
std::vector<const TelemetryCache*> ZvtStorage::decorators(bool all) const {
  if (!all) return {mainDecorator(), timedPermFileCache_.get(), timedSessionFileCache_.get()};
  return {timedMemCache_.get(), timedSqliteCache_.get(), timedTempFileCache_.get(),
          timedPermFileCache_.get(), timedSessionFileCache_.get()};
}

namespace {

// The sum of one figure over the main, permanent and session-scoped
// decorators (or over all of them), read while a reference keeps the
// instance alive.
template <typename R, typename T>
R sumOf(bool all, T (TelemetryCache::*figure)() const) {
  return withInstance(
      [&](ZvtStorage& storage) {
        // The sum is kept in the result type and each figure is converted before it is added, so a
        // narrower counter does not limit the total.
        R sum = 0;
        for (const TelemetryCache* decorator : storage.decorators(all))
          if (decorator != nullptr) sum += static_cast<R>((decorator->*figure)());
        return sum;
      },
      R{0});
}

uint64_t categoryFigure(StorageCategory category,
                        uint64_t (TelemetryCache::*figure)(StorageCategory) const) {
  return withInstance(
      [&](ZvtStorage& storage) {
        // One decorator is responsible for a category, so nothing is added up here. A category
        // whose store is absent gives 0, the same as when no started instance exists.
        const TelemetryCache* decorator = storage.decoratorFor(category);
        return decorator != nullptr ? (decorator->*figure)(category) : uint64_t{0};
      },
      uint64_t{0});
}

}  // namespace

// The name is overloaded, and the parameter type of sumOf picks the version without a category.
// Like the getters below, this gives 0 when no started instance exists, so a caller cannot tell
// that from no traffic.
uint64_t ZvtStorage::getBytesRead() { return sumOf<uint64_t>(false, &TelemetryCache::bytesRead); }
uint64_t ZvtStorage::getBytesWritten() {
  return sumOf<uint64_t>(false, &TelemetryCache::bytesWritten);
}
uint64_t ZvtStorage::getBytesWrittenFromFiles() {
  return sumOf<uint64_t>(false, &TelemetryCache::bytesWrittenFromFiles);
}
uint64_t ZvtStorage::getReadCount() { return sumOf<uint64_t>(false, &TelemetryCache::readCount); }
uint64_t ZvtStorage::getWriteCount() { return sumOf<uint64_t>(false, &TelemetryCache::writeCount); }
uint64_t ZvtStorage::getFileWriteCount() {
  return sumOf<uint64_t>(false, &TelemetryCache::fileWriteCount);
}
uint64_t ZvtStorage::getSlowReadCount() {
  return sumOf<uint64_t>(false, &TelemetryCache::slowReadCount);
}
uint64_t ZvtStorage::getSlowWriteCount() {
  return sumOf<uint64_t>(false, &TelemetryCache::slowWriteCount);
}
uint64_t ZvtStorage::getSlowFileWriteCount() {
  return sumOf<uint64_t>(false, &TelemetryCache::slowFileWriteCount);
}
// The in-flight figures ask for all five decorators, including nested ones. Unlike the byte and
// request totals, they can therefore count a request at more than one layer.
uint32_t ZvtStorage::getMaxReadsInFlight() {
  return sumOf<uint32_t>(true, &TelemetryCache::maxReadsInFlight);
}
uint32_t ZvtStorage::getMaxWritesInFlight() {
  return sumOf<uint32_t>(true, &TelemetryCache::maxWritesInFlight);
}
uint32_t ZvtStorage::getReadsInFlight() {
  return sumOf<uint32_t>(true, &TelemetryCache::readsInFlight);
}
uint32_t ZvtStorage::getWritesInFlight() {
  return sumOf<uint32_t>(true, &TelemetryCache::writesInFlight);
}
// The parameter type of categoryFigure picks the overload that takes a category.
uint64_t ZvtStorage::getBytesRead(StorageCategory category) {
  return categoryFigure(category, &TelemetryCache::bytesRead);
}
uint64_t ZvtStorage::getBytesWritten(StorageCategory category) {
  return categoryFigure(category, &TelemetryCache::bytesWritten);
}
uint64_t ZvtStorage::getBytesWrittenFromFiles(StorageCategory category) {
  return categoryFigure(category, &TelemetryCache::bytesWrittenFromFiles);
}

void ZvtStorage::fillCache() {
  const std::shared_ptr<StorageInterface> store = current_;
  if (!store || !store->isGood()) {
    ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] fillCache called without a good cache");
    return;
  }
  const double start = Time::now();
  // Signed, because the last item may be larger than what remains. With 100 bytes left, an item of
  // 128 brings it to -28 and ends the loop, whereas an unsigned number would wrap around and go
  // on.
  int64_t remaining = static_cast<int64_t>(maxCapacityBytes());
  Random random;
  uint64_t items = 0;
  std::string value;
  while (remaining > 0) {
    // The running number joins a random one, so that items of one run hardly overwrite each other
    // and repeated runs add new entries.
    const std::string keyText =
        "dummy-" + std::to_string(random.nextUInt64()) + std::to_string(items + 1);
    const int64_t size = random.nextInRange(128, 1048576);
    value.assign(static_cast<size_t>(size), 'x');
    store->set(StorageKey(keyText, StorageCategory::ZvtStorageInternalLow), value.data(),
               uint64_t(size));
    // Counted whether or not the write succeeded. The loop therefore ends even when the store
    // refuses everything, and the logged number is one of attempts.
    items += 1;
    remaining -= size;
  }
  ZVT_STORAGE_LOG(Critical,
                  "[DFLog::ZvtStorage] ZvtStorage::fillCache [DONE] items: {}, elapsed: {:.3f} ms",
                  items, msSince(start));
}

// Writes and reads back in a loop until a stop is requested. The request is looked at once per
// round, so stopping can take up to two pauses plus the store calls in progress.
void ZvtStorage::stressTest() {
  setCurrentThreadName("ZvtStorageStressTest");
  ZVT_STORAGE_LOG(Critical, "[DFLog::ZvtStorage] ZvtStorage stress test thread started");
  const std::string filler(10000, 'A');
  while (!stopRequested_.load(std::memory_order_acquire)) {
    // Fetched anew in each round, so a replaced store is picked up, while the local reference
    // keeps the current one alive until the round ends.
    const std::shared_ptr<StorageInterface> store = current_;
    // The remainder limits the keys to 10000, so in a long run writes increasingly hit existing
    // entries.
    const StorageKey key("stress_test_key_" + std::to_string(std::rand() % 10000),
                         StorageCategory::ZvtStorageInternalStressTest);
    std::string text = "stress_test_value_" + std::to_string(std::rand()) + filler;
    const StorageInterface::Buffer value = ReadOnlySharedBuffer::fromString(std::string(text));
    store->set(key, value);
    Time::sleep(0.02);
    yieldIfNotInRoutine();
    // The pause between writing and reading gives other threads a chance to work on the store. A
    // missing or different value is not reported; it merely skips the second pause and starts the
    // next round.
    const StorageInterface::Buffer read = store->get(key);
    if (read && ReadOnlySharedBuffer::toStringView(read) == text) {
      Time::sleep(0.02);
      yieldIfNotInRoutine();
    }
  }
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage stress test thread stopped");
}

}  // namespace ZVT::ZvtStorage
