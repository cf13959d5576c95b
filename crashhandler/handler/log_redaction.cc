#include "crashhandler/handler/log_redaction.h"

namespace crashpad {

bool IsSecretAnnotationKey(std::string_view key) {
  std::string lower;
  lower.reserve(key.size());
  for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* word : {"token", "password", "key", "secret"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string RedactUrlQuery(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, query + 1)) + kRedacted;
}

}  // namespace crashpad
