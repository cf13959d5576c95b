/*
 * Keeps one blob in a file that is mapped into memory, and lets it be created, resized, rewritten
 * and flushed. A successful open sets the address, mapped size, used size and path, which the
 * other operations share; unmap clears them all. write replaces the blob through the mapping and
 * flush syncs it to the file. Failures of the file operations are reported twice, as a mapped-file
 * error and in the error log, and then returned as false.
 */
#include "base/data/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/data/mapped_file_errors.h"
#include "base/flags/flog.h"
#include "platform/files/file_io.h"
#include "platform/files/file_mapping.h"
#include "platform/pages.h"

namespace ZVT {

namespace {

// The mapping outlives the descriptor, so callers may close the file as soon as this returns. Null
// means failure, with the reason in errno.
void* mapShared(const platform::ScopedFd& descriptor, uint64_t size) {
  return platform::mapFile(descriptor.get(), size, platform::MappingAccess::kReadWrite);
}

}  // namespace

// Releases the mapping without calling flush, so a caller who needs the sync result must flush
// first.
MappedFileUnix::~MappedFileUnix() { unmap(); }

// Prepares the file in order: open, reserve space, set the length, map. Members change only after
// the last step succeeds. Call it with nothing mapped, as resize does by calling unmap first.
bool MappedFileUnix::open(const std::string& path, uint64_t size) {
  const platform::ScopedFd descriptor = platform::openFile(
      path.c_str(), platform::OpenMode::kReadWriteEmpty, platform::Links::kRefuse);
  if (!descriptor) {
    // errno is read before the reporting calls, which could overwrite it.
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixOpenFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to open file for mmap at %s : errno (%s)", path.c_str(),
                    reason);
    return false;
  }
  // posix_fallocate refuses a length of 0; such a file fails at the mapping.
  if (size > 0) {
    // Reserving the blocks now makes a full disk fail here, not later during a write into the
    // mapping. The error is the return value, not errno.
    if (const int error = platform::reserveFileSpace(descriptor.get(), size); error != 0) {
      const char* reason = std::strerror(error);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileFCntlFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to fcntl ({} bytes) for mmap at {} : errno ({})", size, path,
               reason);
      return false;
    }
  }
  if (const int error = platform::setFileLength(descriptor.get(), size); error != 0) {
    const char* reason = std::strerror(error);
    Memory::reportMappedFileErrorWithSize(*this, "MappedFileUnixTruncateFailed", reason);
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
             "[FLog::Error] Failed to ftruncate ({} bytes) for mmap at {} : errno ({})", size, path,
             reason);
    return false;
  }
  void* address = mapShared(descriptor, size);
  if (address == nullptr) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixMmapFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to mmap file at %s : errno (%s)", path.c_str(), reason);
    return false;
  }
  address_ = address;
  mappedSize_ = size;
  // Nothing has been written through the new mapping yet.
  usedSize_ = 0;
  path_ = path;
  return true;
}

// Without a mapping this is a fresh open at the remembered path; otherwise the file and mapping
// are changed in place, keeping the content up to the smaller size.
bool MappedFileUnix::resize(uint64_t newSize) {
  // Kept for the failure log and for undoing a growth, since mappedSize_ changes along the way.
  const uint64_t oldSize = mappedSize_;
  auto resizeFailed = [&] {
    Memory::reportMappedFileError("MappedFileUnixResizeFailed", "");
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to resize the mapped file from %zu bytes -> %zu bytes",
                    static_cast<size_t>(oldSize), static_cast<size_t>(newSize));
    return false;
  };

  if (address_ == kUnmapped) {
    // Copied because unmap clears path_.
    const std::string path = path_;
    unmap();
    return open(path, newSize) || resizeFailed();
  }

  // The file is changed in place: the stored blob survives every failure
  // below, and the old mapping stays until the new one exists.
  const platform::ScopedFd descriptor =
      platform::openFile(path_.c_str(), platform::OpenMode::kReadWrite, platform::Links::kRefuse);
  if (!descriptor) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixOpenFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to open file for mmap at %s : errno (%s)", path_.c_str(),
                    reason);
    return resizeFailed();
  }
  // Puts the file back to the length the old mapping covers.
  auto restoreLength = [&] { (void)platform::setFileLength(descriptor.get(), oldSize); };

  // A growth lengthens the file before mapping it, since touching mapped pages beyond the end of a
  // file faults.
  if (newSize > oldSize) {
    if (const int error = platform::reserveFileSpace(descriptor.get(), newSize); error != 0) {
      const char* reason = std::strerror(error);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileFCntlFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to fcntl ({} bytes) for mmap at {} : errno ({})", newSize,
               path_, reason);
      restoreLength();
      return resizeFailed();
    }
    if (const int error = platform::setFileLength(descriptor.get(), newSize); error != 0) {
      const char* reason = std::strerror(error);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileUnixTruncateFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to ftruncate ({} bytes) for mmap at {} : errno ({})", newSize,
               path_, reason);
      restoreLength();
      return resizeFailed();
    }
  }

  void* address = mapShared(descriptor, newSize);
  if (address == nullptr) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixMmapFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to mmap file at %s : errno (%s)", path_.c_str(), reason);
    // A shrink has not touched the file yet, so only a growth needs undoing.
    if (newSize > oldSize) restoreLength();
    return resizeFailed();
  }
  platform::unmap(address_, oldSize);
  address_ = address;
  mappedSize_ = newSize;
  // With 100 bytes used, a shrink to 60 leaves 60; a growth keeps 100.
  usedSize_ = std::min(usedSize_, newSize);

  // A shrink cuts the file only once nothing maps the part beyond.
  if (newSize < oldSize) {
    // If this cut fails, the result is false although the smaller mapping is already in use.
    if (const int error = platform::setFileLength(descriptor.get(), newSize); error != 0) {
      const char* reason = std::strerror(error);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileUnixTruncateFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to ftruncate ({} bytes) for mmap at {} : errno ({})", newSize,
               path_, reason);
      return resizeFailed();
    }
  }
  return true;
}

// Replaces the whole blob from offset 0. Without a mapping, or when `length` exceeds it, nothing
// changes and no error is raised.
void MappedFileUnix::write(const void* data, uint64_t length) {
  if (address_ == kUnmapped || length > mappedSize_) return;
  uint8_t* base = static_cast<uint8_t*>(address_);
  // Clears the leftover of a longer blob: going from 10 bytes to 4 zeroes bytes 4 to 9.
  if (length < usedSize_) std::memset(base + length, 0, usedSize_ - length);
  // memcpy must not get a null pointer even for zero bytes, so an empty write skips it.
  if (length) std::memcpy(base, data, length);
  usedSize_ = length;
}

// Syncs the whole mapped range, not just the used part.
bool MappedFileUnix::flush() {
  const int error = platform::syncMapping(address_, mappedSize_);
  if (error == 0) return true;
  const char* reason = std::strerror(error);
  Memory::reportMappedFileError("MappedFileUnixMsyncFailed", reason);
  FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
           "[FLog::Error] Failed to msync to {} : errno ({})", path_, reason);
  return false;
}

// Can be repeated: a second call finds no address and only resets the fields. The size is cleared
// after the release, which needs it.
void MappedFileUnix::unmap() {
  if (address_ != kUnmapped) {
    platform::unmap(address_, mappedSize_);
    address_ = kUnmapped;
  }
  mappedSize_ = 0;
  usedSize_ = 0;
  path_.clear();
}

}  // namespace ZVT
