// Opening files and making folders with guarantees that the C library's
// fopen modes and a plain mkdir do not give: files owner-only (0600),
// folders private (0700), and never through a symbolic link planted as the
// last component of a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace ZVT::platform {

// Creates `path` for writing in binary mode, owner-only (0600): fails with
// EEXIST when anything is there already, including a symbolic link
// (dangling or not), which is never followed. The descriptor is closed on
// exec. Null with errno set on failure.
std::FILE* createFileExclusive(const char* path);

// The folder descriptor that makes an `...At` call resolve a relative name
// from the current folder, as the plain calls do.
extern const int kCurrentFolder;

// What openOwnerOnly does with the name.
enum class CreateMode {
  kExclusive,          // a new file only: EEXIST when anything is at the name
  kTruncate,           // a new file, or an existing one emptied
  kAppend,             // a new file, or an existing one written at its end
  kKeep,               // read and write; a new file, or an existing one as it is
  kTruncateReadWrite,  // read and write; a new file, or an existing one emptied
};

// Opens `path` for writing (reading too with kKeep and kTruncateReadWrite),
// creating it 0600 when missing. A symbolic link as the last component is
// refused, never followed (ELOOP; EEXIST with kExclusive). The descriptor is
// closed on exec. An empty owner with errno set on failure. The mode of a
// file that existed is left as it was: check its owner (describeOpenFile)
// where that matters.
ScopedFd openOwnerOnly(const char* path, CreateMode mode);
// The same as a binary C stream ("wb"; "ab" with kAppend): a capture or
// export written through stdio into a file of this user's. Null with errno
// set on failure.
std::FILE* openOwnerOnlyStream(const char* path, CreateMode mode);
// The same, for `name` relative to the open folder `folder_fd` (or to the
// current folder with kCurrentFolder).
ScopedFd openOwnerOnlyAt(int folder_fd, const char* name, CreateMode mode);

// Replaces the file at `path` with `size` bytes of `data` at once: they go
// to a new 0600 file of a fresh name beside it, which is then renamed over
// `path`. Readers see the old file or the new one, never a part; a
// symbolic link at `path` is replaced, never written through. 0, or the
// errno of the step that failed (the new file is then removed).
int replaceOwnerOnly(const std::string& path, const void* data, size_t size);

// Whether `name` (a file name, without its folder) is the temporary of a
// replaceOwnerOnly call of this process under way now. A temporary with
// this process's id that is not is one a process of the same id left (one
// killed mid-write, before this one was given its id): nobody will finish
// it.
bool isOwnTemporaryInFlight(std::string_view name);

// Renames `from` to `to` unless something (a link included) is at `to`:
// then EEXIST and both stay. 0, or the errno.
int renameNoReplace(const char* from, const char* to);

enum class FileKind { kRegular, kFolder, kLink, kOther };

// What the owner checks need to know of a file.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  uint32_t owner = 0;        // the owner's user id
  uint32_t permissions = 0;  // the permission bits (07777 of the mode)
  int64_t size = 0;
  // Which file it is: two names or descriptors with the same pair are one
  // file.
  uint64_t device = 0;
  uint64_t inode = 0;
};

inline bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Describes the file open as `fd`. 0, or the errno.
int describeOpenFile(int fd, FileInfo* info);
// Describes the file at `path`; a symbolic link is described as a link,
// never followed. 0, or the errno.
int describePath(const char* path, FileInfo* info);

// This process's effective user id, the owner of everything it creates.
uint32_t effectiveUserId();
// Whether the file belongs to this process's effective user.
inline bool ownedByEffectiveUser(const FileInfo& info) { return info.owner == effectiveUserId(); }

// Whether the file may be trusted not to change behind this user's back:
// a regular file of this process's effective user that neither group nor
// others may write. 0 when it is; EINVAL when it is no regular file (a
// symbolic link described by describePath included), EPERM when another
// user owns it, EACCES when group or others may write it.
int checkWritableByOwnerOnly(const FileInfo& info);

// Whether the file described is a private folder of this process's
// effective user: 0 when it is; ENOTDIR when it is no folder (a symbolic
// link described by describePath included), EPERM when another user owns
// it, EACCES when group or others have any permission bit on it.
int checkPrivateFolderInfo(const FileInfo& info);

// Makes the folder `path` (0700) unless something is there already; what
// is there is not checked (checkPrivateFolder does). 0, or the errno.
int makePrivateFolder(const char* path);
// The same for `name` relative to the open folder `folder_fd`.
int makePrivateFolderAt(int folder_fd, const char* name);

// Makes `path` and each of its missing parents, each 0700 (mkdir -p).
// 0 when `path` is a folder at the end; else the errno of the first part
// that could not be made, ENOTDIR when a part exists and is no folder, with
// that part in *not_folder when given.
int makePrivateFolders(const std::string& path, std::string* not_folder = nullptr);

// Checks that `path` is a folder of this user: ENOTDIR when it is no
// folder, EPERM when another user owns it. A symbolic link counts as no
// folder unless `follow_link` (for roots such as a home's cache folder,
// which a user may well have linked elsewhere). With `tighten`, group and
// other permission bits are then cleared; without it, any such bit gives
// EACCES. 0 when the folder is private. The rule is checkPrivateFolderInfo's.
int checkPrivateFolder(const char* path, bool tighten, bool follow_link = false);

// Whether `path` is a folder (a link to one followed) in which this
// process may create files: write and search permission for its effective
// ids, on a file system not mounted read-only.
bool isWritableFolder(const std::string& path);

}  // namespace ZVT::platform
