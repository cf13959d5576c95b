#include "profiler/ui/tooltips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiler/recording/capture_slots.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_test_util.h"

namespace ZVT::Profiler::UiTest {
namespace {

class UiTooltips : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    ui().screenWidth = 640;
    ui().screenHeight = 480;
  }
  void TearDown() override { capture().resetView(); }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }

  // Runs `body` as a draw would: with `recorder` as the drawing interface.
  template <typename Body>
  static void drawing(RecordingDraw& recorder, Body&& body) {
    recorder.clear();
    DrawScope scope(&recorder);
    body();
  }

 private:
  // The views draw through the interface of the running draw; a test that
  // calls a view directly installs its recorder the same way.
  struct DrawScope {
    explicit DrawScope(MicroProfileDrawInterface* draw) {
      MicroProfileSetDrawInterfaceForTest(draw);
    }
    ~DrawScope() { MicroProfileSetDrawInterfaceForTest(nullptr); }
  };
};

std::vector<const char*> pairs(std::initializer_list<const char*> texts) { return texts; }

// The list keeps at most 164 entries and 4096 bytes of text; what did not
// fit is dropped; a copy points into its own pool.
TEST_F(UiTooltips, TextListsDropWhatDoesNotFitAndCopiesPointIntoTheirOwnPool) {
  static MicroProfileStringList list;
  MicroProfileStringListClear(list);
  for (int i = 0; i < 200; ++i) MicroProfileStringListAppendf(list, "%d", i);
  EXPECT_EQ(list.count, kMicroProfileStringListEntries);
  EXPECT_STREQ(list.entries[163], "163");
  MicroProfileStringListClear(list);
  const std::string long100(100, 'x');
  for (int i = 0; i < 60; ++i) MicroProfileStringListAppendf(list, "%s", long100.c_str());
  EXPECT_EQ(list.count, 41u) << "40 whole texts and a cut one";
  EXPECT_EQ(std::string(list.entries[40]).size(), 4096u - 40 * 101 - 1);
  MicroProfileStringListAppendf(list, "more");
  EXPECT_EQ(list.count, 41u) << "no room left";
  MicroProfileStringListPush(list, "pushed");
  EXPECT_EQ(list.count, 42u) << "a pointer needs no pool";

  static MicroProfileStringList copy;
  MicroProfileStringListCopy(copy, list);
  EXPECT_EQ(copy.count, list.count);
  EXPECT_EQ(copy.entries[0], copy.pool) << "moved into the copy's pool";
  EXPECT_EQ(copy.entries[41], list.entries[41]) << "a pointer outside the pool stays";
  MicroProfileStringListClear(list);
  MicroProfileStringListAppendf(list, "changed");
  EXPECT_EQ(std::string(copy.entries[0]), long100);
}

// The box: (longest label + value) * 6 + 20 wide, less 6 without colour
// squares; 9 pixels a row plus 2; moved left or up to end at the edge.
TEST_F(UiTooltips, TooltipsEndAtTheScreensEdgeWhenTheyWouldCrossIt) {
  const std::vector<const char*> list = pairs({"Timer:", "Draw", "Frame Time:", " 7.000ms", "odd"});
  const MicroProfileTooltipSize plain = MicroProfileMeasureTooltip(list.data(), 5, false);
  EXPECT_EQ(plain.width, 19 * 6 + 14);
  EXPECT_EQ(plain.height, 2 * 9 + 2) << "an odd last entry is ignored";
  EXPECT_EQ(MicroProfileMeasureTooltip(list.data(), 5, true).width, 19 * 6 + 20);
  RecordingDraw recorder;
  drawing(recorder, [&] { MicroProfileDrawTooltip(600, 470, list.data(), 5, 0x00ff00); });
  EXPECT_TRUE(matchesGolden(recorder.calls, {
                                                "box 511 459 641 481 ff00ff00 ff00ff00",
                                                "box 512 460 640 480 ff000000 ff000000",
                                                "text 513 461 ffffffff Timer:",
                                                "text 616 461 ffffffff Draw",
                                                "text 513 470 ffffffff Frame Time:",
                                                "text 592 470 ffffffff  7.000ms",
                                            }));
  const uint32_t colours[2] = {0x123456, 0};
  drawing(recorder, [&] { MicroProfileDrawTooltip(10, 10, list.data(), 4, 0x77, colours); });
  EXPECT_TRUE(matchesGolden(recorder.calls, {
                                                "box 9 9 145 31 ff000077 ff000077",
                                                "box 10 10 144 30 ff000000 ff000000",
                                                "box 11 10 16 15 ff123456 ff123456",
                                                "text 17 11 ffffffff Timer:",
                                                "text 120 11 ffffffff Draw",
                                                "box 11 19 16 24 ff000000 ff000000",
                                                "text 17 20 ffffffff Frame Time:",
                                                "text 96 20 ffffffff  7.000ms",
                                            }));
}

// The shaded box's two colours, the text box and the byte sizes.
TEST_F(UiTooltips, SharedHelpersDrawWhatTheViewsAskFor) {
  RecordingDraw recorder;
  drawing(recorder, [&] {
    MicroProfileDrawShadedBox(0, 0, 10, 10, 0xff804020);
    MicroProfileDrawShadedBox(0, 0, 10, 10, 0x80000000);  // hi 30, lo 0
    MicroProfileDrawShadedBox(0, 0, 10, 10, 0xffffffff);  // lo capped at 180
    MicroProfileDrawShadedBox(0, 0, 10, 10, 0xff804020, true);
    MicroProfileDrawTextBox(5, 6, 0xffffffff, 0xaa000000, "Snapshot", 8);
    // Left of the screen: cut at the edge, never wrapped around.
    MicroProfileDrawBox(-20, -5, 4, 3, 0xff010203);
    MicroProfileDrawBox(-20, 0, -1, 3, 0xff010203);
    MicroProfileDrawText(-7, 2, 0xffffffff, "abcdef");
    MicroProfileDrawText(3, -1, 0xffffffff, "hidden");
  });
  EXPECT_TRUE(matchesGolden(recorder.calls, {
                                                "box 0 0 10 10 ff806050 ff503020",
                                                "box 0 0 10 10 800f0f0f 80000000",
                                                "box 0 0 10 10 ffffffff ffd9d9d9",
                                                "box 0 0 10 10 ff804020 ff804020",
                                                "box 5 6 55 15 aa000000 aa000000",
                                                "text 5 6 ffffffff Snapshot",
                                                "box 0 0 4 3 ff010203 ff010203",
                                                "text 5 2 ffffffff cdef",
                                            }));
  struct Size {
    uint64_t bytes;
    const char* text;
  };
  for (const Size& size : {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.00 KiB"},
                           Size{(1u << 20) - 1, "1024.00 KiB"}, Size{3u << 20, "3.00 MiB"},
                           Size{uint64_t{5} << 30, "5.00 GiB"}}) {
    char out[32];
    MicroProfileFormatBytes(size.bytes, out);
    EXPECT_STREQ(out, size.text);
  }
}

// Locked tooltips: the newest is drawn leftmost; a fourth lock replaces
// the oldest; a click on one removes only that one and the others move
// left without a gap.
TEST_F(UiTooltips, LockedTooltipsKeepTheNewestLeftAndAClickRemovesOne) {
  static MicroProfileStringList list;
  const char* const names[] = {"A", "BB", "CCC", "DDDD"};
  for (const char* name : names) {
    MicroProfileStringListClear(list);
    MicroProfileStringListPush(list, "Timer:");
    MicroProfileStringListAppendf(list, "%s", name);
    MicroProfileLockTooltip(list, 0x010101);
  }
  RecordingDraw recorder;
  drawing(recorder, [&] { MicroProfileDrawLockedTooltips(); });
  // Widths (6 + n) * 6 + 14: DDDD 74, CCC 68, BB 62; 4 apart from x 3.
  EXPECT_EQ(recorder.texts(),
            (std::vector<std::string>{"Timer:", "DDDD", "Timer:", "CCC", "Timer:", "BB"}));
  EXPECT_TRUE(recorder.has("box 3 467 77 478 ff000000 ff000000"));
  EXPECT_TRUE(recorder.has("box 81 467 149 478 ff000000 ff000000"));
  EXPECT_TRUE(recorder.has("box 153 467 215 478 ff000000 ff000000"));

  ui().leftClick = 1;
  ui().mouseX = 100;  // over CCC
  ui().mouseY = 470;
  drawing(recorder, [&] { MicroProfileDrawLockedTooltips(); });
  EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Timer:", "DDDD", "Timer:", "BB"}));
  EXPECT_TRUE(recorder.has("box 81 467 143 478 ff000000 ff000000")) << "BB moved left";
  ui().mouseX = 20;  // over DDDD: only one removal a draw
  drawing(recorder, [&] { MicroProfileDrawLockedTooltips(); });
  EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Timer:", "BB"}));
  ui().leftClick = 0;
  ui().mouseY = 100;
  drawing(recorder, [&] { MicroProfileDrawLockedTooltips(); });
  EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Timer:", "BB"}));
  EXPECT_TRUE(recorder.has("box 3 467 65 478 ff000000 ff000000"));
}

// The timer tooltip of the fixture's Draw Scene: its figures from the
// aggregate, the hovered scope's meta counters, no "Time:" row without a
// hovered duration; a modifier click locks it.
TEST_F(UiTooltips, TheTimerTooltipShowsTheAggregatesAndTheHoveredScope) {
  const uint32_t timer = Core::tokenTimerIndex(capture().drawScene);
  const SyntheticCapture::ScopePositions scope = SyntheticCapture::findScope(
      capture().mainLog, capture().drawScene, SyntheticCapture::kStepFrame);
  ui().hoveredRangeLog = capture().mainLog;
  ui().hoveredRangeBegin = scope.enter;
  ui().hoveredRangeEnd = scope.leave;
  RecordingDraw recorder;
  drawing(recorder, [&] { MicroProfileDrawTimerTooltip(20, 30, timer, 7000000); });
  const std::vector<std::string> texts = recorder.texts();
  // Empty rows draw no text. Min is 0: frames without the timer count.
  const std::vector<std::string> expected = {
      "Timer:", "Draw Scene", "Time:", " 7.000ms", "Frame Time:", " 7.000ms",
      "Average:", " 5.600ms", "Max:", " 7.000ms", "Min:", " 0.000ms", "Call Average:", " 7.000ms",
      "Call Count:", "  0.80", "Exclusive Frame Time:", " 6.000ms",
      "Exclusive Average:", " 4.800ms", "Exclusive Max:", " 6.000ms", "Group:", "Render",
      // The group: Frame, 7 ms + half the frame, over the eight frames.
      "Frame Time:", "11.000", "Frame Average:", "12.462", "Frame Max:", "23.625",
      "Draw Calls excl", "   45", "Draw Calls incl", "   45"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(recorder.starting("box").size(), 2u);
  EXPECT_TRUE(recorder.has("box 20 30 " + std::to_string(20 + (21 + 8) * 6 + 14) + " " +
                           std::to_string(30 + 22 * 9 + 2) + " ff000000 ff000000"))
      << "22 rows with the empty ones; the widest pair is 29 characters\n"
      << joinCalls(recorder.calls);
  EXPECT_TRUE(recorder.calls.front().find("ffcc7733") != std::string::npos)
      << "the border in the timer's colour: " << recorder.calls.front();

  ui().hoveredRangeLog = nullptr;
  drawing(recorder, [&] { MicroProfileDrawTimerTooltip(20, 30, timer, 0); });
  EXPECT_EQ(recorder.texts()[2], "Frame Time:") << "no Time: row and no empty row";
  EXPECT_EQ(
      ui().lockedTooltips[0].count + ui().lockedTooltips[1].count + ui().lockedTooltips[2].count,
      0u);
  ui().modifierLeftClick = 1;
  drawing(recorder, [&] { MicroProfileDrawTimerTooltip(20, 30, timer, 0); });
  const MicroProfileStringList& locked = ui().lockedTooltips[ui().lockedTooltipNewest];
  ASSERT_GT(locked.count, 2u);
  EXPECT_STREQ(locked.entries[1], "Draw Scene");
  EXPECT_EQ(ui().lockedTooltipColours[ui().lockedTooltipNewest], 0xcc7733u);
}

// The label rows of the placeholder's scope: its label text.
TEST_F(UiTooltips, TheHoveredScopesLabelsFollowTheFigures) {
  const SyntheticCapture::ScopePositions scope =
      SyntheticCapture::findScope(capture().mainLog, capture().animation);
  ASSERT_LT(scope.enter, scope.leave);
  ui().hoveredRangeLog = capture().mainLog;
  ui().hoveredRangeBegin = scope.enter;
  ui().hoveredRangeEnd = scope.leave;
  static MicroProfileStringList list;
  MicroProfileStringListClear(list);
  MicroProfileAppendLabels(list);
  ASSERT_EQ(list.count, 4u);
  EXPECT_STREQ(list.entries[2], "Label:");
  EXPECT_STREQ(list.entries[3], "Animation Step");
  EXPECT_NE(list.entries[3], SyntheticCapture::kAnimationLabel) << "copied, not referenced";
}

// The frame tooltip of a fixture frame: its times from the record and the
// next one, and the row colours of a render-bound frame.
TEST_F(UiTooltips, TheFrameTooltipShowsTheFramesTimes) {
  const uint32_t record = capture().fixtureRecord(3);  // 33.25 ms
  RecordingDraw recorder;
  drawing(recorder,
          [&] { MicroProfileDrawFrameTooltip(10, 100, static_cast<int32_t>(record), 77); });
  const std::vector<std::string> texts = recorder.texts();
  const std::vector<std::string> expected = {"Frame " + std::to_string(record),
                                             "CPU Time",
                                             " 33.25ms",
                                             "GPU Time",
                                             "  0.00ms",
                                             "GPU Time (device)",
                                             "  0.00ms",
                                             "Render Wall Time",
                                             "  6.00ms",
                                             " GPU Wait Time",
                                             "  3.00ms",
                                             "Jobs Wall Time",
                                             "  4.00ms",
                                             "CPU Freq",
                                             "3000.0MHz",
                                             "Mem Used",
                                             " 512.0MB",
                                             "Mem Free",
                                             "2048.0MB"};
  EXPECT_EQ(texts, expected);
  // Jobs end before render end and a GPU wait above 2.5 ms: render yellow,
  // the wait red.
  EXPECT_TRUE(recorder.has("box 11 145 16 150 ffffff00 ffffff00")) << joinCalls(recorder.calls);
  EXPECT_TRUE(recorder.has("box 11 154 16 159 ffff0000 ffff0000"));
}

// The help overlay of the Detailed mode: the two key lists at the right
// edge and the status panel at the bottom left, in 0xff777777.
TEST_F(UiTooltips, TheHelpOverlayListsTheKeysAndTheStatus) {
  MicroProfileGetState()->memoryUsed.store(3u << 20);
  MicroProfileSetDisplayMode(2);
  RecordingDraw recorder;
  drawing(recorder, [&] { MicroProfileDrawHelpOverlay(); });
  const std::vector<std::string> keys(recorder.calls.begin(), recorder.calls.begin() + 20);
  EXPECT_TRUE(matchesGolden(keys, {
                                      "box 457 69 641 118 ff777777 ff777777",
                                      "box 458 70 640 117 ff000000 ff000000",
                                      "text 459 71 ffffffff Left-Click",
                                      "text 568 71 ffffffff Toggle Graph",
                                      "text 459 80 ffffffff Right-Click",
                                      "text 616 80 ffffffff Zoom",
                                      "text 459 89 ffffffff Mod + Left-Click",
                                      "text 568 89 ffffffff Lock Tooltip",
                                      "text 459 98 ffffffff Drag",
                                      "text 592 98 ffffffff Pan View",
                                      "text 459 107 ffffffff Mouse Wheel",
                                      "text 616 107 ffffffff Zoom",
                                      "box 481 19 641 41 ff777777 ff777777",
                                      "box 482 20 640 40 ff000000 ff000000",
                                      "text 483 21 ffffffff Left-Click",
                                      "text 574 21 ffffffff Center View",
                                      "text 483 30 ffffffff Right-Click",
                                      "text 562 30 ffffffff Zoom to frame",
                                      // The status panel: 15 rows moved up to end at the
                                      // bottom; its border cut at the left edge.
                                      "box 0 342 237 481 ff777777 ff777777",
                                      "box 0 343 236 480 ff000000 ff000000",
                                  }));
  const std::vector<std::string> texts = recorder.texts();
  const std::vector<std::string> status(texts.begin() + 14, texts.end());
  EXPECT_EQ(status, (std::vector<std::string>{"Memory Usage",
                                              "3.00mb",
                                              "LibKZ Slots",
                                              "state / memory / dump",
                                              "Slot 0 (live)",
                                              "live context not created",
                                              "Slot 1",
                                              "free",
                                              "Slot 2",
                                              "free",
                                              "Slot 3",
                                              "free",
                                              "Slot 4",
                                              "free",
                                              "Slot 5 (temporary)",
                                              "free",
                                              "Streaming",
                                              "inactive",
                                              "Usage",
                                              "markers [frames] ",
                                              "Main",
                                              "        0 [  32768]",
                                              "Worker",
                                              "        0 [  32768]"}));

  // The Timers mode with a column: only the short list; the Frame mode:
  // the status panel alone.
  MicroProfileSetDisplayMode(1);
  drawing(recorder, [&] { MicroProfileDrawHelpOverlay(); });
  std::vector<std::string> shortList = recorder.texts();
  shortList.resize(7);
  EXPECT_EQ(shortList,
            (std::vector<std::string>{"Left-Click", "Toggle Graph", "Mod + Left-Click",
                                      "Lock Tooltip", "Drag", "Pan View", "Memory Usage"}));
  MicroProfileGetState()->requestedColumnFlags.store(0x100);  // a meta counter's column alone
  drawing(recorder, [&] { MicroProfileDrawHelpOverlay(); });
  EXPECT_EQ(recorder.texts().front(), "Memory Usage") << "no timer column: no list";
  MicroProfileSetDisplayMode(4);
  drawing(recorder, [&] { MicroProfileDrawHelpOverlay(); });
  EXPECT_EQ(recorder.texts().front(), "Memory Usage");
}

// One slot is the live one only; of several the last is the temporary one.
TEST_F(UiTooltips, TheLastOfSeveralSlotsIsTheTemporaryOne) {
  struct Case {
    uint32_t index, count;
    const char* label;
  };
  for (const Case& c :
       {Case{0, 1, "Slot 0 (live)"}, Case{0, 6, "Slot 0 (live)"}, Case{1, 2, "Slot 1 (temporary)"},
        Case{3, 6, "Slot 3"}, Case{5, 6, "Slot 5 (temporary)"}}) {
    char label[32];
    MicroProfileFormatSlotLabel(c.index, c.count, label);
    EXPECT_STREQ(label, c.label) << c.index << " of " << c.count;
  }
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
