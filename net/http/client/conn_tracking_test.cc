// Connection tracking in the engine (ZvtCurl's tables fed by its tracker)
// and through the whole client against nginx on 127.0.0.1: one CONNECT and
// one DISCONNECT per connection, its bytes as nginx logged them and as
// `ss -tin` shows the kernel's counts, charged to the client's traffic
// classes, and the connections still open reported once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/service_urls.h"
#include "base/runtime/time.h"
#include "net/http/transport/conn_tracker.h"
#include "net/http/client/http_client.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/request/http_response.h"
#include "net/http/request/base_url_test_util.h"
#include "testsupport/peers.h"
#include "net/http/request/url_trust.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/transport/routed_request_test_util.h"
#include "platform/eventually_test_util.h"

// Both flags count in hundredths of a percent, so their full scale is 10000.
ZVT_DECLARE_DFINT(HttpConnTrackPointsHundredthsPercent)
ZVT_DECLARE_DFINT(HttpConnXferPointsHundredthsPercent)

namespace ZVT {
namespace {

using FLog::testing::ScopedInt;
using Http::testing::NginxOptions;
using Http::testing::NginxPeer;
using Http::testing::runProgram;
using Http::testing::ScopedBaseUrl;

using test::eventually;

// Every opened and closed connection is kept in the window.
struct KeepEveryConnection {
  // 10000 hundredths of a percent is 100 percent. Sampling then drops no record, and the tests can
  // compare exact numbers of opened and closed connections.
  ScopedInt opened{DFInt::HttpConnTrackPointsHundredthsPercent, 10000};
  ScopedInt closed{DFInt::HttpConnXferPointsHundredthsPercent, 10000};
};

// The domain is read at each call. Tests that use this name hold a ScopedBaseUrl first, so the
// name and the engine's choice of class rest on the same base.
std::string ftsHost() { return "fts." + Http::getCdnBaseDomain(); }

// --- The engine's tables --------------------------------------------------------------------

// A host without a network thread: the test calls the engine's tracking
// callbacks itself, as the tracker would under the guard.
class RecordingHost final : public HttpTransportHost {
 public:
  RecordingHost() : engine_(ZvtCurl::create(*this)) {}

  ZvtCurl& engine() { return *engine_; }

  std::shared_ptr<HttpTransport> getTransport() override { return engine_; }
  bool isShuttingDown() const override { return false; }
  bool isDestroyed() const override { return false; }
  void onTransferDone(const std::shared_ptr<HttpRequest>&, HttpError) override {}
  void onStreamingData(HttpRequest&, std::string, bool) override {}
  void notifyWake() override {}
  // The proxy that a test sees in a record comes from the ConnTrackRecord filled by connect(), not
  // from this empty host and zero port.
  std::pair<std::string, uint16_t> getProxy() override { return {}; }
  bool replaceUrl(const std::string&, std::string&) override { return false; }
  HttpClientStats& getStatistics() override { return statistics_; }
  void destroyAtExit() override {}
  // Each report is appended rather than summed, so a test can check how many reports came, in
  // which order and for which class.
  void recordBandwidth(uint8_t trafficClass, uint64_t sent, uint64_t received) override {
    bandwidth.emplace_back(trafficClass, sent, received);
  }

  std::vector<std::tuple<uint8_t, uint64_t, uint64_t>> bandwidth;

  // The callbacks as the tracker makes them: under the guard.
  void connect(int64_t id, const char* host, int64_t version = 0, const char* proxy = nullptr) {
    ConnTrackRecord record{};
    record.connectionId = id;
    record.host = host;
    record.port = 443;
    record.remoteIp = "192.0.2.7";
    record.remotePort = 443;
    record.httpVersion = version;
    record.proxyHost = proxy;
    // In libcurl's numbering 2 is CURL_HTTP_VERSION_1_1, which the engine records as 11. Without a
    // proxy the host is null and both numbers are 0.
    record.proxyPort = proxy != nullptr ? 3128 : 0;
    record.proxyHttpVersion = proxy != nullptr ? 2 : 0;
    // The guard is a named local, so the state stays locked until the callback has returned.
    const ZvtCurl::MultiLock guard = engine_->lockState();
    ZvtCurl::onConnTrack(nullptr, kConnTrackConnect, &record, engine_.get());
  }
  void disconnect(int64_t id) {
    ConnTrackRecord record{};
    // Only the id is filled in. Host, class, version and byte totals of the closed record must
    // therefore come from what the engine kept since CONNECT.
    record.connectionId = id;
    const ZvtCurl::MultiLock guard = engine_->lockState();
    ZvtCurl::onConnTrack(nullptr, kConnTrackDisconnect, &record, engine_.get());
  }
  // The counts are what moved since the last report, not running totals: 100 and then 5 sent make
  // 105 on the closed record.
  void bytes(int64_t id, int64_t sent, int64_t received) {
    const ConnXferRecord record{id, sent, received};
    const ZvtCurl::MultiLock guard = engine_->lockState();
    ZvtCurl::onConnXfer(nullptr, &record, engine_.get());
  }
  // Takes libcurl's constant, not the recorded form: CURL_HTTP_VERSION_2_0 goes in and 20 is what
  // the record shows.
  void version(int64_t id, int64_t libraryVersion) {
    const ZvtCurl::MultiLock guard = engine_->lockState();
    ZvtCurl::onConnVersion(nullptr, id, libraryVersion, engine_.get());
  }

 private:
  HttpClientStats statistics_;
  // Declared last, so the statistics and the bandwidth list exist before the engine is given this
  // host, and the host lets go of the engine before they are destroyed.
  std::shared_ptr<ZvtCurl> engine_;
};

class ZvtCurlConnTrackTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the engine already exists when the flags are marked
  // as loaded.
  void SetUp() override { Flag::setFlagsLoaded(); }

  // The order matters: base URL and sampling are in force before the host makes its engine, and
  // are put back only after the host is gone.
  ScopedBaseUrl base_;
  KeepEveryConnection keep_;
  RecordingHost host_;
};

// The class follows from the host name alone: 0 for the FTS host, 1 for content delivery, 2 for
// other hosts. A null host also falls into 2 and is recorded as "<null>".
TEST_F(ZvtCurlConnTrackTest, ConnectKeepsTheConnectionWithTheClassOfItsHost) {
  // The cases keep c_str() pointers into these two strings, so both must outlive the table.
  const std::string fts = ftsHost();
  const std::string delivery = ServiceUrls::contentDelivery();
  struct Case {
    const char* host;
    uint8_t trafficClass;
    const char* recorded;
  };
  const Case cases[] = {
      {fts.c_str(), 0, fts.c_str()},
      {delivery.c_str(), 1, delivery.c_str()},
      {"example.com", 2, "example.com"},
      {nullptr, 2, "<null>"},
  };
  int64_t id = 100;
  // The increment comes before the call, so the four connections get the ids 101 to 104.
  for (const Case& c : cases) host_.connect(++id, c.host, CURL_HTTP_VERSION_2_0);
  const std::vector<HttpConnectionRecord> open = host_.engine().getOpenConnections();
  ASSERT_EQ(open.size(), 4u);
  const HttpStatsWindow window = host_.getStatistics().copyWindow();
  ASSERT_EQ(window.openedConnections.size(), 4u);
  // Pairs records with cases by position, so both lists must come back in the order of the
  // connects: open[2] is id 103, the example.com case.
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    const HttpConnectionRecord& record = open[i];
    EXPECT_EQ(record.connectionId, static_cast<int64_t>(101 + i));
    EXPECT_EQ(record.host, c.recorded);
    EXPECT_EQ(record.trafficClass, c.trafficClass) << c.recorded;
    EXPECT_EQ(record.remoteIp, "192.0.2.7");
    EXPECT_EQ(record.remotePort, 443);
    // Versions are recorded as major times ten plus minor, so HTTP/2 is 20 and HTTP/1.1 is 11.
    EXPECT_EQ(record.httpVersion, 20);
    EXPECT_FALSE(record.hasProxy);
    EXPECT_EQ(record.quicBackend, "none");
    EXPECT_FALSE(record.hasHttp2Session || record.hasHttp3Connection || record.hasQuicConnection);
    EXPECT_EQ(window.openedConnections[i].trafficClass, c.trafficClass) << c.recorded;
  }
}

TEST_F(ZvtCurlConnTrackTest, AProxiedConnectionCarriesItsProxy) {
  // Version 0 is CURL_HTTP_VERSION_NONE: the connection is reported before its protocol is known.
  host_.connect(1, "example.com", 0, "proxy.example");
  const std::vector<HttpConnectionRecord> open = host_.engine().getOpenConnections();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].hasProxy);
  EXPECT_EQ(open[0].proxyHost, "proxy.example");
  EXPECT_EQ(open[0].proxyPort, 3128);
  EXPECT_EQ(open[0].proxyHttpVersion, 11);
  // Not known at CONNECT: told by the first transfer that ends.
  EXPECT_EQ(open[0].httpVersion, 0);
  host_.version(1, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(host_.engine().getOpenConnections()[0].httpVersion, 11);
}

TEST_F(ZvtCurlConnTrackTest, BytesGoToTheClassAndTheClosedRecordOnce) {
  const std::string fts = ftsHost();
  host_.connect(7, fts.c_str());
  host_.bytes(7, 100, 2000);
  host_.bytes(7, 5, 0);
  // A connection never seen: nothing.
  host_.bytes(99, 1, 1);
  // Two entries, not three: the report for id 99 has no connection and so no class to be charged
  // to.
  ASSERT_EQ(host_.bandwidth.size(), 2u);
  EXPECT_EQ(host_.bandwidth[0], std::make_tuple(uint8_t{0}, uint64_t{100}, uint64_t{2000}));
  EXPECT_EQ(host_.bandwidth[1], std::make_tuple(uint8_t{0}, uint64_t{5}, uint64_t{0}));
  host_.version(7, CURL_HTTP_VERSION_2_0);

  host_.disconnect(7);
  // The first call took the connection out of the table, so the repeat finds nothing and must not
  // add a second closed record.
  host_.disconnect(7);
  // A DISCONNECT for an id never seen at CONNECT: nothing.
  host_.disconnect(12345);
  EXPECT_TRUE(host_.engine().getOpenConnections().empty());
  const HttpStatsWindow window = host_.getStatistics().copyWindow();
  ASSERT_EQ(window.closedConnections.size(), 1u);
  const HttpClosedConnectionRecord& closed = window.closedConnections[0];
  EXPECT_EQ(closed.connectionId, 7);
  EXPECT_EQ(closed.host, fts);
  EXPECT_EQ(closed.trafficClass, 0);
  EXPECT_EQ(closed.httpVersion, 20);
  // The two reports summed: 100 + 5 sent, 2000 + 0 received.
  EXPECT_EQ(closed.bytesSent, 105u);
  EXPECT_EQ(closed.bytesReceived, 2000u);
  ASSERT_EQ(window.connectionBytes.size(), 1u);
  // The key is the traffic class and the HTTP version. Both byte reports came while the version
  // was still 0, yet the whole sum stands under 20, the version known when the connection closed.
  const HttpConnectionBytes& sum = window.connectionBytes.at(HttpConnectionBytesKey{0, 20});
  EXPECT_EQ(sum.bytesSent, 105u);
  EXPECT_EQ(sum.bytesReceived, 2000u);
}

TEST_F(ZvtCurlConnTrackTest, ConnectionsOpenAtDestroyAreReportedOnce) {
  host_.connect(1, "example.com");
  host_.connect(2, "example.org");
  host_.bytes(1, 10, 20);
  host_.engine().reportOpenConnections();
  host_.engine().reportOpenConnections();
  // Two connections and two calls give two records, not four: a connection once reported is passed
  // over the next time.
  EXPECT_EQ(host_.getStatistics().copyWindow().closedConnections.size(), 2u);
  // Their DISCONNECT comes later (the clean-up closes them): no second
  // report, but they leave the tables.
  host_.disconnect(1);
  host_.disconnect(2);
  const HttpStatsWindow window = host_.getStatistics().copyWindow();
  ASSERT_EQ(window.closedConnections.size(), 2u);
  // The first record is connection 1, the only one with bytes. They were counted before the
  // report, and the later DISCONNECT neither changes nor repeats them.
  EXPECT_EQ(window.closedConnections[0].bytesSent, 10u);
  EXPECT_EQ(window.closedConnections[0].bytesReceived, 20u);
  EXPECT_TRUE(host_.engine().getOpenConnections().empty());
}

// --- Through the client, against nginx ----------------------------------------------------------

using testing::RoutedRequest;

// nginx's access-log lines with byte counts: the connection's serial and
// the request's length and bytes sent.
struct Logged {
  // Kept as text because the tests only compare it between lines to see whether two requests
  // shared a connection.
  std::string connection;
  uint64_t requestLength = 0;
  uint64_t bytesSent = 0;
};
// Returns one entry for each line of the log, in log order. The number of lines may differ from
// `atLeast`, so callers check the size before they index.
std::vector<Logged> loggedRequests(const NginxPeer& nginx, size_t atLeast) {
  std::vector<Logged> lines;
  std::istringstream text(nginx.accessLog(atLeast));
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    std::string number, protocol, status, method, target;
    Logged logged;
    // Fields are split at white space and taken by position, so this order must match the log
    // format. Five of them are read only to step over them; a line that ends early leaves the
    // counts at 0.
    fields >> logged.connection >> number >> protocol >> status >> method >> target >>
        logged.requestLength >> logged.bytesSent;
    lines.push_back(logged);
  }
  return lines;
}

// The kernel's counts of our end of the one established connection to
// `port`, as `ss -tin` prints them; false when there is not exactly one.
bool kernelCountsFromSs(int port, uint64_t* acked, uint64_t* received) {
  // Both ends of a loopback connection live in the same kernel. Filtering on the destination port
  // leaves only our end, since nginx's socket has that port as its source.
  const auto result = runProgram(
      {"ss", "-tinH", "state", "established", "dst", "127.0.0.1:" + std::to_string(port)});
  if (result.exitCode != 0) return false;
  const std::string& text = result.output;
  int found = 0;
  // Counts the sockets in the output by this label. A second connection makes `found` 2 and the
  // result false, so its numbers are never taken for the first one's.
  for (size_t at = text.find("bytes_received:"); at != std::string::npos;
       at = text.find("bytes_received:", at + 1)) {
    ++found;
    *received = std::stoull(text.substr(at + 15));
  }
  const size_t ackedAt = text.find("bytes_acked:");
  if (found != 1 || ackedAt == std::string::npos) return false;
  *acked = std::stoull(text.substr(ackedAt + 12));
  return true;
}

class ConnTrackingWireTest : public ::testing::Test {
 protected:
  // Both hooks are set before the first call of client(), which builds the client, so its
  // transport is a ZvtCurl and its requests are made for curl.
  void SetUp() override {
    Flag::setFlagsLoaded();
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    // Twelve counters started at zero by the trailing parentheses: six for bytes sent, one per
    // class, then six for bytes received.
    sink_.reset(new std::atomic<uint64_t>[12]());
    client().setBandwidthSink(sink_);
  }
  void TearDown() override {
    // The client goes before the list is freed, because its requests were given `routes_` as a raw
    // pointer. The hooks are put back last, when no client of this test is left.
    client_.reset();
    if (routes_ != nullptr) curlLibrary().slist_free_all(routes_);
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  HttpClient& client() {
    // Built on first use. After client_.reset() another call would quietly make a new client with
    // empty tables.
    if (!client_) client_ = std::make_unique<HttpClient>();
    return *client_;
  }
  ZvtCurl& engine() {
    std::shared_ptr<ZvtCurl> engine = ZvtCurl::of(&client());
    EXPECT_TRUE(engine);
    // The reference does not keep the engine alive, so it is good only while the client holds it.
    // The tests ask again instead of storing it.
    return *engine;
  }

  void route(const std::string& host, int peerPort) {
    // Connections meant for port 80 of `host` go to nginx on loopback, while URL and record keep
    // the name. The result goes to a local first: on failure libcurl returns null and leaves the
    // old list as it was, so TearDown can still free it.
    curl_slist* grown = curlLibrary().slist_append(
        routes_, (host + ":80:127.0.0.1:" + std::to_string(peerPort)).c_str());
    ASSERT_NE(grown, nullptr);
    routes_ = grown;
  }

  // GETs `url` and waits (bounded); the status.
  int32_t get(const std::string& url) {
    auto request = std::make_shared<RoutedRequest>(0, routes_);
    request->setUrl(StringSlice(url));
    // Shared with the callback, so an answer that comes after the wait gave up still writes to
    // live memory. Without an answer the status stays -1, which fails the callers' check for 200.
    auto status = std::make_shared<std::atomic<int32_t>>(-1);
    client().send(request,
                  [status](HttpError, HttpResponse& response) { status->store(response.status); });
    EXPECT_TRUE(client().waitForRequest(request, 8000)) << url;
    return status->load();
  }

  // The traffic-class pairs as the client hands them on.
  std::pair<uint64_t, uint64_t> bandwidth(uint8_t trafficClass) {
    client().flushBandwidth();
    // Sent and received of a class lie six slots apart: class 2 is read from slots 2 and 8.
    return {sink_[trafficClass].load(), sink_[trafficClass + 6].load()};
  }

  KeepEveryConnection keep_;
  std::unique_ptr<HttpClient> client_;
  std::shared_ptr<std::atomic<uint64_t>[]> sink_;

 private:
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  curl_slist* routes_ = nullptr;
};

TEST_F(ConnTrackingWireTest, KeepAliveGetsShareOneConnectionWhoseBytesMatchTheServers) {
  NginxOptions options;
  // The 200th answer closes the connection, which ends it as soon as
  // the last request is done.
  options.serverText = "keepalive_requests 200;\nkeepalive_timeout 1s;";
  // Adds the request length and bytes sent that loggedRequests() reads from the end of each line.
  options.logByteCounts = true;
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("page.txt", std::string(1500, 'p')));
  const std::string url = nginx.url("/page.txt");

  // One request short of the limit of 200, so the connection is still open for the comparison with
  // the kernel's counts.
  for (int i = 0; i < 199; ++i) ASSERT_EQ(get(url), 200) << i;
  std::vector<Logged> logged = loggedRequests(nginx, 199);
  ASSERT_EQ(logged.size(), 199u);
  uint64_t requested = 0;
  uint64_t answered = 0;
  for (const Logged& line : logged) {
    // nginx gives each connection its own serial, so equal serials on all lines prove that every
    // request used the same one.
    EXPECT_EQ(line.connection, logged[0].connection) << "a second connection";
    requested += line.requestLength;
    answered += line.bytesSent;
  }
  // Open: its counts so far are the kernel's, and nginx's within the SYN.
  const std::vector<HttpConnectionRecord> open = engine().getOpenConnections();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].host, "127.0.0.1");
  EXPECT_EQ(open[0].remotePort, nginx.port());
  EXPECT_EQ(open[0].trafficClass, 2);
  EXPECT_EQ(open[0].httpVersion, 11);
  EXPECT_GE(open[0].bytesSent, requested);
  // The SYN takes one TCP sequence number and can show up as one acknowledged byte beyond the
  // requests.
  EXPECT_LE(open[0].bytesSent, requested + 1);
  EXPECT_EQ(open[0].bytesReceived, answered);
  uint64_t acked = 0;
  uint64_t received = 0;
  // The filter takes established sockets only, so this has to come before the GET that ends the
  // connection.
  ASSERT_TRUE(kernelCountsFromSs(nginx.port(), &acked, &received));
  EXPECT_EQ(acked, open[0].bytesSent);
  EXPECT_EQ(received, open[0].bytesReceived);

  ASSERT_EQ(get(url), 200);
  logged = loggedRequests(nginx, 200);
  ASSERT_EQ(logged.size(), 200u);
  // The log is read from its start again and the first 199 lines are already summed, so only the
  // last one is added.
  requested += logged.back().requestLength;
  answered += logged.back().bytesSent;
  // The close can reach the engine after the answer is done, hence the polling instead of a single
  // look.
  ASSERT_TRUE(eventually([&] { return engine().getOpenConnections().empty(); }));

  const HttpStatsWindow window = client().getStatistics().copyWindow();
  EXPECT_EQ(window.openedConnections.size(), 1u) << "one CONNECT";
  ASSERT_EQ(window.closedConnections.size(), 1u) << "one DISCONNECT";
  const HttpClosedConnectionRecord& closed = window.closedConnections[0];
  EXPECT_EQ(closed.connectionId, open[0].connectionId);
  EXPECT_EQ(closed.httpVersion, 11);
  // The SYN counts as sent; nginx's FIN may count as received.
  EXPECT_GE(closed.bytesSent, requested);
  // Leaves room for one sequence number each for the SYN and our own FIN.
  EXPECT_LE(closed.bytesSent, requested + 2);
  EXPECT_GE(closed.bytesReceived, answered);
  EXPECT_LE(closed.bytesReceived, answered + 1);
  const HttpConnectionBytes& sum = window.connectionBytes.at(HttpConnectionBytesKey{2, 11});
  EXPECT_EQ(sum.bytesSent, closed.bytesSent);
  EXPECT_EQ(sum.bytesReceived, closed.bytesReceived);
  // Every byte reported reached the client's pairs of class 2.
  EXPECT_EQ(bandwidth(2), std::make_pair(closed.bytesSent, closed.bytesReceived));
  // Class 0 stays empty, which shows that the bytes were not charged to a second class as well.
  EXPECT_EQ(bandwidth(0), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(ConnTrackingWireTest, TwoHostsGiveTwoConnectionsWithTheirClasses) {
  const ScopedBaseUrl base;
  NginxOptions options;
  // Long enough for both connections to stay open through all the checks below.
  options.serverText = "keepalive_timeout 60s;";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("asset.bin", std::string(3000, 'a')));
  const std::string fts = ftsHost();
  const std::string delivery = ServiceUrls::contentDelivery();
  // Both routes are added before the first request, since get() passes on the list as it stands at
  // that time.
  route(fts, nginx.port());
  route(delivery, nginx.port());
  ASSERT_EQ(get("http://" + fts + "/asset.bin"), 200);
  ASSERT_EQ(get("http://" + delivery + "/asset.bin"), 200);
  // Goes back to the first host and must reuse its connection: three requests, two connections.
  ASSERT_EQ(get("http://" + fts + "/asset.bin"), 200);

  std::vector<HttpConnectionRecord> open = engine().getOpenConnections();
  ASSERT_EQ(open.size(), 2u);
  // The checks below index by class, so the order in which the engine lists its connections does
  // not matter.
  std::sort(open.begin(), open.end(),
            [](const auto& a, const auto& b) { return a.trafficClass < b.trafficClass; });
  EXPECT_EQ(open[0].host, fts);
  EXPECT_EQ(open[0].trafficClass, 0);
  EXPECT_EQ(open[1].host, delivery);
  EXPECT_EQ(open[1].trafficClass, 1);
  for (const HttpConnectionRecord& record : open) {
    EXPECT_EQ(record.remoteIp, "127.0.0.1");
    EXPECT_EQ(record.remotePort, nginx.port());
  }
  // Two answers on the FTS connection, one on the other.
  EXPECT_GT(open[0].bytesReceived, 6000u);
  EXPECT_LT(open[1].bytesReceived, 6000u);
  // Each class has exactly one connection here, so the client's totals for the class must equal
  // that connection's counts.
  EXPECT_EQ(bandwidth(0), std::make_pair(open[0].bytesSent, open[0].bytesReceived));
  EXPECT_EQ(bandwidth(1), std::make_pair(open[1].bytesSent, open[1].bytesReceived));

  // Still open when the client goes: reported once, however often asked.
  client().flushReports();
  client().flushReports();
  const HttpStatsWindow window = client().getStatistics().copyWindow();
  ASSERT_EQ(window.closedConnections.size(), 2u);
  EXPECT_EQ(window.connectionBytes.size(), 2u);
  EXPECT_EQ(window.connectionBytes.at(HttpConnectionBytesKey{0, 11}).bytesReceived,
            open[0].bytesReceived);
  // Ends the client while both connections are still open, so the clean-up with live connections
  // runs within the test. TearDown's own reset then has nothing left to do.
  client_.reset();
}

TEST_F(ConnTrackingWireTest, AProxiedConnectionNamesItsProxy) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("page.txt", "through the proxy"));
  // nginx answers the proxy's form of a request ("GET http://host/...")
  // from its own files.
  client().setProxy("127.0.0.1", static_cast<uint16_t>(nginx.port()));
  ASSERT_EQ(get("http://origin.example/page.txt"), 200);
  const std::vector<HttpConnectionRecord> open = engine().getOpenConnections();
  ASSERT_EQ(open.size(), 1u);
  // The record keeps the name from the URL although the socket leads to the proxy, which is why
  // the remote port below is nginx's.
  EXPECT_EQ(open[0].host, "origin.example");
  EXPECT_TRUE(open[0].hasProxy);
  EXPECT_EQ(open[0].proxyHost, "127.0.0.1");
  EXPECT_EQ(open[0].proxyPort, nginx.port());
  EXPECT_EQ(open[0].proxyHttpVersion, 11);
  EXPECT_EQ(open[0].remotePort, nginx.port());
}

}  // namespace
}  // namespace ZVT
