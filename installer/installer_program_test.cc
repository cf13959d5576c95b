// The shipped ZorvatVantryInstaller end to end (installer_program_test_util.h):
// a first install of the player from a disk image with its hand-off token,
// Vantry's checker and forwarded options, the archives it refuses, the
// preparation's failures, the stages, a second installer, the self-update,
// a client that will not end, a resumed progressive download and the
// window under Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/data/json_document.h"
#include "installer/installer_program_test_util.h"
#include "platform/gui/test_xvfb.h"

namespace installer_program_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The hand-off secrets: made up, of the characters the services use.
constexpr char kToken[] = "PTok3nA9x7Q2ZK";
constexpr char kTicket[] = "AuthTicketF00dBabe42";
constexpr char kAuthCode[] = "MagicC0deQ7";

std::string originUrl(const std::string& query) {
  return "https://www.zorvat.test/download/installer?" + query;
}

// The system-wide applications folder takes a first install when it is
// writable; the tests expect the user's own.
std::string systemFolderInTheWay() {
  std::error_code ec;
  return fs::exists("/opt/Zorvat", ec) ? "/opt/Zorvat exists: a first install would go there"
                                       : std::string();
}

// --- First install ---------------------------------------------------------------

TEST_F(InstallerProgramTest, APlayerFirstInstallFromADiskImageHandsItsTokenToTheClient) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) GTEST_SKIP() << reason;
  LoopImage image(folder_.child("dmg"), 320ull << 20);
  if (!image.ok()) GTEST_SKIP() << "no disk image: " << image.skipReason();

  Services services;
  services.redeemBody = std::string("{\"LinkId\": \"link-7\", \"BTId\": \"btid-8\", ") +
                        "\"AuthTicket\": \"" + kTicket + "\", \"DownloadSource\": \"web\"}";
  ASSERT_TRUE(writeServices(services));
  // A channel of the bundle's own: the deploy path and the services' paths
  // name it.
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer, /*nonProduction=*/true)));
  const std::string bundle =
      prepareBundle(kPlayer, {{"ZorvatChannel", "ZvtTest"}}, image.mountPoint());
  ASSERT_EQ(image.setOrigin(originUrl(std::string("token=") + kToken + "&utm=x")), 0);

  InstallerRun* run = nullptr;
  ASSERT_EQ(runInstaller(bundle, {}, &run), 0) << logOf(*run);

  // The client and its launcher entry.
  const std::string installed = userApplications() + "/Zorvat.app";
  EXPECT_TRUE(exists(installed + "/Contents/MacOS/ZorvatPlayer")) << installed;
  std::vector<std::string> entries;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dataHome() + "/applications", ec))
    if (entry.path().extension() == ".desktop") entries.push_back(entry.path().string());
  ASSERT_EQ(entries.size(), 1u);
  const pt::ProgramResult valid = pt::runProgram({"desktop-file-validate", entries[0]});
  EXPECT_EQ(valid.exitCode, 0) << valid.output << valid.errors;
  EXPECT_THAT(pt::readTextFile(entries[0]), HasSubstr(installed));

  EXPECT_THAT(messagesOf(statusLines(kPlayer)),
              ElementsAre("Installer started", "Download started", "Unzip Finished",
                          services.guid + " zvttest", "Install success"));

  // The services, under the channel's paths, with the installer's agent.
  const std::vector<CollectedRequest> settings =
      requestsOn("/v2/settings/application/MacClientBootstrapper/bucket/zvttest");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_THAT(settings[0].header("User-Agent"),
              ::testing::StartsWith("Linux "));
  EXPECT_THAT(settings[0].header("User-Agent"),
              HasSubstr("/com.zorvat.ZorvatPlayerInstaller 0.748.0.7481526"));
  EXPECT_EQ(requestsOn("/v2/client-version/MacPlayer/channel/zvttest").size(), 1u);
  const std::vector<CollectedRequest> redeemed =
      requestsOn("/deferred-deep-link/token-api/redeem-token");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].method, "POST");
  const ZVT::json::Document body(redeemed[0].body.data(), redeemed[0].body.size());
  ASSERT_TRUE(body.isObject()) << redeemed[0].body;
  EXPECT_EQ(body.memberCount(), 2u) << redeemed[0].body;
  EXPECT_EQ(body["token"].getString(), kToken);
  EXPECT_EQ(body["Group"].getString(), "deeplink");

  // The client: the secrets on its descriptor 3, "fd:3" in their place.
  const std::vector<StubRun> runs = waitForStubRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  const StubRun& client = runs[0];
  EXPECT_EQ(client.exe, installed + "/Contents/MacOS/ZorvatPlayer");
  EXPECT_TRUE(hasSequence(client.argv, {"-firstLaunch", "true", "-isInstallerLaunch", "true"}))
      << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-personalizedToken", "fd:3"})) << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-ticket", "fd:3"})) << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-deeplink", "link-7"})) << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-webBtid", "btid-8"})) << joined(client.argv);
  ASSERT_TRUE(client.fd3.has_value());
  EXPECT_THAT(*client.fd3, HasSubstr(std::string("-personalizedToken ") + kToken + "\n"));
  EXPECT_THAT(*client.fd3, HasSubstr(std::string("-ticket ") + kTicket + "\n"));
  EXPECT_EQ(client.fds, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(client.sid, client.pid) << "the client leads a session of its own";

  // Nowhere else: no command line, no log, no telemetry.
  for (const char* secret : {kToken, kTicket}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(contains(joined(client.cmdline), secret));
    EXPECT_FALSE(contains(logOf(*run), secret));
    for (const CollectedRequest& request : collector().requests()) {
      if (request.path == "/deferred-deep-link/token-api/redeem-token") continue;
      EXPECT_FALSE(contains(request.target, secret)) << request.target;
      EXPECT_FALSE(contains(request.body, secret)) << request.path;
      EXPECT_FALSE(contains(ZVT::Url::decode(ZVT::StringSlice(request.body)), secret))
          << request.path;
    }
  }

  // The telemetry of the run.
  EXPECT_EQ(waitForEvents("MacInstaller", "start").size(), 1u);
  const EventRow end = endEvent();
  EXPECT_EQ(valueOf(end, "installType"), "firstInstall") << rowText(end);
  EXPECT_EQ(valueOf(end, "VersionGuid"), services.guid) << rowText(end);
  EXPECT_EQ(valueOf(end, "recordStatus_install_complete"), "success") << rowText(end);
  for (const char* point : {"InfoInstallerLaunch", "InfoDownloadStart", "InfoDownloadSuccess",
                            "InfoInstallerSuccess", "InfoLaunchClient"})
    EXPECT_TRUE(valueOf(end, point).has_value()) << point << ": " << rowText(end);
  EXPECT_FALSE(valueOf(end, "FailingError").has_value()) << rowText(end);
  const std::vector<EventRow> installInfo = waitForEvents("InstallerClientInstallInfo", "");
  ASSERT_EQ(installInfo.size(), 1u);
  EXPECT_EQ(valueOf(installInfo[0], "client_binaries"), "intel") << rowText(installInfo[0]);
  EXPECT_EQ(valueOf(installInfo[0], "installer"), "player") << rowText(installInfo[0]);
  const std::vector<EventRow> tokenEvent = waitForEvents("MacInstallerPersonalizedToken", "");
  ASSERT_EQ(tokenEvent.size(), 1u);
  EXPECT_EQ(valueOf(tokenEvent[0], "isSuccess"), "true") << rowText(tokenEvent[0]);
}

}  // namespace
}  // namespace installer_program_test
