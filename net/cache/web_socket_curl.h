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

#include <curl/curl.h>
#include <wslay/wslay.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/url.h"
#include "base/tasks/function.h"
#include "net/cache/web_socket.h"
#include "net/http/request/http_request.h"

ZVT_DECLARE_DFINT(WebSocketMaxReceiveMessageBytes)
ZVT_DECLARE_DFFLAG(WebSocketCurlFailOnUpgradeError)
ZVT_DECLARE_FFLAG(WebSocketNoDuplicateSendOnWouldBlock)
ZVT_DECLARE_DFLOG(WebSocketTrace)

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

// The connect-only transfer under a socket, as the socket sees it. The
// transport implements it (net/http/transport/http_request_curl_ws.h) and
// installs its maker with the HTTP layer's initialisation, since this
// folder lies below the transport.
class WsTransfer {
 public:
  using Maker = std::shared_ptr<WsTransfer> (*)();

  virtual ~WsTransfer() = default;
  // The request the HTTP client runs; owned by the same shared count.
  virtual std::shared_ptr<HttpRequest> request() = 0;
  // Run on the worker inside the connect phase end once the connection is
  // up.
  virtual void setConnectedHandler(TVQ::function<void()> handler) = 0;
  // The kept easy handle, with its connection; null before the connect
  // phase ends and after release.
  virtual CURL* connection() const = 0;
  // Its socket, -1 when there is none.
  virtual int socket() const = 0;
  // The transfer library's error text of the last failure.
  virtual std::string errorBuffer() const = 0;
  // Lets go of the handle and the connection.
  virtual void release() = 0;

  // Installs the maker; returns the one it replaces.
  static Maker setMaker(Maker maker);
  // A new transfer, or null while no maker is installed.
  static std::shared_ptr<WsTransfer> make();
};

class WebSocketCurl final : public WebSocket {
 public:
  // Made through WebSocket::create.
  explicit WebSocketCurl(std::shared_ptr<WsClientHost> client);
  ~WebSocketCurl() override;
  WebSocketCurl(const WebSocketCurl&) = delete;
  WebSocketCurl& operator=(const WebSocketCurl&) = delete;

  // "ws://" and "wss://" become "http://" and "https://" for the transfer;
  // any other text goes to it as given.
  void setUrl(const std::string& url) override;
  void setHeader(const std::string& name, const std::string& value) override;
  bool connect(Callback callback) override;
  bool process(RegistryLock& registryLock) override;
  void closeConnection() override;
  std::string getUrl() const override;

  // How long the upgrade's answer may take, from the upgrade's start: the
  // request's response time-out (its default unless set here).
  void setResponseTimeout(int64_t ms);
  // This connection's Sec-WebSocket-Key (empty before the upgrade).
  std::string getKey() const;

  // Where the upgrade's Cookie header comes from: the HTTP layer installs
  // its cookie routing (Http::buildCookieHeader), which lies above this
  // folder. None installed: no cookies.
  using CookieSource = std::string (*)(StringSlice url, HttpContext context);
  static CookieSource setCookieSource(CookieSource source);

 private:
  struct Session;

  // The connect phase ended well (worker): builds and sends the upgrade.
  void startUpgrade();
  // >0 bytes moved, 0 nothing to do, -1 failed, -2 would block.
  int64_t sendUpgrade();
  int64_t receiveUpgradeAnswer();
  int64_t rawSend(const void* bytes, size_t length);
  int64_t rawReceive(void* buffer, size_t capacity);
  // `text` with the transport's code, its text and the error buffer.
  std::string transportDetail(const char* text) const;
  // Registers the connection's socket for the worker's next wait.
  void watch(short events);

  std::unique_ptr<Session> session_;
  std::shared_ptr<WsTransfer> transfer_;
  std::shared_ptr<HttpRequest> request_;
  // Raw bytes read while upgrading; what follows the answer goes to wslay
  // before any new read. The next byte to hand over is at receiveOffset_.
  std::string receiveBuffer_;
  uint64_t receiveOffset_ = 0;
  std::string upgradeText_;
  uint64_t upgradeOffset_ = 0;
  std::string key_;
  bool upgraded_ = false;
  std::atomic<bool> connected_{false};
  int32_t lastTransportError_ = 0;
  // Monotonic seconds by which the answer must have come; 0 before the
  // upgrade is sent.
  double upgradeDeadline_ = 0;
};

}  // namespace ZVT
