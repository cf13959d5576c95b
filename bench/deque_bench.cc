// TVQ::Deque against std::deque as the first-in, first-out queue of a
// breadth-first walk: each iteration pushes 1M pointers at the back of a new
// queue, then reads and pops them all at the front (growth counts, as the
// component manager's walks start from an empty queue every time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>

#include "engine/components/deque.h"

namespace {

constexpr uintptr_t kDequeBenchPointers = 1 << 20;

void BM_DequeFifo(benchmark::State& state) {
  for (auto _ : state) {
    TVQ::Deque<void*> queue;
    for (uintptr_t i = 0; i < kDequeBenchPointers; ++i)
      queue.pushBack(reinterpret_cast<void*>(i * 64));
    uintptr_t sum = 0;
    while (!queue.empty()) {
      sum += reinterpret_cast<uintptr_t>(queue.front());
      queue.popFront();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDequeBenchPointers));
}

void BM_DequeFifoRefStd(benchmark::State& state) {
  for (auto _ : state) {
    std::deque<void*> queue;
    for (uintptr_t i = 0; i < kDequeBenchPointers; ++i)
      queue.push_back(reinterpret_cast<void*>(i * 64));
    uintptr_t sum = 0;
    while (!queue.empty()) {
      sum += reinterpret_cast<uintptr_t>(queue.front());
      queue.pop_front();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDequeBenchPointers));
}

}  // namespace

BENCHMARK(BM_DequeFifo)->Name("DequeFifo/zvt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequeFifoRefStd)->Name("DequeFifo/ref_std_deque")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
