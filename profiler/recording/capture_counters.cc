/*
 * Collects what the capture code writes and requests, and hands the sums to callbacks at most once
 * per interval. The add and count calls are relaxed atomic additions from any thread, and a flush
 * swaps each counter for zero, so an amount lands in one report only. Streams and requests share
 * one flag, one reporter and a pending mark; the I/O totals have a flag, a reporter and a report
 * time of their own. The free functions at the end pass their arguments to a single object that
 * lives as long as the process.
 */
#include "profiler/recording/capture_counters.h"

#include <ctime>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"

// The first flag gates the stream and request counts, the second the I/O totals. The interval
// serves both kinds of report.
ZVT_FFLAG(LibKzDataSourceTelemetry, false)
ZVT_DFFLAG(LibKzTelemetryOne, false)
ZVT_DFINT(LibKzTelemetryIntervalSeconds, 60)

namespace ZVT::Profiler::Recording {
namespace {

// No report yet: the first flush notes its time instead.
constexpr int64_t kNever = INT64_MIN;

// Whole seconds, the unit of the interval flag.
int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

CaptureTelemetry::CaptureTelemetry(CaptureTelemetryClock clock)
    : clock_(clock), lastIoReport_(kNever), lastStreamReport_(kNever) {}

// False until the flags are loaded, so whatever is counted before that is dropped.
bool CaptureTelemetry::enabled() {
  return Flag::areFlagsLoaded() && FFlag::LibKzDataSourceTelemetry.get();
}

// Four neighbouring slots per kind: kind 2 in memory with counters only is 2 * 4 + 2 + 1 = 11. The
// kind must be checked by the caller.
uint32_t CaptureTelemetry::slotIndex(uint32_t kind, bool memory, bool countersOnly) {
  return kind * 4 + (memory ? 2 : 0) + (countersOnly ? 1 : 0);
}

CaptureTelemetry::Slot* CaptureTelemetry::slot(uint32_t kind, bool memory, bool countersOnly) {
  // A kind the streams do not have is not counted rather than written
  // beyond the table.
  return kind < kStreamKinds ? &slots_[slotIndex(kind, memory, countersOnly)] : nullptr;
}

// Tells whether a report is due and, if so, claims it by moving the noted time to now. With an
// interval of 60 and a time noted at 100, a call at 159 gets false, while one at 160 gets true and
// a sinceLast of 60. sinceLast is written only when the result is true.
bool CaptureTelemetry::intervalPassed(std::atomic<int64_t>& last, double* sinceLast) {
  const int64_t now = clock_();
  int64_t noted = last.load(std::memory_order_relaxed);
  // kNever has to be replaced before the subtraction below, which would overflow with INT64_MIN. A
  // failed exchange loads the other caller's time into noted, so both outcomes leave a real time
  // there.
  if (noted == kNever) {
    // The first call only notes the time (unless a concurrent first call
    // did, which then counts as the last report).
    if (last.compare_exchange_strong(noted, now, std::memory_order_relaxed)) noted = now;
  }
  const int64_t interval = DFInt::LibKzTelemetryIntervalSeconds.get();
  if (now - noted < interval) return false;
  // One caller takes the interval; the others wait for the next.
  if (!last.compare_exchange_strong(noted, now, std::memory_order_relaxed)) return false;
  *sinceLast = static_cast<double>(now - noted);
  return true;
}

// Looks at the flag but not at whether the flags are loaded, which only flushIo checks. The
// pending mark is for streams and requests, and is not touched.
void CaptureTelemetry::addIo(uint64_t requests, uint64_t bytes) {
  if (!DFFlag::LibKzTelemetryOne.get()) return;
  ioRequests_.fetch_add(requests, std::memory_order_relaxed);
  ioBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void CaptureTelemetry::flushIo() {
  if (!Flag::areFlagsLoaded() || !DFFlag::LibKzTelemetryOne.get()) return;
  const CaptureIoReporter reporter = ioReporter_.load(std::memory_order_acquire);
  // Checked before the interval is claimed: without a reporter the totals keep growing until one
  // is set.
  if (reporter == nullptr) return;
  double since = 0;
  if (!intervalPassed(lastIoReport_, &since)) return;
  // The two totals are swapped out one after the other, so an addIo in between can have its
  // requests in this report and its bytes in the next.
  const uint64_t requests = ioRequests_.exchange(0, std::memory_order_relaxed);
  const uint64_t bytes = ioBytes_.exchange(0, std::memory_order_relaxed);
  // An interval without I/O makes no call, yet its time is used up and the next one starts from
  // here.
  if (requests != 0 || bytes != 0)
    reporter(requests, bytes, since,
             static_cast<double>(DFInt::LibKzTelemetryIntervalSeconds.get()));
}

void CaptureTelemetry::setIoReporter(CaptureIoReporter reporter) {
  // Pairs with the acquire load in flushIo: what the caller wrote before setting the reporter is
  // visible when it runs.
  ioReporter_.store(reporter, std::memory_order_release);
}

void CaptureTelemetry::addBytes(uint32_t kind, bool memory, bool countersOnly, uint64_t bytes) {
  // Zero bytes are turned away early, so they don't set the pending mark for a report that would
  // be empty.
  if (!enabled() || bytes == 0) return;
  if (Slot* s = slot(kind, memory, countersOnly)) {
    s->bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_relaxed);
  }
}

void CaptureTelemetry::countStart(uint32_t kind, bool memory, bool countersOnly) {
  if (!enabled()) return;
  if (Slot* s = slot(kind, memory, countersOnly)) {
    s->starts.fetch_add(1, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_relaxed);
  }
}

// Unlike addBytes this accepts zero bytes, since the finish itself is something to report.
void CaptureTelemetry::countFinish(uint32_t kind, bool memory, bool countersOnly, uint64_t bytes) {
  if (!enabled()) return;
  if (Slot* s = slot(kind, memory, countersOnly)) {
    s->finishes.fetch_add(1, std::memory_order_relaxed);
    s->bytesFinished.fetch_add(bytes, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_relaxed);
  }
}

void CaptureTelemetry::countFailure(uint32_t kind, bool memory, bool countersOnly) {
  if (!enabled()) return;
  if (Slot* s = slot(kind, memory, countersOnly)) {
    s->failures.fetch_add(1, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_relaxed);
  }
}

void CaptureTelemetry::addRequestBytes(uint32_t index, uint64_t bytes) {
  // An index beyond the table is ignored, as slot() does for an unknown stream kind.
  if (!enabled() || bytes == 0 || index >= kRequestKinds) return;
  requests_[index].fetch_add(bytes, std::memory_order_relaxed);
  pending_.store(true, std::memory_order_relaxed);
}

// Callback and context change together under the mutex, so flush never pairs one with the other's
// predecessor. The atomic flag repeats whether a callback is set, which lets pending() do without
// the lock.
void CaptureTelemetry::setReporter(CaptureStreamReporter callback, void* context) {
  std::lock_guard<std::mutex> lock(reporterMutex_);
  streamReporter_ = callback;
  streamContext_ = callback != nullptr ? context : nullptr;
  streamReporterSet_.store(callback != nullptr, std::memory_order_relaxed);
}

// A cheap test before flush. It does not look at the interval, so flush may still report nothing
// after a true.
bool CaptureTelemetry::pending() const {
  return enabled() && pending_.load(std::memory_order_relaxed) &&
         streamReporterSet_.load(std::memory_order_relaxed);
}

void CaptureTelemetry::flush() {
  if (!enabled()) return;
  CaptureStreamReporter reporter = nullptr;
  void* context = nullptr;
  {
    // Only the copy is made under the lock. The callback runs outside it and may call setReporter
    // itself; in turn, a callback that was just replaced can still be running with its old
    // context.
    std::lock_guard<std::mutex> lock(reporterMutex_);
    reporter = streamReporter_;
    context = streamContext_;
  }
  if (reporter == nullptr) return;
  double since = 0;
  if (!intervalPassed(lastStreamReport_, &since)) return;
  // Cleared before the counters are emptied: an add during the loop sets the mark again, whereas
  // clearing it afterwards would wipe that mark and leave the amount unannounced.
  pending_.store(false, std::memory_order_relaxed);
  CaptureTelemetryReport report{};
  for (uint32_t kind = 0; kind < kStreamKinds; ++kind) {
    for (const bool memory : {false, true}) {
      for (const bool countersOnly : {false, true}) {
        Slot& s = slots_[slotIndex(kind, memory, countersOnly)];
        CaptureStreamEntry entry{};
        entry.kind = static_cast<uint8_t>(kind);
        entry.memory = memory ? 1 : 0;
        entry.countersOnly = countersOnly ? 1 : 0;
        entry.bytesWritten = s.bytesWritten.exchange(0, std::memory_order_relaxed);
        entry.bytesFinished = s.bytesFinished.exchange(0, std::memory_order_relaxed);
        entry.starts = s.starts.exchange(0, std::memory_order_relaxed);
        entry.finishes = s.finishes.exchange(0, std::memory_order_relaxed);
        entry.failures = s.failures.exchange(0, std::memory_order_relaxed);
        // The OR is zero only when all five values are, so idle slots are left out and the used
        // ones are packed at the front of the report.
        if ((entry.bytesWritten | entry.bytesFinished | entry.starts | entry.finishes |
             entry.failures) != 0) {
          report.streams[report.streamCount++] = entry;
        }
      }
    }
  }
  for (uint32_t index = 0; index < kRequestKinds; ++index) {
    const uint64_t bytes = requests_[index].exchange(0, std::memory_order_relaxed);
    // The index goes along with the bytes, because skipped kinds make the position in the report
    // meaningless.
    if (bytes != 0) report.requests[report.requestCount++] = {static_cast<uint8_t>(index), bytes};
  }
  // The report is a local, so the callback must copy what it wants to keep.
  if (report.streamCount != 0 || report.requestCount != 0) reporter(context, &report);
}

// Reads without resetting and whether or not the flag is on. The five loads are separate, so
// counts made meanwhile may show in some fields and not in others.
CaptureTelemetry::StreamCounts CaptureTelemetry::streamCounts(uint32_t kind, bool memory,
                                                              bool countersOnly) const {
  if (kind >= kStreamKinds) return {};
  const Slot& s = slots_[slotIndex(kind, memory, countersOnly)];
  return {s.bytesWritten.load(std::memory_order_relaxed),
          s.bytesFinished.load(std::memory_order_relaxed), s.starts.load(std::memory_order_relaxed),
          s.finishes.load(std::memory_order_relaxed), s.failures.load(std::memory_order_relaxed)};
}

uint64_t CaptureTelemetry::requestBytes(uint32_t index) const {
  return index < kRequestKinds ? requests_[index].load(std::memory_order_relaxed) : 0;
}

// Built on the first call, which the language makes safe between threads.
CaptureTelemetry& captureTelemetry() {
  // Never destroyed: the stream writer may count while statics are torn
  // down.
  static CaptureTelemetry* const telemetry = new CaptureTelemetry(&wallSeconds);
  return *telemetry;
}

}  // namespace ZVT::Profiler::Recording

using ZVT::Profiler::Recording::captureTelemetry;

void MicroProfileCaptureTelemetryAddIo(uint64_t requests, uint64_t bytes) {
  captureTelemetry().addIo(requests, bytes);
}
void MicroProfileCaptureTelemetryFlushIo() { captureTelemetry().flushIo(); }
void MicroProfileCaptureTelemetrySetIoReporter(
    ZVT::Profiler::Recording::CaptureIoReporter reporter) {
  captureTelemetry().setIoReporter(reporter);
}
// Asks the static method, so it does not create the shared object.
bool MicroProfileCaptureTelemetryEnabled() {
  return ZVT::Profiler::Recording::CaptureTelemetry::enabled();
}
void MicroProfileCaptureTelemetryAddBytes(uint32_t kind, bool memory, bool countersOnly,
                                          uint64_t bytes) {
  captureTelemetry().addBytes(kind, memory, countersOnly, bytes);
}
void MicroProfileCaptureTelemetryCountStart(uint32_t kind, bool memory, bool countersOnly) {
  captureTelemetry().countStart(kind, memory, countersOnly);
}
void MicroProfileCaptureTelemetryCountFinish(uint32_t kind, bool memory, bool countersOnly,
                                             uint64_t bytes) {
  captureTelemetry().countFinish(kind, memory, countersOnly, bytes);
}
void MicroProfileCaptureTelemetryCountFailure(uint32_t kind, bool memory, bool countersOnly) {
  captureTelemetry().countFailure(kind, memory, countersOnly);
}
void MicroProfileCaptureTelemetryAddRequestBytes(uint32_t index, uint64_t bytes) {
  captureTelemetry().addRequestBytes(index, bytes);
}
void MicroProfileCaptureTelemetrySetReporter(
    ZVT::Profiler::Recording::CaptureStreamReporter callback, void* context) {
  captureTelemetry().setReporter(callback, context);
}
bool MicroProfileCaptureTelemetryPending() { return captureTelemetry().pending(); }
void MicroProfileCaptureTelemetryFlush() { captureTelemetry().flush(); }
