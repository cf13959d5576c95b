// Request URLs and headers as callers hand them over (URLs from settings,
// servers and scripts; header values from anywhere) through the request's
// URL normalisation and the checks of its start, with the invariants they
// promise: the URL is trimmed and only its path is encoded, the log form
// shows no query value, and a request whose headers could split a header
// line, or whose path climbs with "..", never reaches the back end.
//
// Input: byte 0 chooses the options (bit 0 external, bit 1 a POST, bit 2
// full log URLs); the rest is the URL, then optionally "\x00\x01" and a
// header name, then "\x00\x02" and its value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/url.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

class NullRequest : public ZVT::HttpRequest {
 public:
  NullRequest() : HttpRequest(0) {}
  int32_t getTlsClass() override { return 0; }
  int32_t isNewConnection() override { return -1; }
  void prepareHandle(ZVT::HttpTransportHost*, const std::string& url) override {
    prepared = true;
    preparedUrl = url;
  }
  void handleRedirect() override {}
  void releaseHandle() override {}
  std::string errorText() override { return {}; }
  bool isHandleMissing() override { return true; }

  bool prepared = false;
  std::string preparedUrl;
};

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

// Splits off the part before `marker`, or all of it.
std::string_view cut(std::string_view& rest, std::string_view marker) {
  const size_t at = rest.find(marker);
  const std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + marker.size());
  return head;
}

bool splitsALine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view text = cut(rest, std::string_view("\0\x01", 2));
  const std::string_view name = cut(rest, std::string_view("\0\x02", 2));
  const std::string_view value = rest;

  const auto request = std::make_shared<NullRequest>();
  request->setExternal((options & 1) != 0);
  if ((options & 2) != 0) request->setMethodPost();
  if ((options & 4) != 0) request->setLogFullUrl();
  request->setUrl(ZVT::StringSlice(text));

  // Trimmed; the scheme and authority as given; the path printable only.
  const std::string& url = request->getUrl();
  check(request->getRawUrl() == text);
  check(url.empty() || (!blankOrTab(url.front()) && !blankOrTab(url.back())));
  const size_t scheme = url.find("://");
  const size_t pathStart = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart != std::string::npos) {
    for (size_t i = pathStart; i < url.size(); ++i) check(url[i] >= 0x21 && url[i] <= 0x7E);
    check(text.find(std::string_view(url).substr(0, pathStart)) != std::string_view::npos);
  } else {
    check(text.find(url) != std::string_view::npos);
  }
  // Normalising is stable: the URL normalises to itself.
  const auto again = std::make_shared<NullRequest>();
  again->setUrl(ZVT::StringSlice(url));
  check(again->getUrl() == url);
  check(again->isUrlHttp() == request->isUrlHttp());

  // The log form keeps no query value of a URL whose query is "k=VALUE".
  if ((options & 4) == 0) {
    const size_t query = url.find("?k=");
    const size_t end = url.find_first_of("&#", query == std::string::npos ? 0 : query + 3);
    const std::string secret =
        query == std::string::npos
            ? std::string()
            : url.substr(query + 3, end == std::string::npos ? std::string::npos : end - query - 3);
    // A value of letters and digits only, so that the redaction's own
    // mark, "<redacted>", cannot be read as the value.
    const bool plain = std::all_of(secret.begin(), secret.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (secret.size() >= 6 && plain)
      check(request->getLogUrl().find("?k=" + secret) == std::string::npos);
  }

  if (!name.empty() || !value.empty())
    request->setHeader(ZVT::StringSlice(name.data(), name.size()),
                       ZVT::StringSlice(value.data(), value.size()));

  ZVT::HttpResponseImpl response(request.get());
  const auto result = request->start(nullptr, url);
  check(result.started() == request->prepared);
  if (!request->isUrlHttp()) check(result.error == ZVT::HttpError::InvalidUrl);
  if (result.started()) {
    check(request->preparedUrl == url);
    check(request->getAttemptTimeout() >= 1);
    for (const auto& [headerName, headerValue] : request->headers()) {
      check(!splitsALine(headerName) && !splitsALine(headerValue));
      check(headerName.find_first_of(": \t") == std::string::npos);
    }
    const ZVT::Url parsed{ZVT::StringSlice(url)};
    const std::string& path = parsed.path();
    if (!request->isExternal()) {
      check(path.find("/../") == std::string::npos);
      check(path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
    }
  }
  return 0;
}
