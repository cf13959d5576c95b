// The crash handler's session tracking as a client meets it: crashme starts
// tools/session-handler (the handler with the tracking in its hooks) for
// itself, with its own id as "PID", uploads on to a local crash collector
// and the telemetry at a local telemetry collector; the client's session
// file lies in a private $XDG_DATA_HOME that the test reads and writes as
// the client would.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/mem_prof_storage.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/url.h"
#include "crashhandler/shipped_handler_test_util.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/env_test_util.h"
#include "platform/process/pipe.h"

namespace crashpad {
namespace {

using ZVT::Http::testing::CollectedRequest;
using ZVT::Http::testing::TelemetryCollectorPeer;
using ZVT::Http::testing::TestCertificates;

constexpr char kSecretValue[] = "session-secret-value";

std::string sessionHandlerPath() {
  return std::string(ZVT_BINARY_DIR) + "/tools/session-handler/session-handler";
}

class SessionTrackingProcessTest : public ShippedHandlerTest {
 protected:
  void SetUp() override {
    ShippedHandlerTest::SetUp();
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    // The handler finds its CA bundle beside its executable.
    program_ = installWithCaBundle(sessionHandlerPath(), "session-handler", certs_.caCert());
    if (HasFailure()) return;
    // This process reads and writes the client's session file as the
    // client would: in the same data folder.
    dataHome_.emplace("XDG_DATA_HOME", folder_.path() + "/data");
    Flag::setFlagsLoaded();
    ZVT::MemProfStorage::resetMappedFileDecisionForTest();
    auto database = CrashReportDatabase::Initialize(db_);
    ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
  }

  // A crashme client, started through a shell so that "$$" (its id once
  // the shell execs it) can stand in its handler's "PID" annotations, that
  // starts the session handler for itself and crashes once `waitFd` is
  // readable or closed. `pid` is the "PID" text ("$$": the client's own).
  pid_t startTrackedClient(const std::string& pid, const std::string& uploadUrl,
                           const TelemetryCollectorPeer& collector, int waitFd,
                           bool sendReport = true) {
    std::string script = "exec '" + test::crashmePath() + "' --handler='" + program_ +
                         "' --database='" + db_ + "' --url='" + uploadUrl + "'";
    const std::vector<std::string> handlerArguments = {
        "--crashCounter", "TestCrashCounter", "--baseUrl",           collector.baseUrl(),
        "--channel",      "test-channel",     "--no-periodic-tasks", "--no-rate-limit"};
    for (const std::string& a : handlerArguments) script += " --handler-argument='" + a + "'";
    for (const char* a : {"Format=minidump", "UploadPercentage=100",
                          "EnableSessionStartCallback=true", "EnableSessionEndCallback=true"})
      script += std::string(" --handler-annotation=") + a;
    script += " --handler-annotation=PID=" + pid;
    for (const char* a :
         {"ShouldAddCrashHandlerStateToSessionTracking=true",
          "ShouldAddCrashHandlerMemoryStatsToSessionTracking=true",
          sendReport ? "ShouldSendSessionTrackingReport=true" : "UniqueId=client-unique-id"})
      script += std::string(" --handler-argument=--monitor-self-annotation=") + a;
    script += " --handler-argument=--monitor-self-annotation=PID=" + pid;
    script += " --answer-timeout-ms=" + std::to_string(kClientAnswerTimeoutMs);
    script += " --wait-fd=" + std::to_string(waitFd) + " null";
    test::ChildOptions options;
    options.args = {"-c", script};
    options.keepFds = {waitFd};
    options.env = env_;
    const ZVT::platform::ScopedFd log =
        ZVT::platform::openOwnerOnly(logPath().c_str(), ZVT::platform::CreateMode::kAppend);
    options.stderrFd = log.get();
    return test::startChild("/bin/sh", options);
  }

  void TearDown() override {
    ShippedHandlerTest::TearDown();
    ZVT::GlobalState::setBaseUrl(savedBaseUrl_);
  }

  // The handler names the files after its environment, its --baseUrl:
  // this process takes the same.
  void useEnvironmentOf(const TelemetryCollectorPeer& collector) {
    ZVT::GlobalState::setBaseUrl(collector.baseUrl());
  }

  // Whether a session file of `pid` lies in the client's storage folder,
  // under whichever environment's name.
  bool hasSessionFile(pid_t pid) const {
    const std::string suffix = "memProfStorageVantry" + std::to_string(pid) + ".json";
    std::error_code error;
    for (std::filesystem::directory_iterator
             it(folder_.path() + "/data/Zorvat/LocalStorage", error),
         end;
         !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
    return false;
  }
  static std::string item(pid_t pid, const std::string& name) {
    auto storage = ZVT::MemProfStorage::openForProcess(pid);
    return storage->getLoadState() == ZVT::LocalStorage::LoadState::Loaded ? storage->getItem(name)
                                                                           : "<no file>";
  }
  // What the client itself keeps in its file: both throttle keys.
  static void setThrottles(pid_t pid, const std::string& value) {
    auto storage = ZVT::MemProfStorage::openForProcess(pid);
    ASSERT_EQ(storage->getLoadState(), ZVT::LocalStorage::LoadState::Loaded);
    storage->setItem("SessionReportCrashErrorEventIngestThrottleHundredthsPercent", value);
    storage->setItem("SessionReportCrashErrorPointsThrottleHundredthsPercent", value);
    ASSERT_EQ(storage->flushBlocking(), ZVT::LocalStorage::FlushResult::Written);
  }

  // Every telemetry body the collector took, as it came and decoded.
  static std::string allBodies(const TelemetryCollectorPeer& collector) {
    std::string all;
    for (const CollectedRequest& request : collector.requests())
      all += request.path + " " + request.body + "\n" + ZVT::Url::decode(request.body) + "\n";
    return all;
  }

  // Waits (bounded) for the handler log to hold `text`.
  bool logHolds(const std::string& text, double seconds = 60) const {
    return test::WaitFor([&] { return test::readFile(logPath()).find(text) != std::string::npos; },
                         seconds);
  }

  TestCertificates certs_;
  std::string savedBaseUrl_ = ZVT::GlobalState::getBaseUrl();
  std::optional<ZVT::platform::testing::ScopedEnv> dataHome_;
};

TEST_F(SessionTrackingProcessTest, ACrashIsTrackedUploadedAndReportedOnce) {
  TelemetryCollectorPeer collector(certs_);
  useEnvironmentOf(collector);
  test::Collector uploads;
  ASSERT_TRUE(uploads.ok());
  ZVT::platform::PipeEnds go = ZVT::platform::makePipe();
  ASSERT_TRUE(go.read.valid());
  const pid_t client = startTrackedClient("$$", uploads.url(), collector, go.read.get());
  go.read.reset();
  // The session start made the client's file with state 0.
  ASSERT_TRUE(test::WaitFor([&] { return item(client, "CrashHandlerStateHistory") == "S"; }, 30))
      << test::readFile(logPath());
  setThrottles(client, "10000");
  {
    // A key whose name says secret ("auth"): the report carries it, the
    // log line about it does not.
    auto storage = ZVT::MemProfStorage::openForProcess(client);
    storage->setItem("ServerAuthorityMode", kSecretValue);
    ASSERT_EQ(storage->flushBlocking(), ZVT::LocalStorage::FlushResult::Written);
  }
  go.write.reset();
  EXPECT_TRUE(crashedInTime(client));

  EXPECT_TRUE(test::WaitFor([&] { return !uploads.Uploads().empty(); }, 60));
  // The history: the session start, the minidump's start and end, the
  // upload's result.
  const bool reported =
      test::WaitFor([&] { return allBodies(collector).find("SDUR") != std::string::npos; }, 60);
  const std::string bodies = allBodies(collector);
  ASSERT_TRUE(reported) << bodies << test::readFile(logPath());
  EXPECT_NE(bodies.find("CrashHandlerStateHistory"), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("BacktraceUploadStatus"), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("Success"), std::string::npos) << bodies;
  // Retired: the next start finds nothing of it to report.
  EXPECT_TRUE(test::WaitFor([&] { return !hasSessionFile(client); }, 30));
  EXPECT_TRUE(
      logHolds("Add session tracking field: ServerAuthorityMode as "
               "ServerAuthorityMode=<redacted>"))
      << test::readFile(logPath());
  EXPECT_EQ(test::readFile(logPath()).find(kSecretValue), std::string::npos);
  EXPECT_NE(bodies.find(kSecretValue), std::string::npos) << bodies;
}

TEST_F(SessionTrackingProcessTest, WithoutTheReportTheFileKeepsEveryStateToTheSessionsEnd) {
  TelemetryCollectorPeer collector(certs_);
  useEnvironmentOf(collector);
  test::Collector uploads;
  ASSERT_TRUE(uploads.ok());
  ZVT::platform::PipeEnds go = ZVT::platform::makePipe();
  const pid_t client =
      startTrackedClient("$$", uploads.url(), collector, go.read.get(), /*sendReport=*/false);
  go.read.reset();
  ASSERT_TRUE(test::WaitFor([&] { return item(client, "CrashHandlerStateHistory") == "S"; }, 30));
  go.write.reset();
  EXPECT_TRUE(crashedInTime(client));
  // The handler ends with its client: the session's end is the last state,
  // written into the ended client's file, which no other process has taken.
  EXPECT_TRUE(
      test::WaitFor([&] { return item(client, "CrashHandlerStateHistory") == "SDURE"; }, 60))
      << item(client, "CrashHandlerStateHistory") << "\n"
      << test::readFile(logPath());
  EXPECT_EQ(item(client, "BacktraceUploadStatus"), "Success");
  EXPECT_EQ(item(client, "CrashUniqueId"), "client-unique-id");
  EXPECT_GT(std::stoll(item(client, "FreeOsMemCrashHandler")), 0);
  EXPECT_TRUE(logHolds("Will not send session tracking report"));
  EXPECT_EQ(allBodies(collector).find("CrashHandlerStateHistory"), std::string::npos);
}

TEST_F(SessionTrackingProcessTest, ThrottledToNothingTheSessionIsRetiredUnsent) {
  TelemetryCollectorPeer collector(certs_);
  useEnvironmentOf(collector);
  test::Collector uploads;
  ASSERT_TRUE(uploads.ok());
  ZVT::platform::PipeEnds go = ZVT::platform::makePipe();
  const pid_t client = startTrackedClient("$$", uploads.url(), collector, go.read.get());
  go.read.reset();
  ASSERT_TRUE(test::WaitFor([&] { return item(client, "CrashHandlerStateHistory") == "S"; }, 30));
  setThrottles(client, "0");
  go.write.reset();
  EXPECT_TRUE(crashedInTime(client));
  EXPECT_TRUE(logHolds("Session tracking telemetry throttled. Aborting."))
      << test::readFile(logPath());
  EXPECT_TRUE(test::WaitFor([&] { return !hasSessionFile(client); }, 30));
  EXPECT_EQ(allBodies(collector).find("CrashHandlerStateHistory"), std::string::npos);
}

TEST_F(SessionTrackingProcessTest, APidNamingAnotherProcessWritesNothing) {
  TelemetryCollectorPeer collector(certs_);
  useEnvironmentOf(collector);
  test::Collector uploads;
  ASSERT_TRUE(uploads.ok());
  // This test's own process: neither the handler's client nor the crash.
  const pid_t other = ZVT::platform::currentProcessId();
  ZVT::platform::PipeEnds go = ZVT::platform::makePipe();
  const pid_t client =
      startTrackedClient(std::to_string(other), uploads.url(), collector, go.read.get());
  go.read.reset();
  ASSERT_TRUE(logHolds("is not the client that started this handler")) << test::readFile(logPath());
  go.write.reset();
  EXPECT_TRUE(crashedInTime(client));
  EXPECT_TRUE(test::WaitFor([&] { return !uploads.Uploads().empty(); }, 60));
  EXPECT_TRUE(logHolds("is not the crashed process"));
  EXPECT_TRUE(logHolds("is not a client of this handler"));
  EXPECT_FALSE(hasSessionFile(other));
  EXPECT_FALSE(hasSessionFile(client));
  EXPECT_EQ(allBodies(collector).find("CrashHandlerStateHistory"), std::string::npos);
}

}  // namespace
}  // namespace crashpad
