/*
 * Runs the session hooks against an in-memory storage and checks the stored texts, the number of
 * flushes and the telemetry that results. The fixture installs that storage as the current one, so
 * hooks without a storage argument write to the same object the test reads, while the others
 * receive it directly. Expected host values are read again from the Linux system files instead of
 * being fixed. Analytics values and the telemetry factory belong to the process, so tests that
 * change them put them back before they end.
 */
#include "analytics/session_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/session_history.h"
#include "analytics/telemetry_information.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/time.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;
namespace SK = SessionHooks;

// The storage a test's hooks write to, as the current one, and the storage
// that keeps nothing again afterwards.
class SessionHooksTest : public ::testing::Test {
 protected:
  // The member initializer of storage_ has already run when this body starts, so the installed
  // pointer is never null.
  SessionHooksTest() { CST::setMetricStorage(storage_); }
  ~SessionHooksTest() override { CST::setMetricStorage(nullptr); }

  // Also typed as the in-memory class so that tests can reach the flush counters and raw items,
  // which they use beside the hooks.
  std::shared_ptr<InMemoryClientSessionMetricStorage> storage_ =
      std::make_shared<InMemoryClientSessionMetricStorage>();
};

// A file that can't be opened gives an empty string, which the device check below relies on to
// expect "PC". Trailing spaces are cut because the product name may be padded.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

long long memTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long long kib = 0;
  std::string unit;
  // Reads name, number and unit as triples. Entries without a unit would shift the triples, but
  // MemTotal is the first entry of the file and is returned on the first pass. The number is in
  // KiB: 2048 would give 2097152 bytes.
  while (in >> name >> kib >> unit)
    if (name == "MemTotal:") return kib * 1024;
  return -1;
}

TEST_F(SessionHooksTest, PlaySessionInfoStoresTheHostAsTheSystemReportsIt) {
  const std::string savedLocation = Analytics::getLocation();
  Analytics::setLocation("SpringfieldIL");
  SK::recordPlaySessionInfo();
  // Restored right after the call, since the checks below read only the storage.
  Analytics::setLocation(savedLocation);

  EXPECT_EQ(storage_->getItem("OSType"), "Linux");
  const std::string product = firstLine("/sys/class/dmi/id/product_name");
  EXPECT_EQ(storage_->getItem("Device"), product.empty() ? "PC" : product);
  const std::string release = firstLine("/proc/sys/kernel/osrelease");
  long major = -1, minor = -1, patch = -1;
  // Stops at the first character that doesn't fit, so a release such as 5.15.0-91-generic gives 5,
  // 15 and 0, and the distribution's suffix is left out of the expected version.
  std::sscanf(release.c_str(), "%ld.%ld.%ld", &major, &minor, &patch);
  EXPECT_EQ(storage_->getItem("OSVersion"),
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch))
      << release;
  EXPECT_EQ(storage_->getItem("TotalOsMem"), std::to_string(memTotalBytes()));
  // The result depends on the machine running the test, so membership in the known names is all
  // that can be checked.
  const std::set<std::string> networkTypes = {"Unknown", "NotReachable", "WiFi", "Wired"};
  EXPECT_EQ(networkTypes.count(storage_->getItem("NetworkType")), 1u)
      << storage_->getItem("NetworkType");
  EXPECT_EQ(storage_->getItem("Location"), "SpringfieldIL");
  EXPECT_EQ(storage_->getItem("Channel"), GlobalState::getChannel());
  EXPECT_EQ(storage_->getItem("BaseUrl"), GlobalState::getBaseDomain());
  // The OS version's own flush and the closing one; nothing waits.
  EXPECT_EQ(storage_->flushCount(), 2);
  EXPECT_EQ(storage_->flushBlockingCount(), 0);
}

TEST_F(SessionHooksTest, PlaySessionInfoTakesTheCoreScriptVersionTag) {
  auto information = Analytics::TelemetryInformation::get();
  information->setPointTag("corescriptversion", "cs-42");
  SK::recordPlaySessionInfo();
  // The tag lives in shared telemetry information, so it is removed both for later tests and for
  // the second call below, which needs it to be absent.
  information->removePointTag("corescriptversion");
  EXPECT_EQ(storage_->getItem("CoreScriptVersion"), "cs-42");
  // Without the tag the key keeps what it had.
  storage_->setItem("CoreScriptVersion", "older");
  SK::recordPlaySessionInfo();
  EXPECT_EQ(storage_->getItem("CoreScriptVersion"), "older");
}

TEST_F(SessionHooksTest, ServerInfoNeedsAnAddressAndAPort) {
  struct Case {
    const char* ip;
    int32_t port;
    bool stored;
  };
  // One complete pair, then one case with each half missing; the port alone or the address alone
  // must store neither key.
  const Case cases[] = {{"10.0.0.7", 53640, true}, {"", 53640, false}, {"10.0.0.7", -1, false}};
  // The analytics values are the process's: put back afterwards.
  const int32_t savedDataCenter = Analytics::getDataCenterId();
  const std::string savedIp = Analytics::getServerIp();
  const int32_t savedPort = Analytics::getServerPort();
  const std::string savedVersion = Analytics::getAppVersion();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    // A new storage for each case: the pair stored by the first one would otherwise still be there
    // and make contains true for the next two.
    storage_ = std::make_shared<InMemoryClientSessionMetricStorage>();
    CST::setMetricStorage(storage_);
    Analytics::setDataCenterId(12);
    Analytics::setServerAddress(c.ip, c.port);
    Analytics::setAppVersion("0.748.1");
    SK::recordServerInfo();
    EXPECT_EQ(storage_->getItem("DataCenterId"), "12");
    EXPECT_EQ(storage_->getItem("AppVersion"), "0.748.1");
    // Asks whether the key was written at all, because reading an unwritten key can give its
    // default text.
    EXPECT_EQ(storage_->contains("ServerIp"), c.stored);
    EXPECT_EQ(storage_->contains("ServerPort"), c.stored);
    if (c.stored) {
      EXPECT_EQ(storage_->getItem("ServerIp"), c.ip);
      EXPECT_EQ(storage_->getItem("ServerPort"), std::to_string(c.port));
    }
    EXPECT_EQ(storage_->flushCount(), 0);
    // Also runs in the cases that stored no address, showing that clearing writes the keys whether
    // or not they existed.
    SK::clearServerInfo();
    EXPECT_EQ(storage_->getItem("DataCenterId"), "0");
    EXPECT_EQ(storage_->getItem("ServerPort"), "0");
    EXPECT_EQ(storage_->getItem("ServerIp"), "");
    EXPECT_EQ(storage_->getItem("AppVersion"), "");
  }
  Analytics::setDataCenterId(savedDataCenter);
  Analytics::setServerAddress(savedIp, savedPort);
  Analytics::setAppVersion(savedVersion);
}

TEST_F(SessionHooksTest, PlaySessionStartStoresThePlaceThenTellsThenSendsTheIds) {
  auto factory = Log::testing::RecordingFactory::install();
  SK::setAppSessionIdL0("app0", "tag0");
  SK::setAppSessionIdL1("app1", "tag1");
  SK::setAppSessionIdL2b("app2b", "tag2b");
  // No hook sets these two ids, so they are put into the storage by name to give the event all
  // six.
  storage_->setItem("AppSessionIdL2a", "app2a");
  storage_->setItem("SessionTrackingHealthAppSessionId", "health");
  std::vector<std::string> toldWith;
  std::string userAtTheTelling;
  const int64_t before = Time::nowUnixMilliseconds();
  // The fields are filled in order of declaration: game instance gi-1, user 77, universe 5, place
  // 1818, version 3, play session ps-1. The numbers all differ, so a mix-up between two keys would
  // show. The callback reads the storage while the start is still being recorded.
  SK::recordPlaySessionStart({"gi-1", 77, 5, 1818, 3, "ps-1"}, [&](const std::string& id) {
    toldWith.push_back(id);
    userAtTheTelling = storage_->getItem("UserId");
  });
  // Takes the recording factory away again; the last call of this test depends on its absence.
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);

  EXPECT_EQ(toldWith, std::vector<std::string>{"ps-1"});
  EXPECT_EQ(userAtTheTelling, "0") << "the user comes after the telling";
  const std::pair<const char*, std::string> stored[] = {
      {"LastPlaceId", "1818"},    {"LastPlaceVersion", "3"},
      {"PlaySessionId", "ps-1"},  {"UniverseId", "5"},
      {"UserId", "77"},           {"DebugUserId", "77"},
      {"GameInstanceId", "gi-1"}, {"AppSessionTagL2b", "tag2b"},
  };
  for (const auto& [name, text] : stored) EXPECT_EQ(storage_->getItem(name), text) << name;
  // SyncTime is in seconds and before in milliseconds. The division rounds down, so a start within
  // the same second still passes: 1700000000999 becomes 1700000000.
  EXPECT_GE(std::stoll(storage_->getItem("SyncTime")), before / 1000);
  EXPECT_GT(std::stod(storage_->getItem("SyncTimeMonotonic")), 0.0);
  EXPECT_EQ(storage_->flushCount(), 2) << "the sync time and the game instance";

  const auto sent = factory->sent("SessionTrackingHealthStart");
  // Stops the test here if the event is missing, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].get<int64_t>("clientTimeMs"), before);
  const std::pair<const char*, const char*> ids[] = {
      {"playSessionId", "ps-1"},    {"appSessionIdL0", "app0"},
      {"appSessionIdL1", "app1"},   {"appSessionIdL2a", "app2a"},
      {"appSessionIdL2b", "app2b"}, {"sessionTrackingHealthAppSessionId", "health"},
  };
  for (const auto& [field, value] : ids) EXPECT_EQ(sent[0].get<std::string>(field), value) << field;
  // The fields in the order they are set.
  ASSERT_EQ(sent[0].fields.size(), 7u);
  // Seven fields are the client time followed by the six ids, so index 6 is the last id.
  EXPECT_EQ(sent[0].fields[0].key, "clientTimeMs");
  EXPECT_EQ(sent[0].fields[6].key, "sessionTrackingHealthAppSessionId");

  // Without a factory the ids go nowhere, and nothing fails.
  SK::recordSessionIds();
}

TEST_F(SessionHooksTest, FlagsAndMapsWithTheirFlushes) {
  SK::setHardwareInfo({{"gpu", "Intel, UHD"}, {"cores", "8"}});
  EXPECT_EQ(storage_->flushCount(), 1);
  // Parsed back instead of compared as text, because the hook copies from an unordered map and the
  // order of the two entries isn't fixed.
  const auto hardware = ClientSessionMapFieldContainer::fromText(storage_->getItem("HardwareInfo"));
  // The container keeps the quotes as part of the value and has replaced the comma by an
  // underscore.
  EXPECT_EQ(hardware.getMap().at("gpu"), "\"Intel_ UHD\"");
  EXPECT_EQ(hardware.getMap().at("cores"), "\"8\"");
  SK::setHangInfo({{"thread", "main"}});
  EXPECT_EQ(storage_->flushCount(), 2);
  EXPECT_NE(storage_->getItem("HangInfo").find("thread="), std::string::npos);

  SK::markAnticheatCrash();
  EXPECT_EQ(storage_->getItem("AnticheatCrash"), "1");
  EXPECT_EQ(storage_->flushCount(), 3);
  SK::markShuttingDown();
  EXPECT_EQ(storage_->getItem("ShuttingDown"), "1");
  EXPECT_EQ(storage_->flushBlockingCount(), 1);
}

// Serves as the setResult callback. The result is stored first and the exit reasons are recorded
// on the same storage afterwards, both before the hook's own flush.
void storeResult(const SK::Storage& storage, std::string_view result) {
  CST::setValueInStorage(*storage, CST::kSessionResultV2, std::string(result));
  SessionHistory::recordExitReasons(storage);
}

TEST_F(SessionHooksTest, ASessionErrorIsStoredOnlyAfterTheSessionStarted) {
  const std::shared_ptr<IClientSessionMetricStorage> storage = storage_;
  EXPECT_FALSE(SK::recordSessionError(storage, storeResult));
  // Looks at the raw items, so even a write of a default value before the start would be noticed.
  EXPECT_TRUE(storage_->items().empty()) << "nothing before SessionStartTime";
  EXPECT_EQ(storage_->flushCount(), 0);

  storage_->setItem("SessionStartTime", "1700000000");
  // Input for the exit reasons that the callback records: code 277 is expected to come out as the
  // lost connection checked below.
  storage_->setItem("ErrorCode", "277");
  EXPECT_TRUE(SK::recordSessionError(storage, storeResult));
  EXPECT_EQ(storage_->getItem("SessionResult"), "Error");
  EXPECT_EQ(storage_->getItem("SessionResultV2"), "Error");
  EXPECT_EQ(storage_->getItem("ExitReason"), "ZVT_ERROR_CONNECTION_LOST");
  // The sync time comes from the real clock, which is far past the start time chosen above.
  EXPECT_GT(std::stoll(storage_->getItem("SyncTime")), 1700000000);
  EXPECT_EQ(storage_->flushCount(), 1);

  // The storage that keeps nothing has no session start either.
  EXPECT_FALSE(
      SK::recordSessionError(std::make_shared<NullClientSessionMetricStorage>(), storeResult));
}

TEST_F(SessionHooksTest, TearDownMarksSuccessAndAppendsItsLetter) {
  storage_->setItem("SessionHistory", "IAP");
  SK::recordTearDown();
  EXPECT_EQ(storage_->getItem("SessionSuccess"), "1");
  EXPECT_EQ(storage_->getItem("SessionHistory"), "IAPT");
}

TEST_F(SessionHooksTest, CrashHandlerStatesAppendTheirLetters) {
  // The history grows over the steps, so each expected text holds all letters before it. States 7
  // and -1 lie just outside the range on either side and still add a '?', so no report is dropped.
  const std::pair<int, const char*> steps[] = {
      {0, "S"},      {3, "SP"},      {6, "SPE"},      {7, "SPE?"},      {-1, "SPE??"},
      {1, "SPE??D"}, {2, "SPE??DU"}, {4, "SPE??DUC"}, {5, "SPE??DUCR"},
  };
  const std::shared_ptr<IClientSessionMetricStorage> storage = storage_;
  for (const auto& [state, history] : steps) {
    SK::appendCrashHandlerStateHistory(storage, state);
    EXPECT_EQ(storage_->getItem("CrashHandlerStateHistory"), history) << state;
  }
  EXPECT_EQ(storage_->flushCount(), 0) << "the crash handler flushes itself";
}

// The exception server's thread and the upload's report states at once:
// every letter stays.
TEST_F(SessionHooksTest, CrashHandlerStatesFromThreadsAtOnceKeepEveryLetter) {
  const std::shared_ptr<IClientSessionMetricStorage> storage = storage_;
  constexpr int kEach = 500;
  std::thread uploads([&] {
    // Both threads add one letter at a time to the same text. If two calls read the same history,
    // the later write would erase the other's letter and a count would fall below 500.
    for (int i = 0; i < kEach; ++i) SK::appendCrashHandlerStateHistory(storage, 2);
  });
  std::thread exceptions([&] {
    for (int i = 0; i < kEach; ++i) SK::appendCrashHandlerStateHistory(storage, 1);
  });
  // Both threads have to be finished before the text is read and before the captured locals go
  // away.
  uploads.join();
  exceptions.join();
  const std::string history = storage_->getItem("CrashHandlerStateHistory");
  // Counts letters only, since the interleaving of the two threads differs from run to run.
  EXPECT_EQ(std::count(history.begin(), history.end(), 'U'), kEach);
  EXPECT_EQ(std::count(history.begin(), history.end(), 'D'), kEach);
}

}  // namespace
}  // namespace ZVT
