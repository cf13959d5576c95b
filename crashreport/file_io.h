// Files of the crash-report library: readers and writers over descriptors,
// the bounded copy of a report's attachments, and the on-disk primitives
// behind the report database (atomic replacement by temporary file, fsync
// and rename; owner-only creation; removal of whole folders). Files are
// created 0600 and folders 0700; nothing follows a symbolic link at the
// last path element.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "platform/fd.h"

namespace crashpad {

class HoldDeadline;

using FileOffset = int64_t;

// A file opened for reading. Positions are byte offsets from the start.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens a regular file; false (errno set) when it cannot be opened or is
  // not a regular file. Nothing is waited for on the way: a FIFO without a
  // writer, a device or a folder is refused at once (`type`, when given,
  // then receives its file type bits), and so is a symbolic link as the
  // last component (ELOOP).
  bool Open(const std::string& path, mode_t* type = nullptr);
  bool OpenAt(int directory_fd, const std::string& name, mode_t* type = nullptr);
  void Close();
  bool is_open() const { return fd_.valid(); }

  // The bytes read, 0 at the end of the file, -1 on error.
  ssize_t Read(void* data, size_t size);
  // True only when all `size` bytes were read.
  bool ReadExactly(void* data, size_t size);
  // The new position, -1 on failure (the position is then unchanged).
  FileOffset Seek(FileOffset offset, int whence);
  // The file's size, -1 on failure.
  FileOffset Size() const;

  int fd() const { return fd_.get(); }

 private:
  ZVT::platform::ScopedFd fd_;
};

// A file opened for writing. Write either writes every byte or fails.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates a new file (never one that exists, never through a link) 0600.
  bool CreateAt(int directory_fd, const std::string& name);
  void Close();
  bool is_open() const { return fd_.valid(); }

  bool Write(const void* data, size_t size);
  bool Write(std::string_view data) { return Write(data.data(), data.size()); }
  FileOffset Seek(FileOffset offset, int whence);
  // Flushes the file's data to the device.
  bool Sync();

  int fd() const { return fd_.get(); }

 private:
  ZVT::platform::ScopedFd fd_;
};

// The most of one attachment a report keeps, unless the handler is told
// another limit.
inline constexpr int64_t kAttachmentByteLimit = 100 * 1024 * 1024;

// What ReadAttachment made of one file.
struct AttachmentRead {
  enum class Status {
    kWhole,           // every byte of the file
    kOverLimit,       // the first `limit` bytes of a larger file
    kDeadlinePassed,  // cut where the reading stood when the deadline passed
    kNotRegular,      // a FIFO, socket, device or folder: nothing read
    kSymbolicLink,    // a link as the last component, never followed
    kOpenFailed,      // missing or unreadable (`error`)
    kReadFailed,      // a read failed after `copied` bytes (`error`)
    kWriteFailed,     // the copy could not be written (`error`)
  };
  Status status = Status::kWhole;
  int64_t copied = 0;  // bytes written to the copy
  int64_t size = -1;   // the file's size, when it was opened
  int error = 0;
};

// Copies the attachment `name` from `path` into `to`: only a regular file
// (opened as FileReader::Open does, so nothing is waited on or followed),
// at most `limit` bytes of it (none when `limit` is 0 or less), in chunks
// with `deadline` checked before each, so that a large or slow file cannot
// hold a suspended client past it. Every outcome but kWhole is logged once
// at WARNING as "attachment NAME: ..." with what was kept.
AttachmentRead ReadAttachment(const std::string& name, const std::string& path, int64_t limit,
                              const HoldDeadline& deadline, FileWriter* to);

namespace internal {

// Writes all `size` bytes, going on after interruptions; false (errno set)
// on a failed write.
bool WriteAll(int fd, const void* data, size_t size);

// The names in the folder, "." and ".." left out; empty when it cannot be
// read. Each call reads the folder afresh, so listings never share a read
// position.
std::vector<std::string> DirectoryEntries(int directory_fd);

// "-" and 16 random hexadecimal digits: makes a temporary name unique.
std::string RandomFileSuffix();

// Makes `name` under the folder (0700) when missing and opens it; empty
// (errno set) on failure or when something other than a folder is there.
ZVT::platform::ScopedFd OpenOrCreateDirectory(int directory_fd, const std::string& name);
// Opens an existing folder; empty (errno set) when missing or not a folder.
ZVT::platform::ScopedFd OpenDirectory(int directory_fd, const std::string& name);
// fsync of a folder, so that the names it holds are on the device.
bool SyncDirectory(int directory_fd);

// Replaces `name` in the folder with `data` so that a crash at any moment
// leaves either the old content or the new one: a 0600 temporary file in the
// same folder, written whole, flushed, renamed over `name`, and the folder
// flushed.
bool WriteFileAtomically(int directory_fd, const std::string& name, std::string_view data);

// Reads a whole regular file of at most `limit` bytes; false when it is
// missing, unreadable, not regular or larger.
bool ReadFileAt(int directory_fd, const std::string& name, size_t limit, std::string* out);

// Removes `name` and, when it is a folder, everything below it; links are
// removed, never followed. True when nothing is left at the name.
bool RemoveTree(int directory_fd, const std::string& name);

// The prefix of temporary files written by WriteFileAtomically.
inline constexpr char kTemporaryPrefix[] = ".tmp-";

// Steps of the database's changes on disk, for tests that stop a process
// between two of them. The hook runs at each named step; null by default.
using StepHook = void (*)(const char* step);
void SetStepHookForTesting(StepHook hook);
void RunStepHook(const char* step);

}  // namespace internal
}  // namespace crashpad
