// HTTP header lookups and retry-rule lookups against what a user would write
// with absl::flat_hash_map.
//
// HeaderFind: one header value, case ignored, from a 30-line response
// header block (the first, the 15th, the last line, or a name that is not
// there). Ours walks the block with findHeaderValue; the reference parses
// the block into an absl::flat_hash_map of views under a case-insensitive
// hash and equality (no copies of the text) and does one find.
//
// RetryFind: the retry policy for a 503 to a GET, when 1, 100 or 1,000
// endpoint rules name the request's host and the request matches the last
// of them, so the whole list is walked. Ours is findPolicy on the URL text
// (the URL parsed, the host looked up, the endpoint patterns matched, the
// shared policy handed out); the reference takes the host out of the URL
// text with two searches and does one absl::flat_hash_map lookup by host,
// handing out the same shared policy.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/request/header_text.h"
#include "net/http/request/retry_policy.h"

namespace {

// --- Header lookup ---------------------------------------------------------------

const std::string& headerBlock() {
  static const std::string block = [] {
    const char* lines[] = {
        "Date: Tue, 17 Dec 2024 10:00:00 GMT",
        "Content-Type: application/json; charset=utf-8",
        "Content-Length: 1832",
        "Connection: keep-alive",
        "Cache-Control: no-cache, no-store, must-revalidate",
        "Pragma: no-cache",
        "Expires: -1",
        "Vary: Accept-Encoding",
        "Strict-Transport-Security: max-age=3600",
        "X-Frame-Options: SAMEORIGIN",
        "X-Content-Type-Options: nosniff",
        "Access-Control-Allow-Credentials: true",
        "Access-Control-Allow-Origin: https://www.example.test",
        "Access-Control-Expose-Headers: X-CSRF-TOKEN, Retry-After",
        "X-Request-Id: 6f1c2b7e-93a4-4d1e-8c55-0a3f9e2d71b4",
        "Server: frontend",
        "Set-Cookie: session=abc123; path=/; secure; HttpOnly",
        "Set-Cookie: tracking=xyz; path=/; expires=Wed, 18 Dec 2024 10:00:00 GMT",
        "ETag: \"33a64df551425fcc55e4d42a148795d9f25f89d4\"",
        "Last-Modified: Mon, 16 Dec 2024 09:00:00 GMT",
        "Age: 12",
        "Via: 1.1 edge-cache",
        "X-Cache: MISS",
        "X-Served-By: cache-ams21",
        "X-Timer: S1702800000.000000,VS0,VE42",
        "Content-Encoding: gzip",
        "Alt-Svc: h3=\":443\"; ma=86400",
        "Retry-After: 120",
        "X-Ratelimit-Remaining: 99",
        "Report-To: {\"group\":\"default\",\"max_age\":31536000}",
    };
    std::string out;
    for (const char* line : lines) {
      out += line;
      out += "\r\n";
    }
    return out;
  }();
  return block;
}

// Names as a caller writes them, in another case than the block's.
constexpr const char* kHeaderNames[] = {"date", "x-request-id", "report-to", "x-missing-header"};

unsigned char lowerAscii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

struct CaseInsensitiveHash {
  size_t operator()(std::string_view text) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the lower-cased bytes
    for (char c : text) h = (h ^ lowerAscii(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct CaseInsensitiveEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
  }
};

void BM_HeaderFindOurs(benchmark::State& state) {
  const std::string& block = headerBlock();
  const std::string_view name = kHeaderNames[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.data());
    const std::string_view value = ZVT::Http::findHeaderValue(block, name);
    benchmark::DoNotOptimize(value.data());
  }
}

void BM_HeaderFindRef(benchmark::State& state) {
  const std::string& block = headerBlock();
  const std::string_view name = kHeaderNames[state.range(0)];
  using Map = absl::flat_hash_map<std::string_view, std::string_view, CaseInsensitiveHash,
                                  CaseInsensitiveEqual>;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.data());
    Map map;
    map.reserve(32);
    const std::string_view text = block;
    size_t position = 0;
    for (;;) {
      const size_t end = text.find("\r\n", position);
      if (end == std::string_view::npos) break;
      const size_t colon = text.find(':', position);
      if (colon == std::string_view::npos || colon > end) break;
      size_t start = colon + 1;
      while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
      // The first line of a name wins, as with findHeaderValue.
      map.try_emplace(text.substr(position, colon - position), text.substr(start, end - start));
      position = end + 2;
    }
    const auto found = map.find(name);
    std::string_view value;
    if (found != map.end()) value = found->second;
    benchmark::DoNotOptimize(value.data());
  }
}

// --- Retry rule lookup -----------------------------------------------------------

constexpr const char* kHost = "apis.example.test";

std::string ruleString(int64_t count) {
  std::string rules;
  for (int64_t i = 0; i < count; ++i) {
    if (i) rules += '|';
    rules += "503:GET:";
    rules += kHost;
    rules += ":/v1/resource" + std::to_string(i) + "/{id}/items:linear:1:2";
  }
  return rules;
}

std::string requestUrl(int64_t count) {
  return std::string("https://") + kHost + "/v1/resource" + std::to_string(count - 1) +
         "/12345/items?limit=10";
}

void BM_RetryFindOurs(benchmark::State& state) {
  ZVT::RetryPolicyOverrides overrides;
  overrides.setRules(ruleString(state.range(0)));
  const std::string url = requestUrl(state.range(0));
  if (overrides.findPolicy(503, "GET", url) == nullptr) state.SkipWithError("no policy");
  for (auto _ : state) {
    benchmark::DoNotOptimize(url.data());
    std::shared_ptr<ZVT::HttpRetryPolicy> policy = overrides.findPolicy(503, "GET", url);
    benchmark::DoNotOptimize(policy.get());
  }
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return absl::Hash<std::string_view>{}(text); }
};

void BM_RetryFindRef(benchmark::State& state) {
  absl::flat_hash_map<std::string, std::shared_ptr<ZVT::HttpRetryPolicy>, StringHash,
                      std::equal_to<>>
      byHost;
  byHost.emplace(kHost, ZVT::HttpRetryPolicy::create("linear", 2, 1));
  const std::string url = requestUrl(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(url.data());
    const std::string_view text = url;
    const size_t scheme = text.find("://");
    std::string_view host = scheme == std::string_view::npos ? text : text.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    std::shared_ptr<ZVT::HttpRetryPolicy> policy;
    const auto found = byHost.find(host);
    if (found != byHost.end()) policy = found->second;
    benchmark::DoNotOptimize(policy.get());
  }
}

}  // namespace

BENCHMARK(BM_HeaderFindOurs)->Name("HeaderFind/ours")->DenseRange(0, 3);
BENCHMARK(BM_HeaderFindRef)->Name("HeaderFind/ref_absl_parse_find")->DenseRange(0, 3);
BENCHMARK(BM_RetryFindOurs)->Name("RetryFind/ours")->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_RetryFindRef)->Name("RetryFind/ref_absl")->Arg(1)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
