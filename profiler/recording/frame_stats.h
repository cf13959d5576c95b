// The nine "frame_stats/basic/*" counters: every frame's time, CPU
// frequency, memory, allocation activity and GPU time as ordinary profiler
// counters, so that remote readers of a capture see them beside the
// application's own. The flip sets them from the frame it has just closed;
// the capture writers copy them frame by frame into a capture as type-50
// values; while no scopes are recorded, a counters-only refresh keeps them
// current.
//
// Everything here runs under the profiler mutex (the flip and the capture
// writers hold it); the counter values themselves are atomic.
#pragma once

#include <cstdint>

#include "profiler/core/frame_flip.h"
#include "profiler/recording/capture_tables.h"

namespace ZVT::Profiler::Recording {

enum FrameStat : uint32_t {
  kStatCpuFrameTime = 0,
  kStatCpuFrequency,
  kStatMemoryUsed,
  kStatMemoryFree,
  kStatAllocTime,
  kStatAllocCount,
  kStatFreeTime,
  kStatFreeCount,
  kStatGpuTime,
  kFrameStatCount
};

extern const char* const kFrameStatPaths[kFrameStatCount];

// The nine values of a frame record. `endTick` closes the frame's span;
// `full` keeps the free memory, which only a full capture carries (0
// otherwise). `roundFrequency` rounds the stored MHz as the counter does;
// captures keep it as stored.
struct FrameStatValues {
  double values[kFrameStatCount];
};
FrameStatValues MicroProfileFrameStatValues(const Core::FrameRecord& frame, uint64_t endTick,
                                            bool full, bool roundFrequency);

// Microseconds between two ticks: 0 when either is 0, else the signed
// 48-bit difference at the CPU tick rate, rounded.
int64_t MicroProfileTickSpanMicroseconds(uint64_t begin, uint64_t end);

// The counter token of stat `stat` (the counters made on first use).
int32_t MicroProfileFrameStatCounterToken(uint32_t stat);

}  // namespace ZVT::Profiler::Recording

// Makes the nine counters, once.
void MicroProfileRegisterFrameStatCounters();
// Whether counter `index` is one of the nine.
bool MicroProfileIsFrameStatCounter(uint32_t index);
// Once flags are loaded and FFlag LibKzEnabledOne or
// DebugMicroProfilerAutoCaptureStreamingEnabled is on: sets the nine
// counters from `frame`, its time running from its start to `tick`, and
// notes `tick` and the current flip as the last update.
void MicroProfileSetFrameStatCounters(const ZVT::Profiler::Core::FrameRecord& frame, uint64_t tick);
// The live capture's and the counters-only stream's refresh while the flip
// may not have set the counters: with FFlag LibKzHttpCountersOnlyNoScopesOne,
// no group active and the counters set in this flip, refreshes frequency
// and memory once per flip; when the flip did not set them, sets them from
// a frame record made now (its span from the last update when that was
// the flip before, the allocation figures taken and reset).
void MicroProfileRefreshCountersOnly();
// The nine values of `frame` (its span ending at `nextBeginTick`) as
// type-50 values of capture frame `captureFrame` in the sink's store,
// replacing the frame's value or added to the counter's list. Free memory
// is 0 unless `full`.
bool MicroProfileWriteFrameStatValues(ZVT::Profiler::Recording::CaptureTableSink& sink,
                                      uint32_t captureFrame,
                                      const ZVT::Profiler::Core::FrameRecord& frame,
                                      uint64_t nextBeginTick, bool replace, bool full);
// Every counter's current value as a type-50 value, the nine skipped unless
// `includeFrameStats`; free memory 0 unless `full`.
bool MicroProfileWriteCounterValues(ZVT::Profiler::Recording::CaptureTableSink& sink,
                                    uint32_t captureFrame, bool includeFrameStats, bool replace,
                                    bool full);
// One counter's value: [frame, packed double] under (index + 1) | 0x32000000.
bool MicroProfileWriteCounterValue(ZVT::Profiler::Recording::CaptureTableSink& sink,
                                   uint32_t captureFrame, uint32_t counterIndex, bool replace,
                                   double value);
