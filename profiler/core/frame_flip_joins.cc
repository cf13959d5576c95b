// Weak stand-ins for what the flip calls of the label buffer, the meta
// counters, the counter tree and the capture telemetry, which live in
// their own units: a linked unit's definition replaces each.
#include "profiler/core/counters.h"
#include "profiler/core/labels.h"
#include "profiler/recording/capture_counters.h"

__attribute__((weak)) uint64_t MicroProfileGetLabelWritePosition() { return 0; }
__attribute__((weak)) ZVT::Profiler::Core::MetaCounter* MicroProfileGetMetaCounters() {
  static ZVT::Profiler::Core::MetaCounter counters[ZVT::Profiler::Core::kMaxMetaCounters];
  return counters;
}
__attribute__((weak)) void MicroProfileSetMemoryCounter() {}
__attribute__((weak)) void MicroProfileUpdateCounterHistory() {}
__attribute__((weak)) void MicroProfileCaptureTelemetryFlushIo() {}
__attribute__((weak)) bool MicroProfileCaptureTelemetryPending() { return false; }
__attribute__((weak)) void MicroProfileCaptureTelemetryFlush() {}
__attribute__((weak)) void MicroProfileFrameTimeLogMark() {}
