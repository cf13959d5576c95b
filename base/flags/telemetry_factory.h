// The face of telemetry that every subsystem reaches without linking the
// telemetry library: the backend bits, the static configuration records, the
// interfaces of counters, stats, events and fields containers, and the
// factory through which producers obtain them.
//
// The factory is six replaceable creation slots. The telemetry library
// (telemetry/) holds the concrete objects and the default creators. While a
// slot is empty (before installation, and in programs that never install
// the creators) `ZorvatTelemetryFactory::create` returns null, says so on
// FLog::ZorvatTelemetryFactory, and callers skip the record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/unique_function.h"
#include "base/tasks/function.h"

ZVT_DECLARE_FLOG(ZorvatTelemetryFactory)

namespace ZVT::Telemetry {

// Backends, a bit set. Events use 1, 2 or 3.
enum TelemetryBackend : uint32_t {
  EventIngest = 1,
  Points = 2,
  Counter = 4,
  Stat = 8,
  EphemeralCounter = 16,
  EphemeralStat = 32,
};

// What a completion callback receives.
enum TelemetryResult : int {
  kTelemetrySent = 0,
  kTelemetryThrottled = 1,
  kTelemetryFailed = 2,
};

// The completion callback of a send, called once with a TelemetryResult.
using TelemetryCompletion = ZVT::unique_function<void(int)>;

// The layout every configuration record shares. `throttle` is read at every
// query (it may point at an integer fast flag's value); null means 10000,
// every send goes out. The record and its integer outlive every object
// made from it.
struct TelemetryRecord {
  const char* name;
  const char* label;
  const int32_t* throttle;
};

struct CounterConfig : TelemetryRecord {};
struct StatConfig : TelemetryRecord {};
struct EphemeralCounterConfig : TelemetryRecord {};
// An event's record; its type fixes the backends (1, 2 or 3).
template <uint32_t Backends>
struct EventConfig : TelemetryRecord {
  static_assert(Backends >= EventIngest && Backends <= (EventIngest | Points));
  static constexpr uint32_t kBackends = Backends;
};

// --- Fields --------------------------------------------------------------------

// Hashes field names with the runtime's string hash; maps keyed by text can
// be searched with a view.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return TVQ::StringHash()(text); }
};
template <class T>
using FieldList = std::vector<std::pair<std::string, T>>;
template <class T>
using FieldMap = std::unordered_map<std::string, T, FieldNameHash, std::equal_to<>>;
// Map fields: map name -> (key -> value).
template <class T>
using MapFields = FieldMap<FieldMap<T>>;
using StringListFields = FieldMap<std::vector<std::string>>;

// The facts of one HTTP exchange that `addHttpFields` may add.
struct HttpFieldValues {
  std::string_view responseBody;
  int32_t statusCode = 0;
  std::string_view requestUrl;
  std::string_view errorCode;
  std::string_view responseHeaders;
};
// Which of them: bits of `addHttpFields`' mask; other bits are ignored.
inline constexpr uint32_t kHttpFieldResponseBody = 0x1;
inline constexpr uint32_t kHttpFieldStatusCode = 0x2;
inline constexpr uint32_t kHttpFieldRequestUrl = 0x4;
inline constexpr uint32_t kHttpFieldErrorCode = 0x8;
inline constexpr uint32_t kHttpFieldResponseHeaders = 0x10000000;

// A source of text fields.
class IFieldsProvider {
 public:
  virtual ~IFieldsProvider() = default;
  virtual FieldMap<std::string> getFields() = 0;
};

// Typed named values, map fields and string lists of one telemetry object.
// Every setter consults the field validation first and takes a trailing
// `flag` that the container ignores. The plain lists keep every entry in
// the order added; a map keeps a key's first value.
class IFieldsContainer {
 public:
  virtual void addField(std::string_view name, int64_t value, int32_t flag = 0) = 0;
  virtual void addField(std::string_view name, uint64_t value, int32_t flag = 0) = 0;
  virtual void addField(std::string_view name, double value, int32_t flag = 0) = 0;
  virtual void addField(std::string_view name, std::string_view value, int32_t flag = 0) = 0;
  // A null text is the empty text.
  virtual void addField(std::string_view name, const char* value, int32_t flag = 0) = 0;
  virtual void addField(std::string_view name, bool value, int32_t flag = 0) = 0;
  virtual void addMapField(std::string_view map, std::string_view key, int64_t value,
                           int32_t flag = 0) = 0;
  virtual void addMapField(std::string_view map, std::string_view key, uint64_t value,
                           int32_t flag = 0) = 0;
  virtual void addMapField(std::string_view map, std::string_view key, double value,
                           int32_t flag = 0) = 0;
  virtual void addMapField(std::string_view map, std::string_view key, std::string_view value,
                           int32_t flag = 0) = 0;
  virtual void addMapField(std::string_view map, std::string_view key, const char* value,
                           int32_t flag = 0) = 0;
  virtual void addMapField(std::string_view map, std::string_view key, bool value,
                           int32_t flag = 0) = 0;

  virtual const FieldList<int64_t>& getInt64Fields() const = 0;
  virtual const FieldList<uint64_t>& getUInt64Fields() const = 0;
  virtual const FieldList<double>& getDoubleFields() const = 0;
  virtual const FieldList<std::string>& getStringFields() const = 0;
  virtual const FieldList<bool>& getBoolFields() const = 0;
  virtual const MapFields<int64_t>& getInt64MapFields() const = 0;
  virtual const MapFields<uint64_t>& getUInt64MapFields() const = 0;
  virtual const MapFields<double>& getDoubleMapFields() const = 0;
  virtual const MapFields<std::string>& getStringMapFields() const = 0;
  virtual const MapFields<bool>& getBoolMapFields() const = 0;

  // The value of the first entry with that name in the type's own list.
  virtual std::optional<int64_t> findInt64Field(std::string_view name) const = 0;
  virtual std::optional<uint64_t> findUInt64Field(std::string_view name) const = 0;
  virtual std::optional<double> findDoubleField(std::string_view name) const = 0;
  virtual std::optional<std::string> findStringField(std::string_view name) const = 0;
  virtual std::optional<bool> findBoolField(std::string_view name) const = 0;

  // The well-known field groups.
  virtual void addUserIdField() = 0;
  virtual void addDataCenterIdField() = 0;
  // An empty text takes the place id from the context or the analytics state.
  virtual void addPlaceIdField(std::string_view placeId) = 0;
  virtual void addUniverseIdField() = 0;
  virtual void addPlaceInstanceIdField() = 0;
  virtual void addPlaySessionIdField() = 0;
  virtual void addCurrentContextField() = 0;
  virtual void addOsFields() = 0;
  virtual void addArchitectureFields() = 0;
  virtual void addCpuFields() = 0;
  virtual void addRamFields() = 0;
  virtual void addVantryInstanceCountField() = 0;
  virtual void addHttpFields(const HttpFieldValues& values, uint32_t mask) = 0;
  virtual void addProviderFields(const std::shared_ptr<IFieldsProvider>& provider) = 0;
  virtual void addRolloutFlagsFields() = 0;
  virtual void setMark() = 0;
  // Appends without validation; the list is made on first use.
  virtual void appendStringListField(std::string_view key, std::string_view value) = 0;
  virtual void addAppFields() = 0;

  virtual ~IFieldsContainer() = default;
};

// --- Objects ---------------------------------------------------------------------

// What every telemetry object answers. Throttles are in hundredths of a
// percent (10000 lets everything through).
class IZorvatTelemetryCommon {
 public:
  virtual void setSendType(int32_t sendType) = 0;
  virtual void logSending(const FLog::Channel& channel, std::string_view introMessage) = 0;
  // True when any bit of `backend` is enabled.
  virtual bool isBackendEnabled(uint32_t backend) const = 0;
  virtual std::string getName() const = 0;
  virtual int32_t getThrottling(uint32_t backend) const = 0;
  virtual void setThrottling(uint32_t backend, int32_t throttle) = 0;
  virtual void send() = 0;
  virtual ~IZorvatTelemetryCommon() = default;
};

// A named amount with fields (backend 4).
class IZorvatTelemetryCounter : public virtual IZorvatTelemetryCommon,
                                public virtual IFieldsContainer {
 public:
  using IZorvatTelemetryCommon::send;
  virtual void setValue(double value) = 0;
  // The callback is called exactly once.
  virtual void send(TelemetryCompletion callback) = 0;
  virtual void setName(std::string_view name) = 0;
};

// A named record of typed fields for event ingest, points or both.
class IZorvatTelemetryEvent : public virtual IZorvatTelemetryCommon,
                              public virtual IFieldsContainer {
 public:
  virtual void sendEventIngest() = 0;
  virtual void sendPoint() = 0;
  // Taken (moved out of the argument) only when the backend is enabled.
  virtual void setPointsCallback(TelemetryCompletion&& callback) = 0;
  virtual void setEventIngestCallback(TelemetryCompletion&& callback) = 0;
  virtual void setContext(std::string_view context) = 0;
  virtual void setEventTarget(std::string_view target) = 0;
  virtual void setPointType(int32_t pointType) = 0;
  virtual void setName(std::string_view name) = 0;
  // Copies the other container's plain fields through this one's setters.
  virtual void addFields(const IFieldsContainer& other, int32_t flag) = 0;
  virtual bool isPointsThrottled() = 0;
  virtual bool isEventIngestThrottled() = 0;
};

// A measured quantity: one value or a histogram of samples (backend 8).
class IZorvatTelemetryStat : public virtual IZorvatTelemetryCommon,
                             public virtual IFieldsContainer {
 public:
  using IZorvatTelemetryCommon::send;
  virtual void setValue(double value) = 0;
  // The callback is called exactly once.
  virtual void send(TelemetryCompletion callback) = 0;
  virtual void setName(std::string_view name) = 0;
};

// --- Factory ---------------------------------------------------------------------

// The six creation slots, in slot order. An empty slot creates nothing; a
// creator may return null.
struct TelemetryFactorySlots {
  TVQ::function<std::shared_ptr<IZorvatTelemetryCounter>(const CounterConfig&)> counter;
  TVQ::function<std::shared_ptr<IZorvatTelemetryStat>(const StatConfig&)> stat;
  TVQ::function<std::shared_ptr<IZorvatTelemetryEvent>(const EventConfig<EventIngest>&)>
      eventIngestEvent;
  TVQ::function<std::shared_ptr<IZorvatTelemetryEvent>(const EventConfig<Points>&)> pointsEvent;
  TVQ::function<std::shared_ptr<IZorvatTelemetryEvent>(const EventConfig<EventIngest | Points>&)>
      bothEvent;
  TVQ::function<std::shared_ptr<IFieldsContainer>()> fieldsContainer;
};

// A set of creators behind one object (tests install one); adapted to the
// slots by `ZorvatTelemetryFactory::setFactoryCallback`.
class ITelemetryFactoryCallback {
 public:
  virtual ~ITelemetryFactoryCallback() = default;
  virtual std::shared_ptr<IZorvatTelemetryCounter> createCounter(const CounterConfig& config) {
    (void)config;
    return nullptr;
  }
  virtual std::shared_ptr<IZorvatTelemetryStat> createStat(const StatConfig& config) = 0;
  // `backends` is the record's: 1, 2 or 3.
  virtual std::shared_ptr<IZorvatTelemetryEvent> createEvent(const TelemetryRecord& config,
                                                             uint32_t backends) = 0;
  virtual std::shared_ptr<IFieldsContainer> createFieldsContainer() { return nullptr; }
};

class ZorvatTelemetryFactory {
 public:
  // Replaces all six slots at once; safe while other threads create
  // records (they see the old set or the new one, never a mix).
  static void setSlots(TelemetryFactorySlots slots);
  // A copy of the slots in place, so that a caller can put them back.
  static TelemetryFactorySlots getSlots();
  // Fills every slot from `callback`, or empties them all with null.
  static void setFactoryCallback(std::shared_ptr<ITelemetryFactoryCallback> callback);

  // Installs the telemetry library's default creators, once per process;
  // later calls do nothing. Defined by the telemetry library, so only
  // programs that link it can call it.
  static void install();

  // A new object; null with an empty slot, which is logged (one line per
  // call).
  static std::shared_ptr<IZorvatTelemetryCounter> create(const CounterConfig& record);
  static std::shared_ptr<IZorvatTelemetryStat> create(const StatConfig& record);
  static std::shared_ptr<IZorvatTelemetryEvent> create(const EventConfig<EventIngest>& record);
  static std::shared_ptr<IZorvatTelemetryEvent> create(const EventConfig<Points>& record);
  static std::shared_ptr<IZorvatTelemetryEvent> create(
      const EventConfig<EventIngest | Points>& record);
  // A stand-alone container; null, silently, with an empty slot.
  static std::shared_ptr<IFieldsContainer> createFieldsContainer();
};

}  // namespace ZVT::Telemetry
