// ZVT::Profiler::ProfileTelemetry: the face of profile telemetry that the
// session analytics call: the five session notices and the device
// statistics ("batteryLevel", "thermalStatus", ...).
//
// Profile telemetry itself lives above this library; it derives its service
// from this class and installs a creator at static initialisation
// (`setCreator`), which the service's default factory then uses. Without a
// creator the factory makes this class as it stands, the least form: it
// records the notices in the order they came and knows only the statistics
// that a caller put in (`setStatValue`).
//
// A process-wide service that goes with its last handle. Every operation is
// safe from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT::Profiler {

class ProfileTelemetry : public Subsystem<ProfileTelemetry> {
 public:
  // Makes the service's instance; installed once, before the first handle.
  using Creator = ProfileTelemetry* (*)();

  // The notices as `notices` names them.
  static constexpr std::string_view kInitializeSession = "initializeSession";
  static constexpr std::string_view kAppSessionStart = "onAppSessionStart";
  static constexpr std::string_view kAppSessionEnd = "onAppSessionEnd";
  static constexpr std::string_view kPlaySessionStart = "onPlaySessionStart";
  static constexpr std::string_view kPlaySessionEnd = "onPlaySessionEnd";
  // A long-running process must not grow the record without end.
  static constexpr size_t kRecordedNotices = 1024;

  ProfileTelemetry();
  virtual ~ProfileTelemetry();

  // What the default factory calls instead of making the least form; null
  // puts the least form back. A creator set while an instance lives takes
  // effect for the next one.
  static void setCreator(Creator creator);
  static Creator getCreator();

  // A session begins (the state machine's first page).
  virtual void initializeSession();
  virtual void onAppSessionStart();
  virtual void onAppSessionEnd();
  virtual void onPlaySessionStart();
  virtual void onPlaySessionEnd();

  // The device statistic `name`, or nothing when it is not known.
  virtual std::optional<double> getStatValue(std::string_view name);
  // Stores a device statistic.
  virtual void setStatValue(std::string_view name, double value);

  // The per-frame step that the profiler's frame update runs while the
  // service exists; the least form has none.
  virtual void onFrame();

  // The least form's own: the newest notices (kRecordedNotices at most),
  // oldest first, and the statistics it answers.
  std::vector<std::string> notices() const;
  void clearStatValues();

 private:
  void record(std::string_view notice);

  static inline std::atomic<Creator> creator_{nullptr};

  mutable TVQ::Mutex mutex_{"ProfileTelemetryGuard"};
  std::deque<std::string> notices_;
  std::map<std::string, double, std::less<>> stats_;
};

}  // namespace ZVT::Profiler

namespace ZVT {

// The installed creator's service, else the least form.
template <>
struct SubsystemDefaultFactory<Profiler::ProfileTelemetry> {
  static Profiler::ProfileTelemetry* create() {
    if (const Profiler::ProfileTelemetry::Creator creator =
            Profiler::ProfileTelemetry::getCreator())
      return creator();
    return new Profiler::ProfileTelemetry();
  }
  static void destroy(Profiler::ProfileTelemetry* instance) {
    // The virtual destructor ends the derived service too.
    std::unique_ptr<Profiler::ProfileTelemetry> owned(instance);
  }
};

}  // namespace ZVT
