// The preparation of a run against a scripted HTTPS peer that stands for
// the settings and version services and the CDN: what it fills in, what it
// asks for, how each of its failures ends the run, the CDN URLs, the
// progress panel and the installer's own update. The run's end is observed
// through a termination handler that throws instead of ending the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/reporter.h"
#include "installer/installer_run_test_util.h"
#include "testsupport/peers.h"
#include "net/http/transport/trusted_ca_test_util.h"
#include "platform/gui/gui.h"
#include "platform/gui/main_queue.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pt = ZVT::platform::testing;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using ZVT::Http::testing::ScriptedAnswer;
using ZVT::Http::testing::ScriptedPeer;
using ZVT::Http::testing::TestCertificates;
using ZVT::Http::testing::TrustedTestCertificates;

// This is the upper bound, in milliseconds, that TearDown hands to endSessions when it closes the
// fixture's session.
constexpr int kWaitMs = 10000;
// What preparedKind answers when the preparation went through.
constexpr int kPrepared = 100;

using installer::test::Plist;

// The settings answer: the flags that keep the checks out of the way on
// any machine, then `members` (later members win).
ScriptedAnswer settings(const std::string& members = "") {
  // Numbers and booleans alike are written as JSON strings, which is how the tests pass flag
  // values. The inner object is left open here, so that more members can follow before both braces
  // are closed at the end.
  std::string body = R"({"applicationSettings": {"FIntDeprecatedOSXMajorVersion": "2",
      "FIntMininumRequiredMemoryInMB": "1", "FFlagMacInstallerDownloadNewInstaller2": "False")";
  // The joining comma is added here, so `members` must start without one. A caller that passes
  // several members writes the commas between them itself.
  if (!members.empty()) body += ", " + members;
  body += "}}";
  return ScriptedAnswer(200, body).header("Content-Type", "application/json");
}

// Both values are pasted into the JSON without escaping, so they must hold no quotes or
// backslashes. The first is what Installer::version() gives afterwards, the second what verGuid()
// gives.
ScriptedAnswer versionAnswer(const std::string& version, const std::string& guid) {
  return ScriptedAnswer(
      200, R"({"version": ")" + version + R"(", "clientVersionUpload": ")" + guid + R"("})");
}

// Whether `text` matches `pattern`, whose "*" stand for any text.
bool matches(const std::string& text, const std::string& pattern) {
  // The pattern is split at its first "*": the text before it must match literally, and the rest
  // is matched by recursion. For "[-1005] *" the star is at 8, so the first 8 characters are
  // compared and an empty rest remains.
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  // A text shorter than the prefix compares unequal here, so beyond this line `star` is at most
  // text.size() and the substr calls below stay in range.
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  const std::string rest = pattern.substr(star + 1);
  // The bound is inclusive because a star may take the whole remaining text. With an empty rest
  // only from == text.size() matches: for "Error: *" and "Error: x" the tries are "x", which
  // fails, and then "", which succeeds.
  for (size_t from = star; from <= text.size(); ++from)
    if (matches(text.substr(from), rest)) return true;
  return false;
}

// The length is only declared and no body is given, as suits the answer to a HEAD request. Because
// it is a string, a test can announce an archive far larger than it could ever serve.
ScriptedAnswer headAnswer(const std::string& length) {
  return ScriptedAnswer(200).header("Content-Length", length);
}

// Records the panel's styling and its cancel handler.
class PanelView : public installer::test::QuietView {
 public:
  // This is the answer of showProgressPanel. Setting it to false makes a run that needs the panel
  // end with ErrorLoadProgressPanel.
  bool loads = true;
  std::vector<std::string> shown;
  // The colors are optional so that a test can tell one that was never set from one that was set
  // to black.
  std::optional<InstallerColor> panelColor, fill, background;
  int presented = 0;
  std::string cancelTitle;
  bool normalLevel = false;
  // The handler is kept rather than called, so that a test can press the button at a moment of its
  // choosing.
  std::function<void()> cancelHandler;

  bool showProgressPanel(const std::string& nibName) override {
    // The name is recorded before the answer is given, so a panel that fails to load still appears
    // in `shown`.
    shown.push_back(nibName);
    return loads;
  }
  void presentProgressPanel() override { ++presented; }
  void setProgressColors(const InstallerColor& f, const InstallerColor& b) override {
    fill = f;
    background = b;
  }
  void setPanelColor(const InstallerColor& color) override { panelColor = color; }
  void setCancelButtonTitle(const std::string& title) override { cancelTitle = title; }
  void setPanelNormalLevel() override { normalLevel = true; }
  void setCancelHandler(std::function<void()> handler) override {
    cancelHandler = std::move(handler);
  }
};

// Gives each test its own folder for data, configuration, session and install target, and one
// installer at a time whose services are scripted. A test builds a peer, makes an installer from
// it, runs preparedKind, and then reads the installer's getters, the reported points and the
// peer's requests.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest()
      : data_("XDG_DATA_HOME", folder_.child("data")),
        config_("XDG_CONFIG_HOME", folder_.child("config")) {}

  void SetUp() override {
    ZVT::runDynamicInitializers();
    // The reported points are read through run_, so it has to exist before any call of textPoint,
    // numberPoint or newReporter.
    run_.emplace(1000);
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    // The session stores its files under folder_'s "session". The disk space test relies on that
    // path when it plants a partial download for the installer to find.
    session_ = RemoteSession::newRemoteSession("Linux 6.1/com.zorvat.test 1.2",
                                               RemoteSession::kEphemeral, folder_.child("session"));
    ASSERT_TRUE(session_);
    std::error_code ec;
    // The folder given as -installDir must exist beforehand: the preparation does not create it
    // but ends with ErrorNoWriteAccess, as the "install folder missing" case shows.
    fs::create_directories(installDir(), ec);
    ASSERT_FALSE(ec) << installDir() << ": " << ec.message();
  }
  void TearDown() override {
    // The view goes first. Tests set a PanelView that is local to the test body, and it is already
    // destroyed when TearDown runs, so the pointer must not be used again.
    CustomUI::setView(nullptr);
    // The fixture's reference to the installer is dropped before the session it was created with
    // is ended.
    installer_.reset();
    installer::test::endSessions(session_, kWaitMs);
    // The run is ended last, so that its reporter is still in place while the installer and the
    // session are taken down.
    run_.reset();
  }

  // Tests that go through several outcomes call this before each one, so that the points they read
  // belong to the current case and not to the one before.
  void newReporter() { run_->newReporter(); }

  std::string installDir() const { return folder_.child("apps"); }
  // This lies under the folder that data_ sets as XDG_DATA_HOME. The archive, the unzip folder and
  // the Temp folder of a self-update are expected here.
  std::string working() const { return folder_.child("data/Zorvat"); }

  // An installer whose services and CDN are the peer.
  std::shared_ptr<Installer> makeInstaller(const ScriptedPeer& peer, Plist plist,
                                           const std::vector<std::string>& args) {
    // `plist` is a copy, so the caller's table stays as it was, and any servers named in it are
    // replaced. BaseServer is a full URL, while DefaultCdn is host and port without a scheme.
    plist["BaseServer"] = peer.url("");
    plist["DefaultCdn"] = "127.0.0.1:" + std::to_string(peer.port());
    return makeInstaller(plist, args);
  }
  std::shared_ptr<Installer> makeInstaller(const Plist& plist,
                                           const std::vector<std::string>& args) {
    // Each call replaces the configuration and the installer the fixture holds. An earlier
    // installer lives on only while the test keeps its own pointer, as the panel test does with
    // `background`.
    config_object_ =
        std::make_shared<Configuration>(session_, installer::test::plistLookup(plist), args);
    installer_ = Installer::create(session_, config_object_);
    return installer_;
  }
  std::shared_ptr<Installer> makePlayer(const ScriptedPeer& peer,
                                        const std::vector<std::string>& args) {
    return makeInstaller(peer, {{"TargetBundleIdentifier", Configuration::kPlayerIdentifier}},
                         args);
  }

  // A failing preparation leaves configInstallation through the throwing termination handler, and
  // the kind it ended with is returned. The fallback of 100 differs from the kinds the failure
  // table expects, -1 and 2, so success cannot be taken for one of them.
  static int preparedKind(Installer& installer) {
    return installer::test::exitKindOf([&] { installer.configInstallation(); }, kPrepared);
  }

  std::string textPoint(std::string_view key) const { return run_->textPoint(key); }
  std::optional<double> numberPoint(std::string_view key) const { return run_->numberPoint(key); }
  // Requests are listed in order as "METHOD target", so comparing the whole list also proves that
  // no other request was made.
  static std::vector<std::string> targets(const ScriptedPeer& peer) {
    std::vector<std::string> seen;
    for (const auto& request : peer.requests())
      seen.push_back(request.method + " " + request.target);
    return seen;
  }

  // It must stay the first of these members: data_ and config_ take their paths from it in the
  // constructor, and members are built in the order of their declaration.
  ZVT::test::TempFolder folder_{"zvt-prepare"};
  pt::ScopedEnv data_;
  pt::ScopedEnv config_;
  // Flags a settings answer may change, put back after each test.
  ScopedInt major_{FInt::DeprecatedOSXMajorVersion, FInt::DeprecatedOSXMajorVersion.get()};
  ScopedInt memory_{FInt::MininumRequiredMemoryInMB, FInt::MininumRequiredMemoryInMB.get()};
  ScopedInt ratio_{FInt::MacInstallerDownloadCompressionRatioTens,
                   FInt::MacInstallerDownloadCompressionRatioTens.get()};
  // Self-update starts switched off, so only a settings answer can turn it on. The settings name
  // the flag with a trailing 2, as FFlagMacInstallerDownloadNewInstaller2, while the variable has
  // none.
  ScopedFlag selfUpdate_{FFlag::MacInstallerDownloadNewInstaller, false};
  ScopedFlag activate_{FFlag::MacInstallerActivateOnLaunch, false};
  TrustedTestCertificates certs_;
  // The reference is taken from certs_, which therefore has to be declared before it.
  const TestCertificates::Leaf& leaf_ = certs_.leaf();
  std::shared_ptr<RemoteSession> session_;
  // It is optional so that the run can begin in SetUp and end at a chosen point of TearDown,
  // instead of following the fixture's own construction and destruction.
  std::optional<installer::test::ScopedInstallerRun> run_;
  std::shared_ptr<Configuration> config_object_;
  std::shared_ptr<Installer> installer_;
};

TEST_F(PrepareTest, ThePlayersUpdateIsPrepared) {
  // The answers are given in the order the installer asks: settings, version, then the size of the
  // archive. The list of targets further down checks that same order.
  ScriptedPeer peer({settings(), versionAnswer("1.2.3", "version-abc"), headAnswer("1000000")},
                    leaf_);
  ASSERT_TRUE(peer.ok());
  // The space before the folder is deliberate: installPath() is expected without it, so values
  // from the command line have to be trimmed.
  auto installer = makePlayer(peer, {"-background", "true", "-installDir", " " + installDir()});
  ::testing::internal::CaptureStderr();
  const int kind = preparedKind(*installer);
  // The captured text is fetched before the first assertion that can leave the test. Otherwise the
  // capture would stay open, and gtest allows only one on stderr at a time.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(kind, kPrepared);
  // The plan names the archive by where it goes on this machine.
  EXPECT_NE(log.find("download com.zorvat.ZorvatPlayer archive " + working() +
                     "/ZorvatPlayer.zip, install to path " + installDir() + "\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(installer->clientIdentifier(), "com.zorvat.ZorvatPlayer");
  EXPECT_EQ(installer->clientName(), "ZorvatPlayer");
  EXPECT_EQ(installer->verName(), "MacPlayer");
  EXPECT_EQ(installer->installPath(), installDir());
  EXPECT_EQ(installer->clientBundlePath(), installDir() + "/Zorvat.app");
  EXPECT_EQ(installer->zipFilePath(), working() + "/ZorvatPlayer.zip");
  EXPECT_EQ(installer->unzipFolder(), working() + "/UnzippedBundle");
  ASSERT_TRUE(std::filesystem::is_directory(installer->unzipFolder()));
  // The folder must be open to its owner alone, mode 0700. The mask drops the file type and leaves
  // only the permission bits for the comparison.
  EXPECT_EQ(std::filesystem::status(installer->unzipFolder()).permissions() &
                std::filesystem::perms::mask,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(installer->version(), "1.2.3");
  EXPECT_EQ(installer->verGuid(), "version-abc");
  EXPECT_EQ(installer->deployPathExtensions(), std::vector<std::string>{"mac"});
  // The URL is made of the deploy path "mac", the version GUID, a dash and the archive's name.
  EXPECT_EQ(installer->downloadUrl(), peer.url("/mac/version-abc-ZorvatPlayer.zip"));
  ASSERT_NE(installer->getFlags(), nullptr);
  EXPECT_TRUE(Flag::areFlagsLoaded());
  // The write test leaves nothing behind.
  EXPECT_FALSE(fs::exists(installDir() + "/.zorvat_write_check"));

  EXPECT_EQ(targets(peer), (std::vector<std::string>{
                               "GET /v2/settings/application/MacClientBootstrapper",
                               "GET /v2/client-version/MacPlayer",
                               "HEAD /mac/version-abc-ZorvatPlayer.zip",
                           }));
  EXPECT_EQ(textPoint("VersionGuid"), "version-abc");
  // A megabyte here is a million bytes: the announced 1000000 gives exactly 1.0, where 1048576 to
  // the megabyte would give about 0.95.
  EXPECT_EQ(numberPoint("InfoCompressedDownloadSizeMB"), 1.0);
  ASSERT_TRUE(numberPoint("InfoAvailableDiskSpaceMB"));
  EXPECT_GT(*numberPoint("InfoAvailableDiskSpaceMB"), 0);
  EXPECT_EQ(textPoint("FailingError"), "<none>");
}

TEST_F(PrepareTest, AVersionGuidOnTheCommandLineSkipsTheVersionFetch) {
  // The case of these values matters below. The settings request keeps "HXN" but asks for the
  // bucket "zbeta", and the download path has "hxn" in lower case.
  Plist hxn = {{"TargetBundleIdentifier", Configuration::kVantryIdentifier},
               {"ApplicationFlavor", "HXN"},
               {"ZorvatChannel", "ZBeta"}};
  // An unknown size skips the disk check: no point of the archive's size.
  ScriptedPeer peer({settings(), ScriptedAnswer(200).header("Transfer-Encoding", "chunked")},
                    leaf_);
  ASSERT_TRUE(peer.ok());
  auto installer = makeInstaller(
      peer, hxn,
      {"-VersionGuid", " version-cli ", "-installDir", installDir(), "-background", "true"});
  ASSERT_EQ(preparedKind(*installer), kPrepared);
  EXPECT_EQ(installer->verGuid(), "version-cli");
  // The version comes only from the version service, so it stays empty when the GUID was given by
  // hand.
  EXPECT_EQ(installer->version(), "");
  EXPECT_EQ(installer->clientBundlePath(), installDir() + "/ZorvatVantry.app");
  EXPECT_EQ(installer->downloadUrl(),
            peer.url("/channel/common/mac/hxn/version-cli-ZorvatVantryApp.zip"));
  EXPECT_EQ(targets(peer), (std::vector<std::string>{
                               "GET /v2/settings/application/MacVantryBootstrapperHXN/bucket/zbeta",
                               "HEAD /channel/common/mac/hxn/version-cli-ZorvatVantryApp.zip",
                           }));
  EXPECT_EQ(textPoint("VersionGuid"), "version-cli");
  EXPECT_EQ(numberPoint("InfoCompressedDownloadSizeMB"), std::nullopt);
}

TEST_F(PrepareTest, AFirstInstallTakesTheApplicationsFolderWithoutAWriteTest) {
  ScriptedPeer peer({settings(), versionAnswer("1.2.3", "g"), headAnswer("10")}, leaf_);
  ASSERT_TRUE(peer.ok());
  auto installer = makePlayer(peer, {});
  ASSERT_TRUE(installer);
  // Which folder is right depends on the account the test runs under, so the expectation is worked
  // out from the same configuration the installer uses.
  const std::string expected = config_object_->isAdminUser()
                                   ? Configuration::systemApplicationsFolder()
                                   : Configuration::userApplicationsFolder();
  // Without a display the panel cannot be shown: a view is needed.
  PanelView view;
  CustomUI::setView(&view);
  ASSERT_EQ(preparedKind(*installer), kPrepared);
  EXPECT_EQ(installer->installPath(), expected);
  EXPECT_EQ(view.shown, std::vector<std::string>{"PlayerInstaller"});
}

TEST_F(PrepareTest, EachFailureEndsTheRunWithItsKindAndError) {
  const std::string missing = folder_.child("no-such-folder");
  const Plist player = {{"TargetBundleIdentifier", Configuration::kPlayerIdentifier}};
  const Plist vantry = {{"TargetBundleIdentifier", Configuration::kVantryIdentifier}};
  const std::vector<std::string> args = {"-background", "true", "-installDir", installDir()};
  struct Case {
    const char* name;
    Plist plist;
    std::vector<std::string> args;
    // The answers reach just as far as the run should get. The missing install folder has only the
    // settings, so the write test has to end the run before a version is needed.
    std::vector<ScriptedAnswer> answers;
    // The kind depends on the product as well as on the error: an old system ends the player's run
    // with -1 but Vantry's with 2.
    int kind;
    // FailingError holds the name of another point, and that point carries the message. Several
    // cases check the message under this same name in `points`.
    const char* failing;
    std::map<std::string, std::string> points;  // patterns: "*" is any text
  };
  // The limits are chosen to fail on any machine: a major version of 999, a memory need of
  // 2147483647 MB, the largest 32-bit int, and an archive of 10^18 bytes. Error code 2 is ENOENT,
  // for the folder that does not exist.
  const Case cases[] = {
      {"unknown product",
       {},
       args,
       {},
       -1,
       "InvalidBundleIdentifier",
       {{"InvalidBundleIdentifier", "Invalid TargetBundleIdentifier: NONE"}}},
      {"settings page",
       player,
       args,
       {ScriptedAnswer(200, "<!DOCTYPE html><html><body>Sign in</body></html>")},
       -1,
       "ErrorFetchSettings",
       {{"FlagIsHTML", "YES"},
        {"ErrorCode", "999"},
        {"Domain", "com.zorvat.fetchZorvatFlags"},
        {"ErrorFetchSettings", "Error: *"},
        {"FetchSettingsUrl", "https://127.0.0.1:*/v2/settings/application/MacClientBootstrapper"}}},
      {"settings unreachable",
       player,
       args,
       {ScriptedAnswer().hangingUp().repeated()},
       -1,
       "ErrorFetchSettings",
       {{"ErrorCode", "-1005"}, {"Domain", kUrlErrorDomain}, {"ErrorFetchSettings", "[-1005] *"}}},
      {"old system, player",
       player,
       args,
       {settings(R"("FIntDeprecatedOSXMajorVersion": "999")")},
       -1,
       "ErrorDeprecatedMacOSVersion",
       {}},
      {"old system, Vantry",
       vantry,
       args,
       {settings(R"("FIntDeprecatedOSXMajorVersion": "999")")},
       2,
       "ErrorDeprecatedMacOSVersion",
       {}},
      {"little memory",
       vantry,
       args,
       {settings(R"("FIntMininumRequiredMemoryInMB": "2147483647")")},
       2,
       "ErrorInsufficientRAM",
       {}},
      {"install folder missing",
       player,
       {"-installDir", missing},
       {settings()},
       -1,
       "ErrorNoWriteAccess",
       {{"InstallPath", missing},
        {"ErrorCode", "2"},
        {"Domain", kPosixErrorDomain},
        {"ErrorNoWriteAccess", "No write access to " + missing + ": No such file or directory"}}},
      {"no version",
       player,
       args,
       {settings(), ScriptedAnswer(200, R"({"version": "1.0"})")},
       -1,
       "ErrorFetchVersionInfo",
       {{"ErrorFetchVersionInfo", "Parse version failed. Version: 1.0, VerGuid: NONE"}}},
      {"version page",
       player,
       args,
       {settings(), ScriptedAnswer(200, "<html></html>")},
       -1,
       "ErrorFetchVersionInfo",
       {{"ErrorFetchVersionInfo",
         "JSON fetch failed. url: https://127.0.0.1:*/v2/client-version/MacPlayer. Error: *"}}},
      {"no room",
       player,
       args,
       {settings(), versionAnswer("1", "g"), headAnswer("1000000000000000000")},
       -1,
       "ErrorNotEnoughDiskSpace",
       {{"Domain", kCocoaErrorDomain}, {"ErrorNotEnoughDiskSpace", "[*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newReporter();
    ScriptedPeer peer(c.answers, leaf_);
    ASSERT_TRUE(peer.ok());
    // The peer's addresses are added even to the empty plist of the first case, so what is missing
    // there is only the bundle identifier, reported as NONE.
    auto installer = makeInstaller(peer, c.plist, c.args);
    EXPECT_EQ(preparedKind(*installer), c.kind);
    EXPECT_EQ(textPoint("FailingError"), c.failing);
    for (const auto& [key, pattern] : c.points)
      EXPECT_TRUE(matches(textPoint(key), pattern)) << key << ": " << textPoint(key);
    EXPECT_EQ(textPoint("recordStatus_install_error"), "success");
    // Without a settings answer that could be read there are no flags to hand out, so getFlags()
    // must stay null.
    if (std::string(c.failing) == "ErrorFetchSettings") {
      EXPECT_EQ(installer->getFlags(), nullptr);
    }
  }
}

// A background download goes on from the part an earlier run left: the
// check counts that part as on the disk, and only that part. The part is
// sparse and far larger than the disk's free space, so that the figures
// decide the check whatever else the machine writes meanwhile.
TEST_F(PrepareTest, TheDiskSpaceCheckCountsThePartTheDownloadGoesOnFrom) {
  // One TiB makes the margins wide. With 100 GiB free, the announced length is 100 + 512 = 612
  // GiB: 512 GiB too much without the part, and 512 GiB below the 1124 GiB that are there when the
  // part counts.
  constexpr uintmax_t kPartBytes = uintmax_t{1} << 40;
  const std::string parts = folder_.child("session/") + RemoteSession::kBackgroundSessionIdentifier;
  // The part is named after the version GUID, so this must agree with the "version-kept" in the
  // version answer below.
  const std::string part = parts + "/version-kept.part";
  const struct {
    const char* name;
    bool background;
    bool sameUrl;  // the part's answer came from this run's URL
    const char* failing;
  } cases[] = {
      {"resumable", true, true, ""},
      {"of another URL", true, false, "ErrorNotEnoughDiskSpace"},
      {"foreground download", false, true, "ErrorNotEnoughDiskSpace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newReporter();
    std::error_code ec;
    fs::create_directories(parts, ec);
    // resize_file needs an existing file, so an empty one is written first. Growing it then sets
    // the size without writing the data. The cases share the path, and each one builds the part
    // anew.
    ASSERT_TRUE(pt::writeTextFile(part, ""));
    fs::resize_file(part, kPartBytes, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The free space is asked of the working folder, which has to exist before fs::space can
    // answer. No installer has run yet in the first case to create it.
    fs::create_directories(working(), ec);
    const uintmax_t available = fs::space(working(), ec).available;
    ASSERT_FALSE(ec) << ec.message();
    // More than is free, less than is free once the part counts.
    const uintmax_t length = available + kPartBytes / 2;
    // This is the value of the progressive download flag in the settings. It is separate from the
    // -background argument, which is passed in each of the three cases.
    const std::string background = c.background ? "True" : "False";
    ScriptedPeer peer({settings(R"("FIntMacInstallerDownloadCompressionRatioTens": "0",)"
                                R"( "FStringMacProgressiveDownloadExperimentBucketSettings": )"
                                R"("v5-0-99", "FFlagMacInstallerProgressiveDownload": ")" +
                                background + "\""),
                       versionAnswer("1", "version-kept"), headAnswer(std::to_string(length))},
                      leaf_);
    ASSERT_TRUE(peer.ok());
    // The first form equals the URL this run will download from, port included. Putting "/other"
    // into the path makes the part belong to a different download, and it must then not count.
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) +
                            (c.sameUrl ? "" : "/other") + "/mac/version-kept-ZorvatPlayer.zip";
    ASSERT_TRUE(
        pt::writeTextFile(part + ".validators", "url " + url + "\netag \"e1\"\nlast-modified \n"));
    auto installer = makePlayer(peer, {"-background", "true", "-installDir", installDir()});
    // An empty `failing` means success: its first character is the terminating zero, which reads
    // as false.
    EXPECT_EQ(preparedKind(*installer), *c.failing ? -1 : kPrepared);
    EXPECT_EQ(textPoint("FailingError"), *c.failing ? c.failing : "<none>");
    // The part of the version fetched stays, whether it counted or not.
    EXPECT_TRUE(fs::exists(part));
  }
}

// Nothing is fetched here. The installer is made without a peer, because buildChannelUrl only puts
// a string together from the configuration and the resolved deploy paths.
TEST_F(PrepareTest, CdnUrlsOfEachHostAndChannel) {
  const struct {
    const char* cdn;
    const char* channel;  // Info.plist's
    bool resolved;        // the deploy paths resolved
    const char* expected;
  } cases[] = {
      {"setup.zvtcdn.test", "", true, "https://setup.zvtcdn.test/mac/F.zip"},
      {"setup.zvtcdn.test", "production", true, "https://setup.zvtcdn.test/mac/F.zip"},
      {"setup.zvtcdn.test", "ZBeta", true, "https://setup.zvtcdn.test/channel/common/mac/F.zip"},
      {"setup.zvtcdn.test", "", false, "https://setup.zvtcdn.test/F.zip"},
      {"127.0.0.1:8443", "", true, "https://127.0.0.1:8443/mac/F.zip"},
      // Only Amazon's object-store hosts take the bucket.
      {"zvt-setup.s3.amazonaws.com", "zbeta", true,
       "https://zvt-setup.s3.amazonaws.com/zvt-bucket/channel/common/mac/F.zip"},
      {"zvt-setup.s3.amazonaws.com", "", false,
       "https://zvt-setup.s3.amazonaws.com/zvt-bucket/F.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cdn) + " " + c.channel);
    auto installer = makeInstaller({{"TargetBundleIdentifier", Configuration::kPlayerIdentifier},
                                    {"BaseServer", "https://www.example.test"},
                                    {"DefaultCdn", c.cdn},
                                    {"S3FallbackBucket", "zvt-bucket"},
                                    {"ZorvatChannel", c.channel}},
                                   {});
    // Without this call the URL has neither the channel nor "mac" in it, only the host, the bucket
    // where one applies, and the file name.
    if (c.resolved) installer->initDeployPathExtensions();
    EXPECT_EQ(installer->buildChannelUrl("F.zip"), c.expected);
  }
}

TEST_F(PrepareTest, ThePanelIsStyledAndItsCancelButtonReachesTheMainQueue) {
  // Two installers are prepared against this one peer, and each takes its own settings, version
  // and size answers, hence the two equal rounds.
  ScriptedPeer peer({settings(), versionAnswer("1", "g"), headAnswer("10"), settings(),
                     versionAnswer("1", "g"), headAnswer("10")},
                    leaf_);
  ASSERT_TRUE(peer.ok());
  ScopedFlag activate(FFlag::MacInstallerActivateOnLaunch, true);
  PanelView view;
  CustomUI::setView(&view);

  // In background mode no panel is loaded.
  auto background = makePlayer(peer, {"-background", "true", "-installDir", installDir()});
  ASSERT_EQ(preparedKind(*background), kPrepared);
  EXPECT_TRUE(view.shown.empty());

  auto installer =
      makeInstaller(peer, {{"TargetBundleIdentifier", Configuration::kVantryIdentifier}},
                    {"-installDir", installDir()});
  ASSERT_EQ(preparedKind(*installer), kPrepared);
  EXPECT_EQ(view.shown, std::vector<std::string>{"VantryInstaller"});
  EXPECT_EQ(view.panelColor, (InstallerColor{0, 0, 0, 1}));
  EXPECT_EQ(view.fill, (InstallerColor{1, 1, 1, 1}));
  ASSERT_TRUE(view.background.has_value());
  // The exact shade is left open: the track behind the white fill only has to be opaque and fairly
  // dark in blue.
  EXPECT_EQ(view.background->alpha, 1.0);
  EXPECT_LT(view.background->blue, 0.5);
  EXPECT_EQ(view.presented, 1);

  // The button's handler only queues; the main queue runs the action.
  ASSERT_TRUE(view.cancelHandler);
  ::testing::internal::CaptureStderr();
  // Stderr is captured in two separate stretches, one around the handler and one around the queue,
  // to show in which of them the action ran.
  view.cancelHandler();
  const std::string before = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(before.find("User clicked the 'Cancel' Button"), std::string::npos);
  ::testing::internal::CaptureStderr();
  ZVT::gui::processPendingEvents();
  const std::string after = ::testing::internal::GetCapturedStderr();
  // The text stops after "[Line " because the number that follows changes with every edit of the
  // logging source.
  EXPECT_NE(after.find("WARNING Installer::onButtonClicked [Line "), std::string::npos) << after;

  // The player's panel is blue; a panel that does not load ends the run.
  view.shown.clear();
  // Loading Vantry's panel once more after the list was cleared puts "VantryInstaller" back as its
  // first entry. The player's failed attempt then adds the second.
  installer->loadInstallerNib();
  newReporter();
  view.loads = false;
  // No answer for a HEAD request is scripted, since the run is expected to end at the panel.
  ScriptedPeer refusing({settings(), versionAnswer("1", "g")}, leaf_);
  ASSERT_TRUE(refusing.ok());
  auto player = makePlayer(refusing, {"-installDir", installDir()});
  EXPECT_EQ(preparedKind(*player), -1);
  EXPECT_EQ(view.shown, (std::vector<std::string>{"VantryInstaller", "PlayerInstaller"}));
  EXPECT_EQ(textPoint("FailingError"), "ErrorLoadProgressPanel");
  EXPECT_EQ(textPoint("ErrorLoadProgressPanel"), "Failed to load the progress panel");
  view.loads = true;
  view.normalLevel = false;
  // The panel can be loaded by itself, without a second preparation, so the player's styling is
  // checked on the installer whose run has just ended. normalLevel is cleared first, as Vantry's
  // panel had already set it.
  EXPECT_TRUE(player->loadInstallerNib());
  EXPECT_EQ(view.panelColor, (InstallerColor{0.2, 95.0 / 255.0, 1.0, 1.0}));
  // The button is titled and the panel kept among the user's windows.
  EXPECT_EQ(view.cancelTitle, "Cancel");
  EXPECT_TRUE(view.normalLevel);
}

// The installer's own update, with the self-update flag from the settings.
class SelfUpdateTest : public PrepareTest {
 protected:
  // A prepared player update whose channel version is `version`.
  std::shared_ptr<Installer> prepared(ScriptedPeer& peer, const std::string& version,
                                      const std::vector<std::string>& args) {
    // Only two answers are queued. With the self-update flag on, the preparation sends no request
    // for the archive's size, and the tests below count on exactly two requests up to this point.
    EXPECT_TRUE(peer.answer(settings(R"("FFlagMacInstallerDownloadNewInstaller2": "True")")));
    EXPECT_TRUE(peer.answer(versionAnswer(version, "version-new")));
    auto installer = makePlayer(peer, args);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. A failure here is recorded and the test goes on.
    EXPECT_EQ(preparedKind(*installer), kPrepared);
    EXPECT_TRUE(FFlag::MacInstallerDownloadNewInstaller);
    return installer;
  }

  std::string zipArchive() {
    const std::string bundle = folder_.child("pack/ZorvatPlayerInstaller.app/Contents");
    std::error_code ec;
    fs::create_directories(bundle, ec);
    EXPECT_FALSE(ec) << bundle << ": " << ec.message();
    EXPECT_TRUE(pt::writeTextFile(bundle + "/Info.plist", "<plist></plist>"));
    // Changing into "pack" first makes the archive's entries start at ZorvatPlayerInstaller.app
    // instead of carrying the temporary path. The zip program must be installed, and its result
    // lands one level up, where it is read back.
    const pt::ProgramResult zip = pt::runProgram(
        {"sh", "-c",
         "cd '" + folder_.child("pack") + "' && zip -qr ../new.zip ZorvatPlayerInstaller.app"});
    EXPECT_EQ(zip.exitCode, 0) << zip.errors;
    return pt::readTextFile(folder_.child("new.zip"));
  }

  // Giving -installDir is what makes the run an update: without it the installer treats the run as
  // a first install, which never updates itself.
  const std::vector<std::string> update_ = {"-background", "true", "-installDir", installDir()};
};

TEST_F(SelfUpdateTest, AnArchiveWithoutAValidSignatureIsNeitherUnpackedNorRun) {
  ScriptedPeer peer({}, leaf_);
  ASSERT_TRUE(peer.ok());
  auto installer = prepared(peer, "2.0.0", update_);
  const std::string archive = zipArchive();
  ASSERT_FALSE(archive.empty());
  // A signature of the right size by no key the installer knows, then none
  // at all.
  for (const ScriptedAnswer& signature :
       {ScriptedAnswer(200, std::string(64, 's')), ScriptedAnswer(404, "not found")}) {
    SCOPED_TRACE(signature.status);
    newReporter();
    // The archive is asked for first and its signature second, so they have to be queued in this
    // order. The same installer serves both rounds and fetches the archive again in the second.
    ASSERT_TRUE(peer.answer(ScriptedAnswer(200, archive)));
    ASSERT_TRUE(peer.answer(signature));
    // A preset value shows that a refused update leaves the caller's path alone, which an empty
    // string could not tell from one that was cleared.
    std::string path = "untouched";
    EXPECT_FALSE(installer->checkRelaunchRequired(&path));
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(textPoint("ErrorRestartingInstaller"), "Verify error");
    EXPECT_FALSE(fs::exists(working() + "/Temp/ZorvatPlayerInstaller.app"));
    EXPECT_FALSE(fs::exists(working() + "/Temp/Zorvat.zip"));
    // The Temp folder itself stays after the refusal, closed to other users. Only the archive and
    // the bundle must be gone from it.
    ASSERT_TRUE(fs::is_directory(working() + "/Temp"));
    EXPECT_EQ(fs::status(working() + "/Temp").permissions() & fs::perms::mask,
              fs::perms::owner_all);
  }
  const std::vector<std::string> seen = targets(peer);
  // Six is two requests of the preparation plus an archive and a signature in each of two rounds.
  // It is asserted because the lines below index up to 5.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2], "GET /mac/version-new-Zorvat.zip");
  EXPECT_EQ(seen[3], "GET /mac/version-new-Zorvat.zip.sig");
  EXPECT_EQ(seen[4], "GET /mac/version-new-Zorvat.zip");
  EXPECT_EQ(seen[5], "GET /mac/version-new-Zorvat.zip.sig");
}

TEST_F(SelfUpdateTest, WhenNoNewerInstallerIsDueNothingIsFetched) {
  // The same version as this build's.
  ScriptedPeer same({}, leaf_);
  ASSERT_TRUE(same.ok());
  std::string path;
  EXPECT_FALSE(prepared(same, Installer::kInstallerVersion, update_)->checkRelaunchRequired(&path));
  // Both requests, settings and version, belong to the preparation, so the update check itself
  // asked for nothing.
  EXPECT_EQ(same.requests().size(), 2u);

  // A first install and a relaunched installer never update themselves.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        std::vector<std::string>{"-restarted", "-installDir", installDir()}}) {
    ScriptedPeer peer({}, leaf_);
    ASSERT_TRUE(peer.ok());
    // Neither argument list has -background and no view is set, yet prepared() expects success:
    // with the self-update flag on, the preparation gets by without a panel.
    EXPECT_FALSE(prepared(peer, "2.0.0", args)->checkRelaunchRequired(&path));
    EXPECT_EQ(peer.requests().size(), 2u);
  }

  // A download that fails records its code.
  ScriptedPeer missing({}, leaf_);
  ASSERT_TRUE(missing.ok());
  auto installer = prepared(missing, "2.0.0", update_);
  // No signature answer follows, because a failed archive download must end the attempt. The 404
  // is reported as -1011, the URL error code for a bad server response.
  ASSERT_TRUE(missing.answer(ScriptedAnswer(404, "not found")));
  EXPECT_FALSE(installer->checkRelaunchRequired(&path));
  EXPECT_EQ(textPoint("ErrorRestartingInstaller"), "Download error: -1011");
}

}  // namespace
