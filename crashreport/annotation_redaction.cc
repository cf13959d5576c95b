/*
 * Lower-cases the ASCII letters of a key and searches it for each secret word as a substring, so
 * "AuthToken" matches and so does "monkey", through "key"; a match replaces the whole value with
 * the mark.
 */
#include "crashreport/annotation_redaction.h"

#include <string>

namespace crashpad {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSecretAnnotationKey(std::string_view key) {
  std::string lower;
  lower.reserve(key.size());
  for (char c : key) lower += lowerAscii(c);
  for (std::string_view word :
       {"token", "password", "passwd", "secret", "key", "auth", "cookie", "credential", "ticket"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string_view RedactAnnotationValue(std::string_view key, std::string_view value) {
  return IsSecretAnnotationKey(key) ? std::string_view(ZVT::kRedactionMark) : value;
}

}  // namespace crashpad
