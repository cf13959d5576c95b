// InfluxDB-style points: the line writer and the points' field table.
//   LineProtocol:  one line of a 10-field point with buildLineProtocol,
//                  against the same pieces (tags, the session's fields, the
//                  timestamp, the ten fields) written with fmt::format_to;
//   FieldMapBuild: a table of N fields (N = 5, 50) filled from empty, with
//                  the allocations of one fill as a counter;
//   FieldMapFind:  N lookups of present keys in a table of N fields;
// each against absl::flat_hash_map<std::string, std::string>.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "analytics/influx_points.h"
#include "analytics/influx_points_text.h"
#include "analytics/static_analytics_attributes.h"
#include "analytics/telemetry_information.h"
#include "base/data/build_info.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/date_time.h"
#include "base/runtime/global_state.h"
#include "base/runtime/time.h"

namespace {

using ZVT::Analytics::InfluxDb::FieldMap;

// Short keys and values, as points carry them (each fits a string's own
// buffer, so only the tables themselves allocate).
std::vector<std::pair<std::string, std::string>> fieldTexts(size_t n) {
  std::vector<std::pair<std::string, std::string>> v;
  for (size_t i = 0; i < n; ++i)
    v.emplace_back("field_" + std::to_string(i), std::to_string(i) + "i");
  return v;
}

void LineProtocol_zvt(benchmark::State& state) {
  FieldMap fields;
  for (const auto& [key, value] : fieldTexts(10)) fields.tryEmplace(key, value);
  // Held for the run, so that the static texts are built once and not for
  // each line.
  ZVT::SubsystemHandle<ZVT::Analytics::AnalyticsStaticAttributes> attributes =
      ZVT::Analytics::AnalyticsStaticAttributes::get();
  ZVT::SubsystemHandle<ZVT::Analytics::TelemetryInformation> information =
      ZVT::Analytics::TelemetryInformation::get();
  for (auto _ : state) {
    std::string line =
        ZVT::Analytics::InfluxDb::buildLineProtocol("BenchPoint", fields, "", 0, 10000);
    benchmark::DoNotOptimize(line.data());
  }
}

// What a user's own writer does with the same facts: the static texts as
// they stand, escaped tags, quoted texts, the numbers printed, the ten
// fields, into one string.
void LineProtocol_ref_fmt_format_to(benchmark::State& state) {
  const auto fields = fieldTexts(10);
  ZVT::SubsystemHandle<ZVT::Analytics::AnalyticsStaticAttributes> attributes =
      ZVT::Analytics::AnalyticsStaticAttributes::get();
  const std::string& tags = attributes->staticTags();
  const std::string& staticFields = attributes->staticFields();
  for (auto _ : state) {
    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    it = fmt::format_to(
        it,
        "BenchPoint,{},channel={},datacenterid={},type=event,"
        "streamingenabled={} {},location={}",
        tags, ZVT::Analytics::InfluxDb::escapeLineProtocol(ZVT::GlobalState::getChannel()),
        ZVT::Analytics::getDataCenterId(), "unknown", staticFields,
        ZVT::Analytics::InfluxDb::quoteStringValue(ZVT::Analytics::getLocation()));
    it = fmt::format_to(it, ",placeid={}i,placeversion={}i,sessionDuration={:f}",
                        ZVT::Analytics::getPlaceId(), ZVT::Analytics::getPlaceVersion(),
                        ZVT::Analytics::getSecondsSinceStart());
    it = fmt::format_to(it, ",clientTimestamp={},mult={:f}",
                        ZVT::Analytics::InfluxDb::quoteStringValue(
                            ZVT::Time::toIso8601(ZVT::Time::nowUnixMilliseconds())),
                        10000.0f / 10000.0f);
    for (const auto& [key, value] : fields) it = fmt::format_to(it, ",{}={}", key, value);
    it = fmt::format_to(it, ",engineversion=\"{}\",sessionid={}", ZVT::kProgramVersion,
                        ZVT::Analytics::InfluxDb::quoteStringValue(ZVT::Analytics::getSessionId()));
    std::string line(out.data(), out.size());
    benchmark::DoNotOptimize(line.data());
  }
}

uint32_t allocationCount() {
  return ZVT::Memory::getCurrentAllocationStats()->getAllocationCount();
}

template <class Fill>
void runBuild(benchmark::State& state, Fill fill) {
  const auto texts = fieldTexts(static_cast<size_t>(state.range(0)));
  const uint32_t before = allocationCount();
  for (auto _ : state) fill(texts);
  state.counters["allocations_per_build"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void FieldMapBuild_zvt(benchmark::State& state) {
  runBuild(state, [](const auto& texts) {
    FieldMap map;
    for (const auto& [key, value] : texts) map.tryEmplace(key, value);
    benchmark::DoNotOptimize(&map);
  });
}

void FieldMapBuild_ref_absl(benchmark::State& state) {
  runBuild(state, [](const auto& texts) {
    absl::flat_hash_map<std::string, std::string> map;
    for (const auto& [key, value] : texts) map.try_emplace(key, value);
    benchmark::DoNotOptimize(&map);
  });
}

void FieldMapFind_zvt(benchmark::State& state) {
  const auto texts = fieldTexts(static_cast<size_t>(state.range(0)));
  FieldMap map;
  for (const auto& [key, value] : texts) map.tryEmplace(key, value);
  for (auto _ : state)
    for (const auto& entry : texts) benchmark::DoNotOptimize(map.find(entry.first)->second.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void FieldMapFind_ref_absl(benchmark::State& state) {
  const auto texts = fieldTexts(static_cast<size_t>(state.range(0)));
  absl::flat_hash_map<std::string, std::string> map;
  for (const auto& [key, value] : texts) map.try_emplace(key, value);
  for (auto _ : state)
    for (const auto& entry : texts) benchmark::DoNotOptimize(map.find(entry.first)->second.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(LineProtocol_zvt)->Name("LineProtocol/zvt");
BENCHMARK(LineProtocol_ref_fmt_format_to)->Name("LineProtocol/ref_fmt_format_to");
BENCHMARK(FieldMapBuild_zvt)->Name("FieldMapBuild/zvt")->Arg(5)->Arg(50);
BENCHMARK(FieldMapBuild_ref_absl)->Name("FieldMapBuild/ref_absl")->Arg(5)->Arg(50);
BENCHMARK(FieldMapFind_zvt)->Name("FieldMapFind/zvt")->Arg(5)->Arg(50);
BENCHMARK(FieldMapFind_ref_absl)->Name("FieldMapFind/ref_absl")->Arg(5)->Arg(50);

BENCHMARK_MAIN();
