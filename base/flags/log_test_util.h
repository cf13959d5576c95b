// Helpers of the tests of telemetry producers (the log manager and sinks,
// the HTTP client): a telemetry factory whose objects keep every record
// sent, file reading and checks for child processes.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/flags/telemetry_factory.h"
#include "platform/files/file_open.h"

namespace ZVT::Log::testing {

// A field as it was added, in one list for all types; `group` is the map
// name of a map field, empty otherwise.
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
// The list of these keeps the order of the add calls and any repeated key, so a test can see
// exactly what a producer added.
struct RecordedField {
  std::string group;
  std::string key;
  FieldValue value;
};

// A record as it was sent.
struct SentRecord {
  std::string name;
  // The backends given when the object was created, not the route it was sent by. `value` is
  // filled in only for stats; events and counters record 0.
  uint32_t backends = 0;
  bool isStat = false;
  double value = 0;
  std::vector<RecordedField> fields;

  // Finds plain fields only, since map fields have a group. With a repeated key the first one
  // added wins. The pointer refers into this record and is valid only as long as the record and
  // its list stay unchanged.
  const FieldValue* field(const std::string& key) const {
    for (const auto& f : fields)
      if (f.group.empty() && f.key == key) return &f.value;
    return nullptr;
  }
  // The type must be the one the field was added with: a uint64_t 2 read as int64_t gives 0, just
  // as a missing field does. Use `field` where a test has to tell a missing field from a zero one.
  template <typename T>
  T get(const std::string& key) const {
    const auto* v = field(key);
    return v != nullptr && std::holds_alternative<T>(*v) ? std::get<T>(*v) : T{};
  }
};

// A fields container that records every field as given, without
// validation; the well-known groups record a marker field of their own
// name ("osname" and "osversion" for the OS fields, "placeid" for the place
// id). The typed getters are empty: producers here only write.
class RecordingFields : public virtual Telemetry::IFieldsContainer {
 public:
  void addField(std::string_view n, int64_t v, int32_t = 0) override { keep({}, n, v); }
  void addField(std::string_view n, uint64_t v, int32_t = 0) override { keep({}, n, v); }
  void addField(std::string_view n, double v, int32_t = 0) override { keep({}, n, v); }
  // Text is copied into a std::string, because the record is read long after the caller's buffer
  // may be gone.
  void addField(std::string_view n, std::string_view v, int32_t = 0) override {
    keep({}, n, std::string(v));
  }
  // A null pointer is recorded as an empty string; building a std::string from null would be
  // undefined.
  void addField(std::string_view n, const char* v, int32_t = 0) override {
    keep({}, n, std::string(v != nullptr ? v : ""));
  }
  void addField(std::string_view n, bool v, int32_t = 0) override { keep({}, n, v); }
  void addMapField(std::string_view m, std::string_view k, int64_t v, int32_t = 0) override {
    keep(m, k, v);
  }
  void addMapField(std::string_view m, std::string_view k, uint64_t v, int32_t = 0) override {
    keep(m, k, v);
  }
  void addMapField(std::string_view m, std::string_view k, double v, int32_t = 0) override {
    keep(m, k, v);
  }
  void addMapField(std::string_view m, std::string_view k, std::string_view v,
                   int32_t = 0) override {
    keep(m, k, std::string(v));
  }
  void addMapField(std::string_view m, std::string_view k, const char* v, int32_t = 0) override {
    keep(m, k, std::string(v != nullptr ? v : ""));
  }
  void addMapField(std::string_view m, std::string_view k, bool v, int32_t = 0) override {
    keep(m, k, v);
  }

  // These getters return references, so each needs a member list to refer to. Nothing fills those
  // lists: code that reads a recording container through them finds it empty and has to use
  // `recorded` instead.
  const Telemetry::FieldList<int64_t>& getInt64Fields() const override { return int64s_; }
  const Telemetry::FieldList<uint64_t>& getUInt64Fields() const override { return uint64s_; }
  const Telemetry::FieldList<double>& getDoubleFields() const override { return doubles_; }
  const Telemetry::FieldList<std::string>& getStringFields() const override { return strings_; }
  const Telemetry::FieldList<bool>& getBoolFields() const override { return bools_; }
  const Telemetry::MapFields<int64_t>& getInt64MapFields() const override { return int64Maps_; }
  const Telemetry::MapFields<uint64_t>& getUInt64MapFields() const override { return uint64Maps_; }
  const Telemetry::MapFields<double>& getDoubleMapFields() const override { return doubleMaps_; }
  const Telemetry::MapFields<std::string>& getStringMapFields() const override {
    return stringMaps_;
  }
  const Telemetry::MapFields<bool>& getBoolMapFields() const override { return boolMaps_; }
  std::optional<int64_t> findInt64Field(std::string_view) const override { return {}; }
  std::optional<uint64_t> findUInt64Field(std::string_view) const override { return {}; }
  std::optional<double> findDoubleField(std::string_view) const override { return {}; }
  std::optional<std::string> findStringField(std::string_view) const override { return {}; }
  std::optional<bool> findBoolField(std::string_view) const override { return {}; }

  void addUserIdField() override { marker("userid"); }
  void addDataCenterIdField() override { marker("tag_datacenterid"); }
  // Unlike the other well-known fields this one keeps the value it was given, so a test can
  // compare the id itself.
  void addPlaceIdField(std::string_view placeId) override {
    keep({}, "placeid", std::string(placeId));
  }
  void addUniverseIdField() override { marker("universeid"); }
  void addPlaceInstanceIdField() override { marker("placeinstanceid"); }
  void addPlaySessionIdField() override { marker("playsessionid"); }
  void addCurrentContextField() override { marker("current_context"); }
  void addOsFields() override {
    marker("osversion");
    marker("osname");
  }
  void addArchitectureFields() override { marker("app_arch"); }
  void addCpuFields() override { marker("cpuCoreCount"); }
  void addRamFields() override { marker("ramTotalMb"); }
  void addVantryInstanceCountField() override { marker("vantryInstancesCountOS"); }
  // Only the fact of the call is recorded; the HTTP values and the mask are dropped. The provider
  // below is likewise not asked for its fields.
  void addHttpFields(const Telemetry::HttpFieldValues&, uint32_t) override { marker("httpfields"); }
  void addProviderFields(const std::shared_ptr<Telemetry::IFieldsProvider>&) override {
    marker("providerfields");
  }
  void addRolloutFlagsFields() override { marker("rolloutflags"); }
  void setMark() override {}
  // Repeated calls with one key add one entry each under the group "list", in order.
  // `SentRecord::field` skips them because their group is not empty; look through `fields` for
  // them.
  void appendStringListField(std::string_view k, std::string_view v) override {
    keep("list", k, std::string(v));
  }
  void addAppFields() override { marker("appfields"); }

  // A reference to the live list: adding another field may move its elements, so copy it to keep
  // it. `send` does so when it builds the record.
  const std::vector<RecordedField>& recorded() const { return recorded_; }

  // Copies another container's fields as an event's addFields does: a
  // recording container's fields as recorded (its typed getters are empty),
  // any other container's through its typed getters.
  void keepFieldsOf(const Telemetry::IFieldsContainer& other) {
    if (const auto* recording = dynamic_cast<const RecordingFields*>(&other)) {
      // Inserting a vector's own range into itself is undefined, so adding a container to itself
      // changes nothing.
      if (recording == this) return;
      recorded_.insert(recorded_.end(), recording->recorded_.begin(), recording->recorded_.end());
      return;
    }
    // The copies arrive grouped by type, integers first and booleans last, and not in the order in
    // which the other container received them.
    for (const auto& [name, value] : other.getInt64Fields()) keep({}, name, value);
    for (const auto& [name, value] : other.getUInt64Fields()) keep({}, name, value);
    for (const auto& [name, value] : other.getDoubleFields()) keep({}, name, value);
    for (const auto& [name, value] : other.getStringFields()) keep({}, name, value);
    for (const auto& [name, value] : other.getBoolFields()) keep({}, name, value);
  }

 private:
  // `value` arrives already converted to the variant, so the argument type of the add call decides
  // which alternative is stored and therefore which type `get` must ask for.
  void keep(std::string_view group, std::string_view key, FieldValue value) {
    recorded_.push_back({std::string(group), std::string(key), std::move(value)});
  }
  // The marker is a string, so `get<std::string>("userid")` gives "<added>" when the field was
  // asked for and an empty string when it was not.
  void marker(std::string_view key) { keep({}, key, std::string("<added>")); }

  std::vector<RecordedField> recorded_;
  Telemetry::FieldList<int64_t> int64s_;
  Telemetry::FieldList<uint64_t> uint64s_;
  Telemetry::FieldList<double> doubles_;
  Telemetry::FieldList<std::string> strings_;
  Telemetry::FieldList<bool> bools_;
  Telemetry::MapFields<int64_t> int64Maps_;
  Telemetry::MapFields<uint64_t> uint64Maps_;
  Telemetry::MapFields<double> doubleMaps_;
  Telemetry::MapFields<std::string> stringMaps_;
  Telemetry::MapFields<bool> boolMaps_;
};

// The common part of the recording objects.
class RecordingCommon : public virtual Telemetry::IZorvatTelemetryCommon {
 public:
  // Copies the name, with a null one becoming empty, so the object does not depend on the lifetime
  // of the record's text.
  RecordingCommon(const Telemetry::TelemetryRecord& config, uint32_t backends)
      : name_(config.name != nullptr ? config.name : ""), backends_(backends) {}
  // Ignored here; CountingFactory's counter overrides it to keep the type.
  void setSendType(int32_t) override {}
  void logSending(const FLog::Channel&, std::string_view) override {}
  // True when at least one of the asked bits is set: with backends 3, asking for 6 succeeds
  // through the shared bit 2.
  bool isBackendEnabled(uint32_t backend) const override { return (backend & backends_) != 0; }
  std::string getName() const override { return name_; }
  // A fixed answer, unaffected by `setThrottling` or by the factory's throttled names. Whether an
  // event is throttled is decided in `Event::throttledHere`.
  int32_t getThrottling(uint32_t) const override { return 10000; }
  void setThrottling(uint32_t, int32_t) override {}

  const std::string& name() const { return name_; }
  uint32_t backends() const { return backends_; }

 protected:
  // Protected so that the `setName` of the final classes can replace it. Records and throttle
  // checks use the name current at that moment, not the one the object was made with.
  std::string name_;
  uint32_t backends_;
};

// Installed as the factory callback: makes events and stats whose send
// keeps a copy; events named in `throttled` (and, when asked, events whose
// record's throttle reads 0) answer that they are throttled.
class RecordingFactory : public Telemetry::ITelemetryFactoryCallback,
                         public std::enable_shared_from_this<RecordingFactory> {
 public:
  // The factory must be owned by a shared_ptr, since the create methods call shared_from_this. It
  // stays installed for the whole process until the callback is replaced or set to null. Called
  // through CountingFactory this still makes a plain RecordingFactory, so a counting one has to be
  // made and installed by hand.
  static std::shared_ptr<RecordingFactory> install() {
    auto factory = std::make_shared<RecordingFactory>();
    Telemetry::ZorvatTelemetryFactory::setFactoryCallback(factory);
    return factory;
  }
  ~RecordingFactory() override = default;

  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> createEvent(
      const Telemetry::TelemetryRecord& config, uint32_t backends) override {
    {
      // Counts every event made, even one that is throttled or not sent afterwards; stats are not
      // counted. The lock ends before the event is built.
      std::lock_guard<std::mutex> lock(mutex_);
      ++created_;
      lastCreated_ = config.name != nullptr ? config.name : "";
    }
    return std::make_shared<Event>(shared_from_this(), config, backends);
  }
  std::shared_ptr<Telemetry::IZorvatTelemetryStat> createStat(
      const Telemetry::StatConfig& config) override {
    return std::make_shared<Stat>(shared_from_this(), config);
  }

  // Returns a copy made under the lock, so a test can go through it while a report thread is still
  // sending.
  std::vector<SentRecord> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<SentRecord> sent(const std::string& name) {
    std::vector<SentRecord> out;
    // The lock is taken inside `sent()` and must not be held here already, because std::mutex is
    // not recursive and the second lock would be undefined behavior.
    for (SentRecord& r : sent())
      if (r.name == name) out.push_back(r);
    return out;
  }
  // Takes effect on existing events as well, since they ask the factory at each check. The name
  // must match exactly.
  void throttle(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    throttled_.push_back(name);
  }
  // Clears all the names at once but leaves the setting of `followRecordThrottles` as it is.
  void unthrottle() {
    std::lock_guard<std::mutex> lock(mutex_);
    throttled_.clear();
  }
  // With `follow`, events whose record's throttle reads 0 answer that they
  // are throttled too. Off by default: producers whose throttle flags
  // default to 0 are tested as if every record passed.
  void followRecordThrottles(bool follow) { followRecordThrottles_.store(follow); }
  bool followsRecordThrottles() const { return followRecordThrottles_.load(); }
  bool isThrottled(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : throttled_)
      if (t == name) return true;
    return false;
  }
  void record(SentRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(record));
  }
  // Events made so far, and the name of the last one.
  int created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  std::string lastCreated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCreated_;
  }

 private:
  // The recording bases inherit their interfaces virtually, so where the event interface shares
  // those bases there is a single copy of each, and the recording overrides serve it.
  class Event final : public RecordingCommon,
                      public RecordingFields,
                      public virtual Telemetry::IZorvatTelemetryEvent {
   public:
    // Keeps the pointer to the record's throttle and not its value, so a later change of the flag
    // is seen. What it points to must outlive the event.
    Event(std::shared_ptr<RecordingFactory> owner, const Telemetry::TelemetryRecord& config,
          uint32_t backends)
        : RecordingCommon(config, backends), owner_(std::move(owner)), throttle_(config.throttle) {}
    // Copies the fields as they are now and leaves the event unchanged, so sending twice gives two
    // records. The two route-specific sends below do the same: an event sent by both appears
    // twice, each time with all its backends.
    void send() override { owner_->record({name(), backends(), false, 0, recorded()}); }
    void sendEventIngest() override { send(); }
    void sendPoint() override { send(); }
    // The completion callbacks are dropped and not called, unlike those passed to `send` of a stat
    // or counter; a producer that waits for one would wait forever.
    void setPointsCallback(Telemetry::TelemetryCompletion&&) override {}
    void setEventIngestCallback(Telemetry::TelemetryCompletion&&) override {}
    void setContext(std::string_view) override {}
    void setEventTarget(std::string_view) override {}
    void setPointType(int32_t) override {}
    void setName(std::string_view name) override { name_.assign(name); }
    void addFields(const Telemetry::IFieldsContainer& other, int32_t) override {
      keepFieldsOf(other);
    }
    bool isPointsThrottled() override { return throttledHere(); }
    bool isEventIngestThrottled() override { return throttledHere(); }

   private:
    // Named as throttled by the test, or (when the factory follows record
    // throttles) its record's throttle reads 0: no record passes.
    bool throttledHere() {
      // The throttle is read atomically at each check because another thread may change the flag
      // meanwhile. A record without a throttle pointer falls through to the list of names.
      if (owner_->followsRecordThrottles() && throttle_ != nullptr &&
          __atomic_load_n(throttle_, __ATOMIC_RELAXED) == 0)
        return true;
      return owner_->isThrottled(name());
    }

    // Keeps the factory alive while the event exists, even after the callback was reset. The
    // factory holds no events, so there is no ownership cycle.
    std::shared_ptr<RecordingFactory> owner_;
    const int32_t* throttle_;
  };
  class Stat final : public RecordingCommon,
                     public RecordingFields,
                     public virtual Telemetry::IZorvatTelemetryStat {
   public:
    // The backends are fixed to Telemetry::Stat, whatever the config says.
    Stat(std::shared_ptr<RecordingFactory> owner, const Telemetry::StatConfig& config)
        : RecordingCommon(config, Telemetry::Stat), owner_(std::move(owner)) {}
    void setValue(double value) override { value_ = value; }
    void send() override { owner_->record({name(), backends(), true, value_, recorded()}); }
    // The callback runs at once on the calling thread, after the record is stored and the
    // factory's lock is released, so it may call `sent()` itself.
    void send(Telemetry::TelemetryCompletion callback) override {
      send();
      if (callback) callback(Telemetry::kTelemetrySent);
    }
    void setName(std::string_view name) override { name_.assign(name); }

   private:
    std::shared_ptr<RecordingFactory> owner_;
    double value_ = 0;
  };

  // Guards the records, the throttled names and the creation counts, which tests and sending
  // threads use at the same time. The follow setting is atomic and needs no lock.
  std::mutex mutex_;
  std::vector<SentRecord> sent_;
  std::vector<std::string> throttled_;
  std::atomic<bool> followRecordThrottles_{false};
  int created_ = 0;
  std::string lastCreated_;
};

// A recording factory whose counters record too, with their send type.
class CountingFactory : public RecordingFactory {
 public:
  std::shared_ptr<Telemetry::IZorvatTelemetryCounter> createCounter(
      const Telemetry::CounterConfig& config) override {
    // shared_from_this gives a pointer to the base class; the cast is valid because this method
    // runs only on a CountingFactory.
    return std::make_shared<Counter>(std::static_pointer_cast<CountingFactory>(shared_from_this()),
                                     config);
  }
  std::vector<int32_t> sendTypes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendTypes_;
  }
  void noteSendType(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendTypes_.push_back(type);
  }

 private:
  class Counter final : public Log::testing::RecordingCommon,
                        public Log::testing::RecordingFields,
                        public virtual Telemetry::IZorvatTelemetryCounter {
   public:
    Counter(std::shared_ptr<CountingFactory> owner, const Telemetry::CounterConfig& config)
        : RecordingCommon(config, Telemetry::Counter), owner_(std::move(owner)) {}
    void setSendType(int32_t type) override { type_ = type; }
    // The value is ignored, so a counter's record has value 0 and `isStat` false; its backends,
    // Telemetry::Counter, tell it apart.
    void setValue(double) override {}
    void send() override {
      // The type goes in before the record, under a different lock, so a test that has seen the
      // record also finds its type. Between the two calls `sendTypes` can be one longer than the
      // list of sent counters.
      owner_->noteSendType(type_);
      owner_->record({name(), backends(), false, 0, recorded()});
    }
    void send(Telemetry::TelemetryCompletion callback) override {
      send();
      if (callback) callback(Telemetry::kTelemetrySent);
    }
    void setName(std::string_view name) override { name_.assign(name); }

   private:
    std::shared_ptr<CountingFactory> owner_;
    // Recorded as 0 when the producer did not set a type.
    int32_t type_ = 0;
  };

  // Guards only the send types; the base class's mutex is private and covers the records.
  std::mutex mutex_;
  std::vector<int32_t> sendTypes_;
};

// A file that cannot be opened reads as an empty string, so a comparison with "" does not show
// that the file exists; use `fileExists` for that.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether anything is at `path`; a symbolic link counts, never followed.
inline bool fileExists(const std::string& path) {
  platform::FileInfo info;
  // Any failure to describe the path counts as nothing being there, not just a missing entry.
  return platform::describePath(path.c_str(), &info) == 0;
}

// The permission bits of `path` (a link's own), 0 when nothing is there.
inline unsigned fileMode(const std::string& path) {
  platform::FileInfo info;
  return platform::describePath(path.c_str(), &info) == 0 ? info.permissions : 0;
}

}  // namespace ZVT::Log::testing

// In a child process: a failed check prints where and what to standard
// error and ends the child with a non-zero code.
#define ZVT_CHILD_CHECK(condition)                                                       \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::fflush(stderr);                                                               \
      std::_Exit(1);                                                                     \
    }                                                                                    \
  } while (0)
