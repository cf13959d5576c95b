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

  // Exchanges the open files and the stream states with `other`.
  void Swap(FileStream& other);

  static constexpr size_t kDefaultBufferSize = 65536;

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace QDMX
