// Reporter: the installer's run as two telemetry events, "MacInstaller" to
// both event backends (event ingest and points). It collects the run's
// points (launch time, product, milestones, durations, sizes, failures) and
// copies them, with the operating-system, architecture and channel fields
// and the user's identity from the application storage, into each event.
//
// The start event goes out right after launch and blocks its caller (the
// main thread) for at most 2 s while it waits for both acknowledgements;
// the end event goes out at termination without waiting and is followed by
// the shutdown of telemetry, after which this reporter sends nothing.
//
// Points and the target may be set from any thread (the session queues add
// points while the main thread does): they are kept under one lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "installer/installer_error.h"

namespace ZVT {
class AppStorage;
namespace Telemetry {
class ZorvatTelemetryEvent;
}  // namespace Telemetry
}  // namespace ZVT

class Reporter {
 public:
  // How long the start event waits for its acknowledgements.
  static constexpr int32_t kStartEventWaitMs = 2000;

  // The identity fields come from `storage`, or from the process's
  // application storage when it is null. The first reporter starts
  // telemetry; a reporter made after an end event's shutdown starts it
  // again.
  explicit Reporter(std::shared_ptr<ZVT::AppStorage> storage = nullptr);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The event-ingest target ("client" for the Player, "vantry" for Vantry).
  void overrideTargetForEventIngest(std::string target);

  // A key set again replaces its earlier value; no text removes the key.
  void addPoint(std::string_view key, std::optional<std::string> stringValue);
  void addPoint(std::string_view key, double doubleValue);

  // Sends the start event, waits (at most kStartEventWaitMs) until every
  // enabled backend acknowledged it, then calls `callback` on this thread,
  // whatever happened. The log says "succeeded" only when every send got
  // through.
  void reportStartEventWithCallback(const std::function<void()>& callback);
  // Sends the start event without waiting.
  void reportStartEvent();
  // Sends the end event and shuts telemetry down.
  void reportEndEvent();

  // Copies of the points and the target.
  InstallerDictionary fields() const;
  std::optional<std::string> target() const;

 private:
  std::unique_ptr<ZVT::Telemetry::ZorvatTelemetryEvent> buildEvent(std::string_view eventType);
  void addIdentityFields(ZVT::Telemetry::ZorvatTelemetryEvent& event);
  // False (with a warning) once the end event has shut telemetry down.
  bool maySend(const char* method, int line) const;

  std::shared_ptr<ZVT::AppStorage> storage_;
  mutable std::mutex mutex_;  // fields_, target_ and ended_
  InstallerDictionary fields_;
  std::optional<std::string> target_;
  bool ended_ = false;
};
