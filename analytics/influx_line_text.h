// The text rules of InfluxDB-style line protocol that more than one writer
// shares: which key names are valid, and how a text value is quoted.
#pragma once

#include <string>
#include <string_view>

namespace ZVT::Analytics::InfluxDb {

// The longest quoted text value, in characters, before the quotes.
inline constexpr size_t kMaxQuotedLength = 61440;

// 1 to 128 characters; the first an ASCII letter or digit, the others
// letters, digits or one of "%-./:_". A null key is invalid.
bool isValidKeyName(const char* key);

// Appends `source`, cut at kMaxQuotedLength characters or its first NUL, in
// double quotes: a control byte or a byte of 0x7F and above becomes a space,
// a backslash or a double quote gets a backslash in front.
void appendQuoted(std::string& target, std::string_view source);
// A null text is the empty text.
void appendQuoted(std::string& target, const char* source);

}  // namespace ZVT::Analytics::InfluxDb
