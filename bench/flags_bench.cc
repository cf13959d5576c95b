// Loading settings: an "applicationSettings" document of 1,000 keys applied
// to a bank of 1,000 registered flags (integers, booleans and strings,
// dynamic scope), against a bare rapidjson parse of the same text. The
// load parses the text too, so the ratio is the cost of the whole load per
// unit of parsing.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flag_bank.h"
#include "base/flags/settings_loader.h"

namespace {

constexpr int kKeys = 1000;

// The bank, its variables and the document text.
struct Fixture {
  FLog::FFlagBank bank;
  std::deque<std::string> names;
  std::deque<FInt::Value> ints;
  std::deque<FFlag::Value> flags;
  std::deque<FString::Value> strings;
  std::string text;

  Fixture() {
    std::vector<FLog::FlagRegistrationRecord> records;
    records.reserve(kKeys);
    text = "{\"applicationSettings\":{";
    for (int i = 0; i < kKeys; ++i) {
      const std::string& name = names.emplace_back("BenchSetting" + std::to_string(i));
      if (i != 0) text += ',';
      if (i % 10 < 5) {
        FInt::Value& v = ints.emplace_back(FInt::Value{0, 0, name.c_str(), name.size()});
        records.push_back({name.c_str(), name.size(), &v, FLog::DF, FLog::kStorageFInt, {}});
        text += "\"DFInt" + name + "\":" + std::to_string(i * 37);
      } else if (i % 10 < 8) {
        FFlag::Value& v = flags.emplace_back(FFlag::Value{0, name.c_str(), name.size()});
        records.push_back({name.c_str(), name.size(), &v, FLog::DF, FLog::kStorageFFlag, {}});
        text += "\"DFFlag" + name + "\":" + (i % 2 ? "true" : "false");
      } else {
        FString::Value& v = strings.emplace_back();
        records.push_back({name.c_str(), name.size(), &v, FLog::DF, FLog::kStorageFString, {}});
        text += "\"DFString" + name + "\":\"served text number " + std::to_string(i) + "\"";
      }
    }
    text += "}}";
    std::vector<const FLog::FlagRegistrationRecord*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    bank.registerFlagArrays(pointers.data(), pointers.size(), nullptr, 0, nullptr, 0);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SettingsLoad_zvt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    FLog::LocalProc proc(f.bank);
    const bool ok = proc.parseApplicationSettings(f.text.data(), f.text.size());
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.text.size()));
}
BENCHMARK(BM_SettingsLoad_zvt)->Name("SettingsLoad/zvt");

void BM_SettingsLoad_rapidjson(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(f.text.data(), f.text.size());
    benchmark::DoNotOptimize(document.HasParseError());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.text.size()));
}
BENCHMARK(BM_SettingsLoad_rapidjson)->Name("SettingsLoad/ref_rapidjson_parse");

}  // namespace

BENCHMARK_MAIN();
