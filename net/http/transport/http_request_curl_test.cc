#include "net/http/transport/http_request_curl.h"
#include "net/http/request/url_redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/data/write_only_buffer.h"
#include "base/flags/flags_test_util.h"
#include "net/http/transport/cert_store.h"
#include "net/http/request/gzip.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/transport/zvt_curl_host_test_util.h"

ZVT_DECLARE_DFLOG(HttpTrace)
ZVT_DECLARE_DFLOG(HttpTraceLight)

namespace ZVT {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::NghttpdOptions;
using Http::testing::NghttpdPeer;
using Http::testing::NginxOptions;
using Http::testing::NginxPeer;
using Http::testing::PythonPeer;
using Http::testing::runProgram;
using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;
using Http::testing::TestCertificates;
using Http::testing::TlsPeer;
using testing::CurlTestHost;

TEST(HttpRequestCurlText, DecodedLengthEstimates) {
  EXPECT_EQ(estimateDecodedLength(false, "", -5), 0);
  EXPECT_EQ(estimateDecodedLength(false, "gzip", 1000), 1000);
  EXPECT_EQ(estimateDecodedLength(true, "gzip", 1000), 1520);
  EXPECT_EQ(estimateDecodedLength(true, "identity", 1000), 1000);
  EXPECT_EQ(estimateDecodedLength(true, "gzip", -1), 0);
  {
    // Never below the coded length.
    ScopedInt low(DFInt::HttpDecompressionMultiplierHundredth, 50);
    EXPECT_EQ(estimateDecodedLength(true, "gzip", 1000), 1000);
  }
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(estimateDecodedLength(true, "zstd", 1000), curl->hasZstd ? 1520 : 1000);
}

TEST(HttpRequestCurlText, CredentialHeaderNames) {
  for (const char* name :
       {"Authorization", "authorization", "Cookie", "accesskey", "x-api-key", "X-CSRF-TOKEN",
        "x-grants-token", "X-Zorvat-SVID-JWT", "Proxy-Authorization", "Zorvat-Job-Signature",
        "ZVT-ExperienceAuthorization", "X-Session-Token", "x-client-secret"})
    EXPECT_TRUE(Http::namesSecret(name)) << name;
  for (const char* name : {"Cache-Control", "Connection", "User-Agent", "Content-Type", "Accept",
                           "X-Retry-Attempt", "Range"})
    EXPECT_FALSE(Http::namesSecret(name)) << name;
}

// Requests of the curl back end against real servers.
class HttpRequestCurlTest : public ::testing::Test {
 protected:
  void SetUp() override { Http::detail::resetCertStoreForTesting(); }
  void TearDown() override {
    Http::detail::resetCertStoreForTesting();
    detail::setDistrustListsForTesting({}, {});
  }

  // The test CA as the transport's CA bundle.
  void trust(const TestCertificates& certs) {
    const std::string path = certs.caCert();
    Http::locateCaCertPemPath([path] { return path; });
  }

  static std::string headersOf(CurlTestHost& host, const std::shared_ptr<HttpRequest>& request) {
    return std::string(host.response(request).getHeaders());
  }

  static std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  static Sha256Digest digestOf(const std::vector<uint8_t>& bytes) {
    Sha256Digest digest{};
    EXPECT_EQ(bytes.size(), digest.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), digest.size()), digest.begin());
    return digest;
  }
};

TEST_F(HttpRequestCurlTest, GetOverHttp11FillsTheResponse) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("page.txt", "hello over one point one"));
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(nginx.url("/page.txt"));
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  const HttpResponseImpl& response = host.response(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reasonPhrase, "OK");
  EXPECT_EQ(response.getBody(), "hello over one point one");
  EXPECT_EQ(response.getHeader("Content-Length"), "24");
  EXPECT_NE(response.getHeaders().find("Server: nginx"), std::string_view::npos);
  EXPECT_EQ(response.remoteAddress, "127.0.0.1");
  EXPECT_EQ(request->httpVersionUsed, 11);
  EXPECT_EQ(request->connectionReuse, 1);
  EXPECT_EQ(request->bodySize, 24);
  EXPECT_EQ(request->getTlsClass(), 2);  // no TLS at all
  EXPECT_GT(request->transferTimings[7], 0.0);
  for (double timing : request->transferTimings) EXPECT_GE(timing, 0.0);
  EXPECT_GE(request->transferTimings[7], request->transferTimings[5]);
  EXPECT_NE(request->errorText().find("curlCode:0, "), std::string::npos);
}

TEST_F(HttpRequestCurlTest, PostOverHttp11SendsTheBodyAndMethod) {
  ScriptedPeer peer({ScriptedAnswer(201, "made").header("X-Answer", "yes")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(peer.url("/things"));
  request->setMethodPost();
  request->setHeader("Content-Type", "application/json");
  request->setPostData(std::string("{\"a\":1}"), false);
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(host.response(request).status, 201);
  EXPECT_EQ(host.response(request).reasonPhrase, "Created");
  EXPECT_EQ(host.response(request).getHeader("X-Answer"), "yes");
  EXPECT_EQ(host.response(request).getBody(), "made");
  EXPECT_EQ(request->httpVersionUsed, 11);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
}

TEST_F(HttpRequestCurlTest, GetAndPostOverH2WithTls13) {
  Flag::setFlagsLoaded();
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  NginxOptions options;
  options.tls = certs.makeLeaf("server");
  options.serverText = "location = /echo { return 200 \"posted\"; }";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("h2.txt", "over two"));
  trust(certs);
  CurlTestHost host;

  const auto get = CurlTestHost::makeRequest(nginx.url("/h2.txt"));
  ASSERT_EQ(host.run(get).error, HttpError::OK) << host.response(get).errorDetails;
  EXPECT_EQ(host.response(get).status, 200);
  EXPECT_EQ(host.response(get).getBody(), "over two");
  EXPECT_EQ(host.response(get).getHeader("content-length"), "8");
  EXPECT_EQ(get->httpVersionRequested, 20);
  EXPECT_EQ(get->httpVersionUsed, 20);
  EXPECT_EQ(get->tlsVersion, 772);
  EXPECT_EQ(get->getTlsClass(), 1);
  EXPECT_GT(get->transferTimings[2], 0.0);  // the handshake

  // A body changes nothing; only the request that must asks for HTTP/1.1.
  const auto post = CurlTestHost::makeRequest(nginx.url("/echo"));
  post->setMethodPost();
  post->setPostData(std::string("payload"), false);
  ASSERT_EQ(host.run(post).error, HttpError::OK);
  EXPECT_EQ(post->httpVersionRequested, 20);
  EXPECT_EQ(post->httpVersionUsed, 20);
  const auto post11 = CurlTestHost::makeRequest(nginx.url("/echo"));
  post11->setMethodPost();
  post11->setPostData(std::string("payload"), false);
  post11->forceHttp11 = true;
  ASSERT_EQ(host.run(post11).error, HttpError::OK);
  EXPECT_EQ(post11->httpVersionUsed, 11);
  ScopedFlag test(DFFlag::TestHttp3Reqs, true);
  const auto postH2 = CurlTestHost::makeRequest(nginx.url("/echo"));
  postH2->setMethodPost();
  postH2->setPostData(std::string("payload"), false);
  postH2->setTestForceHttp2();
  ASSERT_EQ(host.run(postH2).error, HttpError::OK);
  EXPECT_EQ(host.response(postH2).status, 200);
  EXPECT_EQ(host.response(postH2).getBody(), "posted");
  EXPECT_EQ(postH2->httpVersionUsed, 20);
}

TEST_F(HttpRequestCurlTest, APostAndParallelGetsToOneHostShareOneH2Connection) {
  // A request with a body beside many without, all at once: each speaks
  // the host's one version, so none meets a connection negotiated for
  // another, and they all go over one multiplexed connection.
  Flag::setFlagsLoaded();
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  NginxOptions options;
  options.tls = certs.makeLeaf("server");
  options.serverText = "location = /echo { return 200 \"posted\"; }";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("g.txt", "got"));
  trust(certs);
  CurlTestHost host;
  const auto post = CurlTestHost::makeRequest(nginx.url("/echo"));
  post->setMethodPost();
  post->setPostData(std::string("payload"), false);
  std::vector<std::shared_ptr<HttpRequest>> gets;
  for (int i = 0; i < 64; ++i)
    gets.push_back(CurlTestHost::makeRequest(nginx.url("/g.txt?" + std::to_string(i))));
  host.start(post);
  for (const auto& get : gets) host.start(get);

  int succeeded = 0;
  const auto check = [&](const std::shared_ptr<HttpRequest>& request, const char* body) {
    const CurlTestHost::Outcome outcome = host.wait(request, 10000);
    EXPECT_TRUE(outcome.done) << request->getUrl();
    EXPECT_EQ(outcome.error, HttpError::OK)
        << request->getUrl() << " " << host.response(request).errorDetails;
    EXPECT_EQ(host.response(request).getBody(), body) << request->getUrl();
    EXPECT_EQ(request->httpVersionUsed, 20) << request->getUrl();
    succeeded += outcome.done && outcome.error == HttpError::OK;
  };
  check(post, "posted");
  for (const auto& get : gets) check(get, "got");
  EXPECT_EQ(succeeded, 65);

  std::set<std::string> connections;
  std::istringstream log(nginx.accessLog(65));
  for (std::string line; std::getline(log, line);)
    connections.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(connections.size(), 1u) << nginx.accessLog();
}

TEST_F(HttpRequestCurlTest, AnAnswerInAnotherProtocolIsSentAgainOnceOnAFreshConnection) {
  // The first `bad` connections answer with HTTP/2 frames, as a connection
  // negotiated for HTTP/2 answers a request sent as HTTP/1.1 (libcurl
  // reads them as HTTP/0.9); later ones answer properly, naming their
  // number and the body they were sent.
  const char* const script = R"(
import socket, sys
bad = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
n = 0
while True:
    c, _ = s.accept()
    n += 1
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    while len(body) < length:
        chunk = c.recv(4096)
        if not chunk:
            break
        body += chunk
    if n <= bad:
        c.sendall(b'\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64'
                  b'\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01')
    else:
        answer = b'connection ' + str(n).encode() + b' ' + body
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: ' + str(len(answer)).encode() +
                  b'\r\nConnection: close\r\n\r\n' + answer)
    c.close()
)";
  struct Case {
    int bad;
    const char* body;  // sent with POST; none: GET
    HttpError error;
    const char* answer;  // of the request, when it succeeds
    const char* next;    // what a request after it is answered
    uint32_t restarts;
  };
  const Case cases[] = {
      {0, nullptr, HttpError::OK, "connection 1 ", "connection 2 ", 0},
      {1, nullptr, HttpError::OK, "connection 2 ", "connection 3 ", 1},
      {1, "payload", HttpError::OK, "connection 2 payload", "connection 3 ", 1},
      // Sent again once only; a reply no parser takes is the server's fault.
      {2, nullptr, HttpError::ServerProtocolError, "", "connection 3 ", 1},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.bad) + (c.body ? " POST" : " GET");
    PythonPeer peer(script, {std::to_string(c.bad)});
    ASSERT_TRUE(peer.ok()) << label;
    CurlTestHost host;
    const auto request = CurlTestHost::makeRequest(peer.url("/mixed"));
    if (c.body != nullptr) {
      request->setMethodPost();
      request->setPostData(std::string(c.body), false);
    }
    EXPECT_EQ(host.run(request, 10000).error, c.error) << label << " " << request->errorText();
    if (c.error == HttpError::OK) {
      EXPECT_EQ(host.response(request).status, 200) << label;
      EXPECT_EQ(host.response(request).getBody(), c.answer) << label;
    }
    const auto next = CurlTestHost::makeRequest(peer.url("/next"));
    EXPECT_EQ(host.run(next, 10000).error, HttpError::OK) << label;
    EXPECT_EQ(host.response(next).getBody(), c.next) << label;
    EXPECT_EQ(host.engine().getFreshConnectionRetries(), c.restarts) << label;
  }
}

TEST_F(HttpRequestCurlTest, Http3RequestsFallBackToHttp2WithoutLibrarySupport) {
  Flag::setFlagsLoaded();
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  ASSERT_NE(curl, nullptr);
  if (curl->hasHttp3) GTEST_SKIP() << "this libcurl speaks HTTP/3";
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  NginxOptions options;
  options.tls = certs.makeLeaf("server");
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("x.txt", "x"));
  trust(certs);
  CurlTestHost host;
  ScopedFlag test(DFFlag::TestHttp3Reqs, true);
  for (int only = 0; only < 2; ++only) {
    const auto request = CurlTestHost::makeRequest(nginx.url("/x.txt"));
    if (only) {
      request->setTestForceHttp3Only();
    } else {
      request->setTestForceHttp3();
    }
    ASSERT_EQ(host.run(request).error, HttpError::OK);
    EXPECT_EQ(request->httpVersionRequested, 20);
    EXPECT_EQ(request->httpVersionUsed, 20);
  }
  EXPECT_EQ(host.engine().getHttp3RaceLost(), 0);
}

TEST_F(HttpRequestCurlTest, Tls12ServerGivesTlsClassTwo) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const TestCertificates::Leaf leaf = certs.makeLeaf("server");
  TlsPeer server(leaf.cert, leaf.key, {"-tls1_2"});
  ASSERT_TRUE(server.ok());
  trust(certs);
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(server.url());
  ASSERT_EQ(host.run(request).error, HttpError::OK) << host.response(request).errorDetails;
  EXPECT_EQ(host.response(request).status, 200);
  EXPECT_EQ(request->tlsVersion, 771);
  EXPECT_EQ(request->getTlsClass(), 2);
}

TEST_F(HttpRequestCurlTest, UntrustedServerFailsVerification) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const TestCertificates::Leaf leaf = certs.makeLeaf("server");
  TlsPeer server(leaf.cert, leaf.key);
  ASSERT_TRUE(server.ok());
  CurlTestHost host;  // the system's CA store: it knows no test CA
  const auto request = CurlTestHost::makeRequest(server.url());
  EXPECT_EQ(host.run(request).error, HttpError::TlsVerificationFail);
}

TEST_F(HttpRequestCurlTest, DistrustedAuthorityFailsVerification) {
  Flag::setFlagsLoaded();
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  NginxOptions options;
  options.tls = certs.makeLeaf("server");
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("a.txt", "a"));
  trust(certs);

  // The digests as the openssl command line computes them.
  const auto fingerprint =
      runProgram({"openssl", "x509", "-in", certs.caCert(), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(fingerprint.exitCode, 0) << fingerprint.errors;
  const Sha256Digest certDigest =
      digestOf(hexBytes(fingerprint.output.substr(fingerprint.output.find('=') + 1)));
  const auto publicKey =
      runProgram({"openssl", "x509", "-in", certs.caCert(), "-noout", "-pubkey"});
  const auto der = runProgram({"openssl", "pkey", "-pubin", "-outform", "DER"}, publicKey.output);
  const auto keySum = runProgram({"sha256sum"}, der.output);
  ASSERT_EQ(keySum.exitCode, 0) << keySum.errors;
  const Sha256Digest keyDigest = digestOf(hexBytes(keySum.output.substr(0, 64)));

  const auto run = [&] {
    // A new engine each time: a connection kept from before would be
    // reused without a handshake.
    CurlTestHost host;
    const auto request = CurlTestHost::makeRequest(nginx.url("/a.txt"));
    return host.run(request).error;
  };
  detail::setDistrustListsForTesting({certDigest}, {keyDigest});
  // Listed but not checked while the flags are off.
  EXPECT_EQ(run(), HttpError::OK);
  {
    ScopedFlag certificates(DFFlag::HttpSslDistrust112026, true);
    LogCapture log;
    ScopedChannel channel(DFLog::HttpTraceError, 6, 6);
    EXPECT_EQ(run(), HttpError::TlsVerificationFail);
    EXPECT_TRUE(log.contains("[DFLog::HttpTraceError] verifyCb: SSL certificate is distrusted"));
  }
  {
    ScopedFlag keys(DFFlag::HttpSslDistrust102026, true);
    EXPECT_EQ(run(), HttpError::TlsVerificationFail);
    // Another key: trusted again.
    detail::setDistrustListsForTesting({}, {Sha256Digest{1, 2, 3}});
    EXPECT_EQ(run(), HttpError::OK);
  }
}

TEST_F(HttpRequestCurlTest, H2ToNghttpdRunsSeveralRequestsOnOneConnection) {
  Flag::setFlagsLoaded();
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  NghttpdOptions options;
  options.tls = certs.makeLeaf("server");
  NghttpdPeer nghttpd(options);
  ASSERT_TRUE(nghttpd.ok());
  ASSERT_TRUE(nghttpd.writeFile("one.txt", "1"));
  trust(certs);
  CurlTestHost host;
  std::vector<std::shared_ptr<HttpRequest>> requests;
  for (int i = 0; i < 4; ++i)
    requests.push_back(CurlTestHost::makeRequest(nghttpd.url("/one.txt")));
  for (const auto& request : requests) host.start(request);
  int newConnections = 0;
  for (const auto& request : requests) {
    ASSERT_EQ(host.wait(request).error, HttpError::OK);
    EXPECT_EQ(host.response(request).getBody(), "1");
    EXPECT_EQ(request->httpVersionUsed, 20);
    newConnections += request->connectionReuse == 1;
  }
  EXPECT_EQ(newConnections, 1);
  EXPECT_EQ(host.engine().getOpenSockets(), 1);
}

TEST_F(HttpRequestCurlTest, AddressCheckedRequestNeverReachesLoopback) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  ASSERT_TRUE(nginx.writeFile("local.txt", "local"));
  const std::string url = "http://localhost:" + std::to_string(nginx.port()) + "/local.txt";
  CurlTestHost host;

  const auto open = CurlTestHost::makeRequest(url);
  ASSERT_EQ(host.run(open).error, HttpError::OK);
  EXPECT_EQ(host.response(open).getBody(), "local");

  // Marked, it may not even reuse the connection just made.
  const auto marked = CurlTestHost::makeRequest(url);
  marked->setFacadeMark(true);
  EXPECT_EQ(host.run(marked).error, HttpError::ConnectFail);
  const std::string& tried = host.response(marked).attemptedAddresses;
  EXPECT_NE(tried.find("127.0.0.1|" + std::to_string(nginx.port())), std::string::npos) << tried;
  EXPECT_EQ(host.response(marked).status, -1);
}

// A callback that could not allocate: the transfer is aborted.
class ExhaustedRequest final : public HttpRequestCurl {
 public:
  ExhaustedRequest() : HttpRequestCurl(0) {}
  void prepareHandle(HttpTransportHost* client, const std::string& url) override {
    HttpRequestCurl::prepareHandle(client, url);
    markOutOfMemory();
  }
};

TEST_F(HttpRequestCurlTest, RefusedDataEndsAsOutOfMemory) {
  ScriptedPeer peer({ScriptedAnswer(200, "body")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto request = std::make_shared<ExhaustedRequest>();
  request->setUrl(StringSlice(peer.url()));
  EXPECT_EQ(host.run(request).error, HttpError::OutOfMemory);
  EXPECT_EQ(request->getLastCurlCode(), CURLE_WRITE_ERROR);
  EXPECT_NE(request->errorText().find("curlCode:23, "), std::string::npos) << request->errorText();
}

TEST_F(HttpRequestCurlTest, StatusTextIsWhatFollowsTheSecondBlank) {
  // A status line without reason phrase: the whole line is the text.
  PythonPeer bare(R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    c.sendall(b'HTTP/1.1 200\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok')
    c.close()
)");
  ASSERT_TRUE(bare.ok());
  ScriptedPeer spaced({ScriptedAnswer(404, "gone")});
  ASSERT_TRUE(spaced.ok());
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(bare.url());
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(host.response(request).status, 200);
  EXPECT_EQ(host.response(request).reasonPhrase, "HTTP/1.1 200");
  EXPECT_EQ(host.response(request).getBody(), "ok");
  const auto notFound = CurlTestHost::makeRequest(spaced.url());
  ASSERT_EQ(host.run(notFound).error, HttpError::OK);
  EXPECT_EQ(host.response(notFound).status, 404);
  EXPECT_EQ(host.response(notFound).reasonPhrase, "Not Found");
}

TEST_F(HttpRequestCurlTest, RedirectLocationOnlyForRedirectStatuses) {
  ScriptedPeer peer({ScriptedAnswer(302).header("Location", "/next"),
                     ScriptedAnswer(304).header("Location", "/elsewhere"),
                     ScriptedAnswer(200, "plain").header("Location", "/ignored")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto found = CurlTestHost::makeRequest(peer.url("/start"));
  ASSERT_EQ(host.run(found).error, HttpError::OK);
  EXPECT_EQ(host.response(found).status, 302);
  EXPECT_EQ(host.response(found).getEffectiveUrl(), peer.url("/next"));
  for (const int status : {304, 200}) {
    const auto request = CurlTestHost::makeRequest(peer.url("/again"));
    host.attach(request).setEffectiveUrl("stale");
    host.start(request);
    ASSERT_EQ(host.wait(request).error, HttpError::OK);
    EXPECT_EQ(host.response(request).status, status);
    EXPECT_EQ(host.response(request).getEffectiveUrl(), "") << status;
  }
  // Only one redirect came back: the client follows them, not the library.
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(HttpRequestCurlTest, StreamingDeliversHeadersWithoutTheBlankLineThenTheBody) {
  const std::string body(100000, 's');
  ScriptedPeer peer({ScriptedAnswer(200, body).header("X-Stream", "1")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(peer.url("/stream"));
  request->setStreamingCallback(
      [](ReadOnlySharedBuffer::Ptr, ReadOnlySharedBuffer::Ptr, int32_t) {},
      HttpStreamingMode::Finite);
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  const auto streamed = host.streamed(*request);
  ASSERT_GE(streamed.size(), 2u);
  ASSERT_TRUE(streamed[0].isHeaderBlock);
  const std::string& block = streamed[0].data;
  EXPECT_NE(block.find("X-Stream: 1\r\n"), std::string::npos) << block;
  EXPECT_EQ(block.find("HTTP/1.1"), std::string::npos) << block;
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.substr(block.size() - 2), "\r\n");
  EXPECT_NE(block.substr(block.size() - 4), "\r\n\r\n");
  std::string received;
  for (size_t i = 1; i < streamed.size(); ++i) {
    EXPECT_FALSE(streamed[i].isHeaderBlock);
    received += streamed[i].data;
  }
  EXPECT_EQ(received, body);
  EXPECT_EQ(host.response(request).getBody(), "");
  EXPECT_EQ(host.response(request).status, 200);
}

TEST_F(HttpRequestCurlTest, BodyIsReservedForItsDecodedSize) {
  std::string gzipped;
  ASSERT_EQ(Http::gzipCompress(std::string(20000, 'z').data(), 20000, gzipped), 0);
  ScriptedPeer peer({ScriptedAnswer(200, std::string(1000, 'i')),
                     ScriptedAnswer(200, gzipped).header("Content-Encoding", "gzip")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto identity = CurlTestHost::makeRequest(peer.url("/identity"));
  ASSERT_EQ(host.run(identity).error, HttpError::OK);
  EXPECT_EQ(static_cast<HttpRequestCurl&>(*identity).getBodyReserve(), 1000u);
  // Kept coded, the body is reserved at 152 % of its length.
  const auto coded = CurlTestHost::makeRequest(peer.url("/coded"));
  coded->disableContentDecoding();
  ASSERT_EQ(host.run(coded).error, HttpError::OK);
  EXPECT_EQ(host.response(coded).getBody(), gzipped);
  EXPECT_EQ(static_cast<HttpRequestCurl&>(*coded).getBodyReserve(), gzipped.size() * 152 / 100);
}

TEST_F(HttpRequestCurlTest, LargeAnnouncedBodyIsReservedOnceUpToTheCap) {
  // Past the old 10 MB limit of a reservation: the whole body at once, so
  // that the string never moves while it fills.
  const std::string large(12000000, 'L');
  ScriptedPeer peer({ScriptedAnswer(200, large),
                     // An announcement past the request's limit fails at
                     // the first data and reserves nothing; the peer would
                     // hang up early.
                     ScriptedAnswer(200, std::string(1000, 'c'))
                         .header("Content-Length", "5000000000")
                         .header("Connection", "close")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(peer.url("/large"));
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(host.response(request).getBody().size(), large.size());
  const auto& curlRequest = static_cast<HttpRequestCurl&>(*request);
  EXPECT_EQ(curlRequest.getBodyReserve(), large.size());
  EXPECT_EQ(curlRequest.getBodyMoves(), 0u);

  const auto claimed = CurlTestHost::makeRequest(peer.url("/claimed"));
  EXPECT_EQ(host.run(claimed).error, HttpError::BodyTooLarge);
  EXPECT_EQ(static_cast<HttpRequestCurl&>(*claimed).getBodyReserve(), 0u);
  EXPECT_EQ(host.response(claimed).getBody().size(), 0u);
}

TEST_F(HttpRequestCurlTest, ABodyPastTheRequestsLimitFailsAndIsNeverReservedPastIt) {
  constexpr uint64_t kDefault = HttpRequest::kDefaultMaxBodySize;
  constexpr uint64_t kSmall = 1000000;
  // Files of nginx, sparse: they take no disk, and past the limit nothing
  // of them is held.
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  for (const auto& [name, size] : {std::pair<const char*, uint64_t>{"at-small", kSmall},
                                   {"past-default", kDefault + 1},
                                   {"past-small", kSmall + 1}}) {
    ASSERT_TRUE(nginx.writeFile(name, ""));
    std::error_code ec;
    std::filesystem::resize_file(nginx.root() + "/" + name, size, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Compressed answers: one that inflates far past its announced length,
  // one whose decoded-size estimate is past the limit but its body not.
  std::string bomb;
  ASSERT_EQ(Http::gzipCompress(std::string(3 * kSmall, '\0').data(), 3 * kSmall, bomb), 0);
  std::string noise(700000, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  std::string coded;
  ASSERT_EQ(Http::gzipCompress(noise.data(), noise.size(), coded), 0);
  ScriptedPeer peer({ScriptedAnswer(200, bomb).header("Content-Encoding", "gzip"),
                     ScriptedAnswer(200, coded).header("Content-Encoding", "gzip"),
                     ScriptedAnswer(200, std::string(2 * kSmall, 's'))});
  ASSERT_TRUE(peer.ok());

  struct Case {
    std::string url;
    uint64_t limit;  // 0: the default
    bool streamed;
    HttpError error;
    uint64_t body;     // its size, when it succeeds
    uint64_t reserve;  // at most
  };
  const Case cases[] = {
      {nginx.url("/past-default"), 0, false, HttpError::BodyTooLarge, 0, 0},
      {nginx.url("/at-small"), kSmall, false, HttpError::OK, kSmall, kSmall},
      {nginx.url("/past-small"), kSmall, false, HttpError::BodyTooLarge, 0, 0},
      // Raised, the same body is held whole.
      {nginx.url("/past-small"), 2 * kSmall, false, HttpError::OK, kSmall + 1, kSmall + 1},
      {peer.url("/bomb"), kSmall, false, HttpError::BodyTooLarge, 0, kSmall},
      {peer.url("/noise"), kSmall, false, HttpError::OK, noise.size(), kSmall},
      // Streamed data is the caller's: no limit.
      {peer.url("/streamed"), kSmall, true, HttpError::OK, 0, 0},
  };
  CurlTestHost host;
  for (const Case& c : cases) {
    const auto request = CurlTestHost::makeRequest(c.url);
    EXPECT_EQ(request->getMaxBodySize(), kDefault);
    if (c.limit != 0) request->setMaxBodySize(c.limit);
    if (c.streamed)
      request->setStreamingCallback(
          [](ReadOnlySharedBuffer::Ptr, ReadOnlySharedBuffer::Ptr, int32_t) {},
          HttpStreamingMode::Finite);
    EXPECT_EQ(host.run(request, 20000).error, c.error) << c.url << " " << request->errorText();
    EXPECT_EQ(host.response(request).getBody().size(), c.body) << c.url;
    EXPECT_LE(static_cast<HttpRequestCurl&>(*request).getBodyReserve(), c.reserve) << c.url;
    if (c.streamed) {
      size_t received = 0;
      for (const auto& part : host.streamed(*request))
        if (!part.isHeaderBlock) received += part.data.size();
      EXPECT_EQ(received, 2 * kSmall);
    }
  }
}

TEST_F(HttpRequestCurlTest, BodyCanGoThroughAFileBuffer) {
  Flag::setFlagsLoaded();
  ScopedFlag toFile(FFlag::WriteBodyToFile, true);
  const std::string body(70000, 'f');
  ScriptedPeer peer({ScriptedAnswer(200, body)});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(peer.url());
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(host.response(request).getBody(), body);
  EXPECT_EQ(static_cast<HttpRequestCurl&>(*request).getBodyReserve(), 0u);
}

TEST_F(HttpRequestCurlTest, DecodedBodiesArriveDecoded) {
  std::string gzipped;
  const std::string text(5000, 'g');
  ASSERT_EQ(Http::gzipCompress(text.data(), text.size(), gzipped), 0);
  ScriptedPeer peer({ScriptedAnswer(200, gzipped).header("Content-Encoding", "gzip")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest(peer.url());
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(host.response(request).getBody(), text);
  const std::string accepted = peer.requests().at(0).header("Accept-Encoding");
  EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
}

TEST_F(HttpRequestCurlTest, CredentialsAndProxyUsersNeverReachTheLog) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok")});
  ASSERT_TRUE(peer.ok());
  CurlTestHost host;
  LogCapture log;
  ScopedChannel trace(DFLog::HttpTrace, 6, 6);
  ScopedChannel light(DFLog::HttpTraceLight, 6, 6);
  const auto request = CurlTestHost::makeRequest(peer.url());
  request->setHeader("Authorization", "Bearer hunter2");
  request->setHeader("Cookie", "session=cookie-secret");
  request->setHeader("X-CSRF-TOKEN", "csrf-secret");
  request->setHeader("X-Visible", "shown");
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_TRUE(log.contains("[DFLog::HttpTrace] Adding CURL header: Authorization: <redacted>"));
  EXPECT_TRUE(log.contains("[DFLog::HttpTrace] Adding CURL header: Cookie: <redacted>"));
  EXPECT_TRUE(log.contains("[DFLog::HttpTrace] Adding CURL header: X-Visible: shown"));
  // The server still got them.
  EXPECT_EQ(peer.requests().at(0).header("Authorization"), "Bearer hunter2");

  {
    DFString::HttpCurlProxyHostAndPortForExternalUrl.set("http://proxyuser:proxypass@127.0.0.1:9");
    const auto proxied = CurlTestHost::makeRequest(peer.url("/via-proxy"));
    proxied->setExternal(true);
    EXPECT_NE(host.run(proxied).error, HttpError::OK);
    DFString::HttpCurlProxyHostAndPortForExternalUrl.set("");
    EXPECT_EQ(proxied->getProxy(), "http://proxyuser:proxypass@127.0.0.1:9");
  }
  EXPECT_TRUE(log.contains("using proxy: http://<redacted>@127.0.0.1:9"));
  for (const std::string& line : log.all()) {
    for (const char* secret : {"hunter2", "cookie-secret", "csrf-secret", "proxypass", "proxyuser"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(HttpRequestCurlTest, ClientProxyIsUsed) {
  // The scripted peer as the proxy: a proxied request names the full URL.
  ScriptedPeer proxy({ScriptedAnswer(200, "from proxy")});
  ASSERT_TRUE(proxy.ok());
  CurlTestHost host;
  host.setProxy("127.0.0.1", static_cast<uint16_t>(proxy.port()));
  const auto request = CurlTestHost::makeRequest("http://origin.invalid/thing");
  ASSERT_EQ(host.run(request).error, HttpError::OK);
  EXPECT_EQ(host.response(request).getBody(), "from proxy");
  EXPECT_EQ(request->getProxy(), "127.0.0.1");
  EXPECT_EQ(proxy.requests().at(0).target, "http://origin.invalid/thing");
}

TEST_F(HttpRequestCurlTest, FailuresCarryTheLibraryAndSystemTexts) {
  const int port = platform::testing::closedLoopbackPort();
  ASSERT_GT(port, 0);
  CurlTestHost host;
  const auto request = CurlTestHost::makeRequest("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(host.run(request).error, HttpError::ConnectFail);
  const std::string text = request->errorText();
  EXPECT_NE(text.find("curlCode:7, curlMsg:Couldn't connect to server, OsErrno:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_TRUE(request->isHandleMissing());
  EXPECT_EQ(host.response(request).status, -1);
}

TEST_F(HttpRequestCurlTest, WithoutAnEngineTheRequestFailsAtOnce) {
  const auto request = HttpRequestCurl::create(0);
  request->setUrl("http://127.0.0.1:1/");
  const auto response = std::make_shared<HttpResponseImpl>(request.get());
  const HttpRequest::StartResult result = request->start(nullptr, request->getUrl());
  EXPECT_EQ(result.error, HttpError::Unknown);
  EXPECT_NE(response->errorDetails.find("has no transport"), std::string::npos)
      << response->errorDetails;
}

}  // namespace
}  // namespace ZVT
