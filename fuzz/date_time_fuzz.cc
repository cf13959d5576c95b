// Outside date texts (HTTP dates from servers, settings timestamps) through
// every date parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/runtime/date_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ZVT::Time::parseTimeOfDay(text);
  (void)ZVT::Time::parseDateTimeNanos(text);
  (void)ZVT::Time::parseDateTime(text);
  (void)ZVT::Time::parseHttpDate(text);
  return 0;
}
