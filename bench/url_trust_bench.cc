// URL trust and redaction against libcurl's URL parser.
//
// 100,000 URLs of the mix the HTTP client sees: the maker's service hosts
// over https and http, content-delivery bytes URLs, CDN asset hosts with
// signed queries, outside hosts and payment pages; two to four path
// segments, most with a query (some with an API key or a signature), a few
// with a fragment. Ours: one parse of the text, the facade's trust check
// and the reporting redaction of the parsed URL. The reference:
// curl_url_set of the whole URL into one reused CURLU handle, the parse
// alone.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/global_state.h"
#include "base/runtime/url.h"
#include "bench/bench_random.h"
#include "net/http/request/url_redaction.h"
#include "net/http/request/url_trust.h"

namespace {

constexpr size_t kCount = 100000;

using zvt_bench::Random;

const char* pick(Random& random, const std::vector<const char*>& from) {
  return from[random.next() % from.size()];
}

const std::vector<std::string>& urls() {
  static const std::vector<std::string> list = [] {
    Random random{0xD1B54A32D192ED03ull};
    const std::vector<const char*> prefixes = {"https://apis.zorvat.com",
                                               "https://www.zorvat.com",
                                               "http://www.zorvat.com",
                                               "https://catalog.zorvat.com",
                                               "https://contentdelivery.zorvat.com/v1/bytes",
                                               "https://t3.zvtcdn.com",
                                               "https://c0.zvtcdn-partner.cn",
                                               "https://thumbnails.zorvat.vn:8443",
                                               "https://www.outside.example",
                                               "https://cdn.partner.example",
                                               "https://checkout.payments.example"};
    const std::vector<const char*> segments = {"v1",     "v2",    "users",  "games",
                                               "assets", "42",    "batch",  "1234567890",
                                               "hash",   "thumb", "upload", "settings"};
    const std::vector<const char*> queries = {"",
                                              "apikey=0123456789abcdef&limit=10",
                                              "limit=100&cursor=abcDEF123",
                                              "sig=c2lnbmF0dXJl&Expires=1700000000&version=2",
                                              "accesskey=k3y&universeIds=1%2C2%2C3",
                                              "q=hello+world"};
    std::vector<std::string> out;
    out.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      std::string url = pick(random, prefixes);
      const int depth = 2 + random.next() % 3;
      for (int d = 0; d < depth; ++d) {
        url += '/';
        url += pick(random, segments);
      }
      const std::string query = pick(random, queries);
      if (!query.empty()) url += "?" + query;
      if (random.next() % 10 == 0) url += "#top";
      out.push_back(std::move(url));
    }
    return out;
  }();
  return list;
}

void BM_TrustAndRedact(benchmark::State& state) {
  ZVT::GlobalState::setBaseUrl("https://www.zorvat.com");
  const auto& list = urls();
  size_t trusted = 0;
  for (auto _ : state) {
    for (const std::string& text : list) {
      const ZVT::Url url(text);
      trusted += ZVT::Http::trustCheck(url, text, false, false, false);
      std::string redacted = ZVT::Http::redactUrl(url);
      benchmark::DoNotOptimize(redacted.data());
    }
  }
  benchmark::DoNotOptimize(trusted);
  state.SetItemsProcessed(state.iterations() * list.size());
}

void BM_ParseRefCurl(benchmark::State& state) {
  const auto& list = urls();
  CURLU* handle = curl_url();
  for (auto _ : state) {
    for (const std::string& text : list) {
      const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
      benchmark::DoNotOptimize(rc);
    }
  }
  curl_url_cleanup(handle);
  state.SetItemsProcessed(state.iterations() * list.size());
}

}  // namespace

BENCHMARK(BM_TrustAndRedact)->Name("UrlTrust/zvt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRefCurl)->Name("UrlTrust/ref_curl_url")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
