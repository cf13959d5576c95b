// The installer's own fast flags, and InstallerFlags, the settings processor
// through which the fetched settings are loaded.
//
// The flags are defined (with their registration records) in
// installer_flags.cc; every installer unit that reads one includes this
// header. Until the flags are loaded every boolean flag counts as off.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/flags/flag_bank.h"
#include "base/flags/settings_loader.h"

// Record the run's duration in the end event.
ZVT_DECLARE_FFLAG(MacInstallerEndEventDuration)
// Bucket settings of the progressive-download experiment ("" puts the
// machine in no bucket).
ZVT_DECLARE_FSTRING(MacProgressiveDownloadExperimentBucketSettings)
// The oldest supported operating-system version: major, then the minor
// version for the player and for Vantry. On Linux the kernel's version is
// compared.
ZVT_DECLARE_FINT(DeprecatedOSXMajorVersion)
ZVT_DECLARE_FINT(DeprecatedOSXMinorVersion)
ZVT_DECLARE_FINT(VantryInstallerDeprecatedOSXMinorVersion)
// Vantry's least total memory in MB, and the divisor that takes bytes to
// kilobytes and kilobytes to megabytes for that comparison.
ZVT_DECLARE_FINT(MininumRequiredMemoryInMB)
ZVT_DECLARE_FINT(BytesConversionUnit)
// Wait before force-terminating a running client, and after it (ms).
ZVT_DECLARE_FINT(MacInstallerRetryTerminateCheckMS)
ZVT_DECLARE_FINT(MacInstallerForceTerminateTimeoutMS)
// Allow the background (progressive) download.
ZVT_DECLARE_FFLAG(MacInstallerProgressiveDownload)
// The two buttons of the minimum-requirements panel.
ZVT_DECLARE_FSTRING(VantryInstallerMinSpecForgehallLink)
ZVT_DECLARE_FSTRING(VantryInstallerMinSpecLearnMoreLink)
// Disk-space factor of the download, in tenths.
ZVT_DECLARE_FINT(MacInstallerDownloadCompressionRatioTens)
// Check for a newer installer and relaunch it. Versioned: its bank key is
// "MacInstallerDownloadNewInstaller2".
ZVT_DECLARE_FFLAG(MacInstallerDownloadNewInstaller)
// Pass the launch context to the client.
ZVT_DECLARE_FFLAG(DeferredGameJoinEnabled)
// Also terminate the player's menu-bar helper.
ZVT_DECLARE_FFLAG(MacInstallerTerminateMenuBarHelper)
// Activate the installer when its panel opens.
ZVT_DECLARE_FFLAG(MacInstallerActivateOnLaunch)
// Clean launcher entries of removed client copies.
ZVT_DECLARE_FFLAG(RemoveDeletedAppFromDock)
// Percentage of keys that the rollout roll selects.
ZVT_DECLARE_DFINT(StableHashRollPercentTrue)
// Log channels of the named mutex and of the status file.
ZVT_DECLARE_DFLOG(NamedMutex)
ZVT_DECLARE_FLOG(StatusFileManagerLogV2)

// The settings processor of one settings fetch. Flag keys ("FInt…",
// "DFFlag…", …) go on to the flag registry; three bare keys are kept here:
// "DeprecatedOSXMajorVersion", "DeprecatedOSXMinorVersion" and
// "DeprecatedOSXLinkURL". Load it with parseApplicationSettings and read
// hasError()/errorText() for the outcome.
//
// The key handlers are plain functions, so they write into the object that
// was constructed last: only the most recently constructed live object may
// be loaded. Created and loaded on the installer's main thread.
class InstallerFlags : public ZVT::FastLogJSON {
 public:
  static constexpr int32_t kDefaultMajorVersion = 10;
  static constexpr int32_t kDefaultMinorVersion = 9;

  // Records this object as the one the key handlers write into. `bank` is
  // where flag keys go (the process's bank when null).
  explicit InstallerFlags(FLog::FFlagBank* bank = nullptr);
  ~InstallerFlags() override;
  InstallerFlags(const InstallerFlags&) = delete;
  InstallerFlags& operator=(const InstallerFlags&) = delete;

  // The values of the three bare keys (defaults 10, 9 and the help link).
  int32_t deprecatedMajorVersion() const { return majorVersion_; }
  int32_t deprecatedMinorVersion() const { return minorVersion_; }
  const std::string& deprecatedLinkUrl() const { return linkUrl_; }

 private:
  static void setMajorVersion(const char* value);
  static void setMinorVersion(const char* value);
  static void setLinkUrl(const char* value);

  int32_t majorVersion_;
  int32_t minorVersion_;
  std::string linkUrl_;
};
