/*
 * Turns a storage location into a concrete folder and does the file work there: sizes, free space,
 * the id file and the removals. Paths come from baseOf through getStorageLocation, and an empty
 * string stands for a location that could not be found; the functions that take a path check for
 * it before they touch the disk. Failures come back as values (-1, 0, all ones or false), some
 * with a log line, and a failed free-space query also raises a counter and sends a limited number
 * of reports. The removals are bounded by a count of files or by an amount of bytes, so a large
 * store can be cleared over several calls. The session sweep ties these together: it spends one
 * budget on this process's own store first and on those of ended processes after that.
 */
#include "storage/storage_utils.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/random.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "platform/files/file_open.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_log.h"

// The three location flags use the numbers of StorageLocation, but each getter tests for one value
// and takes its default for the rest. ZvtStorageDBLocation at 2, for example, gives the cache
// folder just as 0 does.
ZVT_FINT(ZvtStorageDBLocation, 0)
ZVT_FINT(ZvtStorageFCLocation, 0)
ZVT_FINT(ZvtStorageFCPermLocation, 0)
ZVT_DFINT(ZvtStorageLowDiskSpaceMB, 200)
ZVT_DFINT(ZvtStorageAvailableSpaceErrorMaxCount, 10)
ZVT_DFINT(ZvtStorageNumSessionScopedDataRemovedPerIter, 10000)
ZVT_DFFLAG(ZvtStorageRemoveOldCacheYield, false)
ZVT_DFFLAG(ZvtStorageRemoveFileCacheYield, false)

namespace ZVT::ZvtStorage {

namespace bfs = boost::filesystem;
using FileSystem::ErrorCode;
using FileSystem::Path;

namespace {

// With all bits set, a comparison of the form "less than the limit" is false for an unknown amount
// without a special case.
constexpr uint64_t kUnknownSpace = ~uint64_t{0};
// The order matters: removeDatabaseFiles returns the result for the last name here, the "-shm"
// file.
constexpr const char* kDatabaseSideFiles[] = {"zvt-storage.db", "zvt-storage.db-journal",
                                              "zvt-storage.db-wal", "zvt-storage.db-shm"};

// The user folder comes with a trailing "/"; the store's paths are joined
// and compared without it.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop stops at one character, so "/" stays "/" and does not turn into the empty string that
  // means no location.
  return path;
}

// An empty base has to stay empty. Joined with a name it would become a relative path, and files
// would land in the working directory.
std::string joined(const std::string& base, const char* name) {
  if (base.empty()) return {};
  return (Path(base) / name).string();
}

// The entry's own type: a symbolic link is never followed, so that no
// removal reaches outside the tree it was given.
bfs::file_type entryType(const bfs::directory_entry& entry) {
  // The error code is not looked at: a failed query gives a type that is neither directory_file
  // nor regular_file. removeTree then unlinks the entry without descending, and the session sweep
  // skips it.
  ErrorCode ec;
  return entry.symlink_status(ec).type();
}

// The folder queries can fail in two ways, by throwing or by returning an empty path. Each case
// turns both into a log line and an empty string, so callers have a single thing to check.
std::string baseOf(StorageLocation location) {
  switch (location) {
    case StorageLocation::OldCache: {
      std::string base;
      try {
        base = FileSystem::getCacheDirectory(true);
      } catch (const std::exception& e) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get old cache directory: {}",
                        e.what());
        return {};
      }
      if (base.empty()) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Old cache directory path does not exist");
        return {};
      }
      return joined(base, kOldCacheFolderName);
    }
    case StorageLocation::AppData: {
      std::string base;
      try {
        base = FileSystem::getUserDirectory(true, FileSystem::kUserDirectoryData);
      } catch (const std::exception& e) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get AppData directory: {}", e.what());
        return {};
      }
      if (base.empty()) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] AppData directory path does not exist");
        return {};
      }
      return withoutTrailingSlash(std::move(base));
    }
    case StorageLocation::Cache: {
      std::string base;
      try {
        base = FileSystem::getCacheDirectory(true);
      } catch (const std::exception& e) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get cache directory: {}", e.what());
        return {};
      }
      if (base.empty()) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Cache directory path does not exist");
        return {};
      }
      return base;
    }
    case StorageLocation::Temp: {
      std::string base;
      try {
        base = FileSystem::getTempRoot();
      } catch (const std::exception& e) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get temporary directory path: {}",
                        e.what());
        return {};
      } catch (...) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get temporary directory path");
        return {};
      }
      if (base.empty()) {
        ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get temporary directory path");
        return {};
      }
      return base;
    }
  }
  // Reached for a number that is no enumerator, such as 7 cast to StorageLocation.
  return {};
}

// The process id does not change for the process's life.
int processId() {
  static const int pid = ZVT::SystemUtil::getProcessId();
  return pid;
}

void yieldToKernel() { TVQ::this_thread::yield(1); }

}  // namespace

std::string getStorageLocation(StorageLocation location, const char* subName) {
  const std::string base = baseOf(location);
  if (base.empty()) return {};
  // OldCache already ends in its own folder name, so a sub-name is dropped; for the others null
  // and "" both mean the base itself.
  if (location == StorageLocation::OldCache || subName == nullptr || subName[0] == '\0')
    return base;
  return joined(base, subName);
}

std::string getDatabaseDirectory() {
  return getStorageLocation(FInt::ZvtStorageDBLocation.get() == 1 ? StorageLocation::AppData
                                                                  : StorageLocation::Cache);
}

std::string getFileCacheDirectory() {
  return getStorageLocation(
      FInt::ZvtStorageFCLocation.get() == 1 ? StorageLocation::AppData : StorageLocation::Cache,
      kFileCacheFolderName);
}

std::string getPermanentFileCacheDirectory() {
  // The test is for 2 here and for 1 in getFileCacheDirectory, because the defaults differ:
  // permanent files stay in AppData unless moved. With this flag at 2 and ZvtStorageFCLocation at
  // 0, both functions return the same folder.
  return getStorageLocation(
      FInt::ZvtStorageFCPermLocation.get() == 2 ? StorageLocation::Cache : StorageLocation::AppData,
      kFileCacheFolderName);
}

std::string getSessionScopedDirectory() {
  const std::string root = getStorageLocation(StorageLocation::AppData, kSessionScopedFolderName);
  if (root.empty()) return {};
  // The folder name is the process id in decimal. cleanUpSessionScopedDataSafe parses it back in
  // base 10 to find the owner, so the two must change together.
  return (Path(root) / std::to_string(processId())).string();
}

std::string getIdFilePath() { return getStorageLocation(StorageLocation::AppData, kIdFileName); }

// Failure is -1 and not 0, which keeps it apart from a file that is really empty.
int64_t getFileSize(const std::string& path) {
  if (path.empty()) return -1;
  ErrorCode ec;
  const uint64_t size = FileSystem::fileSize(Path(path), ec);
  if (ec) {
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] Failed to get file size for path {}: {}", path,
                    ec.message());
    return -1;
  }
  return static_cast<int64_t>(size);
}

uint64_t getAvailableDiskSpace(const std::string& path, const char* caller) {
  if (path.empty()) return kUnknownSpace;
  ErrorCode ec;
  // This is false for a missing path, for a regular file and for a failed check alike, and the
  // folder is made in each of these cases. The space query needs an existing path to name the
  // volume.
  if (!FileSystem::isDirectory(Path(path), ec)) {
    // Errors are left to the query below, which reports them.
    platform::makePrivateFolders(path);
    incrementEventCounter(kEventDirectoryCreatedBySpaceQuery);
  }
  // An error left by the folder check must not be mistaken for one of the space query.
  ec.clear();
  const uint64_t available = FileSystem::availableSpaceBytes(Path(path), ec);
  if (!ec) {
    // The default of 200 gives 200 * 1024 * 1024 = 209,715,200 bytes. The value is widened to 64
    // bits before the multiplication, which would overflow 32 bits from 2,048 MiB on. Zero or a
    // negative value turns the low-space count off.
    const int32_t lowMB = DFInt::ZvtStorageLowDiskSpaceMB.get();
    if (lowMB > 0 && available < static_cast<uint64_t>(lowMB) * 1024 * 1024)
      incrementEventCounter(kEventLowDiskSpace);
    return available;
  }
  const std::string message = ec.message();
  ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to get available disk space for path {}: {}",
                  path, message);
  const uint32_t count = incrementEventCounter(kEventAvailableSpaceFailed);
  const int32_t maxCount = DFInt::ZvtStorageAvailableSpaceErrorMaxCount.get();
  // The count includes the failure at hand, so with a limit of 10 the first ten are reported and
  // the eleventh is just logged and counted. Comparing as signed 64-bit numbers lets a negative
  // limit mean no reports; as unsigned numbers it would be a huge limit.
  if (static_cast<int64_t>(count) <= maxCount && peekStatsReporter() != nullptr) {
    StorageErrorReport report;
    report.message =
        fmt::format("Error: {}, Path: {}, Caller: {}", message, path, caller ? caller : "null");
    report.code = kEventAvailableSpaceFailed;
    report.value = -1;
    report.count = count;
    reportStorageError(std::move(report));
  }
  return kUnknownSpace;
}

uint64_t getCacheDirectoryAvailableSpace() {
  const std::string cache = getStorageLocation(StorageLocation::Cache);
  if (cache.empty()) return kUnknownSpace;
  return getAvailableDiskSpace(cache, "default");
}

// The file holds the raw eight bytes in the machine's byte order. A shorter file counts as no id,
// so getOrCreateStorageId will replace it.
uint64_t getStorageId() {
  const std::string path = getIdFilePath();
  if (path.empty()) return 0;
  std::FILE* file = ZVT::openFileForRead(path);
  if (file == nullptr) return 0;
  uint64_t id = 0;
  const size_t got = std::fread(&id, 1, sizeof(id), file);
  std::fclose(file);
  return got == sizeof(id) ? id : 0;
}

uint64_t getOrCreateStorageId() {
  if (const uint64_t id = getStorageId(); id != 0) return id;
  const std::string path = getIdFilePath();
  if (path.empty()) return 0;
  // The id is written to a private file of this process and renamed over
  // the id file, so that no reader, here or in another instance, ever sees
  // a partial id, and an interrupted write leaves the old file as it was.
  const std::string staging = path + ".tmp-" + std::to_string(processId());
  platform::makePrivateFolders(Path(path).parent_path().string());
  ErrorCode ec;
  // A staging file left by an earlier process with the same id would make the exclusive creation
  // below fail.
  FileSystem::remove(Path(staging), ec);
  std::FILE* file = ZVT::createFileExclusive(Path(staging));
  if (file == nullptr) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to create id file {}", path);
    return 0;
  }
  const uint64_t id = Random::getGlobalUInt64();
  const bool written = std::fwrite(&id, 1, sizeof(id), file) == sizeof(id);
  if (!written) ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to write to id file {}", path);
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up here after a
  // write that seemed to work. The rename waits for both results.
  const bool closed = std::fclose(file) == 0;
  if (!closed) ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to close id file {}", path);
  if (written && closed) {
    FileSystem::rename(Path(staging), Path(path), ec);
    if (ec) ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Failed to write to id file {}", path);
  }
  ec.clear();
  // After a successful rename the staging name is gone and this finds nothing; after a failure it
  // clears the leftover.
  FileSystem::remove(Path(staging), ec);
  // The answer is read back from the file, not taken from the generated value: an id that was not
  // stored is not returned, and one that another process has put there is.
  return getStorageId();
}

bool removeDatabaseFiles(const std::string& directory) {
  if (directory.empty()) return false;
  bool removed = false;
  for (const char* name : kDatabaseSideFiles) {
    ErrorCode ec;
    // A missing file does not stop the loop. With only the database and its "-wal" present, both
    // go and the result is still false, as there was no "-shm" to remove.
    removed = FileSystem::remove(Path(directory) / name, ec);
  }
  return removed;
}

void removeStorageFilesFrom(const std::string& directory) {
  if (directory.empty()) return;
  // The session-scoped folder and the pin database are not listed and stay in place.
  const char* names[] = {kFileCacheFolderName,     kIdFileName,          "zvt-storage.db",
                         "zvt-storage.db-journal", "zvt-storage.db-wal", "zvt-storage.db-shm"};
  for (const char* name : names) {
    ErrorCode ec;
    FileSystem::removeAll(Path(directory) / name, ec);
  }
}

// Goes depth first and shares `budget` by reference with its recursive calls, so a limit reached
// deep in the tree stops the outer loops too. Five files with a budget of 3 leave two files and
// the folders above them; a later call can carry on from there.
void removeTree(const std::string& path, int64_t& budget) {
  if (path.empty()) return;
  ErrorCode ec;
  const bfs::file_type type = bfs::symlink_status(Path(path), ec).type();
  if (ec || type == bfs::file_not_found) return;
  if (type != bfs::directory_file) {
    // A file (or a link, never followed) given as the tree: one removal.
    if (budget == 0) return;
    FileSystem::remove(Path(path), ec);
    if (budget > 0) --budget;
    return;
  }
  for (bfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (budget == 0) break;
    const Path entry(it->path());
    if (entryType(*it) == bfs::directory_file) {
      removeTree(entry.string(), budget);
    } else {
      ErrorCode removeError;
      FileSystem::remove(entry, removeError);
      // Attempts are counted, so a file that cannot be removed uses up budget as well. A negative
      // budget is left unchanged and never gets to 0.
      if (budget > 0) --budget;
    }
  }
  // Folders cost nothing: an empty one goes even when the budget is 0.
  ErrorCode removeError;
  FileSystem::remove(Path(path), removeError);  // fails while something is left
}

void removeOldCache(const std::string& directory, int64_t bytesToFree) {
  if (directory.empty()) return;
  // Paths of one or two characters, such as "/" or "/a", are refused before anything in them is
  // removed.
  if (directory.size() <= 2) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] removeOldCache: cache directory path is too short: {}",
                    directory);
    return;
  }
  int64_t remaining = bytesToFree;
  uint32_t removals = 0;
  ErrorCode ec;
  for (bfs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    // The check comes before each entry, so the last file may free more than was asked. For 3 MiB
    // and files of 2 MiB, `remaining` goes from 3 to 1 to -1 MiB, and two files go.
    if (bytesToFree > 0 && remaining < 1) break;
    const Path entry(it->path());
    if (entry.filename().string() == kOldCacheKeptFileName) continue;
    if (bytesToFree > 0) {
      // With an amount to free, folders and links are passed over, since their size would not tell
      // what their removal frees.
      if (entryType(*it) != bfs::regular_file) continue;
      ErrorCode sizeError;
      const uint64_t size = FileSystem::fileSize(entry, sizeError);
      if (sizeError) continue;
      remaining -= static_cast<int64_t>(size);
    }
    ErrorCode removeError;
    FileSystem::remove(entry, removeError);
    if (flagOn(DFFlag::ZvtStorageRemoveOldCacheYield) && ++removals % 50 == 0) yieldToKernel();
  }
}

// Works through the 256 subfolders in a shuffled order and stops between folders, never inside
// one, so it can free more than asked: 1,500 bytes wanted from folders of 2,000 bytes each empties
// one and returns 2,000.
int64_t freeTempFileSpace(const std::string& directory, int64_t bytesToFree) {
  if (directory.empty() || bytesToFree <= 0) return 0;
  std::array<int, 256> order;
  for (int i = 0; i < 256; ++i) order[i] = i;
  Random random(Random::getGlobalUInt64() ^ static_cast<uint64_t>(Time::now()));
  // Each slot from the back swaps with one drawn at or before it. Swapping keeps `order` a
  // permutation, so no folder is visited twice.
  for (int i = 255; i > 0; --i)
    std::swap(order[i], order[static_cast<size_t>(random.nextInRange(0, i))]);

  int64_t total = 0;
  int64_t remaining = bytesToFree;
  for (const int n : order) {
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] Removing temp files in subdirectory {:02x} to free up "
                    "space. Bytes removed: {}. Bytes left: {}",
                    n, total, remaining);
    // Two lower-case hex digits: 60 gives "3c". A missing folder sets `ec`, the loop below does
    // not run, and the pass goes on with 0 bytes freed.
    const std::string folder = (Path(directory) / fmt::format("{:02x}", n)).string();
    int64_t freed = 0;
    ErrorCode ec;
    for (bfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().string();
      // The size has to be read before the file is gone; a failed read gives -1, which is not
      // added.
      const int64_t size = getFileSize(entry);
      ErrorCode removeError;
      FileSystem::remove(Path(entry), removeError);
      if (size > 0) freed += size;
    }
    ZVT_STORAGE_LOG(Verbose,
                    "[DFLog::ZvtStorage] Finished removing temp files in subdirectory {:02x}. "
                    "Freed up {} bytes",
                    n, freed);
    if (flagOn(DFFlag::ZvtStorageRemoveFileCacheYield)) yieldToKernel();
    total += freed;
    remaining -= freed;
    if (remaining <= 0) break;
  }
  return total;
}

void Utils::cleanUpSessionScopedDataSafe(bool skipOrphanedProcesses, bool skipCurrentProcess,
                                         const char* caller) {
  const double start = Time::now();
  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] Utils::cleanUpSessionScopedDataSafe. "
                  "skipOrphanedProcesses: {}, skipCurrentProcess: {}, caller: {}",
                  skipOrphanedProcesses ? 1 : 0, skipCurrentProcess ? 1 : 0,
                  caller ? caller : "null");
  // One budget serves the whole call. What this process's own store uses up is no longer there for
  // the ended ones, whose remaining files wait for a later call.
  int64_t budget = DFInt::ZvtStorageNumSessionScopedDataRemovedPerIter.get();

  if (!skipCurrentProcess) {
    const std::string own = getSessionScopedDirectory();
    if (!own.empty()) {
      removeTree(own, budget);
      ErrorCode ec;
      FileSystem::remove(Path(own), ec);
    }
  }

  if (!skipOrphanedProcesses) {
    const std::vector<int> running = SystemUtil::getRunningInstances();
    // Ids are held in 64 bits, the type the folder names are parsed into, so that a very long
    // number cannot wrap round to the id of a running process.
    std::unordered_set<int64_t> alive(running.begin(), running.end());
    // This process's own store is in use whatever the instance list says.
    alive.insert(processId());
    const std::string root = getStorageLocation(StorageLocation::AppData, kSessionScopedFolderName);
    ErrorCode ec;
    if (!root.empty()) {
      for (bfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (entryType(*it) != bfs::directory_file) continue;
        const std::string name = it->path().filename().string();
        int64_t pid = 0;
        // A folder whose name is no number has no known owner, so it is logged and left alone.
        if (!parseSignedInteger(StringSlice(name), 10, pid)) {
          ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] Error parsing file name pid, path: {}",
                          it->path().string());
          continue;
        }
        if (alive.count(pid) == 0) removeTree(it->path().string(), budget);
      }
    }
  }

  ZVT_STORAGE_LOG(Verbose,
                  "[DFLog::ZvtStorage] Utils::cleanUpSessionScopedDataSafe. elapsed: {:.3f} ms",
                  (Time::now() - start) * 1000.0);
}

uint64_t getTotalPhysicalMemoryCached() {
  // A negative result is raised to 0 before the cast, which would otherwise turn -1 into an
  // enormous amount of memory.
  static const uint64_t total =
      static_cast<uint64_t>(std::max<int64_t>(0, SystemUtil::getTotalPhysicalMemory()));
  return total;
}

namespace {

// Walks the category numbers upwards, which makes the result ascending, and asks `keep` about each
// one's priority. The reserved 23 is a starting capacity and not a limit.
template <typename Keep>
std::vector<StorageCategory> categoriesWhere(Keep keep) {
  std::vector<StorageCategory> result;
  result.reserve(23);
  for (uint32_t i = 0; i < kStorageCategoryCount; ++i) {
    const StorageCategory category = safeIntToStorageCategory(i);
    if (keep(getStoragePriority(category))) result.push_back(category);
  }
  return result;
}

}  // namespace

std::vector<StorageCategory> getPermanentAndSessionScopedCategories() {
  return categoriesWhere([](StoragePriority p) {
    return p == StoragePriority::Permanent || p == StoragePriority::SessionScoped;
  });
}

std::vector<StorageCategory> getPermanentCategories() {
  return categoriesWhere([](StoragePriority p) { return p == StoragePriority::Permanent; });
}

std::vector<StorageCategory> getSessionScopedCategories() {
  return categoriesWhere([](StoragePriority p) { return p == StoragePriority::SessionScoped; });
}

}  // namespace ZVT::ZvtStorage
