#include "base/data/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/data/mapped_file_errors.h"
#include "base/flags/flog.h"

namespace ZVT {

namespace {

void* mapShared(int descriptor, uint64_t size) {
  return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
}

}  // namespace

MappedFileUnix::~MappedFileUnix() { unmap(); }

bool MappedFileUnix::open(const std::string& path, uint64_t size) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixOpenFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to open file for mmap at %s : errno (%s)", path.c_str(),
                    reason);
    return false;
  }
  // posix_fallocate refuses a length of 0; such a file fails at the mapping.
  if (size > 0) {
    if (const int error = ::posix_fallocate(descriptor, 0, static_cast<off_t>(size)); error != 0) {
      const char* reason = std::strerror(error);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileFCntlFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to fcntl ({} bytes) for mmap at {} : errno ({})", size, path,
               reason);
      ::close(descriptor);
      return false;
    }
  }
  if (::ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileErrorWithSize(*this, "MappedFileUnixTruncateFailed", reason);
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
             "[FLog::Error] Failed to ftruncate ({} bytes) for mmap at {} : errno ({})", size, path,
             reason);
    ::close(descriptor);
    return false;
  }
  void* address = mapShared(descriptor, size);
  if (address == MAP_FAILED) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixMmapFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to mmap file at %s : errno (%s)", path.c_str(), reason);
    ::close(descriptor);
    return false;
  }
  ::close(descriptor);
  address_ = address;
  mappedSize_ = size;
  usedSize_ = 0;
  path_ = path;
  return true;
}

bool MappedFileUnix::resize(uint64_t newSize) {
  const uint64_t oldSize = mappedSize_;
  auto resizeFailed = [&] {
    Memory::reportMappedFileError("MappedFileUnixResizeFailed", "");
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to resize the mapped file from %zu bytes -> %zu bytes",
                    static_cast<size_t>(oldSize), static_cast<size_t>(newSize));
    return false;
  };

  if (address_ == kUnmapped) {
    const std::string path = path_;
    unmap();
    return open(path, newSize) || resizeFailed();
  }

  // The file is changed in place: the stored blob survives every failure
  // below, and the old mapping stays until the new one exists.
  const int descriptor = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixOpenFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to open file for mmap at %s : errno (%s)", path_.c_str(),
                    reason);
    return resizeFailed();
  }
  auto fail = [&] {
    ::close(descriptor);
    return resizeFailed();
  };

  if (newSize > oldSize) {
    if (const int error = ::posix_fallocate(descriptor, 0, static_cast<off_t>(newSize));
        error != 0) {
      const char* reason = std::strerror(error);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileFCntlFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to fcntl ({} bytes) for mmap at {} : errno ({})", newSize,
               path_, reason);
      ::ftruncate(descriptor, static_cast<off_t>(oldSize));
      return fail();
    }
    if (::ftruncate(descriptor, static_cast<off_t>(newSize)) != 0) {
      const char* reason = std::strerror(errno);
      Memory::reportMappedFileErrorWithSize(*this, "MappedFileUnixTruncateFailed", reason);
      FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
               "[FLog::Error] Failed to ftruncate ({} bytes) for mmap at {} : errno ({})", newSize,
               path_, reason);
      ::ftruncate(descriptor, static_cast<off_t>(oldSize));
      return fail();
    }
  }

  void* address = mapShared(descriptor, newSize);
  if (address == MAP_FAILED) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileError("MappedFileUnixMmapFailed", reason);
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to mmap file at %s : errno (%s)", path_.c_str(), reason);
    if (newSize > oldSize) ::ftruncate(descriptor, static_cast<off_t>(oldSize));
    return fail();
  }
  ::munmap(address_, oldSize);
  address_ = address;
  mappedSize_ = newSize;
  usedSize_ = std::min(usedSize_, newSize);

  // A shrink cuts the file only once nothing maps the part beyond.
  if (newSize < oldSize && ::ftruncate(descriptor, static_cast<off_t>(newSize)) != 0) {
    const char* reason = std::strerror(errno);
    Memory::reportMappedFileErrorWithSize(*this, "MappedFileUnixTruncateFailed", reason);
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
             "[FLog::Error] Failed to ftruncate ({} bytes) for mmap at {} : errno ({})", newSize,
             path_, reason);
    return fail();
  }
  ::close(descriptor);
  return true;
}

void MappedFileUnix::write(const void* data, uint64_t length) {
  if (address_ == kUnmapped || length > mappedSize_) return;
  uint8_t* base = static_cast<uint8_t*>(address_);
  if (length < usedSize_) std::memset(base + length, 0, usedSize_ - length);
  if (length) std::memcpy(base, data, length);
  usedSize_ = length;
}

bool MappedFileUnix::flush() {
  if (::msync(address_, mappedSize_, MS_SYNC) == 0) return true;
  const char* reason = std::strerror(errno);
  Memory::reportMappedFileError("MappedFileUnixMsyncFailed", reason);
  FLOG_FMT(FLog::Error, FLog::LogSeverity::Error, "[FLog::Error] Failed to msync to {} : errno ({})",
           path_, reason);
  return false;
}

void MappedFileUnix::unmap() {
  if (address_ != kUnmapped) {
    ::munmap(address_, mappedSize_);
    address_ = kUnmapped;
  }
  mappedSize_ = 0;
  usedSize_ = 0;
  path_.clear();
}

}  // namespace ZVT
