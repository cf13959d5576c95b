/*
 * Starts the process's storage, hands out one shared pointer to it and takes it down again. The
 * first getStorageInterface call runs init under a start-up lock and publishes the outcome in
 * g_fastPath, which later callers read without locking. init stacks the stores: file caches
 * wrapped for telemetry, a database cache over the temp files, an optional memory cache, and a
 * MultiCache on top that current_ points to. shutdown gives up the held reference; the destructor
 * then publishes a fallback store before it stops the threads and releases the stores from the
 * outside in. Flags must be loaded before the first call.
 */
#include "storage/zvt_storage.h"

#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/runtime/system_util.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "storage/database.h"
#include "storage/database_lock.h"
#include "storage/destroyed_flag.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/mem_cache.h"
#include "storage/mock_storage_interface.h"
#include "storage/multi_cache.h"
#include "storage/null_cache.h"
#include "storage/pin_manager.h"
#include "storage/sqlite_cache.h"
#include "storage/storage_cleanup.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"
#include "storage/telemetry_cache.h"

// With the defaults, the steps that depend on a size, delay or error count of 0 stay off; only the
// two limits for large database files are active. Settings named MB and MiB are both applied in
// units of 2^20 bytes. The page size setting is in hundredths of a percent: 250 means 2.5 % of
// starts.
ZVT_FFLAG(DebugZvtStorageRemoveCache, false)
ZVT_FFLAG(DebugZvtStorageRemoveAppData, false)
ZVT_FFLAG(DebugZvtStorageNullCache, false)
ZVT_FFLAG(DebugZvtStorageMockCache, false)
ZVT_FFLAG(DebugZvtStorageRemoveDB, false)
ZVT_FFLAG(DebugZvtStorageNoDB, false)
ZVT_FFLAG(DebugZvtStorageFillCache, false)
ZVT_FFLAG(DebugZvtStorageEnableStressTest, false)
ZVT_FFLAG(ZvtStorageTelemetryProtocol, false)
ZVT_FFLAG(ZvtStorageOfflineStorage, false)
ZVT_FFLAG(ZvtStorageUseMemCache, false)
ZVT_FFLAG(ZvtStorageUseTelemetryOnMemCache, false)
ZVT_FFLAG(ZvtStorageUseStdThread, false)
ZVT_FFLAG(ZvtStorageReportDbChecksumEnabled, false)
ZVT_DFFLAG(ZvtStorageReleaseMemoryOnRequest, false)
ZVT_FINT(ZvtStorageSlowInitDelayMS, 0)
ZVT_FINT(ZvtStorageDeleteOldCacheMB, 0)
ZVT_FINT(ZvtStorageMinAvailableDiskSpaceMB, 0)
ZVT_FINT(ZvtStorageRemoveOnInitThresholdMiB, 0)
ZVT_FINT(ZvtStorageRemoveOnInitCleanupMiB, 0)
ZVT_FINT(ZvtStorageRemoveLargeDbThresholdMB, 1024)
ZVT_FINT(ZvtStorageRemoveLargeWalThresholdMB, 128)
ZVT_FINT(ZvtStorageRecreateDbOnPageSizeMismatchHundredthsPercent, 0)
ZVT_DFINT(ZvtStorageDropCacheErrorsThreshold, 0)

namespace ZVT::ZvtStorage {

namespace {

// The pointer every caller gets once the start has ended.
std::atomic<StorageInterface*> g_fastPath{nullptr};
// Set by the first start attempt; written and read under the start-up lock.
bool g_initialised = false;
// The store handed out when the start fails and after shutdown. Never
// destroyed: a caller may still hold its pointer during process exit.
NullCache* g_fallback = nullptr;
// The reference getStorageInterface holds until shutdown, once taken (an
// empty one too); under the lock. Never destroyed: a reference still held
// at exit is not released then.
std::optional<SubsystemHandle<ZvtStorage>>& heldHandle() {
  // Only the pointer is static, so no destructor is registered for the optional. The optional
  // tells "not taken yet" from "taken, but empty".
  static auto* const held = new std::optional<SubsystemHandle<ZvtStorage>>();
  return *held;
}
// Keeps the handler from being registered twice; used only under the start-up lock.
bool g_exitHandlerInstalled = false;
// This flag and the next make each debug removal happen at most once per process.
std::atomic<bool> g_cacheDirRemoved{false};
std::atomic<bool> g_appDataRemoved{false};

TVQ::Mutex& startupMutex() {
  // Built on first use, which comes before the exit handler is registered. The handler locks this
  // mutex, so it has to run before the mutex is destroyed.
  static TVQ::Mutex mutex("ZvtStorageGetStorageInterfaceMutex");
  return mutex;
}

// Sets the destroyed flag at process exit too, for stores that outlive the
// subsystem in static objects.
struct DestroyedFlagAtExit {
  ~DestroyedFlagAtExit() {
    // Logged to show whether the subsystem's destructor had set the flag already. The exit handler
    // is registered later than this object, so it normally runs first.
    const bool previous = ZvtStorage::isDestroyed();
    setDestroyed(true);
    ZVT_STORAGE_LOG(Info,
                    "[DFLog::ZvtStorage] ZvtStorage DestroyedFlag destructor called, setting "
                    "destroyed flag to true. destroyed: {}",
                    previous);
  }
} g_destroyedFlagAtExit;

// Sends the bare code and then a detailed report; does nothing without a reporter. value always
// carries the free disk space, while value2 depends on the caller: a file size, a page size or 0.
// init also uses it to announce that it finished, so the code need not stand for a failure.
void reportInitFailure(StatsReporter* reporter, int32_t code, std::string name, std::string message,
                       uint64_t availableBytes, int64_t value2 = 0) {
  if (reporter == nullptr) return;
  reporter->reportInitCode(code);
  StorageErrorReport report;
  report.name = std::move(name);
  report.message = std::move(message);
  report.code = code;
  report.value = static_cast<int64_t>(availableBytes);
  report.value2 = value2;
  reporter->reportError(report);
}

// Marks a point in the start for the reporter, if the telemetry flag is on and there is a reporter
// at that moment.
void markPhase(const char* text) {
  if (!flagOn(FFlag::ZvtStorageTelemetryProtocol)) return;
  if (StatsReporter* reporter = peekStatsReporter()) reporter->markPhase(text, strlen(text));
}

void exitHandler() { ZvtStorage::shutdown(); }

// Another connection held a lock for longer than the busy timeout: the file
// is in use, not broken.
bool isLockConflict(int rc) {
  // SQLite keeps the primary code in the low 8 bits and details above them. SQLITE_BUSY_SNAPSHOT
  // is 517, and 517 & 0xFF is 5, which is SQLITE_BUSY, so the extended codes match as well.
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// What SQLite says only of a file whose content is no database or a broken
// one; nothing else is grounds to move a database aside.
bool isCorruption(int rc) {
  // Reduced in the same way: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xFF is 11, which is
  // SQLITE_CORRUPT.
  const int primary = rc & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

// Lists the codes that are not failures. A newly added code counts as a failure until it is listed
// here, and then adds to the sum that can make the destructor drop the database.
bool isFailureEventCode(uint32_t code) {
  switch (code) {
    case kEventInitFinished:
    case kEventLowDiskSpace:
    case kEventRenameFailedFirstAttempt:
    case kEventSqliteWalRecovered:
    case kEventSqliteWarning:
    case kEventOversizedDatabaseDeleted:
    case kEventSlowStatement:
    case kEventSlowExec:
    case kEventSlowCheckpoint:
    case kEventEmergencyRemoval:
    case kEventOrphansRemoved:
    case kEventSlowRead:
    case kEventSlowWrite:
    case kEventSlowFileWrite:
    case kEventStrayWalDeleted:
    case kEventDirectoryCreatedBySpaceQuery:
    case kEventWaitedForInit:
    case kEventHitListOverflow:
    case kEventWriteSkippedLowDisk:
    case kEventPageSizeChanged:
    case kEventSlowAllocation:
    case kEventSlowRelease:
      return false;
    default:
      // Values past the end of the table are no event at all, so they are not failures either.
      return code < kStorageEventCodeCount;
  }
}

// Adds up the failure events of the whole process, whichever store raised them. The destructor
// compares the sum with its drop threshold.
uint64_t getFailureEventCount() {
  uint64_t sum = 0;
  for (uint32_t code = 0; code < kStorageEventCodeCount; ++code)
    if (isFailureEventCode(code)) sum += getEventCount(code);
  return sum;
}

// Opens nothing: the stores are built by init, which getStorageInterface calls under the start-up
// lock.
ZvtStorage::ZvtStorage() : Subsystem<ZvtStorage>("ZvtStorage") {}

// Returns a pointer the caller does not own. It is null only while the flags are not loaded; after
// that a start that fails still yields the fallback store. The user name serves only the log.
StorageInterface* ZvtStorage::getStorageInterface(const char* user) {
  // The acquire load pairs with the exchange that publishes the pointer, so a thread that sees the
  // pointer also sees the finished store behind it.
  if (StorageInterface* store = g_fastPath.load(std::memory_order_acquire)) return store;
  const char* userName = user != nullptr ? user : "null";
  // The start is steered by flags, so it must not run before they are loaded. Returning here
  // leaves g_initialised unset, and a later call can still start the storage.
  if (!Flag::areFlagsLoaded()) {
    ZVT_STORAGE_LOG(Critical,
                    "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface called before fast "
                    "flags are loaded by {}",
                    userName);
    return nullptr;
  }

  // Taken before the lock, so that the time logged below includes the wait for another thread's
  // start.
  const double waitStart = Time::now();
  TVQ::UniqueLock<TVQ::Mutex> lock(startupMutex());
  // Another thread may have finished the start while this one waited for the lock. Without the
  // second check this call would go on to the branches below although a store is already
  // published.
  if (StorageInterface* store = g_fastPath.load(std::memory_order_acquire)) {
    ZVT_STORAGE_LOG(Critical,
                    "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface double-checked locking "
                    "succeeded after waiting {:.3f} ms by {}",
                    msSince(waitStart), userName);
    incrementEventCounter(kEventWaitedForInit);
    return store;
  }
  // Created under the lock, so there is only one. It begins as not good, which lets callers tell
  // it from a working store.
  if (g_fallback == nullptr) g_fallback = new NullCache(false);

  StorageInterface* result = nullptr;
  // An earlier attempt began but never published a pointer, for instance because an exception left
  // init. The start is not tried again; the fallback is given out instead.
  if (g_initialised) {
    ZVT_STORAGE_LOG(Critical,
                    "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface initialized but "
                    "interface is not set");
    result = g_fallback;
  } else {
    // Set before the work begins, so an attempt that breaks off halfway still counts as the one
    // attempt.
    g_initialised = true;
    if (flagOn(FFlag::DebugZvtStorageRemoveCache)) {
      ZVT_STORAGE_LOG(Info,
                      "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface removing all "
                      "zvt-storage files from CacheDir");
      // The removals run before init builds a store, so no store of this process has the files
      // open yet.
      if (!g_cacheDirRemoved.exchange(true))
        removeStorageFilesFrom(getStorageLocation(StorageLocation::Cache));
    }
    if (flagOn(FFlag::DebugZvtStorageRemoveAppData)) {
      ZVT_STORAGE_LOG(Info,
                      "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface removing all "
                      "zvt-storage files from AppData");
      if (!g_appDataRemoved.exchange(true))
        removeStorageFilesFrom(getStorageLocation(StorageLocation::AppData));
    }
    if (flagOn(FFlag::DebugZvtStorageNullCache)) {
      ZVT_STORAGE_LOG(Critical,
                      "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface caching is disabled");
      // Here caching is off by choice, so the store calls itself good; as a substitute after a
      // failure it stays not good. This flag wins over the mock flag when both are set.
      g_fallback->setGood(true);
      result = g_fallback;
    } else if (flagOn(FFlag::DebugZvtStorageMockCache)) {
      ZVT_STORAGE_LOG(Critical,
                      "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface using mock interface");
      // Static, so the pointer stays valid after the return.
      static MockStorageInterface mock;
      result = &mock;
    } else {
      std::optional<SubsystemHandle<ZvtStorage>>& held = heldHandle();
      // This reference keeps the subsystem alive until shutdown. An empty handle is kept as well
      // and is not asked for again.
      if (!held) held.emplace(ZvtStorage::get());
      ZvtStorage* instance = held->get();
      if (instance == nullptr) {
        ZVT_STORAGE_LOG(Critical,
                        "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface failed to get "
                        "ZvtStorage subsystem instance");
        result = g_fallback;
      } else {
        const double initStart = Time::now();
        markPhase("zvtstorage_init_begin");
        // The return value is not used, as init returns true on every path. What the start
        // achieved shows in current_ instead.
        instance->init(userName);
        instance->started_.store(true, std::memory_order_release);
        markPhase("zvtstorage_init_end");
        ZVT_STORAGE_LOG(Info,
                        "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface init completed in "
                        "{:.3f} ms",
                        msSince(initStart));
        if (!instance->current_) {
          ZVT_STORAGE_LOG(Critical,
                          "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface failed to get "
                          "cache interface");
          result = g_fallback;
        } else {
          // Points into the subsystem, which goes on owning the store. The destructor replaces the
          // published pointer before it releases the store.
          result = instance->current_.get();
          ZVT_STORAGE_LOG(Info,
                          "[DFLog::ZvtStorage] ZvtStorage::getStorageInterface initialized cache "
                          "interface: {}",
                          result->name());
        }
      }
      // Installed after init, so that it runs before the destructors of the
      // function-local statics the start made (exit handlers and static
      // destructors run in the reverse order of their registration).
      if (!g_exitHandlerInstalled) {
        // Reached only on the path that takes a handle; the null and mock choices have none to
        // release at exit.
        g_exitHandlerInstalled = true;
        std::atexit(&exitHandler);
      }
    }
  }
  // The fallback is published too. From here on every call takes the fast path and the start is
  // never repeated.
  g_fastPath.exchange(result, std::memory_order_acq_rel);
  return result;
}

// Gives up the held reference; the subsystem is destroyed now if that was the last one. Later
// callers then get the fallback, since the destructor publishes it and g_initialised stays set.
void ZvtStorage::shutdown() {
  std::optional<SubsystemHandle<ZvtStorage>> handle;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(startupMutex());
    // Leaves the held slot empty, so a second call, such as the exit handler after an explicit
    // shutdown, finds nothing to release.
    handle.swap(heldHandle());
  }
  // Outside the lock: the destructor asks for the store once more.
  handle.reset();
}

// Tells that a start has ended, not that it worked: it is true for the fallback as well, and stays
// true after shutdown.
bool ZvtStorage::isInitialized() { return g_fastPath.load(std::memory_order_acquire) != nullptr; }

// The full qualification picks the namespace function. Without it the name would find this member,
// which would call itself.
bool ZvtStorage::isDestroyed() { return ::ZVT::ZvtStorage::isDestroyed(); }

// Starts the storage if needed and returns the interface for this owner, the same object on each
// call. The pointer belongs to the map and is valid until the destructor clears it. Null means
// that flags are not loaded, offline storage is off, or the subsystem or its store is gone.
OfflineStorageInterface* ZvtStorage::getOfflineStorageInterface(const OwnerKey& owner) {
  if (getStorageInterface("unspecified") == nullptr) return nullptr;
  // Held for the whole call, so the instance cannot be destroyed while its map is in use.
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ZvtStorage* instance = handle.get();
  if (instance == nullptr || !flagOn(FFlag::ZvtStorageOfflineStorage)) return nullptr;
  // The destructor clears the map and drops the pin manager under the same mutex.
  TVQ::UniqueLock<TVQ::Mutex> lock(instance->offlineMutex_);
  if (!instance->current_) return nullptr;
  // Adds an empty slot for a new owner, filled just below. The pin manager handed to the interface
  // can be null, as init drops one that did not open.
  std::shared_ptr<OfflineStorageInterface>& slot = instance->offlineInterfaces_[owner];
  if (!slot)
    slot =
        std::make_shared<OfflineStorageInterface>(instance->current_, instance->pinManager_, owner);
  return slot.get();
}

// Only asks for a cleanup: true means the request was recorded and the worker woken, not that
// memory has been released.
bool ZvtStorage::requestCleanup() {
  if (!Flag::areFlagsLoaded() || !DFFlag::ZvtStorageReleaseMemoryOnRequest.get()) return false;
  if (!isInitialized()) return false;
  SubsystemHandle<ZvtStorage> handle = ZvtStorage::tryGet();
  ZvtStorage* instance = handle.get();
  // Refuses when there is no database to clean or the destructor has already told the worker to
  // stop.
  if (instance == nullptr || !instance->hasDatabase_.load() || instance->stopRequested_.load())
    return false;
  // A copy of its own keeps the condition alive until the notification has been sent.
  std::shared_ptr<TVQ::Condition> event = instance->cleanupEvent_;
  if (!event) return false;
  // Stored before the notification, so that the thread it wakes finds the request.
  instance->cleanupRequested_.store(true, std::memory_order_release);
  event->notifyAll();
  return true;
}

// Builds one file store, or returns null after reporting why not. kind is 0 for temp, 1 for perm
// and 2 for session_scoped; it indexes the name table directly and must stay in that range.
std::shared_ptr<FileCache> ZvtStorage::createFileCache(int kind, const std::string& directory,
                                                       StatsReporter* reporter,
                                                       uint32_t failureCode,
                                                       uint64_t availableBytes) {
  static const char* const kKindNames[] = {"temp", "perm", "session_scoped"};
  const char* kindName = kKindNames[kind];
  // A missing path is reported under its own code instead of failureCode, and no store is
  // attempted.
  if (directory.empty()) {
    reportInitFailure(reporter, kEventEmptyDirectoryPath, std::string(), std::string(),
                      availableBytes);
    return nullptr;
  }
  // The two switches are set for temp and perm respectively; a session-scoped store gets neither.
  auto store = std::make_shared<FileCache>(directory, kindName, kind == 0, kind == 1);
  if (store->isGood()) return store;
  ZVT_STORAGE_LOG(Critical,
                  "[DFLog::ZvtStorage] ZvtStorage::init Failed to initialize the {} file cache",
                  kindName);
  incrementEventCounter(failureCode);
  reportInitFailure(reporter, static_cast<int32_t>(failureCode), std::string(store->name()),
                    store->getLastError(), availableBytes);
  return nullptr;
}

// Opens the database store, or returns null after counting and reporting the failure. openCode
// tells init what to do next: it holds SQLite's code if the open failed, and stays SQLITE_OK if
// the database opened but its open count could not be raised. In that last case init neither tries
// again nor moves the files.
std::shared_ptr<SqliteCache> ZvtStorage::createSqliteCache(
    const std::string& path, std::shared_ptr<StorageInterface> external, uint32_t failureCode,
    uint64_t availableBytes, StatsReporter* reporter, int* openCode) {
  *openCode = SQLITE_OK;
  // Left empty when there is no pin manager. Otherwise the check holds its own reference, so the
  // pin manager lives at least as long as the check does.
  PinnedKeyCheck pinned;
  if (std::shared_ptr<PinManager> pins = pinManager_)
    pinned = [pins](const StorageKey& key) { return pins->isPinned(key); };
  auto store = std::make_shared<SqliteCache>(path, std::move(external), std::move(pinned));
  uint32_t code = failureCode;
  if (store->isGood()) {
    if (store->incrementOpenCount()) return store;
    ZVT_STORAGE_LOG(Critical,
                    "[DFLog::ZvtStorage] ZvtStorage::init dbCache failed to increment db open "
                    "count");
    code = kEventOpenCountIncrementFailed;
  } else {
    *openCode = store->openErrorCode();
    ZVT_STORAGE_LOG(Critical,
                    "[DFLog::ZvtStorage] Failed to initialize the cache database. Path: {}, "
                    "Size: {} bytes, rc: {}, error: {}",
                    path, getFileSize(path), *openCode, store->getLastError());
  }
  incrementEventCounter(code);
  reportInitFailure(reporter, static_cast<int32_t>(code), "SqliteCache", store->getLastError(),
                    availableBytes, getFileSize(path));
  // The failed store goes out of scope here, so init does not hold it open when it tries again or
  // moves the files.
  return nullptr;
}

// Removes the database when it or its WAL is over its limit. Returns true only if the removal ran;
// if another process has the files open, they stay and nothing is reported.
bool ZvtStorage::removeLargeDatabaseFiles(const std::string& directory, int64_t dbSize,
                                          int64_t walSize, uint64_t availableBytes) {
  // Rounded down to whole MiB and compared strictly. With the default limit of 1024, a file one
  // byte short of 1025 MiB still counts as 1024 and is kept, and one of 1025 MiB is removed.
  const int64_t dbMiB = dbSize >> 20;
  const int64_t walMiB = walSize >> 20;
  const bool dbTooBig = dbMiB > FInt::ZvtStorageRemoveLargeDbThresholdMB.get();
  const bool walTooBig = walMiB > FInt::ZvtStorageRemoveLargeWalThresholdMB.get();
  if (!dbTooBig && !walTooBig) return false;
  if (!removeDatabaseFilesIfAlone(directory)) return false;
  // If both files are too big, the log line names the database; the report below carries both
  // results.
  if (dbTooBig)
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] Removing large db file. (db size: {} MiB, wal size: {} "
                    "MiB)",
                    dbMiB, walMiB);
  else
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] Removing large wal file. (db size: {} MiB, wal size: {} "
                    "MiB)",
                    dbMiB, walMiB);
  incrementEventCounter(kEventOversizedDatabaseDeleted);
  StorageErrorReport report;
  report.message = fmt::format("db: {} bytes, wal: {} bytes, dbTooBig: {}, walTooBig: {}", dbSize,
                               walSize, dbTooBig ? "true" : "false", walTooBig ? "true" : "false");
  report.code = kEventOversizedDatabaseDeleted;
  report.value = static_cast<int64_t>(availableBytes);
  report.value2 = dbSize;
  reportStorageError(std::move(report));
  return true;
}

// Deletes the files only while no other process uses the database. True means the removal was run,
// not that each file is known to be gone. It needs dbUseLock_, so it returns false when init ended
// before creating that.
bool ZvtStorage::removeDatabaseFilesIfAlone(const std::string& directory) {
  if (dbUseLock_ && dbUseLock_->whileAlone([&] { removeDatabaseFiles(directory); })) return true;
  ZVT_STORAGE_LOG(Warning,
                  "[DFLog::ZvtStorage] Database files kept: another process has them open. "
                  "Folder: {}",
                  directory);
  return false;
}

// Runs once, called under the start-up lock. current_ improves step by step, from a store that
// keeps nothing to the file stores and then to the file stores with the database, so an early
// return leaves the best stage reached.
bool ZvtStorage::init(const char* user) {
  const double start = Time::now();
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] ZvtStorage::init [BEGIN] pid: {}, user: {}",
                  SystemUtil::getProcessId(), user != nullptr ? user : "null");
  // One reference for the whole start, so that a host cannot swap it
  // midway.
  const std::shared_ptr<StatsReporter> reporterRef = getStatsReporter();
  StatsReporter* reporter = reporterRef.get();
  if (reporter == nullptr)
    ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] ZvtStorage::init called without statsReporter");

  if (FInt::ZvtStorageSlowInitDelayMS.get() > 0) {
    ZVT_STORAGE_LOG(Info,
                    "[DFLog::ZvtStorage] ZvtStorage::init artificially slowing down "
                    "initialization by {} ms",
                    FInt::ZvtStorageSlowInitDelayMS.get());
    Time::sleep(FInt::ZvtStorageSlowInitDelayMS.get() / 1000.0);
  }

  // Comes first, so that the early returns below still leave a store that answers calls, and one
  // that calls itself good.
  current_ = std::make_shared<NullCache>(true);

  const std::string dbDirectory = getDatabaseDirectory();
  if (dbDirectory.empty()) {
    incrementEventCounter(kEventEmptyDirectoryPath);
    reportInitFailure(reporter, kEventEmptyDirectoryPath, std::string(), "dbDirPath", 0);
    return true;
  }
  // Taken before anything of the database is looked at: from here on no
  // other process moves or removes the files under this one.
  dbUseLock_ = std::make_unique<DatabaseUseLock>(
      dbDirectory, std::max(FInt::SQLiteBusyTimeoutMs.get(), 0) / 1000.0);
  // The reset is noted only if the files were really given up for removal; files kept for another
  // process do not count.
  if (flagOn(FFlag::DebugZvtStorageRemoveDB) && removeDatabaseFilesIfAlone(dbDirectory))
    storageReset_ = true;

  // Measured once, after the debug removal. The later reports carry this figure even if the steps
  // below free more space.
  const uint64_t availableBytes = getAvailableDiskSpace(dbDirectory, "init");
  const uint64_t availableMiB = availableBytes >> 20;
  // Needs both settings. With a minimum of 0 the unsigned comparison can never be true. A negative
  // setting is raised to 0 first, as the cast would otherwise turn it into a huge limit.
  if (FInt::ZvtStorageDeleteOldCacheMB.get() > 0 &&
      availableBytes <
          uint64_t(std::max(0, FInt::ZvtStorageMinAvailableDiskSpaceMB.get())) * kMiB) {
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] Available disk space of {} MiB is below the minimum "
                    "threshold of {} MiB. Deleting {} MiB from the old http cache.",
                    availableMiB, FInt::ZvtStorageMinAvailableDiskSpaceMB.get(),
                    FInt::ZvtStorageDeleteOldCacheMB.get());
    removeOldCache(getStorageLocation(StorageLocation::OldCache),
                   int64_t{FInt::ZvtStorageDeleteOldCacheMB.get()} << 20);
  }
  // Same pattern for the temp file store: an amount to free and a limit above 0 are both required.
  const uint64_t removeThreshold =
      uint64_t(std::max(0, FInt::ZvtStorageRemoveOnInitThresholdMiB.get())) * kMiB;
  if (FInt::ZvtStorageRemoveOnInitCleanupMiB.get() > 0 && availableBytes < removeThreshold) {
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] Available disk space of {} MiB is below the threshold "
                    "of {} MiB. Removing {} MiB from the file cache.",
                    availableMiB, FInt::ZvtStorageRemoveOnInitThresholdMiB.get(),
                    FInt::ZvtStorageRemoveOnInitCleanupMiB.get());
    const std::string fileCacheDirectory = getFileCacheDirectory();
    freeTempFileSpace(fileCacheDirectory,
                      int64_t{FInt::ZvtStorageRemoveOnInitCleanupMiB.get()} << 20);
    // Measured again to see whether enough was freed. A shortfall is only logged; the start goes
    // on.
    const uint64_t after = getAvailableDiskSpace(fileCacheDirectory, "cleanupOnInit");
    if (after < removeThreshold)
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] Failed to free enough space on disk. Available space "
                      "is still {} MiB",
                      after >> 20);
  }

  // The three file stores are all or nothing. If one cannot be created, init returns with the
  // NullCache in place, and neither the database nor the cleanup thread is started.
  permFileCache_ = createFileCache(1, getPermanentFileCacheDirectory(), reporter,
                                   kEventPermFileCacheCreateFailed, availableBytes);
  if (!permFileCache_) return true;
  timedPermFileCache_ = std::make_shared<TelemetryCache>(permFileCache_, reporterRef);
  tempFileCache_ = createFileCache(0, getFileCacheDirectory(), reporter,
                                   kEventTempFileCacheCreateFailed, availableBytes);
  if (!tempFileCache_) return true;
  timedTempFileCache_ = std::make_shared<TelemetryCache>(tempFileCache_, reporterRef);
  sessionFileCache_ = createFileCache(2, getSessionScopedDirectory(), reporter,
                                      kEventSessionFileCacheCreateFailed, availableBytes);
  if (!sessionFileCache_) return true;
  timedSessionFileCache_ = std::make_shared<TelemetryCache>(sessionFileCache_, reporterRef);

  // The destructor makes the same call, so session-scoped data is cleaned at both ends of a run,
  // and a run that ended without the destructor is made up for here.
  Utils::cleanUpSessionScopedDataSafe(true, false, "init");

  composed_ = std::make_shared<MultiCache>(timedTempFileCache_, timedPermFileCache_,
                                           timedSessionFileCache_);
  // From here on callers can use the file stores even when the database
  // cannot be opened.
  current_ = composed_;

  // Stays at -2 when the database is switched off, so the init report shows that the files were
  // not looked at.
  int64_t dbSize = -2;
  int64_t walSize = -2;
  bool largeFilesRemoved = false;
  if (!flagOn(FFlag::DebugZvtStorageNoDB)) {
    const std::string dbPath = dbDirectory + "/" + kDatabaseFileName;
    const std::string walPath = dbPath + "-wal";
    // Taken before a removal, so the init report shows the sizes that were found rather than those
    // left afterwards.
    dbSize = getFileSize(dbPath);
    walSize = getFileSize(walPath);
    largeFilesRemoved = removeLargeDatabaseFiles(dbDirectory, dbSize, walSize, availableBytes);
    // If the files were not too large, a WAL next to a missing or empty database is removed: it
    // holds changes to a database that is not there.
    if (largeFilesRemoved) {
      storageReset_ = true;
    } else if (dbSize < 1 && walSize > 0 && removeDatabaseFilesIfAlone(dbDirectory)) {
      ZVT_STORAGE_LOG(Warning,
                      "[DFLog::ZvtStorage] Removed stray WAL file of size {} bytes since DB file "
                      "is missing. Path: {}",
                      walSize, walPath);
      storageReset_ = true;
      incrementEventCounter(kEventStrayWalDeleted);
      reportInitFailure(
          reporter, kEventStrayWalDeleted, std::string(),
          fmt::format("Wal file size: {} bytes, DB file size: {} bytes", walSize, dbSize),
          availableBytes, dbSize);
    }

    // The pin manager has to come before the database store, because createSqliteCache builds the
    // pin check from it.
    if (flagOn(FFlag::ZvtStorageOfflineStorage)) {
      const std::string pinsPath = dbDirectory + "/" + kPinDatabaseFileName;
      pinManager_ = std::make_shared<PinManager>(pinsPath);
      if (!pinManager_->isGood()) {
        ZVT_STORAGE_LOG(Critical,
                        "[DFLog::ZvtStorage] Failed to initialize the pin manager database. Path: "
                        "{}",
                        pinsPath);
        incrementEventCounter(kEventPinDatabaseOpenFailed);
        reportInitFailure(reporter, kEventPinDatabaseOpenFailed, "PinManager",
                          pinManager_->getLastError(), availableBytes);
        // The start goes on without pins: the database store gets an empty check.
        pinManager_.reset();
      }
    }

    int openCode = SQLITE_OK;
    sqliteCache_ = createSqliteCache(dbPath, timedTempFileCache_, kEventSqliteOpenFailed,
                                     availableBytes, reporter, &openCode);
    // A database another process kept locked past the busy timeout (both
    // setting up a new file, say) is in use, not broken: open it again.
    if (!sqliteCache_ && isLockConflict(openCode)) {
      // One more try, which overwrites openCode, so the corruption test below judges the latest
      // attempt.
      sqliteCache_ = createSqliteCache(dbPath, timedTempFileCache_, kEventSqliteOpenFailed,
                                       availableBytes, reporter, &openCode);
    }
    if (!sqliteCache_ && isCorruption(openCode)) {
      // Moved aside rather than removed, and only when no other process
      // has it open; otherwise this run does without the database.
      bool moved = false;
      // Two separate answers: alone tells whether the callback ran at all, moved whether the files
      // could be renamed. The log line tells the three outcomes apart.
      const bool alone = dbUseLock_ && dbUseLock_->whileAlone(
                                           [&] { moved = moveDatabaseFilesAside(dbDirectory); });
      ZVT_STORAGE_LOG(Critical,
                      "[DFLog::ZvtStorage] The database is not readable (rc: {}): {}. Path: {}",
                      openCode,
                      !alone  ? "kept, another process has it open"
                      : moved ? "moved aside"
                              : "could not be moved aside",
                      dbPath);
      // Only after a successful move does the open find a free path and create a new database.
      // Otherwise sqliteCache_ stays null and the file stores serve alone.
      if (moved) {
        storageReset_ = true;
        sqliteCache_ =
            createSqliteCache(dbPath, timedTempFileCache_, kEventSqliteOpenFailedAfterReset,
                              availableBytes, reporter, &openCode);
      }
    }

    const int32_t desiredPageSize = FInt::SQLitePageSizeBytes.get();
    // Rolls 0 to 9999 against the setting. At 250 the rolls 0 to 249 pass, which is 2.5 %; at 0
    // none does, and at 10000 all do. So the costly recreation can be spread over part of the
    // starts.
    if (Random::getGlobalUInt32() % 10000 <
            static_cast<uint32_t>(
                std::max(0, FInt::ZvtStorageRecreateDbOnPageSizeMismatchHundredthsPercent.get())) &&
        sqliteCache_ && desiredPageSize > 0) {
      const int64_t pageSize = sqliteCache_->getPageSize();
      if (pageSize != desiredPageSize) {
        ZVT_STORAGE_LOG(Critical,
                        "[DFLog::ZvtStorage] DB page size {} != desired {}, removing and "
                        "recreating the database. Path: {}",
                        pageSize, desiredPageSize, dbPath);
        // Closes this process's own connection before the files are removed. No wrapper around the
        // store exists yet, so this is the reference that counts.
        sqliteCache_.reset();
        if (removeDatabaseFilesIfAlone(dbDirectory)) {
          storageReset_ = true;
          incrementEventCounter(kEventPageSizeChanged);
          reportInitFailure(reporter, kEventPageSizeChanged, "SqliteCache",
                            fmt::format("page size {} != desired {}", pageSize, desiredPageSize),
                            availableBytes, pageSize);
        }
        // Opened again whether or not the files were removed. If another process kept them in use,
        // the old database comes back with its old page size.
        int reopenCode = SQLITE_OK;
        sqliteCache_ =
            createSqliteCache(dbPath, timedTempFileCache_, kEventSqliteOpenFailedAfterReset,
                              availableBytes, reporter, &reopenCode);
      }
    }

    // The database store takes the place of the temp file store in the MultiCache. The temp files
    // stay in use underneath it, as they were handed to createSqliteCache as its external store.
    if (sqliteCache_) {
      timedSqliteCache_ = std::make_shared<TelemetryCache>(sqliteCache_, reporterRef);
      if (flagOn(FFlag::ZvtStorageUseMemCache)) {
        // The memory cache sits in front of the timed database store, so the database telemetry
        // sees only the calls the memory cache passes on.
        memCache_ = std::make_shared<MemCache>(timedSqliteCache_);
        if (flagOn(FFlag::ZvtStorageUseTelemetryOnMemCache)) {
          timedMemCache_ = std::make_shared<TelemetryCache>(memCache_, reporterRef);
          composed_ = std::make_shared<MultiCache>(timedMemCache_, timedPermFileCache_,
                                                   timedSessionFileCache_);
        } else {
          composed_ =
              std::make_shared<MultiCache>(memCache_, timedPermFileCache_, timedSessionFileCache_);
        }
      } else {
        composed_ = std::make_shared<MultiCache>(timedSqliteCache_, timedPermFileCache_,
                                                 timedSessionFileCache_);
      }
    }
  }

  // Without a database this is still the MultiCache made of the file stores alone.
  current_ = composed_;
  // Started after the store members have their final values, so the thread does not see them
  // change during the start.
  startCleanupThread();
  if (flagOn(FFlag::DebugZvtStorageFillCache)) fillCache();
  if (flagOn(FFlag::DebugZvtStorageEnableStressTest))
    stressThread_ = std::thread([this] { stressTest(); });

  InitStats stats;
  stats.name = std::string(current_->name());
  stats.elapsedMs = msSince(start);
  stats.storageReset = storageReset_;
  stats.availableBytes = availableBytes;
  stats.dbFileSize = dbSize;
  stats.walFileSize = walSize;
  stats.largeFilesRemoved = largeFilesRemoved;
  stats.totalPhysicalMemory = getTotalPhysicalMemoryCached();
  // Without a database these fields keep their defaults.
  if (sqliteCache_) {
    stats.dbOpenCount = sqliteCache_->getOpenCount();
    stats.databaseSize = sqliteCache_->getDatabaseSize();
    stats.pageSize = sqliteCache_->getPageSize();
    if (flagOn(FFlag::ZvtStorageReportDbChecksumEnabled))
      stats.checksumVerification = sqliteCache_->isChecksumVerificationEnabled();
  }
  if (reporter != nullptr) {
    reporter->reportInit(stats);
    // Sent through the failure helper although it marks success; isFailureEventCode leaves this
    // code out of the error sum.
    reportInitFailure(reporter, kEventInitFinished, stats.name, std::string(), availableBytes);
  }
  ZVT_STORAGE_LOG(Critical,
                  "[DFLog::ZvtStorage] ZvtStorage::init [DONE] name: {}, duration: {:.3f} ms, "
                  "dbOpenCount: {}, dbFileSize: {:.3f} MiB",
                  stats.name, stats.elapsedMs, stats.dbOpenCount,
                  static_cast<double>(stats.databaseSize) / 1048576.0);
  return true;
}

// The order matters: publish the fallback, stop the threads, release the stores, and only then
// touch the files they had open.
ZvtStorage::~ZvtStorage() {
  ZVT_STORAGE_LOG(Critical, "[DFLog::ZvtStorage] ZvtStorage::~ZvtStorage [shutdown] {}",
                  isDestroyed());
  getStorageInterface("shutdown");

  const double start = Time::now();
  // Set before the stores go, so that size queries through TelemetryCache answer 0 instead of
  // reaching a store that is being taken down.
  setDestroyed(true);
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(startupMutex());
    if (g_fallback == nullptr) g_fallback = new NullCache(false);
    // From here on new callers get the fallback and no longer a pointer to the stores released
    // below.
    g_fastPath.exchange(g_fallback, std::memory_order_acq_rel);
  }
  // Set before the wake-up, so that the thread sees the request to stop. All joins come before the
  // resets, since the threads work with the members released there.
  stopRequested_.store(true, std::memory_order_release);
  if (cleanupEvent_) cleanupEvent_->notifyAll();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  if (stressThread_.joinable()) stressThread_.join();
  if (stdCleanupThread_.joinable()) stdCleanupThread_.join();
  {
    // The offline interfaces hold references to current_, so they have to go first or the stores
    // would outlive the resets below.
    TVQ::UniqueLock<TVQ::Mutex> lock(offlineMutex_);
    offlineInterfaces_.clear();
    pinManager_.reset();
  }

  // From the outermost wrapper inwards, so that each store is no longer held by its wrapper when
  // its own member is reset. The database store goes before the temp file store, which it uses for
  // external data.
  current_.reset();
  composed_.reset();
  timedMemCache_.reset();
  memCache_.reset();
  timedSqliteCache_.reset();
  sqliteCache_.reset();
  timedTempFileCache_.reset();
  tempFileCache_.reset();
  timedPermFileCache_.reset();
  permFileCache_.reset();
  timedSessionFileCache_.reset();
  sessionFileCache_.reset();

  // Read after the stores are closed, so errors raised while closing count as well.
  const uint64_t errors = getFailureEventCount();
  const int32_t threshold = DFInt::ZvtStorageDropCacheErrorsThreshold.get();
  // A threshold of 0 switches this off, and the comparison is strict: with a threshold of 10, ten
  // errors keep the database and eleven drop it.
  if (threshold > 0 && errors > static_cast<uint64_t>(threshold)) {
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] ZvtStorage::~ZvtStorage dropping cache due to too many "
                    "errors: {} > {}",
                    errors, threshold);
    // Possible only here: this process's connection is closed by now, and dbUseLock_, which the
    // removal needs, is released just after.
    removeDatabaseFilesIfAlone(getDatabaseDirectory());
  }
  dbUseLock_.reset();
  Utils::cleanUpSessionScopedDataSafe(true, false, "shutdown");
  ZVT_STORAGE_LOG(Info,
                  "[DFLog::ZvtStorage] ZvtStorage::~ZvtStorage [END] pid: {}, elapsed: {:.3f} ms, "
                  "errors: {}",
                  SystemUtil::getProcessId(), msSince(start), errors);
}

}  // namespace ZVT::ZvtStorage
