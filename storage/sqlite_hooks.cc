/*
 * Supplies SQLite with an allocator, a set of mutexes and an error callback, and turns what they
 * observe into event counters, log lines and reports. Each allocation carries its size in a header
 * before the block, which lets free, realloc and size queries work from a bare pointer. The
 * exported memory functions set the thread's memory category and then call helpers that assume it
 * is set. An error passes through logging, counting, optional disk cleaning, sampling and a
 * per-group cap before it is reported, and the later steps can be skipped. Blocks and mutexes made
 * by another implementation must not reach these functions.
 */
#include "storage/sqlite_hooks.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/statement.h"
#include "storage/storage_utils.h"

// Errors and warnings of SQLite and of this layer are written by default.
ZVT_DFLOG(SQLite, 6, 3)

ZVT_DFINT(SQLiteSlowMallocThresholdUs, 0)
ZVT_DFINT(SQLiteSlowFreeThresholdUs, 0)
ZVT_DFINT(SQLiteThrottleErrorsHundredthsPercent, 0)
ZVT_DFINT(SQLiteThrottleCorruptErrorsMax, 10)
ZVT_DFINT(SQLiteThrottleDiskFullErrorsMax, 10)
ZVT_DFINT(SQLiteThrottleIOErrorsMax, 20)
ZVT_DFINT(SQLiteThrottleGenericErrorsMax, 5)
ZVT_DFINT(SQLiteDiskFullCleanMB, 0)

#define ZVT_SQLITE_LOG(severity, ...) \
  FLOG_FMT(DFLog::SQLite, ::FLog::LogSeverity::severity, __VA_ARGS__)

namespace ZVT::ZvtStorage {

namespace {

// Registered at static initialisation, before any SQLite call can allocate.
const uint32_t g_sqliteCategory = Memory::registerCategory("SQLite", 0);

// The header holds the requested size as a uint64_t. Its length is a multiple of kAlignment, so
// the pointer handed to SQLite stays 8-byte aligned, as SQLite requires of its allocator.
constexpr size_t kHeaderBytes = 8;
constexpr size_t kAlignment = 8;

// Charges the calling thread's allocations to "SQLite" and restores the
// previous category on every way out.
class SqliteCategory {
 public:
  SqliteCategory() : previous_(Memory::setCurrentCategory(g_sqliteCategory)) {}
  ~SqliteCategory() { Memory::setCurrentCategory(previous_); }
  SqliteCategory(const SqliteCategory&) = delete;
  SqliteCategory& operator=(const SqliteCategory&) = delete;

 private:
  uint32_t previous_;
};

// Valid only for a non-null pointer that came from mallocInCategory; callers check for null first.
void* headerOf(void* pointer) { return static_cast<char*>(pointer) - kHeaderBytes; }

uint64_t storedSize(void* pointer) {
  uint64_t size = 0;
  std::memcpy(&size, headerOf(pointer), sizeof(size));
  return size;
}

// Expects the caller to hold a SqliteCategory. A request for 100 bytes allocates 108, stores 100
// in the first 8 and returns the address after them.
void* mallocInCategory(int size) {
  if (size <= 0) return nullptr;
  // The threshold is read once, so a flag change during the call cannot pair a start time of 0
  // with a later clock reading. At 0 or below the clock is not read at all.
  const int32_t slowUs = DFInt::SQLiteSlowMallocThresholdUs.get();
  const double start = slowUs > 0 ? Time::now() : 0;
  void* block =
      Memory::allocateAlignedNothrow(static_cast<size_t>(size) + kHeaderBytes, kAlignment);
  // Time is in seconds and the threshold in microseconds, hence the factor 1e6. This comes before
  // the null check, so a slow failed attempt counts too.
  if (slowUs > 0 && (Time::now() - start) * 1e6 >= slowUs)
    incrementEventCounter(kEventSlowAllocation);
  // Failure is passed back as null, not as an exception, because SQLite is C code and turns a null
  // block into SQLITE_NOMEM.
  if (block == nullptr) {
    ZVT_SQLITE_LOG(Critical, "[DFLog::SQLite] mem_methods_malloc: out of memory {}", size);
    return nullptr;
  }
  const uint64_t header = static_cast<uint64_t>(static_cast<uint32_t>(size));
  std::memcpy(block, &header, sizeof(header));
  return static_cast<char*>(block) + kHeaderBytes;
}

// Also expects the category to be set. The address to release is that of the header, not the one
// SQLite holds.
void freeInCategory(void* pointer) {
  if (pointer == nullptr) return;
  const int32_t slowUs = DFInt::SQLiteSlowFreeThresholdUs.get();
  const double start = slowUs > 0 ? Time::now() : 0;
  Memory::deallocateAligned(headerOf(pointer));
  if (slowUs > 0 && (Time::now() - start) * 1e6 >= slowUs) incrementEventCounter(kEventSlowRelease);
}

// --- Mutexes ---------------------------------------------------------------------

constexpr int kStaticMutexCount = 12;
constexpr const char* kMutexName = "SqliteGuard";

// SQLite's static mutex types 2 to 13; built at static initialisation and
// destroyed in reverse order at exit, so they outlive every SQLite call.
TVQ::RecursiveMutex g_staticMutexes[kStaticMutexCount] = {
    TVQ::RecursiveMutex(kMutexName), TVQ::RecursiveMutex(kMutexName),
    TVQ::RecursiveMutex(kMutexName), TVQ::RecursiveMutex(kMutexName),
    TVQ::RecursiveMutex(kMutexName), TVQ::RecursiveMutex(kMutexName),
    TVQ::RecursiveMutex(kMutexName), TVQ::RecursiveMutex(kMutexName),
    TVQ::RecursiveMutex(kMutexName), TVQ::RecursiveMutex(kMutexName),
    TVQ::RecursiveMutex(kMutexName), TVQ::RecursiveMutex(kMutexName),
};

TVQ::RecursiveMutex* asMutex(sqlite3_mutex* mutex) {
  return reinterpret_cast<TVQ::RecursiveMutex*>(mutex);
}

// Tells by address whether a mutex lies in the static table, so that mutexFree never deletes an
// array element.
bool isStaticMutex(const TVQ::RecursiveMutex* mutex) {
  return mutex >= &g_staticMutexes[0] && mutex < &g_staticMutexes[kStaticMutexCount];
}

// Setup and teardown have nothing to do, because the static table lives as long as the process and
// the other mutexes are made one at a time.
int mutexInit() { return SQLITE_OK; }
int mutexEnd() { return SQLITE_OK; }

sqlite3_mutex* mutexAlloc(int type) {
  // Both dynamic types get a recursive mutex. SQLite does not require SQLITE_MUTEX_FAST to be
  // recursive, so the stronger kind serves for both. A failed allocation yields null.
  if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) {
    SqliteCategory category;
    return reinterpret_cast<sqlite3_mutex*>(new (std::nothrow) TVQ::RecursiveMutex(kMutexName));
  }
  // A type beyond the table is no mutex SQLite knows: none rather than a
  // read past the array.
  if (type < 2 || type - 2 >= kStaticMutexCount) return nullptr;
  // Static types start at 2, so type 2 takes slot 0 and type 13 takes slot 11. The same type
  // yields the same mutex on each call.
  return reinterpret_cast<sqlite3_mutex*>(&g_staticMutexes[type - 2]);
}

void mutexFree(sqlite3_mutex* mutex) {
  TVQ::RecursiveMutex* recursive = asMutex(mutex);
  if (recursive == nullptr || isStaticMutex(recursive)) return;
  SqliteCategory category;
  delete recursive;
}

// There is no null check in these three, as SQLite filters out null mutexes before it calls the
// methods.
void mutexEnter(sqlite3_mutex* mutex) { asMutex(mutex)->lock(); }
int mutexTry(sqlite3_mutex* mutex) { return asMutex(mutex)->tryLock() ? SQLITE_OK : SQLITE_BUSY; }
void mutexLeave(sqlite3_mutex* mutex) { asMutex(mutex)->unlock(); }

// The last two entries are xMutexHeld and xMutexNotheld, which SQLite uses only inside its
// assert() checks.
const sqlite3_mutex_methods g_mutexMethods = {
    mutexInit, mutexEnd, mutexAlloc, mutexFree, mutexEnter, mutexTry, mutexLeave, nullptr, nullptr,
};

// The order must match SQLite's record. The final null is the argument SQLite passes to the init
// and shutdown methods.
const sqlite3_mem_methods g_memMethods = {
    mem_methods_malloc,  mem_methods_free, mem_methods_realloc,  mem_methods_size,
    mem_methods_roundup, mem_methods_init, mem_methods_shutdown, nullptr,
};

// --- Error log -------------------------------------------------------------------

enum class ErrorGroup { kNone, kGeneric, kIo, kCorrupt, kDiskFull };

// Says how one result code is handled: which event it raises, and which group's cap limits its
// reports. kNone means no cap.
struct CodeMapping {
  uint32_t counter;
  ErrorGroup group;
  // Stops the handling after the log line and the counter, so the event is never reported.
  bool countOnly;
};

// Compares the full extended code, not just its primary byte. An extended code without a case of
// its own goes to default, even if its primary code is listed, and is then reported without a cap.
CodeMapping mapCode(int code) {
  switch (code) {
    case SQLITE_ERROR:
      return {kEventSqliteGenericError, ErrorGroup::kGeneric, false};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_BUSY_RECOVERY:
      return {kEventSqliteBusy, ErrorGroup::kNone, false};
    case SQLITE_NOMEM:
      return {kEventSqliteOutOfMemory, ErrorGroup::kNone, false};
    case SQLITE_IOERR:
    case SQLITE_IOERR_SHMSIZE:
      return {kEventSqliteIoError, ErrorGroup::kIo, false};
    case SQLITE_CORRUPT:
    case SQLITE_CORRUPT_INDEX:
    case SQLITE_IOERR_DATA:
      return {kEventSqliteCorrupt, ErrorGroup::kCorrupt, false};
    // Failed syncs, truncations and shared-memory mappings are grouped with a full disk, so they
    // too can trigger the cleaning in sqliteErrorLog.
    case SQLITE_FULL:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_MMAP:
      return {kEventSqliteDiskFull, ErrorGroup::kDiskFull, false};
    case SQLITE_MISUSE:
      return {kEventSqliteMisuse, ErrorGroup::kNone, false};
    case SQLITE_WARNING:
      return {kEventSqliteWarning, ErrorGroup::kNone, false};
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
      return {kEventSqliteReadError, ErrorGroup::kIo, false};
    case SQLITE_IOERR_WRITE:
      return {kEventSqliteWriteError, ErrorGroup::kIo, false};
    case SQLITE_NOTICE_RECOVER_WAL:
      return {kEventSqliteWalRecovered, ErrorGroup::kNone, true};
    default:
      return {kEventSqliteOtherError, ErrorGroup::kNone, false};
  }
}

// Process-wide tallies, one per capped group, shared by all threads that raise errors. They keep
// rising after the cap is reached. Relaxed order is enough, since no other data is published
// through them.
std::atomic<int64_t> g_corruptReports{0};
std::atomic<int64_t> g_diskFullReports{0};
std::atomic<int64_t> g_ioReports{0};
std::atomic<int64_t> g_genericReports{0};

}  // namespace

uint32_t getSqliteMemoryCategory() { return g_sqliteCategory; }

const sqlite3_mem_methods* getSqliteMemMethods() { return &g_memMethods; }
const sqlite3_mutex_methods* getSqliteMutexMethods() { return &g_mutexMethods; }

void* mem_methods_malloc(int size) {
  SqliteCategory category;
  return mallocInCategory(size);
}

void mem_methods_free(void* pointer) {
  SqliteCategory category;
  freeInCategory(pointer);
}

// Keeps the block when it is already large enough, otherwise allocates, copies and frees. One
// category scope covers all the steps.
void* mem_methods_realloc(void* pointer, int size) {
  SqliteCategory category;
  if (size <= 0) {
    // SQLite never asks for a negative size; treating it as 0 frees rather
    // than reading it as a huge unsigned request.
    freeInCategory(pointer);
    return nullptr;
  }
  if (pointer == nullptr) return mallocInCategory(size);
  const int32_t stored = static_cast<int32_t>(storedSize(pointer));
  // The header is left alone here, so a block of 100 bytes cut to 10 still has size 100 and can
  // later grow back to 100 in place.
  if (stored >= size) return pointer;
  void* grown = mallocInCategory(size);
  // The old block is neither freed nor changed, so SQLite can go on using it after a failed
  // growth.
  if (grown == nullptr) return nullptr;
  // Only the old size is copied; going from 100 to 5000 copies 100 bytes and leaves the rest
  // uninitialised.
  std::memcpy(grown, pointer, static_cast<size_t>(static_cast<uint32_t>(stored)));
  freeInCategory(pointer);
  return grown;
}

int mem_methods_size(void* pointer) {
  if (pointer == nullptr) return 0;
  return static_cast<int>(static_cast<uint32_t>(storedSize(pointer)));
}

// Rounds up to a multiple of 8: 9 becomes 16 & ~7 = 16, and 100 becomes 107 & ~7 = 104.
int mem_methods_roundup(int size) { return (size + 7) & ~7; }

int mem_methods_init(void* appData) {
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] mem_methods_init: {}", appData);
  return SQLITE_OK;
}

void mem_methods_shutdown(void* appData) {
  ZVT_SQLITE_LOG(Debug, "[DFLog::SQLite] mem_methods_shutdown: {}", appData);
}

void sqliteErrorLog(void* /*argument*/, int code, const char* message) {
  const char* text = message != nullptr ? message : "";
  ZVT_SQLITE_LOG(Error, "[DFLog::SQLite] sqlite3_error_log: {} - {}", code, text);
  const CodeMapping mapping = mapCode(code);
  const uint32_t count = incrementEventCounter(mapping.counter);
  if (mapping.countOnly) return;

  if (mapping.group == ErrorGroup::kDiskFull) {
    const int32_t cleanMB = DFInt::SQLiteDiskFullCleanMB.get();
    if (cleanMB > 0) {
      const std::string directory = getFileCacheDirectory();
      // The factor is widened before multiplying, because 2048 MB is already 2147483648 bytes, one
      // more than an int32_t can hold.
      if (!directory.empty()) freeTempFileSpace(directory, int64_t{cleanMB} * 1048576);
    }
  }

  const int32_t sample = DFInt::SQLiteThrottleErrorsHundredthsPercent.get();
  // A value of 0 turns sampling off. Errors dropped here are already logged and counted, and they
  // do not use up their group's cap.
  if (sample > 0 && Random::getGlobalUInt32() % 10000 > static_cast<uint32_t>(sample)) return;

  std::string report = std::to_string(code) + " - " + text + " - count: " + std::to_string(count);

  std::atomic<int64_t>* reports = nullptr;
  int32_t max = 0;
  const char* label = nullptr;
  switch (mapping.group) {
    case ErrorGroup::kCorrupt:
      reports = &g_corruptReports;
      max = DFInt::SQLiteThrottleCorruptErrorsMax.get();
      label = " - corruptCounter: ";
      break;
    case ErrorGroup::kDiskFull:
      reports = &g_diskFullReports;
      max = DFInt::SQLiteThrottleDiskFullErrorsMax.get();
      label = " - diskFullCounter: ";
      break;
    case ErrorGroup::kIo:
      reports = &g_ioReports;
      max = DFInt::SQLiteThrottleIOErrorsMax.get();
      label = " - ioErrorCounter: ";
      break;
    case ErrorGroup::kGeneric:
      reports = &g_genericReports;
      max = DFInt::SQLiteThrottleGenericErrorsMax.get();
      label = " - genericErrorCounter: ";
      break;
    case ErrorGroup::kNone:
      break;
  }
  if (reports != nullptr) {
    // fetch_add gives each thread its own number. With a cap of 5, the previous values 0 to 4 pass
    // and are labelled 1 to 5, and 5 is the first to return. A cap of 0 stops the whole group.
    const int64_t before = reports->fetch_add(1, std::memory_order_relaxed);
    if (before >= max) return;
    report += label + std::to_string(before + 1);
  }

  // Without a reporter the disk-space query and the record would be wasted work.
  if (peekStatsReporter() == nullptr) return;
  const std::string directory = getDatabaseDirectory();
  StorageErrorReport error;
  error.name = "sqlite3_error_log";
  error.message = std::move(report);
  // code carries the event counter's number, while resultCode below carries SQLite's own code.
  error.code = static_cast<int32_t>(mapping.counter);
  // -1 marks free space as unknown when there is no database directory.
  error.value = directory.empty()
                    ? -1
                    : static_cast<int64_t>(getAvailableDiskSpace(directory, "sqlite3_error_log"));
  error.value2 = 0;
  error.elapsedMs = 0;
  error.count = count;
  error.resultCode = code;
  reportStorageError(std::move(error));
}

}  // namespace ZVT::ZvtStorage
