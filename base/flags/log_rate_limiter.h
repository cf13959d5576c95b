// Token buckets per text key, and the text form of per-channel throttle
// overrides.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FINT(LogChannelDefaultThrottleRatePerSecond)
ZVT_DECLARE_FSTRING(LogChannelThrottleOverrides)

namespace ZVT::Log {

// Each key gets its own bucket on first use, filled from the defaults; a
// bucket refills at its rate up to its capacity on the monotonic clock.
// Not thread-safe: every limiter belongs to its owner's lock.
class RateLimiter {
 public:
  struct Bucket {
    float capacity;
    float rate;  // tokens per second
    float tokens;
    double lastRefill;  // seconds of ZVT::Time::now
  };

  RateLimiter(float capacity, float rate, float initialTokens)
      : capacity_(capacity), rate_(rate), initialTokens_(initialTokens) {}

  // Refills the key's bucket and takes `cost` tokens when it holds that
  // many. A refused call keeps the refill. Cost 0 creates the bucket.
  bool tryConsume(std::string_view key, float cost);

  // New defaults for buckets made from now on.
  void setDefaults(float capacity, float rate, float initialTokens);
  // New defaults, and every existing bucket gets this capacity and rate and
  // keeps at most `capacity` tokens.
  void reconfigureAll(float capacity, float rate, float initialTokens);
  // Sets one bucket (made when missing) to capacity = rate = `count`,
  // keeping at most `count` tokens.
  void setBucketLimit(std::string_view key, float count);

  float defaultCapacity() const { return capacity_; }
  float defaultRate() const { return rate_; }
  float defaultInitialTokens() const { return initialTokens_; }
  // The key's bucket, or null.
  const Bucket* find(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  float capacity_;
  float rate_;
  float initialTokens_;
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;
};

// Pieces "name:count" separated by ","; malformed pieces are skipped (see
// the definition). The counts are non-negative 32-bit decimals.
std::vector<std::pair<std::string, float>> parseChannelThrottleOverrides(std::string_view text);

// Sets up a channel throttle from LogChannelDefaultThrottleRatePerSecond
// (capacity, rate and initial tokens of every channel) and the per-channel
// counts of LogChannelThrottleOverrides.
void configureChannelThrottle(RateLimiter& limiter);

}  // namespace ZVT::Log
