#include "profiler/capture/file_stream.h"

#include <cstring>
#include <utility>

#include "platform/files/file_io.h"

namespace QDMX {

std::streamsize FileStreamBuffer::xsputn(const char* data, std::streamsize length) {
  // The put area is set only while the buffer is writing; its room is at
  // most the buffer's size, so the length fits pbump's int.
  if (length > 0 && length <= epptr() - pptr()) {
    std::memcpy(pptr(), data, static_cast<size_t>(length));
    pbump(static_cast<int>(length));
    return length;
  }
  return __gnu_cxx::stdio_filebuf<char>::xsputn(data, length);
}

FileStream::FileStream() : std::iostream(nullptr), buffer_(std::make_unique<FileStreamBuffer>()) {
  set_rdbuf(buffer_.get());
}

FileStream::~FileStream() { close(); }

bool FileStream::Attach(ZVT::platform::ScopedFd fd, std::ios_base::openmode mode,
                        size_t bufferSize) {
  close();
  clear();
  if (!fd) return false;
  const int descriptor = fd.get();
  auto buffer =
      std::make_unique<FileStreamBuffer>(descriptor, mode | std::ios_base::binary, bufferSize);
  if (!buffer->is_open()) return false;  // the descriptor is still fd's, closed with it
  // The buffer closes the descriptor from now on.
  (void)fd.release();
  buffer_ = std::move(buffer);
  mode_ = mode;
  bufferSize_ = bufferSize;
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
  std::swap(mode_, other.mode_);
  std::swap(bufferSize_, other.bufferSize_);
  set_rdbuf(buffer_.get());
  other.set_rdbuf(other.buffer_.get());
}

bool FileStream::SetBufferSize(size_t bufferSize) {
  if (!is_open()) return false;
  if (bufferSize == bufferSize_) return true;
  // What the old buffer holds goes to the file first: its bytes must not
  // be lost, nor land after the new buffer's.
  if (buffer_->pubsync() != 0) {
    setstate(std::ios_base::badbit);
    return false;
  }
  const std::streampos position = buffer_->pubseekoff(0, std::ios_base::cur, mode_);
  // The new buffer takes a second descriptor of the same open file, as the
  // old one closes its own; so the file is never reopened by a name.
  ZVT::platform::ScopedFd copy = ZVT::platform::duplicateFd(buffer_->fd());
  if (!copy) return false;
  const int descriptor = copy.get();
  auto fresh =
      std::make_unique<FileStreamBuffer>(descriptor, mode_ | std::ios_base::binary, bufferSize);
  if (!fresh->is_open()) return false;
  (void)copy.release();
  if (position != std::streampos(-1) && fresh->pubseekpos(position, mode_) == std::streampos(-1)) {
    setstate(std::ios_base::failbit);
  }
  buffer_->close();  // only its descriptor: its bytes were written above
  buffer_ = std::move(fresh);
  bufferSize_ = bufferSize;
  set_rdbuf(buffer_.get());
  return true;
}

}  // namespace QDMX
