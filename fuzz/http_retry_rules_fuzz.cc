// Feeds outside text through the retry override rules and the endpoint
// path patterns. Nothing may crash, and the answers must hold together:
// the same rule string gives the same policies, applying it again changes
// nothing, every policy answers its delay and maximum, a pattern generated
// from a path that starts with "/" matches that path.
//
// Input: the first byte sets the prefix wildcard flag and picks a status
// code; the rest, up to the first newline, is the rule string; after it come
// lines of path and pattern pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/flags/flags_loaded.h"
#include "net/http/request/endpoint_pattern.h"
#include "net/http/request/retry_policy.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkSame(const ZVT::RetryPolicyOverrides::PolicyPointer& a,
               const ZVT::RetryPolicyOverrides::PolicyPointer& b) {
  check((a == nullptr) == (b == nullptr));
  if (a == nullptr) return;
  check(a->getConfiguredMaxRetries() == b->getConfiguredMaxRetries());
  const double ia = a->getInterval();
  const double ib = b->getInterval();
  check(ia == ib);
  for (int32_t attempt = 1; attempt <= 3; ++attempt) {
    const double da = a->getDelay(attempt);
    const double db = b->getDelay(attempt);
    check(da == db || (da != da && db != db));
  }
  a->getMaxRetries();
}

// A code the rules name, so that lookups reach their tables: the first run
// of up to three digits, else one of the usual ones.
int32_t codeFrom(std::string_view rules, uint8_t pick) {
  const size_t start = rules.find_first_of("0123456789");
  if (start != std::string_view::npos && pick % 2 == 0) {
    int32_t code = 0;
    for (size_t i = start; i < rules.size() && i < start + 3 && rules[i] >= '0' && rules[i] <= '9';
         ++i)
      code = code * 10 + (rules[i] - '0');
    return code;
  }
  static constexpr int32_t kCodes[] = {429, 503, 500, 599, 1};
  return kCodes[pick % 5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Flag::setFlagsLoaded();
  DFFlag::EnableHttpThrottlingPrefixWildcard.word = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = input.find('\n');
  const std::string_view rules = input.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  ZVT::RetryPolicyOverrides overrides;
  overrides.setRules(rules);
  check(overrides.getRuleString() == rules);
  ZVT::RetryPolicyOverrides twin;
  twin.setRules(rules);

  const int32_t code = codeFrom(rules, data[0] >> 1);
  // URLs whose host and path the rules may name: a piece of the rules
  // themselves, and the pattern lines.
  const std::string urls[] = {
      "https://api.example.test/v1/items/7",
      "https://" + std::string(rules.substr(rules.size() / 2)),
      "http://" + std::string(rest.substr(0, 64)),
  };
  static constexpr std::string_view kMethods[] = {"GET", "POST", ""};
  for (const std::string& url : urls) {
    for (std::string_view method : kMethods) {
      const auto policy = overrides.findPolicy(code, method, url);
      checkSame(policy, twin.findPolicy(code, method, url));
      overrides.setRules(rules);  // the same string: nothing changes
      check(overrides.findPolicy(code, method, url) == policy);
    }
  }
  // Built-in defaults are always back after a rule string.
  check(overrides.findPolicy(429, "GET", urls[0]) != nullptr);
  check(overrides.findPolicy(503, "GET", urls[0]) != nullptr);

  std::string_view lines = rest;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    const size_t tab = line.find('\t');
    const std::string_view path = line.substr(0, tab);
    const std::string_view pattern =
        tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    ZVT::BackPressureThrottling::matchesEndpoint(path, pattern);
    const std::string generated = ZVT::BackPressureThrottling::generateEndpointPattern(path);
    check(!generated.empty() && generated[0] == '/');
    // The text before the first "/" is dropped, so only a path that starts
    // with one is matched by what it gives.
    if (!path.empty() && path[0] == '/')
      check(ZVT::BackPressureThrottling::matchesEndpoint(path, generated));
  }
  return 0;
}
