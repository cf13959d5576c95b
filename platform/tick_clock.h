// The profiler's raw tick: the processor's time-stamp counter where it is
// a trustworthy clock, else the raw monotonic clock in nanoseconds. A tick
// costs a few nanoseconds either way; its rate is fixed for the process.
#pragma once

#include <cstdint>

namespace ZVT::platform {

enum class TickSource : uint8_t {
  // The time-stamp counter (rdtsc): chosen when the processor reports an
  // invariant counter and the kernel keeps time with it too (its
  // clocksource is "tsc"), which says it found the counters of all
  // processors in step.
  kTsc,
  // clock_gettime(CLOCK_MONOTONIC_RAW), 10^9 ticks a second.
  kMonotonicRaw,
};

// The source the ticks come from (decided at the first call).
TickSource tickSource();

// The raw tick: monotonic for the process, from an arbitrary origin.
uint64_t readTick();

// Ticks a second of readTick. For the time-stamp counter it is measured
// once, at the first call, against CLOCK_MONOTONIC_RAW over at least 10 ms
// (that first call takes that long); 10^9 for the monotonic clock.
uint64_t ticksPerSecond();

// A test setting: makes the ticks come from `source` from now on (the
// counter only when this machine has an invariant one; false, with the
// source unchanged, when it has not). Ticks read before and after a change
// cannot be compared.
bool forceTickSourceForTest(TickSource source);

}  // namespace ZVT::platform
