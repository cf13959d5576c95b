/*
 * Looks up, merges and prints HTTP header fields held as an ordered list of pairs. Requests and
 * answers share one lookup that ignores case, and the log text redacts the URL and secret values.
 */
#include "installer/url_request.h"

#include <fmt/format.h>

#include "base/runtime/redaction_mark.h"
#include "base/runtime/string_util.h"
#include "net/http/request/header_text.h"
#include "net/http/request/url_redaction.h"

namespace {

std::optional<std::string> findHeader(const UrlRequest::Headers& headers, std::string_view name) {
  // The first match wins: an answer with two Set-Cookie lines keeps both in the list, but this
  // returns only the first.
  for (const auto& [key, value] : headers)
    if (ZVT::equalsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UrlRequest::valueForHttpHeaderField(std::string_view name) const {
  return findHeader(headers_, name);
}

void UrlRequest::addValue(const std::string& value, const std::string& name) {
  for (auto& [key, existing] : headers_) {
    if (ZVT::equalsIgnoreCase(key, name)) {
      // The first spelling stays: "Accept: a", then "b" added under "accept", gives "Accept: a,
      // b".
      existing += ", " + value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void UrlRequest::setValue(const std::string& value, const std::string& name) {
  for (auto& [key, existing] : headers_) {
    if (ZVT::equalsIgnoreCase(key, name)) {
      existing = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

std::optional<std::string> HttpUrlResponse::valueForHttpHeaderField(std::string_view name) const {
  return findHeader(headers, name);
}

std::string HttpUrlResponse::description() const {
  // Doubled braces are fmt's escape for one literal brace; the plain string that closes the text
  // needs none.
  std::string text = fmt::format("<HttpUrlResponse> {{ URL: {} }} {{ Status Code: {}, Headers {{",
                                 ZVT::Http::redactUrlForLog(url), statusCode);
  for (const auto& [name, value] : headers)
    text += fmt::format("\n\t\"{}\" = \"{}\";", name,
                        ZVT::Http::namesSecret(name) ? ZVT::kRedactionMark : value);
  return text + "\n} }";
}
