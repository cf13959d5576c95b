#include "analytics/page_fault_rates.h"

#include <optional>

#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"

ZVT_DFINT(MemoryPageFaultsReportIntervalMs, 1000)
ZVT_DFFLAG(MemoryPageFaultsIncludeUniverseId, false)
ZVT_DFFLAG(MemoryPageFaultsIncludePlaceId, false)

namespace ZVT::Memory {

const Telemetry::StatConfig kMemoryTotalPageFaultsStat{
    {"MemoryTotalPageFaults", "default", nullptr}};
const Telemetry::StatConfig kMemoryMajorPageFaultsStat{
    {"MemoryMajorPageFaults", "default", nullptr}};

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

struct Reading {
  uint64_t count = 0;
  bool present = false;
};

struct RateState {
  TVQ::Mutex mutex{"PageFaultRatesGuard"};
  PageFaultSources sources = processPageFaultSources();  // under mutex
  double lastRun = 0;                                    // under mutex
  Reading total;                                         // under mutex
  Reading major;                                         // under mutex
};

RateState& rateState() {
  // Never destroyed: a report may run while the process exits.
  static RateState* const state = new RateState();
  return *state;
}

// The rate of `count` since `previous` over `elapsed` seconds, or nothing
// (no previous reading, no time passed, or a count that went down); the
// count becomes the previous reading either way.
std::optional<double> advance(Reading& previous, uint64_t count, double elapsed) {
  std::optional<double> rate;
  if (previous.present && elapsed > 0 && count >= previous.count)
    rate = static_cast<double>(count - previous.count) / elapsed;
  previous = {count, true};
  return rate;
}

}  // namespace

PageFaultSources processPageFaultSources() {
  return {&Time::nowPrecise, &SystemUtil::getPageFaults, &SystemUtil::getMajorPageFaults};
}

PageFaultSources setPageFaultSources(PageFaultSources sources) {
  RateState& state = rateState();
  Lock lock(state.mutex);
  const PageFaultSources previous = state.sources;
  state.sources = sources;
  return previous;
}

void resetPageFaultRates() {
  RateState& state = rateState();
  Lock lock(state.mutex);
  state.lastRun = 0;
  state.total = {};
  state.major = {};
}

void updatePageFaultRates() {
  std::optional<double> totalRate;
  std::optional<double> majorRate;
  {
    RateState& state = rateState();
    Lock lock(state.mutex);
    const double now = state.sources.now();
    const double elapsed = now - state.lastRun;
    if (elapsed * 1000.0 < DFInt::MemoryPageFaultsReportIntervalMs.get()) return;
    state.lastRun = now;
    totalRate = advance(state.total, state.sources.totalFaults(), elapsed);
    majorRate = advance(state.major, state.sources.majorFaults(), elapsed);
  }
  // Sent outside the lock: the telemetry may take its own.
  if (totalRate) reportPageFaultStat(kMemoryTotalPageFaultsStat, *totalRate);
  if (majorRate) reportPageFaultStat(kMemoryMajorPageFaultsStat, *majorRate);
}

void reportPageFaultStat(const Telemetry::StatConfig& config, double value) {
  const std::shared_ptr<Telemetry::IZorvatTelemetryStat> stat =
      Telemetry::ZorvatTelemetryFactory::create(config);
  if (!stat) return;
  if (DFFlag::MemoryPageFaultsIncludeUniverseId.get()) stat->addUniverseIdField();
  if (DFFlag::MemoryPageFaultsIncludePlaceId.get()) stat->addPlaceIdField(std::string_view());
  stat->setValue(value);
  stat->send();
}

}  // namespace ZVT::Memory
