// The one way out of the process for every telemetry object: the router
// interface, reached through the process-wide, lazily created,
// reference-counted handle ZVT::Subsystem<IZorvatTelemetryImpl>. The first
// acquire creates the router with the installed creator; the release that
// drops the last reference shuts it down and destroys it on that thread.
//
// Completion callbacks receive 0 sent, 1 throttled or sampled out, 2 failed.
#pragma once

#include <cstdint>

#include "base/flags/telemetry_factory.h"
#include "base/runtime/subsystem.h"

ZVT_DECLARE_DFINT(InfluxPointReporterShutdownTimeoutMs)

namespace ZVT::Telemetry {

class ZorvatTelemetryCounter;
class ZorvatTelemetryEphemeralCounter;
class ZorvatTelemetryEvent;
class ZorvatTelemetryStat;

// The router. Objects hand themselves over (a per-send copy, with the
// application and well-known fields of that send) by reference; the router
// reads them during the call and takes the callback over.
class IZorvatTelemetryImpl : public Subsystem<IZorvatTelemetryImpl> {
 public:
  virtual void sendEventIngest(ZorvatTelemetryEvent& event, TelemetryCompletion callback) = 0;
  virtual void sendEphemeralCounter(ZorvatTelemetryEphemeralCounter& counter) = 0;
  virtual void sendEphemeralStat(ZorvatTelemetryStat& stat) = 0;
  virtual void sendCounter(ZorvatTelemetryCounter& counter, TelemetryCompletion callback) = 0;
  virtual void sendStat(ZorvatTelemetryStat& stat, TelemetryCompletion callback) = 0;
  virtual void sendPoint(ZorvatTelemetryEvent& event, TelemetryCompletion callback) = 0;
  virtual bool isThrottled(IZorvatTelemetryCommon& object, uint32_t backend) = 0;
  virtual void shutdown(int64_t timeoutMs) = 0;
  virtual ~IZorvatTelemetryImpl() = default;
  virtual void flush(bool waitForPending) = 0;
  virtual void onFlagsLoaded() = 0;
  virtual void onDynamicFlagsUpdated() = 0;

 protected:
  IZorvatTelemetryImpl() : Subsystem("ZorvatTelemetry") {}
};

using TelemetryRouterHandle = SubsystemHandle<IZorvatTelemetryImpl>;

// Makes the router on the handle's first acquire. Installed once, before the
// first send (tests install their own); null restores the default, a new
// ZorvatTelemetryImpl.
using TelemetryRouterCreator = IZorvatTelemetryImpl* (*)();
void setTelemetryRouterCreator(TelemetryRouterCreator creator);
IZorvatTelemetryImpl* createTelemetryRouter();

// Shuts the router down (with DFInt InfluxPointReporterShutdownTimeoutMs)
// and deletes it, in the memory category "telemetry".
void destroyTelemetryRouter(IZorvatTelemetryImpl* router);

// The process-wide switch that stops every send; off at start.
void disableTelemetry();
void enableTelemetry();
bool isTelemetryDisabled();

}  // namespace ZVT::Telemetry

namespace ZVT {
template <>
struct SubsystemDefaultFactory<Telemetry::IZorvatTelemetryImpl> {
  static Telemetry::IZorvatTelemetryImpl* create() { return Telemetry::createTelemetryRouter(); }
  static void destroy(Telemetry::IZorvatTelemetryImpl* router) {
    Telemetry::destroyTelemetryRouter(router);
  }
};
}  // namespace ZVT
