#include "analytics/mem_prof_storage.h"

#include <charconv>
#include <cstddef>

#include "base/runtime/string_slice.h"

namespace ZVT {

std::optional<int32_t> parseProcessFileName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() < kSuffix.size() || !rest.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = rest.substr(0, rest.size() - kSuffix.size());
  uint64_t value = 0;
  if (!parseUnsignedInteger(StringSlice(digits.data(), digits.size()), 10, value))
    return std::nullopt;
  if (value > 2147483647u) return std::nullopt;
  // Formatted again, the number must give exactly the digits: this refuses
  // signs, blanks and leading zeros whatever the parser lets through.
  char text[16];
  const auto written = std::to_chars(text, text + sizeof(text), value);
  if (std::string_view(text, static_cast<size_t>(written.ptr - text)) != digits)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace ZVT
