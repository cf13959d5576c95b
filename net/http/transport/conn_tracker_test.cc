#include "net/http/transport/conn_tracker.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/http/transport/curl_share_registry.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT {
namespace {

namespace pt = ZVT::platform::testing;
using Http::testing::PythonPeer;

// --- Texts ------------------------------------------------------------------------------------

TEST(ConnTrackerText, ProxiesGiveHostPortAndType) {
  struct Case {
    const char* proxy;
    int32_t givenPort;
    const char* host;
    int32_t port;
    int32_t type;
  };
  const Case cases[] = {
      {"127.0.0.1", 3128, "127.0.0.1", 3128, CURLPROXY_HTTP},
      {"127.0.0.1", 0, "127.0.0.1", 1080, CURLPROXY_HTTP},
      // A port in the text wins over the one given apart.
      {"http://proxy.example:8080", 3128, "proxy.example", 8080, CURLPROXY_HTTP},
      {"https://proxy.example", 0, "proxy.example", 443, CURLPROXY_HTTPS},
      {"SOCKS5h://user:secret@proxy.example/", 0, "proxy.example", 1080, CURLPROXY_SOCKS5_HOSTNAME},
      {"socks4a://[::1]:1081", 0, "::1", 1081, CURLPROXY_SOCKS4A},
  };
  for (const Case& c : cases) {
    const ProxyEndpoint proxy = parseProxy(c.proxy, c.givenPort);
    EXPECT_EQ(proxy.host, c.host) << c.proxy;
    EXPECT_EQ(proxy.port, c.port) << c.proxy;
    EXPECT_EQ(proxy.type, c.type) << c.proxy;
  }
}

// --- The tracker over real connections ----------------------------------------------------------

// A peer that answers each line "N" with N bytes of "x" on the same
// connection, and closes a connection that sends "close".
constexpr const char* kSizedAnswers = R"(
import socket, threading
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
def serve(connection):
    with connection, connection.makefile('rb') as lines:
        for line in lines:
            if line.strip() == b'close':
                return
            connection.sendall(b'x' * int(line))
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)";

// One connection to the peer, made by the transfer library (connect-only),
// so the test holds a real TCP socket; bytes go over it directly.
class Connection {
 public:
  explicit Connection(int port) : curl_((installCurlAllocators(), curlLibrary())) {
    easy_ = curl_.easy_init();
    if (easy_ == nullptr) return;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    curl_.easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_.easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    if (curl_.easy_perform(easy_) != CURLE_OK) return;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_.easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return;
    fd_ = static_cast<int>(socket);
    char* remote = nullptr;
    char* local = nullptr;
    long remotePort = 0;
    long localPort = 0;
    curl_.easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &remote);
    curl_.easy_getinfo(easy_, CURLINFO_LOCAL_IP, &local);
    curl_.easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &remotePort);
    curl_.easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &localPort);
    remoteIp_ = remote != nullptr ? remote : "";
    localIp_ = local != nullptr ? local : "";
    remotePort_ = static_cast<int32_t>(remotePort);
    localPort_ = static_cast<int32_t>(localPort);
  }
  ~Connection() {
    if (easy_ != nullptr) curl_.easy_cleanup(easy_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // What the pre-request callback of a transfer on this connection says.
  ConnTracker::Prerequest prerequest() const {
    ConnTracker::Prerequest call;
    call.remoteIp = remoteIp_.c_str();
    call.localIp = localIp_.c_str();
    call.remotePort = remotePort_;
    call.localPort = localPort_;
    return call;
  }
  int32_t localPort() const { return localPort_; }
  int32_t remotePort() const { return remotePort_; }

  // Sends "N\n" and reads the N bytes of the answer; the bytes sent.
  size_t ask(size_t bytes) {
    const std::string line = std::to_string(bytes) + "\n";
    EXPECT_TRUE(pt::writeAll(fd_, line.data(), line.size()));
    size_t got = 0;
    std::vector<char> buffer(bytes + 1);
    while (got < bytes) {
      if (!pt::waitReadable(fd_, 5000)) break;
      const ssize_t n = pt::receiveMessage(fd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, bytes);
    return line.size();
  }

 private:
  const platform::CurlLibrary& curl_;
  CURL* easy_ = nullptr;
  int fd_ = -1;
  std::string remoteIp_;
  std::string localIp_;
  int32_t remotePort_ = 0;
  int32_t localPort_ = 0;
};

// One event as the callbacks saw it (the record's texts copied).
struct Event {
  std::string kind;  // "connect", "bytes", "disconnect", "version"
  int64_t id = 0;
  std::string host;
  int32_t port = 0;
  std::string localIp;
  int32_t localPort = 0;
  std::string remoteIp;
  int32_t remotePort = 0;
  int32_t isIpv6 = -1;
  int64_t httpVersion = -1;
  std::string proxyHost;
  int32_t proxyPort = 0;
  int32_t proxyType = -1;
  int64_t proxyHttpVersion = -1;
  int64_t sent = 0;
  int64_t received = 0;
};

std::string textOf(const char* text) { return text != nullptr ? text : "<null>"; }

struct Recorder {
  std::vector<Event> events;

  static void onTrack(CURLM*, int32_t event, const ConnTrackRecord* record, void* data) {
    Event e;
    e.kind = event == kConnTrackConnect ? "connect" : "disconnect";
    e.id = record->connectionId;
    e.host = textOf(record->host);
    e.port = record->port;
    e.localIp = textOf(record->localIp);
    e.localPort = record->localPort;
    e.remoteIp = textOf(record->remoteIp);
    e.remotePort = record->remotePort;
    e.isIpv6 = record->isIpv6;
    e.httpVersion = record->httpVersion;
    e.proxyHost = textOf(record->proxyHost);
    e.proxyPort = record->proxyPort;
    e.proxyType = record->proxyType;
    e.proxyHttpVersion = record->proxyHttpVersion;
    static_cast<Recorder*>(data)->events.push_back(e);
  }
  static void onXfer(CURLM*, const ConnXferRecord* record, void* data) {
    Event e;
    e.kind = "bytes";
    e.id = record->connectionId;
    e.sent = record->bytesSent;
    e.received = record->bytesReceived;
    static_cast<Recorder*>(data)->events.push_back(e);
  }
  static void onVersion(CURLM*, int64_t id, int64_t version, void* data) {
    Event e;
    e.kind = "version";
    e.id = id;
    e.httpVersion = version;
    static_cast<Recorder*>(data)->events.push_back(e);
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> list;
    for (const Event& e : events) list.push_back(e.kind);
    return list;
  }
  int64_t sent() const {
    int64_t total = 0;
    for (const Event& e : events) total += e.sent;
    return total;
  }
  int64_t received() const {
    int64_t total = 0;
    for (const Event& e : events) total += e.received;
    return total;
  }
};

// Stand-ins for easy handles: the tracker only tells them apart (and asks
// the version query, below, about them).
CURL* transferHandle(int n) {
  static char handles[16];
  return reinterpret_cast<CURL*>(&handles[n]);
}

// The library's answer for the version of each stand-in transfer.
std::map<CURL*, long>& versions() {
  static std::map<CURL*, long> table;
  return table;
}
long versionOf(CURL* easy) {
  const auto it = versions().find(easy);
  return it != versions().end() ? it->second : 0;
}

class ConnTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    versions().clear();
    wire(tracker_);
    ASSERT_TRUE(peer_.ok());
  }

  // The tracker's events go to the recorder.
  void wire(ConnTracker& tracker) {
    ConnTracker::Callbacks callbacks;
    callbacks.track = &Recorder::onTrack;
    callbacks.trackData = &recorder_;
    callbacks.xfer = &Recorder::onXfer;
    callbacks.xferData = &recorder_;
    callbacks.version = &Recorder::onVersion;
    callbacks.versionData = &recorder_;
    tracker.setCallbacks(callbacks);
  }

  PythonPeer peer_{kSizedAnswers};
  ConnTracker tracker_{&versionOf};
  Recorder recorder_;
};

TEST_F(ConnTrackerTest, AConnectionReportsConnectBytesAndDisconnectInThatOrder) {
  Connection connection(peer_.port());
  ASSERT_TRUE(connection.ok());
  const int64_t id = tracker_.socketOpened(connection.fd(), "example.test", 8443);
  CURL* first = transferHandle(0);
  tracker_.prerequest(first, connection.prerequest());
  ASSERT_EQ(recorder_.kinds(), std::vector<std::string>{"connect"});
  const Event& connect = recorder_.events[0];
  EXPECT_EQ(connect.id, id);
  EXPECT_EQ(connect.host, "example.test");
  EXPECT_EQ(connect.port, 8443);
  EXPECT_EQ(connect.localIp, "127.0.0.1");
  EXPECT_EQ(connect.localPort, connection.localPort());
  EXPECT_EQ(connect.remoteIp, "127.0.0.1");
  EXPECT_EQ(connect.remotePort, peer_.port());
  EXPECT_EQ(connect.isIpv6, 0);
  EXPECT_EQ(connect.httpVersion, 0) << "no transfer has ended on it yet";
  EXPECT_EQ(connect.proxyHost, "<null>");
  EXPECT_EQ(connect.proxyHttpVersion, 0);

  // The first report holds the handshake's SYN as well.
  const size_t sent = connection.ask(5000);
  tracker_.afterPerform();
  ASSERT_EQ(recorder_.kinds(), (std::vector<std::string>{"connect", "bytes"}));
  EXPECT_EQ(recorder_.events[1].id, id);
  EXPECT_EQ(recorder_.events[1].received, 5000);
  EXPECT_GE(recorder_.events[1].sent, static_cast<int64_t>(sent));
  EXPECT_LE(recorder_.events[1].sent, static_cast<int64_t>(sent) + 1);

  // A round without traffic reports nothing.
  tracker_.afterPerform();
  tracker_.afterPerform();
  EXPECT_EQ(recorder_.events.size(), 2u);

  // Nine more transfers on the connection: no second CONNECT.
  for (int n = 1; n < 10; ++n) tracker_.prerequest(transferHandle(n), connection.prerequest());
  EXPECT_EQ(recorder_.events.size(), 2u);
  EXPECT_EQ(tracker_.transfersInFlight(), 10u);

  // The first transfer to end tells the version (the library knows it
  // once the answer came), once.
  versions()[first] = CURL_HTTP_VERSION_1_1;
  versions()[transferHandle(1)] = CURL_HTTP_VERSION_1_1;
  tracker_.transferEnded(first);
  tracker_.transferEnded(transferHandle(1));
  ASSERT_EQ(recorder_.events.size(), 3u);
  EXPECT_EQ(recorder_.events[2].kind, "version");
  EXPECT_EQ(recorder_.events[2].httpVersion, CURL_HTTP_VERSION_1_1);

  // Bytes after the last round come with the close, before DISCONNECT.
  const size_t more = connection.ask(300);
  tracker_.socketClosing(connection.fd());
  ASSERT_EQ(recorder_.kinds(),
            (std::vector<std::string>{"connect", "bytes", "version", "bytes", "disconnect"}));
  EXPECT_EQ(recorder_.events[3].sent, static_cast<int64_t>(more));
  EXPECT_EQ(recorder_.events[3].received, 300);
  const Event& disconnect = recorder_.events[4];
  EXPECT_EQ(disconnect.id, id);
  EXPECT_EQ(disconnect.host, "<null>");
  EXPECT_EQ(disconnect.remoteIp, "<null>");
  EXPECT_EQ(disconnect.port, 0);
  EXPECT_EQ(disconnect.remotePort, 0);
  EXPECT_EQ(tracker_.trackedSockets(), 0u);
}

TEST_F(ConnTrackerTest, AnEndedTransferIsReadOnceMoreAndAnIdleConnectionNotAtAll) {
  Connection connection(peer_.port());
  ASSERT_TRUE(connection.ok());
  tracker_.socketOpened(connection.fd(), "example.test", 80);
  tracker_.prerequest(transferHandle(0), connection.prerequest());
  connection.ask(100);
  tracker_.transferEnded(transferHandle(0));
  // The round after the end takes what the transfer moved.
  tracker_.afterPerform();
  EXPECT_EQ(recorder_.received(), 100);
  // Idle in the pool: not read each round (what it moves is seen at its
  // close, or when a transfer uses it again).
  connection.ask(40);
  tracker_.afterPerform();
  EXPECT_EQ(recorder_.received(), 100);
  tracker_.reportAll();
  EXPECT_EQ(recorder_.received(), 140);
}

TEST_F(ConnTrackerTest, ABusyConnectionIsReadOncePerInterval) {
  constexpr uint64_t kIntervalUs = 30'000;
  ConnTracker tracker(nullptr, kIntervalUs);
  wire(tracker);
  Connection connection(peer_.port());
  ASSERT_TRUE(connection.ok());
  tracker.socketOpened(connection.fd(), "example.test", 80);
  tracker.prerequest(transferHandle(0), connection.prerequest());
  connection.ask(10);
  tracker.afterPerform();
  EXPECT_EQ(recorder_.received(), 10);
  // Within the interval the running transfer's connection is not read.
  const auto readAt = std::chrono::steady_clock::now();
  connection.ask(20);
  tracker.afterPerform();
  if (std::chrono::steady_clock::now() - readAt < std::chrono::microseconds(kIntervalUs)) {
    EXPECT_EQ(recorder_.received(), 10);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(kIntervalUs + 5'000));
  tracker.afterPerform();
  EXPECT_EQ(recorder_.received(), 30);
  // Its end is read at once.
  connection.ask(5);
  tracker.transferEnded(transferHandle(0));
  tracker.afterPerform();
  EXPECT_EQ(recorder_.received(), 35);
}

TEST_F(ConnTrackerTest, ASocketThatNeverCarriedARequestClosesSilently) {
  // A connect race lost, a handshake refused: no pre-request call.
  Connection connection(peer_.port());
  ASSERT_TRUE(connection.ok());
  tracker_.socketOpened(connection.fd(), "example.test", 80);
  connection.ask(10);
  tracker_.afterPerform();
  tracker_.socketClosing(connection.fd());
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(tracker_.trackedSockets(), 0u);
  // A close of a socket it never saw: nothing either.
  tracker_.socketClosing(connection.fd());
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(ConnTrackerTest, APrerequestIsMatchedToItsOwnSocket) {
  Connection first(peer_.port());
  Connection second(peer_.port());
  ASSERT_TRUE(first.ok() && second.ok());
  const int64_t firstId = tracker_.socketOpened(first.fd(), "one.test", 80);
  const int64_t secondId = tracker_.socketOpened(second.fd(), "two.test", 80);
  // Endpoints no socket has: nothing happens.
  ConnTracker::Prerequest stranger = second.prerequest();
  stranger.localPort = 1;
  tracker_.prerequest(transferHandle(0), stranger);
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(tracker_.transfersInFlight(), 0u);

  tracker_.prerequest(transferHandle(1), second.prerequest());
  tracker_.prerequest(transferHandle(2), first.prerequest());
  ASSERT_EQ(recorder_.kinds(), (std::vector<std::string>{"connect", "connect"}));
  EXPECT_EQ(recorder_.events[0].id, secondId);
  EXPECT_EQ(recorder_.events[0].host, "two.test");
  EXPECT_EQ(recorder_.events[1].id, firstId);
  EXPECT_EQ(recorder_.events[1].host, "one.test");

  // A transfer moved to another connection leaves the first one's count.
  tracker_.prerequest(transferHandle(2), second.prerequest());
  EXPECT_EQ(tracker_.transfersInFlight(), 2u);
  first.ask(7);
  second.ask(9);
  tracker_.afterPerform();  // the first once more (it lost its transfer)
  tracker_.afterPerform();  // the second only
  first.ask(20);
  tracker_.afterPerform();
  int64_t firstReceived = 0;
  int64_t secondReceived = 0;
  for (const Event& e : recorder_.events) {
    if (e.kind != "bytes") continue;
    (e.id == firstId ? firstReceived : secondReceived) += e.received;
  }
  EXPECT_EQ(firstReceived, 7);
  EXPECT_EQ(secondReceived, 9);
}

TEST_F(ConnTrackerTest, TheRequestsProxyIsInTheConnectRecord) {
  Connection connection(peer_.port());
  ASSERT_TRUE(connection.ok());
  tracker_.socketOpened(connection.fd(), "fts.example", 443);
  ConnTracker::Prerequest call = connection.prerequest();
  call.proxy = "http://127.0.0.1";
  call.proxyPort = peer_.port();
  tracker_.prerequest(transferHandle(0), call);
  ASSERT_EQ(recorder_.events.size(), 1u);
  const Event& connect = recorder_.events[0];
  EXPECT_EQ(connect.host, "fts.example");
  EXPECT_EQ(connect.port, 443);
  EXPECT_EQ(connect.proxyHost, "127.0.0.1");
  EXPECT_EQ(connect.proxyPort, peer_.port());
  EXPECT_EQ(connect.proxyType, CURLPROXY_HTTP);
  // What the proxy speaks is not known: the library's "unknown".
  EXPECT_EQ(connect.proxyHttpVersion, 2);
  // The peer of a proxied connection is the proxy.
  EXPECT_EQ(connect.remotePort, peer_.port());
}

TEST_F(ConnTrackerTest, WithoutCallbacksNothingIsCalled) {
  Connection connection(peer_.port());
  ASSERT_TRUE(connection.ok());
  tracker_.dropCallbacks();
  tracker_.socketOpened(connection.fd(), "example.test", 80);
  tracker_.prerequest(transferHandle(0), connection.prerequest());
  connection.ask(10);
  tracker_.afterPerform();
  tracker_.transferEnded(transferHandle(0));
  tracker_.socketClosing(connection.fd());
  EXPECT_TRUE(recorder_.events.empty());
}

}  // namespace
}  // namespace ZVT
