/*
 * Checks what sendTelemetryBatch puts on the wire by running it through the HTTP client over a
 * scripted transport. The fixture installs the transport factory and the request maker, then
 * fetches the client; its responder decodes each request into a Seen under the mutex and answers
 * by URL, so the result a producer's callable gets tells which request served it. The flag tests
 * empty that list, set flags, fill a batch, send it, wait for the requests and compare what was
 * recorded. Teardown lets go of the client, stops it and puts the earlier factory and maker back.
 */
#include "telemetry/signals_ingest_encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http/client/http_facade.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "eventstream/enginetelemetry/engine_telemetry_batch_event.pb.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/request/base_url_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::ScopedBaseUrl;
using ZVT::testing::Answer;
using ZVT::testing::ScriptRequest;
using ZVT::testing::ScriptTransport;

// Both URLs follow from the fixture's base URL, with apis in place of www in the host; another
// base URL in the fixture needs these changed too.
constexpr char kOptimizedUrl[] =
    "https://apis.example.test/experience-signals-ingest/public/v1/events/optimized";
constexpr char kSingleUrl[] =
    "https://apis.example.test/experience-signals-ingest/public/v1/events/single";
constexpr char kRecords[] = "eventstream.eventingest.EventsParquet";
constexpr char kEngine[] = "eventstream.enginetelemetry.EngineTelemetryBatchEvent";

// One request as the transport was handed it, its body decoded.
struct Seen {
  std::string url;
  std::string method;
  uint32_t kind = 0;
  std::string contentType;
  std::string caller;
  bool retry = false;
  int64_t responseTimeout = 0;
  std::vector<std::string> sources;  // of the sub-batches, or the event's
  // Stays empty for a request that carries only records, which is how the shape test knows there
  // is no engine event to parse.
  std::string enginePayload;
};

// Returns the body as the encoder wrote it: a body marked gzip is piped through the gzip program,
// another is returned unchanged. The exit code is checked with EXPECT because gtest's ASSERT
// macros need a function that returns void.
std::string bodyOf(const HttpRequest& request) {
  const std::string& body = request.getBody();
  if (request.getHeader("Content-Encoding") != "gzip") return body;
  const auto result = platform::testing::runProgram({"gzip", "-dc"}, body, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// Runs inside the responder, so the request is captured while the transport handles it. Only the
// exact optimized URL is parsed as a batch; another URL is taken as a single event, and a wrong
// one then shows up in the shape test's URL comparison.
Seen describe(const std::string& url, const HttpRequest& request) {
  Seen seen;
  seen.url = url;
  seen.method = request.getMethod();
  seen.kind = request.getKind();
  seen.contentType = std::string(request.getHeader("Content-Type"));
  seen.caller = std::string(request.getHeader("zvt-public-caller-application-name"));
  seen.retry = request.getRetry();
  seen.responseTimeout = request.getResponseTimeout();
  const std::string body = bodyOf(request);
  if (url == kOptimizedUrl) {
    esi::SendOptimizedBatchRequest parsed;
    EXPECT_TRUE(parsed.ParseFromString(body));
    // The sources are kept in wire order, so a combined request must give the records first and
    // the engine second to match {kRecords, kEngine}.
    for (const auto& sub : parsed.sub_batches()) {
      seen.sources.push_back(sub.source());
      EXPECT_EQ(sub.zorvat_ctxs_size(), 0);
      if (sub.source() == kEngine) {
        EXPECT_EQ(sub.payloads_size(), 1);
        seen.enginePayload = sub.payloads(0);
      }
    }
  } else {
    esi::SendEventRequest parsed;
    EXPECT_TRUE(parsed.ParseFromString(body));
    seen.sources.push_back(parsed.event().source());
    EXPECT_FALSE(parsed.event().has_zorvat_ctx());
    seen.enginePayload = parsed.event().payload();
  }
  return seen;
}

// Results one producer's callable received.
struct Results {
  std::mutex mutex;
  std::vector<int> got;
  // The callable holds the address of this object, so a Results must outlive the batch and the
  // completion of its requests. Each call appends, so a producer told twice would show as {0, 0}
  // where {0} is expected.
  TelemetryCompletion callable() {
    return [this](int r) {
      std::lock_guard<std::mutex> hold(mutex);
      got.push_back(r);
    };
  }
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> hold(mutex);
    return got;
  }
};

// A fatal failure in here ends only this helper, so TearDown still goes on to drop the transport
// and restore the factories; written directly in TearDown, the ASSERT would skip those steps.
void shutDownRunningClient() { ASSERT_TRUE(Http::stopClient(10000)) << "the client did not go"; }

class SignalsIngestEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    // Factory and maker are installed before the client is fetched, so that the client comes up on
    // the scripted transport. Their previous values are kept for TearDown.
    previousFactory_ = setHttpTransportFactory(&ScriptTransport::make);
    previousCreate_ = HttpRequest::setCreateFunction(&ScriptRequest::create);
    client_ = HttpClient::get();
    ASSERT_TRUE(client_);
    ScriptTransport::current()->setResponder(
        [this](const std::string& url, const HttpRequest& request) {
          // The mutex is held because the responder can run on a client thread while the test
          // thread clears or copies the list.
          std::lock_guard<std::mutex> hold(mutex_);
          seen_.push_back(describe(url, request));
          // Told apart by their results: the optimized request succeeds,
          // the single-event request fails to connect.
          return url == kOptimizedUrl ? Answer{200} : Answer{0, "", "", HttpError::ConnectFail};
        });
  }
  void TearDown() override {
    // The fixture's own handle goes first, so that it does not keep the client in use while the
    // stop waits for it.
    client_ = SubsystemHandle<HttpClient>();
    shutDownRunningClient();
    ScriptTransport::current().reset();
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

  static bool waitFor(const std::vector<std::shared_ptr<HttpRequest>>& requests) {
    for (const auto& r : requests)
      if (!r->wait(10000)) return false;
    return true;
  }

  ScopedBaseUrl baseUrl_{"https://www.example.test"};
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  SubsystemHandle<HttpClient> client_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The shapes of one batch under the three flags: which requests leave, in
// which order, with which sub-batches, and which request serves which
// producers (by the result each receives: 0 from the optimized request, 2
// from the single-event one).
TEST_F(SignalsIngestEncodingTest, ShapesUnderTheFlags) {
  struct Expected {
    const char* url;
    std::vector<std::string> sources;
  };
  // p, d and o are the flags for proto serialisation, dual write and one batch; records says
  // whether a record is held. For {false, true, true, true}, dual write with one batch gives one
  // optimized request, no hook call, and 0 for both producers. With o false the same batch would
  // split: one hook call, 2 for the metric, 0 for the record.
  struct Case {
    bool p, d, o, records;
    std::vector<Expected> requests;
    int hookCalls;
    std::vector<int> metricResult;
    std::vector<int> recordResult;
  };
  const Case cases[] = {
      // Neither P nor D: the engine batch alone.
      {false, false, false, false, {{kSingleUrl, {kEngine}}}, 0, {2}, {}},
      {true, false, false, false, {{kSingleUrl, {kEngine}}}, 0, {2}, {}},
      // Separate shape: the records first (handed to the hook), then the
      // engine batch; each carries its own callables.
      {true,
       false,
       false,
       true,
       {{kOptimizedUrl, {kRecords}}, {kSingleUrl, {kEngine}}},
       1,
       {2},
       {0}},
      // Combined: one request, the engine sub-batch last, every callable.
      {false, true, true, true, {{kOptimizedUrl, {kRecords, kEngine}}}, 0, {0}, {0}},
      {true, false, true, false, {{kOptimizedUrl, {kEngine}}}, 0, {0}, {}},
      // One batch without P or D is not combined; the held records still
      // leave in a request of their own, and their callables get its
      // outcome.
      {false,
       false,
       true,
       true,
       {{kOptimizedUrl, {kRecords}}, {kSingleUrl, {kEngine}}},
       1,
       {2},
       {0}},
      // Records held while every flag is off now leave all the same.
      {false,
       false,
       false,
       true,
       {{kOptimizedUrl, {kRecords}}, {kSingleUrl, {kEngine}}},
       1,
       {2},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "P " << c.p << " D " << c.d << " O " << c.o << " records " << c.records);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_.clear();
    }
    ScopedFlag p(FFlag::TelemetryProtoSerializationForEventIngest, c.p);
    ScopedFlag d(FFlag::TelemetryProtoSerializationForEventIngestDualWrite, c.d);
    ScopedFlag o(FFlag::TelemetryProtoSerializationForEventIngestOneBatch, c.o);
    Results metric, recorded;
    TelemetryBatch batch;
    batch.addMetricEvent(std::make_shared<V2CounterEvent>("hits", Attributes(), 4, 1.0),
                         metric.callable());
    if (c.records) {
      eventstream::eventingest::EventsParquet record;
      record.set_event_type("evt");
      batch.addEventIngestRecord(record, recorded.callable());
    }
    std::vector<std::shared_ptr<HttpRequest>> hooked;
    // The state is copied inside the hook, because by the time the checks run the request has been
    // sent and its state has moved on.
    std::vector<uint32_t> hookedStates;
    std::shared_ptr<HttpRequest> last = sendTelemetryBatch(
        batch, nullptr, 1700000000000, [&](const std::shared_ptr<HttpRequest>& r) {
          hooked.push_back(r);
          hookedStates.push_back(r->getState());
        });
    ASSERT_TRUE(last);
    std::vector<std::shared_ptr<HttpRequest>> all = hooked;
    all.push_back(last);
    ASSERT_TRUE(waitFor(all));

    const std::vector<Seen> got = seen();
    ASSERT_EQ(got.size(), c.requests.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].url, c.requests[i].url);
      EXPECT_EQ(got[i].sources, c.requests[i].sources);
      EXPECT_EQ(got[i].method, "POST");
      EXPECT_EQ(got[i].kind, 23u);
      EXPECT_EQ(got[i].contentType, "application/x-protobuf");
      EXPECT_EQ(got[i].caller, "engine-telemetry-v2-batch-event");
      if (!got[i].enginePayload.empty()) {
        eventstream::enginetelemetry::EngineTelemetryBatchEvent engine;
        ASSERT_TRUE(engine.ParseFromString(got[i].enginePayload));
        EXPECT_EQ(engine.batch_timestamp_milliseconds(), 1700000000000);
        ASSERT_GE(engine.counters_size(), 1);
        EXPECT_EQ(engine.counters(0).name(), "hits");
      }
    }
    EXPECT_EQ(got.back().url, last->getUrl()) << "the request sent last is returned";
    ASSERT_EQ(static_cast<int>(hooked.size()), c.hookCalls);
    for (uint32_t state : hookedStates)
      EXPECT_EQ(state, HttpRequestState::New) << "the hook sees it before it is sent";
    // Completion runs the callables after the request's wait ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until both producers have as many results as expected or ten seconds pass. The exact
    // comparison that follows reports a result that never came as well as a wrong one.
    while ((metric.snapshot().size() < c.metricResult.size() ||
            recorded.snapshot().size() < c.recordResult.size()) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(metric.snapshot(), c.metricResult);
    EXPECT_EQ(recorded.snapshot(), c.recordResult);
  }
}

TEST_F(SignalsIngestEncodingTest, TimeoutAndRetryOnlyWithTheSwitch) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_.clear();
    }
    // Off comes first, then on: retry must equal the switch in both passes, while the timeout is
    // compared only with the switch on.
    ScopedFlag setTimeout(FFlag::BatchedReporterSetTimeout, on);
    // A success: a failure would now be retried by the client.
    ScriptTransport::current()->setResponder(
        [this](const std::string& url, const HttpRequest& request) {
          std::lock_guard<std::mutex> hold(mutex_);
          seen_.push_back(describe(url, request));
          return Answer{200};
        });
    ScopedInt value(DFInt::BatchedReporterTimeoutValue, 1234);
    TelemetryBatch batch;
    batch.addPoint(V2Point("p", {}, {}), nullptr);
    auto request = sendTelemetryBatch(batch, nullptr, 5, nullptr);
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->wait(10000));
    const auto got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].retry, on);
    if (on) {
      EXPECT_EQ(got[0].responseTimeout, 1234);
    }
  }
}

// Without an HTTP back end no request can carry the callables: they learn
// the failure at once instead of never.
TEST_F(SignalsIngestEncodingTest, NoBackEndFailsTheCallablesOnce) {
  Results metric;
  TelemetryBatch batch;
  batch.addMetricEvent(std::make_shared<V2CounterEvent>("hits", Attributes(), 1, 1.0),
                       metric.callable());
  // With no maker, request creation yields nothing. The scripted maker is put back right after the
  // send, before the checks, so that TearDown meets the usual setup.
  HttpRequest::setCreateFunction(nullptr);
  const auto request = sendTelemetryBatch(batch, nullptr, 5, nullptr);
  HttpRequest::setCreateFunction(&ScriptRequest::create);
  EXPECT_FALSE(request);
  // The result is there as soon as sendTelemetryBatch returns, so no polling is needed; a single 2
  // shows that the callable ran once.
  EXPECT_EQ(metric.snapshot(), std::vector<int>{2});
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace ZVT::Telemetry
