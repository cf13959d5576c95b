/*
 * Checks the client's back-end entry points, its transfer limits and its accessors. The
 * entry-point tests run driveAll over a Host whose transport writes each call down as text, then
 * compare the list, or its length, with what was sent in. The limit tests override flags and read
 * the derived numbers again. The accessor tests use a running HttpClient: the fixture swaps in a
 * scripted transport and request before any client is made, and stops the client before putting
 * the real ones back.
 */
#include "net/http/client/http_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "net/http/client/http_facade.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/http/client/http_client.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/request/http_request_observer.h"

namespace ZVT {
namespace {

// The transport interface is the client's seam for its engine: this one
// writes down what it was asked and whether the client lock was held.
class RecordingTransport final : public HttpTransport {
 public:
  // The lock state goes into the text, so an entry point that let go of the client lock before
  // forwarding would leave a plain "perform" and fail the comparison.
  void perform(ClientLock& lock) override {
    calls.push_back(lock.owns() ? "perform+lock" : "perform");
  }
  void poll(ClientLock& lock, int64_t timeoutMs) override {
    calls.push_back("poll " + std::to_string(timeoutMs) + (lock.owns() ? "+lock" : ""));
  }
  void wakeup() override { calls.push_back("wakeup"); }
  void networkChanged() override { calls.push_back("networkChanged"); }
  void setAckPacingRate(uint64_t rate) override {
    calls.push_back("pacing " + std::to_string(rate));
  }
  void reportOpenConnections() override { calls.push_back("report"); }

  std::vector<std::string> calls;
};

// Only getTransport matters to the entry points under test; it hands out whatever the test stored,
// null included. The other overrides give fixed answers to satisfy the interface.
class Host final : public HttpTransportHost {
 public:
  std::shared_ptr<HttpTransport> getTransport() override { return transport; }
  bool isShuttingDown() const override { return false; }
  bool isDestroyed() const override { return false; }
  void onTransferDone(const std::shared_ptr<HttpRequest>&, HttpError) override {}
  void onStreamingData(HttpRequest&, std::string, bool) override {}
  void notifyWake() override {}
  std::pair<std::string, uint16_t> getProxy() override { return {}; }
  bool replaceUrl(const std::string&, std::string&) override { return false; }
  HttpClientStats& getStatistics() override { return *statistics; }
  void destroyAtExit() override {}

  std::shared_ptr<HttpTransport> transport;
  HttpClientStats* statistics = nullptr;
};

// Calls the five entry points once each in a fixed order. The arguments 25 and 125000 come back in
// the recorded strings, so a changed value here needs the same change in the expected list.
void driveAll(Host& host) {
  TVQ::Mutex mutex("BackendTestGuard");
  // Performing and polling require the client lock on entry; the "+lock" endings expected below
  // depend on this one being held throughout.
  HttpTransport::ClientLock lock(mutex);
  HttpBackend::performTransfers(lock, host);
  HttpBackend::pollTransfers(lock, host, 25);
  HttpBackend::wakeTransport(host);
  HttpBackend::onNetworkChanged(host);
  HttpBackend::setAckPacingRate(host, 125000);
}

TEST(HttpBackend, EveryEntryPointReachesTheTransport) {
  auto transport = std::make_shared<RecordingTransport>();
  Host host;
  host.transport = transport;
  EXPECT_TRUE(HttpBackend::usesCurlBackend());
  EXPECT_TRUE(HttpBackend::usesDefaultBackend());
  EXPECT_TRUE(HttpBackend::isBackendReady());
  driveAll(host);
  // Comparing whole vectors checks the order and the absence of extra calls as well as the
  // arguments.
  const std::vector<std::string> expected = {"perform+lock", "poll 25+lock", "wakeup",
                                             "networkChanged", "pacing 125000"};
  EXPECT_EQ(transport->calls, expected);
}

// The transport pointer stays null, so the test passes by getting through all five calls without a
// crash.
TEST(HttpBackend, WithoutTransportNothingHappens) {
  Host host;  // a client whose transport is gone
  driveAll(host);
  SUCCEED();
}

TEST(HttpBackend, SecondaryRequestStillUsesTheTransport) {
  // The debug switch asks for an implementation this platform has not.
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag secondary(DFFlag::DebugHttpRequestSecondaryImpl, true);
  EXPECT_FALSE(HttpBackend::usesSecondaryBackend());
  EXPECT_TRUE(HttpBackend::usesCurlBackend());
  auto transport = std::make_shared<RecordingTransport>();
  Host host;
  host.transport = transport;
  driveAll(host);
  // One record for each call in driveAll: the flag diverted none of them.
  EXPECT_EQ(transport->calls.size(), 5u);
}

// The defaults give 2 x 16 = 32 and 4 x 16 = 64. With 6 handles the same factors give 12 and 24,
// while raising the internal allowance to 3 moves the indefinite limit from 8 to 11, independently
// of the handle count.
TEST(HttpBackendLimits, FromTheHandleCount) {
  EXPECT_EQ(Http::getMaxCachedHandlesPerHost(), 16);
  EXPECT_EQ(Http::getActiveTransferLimit(), 32);
  EXPECT_EQ(Http::getExtendedActiveTransferLimit(), 64);
  EXPECT_EQ(Http::getMaxIndefiniteRequests(), 8);
  {
    FLog::testing::ScopedInt handles(FInt::HttpCurlMaxCachedHandlesPerHost, 6);
    FLog::testing::ScopedInt internal(DFInt::HttpClientMaxInternalIndefiniteRequests, 3);
    EXPECT_EQ(Http::getActiveTransferLimit(), 12);
    EXPECT_EQ(Http::getExtendedActiveTransferLimit(), 24);
    EXPECT_EQ(Http::getMaxIndefiniteRequests(), 11);
  }
  EXPECT_TRUE(Http::isNetworkAvailable());
}

// --- Accessors of the running client ------------------------------------------------

using testing::Answer;
using testing::ScriptRequest;
using testing::ScriptTransport;

// A failed ASSERT leaves only this function, so the caller carries on. It may run twice in one
// test, in the body and again in TearDown, so stopping must also succeed when no client is
// running.
void shutDownRunningClient() { ASSERT_TRUE(Http::stopClient(10000)) << "the client did not go"; }

class HttpBackendClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both setters return what was installed before, which TearDown needs to undo the change for
    // later tests.
    previousFactory_ = setHttpTransportFactory(&ScriptTransport::make);
    previousCreate_ = HttpRequest::setCreateFunction(&ScriptRequest::create);
  }
  void TearDown() override {
    // The client goes first, while its scripted transport and request functions are still in
    // place; only then are these dropped and replaced.
    shutDownRunningClient();
    ScriptTransport::current().reset();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
};

TEST_F(HttpBackendClient, FlushReportsNeverMakesAClient) {
  shutDownRunningClient();
  Http::flushReports();
  // The check uses tryGet because get would itself bring a client into being.
  EXPECT_FALSE(HttpClient::tryGet()) << "flushReports made a client";
  EXPECT_FALSE(Http::isClientThread());
}

TEST_F(HttpBackendClient, AccessorsActOnTheRunningClient) {
  // This handle is a local of the test body, so it is gone before TearDown asks the client to
  // stop.
  SubsystemHandle<HttpClient> client = HttpClient::get();
  ASSERT_TRUE(client);
  EXPECT_EQ(Http::getThreadPool(), client->getThreadPool());
  EXPECT_NE(Http::getThreadPool(), nullptr);
  // Addresses are compared: the accessor must give the client's own store, not a copy.
  EXPECT_EQ(Http::getStatistics(), &client->getStatistics());

  EXPECT_EQ(Http::getRequestObserver(), nullptr);
  auto observer = std::make_shared<HttpRequestObserver>();
  Http::setRequestObserver(observer);
  EXPECT_EQ(Http::getRequestObserver(), observer);
  EXPECT_EQ(client->getRequestObserver(), observer);
  Http::setRequestObserver(nullptr);

  // Set before the request is sent, so that its answer is already decided; 201 is distinct enough
  // to be recognised in the completed info.
  ScriptTransport::current()->setResponder([](const std::string&, const HttpRequest&) {
    return Answer{201, "", "made"};
  });
  // Declared before the connection, and so destroyed after it, because the slot refers to it. A
  // promise takes one value only, so a second completed request during the test would throw in the
  // slot.
  std::promise<HttpCompletedRequestInfo> completed;
  Signals::ScopedConnection connection = Http::connectToClientSignal(
      [&completed](const HttpCompletedRequestInfo& info) { completed.set_value(info); });
  std::promise<bool> onClientThread;
  auto request = ScriptRequest::create(0);
  request->setUrl("https://www.zorvat.com/v1/made");
  request->setMethodPost();
  HttpClient::sendRequest(request, [&onClientThread](HttpError, HttpResponse&) {
    onClientThread.set_value(Http::isClientThread());
  });
  auto info = completed.get_future();
  // The bounded wait turns a lost signal into a failure; calling get at once would hang instead.
  ASSERT_EQ(info.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const HttpCompletedRequestInfo got = info.get();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.status, 201);
  auto thread = onClientThread.get_future();
  ASSERT_EQ(thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(thread.get()) << "callbacks run on the client's workers";
  // The counterpart to the callback's answer: the test's own thread does not belong to the client.
  EXPECT_FALSE(Http::isClientThread());
}

}  // namespace
}  // namespace ZVT
