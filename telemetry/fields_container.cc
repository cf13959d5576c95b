/*
 * Keeps named telemetry values in one list or map per value type and puts them through the field
 * checks on the way in. An add call opens the container's memory category, asks keepPlain or
 * keepMap whether to store, and then copies name and value, so callers may release their buffers
 * afterwards. Plain fields are appended and may repeat, whereas a map entry keeps the first value
 * given for its key. String lists take their values without any check.
 */
#include "telemetry/fields_container.h"

#include <cstdint>
#include <cstdlib>

#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "telemetry/field_validation.h"

ZVT_DFINT(ZorvatTelemetryUint64addFieldWorkaound, 0)

namespace ZVT::Telemetry {

namespace {

constexpr auto kVerbose = FLog::LogSeverity::Verbose;

// Scans in insertion order, so the earliest of several fields with the same name wins. The cost
// grows with the length of the list.
template <class V>
std::optional<V> findFirst(const FieldList<V>& list, std::string_view name) {
  for (const auto& [key, value] : list)
    if (key == name) return value;
  return std::nullopt;
}

// Whether a plain field is stored: the checks run only with validation on,
// and a failed field is dropped only with dropping on.
template <class V, class ValueCheck>
bool keepPlain(std::string_view name, const V& value, ValueCheck valueCheck) {
  if (!isFieldValidationOn()) return true;
  // The value is checked only when the key passed: an empty key with a NaN value logs the empty
  // key and says nothing of the NaN.
  const bool passed = validateKey(name) && valueCheck();
  // With dropping off, a failed field is still stored; the validators have already logged why it
  // failed.
  if (passed || !isDropInvalidFieldsOn()) return true;
  FLOG_FMT(FLog::ZorvatTelemetry, kVerbose, "[FLog::ZorvatTelemetry] Dropping invalid field: {}:{}",
           name, value);
  return false;
}

template <class V, class ValueCheck>
bool keepMap(std::string_view map, std::string_view key, const V& value, ValueCheck valueCheck) {
  if (!isFieldValidationOn()) return true;
  // Both names are checked before the results are combined, so a bad map name does not hide a bad
  // key in the log. The value is looked at only if both pass.
  const bool mapOk = validateKey(map);
  const bool keyOk = validateKey(key);
  const bool passed = mapOk && keyOk && valueCheck();
  if (passed || !isDropInvalidFieldsOn()) return true;
  FLOG_FMT(FLog::ZorvatTelemetry, kVerbose,
           "[FLog::ZorvatTelemetry] Dropping invalid map field: {}/{}:{}", map, key, value);
  return false;
}

// For integers and booleans, where no value is invalid; their keys are still checked.
constexpr auto kNoValueCheck = [] { return true; };

// The first value wins: adding 1 and then 2 under the same map and key leaves 1, with no message.
// Strings for the names are built only when an entry is missing.
template <class V>
void insertMapEntry(MapFields<V>& maps, std::string_view map, std::string_view key, V value) {
  auto outer = maps.find(map);
  if (outer == maps.end()) outer = maps.emplace(std::string(map), FieldMap<V>()).first;
  if (outer->second.find(key) == outer->second.end())
    outer->second.emplace(std::string(key), std::move(value));
}

// Building a string_view from a null pointer is undefined, so null becomes empty text here and is
// then subject to the empty-value check like "".
std::string_view orEmpty(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

// Copies member by member, so a new member has to be added to this list or assigned containers
// will silently lack it.
FieldsContainer& FieldsContainer::operator=(const FieldsContainer& other) {
  if (this == &other) return *this;
  // Opened before the copies so that the allocations they make fall inside the scope.
  Memory::CategoryScope category(fieldsContainerCategory());
  eventTarget = other.eventTarget;
  eventContext = other.eventContext;
  int64Fields = other.int64Fields;
  uint64Fields = other.uint64Fields;
  doubleFields = other.doubleFields;
  stringFields = other.stringFields;
  boolFields = other.boolFields;
  int64MapFields = other.int64MapFields;
  uint64MapFields = other.uint64MapFields;
  doubleMapFields = other.doubleMapFields;
  stringMapFields = other.stringMapFields;
  boolMapFields = other.boolMapFields;
  mark = other.mark;
  stringListFields = other.stringListFields;
  return *this;
}

void FieldsContainer::addField(std::string_view name, int64_t value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepPlain(name, value, kNoValueCheck)) return;
  int64Fields.emplace_back(std::string(name), value);
}

void FieldsContainer::addField(std::string_view name, uint64_t value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepPlain(name, value, kNoValueCheck)) return;
  // Receivers that read no unsigned 64-bit values get a signed one, or the
  // decimal text when the value does not fit.
  if (Flag::areFlagsLoaded() && DFInt::ZorvatTelemetryUint64addFieldWorkaound.get() != 0) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      int64Fields.emplace_back(std::string(name), static_cast<int64_t>(value));
    } else {
      stringFields.emplace_back(std::string(name).append("_from_uint64_overflow"),
                                std::to_string(value));
    }
    // Without this return the value would be stored a second time as unsigned.
    return;
  }
  uint64Fields.emplace_back(std::string(name), value);
}

void FieldsContainer::addField(std::string_view name, double value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepPlain(name, value, [&] { return validateDoubleValue(name, value); })) return;
  doubleFields.emplace_back(std::string(name), value);
}

void FieldsContainer::addField(std::string_view name, std::string_view value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepPlain(name, value, [&] { return validateTextValue(name, value); })) return;
  stringFields.emplace_back(std::string(name), std::string(value));
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the conversion to string_view, and the field would be stored as
// true.
void FieldsContainer::addField(std::string_view name, const char* value, int32_t flag) {
  addField(name, orEmpty(value), flag);
}

void FieldsContainer::addField(std::string_view name, bool value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepPlain(name, value, kNoValueCheck)) return;
  boolFields.emplace_back(std::string(name), value);
}

void FieldsContainer::addMapField(std::string_view map, std::string_view key, int64_t value,
                                  int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepMap(map, key, value, kNoValueCheck)) return;
  insertMapEntry(int64MapFields, map, key, value);
}

void FieldsContainer::addMapField(std::string_view map, std::string_view key, uint64_t value,
                                  int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepMap(map, key, value, kNoValueCheck)) return;
  // Map values stay unsigned whatever ZorvatTelemetryUint64addFieldWorkaound says; the conversion
  // applies to plain fields only.
  insertMapEntry(uint64MapFields, map, key, value);
}

void FieldsContainer::addMapField(std::string_view map, std::string_view key, double value,
                                  int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  // The value check is given the entry's key, so its message does not name the map.
  if (!keepMap(map, key, value, [&] { return validateDoubleValue(key, value); })) return;
  insertMapEntry(doubleMapFields, map, key, value);
}

void FieldsContainer::addMapField(std::string_view map, std::string_view key,
                                  std::string_view value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepMap(map, key, value, [&] { return validateTextValue(key, value); })) return;
  // The explicit string makes the value type agree with the map's; a string_view would give the
  // template two different types for V and not compile.
  insertMapEntry(stringMapFields, map, key, std::string(value));
}

void FieldsContainer::addMapField(std::string_view map, std::string_view key, const char* value,
                                  int32_t flag) {
  addMapField(map, key, orEmpty(value), flag);
}

void FieldsContainer::addMapField(std::string_view map, std::string_view key, bool value, int32_t) {
  Memory::CategoryScope category(fieldsContainerCategory());
  if (!keepMap(map, key, value, kNoValueCheck)) return;
  insertMapEntry(boolMapFields, map, key, value);
}

// Looks only at signed fields. A name added with a uint64_t turns up here only when the workaround
// flag is on and the value fits.
std::optional<int64_t> FieldsContainer::findInt64Field(std::string_view name) const {
  return findFirst(int64Fields, name);
}
std::optional<uint64_t> FieldsContainer::findUInt64Field(std::string_view name) const {
  return findFirst(uint64Fields, name);
}
std::optional<double> FieldsContainer::findDoubleField(std::string_view name) const {
  return findFirst(doubleFields, name);
}
// Returns a copy, which stays valid when the container later changes.
std::optional<std::string> FieldsContainer::findStringField(std::string_view name) const {
  return findFirst(stringFields, name);
}
std::optional<bool> FieldsContainer::findBoolField(std::string_view name) const {
  return findFirst(boolFields, name);
}

// The first value for a key creates its list. Later ones are appended in call order and repeats
// are kept, unlike map entries.
void FieldsContainer::appendStringListField(std::string_view key, std::string_view value) {
  Memory::CategoryScope category(fieldsContainerCategory());
  auto list = stringListFields.find(key);
  if (list == stringListFields.end())
    list = stringListFields.emplace(std::string(key), std::vector<std::string>()).first;
  list->second.emplace_back(value);
}

}  // namespace ZVT::Telemetry
