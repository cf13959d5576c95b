/*
 * Checks what a Configuration takes from its plist and arguments, what it writes to the
 * process-global state and the channel store, and how its requests turn out. The first fixture
 * points the XDG folders at a temporary folder and builds configurations from literal plists and
 * argument lists. The second adds a session and a scripted HTTPS peer whose address replaces the
 * base server, so the fetches run through the real transport. Since the global state outlives each
 * configuration, several tests depend on the order in which they build them and check them.
 */
#include "installer/configuration.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "installer/app_storage.h"
#include "installer/channel_store.h"
#include "installer/installer_flags.h"
#include "installer/remote_session.h"
#include "installer/installer_run_test_util.h"
#include "testsupport/peers.h"
#include "net/http/transport/trusted_ca_test_util.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace pt = ZVT::platform::testing;
using FLog::testing::ScopedInt;
using FLog::testing::ScopedString;
using ZVT::Http::testing::ScriptedAnswer;
using ZVT::Http::testing::ScriptedPeer;
using ZVT::Http::testing::TestCertificates;
using ZVT::Http::testing::TrustedTestCertificates;

// An upper limit in milliseconds, ten seconds, given to the wait for requests and to the ending of
// the session.
constexpr int kWaitMs = 10000;

using installer::test::Plist;
using installer::test::plistLookup;

// Names no channel, so a configuration made from it runs on production unless a test adds one to
// the plist or the arguments.
const Plist kPlayerPlist = {{"BaseServer", "https://www.example.test"},
                            {"TargetBundleIdentifier", Configuration::kPlayerIdentifier}};

// Every test keeps its preferences and data in folders of its own.
class ConfigurationTest : public ::testing::Test {
 protected:
  // Both variables take paths from folder_, which is declared before them: it exists when they are
  // set and is destroyed after them.
  ConfigurationTest()
      : config_("XDG_CONFIG_HOME", folder_.child("config")),
        data_("XDG_DATA_HOME", folder_.child("data")) {}
  void SetUp() override {
    ZVT::runDynamicInitializers();
    ChannelStore::setSuiteSuffix("");
  }

  // The session is null by default, which is enough for tests that make no request. A pointer is
  // returned because Configuration cannot be copied, and it lets a test replace one configuration
  // with the next.
  std::unique_ptr<Configuration> make(const Plist& plist, const std::vector<std::string>& args,
                                      std::shared_ptr<RemoteSession> session = nullptr) {
    return std::make_unique<Configuration>(std::move(session), plistLookup(plist), args);
  }

  ZVT::test::TempFolder folder_{"zvt-configuration"};
  pt::ScopedEnv config_;
  pt::ScopedEnv data_;
};

// Each row is an argument list and all the facts drawn from it. Only a "-name value" pair counts
// as an argument, so "-background" with nothing after it leaves a first install, while "-stage"
// with an empty value does not.
TEST_F(ConfigurationTest, CommandLineFacts) {
  const struct {
    std::vector<std::string> args;
    bool firstInstall;
    bool background;
    InstallerStage stage;
    bool relaunched;
    bool systemTray;
    const char* treatment;
  } cases[] = {
      {{}, true, false, kInstallerStageAll, false, false, ""},
      {{"-background", "TRUE"}, false, true, kInstallerStageAll, false, false, ""},
      {{"-background", "yes"}, false, false, kInstallerStageAll, false, false, ""},
      {{"-stage", "Finalize"}, false, false, kInstallerStageFinalize, false, false, ""},
      {{"-stage", "prepare"}, false, false, kInstallerStagePrepare, false, false, ""},
      {{"-stage", "finalise"}, false, false, kInstallerStageAll, false, false, ""},
      {{"-stage", ""}, false, false, kInstallerStageAll, false, false, ""},
      // Stand-alone options and bare words are no named arguments.
      {{"-restarted", "-stderr", "word"}, true, false, kInstallerStageAll, true, false, ""},
      {{"-background"}, true, false, kInstallerStageAll, false, false, ""},
      {{"-systemtray", "True", "-BDTreatmentArg", " progressive-b "},
       false,
       false,
       kInstallerStageAll,
       false,
       true,
       "progressive-b"},
      {{"-restarted", "-installDir", "/srv/apps"},
       false,
       false,
       kInstallerStageAll,
       true,
       false,
       ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make an empty argument visible in a failure message: {"-stage", ""} is shown as
    // "[-stage] [] ".
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const auto config = make(kPlayerPlist, c.args);
    EXPECT_EQ(config->isFirstInstall(), c.firstInstall);
    EXPECT_EQ(config->background(), c.background);
    EXPECT_EQ(config->stage(), c.stage);
    EXPECT_EQ(config->isRelaunched(), c.relaunched);
    EXPECT_EQ(config->systemTray(), c.systemTray);
    EXPECT_EQ(config->bgdTreatment(), c.treatment);
  }
  const auto config = make(kPlayerPlist, {"-installDir", "  /srv/apps \t", "-VersionGuid", ""});
  EXPECT_EQ(config->getCommandLineArgFor("installDir"), "/srv/apps");
  EXPECT_EQ(config->getCommandLineArgFor("VersionGuid"), "");
  // "VersionGuid" was given as an empty text, which getCommandLineArgFor() reports just like the
  // absent "protocolString"; the argument domain still tells them apart.
  EXPECT_TRUE(config->arguments().value("VersionGuid").has_value());
  EXPECT_EQ(config->getCommandLineArgFor("protocolString"), "");
}

TEST_F(ConfigurationTest, InfoPlistValues) {
  const auto player = make({{"BaseServer", "https://www.example.test"},
                            {"ApplicationFlavor", "HXN"},
                            {"DefaultCdn", "setup.example.test"},
                            {"TargetBundleIdentifier", "com.zorvat.ZorvatPlayer"}},
                           {});
  EXPECT_EQ(player->baseServer(), "https://www.example.test");
  // The global state must be checked before the next configuration is made, because that one has
  // no BaseServer and sets an empty base URL.
  EXPECT_EQ(ZVT::GlobalState::getBaseUrl(), "https://www.example.test");
  EXPECT_EQ(ZVT::GlobalState::getBaseDomain(), ".example.test");
  EXPECT_TRUE(player->isQarvo());
  EXPECT_TRUE(player->isPlayer());
  EXPECT_FALSE(player->isVantry());
  EXPECT_EQ(player->fetchCdnHost(), "setup.example.test");
  EXPECT_EQ(player->plistValue("DefaultCdn"), "setup.example.test");

  // The lower-case flavor shows that the comparison with "HXN" minds case.
  const auto vantry = make(
      {{"TargetBundleIdentifier", "com.Zorvat.ZorvatVantry"}, {"ApplicationFlavor", "hxn"}}, {});
  EXPECT_TRUE(vantry->isVantry());
  EXPECT_FALSE(vantry->isPlayer());
  EXPECT_FALSE(vantry->isQarvo());

  // Missing values are empty texts and false flags; identifiers match
  // exactly.
  const auto bare = make({{"TargetBundleIdentifier", "com.zorvat.zorvatplayer"}}, {});
  EXPECT_EQ(bare->baseServer(), "");
  EXPECT_EQ(bare->fetchCdnHost(), "");
  EXPECT_FALSE(bare->isPlayer());
  EXPECT_FALSE(bare->isVantry());
  EXPECT_FALSE(bare->isQarvo());
  EXPECT_EQ(bare->plistValue("S3FallbackBucket"), std::nullopt);
}

// The steps share one store and build on each other: each configuration starts from the preference
// that the step before it left, so they cannot be reordered freely.
TEST_F(ConfigurationTest, ChannelPrecedenceAndWhatIsStored) {
  // The key under which the channel is stored: the base server's host in lower case with its port,
  // without the scheme and the final slash that the plist value has.
  const std::string host = "www.example.test:8443";
  const Plist base = {{"BaseServer", "https://www.Example.test:8443/"},
                      {"TargetBundleIdentifier", Configuration::kPlayerIdentifier}};
  // The two stores start with different values, so a later read shows which of them a step has
  // changed.
  ChannelStore::save(false, host, "zold");
  ChannelStore::save(true, host, "zplayer");

  // Info.plist wins over the command line and leaves the preference alone.
  Plist fixed = base;
  // The blanks and capitals check that a plist channel is trimmed and lower-cased, just as one
  // from the command line is.
  fixed["ZorvatChannel"] = " ZInfo ";
  auto config = make(fixed, {"-ZorvatChannel", "zcmd"});
  EXPECT_EQ(config->getZorvatChannel(), "zinfo");
  EXPECT_EQ(ZVT::GlobalState::getChannelAsSet(), "zinfo");
  // The seeded "zold" is still there, so neither "zinfo" nor the losing "zcmd" was saved.
  EXPECT_EQ(ChannelStore::read(false, host), "zold");

  // The command line's channel is stored for the base host, lower-cased,
  // under the launcher's store even when the player is installed; the
  // player's own store is not touched.
  config = make(base, {"-ZorvatChannel", " ZCmd "});
  EXPECT_EQ(config->getZorvatChannel(), "zcmd");
  EXPECT_EQ(ChannelStore::read(false, host), "zcmd");
  EXPECT_EQ(ChannelStore::read(true, host), "zplayer");
  EXPECT_FALSE(ZVT::GlobalState::isProductionChannel(ZVT::GlobalState::getChannelAsSet()));

  // No channel: production, stored as the empty preference.
  config = make(base, {"-background", "true"});
  EXPECT_EQ(config->getZorvatChannel(), "");
  EXPECT_TRUE(ZVT::GlobalState::isChannelBlank());
  EXPECT_EQ(ZVT::GlobalState::getChannel(), "production");
  // Opens the preferences directly, past ChannelStore, to see what is kept under the host itself.
  const std::optional<UserDefaultsSuite> suite =
      UserDefaultsSuite::open(ChannelStore::kVantrySuite);
  ASSERT_TRUE(suite.has_value());
  EXPECT_EQ(suite->stringForKey(host), "");
  EXPECT_EQ(ChannelStore::read(true, host), "zplayer");

  // Installing the launcher stores under the same place.
  Plist vantry = base;
  // The channel is chosen before the constructor looks at the target identifier, so the product
  // cannot affect where it is stored.
  vantry["TargetBundleIdentifier"] = Configuration::kVantryIdentifier;
  config = make(vantry, {"-ZorvatChannel", "zvantry"});
  EXPECT_EQ(ChannelStore::read(false, host), "zvantry");

  // Setting the channel later also sets the process's.
  config->setZorvatChannel("zlater");
  EXPECT_EQ(ZVT::GlobalState::getChannelAsSet(), "zlater");
}

TEST_F(ConfigurationTest, UserApplicationsFolderIsInTheDataFolder) {
  EXPECT_EQ(Configuration::userApplicationsFolder(), folder_.child("data/Zorvat/Applications"));
  // This folder comes from the build, so the test can expect no fixed path, just that there is
  // one.
  EXPECT_FALSE(Configuration::systemApplicationsFolder().empty());
}

TEST_F(ConfigurationTest, ProgressiveDownloadTreatmentByStoredRoll) {
  // Must come first: the constructor sets the base URL, and the storage path asked for below
  // depends on its domain.
  const auto config = make(kPlayerPlist, {});
  // Where the process's storage reads, its name prefixed for this base
  // domain; written before the storage is first used.
  const std::string storagePath = ZVT::AppStorage().getFilePath();
  // rfind with position 0 is a "starts with" test. It is an ASSERT so that a wrong path ends the
  // test before the next line writes a file outside the temporary folder.
  ASSERT_EQ(storagePath.rfind(folder_.child("data/Zorvat/LocalStorage/"), 0), 0u) << storagePath;
  ASSERT_TRUE(pt::writeTextFile(storagePath, R"({"WinInstallerDiceRoll":"15"})"));
  // The stored roll is 15. It lies within 10-20, so "v4-10-20" puts the machine in a bucket, and
  // outside 20-30. An empty setting and the malformed "v4-x" give no bucket at all.
  const struct {
    const char* settings;
    bool treated;
  } cases[] = {{"", false}, {"v4-10-20", true}, {"v4-20-30", false}, {"v4-x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Set anew for each row while the configuration stays the same, which works because the flag
    // is read at each call.
    ScopedString flag(FString::MacProgressiveDownloadExperimentBucketSettings, c.settings);
    EXPECT_EQ(config->isProgressiveDownloadTreatment(), c.treated);
  }
}

// The requests of a configuration against a scripted HTTPS peer as its base
// server.
class ConfigurationFetchTest : public ConfigurationTest {
 protected:
  void SetUp() override {
    // The base class's set-up has to be called by hand, since this override replaces it.
    ConfigurationTest::SetUp();
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    // The first argument is the user agent that SettingsLoadIntoTheFlags expects to find in the
    // request.
    session_ = RemoteSession::newRemoteSession("Linux 6.1/com.zorvat.test 1.2",
                                               RemoteSession::kEphemeral, working_.path());
    ASSERT_TRUE(session_);
  }
  // Runs before the fixture's members are destroyed, so the session ends while its working folder
  // still exists.
  void TearDown() override { installer::test::endSessions(session_, kWaitMs); }

  // A configuration whose base server is the peer.
  std::unique_ptr<Configuration> against(const ScriptedPeer& peer, Plist plist = kPlayerPlist,
                                         const std::vector<std::string>& args = {}) {
    // `plist` is a copy, so replacing the base server leaves kPlayerPlist as it was for other
    // tests. Any BaseServer passed in is overwritten.
    plist["BaseServer"] = peer.url("");
    return make(plist, args, session_);
  }

  // The error of a settings fetch of the player's group that must fail,
  // and the URL it used.
  static std::optional<PlatformError> fetchFailure(Configuration& config,
                                                   std::string* urlUsed = nullptr) {
    InstallerFlags flags;
    std::string used;
    std::optional<PlatformError> error;
    // An EXPECT because the ASSERT macros return without a value and so cannot be used in a
    // function that returns one. The caller checks whether there is an error to look at.
    EXPECT_FALSE(config.fetchZorvatFlags(flags, "MacClientBootstrapper", &used, &error));
    if (urlUsed != nullptr) *urlUsed = used;
    return error;
  }

  // The order of these members matters: leaf_ refers into certs_ and must follow it, and session_
  // comes last so that it is released before the folder it works in.
  TrustedTestCertificates certs_;
  const TestCertificates::Leaf& leaf_ = certs_.leaf();
  ZVT::test::TempFolder working_{"zvt-configuration-session"};
  std::shared_ptr<RemoteSession> session_;
};

TEST_F(ConfigurationFetchTest, SettingsLoadIntoTheFlags) {
  // Starts at 20, unlike the 35 in the answer, so the check below can pass only if the fetch
  // changed the flag.
  ScopedInt ratio(FInt::MacInstallerDownloadCompressionRatioTens, 20);
  // The answer holds both kinds of setting: a name with the "FInt" prefix ends up in the global
  // flag, and the plain name is read back through the InstallerFlags object. Both values are
  // texts, not JSON numbers.
  ScriptedPeer peer({ScriptedAnswer(200, R"({"applicationSettings": {
                         "FIntMacInstallerDownloadCompressionRatioTens": "35",
                         "DeprecatedOSXMajorVersion": "4"}})")
                         .header("Content-Type", "application/json")},
                    leaf_);
  ASSERT_TRUE(peer.ok());
  const auto config = against(peer);
  InstallerFlags flags;
  std::string urlUsed;
  std::optional<PlatformError> error;
  ASSERT_TRUE(config->fetchZorvatFlags(flags, "MacClientBootstrapper", &urlUsed, &error))
      << (error ? error->describe() : "");
  EXPECT_FALSE(error.has_value());
  // The path ends with the group when no channel is set; the second half of the test shows the
  // "/bucket/" part that a channel adds.
  EXPECT_EQ(urlUsed, peer.url("/v2/settings/application/MacClientBootstrapper"));
  EXPECT_EQ(config->flagUrlUsed(), urlUsed);
  EXPECT_EQ(FInt::MacInstallerDownloadCompressionRatioTens.get(), 35);
  EXPECT_EQ(flags.deprecatedMajorVersion(), 4);
  const auto requests = peer.requests();
  // One request exactly: a good answer is not asked for again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "Linux 6.1/com.zorvat.test 1.2");

  // A channel asks for its bucket of the settings.
  Plist channel = kPlayerPlist;
  // Written with capitals to show that the URL uses the lower-cased channel, "zbeta".
  channel["ZorvatChannel"] = "ZBeta";
  // The script held a single answer, which the first fetch used up, so the second needs its own.
  ASSERT_TRUE(peer.answer(ScriptedAnswer(200, R"({"applicationSettings": {}})")));
  const auto beta = against(peer, channel);
  InstallerFlags betaFlags;
  ASSERT_TRUE(beta->fetchZorvatFlags(betaFlags, "MacVantryBootstrapperHXN", &urlUsed, &error));
  EXPECT_EQ(urlUsed, peer.url("/v2/settings/application/MacVantryBootstrapperHXN/bucket/zbeta"));
  // The count includes the first fetch, so the request of this one is at index 1; waiting for two
  // makes that index valid.
  ASSERT_TRUE(peer.waitForRequests(2, kWaitMs));
  EXPECT_EQ(peer.requests()[1].target,
            "/v2/settings/application/MacVantryBootstrapperHXN/bucket/zbeta");
}

TEST_F(ConfigurationFetchTest, AnswersThatAreNoSettingsGive999) {
  // None of these is a transport error, not even the 503: the body alone decides. The third row is
  // valid JSON but lacks "applicationSettings", and the last is an empty body; both fail without
  // being HTML.
  const struct {
    ScriptedAnswer answer;
    const char* isHtml;
  } cases[] = {
      {ScriptedAnswer(200, "<!DOCTYPE html>\n<html><body>Sign in</body></html>")
           .header("Content-Type", "text/html"),
       "YES"},
      {ScriptedAnswer(503, "<!DOCTYPE html><html><body>Down</body></html>"), "YES"},
      {ScriptedAnswer(200, R"({"settings": {"FFlagX": "True"}})"), "NO"},
      {ScriptedAnswer(200, ""), "NO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    // A peer for each row, so each fetch gets its own row's answer.
    ScriptedPeer peer({c.answer}, leaf_);
    ASSERT_TRUE(peer.ok());
    const auto config = against(peer);
    const std::optional<PlatformError> error = fetchFailure(*config);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "com.zorvat.fetchZorvatFlags");
    EXPECT_EQ(error->code(), 999);
    EXPECT_EQ(error->userInfo().at("FlagIsHTML"), c.isHtml);
    // Just the beginning is compared, because the rest is the parser's own wording.
    EXPECT_EQ(error->userInfo().at("Reason").rfind("Error: ", 0), 0u)
        << error->userInfo().at("Reason");
    // The URL is remembered although the fetch failed, since it is stored before the request is
    // sent.
    EXPECT_EQ(config->flagUrlUsed(), peer.url("/v2/settings/application/MacClientBootstrapper"));
  }
}

TEST_F(ConfigurationFetchTest, TransportFailuresAreTheTransportsErrors) {
  // Repeated, so the peer hangs up again if the transport makes another attempt.
  ScriptedPeer peer({ScriptedAnswer().hangingUp().repeated()}, leaf_);
  ASSERT_TRUE(peer.ok());
  std::string urlUsed;
  // The configuration is a temporary that is gone after this statement; the error and the URL are
  // copies and remain usable.
  std::optional<PlatformError> error = fetchFailure(*against(peer), &urlUsed);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), kUrlErrorDomain);
  EXPECT_NE(error->code(), 999);
  EXPECT_EQ(urlUsed, peer.url("/v2/settings/application/MacClientBootstrapper"));

  // A peer whose certificate the CA did not sign is no settings service.
  TestCertificates otherCa("Other CA");
  ASSERT_TRUE(otherCa.ok());
  // The answer would be good settings, so the certificate is the only reason left for this fetch
  // to fail.
  ScriptedPeer impostor({ScriptedAnswer(200, R"({"applicationSettings": {}})").repeated()},
                        otherCa.makeLeaf("impostor"));
  ASSERT_TRUE(impostor.ok());
  error = fetchFailure(*against(impostor));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), UrlErrorCode::kServerCertificateUntrusted);
}

TEST_F(ConfigurationFetchTest, ContentLengthFromTheHeadAnswer) {
  // One answer for each call below, in order: a body of 123456 bytes, an answer without a length,
  // a length that is no number, and a closed connection. All but the first must give -1.
  ScriptedPeer peer({ScriptedAnswer(200, std::string(123456, 'z')),
                     ScriptedAnswer(200).header("Transfer-Encoding", "chunked"),
                     ScriptedAnswer(200).header("Content-Length", "lots"),
                     ScriptedAnswer().hangingUp().repeated()},
                    leaf_);
  ASSERT_TRUE(peer.ok());
  // The base server plays no part in this test, as getContentLength() is given the full URL.
  const auto config = against(peer);
  EXPECT_EQ(config->getContentLength(peer.url("/mac/guid-ZorvatPlayer.zip")), 123456);
  EXPECT_EQ(config->getContentLength(peer.url("/mac/guid-ZorvatPlayer.zip")), -1);
  EXPECT_EQ(config->getContentLength(peer.url("/mac/guid-ZorvatPlayer.zip")), -1);
  EXPECT_EQ(config->getContentLength(peer.url("/mac/guid-ZorvatPlayer.zip")), -1);
  const auto requests = peer.requests();
  // A minimum and not an exact count, since the hang-up answer is repeated and the last call may
  // reach the peer more than once.
  ASSERT_GE(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(request.target, "/mac/guid-ZorvatPlayer.zip");
  }
}

}  // namespace
