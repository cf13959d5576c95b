// The string converters against the standard library.
//
// ParseDouble: 1,024 decimal texts of doubles spread over many magnitudes
// (12 to 20 significant digits, a quarter negative) read back. FormatDouble:
// the same values printed in the converter's "{:.20g}" form. ParseInt64:
// decimal texts of 1 to 19 digits.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/data/string_converters.h"
#include "bench/bench_random.h"

namespace {

using zvt_bench::Random;

constexpr size_t kCount = 1024;

// The constant seed makes each call draw the same sequence, so a converter and its reference work
// on equal values.
std::vector<double> makeDoubles() {
  Random random{0x243F6A8885A308D3ull};
  std::vector<double> values;
  for (size_t i = 0; i < kCount; ++i) {
    // Shifting right by 11 leaves at most 53 bits of a 64-bit draw, which a double holds exactly,
    // and dividing by 2^53 puts the mantissa in [0, 1).
    const double mantissa = static_cast<double>(random.next() >> 11) / 9007199254740992.0;
    // The exponent runs from -40 to 39: a draw of 85 leaves 5 and gives -35.
    const int exponent = static_cast<int>(random.next() % 80) - 40;
    values.push_back((i % 4 == 0 ? -1 : 1) * mantissa * std::pow(10.0, exponent));
  }
  return values;
}

std::vector<std::string> makeDoubleTexts() {
  std::vector<std::string> texts;
  Random random{0x13198A2E03707344ull};
  for (double v : makeDoubles()) {
    const int digits = 12 + static_cast<int>(random.next() % 9);
    // The inner braces take digits as the precision. The g form drops trailing zeros and switches
    // to an exponent for very small or large values, so the parsers meet both plain and scientific
    // notation.
    texts.push_back(fmt::format("{:.{}g}", v, digits));
  }
  return texts;
}

std::vector<std::string> makeIntTexts() {
  Random random{0xA4093822299F31D0ull};
  std::vector<std::string> texts;
  for (size_t i = 0; i < kCount; ++i) {
    const int digits = 1 + static_cast<int>(random.next() % 19);
    // The remainder caps the digit count but does not fix it: with digits at 3 the value lies in 0
    // to 999, so the text may be as short as "7".
    int64_t v = static_cast<int64_t>(random.next() % static_cast<uint64_t>(std::pow(10.0, digits)));
    if (i % 4 == 0) v = -v;
    texts.push_back(std::to_string(v));
  }
  return texts;
}

// The texts are made before the loop, so only parsing is timed. One iteration parses the whole
// set, hence the item count of iterations times texts.
void ParseDouble_ours(benchmark::State& state) {
  const std::vector<std::string> texts = makeDoubleTexts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      double v = 0;
      // Both the returned result and the parsed value are kept alive, or the compiler could drop
      // part of the work.
      benchmark::DoNotOptimize(ZVT::StringConverter<double>::fromString(t, v));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(ParseDouble_ours)->Name("ParseDouble/ours");

void ParseDouble_ref_strtod(benchmark::State& state) {
  const std::vector<std::string> texts = makeDoubleTexts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      // strtod takes no length and stops at the terminating null, hence c_str(); end receives the
      // place where it stopped.
      char* end = nullptr;
      benchmark::DoNotOptimize(std::strtod(t.c_str(), &end));
      benchmark::DoNotOptimize(end);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(ParseDouble_ref_strtod)->Name("ParseDouble/ref_strtod");

void FormatDouble_ours(benchmark::State& state) {
  const std::vector<double> values = makeDoubles();
  for (auto _ : state) {
    for (double v : values) benchmark::DoNotOptimize(ZVT::StringConverter<double>::toString(v));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(FormatDouble_ours)->Name("FormatDouble/ours");

void FormatDouble_ref_snprintf(benchmark::State& state) {
  const std::vector<double> values = makeDoubles();
  for (auto _ : state) {
    for (double v : values) {
      // The longest "%.20g" text of a double has 27 characters (sign, 20 digits, point, "e-308"),
      // so it fits with its null and n is the full length.
      char buffer[40];
      const int n = std::snprintf(buffer, sizeof buffer, "%.20g", v);
      // Building the string charges the reference for an owned result, not just for the digits in
      // the stack buffer.
      benchmark::DoNotOptimize(std::string(buffer, static_cast<size_t>(n)));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(FormatDouble_ref_snprintf)->Name("FormatDouble/ref_snprintf");

void ParseInt64_ours(benchmark::State& state) {
  const std::vector<std::string> texts = makeIntTexts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      int64_t v = 0;
      benchmark::DoNotOptimize(ZVT::StringConverter<int64_t>::fromString(t, v));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(ParseInt64_ours)->Name("ParseInt64/ours");

void ParseInt64_ref_from_chars(benchmark::State& state) {
  const std::vector<std::string> texts = makeIntTexts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      int64_t v = 0;
      // from_chars works on a pointer range and needs no terminating null, unlike strtod above.
      const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      benchmark::DoNotOptimize(r.ptr);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(ParseInt64_ref_from_chars)->Name("ParseInt64/ref_from_chars");

}  // namespace

BENCHMARK_MAIN();
