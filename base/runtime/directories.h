// The system's own folders: the temporary root and the named cache folders
// under it.
//
// The temporary root is a per-user folder, "<cache home>/<temporary folder
// name>", where the cache home is $XDG_CACHE_HOME when it holds an absolute
// path and ~/.cache otherwise; it is never a name in a folder that other
// users share. Folders made here are created 0700, and a root that another
// user owns is refused.
#pragma once

#include <string>

#include "base/data/file_system.h"

namespace ZVT::FileSystem {

// "Zorvat" until set. Meant for start-up, before any folder is determined:
// the root is computed once and keeps the name it was computed with.
void setTempFolderName(std::string&& name);

// The temporary root, computed on the first call and kept.
std::string getTempRoot();

// The root joined with `subFolder` (none when null or empty). A missing
// folder gives the empty text unless `create` is set; then the folder and
// its parents are created (0700), and a failure is logged and thrown as a
// std::runtime_error "FileSystem unable to create \"<path>\", <reason>".
// The empty text also when the folder still does not exist afterwards.
std::string getCacheDirectory(bool create, const char* subFolder = nullptr);

// The user's home folder: $HOME when absolute, else the password entry's;
// empty when neither is known.
std::string getHomeDirectory();

// An XDG base folder: the variable's value when it is an absolute path,
// else `fallback` under the home folder ("~/.cache" for ".cache").
std::string getXdgHome(const char* variable, const char* fallback);

// mkdir -p, creating every missing folder 0700; true when `path` is a folder
// afterwards.
bool createPrivateDirectories(const std::string& path, ErrorCode& ec);

}  // namespace ZVT::FileSystem
