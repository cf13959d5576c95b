// The log manager's costs: one line through the legacy fan-out into the
// last log (lock, telemetry counts, write and flush) against writing and
// flushing the same line with stdio alone; and a refused line of the
// channel throttle against a bare hash lookup of the channel name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/log_manager.h"
#include "base/flags/log_rate_limiter.h"
#include "bench/bench_process_util.h"

namespace {

constexpr const char kLine[] =
    "2026-01-01T00:00:00.000Z,12.345678,1a2b,6 [FLog::Output] request 42 of "
    "https://example.test/v1/items took 12.5 ms";

// Removed at exit; never destroyed, so that the exit handler can read it.
const std::string& benchFolder() {
  static const std::string* const folder = [] {
    auto* path = new std::string(zvt_bench::makeTempFolder("zvt-log-bench"));
    std::atexit([] { zvt_bench::removeFolder(benchFolder()); });
    return path;
  }();
  return *folder;
}

void LogFileLine_zvt(benchmark::State& state) {
  static const bool installed = [] {
    ::setenv("XDG_STATE_HOME", benchFolder().c_str(), 1);
    ZVT::Log::createLogManager();
    ZVT::Log::installNativeLogObservers();
    return true;
  }();
  benchmark::DoNotOptimize(installed);
  for (auto _ : state) ZVT::Log::dispatchLogLine(6 | (3 << 8), "Output", 4, kLine);
}
BENCHMARK(LogFileLine_zvt)->Name("LogFileLine/zvt");

void LogFileLine_ref_stdio(benchmark::State& state) {
  const std::string path = benchFolder() + "/ref.log";
  FILE* file = std::fopen(path.c_str(), "a");
  for (auto _ : state) {
    std::fputs(kLine, file);
    std::fputc('\n', file);
    std::fflush(file);
  }
  std::fclose(file);
}
BENCHMARK(LogFileLine_ref_stdio)->Name("LogFileLine/ref_stdio");

void ThrottleRefused_zvt(benchmark::State& state) {
  ZVT::Log::RateLimiter limiter(0.0f, 0.0f, 0.0f);
  limiter.tryConsume("NetworkMonitor", 0.0f);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.tryConsume("NetworkMonitor", 1.0f));
}
BENCHMARK(ThrottleRefused_zvt)->Name("ThrottleRefused/zvt");

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

void ThrottleRefused_ref_unordered_map_find(benchmark::State& state) {
  std::unordered_map<std::string, float, Hash, std::equal_to<>> map{{"NetworkMonitor", 0.0f}};
  const std::string_view key = "NetworkMonitor";
  for (auto _ : state) benchmark::DoNotOptimize(map.find(key)->second >= 1.0f);
}
BENCHMARK(ThrottleRefused_ref_unordered_map_find)->Name("ThrottleRefused/ref_unordered_map_find");

// The same lookup with the refill's clock read: what a token bucket needs.
void ThrottleRefused_ref_find_and_clock(benchmark::State& state) {
  std::unordered_map<std::string, float, Hash, std::equal_to<>> map{{"NetworkMonitor", 0.0f}};
  const std::string_view key = "NetworkMonitor";
  for (auto _ : state) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    benchmark::DoNotOptimize(map.find(key)->second + static_cast<float>(now) >= 1.0f);
  }
}
BENCHMARK(ThrottleRefused_ref_find_and_clock)->Name("ThrottleRefused/ref_find_and_clock");

}  // namespace

BENCHMARK_MAIN();
