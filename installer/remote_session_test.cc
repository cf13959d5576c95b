/*
 * Runs RemoteSession against peers on this machine and checks three things: what the handler is
 * told, what the caller gets back and what is left on disk. The wire tests share a fixture that
 * makes an ephemeral session in a temporary folder and gives it a RecordingHandler, which collects
 * callbacks from the session's thread under a mutex. A test starts a task, waits with waitForEnd
 * or waitFor, and only then reads the records inside locked. ScriptedPeer plays a fixed row of
 * answers and keeps the requests it got, so attempts and headers can be counted; NginxPeer serves
 * real files and limits their rate. The background tests extend the fixture with cut and remaining
 * halves of a body to follow a download across resumed requests and across sessions.
 */
#include "installer/remote_session.h"

#include "installer/system_services.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "installer/installer_run_test_util.h"
#include "testsupport/peers.h"
#include "net/http/transport/trusted_ca_test_util.h"
#include "platform/files/file_open.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
using ZVT::Http::testing::NginxOptions;
using ZVT::Http::testing::NginxPeer;
using ZVT::Http::testing::readTextFile;
using ZVT::Http::testing::runProgram;
using ZVT::Http::testing::ScriptedAnswer;
using ZVT::Http::testing::ScriptedPeer;
using ZVT::Http::testing::TestCertificates;
using ZVT::Http::testing::TrustedTestCertificates;
using ZVT::Http::testing::writeTextFile;

// Milliseconds. A wait that would never be met fails after ten seconds instead of hanging the run;
// eventually takes seconds, hence the divisions by 1000.0 further down.
constexpr int kWaitMs = 10000;

// Records every callback; waits for them with a bound.
class RecordingHandler : public RemoteResponseHandler {
 public:
  // One progress callback: the bytes of this piece, the running total and the announced length.
  struct Write {
    int64_t now, total, expected;
  };

  void didReceiveResponse(const std::shared_ptr<const HttpUrlResponse>& response,
                          const SessionTaskPtr&) override {
    // The callbacks run on the session's thread while the test waits on its own, so each record is
    // changed under mutex_ and then announced to the waiter.
    std::lock_guard<std::mutex> lock(mutex_);
    responses.push_back(response->statusCode);
    changed_.notify_all();
  }
  void didReceiveData(std::string_view data, const SessionTaskPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pieces are appended as they arrive, so the text is the whole body however the transfer split
    // it.
    received.append(data);
    changed_.notify_all();
  }
  void didHaveError(const PlatformError& error, const SessionTaskPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors.push_back(error);
    changed_.notify_all();
  }
  void didFinishDownloadingTo(const std::string& location, const SessionTaskPtr&) override {
    // The file is removed once this callback returns, so its bytes are read here. Reading comes
    // before the lock, so that a large file does not hold up the waiting test.
    const std::string content = readTextFile(location);
    std::lock_guard<std::mutex> lock(mutex_);
    // Location and content go in under one lock: a waiter that sees a content also finds its
    // location at the same index.
    finishedLocations.push_back(location);
    finishedContents.push_back(content);
    changed_.notify_all();
  }
  void didWrite(int64_t now, int64_t total, int64_t expected, const SessionTaskPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes.push_back({now, total, expected});
    changed_.notify_all();
  }
  void didReceiveIPAddress(const std::string& address, const SessionTaskPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses.push_back(address);
    changed_.notify_all();
  }

  // Waits until a download finished or failed.
  bool waitForEnd() {
    // The records are never cleared, so this tells the end of the first download a handler sees. A
    // test that runs several gives each a fresh handler. The condition runs with mutex_ already
    // held and therefore reads the vectors directly; calling locked in it would deadlock.
    return waitFor([&] { return !errors.empty() || !finishedContents.empty(); });
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before the first sleep, so a callback that came before the wait is
    // not missed. The result is false when the bound passed with the condition still unmet.
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), done);
  }
  template <typename F>
  auto locked(F f) {
    // Holds the mutex for the whole of f, so f must not call waitFor or locked again: the mutex is
    // not recursive. An ASSERT inside a lambda passed here leaves only the lambda, and the test
    // goes on after it.
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

  // Public for the tests, but the session's thread may still be appending: read them inside locked
  // or inside a waitFor condition.
  std::vector<long> responses;
  std::string received;
  std::vector<PlatformError> errors;
  std::vector<std::string> finishedLocations;
  std::vector<std::string> finishedContents;
  std::vector<Write> writes;
  std::vector<std::string> addresses;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Repeatable pseudo-random bytes. A resumed half written at a wrong offset changes such content,
// which a run of equal bytes would hide. Every call starts from the same seed, so a shorter result
// is a prefix of a longer one.
std::string bytesOfLength(size_t size) {
  std::string text(size, '\0');
  uint32_t x = 12345;
  for (char& c : text) {
    // The unsigned 32-bit product wraps, which is defined. From 12345 the first step gives
    // 3554416254.
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // 3554416254 >> 24 is 211, so the first byte is 0xD3.
    c = static_cast<char>(x >> 24);
  }
  return text;
}

std::string sha256Of(const std::string& path) {
  const auto result = runProgram({"sha256sum", path});
  // EXPECT and not ASSERT, because a function that returns a value cannot use the latter. A failed
  // program still fails the test, even if two useless results compare equal.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  // sha256sum prints 64 hex digits and then the file's name; only the digits are comparable
  // between two paths.
  return result.output.substr(0, 64);
}

class RemoteSessionWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use session_
    // without checking it.
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    session_ = RemoteSession::newRemoteSession("Linux 6.1/com.zorvat.test 1.2",
                                               RemoteSession::kEphemeral, working_.path());
    ASSERT_TRUE(session_);
    // The session keeps only a weak pointer to its handler. handler_ keeps this one alive; a test
    // that sets its own must hold it until it has finished waiting.
    session_->setResponseHandler(handler_);
  }
  // TearDown runs before the fixture's members are destroyed, so the temporary folder, the
  // certificates and handler_ still exist during this call.
  void TearDown() override { installer::test::endSessions(session_, kWaitMs); }

  // Every nginx peer speaks TLS with the fixture's leaf certificate; serverText adds rules such as
  // a rate limit or a fixed status, and is empty for plain file serving.
  NginxOptions nginxOptions(const std::string& serverText) const {
    NginxOptions options;
    options.tls = leaf_;
    options.serverText = serverText;
    return options;
  }

  // Files left in the session's folders other than the parts' (and the
  // lock a living session holds in its private folder, which is no
  // download).
  std::vector<std::string> filesUnderWorkingFolder(const std::string& except = "") {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(working_.path()))
      if (entry.is_regular_file() && entry.path().filename() != "session.lock" &&
          (except.empty() || entry.path().string().find(except) == std::string::npos))
        files.push_back(entry.path().string());
    return files;
  }

  // The order of these members matters: leaf_ refers into certs_ and is initialised from it, so
  // certs_ must come first. Destruction goes the other way round, so session_ is released before
  // the folder it works in.
  TrustedTestCertificates certs_;
  const TestCertificates::Leaf& leaf_ = certs_.leaf();
  ZVT::test::TempFolder working_{"zvt-remote"};
  std::shared_ptr<RemoteSession> session_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST(RemoteSessionTest, SessionKinds) {
  EXPECT_EQ(RemoteSession::getSessionTypeName(0), "Default");
  EXPECT_EQ(RemoteSession::getSessionTypeName(1), "Background");
  EXPECT_EQ(RemoteSession::getSessionTypeName(2), "Ephemeral");
  // The parameter is a plain number and not the enum, so values past the last kind can reach both
  // functions. 3 is the first of them: no name and no session.
  EXPECT_EQ(RemoteSession::getSessionTypeName(3), std::nullopt);
  EXPECT_EQ(RemoteSession::newRemoteSession("ua", 3), nullptr);
}

TEST(RemoteSessionTest, RequestsAndVerbs) {
  for (const char* verb : {"GET", "HEAD", "POST", "PUT"})
    EXPECT_TRUE(RemoteRequest::isHttpMethodSupported(verb)) << verb;
  // The match is exact in case, so "get" is refused. An empty verb is refused too, unlike a
  // missing one, which means GET.
  for (const char* verb : {"DELETE", "get", "PATCH", ""})
    EXPECT_FALSE(RemoteRequest::isHttpMethodSupported(verb)) << verb;
  EXPECT_EQ(RemoteRequest::createDataRequest("https://h/", std::string("DELETE"), std::nullopt),
            nullptr);
  // No verb but a body: the verb becomes GET and the body is kept, so a body alone does not turn
  // the request into a POST.
  const auto request = RemoteRequest::createDataRequest("https://h/", std::nullopt, "body");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->httpMethod(), "GET");
  EXPECT_EQ(request->httpBody(), "body");
}

TEST(RemoteSessionTest, FetchRequestTimeoutsAndHeaders) {
  // The fraction is cut off before the comparison with 0. 15.7 becomes 15; 0.5 becomes 0 and -3
  // stays below 0, so both leave the default of 60 seconds in place.
  const struct {
    double given;
    double expected;
  } cases[] = {{0, 60}, {0.5, 60}, {15, 15}, {15.7, 15}, {-3, 60}};
  for (const auto& c : cases) {
    const auto request =
        RemoteSession::buildFetchRequest("https://h/", 1, c.given, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->timeoutInterval(), c.expected) << c.given;
    EXPECT_EQ(request->cachePolicy(), 1);
  }
  // Extra headers are added to what is there, never replacing it.
  const auto request =
      RemoteSession::buildFetchRequest("https://h/", 0, 0, std::string("POST"), std::string("x"),
                                       {{"Accept", "a/b"}, {"accept", "c/d"}, {"X-One", "1"}});
  ASSERT_TRUE(request);
  // "Accept" and "accept" are one field, since names are matched without regard to case. The
  // values are joined with a comma in the order given, and the lookup under "ACCEPT" finds them as
  // well.
  EXPECT_EQ(request->valueForHttpHeaderField("ACCEPT"), "a/b, c/d");
  EXPECT_EQ(request->valueForHttpHeaderField("X-One"), "1");
}

TEST(RemoteSessionTest, VerboseLogHidesSecrets) {
  auto request = RemoteRequest::createDataRequest(
      "https://user:pw@h/redeem?token=abc", std::string("POST"), std::string("secret-token-body"));
  request->setValue("session=1", "Cookie");
  request->setValue("Bearer xyz", "Authorization");
  request->setValue("Basic cXE=", "Proxy-Authorization");
  request->setValue("application/json", "Content-Type");
  // The task is built by hand and never runs, so the log can be checked without a network.
  const SessionTask task(1, SessionTask::Kind::kData, request, {});
  ::testing::internal::CaptureStderr();
  RemoteRequest::logError(PlatformError(kUrlErrorDomain, UrlErrorCode::kTimedOut), task, true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR RemoteRequest::logError [Line "), std::string::npos) << log;
  EXPECT_NE(log.find("Request Detail:\nHTTP Headers:"), std::string::npos) << log;
  EXPECT_NE(log.find("\tCookie = <redacted>"), std::string::npos) << log;
  EXPECT_NE(log.find("\tAuthorization = <redacted>"), std::string::npos) << log;
  EXPECT_NE(log.find("\tProxy-Authorization = <redacted>"), std::string::npos) << log;
  EXPECT_NE(log.find("\tContent-Type = application/json"), std::string::npos) << log;
  // The body appears only as its length: "secret-token-body" has 17 bytes.
  EXPECT_NE(log.find("HTTP Body:\n\t<17 bytes>"), std::string::npos) << log;
  // In the address, the user and password together become one mark and the query keeps the
  // parameter's name but not its value.
  EXPECT_NE(log.find("Failed to POST https://<redacted>@h/redeem?token=<redacted>. The request "
                     "timed out."),
            std::string::npos)
      << log;
  // Searches the whole log and not just the lines checked above, so a secret that slips into
  // another part of the message fails too. A string added here must not occur in the log for an
  // unrelated reason.
  for (const char* secret : {"session=1", "xyz", "cXE=", "secret-token-body", "abc", "pw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

TEST(RemoteSessionTest, CurlCodesMapToUrlErrors) {
  // Several curl codes share one result: an empty answer and a cut body are both a lost connection
  // (-1005), and a failed handshake counts like a failed certificate check (-1202). The wire tests
  // below rely on these numbers.
  const struct {
    CURLcode code;
    long expected;
  } cases[] = {
      {CURLE_ABORTED_BY_CALLBACK, -999},   {CURLE_OPERATION_TIMEDOUT, -1001},
      {CURLE_COULDNT_RESOLVE_HOST, -1003}, {CURLE_COULDNT_CONNECT, -1004},
      {CURLE_GOT_NOTHING, -1005},          {CURLE_PARTIAL_FILE, -1005},
      {CURLE_UNSUPPORTED_PROTOCOL, -1022}, {CURLE_PEER_FAILED_VERIFICATION, -1202},
      {CURLE_SSL_CONNECT_ERROR, -1202},    {CURLE_FAILED_INIT, -1},
  };
  for (const auto& c : cases) {
    const PlatformError error = PlatformError::fromCurlCode(c.code, "text", "https://h/");
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    EXPECT_EQ(error.code(), c.expected) << c.code;
  }
  // File errors with a counterpart in the Cocoa domain are translated, as EROFS to 513 and ENOENT
  // to 4; others, such as EBUSY, land in the POSIX domain.
  EXPECT_EQ(PlatformError::fromFileErrno(EROFS).code(), 513);
  EXPECT_EQ(PlatformError::fromFileErrno(ENOENT).code(), 4);
  EXPECT_EQ(PlatformError::fromFileErrno(ENOSPC).domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(PlatformError::fromFileErrno(EBUSY).domain(), "NSPOSIXErrorDomain");
  // No message is given here, so describe takes the text that belongs to the code.
  EXPECT_EQ(PlatformError(kUrlErrorDomain, -1001).describe(),
            "[-1001] Domain=NSURLErrorDomain Message=The request timed out.");
}

// --- Synchronous requests ------------------------------------------------------------

TEST_F(RemoteSessionWireTest, TransportFailuresAreTriedFourTimes) {
  {
    // Three hang-ups use up the first attempt and two retries; the good answer is reached only by
    // the third retry, the last one allowed.
    ScriptedPeer peer({ScriptedAnswer().hangingUp(), ScriptedAnswer().hangingUp(),
                       ScriptedAnswer().hangingUp(), ScriptedAnswer(200, "fourth")},
                      leaf_);
    std::shared_ptr<const HttpUrlResponse> response;
    std::optional<PlatformError> error;
    const std::string data = session_->synchronousRequest(
        RemoteRequest::createDataRequest(peer.url("/a"), std::nullopt, std::nullopt), &response,
        &error);
    EXPECT_EQ(data, "fourth");
    // The errors of the three failed attempts must not leak out once a later attempt succeeded.
    EXPECT_FALSE(error) << error->describe();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(peer.requests().size(), 4u);
    EXPECT_EQ(peer.requests()[0].header("User-Agent"), "Linux 6.1/com.zorvat.test 1.2");
    EXPECT_FALSE(peer.requests()[0].hasHeader("Cookie"));
  }
  {
    // This peer never runs out of hang-ups, so the count of 4 comes from the session's own limit
    // and not from the end of the script. The null pointer below is for a caller that does not
    // want the response.
    ScriptedPeer peer({ScriptedAnswer().hangingUp().repeated()}, leaf_);
    std::optional<PlatformError> error;
    session_->synchronousRequest(
        RemoteRequest::createDataRequest(peer.url("/a"), std::nullopt, std::nullopt), nullptr,
        &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), UrlErrorCode::kNetworkConnectionLost);
    EXPECT_EQ(peer.requests().size(), 4u);
  }
}

TEST_F(RemoteSessionWireTest, HttpErrorStatusIsAnAnswerSentOnce) {
  // The answer repeats, so a retry would be served and counted. A single request shows that status
  // 500 is handed back as an answer, with its body and without an error.
  ScriptedPeer peer({ScriptedAnswer(500, "broken").repeated()}, leaf_);
  std::optional<PlatformError> error;
  EXPECT_EQ(session_->synchronousFetchData(peer.url("/s"), 1, 0, &error), "broken");
  EXPECT_FALSE(error);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(RemoteSessionWireTest, UnsupportedVerbSendsNothing) {
  ScriptedPeer peer({ScriptedAnswer(200, "ok").repeated()}, leaf_);
  std::optional<PlatformError> error;
  // The peer would answer any request with "ok", so the empty result also shows that no answer was
  // taken.
  EXPECT_EQ(session_->synchronousFetchData(peer.url("/d"), 1, 0, std::string("DELETE"),
                                           std::nullopt, {}, &error),
            "");
  EXPECT_EQ(session_->synchronousFetchJson(peer.url("/d"), 1, 0, std::string("DELETE"),
                                           std::nullopt, &error),
            nullptr);
  // A request after them is the first the peer sees.
  EXPECT_EQ(session_->synchronousFetchData(peer.url("/after")), "ok");
  // The fetch of /after makes the count meaningful: the peer has certainly been reached by now,
  // and a DELETE sent earlier would stand before it in the list.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/after");
}

TEST_F(RemoteSessionWireTest, JsonFetch) {
  ScriptedPeer peer(
      {ScriptedAnswer(200, R"({"version":"1.2.3"})"),
       ScriptedAnswer(200, "<html>not json AuthTicket-0001</html>"), ScriptedAnswer(200, "42")},
      leaf_);
  std::optional<PlatformError> error;
  const auto document =
      session_->synchronousFetchJson(peer.url("/j"), 1, 15, std::string("POST"), "{}", &error);
  ASSERT_TRUE(document);
  EXPECT_FALSE(error);
  EXPECT_EQ((*document)["version"].getString(), "1.2.3");
  // The call passes no headers, so the content type is added by the JSON fetch itself.
  EXPECT_EQ(peer.requests()[0].header("Content-Type"), "application/json");
  EXPECT_EQ(peer.requests()[0].body, "{}");
  // The two rounds fail for different reasons. The first answer is not JSON at all; the second,
  // 42, is a valid JSON value but neither an object nor an array. Both must give 3840.
  for (int i = 0; i < 2; ++i) {
    // Cleared so that the error of the round before cannot satisfy the checks.
    error.reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(session_->synchronousFetchJson(peer.url("/j"), 1, 15, &error), nullptr);
    // An answer that does not parse is logged by its length alone: it may
    // carry a ticket.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("AuthTicket-0001"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to parse json from data of"), std::string::npos) << log;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), 3840);
  }
  // A fetch that fails on the network parses nothing and hands back that
  // error.
  ScriptedPeer down({ScriptedAnswer().hangingUp().repeated()}, leaf_);
  error.reset();
  EXPECT_EQ(session_->synchronousFetchJson(down.url("/j"), 1, 15, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), UrlErrorCode::kNetworkConnectionLost);
}

TEST_F(RemoteSessionWireTest, TimeOutsAreIdleTimeOuts) {
  // Half a second keeps the default: an answer after 1.5 s still comes.
  ScriptedPeer slow({ScriptedAnswer(200, "late").delay(1500)}, leaf_);
  std::optional<PlatformError> error;
  // 0.5 has 0 whole seconds, so the default of 60 applies and the answer after 1.5 seconds is in
  // time. Were 0.5 taken literally, the attempt would end first.
  EXPECT_EQ(session_->synchronousFetchData(slow.url("/t"), 1, 0.5, &error), "late");
  EXPECT_FALSE(error);

  // One second without a byte ends each attempt.
  ScriptedPeer stalled({ScriptedAnswer(200, "never").delay(5000).repeated()}, leaf_);
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const HttpUrlResponse> response;
  const auto request =
      RemoteSession::buildFetchRequest(stalled.url("/t"), 1, 1, std::nullopt, std::nullopt, {});
  // A retry count of 0 means a single attempt. With the time-out of one second it must end before
  // the bound of 4 seconds below, which itself lies before the peer's answer at 5.
  session_->synchronousRequestWithRetries(request, &response, 0, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), UrlErrorCode::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST_F(RemoteSessionWireTest, PostResetAfterSendingIsNotRepeated) {
  // The peer takes the request and then hangs up. A GET in the same case is sent four times; here
  // the server may already have used the token, so one request is all that is allowed.
  ScriptedPeer peer({ScriptedAnswer().hangingUp().repeated()}, leaf_);
  std::optional<PlatformError> error;
  session_->synchronousFetchData(peer.url("/redeem"), 1, 0, std::string("POST"),
                                 std::string("token=1"), {}, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), UrlErrorCode::kNetworkConnectionLost);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "token=1");

  // A POST that never reached a server (nothing listens) is tried again:
  // each attempt fails to connect.
  const int closed = ZVT::platform::testing::closedLoopbackPort();
  ::testing::internal::CaptureStderr();
  session_->synchronousFetchData("https://127.0.0.1:" + std::to_string(closed) + "/redeem", 1, 0,
                                 std::string("POST"), std::string("token=1"), {}, &error);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error);
  // With no listener the attempts cannot be counted, so only the error is checked. It also shows
  // that the new code replaced the lost connection left in `error` by the first half of the test.
  EXPECT_EQ(error->code(), UrlErrorCode::kCannotConnectToHost);
}

// --- Downloads -----------------------------------------------------------------------

TEST_F(RemoteSessionWireTest, DownloadReportsProgressAddressAndRemovesItsFile) {
  // The rate limit spreads the 300 KiB over time, so the body arrives in several pieces and the
  // progress reports can be compared with each other.
  NginxPeer nginx(nginxOptions("location /slow { limit_rate 256k; }"));
  const std::string content = bytesOfLength(300 * 1024);
  ASSERT_TRUE(nginx.writeFile("slow/client.zip", content));
  ASSERT_TRUE(session_->startDownload(nginx.url("/slow/client.zip"), "client"));
  ASSERT_TRUE(handler_->waitForEnd());
  handler_->locked([&] {
    EXPECT_TRUE(handler_->errors.empty());
    ASSERT_EQ(handler_->finishedContents.size(), 1u);
    EXPECT_TRUE(handler_->finishedContents[0] == content);
    ASSERT_FALSE(handler_->writes.empty());
    EXPECT_GT(handler_->writes.size(), 2u);
    int64_t sum = 0;
    // Each total must equal the sum of the pieces up to then, so a piece that is skipped, doubled
    // or reported out of order shows at once. The expected length stays the same throughout.
    for (const auto& w : handler_->writes) {
      sum += w.now;
      EXPECT_EQ(w.total, sum);
      EXPECT_EQ(w.expected, static_cast<int64_t>(content.size()));
    }
    EXPECT_EQ(sum, static_cast<int64_t>(content.size()));
    // Exactly one report, although the body came in many pieces. It is read as soon as the
    // download has finished, so the address has to be reported before the finish.
    EXPECT_EQ(handler_->addresses, std::vector<std::string>{"127.0.0.1"});
    // Owner-only, in the session's private folder; gone after the callback.
    const std::string location = handler_->finishedLocations[0];
    EXPECT_EQ(fs::path(location).parent_path(), session_->foregroundSession()->privateFolder());
  });
  // Gone once the callback has returned.
  const std::string location = handler_->locked([&] { return handler_->finishedLocations[0]; });
  // Polled, because the callback wakes this thread before it returns and the session removes the
  // file only after that.
  EXPECT_TRUE(ZVT::test::eventually([&] { return !fs::exists(location); }, kWaitMs / 1000.0));
  EXPECT_TRUE(
      ZVT::test::eventually([&] { return filesUnderWorkingFolder().empty(); }, kWaitMs / 1000.0));
}

TEST_F(RemoteSessionWireTest, DownloadErrorStatusesNeverFinish) {
  // The "=" makes the rule match this one path. /missing.zip is never written, so nginx answers
  // 404, which stands for the statuses other than 403.
  NginxPeer nginx(nginxOptions("location = /refused.zip { return 403; }"));
  const struct {
    const char* path;
    long code;
  } cases[] = {{"/refused.zip", -1000}, {"/missing.zip", -1011}};
  for (const auto& c : cases) {
    // A new handler for each case: waitForEnd would return at once on the error recorded by the
    // case before.
    auto handler = std::make_shared<RecordingHandler>();
    session_->setResponseHandler(handler);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(session_->startDownload(nginx.url(c.path), "client"));
    ASSERT_TRUE(handler->waitForEnd());
    const std::string log = ::testing::internal::GetCapturedStderr();
    handler->locked([&] {
      ASSERT_EQ(handler->errors.size(), 1u) << c.path;
      EXPECT_EQ(handler->errors[0].domain(), "NSURLErrorDomain");
      EXPECT_EQ(handler->errors[0].code(), c.code) << c.path;
      EXPECT_TRUE(handler->finishedContents.empty()) << c.path;
      // The body of an error page is not reported as progress either, so an interface showing
      // bytes does not move for a refused download.
      EXPECT_TRUE(handler->writes.empty()) << c.path;
    });
    EXPECT_NE(log.find("Task client got respsonse <HttpUrlResponse>"), std::string::npos) << log;
    // The synchronous form hands back the same error and no file.
    std::optional<PlatformError> error;
    EXPECT_EQ(session_->synchronousDownload(nginx.url(c.path), &error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
  }
  EXPECT_TRUE(filesUnderWorkingFolder().empty());
}

TEST_F(RemoteSessionWireTest, SynchronousDownloadKeepsItsFile) {
  NginxPeer nginx(nginxOptions(""));
  ASSERT_TRUE(nginx.writeFile("a.zip", "archive bytes"));
  std::optional<PlatformError> error;
  const auto location = session_->synchronousDownload(nginx.url("/a.zip"), &error);
  // Without a handler's callback there is no moment after which the file is removed: it is still
  // there after the return and belongs to the caller.
  ASSERT_TRUE(location);
  EXPECT_FALSE(error);
  EXPECT_EQ(readTextFile(*location), "archive bytes");
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(location->c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.permissions, 0600u);
}

TEST_F(RemoteSessionWireTest, AnEndedSessionTakesItsFolderOfDownloadsAlong) {
  NginxPeer nginx(nginxOptions(""));
  ASSERT_TRUE(nginx.writeFile("a.zip", "archive bytes"));
  std::optional<PlatformError> error;
  const auto location = session_->synchronousDownload(nginx.url("/a.zip"), &error);
  ASSERT_TRUE(location);
  // Both are fetched before the cancel: once the session has ended, privateFolder answers an empty
  // string and the path could no longer be checked.
  const std::shared_ptr<UrlSession> foreground = session_->foregroundSession();
  const std::string folder = foreground->privateFolder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(std::filesystem::exists(folder));
  // The object lives on, as it does in a process that ends at once.
  session_->cancel();
  // The folder is removed as the session's thread ends, so the checks below hold only after this
  // wait.
  ASSERT_TRUE(foreground->waitUntilInvalidated(10000));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(foreground->privateFolder(), "");
}

// What ended runs left goes, what a living session or another product may
// still use stays, and the part of the version fetched is kept and counted.
TEST_F(RemoteSessionWireTest, LeftoverDownloadsGoAndWhatMayStillBeUsedStays) {
  namespace fs = std::filesystem;
  const std::string working = working_.path();
  const auto write = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is closed and complete when the statement ends.
    std::ofstream(path, std::ios::binary) << text;
  };
  // This process's living session, with a download in its folder.
  const std::string living = session_->foregroundSession()->privateFolder();
  ASSERT_FALSE(living.empty());
  write(living + "/download-1-00000001.tmp", "being written");
  // A session's folder whose lock nobody holds any more, and folders of
  // sessions from before the lock: one just made, one an hour old.
  const std::string ended = working + "/RemoteSession-00000000000000e1";
  // The lock file exists but no process holds it. The lock decides and not the file's presence, so
  // this folder goes although it was made just now.
  write(ended + "/session.lock", "");
  write(ended + "/download-2-00000002.tmp.kept", std::string(1000, 'x'));
  // Without a lock file there is no telling whether a session still lives, so age decides: the
  // fresh folder stays and the one from an hour ago goes.
  const std::string young = working + "/RemoteSession-00000000000000e2";
  write(young + "/download-3-00000003.tmp", "new");
  const std::string old = working + "/RemoteSession-00000000000000e3";
  write(old + "/download-4-00000004.tmp", "old");
  // Set after the file was written, since creating an entry updates the folder's own time and
  // would make it look new again.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));

  const std::string parts = working + "/" + RemoteSession::kBackgroundSessionIdentifier;
  const std::string cdn = "https://cdn.test/mac/";
  // Writes a part of the given size and, unless the address is empty, the validators that name
  // where it came from.
  const auto part = [&](const std::string& name, const std::string& url, size_t bytes) {
    write(parts + "/" + name + ".part", std::string(bytes, 'p'));
    if (!url.empty())
      write(parts + "/" + name + ".part.validators",
            "url " + url + "\netag \"e1\"\nlast-modified \n");
  };
  // One part for each rule: the version to keep, an older one of the same product, another product
  // whose address ends differently, a part without validators, and below them validators without a
  // part.
  part("version-new", cdn + "version-new-ZorvatPlayer.zip", 4321);
  part("version-old", cdn + "version-old-ZorvatPlayer.zip", 1234);
  part("version-vantry", cdn + "version-vantry-ZorvatVantryApp.zip", 99);
  part("version-lost", "", 10);
  write(parts + "/version-gone.part.validators", "url " + cdn + "version-gone-ZorvatPlayer.zip\n");

  // The result is the size of the kept part alone, 4321; the bytes of parts removed or left for
  // another product are not counted.
  EXPECT_EQ(session_->removeLeftoverDownloads("version-new", cdn + "version-new-ZorvatPlayer.zip",
                                              "-ZorvatPlayer.zip"),
            4321);
  const struct {
    std::string path;
    bool stays;
  } expected[] = {
      {living + "/download-1-00000001.tmp", true},
      {ended, false},
      {young, true},
      {old, false},
      {parts + "/version-new.part", true},
      {parts + "/version-new.part.validators", true},
      {parts + "/version-old.part", false},
      {parts + "/version-old.part.validators", false},
      {parts + "/version-vantry.part", true},
      {parts + "/version-vantry.part.validators", true},
      {parts + "/version-lost.part", false},
      {parts + "/version-gone.part.validators", false},
  };
  for (const auto& e : expected) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
  // A part answered from another URL is kept but not gone on from.
  EXPECT_EQ(session_->removeLeftoverDownloads(
                "version-new", cdn + "other/version-new-ZorvatPlayer.zip", "-ZorvatPlayer.zip"),
            0);
  EXPECT_TRUE(fs::exists(parts + "/version-new.part"));
}

TEST_F(RemoteSessionWireTest, AnAnswerWithoutEndIsCutAtItsLimit) {
  // A service answering 65 MiB where a few kilobytes are due: the fetch
  // ends with an error instead of holding it all.
  NginxPeer nginx(nginxOptions(""));
  {
    std::filesystem::path big = std::filesystem::path(nginx.root()) / "settings.json";
    std::ofstream(big).close();
    // Sets the length without writing the bytes. 65 << 20 is 68157440, one MiB more than the
    // 67108864 the check below allows.
    std::filesystem::resize_file(big, (size_t{65} << 20));
  }
  std::optional<PlatformError> error;
  const std::string body =
      session_->synchronousFetchData(nginx.url("/settings.json"), 1, 30, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), UrlErrorCode::kDataLengthExceedsMaximum);
  // The body received so far may be handed back along with the error, but no more than the limit
  // of it.
  EXPECT_LE(body.size(), size_t{64} << 20);
  // An answer within the limit is kept whole.
  ASSERT_TRUE(nginx.writeFile("small.json", std::string(100000, 'x')));
  error.reset();
  EXPECT_EQ(session_->synchronousFetchData(nginx.url("/small.json"), 1, 30, &error).size(),
            100000u);
  EXPECT_FALSE(error);
}

TEST_F(RemoteSessionWireTest, OnlyVerifiedHttpsIsSpoken) {
  // Given no certificate, this peer speaks plain HTTP. It is also the target of the redirect, so
  // its empty list of requests at the end covers both ways of reaching it.
  ScriptedPeer plain({ScriptedAnswer(200, "clear").repeated()});
  ScriptedPeer redirecting({ScriptedAnswer(302).header("Location", plain.url("/x")).repeated()},
                           leaf_);
  // A certificate authority the session does not trust: the handshake with this peer works only
  // for a client that skips the check.
  TestCertificates other("Other CA");
  ScriptedPeer stranger({ScriptedAnswer(200, "x").repeated()}, other.makeLeaf("stranger"));
  const struct {
    std::string url;
    long code;
  } cases[] = {
      {plain.url("/x"), -1022}, {redirecting.url("/r"), -1022}, {stranger.url("/x"), -1202}};
  for (const auto& c : cases) {
    auto handler = std::make_shared<RecordingHandler>();
    session_->setResponseHandler(handler);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(session_->startDownload(c.url, "settings"));
    // The result is kept until the capture has been closed. An ASSERT in between would leave the
    // test with the capture open, and the next CaptureStderr would fail.
    const bool ended = handler->waitForEnd();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << c.url << "\n" << log;
    handler->locked([&] {
      ASSERT_EQ(handler->errors.size(), 1u) << c.url << "\n" << log;
      EXPECT_EQ(handler->errors[0].code(), c.code) << c.url << "\n" << log;
    });
  }
  EXPECT_TRUE(plain.requests().empty());
  // The redirect itself is fetched once over TLS; following it is what fails.
  EXPECT_EQ(redirecting.requests().size(), 1u);
  // The certificate is refused during the handshake, before a request is sent.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(RemoteSessionWireTest, CancelEndsRunningDownloads) {
  // 4 MiB at 64 KiB a second takes about 64 seconds, far longer than the waits, so the download
  // cannot finish before it is cancelled.
  NginxPeer nginx(nginxOptions("location /slow { limit_rate 64k; }"));
  ASSERT_TRUE(nginx.writeFile("slow/big.zip", bytesOfLength(4 << 20)));
  const SessionTaskPtr task = session_->startDownload(nginx.url("/slow/big.zip"), "big");
  ASSERT_TRUE(task);
  // Waits for the first bytes, so that the cancel meets a running transfer and not one still
  // waiting to start.
  ASSERT_TRUE(handler_->waitFor([&] { return !handler_->writes.empty(); }));
  ::testing::internal::CaptureStderr();
  session_->cancel();
  ASSERT_TRUE(handler_->waitForEnd());
  ::testing::internal::GetCapturedStderr();
  handler_->locked([&] {
    ASSERT_EQ(handler_->errors.size(), 1u);
    EXPECT_EQ(handler_->errors[0].code(), UrlErrorCode::kCancelled);
    EXPECT_TRUE(handler_->finishedContents.empty());
  });
  // Completed means only that the task is over; that it was cancelled is told by the error.
  EXPECT_EQ(task->state(), SessionTask::State::kCompleted);
  EXPECT_TRUE(session_->foregroundSession()->waitUntilInvalidated(kWaitMs));
  // After cancel the foreground session is invalid for good: a later start answers null instead of
  // a task that never runs.
  EXPECT_EQ(session_->startDownload(nginx.url("/slow/big.zip"), "again"), nullptr);
  EXPECT_TRUE(filesUnderWorkingFolder().empty());
}

TEST_F(RemoteSessionWireTest, DelegateDrivenDataTask) {
  ScriptedPeer peer({ScriptedAnswer(200, "piece of body")}, leaf_);
  ASSERT_TRUE(session_->startDataRequest(peer.url("/d"), std::nullopt, std::nullopt, "data"));
  // The address is the last thing waited for, and the body is checked right after it, so for data
  // tasks it must be reported once the whole body has been delivered.
  ASSERT_TRUE(handler_->waitFor([&] { return !handler_->addresses.empty(); }));
  handler_->locked([&] {
    EXPECT_EQ(handler_->responses, std::vector<long>{200});
    EXPECT_EQ(handler_->received, "piece of body");
    EXPECT_TRUE(handler_->errors.empty());
  });
}

// --- Background downloads ------------------------------------------------------------

class BackgroundDownloadTest : public RemoteSessionWireTest {
 protected:
  std::string partsFolder() const {
    return working_.path() + "/" + RemoteSession::kBackgroundSessionIdentifier;
  }
  // The body's first half with the whole length announced, then the
  // connection closed: a cut transfer.
  static ScriptedAnswer cutAnswer(const std::string& body, const std::string& etag) {
    return ScriptedAnswer(200, body.substr(0, body.size() / 2))
        .header("Content-Length", std::to_string(body.size()))
        .header("ETag", etag)
        .header("Connection", "close");
  }
  static ScriptedAnswer restAnswer(const std::string& body, const std::string& etag) {
    // The same rounding down as in cutAnswer, so the halves meet without a gap. For 204807 bytes
    // the cut ends after 102403 and this answer announces "bytes 102403-204806/204807": the end is
    // inclusive, the length is not.
    const size_t half = body.size() / 2;
    return ScriptedAnswer(206, body.substr(half))
        .header("Content-Range", "bytes " + std::to_string(half) + "-" +
                                     std::to_string(body.size() - 1) + "/" +
                                     std::to_string(body.size()))
        .header("ETag", etag);
  }
  // Runs one background download; the finished file is copied to `copy`.
  void download(const std::string& url, const std::string& copy) {
    auto handler = std::make_shared<CopyingHandler>(copy);
    session_->setResponseHandler(handler);
    // startDownloadInBackground uses the background session that exists, so it has to be made
    // first.
    session_->getBackgroundSession();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(session_->startDownloadInBackground(url, "client-1.2.zip"));
    const bool ended = handler->waitForEnd();
    log_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    handler->locked([&] {
      // The message reads errors[0] only when the assertion fails, which is when there is one.
      ASSERT_TRUE(handler->errors.empty()) << handler->errors[0].describe() << log_;
      ASSERT_EQ(handler->finishedLocations.size(), 1u);
      // A background download finishes in its part file, named after the description, and not in a
      // private folder: the name must be the same in a later run for the part to be found.
      EXPECT_EQ(handler->finishedLocations[0], partsFolder() + "/client-1.2.zip.part");
    });
  }

  class CopyingHandler : public RecordingHandler {
   public:
    explicit CopyingHandler(std::string copy) : copy_(std::move(copy)) {}
    void didFinishDownloadingTo(const std::string& location, const SessionTaskPtr& task) override {
      std::error_code ec;
      // Copied before the base class records the finish, because that wakes the test, which reads
      // the copy at once. A failed copy throws nothing into the session's thread and shows up as
      // wrong content.
      fs::copy_file(location, copy_, fs::copy_options::overwrite_existing, ec);
      RecordingHandler::didFinishDownloadingTo(location, task);
    }

   private:
    std::string copy_;
  };

  // What the last download logged, kept for the messages of failed checks.
  std::string log_;
};

TEST_F(BackgroundDownloadTest, CutBodyResumesWithRangeAndMatches) {
  // An odd length makes the two halves differ by one byte, so a mistake in the offset changes the
  // result.
  const std::string body = bytesOfLength(200 * 1024 + 7);
  ASSERT_TRUE(writeTextFile(working_.child("original"), body));
  ScriptedPeer peer({cutAnswer(body, "\"v1\""), restAnswer(body, "\"v1\"")}, leaf_);
  download(peer.url("/client.zip"), working_.child("copy"));
  EXPECT_EQ(sha256Of(working_.child("copy")), sha256Of(working_.child("original")));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].hasHeader("Range"));
  // 204807 / 2 is 102403, the number of bytes already stored and so the offset of the first one
  // missing: "bytes=102403-".
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(body.size() / 2) + "-");
  // Ties the range to the content the part came from: a server whose file has changed sends it
  // whole instead of a rest that would not fit.
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  // The background session speaks with the installer's own User-Agent,
  // whatever the foreground session was given.
  for (const auto& request : requests)
    EXPECT_EQ(request.header("User-Agent"), MacUtil::getUserAgentName());
  // The part and its validators are gone once the handler is done.
  EXPECT_TRUE(ZVT::test::eventually([&] { return fs::is_empty(partsFolder()); }, kWaitMs / 1000.0));
}

TEST_F(BackgroundDownloadTest, ChangedContentRestartsWhole) {
  const std::string before = bytesOfLength(64 * 1024);
  const std::string after = "the new version, whole";
  // The second answer is a 200 with another ETag. Its 22 bytes must replace the 32768 already
  // stored; appending them, or leaving a longer tail behind, would fail the comparison.
  ScriptedPeer peer(
      {cutAnswer(before, "\"v1\""), ScriptedAnswer(200, after).header("ETag", "\"v2\"")}, leaf_);
  download(peer.url("/client.zip"), working_.child("copy"));
  EXPECT_EQ(readTextFile(working_.child("copy")), after);
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1].header("If-Range"), "\"v1\"");
}

TEST_F(BackgroundDownloadTest, RefusedRangeStartsOver) {
  const std::string body = bytesOfLength(8192);
  // A 416 says that the range asked for does not exist, so the stored half is of no use. The third
  // request must then ask for the whole file, or the download would be refused again and again.
  ScriptedPeer peer(
      {cutAnswer(body, "\"v1\""), ScriptedAnswer(416, "").header("Content-Range", "bytes */10"),
       ScriptedAnswer(200, body).header("ETag", "\"v1\"")},
      leaf_);
  download(peer.url("/client.zip"), working_.child("copy"));
  EXPECT_TRUE(readTextFile(working_.child("copy")) == body);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].hasHeader("Range"));
  EXPECT_FALSE(requests[2].hasHeader("Range"));
}

TEST_F(BackgroundDownloadTest, CutTransfersResumeThreeTimesInARow) {
  const std::string body = bytesOfLength(4096);
  // The peer repeats the cut answer without end, so the 4 requests counted below are the session's
  // own limit: the first and three resumed ones.
  ScriptedPeer peer({cutAnswer(body, "\"v1\"").repeated()}, leaf_);
  auto handler = std::make_shared<RecordingHandler>();
  session_->setResponseHandler(handler);
  session_->getBackgroundSession();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(session_->startDownloadInBackground(peer.url("/c.zip"), "c.zip"));
  ASSERT_TRUE(handler->waitForEnd());
  ::testing::internal::GetCapturedStderr();
  handler->locked([&] {
    ASSERT_EQ(handler->errors.size(), 1u);
    EXPECT_EQ(handler->errors[0].code(), UrlErrorCode::kNetworkConnectionLost);
  });
  EXPECT_EQ(peer.requests().size(), 4u);
  // The part stays for a later run.
  EXPECT_TRUE(fs::exists(partsFolder() + "/c.zip.part"));
}

TEST_F(BackgroundDownloadTest, PartOfAnEndedRunResumes) {
  const std::string body = bytesOfLength(100 * 1024 + 1);
  ASSERT_TRUE(writeTextFile(working_.child("original"), body));
  // The first run's resumed request hangs; the run ends before it answers.
  ScriptedPeer peer({cutAnswer(body, "\"v1\""), ScriptedAnswer(200, "late").delay(30000),
                     restAnswer(body, "\"v1\"")},
                    leaf_);
  {
    session_->getBackgroundSession();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(session_->startDownloadInBackground(peer.url("/client.zip"), "client-1.2.zip"));
    // The second request is the resumed one, so by now the first half has been stored and the
    // session waits for an answer that comes only after 30 seconds.
    ASSERT_TRUE(peer.waitForRequests(2, kWaitMs));
    ::testing::internal::GetCapturedStderr();
    const auto background = session_->backgroundSession();
    background->invalidateAndCancel();
    // The old session's thread must have ended before a new session works on the same part.
    ASSERT_TRUE(background->waitUntilInvalidated(kWaitMs));
  }
  // The new session shares nothing with the old one but the working folder, which is how a later
  // run of the program finds the part.
  session_ = RemoteSession::newRemoteSession("ua", RemoteSession::kEphemeral, working_.path());
  download(peer.url("/client.zip"), working_.child("copy"));
  EXPECT_EQ(sha256Of(working_.child("copy")), sha256Of(working_.child("original")));
  ASSERT_EQ(peer.requests().size(), 3u);
  // 102401 / 2 is 51200. The new session asks for the rest from there instead of starting at 0.
  EXPECT_EQ(peer.requests()[2].header("Range"), "bytes=" + std::to_string(body.size() / 2) + "-");
}

TEST_F(BackgroundDownloadTest, DescriptionStaysInsideThePartsFolder) {
  ScriptedPeer peer({ScriptedAnswer(200, "x").header("ETag", "\"e\"")}, leaf_);
  auto handler = std::make_shared<RecordingHandler>();
  session_->setResponseHandler(handler);
  session_->getBackgroundSession();
  // The description becomes a file name, so one with path separators and parent steps must still
  // end up directly in the parts folder.
  ASSERT_TRUE(session_->startDownloadInBackground(peer.url("/x"), "../../escape"));
  ASSERT_TRUE(handler->waitForEnd());
  handler->locked([&] {
    ASSERT_EQ(handler->finishedLocations.size(), 1u);
    EXPECT_EQ(fs::path(handler->finishedLocations[0]).parent_path(), partsFolder());
  });
  EXPECT_FALSE(fs::exists(working_.path() + "/escape.part"));
}

}  // namespace
