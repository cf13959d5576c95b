// Where the content store keeps its files, and the file-system functions
// that the storage subsystem, its cleanup thread and the stores share:
// locations, the storage id file, sizes and free space with their error
// counting, and the removals. Every folder made here is private (0700).
// Nothing here throws, and everything may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/time.h"
#include "storage/storage_category.h"

ZVT_DECLARE_FINT(ZvtStorageDBLocation)
ZVT_DECLARE_FINT(ZvtStorageFCLocation)
ZVT_DECLARE_FINT(ZvtStorageFCPermLocation)
ZVT_DECLARE_DFINT(ZvtStorageLowDiskSpaceMB)
ZVT_DECLARE_DFINT(ZvtStorageAvailableSpaceErrorMaxCount)
ZVT_DECLARE_DFINT(ZvtStorageNumSessionScopedDataRemovedPerIter)
ZVT_DECLARE_DFFLAG(ZvtStorageRemoveOldCacheYield)
ZVT_DECLARE_DFFLAG(ZvtStorageRemoveFileCacheYield)

namespace ZVT::ZvtStorage {

enum class StorageLocation : int32_t {
  OldCache = 0,  // the cache folder's "http" (the sub-name is ignored)
  AppData = 1,   // the user's data folder
  Cache = 2,     // the cache folder
  Temp = 3,      // the per-user temporary root
};

// File names of the store.
inline constexpr const char* kDatabaseFileName = "zvt-storage.db";
inline constexpr const char* kPinDatabaseFileName = "zvt-storage-pins.db";
inline constexpr const char* kFileCacheFolderName = "zvt-storage";
inline constexpr const char* kSessionScopedFolderName = "zvt-storage-sc";
inline constexpr const char* kIdFileName = "zvt-storage.id";
inline constexpr const char* kOldCacheFolderName = "http";
// The one file of the old HTTP cache that is always kept.
inline constexpr const char* kOldCacheKeptFileName = "5a7643b1f0e94c2d8e13b6a09d27fc54";

// The location joined with `subName` when given; empty (with an error line)
// when the base is empty, the location unknown or the query failed.
std::string getStorageLocation(StorageLocation location, const char* subName = nullptr);

std::string getDatabaseDirectory();
std::string getFileCacheDirectory();
std::string getPermanentFileCacheDirectory();
// AppData/"zvt-storage-sc"/<this process's id>.
std::string getSessionScopedDirectory();
std::string getIdFilePath();

// -1 for an empty path or on error.
int64_t getFileSize(const std::string& path);
// Free bytes of the path's volume for unprivileged users; all ones when
// unknown (an empty path or a failed query), which callers never take as
// low. A missing folder is created first. `caller` tags the error report.
uint64_t getAvailableDiskSpace(const std::string& path, const char* caller);
uint64_t getCacheDirectoryAvailableSpace();

// The 8-byte id of this installation's store; 0 when there is none.
uint64_t getStorageId();
// The id, writing a new random one first when there is none.
uint64_t getOrCreateStorageId();

// Removes the database and its side files in `directory`; the last
// removal's result, false for an empty directory.
bool removeDatabaseFiles(const std::string& directory);
// Removes the stores' folders, id file and database files in `directory`.
void removeStorageFilesFrom(const std::string& directory);
// Removes files under `path`, one from `budget` each, stopping when it
// reaches 0 (a negative budget is unlimited), then `path` itself when it is
// empty by then.
void removeTree(const std::string& path, int64_t& budget);
// Frees `bytesToFree` bytes of the old HTTP cache (everything when 0) but
// its one kept file.
void removeOldCache(const std::string& directory, int64_t bytesToFree);
// Empties whole "00" to "ff" subfolders of a file store, in random order,
// until `bytesToFree` bytes are gone; the bytes freed.
int64_t freeTempFileSpace(const std::string& directory, int64_t bytesToFree);

struct Utils {
  // Removes session-scoped stores: this process's own unless
  // `skipCurrentProcess`, those of processes that no longer run unless
  // `skipOrphanedProcesses`.
  static void cleanUpSessionScopedDataSafe(bool skipOrphanedProcesses, bool skipCurrentProcess,
                                           const char* caller);
};

// Measured once per process.
uint64_t getTotalPhysicalMemoryCached();

// The categories 0 to 45 of priority Permanent or SessionScoped, Permanent,
// SessionScoped, ascending.
std::vector<StorageCategory> getPermanentAndSessionScopedCategories();
std::vector<StorageCategory> getPermanentCategories();
std::vector<StorageCategory> getSessionScopedCategories();

// Milliseconds from `start` (a Time::now() reading, in seconds) to now.
inline double msSince(double start) { return (Time::now() - start) * 1000.0; }

}  // namespace ZVT::ZvtStorage
