// Configuration: what the installer knows before it contacts a service:
// the installer bundle's Info.plist keys, the command line, the release
// channel (also handed to the process-global state with the base URL), and
// three requests made through it: the CDN host, a download's size (HEAD)
// and the application settings (the flag fetch). Made once on the main
// thread at launch; the flow reads it from the main thread and the
// session's thread, and only `background` changes after it is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "installer/argument_domain.h"
#include "installer/installer_stage.h"
#include "installer/platform_error.h"

class InstallerFlags;
class RemoteSession;

class Configuration {
 public:
  // Info.plist "TargetBundleIdentifier" values of the two products.
  static constexpr const char* kVantryIdentifier = "com.Zorvat.ZorvatVantry";
  static constexpr const char* kPlayerIdentifier = "com.zorvat.ZorvatPlayer";
  // The settings fetch's own error domain and the code of a body that is
  // no settings JSON.
  static constexpr const char* kFetchFlagsErrorDomain = "com.zorvat.fetchZorvatFlags";
  static constexpr long kFetchFlagsParseErrorCode = 999;

  // An Info.plist value by key; none when absent.
  using PlistLookup = std::function<std::optional<std::string>(std::string_view key)>;

  // Reads the main bundle's Info.plist and the process's arguments.
  explicit Configuration(std::shared_ptr<RemoteSession> session);
  // Reads `plist` and `arguments` instead (the raw list without the
  // program's path, for "-restarted").
  Configuration(std::shared_ptr<RemoteSession> session, PlistLookup plist,
                const std::vector<std::string>& arguments);
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The argument's value trimmed of white space; "" when not given.
  std::string getCommandLineArgFor(std::string_view name) const;

  // The channel to use, lower-cased ("" is production): Info.plist
  // "ZorvatChannel" (the stored preference untouched), else the command
  // line's "ZorvatChannel" (stored for the base host), else production
  // (stored as ""). Logs which it took.
  std::string selectAppChannel();

  const std::string& getZorvatChannel() const { return zorvatChannel_; }
  // Also sets the process-global channel.
  void setZorvatChannel(std::string channel);

  // Info.plist "DefaultCdn".
  std::string fetchCdnHost() const;
  // The size of `url`'s answer from a HEAD request's "Content-Length"; -1
  // when unknown or on failure.
  double getContentLength(const std::string& url);
  // Fetches the settings of `group` and loads them into `flags`; the URL
  // used goes to *outUrlUsed. False with the error on failure: the
  // transport's own, or kFetchFlagsErrorDomain 999 with "Reason" and
  // "FlagIsHTML" in its user information.
  bool fetchZorvatFlags(InstallerFlags& flags, const std::string& group, std::string* outUrlUsed,
                        std::optional<PlatformError>* errorOut);
  // Whether this machine is in a bucket of the progressive-download
  // experiment.
  bool isProgressiveDownloadTreatment();

  const std::shared_ptr<RemoteSession>& remoteSession() const { return remoteSession_; }
  const std::string& baseServer() const { return baseServer_; }
  // Info.plist value by key, through the configuration's lookup.
  std::optional<std::string> plistValue(std::string_view key) const;
  const ArgumentDomain& arguments() const { return arguments_; }
  bool isQarvo() const { return isQarvo_; }
  bool isAdminUser() const { return isAdminUser_; }
  bool isFirstInstall() const { return isFirstInstall_; }
  bool background() const { return background_.load(); }
  void setBackground(bool background) { background_.store(background); }
  const std::string& bgdTreatment() const { return bgdTreatment_; }
  bool isVantry() const { return isVantry_; }
  bool isPlayer() const { return isPlayer_; }
  InstallerStage stage() const { return stage_; }
  bool isRelaunched() const { return isRelaunched_; }
  bool systemTray() const { return systemTray_; }
  std::string flagUrlUsed() const;

  // The folder that stands for the system-wide applications folder; the
  // user is an administrator when it is writable. A build setting.
  static std::string systemApplicationsFolder();
  // The user's own applications folder ("$XDG_DATA_HOME/Zorvat/Applications").
  static std::string userApplicationsFolder();

 private:
  std::shared_ptr<RemoteSession> remoteSession_;
  PlistLookup plist_;
  ArgumentDomain arguments_;
  std::string baseServer_;
  bool isQarvo_ = false;
  bool isAdminUser_ = false;
  std::string zorvatChannel_;
  bool isFirstInstall_ = false;
  std::atomic<bool> background_{false};
  std::string bgdTreatment_;
  bool isVantry_ = false;
  bool isPlayer_ = false;
  InstallerStage stage_ = kInstallerStageAll;
  bool isRelaunched_ = false;
  bool systemTray_ = false;
  mutable std::mutex flagUrlMutex_;
  std::string flagUrlUsed_;
};
