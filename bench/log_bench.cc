// The logging core's costs: a history-ring record, a formatted line into a
// sink that drops it, and a disabled channel, against formatting the same
// text with fmt into a buffer and against an empty loop.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "base/flags/flog.h"
#include "base/flags/process_util.h"
#include "base/runtime/date_time.h"
#include "base/runtime/time.h"

ZVT_FLOG(BenchLines, 6, 6)
ZVT_FLOG(BenchRing, 3, 3)
ZVT_FLOG(BenchOff, 0, 3)

namespace {

void nullSink(uint64_t, const char*, const char* line) { benchmark::DoNotOptimize(line); }

double benchTime() { return ZVT::Time::nowPrecise(); }

void installSinkAndClock() {
  FLog::setTimeProvider(&benchTime, ZVT::Time::nowUnixSeconds());
  FLog::setLogCallback(&nullSink);
}

// --- One line: prefix and message formatted for a sink ----------------------

void LogLine_zvt(benchmark::State& state) {
  installSinkAndClock();
  int64_t request = 0;
  for (auto _ : state) {
    ++request;
    FLOG_FMT(FLog::BenchLines, FLog::LogSeverity::Info,
             "[FLog::BenchLines] request {} of {} took {} ms", request,
             "https://example.test/v1/items", 12.5);
  }
  FLog::setLogCallback(nullptr);
}
BENCHMARK(LogLine_zvt)->Name("LogLine/zvt");

// The same line's text, every field formatted per line by fmt.
void LogLine_ref_fmt_format_to(benchmark::State& state) {
  const uint32_t thread = static_cast<uint32_t>(ZVT::getCurrentThreadHandle());
  const double offset = static_cast<double>(ZVT::Time::nowUnixSeconds());
  int64_t request = 0;
  char buffer[1024];
  for (auto _ : state) {
    ++request;
    const double t = static_cast<float>(ZVT::Time::nowPrecise());
    const std::string iso = ZVT::Time::toIso8601(static_cast<int64_t>((offset + t) * 1000.0));
    auto end =
        fmt::format_to_n(buffer, sizeof buffer - 1,
                         "{},{:.6f},{:04x},{},{} [FLog::BenchLines] request {} of {} took {} ms",
                         iso, t, thread, 6, "Info", request, "https://example.test/v1/items", 12.5);
    *end.out = '\0';
    nullSink(0, "BenchLines", buffer);
  }
}
BENCHMARK(LogLine_ref_fmt_format_to)->Name("LogLine/ref_fmt_format_to");

// --- One history-ring record -------------------------------------------------

void HistoryRecord_zvt(benchmark::State& state) {
  FLog::setTimeProvider(&benchTime, 0);
  int64_t request = 0;
  for (auto _ : state) {
    ++request;
    FLog::fastLog3(FLog::BenchRing.value, FLog::BenchRing.name,
                   "[FLog::BenchRing] request %lld status %d after %d ms", request, 200, 12);
  }
}
BENCHMARK(HistoryRecord_zvt)->Name("HistoryRecord/zvt");

// A "{}" message at a ring level: formatted into the record's 39 characters.
void HistoryRecord_zvt_fmt(benchmark::State& state) {
  FLog::setTimeProvider(&benchTime, 0);
  int64_t request = 0;
  for (auto _ : state) {
    ++request;
    FLog::vlogFmt(FLog::BenchRing.value, FLog::BenchRing.name, FLog::LogSeverity::Info,
                  "[FLog::BenchRing] request {} status {} after {} ms", true,
                  fmt::make_format_args(request, 200, 12));
  }
}
BENCHMARK(HistoryRecord_zvt_fmt)->Name("HistoryRecord/zvt_fmt");

// Formatting the message alone into a buffer, which a ring record avoids.
void HistoryRecord_ref_fmt_format_to(benchmark::State& state) {
  int64_t request = 0;
  char buffer[1024];
  for (auto _ : state) {
    ++request;
    auto end =
        fmt::format_to_n(buffer, sizeof buffer - 1,
                         "[FLog::BenchRing] request {} status {} after {} ms", request, 200, 12);
    *end.out = '\0';
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(HistoryRecord_ref_fmt_format_to)->Name("HistoryRecord/ref_fmt_format_to");

// --- A disabled channel: one compare at the call site -------------------------

void DisabledChannel_zvt(benchmark::State& state) {
  int64_t request = 0;
  for (auto _ : state) {
    ++request;
    FLOG_FMT(FLog::BenchOff, FLog::LogSeverity::Info,
             "[FLog::BenchOff] request {} of {} took {} ms", request,
             "https://example.test/v1/items", 12.5);
    // The channel word is re-read every time, as a settings update may
    // change it at any moment.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(request);
}
BENCHMARK(DisabledChannel_zvt)->Name("DisabledChannel/zvt");

void DisabledChannel_ref_empty_loop(benchmark::State& state) {
  int64_t request = 0;
  for (auto _ : state) {
    ++request;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(request);
}
BENCHMARK(DisabledChannel_ref_empty_loop)->Name("DisabledChannel/ref_empty_loop");

}  // namespace

BENCHMARK_MAIN();
