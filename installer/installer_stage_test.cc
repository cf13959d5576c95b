/*
 * Checks the stage and launch-mode conversions against tables of expected answers. Each stage text
 * is parsed and the result passed on to the name and bit functions, so one row covers all three.
 * Launch modes go from code to name and back, then inputs outside the table are tried.
 */
#include "installer/installer_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(InstallerStage, ParseNameAndBits) {
  struct Case {
    const char* text;
    InstallerStage stage;
    const char* name;
    bool prepares;
    bool finalizes;
  };
  // The last four rows miss an accepted word by case, a trailing space, missing letters or having
  // no text at all; they must give both stages.
  const Case cases[] = {
      {"prepare", kInstallerStagePrepare, "prepare", true, false},
      {"finalize", kInstallerStageFinalize, "finalize", false, true},
      {"all", kInstallerStageAll, "all", true, true},
      {"Prepare", kInstallerStageAll, "all", true, true},
      {"prepare ", kInstallerStageAll, "all", true, true},
      {"prep", kInstallerStageAll, "all", true, true},
      {"", kInstallerStageAll, "all", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const InstallerStage stage = parseInstallerStage(c.text, std::strlen(c.text));
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(installerStageName(stage), c.name);
    EXPECT_EQ(hasInstallerStage(stage, kInstallerStagePrepare), c.prepares);
    EXPECT_EQ(hasInstallerStage(stage, kInstallerStageFinalize), c.finalizes);
  }
  // The length bounds the text: "prepared" cut to seven bytes is "prepare".
  EXPECT_EQ(parseInstallerStage("prepared", 7), kInstallerStagePrepare);
  EXPECT_EQ(parseInstallerStage(nullptr, 0), kInstallerStageAll);
  // With no bit set, 0 matches no case of the switch and reaches the fallback name.
  EXPECT_EQ(installerStageName(static_cast<InstallerStage>(0)), "unknown");
}

TEST(LaunchMode, NamesBothWays) {
  const char* names[] = {"None",          "EditPlace",   "EditFile",
                         "StartServer",   "StartClient", "StartTeamTest",
                         "InstallPlugin", "RemoteDebug", "EditPlaceRevision",
                         "TryAsset",      "RunScript"};
  for (int32_t code = 0; code <= 10; ++code) {
    SCOPED_TRACE(code);
    const LaunchMode mode = static_cast<LaunchMode>(code);
    EXPECT_EQ(launchModeName(mode), names[code]);
    // "None" is not a name that is accepted; it answers 0 like any unknown.
    EXPECT_EQ(launchModeFromName(names[code]), mode);
    // Codes 2 and 6 are the neighbours that must stay false.
    EXPECT_EQ(isStartLaunchMode(mode), code >= 3 && code <= 5);
  }
  // Near misses: wrong case, a trailing space, nothing, a prefix shared by three names, and a name
  // with one letter added.
  for (const char* text : {"runscript", "RunScript ", "", "Start", "RunScriptX"}) {
    EXPECT_EQ(launchModeFromName(text), LaunchMode::kNone) << text;
  }
  EXPECT_EQ(launchModeFromName(nullptr), LaunchMode::kNone);
  // 11 is the first code past the table; -1 tries the negative side.
  for (int32_t code : {11, -1, 1000}) {
    EXPECT_EQ(launchModeName(static_cast<LaunchMode>(code)), "None") << code;
    EXPECT_FALSE(isStartLaunchMode(static_cast<LaunchMode>(code)));
  }
}

}  // namespace
