// One download sample into the bandwidth tracker, the per-download cost on
// the HTTP worker, against what a user would write to total the bytes: a
// std::mutex and two additions. The client hands the tracker the clock
// reading it timed the download with; the second variant has the tracker
// read the clock itself (about 30 ns on a virtual machine's clock).
//
// An idle second thread is kept alive while each benchmark runs, so that
// glibc's single-thread shortcut for std::mutex does not apply (the
// programs always run several threads).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/download_bandwidth_tracker.h"
#include "base/flags/flags_loaded.h"
#include "bench/bench_idle_thread.h"

namespace {

std::shared_ptr<ZVT::DownloadBandwidthTracker> makeTracker() {
  Flag::setFlagsLoaded();
  ZVT::DownloadBandwidthTracker::Options options;
  options.startTimer = false;
  options.networkIdentity = std::string();  // no file: the samples alone
  ZVT::NetworkIdentity::NetworkAddressError error;
  return ZVT::DownloadBandwidthTracker::create("http", "/nonexistent", "httpBandwidthRecords",
                                               &error, nullptr, 3.0, nullptr, std::move(options));
}

// The client's path: it read the clock to time the download already.
void AddBytes_zvt(benchmark::State& state) {
  zvt_bench::IdleThread idle;
  auto tracker = makeTracker();
  uint64_t bytes = 1000;
  double now = 1.0;
  for (auto _ : state) {
    now += 0.01;
    tracker->addBytesAt(bytes, 0.01, now);
    benchmark::DoNotOptimize(bytes);
  }
}

// With the tracker's own clock reading (ZVT::Time::now).
void AddBytes_zvt_own_clock(benchmark::State& state) {
  zvt_bench::IdleThread idle;
  auto tracker = makeTracker();
  uint64_t bytes = 1000;
  for (auto _ : state) {
    tracker->addBytes(bytes, 0.01);
    benchmark::DoNotOptimize(bytes);
  }
}

void AddBytes_ref_std_mutex(benchmark::State& state) {
  zvt_bench::IdleThread idle;
  std::mutex m;
  uint64_t windowBytes = 0;
  uint64_t totalBytes = 0;
  uint64_t bytes = 1000;
  for (auto _ : state) {
    m.lock();
    windowBytes += bytes;
    totalBytes += bytes;
    m.unlock();
    benchmark::DoNotOptimize(bytes);
  }
  benchmark::DoNotOptimize(windowBytes);
  benchmark::DoNotOptimize(totalBytes);
}

}  // namespace

BENCHMARK(AddBytes_zvt)->Name("AddBytes/zvt");
BENCHMARK(AddBytes_zvt_own_clock)->Name("AddBytes/zvt_own_clock");
BENCHMARK(AddBytes_ref_std_mutex)->Name("AddBytes/ref_std_mutex");

BENCHMARK_MAIN();
