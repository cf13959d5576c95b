// Events: named records of typed fields for event ingest (1), points (2) or
// both (3), with an optional target and context and one completion
// callback per backend.
#pragma once

#include <string_view>

#include "base/flags/telemetry_factory.h"
#include "telemetry/fields_container.h"
#include "telemetry/telemetry_common.h"

namespace ZVT::Telemetry {

class ZorvatTelemetryEvent : public ZorvatTelemetryCommon,
                             public FieldsContainer,
                             public virtual IZorvatTelemetryEvent {
 public:
  template <uint32_t Backends>
  explicit ZorvatTelemetryEvent(const EventConfig<Backends>& config)
      : ZorvatTelemetryEvent(config, Backends) {}
  // The backends of an untyped record: 1, 2 or 3.
  ZorvatTelemetryEvent(const TelemetryRecord& config, uint32_t backends);
  // Copies carry the fields and point type, never the callbacks.
  ZorvatTelemetryEvent(const ZorvatTelemetryEvent& other);
  ZorvatTelemetryEvent& operator=(const ZorvatTelemetryEvent& other);
  ~ZorvatTelemetryEvent() override;

  // Each backend's hand-over gets a per-send copy: the points copy without
  // the well-known fields, the event-ingest copy with them; the event
  // itself is unchanged apart from giving up its callbacks.
  void send() override;
  void sendEventIngest() override;
  void sendPoint() override;
  void logSending(const FLog::Channel& channel, std::string_view introMessage) override;

  void setPointsCallback(TelemetryCompletion&& callback) override;
  void setEventIngestCallback(TelemetryCompletion&& callback) override;
  void setContext(std::string_view context) override;
  void setEventTarget(std::string_view target) override;
  void setPointType(int32_t pointType) override;
  void setName(std::string_view name) override;
  void addFields(const IFieldsContainer& other, int32_t flag) override;
  bool isPointsThrottled() override;
  bool isEventIngestThrottled() override;

  // The fields event ingest adds to every record.
  void addWellKnownFields();
  // "ramInstalledTotalMb", the installed memory in MiB.
  void addRamInstalledField();

  int32_t getPointType() const { return pointType; }

 private:
  void logFields() const;
  void addDualWriteMarker();

  int32_t pointType = 0;
  TelemetryCompletion pointsCallback;
  TelemetryCompletion eventIngestCallback;
};

}  // namespace ZVT::Telemetry
