// The performance report's TelemetryV2 stats: selected frame-time values of
// the report's event sent one by one, tagged with the device's memory
// group; "PerfDataStat" with a category per timer when PerfDataCategoryGrouping
// is on, else the two script totals as "PerfDataMetric".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/flags/telemetry_factory.h"

ZVT_DECLARE_DFINT(PerfDataValueMax)

namespace ZVT::Profiler {

// "-2G", "2G-4G", "4G-8G" or "Over8G" for a total of `bytes`.
std::string_view memoryGroupOf(uint64_t bytes);

struct PerfDataCategoryRow {
  const char* metric;
  const char* subCategory;
  const char* category;
};
extern const PerfDataCategoryRow kPerfDataCategoryRows[26];

// Sends the stats of a report whose fields `event` holds.
void sendPerfDataStats(const Telemetry::IZorvatTelemetryEvent& event);

}  // namespace ZVT::Profiler
