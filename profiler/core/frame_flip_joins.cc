// Weak stand-ins for what the flip calls of the counter tree and the
// capture telemetry, which live in their own units: a linked unit's
// definition replaces each.
#include "profiler/core/counters.h"
#include "profiler/recording/capture_counters.h"

__attribute__((weak)) void MicroProfileSetMemoryCounter() {}
__attribute__((weak)) void MicroProfileUpdateCounterHistory() {}
__attribute__((weak)) void MicroProfileCaptureTelemetryFlushIo() {}
__attribute__((weak)) bool MicroProfileCaptureTelemetryPending() { return false; }
__attribute__((weak)) void MicroProfileCaptureTelemetryFlush() {}
