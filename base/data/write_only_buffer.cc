/*
 * Collects appended bytes in a string or in a temporary file, and the constructor settles which
 * for the object's whole life. One string serves both modes: with a null stream it is the content,
 * with an open stream the path, so the operations look at the moved mark first and the stream
 * next. Appends and snapshots may alternate until an extract method succeeds and sets the mark.
 * Cleanup in the destructor depends on the stream alone.
 */
#include "base/data/write_only_buffer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/data/file_util.h"
#include "base/data/temp_file.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/process_util.h"
#include "base/runtime/read_whole_file.h"

ZVT_DFINT(WriteOnlyBufferSizeThresholdKiB, 96)
ZVT_DFFLAG(AllowAlwaysCreateFile, false)
ZVT_FFLAG(WriteBodyToFile, false)
ZVT_DFLOG(WriteOnlyBuffer, 6, 2)

namespace ZVT {

namespace {

constexpr int32_t kDefaultThresholdKiB = 96;

// The write-only buffers' own name counter, seeded from the process id.
uint64_t nextFileNumber() {
  // Process 1234 starts at 1234000000, so processes with different ids begin a million names
  // apart. The atomic increment gives each thread its own number.
  static std::atomic<int64_t> counter{getProcessId() * 1000000};
  return static_cast<uint64_t>(counter.fetch_add(1));
}

}  // namespace

WriteOnlyBuffer::WriteOnlyBuffer(uint64_t expectedSize, const FileSystem::Path& directory,
                                 bool alwaysCreateFile) {
  const bool loaded = Flag::areFlagsLoaded();
  // Until the flags are loaded, the built-in default decides and the caller's request is ignored.
  const int64_t thresholdKiB =
      loaded ? DFInt::WriteOnlyBufferSizeThresholdKiB.get() : kDefaultThresholdKiB;
  const bool honourRequest = loaded && DFFlag::AllowAlwaysCreateFile.get() && alwaysCreateFile;
  // The threshold is inclusive: 96 KiB means 98304 bytes go to a file and 98303 stay in memory.
  // Zero sends every size to a file; a negative value switches the size rule off, and the sign
  // test must come before the unsigned cast.
  const bool fileMode =
      honourRequest ||
      (thresholdKiB >= 0 && expectedSize >= static_cast<uint64_t>(thresholdKiB) * 1024);
  if (fileMode) {
    const std::string path =
        joinPathComponent(directory.string(), kFilePrefix + std::to_string(nextFileNumber()));
    // A stale file (or a link) at the name goes; the new file is created
    // afresh and a link planted meanwhile is never followed.
    FileSystem::ErrorCode ec;
    // The error is ignored on purpose: if the name is still taken, the exclusive creation below
    // fails and the buffer falls back to memory.
    FileSystem::remove(FileSystem::Path(path), ec);
    text_ = path;
    file_ = createFileExclusive(path);
    if (file_) return;
    // Saved at once, because later calls may change errno before the line is formatted.
    const int error = errno;
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::WriteOnlyBuffer] Failed to open file {} errno={} {}", path, error,
             std::strerror(error));
    // From here the string is content; a path left in it would become the first bytes of the body.
    text_.clear();
  }
  reserve(expectedSize);
}

// Only a hint to avoid regrowth. Failure is logged and swallowed, so the buffer still works and
// grows as bytes arrive.
void WriteOnlyBuffer::reserve(uint64_t expectedSize) noexcept {
  try {
    text_.reserve(expectedSize);
  } catch (const std::bad_alloc&) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::WriteOnlyBuffer] Failed to allocate memory for WriteOnlyBuffer");
  } catch (const std::length_error&) {
    // An expected size beyond what a string can hold (a bogus announced
    // length) is no more than memory that cannot be had.
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::WriteOnlyBuffer] Failed to allocate memory for WriteOnlyBuffer");
  }
}

WriteOnlyBuffer::~WriteOnlyBuffer() {
  moved_ = true;
  // The string is a path only while the stream is open. After extractFilePath the stream is null,
  // so a file handed over survives.
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
    FileSystem::ErrorCode ec;
    FileSystem::remove(FileSystem::Path(text_), ec);
  }
}

bool WriteOnlyBuffer::append(const void* pointer, size_t length) noexcept {
  if (moved_) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::WriteOnlyBuffer] Cannot append data to moved WriteOnlyBuffer");
    return false;
  }
  // Returns before the pointer is used, so a null pointer with length zero is accepted.
  if (length == 0) return true;
  if (file_) {
    // The stream buffers, so success means the bytes were accepted, not that they reached the
    // file. A later flush or close can still fail.
    const size_t written = std::fwrite(pointer, 1, length, file_);
    if (written != length) {
      FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
               "[DFLog::WriteOnlyBuffer] Failed to write to file {} != {}", written, length);
      return false;
    }
    return true;
  }
  try {
    text_.append(static_cast<const char*>(pointer), length);
  } catch (const std::bad_alloc&) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::WriteOnlyBuffer] Failed to append to buffer");
    // Swapping with a temporary also gives the memory back, which clear() need not do. The buffer
    // stays in memory mode and counts from zero again.
    std::string().swap(text_);
    return false;
  } catch (const std::length_error&) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::WriteOnlyBuffer] Failed to append to buffer");
    std::string().swap(text_);
    return false;
  }
  return true;
}

uint64_t WriteOnlyBuffer::size() const {
  if (moved_) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::WriteOnlyBuffer] Cannot get size of moved WriteOnlyBuffer");
    return 0;
  }
  if (file_) {
    // The stream position includes bytes still waiting in the stream's buffer, so no flush is
    // needed.
    const long position = std::ftell(file_);
    return position < 0 ? 0 : static_cast<uint64_t>(position);
  }
  return text_.size();
}

FileSystem::Path WriteOnlyBuffer::getFilePath() const {
  if (moved_) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::WriteOnlyBuffer] WriteOnlyBuffer is moved, cannot get file path");
    return {};
  }
  if (file_) return FileSystem::Path(text_);
  return {};
}

ReadOnlySharedBuffer::Ptr WriteOnlyBuffer::getReadOnlySharedBuffer() const {
  // Logs the moved case itself and then returns an empty path, which leads to the moved_ check
  // below.
  const FileSystem::Path path = getFilePath();
  if (!path.empty()) {
    // The file is read back by its path, so bytes still in the stream's buffer must be written out
    // first.
    std::fflush(file_);
    return readWholeFile(path.string(), 0);
  }
  // A moved buffer gives an empty but non-null snapshot, unlike extractReadOnlySharedBuffer, which
  // gives null.
  if (moved_) return ReadOnlySharedBuffer::fromBytes(nullptr, 0);
  return ReadOnlySharedBuffer::fromBytes(text_.data(), text_.size());
}

FileSystem::Path WriteOnlyBuffer::extractFilePath() {
  if (moved_) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::WriteOnlyBuffer] WriteOnlyBuffer is moved, cannot extract file path");
    return {};
  }
  // Memory mode returns before the mark is set, so the content can still be extended or extracted.
  if (!file_) return {};
  moved_ = true;
  // The stream is gone even when closing fails, so it is not closed again; the failure is logged
  // and the caller still receives the path.
  if (std::fclose(file_) != 0)
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Error,
             "[DFLog::WriteOnlyBuffer] Failed to close file {}", text_);
  file_ = nullptr;
  FileSystem::Path path(std::move(text_));
  // A moved-from string has an unspecified value; clearing makes it definitely empty.
  text_.clear();
  return path;
}

ReadOnlySharedBuffer::Ptr WriteOnlyBuffer::extractReadOnlySharedBuffer() {
  if (moved_) {
    FLOG_FMT(DFLog::WriteOnlyBuffer, FLog::LogSeverity::Critical,
             "[DFLog::WriteOnlyBuffer] Cannot extract ReadOnlySharedBuffer from moved "
             "WriteOnlyBuffer");
    return nullptr;
  }
  if (!file_) {
    moved_ = true;
    return ReadOnlySharedBuffer::fromString(std::move(text_));
  }
  // This test precedes any change of state, so a refused call leaves the file open and writable.
  if (!(Flag::areFlagsLoaded() && FFlag::WriteBodyToFile.get())) return nullptr;
  // Closing the stream writes out its last bytes, so this must come before the read, and the
  // removal after it.
  const FileSystem::Path path = extractFilePath();
  ReadOnlySharedBuffer::Ptr content = readWholeFile(path.string(), 0);
  FileSystem::ErrorCode ec;
  FileSystem::remove(path, ec);
  return content;
}

}  // namespace ZVT
