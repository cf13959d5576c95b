// The installer's requests and answers: UrlRequest, one request to build
// and send (URL, method, body, extra headers, cache policy, idle time-out),
// and HttpUrlResponse, what came back (status, headers, MIME type, text
// encoding, length). Sessions (installer/url_session.h) send them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The idle time-out of a request that sets none, in seconds.
inline constexpr double kDefaultRequestTimeoutSeconds = 60.0;

class UrlRequest {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit UrlRequest(std::string url) : url_(std::move(url)) {}

  const std::string& url() const { return url_; }
  const std::string& httpMethod() const { return method_; }
  void setHttpMethod(std::string method) { method_ = std::move(method); }
  const std::optional<std::string>& httpBody() const { return body_; }
  void setHttpBody(std::optional<std::string> body) { body_ = std::move(body); }

  // Header fields in the order they were first added; names match in any
  // case.
  const Headers& allHttpHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHttpHeaderField(std::string_view name) const;
  // Adds `value` to the field: a field that is there already gets ", "
  // and the value appended.
  void addValue(const std::string& value, const std::string& name);
  // Sets the field to `value` alone.
  void setValue(const std::string& value, const std::string& name);

  // The URL-request cache-policy number, passed through (sessions keep no
  // cache, so every policy loads from the origin).
  int cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(int policy) { cachePolicy_ = policy; }
  // The idle time-out in seconds: the connection must be made, and data
  // must keep coming, within it.
  double timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(double seconds) { timeout_ = seconds; }

 private:
  std::string url_;
  std::string method_ = "GET";
  std::optional<std::string> body_;
  Headers headers_;
  int cachePolicy_ = 0;
  double timeout_ = kDefaultRequestTimeoutSeconds;
};

class HttpUrlResponse {
 public:
  // The URL that answered (after redirects), its status and the headers of
  // the final answer.
  std::string url;
  long statusCode = 0;
  UrlRequest::Headers headers;
  // From Content-Type: "text/html; charset=utf-8" gives "text/html" and
  // "utf-8"; empty when not given.
  std::string mimeType;
  std::string textEncodingName;
  // Content-Length, or -1 when the answer gives none.
  int64_t expectedContentLength = -1;

  std::optional<std::string> valueForHttpHeaderField(std::string_view name) const;
  // "<HttpUrlResponse> { URL: U } { Status Code: S, Headers { ... } }", the
  // URL in its log form and secret header values (cookies, credentials)
  // redacted.
  std::string description() const;
};
