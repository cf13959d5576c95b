// The raw monotonic clock: never stepped or slewed by time adjustments, so
// differences of its readings are true elapsed time on this machine.
#pragma once

#include <cstdint>

namespace ZVT::platform {

// Microseconds of the raw monotonic clock since an arbitrary fixed point.
// Read through the vDSO; no system call on the usual kernels.
uint64_t rawMonotonicMicros();

// The same clock in milliseconds, for deadlines of waits.
inline long rawMonotonicMillis() { return static_cast<long>(rawMonotonicMicros() / 1000); }

// Microseconds of processor time the calling thread has used (user and
// system), for measuring what a wait costs the thread that waits.
uint64_t threadCpuMicros();

}  // namespace ZVT::platform
