// The operating system's memory figures of one moment, as the memory
// telemetry takes them, against the least a user would do for the same
// figures: one read each of the two files they come from.
//   OsMemorySample/zvt       sampleOsMemory: the process's and the host's
//                            memory files parsed, the fault count, the
//                            categories' high-water marks raised and summed,
//                            the cgroup limit applied
//   OsMemorySample/ref_read  open, one read and close of /proc/self/status
//                            and /proc/meminfo, nothing parsed
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "analytics/memory_profiling.h"

namespace {

void OsMemorySampleZvt(benchmark::State& state) {
  for (auto _ : state) {
    ZVT::Memory::OsMemorySnapshot snapshot;
    ZVT::Memory::sampleOsMemory(snapshot);
    benchmark::DoNotOptimize(snapshot);
  }
}

ssize_t readOnce(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t got = ::read(fd, buffer, size);
  ::close(fd);
  return got;
}

void OsMemorySampleRefRead(benchmark::State& state) {
  char buffer[16384];
  for (auto _ : state) {
    benchmark::DoNotOptimize(readOnce("/proc/self/status", buffer, sizeof buffer));
    benchmark::DoNotOptimize(readOnce("/proc/meminfo", buffer, sizeof buffer));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(OsMemorySampleZvt)->Name("OsMemorySample/zvt");
BENCHMARK(OsMemorySampleRefRead)->Name("OsMemorySample/ref_read");

}  // namespace

BENCHMARK_MAIN();
