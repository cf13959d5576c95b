// The storage cleanup thread: every few seconds it flushes the memory first
// level, writes the database's hit list, checkpoints, frees disk space when
// the volume runs low, removes files the database no longer references,
// trims the store to its capacity and now and then collects the rolling
// statistics.
#include "storage/storage_cleanup.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "base/data/file_system.h"
#include "base/runtime/random.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/tasks/profiler.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/mem_cache.h"
#include "storage/sqlite_cache.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"
#include "storage/zvt_storage.h"

ZVT_DFINT(ZvtStorageCapacityFixedMB, 0)
ZVT_DFINT(ZvtStorageCapacityHighMB, 8192)
ZVT_DFINT(ZvtStorageCapacityLowMB, 2048)
ZVT_DFINT(ZvtStorageHighCapacityThresholdGB, 16)
ZVT_FINT(ZvtStorageCleanupThreadStackSizeBytes, 65536)
ZVT_DFINT(ZvtStoragePeriodicCleanupIntervalSec, 10)
ZVT_DFINT(ZvtStorageMinAvailableSpaceBeforeCleanupThresholdMB, 100)
ZVT_DFINT(ZvtStorageMinAvailableSpaceBeforeCleanupMB, 200)
ZVT_DFFLAG(ZvtStorageCleanupBeforeCleanupTelemetry, false)
ZVT_FINT(ZvtStorageCleanupDelaySeconds, 0)
ZVT_DFINT(ZvtStorageTelemetryTriggerInterval, 15)
ZVT_FINT(ZvtStorageThrottleFindAndRemoveOrphanedFilesHundredthsPercent, 0)
ZVT_FINT(ZvtStorageFindAndRemoveOrphanedFilesMinDurationMS, 1000)
ZVT_FINT(ZvtStorageThrottleOrphanedHundredthsPercent, 0)
ZVT_DFINT(ZvtStorageDeleteTailWhenReachedPercentMaxCapacity, 0)
ZVT_FFLAG(ZvtStorageRemoveOldCache, false)
ZVT_DFINT(ZvtStorageAvailableDiskSpaceTriggerMB, 1024)
ZVT_DFINT(ZvtStorageCleanupOldCacheChunkSizeMB, 1)
ZVT_DFINT(ZvtStorageDBCleanTargetPercentMaxCapacity, 90)
ZVT_DFINT(ZvtStorageMinimumCleanupChunkMB, 1)

namespace ZVT::ZvtStorage {

namespace {

// Stands for free space that wasn't measured or isn't known. As the largest value it compares
// above every limit, so unknown space counts as plenty.
constexpr uint64_t kUnknownSpace = std::numeric_limits<uint64_t>::max();

// One-shot actions of the process.
std::atomic<bool> g_tailDeleted{false};
// These marks live as long as the process, not the store: a store shut down and started again
// doesn't repeat the action. exchange(true) hands back the old value, so only the first caller
// sees false and acts.
std::atomic<bool> g_oldCacheRemoved{false};
std::atomic<bool> g_sessionSweepDone{false};
std::atomic<bool> g_orphanScanDone{false};

// Negative flags count as 0. The widening comes before the multiplication, because 8192 MiB is
// 8589934592 bytes and wouldn't fit 32 bits.
uint64_t mib(int32_t value) { return static_cast<uint64_t>(std::max(0, value)) * kMiB; }

double secondsSince(double start) { return Time::now() - start; }

}  // namespace

// The first rule that fits wins: a fixed limit, then the low limit when high isn't above it, then
// the free space. With 8192, 2048 and a threshold of 16, exactly 16 GiB free gives 8192 MiB and
// one byte less gives 2048 MiB.
uint64_t capacityFromFlags(uint64_t cacheDirectoryAvailableBytes) {
  const int32_t fixed = DFInt::ZvtStorageCapacityFixedMB.get();
  if (fixed > 0) return mib(fixed);
  const int32_t high = DFInt::ZvtStorageCapacityHighMB.get();
  const int32_t low = DFInt::ZvtStorageCapacityLowMB.get();
  if (high <= low) return mib(low);
  const uint64_t threshold =
      static_cast<uint64_t>(std::max(0, DFInt::ZvtStorageHighCapacityThresholdGB.get())) << 30;
  return cacheDirectoryAvailableBytes >= threshold ? mib(high) : mib(low);
}

// Trims to the smaller of two sizes: the current size less one chunk, and the clean target. With
// 1500 MiB stored, 1000 MiB free, 1024 MiB wanted, a capacity of 2048 MiB and 90 percent, the
// deficit is 24 MiB and the target is min(1476, 1843) = 1476 MiB. A percentage below 100 leaves
// some room, so the next write doesn't at once go over capacity again.
CleanupPlan planCleanup(uint64_t currentBytes, uint64_t availableBytes,
                        uint64_t desiredAvailableBytes, uint64_t maxCapacity,
                        int64_t cleanTargetPercent, uint64_t minimumChunk) {
  CleanupPlan plan;
  const bool overCapacity = currentBytes > maxCapacity;
  const bool diskShort = availableBytes < desiredAvailableBytes;
  plan.needed = overCapacity || diskShort;
  // A plan that isn't needed carries 0 as well, so the reason means something only when needed is
  // true.
  plan.reason = diskShort ? (overCapacity ? 2 : 1) : 0;
  plan.cleanTarget =
      static_cast<uint64_t>(maxCapacity * (static_cast<double>(cleanTargetPercent) / 100.0));
  plan.deficit = diskShort ? desiredAvailableBytes - availableBytes : 0;
  plan.chunk = std::max(plan.deficit, minimumChunk);
  // The subtraction is guarded because the sizes are unsigned: 500 MiB stored against a 724 MiB
  // chunk gives 0, a request to empty the store, instead of wrapping to a huge target.
  plan.target = currentBytes > plan.chunk ? currentBytes - plan.chunk : 0;
  plan.target = std::min(plan.target, plan.cleanTarget);
  return plan;
}

// With a fixed limit, or high not above low, capacityFromFlags never looks at the free space, so
// the unknown value is passed and nothing is measured. The flags are read again on every call;
// only the measured space is frozen, at the first call that gets past this test.
uint64_t ZvtStorage::maxCapacityBytes() {
  if (DFInt::ZvtStorageCapacityFixedMB.get() > 0 ||
      DFInt::ZvtStorageCapacityHighMB.get() <= DFInt::ZvtStorageCapacityLowMB.get())
    return capacityFromFlags(kUnknownSpace);
  // Measured once: the limit must not swing with every download.
  static const uint64_t available = getCacheDirectoryAvailableSpace();
  return capacityFromFlags(available);
}

void ZvtStorage::flushStores() {
  if (memCache_) memCache_->processPendingWrites();
  if (sqliteCache_) {
    sqliteCache_->processHitList();
    sqliteCache_->walCheckpoint();
  }
}

void ZvtStorage::checkpointDatabase() {
  if (sqliteCache_) sqliteCache_->walCheckpoint();
}

bool ZvtStorage::hasDatabase() const { return sqliteCache_ != nullptr; }

bool ZvtStorage::hasGoodDatabase() const { return sqliteCache_ && sqliteCache_->isGood(); }

// This and the two methods below use the database without a null check: call them only after
// hasDatabase or hasGoodDatabase returned true.
uint64_t ZvtStorage::databaseTotalSize() { return sqliteCache_->totalSize(true); }

StorageKeySet ZvtStorage::externalDatabaseKeys() { return sqliteCache_->keysExternal(); }

void ZvtStorage::databaseCleanup(uint64_t target, CleanupStats& stats) {
  sqliteCache_->cleanup(target, stats);
}

void ZvtStorage::startCleanupThread() {
  // The event must exist before the thread does, because the loop waits on it at once.
  cleanupEvent_ = std::make_shared<TVQ::Condition>("CleanupEvent");
  hasDatabase_.store(sqliteCache_ != nullptr, std::memory_order_release);
  if (flagOn(FFlag::ZvtStorageUseStdThread)) {
    // A failure to create the thread throws out of init, as it should: the
    // store would otherwise grow without bound.
    stdCleanupThread_ = std::thread([this] {
      setCurrentThreadName("ZvtStorageCleanup");
      Profiler::registerThread("ZvtStorage::Cleanup", 0);
      ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage cleanup thread (std) started");
      cleanupThreadFunc();
      ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage cleanup thread (std) stopped");
      Profiler::unregisterThread();
    });
    return;
  }
  // Here the loop gets a stack of 64 KiB by default, so large locals in a pass, or in anything it
  // calls, count against that limit.
  cleanupThread_ = TVQ::Thread(
      "ZvtStorageCleanup",
      [this] {
        ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage cleanup thread started");
        cleanupThreadFunc();
        ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage cleanup thread stopped");
      },
      static_cast<size_t>(std::max(0, FInt::ZvtStorageCleanupThreadStackSizeBytes.get())), 1);
}

void ZvtStorage::cleanupThreadFunc() {
  const double loopStart = Time::now();
  // A thread that starts only after the stop was requested still runs its
  // one last iteration (the wait below ends at once): returning here would
  // drop the memory level's queued writes and the hit list of a short run.
  static const MicroProfileTimerToken token =
      Profiler::getToken("Systems", "ZvtStorage::cleanupThreadFunc", 0, 0);
  for (;;) {
    const uint64_t periodMicros =
        static_cast<uint64_t>(std::max(0, DFInt::ZvtStoragePeriodicCleanupIntervalSec.get())) *
        1000000;
    // A request for cleanup ends the wait as well: whoever asked expects an
    // iteration now, not at the end of the period.
    cleanupEvent_->waitFor(periodMicros, [this] {
      return stopRequested_.load(std::memory_order_acquire) ||
             cleanupRequested_.load(std::memory_order_acquire);
    });
    // Cleared before the iteration, not after: a request that comes in while it runs stays set and
    // ends the next wait at once. Clearing it later would lose that request.
    cleanupRequested_.store(false, std::memory_order_release);
    {
      Profiler::ScopedTimer scope(token);
      cleanupIteration(loopStart);
    }
    if (stopRequested_.load(std::memory_order_acquire)) return;
  }
}

// stopping is read once at the top, so a stop that comes in the middle doesn't change which steps
// run here. A pass begun under a stop skips the emergency removal and ignores the start delay.
void ZvtStorage::cleanupIteration(double loopStart) {
  const bool stopping = stopRequested_.load(std::memory_order_acquire);
  const std::string fileCacheDirectory = getFileCacheDirectory();
  if (!stopping) {
    const uint64_t before = getAvailableDiskSpace(fileCacheDirectory, "before-cleanup");
    const int32_t threshold = DFInt::ZvtStorageMinAvailableSpaceBeforeCleanupThresholdMB.get();
    // With 80 MiB free and the default threshold of 100, this asks for 200 MiB of files to go. A
    // threshold of 0 turns it off, as no unsigned size is below 0.
    if (before != kUnknownSpace && before < mib(threshold)) {
      const int32_t toRemove = DFInt::ZvtStorageMinAvailableSpaceBeforeCleanupMB.get();
      incrementEventCounter(kEventEmergencyRemoval);
      ZVT_STORAGE_LOG(Warning,
                      "[DFLog::ZvtStorage] ZvtStorage::cleanupThreadFunc, available space {} MB "
                      "is below the threshold {} MB. Removing {} MB from the file cache.",
                      before >> 20, threshold, toRemove);
      const int64_t removed =
          freeTempFileSpace(fileCacheDirectory, static_cast<int64_t>(mib(toRemove)));
      if (flagOn(DFFlag::ZvtStorageCleanupBeforeCleanupTelemetry) &&
          peekStatsReporter() != nullptr) {
        const uint64_t after = getAvailableDiskSpace(fileCacheDirectory, "after-cleanup");
        StorageErrorReport report;
        // after - before wraps when space shrank meanwhile; the cast to signed turns the result
        // back into a negative number, 90 - 100 into -10.
        report.message = fmt::format("Before: {}, After: {}, Diff: {}, Removed: {}", before, after,
                                     static_cast<int64_t>(after - before), removed);
        report.code = kEventEmergencyRemoval;
        report.value = static_cast<int64_t>(after);
        reportStorageError(std::move(report));
      }
    }
  }

  // Comes ahead of the delay test and also runs under a stop, so queued writes and hits get out
  // even in a pass that trims nothing.
  flushStores();

  const double elapsed = secondsSince(loopStart);
  const int32_t delay = FInt::ZvtStorageCleanupDelaySeconds.get();
  // A skipped pass isn't counted in iteration_ and leaves the one-time actions below for a later
  // pass.
  if (!stopping && elapsed < delay) {
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] ZvtStorage::cleanupThreadFunc [SKIP] initial delay: "
                    "{:.2f} < {}",
                    elapsed, delay);
    return;
  }

  if (!g_sessionSweepDone.exchange(true))
    Utils::cleanUpSessionScopedDataSafe(false, true, "cleanup");

  removeOrphanedFiles();
  cleanupOnce();
  // A second checkpoint, because the one in flushStores came before the eviction.
  checkpointDatabase();

  // With 15, the statistics run in counted passes 1, 16 and 31, where done is 0, 15 and 30. An
  // interval of 0 or less turns them off and keeps the modulo from dividing by zero.
  const int32_t interval = DFInt::ZvtStorageTelemetryTriggerInterval.get();
  const uint32_t done = iteration_.load(std::memory_order_relaxed);
  if (interval > 0 && done % static_cast<uint32_t>(interval) == 0) rollingTelemetry();
  // Raised only after the statistics, so a reader who sees 1 knows that the first counted pass has
  // finished them.
  iteration_.store(done + 1, std::memory_order_release);
}

void ZvtStorage::removeOrphanedFiles() {
  // The mark is set before the checks below, so a scan skipped by chance or for want of a good
  // store isn't tried again in this process.
  if (g_orphanScanDone.exchange(true)) return;
  // Here the flag is the chance to skip, in hundredths of a percent: 250 skips the scan in 2.5
  // percent of the cases, 0 in none. With storageReset_ set, chance has no say.
  if (!storageReset_ &&
      Random::getGlobalUInt32() % 10000 <
          static_cast<uint32_t>(std::max(
              0, FInt::ZvtStorageThrottleFindAndRemoveOrphanedFilesHundredthsPercent.get())))
    return;
  if (!tempFileCache_ || !tempFileCache_->isGood() || !hasGoodDatabase()) return;

  const double start = Time::now();
  // Files are listed before database rows. The other way round, a blob stored between the two
  // listings would show up as a file without a row and be deleted.
  const StorageKeySet fileKeys = tempFileCache_->keys();
  const double fileKeysElapsed = secondsSince(start);
  const double dbStart = Time::now();
  const StorageKeySet dbKeys = externalDatabaseKeys();
  const double dbKeysElapsed = secondsSince(dbStart);

  const double loopStart = Time::now();
  uint32_t removed = 0;
  for (const StorageKey& key : fileKeys) {
    // Files of a permanent category stay whether or not the database has a row for them.
    if (getStoragePriority(key.getCategory()) == StoragePriority::Permanent) continue;
    if (dbKeys.count(key) != 0) continue;
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] Removing orphaned file with key: {}", key.toHex());
    tempFileCache_->remove(key);
    ++removed;
  }
  const double loopElapsed = secondsSince(loopStart);
  const double total = secondsSince(start);
  const std::string message = fmt::format(
      "Removed {} orphaned files in {:.3f}s. fileKeys: {}, fileKeysElapsed: {:.3f}s, dbKeys: {}, "
      "dbKeysElapsed: {:.3f}s, loopElapsed: {:.3f}s",
      removed, total, fileKeys.size(), fileKeysElapsed, dbKeys.size(), dbKeysElapsed, loopElapsed);
  if (removed == 0) {
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] {}", message);
    return;
  }
  ZVT_STORAGE_LOG(Critical, "[DFLog::ZvtStorage] {}", message);
  incrementEventCounter(kEventOrphansRemoved);
  const double totalMs = total * 1000.0;
  // Unlike the flag above, this one is the chance to report: 100 sends 1 percent, and the default
  // 0 sends nothing. Scans quicker than the minimum duration aren't reported.
  if (totalMs >= FInt::ZvtStorageFindAndRemoveOrphanedFilesMinDurationMS.get() &&
      peekStatsReporter() != nullptr &&
      Random::getGlobalUInt32() % 10000 <
          static_cast<uint32_t>(
              std::max(0, FInt::ZvtStorageThrottleOrphanedHundredthsPercent.get()))) {
    StorageErrorReport report;
    report.message = message;
    report.code = kEventOrphansRemoved;
    report.value = static_cast<int64_t>(getCacheDirectoryAvailableSpace());
    report.elapsedMs = totalMs;
    report.count = removed;
    reportStorageError(std::move(report));
  }
}

// Measures the store, handles the old cache, then trims to the planned target. The database total
// is used when there is a database; otherwise the file cache is reloaded and summed. With neither
// the size is 0, so only a disk shortage can call for a cleanup.
void ZvtStorage::cleanupOnce() {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [BEGIN]");
  const double start = Time::now();

  uint64_t currentBytes = 0;
  if (hasDatabase()) {
    currentBytes = databaseTotalSize();
  } else if (tempFileCache_) {
    tempFileCache_->reloadStats(true, true, false, false);
    currentBytes = tempFileCache_->totalSize(true);
  }

  const int32_t tailPercent = DFInt::ZvtStorageDeleteTailWhenReachedPercentMaxCapacity.get();
  if (tailPercent > 0) {
    const uint64_t deleteTail =
        static_cast<uint64_t>(maxCapacityBytes() * (static_cast<double>(tailPercent) / 100.0));
    // The size test comes first: the other way round, the one-time mark would be spent on a pass
    // that removes nothing.
    if (currentBytes > deleteTail && !g_tailDeleted.exchange(true)) {
      ZVT_STORAGE_LOG(Verbose,
                      "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [DELETE_TAIL] currentMB: {}, "
                      "deleteTailMB: {}",
                      currentBytes >> 20, deleteTail >> 20);
      removeOldCache(getStorageLocation(StorageLocation::OldCache), 0);
    }
  }
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [usedBytes] {} MiB",
                  currentBytes >> 20);

  // The flag is tested first, so switching it on later in the process still gets one removal.
  if (flagOn(FFlag::ZvtStorageRemoveOldCache) && !g_oldCacheRemoved.exchange(true)) {
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [REMOVE_OLD_CACHE] Removing old "
                    "cache on first cleanup");
    try {
      FileSystem::ErrorCode ec;
      FileSystem::removeAll(FileSystem::Path(getStorageLocation(StorageLocation::OldCache)), ec);
    } catch (...) {
      // The thread must never end on a removal.
    }
  }

  const std::string directory = getFileCacheDirectory();
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [cacheDir] {}", directory);
  if (directory.empty()) return;

  const uint64_t availableBytes = getAvailableDiskSpace(directory, "cleanup");
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [availableBytes] {} MiB",
                  availableBytes >> 20);
  const uint64_t desiredAvailableBytes = mib(DFInt::ZvtStorageAvailableDiskSpaceTriggerMB.get());
  const uint64_t maxCapacity = maxCapacityBytes();
  const int32_t cleanPercent = DFInt::ZvtStorageDBCleanTargetPercentMaxCapacity.get();
  const CleanupPlan plan =
      planCleanup(currentBytes, availableBytes, desiredAvailableBytes, maxCapacity, cleanPercent,
                  mib(DFInt::ZvtStorageMinimumCleanupChunkMB.get()));
  if (!plan.needed) {
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [SKIP] currentMB: {}, "
                    "availableMB: {} desiredAvailableMB: {}",
                    currentBytes >> 20, availableBytes >> 20, desiredAvailableBytes >> 20);
    return;
  }

  const int32_t oldCacheChunk = DFInt::ZvtStorageCleanupOldCacheChunkSizeMB.get();
  // The plan is already fixed, so what this frees from the old cache doesn't lessen how much the
  // store is trimmed.
  if (availableBytes < desiredAvailableBytes && oldCacheChunk > 0) {
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [OLD_CACHE] cleaning bytes: {}",
                    oldCacheChunk);
    removeOldCache(getStorageLocation(StorageLocation::OldCache),
                   static_cast<int64_t>(mib(oldCacheChunk)));
  }

  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [START] currentSize: {}, "
                  "availableBytes: {} desiredAvailableBytes: {} maxCapacityBytes: {}, "
                  "cleanTargetCapacityBytes: {}, cleanTargetPercent: {:.2f}",
                  currentBytes, availableBytes, desiredAvailableBytes, maxCapacity,
                  plan.cleanTarget, cleanPercent / 100.0);

  CleanupStats stats;
  stats.maxCapacityBytes = maxCapacityBytes();
  stats.reason = plan.reason;
  stats.availableBytesBefore = availableBytes;
  stats.desiredAvailableBytes = desiredAvailableBytes;

  if (hasDatabase()) {
    stats.fileCountBefore = tempFileCache_ ? static_cast<int32_t>(tempFileCache_->count(false)) : 0;
    databaseCleanup(plan.target, stats);
    stats.fileCountAfter = tempFileCache_ ? static_cast<int32_t>(tempFileCache_->count(false)) : 0;
  } else if (tempFileCache_) {
    tempFileCache_->cleanup(plan.target, stats);
  }

  stats.availableBytesAfter = getAvailableDiskSpace(directory, "cleanup-done");
  stats.reachedTarget = stats.totalBytesAfter <= plan.target;
  stats.totalDurationMs = secondsSince(start) * 1000.0;
  // The stop is read afresh here, since it may have come during the trimming; a stopping store
  // sends no report.
  if (!stopRequested_.load(std::memory_order_acquire)) {
    if (StatsReporter* reporter = peekStatsReporter()) reporter->reportCleanup(stats);
  }
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] ZvtStorage::cleanupOnce [DONE] durationMs: {:.3f}",
                  stats.totalDurationMs);
}

}  // namespace ZVT::ZvtStorage
