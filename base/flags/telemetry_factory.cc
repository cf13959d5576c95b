#include "base/flags/telemetry_factory.h"

#include <atomic>

#include "base/flags/flog.h"
#include "platform/system_info.h"

ZVT_FLOG(ZorvatTelemetryFactory, 6, 3)

namespace ZVT::Telemetry {

namespace {

std::atomic<std::shared_ptr<ITelemetryFactoryCallback>>& factoryCallback() {
  // Never destroyed: records may be made while the process exits.
  static auto* const callback = new std::atomic<std::shared_ptr<ITelemetryFactoryCallback>>();
  return *callback;
}

void logMissingFactory() {
  FLOG_FMT(FLog::ZorvatTelemetryFactory, FLog::LogSeverity::Warning,
           "[FLog::ZorvatTelemetryFactory] create called with no factory callback set "
           "(pre-startup or post-shutdown)");
}

}  // namespace

void FieldsContainer::addField(const std::string& key, const std::string& value) {
  fields_.push_back({{}, key, value});
}
void FieldsContainer::addField(const std::string& key, const char* value) {
  fields_.push_back({{}, key, std::string(value != nullptr ? value : "")});
}
void FieldsContainer::addField(const std::string& key, int64_t value) {
  fields_.push_back({{}, key, value});
}
void FieldsContainer::addField(const std::string& key, uint64_t value) {
  fields_.push_back({{}, key, value});
}
void FieldsContainer::addField(const std::string& key, double value) {
  fields_.push_back({{}, key, value});
}
void FieldsContainer::addField(const std::string& key, bool value) {
  fields_.push_back({{}, key, value});
}
void FieldsContainer::addGroupedField(const std::string& group, const std::string& key,
                                      Value value) {
  fields_.push_back({group, key, std::move(value)});
}

void FieldsContainer::addOsFields() {
  const std::string release = platform::kernelRelease();
  if (release.empty()) return;
  addField("osversion", release);
  addField("osname", platform::kernelName());
}

void FieldsContainer::setPlaceId(const std::string& placeId) { addField("placeid", placeId); }

const IFieldsContainer::Value* FieldsContainer::find(const std::string& key) const {
  for (const Field& field : fields_)
    if (field.group.empty() && field.key == key) return &field.value;
  return nullptr;
}

void ZorvatTelemetryFactory::setFactoryCallback(
    std::shared_ptr<ITelemetryFactoryCallback> callback) {
  factoryCallback().store(std::move(callback), std::memory_order_release);
}

std::shared_ptr<ZorvatTelemetryEvent> ZorvatTelemetryFactory::create(
    const StaticEventRecord& record) {
  const std::shared_ptr<ITelemetryFactoryCallback> callback =
      factoryCallback().load(std::memory_order_acquire);
  if (callback == nullptr) {
    logMissingFactory();
    return nullptr;
  }
  return callback->createEvent(record.config, record.backends);
}

std::shared_ptr<ZorvatTelemetryStat> ZorvatTelemetryFactory::create(
    const StaticStatRecord& record) {
  const std::shared_ptr<ITelemetryFactoryCallback> callback =
      factoryCallback().load(std::memory_order_acquire);
  if (callback == nullptr) {
    logMissingFactory();
    return nullptr;
  }
  return callback->createStat(record.config);
}

}  // namespace ZVT::Telemetry
