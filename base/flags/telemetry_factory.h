// The face of telemetry that the flags-and-logging code uses: record
// configurations, the fields container, events and stats, and the factory
// through which they are made.
//
// This is the least the log manager and its sinks need. The telemetry
// subsystem owns the real objects: it installs a factory that makes events
// and stats whose send reaches its back ends and whose throttle queries read
// their throttle flags. Until a factory is installed (before start-up, after
// shutdown, and in programs without telemetry) `ZorvatTelemetryFactory::create`
// returns null and callers skip the record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FLOG(ZorvatTelemetryFactory)

namespace ZVT::Telemetry {

// Back ends, a bit set.
enum TelemetryBackend : uint32_t {
  EventIngest = 1,
  Points = 2,
  Counter = 4,
  Stat = 8,
  EphemeralCounter = 16,
  EphemeralStat = 32,
};

// The static configuration of an event, counter or stat. `throttle` is a
// flag in hundredths of a percent, or null (always sent).
struct EventConfig {
  const char* name;
  const char* label;
  const FInt::Value* throttle;
};

// Static configuration records for the factory: an event with its back ends
// (Points, or EventIngest and Points), or a stat.
struct StaticEventRecord {
  EventConfig config;
  uint32_t backends;
};
struct StaticStatRecord {
  EventConfig config;
};

// The fields of an event, counter or stat, in the order they were set.
class IFieldsContainer {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;
  struct Field {
    std::string group;  // empty outside the grouped forms
    std::string key;
    Value value;
  };

  virtual ~IFieldsContainer() = default;
  virtual void addField(const std::string& key, const std::string& value) = 0;
  virtual void addField(const std::string& key, const char* value) = 0;
  virtual void addField(const std::string& key, int64_t value) = 0;
  virtual void addField(const std::string& key, uint64_t value) = 0;
  virtual void addField(const std::string& key, double value) = 0;
  virtual void addField(const std::string& key, bool value) = 0;
  virtual void addGroupedField(const std::string& group, const std::string& key, Value value) = 0;
  // "osversion" and "osname".
  virtual void addOsFields() = 0;
  // The place-id field; an empty text lets the container take the place id
  // from the context information.
  virtual void setPlaceId(const std::string& placeId) = 0;
};

class FieldsContainer : public IFieldsContainer {
 public:
  void addField(const std::string& key, const std::string& value) override;
  void addField(const std::string& key, const char* value) override;
  void addField(const std::string& key, int64_t value) override;
  void addField(const std::string& key, uint64_t value) override;
  void addField(const std::string& key, double value) override;
  void addField(const std::string& key, bool value) override;
  void addGroupedField(const std::string& group, const std::string& key, Value value) override;
  void addOsFields() override;
  void setPlaceId(const std::string& placeId) override;

  const std::vector<Field>& fields() const { return fields_; }
  // The value of the first field under `key` (no group), or null.
  const Value* find(const std::string& key) const;

 private:
  std::vector<Field> fields_;
};

// State shared by events and stats.
class ZorvatTelemetryCommon {
 public:
  ZorvatTelemetryCommon(const EventConfig& config, uint32_t backends)
      : config_(config), name_(config.name != nullptr ? config.name : ""), backends_(backends) {}
  virtual ~ZorvatTelemetryCommon() = default;
  ZorvatTelemetryCommon(const ZorvatTelemetryCommon&) = delete;
  ZorvatTelemetryCommon& operator=(const ZorvatTelemetryCommon&) = delete;

  void setSendType(int sendType) { sendType_ = sendType; }
  int sendType() const { return sendType_; }
  bool isBackendEnabled(uint32_t backend) const { return (backends_ & backend) != 0; }
  void setName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  const EventConfig& config() const { return config_; }
  uint32_t backends() const { return backends_; }
  FieldsContainer& fields() { return fields_; }
  const FieldsContainer& fields() const { return fields_; }

 private:
  EventConfig config_;
  std::string name_;
  uint32_t backends_;
  int sendType_ = 0;
  FieldsContainer fields_;
};

// An event for EventIngest and Points (3) or Points only (2). The factory's
// subclass sends it; this base sends nothing and is never throttled.
class ZorvatTelemetryEvent : public ZorvatTelemetryCommon {
 public:
  using Completion = std::function<void()>;
  using ZorvatTelemetryCommon::ZorvatTelemetryCommon;

  virtual void send() {}
  // Stored only while that back end is enabled; run once its send is done.
  void setEventIngestCallback(Completion callback) {
    if (isBackendEnabled(EventIngest)) eventIngestCallback_ = std::move(callback);
  }
  void setPointsCallback(Completion callback) {
    if (isBackendEnabled(Points)) pointsCallback_ = std::move(callback);
  }
  virtual bool isEventIngestThrottled() const { return false; }
  virtual bool isPointsThrottled() const { return false; }

 protected:
  Completion eventIngestCallback_;
  Completion pointsCallback_;
};

// A stat: a value and fields.
class ZorvatTelemetryStat : public ZorvatTelemetryCommon {
 public:
  explicit ZorvatTelemetryStat(const EventConfig& config) : ZorvatTelemetryCommon(config, Stat) {}
  void setValue(double value) { value_ = value; }
  double value() const { return value_; }
  virtual void send() {}

 private:
  double value_ = 0;
};

// What the telemetry subsystem installs to make the objects.
class ITelemetryFactoryCallback {
 public:
  virtual ~ITelemetryFactoryCallback() = default;
  virtual std::shared_ptr<ZorvatTelemetryEvent> createEvent(const EventConfig& config,
                                                            uint32_t backends) = 0;
  virtual std::shared_ptr<ZorvatTelemetryStat> createStat(const EventConfig& config) = 0;
};

class ZorvatTelemetryFactory {
 public:
  // Installs (or, with null, removes) the factory callback; safe while
  // other threads create records.
  static void setFactoryCallback(std::shared_ptr<ITelemetryFactoryCallback> callback);

  // A new event or stat; null without a factory callback, which is logged.
  static std::shared_ptr<ZorvatTelemetryEvent> create(const StaticEventRecord& record);
  static std::shared_ptr<ZorvatTelemetryStat> create(const StaticStatRecord& record);
};

}  // namespace ZVT::Telemetry
