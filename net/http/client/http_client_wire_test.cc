// The HTTP client over the transfer engine against real servers on
// 127.0.0.1: nginx, python3's http.server (scripted answers, a record of
// what came) and the openssl command line for certificates. What the
// client decides by itself is proven against a scripted back end
// (http_client_test.cc) and what the engine does alone against a small
// host (zvt_curl_test.cc, http_request_curl_test.cc); here both run
// together, and what the tests look at is what reached the wire.
//
// The platform's rules (credentials, CSRF, retries, throttling, the auth
// cookie) depend on its host names. Requests here carry those names in
// their URLs, and their connections for those names go to a local peer
// (the library's connect-to list): the TLS name check, the client's
// trust rules and the cookie store all see the real names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/time.h"
#include "analytics/download_bandwidth_tracker.h"
#include "base/tasks/thread_pool.h"
#include "net/cache/cookie_jar.h"
#include "net/http/transport/cert_store.h"
#include "net/http/transport/curl_cookie_store.h"
#include "net/http/transport/curl_share_registry.h"
#include "net/http/request/header_text.h"
#include "net/http/client/http_client.h"
#include "net/http/client/running_client_test_util.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/stats/http_network_probe.h"
#include "net/http/request/http_retry_manager.h"
#include "net/http/request/http_shared.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/transport/routed_request_test_util.h"
#include "platform/process/system_info.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::NginxOptions;
using Http::testing::NginxPeer;
using Http::testing::runProgram;
using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;
using Http::testing::ScriptedRequest;
using Http::testing::TestCertificates;

using test::eventually;

// A leaf of the test authority for the given host names, 127.0.0.1 and
// localhost; empty paths when the openssl command line failed.
TestCertificates::Leaf makeNamedLeaf(const TestCertificates& certs, const std::string& name,
                                     const std::vector<std::string>& hosts) {
  // The loopback address and localhost are in each leaf, so one certificate serves tests that use
  // the peer's own URL as well as those that route a platform name to it. `hosts` must hold at
  // least one name, because the first becomes the certificate's CN.
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& host : hosts) names += ",DNS:" + host;
  const std::string folder = certs.folder();
  const std::string config = folder + "/" + name + ".cnf";
  // One config file feeds both openssl commands: the request takes its subject from [req] and
  // [dn], and the signing step takes the extensions from [leaf]. The subjectAltName entry is what
  // the TLS name check compares with the host in the URL, so a host left out here fails the
  // handshake when its name is used.
  if (!Http::testing::writeTextFile(
          config, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + hosts.front() +
                      "\n[leaf]\nbasicConstraints = critical,CA:FALSE\n"
                      "keyUsage = critical,digitalSignature\n"
                      "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                      names + "\n"))
    return {};
  TestCertificates::Leaf leaf{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
  const std::string request = folder + "/" + name + ".csr";
  // This makes a P-256 key and a signing request in one go. With -nodes the key is written without
  // a passphrase, so a server can load it with nobody there to type one.
  const auto made =
      runProgram({"openssl", "req", "-new", "-config", config, "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", leaf.key, "-out", request});
  if (made.exitCode != 0) return {};
  // The test authority signs the request. Extensions have to be named again with -extfile and
  // -extensions, since x509 -req does not take them from the request by default and the leaf would
  // come out without its host names. A failure gives a Leaf with empty paths, which callers detect
  // through leaf.cert.empty().
  const auto signed_ = runProgram({"openssl", "x509", "-req", "-in", request, "-CA", certs.caCert(),
                                   "-CAkey", certs.caKey(), "-set_serial", "4242", "-days", "2",
                                   "-extfile", config, "-extensions", "leaf", "-out", leaf.cert});
  return signed_.exitCode == 0 ? leaf : TestCertificates::Leaf{};
}

using testing::RoutedRequest;

// What one request's callbacks saw.
struct Outcome {
  // The callback and the test can be on different threads, so the recorder writes all fields under
  // this mutex. The tests read the plain fields directly, which is why they do so after the wait
  // for the request has returned.
  std::mutex mutex;
  // The starting values show that no callback ran: zero calls, error Unknown and status -1. A
  // request that timed out therefore fails the later expectations instead of looking like an empty
  // answer.
  int calls = 0;
  HttpError error = HttpError::Unknown;
  int32_t status = -1;
  std::string body;
  std::string headers;
  std::string contentRange;
  int32_t redirects = 0;
  bool localAnswer = false;
  // Time::now() taken inside the callback. Set against a time taken before the send, it shows how
  // long a delayed retry really waited.
  double at = 0;
  // Takes the lock because tests also ask for the count while a request is still under way, for
  // example when polling for the first callback of a held request.
  int count() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

// The fixture swaps process-wide state (transport factory, request factory, CA bundle, CSRF token)
// and puts it back or resets it afterwards. The client is built on first use, so a test can set
// flags, trust an authority and add routes before the client's constructor runs.
class HttpClientWireTest : public ::testing::Test {
 protected:
  // Both factories are replaced before client() can build anything, and the previous ones are kept
  // for TearDown. Clearing the CSRF token matters to tests that expect a first POST to go out
  // without one.
  void SetUp() override {
    Flag::setFlagsLoaded();
    Http::detail::resetCertStoreForTesting();
    Http::setCsrfToken("");
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
  }
  // The order counts: the client goes first because its transfers may still point into the
  // connect-to lists, then the lists are freed, and the process-wide settings are restored when no
  // client of this fixture is left to use them.
  void TearDown() override {
    client_.reset();
    // Every handle that used a list is gone with the client's transfers.
    for (curl_slist* list : lists_) curlLibrary().slist_free_all(list);
    lists_.clear();
    Http::detail::resetCertStoreForTesting();
    Http::setCsrfToken("");
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  // Creation is lazy and takes no lock, so the first call belongs on the test's own thread. Tests
  // that use the client from another thread or from a callback take a plain pointer to it
  // beforehand.
  HttpClient& client() {
    if (!client_) client_ = std::make_unique<HttpClient>();
    return *client_;
  }

  // The test authority as the transport's CA bundle.
  static void trust(const TestCertificates& certs) {
    // The path is copied into the locator, so the locator does not depend on the reference passed
    // in and can be called after this function has returned.
    const std::string path = certs.caCert();
    Http::locateCaCertPemPath([path] { return path; });
  }

  // Connections for `host`:`port` go to 127.0.0.1:`peerPort` from now on.
  void route(const std::string& host, int port, int peerPort) {
    // This is libcurl's connect-to form, HOST:PORT:CONNECT-HOST:CONNECT-PORT. Routing port 443 of
    // a host to peer port 5000 gives an entry that starts with the host and 443 and ends with the
    // loopback address and 5000. The URL, the Host header and the TLS name keep the original host.
    routes_.push_back(host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(peerPort));
    curl_slist* list = nullptr;
    // A whole new list is built from all routes so far instead of growing the last one, because
    // requests made earlier keep a pointer to the list they were given. Two routes thus leave two
    // lists: one with the first entry and one with both.
    for (const std::string& entry : routes_) {
      curl_slist* grown = curlLibrary().slist_append(list, entry.c_str());
      ASSERT_NE(grown, nullptr);
      list = grown;
    }
    lists_.push_back(list);
  }

  // The request gets the newest list, or null when nothing was routed. Routes added later do not
  // reach a request that already exists, so route() has to come before request().
  std::shared_ptr<HttpRequest> request(const std::string& url, const std::string& method = "GET",
                                       HttpContext context = 0) {
    auto made = std::make_shared<RoutedRequest>(context, lists_.empty() ? nullptr : lists_.back());
    made->setUrl(StringSlice(url));
    made->setMethod(StringSlice(method));
    return made;
  }

  // A callback that writes what it is given into `outcome`.
  static HttpCompletionCallback recorder(const std::shared_ptr<Outcome>& outcome) {
    // The lambda shares ownership of the outcome, so a callback that arrives after the test
    // dropped its own pointer still writes to live memory. Body and headers are copied into
    // strings, which keeps the outcome independent of how long the response lives.
    return [outcome](HttpError error, HttpResponse& response) {
      std::lock_guard<std::mutex> hold(outcome->mutex);
      ++outcome->calls;
      outcome->error = error;
      outcome->status = response.status;
      outcome->body = std::string(response.getBody());
      outcome->headers = std::string(response.getHeaders());
      outcome->contentRange = std::string(response.getHeader("Content-Range"));
      outcome->redirects = response.getRedirectCount();
      outcome->localAnswer = response.localAnswer;
      outcome->at = Time::now();
    };
  }

  // Returns without waiting. The caller keeps the request if it wants to wait for it or abort it;
  // the outcome stays alive through the callback even when the returned pointer is thrown away.
  std::shared_ptr<Outcome> send(const std::shared_ptr<HttpRequest>& req) {
    auto outcome = std::make_shared<Outcome>();
    client().send(req, recorder(outcome));
    return outcome;
  }

  // Sends and waits (bounded) for the callback.
  std::shared_ptr<Outcome> run(const std::shared_ptr<HttpRequest>& req, int timeoutMs = 8000) {
    // A timeout is reported with EXPECT, so the test goes on and sees the outcome's starting
    // values. The default of 8000 ms leaves room for the retry delays of a second that some peers
    // ask for.
    auto outcome = send(req);
    EXPECT_TRUE(client().waitForRequest(req, timeoutMs)) << req->getUrl();
    return outcome;
  }

  // Owned here and destroyed early by tests of the life cycle. One test releases it on purpose
  // when the client is stuck, since its destructor would then block.
  std::unique_ptr<HttpClient> client_;

 private:
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  std::vector<std::string> routes_;
  // One list per route() call, the last one holding all routes. Requests hold raw pointers into
  // these, so the lists stay allocated until TearDown has destroyed the client.
  std::vector<curl_slist*> lists_;
};

// nginx's access log: "CONNECTION REQUEST_NUMBER PROTOCOL STATUS METHOD
// TARGET" per line.
struct LogLine {
  std::string connection, number, protocol, status, method, target;
};
// Fields are split at white space, in the order the log format writes them, and a field missing at
// the end of a line stays empty. The result can hold more lines than `atLeast`, so tests that need
// an exact number check the size themselves.
std::vector<LogLine> logLines(const NginxPeer& nginx, size_t atLeast) {
  std::vector<LogLine> lines;
  std::istringstream text(nginx.accessLog(atLeast));
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    LogLine parsed;
    fields >> parsed.connection >> parsed.number >> parsed.protocol >> parsed.status >>
        parsed.method >> parsed.target;
    lines.push_back(parsed);
  }
  return lines;
}
// Returns the first line with exactly this target, query included, or null when there is none. The
// pointer leads into `lines` and is good for as long as that vector is alive and unchanged.
const LogLine* logLineFor(const std::vector<LogLine>& lines, const std::string& target) {
  for (const LogLine& line : lines)
    if (line.target == target) return &line;
  return nullptr;
}

// --- Transfers ----------------------------------------------------------------------------

TEST_F(HttpClientWireTest, GetAndPostOverHttp11AndH2ReachTheCallbackWhole) {
  // Two servers offer the same paths, one with TLS and one without, so the cases differ in
  // transport and method while the expected bodies stay the same.
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  NginxOptions tlsOptions;
  tlsOptions.tls = certs.makeLeaf("server");
  tlsOptions.serverText = "location = /echo { return 200 \"posted\"; }";
  NginxPeer tls(tlsOptions);
  NginxOptions plainOptions;
  plainOptions.serverText = tlsOptions.serverText;
  NginxPeer plain(plainOptions);
  ASSERT_TRUE(tls.ok() && plain.ok());
  for (NginxPeer* peer : {&tls, &plain}) ASSERT_TRUE(peer->writeFile("page.txt", "the page"));
  trust(certs);

  struct Case {
    NginxPeer* peer;
    const char* method;
    const char* path;
    const char* body;
    int32_t version;
    int32_t tlsClass;  // 1: TLS 1.3; 2: anything else (plain included)
  };
  const Case cases[] = {
      {&plain, "GET", "/page.txt", "the page", 11, 2},
      {&plain, "POST", "/echo", "posted", 11, 2},
      {&tls, "GET", "/page.txt", "the page", 20, 1},
      // A body changes nothing: one version for every request to a host.
      {&tls, "POST", "/echo", "posted", 20, 1},
  };
  for (const Case& c : cases) {
    const std::string url = c.peer->url(c.path);
    auto req = request(url, c.method);
    if (std::string(c.method) == "POST") req->setPostData(std::string("payload"), false);
    auto outcome = run(req);
    EXPECT_EQ(outcome->count(), 1) << url;
    EXPECT_EQ(outcome->error, HttpError::OK) << url;
    EXPECT_EQ(outcome->status, 200) << url;
    EXPECT_EQ(outcome->body, c.body) << url;
    EXPECT_NE(Http::findHeaderValue(outcome->headers, "Server").find("nginx"), std::string::npos)
        << outcome->headers;
    EXPECT_EQ(req->httpVersionUsed, c.version) << url;
    EXPECT_EQ(req->getTlsClass(), c.tlsClass) << url;
    EXPECT_GT(req->transferTimings[7], 0.0) << url;
    EXPECT_GE(req->transferTimings[7], req->transferTimings[5]) << url;
  }
  // The client's own idea of the version was checked above; here the server's log has to agree.
  // Both lines must say HTTP/2.0, which shows that the POST was not moved to HTTP/1.1 because of
  // its body.
  const std::vector<LogLine> lines = logLines(tls, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].protocol, "HTTP/2.0");
  EXPECT_EQ(lines[1].method, "POST");
  EXPECT_EQ(lines[1].protocol, "HTTP/2.0");
}

// --- Response handling ----------------------------------------------------------------------

TEST_F(HttpClientWireTest, RedirectLimitsAgainstNginx) {
  NginxOptions options;
  // The loop writes eleven redirects, /hop/0 to /hop/10, each leading to the next number. The line
  // after it makes /hop/11 the page where the chain ends.
  for (int hop = 0; hop <= 10; ++hop)
    options.serverText += "location = /hop/" + std::to_string(hop) + " { return 302 /hop/" +
                          std::to_string(hop + 1) + "; }\n";
  options.serverText += "location = /hop/11 { return 200 \"end\"; }\n";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  struct Case {
    int start;
    int32_t limit;  // -1: the default
    HttpError error;
    int32_t status;
    int32_t redirects;
    size_t served;
  };
  // From 0 the client follows the redirects of hops 0 to 9 and delivers the 302 of hop 10, which
  // makes 11 requests. From 8 it follows those of 8, 9 and 10 and gets the 200 of hop 11: three
  // redirects, four requests. With a limit of 0 the first 302 is the result and no error, unlike
  // running out of the default limit.
  const Case cases[] = {
      // Eleven hops: ten followed, the eleventh delivered as it came.
      {0, -1, HttpError::TooManyRedirects, 302, 10, 11},
      {8, -1, HttpError::OK, 200, 3, 4},
      {0, 0, HttpError::OK, 302, 0, 1},
  };
  // The access log grows over all cases, so each case is judged by the difference from the count
  // before it: 0, then 11, then 15, and 16 at the end.
  size_t before = 0;
  for (const Case& c : cases) {
    auto req = request(nginx.url("/hop/" + std::to_string(c.start)));
    req->setMaxRedirects(c.limit);
    auto outcome = run(req);
    EXPECT_EQ(outcome->error, c.error) << c.start << " " << c.limit;
    EXPECT_EQ(outcome->status, c.status) << c.start << " " << c.limit;
    EXPECT_EQ(outcome->redirects, c.redirects) << c.start << " " << c.limit;
    const size_t served = logLines(nginx, before + c.served).size();
    EXPECT_EQ(served - before, c.served) << nginx.accessLog();
    before = served;
  }
}

TEST_F(HttpClientWireTest, ARangeAnsweredWholeIsTrimmedAsTheRangeAsked) {
  // Detection stays on for the whole test, while the flag that acts on it is set for each case.
  // That separates noticing a wrong answer from rewriting it.
  const ScopedFlag detect(DFFlag::HttpClientDetectInvalidRangeResponse, true);
  std::string data;
  // A hundred bytes that run through the alphabet, so neighbouring bytes differ and a body cut one
  // byte too early or too late does not compare equal.
  for (int i = 0; i < 100; ++i) data += static_cast<char>('a' + i % 26);
  NginxOptions options;
  // nginx answers every range of /whole/ with the whole file.
  options.serverText = "location /whole/ { max_ranges 0; }";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("whole/data.bin", data));
  ASSERT_TRUE(nginx.writeFile("ranged/data.bin", data));
  struct Case {
    const char* path;
    const char* range;
    bool resolve;
    int32_t status;
    std::string body;
    const char* contentRange;
  };
  // The totals come from the 100-byte file. "-5" asks for the last five bytes, so the start is 100
  // - 5 = 95 and the end 99. "200-" starts beyond the end, so the whole answer becomes a 416 with
  // no body and a Content-Range that names just the size.
  const Case cases[] = {
      {"/whole/data.bin", "bytes=0-9", true, 206, data.substr(0, 10), "bytes 0-9/100"},
      {"/whole/data.bin", "bytes=-5", true, 206, data.substr(95), "bytes 95-99/100"},
      {"/whole/data.bin", "bytes=200-", true, 416, "", "bytes */100"},
      // Detected only: delivered as it came.
      {"/whole/data.bin", "bytes=0-9", false, 200, data, ""},
      // nginx's own 206 is right as it is.
      {"/ranged/data.bin", "bytes=0-9", true, 206, data.substr(0, 10), "bytes 0-9/100"},
  };
  for (const Case& c : cases) {
    const ScopedFlag resolve(DFFlag::HttpClientResolveInvalidRangeResponse, c.resolve);
    auto req = request(nginx.url(c.path));
    req->setHeader("Range", c.range);
    auto outcome = run(req);
    EXPECT_EQ(outcome->error, HttpError::OK) << c.path << " " << c.range;
    EXPECT_EQ(outcome->status, c.status) << c.path << " " << c.range;
    EXPECT_EQ(outcome->body, c.body) << c.path << " " << c.range;
    EXPECT_EQ(outcome->contentRange, c.contentRange) << c.path << " " << c.range;
    // A trimmed answer needs a Content-Length that fits its new body (10, 5 or 0 here), since a
    // reader of the headers would otherwise expect the 100 bytes the server announced. The case
    // delivered as it came is left out.
    if (c.status != 200) {
      EXPECT_EQ(Http::findHeaderValue(outcome->headers, "Content-Length"),
                std::to_string(c.body.size()))
          << outcome->headers;
    }
  }
  // What nginx really answered.
  const std::vector<LogLine> lines = logLines(nginx, 5);
  // The cases ran one at a time, so the log lines are in case order. The first four are plain
  // 200s, which proves that the 206 and 416 seen above were made by the client; the last is the
  // server's own partial answer.
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].status, "200") << i;
  EXPECT_EQ(lines[4].status, "206");
}

// --- Over TLS --------------------------------------------------------------------------------

// A certificate for 127.0.0.1, the platform's hosts and an outside one, of
// an authority the transport trusts.
class HttpClientTlsWireTest : public HttpClientWireTest {
 protected:
  // The base SetUp has to run first because it resets the certificate store; trust() called before
  // it would be undone. A fatal failure here, such as a missing openssl, keeps the test body from
  // running.
  void SetUp() override {
    HttpClientWireTest::SetUp();
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    leaf_ =
        makeNamedLeaf(certs_, "platform", {"apis.zorvat.com", "www.zorvat.com", "outside.example"});
    ASSERT_FALSE(leaf_.cert.empty());
    trust(certs_);
  }

  TestCertificates certs_;
  TestCertificates::Leaf leaf_;
};

// --- Queues and limits --------------------------------------------------------------------

TEST_F(HttpClientTlsWireTest, AtMostSixteenRequestsToAHostAreInFlightAndAnUrgentOneJumpsTheQueue) {
  // The first sixteen to arrive are held long enough for the urgent one to
  // be sent and seen beside them however slow the machine; the rest are
  // answered soon.
  std::vector<ScriptedAnswer> answers(16, ScriptedAnswer(200, "ok").delay(3000));
  answers.push_back(ScriptedAnswer(200, "ok").delay(100).repeated());
  ScriptedPeer peer(answers, leaf_);
  ASSERT_TRUE(peer.ok()) << peer.output();
  std::vector<std::shared_ptr<HttpRequest>> requests;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // Forty go in at once: sixteen reach the peer and twenty-four stay queued behind them.
  for (int i = 0; i < 40; ++i) {
    requests.push_back(request(peer.url("/n/" + std::to_string(i))));
    outcomes.push_back(send(requests.back()));
  }
  // The urgent request is sent after all sixteen ordinary places are taken. Sent earlier, it might
  // simply have filled a free one and proven nothing about jumping the queue.
  ASSERT_TRUE(peer.waitForRequests(16, 5000));
  auto urgent = request(peer.url("/urgent"));
  // Priority zero is what lets this request pass both the queued ones and the limit of sixteen.
  urgent->setPriority(0.0f);
  requests.push_back(urgent);
  outcomes.push_back(send(urgent));
  ASSERT_TRUE(peer.waitForRequests(17, 5000));
  // The first sixteen are held by the server: nothing else goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // A snapshot taken while the first answers are still held for 3000 ms. The pause of 150 ms
  // before it gives a request wrongly let through time to show up as an eighteenth.
  const std::vector<ScriptedRequest> early = peer.requests();
  ASSERT_EQ(early.size(), 17u);
  EXPECT_EQ(early[16].target, "/urgent");
  EXPECT_EQ(early[16].inFlight, 17);
  // Each entry counts the requests open when it arrived, itself included, so the early ones show
  // smaller numbers. The largest of the first sixteen is the real level of concurrency.
  int most = 0;
  for (size_t i = 0; i < 16; ++i) most = std::max(most, early[i].inFlight);
  EXPECT_EQ(most, 16);

  for (const auto& req : requests) ASSERT_TRUE(client().waitForRequest(req, 10000));
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome->count(), 1);
    EXPECT_EQ(outcome->status, 200);
  }
  // Forty ordinary requests and the urgent one make 41, so nothing was lost in the queue or sent
  // twice.
  const std::vector<ScriptedRequest> all = peer.requests();
  ASSERT_EQ(all.size(), 41u);
  for (const ScriptedRequest& seen : all) {
    // Sixteen, and the urgent one beside them; one more for the moment a
    // finished handler has not yet counted itself out.
    EXPECT_LE(seen.inFlight, 18) << seen.target;
  }
}

TEST_F(HttpClientTlsWireTest, APostAndSixtyFourGetsAtOnceAllSucceedOverOneH2Connection) {
  // Every request to a host speaks its one version, a body or not: none
  // meets a connection negotiated for another, and all share one.
  NginxOptions options;
  options.tls = leaf_;
  options.serverText = "location = /echo { return 200 \"posted\"; }";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("g.txt", "got"));
  // The POST is at index 0 and the 64 GETs follow, which is why the loop below expects "posted"
  // for i == 0 and "got" for the rest. It goes out first, so a version chosen because of its body
  // would affect the connection the GETs want to share.
  std::vector<std::shared_ptr<HttpRequest>> requests{request(nginx.url("/echo"), "POST")};
  requests[0]->setPostData(std::string("payload"), false);
  for (int i = 0; i < 64; ++i)
    requests.push_back(request(nginx.url("/g.txt?" + std::to_string(i))));
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (const auto& req : requests) outcomes.push_back(send(req));
  int succeeded = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string url = requests[i]->getUrl();
    EXPECT_TRUE(client().waitForRequest(requests[i], 10000)) << url;
    EXPECT_EQ(outcomes[i]->count(), 1) << url;
    EXPECT_EQ(outcomes[i]->error, HttpError::OK) << url << " " << requests[i]->errorText();
    EXPECT_EQ(outcomes[i]->body, i == 0 ? "posted" : "got") << url;
    // The condition is a bool added as 0 or 1. With one POST and 64 GETs the sum has to be 65.
    succeeded += outcomes[i]->count() == 1 && outcomes[i]->error == HttpError::OK;
  }
  EXPECT_EQ(succeeded, 65);
  // Connection numbers from the log are gathered in a set, so 65 lines that name the same
  // connection leave one element. A second handshake would add another.
  std::set<std::string> connections;
  for (const LogLine& line : logLines(nginx, 65)) {
    connections.insert(line.connection);
    EXPECT_EQ(line.protocol, "HTTP/2.0") << line.method << " " << line.target;
  }
  EXPECT_EQ(connections.size(), 1u);
}

// --- Download bandwidth ----------------------------------------------------------------------

// In a process of its own (the cache folder and the network identity are
// computed once per process): back-to-back downloads of 1 MiB from nginx
// held to 2 MiB/s, through the client, until its bandwidth settles. Exits
// 0, or the number of the check that failed (said on standard error).
[[noreturn]] void settleOnNginxsRate(const std::string& folder) {
  // The work sits in a lambda so that its locals, nginx, the client and the flags among them, are
  // destroyed when it returns. The _Exit call below runs no destructors, and objects living in the
  // outer function would never be cleaned up.
  const auto check = [&]() -> int {
    // rfind with position 0 asks whether the path begins with the folder. It confirms that this
    // process took its cache folder from the environment variable set by the test, before anything
    // is written there.
    if (FileSystem::getTempRoot().rfind(folder, 0) != 0) return 10;
    // Markers lowered so that it settles within seconds.
    const ScopedInt enoughData(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 2000000);
    const ScopedInt enoughTime(DFInt::DownloadBandwidthEnoughTimeMarkerSec, 1);
    const ScopedInt tick(DFInt::DownloadEpisodeTimerFreqeuncyInMs, 100);
    const ScopedInt window(DFInt::HttpDownloadEpisodeInMs, 2000);
    NginxOptions options;
    options.serverText = "limit_rate 2m;";
    NginxPeer nginx(options);
    if (!nginx.writeFile("mib", std::string(size_t{1} << 20, 'b'))) return 11;

    HttpClient client;
    const double deadline = Time::now() + 60;
    int downloads = 0;
    // A negative bandwidth means that the tracker has not settled yet. Each pass adds one finished
    // download for it to measure, and the deadline of 60 seconds turns a tracker that never
    // settles into exit code 12.
    while (client.getDownloadBandwidth() < 0) {
      if (Time::now() > deadline) return 12;
      auto req = std::make_shared<RoutedRequest>(0, nullptr);
      req->setUrl(StringSlice(nginx.url("/mib")));
      req->setMethod(StringSlice("GET"));
      std::atomic<int32_t> status{-1};
      client.send(req, [&status](HttpError, HttpResponse& response) { status = response.status; });
      if (!client.waitForRequest(req, 10000) || status.load() != 200) return 13;
      ++downloads;
    }
    // nginx's 2m is 2 MiB per second.
    const double rate = 2.0 * 1048576 * 8 / 1000000;
    const double mbps = client.getDownloadBandwidth();
    std::fprintf(stderr, "settled at %.3f Mbit/s after %d downloads (limit %.3f)\n", mbps,
                 downloads, rate);
    // The limit works out as 2 * 1048576 * 8 / 1000000 = 16.777 Mbit/s, so the tolerance of 15
    // percent accepts roughly 14.26 to 19.29.
    if (std::abs(mbps - rate) > 0.15 * rate) return 14;
    // Compared exactly on purpose: the statistics must carry the very number the client reports,
    // with no second calculation or rounding between them.
    if (client.getStatistics().copyWindow().bandwidthEstimate != mbps) return 15;

    // The file: named by md5sum of the cache key, "BTVZ", version 1 and one
    // record whose id is md5sum of the machine's first address beside
    // loopback (as hostname -I lists them).
    const auto hostname = runProgram({"hostname", "-I"});
    // The first address ends at the first space. When there is no space, find gives npos and the
    // whole output is taken, which is how an empty output or a lone newline reaches the check
    // further down.
    const std::string address = hostname.output.substr(0, hostname.output.find(' '));
    const auto md5sum = [](const std::string& text) {
      return runProgram({"md5sum"}, text).output.substr(0, 32);
    };
    const std::string path = client.getCacheDirectory() + "/" + md5sum("httpBandwidthRecords");
    // Without such an address there is nothing to name the record after, so success means the
    // opposite here: a stored flag or an existing file gives exit code 16.
    if (address.empty() || address == "\n") {
      std::fprintf(stderr, "no address beside loopback: nothing is stored\n");
      return client.isDownloadBandwidthStored() || std::filesystem::exists(path) ? 16 : 0;
    }
    // The file need not be there at the moment the bandwidth settles, so the stored flag is polled
    // before the file is read.
    if (!eventually([&] { return client.isDownloadBandwidthStored(); })) return 17;
    const std::string bytes = platform::testing::readTextFile(path);
    // The file is 64 bytes: 8 of header, the bandwidth as a double at offset 8, and 32 characters
    // of digest at offset 32. The string is built with an explicit length of 8, since the zero
    // bytes after the version would otherwise end it early.
    if (bytes.size() != 64 || bytes.substr(0, 8) != std::string("BTVZ\x01\0\0\0", 8)) return 18;
    double stored = 0;
    // Copied with memcpy because the text buffer promises no alignment for a double. The value is
    // read in the machine's own byte order and must equal the reported bandwidth bit for bit in
    // value, with no tolerance.
    std::memcpy(&stored, bytes.data() + 8, sizeof(stored));
    if (stored != mbps) return 19;
    if (bytes.substr(32, 32) != md5sum(address)) return 20;
    return 0;
  };
  // The check's number becomes the exit status. _Exit leaves without static destructors or exit
  // handlers, so nothing at shutdown can hang or change that status.
  std::_Exit(check());
}

TEST_F(HttpClientWireTest, TheBandwidthOfARateLimitedNginxSettlesNearItsRateAndIsStored) {
  // The threadsafe style starts the test binary anew for the child instead of just forking. The
  // child then has its own once-per-process values, not ones that earlier tests in this process
  // have already computed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempFolder folder("zvt-bandwidth");
  // Set ahead of the death test, so the variable is in place when the child works out its cache
  // folder.
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  // Two things must hold: exit status 0, and the "settled at" line on standard error, which shows
  // that the child got past the download loop.
  EXPECT_EXIT(settleOnNginxsRate(folder.path()), ::testing::ExitedWithCode(0), "settled at");
}

TEST_F(HttpClientWireTest, PlainHttpRequestsToOneHostRunSideBySide) {
  // Over plain http there is no HTTP/2 to wait for: requests must not queue
  // behind the first answer.
  ScriptedPeer peer({ScriptedAnswer(200, "ok").delay(1500).repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  std::vector<std::shared_ptr<HttpRequest>> requests;
  for (int i = 0; i < 4; ++i) {
    requests.push_back(request(peer.url("/side/" + std::to_string(i))));
    send(requests.back());
  }
  // Each answer is held for 1500 ms, yet all four requests must arrive within 1000 ms. Requests
  // sent one after another would have shown just one by then.
  EXPECT_TRUE(peer.waitForRequests(4, 1000));
  for (const auto& req : requests) EXPECT_TRUE(client().waitForRequest(req, 8000));
}

TEST_F(HttpClientTlsWireTest, ANinthIndefiniteRequestIsRefusedWhileEightStream) {
  ScriptedPeer peer({ScriptedAnswer(200, "late").delay(8000).repeated()}, leaf_);
  ASSERT_TRUE(peer.ok()) << peer.output();
  std::vector<std::shared_ptr<HttpRequest>> streams;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // Nine requests, indices 0 to 8. Answers are held for 8000 ms, so the first eight are still open
  // when the last one is sent.
  for (int i = 0; i < 9; ++i) {
    auto req = request(peer.url("/stream/" + std::to_string(i)));
    req->setStreamingCallback([](ReadOnlySharedBuffer::Ptr, ReadOnlySharedBuffer::Ptr, int32_t) {},
                              HttpStreamingMode::Indefinite);
    streams.push_back(req);
    // The eighth is in before the ninth goes.
    if (i == 8) {
      ASSERT_TRUE(peer.waitForRequests(8, 5000));
    }
    outcomes.push_back(send(req));
  }
  // The refused request completes by itself, long before any answer of the peer is due.
  ASSERT_TRUE(client().waitForRequest(streams[8], 5000));
  EXPECT_EQ(outcomes[8]->error, HttpError::TooManyOutstandingRequests);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After a pause the peer still has eight requests, so the ninth was turned away before it
  // reached the wire and not cut off afterwards.
  EXPECT_EQ(peer.requests().size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outcomes[i]->count(), 0) << i;
  // The counts are read straight after the aborts with no wait in between, so abort() is expected
  // to have delivered its callback by the time it returns.
  for (int i = 0; i < 8; ++i) client().abort(streams[i]);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(outcomes[i]->count(), 1) << i;
    EXPECT_EQ(outcomes[i]->error, HttpError::Aborted) << i;
  }
}

// --- Sending a request again --------------------------------------------------------------

// Runs `work` on a thread of its own; whether it returned within `seconds`.
// A thread that did not is left running: `work` must own what it uses.
bool returnsWithin(double seconds, std::function<void()> work) {
  // The flag is shared with the thread because a thread left running may set it long after this
  // function has returned. A plain local would be gone by then.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread runner([work = std::move(work), done] {
    work();
    done->store(true);
  });
  if (eventually([&] { return done->load(); }, seconds)) {
    runner.join();
    return true;
  }
  // A std::thread that is still joinable ends the program when destroyed, and joining would wait
  // for the very work that is stuck. Detaching is what lets the caller report the failure.
  runner.detach();
  return false;
}

TEST_F(HttpClientWireTest, ASecondSendBeforeTheFirstCompletesIsRefusedAndTheFirstCompletes) {
  // One transfer per host at a time: the first runs, the next waits queued.
  const ScopedInt oneAtATime(FInt::HttpCurlMaxCachedHandlesPerHost, 1);
  // The first answer is held for 1500 ms, which keeps the single transfer slot busy while the
  // other requests are brought into their states.
  ScriptedPeer peer(
      {ScriptedAnswer(200, "first").delay(1500), ScriptedAnswer(200, "ok").repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  auto running = request(peer.url("/running"));
  auto queued = request(peer.url("/queued"));
  auto held = request(peer.url("/held"));
  auto other = request(peer.url("/other"));
  // The first request must be on the wire before the second is sent, or either of them could take
  // the slot. The third goes in through sendWhenIdle and so waits until the others are done.
  const auto runningFirst = send(running);
  ASSERT_TRUE(peer.waitForRequests(1, 5000));
  const auto queuedFirst = send(queued);
  const auto heldFirst = std::make_shared<Outcome>();
  client().sendWhenIdle(held, recorder(heldFirst));

  struct Case {
    const char* name;
    std::shared_ptr<HttpRequest> request;
    std::shared_ptr<Outcome> first;
    uint32_t state;
  };
  const std::vector<Case> cases = {
      {"running", running, runningFirst, HttpRequestState::TransferRunning},
      {"queued", queued, queuedFirst, HttpRequestState::Queued},
      // Held back until the client is idle: still New, yet in the client.
      {"held", held, heldFirst, HttpRequestState::New},
  };
  // The states are checked before anything is sent again, so each case is known to test the
  // situation it is named after.
  for (const Case& c : cases) ASSERT_EQ(c.request->getState(), c.state) << c.name;

  // Sent again on a thread of its own: a client that stays blocked fails
  // the test instead of hanging it.
  struct Seen {
    // The thread fills these without a lock. The test reads them after returnsWithin has joined
    // the thread, and the shared pointer keeps them alive for a thread that never finishes.
    std::vector<std::shared_ptr<Outcome>> seconds;
    std::vector<int> callsInsideSend;
    std::vector<bool> completed;
    std::shared_ptr<Outcome> other;
  };
  const auto seen = std::make_shared<Seen>();
  // Taken on this thread so that the worker neither captures the fixture nor touches the lazy
  // client(). The pointer stays good in the failure branch too, where the client is released and
  // not destroyed.
  HttpClient* const shared = &client();
  const bool returned = returnsWithin(15.0, [shared, seen, cases, other] {
    for (const Case& c : cases) {
      auto second = std::make_shared<Outcome>();
      shared->send(c.request, recorder(second));
      // Read directly after send() returns. A count of 1 here means that the refusal was delivered
      // inside the call and not later from the network thread.
      seen->callsInsideSend.push_back(second->count());
      seen->seconds.push_back(second);
    }
    // The client goes on serving everything else.
    seen->other = std::make_shared<Outcome>();
    // A separate request sent after the three refusals: if a refusal left a lock held or a slot
    // taken, this one would hang or fail.
    shared->send(other, recorder(seen->other));
    // A held request has nothing to wait for until it leaves the hold.
    for (const Case& c : cases)
      seen->completed.push_back(eventually([&] { return c.first->count() == 1; }, 8.0) &&
                                shared->waitForRequest(c.request, 8000));
    seen->completed.push_back(shared->waitForRequest(other, 8000));
  });
  if (!returned) {
    // Its network thread holds the client mutex: destroying it would hang.
    (void)client_.release();
    FAIL() << "the client was still blocked 15 s after requests were sent again";
  }

  // Both sides of each case are checked: the second send got the refusal, and the first one,
  // untouched by it, ran to a 200 with a single callback.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(seen->callsInsideSend[i], 1) << c.name;
    EXPECT_EQ(seen->seconds[i]->error, HttpError::TooManyOutstandingRequests) << c.name;
    EXPECT_TRUE(seen->completed[i]) << c.name;
    EXPECT_EQ(c.first->count(), 1) << c.name;
    EXPECT_EQ(c.first->error, HttpError::OK) << c.name;
    EXPECT_EQ(c.first->status, 200) << c.name;
    EXPECT_EQ(c.request->getState(), HttpRequestState::Complete) << c.name;
  }
  EXPECT_EQ(runningFirst->body, "first");
  EXPECT_TRUE(seen->completed.back());
  EXPECT_EQ(seen->other->status, 200);
  // Refused sends must leave no entry behind in the client's count of active requests.
  EXPECT_EQ(client().getActiveRequestCount(), 0u);

  // Complete, a request may be sent again, and it goes out again.
  const auto again = run(running);
  EXPECT_EQ(again->count(), 1);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "ok");
  // Sorted because the order of arrival among the waiting requests is not part of the rule.
  // "/running" appears twice, for the first send and the one after completion; a refused send that
  // leaked to the wire would add a further entry.
  std::vector<std::string> targets;
  for (const ScriptedRequest& got : peer.requests()) targets.push_back(got.target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/held", "/other", "/queued", "/running", "/running"}));
  // Each refused send was answered once, and never again.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(seen->seconds[i]->count(), 1) << cases[i].name;
}

TEST_F(HttpClientWireTest, AResendOfARequestThatIsNotWaitingForItsRetryChangesNothing) {
  ScriptedPeer peer({ScriptedAnswer(200, "answer").delay(300).repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  struct Case {
    const char* path;
    bool resendWhileRunning;
  };
  const Case cases[] = {{"/while-running", true}, {"/once-complete", false}};
  size_t sent = 0;
  for (const Case& c : cases) {
    const std::string url = peer.url(c.path);
    auto req = request(url);
    // What a future of the request holds: the response itself.
    auto kept = std::make_shared<std::shared_ptr<HttpResponse>>();
    // The callback stores a shared pointer to the response, so the test can look at the same
    // object after resend(). A copy of the fields would not reveal a response that was reset
    // later.
    client().send(
        req, [kept](HttpError, HttpResponse& response) { *kept = response.shared_from_this(); });
    // `sent` counts over both cases, because the peer's record does too: 1 for the first case and
    // 2 for the second. The answer comes 300 ms later, which leaves time to call resend() during
    // the transfer.
    ASSERT_TRUE(peer.waitForRequests(++sent, 5000)) << c.path;
    if (c.resendWhileRunning) {
      ASSERT_EQ(req->getState(), HttpRequestState::TransferRunning) << c.path;
      client().resend(req);
    }
    // The wait stands before the second resend, so that one meets a request that is already
    // complete, while the one above meets a running one.
    ASSERT_TRUE(client().waitForRequest(req, 8000)) << c.path;
    if (!c.resendWhileRunning) client().resend(req);
    ASSERT_TRUE(*kept) << c.path;
    // Had resend() taken effect, it would show here: a cleared error or status, a second entry in
    // the URL chain, a retry attempt above 0 or some retry wait added.
    const HttpResponse& response = **kept;
    EXPECT_EQ(response.error, HttpError::OK) << c.path;
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.getBody(), "answer") << c.path;
    EXPECT_EQ(response.getUrlChain(), std::vector<std::string>{url}) << c.path;
    EXPECT_EQ(req->retryAttempt, 0) << c.path;
    EXPECT_EQ(req->totalRetryWait, 0.0) << c.path;
    EXPECT_EQ(req->getState(), HttpRequestState::Complete) << c.path;
  }
  // Nothing went out again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer.requests().size(), sent);
}

TEST_F(HttpClientWireTest, AStreamSentAgainWhileIdleStreamsAreAbortedIsNotTakenForAnIdleOne) {
  // No stream is idle by this measure until the test lowers it.
  const ScopedInt idleLimit(DFInt::HttpStreamingIndefiniteRequestActivityTimeoutInMSec, 60000);
  // Answers are handed out in order of arrival: the two streams take the slow ones, and the stream
  // that is sent again gets the quick third one.
  ScriptedPeer peer({ScriptedAnswer(200, "late").delay(8000),
                     ScriptedAnswer(200, "late").delay(8000), ScriptedAnswer(200, "again")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  // The first idle stream's callback aborts the other one and sends it
  // again, while the client is still going through the idle ones.
  struct Shared {
    // Set by the first callback that sees an inactivity timeout. The exchange lets just one
    // callback do the abort and the new send, even if both streams are found idle.
    std::atomic<bool> taken{false};
    std::shared_ptr<HttpRequest> resent;
    std::shared_ptr<Outcome> again = std::make_shared<Outcome>();
  };
  const auto shared = std::make_shared<Shared>();
  HttpClient* const owner = &client();
  std::vector<std::shared_ptr<HttpRequest>> streams;
  std::vector<std::shared_ptr<Outcome>> firsts;
  for (const char* path : {"/a", "/b"}) {
    auto req = request(peer.url(path));
    req->setStreamingCallback([](ReadOnlySharedBuffer::Ptr, ReadOnlySharedBuffer::Ptr, int32_t) {},
                              HttpStreamingMode::Indefinite);
    streams.push_back(req);
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    auto outcome = std::make_shared<Outcome>();
    firsts.push_back(outcome);
    // Each callback refers to the other request. A weak pointer avoids two requests keeping each
    // other alive through their callbacks.
    std::weak_ptr<HttpRequest> otherOne = streams[1 - i];
    HttpCompletionCallback record = recorder(outcome);
    owner->send(streams[i], [shared, owner, otherOne, record = std::move(record)](
                                HttpError error, HttpResponse& response) mutable {
      // Recorded before the early return, so each callback is counted. The abort below runs the
      // other stream's callback with Aborted, which leaves at the next line and does not start the
      // exchange again.
      record(error, response);
      if (error != HttpError::InactivityTimeout || shared->taken.exchange(true)) return;
      // The limit is raised again before the new send, so the new transfer cannot be idle by a
      // later pass. What remains to be seen is whether the pass now under way mistakes it for the
      // old one. The write is atomic because other threads may be reading the flag.
      __atomic_store_n(&DFInt::HttpStreamingIndefiniteRequestActivityTimeoutInMSec.value, 60000,
                       __ATOMIC_RELAXED);
      const std::shared_ptr<HttpRequest> other = otherOne.lock();
      if (!other) return;
      // The abort has to finish the first run before the send, since a request that is still in
      // the client would be refused.
      owner->abort(other);
      shared->resent = other;
      owner->send(other, recorder(shared->again));
    });
  }
  // Both streams must be on the wire before the limit drops to 1 ms, or the pass might find just
  // one of them.
  ASSERT_TRUE(peer.waitForRequests(2, 5000));
  // Both are idle at the next pass.
  __atomic_store_n(&DFInt::HttpStreamingIndefiniteRequestActivityTimeoutInMSec.value, 1,
                   __ATOMIC_RELAXED);
  ASSERT_TRUE(eventually([&] { return shared->taken.load(); }));
  for (const auto& stream : streams) ASSERT_TRUE(client().waitForRequest(stream, 8000));
  // Either stream may be found first. The one sent again is the one that was aborted, so the idle
  // one is the other: if streams[0] was sent again, `idle` is 1.
  const size_t idle = shared->resent == streams[0] ? 1 : 0;
  EXPECT_EQ(firsts[idle]->count(), 1);
  EXPECT_EQ(firsts[idle]->error, HttpError::InactivityTimeout);
  EXPECT_EQ(firsts[1 - idle]->count(), 1);
  EXPECT_EQ(firsts[1 - idle]->error, HttpError::Aborted);
  // The stream sent again ran to its own answer.
  EXPECT_EQ(shared->again->count(), 1);
  EXPECT_EQ(shared->again->error, HttpError::OK);
  EXPECT_EQ(shared->again->status, 200);
  // Two first sends and one repeat make three. A repeat that was cut off or sent once more would
  // change this count or the outcome above.
  EXPECT_EQ(peer.requests().size(), 3u);
}

// --- The platform's rules -----------------------------------------------------------------

TEST_F(HttpClientTlsWireTest, CredentialsStayBehindWhenARedirectLeavesThePlatformOrTls) {
  // The script follows the cases in order: a 302 and its landing page for each of the first two,
  // then a lone 302 for the third, whose landing page is on the plain server.
  ScriptedPeer secure({ScriptedAnswer(302).header("Location", "https://outside.example/landing"),
                       ScriptedAnswer(200, "arrived"),
                       ScriptedAnswer(302).header("Location", "https://www.zorvat.com/landing"),
                       ScriptedAnswer(200, "arrived"),
                       ScriptedAnswer(302).header("Location", "http://apis.zorvat.com/landing")},
                      leaf_);
  ScriptedPeer plain({ScriptedAnswer(200, "arrived")});
  ASSERT_TRUE(secure.ok() && plain.ok()) << secure.output() << plain.output();
  // Three host names share one TLS peer, so a change of host is a matter of names alone. Port 80
  // of the API host goes to a different peer, which shows without doubt that the request left TLS.
  for (const char* host : {"apis.zorvat.com", "www.zorvat.com", "outside.example"})
    route(host, 443, secure.port());
  route("apis.zorvat.com", 80, plain.port());

  struct Case {
    const char* to;
    bool dropped;
  };
  const Case cases[] = {
      {"https://outside.example/landing", true},
      {"https://www.zorvat.com/landing", false},
      {"http://apis.zorvat.com/landing", true},
  };
  // Index of the current case's first request at the TLS peer. It is 0, 2 and 4 for the three
  // cases, as the first two use two requests there and the last uses one.
  int secureSeen = 0;
  for (const Case& c : cases) {
    auto req = request("https://apis.zorvat.com/v1/start", "POST");
    req->setPostData(std::string("{}"), false);
    req->setHeader("accesskey", "secret-key");
    req->setHeader("X-CSRF-TOKEN", "csrf-secret");
    req->setHeader("X-Keep", "kept");
    auto outcome = run(req);
    ASSERT_EQ(outcome->body, "arrived") << c.to;
    EXPECT_EQ(outcome->redirects, 1) << c.to;
    const std::vector<ScriptedRequest> secureRequests = secure.requests();
    ASSERT_GT(secureRequests.size(), static_cast<size_t>(secureSeen)) << c.to;
    const ScriptedRequest& first = secureRequests[secureSeen];
    EXPECT_EQ(first.header("Host"), "apis.zorvat.com");
    EXPECT_EQ(first.header("accesskey"), "secret-key");
    ScriptedRequest arrived;
    // The landing request is looked up at the peer its scheme leads to. The exact count on the TLS
    // side also shows that the redirect caused one request and no more.
    if (std::string(c.to).rfind("https", 0) == 0) {
      ASSERT_EQ(secureRequests.size(), static_cast<size_t>(secureSeen + 2)) << c.to;
      arrived = secureRequests[secureSeen + 1];
      secureSeen += 2;
    } else {
      ASSERT_TRUE(plain.waitForRequests(1, 2000));
      arrived = plain.requests().at(0);
      secureSeen += 1;
    }
    EXPECT_EQ(arrived.target, "/landing") << c.to;
    // The access key and the CSRF token share one fate: kept between platform hosts over TLS,
    // dropped for an outside host or for plain HTTP. The ordinary header arrives in all three
    // cases, so dropping is selective and not a loss of all headers.
    EXPECT_EQ(arrived.hasHeader("accesskey"), !c.dropped) << c.to;
    EXPECT_EQ(arrived.hasHeader("X-CSRF-TOKEN"), !c.dropped) << c.to;
    EXPECT_EQ(arrived.header("X-Keep"), "kept") << c.to;
  }
}

TEST_F(HttpClientTlsWireTest, AForbiddenPostWithANewCsrfTokenIsRetriedWithItAtMostThreeTimes) {
  // The first two answers belong to the accepted order. The four 403s after them belong to the
  // refused one: its first try and three retries.
  ScriptedPeer peer(
      {ScriptedAnswer(403).header("X-CSRF-TOKEN", "token1"), ScriptedAnswer(200, "ok"),
       ScriptedAnswer(403).header("X-CSRF-TOKEN", "token2"),
       ScriptedAnswer(403).header("X-CSRF-TOKEN", "token3"),
       ScriptedAnswer(403).header("X-CSRF-TOKEN", "token4"),
       ScriptedAnswer(403).header("X-CSRF-TOKEN", "token5")},
      leaf_);
  ASSERT_TRUE(peer.ok()) << peer.output();
  route("apis.zorvat.com", 443, peer.port());

  auto once = request("https://apis.zorvat.com/v1/order", "POST");
  once->setPostData(std::string("{}"), false);
  auto accepted = run(once);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, "ok");
  ASSERT_EQ(peer.requests().size(), 2u);
  // No token is known at first because SetUp cleared it. The 403 brings token1, and the retry must
  // carry it.
  EXPECT_FALSE(peer.requests()[0].hasHeader("X-CSRF-TOKEN"));
  EXPECT_EQ(peer.requests()[1].header("X-CSRF-TOKEN"), "token1");

  // Every answer names another token: three retries, then the 403 as it is.
  auto refused = request("https://apis.zorvat.com/v1/order", "POST");
  refused->setPostData(std::string("{}"), false);
  auto outcome = run(refused);
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->status, 403);
  const std::vector<ScriptedRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 6u);
  // The first carries the token the last retry learnt.
  const char* tokens[] = {"token1", "token2", "token3", "token4"};
  // Each try carries the token from the answer before it: token1 is left over from the first
  // order, then come token2, token3 and token4. The last answer's token5 is never sent within this
  // test, as the retries are used up.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[2 + i].header("X-CSRF-TOKEN"), tokens[i]) << i;
}

TEST_F(HttpClientTlsWireTest, A503WithRetryAfterIsSentAgainOnceTheDelayHasPassed) {
  ScriptedPeer peer(
      {ScriptedAnswer(503).header("Retry-After", "1"), ScriptedAnswer(200, "second")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  route("apis.zorvat.com", 80, peer.port());
  auto req = request("http://apis.zorvat.com/v1/items");
  // Taken before the send, so the difference to the callback's time covers the first try and the
  // wait. With a Retry-After of 1 it must be at least one second.
  const double sent = Time::now();
  auto outcome = run(req);
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body, "second");
  EXPECT_GE(outcome->at - sent, 1.0);
  // The caller sees a single callback while the peer sees two requests. The retry header is
  // missing from the first and says 1 in the second, so the server can tell them apart.
  const std::vector<ScriptedRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].hasHeader("X-Retry-Attempt"));
  EXPECT_EQ(seen[1].header("X-Retry-Attempt"), "1");
}

TEST_F(HttpClientTlsWireTest, ACoveredEndpointIsAnsweredLocallyUntilASuccessLiftsIt) {
  // The 503 is returned for item 4 but names a pattern with an {id} part, so it also covers item
  // 5, which has not been asked for yet.
  ScriptedPeer peer({ScriptedAnswer(503)
                         .header("X-Retry-After-Coverage", "/shop/items/{id}")
                         .header("Retry-After", "1"),
                     ScriptedAnswer(200, "lifted"), ScriptedAnswer(200, "again")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  route("apis.zorvat.com", 80, peer.port());
  const std::string base = "http://apis.zorvat.com/shop/items/";

  auto first = request(base + "4");
  // With retries on, the client would wait out the second and send the request again itself, and
  // the 503 would never reach this callback.
  first->setRetry(false);
  auto answered = run(first);
  EXPECT_EQ(answered->status, 503);
  EXPECT_FALSE(answered->localAnswer);

  auto held = request(base + "5");
  auto local = run(held);
  EXPECT_EQ(local->count(), 1);
  EXPECT_EQ(local->error, HttpError::OK);
  EXPECT_EQ(local->status, 503);
  EXPECT_TRUE(local->localAnswer);
  EXPECT_EQ(peer.requests().size(), 1u) << "a held request reached the server";

  // After the window the next request goes out; its 200 removes the entry
  // (an expired one would still be there).
  const double until = client().queryThrottle(base + "5");
  // A positive result is the time at which the window ends. Tests compare it with Time::now()
  // directly.
  ASSERT_GT(until, 0.0);
  ASSERT_TRUE(eventually([&] { return Time::now() > until; }, 3.0));
  // Passing the time does not remove the entry: the query still gives the old end. That makes the
  // 0.0 further down proof that the success removed it, and not the clock.
  EXPECT_EQ(client().queryThrottle(base + "5"), until);
  auto later = run(request(base + "6"));
  EXPECT_EQ(later->status, 200);
  EXPECT_FALSE(later->localAnswer);
  EXPECT_EQ(client().queryThrottle(base + "5"), 0.0);
  auto again = run(request(base + "5"));
  EXPECT_EQ(again->body, "again");
  // Items 4, 6 and then 5 reached the server; the first request for item 5 was answered locally
  // and is missing from the count.
  EXPECT_EQ(peer.requests().size(), 3u);
}

// --- Cookies ---------------------------------------------------------------------------------

std::string cookiesOf(HttpContext context) {
  // The text holds one cookie per line in the Netscape format, with tabs between domain, subdomain
  // flag, path, secure flag, expiry, name and value. An expiry of 0 marks a session cookie. The
  // store checks in the tests match parts of such lines.
  std::string out;
  getCurlCookies(out, context);
  return out;
}

TEST_F(HttpClientTlsWireTest, TheAuthCookieIsMadeSecureAndNeverLeavesOverPlainHttp) {
  // The server sets the auth cookie without the Secure attribute, so the client has to add that by
  // itself. The theme cookie is set the same way and serves as the comparison that stays as it
  // came.
  ScriptedPeer secure(
      {ScriptedAnswer(200, "in")
           .header("Set-Cookie", ".ZORVASECURITY=auth-token; Domain=zorvat.com; Path=/")
           .header("Set-Cookie", "theme=dark; Domain=zorvat.com; Path=/"),
       ScriptedAnswer(200, "again")},
      leaf_);
  ScriptedPeer plain({ScriptedAnswer(200, "plain")});
  ASSERT_TRUE(secure.ok() && plain.ok()) << secure.output() << plain.output();
  route("www.zorvat.com", 443, secure.port());
  route("www.zorvat.com", 80, plain.port());

  // The plain request stands between two TLS ones: it comes after the cookies were stored, and the
  // last one shows that withholding the auth cookie did not delete it.
  EXPECT_EQ(run(request("https://www.zorvat.com/login"))->body, "in");
  EXPECT_EQ(run(request("http://www.zorvat.com/page"))->body, "plain");
  EXPECT_EQ(run(request("https://www.zorvat.com/account"))->body, "again");

  ASSERT_EQ(plain.requests().size(), 1u);
  // Compared as a whole, so the header may hold the theme cookie and nothing beside it.
  EXPECT_EQ(plain.requests()[0].header("Cookie"), "theme=dark");
  const std::vector<ScriptedRequest> seen = secure.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string sent = seen[1].header("Cookie");
  EXPECT_NE(sent.find(".ZORVASECURITY=auth-token"), std::string::npos) << sent;
  EXPECT_NE(sent.find("theme=dark"), std::string::npos) << sent;
  // The cookie calls read the store the engine wrote.
  const std::string store = cookiesOf(0);
  // The fourth field is the secure flag: TRUE for the auth cookie and FALSE for the theme cookie.
  // TRUE in the second field comes from the Domain attribute, which opens a cookie to subdomains.
  EXPECT_NE(store.find("zorvat.com\tTRUE\t/\tTRUE\t0\t.ZORVASECURITY\tauth-token"),
            std::string::npos)
      << store;
  EXPECT_NE(store.find("zorvat.com\tTRUE\t/\tFALSE\t0\ttheme\tdark"), std::string::npos) << store;
}

TEST_F(HttpClientWireTest, ContextsNeverShareCookiesAndTheCookieCallsUseTheEnginesStores) {
  ScriptedPeer peer({ScriptedAnswer(200, "set").header("Set-Cookie", "flavour=oat; Path=/"),
                     ScriptedAnswer(200, "other"), ScriptedAnswer(200, "same"),
                     ScriptedAnswer(200, "given"), ScriptedAnswer(200, "not given")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  const HttpContext one = 1;
  const HttpContext two = 2;
  // Contexts 1 and 2 take turns against the same host, so the context is the only thing that can
  // keep their cookies apart. Each run() waits, and the answers and records therefore follow the
  // order of the calls.
  EXPECT_EQ(run(request(peer.url("/set"), "GET", one))->body, "set");
  EXPECT_EQ(run(request(peer.url("/other"), "GET", two))->body, "other");
  EXPECT_EQ(run(request(peer.url("/same"), "GET", one))->body, "same");
  EXPECT_NE(cookiesOf(one).find("127.0.0.1\tFALSE\t/\tFALSE\t0\tflavour\toat"), std::string::npos)
      << cookiesOf(one);
  EXPECT_EQ(cookiesOf(two), "");

  // Written from outside the transfers, read by the next one of that
  // context only.
  ASSERT_TRUE(setCurlCookies("127.0.0.1", "given=yes", false, two));
  EXPECT_EQ(run(request(peer.url("/given"), "GET", two))->body, "given");
  EXPECT_EQ(run(request(peer.url("/notgiven"), "GET", one))->body, "not given");

  const std::vector<ScriptedRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[1].hasHeader("Cookie"));
  // Requests 2 and 4 belong to context 1 and carry just its cookie. Request 3, of context 2,
  // carries just the one written from outside, so neither store leaks into the other.
  EXPECT_EQ(seen[2].header("Cookie"), "flavour=oat");
  EXPECT_EQ(seen[3].header("Cookie"), "given=yes");
  EXPECT_EQ(seen[4].header("Cookie"), "flavour=oat");
}

// The process's cookie jar, enabled by the test: it alone decides what a
// request carries (RFC 6265 matching, where the library would also send a
// Secure cookie over plain HTTP to localhost), takes the Set-Cookie answers
// of the platform's hosts, and mirrors each cookie into context 0's store
// as its own line.
class HttpClientCookieJarWireTest : public HttpClientTlsWireTest {
 protected:
  // The jar belongs to the process and may hold cookies from an earlier test, so it is emptied
  // first. It is not enabled here: each test does that when its own preparations are done.
  void SetUp() override {
    HttpClientTlsWireTest::SetUp();
    jar_->clear();
    ASSERT_TRUE(setCurlCookies("", "", true, 0));
  }
  // The jar is switched off before the base TearDown, so that tests of other fixtures in the same
  // process run without it.
  void TearDown() override {
    jar_->enabled = false;
    jar_->clear();
    HttpClientTlsWireTest::TearDown();
    setCurlCookies("", "", true, 0);
  }

  // The Cookie header that the request to `target` carried at `peer`.
  static std::string cookieAt(const ScriptedPeer& peer, const std::string& target) {
    // Gives the first request with this target, so the tests use a target once per peer. The two
    // special results keep a request without a Cookie header ("-") apart from one that never
    // arrived.
    for (const ScriptedRequest& seen : peer.requests())
      if (seen.target == target) return seen.hasHeader("Cookie") ? seen.header("Cookie") : "-";
    return "<not sent>";
  }

  SubsystemHandle<CookieJar> jar_ = CookieJar::get();
};

TEST_F(HttpClientCookieJarWireTest, ARequestCarriesOnlyTheJarsMatchingCookies) {
  ScriptedPeer tls({ScriptedAnswer(200, "tls").repeated()}, leaf_);
  ScriptedPeer plain({ScriptedAnswer(200, "plain").repeated()});
  ASSERT_TRUE(tls.ok() && plain.ok()) << tls.output() << plain.output();
  // Built by hand to name localhost, while the peers' own URLs below use the loopback address.
  // Both reach the same servers, but for cookies they are two different hosts.
  const std::string secureLocal = "https://localhost:" + std::to_string(tls.port());
  const std::string plainLocal = "http://localhost:" + std::to_string(plain.port());
  const std::string secureIp = tls.url("");
  const std::string plainIp = plain.url("");
  // A transfer before the jar is enabled runs the library's own cookie
  // engine on its handle, which the later transfers may reuse.
  EXPECT_EQ(run(request(plainLocal + "/?n=0"))->status, 200);
  // As the hosts would have set them.
  const std::vector<std::pair<std::string, std::string>> given = {
      {"sec=1; Secure; Path=/", secureLocal + "/login"},
      {"ip=2; Path=/", plainIp + "/"},
      {"dir=3; Path=/a", plainLocal + "/a/x"},
      {"loc=4; Path=/", plainLocal + "/"},
  };
  // Each header is read as if it had come from the URL beside it, which supplies the host of a
  // cookie without a Domain attribute. A header that cannot be parsed gives a null cookie and
  // stops the test.
  for (const auto& [header, url] : given) {
    auto [name, cookie] = Cookie::fromSetCookieHeader(header, url);
    ASSERT_TRUE(cookie) << header;
    CookieMap one;
    one[name] = cookie;
    jar_->setCookies(one);
  }
  // Enabled after the first transfer and after the jar was filled, so the requests below may reuse
  // a handle that the library's cookie engine has already touched.
  jar_->enabled = true;

  struct Case {
    std::string base;
    std::string target;
    const ScriptedPeer* peer;
    std::string cookie;  // "-": no Cookie header
  };
  // The number in each query makes the target unique for cookieAt(). The host and the path decide,
  // not the port: loc=4 was set on the plain port and still goes to the TLS one, while sec=1 is
  // held back from plain HTTP by its Secure attribute. For dir=3 the path /a matches /a and /a/b
  // but not /ab.
  const std::vector<Case> cases = {
      {secureLocal, "/?n=1", &tls, "sec=1; loc=4"},
      // Not to plain HTTP on another port, though the host is localhost.
      {plainLocal, "/?n=2", &plain, "loc=4"},
      // Host-only cookies of 127.0.0.1 never reach localhost, nor the other
      // way round.
      {plainIp, "/?n=3", &plain, "ip=2"},
      {secureIp, "/?n=4", &tls, "ip=2"},
      // A path reaches the paths below it at a '/', not a longer name.
      {plainLocal, "/a/b?n=5", &plain, "dir=3; loc=4"},
      {plainLocal, "/a?n=6", &plain, "dir=3; loc=4"},
      {plainLocal, "/ab?n=7", &plain, "loc=4"},
  };
  for (const Case& c : cases) {
    const auto outcome = run(request(c.base + c.target));
    EXPECT_EQ(outcome->status, 200) << c.base << c.target;
  }
  for (const Case& c : cases)
    EXPECT_EQ(cookieAt(*c.peer, c.target), c.cookie) << c.base << c.target;

  // The transport's store holds each cookie's own line.
  const std::string store = cookiesOf(0);
  // Each cookie in the jar must be found in the library's store in exactly the form the jar writes
  // it, so the two cannot drift apart in a field without failing here.
  jar_->forEachCookie([&store](const Cookie& cookie) {
    EXPECT_NE(store.find(Cookie::toNetscapeString(cookie)), std::string::npos)
        << Cookie::toNetscapeString(cookie) << " in " << store;
  });
  EXPECT_NE(store.find("localhost\tFALSE\t/\tTRUE\t0\tsec\t1"), std::string::npos) << store;
  EXPECT_NE(store.find("localhost\tFALSE\t/a\tFALSE\t0\tdir\t3"), std::string::npos) << store;
}

TEST_F(HttpClientCookieJarWireTest, SetCookieAnswersFillTheJarAndMaxAgeZeroOrAPastExpiresDelete) {
  // One answer sets four cookies and a later one deletes two of them, each by a different way:
  // Max-Age=0 and an Expires date ten seconds after the epoch. The path is repeated because a
  // cookie is identified by name, host and path together.
  ScriptedPeer tls(
      {ScriptedAnswer(200, "in")
           .header("Set-Cookie", "keep=1; Path=/")
           .header("Set-Cookie", "aged=2; Path=/")
           .header("Set-Cookie", "dated=3; Path=/")
           .header("Set-Cookie", "auth=4; Secure; Path=/"),
       ScriptedAnswer(200, "mid"),
       ScriptedAnswer(200, "out")
           .header("Set-Cookie", "aged=; Max-Age=0; Path=/")
           .header("Set-Cookie", "dated=; Expires=Thu, 01 Jan 1970 00:00:10 GMT; Path=/"),
       ScriptedAnswer(200, "after").repeated()},
      leaf_);
  ScriptedPeer plain({ScriptedAnswer(200, "plain").repeated()});
  ASSERT_TRUE(tls.ok() && plain.ok()) << tls.output() << plain.output();
  route("www.zorvat.com", 443, tls.port());
  route("www.zorvat.com", 80, plain.port());
  jar_->enabled = true;

  // The requests run one by one, as each expected header depends on the answers before it.
  EXPECT_EQ(run(request("https://www.zorvat.com/in"))->body, "in");
  EXPECT_EQ(run(request("https://www.zorvat.com/mid"))->body, "mid");
  EXPECT_EQ(jar_->getCookieHeader("https://www.zorvat.com/"), "keep=1; aged=2; dated=3; auth=4");
  std::string store = cookiesOf(0);
  EXPECT_NE(store.find("www.zorvat.com\tFALSE\t/\tTRUE\t0\tauth\t4"), std::string::npos) << store;
  EXPECT_EQ(run(request("https://www.zorvat.com/out"))->body, "out");
  EXPECT_EQ(run(request("https://www.zorvat.com/after"))->body, "after");
  run(request("http://www.zorvat.com/plain"));

  EXPECT_EQ(cookieAt(tls, "/in"), "-");
  EXPECT_EQ(cookieAt(tls, "/mid"), "keep=1; aged=2; dated=3; auth=4");
  // /out still carries all four cookies, because the deletions arrive in its own answer. They
  // first show in /after.
  EXPECT_EQ(cookieAt(tls, "/out"), "keep=1; aged=2; dated=3; auth=4");
  EXPECT_EQ(cookieAt(tls, "/after"), "keep=1; auth=4");
  // Two cookies are left in the jar, but auth=4 is Secure and this request is plain HTTP, so
  // keep=1 travels alone.
  EXPECT_EQ(cookieAt(plain, "/plain"), "keep=1");
  EXPECT_EQ(jar_->getCookieHeader("https://www.zorvat.com/"), "keep=1; auth=4");
  // The size shows that the deleted cookies are really gone and not just passed over when the
  // header is built.
  EXPECT_EQ(jar_->size(), 2u);
  // The mirror dropped the deleted ones too.
  store = cookiesOf(0);
  // The tabs around the name make the search match a whole name field and not a piece of another
  // value.
  EXPECT_EQ(store.find("\taged\t"), std::string::npos) << store;
  EXPECT_EQ(store.find("\tdated\t"), std::string::npos) << store;
  EXPECT_NE(store.find("\tkeep\t1"), std::string::npos) << store;
}

// --- Network changes and the life cycle --------------------------------------------------------

int64_t processCpuMicros() {
  // User and system time of the whole process, so work on any thread counts. A failed reading
  // gives -1, which the test rejects before it uses the difference.
  platform::CpuTimes times;
  if (!platform::readCpuTimes(&times)) return -1;
  return times.userMicros + times.systemMicros;
}

TEST_F(HttpClientWireTest, AfterANetworkChangeTheNextRequestConnectsAnewAndTheIdleClientSleeps) {
  const ScopedFlag defer(FFlag::DeferHttpNetworkChange, true);
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("f.txt", "file"));
  // Gives the request's connectionReuse value. In this test 1 goes with a new connection and 0
  // with one used again, as the first two calls show.
  const auto get = [&](const std::string& query) {
    auto req = request(nginx.url("/f.txt?" + query));
    EXPECT_EQ(run(req)->status, 200) << query;
    return req->connectionReuse;
  };
  EXPECT_EQ(get("a"), 1);
  EXPECT_EQ(get("b"), 0);
  // Older by more than a second than the change: never reused after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The count is taken before the signal, and the test then polls for one more, since the client
  // handles the notification on its own time and not inside the call.
  const uint64_t switches = client().getNetworkSwitchCount();
  client().notifyNetworkChange(HttpNetworkChangeReason::ConnectivitySignal);
  ASSERT_TRUE(eventually([&] { return client().getNetworkSwitchCount() == switches + 1; }));
  const double changed = Time::now();
  EXPECT_EQ(client().getPendingNetworkChange(), HttpNetworkChangeReason::None);
  EXPECT_EQ(get("c"), 1);

  // Idle: the network thread waits instead of spinning.
  const int64_t cpuBefore = processCpuMicros();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t cpuAfter = processCpuMicros();
  ASSERT_GE(cpuBefore, 0);
  // The limit is scaled from CPU seconds per second to microseconds for the one-second sleep. A
  // network thread that polls without pause would use close to a full second of CPU time.
  EXPECT_LT(cpuAfter - cpuBefore, platform::testing::kIdleCpuSecondsPerSecond * 1e6)
      << "CPU microseconds in one idle second";
  // One signal counts as one switch; nothing during the idle second may have handled it again.
  EXPECT_EQ(client().getNetworkSwitchCount(), switches + 1);

  // Three seconds on, the connection made after the change still serves.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<int>((changed + 3.05 - Time::now()) * 1000)));
  // The sleep is measured from the moment of the change, not from now, so the idle second above is
  // part of it. It ends 3.05 seconds after the change, and the new connection must still be in
  // use.
  EXPECT_EQ(get("d"), 0);

  // The server's connection numbers confirm what the client reported: a and b share one, c has
  // another, and d stays on that of c.
  const std::vector<LogLine> lines = logLines(nginx, 4);
  const LogLine* a = logLineFor(lines, "/f.txt?a");
  const LogLine* b = logLineFor(lines, "/f.txt?b");
  const LogLine* c = logLineFor(lines, "/f.txt?c");
  const LogLine* d = logLineFor(lines, "/f.txt?d");
  ASSERT_TRUE(a && b && c && d) << nginx.accessLog();
  EXPECT_EQ(a->connection, b->connection);
  EXPECT_NE(c->connection, a->connection);
  EXPECT_EQ(d->connection, c->connection);
}

TEST_F(HttpClientWireTest, DestroyAbortsAnUnansweredRequestAfterTheLimitWithOneCallback) {
  const ScopedInt limit(FInt::HttpClientDestroyMs, 300);
  ScriptedPeer peer({ScriptedAnswer(200, "never").delay(8000)});
  ASSERT_TRUE(peer.ok()) << peer.output();
  auto req = request(peer.url("/silent"));
  auto outcome = send(req);
  // The request has to be on the wire first, so that destroy() meets a transfer under way and not
  // one still queued.
  ASSERT_TRUE(peer.waitForRequests(1, 5000));
  const double start = Time::now();
  client().destroy();
  const double took = Time::now() - start;
  // The lower bound shows that destroy() gives an open request its full 300 ms. The upper bound
  // shows that it does not wait for the answer, which is held for 8000 ms.
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  EXPECT_TRUE(client().isDestroyed());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The client is already shut down, and deleting it must not run the callback a second time. The
  // count is therefore read before and after.
  client_.reset();
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_TRUE(req->isHandleMissing());
}

TEST_F(HttpClientWireTest, TheClientGoesWhileItsPoolHasTasksQueued) {
  ThreadPool* pool = client().getThreadPool();
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  // The first task keeps the pool's thread busy until the test lets go, which leaves the next five
  // in the queue. Its wait ends after 5 seconds at the latest, so a failing test does not block
  // the pool for good.
  pool->schedule([&] {
    busy = true;
    eventually([&] { return release.load(); }, 5.0);
  });
  for (int i = 0; i < 5; ++i) pool->schedule([&] { ran.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  const double start = Time::now();
  // The client is destroyed with the thread still blocked. Taking less than a second and leaving
  // the counter at 0 means that the destructor neither waited for the tasks nor ran them itself.
  client_.reset();
  EXPECT_LT(Time::now() - start, 1.0);
  EXPECT_EQ(ran.load(), 0);
  // The queued tasks still run, on the pool's own thread.
  release = true;
  // The tasks refer to locals of this test, so it must not end before they have run. This wait is
  // part of the test's own correctness as well as its final check.
  EXPECT_TRUE(eventually([&] { return ran.load() == 5; }));
}

// --- The request's one-call senders, through the running client --------------------------

class RunningClientWireTest : public HttpClientWireTest {
 protected:
  // The base SetUp comes first because it installs the factories, and the shared client should be
  // started with them in place. These tests use that client through handle_ and not the fixture's
  // own client_.
  void SetUp() override {
    HttpClientWireTest::SetUp();
    handle_ = HttpClient::get();
    ASSERT_TRUE(handle_);
  }
  // The fixture gives up its own handle first, then the running client is shut down, and just then
  // does the base put the old factories back.
  void TearDown() override {
    handle_.reset();
    EXPECT_TRUE(test::shutDownRunningHttpClient());
    HttpClientWireTest::TearDown();
  }

  SubsystemHandle<HttpClient> handle_;
};

// What one callback saw.
struct Answered {
  std::atomic<int> calls{0};
  std::atomic<HttpError> error{HttpError::Unknown};
  std::atomic<int32_t> status{-1};
  HttpCompletionCallback callback() {
    // The callback captures `this`, so an Answered must outlive its request; the tests declare it
    // before sending and wait before leaving its scope. `calls` is raised last, so whoever sees it
    // change also sees the error and status.
    return [this](HttpError given, HttpResponse& response) {
      error = given;
      status = response.status;
      ++calls;
    };
  }
};

TEST_F(RunningClientWireTest, OneCallSendersPutTheirMethodAndBodyOnTheWire) {
  ScriptedPeer peer({ScriptedAnswer(200, "a"), ScriptedAnswer(200, "b"), ScriptedAnswer(200, "c"),
                     ScriptedAnswer(200, "d")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  // Twenty pieces of 11 or 12 characters give 230 in all. The body is repetitive and well above
  // the size of the short one, so compression is both expected and visible in the size.
  std::string longBody;
  for (int i = 0; i < 20; ++i) longBody += "{\"point\":" + std::to_string(i) + "}";
  ASSERT_GT(longBody.size(), 64u);
  // A body of exactly 64 characters still goes out as it is, which the third case checks.
  const std::string shortBody(64, 'x');
  using Sender = std::function<std::shared_ptr<HttpRequest>(HttpCompletionCallback)>;
  struct Case {
    Sender send;
    const char* method;
    std::string body;
    bool gzipped;
  };
  const std::string url = peer.url("/one");
  // The 3 passed to sendWithMethod is the request's context. The other senders are called without
  // one and must give 0, which the loop checks by index.
  const Case cases[] = {
      {[&](HttpCompletionCallback done) { return HttpRequest::sendGet(url, std::move(done)); },
       "GET", "", false},
      {[&](HttpCompletionCallback done) {
         return HttpRequest::sendWithMethod("DELETE", url, std::move(done), 3);
       },
       "DELETE", "", false},
      {[&](HttpCompletionCallback done) {
         return HttpRequest::sendPost(url, shortBody, std::move(done));
       },
       "POST", shortBody, false},
      {[&](HttpCompletionCallback done) {
         return HttpRequest::sendWithBody("PUT", url, longBody, std::move(done));
       },
       "PUT", longBody, true},
  };
  // Each pass waits for its request to finish, so request i at the peer belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Answered answered;
    const std::shared_ptr<HttpRequest> sent = c.send(answered.callback());
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->wait(8000)) << c.method;
    EXPECT_EQ(answered.calls.load(), 1);
    EXPECT_EQ(answered.error.load(), HttpError::OK);
    EXPECT_EQ(answered.status.load(), 200);
    EXPECT_EQ(sent->getContext(), i == 1 ? 3 : 0);
    ASSERT_TRUE(peer.waitForRequests(i + 1, 5000));
    const ScriptedRequest seen = peer.requests().at(i);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/one");
    EXPECT_EQ(seen.header("Content-Encoding"), c.gzipped ? "gzip" : "") << c.method;
    if (!c.gzipped) {
      EXPECT_EQ(seen.body, c.body) << c.method;
      continue;
    }
    // What the server got decodes back to the body given.
    const auto decoded = runProgram({"gzip", "-dc"}, seen.body);
    // The body is unpacked by the gzip program and not by the client's own code, so a mistake
    // shared by the client's packing and unpacking could not hide here.
    EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
    EXPECT_EQ(decoded.output, c.body);
    EXPECT_LT(seen.body.size(), c.body.size());
  }
}

TEST_F(RunningClientWireTest, ARefusedConnectionReachesTheNetworkProbeWithItsRecord) {
  // Stands in for the network probe. It says that the network changed 0.25 seconds ago and keeps
  // the jobs it receives, under a mutex because they need not arrive on the test's thread.
  struct Probe final : HttpNetworkProbeHook {
    std::optional<double> timeSinceNetworkChange() override { return 0.25; }
    void acceptRecord(std::unique_ptr<HttpProbeRecordJob> job) override {
      std::lock_guard<std::mutex> hold(mutex);
      jobs.push_back(std::move(job));
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<HttpProbeRecordJob>> jobs;
  };
  const auto probe = std::make_shared<Probe>();
  // Installed before the send, so that the record of the failed request finds the hook in place.
  Http::setNetworkProbeHook(probe);
  const ScopedFlag annotate(DFFlag::EnableNetworkChangeProbeTelemetryAnnotations, true);
  const int port = platform::testing::closedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gone";
  Answered answered;
  const std::shared_ptr<HttpRequest> sent = HttpRequest::sendGet(url, answered.callback());
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->wait(8000));
  // Nothing listens on the chosen port, so the connection is refused at once and no server is
  // involved.
  EXPECT_EQ(answered.error.load(), HttpError::ConnectFail);
  {
    // The record must name the error and the URL of this request. The hook's 0.25 seconds appear
    // in it as 250 milliseconds.
    std::lock_guard<std::mutex> hold(probe->mutex);
    ASSERT_EQ(probe->jobs.size(), 1u);
    const HttpRequestStatsRecord& record = probe->jobs[0]->record();
    EXPECT_EQ(record.error, static_cast<int32_t>(HttpError::ConnectFail));
    EXPECT_EQ(record.url, url);
    EXPECT_TRUE(record.hasNetworkChange);
    EXPECT_EQ(record.msSinceNetworkChange, 250.0);
  }
  // While the probe holds the job, the statistics do not list the request. post() is what hands
  // the record over, and its argument comes back as the record's annotation.
  EXPECT_TRUE(handle_->getStatistics().copyWindow().requests.empty());
  probe->jobs[0]->post(1);
  const std::vector<HttpRequestStatsRecord> window = handle_->getStatistics().copyWindow().requests;
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].probeAnnotation, 1);
  // The hook is taken out before the test ends, so later requests in this process do not reach a
  // probe that belongs to this test. The finished jobs are dropped while the client is still
  // running.
  Http::setNetworkProbeHook(nullptr);
  probe->jobs.clear();
}

}  // namespace
}  // namespace ZVT
