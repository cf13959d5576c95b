/*
 * Runs the client side of a WebSocket over a raw curl connection, with wslay doing the framing.
 * connect registers the socket and sends the transfer's request; startUpgrade then builds the
 * upgrade text once the connection is up, and process, after the transfer completes, finishes
 * sending it, checks the answer and moves framed messages both ways. Session's callbacks reach the
 * wire through rawSend and rawReceive, which tell would-block (-2) from a lasting failure (-1).
 * Bytes that arrive behind the upgrade answer stay in receiveBuffer_, and rawReceive hands them to
 * the framing before it reads from curl again.
 */
#include "net/cache/web_socket_curl.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "base/data/base64_string.h"
#include "base/data/hash.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "net/http/request/header_text.h"
#include "net/http/request/http_response.h"
#include "net/http/request/url_redaction.h"
#include "platform/curl_library.h"
#include "platform/wslay_library.h"

// wslay's default bound is 2 GiB: a peer could make us hold that much.
ZVT_DFINT(WebSocketMaxReceiveMessageBytes, 16 * 1024 * 1024)
ZVT_DFFLAG(WebSocketCurlFailOnUpgradeError, false)
ZVT_FFLAG(WebSocketNoDuplicateSendOnWouldBlock, false)
ZVT_DFLOG(WebSocketTrace, 0, 6)
ZVT_DECLARE_DFLOG(TrackHttpRequest)

namespace ZVT {

namespace WsUpgrade {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kAnswerEnd = "\r\n\r\n";

// A CR or LF inside a name or value would end its line early and turn the rest into extra header
// lines, so buildRequest drops such text.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// A comma-separated token list (RFC 7230 section 7) holds `token`, case
// ignored.
bool listHolds(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" and "upgrade" the first item fails, eleven characters are removed,
  // and " Upgrade" matches once trimmed. A trailing comma leaves an empty list, which ends the
  // loop.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = comma == list.npos ? list : list.substr(0, comma);
    if (equalsIgnoreCase(trimAsciiBlanks(StringSlice(item)), StringSlice(token))) return true;
    if (comma == list.npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string httpFormOf(std::string_view url) {
  const size_t first = url.find_first_not_of(" \t");
  if (first == url.npos) return std::string();
  url.remove_prefix(first);
  if (url.starts_with("ws://") || url.starts_with("wss://"))
    return std::string("http").append(url.substr(2));
  return std::string();
}

std::string requestTarget(const Url& url) {
  // An empty path would give "GET  HTTP/1.1", which no server reads.
  std::string target = url.path().empty() ? std::string("/") : url.path();
  // Path "/chat" with query "x=1" gives "/chat?x=1".
  if (url.hasQuery()) target.append("?").append(url.query());
  return target;
}

// The proof RFC 6455 asks of the server: SHA-1 over the key text followed by the fixed GUID, in
// base64. The key goes in as its base64 text, exactly as sent in Sec-WebSocket-Key, not as the 16
// raw bytes.
std::string computeAccept(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGuid);
  const std::string digest = Crypto::sha1(text.data(), text.size());
  std::string accept;
  base64EncodeToString(digest.data(), digest.size(), accept);
  return accept;
}

// Writes the request line and headers by hand, since the upgrade goes out as raw bytes. `cookies`
// is taken by value because Cookie headers are merged into it.
std::string buildRequest(std::string_view target, const HttpRequest::Headers& headers,
                         std::string cookies) {
  std::string text;
  text.reserve(512);
  text.append("GET ").append(target).append(" HTTP/1.1\r\n");
  for (const HttpRequest::Header& header : headers) {
    if (hasLineBreak(header.first) || hasLineBreak(header.second)) continue;
    // Cookie headers join the source's cookies in one line: "a=1" from the source and "b=2" from a
    // header give "Cookie: a=1; b=2". An empty side adds no separator.
    if (equalsIgnoreCase(StringSlice(header.first), "Cookie")) {
      if (!cookies.empty() && !header.second.empty()) cookies.append("; ");
      cookies.append(header.second);
      continue;
    }
    text.append(header.first).append(": ").append(header.second).append("\r\n");
  }
  // Header values were checked above, but the source's cookies were not; one line break in them
  // drops the whole Cookie line.
  if (!cookies.empty() && !hasLineBreak(cookies))
    text.append("Cookie: ").append(cookies).append("\r\n");
  text.append("\r\n");
  return text;
}

// Judges the bytes received so far, from the start each time, so the caller may call it again as
// more arrive. The checks run in order: complete head, status 101, the upgrade headers, then the
// accept value; the first that fails sets the failure text.
Answer readAnswer(std::string_view received, std::string_view key) {
  Answer answer;
  const size_t end = received.find(kAnswerEnd);
  if (end == received.npos) {
    // receiveUpgradeAnswer stops reading once its buffer is past this bound, so an answer still
    // without its blank line has to fail here rather than wait for more.
    if (received.size() > kMaxAnswerBytes) {
      answer.status = Answer::Status::kFailed;
      answer.failure = "Failed ws recv upgrade";
    }
    return answer;
  }
  // Counts the blank line too, so whatever follows this length is already WebSocket frames.
  answer.length = end + kAnswerEnd.size();
  // Keeps the last header's own line break and drops only the blank line's. A head without headers
  // still ends in "\r\n", so the search below always finds a line end, and the block is then
  // empty.
  const std::string_view head = received.substr(0, end + 2);
  const size_t lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  // The header lines, each with its line break.
  const std::string_view block = head.substr(lineEnd + 2);

  constexpr std::string_view kSwitching = "HTTP/1.1 101";
  // Any reason phrase, none included (RFC 7230 section 3.1.2).
  const bool switching = status.starts_with(kSwitching) &&
                         (status.size() == kSwitching.size() || status[kSwitching.size()] == ' ');
  // "HTTP/1.1 101" and "HTTP/1.1 101 Anything" pass; "HTTP/1.1 1010" does not, because the
  // character after the code must be a space.
  if (!switching) {
    answer.status = Answer::Status::kFailed;
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    // The server's code and reason become the error text: "HTTP/1.1 404 Not Found" fails the
    // socket with "404 Not Found".
    answer.failure =
        std::string(status.starts_with(kVersion) ? status.substr(kVersion.size()) : status);
    // A blank status line would fail the socket with an empty text.
    if (answer.failure.empty()) answer.failure = "Failed ws upgrade";
    return answer;
  }
  const std::string_view upgrade = Http::findHeaderValue(block, "Upgrade");
  bool connectionUpgrade = false;
  // Connection may come in several lines, each a list of its own, so one line that holds the token
  // is enough.
  for (std::string_view connection : Http::findHeaderValues(block, "Connection"))
    connectionUpgrade = connectionUpgrade || listHolds(connection, "upgrade");
  if (!connectionUpgrade || !equalsIgnoreCase(StringSlice(upgrade), "websocket")) {
    answer.status = Answer::Status::kFailed;
    answer.failure = "Failed ws upgrade";
    return answer;
  }
  const std::string_view accept = Http::findHeaderValue(block, "Sec-WebSocket-Accept");
  // Compared exactly, case included, as base64 is case-sensitive.
  if (accept.data() == nullptr || accept != computeAccept(key)) {
    answer.status = Answer::Status::kFailed;
    answer.failure = "Failed ws accept";
    return answer;
  }
  answer.status = Answer::Status::kOpen;
  return answer;
}

}  // namespace WsUpgrade

// --- The transfer's maker ----------------------------------------------------------

namespace {

// Process-wide and atomic, so a replacement may race with sockets being made. Without a maker,
// make returns null and connect fails the socket with "no transport".
std::atomic<WsTransfer::Maker> g_transferMaker{nullptr};
std::atomic<WebSocketCurl::CookieSource> g_cookieSource{nullptr};

// Kept apart from -1 because process fails the socket only on -1; a would-block just ends the
// current step.
constexpr int64_t kWouldBlock = -2;
constexpr int32_t kCurlAgain = 81;  // CURLE_AGAIN

// Key and mask bytes: RFC 6455 wants them unpredictable to the peer and to
// anything on the path, which a seeded generator is not.
void randomBytes(void* into, size_t length) { randombytes_buf(into, length); }

// Everything that is not text, binary, ping or pong is sent as a close, the Error and StateChanged
// types included.
uint8_t opcodeOf(int32_t type) {
  switch (type) {
    case WebSocket::Text:
      return WSLAY_TEXT_FRAME;
    case WebSocket::Binary:
      return WSLAY_BINARY_FRAME;
    case WebSocket::Ping:
      return WSLAY_PING;
    case WebSocket::Pong:
      return WSLAY_PONG;
    default:
      return WSLAY_CONNECTION_CLOSE;
  }
}

int32_t typeOf(uint8_t opcode) {
  switch (opcode) {
    case WSLAY_TEXT_FRAME:
      return WebSocket::Text;
    case WSLAY_BINARY_FRAME:
      return WebSocket::Binary;
    case WSLAY_PING:
      return WebSocket::Ping;
    case WSLAY_PONG:
      return WebSocket::Pong;
    default:
      return WebSocket::Close;
  }
}

}  // namespace

// Returns the maker that was set before, so a caller can put it back.
WsTransfer::Maker WsTransfer::setMaker(Maker maker) { return g_transferMaker.exchange(maker); }

std::shared_ptr<WsTransfer> WsTransfer::make() {
  const Maker maker = g_transferMaker.load();
  return maker != nullptr ? maker() : nullptr;
}

// --- wslay ---------------------------------------------------------------------------

// The framing session: wslay's context in client mode over the socket's raw
// send and receive, with the framed output coalesced in `pending`.
struct WebSocketCurl::Session {
  // When the library is missing or the context can't be made, `context` stays null and ok() is
  // false; connect checks that before anything uses the session.
  explicit Session(WebSocketCurl& socket) : owner(socket), wslay(platform::getWslayLibrary()) {
    if (wslay == nullptr) return;
    const wslay_event_callbacks callbacks = {
        &Session::onReceive, &Session::onSend, &Session::onMask, nullptr, nullptr, nullptr,
        &Session::onMessage};
    if (wslay->event_context_client_init(&context, &callbacks, this) != 0) {
      context = nullptr;
      return;
    }
    // Zero or a negative flag value leaves wslay's own default bound in place.
    const int32_t bound = DFInt::WebSocketMaxReceiveMessageBytes.get();
    if (bound > 0)
      wslay->event_config_set_max_recv_msg_length(context, static_cast<uint64_t>(bound));
  }
  ~Session() {
    if (context != nullptr) wslay->event_context_free(context);
  }
  // wslay holds `this` as the callbacks' user pointer and the destructor frees the context, so a
  // copy would break both.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return context != nullptr; }

  // Queues the messages (up to the first wslay refuses) and sends what it
  // can: the count queued, -1 when sending failed.
  int64_t queueAndSend(const std::vector<Event>& messages) {
    int64_t count = 0;
    for (const Event& message : messages) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(message.payload.data());
      int result;
      if (opcodeOf(message.type) == WSLAY_CONNECTION_CLOSE) {
        // Through wslay's own close, so that it refuses what would follow.
        result = wslay->event_queue_close(context, WSLAY_CODE_NORMAL_CLOSURE, bytes,
                                          std::min<size_t>(message.payload.size(), 123));
      } else {
        const wslay_event_msg msg = {opcodeOf(message.type), bytes, message.payload.size()};
        result = wslay->event_queue_msg(context, &msg);
      }
      if (result != 0) break;
      ++count;
    }
    // event_send calls onSend for each piece. A would-block there counts as success and leaves the
    // rest queued; only a lasting failure gives a nonzero result.
    if (wslay->event_want_write(context)) {
      if (wslay->event_send(context) != 0) return -1;
      return count;
    }
    // wslay has nothing left, but bytes it already counts as sent may still sit in `pending`, and
    // no onSend call would come to move them.
    if (!pending.empty()) (void)flush();
    return count;
  }

  // Receives into `into`: the count of messages, -1 when reading failed.
  int64_t receive(std::vector<Event>& into) {
    // onMessage appends to the vector set here. It belongs to the caller, so the pointer is
    // cleared as soon as event_recv returns.
    target = &into;
    const bool failed = wslay->event_want_read(context) && wslay->event_recv(context) != 0;
    target = nullptr;
    // On failure `into` may still hold messages completed before it; process delivers those first.
    return failed ? -1 : static_cast<int64_t>(into.size());
  }

  // Framed bytes wait to go out: wslay's, or ours, which wslay counts as
  // sent and nothing else would send.
  bool wantsWrite() const { return wslay->event_want_write(context) || !pending.empty(); }

  // wslay closed its reading without a close from the peer (a message past
  // the bound, a protocol fault) and has sent its close.
  bool readingFailed() const {
    return wslay->event_get_read_enabled(context) == 0 &&
           wslay->event_get_close_received(context) == 0 &&
           wslay->event_get_close_sent(context) != 0;
  }

  // Sends from pendingOffset on, and resets both fields only when everything went out. With 1500
  // bytes pending and 600 sent, the offset becomes 600, and the next call offers the remaining
  // 900. A negative or zero result changes nothing.
  int64_t flush() {
    const int64_t sent =
        owner.rawSend(pending.data() + pendingOffset, pending.size() - pendingOffset);
    if (sent > 0) {
      pendingOffset += static_cast<uint64_t>(sent);
      if (pendingOffset == pending.size()) {
        pending.clear();
        pendingOffset = 0;
      }
    }
    return sent;
  }

  // Tells wslay why a callback returned -1. With WOULDBLOCK it stops for now and keeps its state;
  // with CALLBACK_FAILURE event_send or event_recv fails, which surfaces as -1 in process.
  ssize_t refuse(int64_t result) {
    wslay->event_set_error(
        context, result == kWouldBlock ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  // Gathers small pieces into fewer raw sends. While more output is due, bytes collect in
  // `pending`; the last piece is appended behind them and all go out together. Older bytes must
  // always leave first, or the frames would arrive scrambled.
  static ssize_t onSend(wslay_event_context_ptr, const uint8_t* data, size_t length, int flags,
                        void* user) {
    Session& s = *static_cast<Session*>(user);
    // More is due when wslay says so for this message, or when at least two messages are queued.
    const bool more =
        (flags & WSLAY_MSG_MORE) != 0 || s.wslay->event_get_queued_msg_count(s.context) >= 2;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (more) {
      // Bounds the gathering: with 1000 unsent bytes and 100 new ones, 1100 reaches 1024, so the
      // old ones are flushed first. If that flush fails, the new bytes were not yet taken, and
      // wslay keeps them.
      if (!s.pending.empty() && s.pending.size() + length - s.pendingOffset >= 1024) {
        const int64_t flushed = s.flush();
        if (flushed < 0) return s.refuse(flushed);
      }
      s.pending.append(bytes, length);
      return static_cast<ssize_t>(length);
    }
    if (s.pending.empty()) {
      // Nothing waits ahead, so the bytes can go straight out. A short count is fine here: wslay
      // offers the remainder again.
      const int64_t sent = s.owner.rawSend(bytes, length);
      if (sent < 0) return s.refuse(sent);
      return static_cast<ssize_t>(sent);
    }
    s.pending.append(bytes, length);
    const int64_t flushed = s.flush();
    if (flushed < 0) {
      // A negative flush sent nothing, so the last `length` bytes of `pending` are exactly the new
      // ones. A lasting failure, or a would-block with the flag on, takes them back out; a
      // would-block with the flag off keeps them.
      if (flushed != kWouldBlock || FFlag::WebSocketNoDuplicateSendOnWouldBlock.get()) {
        // wslay offers the same bytes again: they must not stay here too.
        s.pending.resize(s.pending.size() - length);
        return s.refuse(flushed);
      }
      // Kept: wslay counts them sent, and wantsWrite keeps them going out.
    }
    // Reports the full length even after a partial flush, since the unsent tail stays in `pending`
    // and is now ours to send.
    return static_cast<ssize_t>(length);
  }

  static ssize_t onReceive(wslay_event_context_ptr, uint8_t* buffer, size_t length, int,
                           void* user) {
    Session& s = *static_cast<Session*>(user);
    // The peer's end of stream comes back as -1 too, so it goes through refuse as a failure.
    const int64_t received = s.owner.rawReceive(buffer, length);
    if (received < 0) return s.refuse(received);
    return static_cast<ssize_t>(received);
  }

  // RFC 6455 requires a client to mask every frame with a fresh, unpredictable key.
  static int onMask(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*) {
    randomBytes(buffer, length);
    return 0;
  }

  static void onMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                        void* user) {
    Session& s = *static_cast<Session*>(user);
    if (s.target == nullptr) return;
    // Copies the payload, because wslay's buffer is valid only during this callback.
    s.target->push_back(
        Event{typeOf(arg->opcode),
              std::string(reinterpret_cast<const char*>(arg->msg), arg->msg_length)});
  }

  WebSocketCurl& owner;
  const platform::WslayLibrary* const wslay;
  wslay_event_context_ptr context = nullptr;
  // Framed bytes not yet accepted by curl. Those before pendingOffset have already gone out and
  // are dropped only when the whole string is sent.
  std::string pending;
  uint64_t pendingOffset = 0;
  std::vector<Event>* target = nullptr;
};

// --- The socket ------------------------------------------------------------------

WebSocketCurl::CookieSource WebSocketCurl::setCookieSource(CookieSource source) {
  return g_cookieSource.exchange(source);
}

// Null when no HTTP client is running.
std::shared_ptr<WebSocket> WebSocket::create() {
  std::shared_ptr<WsClientHost> client = WsClientHost::acquireRunning();
  if (!client) return nullptr;
  return create(std::move(client));
}

std::shared_ptr<WebSocket> WebSocket::create(std::shared_ptr<WsClientHost> client) {
  if (!client) return nullptr;
  // The socket has to be owned by a shared pointer from the start, as connect and startUpgrade use
  // weak_from_this.
  return std::make_shared<WebSocketCurl>(std::move(client));
}

WebSocketCurl::WebSocketCurl(std::shared_ptr<WsClientHost> client) : WebSocket(std::move(client)) {
  session_ = std::make_unique<Session>(*this);
  incoming_.reserve(16);
  transfer_ = WsTransfer::make();
  // Without a transfer there is no request either. The socket is made all the same, and connect
  // reports the failure through the callback.
  if (transfer_) request_ = transfer_->request();
  if (request_) {
    // A raw pointer back to this socket. The destructor clears it, since the client may keep the
    // request longer than the socket lives.
    request_->webSocket = this;
    request_->setKind(27);
    request_->setCachePolicy(0);
    request_->setPriorityZero();
  }
}

WebSocketCurl::~WebSocketCurl() {
  if (transfer_) transfer_->release();
  if (request_) request_->webSocket = nullptr;
  FLOG_FMT(DFLog::TrackHttpRequest, FLog::LogSeverity::Verbose,
           "[DFLog::TrackHttpRequest] [httptrack] ~WebSocketCurl({}): req={}", fmt::ptr(this),
           fmt::ptr(request_.get()));
  FLOG_FMT(DFLog::WebSocketTraceLight, FLog::LogSeverity::Verbose,
           "[DFLog::WebSocketTraceLight] ~WebSocketCurl({})", id_);
  request_.reset();
  transfer_.reset();
  session_.reset();
}

// The HTTP client is given the http or https form of the URL. The full-URL logging choice is
// applied first, which is why setLogFullUrl acts only at the next setUrl.
void WebSocketCurl::setUrl(const std::string& url) {
  if (!request_) return;
  const std::string mapped = WsUpgrade::httpFormOf(url);
  if (getLogFullUrl()) request_->setLogFullUrl();
  request_->setUrl(StringSlice(mapped.empty() ? url : mapped));
  const std::string& requestUrl = request_->getUrl();
  std::string display = Http::redactUrlForLog(requestUrl, getLogFullUrl());
  setDisplayUrl(display.empty() ? requestUrl : std::move(display));
}

void WebSocketCurl::setHeader(const std::string& name, const std::string& value) {
  if (request_) request_->setHeader(StringSlice(name), StringSlice(value));
}

std::string WebSocketCurl::getUrl() const { return request_ ? request_->getUrl() : std::string(); }

void WebSocketCurl::setResponseTimeout(int64_t ms) {
  if (request_) request_->setResponseTimeout(ms);
}

std::string WebSocketCurl::getKey() const {
  // startUpgrade writes key_ under the same lock.
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  return key_;
}

bool WebSocketCurl::connect(Callback callback) {
  // Stored before registration, because the registry may dispatch to the callback as soon as it
  // knows the socket.
  callback_ = std::move(callback);
  if (!registry().addWebSocket(*this)) return false;
  if (request_) {
    if (isDevOriginated()) request_->setWebSocketMark(true);
    const int32_t type = getRequestType();
    // Replaces the kind set in the constructor. Types 0 to 36 pass through; -1 or 37 becomes 0.
    request_->setKind(type >= 0 && type < 37 ? static_cast<uint32_t>(type) : 0);
  }
  setState(Connecting);
  FLOG_FMT(DFLog::WebSocketTraceLight, FLog::LogSeverity::Verbose,
           "[DFLog::WebSocketTraceLight] ws: {} connecting to '{}'", id_, getDisplayUrl());
  // Registered all the same, so that the failure reaches the callback.
  if (!request_ || !session_->ok()) {
    fail(!request_ ? "Failed ws connect: no transport" : "Failed ws connect: no framing library");
    return true;
  }
  const std::weak_ptr<WebSocket> weak = weak_from_this();
  // Weak: the request may outlive the socket in the client.
  transfer_->setConnectedHandler([weak] {
    if (const std::shared_ptr<WebSocket> self = weak.lock())
      static_cast<WebSocketCurl&>(*self).startUpgrade();
  });
  // This request only brings up the connection, so success here is status 200; the server's 101 is
  // read later, from the raw bytes. Until connected_ is set, process does nothing.
  request_->send([weak](HttpError error, HttpResponse& response) {
    const std::shared_ptr<WebSocket> self = weak.lock();
    if (!self) return;
    auto& socket = static_cast<WebSocketCurl&>(*self);
    // Aborted by the socket's own closing: nothing more to tell.
    if (socket.getState() == Closed) return;
    if (error != HttpError::OK || response.status != 200) {
      socket.fail(response.errorSummary.empty() ? fmt::format("HttpError: {}", toString(error))
                                                : response.errorSummary);
    } else {
      socket.connected_.exchange(true);
    }
    // Wakes the worker for both outcomes: to start the I/O steps, or to dispatch the queued
    // failure.
    socket.registry().wakeWorker();
  });
  return true;
}

// Builds the upgrade text once the connection is up and makes the first attempt to send it. That
// attempt's result is ignored, because process calls sendUpgrade again for whatever is left.
void WebSocketCurl::startUpgrade() {
  recordUpgradeStarted();
  std::string url = request_->getUrl();
  std::string replacement;
  // An accepted replacement supplies the request target and the Host header; an empty one is
  // ignored.
  if (request_->allowsUrlRewrite() && client().replaceUrl(url, replacement) && !replacement.empty())
    url = std::move(replacement);
  const Url parsed{StringSlice(url)};
  const std::string target = WsUpgrade::requestTarget(parsed);
  // Cookies for the request's own URL, not the replacement's.
  const CookieSource source = g_cookieSource.load();
  const std::string cookies =
      source != nullptr ? source(StringSlice(request_->getUrl()), 0) : std::string();
  {
    // Guards key_, which getKey reads; the header and the later accept check must see the same
    // value.
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    uint8_t keyBytes[16];
    randomBytes(keyBytes, sizeof(keyBytes));
    // Sixteen random bytes make a 24-character key, new for each upgrade.
    base64EncodeToString(keyBytes, sizeof(keyBytes), key_);
    request_->removeHeader("Accept-Encoding");
    // The authority as written: a port that is not the scheme's default
    // stays in it (RFC 7230 section 5.4).
    request_->setHeader("Host", StringSlice(parsed.host()));
    request_->setHeader("Upgrade", "websocket");
    request_->setHeader("Connection", "Upgrade");
    request_->setHeader("Sec-WebSocket-Key", StringSlice(key_));
    request_->setHeader("Sec-WebSocket-Version", "13");
    upgradeText_ = WsUpgrade::buildRequest(target, request_->headers(), cookies);
    upgradeOffset_ = 0;
  }
  const int64_t timeoutMs = request_->getResponseTimeout();
  if (timeoutMs > 0) {
    // 1500 ms gives a deadline 1.5 s ahead and a wake after 1501 ms, so that the deadline has
    // passed when process looks. The delay is capped one below the int32_t maximum before the 1 is
    // added, so it can't overflow.
    upgradeDeadline_ = Time::now() + static_cast<double>(timeoutMs) * 0.001;
    // The answer may never come, and then nothing else wakes the worker.
    client().wakeWorkerAfter(
        weak_from_this(),
        static_cast<int32_t>(std::min<int64_t>(timeoutMs, std::numeric_limits<int32_t>::max() - 1) +
                             1));
  }
  (void)sendUpgrade();
}

// Returns the bytes sent, 0 when there is nothing to send, -2 on would-block and -1 on failure.
// Clearing upgradeText_ after the last byte is what lets receiveUpgradeAnswer start reading.
int64_t WebSocketCurl::sendUpgrade() {
  if (upgraded_ || upgradeText_.empty()) return 0;
  // With the flag on, an earlier lasting transport error stops further attempts; would-block
  // doesn't count as one.
  if (DFFlag::WebSocketCurlFailOnUpgradeError.get() && lastTransportError_ != 0 &&
      lastTransportError_ != kCurlAgain)
    return -1;
  const int64_t sent =
      rawSend(upgradeText_.data() + upgradeOffset_, upgradeText_.size() - upgradeOffset_);
  if (sent > 0) {
    // With 400 bytes of text and 150 accepted, the next call sends the 250 from offset 150 on.
    upgradeOffset_ += static_cast<uint64_t>(sent);
    if (upgradeOffset_ == upgradeText_.size()) {
      upgradeText_.clear();
      upgradeOffset_ = 0;
    }
  }
  return sent;
}

int64_t WebSocketCurl::receiveUpgradeAnswer() {
  if (upgraded_ || hasError() || !upgradeText_.empty()) return 0;
  receiveBuffer_.reserve(2000);
  // With the flag on, reading stops at the piece that completes the head; otherwise it goes on
  // until nothing more is ready or the bound is passed.
  const bool stopAtEnd = DFFlag::WebSocketCurlFailOnUpgradeError.get();
  int64_t total = 0;
  bool closed = false;
  // Never past the answer's bound: a peer that streams would grow it
  // without end.
  while (receiveBuffer_.size() <= WsUpgrade::kMaxAnswerBytes) {
    char piece[1000];
    const int64_t received = rawReceive(piece, sizeof(piece));
    if (received <= 0) {
      // Only -1 means the connection ended; a would-block just leaves the answer for a later step.
      closed = received == -1;
      break;
    }
    receiveBuffer_.append(piece, static_cast<size_t>(received));
    total += received;
    if (stopAtEnd && receiveBuffer_.find("\r\n\r\n", receiveOffset_) != std::string::npos) break;
  }
  // New bytes are judged before the end of the connection is reported, so a complete answer
  // followed at once by a close is still read as an answer.
  if (total > 0) {
    const WsUpgrade::Answer answer =
        WsUpgrade::readAnswer(std::string_view(receiveBuffer_).substr(receiveOffset_), getKey());
    switch (answer.status) {
      case WsUpgrade::Answer::Status::kOpen:
        // Moves past the head only; any frames behind it stay for rawReceive.
        receiveOffset_ += answer.length;
        upgraded_ = true;
        setState(Open);
        return total;
      case WsUpgrade::Answer::Status::kFailed:
        fail(answer.failure);
        return total;
      case WsUpgrade::Answer::Status::kIncomplete:
        break;
    }
  }
  return closed ? -1 : total;
}

int64_t WebSocketCurl::rawSend(const void* bytes, size_t length) {
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  CURL* const handle = transfer_ ? transfer_->connection() : nullptr;
  if (curl == nullptr || handle == nullptr) {
    // Records a code even though curl was never called, so that transportDetail has something to
    // report.
    lastTransportError_ = CURLE_UNSUPPORTED_PROTOCOL;
    return -1;
  }
  size_t sent = 0;
  CURLcode code;
  {
    // Held only around the curl call on the handle, and released before the bandwidth is recorded.
    WsClientHost::TransportLock guard = client().lockState();
    code = curl->easy_send(handle, bytes, length, &sent);
  }
  if (code != CURLE_OK) {
    lastTransportError_ = code;
    return code == kCurlAgain ? kWouldBlock : -1;
  }
  if (sent == 0) return 0;
  client().recordBandwidth(2, sent, 0);
  return static_cast<int64_t>(sent);
}

int64_t WebSocketCurl::rawReceive(void* buffer, size_t capacity) {
  // Serves what came with the answer first: a 150-byte head in a 180-byte buffer leaves 30 bytes
  // of frames. The upgraded_ test matters, as receiveUpgradeAnswer would otherwise read its own
  // buffer back.
  if (upgraded_ && receiveOffset_ < receiveBuffer_.size()) {
    const size_t n = std::min<size_t>(capacity, receiveBuffer_.size() - receiveOffset_);
    std::memcpy(buffer, receiveBuffer_.data() + receiveOffset_, n);
    receiveOffset_ += n;
    return static_cast<int64_t>(n);
  }
  if (upgraded_ && !receiveBuffer_.empty()) {
    // Assigning a fresh string lets go of the storage, which the socket no longer needs once the
    // leftover is used up.
    receiveBuffer_ = std::string();
    receiveOffset_ = 0;
  }
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  CURL* const handle = transfer_ ? transfer_->connection() : nullptr;
  if (curl == nullptr || handle == nullptr) {
    lastTransportError_ = CURLE_UNSUPPORTED_PROTOCOL;
    return -1;
  }
  size_t received = 0;
  CURLcode code;
  {
    WsClientHost::TransportLock guard = client().lockState();
    code = curl->easy_recv(handle, buffer, capacity, &received);
  }
  if (code != CURLE_OK || received == 0) {
    // Code 0 with nothing: the peer closed the connection.
    lastTransportError_ = code;
    return code == kCurlAgain ? kWouldBlock : -1;
  }
  client().recordBandwidth(2, 0, received);
  return static_cast<int64_t>(received);
}

std::string WebSocketCurl::transportDetail(const char* text) const {
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  const char* codeText =
      curl != nullptr ? curl->easy_strerror(static_cast<CURLcode>(lastTransportError_)) : nullptr;
  // The null check on codeText is needed because fmt does not accept a null C string.
  return fmt::format("{} - err: {} \"{}\", curlErrBuf: \"{}\"", text, lastTransportError_,
                     codeText != nullptr ? codeText : "",
                     transfer_ ? transfer_->errorBuffer() : std::string());
}

void WebSocketCurl::watch(short events) {
  const int fd = transfer_ ? transfer_->socket() : -1;
  if (fd != -1) client().addWaitSocket(fd, events);
}

bool WebSocketCurl::process(RegistryLock&) {
  const Memory::CategoryScope category(Http::curlMemoryCategory());
  if (!connected_.load()) return false;
  // Closed is final: its connection has nothing more to give, and a step
  // on it would only spin on the dead socket.
  if (getState() == Closed) return false;

  bool upgradeProgress = false;
  if (!upgraded_) {
    const int64_t sent = sendUpgrade();
    // -2 is deliberately let through: a full send buffer is no failure.
    if (sent == -1) {
      fail(transportDetail("Failed ws send upgrade"));
      return true;
    }
    const int64_t received = receiveUpgradeAnswer();
    if (received == -1) {
      // Code 0 means the peer closed in an orderly way, so there is no curl error to describe.
      fail(lastTransportError_ != 0 ? transportDetail("Failed ws recv upgrade")
                                    : std::string("Connection closed during ws upgrade"));
      return true;
    }
    // receiveUpgradeAnswer fails the socket itself on a bad answer, and a second fail would queue
    // another Error event.
    if (getState() == Closed) return true;
    // Tested after reading, so an answer that has just arrived wins over the deadline.
    if (!upgraded_ && upgradeDeadline_ != 0 && Time::now() >= upgradeDeadline_) {
      fail("Failed ws recv upgrade");
      return true;
    }
    upgradeProgress = sent > 0 || received > 0;
  }
  if (!upgraded_) {
    watch(CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI);
    return upgradeProgress;
  }

  // Reached in the same step as a successful upgrade. Frames already in receiveBuffer_ must be
  // read now, because polling the socket would not report them.
  const std::vector<Event> outgoing = takeOutgoing();
  const int64_t sent = session_->queueAndSend(outgoing);
  // Nothing can be queued after a Close, so looking at the last message is enough.
  if (!outgoing.empty() && outgoing.back().type == Close) setState(Closing);
  std::vector<Event> received;
  // Runs even when sending failed, so that messages which arrived before the connection broke
  // still reach the callback.
  const int64_t receivedCount = session_->receive(received);
  if (receivedCount != 0) {
    for (const Event& event : received)
      FLOG_FMT(DFLog::WebSocketTrace, FLog::LogSeverity::Verbose,
               "[DFLog::WebSocketTrace] ws: {} received type: {}", id_, event.type);
    // Queued before any fail below, so the callback sees these messages ahead of the Error event.
    if (!received.empty()) appendIncoming(std::move(received));
    if (sent == -1) {
      fail(transportDetail("Failed ws send"));
    } else if (receivedCount == -1) {
      fail(transportDetail("Failed ws recv"));
    } else if (session_->queueAndSend({}) == -1) {
      // Control replies (pong, the close echo) and what was pending.
      fail(transportDetail("Failed ws send"));
    }
  } else if (sent == -1) {
    fail(transportDetail("Failed ws send"));
  }
  // Catches the case where wslay gave up reading by itself while event_recv reported no error. The
  // Closed test avoids a second Error event for a failure already told.
  if (getState() != Closed && session_->readingFailed()) fail(transportDetail("Failed ws recv"));
  // Asks for writability only while bytes wait; an idle socket is nearly always writable, and the
  // wait would return at once every time.
  if (getState() != Closed)
    watch(session_->wantsWrite() ? CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI | CURL_WAIT_POLLOUT
                                 : CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI);
  return sent > 0 || receivedCount > 0 || upgradeProgress;
}

void WebSocketCurl::closeConnection() {
  if (!request_) return;
  // A transfer still connecting ends in the client too, not only here; a
  // complete one (and one never sent) has nothing there to end.
  const uint32_t state = request_->getState();
  // request_ is set only from transfer_, so the check at the top also covers the release below.
  if (state != HttpRequestState::Complete && state != HttpRequestState::New) request_->abort();
  transfer_->release();
}

}  // namespace ZVT
