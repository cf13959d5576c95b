#include "profiler/ui/ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "profiler/profiler.h"
#include "profiler/scope_pool.h"
#include "profiler/ui/ui_test_util.h"
#include "profiler/ui/ui_views.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler);
ZVT_DECLARE_FFLAG(MicroprofilerDetailedSearch);

namespace ZVT::Profiler::UiTest {
namespace {

using FLog::testing::ScopedFlag;

class UiEntryPoints : public ::testing::Test {
 protected:
  void SetUp() override { capture().resetView(); }
  void TearDown() override { capture().resetView(); }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  static MicroProfileState& state() { return *MicroProfileGetState(); }
  // A draw into a recorder of its own.
  static void draw(uint32_t width = 1280, uint32_t height = 720) {
    RecordingDraw recorder;
    SyntheticCapture::drawFrame(recorder, width, height);
  }
};

// The fixture's records: the newest is the frame being recorded, the
// fixture frames lie before it with their durations, and the flips
// aggregated their scopes.
TEST_F(UiEntryPoints, TheSyntheticCaptureHasItsFramesAndScopes) {
  const Core::FrameState& frames = Core::MicroProfileFrames();
  EXPECT_EQ(frames.current.load(), capture().newestRecord);
  EXPECT_EQ(capture().frameStart(capture().newestRecord), capture().newestStart);
  for (uint32_t f = 0; f + 1 < SyntheticCapture::kFixtureFrames; ++f) {
    const int64_t length = capture().frameStart(capture().fixtureRecord(f + 1)) -
                           capture().frameStart(capture().fixtureRecord(f));
    EXPECT_EQ(length, static_cast<int64_t>(SyntheticCapture::kFrameMs[f] * 1e6)) << f;
  }
  EXPECT_EQ(MicroProfileTicksPerSecondCpu(), 1000000000u);
  const Core::AggregateState& aggregates = Core::MicroProfileAggregates();
  const uint32_t drawScene = Core::tokenTimerIndex(capture().drawScene);
  EXPECT_EQ(aggregates.frameTotal[drawScene], 7000000u) << "7 ms in the last processed frame";
  EXPECT_EQ(aggregates.count[drawScene], SyntheticCapture::kFixtureFrames);
  const SyntheticCapture::ScopePositions step =
      SyntheticCapture::findScope(capture().workerLog, capture().stepPhysics);
  EXPECT_LT(step.enter, step.leave);
  EXPECT_EQ(SyntheticCapture::findScope(capture().workerLog, capture().stepPhysics, 1).leave, 0u)
      << "one Step Physics scope in the history";
}

// The wheel zooms the detailed window about the mouse: at x 0 the start
// stays, at x = width the end; zooming in stops at 0.0001 ms; a drag moves
// the window by the pixels' share of the range.
TEST_F(UiEntryPoints, WheelZoomKeepsTheTimeUnderTheMouse) {
  MicroProfileSetDisplayMode(2);
  draw();  // the first draw's set-up
  const float width = 1000.0f;
  struct Case {
    int32_t x;
    int32_t wheel;
    bool modifier;
  };
  const Case cases[] = {
      {0, -1, false}, {1000, -1, false}, {0, 1, true}, {1000, 1, false}, {500, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.wheel);
    ui().viewStartMs = ui().targetViewStartMs = -40.0f;
    ui().viewRangeMs = ui().targetViewRangeMs = 50.0f;
    MicroProfileSetModifierHeld(c.modifier);
    turnWheel(c.x, 300, c.wheel);
    draw(static_cast<uint32_t>(width), 700);
    const float factor = c.modifier ? 1.4f : 1.05f;
    const float range = c.wheel > 0 ? 50.0f * factor : 50.0f / factor;
    EXPECT_FLOAT_EQ(ui().viewRangeMs, range);
    EXPECT_FLOAT_EQ(ui().targetViewRangeMs, range);
    if (c.x == 0) {
      EXPECT_FLOAT_EQ(ui().viewStartMs, -40.0f) << "the start stays";
    } else if (c.x == 1000) {
      EXPECT_NEAR(ui().viewStartMs + ui().viewRangeMs, 10.0f, 1e-4) << "the end stays";
    } else {
      EXPECT_NEAR(ui().viewStartMs + ui().viewRangeMs / 2, -15.0f, 1e-4) << "the middle stays";
    }
    EXPECT_EQ(ui().wheelDelta, 0) << "the wheel lives one draw";
  }
  // A draw of no width moves nothing to infinity.
  turnWheel(10, 300, -1);
  draw(0, 0);
  pressButton(10, 300);
  draw(0, 0);
  moveMouse(40, 300);
  draw(0, 0);
  releaseButton(40, 300);
  EXPECT_TRUE(std::isfinite(ui().viewStartMs)) << ui().viewStartMs;
  EXPECT_TRUE(std::isfinite(ui().viewRangeMs));
  MicroProfileSetModifierHeld(true);
  for (int i = 0; i < 60; ++i) {
    turnWheel(10, 300, -1);
    draw();
  }
  EXPECT_FLOAT_EQ(ui().viewRangeMs, 0.0001f);
}

// The wheel is left alone in modes 0 and 5, and in mode 4 unless the
// mouse is over the controls.
TEST_F(UiEntryPoints, ModesWithoutATimelineIgnoreTheWheel) {
  struct Case {
    uint32_t mode;
    int32_t y;
    bool zooms;
  };
  const Case cases[] = {{5, 30, false}, {4, 300, false}, {4, 30, true}, {3, 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " y " << c.y);
    capture().resetView();
    MicroProfileSetDisplayMode(c.mode);
    draw();
    turnWheel(0, c.y, 1);
    draw();
    EXPECT_EQ(ui().viewRangeMs != 50.0f, c.zooms) << ui().viewRangeMs;
  }
}

// The crosshair of a paused profiler: two 2-point strips through the
// mouse, cut at the screen's edges.
TEST_F(UiEntryPoints, ThePausedProfilerDrawsACrosshairThroughTheMouse) {
  MicroProfileSetDisplayMode(2);
  RecordingDraw recorder;
  moveMouse(2, 300);
  SyntheticCapture::drawFrame(recorder, 800, 600);
  EXPECT_TRUE(containsRun(recorder.calls,
                          {"lines 2 ff00ff00 0,300 5,300", "lines 2 ff00ff00 2,297 2,303"}));
  EXPECT_EQ(recorder.calls.back(), "lines 2 ff00ff00 2,297 2,303") << "drawn last";
  moveMouse(799, 598);
  SyntheticCapture::drawFrame(recorder, 800, 600);
  EXPECT_TRUE(containsRun(
      recorder.calls, {"lines 2 ff00ff00 796,598 800,598", "lines 2 ff00ff00 799,595 799,600"}));
  state().collecting.store(1);
  SyntheticCapture::drawFrame(recorder, 800, 600);
  EXPECT_TRUE(recorder.starting("lines 2 ff00ff00").empty()) << "not while profiling runs";
  struct Mode {
    uint32_t mode;
    bool shown;
  };
  state().collecting.store(0);
  for (const Mode m : {Mode{0, false}, Mode{1, true}, Mode{3, true}, Mode{4, false}, Mode{5, false},
                       Mode{6, true}, Mode{7, true}}) {
    MicroProfileSetDisplayMode(m.mode);
    EXPECT_EQ(MicroProfileIsCrosshairShown(), m.shown) << m.mode;
  }
}

// The first draw: the background alpha becomes 0x40000000, and an empty
// group selection becomes all groups.
TEST_F(UiEntryPoints, TheFirstDrawSetsTheBackgroundAlphaAndSelectsAllGroupsWhenNoneIs) {
  state().categoryGroupMask.store(0);
  MicroProfileSetDisplayMode(1);
  draw();
  EXPECT_EQ(ui().backgroundAlpha, 0x40000000u);
  EXPECT_EQ(ui().foregroundAlpha, 0xff000000u);
  EXPECT_EQ(ui().viewRangeMs, 50.0f);
  EXPECT_EQ(ui().openMenu, -1);
  EXPECT_EQ(MicroProfileGetAllGroupsEnabled(), 1u);
  MicroProfileSetAllGroupsEnabled(0);
  draw();
  EXPECT_EQ(MicroProfileGetAllGroupsEnabled(), 0u) << "only the first draw";
}

// The display-mode operations: a mode above 7 keeps the current one, the
// new mode's vertical scroll goes back to 0, the cycle wraps from 7 to 0.
TEST_F(UiEntryPoints, DisplayModesResetTheirScrollAndCycle) {
  MicroProfileSetDisplayMode(3);
  ui().scrollY[3] = 40;
  MicroProfileSetDisplayMode(8);
  EXPECT_EQ(MicroProfileGetDisplayMode(), 3u);
  EXPECT_EQ(ui().scrollY[3], 0);
  ui().scrollY[4] = 9;
  MicroProfileCycleDisplayMode();
  EXPECT_EQ(MicroProfileGetDisplayMode(), 4u);
  EXPECT_EQ(ui().scrollY[4], 0);
  MicroProfileSetDisplayMode(7);
  MicroProfileCycleDisplayMode();
  EXPECT_EQ(MicroProfileGetDisplayMode(), 0u);
  EXPECT_FALSE(MicroProfileUiIsVisible());
  {
    ScopedFlag search(FFlag::MicroprofilerDetailedSearch, true);
    ui().targetSearchScroll = 30;
    MicroProfileSetDisplayMode(2);
    EXPECT_EQ(ui().targetSearchScroll, 0.0f);
    EXPECT_FALSE(MicroProfileIsDetailedSearchActive());
    EXPECT_TRUE(keyDown('f', kMicroProfileKeyClickThrough));
    EXPECT_TRUE(MicroProfileIsDetailedSearchActive()) << "Ctrl+F opened the bar";
  }
  EXPECT_FALSE(MicroProfileIsDetailedSearchActive()) << "the flag off";
}

// Showing and hiding: profiling follows the visibility unless kept, and
// the listener hears each change once; the toggles go through the same
// switch.
TEST_F(UiEntryPoints, TheOnScreenSwitchMakesProfilingFollowTheView) {
  std::vector<bool> heard;
  MicroProfileSetVisibilityListener([&heard](bool visible) { heard.push_back(visible); });
  ui().scrollY[4] = 12;
  MicroProfileSetOnScreenVisible(true, false);
  EXPECT_EQ(MicroProfileGetDisplayMode(), 4u);
  EXPECT_EQ(ui().scrollY[4], 0);
  EXPECT_EQ(state().pauseToggleRequest.load(), 1u) << "shown while paused: resume";
  state().pauseToggleRequest.store(0);
  MicroProfileSetOnScreenVisible(true, false);
  EXPECT_EQ(heard, (std::vector<bool>{true})) << "no change, no signal";
  EXPECT_EQ(state().pauseToggleRequest.load(), 1u) << "still paused: resume";
  state().pauseToggleRequest.store(0);
  state().collecting.store(1);
  MicroProfileSetOnScreenVisible(false, true);
  EXPECT_EQ(MicroProfileGetDisplayMode(), 0u);
  EXPECT_EQ(state().pauseToggleRequest.load(), 0u) << "kept";
  EXPECT_TRUE(MicroProfileToggleOnScreen());
  EXPECT_EQ(MicroProfileGetDisplayMode(), 4u);
  EXPECT_TRUE(MicroProfileToggleOnScreen());
  EXPECT_EQ(MicroProfileGetDisplayMode(), 0u);
  EXPECT_EQ(state().pauseToggleRequest.load(), 1u) << "hidden while collecting: pause";
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false}));
  MicroProfileSetVisibilityListener(nullptr);
}

// Keys: nothing in mode 0; Escape over the controls is consumed once; the
// key entry points refresh the views' mouse from the raw position.
TEST_F(UiEntryPoints, EscapeOverTheControlsIsConsumed) {
  moveMouse(300, 20);
  EXPECT_FALSE(keyDown(kMicroProfileKeyEscape)) << "mode 0";
  EXPECT_FALSE(MicroProfileEscapeKey(kMicroProfileKeyDown, false, kMicroProfileKeyEscape));
  MicroProfileSetDisplayMode(1);
  EXPECT_TRUE(keyDown(kMicroProfileKeyEscape));
  EXPECT_TRUE(MicroProfileTakeInputConsumed());
  EXPECT_FALSE(MicroProfileTakeInputConsumed()) << "taken";
  EXPECT_FALSE(keyUp(kMicroProfileKeyEscape));
  EXPECT_FALSE(keyDown('a'));
  EXPECT_TRUE(MicroProfileEscapeKey(kMicroProfileKeyDown, true, kMicroProfileKeyEscape));
  EXPECT_EQ(ui().mouseX, 0u) << "click-through held";
  EXPECT_TRUE(MicroProfileTakeInputConsumed());
  keyDown('a');
  EXPECT_EQ(ui().mouseX, 300u) << "released again";
  moveMouse(300, 400);
  EXPECT_FALSE(keyDown(kMicroProfileKeyEscape)) << "not over the controls";
  EXPECT_FALSE(MicroProfileTakeInputConsumed());
}

// The input scale multiplies the host's coordinates; a position left of
// or above the screen counts as 0; the direct setters store their fields.
TEST_F(UiEntryPoints, MousePositionsAreScaledAndClamped) {
  MicroProfileSetInputScale(2.0f);
  moveMouse(100, 51);
  EXPECT_EQ(ui().rawMouseX, 200u);
  EXPECT_EQ(ui().rawMouseY, 102u);
  MicroProfileSetInputScale(1e30f);
  moveMouse(3, 3);
  EXPECT_EQ(ui().rawMouseX, static_cast<uint32_t>(INT32_MAX)) << "kept inside the range";
  pressButton(3, 3);  // at the far corner
  MicroProfileSetInputScale(1.0f);
  releaseButton(0, 0);
  EXPECT_EQ(ui().leftClick, 0) << "far from the press, without overflowing the distance";
  MicroProfileSetDisplayMode(1);
  MicroProfileSetMousePosition(0xffffffffu, 0xffffffffu, 0);
  EXPECT_FALSE(MicroProfileIsMouseOverControls(false)) << "far below, not above the strip";
  pressButton(1, 1);
  draw();
  MicroProfileSetMousePosition(0xffffffffu, 0xffffffffu, 0);
  draw();
  releaseButton(1, 1);
  EXPECT_EQ(ui().scrollX[1], 0);
  EXPECT_EQ(ui().scrollY[1], 0) << "a drag to the far corner: both at their bound";
  MicroProfileSetInputScale(1e30f);
  MicroProfileSetInputScale(std::numeric_limits<float>::quiet_NaN());
  moveMouse(3, 3);
  EXPECT_EQ(ui().rawMouseX, 0u);
  MicroProfileSetInputScale(1.0f);
  moveMouse(-5, -1);
  EXPECT_EQ(ui().rawMouseX, 0u);
  EXPECT_EQ(ui().mouseY, 0u);
  MicroProfileSetMousePosition(7, 8, -2);
  EXPECT_EQ(ui().mouseX, 7u);
  EXPECT_EQ(ui().rawMouseY, 8u);
  EXPECT_EQ(ui().wheelDelta, -2);
}

// The kill switch: nothing drawn, mouse input not taken, no crosshair,
// the switch does nothing; keys still act on the mode that is set.
TEST_F(UiEntryPoints, TheKillSwitchStopsDrawingAndMouseInputButNotKeys) {
  MicroProfileSetDisplayMode(2);
  ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, true);
  RecordingDraw recorder;
  SyntheticCapture::drawFrame(recorder);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(MicroProfileMouseInput(kMicroProfileMousePosition, 10, 10, 0, 0));
  EXPECT_EQ(ui().rawMouseX, 0u) << "not taken";
  EXPECT_FALSE(MicroProfileIsCrosshairShown());
  MicroProfileSetOnScreenVisible(false, false);
  EXPECT_EQ(MicroProfileGetDisplayMode(), 2u);
  EXPECT_FALSE(MicroProfileToggleOnScreen());
  MicroProfileSetMousePosition(10, 10, 0);
  EXPECT_TRUE(MicroProfileEscapeKey(kMicroProfileKeyDown, false, kMicroProfileKeyEscape));
}

// --- The main draw with its views ------------------------------------------------

class UiMainDraw : public UiEntryPoints {
 protected:
  // The x of the menu title `title` in the last draw of `recorder`; -1.
  static int32_t titleX(const RecordingDraw& recorder, const std::string& title) {
    for (const std::string& call : recorder.starting("text ")) {
      unsigned x = 0;
      unsigned y = 0;
      char text[64] = {};
      if (std::sscanf(call.c_str(), "text %u %u %*x %63[^\n]", &x, &y, text) == 3 && y == 0 &&
          title == text)
        return static_cast<int32_t>(x);
    }
    return -1;
  }
  // The y of the timer table row of `name`; -1.
  static int32_t rowY(const RecordingDraw& recorder, const std::string& name) {
    for (const std::string& call : recorder.starting("text ")) {
      unsigned x = 0;
      unsigned y = 0;
      char text[64] = {};
      if (std::sscanf(call.c_str(), "text %u %u %*x %63[^\n]", &x, &y, text) == 3 && y > 10 &&
          name == text)
        return static_cast<int32_t>(y);
    }
    return -1;
  }
  static int indexOfPrefix(const RecordingDraw& recorder, const std::string& prefix) {
    for (size_t i = 0; i < recorder.calls.size(); ++i)
      if (recorder.calls[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    return -1;
  }
};

// One draw composes the view, the menu bar, the graph and then the
// tooltips, in that order; a left click on a hovered timer graphs it.
TEST_F(UiMainDraw, TheViewComesFirstThenTheMenuBarTheGraphAndTheTooltip) {
  MicroProfileSetDisplayMode(1);
  RecordingDraw recorder;
  SyntheticCapture::drawFrame(recorder);
  const int32_t y = rowY(recorder, "Draw Scene");
  ASSERT_GT(y, 0) << joinCalls(recorder.calls);
  moveMouse(60, y + 2);
  SyntheticCapture::drawFrame(recorder);
  const int bar = indexOfPrefix(recorder, "box 0 0 1280 10 ff313131");
  const int tooltip =
      recorder.find("text 61 " + std::to_string(y + 2 + 20 + 1) + " ffffffff Timer:");
  const int row = recorder.find("text 0 0 ffffffff MicroProfiler");
  EXPECT_GT(bar, 0) << "the table before the menu bar";
  EXPECT_EQ(row, bar + 1);
  EXPECT_GT(tooltip, bar) << joinCalls(recorder.calls);
  const uint32_t drawScene = Core::tokenTimerIndex(capture().drawScene);
  EXPECT_EQ(ui().hoveredTimer, static_cast<int32_t>(drawScene));

  pressButton(60, y + 2);
  releaseButton(60, y + 2);
  SyntheticCapture::drawFrame(recorder);
  bool graphed = false;
  for (const Core::TimerGraph& graph : Core::MicroProfileAggregates().graphs)
    graphed = graphed || graph.timerIndex == static_cast<int32_t>(drawScene);
  EXPECT_TRUE(graphed) << "clicked into a graph slot";
  SyntheticCapture::drawFrame(recorder);
  const int graphBox = indexOfPrefix(recorder, "box 1024 464 1280 720 88474747");
  EXPECT_GT(graphBox, recorder.find("text 0 0 ffffffff MicroProfiler"))
      << "the graph after the bar";
}

// The edge cases of the input rules and the main draw, one row each: every
// row starts from a hidden view over the synthetic capture.
TEST_F(UiMainDraw, InputEdgeCases) {
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a release within 2 pixels of the press is a click, 3 pixels away none",
       [&] {
         // Presses, releases, modifiers and click-through: what the views see as
         // clicks and where.
         struct Case {
           const char* name;
           int32_t pressX, pressY, releaseX, releaseY;
           uint32_t button;
           bool modifier;
           bool clickThrough;
           int32_t left, right, modifierLeft, modifierRight;
           uint32_t seenX, seenY;  // the views' mouse after the release
         };
         const Case cases[] = {
             {"same pixel", 400, 300, 400, 300, 0, false, false, 1, 0, 0, 0, 400, 300},
             {"two pixels (1 + 1)", 400, 300, 401, 301, 0, false, false, 1, 0, 0, 0, 401, 301},
             {"two pixels (0 + 2)", 400, 300, 400, 302, 0, false, false, 1, 0, 0, 0, 400, 302},
             {"three pixels", 400, 300, 402, 301, 0, false, false, 0, 0, 0, 0, 402, 301},
             {"right, two pixels", 400, 300, 398, 300, 1, false, false, 0, 1, 0, 0, 398, 300},
             {"right, three pixels", 400, 300, 397, 300, 1, false, false, 0, 0, 0, 0, 397, 300},
             {"modifier left", 400, 300, 400, 300, 0, true, false, 0, 0, 1, 0, 400, 300},
             {"modifier right", 400, 300, 401, 300, 1, true, false, 0, 0, 0, 1, 401, 300},
             {"click-through: at 0, 0", 400, 300, 450, 350, 0, false, true, 1, 0, 0, 0, 0, 0},
         };
         for (const Case& c : cases) {
           SCOPED_TRACE(c.name);
           capture().resetView();
           MicroProfileSetDisplayMode(1);
           MicroProfileSetModifierHeld(c.modifier);
           MicroProfileKeyInput(c.clickThrough ? kMicroProfileKeyClickThrough : 0, 'x');
           pressButton(c.pressX, c.pressY, c.button);
           releaseButton(c.releaseX, c.releaseY, c.button);
           EXPECT_EQ(ui().leftClick, c.left);
           EXPECT_EQ(ui().rightClick, c.right);
           EXPECT_EQ(ui().modifierLeftClick, c.modifierLeft);
           EXPECT_EQ(ui().modifierRightClick, c.modifierRight);
           EXPECT_EQ(ui().mouseX, c.seenX);
           EXPECT_EQ(ui().mouseY, c.seenY);
           EXPECT_EQ(ui().rawMouseX, static_cast<uint32_t>(c.releaseX)) << "the raw position stays";
           draw();
           EXPECT_EQ(
               ui().leftClick + ui().rightClick + ui().modifierLeftClick + ui().modifierRightClick,
               0)
               << "clicks live one draw";
         }
       }},
      {"click-through: the raw position decides the controls",
       [&] {
         // Whether the mouse is over the controls is read from the raw position,
         // also while click-through hides the mouse from the views; so is the
         // result of the mouse input, which click-through turns off.
         struct Case {
           const char* name;
           uint32_t mode;
           int32_t y;
           bool clickThrough;
           bool overControls;
           bool result;  // of MicroProfileMouseInput, with profiling running
         };
         const Case cases[] = {
             {"strip, mode 1", 1, 58, false, true, true},
             {"below the strip", 1, 59, false, false, false},
             {"strip, click-through", 1, 30, true, true, false},
             {"below, click-through", 1, 300, true, false, false},
             {"menu bar, mode 5", 5, 8, false, true, true},
             {"below the bar, mode 5", 5, 9, false, false, false},
             {"mode 0 never", 0, 5, false, true, false},
         };
         state().collecting.store(1);  // no crosshair: the result is the controls' alone
         for (const Case& c : cases) {
           SCOPED_TRACE(c.name);
           MicroProfileSetDisplayMode(c.mode);
           MicroProfileKeyInput(c.clickThrough ? kMicroProfileKeyClickThrough : 0, 'x');
           EXPECT_EQ(MicroProfileMouseInput(kMicroProfileMousePosition, 500, c.y, 0, 0), c.result);
           EXPECT_EQ(MicroProfileIsMouseOverControls(false), c.overControls);
         }
       }},
      {"click-through: nothing under the real mouse is hovered or clicked",
       [&] {
         // Click-through: the views see the mouse at 0, 0, so the row under the
         // real mouse is neither hovered nor clicked.
         MicroProfileSetDisplayMode(1);
         RecordingDraw recorder;
         SyntheticCapture::drawFrame(recorder);
         const int32_t y = rowY(recorder, "Collide");
         ASSERT_GT(y, 0);
         keyDown('x', kMicroProfileKeyClickThrough);
         moveMouse(60, y + 2);
         pressButton(60, y + 2);
         releaseButton(60, y + 2);
         SyntheticCapture::drawFrame(recorder);
         EXPECT_EQ(ui().hoveredTimer, -1);
         for (const std::string& text : recorder.texts()) EXPECT_NE(text, "Timer:");
         for (const Core::TimerGraph& graph : Core::MicroProfileAggregates().graphs)
           EXPECT_EQ(graph.timerIndex, -1);
         keyUp('x');
         moveMouse(60, y + 2);
         SyntheticCapture::drawFrame(recorder);
         EXPECT_EQ(ui().hoveredTimer,
                   static_cast<int32_t>(Core::tokenTimerIndex(capture().collide)));
       }},
      {"scrolls stay within their bounds; a drag of 3 pixels pans",
       [&] {
         // Drags pan; the horizontal scroll never becomes positive and the
         // vertical never negative; a drag of 3 pixels is no click.
         MicroProfileSetDisplayMode(1);
         struct Step {
           int32_t dx, dy;
           int32_t scrollX, scrollY;  // after the step
         };
         const Step steps[] = {
             {50, 40, 0, 0},       // right and down from the start: both stay at their bound
             {-50, -40, -50, 40},  // left and up
             {80, 100, 0, 0},      // back past the bounds
             {-3, 0, -3, 0},       // three pixels pan
         };
         int32_t x = 600;
         int32_t y = 400;
         pressButton(x, y);
         draw();
         for (const Step& step : steps) {
           x += step.dx;
           y += step.dy;
           moveMouse(x, y);
           draw();
           EXPECT_EQ(ui().scrollX[1], step.scrollX) << step.dx << "," << step.dy;
           EXPECT_EQ(ui().scrollY[1], step.scrollY) << step.dx << "," << step.dy;
         }
         releaseButton(x, y);
         EXPECT_EQ(ui().leftClick, 0) << "the press moved away";
         EXPECT_EQ(ui().mouseOwner, 0u) << "released";
       }},
      {"mode 5 draws no locked tooltip; mode 0 nothing",
       [&] {
         // Mode 5 draws no tooltip of any kind, mode 0 nothing at all without a
         // custom preset.
         MicroProfileStringList locked{};
         MicroProfileStringListClear(locked);
         MicroProfileStringListPush(locked, "Locked:");
         MicroProfileStringListPush(locked, "kept");
         RecordingDraw recorder;
         MicroProfileSetDisplayMode(1);
         SyntheticCapture::drawFrame(recorder);  // set-up
         MicroProfileLockTooltip(locked, 0x123456);
         moveMouse(300, 300);
         SyntheticCapture::drawFrame(recorder);
         EXPECT_TRUE(recorder.has("text 4 708 ffffffff Locked:")) << joinCalls(recorder.calls);
         MicroProfileSetDisplayMode(5);
         SyntheticCapture::drawFrame(recorder);
         for (const std::string& text : recorder.texts()) EXPECT_NE(text, "Locked:");
         EXPECT_TRUE(recorder.starting("box 2 706").empty()) << "no tooltip box";
         MicroProfileSetDisplayMode(0);
         SyntheticCapture::drawFrame(recorder);
         EXPECT_TRUE(recorder.calls.empty()) << joinCalls(recorder.calls);
       }},
      {"the Help title shows the help overlay except in mode 5",
       [&] {
         // The Help title shows the help overlay, except in mode 5, which draws no
         // help, no locked and no hover tooltip.
         struct Case {
           uint32_t mode;
           bool help;
         };
         for (const Case c : {Case{1, true}, Case{2, true}, Case{4, true}, Case{5, false}}) {
           SCOPED_TRACE(c.mode);
           capture().resetView();
           MicroProfileSetDisplayMode(c.mode);
           RecordingDraw recorder;
           SyntheticCapture::drawFrame(recorder);
           const int32_t x = titleX(recorder, "Help");
           ASSERT_GT(x, 96) << joinCalls(recorder.calls);
           moveMouse(x + 3, 4);
           SyntheticCapture::drawFrame(recorder);
           SyntheticCapture::drawFrame(recorder);
           bool shown = false;
           for (const std::string& text : recorder.texts()) shown = shown || text == "Memory Usage";
           EXPECT_EQ(shown, c.help);
         }
       }},
      {"mode 0 draws only a custom preset's graph and bars",
       [&] {
         // Mode 0 with a custom preset active draws the graph and the preset's
         // bars and nothing else.
         MicroProfileCustomPresetBegin("Hot", 4, 10, 1, 16.0f);
         MicroProfileCustomPresetAddTimer("Hot", "Render", "Draw Scene");
         MicroProfileApplyCustomPreset(static_cast<uint32_t>(MicroProfileFindCustomPreset("Hot")));
         MicroProfileSetDisplayMode(0);
         RecordingDraw recorder;
         SyntheticCapture::drawFrame(recorder);
         ASSERT_FALSE(recorder.calls.empty());
         EXPECT_EQ(recorder.calls.front(), "box 1024 464 1280 720 88474747 88474747")
             << "the graph";
         for (const std::string& call : recorder.calls)
           EXPECT_EQ(call.find("MicroProfiler"), std::string::npos) << "no menu bar: " << call;
         bool bars = false;
         for (const std::string& text : recorder.texts())
           bars = bars || text == "Render:Draw Scene";
         EXPECT_TRUE(bars) << joinCalls(recorder.calls);
         MicroProfileDisableCustomPreset();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture().resetView();
    row.run();
  }
}

// The four timers of the on-screen profiler time its draws on the drawing
// thread: "Draw" around each draw, "Detailed View" in modes 2 and 4,
// "DrawBarView" around the table and the counters, "Draw Graph" around
// the graph.
TEST_F(UiMainDraw, TheUiTimersTimeTheDraws) {
  const ProfilerUiTimers& timers = profilerUiTimers();
  const uint64_t bit = Core::tokenGroupMask(timers.draw);
  const uint64_t savedMask = state().activeGroupMask.load();
  const uint64_t savedWord = detail::g_activeWord.load();
  struct Case {
    uint32_t mode;
    std::vector<MicroProfileTimerToken> timed;
    std::vector<MicroProfileTimerToken> untimed;
  };
  const std::vector<Case> cases = {
      {2, {timers.draw, timers.detailedView, timers.drawGraph}, {timers.drawBarView}},
      {4, {timers.draw, timers.detailedView}, {timers.drawBarView}},
      {1, {timers.draw, timers.drawBarView, timers.drawGraph}, {timers.detailedView}},
      {3, {timers.draw, timers.drawBarView}, {timers.detailedView}},
      {5, {timers.draw, timers.drawGraph}, {timers.detailedView, timers.drawBarView}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    capture().resetView();
    MicroProfileSetDisplayMode(c.mode);
    std::vector<uint64_t> entries;
    std::thread drawer([&] {
      MicroProfileRegisterThread("UiTimerDrawer", Core::kThreadLogMini);
      state().activeGroupMask.fetch_or(bit);
      detail::g_activeWord.fetch_or(bit);
      state().collecting.store(1);
      RecordingDraw recorder;
      SyntheticCapture::drawFrame(recorder);
      state().collecting.store(0);
      const MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
      const uint64_t* ring = log->buffer.load();
      for (uint32_t i = 0; ring != nullptr && i < log->put.load(); ++i) entries.push_back(ring[i]);
      MicroProfileUnregisterThread();
    });
    drawer.join();
    state().activeGroupMask.store(savedMask);
    detail::g_activeWord.store(savedWord);
    const auto entered = [&entries](MicroProfileTimerToken token) {
      int enters = 0;
      int leaves = 0;
      for (uint64_t entry : entries) {
        if (Core::logEntryIndex(entry) != Core::tokenTimerIndex(token) + 1) continue;
        enters += Core::logEntryType(entry) == Core::kEntryTypeEnter;
        leaves += Core::logEntryType(entry) == Core::kEntryTypeLeave;
      }
      EXPECT_EQ(enters, leaves);
      return enters;
    };
    for (MicroProfileTimerToken token : c.timed) EXPECT_EQ(entered(token), 1) << token;
    for (MicroProfileTimerToken token : c.untimed) EXPECT_EQ(entered(token), 0) << token;
  }
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
