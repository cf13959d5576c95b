// Readers of the handler's own annotations: the simple annotations of this
// process's crash-report info record (crashpad::CrashpadInfo::instance()),
// which hold the --monitor-self-annotation values and "file-limits".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashpad {

// The longest key or value an entry keeps.
inline constexpr size_t kHandlerAnnotationMaxLength = 255;

// The value stored under `key`; empty when there is none, and for an empty
// key or one longer than 255 bytes (no entry can hold it).
std::string HandlerAnnotationString(std::string_view key);

// The value under `key` read as a decimal number (ParseAnnotationInteger);
// none, or `default_value`, when there is no entry.
std::optional<int64_t> HandlerAnnotationInteger(std::string_view key);
int64_t HandlerAnnotationInteger(std::string_view key, int64_t default_value);

// Reads the readable prefix of `text` as a signed decimal 64-bit number, as
// strtoll does: leading blanks, an optional sign, then digits ("12abc" is
// 12, "abc" and "" are 0); a number beyond the range gives the range's
// limit.
int64_t ParseAnnotationInteger(std::string_view text);

}  // namespace crashpad
