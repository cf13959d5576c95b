/*
 * Sends text lines to whichever reporter stands in one process-wide slot, and keeps them in a ring
 * until a real reporter takes over. The static calls take a shared copy from the slot and use it
 * with the guard released, so a reporter may still be in use after it has been replaced. Replacing
 * the Accumulator is different: the swap and the handover happen under the slot's guard, so a
 * thread asking for the new reporter waits until the older lines have gone to it.
 */
#include "analytics/points_reporter.h"

#include <exception>
#include <utility>

#include "base/flags/flog.h"
#include "base/tasks/shared_alloc.h"

namespace ZVT::Analytics::InfluxDb {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

struct Slot {
  std::shared_ptr<IPointsReporter> reporter;
  TVQ::Mutex guard{"PointsReporterGuard"};
};

Slot& slot() {
  // Never destroyed: lines may be reported while the process exits.
  static Slot* const s = [] {
    Slot* made = new Slot();
    // Installed before the static pointer is set, so no caller can find the slot empty at the
    // start.
    made->reporter = makeSharedObject<PointsReporter::Accumulator>();
    return made;
  }();
  return *s;
}

// A null `error` stands for something thrown that is not a std::exception and so has no text.
void traceException(const char* who, const std::exception* error) {
  if (error != nullptr)
    FLOG_FMT(DFLog::InfluxTrace, FLog::LogSeverity::Warning, "[DFLog::InfluxTrace] {}[{}]", who,
             error->what());
  else
    FLOG_FMT(DFLog::InfluxTrace, FLog::LogSeverity::Warning,
             "[DFLog::InfluxTrace] {}[Unknown exception]", who);
}

}  // namespace

// --- Accumulator -----------------------------------------------------------------

// The ring is made with the first line: every process installs an
// Accumulator at start, and most never report a line before their own
// reporter replaces it.
PointsReporter::Accumulator::Accumulator() = default;

// An exception is traced and goes no further, so a failed allocation costs the line but never
// reaches the code that reported it.
void PointsReporter::Accumulator::report(const std::string& line, bool) {
  try {
    Lock lock(guard_);
    // The ring never shrinks once made, so an empty vector means that no line has come yet.
    if (lines_.empty()) lines_.resize(kCapacity);
    // When full, the oldest line makes room. With oldest_ 0 and count_ 1024, slot 0 is counted as
    // discarded and cleared, oldest_ becomes 1 and count_ 1023, and the new line goes to (1 +
    // 1023) % 1024 = 0.
    if (count_ == kCapacity) {
      discardedChars_ += lines_[oldest_].size();
      discardedPoints_ += 1;
      lines_[oldest_].clear();
      oldest_ = (oldest_ + 1) % kCapacity;
      --count_;
    }
    lines_[(oldest_ + count_) % kCapacity] = line;
    // Raised only after the copy succeeded, so a copy that throws leaves no half-made line within
    // the count.
    ++count_;
  } catch (const std::exception& error) {
    traceException("Accumulator", &error);
  } catch (...) {
    traceException("Accumulator", nullptr);
  }
}

uint64_t PointsReporter::Accumulator::discardedChars() const {
  Lock lock(guard_);
  return discardedChars_;
}
uint64_t PointsReporter::Accumulator::discardedPoints() const {
  Lock lock(guard_);
  return discardedPoints_;
}
uint64_t PointsReporter::Accumulator::movedChars() const {
  Lock lock(guard_);
  return movedChars_;
}
uint64_t PointsReporter::Accumulator::movedPoints() const {
  Lock lock(guard_);
  return movedPoints_;
}

std::vector<std::string> PointsReporter::Accumulator::heldLines() const {
  Lock lock(guard_);
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(lines_[(oldest_ + i) % kCapacity]);
  return out;
}

// --- Slot ----------------------------------------------------------------------------

void PointsReporter::initialize() { slot(); }

std::shared_ptr<IPointsReporter> PointsReporter::get() {
  Slot& s = slot();
  Lock lock(s.guard);
  return s.reporter;
}

void PointsReporter::set(std::shared_ptr<IPointsReporter> reporter) {
  Slot& s = slot();
  // Deferred so that the locking itself happens inside the try and a failure there is traced.
  Lock slotLock(s.guard, Lock::kDefer);
  // Declared before accumulatorLock and so destroyed after it. This may be the last reference to
  // the Accumulator, whose guard has to be released before the object goes.
  std::shared_ptr<IPointsReporter> old;
  Accumulator* accumulator = nullptr;
  Lock accumulatorLock;
  try {
    slotLock.lock();
    // `reporter` is copied, not moved, because the handover below still needs it.
    old = std::exchange(s.reporter, reporter);
    // Reinstalling the Accumulator itself would feed it its own lines under
    // its own guard.
    if (!reporter || !old || reporter == old) return;
    accumulator = dynamic_cast<Accumulator*>(old.get());
    if (accumulator == nullptr) return;
    // Held for the whole handover, so the ring and the counters cannot change under the loop.
    accumulatorLock = Lock(accumulator->guard_);
  } catch (const std::exception& error) {
    traceException("PointsReporter", &error);
    return;
  } catch (...) {
    traceException("PointsReporter", nullptr);
    return;
  }

  Accumulator& a = *accumulator;
  if (a.count_ > 0) {
    while (a.count_ > 0) {
      std::string line = std::move(a.lines_[a.oldest_]);
      // A moved-from string has an unspecified value; clearing it leaves the slot empty for
      // certain.
      a.lines_[a.oldest_].clear();
      a.oldest_ = (a.oldest_ + 1) % Accumulator::kCapacity;
      --a.count_;
      a.movedChars_ += line.size();
      a.movedPoints_ += 1;
      // An exception here passes to the caller; the locks go with it.
      reporter->report(line, false);
    }
    // Built after the loop, so the moved totals include the lines just handed over. If building
    // fails, the new reporter stays installed and only the counter line and the totals traced
    // below are left out.
    std::string counters;
    try {
      FieldMap fields;
      fields.tryEmplace("AccumulatorCharsDiscarded", std::to_string(a.discardedChars_));
      fields.tryEmplace("AccumulatorPointsDiscarded", std::to_string(a.discardedPoints_));
      fields.tryEmplace("AccumulatorCharsMoved", std::to_string(a.movedChars_));
      fields.tryEmplace("AccumulatorPointsMoved", std::to_string(a.movedPoints_));
      counters = buildLineProtocol("Telemetry", fields, std::string(), kPointCounter, 10000);
    } catch (const std::exception& error) {
      traceException("PointsReporter", &error);
      return;
    } catch (...) {
      traceException("PointsReporter", nullptr);
      return;
    }
    // Outside the try blocks, like the reports in the loop, so an exception from the reporter
    // reaches the caller.
    reporter->report(counters, false);
  }
  // Reached with an empty ring too, so a handover of nothing is still traced, with its zeros.
  try {
    FLOG_FMT(DFLog::InfluxTrace, FLog::LogSeverity::Warning,
             "[DFLog::InfluxTrace] Discarded {} accumulated chars ({} points) total",
             a.discardedChars_, a.discardedPoints_);
    FLOG_FMT(DFLog::InfluxTrace, FLog::LogSeverity::Warning,
             "[DFLog::InfluxTrace] Moved {} accumulated chars ({} points) to PointsReporter",
             a.movedChars_, a.movedPoints_);
  } catch (const std::exception& error) {
    traceException("PointsReporter", &error);
  } catch (...) {
    traceException("PointsReporter", nullptr);
  }
}

void PointsReporter::reportLine(const std::string& measurement, const FieldMap& fields, bool flush,
                                const std::string& userId, int type, int sampleRate) {
  // Asked first, so that no line is built when the slot is empty.
  const std::shared_ptr<IPointsReporter> reporter = get();
  if (!reporter) return;
  const std::string line = buildLineProtocol(measurement, fields, userId, type, sampleRate);
  if (line.empty()) return;
  reporter->report(line, flush);
}

void PointsReporter::flush(uint64_t value) {
  // The copy lives as long as the if statement, so the reporter survives the call even if another
  // thread replaces it meanwhile.
  if (const std::shared_ptr<IPointsReporter> reporter = get()) reporter->flush(value);
}

void PointsReporter::flushNow() {
  if (const std::shared_ptr<IPointsReporter> reporter = get()) reporter->flushNow();
}

void PointsReporter::shutdown(void* unused) {
  if (const std::shared_ptr<IPointsReporter> reporter = get()) reporter->shutdown(unused);
}

}  // namespace ZVT::Analytics::InfluxDb
