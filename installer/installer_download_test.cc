// The download and installation stage in this process: ending running
// clients (real processes started from bundles the tests lay out), the
// fallback deploy-path rule, the download error's exit, the progress bar,
// the archive signature check before anything is unpacked (against a TLS
// peer on 127.0.0.1), and the finalize failure's two ways out. Exits are
// observed through a termination handler that throws instead of ending
// the process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "installer/app_storage.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/installer_view.h"
#include "installer/system_services.h"
#include "installer/platform_error.h"
#include "installer/remote_session.h"
#include "installer/reporter.h"
#include "installer/status_file.h"
#include "installer/installer_run_test_util.h"
#include "testsupport/peers.h"
#include "net/http/transport/trusted_ca_test_util.h"
#include "platform/files/file_tree.h"
#include "platform/gui/gui.h"
#include "platform/gui/main_queue.h"
#include "platform/process/system_info.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

// The fields that preparation fills, set directly.
class InstallerDownloadTestAccess {
 public:
  // The name is what follows the last dot of the identifier: "a.b.Player" gives "Player". Without
  // a dot, `rfind` returns `npos`, adding 1 wraps to 0, and the whole identifier becomes the name.
  // The product identity is set last, once both fields are filled.
  static void setIdentity(Installer& installer, const std::string& clientIdentifier) {
    installer.clientIdentifier_ = clientIdentifier;
    installer.clientName_ = clientIdentifier.substr(clientIdentifier.rfind('.') + 1);
    installer.setProductIdentity();
  }
  // Call this after `setIdentity`: the archive path and the client bundle path are joined here
  // from names the installer already holds, and they are not worked out again if those names
  // change later.
  static void setPlaces(Installer& installer, const std::string& installPath,
                        const std::string& workingFolder) {
    installer.installPath_ = installPath;
    installer.zipFilePath_ = workingFolder + "/" + installer.zipFileName_;
    installer.unzipFolder_ = workingFolder + "/UnzippedBundle";
    installer.clientBundlePath_ = installPath + "/" + installer.clientBundleName_;
  }
  static void setVerGuid(Installer& installer, const std::string& verGuid) {
    installer.verGuid_ = verGuid;
  }
  // Takes the installer's own mutex, as `setDownloadUrl` does, because a test may call it while
  // session callbacks are possible. The identity, places and version setters take no lock and
  // belong before any download starts.
  static void setDeployPathExtensions(Installer& installer, std::vector<std::string> extensions) {
    std::lock_guard<std::mutex> lock(installer.mutex_);
    installer.deployPathExtensions_ = std::move(extensions);
  }
  static void setDownloadUrl(Installer& installer, const std::string& url) {
    std::lock_guard<std::mutex> lock(installer.mutex_);
    installer.downloadUrl_ = url;
  }
  static void setCancelled(Installer& installer, bool cancelled) {
    installer.isCancelled_.store(cancelled);
  }
  static SessionTaskPtr downloadTask(const Installer& installer) {
    return installer.downloadTask();
  }
  static bool isCancelled(const Installer& installer) { return installer.isCancelled_.load(); }
  // The cancel check as the prepare stage sets it up.
  static std::shared_ptr<std::binary_semaphore> armCancelCheck(Installer& installer) {
    // The count of 1 means the check is free. Each call installs a new semaphore, and the returned
    // pointer shares it with the installer, so a test can take the check itself and play the
    // finished download.
    installer.isCancelChecked_ = std::make_shared<std::binary_semaphore>(1);
    return installer.isCancelChecked_;
  }
};

namespace {

namespace fs = std::filesystem;
namespace pf = ZVT::platform;
using Access = InstallerDownloadTestAccess;
using pf::testing::ScopedEnv;
using pf::testing::writeTextFile;
using ZVT::Http::testing::ScriptedAnswer;
using ZVT::Http::testing::ScriptedPeer;
using ZVT::Http::testing::TestCertificates;
using ZVT::Http::testing::TrustedTestCertificates;

using installer::test::exitKindOf;
using installer::test::makeBundle;
using installer::test::ScopedInstallerRun;

constexpr int kWaitMs = 10000;

// A process started from `argv`, waited for until its program is
// `executable`, and ended (and reaped) with the test at the latest.
class Client {
 public:
  // Waiting for the executable matters as much as starting the process. Until exec has happened,
  // the child is still the test program or the shell, and an installer looking for the bundle's
  // program would not find it. A failed start skips the wait and leaves `started_` false.
  Client(const std::vector<std::string>& argv, const std::string& executable) {
    pf::testing::ChildOptions options;
    options.killWithParent = true;
    pid_ = pf::testing::startProcess(argv, options);
    // Both sides of the comparison must be resolved paths, or a symbolic link in the temporary
    // folder's path would keep them from ever being equal.
    const std::string expected = pf::resolvedPath(executable);
    started_ =
        pid_ > 0 && ZVT::test::eventually([&] { return pf::processExecutable(pid_) == expected; });
  }
  ~Client() {
    // Skipped once `running()` has reaped the child: its pid is then free for reuse, and a wait on
    // it could concern another process.
    if (pid_ > 0 && status_ == kRunning) pf::testing::waitChild(pid_, 0);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int pid() const { return pid_; }
  bool started() const { return started_; }
  // Whether it still runs; once ended, how it ended is kept.
  bool running() {
    // A child can be reaped just once, so after that the answer comes from the kept status and the
    // pid is not asked about again.
    if (status_ != kRunning) return false;
    int status = 0;
    if (pf::testing::reapIfEnded(pid_, &status) == pid_) status_ = status;
    return status_ == kRunning;
  }
  // The signal that ended it (0 while it runs or when it exited).
  int endingSignal() {
    // Asking `running()` first also reaps a client that has just ended, so `status_` holds a real
    // wait status by the time the signal is read from it.
    if (running()) return 0;
    return pf::testing::signalOf(status_);
  }

 private:
  // Has to differ from any status a reaped child can report; otherwise an ended client would go on
  // counting as running.
  static constexpr int kRunning = -2;
  int pid_ = -1;
  bool started_ = false;
  int status_ = kRunning;
};

// Records what the flow asks of the interface.
class RecordingView : public installer::test::QuietView {
 public:
  void setProgress(double percent) override { progress.push_back(percent); }
  void setIndeterminate(bool value) override { indeterminate = value; }
  void setCancelButtonHidden(bool hidden) override { cancelHidden = hidden; }
  // Returns at once with the prepared answer, so a dialog never blocks the test. Set `answer`
  // before the call that opens the alert.
  int runAlert(const AlertRequest& alert) override {
    alerts.push_back(alert);
    return answer;
  }

  std::vector<double> progress;
  // Empty means that the installer never made the call, which a plain bool could not tell from
  // false.
  std::optional<bool> indeterminate;
  std::optional<bool> cancelHidden;
  std::vector<AlertRequest> alerts;
  int answer = kAlertFirstButtonReturn;
};

// Takes the session's callbacks away from the installer, so that a
// download a test starts never ends the run.
class IgnoringHandler : public RemoteResponseHandler {};

// Gives each test its own home and XDG folders, a reporter run and a factory for installers. Every
// session the factory makes is remembered here, so that downloads still running when a test
// returns are ended in `TearDown` and do not reach into the next test.
class InstallerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run is dated five seconds back, so a time measured from its start comes out near 5
    // instead of near 0. The `InfoDownloadStart` check, which wants more than 4, relies on this.
    run_.emplace(MacUtil::currentSecondsSince(0) - 5);
    fs::create_directories(installPath());
  }
  void TearDown() override {
    // The recording views are locals of the test bodies, so the pointer must not stay registered
    // for the next test.
    CustomUI::setView(nullptr);
    run_.reset();
    for (const std::shared_ptr<RemoteSession>& session : sessions_)
      installer::test::endSessions(session, kWaitMs);
  }

  // A player installer with its fields as preparation leaves them; the
  // CDN host is `cdnHost`.
  std::shared_ptr<Installer> makeInstaller(const std::vector<std::string>& arguments,
                                           const std::string& cdnHost = "127.0.0.1:1") {
    // The session is created before the configuration because both the configuration and the
    // installer are built on it. `makeInstaller` may be called several times in one test;
    // `config_` then refers to the latest configuration, while `sessions_` keeps all of them.
    auto session =
        RemoteSession::newRemoteSession("test", RemoteSession::kEphemeral, home_.child("session"));
    sessions_.push_back(session);
    config_ = std::make_shared<Configuration>(
        session,
        installer::test::plistLookup({{"TargetBundleIdentifier", Configuration::kPlayerIdentifier},
                                      {"BaseServer", "https://127.0.0.1:1/"},
                                      {"DefaultCdn", cdnHost}}),
        arguments);
    std::shared_ptr<Installer> installer = Installer::create(session, config_);
    EXPECT_NE(installer, nullptr);
    // The order counts: the places are built from names that must be there already. The version is
    // part of the archive URL that the tests expect, as in "version-0123abcd-ZorvatPlayer.zip".
    Access::setIdentity(*installer, Configuration::kPlayerIdentifier);
    Access::setPlaces(*installer, installPath(), Installer::workingFolder());
    Access::setVerGuid(*installer, "version-0123abcd");
    return installer;
  }

  std::string textPoint(std::string_view key) const { return run_->textPoint(key); }
  std::optional<double> numberPoint(std::string_view key) const { return run_->numberPoint(key); }

  std::string installPath() const { return home_.child("Applications"); }

  // Declared before the environment overrides because they take their paths from it. Members are
  // destroyed in reverse order, so the variables are restored before the folder goes away.
  ZVT::test::TempFolder home_{"zvt-download"};
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv data_{"XDG_DATA_HOME", home_.child("data")};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", home_.child("config")};
  ScopedEnv cache_{"XDG_CACHE_HOME", home_.child("cache")};
  ScopedEnv state_{"XDG_STATE_HOME", home_.child("state")};
  // Optional so that `SetUp` can start the run once the environment points into the temporary
  // home, and `TearDown` can end it before the sessions are ended.
  std::optional<ScopedInstallerRun> run_;
  std::shared_ptr<Configuration> config_;
  std::vector<std::shared_ptr<RemoteSession>> sessions_;
};

// --- Ending running clients ---------------------------------------------------------

TEST_F(InstallerDownloadTest, RunningClientsEndBySigtermOrAreKilledWithinTheWaits) {
  // The waits the settings start with.
  ASSERT_EQ(FInt::MacInstallerRetryTerminateCheckMS.get(), 100);
  ASSERT_EQ(FInt::MacInstallerForceTerminateTimeoutMS.get(), 1000);
  struct Case {
    const char* name;
    bool ignoresSigterm;
    int retryWaitMs;
    int endingSignal;
    int minimumMs;
    int maximumMs;
    bool forceWarning;
  };
  const Case cases[] = {
      // Ends at the request, well before the first wait is over.
      {"cooperating", false, 100, SIGTERM, 0, 1000, false},
      // Killed once the first wait is over, and the second wait ends as
      // soon as it has gone.
      {"ignoring", true, 100, SIGKILL, 100, 1100, true},
      // A wait that is not positive is no wait.
      {"ignoring, no wait", true, -5, SIGKILL, 0, 100, true},
  };
  std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the first wait for this case alone; the setting is restored when the loop body
    // ends. The second wait keeps its default of 1000 ms throughout.
    FLog::testing::ScopedInt retry(FInt::MacInstallerRetryTerminateCheckMS, c.retryWaitMs);
    // The test's own pid in the identifier keeps test runs going on side by side from ending each
    // other's clients.
    const std::string identifier =
        "com.zorvat.test.Client" + std::to_string(pf::testing::processId());
    const std::string bundle =
        makeBundle(home_.child(c.name), "Client", identifier, "client", {{"client", "/bin/sleep"}});
    // `sh -c` hands the argument after its script to the script as `$0`, so `exec "$0" 30`
    // replaces the shell with the bundle's program under the same pid. The 30 seconds of sleep
    // outlast the waits, so an early end must come from a signal.
    const std::string executable = bundle + "/Contents/MacOS/client";
    // An ignored signal stays ignored across exec: the client itself, not
    // the shell, ignores SIGTERM.
    Client client(
        c.ignoresSigterm
            ? std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 30", executable}
            : std::vector<std::string>{executable, "30"},
        executable);
    ASSERT_TRUE(client.started());

    testing::internal::CaptureStderr();
    // Only the call itself is timed. Starting the client and waiting for its program lie outside,
    // so a slow machine does not use up the limits there.
    const auto start = std::chrono::steady_clock::now();
    // The second argument names a pid to spare. The test passes its own, which leaves the client
    // open to being ended.
    installer->terminateRunningAppsWithBundleIdentifier(identifier, pf::testing::processId());
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const std::string log = testing::internal::GetCapturedStderr();

    // The installer does not reap the test's child, so its end shows only once `running()`
    // collects it. This poll therefore has to come before the signal is compared.
    EXPECT_TRUE(ZVT::test::eventually([&] { return !client.running(); }));
    EXPECT_EQ(client.endingSignal(), c.endingSignal);
    EXPECT_GE(elapsedMs, c.minimumMs);
    EXPECT_LT(elapsedMs, c.maximumMs);
    EXPECT_NE(log.find("Terminating apps with bundleId " + identifier), std::string::npos) << log;
    EXPECT_NE(log.find("Terminating app with pid " + std::to_string(client.pid())),
              std::string::npos)
        << log;
    // The comparison works both ways: the warning must appear when the client had to be killed,
    // and must be missing when SIGTERM was enough.
    EXPECT_EQ(
        log.find("Could not terminate running client. Force terminating.") != std::string::npos,
        c.forceWarning)
        << log;
    EXPECT_EQ(log.find("Could not force terminate running client"), std::string::npos) << log;
  }
}

TEST_F(InstallerDownloadTest, OnlyTheBundlesApplicationWithThatIdentifierIsEnded) {
  std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
  // The second bundle's identifier is this one with "Other" appended. A match by prefix would end
  // that bundle's client too, so the test demands an exact match.
  const std::string identifier = "com.zorvat.test.Only" + std::to_string(pf::testing::processId());
  const std::string bundle = makeBundle(home_.path(), "Client", identifier, "client",
                                        {{"client", "/bin/sleep"}, {"helper", "/bin/sleep"}});
  const std::string other =
      makeBundle(home_.path(), "Other", identifier + "Other", "client", {{"client", "/bin/sleep"}});
  const std::string application = bundle + "/Contents/MacOS/client";
  // The target and the excluded client run the same program from the same bundle and differ only
  // in pid. The helper shares the bundle but is not its main executable, and the stranger has the
  // main executable of another bundle.
  Client target(std::vector<std::string>{application, "30"}, application);
  Client excluded(std::vector<std::string>{application, "30"}, application);
  Client helper(std::vector<std::string>{bundle + "/Contents/MacOS/helper", "30"},
                bundle + "/Contents/MacOS/helper");
  Client stranger(std::vector<std::string>{other + "/Contents/MacOS/client", "30"},
                  other + "/Contents/MacOS/client");
  // All four have to be up before the request. A client that starts late would survive whatever
  // the installer did, and the checks for survivors would prove nothing.
  ASSERT_TRUE(target.started() && excluded.started() && helper.started() && stranger.started());

  installer->terminateRunningAppsWithBundleIdentifier(identifier, excluded.pid());

  // The target's end is awaited first, which gives wrongly sent signals time to take effect before
  // the three others are checked.
  EXPECT_TRUE(ZVT::test::eventually([&] { return !target.running(); }));
  EXPECT_EQ(target.endingSignal(), SIGTERM);
  EXPECT_TRUE(excluded.running());
  EXPECT_TRUE(helper.running());
  EXPECT_TRUE(stranger.running());
}

// --- Fallback deploy paths -------------------------------------------------------------

TEST_F(InstallerDownloadTest, OnlyA403WithAnotherExtensionLeftRetriesWithTheNextOne) {
  struct Case {
    const char* name;
    long code;
    std::vector<std::string> extensions;
    bool retries;
    std::vector<std::string> extensionsAfter;
  };
  // In these cases a 403 arrives as `kBadUrl` and a 404 as `kBadServerResponse`. The first
  // extension is the one in use, so at least two must be present for a retry: {"first", "second"}
  // becomes {"second"}, while {"only"} stays as it is.
  const Case cases[] = {
      {"404 answer",
       UrlErrorCode::kBadServerResponse,
       {"first", "second"},
       false,
       {"first", "second"}},
      {"time-out", UrlErrorCode::kTimedOut, {"first", "second"}, false, {"first", "second"}},
      {"403 on the last extension", UrlErrorCode::kBadUrl, {"only"}, false, {"only"}},
      {"403 without extensions", UrlErrorCode::kBadUrl, {}, false, {}},
      {"403 with one left", UrlErrorCode::kBadUrl, {"first", "second"}, true, {"second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
    const auto ignoring = std::make_shared<IgnoringHandler>();
    // The retry starts a real download towards port 1 of this machine. If its failure were
    // reported to the installer, the run could end in the middle of the checks.
    installer->defaultSession()->setResponseHandler(ignoring);
    Access::setDeployPathExtensions(*installer, c.extensions);
    // Asked for after the extensions are set, because the URL depends on them. Storing it as the
    // current URL lets the test see whether the retry replaced it.
    const std::string before = installer->getTargetDownloadUrl();
    Access::setDownloadUrl(*installer, before);

    EXPECT_EQ(
        installer->retryDownloadWithFallbackDeployPath(PlatformError(kUrlErrorDomain, c.code)),
        c.retries);
    EXPECT_EQ(installer->deployPathExtensions(), c.extensionsAfter);
    const SessionTaskPtr task = Access::downloadTask(*installer);
    if (!c.retries) {
      EXPECT_EQ(installer->downloadUrl(), before);
      EXPECT_EQ(task, nullptr);
      continue;
    }
    // The archive's URL now names the next extension, and its download is
    // on its way in the foreground.
    const std::string after = installer->downloadUrl();
    EXPECT_EQ(after, "https://127.0.0.1:1/second/version-0123abcd-ZorvatPlayer.zip");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->currentRequest()->url(), after);
    EXPECT_EQ(task->taskDescription(), "Downloading the latest ZorvatPlayer");
    // The points must be present and zero: a missing one would be an empty optional, which does
    // not equal 0.0.
    EXPECT_EQ(numberPoint("isProgressiveDownload"), 0.0);
    EXPECT_EQ(numberPoint("isProgressiveDownloadTreatment"), 0.0);
    // Shows that the time counts from the start of the run, set five seconds back. The fallback of
    // 0 turns a missing point into a failure.
    EXPECT_GT(numberPoint("InfoDownloadStart").value_or(0), 4.0);
  }
}

TEST_F(InstallerDownloadTest, ADownloadErrorEndsTheRunAsFailedOrCancelled) {
  struct Case {
    const char* name;
    bool cancelled;
    long code;
    int kind;
  };
  const Case cases[] = {
      {"refused on the last path", false, UrlErrorCode::kBadUrl, kInstallerExitError},
      {"not found", false, UrlErrorCode::kBadServerResponse, kInstallerExitError},
      {"cancelled by the user", true, UrlErrorCode::kCancelled, kInstallerExitCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reporter for each case keeps the points of an earlier failure from satisfying, or
    // spoiling, the checks of a later one. The cancelled case depends on it, since it expects no
    // `FailingError` at all.
    run_->newReporter();
    std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
    // With a single extension there is no fallback left, so even `kBadUrl` has to end the run
    // instead of starting another download.
    Access::setDeployPathExtensions(*installer, {"only"});
    const std::string url = installer->getTargetDownloadUrl();
    Access::setDownloadUrl(*installer, url);
    Access::setCancelled(*installer, c.cancelled);
    // The task belongs to no session and never transfers anything. It only carries the request
    // whose URL the error report has to name.
    auto task = std::make_shared<SessionTask>(1, SessionTask::Kind::kDownload,
                                              std::make_shared<UrlRequest>(url),
                                              std::weak_ptr<UrlSession>());
    const PlatformError error(kUrlErrorDomain, c.code);

    // The handler leaves by way of the throwing termination handler, so nothing after its exit
    // call runs, and the points checked below were recorded before the exit.
    EXPECT_EQ(exitKindOf([&] { installer->didHaveError(error, task); }), c.kind);
    if (c.cancelled) {
      EXPECT_EQ(textPoint("FailingError"), "<none>");
      EXPECT_TRUE(numberPoint("InfoInstallerCancel").has_value());
      continue;
    }
    EXPECT_EQ(textPoint("FailingError"), "ErrorDownloadFailure");
    EXPECT_EQ(textPoint("ErrorDownloadFailure"), MacUtil::getErrorInfo(&error));
    EXPECT_EQ(textPoint("ErrorDownloadFailureUrl"), url);
    EXPECT_EQ(textPoint("ErrorCode"), std::to_string(c.code));
    EXPECT_EQ(textPoint("Domain"), kUrlErrorDomain);
  }
}

// --- Progress ----------------------------------------------------------------------------

TEST_F(InstallerDownloadTest, TheDownloadFillsTheBarToNinetyOnceItsSizeIsReal) {
  struct Case {
    int64_t written;
    int64_t expected;
    std::optional<double> progress;
  };
  // The percentage is written * 90 / expected: 250 of 500 gives 45. The sizes 499 and 500 sit on
  // either side of the smallest size accepted. The order matters because the last value is
  // remembered: after 0, 3 of 1000000 is 0.00027 percent and too small a step, while 1500 gives
  // 0.135 and passes the tenth of a percent.
  const Case cases[] = {
      {100, -1, std::nullopt},   // size unknown
      {100, 499, std::nullopt},  // too small to be an archive
      {250, 500, 45.0},          //
      {1000, 1000, 90.0},        // the download's share of the bar, full
      {0, 2000, 0.0},            //
      // Not a tenth of a percent on from the last: nothing for the bar.
      {3, 1000000, std::nullopt},
      {1500, 1000000, 1500 * 90.0 / 1000000},
  };
  // One installer serves all the cases, since the remembered progress has to carry over from one
  // to the next.
  std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
  RecordingView view;
  CustomUI::setView(&view);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written << " of " << c.expected);
    view.progress.clear();
    installer->didWrite(c.written, c.written, c.expected, nullptr);
    // Set on the main queue, never inside the session's callback.
    EXPECT_TRUE(view.progress.empty());
    // Runs the update that the callback queued. Several rounds are made so that a step queued by
    // another one also gets its turn, and so that an empty result means no update and not a late
    // one.
    for (int i = 0; i < 5; ++i) ZVT::gui::processPendingEvents();
    if (!c.progress) {
      EXPECT_TRUE(view.progress.empty());
      continue;
    }
    // Exactly one value per callback: a repeated update would fail here even if its percentage
    // were right.
    ASSERT_EQ(view.progress.size(), 1u);
    EXPECT_DOUBLE_EQ(view.progress[0], *c.progress);
  }
}

// --- The cancel dialog -------------------------------------------------------------------

TEST_F(InstallerDownloadTest, TheCancelDialogAsksOnlyWhileTheDownloadCanStillStop) {
  std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
  RecordingView view;
  CustomUI::setView(&view);
  // Before the prepare stage there is nothing to cancel.
  installer->showCancelDialog();
  EXPECT_TRUE(view.alerts.empty());

  // Arming makes the check available, which is the only difference from the silent call above. The
  // test keeps its own reference so that it can take the check later.
  const std::shared_ptr<std::binary_semaphore> check = Access::armCancelCheck(*installer);
  // The view still answers with the first button, "Continue", so the dialog must leave the run
  // unmarked.
  installer->showCancelDialog();
  ASSERT_EQ(view.alerts.size(), 1u);
  EXPECT_EQ(view.alerts[0].title, "Installation in progress");
  EXPECT_EQ(view.alerts[0].message,
            "ZorvatPlayer is installing...\nIf you cancel ZorvatPlayer may not work properly.");
  EXPECT_EQ(view.alerts[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
  EXPECT_FALSE(Access::isCancelled(*installer));

  // "Cancel" marks the run; the dialog gives the check back either way.
  view.answer = kAlertSecondButtonReturn;
  // That a second alert opens at all shows that the first dialog released the check after
  // "Continue".
  installer->showCancelDialog();
  EXPECT_EQ(view.alerts.size(), 2u);
  EXPECT_TRUE(Access::isCancelled(*installer));

  // Once the finished download holds the check, no dialog opens.
  ASSERT_TRUE(check->try_acquire());
  installer->showCancelDialog();
  EXPECT_EQ(view.alerts.size(), 2u);
}

// --- The background download ---------------------------------------------------------------

// The download tests whose CDN is a TLS peer of the test.
class TlsDownloadTest : public InstallerDownloadTest {
 protected:
  void SetUp() override {
    InstallerDownloadTest::SetUp();
    // The certificates are made while the fixture is constructed, where a failure cannot end the
    // test, so it is reported here with its reason.
    ASSERT_TRUE(certs_.ok()) << certs_.error();
  }

  // Must stay above `leaf_`, which refers into it. Members of derived fixtures are built later
  // still, so a peer declared there can use the leaf.
  TrustedTestCertificates certs_;
  const TestCertificates::Leaf& leaf_ = certs_.leaf();
};

// A player installer in the progressive-download experiment whose CDN is
// the peer, its session's callbacks taken away and its background session
// made.
class ProgressiveDownloadTest : public TlsDownloadTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it stands in. Without this wrapper a failed base
    // setup would return here and the rest would run on without certificates.
    ASSERT_NO_FATAL_FAILURE(TlsDownloadTest::SetUp());
    installer_ = makeInstaller({"-background", "true"}, "127.0.0.1:" + std::to_string(cdn_.port()));
    // The experiment is entered before the session is used, since being in it decides whether
    // `downloadArtifacts` works with the background session. A process whose storage was read
    // earlier cannot enter it, and the test is skipped instead of failing.
    if (!enterExperiment(*installer_))
      GTEST_SKIP() << "the application storage was read before this test could fill it";
    session_ = installer_->defaultSession();
    session_->setResponseHandler(std::make_shared<IgnoringHandler>());
    Access::setDownloadUrl(*installer_, archiveUrl());
    // This call creates the background session; the tests later look at the same one through
    // `backgroundSession()` to see which tasks are left.
    ASSERT_NE(session_->getBackgroundSession(), nullptr);
  }
  void TearDown() override {
    // The fixture's own references are dropped first. The session lives on in `sessions_`, through
    // which the base class ends it.
    session_.reset();
    installer_.reset();
    TlsDownloadTest::TearDown();
  }

  // This version's archive on the CDN.
  std::string archiveUrl() const { return cdn_.url("/version-0123abcd-ZorvatPlayer.zip"); }

  // Puts this machine into the progressive-download experiment: every user
  // id is in a bucket of "10;10", and the stored user has one.
  bool enterExperiment(Installer& installer) {
    // A throwaway storage object is used only to learn the file's path, which lies in the test's
    // own folders thanks to the environment overrides.
    const std::string file = std::make_shared<ZVT::AppStorage>()->getFilePath();
    fs::create_directories(fs::path(file).parent_path());
    // The order of the two operands is essential: the file must be written before the
    // configuration is asked, as the question may read the storage.
    return writeTextFile(file, R"({"UserId":"1234"})") &&
           installer.config()->isProgressiveDownloadTreatment();
  }

  FLog::testing::ScopedFlag progressive_{FFlag::MacInstallerProgressiveDownload, true};
  FLog::testing::ScopedString buckets_{FString::MacProgressiveDownloadExperimentBucketSettings,
                                       "10;10"};
  // Answers that take longer than the test: the downloads keep running.
  ScriptedPeer cdn_{
      std::vector<ScriptedAnswer>{ScriptedAnswer(200, "late").delay(20000).repeated()}, leaf_};
  std::shared_ptr<Installer> installer_;
  std::shared_ptr<RemoteSession> session_;
};

TEST_F(ProgressiveDownloadTest, ThisVersionsDownloadGoesOnAndEarlierOthersAreCancelled) {
  // The three are started in this order on purpose. The walk over the active tasks meets an older
  // download first, then this version's, then one that it should no longer reach.
  const SessionTaskPtr before = session_->startDownloadInBackground(cdn_.url("/a.zip"), "older");
  const SessionTaskPtr mine = session_->startDownloadInBackground(archiveUrl(), "version-0123abcd");
  const SessionTaskPtr after = session_->startDownloadInBackground(cdn_.url("/b.zip"), "newer");
  ASSERT_TRUE(before && mine && after);

  testing::internal::CaptureStderr();
  installer_->downloadArtifacts();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("Found 3 active tasks:"), std::string::npos) << log;
  // The very same task object is taken over, so the transfer already under way is kept and not
  // started again.
  EXPECT_EQ(Access::downloadTask(*installer_), mine);
  EXPECT_TRUE(ZVT::test::eventually(
      [&] { return before->state() == SessionTask::State::kCompleted; }, kWaitMs / 1000.0));
  // The fallback error with code 0 makes a task that completed without an error fail the
  // comparison instead of throwing on an empty optional.
  EXPECT_EQ(before->error().value_or(PlatformError("", 0)).code(), UrlErrorCode::kCancelled);
  // The walk ends at this version's download: what comes after it is left.
  EXPECT_NE(mine->state(), SessionTask::State::kCompleted);
  EXPECT_NE(after->state(), SessionTask::State::kCompleted);
  // Compares the order as well as the members: the cancelled task is gone and the other two keep
  // their places.
  EXPECT_EQ(session_->backgroundSession()->tasks(), (std::vector<SessionTaskPtr>{mine, after}));
  // The cancelled leftover's end does not end the run.
  EXPECT_EQ(exitKindOf([&] {
              installer_->didHaveError(PlatformError(kUrlErrorDomain, UrlErrorCode::kCancelled),
                                       before);
            }),
            -100);
  EXPECT_EQ(numberPoint("isProgressiveDownloadTreatment"), 1.0);
  EXPECT_EQ(numberPoint("isProgressiveDownload"), 1.0);
}

TEST_F(ProgressiveDownloadTest, WithoutThisVersionsDownloadANewOneStartsInTheBackground) {
  // Nothing here matches this version, so the walk runs to its end, cancels this task and finds
  // nothing to adopt.
  const SessionTaskPtr older = session_->startDownloadInBackground(cdn_.url("/a.zip"), "older");

  installer_->downloadArtifacts();

  const SessionTaskPtr task = Access::downloadTask(*installer_);
  ASSERT_NE(task, nullptr);
  EXPECT_NE(task, older);
  // The background task carries the version as its description, where the foreground retry uses a
  // readable text. It is the same description that the task adopted in the test above was started
  // with.
  EXPECT_EQ(task->taskDescription(), "version-0123abcd");
  EXPECT_EQ(task->currentRequest()->url(), archiveUrl());
  EXPECT_TRUE(ZVT::test::eventually(
      [&] { return older->state() == SessionTask::State::kCompleted; }, kWaitMs / 1000.0));
  EXPECT_EQ(session_->backgroundSession()->tasks(), std::vector<SessionTaskPtr>{task});
}

// --- The archive's signature --------------------------------------------------------------

using DownloadSignatureTest = TlsDownloadTest;

TEST_F(DownloadSignatureTest, AnArchiveWithoutAValidSignatureIsNeverUnpacked) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  const Case cases[] = {
      {"no signature", ScriptedAnswer(404, "not here")},
      // This test program's bundle has no signing key, so no signature
      // holds; a wrong one of the right size is refused the same way.
      {"foreign signature", ScriptedAnswer(200, std::string(64, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_->newReporter();
    // Each case has its own peer, so the request count checked below belongs to this case alone.
    ScriptedPeer cdn({c.answer}, leaf_);
    std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
    const std::string url = cdn.url("/version-0123abcd-ZorvatPlayer.zip");
    const std::string location = home_.child("downloaded.zip");
    // This is a well-formed empty ZIP archive: the 4-byte end record mark and 18 zero bytes, 22 in
    // all. The refusal therefore cannot be put down to a damaged archive.
    ASSERT_TRUE(writeTextFile(location, "PK\x05\x06" + std::string(18, '\0')));
    auto task = std::make_shared<SessionTask>(7, SessionTask::Kind::kDownload,
                                              std::make_shared<UrlRequest>(url),
                                              std::weak_ptr<UrlSession>());

    EXPECT_EQ(exitKindOf([&] { installer->didFinishDownloadingTo(location, task); }),
              kInstallerExitError);

    // The archive was moved into place, its signature asked for beside it,
    // and nothing was unpacked.
    EXPECT_FALSE(fs::exists(location));
    EXPECT_TRUE(fs::exists(installer->zipFilePath()));
    EXPECT_FALSE(fs::exists(installer->unzipFolder()));
    const auto requests = cdn.requests();
    // A single request means that a refused signature is not asked for again, and that the archive
    // itself is not fetched a second time.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/version-0123abcd-ZorvatPlayer.zip.sig");
    EXPECT_EQ(textPoint("FailingError"), "ErrorArchiveSignature");
    EXPECT_EQ(textPoint("ZipFilePath"), installer->zipFilePath());
    EXPECT_EQ(textPoint("SignatureUrl"), url + ".sig");
    // No domain: the generic panel.
    EXPECT_EQ(textPoint("Domain"), "<none>");
    // The download counts as a success even though the run fails: the point is recorded before the
    // signature is judged.
    EXPECT_TRUE(numberPoint("InfoDownloadSuccess").has_value());
    // The next case uses the same working folder. Left in place, this archive would make its check
    // for the moved file pass without a move.
    fs::remove(installer->zipFilePath());
  }
}

// --- A finalize without its unpacked bundle ---------------------------------------------------

TEST_F(InstallerDownloadTest, AFailedFinalizeStartsTheInstalledClientAndEndsWell) {
  std::shared_ptr<Installer> installer =
      makeInstaller({"-background", "true", "-protocolString", "zorvat-player://place"});
  RecordingView view;
  CustomUI::setView(&view);
  // The installed client records how it was started.
  const std::string argumentsFile = home_.child("client-arguments");
  const std::string client =
      makeBundle(installPath(), "Zorvat", "com.zorvat.ZorvatPlayer", "Zorvat", {});
  // The installer looks for the client under its own bundle name. If the bundle laid out here had
  // another path, the launch would fail for a reason that has nothing to do with finalizing.
  ASSERT_EQ(client, installer->clientBundlePath());
  // The script writes to a temporary name and then renames it. The rename is atomic within a
  // folder, so once the awaited file exists it is complete and can be read straight away.
  ASSERT_TRUE(writeTextFile(client + "/Contents/MacOS/Zorvat",
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argumentsFile + ".tmp'\nmv '" +
                                argumentsFile + ".tmp' '" + argumentsFile + "'\n"));
  fs::permissions(client + "/Contents/MacOS/Zorvat", fs::perms::owner_all);

  // No unpacked bundle was laid out, so finalizing cannot succeed. The exit is still a success
  // because an installed client is there to be started in its place.
  EXPECT_EQ(exitKindOf([&] { installer->finalize(); }), kInstallerExitSuccess);

  ASSERT_TRUE(ZVT::test::eventually([&] { return fs::exists(argumentsFile); }));
  // The protocol string given to the installer must reach the client unchanged, one argument per
  // line.
  EXPECT_EQ(pf::testing::readTextFile(argumentsFile),
            "-isInstallerLaunch\ntrue\n-protocolString\nzorvat-player://place\n");
  // The cancel button is hidden through the main queue, so the pending events have to run before
  // the view is looked at.
  for (int i = 0; i < 5; ++i) ZVT::gui::processPendingEvents();
  EXPECT_EQ(view.cancelHidden, true);
  // Nothing reached the installed place.
  EXPECT_TRUE(fs::exists(client + "/Contents/Info.plist"));
  StatusFileManager& status = StatusFileManager::instance(true);
  // `rfind` with position 0 tests for a prefix. The status is checked only when its folder lies in
  // this test's home; elsewhere it could hold the record of another run, and the check is left
  // out.
  if (status.folderPath().rfind(home_.path(), 0) == 0) {
    const StatusFileManager::Record last = status.readLast(nullptr);
    EXPECT_EQ(last.status, InstallerStatus::Failed);
    EXPECT_EQ(last.message, "Finalize failed: bundle not found");
  }
}

TEST_F(InstallerDownloadTest, AFailedFinalizeOfARelaunchedInstallerEndsWithTheMoveError) {
  // Marks this process as the relaunched installer, so a failed finalize takes the error exit. The
  // variable is restored when the test ends.
  ScopedEnv retry(Installer::kFinalizeRetryVariable, "1");
  std::shared_ptr<Installer> installer = makeInstaller({"-background", "true"});
  // With no installed client in place there is nothing to start, so the run cannot end well by
  // falling back to it.
  ASSERT_FALSE(fs::exists(installer->clientBundlePath()));

  EXPECT_EQ(exitKindOf([&] { installer->finalize(); }), kInstallerExitError);

  EXPECT_EQ(textPoint("FailingError"), "ErrorMovingApp");
  EXPECT_EQ(textPoint("InstallPath"), installPath());
  EXPECT_EQ(textPoint("UnzipFolder"), installer->unzipFolder());
  EXPECT_EQ(textPoint("ZipFilePath"), installer->zipFilePath());
  // Recording the install error is a step of its own, and this point shows that it was done before
  // the exit.
  EXPECT_EQ(textPoint("recordStatus_install_error"), "success");
}

}  // namespace
