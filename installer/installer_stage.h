// The installer's stages (which halves of an installation a run does) and
// the launch modes of the development environment, with their text names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A bit set: preparing (download and unpack), finalising (closing clients,
// moving the bundle into place, launching), or both.
enum InstallerStage : uint8_t {
  kInstallerStagePrepare = 1,
  kInstallerStageFinalize = 2,
  kInstallerStageAll = 3,
};

// Exactly "prepare" gives prepare, exactly "finalize" finalize; any other
// text, the empty one included, gives both. Case-sensitive: the caller
// lower-cases the argument.
InstallerStage parseInstallerStage(const char* text, size_t length);
// "prepare", "finalize" or "all"; "unknown" for a value outside 1 to 3.
std::string_view installerStageName(InstallerStage stage);
// True when `stage` and `bit` share a bit.
inline bool hasInstallerStage(InstallerStage stage, InstallerStage bit) {
  return (static_cast<unsigned>(stage) & static_cast<unsigned>(bit)) != 0;
}

// How the development environment is asked to start.
enum class LaunchMode : int32_t {
  kNone = 0,
  kEditPlace = 1,
  kEditFile = 2,
  kStartServer = 3,
  kStartClient = 4,
  kStartTeamTest = 5,
  kInstallPlugin = 6,
  kRemoteDebug = 7,
  kEditPlaceRevision = 8,
  kTryAsset = 9,
  kRunScript = 10,
};

// The mode whose name matches exactly (case-sensitive); "None", any other
// text and null give kNone.
LaunchMode launchModeFromName(const char* name);
// The mode's name; a code outside 0 to 10 gives "None".
std::string_view launchModeName(LaunchMode mode);
// True for the three start modes (server, client, team test).
bool isStartLaunchMode(LaunchMode mode);
