// The live capture's share of the frame flip: 16 threads log nested scopes
// without pause while the benchmark flips the frames.
//   LiveCaptureFlip/ours: the flip with the live capture of slot 0 open, so
//     that every flip also appends the newest frame (its thread ranges by
//     reference, its frame record and statistics), the label ring and the
//     capture-wide values to the writer;
//   LiveCaptureFlip/ref_flip_alone: the same flip of the same workload with
//     the capture library switched off: no writer exists.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// and compare the means: the ratio ours / ref is the live capture's cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/recording/capture_slots.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne)

namespace {

constexpr int kLoggingThreads = 16;

// The threads log until the program ends: each an outer scope with a
// label around two inner ones, then a short rest.
class LiveCaptureWorkload {
 public:
  LiveCaptureWorkload() {
    Flag::setFlagsLoaded();
    MicroProfileInit();
    MicroProfileForceEnableGroup("LiveBench", ZVT::Profiler::Core::kCpu);
    outer_ = MicroProfileGetToken("LiveBench", "Outer", -1, ZVT::Profiler::Core::kCpu, 0);
    inner_ = MicroProfileGetToken("LiveBench", "Inner", -1, ZVT::Profiler::Core::kCpu, 0);
    MicroProfileFlip();
    for (int i = 0; i < kLoggingThreads; ++i) threads_.emplace_back([this, i] { work(i); });
  }
  ~LiveCaptureWorkload() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work(int index) {
    const std::string name = "LiveBenchWorker" + std::to_string(index);
    MicroProfileRegisterThread(name.c_str(), ZVT::Profiler::Core::kThreadLogNormal);
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int n = 0; n < 16; ++n) {
        const int64_t outer = MicroProfileEnter(outer_, -1);
        MicroProfileLabel(outer_, "bench");
        const int64_t a = MicroProfileEnter(inner_, -1);
        MicroProfileLeave(inner_, a, -1);
        const int64_t b = MicroProfileEnter(inner_, -1);
        MicroProfileLeave(inner_, b, -1);
        MicroProfileLeave(outer_, outer, -1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    MicroProfileUnregisterThread();
  }

  MicroProfileTimerToken outer_ = 0;
  MicroProfileTimerToken inner_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

LiveCaptureWorkload& workload() {
  static LiveCaptureWorkload* const w = new LiveCaptureWorkload;
  return *w;
}

void flipFrames(benchmark::State& state, bool live) {
  workload();
  std::atomic_ref<uint64_t>(FFlag::LibKzEnabledOne.word).store(live ? 1 : 0);
  if (live) {
    MicroProfileEnsureLiveCapture();
  } else {
    MicroProfileResetLiveCapture();
  }
  // The writer holds its window of frames before the measurement.
  for (int i = 0; i < 64; ++i) MicroProfileFlip();
  for (auto _ : state) MicroProfileFlip();
  if (live && !MicroProfileIsLiveCaptureOpen()) state.SkipWithError("no live capture");
  MicroProfileResetLiveCapture();
  std::atomic_ref<uint64_t>(FFlag::LibKzEnabledOne.word).store(0);
}

void BM_LiveCaptureFlipOurs(benchmark::State& state) { flipFrames(state, true); }
void BM_LiveCaptureFlipRefFlipAlone(benchmark::State& state) { flipFrames(state, false); }

BENCHMARK(BM_LiveCaptureFlipOurs)->Name("LiveCaptureFlip/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveCaptureFlipRefFlipAlone)
    ->Name("LiveCaptureFlip/ref_flip_alone")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
