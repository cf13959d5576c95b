/*
 * Implements the two kinds of field writer behind `IDataCollector`. One passes each named value on
 * to `addField` of the event it holds, so it needs a non-null event; the other ignores its
 * arguments, so a report can run the same writing code when nothing is to be kept.
 */
#include "profiler/telemetry/data_collectors.h"

namespace ZVT::Profiler {

namespace {

// Holds no state, which is why one shared instance can serve callers on different threads.
class DiscardingDataCollector final : public IDataCollector {
 public:
  void writeBool(std::string_view, bool) override {}
  void writeDouble(std::string_view, double) override {}
  void writeInt32(std::string_view, int32_t) override {}
  void writeInt64(std::string_view, int64_t) override {}
  void writeUInt32(std::string_view, uint32_t) override {}
  void writeUInt64(std::string_view, uint64_t) override {}
  void writeCString(std::string_view, const char*) override {}
  void writeText(std::string_view, std::string_view) override {}
};

}  // namespace

void ZorvatTelemetryEventCollector::writeBool(std::string_view name, bool value) {
  event_->addField(name, value, 1);
}
void ZorvatTelemetryEventCollector::writeDouble(std::string_view name, double value) {
  event_->addField(name, value, 1);
}
// Widened first, so integers reach `addField` as 64-bit values: -1 stays -1.
void ZorvatTelemetryEventCollector::writeInt32(std::string_view name, int32_t value) {
  event_->addField(name, static_cast<int64_t>(value), 1);
}
void ZorvatTelemetryEventCollector::writeInt64(std::string_view name, int64_t value) {
  event_->addField(name, value, 1);
}
// Goes through the unsigned 64-bit type, so 4294967295 stays that number instead of turning
// negative.
void ZorvatTelemetryEventCollector::writeUInt32(std::string_view name, uint32_t value) {
  event_->addField(name, static_cast<uint64_t>(value), 1);
}
void ZorvatTelemetryEventCollector::writeUInt64(std::string_view name, uint64_t value) {
  event_->addField(name, value, 1);
}
void ZorvatTelemetryEventCollector::writeCString(std::string_view name, const char* value) {
  event_->addField(name, value, 1);
}
void ZorvatTelemetryEventCollector::writeText(std::string_view name, std::string_view value) {
  event_->addField(name, value, 1);
}

// Made on the first call and the same object afterwards.
IDataCollector& discardingCollector() {
  // Never destroyed: a worker that the exit handler joins runs its last
  // send pass after the static objects made after that handler are gone.
  static auto* collector = new DiscardingDataCollector;
  return *collector;
}

}  // namespace ZVT::Profiler
