// The shipped ZorvatVantryInstaller end to end (installer_program_test_util.h):
// a first install of the player from a disk image with its hand-off token,
// Vantry's checker and forwarded options, the archives it refuses, the
// preparation's failures, the stages, a second installer, the self-update,
// a client that will not end, a resumed progressive download and the
// window under Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/data/json_document.h"
#include "installer/configuration.h"
#include "installer/installer.h"
#include "installer/installer_program_test_util.h"
#include "platform/files/file_open.h"
#include "platform/gui/xvfb_test_util.h"
#include "platform/files/ofd_lock.h"
#include "platform/process/system_info.h"
#include "platform/eventually_test_util.h"

namespace installer_program_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The hand-off secrets: made up, of the characters the services use.
constexpr char kToken[] = "PTok3nA9x7Q2ZK";
// The test's redeem service returns this value as AuthTicket. The client must then find it on its
// descriptor 3, and it must show up in no command line, log or telemetry.
constexpr char kTicket[] = "AuthTicketF00dBabe42";
// Used when the disk image mounts: it travels in the image's download origin as "code=" and must
// reach Vantry through descriptor 3.
constexpr char kAuthCode[] = "MagicC0deQ7";

// Builds the download address that a test attaches to its disk image. The installer reads its
// hand-off values from the query, so callers pass ready "name=value" pairs, joined by "&" where
// there are several. Nothing is escaped here.
std::string originUrl(const std::string& query) {
  return "https://www.zorvat.test/download/installer?" + query;
}

// --- First install ---------------------------------------------------------------

TEST_F(InstallerProgramTest, APlayerFirstInstallFromADiskImageHandsItsTokenToTheClient) {
  // The run passes no -installDir and the checks below expect the client under userApplications(),
  // so an obstacle reported by the fixture skips the test instead of failing it.
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // 320ull << 20 is 335544320, which is 320 MiB. The image has to hold the whole prepared bundle,
  // since the installer is started from its mount point.
  DiskImage image(folder_.child("dmg"), 320ull << 20);
  if (!image.ok()) {
    GTEST_SKIP() << "no disk image: " << image.skipReason();
  }

  Services services;
  // Each member comes back in the client's arguments: LinkId as "-deeplink link-7", BTId as
  // "-webBtid btid-8", and AuthTicket as "-ticket fd:3" with its value on the descriptor.
  services.redeemBody = std::string("{\"LinkId\": \"link-7\", \"BTId\": \"btid-8\", ") +
                        "\"AuthTicket\": \"" + kTicket + "\", \"DownloadSource\": \"web\"}";
  ASSERT_TRUE(writeServices(services));
  // A channel of the bundle's own: the deploy path and the services' paths
  // name it.
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer, /*nonProduction=*/true)));
  // The plist says "ZvtTest" while the service paths, the status line and the telemetry below
  // expect "zvttest", so the test also covers the lowering of the channel's case.
  const std::string bundle =
      prepareBundle(kPlayer, {{"ZorvatChannel", "ZvtTest"}}, image.mountPoint());
  // The origin carries two tokens. The first is redeemed at the service. The second equals the
  // installer's own continuation test token, which is why the MacInstallerContinuationToken event
  // at the end must say that it matches.
  ASSERT_EQ(image.setOrigin(originUrl(std::string("token=") + kToken +
                                      "&dummyToken=" + Installer::kContinuationTestToken)),
            0);

  InstallerRun* run = nullptr;
  ASSERT_EQ(runInstaller(bundle, {}, &run), 0) << logOf(*run);

  // The client and its launcher entry.
  const std::string installed = userApplications() + "/Zorvat.app";
  EXPECT_TRUE(exists(installed + "/Contents/MacOS/ZorvatPlayer")) << installed;
  std::vector<std::string> entries;
  std::error_code ec;
  // With an error_code, a folder that does not exist gives an empty range instead of an exception.
  // The count of entries then fails with a plain message.
  for (const fs::directory_entry& entry : fs::directory_iterator(dataHome() + "/applications", ec))
    if (entry.path().extension() == ".desktop") entries.push_back(entry.path().string());
  ASSERT_EQ(entries.size(), 1u);
  // The freedesktop validator judges the entry's format and exits with a non-zero code on an
  // error. The next check covers what it cannot know, that the entry points into this
  // installation.
  const pt::ProgramResult valid = pt::runProgram({"desktop-file-validate", entries[0]});
  EXPECT_EQ(valid.exitCode, 0) << valid.output << valid.errors;
  EXPECT_THAT(pt::readTextFile(entries[0]), HasSubstr(installed));

  // ElementsAre fixes the messages and their order, so an extra or repeated status line fails too.
  // The fourth message joins the version's guid and the channel with a space.
  EXPECT_THAT(messagesOf(statusLines(kPlayer)),
              ElementsAre("Installer started", "Download started", "Unzip Finished",
                          services.guid + " zvttest", "Install success"));

  // The services, under the channel's paths, with the installer's agent.
  const std::vector<CollectedRequest> settings =
      requestsOn("/v2/settings/application/MacClientBootstrapper/bucket/zvttest");
  // A count of exactly one shows that the settings were neither fetched twice nor fetched for
  // another channel first. It is an ASSERT because settings[0] is read next.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_THAT(settings[0].header("User-Agent"), ::testing::StartsWith("Linux "));
  EXPECT_THAT(settings[0].header("User-Agent"),
              HasSubstr("/com.zorvat.ZorvatPlayerInstaller 0.748.0.7481526"));
  EXPECT_EQ(requestsOn("/v2/client-version/MacPlayer/channel/zvttest").size(), 1u);
  const std::vector<CollectedRequest> redeemed =
      requestsOn("/deferred-deep-link/token-api/redeem-token");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].method, "POST");
  const ZVT::json::Document body(redeemed[0].body.data(), redeemed[0].body.size());
  ASSERT_TRUE(body.isObject()) << redeemed[0].body;
  // Two members, both checked below, mean that the request carries the token and its group and
  // nothing else about the user or the machine.
  EXPECT_EQ(body.memberCount(), 2u) << redeemed[0].body;
  EXPECT_EQ(body["token"].getString(), kToken);
  EXPECT_EQ(body["Group"].getString(), "deeplink");

  // The client: the secrets on its descriptor 3, "fd:3" in their place.
  const std::vector<StubRun> runs = waitForStubRuns(1);
  // The stub client records how it was started: its executable, arguments, descriptors and
  // session. The checks that follow read this record, so it must exist before runs[0] is taken.
  ASSERT_EQ(runs.size(), 1u);
  const StubRun& client = runs[0];
  EXPECT_EQ(client.exe, installed + "/Contents/MacOS/ZorvatPlayer");
  EXPECT_TRUE(hasSequence(client.argv, {"-firstLaunch", "true", "-isInstallerLaunch", "true"}))
      << joined(client.argv);
  // hasSequence looks for neighbouring arguments, so an option and its value must stand together.
  // Both secret options say "fd:3", because one pipe carries both secrets, each on a line of its
  // own as "-option value".
  EXPECT_TRUE(hasSequence(client.argv, {"-personalizedToken", "fd:3"})) << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-ticket", "fd:3"})) << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-deeplink", "link-7"})) << joined(client.argv);
  EXPECT_TRUE(hasSequence(client.argv, {"-webBtid", "btid-8"})) << joined(client.argv);
  ASSERT_TRUE(client.fd3.has_value());
  // The trailing newline is part of the expected text: it ends one option's line before the next
  // begins, and a secret without it would run into its neighbour.
  EXPECT_THAT(*client.fd3, HasSubstr(std::string("-personalizedToken ") + kToken + "\n"));
  EXPECT_THAT(*client.fd3, HasSubstr(std::string("-ticket ") + kTicket + "\n"));
  // The exact list shows that the client inherits nothing else from the installer, such as the
  // descriptor of the instance lock, the log or a socket. A leaked lock descriptor could keep the
  // lock held after the installer has ended.
  EXPECT_EQ(client.fds, (std::vector<int>{0, 1, 2, 3}));
  for (const int fd : {0, 1, 2}) EXPECT_EQ(client.fdTargets.at(fd), "/dev/null") << fd;
  // On Linux the link of a pipe's descriptor reads like "pipe:[12345]". The check rules out a
  // named file, where the secrets could be read by path or outlive the hand-over.
  EXPECT_EQ(client.fdTargets.at(3).rfind("pipe:", 0), 0u) << client.fdTargets.at(3);
  // A process whose session id equals its own pid leads that session, so the client is detached
  // from the installer's session and its terminal.
  EXPECT_EQ(client.sid, client.pid) << "the client leads a session of its own";

  // Nowhere else: no command line, no log, no telemetry.
  for (const char* secret : {kToken, kTicket}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(contains(joined(client.cmdline), secret));
    EXPECT_FALSE(contains(logOf(*run), secret));
    for (const CollectedRequest& request : collector().requests()) {
      // The redeem request is the one place where the token has to appear, so it is left out of
      // the search.
      if (request.path == "/deferred-deep-link/token-api/redeem-token") continue;
      EXPECT_FALSE(contains(request.target, secret)) << request.target;
      EXPECT_FALSE(contains(request.body, secret)) << request.path;
      // A form-encoded body may hide a value behind percent signs, so the body is searched once as
      // it was sent and once decoded.
      EXPECT_FALSE(contains(ZVT::Url::decode(ZVT::StringSlice(request.body)), secret))
          << request.path;
    }
  }

  // The telemetry of the run.
  const std::vector<EventRow> start = waitForEvents("MacInstaller", "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(valueOf(start[0], "AppVersion"), Installer::kInstallerVersion) << rowText(start[0]);
  EXPECT_EQ(valueOf(start[0], "installType"), "firstInstall") << rowText(start[0]);
  // No -stage was passed, so the run does the whole work and reports "all". The prepare run of the
  // stages test reports "prepare" in the same column.
  EXPECT_EQ(valueOf(start[0], "Stage"), "all") << rowText(start[0]);
  EXPECT_EQ(valueOf(start[0], "channel"), "zvttest") << rowText(start[0]);
  const EventRow end = endEvent();
  EXPECT_EQ(valueOf(end, "installType"), "firstInstall") << rowText(end);
  EXPECT_EQ(valueOf(end, "VersionGuid"), services.guid) << rowText(end);
  EXPECT_EQ(valueOf(end, "recordStatus_install_complete"), "success") << rowText(end);
  // These points are checked for being present, not for their values. Together they show that the
  // one end row covers the run from its launch to the start of the client.
  for (const char* point : {"InfoInstallerLaunch", "InfoDownloadStart", "InfoDownloadSuccess",
                            "InfoInstallerSuccess", "InfoLaunchClient"})
    EXPECT_TRUE(valueOf(end, point).has_value()) << point << ": " << rowText(end);
  // FailingError is expected to be absent, not empty: valueOf gives an optional, and a column that
  // is there with any value fails here.
  EXPECT_FALSE(valueOf(end, "FailingError").has_value()) << rowText(end);
  const std::vector<EventRow> installInfo = waitForEvents("InstallerClientInstallInfo", "");
  ASSERT_EQ(installInfo.size(), 1u);
  EXPECT_EQ(valueOf(installInfo[0], "client_binaries"), "intel") << rowText(installInfo[0]);
  EXPECT_EQ(valueOf(installInfo[0], "installer"), "player") << rowText(installInfo[0]);
  const std::vector<EventRow> tokenEvent = waitForEvents("MacInstallerPersonalizedToken", "");
  ASSERT_EQ(tokenEvent.size(), 1u);
  EXPECT_EQ(valueOf(tokenEvent[0], "isSuccess"), "true") << rowText(tokenEvent[0]);
  EXPECT_EQ(valueOf(tokenEvent[0], "personalizedToken"), "true") << rowText(tokenEvent[0]);
  const std::vector<EventRow> continuation = waitForEvents("MacInstallerContinuationToken", "");
  ASSERT_EQ(continuation.size(), 1u);
  // This comes out true because the image's origin carried the installer's own test token as
  // dummyToken. Dropping that part of the origin in the set-up would break this check alone.
  EXPECT_EQ(valueOf(continuation[0], "tokenMatches"), "true") << rowText(continuation[0]);
}

// --- Vantry ------------------------------------------------------------------------------

TEST_F(InstallerProgramTest, VantryRunsItsCheckerAndForwardsItsOptionsAndCode) {
  // The code comes from the disk image's download origin; without root the
  // rest still runs from an ordinary folder.
  DiskImage image(folder_.child("dmg"), 320ull << 20);
  // Decides four things below: whether an origin is set, whether -magicAuthCode is expected,
  // whether descriptor 3 and the code's event are checked, and whether the test reports itself as
  // skipped at its end.
  const bool fromImage = image.ok();
  ASSERT_TRUE(serveClientArchive(kVantry, clientArchivePath(kVantry)));
  const std::string bundle =
      prepareBundle(kVantry, {}, fromImage ? image.mountPoint() : std::string());
  if (fromImage) {
    ASSERT_EQ(image.setOrigin(originUrl(std::string("code=") + kAuthCode)), 0);
  }
  const std::string apps = folder_.child("apps");
  ASSERT_EQ(ZVT::platform::makePrivateFolders(apps), 0);

  // Without "-stderr": the log goes to the program's own file. The last
  // option, without a value, is not forwarded.
  RunOptions options;
  options.toStderr = false;
  // -launchIntentString is given twice on purpose, first with "edit" and last without a value. The
  // incomplete one must not displace the complete one, so the client is expected to get "edit"
  // once.
  options.args = {"-protocolString",     "zorvat-vantry://open?place=1",
                  "-launchIntentString", "edit",
                  "-installDir",         apps,
                  "-parentPid",          "4242",
                  "-parentSessionGuid",  "session-9",
                  "-launchIntentString"};
  InstallerRun* run = nullptr;
  ASSERT_EQ(runInstaller(bundle, options, &run), 0) << logOf(*run);

  EXPECT_TRUE(exists(apps + "/ZorvatVantry.app/Contents/MacOS/ZorvatVantry"));
  const std::vector<StubRun> runs = waitForStubRuns(2);
  // Two starts are recorded, the checker's and the client's, in the order in which they happened.
  // The indices below rely on that order.
  ASSERT_EQ(runs.size(), 2u);
  // The checker first: it is waited for before the client starts.
  const StubRun& checker = runs[0];
  EXPECT_TRUE(checker.check);
  // The checker sits in a bundle of its own, nested in the MacOS folder of the installed Vantry
  // bundle, which is why "ZorvatVantry.app/Contents/MacOS" appears twice in the path.
  EXPECT_EQ(checker.exe, apps +
                             "/ZorvatVantry.app/Contents/MacOS/ZorvatVantry.app/Contents/MacOS/"
                             "ZorvatVantryChecker");
  // argv[0] is left out and the rest is compared as a whole, so an argument too many fails just
  // like a missing one.
  EXPECT_EQ(std::vector<std::string>(checker.argv.begin() + 1, checker.argv.end()),
            (std::vector<std::string>{"-check", "true", "-updateUI", "false"}));
  const StubRun& client = runs[1];
  EXPECT_FALSE(client.check);
  EXPECT_EQ(client.exe, apps + "/ZorvatVantry.app/Contents/MacOS/ZorvatVantry");
  // The list is compared in order. "-isInstallerLaunch true" is the installer's own addition in
  // front. The forwarded options follow in the order they were given, and -installDir is missing
  // because the installer consumes it.
  std::vector<std::string> expected = {
      "-isInstallerLaunch",  "true",     "-protocolString", "zorvat-vantry://open?place=1",
      "-launchIntentString", "edit",     "-parentPid",      "4242",
      "-parentSessionGuid",  "session-9"};
  // The code goes last and, like the player's secrets, as a reference to descriptor 3. Without the
  // disk image there is no origin and hence no code, so the option must then be missing.
  if (fromImage) expected.insert(expected.end(), {"-magicAuthCode", "fd:3"});
  EXPECT_EQ(std::vector<std::string>(client.argv.begin() + 1, client.argv.end()), expected);
  if (fromImage) {
    // Here the whole content of the descriptor is compared, not a part of it: the code's line is
    // all that Vantry is handed. A missing descriptor leaves the optional empty and fails the
    // comparison.
    EXPECT_EQ(client.fd3, std::string("-magicAuthCode ") + kAuthCode + "\n");
    EXPECT_FALSE(contains(logOf(*run), kAuthCode));
    const std::vector<EventRow> code = waitForEvents("MacVantryInstallerAuthCode", "");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(valueOf(code[0], "isSuccess"), "true") << rowText(code[0]);
  }

  // Vantry's status file goes with a successful install.
  EXPECT_FALSE(exists(statusFilePath(kVantry)));
  // Vantry's run must not have left a status file under the player's name either.
  EXPECT_FALSE(exists(statusFilePath(kPlayer)));
  // The log is the program's own file, standard error holds none of it.
  EXPECT_FALSE(contains(pt::readTextFile(run->logPath), "Starting"));
  std::vector<std::string> logs;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(logsFolder(), ec))
    logs.push_back(entry.path().filename().string());
  // The run is expected to leave a single log file, which also makes logs[0] the file whose
  // content is checked below.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("ZorvatVantryInstaller_", 0), 0u) << logs[0];
  EXPECT_THAT(pt::readTextFile(logsFolder() + "/" + logs[0]), HasSubstr("Installation succeed!"));

  const EventRow end = endEvent();
  // The run counts as an update although the test made the install folder just before. This fits
  // the client's expected arguments, which have no -firstLaunch.
  EXPECT_EQ(valueOf(end, "installType"), "update") << rowText(end);
  EXPECT_TRUE(valueOf(end, "InfoLaunchInternalCheck").has_value()) << rowText(end);
  EXPECT_FALSE(requestsOn("/vantry/pbe").empty()) << "Vantry's event-ingest target";
  // The skip comes last so that everything that does not need the image has been checked by then.
  // A failure recorded earlier still makes the test fail, because a skip does not cancel it.
  if (!fromImage) {
    GTEST_SKIP() << "the code was not checked: " << image.skipReason();
  }
}

// --- Archives refused ----------------------------------------------------------------------

// kAnotherVersion: a validly signed archive of another version, served
// under the announced version's name.
enum class Refusal {
  // One bit of the published archive is changed after signing, and the signature file stays as it
  // was.
  kFlippedByte,
  kAnotherVersion,
  // The signature is good, so the archive gets as far as the unpacking. It holds an entry "../x"
  // that would land beside the unpacking folder.
  kEntryOutside,
  // No branch of the set-up handles this case: nothing is published under the archive's path, and
  // the CDN answers as it does for any unknown file.
  kNotFound,
  kForbidden,
  // The archive is good and gets unpacked. The failure comes at the last step, because the install
  // folder has been replaced by a file in the meantime.
  kMoveFails
};

// One refusal to play through: the suffix of the test's name, the selector for set-up and detailed
// checks, and the FailingError that the end event must carry.
struct RefusedCase {
  const char* name;
  Refusal refusal;
  const char* failingError;
};

// Test names and failure messages show a case by its name.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class InstallerProgramRefusalTest : public InstallerProgramTest,
                                    public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(InstallerProgramRefusalTest, IsNeitherUnpackedNorInstalled) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const RefusedCase& c = GetParam();
  // In the nginx rules below, "location =" matches this one path exactly. The slow rule matches
  // names ending in ".zip", so the small ".zip.sig" beside the archive still comes at full speed.
  const std::string archive = clientArchivePath(kPlayer);
  // The CDN refuses that deploy path outright, or serves it slowly enough
  // to take the install folder away mid-download.
  cdn(c.refusal == Refusal::kForbidden   ? "location = " + archive + " { return 403; }"
      : c.refusal == Refusal::kMoveFails ? "location ~ \\.zip$ { limit_rate 32k; }"
                                         : "");
  if (c.refusal == Refusal::kFlippedByte) {
    ASSERT_TRUE(serveClientArchive(kPlayer, archive));
    std::string bytes = pt::readTextFile(cdn().root() + archive);
    // Guards against a failed or empty read. With more than 1000 bytes, the middle index surely
    // falls inside a real archive.
    ASSERT_GT(bytes.size(), 1000u);
    // XOR with 0x20 changes any byte, for example 0x41 to 0x61, and keeps the file's length. A
    // check of the size alone would therefore not notice the damage.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    ASSERT_TRUE(pt::writeTextFile(cdn().root() + archive, bytes));
  } else if (c.refusal == Refusal::kAnotherVersion) {
    ASSERT_TRUE(serveClientArchive(kPlayer, archive, {}, "version-0ld0ld0ld0ld"));
  } else if (c.refusal == Refusal::kEntryOutside) {
    // The archive is unpacked in workingFolder()/UnzippedBundle, so "../x" would become
    // workingFolder()/x. A check further down makes sure that this file never appears.
    ASSERT_TRUE(serveClientArchive(kPlayer, archive, {"--extra-entry", "../x=outside"}));
  } else if (c.refusal == Refusal::kForbidden) {
    ASSERT_TRUE(serveClientArchive(kPlayer, archive));
  } else if (c.refusal == Refusal::kMoveFails) {
    ASSERT_TRUE(serveClientArchive(kPlayer, archive));
  }
  const std::string bundle = prepareBundle(kPlayer);
  const std::string apps = folder_.child("apps");
  RunOptions options;
  if (c.refusal == Refusal::kMoveFails) {
    ASSERT_EQ(ZVT::platform::makePrivateFolders(apps), 0);
    options.args = {"-installDir", apps};
    // As a relaunched run: its failed move ends the run instead of
    // starting another installer.
    options.env = {std::string(Installer::kFinalizeRetryVariable) + "=1"};
  }

  // Started without waiting, because the kMoveFails case has to act while the download is still
  // running.
  InstallerRun& run = start(bundle, options);
  if (c.refusal == Refusal::kMoveFails) {
    // Checked before the download, the install folder then becomes a file.
    ASSERT_TRUE(waitForDownloadInProgress(run)) << logOf(run);
    std::error_code ec;
    fs::remove_all(apps, ec);
    // A regular file where the folder was makes a move into it fail for every user. Taking away
    // write permission would not stop a run as root.
    ASSERT_TRUE(pt::writeTextFile(apps, "no folder"));
  }
  // Stays at -1 if the moment the end began cannot be found, which the check for a value of at
  // least 0 then reports.
  long endMs = -1;
  EXPECT_EQ(waitExitTimingTheEnd(run, &endMs), 255);
  // The end never waits on the session's thread that asked for it (2 s
  // before it gave up), and takes the session's folder along.
  RecordProperty("endMs", std::to_string(endMs));
  EXPECT_GE(endMs, 0) << logOf(run);
  EXPECT_LT(endMs, 1500) << logOf(run);
  EXPECT_THAT(sessionFoldersLeft(), IsEmpty());

  const EventRow end = endEvent();
  EXPECT_EQ(valueOf(end, "FailingError"), c.failingError) << rowText(end);
  EXPECT_FALSE(exists(userApplications() + "/Zorvat.app"));
  // A failed move keeps what it unpacked for the next run's finalize.
  if (c.refusal != Refusal::kMoveFails) {
    EXPECT_FALSE(exists(workingFolder() + "/UnzippedBundle/ZorvatPlayer.app"));
  }
  EXPECT_FALSE(exists(workingFolder() + "/x"));
  EXPECT_TRUE(stubRuns().empty());
  const std::vector<StatusLine> lines = statusLines(kPlayer);
  // An empty list has no last element, so the test stops here before back() is used on it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().status, "FAILED");
  EXPECT_EQ(lines.back().message, "Installer failed");

  const std::string url = "https://" + cdnAuthority() + archive;
  switch (c.refusal) {
    case Refusal::kFlippedByte:
    case Refusal::kAnotherVersion:
      // Refused before anything was unpacked: not even "Unzip Finished".
      EXPECT_THAT(messagesOf(lines), Not(Contains("Unzip Finished")));
      // The signature is fetched from the archive's own address with ".sig" added. Both kinds of
      // mismatch name that address in the end event, so the refused file can be identified.
      EXPECT_EQ(valueOf(end, "SignatureUrl"), url + ".sig") << rowText(end);
      break;
    case Refusal::kEntryOutside:
      EXPECT_EQ(valueOf(end, "ZipFilePath"), workingFolder() + "/ZorvatPlayer.zip") << rowText(end);
      break;
    case Refusal::kNotFound:
      EXPECT_EQ(valueOf(end, "ErrorDownloadFailureUrl"), url) << rowText(end);
      // A missing file is a plain download failure. The event for an invalid download path belongs
      // to the CDN's 403, as the kForbidden case shows.
      EXPECT_TRUE(events("InstallerInvalidDownloadPath").empty());
      break;
    case Refusal::kMoveFails:
      EXPECT_EQ(valueOf(end, "FailingError"), "ErrorMovingApp") << rowText(end);
      EXPECT_FALSE(exists(apps + "/Zorvat.app"));
      break;
    // The case has braces of its own because it declares a variable, and C++ does not let a jump
    // to a later label pass over an initialisation.
    case Refusal::kForbidden: {
      // x86_64 resolves the one extension "mac": the refusal is reported
      // once and leaves no other path to try.
      const std::vector<EventRow> invalid = waitForEvents("InstallerInvalidDownloadPath", "");
      ASSERT_EQ(invalid.size(), 1u);
      EXPECT_EQ(valueOf(invalid[0], "extensionPath"), "mac") << rowText(invalid[0]);
      EXPECT_EQ(valueOf(invalid[0], "installer"), "player") << rowText(invalid[0]);
      // One GET means that the refused address was not tried again.
      EXPECT_EQ(cdnRequests(archive, "GET").size(), 1u) << cdn().accessLog();
      break;
    }
  }
}

// Each case becomes a test of its own, named like
// "Cases/InstallerProgramRefusalTest.IsNeitherUnpackedNorInstalled/FlippedByte". The name field is
// used unchanged, so it must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerProgramRefusalTest,
    ::testing::Values(RefusedCase{"FlippedByte", Refusal::kFlippedByte, "ErrorArchiveSignature"},
                      RefusedCase{"AnotherVersionsArchive", Refusal::kAnotherVersion,
                                  "ErrorArchiveSignature"},
                      RefusedCase{"EntryOutside", Refusal::kEntryOutside, "ErrorUnzipFailure"},
                      RefusedCase{"NotFound", Refusal::kNotFound, "ErrorDownloadFailure"},
                      RefusedCase{"Forbidden", Refusal::kForbidden, "ErrorDownloadFailure"},
                      RefusedCase{"MoveFails", Refusal::kMoveFails, "ErrorMovingApp"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A bundle built for another content-delivery layout names its deploy
// paths; the CDN refusing the first sends the run to the second.
TEST_F(InstallerProgramTest, AForbiddenDeployPathFallsBackToTheNextOne) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // This is where the bundle's first entry, "mac/first", leads: the path extension, then the
  // version's guid, a hyphen and the product's zip name. It has to stay in step with the JSON
  // below.
  const std::string refused = "/mac/first/" + services().guid + "-" + kPlayer.zipFileName;
  const std::string archive = clientArchivePath(kPlayer);
  cdn("location = " + refused + " { return 403; }");
  // The archive is published under the second path alone. The first needs no file, since the rule
  // above answers 403 for it.
  ASSERT_TRUE(serveClientArchive(kPlayer, archive));
  // The x86_64 entry names x86 as its fallbackArch, and the entry for x86 points to "mac". The run
  // should thus ask for "mac/first", be refused, and then find the archive under "mac".
  const std::string bundle = prepareBundle(
      kPlayer,
      {{"DeployPathExtensions",
        R"({"global": [{"arch": "x86_64", "fallbackArch": "x86", "pathExtension": "mac/first"},)"
        R"( {"arch": "x86", "fallbackArch": "", "pathExtension": "mac"}]})"}});

  ASSERT_EQ(runInstaller(bundle), 0);
  EXPECT_TRUE(exists(userApplications() + "/Zorvat.app/Contents/MacOS/ZorvatPlayer"));
  const std::vector<EventRow> invalid = waitForEvents("InstallerInvalidDownloadPath", "");
  // The refused path is reported once although the run as a whole succeeds. The event tells of a
  // path that was passed over, not of a failed install.
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(valueOf(invalid[0], "extensionPath"), "mac/first") << rowText(invalid[0]);
  for (const std::string& path : {refused, archive})
    EXPECT_EQ(cdnRequests(path, "GET").size(), 1u) << path << "\n" << cdn().accessLog();
  const std::vector<EventRow> info = waitForEvents("InstallerClientInstallInfo", "");
  ASSERT_EQ(info.size(), 1u);
  // Neither path holds arm64 builds.
  EXPECT_EQ(valueOf(info[0], "client_binaries"), "intel") << rowText(info[0]);
  // The run took its sessions' folders of downloads along.
  EXPECT_THAT(sessionFoldersLeft(), IsEmpty());
}

// --- Preparation failures -------------------------------------------------------------------

enum class Unprepared {
  kHtmlSettings,
  // The service answers in its normal form but with an empty version. This tests the reading of
  // the answer, not the connection.
  kNoVersion,
  // The version service takes the request and never answers.
  kStalledVersion,
  // The install folder is a read-only mount rather than a folder without write permission, so that
  // the write fails for root as well.
  kReadOnlyInstallDir,
  kOldKernel
};

// One failure before the download: the product it is played with, what goes wrong, and the exit
// code and FailingError expected from it.
struct UnpreparedCase {
  const char* name;
  const Product* product;
  Unprepared failure;
  // 255 in all cases but one: Vantry on a deprecated system ends with 2, where the player ends
  // with 255 for the same reason.
  int exitCode;
  const char* failingError;
};

void PrintTo(const UnpreparedCase& c, std::ostream* out) { *out << c.name; }

class InstallerProgramPreparationTest : public InstallerProgramTest,
                                        public ::testing::WithParamInterface<UnpreparedCase> {};

TEST_P(InstallerProgramPreparationTest, EndsTheRunBeforeAnyDownload) {
  const UnpreparedCase& c = GetParam();
  Services services;
  // Vantry's memory bound is the machine's business, not this test's.
  services.flags["FIntMininumRequiredMemoryInMB"] = "1";
  if (c.failure == Unprepared::kHtmlSettings)
    services.settingsBody = "<!DOCTYPE html>\n<html><body>Down for maintenance</body></html>\n";
  if (c.failure == Unprepared::kNoVersion) services.versionBody = "{\"version\": \"\"}";
  // The threshold is put at 1000, far above the major version of the kernel at hand, so that any
  // test machine counts as deprecated.
  if (c.failure == Unprepared::kOldKernel) services.flags["FIntDeprecatedOSXMajorVersion"] = "1000";
  ASSERT_TRUE(writeServices(services));
  constexpr const char* kVersionPath = "/v2/client-version/";
  if (c.failure == Unprepared::kStalledVersion) {
    ASSERT_TRUE(collector().setFailMode("stall", 0, kVersionPath));
  }
  // The archive is published although no case should fetch it. The absence of CDN requests then
  // shows that the run stopped by itself and not for want of a file.
  ASSERT_TRUE(serveClientArchive(*c.product, clientArchivePath(*c.product)));

  const std::string apps = folder_.child("apps");
  // Held outside the branch so that the mount lasts until the test returns. Created inside the
  // branch as a plain local, it would be gone before the installer starts.
  std::unique_ptr<ReadOnlyMount> readOnly;
  RunOptions options;
  if (c.failure == Unprepared::kReadOnlyInstallDir) {
    readOnly = std::make_unique<ReadOnlyMount>(apps);
    if (!readOnly->ok()) {
      GTEST_SKIP() << readOnly->skipReason();
    }
    options.args = {"-installDir", apps};
  }
  const std::string bundle = prepareBundle(*c.product);

  EXPECT_EQ(runInstaller(bundle, options), c.exitCode);
  const EventRow end = endEvent();
  EXPECT_EQ(valueOf(end, "FailingError"), c.failingError) << rowText(end);
  switch (c.failure) {
    case Unprepared::kHtmlSettings:
      // Tells a settings answer that is a web page, such as a maintenance notice sent in place of
      // JSON, from one that is merely malformed.
      EXPECT_EQ(valueOf(end, "FlagIsHTML"), "YES") << rowText(end);
      EXPECT_THAT(valueOf(end, "FetchSettingsUrl").value_or(""),
                  HasSubstr(std::string("/v2/settings/application/") + c.product->settingGroup))
          << rowText(end);
      break;
    case Unprepared::kNoVersion:
      EXPECT_EQ(valueOf(end, "ErrorFetchVersionInfo"),
                "Parse version failed. Version: NONE, VerGuid: NONE")
          << rowText(end);
      break;
    case Unprepared::kStalledVersion: {
      EXPECT_THAT(valueOf(end, "ErrorFetchVersionInfo").value_or(""),
                  HasSubstr("The request timed out."))
          << rowText(end);
      // Each attempt waited its 15 seconds: the first and three more.
      int stalled = 0;
      for (const CollectedRequest& request : collector().requests())
        if (request.path.rfind(kVersionPath, 0) == 0 && request.answer == "stall") ++stalled;
      // Four waits of 15 seconds make this case last about a minute. Changing the number of
      // attempts changes both this count and the test's running time.
      EXPECT_EQ(stalled, 4);
      break;
    }
    case Unprepared::kReadOnlyInstallDir:
      EXPECT_EQ(valueOf(end, "InstallPath"), apps) << rowText(end);
      EXPECT_EQ(valueOf(end, "ErrorCode"), "30") << rowText(end);  // EROFS
      break;
    // This case has no details of its own. Its FailingError and exit code were checked above, and
    // the common checks follow.
    case Unprepared::kOldKernel:
      break;
  }
  // Nothing was fetched from the CDN, nothing installed.
  EXPECT_TRUE(cdnRequests(clientArchivePath(*c.product)).empty()) << cdn().accessLog();
  EXPECT_TRUE(stubRuns().empty());
  const std::vector<StatusLine> lines = statusLines(*c.product);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "Installer failed");
}

// Products are passed by address, so both must outlive the tests. The deprecated system is the one
// failure played with both products, because their exit codes differ there.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerProgramPreparationTest,
    ::testing::Values(UnpreparedCase{"HtmlSettings", &kPlayer, Unprepared::kHtmlSettings, 255,
                                     "ErrorFetchSettings"},
                      UnpreparedCase{"NoVersion", &kPlayer, Unprepared::kNoVersion, 255,
                                     "ErrorFetchVersionInfo"},
                      UnpreparedCase{"StalledVersion", &kPlayer, Unprepared::kStalledVersion, 255,
                                     "ErrorFetchVersionInfo"},
                      UnpreparedCase{"ReadOnlyInstallDir", &kPlayer,
                                     Unprepared::kReadOnlyInstallDir, 255, "ErrorNoWriteAccess"},
                      UnpreparedCase{"OldKernelPlayer", &kPlayer, Unprepared::kOldKernel, 255,
                                     "ErrorDeprecatedMacOSVersion"},
                      UnpreparedCase{"OldKernelVantry", &kVantry, Unprepared::kOldKernel, 2,
                                     "ErrorDeprecatedMacOSVersion"}),
    [](const ::testing::TestParamInfo<UnpreparedCase>& info) { return info.param.name; });

// --- Stages --------------------------------------------------------------------------------

TEST_F(InstallerProgramTest, APrepareStageLeavesTheBundleThatAFinalizeStageInstalls) {
  const std::string archive = clientArchivePath(kPlayer);
  ASSERT_TRUE(serveClientArchive(kPlayer, archive));
  const std::string bundle = prepareBundle(kPlayer);
  const std::string apps = folder_.child("apps");
  ASSERT_EQ(ZVT::platform::makePrivateFolders(apps), 0);

  RunOptions prepare;
  // A prepare run is told the install folder too, but must leave it alone: it stops once the
  // bundle is unpacked in the working folder.
  prepare.args = {"-stage", "prepare", "-installDir", apps};
  ASSERT_EQ(runInstaller(bundle, prepare), 0);
  EXPECT_TRUE(exists(workingFolder() + "/UnzippedBundle/ZorvatPlayer.app/Contents/Info.plist"));
  EXPECT_TRUE(exists(workingFolder() + "/ZorvatPlayer.zip")) << "kept for the finalize run";
  EXPECT_FALSE(exists(apps + "/Zorvat.app"));
  EXPECT_TRUE(stubRuns().empty());
  std::vector<StatusLine> lines = statusLines(kPlayer);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().status, "SUCCESS");
  // The last message of a prepare run is the version's guid. In the first test that message also
  // held a channel after a space, so the text is trimmed before it is compared.
  EXPECT_EQ(trimmed(lines.back().message), services().guid);
  EXPECT_EQ(valueOf(endEvent(), "Stage"), "prepare");

  RunOptions finalize;
  finalize.args = {"-stage", "finalize", "-installDir", apps};
  // Started from the same bundle and with the same install folder. It relies on what the prepare
  // run left in the working folder, so the two runs cannot change places.
  ASSERT_EQ(runInstaller(bundle, finalize), 0);
  EXPECT_TRUE(exists(apps + "/Zorvat.app/Contents/MacOS/ZorvatPlayer"));
  // The archive was kept for this run, which has to remove it once the install is done.
  EXPECT_FALSE(exists(workingFolder() + "/ZorvatPlayer.zip"));
  const std::vector<StubRun> runs = waitForStubRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  // The exact list shows that a finalized install starts the client without -firstLaunch and
  // without any hand-off value.
  EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
            (std::vector<std::string>{"-isInstallerLaunch", "true"}));
  lines = statusLines(kPlayer);
  // Just two messages are left: none of the prepare run's lines remain, and there is no "Download
  // started" or "Unzip Finished", because this run did neither.
  EXPECT_THAT(messagesOf(lines), ElementsAre("Installer started", "Install success"));
  // The archive was fetched once, by the prepare run.
  EXPECT_EQ(cdnRequests(archive, "GET").size(), 1u) << cdn().accessLog();
}

// --- A second installer --------------------------------------------------------------------

TEST_F(InstallerProgramTest, ASecondInstallerLeavesTheFirstToFinish) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // The first one's download takes several seconds.
  cdn("location /mac/ { limit_rate 8k; }");
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer)));
  const std::string bundle = prepareBundle(kPlayer);

  InstallerRun& first = start(bundle);
  // The others may start only once the first one holds the lock. Otherwise one of them could win
  // it, and the roles in the checks below would be swapped.
  ASSERT_TRUE(waitForLog(first, "Single instance lock acquired.")) << logOf(first);

  // In the background it only says so, with kind 3.
  RunOptions background;
  background.args = {"-background", "true"};
  InstallerRun* second = nullptr;
  // The first run must still be downloading during this call and the next, which is what the rate
  // limit in the set-up provides.
  EXPECT_EQ(runInstaller(bundle, background, &second), 3);
  EXPECT_THAT(logOf(*second), HasSubstr("Another instance is already running."));
  EXPECT_THAT(logOf(*second), Not(HasSubstr("Foregrounding")));

  // In the foreground it brings the first to the front and ends with 0.
  InstallerRun* third = nullptr;
  // Ending with 0 means that the user's wish, a visible installer, was met. The pid in the message
  // must be that of the run that holds the lock.
  EXPECT_EQ(runInstaller(bundle, {}, &third), 0);
  EXPECT_THAT(logOf(*third), HasSubstr("Foregrounding already-running installer instance (pid " +
                                       std::to_string(first.pid) + ")"));
  // The default action of SIGUSR1 ends a process, so the first run survives because it handles the
  // signal.
  EXPECT_TRUE(running(first)) << "SIGUSR1 must not end the first installer";

  EXPECT_EQ(waitExit(first), 0);
  EXPECT_TRUE(exists(userApplications() + "/Zorvat.app"));
  EXPECT_EQ(waitForStubRuns(1).size(), 1u);
  std::vector<EventRow> refused;
  // Three end events are awaited, one from each run. Two of them name the other installer as their
  // FailingError, including the foreground run whose exit code was 0.
  for (const EventRow& row : waitForEvents("MacInstaller", "end", 3))
    if (valueOf(row, "FailingError") == "AnotherInstallerRunning") refused.push_back(row);
  EXPECT_EQ(refused.size(), 2u);
  // The two that stopped at the lock never touched the status file.
  for (const StatusLine& line : statusLines(kPlayer)) EXPECT_EQ(line.pid, first.pid);
}

// --- Foregrounding ----------------------------------------------------------------------------

// Whether the process `pid` has `signo` pending (it is stopped, so a signal
// sent to it waits there).
bool signalPending(int pid, int signo) {
  // Signal n is bit n - 1 of the masks in /proc. SIGUSR1 is 10 on x86_64, so its bit is 0x200. The
  // 64-bit type is needed because signal numbers go up to 64.
  const uint64_t bit = uint64_t{1} << (signo - 1);
  for (const std::string& line :
       splitLines(pt::readTextFile("/proc/" + std::to_string(pid) + "/status"))) {
    // SigPnd lists what is pending for the thread alone and ShdPnd what is pending for the whole
    // process. A signal sent with kill() to a process shows in the second, and reading both covers
    // either way.
    for (const char* field : {"SigPnd:", "ShdPnd:"}) {
      if (line.rfind(field, 0) != 0) continue;
      // The value follows a tab and is hexadecimal without a prefix. strtoull skips the white
      // space, so "ShdPnd:\t0000000000000200" gives 0x200.
      if (std::strtoull(line.c_str() + std::strlen(field), nullptr, 16) & bit) return true;
    }
  }
  // Also the answer when the status file cannot be read, for instance because the process is gone.
  // A caller has to know that the process exists before it takes false for "not signalled".
  return false;
}

// Selects whose pid the test writes into the lock file: that of a plain sleep, or that of a
// stopped run of the installer's own program.
enum class Recorded { kUnrelatedProcess, kInstallerWithoutTheLock };

// These texts also become the suffixes of the test names below, so they must stay free of spaces
// and punctuation.
void PrintTo(Recorded recorded, std::ostream* out) {
  *out << (recorded == Recorded::kUnrelatedProcess ? "UnrelatedProcess"
                                                   : "InstallerWithoutTheLock");
}

class InstallerProgramForegroundTest : public InstallerProgramTest,
                                       public ::testing::WithParamInterface<Recorded> {};

// The lock is held (here, by the test) and its file names a process that is
// not its holder: the foreground run brings nothing to the front and
// signals nobody, neither that process nor another one of the installer's
// program.
TEST_P(InstallerProgramForegroundTest, SignalsOnlyTheLockHolder) {
  const std::string bundle = prepareBundle(kPlayer);
  pt::ChildOptions child;
  // If an ASSERT leaves the test early, the sleeping child does not outlive the test program.
  child.killWithParent = true;
  // A plain sleep does not handle SIGUSR1, so a signal sent to it by mistake would end it. That is
  // how the check with reapIfEnded notices one.
  const int unrelated = pt::startProcess({findSystemTool("sleep"), "60"}, child);
  ASSERT_GT(unrelated, 0);
  const std::string lockPath = runtime_ + "/" + kPlayer.lockName;
  // The lock lasts as long as this descriptor is open, so the variable has to live until the
  // foreground run has ended.
  const ZVT::platform::ScopedFd lock =
      ZVT::platform::openOwnerOnly(lockPath.c_str(), ZVT::platform::CreateMode::kTruncate);
  ASSERT_TRUE(lock);
  // The lock belongs to the open file description. It therefore survives when writeTextFile below
  // opens and closes the same path in this process, which would drop a classic POSIX record lock.
  ASSERT_EQ(ZVT::platform::lockWholeFile(lock.get(), true, false), 0);
  // The installer's program, stopped as soon as it runs (long before it
  // would meet the lock).
  InstallerRun& idle = start(bundle);
  // The kernel reports the executable of a process with symbolic links resolved, so the expected
  // path is resolved in the same way before the two are compared.
  const std::string program = fs::canonical(programOf(bundle)).string();
  // Between fork and exec the child still shows the test program as its executable. Stopped at
  // that point, it would not count as a run of the installer, so the loop waits for the change and
  // polls closely to catch it early.
  ZVT::test::eventually(
      [&] { return ZVT::platform::processExecutable(idle.pid) == program || !running(idle); }, 10.0,
      1);
  // SIGSTOP cannot be caught or ignored, so the run stays frozen and never reaches the lock.
  ASSERT_EQ(::kill(idle.pid, SIGSTOP), 0);
  ASSERT_TRUE(running(idle));
  // Looked at again after the stop: the loop above also ends when its time is up or the run has
  // died, and then the case would test something else.
  ASSERT_EQ(ZVT::platform::processExecutable(idle.pid), program);
  const int recorded = GetParam() == Recorded::kUnrelatedProcess ? unrelated : idle.pid;
  ASSERT_TRUE(pt::writeTextFile(lockPath, std::to_string(recorded) + "\n"));

  InstallerRun* run = nullptr;
  // The exit code for another installer, although this is a foreground run. With a real holder to
  // bring forward, the same call ends with 0, as the test of the second installer shows.
  EXPECT_EQ(runInstaller(bundle, {}, &run), kInstallerExitAnotherInstaller);
  EXPECT_THAT(logOf(*run), Not(HasSubstr("Foregrounding"))) << logOf(*run);
  int status = 0;
  // A result of 0 means that the child has not ended, so nothing has killed it.
  EXPECT_EQ(pt::reapIfEnded(unrelated, &status), 0) << "the unrelated process was signalled";
  // A stopped process cannot handle a signal, so one sent to it would still be pending here and
  // could be read from /proc.
  EXPECT_FALSE(signalPending(idle.pid, SIGUSR1)) << "a run without the lock was signalled";
  ::kill(unrelated, SIGKILL);
  // Waiting collects the killed child, so that no zombie is left for the following tests.
  pt::waitChild(unrelated, 5000);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerProgramForegroundTest,
                         ::testing::Values(Recorded::kUnrelatedProcess,
                                           Recorded::kInstallerWithoutTheLock),
                         [](const ::testing::TestParamInfo<Recorded>& info) {
                           return ::testing::PrintToString(info.param);
                         });

// --- Signals -----------------------------------------------------------------------------------

enum class During {
  // A version request that is never answered.
  kStalledVersion,
  // The archive comes at 8 KiB a second, which leaves ample time to send the signal in the middle
  // of it.
  kDownload,
  // The main thread waits for an installed client that ignores SIGTERM.
  kClosingTheClient,
  // The archive is checked and the session's thread unpacks it: that
  // thread goes on while the run ends, and must neither install nor have
  // the status file's last word.
  kUnpacking
};

// Which signal is sent and what the run is doing when it arrives. The signal's number also gives
// the expected exit code and the value in the telemetry.
struct SignalCase {
  const char* name;
  int signo;
  During during;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class InstallerProgramSignalTest : public InstallerProgramTest,
                                   public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InstallerProgramSignalTest, EndsTheRunThroughItsTerminationAtOnce) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const SignalCase& c = GetParam();
  constexpr const char* kVersionPath = "/v2/client-version/";
  if (c.during == During::kDownload) cdn("location ~ \\.zip$ { limit_rate 8k; }");
  if (c.during == During::kStalledVersion) {
    ASSERT_TRUE(collector().setFailMode("stall", 0, kVersionPath));
  }
  std::vector<std::string> extra;
  if (c.during == During::kUnpacking) {
    // Zeros that pack small and take a while to unpack.
    const std::string zeros = folder_.child("zeros.bin");
    std::error_code ec;
    { std::ofstream(zeros, std::ios::binary); }
    // resize_file needs an existing file, hence the empty one created first. 160u << 20 is
    // 167772160 bytes. The file grows without data being written, so it takes hardly any disk
    // space on common Linux file systems.
    fs::resize_file(zeros, 160u << 20, ec);
    ASSERT_FALSE(ec) << ec.message();
    extra = {"--extra-file", "ZorvatPlayer.app/Contents/Resources/zeros.bin=" + zeros};
  }
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer), extra));
  RunOptions options;
  // Stays at -1 in the cases without an old client, and the clean-up at the end goes by that.
  int client = -1;
  if (c.during == During::kClosingTheClient) {
    // The client installed before runs and ignores SIGTERM; the installer
    // would wait a minute for it.
    Services services;
    // 60000 ms is far more than the 2500 ms allowed below, so the run can pass only if the signal
    // cuts this wait short.
    services.flags["FIntMacInstallerRetryTerminateCheckMS"] = "60000";
    ASSERT_TRUE(writeServices(services));
    const std::string apps = folder_.child("apps");
    client = startOldClientIgnoringSigterm(apps);
    ASSERT_GT(client, 0);
    options.args = {"-installDir", apps};
  }
  const std::string bundle = prepareBundle(kPlayer);

  InstallerRun& run = start(bundle, options);
  // Each case waits until the run has reached its stage, as seen in its log or its download. A
  // signal sent right after the start would test the start-up in all of them.
  switch (c.during) {
    case During::kDownload:
      ASSERT_TRUE(waitForDownloadInProgress(run)) << logOf(run);
      break;
    case During::kStalledVersion:
      // The settings are in; the version request follows at once and
      // stalls.
      ASSERT_TRUE(waitForLog(run, "Check whether MacOS version is greater than")) << logOf(run);
      // The log line comes before the request, so this pause gives the request time to reach the
      // service and stall. The next check makes sure that the run has not ended meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_TRUE(running(run));
      break;
    case During::kClosingTheClient:
      ASSERT_TRUE(waitForLog(run, "Terminating app with pid " + std::to_string(client)))
          << logOf(run);
      break;
    case During::kUnpacking:
      // This line is logged once the signature has been accepted, and the unpacking follows. The
      // large file of zeros keeps that going long enough for the signal to arrive during it.
      ASSERT_TRUE(waitForLog(run, "matches its signature for version")) << logOf(run);
      break;
  }
  // Taken before the signal is sent, so the measured time includes the delivery and cannot come
  // out too short.
  const long sent = monotonicMs();
  ASSERT_EQ(::kill(run.pid, c.signo), 0);
  // The shell's convention for an end by signal: 143 for SIGTERM, which is 15, and 130 for SIGINT,
  // which is 2.
  EXPECT_EQ(waitExit(run), 128 + c.signo);
  const long took = monotonicMs() - sent;
  RecordProperty("signalToExitMs", std::to_string(took));
  // The end waits at most 2 s for a session's thread.
  EXPECT_LT(took, 2500) << logOf(run);

  const std::vector<StatusLine> lines = statusLines(kPlayer);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().status, "FAILED");
  EXPECT_EQ(trimmed(lines.back().message), "Installer failed");
  // The pid ties the last line to this run, so a line from another process cannot pass for its
  // final word.
  EXPECT_EQ(lines.back().pid, run.pid);
  const EventRow end = endEvent();
  // Compared as a number, so the way the telemetry writes it does not matter. A missing value
  // becomes 0, which is no signal's number and so fails.
  EXPECT_EQ(std::atof(valueOf(end, "InfoInstallerSignal").value_or("0").c_str()), c.signo)
      << rowText(end);
  // The lock is free for the next run.
  const std::string lockPath = runtime_ + "/" + kPlayer.lockName;
  // Opened without truncation and locked as a next run would do it. If the ended run, or a process
  // that inherited its descriptor, still held the lock, the call below would not return 0.
  const ZVT::platform::ScopedFd lock =
      ZVT::platform::openOwnerOnly(lockPath.c_str(), ZVT::platform::CreateMode::kKeep);
  ASSERT_TRUE(lock);
  EXPECT_EQ(ZVT::platform::lockWholeFile(lock.get(), true, false), 0);
  // Nothing of the download stays.
  EXPECT_THAT(sessionFoldersLeft(), IsEmpty());
  // The archive's copy in the working folder must be gone as well. A prepare run, in contrast,
  // keeps it there for its finalize run.
  EXPECT_FALSE(exists(workingFolder() + "/" + kPlayer.zipFileName));
  EXPECT_FALSE(exists(userApplications() + "/Zorvat.app"));
  // The old client ignores SIGTERM, and the interrupted run never got to force it, so the test
  // ends it with SIGKILL and collects it.
  if (client > 0) {
    ::kill(client, SIGKILL);
    pt::waitChild(client, 5000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerProgramSignalTest,
    ::testing::Values(SignalCase{"TermWhileTheVersionStalls", SIGTERM, During::kStalledVersion},
                      SignalCase{"IntWhileTheVersionStalls", SIGINT, During::kStalledVersion},
                      SignalCase{"TermDuringTheDownload", SIGTERM, During::kDownload},
                      SignalCase{"IntDuringTheDownload", SIGINT, During::kDownload},
                      SignalCase{"TermWhileAClientWillNotQuit", SIGTERM, During::kClosingTheClient},
                      SignalCase{"IntWhileAClientWillNotQuit", SIGINT, During::kClosingTheClient},
                      SignalCase{"TermWhileTheArchiveIsUnpacked", SIGTERM, During::kUnpacking}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// --- Log files -------------------------------------------------------------------------------

// Two runs started together, in one second: each writes a log file of its
// own, under its own id.
TEST_F(InstallerProgramTest, TwoRunsInOneSecondWriteTwoLogFiles) {
  const std::string bundle = prepareBundle(kPlayer);
  RunOptions options;
  options.toStderr = false;
  // In the background, the run that loses the lock just ends. Exit codes are not checked, because
  // how the runs fare does not matter here: each has to write its log.
  options.args = {"-background", "true"};
  InstallerRun& first = start(bundle, options);
  InstallerRun& second = start(bundle, options);
  // Both runs must have ended before the folder is listed, or a log might still be missing or
  // incomplete.
  waitExit(first);
  waitExit(second);
  std::vector<std::string> logs;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(logsFolder(), ec))
    logs.push_back(entry.path().filename().string());
  std::sort(logs.begin(), logs.end());
  ASSERT_EQ(logs.size(), 2u) << joined(logs);
  for (const InstallerRun* run : {&first, &second}) {
    // The pid tells the two files apart when their time is the same. The underscore belongs to the
    // pattern: pid 711 gives "_711.log", which does not match a file ending in "_4711.log".
    const std::string id = "_" + std::to_string(run->pid) + ".log";
    const auto named = std::find_if(logs.begin(), logs.end(), [&](const std::string& name) {
      // Compares the end of the name. The length is checked first, since the subtraction would
      // wrap around for a name shorter than the suffix.
      return name.size() > id.size() && name.compare(name.size() - id.size(), id.size(), id) == 0;
    });
    ASSERT_NE(named, logs.end()) << run->pid << ": " << joined(logs);
    EXPECT_THAT(pt::readTextFile(logsFolder() + "/" + *named), HasSubstr("Starting"));
  }
}

// --- The installer's own update -------------------------------------------------------------

// How the new installer's archive is signed: with the bundle's key for the
// version it is published under, with another key, or with the bundle's
// key for another version.
enum class SelfUpdateSignature { kSigned, kAnotherKey, kAnotherVersion };

class InstallerProgramSelfUpdateTest : public InstallerProgramTest,
                                       public ::testing::WithParamInterface<SelfUpdateSignature> {};

TEST_P(InstallerProgramSelfUpdateTest, RelaunchesOnlyASignedInstaller) {
  const bool signedWithTheKey = GetParam() == SelfUpdateSignature::kSigned;
  Services services;
  // The update of the installer itself sits behind this flag. Together with a published version
  // that differs from its own, it makes the run look for a new installer.
  services.flags["FFlagMacInstallerDownloadNewInstaller2"] = "True";
  services.version = "0.749.0.1";  // not the installer's own
  ASSERT_TRUE(writeServices(services));
  // The client is published in all three cases. The signed case shows that it is not fetched, and
  // the two refused ones need it to finish the install.
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer)));

  // The new installer: a bundle whose program is the stub client.
  const std::string newBundle = folder_.child("new-installer");
  ASSERT_EQ(ZVT::platform::makePrivateFolders(newBundle + "/Contents/MacOS"), 0);
  std::error_code ec;
  // The stub takes the name of the installer's program, so a relaunch leaves the same kind of
  // record as a client's start and can be checked in the same way.
  fs::copy_file(stubClientPath(), newBundle + "/Contents/MacOS/ZorvatVantryInstaller", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(pt::writeTextFile(
      newBundle + "/Contents/Info.plist",
      rewritePlist(pt::readTextFile(builtBundle(false) + "/Contents/Info.plist"), {})));
  std::string key = key_;
  if (GetParam() == SelfUpdateSignature::kAnotherKey) {
    // A freshly made key gives a signature that is well formed but does not belong to the key the
    // bundle trusts.
    key = folder_.child("other-key.pem");
    ASSERT_TRUE(archiveScript({"keygen", key}));
  }
  // The version is part of what is signed. An older installer with a genuine signature must not
  // pass when it is offered under the new version's name.
  const std::string signedFor =
      GetParam() == SelfUpdateSignature::kAnotherVersion ? "version-0ld0ld0ld0ld" : services.guid;
  const std::string zip = folder_.child("new-installer.zip");
  ASSERT_TRUE(
      archiveScript({"installer", "--bundle", newBundle, "--name", "ZorvatPlayerInstaller.app",
                     "--key", key, "--guid", signedFor, "--out", zip}));
  // Published under the announced guid in every case, so the address never gives away that the
  // signature is for another version.
  const std::string archive = cdnPath(services.guid + "-Zorvat.zip");
  ASSERT_TRUE(serveFile(zip, archive));
  ASSERT_TRUE(serveFile(zip + ".sig", archive + ".sig"));

  const std::string bundle = prepareBundle(kPlayer);
  const std::string apps = folder_.child("apps");
  ASSERT_EQ(ZVT::platform::makePrivateFolders(apps), 0);
  RunOptions options;
  options.args = {"-installDir", apps};
  ASSERT_EQ(runInstaller(bundle, options), 0);

  const std::string relaunched =
      workingFolder() + "/Temp/ZorvatPlayerInstaller.app/Contents/MacOS/ZorvatVantryInstaller";
  const EventRow end = endEvent();
  if (signedWithTheKey) {
    const std::vector<StubRun> runs = waitForStubRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].exe, relaunched);
    // The relaunched program gets the original arguments first, then -restarted, then the install
    // folder once more. This is why -installDir appears twice.
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
              (std::vector<std::string>{"-installDir", apps, "-restarted", "-installDir", apps}));
    EXPECT_EQ(statusLines(kPlayer).back().message, "Restarting");
    // The relaunched installer does the install: this one downloaded no
    // client.
    EXPECT_TRUE(cdnRequests(clientArchivePath(kPlayer)).empty()) << cdn().accessLog();
    EXPECT_FALSE(exists(apps + "/Zorvat.app"));
    EXPECT_FALSE(valueOf(end, "ErrorRestartingInstaller").has_value()) << rowText(end);
  } else {
    // A refused update is noted in the end event but does not fail the run, whose exit code was
    // already checked to be 0.
    EXPECT_EQ(valueOf(end, "ErrorRestartingInstaller"), "Verify error") << rowText(end);
    // The refused installer must not even be left unpacked in the Temp folder.
    EXPECT_FALSE(exists(workingFolder() + "/Temp/ZorvatPlayerInstaller.app"));
    // The install went on with this installer.
    EXPECT_TRUE(exists(apps + "/Zorvat.app"));
    const std::vector<StubRun> runs = waitForStubRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].exe, apps + "/Zorvat.app/Contents/MacOS/ZorvatPlayer");
    EXPECT_THAT(runs[0].argv, Not(Contains("-restarted")));
    EXPECT_EQ(statusLines(kPlayer).back().message, "Install success");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerProgramSelfUpdateTest,
                         ::testing::Values(SelfUpdateSignature::kSigned,
                                           SelfUpdateSignature::kAnotherKey,
                                           SelfUpdateSignature::kAnotherVersion),
                         [](const ::testing::TestParamInfo<SelfUpdateSignature>& info) {
                           switch (info.param) {
                             case SelfUpdateSignature::kSigned:
                               return std::string("Signed");
                             case SelfUpdateSignature::kAnotherKey:
                               return std::string("SignedByAnotherKey");
                             case SelfUpdateSignature::kAnotherVersion:
                               return std::string("SignedForAnotherVersion");
                           }
                           // The switch returns for every enumerator, so this line just gives the
                           // function a result on all paths.
                           return std::string();
                         });

// --- A client that will not end ---------------------------------------------------------------

TEST_F(InstallerProgramTest, AClientIgnoringSigtermIsKilledBeforeItsBundleIsReplaced) {
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer)));
  // The client installed before, running and ignoring SIGTERM.
  const std::string apps = folder_.child("apps");
  const int old = startOldClientIgnoringSigterm(apps);
  ASSERT_GT(old, 0);

  const std::string bundle = prepareBundle(kPlayer);
  RunOptions options;
  options.args = {"-installDir", apps};
  InstallerRun* run = nullptr;
  // Kept in a variable so that the old client is collected before anything is judged, whatever the
  // outcome of the run.
  const int exitCode = runInstaller(bundle, options, &run);
  const int oldStatus = pt::waitChild(old, 5000);
  EXPECT_EQ(exitCode, 0);
  // The client ignores SIGTERM, so an end by SIGKILL shows that the installer first asked and then
  // forced it. The two log lines below show the same order.
  EXPECT_EQ(pt::signalOf(oldStatus), SIGKILL) << "status " << oldStatus;
  EXPECT_THAT(logOf(*run), HasSubstr("Terminating app with pid " + std::to_string(old)));
  EXPECT_THAT(logOf(*run), HasSubstr("Could not terminate running client. Force terminating."));
  // The new client runs from the replaced bundle.
  const std::vector<StubRun> runs = waitForStubRuns(2);
  // The old client was the stub too and left the first record. The client started by the installer
  // is therefore the second.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].exe, apps + "/Zorvat.app/Contents/MacOS/ZorvatPlayer");
  EXPECT_THAT(runs[1].argv, Contains("-isInstallerLaunch"));
}

// --- A progressive download resumed ------------------------------------------------------------

TEST_F(InstallerProgramTest, AProgressiveDownloadCutShortGoesOnInTheNextRun) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  Services services;
  // Every machine is in the experiment's one bucket, and the flag is on.
  services.flags["FStringMacProgressiveDownloadExperimentBucketSettings"] = "v5-0-99";
  services.flags["FFlagMacInstallerProgressiveDownload"] = "True";
  ASSERT_TRUE(writeServices(services));
  cdn("location ~ \\.zip$ { limit_rate 64k; }");
  // Bytes that do not compress, so that the download takes a while.
  std::vector<std::string> extra;
  // Each round gives 120000 characters of base64 from 90000 random bytes. Compression wins back
  // little more than the base64 overhead, so the three add about 270000 bytes, or some four
  // seconds at 64 KiB a second. Each text also stays below the 131072 bytes that Linux allows for
  // one argument.
  for (int i = 0; i < 3; ++i) {
    const pt::ProgramResult noise =
        pt::runProgram({"sh", "-c", "head -c 90000 /dev/urandom | base64 -w0"});
    ASSERT_EQ(noise.exitCode, 0);
    extra.insert(extra.end(), {"--extra-entry", "ZorvatPlayer.app/Contents/Resources/noise" +
                                                    std::to_string(i) + ".txt=" + noise.output});
  }
  const std::string archive = clientArchivePath(kPlayer);
  ASSERT_TRUE(serveClientArchive(kPlayer, archive, extra));
  const std::string bundle = prepareBundle(kPlayer);

  // The first run is killed once part of the archive is on disk.
  const std::string part =
      workingFolder() + "/com.zorvat.background.download/" + services.guid + ".part";
  InstallerRun& first = start(bundle);
  std::error_code ec;
  ZVT::test::eventually(
      [&] {
        // The existence check must come first: on an error file_size returns the largest value of
        // its type, which would pass for a big enough file. An ended run also stops the wait, and
        // the ASSERT after the loop reports it.
        return !running(first) || (fs::exists(part, ec) && fs::file_size(part, ec) >= 64 * 1024);
      },
      60.0, 20);
  ASSERT_TRUE(running(first)) << "the first run ended before it was cut: " << logOf(first);
  ASSERT_GE(fs::file_size(part, ec), 64u * 1024) << logOf(first);
  // Killed rather than asked to end, so the run cannot tidy up and the partial file stays for the
  // next one.
  kill(first);

  InstallerRun* second = nullptr;
  ASSERT_EQ(runInstaller(bundle, {}, &second), 0);
  // The last of the three extra files being in place shows that the joined archive was complete
  // and could be unpacked.
  EXPECT_TRUE(exists(userApplications() + "/Zorvat.app/Contents/Resources/noise2.txt"));
  EXPECT_EQ(waitForStubRuns(1).size(), 1u);
  // 206 is HTTP's "Partial Content": the second run asked for the missing range. Starting over
  // would have given a 200 and still installed the client, so the result alone would not prove the
  // resumption.
  EXPECT_FALSE(cdnRequests(archive, "206 GET").empty()) << cdn().accessLog();
  const EventRow endRow = endEvent();
  EXPECT_EQ(std::atof(valueOf(endRow, "isProgressiveDownload").value_or("0").c_str()), 1.0)
      << rowText(endRow);
}

// --- The window --------------------------------------------------------------------------------

namespace gt = ZVT::gui::testing;

// The first visible window that xdotool's search by `query` ("--pid",
// "--name") for `value` finds, waiting at most `boundMs`; 0 when none came.
unsigned long windowOf(const std::string& query, const std::string& value, int boundMs) {
  // 0 serves as "not found", because no X window has that id.
  unsigned long window = 0;
  ZVT::test::eventually(
      [&] {
        const pt::ProgramResult found =
            pt::runProgram({"xdotool", "search", "--onlyvisible", query, value}, "", 10000);
        const std::vector<std::string> ids = splitLines(trimmed(found.output));
        // The first id is taken when there are several. The checks before it keep std::stoul from
        // an empty text, on which it would throw.
        if (found.exitCode == 0 && !ids.empty() && !ids[0].empty()) window = std::stoul(ids[0]);
        return window != 0;
      },
      boundMs / 1000.0, 100);
  return window;
}

TEST_F(InstallerProgramTest, UnderXTheWindowShowsTheDownloadAndItsCancelEndsTheRun) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  gt::Xvfb xvfb;
  if (!xvfb.running()) {
    GTEST_SKIP() << "no Xvfb";
  }
  cdn("location ~ \\.zip$ { limit_rate 8k; }");
  ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer)));
  const std::string bundle = prepareBundle(kPlayer);

  RunOptions options;
  // Points the run at the test's own X server, so the window neither needs nor disturbs a real
  // desktop.
  options.display = xvfb.display();
  InstallerRun& run = start(bundle, options);
  // Searched by pid, so another window on the display cannot be taken for the installer's.
  const unsigned long panel = windowOf("--pid", std::to_string(run.pid), 60000);
  ASSERT_NE(panel, 0u) << logOf(run);

  // Mid-download: the player's blue panel, the bar white up to its share.
  const gt::Pixel white{255, 255, 255};
  const gt::Pixel slate{48, 50, 59};
  gt::Screenshot shot;
  ZVT::test::eventually(
      [&] {
        shot = gt::Screenshot::ofWindow(panel);
        // Both points lie on the progress bar, one near each end. White at 31 and slate at 348 can
        // hold together only while the bar is partly filled: an empty bar has no white and a full
        // one no slate.
        return shot.valid() && shot.at(31, 60) == white && shot.at(348, 60) == slate;
      },
      60.0, 100);
  ASSERT_TRUE(shot.valid());
  // Checked again one by one after the wait, so that a timeout shows which point has the wrong
  // colour. The corner pixel belongs to the panel's background.
  EXPECT_EQ(shot.at(5, 5), (gt::Pixel{51, 95, 255}));
  EXPECT_EQ(shot.at(31, 60), white);
  EXPECT_EQ(shot.at(348, 60), slate);
  // The cancel button's own image, from the bundle, before the pointer has
  // ever been over it.
  EXPECT_LE(gt::differenceFromPng(shot, 370, 48, bundle + "/Contents/Resources/cancel.png",
                                  gt::Pixel{51, 95, 255}),
            8);

  // Cancel, then the dialog's "Cancel" (the second of its two buttons,
  // which share its bottom row).
  ASSERT_TRUE(
      gt::xdotool({"mousemove", "--window", std::to_string(panel), "382", "60", "click", "1"}));
  const unsigned long dialog = windowOf("--name", "Installation in progress", 30000);
  ASSERT_NE(dialog, 0u) << logOf(run);
  const gt::Screenshot dialogShot = gt::Screenshot::ofWindow(dialog);
  ASSERT_TRUE(dialogShot.valid());
  // The target is worked out from the dialog's real size. Three quarters of the width is the
  // middle of the right one of two equal buttons, for example 300 of 400, and 20 pixels above the
  // lower edge falls in their row.
  ASSERT_TRUE(gt::xdotool({"mousemove", "--window", std::to_string(dialog),
                           std::to_string(dialogShot.width() * 3 / 4),
                           std::to_string(dialogShot.height() - 20), "click", "1"}));

  long endMs = -1;
  // A cancelled run ends with 1, which sets it apart from the failures above that end with 255.
  EXPECT_EQ(waitExitTimingTheEnd(run, &endMs), 1);
  // The cancelled download's callback quit the run: the end did not wait
  // for that thread, and took its folder along.
  RecordProperty("endMs", std::to_string(endMs));
  EXPECT_GE(endMs, 0) << logOf(run);
  EXPECT_LT(endMs, 1500) << logOf(run);
  EXPECT_THAT(sessionFoldersLeft(), IsEmpty());
  EXPECT_EQ(statusLines(kPlayer).back().message, "Installer failed");
  EXPECT_FALSE(exists(userApplications() + "/Zorvat.app"));
  const EventRow endRow = endEvent();
  EXPECT_TRUE(valueOf(endRow, "InfoInstallerCancel").has_value()) << rowText(endRow);
  // "success" stands here beside a cancelled install, so it does not speak of the install's
  // outcome. The first test expects the same value under recordStatus_install_complete, and it is
  // the column's name that tells the two endings apart.
  EXPECT_EQ(valueOf(endRow, "recordStatus_install_error"), "success") << rowText(endRow);
}

}  // namespace
}  // namespace installer_program_test
