#include "telemetry/counters.h"

#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/telemetry_router.h"

ZVT_DFINT(LegacyTelemetryCountersActionThrottleHundredthsPercent, 0)

namespace ZVT::Telemetry {

const EventConfig<Points> legacyTelemetryCountersActionConfig = {
    {"LegacyTelemetryCountersAction", "default",
     &DFInt::LegacyTelemetryCountersActionThrottleHundredthsPercent.value}};

ZorvatTelemetryCounter::ZorvatTelemetryCounter(const CounterConfig& config)
    : ZorvatTelemetryCommon(config, Counter) {}

void ZorvatTelemetryCounter::setName(std::string_view name) {
  Memory::CategoryScope category(counterCategory());
  ZorvatTelemetryCommon::setName(name);
}

void ZorvatTelemetryCounter::send(TelemetryCompletion callback) {
  static const MicroProfileTimerToken token = TelemetryProfilerScope::token("Counter::send");
  TelemetryProfilerScope scope(token, "%s (Counter)", name());
  Memory::CategoryScope category(counterCategory());
  if (isTelemetryDisabled()) {
    if (callback) callback(kTelemetryThrottled);
    return;
  }
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] Sending Counter ({}:{})", name(), value_);
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  // The application fields belong to this send only: added to the counter
  // itself, a counter sent n times would carry n copies of each.
  ZorvatTelemetryCounter outgoing(*this);
  outgoing.addAppFields();
  router->sendCounter(outgoing, std::move(callback));
}

ZorvatTelemetryEphemeralCounter::ZorvatTelemetryEphemeralCounter(
    const EphemeralCounterConfig& config)
    : ZorvatTelemetryCommon(config, EphemeralCounter) {}

void ZorvatTelemetryEphemeralCounter::send() {
  // The legacy service's deprecation switch decides whether it is handed on.
  sendEphemeralCounterWithDeprecation(*this);
}

}  // namespace ZVT::Telemetry
