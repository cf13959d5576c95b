// The uncontended TVQ::Mutex (one compare-and-swap per lock and per unlock)
// against std::mutex, on one thread.
//
// glibc takes a shortcut without atomic instructions while a process has a
// single thread; the programs of this system always run several (kernel
// workers, transfer threads), so an idle second thread is kept alive while
// each benchmark runs.
#include <benchmark/benchmark.h>

#include <mutex>

#include "base/runtime/tvq_lock.h"
#include "bench/bench_idle_thread.h"

namespace {

void UncontendedLock_zvt(benchmark::State& state) {
  zvt_bench::IdleThread idle;
  TVQ::Mutex m("BenchMutex");
  uint64_t counter = 0;
  for (auto _ : state) {
    m.lock();
    ++counter;
    m.unlock();
  }
  benchmark::DoNotOptimize(counter);
}

void UncontendedLock_ref_std_mutex(benchmark::State& state) {
  zvt_bench::IdleThread idle;
  std::mutex m;
  uint64_t counter = 0;
  for (auto _ : state) {
    m.lock();
    ++counter;
    m.unlock();
  }
  benchmark::DoNotOptimize(counter);
}

}  // namespace

BENCHMARK(UncontendedLock_zvt)->Name("UncontendedLock/zvt");
BENCHMARK(UncontendedLock_ref_std_mutex)->Name("UncontendedLock/ref_std_mutex");

BENCHMARK_MAIN();
