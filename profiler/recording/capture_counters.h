// Counters of the capture machinery for the embedding application's
// telemetry: the bytes the capture streams wrote, how many started,
// finished and failed, what was read from the capture slots and how many
// read requests were served. Every count is an atomic that the frame-flip
// thread, the stream writer and the slot readers add to; the two flushes,
// which the flip runs, exchange each value with 0, so that nothing is lost
// or reported twice, and call a reporter the embedding application
// registered at most once per interval (DFInt
// LibKzTelemetryIntervalSeconds). This system registers no reporter: the
// counts accumulate and nothing is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ZVT::Profiler::Recording {

constexpr uint32_t kStreamKinds = 5;
constexpr uint32_t kStreamSlots = kStreamKinds * 2 * 2;  // kind × memory × counters only
constexpr uint32_t kRequestKinds = 4;                    // by a capture slot's kind

// The read totals' reporter: (requests, bytes, seconds since the last
// report, the interval in seconds).
using CaptureIoReporter = void (*)(uint64_t requests, uint64_t bytes, double sinceLast,
                                   double interval);

struct CaptureStreamEntry {
  uint8_t kind;
  uint8_t memory;
  uint8_t countersOnly;
  uint64_t bytesWritten;
  uint64_t bytesFinished;
  uint64_t starts;
  uint64_t finishes;
  uint64_t failures;
};

struct CaptureRequestEntry {
  uint8_t index;
  uint64_t bytes;
};

// What the stream reporter gets: the entries that changed since the last
// report, filled from the front (the rest zero).
struct CaptureTelemetryReport {
  CaptureStreamEntry streams[kStreamSlots];
  CaptureRequestEntry requests[kRequestKinds];
  uint32_t streamCount;
  uint32_t requestCount;
};

using CaptureStreamReporter = void (*)(void* context, const CaptureTelemetryReport* report);

// The clock of the intervals, in seconds; `time` in the process.
using CaptureTelemetryClock = int64_t (*)();

// The counts and the two reporters. The process has one (captureTelemetry());
// tests make their own with a clock they drive.
class CaptureTelemetry {
 public:
  explicit CaptureTelemetry(CaptureTelemetryClock clock);
  CaptureTelemetry(const CaptureTelemetry&) = delete;
  CaptureTelemetry& operator=(const CaptureTelemetry&) = delete;

  // With DFFlag LibKzTelemetryOne: adds to the read totals.
  void addIo(uint64_t requests, uint64_t bytes);
  // Once flags are loaded, with LibKzTelemetryOne and a read-totals
  // reporter: the first call notes the time; once the interval has passed
  // since the last report, notes the time again, exchanges both totals
  // with 0 and reports them unless both were 0.
  void flushIo();
  void setIoReporter(CaptureIoReporter reporter);

  // Whether the stream counts run: flags loaded and FFlag
  // LibKzDataSourceTelemetry.
  static bool enabled();
  // The stream counts, each only when enabled and each marking a report
  // pending. `kind` 0-4 is the stream's active kind.
  void addBytes(uint32_t kind, bool memory, bool countersOnly, uint64_t bytes);
  void countStart(uint32_t kind, bool memory, bool countersOnly);
  void countFinish(uint32_t kind, bool memory, bool countersOnly, uint64_t bytes);
  void countFailure(uint32_t kind, bool memory, bool countersOnly);
  // Adds to the request counter of capture-slot kind `index` (0-3).
  void addRequestBytes(uint32_t index, uint64_t bytes);

  // Installs the stream reporter; a null callback clears both.
  void setReporter(CaptureStreamReporter callback, void* context);
  // Enabled, a count since the last report and a stream reporter installed.
  bool pending() const;
  // When enabled with a stream reporter: the first call notes the time;
  // once the interval has passed, notes the time, clears pending and
  // reports the slots and request counters that changed (exchanged with
  // 0), unless none did.
  void flush();

  // The counts as they stand, for readers that do not clear them.
  struct StreamCounts {
    uint64_t bytesWritten, bytesFinished, starts, finishes, failures;
  };
  StreamCounts streamCounts(uint32_t kind, bool memory, bool countersOnly) const;
  uint64_t requestBytes(uint32_t index) const;
  uint64_t ioRequests() const { return ioRequests_.load(std::memory_order_relaxed); }
  uint64_t ioBytes() const { return ioBytes_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<uint64_t> bytesWritten{0};
    std::atomic<uint64_t> bytesFinished{0};
    std::atomic<uint64_t> starts{0};
    std::atomic<uint64_t> finishes{0};
    std::atomic<uint64_t> failures{0};
  };
  static uint32_t slotIndex(uint32_t kind, bool memory, bool countersOnly);
  Slot* slot(uint32_t kind, bool memory, bool countersOnly);
  // Whether the interval has passed since `last` (noting the first call).
  bool intervalPassed(std::atomic<int64_t>& last, double* sinceLast);

  const CaptureTelemetryClock clock_;
  std::atomic<uint64_t> ioRequests_{0};
  std::atomic<uint64_t> ioBytes_{0};
  Slot slots_[kStreamSlots];
  std::atomic<uint64_t> requests_[kRequestKinds] = {};
  std::atomic<bool> pending_{false};
  std::atomic<CaptureIoReporter> ioReporter_{nullptr};
  // The stream reporter's pair changes together, under reporterMutex_;
  // streamReporterSet_ tells pending() without the lock.
  mutable std::mutex reporterMutex_;
  CaptureStreamReporter streamReporter_ = nullptr;  // under reporterMutex_
  void* streamContext_ = nullptr;                   // under reporterMutex_
  std::atomic<bool> streamReporterSet_{false};
  // Seconds of the last report; kNever until the first flush noted it.
  std::atomic<int64_t> lastIoReport_;
  std::atomic<int64_t> lastStreamReport_;
};

// The process's counts, on `time`.
CaptureTelemetry& captureTelemetry();

}  // namespace ZVT::Profiler::Recording

// The process-wide operations the capture machinery and the flip call.
void MicroProfileCaptureTelemetryAddIo(uint64_t requests, uint64_t bytes);
void MicroProfileCaptureTelemetryFlushIo();
void MicroProfileCaptureTelemetrySetIoReporter(
    ZVT::Profiler::Recording::CaptureIoReporter reporter);
bool MicroProfileCaptureTelemetryEnabled();
void MicroProfileCaptureTelemetryAddBytes(uint32_t kind, bool memory, bool countersOnly,
                                          uint64_t bytes);
void MicroProfileCaptureTelemetryCountStart(uint32_t kind, bool memory, bool countersOnly);
void MicroProfileCaptureTelemetryCountFinish(uint32_t kind, bool memory, bool countersOnly,
                                             uint64_t bytes);
void MicroProfileCaptureTelemetryCountFailure(uint32_t kind, bool memory, bool countersOnly);
void MicroProfileCaptureTelemetryAddRequestBytes(uint32_t index, uint64_t bytes);
void MicroProfileCaptureTelemetrySetReporter(
    ZVT::Profiler::Recording::CaptureStreamReporter callback, void* context);
bool MicroProfileCaptureTelemetryPending();
void MicroProfileCaptureTelemetryFlush();
