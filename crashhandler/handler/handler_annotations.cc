#include "crashhandler/handler/handler_annotations.h"

#include <cstdlib>
#include <optional>

#include "crashreport/crashpad_info.h"

namespace crashpad {

std::string HandlerAnnotationString(std::string_view key) {
  // A longer key would be cut by the record's lookup and so match an entry
  // whose key is only its first 255 bytes.
  if (key.empty() || key.size() > kHandlerAnnotationMaxLength) return std::string();
  std::optional<std::string> value = CrashpadInfo::instance()->simpleAnnotation(key);
  return value ? std::move(*value) : std::string();
}

std::optional<int64_t> HandlerAnnotationInteger(std::string_view key) {
  if (key.empty() || key.size() > kHandlerAnnotationMaxLength) return std::nullopt;
  const std::optional<std::string> value = CrashpadInfo::instance()->simpleAnnotation(key);
  if (!value) return std::nullopt;
  return ParseAnnotationInteger(*value);
}

int64_t HandlerAnnotationInteger(std::string_view key, int64_t default_value) {
  return HandlerAnnotationInteger(key).value_or(default_value);
}

int64_t ParseAnnotationInteger(std::string_view text) {
  // strtoll needs a terminated text; an entry's value is at most 255 bytes.
  const std::string copy(text);
  const long long value = std::strtoll(copy.c_str(), nullptr, 10);
  // On overflow strtoll already gives LLONG_MIN or LLONG_MAX.
  return static_cast<int64_t>(value);
}

}  // namespace crashpad
