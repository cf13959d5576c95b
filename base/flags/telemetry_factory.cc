#include "base/flags/telemetry_factory.h"

#include <atomic>

#include "base/flags/flog.h"

ZVT_FLOG(ZorvatTelemetryFactory, 6, 3)

namespace ZVT::Telemetry {

namespace {

std::atomic<std::shared_ptr<ITelemetryFactoryCallback>>& factoryCallback() {
  // Never destroyed: records may be made while the process exits.
  static auto* const callback = new std::atomic<std::shared_ptr<ITelemetryFactoryCallback>>();
  return *callback;
}

std::shared_ptr<ITelemetryFactoryCallback> installedOrLogged() {
  std::shared_ptr<ITelemetryFactoryCallback> callback =
      factoryCallback().load(std::memory_order_acquire);
  if (callback == nullptr)
    FLOG_FMT(FLog::ZorvatTelemetryFactory, FLog::LogSeverity::Warning,
             "[FLog::ZorvatTelemetryFactory] create called with no factory callback set "
             "(pre-startup or post-shutdown)");
  return callback;
}

}  // namespace

void ZorvatTelemetryFactory::setFactoryCallback(
    std::shared_ptr<ITelemetryFactoryCallback> callback) {
  factoryCallback().store(std::move(callback), std::memory_order_release);
}

std::shared_ptr<IZorvatTelemetryCounter> ZorvatTelemetryFactory::create(
    const CounterConfig& record) {
  const auto callback = installedOrLogged();
  return callback != nullptr ? callback->createCounter(record) : nullptr;
}

std::shared_ptr<IZorvatTelemetryStat> ZorvatTelemetryFactory::create(const StatConfig& record) {
  const auto callback = installedOrLogged();
  return callback != nullptr ? callback->createStat(record) : nullptr;
}

std::shared_ptr<IZorvatTelemetryEvent> ZorvatTelemetryFactory::createEvent(
    const TelemetryRecord& record, uint32_t backends) {
  const auto callback = installedOrLogged();
  return callback != nullptr ? callback->createEvent(record, backends) : nullptr;
}

std::shared_ptr<IFieldsContainer> ZorvatTelemetryFactory::createFieldsContainer() {
  const auto callback = factoryCallback().load(std::memory_order_acquire);
  return callback != nullptr ? callback->createFieldsContainer() : nullptr;
}

}  // namespace ZVT::Telemetry
