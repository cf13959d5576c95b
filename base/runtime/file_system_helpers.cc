/*
 * Builds the user and log folder paths, and walks folders to size, list, clear or cull them.
 * Folders are created through createPrivateDirectories or getCacheDirectory, and the exceptions of
 * the latter are caught here and become an empty result or an early return. The walks mostly use
 * error codes and report trouble as counts or log entries. Culling runs on its own thread, which
 * is joined before the call returns, so settings and callback can be borrowed by reference.
 */
#include "base/runtime/file_system_helpers.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <queue>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/data/temp_file.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/system_util.h"
#include "base/tasks/thread.h"

ZVT_FFLAG(FileCullingNonThrowingDirectoryIncrement, false)
ZVT_DFINT(CacheDirectoryExceptionInfluxHundredthsPercentage, 0)
ZVT_DFLOG(FileCulling, 0, 3)

namespace ZVT::FileSystem {

namespace {

namespace bfs = boost::filesystem;

// Allocated once and not freed, so the name stays usable while statics are being destroyed at
// exit.
std::string& userFolderName() {
  static std::string* const name = new std::string("Zorvat");
  return *name;
}

// Drops the error code: the callers here only choose between the path and a fallback.
bool makePrivateDirectories(const std::string& path) {
  ErrorCode ec;
  return createPrivateDirectories(path, ec);
}

void logCullingError(const std::string& folder, const bfs::filesystem_error& e) {
  FLOG_FMT(DFLog::FileCulling, FLog::LogSeverity::Error,
           "[DFLog::FileCulling] Error: FileSystem {} \"{}\", {}", e.what(), folder,
           e.code().message());
}

// The size is remembered so that a later eviction can add to bytesRemoved without asking the disk
// again.
struct KeptFile {
  int64_t time;
  std::string path;
  uint64_t size;
};
// priority_queue puts its greatest element on top, so the comparison is reversed: of times 100 and
// 200, 100 is on top and is the first to be evicted.
struct OldestOnTop {
  bool operator()(const KeptFile& a, const KeptFile& b) const { return a.time > b.time; }
};

// Applies the age limit first and the count limit to what is left, in a single pass. The queue
// holds at most maxFileCount files, the newest seen so far. With a limit of 3 and times 10, 20,
// 30, 15, 12, the file of time 15 pushes out 10, and 12 is then removed at once because the oldest
// kept is 15.
void cullFolder(const std::string& folder, const FileCullingSettings& settings,
                FileCullingStats* stats) {
  // The days are widened before the multiplication so that it is done in 64 bits. Seven days put
  // the cutoff 604800 seconds before now, and a file exactly on the cutoff is removed.
  const int64_t cutoff =
      static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(settings.maxAgeDays) * 86400;
  ErrorCode ec;
  if (folder.empty() || !exists(Path(folder), ec)) return;

  std::priority_queue<KeptFile, std::vector<KeptFile>, OldestOnTop> kept;
  auto removeFile = [&](const std::string& path, uint64_t size) {
    ErrorCode removeError;
    // A remove that returns false without an error also counts as a failed removal.
    if (remove(Path(path), removeError) && !removeError)
      stats->bytesRemoved += size;
    else
      ++stats->failedRemovals;
  };

  ErrorCode iterationError;
  bfs::directory_iterator it(folder, iterationError);
  uint64_t handled = 0;
  // Read once, and only when the flags are loaded, so the way of advancing cannot change in the
  // middle of a walk.
  const bool nonThrowing =
      Flag::areFlagsLoaded() && FFlag::FileCullingNonThrowingDirectoryIncrement.get();
  while (!iterationError && it != bfs::directory_iterator()) {
    ++stats->entriesVisited;
    try {
      const bfs::path entry = it->path();
      ErrorCode typeError;
      // status follows symbolic links, so a link to a folder is skipped like a folder.
      const bfs::file_status status = it->status(typeError);
      const bool filtered =
          settings.extensionFilter &&
          !StringSlice(entry.extension().string()).endsWithInsensitive(settings.extension);
      if (!filtered && !typeError && status.type() != bfs::directory_file) {
        ErrorCode sizeError, timeError;
        const uint64_t size = fileSize(Path(entry), sizeError);
        // Counts every file that passes the filter and has a readable size, including those
        // removed further down.
        if (!sizeError) stats->totalBytes += size;
        const int64_t time = static_cast<int64_t>(lastWriteTime(Path(entry), timeError));
        if (sizeError || timeError || time <= cutoff) {
          removeFile(entry.string(), sizeError ? 0 : size);
        } else if (settings.maxFileCount >= 0) {
          // The limit is known not to be negative here; otherwise the cast would turn -1 into a
          // huge count.
          if (kept.size() < static_cast<size_t>(settings.maxFileCount)) {
            kept.push({time, entry.string(), size});
          } else if (kept.empty() || kept.top().time >= time) {
            // The empty test covers a limit of 0, where there is no top to look at and each file
            // that passed the age test goes. On equal times the file already kept stays.
            removeFile(entry.string(), size);
          } else {
            // Removal comes before pop because the path is passed by reference from the top
            // element.
            removeFile(kept.top().path, kept.top().size);
            kept.pop();
            kept.push({time, entry.string(), size});
          }
        }
      }
    } catch (const bfs::filesystem_error& e) {
      // Trouble with one entry is logged and the walk goes on, since the step to the next entry is
      // outside this try block.
      logCullingError(folder, e);
    }
    ++handled;
    // An interval below 2 yields after every entry and also keeps 0 out of the modulo. With 5, the
    // yields come after entries 5, 10, 15 and so on.
    if (settings.yieldInterval < 2 || handled % static_cast<uint64_t>(settings.yieldInterval) == 0)
      TVQ::this_thread::yield();
    if (nonThrowing) {
      it.increment(iterationError);
    } else {
      try {
        ++it;
      } catch (const bfs::filesystem_error& e) {
        // Both ways of advancing leave their error in iterationError, which ends the loop and is
        // logged once below.
        iterationError = e.code();
      }
    }
  }
  if (iterationError)
    FLOG_FMT(DFLog::FileCulling, FLog::LogSeverity::Error,
             "[DFLog::FileCulling] Error: FileSystem directory iteration stopped \"{}\", {}",
             folder, iterationError.message());
}

}  // namespace

void setUserFolderName(std::string&& name) { userFolderName() = std::move(name); }

std::string getUserFolderName() { return userFolderName(); }

std::string getUserDirectory(bool create, int kind, const char* subFolder) {
  const bool hasSub = subFolder && subFolder[0];
  std::string path;
  switch (kind) {
    case kUserDirectoryExecutable: {
      const std::string executable = SystemUtil::getExecutablePath();
      const size_t slash = executable.find_last_of('/');
      // This kind returns before the creation step: the program's folder is looked up, not made.
      if (slash == std::string::npos) return {};
      path = executable.substr(0, slash);
      if (hasSub) path = joinPathComponent(path, subFolder);
      return path;
    }
    case kUserDirectoryData:
      path = joinPathComponent(getXdgHome("XDG_DATA_HOME", ".local/share"), userFolderName()) + "/";
      break;
    case kUserDirectoryPictures:
      path = joinPathComponent(getHomeDirectory(), "Pictures/Zorvat/");
      break;
    case kUserDirectoryMovies:
      path = joinPathComponent(getHomeDirectory(), "Videos/Zorvat/");
      break;
    default:
      path = getHomeDirectory();
      break;
  }
  if (path.empty()) return {};
  // These kinds end in "/", so the subfolder can simply be appended. The home folder of the
  // default case has no such ending and is returned without the subfolder.
  if (hasSub && kind >= kUserDirectoryData && kind <= kUserDirectoryMovies) path += subFolder;
  ErrorCode ec;
  if (!create || exists(Path(path), ec)) return path;
  if (!makePrivateDirectories(path)) return {};
  // Only a folder made by this call gets the "/" added; a path that already existed was returned
  // unchanged above.
  return path.back() == '/' ? path : path + "/";
}

std::string getLogsDirectory() {
  const std::string state = getXdgHome("XDG_STATE_HOME", ".local/state");
  if (!state.empty()) {
    const std::string logs = joinPathComponent(joinPathComponent(state, userFolderName()), "Logs");
    // Both an unknown home and a failed creation lead on to the cache folder.
    if (makePrivateDirectories(logs)) return logs;
  }
  try {
    return getCacheDirectory(true, "Logs");
  } catch (const std::exception&) {
    return {};
  }
}

void clearCacheDirectory(const char* subFolder, bool removeFolder) {
  std::string folder;
  try {
    folder = getCacheDirectory(false, subFolder);
  } catch (const std::exception&) {
    return;
  }
  if (folder.empty()) return;
  ErrorCode ec;
  // One error code serves the iterator and the removals, so a failure of either ends the walk.
  for (bfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    ErrorCode typeError;
    // Subfolders are left in place, and a folder that still holds one is not empty for the removal
    // at the end.
    if (it->status(typeError).type() == bfs::directory_file) continue;
    if (!remove(Path(it->path()), ec) || ec) return;
  }
  if (removeFolder) remove(Path(folder), ec);
}

void listDirectoryFiles(const std::string& folder, std::vector<DirectoryEntry>* out) {
  // Reserved before the folder is looked at, so a missing folder also leaves this capacity.
  // Entries are appended; what the vector already holds stays.
  out->reserve(1000);
  ErrorCode ec;
  if (folder.empty() || !exists(Path(folder), ec)) return;
  bfs::directory_iterator it(folder, ec);
  while (!ec && it != bfs::directory_iterator()) {
    try {
      // The throwing overload is used, so an entry that vanished during the walk is logged and
      // left out, and the walk continues.
      const std::time_t time = bfs::last_write_time(it->path());
      out->push_back({it->path().string(), static_cast<int64_t>(time)});
    } catch (const bfs::filesystem_error& e) {
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Error: FileSystem %s \"%s\", %s", e.what(), folder.c_str(),
                      e.code().message().c_str());
    }
    it.increment(ec);
  }
}

DirectorySize getDirectorySize(const std::string& folder) {
  DirectorySize result;
  if (folder.empty()) return result;
  ErrorCode ec;
  if (!exists(Path(folder), ec)) return result;
  // Tells an existing empty folder from a missing one, as both have zero bytes.
  result.valid = 1;
  for (bfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    ErrorCode entryError;
    // Links are counted as themselves, so a link to a parent cannot loop.
    const bfs::file_status status = it->symlink_status(entryError);
    if (!entryError && status.type() == bfs::directory_file) {
      // Only the bytes come up from a subfolder; its file and error counts are dropped. A 7-byte
      // file beside a subfolder with 11 and 13 bytes gives 31 bytes and a fileCount of 1.
      result.totalBytes += getDirectorySize(it->path().string()).totalBytes;
      continue;
    }
    const uint64_t size = fileSize(Path(it->path()), entryError);
    if (entryError) {
      ++result.errorCount;
    } else {
      ++result.fileCount;
      result.totalBytes += size;
    }
  }
  return result;
}

void startFileCulling(const std::string& folder, const FileCullingSettings& settings,
                      std::function<void(const FileCullingStats&)> done) {
  // The thread is joined before the call returns: what it reads stays here.
  TVQ::Thread thread(
      "FileCullingThread",
      [&folder, &settings, &done] {
        FileCullingStats stats;
        cullFolder(folder, settings, &stats);
        // The callback runs on the culling thread, but before the join, so the caller can read
        // what it wrote without a lock. It may be empty.
        if (done) done(stats);
      },
      65536);
  thread.join();
}

void cullCacheDirectory(const char* subFolder, int maxAgeDays) {
  std::string folder;
  try {
    // With create set the root is checked too, so a root that is refused throws here and nothing
    // is culled.
    folder = getCacheDirectory(true, subFolder);
  } catch (const std::exception&) {
    return;
  }
  FileCullingSettings settings;
  settings.yieldInterval = 5;
  settings.maxAgeDays = maxAgeDays;
  startFileCulling(folder, settings, nullptr);
}

bool revealInFinder(const std::string& path) {
  ErrorCode ec;
  // File managers open folders: show the one that holds a file.
  const std::string folder = isDirectory(Path(path), ec) ? path : Path(path).parent_path().string();
  // A bare file name has an empty parent path, which stands for the current folder.
  return SystemUtil::startNewProcess("/usr/bin/xdg-open", {folder.empty() ? "." : folder});
}

bool openWithSystem(const std::string& path) {
  return SystemUtil::startNewProcess("/usr/bin/xdg-open", {path});
}

void reportFileSystemError(const std::string& path, const ErrorCode& ec, const char* what) {
  // The sampled point (DFInt CacheDirectoryExceptionInfluxHundredthsPercentage,
  // off by default) goes out once the points layer exists.
  (void)DFInt::CacheDirectoryExceptionInfluxHundredthsPercentage;
  // Both the channel's level and its threshold must allow it. Nothing is thrown from here:
  // getCacheDirectory throws for itself after this call.
  if (FLog::Error.level() >= 6 && FLog::Error.threshold() >= FLog::LogSeverity::Warning)
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Error: FileSystem %s \"%s\", %s", what, path.c_str(),
                    ec.message().c_str());
}

}  // namespace ZVT::FileSystem
