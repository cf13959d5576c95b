// ZVT::Transfer: one transfer of the transfer library (libcurl, loaded at
// run time through platform/curl_library.h) as both HTTP drivers set it up
// and read it: net/http's client (net/http/transport/http_request_curl.h) and the
// installer's URL sessions (installer/url_session.h).
//
//   - applyEasyOptions: what every easy handle of a driver gets (peers and
//     host names verified against a CA bundle, no signals, the error
//     buffer, the time-outs, the protocols and the User-Agent);
//   - Sink and attachSink: the header and body callbacks, handed to one
//     object of the driver;
//   - parseHeaderLine: one line of an answer's head as the header callback
//     gets it;
//   - classifyResult: what the library's result code says happened, in the
//     classes the drivers map onto their own errors;
//   - redactedErrorText: the library's error text as it may be logged.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/curl_library.h"

namespace ZVT::Transfer {

// What a transfer's result code says happened.
enum class Failure : uint8_t {
  kNone,                 // CURLE_OK
  kAborted,              // a progress callback ended it
  kUnsupportedProtocol,  // a scheme the handle may not speak (a redirect's too)
  kMalformedUrl,
  kTimedOut,
  kHostNotFound,
  kProxyNotFound,
  kConnectFailed,
  kSendReceive,  // the connection failed while sending or receiving
  kClosedEarly,  // nothing came, or less than the answer announced
  kHttp2,        // the HTTP/2 layer or one of its streams failed
  kTooManyRedirects,
  kWeirdReply,    // an answer no parser took
  kRangeRefused,  // the server did not honour a range
  kBadContentEncoding,
  kTlsConnect,    // the TLS handshake failed
  kTlsVerify,     // the peer's certificate was refused
  kTlsSetup,      // the local TLS material (bundle, key, pin, status) failed
  kWriteRefused,  // a callback took less than it was given
  kOutOfMemory,
  kOther,
};

Failure classifyResult(CURLcode code);

// A transfer that reached its peer and was cut before the answer ended
// (or went quiet for too long): what came may be gone on from.
bool isCut(Failure failure);

// The library's error text (the CURLOPT_ERRORBUFFER, at most CURL_ERROR_SIZE
// bytes up to its NUL; null reads as empty) with the query of `url`, which
// may carry a token and which the library's messages may quote, replaced by
// the redaction mark wherever it occurs.
std::string redactedErrorText(const char* buffer, std::string_view url);

// The set-up of an easy handle.
struct EasyOptions {
  // Null: the driver sets the URL itself.
  const char* url = nullptr;
  // CURL_ERROR_SIZE bytes that the library writes its error text to; null:
  // none.
  char* errorBuffer = nullptr;
  // CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR; null: not set.
  const char* protocols = nullptr;
  const char* redirectProtocols = nullptr;
  // Null: not set.
  const char* userAgent = nullptr;
  // The CA bundle peers are verified against; empty: the system's store.
  std::string caBundle;
  // CURLOPT_CONNECTTIMEOUT_MS and CURLOPT_TIMEOUT_MS; negative: not set.
  long connectTimeoutMs = -1;
  long totalTimeoutMs = -1;
  // Above 0: the transfer ends when less than a byte a second comes for
  // this many seconds.
  long idleSeconds = 0;
};

// Peers and their host names verified, no signals (time-outs would reach
// whatever thread runs when they fire), then what `options` sets. CURLE_OK,
// or the code of the first option the library refused (the rest are not
// set then).
CURLcode applyEasyOptions(const platform::CurlLibrary& curl, CURL* easy,
                          const EasyOptions& options);

// The receiving end of a transfer's header and body callbacks. Each returns
// the bytes it took; any other count ends the transfer with a write error
// (Failure::kWriteRefused).
class Sink {
 public:
  virtual ~Sink() = default;
  // One line of a head (an interim answer's and a followed redirect's
  // too), with its line end.
  virtual size_t onHeaderLine(std::string_view line) = 0;
  virtual size_t onBodyData(std::string_view data) = 0;

 protected:
  Sink() = default;
  Sink(const Sink&) = default;
  Sink& operator=(const Sink&) = default;
};

// Hands the handle's header and body callbacks to `sink`, which must
// outlive the transfer. CURLE_OK, or the code of the option refused.
CURLcode attachSink(const platform::CurlLibrary& curl, CURL* easy, Sink* sink);

// A line of an answer's head.
struct HeaderLine {
  enum class Kind {
    kStatus,  // "HTTP/..." starts an answer (an interim one too)
    kField,   // "name: value"
    kEnd,     // the blank line that ends the head
    kOther,   // a line that is none of these (no colon)
  };
  Kind kind = Kind::kOther;
  // kStatus: the three digits after the version; 0 when they are missing.
  long status = 0;
  // kField: the name and the value, without blanks around them. Views into
  // the line.
  std::string_view name;
  std::string_view value;
};
HeaderLine parseHeaderLine(std::string_view line);

}  // namespace ZVT::Transfer
