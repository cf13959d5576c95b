#include "crashreport/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "crashreport/http_body.h"
#include "crashreport/upload_test_util.h"

namespace crashpad {
namespace {

using test::Collector;

constexpr char kBoundary[] = "test-boundary-7f3a";

std::string FormBody(const std::string& field, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"\r\n\r\n" + value + "\r\n--" + kBoundary + "--\r\n";
}

std::unique_ptr<HTTPTransport> FormPost(const std::string& url, const std::string& body) {
  auto transport = HTTPTransport::Create();
  transport->SetURL(url);
  transport->SetHeader("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  transport->SetBodyStream(std::make_unique<StringHTTPBodyStream>(body));
  transport->SetTimeout(30);
  return transport;
}

class HTTPTransportTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(collector_.ok()) << test::CollectorPath(); }
  Collector collector_;
};

// Headers, body and the answer, with the body's size known in advance and
// sent in chunks.
TEST_F(HTTPTransportTest, PostsHeadersAndBodyAndReadsTheAnswer) {
  for (bool with_length : {false, true}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    const std::string value =
        std::string("line one\r\nline two\0three", 24) + std::string(100000, 'x');
    const std::string body = FormBody("field", value);
    auto transport = FormPost(collector_.url("/api/post?token=abc%20d"), body);
    transport->SetHeader("X-Test-Header", "yes");
    if (with_length) transport->SetHeader("content-length", std::to_string(body.size()));
    std::string response;
    ASSERT_TRUE(transport->ExecuteSynchronously(&response));
    EXPECT_EQ(transport->response_status(), 200);
    ASSERT_EQ(response.size(), 32u);

    Collector::Upload upload;
    ASSERT_TRUE(collector_.Read(response, &upload));
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/api/post?token=abc%20d");
    EXPECT_EQ(upload.header("X-Test-Header"), "yes");
    EXPECT_EQ(upload.header("User-Agent").rfind("crashreport/", 0), 0u);
    EXPECT_EQ(upload.header("Expect"), "");
    if (with_length) {
      EXPECT_EQ(upload.header("Content-Length"), std::to_string(body.size()));
    } else {
      EXPECT_EQ(upload.header("Transfer-Encoding"), "chunked");
    }
    ASSERT_EQ(upload.parts.size(), 1u);
    EXPECT_EQ(upload.parts[0].name, "field");
    EXPECT_EQ(upload.parts[0].data, value);
  }
  EXPECT_EQ(collector_.Uploads().size(), 2u);
}

// Answers other than 2xx fail, and their status and body come back.
TEST_F(HTTPTransportTest, ErrorStatusGivesStatusAndBody) {
  ASSERT_TRUE(collector_.SetFailMode("500"));
  auto transport = FormPost(collector_.url(), FormBody("a", "b"));
  std::string response = "stale";
  EXPECT_FALSE(transport->ExecuteSynchronously(&response));
  EXPECT_EQ(transport->response_status(), 500);
  EXPECT_EQ(response, "failing on request\n");

  ASSERT_TRUE(collector_.SetFailMode("none"));
  auto plain = HTTPTransport::Create();
  plain->SetURL(collector_.url());
  plain->SetHeader("Content-Type", "text/plain");
  plain->SetBodyStream(std::make_unique<StringHTTPBodyStream>("not a form"));
  EXPECT_FALSE(plain->ExecuteSynchronously(&response));
  EXPECT_EQ(plain->response_status(), 400);
  EXPECT_EQ(response, "expected multipart/form-data\n");
  EXPECT_TRUE(collector_.Uploads().empty());

  // The same transport sends again once the server accepts.
  EXPECT_TRUE(transport->ExecuteSynchronously(&response));
  EXPECT_EQ(transport->response_status(), 200);
  EXPECT_EQ(collector_.Uploads().size(), 1u);
}

// A server that never answers is left when the timeout ends; one that
// closes the connection gives a failure without status.
TEST_F(HTTPTransportTest, TimeoutAndClosedConnectionFail) {
  ASSERT_TRUE(collector_.SetFailMode("stall"));
  auto transport = FormPost(collector_.url(), FormBody("a", "b"));
  transport->SetTimeout(1.0);
  std::string response = "stale";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport->ExecuteSynchronously(&response));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 20.0);
  EXPECT_EQ(transport->response_status(), 0);
  EXPECT_EQ(response, "");

  ASSERT_TRUE(collector_.SetFailMode("close"));
  auto closed = FormPost(collector_.url(), FormBody("a", "b"));
  EXPECT_FALSE(closed->ExecuteSynchronously(&response));
  EXPECT_EQ(closed->response_status(), 0);
  EXPECT_TRUE(collector_.Uploads().empty());
}

// The abort flag ends an exchange that a server holds unanswered within
// about a second of being set, long before its timeout, and one set before
// the exchange fails it at once, with nothing sent; an unset flag changes
// nothing.
TEST_F(HTTPTransportTest, AbortFlagEndsTheExchange) {
  ASSERT_TRUE(collector_.SetFailMode("stall"));
  std::atomic<bool> abort{false};
  auto stalled = FormPost(collector_.url(), FormBody("a", "b"));
  stalled->SetAbortFlag(&abort);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    abort.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stalled->ExecuteSynchronously(nullptr));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  setter.join();
  std::fprintf(stderr, "the stalled exchange ended after %.3f s\n", elapsed);
  EXPECT_GE(elapsed, 0.45);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_EQ(stalled->response_status(), 0);

  ASSERT_TRUE(collector_.SetFailMode("none"));
  auto before = FormPost(collector_.url(), FormBody("a", "b"));
  before->SetAbortFlag(&abort);
  EXPECT_FALSE(before->ExecuteSynchronously(nullptr));
  EXPECT_TRUE(collector_.Uploads().empty());

  abort.store(false);
  auto unset = FormPost(collector_.url(), FormBody("a", "b"));
  unset->SetAbortFlag(&abort);
  EXPECT_TRUE(unset->ExecuteSynchronously(nullptr));
  EXPECT_EQ(collector_.Uploads().size(), 1u);
}

// Answers of any size, failed or accepted: the exchange completes, so the
// status is known, but only the first 64 KiB of the body are kept, and the
// rest is dropped as it arrives: a 64 MiB answer leaves the peak memory
// far below its size.
TEST_F(HTTPTransportTest, LongAnswersAreCutAsTheyArrive) {
  constexpr uint64_t kKept = 64 * 1024;
  constexpr uint64_t kHuge = uint64_t{64} << 20;
  for (const char* mode : {"500", "none"}) {
    const bool accepted = std::string(mode) == "none";
    ASSERT_TRUE(collector_.SetFailMode(mode));
    for (const uint64_t size : {uint64_t{100}, kKept, kKept + 1, kHuge}) {
      SCOPED_TRACE(std::string(mode) + ", " + std::to_string(size) + " bytes");
      ASSERT_TRUE(collector_.SetBodyBytes(size));
      auto transport = FormPost(collector_.url(), FormBody("a", "b"));
      test::PeakMemoryGrowth peak;
      ASSERT_TRUE(peak.ok());
      std::string response;
      EXPECT_EQ(transport->ExecuteSynchronously(&response), accepted);
      const uint64_t growth = peak.bytes();
      EXPECT_EQ(transport->response_status(), accepted ? 200 : 500);
      EXPECT_EQ(transport->response_body_length(), size);
      ASSERT_EQ(response.size(), std::min(size, kKept));
      // The answer's own text, then the collector's filler.
      const std::string text = accepted ? response.substr(0, 32) : "failing on request\n";
      if (accepted) {
        const std::vector<std::string> ids = collector_.Uploads();
        EXPECT_NE(std::find(ids.begin(), ids.end(), text), ids.end()) << text;
      }
      EXPECT_EQ(response.compare(0, text.size(), text), 0);
      EXPECT_EQ(response.find_first_not_of('x', text.size()), std::string::npos);
      if (size == kHuge) {
        EXPECT_LT(growth, kHuge / 4) << "peak grew by " << growth << " bytes";
      }
    }
  }
  ASSERT_TRUE(collector_.SetBodyBytes(0));
  EXPECT_EQ(collector_.Uploads().size(), 4u);
}

// A log line takes a body whole only when it is the whole answer and at
// most 1 KiB; otherwise its first 1 KiB and the answer's whole length.
TEST(ResponseBodyForLogTest, CutToOneKilobyteWithTheWholeLength) {
  const std::string kilobyte(1024, 'k');
  const struct {
    std::string body;
    uint64_t length;
    std::string logged;
  } cases[] = {
      {"", 0, ""},
      {"short answer", 12, "short answer"},
      {kilobyte, 1024, kilobyte},
      {kilobyte + "z", 1025, kilobyte + "… (1025 bytes)"},
      {std::string(64 * 1024, 'k'), uint64_t{64} << 20, kilobyte + "… (67108864 bytes)"},
      // A body shorter than its answer says so, however short it is.
      {"head", 9, "head… (9 bytes)"},
      // A length below what was kept is no length at all.
      {"twelve bytes", 3, "twelve bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResponseBodyForLog(c.body, c.length), c.logged) << c.body.size() << "/" << c.length;
}

// Requests that cannot be made fail without reaching any server.
TEST_F(HTTPTransportTest, RefusedRequests) {
  struct Case {
    const char* what;
    std::string url;
    std::string header_name, header_value;
  };
  const Case cases[] = {
      {"file URL", "file:///etc/passwd", "", ""},
      {"ftp URL", "ftp://127.0.0.1:" + std::to_string(collector_.port()) + "/", "", ""},
      {"no server", "http://127.0.0.1:1/", "", ""},
      {"header with line break", collector_.url(), "X-Evil", "a\r\nX-Injected: 1"},
      {"bad Content-Length", collector_.url(), "Content-Length", "12x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto transport = FormPost(c.url, FormBody("a", "b"));
    if (!c.header_name.empty()) transport->SetHeader(c.header_name, c.header_value);
    std::string response;
    EXPECT_FALSE(transport->ExecuteSynchronously(&response));
    EXPECT_EQ(transport->response_status(), 0);
  }
  EXPECT_TRUE(collector_.Uploads().empty());
}

class FailingStream : public HTTPBodyStream {
 public:
  ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) override {
    if (sent_) return -1;
    sent_ = true;
    const std::string head = std::string("--") + kBoundary + "\r\n";
    const size_t n = std::min(max_len, head.size());
    std::memcpy(buffer, head.data(), n);
    return static_cast<ssize_t>(n);
  }
  bool Reset() override {
    sent_ = false;
    return true;
  }

 private:
  bool sent_ = false;
};

TEST_F(HTTPTransportTest, BodyStreamErrorAbortsTheRequest) {
  auto transport = FormPost(collector_.url(), "");
  transport->SetBodyStream(std::make_unique<FailingStream>());
  std::string response;
  EXPECT_FALSE(transport->ExecuteSynchronously(&response));
  EXPECT_TRUE(collector_.Uploads().empty());
}

// A redirect is an answer like any other: the body is never sent on to
// the place it names.
TEST_F(HTTPTransportTest, RedirectsAreNotFollowed) {
  ZVT::Http::testing::ScriptedPeer server({ZVT::Http::testing::ScriptedAnswer(302, "moved")
                                               .header("Location", collector_.url("/moved"))
                                               .repeated()});
  ASSERT_TRUE(server.ok());
  auto transport =
      FormPost("http://127.0.0.1:" + std::to_string(server.port()) + "/", FormBody("a", "b"));
  std::string response;
  EXPECT_FALSE(transport->ExecuteSynchronously(&response));
  EXPECT_EQ(transport->response_status(), 302);
  EXPECT_EQ(response, "moved");
  EXPECT_TRUE(collector_.Uploads().empty());
}

// The collector's own behaviour: the failure mode from its command line,
// the control path refusing unknown modes, and what it stores of a form.
TEST(CrashCollectorTest, ModesAndStoredUpload) {
  Collector collector({"--fail-mode=500"});
  ASSERT_TRUE(collector.ok());
  auto failing = FormPost(collector.url(), FormBody("a", "b"));
  EXPECT_FALSE(failing->ExecuteSynchronously(nullptr));
  EXPECT_EQ(failing->response_status(), 500);

  auto control = HTTPTransport::Create();
  control->SetMethod("GET");
  control->SetURL(collector.url("/__control?fail-mode=explode"));
  std::string response;
  EXPECT_FALSE(control->ExecuteSynchronously(&response));
  EXPECT_EQ(control->response_status(), 400);
  control->SetURL(collector.url("/__control?body-bytes=12x"));
  EXPECT_FALSE(control->ExecuteSynchronously(&response));
  EXPECT_EQ(control->response_status(), 400);
  ASSERT_TRUE(collector.SetFailMode("none"));

  const std::string b = kBoundary;
  const std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"prod\"\r\n\r\nProduct\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
      "filename=\"../x.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      std::string("MDMP\0\1\2", 7) + "\r\n--" + b + "--\r\n";
  auto upload = FormPost(collector.url("/any/path"), body);
  std::string id;
  ASSERT_TRUE(upload->ExecuteSynchronously(&id));
  EXPECT_EQ(collector.Uploads(), std::vector<std::string>{id});
  // The file part is also kept under its file name, made safe.
  std::string stored;
  ASSERT_TRUE(test::ReadTestFile(collector.dir() + "/" + id + "/files/_._x.dmp", &stored));
  EXPECT_EQ(stored, std::string("MDMP\0\1\2", 7));
  Collector::Upload record;
  ASSERT_TRUE(collector.Read(id, &record));
  EXPECT_EQ(record.target, "/any/path");
  ASSERT_NE(record.part("prod"), nullptr);
  EXPECT_EQ(record.part("prod")->data, "Product");
  ASSERT_NE(record.part("upload_file_minidump"), nullptr);
  EXPECT_EQ(record.part("upload_file_minidump")->filename, "../x.dmp");
}

// Certificates and host names are verified: a server whose certificate no
// trusted authority signed is refused, and accepted once its certificate
// is the trusted one.
TEST(HTTPTransportTlsTest, VerifiesTheServerCertificate) {
  // The leaf names 127.0.0.1 alone, so that localhost is a wrong name.
  ZVT::Http::testing::TestCertificates certs;
  const ZVT::Http::testing::TestCertificates::Leaf leaf =
      certs.makeLeaf("server", "127.0.0.1", "IP:127.0.0.1");
  ASSERT_TRUE(certs.ok()) << certs.error();
  const std::string cert = certs.caCert();
  ZVT::Http::testing::ScriptedPeer server(
      {ZVT::Http::testing::ScriptedAnswer(200, "tls-ok 5").repeated()}, leaf);
  ASSERT_TRUE(server.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    auto transport = HTTPTransport::Create();
    transport->SetURL(url);
    transport->SetTimeout(30);
    transport->SetBodyStream(std::make_unique<StringHTTPBodyStream>("12345"));
    if (trusted) transport->SetRootCACertificatePath(cert);
    std::string response;
    EXPECT_EQ(transport->ExecuteSynchronously(&response), trusted);
    EXPECT_EQ(transport->response_status(), trusted ? 200 : 0);
    EXPECT_EQ(response, trusted ? "tls-ok 5" : "");
  }
  // The trusted attempt alone reached the server, with its whole body.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "12345");
  // The right authority for the wrong name is refused as well.
  auto transport = HTTPTransport::Create();
  transport->SetURL("https://localhost:" + std::to_string(server.port()) + "/");
  transport->SetRootCACertificatePath(cert);
  transport->SetTimeout(30);
  transport->SetBodyStream(std::make_unique<StringHTTPBodyStream>("12345"));
  EXPECT_FALSE(transport->ExecuteSynchronously(nullptr));
}

}  // namespace
}  // namespace crashpad
