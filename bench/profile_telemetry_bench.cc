// The profile telemetry's per-frame sampling against the digest insertions
// it makes, done directly:
//   OnFrameSampling/zvt: one frame of the service's data objects (the
//                        performance report and the session aggregates in
//                        a play session): the frame clock's step, each
//                        object's hand-over test, its sampling of the frame
//                        (frames per second, frame time, both jitters and
//                        the graphics quality level) and its return to idle;
//   .../ref_digest_adds: the same ThreadSafeTDigest::add calls, ten per
//                        frame, on digests of the same compression, with
//                        the same values.
// Items/s is per frame. The frame clock is stepped through its override
// flag by 1/60 s, so no frame waits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "analytics/profile_telemetry.h"
#include "base/data/tdigest.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "profiler/telemetry/profile_telemetry_service.h"

ZVT_DECLARE_DFFLAG(DebugOverrideProfileFrameTimeNow)

namespace {

using ZVT::Profiler::ProfileTelemetryDataBase;
using ZVT::Profiler::ProfileTelemetryService;

constexpr double kFrameSeconds = 1.0 / 60.0;

void OnFrameSampling(benchmark::State& state) {
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag overrideNow(DFFlag::DebugOverrideProfileFrameTimeNow, true);
  ProfileTelemetryService::installCreator();
  auto handle = ZVT::Profiler::ProfileTelemetry::get();
  auto* service = dynamic_cast<ProfileTelemetryService*>(handle.get());
  double now = 100.0;
  ZVT::Profiler::ProfileFrameTime* clock = service->frameClock();
  clock->setOverrideNow(now);
  service->initializeSession();
  service->onPlaySessionStart();
  service->setGraphicsQualityLevel(12);
  ProfileTelemetryDataBase* objects[] = {service->getPerfData(), service->getSessionTracking()};
  for (auto _ : state) {
    now += kFrameSeconds;
    clock->setOverrideNow(now);
    clock->update();
    for (ProfileTelemetryDataBase* data : objects) {
      if (!data->tryBegin()) continue;
      data->sampleFrame();
      data->setState(ProfileTelemetryDataBase::kIdle);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void DirectDigestAdds(benchmark::State& state) {
  struct Digests {
    ZVT::ThreadSafeTDigest quality{-1, 100}, fps{-1, 100}, frameTime{-1, 100}, jitter1{-1, 100},
        jitter10{-1, 100};
  };
  auto digests = std::make_unique<Digests[]>(2);
  double lastTen[10] = {};
  uint64_t frame = 0;
  for (auto _ : state) {
    const double d = kFrameSeconds;
    const double ms = d * 1000.0;
    for (int i = 0; i < 2; ++i) {
      Digests& g = digests[i];
      g.quality.add(12.0, d);
      g.fps.add(1.0 / d);
      g.frameTime.add(ms);
      g.jitter1.add(std::fabs(ms - lastTen[(frame + 9) % 10]));
      g.jitter10.add(std::fabs(ms - lastTen[frame % 10]));
    }
    lastTen[frame % 10] = ms;
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OnFrameSampling)->Name("OnFrameSampling/zvt");
BENCHMARK(DirectDigestAdds)->Name("OnFrameSampling/ref_digest_adds");

}  // namespace

BENCHMARK_MAIN();
