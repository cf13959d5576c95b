// What a run does before the download: the client's identity, the
// settings, the system checks, the install path, the version, the download
// URL, the disk space, the progress panel and the installer's own update.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/log_manager.h"
#include "base/runtime/global_state.h"
#include "base/runtime/main_bundle.h"
#include "base/runtime/system_util.h"
#include "base/runtime/url.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/deploy_paths.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "installer/platform_error.h"
#include "installer/reporter.h"
#include "installer/service_url_builder.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/gui/main_queue.h"

namespace pf = ZVT::platform;

namespace {

// The version fetch's time-out per attempt and the cache policy of the
// service requests (ignore local data).
constexpr double kVersionFetchTimeoutSeconds = 15;
constexpr int kReloadIgnoringLocalCacheData = 1;

// Both the unzip folder and the temp folder are joined to workingFolder(): the first takes the
// client's bundle, the second the installer's own update. The third name is the cache that
// checkDiskSpaceRequirement may empty to gain room.
constexpr const char* kUnzippedBundleFolder = "UnzippedBundle";
constexpr const char* kTempFolder = "Temp";
constexpr const char* kContentCacheFolder = "zvt-storage";

// The panel's colours: the player's blue, Vantry's black, the bar's white
// fill on a dark slate (the shade of the components 48, 50, 59 out of 255).
constexpr InstallerColor kPlayerPanelColor{0.2, 95.0 / 255.0, 1.0, 1.0};
constexpr InstallerColor kVantryPanelColor{0, 0, 0, 1};
constexpr InstallerColor kProgressFillColor{1, 1, 1, 1};
constexpr InstallerColor kProgressBackgroundColor{48.0 / 255.0, 50.0 / 255.0, 59.0 / 255.0, 1.0};

// A decimal megabyte, used for the figures sent to telemetry. The disk space comparison itself
// stays in bytes, so this value never decides whether a run goes on.
constexpr double kBytesPerMB = 1000.0 * 1000.0;

// The path without its last component, as a path's parent reads: "/a/b/"
// gives "/a", "/a" gives "/", "a" gives "".
std::string withoutLastComponent(std::string path) {
  path = installer_paths::withoutTrailingSlashes(std::move(path));
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder made 0700 when missing, and tightened to it when it was
// there: what is unpacked into it must be no other user's to change.
void makePrivate(const char* method, const std::string& folder) {
  // The permission check runs only after the folders could be made, so rc holds the first failure
  // of the two steps.
  int rc = pf::makePrivateFolders(folder);
  if (rc == 0) rc = pf::checkPrivateFolder(folder.c_str(), /*tighten=*/true);
  // A failure is only logged and the caller goes on. Code that needs the folder must therefore
  // handle its own errors when it writes there.
  if (rc != 0) {
    const PlatformError error = PlatformError::fromFileErrno(rc, folder);
    logLine("WARNING", method, __LINE__,
            fmt::format("Cannot make the private folder {}: {}", folder,
                        MacUtil::getErrorInfo(&error)));
  }
}

}  // namespace

// The steps build on each other: identity, settings, system checks, install path, working paths,
// version, then URL. A step moved up may read a member or flag that is not filled yet. None of the
// quit calls in here is followed by a return, so the steps after them count on quit to end the
// run.
void Installer::configInstallation() {
  constexpr const char* kMethod = "Installer::configInstallation";
  ZVT::Analytics::updateSessionStart(ZVT::Log::getLogFileId());

  // A missing key becomes an empty string, which the error message below reports as NONE.
  clientIdentifier_ = config_->plistValue("TargetBundleIdentifier").value_or(std::string());
  if (!isPlayer() && !isVantry()) {
    const std::string message =
        fmt::format("Invalid {}: {}", "TargetBundleIdentifier",
                    clientIdentifier_.empty() ? std::string("NONE") : clientIdentifier_);
    logLine("ERROR", kMethod, __LINE__, message);
    quit(kInstallerExitError, InstallerError("InvalidBundleIdentifier", message));
  }
  clientName_ = MacUtil::bundleNameFromIdentifier(clientIdentifier_);
  setProductIdentity();

  // This must come before the first FInt or FFlag read below, because the thresholds and switches
  // are taken from the fetched settings.
  fetchSettings();

  const int32_t major = FInt::DeprecatedOSXMajorVersion.get();
  // The major number is shared by both products; only the minor one has a separate flag for
  // Vantry.
  const int32_t minor = isVantry() ? FInt::VantryInstallerDeprecatedOSXMinorVersion.get()
                                   : FInt::DeprecatedOSXMinorVersion.get();
  logLine("INFO", kMethod, __LINE__,
          fmt::format("Check whether MacOS version is greater than {}.{}", major, minor));
  // The same error name is used for both products, but Vantry leaves with its own exit code, so a
  // caller can tell an unsuitable machine from other failures.
  if (!MacUtil::isOSVersionGreaterThan(major, minor)) {
    const InstallerError error("ErrorDeprecatedMacOSVersion");
    if (isVantry()) {
      logLine("ERROR", kMethod, __LINE__,
              "User's device OS is not supported to run Vantry Installer");
      quit(kInstallerExitBelowMinimumRequirements, error);
    }
    quit(kInstallerExitError, error);
  }

  if (isVantry()) {
    const int32_t minimumMB = FInt::MininumRequiredMemoryInMB.get();
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Check whether device has more than {} MB memory", minimumMB));
    // The unit is a setting and is divided out twice, which turns bytes into megabytes: with a
    // unit of 1024, 8589934592 bytes give 8192. The cast to double comes first, so the fraction is
    // kept and unit * unit is never computed as an integer.
    const int32_t unit = FInt::BytesConversionUnit.get();
    const double memoryMB =
        static_cast<double>(ZVT::SystemUtil::getTotalPhysicalMemoryBytes()) / unit / unit;
    logLine(
        "INFO", kMethod, __LINE__,
        fmt::format("Use has {:f} total memory in MB with conversion unit of {}", memoryMB, unit));
    // A machine with exactly the minimum passes; only less than that ends the run.
    if (memoryMB < minimumMB) {
      logLine("ERROR", kMethod, __LINE__,
              "User's device has insufficient RAM memory to install Vantry");
      quit(kInstallerExitBelowMinimumRequirements, InstallerError("ErrorInsufficientRAM"));
    }
  }

  // Shared by a first install and a relaunched installer, so that both pick the same default
  // folder for the same kind of user.
  auto firstInstallPath = [this] {
    return config_->isAdminUser() ? Configuration::systemApplicationsFolder()
                                  : Configuration::userApplicationsFolder();
  };
  if (config_->isFirstInstall()) {
    installPath_ = firstInstallPath();
  } else {
    // For a run that is not a first install the order of preference is the installDir argument,
    // then the default folder when relaunched, then the place this installer runs from.
    const std::string installDir = config_->getCommandLineArgFor("installDir");
    if (!installDir.empty()) {
      installPath_ = installDir;
    } else if (config_->isRelaunched()) {
      // A relaunched installer was unpacked into a temporary folder by checkRelaunchRequired, so
      // its own location does not lead to an installed client.
      installPath_ = firstInstallPath();
    } else {
      // An installer inside an installed client's Contents/MacOS: the
      // folder that holds that client.
      std::string path = ZVT::MainBundle::get().bundlePath;
      // Four steps up from the installer's bundle: "/Applications/P.app/Contents/MacOS/I.app"
      // becomes ".../Contents/MacOS", ".../Contents", "/Applications/P.app" and at last
      // "/Applications".
      for (int i = 0; i < 4; ++i) path = withoutLastComponent(path);
      installPath_ = path;
    }
    // Checked before anything is downloaded, so a folder that cannot be written to ends the run
    // early. The result is an errno value, and it goes into the metadata together with the POSIX
    // domain that gives it its meaning.
    if (const int rc = MacUtil::checkWriteAccess(installPath_); rc != 0) {
      const std::string message = fmt::format("No write access to {}: {}", installPath_,
                                              PlatformError::fromErrno(rc).localizedDescription());
      quit(kInstallerExitError, InstallerError("ErrorNoWriteAccess", message,
                                               {{"InstallPath", installPath_},
                                                {"ErrorCode", fmt::format("{}", rc)},
                                                {"Domain", std::string(kPosixErrorDomain)}}));
    }
  }

  // The archive and the unpacked bundle stay in the working folder, while clientBundlePath_ lies
  // in the install folder and so needs installPath_ to be settled first.
  const std::string working = workingFolder();
  zipFilePath_ = working + "/" + zipFileName_;
  unzipFolder_ = working + "/" + kUnzippedBundleFolder;
  makePrivate(kMethod, unzipFolder_);
  clientBundlePath_ = fmt::format("{}/{}", installPath_, clientBundleName_);

  // The panel goes up before the version request, which blocks this method until it is answered or
  // fails.
  if (!FFlag::MacInstallerDownloadNewInstaller && !config_->background()) showInstallerDialog();

  // An identifier from the command line replaces the version request altogether. Only verGuid_ is
  // set on this path; version_ is left as it was, which matters to the comparison in
  // checkRelaunchRequired.
  if (config_->arguments().value("VersionGuid")) {
    verGuid_ = config_->getCommandLineArgFor("VersionGuid");
    // The argument is held to the same test as a fetched identifier, because getTargetDownloadUrl
    // puts it into the URL unencoded. The message shows it encoded for the same reason as in
    // fetchVersionInfo.
    if (!isVersionIdentifier(verGuid_)) {
      const std::string message =
          fmt::format("VersionGuid {} from the command line is not a version identifier",
                      ZVT::Url::encodeQueryComponent(verGuid_));
      logLine("ERROR", kMethod, __LINE__, message);
      quit(kInstallerExitError, InstallerError("ErrorFetchVersionInfo", message));
    }
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Agent {} will install {} using Version Guid from commandline: {}. Note "
                        "that it may not be compatible with channel {}",
                        MacUtil::getUserAgentName(), clientIdentifier_, verGuid_,
                        ZVT::GlobalState::getChannel()));
  } else {
    fetchVersionInfo();
  }
  addPoint("VersionGuid", verGuid_);

  // Must run before the URL is built, since buildChannelUrl reads the extensions stored here.
  initDeployPathExtensions();
  // Built before the lock below is taken: buildChannelUrl locks mutex_ itself, and a std::mutex
  // locked twice by one thread would deadlock.
  const std::string url = getTargetDownloadUrl();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadUrl_ = url;
  }

  logLine("INFO", kMethod, __LINE__,
          fmt::format("agent '{}' will connect server {}, download {} archive {}, install to "
                      "path {}",
                      MacUtil::getUserAgentName(), config_->baseServer(), clientIdentifier_,
                      zipFilePath_, installPath_));

  // With the self-update on, the delegate checks it first and then runs
  // the panel and this check itself.
  if (!FFlag::MacInstallerDownloadNewInstaller) checkDiskSpaceRequirement();
}

// Fills a new flags object from the settings service, and marks the flags as loaded only when that
// succeeded. A failure ends the run with the URL, the error's code and its domain in the metadata.
void Installer::fetchSettings() {
  setFlags(std::make_unique<InstallerFlags>());
  // Qarvo configurations ask for a group of their own, named by the suffix: a settingGroup_ of "G"
  // becomes "GHXN".
  const std::string group = settingGroup_ + (config_->isQarvo() ? "HXN" : "");
  std::string urlUsed;
  std::optional<PlatformError> error;
  if (!config_->fetchZorvatFlags(*flags_, group, &urlUsed, &error)) {
    // The object from the failed fetch is dropped before the error is reported, so its contents do
    // not remain as this installer's flags.
    setFlags(nullptr);
    InstallerDictionary metadata{{"FetchSettingsUrl", config_->flagUrlUsed()}};
    std::string message;
    if (error) {
      metadata["ErrorCode"] = fmt::format("{}", error->code());
      metadata["Domain"] = error->domain();
    }
    // A parse failure brings its own explanation in the user info, so that text is used instead of
    // the general error description. FlagIsHTML is passed on when present.
    if (error && error->domain() == Configuration::kFetchFlagsErrorDomain &&
        error->code() == Configuration::kFetchFlagsParseErrorCode) {
      const auto reason = error->userInfo().find("Reason");
      if (reason != error->userInfo().end()) message = reason->second;
      const auto html = error->userInfo().find("FlagIsHTML");
      if (html != error->userInfo().end()) metadata["FlagIsHTML"] = html->second;
    } else {
      // The fetch can fail without an error object; getErrorInfo then receives a null pointer.
      message = MacUtil::getErrorInfo(error ? &*error : nullptr);
    }
    quit(kInstallerExitError, InstallerError("ErrorFetchSettings", message, std::move(metadata)));
  }
  // Reached after a successful fetch. The flag reads in the rest of the preparation follow this
  // mark.
  Flag::setFlagsLoaded();
}

// Asks the service for the current version of the configured channel and sets both version_ and
// verGuid_. It returns normally only when the version is not empty and the identifier is well
// formed; otherwise it quits.
void Installer::fetchVersionInfo() {
  constexpr const char* kMethod = "Installer::fetchVersionInfo";
  // Only the host of the base server goes into the request; the builder makes the rest from the
  // version name and the channel.
  const std::string url = ServiceUrlBuilder::clientVersionUrl(
      ZVT::Url(config_->baseServer()).host(), verName_, config_->getZorvatChannel());
  std::optional<PlatformError> error;
  const std::unique_ptr<ZVT::json::Document> answer = defaultSession_->synchronousFetchJson(
      url, kReloadIgnoringLocalCacheData, kVersionFetchTimeoutSeconds, &error);

  std::string message;
  // A missing document counts as a failure even when no error was set, so the answer can be
  // dereferenced in the other branch.
  if (error || !answer) {
    message = fmt::format("JSON fetch failed. url: {}. Error: {}", url,
                          MacUtil::getErrorInfo(error ? &*error : nullptr));
  } else {
    // The members are filled before they are tested, and the failure message below shows the
    // refused values from them.
    version_ = (*answer)["version"].getString();
    verGuid_ = (*answer)["clientVersionUpload"].getString();
    if (!version_.empty() && isVersionIdentifier(verGuid_)) {
      logLine("INFO", kMethod, __LINE__,
              fmt::format("Agent {} will install {} version: number {}, Guid {}",
                          MacUtil::getUserAgentName(), clientIdentifier_, version_, verGuid_));
      return;
    }
    // The identifier stands unencoded in the CDN paths: one that could
    // change which path is fetched is no answer. It is shown encoded, so
    // that no byte of it reaches the log as it came.
    message = fmt::format(
        "Parse version failed. Version: {}, VerGuid: {}",
        version_.empty() ? std::string("NONE") : ZVT::Url::encodeQueryComponent(version_),
        verGuid_.empty() ? std::string("NONE") : ZVT::Url::encodeQueryComponent(verGuid_));
    if (!verGuid_.empty() && !isVersionIdentifier(verGuid_))
      message += " is not a version identifier";
  }
  logLine("ERROR", kMethod, __LINE__, message);
  quit(kInstallerExitError, InstallerError("ErrorFetchVersionInfo", message));
}

// Without a description in the bundle, or with an empty one, the table is left as it was passed
// in.
void Installer::addBundleDeployPaths(DeployPathExtensionTable& table) const {
  const std::optional<std::string> description = config_->plistValue("DeployPathExtensions");
  if (description && !description->empty()) table.parse(description->data(), description->size());
}

// Picks the extensions for this configuration's group and the host's architecture. The table is
// local, so parsing and selection need no lock.
void Installer::initDeployPathExtensions() {
  DeployPathExtensionTable table;
  addBundleDeployPaths(table);
  std::vector<std::string> extensions =
      table.extensionsFor(config_->isQarvo() ? kDeployGroupHxn : kDeployGroupGlobal,
                          ZVT::SystemUtil::getHostArchitecture());
  // The lock covers only the handover of the finished list, which buildChannelUrl reads under the
  // same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  deployPathExtensions_ = std::move(extensions);
}

// Both the client archive and the installer's own update get their URLs here, so they share host,
// bucket, channel and path extension. The caller must not hold mutex_.
std::string Installer::buildChannelUrl(const std::string& fileName) {
  std::string host;
  std::string extension;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The host is asked for once and then reused, which keeps all URLs of a run on one host. The
    // lock is held during the fetch, so a second thread waits for the result instead of fetching
    // again.
    if (!cachedDownloadHost_) cachedDownloadHost_ = config_->fetchCdnHost();
    host = *cachedDownloadHost_;
    // Only the first extension is used; with an empty list the extension stays an empty string.
    if (!deployPathExtensions_.empty()) extension = deployPathExtensions_.front();
  }
  // Amazon's object-store hosts take the bucket as the path's first
  // segment.
  const bool isS3Host = host.find("amazonaws.com") != std::string::npos;
  const std::string bucket =
      isS3Host ? config_->plistValue("S3FallbackBucket").value_or(std::string()) : std::string();
  const bool isNonProduction = !ZVT::GlobalState::isProductionChannel(config_->getZorvatChannel());
  return "https://" + host +
         MacUtil::buildInstallerChannelUrlPath(isS3Host, bucket, isNonProduction, extension,
                                               fileName);
}

// Needs verGuid_ to be set. An identifier "v1" and an archive name "A.zip" give the file name
// "v1-A.zip".
std::string Installer::getTargetDownloadUrl() {
  return buildChannelUrl(fmt::format("{}-{}", verGuid_, zipFileName_));
}

// Returns when there is room, when room could be made or when the download's size is unknown;
// otherwise it quits. It needs the download URL and verGuid_, so it runs after both are set.
void Installer::checkDiskSpaceRequirement() {
  constexpr const char* kMethod = "Installer::checkDiskSpaceRequirement";
  const std::string working = workingFolder();
  // What ended runs left goes before the space is measured; this version's
  // part stays for a background download to go on from.
  const int64_t resumable =
      defaultSession_->removeLeftoverDownloads(verGuid_, downloadUrl(), "-" + zipFileName_);
  double available = 0;
  if (MacUtil::availableDiskSpaceBytes(working, &available) != 0) {
    logLine("WARNING", kMethod, __LINE__, "Error retrieving file system attributes");
    // Unknown free space is treated as none, so with a known size the full requirement is asked of
    // the content cache below.
    available = 0;
  }
  availableDiskSpaceBytes_ = available;
  addPoint("InfoAvailableDiskSpaceMB", available / kBytesPerMB);

  const double size = config_->getContentLength(downloadUrl());
  // A negative length means the size could not be found out. There is nothing to compare then, and
  // the download is tried without a check.
  if (size < 0) {
    logLine("WARNING", kMethod, __LINE__,
            "Unable to estimate download size. Proceeding with download anyway");
    return;
  }
  addPoint("InfoCompressedDownloadSizeMB", size / kBytesPerMB);

  // The unpacked bundle beside the archive: the default factor 2.0 asks for
  // three times the archive's size.
  const float factor =
      static_cast<float>(FInt::MacInstallerDownloadCompressionRatioTens.get() / 10.0);
  // A part the download goes on from is on the disk already.
  const double kept =
      downloadsInBackground() ? std::min(size, static_cast<double>(resumable)) : 0.0;
  // Kept is above zero only for a background download, and it is capped at the archive's size, so
  // the remainder computed below cannot become negative.
  if (kept > 0)
    logLine("INFO", kMethod, __LINE__,
            fmt::format("The download goes on from the {} bytes of {} already on disk",
                        static_cast<int64_t>(kept), verGuid_));
  // The setting holds the factor times ten, so 20 means 2.0. An archive of 100 MB then needs 100 -
  // 0 + 200 = 300 MB, or 260 MB when 40 MB of it are already on disk.
  const double required = size - kept + size * factor;
  if (available >= required) return;

  std::optional<PlatformError> reclaimError;
  // Only the shortfall is requested: with 300 MB required and 250 MB free, the cache has to give
  // up 50 MB. Success is taken at its word, without measuring again.
  if (MacUtil::acquireMoreDiskSpaceFromDirectory(working + "/" + kContentCacheFolder,
                                                 required - available, &reclaimError))
    return;
  // This second measurement is for telemetry only; the run ends below whatever it shows.
  double availableAfter = 0;
  if (MacUtil::availableDiskSpaceBytes(working, &availableAfter) == 0)
    addPoint("InfoAvailableDiskSpaceAfterDeleteMB", availableAfter / kBytesPerMB);
  else
    logLine("WARNING", kMethod, __LINE__, "Error retrieving file system attributes");
  logLine("ERROR", kMethod, __LINE__, "Not enough disk space available");
  InstallerDictionary metadata;
  // Without an error object the metadata stays empty, and getErrorInfo receives a null pointer.
  if (reclaimError) {
    metadata["ErrorCode"] = fmt::format("{}", reclaimError->code());
    metadata["Domain"] = reclaimError->domain();
  }
  quit(kInstallerExitError,
       InstallerError("ErrorNotEnoughDiskSpace",
                      MacUtil::getErrorInfo(reclaimError ? &*reclaimError : nullptr),
                      std::move(metadata)));
}

void Installer::showInstallerDialog() {
  // Repeats the test in configInstallation, so that other callers can use this method in a
  // background run without opening a panel.
  if (config_->background()) return;
  if (!loadInstallerNib()) {
    logLine("ERROR", "Installer::showInstallerDialog", __LINE__, "Failed to load progress panel");
    // A run meant to be visible does not go on without its panel.
    quit(kInstallerExitError,
         InstallerError("ErrorLoadProgressPanel", "Failed to load the progress panel"));
  }
}

// Returns false when there is no view or the view cannot show the panel. The panel counts as shown
// only after that succeeded, and its look is set up last.
bool Installer::loadInstallerNib() {
  InstallerView* view = CustomUI::view();
  if (view == nullptr || !view->showProgressPanel(installerNibName_)) return false;
  progressPanelShown_ = true;
  awakeFromNib();
  return true;
}

// Called by loadInstallerNib once the panel exists, to apply colours, button text, window level
// and the cancel handler.
void Installer::awakeFromNib() {
  InstallerView* view = CustomUI::view();
  if (view == nullptr) return;
  view->setPanelColor(isPlayer() ? kPlayerPanelColor : kVantryPanelColor);
  view->setProgressColors(kProgressFillColor, kProgressBackgroundColor);
  // Bringing the panel forward depends on a setting; the rest of the setup is done either way.
  if (FFlag::MacInstallerActivateOnLaunch) view->presentProgressPanel();
  view->setCancelButtonTitle(localizedText("Cancel"));
  view->setPanelNormalLevel();
  // The button comes from the toolkit's thread or a terminal thread; the
  // dialog it opens belongs on the main queue.
  std::weak_ptr<Installer> weak = weak_from_this();
  // The view may keep this handler longer than the installer lives. The weak pointer neither
  // prolongs that life nor dangles: it is locked only when the queued call runs, and a click that
  // comes too late does nothing. The installer must be owned by a shared_ptr, or the weak pointer
  // is empty from the start.
  view->setCancelHandler([weak] {
    ZVT::gui::dispatchAsyncMain([weak] {
      if (std::shared_ptr<Installer> self = weak.lock()) self->onButtonClicked();
    });
  });
}

// Returns true only when a newer installer bundle lies unpacked and ready to start. A failure on
// the way is recorded under ErrorRestartingInstaller and gives false, so the update never ends the
// run by itself.
bool Installer::checkRelaunchRequired(std::string* newInstallerBundlePath) {
  constexpr const char* kMethod = "Installer::checkRelaunchRequired";
  if (!FFlag::MacInstallerDownloadNewInstaller) return false;
  logLine("INFO", kMethod, __LINE__, "Checking relaunch condition");
  // An installer that was itself started by a relaunch stops here, which prevents an endless chain
  // of relaunches.
  if (config_->isFirstInstall() || config_->isRelaunched()) return false;
  // The comparison is plain equality of strings, not an ordering: a channel version lower than
  // this installer's leads to a download as well.
  logLine("INFO", kMethod, __LINE__,
          "Comparing Installer version to current target-channel version");
  // A version unknown because the identifier came from the command line
  // counts as different.
  if (version_ == kInstallerVersion) return false;

  // The update is published under the same identifier as the client, so verGuid_ must be known
  // before this method is called.
  const std::string archiveName = fmt::format("{}-{}", verGuid_, selfUpdateArchiveName_);
  const std::string archiveUrl = buildChannelUrl(archiveName);
  std::optional<PlatformError> downloadError;
  const std::optional<std::string> downloaded =
      defaultSession_->synchronousDownload(archiveUrl, &downloadError);
  if (!downloaded) {
    // The code reads 0 when the download failed without an error object.
    addPoint("ErrorRestartingInstaller",
             fmt::format("Download error: {}", downloadError ? downloadError->code() : 0));
    return false;
  }

  const std::string tempFolder = workingFolder() + "/" + kTempFolder;
  // Made private before the archive is moved in, so that the file is not exchanged between its
  // verification and its unpacking.
  makePrivate(kMethod, tempFolder);
  tempInstallerPath_ = fmt::format("{}/{}", tempFolder, selfUpdateArchiveName_);
  // The optional starts with a value, since the failure branch reads the metadata through it.
  std::optional<InstallerError> error = InstallerError("ErrorRestartingInstaller");
  // An archive left by an earlier run has the same name and must be gone before the new one is
  // moved there.
  if (!MacUtil::removeZipFile(tempInstallerPath_, &error)) {
    addPoint("ErrorRestartingInstaller",
             fmt::format("Remove existing zip error: {}",
                         metadataText(error->metadata(), "ErrorCode").value_or(std::string())));
    return false;
  }
  if (const int rc = pf::moveTree(*downloaded, tempInstallerPath_); rc != 0) {
    addPoint("ErrorRestartingInstaller", fmt::format("Moving zip file error: {}", rc));
    return false;
  }

  // The new installer is about to run: only an archive signed with the
  // bundle's key is unpacked.
  std::optional<InstallerError> verifyError;
  const bool verified = verifyDownloadedArchive(tempInstallerPath_, archiveUrl, &verifyError);
  if (!verified) {
    addPoint("ErrorRestartingInstaller", std::string("Verify error"));
    std::optional<InstallerError> removeError = InstallerError("ErrorRestartingInstaller");
    // The refused archive is deleted at once. The result is ignored, because the method returns
    // false in either case.
    MacUtil::removeZipFile(tempInstallerPath_, &removeError);
    return false;
  }

  // Set afresh, so that nothing from the earlier removal shows up in an unzip error.
  error = InstallerError("ErrorRestartingInstaller");
  if (!MacUtil::unzipFileIntoParentFolder(tempInstallerPath_, tempFolder, selfUpdateBundleName_,
                                          &error)) {
    // The error code is preferred; the unzip task's exit status is reported only when there is no
    // code.
    std::string code = metadataText(error->metadata(), "ErrorCode").value_or(std::string());
    if (code.empty())
      code = metadataText(error->metadata(), "UnzipTaskStatus").value_or(std::string());
    addPoint("ErrorRestartingInstaller", fmt::format("Unzip error: {}", code));
    return false;
  }
  // The caller may pass null when it needs only the answer. The path is written on success alone,
  // so after false the string is unchanged.
  if (newInstallerBundlePath != nullptr)
    *newInstallerBundlePath = fmt::format("{}/{}", tempFolder, selfUpdateBundleName_);
  return true;
}
