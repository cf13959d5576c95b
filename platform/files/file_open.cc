#include "platform/files/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files/file_io.h"

namespace ZVT::platform {

const int kCurrentFolder = AT_FDCWD;

namespace {

// The names (no folder) of the temporaries this process is writing now.
// Leaked: a write may still end while the process exits.
struct TemporariesInFlight {
  std::mutex guard;
  std::vector<std::string> names;  // under guard
};

TemporariesInFlight& temporariesInFlight() {
  static TemporariesInFlight* const inFlight = new TemporariesInFlight();
  return *inFlight;
}

std::string_view fileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Marks the name as this process's from before its create until after its
// rename or removal: a sweep that does not find it marked then knows that
// a file of that name is no write of this process, even one with its id.
class InFlightMark {
 public:
  explicit InFlightMark(std::string_view path) : name_(fileNameOf(path)) {
    TemporariesInFlight& inFlight = temporariesInFlight();
    const std::lock_guard<std::mutex> lock(inFlight.guard);
    inFlight.names.push_back(name_);
  }
  ~InFlightMark() {
    TemporariesInFlight& inFlight = temporariesInFlight();
    const std::lock_guard<std::mutex> lock(inFlight.guard);
    const auto it = std::find(inFlight.names.begin(), inFlight.names.end(), name_);
    if (it != inFlight.names.end()) inFlight.names.erase(it);
  }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  const std::string name_;
};

}  // namespace

bool isOwnTemporaryInFlight(std::string_view name) {
  TemporariesInFlight& inFlight = temporariesInFlight();
  const std::lock_guard<std::mutex> lock(inFlight.guard);
  return std::find(inFlight.names.begin(), inFlight.names.end(), name) != inFlight.names.end();
}

std::FILE* createFileExclusive(const char* path) {
  ScopedFd fd = openOwnerOnly(path, CreateMode::kExclusive);
  if (!fd) return nullptr;
  std::FILE* file = ::fdopen(fd.get(), "wb");
  if (file == nullptr) {
    // The file is new and ours; leave nothing behind.
    const int error = errno;
    fd.reset();
    ::unlink(path);
    errno = error;
    return nullptr;
  }
  (void)fd.release();  // the stream owns it now
  return file;
}

std::FILE* openOwnerOnlyStream(const char* path, CreateMode mode) {
  ScopedFd fd = openOwnerOnly(path, mode);
  if (!fd) return nullptr;
  const char* streamMode = mode == CreateMode::kAppend ? "ab"
                           : mode == CreateMode::kKeep || mode == CreateMode::kTruncateReadWrite
                               ? "r+b"
                               : "wb";
  std::FILE* file = ::fdopen(fd.get(), streamMode);
  if (file == nullptr) return nullptr;  // the descriptor closes with fd
  (void)fd.release();
  return file;
}

int replaceOwnerOnly(const std::string& path, const void* data, size_t size) {
  // The process id and a counter make the name; one left by a process that
  // died with the same id is stepped over.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  std::optional<InFlightMark> mark;
  ScopedFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), ".%d.%u.tmp", static_cast<int>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed));
    temporary = path + suffix;
    mark.reset();
    mark.emplace(temporary);
    fd = openOwnerOnly(temporary.c_str(), CreateMode::kExclusive);
    if (!fd && errno != EEXIST) return errno;
  }
  if (!fd) return EEXIST;
  int error = 0;
  if (!writeAll(fd.get(), data, size)) error = errno;
  if (fd.close() != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

ScopedFd openOwnerOnly(const char* path, CreateMode mode) {
  return openOwnerOnlyAt(AT_FDCWD, path, mode);
}

ScopedFd openOwnerOnlyAt(int folder_fd, const char* name, CreateMode mode) {
  int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  switch (mode) {
    case CreateMode::kExclusive:
      flags |= O_WRONLY | O_EXCL;
      break;
    case CreateMode::kTruncate:
      flags |= O_WRONLY | O_TRUNC;
      break;
    case CreateMode::kAppend:
      flags |= O_WRONLY | O_APPEND;
      break;
    case CreateMode::kKeep:
      flags |= O_RDWR;
      break;
    case CreateMode::kTruncateReadWrite:
      flags |= O_RDWR | O_TRUNC;
      break;
  }
  return ScopedFd(retryOnEintr([&] { return ::openat(folder_fd, name, flags, 0600); }));
}

namespace {

void fill(const struct stat& st, FileInfo* info) {
  if (S_ISREG(st.st_mode)) {
    info->kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = FileKind::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info->kind = FileKind::kLink;
  } else {
    info->kind = FileKind::kOther;
  }
  info->owner = st.st_uid;
  info->permissions = st.st_mode & 07777;
  info->size = st.st_size;
  info->device = st.st_dev;
  info->inode = st.st_ino;
}

}  // namespace

int describeOpenFile(int fd, FileInfo* info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

int describePath(const char* path, FileInfo* info) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  fill(st, info);
  return 0;
}

uint32_t effectiveUserId() { return ::geteuid(); }

int checkWritableByOwnerOnly(const FileInfo& info) {
  if (info.kind != FileKind::kRegular) return EINVAL;
  if (!ownedByEffectiveUser(info)) return EPERM;
  return (info.permissions & 022) == 0 ? 0 : EACCES;
}

int checkPrivateFolderInfo(const FileInfo& info) {
  if (info.kind != FileKind::kFolder) return ENOTDIR;
  if (!ownedByEffectiveUser(info)) return EPERM;
  return (info.permissions & 077) == 0 ? 0 : EACCES;
}

int makePrivateFolder(const char* path) { return makePrivateFolderAt(AT_FDCWD, path); }

int makePrivateFolderAt(int folder_fd, const char* name) {
  return ::mkdirat(folder_fd, name, 0700) == 0 || errno == EEXIST ? 0 : errno;
}

int makePrivateFolders(const std::string& path, std::string* not_folder) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (not_folder != nullptr) *not_folder = path;
    return ENOTDIR;
  }
  // Walk from the longest existing prefix down, so a deep path costs one
  // stat per missing part and the parents exist before their children.
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int error = makePrivateFolders(path.substr(0, slash), not_folder); error != 0)
      return error;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Another process made it meanwhile, or something that is no folder.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (not_folder != nullptr) *not_folder = path;
  return ENOTDIR;
}

int checkPrivateFolder(const char* path, bool tighten, bool follow_link) {
  FileInfo info;
  if (follow_link) {
    struct stat st;
    if (::stat(path, &st) != 0) return errno;
    fill(st, &info);
  } else if (const int error = describePath(path, &info); error != 0) {
    return error;
  }
  const int fault = checkPrivateFolderInfo(info);
  if (fault != EACCES || !tighten) return fault;
  return ::chmod(path, info.permissions & ~077u) == 0 ? 0 : errno;
}

bool isWritableFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace ZVT::platform
