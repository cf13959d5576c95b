// Test helper: a telemetry factory that captures the events that points
// send (their measurement, send type and every field of the point's mirror),
// and a points reporter that counts its flushes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "analytics/points_reporter.h"
#include "base/flags/log_test_util.h"
#include "base/flags/telemetry_factory.h"

namespace ZVT::Analytics::testing {

using Log::testing::RecordedField;
using Log::testing::SentRecord;

struct CapturedPoint {
  std::string measurement;
  int32_t sendType = 0;
  // Stays -1 until a throttle is set for the Points backend.
  int32_t throttle = -1;
  SentRecord record;  // the fields, with `name` the measurement
};

// Has to be owned by a shared_ptr, as install makes it: createEvent calls shared_from_this, which
// throws on an object without such an owner. Each event then holds the capture, so an event sent
// after uninstall still has a place to write to. The mutex keeps sends from several threads apart.
class PointsCapture : public Telemetry::ITelemetryFactoryCallback,
                      public std::enable_shared_from_this<PointsCapture> {
 public:
  // Installs a new capture as the factory callback; `uninstall` empties it.
  static std::shared_ptr<PointsCapture> install() {
    auto capture = std::make_shared<PointsCapture>();
    Telemetry::ZorvatTelemetryFactory::setFactoryCallback(capture);
    return capture;
  }
  static void uninstall() { Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr); }

  std::shared_ptr<Telemetry::IZorvatTelemetryStat> createStat(
      const Telemetry::StatConfig&) override {
    // Stats are not captured. Code that asks for one gets null and must cope with it, as it must
    // without a factory.
    return nullptr;
  }
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> createEvent(
      const Telemetry::TelemetryRecord& config, uint32_t backends) override {
    return std::make_shared<Event>(shared_from_this(), config, backends);
  }
  std::shared_ptr<Telemetry::IFieldsContainer> createFieldsContainer() override {
    // This has to be the recording type, because Event::addFields takes nothing from a container
    // of another type.
    return std::make_shared<Log::testing::RecordingFields>();
  }

  // Returns a copy made under the lock, so a test can walk it while other threads send.
  std::vector<CapturedPoint> points() {
    std::lock_guard<std::mutex> lock(mutex_);
    return points_;
  }
  std::vector<CapturedPoint> points(const std::string& measurement) {
    std::vector<CapturedPoint> out;
    // Goes through the copying overload, which takes and releases the lock itself. Holding mutex_
    // here as well would lock it twice on one thread, which std::mutex does not allow.
    for (CapturedPoint& p : points())
      if (p.measurement == measurement) out.push_back(p);
    return out;
  }

 private:
  class Event final : public Log::testing::RecordingCommon,
                      public Log::testing::RecordingFields,
                      public virtual Telemetry::IZorvatTelemetryEvent {
   public:
    Event(std::shared_ptr<PointsCapture> owner, const Telemetry::TelemetryRecord& config,
          uint32_t backends)
        : RecordingCommon(config, backends), owner_(std::move(owner)) {}
    void setSendType(int32_t sendType) override { sendType_ = sendType; }
    void setThrottling(uint32_t backend, int32_t throttle) override {
      // Throttles for other backends are dropped.
      if (backend == Telemetry::Points) throttle_ = throttle;
    }
    void send() override {
      // The point is put together before the lock is taken, so the lock covers only the append. It
      // shows the event as it stands at the send; each call appends one point.
      CapturedPoint p{name(), sendType_, throttle_, {name(), backends(), false, 0, recorded()}};
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->points_.push_back(std::move(p));
    }
    // Every way of sending ends in the same record, so a captured point does not tell which one
    // was used.
    void sendEventIngest() override { send(); }
    void sendPoint() override { send(); }
    // The completions are dropped and never run, so code that waits for one gets no answer from
    // this event.
    void setPointsCallback(Telemetry::TelemetryCompletion&&) override {}
    void setEventIngestCallback(Telemetry::TelemetryCompletion&&) override {}
    void setContext(std::string_view) override {}
    void setEventTarget(std::string_view) override {}
    void setPointType(int32_t) override {}
    void setName(std::string_view name) override { name_.assign(name); }
    void addFields(const Telemetry::IFieldsContainer& other, int32_t flag) override {
      // The fields can be read back only from the recording container; one of another type adds
      // nothing and gives no sign of it.
      const auto* fields = dynamic_cast<const Log::testing::RecordingFields*>(&other);
      if (fields == nullptr) return;
      for (const RecordedField& f : fields->recorded()) {
        // The visit brings back the type each value was recorded with, so the matching addField
        // overload is chosen and an integer does not arrive as text.
        std::visit([&](const auto& v) { addTyped(f.key, v, flag); }, f.value);
      }
    }
    // Reported as not throttled, so a sender that asks first goes on to send.
    bool isPointsThrottled() override { return false; }
    bool isEventIngestThrottled() override { return false; }

   private:
    template <class T>
    void addTyped(const std::string& key, const T& value, int32_t flag) {
      // Text is stored as std::string but handed on as a string_view; the other types go through
      // unchanged.
      if constexpr (std::is_same_v<T, std::string>)
        addField(key, std::string_view(value), flag);
      else
        addField(key, value, flag);
    }

    std::shared_ptr<PointsCapture> owner_;
    int32_t sendType_ = 0;
    int32_t throttle_ = -1;
  };

  std::mutex mutex_;
  std::vector<CapturedPoint> points_;
};

// Installed in the global points reporter slot for the scope; counts the
// flushes it is asked for and restores the reporter it replaced.
class FlushCounter : public InfluxDb::IPointsReporter {
 public:
  // The members are initialised in the order they are declared, and both before the body runs, so
  // `previous` is read while the old reporter is still in the slot.
  struct Scope {
    Scope() : counter(std::make_shared<FlushCounter>()), previous(InfluxDb::PointsReporter::get()) {
      InfluxDb::PointsReporter::set(counter);
    }
    ~Scope() { InfluxDb::PointsReporter::set(previous); }
    std::shared_ptr<FlushCounter> counter;
    std::shared_ptr<InfluxDb::IPointsReporter> previous;
  };

  // Drops the line. That includes lines an Accumulator hands over when the scope takes its place
  // in the slot.
  void report(const std::string&, bool) override {}
  void shutdown(void*) override {}
  void flush(uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    flushes_.push_back(value);
  }
  void flushNow() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++flushNows_;
  }

  // The values passed to flush, in call order; flushNow is counted apart from them.
  std::vector<uint64_t> flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }
  int flushNows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushNows_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> flushes_;
  int flushNows_ = 0;
};

}  // namespace ZVT::Analytics::testing
