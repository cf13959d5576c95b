#include "platform/files/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace ZVT::platform {

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

// The names in the open folder `folder` other than "." and "..", read
// through a descriptor of its own so that `folder` keeps its offset. 0, or
// the errno of the read that failed (the names read until then are kept).
int namesIn(int folder, std::vector<std::string>* names) {
  const int listFd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return errno;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    const int error = errno;
    close(listFd);
    return error;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      result = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
  closedir(dir);
  return result;
}

// Empties the open folder `folder` of everything, depth first. Links
// inside are unlinked; folders are opened O_NOFOLLOW below this one, so a
// link swapped in for a folder is refused rather than entered.
int emptyFolder(int folder) {
  // A folder the user made read-only still belongs to the user: opening it
  // up is what removing it asks for.
  struct stat self {};
  if (fstat(folder, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU)
    fchmod(folder, (self.st_mode & 07777) | S_IRWXU);
  std::vector<std::string> names;
  int result = namesIn(folder, &names);
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && result == 0) result = errno;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      ScopedFd child(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (result == 0) result = errno;
        continue;
      }
      const int inner = emptyFolder(child.get());
      if (inner != 0 && result == 0) result = inner;
      if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result == 0)
        result = errno;
    } else if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT && result == 0) {
      result = errno;
    }
  }
  return result;
}

int copyFileBytes(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = retryOnEintr([&] { return read(from, buffer, sizeof buffer); });
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = retryOnEintr([&] { return write(to, buffer + done, got - done); });
      if (put < 0) return errno;
      done += put;
    }
  }
}

int copyEntry(int fromFolder, const char* fromName, int toFolder, const char* toName) {
  struct stat info {};
  if (fstatat(fromFolder, fromName, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const mode_t permissions = info.st_mode & 0777;
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = readlinkat(fromFolder, fromName, target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(length));
    return symlinkat(target.c_str(), toFolder, toName) == 0 ? 0 : errno;
  }
  if (S_ISREG(info.st_mode)) {
    ScopedFd in(openat(fromFolder, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno;
    ScopedFd out(
        openat(toFolder, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno;
    if (const int error = copyFileBytes(in.get(), out.get())) return error;
    if (fchmod(out.get(), permissions) != 0) return errno;
    return out.close() == 0 ? 0 : errno;
  }
  if (!S_ISDIR(info.st_mode)) return ENOTSUP;
  if (mkdirat(toFolder, toName, 0700) != 0) return errno;
  ScopedFd in(openat(fromFolder, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ScopedFd out(openat(toFolder, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in || !out) return errno;
  std::vector<std::string> names;
  if (const int error = namesIn(in.get(), &names)) return error;
  for (const std::string& name : names)
    if (const int error = copyEntry(in.get(), name.c_str(), out.get(), name.c_str())) return error;
  // The folder's own mode last, so that a read-only folder could be filled.
  return fchmod(out.get(), permissions) == 0 ? 0 : errno;
}

}  // namespace

int removeTree(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  ScopedFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno;
  const int inner = emptyFolder(folder.get());
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return inner != 0 ? inner : errno;
  return 0;
}

int copyTree(const std::string& from, const std::string& to) {
  const int error = copyEntry(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  if (error != 0 && error != EEXIST) removeTree(to);
  return error;
}

int moveTree(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  // The copy is made under a fresh hidden folder beside the target, on the
  // target's file system, and only then renamed in.
  std::string staging;
  if (const int error = makeUniqueFolder(parentOf(to) + "/." + nameOf(to) + ".moving-", &staging))
    return error;
  const std::string copy = staging + "/item";
  int error = copyTree(from, copy);
  if (error == 0 && rename(copy.c_str(), to.c_str()) != 0) error = errno;
  removeTree(staging);
  if (error != 0) return error;
  // The item is in place; a source that cannot be removed entirely is left
  // behind as a copy, never as the only one.
  removeTree(from);
  return 0;
}

int listFolder(const std::string& path, std::vector<FolderEntry>* entries) {
  ScopedFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ELOOP ? ENOTDIR : errno;
  entries->clear();
  std::vector<std::string> names;
  const int result = namesIn(folder.get(), &names);
  for (std::string& name : names) {
    FolderEntry item{std::move(name)};
    struct stat info {};
    if (fstatat(folder.get(), item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      item.kind = kindOf(info.st_mode);
      item.size = static_cast<int64_t>(info.st_size);
    }
    entries->push_back(std::move(item));
  }
  return result;
}

int removeFile(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int makeUniqueFolder(const std::string& prefix, std::string* path) {
  std::string pattern = prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return errno;
  *path = pattern;
  return 0;
}

std::string resolvedPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text(resolved);
  std::free(resolved);
  return text;
}

int fileSystemDevice(const std::string& path, uint64_t* device) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  *device = static_cast<uint64_t>(info.st_dev);
  return 0;
}

}  // namespace ZVT::platform
