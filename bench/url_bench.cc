// URL parsing and percent-encoding against libcurl.
//
// Parse: 100,000 URLs of the shapes the HTTP client sends (https, a few
// service hosts, two to five path segments, half with a query, some with a
// port or a fragment), each parsed into its parts: a fresh ZVT::Url against
// curl_url_set of the whole URL into one reused CURLU handle.
// Encode: 100,000 query values (words, blanks, punctuation, UTF-8), each
// percent-encoded into a new text: the strict and the query encoder against
// curl_easy_escape (whose result is freed with curl_free).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/url.h"
#include "bench/bench_random.h"

namespace {

// One benchmark iteration walks a list of this length, so the reported time is for the whole list,
// not for one item.
constexpr size_t kCount = 100000;

using zvt_bench::Random;

// The remainder turns one draw into an index: with five entries, a draw of 12 picks index 2. The
// list must not be empty, as the remainder by zero is undefined. Every call uses up one draw, so
// adding or reordering calls changes the texts built after it.
const char* pick(Random& random, const std::vector<const char*>& from) {
  return from[random.next() % from.size()];
}

// Built on the first call and kept for the process. The benchmarks call this before their timed
// loops, so building is not measured, and both parsers get the same texts.
const std::vector<std::string>& urls() {
  static const std::vector<std::string> list = [] {
    Random random{0x2545F4914F6CDD1Dull};
    const std::vector<const char*> hosts = {
        "apis.example.test", "www.example.test", "contentdelivery.example.test",
        "ephemeralcounters.api.example.test", "thumbnails.example.test:8443"};
    const std::vector<const char*> segments = {
        "v1", "v2",         "users",    "games", "assets", "batch", "item-configuration",
        "42", "1234567890", "settings", "upload"};
    const std::vector<const char*> queries = {"id=17", "limit=100&cursor=abcDEF123",
                                              "sortOrder=Asc&limit=10", "universeIds=1%2C2%2C3",
                                              "q=hello+world"};
    std::vector<std::string> out;
    out.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      std::string url = "https://";
      url += pick(random, hosts);
      // The remainder is 0 to 3, which gives two to five segments.
      const int depth = 2 + random.next() % 4;
      for (int d = 0; d < depth; ++d) {
        url += '/';
        url += pick(random, segments);
      }
      if (random.next() % 2) {
        url += '?';
        url += pick(random, queries);
      }
      // The fragment has to come last: a '?' after '#' would belong to the fragment and not start
      // a query.
      if (random.next() % 10 == 0) url += "#top";
      out.push_back(std::move(url));
    }
    return out;
  }();
  return list;
}

const std::vector<std::string>& values() {
  static const std::vector<std::string> list = [] {
    Random random{0x9E3779B97F4A7C15ull};
    // The hex escapes are UTF-8 bytes, two for the accented letter and three for the currency
    // sign. "~tilde", "v1.2.3" and "user_name" hold only unreserved characters, so the mix has
    // both text that can stay as it is and text that needs escaping.
    const std::vector<const char*> words = {"hello",   "world",       "Zorvat", "a b",
                                            "x=1&y=2", "caf\xc3\xa9", "50%",    "path/to/thing",
                                            "v1.2.3",  "user_name",   "~tilde", "\xe2\x82\xac"};
    std::vector<std::string> out;
    out.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      std::string value;
      const int n = 1 + random.next() % 4;
      for (int w = 0; w < n; ++w) {
        // No blank before the first word: "a b" and "50%" become "a b 50%".
        if (w) value += ' ';
        value += pick(random, words);
      }
      out.push_back(std::move(value));
    }
    return out;
  }();
  return list;
}

void BM_ParseZvt(benchmark::State& state) {
  const auto& list = urls();
  for (auto _ : state) {
    for (const std::string& text : list) {
      ZVT::Url url(text);
      // Handing over the host's pointer keeps the compiler from dropping a parse whose result is
      // otherwise unused.
      benchmark::DoNotOptimize(url.host().data());
    }
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}

void BM_ParseRefCurl(benchmark::State& state) {
  const auto& list = urls();
  CURLU* handle = curl_url();
  for (auto _ : state) {
    for (const std::string& text : list) {
      // Each text is an absolute URL, so it replaces what the handle held from the previous one
      // instead of being resolved against it.
      const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
      benchmark::DoNotOptimize(rc);
    }
  }
  curl_url_cleanup(handle);
  state.SetItemsProcessed(state.iterations() * list.size());
}

void BM_EncodeStrict(benchmark::State& state) {
  const auto& list = values();
  for (auto _ : state) {
    for (const std::string& value : list) {
      std::string encoded = ZVT::Url::encodeStrict(value);
      benchmark::DoNotOptimize(encoded.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}

void BM_EncodeQuery(benchmark::State& state) {
  const auto& list = values();
  for (auto _ : state) {
    for (const std::string& value : list) {
      std::string encoded = ZVT::Url::encodeQueryComponent(value);
      benchmark::DoNotOptimize(encoded.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}

void BM_EncodeRefCurl(benchmark::State& state) {
  const auto& list = values();
  for (auto _ : state) {
    for (const std::string& value : list) {
      // A length of 0 would make curl call strlen, but each value has at least one word. The
      // longest possible is 55 bytes (four words of 13 and three blanks), so the cast to int loses
      // nothing.
      char* encoded = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
      benchmark::DoNotOptimize(encoded);
      // Freed inside the timed loop, just as the other encoders' strings are destroyed there, so
      // both sides pay for releasing the result.
      curl_free(encoded);
    }
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}

}  // namespace

BENCHMARK(BM_ParseZvt)->Name("UrlParse/zvt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRefCurl)->Name("UrlParse/ref_curl_url")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStrict)->Name("UrlEncode/zvt_strict")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQuery)->Name("UrlEncode/zvt_query")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRefCurl)->Name("UrlEncode/ref_curl_easy_escape")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
