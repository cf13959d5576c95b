/*
 * Turns the HTTP layer's error codes, small enumerations and status numbers into static text, and
 * builds the exception that carries a refused status. Error names are picked by index, the other
 * enumerations by switch and status reasons by binary search; each path has a fallback, because
 * the numbers may be cast from integers that match no enumerator. The exception's constructors all
 * take their what() text from one helper and fall back to the shared empty buffer when no body is
 * given.
 */
#include "net/http/request/http_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ZVT {

namespace {

// An entry's position is its error's numeric value: index 5 is HttpError::Timedout. Names must
// therefore follow the enumeration's order. Raising kHttpErrorCount without adding a name still
// compiles and leaves an empty view at the end, while one name too many does not compile.
constexpr std::array<std::string_view, kHttpErrorCount> kErrorNames = {
    "OK",
    "InvalidUrl",
    "DnsResolve",
    "ConnectFail",
    "OutOfMemory",
    "Timedout",
    "TooManyRedirects",
    "InvalidRedirect",
    "NetFail",
    "Aborted",
    "SslConnectFail",
    "TlsVerificationFail",
    "Unknown",
    "ConnectionClosed",
    "ServerProtocolError",
    "CreatorEnvironmentsNotSupportedByService",
    "InactivityTimeout",
    "TooManyOutstandingRequests",
    "InvalidRangeResponse",
    "BodyTooLarge",
};

struct StatusReason {
  int32_t code;
  std::string_view text;
};

// Sorted by code: the lookup is a binary search.
constexpr StatusReason kStatusReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Runs at compile time. The comparison is strict, so a duplicate code fails the build just like
// one out of order.
constexpr bool reasonsSorted() {
  for (size_t i = 1; i < std::size(kStatusReasons); ++i) {
    if (kStatusReasons[i - 1].code >= kStatusReasons[i].code) return false;
  }
  return true;
}
// Catches an entry lost or added by accident; the number has to change together with the table.
static_assert(std::size(kStatusReasons) == 61);
static_assert(reasonsSorted(), "the status reason lookup is a binary search");

// Builds the four forms of the message, for example "HTTP 404" for 404 without text and "HTTP
// unknown error (no answer)" for 0 with "no answer". The text is passed as an argument, never as
// the format string, so braces in it are copied literally.
std::string statusMessage(int32_t status, std::string_view text) {
  if (text.empty()) {
    return status == 0 ? std::string("HTTP unknown error") : fmt::format("HTTP {}", status);
  }
  return status == 0 ? fmt::format("HTTP unknown error ({})", text)
                     : fmt::format("HTTP {} ({})", status, text);
}

}  // namespace

std::string_view toString(HttpError error) {
  // Compared as unsigned so that negative values fall out as well.
  const auto index = static_cast<uint32_t>(error);
  // As unsigned, -1 becomes 4294967295 and fails the same single bound check as 20 does. The
  // result "Unknown" alone does not tell HttpError::Unknown from a value outside the table.
  return index < kErrorNames.size() ? kErrorNames[index] : std::string_view("Unknown");
}

std::string_view toString(HttpStreamingMode mode) {
  // Without a default label, compilers can warn when a new enumerator has no case. The return
  // after the switch serves values cast from other integers.
  switch (mode) {
    case HttpStreamingMode::Indefinite:
      return "Indefinite";
    case HttpStreamingMode::Finite:
      return "Finite";
    case HttpStreamingMode::NoStreaming:
      return "NoStreaming";
  }
  return "Unknown";
}

std::string_view toString(HttpConnectionReuse reuse) {
  switch (reuse) {
    case HttpConnectionReuse::CachedOrNonCurl:
      return "CachedOrNonCurl";
    case HttpConnectionReuse::ReusedConnection:
      return "ReusedConnection";
    case HttpConnectionReuse::NewConnection:
      return "NewConnection";
  }
  return "Unknown";
}

std::string_view toString(HttpNetworkChangeReason reason) {
  switch (reason) {
    case HttpNetworkChangeReason::None:
      return "None";
    case HttpNetworkChangeReason::RakNetDisconnect:
      return "RakNetDisconnect";
    case HttpNetworkChangeReason::ConnectivitySignal:
      return "ConnectivitySignal";
  }
  return "Unknown";
}

// The fallback differs from the other overloads: "unk" is the named value 0, while "err" marks a
// number that is no enumerator, such as 12.
std::string_view toString(HttpVersionCode code) {
  switch (code) {
    case HttpVersionCode::Unknown:
      return "unk";
    case HttpVersionCode::Http1_0:
      return "1";
    case HttpVersionCode::Http1_1:
      return "1.1";
    case HttpVersionCode::Http2:
      return "2";
    case HttpVersionCode::Http3:
      return "3";
    case HttpVersionCode::Http3Only:
      return "3Only";
  }
  return "err";
}

namespace Http {

std::string_view statusReasonText(int32_t status) {
  const auto* end = std::end(kStatusReasons);
  // Finds the first entry whose code is not below the status, which need not be an exact match:
  // 418 lands on 421.
  const auto* found =
      std::lower_bound(std::begin(kStatusReasons), end, status,
                       [](const StatusReason& entry, int32_t code) { return entry.code < code; });
  // The end test must come first: 512 is past the last code, so there is no entry to read.
  if (found != end && found->code == status) return found->text;
  return "Unknown Message";
}

}  // namespace Http

http_status_error::http_status_error(int32_t httpStatus)
    : http_status_error(httpStatus, std::string_view()) {}

// Only the message is kept from the text; it is formatted into the base class's own string, so the
// view need not outlive the call.
http_status_error::http_status_error(int32_t httpStatus, std::string_view text)
    : std::runtime_error(statusMessage(httpStatus, text)),
      body(ReadOnlySharedBuffer::emptyBuffer()),
      status(httpStatus) {}

// A non-null buffer is moved, not copied, so the caller's pointer gives up its reference.
// Replacing a null one lets a catcher read body without a null check.
http_status_error::http_status_error(int32_t httpStatus, std::string_view text,
                                     ReadOnlySharedBuffer::Ptr&& responseBody)
    : std::runtime_error(statusMessage(httpStatus, text)),
      body(responseBody ? std::move(responseBody) : ReadOnlySharedBuffer::emptyBuffer()),
      status(httpStatus) {}

}  // namespace ZVT
