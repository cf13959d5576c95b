// Costs of the profiler's hot paths against what a user would write without
// it: a scope entered and left with its group recording (against reading the
// monotonic clock twice, the least a hand-made timer does), on one thread and
// on eight, with each tick source; a scope of an idle profiler (against an
// empty out-of-line call); and a repeated label over 64 texts (against a
// look-up of the same texts in a std::unordered_map).
//
// The scopes are timed in batches by hand (manual time), so that the frame
// flip that keeps the thread logs from filling, run between batches, is no
// part of the figure; both sides are timed the same way.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/tasks/profiler.h"
#include "platform/tick_clock.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"

namespace {

namespace Profiler = ZVT::Profiler;
using Clock = std::chrono::steady_clock;
using ZVT::platform::TickSource;

// Scopes a batch: enough that the two clock reads around it vanish, few
// enough that eight threads' batches between two flips fit their logs.
constexpr int kBatch = 4096;

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

MicroProfileTimerToken benchToken() {
  static const MicroProfileTimerToken token = Profiler::getToken("Bench", "scope", -1, 0);
  return token;
}

// Makes exactly `groups` (a mask of group indexes) record, as a switch of
// the on-screen profiler would, and publishes it to the interface at once.
void recordGroups(uint64_t groups) {
  MicroProfileGetState()->forcedGroupMask.store(groups, std::memory_order_relaxed);
  Profiler::publishActiveGroups();
}

// The group bit of "Bench" in the active group mask (a token's group bit
// shifted down by the 14 bits of its timer index).
uint64_t benchGroup() {
  benchToken();
  return Profiler::getGroupMask("Bench") >> 14;
}

// Each benchmark thread gets a log of its own once.
void registerThisThread() {
  thread_local bool registered = [] {
    Profiler::registerThread("ProfilerBench", 2);
    return true;
  }();
  benchmark::DoNotOptimize(registered);
}

// Runs the frame flip between batches, on thread 0 only: the logs are read
// and their space given back, as the scheduler's frame step does.
void flipBetweenBatches(const benchmark::State& state) {
  if (state.thread_index() == 0) Profiler::frameUpdate();
}

bool useTickSource(benchmark::State& state, TickSource source) {
  if (!ZVT::platform::forceTickSourceForTest(source)) {
    state.SkipWithError("this machine has no invariant time-stamp counter");
    return false;
  }
  return true;
}

// --- A scope entered and left with its group recording -------------------

void scopeEnterLeave(benchmark::State& state, TickSource source) {
  if (!useTickSource(state, source)) return;
  registerThisThread();
  const MicroProfileTimerToken token = benchToken();
  if (state.thread_index() == 0) recordGroups(benchGroup());
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Profiler::ScopedTimer scope(token);
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(secondsSince(begin));
    flipBetweenBatches(state);
  }
  if (state.thread_index() == 0) recordGroups(0);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ScopeOursTsc(benchmark::State& state) { scopeEnterLeave(state, TickSource::kTsc); }
void BM_ScopeOursMonotonicRaw(benchmark::State& state) {
  scopeEnterLeave(state, TickSource::kMonotonicRaw);
}

// A hand-made timer: the clock read at the start and at the end.
void BM_ScopeRefClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      timespec start, end;
      clock_gettime(CLOCK_MONOTONIC, &start);
      benchmark::DoNotOptimize(start);
      benchmark::ClobberMemory();
      clock_gettime(CLOCK_MONOTONIC, &end);
      benchmark::DoNotOptimize(end);
    }
    state.SetIterationTime(secondsSince(begin));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ScopeOursTsc)
    ->Name("ScopeEnterLeave/ours_tsc")
    ->UseManualTime()
    ->Threads(1)
    ->Threads(8);
BENCHMARK(BM_ScopeOursMonotonicRaw)
    ->Name("ScopeEnterLeave/ours_monotonic_raw")
    ->UseManualTime()
    ->Threads(1)
    ->Threads(8);
BENCHMARK(BM_ScopeRefClockGettime)
    ->Name("ScopeEnterLeave/ref_clock_gettime")
    ->UseManualTime()
    ->Threads(1)
    ->Threads(8);

// --- A scope of an idle profiler ------------------------------------------

// With no group recording the scope links itself into the thread's chain
// and unlinks, and makes no call.
void BM_IdleScopeOurs(benchmark::State& state) {
  recordGroups(0);
  const MicroProfileTimerToken token = benchToken();
  for (auto _ : state) {
    Profiler::ScopedTimer scope(token);
    benchmark::ClobberMemory();
  }
}

// A group of its own idle while another records: the enter goes into the
// profiler and returns at its group test.
void BM_IdleScopeOursOtherGroupActive(benchmark::State& state) {
  registerThisThread();
  const MicroProfileTimerToken token = benchToken();
  Profiler::getToken("BenchOther", "scope", -1, 0);
  recordGroups(Profiler::getGroupMask("BenchOther") >> 14);
  for (auto _ : state) {
    Profiler::ScopedTimer scope(token);
    benchmark::ClobberMemory();
  }
  recordGroups(0);
}

__attribute__((noinline)) void emptyCall() { asm volatile(""); }

void BM_IdleScopeRefEmptyCall(benchmark::State& state) {
  for (auto _ : state) {
    emptyCall();
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_IdleScopeOurs)->Name("IdleScope/ours");
BENCHMARK(BM_IdleScopeOursOtherGroupActive)->Name("IdleScope/ours_other_group_recording");
BENCHMARK(BM_IdleScopeRefEmptyCall)->Name("IdleScope/ref_empty_call");

// --- Repeated labels ------------------------------------------------------

constexpr int kTexts = 64;

const std::vector<std::string>& labelTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kTexts; ++i) out.push_back("asset/texture/" + std::to_string(i * 7919));
    return out;
  }();
  return texts;
}

// Each text labels the recording scope again: after its first time every
// label finds its text in the label cache.
void BM_LabelOurs(benchmark::State& state) {
  registerThisThread();
  const MicroProfileTimerToken token = benchToken();
  recordGroups(benchGroup());
  const std::vector<std::string>& texts = labelTexts();
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) Profiler::label(token, texts[i % kTexts].c_str());
    state.SetIterationTime(secondsSince(begin));
    flipBetweenBatches(state);
  }
  recordGroups(0);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A user's own text cache: the text's number in a map from text to number.
void BM_LabelRefUnorderedMap(benchmark::State& state) {
  const std::vector<std::string>& texts = labelTexts();
  std::unordered_map<std::string, uint64_t> positions;
  for (int i = 0; i < kTexts; ++i) positions.emplace(texts[i], i * 64);
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto found = positions.find(texts[i % kTexts]);
      benchmark::DoNotOptimize(found->second);
    }
    state.SetIterationTime(secondsSince(begin));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_LabelOurs)->Name("RepeatedLabel/ours")->UseManualTime();
BENCHMARK(BM_LabelRefUnorderedMap)->Name("RepeatedLabel/ref_unordered_map")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
