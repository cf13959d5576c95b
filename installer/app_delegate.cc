#include "installer/app_delegate.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/flags/fast_flags.h"
#include "base/runtime/command_line.h"
#include "base/runtime/directories.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/main_bundle.h"
#include "installer/argument_domain.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/installer_stage.h"
#include "installer/installer_view.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "installer/remote_session.h"
#include "installer/reporter.h"
#include "installer/status_file.h"
#include "net/http/client/http_facade.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/gui/gui.h"
#include "platform/gui/main_queue.h"
#include "platform/files/ofd_lock.h"
#include "platform/process/pidfd.h"
#include "platform/process/process_info.h"
#include "platform/process/process_spawn.h"
#include "platform/process/system_info.h"
#include "platform/process/user_processes.h"

namespace pf = ZVT::platform;

namespace {

// How long a relaunched installer waits for the run that started it to let
// go of the single-instance lock.
constexpr int kRelaunchedLockWaitMs = 10000;
// How long the end waits for the URL session's thread.
constexpr int kSessionEndWaitMs = 2000;
// How long a SIGTERM or SIGINT leaves the main thread to start the end
// before the signal watch's thread ends the run itself (the main thread
// then waits for something that does not end: a terminal's alert, a
// client that will not quit).
constexpr int kSignalEndGraceMs = 1000;
// How long the end waits for the client bundle's replacement under way
// (a rename, or a copy to another file system): cut in the middle, it
// leaves no client installed at all.
constexpr int kBundleReplacementWaitMs = 30000;

// Logs "Enter" and "Leave" around an application callback.
class CallbackScope {
 public:
  CallbackScope(const char* method, int line) : method_(method), line_(line) {
    logLine("INFO", method_, line_, "Enter");
  }
  ~CallbackScope() { logLine("INFO", method_, line_, "Leave"); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const char* method_;
  int line_;
};

}  // namespace

// --- Launch ------------------------------------------------------------------

void AppDelegate::applicationWillFinishLaunching() {
  CallbackScope scope("AppDelegate::applicationWillFinishLaunching", __LINE__);
  Installer::setStartTime(MacUtil::currentSecondsSince(0));
  ZVT::Http::init();
}

void AppDelegate::applicationDidFinishLaunching() {
  constexpr const char* kMethod = "AppDelegate::applicationDidFinishLaunching";
  CallbackScope scope(kMethod, __LINE__);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    session_ =
        RemoteSession::newRemoteSession(MacUtil::getUserAgentName(), RemoteSession::kEphemeral);
    reporter_ = std::make_shared<Reporter>();
    config_ = std::make_shared<Configuration>(session_);
  }
  Installer::setReporter(reporter_);
  Installer::addPoint("AppVersion", MacUtil::getPlistValueForKey("CFBundleVersion"));
  Installer::addPoint("InfoInstallerLaunch", Installer::startTime());

  Installer::setBackgroundMode(config_->background());

  Installer::addPoint("Background", config_->background() ? 1.0 : 0.0);
  Installer::addPoint("SystemTray", config_->systemTray() ? 1.0 : 0.0);
  Installer::addPoint("BackgroundTreatment", config_->bgdTreatment());
  Installer::addPoint("installType",
                      std::string(config_->isFirstInstall() ? "firstInstall" : "update"));
  Installer::addPoint("Stage", std::string(installerStageName(config_->stage())));

  reporter_->overrideTargetForEventIngest(config_->isPlayer()   ? "client"
                                          : config_->isVantry() ? "vantry"
                                                                : "");

  logLine("INFO", kMethod, __LINE__, "Calling reportStartEventWithCallback");
  reporter_->reportStartEventWithCallback([this] {
    logLine("INFO", "AppDelegate::applicationDidFinishLaunching", __LINE__,
            "Both telemetry backends attempted, dispatching continueAfterStartEvent");
    // Queued, so the flow starts after this callback has returned.
    ZVT::gui::dispatchAsyncMain([this] { continueAfterStartEvent(); });
  });
}

bool AppDelegate::applicationShouldTerminate() {
  CallbackScope scope("AppDelegate::applicationShouldTerminate", __LINE__);
  return true;
}

// --- The flow ------------------------------------------------------------------

void AppDelegate::continueAfterStartEvent() {
  constexpr const char* kMethod = "AppDelegate::continueAfterStartEvent";
  logLine("INFO", kMethod, __LINE__, "continueAfterStartEvent - starting");

  if (!acquireSingleInstanceLock()) {
    Installer::addPoint("FailingError", std::string("AnotherInstallerRunning"));
    int kind = kInstallerExitAnotherInstaller;
    if (!config_->background() &&
        Installer::activateOtherRunningInstance(lockHolderPid_, lockFilePath(config_->isVantry())))
      kind = kInstallerExitSuccess;
    Installer::exitApplication(kind, std::nullopt);
  }

  {
    std::shared_ptr<Installer> made = Installer::create(session_, config_);
    std::lock_guard<std::mutex> lock(stateMutex_);
    installer_ = std::move(made);
  }
  if (!installer_) {
    Installer::exitApplication(
        kInstallerExitError,
        InstallerError("ErrorInstallerInitFailure", "Failed to initialize the Installer"));
  }

  if (!config_->isRelaunched()) {
    std::string error;
    const bool started = StatusFileManager::instance(!config_->isVantry()).start(&error);
    Installer::addPoint("startNewStatusFile", started ? 1.0 : 0.0);
    if (!started) {
      logLine("WARNING", kMethod, __LINE__,
              fmt::format("Failed to start the new status file with error: {}. Disabling "
                          "background mode",
                          error));
      config_->setBackground(false);
    }
  }

  installer_->configInstallation();

  if (FFlag::MacInstallerDownloadNewInstaller) {
    std::string newInstallerPath;
    if (installer_->checkRelaunchRequired(&newInstallerPath)) {
      logLine("INFO", kMethod, __LINE__, "Restarting to use the latest Installer");
      releaseSingleInstanceLock();
      installer_->recordStatus(InstallerStatus::InProgress, "Restarting", "restarting");
      const std::vector<std::string>& own = ArgumentDomain::processArguments();
      std::vector<std::string> arguments(own.size() > 1 ? own.begin() + 1 : own.end(), own.end());
      arguments.emplace_back("-restarted");
      if (!installer_->installPath().empty()) {
        arguments.push_back(fmt::format("-{}", "installDir"));
        arguments.push_back(installer_->installPath());
      }
      const std::string executable = MacUtil::bundleExecutablePath(newInstallerPath);
      std::string reason = "the bundle names no executable";
      pf::SpawnOptions options;
      options.newSession = true;
      options.nullStdio = true;
      if (executable.empty() || !pf::spawnDetached(executable, arguments, options, &reason)) {
        logLine("ERROR", kMethod, __LINE__,
                fmt::format("Failed to start the new installer {}: {}", newInstallerPath, reason));
      }
      Installer::exitApplication(kInstallerExitSuccess, std::nullopt);
    }
    installer_->showInstallerDialog();
    installer_->checkDiskSpaceRequirement();
  }

  if (hasInstallerStage(config_->stage(), kInstallerStagePrepare)) {
    installer_->recordStatus(InstallerStatus::InProgress, "Download started", "download_begin");
    installer_->prepare();
  } else if (config_->stage() == kInstallerStageFinalize) {
    installer_->finalize();
  }
}

// --- Single instance ---------------------------------------------------------------

std::string AppDelegate::lockFilePath(bool isVantry) {
  const std::string name =
      fmt::format("com.zorvat.{}.installer.lock", isVantry ? "vantry" : "player");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' &&
      pf::checkPrivateFolder(runtime, /*tighten=*/false) == 0) {
    return installer_paths::withoutTrailingSlashes(runtime) + "/" + name;
  }
  // Never the system's shared temporary folder: anyone could hold the lock
  // there and keep every install from starting.
  std::string root;
  try {
    root = ZVT::FileSystem::getCacheDirectory(true);
  } catch (const std::runtime_error&) {
    root.clear();
  }
  return root.empty() ? std::string() : installer_paths::withoutTrailingSlashes(root) + "/" + name;
}

bool AppDelegate::acquireSingleInstanceLock() {
  constexpr const char* kMethod = "AppDelegate::acquireSingleInstanceLock";
  const std::string path = lockFilePath(config_ && config_->isVantry());
  pf::ScopedFd lockFile =
      path.empty() ? pf::ScopedFd() : pf::openOwnerOnly(path.c_str(), pf::CreateMode::kKeep);
  if (!lockFile) {
    logLine("ERROR", kMethod, __LINE__, "Failed to open single instance lock file.");
    return false;
  }
  // An installer that this program relaunched starts while the run that
  // started it may still be ending and holding the lock: it waits for it a
  // while, where any other run gives up at once.
  const bool relaunched = (config_ && config_->isRelaunched()) || Installer::isFinalizeRetry();
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(relaunched ? kRelaunchedLockWaitMs : 0);
  int rc;
  while ((rc = pf::lockWholeFile(lockFile.get(), /*exclusive=*/true, /*wait=*/false)) != 0 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) {
    logLine("ERROR", kMethod, __LINE__, "Another instance is already running.");
    // The holder's id, as it wrote it once it had the lock.
    char text[32] = {};
    const int64_t got = pf::readSome(lockFile.get(), text, sizeof(text) - 1);
    lockHolderPid_ = 0;
    if (got > 0) {
      const std::string_view digits(text, static_cast<size_t>(got));
      std::from_chars(digits.data(), digits.data() + digits.size(), lockHolderPid_);
    }
    return false;
  }
  // The holder's id, for a later run to bring this one to the front.
  const std::string pid = fmt::format("{}\n", pf::currentProcessId());
  if (pf::setFileLength(lockFile.get(), 0) != 0 ||
      !pf::writeAll(lockFile.get(), pid.data(), pid.size())) {
    logLine("WARNING", kMethod, __LINE__, "Failed to record this process in the lock file.");
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    lockFile_ = std::move(lockFile);
  }
  logLine("INFO", kMethod, __LINE__, "Single instance lock acquired.");
  return true;
}

void AppDelegate::releaseSingleInstanceLock() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!lockFile_) return;
    // No id of a run that no longer holds the lock stays behind.
    pf::setFileLength(lockFile_.get(), 0);
    pf::unlockWholeFile(lockFile_.get());
    lockFile_.reset();
  }
  logLine("INFO", "AppDelegate::releaseSingleInstanceLock", __LINE__,
          "Single instance lock released.");
}

bool Installer::activateOtherRunningInstance(int64_t holderPid, const std::string& lockPath) {
  constexpr const char* kMethod = "Installer::activateOtherRunningInstance";
  const std::string self = pf::currentExecutable();
  // Through a descriptor of that very process, opened before it is
  // checked: a holder that ended and whose id went to another process is
  // refused by the checks or, once ended, never gets the signal. It must
  // run this program and hold the lock itself.
  pf::ProcessHandle process;
  if (holderPid > 0 && holderPid != pf::currentProcessId() && !self.empty())
    process = pf::ProcessHandle::open(holderPid);
  if (process.valid() && pf::processExecutable(holderPid) == self &&
      pf::processHoldsLockOn(holderPid, lockPath) && process.sendSignal(SIGUSR1)) {
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Foregrounding already-running installer instance (pid {})", holderPid));
    return true;
  }
  logLine("WARNING", kMethod, __LINE__,
          fmt::format("No running installer instance holding the lock found to foreground (pid "
                      "{} recorded).",
                      holderPid));
  return false;
}

// --- Termination -------------------------------------------------------------------

void AppDelegate::applicationWillTerminate() {
  constexpr const char* kMethod = "AppDelegate::applicationWillTerminate";
  CallbackScope scope(kMethod, __LINE__);
  // Taken under the lock: a signal's end may run this on its own thread.
  std::shared_ptr<Installer> installer;
  std::shared_ptr<Configuration> config;
  std::shared_ptr<Reporter> reporter;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    installer = installer_;
    config = config_;
    reporter = reporter_;
  }

  if (installer && config && hasInstallerStage(config->stage(), kInstallerStageFinalize) &&
      !installer->zipFilePath().empty()) {
    std::optional<InstallerError> error = InstallerError("ErrorRemoveZip");
    if (!MacUtil::removeZipFile(installer->zipFilePath(), &error)) {
      const std::string message = error ? error->message() : std::string();
      logLine("WARNING", kMethod, __LINE__,
              fmt::format("Cannot delete {}. {}", installer->zipFilePath(), message));
      Installer::addPoint("ErrorRemoveZip", message);
    }
  }
  if (FFlag::MacInstallerEndEventDuration)
    Installer::addPoint("InfoInstallerDuration",
                        MacUtil::currentSecondsSince(Installer::startTime()));
  if (reporter) reporter->reportEndEvent();
  // A session thread's end removes its folder of downloads; the process
  // ends without destroying the sessions. A thread that asked for this end
  // (a failed download's callback quits the run) waits on the main queue
  // and can never end: it is not waited for, its folder goes at once.
  RemoteSession::endAllForExit(
      kSessionEndWaitMs, [](std::thread::id thread) { return ZVT::gui::waitsOnMainQueue(thread); });
  // Last: another run starts only once this one's sessions are done with
  // the data folder.
  releaseSingleInstanceLock();
  MacUtil::setLogFileHandle(nullptr);
}

void AppDelegate::endOnSignal(int signo) {
  // The first signal decides; another one while the run ends changes
  // nothing.
  int none = 0;
  if (!endingSignal_.compare_exchange_strong(none, signo)) return;
  logLine("WARNING", "AppDelegate::endOnSignal", __LINE__,
          fmt::format("Received signal {}, ending the run.", signo));
  Installer::setEndingSignal(signo);
  // A request the main thread waits for ends now, cancelled; a download's
  // end quits the run from its session's thread.
  RemoteSession::cancelAllForExit();
  ZVT::gui::dispatchAsyncMain([this] { terminate(kInstallerExitCancelled); });
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSignalEndGraceMs);
  while (!terminating_.load() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (terminating_.load()) return;
  logLine("WARNING", "AppDelegate::endOnSignal", __LINE__,
          "The main thread did not get to the end: ending the run from the signal's thread.");
  terminate(kInstallerExitCancelled);
}

void AppDelegate::terminate(int kind) {
  // One end: a second thread that gets here (the signal watch's, or the
  // main thread after it) waits for the first to end the process.
  if (terminating_.exchange(true)) {
    if (std::this_thread::get_id() != terminatingThread_.load())
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } else {
    terminatingThread_.store(std::this_thread::get_id());
  }
  if (const int signo = endingSignal_.load(); signo != 0) {
    Installer::addPoint("InfoInstallerSignal", static_cast<double>(signo));
    logLine("WARNING", "AppDelegate::terminate", __LINE__,
            fmt::format("Installation ended by signal {}.", signo));
    kind = 128 + signo;
  }
  std::shared_ptr<Installer> installer;
  bool locked = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    installer = installer_;
    locked = lockFile_.valid();
  }
  // No status line and no bundle replacement after this; only a run that
  // took the lock owns the status file, and one ended by a signal leaves
  // its outcome there.
  if (installer)
    installer->endRun(kBundleReplacementWaitMs,
                      /*recordLast=*/endingSignal_.load() != 0 && locked);
  if (applicationShouldTerminate()) applicationWillTerminate();
  std::fflush(nullptr);
  // No static destructors: a session's thread may still wait in a hop to
  // the main queue, and the statics it uses must stay.
  std::_Exit(kind & 0xff);
}

// --- Entry -------------------------------------------------------------------------

int installerMain(int argc, char** argv, char** envp) {
  ZVT::gui::markMainThread();
  // Another installer's request to come to the front; watched before
  // anything else, since the signal's default action ends the process.
  ZVT::gui::watchSignal(SIGUSR1, [] {
    if (InstallerView* view = CustomUI::view()) view->presentProgressPanel();
  });
  ZVT::runDynamicInitializers(argc, argv, envp);
  const bool toStandardError = ZVT::removeArgumentsWithPrefix(argc, argv, "-stderr") != nullptr;
  ArgumentDomain::setProcessArguments(argc, argv);
  if (!toStandardError) {
    MacUtil::setLogFileHandle(MacUtil::redirectNSLogToDir(ZVT::FileSystem::getLogsDirectory()));
  }
  logLine("INFO", "main", __LINE__, "Starting");

  static std::unique_ptr<InstallerView> view = makeInstallerView();
  CustomUI::setView(view.get());
  static AppDelegate delegate;
  Installer::setTerminationHandler([](int kind) { delegate.terminate(kind); });
  // Watched once the view is made (a terminal's view takes Ctrl-C for
  // itself): both end the run through its terminate path, whatever the
  // main thread waits for.
  for (const int signo : {SIGTERM, SIGINT})
    ZVT::gui::watchSignalOnOwnThread(signo, [signo] { delegate.endOnSignal(signo); });
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  ZVT::gui::runMainLoop();
  return 0;
}
