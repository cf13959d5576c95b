#include "platform/clock.h"

#include <time.h>

namespace ZVT::platform {

uint64_t rawMonotonicMicros() {
  timespec ts;
  // CLOCK_MONOTONIC_RAW exists on every kernel we run on; the call cannot
  // fail with a valid clock id and a valid pointer.
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t threadCpuMicros() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace ZVT::platform
