// A binary file stream over an open descriptor: the file stage writes a
// capture through it, and hands it, still open, to the file data context
// that reads the capture back (Swap), so both sides share this one type.
// The descriptor comes from platform/ (an owner-only file that no link was
// followed to, or a file opened for reading); the buffer is libstdc++'s
// stdio_filebuf over it, which closes the descriptor when the file closes.
#pragma once

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "platform/fd.h"

namespace QDMX {

// libstdc++'s file buffer hands every write of 1 KiB or more straight to
// the kernel, whatever room it has: this one copies a write that fits in the
// room left, so that many chunk-sized writes leave as a few buffer-sized
// ones. What does not fit goes as the stock buffer sends it (what is held
// and the new bytes in one call).
class FileStreamBuffer final : public __gnu_cxx::stdio_filebuf<char> {
 public:
  using __gnu_cxx::stdio_filebuf<char>::stdio_filebuf;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize length) override;
};

class FileStream : public std::iostream {
 public:
  // A stream with no file open.
  FileStream();
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Closes a file still open, then takes `fd` (opened for `mode`, which
  // must match its access) with a buffer of `bufferSize` bytes. The stream
  // state is cleared. False, with no file open, for an empty descriptor.
  bool Attach(ZVT::platform::ScopedFd fd, std::ios_base::openmode mode,
              size_t bufferSize = kDefaultBufferSize);
  // Opens `path` for reading (a link is followed, as a reader of a named
  // capture expects). False when it cannot be opened.
  bool OpenForReading(const std::string& path);

  bool is_open() const;
  // Flushes and closes; false (and failbit set) when the close or the
  // flush failed. True when no file was open.
  bool close();

  // Exchanges the open files, their buffers and the stream states with
  // `other`.
  void Swap(FileStream& other);

  // Puts the open file behind a fresh buffer of `bufferSize` bytes, after
  // writing out what the old one holds; the position stays where it was.
  // A writer wants a large buffer, a reader that jumps about a small one,
  // and a file handed from one to the other changes hands with its buffer.
  // False (badbit set when bytes may have been lost) on failure.
  bool SetBufferSize(size_t bufferSize);
  // The size of the buffer in use; 0 with no file open.
  size_t BufferSize() const { return is_open() ? bufferSize_ : 0; }

  static constexpr size_t kDefaultBufferSize = 65536;

 private:
  std::unique_ptr<FileStreamBuffer> buffer_;
  std::ios_base::openmode mode_ = std::ios_base::in;
  size_t bufferSize_ = 0;
};

}  // namespace QDMX
