// Request bodies for the HTTP transport: a stream of bytes read front to
// back, which can be started over (a transport may need to send it again).
// Streams over a string, over a file, over a sequence of streams, and the
// gzip encoding of another stream.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace crashpad {

class HTTPBodyStream {
 public:
  virtual ~HTTPBodyStream() = default;

  // Copies up to `max_len` (> 0) next bytes into `buffer`: the count, 0 at
  // the end of the stream, -1 on error (logged).
  virtual ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) = 0;

  // Starts over at the first byte; false when the stream cannot.
  virtual bool Reset() = 0;
};

// The bytes of a string, copied at construction.
class StringHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit StringHTTPBodyStream(std::string data) : data_(std::move(data)) {}
  ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) override;
  bool Reset() override;

 private:
  std::string data_;
  size_t position_ = 0;
};

// The bytes of an open file from its position at construction to its end.
// The file is read with pread, so the descriptor's own position is never
// moved; the descriptor is not owned and must stay open while the stream
// is read.
class FileHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit FileHTTPBodyStream(int fd);
  FileHTTPBodyStream(int fd, int64_t start_offset);
  ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) override;
  bool Reset() override;

  int fd() const { return fd_; }
  int64_t start_offset() const { return start_; }

 private:
  const int fd_;
  const int64_t start_;
  int64_t position_;
};

// The streams one after another.
class CompositeHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit CompositeHTTPBodyStream(std::vector<std::unique_ptr<HTTPBodyStream>> parts);
  ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) override;
  bool Reset() override;

 private:
  std::vector<std::unique_ptr<HTTPBodyStream>> parts_;
  size_t current_ = 0;
};

// The gzip encoding (RFC 1952, one member) of the source stream.
class GzipHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit GzipHTTPBodyStream(std::unique_ptr<HTTPBodyStream> source);
  ~GzipHTTPBodyStream() override;
  GzipHTTPBodyStream(const GzipHTTPBodyStream&) = delete;
  GzipHTTPBodyStream& operator=(const GzipHTTPBodyStream&) = delete;

  ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) override;
  bool Reset() override;

 private:
  struct State;
  std::unique_ptr<HTTPBodyStream> source_;
  std::unique_ptr<State> state_;
};

// Reads the whole stream into `out` (appended); false on a stream error.
bool ReadWholeBodyStream(HTTPBodyStream* stream, std::string* out);

}  // namespace crashpad
