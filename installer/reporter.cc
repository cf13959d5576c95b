/*
 * Gathers keyed points under a per-object lock and turns a snapshot of them into a start or end
 * telemetry event. Each report method first asks maySend, then has buildEvent merge the points
 * with system, channel and identity fields, and sends the result. Whether telemetry runs is
 * process-wide state shared by all reporters under its own mutex, while the ended flag belongs to
 * one reporter. The end event must come last, since this object refuses every later send.
 */
#include "installer/reporter.h"

#include <fmt/format.h>

#include <utility>

#include "base/runtime/global_state.h"
#include "installer/app_storage.h"
#include "installer/system_services.h"
#include "telemetry/blocking_send_waiter.h"
#include "telemetry/events.h"
#include "telemetry/telemetry_module.h"

namespace {

namespace Telemetry = ZVT::Telemetry;

// No throttle: every start and end event is sent.
const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> kMacInstallerEvent{
    {"MacInstaller", "default", nullptr}};

// Telemetry is started by the first reporter and ended by an end event.
std::mutex g_telemetryMutex;
// Read and written only under g_telemetryMutex, so startup and shutdown alternate however many
// reporters exist.
bool g_telemetryStarted = false;

// An installer log line on standard error: level, method, source line, text.
// The installer's one log-line form.

// The five identity fields and the application-storage keys they come from.
constexpr std::pair<const char*, const char*> kIdentityFields[] = {
    {"userid", ZVT::AppStorageKeys::UserId},
    {"username", ZVT::AppStorageKeys::Username},
    {"browserTrackerId", ZVT::AppStorageKeys::BrowserTrackerId},
    {"platformUserId", ZVT::AppStorageKeys::PlatformUserId},
    {"countryCode", ZVT::AppStorageKeys::CountryCode},
};

}  // namespace

Reporter::Reporter(std::shared_ptr<ZVT::AppStorage> storage) : storage_(std::move(storage)) {
  // The lock is held through the startup call, so a second reporter constructed at the same time
  // returns only after startup has finished.
  std::lock_guard<std::mutex> lock(g_telemetryMutex);
  if (g_telemetryStarted) return;
  g_telemetryStarted = true;
  Telemetry::startupZorvatTelemetry();
}

Reporter::~Reporter() = default;

void Reporter::overrideTargetForEventIngest(std::string target) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = std::move(target);
}

void Reporter::addPoint(std::string_view key, std::optional<std::string> stringValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stringValue) {
    // Removing a key that was never set does nothing.
    const auto it = fields_.find(key);
    if (it != fields_.end()) fields_.erase(it);
    return;
  }
  fields_.insert_or_assign(std::string(key), InstallerValue(std::move(*stringValue)));
}

void Reporter::addPoint(std::string_view key, double doubleValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The value's type may change with the key kept: a key that held text holds a number afterwards.
  fields_.insert_or_assign(std::string(key), InstallerValue(doubleValue));
}

InstallerDictionary Reporter::fields() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_;
}

std::optional<std::string> Reporter::target() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_;
}

// The caller passes its own name and line so that the warning points at the refused report, not at
// this check. The inner scope releases the lock before logging.
bool Reporter::maySend(const char* method, int line) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) return true;
  }
  logLine("WARNING", method, line, "Telemetry was shut down by the end event; nothing is sent");
  return false;
}

void Reporter::addIdentityFields(Telemetry::ZorvatTelemetryEvent& event) {
  // A reporter made without a storage looks up the process's one when it builds its first event,
  // then keeps it for later events.
  if (!storage_) storage_ = ZVT::AppStorage::instance();
  storage_->loadBlocking();
  for (const auto& [field, key] : kIdentityFields)
    event.addField(field, std::string_view(storage_->getItem(key)));
}

std::unique_ptr<Telemetry::ZorvatTelemetryEvent> Reporter::buildEvent(std::string_view eventType) {
  auto event = std::make_unique<Telemetry::ZorvatTelemetryEvent>(kMacInstallerEvent);
  InstallerDictionary points;
  std::optional<std::string> target;
  {
    // Copying under the lock gives the event a consistent set of points and target, and leaves
    // other threads free to add points during the blocking storage load below.
    std::lock_guard<std::mutex> lock(mutex_);
    points = fields_;
    target = target_;
  }
  for (const auto& [key, value] : points) {
    if (const std::string* text = std::get_if<std::string>(&value))
      event->addField(key, std::string_view(*text));
    else
      event->addField(key, std::get<double>(value));
  }
  event->addOsFields();
  event->addArchitectureFields();
  event->addField("channel", std::string_view(ZVT::GlobalState::getChannelAsSet()));
  addIdentityFields(*event);
  event->addField("eventType", eventType);
  // The field is added even without a target, as empty text. The view refers to a temporary string
  // that lives until this statement ends.
  event->addField("target", std::string_view(target ? *target : std::string()));
  // Without a target of its own the event keeps the service's default
  // destination: an empty one would be refused and the event lost.
  if (target && !target->empty()) event->setEventTarget(*target);
  return event;
}

void Reporter::reportStartEventWithCallback(const std::function<void()>& callback) {
  constexpr const char* kMethod = "Reporter::reportStartEventWithCallback";
  logLine("INFO", kMethod, __LINE__, "Sending start telemetry (non-blocking with callback)");
  if (maySend(kMethod, __LINE__)) {
    std::unique_ptr<Telemetry::ZorvatTelemetryEvent> event = buildEvent("start");
    event->setSendType(1);

    Telemetry::BlockingSendWaiter waiter("MacInstallerWakeGuard", "MacInstallerWake");
    // Each enabled backend gets a completion of its own, and these must be attached before send()
    // so that no acknowledgement can arrive unobserved.
    if (event->isBackendEnabled(Telemetry::EventIngest))
      event->setEventIngestCallback(waiter.completion());
    if (event->isBackendEnabled(Telemetry::Points)) event->setPointsCallback(waiter.completion());
    event->send();
    event.reset();
    logLine("INFO", kMethod, __LINE__, "Start telemetry event sent, waiting for callback");

    // A timeout changes only the log line: after 2000 ms without every acknowledgement the result
    // is false and the callback still runs.
    const bool acknowledged = waiter.wait(kStartEventWaitMs);
    logLine("INFO", kMethod, __LINE__,
            acknowledged ? "Blocking send in ZorvatTelemetryReporter succeeded"
                         : "Blocking send in ZorvatTelemetryReporter failed");
  }
  // Outside the branch above, so the caller's work continues even when the send was refused.
  // Calling an empty std::function would throw, hence the test.
  if (callback) callback();
}

void Reporter::reportStartEvent() {
  if (!maySend("Reporter::reportStartEvent", __LINE__)) return;
  buildEvent("start")->send();
}

void Reporter::reportEndEvent() {
  constexpr const char* kMethod = "Reporter::reportEndEvent";
  if (!maySend(kMethod, __LINE__)) return;
  std::unique_ptr<Telemetry::ZorvatTelemetryEvent> event = buildEvent("end");
  logLine("INFO", kMethod, __LINE__, "Sending end telemetry (non-blocking)");
  event->setSendType(1);
  event->send();
  event.reset();

  logLine("INFO", kMethod, __LINE__, "Shutting down telemetry");
  {
    // Set before the shutdown so that reports starting from here on are refused. The two mutexes
    // are taken one after the other, never nested, which leaves no lock order to keep.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_telemetryMutex);
    // If two reporters both send an end event, the second finds the flag already false and skips
    // the shutdown.
    if (g_telemetryStarted) {
      g_telemetryStarted = false;
      Telemetry::shutdownZorvatTelemetry();
    }
  }
  logLine("INFO", kMethod, __LINE__, "End telemetry complete");
}
