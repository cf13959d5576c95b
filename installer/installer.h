// Installer: one install or update of a client application, the player or
// the development environment (Vantry). The application delegate makes one
// after it holds the single-instance lock and drives it in a fixed order:
// preparation (settings, system checks, install path, version, download
// URL, disk space, the installer's own update), the download with its
// fallback deploy paths, the signature check and unpacking, the finalize
// stage (closing clients, moving the bundle into place, the launcher
// entry, the development environment's check), the hand-off and launch,
// and the exit, which every ending of a run goes through.
//
// Threads: preparation, finalize (when the delegate starts it), the
// hand-off and the exit run on the main thread; the URL-session callbacks
// arrive on the session's thread, which then runs the unpack and finalize
// and moves interface work to the main queue (platform/gui/main_queue.h).
// The exit never returns: it ends the process through the termination
// handler the delegate sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data/build_info.h"
#include "installer/installer_error.h"
#include "installer/remote_session.h"
#include "installer/status_file.h"
#include "platform/files/mount_info.h"

class Configuration;
class DeployPathExtensionTable;
class InstallerFlags;
class Reporter;

// Exit kinds of a run.
inline constexpr int kInstallerExitSuccess = 0;
inline constexpr int kInstallerExitCancelled = 1;
inline constexpr int kInstallerExitBelowMinimumRequirements = 2;
inline constexpr int kInstallerExitAnotherInstaller = 3;
inline constexpr int kInstallerExitError = -1;

// The panel an exit shows (in the foreground).
enum class ExitPanel {
  kNone,
  kGeneric,
  kNetwork,
  kExistingInstall,
  kPermission,
  kDiskSpace,
  kAnotherInstaller,
  kMinimumRequirements,
};
// The panel for an exit of `kind` with `error` (none for no error): by the
// error's "Domain" and "ErrorCode" for a negative kind.
ExitPanel exitPanelFor(int kind, const std::optional<InstallerError>& error);

class Installer : public RemoteResponseHandler, public std::enable_shared_from_this<Installer> {
 public:
  // The installer's own build version, compared with the channel's.
  static constexpr const char* kInstallerVersion = ZVT::kProgramVersion;
  // Set in the environment of an installer relaunched after a failed
  // finalize: that run quits with the move error instead of relaunching.
  static constexpr const char* kFinalizeRetryVariable = "ZVT_INSTALLER_FINALIZE_RETRY";
  // Whether this run is such a relaunched installer (the variable is "1").
  static bool isFinalizeRetry();

  // --- Class properties (set by the delegate at launch) -----------------
  static double startTime();
  static void setStartTime(double secondsSince1970);
  static std::shared_ptr<Reporter> reporter();
  static void setReporter(std::shared_ptr<Reporter> reporter);
  // A point of the run's reporter; nothing while none is set.
  static void addPoint(std::string_view key, std::optional<std::string> value);
  static void addPoint(std::string_view key, double value);
  static bool isBackgroundMode();
  static void setBackgroundMode(bool background);
  // What ends the process after an exit: the delegate's termination. Tests
  // set one that throws. It must not return.
  using TerminationHandler = std::function<void(int kind)>;
  static void setTerminationHandler(TerminationHandler handler);
  static TerminationHandler terminationHandler();
  // The signal (SIGTERM, SIGINT) that ends the run, 0 while none came:
  // once one did, an exit shows no panel and logs no failing error (the
  // delegate's termination ends with 128 + the signal).
  static int endingSignal();
  static void setEndingSignal(int signo);

  // Keeps both and becomes the session's response handler; null when
  // either is missing.
  static std::shared_ptr<Installer> create(std::shared_ptr<RemoteSession> session,
                                           std::shared_ptr<Configuration> config);
  ~Installer() override;
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // --- Identity ------------------------------------------------------------
  bool isPlayer() const;
  bool isVantry() const;
  bool isStagedFinalize() const;
  InstallerFlags* getFlags() const { return flags_.get(); }
  // Replaces the flags object, deleting the one before.
  void setFlags(std::unique_ptr<InstallerFlags> flags);

  // --- Preparation -----------------------------------------------------------
  // Every preparation step; a failure quits.
  void configInstallation();
  void fetchSettings();
  void fetchVersionInfo();
  void initDeployPathExtensions();
  // Adds to `table` (the built-in one) the groups of the bundle's
  // "DeployPathExtensions", a description in the table's JSON form: a
  // bundle built for other content-delivery paths names them there.
  void addBundleDeployPaths(DeployPathExtensionTable& table) const;
  // The URL of `fileName` in the channel's deploy path on the CDN.
  std::string buildChannelUrl(const std::string& fileName);
  // The client archive's URL: "<verGuid>-<zipFileName>" in the deploy path.
  std::string getTargetDownloadUrl();
  // Removes the partial downloads that no run will go on with (earlier
  // runs' foreground downloads, this product's background parts of other
  // versions), then checks that the download and its unpacking fit: a
  // background download's part of this version that it goes on from counts
  // as downloaded.
  void checkDiskSpaceRequirement();
  // Whether the run downloads in the background session, resumably.
  bool downloadsInBackground() const;
  void showInstallerDialog();
  // Shows the progress panel of installerNibName; false when it cannot.
  bool loadInstallerNib();
  // The panel's colours and its cancel button, once it is shown.
  void awakeFromNib();
  // Downloads, verifies and unpacks a newer installer when one is due;
  // true with the new bundle's path in *newInstallerBundlePath.
  bool checkRelaunchRequired(std::string* newInstallerBundlePath);

  // --- Download and installation ---------------------------------------------
  void prepare();
  void downloadArtifacts();
  bool retryDownloadWithFallbackDeployPath(const PlatformError& error);
  void finalize();
  int closeRunningClients();
  void terminateRunningAppsWithBundleIdentifier(const std::string& bundleIdentifier,
                                                int64_t excludingProcessIdentifier);
  void addClientAppIconToDock();
  void launchInternalCheck();
  // Fetches "<archive>.sig" from the archive's deploy path and checks the
  // archive at `archivePath` against it as an archive of the version the
  // run fetches (verGuid_, which names both archives in their deploy
  // paths); for the client's archive and the installer's own update alike,
  // from any thread. False with an "ErrorArchiveSignature" error
  // ("ZipFilePath", "SignatureUrl").
  bool verifyDownloadedArchive(const std::string& archivePath, const std::string& archiveUrl,
                               std::optional<InstallerError>* error);

  // RemoteResponseHandler, on the session's thread.
  void didFinishDownloadingTo(const std::string& location,
                              const SessionTaskPtr& downloadTask) override;
  void didHaveError(const PlatformError& error, const SessionTaskPtr& task) override;
  void didWrite(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite,
                const SessionTaskPtr& downloadTask) override;
  void didReceiveIPAddress(const std::string& address, const SessionTaskPtr& task) override;

  // --- Hand-off and launch ------------------------------------------------
  // Builds the client's command line, sends the events, launches, exits 0.
  void handleInstallSuccess();
  // The token of the download origin: query key "code" (Vantry) or
  // "token" (player).
  std::optional<std::string> extractTokenFromAttributes(const std::string& attributeName);
  std::optional<std::string> extractTokenFromAttributes(const std::string& attributeName,
                                                        const std::string& queryKey);
  // The disk-image file the installer was started from, or none.
  std::optional<std::string> findDMGSourcePathForCurrentVolume();
  // The answer of the token-redemption service, or none.
  std::optional<InstallerDictionary> redeemPersonalizedToken(const std::string& token);
  static std::string sha1HexDigest(const std::string& text);
  // Starts the installed client with `arguments`; secret values travel on
  // its descriptor 3 (see splitHandOffArguments).
  void launchClientApp(const std::vector<std::string>& arguments);

  // The extended attribute that holds a downloaded file's origin URL.
  static constexpr const char* kDownloadOriginAttribute = "user.xdg.origin.url";
  // The test token that the download page puts in "dummyToken".
  static constexpr const char* kContinuationTestToken = "ZVT4Q7K2M9X";
  // The most text that descriptor 3 carries; a secret that would go past it
  // is dropped with its option. Far below what any pipe holds.
  static constexpr size_t kHandOffTextLimit = 16 * 1024;

  // The client's command line as it is started: `arguments` with "fd:3" in
  // place of each secret value ("-personalizedToken", "-ticket",
  // "-magicAuthCode"), and the text its descriptor 3 carries: one
  // "-name value\n" line per secret, in argument order. A value that came
  // from the download origin or the redemption answer and starts with "-"
  // or holds a control byte could pass as an option of its own: it is
  // dropped with its option, and so is a secret past kHandOffTextLimit.
  struct HandOffArguments {
    std::vector<std::string> arguments;
    std::string descriptorText;
    // The options dropped, in order (never their values).
    std::vector<std::string> droppedOptions;
  };
  static HandOffArguments splitHandOffArguments(const std::vector<std::string>& arguments);
  // Whether a value from outside may follow its option: it does not start
  // with "-" and holds no control byte.
  static bool isSafeHandOffValue(std::string_view value);
  // Vantry's options copied from the installer's own arguments (the
  // program's path first): each "-protocolString", "-launchIntentString",
  // "-parentPid" or "-parentSessionGuid" that another argument follows,
  // with that argument.
  static std::vector<std::string> forwardedVantryOptions(
      const std::vector<std::string>& processArguments);
  // The percent-decoded value of the first query item of `url` named `key`
  // ("+" stays "+"); none when there is none, it is empty or the URL's
  // escapes are malformed.
  static std::optional<std::string> queryValueOfUrl(const std::string& url, const std::string& key);
  // The query value `key` of the origin URL held in the attribute
  // `attributeName` of the file at `filePath`: none for a missing, empty or
  // unreadable attribute.
  static std::optional<std::string> queryValueOfFileOrigin(const std::string& filePath,
                                                           const std::string& attributeName,
                                                           const std::string& queryKey);
  // The disk-image file whose mount holds `bundlePath`: the deepest mount
  // (other than the root) whose mount point is the path or one of its
  // ancestors, when its source is a loop device ("/dev/loopN"); the image
  // is that device's backing file under `sysRoot`. Logs what it found.
  static std::optional<std::string> extractDMGPathFromMountInfo(
      const std::vector<ZVT::platform::MountEntry>& mounts, const std::string& bundlePath,
      const std::string& sysRoot = "/sys");

  // --- Exit ----------------------------------------------------------------
  // The single exit: reports the error, shows the kind's panel (not in
  // background mode) and terminates. From another thread it moves to the
  // main queue.
  [[noreturn]] static void exitApplication(int kind, const std::optional<InstallerError>& error);
  [[noreturn]] void quit(int kind);
  [[noreturn]] void quit(int kind, const std::optional<InstallerError>& error);
  static void logFailingError(const InstallerError& error);
  // Appends a line to the status file, unless the run is ending (see
  // endRun): then nothing more is written.
  void recordStatus(InstallerStatus status, const std::string& message,
                    const std::string& milestone);

  // The client bundle's replacement in the install folder (the old one
  // moved away, the new one moved in): between the two no client is
  // installed at all, so the end of the process never falls in between.
  // beginBundleReplacement is false once the run is ending, from the
  // moment a signal's end is recorded (setEndingSignal) on: the
  // replacement must not start. endBundleReplacement says whether the new
  // bundle is in place.
  bool beginBundleReplacement();
  void endBundleReplacement(bool replaced);
  // For the process's end, from any thread: waits at most `waitMs` for a
  // replacement under way to end, lets none start after and records no
  // status after. With `recordLast` (a signal ends a run that owns the
  // status file) it first writes the run's last status unless the run
  // wrote its own outcome: a success once the new bundle is in place,
  // else a failure.
  void endRun(int waitMs, bool recordLast);
  // The panel's button action (the cancel button).
  void onButtonClicked();
  void showCancelDialog();

  // Brings the running instance of this installer program that holds the
  // single-instance lock at `lockPath`, `holderPid` as that lock file
  // records it, to the front; whether it did. Any other process, one that
  // runs this program without holding the lock included, is never
  // signalled.
  static bool activateOtherRunningInstance(int64_t holderPid, const std::string& lockPath);

  // --- Fields ----------------------------------------------------------------
  const std::shared_ptr<Configuration>& config() const { return config_; }
  const std::shared_ptr<RemoteSession>& defaultSession() const { return defaultSession_; }
  const std::string& clientIdentifier() const { return clientIdentifier_; }
  const std::string& clientName() const { return clientName_; }
  const std::string& clientBundleName() const { return clientBundleName_; }
  const std::string& clientBundlePath() const { return clientBundlePath_; }
  void setClientBundlePath(std::string path) { clientBundlePath_ = std::move(path); }
  const std::string& checkerBundleName() const { return checkerBundleName_; }
  const std::string& installPath() const { return installPath_; }
  const std::string& zipFileName() const { return zipFileName_; }
  const std::string& zipFilePath() const { return zipFilePath_; }
  const std::string& unzipFolder() const { return unzipFolder_; }
  const std::string& verGuid() const { return verGuid_; }
  const std::string& version() const { return version_; }
  const std::string& verName() const { return verName_; }
  const std::string& settingGroup() const { return settingGroup_; }
  const std::string& installerNibName() const { return installerNibName_; }
  const std::string& selfUpdateArchiveName() const { return selfUpdateArchiveName_; }
  const std::string& selfUpdateBundleName() const { return selfUpdateBundleName_; }
  std::string downloadUrl() const;
  std::vector<std::string> deployPathExtensions() const;
  // The working folder: the user's data folder (kind 0), made 0700.
  static std::string workingFolder();

 private:
  // The download tests set the fields that preparation fills.
  friend class InstallerDownloadTestAccess;

  Installer(std::shared_ptr<RemoteSession> session, std::shared_ptr<Configuration> config);

  // The per-product identity from clientIdentifier_.
  void setProductIdentity();
  SessionTaskPtr downloadTask() const;
  // Each download start takes the next generation, and only the latest
  // keeps its task: a 403 can start the fallback download on the session's
  // thread before the start it answers has kept its own.
  uint64_t nextDownloadGeneration();
  void setDownloadTask(SessionTaskPtr task, uint64_t generation);
  // A session of its own for requests made from the default session's
  // thread, where a synchronous request would wait on itself.
  std::shared_ptr<RemoteSession> sideSession();

  std::shared_ptr<RemoteSession> defaultSession_;
  std::shared_ptr<Configuration> config_;
  std::unique_ptr<InstallerFlags> flags_;

  // Guards the fields that both the main thread and the session's thread
  // change after preparation: the download task, the URL and the deploy
  // paths.
  mutable std::mutex mutex_;
  SessionTaskPtr downloadTask_;
  uint64_t downloadGeneration_ = 0;
  std::string downloadUrl_;
  std::vector<std::string> deployPathExtensions_;

  // recordStatus's line, written with endMutex_ held.
  void writeStatus(InstallerStatus status, const std::string& message,
                   const std::string& milestone);

  // The run's end against the bundle's replacement and the status file
  // (see endRun); under endMutex_.
  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ending_ = false;
  bool replacing_ = false;
  bool replaced_ = false;
  bool outcomeRecorded_ = false;

  std::shared_ptr<std::binary_semaphore> isCancelChecked_;
  std::atomic<bool> isCancelled_{false};
  // The progress last handed to the bar, in tenths of a percent: a write
  // that does not move it by a tenth wakes no one.
  std::atomic<int64_t> lastProgressTenths_{-1};
  std::optional<std::string> cachedDownloadHost_;
  bool isProgressiveDownload_ = false;
  bool progressPanelShown_ = false;

  std::string checkerBundleName_;
  std::string clientBundleName_;
  std::string clientBundlePath_;
  std::string clientIdentifier_;
  std::string clientName_;
  std::string installPath_;
  std::string installerNibName_;
  std::string settingGroup_;
  std::string verName_;
  std::string selfUpdateArchiveName_;
  std::string selfUpdateBundleName_;
  std::string tempInstallerPath_;
  std::string verGuid_;
  std::string version_;
  std::string zipFileName_;
  std::string zipFilePath_;
  std::string unzipFolder_;
  double availableDiskSpaceBytes_ = 0;

  std::mutex sideSessionMutex_;
  std::shared_ptr<RemoteSession> sideSession_;
};
