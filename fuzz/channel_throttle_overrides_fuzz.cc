// Feeds outside text through the per-channel throttle override parser; it
// may not crash, and every piece it keeps is a non-empty name without ","
// and a whole count in the 32-bit range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/flags/log_rate_limiter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, count] : ZVT::Log::parseChannelThrottleOverrides(text)) {
    if (name.empty() || name.find(',') != std::string_view::npos ||
        name.find(':') != std::string_view::npos || text.find(name) == std::string_view::npos)
      std::abort();
    if (!(count >= 0.0f) || count > 2147483648.0f || std::floor(count) != count) std::abort();
  }
  ZVT::Log::RateLimiter limiter(1.0f, 1.0f, 1.0f);
  limiter.tryConsume(text, 1.0f);
  return 0;
}
