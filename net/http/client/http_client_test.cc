/*
 * Drives an HTTP client against a scripted back end, so that sending, queueing, redirects,
 * retries, cookies, caching, statistics and shutdown can be checked without a network. A fixture
 * installs the scripted transport and request factories before a client is made; a test then sets
 * a responder that turns a URL into an answer, sends requests, and compares what the callbacks saw
 * with what the transport recorded. Callbacks run on other threads, so results pass through
 * mutexes or atomics, and tests wait for completion before reading them. One fixture owns a
 * private client, a derived one adds a file-backed cache, and another uses the process-wide
 * client. Checks on values computed once per process run in child processes that report through
 * their exit code.
 */
#include "base/runtime/string_util.h"
#include "net/http/client/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/time.h"
#include "base/tasks/thread_pool.h"
#include "analytics/download_bandwidth_tracker.h"
#include "net/cache/cache_entry.h"
#include "net/cache/http_cache_async_writer.h"
#include "net/cache/http_cache_key.h"
#include "net/cache/cookie.h"
#include "net/cache/cookie_jar.h"
#include "net/http/request/context_headers.h"
#include "net/http/request/header_text.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/client/running_client_test_util.h"
#include "net/http/client/http_cookie_access.h"
#include "net/http/stats/http_network_probe.h"
#include "net/http/request/http_request_observer.h"
#include "net/http/request/http_retry_manager.h"
#include "net/http/request/http_stats_reporter.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/base_url_test_util.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/file_cache.h"
#include "platform/eventually_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using testing::Answer;
using testing::ScriptRequest;
using testing::ScriptTransport;

// Tests append a query or a path to this URL, so that a responder can tell the requests apart
// while they still share one host and its limit.
constexpr char kPlatform[] = "https://apis.zorvat.com/v1/items";
// The host part of kPlatform, and the key under which the transport is asked for its transfers in
// flight. The two constants have to be changed together.
constexpr char kPlatformHost[] = "apis.zorvat.com";

using test::eventually;

// What one request's callbacks saw.
struct Outcome {
  // Guards the fields below, which the callback writes on another thread. Tests that read a field
  // without it do so after the request has completed.
  std::mutex mutex;
  // A count rather than a flag, so that a second completion of the same request shows up as 2.
  int calls = 0;
  // Starts as Unknown, a value no test here expects, so a check on the error fails if the callback
  // never ran.
  HttpError error = HttpError::Unknown;
  int32_t status = -1;
  std::string body;
  int32_t redirects = 0;
  bool localAnswer = false;
  bool fromCache = false;
  // The time in seconds at which the callback ran. Tests subtract the time of sending to check a
  // delay.
  double at = 0;
  // The request's state as read inside the callback, which the test could not observe from outside
  // once the request has moved on.
  uint32_t stateSeenByCallback = 0;
  // Takes the mutex that the callback holds for its whole run. A count of 1 returned here
  // therefore means that the other fields of that run are written too.
  int count() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

// Gives a test a client of its own on a scripted transport. A test may destroy or replace client_
// itself, as long as transport_ is fetched again for a new client.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timers (the send-with-retry chain) and the flag-dependent paths run
    // only once the flags are loaded.
    Flag::setFlagsLoaded();
    // Both factories go in before the client is made, because the client gets its transport
    // through them. The previous ones are kept for TearDown.
    previousFactory_ = setHttpTransportFactory(&ScriptTransport::make);
    previousCreate_ = HttpRequest::setCreateFunction(&ScriptRequest::create);
    // cacheStore_ must have its final value by now. A derived fixture sets it in its constructor,
    // which runs before SetUp.
    client_ = std::make_unique<HttpClient>(cacheStore_);
    // Constructing the client is expected to have made the transport already. Without it no test
    // could set a responder, hence the fatal assertion below.
    transport_ = ScriptTransport::current();
    ASSERT_TRUE(transport_);
  }
  // Undoes SetUp in reverse: the client goes while the scripted factories are still in place, and
  // the previous factories come back last.
  void TearDown() override {
    client_.reset();
    // Drops the reference held by ScriptTransport itself. The fixture's transport_ keeps the
    // object alive until the fixture is destroyed.
    ScriptTransport::current().reset();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  // Makes an unsent request in context 0. It calls the scripted factory directly, so a test that
  // installs its own create function does not see these requests there.
  static std::shared_ptr<HttpRequest> request(const std::string& url,
                                              const std::string& method = "GET") {
    std::shared_ptr<HttpRequest> made = ScriptRequest::create(0);
    made->setUrl(StringSlice(url));
    made->setMethod(StringSlice(method));
    return made;
  }

  // Sends through client_ and records the completion in an Outcome that the callback co-owns, so a
  // late callback still has somewhere to write. The callback also holds the request, which lets a
  // test ignore the returned Outcome.
  std::shared_ptr<Outcome> send(const std::shared_ptr<HttpRequest>& req) {
    auto outcome = std::make_shared<Outcome>();
    client_->send(req, [outcome, req](HttpError error, HttpResponse& response) {
      std::lock_guard<std::mutex> hold(outcome->mutex);
      ++outcome->calls;
      outcome->error = error;
      outcome->status = response.status;
      // Copied into a string, so that the test can read the body after the callback has returned.
      outcome->body = std::string(response.getBody());
      outcome->redirects = response.getRedirectCount();
      outcome->localAnswer = response.localAnswer;
      outcome->fromCache = response.fromCache;
      outcome->at = Time::now();
      // Read while the callback is still running, to show which state a request is in at that
      // point.
      outcome->stateSeenByCallback = req->getState();
    });
    return outcome;
  }

  // Replaces the answer script for transfers that start from now on. Tests swap it between rounds,
  // after the requests of the previous round have completed.
  void respond(ScriptTransport::Responder responder) {
    transport_->setResponder(std::move(responder));
  }
  // The back end sits inside each start (the client mutex released),
  // saying so in `entered`, until `release` is set; then answers 200.
  void holdStartsUntil(std::atomic<bool>& entered, std::atomic<bool>& release) {
    // Both atomics are captured by reference and have to outlive the transfer, so a test declares
    // them before it sends and waits for the request before it returns.
    respond([&entered, &release](const std::string&, const HttpRequest&) {
      entered = true;
      // Bounded, so that a test which fails before setting `release` cannot leave the starting
      // thread stuck for good.
      eventually([&] { return release.load(); }, 3.0);
      // The last field is the answer's delay, and -1 leaves the transfer open. The request can
      // then finish only through the abort or the local response that the test supplied during the
      // start.
      return Answer{200, "", "", HttpError::OK, -1};
    });
  }

  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  // The content store the client's disk cache uses (null: the storage
  // subsystem's, which no test here reaches).
  ZvtStorage::StorageInterface* cacheStore_ = nullptr;
  // A pointer rather than a plain member, because TearDown needs to end the client before the
  // factories change and one test makes a second client.
  std::unique_ptr<HttpClient> client_;
  // A reference of the fixture's own, so that the transport's counters can still be read after the
  // client has been destroyed.
  std::shared_ptr<ScriptTransport> transport_;
};

// --- Sending, states, callbacks ---------------------------------------------------------

TEST_F(HttpClientTest, CompletesOnceWithTheAnswerAndNumbersRequestsFromZero) {
  // The answer has no delay field, so both transfers complete as soon as the transport gets to
  // them.
  respond([](const std::string&, const HttpRequest&) {
    return Answer{200, "Content-Type: text/plain\r\n", "hello"};
  });
  auto first = request(kPlatform);
  auto second = request(kPlatform);
  auto a = send(first);
  auto b = send(second);
  ASSERT_TRUE(client_->waitForRequest(first, 5000));
  ASSERT_TRUE(client_->waitForRequest(second, 5000));
  // Ids are numbered per client in the order of sending. SetUp made this client anew, so they
  // start at 0 whatever ran before.
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(second->id, 1u);
  EXPECT_EQ(a->count(), 1);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(a->error, HttpError::OK);
  // The callback runs while the request is completing; complete only after.
  EXPECT_EQ(a->stateSeenByCallback, HttpRequestState::Completing);
  EXPECT_EQ(first->getState(), HttpRequestState::Complete);
  EXPECT_EQ(client_->getActiveRequestCount(), 0u);
  // Leaves time for a wrong second callback to arrive before the counts are checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a->count(), 1);
  EXPECT_EQ(b->count(), 1);
}

TEST_F(HttpClientTest, StatesFollowTheLifeOfARequest) {
  // Turns the trace channel up for this scope, so that state changes are logged and the capture
  // below can collect them.
  const ScopedChannel trace(DFLog::HttpTrace, 6, 6);
  LogCapture log;
  respond([](const std::string&, const HttpRequest&) { return Answer{200, "", "x"}; });
  auto req = request(kPlatform);
  send(req);
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  std::vector<std::string> changes;
  // Built after the send, which is what gives the request its id. The space after the number keeps
  // request 1 from matching the lines of request 12.
  const std::string marker = "HttpRequest(#" + std::to_string(req->id) + " ";
  for (const std::string& line : log.all()) {
    // Cuts the line at the state pair, so that the comparison does not depend on whatever the log
    // puts in front of it.
    const size_t at = line.find("oldState=");
    if (at != std::string::npos && line.find(marker) != std::string::npos)
      changes.push_back(line.substr(at));
  }
  // The whole path of a plain success: five changes that lead from 0 to 6, in which state 4 is not
  // entered.
  const std::vector<std::string> expected = {"oldState=0, newState=1", "oldState=1, newState=2",
                                             "oldState=2, newState=3", "oldState=3, newState=5",
                                             "oldState=5, newState=6"};
  // Compares the complete list, so an extra, missing or reordered change fails as well as a wrong
  // one.
  EXPECT_EQ(changes, expected);
}

// Covers two refusals, a lower-case method name and a client that is shutting down. In both the
// callback runs inside send, which is why nothing here waits.
TEST_F(HttpClientTest, RefusedRequestsAreAbortedInsideSend) {
  struct Case {
    const char* method;
    bool shutDown;
  };
  // The shutdown case has to come last: beginShutdown is not undone, and the block after the loop
  // relies on the client still being in that state.
  for (const Case& c : {Case{"get", false}, Case{"GET", true}}) {
    if (c.shutDown) client_->beginShutdown();
    auto req = request(kPlatform, c.method);
    auto outcome = send(req);
    // Already answered when send returns.
    EXPECT_EQ(outcome->count(), 1) << c.method;
    EXPECT_EQ(outcome->error, HttpError::Aborted) << c.method;
    EXPECT_EQ(req->getState(), HttpRequestState::Complete);
  }
  // Refused requests are turned away before a transfer is started for them.
  EXPECT_TRUE(transport_->attempts().empty());

  // With the early-out on, a send during shutdown is not registered, yet
  // its caller is still answered.
  const ScopedFlag earlyOut(DFFlag::EarlyOutOnHttpRequestSendDuringShutdown, true);
  auto late = request(kPlatform);
  auto outcome = send(late);
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  // Answering the caller must not leave an entry behind, or a later shutdown would have a request
  // to wait for.
  EXPECT_EQ(client_->getActiveRequestCount(), 0u);
}

TEST_F(HttpClientTest, QueueOrderIsPriorityThenSendOrderAndUrgentJumpsTheHostLimit) {
  // With one slot per host the queue drains one by one, so the order of the transfers is the order
  // of the queue.
  const ScopedInt oneAtATime(FInt::HttpCurlMaxCachedHandlesPerHost, 1);
  respond([](const std::string& url, const HttpRequest&) {
    // The holder occupies the slot for 150 ms, long enough for five more requests to be queued.
    // The others take 10 ms apiece.
    return Answer{200, "", url, HttpError::OK, url.find("hold") != std::string::npos ? 150 : 10};
  });
  auto holder = request(std::string(kPlatform) + "?hold");
  send(holder);
  // Waits until the holder has its slot. Without this, one of the later requests could be started
  // first.
  ASSERT_TRUE(eventually([&] { return transport_->attempts().size() == 1; }));
  std::vector<std::shared_ptr<HttpRequest>> queued;
  for (const char* name : {"a", "b", "c", "urgent", "late"}) {
    auto req = request(std::string(kPlatform) + "?" + name);
    // Priority 0 is the urgent one: it starts beside the holder instead of waiting for the host's
    // slot.
    if (std::string(name) == "urgent") req->setPriority(0.0f);
    // A lower number goes earlier. 5 is still ahead of the default priority that "a" and "b" keep.
    if (std::string(name) == "c") req->setPriority(5.0f);
    queued.push_back(req);
    send(req);
  }
  // Re-filed while queued: "late" goes before everything of default priority.
  client_->setPriority(queued[4], 1.0f);
  for (const auto& req : queued) ASSERT_TRUE(client_->waitForRequest(req, 5000));
  std::vector<std::string> order;
  // Keeps what follows the question mark, which is the name the request was given above.
  for (const auto& attempt : transport_->attempts())
    order.push_back(attempt.url.substr(attempt.url.find('?') + 1));
  // "urgent" (0) starts next to the holder, then come "late" (1) and "c" (5), and finally "a" and
  // "b", which share the default priority and so keep the order in which they were sent.
  const std::vector<std::string> expected = {"hold", "urgent", "late", "c", "a", "b"};
  EXPECT_EQ(order, expected);
}

TEST_F(HttpClientTest, AHeldRequestWaitsUntilNothingElseIsOpen) {
  respond([](const std::string& url, const HttpRequest&) {
    // The delay of -1 keeps the holder open until it is aborted, while the held request is
    // answered at once.
    return Answer{200, "", "", HttpError::OK, url.find("hold") != std::string::npos ? -1 : 0};
  });
  auto busy = request(std::string(kPlatform) + "?hold");
  send(busy);
  // The client must have an open request before sendWhenIdle is called, or the second request
  // would have no reason to be held.
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 1; }));
  auto idle = request(kPlatform);
  auto outcome = std::make_shared<Outcome>();
  // Parks the request instead of queueing it. It is sent once the client has nothing else open.
  client_->sendWhenIdle(idle, [outcome](HttpError error, HttpResponse&) {
    std::lock_guard<std::mutex> hold(outcome->mutex);
    ++outcome->calls;
    outcome->error = error;
  });
  // Gives a request that was wrongly let through the time to reach the transport.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(transport_->attempts().size(), 1u);
  EXPECT_EQ(idle->getState(), HttpRequestState::New);
  // A held request counts as not yet sent: there is nothing to wait for.
  EXPECT_FALSE(client_->waitForRequest(idle, 1000));
  // Ending the busy request leaves the client idle, and that is what releases the held one.
  client_->abort(busy);
  ASSERT_TRUE(eventually([&] { return outcome->count() == 1; }));
  EXPECT_EQ(outcome->error, HttpError::OK);
  // One transfer for the aborted holder and one for the request that was held.
  EXPECT_EQ(transport_->attempts().size(), 2u);
}

TEST_F(HttpClientTest, AtMostTheHostLimitRunsAtOnceByDefault) {
  // With 40 requests of 40 ms and 16 slots there are three rounds (16, 16 and 8), so the limit is
  // reached well before the work runs out.
  respond([](const std::string&, const HttpRequest&) {
    return Answer{200, "", "", HttpError::OK, 40};
  });
  std::vector<std::shared_ptr<HttpRequest>> requests;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 40; ++i) {
    requests.push_back(request(std::string(kPlatform) + "/" + std::to_string(i)));
    outcomes.push_back(send(requests.back()));
  }
  for (const auto& req : requests) ASSERT_TRUE(client_->waitForRequest(req, 10000));
  // Tests for equality, not for an upper bound: a client that never filled its 16 slots would fail
  // too.
  EXPECT_EQ(transport_->maxInFlight(kPlatformHost), 16);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->count(), 1);
}

TEST_F(HttpClientTest, ACallbackThatWaitsForAnotherRequestDoesNotHoldItsCompletionBack) {
  respond([](const std::string& url, const HttpRequest&) {
    // The slow transfer takes 100 ms and the fast one none, so the fast callback is already
    // waiting when the slow completion arrives.
    return Answer{200, "", "", HttpError::OK, url.find("/slow") != std::string::npos ? 100 : 0};
  });
  auto slow = request(std::string(kPlatform) + "/slow");
  auto slowOutcome = send(slow);
  auto fast = request(std::string(kPlatform) + "/fast");
  // Three outcomes can be told apart: -1 if the callback never ran, 0 if its wait timed out, 1 if
  // the slow request completed in time.
  std::atomic<int> seen{-1};
  // The fast request completes first; its callback keeps a worker until the
  // slow one has completed too, which only another worker can do.
  client_->send(fast, [this, slow, &seen](HttpError, HttpResponse&) {
    seen = client_->waitForRequest(slow, 5000) ? 1 : 0;
  });
  // Returns true only after the callback has returned, so `seen` is set by then. The limit is
  // twice the inner one, which lets a failed inner wait show up as 0 instead of a timeout here.
  ASSERT_TRUE(client_->waitForRequest(fast, 10000));
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(slowOutcome->count(), 1);
}

TEST_F(HttpClientTest, ABurstOfCompletionsCompletesEachRequestOnce) {
  respond([](const std::string&, const HttpRequest&) { return Answer{200, "", "b"}; });
  // Raised above the 150 requests, so that the host limit does not spread them out and their
  // completions crowd together.
  const ScopedInt unlimited(FInt::HttpCurlMaxCachedHandlesPerHost, 200);
  std::vector<std::shared_ptr<HttpRequest>> requests;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 150; ++i) {
    requests.push_back(request(std::string(kPlatform) + "/" + std::to_string(i)));
    outcomes.push_back(send(requests.back()));
  }
  for (const auto& req : requests) ASSERT_TRUE(client_->waitForRequest(req, 10000));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->count(), 1);
  // Completing in a crowd must also take each request off the client's list, not just run its
  // callback.
  EXPECT_EQ(client_->getActiveRequestCount(), 0u);
}

// At most eight streams without an end may be open together. The ninth is answered with an error
// of its own instead of being queued behind transfers that may never finish.
TEST_F(HttpClientTest, ANinthIndefiniteRequestGetsTooManyOutstandingRequests) {
  respond([](const std::string&, const HttpRequest&) {
    // Left open, so that the first eight keep their places while the ninth is sent.
    return Answer{200, "", "", HttpError::OK, -1};
  });
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<std::shared_ptr<HttpRequest>> requests;
  for (int i = 0; i < 9; ++i) {
    auto req = request(std::string(kPlatform) + "/stream" + std::to_string(i));
    // The callback does nothing; it is the Indefinite mode that makes the request count towards
    // the limit of eight.
    req->setStreamingCallback([](ReadOnlySharedBuffer::Ptr, ReadOnlySharedBuffer::Ptr, int32_t) {},
                              HttpStreamingMode::Indefinite);
    requests.push_back(req);
    outcomes.push_back(send(req));
    // One at a time, so that the ninth is the one left over.
    ASSERT_TRUE(eventually([&] {
      // For i = 7 this expects 8 transfers. For i = 8 it still expects 8, and in addition that the
      // ninth request has been answered.
      return transport_->attempts().size() == static_cast<size_t>(std::min(i + 1, 8)) &&
             (i < 8 || outcomes.back()->count() == 1);
    }));
  }
  EXPECT_EQ(outcomes[8]->error, HttpError::TooManyOutstandingRequests);
  EXPECT_EQ(transport_->attempts().size(), 8u);
  // The refusal of the ninth must leave the eight that are running untouched.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outcomes[i]->count(), 0);
  // Abort runs the callback before it returns, so the errors can be checked in the next line
  // without waiting.
  for (int i = 0; i < 8; ++i) client_->abort(requests[i]);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outcomes[i]->error, HttpError::Aborted);
}

// Aborts an open transfer twice and checks for one callback, a finished wait and the release of
// the transfer.
TEST_F(HttpClientTest, AbortCompletesOnceAndReleasesTheTransfer) {
  respond([](const std::string&, const HttpRequest&) {
    return Answer{200, "", "", HttpError::OK, -1};
  });
  auto req = request(kPlatform);
  auto outcome = send(req);
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 1; }));
  // A limit of 0 only asks for the current state, and 30 ms shows a wait that expires. Both are
  // false while the transfer is open.
  EXPECT_FALSE(client_->waitForRequest(req, 0));
  EXPECT_FALSE(client_->waitForRequest(req, 30));
  client_->abort(req);
  // The request is complete by now, so this second call must not run the callback again.
  client_->abort(req);
  // True with a limit of 0, because the first abort completed the request before it returned.
  EXPECT_TRUE(client_->waitForRequest(req, 0));
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  // Polled, as the transport may let the transfer go a little after abort has returned.
  EXPECT_TRUE(eventually([&] { return transport_->released() == 1; }));
}

TEST_F(HttpClientTest, AnAbortWhileTheTransferStartsCompletesOnceTheStartIsDone) {
  // The back end sits inside the start (the client mutex released) until
  // told to go on.
  std::atomic<bool> entered{false};
  // Set by the test after it has aborted, to let the blocked start go on.
  std::atomic<bool> release{false};
  holdStartsUntil(entered, release);
  auto req = request(kPlatform);
  auto outcome = std::make_shared<Outcome>();
  // Records whether `release` was already set when the callback ran. A callback that came during
  // the start would leave it false.
  std::atomic<bool> releasedBeforeCallback{false};
  client_->send(req, [&, outcome](HttpError error, HttpResponse&) {
    releasedBeforeCallback = release.load();
    std::lock_guard<std::mutex> hold(outcome->mutex);
    ++outcome->calls;
    outcome->error = error;
  });
  // Makes sure the abort meets a start that is under way, not a request still in the queue.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // Returns without running the callback here, since the start has not finished. The request is
  // completed as aborted after the start returns.
  client_->abort(req);
  // Not while the start still writes the response.
  EXPECT_EQ(outcome->count(), 0);
  release = true;
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  EXPECT_TRUE(releasedBeforeCallback.load());
  EXPECT_TRUE(eventually([&] { return transport_->released() == 1; }));
}

TEST_F(HttpClientTest, DestroyWaitsTheLimitThenAbortsWithOneCallback) {
  // Shortens the time destroy gives open requests to 300 ms, so that the wait can be measured
  // quickly.
  const ScopedInt limit(FInt::HttpClientDestroyMs, 300);
  respond([](const std::string&, const HttpRequest&) {
    return Answer{200, "", "", HttpError::OK, -1};
  });
  auto req = request(kPlatform);
  auto outcome = send(req);
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 1; }));
  const double start = Time::now();
  client_->destroy();
  const double took = Time::now() - start;
  // The open transfer never ends by itself, so destroy has to use up the whole 300 ms before it
  // aborts the request.
  EXPECT_GE(took, 0.3);
  // The upper bound is generous, to allow for a busy machine. It only shows that the wait ends.
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  EXPECT_TRUE(client_->isDestroyed());
  // Destroy hands over the connection statistics as part of its work.
  EXPECT_GE(transport_->connectionReports.load(), 1);
  // A second destroy is a no-op.
  const double again = Time::now();
  client_->destroy();
  EXPECT_LT(Time::now() - again, 0.05);
  EXPECT_EQ(outcome->count(), 1);
}

// The limit on open requests must not turn into a fixed pause when there are none.
TEST_F(HttpClientTest, DestroyWithNothingOpenReturnsAtOnce) {
  const double start = Time::now();
  client_->destroy();
  EXPECT_LT(Time::now() - start, 0.5);
}

// --- Response handling ---------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectLimits) {
  // One chain of redirects: its length, the limit set on the request, and what the callback must
  // see. A limit of -1 leaves the default of ten in force.
  struct Case {
    int32_t hops;
    int32_t limit;
    HttpError error;
    int32_t status;
    int32_t redirects;
  };
  // Eleven hops with the default limit stop at the eleventh 302, after ten were followed. A limit
  // of 0 differs from the others: the first 302 is delivered as an ordinary answer with error OK,
  // not as too many redirects.
  const Case cases[] = {
      {11, -1, HttpError::TooManyRedirects, 302, 10},
      {3, -1, HttpError::OK, 200, 3},
      {1, 0, HttpError::OK, 302, 0},
      {3, 2, HttpError::TooManyRedirects, 302, 2},
  };
  // Paths have the form /r/total/hop. For /r/3/0 the last slash separates hop 0 from total 3, and
  // the answer points to /r/3/1; at /r/3/3 the chain ends with a 200.
  respond([](const std::string& url, const HttpRequest&) {
    const size_t at = url.rfind('/');
    const int hop = std::stoi(url.substr(at + 1));
    // Takes the text between "/r/" and the last slash, so totals of two digits such as 11 work as
    // well.
    const int total = std::stoi(url.substr(url.find("/r/") + 3, at - url.find("/r/") - 3));
    if (hop >= total) return Answer{200, "", "end"};
    // The Location is relative, so the client also has to resolve it against the URL it came from.
    return Answer{302,
                  "Location: /r/" + std::to_string(total) + "/" + std::to_string(hop + 1) + "\r\n"};
  });
  for (const Case& c : cases) {
    auto req = request("https://apis.zorvat.com/r/" + std::to_string(c.hops) + "/0");
    req->setMaxRedirects(c.limit);
    auto outcome = send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    EXPECT_EQ(outcome->error, c.error) << c.hops << " " << c.limit;
    EXPECT_EQ(outcome->status, c.status) << c.hops << " " << c.limit;
    EXPECT_EQ(outcome->redirects, c.redirects) << c.hops << " " << c.limit;
  }
}

// Follows one redirect per case and looks at the headers that arrive at the target.
TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectOutOrDownToPlainHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool dropped;
  };
  // Credentials are dropped when the target lies outside the platform's domain, and also on the
  // same host when the scheme falls from https to http. A sibling host under the same domain keeps
  // them.
  const Case cases[] = {
      {"https://apis.zorvat.com/a", "https://outside.example/b", true},
      {"https://apis.zorvat.com/a", "http://apis.zorvat.com/b", true},
      {"https://apis.zorvat.com/a", "https://www.zorvat.com/b", false},
  };
  for (const Case& c : cases) {
    const std::string target = c.to;
    // The target is captured by value, because the responder stays installed after this round's
    // string is gone.
    respond([target](const std::string& url, const HttpRequest&) {
      if (url == target) return Answer{200, "", "arrived"};
      return Answer{302, "Location: " + target + "\r\n"};
    });
    auto req = request(c.from, "POST");
    req->setPostData(std::string("{}"), false);
    req->setHeader("accesskey", "secret-key");
    req->setHeader("X-CSRF-TOKEN", "csrf");
    req->setHeader("Authorization", "Bearer t");
    // An ordinary header, to show that the client removes the credentials alone and not whatever
    // the caller set.
    req->setHeader("X-Keep", "kept");
    auto outcome = send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    ASSERT_EQ(outcome->body, "arrived") << c.to;
    const std::vector<testing::Attempt> attempts = transport_->attempts();
    // The last transfer is the one that reached the target; the one before it got the 302.
    const testing::Attempt& last = attempts.back();
    ASSERT_EQ(last.url, target);
    // Compares names without regard to case, so a header that was kept in another spelling is
    // still found.
    const auto has = [&](const char* name) {
      for (const auto& header : last.headers)
        if (equalsIgnoreCase(header.first, name)) return true;
      return false;
    };
    for (const char* name : {"accesskey", "X-CSRF-TOKEN", "Authorization"})
      EXPECT_EQ(has(name), !c.dropped) << c.to << " " << name;
    EXPECT_TRUE(has("X-Keep")) << c.to;
  }
}

// A 403 that brings a token makes the client repeat a POST with that token. Three repeats are the
// limit, after which the 403 is delivered.
TEST_F(HttpClientTest, ForbiddenWithANewCsrfTokenIsRetriedWithItAtMostThreeTimes) {
  std::atomic<int> counter{0};
  // Each 403 carries a new token: token1, token2 and so on. The "once" URL is accepted as soon as
  // one token has been handed out.
  respond([&counter](const std::string& url, const HttpRequest&) {
    if (url.find("once") != std::string::npos && counter.load() > 0) return Answer{200, "", "ok"};
    return Answer{403, "X-CSRF-TOKEN: token" + std::to_string(++counter) + "\r\n"};
  });
  auto once = request("https://apis.zorvat.com/once", "POST");
  auto outcome = send(once);
  ASSERT_TRUE(client_->waitForRequest(once, 5000));
  EXPECT_EQ(outcome->status, 200);
  std::vector<testing::Attempt> attempts = transport_->attempts();
  // The first POST was refused with token1, the second carried it and got the 200.
  ASSERT_EQ(attempts.size(), 2u);
  std::string sent;
  for (const auto& header : attempts[1].headers)
    if (header.first == "X-CSRF-TOKEN") sent = header.second;
  EXPECT_EQ(sent, "token1");

  auto always = request("https://apis.zorvat.com/always", "POST");
  auto refused = send(always);
  ASSERT_TRUE(client_->waitForRequest(always, 5000));
  EXPECT_EQ(refused->status, 403);
  // Two transfers from the part above, then the first try and three repeats for this request.
  EXPECT_EQ(transport_->attempts().size(), 2u + 4u);

  // A GET is delivered as it is.
  auto get = request("https://apis.zorvat.com/get");
  auto plain = send(get);
  ASSERT_TRUE(client_->waitForRequest(get, 5000));
  EXPECT_EQ(plain->status, 403);
  // Six transfers so far and a single one for the GET, although its 403 brought a new token too.
  EXPECT_EQ(transport_->attempts().size(), 7u);
  // The token is held statically by Http rather than by this client, so it is cleared for the
  // tests that follow.
  Http::setCsrfToken("");
}

TEST_F(HttpClientTest, AChallengeTheHandlerTakesOnPausesTheRequestUntilItsPauseEnds) {
  const std::string challenge =
      "zvtl-challenge-id: 1\r\nzvtl-challenge-metadata: m\r\nzvtl-challenge-type: t\r\n";
  // Counts the transfers of the current case; reset at the start of each round.
  std::atomic<int> transfers{0};
  // Guards `seen`, which the responder changes on the thread that starts a transfer.
  std::mutex seenGuard;
  std::set<std::string> seen;
  respond([&](const std::string& url, const HttpRequest&) {
    ++transfers;
    // Each URL meets the challenge on its first transfer only.
    std::lock_guard<std::mutex> hold(seenGuard);
    // insert reports false in `second` when the URL was already there, so a repeated transfer gets
    // the 200.
    if (!seen.insert(url).second) return Answer{200, "", "passed"};
    return Answer{403, challenge, "challenged"};
  });
  std::atomic<int> asked{0};
  // Returning true takes the challenge on and pauses the request; returning false lets the 403 go
  // to the caller.
  client_->setChallengeHandler([&](HttpRequest& request, HttpResponseImpl&) {
    ++asked;
    return request.getUrl().find("declined") == std::string::npos;
  });

  // One way for a challenged request to end, with the number of times the handler is asked and the
  // number of transfers that takes.
  struct Case {
    const char* path;
    int endPause;  // -1: not called; 0: re-queue; 1: complete
    int32_t status;
    int asked;
    int transfers;
  };
  // The re-queued request makes two transfers, the challenged one and the one that passes, yet the
  // handler is asked once. The other two deliver the 403 after a single transfer.
  const Case cases[] = {
      {"/declined", -1, 403, 1, 1},
      {"/complete", 1, 403, 1, 1},
      {"/requeue", 0, 200, 1, 2},
  };
  for (const Case& c : cases) {
    // Both counters can be reset here because the previous round's request has completed.
    asked = 0;
    transfers = 0;
    auto req = request(std::string("https://apis.zorvat.com") + c.path);
    // A known starting allowance of 1000 ms, against which the extension by the pause is checked
    // below.
    req->setResponseTimeout(1000);
    auto outcome = send(req);
    if (c.endPause >= 0) {
      // The handler is asked, and the request paused, under the client's
      // mutex, which endPause takes too.
      ASSERT_TRUE(eventually([&] { return asked.load() == 1; })) << c.path;
      // Paused: no callback however long the network thread idles.
      EXPECT_FALSE(client_->waitForRequest(req, 300)) << c.path;
      EXPECT_EQ(outcome->count(), 0) << c.path;
      // The second argument chooses how the pause ends: true completes the request with the 403 it
      // holds, false puts it back into the queue.
      client_->endPause(req, c.endPause == 1);
    }
    ASSERT_TRUE(client_->waitForRequest(req, 5000)) << c.path;
    EXPECT_EQ(outcome->count(), 1) << c.path;
    EXPECT_EQ(outcome->status, c.status) << c.path;
    EXPECT_EQ(asked.load(), c.asked) << c.path;
    EXPECT_EQ(transfers.load(), c.transfers) << c.path;
    EXPECT_EQ(req->wasQvcChallenged, c.endPause >= 0) << c.path;
    EXPECT_FALSE(req->paused) << c.path;
    // The re-queue that ends a pause is no retry, and the pause is added
    // to the response's time allowance.
    EXPECT_EQ(req->retryAttempt, 0) << c.path;
    if (c.endPause == 0) {
      // The wait above kept the request paused for at least 300 ms, and 1000 + 300 gives the 1300.
      EXPECT_GE(req->getResponseTimeout(), 1300) << c.path;
    }
  }

  // An abort during the pause completes the request once; a later endPause
  // does nothing.
  asked = 0;
  auto req = request("https://apis.zorvat.com/aborted");
  auto outcome = send(req);
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  client_->abort(req);
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  // The pause ended with the abort, so this late call must neither run the callback again nor
  // replace the Aborted error.
  client_->endPause(req, true);
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  // The handler refers to locals of this test, so it is removed before they go out of scope.
  client_->setChallengeHandler(nullptr);
}

// With the jar enabled, Set-Cookie answers reach the jar, and the jar's
// cookies (those it held, and each change) reach the transfer library's
// store, each as its own line.
TEST_F(HttpClientTest, TheCookieJarBridgeCarriesCookiesBothWays) {
  const Http::testing::ScopedBaseUrl base;
  SubsystemHandle<CookieJar> jar = CookieJar::get();
  // The jar is a shared subsystem and may hold cookies from elsewhere; the exact comparisons below
  // need it empty.
  jar->clear();
  CookieMap held;
  held["held"] =
      Cookie::fromSetCookieHeader("held=1; Domain=zorvat.com; Path=/", "https://www.zorvat.com/")
          .second;
  // Put in before the first request, to check that cookies the jar already holds are carried over
  // and not just later changes.
  jar->setCookies(held);
  jar->enabled = true;
  // The answer sets the same cookie twice, first to 2 and then to 3, to check which one remains.
  respond([](const std::string& url, const HttpRequest&) {
    if (url.find("/set") != std::string::npos)
      return Answer{200, "Set-Cookie: fresh=2; Path=/\r\nSet-Cookie: fresh=3; Path=/\r\n"};
    return Answer{200};
  });
  // The store's content before any request of this client was sent. The held cookie must not be
  // there yet.
  const std::string library = [] {
    std::string all;
    Http::getAllCookies("", all, 0);
    return all;
  }();
  // The tabs around the name match the name column alone, not the same letters elsewhere in a
  // line.
  EXPECT_EQ(library.find("\theld\t"), std::string::npos) << library;

  auto req = request("https://apis.zorvat.com/set");
  send(req);
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  // The later cookie of one name wins.
  EXPECT_EQ(jar->getCookieHeader("https://apis.zorvat.com/"), "held=1; fresh=3");
  std::string all;
  Http::getAllCookies("", all, 0);
  // The columns are domain, whether subdomains match, path, secure, expiry, name and value. The
  // held cookie named a domain, so it reads TRUE and has a leading dot; an expiry of 0 marks a
  // session cookie.
  EXPECT_NE(all.find(".zorvat.com\tTRUE\t/\tFALSE\t0\theld\t1"), std::string::npos) << all;
  // Set without a Domain attribute, so this cookie belongs to the one host that sent it and the
  // second column reads FALSE.
  EXPECT_NE(all.find("apis.zorvat.com\tFALSE\t/\tFALSE\t0\tfresh\t3"), std::string::npos) << all;

  // Set-Cookie from an outside host never reaches the jar.
  auto outside = request("https://example.test/set");
  send(outside);
  ASSERT_TRUE(client_->waitForRequest(outside, 5000));
  // Still the two from before, "held" and "fresh", although the outside answer carried the same
  // Set-Cookie lines.
  EXPECT_EQ(jar->size(), 2u);

  // Switches the shared jar off and empties it, so that later tests do not send these cookies.
  jar->enabled = false;
  jar->clear();
  Http::setCookiesForUrl("https://www.zorvat.com/", "", true, 0);
}

TEST_F(HttpClientTest, AThrottledEndpointIsAnsweredLocallyWithoutATransfer) {
  // The observer hears of the window, on the network thread once the
  // client mutex is let go (it may call the client back).
  struct Backoffs final : HttpRequestObserver {
    explicit Backoffs(HttpClient& owner) : client(owner) {}
    void onBackoff(std::string_view domain, std::string_view path, int32_t status, double seconds,
                   std::string_view endpoint, std::string_view kind,
                   std::string_view source) override {
      // Calls back into the client on purpose. If the client still held its mutex while it
      // notified the observer, this call could not go through.
      client.queryThrottle("https://apis.zorvat.com/shop/items/1");
      std::lock_guard<std::mutex> hold(mutex);
      heard.push_back(std::string(domain) + " " + std::string(path) + " " + std::to_string(status) +
                      " " + std::string(endpoint) + " " + std::string(kind) + " " +
                      std::string(source));
      // Kept apart from the text, because jitter makes the value differ from run to run.
      lastSeconds = seconds;
    }
    HttpClient& client;
    std::mutex mutex;
    std::vector<std::string> heard;
    double lastSeconds = 0;
  };
  const auto observer = std::make_shared<Backoffs>(*client_);
  client_->setRequestObserver(observer);
  respond([](const std::string&, const HttpRequest&) {
    // The coverage header widens the window from the one URL to a pattern: a 503 for item 4 also
    // covers items 5 and 9.
    return Answer{503, "X-Retry-After-Coverage: /shop/items/{id}\r\nRetry-After: 30\r\n"};
  });
  auto first = request("https://apis.zorvat.com/shop/items/4");
  // With retries on, the 503 would go to the retry manager instead of straight to the callback.
  first->setRetry(false);
  auto answered = send(first);
  ASSERT_TRUE(client_->waitForRequest(first, 5000));
  EXPECT_EQ(answered->status, 503);
  EXPECT_FALSE(answered->localAnswer);

  auto second = request("https://apis.zorvat.com/shop/items/5");
  auto local = send(second);
  ASSERT_TRUE(client_->waitForRequest(second, 5000));
  EXPECT_EQ(local->count(), 1);
  EXPECT_EQ(local->status, 503);
  // A locally made 503 counts as an answer, so the error is OK and callers look at the status as
  // they would for a real one.
  EXPECT_EQ(local->error, HttpError::OK);
  EXPECT_TRUE(local->localAnswer);
  // The first request's transfer; the second never reached the transport.
  EXPECT_EQ(transport_->attempts().size(), 1u);
  // Returns the time at which the window ends, which lies in the future for an item that was never
  // requested itself.
  EXPECT_GT(client_->queryThrottle("https://apis.zorvat.com/shop/items/9"), Time::now());
  // The notification comes from the network thread and may arrive after the request's completion,
  // so the test polls for it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(observer->mutex);
    return !observer->heard.empty();
  }));
  std::lock_guard<std::mutex> hold(observer->mutex);
  EXPECT_EQ(observer->heard,
            (std::vector<std::string>{"apis.zorvat.com /shop/items/4 503 /shop/items/{id} "
                                      "FixedBackoff DirectHeader"}));
  // Thirty seconds and at most the jitter more.
  EXPECT_GE(observer->lastSeconds, 30.0);
  // The bound allows for a jitter of a tenth: 30 seconds plus 3.
  EXPECT_LE(observer->lastSeconds, 33.0);
}

TEST_F(HttpClientTest, A503WithRetryAfterIsRetriedByTheRetryManager) {
  std::atomic<int> counter{0};
  respond([&counter](const std::string&, const HttpRequest&) {
    // fetch_add returns the value before the addition, so the first transfer alone gets the 503.
    if (counter.fetch_add(1) == 0) return Answer{503, "Retry-After: 1\r\n"};
    return Answer{200, "", "second"};
  });
  auto req = request(kPlatform);
  const double sent = Time::now();
  auto outcome = send(req);
  ASSERT_TRUE(client_->waitForRequest(req, 8000));
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->status, 200);
  // The callback must not run before the one second named in Retry-After has passed. It runs once,
  // for the final answer.
  EXPECT_GE(outcome->at - sent, 1.0);
  const std::vector<testing::Attempt> attempts = transport_->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  std::string retryHeader;
  for (const auto& header : attempts[1].headers)
    if (header.first == "X-Retry-Attempt") retryHeader = header.second;
  // The repeated transfer announces its number, which matches retryAttempt on the request.
  EXPECT_EQ(retryHeader, "1");
  EXPECT_EQ(req->retryAttempt, 1);
}

TEST_F(HttpClientTest, AbortWhileWaitingForARetryCompletesOnce) {
  respond([](const std::string&, const HttpRequest&) {
    // Thirty seconds, so the retry cannot come due while the test runs.
    return Answer{503, "Retry-After: 30\r\n"};
  });
  auto req = request(kPlatform);
  auto outcome = send(req);
  ASSERT_TRUE(eventually([&] { return req->getState() == HttpRequestState::WaitingForRetry; }));
  client_->abort(req);
  // A request that waits for its retry has no transfer to stop, so abort completes it before
  // returning.
  EXPECT_EQ(outcome->count(), 1);
  EXPECT_EQ(outcome->error, HttpError::Aborted);
  EXPECT_TRUE(req->abortRequested);
  // The retry queue lets the request go; it never goes out again.
  ASSERT_TRUE(eventually([&] { return !client_->getRetryManager().hasQueuedRetries(); }));
  EXPECT_EQ(transport_->attempts().size(), 1u);
}

TEST_F(HttpClientTest, StaleQueuedRequestsTimeOutWithoutRunning) {
  // One slot, so the second request cannot start while the holder runs.
  const ScopedInt oneAtATime(FInt::HttpCurlMaxCachedHandlesPerHost, 1);
  // Requests that have been queued for one second are given up.
  const ScopedInt stale(DFInt::HttpStaleQueuedRequestsTimeoutInSec, 1);
  respond([](const std::string& url, const HttpRequest&) {
    // The holder keeps the slot for 1.5 seconds. The second request is given up after about one,
    // half a second before it could have started.
    return Answer{200, "", "", HttpError::OK, url.find("hold") != std::string::npos ? 1500 : 0};
  });
  auto holder = request(std::string(kPlatform) + "?hold");
  send(holder);
  auto waiting = request(kPlatform);
  auto outcome = send(waiting);
  ASSERT_TRUE(client_->waitForRequest(waiting, 5000));
  EXPECT_EQ(outcome->error, HttpError::Timedout);
  EXPECT_TRUE(waiting->staleQueued);
  // The holder's transfer. The request that timed out never got one.
  EXPECT_EQ(transport_->attempts().size(), 1u);
}

TEST_F(HttpClientTest, StreamingDataReachesTheCallbackBeforeTheCompletion) {
  std::mutex mutex;
  // Receives "H" for the headers and then the pieces of the body, in the order in which they are
  // delivered.
  std::vector<std::string> seen;
  int32_t headerStatus = 0;
  respond([](const std::string&, const HttpRequest&) {
    Answer answer{200, "", "", HttpError::OK, 5};
    // Three separate pieces, delivered while the transfer goes on rather than as one body at the
    // end.
    answer.chunks = {"one,", "two,", "three"};
    return answer;
  });
  auto req = request(kPlatform);
  req->setStreamingCallback(
      [&](ReadOnlySharedBuffer::Ptr headers, ReadOnlySharedBuffer::Ptr body, int32_t status) {
        std::lock_guard<std::mutex> hold(mutex);
        // Either buffer may be empty in a call, so the headers and the body are looked at
        // separately.
        if (ReadOnlySharedBuffer::toStringView(headers).size() > 0) {
          headerStatus = status;
          seen.push_back("H");
        }
        if (ReadOnlySharedBuffer::toStringView(body).size() > 0)
          seen.emplace_back(ReadOnlySharedBuffer::toStringView(body));
      },
      HttpStreamingMode::Finite);
  std::atomic<bool> deliveredBeforeCompletion{false};
  client_->send(req, [&](HttpError, HttpResponse&) {
    std::lock_guard<std::mutex> hold(mutex);
    std::string all;
    // Starts at 1 to skip the "H" entry. The pieces are joined before the comparison, so it does
    // not matter where the client splits them.
    for (size_t i = 1; i < seen.size(); ++i) all += seen[i];
    deliveredBeforeCompletion = all == "one,two,three";
  });
  // The lambdas refer to locals of this test, so the request has to be complete before the test
  // goes on to read them.
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  EXPECT_TRUE(deliveredBeforeCompletion.load());
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_FALSE(seen.empty());
  // The headers must come before the first piece of the body.
  EXPECT_EQ(seen.front(), "H");
  EXPECT_EQ(headerStatus, 200);
}

TEST_F(HttpClientTest, SimulatedDelayHoldsTheCompletionBack) {
  // Without configured delays nothing is added.
  EXPECT_EQ(client_->getSimulatedDelayMs(*request(kPlatform)), 0);
  // Holds platform requests back by 200 ms. The outside host sent below is not delayed.
  client_->setRoundTripDelays(0, 200);
  respond([](const std::string&, const HttpRequest&) { return Answer{200}; });
  auto platform = request(kPlatform);
  auto outside = request("https://outside.example/x");
  // One start time serves both requests, so the delayed one and the direct one are measured on the
  // same scale.
  const double start = Time::now();
  auto delayed = send(platform);
  auto direct = send(outside);
  ASSERT_TRUE(client_->waitForRequest(platform, 5000));
  ASSERT_TRUE(client_->waitForRequest(outside, 5000));
  EXPECT_GE(delayed->at - start, 0.2);
  EXPECT_LT(direct->at - start, 0.2);
}

// --- Pool, timers ---------------------------------------------------------------------------

TEST_F(HttpClientTest, ThreadPoolIsMadeOnceAndKept) {
  // One element per thread. The threads write to different elements and are joined before the
  // vector is read, so no lock is needed.
  std::vector<ThreadPool*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Eight threads ask at the same time, to show that a race for the first call still makes one
  // pool.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = client_->getThreadPool(); });
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (ThreadPool* pool : seen) EXPECT_EQ(pool, seen[0]);
  EXPECT_EQ(client_->getThreadPool(), seen[0]);
  EXPECT_EQ(seen[0]->getThreadCount(), 1u);
  // The pool has to run a job, not just exist.
  std::atomic<bool> ran{false};
  seen[0]->schedule([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST_F(HttpClientTest, TimersRunOnTheNetworkThreadWhileTheirOwnerLives) {
  // The timer is tied to this object's lifetime. It stays alive here, so its callback runs and is
  // handed the same object.
  auto owner = std::make_shared<int>(7);
  std::atomic<int> ranWith{0};
  std::atomic<bool> onWorker{false};
  // The owner that is given up before its timer comes due.
  auto gone = std::make_shared<int>(1);
  std::atomic<bool> ranGone{false};
  client_->scheduleTimer(owner, 20, [&](HttpClient& client, const std::shared_ptr<void>& alive) {
    // The owner arrives as a shared_ptr to void, and the callback has to know its real type to
    // read the 7.
    ranWith = *static_cast<int*>(alive.get());
    onWorker = client.isWorkerThread();
  });
  client_->scheduleTimer(gone, 20,
                         [&](HttpClient&, const std::shared_ptr<void>&) { ranGone = true; });
  // Drops the last reference well before the timer is due. If the client kept the owner alive, the
  // callback would still run.
  gone.reset();
  ASSERT_TRUE(eventually([&] { return ranWith.load() == 7; }));
  EXPECT_TRUE(onWorker.load());
  // Waits past the due time, so that a callback which should not run had its chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ranGone.load());
}

// --- Network hooks and settings ---------------------------------------------------------------

TEST_F(HttpClientTest, ANetworkChangeIsHandledOnceWhateverTheDeferFlagSaysAndTheWorkerIdles) {
  // Runs the same checks on one client with the flag off and then on, so the counters below are
  // compared with their value at the start of the round.
  for (const bool deferred : {false, true}) {
    const ScopedFlag defer(FFlag::DeferHttpNetworkChange, deferred);
    respond([](const std::string&, const HttpRequest&) { return Answer{200}; });
    // Sending a request makes sure the network thread is running before the change is announced.
    auto req = request(kPlatform);
    send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    const int before = transport_->networkChanges.load();
    client_->notifyNetworkChange(HttpNetworkChangeReason::ConnectivitySignal);
    ASSERT_TRUE(eventually([&] { return transport_->networkChanges.load() == before + 1; }));
    // The pending reason must be cleared once the change was handled, or the network thread would
    // take it up again.
    EXPECT_EQ(client_->getPendingNetworkChange(), HttpNetworkChangeReason::None);

    // Idle afterwards: the network thread sleeps instead of spinning.
    const std::clock_t cpuStart = std::clock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    EXPECT_LT(cpuSeconds, platform::testing::kIdleCpuSecondsPerSecond) << deferred;
    // After a second of idling the change has still been handled exactly once.
    EXPECT_EQ(transport_->networkChanges.load(), before + 1);
  }
}

TEST_F(HttpClientTest, ConnectivityUpdates) {
  const ScopedChannel trace(DFLog::HttpTraceNew, 6, 6);
  // Nothing is stored while the network thread has not started.
  client_->deferConnectivityUpdate(HttpNetworkChangeReason::ConnectivitySignal, 5, 1);
  EXPECT_FALSE(client_->isConnectivityUpdatePending());

  respond([](const std::string&, const HttpRequest&) { return Answer{200}; });
  // Starts the network thread, after which updates are stored.
  auto req = request(kPlatform);
  send(req);
  ASSERT_TRUE(client_->waitForRequest(req, 5000));

  // The last argument is a bit mask of the slots to update; with 0 there is nothing to store.
  client_->deferConnectivityUpdate(HttpNetworkChangeReason::ConnectivitySignal, 5, 0);
  EXPECT_FALSE(client_->isConnectivityUpdatePending());

  // Mask 1 selects slot 0, which takes generation 5.
  client_->deferConnectivityUpdate(HttpNetworkChangeReason::ConnectivitySignal, 5, 1);
  EXPECT_TRUE(client_->isConnectivityUpdatePending());
  EXPECT_EQ(client_->getConnectivityGeneration(0), 5u);
  // Mask 3 selects slots 0 and 1. Slot 0 keeps its 5 because 3 is older, while slot 1 takes the 3.
  client_->deferConnectivityUpdate(HttpNetworkChangeReason::ConnectivitySignal, 3, 3);
  EXPECT_EQ(client_->getConnectivityGeneration(0), 5u);
  EXPECT_EQ(client_->getConnectivityGeneration(1), 3u);
  EXPECT_TRUE(client_->isConnectivityUpdatePending());

  LogCapture log;
  const int before = transport_->networkChanges.load();
  // This reason goes to the network thread as a network change, unlike the calls above, which
  // leave an update pending.
  client_->deferConnectivityUpdate(HttpNetworkChangeReason::RakNetDisconnect, 9, 1);
  EXPECT_TRUE(log.contains("deferring network change to worker thread, reason: RakNetDisconnect"));
  ASSERT_TRUE(eventually([&] { return transport_->networkChanges.load() == before + 1; }));
}

TEST_F(HttpClientTest, SettingsAndSessionData) {
  // -1 stands for a bandwidth that has not been measured yet.
  EXPECT_EQ(client_->getDownloadBandwidth(), -1.0);
  client_->setProxy("proxy.local", 3128);
  EXPECT_EQ(client_->getProxy(), std::make_pair(std::string("proxy.local"), uint16_t{3128}));

  client_->getSessionDataProvider()->set("tag-1");
  respond([](const std::string&, const HttpRequest&) { return Answer{200}; });
  // Sends one request under the given universe id and returns the session header of its transfer,
  // or an empty string if it carried none.
  const auto sessionHeader = [&](const std::string& universe) {
    Http::setUniverseId(StringSlice(universe));
    auto req = request(kPlatform);
    send(req);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(client_->waitForRequest(req, 5000));
    std::string value;
    const std::vector<testing::Attempt> attempts = transport_->attempts();
    for (const auto& header : attempts.back().headers)
      if (header.first == "zvt-session-data") value = header.second;
    return value;
  };
  EXPECT_EQ(sessionHeader(""), "tag-1");
  // With a universe id set, the session tag stays off the request.
  EXPECT_EQ(sessionHeader("12345"), "");
  // The id is static state of Http and would otherwise change the requests of later tests.
  Http::setUniverseId("");
}

// --- Installed collaborators, reports and local answers ------------------------------------

// Counts what the client hands to the statistics and to the reporter.
struct CountingObserver final : HttpRequestObserver {
  // Called once per window handed over, whatever the window holds.
  void onStatistics(const HttpStatsWindow&) override { ++windows; }
  std::atomic<int> windows{0};
};
struct CountingReporter final : HttpStatsReporter {
  void onNetworkSwitch(HttpNetworkChangeReason) override {}
  // The switch notification above is ignored; the test needs nothing but the number of tokens
  // reported.
  void onSvidJwtSent() override { ++svidSent; }
  std::atomic<int> svidSent{0};
};

std::string attemptHeader(const testing::Attempt& attempt, const std::string& name) {
  for (const auto& header : attempt.headers)
    if (header.first == name) return header.second;
  return "<none>";
}

TEST_F(HttpClientTest, TheStatsReporterHearsOfTheIdentityTokenTheClientStamped) {
  const auto reporter = std::make_shared<CountingReporter>();
  client_->setStatsReporter(reporter);
  const ScopedFlag svid(FFlag::EnableSpireSvidAuth, true);
  // Installed through Http rather than the client, so it is taken out again at the end of the
  // test.
  Http::setSvidToken("the-jwt");
  respond([](const std::string&, const HttpRequest&) { return Answer{200}; });
  struct Case {
    const char* url;
    bool flag;
    const char* header;
    int heard;
  };
  // The flag decides whether the reporter hears of a token, not whether one is sent: the first two
  // rows carry the same header. An outside host gets no token, so there is nothing to report even
  // with the flag on.
  const Case cases[] = {
      {kPlatform, false, "the-jwt", 0},
      {kPlatform, true, "the-jwt", 1},
      {"https://www.outside.test/x", true, "<none>", 0},
  };
  for (const Case& c : cases) {
    const ScopedFlag report(DFFlag::ReportSendSpireSvidJwt, c.flag);
    // Reset between rounds, so that the count belongs to one request.
    reporter->svidSent = 0;
    auto req = request(c.url);
    send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    EXPECT_EQ(attemptHeader(transport_->attempts().back(), "X-Zorvat-SVID-JWT"), c.header) << c.url;
    EXPECT_EQ(reporter->svidSent.load(), c.heard) << c.url << " flag " << c.flag;
  }
  Http::setSvidToken("");
}

TEST_F(HttpClientTest, DestroyReportsTheStatisticsUnlessTheFlagSaysNot) {
  for (const bool dontReport : {false, true}) {
    const ScopedFlag flag(DFFlag::DontReportAccumulatedStatsInHttpClientDestroy, dontReport);
    // The first round destroys its client and lets it go. The second needs a new one, and with it
    // the transport that this client made.
    if (!client_) {
      client_ = std::make_unique<HttpClient>(cacheStore_);
      transport_ = ScriptTransport::current();
    }
    const auto observer = std::make_shared<CountingObserver>();
    client_->setRequestObserver(observer);
    respond([](const std::string&, const HttpRequest&) { return Answer{200}; });
    auto req = request(kPlatform);
    send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    // Windows may have been handed over before, so the check looks at the increase caused by
    // destroy alone.
    const int windowsBefore = observer->windows.load();
    const int connectionsBefore = transport_->connectionReports.load();
    client_->destroy();
    EXPECT_EQ(observer->windows.load() - windowsBefore, dontReport ? 0 : 1) << dontReport;
    // transport_ still refers to the destroyed client's transport, which is why its counter can be
    // read here.
    EXPECT_EQ(transport_->connectionReports.load() - connectionsBefore, dontReport ? 0 : 1)
        << dontReport;
    // Makes the check at the top of the loop build a new client. TearDown copes with an empty
    // pointer after the last round.
    client_.reset();
  }
}

TEST_F(HttpClientTest, InstalledSlotsAreKeptAndTheTracerGoesWithDestroy) {
  EXPECT_EQ(client_->getUserCertManager(), nullptr);
  const auto manager = std::make_shared<HttpClient::UserCertManager>();
  client_->setUserCertManager(manager);
  EXPECT_EQ(client_->getUserCertManager(), manager);

  struct Tracer final : HttpClient::Tracer {
    // The counter is held by reference, so it has to outlive the tracer. The destroy call below
    // ends the last one while the counter is still in scope.
    explicit Tracer(std::atomic<int>& gone) : gone(gone) {}
    ~Tracer() override { ++gone; }
    std::atomic<int>& gone;
  };
  std::atomic<int> gone{0};
  EXPECT_FALSE(client_->hasTracer());
  // The client becomes the owner, which is why a replaced tracer ends with this kind of call.
  client_->setTracer(std::make_unique<Tracer>(gone));
  EXPECT_TRUE(client_->hasTracer());
  client_->setTracer(std::make_unique<Tracer>(gone));
  EXPECT_EQ(gone.load(), 1) << "the tracer replaced is destroyed";
  client_->destroy();
  // One for the tracer that was replaced and one for the tracer that destroy dropped.
  EXPECT_EQ(gone.load(), 2);
  EXPECT_FALSE(client_->hasTracer());
  // Unlike the tracer, this slot is emptied by the caller. Setting it also works after destroy.
  client_->setUserCertManager(nullptr);
  EXPECT_EQ(client_->getUserCertManager(), nullptr);
}

TEST_F(HttpClientTest, ALocalResponseCompletesTheRequestOnceInWhateverStateItIs) {
  respond([](const std::string&, const HttpRequest&) {
    // The transfer stays open, so the running request is completed by the local response and not
    // by the transport.
    return Answer{200, "", "", HttpError::OK, -1};
  });
  // What one callback saw of its response.
  struct Seen {
    std::mutex mutex;
    int calls = 0;
    HttpError error = HttpError::Unknown;
    int32_t status = -1;
    std::string body, header, details;
    bool localAnswer = false;
  };
  // Builds a callback that co-owns its Seen, so the record stays valid for as long as the client
  // keeps the callback.
  const auto watch = [](const std::shared_ptr<Seen>& seen) {
    return [seen](HttpError error, HttpResponse& response) {
      std::lock_guard<std::mutex> hold(seen->mutex);
      ++seen->calls;
      seen->error = error;
      seen->status = response.status;
      seen->body = std::string(response.getBody());
      seen->header = std::string(response.getHeader("X-Made"));
      seen->details = response.errorDetails;
      seen->localAnswer = response.localAnswer;
    };
  };
  // One that runs (its transfer never answers), and one held behind it.
  auto running = request(kPlatform);
  const auto runningSeen = std::make_shared<Seen>();
  client_->send(running, watch(runningSeen));
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 1; }));
  auto held = request(std::string(kPlatform) + "/held");
  const auto heldSeen = std::make_shared<Seen>();
  // Held because the running request is open, so it has not been given a transfer.
  client_->sendWhenIdle(held, watch(heldSeen));

  struct Case {
    std::shared_ptr<HttpRequest> request;
    std::shared_ptr<Seen> seen;
    int32_t status;
  };
  // The held request has to come first. If the running one ended before it, the client would be
  // idle and would send the held one to the transport.
  const Case cases[] = {{held, heldSeen, 204}, {running, runningSeen, 203}};
  for (const Case& c : cases) {
    // Completes the request inside the call, so the record is checked right after it without a
    // wait.
    EXPECT_TRUE(client_->completeWithResponse(
        c.request, {c.status, "X-Made: locally\r\n", "made here", "answered by the test"}));
    {
      // The block ends before the next completeWithResponse. A wrong second callback would
      // otherwise block on this mutex instead of being counted.
      std::lock_guard<std::mutex> hold(c.seen->mutex);
      EXPECT_EQ(c.seen->calls, 1) << c.status;
      EXPECT_EQ(c.seen->error, HttpError::OK);
      EXPECT_EQ(c.seen->status, c.status);
      EXPECT_EQ(c.seen->body, "made here");
      EXPECT_EQ(c.seen->header, "locally");
      // Looks for the text inside the details, which may hold more than the test supplied.
      EXPECT_NE(c.seen->details.find("answered by the test"), std::string::npos);
      EXPECT_TRUE(c.seen->localAnswer);
    }
    EXPECT_EQ(c.request->getState(), HttpRequestState::Complete);
    // Complete now: no second answer, and abort is a no-op.
    EXPECT_FALSE(client_->completeWithResponse(c.request, {500, "", "again", ""}));
    client_->abort(c.request);
    std::lock_guard<std::mutex> hold(c.seen->mutex);
    EXPECT_EQ(c.seen->calls, 1);
  }
  // The running one's transfer is released; the held one never had one.
  EXPECT_TRUE(eventually([&] { return transport_->released() == 1; }));
  // The running request's transfer, and none for the one that was held.
  EXPECT_EQ(transport_->attempts().size(), 1u);
  EXPECT_EQ(client_->getActiveRequestCount(), 0u);
  // Never sent: not the client's.
  EXPECT_FALSE(client_->completeWithResponse(request(kPlatform), {}));
}

TEST_F(HttpClientTest, ALocalResponseWhileTheTransferStartsWaitsForTheStartAndLosesToAnAbort) {
  // Both rounds give a local response during the start. The second also aborts, to show which of
  // the two wins.
  for (const bool alsoAbort : {false, true}) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    holdStartsUntil(entered, release);
    auto req = request(kPlatform);
    auto outcome = std::make_shared<Outcome>();
    // True when the callback found the start already let go, as it must be.
    std::atomic<bool> startDoneBeforeCallback{false};
    client_->send(req, [&, outcome](HttpError error, HttpResponse& response) {
      startDoneBeforeCallback = release.load();
      std::lock_guard<std::mutex> hold(outcome->mutex);
      ++outcome->calls;
      outcome->error = error;
      outcome->status = response.status;
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // Accepted although the callback has to wait: the response is kept until the start has
    // returned.
    EXPECT_TRUE(client_->completeWithResponse(req, {201, "", "local", ""}));
    if (alsoAbort) client_->abort(req);
    EXPECT_EQ(outcome->count(), 0) << "not while the start still writes the response";
    // Lets the start return, after which the request is completed with whatever was decided
    // meanwhile.
    release = true;
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    EXPECT_EQ(outcome->count(), 1);
    EXPECT_TRUE(startDoneBeforeCallback.load());
    // The abort came after the local response and still overrides it. The status then stays at -1
    // instead of the 201.
    EXPECT_EQ(outcome->error, alsoAbort ? HttpError::Aborted : HttpError::OK);
    EXPECT_EQ(outcome->status, alsoAbort ? -1 : 201);
  }
}

// A network-probe hook that answers a fixed time and keeps the jobs it is
// handed.
struct KeepingProbe final : HttpNetworkProbeHook {
  // The client asks this for a failed request. The count shows which results make it ask.
  std::optional<double> timeSinceNetworkChange() override {
    ++asked;
    return since;
  }
  // Takes the job over and keeps it unposted, so the test decides when, how often, or whether it
  // is posted.
  void acceptRecord(std::unique_ptr<HttpProbeRecordJob> job) override {
    std::lock_guard<std::mutex> hold(mutex);
    jobs.push_back(std::move(job));
  }
  // In seconds, while the statistics record holds milliseconds: 2.5 becomes 2500.
  std::optional<double> since = 2.5;
  std::atomic<int> asked{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<HttpProbeRecordJob>> jobs;
};

TEST_F(HttpClientTest, TheNetworkProbeAnnotatesFailuresAndMayPostTheirRecordsItself) {
  const auto probe = std::make_shared<KeepingProbe>();
  // Installed for the whole process through Http, so the test removes it at the end.
  Http::setNetworkProbeHook(probe);
  struct Case {
    HttpError error;
    bool flag;
    int asked;
    size_t jobs;
  };
  // A success and too many redirects do not concern the network, so the hook is not asked. A
  // failed connection is annotated either way, but its record is handed to the hook as a job only
  // with the flag on.
  const Case cases[] = {
      {HttpError::OK, true, 0, 0},
      {HttpError::TooManyRedirects, true, 0, 0},
      {HttpError::ConnectFail, false, 1, 0},
      {HttpError::NetFail, true, 1, 1},
  };
  for (const Case& c : cases) {
    const ScopedFlag flag(DFFlag::EnableNetworkChangeProbeTelemetryAnnotations, c.flag);
    probe->asked = 0;
    probe->jobs.clear();
    // Closes the current window, so that the one examined below holds this request's record and no
    // other.
    client_->getStatistics().reportNow();
    respond([&](const std::string&, const HttpRequest&) { return Answer{-1, "", "", c.error}; });
    auto req = request(kPlatform);
    // A retried failure would not complete at once and could add more records.
    req->setRetry(false);
    auto outcome = send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
    EXPECT_EQ(outcome->count(), 1);
    EXPECT_EQ(outcome->error, c.error);
    EXPECT_EQ(probe->asked.load(), c.asked) << toString(c.error);
    std::vector<HttpRequestStatsRecord> window = client_->getStatistics().copyWindow().requests;
    {
      std::lock_guard<std::mutex> hold(probe->mutex);
      ASSERT_EQ(probe->jobs.size(), c.jobs) << toString(c.error);
    }
    if (c.jobs == 0) {
      ASSERT_EQ(window.size(), 1u) << toString(c.error);
      // With the flag off the record goes straight to the statistics, already carrying the time
      // since the network change if the hook was asked.
      EXPECT_EQ(window[0].hasNetworkChange, c.asked == 1);
      if (c.asked == 1) {
        EXPECT_EQ(window[0].msSinceNetworkChange, 2500.0);
      }
      continue;
    }
    // Held by the hook until it posts it, with its annotation.
    EXPECT_TRUE(window.empty());
    EXPECT_EQ(probe->jobs[0]->record().msSinceNetworkChange, 2500.0);
    // The first call puts the record into the statistics with annotation 7. The second must change
    // nothing, which the single record with a 7 confirms.
    probe->jobs[0]->post(7);
    probe->jobs[0]->post(8);
    window = client_->getStatistics().copyWindow().requests;
    ASSERT_EQ(window.size(), 1u);
    EXPECT_TRUE(window[0].hasProbeAnnotation);
    EXPECT_EQ(window[0].probeAnnotation, 7);
  }

  // A job the hook drops unposted still reports its record, and one posted
  // after the client's destroy is dropped.
  const ScopedFlag flag(DFFlag::EnableNetworkChangeProbeTelemetryAnnotations, true);
  probe->jobs.clear();
  client_->getStatistics().reportNow();
  respond([](const std::string&, const HttpRequest&) {
    return Answer{-1, "", "", HttpError::Timedout};
  });
  // Two failures give two jobs: one to be dropped and one to be posted too late.
  for (int i = 0; i < 2; ++i) {
    auto req = request(kPlatform);
    req->setRetry(false);
    send(req);
    ASSERT_TRUE(client_->waitForRequest(req, 5000));
  }
  ASSERT_EQ(probe->jobs.size(), 2u);
  // Erasing the job destroys it unposted. Its record then reaches the window without an
  // annotation.
  probe->jobs.erase(probe->jobs.begin());
  std::vector<HttpRequestStatsRecord> window = client_->getStatistics().copyWindow().requests;
  ASSERT_EQ(window.size(), 1u);
  EXPECT_FALSE(window[0].hasProbeAnnotation);
  client_->destroy();
  // This is the second request's job, moved to the front by the erase. The client has been
  // destroyed, so its record is discarded.
  probe->jobs[0]->post(9);
  EXPECT_TRUE(client_->getStatistics().copyWindow().requests.empty());
  Http::setNetworkProbeHook(nullptr);
  probe->jobs.clear();
}

// --- The disk cache ----------------------------------------------------------------------------

// Requests the test's create function made (the client's own requests).
struct CreatedRequests {
  // The function-local static is made on first use and shared by the whole process, as create may
  // be called from the client's threads.
  static std::mutex& mutex() {
    static std::mutex guard;
    return guard;
  }
  // Gives out the bare list, so callers hold mutex() while they use it, as create and take do.
  static std::vector<std::shared_ptr<HttpRequest>>& list() {
    static std::vector<std::shared_ptr<HttpRequest>> made;
    return made;
  }
  // Has the signature that setCreateFunction expects, makes the usual scripted request and notes
  // it down.
  static std::shared_ptr<HttpRequest> create(HttpContext context) {
    std::shared_ptr<HttpRequest> made = ScriptRequest::create(context);
    std::lock_guard<std::mutex> hold(mutex());
    list().push_back(made);
    return made;
  }
  // Empties the list in the same step as returning it, so a request is handed out once even if
  // more are being made.
  static std::vector<std::shared_ptr<HttpRequest>> take() {
    std::lock_guard<std::mutex> hold(mutex());
    return std::exchange(list(), {});
  }
};

// A client whose cache keeps its entries in a file store of a temporary
// folder.
class HttpClientCacheTest : public HttpClientTest {
 protected:
  // Runs before SetUp, which passes the pointer on to the client. TearDown ends the client before
  // store_ is destroyed.
  HttpClientCacheTest() { cacheStore_ = &store_; }

  size_t stored() { return store_.keys().size(); }
  // The client may have no writer, which counts as nothing queued.
  size_t queuedWrites() {
    const auto writer = client_->getCacheAsyncWriter();
    return writer ? writer->pendingCount() : 0;
  }
  // Every write the request left queued has reached the store.
  bool drained() {
    return eventually([&] { return queuedWrites() == 0; });
  }

  // A GET that takes part in the cache: policy 1 both looks for a stored answer and allows the new
  // one to be stored.
  static std::shared_ptr<HttpRequest> cachedGet(const std::string& url) {
    auto made = request(url);
    made->setCachePolicy(1);
    return made;
  }

  // Declared before the store, whose path lies inside it. The members are destroyed in reverse, so
  // the folder outlives the store.
  test::TempFolder folder_{"zvt-httpclient-cache"};
  ZvtStorage::FileCache store_{folder_.child("store"), "temp", true, true};
};

// Fresh for 100 seconds, far longer than a test runs, so a stored entry does not expire between
// two sends.
constexpr char kFreshFor100[] = "Cache-Control: max-age=100\r\nContent-Type: text/plain\r\n";

TEST_F(HttpClientCacheTest, AFreshAnswerIsStoredAndServedAgainWithoutATransfer) {
  respond([](const std::string&, const HttpRequest&) {
    return Answer{200, kFreshFor100, "fresh"};
  });
  auto first = cachedGet(kPlatform);
  auto a = send(first);
  ASSERT_TRUE(client_->waitForRequest(first, 5000));
  EXPECT_EQ(a->body, "fresh");
  EXPECT_FALSE(a->fromCache);
  // Entries are written in the background. Without this wait the second request could miss the
  // entry and go to the network.
  ASSERT_TRUE(drained());
  EXPECT_EQ(stored(), 1u);

  // Turned on after the first request has completed, so that the captured line belongs to the
  // cached answer.
  const ScopedChannel light(DFLog::HttpTraceLight, 6, 6);
  LogCapture log;
  auto second = cachedGet(kPlatform);
  auto b = send(second);
  ASSERT_TRUE(client_->waitForRequest(second, 5000));
  EXPECT_EQ(b->count(), 1);
  EXPECT_EQ(b->error, HttpError::OK);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "fresh");
  EXPECT_TRUE(b->fromCache);
  // The count is unchanged from the first request, which shows that the second one caused no
  // transfer.
  EXPECT_EQ(transport_->attempts().size(), 1u);
  EXPECT_TRUE(log.contains("cached:1"));
  // Served answers are not stored again.
  EXPECT_EQ(queuedWrites(), 0u);
  EXPECT_EQ(client_->getActiveRequestCount(), 0u);
}

TEST_F(HttpClientCacheTest, AnswersTiedToTheSenderOrToStateAreNeverStored) {
  // One reason not to store an answer. The name also becomes part of the URL, which keeps the
  // cases apart.
  struct Case {
    const char* name;
    const char* method;
    const char* requestHeader;  // "name: value" or empty
    const char* answerHeaders;
    int32_t policy;
  };
  // Each row breaks one condition while the rest would allow storing. The no-store row, for
  // instance, still has a max-age of 100, and the policy-0 row has a perfectly fresh answer.
  const Case cases[] = {
      {"authorization", "GET", "Authorization: Bearer t", kFreshFor100, 1},
      {"post", "POST", "", kFreshFor100, 1},
      {"set-cookie", "GET", "", "Cache-Control: max-age=100\r\nSet-Cookie: a=b\r\n", 1},
      {"no-store", "GET", "", "Cache-Control: no-store, max-age=100\r\n", 1},
      {"policy-0", "GET", "", kFreshFor100, 0},
  };
  for (const Case& c : cases) {
    const std::string url = std::string(kPlatform) + "/" + c.name;
    const std::string headers = c.answerHeaders;
    // Captures a copy, since the responder stays installed after the round's string is gone.
    respond([headers](const std::string&, const HttpRequest&) {
      return Answer{200, headers, "body"};
    });
    const size_t before = transport_->attempts().size();
    // The second round is the real test: had the first answer been stored, it would come from the
    // cache without a transfer.
    for (int round = 0; round < 2; ++round) {
      auto req = request(url, c.method);
      req->setCachePolicy(c.policy);
      if (std::string(c.method) == "POST") req->setPostData(std::string("{}"), false);
      const std::string header = c.requestHeader;
      if (!header.empty()) {
        const size_t colon = header.find(':');
        // Splits "Authorization: Bearer t" into the name before the colon and the value two
        // characters after it, past the colon and the blank.
        req->setHeader(header.substr(0, colon), header.substr(colon + 2));
      }
      auto outcome = send(req);
      ASSERT_TRUE(client_->waitForRequest(req, 5000)) << c.name;
      EXPECT_EQ(outcome->status, 200) << c.name;
      EXPECT_FALSE(outcome->fromCache) << c.name;
    }
    // Both went to the network, and nothing was queued or written.
    EXPECT_EQ(transport_->attempts().size(), before + 2) << c.name;
    EXPECT_EQ(queuedWrites(), 0u) << c.name;
    EXPECT_EQ(stored(), 0u) << c.name;
  }
}

TEST_F(HttpClientCacheTest, StoredRedirectsAreFollowedAndRefreshedInTheBackground) {
  // Records the requests that the client makes by itself. The test's own come from the fixture's
  // request function, which bypasses this hook, and TearDown restores the previous function.
  HttpRequest::setCreateFunction(&CreatedRequests::create);
  // The list is shared by the whole process, so leftovers are thrown away first.
  CreatedRequests::take();
  const std::string a = "https://apis.zorvat.com/assets/a";
  const std::string b = "https://cdn.example.com/assets/b";
  const std::string c = "https://cdn.example.com/assets/c";
  // Applied to the requests whose keys file the entries as well as to the one that looks them up,
  // so that both sides arrive at the same cache key.
  const auto configure = [](HttpRequest& req) {
    req.setHeader("AssetType", "Image");
    req.setHeader("Accept", "image/png");
    req.setCachePolicy(1);
  };
  // a -> b -> c, the two redirects stored; c is the network's.
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}}) {
    // Serves only to build the key and is not sent.
    auto keyed = request(from);
    configure(*keyed);
    // Puts the entry straight into the cache, without a transfer that could show up in the
    // attempts below.
    std::string headers = "Location: " + to + "\r\nCache-Control: max-age=100\r\n";
    // A stored redirect's entry URL is its target.
    ASSERT_TRUE(
        client_->storeCacheEntry(HttpCacheKey::forRequest(*keyed, from), to.data(), to.size(), 301,
                                 ReadOnlySharedBuffer::fromString(std::move(headers)), nullptr));
  }
  // The one answer all transfers get. Any 302 seen by the request must therefore have come from
  // the cache.
  respond([](const std::string&, const HttpRequest&) { return Answer{200, "", "final"}; });

  auto req = request(a);
  configure(*req);
  req->setHeader("accesskey", "secret-key");
  auto outcome = send(req);
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body, "final");
  // Both hops were followed out of the cache and still count as redirects.
  EXPECT_EQ(outcome->redirects, 2);
  const std::vector<testing::Attempt> attempts = transport_->attempts();
  // The request's own transfer comes first; the refreshes may follow it.
  ASSERT_GE(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].url, c);
  // The stored redirect left the platform: the sender's key stayed behind.
  for (const auto& header : attempts[0].headers) EXPECT_NE(header.first, "accesskey");

  // One refresh per stored redirect followed, for the same cache entries.
  std::vector<std::shared_ptr<HttpRequest>> refreshes;
  ASSERT_TRUE(eventually([&] {
    // take empties the list, so what it returns is collected over several polls: the two refreshes
    // need not be made at the same moment.
    for (auto& made : CreatedRequests::take()) refreshes.push_back(made);
    return refreshes.size() >= 2;
  }));
  ASSERT_EQ(refreshes.size(), 2u);
  std::vector<std::string> urls;
  for (const auto& refresh : refreshes) {
    urls.push_back(refresh->getUrl());
    // A refresh repeats the stored hop with policy 4 and no redirects, so it renews that one entry
    // and does not walk the chain. Headers and context match the original, so the key does too.
    EXPECT_EQ(refresh->getCachePolicy(), 4);
    EXPECT_EQ(refresh->getMaxRedirects(), 0);
    EXPECT_TRUE(refresh->backgroundFetch);
    EXPECT_EQ(refresh->getHeader("AssetType"), "Image");
    EXPECT_EQ(refresh->getHeader("Accept"), "image/png");
    EXPECT_EQ(refresh->getContext(), req->getContext());
    // Waits for the refreshes before looking at the transfers, which would otherwise still be
    // growing.
    EXPECT_TRUE(client_->waitForRequest(refresh, 5000));
  }
  EXPECT_EQ(urls, (std::vector<std::string>{a, b}));
  // Policy 4 never reads the stored entry: each refresh asks the network.
  std::vector<std::string> refreshed;
  for (const testing::Attempt& attempt : transport_->attempts()) refreshed.push_back(attempt.url);
  // Sorted, because the refreshes run in the background and the order of their transfers is not
  // fixed.
  std::sort(refreshed.begin(), refreshed.end());
  EXPECT_EQ(refreshed, (std::vector<std::string>{a, b, c}));
  // Each refresh takes no redirect and so asks for none of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(CreatedRequests::take().empty());
}

TEST_F(HttpClientCacheTest, ANetworkRedirectToAStoredAnswerIsAnsweredFromTheCache) {
  const std::string target = std::string(kPlatform) + "/target";
  const std::string moved = std::string(kPlatform) + "/moved";
  // The target answers with something that can be stored; any other URL redirects to it.
  respond([target](const std::string& url, const HttpRequest&) {
    if (url == target) return Answer{200, kFreshFor100, "stored"};
    return Answer{302, "Location: " + target + "\r\n"};
  });
  // Fills the cache with the target's answer before the redirect is tried.
  auto first = cachedGet(target);
  send(first);
  ASSERT_TRUE(client_->waitForRequest(first, 5000));
  ASSERT_TRUE(drained());

  auto req = cachedGet(moved);
  auto outcome = send(req);
  ASSERT_TRUE(client_->waitForRequest(req, 5000));
  EXPECT_EQ(outcome->error, HttpError::OK);
  EXPECT_EQ(outcome->body, "stored");
  EXPECT_TRUE(outcome->fromCache);
  // The hop counts even though its target came from the cache, and the result is marked as cached
  // although the first step used the network.
  EXPECT_EQ(outcome->redirects, 1);
  const std::vector<testing::Attempt> attempts = transport_->attempts();
  // One transfer that filled the cache and one for the URL that moved. The target was not fetched
  // a second time.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].url, moved);
}

TEST_F(HttpClientCacheTest, QueuedWritesAreDrainedOneByOneAndNoneAfterShutdownBegins) {
  // Builds a small, fresh entry for a URL without any request being sent.
  const auto entryOf = [](const std::string& url) {
    return HttpCache::CacheEntry::make(url, 200, ReadOnlySharedBuffer::fromString(kFreshFor100),
                                       ReadOnlySharedBuffer::fromString("x"), false, 0);
  };
  // Ten different URLs, so the entries cannot replace each other and ten keys must be found
  // afterwards.
  for (int i = 0; i < 10; ++i) {
    HttpCacheKey key;
    key.url = "https://cdn.example.com/drain/" + std::to_string(i);
    client_->writeCacheAsync(key, entryOf(key.url));
  }
  ASSERT_TRUE(drained());
  EXPECT_EQ(stored(), 10u);

  client_->beginShutdown();
  HttpCacheKey late;
  late.url = "https://cdn.example.com/drain/late";
  // Dropped at the door: after beginShutdown the write is neither queued nor stored, so the count
  // stays at ten.
  client_->writeCacheAsync(late, entryOf(late.url));
  EXPECT_EQ(queuedWrites(), 0u);
  EXPECT_EQ(stored(), 10u);
}

// --- Against the running client: futures, send-with-retry -------------------------------------

class RunningHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timers (the send-with-retry chain) and the flag-dependent paths run
    // only once the flags are loaded.
    Flag::setFlagsLoaded();
    // The factories must be in place before HttpClient::get, which may create the shared client
    // and with it the transport.
    previousFactory_ = setHttpTransportFactory(&ScriptTransport::make);
    previousCreate_ = HttpRequest::setCreateFunction(&ScriptRequest::create);
    // This handle refers to the process-wide client. A test that needs the client gone has to
    // reset it first.
    handle_ = HttpClient::get();
    transport_ = ScriptTransport::current();
  }
  void TearDown() override {
    // The fixture lets go of its handle before the shutdown, so that it does not itself keep the
    // client in use.
    handle_.reset();
    shutDownRunningClient();
    ScriptTransport::current().reset();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }
  // A function of its own because a fatal assertion leaves just the function it stands in. If the
  // shutdown fails, TearDown still goes on to restore the factories.
  static void shutDownRunningClient() { ASSERT_TRUE(test::shutDownRunningHttpClient()); }

  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  SubsystemHandle<HttpClient> handle_;
  // The test's own reference, so the counters stay readable after the shared client was shut down.
  std::shared_ptr<ScriptTransport> transport_;
};

// The request's own operations reach the running client.

TEST_F(RunningHttpClientTest, RequestSendTakesTheClientsSendPath) {
  // What the hook hears, in order: "send", then "done <error> <status>".
  struct Heard {
    // The hook and the request's callback both add events, possibly from different threads.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
      std::lock_guard<std::mutex> hold(mutex);
      events.push_back(std::move(event));
    }
  };
  // Shared by the test, the factory and the hooks, so the list outlives whichever of them goes
  // first.
  const auto heard = std::make_shared<Heard>();
  struct Hook final : HttpRequest::TraceHook {
    explicit Hook(std::shared_ptr<Heard> to) : heard(std::move(to)) {}
    void onSend(const HttpRequest&) override { heard->add("send"); }
    // Turns the error into its number, so a success with status 200 reads "done 0 200".
    void onComplete(HttpError error, int32_t status) override {
      heard->add("done " + std::to_string(static_cast<int32_t>(error)) + " " +
                 std::to_string(status));
    }
    std::shared_ptr<Heard> heard;
  };
  // Makes one hook per request and counts them, to show that the client asks once for a request.
  struct Factory final : HttpClient::TraceHookFactory {
    explicit Factory(std::shared_ptr<Heard> to) : heard(std::move(to)) {}
    std::atomic<int> made{0};
    std::unique_ptr<HttpRequest::TraceHook> create(const HttpRequest&) override {
      ++made;
      return std::make_unique<Hook>(heard);
    }
    std::shared_ptr<Heard> heard;
  };
  const auto factory = std::make_shared<Factory>(heard);
  handle_->setTraceHookFactory(factory);
  transport_->setResponder([](const std::string&, const HttpRequest&) {
    return Answer{200, "", "sent"};
  });
  auto req = ScriptRequest::create(0);
  req->setUrl(kPlatform);
  std::atomic<int> calls{0};
  std::atomic<int32_t> status{0};
  // Called on the request rather than the client. The hook events below show that it takes the
  // client's path all the same.
  req->send([&](HttpError, HttpResponse& response) {
    status = response.status;
    heard->add("callback");
    ++calls;
  });
  ASSERT_TRUE(req->wait(5000));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(factory->made.load(), 1);
  // The hook stays with the request after the completion.
  EXPECT_NE(req->traceHook, nullptr);
  {
    std::lock_guard<std::mutex> hold(heard->mutex);
    // The hook hears of the completion before the caller's callback runs.
    EXPECT_EQ(heard->events, (std::vector<std::string>{"send", "done 0 200", "callback"}));
  }

  // In API-key mode the request is neither cached nor redirected.
  const ScopedFlag requireKey(DFFlag::HttpRequestRequireApiKey, true);
  auto keyed = ScriptRequest::create(0);
  keyed->setUrl(kPlatform);
  keyed->setRequireApiKey(true);
  keyed->setHeader("x-api-key", "key");
  // Asks for caching on purpose: the send has to turn the 1 back into a 0.
  keyed->setCachePolicy(1);
  keyed->send([](HttpError, HttpResponse&) {});
  ASSERT_TRUE(keyed->wait(5000));
  EXPECT_EQ(keyed->getCachePolicy(), 0);
  EXPECT_EQ(keyed->getMaxRedirects(), 0);
  // The factory was installed on the shared client, so it is removed again.
  handle_->setTraceHookFactory(nullptr);
}

TEST_F(RunningHttpClientTest, RequestFutureCarriesTheResponse) {
  transport_->setResponder([](const std::string&, const HttpRequest&) {
    return Answer{201, "", "made"};
  });
  auto req = ScriptRequest::create(0);
  req->setUrl(kPlatform);
  // The future takes the place of the callback and owns the response, which can be read after the
  // request has finished.
  std::future<std::shared_ptr<HttpResponse>> future = req->sendFuture();
  // Bounded, so that a missing completion fails the test instead of blocking in get.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::shared_ptr<HttpResponse> response = future.get();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->getBody(), "made");
  EXPECT_TRUE(req->wait(1000));
}

TEST_F(RunningHttpClientTest, RequestWaitIsBoundedAndTrueOnceComplete) {
  transport_->setResponder([](const std::string&, const HttpRequest&) {
    return Answer{200, "", "", HttpError::OK, -1};
  });
  // Never sent: nothing to wait for.
  auto unsent = ScriptRequest::create(0);
  double start = Time::now();
  // Returns false at once instead of using up the two seconds, because an unsent request has no
  // completion to come.
  EXPECT_FALSE(unsent->wait(2000));
  EXPECT_LT(Time::now() - start, 0.5);

  auto req = ScriptRequest::create(0);
  req->setUrl(kPlatform);
  req->send([](HttpError, HttpResponse&) {});
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 1; }));
  EXPECT_FALSE(req->wait(0));
  start = Time::now();
  EXPECT_FALSE(req->wait(50));
  // Slightly less than the 50 ms asked for, to leave room for the resolution of the clock.
  EXPECT_GE(Time::now() - start, 0.045);
  handle_->abort(req);
  EXPECT_TRUE(req->wait(0));
  // Once the request is complete even a negative limit gives true, since there is nothing left to
  // wait for.
  EXPECT_TRUE(req->wait(-1));
}

TEST_F(RunningHttpClientTest, RequestAbortCompletesOnceWithAborted) {
  transport_->setResponder([](const std::string&, const HttpRequest&) {
    return Answer{200, "", "", HttpError::OK, -1};
  });
  auto req = ScriptRequest::create(0);
  req->setUrl(kPlatform);
  std::atomic<int> calls{0};
  // Starts as OK, which an aborted request must overwrite.
  std::atomic<HttpError> error{HttpError::OK};
  req->send([&](HttpError given, HttpResponse&) {
    error = given;
    ++calls;
  });
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 1; }));
  req->abort();
  // A second abort on a finished request must not run the callback again.
  req->abort();
  ASSERT_TRUE(req->wait(1000));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(error.load(), HttpError::Aborted);
  EXPECT_TRUE(eventually([&] { return transport_->released() == 1; }));
  // Not waiting for a retry: a re-send leaves it alone.
  req->resend();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(transport_->attempts().size(), 1u);
  EXPECT_EQ(req->getState(), HttpRequestState::Complete);
}

TEST_F(RunningHttpClientTest, SendWithRetryFollowsTheScheduleToTheEnd) {
  std::atomic<int> counter{0};
  transport_->setResponder([&counter](const std::string&, const HttpRequest&) {
    // The first two transfers get a 503 and the third succeeds, which is just what two retries
    // allow.
    return counter.fetch_add(1) < 2 ? Answer{503} : Answer{200, "", "done"};
  });
  std::atomic<int> completions{0};
  std::atomic<int32_t> status{0};
  // Two delays of 5 ms mean two retries at most. The list of additional status codes is empty,
  // since a 503 is retried without being named.
  const HttpRetrySchedule schedule(std::vector<double>{0.005, 0.005}, std::vector<int32_t>{});
  HttpRequest::sendWithRetry(
      [](uint32_t, double) {
        auto req = ScriptRequest::create(0);
        req->setUrl(kPlatform);
        return req;
      },
      schedule,
      [&](HttpError, HttpResponse& response) {
        status = response.status;
        ++completions;
      },
      0);
  // The caller never sees the individual requests, so the test polls for the final callback.
  ASSERT_TRUE(eventually([&] { return completions.load() == 1; }, 10));
  EXPECT_EQ(status.load(), 200);
  // The first try and two retries, with a single completion for all three.
  EXPECT_EQ(counter.load(), 3);
}

TEST_F(RunningHttpClientTest, SendWithRetryCompletesWithTheLastAnswerWhenTheClientIsGone) {
  transport_->setResponder([](const std::string&, const HttpRequest&) { return Answer{503}; });
  std::atomic<int> completions{0};
  std::atomic<int32_t> status{0};
  std::atomic<bool> answered{false};
  // A schedule made from a function, which can tell the test that an answer has arrived. The half
  // second it returns leaves time to shut the client down before the retry.
  const HttpRetrySchedule schedule([&](const HttpResponse&, uint32_t) {
    answered = true;
    return 0.5;
  });
  HttpClient::sendWithRetry(
      [](uint32_t, double) {
        auto req = ScriptRequest::create(0);
        req->setUrl(kPlatform);
        return req;
      },
      schedule,
      [&](HttpError, HttpResponse& response) {
        status = response.status;
        ++completions;
      },
      0);
  // From here on the chain waits for its retry timer, the moment at which the client is taken
  // away.
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  // The same two steps as TearDown, which repeats them later without harm to the test.
  handle_.reset();
  shutDownRunningClient();
  ASSERT_TRUE(eventually([&] { return completions.load() == 1; }, 10));
  // The caller gets the last real answer, the 503, rather than no callback at all.
  EXPECT_EQ(status.load(), 503);
}

TEST_F(RunningHttpClientTest, ReportStatsHandsTheConnectionsAndTheWindowOverNow) {
  const auto observer = std::make_shared<CountingObserver>();
  handle_->setRequestObserver(observer);
  // The shared client may have reported connections before, so the test looks at the difference.
  const int connections = transport_->connectionReports.load();
  HttpClient::reportStats();
  // The second call follows at once and still reports, so the call does not wait for a window to
  // fill or for time to pass.
  HttpClient::reportStats();
  EXPECT_EQ(transport_->connectionReports.load() - connections, 2);
  EXPECT_EQ(observer->windows.load(), 2);
  handle_->setRequestObserver(nullptr);
}

// In a process of its own (the cache root is computed once per process);
// exits with 0, or the number of the check that failed.
[[noreturn]] void checkCacheUniverseMarker(const std::string& folder) {
  // The checks run in a lambda so that the client handle and the log capture are destroyed on
  // return. std::_Exit below would skip their destructors.
  const auto check = [&]() -> int {
    // A prefix test: it makes sure that the environment set by the parent test took effect, so
    // that nothing is written to the real cache folder.
    if (FileSystem::getTempRoot().rfind(folder, 0) != 0) return 10;
    Flag::setFlagsLoaded();
    setHttpTransportFactory(&ScriptTransport::make);
    HttpRequest::setCreateFunction(&ScriptRequest::create);
    const ScopedChannel trace(DFLog::HttpTraceLight, 6, 6);
    LogCapture log;
    SubsystemHandle<HttpClient> client = HttpClient::get();
    if (!client) return 11;
    const std::string marker = client->getCacheDirectory() + "/.cache-universe";
    // Checked before the file exists and again after, so both results and both log lines are seen
    // in one process.
    if (HttpClient::hasCacheUniverseMarker()) return 12;
    if (!log.contains("Cache universe marker '" + marker + "' not found")) return 13;
    // An empty file will do; only its presence matters.
    if (!platform::testing::writeTextFile(marker, "")) return 14;
    if (!HttpClient::hasCacheUniverseMarker()) return 15;
    if (!log.contains("Cache universe marker '" + marker + "' found")) return 16;
    return 0;
  };
  // Ends the child with the check's number, without running static destructors or exit handlers.
  std::_Exit(check());
}

TEST(HttpClientMarkerTest, TheCacheUniverseMarkerIsLookedForInTheRunningClientsCacheFolder) {
  // In this style the child starts the test program anew instead of continuing a fork, so values
  // computed once per process are computed with the environment set below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempFolder folder("zvt-marker");
  // Set before the child's check runs, because the cache root is read once and then kept.
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  EXPECT_EXIT(checkCacheUniverseMarker(folder.path()), ::testing::ExitedWithCode(0), "");
}

// In a process of its own (the cache folder and the network identity are
// computed once per process): samples straight into the client's entry
// point until its bandwidth settles, then a restart. Exits 0, or the
// number of the check that failed.
[[noreturn]] void restartBandwidthMeasurement(const std::string& folder) {
  // In a lambda for the same reason as in the marker check: the client and the scoped flags are
  // properly ended before the process is left.
  const auto check = [&]() -> int {
    if (FileSystem::getTempRoot().rfind(folder, 0) != 0) return 10;
    Flag::setFlagsLoaded();
    setHttpTransportFactory(&ScriptTransport::make);
    HttpRequest::setCreateFunction(&ScriptRequest::create);
    // One byte already counts as enough data, so the first samples can lead to a result.
    const ScopedInt enoughData(DFInt::DownloadBandwidthEnoughDataMarkerBytes, 1);
    // Short ticks and windows of 50 ms, so the measurement settles within the time the test
    // allows.
    const ScopedInt tick(DFInt::DownloadEpisodeTimerFreqeuncyInMs, 10);
    const ScopedInt window(DFInt::HttpDownloadEpisodeInMs, 50);
    HttpClient client;
    if (client.getDownloadBandwidth() != -1.0 || client.isDownloadBandwidthStored()) return 11;
    // 100000 bytes in 5 ms, one every 5 ms: windows near 160 Mbit/s, some
    // lower as the scheduler has it, so that one soon stabilizes.
    const bool settled = eventually(
        [&] {
          // The polled condition also feeds the measurement: each poll adds a sample and then asks
          // whether a value has been published.
          client.recordDownload(100000, false, 0.005);
          return client.getDownloadBandwidth() > 0;
        },
        20.0, 5);
    if (!settled) return 12;
    // Kept for two comparisons: with the statistics now, and with the value restored after the
    // restart.
    const double measured = client.getDownloadBandwidth();
    // The reported entry point hands the published value to the statistics.
    if (client.getStatistics().copyWindow().bandwidthEstimate != measured) return 13;
    NetworkIdentity::NetworkAddressError error;
    NetworkIdentity::compute("test", &error);
    // On a machine whose network cannot be identified, the rest cannot be tested and the check
    // ends as passed.
    if (!NetworkIdentity::isKnown()) return 0;  // nothing is stored without one
    if (!eventually([&] { return client.isDownloadBandwidthStored(); })) return 14;

    // A restart drops the tracker; the new one starts from the stored value
    // for this network.
    client.recordDownloadUnreported(1, true, 0.0);
    if (client.isDownloadBandwidthStored()) return 15;
    // No further samples are fed in, so an equal value can only have come from the store.
    if (!eventually([&] { return client.getDownloadBandwidth() == measured; })) return 16;
    return 0;
  };
  std::_Exit(check());
}

// The parent's part of the check above. The temporary cache folder keeps the stored bandwidth away
// from that of real runs.
TEST(HttpClientBandwidthTest, ARestartMeasuresAnewFromTheValueStoredForThisNetwork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempFolder folder("zvt-bandwidth");
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  EXPECT_EXIT(restartBandwidthMeasurement(folder.path()), ::testing::ExitedWithCode(0), "");
}

TEST(HttpRetryScheduleTest, StockDelays) {
  // Delays of one and two seconds allow two retries, and 429 is added to the statuses worth
  // retrying.
  const HttpRetrySchedule schedule(std::vector<double>{1, 2}, std::vector<int32_t>{429});
  struct Case {
    HttpError error;
    int32_t status;
    uint32_t attempt;
    double delay;
  };
  // The attempt number picks the delay: attempt 0 gives 1, attempt 1 gives 2, and attempt 2 is
  // past the end and gives -1, meaning no retry. Status 404 and an abort are not retried at all,
  // while a timeout is, although it has no status.
  const Case cases[] = {
      {HttpError::OK, 503, 0, 1},  {HttpError::OK, 429, 1, 2},      {HttpError::OK, 503, 2, -1},
      {HttpError::OK, 404, 0, -1}, {HttpError::Aborted, -1, 0, -1}, {HttpError::Timedout, -1, 0, 1},
      {HttpError::OK, 408, 1, 2},
  };
  for (const Case& c : cases) {
    HttpResponse response(nullptr);
    response.error = c.error;
    response.status = c.status;
    // Exact equality works for these doubles because the delays are handed back as they were
    // given.
    EXPECT_EQ(schedule.delay(response, c.attempt), c.delay) << c.status << " " << c.attempt;
  }
}

TEST(HttpClientStaticTest, WithoutAClientNothingIsReportedAndNoMarkerFound) {
  // The static calls are tested without a client. Where one already runs in this process, the test
  // would check something else, so it is skipped.
  if (HttpClient::getCurrentHandle() != nullptr &&
      HttpClient::getCurrentHandle()->instancePointer() != nullptr)
    GTEST_SKIP() << "a client is running";
  const ScopedChannel trace(DFLog::HttpTraceLight, 6, 6);
  LogCapture log;
  // Must simply return, since there is no client whose statistics could be reported.
  HttpClient::reportStats();
  EXPECT_FALSE(HttpClient::hasCacheUniverseMarker());
  // Shows that the two calls above did not create a client on the side.
  EXPECT_FALSE(HttpClient::tryGet()) << "a static form made a client";
  // With no client there is no cache folder, so the message names the bare file without a path.
  EXPECT_TRUE(log.contains("Cache universe marker '.cache-universe' not found"));
}

TEST(HttpClientStaticTest, NoClientMeansShutDown) {
  if (HttpClient::getCurrentHandle() != nullptr &&
      HttpClient::getCurrentHandle()->instancePointer() != nullptr)
    GTEST_SKIP() << "a client is running";
  // With no client there is nothing to ask, and the static queries answer as they would after a
  // shutdown.
  EXPECT_TRUE(HttpClient::isShutdown());
  EXPECT_TRUE(HttpClient::isDestroyedStatic());
  EXPECT_FALSE(HttpClient::isWorkerStarted());
}

}  // namespace
}  // namespace ZVT
