// String slice searches and integer parsing against the standard library.
//
// Find: a 1 MiB haystack of random lower-case letters that holds the needle
// only at its very end, so every search scans the whole text; the argument is
// the needle length. FindShort: a 64-byte header line, the usual size of the
// texts the runtime searches. ParseInt: whole-text parsing of decimal signed
// integers of 1 to N digits (the argument), a quarter of them negative.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/string_slice.h"
#include "bench/bench_random.h"

namespace {

using zvt_bench::Random;

struct FindInput {
  std::string haystack;
  std::string needle;
};

// Adding the length to the seed gives each needle length its own letters, the same on every run.
FindInput makeFindInput(size_t needleLength) {
  Random random{0x9E3779B97F4A7C15ull + needleLength};
  FindInput input;
  input.haystack.resize(1 << 20);
  for (char& c : input.haystack) c = static_cast<char>('a' + random.next() % 26);
  input.needle.resize(needleLength);
  for (char& c : input.needle) c = static_cast<char>('a' + random.next() % 26);
  // Place the needle at the end, then break every earlier occurrence.
  const size_t tail = input.haystack.size() - needleLength;
  input.haystack.replace(tail, needleLength, input.needle);
  // Each pass changes the first letter of the earliest match. The search restarts at 0 because a
  // change can complete a new match further left: with needle "ab", "aab" becomes "abb", which now
  // matches at 0. Only positions before tail are edited, so the copy at the end stays whole and
  // the loop stops when the search reaches it.
  for (size_t at = std::string_view(input.haystack).find(input.needle); at < tail;
       at = std::string_view(input.haystack).find(input.needle)) {
    char& first = input.haystack[at];
    // Moves to the next letter, with 'z' wrapping to 'a', so the text stays lower-case and this
    // position no longer starts a match.
    first = static_cast<char>('a' + (first - 'a' + 1) % 26);
  }
  return input;
}

// The first call builds all three inputs, and both Find benchmarks then share them. Any length
// other than 2 or 8 gets the 64-letter input, so a new benchmark argument needs its own entry
// here.
const FindInput& findInput(size_t needleLength) {
  static FindInput inputs[3] = {makeFindInput(2), makeFindInput(8), makeFindInput(64)};
  return needleLength == 2 ? inputs[0] : needleLength == 8 ? inputs[1] : inputs[2];
}

void BM_FindZvt(benchmark::State& state) {
  const FindInput& input = findInput(static_cast<size_t>(state.range(0)));
  const ZVT::StringSlice haystack(input.haystack);
  const ZVT::StringSlice needle(input.needle);
  for (auto _ : state) {
    // Makes the compiler assume the text may have changed, so it cannot search once and reuse the
    // answer in later iterations.
    benchmark::DoNotOptimize(haystack.data());
    uint64_t at = haystack.find(needle, 0);
    benchmark::DoNotOptimize(at);
  }
  // Counting the whole haystack is right because the sole match is at its end: a 64-letter needle
  // is found at 1,048,512 of 1,048,576.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.haystack.size()));
}

void BM_FindRefStringView(benchmark::State& state) {
  const FindInput& input = findInput(static_cast<size_t>(state.range(0)));
  const std::string_view haystack(input.haystack);
  const std::string_view needle(input.needle);
  for (auto _ : state) {
    benchmark::DoNotOptimize(haystack.data());
    size_t at = haystack.find(needle, 0);
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.haystack.size()));
}

constexpr std::string_view kHeaderLine =
    "Content-Type: application/x-protobuf; charset=utf-8; q=0.875\r\n\r\n";
// Guards the length when the line is edited. In it "charset=" starts at 38 and the first "\r\n" at
// 60, so both searches succeed well into the text.
static_assert(kHeaderLine.size() == 64);

void BM_FindShortZvt(benchmark::State& state) {
  ZVT::StringSlice line(kHeaderLine);
  for (auto _ : state) {
    // Hides the constant line from the optimiser, which could otherwise work out both positions at
    // compile time.
    benchmark::DoNotOptimize(line);
    uint64_t a = line.find(ZVT::StringSlice("charset="), 0);
    uint64_t b = line.find(ZVT::StringSlice("\r\n"), 0);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_FindShortRefStringView(benchmark::State& state) {
  std::string_view line(kHeaderLine);
  for (auto _ : state) {
    benchmark::DoNotOptimize(line);
    size_t a = line.find("charset=", 0);
    size_t b = line.find("\r\n", 0);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// Fills the list for maxDigits on first use, an empty list meaning not yet built, and returns the
// same list afterwards. maxDigits must be 1 to 19: it indexes the 20 lists and divides the draw
// for the length.
const std::vector<std::string>& integerTexts(int maxDigits) {
  static std::vector<std::string> texts[20];
  std::vector<std::string>& out = texts[maxDigits];
  if (out.empty()) {
    Random random{12345u + static_cast<uint64_t>(maxDigits)};
    for (int i = 0; i < 4096; ++i) {
      const int digits = 1 + static_cast<int>(random.next() % static_cast<uint64_t>(maxDigits));
      std::string text = random.next() % 4 == 0 ? "-" : "";
      // The first digit is 1 to 9, so there are no leading zeros and the text has exactly the
      // drawn number of digits.
      text += static_cast<char>('1' + random.next() % 9);
      for (int d = 1; d < digits; ++d) text += static_cast<char>('0' + random.next() % 10);
      out.push_back(text);
    }
  }
  return out;
}

void BM_ParseIntZvt(benchmark::State& state) {
  const std::vector<std::string>& texts = integerTexts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& text : texts) {
      int64_t value = 0;
      // Only a successful parse adds to the sum, though each text counts as an item.
      if (ZVT::parseSignedInteger(ZVT::StringSlice(text), 10, value)) sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_ParseIntRefFromChars(benchmark::State& state) {
  const std::vector<std::string>& texts = integerTexts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& text : texts) {
      int64_t value = 0;
      const char* end = text.data() + text.size();
      auto [ptr, error] = std::from_chars(text.data(), end, value, 10);
      // from_chars accepts a valid prefix, so the end check is what demands the whole text. A
      // 19-digit text above the int64_t maximum, such as 9999999999999999999, gives an error and
      // adds nothing.
      if (error == std::errc() && ptr == end) sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

}  // namespace

// The arguments must be the lengths that findInput prepares.
BENCHMARK(BM_FindZvt)->Name("Find/zvt")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(BM_FindRefStringView)->Name("Find/ref_string_view")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(BM_FindShortZvt)->Name("FindShort/zvt");
BENCHMARK(BM_FindShortRefStringView)->Name("FindShort/ref_string_view");
// The argument is the greatest digit count; 19 is the length of the largest int64_t.
BENCHMARK(BM_ParseIntZvt)->Name("ParseInt/zvt")->Arg(4)->Arg(19);
BENCHMARK(BM_ParseIntRefFromChars)->Name("ParseInt/ref_from_chars")->Arg(4)->Arg(19);

BENCHMARK_MAIN();
