#include "telemetry/telemetry_module.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "analytics/telemetry_information.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/scheduler.h"
#include "telemetry/counters.h"
#include "telemetry/events.h"
#include "telemetry/fields_container.h"
#include "telemetry/stats.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/telemetry_router.h"

ZVT_FFLAG(TelemetryEnableOnDynamicFlagsUpdated, false)

namespace ZVT::Telemetry {

namespace {

TVQ::OnceFlag g_installOnce{0};

// The references start-up took, one per call, given back by shutdown.
// Never destroyed: a program may shut the module down during exit.
struct ModuleReferences {
  TVQ::Mutex lock{"TelemetryModuleGuard"};
  std::vector<TelemetryRouterHandle> handles;
};
ModuleReferences& moduleReferences() {
  static auto* const references = new ModuleReferences();
  return *references;
}

template <class Event, class Record>
std::shared_ptr<IZorvatTelemetryEvent> makeEvent(const Record& record) {
  return std::make_shared<Event>(record);
}

}  // namespace

TelemetryFactorySlots defaultFactorySlots() {
  // Built in place: each creator is constructed straight into its slot.
  return TelemetryFactorySlots{
      .counter = [](const CounterConfig& record) -> std::shared_ptr<IZorvatTelemetryCounter> {
        return std::make_shared<ZorvatTelemetryCounter>(record);
      },
      .stat = [](const StatConfig& record) -> std::shared_ptr<IZorvatTelemetryStat> {
        return std::make_shared<ZorvatTelemetryStat>(record);
      },
      .eventIngestEvent =
          [](const EventConfig<EventIngest>& record) {
            return makeEvent<ZorvatTelemetryEvent>(record);
          },
      .pointsEvent =
          [](const EventConfig<Points>& record) { return makeEvent<ZorvatTelemetryEvent>(record); },
      .bothEvent =
          [](const EventConfig<EventIngest | Points>& record) {
            return makeEvent<ZorvatTelemetryEvent>(record);
          },
      .fieldsContainer = []() -> std::shared_ptr<IFieldsContainer> {
        return std::make_shared<FieldsContainer>();
      },
  };
}

void installDefaultFactoryCallbacks() { ZorvatTelemetryFactory::setSlots(defaultFactorySlots()); }

void startupZorvatTelemetry() {
  Memory::CategoryScope category(telemetryCategory());
  TelemetryRouterHandle handle = IZorvatTelemetryImpl::get();
  {
    ModuleReferences& references = moduleReferences();
    TVQ::UniqueLock<TVQ::Mutex> lock(references.lock);
    references.handles.push_back(std::move(handle));
  }
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] startupZorvatTelemetry called");
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug, "[FLog::ZorvatTelemetry] logguid: {}",
           Analytics::getSessionId());
}

void shutdownZorvatTelemetry() {
  Memory::CategoryScope category(telemetryCategory());
  TelemetryRouterHandle handle;
  bool lastModuleReference = false;
  {
    ModuleReferences& references = moduleReferences();
    TVQ::UniqueLock<TVQ::Mutex> lock(references.lock);
    if (!references.handles.empty()) {
      handle = std::move(references.handles.back());
      references.handles.pop_back();
      lastModuleReference = references.handles.empty();
    }
  }
  // The module's end sends what is batched before it returns. Its release
  // alone would not when another thread holds the router for a moment (a
  // completion reporting its outcome): that holder's release would shut it
  // down later, after a program that ends here has gone. A second shutdown
  // at the last release does nothing more.
  if (lastModuleReference && handle)
    handle->shutdown(DFInt::InfluxPointReporterShutdownTimeoutMs.get());
  // The release runs outside the module's lock.
  handle.reset();
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] shutdownZorvatTelemetry called");
}

bool stopZorvatTelemetry(int32_t timeoutMs) {
  if (TelemetryRouterHandle router = IZorvatTelemetryImpl::tryGet())
    router->shutdown(DFInt::InfluxPointReporterShutdownTimeoutMs.get());
  subsysDetail::SubsystemHandleImpl* handle = IZorvatTelemetryImpl::getCurrentHandle();
  if (handle == nullptr) return true;
  const uint64_t deadline =
      TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000;
  while (handle->instanceAlive()) {
    if (TVQ::getMonotonicTimeMicros() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void onFlagsLoaded() {
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] ZVT::Telemetry::onFlagsLoaded() invoked");
  if (TelemetryRouterHandle router = IZorvatTelemetryImpl::tryGet()) {
    router->onFlagsLoaded();
    return;
  }
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] onFlagsLoaded called without an initialized telemetry "
           "subsystem");
}

void onDynamicFlagsUpdated() {
  if (!isLoadedFlagOn(FFlag::TelemetryEnableOnDynamicFlagsUpdated)) return;
  TaskScheduler::runInBackground("DynamicFlagsUpdate", [] {
    if (TelemetryRouterHandle router = IZorvatTelemetryImpl::tryGet())
      router->onDynamicFlagsUpdated();
  });
}

void ZorvatTelemetryFactory::install() {
  TVQ::callOnce(g_installOnce, installDefaultFactoryCallbacks);
}

}  // namespace ZVT::Telemetry
