#include "net/http/request/retry_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"

namespace ZVT {
namespace {

using Policy = std::shared_ptr<HttpRetryPolicy>;

using FLog::testing::ScopedInt;

double delayOf(const RetryPolicyOverrides& overrides, int32_t code, const char* method,
               const char* url);

std::vector<double> delays(const Policy& policy, int count) {
  std::vector<double> out;
  for (int n = 1; n <= count; ++n) out.push_back(policy->getDelay(n));
  return out;
}

// --- Policies --------------------------------------------------------------------

TEST(RetryPolicy, ExponentialWaitsBasePowers) {
  const Policy byFlag = HttpRetryPolicy::create("exponential", -1, -1);
  EXPECT_EQ(delays(byFlag, 4), (std::vector<double>{2, 2, 4, 8}));
  EXPECT_EQ(byFlag->getDelay(0), 2);  // attempts below 2 wait like the second
  const Policy base3 = HttpRetryPolicy::create("exponential", 2, 3);
  EXPECT_EQ(delays(base3, 4), (std::vector<double>{3, 3, 9, 27}));
  EXPECT_EQ(base3->getMaxRetries(), 2);
}

TEST(RetryPolicy, LinearWaitsTheIntervalEveryTime) {
  EXPECT_EQ(delays(HttpRetryPolicy::create("linear", 3, 5), 4), (std::vector<double>{5, 5, 5, 5}));
  EXPECT_EQ(delays(HttpRetryPolicy::create("linear", 3, -1), 2), (std::vector<double>{1, 1}));
  // Only exactly -1 means the default; another negative value is kept.
  EXPECT_EQ(HttpRetryPolicy::create("linear", 3, -2)->getDelay(1), -2);
  EXPECT_EQ(HttpRetryPolicy::create("linear", 3, 0.25)->getDelay(7), 0.25);
}

TEST(RetryPolicy, NoneAndUnknownStrategies) {
  FLog::testing::LogCapture capture;
  for (const char* strategy : {"none", "Linear", "", "EXPONENTIAL", "linear "}) {
    SCOPED_TRACE(strategy);
    const Policy policy = HttpRetryPolicy::create(strategy, 5, 5);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->getMaxRetries(), 0);
    EXPECT_EQ(policy->getDelay(1), -1);
    EXPECT_EQ(policy->getInterval(), -1);
  }
  EXPECT_FALSE(capture.contains("Unknown retry strategy 'none'"));
  EXPECT_TRUE(
      capture.contains("[FLog::Error] RetryPolicyOverrides: Unknown retry strategy 'Linear'"));
  EXPECT_TRUE(capture.contains("[FLog::Error] RetryPolicyOverrides: Unknown retry strategy ''"));
  EXPECT_EQ(capture.count("Unknown retry strategy"), 4u);
}

TEST(RetryPolicy, FlagDefaultsAreReadAtUse) {
  const Policy exponential = HttpRetryPolicy::create("exponential", -1, -1);
  const Policy linear = HttpRetryPolicy::create("linear", -1, -1);
  EXPECT_EQ(exponential->getMaxRetries(), 1);
  {
    ScopedInt max(DFInt::HttpMaxRetries, 4);
    ScopedInt base(DFInt::HttpExponetialRetryBaseInterval, 3);
    ScopedInt start(DFInt::HttpLinearRetryStartingInterval, 7);
    EXPECT_EQ(exponential->getMaxRetries(), 4);
    EXPECT_EQ(linear->getMaxRetries(), 4);
    EXPECT_EQ(delays(exponential, 3), (std::vector<double>{3, 3, 9}));
    EXPECT_EQ(linear->getDelay(2), 7);
  }
  EXPECT_EQ(exponential->getDelay(3), 4);
  EXPECT_EQ(linear->getDelay(2), 1);
  EXPECT_EQ(exponential->getConfiguredMaxRetries(), -1);
}

TEST(RetryPolicy, EmptyDelayFunctionThrows) {
  struct Bare : HttpRetryPolicy {
    Bare() : HttpRetryPolicy(-1, 0, nullptr) {}
  };
  Bare bare;
  EXPECT_THROW(bare.getDelay(1), std::bad_function_call);
}

// --- Rule parsing --------------------------------------------------------------

TEST(RetryOverrides, BuiltInDefaults) {
  RetryPolicyOverrides overrides;
  EXPECT_EQ(overrides.getRuleString(), "");
  for (int32_t code : {429, 503}) {
    const Policy policy = overrides.findPolicy(code, "GET", "https://api.example.test/x");
    ASSERT_NE(policy, nullptr) << code;
    EXPECT_EQ(policy->getMaxRetries(), 1);
    EXPECT_EQ(delays(policy, 3), (std::vector<double>{2, 2, 4}));
  }
  for (int32_t code : {0, 200, 404, 500, 502, 504})
    EXPECT_EQ(overrides.findPolicy(code, "GET", "https://api.example.test/x"), nullptr) << code;
  // The empty string on a fresh object changes nothing.
  const Policy before = overrides.findPolicy(429, "GET", "");
  overrides.setRules("");
  EXPECT_EQ(overrides.findPolicy(429, "GET", ""), before);
}

TEST(RetryOverrides, SingleCodeRules) {
  RetryPolicyOverrides overrides;
  overrides.setRules("503::::linear:5:3|429::::none:-1:-1|1000::::linear:1:2");
  const Policy p503 = overrides.findPolicy(503, "POST", "https://any.example.test/");
  ASSERT_NE(p503, nullptr);
  EXPECT_EQ(p503->getMaxRetries(), 3);
  EXPECT_EQ(delays(p503, 3), (std::vector<double>{5, 5, 5}));
  // The rule comes before the built-in default, which it replaces.
  const Policy p429 = overrides.findPolicy(429, "GET", "https://any.example.test/");
  ASSERT_NE(p429, nullptr);
  EXPECT_EQ(p429->getMaxRetries(), 0);
  EXPECT_EQ(p429->getDelay(1), -1);
  // Single codes have no upper bound.
  ASSERT_NE(overrides.findPolicy(1000, "GET", ""), nullptr);
  EXPECT_EQ(overrides.findPolicy(1000, "GET", "")->getMaxRetries(), 2);
}

TEST(RetryOverrides, FieldsArePositional) {
  // One ":" too many shifts every field: the strategy is then empty (the
  // none policy, logged), "linear" is read as the interval and 5 as the
  // maximum.
  FLog::testing::LogCapture capture;
  RetryPolicyOverrides overrides;
  overrides.setRules("503:::::linear:5:3");
  const Policy policy = overrides.findPolicy(503, "GET", "");
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->getMaxRetries(), 0);
  EXPECT_EQ(policy->getDelay(1), -1);
  EXPECT_TRUE(capture.contains("[FLog::Error] RetryPolicyOverrides: Unknown retry strategy ''"));
}

TEST(RetryOverrides, FirstRuleForACodeWins) {
  RetryPolicyOverrides overrides;
  overrides.setRules("503::::linear:5:3|503::::linear:9:9");
  EXPECT_EQ(overrides.findPolicy(503, "GET", "")->getDelay(1), 5);
}

TEST(RetryOverrides, NumberFields) {
  struct Case {
    const char* interval;
    const char* maxRetries;
    double expectedInterval;  // -1: the flag's 1 s
    int32_t expectedMax;      // -1: the flag's 1
  };
  const Case cases[] = {
      {"5", "3", 5, 3},           {"2.5s", "3", 2.5, 3},  // the leading number
      {" 3", "3", 3, 3},          {"0x10", "3", 16, 3},
      {"abc", "3", -1, 3},        {"", "", -1, -1},
      {"1e999", "3", -1, 3},  // too large for a double
      {"-1e999", "3", -1, 3},     {"inf", "3", -1, 3},
      {"nan", "3", -1, 3},        {"1e-999", "3", 0, 3},
      {"-7", "3", -7, 3},         {"5", "3x", 5, -1},  // the whole field or nothing
      {"5", " 3", 5, -1},         {"5", "2147483647", 5, 2147483647},
      {"5", "2147483648", 5, -1}, {"5", "-5", 5, -5},
  };
  for (const Case& c : cases) {
    const std::string rule = std::string("503::::linear:") + c.interval + ":" + c.maxRetries;
    SCOPED_TRACE(rule);
    RetryPolicyOverrides overrides;
    overrides.setRules(rule);
    const Policy policy = overrides.findPolicy(503, "GET", "");
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->getInterval(), c.expectedInterval);
    EXPECT_EQ(policy->getConfiguredMaxRetries(), c.expectedMax);
    EXPECT_EQ(policy->getDelay(1), c.expectedInterval == -1 ? 1 : c.expectedInterval);
  }
}

TEST(RetryOverrides, BadRulesAreLoggedAndSkipped) {
  struct Case {
    const char* rule;
    const char* message;
  };
  const Case cases[] = {
      {"429:GET::/x:linear:1:1",
       "[FLog::Error] RetryPolicyOverrides: invalid order of defaults in rule string: "
       "'429:GET::/x:linear:1:1'"},
      {"429::api.example.test::linear:1:1", "invalid order of defaults"},
      {"429:::/x:linear:1:1", "invalid order of defaults"},
      {"0::::linear:1:1",
       "[FLog::Error] RetryPolicyOverrides: invalid single code '0' in rule string: "
       "'0::::linear:1:1'"},
      {"abc::::linear:1:1", "invalid single code 'abc'"},
      {"2147483648::::linear:1:1", "invalid single code '2147483648'"},
      {"0-10::::linear:1:1",
       "[FLog::Error] RetryPolicyOverrides: invalid code range '0-10' in rule string: "
       "'0-10::::linear:1:1'"},
      {"500-600::::linear:1:1", "invalid code range '500-600'"},
      {"600-500:GET:::linear:1:1", "invalid code range '600-500'"},
      {"5x-10::::linear:1:1", "invalid code range '5x-10'"},
      {"1-2-3::::linear:1:1",
       "[FLog::Error] RetryPolicyOverrides: invalid code range vec size 3 in rule string: "
       "'1-2-3::::linear:1:1'"},
      {"-::::linear:1:1", "invalid code range vec size 0"},
      {"::::linear:1:1", "invalid code range vec size 0"},
      {"429::::linear:1",
       "[FLog::Error] RetryPolicyOverrides: insufficient fields 6 in rule string: "
       "'429::::linear:1'"},
      {"429", "insufficient fields 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    FLog::testing::LogCapture capture;
    RetryPolicyOverrides overrides;
    // The good rule after the bad one still applies.
    overrides.setRules(std::string(c.rule) + "|504::::linear:9:9");
    EXPECT_TRUE(capture.contains(c.message));
    EXPECT_EQ(capture.count("[FLog::Error]"), 1u);
    EXPECT_NE(overrides.findPolicy(504, "GET", ""), nullptr);
    // Nothing of the bad rule landed: 429 keeps its built-in default.
    for (int32_t code : {1, 5, 10, 429, 500, 550, 599}) {
      const Policy policy = overrides.findPolicy(code, "GET", "https://api.example.test/x");
      if (code == 429) {
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->getInterval(), -1);
        EXPECT_EQ(policy->getDelay(1), 2);
      } else {
        EXPECT_EQ(policy, nullptr) << code;
      }
    }
  }
}

TEST(RetryOverrides, OddButAcceptedCodeFields) {
  RetryPolicyOverrides overrides;
  // Empty pieces around "-" are dropped: "-502" is the single code 502 and
  // "500--501" the range 500-501.
  overrides.setRules("-502::::linear:2:1|500--501::::linear:3:1|7-::::linear:4:1");
  EXPECT_EQ(overrides.findPolicy(502, "GET", "")->getDelay(1), 2);
  EXPECT_EQ(overrides.findPolicy(500, "GET", "")->getDelay(1), 3);
  EXPECT_EQ(overrides.findPolicy(501, "GET", "")->getDelay(1), 3);
  EXPECT_EQ(overrides.findPolicy(7, "GET", "")->getDelay(1), 4);
  // Text after a seventh ":" is ignored.
  overrides.setRules("503::::linear:5:3:more:text");
  EXPECT_EQ(overrides.findPolicy(503, "GET", "")->getMaxRetries(), 3);
  // Empty rules are skipped.
  overrides.setRules("||503::::linear:6:2||");
  EXPECT_EQ(overrides.findPolicy(503, "GET", "")->getDelay(1), 6);
}

TEST(RetryOverrides, MethodRuleForTheLargestCode) {
  // A single code with a method goes through the range expansion; the
  // largest int32 code must end that loop.
  RetryPolicyOverrides overrides;
  overrides.setRules("2147483647:GET:::linear:3:1");
  EXPECT_EQ(delayOf(overrides, INT32_MAX, "GET", "https://a.example.test/"), 3);
  EXPECT_EQ(delayOf(overrides, INT32_MAX, "POST", "https://a.example.test/"), -100);
}

TEST(RetryOverrides, InvertedRangeIsInsertedButCoversNothing) {
  FLog::testing::ScopedChannel channel(DFLog::HttpRetryOverrides, 6, 3);
  FLog::testing::LogCapture capture;
  RetryPolicyOverrides overrides;
  overrides.setRules("599-500:GET:::linear:1:1|503::::linear:5:3");
  EXPECT_TRUE(capture.contains(
      "[DFLog::HttpRetryOverrides] parsing rule string '599-500:GET:::linear:1:1'"));
  EXPECT_TRUE(capture.contains(
      "[DFLog::HttpRetryOverrides] insert code range: 599-500, strategy: 'linear' interval: "
      "1.000000 max retries: 1, method: 'GET' domain: '', endpoint ''"));
  EXPECT_TRUE(capture.contains(
      "[DFLog::HttpRetryOverrides] insert code: 503, strategy: 'linear' interval: 5.000000 max "
      "retries: 3"));
  EXPECT_EQ(capture.count("[FLog::Error]"), 0u);
  for (int32_t code : {500, 550, 599})
    EXPECT_EQ(overrides.findPolicy(code, "GET", "https://a.example.test/"), nullptr) << code;
  EXPECT_EQ(overrides.findPolicy(503, "GET", "https://a.example.test/")->getDelay(1), 5);
}

// --- Lookup precedence -----------------------------------------------------------

constexpr const char* kItem = "https://api.example.test/v1/items/7";
constexpr const char* kOther = "https://api.example.test/v1/other";
constexpr const char* kElsewhere = "https://cdn.example.test/v1/items/7";

double delayOf(const RetryPolicyOverrides& overrides, int32_t code, const char* method,
               const char* url) {
  const Policy policy = overrides.findPolicy(code, method, url);
  return policy ? policy->getDelay(1) : -100;  // -100: no policy
}

TEST(RetryOverrides, PrecedenceAcrossMethodHostEndpointRangeDefault) {
  RetryPolicyOverrides overrides;
  // Written from the weakest to the strongest, so that no candidate wins by
  // coming first.
  overrides.setRules(
      "503::::linear:50:1|"
      "500-599::::linear:10:1|"
      "503:GET:::linear:20:1|"
      "503:GET:api.example.test::linear:30:1|"
      "503:GET:api.example.test:/v1/items/{id}:linear:40:1");
  struct Case {
    int32_t code;
    const char* method;
    const char* url;
    double delay;
  };
  const Case cases[] = {
      {503, "GET", kItem, 40},                                   // method, host, endpoint
      {503, "GET", "https://API.Example.TEST/v1/items/8/", 40},  // the parsed host and path
      {503, "GET", kOther, 30},                                  // method and host
      {503, "GET", kElsewhere, 20},                              // method alone
      {503, "get", kItem, 10},                                   // methods compare exactly
      {503, "POST", kItem, 10},                                  // code-only range
      {502, "GET", kItem, 10},
      {504, "", "", 10},
      {429, "GET", kItem, 2},     // built-in default
      {404, "GET", kItem, -100},  // nothing
      {600, "GET", kItem, -100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delayOf(overrides, c.code, c.method, c.url), c.delay)
        << c.code << " " << c.method << " " << c.url;
  }

  // Without the range rule the single-code rule is what remains.
  RetryPolicyOverrides single;
  single.setRules("503::::linear:50:1|503:GET:api.example.test:/v1/items/{id}:linear:40:1");
  EXPECT_EQ(delayOf(single, 503, "POST", kItem), 50);
  EXPECT_EQ(delayOf(single, 503, "GET", kOther), 50);
  EXPECT_EQ(delayOf(single, 503, "GET", kItem), 40);
}

TEST(RetryOverrides, HostAndPathAreThoseOfTheParsedUrl) {
  // However the URL is written, the host and the endpoint are matched
  // against its normalised host and path.
  RetryPolicyOverrides overrides;
  overrides.setRules(
      "503:GET:::linear:20:1|"
      "503:GET:api.example.test::linear:30:1|"
      "503:GET:api.example.test:/v1/items/{id}:linear:40:1");
  struct Case {
    const char* url;
    double delay;
  };
  const Case cases[] = {
      {"https://api.example.test/v1/items/8", 40},
      {"https://api.example.test/v1/items/8/", 40},
      {"https://api.example.test/v1/items/8?x=1#f", 40},
      {"https://api.example.test/v1/items/8#f?x", 40},
      {"HTTPS://api.example.test/v1/items/8", 40},
      {"https://api.Example.test/v1/items/8", 40},    // the host lower-cased
      {"https://api%2Eexample.test/v1/items/8", 40},  // an unreserved escape decoded
      {"https://api.example.test/v1/%69tems/8", 40},
      {"https://api.example.test//v1//items/8", 40},      // empty segments dropped
      {"https://api.example.test/./v1/./items/8/.", 40},  // so are "." segments
      {"api.example.test/v1/items/8", 40},                // no scheme: the host comes first
      {"https://api.example.test/v1/items/8/../9", 30},   // ".." stays a segment
      {"https://api.example.test/v1/.items/8", 30},
      {"https://api.example.test/v1/items", 30},
      {"https://api.example.test/v1/items%2F8", 30},  // an escaped "/" is no separator
      {"https://api.example.test", 30},
      {"https://api.example.test/", 30},
      {"https://api.example.test/?x=1", 30},
      {"https://api.example.test?x=1", 20},             // the query is part of the host then
      {"https://api.example.test:443/v1/items/8", 20},  // so is a port
      {"https://other.example.test/v1/items/8", 20},
      {"", 20},
  };
  for (const Case& c : cases) EXPECT_EQ(delayOf(overrides, 503, "GET", c.url), c.delay) << c.url;
}

TEST(RetryOverrides, EachInstanceAnswersWithItsOwnRules) {
  // Lookups on one thread that alternate between instances, and an
  // instance made where another was just destroyed, each see the rules of
  // the instance asked.
  for (int round = 0; round < 3; ++round) {
    auto first = std::make_unique<RetryPolicyOverrides>();
    first->setRules("503::::linear:1:1");
    RetryPolicyOverrides second;
    second.setRules("503::::linear:3:1");
    EXPECT_EQ(delayOf(*first, 503, "GET", kItem), 1);
    EXPECT_EQ(delayOf(second, 503, "GET", kItem), 3);
    EXPECT_EQ(delayOf(*first, 503, "GET", kItem), 1);
    second.setRules("503::::linear:4:1");
    EXPECT_EQ(delayOf(second, 503, "GET", kItem), 4);
    first.reset();
    first = std::make_unique<RetryPolicyOverrides>();
    EXPECT_EQ(delayOf(*first, 503, "GET", kItem), 2);  // the built-in default
    EXPECT_EQ(delayOf(second, 503, "GET", kItem), 4);
  }
}

TEST(RetryOverrides, EndpointsMatchInRuleOrder) {
  RetryPolicyOverrides overrides;
  overrides.setRules(
      "503:GET:api.example.test::linear:1:1|"
      "503:GET:api.example.test:/v1/{a}/{b}:linear:2:1|"
      "503:GET:api.example.test:/v1/items/{id}:linear:3:1");
  // The first matching endpoint wins, even after an empty one.
  EXPECT_EQ(delayOf(overrides, 503, "GET", kItem), 2);
  EXPECT_EQ(delayOf(overrides, 503, "GET", "https://api.example.test/v2/x"), 1);
}

TEST(RetryOverrides, RangesAreTriedInRuleOrder) {
  // Equal ranks keep the first candidate: the range written first.
  RetryPolicyOverrides overrides;
  overrides.setRules("500-599:GET:::linear:1:1|500-510:GET:::linear:2:1");
  EXPECT_EQ(delayOf(overrides, 503, "GET", kItem), 1);
  EXPECT_EQ(delayOf(overrides, 520, "GET", kItem), 1);
  overrides.setRules("500-510:GET:::linear:2:1|500-599:GET:::linear:1:1");
  EXPECT_EQ(delayOf(overrides, 503, "GET", kItem), 2);
  EXPECT_EQ(delayOf(overrides, 520, "GET", kItem), 1);
  // A stronger candidate of a later range beats a weaker earlier one.
  overrides.setRules("500-599:GET:::linear:1:1|503:GET:api.example.test::linear:2:1");
  EXPECT_EQ(delayOf(overrides, 503, "GET", kItem), 2);
  // Code-only ranges: the first again.
  overrides.setRules("500-599::::linear:1:1|501-503::::linear:2:1");
  EXPECT_EQ(delayOf(overrides, 503, "POST", kItem), 1);
}

TEST(RetryOverrides, MethodWithoutMatchingHostFallsBackToTheRange) {
  RetryPolicyOverrides overrides;
  // One range, so one table: GET is there, but only for a host and
  // endpoint that this request misses.
  overrides.setRules("500-599:GET:api.example.test:/x:linear:1:1|500-599::::linear:2:1");
  EXPECT_EQ(delayOf(overrides, 503, "GET", kItem), 2);
  EXPECT_EQ(delayOf(overrides, 503, "GET", "https://api.example.test/x"), 1);
}

// --- Replacement and sharing -----------------------------------------------------

TEST(RetryOverrides, NewRulesReplaceOldOnesAndHandedOutPoliciesStay) {
  RetryPolicyOverrides overrides;
  overrides.setRules("503:GET:::linear:5:3|429::::linear:7:1");
  const Policy held = overrides.findPolicy(503, "GET", kItem);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(overrides.getRuleString(), "503:GET:::linear:5:3|429::::linear:7:1");

  // The same string again changes nothing, not even the policy objects.
  overrides.setRules("503:GET:::linear:5:3|429::::linear:7:1");
  EXPECT_EQ(overrides.findPolicy(503, "GET", kItem), held);

  overrides.setRules("500::::linear:1:1");
  EXPECT_EQ(overrides.getRuleString(), "500::::linear:1:1");
  // The old rules are gone and the built-in defaults are back.
  const Policy p503 = overrides.findPolicy(503, "GET", kItem);
  ASSERT_NE(p503, nullptr);
  EXPECT_EQ(p503->getInterval(), -1);
  EXPECT_EQ(overrides.findPolicy(429, "GET", kItem)->getInterval(), -1);
  EXPECT_EQ(delayOf(overrides, 500, "GET", kItem), 1);
  // The policy handed out before still works.
  EXPECT_EQ(held->getDelay(2), 5);
  EXPECT_EQ(held->getMaxRetries(), 3);
}

TEST(RetryOverrides, LookupsWhileRulesChange) {
  RetryPolicyOverrides overrides;
  const std::string first = "503:GET:api.example.test:/v1/items/{id}:linear:1:1";
  const std::string second = "503:GET:api.example.test::linear:2:1|500-599::::linear:3:1";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        const Policy policy = overrides.findPolicy(503, "GET", kItem);
        // Whatever rules are in place, 503 has a policy: delay 1 under the
        // first set, 2 under the second or under the built-in default.
        const double delay = policy ? policy->getDelay(1) : -100;
        if (delay != 1 && delay != 2) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) overrides.setRules(i % 2 ? first : second);
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ZVT
