// Where InfluxDB-style text lines go: the reporter interface, and the
// process-wide reporter slot with its first occupant, the Accumulator, which
// holds the newest lines until a real reporter is installed and then hands
// them over, followed by one "Telemetry" line of its counters.
//
// Every slot operation sets the slot up on first use, copies the reporter
// under "PointsReporterGuard" and calls it outside the guard; only `set`
// calls the new reporter while it holds "PointsReporterGuard" and then
// "AccumulatorGuard", always in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/influx_points.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT::Analytics::InfluxDb {

class IPointsReporter {
 public:
  // Takes one line (no trailing newline); with `flush`, sends what is held.
  virtual void report(const std::string& line, bool flush) = 0;
  // Stops taking lines and sends what is held. The argument is unused.
  virtual void shutdown(void* unused) = 0;
  virtual void flush(uint64_t value) = 0;
  virtual void flushNow() = 0;
  virtual ~IPointsReporter() = default;
};

class PointsReporter {
 public:
  // Holds up to kCapacity lines, dropping the oldest when full, until a
  // real reporter replaces it in the slot.
  class Accumulator final : public IPointsReporter {
   public:
    static constexpr size_t kCapacity = 1024;

    Accumulator();
    // The flush argument is ignored.
    void report(const std::string& line, bool flush) override;
    void shutdown(void*) override {}
    void flush(uint64_t) override {}
    void flushNow() override {}

    uint64_t discardedChars() const;
    uint64_t discardedPoints() const;
    uint64_t movedChars() const;
    uint64_t movedPoints() const;
    // A copy of the held lines, oldest first.
    std::vector<std::string> heldLines() const;

   private:
    friend class PointsReporter;

    uint64_t discardedChars_ = 0;
    uint64_t discardedPoints_ = 0;
    uint64_t movedChars_ = 0;
    uint64_t movedPoints_ = 0;
    std::vector<std::string> lines_;  // a ring of kCapacity, made by the first line
    size_t oldest_ = 0;
    size_t count_ = 0;
    mutable TVQ::Mutex guard_{"AccumulatorGuard"};
  };

  PointsReporter() = delete;

  // Sets the slot up (an Accumulator in it); later calls do nothing.
  static void initialize();
  // A copy of the slot; null after set(nullptr).
  static std::shared_ptr<IPointsReporter> get();
  // Installs `reporter`. When it replaces an Accumulator, the held lines go
  // to it oldest first, then (when there were any) a "Telemetry" counter
  // line with "AccumulatorCharsDiscarded", "AccumulatorPointsDiscarded",
  // "AccumulatorCharsMoved" and "AccumulatorPointsMoved". Null empties the
  // slot, after which every operation does nothing. An exception from the
  // new reporter's report passes to the caller; the others are traced.
  static void set(std::shared_ptr<IPointsReporter> reporter);
  // Writes the line of `fields` (buildLineProtocol) to the reporter; a
  // measurement that yields no line sends nothing.
  static void reportLine(const std::string& measurement, const FieldMap& fields, bool flush,
                         const std::string& userId, int type, int sampleRate);
  static void flush(uint64_t value);
  static void flushNow();
  static void shutdown(void* unused);
};

}  // namespace ZVT::Analytics::InfluxDb
