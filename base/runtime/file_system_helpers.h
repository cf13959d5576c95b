// The system's folders beyond the temporary root: the user folders, listing
// and sizing of folders, clearing a cache folder, the file-culling walk on a
// kernel thread of its own, and showing a file in the desktop's file
// manager.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/data/file_system.h"

namespace ZVT::FileSystem {

// The system's folder name under the user's data and log folders; "Zorvat"
// until set. Meant for start-up.
void setUserFolderName(std::string&& name);
std::string getUserFolderName();

// Kinds of user folder.
inline constexpr int kUserDirectoryData = 0;        // $XDG_DATA_HOME/<user folder>/
inline constexpr int kUserDirectoryPictures = 1;    // ~/Pictures/Zorvat/
inline constexpr int kUserDirectoryMovies = 2;      // ~/Videos/Zorvat/
inline constexpr int kUserDirectoryExecutable = 3;  // this program's folder

// The folder of `kind` with `subFolder` appended when given; any other kind
// is the home folder. With `create`, a missing folder is made (0700, with
// its parents) and returned with "/" appended; a failure gives the empty
// text. Without it the path is returned whether or not it exists.
std::string getUserDirectory(bool create, int kind, const char* subFolder = nullptr);

// "$XDG_STATE_HOME/<user folder>/Logs" (created 0700); the cache folder
// "Logs" when that cannot be made.
std::string getLogsDirectory();

// Empties a cache folder of its files (stopping at the first error); with
// `removeFolder`, then removes the folder when it is empty.
void clearCacheDirectory(const char* subFolder, bool removeFolder);

struct DirectoryEntry {
  std::string path;
  int64_t lastWriteTime;
};
// The folder's entries (not recursive) with their last write times.
void listDirectoryFiles(const std::string& folder, std::vector<DirectoryEntry>* out);

struct DirectorySize {
  uint64_t totalBytes = 0;
  int32_t valid = 0;
  int32_t fileCount = 0;
  int32_t errorCount = 0;
};
// Bytes of every file below the folder; the counts cover its own entries.
DirectorySize getDirectorySize(const std::string& folder);

struct FileCullingStats {
  uint64_t totalBytes = 0;
  uint64_t bytesRemoved = 0;
  uint64_t entriesVisited = 0;
  uint64_t failedRemovals = 0;
};

struct FileCullingSettings {
  int32_t yieldInterval = 5;
  int32_t maxAgeDays = 0;
  int32_t maxFileCount = -1;  // -1: no limit
  bool extensionFilter = false;
  std::string extension;  // compared with the lower-cased extension's end
};

// Removes the folder's files last written at or before now minus the
// maximum age, and beyond the newest `maxFileCount`, on the kernel thread
// "FileCullingThread"; returns when the walk and the callback are done.
void startFileCulling(const std::string& folder, const FileCullingSettings& settings,
                      std::function<void(const FileCullingStats&)> done);

// Culls the cache folder of that name (made when missing) by age alone.
void cullCacheDirectory(const char* subFolder, int maxAgeDays);

// Opens the file manager on the folder that holds `path` (xdg-open, started
// with an argument vector); false when it cannot be started.
bool revealInFinder(const std::string& path);
// Opens the path with the desktop's default application.
bool openWithSystem(const std::string& path);

// Logs a folder failure, and reports it as a sampled point when the
// sampling flag asks for it.
void reportFileSystemError(const std::string& path, const ErrorCode& ec, const char* what);

}  // namespace ZVT::FileSystem
