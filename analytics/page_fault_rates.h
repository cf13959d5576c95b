// The page-fault rate stats "MemoryTotalPageFaults" (minor plus major faults
// per second) and "MemoryMajorPageFaults" (major faults per second) of this
// process, sent through the telemetry factory with each profile telemetry
// report.
//
// A run more than DFInt::MemoryPageFaultsReportIntervalMs after the last one
// that passed reads both counts; from the second such run on, each count
// that did not go down since the previous run sends its rate over the time
// between the two. The state is process-wide and starts empty; runs from
// several threads are serialised.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"

ZVT_DECLARE_DFINT(MemoryPageFaultsReportIntervalMs)
ZVT_DECLARE_DFFLAG(MemoryPageFaultsIncludeUniverseId)
ZVT_DECLARE_DFFLAG(MemoryPageFaultsIncludePlaceId)

namespace ZVT::Memory {

extern const Telemetry::StatConfig kMemoryTotalPageFaultsStat;
extern const Telemetry::StatConfig kMemoryMajorPageFaultsStat;

void updatePageFaultRates();

// Makes the stat of `config` through the factory (nothing when it makes
// none), adds the universe and place id fields as the flags ask, sets
// `value` and sends it.
void reportPageFaultStat(const Telemetry::StatConfig& config, double value);

// What a run reads: the monotonic clock in seconds and the two fault counts.
// Tests drive them; the process's own are ZVT::Time::nowPrecise and
// ZVT::SystemUtil::getPageFaults and getMajorPageFaults.
struct PageFaultSources {
  double (*now)();
  uint64_t (*totalFaults)();
  uint64_t (*majorFaults)();
};
PageFaultSources processPageFaultSources();
// Installs `sources` and returns the ones they replace.
PageFaultSources setPageFaultSources(PageFaultSources sources);
// Back to the empty state: no run yet, no reading.
void resetPageFaultRates();

}  // namespace ZVT::Memory
