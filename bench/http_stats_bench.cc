// The HTTP client's statistics store against keeping the records alone.
//
// 1,000 request records per round, filled as the completion dispatch fills
// them (log URL, final URL, addresses, network type, CDN headers, method,
// asset type, texts), of the mix the client sees: platform, CDN and outside
// hosts, successes, cache hits, HTTP and transport failures, aborts, known
// and unknown asset types, a few persistence calls. Ours: recordRequest of
// each record (classification, counters in the window and the totals, the
// record's copy kept in the window), then a forced report that hands the
// window over and drops it. The reference: push_back of each record's copy
// into a std::vector, then clear, which is what the store must do at the
// least.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/global_state.h"
#include "bench/bench_random.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/request/http_error.h"

namespace {

constexpr size_t kRecords = 1000;

using zvt_bench::Random;

const char* pick(Random& random, const std::vector<const char*>& from) {
  return from[random.next() % from.size()];
}

const std::vector<ZVT::HttpRequestStatsRecord>& records() {
  static const std::vector<ZVT::HttpRequestStatsRecord> list = [] {
    Random random{0x9E3779B97F4A7C15ull};
    const std::vector<const char*> hosts = {
        "https://apis.zorvat.com",     "https://www.zorvat.com", "https://catalog.zorvat.com",
        "https://t3.zvtcdn.com",       "https://c0.zvtcdn.com",  "https://c5.zvtcdn.com",
        "https://www.outside.example", "https://apis.zorvat.com"};
    const std::vector<const char*> paths = {
        "/v1/users/1234567890/settings?limit=10&cursor=<redacted>",
        "/hash/5f1c0e2a9b7d3c4e8f6a1b2c3d4e5f60",
        "/persistence",
        "/v2/games/42/assets?version=3",
        "/marketplace",
        "/v1/batch"};
    const std::vector<const char*> assetTypes = {"",      "Image",       "Mesh", "Audio",
                                                 "Video", "TexturePack", "Lua",  "CustomThing"};
    std::vector<ZVT::HttpRequestStatsRecord> out;
    out.reserve(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
      ZVT::HttpRequestStatsRecord r;
      r.url = std::string(pick(random, hosts)) + pick(random, paths);
      r.finalUrl = r.url;
      r.method = random.next() % 5 == 0 ? "POST" : "GET";
      r.assetType = pick(random, assetTypes);
      r.remoteAddress = "203.0.113.17";
      r.attemptedAddresses = "203.0.113.17,2001:db8::17";
      r.networkType = "WiFi";
      r.httpVersionUsedName = "HTTP/2";
      r.httpVersionRequestedName = "HTTP/2";
      r.totalTimeMs = 5.0 + static_cast<double>(random.next() % 400);
      r.transferSeconds = r.totalTimeMs / 1000.0;
      r.dnsSeconds = 0.001;
      r.firstByteSeconds = 0.02;
      r.cachePolicy = static_cast<int32_t>(random.next() % 3);
      r.minCacheCheckVersion = static_cast<int32_t>(random.next() % 4) - 1;
      r.requestBytes = r.method == "POST" ? 512 : 0;
      r.kind = random.next() % 10 == 0 ? 23 : 0;
      r.external = r.url.find("outside") != std::string::npos;
      r.retryAllowed = true;
      r.priority = 1.0f;
      const uint64_t outcome = random.next() % 20;
      if (outcome < 15) {
        r.succeeded = true;
        r.status = 200;
        r.errorText = "No error";
        r.responseBytes = static_cast<int64_t>(200 + random.next() % 50000);
        r.fromCache = r.cachePolicy != 0 && random.next() % 3 == 0;
        r.cdnProvider = "provider-a";
        r.edge = "edge-fra";
        r.region = "eu-central";
        r.machineId = "m-0042";
        r.origin = "origin-1";
      } else if (outcome < 18) {
        r.status = outcome == 15 ? 503 : 404;
        r.errorText = outcome == 15 ? "Service Unavailable" : "Not Found";
        r.failureBody = "{\"errors\":[{\"code\":0,\"message\":\"NotFound\"}]}";
        r.retryWaitSeconds = outcome == 15 ? 1.0 : 0.0;
      } else if (outcome == 18) {
        r.error = static_cast<int32_t>(ZVT::HttpError::DnsResolve);
        r.errorText = "DnsResolve";
        r.errorDetails = "curlCode:6, curlMsg:Couldn't resolve host name";
      } else {
        r.error = static_cast<int32_t>(ZVT::HttpError::Aborted);
        r.errorText = "Aborted";
      }
      out.push_back(std::move(r));
    }
    return out;
  }();
  return list;
}

void BM_RecordRequest(benchmark::State& state) {
  ZVT::GlobalState::setBaseUrl("https://www.zorvat.com");
  const auto& list = records();
  ZVT::HttpClientStats stats;
  for (auto _ : state) {
    for (const ZVT::HttpRequestStatsRecord& record : list) stats.recordRequest(record);
    stats.reportNow();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void BM_RecordRefVector(benchmark::State& state) {
  const auto& list = records();
  std::vector<ZVT::HttpRequestStatsRecord> kept;
  for (auto _ : state) {
    for (const ZVT::HttpRequestStatsRecord& record : list) kept.push_back(record);
    benchmark::DoNotOptimize(kept.data());
    // The store hands a fresh window over at each report: start empty too.
    std::vector<ZVT::HttpRequestStatsRecord>().swap(kept);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

}  // namespace

BENCHMARK(BM_RecordRequest)->Name("HttpStatsRecord/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordRefVector)
    ->Name("HttpStatsRecord/ref_vector_copy")
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
