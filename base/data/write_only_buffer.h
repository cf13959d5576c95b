// ZVT::WriteOnlyBuffer collects bytes that arrive in pieces and hands them
// on, once writing is over, as a shared read-only buffer or as the path of a
// file that holds them.
//
// Small contents stay in memory. Large ones (expected size at least
// DFInt::WriteOnlyBufferSizeThresholdKiB KiB), or any when the caller asks
// and DFFlag::AllowAlwaysCreateFile allows it, go to a new temporary file
// "wob-<n>" in the given folder, created 0600 without following links; the
// buffer removes that file itself unless its path has been handed over. A
// file that cannot be created leaves the buffer in memory mode.
//
// After a hand-over (or during destruction) every operation logs a Critical
// line on DFLog::WriteOnlyBuffer and gives an empty result. One owner, no
// lock; names are distinct across threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/data/file_system.h"
#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(WriteOnlyBufferSizeThresholdKiB)
ZVT_DECLARE_DFFLAG(AllowAlwaysCreateFile)
ZVT_DECLARE_FFLAG(WriteBodyToFile)
ZVT_DECLARE_DFLOG(WriteOnlyBuffer)

namespace ZVT {

class WriteOnlyBuffer {
 public:
  // Memory or file mode by the expected size, the request and the flags.
  WriteOnlyBuffer(uint64_t expectedSize, const FileSystem::Path& directory, bool alwaysCreateFile);
  // Closes and removes a temporary file still held.
  ~WriteOnlyBuffer();
  WriteOnlyBuffer(const WriteOnlyBuffer&) = delete;
  WriteOnlyBuffer& operator=(const WriteOnlyBuffer&) = delete;

  // True when all bytes were taken. A failed memory append drops what was
  // collected so far.
  bool append(const void* pointer, size_t length) noexcept;
  bool append(std::string_view bytes) noexcept { return append(bytes.data(), bytes.size()); }

  // Bytes written so far.
  uint64_t size() const;
  // The temporary file's path; empty in memory mode.
  FileSystem::Path getFilePath() const;
  // The content so far; the buffer stays usable.
  ReadOnlySharedBuffer::Ptr getReadOnlySharedBuffer() const;
  // Closes the temporary file and hands it to the caller; empty in memory
  // mode (which stays as it is).
  FileSystem::Path extractFilePath();
  // The content; the buffer is finished. In file mode only while
  // FFlag::WriteBodyToFile is on (flags loaded); otherwise absent, and the
  // buffer stays as it was.
  ReadOnlySharedBuffer::Ptr extractReadOnlySharedBuffer();

  // The prefix of temporary file names.
  static constexpr const char* kFilePrefix = "wob-";

 private:
  void reserve(uint64_t expectedSize) noexcept;

  std::string text_;  // memory mode: the content; file mode: the file's path
  FILE* file_ = nullptr;
  bool moved_ = false;
};

}  // namespace ZVT
