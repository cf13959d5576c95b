/*
 * Keeps the installed creator and the process-wide off switch, and does the making and destroying
 * that the subsystem handle's default factory asks for. Destruction shuts the router down within
 * the flag's timeout before deleting it.
 */
#include "telemetry/telemetry_router.h"

#include <atomic>

#include "base/runtime/memory.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/zorvat_telemetry_impl.h"

ZVT_DFINT(InfluxPointReporterShutdownTimeoutMs, 1000)

namespace ZVT::Telemetry {

namespace {

std::atomic<TelemetryRouterCreator> g_creator{nullptr};
std::atomic<bool> g_disabled{false};

}  // namespace

void setTelemetryRouterCreator(TelemetryRouterCreator creator) {
  g_creator.store(creator, std::memory_order_release);
}

IZorvatTelemetryImpl* createTelemetryRouter() {
  // Loaded once, so a concurrent reset to null cannot fall between the check and the call; the
  // acquire pairs with the setter's release.
  const TelemetryRouterCreator creator = g_creator.load(std::memory_order_acquire);
  return creator != nullptr ? creator() : new ZorvatTelemetryImpl();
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
