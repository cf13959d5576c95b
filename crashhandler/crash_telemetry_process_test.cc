// The shipped ZorvatCrashHandler's crash telemetry as a client's crash sends
// it: the program runs from a folder of its own with the test authority as
// its CA bundle (ssl/cacert.pem beside it) and --baseUrl at a local
// telemetry collector; crashme clients crash with annotations; and the
// collector stalls or is gone while the client waits for its answer.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/url.h"
#include "crashhandler/shipped_handler_test_util.h"
#include "net/http/client/telemetry_collector_test_util.h"

namespace crashpad {
namespace {

using ZVT::Http::testing::CollectedRequest;
using ZVT::Http::testing::CollectorOptions;
using ZVT::Http::testing::TelemetryCollectorPeer;
using ZVT::Http::testing::TestCertificates;

// A key in the service's GUID form, made up for the tests.
constexpr char kApiKey[] = "0F1E2D3C-4B5A-4697-8877-665544332211";
constexpr char kSecret[] = "crash-telemetry-secret-value";

// How long a crashed client may wait for its answer with the collector
// stalling or gone: the crash path's 10 s, and a margin for a loaded machine
// under the sanitizers. Without the one deadline the telemetry waits alone
// came to more than 20 s.
constexpr int kStalledAnswerBoundMs = 10000 + 8000;

class CrashTelemetryTest : public ShippedHandlerTest {
 protected:
  void SetUp() override {
    ShippedHandlerTest::SetUp();
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    // The handler looks for its CA bundle beside its executable: it runs
    // from a link (or a copy) in a folder with the test authority's.
    program_ = installWithCaBundle(handlerPath(), "ZorvatCrashHandler", certs_.caCert());
    if (HasFailure()) return;
    env_.push_back(std::string("ZORVAT_EPHEMERAL_COUNTERS_API_KEY=") + kApiKey);
  }

  std::vector<std::string> telemetryArguments(const TelemetryCollectorPeer& collector) const {
    return {"--no-periodic-tasks", "--baseUrl", collector.baseUrl(), "--channel", "test-channel"};
  }

  // The requests under `prefix` once one has come, waiting at most 20 s.
  static std::vector<CollectedRequest> awaitUnder(const TelemetryCollectorPeer& collector,
                                                  const std::string& prefix) {
    for (long end = test::monotonicMs() + 20000;; sleepMs(20)) {
      std::vector<CollectedRequest> got = collector.requestsUnder(prefix);
      if (!got.empty() || test::monotonicMs() > end) return got;
    }
  }

  // How a service's bodies are read: the legacy event-ingest rows are
  // percent-encoded text; the engine batches are protobuf, whose bytes are
  // no such encoding: a length or timestamp byte of 0x25 reads as a "%"
  // without two hexadecimal digits after it, where decoding would stop and
  // drop the rest of the body.
  enum class BodyForm { kPercentEncoded, kRaw };

  // The bodies, one per line, in their readable form.
  static std::string joinedBodies(const std::vector<CollectedRequest>& requests, BodyForm form) {
    std::string all;
    for (const CollectedRequest& request : requests)
      all += (form == BodyForm::kRaw ? request.body : ZVT::Url::decode(request.body)) + "\n";
    return all;
  }

  // The bodies under `prefix` once they hold `needle`, waiting at most 20 s:
  // the handler's own telemetry about its sends may reach a path first.
  static std::string awaitBodiesWith(const TelemetryCollectorPeer& collector,
                                     const std::string& prefix, const std::string& needle,
                                     BodyForm form = BodyForm::kPercentEncoded) {
    for (long end = test::monotonicMs() + 20000;; sleepMs(20)) {
      std::string bodies = joinedBodies(collector.requestsUnder(prefix), form);
      if (bodies.find(needle) != std::string::npos || test::monotonicMs() > end) return bodies;
    }
  }

  // Every request the collector took, one line each: what a failure needs
  // to tell a lost send from one that went elsewhere.
  static std::string requestList(const TelemetryCollectorPeer& collector) {
    std::string list = "requests:\n";
    for (const CollectedRequest& request : collector.requests())
      list += std::to_string(request.index) + " " + request.method + " " + request.path + " " +
              std::to_string(request.body.size()) + " bytes, answer " + request.answer + " at " +
              std::to_string(static_cast<int64_t>(request.receivedUnixMs)) + "\n";
    return list;
  }

  TestCertificates certs_;
};

TEST_F(CrashTelemetryTest, ACrashSendsItsAttributesSessionLengthAndCounters) {
  TelemetryCollectorPeer collector(certs_);
  const pid_t handler = startHandler(telemetryArguments(collector));
  const pid_t client = startClient({
      "--annotation=AppVersion=1.2",
      "--annotation=ZorvatChannel=beta",
      "--annotation=IsProcessTainted=true",
      "--annotation=ShouldDeriveCrashReasonFromException=True",
      "--annotation=TotalSessionTime=125",
      "--annotation=ActiveSessionTime=80",
      "--annotation=vantrySid=session-1",
      "--annotation=clientId=client-1",
      std::string("--annotation=Token=") + kSecret,
      "--annotation-object=RolloutFlagsInControl=FlagA,FlagB",
  });
  EXPECT_TRUE(crashedInTime(client));

  // The crash attributes, with the derived reason and the rollout block;
  // the secret annotation is not among them.
  const std::string attributes = awaitBodiesWith(collector, "/mac_vantry/pbe", "clientcrash");
  EXPECT_THAT(attributes, ::testing::HasSubstr("clientcrash"));
  EXPECT_THAT(attributes, ::testing::HasSubstr("NATIVE-SIGSEGV"));
  EXPECT_THAT(attributes, ::testing::HasSubstr("AppVersion"));
  EXPECT_THAT(attributes, ::testing::HasSubstr("FlagA"));
  const std::string session =
      awaitBodiesWith(collector, "/mac_vantry_crashpad_handler/pbe", "VantrySessionLengthSummary");
  EXPECT_THAT(session, ::testing::HasSubstr("VantrySessionLengthSummary"));
  EXPECT_THAT(session, ::testing::HasSubstr("session-1"));

  // The ephemeral crash counters: the base name and its three variants.
  const std::string counters =
      awaitBodiesWith(collector, "/v1.1/Counters/BatchIncrement", "TestCrashCounter-Channel-beta");
  for (const char* name : {"\"TestCrashCounter\"", "\"TestCrashCounter-Tainted\"",
                           "\"TestCrashCounter-1.2\"", "\"TestCrashCounter-Channel-beta\""})
    EXPECT_THAT(counters, ::testing::HasSubstr(name));

  // The crash counter travels in a single engine batch event; its name and
  // its "crashCounter" field value are strings of the encoding.
  const std::string single = awaitBodiesWith(collector, "/experience-signals-ingest",
                                             "VantryCrashCounter", BodyForm::kRaw);
  // The collector's own output notes a connection the handler gave up
  // mid-request (an aborted send), which the request list cannot show.
  EXPECT_THAT(single, ::testing::HasSubstr("VantryCrashCounter"))
      << requestList(collector) << "collector output:\n"
      << collector.output();

  stopHandler(handler);
  for (const CollectedRequest& request : collector.requests()) {
    EXPECT_THAT(request.body, ::testing::Not(::testing::HasSubstr(kSecret))) << request.path;
    EXPECT_THAT(request.target, ::testing::Not(::testing::HasSubstr(kSecret))) << request.path;
  }
  EXPECT_THAT(test::readFile(logPath()), ::testing::Not(::testing::HasSubstr(kSecret)));
  EXPECT_EQ(reportedPids(reports(true)).count(client), 1u);
}

// Clients crashing at once on one handler: each crash's telemetry, sent
// after its client runs again while the handler has moved on to the next
// crash, carries that crash's own annotations.
TEST_F(CrashTelemetryTest, CrashesAtOnceEachSendTheirOwnAnnotations) {
  constexpr int kClients = 4;
  TelemetryCollectorPeer collector(certs_);
  const pid_t handler = startHandler(telemetryArguments(collector));
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(startClient({"--annotation=TotalSessionTime=125",
                                   "--annotation=vantrySid=session-" + std::to_string(i),
                                   "--annotation=clientId=client-" + std::to_string(i)}));
  for (pid_t client : clients) EXPECT_TRUE(crashedInTime(client));

  std::set<int> seen;
  for (long end = test::monotonicMs() + 20000;
       seen.size() < static_cast<size_t>(kClients) && test::monotonicMs() < end; sleepMs(20)) {
    seen.clear();
    for (const CollectedRequest& request :
         collector.requestsUnder("/mac_vantry_crashpad_handler/pbe")) {
      const std::string body = ZVT::Url::decode(request.body);
      if (body.find("VantrySessionLengthSummary") == std::string::npos) continue;
      for (int i = 0; i < kClients; ++i) {
        if (body.find("session-" + std::to_string(i)) == std::string::npos) continue;
        EXPECT_THAT(body, ::testing::HasSubstr("client-" + std::to_string(i)));
        for (int other = 0; other < kClients; ++other) {
          if (other == i) continue;
          EXPECT_THAT(body,
                      ::testing::Not(::testing::HasSubstr("client-" + std::to_string(other))));
        }
        seen.insert(i);
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kClients)) << requestList(collector);
  stopHandler(handler);
  EXPECT_EQ(reports(true).size(), static_cast<size_t>(kClients));
}

TEST_F(CrashTelemetryTest, AHangSendsItsAttributesButNoCountersOrSessionEnd) {
  TelemetryCollectorPeer collector(certs_);
  const pid_t handler = startHandler(telemetryArguments(collector));
  const pid_t client =
      startClient({"--annotation=ANRDetected=true", "--annotation=TotalSessionTime=125"});
  EXPECT_TRUE(crashedInTime(client));
  EXPECT_THAT(awaitBodiesWith(collector, "/mac_vantry/pbe", "clientcrash"),
              ::testing::HasSubstr("clientcrash"));
  stopHandler(handler);
  EXPECT_TRUE(collector.requestsUnder("/mac_vantry_crashpad_handler/").empty());
  EXPECT_TRUE(collector.requestsUnder("/v1.1/Counters/").empty());
  EXPECT_THAT(test::readFile(logPath()),
              ::testing::HasSubstr("This event is a hang, not a crash. We skip reporting "
                                   "counters as they are needed only for crashes"));
}

// With the collector holding every request unanswered, and then with
// nothing listening at all, a crashed client is answered within the crash
// path's deadline and its minidump is whole.
TEST_F(CrashTelemetryTest, AStalledOrMissingCollectorDoesNotHoldTheClient) {
  CollectorOptions stalling;
  stalling.failMode = "stall";
  auto collector = std::make_unique<TelemetryCollectorPeer>(certs_, stalling);
  const pid_t handler = startHandler(telemetryArguments(*collector));
  const pid_t stalled = startClient();
  EXPECT_TRUE(crashedInTime(stalled, kStalledAnswerBoundMs));
  EXPECT_FALSE(awaitUnder(*collector, "/").empty()) << "the telemetry never reached the collector";

  // The same port with nothing behind it: every connection is refused.
  collector.reset();
  const pid_t refused = startClient();
  EXPECT_TRUE(crashedInTime(refused, kStalledAnswerBoundMs));

  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  const std::multiset<pid_t> pids = reportedPids(reports(true));
  EXPECT_EQ(pids.count(stalled), 1u);
  EXPECT_EQ(pids.count(refused), 1u);
}

}  // namespace
}  // namespace crashpad
