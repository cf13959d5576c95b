// The one implementation of IFieldsContainer: typed plain fields in the
// order added, map fields that keep a key's first value, string lists, and
// an event's optional target and context. Setters validate first (see
// field_validation.h) and run in the memory category
// "telemetry/fields_container". Not synchronised: one writer at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/flags/telemetry_factory.h"
#include "telemetry/telemetry_common.h"

namespace ZVT {
class HttpResponse;
}

ZVT_DECLARE_DFINT(ZorvatTelemetryUint64addFieldWorkaound)

namespace ZVT::Telemetry {

// The process's telemetry session id: a GUID text made on the first call.
std::string_view getTelemetrySessionId();
// The prefix followed by the name.
std::string makePrefixedName(std::string_view prefix, std::string_view name);
// "tag." followed by the name.
std::string makePointTagName(std::string_view name);
// The prefix of the application tags.
inline constexpr std::string_view kTagPrefix = "tag_";

class FieldsContainer : private ConstructorMemoryHook, public virtual IFieldsContainer {
 public:
  FieldsContainer() = default;
  FieldsContainer(const FieldsContainer& other) = default;
  FieldsContainer& operator=(const FieldsContainer& other);
  ~FieldsContainer() override = default;

  void addField(std::string_view name, int64_t value, int32_t flag = 0) override;
  void addField(std::string_view name, uint64_t value, int32_t flag = 0) override;
  void addField(std::string_view name, double value, int32_t flag = 0) override;
  void addField(std::string_view name, std::string_view value, int32_t flag = 0) override;
  void addField(std::string_view name, const char* value, int32_t flag = 0) override;
  void addField(std::string_view name, bool value, int32_t flag = 0) override;
  void addMapField(std::string_view map, std::string_view key, int64_t value,
                   int32_t flag = 0) override;
  void addMapField(std::string_view map, std::string_view key, uint64_t value,
                   int32_t flag = 0) override;
  void addMapField(std::string_view map, std::string_view key, double value,
                   int32_t flag = 0) override;
  void addMapField(std::string_view map, std::string_view key, std::string_view value,
                   int32_t flag = 0) override;
  void addMapField(std::string_view map, std::string_view key, const char* value,
                   int32_t flag = 0) override;
  void addMapField(std::string_view map, std::string_view key, bool value,
                   int32_t flag = 0) override;

  const FieldList<int64_t>& getInt64Fields() const override { return int64Fields; }
  const FieldList<uint64_t>& getUInt64Fields() const override { return uint64Fields; }
  const FieldList<double>& getDoubleFields() const override { return doubleFields; }
  const FieldList<std::string>& getStringFields() const override { return stringFields; }
  const FieldList<bool>& getBoolFields() const override { return boolFields; }
  const MapFields<int64_t>& getInt64MapFields() const override { return int64MapFields; }
  const MapFields<uint64_t>& getUInt64MapFields() const override { return uint64MapFields; }
  const MapFields<double>& getDoubleMapFields() const override { return doubleMapFields; }
  const MapFields<std::string>& getStringMapFields() const override { return stringMapFields; }
  const MapFields<bool>& getBoolMapFields() const override { return boolMapFields; }

  std::optional<int64_t> findInt64Field(std::string_view name) const override;
  std::optional<uint64_t> findUInt64Field(std::string_view name) const override;
  std::optional<double> findDoubleField(std::string_view name) const override;
  std::optional<std::string> findStringField(std::string_view name) const override;
  std::optional<bool> findBoolField(std::string_view name) const override;

  void addUserIdField() override;
  void addDataCenterIdField() override;
  void addPlaceIdField(std::string_view placeId) override;
  void addUniverseIdField() override;
  void addPlaceInstanceIdField() override;
  void addPlaySessionIdField() override;
  void addCurrentContextField() override;
  void addOsFields() override;
  void addArchitectureFields() override;
  void addCpuFields() override;
  void addRamFields() override;
  void addVantryInstanceCountField() override;
  // The URL goes in its log form (query values and user information
  // redacted); credential headers' values become "<redacted>".
  void addHttpFields(const HttpFieldValues& values, uint32_t mask) override;
  void addProviderFields(const std::shared_ptr<IFieldsProvider>& provider) override;
  void addRolloutFlagsFields() override;
  void setMark() override { mark = true; }
  void appendStringListField(std::string_view key, std::string_view value) override;
  void addAppFields() override;

  // The values drawn from a response, then as the other form.
  void addHttpFields(const HttpResponse& response, uint32_t mask);

  const StringListFields& getStringListFields() const { return stringListFields; }
  const std::optional<std::string>& getEventTarget() const { return eventTarget; }
  const std::optional<std::string>& getEventContext() const { return eventContext; }
  bool isMarked() const { return mark; }

 protected:
  std::optional<std::string> eventTarget;
  std::optional<std::string> eventContext;

 private:
  FieldList<int64_t> int64Fields;
  FieldList<uint64_t> uint64Fields;
  FieldList<double> doubleFields;
  FieldList<std::string> stringFields;
  FieldList<bool> boolFields;
  MapFields<int64_t> int64MapFields;
  MapFields<uint64_t> uint64MapFields;
  MapFields<double> doubleMapFields;
  MapFields<std::string> stringMapFields;
  MapFields<bool> boolMapFields;
  bool mark = false;
  StringListFields stringListFields;
  // Last: see ConstructorMemoryHook.
  ConstructorMemoryHookEnd constructed_;
};

// A header block with the values of Set-Cookie, Cookie, Authorization and
// Proxy-Authorization replaced by "<redacted>".
std::string redactCredentialHeaders(std::string_view headers);

}  // namespace ZVT::Telemetry
