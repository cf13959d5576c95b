// Experiment settings texts and stored rolls (both come from outside: the
// fetched settings and the client's storage file) through the parser and the
// roll conversions. A parsed text must print back to a text that parses to
// the same settings; the conversions must agree with the C library's, which
// the experiment's other readers use, wherever that one answers.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/app_storage.h"

namespace {

std::string print(const ZVT::BucketSettings& s) {
  if (s.version.empty()) return std::to_string(s.enrolledTenths) + ";" + std::to_string(s.buckets);
  if (s.version == "v3")
    return "v3-" + std::to_string(s.enrolledTenths) + "-" + std::to_string(s.buckets);
  return s.version + "-" + std::to_string(s.minRange) + "-" + std::to_string(s.maxRange);
}

bool same(const ZVT::BucketSettings& a, const ZVT::BucketSettings& b) {
  return a.valid == b.valid && a.version == b.version && a.minRange == b.minRange &&
         a.maxRange == b.maxRange && a.enrolledTenths == b.enrolledTenths && a.buckets == b.buckets;
}

void checkSettings(std::string_view text) {
  const ZVT::BucketSettings settings = ZVT::parseBucketSettings(text);
  if (!settings.valid) return;
  if (!settings.version.empty() && settings.version != "v3" && settings.version != "v4" &&
      settings.version != "v5" && settings.version != "v6") {
    // The version is the text before the first "-": "v3x-1-2" is a v3 form
    // whose version names no form, which no bucket answers.
    if (settings.version[0] != 'v') std::abort();
    return;
  }
  if (!same(ZVT::parseBucketSettings(print(settings)), settings)) std::abort();
}

void checkRolls(std::string_view text) {
  const std::optional<int32_t> roll = ZVT::parseStoredRoll(text);
  const std::optional<uint64_t> trackerId = ZVT::parseStoredTrackerId(text);
  if (trackerId && ZVT::hashTrackerId(*trackerId) >= 100) std::abort();
  // The C library reads a zero-terminated text.
  if (text.find('\0') != std::string_view::npos) return;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy.c_str(), &end, 10);
  const bool rollOk = end != copy.c_str() && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
  if (roll.has_value() != rollOk) std::abort();
  if (roll && *roll != value) std::abort();
  errno = 0;
  const unsigned long long id = std::strtoull(copy.c_str(), &end, 10);
  const bool idOk = end != copy.c_str() && errno == 0;
  if (trackerId.has_value() != idOk) std::abort();
  if (trackerId && *trackerId != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSettings(text);
  checkRolls(text);
  return 0;
}
