// The error vocabulary of the HTTP layer: how a transfer ended
// (ZVT::HttpError), the names that requests and log lines print for the
// layer's small enumerations, the reason texts of HTTP statuses, and
// ZVT::http_status_error, the exception that synchronous callers throw for a
// status they do not accept.
//
// An HTTP status of 400 or above is not an HttpError: the transfer itself
// went well, and the status travels in the response.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/data/shared_buffer.h"

namespace ZVT {

// How a request ended. Stored and passed as int32; values outside 0..19 can
// arrive from a back end and are named "Unknown" (and mapped to Unknown when
// a response is finished).
enum class HttpError : int32_t {
  OK = 0,
  InvalidUrl = 1,
  DnsResolve = 2,
  ConnectFail = 3,
  OutOfMemory = 4,
  Timedout = 5,
  TooManyRedirects = 6,
  InvalidRedirect = 7,
  NetFail = 8,
  Aborted = 9,
  SslConnectFail = 10,
  TlsVerificationFail = 11,
  Unknown = 12,
  ConnectionClosed = 13,
  ServerProtocolError = 14,
  CreatorEnvironmentsNotSupportedByService = 15,
  InactivityTimeout = 16,
  TooManyOutstandingRequests = 17,
  InvalidRangeResponse = 18,
  // The body grew past the request's limit (HttpRequest::setMaxBodySize).
  BodyTooLarge = 19,
};

// One past the highest named error.
inline constexpr int32_t kHttpErrorCount = 20;

// How a request's body is delivered while it arrives.
enum class HttpStreamingMode : uint32_t {
  Indefinite = 0,
  Finite = 1,
  NoStreaming = 2,
};

// Whether a transfer opened a new connection.
enum class HttpConnectionReuse : int32_t {
  CachedOrNonCurl = -1,
  ReusedConnection = 0,
  NewConnection = 1,
};

// Why the client was told that the network changed.
enum class HttpNetworkChangeReason : int32_t {
  None = -1,
  RakNetDisconnect = 0,
  ConnectivitySignal = 1,
};

// The HTTP version a transfer used.
enum class HttpVersionCode : int32_t {
  Unknown = 0,
  Http1_0 = 10,
  Http1_1 = 11,
  Http2 = 20,
  Http3 = 30,
  Http3Only = 31,
};

// Names as logged; every value outside the table is "Unknown" (for
// HttpVersionCode "err"). The views point at static text.
std::string_view toString(HttpError error);
std::string_view toString(HttpStreamingMode mode);
std::string_view toString(HttpConnectionReuse reuse);
std::string_view toString(HttpNetworkChangeReason reason);
std::string_view toString(HttpVersionCode code);

constexpr bool isHttp2OrLater(int32_t versionCode) { return versionCode >= 20; }
constexpr bool isHttp2OrLater(HttpVersionCode code) {
  return isHttp2OrLater(static_cast<int32_t>(code));
}

namespace Http {

// The standard reason text of an HTTP status ("Not Found" for 404);
// "Unknown Message" for a code without one. Static text.
std::string_view statusReasonText(int32_t status);

}  // namespace Http

// Thrown by callers that turn an unwanted HTTP status into an exception.
// what() is "HTTP <status>" or "HTTP <status> (<text>)"; a status of 0
// reads "HTTP unknown error". The catcher reads status and body.
class http_status_error : public std::runtime_error {
 public:
  explicit http_status_error(int32_t httpStatus);
  http_status_error(int32_t httpStatus, std::string_view text);
  // The buffer is moved in; an absent one becomes the shared empty buffer.
  http_status_error(int32_t httpStatus, std::string_view text,
                    ReadOnlySharedBuffer::Ptr&& responseBody);

  ReadOnlySharedBuffer::Ptr body;
  int32_t status;
};

}  // namespace ZVT
