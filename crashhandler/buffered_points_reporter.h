// The crash handler's sender of InfluxDB-style points: it gathers the lines
// the points layer writes in one text buffer and posts the buffer to its
// endpoint when the next line would not fit, when a caller asks for an
// immediate flush and once when the reporter is shut down.
//
// A post blocks the reporting thread until its request completes, but never
// longer than kPostWaitMs or this thread's crash-path deadline: the crash
// telemetry reports on the exception server's thread while the client is
// suspended. A request not done by then is aborted and its lines are lost;
// nothing is retried or kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/points_reporter.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT {

class BufferedPointsReporter final : public Analytics::InfluxDb::IPointsReporter,
                                     public std::enable_shared_from_this<BufferedPointsReporter> {
 public:
  // The longest a post waits for its request.
  static constexpr int32_t kPostWaitMs = 5000;

  // Every post goes to `url`. A line is buffered only while the buffer, the
  // line and its newline stay below `capacity` bytes.
  BufferedPointsReporter(std::string url, uint64_t capacity);

  // Ignored once shut down. A line that does not fit posts what is buffered
  // and then the line alone, without a newline; with `flush`, an accepted
  // line is posted at once with what is buffered.
  void report(const std::string& line, bool flush) override;
  // Stops taking lines and posts what is buffered; only the first call does
  // anything. The argument is unused.
  void shutdown(void* unused) override;
  // Not used by this reporter: lines go out by size, flush-now and shutdown.
  void flush(uint64_t) override {}
  void flushNow() override {}

  const std::string& url() const { return url_; }
  uint64_t capacity() const { return capacity_; }

  BufferedPointsReporter(const BufferedPointsReporter&) = delete;
  BufferedPointsReporter& operator=(const BufferedPointsReporter&) = delete;

 private:
  // Appends the line and "\n" when they fit; false otherwise, and once shut
  // down.
  bool append(const std::string& line);
  // Takes the buffer and posts it when it is not empty.
  void flushBuffer();
  void post(std::string text) const;

  const std::string url_;
  const uint64_t capacity_;
  std::atomic<bool> stopped_{false};
  std::string buffer_;
  TVQ::Mutex guard_{"BBufferedPRGuard2"};
};

// The crash handler's buffer limit.
inline constexpr uint64_t kBufferedPointsCapacity = 65536;

// A reporter for `url` with the crash handler's buffer limit.
std::shared_ptr<BufferedPointsReporter> makeBufferedPointsReporter(const std::string& url);

}  // namespace ZVT
