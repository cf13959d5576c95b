// The logging core's costs: a history-ring record, a formatted line into a
// sink that drops it, and a disabled channel, against formatting the same
// text with fmt into a buffer and against an empty loop.
#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// What a user would write with fmt alone: the whole line, the UTC date
// included, formatted per line by fmt into a stack buffer (gmtime_r for the
// calendar fields, fmt's chrono "%FT%T" for their text), read from the
// standard clocks. It prints the text ours prints: the seconds field is the
// clock rounded to single precision, the date that plus the start's wall
// clock, truncated to the millisecond.
size_t refFormatLine(char* buffer, size_t size, double offset, double t, uint32_t thread,
                     int64_t request) {
  const auto ms = static_cast<int64_t>((offset + t) * 1000.0);
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm fields;
  gmtime_r(&seconds, &fields);
  auto end = fmt::format_to_n(
      buffer, size - 1,
      "{:%FT%T}.{:03}Z,{:.6f},{:04x},{},{} [FLog::BenchLines] request {} of {} took {} ms", fields,
      ms % 1000, t, thread, 6, "Info", request, "https://example.test/v1/items", 12.5);
  *end.out = '\0';
  return end.size;
}

double refClockSeconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The last line a sink saw, to hold the reference's text against ours.
char g_lastLine[1024];
void copySink(uint64_t, const char*, const char* line) {
  std::snprintf(g_lastLine, sizeof g_lastLine, "%s", line);
}
double fixedTime() { return 12.25; }

void LogLine_ref_fmt_format_to(benchmark::State& state) {
  // The two texts must agree, or the pair measures different work.
  constexpr int64_t kFixedOffset = 1700000000;
  const uint32_t thread = static_cast<uint32_t>(pthread_self());
  FLog::setTimeProvider(&fixedTime, kFixedOffset);
  FLog::setLogCallback(&copySink);
  FLOG_FMT(FLog::BenchLines, FLog::LogSeverity::Info,
           "[FLog::BenchLines] request {} of {} took {} ms", 1, "https://example.test/v1/items",
           12.5);
  FLog::setLogCallback(nullptr);
  char buffer[1024];
  refFormatLine(buffer, sizeof buffer, kFixedOffset, static_cast<float>(fixedTime()), thread, 1);
  if (std::strcmp(buffer, g_lastLine) != 0) {
    state.SkipWithError(fmt::format("texts differ: \"{}\" and \"{}\"", buffer, g_lastLine).c_str());
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  const double offset = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  int64_t request = 0;
  for (auto _ : state) {
    ++request;
    const double t = static_cast<float>(refClockSeconds(start));
    refFormatLine(buffer, sizeof buffer, offset, t, thread, request);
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
