// ZVT::WebSocketCurl: the WebSocket of the system, over a connection that
// the HTTP client opens as a connect-only transfer (HttpRequestCurlWs), so
// that proxies, TLS, name resolution and connection tracking are the
// client's. Over that connection the socket writes the HTTP/1.1 upgrade
// itself, reads the answer itself, then frames and unframes messages with
// wslay in client mode through the transfer library's raw send and
// receive. All its I/O runs in process(), on the HTTP worker.
//
// The upgrade's text, both ways, is in WsUpgrade: pure functions, so that
// they can be tried alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/runtime/url.h"
#include "net/http/request/http_request.h"

namespace ZVT {

namespace WsUpgrade {

// An answer that has not ended once more than this many bytes came is
// refused: a peer that streams without end cannot grow the buffer so.
inline constexpr size_t kMaxAnswerBytes = 64000;

// The "http" / "https" form of `url` (leading blanks and tabs skipped) when
// it starts with "ws://" / "wss://" (case-sensitive); empty otherwise.
std::string httpFormOf(std::string_view url);

// The request line's target: the path ("/" when it is empty), then "?" and
// the query when there is one.
std::string requestTarget(const Url& url);

// Sec-WebSocket-Accept for `key` (RFC 6455): Base64 of the SHA-1 digest of
// the key and the protocol's GUID.
std::string computeAccept(std::string_view key);

// The upgrade request: "GET target HTTP/1.1", every header in order but
// Cookie, whose values join `cookies` ("; " between), then that one Cookie
// line when it is not empty, then the blank line. A header whose name or
// value holds a line break is left out: it would start a header of its own.
std::string buildRequest(std::string_view target, const HttpRequest::Headers& headers,
                         std::string cookies);

struct Answer {
  enum class Status { kIncomplete, kOpen, kFailed };
  Status status = Status::kIncomplete;
  // kFailed: the text the socket fails with.
  std::string failure;
  // kOpen: the answer's length, its blank line included; what follows is
  // the peer's first frames.
  size_t length = 0;
};

// Reads the upgrade answer at the start of `received` for our `key`:
// incomplete until its blank line has come (failed with "Failed ws recv
// upgrade" past kMaxAnswerBytes without one); open for a status line
// "HTTP/1.1 101" with Upgrade "websocket" and a Connection list holding
// "upgrade" (case ignored) and the right Sec-WebSocket-Accept; else failed
// with "Failed ws upgrade", "Failed ws accept" or the status line without
// its "HTTP/1.1 ".
Answer readAnswer(std::string_view received, std::string_view key);

}  // namespace WsUpgrade

}  // namespace ZVT
