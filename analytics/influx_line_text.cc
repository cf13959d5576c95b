/*
 * Checks key names and writes quoted text for the line protocol, byte by byte with ASCII ranges of
 * its own, so the locale has no influence on the result.
 */
#include "analytics/influx_line_text.h"

#include <cstring>

namespace ZVT::Analytics::InfluxDb {

namespace {

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isValidKeyName(const char* key) {
  if (key == nullptr || !isAsciiLetterOrDigit(key[0])) return false;
  size_t i = 1;
  while (isAsciiLetterOrDigit(key[i]) || std::strchr("%-./:_", key[i]) != nullptr) {
    // strchr finds the terminating NUL as well.
    if (key[i] == '\0') break;
    ++i;
  }
  // Here i is the key's length: 128 characters pass and 129 fail. A loop stopped by a foreign
  // character has not reached the NUL.
  return key[i] == '\0' && i < 129;
}

void appendQuoted(std::string& target, std::string_view source) {
  // The limit counts source characters, so added backslashes can make the written text longer.
  if (source.size() > kMaxQuotedLength) source = source.substr(0, kMaxQuotedLength);
  if (const size_t nul = source.find('\0'); nul != std::string_view::npos)
    source = source.substr(0, nul);
  target.reserve(target.size() + source.size() + 10);
  target.push_back('"');
  for (const char c : source) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      target.push_back(' ');
      continue;
    }
    if (c == '\\' || c == '"') target.push_back('\\');
    target.push_back(c);
  }
  target.push_back('"');
}

void appendQuoted(std::string& target, const char* source) {
  appendQuoted(target, source != nullptr ? std::string_view(source) : std::string_view());
}

}  // namespace ZVT::Analytics::InfluxDb
