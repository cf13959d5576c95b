// Counters: a named amount with fields (backend 4), and the ephemeral
// counter, a named 32-bit count without fields (backend 16).
#pragma once

#include <string_view>

#include "base/flags/telemetry_factory.h"
#include "telemetry/fields_container.h"
#include "telemetry/telemetry_common.h"

ZVT_DECLARE_DFINT(LegacyTelemetryCountersActionThrottleHundredthsPercent)

namespace ZVT::Telemetry {

class ZorvatTelemetryCounter : public ZorvatTelemetryCommon,
                               public FieldsContainer,
                               public virtual IZorvatTelemetryCounter {
 public:
  explicit ZorvatTelemetryCounter(const CounterConfig& config);
  ZorvatTelemetryCounter(const ZorvatTelemetryCounter& other) = default;
  ZorvatTelemetryCounter& operator=(const ZorvatTelemetryCounter& other) = default;
  ~ZorvatTelemetryCounter() override = default;

  void setValue(double value) override { value_ = value; }
  double getValue() const { return value_; }
  void setName(std::string_view name) override;

  // Hands a copy carrying this send's application fields to the router;
  // the counter itself is unchanged. The callback is called once: by the
  // router, or with 1 when telemetry is disabled.
  void send(TelemetryCompletion callback) override;
  void send() override { send(TelemetryCompletion()); }

 private:
  double value_ = 1.0;
};

class ZorvatTelemetryEphemeralCounter : public ZorvatTelemetryCommon {
 public:
  explicit ZorvatTelemetryEphemeralCounter(const EphemeralCounterConfig& config);
  ZorvatTelemetryEphemeralCounter(const ZorvatTelemetryEphemeralCounter& other) = default;
  ZorvatTelemetryEphemeralCounter& operator=(const ZorvatTelemetryEphemeralCounter& other) =
      default;
  ~ZorvatTelemetryEphemeralCounter() override = default;

  void send() override;

  // Added to the per-name count on the receiving side.
  int32_t value = 1;
};

// The record of the report that follows an ephemeral counter send.
extern const EventConfig<Points> legacyTelemetryCountersActionConfig;

}  // namespace ZVT::Telemetry
