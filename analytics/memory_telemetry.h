// The memory telemetry reports: what profile telemetry writes about memory
// into each of its records.
//
//  - The memory report (MemoryProfiling::reportMemoryTelemetry, with its
//    body MemoryProfiling::collectMemoryV2): every category's bytes of both
//    kinds as profiler counters ("memory/" + category, "memorygpu/" +
//    category) and, for a record that tracks memory, as record values, the
//    top-level group totals, the allocation rates of a closed period, the
//    memory pressure and the instance counts. It also leaves its CPU, GPU
//    and tracked totals in the record's outputs.
//  - The frame metrics (collectFrameMemoryMetrics): those totals beside the
//    operating system's figures of a fresh snapshot.
//  - The allocator timing (MemoryProfiling::reportAllocatorTiming):
//    milliseconds per 1000 allocations and frees.
//  - The host's VM statistics (appendVmStatistics).
//
// Each writer also has a collector form with the same names, order and
// values, and MemoryProfiling::collectMemoryTelemetry runs them all in one
// call into a collector; that form also stores the memory figures into the
// session metric storage ("CpuMem" to "TotalOsMem"), so that a later
// process can tell a session that ended for want of memory.
//
// The reports run on the thread of the profile telemetry that calls them and
// charge their own allocations to the memory category "telemetry".
#pragma once

#include <cstdint>

#include "analytics/memory_profiling.h"
#include "analytics/profile_telemetry_record.h"
#include "base/flags/fast_flags.h"

// Time the memory report with the frame-time timer "telem" / "memory_v2"
// ("telem" / "memory" for the collector form).
ZVT_DECLARE_DFFLAG(EnablePerfDataGatherTelemetry2)
// CPU figures come from heap-walk snapshots only; "memory/total" is not set.
ZVT_DECLARE_DFFLAG(DisableMemoryHeapWalkForTelemetry)
// With the previous flag on: a record that tracks memory (and allows it)
// runs a heap walk of its own and reads its snapshot.
ZVT_DECLARE_DFFLAG(EnableMemoryHeapWalkForPerfData)
// GPU group totals only for "dynamic", "profiler", "render" and "video".
ZVT_DECLARE_DFFLAG(RenderingPerfTelemetryImprovements)

namespace ZVT::Memory {

// The instance counts a record that tracks memory gets, as the profiler
// counters of the same names show them.
inline constexpr const char* kInstanceCountNames[] = {
    "instance_count/instance",      "instance_count/part",       "instance_count/folder",
    "instance_count/componentMaps", "instance_count/components",
};

// For a record that tracks memory: the last memory report's totals (the
// record's outputs), the high-water mark and the operating system's figures
// of a fresh snapshot, in the unsigned list.
void collectFrameMemoryMetrics(Profiler::ProfileTelemetryRecord& record);
// The same figures for the given totals of a memory report; an untracked
// value of 0 goes through the 32-bit writer.
void collectFrameMemoryMetrics(Profiler::IDataCollector& collector, uint64_t cpuTotal,
                               uint64_t gpuTotal, uint64_t trackedTotal,
                               OsMemorySnapshot& snapshot);

// The host's VM statistics: "memory/vm/totvirt" (page size x (free + active
// + inactive + wired pages)), "memory/vm/availvirt" (page size x free
// pages), "memory/vm/totpage" and "memory/vm/availpage" (total and free
// swap). Nothing when the host's statistics cannot be read.
void appendVmStatistics(Profiler::ProfileTelemetryRecord& record);
void appendVmStatistics(Profiler::IDataCollector& collector);

}  // namespace ZVT::Memory
