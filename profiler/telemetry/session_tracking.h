// ZVT::Profiler::ProfileTelemetryDataSessionTracking: the second data
// object of the profile telemetry service. While a play session runs it
// samples every frame like the performance report but keeps its digests
// for the whole session; every SessionTrackingPerfAggregateUpdateIntervalMs
// of frame time it builds a record with the full statistics set, writes it
// into an event used only as a field container and stores the fields in
// the session metric `PerfAggregate`. It also gives the service's graphics
// snapshot its session aggregates.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"
#include "profiler/telemetry/telemetry_data.h"

ZVT_DECLARE_DFINT(SessionTrackingPerfAggregateUpdateIntervalMs)
ZVT_DECLARE_DFINT(SessionReportSuccessPointsThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(SessionReportAppSuccessPointsThrottleHundredthsPercent)

namespace ZVT::Profiler {

class ProfileTelemetryDataSessionTracking final : public ProfileTelemetryDataBase {
 public:
  static constexpr uint8_t kNoSession = 0;
  static constexpr uint8_t kAppSession = 1;
  static constexpr uint8_t kPlaySession = 2;

  void onPlaySessionStart() override;
  void onPlaySessionEnd() override;
  void onAppSessionStart() override;
  void onAppSessionEnd() override;
  bool collect(StatisticsSignal& statistics, TVQ::Mutex& serviceLock) override;
  void send(SendSignal& sendSignal, TVQ::Mutex& serviceLock) override;
  void addAggregates(GraphicsSnapshot& snapshot) override;

  uint8_t phase() const { return phase_.load(std::memory_order_acquire); }

  // Whether session reports are sampled in (SessionReport...Throttle...).
  static bool isSuccessSampled();
  static bool isAppSuccessSampled();

 private:
  std::atomic<uint8_t> phase_{kNoSession};
};

}  // namespace ZVT::Profiler
