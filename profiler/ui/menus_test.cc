#include "profiler/ui/menus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "base/runtime/file_system_helpers.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/core/labels.h"
#include "profiler/export/raw_capture.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"
#include "profiler/ui/presets.h"
#include "profiler/ui/ui_test_util.h"
#include "profiler/ui/ui_views.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne);
ZVT_DECLARE_FFLAG(MicroProfilerUiUseXHtmlDump);
ZVT_DECLARE_DFFLAG(LibKzDumpBtnOne);
ZVT_DECLARE_DFFLAG(DebugMicroprofilerOutputRaw);
ZVT_DECLARE_DFFLAG(MicroprofilerShowRecentDumps);
ZVT_DECLARE_DFINT(MicroprofilerRecentDumpCount);

namespace ZVT::Profiler::UiTest {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// The first draw loads the "Default" preset from the working folder: an
// empty folder of the test's own keeps every draw the same.
class MenuFolder {
 public:
  MenuFolder() : folder_("zvt-menus"), saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.path());
  }
  ~MenuFolder() { std::filesystem::current_path(saved_); }

 private:
  ZVT::test::TempFolder folder_;
  std::filesystem::path saved_;
};

// The bar's titles of the synthetic capture, paused, with an aggregate of
// 30 frames: x from 96, each 6 pixels after the one before.
std::vector<std::string> closedBar(const char* hoveredBox = nullptr) {
  std::vector<std::string> bar = {
      "box 0 0 1280 10 ff313131 ff313131", "text 0 0 ffffffff MicroProfiler",
      "text 96 0 ffffffff Mode",           "text 126 0 ffffffff Groups",
      "text 168 0 ffffffff Aggregate[30]", "text 252 0 ffffffff Timers",
      "text 294 0 ffffffff Options",       "text 342 0 ffffffff Preset",
      "text 384 0 ffffffff Custom",        "box 425 0 462 10 ff5a5a5a ff5a5a5a",
      "text 426 0 ffffffff [Dump]",        "text 468 0 ffffffff Flamegraphs",
      "text 540 0 ffffffff Unpause",       "text 588 0 ffffffff Help",
      "text 618 0 ffffffff Network",
  };
  if (hoveredBox != nullptr) {
    // The hover box goes right before the title's text.
    const std::string box = hoveredBox;
    const std::string x = std::to_string(std::stoi(box.substr(4)) + 1);
    for (size_t i = 0; i < bar.size(); ++i) {
      if (bar[i].compare(0, 5 + x.size() + 3, "text " + x + " 0 ") == 0) {
        bar.insert(bar.begin() + static_cast<long>(i), box);
        break;
      }
    }
  }
  return bar;
}
const char kSummary[] = "text 1064 0 ffffffff Time[  8.00] Avg[ 16.00] Max[ 33.25]";

class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    MicroProfileSetDisplayMode(kMicroProfileModeHidden);
    state().aggregateFrames = 30;
    MicroProfileSetEnabled(0);
    // The first draw sets the record up (input before it is not kept).
    SyntheticCapture::drawFrame(draw);
  }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  static MicroProfileState& state() { return *MicroProfileGetState(); }
  // A click at (x, y) drawn in the next frame.
  void clickAt(int32_t x, int32_t y, uint32_t button = 0) {
    pressButton(x, y, button);
    releaseButton(x, y, button);
    SyntheticCapture::drawFrame(draw);
  }
  // Hovers a title at (x, 4) and draws; the list it opens is the draw's.
  void openMenuAt(int32_t x) {
    moveMouse(x, 4);
    SyntheticCapture::drawFrame(draw);
  }
  std::vector<std::string> itemTexts(uint32_t menu) {
    std::vector<std::string> out;
    bool checked = false;
    for (uint32_t i = 0;; ++i) {
      const char* text = MicroProfileMenuItemText(menu, i, &checked);
      if (text == nullptr) break;
      out.push_back(std::string(checked ? "* " : "  ") + text);
    }
    return out;
  }

  const MenuFolder folder_;
  RecordingDraw draw;
};

// Holding click-through over the controls makes the bar translucent in
// the Detailed, Frame and Hidden modes; the Counters mode keeps it opaque.
TEST_F(Menus, ClickThroughOverTheControlsMakesTheBarTranslucent) {
  struct Case {
    uint32_t mode;
    const char* bar;
    const char* title;
  };
  const Case cases[] = {
      {kMicroProfileModeDetailed, "box 0 0 1280 10 99313131 99313131", "text 96 0 55ffffff Mode"},
      {kMicroProfileModeFrame, "box 0 0 1280 10 99313131 99313131", "text 96 0 55ffffff Mode"},
      {kMicroProfileModeHidden, "box 0 0 1280 10 99313131 99313131", "text 96 0 55ffffff Mode"},
      {kMicroProfileModeCounters, "box 0 0 1280 10 ff313131 ff313131", "text 96 0 ffffffff Mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    MicroProfileSetDisplayMode(c.mode);
    moveMouse(700, 5);
    keyDown('a', kMicroProfileKeyClickThrough);
    SyntheticCapture::drawFrame(draw);
    const std::vector<std::string> bar = draw.starting("box 0 0 1280 10 ");
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0], c.bar);
    EXPECT_TRUE(draw.has("text 0 0 ffffffff MicroProfiler"));
    EXPECT_TRUE(draw.has(c.title));
    keyUp('a');
  }
  // Without click-through the bar is opaque again.
  MicroProfileSetDisplayMode(kMicroProfileModeHidden);
  SyntheticCapture::drawFrame(draw);
  EXPECT_TRUE(draw.has("box 0 0 1280 10 ff313131 ff313131"));
}

// In the Hidden mode a draw is the menu bar alone: the closed bar, as
// golden calls.
TEST_F(Menus, TheClosedBarIsItsTitlesAndTheFrameFigures) {
  SyntheticCapture::drawFrame(draw);
  std::vector<std::string> golden = closedBar();
  golden.push_back(kSummary);
  EXPECT_TRUE(matchesGolden(draw.calls, golden));
}

// The Mode menu as it opens under the mouse: the title's hover box, then
// after the titles the list box spanning the longest item and its rows,
// the current mode checked.
TEST_F(Menus, TheModeMenuOpensUnderItsTitle) {
  openMenuAt(100);
  std::vector<std::string> golden = closedBar("box 95 0 120 10 ff888888 ff888888");
  const std::vector<std::string> list = {
      "box 96 9 180 81 ff313131 ff313131",  // "Force Enable": 12 characters
      "text 96 9 ffffffff   Detailed",     "text 96 18 ffffffff   Timers",
      "text 96 27 ffffffff   Counters",    "text 96 36 ffffffff   Frame",
      "text 96 45 ffffffff * Hidden",      "text 96 54 ffffffff   Off",
      "text 96 63 ffffffff   ------",      "text 96 72 ffffffff   Force Enable",
  };
  golden.insert(golden.end(), list.begin(), list.end());
  golden.push_back(kSummary);
  EXPECT_TRUE(matchesGolden(draw.calls, golden));
  EXPECT_EQ(ui().openMenu, kMicroProfileMenuMode);
  EXPECT_EQ(ui().mouseOwner, kMicroProfileOwnerMenu);
}

// The Options menu: 23 rows, the reference, opacities and spike display
// checked as they stand; a row under the mouse is highlighted.
TEST_F(Menus, TheOptionsMenuShowsItsRowsChecked) {
  ui().spikeDisplay = 1;
  openMenuAt(300);
  moveMouse(300, 9 + 9 * 12 + 4);  // "       25%" of BG Opacity
  SyntheticCapture::drawFrame(draw);
  const std::vector<std::string> golden = {
      "box 294 9 384 216 ff313131 ff313131",  // "Spike Display": 13 characters
      "text 294 9 ffffffff   Reference",       "text 294 18 ffffffff       5.00ms",
      "text 294 27 ffffffff      10.00ms",     "text 294 36 ffffffff      15.00ms",
      "text 294 45 ffffffff      20.00ms",     "text 294 54 ffffffff *    33.33ms",
      "text 294 63 ffffffff      66.66ms",     "text 294 72 ffffffff     100.00ms",
      "text 294 81 ffffffff     250.00ms",     "text 294 90 ffffffff     500.00ms",
      "text 294 99 ffffffff     1000.00ms",    "text 294 108 ffffffff   BG Opacity",
      "box 294 117 384 126 ff888888 ff888888", "text 294 117 ffffffff *        25%",
      "text 294 126 ffffffff          50%",    "text 294 135 ffffffff          75%",
      "text 294 144 ffffffff         100%",    "text 294 153 ffffffff   FG Opacity",
      "text 294 162 ffffffff          25%",    "text 294 171 ffffffff          50%",
      "text 294 180 ffffffff          75%",    "text 294 189 ffffffff *       100%",
      "text 294 198 ffffffff   Spike Display", "text 294 207 ffffffff *   Enable",
  };
  EXPECT_TRUE(containsRun(draw.calls, golden));
  EXPECT_EQ(ui().openMenu, kMicroProfileMenuOptions);

  // A click there sets the background alpha; one on a reference row sets
  // the reference and its reciprocal.
  clickAt(300, 9 + 9 * 14 + 4);  // "       75%"
  EXPECT_EQ(ui().backgroundAlpha, 0xc0000000u);
  clickAt(300, 9 + 9 * 7 + 4);  // "100.00ms"
  EXPECT_EQ(state().referenceTimeMs, 100.0f);
  EXPECT_FLOAT_EQ(state().referenceTimeMsInverse, 0.01f);
  clickAt(300, 9 + 9 * 22 + 4);  // "Enable"
  EXPECT_EQ(ui().spikeDisplay, 0);
  clickAt(300, 9 + 4);  // the "Reference" heading does nothing
  EXPECT_EQ(state().referenceTimeMs, 100.0f);
}

// Moving from the title into its list keeps the menu open; a click on a
// row runs it; leaving the list closes it.
TEST_F(Menus, AClickInTheModeListSetsTheMode) {
  openMenuAt(100);
  moveMouse(110, 9 + 4);  // "Detailed"
  SyntheticCapture::drawFrame(draw);
  EXPECT_EQ(ui().openMenu, kMicroProfileMenuMode);
  EXPECT_TRUE(draw.has("box 96 9 180 18 ff888888 ff888888"));
  clickAt(110, 9 + 4);
  EXPECT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeDetailed);
  clickAt(110, 9 + 9 + 4);  // "Timers"
  EXPECT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeTimers);
  // Outside the list, the draw shows the list of the previous one a last
  // time and closes it.
  moveMouse(400, 300);
  SyntheticCapture::drawFrame(draw);
  EXPECT_EQ(ui().openMenu, -1);
  SyntheticCapture::drawFrame(draw);
  EXPECT_TRUE(draw.starting("box 96 9 ").empty());
}

// "Off" hides the view and pauses profiling unless it is paused already;
// the input counts as used. "Force Enable" flips the enabled flag.
TEST_F(Menus, OffHidesAndPausesAndForceEnableToggles) {
  for (const bool collecting : {true, false}) {
    SCOPED_TRACE(collecting);
    capture().resetView();
    MicroProfileSetDisplayMode(kMicroProfileModeTimers);
    state().collecting.store(collecting ? 1 : 0);
    MicroProfileMenuItemClick(kMicroProfileMenuMode, 5);
    EXPECT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeOff);
    EXPECT_EQ(state().pauseToggleRequest.load(), collecting ? 1u : 0u);
    EXPECT_TRUE(MicroProfileTakeInputConsumed());
  }
  state().collecting.store(0);
  MicroProfileMenuItemClick(kMicroProfileMenuMode, 7);
  EXPECT_TRUE(MicroProfileIsEnabled());
  EXPECT_EQ(itemTexts(kMicroProfileMenuMode).back(), "* Force Enable");
  MicroProfileMenuItemClick(kMicroProfileMenuMode, 7);
  EXPECT_FALSE(MicroProfileIsEnabled());
  MicroProfileMenuItemClick(kMicroProfileMenuMode, 6);  // "------"
  EXPECT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeOff);
}

// A click on "Pause"/"Unpause" asks for the pause toggle; the title
// follows the collecting flag.
TEST_F(Menus, ThePauseTitleTogglesPause) {
  EXPECT_STREQ(MicroProfileMenuTitle(kMicroProfileMenuPause), "Unpause");
  moveMouse(550, 4);
  clickAt(550, 4);
  EXPECT_EQ(state().pauseToggleRequest.load(), 1u);
  state().collecting.store(1);
  EXPECT_STREQ(MicroProfileMenuTitle(kMicroProfileMenuPause), "Pause");
  state().collecting.store(0);
}

// With buffers full "!BUFFERSFULL!" stands between "Help" and "Network",
// which moves from index 11 to 12.
TEST_F(Menus, FullBuffersInsertTheirTitleBeforeNetwork) {
  EXPECT_EQ(MicroProfileMenuCount(), 12u);
  EXPECT_STREQ(MicroProfileMenuTitle(11), "Network");
  state().overflowIndicator.store(100);
  EXPECT_EQ(MicroProfileMenuCount(), 13u);
  EXPECT_STREQ(MicroProfileMenuTitle(10), "Help");
  EXPECT_STREQ(MicroProfileMenuTitle(11), "!BUFFERSFULL!");
  EXPECT_STREQ(MicroProfileMenuTitle(12), "Network");
  SyntheticCapture::drawFrame(draw);
  EXPECT_TRUE(
      containsRun(draw.calls, {"text 588 0 ffffffff Help", "text 618 0 ffffffff !BUFFERSFULL!",
                               "text 702 0 ffffffff Network"}));
  // The Network list opens under its moved title.
  openMenuAt(705);
  EXPECT_EQ(ui().openMenu, 12);
  EXPECT_TRUE(draw.has("text 702 9 ffffffff   Verbosity Level"));
}

// Network: "Off", "Low", "High" store the verbosity 0 to 2, checked as
// verbosity + 1; "Verbosity Level" does nothing.
TEST_F(Menus, NetworkSetsTheVerbosity) {
  const uint32_t network = 11;
  MicroProfileMenuItemClick(network, 3);
  EXPECT_EQ(state().networkVerbosity.load(), 2);
  EXPECT_EQ(itemTexts(network),
            (std::vector<std::string>{"  Verbosity Level", "  Off", "  Low", "* High"}));
  MicroProfileMenuItemClick(network, 0);
  EXPECT_EQ(state().networkVerbosity.load(), 2);
  MicroProfileMenuItemClick(network, 1);
  EXPECT_EQ(state().networkVerbosity.load(), 0);
}

// Groups: "[ALL]", then per category its entry and its groups by name
// (case-insensitive); a category click adds all its groups when one is
// missing, else removes them; a group click flips its bit.
TEST_F(Menus, GroupsAreSortedAndToggle) {
  const MicroProfileState& s = state();
  const std::vector<std::string> texts = itemTexts(kMicroProfileMenuGroups);
  ASSERT_EQ(texts.size(), 1 + s.categoryCount + s.groupCount);
  EXPECT_EQ(texts[0], "  [ALL]");
  EXPECT_EQ(texts[1], "  [default]");
  for (size_t i = 3; i < texts.size(); ++i)
    EXPECT_LT(strcasecmp(texts[i - 1].c_str(), texts[i].c_str()), 0) << texts[i];
  const std::string render = std::string("*    ") + s.groups[capture().renderGroup].name;
  EXPECT_NE(std::find(texts.begin(), texts.end(), render), texts.end());

  auto itemOf = [&](uint32_t group) -> uint32_t {
    const std::vector<std::string> now = itemTexts(kMicroProfileMenuGroups);
    for (uint32_t i = 2; i < now.size(); ++i)
      if (now[i].substr(5) == s.groups[group].name) return i;
    return 0;
  };
  MicroProfileMenuItemClick(kMicroProfileMenuGroups, itemOf(capture().renderGroup));
  EXPECT_EQ(s.categoryGroupMask.load(),
            capture().groupMask & ~(uint64_t{1} << capture().renderGroup));
  MicroProfileMenuItemClick(kMicroProfileMenuGroups, 1);  // some of "default" missing: all in
  EXPECT_EQ(s.categoryGroupMask.load(), s.categories[0].groupMask);
  EXPECT_EQ(itemTexts(kMicroProfileMenuGroups)[1], "* [default]");
  MicroProfileMenuItemClick(kMicroProfileMenuGroups, 1);  // all there: all out
  EXPECT_EQ(s.categoryGroupMask.load(), 0u);
  MicroProfileMenuItemClick(kMicroProfileMenuGroups, 0);
  EXPECT_EQ(s.allGroups.load(), 1u);
  EXPECT_EQ(itemTexts(kMicroProfileMenuGroups)[0], "* [ALL]");
  MicroProfileMenuItemClick(kMicroProfileMenuGroups, 0);
  EXPECT_EQ(s.allGroups.load(), 0u);
}

// Aggregate: the title shows the aggregate frames (the aggregated count
// when 0); "Infinite" also restarts the aggregate.
TEST_F(Menus, AggregateSetsTheFramesAndInfiniteRestarts) {
  EXPECT_EQ(itemTexts(kMicroProfileMenuAggregate),
            (std::vector<std::string>{"  Infinite", "       10", "       20", "*      30",
                                      "       60", "      120"}));
  MicroProfileMenuItemClick(kMicroProfileMenuAggregate, 5);
  EXPECT_EQ(state().aggregateFrames, 120u);
  state().aggregateResetRequest.store(0);
  MicroProfileMenuItemClick(kMicroProfileMenuAggregate, 0);
  EXPECT_EQ(state().aggregateFrames, 0u);
  EXPECT_EQ(state().aggregateResetRequest.load(), 1u);
  state().aggregatedFrameCount = 7;
  EXPECT_STREQ(MicroProfileMenuTitle(kMicroProfileMenuAggregate), "Aggregate[7]");
}

// Timers: eight columns, "------", then the named meta counters; items 0
// to 7 flip flags 0 to 7, items 9 on flags 8 on.
TEST_F(Menus, TimersFlipTheColumnFlags) {
  const std::vector<std::string> texts = itemTexts(kMicroProfileMenuTimers);
  ASSERT_GE(texts.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 10),
            (std::vector<std::string>{"  Time", "* Average", "* Max", "  Min", "* Call Count",
                                      "  Exclusive Timers", "  Exclusive Average",
                                      "  Exclusive Max", "  ------", "  Draw Calls"}));
  MicroProfileMenuItemClick(kMicroProfileMenuTimers, 9);
  EXPECT_EQ(state().requestedColumnFlags.load(), 0x116u);
  MicroProfileMenuItemClick(kMicroProfileMenuTimers, 8);
  MicroProfileMenuItemClick(kMicroProfileMenuTimers, 0);
  EXPECT_EQ(state().requestedColumnFlags.load(), 0x117u);
}

// Custom: "Disable" checked while none is active; "--" never checked and
// clicking it does nothing; a preset's row activates it.
TEST_F(Menus, CustomListsThePresetsAndItsSeparatorDoesNothing) {
  MicroProfileCustomPresetBegin("Frame", 2, 30, 1, 16.0f);
  MicroProfileCustomPresetAddTimer("Frame", "Render", "Draw Scene");
  EXPECT_EQ(itemTexts(kMicroProfileMenuCustom),
            (std::vector<std::string>{"* Disable", "  --", "  Frame"}));
  MicroProfileMenuItemClick(kMicroProfileMenuCustom, 2);
  EXPECT_EQ(ui().activeCustomPreset, 0);
  EXPECT_EQ(itemTexts(kMicroProfileMenuCustom),
            (std::vector<std::string>{"  Disable", "  --", "* Frame"}));
  MicroProfileMenuItemClick(kMicroProfileMenuCustom, 1);
  EXPECT_EQ(ui().activeCustomPreset, 0);
  MicroProfileMenuItemClick(kMicroProfileMenuCustom, 0);
  EXPECT_EQ(ui().activeCustomPreset, -1);
  EXPECT_EQ(state().customGroupMask.load(), 0u);
}

// Preset: seven loads, "--", seven saves; a save writes the named file.
TEST_F(Menus, PresetItemsLoadAndSaveByName) {
  const std::vector<std::string> texts = itemTexts(kMicroProfileMenuPreset);
  ASSERT_EQ(texts.size(), 15u);
  EXPECT_EQ(texts[0], "  Load 'Default'");
  EXPECT_EQ(texts[6], "  Load 'Sound'");
  EXPECT_EQ(texts[7], "  --");
  EXPECT_EQ(texts[9], "  Save 'Render'");
  MicroProfileMenuItemClick(kMicroProfileMenuPreset, 9);
  EXPECT_TRUE(std::filesystem::exists(".microprofilepreset.Render"));
  MicroProfileMenuItemClick(kMicroProfileMenuPreset, 7);
  EXPECT_FALSE(std::filesystem::exists(".microprofilepreset.--"));
  state().displayMode.store(kMicroProfileModeCounters);
  MicroProfileMenuItemClick(kMicroProfileMenuPreset, 1);
  EXPECT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeHidden);
}

// The Dump menu's items under each choice of flags; "Include incomplete"
// is the last item when neither binary nor raw dumps are offered and the
// legacy choice is not available.
TEST_F(Menus, DumpItemsFollowTheFlags) {
  struct Case {
    bool kz, xhtml, binary, raw;
    std::vector<std::string> after;  // the items after the five frame dumps
  };
  const std::vector<Case> cases = {
      {false, false, false, false, {"  Include incomplete"}},
      {true, false, false, false, {"  Include incomplete"}},
      {false, false, false, true, {"  Include incomplete", "  Dump raw format"}},
      {false, false, true, true, {"  Include incomplete", "  Dump in binary format (LibKZ)"}},
      {true, true, false, false, {"  Include incomplete", "  Legacy HTML format"}},
      {true,
       true,
       false,
       true,
       {"  Include incomplete", "  Legacy HTML format", "  Dump raw format"}},
      {true,
       true,
       true,
       false,
       {"  Include incomplete", "  Legacy HTML format", "  Dump in binary format (LibKZ)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kz << c.xhtml << c.binary << c.raw);
    const ScopedFlag kz(FFlag::LibKzEnabledOne, c.kz);
    const ScopedFlag xhtml(FFlag::MicroProfilerUiUseXHtmlDump, c.xhtml);
    const ScopedFlag binary(DFFlag::LibKzDumpBtnOne, c.binary);
    const ScopedFlag raw(DFFlag::DebugMicroprofilerOutputRaw, c.raw);
    const std::vector<std::string> texts = itemTexts(kMicroProfileMenuDump);
    ASSERT_EQ(texts.size(), 5 + c.after.size());
    for (uint32_t n = 0; n < 5; ++n)
      EXPECT_EQ(texts[n].rfind("  " + std::to_string(32 << n) + " frames", 0), 0u) << texts[n];
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()), c.after);
  }
}

// The Dump menu's options: include-incomplete, the legacy choice and the
// raw choice flip; a frame dump without the container form requests a
// file in the logs folder.
TEST_F(Menus, DumpOptionsFlipAndAFrameDumpIsRequested) {
  const ScopedFlag raw(DFFlag::DebugMicroprofilerOutputRaw, true);
  const bool incomplete = MicroProfileGetDumpIncludeIncompleteFrames();
  MicroProfileDumpMenuClick(5);
  EXPECT_NE(MicroProfileGetDumpIncludeIncompleteFrames(), incomplete);
  MicroProfileDumpMenuClick(5);
  const bool rawForm = MicroProfileGetRawDumpForm();
  MicroProfileDumpMenuClick(6);
  EXPECT_NE(MicroProfileGetRawDumpForm(), rawForm);
  MicroProfileSetRawDumpForm(true);

  MicroProfileDumpMenuClick(2);
  const MicroProfileDumpRequestInfo request = MicroProfileGetDumpRequest();
  EXPECT_TRUE(request.pending);
  EXPECT_EQ(request.type, 2u);
  EXPECT_EQ(request.frames, 128u);
  EXPECT_EQ(request.path.rfind(ZVT::FileSystem::getLogsDirectory() + "/microprofile-", 0), 0u)
      << request.path;
  EXPECT_EQ(request.path.substr(request.path.size() - 4), ".raw");
  MicroProfileSetRawDumpForm(false);

  const ScopedFlag kz(FFlag::LibKzEnabledOne, true);
  const ScopedFlag xhtml(FFlag::MicroProfilerUiUseXHtmlDump, true);
  MicroProfileDumpMenuClick(6);
  EXPECT_EQ(ui().legacyHtmlDump, 1);
  MicroProfileDumpMenuClick(6);
  EXPECT_EQ(ui().legacyHtmlDump, 0);
}

// The open Dump menu lists the recent dumps after a separator row; a
// hovered row shows what its clicks do.
TEST_F(Menus, TheDumpMenuListsTheRecentDumps) {
  const ScopedFlag show(DFFlag::MicroprofilerShowRecentDumps, true);
  const ScopedInt count(DFInt::MicroprofilerRecentDumpCount, 2);
  MicroProfileClearRecentDumps();
  MicroProfileAddRecentDump("/logs/microprofile-20260101-000000.html");
  MicroProfileAddRecentDump("/logs/microprofile-20260102-000000.html");
  openMenuAt(430);
  // Six items and three recent rows; as wide as the longest file name.
  const std::string newest = "microprofile-20260102-000000.html";
  const int32_t right = 426 + static_cast<int32_t>(newest.size()) * 6 + 12;
  const std::string r = std::to_string(right);
  EXPECT_TRUE(draw.has("box 426 9 " + r + " 90 ff313131 ff313131"));
  EXPECT_TRUE(containsRun(
      draw.calls, {"box 426 63 " + r + " 72 ff5a5a5a ff5a5a5a",
                   "text 426 63 ffffffff   [ Latest dumps ]", "text 426 72 ffffffff   " + newest,
                   "text 426 81 ffffffff   microprofile-20260101-000000.html"}));
  moveMouse(440, 76);
  SyntheticCapture::drawFrame(draw);
  EXPECT_TRUE(draw.has("box 426 72 " + r + " 81 ff888888 ff888888"));
  // The tooltip at (mouse x, mouse y + 20): its border box first.
  EXPECT_EQ(draw.starting("box 439 95 ").size(), 1u);
  const std::vector<std::string> texts = draw.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "open in browser"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "show in folder"), texts.end());
  MicroProfileClearRecentDumps();
}

// Flamegraphs: one row per provider; a click shows that provider's graph.
TEST_F(Menus, AFlameProviderRowSelectsItsGraph) {
  static const int key = 0;
  const uint64_t words[9] = {};
  ASSERT_TRUE(MicroProfileAddFlameProvider(&key, "Script Calls", words));
  EXPECT_EQ(itemTexts(kMicroProfileMenuFlamegraphs).back(), "  [Script Calls]");
  const uint32_t item = static_cast<uint32_t>(itemTexts(kMicroProfileMenuFlamegraphs).size() - 1);
  ui().flameZoom = 3.0f;
  MicroProfileMenuItemClick(kMicroProfileMenuFlamegraphs, item);
  EXPECT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeFlameGraph);
  EXPECT_EQ(ui().flameProvider, static_cast<int32_t>(item));
  EXPECT_EQ(ui().flameZoom, 1.0f);
  EXPECT_EQ(ui().hoveredFlameNode, 0u);
  EXPECT_EQ(ui().flameRoot, ~uint64_t{0});
  EXPECT_EQ(itemTexts(kMicroProfileMenuFlamegraphs).back(), "* [Script Calls]");
  MicroProfileRemoveFlameProvider(&key);
}

// The message line: "text: detail", or the text alone; it expires three
// seconds on.
TEST_F(Menus, AMessageLastsThreeSeconds) {
  const uint64_t before = MicroProfileTick();
  MicroProfileShowMessage("Dump saved", "/logs/a.html");
  const uint64_t after = MicroProfileTick();
  EXPECT_STREQ(ui().message, "Dump saved: /logs/a.html");
  EXPECT_GE(ui().messageExpiry, before + 3 * MicroProfileTicksPerSecondCpu());
  EXPECT_LE(ui().messageExpiry, after + 3 * MicroProfileTicksPerSecondCpu());
  MicroProfileShowMessage("Unable to queue snapshot", "");
  EXPECT_STREQ(ui().message, "Unable to queue snapshot");
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
