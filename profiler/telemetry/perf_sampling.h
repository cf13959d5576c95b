// The per-process sampling decisions of the performance report: one draw
// per process against throttles in hundredths of a percent, the filters on
// place, platform, version, OS, location and device, the adaptive choice
// that the upward-functions service may supply, and the summary-mode draw.
// A session sampled in switches on the frame-time store and allocation
// sampling, and the decision is stored in the session metric
// `PerfdataEnabled`.
//
// The draws and results are computed once per process and kept; tests
// reset them (`resetForTest`) and may fix the draws.
#pragma once

#include <cstdint>
#include <optional>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(PerfDataSummaryModeHundredthsPercent)
ZVT_DECLARE_FFLAG(PerfDataOnTelemetryV2)
ZVT_DECLARE_DFINT(PerfDataGlobalThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(PerfDataOnHiveGlobalThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(PerfDataOnTelemetryV2ThrottleHundredthsPercent)
ZVT_DECLARE_DFFLAG(PerfDataCategoryGrouping)
ZVT_DECLARE_DFINT(PerfDataAdaptiveESThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(PerfDataAdaptiveHiveThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(PerfDataAdaptiveTelemetryV2ThrottleHundredthsPercent)

namespace ZVT::Profiler::PerfSampling {

// Backend bits of the choice.
inline constexpr uint32_t kPoints = 1u << 0;
inline constexpr uint32_t kEventIngest = 1u << 8;
inline constexpr uint32_t kTelemetryV2 = 1u << 16;

// The process's draw d (random % 10000), drawn on first use.
uint32_t perfDataDraw();
// 1: the session reports in detail; 0: in summary mode. 1 while flags
// are not loaded.
int32_t sampledInDraw();
// The filters past the throttles (kept once computed with a place id).
bool filtersPass();
bool isPointsSampled();
bool isEventIngestSampled();
bool isTelemetryV2Sampled();
// The packed backend choice (adaptive or not, by PerfDataUseAdaptiveSampling).
uint32_t backendChoice();
// Any backend chosen; `countTelemetryV2`: the TelemetryV2 bit counts.
bool anyBackend(bool countTelemetryV2);
// Enables the frame-time store and adds one allocation-sampling request,
// once per process.
void switchCollectionOn();

// Test aids: forget every kept draw and result; fix the draws (nullopt:
// draw again).
void resetForTest();
void setDrawsForTest(std::optional<uint32_t> perfDataDraw, std::optional<uint32_t> summaryDraw);

}  // namespace ZVT::Profiler::PerfSampling
