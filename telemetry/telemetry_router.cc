#include "telemetry/telemetry_router.h"

#include <atomic>

#include "base/runtime/memory.h"
#include "telemetry/telemetry_common.h"

ZVT_DFINT(InfluxPointReporterShutdownTimeoutMs, 1000)

namespace ZVT::Telemetry {

namespace {

std::atomic<TelemetryRouterCreator> g_creator{nullptr};
std::atomic<bool> g_disabled{false};

// What the handle makes while no router is installed: nothing leaves, and
// every producer hears so at once.
class UnconnectedRouter final : public IZorvatTelemetryImpl {
 public:
  void sendEventIngest(ZorvatTelemetryEvent&, TelemetryCompletion callback) override {
    fail(callback);
  }
  void sendEphemeralCounter(ZorvatTelemetryEphemeralCounter&) override {}
  void sendEphemeralStat(ZorvatTelemetryStat&) override {}
  void sendCounter(ZorvatTelemetryCounter&, TelemetryCompletion callback) override {
    fail(callback);
  }
  void sendStat(ZorvatTelemetryStat&, TelemetryCompletion callback) override { fail(callback); }
  void sendPoint(ZorvatTelemetryEvent&, TelemetryCompletion callback) override { fail(callback); }
  bool isThrottled(IZorvatTelemetryCommon&, uint32_t) override { return true; }
  void shutdown(int64_t) override {}
  void flush(bool) override {}
  void onFlagsLoaded() override {}
  void onDynamicFlagsUpdated() override {}

 private:
  static void fail(TelemetryCompletion& callback) {
    if (callback) callback(kTelemetryFailed);
  }
};

}  // namespace

void setTelemetryRouterCreator(TelemetryRouterCreator creator) {
  g_creator.store(creator, std::memory_order_release);
}

IZorvatTelemetryImpl* createTelemetryRouter() {
  const TelemetryRouterCreator creator = g_creator.load(std::memory_order_acquire);
  return creator != nullptr ? creator() : new UnconnectedRouter();
}

void destroyTelemetryRouter(IZorvatTelemetryImpl* router) {
  if (router == nullptr) return;
  Memory::CategoryScope category(telemetryCategory());
  router->shutdown(DFInt::InfluxPointReporterShutdownTimeoutMs.get());
  delete router;
}

void disableTelemetry() { g_disabled.store(true, std::memory_order_relaxed); }
void enableTelemetry() { g_disabled.store(false, std::memory_order_relaxed); }
bool isTelemetryDisabled() { return g_disabled.load(std::memory_order_relaxed); }

}  // namespace ZVT::Telemetry
