// The telemetry objects' hot paths, each beside what a user would write
// instead: the UTF-8 check against glib's g_utf8_validate, the default key
// pattern on Boost.Regex against a character-class loop, building an
// attribute set against the same pairs in a std::map, and a counter send
// into a router that drops it against copying its fields into a vector.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/allocation_stats.h"
#include "telemetry/counters.h"
#include "telemetry/field_validation.h"
#include "telemetry/telemetry_router.h"
#include "telemetry/v2_events.h"

namespace {

using namespace ZVT::Telemetry;

// 1 MB of text: mostly ASCII words with two-, three- and four-byte
// characters among them, as log and field texts are.
const std::string& utf8Text() {
  static const std::string text = [] {
    std::mt19937 random(7);
    const char* pieces[] = {"telemetry ",       "caf\xC3\xA9 ",      "\xE2\x82\xAC",
                            "\xF0\x9F\x98\x80", "field_name=value ", "0123456789 "};
    std::string out;
    while (out.size() < (1u << 20)) out += pieces[random() % 6];
    return out;
  }();
  return text;
}

void Utf8Check_zvt(benchmark::State& state) {
  const std::string& text = utf8Text();
  for (auto _ : state) benchmark::DoNotOptimize(isWellFormedUtf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void Utf8Check_ref_glib(benchmark::State& state) {
  const std::string& text = utf8Text();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kKey(128, 'k');

void KeyPattern_zvt(benchmark::State& state) {
  const KeyPattern* pattern = getKeyPattern();
  for (auto _ : state) benchmark::DoNotOptimize(matchesKeyPattern(*pattern, kKey));
}
void KeyPattern_ref_char_loop(benchmark::State& state) {
  for (auto _ : state) {
    bool ok = true;
    for (const char c : kKey) ok = ok && c >= ' ' && c <= '~';
    benchmark::DoNotOptimize(ok);
  }
}

std::vector<std::pair<std::string, std::string>> attributePairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 20; ++i)
    pairs.emplace_back("attribute_key_" + std::to_string(i), "value " + std::to_string(i * 37));
  return pairs;
}

void Attributes20_zvt(benchmark::State& state) {
  const auto pairs = attributePairs();
  for (auto _ : state) {
    Attributes attributes;
    for (const auto& [key, value] : pairs) attributes.setString(key.data(), key.size(), value);
    benchmark::DoNotOptimize(attributes.byteEstimate());
  }
}
void Attributes20_ref_std_map(benchmark::State& state) {
  const auto pairs = attributePairs();
  for (auto _ : state) {
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : pairs) map.insert_or_assign(key, value);
    benchmark::DoNotOptimize(map.size());
  }
}

// Drops what it is given, completing nothing but the callback.
class DroppingRouter final : public IZorvatTelemetryImpl {
 public:
  void sendEventIngest(ZorvatTelemetryEvent&, TelemetryCompletion) override {}
  void sendEphemeralCounter(ZorvatTelemetryEphemeralCounter&) override {}
  void sendEphemeralStat(ZorvatTelemetryStat&) override {}
  void sendCounter(ZorvatTelemetryCounter& counter, TelemetryCompletion) override {
    benchmark::DoNotOptimize(counter.getStringFields().size());
  }
  void sendStat(ZorvatTelemetryStat&, TelemetryCompletion) override {}
  void sendPoint(ZorvatTelemetryEvent&, TelemetryCompletion) override {}
  bool isThrottled(IZorvatTelemetryCommon&, uint32_t) override { return false; }
  void shutdown(int64_t) override {}
  void flush(bool) override {}
  void onFlagsLoaded() override {}
  void onDynamicFlagsUpdated() override {}
};

const CounterConfig kCounter{{"BenchCounter", "default", nullptr}};

void fillCounter(ZorvatTelemetryCounter& counter) {
  for (int i = 0; i < 5; ++i)
    counter.addField("field_" + std::to_string(i), std::string_view("some value"));
}

void CounterSend_zvt(benchmark::State& state) {
  setTelemetryRouterCreator([]() -> IZorvatTelemetryImpl* { return new DroppingRouter(); });
  // One reference held across the run, as a program that started telemetry.
  TelemetryRouterHandle held = IZorvatTelemetryImpl::get();
  ZorvatTelemetryCounter counter(kCounter);
  fillCounter(counter);
  const uint32_t before = ZVT::Memory::getCurrentAllocationStats()->getAllocationCount();
  for (auto _ : state) counter.send();
  const uint32_t after = ZVT::Memory::getCurrentAllocationStats()->getAllocationCount();
  state.counters["allocations_per_send"] =
      static_cast<double>(after - before) / static_cast<double>(state.iterations());
  held.reset();
  setTelemetryRouterCreator(nullptr);
}
// The least a send must do: copy the name and fields it hands over.
void CounterSend_ref_vector_copy(benchmark::State& state) {
  ZorvatTelemetryCounter counter(kCounter);
  fillCounter(counter);
  const uint32_t before = ZVT::Memory::getCurrentAllocationStats()->getAllocationCount();
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> copy(counter.getStringFields().begin(),
                                                          counter.getStringFields().end());
    benchmark::DoNotOptimize(copy.data());
  }
  const uint32_t after = ZVT::Memory::getCurrentAllocationStats()->getAllocationCount();
  state.counters["allocations_per_send"] =
      static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

BENCHMARK(Utf8Check_zvt)->Name("Utf8Check/zvt");
BENCHMARK(Utf8Check_ref_glib)->Name("Utf8Check/ref_glib");
BENCHMARK(KeyPattern_zvt)->Name("KeyPattern/zvt");
BENCHMARK(KeyPattern_ref_char_loop)->Name("KeyPattern/ref_char_loop");
BENCHMARK(Attributes20_zvt)->Name("Attributes20/zvt");
BENCHMARK(Attributes20_ref_std_map)->Name("Attributes20/ref_std_map");
BENCHMARK(CounterSend_zvt)->Name("CounterSend/zvt");
BENCHMARK(CounterSend_ref_vector_copy)->Name("CounterSend/ref_vector_copy");

}  // namespace

BENCHMARK_MAIN();
