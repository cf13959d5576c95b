// The runtime's clocks and its sleep.
//
// Wall-clock values are signed 64-bit counts since 1970-01-01 00:00:00 UTC
// read from the system clock. Monotonic time is seconds (a double) since the
// first use of the clock, from the steady clock's tick counter times
// its timebase factor (seconds per tick); it never steps backwards and is the
// general clock of the runtime (log times, statistics, timers).
//
// Calendar conversions, date texts and parsers are in date_time.h.
#pragma once

#include <cstdint>

namespace ZVT::Time {

// Wall-clock time: the system clock's microseconds divided by 10^6 or 10^3,
// taken as they are, or multiplied by 1000.
int64_t nowUnixSeconds();
int64_t nowUnixMilliseconds();
int64_t nowUnixMicroseconds();
int64_t nowUnixNanoseconds();

// Monotonic seconds since the first call that needed the start tick.
double nowPrecise();
// The same clock as nowPrecise.
double now();

// The raw tick counter (monotonic; it also seeds the random generator).
uint64_t getRawTicks();
// The start tick, taken now when no call has taken it yet.
uint64_t getStartTicks();
// Seconds per tick, computed once and cached.
double getTimebaseFactor();
// For the profiler: ticks per microsecond (10^-6 / factor), the base (0)
// and whether the figures hold (always true).
void getTimerInfo(double* ticksPerMicrosecond, int64_t* base, bool* valid);

// Monotonic now shifted so that it reads as local wall-clock seconds since
// 1970. The distance between wall clock and monotonic clock is taken once;
// the local UTC offset (minutes included) is the one in force at the
// current time, so the value follows daylight-saving changes.
double nowLocalEpochSeconds();

// Sleeps for `seconds`. On a task-kernel routine the routine is parked and
// its worker runs other routines meanwhile. Zero, negative and NaN
// durations return at once; durations beyond the microsecond range are cut
// to it.
void sleep(double seconds);

}  // namespace ZVT::Time
