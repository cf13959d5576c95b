/*
 * Grants or refuses work through one token bucket per text key, with refill worked out from
 * elapsed time at each call instead of by a timer. tryConsume makes missing buckets from the
 * defaults, and setBucketLimit relies on that before it changes a bucket. configureChannelThrottle
 * ties the parts together: it resets the limiter to one default rate, then applies the parsed
 * override text on top, in that order.
 */
#include "base/flags/log_rate_limiter.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/runtime/time.h"

ZVT_FINT(LogChannelDefaultThrottleRatePerSecond, 10000)
ZVT_FSTRING(LogChannelThrottleOverrides, "")

namespace ZVT::Log {

bool RateLimiter::tryConsume(std::string_view key, float cost) {
  // The lookup takes the string_view as it is, so a std::string is built only when a bucket has to
  // be made.
  auto it = buckets_.find(key);
  const double now = ZVT::Time::now();
  if (it == buckets_.end()) {
    it = buckets_
             .emplace(std::string(key),
                      Bucket{capacity_, rate_, std::min(initialTokens_, capacity_), now})
             .first;
  }
  Bucket& bucket = it->second;
  // The time difference is taken in double, since large clock values would lose short intervals in
  // float. At rate 5, 0.25 seconds give 1.25 tokens.
  const float refill =
      static_cast<float>(static_cast<double>(bucket.rate) * (now - bucket.lastRefill));
  bucket.tokens = std::min(bucket.capacity, bucket.tokens + refill);
  bucket.lastRefill = now;
  if (cost <= bucket.tokens) {
    bucket.tokens -= cost;
    return true;
  }
  return false;
}

void RateLimiter::setDefaults(float capacity, float rate, float initialTokens) {
  capacity_ = capacity;
  rate_ = rate;
  initialTokens_ = initialTokens;
}

void RateLimiter::reconfigureAll(float capacity, float rate, float initialTokens) {
  setDefaults(capacity, rate, initialTokens);
  // lastRefill stays as it was, so time since a bucket's last call is paid at the new rate on its
  // next one. Raising the capacity adds no tokens by itself.
  for (auto& [key, bucket] : buckets_) {
    bucket.capacity = capacity;
    bucket.rate = rate;
    bucket.tokens = std::min(capacity, bucket.tokens);
  }
}

void RateLimiter::setBucketLimit(std::string_view key, float count) {
  // Cost 0 makes the bucket if needed, so the find below cannot miss, and settles the refill due
  // at the old rate before the rate changes.
  tryConsume(key, 0.0f);
  Bucket& bucket = buckets_.find(key)->second;
  bucket.capacity = count;
  bucket.tokens = std::min(count, bucket.tokens);
  bucket.rate = count;
}

const RateLimiter::Bucket* RateLimiter::find(std::string_view key) const {
  // The pointer survives later insertions, because unordered_map does not move its elements. The
  // tokens shown are those of the last call, without refill since then.
  const auto it = buckets_.find(key);
  return it == buckets_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, float>> parseChannelThrottleOverrides(std::string_view text) {
  std::vector<std::pair<std::string, float>> result;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; start equal to size is still a
  // valid substr position and yields an empty piece.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == piece.size()) continue;
    const std::string_view number = piece.substr(colon + 1);
    int32_t value = 0;
    const auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars stops at the first character it cannot use, so "5x" fails the end check, and a
    // value above 2147483647 comes back as an error.
    if (error != std::errc() || last != number.data() + number.size() || value < 0) continue;
    result.emplace_back(std::string(piece.substr(0, colon)), static_cast<float>(value));
  }
  return result;
}

void configureChannelThrottle(RateLimiter& limiter) {
  const float rate = static_cast<float>(FInt::LogChannelDefaultThrottleRatePerSecond.get());
  // This must come before the overrides, because it overwrites the capacity and rate of every
  // existing bucket.
  limiter.reconfigureAll(rate, rate, rate);
  const std::string overrides = FString::LogChannelThrottleOverrides.value();
  // Pieces apply in text order, so for a repeated name the last count sets the capacity and rate.
  for (const auto& [name, count] : parseChannelThrottleOverrides(overrides))
    limiter.setBucketLimit(name, count);
}

}  // namespace ZVT::Log
