// Signal emission with 0, 1 and 10 connected slots, and a connect plus
// disconnect, against boost::signals2 (the thread-safe signal a user would
// pick instead, with the same guarantees: disconnection during an emission,
// connections that outlive the signal) and against a std::vector of
// std::function called in a loop (the floor: no disconnection during calls,
// no thread safety).
#include <benchmark/benchmark.h>

#include <boost/signals2.hpp>
#include <functional>
#include <vector>

#include "base/runtime/signal.h"

namespace {

// Times calls through a signal, and the cost of adding and removing one slot, with the same lambda
// in each variant: it adds its argument to a local counter held by reference. The emission
// benchmarks connect their slots before the timed loop, so one iteration is one emission and
// raises the counter by the number of slots, by 10 with ten of them. The connect benchmarks never
// emit; they keep one slot in place while a second comes and goes.
void Emit_zvt(benchmark::State& state) {
  ZVT::Signal<int> signal;
  uint64_t counter = 0;
  std::vector<ZVT::Signals::Connection> connections;
  for (int64_t i = 0; i < state.range(0); ++i)
    connections.push_back(signal.connect([&counter](int n) { counter += n; }));
  for (auto _ : state) signal(1);
  benchmark::DoNotOptimize(counter);
}

void Emit_ref_std_function(benchmark::State& state) {
  std::vector<std::function<void(int)>> slots;
  uint64_t counter = 0;
  for (int64_t i = 0; i < state.range(0); ++i)
    slots.emplace_back([&counter](int n) { counter += n; });
  for (auto _ : state) {
    for (auto& slot : slots) slot(1);
    // Makes the compiler assume the counter is read after each round, so the additions can't be
    // merged across iterations.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(counter);
}

void Emit_ref_boost_signals2(benchmark::State& state) {
  boost::signals2::signal<void(int)> signal;
  uint64_t counter = 0;
  std::vector<boost::signals2::connection> connections;
  for (int64_t i = 0; i < state.range(0); ++i)
    connections.push_back(signal.connect([&counter](int n) { counter += n; }));
  for (auto _ : state) signal(1);
  benchmark::DoNotOptimize(counter);
}

void ConnectDisconnect_zvt(benchmark::State& state) {
  ZVT::Signal<int> signal;
  uint64_t counter = 0;
  // Stays connected throughout, so each iteration goes from one slot to two and back, and the
  // signal is never empty.
  ZVT::Signals::Connection keep = signal.connect([&counter](int n) { counter += n; });
  for (auto _ : state) {
    ZVT::Signals::Connection c = signal.connect([&counter](int n) { counter += n; });
    c.disconnect();
  }
  benchmark::DoNotOptimize(counter);
}

void ConnectDisconnect_ref_boost_signals2(benchmark::State& state) {
  boost::signals2::signal<void(int)> signal;
  uint64_t counter = 0;
  boost::signals2::connection keep = signal.connect([&counter](int n) { counter += n; });
  for (auto _ : state) {
    boost::signals2::connection c = signal.connect([&counter](int n) { counter += n; });
    c.disconnect();
  }
  benchmark::DoNotOptimize(counter);
}

void ConnectDisconnect_ref_std_function(benchmark::State& state) {
  std::vector<std::function<void(int)>> slots;
  uint64_t counter = 0;
  slots.emplace_back([&counter](int n) { counter += n; });
  for (auto _ : state) {
    slots.emplace_back([&counter](int n) { counter += n; });
    // Removes the newest slot without a search. The vector keeps its capacity, so later iterations
    // don't grow it again.
    slots.pop_back();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(counter);
}

}  // namespace

// With 0 slots the result is the cost of an emission alone.
BENCHMARK(Emit_zvt)->Name("Emit/zvt")->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(Emit_ref_boost_signals2)->Name("Emit/ref_boost_signals2")->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(Emit_ref_std_function)->Name("Emit/ref_std_function")->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(ConnectDisconnect_zvt)->Name("ConnectDisconnect/zvt");
BENCHMARK(ConnectDisconnect_ref_boost_signals2)->Name("ConnectDisconnect/ref_boost_signals2");
BENCHMARK(ConnectDisconnect_ref_std_function)->Name("ConnectDisconnect/ref_std_function");

BENCHMARK_MAIN();
