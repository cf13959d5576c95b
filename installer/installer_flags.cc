#include "installer/installer_flags.h"

#include <cstdlib>
#include <limits>

#include "base/runtime/service_urls_defaults.h"

ZVT_FFLAG(MacInstallerEndEventDuration, false)
ZVT_FSTRING(MacProgressiveDownloadExperimentBucketSettings, "")
// The check compares the running kernel's version. 5.3 brought pidfd, the
// newest kernel facility the installer uses, hence "newer than 5.2".
ZVT_FINT(DeprecatedOSXMajorVersion, 5)
ZVT_FINT(DeprecatedOSXMinorVersion, 2)
ZVT_FINT(VantryInstallerDeprecatedOSXMinorVersion, 2)
ZVT_FINT(MininumRequiredMemoryInMB, 2560)
ZVT_FINT(BytesConversionUnit, 1024)
ZVT_FINT(MacInstallerRetryTerminateCheckMS, 100)
ZVT_FINT(MacInstallerForceTerminateTimeoutMS, 1000)
ZVT_FFLAG(MacInstallerProgressiveDownload, false)
ZVT_FSTRING(VantryInstallerMinSpecForgehallLink,
            ZVT::ServiceUrlDefaults::kInstallerMinSpecPortalLink)
ZVT_FSTRING(VantryInstallerMinSpecLearnMoreLink,
            ZVT::ServiceUrlDefaults::kInstallerMinSpecLearnMoreLink)
ZVT_FINT(MacInstallerDownloadCompressionRatioTens, 20)
ZVT_FFLAG(MacInstallerDownloadNewInstaller, false)
ZVT_FLAG_VERSION(MacInstallerDownloadNewInstaller, 2)
ZVT_FFLAG(DeferredGameJoinEnabled, false)
ZVT_FFLAG(MacInstallerTerminateMenuBarHelper, false)
ZVT_FFLAG(MacInstallerActivateOnLaunch, false)
ZVT_FFLAG(RemoveDeletedAppFromDock, false)
ZVT_DFINT(StableHashRollPercentTrue, 50)
ZVT_DFLOG(NamedMutex, 1, 3)
ZVT_FLOG(StatusFileManagerLogV2, 6, 3)

namespace {

// The object the key handlers write into.
InstallerFlags* g_current = nullptr;

// Leading white space and a sign are accepted, reading stops at the first
// character that is not a digit and no digits give 0; out-of-range values
// saturate instead of wrapping.
int32_t leadingDecimal(const char* text) {
  if (text == nullptr) return 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

constexpr const char kMajorVersionKey[] = "DeprecatedOSXMajorVersion";
constexpr const char kMinorVersionKey[] = "DeprecatedOSXMinorVersion";
constexpr const char kLinkUrlKey[] = "DeprecatedOSXLinkURL";

}  // namespace

InstallerFlags::InstallerFlags(FLog::FFlagBank* bank)
    : FastLogJSON(bank),
      majorVersion_(kDefaultMajorVersion),
      minorVersion_(kDefaultMinorVersion),
      linkUrl_(ZVT::ServiceUrlDefaults::kInstallerUnsupportedSystemLink) {
  g_current = this;
  registerHandler(kMajorVersionKey, &InstallerFlags::setMajorVersion);
  registerHandler(kMinorVersionKey, &InstallerFlags::setMinorVersion);
  registerHandler(kLinkUrlKey, &InstallerFlags::setLinkUrl);
}

InstallerFlags::~InstallerFlags() {
  // A later load through an older object must not write into freed memory.
  if (g_current == this) g_current = nullptr;
}

void InstallerFlags::setMajorVersion(const char* value) {
  if (g_current != nullptr) g_current->majorVersion_ = leadingDecimal(value);
}

void InstallerFlags::setMinorVersion(const char* value) {
  if (g_current != nullptr) g_current->minorVersion_ = leadingDecimal(value);
}

void InstallerFlags::setLinkUrl(const char* value) {
  if (g_current != nullptr) g_current->linkUrl_ = value != nullptr ? value : "";
}
