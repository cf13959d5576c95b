// The reporter's start and end events as the telemetry services receive
// them: the events go through the telemetry module (started by the
// reporter, as in the installer), the router, the batch manager and the
// real HTTP client over TLS to the local telemetry collector
// (tools/telemetry-collector) on 127.0.0.1. The event-ingest rows are read
// back split and URL-decoded, the points by python3 over the generated
// schema modules. The identity comes from a real appStorage.json.
#include "installer/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/url.h"
#include "installer/app_storage.h"
#include "installer/installer_error.h"
#include "testsupport/peers.h"
#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "telemetry/telemetry_collector_test_util.h"
#include "telemetry/telemetry_router.h"

namespace {

using ZVT::Http::testing::runProgram;
using ZVT::Http::testing::TestCertificates;
using ZVT::Telemetry::testing::CollectedRequest;
using ZVT::Telemetry::testing::CollectorOptions;
using ZVT::Telemetry::testing::ScopedCollectorClient;
using ZVT::Telemetry::testing::TelemetryCollectorPeer;

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr char kSinglePath[] = "/experience-signals-ingest/public/v1/events/single";

// The rows of a legacy event-ingest request, its body checked to be rows.
std::vector<Pairs> legacyRows(const CollectedRequest& request) {
  EXPECT_TRUE(ZVT::json::Document(request.body.data(), request.body.size()).isArray())
      << request.body;
  return ZVT::Telemetry::testing::legacyEventRows(request);
}

// Every value of `key` among the pairs.
std::vector<std::string> valuesOf(const Pairs& pairs, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs)
    if (k == key) out.push_back(v);
  return out;
}

std::optional<std::string> valueOf(const Pairs& pairs, const std::string& key) {
  const std::vector<std::string> values = valuesOf(pairs, key);
  EXPECT_LE(values.size(), 1u) << key << " sent more than once";
  if (values.empty()) return std::nullopt;
  return values.front();
}

// The legacy rows of event `eventType` ("start" or "end") under `path`.
std::vector<Pairs> rowsOfType(const std::vector<CollectedRequest>& requests,
                              const std::string& path, const std::string& eventType) {
  std::vector<Pairs> out;
  for (const CollectedRequest& r : requests) {
    if (r.path != path) continue;
    for (Pairs& row : legacyRows(r))
      if (valueOf(row, "evt") == "MacInstaller" && valueOf(row, "eventType") == eventType)
        out.push_back(std::move(row));
  }
  return out;
}

// python3 over the generated schema modules: the points named
// "MacInstaller" of a single-event request's engine batch, each as
// protobuf's JSON form on a line of its own (none for any other request).
constexpr const char* kPointsScript = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format
from zorvat.experiencesignalsingest.experiencesignalsingest.v1 import \
    experience_signals_ingest_api_pb2 as api
from eventstream.enginetelemetry import engine_telemetry_batch_event_pb2 as et
request = api.SendEventRequest()
request.ParseFromString(sys.stdin.buffer.read())
if request.event.source.endswith('EngineTelemetryBatchEvent'):
    batch = et.EngineTelemetryBatchEvent()
    batch.ParseFromString(request.event.payload)
    for point in batch.points:
        if point.name == 'MacInstaller':
            print(json.dumps(json_format.MessageToDict(point, preserving_proto_field_name=True)))
)";

std::string protobufPython() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// The "MacInstaller" points among `requests`, each as a JSON text.
std::vector<std::string> installerPoints(const std::vector<CollectedRequest>& requests) {
  std::vector<std::string> out;
  for (const CollectedRequest& r : requests) {
    if (r.path != kSinglePath) continue;
    const auto result = runProgram({protobufPython(), "-c", kPointsScript,
                                    std::string(ZVT_BINARY_DIR) + "/telemetry/schemas/python"},
                                   r.body, 20000);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    for (size_t start = 0, end; (end = result.output.find('\n', start)) != std::string::npos;
         start = end + 1)
      out.push_back(result.output.substr(start, end - start));
  }
  return out;
}

// The identity the fixture storage holds.
const std::map<std::string, std::string> kIdentity = {
    {"userid", "4242"},          {"username", "fixture_user"}, {"browserTrackerId", "987654321"},
    {"platformUserId", "pu-77"}, {"countryCode", "NZ"},
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    ZVT::Telemetry::enableTelemetry();
    savedChannel_ = ZVT::GlobalState::getChannelAsSet();
    ZVT::GlobalState::setChannel("zbeta");
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_, options_);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
  }
  void TearDown() override {
    EXPECT_TRUE(ZVT::test::eventually([] { return !routerAlive(); }, 10.0))
        << "the telemetry router outlived the end event";
    client_.reset();
    collector_.reset();
    ZVT::GlobalState::setChannel(savedChannel_);
  }

  static bool routerAlive() {
    ZVT::subsysDetail::SubsystemHandleImpl* handle =
        ZVT::Telemetry::IZorvatTelemetryImpl::getCurrentHandle();
    return handle != nullptr && handle->instanceAlive();
  }

  // An application storage over appStorage.json in a folder of the test,
  // holding the fixture identity (and an unregistered key, which is kept
  // but never sent).
  std::shared_ptr<ZVT::AppStorage> fixtureStorage() {
    std::ofstream(folder_.path() + "/appStorage.json")
        << R"({"UserId":"4242","Username":"fixture_user","BrowserTrackerId":"987654321",)"
        << R"("PlatformUserId":"pu-77","CountryCode":"NZ","NotAKey":"x"})";
    return std::make_shared<ZVT::AppStorage>(std::string(folder_.path()));
  }
  // One over a folder without the file: every key at its default.
  std::shared_ptr<ZVT::AppStorage> emptyStorage() {
    return std::make_shared<ZVT::AppStorage>(folder_.path() + "/missing");
  }

  // Runs `call` with standard error captured; what it wrote.
  template <typename F>
  static std::string capturingLog(F&& call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
  }

  CollectorOptions options_;
  TestCertificates certs_;
  ZVT::test::TempFolder folder_{"zvt-reporter"};
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
  std::string savedChannel_;
};

// The fields every start or end row carries besides the points.
void expectCommonFields(const Pairs& row, const std::string& eventType, const std::string& target) {
  for (const char* key : {"osversion", "osname", "app_arch", "host_arch"}) {
    ASSERT_TRUE(valueOf(row, key)) << key;
    EXPECT_FALSE(valueOf(row, key)->empty()) << key;
  }
  EXPECT_EQ(valueOf(row, "channel"), "zbeta");
  EXPECT_EQ(valueOf(row, "eventType"), eventType);
  EXPECT_EQ(valueOf(row, "target"), target);
}

TEST_F(ReporterTest, StartEventCarriesEveryFieldToBothBackendsAndWaitsForBoth) {
  Reporter reporter(fixtureStorage());
  reporter.overrideTargetForEventIngest("client");
  reporter.addPoint("product", std::string("Player"));
  reporter.addPoint("launchTime", 1.0);
  reporter.addPoint("isRelaunched", static_cast<double>(true));
  reporter.addPoint("milestone", std::string("first"));
  reporter.addPoint("milestone", std::string("second"));
  reporter.addPoint("dropped", std::string("x"));
  reporter.addPoint("dropped", std::nullopt);

  bool called = false;
  size_t legacyAtCallback = 0, singleAtCallback = 0;
  const std::string log = capturingLog([&] {
    reporter.reportStartEventWithCallback([&] {
      called = true;
      // The collector logs a request before it answers it: both
      // acknowledged sends are in its log by now.
      legacyAtCallback = collector_->requestsUnder("/client/pbe").size();
      singleAtCallback = collector_->requestsUnder(kSinglePath).size();
    });
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(legacyAtCallback, 1u);
  EXPECT_GE(singleAtCallback, 1u);
  const size_t sent = log.find("INFO Reporter::reportStartEventWithCallback [Line ");
  ASSERT_NE(sent, std::string::npos) << log;
  EXPECT_NE(log.find("] Sending start telemetry (non-blocking with callback)\n"), std::string::npos)
      << log;
  const size_t waiting = log.find("] Start telemetry event sent, waiting for callback\n");
  const size_t succeeded = log.find("] Blocking send in ZorvatTelemetryReporter succeeded\n");
  ASSERT_NE(waiting, std::string::npos) << log;
  ASSERT_NE(succeeded, std::string::npos) << log;
  EXPECT_LT(waiting, succeeded);
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;

  // Event ingest: one row with every point once (the last value of a key
  // set twice, not the removed one), the common and identity fields.
  const std::vector<Pairs> rows = rowsOfType(collector_->requests(), "/client/pbe", "start");
  ASSERT_EQ(rows.size(), 1u);
  const Pairs& row = rows[0];
  EXPECT_EQ(valueOf(row, "product"), "Player");
  EXPECT_EQ(valueOf(row, "launchTime"), "1.000000") << "a number goes as a double";
  EXPECT_EQ(valueOf(row, "isRelaunched"), "1.000000");
  EXPECT_EQ(valuesOf(row, "milestone"), std::vector<std::string>{"second"});
  EXPECT_EQ(valueOf(row, "dropped"), std::nullopt);
  EXPECT_EQ(valueOf(row, "NotAKey"), std::nullopt);
  for (const auto& [field, value] : kIdentity) EXPECT_EQ(valueOf(row, field), value) << field;
  expectCommonFields(row, "start", "client");

  // Points: the same fields, typed: the numbers as doubles.
  const std::vector<std::string> points = installerPoints(collector_->requests());
  ASSERT_EQ(points.size(), 1u);
  const ZVT::json::Document point(points[0].data(), points[0].size());
  const ZVT::json::Value fields = point["fields"];
  EXPECT_EQ(fields["double_fields"]["launchTime"].getDouble(), 1.0) << points[0];
  EXPECT_EQ(fields["double_fields"]["isRelaunched"].getDouble(), 1.0) << points[0];
  EXPECT_FALSE(fields["int64_fields"]["launchTime"].exists()) << points[0];
  const ZVT::json::Value strings = fields["string_fields"];
  EXPECT_EQ(strings["product"].getString(), "Player");
  EXPECT_EQ(strings["milestone"].getString(), "second");
  EXPECT_FALSE(strings["dropped"].exists());
  for (const auto& [field, value] : kIdentity)
    EXPECT_EQ(strings[field.c_str()].getString(), value) << field;
  EXPECT_EQ(strings["channel"].getString(), "zbeta");
  EXPECT_EQ(strings["eventType"].getString(), "start");
  EXPECT_EQ(strings["target"].getString(), "client");
  for (const char* key : {"osversion", "osname", "app_arch", "host_arch"})
    EXPECT_FALSE(strings[key].getString().empty()) << key << " " << points[0];

  // The end event carries what was added since; after it nothing goes out.
  reporter.addPoint("duration", 12.5);
  const std::string endLog = capturingLog([&] { reporter.reportEndEvent(); });
  EXPECT_NE(endLog.find("] Sending end telemetry (non-blocking)\n"), std::string::npos) << endLog;
  EXPECT_NE(endLog.find("] Shutting down telemetry\n"), std::string::npos) << endLog;
  EXPECT_NE(endLog.find("] End telemetry complete\n"), std::string::npos) << endLog;
  ASSERT_TRUE(ZVT::test::eventually(
      [&] { return rowsOfType(collector_->requests(), "/client/pbe", "end").size() == 1; }, 10.0));
  const Pairs end = rowsOfType(collector_->requests(), "/client/pbe", "end")[0];
  EXPECT_EQ(valueOf(end, "duration"), "12.500000");
  EXPECT_EQ(valueOf(end, "milestone"), "second");
  for (const auto& [field, value] : kIdentity) EXPECT_EQ(valueOf(end, field), value) << field;
  expectCommonFields(end, "end", "client");
  EXPECT_TRUE(ZVT::test::eventually(
      [&] { return installerPoints(collector_->requests()).size() == 2; }, 10.0))
      << "the end event's point";

  EXPECT_TRUE(ZVT::test::eventually([] { return !routerAlive(); }, 10.0));
  const size_t seen = collector_->requests().size();
  bool calledAfterEnd = false;
  const std::string afterLog = capturingLog([&] {
    reporter.reportStartEvent();
    reporter.reportStartEventWithCallback([&] { calledAfterEnd = true; });
    reporter.reportEndEvent();
  });
  EXPECT_TRUE(calledAfterEnd) << "the callback is called in every case";
  EXPECT_NE(afterLog.find("WARNING Reporter::reportStartEvent [Line "), std::string::npos)
      << afterLog;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(collector_->requests().size(), seen) << "posted after the shutdown";
  EXPECT_FALSE(routerAlive());
}

TEST_F(ReporterTest, CallbackComesAfterTheWaitWhenOneBackendNeverAcknowledges) {
  // Event ingest stalls; the points go through.
  ASSERT_TRUE(collector_->setFailMode("stall", 0, "/vantry/pbe"));
  Reporter reporter(fixtureStorage());
  reporter.overrideTargetForEventIngest("vantry");
  reporter.addPoint("product", std::string("Vantry"));

  std::optional<std::chrono::steady_clock::duration> after;
  const auto start = std::chrono::steady_clock::now();
  const std::string log = capturingLog([&] {
    reporter.reportStartEventWithCallback(
        [&] { after = std::chrono::steady_clock::now() - start; });
  });
  ASSERT_TRUE(after);
  EXPECT_GE(*after, std::chrono::milliseconds(2000));
  // The wait's own bound, with room for a loaded machine under the
  // sanitizers (building the event, the storage's load).
  EXPECT_LT(*after, std::chrono::milliseconds(8000));
  EXPECT_NE(log.find("] Blocking send in ZorvatTelemetryReporter failed\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("succeeded"), std::string::npos) << log;
  // The stalled request did reach the collector.
  EXPECT_EQ(rowsOfType(collector_->requests(), "/vantry/pbe", "start").size(), 1u);

  // A late acknowledgement finds the wait's state still there.
  ASSERT_TRUE(collector_->setFailMode("none"));
  ASSERT_TRUE(collector_->release());
  reporter.reportEndEvent();
  EXPECT_TRUE(ZVT::test::eventually(
      [&] { return rowsOfType(collector_->requests(), "/vantry/pbe", "end").size() == 1; }, 10.0));
}

TEST_F(ReporterTest, WithoutTargetOrStoredUserTheDefaultsAreSent) {
  Reporter reporter(emptyStorage());
  EXPECT_EQ(reporter.target(), std::nullopt);
  reporter.reportStartEvent();
  reporter.reportEndEvent();
  // With no target of its own the event keeps event ingest's default
  // destination.
  ASSERT_TRUE(ZVT::test::eventually(
      [&] { return rowsOfType(collector_->requests(), "/vantry/pbe", "end").size() == 1; }, 10.0));
  const std::vector<Pairs> rows = rowsOfType(collector_->requests(), "/vantry/pbe", "start");
  ASSERT_EQ(rows.size(), 1u);
  // The registered defaults; event-ingest rows leave empty values out, the
  // points keep them.
  const std::map<std::string, std::string> defaults = {
      {"userid", "-1"},       {"username", ""},    {"browserTrackerId", "-1"},
      {"platformUserId", ""}, {"countryCode", ""}, {"target", ""},
  };
  for (const auto& [field, value] : defaults)
    EXPECT_EQ(valueOf(rows[0], field), value.empty() ? std::nullopt : std::optional(value))
        << field;
  EXPECT_EQ(valueOf(rows[0], "eventType"), "start");
  ASSERT_TRUE(ZVT::test::eventually(
      [&] { return installerPoints(collector_->requests()).size() == 2; }, 10.0));
  for (const std::string& text : installerPoints(collector_->requests())) {
    const ZVT::json::Document point(text.data(), text.size());
    const ZVT::json::Value strings = point["fields"]["string_fields"];
    for (const auto& [field, value] : defaults) {
      EXPECT_TRUE(strings[field].exists()) << field << " " << text;
      EXPECT_EQ(strings[field].getString(), value) << field << " " << text;
    }
  }
}

TEST_F(ReporterTest, PointsFromTwoThreadsAreAllKept) {
  Reporter reporter(emptyStorage());
  constexpr int kPerThread = 2000;
  std::atomic<bool> go{false};
  auto add = [&](const std::string& prefix) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      reporter.addPoint(prefix + std::to_string(i), static_cast<double>(i));
      if (i % 100 == 0) reporter.overrideTargetForEventIngest(prefix);
    }
  };
  std::thread session(add, "session");
  std::thread other(add, "main");
  go = true;
  // Reading meanwhile, as an event being built does.
  size_t largest = 0;
  for (int i = 0; i < 50; ++i) largest = std::max(largest, reporter.fields().size());
  session.join();
  other.join();
  EXPECT_LE(largest, size_t{2 * kPerThread});
  const InstallerDictionary fields = reporter.fields();
  EXPECT_EQ(fields.size(), size_t{2 * kPerThread});
  EXPECT_EQ(std::get<double>(fields.at("session1999")), 1999.0);
  ASSERT_TRUE(reporter.target());
  EXPECT_TRUE(*reporter.target() == "session" || *reporter.target() == "main");
  reporter.reportEndEvent();
}

TEST(InstallerErrorTest, ConstructionFormsAndSetters) {
  const InstallerError bare("ErrorMovingApp");
  EXPECT_EQ(bare.name(), "ErrorMovingApp");
  EXPECT_EQ(bare.message(), "");
  EXPECT_TRUE(bare.metadata().empty());

  InstallerError error("ErrorUnzipFailure", "unzip exited with 9",
                       {{"Domain", std::string("Unzip")}, {"ErrorCode", 9.0}});
  EXPECT_EQ(error.message(), "unzip exited with 9");
  EXPECT_EQ(std::get<std::string>(error.metadata().at("Domain")), "Unzip");
  error.setMetadataValue("ErrorCode", 10.0);
  error.setMetadataValue("Path", std::string("/tmp/x.zip"));
  const InstallerDictionary metadata = error.metadata();
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_EQ(std::get<double>(metadata.at("ErrorCode")), 10.0);

  InstallerError copy(error);
  error.setName("Other");
  error.setMessage("changed");
  error.setMetadata({});
  EXPECT_EQ(copy.name(), "ErrorUnzipFailure");
  EXPECT_EQ(copy.metadata().size(), 3u) << "a copy owns its dictionary";
  copy = error;
  EXPECT_EQ(copy.name(), "Other");
  EXPECT_TRUE(copy.metadata().empty());
}

TEST(InstallerErrorTest, PropertiesAreWholeUnderConcurrentWrites) {
  InstallerError error("ErrorA");
  const std::string longMessage(4096, 'm');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      error.setMessage(i % 2 == 0 ? longMessage : std::string("short"));
      error.setMetadataValue("n", static_cast<double>(i));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string message = error.message();
    EXPECT_TRUE(message.empty() || message == "short" || message == longMessage);
    (void)error.metadata();
  }
  stop = true;
  writer.join();
}

}  // namespace
