// The checks that the fields container's setters run before they store a
// field. Every check is off until the flags are loaded and its flag is on;
// a field that fails is stored anyway unless TelemetryDropInvalidFields is
// on. Each failed check logs why on FLog::ZorvatTelemetry.
#pragma once

#include <string_view>

namespace boost {
template <class charT>
class cpp_regex_traits;
template <class charT, class traits>
class basic_regex;
}  // namespace boost

namespace ZVT::Telemetry {

using KeyPattern = boost::basic_regex<char, boost::cpp_regex_traits<char>>;

// TelemetryValidateFields on (and the flags loaded).
bool isFieldValidationOn();
// TelemetryDropInvalidFields on.
bool isDropInvalidFieldsOn();

// The empty, character and length checks of a key; all run.
bool validateKey(std::string_view key);
// The empty, encoding and length checks of a text value; the first failure
// stops them.
bool validateTextValue(std::string_view key, std::string_view value);
// The NaN and infinity check.
bool validateDoubleValue(std::string_view key, double value);

// The key pattern of FString TelemetryValidKeyStringRegex, compiled on the
// first call (the flag's value then holds for the process); null when the
// flag is empty or does not compile. ECMAScript syntax, full match, on an
// engine that does not recurse per character: a pattern whose match runs
// past the engine's complexity bound fails the key.
const KeyPattern* getKeyPattern();
// Whether the whole key matches the pattern.
bool matchesKeyPattern(const KeyPattern& pattern, std::string_view key);

// RFC 3629 well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut sequence. A table-driven state machine.
bool isWellFormedUtf8(std::string_view text);

}  // namespace ZVT::Telemetry
