// The WebSocket's upgrade text, both ways, and the WebSocket itself over
// the running HTTP client against real peers on 127.0.0.1: a
// python3-websockets echo server that records the upgrade's headers and
// the close codes, nginx proxying wss to it, and python3 socket scripts
// that answer the upgrade wrongly on purpose.
#include "net/cache/web_socket_curl.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/cache/cookie.h"
#include "net/cache/cookie_jar.h"
#include "net/cache/web_socket.h"
#include "net/http/client/http_client.h"
#include "net/http/client/running_client_test_util.h"
#include "net/http/client/http_facade.h"
#include "net/http/transport/cert_store.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "testsupport/certificates.h"
#include "testsupport/peers.h"

// Checks the upgrade functions on hand-made strings, with no client and no network, then runs
// whole connections. For those, the fixture installs the curl transport and takes the running
// client, a child process listens and reports its port, and open() connects a socket to it. The
// socket's callback appends events to a record guarded by a mutex; the test thread waits on that
// record and uses positions in it to prove order. What the server saw comes back through a log
// file in the fixture's temporary folder. A test waits for the "open" state before it sends.
ZVT_DECLARE_DFLOG(TrackHttpRequest)

namespace ZVT {
namespace {

using WsUpgrade::Answer;

// RFC 6455 section 1.3's example.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// Belongs to kKey: the answers below are read against kKey, so changing one constant without the
// other turns the good answers into "Failed ws accept".
constexpr char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsUpgrade, AcceptIsTheRfcValue) { EXPECT_EQ(WsUpgrade::computeAccept(kKey), kAccept); }

TEST(WsUpgrade, UrlFormsAndRequestTargets) {
  struct Case {
    const char* url;
    const char* httpForm;
  } cases[] = {
      {"ws://h/p", "http://h/p"},
      {"wss://h/p?x=1", "https://h/p?x=1"},
      {" \twss://h:8443/", "https://h:8443/"},
      {"ws:/h/p", ""},
      {"WS://h/p", ""},
      {"https://h/p", ""},
      {"ws:/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WsUpgrade::httpFormOf(c.url), c.httpForm) << c.url;

  struct Target {
    const char* url;
    const char* target;
  } targets[] = {
      {"https://h/p?x=1", "/p?x=1"},
      {"http://h", "/"},
      {"http://h:8080", "/"},
      {"http://h/a/b", "/a/b"},
  };
  for (const Target& t : targets)
    EXPECT_EQ(WsUpgrade::requestTarget(Url(StringSlice(t.url))), t.target) << t.url;
}

// The Cookie header stands second in the list on purpose: it must leave its place and come out
// last, after the cookies passed in, so "b=2" and "a=1" become "b=2; a=1". X-Bad must vanish
// whole, since writing its value would put a line "Injected: 1" into the request.
TEST(WsUpgrade, RequestCarriesHeadersInOrderAndOneCookieLineLast) {
  const HttpRequest::Headers headers = {{"Host", "h:8080"},
                                        {"Cookie", "a=1"},
                                        {"Upgrade", "websocket"},
                                        {"X-Bad", "v\r\nInjected: 1"},
                                        {"Connection", "Upgrade"}};
  EXPECT_EQ(WsUpgrade::buildRequest("/p?x=1", headers, "b=2"),
            "GET /p?x=1 HTTP/1.1\r\nHost: h:8080\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nCookie: b=2; a=1\r\n\r\n");
  // With no cookies passed in, the caller's value stands alone, without a leading "; ".
  EXPECT_EQ(WsUpgrade::buildRequest("/", {{"Cookie", "a=1"}}, ""),
            "GET / HTTP/1.1\r\nCookie: a=1\r\n\r\n");
  // With nothing to send as headers there is no empty Cookie line, but the blank line that ends
  // the request is still there.
  EXPECT_EQ(WsUpgrade::buildRequest("/", {}, ""), "GET / HTTP/1.1\r\n\r\n");
}

// Builds a complete answer, blank line included. An empty argument leaves its header out, which
// lets the table tell a missing header from a wrong one. Connection comes before Upgrade in the
// parameters but after it in the text; all four are strings, so swapped arguments would compile
// unnoticed.
std::string answerWith(const std::string& status, const std::string& connection,
                       const std::string& upgrade, const std::string& accept) {
  std::string text = status + "\r\n";
  if (!upgrade.empty()) text += "Upgrade: " + upgrade + "\r\n";
  if (!connection.empty()) text += "Connection: " + connection + "\r\n";
  if (!accept.empty()) text += "Sec-WebSocket-Accept: " + accept + "\r\n";
  return text + "\r\n";
}

// The status line decides first: the 404 has no headers at all, yet its failure is "404 Not Found"
// and not a complaint about Upgrade. "HTTP/1.1 1010 Odd" begins with "HTTP/1.1 101", so a bare
// prefix comparison would take it for a good status. The HTTP/1.0 line is shown whole because
// there is no "HTTP/1.1 " to cut from it.
TEST(WsUpgrade, AnswersTable) {
  struct Case {
    std::string answer;
    Answer::Status status;
    const char* failure;
  } cases[] = {
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", kAccept),
       Answer::Status::kOpen, ""},
      // Any reason phrase, or none; a token list; case ignored.
      {answerWith("HTTP/1.1 101 Web Socket Protocol Handshake", "keep-alive, Upgrade", "WebSocket",
                  kAccept),
       Answer::Status::kOpen, ""},
      {answerWith("HTTP/1.1 101", "upgrade", "websocket", kAccept), Answer::Status::kOpen, ""},
      {answerWith("HTTP/1.1 101 Switching Protocols", "keep-alive", "websocket", kAccept),
       Answer::Status::kFailed, "Failed ws upgrade"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "h2c", kAccept),
       Answer::Status::kFailed, "Failed ws upgrade"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "", "websocket", kAccept),
       Answer::Status::kFailed, "Failed ws upgrade"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", "AAAA"),
       Answer::Status::kFailed, "Failed ws accept"},
      {answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", ""),
       Answer::Status::kFailed, "Failed ws accept"},
      {answerWith("HTTP/1.1 404 Not Found", "", "", ""), Answer::Status::kFailed, "404 Not Found"},
      {answerWith("HTTP/1.1 1010 Odd", "Upgrade", "websocket", kAccept), Answer::Status::kFailed,
       "1010 Odd"},
      {answerWith("HTTP/1.0 101 Switching Protocols", "Upgrade", "websocket", kAccept),
       Answer::Status::kFailed, "HTTP/1.0 101 Switching Protocols"},
      {"garbage\r\n\r\n", Answer::Status::kFailed, "garbage"},
      // No status to show: the failure still says what it is.
      {"\r\n\r\n", Answer::Status::kFailed, "Failed ws upgrade"},
      {"HTTP/1.1 \r\nUpgrade: websocket\r\n\r\n", Answer::Status::kFailed, "Failed ws upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", Answer::Status::kIncomplete,
       ""},
  };
  for (const Case& c : cases) {
    const Answer answer = WsUpgrade::readAnswer(c.answer, kKey);
    EXPECT_EQ(answer.status, c.status) << c.answer;
    EXPECT_EQ(answer.failure, c.failure) << c.answer;
    // Failed answers must report their length too. Each finished string here stops at its blank
    // line, so the length is the whole size, down to 4 for the bare "\r\n\r\n". An incomplete
    // answer has no end to measure.
    if (c.status != Answer::Status::kIncomplete) {
      EXPECT_EQ(answer.length, c.answer.size());
    }
  }
}

TEST(WsUpgrade, FramesAfterTheAnswerAreLeftForTheFraming) {
  const std::string head =
      answerWith("HTTP/1.1 101 Switching Protocols", "Upgrade", "websocket", kAccept);
  // The four extra bytes are one unmasked text frame: final fragment with the text opcode, length
  // 2, then "hi". The escape \x02 ends there only because 'h' is not a hexadecimal digit; a
  // payload starting with a to f would be swallowed by the escape.
  const Answer answer = WsUpgrade::readAnswer(head + "\x81\x02hi", kKey);
  EXPECT_EQ(answer.status, Answer::Status::kOpen);
  EXPECT_EQ(answer.length, head.size());
}

TEST(WsUpgrade, AnAnswerWithoutEndIsRefusedOnlyPastItsBound) {
  const std::string start = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: ";
  // The start takes 41 bytes, so 63959 letters fill the buffer to exactly the bound. No blank line
  // is in it, which leaves the size as the only thing that can decide.
  std::string at = start + std::string(WsUpgrade::kMaxAnswerBytes - start.size(), 'a');
  // The number is written out so that a change of the constant shows up here; the pad64000 and
  // pad64001 peers further down rely on the same value.
  ASSERT_EQ(at.size(), 64000u);
  EXPECT_EQ(WsUpgrade::readAnswer(at, kKey).status, Answer::Status::kIncomplete);
  // One byte more, 64001 in all, turns waiting into refusal: the bound itself is still allowed.
  at += 'a';
  const Answer past = WsUpgrade::readAnswer(at, kKey);
  EXPECT_EQ(past.status, Answer::Status::kFailed);
  EXPECT_EQ(past.failure, "Failed ws recv upgrade");
}

// --- The socket over the running client ---------------------------------------------

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::NginxOptions;
using Http::testing::NginxPeer;
using Http::testing::ProcessPeer;
using Http::testing::readTextFile;
using Http::testing::TestCertificates;
using test::eventually;

// Echoes every message; "headers" answers with the upgrade's headers, one
// "name: value" line each; "big:N" sends N bytes; "ping-me" pings and says
// "pong-received" once the pong came; "close-me" closes with 1000. Each
// connection's path and close code are appended to the log (argv[1]).
constexpr char kEchoServer[] = R"PY(
import asyncio, sys, websockets
log = sys.argv[1]
def note(text):
    with open(log, "a") as f:
        f.write(text + "\n")
async def handler(ws, path=None):
    note("open " + ws.path)
    try:
        async for message in ws:
            if message == "headers":
                await ws.send("".join(k + ": " + v + "\n" for k, v in ws.request_headers.raw_items()))
            elif isinstance(message, str) and message.startswith("big:"):
                await ws.send(b"x" * int(message[4:]))
            elif message == "ping-me":
                waiter = await ws.ping(b"p1")
                await asyncio.wait_for(waiter, 5)
                await ws.send("pong-received")
            elif message == "close-me":
                await ws.close(1000, "bye")
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        await ws.wait_closed()
        note("close " + str(ws.close_code))
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Reads an upgrade request, then answers as argv[1] says; the request goes
// to argv[2].
constexpr char kBrokenServer[] = R"PY(
import base64, hashlib, socket, sys, time
mode, log = sys.argv[1], sys.argv[2]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
def accept_of(request):
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
            return base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    return b""
while True:
    conn, _ = server.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        piece = conn.recv(4096)
        if not piece:
            break
        request += piece
    with open(log, "ab") as f:
        f.write(request)
    accept = accept_of(request)
    good = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n"
    if mode == "wrong-accept":
        conn.sendall(good.replace(accept, b"AAAAAAAAAAAAAAAAAAAAAAAAAAA="))
    elif mode == "not-found":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    elif mode.startswith("pad"):
        size = int(mode[3:])
        start = b"HTTP/1.1 101 Switching Protocols\r\nX-Pad: "
        conn.sendall(start + b"a" * (size - len(start)))
        time.sleep(0.3)
        conn.sendall(b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    elif mode == "with-frame":
        conn.sendall(good + b"\x81\x05hello")
    elif mode == "keep-alive-upgrade":
        conn.sendall(good.replace(b"Connection: Upgrade", b"Connection: keep-alive, Upgrade"))
    elif mode == "close":
        conn.close()
        continue
    # "silent" and every other mode hold the connection.
    held = conn
)PY";

// A python3 script of the system's python3, which has python3-websockets
// (a python3 earlier in PATH may not), given `args`; it prints its port.
class ScriptPeer : public ProcessPeer {
 public:
  // The argument list is built before the base class exists, which is why argv is static and
  // touches no member.
  ScriptPeer(const char* script, const std::vector<std::string>& args)
      : ProcessPeer(argv(script, args), "") {}

 private:
  static std::vector<std::string> argv(const char* script, const std::vector<std::string>& args) {
    // After "-c" and the script, Python sees the first extra argument as sys.argv[1], which is
    // where both scripts look for theirs.
    std::vector<std::string> all = {"/usr/bin/python3", "-c", script};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// What a socket's callback saw, for the test thread to wait on. The
// record outlives the test's own object: a socket let go of may still be
// dispatching.
class Events {
 public:
  // The function holds the shared record and not this object, so a late event still has somewhere
  // to go after the Events is gone. Every callback taken from one Events fills the same record, so
  // a test that needs separate histories needs an Events for each socket.
  WebSocket::Callback callback() {
    return [record = record_](int32_t type, const std::string& payload) {
      std::lock_guard<std::mutex> lock(record->mutex);
      record->events.push_back({type, payload});
      record->changed.notify_all();
    };
  }
  // Waits (bounded) for an event of `type`, optionally with `payload`,
  // beyond the first `from` events; its index, or -1.
  int waitFor(int32_t type, const std::string* payload = nullptr, size_t from = 0,
              int timeoutMs = 10000) {
    // The record is searched before the first wait, so an event that came before the call is found
    // at once. The deadline is fixed once, so wake-ups for other events do not prolong it. With a
    // time-out of 0 this is a single look at what is already there.
    std::unique_lock<std::mutex> lock(record_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::vector<WebSocket::Event>& events = record_->events;
      // The index counts from the start of the record, not from `from`, so a caller can pass the
      // result plus one as the next `from` to demand a later event.
      for (size_t i = from; i < events.size(); ++i)
        if (events[i].type == type && (payload == nullptr || events[i].payload == *payload))
          return static_cast<int>(i);
      if (record_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return -1;
    }
  }
  // Searches the whole history: it tells that the socket has entered this state at some time, not
  // that it is in it now.
  int waitForState(const std::string& name, int timeoutMs = 10000) {
    return waitFor(WebSocket::StateChanged, &name, 0, timeoutMs);
  }
  // Returns a copy made under the lock, so a test can loop over it while the callback goes on
  // adding. Its size serves as a `from` for waitFor.
  std::vector<WebSocket::Event> all() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->events;
  }
  // Gives the payload of the first Error event, or an empty string when there was none. Tests use
  // it both as the expected text and as proof that nothing failed.
  std::string errorText() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    for (const WebSocket::Event& event : record_->events)
      if (event.type == WebSocket::Error) return event.payload;
    return "";
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WebSocket::Event> events;
  };
  const std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

class WebSocketWireTest : public ::testing::Test {
 protected:
  // The transport factory and the request maker are in place before the client is taken, and the
  // setters hand back what they replaced for TearDown to restore. If the last assertion fails, the
  // test body is skipped but TearDown still runs.
  void SetUp() override {
    Flag::setFlagsLoaded();
    Http::detail::resetCertStoreForTesting();
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    handle_ = HttpClient::get();
    ASSERT_TRUE(handle_);
  }
  // Undoes SetUp the other way round: our handle goes first, then the client is shut down, and
  // only then are the old factories put back, so they do not change under a running client. The
  // shutdown is an EXPECT so that a failure there does not skip the restoring.
  void TearDown() override {
    handle_.reset();
    EXPECT_TRUE(test::shutDownRunningHttpClient());
    Http::detail::resetCertStoreForTesting();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  // A socket of the running client, connected to `url`.
  std::shared_ptr<WebSocket> open(const std::string& url, Events& events,
                                  int64_t responseTimeoutMs = 0) {
    // Returns null when no socket could be made or connect() refused, so callers assert on the
    // result before waiting for events. A time-out of 0 keeps the default.
    std::shared_ptr<WebSocket> socket = WebSocket::create();
    if (!socket) return nullptr;
    socket->setUrl(url);
    // Set before connect(), so that it is in place when the upgrade starts. The cast is unchecked
    // and relies on create() making a WebSocketCurl in this fixture.
    if (responseTimeoutMs > 0)
      static_cast<WebSocketCurl&>(*socket).setResponseTimeout(responseTimeoutMs);
    if (!socket->connect(events.callback())) return nullptr;
    return socket;
  }

  // The script appends to its log, so every run needs a name of its own; the strict runs add a
  // suffix to the mode for that reason.
  std::string brokenLog(const std::string& mode) { return temp_.child(mode + ".log"); }

  test::TempFolder temp_{"zvt-ws"};
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  SubsystemHandle<HttpClient> handle_;
};

// Whole messages of both kinds and sizes come back as sent; the upgrade's
// Host names the port; our close is answered and the server saw code 1000.
void exchangeEchoes(WebSocket& socket, Events& events) {
  size_t from = 0;
  // The sizes use different length fields of a frame header: 100 fits the 7-bit one, while 1048576
  // is past 65535 and needs the 64-bit one.
  for (const size_t size : {size_t{100}, size_t{1} << 20}) {
    std::string text(size, 't');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string bytes(size, '\0');
    // 7 shares no factor with 256, so each stretch of 256 bytes holds every byte value once;
    // position 37, for example, gives 259 % 256 = 3. Position 0 is a zero byte, so code that
    // stopped at a terminator would lose the message.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    // A failed assertion leaves only this helper; the calling test is marked as failed but carries
    // on after the call.
    ASSERT_TRUE(socket.sendText(text));
    ASSERT_TRUE(socket.sendBinary(bytes));
    const int textAt = events.waitFor(WebSocket::Text, &text, from);
    ASSERT_GE(textAt, 0) << "text of " << size;
    const int binaryAt = events.waitFor(WebSocket::Binary, &bytes, from);
    ASSERT_GE(binaryAt, 0) << "binary of " << size;
    // Both waits began at the same `from`, so the comparison really tests the order of arrival
    // instead of following from where the second search began.
    EXPECT_LT(textAt, binaryAt) << "in the order sent";
    from = static_cast<size_t>(binaryAt) + 1;
  }
}

TEST_F(WebSocketWireTest, EchoesTextAndBinaryOverWsAndWssAndClosesGracefully) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const TestCertificates::Leaf leaf = certs.makeLeaf("nginx");
  ASSERT_FALSE(leaf.cert.empty());
  const std::string caPath = certs.caCert();
  // The certificate nginx presents comes from this test's own authority, so the client has to be
  // pointed at that authority before the wss connection. The function keeps its own copy of the
  // path.
  Http::locateCaCertPemPath([caPath] { return caPath; });

  const std::string log = temp_.child("echo.log");
  ScriptPeer echo(kEchoServer, {log});
  ASSERT_TRUE(echo.ok()) << echo.output();
  NginxOptions options;
  options.tls = leaf;
  // nginx does not pass Upgrade and Connection on by itself, and speaks HTTP/1.1 to the echo
  // server only when told to, so all three are set. $http_host keeps the port the client wrote,
  // which the Host check below depends on.
  options.serverText = "location / { proxy_pass http://127.0.0.1:" + std::to_string(echo.port()) +
                       "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; "
                       "proxy_set_header Connection \"upgrade\"; proxy_set_header Host $http_host; "
                       "proxy_buffering off; }";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.output();

  const struct {
    std::string url;
    std::string host;
  } cases[] = {
      {"ws://127.0.0.1:" + std::to_string(echo.port()) + "/echo?x=1",
       "127.0.0.1:" + std::to_string(echo.port())},
      {"wss://127.0.0.1:" + std::to_string(nginx.port()) + "/echo",
       "127.0.0.1:" + std::to_string(nginx.port())},
  };
  // Lives outside the loop, so the key of the wss connection is compared with that of the ws one.
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Events events;
    std::shared_ptr<WebSocket> socket = open(c.url, events);
    ASSERT_TRUE(socket);
    ASSERT_GE(events.waitForState("open"), 0) << events.errorText();
    EXPECT_EQ(socket->getState(), WebSocket::Open);
    // 16 random bytes in Base64, new for every connection.
    const std::string key = static_cast<WebSocketCurl&>(*socket).getKey();
    // 16 bytes make five full groups of three and one padded group, and six groups of four
    // characters are 24.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_EQ(socket->getUrl().substr(0, 4), "http");
    exchangeEchoes(*socket, events);

    // Counted before the question: its answer may come before the count.
    const size_t before = events.all().size();
    ASSERT_TRUE(socket->sendText("headers"));
    const int at = events.waitFor(WebSocket::Text, nullptr, before);
    ASSERT_GE(at, 0);
    const std::string headers = events.all()[static_cast<size_t>(at)].payload;
    // The line break after the port is part of the search, so a longer number that merely begins
    // with the same digits does not match.
    EXPECT_NE(headers.find("Host: " + c.host + "\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Sec-WebSocket-Version: 13\n"), std::string::npos) << headers;

    ASSERT_TRUE(socket->close());
    // Sending is refused as soon as close() has returned, without waiting for the server's half of
    // the closing handshake.
    EXPECT_FALSE(socket->sendText("after close"));
    ASSERT_GE(events.waitForState("closing"), 0);
    ASSERT_GE(events.waitFor(WebSocket::Close), 0) << "the server's close came back";
    ASSERT_GE(events.waitForState("closed"), 0);
    EXPECT_TRUE(events.errorText().empty()) << events.errorText();
  }
  // Two connections leave an "open" and a "close" line each, four in all. The server writes its
  // "close" line after its own side has finished, which can be later than our "closed" state, so
  // the log is polled.
  EXPECT_TRUE(eventually([&] {
    const std::string text = readTextFile(log);
    return std::count(text.begin(), text.end(), '\n') >= 4;
  })) << readTextFile(log);
  const std::string text = readTextFile(log);
  EXPECT_NE(text.find("open /echo?x=1\n"), std::string::npos) << text;
  size_t closes = 0;
  for (size_t at = text.find("close 1000\n"); at != std::string::npos;
       at = text.find("close 1000\n", at + 1))
    ++closes;
  EXPECT_EQ(closes, 2u) << text;
}

// With the process's cookie jar in charge, the upgrade carries the jar's
// cookies that match its URL (longer paths first), then the caller's own
// Cookie header: not a Secure cookie over ws, not another host's, not
// another path's.
TEST_F(WebSocketWireTest, AnUpgradeCarriesOnlyTheJarsMatchingCookiesBeforeItsOwn) {
  const std::string log = temp_.child("echo.log");
  ScriptPeer echo(kEchoServer, {log});
  ASSERT_TRUE(echo.ok()) << echo.output();
  const std::string origin = "127.0.0.1:" + std::to_string(echo.port());
  SubsystemHandle<CookieJar> jar = CookieJar::get();
  jar->clear();
  CookieMap cookies;
  // Each of the last three cookies fails for one reason only: "elsewhere" has another path,
  // "secure" is set from https and may not go over ws, and "foreign" comes from localhost on the
  // same port, so only the host name differs.
  const struct {
    const char* header;
    std::string from;
  } given[] = {
      {"here=1; Path=/", "http://" + origin + "/"},
      {"deep=2; Path=/echo", "http://" + origin + "/"},
      {"elsewhere=3; Path=/other", "http://" + origin + "/"},
      {"secure=4; Secure; Path=/", "https://" + origin + "/"},
      {"foreign=5; Path=/", "http://localhost:" + std::to_string(echo.port()) + "/"},
  };
  for (const auto& g : given) {
    auto [name, cookie] = Cookie::fromSetCookieHeader(g.header, g.from);
    ASSERT_TRUE(cookie) << g.header;
    cookies[name] = cookie;
  }
  jar->setCookies(cookies);
  // All five are in the jar, so a cookie absent from the upgrade was held back when the header was
  // built and not lost when it was stored.
  ASSERT_EQ(jar->size(), 5u);
  jar->enabled = true;

  Events events;
  std::shared_ptr<WebSocket> socket = WebSocket::create();
  ASSERT_TRUE(socket);
  socket->setUrl("ws://" + origin + "/echo");
  socket->setHeader("Cookie", "mine=0");
  ASSERT_TRUE(socket->connect(events.callback()));
  // The outcome is kept and asserted only after the jar is switched off and emptied: the jar
  // belongs to the process, and an assertion that left earlier would hand these cookies to the
  // next test.
  const bool opened = events.waitForState("open") >= 0;
  jar->enabled = false;
  jar->clear();
  ASSERT_TRUE(opened) << events.errorText();
  ASSERT_TRUE(socket->sendText("headers"));
  const int at = events.waitFor(WebSocket::Text);
  ASSERT_GE(at, 0);
  const std::string headers = events.all()[static_cast<size_t>(at)].payload;
  // "deep" has path /echo and goes before "here" with path /, and the caller's own cookie closes
  // the line. With the header name in front and the line break behind, the match leaves no room
  // for a sixth or a withheld cookie.
  EXPECT_NE(headers.find("Cookie: deep=2; here=1; mine=0\n"), std::string::npos) << headers;
  ASSERT_TRUE(socket->close());
  EXPECT_GE(events.waitForState("closed"), 0);
}

// Messages queued faster than the connection takes them: the framed bytes
// wait in the pending output or go back to wslay when a send would block,
// and each message comes back whole, once and in order, whichever way.
TEST_F(WebSocketWireTest, MessagesQueuedPastWhatTheConnectionTakesComeBackWholeAndInOrder) {
  const std::string log = temp_.child("echo.log");
  ScriptPeer echo(kEchoServer, {log});
  ASSERT_TRUE(echo.ok()) << echo.output();
  for (const bool takeBack : {false, true}) {
    SCOPED_TRACE(takeBack ? "taken back" : "kept pending");
    // Declared before the socket, so the flag keeps its value until this scope has let go of its
    // reference.
    ScopedFlag flag(FFlag::WebSocketNoDuplicateSendOnWouldBlock, takeBack);
    Events events;
    std::shared_ptr<WebSocket> socket =
        open("ws://127.0.0.1:" + std::to_string(echo.port()) + "/", events);
    ASSERT_TRUE(socket);
    ASSERT_GE(events.waitForState("open"), 0) << events.errorText();
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
      std::string bytes(size_t{1} << 20, static_cast<char>('a' + i));
      // Each message has its own letter and a mark at its own position, so bytes lost, repeated or
      // mixed in from a neighbour make the comparison fail. All six, 6 MiB together, are queued
      // without waiting for an echo.
      bytes[i] = '!';
      sent.push_back(bytes);
      ASSERT_TRUE(socket->sendBinary(bytes));
    }
    int at = -1;
    for (const std::string& bytes : sent) {
      // Each search starts just after the previous hit, from -1 + 1 = 0 for the first, so a
      // message that overtook another would not be found.
      at = events.waitFor(WebSocket::Binary, &bytes, static_cast<size_t>(at + 1));
      ASSERT_GE(at, 0) << "message " << bytes[0] << " whole and in order";
    }
    EXPECT_TRUE(events.errorText().empty()) << events.errorText();
    size_t binaries = 0;
    // The ordered search steps over a repeated message without noticing it; only the total shows
    // one that came twice.
    for (const WebSocket::Event& event : events.all()) binaries += event.type == WebSocket::Binary;
    EXPECT_EQ(binaries, sent.size()) << "none twice";
    socket->close();
    EXPECT_GE(events.waitForState("closed"), 0);
  }
}

TEST_F(WebSocketWireTest, ServerPingIsAnsweredAndItsCloseEndsTheSocket) {
  ScopedChannel trace(DFLog::WebSocketTrace, 6, 6);
  ScopedChannel light(DFLog::WebSocketTraceLight, 6, 6);
  ScopedChannel track(DFLog::TrackHttpRequest, 6, 6);
  LogCapture lines;
  const std::string log = temp_.child("echo.log");
  ScriptPeer echo(kEchoServer, {log});
  ASSERT_TRUE(echo.ok()) << echo.output();
  Events events;
  std::shared_ptr<WebSocket> socket =
      open("ws://127.0.0.1:" + std::to_string(echo.port()) + "/", events);
  ASSERT_TRUE(socket);
  ASSERT_GE(events.waitForState("open"), 0) << events.errorText();
  ASSERT_TRUE(socket->sendText("ping-me"));
  const std::string pong = "pong-received";
  // The server sends this text only after its wait for the pong has ended, so its arrival proves
  // that the socket answered without any help from the test.
  ASSERT_GE(events.waitFor(WebSocket::Text, &pong), 0) << "the server's ping was answered";
  const std::string pingPayload = "p1";
  // The ping travelled ahead of the text already received on the same connection, so its event
  // should be in the record and a short wait is enough.
  EXPECT_GE(events.waitFor(WebSocket::Ping, &pingPayload, 0, 1000), 0);
  ASSERT_TRUE(socket->sendText("close-me"));
  ASSERT_GE(events.waitFor(WebSocket::Close), 0);
  ASSERT_GE(events.waitForState("closed"), 0);
  EXPECT_TRUE(events.errorText().empty()) << events.errorText();
  EXPECT_TRUE(eventually([&] {
    return readTextFile(log).find("close 1000\n") != std::string::npos;
  })) << readTextFile(log);

  const std::string id = std::to_string(socket->getId());
  EXPECT_TRUE(lines.contains("[DFLog::WebSocketTraceLight] ws: " + id +
                             " connecting to 'http://127.0.0.1:" + std::to_string(echo.port()) +
                             "/'"));
  EXPECT_TRUE(lines.contains("[DFLog::WebSocketTrace] ws: " + id + " received type: 4"));
  EXPECT_TRUE(lines.contains("[DFLog::WebSocketTrace] ws: " + id + " received type: 6"));
  // Let go of by the registry once closed, then by us: the last owner
  // destroys it.
  EXPECT_TRUE(eventually([&] { return socket.use_count() == 1; }));
  // Ours is the last reference, so the destructor runs inside this call and its log lines can be
  // checked straight away, without polling.
  socket.reset();
  EXPECT_TRUE(lines.contains("[DFLog::WebSocketTraceLight] ~WebSocketCurl(" + id + ")"));
  EXPECT_TRUE(lines.contains("[DFLog::TrackHttpRequest] [httptrack] ~WebSocketCurl("));
}

TEST_F(WebSocketWireTest, MessagePastTheReceiveBoundClosesWith1009AndFails) {
  ScopedInt bound(DFInt::WebSocketMaxReceiveMessageBytes, 1 << 20);
  const std::string log = temp_.child("echo.log");
  ScriptPeer echo(kEchoServer, {log});
  ASSERT_TRUE(echo.ok()) << echo.output();
  Events events;
  std::shared_ptr<WebSocket> socket =
      open("ws://127.0.0.1:" + std::to_string(echo.port()) + "/", events);
  ASSERT_TRUE(socket);
  ASSERT_GE(events.waitForState("open"), 0) << events.errorText();
  // Asks for 2097152 bytes, twice the bound of 1048576 set above.
  ASSERT_TRUE(socket->sendText("big:" + std::to_string(2 << 20)));
  ASSERT_GE(events.waitFor(WebSocket::Error), 0) << "no failure";
  // Only the beginning is compared, because the text goes on with details that vary.
  EXPECT_EQ(events.errorText().rfind("Failed ws recv", 0), 0u) << events.errorText();
  // A time-out of 0 looks only at what has come so far; the failure is already in the record, so a
  // delivery ahead of it would be there too.
  EXPECT_EQ(events.waitFor(WebSocket::Binary, nullptr, 0, 0), -1) << "nothing delivered";
  EXPECT_TRUE(eventually([&] {
    return readTextFile(log).find("close 1009\n") != std::string::npos;
  })) << readTextFile(log);
}

TEST_F(WebSocketWireTest, BrokenUpgradeAnswersFailWithTheirTextAndGoodOddOnesOpen) {
  const struct {
    const char* mode;
    // Empty: the socket opens.
    const char* error;
    // 20 seconds is far beyond every maxMs, so those outcomes cannot come from the time-out. This
    // matters for pad64001, which fails with the same text as "silent": only the elapsed time
    // shows that the size was the cause. "silent" alone gets 500 ms, to run into it.
    int64_t responseTimeoutMs;
    // Bounds of the time from connect to the outcome.
    int minMs;
    // pad64000 may not open before 250 ms, because the peer holds back the rest of its answer for
    // 300 ms; opening earlier would mean that half an answer was accepted. "silent" may not fail
    // before 450 ms, a little under its 500 ms limit.
    int maxMs;
  } cases[] = {
      {"wrong-accept", "Failed ws accept", 20000, 0, 5000},
      {"not-found", "404 Not Found", 20000, 0, 5000},
      {"pad64001", "Failed ws recv upgrade", 20000, 0, 5000},
      {"pad64000", "", 20000, 250, 5000},
      {"with-frame", "", 20000, 0, 5000},
      {"keep-alive-upgrade", "", 20000, 0, 5000},
      {"close", "Connection closed during ws upgrade", 20000, 0, 2000},
      {"silent", "Failed ws recv upgrade", 500, 450, 3000},
  };
  // The stricter upgrade handling changes none of these outcomes.
  for (const bool strict : {false, true}) {
    ScopedFlag strictness(DFFlag::WebSocketCurlFailOnUpgradeError, strict);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + (strict ? " strict" : ""));
      const std::string log = brokenLog(std::string(c.mode) + (strict ? "-strict" : ""));
      ScriptPeer peer(kBrokenServer, {c.mode, log});
      ASSERT_TRUE(peer.ok()) << peer.output();
      Events events;
      // Taken after the peer has reported its port, so the start of Python does not count against
      // the bounds.
      const auto start = std::chrono::steady_clock::now();
      std::shared_ptr<WebSocket> socket =
          open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/p", events, c.responseTimeoutMs);
      ASSERT_TRUE(socket);
      const std::string error = c.error;
      const int outcome =
          error.empty() ? events.waitForState("open") : events.waitFor(WebSocket::Error);
      const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      ASSERT_GE(outcome, 0) << events.errorText();
      // Exact in both directions: a failing mode must give this text and nothing more, and an
      // opening mode must have reported no error at all.
      EXPECT_EQ(events.errorText(), error);
      EXPECT_GE(elapsedMs, c.minMs);
      EXPECT_LE(elapsedMs, c.maxMs);
      // The peer sends nothing after this frame, so it arrives only if the bytes read behind the
      // answer are handed to the framing.
      if (error.empty() && std::string(c.mode) == "with-frame") {
        const std::string hello = "hello";
        EXPECT_GE(events.waitFor(WebSocket::Text, &hello), 0) << "the frame sent with the answer";
      }
      if (!error.empty()) {
        EXPECT_GE(events.waitForState("closed"), 0);
      }
      // The peer closes its log before it sends any answer, so once there is an outcome the
      // request is complete on disk and needs no polling.
      const std::string request = readTextFile(log);
      EXPECT_EQ(request.rfind("GET /p HTTP/1.1\r\n", 0), 0u) << request;
      EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
                std::string::npos)
          << request;
      // The script does not read from the connection again after the upgrade, so a closing
      // handshake would find nobody to answer it.
      socket->abort();
      socket.reset();
    }
  }
}

}  // namespace
}  // namespace ZVT
