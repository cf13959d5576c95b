// The hand-off to the client: how the command line is split between argv
// and descriptor 3, which values are refused, the options Vantry forwards,
// the token in a download origin (a real extended attribute), the disk
// image found through a mount table and the loop devices' backing files,
// and a real launch of a client bundle whose program records what it got.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/configuration.h"
#include "installer/installer.h"
#include "installer/system_services.h"
#include "installer/reporter.h"
#include "installer/remote_session.h"
#include "installer/status_file.h"
#include "installer/installer_run_test_util.h"
#include "platform/gui/main_queue.h"
#include "platform/files/mount_info.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/files/xattr.h"
#include "telemetry/telemetry_router_test_util.h"

namespace {

using Args = std::vector<std::string>;
using ZVT::platform::testing::ScopedEnv;

using ZVT::platform::testing::readTextFile;
using ZVT::platform::testing::writeTextFile;

// Brackets keep the argument boundaries visible: {"a b"} gives "[a b]" and {"a", "b"} gives
// "[a][b]". The stub client's script records its arguments in the same form, so both kinds of
// result compare as plain strings.
std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(HandOffArgumentsTest, SecretsGoToDescriptorThreeAndUnsafeValuesAreDropped) {
  // As long as the whole limit, so its line, with "-personalizedToken", a blank and a newline
  // around it, is 20 bytes too long even as the first one.
  const std::string longSecret(Installer::kHandOffTextLimit, 'k');
  struct Case {
    const char* name;
    Args in;
    // Expected command line: options keep their order, and a secret's value is replaced by "fd:3".
    Args argv;
    // One "option value" line per secret, in argument order. The newline ends a value, which is
    // why a value holding one must be refused.
    std::string descriptorText;
    // Names of the refused options only; the refused values appear nowhere in the result.
    Args dropped;
  };
  // An option that takes a value consumes the next argument whatever it is. So in
  // {"-protocolString", "-ticket", "plain"} the "-ticket" is a value and "plain" an ordinary
  // argument, and nothing goes to the descriptor. A refused option takes its value with it, or the
  // value would stand alone on the command line. The bytes of "\xc3\xa9" pass because bytes are
  // compared unsigned; as negative chars they would look like control characters.
  const Case cases[] = {
      {"no secret, no descriptor text",
       {"-firstLaunch", "true", "-isInstallerLaunch", "true", "-launchToTray"},
       {"-firstLaunch", "true", "-isInstallerLaunch", "true", "-launchToTray"},
       "",
       {}},
      {"the player's token and ticket, in argument order",
       {"-isInstallerLaunch", "true", "-personalizedToken", "tok+/=", "-deeplink", "link-1",
        "-webBtid", "42", "-ticket", "ticket with blanks", "-downloadSource", "web",
        "-launchToTray"},
       {"-isInstallerLaunch", "true", "-personalizedToken", "fd:3", "-deeplink", "link-1",
        "-webBtid", "42", "-ticket", "fd:3", "-downloadSource", "web", "-launchToTray"},
       "-personalizedToken tok+/=\n-ticket ticket with blanks\n",
       {}},
      {"Vantry's code after its forwarded options",
       {"-isInstallerLaunch", "true", "-parentPid", "77", "-magicAuthCode", "c0de\xc3\xa9"},
       {"-isInstallerLaunch", "true", "-parentPid", "77", "-magicAuthCode", "fd:3"},
       "-magicAuthCode c0de\xc3\xa9\n",
       {}},
      {"values that would pass as options or break a line",
       {"-deeplink", "-evil", "-ticket", "a\nb", "-webBtid", "x\x7f", "-downloadSource", "\t",
        "-launchContext", "ctx", "-personalizedToken", "-x", "-isInstallerLaunch", "true"},
       {"-launchContext", "ctx", "-isInstallerLaunch", "true"},
       "",
       {"-deeplink", "-ticket", "-webBtid", "-downloadSource", "-personalizedToken"}},
      {"a forwarded value is the caller's own and stays, even with a dash",
       {"-protocolString", "-ticket", "plain"},
       {"-protocolString", "-ticket", "plain"},
       "",
       {}},
      {"an outside option without its value",
       {"-isInstallerLaunch", "true", "-ticket"},
       {"-isInstallerLaunch", "true"},
       "",
       {"-ticket"}},
      {"a secret past the limit goes, a later one that fits stays",
       {"-personalizedToken", longSecret, "-ticket", "t"},
       {"-ticket", "fd:3"},
       "-ticket t\n",
       {"-personalizedToken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Installer::HandOffArguments out = Installer::splitHandOffArguments(c.in);
    EXPECT_EQ(joined(out.arguments), joined(c.argv));
    EXPECT_EQ(out.descriptorText, c.descriptorText);
    EXPECT_EQ(joined(out.droppedOptions), joined(c.dropped));
    // The limit counts whole lines, names and newlines included. It matters because
    // launchClientApp writes the text in full before the client that reads it exists.
    EXPECT_LE(out.descriptorText.size(), Installer::kHandOffTextLimit);
  }
}

TEST(ForwardedOptionsTest, EachOfTheFourWithAFollowingArgumentIsCopied) {
  struct Case {
    const char* name;
    Args processArguments;
    Args forwarded;
  };
  // The scan starts at index 1 and moves by two after a match. With {"/p", "-parentPid",
  // "-protocolString", "a"} it copies indexes 1 and 2 and goes on at 3, so "-protocolString" is
  // used up as a value and "a" is skipped. A listed option in the last place has no value to copy
  // and is left out.
  const Case cases[] = {
      {"all four, in their order",
       {"/opt/ZorvatVantryInstaller", "-launchIntentString", "intent", "-protocolString", "zvt://x",
        "-parentPid", "12", "-parentSessionGuid", "g-1"},
       {"-launchIntentString", "intent", "-protocolString", "zvt://x", "-parentPid", "12",
        "-parentSessionGuid", "g-1"}},
      {"others are skipped",
       {"/p", "-stderr", "-other", "v", "-parentPid", "3"},
       {"-parentPid", "3"}},
      {"one that is last is dropped",
       {"/p", "-parentPid", "3", "-parentSessionGuid"},
       {"-parentPid", "3"}},
      {"the argument after one is taken whatever it is",
       {"/p", "-parentPid", "-protocolString", "a"},
       {"-parentPid", "-protocolString"}},
      {"repeated ones all go",
       {"/p", "-parentPid", "1", "-parentPid", "2"},
       {"-parentPid", "1", "-parentPid", "2"}},
      {"nothing but the program", {"/p"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(Installer::forwardedVantryOptions(c.processArguments)), joined(c.forwarded));
  }
}

TEST(OriginUrlTest, TheFirstQueryItemOfTheKeyDecoded) {
  struct Case {
    const char* url;
    const char* key;
    std::optional<std::string> value;
  };
  // Three keys in one URL, the same ones handleInstallSuccess asks for: "code" for Vantry, "token"
  // and "dummyToken" for the player.
  const char* origin = "https://www.zorvat.com/download/thanks?token=abc&code=xyz&dummyToken=ZVT";
  // Names are decoded before they are compared, and the comparison is exact, so "tok%65n" matches
  // "token" while "Token" and "tok" do not. A plus sign is kept: "a+b%2Bc" is first turned into
  // "a%2Bb%2Bc" and then decoded to "a+b+c". The first item of the name decides, even when it is
  // empty, so "token=&token=late" gives none. Text after "#" is no part of the query.
  const Case cases[] = {
      {origin, "token", "abc"},
      {origin, "code", "xyz"},
      {origin, "dummyToken", "ZVT"},
      {origin, "Token", std::nullopt},
      {origin, "tok", std::nullopt},
      {"https://h/p?token=a%2Fb%20c%3D", "token", "a/b c="},
      {"https://h/p?token=a+b%2Bc", "token", "a+b+c"},
      {"https://h/p?tok%65n=named", "token", "named"},
      {"https://h/p?token=one&token=two", "token", "one"},
      {"https://h/p?x=1&token=&token=late", "token", std::nullopt},
      {"https://h/p?token", "token", std::nullopt},
      {"https://h/p?token=ab%zz", "token", std::nullopt},
      {"https://h/p#token=abc", "token", std::nullopt},
      {"https://h/p?a=1#token=abc", "token", std::nullopt},
      {"https://h/p", "token", std::nullopt},
      {"", "token", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.key);
    // Comparing optionals keeps "no value" apart from an empty text, which queryValueOfUrl does
    // not return.
    EXPECT_EQ(Installer::queryValueOfUrl(c.url, c.key), c.value);
  }
}

TEST(OriginUrlTest, TheTokenComesFromTheFilesOriginAttribute) {
  ZVT::test::TempFolder folder;
  const std::string image = folder.child("ZorvatPlayerInstaller.img");
  ASSERT_TRUE(writeTextFile(image, "image"));
  const std::string url = "https://www.zorvat.com/download?token=t%2B1&code=c";
  const int written =
      ZVT::platform::writeExtendedAttribute(image, Installer::kDownloadOriginAttribute, url);
  // POSIX lets the two codes differ, though on Linux they are the same number. A file system
  // without user attributes says nothing about the code under test, so the test is skipped there;
  // other errors fail at the next check.
  if (written == EOPNOTSUPP || written == ENOTSUP)
    GTEST_SKIP() << "the file system of " << folder.path() << " keeps no user attributes";
  ASSERT_EQ(written, 0);
  // The "%2B" in the stored URL comes back as "+", so the attribute's text is decoded once, when
  // the query is read.
  EXPECT_EQ(Installer::queryValueOfFileOrigin(image, Installer::kDownloadOriginAttribute, "token"),
            "t+1");
  EXPECT_EQ(Installer::queryValueOfFileOrigin(image, Installer::kDownloadOriginAttribute, "code"),
            "c");
  EXPECT_EQ(
      Installer::queryValueOfFileOrigin(image, Installer::kDownloadOriginAttribute, "dummyToken"),
      std::nullopt);

  // Some writers end the text with a zero byte.
  ASSERT_EQ(ZVT::platform::writeExtendedAttribute(image, Installer::kDownloadOriginAttribute,
                                                  std::string("https://h/p?token=z") + '\0'),
            0);
  // The zero byte was appended as a char because a literal passed as a C string would end before
  // it. If it stayed in the URL, the value would be two bytes long and differ from "z".
  EXPECT_EQ(Installer::queryValueOfFileOrigin(image, Installer::kDownloadOriginAttribute, "token"),
            "z");

  // An attribute that is present but empty counts as no origin.
  ASSERT_EQ(ZVT::platform::writeExtendedAttribute(image, Installer::kDownloadOriginAttribute, ""),
            0);
  EXPECT_EQ(Installer::queryValueOfFileOrigin(image, Installer::kDownloadOriginAttribute, "token"),
            std::nullopt);
  // Another file has no origin at all; a missing file neither.
  const std::string other = folder.child("other.img");
  ASSERT_TRUE(writeTextFile(other, "image"));
  EXPECT_EQ(Installer::queryValueOfFileOrigin(other, Installer::kDownloadOriginAttribute, "token"),
            std::nullopt);
  EXPECT_EQ(Installer::queryValueOfFileOrigin(folder.child("none"),
                                              Installer::kDownloadOriginAttribute, "token"),
            std::nullopt);
}

TEST(DiskImageTest, TheImageIsTheLoopFileOfTheMountHoldingTheBundle) {
  // A /sys of the test's own: loop3 and loop4 have backing files, loop5
  // has none.
  ZVT::test::TempFolder sys;
  // The first pair spells out its type, from which the plain braces after it take theirs. loop5 is
  // left out on purpose, although a mount below names it.
  for (const auto& [device, file] :
       {std::pair<const char*, const char*>{"loop3", "/home/u/Downloads/Zorvat.img\n"},
        {"loop4", "/home/u/Downloads/Zorvat Player.img\n"},
        {"loop0", "/var/lib/root.img\n"}}) {
    // The layout under the root is the kernel's own, block/<device>/loop/backing_file, so the
    // lookup differs from the real one only in the root passed to it.
    const std::string dir = sys.path() + "/block/" + device + "/loop";
    std::filesystem::create_directories(dir);
    // The contents end in a newline, as the kernel writes them, while the expected paths have
    // none; the lookup has to strip it.
    ASSERT_TRUE(writeTextFile(dir + "/backing_file", file));
  }
  // Lines in the format of /proc/self/mountinfo. The doubled backslash leaves "\040" in the text,
  // the table's octal escape for a blank, so that mount point is "/media/u/Zorvat Player".
  const std::string mountLines[] = {
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw",
      "40 22 7:4 / /media/u/Zorvat\\040Player ro,nosuid shared:20 - iso9660 /dev/loop4 ro",
      "41 22 7:3 / /media/u/Zorvat ro,nosuid shared:21 - iso9660 /dev/loop3 ro",
      "42 22 8:17 / /media/u/disk rw shared:22 - vfat /dev/sdb1 rw",
      "43 22 7:5 / /media/u/stale ro shared:23 - iso9660 /dev/loop5 ro",
  };
  struct Case {
    const char* bundle;
    std::optional<std::string> image;
  };
  // A mount holds a path only at a whole path component, and the deepest such mount counts. The
  // disk case is mounted from /dev/sdb1, which is no loop device; the stale one is on loop5, for
  // which there is no backing file.
  const Case cases[] = {
      {"/media/u/Zorvat/ZorvatPlayerInstaller.app", "/home/u/Downloads/Zorvat.img"},
      // A volume whose name starts with another's is its own.
      {"/media/u/Zorvat Player/ZorvatPlayerInstaller.app", "/home/u/Downloads/Zorvat Player.img"},
      // Only the name's prefix is shared: the root file system holds it.
      {"/media/u/ZorvatX/ZorvatPlayerInstaller.app", std::nullopt},
      {"/media/u/disk/ZorvatPlayerInstaller.app", std::nullopt},
      {"/media/u/stale/ZorvatPlayerInstaller.app", std::nullopt},
      {"/opt/ZorvatPlayerInstaller.app", std::nullopt},
  };
  // Either order of the two volumes in the table.
  for (const bool reversed : {false, true}) {
    std::string text;
    for (int i = 0; i < 5; ++i) {
      int line = i;
      if (reversed && (i == 1 || i == 2)) line = 3 - i;
      text += mountLines[line] + "\n";
    }
    const std::vector<ZVT::platform::MountEntry> mounts = ZVT::platform::parseMountInfo(text);
    // Several cases expect no image, and a line lost in parsing would let them pass for the wrong
    // reason.
    ASSERT_EQ(mounts.size(), 5u);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.bundle) + (reversed ? " (reversed)" : ""));
      EXPECT_EQ(Installer::extractDMGPathFromMountInfo(mounts, c.bundle, sys.path()), c.image);
    }
  }
  // A root file system on a loop device is still no disk image.
  const std::vector<ZVT::platform::MountEntry> loopRoot =
      ZVT::platform::parseMountInfo("22 1 7:0 / / rw - ext4 /dev/loop0 rw\n");
  // loop0 does have a backing file in this /sys, so the empty result comes from the rule that "/"
  // is never taken for an image, not from a failed lookup.
  EXPECT_EQ(Installer::extractDMGPathFromMountInfo(loopRoot, "/opt/ZorvatPlayerInstaller.app",
                                                   sys.path()),
            std::nullopt);
}

TEST(DigestTest, TheSha1OfTheTextInLowerCaseHex) {
  // "abc" is the standard's well-known example. The 40 digits are compared as text, so upper-case
  // hex would fail as well.
  EXPECT_EQ(Installer::sha1HexDigest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A client bundle in `folder` whose program records its arguments, what
// its descriptor 3 gives and its process id (in "<folder>/record.*"), then
// waits (at most 20 s) until "record.go" exists.
struct StubClient {
  // Path of the bundle, to be given to the installer as its client.
  std::string bundle;
  // Common prefix of the record files; the script and the accessors below each add their own
  // suffix.
  std::string record;

  // The process id is written last, and by a rename, so once "record.pid" can be read the other
  // records are complete. "cat" on descriptor 3 ends only when the pipe has no writer left, so a
  // write end left open would hold the script there and no id would appear. The record path stands
  // in single quotes in the script, so the folder's path must not contain one.
  explicit StubClient(const std::string& folder) {
    bundle =
        installer::test::makeBundle(folder, "Zorvat", "com.zorvat.ZorvatPlayer", "stub-client", {});
    record = folder + "/record";
    const std::string program = bundle + "/Contents/MacOS/stub-client";
    EXPECT_TRUE(writeTextFile(
        program,
        "#!/bin/sh\n"
        "record='" +
            record +
            "'\n"
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$record.argv\"\n"
            "if [ -e /proc/$$/fd/3 ]; then cat <&3 > \"$record.fd3\"; "
            "else echo none > \"$record.fd3\"; fi\n"
            "echo $$ > \"$record.pid.tmp\" && mv \"$record.pid.tmp\" \"$record.pid\"\n"
            "i=0; while [ ! -e \"$record.go\" ] && [ $i -lt 200 ]; do sleep 0.1; "
            "i=$((i+1)); done\n"));
    // The script is started as a program, so the file needs the execute permission.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  // Lets the client end within about a tenth of a second; otherwise it would go on polling for its
  // full 200 rounds of 0.1 s.
  ~StubClient() { release(); }

  // The recorded process id once the client has recorded everything; ""
  // when it did not within 20 s.
  std::string waitForStart() const {
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one. Callers test the result for "" themselves.
    EXPECT_TRUE(
        ZVT::test::eventually([&] { return !readTextFile(record + ".pid").empty(); }, 20.0, 10))
        << "the client did not start";
    // "echo" ends the id with a newline, which has to go before the id can be part of a /proc
    // path.
    std::string pid = readTextFile(record + ".pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }
  // The script tests only that the file exists, so it can be empty. Calling this twice does no
  // harm.
  void release() const { writeTextFile(record + ".go", ""); }
  // Complete only after waitForStart; before the client has run there is no file and the result is
  // "".
  std::string argv() const { return readTextFile(record + ".argv"); }
  // "none\n" when the client was started without a descriptor 3, otherwise all that could be read
  // from it.
  std::string descriptorThree() const { return readTextFile(record + ".fd3"); }
};

// An installer of the player whose client is a stub, with the user's
// folders in the test's own.
class ClientLaunchTest : public ::testing::Test {
 protected:
  // The XDG variables point into the test's folder before an installer is made, so what is looked
  // up through them is found there and not in the home of the user running the tests.
  ClientLaunchTest()
      : configHome_("XDG_CONFIG_HOME", folder_.child("config")),
        dataHome_("XDG_DATA_HOME", folder_.child("data")),
        stateHome_("XDG_STATE_HOME", folder_.child("state")),
        cacheHome_("XDG_CACHE_HOME", folder_.child("cache")) {}

  // The stub comes first because makeInstaller needs its bundle path. A failed ASSERT here keeps
  // gtest from running the test body, so the bodies can use installer_ unchecked.
  void SetUp() override {
    client_ = std::make_unique<StubClient>(folder_.path());
    installer_ = makeInstaller({}, *client_);
    ASSERT_NE(installer_, nullptr);
  }

  // An installer started with `arguments` (without the program's path)
  // whose client is `client`.
  std::shared_ptr<Installer> makeInstaller(const Args& arguments, const StubClient& client) {
    // The configuration and the installer share this one session.
    auto session =
        RemoteSession::newRemoteSession("test", RemoteSession::kEphemeral, folder_.child("work"));
    // The property list lookup is empty, so settings come from `arguments` or from defaults.
    auto config =
        std::make_shared<Configuration>(session, installer::test::plistLookup({}), arguments);
    std::shared_ptr<Installer> installer = Installer::create(session, config);
    // Installer::create may give null, which is passed on for the caller to check. The path must
    // be set before a launch, since launchClientApp finds the program through it.
    if (installer) installer->setClientBundlePath(client.bundle);
    return installer;
  }

  // Declared first because the variables below are built from its paths. Members are destroyed in
  // reverse order, so client_ writes its release file while the folder still exists.
  ZVT::test::TempFolder folder_;
  ScopedEnv configHome_;
  ScopedEnv dataHome_;
  ScopedEnv stateHome_;
  ScopedEnv cacheHome_;
  std::unique_ptr<StubClient> client_;
  std::shared_ptr<Installer> installer_;
};

TEST_F(ClientLaunchTest, SecretsArriveOnDescriptorThreeAndNeverOnTheCommandLine) {
  // Calls the launch directly, without the success path. "-rogue" begins with a dash, so
  // "-deeplink" is dropped together with it.
  installer_->launchClientApp({"-isInstallerLaunch", "true", "-personalizedToken", "secret-token-1",
                               "-webBtid", "77", "-ticket", "secret-ticket-2", "-deeplink",
                               "-rogue", "-launchToTray"});
  const std::string pid = client_->waitForStart();
  // Fatal, because with an empty id the /proc path below would name no process.
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(client_->argv(),
            "[-isInstallerLaunch][true][-personalizedToken][fd:3][-webBtid][77][-ticket][fd:3]"
            "[-launchToTray]");
  EXPECT_EQ(client_->descriptorThree(),
            "-personalizedToken secret-token-1\n-ticket secret-ticket-2\n");
  // What every user of the machine can read.
  const std::string cmdline = readTextFile("/proc/" + pid + "/cmdline");
  // The positive check comes first: the command line of a process that has ended reads as empty,
  // and the three checks after it would then pass without proving anything. The stub is still
  // waiting for its release, so its entry exists.
  EXPECT_NE(cmdline.find("fd:3"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret-token-1"), std::string::npos);
  EXPECT_EQ(cmdline.find("secret-ticket-2"), std::string::npos);
  EXPECT_EQ(cmdline.find("-rogue"), std::string::npos);
}

TEST_F(ClientLaunchTest, WithoutSecretsTheClientHasNoDescriptorThree) {
  installer_->launchClientApp({"-firstLaunch", "true", "-isInstallerLaunch", "true"});
  ASSERT_FALSE(client_->waitForStart().empty());
  EXPECT_EQ(client_->argv(), "[-firstLaunch][true][-isInstallerLaunch][true]");
  // With no secret the descriptor text is empty, no pipe is made and inheritFd stays -1. The
  // "none" is the script's own word for a closed descriptor.
  EXPECT_EQ(client_->descriptorThree(), "none\n");
}

TEST_F(ClientLaunchTest, ABundleWithoutItsProgramIsOnlyLogged) {
  // Two ways to fail: first no bundle at all, then a bundle whose program has been removed.
  // launchClientApp returns nothing, so a missing record is the only sign the test can check.
  installer_->setClientBundlePath(folder_.child("Missing.app"));
  installer_->launchClientApp({"-isInstallerLaunch", "true"});
  std::filesystem::remove(client_->bundle + "/Contents/MacOS/stub-client");
  installer_->setClientBundlePath(client_->bundle);
  installer_->launchClientApp({"-isInstallerLaunch", "true"});
  // Neither start left a record; the caller goes on.
  EXPECT_EQ(client_->argv(), "");
}

// The success path of the player, ended by a termination that throws the
// exit kind back to the test. The test program lies on no disk image, so
// there is no token.
class InstallSuccessTest : public ClientLaunchTest {
 protected:
  void SetUp() override {
    ClientLaunchTest::SetUp();
    // The run is made to start 5 seconds in the past, which gives the elapsed time reported under
    // "InfoLaunchClient" a known lower bound.
    run_.emplace(MacUtil::currentSecondsSince(0) - 5);
  }
  // Ends the run while the router and the installer still exist.
  void TearDown() override { run_.reset(); }

  // The exit kind, or -100 when handleInstallSuccess returned.
  static int runSuccess(Installer& installer) {
    // handleInstallSuccess counts on exitApplication not coming back: after a plain return,
    // background mode would go on and launch the client. Throwing keeps the rest of the function
    // from running, as a real exit would.
    return installer::test::exitKindOf([&] { installer.handleInstallSuccess(); });
  }

  // The event-ingest hand-over of the event `name`; none when not sent once.
  static std::optional<ZVT::Telemetry::testing::Handover> sentEvent(const char* name) {
    // An event's configuration names both EventIngest and Points, so other operations are filtered
    // out to count a send once. Two sends also give none, so an empty result means "not exactly
    // one".
    std::optional<ZVT::Telemetry::testing::Handover> found;
    int count = 0;
    for (const auto& handover : ZVT::Telemetry::testing::RecordingRouter::taken()) {
      if (handover.operation != "eventIngest" || handover.name != name) continue;
      ++count;
      found = handover;
    }
    if (count != 1) return std::nullopt;
    return found;
  }

  ZVT::Telemetry::testing::ScopedRecordingRouter router_;
  std::optional<installer::test::ScopedInstallerRun> run_;
};

TEST_F(InstallSuccessTest, APlayerWithoutDiskImageStartsTheClientWithoutToken) {
  struct Case {
    const char* name;
    Args arguments;
    std::string argv;
  };
  // The "-firstLaunch" pair depends on isFirstInstall(), while "-isInstallerLaunch" is there in
  // both cases. "-systemtray true" is the installer's own option; the client gets it as a lone
  // "-launchToTray", added last.
  const Case cases[] = {
      {"a first install", {}, "[-firstLaunch][true][-isInstallerLaunch][true]"},
      {"an update with a protocol and the tray",
       {"-protocolString", "zvt-player://open?x=1", "-systemtray", "true"},
       "[-isInstallerLaunch][true][-protocolString][zvt-player://open?x=1][-launchToTray]"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, or the process id recorded by the first client would end the
    // wait for the second one at once.
    const std::string folder = folder_.child("case" + std::to_string(index++));
    std::filesystem::create_directories(folder);
    const StubClient client(folder);
    std::shared_ptr<Installer> installer = makeInstaller(c.arguments, client);
    ASSERT_NE(installer, nullptr);
    EXPECT_EQ(runSuccess(*installer), kInstallerExitSuccess);
    // The client is detached and runs on its own after the installer's exit, so its records can be
    // read only after this wait.
    ASSERT_FALSE(client.waitForStart().empty());
    EXPECT_EQ(client.argv(), c.argv);
    EXPECT_EQ(client.descriptorThree(), "none\n");
  }

  // One of each per case.
  size_t tokenEvents = 0, continuationEvents = 0;
  for (const auto& handover : ZVT::Telemetry::testing::RecordingRouter::taken()) {
    if (handover.operation != "eventIngest") continue;
    if (handover.name == "MacInstallerPersonalizedToken") {
      ++tokenEvents;
      EXPECT_EQ(handover.fields.findBoolField("isSuccess"), false);
      // The field is added only when a token was found, so here it is absent and not false.
      EXPECT_EQ(handover.fields.findBoolField("personalizedToken"), std::nullopt);
      EXPECT_EQ(handover.fields.findStringField("installer"), "player");
    } else if (handover.name == "MacInstallerContinuationToken") {
      ++continuationEvents;
      EXPECT_EQ(handover.fields.findBoolField("isSuccess"), false);
      // Unlike "personalizedToken", this field is sent with or without a token, and without one it
      // is false.
      EXPECT_EQ(handover.fields.findBoolField("tokenMatches"), false);
      // This event carries the product under "target", the token event under "installer".
      EXPECT_EQ(handover.fields.findStringField("target"), "player");
    }
  }
  EXPECT_EQ(tokenEvents, 2u);
  EXPECT_EQ(continuationEvents, 2u);

  // The player's status file stays, its last line the success.
  StatusFileManager& status = StatusFileManager::instance(true);
  const StatusFileManager::Record last = status.readLast(nullptr);
  EXPECT_EQ(last.status, InstallerStatus::Success);
  EXPECT_EQ(last.message, "Install success");
  // The dictionary holds one entry per name, so the counts are 1 although both cases added these
  // points.
  const InstallerDictionary points = run_->reporter()->fields();
  EXPECT_EQ(points.count("InfoLaunchClient"), 1u);
  EXPECT_EQ(points.count("recordStatus_install_complete"), 1u);
}

TEST_F(InstallSuccessTest, APlayerInBackgroundModeSucceedsWithoutStartingTheClient) {
  // In background mode the status and the "InfoLaunchClient" point are recorded before the early
  // exit; the token lookup, the events and the launch come after it. The checks below follow that
  // line.
  std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"}, *client_);
  ASSERT_NE(installer, nullptr);
  EXPECT_EQ(runSuccess(*installer), kInstallerExitSuccess);
  const StatusFileManager::Record last = StatusFileManager::instance(true).readLast(nullptr);
  EXPECT_EQ(last.status, InstallerStatus::Success);
  EXPECT_EQ(last.message, "Install success");
  const InstallerDictionary points = run_->reporter()->fields();
  ASSERT_EQ(points.count("InfoLaunchClient"), 1u);
  // std::get throws if the point was stored as anything but a double, so the type is checked too.
  EXPECT_GE(std::get<double>(points.at("InfoLaunchClient")), 5.0);
  EXPECT_FALSE(sentEvent("MacInstallerPersonalizedToken").has_value());
  // A start would have been made before the exit; give its program a
  // second to show.
  EXPECT_FALSE(ZVT::test::eventually([&] { return !client_->argv().empty(); }, 1.0, 20));
}

}  // namespace
