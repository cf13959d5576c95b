/*
 * Supplies request body bytes on demand, so a large file need not sit in memory. A reader pulls
 * from the outermost stream; a composite passes the call to its current part, and the gzip stream
 * pulls raw bytes from its source and deflates them. Both wrappers rely on 0 meaning the end and
 * -1 an error. Each stream keeps its own progress, which Reset takes back to the start.
 */
#include "crashreport/http_body.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crashreport/logging.h"
#include "platform/fd.h"

namespace crashpad {

ssize_t StringHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  // position_ never exceeds the size, so the subtraction cannot wrap. With 10 bytes and max_len 4,
  // calls return 4, 4, 2, then 0.
  const size_t count = std::min(max_len, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, count);
  position_ += count;
  return static_cast<ssize_t>(count);
}

bool StringHTTPBodyStream::Reset() {
  position_ = 0;
  return true;
}

FileHTTPBodyStream::FileHTTPBodyStream(int fd) : FileHTTPBodyStream(fd, -1) {}

// A negative offset means the descriptor's current position, and a failed lseek (-1) becomes 0.
// start_ is declared before position_, so it is set before position_ copies it.
FileHTTPBodyStream::FileHTTPBodyStream(int fd, int64_t start_offset)
    : fd_(fd),
      start_(start_offset >= 0 ? start_offset : std::max<int64_t>(lseek(fd, 0, SEEK_CUR), 0)),
      position_(start_) {}

ssize_t FileHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  const ssize_t got =
      ZVT::platform::retryOnEintr([&] { return pread(fd_, buffer, max_len, position_); });
  if (got < 0) {
    CRASHPAD_PLOG(ERROR) << "pread";
    return -1;
  }
  position_ += got;
  return got;
}

bool FileHTTPBodyStream::Reset() {
  position_ = start_;
  return true;
}

CompositeHTTPBodyStream::CompositeHTTPBodyStream(std::vector<std::unique_ptr<HTTPBodyStream>> parts)
    : parts_(std::move(parts)) {}

ssize_t CompositeHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  while (current_ < parts_.size()) {
    const ssize_t got = parts_[current_]->GetBytesBuffer(buffer, max_len);
    // An empty part must not reach the caller as 0, which would end the whole body early.
    if (got != 0) return got;
    ++current_;
  }
  return 0;
}

bool CompositeHTTPBodyStream::Reset() {
  current_ = 0;
  for (auto& part : parts_) {
    if (!part->Reset()) return false;
  }
  return true;
}

// Kept on the heap because zlib holds a pointer back to its z_stream, and next_in points into
// input between calls; neither may move.
struct GzipHTTPBodyStream::State {
  z_stream z{};
  bool initialized = false;
  bool input_done = false;
  bool finished = false;
  bool failed = false;
  uint8_t input[64 * 1024];
};

GzipHTTPBodyStream::GzipHTTPBodyStream(std::unique_ptr<HTTPBodyStream> source)
    : source_(std::move(source)), state_(std::make_unique<State>()) {
  // Window bits 15 + 16: a gzip header and trailer around the deflate data.
  state_->initialized = deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                     Z_DEFAULT_STRATEGY) == Z_OK;
  if (!state_->initialized) {
    CRASHPAD_LOG(ERROR) << "deflateInit2 failed";
    state_->failed = true;
  }
}

GzipHTTPBodyStream::~GzipHTTPBodyStream() {
  if (state_->initialized) deflateEnd(&state_->z);
}

ssize_t GzipHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  State& s = *state_;
  if (s.failed) return -1;
  if (s.finished) return 0;
  s.z.next_out = buffer;
  // avail_out is a uInt, so the clamp keeps a huge max_len from being cut off by the cast.
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(max_len, 1u << 30));
  // Deflate until some output is ready, so that 0 only ever means the end.
  while (s.z.avail_out == std::min<size_t>(max_len, 1u << 30)) {
    if (s.z.avail_in == 0 && !s.input_done) {
      const ssize_t got = source_->GetBytesBuffer(s.input, sizeof(s.input));
      if (got < 0) {
        s.failed = true;
        return -1;
      }
      if (got == 0) s.input_done = true;
      s.z.next_in = s.input;
      s.z.avail_in = static_cast<uInt>(got);
    }
    const int result = deflate(&s.z, s.input_done ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      s.finished = true;
      break;
    }
    // Z_BUF_ERROR only means no progress was possible this time; the loop goes on.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      CRASHPAD_LOG(ERROR) << "deflate: " << result;
      s.failed = true;
      return -1;
    }
  }
  return static_cast<ssize_t>(std::min<size_t>(max_len, 1u << 30) - s.z.avail_out);
}

bool GzipHTTPBodyStream::Reset() {
  State& s = *state_;
  // deflateReset keeps the settings and memory from the constructor. Input left over from the
  // earlier pass is dropped below.
  if (!s.initialized || !source_->Reset() || deflateReset(&s.z) != Z_OK) return false;
  s.z.avail_in = 0;
  s.input_done = s.finished = s.failed = false;
  return true;
}

bool ReadWholeBodyStream(HTTPBodyStream* stream, std::string* out) {
  uint8_t buffer[32 * 1024];
  for (;;) {
    const ssize_t got = stream->GetBytesBuffer(buffer, sizeof(buffer));
    if (got < 0) return false;
    if (got == 0) return true;
    out->append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
  }
}

}  // namespace crashpad
