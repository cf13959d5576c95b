/*
 * Converts between text and the installer's two enumerations. Stage text falls back to both stages
 * and launch text to kNone, so neither parser reports an error. The launch-mode functions share
 * one table, searched by name one way and indexed by code the other.
 */
#include "installer/installer_stage.h"

#include <cstring>

namespace {

// Indexed by code; "None" (index 0) is a name that launchModeFromName does
// not accept.
constexpr std::string_view kLaunchModeNames[] = {
    "None",          "EditPlace",     "EditFile",    "StartServer",       "StartClient",
    "StartTeamTest", "InstallPlugin", "RemoteDebug", "EditPlaceRevision", "TryAsset",
    "RunScript",
};
// The count follows the table, but a new mode's name must stand at the position of its enum value.
constexpr size_t kLaunchModeCount = sizeof kLaunchModeNames / sizeof kLaunchModeNames[0];

}  // namespace

InstallerStage parseInstallerStage(const char* text, size_t length) {
  // Null becomes an empty view whatever the length, and so gives kInstallerStageAll.
  const std::string_view value =
      text != nullptr ? std::string_view(text, length) : std::string_view();
  if (value == "prepare") return kInstallerStagePrepare;
  if (value == "finalize") return kInstallerStageFinalize;
  return kInstallerStageAll;
}

std::string_view installerStageName(InstallerStage stage) {
  switch (stage) {
    case kInstallerStagePrepare:
      return "prepare";
    case kInstallerStageFinalize:
      return "finalize";
    case kInstallerStageAll:
      return "all";
  }
  return "unknown";
}

LaunchMode launchModeFromName(const char* name) {
  if (name == nullptr) return LaunchMode::kNone;
  const std::string_view wanted(name, std::strlen(name));
  for (size_t code = 1; code < kLaunchModeCount; ++code) {
    if (kLaunchModeNames[code] == wanted) return static_cast<LaunchMode>(code);
  }
  return LaunchMode::kNone;
}

std::string_view launchModeName(LaunchMode mode) {
  // Unsigned, a negative code turns large: -1 becomes 4294967295, fails the single bound check and
  // gives "None".
  const uint32_t code = static_cast<uint32_t>(mode);
  return code < kLaunchModeCount ? kLaunchModeNames[code] : kLaunchModeNames[0];
}

bool isStartLaunchMode(LaunchMode mode) {
  return mode == LaunchMode::kStartServer || mode == LaunchMode::kStartClient ||
         mode == LaunchMode::kStartTeamTest;
}
