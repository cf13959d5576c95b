// The writers that the profile telemetry reports write their fields
// through: ZorvatTelemetryEventCollector forwards every value into a
// telemetry event's fields; the discarding collector (discardingCollector)
// drops everything, for a report that makes no event.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "analytics/profile_telemetry_record.h"
#include "base/flags/telemetry_factory.h"

namespace ZVT::Profiler {

class ZorvatTelemetryEventCollector final : public IDataCollector {
 public:
  explicit ZorvatTelemetryEventCollector(std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event)
      : event_(std::move(event)) {}

  void writeBool(std::string_view name, bool value) override;
  void writeDouble(std::string_view name, double value) override;
  // 32-bit values widen: signed ones sign-extended, unsigned ones
  // zero-extended.
  void writeInt32(std::string_view name, int32_t value) override;
  void writeInt64(std::string_view name, int64_t value) override;
  void writeUInt32(std::string_view name, uint32_t value) override;
  void writeUInt64(std::string_view name, uint64_t value) override;
  void writeCString(std::string_view name, const char* value) override;
  void writeText(std::string_view name, std::string_view value) override;

  const std::shared_ptr<Telemetry::IZorvatTelemetryEvent>& event() const { return event_; }

 private:
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event_;
};

// The process-wide collector whose writers do nothing.
IDataCollector& discardingCollector();

}  // namespace ZVT::Profiler
