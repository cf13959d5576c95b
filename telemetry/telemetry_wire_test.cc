// Telemetry as the ingestion services receive it: the producers' objects
// sent through the router, the batch manager, the encoders and the real HTTP
// client over TLS to the local telemetry collector (tools/telemetry-collector)
// on 127.0.0.1, which logs every request with its content encoding undone.
// What arrived is read by programs of their own: protoc decodes the
// protobuf bodies, python3 parses the JSON, undoes the URL encoding and
// recomputes the batch checksum with hashlib, and the sqlite3 command line
// reads the content store.
//
// Both lifecycles of the two programs are run: the installer's (the module
// started once, every send batched into one router's life, the module shut
// down at the end) and the crash handler's (no start: each send creates the
// router and its release shuts it down, sending what was batched).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "testsupport/peers.h"
#include "platform/clock.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/storage_utils.h"
#include "storage/zvt_storage.h"
#include "telemetry/batch_manager.h"
#include "telemetry/counters.h"
#include "telemetry/engine_batch_encoding.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/event_ingest.h"
#include "telemetry/events.h"
#include "telemetry/reliability_counters.h"
#include "telemetry/signals_ingest_encoding.h"
#include "telemetry/telemetry_collector_test_util.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/telemetry_router.h"

// The telemetry requests' own parallel limit (request kind 23): at 1 they go
// out one at a time, in the order they were posted.
ZVT_DECLARE_DFINT(HttpParallelLimit_RequestAnalytics)

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedString;
using Http::testing::runProgram;
using Http::testing::TestCertificates;
using testing::CollectedRequest;
using testing::CollectorOptions;
using testing::ScopedCollectorClient;
using testing::TelemetryCollectorPeer;

// What one request's completion saw.
struct Completion {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  std::atomic<int> error{-1};
};

// Sends a POST through the process's HTTP client and waits (bounded) for
// its completion.
std::shared_ptr<Completion> post(const std::string& url, const std::string& body,
                                 HttpBodyCompression compression, int timeoutMs = 10000) {
  auto done = std::make_shared<Completion>();
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  EXPECT_NE(request, nullptr);
  if (request == nullptr) return done;
  request->setUrl(StringSlice(url));
  request->setMethodPost();
  request->setHeader("Content-Type", "application/octet-stream");
  request->setPostDataCompressed(body.data(), body.size(), compression);
  request->send([done](HttpError error, HttpResponse& response) {
    done->status = response.status;
    done->error = static_cast<int>(error);
    done->calls.fetch_add(1);
  });
  EXPECT_TRUE(request->wait(timeoutMs)) << url;
  return done;
}

// --- The collector and the client together ------------------------------------------------

class TelemetryCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
  }
  void TearDown() override {
    client_.reset();
    collector_.reset();
  }

  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
};

TEST_F(TelemetryCollectorTest, LogsEachRequestWithItsContentEncodingUndone) {
  // Large and repetitive enough that both codings make it smaller and are
  // kept.
  std::string body;
  for (int i = 0; i < 200; ++i) body += "telemetry line " + std::to_string(i % 7) + "\n";
  struct Case {
    HttpBodyCompression compression;
    const char* encoding;
  };
  const Case cases[] = {
      {makeHttpBodyCompression(kHttpBodyCompressionNone), ""},
      {makeHttpBodyCompression(kHttpBodyCompressionGzip), "gzip"},
      {makeHttpBodyCompression(kHttpBodyCompressionZstd, 3), "zstd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const size_t before = collector_->requests().size();
    const auto done =
        post(collector_->url("/v1.1/Counters/BatchIncrement?apiKey=K%2D1"), body, c.compression);
    EXPECT_EQ(done->status, 200);
    const std::vector<CollectedRequest> got = collector_->waitForRequests(before + 1, 5000);
    ASSERT_EQ(got.size(), before + 1);
    const CollectedRequest& r = got.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1.1/Counters/BatchIncrement");
    EXPECT_EQ(r.query, "apiKey=K%2D1");
    EXPECT_EQ(r.contentEncoding, c.encoding);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Host"), collector_->authority());
    EXPECT_EQ(r.decodeError, "");
    EXPECT_EQ(r.body, body);
    if (*c.encoding != '\0') {
      EXPECT_LT(r.rawLength, body.size());
    }
    EXPECT_EQ(r.answer, "200");
  }
}

TEST_F(TelemetryCollectorTest, FailModesAnswerAsTold) {
  struct Case {
    const char* mode;
    int status;      // -1: no answer at all
    bool transport;  // the client reports a transfer error
  };
  const Case cases[] = {
      {"503", 503, false}, {"429", 429, false},  {"501", 501, false},
      {"close", 0, true},  {"none", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(collector_->setFailMode(c.mode));
    const auto done = post(collector_->url("/any"), "x", 0);
    EXPECT_EQ(done->calls, 1);
    if (c.transport) {
      EXPECT_NE(done->error, static_cast<int>(HttpError::OK));
    } else {
      EXPECT_EQ(done->error, static_cast<int>(HttpError::OK));
      EXPECT_EQ(done->status, c.status);
    }
    EXPECT_EQ(collector_->requests().back().answer, std::string(c.mode) == "none" ? "200" : c.mode);
  }
}

TEST_F(TelemetryCollectorTest, FailCountAndPathLimitTheFailures) {
  ASSERT_TRUE(collector_->setFailMode("503", 1, "/fail/"));
  EXPECT_EQ(post(collector_->url("/other"), "a", 0)->status, 200) << "outside the path";
  EXPECT_EQ(post(collector_->url("/fail/one"), "b", 0)->status, 503);
  EXPECT_EQ(post(collector_->url("/fail/two"), "c", 0)->status, 200) << "the count is spent";
  const std::vector<CollectedRequest> got = collector_->requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].answer, "503");
  EXPECT_EQ(got[2].answer, "200");
  EXPECT_NE(collector_->control("").find("fail-mode=none"), std::string::npos);
}

TEST_F(TelemetryCollectorTest, StalledRequestWaitsUntilReleased) {
  ASSERT_TRUE(collector_->setFailMode("stall"));
  auto done = std::make_shared<Completion>();
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  ASSERT_NE(request, nullptr);
  request->setUrl(StringSlice(collector_->url("/held")));
  request->setMethodPost();
  request->setPostData(std::string("x"), false);
  request->send([done](HttpError error, HttpResponse& response) {
    done->status = response.status;
    done->error = static_cast<int>(error);
    done->calls.fetch_add(1);
  });
  ASSERT_EQ(collector_->waitForRequests(1, 5000).size(), 1u);
  EXPECT_FALSE(request->wait(300)) << "a stalled request is not answered";
  EXPECT_EQ(done->calls, 0);
  ASSERT_TRUE(collector_->release());
  ASSERT_TRUE(request->wait(5000));
  EXPECT_EQ(done->status, 200) << "released while the mode is still stall: 200";
  EXPECT_EQ(collector_->requests().front().answer, "stall");
}

// --- Reading what arrived -------------------------------------------------------------------

// python3 over the generated Python modules of the schemas: reads a request
// body on its standard input and prints one JSON summary of it.
//   single     a SendEventRequest: its source and its engine batch
//   optimized  a SendOptimizedBatchRequest: each sub-batch's source and its
//              payloads, each an engine batch or an EventsParquet row
//   legacy     the legacy JSON array: each string, and its pairs split at
//              '&' and '=' with the URL encoding undone
// An engine batch is summarised as its timestamp, checksum, the checksum
// hashlib computes for it (scheme 1: MD5 of salt and timestamp, the last 8
// hexadecimal digits, modulo 2147483647), its counters (name, value and
// every attribute as text), its stats and its points' names.
constexpr const char* kDecodeScript = R"(
import hashlib, json, sys, urllib.parse
sys.path.insert(0, sys.argv[1])
kind, salt = sys.argv[2], sys.argv[3]
data = sys.stdin.buffer.read()

def attrs(message):
    out = {}
    for field, value in message.ListFields():
        for key, item in value.items():
            out[key] = str(item).lower() if isinstance(item, bool) else str(item)
    return out

def batch(payload):
    from eventstream.enginetelemetry import engine_telemetry_batch_event_pb2 as et
    m = et.EngineTelemetryBatchEvent()
    m.ParseFromString(payload)
    ts = m.batch_timestamp_milliseconds
    digest = hashlib.md5((salt + str(ts)).encode()).hexdigest()
    return {
        'kind': 'batch',
        'timestamp': ts,
        'checksum_version': m.metadata.batch_checksum.version,
        'checksum': m.metadata.batch_checksum.value,
        'expected_checksum': int(digest[-8:], 16) % 2147483647,
        'counters': [{'name': c.name, 'value': c.value, 'attrs': attrs(c.attributes)}
                     for c in m.counters],
        'stats': [{'name': s.name, 'count': s.count, 'attrs': attrs(s.attributes)}
                  for s in m.stats],
        'points': [p.name for p in m.points],
    }

def parquet(payload):
    from eventstream.eventingest import events_parquet_pb2 as ep
    m = ep.EventsParquet()
    m.ParseFromString(payload)
    return {'kind': 'parquet', 'event_type': m.event_type, 'target': m.target,
            'parameters': dict(m.parameters)}

def api():
    from zorvat.experiencesignalsingest.experiencesignalsingest.v1 import \
        experience_signals_ingest_api_pb2
    return experience_signals_ingest_api_pb2

def decode(source, payload):
    return batch(payload) if source.endswith('EngineTelemetryBatchEvent') else parquet(payload)

if kind == 'single':
    request = api().SendEventRequest()
    request.ParseFromString(data)
    out = {'source': request.event.source,
           'payload': decode(request.event.source, request.event.payload)}
elif kind == 'optimized':
    request = api().SendOptimizedBatchRequest()
    request.ParseFromString(data)
    out = {'sub_batches': [{'source': sub.source,
                            'payloads': [decode(sub.source, p) for p in sub.payloads]}
                           for sub in request.sub_batches]}
else:
    out = []
    for item in json.loads(data):
        pairs = []
        for piece in item.split('&'):
            key, _, value = piece.partition('=')
            pairs.append([urllib.parse.unquote(key), urllib.parse.unquote(value)])
        out.append({'raw': item, 'pairs': pairs})
print(json.dumps(out))
)";

// The summary of `body` (see kDecodeScript) as a JSON document; a failure
// of the script fails the test.
// Debian's python3, which has python3-protobuf: one of the user's own first
// on PATH may not.
std::string protobufPython() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

std::unique_ptr<json::Document> decodeBody(const std::string& kind, const std::string& body) {
  const auto result = runProgram({protobufPython(), "-c", kDecodeScript,
                                  std::string(ZVT_BINARY_DIR) + "/telemetry/schemas/python", kind,
                                  FString::ZorvatTelemetryCheckSumSalt.value()},
                                 body, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return std::make_unique<json::Document>(result.output.data(), result.output.size());
}

// protoc over the schema tree (`type` of `file`), `bytes` on its standard
// input; its text form.
std::string protocDecode(const std::string& type, const std::string& file,
                         const std::string& bytes) {
  const auto result =
      runProgram({"protoc", "-I", std::string(ZVT_SOURCE_DIR) + "/telemetry/schemas", "-I",
                  "/usr/share/gocode/src/github.com/gogo/googleapis", "-I", "/usr/include",
                  "--decode=" + type, file},
                 bytes, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

constexpr char kSinglePath[] = "/experience-signals-ingest/public/v1/events/single";
constexpr char kOptimizedPath[] = "/experience-signals-ingest/public/v1/events/optimized";
constexpr char kLegacyPath[] = "/vantry/pbe";
constexpr char kCountersPath[] = "/v1.1/Counters/BatchIncrement";
constexpr char kBatchSource[] = "eventstream.enginetelemetry.EngineTelemetryBatchEvent";
constexpr char kParquetSource[] = "eventstream.eventingest.EventsParquet";
// A key in the service's GUID form, made up for the tests.
constexpr char kApiKey[] = "0F1E2D3C-4B5A-4697-8877-665544332211";

// The counters named `name` in a decoded engine batch.
std::vector<json::Value> countersNamed(const json::Value& batch, const std::string& name) {
  std::vector<json::Value> out;
  const json::Value counters = batch["counters"];
  for (size_t i = 0; i < counters.size(); ++i)
    if (counters[i]["name"].getString() == name) out.push_back(counters[i]);
  return out;
}

// The decoded engine batches of every single-event request among `requests`.
std::vector<std::unique_ptr<json::Document>> singleBatches(
    const std::vector<CollectedRequest>& requests) {
  std::vector<std::unique_ptr<json::Document>> out;
  for (const CollectedRequest& r : requests)
    if (r.path == kSinglePath) out.push_back(decodeBody("single", r.body));
  return out;
}

// --- The objects, sent in the installer's and the crash handler's way --------------------

const EventConfig<EventIngest> kWireEvent{{"WireEvent", "default", nullptr}};
const CounterConfig kWireCounter{{"WireCounter", "default", nullptr}};
const EphemeralCounterConfig kWireEphemeral{{"WireEphemeral", "default", nullptr}};

enum class Mode { kInstaller, kCrashHandler };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kInstaller ? "Installer" : "CrashHandler";
}

// Each callback's result, -1 until it is called; the number of calls.
struct WireResults {
  std::atomic<int> event{-1};
  std::atomic<int> counter{-1};
  std::atomic<int> calls{0};
};

class TelemetryWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    enableTelemetry();
    setEphemeralCountersApiKey(kApiKey);
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_, options_);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
  }
  void TearDown() override {
    if (started_) shutdownZorvatTelemetry();
    EXPECT_TRUE(test::eventually([] { return !routerAlive() && !managerAlive(); }, 5.0))
        << "a router or batch manager outlived the test";
    client_.reset();
    collector_.reset();
    setEphemeralCountersApiKey("");
  }

  static bool routerAlive() {
    subsysDetail::SubsystemHandleImpl* handle = IZorvatTelemetryImpl::getCurrentHandle();
    return handle != nullptr && handle->instanceAlive();
  }
  static bool managerAlive() {
    subsysDetail::SubsystemHandleImpl* handle = BatchManager::getCurrentHandle();
    return handle != nullptr && handle->instanceAlive();
  }

  void begin(Mode mode) {
    mode_ = mode;
    if (mode == Mode::kInstaller) {
      startupZorvatTelemetry();
      started_ = true;
      ASSERT_TRUE(routerAlive());
    }
  }
  // The installer's end; nothing in the crash handler's way, where every
  // send has ended its router already.
  // The last reference may be another thread's (a completion that is
  // still reporting its outcome), which then shuts the router down: the end
  // is when both the router and the manager are gone.
  void end() {
    if (started_) {
      started_ = false;
      // Whoever holds the router last, the module's end sends the batch and
      // waits for it (ARouterThatOutlivesTheModulesEndStillSends holds the
      // router itself to see that); a completion that still held it may send
      // its counts after, which reopens the manager until its release.
      shutdownZorvatTelemetry();
    }
    EXPECT_TRUE(test::eventually([] { return !routerAlive() && !managerAlive(); }, 5.0));
  }

  void sendEvent(WireResults& results, int32_t sendType = kSendBatched) {
    ZorvatTelemetryEvent event(kWireEvent);
    event.addField("color", std::string_view("blue green"));
    event.addField("count", int64_t{7});
    event.setSendType(sendType);
    event.setEventIngestCallback([&results](int result) {
      results.event = result;
      results.calls.fetch_add(1);
    });
    event.sendEventIngest();
  }
  void sendCounter(WireResults& results, int32_t sendType = kSendBatched, double value = 3) {
    ZorvatTelemetryCounter counter(kWireCounter);
    counter.setValue(value);
    counter.addField("kind", std::string_view("wire"));
    counter.setSendType(sendType);
    counter.send([&results](int result) {
      results.counter = result;
      results.calls.fetch_add(1);
    });
  }

  CollectorOptions options_;
  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
  Mode mode_ = Mode::kCrashHandler;
  bool started_ = false;
};

class TelemetryModeTest : public TelemetryWireTest, public ::testing::WithParamInterface<Mode> {};

// The legacy event body: "ctx=", "evt=" the name, the fields, "lt=" the time.
void expectLegacyEvent(const CollectedRequest& request) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const auto decoded = decodeBody("legacy", request.body);
  ASSERT_TRUE(decoded->isArray()) << request.body;
  ASSERT_EQ(decoded->size(), 1u) << request.body;
  const json::Value pairs = (*decoded)[size_t{0}]["pairs"];
  ASSERT_GE(pairs.size(), 4u);
  EXPECT_EQ(pairs[size_t{0}][size_t{0}].getString(), "ctx");
  EXPECT_EQ(pairs[size_t{0}][size_t{1}].getString(), "");
  EXPECT_EQ(pairs[1][size_t{0}].getString(), "evt");
  EXPECT_EQ(pairs[1][size_t{1}].getString(), "WireEvent");
  const json::Value last = pairs[pairs.size() - 1];
  EXPECT_EQ(last[size_t{0}].getString(), "lt");
  const std::string time = last[size_t{1}].getString();
  // "YYYY-MM-DDTHH:MM:SS.mmmZ", within a minute of the collector's clock.
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time.substr(time.size() - 1), "Z");
  const auto parsed = runProgram(
      {"python3", "-c",
       "import datetime,sys;t=datetime.datetime.strptime(sys.argv[1],'%Y-%m-%dT%H:%M:%S.%fZ')"
       ".replace(tzinfo=datetime.timezone.utc);print(abs(t.timestamp()*1000-float(sys.argv[2]))"
       "<60000)",
       time, std::to_string(request.receivedUnixMs)});
  EXPECT_EQ(parsed.output, "True\n") << time << parsed.errors;
  bool color = false, count = false;
  for (size_t i = 2; i + 1 < pairs.size(); ++i) {
    color |= pairs[i][size_t{0}].getString() == "color" &&
             pairs[i][size_t{1}].getString() == "blue green";
    count |= pairs[i][size_t{0}].getString() == "count" && pairs[i][size_t{1}].getString() == "7";
  }
  EXPECT_TRUE(color && count) << (*decoded)[size_t{0}]["raw"].getString();
}

// The single-event request of the counter: both headers, protoc's reading of
// the request and of its payload, and the checksum as hashlib computes it.
void expectCounterBatch(const CollectedRequest& request) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(request.header("zvt-public-caller-application-name"),
            "engine-telemetry-v2-batch-event");
  const std::string outer =
      protocDecode("zorvat.experiencesignalsingest.experiencesignalsingest.v1.SendEventRequest",
                   "zorvat/experiencesignalsingest/experiencesignalsingest/v1/"
                   "experience_signals_ingest_api.proto",
                   request.body);
  EXPECT_NE(outer.find(std::string("source: \"") + kBatchSource + "\""), std::string::npos)
      << outer;
  esi::SendEventRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.body));
  const std::string inner = protocDecode(
      "eventstream.enginetelemetry.EngineTelemetryBatchEvent",
      "eventstream/enginetelemetry/engine_telemetry_batch_event.proto", parsed.event().payload());
  EXPECT_NE(inner.find("name: \"WireCounter\""), std::string::npos) << inner;
  EXPECT_NE(inner.find("value: 3\n"), std::string::npos) << inner;
  EXPECT_NE(inner.find("key: \"kind\"\n      value: \"wire\""), std::string::npos) << inner;
  EXPECT_NE(inner.find("batch_checksum {\n    version: 1\n    value: "), std::string::npos)
      << inner;

  const auto decoded = decodeBody("single", request.body);
  const json::Value batch = (*decoded)["payload"];
  EXPECT_EQ(batch["checksum_version"].getInt(), 1);
  EXPECT_EQ(batch["checksum"].getUint64(), batch["expected_checksum"].getUint64());
  EXPECT_LT(batch["checksum"].getUint64(), 2147483647u);
  EXPECT_NE(inner.find("value: " + std::to_string(batch["checksum"].getUint64())),
            std::string::npos);
  const std::vector<json::Value> counters = countersNamed(batch, "WireCounter");
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0]["value"].getDouble(), 3.0);
}

TEST_P(TelemetryModeTest, AnEventAndACounterArriveAndNothingIsLeftBehind) {
  // Short timers: a flush or signal timer that outlived its manager would
  // fire within the watch below.
  FLog::testing::ScopedInt flushEvery(DFInt::ZorvatTelemetryBatchedReporterTimerIntervalMs, 200);
  FLog::testing::ScopedInt cutEvery(DFInt::TelemetryBatchSignalTimerIntervalMs, 200);
  WireResults results;
  begin(GetParam());
  sendEvent(results);
  sendCounter(results);
  end();

  ASSERT_TRUE(test::eventually([&] { return results.calls == 2; }, 5.0));
  EXPECT_EQ(results.event, kTelemetrySent);
  EXPECT_EQ(results.counter, kTelemetrySent);
  const std::vector<CollectedRequest> legacy = collector_->requestsUnder(kLegacyPath);
  ASSERT_EQ(legacy.size(), 1u);
  expectLegacyEvent(legacy[0]);
  std::vector<CollectedRequest> single;
  for (CollectedRequest& r : collector_->requestsUnder(kSinglePath))
    if (r.body.find("WireCounter") != std::string::npos) single.push_back(std::move(r));
  ASSERT_EQ(single.size(), 1u);
  expectCounterBatch(single[0]);
  if (GetParam() == Mode::kCrashHandler) {
    // Completions during shutdown are not counted: nothing but the two sends.
    EXPECT_EQ(collector_->requests().size(), 2u);
  }

  // Nothing is left: no router, no manager, no request in flight, and no
  // timer brings either back.
  const size_t seen = collector_->requests().size();
  EXPECT_FALSE(routerAlive());
  EXPECT_FALSE(managerAlive());
  const auto watchEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < watchEnd) {
    ASSERT_FALSE(managerAlive()) << "a timer made a batch manager again";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(collector_->requests().size(), seen);
  if (const SubsystemHandle<HttpClient> http = HttpClient::tryGet()) {
    EXPECT_EQ(http->getActiveRequestCount(), 0u);
  }
}

TEST_P(TelemetryModeTest, EphemeralCounterSentTwiceArrivesSummedPerRouterLife) {
  begin(GetParam());
  for (int i = 0; i < 2; ++i) {
    ZorvatTelemetryEphemeralCounter counter(kWireEphemeral);
    counter.send();
  }
  end();
  // One router holds both counts in the installer; in the crash handler
  // each send has a router, and a request, of its own.
  const size_t expected = GetParam() == Mode::kInstaller ? 1 : 2;
  const std::string body =
      GetParam() == Mode::kInstaller ? "{\"WireEphemeral\":2}" : "{\"WireEphemeral\":1}";
  ASSERT_EQ(collector_->waitForRequests(expected, 5000).size(), expected);
  for (const CollectedRequest& r : collector_->requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kCountersPath);
    // The key is strictly encoded; the URL's normal form then writes the
    // unreserved '-' as itself again, which the service reads the same.
    std::string query = r.query;
    for (size_t at; (at = query.find("%2D")) != std::string::npos;) query.replace(at, 3, "-");
    EXPECT_EQ(query, std::string("apiKey=") + kApiKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.contentEncoding, "") << "ephemeral bodies go uncompressed";
    EXPECT_EQ(r.body, body);
  }
}

// In the crash handler's way each send's release ends its router, and the
// ended router's batch manager is shut down. A completion on another thread
// (one reporting its outcome) may still hold that manager when the next
// send makes a router, which then gets the same manager: what it is handed
// must leave as it would through a manager of its own, not be dropped as
// if the program were ending.
TEST_F(TelemetryWireTest, ASendWhileACompletionStillHoldsTheEndedRoutersManagerArrives) {
  begin(Mode::kCrashHandler);
  TelemetryRouterHandle ended = IZorvatTelemetryImpl::get();
  BatchManagerHandle completion = BatchManager::tryGet();
  ASSERT_TRUE(completion);
  ended.reset();
  ASSERT_FALSE(routerAlive());
  ASSERT_TRUE(completion->isShuttingDown()) << "the router's end shuts its manager down";

  WireResults results;
  sendCounter(results, kSendImmediate);
  completion.reset();

  ASSERT_TRUE(test::eventually([&] { return results.calls == 1; }, 5.0));
  EXPECT_EQ(results.counter, kTelemetrySent);
  std::vector<CollectedRequest> single;
  for (CollectedRequest& r : collector_->waitForRequests(1, 5000))
    if (r.path == kSinglePath && r.body.find("WireCounter") != std::string::npos)
      single.push_back(std::move(r));
  ASSERT_EQ(single.size(), 1u) << "the counter never left";
  expectCounterBatch(single[0]);
  end();
}

// The counters named `name` of the decoded single-event batches (which must
// outlive the values).
std::vector<json::Value> countersIn(const std::vector<std::unique_ptr<json::Document>>& batches,
                                    const std::string& name) {
  std::vector<json::Value> out;
  for (const auto& batch : batches)
    for (const json::Value& counter : countersNamed((*batch)["payload"], name))
      out.push_back(counter);
  return out;
}

TEST_P(TelemetryModeTest, A503IsRetriedOnceInTheInstallerAndCountedWithItsAttempt) {
  FLog::testing::ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  ASSERT_TRUE(collector_->setFailMode("503", 1, kSinglePath));
  WireResults results;
  begin(GetParam());
  if (GetParam() == Mode::kCrashHandler) {
    // The send's release shuts the manager down before the answer comes, and
    // a completion during shutdown is final: no retry, nothing counted.
    sendCounter(results);
    ASSERT_TRUE(test::eventually([&] { return results.calls == 1; }, 5.0));
    EXPECT_EQ(results.counter, kTelemetrySent) << "an HTTP status is no transfer error";
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::vector<CollectedRequest> got = collector_->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].answer, "503");
    return;
  }
  sendCounter(results, kSendImmediate);
  ASSERT_EQ(collector_->waitForRequests(1, 5000).size(), 1u);
  EXPECT_EQ(results.calls, 0) << "the producer hears only the last attempt";
  const std::vector<CollectedRequest> attempts = collector_->waitForRequests(2, 5000);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].answer, "503");
  EXPECT_EQ(attempts[1].answer, "200");
  EXPECT_EQ(attempts[1].path, kSinglePath);
  EXPECT_EQ(attempts[1].body, attempts[0].body) << "the retry is a clone";
  const double gapMs =
      static_cast<double>(attempts[1].receivedMonotonicNs - attempts[0].receivedMonotonicNs) / 1e6;
  // The back-off runs from the 503's completion, so the gap is at least its
  // lower end; the upper end allows the timer's tick, the answer's way back
  // and a sanitizer build's pace.
  EXPECT_GE(gapMs, 475.0);
  EXPECT_LE(gapMs, 525.0 + 1000.0);
  ASSERT_TRUE(test::eventually([&] { return results.calls == 1; }, 5.0));
  EXPECT_EQ(results.counter, kTelemetrySent);
  // The completion counts the outcome after the producer has heard it; the
  // end must not come in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  end();

  // Both outcomes went into the live batch and left with it at shutdown.
  const auto batches = singleBatches(collector_->waitForRequests(3, 5000));
  const std::vector<json::Value> responses = countersIn(batches, "zvttelemetry_http_responsecount");
  bool first = false, second = false;
  for (const json::Value& counter : responses) {
    const json::Value attrs = counter["attrs"];
    EXPECT_EQ(attrs["endpoint"].getString(), "events_single");
    EXPECT_EQ(attrs["batch_type"].getString(), "batch");
    first |= attrs["status_code"].getString() == "503" && attrs["retry_attempt"].getString() == "0";
    second |=
        attrs["status_code"].getString() == "200" && attrs["retry_attempt"].getString() == "1";
  }
  EXPECT_TRUE(first) << "status_code 503, retry_attempt 0";
  EXPECT_TRUE(second) << "status_code 200, retry_attempt 1";
}

TEST_P(TelemetryModeTest, AStalledCollectorEndsTheShutdownWithinItsBudgetAndEveryCallbackFires) {
  constexpr int kBudgetMs = 600;
  FLog::testing::ScopedInt budget(DFInt::InfluxPointReporterShutdownTimeoutMs, kBudgetMs);
  ASSERT_TRUE(collector_->setFailMode("stall"));
  WireResults results;
  begin(GetParam());
  std::vector<double> spentMs;
  const auto timed = [&](const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    spentMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  };
  timed([&] { sendEvent(results); });
  timed([&] { sendCounter(results); });
  timed([&] {
    ZorvatTelemetryEphemeralCounter counter(kWireEphemeral);
    counter.send();
  });
  timed([&] { end(); });
  // The crash handler's sends each end a router; the installer's end once.
  std::string spent;
  for (double ms : spentMs) spent += std::to_string(static_cast<int>(ms)) + " ms ";
  // The wait, the abort and the router's own start and end; the margin is
  // for a loaded sanitizer build, far below the unbounded wait (or the 30 s
  // flush) that a stalled peer would cost otherwise.
  for (double ms : spentMs) EXPECT_LT(ms, kBudgetMs + 3000.0) << spent;
  const double longest = *std::max_element(spentMs.begin(), spentMs.end());
  EXPECT_GE(longest, kBudgetMs - 50.0) << "someone waited for the stalled requests";
  ASSERT_TRUE(test::eventually([&] { return results.calls == 2; }, 5.0));
  EXPECT_EQ(results.event, kTelemetryFailed);
  EXPECT_EQ(results.counter, kTelemetryFailed);
  EXPECT_EQ(collector_->waitForRequests(3, 2000).size(), 3u)
      << "the legacy, counters and single-event requests were all posted";
}

INSTANTIATE_TEST_SUITE_P(Modes, TelemetryModeTest,
                         ::testing::Values(Mode::kInstaller, Mode::kCrashHandler), modeName);

TEST_F(TelemetryWireTest, TwoErrorCodesStayTwoCounters) {
  FLog::testing::ScopedFlag timeouts(FFlag::BatchedReporterSetTimeout, true);
  FLog::testing::ScopedInt timeoutMs(DFInt::BatchedReporterTimeoutValue, 400);
  begin(Mode::kInstaller);
  // One request closed without an answer, one timed out: two error codes.
  for (const char* mode : {"close", "stall"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(collector_->setFailMode(mode, 1, kSinglePath));
    WireResults results;
    sendCounter(results, kSendImmediate);
    ASSERT_TRUE(test::eventually([&] { return results.calls == 1; }, 5.0));
    EXPECT_EQ(results.counter, kTelemetryFailed);
  }
  ASSERT_TRUE(collector_->setFailMode("none"));
  end();

  const auto batches = singleBatches(collector_->requests());
  const std::vector<json::Value> errors = countersIn(batches, "zvttelemetry_http_errorcount");
  std::set<std::string> codes;
  for (const json::Value& counter : errors) {
    codes.insert(counter["attrs"]["error_code"].getString());
    EXPECT_EQ(counter["value"].getDouble(), 1.0);
    EXPECT_EQ(counter["attrs"]["retry_attempt"].getString(), "0");
    EXPECT_EQ(counter["attrs"]["endpoint"].getString(), "events_single");
  }
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(codes.size(), 2u) << "counters of different error codes never merge";
  EXPECT_EQ(codes.count(std::to_string(static_cast<int>(HttpError::Timedout))), 1u);
}

// The last release destroys the router, and the destroy sends the batch and
// waits (within its budget) for the stalled collector. Another thread that
// wants the router meanwhile is not kept spinning through that wait: it gets
// a router at once, at the cost of its own start-up only.
TEST_F(TelemetryWireTest, AStartupDuringADestroyThatWaitsForTheCollectorCostsNoSpinning) {
  constexpr int kBudgetMs = 1000;
  FLog::testing::ScopedInt budget(DFInt::InfluxPointReporterShutdownTimeoutMs, kBudgetMs);
  ASSERT_TRUE(collector_->setFailMode("stall"));
  WireResults results;
  TelemetryRouterHandle held = IZorvatTelemetryImpl::get();
  sendCounter(results);  // batched: it leaves with the destroy
  std::atomic<bool> destroyed{false};
  std::thread last([&] {
    held.reset();
    destroyed = true;
  });
  // The destroy has posted the batch and now waits for its answer.
  ASSERT_EQ(collector_->waitForRequests(1, 5000).size(), 1u);
  ASSERT_FALSE(destroyed.load()) << "the destroy ended before the budget";

  const uint64_t cpuBefore = platform::threadCpuMicros();
  const auto wallBefore = std::chrono::steady_clock::now();
  TelemetryRouterHandle other = IZorvatTelemetryImpl::get();
  const double cpuMs = static_cast<double>(platform::threadCpuMicros() - cpuBefore) / 1000.0;
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore)
          .count();
  RecordProperty("startup_cpu_ms", std::to_string(cpuMs));
  RecordProperty("startup_wall_ms", std::to_string(wallMs));
  EXPECT_TRUE(other);
  // A router's start-up takes milliseconds, a sanitizer build's some more;
  // spinning through the destroy costs most of its second.
  EXPECT_LT(cpuMs, 250.0) << "wall " << wallMs << " ms";
  EXPECT_LT(wallMs, 500.0) << "the start-up waited for the destroy";
  other.reset();

  ASSERT_TRUE(test::eventually([&] { return destroyed.load(); }, 10.0));
  last.join();
  ASSERT_TRUE(test::eventually([&] { return results.calls == 1; }, 5.0));
  EXPECT_EQ(results.counter, kTelemetryFailed) << "the stalled request was given up";
}

// The module's end sends what is batched, but another thread may still hold
// the router (a completion reporting its outcome), which then lives on.
// Sends made while it does, and those after a new start-up that finds it,
// reach the collector like any other.
TEST_F(TelemetryWireTest, ARouterThatOutlivesTheModulesEndStillSends) {
  struct Case {
    const char* name;
    bool startAgain;
  };
  const Case cases[] = {
      {"after the module's end", false},
      {"after a new start-up", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = collector_->requests().size();
    begin(Mode::kInstaller);
    TelemetryRouterHandle holder = IZorvatTelemetryImpl::get();
    WireResults batched;
    sendCounter(batched, kSendBatched, 4);
    started_ = false;
    shutdownZorvatTelemetry();
    ASSERT_TRUE(routerAlive()) << "the other holder keeps it";
    EXPECT_EQ(batched.calls, 1) << "the module's end sent the batch and waited for it";
    EXPECT_EQ(batched.counter, kTelemetrySent);
    if (c.startAgain) {
      startupZorvatTelemetry();
      started_ = true;
    }
    WireResults results;
    sendCounter(results, kSendImmediate, 5);
    ASSERT_TRUE(test::eventually([&] { return results.calls == 1; }, 5.0));
    EXPECT_EQ(results.counter, kTelemetrySent);
    holder.reset();
    end();
    std::vector<CollectedRequest> got;
    for (CollectedRequest& r : collector_->requests())
      if (r.index >= static_cast<int64_t>(before)) got.push_back(std::move(r));
    const auto batches = singleBatches(got);
    std::multiset<double> values;
    for (const json::Value& counter : countersIn(batches, "WireCounter"))
      values.insert(counter["value"].getDouble());
    EXPECT_EQ(values, (std::multiset<double>{4.0, 5.0}))
        << "the batched counter left at the module's end, the later one after it";
  }
}

// The request shapes that P, D and O choose, on the wire: which requests a
// batch with one event-ingest event and one counter leaves as, in their
// order, and which request carries which producer's callback (the one a
// closed connection fails gets 2).
TEST_F(TelemetryWireTest, ProtoFlagsShapeTheRequestsAndTheirCallbacks) {
  // One telemetry request at a time: they reach the collector in the order
  // they were posted.
  FLog::testing::ScopedInt serial(DFInt::HttpParallelLimit_RequestAnalytics, 1);
  ScopedString allow(FString::TelemetryProtoSerializationForEventIngestDualWriteAllowlist,
                     "WireEvent");
  // Flags: the letters of those on, when the records are reported and when
  // the batch is sent.
  struct Case {
    const char* flags;
    const char* flagsAtSend;
    const char* closed;  // the path whose connection is closed unanswered
    std::vector<std::string> paths;
    // The sources of the optimized request's sub-batches, in order.
    std::vector<std::string> subBatches;
    int event, counter;
  };
  const std::string kP = kParquetSource, kB = kBatchSource;
  const std::string kL = kLegacyPath, kO = kOptimizedPath, kS = kSinglePath;
  const Case cases[] = {
      {"", "", kSinglePath, {kL, kS}, {}, 0, 2},
      {"P", "P", kOptimizedPath, {kO, kS}, {kP}, 2, 0},
      {"PO", "PO", kOptimizedPath, {kO}, {kP, kB}, 2, 2},  // combined
      {"D", "D", kLegacyPath, {kL, kO, kS}, {kP}, 2, 0},   // dual write
      {"DO", "DO", kOptimizedPath, {kL, kO}, {kP, kB}, 0, 2},
      {"O", "O", kSinglePath, {kL, kS}, {}, 0, 2},  // O alone does not combine
      // Held records leave although P went off, in a request of their own:
      // their callables get its outcome, not the engine batch's.
      {"PO", "O", kOptimizedPath, {kO, kS}, {kP}, 2, 0},
      {"PO", "O", kSinglePath, {kO, kS}, {kP}, 0, 2},
      // Records reported while O was off ride the combined request when O
      // is on at the cut, and their callables get its outcome.
      {"P", "PO", kSinglePath, {kO}, {kP, kB}, 0, 0},
      {"P", "PO", kOptimizedPath, {kO}, {kP, kB}, 2, 2},
  };
  using FLog::testing::ScopedFlag;
  const auto on = [](const char* flags, char letter) {
    return std::string_view(flags).find(letter) != std::string_view::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("flags ") + c.flags + ", at send " + c.flagsAtSend);
    ScopedFlag p(FFlag::TelemetryProtoSerializationForEventIngest, on(c.flags, 'P'));
    ScopedFlag d(FFlag::TelemetryProtoSerializationForEventIngestDualWrite, on(c.flags, 'D'));
    ScopedFlag o(FFlag::TelemetryProtoSerializationForEventIngestOneBatch, on(c.flags, 'O'));
    ASSERT_TRUE(collector_->setFailMode("close", 0, c.closed));
    const size_t before = collector_->requests().size();
    WireResults results;
    begin(Mode::kInstaller);
    sendEvent(results);
    sendCounter(results);
    ScopedFlag pAtSend(FFlag::TelemetryProtoSerializationForEventIngest, on(c.flagsAtSend, 'P'));
    ScopedFlag dAtSend(FFlag::TelemetryProtoSerializationForEventIngestDualWrite,
                       on(c.flagsAtSend, 'D'));
    ScopedFlag oAtSend(FFlag::TelemetryProtoSerializationForEventIngestOneBatch,
                       on(c.flagsAtSend, 'O'));
    end();
    ASSERT_TRUE(test::eventually([&] { return results.calls == 2; }, 5.0));
    EXPECT_EQ(results.event, c.event);
    EXPECT_EQ(results.counter, c.counter);

    std::vector<CollectedRequest> got;
    for (CollectedRequest& r : collector_->requests()) {
      if (r.index < static_cast<int64_t>(before)) continue;
      // The transfer library sends a request again, once, on a new
      // connection when a reused one closes before any answer: one post.
      if (!got.empty() && got.back().answer == "close" && r.answer == "close" &&
          got.back().path == r.path && got.back().body == r.body)
        continue;
      got.push_back(std::move(r));
    }
    std::vector<std::string> paths;
    for (const CollectedRequest& r : got) paths.push_back(r.path);
    EXPECT_EQ(paths, c.paths);
    for (const CollectedRequest& r : got) {
      if (r.path != kOptimizedPath) continue;
      EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
      const auto decoded = decodeBody("optimized", r.body);
      const json::Value subs = (*decoded)["sub_batches"];
      std::vector<std::string> sources;
      for (size_t i = 0; i < subs.size(); ++i) sources.push_back(subs[i]["source"].getString());
      EXPECT_EQ(sources, c.subBatches);
      if (sources.empty()) continue;
      const json::Value row = subs[size_t{0}]["payloads"][size_t{0}];
      EXPECT_EQ(row["event_type"].getString(), "WireEvent");
      EXPECT_EQ(row["target"].getString(), "vantry");
      EXPECT_EQ(row["parameters"]["color"].getString(), "blue green");
      EXPECT_EQ(row["parameters"]["serialization"].getString(), on(c.flags, 'D') ? "proto" : "");
      if (sources.size() == 2) {
        EXPECT_EQ(countersNamed(subs[1]["payloads"][size_t{0}], "WireCounter").size(), 1u);
      }
    }
  }
}

// Reliability counting with the store on: the document is in the content
// store's SQLite database, where the sqlite3 command line reads it, and it
// holds what the last legacy body carried.
TEST_F(TelemetryWireTest, Sqlite3ReadsTheStoredReliabilityDocument) {
  test::TempFolder home("zvt-wire-store");
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", home.child("cache"));
  platform::testing::ScopedEnv data("XDG_DATA_HOME", home.child("data"));
  FLog::testing::ScopedFlag store(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  ScopedString allow(DFString::ZorvatTelemetryReliabilityCountAllowList, "WireEvent");
  // The store's folders are fixed once per process, by its first user.
  if (ZvtStorage::getDatabaseDirectory().rfind(home.path(), 0) != 0)
    GTEST_SKIP() << "the content store's folders were fixed before this test (run it alone)";
  WireResults results;
  begin(Mode::kInstaller);
  sendEvent(results);
  sendEvent(results);
  end();
  const std::vector<CollectedRequest> legacy = collector_->requestsUnder(kLegacyPath);
  ASSERT_EQ(legacy.size(), 1u);
  const auto decoded = decodeBody("legacy", legacy[0].body);
  ASSERT_EQ(decoded->size(), 2u) << legacy[0].body;
  std::string guid, count;
  const json::Value pairs = (*decoded)[1]["pairs"];
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i][size_t{0}].getString() == "reliabilityCounterGuid")
      guid = pairs[i][size_t{1}].getString();
    if (pairs[i][size_t{0}].getString() == "reliabilityCounterCount")
      count = pairs[i][size_t{1}].getString();
  }
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_EQ(count, "2");

  // Closed, so that everything the store holds is in the file.
  ZvtStorage::ZvtStorage::shutdown();
  const std::string db = ZvtStorage::getDatabaseDirectory() + "/" + ZvtStorage::kDatabaseFileName;
  const auto rows = runProgram(
      {"sqlite3", db,
       "SELECT lower(hex(id)) || ' ' || CAST(content AS TEXT) FROM files WHERE category = 27;"});
  ASSERT_EQ(rows.exitCode, 0) << rows.errors;
  EXPECT_EQ(rows.output,
            storageKey().toHex() + " {\"WireEvent_1\":{\"id\":\"" + guid + "\",\"count\":2}}\n");
}

}  // namespace
}  // namespace ZVT::Telemetry
