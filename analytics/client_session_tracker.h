// The session metrics: named values of the running session, kept as text
// in the process's session metric storage and turned back into fields of a
// point when a session is reported, possibly by a later process.
//
// A key (ClientSessionMetricKey<T, R>) names one value: its storage name,
// its group, its report name, its flag word and, optionally, a collector
// that decides which fields the value becomes. Every key of the system is
// registered at static initialisation from session_metric_keys.inc and held
// through a process-wide handle, k<StorageName>; the typed operations take
// such a handle. Values live in the current storage of the process-wide
// registry (client_session_metric_storage.h), which starts as a storage
// that keeps nothing.
//
// Stored text forms: a bool "0"/"1", an integer in decimal, a double in
// fixed notation with six decimals, a string as itself, a container its
// toString. Read back, a bool or an integer is the leading signed decimal
// integer of the text and a double its leading floating-point number, 0
// when there is none (so "12abc" reads as 12).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"

ZVT_DECLARE_DFSTRING(PerformanceControlAggregatedTelemetryExcludedTunables)

namespace ZVT {

namespace Analytics::InfluxDb {
class Points;
}
namespace Telemetry {
class IFieldsContainer;
}

class IClientSessionMetricStorage;

// Hashing that lets a map keyed by std::string be searched with a view.
struct TextKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Storage name -> stored text: the session metrics, and the items of a
// local storage (whose session form keeps exactly these).
using SessionMetricTexts =
    std::unordered_map<std::string, std::string, TextKeyHash, std::equal_to<>>;

// The default text of every registered key under its storage name: the
// values of a session in which nothing was written. Made on first call.
std::shared_ptr<const SessionMetricTexts> getEmptySessionMetrics();

// An ordered list of texts, stored as its elements joined with ",".
class ClientSessionArrayFieldContainer {
 public:
  ClientSessionArrayFieldContainer() = default;

  // Splits at every ",": each piece is an element, empty ones included,
  // except that a trailing "," adds no empty last element. The empty text
  // gives one empty element.
  static ClientSessionArrayFieldContainer fromText(std::string_view text);

  void add(int value);
  void add(unsigned value);
  void add(long value);
  void add(unsigned long value);
  void add(long long value);
  void add(unsigned long long value);
  void add(float value);   // "%f"
  void add(double value);  // "%f"
  // Every "," becomes "_", so that the element stays one element.
  void add(std::string_view value);
  void add(const char* value) { add(std::string_view(value != nullptr ? value : "")); }
  void add(const std::string& value) { add(std::string_view(value)); }
  void addAll(const ClientSessionArrayFieldContainer& other);

  const std::vector<std::string>& values() const { return values_; }
  void clear() { values_.clear(); }
  // Elements joined with ","; the empty list gives "".
  std::string toString() const;

  friend bool operator==(const ClientSessionArrayFieldContainer&,
                         const ClientSessionArrayFieldContainer&) = default;

 private:
  std::vector<std::string> values_;
};

// Key -> value in line-protocol field form ("true", "5i", "7u", "1.500000",
// "\"text\""), so that each value carries its type. Stored as
// "key=value," per entry.
class ClientSessionMapFieldContainer {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  ClientSessionMapFieldContainer() = default;
  // The fields of a point, each entry inserted (the first one wins).
  explicit ClientSessionMapFieldContainer(const Analytics::InfluxDb::Points& points);

  // Repeats: the text up to the next "=" is a key (none: stop); nothing
  // after the "=": stop; the value runs to the next "," or the end; the
  // first occurrence of a key wins.
  static ClientSessionMapFieldContainer fromText(std::string_view text);
  // A telemetry fields container's fields, given their field form by a
  // point: signed, unsigned, double, string, then boolean fields. Names a
  // point refuses are dropped. A null container gives the empty map.
  static ClientSessionMapFieldContainer fromFields(
      const std::shared_ptr<Telemetry::IFieldsContainer>& fields);

  // Every entry of `other`; an existing key is replaced only with
  // `overwrite`.
  void mergeMapValues(const ClientSessionMapFieldContainer& other, bool overwrite);
  const Map& getMap() const { return map_; }
  Map& getMap() { return map_; }
  void clear() { map_.clear(); }
  // "key=value," per entry in the map's order, the last comma kept.
  std::string toString() const;

  friend bool operator==(const ClientSessionMapFieldContainer&,
                         const ClientSessionMapFieldContainer&) = default;

 private:
  Map map_;
};

namespace ClientSessionTracker {

// Flag bits of a key.
inline constexpr int32_t KeepOnReset = 1;  // resetAll and writeDefaults pass it by
inline constexpr int32_t SkipWrites = 2;   // every write skipped; reads and reports not

// "," and "=" become "_".
std::string sanitizeMapText(std::string_view text);
// "," becomes "_".
std::string sanitizeArrayText(std::string_view text);

// The map's typed writes: the key is sanitised (sanitizeMapText), the value
// given its field form (a string also sanitised, cut at 61440 characters
// and quoted). An existing entry is replaced only with `overwrite`.
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, bool value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, int value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, unsigned value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, long value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, unsigned long value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, long long value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key,
                 unsigned long long value, bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, float value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, double value,
                 bool overwrite);
void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key, std::string_view value,
                 bool overwrite);
inline void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key,
                        const char* value, bool overwrite) {
  setMapValue(map, key, std::string_view(value != nullptr ? value : ""), overwrite);
}
inline void setMapValue(ClientSessionMapFieldContainer& map, std::string_view key,
                        const std::string& value, bool overwrite) {
  setMapValue(map, key, std::string_view(value), overwrite);
}
// Removes the entry of the sanitised key.
void eraseMapValue(ClientSessionMapFieldContainer& map, std::string_view key);

// Typed lookups of an entry (the key is not sanitised). False, the output
// untouched, when the key is missing or its value is not of the form:
// tryGetDouble only "-0123456789." and a number; tryGetUInt64 digits then
// "u"; tryGetInt64 "-0123456789" then "i" and a number; tryGetBool "true"
// or "false"; tryGetString quoted (escapes kept).
bool tryGetDouble(const ClientSessionMapFieldContainer& map, std::string_view key, double& out);
bool tryGetUInt64(const ClientSessionMapFieldContainer& map, std::string_view key, uint64_t& out);
bool tryGetInt64(const ClientSessionMapFieldContainer& map, std::string_view key, int64_t& out);
bool tryGetBool(const ClientSessionMapFieldContainer& map, std::string_view key, bool& out);
bool tryGetString(const ClientSessionMapFieldContainer& map, std::string_view key,
                  std::string& out);

// The base of every key. Strings and collector never change after
// construction; the flag word is a relaxed atomic, which setKeyFlags may
// replace while other threads write the key.
class ClientSessionMetricKeyBase {
 public:
  ClientSessionMetricKeyBase(std::string name, std::string group, std::string reportName,
                             int32_t flags);
  virtual ~ClientSessionMetricKeyBase();
  ClientSessionMetricKeyBase(const ClientSessionMetricKeyBase&) = delete;
  ClientSessionMetricKeyBase& operator=(const ClientSessionMetricKeyBase&) = delete;

  // The fields that `storedText` stands for, as the key's type and
  // collector decide.
  virtual void addToPoints(Analytics::InfluxDb::Points& points,
                           const std::string& storedText) const = 0;

  const std::string name;
  const std::string group;
  const std::string reportName;

  int32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  bool hasFlag(int32_t flag) const { return (flags() & flag) != 0; }
  // The whole word; bits without a meaning are kept as given.
  void setFlags(int32_t flags) const { flags_.store(flags, std::memory_order_relaxed); }

 private:
  mutable std::atomic<int32_t> flags_;
};

// A collector receives the point, the report name (empty for containers
// and raw strings) and the converted value.
template <typename T>
using MetricCollector = void (*)(Analytics::InfluxDb::Points& points, const std::string& reportName,
                                 const T& value);

// T is bool, long long, double, std::string, ClientSessionMapFieldContainer
// or ClientSessionArrayFieldContainer; R is true only for a string whose
// stored text is itself a list of key=value fields (a raw string).
template <typename T, bool R = false>
class ClientSessionMetricKey final : public ClientSessionMetricKeyBase {
 public:
  using Value = T;
  static constexpr bool kRaw = R;

  ClientSessionMetricKey(std::string name, std::string group, std::string reportName,
                         MetricCollector<T> collector, int32_t flags);

  void addToPoints(Analytics::InfluxDb::Points& points,
                   const std::string& storedText) const override;

  const MetricCollector<T> collector;
};

using BoolKey = ClientSessionMetricKey<bool>;
using Int64Key = ClientSessionMetricKey<long long>;
using DoubleKey = ClientSessionMetricKey<double>;
using StringKey = ClientSessionMetricKey<std::string>;
using RawStringKey = ClientSessionMetricKey<std::string, true>;
using MapKey = ClientSessionMetricKey<ClientSessionMapFieldContainer>;
using ArrayKey = ClientSessionMetricKey<ClientSessionArrayFieldContainer>;

// A process-wide handle of a key.
template <typename T, bool R = false>
using KeyHandle = std::shared_ptr<const ClientSessionMetricKey<T, R>>;

// The stored text of a value, and the value a stored text reads as.
std::string toStoredText(bool value);
std::string toStoredText(long long value);
std::string toStoredText(double value);
inline const std::string& toStoredText(const std::string& value) { return value; }
std::string toStoredText(const ClientSessionMapFieldContainer& value);
std::string toStoredText(const ClientSessionArrayFieldContainer& value);
template <typename T>
T fromStoredText(const std::string& text);
template <>
bool fromStoredText<bool>(const std::string& text);
template <>
long long fromStoredText<long long>(const std::string& text);
template <>
double fromStoredText<double>(const std::string& text);
template <>
std::string fromStoredText<std::string>(const std::string& text);
template <>
ClientSessionMapFieldContainer fromStoredText<ClientSessionMapFieldContainer>(
    const std::string& text);
template <>
ClientSessionArrayFieldContainer fromStoredText<ClientSessionArrayFieldContainer>(
    const std::string& text);

struct MetricStorageRegistry;
// The process-wide registry (client_session_metric_storage.h), made on the
// first call; every key's constructor makes sure it exists.
MetricStorageRegistry& getMetricStorageRegistry();

// The handles, one per key of the table: k<StorageName>. The table's static
// initialiser (client_session_tracker.cc) fills them before main; another
// unit's static initialiser cannot count on them yet.
#define ZVT_SMK_HANDLE_bool KeyHandle<bool>
#define ZVT_SMK_HANDLE_int64 KeyHandle<long long>
#define ZVT_SMK_HANDLE_double KeyHandle<double>
#define ZVT_SMK_HANDLE_string KeyHandle<std::string>
#define ZVT_SMK_HANDLE_rawString KeyHandle<std::string, true>
#define ZVT_SMK_HANDLE_map KeyHandle<ClientSessionMapFieldContainer>
#define ZVT_SMK_HANDLE_array KeyHandle<ClientSessionArrayFieldContainer>
#define ZVT_SESSION_METRIC_KEY(name, type, group, reportName, flags, defaultValue, collector) \
  extern ZVT_SMK_HANDLE_##type k##name;
#include "analytics/session_metric_keys.inc"
#undef ZVT_SESSION_METRIC_KEY

// The number of keys of the table.
inline constexpr int kSessionMetricKeyCount = 0
#define ZVT_SESSION_METRIC_KEY(name, type, group, reportName, flags, defaultValue, collector) +1
#include "analytics/session_metric_keys.inc"
#undef ZVT_SESSION_METRIC_KEY
    ;

// Registration, at static initialisation only: the group gets an entry,
// the key is built into `handle`, its default text joins the defaults map
// (an existing entry stays), the key index maps the name to the key (a
// second registration replaces it) and the group's set takes the name.
template <typename T, bool R>
void registerKey(KeyHandle<T, R>& handle, MetricStorageRegistry& registry, std::string name,
                 const std::type_identity_t<T>& defaultValue, std::string group,
                 std::string reportName, std::type_identity_t<MetricCollector<T>> collector,
                 int32_t flags);

// A string value is taken by value and moved into the storage; any other by
// const reference.
template <typename T>
using SetArg = std::conditional_t<std::is_same_v<T, std::string>, std::string, const T&>;

// The typed operations. Writes do nothing for a key with SkipWrites; reads
// convert the stored text to the key's type.
template <typename T, bool R>
void setValueInStorage(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                       const KeyHandle<T, R>& key, const std::type_identity_t<T>& value);
// On the current storage; `flushNow` also asks it to flush.
template <typename T, bool R>
void setValue(MetricStorageRegistry& registry, const KeyHandle<T, R>& key,
              std::type_identity_t<SetArg<T>> value, bool flushNow);
template <typename T, bool R>
T getValueFromStorage(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                      const KeyHandle<T, R>& key);
template <typename T, bool R>
T getValue(MetricStorageRegistry& registry, const KeyHandle<T, R>& key);
// The key's fields from the storage's text; an empty handle throws
// std::runtime_error "Adding invalid key to client tracking points".
template <typename T, bool R>
void readValueFromStorage(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                          const KeyHandle<T, R>& key, Analytics::InfluxDb::Points& points);
template <typename T, bool R>
void readValue(MetricStorageRegistry& registry, const KeyHandle<T, R>& key,
               Analytics::InfluxDb::Points& points);

// The same on the process-wide registry.
template <typename T, bool R>
void setValueInStorage(IClientSessionMetricStorage& storage, const KeyHandle<T, R>& key,
                       const std::type_identity_t<T>& value) {
  setValueInStorage(getMetricStorageRegistry(), storage, key, value);
}
template <typename T, bool R>
void setValue(const KeyHandle<T, R>& key, std::type_identity_t<SetArg<T>> value, bool flushNow) {
  if constexpr (std::is_same_v<T, std::string>)
    setValue<T, R>(getMetricStorageRegistry(), key, std::move(value), flushNow);
  else
    setValue<T, R>(getMetricStorageRegistry(), key, value, flushNow);
}
template <typename T, bool R>
T getValueFromStorage(IClientSessionMetricStorage& storage, const KeyHandle<T, R>& key) {
  return getValueFromStorage(getMetricStorageRegistry(), storage, key);
}
template <typename T, bool R>
T getValue(const KeyHandle<T, R>& key) {
  return getValue(getMetricStorageRegistry(), key);
}
template <typename T, bool R>
void readValueFromStorage(IClientSessionMetricStorage& storage, const KeyHandle<T, R>& key,
                          Analytics::InfluxDb::Points& points) {
  readValueFromStorage(getMetricStorageRegistry(), storage, key, points);
}
template <typename T, bool R>
void readValue(const KeyHandle<T, R>& key, Analytics::InfluxDb::Points& points) {
  readValue(getMetricStorageRegistry(), key, points);
}

// The current storage: a copy of the pointer, and its replacement, under
// "MetricStorageGuard". Never null: null installs a storage that keeps
// nothing.
std::shared_ptr<IClientSessionMetricStorage> getMetricStorage(MetricStorageRegistry& registry);
void setMetricStorage(MetricStorageRegistry& registry,
                      std::shared_ptr<IClientSessionMetricStorage> storage);
std::shared_ptr<IClientSessionMetricStorage> getMetricStorage();
void setMetricStorage(std::shared_ptr<IClientSessionMetricStorage> storage);

// The indexed key of a storage name, or null.
std::shared_ptr<const ClientSessionMetricKeyBase> findKey(MetricStorageRegistry& registry,
                                                          std::string_view name);
std::shared_ptr<const ClientSessionMetricKeyBase> findKey(std::string_view name);
// Replaces the whole flag word of the indexed key; an unknown name is
// ignored.
void setKeyFlags(MetricStorageRegistry& registry, std::string_view name, int32_t flags);
void setKeyFlags(std::string_view name, int32_t flags);
// The key's default text; std::out_of_range for a name without one.
const std::string& defaultText(MetricStorageRegistry& registry,
                               const ClientSessionMetricKeyBase& key);
const std::string& defaultText(const ClientSessionMetricKeyBase& key);

// Every key of the group, each from its stored text in `storage`; flags do
// not matter, an unknown group adds nothing.
void reportGroup(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                 std::string_view group, Analytics::InfluxDb::Points& points);
void reportGroup(MetricStorageRegistry& registry, std::string_view group,
                 Analytics::InfluxDb::Points& points);
void reportGroup(IClientSessionMetricStorage& storage, std::string_view group,
                 Analytics::InfluxDb::Points& points);
void reportGroup(std::string_view group, Analytics::InfluxDb::Points& points);

// Defaults. writeDefault and resetValue write the key's default text unless
// SkipWrites; writeDefaults passes by keys with KeepOnReset or SkipWrites;
// resetAll by keys with KeepOnReset (and flushes once per key with
// `flushNow`).
void writeDefault(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage,
                  const ClientSessionMetricKeyBase& key);
void resetValue(MetricStorageRegistry& registry, const ClientSessionMetricKeyBase& key,
                bool flushNow);
void writeDefaults(MetricStorageRegistry& registry, IClientSessionMetricStorage& storage);
void resetAll(MetricStorageRegistry& registry, bool flushNow);
void writeDefault(IClientSessionMetricStorage& storage, const ClientSessionMetricKeyBase& key);
void resetValue(const ClientSessionMetricKeyBase& key, bool flushNow);
void writeDefaults(IClientSessionMetricStorage& storage);
void resetAll(bool flushNow);

// The feature values, held with their "FeatureGuard" for as long as the
// result lives.
struct LockedFeatureValues {
  TVQ::UniqueLock<TVQ::Mutex> lock;
  ClientSessionMapFieldContainer& values;
};
LockedFeatureValues getFeatureValues(MetricStorageRegistry& registry);
LockedFeatureValues getFeatureValues();

// Under "FeatureGuard": the entry "feature/<name>/<key>" (the key part
// sanitised) gets the value, replacing one there; with `flushNow` the whole
// map is then written to "Features" and flushed, still under the guard.
void setFeatureValue(std::string_view name, std::string_view key, long value, bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, long long value, bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, int value, bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, unsigned long value,
                     bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, unsigned long long value,
                     bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, unsigned value, bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, std::string_view value,
                     bool flushNow);
inline void setFeatureValue(std::string_view name, std::string_view key, const char* value,
                            bool flushNow) {
  setFeatureValue(name, key, std::string_view(value != nullptr ? value : ""), flushNow);
}
inline void setFeatureValue(std::string_view name, std::string_view key, const std::string& value,
                            bool flushNow) {
  setFeatureValue(name, key, std::string_view(value), flushNow);
}
void setFeatureValue(std::string_view name, std::string_view key, double value, bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, float value, bool flushNow);
void setFeatureValue(std::string_view name, std::string_view key, bool value, bool flushNow);
// Merges `map`, replacing existing entries.
void setFeatureValues(const ClientSessionMapFieldContainer& map, bool flushNow);
// Runs `update` on the feature values under the guard; an empty function
// throws std::bad_function_call.
void updateFeatureValues(const std::function<void(ClientSessionMapFieldContainer&)>& update,
                         bool flushNow);
// A copy of the feature values to "Features", flushed. The caller holds
// "FeatureGuard".
void writeFeatureValues(MetricStorageRegistry& registry);
// Takes the guard and writes the feature values.
void flushFeatureValues();

// Collectors of a converted value, under the report name.
void reportIfPositive(Analytics::InfluxDb::Points& points, const std::string& reportName,
                      const long long& value);
void reportIfNonNegative(Analytics::InfluxDb::Points& points, const std::string& reportName,
                         const long long& value);
void reportIfZeroOrOne(Analytics::InfluxDb::Points& points, const std::string& reportName,
                       const long long& value);
void reportDoubleIfPositive(Analytics::InfluxDb::Points& points, const std::string& reportName,
                            const double& value);
void reportDoubleAboveMinusOne(Analytics::InfluxDb::Points& points, const std::string& reportName,
                               const double& value);
void reportDoubleAsIntegerIfPositive(Analytics::InfluxDb::Points& points,
                                     const std::string& reportName, const double& value);
void reportStringIfNotEmpty(Analytics::InfluxDb::Points& points, const std::string& reportName,
                            const std::string& value);
void reportBool(Analytics::InfluxDb::Points& points, const std::string& reportName,
                const bool& value);
void reportBoolIfTrue(Analytics::InfluxDb::Points& points, const std::string& reportName,
                      const bool& value);
// Collectors of a parsed container or of a raw text (the name is empty).
void reportExperienceLaunchFlowEvents(Analytics::InfluxDb::Points& points,
                                      const std::string& reportName,
                                      const ClientSessionMapFieldContainer& value);
void reportMemorySnapshot(Analytics::InfluxDb::Points& points, const std::string& reportName,
                          const ClientSessionMapFieldContainer& value);
void reportAndroidTrimMemoryCounters(Analytics::InfluxDb::Points& points,
                                     const std::string& reportName,
                                     const ClientSessionMapFieldContainer& value);
void reportMemoryCategoryMap(Analytics::InfluxDb::Points& points, const std::string& reportName,
                             const ClientSessionMapFieldContainer& value);
void reportPerfControlSecondaryMetrics(Analytics::InfluxDb::Points& points,
                                       const std::string& reportName, const std::string& text);
void reportPerfControlImpactStates(Analytics::InfluxDb::Points& points,
                                   const std::string& reportName, const std::string& text);
void reportPerfControlTunables(Analytics::InfluxDb::Points& points, const std::string& reportName,
                               const std::string& text);
void reportPerfControlV2Tunables(Analytics::InfluxDb::Points& points, const std::string& reportName,
                                 const std::string& text);
void reportStringPairs(Analytics::InfluxDb::Points& points, const std::string& reportName,
                       const std::string& text);
void reportMemoryCategoryTriples(Analytics::InfluxDb::Points& points, const std::string& reportName,
                                 const std::string& text);

// An event the local storage waits on for its flushes. A manual-reset
// event stays signalled until Reset; an auto-reset one is cleared by the
// wait it ends.
class CEvent {
 public:
  static constexpr int kSignalled = 0;
  static constexpr int kTimedOut = 258;

  explicit CEvent(bool manualReset);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Signals; wakes every waiter of a manual-reset event, else one.
  void Set();
  void Reset();
  // kSignalled once signalled, kTimedOut when `milliseconds` pass first;
  // -1 waits without limit.
  int Wait(int milliseconds);
  int Wait() { return Wait(-1); }
  bool WaitFor(int milliseconds) { return Wait(milliseconds) == kSignalled; }

 private:
  const bool manualReset_;
  bool signalled_ = false;  // under mutex_
  TVQ::Condition condition_{"CEvent::CV"};
  TVQ::Mutex mutex_{"CEvent::MX"};
};

}  // namespace ClientSessionTracker
}  // namespace ZVT
