/*
 * Checks the token buckets and the override text through the public functions, using the real
 * clock and short sleeps. Where exact token counts matter, most limiters use rate 0, so that
 * elapsed time adds nothing. The last test also goes through the process-wide flags and puts the
 * override text back to empty.
 */
#include "base/flags/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ZVT::Log {
namespace {

TEST(RateLimiter, GrantsABurstThenRefillsAtItsRate) {
  RateLimiter limiter(5.0f, 5.0f, 5.0f);
  // Five calls empty the bucket. The refusal after them holds while less than 200 ms pass, the
  // time one token takes at rate 5.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.tryConsume("A", 1.0f)) << i;
  EXPECT_FALSE(limiter.tryConsume("A", 1.0f));
  // Another key has a bucket of its own.
  EXPECT_TRUE(limiter.tryConsume("B", 1.0f));
  // At 5 tokens per second, 250 ms bring at least 1.25 tokens, enough for one more grant.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(limiter.tryConsume("A", 1.0f));
  // The refill never exceeds the capacity.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // 1.5 seconds would bring 7.5 tokens, but the capacity holds 5. The bound of 100 ends the loop
  // even if the limiter never refuses.
  int granted = 0;
  while (limiter.tryConsume("A", 1.0f) && granted < 100) ++granted;
  EXPECT_EQ(granted, 5);
}

TEST(RateLimiter, CostZeroCreatesTheBucketAndIsGrantedWhileTokensAreNotNegative) {
  // Rate 0 keeps the counts exact, and 10 initial tokens against capacity 2 exercise the cap.
  RateLimiter limiter(2.0f, 0.0f, 10.0f);
  EXPECT_EQ(limiter.find("k"), nullptr);
  EXPECT_TRUE(limiter.tryConsume("k", 0.0f));
  ASSERT_NE(limiter.find("k"), nullptr);
  // Initial tokens are capped by the capacity.
  EXPECT_FLOAT_EQ(limiter.find("k")->tokens, 2.0f);
  EXPECT_TRUE(limiter.tryConsume("k", 2.0f));
  EXPECT_FALSE(limiter.tryConsume("k", 1.0f));
  // The bucket is at 0 here, and a cost of 0 still passes because the comparison is cost <=
  // tokens.
  EXPECT_TRUE(limiter.tryConsume("k", 0.0f));
}

TEST(RateLimiter, ReconfigureKeepsAtMostTheNewCapacity) {
  RateLimiter limiter(100.0f, 100.0f, 100.0f);
  EXPECT_TRUE(limiter.tryConsume("a", 1.0f));
  // The bucket for "a" holds about 99 tokens at this point and is cut to 3.
  limiter.reconfigureAll(3.0f, 0.0f, 3.0f);
  EXPECT_FLOAT_EQ(limiter.find("a")->capacity, 3.0f);
  EXPECT_LE(limiter.find("a")->tokens, 3.0f);
  limiter.setBucketLimit("blocked", 0.0f);
  EXPECT_FALSE(limiter.tryConsume("blocked", 1.0f));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(limiter.tryConsume("blocked", 1.0f)) << "rate 0 never refills";
  // A new bucket takes the new defaults.
  EXPECT_TRUE(limiter.tryConsume("fresh", 3.0f));
  // The grant above took all 3 initial tokens, and the default rate is now 0.
  EXPECT_FALSE(limiter.tryConsume("fresh", 1.0f));
}

TEST(ChannelThrottleOverrides, ParsesValidPiecesAndSkipsTheRest) {
  using Result = std::vector<std::pair<std::string, float>>;
  // The cases cover the edges of the number format: "-0" parses to 0 and passes, "1e3" stops after
  // the 1, a plus sign or a space before the digits is refused, and 2147483648 overflows. In
  // "a:b:3" the first colon splits, leaving "b:3" as the number. Spaces in front of a name are
  // kept.
  const struct {
    const char* text;
    Result expected;
  } cases[] = {
      {"Output:100,Warning:5", {{"Output", 100}, {"Warning", 5}}},
      {"", {}},
      {",,A:1,,", {{"A", 1}}},
      {"A:0", {{"A", 0}}},
      {"A:-0", {{"A", 0}}},
      {"A:-1,A:,:5,A5,A:5x", {}},
      {"Output: 100", {}},
      {"Output:1e3", {}},
      {"A:+5", {}},
      {"A:2147483647,B:2147483648", {{"A", 2147483647.0f}}},
      {"a:b:3,c:4", {{"c", 4}}},
      {" A:1", {{" A", 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseChannelThrottleOverrides(c.text), c.expected) << c.text;
}

TEST(ChannelThrottleOverrides, ConfigureAppliesTheDefaultRateAndTheOverrides) {
  // The largest float stands for a practically unlimited limiter, so "Early" gets a bucket before
  // any configuration and shows that existing buckets are changed too.
  RateLimiter limiter(3.4028235e38f, 3.4028235e38f, 3.4028235e38f);
  EXPECT_TRUE(limiter.tryConsume("Early", 1.0f));
  FString::LogChannelThrottleOverrides.set("Blocked:0,Few:2,bad");
  configureChannelThrottle(limiter);
  // The flag is shared by the whole process, so it is cleared before other tests can read it.
  FString::LogChannelThrottleOverrides.set("");
  EXPECT_FLOAT_EQ(limiter.defaultCapacity(), 10000.0f);
  EXPECT_FLOAT_EQ(limiter.find("Early")->capacity, 10000.0f);
  EXPECT_LE(limiter.find("Early")->tokens, 10000.0f);
  EXPECT_FALSE(limiter.tryConsume("Blocked", 1.0f));
  EXPECT_TRUE(limiter.tryConsume("Few", 1.0f));
  EXPECT_TRUE(limiter.tryConsume("Few", 1.0f));
  // At 2 tokens per second the next token takes half a second, far longer than these calls need.
  EXPECT_FALSE(limiter.tryConsume("Few", 1.0f));
  EXPECT_TRUE(limiter.tryConsume("Other", 1.0f));
}

}  // namespace
}  // namespace ZVT::Log
