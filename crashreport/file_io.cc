/*
 * Wraps POSIX file calls in a reader and a writer that each own one descriptor, and builds larger
 * operations on them: copying an attachment under a size limit and a deadline, replacing a file
 * atomically, and listing or deleting directories. The reader accepts regular files only, so its
 * callers never block on a pipe or read a device. Most helpers take a directory descriptor plus a
 * name, so the work stays in that directory even if its path is renamed meanwhile. Failures come
 * back as false, -1 or an empty descriptor, usually with the cause in errno, which is why several
 * paths save errno before cleaning up. The one piece of shared state is the step hook, called
 * between the stages of an atomic write.
 */
#include "crashreport/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/runtime/random.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/logging.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"

namespace crashpad {

using ZVT::platform::retryOnEintr;
using ZVT::platform::ScopedFd;

namespace {

// Null means no hook is installed. It is atomic so that setting it does not race with a write
// running on another thread.
std::atomic<internal::StepHook> g_step_hook{nullptr};

}  // namespace

bool FileReader::Open(const std::string& path, mode_t* type) {
  return OpenAt(AT_FDCWD, path, type);
}

// Any file already open is closed first, so after a failure the reader holds nothing. `type` is
// written only when the open succeeded but found something other than a regular file; on other
// failures it keeps the caller's value, which ReadAttachment uses to tell the two cases apart.
bool FileReader::OpenAt(int directory_fd, const std::string& name, mode_t* type) {
  Close();
  // Non-blocking, so that a FIFO in a file's place fails below instead of
  // waiting for a writer; reads of regular files ignore the flag.
  ScopedFd fd(retryOnEintr([&] {
    return ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }));
  if (!fd) return false;
  struct stat st;
  // The type is checked on the open descriptor, not the path, so the file checked is the very one
  // that will be read.
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    if (type != nullptr) *type = st.st_mode & S_IFMT;
    // Closed before errno is set, since closing could overwrite the value the caller is to see.
    fd.reset();
    errno = EINVAL;
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

void FileReader::Close() { fd_.reset(); }

// May return fewer bytes than asked for, and 0 at the end of the file. With no file open it
// returns -1 and leaves errno as it was.
ssize_t FileReader::Read(void* data, size_t size) {
  if (!fd_) return -1;
  return retryOnEintr([&] { return ::read(fd_.get(), data, size); });
}

// Loops over short reads until `size` bytes have arrived. Reaching the end of the file early
// counts as failure, and the buffer may then be partly filled; a size of 0 succeeds without
// reading.
bool FileReader::ReadExactly(void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = Read(p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

FileOffset FileReader::Seek(FileOffset offset, int whence) {
  if (!fd_) return -1;
  return ::lseek(fd_.get(), offset, whence);
}

// Asks fstat rather than seeking to the end, so the read position does not move.
FileOffset FileReader::Size() const {
  struct stat st;
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return -1;
  return st.st_size;
}

// Closes any file held before, then creates the new one in exclusive mode, so a name already taken
// is a failure rather than a file to overwrite.
bool FileWriter::CreateAt(int directory_fd, const std::string& name) {
  Close();
  fd_ = ZVT::platform::openOwnerOnlyAt(directory_fd, name.c_str(),
                                       ZVT::platform::CreateMode::kExclusive);
  return fd_.valid();
}

void FileWriter::Close() { fd_.reset(); }

bool FileWriter::Write(const void* data, size_t size) {
  if (!fd_) return false;
  return internal::WriteAll(fd_.get(), data, size);
}

FileOffset FileWriter::Seek(FileOffset offset, int whence) {
  if (!fd_) return -1;
  return ::lseek(fd_.get(), offset, whence);
}

bool FileWriter::Sync() { return fd_ && ::fsync(fd_.get()) == 0; }

namespace {

// Bytes read and written at a time, the deadline checked in between.
constexpr size_t kAttachmentChunkBytes = 64 * 1024;

// The phrases are worded to follow "is" in the log message of ReadAttachment.
const char* fileTypeName(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
  }
  return "of an unknown type";
}

}  // namespace

// Copies at most `limit` bytes from `path` to `to`, and reports how it ended in the result, whose
// status is left at its default when the whole file was copied. Bytes written before a failure or
// a passed deadline stay in `to`, with `copied` counting them. For example, with a limit of 100000
// and a file of 150000 bytes, full reads bring 65536 and then 34464 bytes, and the status becomes
// kOverLimit.
AttachmentRead ReadAttachment(const std::string& name, const std::string& path, int64_t limit,
                              const HoldDeadline& deadline, FileWriter* to) {
  AttachmentRead result;
  const std::string prefix = "attachment " + name + ": ";
  if (deadline.passed()) {
    result.status = AttachmentRead::Status::kDeadlinePassed;
    CRASHPAD_LOG(WARNING) << prefix << path << " left empty: the hold deadline passed";
    return result;
  }
  FileReader reader;
  mode_t type = 0;
  if (!reader.Open(path, &type)) {
    // Saved at once, because the lstat below may change errno.
    result.error = errno;
    // What stands at the path, for the message only: a socket or a link
    // is refused by open itself, before its type can be seen.
    struct stat st;
    // A type of 0 means the open itself failed. A regular file is left out here, so one that
    // merely lacks read permission is reported as kOpenFailed with its errno text.
    if (type == 0 && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      type = st.st_mode & S_IFMT;
    if (type == S_IFLNK) {
      result.status = AttachmentRead::Status::kSymbolicLink;
      CRASHPAD_LOG(WARNING) << prefix << path
                            << " is a symbolic link, which is not followed: left empty";
    } else if (type != 0) {
      result.status = AttachmentRead::Status::kNotRegular;
      CRASHPAD_LOG(WARNING) << prefix << path << " is " << fileTypeName(type)
                            << ", not a regular file: left empty";
    } else {
      result.status = AttachmentRead::Status::kOpenFailed;
      CRASHPAD_LOG(WARNING) << prefix << "cannot read " << path << ": "
                            << std::strerror(result.error) << ": left empty";
    }
    return result;
  }
  result.size = reader.Size();

  // A negative limit counts as 0: the buffer is empty, the loop is skipped, and a file with any
  // content is reported as over the limit.
  const int64_t keep = std::max<int64_t>(limit, 0);
  std::vector<char> buffer(
      static_cast<size_t>(std::min<int64_t>(keep, static_cast<int64_t>(kAttachmentChunkBytes))));
  while (result.copied < keep) {
    if (deadline.passed()) {
      result.status = AttachmentRead::Status::kDeadlinePassed;
      CRASHPAD_LOG(WARNING) << prefix << path << " cut at " << result.copied << " of "
                            << result.size << " bytes: the hold deadline passed";
      return result;
    }
    // Never asks for more than the limit still allows, so `copied` cannot pass `keep`.
    const size_t want = static_cast<size_t>(std::min<int64_t>(keep - result.copied, buffer.size()));
    const ssize_t n = reader.Read(buffer.data(), want);
    // The file ended before the limit. This must be told apart from an error, which is negative.
    if (n == 0) return result;
    if (n < 0) {
      result.error = errno;
      result.status = AttachmentRead::Status::kReadFailed;
      CRASHPAD_LOG(WARNING) << prefix << "reading " << path << " failed after " << result.copied
                            << " bytes: " << std::strerror(result.error);
      return result;
    }
    // `copied` grows only after the whole chunk is written, so a failed chunk is not counted.
    if (!to->Write(buffer.data(), static_cast<size_t>(n))) {
      result.error = errno;
      result.status = AttachmentRead::Status::kWriteFailed;
      CRASHPAD_LOG(WARNING) << prefix << "write failed after " << result.copied
                            << " bytes: " << std::strerror(result.error);
      return result;
    }
    result.copied += n;
  }
  // The limit is reached: the file's size tells whether anything was left
  // behind, without reading past it.
  result.size = reader.Size();
  // A file exactly as long as the limit is complete, so only a strictly larger size counts as cut.
  if (result.size > result.copied) {
    result.status = AttachmentRead::Status::kOverLimit;
    CRASHPAD_LOG(WARNING) << prefix << path << " is " << result.size << " bytes, over the limit of "
                          << limit << " bytes: kept the first " << result.copied;
  }
  return result;
}

namespace internal {

// A symbolic link as the last component is refused, which keeps RemoveTree from descending through
// a link into another tree.
ScopedFd OpenDirectory(int directory_fd, const std::string& name) {
  return ScopedFd(retryOnEintr([&] {
    return ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

bool WriteAll(int fd, const void* data, size_t size) {
  return ZVT::platform::writeAll(fd, data, size);
}

// Returns the names without "." and "..", in the order readdir gives them. An empty list can mean
// an empty directory or one that could not be opened. The names are gathered before returning, so
// the caller may delete entries while going through them.
std::vector<std::string> DirectoryEntries(int directory_fd) {
  std::vector<std::string> names;
  // Opening "." gives the listing its own read position and a descriptor that closedir may close,
  // leaving the caller's untouched.
  ScopedFd fd(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return names;
  // Ownership moves only on success: if this fails, `fd` still closes the descriptor, and after it
  // succeeds `fd` must let go or the descriptor would be closed twice.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return names;
  (void)fd.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string RandomFileSuffix() {
  // Needs 18 bytes: the dash, 16 hex digits and the terminator. The value 255 gives
  // "-00000000000000ff".
  char text[24];
  std::snprintf(text, sizeof(text), "-%016" PRIx64, ZVT::Random::getGlobalUInt64());
  return text;
}

ScopedFd OpenOrCreateDirectory(int directory_fd, const std::string& name) {
  if (const int error = ZVT::platform::makePrivateFolderAt(directory_fd, name.c_str());
      error != 0) {
    // The folder call returns its error code, so it is copied to errno, where callers also find
    // the cause when OpenDirectory fails.
    errno = error;
    return ScopedFd();
  }
  return OpenDirectory(directory_fd, name);
}

bool SyncDirectory(int directory_fd) { return ::fsync(directory_fd) == 0; }

// Writes a temporary file in the same directory and renames it over `name`, so a reader sees
// either the old content or all of the new. The same directory matters because rename cannot cross
// file systems. False can also mean that the final directory sync failed, in which case the new
// content is already in place under `name`.
bool WriteFileAtomically(int directory_fd, const std::string& name, std::string_view data) {
  const std::string temporary = std::string(kTemporaryPrefix) + name + RandomFileSuffix();
  ScopedFd fd = ZVT::platform::openOwnerOnlyAt(directory_fd, temporary.c_str(),
                                               ZVT::platform::CreateMode::kExclusive);
  if (!fd) return false;
  RunStepHook("atomic.created");
  bool ok = internal::WriteAll(fd.get(), data.data(), data.size());
  RunStepHook("atomic.written");
  // Data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at missing content.
  ok = ok && ::fsync(fd.get()) == 0;
  // The close comes first in the expression so that it runs even when an earlier step failed.
  ok = (fd.close() == 0) && ok;
  RunStepHook("atomic.synced");
  if (ok && ::renameat(directory_fd, temporary.c_str(), directory_fd, name.c_str()) == 0) {
    RunStepHook("atomic.renamed");
    // The rename is a change to the directory, so the directory is synced too to make it last
    // through a crash.
    return SyncDirectory(directory_fd);
  }
  // Keeps the cause of the failure from being replaced by that of the unlink.
  const int saved = errno;
  ::unlinkat(directory_fd, temporary.c_str(), 0);
  errno = saved;
  return false;
}

// `out` is changed only on success.
bool ReadFileAt(int directory_fd, const std::string& name, size_t limit, std::string* out) {
  FileReader reader;
  if (!reader.OpenAt(directory_fd, name)) return false;
  ZVT::platform::WholeFile file = ZVT::platform::readWholeFile(reader.fd(), limit);
  if (!file.ok()) return false;
  *out = std::move(file.content);
  return true;
}

// Removes a file or a whole directory tree, and counts a name that is already gone as removed.
// Plain unlink is tried first, so a symbolic link is deleted itself and its target left alone.
bool RemoveTree(int directory_fd, const std::string& name) {
  if (::unlinkat(directory_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  // Unlinking a directory gives EISDIR on Linux and EPERM under POSIX. If EPERM came from
  // something else, opening it as a directory fails next and false is returned.
  if (errno != EISDIR && errno != EPERM) return false;
  ScopedFd fd = OpenDirectory(directory_fd, name);
  if (!fd) return errno == ENOENT;
  bool ok = true;
  // The recursive call stands before `&& ok`, so one child that cannot be removed does not stop
  // the rest from being tried.
  for (const std::string& child : DirectoryEntries(fd.get()))
    ok = RemoveTree(fd.get(), child) && ok;
  fd.reset();
  if (::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  return ok;
}

void SetStepHookForTesting(StepHook hook) { g_step_hook.store(hook); }

void RunStepHook(const char* step) {
  // Loaded once into a local, so a hook cleared by another thread between the test and the call
  // cannot lead to a null call.
  if (StepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

}  // namespace internal
}  // namespace crashpad
