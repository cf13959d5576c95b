// The download and the installation: the client archive's download (in the
// foreground or resumable in the background session) with its fallback
// deploy paths, the archive's signature check and unpacking, and the
// finalize stage that closes running clients, moves the bundle into place,
// adds the launcher entry, runs the development environment's check and
// hands over to the launch.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/global_state.h"
#include "base/runtime/main_bundle.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/deploy_paths.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/installer_stage.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "installer/platform_error.h"
#include "installer/reporter.h"
#include "platform/files/file_tree.h"
#include "platform/gui/main_queue.h"
#include "platform/process/pidfd.h"
#include "platform/process/process_info.h"
#include "platform/process/process_spawn.h"
#include "platform/process/system_info.h"
#include "platform/process/user_processes.h"
#include "telemetry/events.h"

namespace {

// Whether the deploy path in use holds arm64 builds. Every build has a
// path of its own here (the x86_64 one too), so a non-empty path alone
// says nothing of the processor: the table's entry for it does.
bool isArmDeployPath(const DeployPathExtensionTable& table, const std::string& extension,
                     bool qarvo) {
  const std::vector<DeployPathExtensionTable::Entry>* entries =
      table.entriesFor(qarvo ? kDeployGroupHxn : kDeployGroupGlobal);
  if (entries == nullptr || extension.empty()) return false;
  const int32_t arm = deployArchitectureFromName("arm64");
  for (const DeployPathExtensionTable::Entry& entry : *entries)
    if (entry.arch == arm && entry.pathExtension == extension) return true;
  return false;
}

namespace pf = ZVT::platform;
namespace Telemetry = ZVT::Telemetry;

// The foreground download's description.
constexpr char kForegroundDownloadDescription[] = "Downloading the latest ZorvatPlayer";
// The player's archive holds its bundle under this name, whatever the
// installed bundle is called.
constexpr char kPlayerArchiveBundleName[] = "ZorvatPlayer.app";
constexpr char kPlayerMenuBarIdentifier[] = "com.zorvat.ZorvatPlayer.MenuBar";
// Progress totals below this many bytes are no real archive (or unknown).
constexpr int64_t kMinimumProgressBytes = 500;
// The download fills the bar up to here; finalize adds the rest.
constexpr double kDownloadProgressShare = 90;
constexpr double kMovedProgress = 95;
constexpr double kCheckedProgress = 99;
// The signature lies beside the archive under the archive's name with this
// ending, and is fetched with the version fetch's time-out per attempt.
constexpr char kSignatureSuffix[] = ".sig";
constexpr double kSignatureFetchTimeoutSeconds = 15;
constexpr int kSignatureFetchCachePolicy = 1;
// The development environment's check runs on the main thread while the
// panel waits: one that hangs is killed after this long, and the install
// goes on as after any failed check.
constexpr int kInternalCheckTimeoutMs = 5 * 60 * 1000;

// Both events of this stage use the configuration "default": event ingest
// and points, as the reporter's own events.
constexpr uint32_t kDefaultBackends = Telemetry::EventIngest | Telemetry::Points;
const Telemetry::EventConfig<kDefaultBackends> kInvalidDownloadPathEvent{
    {"InstallerInvalidDownloadPath", "default", nullptr}};
const Telemetry::EventConfig<kDefaultBackends> kClientInstallInfoEvent{
    {"InstallerClientInstallInfo", "default", nullptr}};

double secondsSinceStart() { return MacUtil::currentSecondsSince(Installer::startTime()); }

// Runs `work` with the view on the main queue, later; nothing without a
// view.
void onViewLater(std::function<void(InstallerView&)> work) {
  ZVT::gui::dispatchAsyncMain([work = std::move(work)] {
    if (InstallerView* view = CustomUI::view()) work(*view);
  });
}

void setProgressLater(double percent) {
  onViewLater([percent](InstallerView& view) { view.setProgress(percent); });
}

// One of this stage's events: the product as "installer" and as the
// event's target, the system's fields, `field` and the channel.
void sendInstallerEvent(const Telemetry::EventConfig<kDefaultBackends>& config, bool isVantry,
                        const char* field, const std::string& value) {
  const std::string_view installer = isVantry ? "vantry" : "player";
  Telemetry::ZorvatTelemetryEvent event(config);
  event.addField("installer", installer);
  event.setEventTarget(installer);
  event.addOsFields();
  event.addArchitectureFields();
  event.addField(field, std::string_view(value));
  event.addField("channel", std::string_view(ZVT::GlobalState::getChannelAsSet()));
  event.send();
}

std::string requestUrl(const SessionTaskPtr& task) {
  const std::shared_ptr<const UrlRequest> request = task ? task->currentRequest() : nullptr;
  return request ? request->url() : std::string();
}

// The running processes of this user whose program is the application of
// a bundle with that identifier.
std::vector<int64_t> runningApplicationsWithBundleIdentifier(const std::string& identifier) {
  std::vector<int64_t> found;
  for (const int64_t pid : pf::processesOfCurrentUser(/*excludeSelf=*/false)) {
    const std::string executable = pf::processExecutable(pid);
    if (executable.empty()) continue;
    const ZVT::MainBundle bundle = ZVT::MainBundle::forExecutable(executable);
    // Only the bundle's application counts: a helper inside the bundle
    // (its crash handler, say) is not the client.
    if (bundle.inBundle() && bundle.identifier == identifier &&
        bundle.applicationPath() == executable)
      found.push_back(pid);
  }
  return found;
}

}  // namespace

// --- Prepare ---------------------------------------------------------------------

void Installer::prepare() {
  isCancelChecked_ = std::make_shared<std::binary_semaphore>(1);
  isCancelled_.store(false);
  std::optional<InstallerError> error = InstallerError("ErrorRemoveZip");
  if (!MacUtil::removeZipFile(zipFilePath_, &error)) quit(kInstallerExitError, error);
  downloadArtifacts();
}

bool Installer::downloadsInBackground() const {
  return config_->isProgressiveDownloadTreatment() && FFlag::MacInstallerProgressiveDownload.get();
}

void Installer::downloadArtifacts() {
  constexpr const char* kMethod = "Installer::downloadArtifacts";
  addPoint("isProgressiveDownloadTreatment", config_->isProgressiveDownloadTreatment() ? 1.0 : 0.0);
  isProgressiveDownload_ = downloadsInBackground();
  const std::string url = downloadUrl();
  const uint64_t generation = nextDownloadGeneration();

  if (isProgressiveDownload_) {
    addPoint("isProgressiveDownload", 1.0);
    const std::shared_ptr<UrlSession> background = defaultSession_->getBackgroundSession();
    const std::vector<SessionTaskPtr> tasks =
        background ? background->tasks() : std::vector<SessionTaskPtr>();
    logLine("INFO", kMethod, __LINE__, fmt::format("Found {} active tasks:", tasks.size()));
    bool reused = false;
    for (const SessionTaskPtr& task : tasks) {
      if (task->taskDescription() == verGuid_) {
        // The download of this very version goes on; it is the one a
        // cancel stops.
        setDownloadTask(task, generation);
        reused = true;
        break;
      }
      task->cancel();
    }
    if (!reused)
      setDownloadTask(defaultSession_->startDownloadInBackground(url, verGuid_), generation);
  } else {
    addPoint("isProgressiveDownload", 0.0);
    setDownloadTask(defaultSession_->startDownload(url, kForegroundDownloadDescription),
                    generation);
  }
  addPoint("InfoDownloadStart", secondsSinceStart());
}

// --- Session callbacks -------------------------------------------------------------

void Installer::didWrite(int64_t /*bytesWritten*/, int64_t totalBytesWritten,
                         int64_t totalBytesExpectedToWrite,
                         const SessionTaskPtr& /*downloadTask*/) {
  if (totalBytesExpectedToWrite < kMinimumProgressBytes) return;
  const double progress = static_cast<double>(totalBytesWritten) * kDownloadProgressShare /
                          static_cast<double>(totalBytesExpectedToWrite);
  // Every write of the transfer comes here; the main queue hears only of
  // those that move the bar.
  const auto tenths = static_cast<int64_t>(progress * 10);
  if (lastProgressTenths_.exchange(tenths) == tenths) return;
  setProgressLater(progress);
}

void Installer::didReceiveIPAddress(const std::string& address, const SessionTaskPtr& task) {
  if (address.empty() || requestUrl(task) != config_->flagUrlUsed()) return;
  addPoint("InfoFlagFetchIP", address);
}

void Installer::didHaveError(const PlatformError& error, const SessionTaskPtr& task) {
  if (task) RemoteRequest::logError(error, *task, /*verbose=*/true);
  // A background download of another version is a leftover that the task
  // walk cancelled: its end is no failure of this run, as its finished
  // download would be no archive of it.
  if (isProgressiveDownload_ && task && task->taskDescription() != verGuid_) return;
  if (isCancelled_.load()) quit(kInstallerExitCancelled);
  if (retryDownloadWithFallbackDeployPath(error)) return;
  quit(kInstallerExitError, InstallerError("ErrorDownloadFailure", MacUtil::getErrorInfo(&error),
                                           {{"ErrorDownloadFailureUrl", downloadUrl()},
                                            {"ErrorCode", fmt::format("{}", error.code())},
                                            {"Domain", error.domain()}}));
}

bool Installer::retryDownloadWithFallbackDeployPath(const PlatformError& error) {
  // The session reports a 403 answer to a download this way: the CDN
  // refuses that deploy path, so another one may hold the archive.
  if (error.code() != UrlErrorCode::kBadUrl) return false;
  const std::vector<std::string> extensions = deployPathExtensions();
  sendInstallerEvent(kInvalidDownloadPathEvent, isVantry(), "extensionPath",
                     extensions.empty() ? std::string("empty") : extensions.front());
  if (extensions.size() <= 1) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deployPathExtensions_.empty()) deployPathExtensions_.erase(deployPathExtensions_.begin());
  }
  logLine("INFO", "Installer::retryDownloadWithFallbackDeployPath", __LINE__,
          "Downloading with alternate deploy path extension");
  const std::string url = getTargetDownloadUrl();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadUrl_ = url;
  }
  downloadArtifacts();
  return true;
}

void Installer::didFinishDownloadingTo(const std::string& location,
                                       const SessionTaskPtr& downloadTask) {
  constexpr const char* kMethod = "Installer::didFinishDownloadingTo";
  // A background download of another version is an earlier run's leftover.
  if (isProgressiveDownload_ && downloadTask && downloadTask->taskDescription() != verGuid_) return;
  addPoint("InfoDownloadSuccess", secondsSinceStart());
  const std::string archiveUrl = requestUrl(downloadTask);
  logLine("INFO", kMethod, __LINE__, fmt::format("Downloaded from {} to {}", archiveUrl, location));

  if (const int rc = pf::moveTree(location, zipFilePath_); rc != 0) {
    const PlatformError moveError = PlatformError::fromFileErrno(rc, location);
    const std::string message = MacUtil::getErrorInfo(&moveError);
    logLine("ERROR", kMethod, __LINE__, message);
    quit(kInstallerExitError, InstallerError("ErrorMovingAppFromNetworkToTemp", message,
                                             {{"MoveFromPath", location},
                                              {"MoveToPath", zipFilePath_},
                                              {"ErrorCode", fmt::format("{}", moveError.code())},
                                              {"Domain", moveError.domain()}}));
  }
  logLine("INFO", kMethod, __LINE__, fmt::format("Moved {} to {}", location, zipFilePath_));

  // Nothing downloaded is read, unpacked or run before its signature holds.
  std::optional<InstallerError> signatureError;
  if (!verifyDownloadedArchive(zipFilePath_, archiveUrl.empty() ? downloadUrl() : archiveUrl,
                               &signatureError))
    quit(kInstallerExitError, signatureError);

  if (isProgressiveDownload_) {
    std::optional<InstallerError> quarantineError;
    if (!MacUtil::removeQuarantineAttributeFromFile(zipFilePath_, &quarantineError))
      quit(kInstallerExitError,
           quarantineError ? quarantineError : InstallerError("ErrorRemoveQuarantine"));
  }

  // Waits for an open cancel dialog's answer, and keeps the semaphore for
  // good: from here on the install can no longer be cancelled.
  if (isCancelChecked_) isCancelChecked_->acquire();
  if (isCancelled_.load()) quit(kInstallerExitCancelled);

  std::optional<InstallerError> unzipError;
  const std::string archiveBundleName = isPlayer() ? kPlayerArchiveBundleName : clientBundleName_;
  if (!MacUtil::unzipFile(zipFilePath_, unzipFolder_, archiveBundleName, &unzipError)) {
    if (!unzipError) unzipError.emplace("ErrorUnzipFailure");
    unzipError->setMetadataValue("ZipFilePath", zipFilePath_);
    unzipError->setMetadataValue("UnzipFolder", unzipFolder_);
    quit(kInstallerExitError, unzipError);
  }

  recordStatus(InstallerStatus::InProgress, "Unzip Finished", "unzip_complete");
  const std::string downloaded = fmt::format("{} {}", verGuid_, config_->getZorvatChannel());
  if (hasInstallerStage(config_->stage(), kInstallerStageFinalize)) {
    recordStatus(InstallerStatus::InProgress, downloaded, "download_complete");
    finalize();
    return;
  }
  // A prepare-only run leaves the unpacked bundle for the finalize run.
  recordStatus(InstallerStatus::Success, downloaded, "download_complete");
  exitApplication(kInstallerExitSuccess, std::nullopt);
}

bool Installer::verifyDownloadedArchive(const std::string& archivePath,
                                        const std::string& archiveUrl,
                                        std::optional<InstallerError>* error) {
  constexpr const char* kMethod = "Installer::verifyDownloadedArchive";
  const std::string signatureUrl = archiveUrl + kSignatureSuffix;
  auto refuse = [&](const std::string& message) {
    logLine("ERROR", kMethod, __LINE__, message);
    // No "Domain": whatever went wrong, the user sees the generic panel.
    if (error)
      error->emplace(
          "ErrorArchiveSignature", message,
          InstallerDictionary{{"ZipFilePath", archivePath}, {"SignatureUrl", signatureUrl}});
    return false;
  };

  // A session of its own: the client's archive is checked on the default
  // session's thread, where that session's synchronous requests would wait
  // on themselves (the self-update is checked on the main thread).
  const std::shared_ptr<UrlRequest> request = RemoteSession::buildFetchRequest(
      signatureUrl, kSignatureFetchCachePolicy, kSignatureFetchTimeoutSeconds, std::nullopt,
      std::nullopt, {});
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<PlatformError> fetchError;
  const std::string signature = sideSession()->synchronousRequest(request, &response, &fetchError);
  if (fetchError) {
    return refuse(fmt::format("Failed to fetch the archive's signature from {}: {}", signatureUrl,
                              MacUtil::getErrorInfo(&*fetchError)));
  }
  if (!response || !isSuccessStatus(response->statusCode)) {
    return refuse(fmt::format("The archive's signature {} was answered with status {}",
                              signatureUrl, response ? response->statusCode : 0));
  }
  // The signature binds the version the archive is published under: one
  // of another version, served under this one's name, is refused here.
  std::optional<InstallerError> verifyError;
  if (!MacUtil::verifyArchiveSignature(archivePath, verGuid_, signature, &verifyError))
    return refuse(verifyError
                      ? verifyError->message()
                      : fmt::format("Archive {} does not match its signature for version {}",
                                    archivePath, verGuid_));
  return true;
}

// --- Finalize ------------------------------------------------------------------------

void Installer::finalize() {
  constexpr const char* kMethod = "Installer::finalize";
  onViewLater([](InstallerView& view) { view.setCancelButtonHidden(true); });
  if (isStagedFinalize()) onViewLater([](InstallerView& view) { view.setIndeterminate(true); });

  if (!config_->background()) {
    if (ZVT::gui::onMainThread())
      closeRunningClients();
    else
      ZVT::gui::dispatchSyncMain([this] { closeRunningClients(); });
  }

  const std::string unpackedBundle = installer_paths::joinPath(
      unzipFolder_, isPlayer() ? kPlayerArchiveBundleName : clientBundleName_);
  std::optional<InstallerError> moveError;
  // A run that is ending leaves the installed bundle as it is.
  if (!beginBundleReplacement()) quit(kInstallerExitCancelled);
  const bool moved =
      MacUtil::moveItemAtPath(unpackedBundle, installPath_, clientBundleName_, &moveError);
  endBundleReplacement(moved);
  if (moved) {
    setProgressLater(kMovedProgress);
    // The launcher entry and the check run on the main thread, as closing
    // the clients does; the finalize waits for them.
    ZVT::gui::dispatchSyncMain([this] {
      if (config_->isFirstInstall() && !MacUtil::isAppInDock(clientBundlePath_))
        addClientAppIconToDock();
      if (isVantry()) {
        addPoint("InfoLaunchInternalCheck", secondsSinceStart());
        launchInternalCheck();
      }
    });
    setProgressLater(kCheckedProgress);
    addPoint("InfoInstallerSuccess", secondsSinceStart());
    const std::vector<std::string> extensions = deployPathExtensions();
    DeployPathExtensionTable table;
    addBundleDeployPaths(table);
    const bool armBinaries =
        !extensions.empty() && isArmDeployPath(table, extensions.front(), config_->isQarvo());
    sendInstallerEvent(kClientInstallInfoEvent, isVantry(), "client_binaries",
                       armBinaries ? "arm64" : "intel");
    ZVT::gui::dispatchAsyncMain([self = shared_from_this()] { self->handleInstallSuccess(); });
    return;
  }

  if (!moveError) moveError.emplace("ErrorMovingApp");
  moveError->setMetadataValue("ZipFilePath", zipFilePath_);
  moveError->setMetadataValue("UnzipFolder", unzipFolder_);
  moveError->setMetadataValue("InstallPath", installPath_);
  logLine(
      "ERROR", kMethod, __LINE__,
      fmt::format("Finalize failed — pre-extracted bundle not found: {}", moveError->message()));
  recordStatus(InstallerStatus::Failed, "Finalize failed: bundle not found", "install_error");

  if (installer_paths::itemExists(clientBundlePath_)) {
    std::vector<std::string> arguments{"-isInstallerLaunch", "true"};
    const std::string protocol = config_->getCommandLineArgFor("protocolString");
    if (!protocol.empty()) {
      arguments.emplace_back("-protocolString");
      arguments.push_back(protocol);
    }
    launchClientApp(arguments);
    exitApplication(kInstallerExitSuccess, std::nullopt);
  }

  // A relaunched run whose finalize fails again reports the failure instead
  // of relaunching once more: a move that keeps failing would otherwise
  // start installers without end.
  if (isFinalizeRetry()) {
    logLine("ERROR", kMethod, __LINE__,
            "Finalize failed again in the relaunched installer; not relaunching.");
    quit(kInstallerExitError, moveError);
  }
  logLine("ERROR", kMethod, __LINE__,
          "Finalize failed and no existing client found; relaunching installer for full install.");
  pf::SpawnOptions options;
  options.extraEnvironment.push_back(fmt::format("{}=1", kFinalizeRetryVariable));
  options.newSession = true;
  options.nullStdio = true;
  const std::string executable = pf::currentExecutable();
  std::string reason = "the installer's own program is unknown";
  if (executable.empty() || !pf::spawnDetached(executable, {}, options, &reason)) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Failed to relaunch the installer {}: {}", executable, reason));
    quit(kInstallerExitError, moveError);
  }
  exitApplication(kInstallerExitSuccess, std::nullopt);
}

int Installer::closeRunningClients() {
  const int64_t self = pf::currentProcessId();
  if (FFlag::MacInstallerTerminateMenuBarHelper.get() && isPlayer())
    terminateRunningAppsWithBundleIdentifier(kPlayerMenuBarIdentifier, self);
  terminateRunningAppsWithBundleIdentifier(clientIdentifier_, self);
  return 0;
}

void Installer::terminateRunningAppsWithBundleIdentifier(const std::string& bundleIdentifier,
                                                         int64_t excludingProcessIdentifier) {
  constexpr const char* kMethod = "Installer::terminateRunningAppsWithBundleIdentifier";
  logLine("INFO", kMethod, __LINE__,
          fmt::format("Terminating apps with bundleId {}, excluding pid {}", bundleIdentifier,
                      excludingProcessIdentifier));
  const int retryWaitMs = std::max(0, FInt::MacInstallerRetryTerminateCheckMS.get());
  const int forceWaitMs = std::max(0, FInt::MacInstallerForceTerminateTimeoutMS.get());
  for (const int64_t pid : runningApplicationsWithBundleIdentifier(bundleIdentifier)) {
    if (pid == excludingProcessIdentifier) continue;
    // Signals go through a descriptor of the process itself, so a pid that
    // ended and was given to another program is never signalled.
    pf::ProcessHandle app = pf::ProcessHandle::open(pid);
    if (!app.valid()) continue;
    logLine("INFO", kMethod, __LINE__, fmt::format("Terminating app with pid {}", pid));
    app.sendSignal(SIGTERM);
    if (app.waitExited(retryWaitMs)) continue;
    logLine("WARNING", kMethod, __LINE__, "Could not terminate running client. Force terminating.");
    app.sendSignal(SIGKILL);
    if (app.waitExited(forceWaitMs)) continue;
    logLine("WARNING", kMethod, __LINE__,
            "Could not force terminate running client. Continuing anyway.");
  }
}

void Installer::addClientAppIconToDock() {
  MacUtil::sendEventToAppleScript(MacUtil::bundleNameFromIdentifier(MacUtil::bundleIdentifier()),
                                  "add_icon_to_dock", {clientBundlePath_});
}

void Installer::launchInternalCheck() {
  const std::string checker =
      fmt::format("{}/Contents/MacOS/{}", clientBundlePath_, checkerBundleName_);
  // The bundle of a path inside its Contents folder is the checker itself.
  const std::string executable =
      ZVT::MainBundle::forExecutable(checker + "/Contents/Info.plist").applicationPath();
  const std::vector<std::string> arguments{"-check", "true", "-updateUI", "false"};
  pf::SpawnOptions options;
  options.newSession = true;
  options.nullStdio = true;
  std::string reason;
  const int status = executable.empty() ? -1
                                        : pf::runToExit(executable, arguments, options, &reason,
                                                        kInternalCheckTimeoutMs);
  if (status == 0) return;
  if (!reason.empty())
    logLine("WARNING", "Installer::launchInternalCheck", __LINE__,
            fmt::format("The check {} failed: {}", executable, reason));
  std::string joined;
  for (const std::string& argument : arguments) joined += argument;
  logLine("ERROR", "Installer::launchInternalCheck", __LINE__,
          fmt::format("Failed to run check {} {}. task exit code {}",
                      executable.empty() ? checker : executable, joined, status));
}
