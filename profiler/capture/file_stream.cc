#include "profiler/capture/file_stream.h"

#include <utility>

#include "platform/files/file_io.h"

namespace QDMX {

FileStream::FileStream()
    : std::iostream(nullptr), buffer_(std::make_unique<__gnu_cxx::stdio_filebuf<char>>()) {
  set_rdbuf(buffer_.get());
}

FileStream::~FileStream() { close(); }

bool FileStream::Attach(ZVT::platform::ScopedFd fd, std::ios_base::openmode mode,
                        size_t bufferSize) {
  close();
  clear();
  if (!fd) return false;
  const int descriptor = fd.get();
  auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(
      descriptor, mode | std::ios_base::binary, bufferSize);
  if (!buffer->is_open()) return false;  // the descriptor is still fd's, closed with it
  // The buffer closes the descriptor from now on.
  (void)fd.release();
  buffer_ = std::move(buffer);
  set_rdbuf(buffer_.get());
  return true;
}

bool FileStream::OpenForReading(const std::string& path) {
  return Attach(ZVT::platform::openFile(path.c_str(), ZVT::platform::OpenMode::kRead),
                std::ios_base::in);
}

bool FileStream::is_open() const { return buffer_->is_open(); }

bool FileStream::close() {
  if (!buffer_->is_open()) return true;
  if (buffer_->close() == nullptr) {
    setstate(std::ios_base::failbit);
    return false;
  }
  return true;
}

void FileStream::Swap(FileStream& other) {
  std::iostream::swap(other);
  buffer_.swap(other.buffer_);
  set_rdbuf(buffer_.get());
  other.set_rdbuf(other.buffer_.get());
}

}  // namespace QDMX
