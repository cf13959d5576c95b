// The statistics builder: the listener of the profile telemetry service's
// statistics signal that turns a data object's digests into the named
// values of its record ("fps", "agg/fps_p50", "tvq/work_avg", ...). The
// per-frame sampling that fills the digests is
// ProfileTelemetryDataBase::sampleFrame (frame_statistics.cc).
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"
#include "profiler/telemetry/telemetry_data.h"

ZVT_DECLARE_DFFLAG(PerfDataIncludeTvq)
ZVT_DECLARE_DFINT(PerfDataIncludeTvqStats)
ZVT_DECLARE_DFFLAG(TelemetryFpsFromHeartbeat)
ZVT_DECLARE_DFFLAG(RenderingPerfTelemetryImprovements)
ZVT_DECLARE_FFLAG(ReportExpandedPerfTelemetry)

namespace ZVT::Profiler {

// Appends the record owner's statistics to `record`, after the graphics
// snapshot (`snapshot` under `snapshotLock`) took the session aggregates.
void buildFrameStatistics(ProfileTelemetryRecord& record, GraphicsSnapshot& snapshot,
                          TVQ::Mutex& snapshotLock);

// One scheduler sample into `block`: the raw statistics `current` (756
// words) taken at `nowMicros` with `workers` workers. Split from the
// sampling so that its arithmetic can be fed known blocks.
void addSchedulerSample(SchedulerStatisticsBlock& block, const uint64_t* current,
                        uint64_t nowMicros, int32_t workers);

// The scheduler digests' names, in the builder's order (22 plain ones,
// then the seven kinds).
extern const char* const kSchedulerDigestNames[22];
extern const char* const kSchedulerKindNames[7];

}  // namespace ZVT::Profiler
