// Whole trees of files: removing, copying and moving a folder with what is
// in it, listing a folder, and making a fresh folder of a unique name. None
// of these follows a symbolic link: a link is removed, copied or moved as
// the link it is, so a link planted in a tree never takes the work outside
// it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/file_open.h"

namespace ZVT::platform {

// Removes `path` and, when it is a folder, everything below it. Links are
// removed, never entered. 0 when nothing is there at the end (ENOENT when
// there was nothing to begin with), else the errno of the first failure;
// what could be removed up to then is gone.
int removeTree(const std::string& path);

// Copies `from` to the new name `to` (which must not exist): folders with
// their contents, regular files with their bytes, symbolic links as links
// with the same target; permission bits are kept (setuid, setgid and
// sticky bits are not copied). Anything else (devices, sockets) gives
// ENOTSUP. 0, or the errno; a part-made copy is removed again.
int copyTree(const std::string& from, const std::string& to);

// Moves `from` to `to` (rename(2): an existing file, link or empty folder
// at `to` is replaced). When the two lie on different file systems (EXDEV)
// the tree is copied to a fresh name beside `to`, renamed over `to`, and
// the original removed, so that `to` never holds half a copy. 0, or the
// errno; on failure `from` is as it was.
int moveTree(const std::string& from, const std::string& to);

// One entry of a folder, as lstat describes it.
struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
};

// The entries of the folder `path` other than "." and "..", in the order
// the file system gives them. A link at `path` itself is refused (ENOTDIR),
// never followed. 0, or the errno.
int listFolder(const std::string& path, std::vector<FolderEntry>* entries);

// Removes the file or link at `path` (unlink). 0, or the errno.
int removeFile(const std::string& path);

// Makes a fresh 0700 folder named `prefix` followed by six random
// characters (mkdtemp) and puts its path into *path. 0, or the errno.
int makeUniqueFolder(const std::string& prefix, std::string* path);

// The absolute path with every symbolic link resolved (realpath); empty
// with errno set when some part of it is missing.
std::string resolvedPath(const std::string& path);

// The device of the file system holding `path`, following links; 0, or
// the errno.
int fileSystemDevice(const std::string& path, uint64_t* device);

}  // namespace ZVT::platform
