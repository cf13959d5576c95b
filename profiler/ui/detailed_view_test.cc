#include "profiler/ui/detailed_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "profiler/ui/frame_strip.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_test_util.h"

ZVT_DECLARE_FFLAG(MicroprofilerDetailedSearch)

namespace ZVT::Profiler::UiTest {
namespace {

using FLog::testing::ScopedFlag;

class DetailedViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    MicroProfileSetDisplayMode(kMicroProfileModeDetailed);
    // A first draw sets the view up (preset, alphas) before the test's own.
    SyntheticCapture::drawFrame(draw_);
  }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }

  // The window in ms from the newest frame's begin, at once (no easing).
  static void showWindow(float startMs, float rangeMs) {
    ui().viewStartMs = ui().targetViewStartMs = startMs;
    ui().viewRangeMs = ui().targetViewRangeMs = rangeMs;
  }
  // The calls of the detailed view: those before the strip's background.
  std::vector<std::string> detailedCalls() const {
    std::vector<std::string> out;
    for (const std::string& call : draw_.calls) {
      if (call.rfind("box 0 9 ", 0) == 0) break;
      out.push_back(call);
    }
    return out;
  }
  // The search bar's status text (at 6 pixels right of ">"), or "".
  std::string searchStatus() const {
    for (const std::string& call : draw_.calls) {
      char text[128] = {};
      unsigned x = 0;
      unsigned y = 0;
      unsigned colour = 0;
      if (sscanf(call.c_str(), "text %u %u %x %127[^\n]", &x, &y, &colour, text) == 4 && y == 84 &&
          x == 44) {
        return text;
      }
    }
    return "";
  }
  void typeSearch(const char* text) {
    ASSERT_TRUE(keyDown('f', kMicroProfileKeyClickThrough));
    MicroProfileKeyInput(kMicroProfileKeyClickThrough, 'f');  // Ctrl released with the key
    MicroProfileKeyInput(0, 0);
    ASSERT_TRUE(MicroProfileTextInput(text));
  }

  RecordingDraw draw_;
};

// The fixture's step frame begins 68 ms before the newest frame: "Step
// Physics" at -64.5 ms, "Integrate Step" at -64 ms, the placeholder
// labelled "Animation Step" at -59 ms.
constexpr float kStepWindowStart = -100.0f;

TEST_F(DetailedViewTest, SearchMatchesTable) {
  const struct {
    const char* search;
    const char* name;
    bool matches;
  } cases[] = {
      {"", "anything", true},         {"", nullptr, true},
      {"step", nullptr, false},       {"step", "", false},
      {"step", "Step Physics", true}, {"STEP", "integrate step", true},
      {"ep p", "Step Physics", true}, {"Steps", "Step", false},
      {"x", "Collide", false},
  };
  for (const auto& c : cases) {
    snprintf(ui().searchText, sizeof ui().searchText, "%s", c.search);
    ui().searchLength = static_cast<uint32_t>(strlen(c.search));
    EXPECT_EQ(MicroProfileSearchMatches(c.name), c.matches)
        << "'" << c.search << "' in '" << (c.name ? c.name : "(null)") << "'";
  }
}

TEST_F(DetailedViewTest, TextInputNeedsTheFlagTheModeAndAnOpenBar) {
  {
    ScopedFlag off(FFlag::MicroprofilerDetailedSearch, false);
    ui().searchOpen = 1;
    EXPECT_FALSE(MicroProfileTextInput("a"));
  }
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  ui().searchOpen = 0;
  EXPECT_FALSE(MicroProfileTextInput("a")) << "bar closed";
  ui().searchOpen = 1;
  MicroProfileSetDisplayMode(kMicroProfileModeTimers);
  EXPECT_FALSE(MicroProfileTextInput("a")) << "not the Detailed mode";
  MicroProfileSetDisplayMode(kMicroProfileModeDetailed);
  EXPECT_EQ(ui().searchLength, 0u);

  // Control bytes and UTF-8 continuation bytes are skipped; a lead byte and
  // DEL become '?'.
  ui().currentHitValid = 1;
  EXPECT_TRUE(MicroProfileTextInput("a\tb\xc3\xa9\x7f"));
  EXPECT_STREQ(ui().searchText, "ab??");
  EXPECT_EQ(ui().currentHitValid, 0) << "a stored byte invalidates the hit";

  // 63 characters at most.
  EXPECT_TRUE(MicroProfileTextInput(std::string(70, 'x').c_str()));
  EXPECT_EQ(ui().searchLength, 63u);
  EXPECT_EQ(strlen(ui().searchText), 63u);
  EXPECT_TRUE(MicroProfileTextInput("y"));
  EXPECT_EQ(ui().searchLength, 63u);
  EXPECT_EQ(ui().searchText[62], 'x');
}

TEST_F(DetailedViewTest, SearchKeysOpenCloseAndEditWhateverTheFlag) {
  ScopedFlag off(FFlag::MicroprofilerDetailedSearch, false);
  EXPECT_FALSE(keyDown('a')) << "a closed bar leaves keys alone";
  EXPECT_TRUE(keyDown('f', kMicroProfileKeyClickThrough));
  EXPECT_EQ(ui().searchOpen, 1);
  // Open without a visible bar: key-downs in mode 2 are consumed.
  EXPECT_TRUE(keyDown('a'));
  EXPECT_FALSE(keyUp('a'));
  // Backspace on an empty text does nothing.
  EXPECT_TRUE(keyDown(kMicroProfileKeyBackspace));
  EXPECT_EQ(ui().searchLength, 0u);
  EXPECT_EQ(ui().backspaceHeld, 0);

  snprintf(ui().searchText, sizeof ui().searchText, "Step");
  ui().searchLength = 4;
  ui().currentHitValid = 1;
  EXPECT_TRUE(keyDown(kMicroProfileKeyBackspace));
  EXPECT_STREQ(ui().searchText, "Ste");
  EXPECT_EQ(ui().currentHitValid, 0);
  EXPECT_EQ(ui().backspaceHeld, 1);
  EXPECT_TRUE(keyUp(kMicroProfileKeyBackspace));
  EXPECT_EQ(ui().backspaceHeld, 0);

  ui().hitCount = 3;
  EXPECT_TRUE(keyDown(kMicroProfileKeyEscape));
  EXPECT_EQ(ui().searchOpen, 0);
  EXPECT_EQ(ui().hitCount, 0u);
  EXPECT_FALSE(keyDown('a'));
  // Ctrl+F toggles: open, then closed again.
  EXPECT_TRUE(keyDown('f', kMicroProfileKeyClickThrough));
  EXPECT_TRUE(keyDown('f', kMicroProfileKeyClickThrough));
  EXPECT_EQ(ui().searchOpen, 0);
}

// Ctrl+F "Step" finds the three scopes whose shown name holds it (the
// placeholder by its label); Enter steps through them in order and wraps,
// Shift+Enter steps back.
TEST_F(DetailedViewTest, CtrlFStepCountsThreeHitsAndEnterStepsThroughThem) {
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  showWindow(kStepWindowStart, 50.0f);
  typeSearch("Step");
  SyntheticCapture::drawFrame(draw_);
  EXPECT_TRUE(draw_.has("text 14 67 ffffff00 Search: Step_")) << joinCalls(draw_.calls);
  EXPECT_TRUE(draw_.has("box 10 63 96 79 dd313131 dd313131"));
  EXPECT_EQ(ui().hitCount, 3u);
  EXPECT_EQ(searchStatus(), "3 found");

  const char* const expected[] = {"1 / 3", "2 / 3", "3 / 3", "1 / 3"};
  for (const char* status : expected) {
    EXPECT_TRUE(keyDown(kMicroProfileKeyEnter));
    SyntheticCapture::drawFrame(draw_);
    EXPECT_EQ(searchStatus(), status);
  }
  EXPECT_TRUE(keyDown(kMicroProfileKeyEnter, kMicroProfileKeyShift));
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(searchStatus(), "3 / 3") << "backwards from the first wraps to the last";
  EXPECT_TRUE(keyDown(271));
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(searchStatus(), "1 / 3");

  // The frame holding the hits is marked in the strip.
  const uint32_t stepRecord = capture().fixtureRecord(SyntheticCapture::kStepFrame);
  for (uint32_t index = 0; index < kMicroProfileFrameHitMarks; ++index)
    EXPECT_EQ(ui().frameHitMarks[index], index == stepRecord ? 1 : 0) << index;
  size_t marks = 0;
  for (const std::string& call : draw_.starting("box "))
    marks += call.find(" 8800ff00 8800ff00") != std::string::npos;
  EXPECT_EQ(marks, 1u);

  // The current hit ("Step Physics", 3 ms long) has the yellow frame and
  // the triangle above it.
  EXPECT_EQ(ui().hitDrawn, 1);
  const int32_t* box = ui().hitBox;
  EXPECT_NEAR(box[2] - box[0], 3 * 1280 / 50, 1);
  char frameTop[96];
  snprintf(frameTop, sizeof frameTop, "box %d %d %d %d ffffff00 ffffff00", box[0] - 1, box[1] - 1,
           box[2] + 1, box[1]);
  EXPECT_TRUE(draw_.has(frameTop)) << joinCalls(draw_.calls);
}

TEST_F(DetailedViewTest, NoMatchesAndTheButtons) {
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  showWindow(kStepWindowStart, 50.0f);
  typeSearch("nothing like it");
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(searchStatus(), "no matches");
  EXPECT_TRUE(keyDown(kMicroProfileKeyEnter));
  EXPECT_EQ(ui().currentHitValid, 0) << "stepping keeps the hit invalid";

  // The "<" and ">" buttons: ">" steps forwards on a click.
  ui().searchText[0] = 0;
  ui().searchLength = 0;
  ASSERT_TRUE(MicroProfileTextInput("step"));
  SyntheticCapture::drawFrame(draw_);
  EXPECT_TRUE(draw_.has("box 10 81 22 95 ff474747 ff474747"));
  EXPECT_TRUE(draw_.has("text 13 84 ffffffff <"));
  EXPECT_TRUE(draw_.has("box 26 81 38 95 ff474747 ff474747"));
  pressButton(30, 88);
  releaseButton(30, 88);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().currentHitValid, 1);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_TRUE(draw_.has("box 26 81 38 95 ff888888 ff888888")) << "hovered";
  EXPECT_EQ(searchStatus(), "1 / 3");

  // With the text emptied the button boxes are cleared.
  EXPECT_TRUE(keyDown(kMicroProfileKeyBackspace));
  EXPECT_TRUE(keyUp(kMicroProfileKeyBackspace));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keyDown(kMicroProfileKeyBackspace));
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().searchLength, 0u);
  EXPECT_EQ(ui().nextButtonBox[2], 0);
  EXPECT_EQ(ui().previousButtonBox[2], 0);
}

// A hit outside the window moves the target so that the hit is centred.
TEST_F(DetailedViewTest, AHitOutsideTheWindowIsCentred) {
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  showWindow(0.0f, 20.0f);
  typeSearch("Integrate");
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hitCount, 1u);
  EXPECT_TRUE(keyDown(kMicroProfileKeyEnter));
  // "Integrate Step" runs from -64 to -63 ms.
  EXPECT_NEAR(ui().targetViewStartMs, -63.5f - 10.0f, 1e-3);
  EXPECT_EQ(ui().scrollToHit, 1);
}

// A hit inside the window keeps the window; when its row lies above the
// view (scrolled down), the search scroll target brings it back.
TEST_F(DetailedViewTest, AVisibleHitOffScreenScrollsOnlyVertically) {
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  showWindow(kStepWindowStart, 50.0f);
  typeSearch("Integrate");
  ui().scrollY[kMicroProfileModeDetailed] = 400;
  ui().targetSearchScroll = 400.0f;
  SyntheticCapture::drawFrame(draw_);
  ASSERT_TRUE(keyDown(kMicroProfileKeyEnter));
  EXPECT_FLOAT_EQ(ui().targetViewStartMs, kStepWindowStart) << "the window stays";
  const int32_t scroll = ui().scrollY[kMicroProfileModeDetailed];
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().scrollToHit, 0);
  // "Integrate Step" is the Worker's second row: 59 + 9 + 52 + 15 + 12
  // below the top before scrolling, its centre 6 further.
  const int32_t centre = 59 - scroll + 9 + 52 + 15 + 12 + 6;
  EXPECT_FLOAT_EQ(ui().targetSearchScroll,
                  static_cast<float>(std::max(0, centre + scroll - (59 + 720) / 2)));
}

// A held Backspace repeats once its repeat tick has come.
TEST_F(DetailedViewTest, AHeldBackspaceRepeats) {
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  typeSearch("Step");
  ASSERT_TRUE(keyDown(kMicroProfileKeyBackspace));
  EXPECT_STREQ(ui().searchText, "Ste");
  SyntheticCapture::drawFrame(draw_);
  EXPECT_STREQ(ui().searchText, "Ste") << "0.275 s have not passed";
  ui().backspaceRepeatTick = MicroProfileTick();
  SyntheticCapture::drawFrame(draw_);
  EXPECT_STREQ(ui().searchText, "St");
  EXPECT_GT(ui().backspaceRepeatTick, MicroProfileTick());
  EXPECT_TRUE(keyUp(kMicroProfileKeyBackspace));
  ui().backspaceRepeatTick = 0;
  SyntheticCapture::drawFrame(draw_);
  EXPECT_STREQ(ui().searchText, "St") << "released";
}

// Scopes nested deeper than 32 levels are skipped without unbalancing the
// levels above: a log of its own with "Step Physics" around 34 nested
// "Integrate Step" scopes adds the outer scope and the 31 inner ones that
// fit on the stack, no more.
TEST_F(DetailedViewTest, ScopesDeeperThanThirtyTwoLevelsAreSkipped) {
  ScopedFlag on(FFlag::MicroprofilerDetailedSearch, true);
  MicroProfileThreadLog* deep = nullptr;
  {
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    deep = MicroProfileCreateThreadLog("Deep", Core::kThreadLogSmall);
  }
  ASSERT_NE(deep, nullptr);
  MicroProfileSetCurrentThreadLog(deep);
  const int64_t start = capture().frameStart(capture().fixtureRecord(SyntheticCapture::kStepFrame));
  auto entry = [](uint64_t type, MicroProfileTimerToken token, int64_t tick) {
    return Core::makeLogEntry(type, Core::tokenTimerIndex(token) + 1,
                              static_cast<uint64_t>(tick) & Core::kEntryPayloadMask);
  };
  constexpr int kInner = 34;
  MicroProfileLogPut(deep, entry(Core::kEntryTypeEnter, capture().stepPhysics, start + 100));
  for (int i = 0; i < kInner; ++i)
    MicroProfileLogPut(deep, entry(Core::kEntryTypeEnter, capture().integrate, start + 200 + i));
  for (int i = kInner - 1; i >= 0; --i)
    MicroProfileLogPut(deep, entry(Core::kEntryTypeLeave, capture().integrate, start + 900 - i));
  MicroProfileLogPut(deep, entry(Core::kEntryTypeLeave, capture().stepPhysics, start + 1000));

  showWindow(kStepWindowStart, 50.0f);
  typeSearch("Physics");
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hitCount, 2u) << "the fixture's and the outer one";
  ui().searchText[0] = 0;
  ui().searchLength = 0;
  ASSERT_TRUE(MicroProfileTextInput("Integrate"));
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hitCount, 1u + 31u);

  MicroProfileUnregisterThread();
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hitCount, 1u);
}

// The context-switch track from records a platform hands the display: an
// interval per switch-in and switch-out of the thread, in its CPU's
// colour, a narrow one as a column; the hovered one fills the hover record
// and its CPU is dimmed everywhere in the next draw.
TEST_F(DetailedViewTest, TheContextSwitchTrackFromAPlatformsRecords) {
  const int64_t s = capture().frameStart(capture().fixtureRecord(SyntheticCapture::kStepFrame));
  const uint64_t main = SyntheticCapture::kMainThreadId;
  const MicroProfileContextSwitch records[] = {
      {0x77, main, 3, s + 3000000},  {main, 0x88, 3, s + 6000000}, {0x77, main, 17, s + 7000000},
      {main, 0x88, 17, s + 7000100}, {0x77, 0x99, 2, s + 8000000},  // another thread's
  };
  MicroProfileContextSwitchDisplay& display = MicroProfileGetContextSwitchDisplay();
  display = MicroProfileContextSwitchDisplay{1, 0, 0, records, 5};
  showWindow(-66.0f, 10.0f);
  moveMouse(300, 86);  // on Main's track (y 83..90), in the first interval
  SyntheticCapture::drawFrame(draw_);
  const MicroProfileContextSwitchHover hover = MicroProfileGetContextSwitchHover();
  SyntheticCapture::drawFrame(draw_);
  const uint32_t highlightB = ui().highlightColourB;
  display = MicroProfileContextSwitchDisplay{};

  EXPECT_EQ(hover.threadBefore, 0x77);
  EXPECT_EQ(hover.threadAfter, static_cast<int64_t>(main));
  EXPECT_EQ(hover.cpu, 3u);
  EXPECT_EQ(hover.beginTick, s + 3000000);
  EXPECT_EQ(hover.endTick, s + 6000000);
  EXPECT_EQ(hover.threadId, static_cast<int64_t>(main));
  // CPU 3 hovered last time: its interval is dimmed; CPU 17's narrow one is
  // a column in its colour; the rows start 4 pixels higher.
  char dimmed[96];
  snprintf(dimmed, sizeof dimmed, "box 128 83 512 90 %08x %08x", highlightB, highlightB);
  EXPECT_TRUE(draw_.has(dimmed)) << joinCalls(draw_.calls);
  EXPECT_TRUE(draw_.has("box 640 83 641 90 ff755e2b ff755e2b")) << joinCalls(draw_.calls);
  // "Frame" (under the mouse too, so highlighted) one row up.
  EXPECT_FALSE(draw_.starting("box 0 79 1472 91 ").empty()) << joinCalls(draw_.calls);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_FALSE(draw_.has("box 640 83 641 90 ff755e2b ff755e2b")) << "display off";
}

// Zoomed far out every scope is narrower than a pixel: one column per
// pixel and depth, whether a scope is passed over by its ticks (mouse away)
// or measured in pixels (mouse on its row).
TEST_F(DetailedViewTest, NarrowScopesMakeOneColumnPerPixelAndDepth) {
  showWindow(-200.0f, 100000.0f);  // the fixture's 170 ms in about 2 pixels
  auto columnsOfRow = [&](float y) {
    std::vector<std::string> out;
    char suffix[32];
    snprintf(suffix, sizeof suffix, ",%g", static_cast<double>(y) + 12);
    for (const std::string& call : draw_.starting("lines 2 "))
      if (call.size() > strlen(suffix) &&
          call.compare(call.size() - strlen(suffix), strlen(suffix), suffix) == 0)
        out.push_back(call);
    return out;
  };
  moveMouse(1200, 700);
  SyntheticCapture::drawFrame(draw_);
  const std::vector<std::string> away = columnsOfRow(83.5f);
  moveMouse(1200, 88);  // on Main's first row, right of every scope
  SyntheticCapture::drawFrame(draw_);
  const std::vector<std::string> onRow = columnsOfRow(83.5f);
  EXPECT_EQ(away, onRow);
  // "Frame" of the eight fixture frames, 8 to 33 ms long: in two or three
  // columns, none drawn twice.
  EXPECT_GE(away.size(), 2u);
  EXPECT_LE(away.size(), 3u);
  std::vector<std::string> unique = away;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << joinCalls(away);
}

// Wheel zoom keeps the time under the mouse: the start at x = 0, the end at
// x = width.
TEST_F(DetailedViewTest, WheelZoomKeepsTheEdgeUnderTheMouse) {
  const struct {
    int32_t x;
    int32_t delta;
  } cases[] = {{0, 1}, {0, -1}, {1280, 1}, {1280, -1}};
  for (const auto& c : cases) {
    showWindow(-120.0f, 40.0f);
    turnWheel(c.x, 300, c.delta);
    SyntheticCapture::drawFrame(draw_);
    const float range = c.delta > 0 ? 40.0f * 1.05f : 40.0f / 1.05f;
    EXPECT_FLOAT_EQ(ui().viewRangeMs, range) << c.x << " " << c.delta;
    if (c.x == 0) {
      EXPECT_FLOAT_EQ(ui().viewStartMs, -120.0f);
    } else {
      EXPECT_NEAR(ui().viewStartMs + ui().viewRangeMs, -80.0f, 1e-4);
    }
  }
}

// Ten milliseconds around the step frame: the frame separator at the
// window's end, the grid of 1 ms steps with their labels, then per thread
// its header and its scopes as they leave (deepest first), the
// half-opaque "Present" flat, names cut to their boxes, the placeholder
// by its label.
TEST_F(DetailedViewTest, GoldenListOfTheStepFrame) {
  showWindow(-66.0f, 10.0f);
  SyntheticCapture::drawFrame(draw_);
  const std::vector<std::string> golden = {
      "box 1280 59 1281 779 ffbbbbbb ffbbbbbb",
      "box 0 59 128 779 40474747 40474747",
      "text 49 59 ff808080 -66ms",
      "box 128 59 256 779 40313131 40313131",
      "text 177 59 ff808080 -65ms",
      "box 256 59 384 779 40474747 40474747",
      "text 305 59 ff808080 -64ms",
      "box 384 59 512 779 40313131 40313131",
      "text 433 59 ff808080 -63ms",
      "box 512 59 640 779 40474747 40474747",
      "text 561 59 ff808080 -62ms",
      "box 640 59 768 779 40313131 40313131",
      "text 689 59 ff808080 -61ms",
      "box 768 59 896 779 40474747 40474747",
      "text 817 59 ff808080 -60ms",
      "box 896 59 1024 779 40313131 40313131",
      "text 945 59 ff808080 -59ms",
      "box 1024 59 1152 779 40474747 40474747",
      "text 1073 59 ff808080 -58ms",
      "box 1152 59 1280 779 40313131 40313131",
      "text 1201 59 ff808080 -57ms",
      "box 10 71 72 80 88777777 88777777",
      "text 10 71 ffffffff 1a01: Main",
      "box 512 107 640 119 8033cc77 8033cc77",
      "box 0 95 768 107 ffcca17f ff7f5533",
      "text 1 96 ffffffff Draw Scene",
      "box 896 95 1088 107 ffeea1a1 ffa15555",
      "text 897 96 ffffffff Animation Step",
      "box 0 83 1472 95 ff7fa1cc ff33557f",
      "text 1 84 ffffffff Frame",
      "box 10 123 84 132 88777777 88777777",
      "text 10 123 ffffffff 2b02: Worker",
      "box 0 135 128 147 ffaaaa77 ff777744",
      "text 1 136 ffffffff Collide",
      "box 256 147 384 159 ff77aaaa ff447777",
      "text 257 148 ffffffff Integrate Step",
      "box 192 135 576 147 ffa177aa ff6e4477",
      "text 193 136 ffffffff Step Physics",
  };
  EXPECT_TRUE(matchesGolden(detailedCalls(), golden));
}

// Paused, the scope under the mouse becomes the tooltip's timer and its
// band; the next draw highlights it and dims the same timer elsewhere.
TEST_F(DetailedViewTest, AHoveredScopeGivesItsBandAndIsHighlightedNextDraw) {
  showWindow(-66.0f, 10.0f);
  moveMouse(300, 150);  // "Integrate Step": 256..384 x 147..159
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hoveredTimer, static_cast<int32_t>(Core::tokenTimerIndex(capture().integrate)));
  EXPECT_EQ(ui().hoveredScopeDuration, 1000000u);
  const uint32_t highlight = ui().highlightColourA;
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hoveredRangeLog, capture().workerLog);
  const std::vector<std::string> band = {
      "box 256 59 384 779 20009900 20009900", "box 256 59 257 779 64009900 64009900",
      "box 384 59 385 779 64009900 64009900", "box 206 59 256 69 33000000 33000000",
      "text 207 60 ffffffff -64.00ms",        "box 385 59 436 69 33000000 33000000",
      "text 386 60 ffffffff -63.00ms",
  };
  EXPECT_TRUE(containsRun(draw_.calls, band));
  EXPECT_NE(ui().highlightColourA, highlight) << "the highlight pulses";
  char expected[96];
  snprintf(expected, sizeof expected, "box 256 147 384 159 %08x",
           ui().highlightColourA | ui().foregroundAlpha);
  bool found = false;
  for (const std::string& call : draw_.calls) found |= call.rfind(expected, 0) == 0;
  EXPECT_TRUE(found) << joinCalls(detailedCalls());

  // A right click zooms to the band.
  pressButton(300, 150, 1);
  releaseButton(300, 150, 1);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_NEAR(ui().targetViewStartMs, -64.0f, 1e-3);
  EXPECT_NEAR(ui().targetViewRangeMs, 1.0f, 1e-3);
}

TEST_F(DetailedViewTest, WhileProfilingRunsAHoverShowsNoTooltipAndNoBand) {
  showWindow(-66.0f, 10.0f);
  MicroProfileGetState()->collecting.store(1);
  moveMouse(300, 150);
  SyntheticCapture::drawFrame(draw_);
  MicroProfileGetState()->collecting.store(0);
  EXPECT_EQ(ui().hoveredTimer, -1);
  for (const std::string& call : draw_.calls)
    EXPECT_EQ(call.find("20009900"), std::string::npos) << call;
}

// The placeholder's label, "*label" for an overflow name of 8 characters
// or more, the timer's own name without a label entry after the enter.
TEST_F(DetailedViewTest, ShownNamesOfPlaceholders) {
  const uint32_t overflow = Core::tokenTimerIndex(
      MicroProfileGetToken("Script", "$UserToken_Overflow", 0x112233, Core::kCpu, 255));
  const uint32_t plain = Core::tokenTimerIndex(capture().animation);
  const uint32_t named = Core::tokenTimerIndex(capture().collide);
  static const char kLabel[] = "lbl";
  const uint64_t label = Core::makeLogEntry(Core::kEntryTypeLabelLiteral, plain + 1,
                                            reinterpret_cast<uintptr_t>(kLabel));
  const uint64_t leave = Core::makeLogEntry(Core::kEntryTypeLeave, plain + 1, 5);
  char buffer[264];
  EXPECT_STREQ(MicroProfileScopeShownName(overflow, &label, buffer), "*lbl");
  EXPECT_STREQ(MicroProfileScopeShownName(plain, &label, buffer), "lbl");
  EXPECT_STREQ(MicroProfileScopeShownName(plain, &leave, buffer), "$UserToken_Animation");
  EXPECT_STREQ(MicroProfileScopeShownName(plain, nullptr, buffer), "$UserToken_Animation");
  EXPECT_STREQ(MicroProfileScopeShownName(named, &label, buffer), "Collide");
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
