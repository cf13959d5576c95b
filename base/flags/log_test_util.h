// Helpers of the log manager and sink tests: a telemetry factory that keeps
// every record sent, file reading and checks for child processes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/telemetry_factory.h"
#include "platform/file_open.h"

namespace ZVT::Log::testing {

// A record as it was sent.
struct SentRecord {
  std::string name;
  uint32_t backends = 0;
  bool isStat = false;
  double value = 0;
  std::vector<Telemetry::IFieldsContainer::Field> fields;

  const Telemetry::IFieldsContainer::Value* field(const std::string& key) const {
    for (const auto& f : fields)
      if (f.group.empty() && f.key == key) return &f.value;
    return nullptr;
  }
  template <typename T>
  T get(const std::string& key) const {
    const auto* v = field(key);
    return v != nullptr && std::holds_alternative<T>(*v) ? std::get<T>(*v) : T{};
  }
};

// Installed as the factory callback: makes events and stats whose send
// keeps a copy; events named in `throttled` answer that points are
// throttled.
class RecordingFactory : public Telemetry::ITelemetryFactoryCallback,
                         public std::enable_shared_from_this<RecordingFactory> {
 public:
  static std::shared_ptr<RecordingFactory> install() {
    auto factory = std::make_shared<RecordingFactory>();
    Telemetry::ZorvatTelemetryFactory::setFactoryCallback(factory);
    return factory;
  }
  ~RecordingFactory() override = default;

  std::shared_ptr<Telemetry::ZorvatTelemetryEvent> createEvent(const Telemetry::EventConfig& config,
                                                               uint32_t backends) override {
    return std::make_shared<Event>(shared_from_this(), config, backends);
  }
  std::shared_ptr<Telemetry::ZorvatTelemetryStat> createStat(
      const Telemetry::EventConfig& config) override {
    return std::make_shared<Stat>(shared_from_this(), config);
  }

  std::vector<SentRecord> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<SentRecord> sent(const std::string& name) {
    std::vector<SentRecord> out;
    for (SentRecord& r : sent())
      if (r.name == name) out.push_back(r);
    return out;
  }
  void throttle(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    throttled_.push_back(name);
  }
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

 private:
  class Event : public Telemetry::ZorvatTelemetryEvent {
   public:
    Event(std::shared_ptr<RecordingFactory> owner, const Telemetry::EventConfig& config,
          uint32_t backends)
        : ZorvatTelemetryEvent(config, backends), owner_(std::move(owner)) {}
    void send() override { owner_->record({name(), backends(), false, 0, fields().fields()}); }
    bool isPointsThrottled() const override { return owner_->isThrottled(name()); }

   private:
    std::shared_ptr<RecordingFactory> owner_;
  };
  class Stat : public Telemetry::ZorvatTelemetryStat {
   public:
    Stat(std::shared_ptr<RecordingFactory> owner, const Telemetry::EventConfig& config)
        : ZorvatTelemetryStat(config), owner_(std::move(owner)) {}
    void send() override { owner_->record({name(), backends(), true, value(), fields().fields()}); }

   private:
    std::shared_ptr<RecordingFactory> owner_;
  };

  std::mutex mutex_;
  std::vector<SentRecord> sent_;
  std::vector<std::string> throttled_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether anything is at `path`; a symbolic link counts, never followed.
inline bool fileExists(const std::string& path) {
  platform::FileInfo info;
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
