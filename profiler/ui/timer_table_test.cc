#include "profiler/ui/timer_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "profiler/ui/ui_test_util.h"

namespace ZVT::Profiler::UiTest {
namespace {

constexpr uint32_t kTableWidth = 1280;
constexpr uint32_t kTableHeight = 720;

class TimerTable : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    MicroProfileSetDisplayMode(kMicroProfileModeTimers);
    saved_ = Core::MicroProfileAggregates();
    // The first draw sets the UI record up; what a test sets comes after.
    RecordingDraw first;
    draw(first);
  }
  void TearDown() override {
    // Figures a test injected go; the fixture's stay for the next test.
    Core::AggregateState& a = Core::MicroProfileAggregates();
    std::copy(std::begin(saved_.lastTotal), std::end(saved_.lastTotal), std::begin(a.lastTotal));
    std::copy(std::begin(saved_.lastMax), std::end(saved_.lastMax), std::begin(a.lastMax));
    std::copy(std::begin(saved_.lastMin), std::end(saved_.lastMin), std::begin(a.lastMin));
    ui().activeCustomPreset = -1;
    capture().resetView();
  }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  static MicroProfileState& state() { return *MicroProfileGetState(); }
  static uint32_t indexOf(MicroProfileTimerToken token) { return Core::tokenTimerIndex(token); }
  static void showOnly(uint32_t group) { state().categoryGroupMask.store(uint64_t{1} << group); }
  static void draw(RecordingDraw& recording) {
    SyntheticCapture::drawFrame(recording, kTableWidth, kTableHeight);
  }
  // The slot holding `timer`, or -1.
  static int slotOf(uint32_t timer) {
    const Core::AggregateState& a = Core::MicroProfileAggregates();
    for (uint32_t i = 0; i < Core::kTimerGraphs; ++i)
      if (a.graphs[i].timerIndex == static_cast<int32_t>(timer)) return static_cast<int>(i);
    return -1;
  }
  static std::vector<std::string> head(const RecordingDraw& recording, size_t lines) {
    const size_t n = std::min(lines, recording.calls.size());
    return {recording.calls.begin(), recording.calls.begin() + static_cast<long>(n)};
  }

 private:
  static inline Core::AggregateState saved_;
};

// The table of one group with the Time column: backgrounds, the column,
// the names right-aligned to the name column's edge, the group label and
// the headers. The longest name ("Integrate Step", 14 characters) makes
// the name column 14 * 6 + 26 = 110 pixels wide; Collide's 2 ms is 6% of
// the 33.33 ms reference, a 6-pixel bar.
TEST_F(TimerTable, DrawsTheGoldenTableOfOneGroup) {
  showOnly(capture().physicsGroup);
  state().requestedColumnFlags.store(0x1);
  RecordingDraw recording;
  draw(recording);
  const std::vector<std::string> golden = {
      "box 110 11 262 21 40474747 40474747",
      "box 110 20 262 30 40313131 40313131",
      "box 110 29 262 39 40474747 40474747",
      "box 110 38 262 48 40313131 40313131",
      "box 110 47 262 57 40474747 40474747",
      "box 115 0 116 57 40777777 40777777",
      "text 120 30 ffffffff  0.00",
      "text 120 39 ffffffff  2.00",
      "box 156 39 162 47 ffaaaa77 ff777744",
      "text 120 48 ffffffff  0.00",
      "box 112 10 261 19 ff313131 ff313131",
      "text 120 10 ffffffff Time",
      "box 0 11 110 21 ff313131 ff313131",
      "box 0 20 110 30 ff474747 ff474747",
      "box 0 29 110 39 ff313131 ff313131",
      "box 0 38 110 48 ff474747 ff474747",
      "box 0 47 110 57 ff313131 ff313131",
      "text 33 30 ff9944aa Step Physics",
      "text 63 39 ffaaaa44 Collide",
      "text 21 48 ff44aaaa Integrate Step",
      "text 1 21 ffffffff Physics",
      "box 0 10 110 19 ff313131 ff313131",
      "text 1 10 ffffffff Group",
      "text 77 10 ffffffff Timer",
      "box 110 0 111 57 40777777 40777777",
      "box 0 19 262 20 40777777 40777777",
  };
  EXPECT_TRUE(matchesGolden(head(recording, golden.size()), golden));
}

// The placeholder timer of "Script" has no row, so its group label takes
// one row and the next group's label follows at once; nothing is drawn
// without a shown group.
TEST_F(TimerTable, PlaceholderTimersHaveNoRowAndNoGroupDrawsNothing) {
  state().requestedColumnFlags.store(0x1);
  RecordingDraw recording;
  draw(recording);
  // Groups in index order: Render (3 timers), Physics (3), Script (none shown).
  EXPECT_TRUE(recording.has("text 1 21 ffffffff Render"));
  EXPECT_TRUE(recording.has("text 1 57 ffffffff Physics"));
  EXPECT_TRUE(recording.has("text 1 93 ffffffff Script"));
  for (const std::string& text : recording.texts())
    EXPECT_EQ(text.find("$UserToken"), std::string::npos);

  state().categoryGroupMask.store(0);
  draw(recording);
  EXPECT_TRUE(recording.starting("text 1 10 ffffffff Group").empty());
}

// What a user does: hover a timer's row, which shows its tooltip, and
// click it, which graphs it: the row gets its ">" and the graph its line.
TEST_F(TimerTable, HoverATimerAndClickItIntoAGraphSlot) {
  showOnly(capture().physicsGroup);
  state().requestedColumnFlags.store(0x1);
  const uint32_t collide = indexOf(capture().collide);
  RecordingDraw recording;
  moveMouse(60, 42);
  draw(recording);
  const std::vector<std::string> texts = recording.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Timer:"), texts.end());
  // The hovered row is lighter in both parts of the table.
  EXPECT_TRUE(recording.has("box 110 38 262 48 405d5d5d 405d5d5d"));
  EXPECT_EQ(slotOf(collide), -1);

  pressButton(60, 42);
  draw(recording);
  releaseButton(60, 42);
  draw(recording);
  EXPECT_EQ(slotOf(collide), 4);  // the last free slot
  EXPECT_EQ(state().timers[collide].viewMark, 1);

  moveMouse(300, 300);
  draw(recording);
  EXPECT_TRUE(recording.has("text 105 39 ffaaaa44 >"));
  EXPECT_TRUE(recording.has("box 1024 464 1280 720 88474747 88474747"));
  const std::vector<std::string> lines = recording.starting("lines 128 ffaaaa44 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 36), "lines 128 ffaaaa44 1024,720 1026,720");
}

// The slots' rules: the last free slot is taken, a sixth timer evicts the
// one graphed earliest and clears its mark, a graphed timer toggles out
// and back into the last free slot.
TEST_F(TimerTable, GraphSlotsEvictTheEarliestAndRefillTheLastFree) {
  const uint32_t t[6] = {indexOf(capture().frame),   indexOf(capture().drawScene),
                         indexOf(capture().present), indexOf(capture().stepPhysics),
                         indexOf(capture().collide), indexOf(capture().integrate)};
  for (uint32_t i = 0; i < 5; ++i) MicroProfileToggleGraph(t[i]);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(slotOf(t[i]), 4 - static_cast<int>(i)) << i;

  struct Step {
    uint32_t toggle;
    int slot;     // where the toggled timer is afterwards
    int evicted;  // a timer that lost its slot, or -1
  };
  const Step steps[] = {
      {t[5], 4, static_cast<int>(t[0])},  // full: the earliest (t0, slot 4) goes
      {t[2], -1, -1},                     // graphed: out, slot 2 free
      {t[3], -1, -1},                     // slot 1 free too
      {t[2], 2, -1},                      // back into the last free slot
      {t[0], 1, -1},                      // and the other free one
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    MicroProfileToggleGraph(step.toggle);
    EXPECT_EQ(slotOf(step.toggle), step.slot) << k;
    EXPECT_EQ(state().timers[step.toggle].viewMark, step.slot >= 0 ? 1 : 0) << k;
    if (step.evicted >= 0) {
      EXPECT_EQ(slotOf(static_cast<uint32_t>(step.evicted)), -1) << k;
      EXPECT_EQ(state().timers[step.evicted].viewMark, 0) << k;
    }
  }
  // Full again: the earliest now is t1 (key 2), in slot 3.
  MicroProfileToggleGraph(indexOf(capture().animation));
  EXPECT_EQ(slotOf(indexOf(capture().animation)), 3);
  EXPECT_EQ(state().timers[t[1]].viewMark, 0);

  MicroProfileClearGraphs();
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(state().timers[t[i]].viewMark, 0) << i;
  for (const Core::TimerGraph& graph : Core::MicroProfileAggregates().graphs)
    EXPECT_EQ(graph.timerIndex, -1);
}

// A timer at the reference draws a full 100-pixel bar in the table and
// its graph line 64 pixels below the graph's top, on the reference line.
TEST_F(TimerTable, ATimerAtTheReferenceFillsItsBarAndMeetsTheReferenceLine) {
  showOnly(capture().physicsGroup);
  state().requestedColumnFlags.store(0x1);
  state().referenceTimeMs = 2.0f;  // Collide's time in the last frame
  state().referenceTimeMsInverse = 0.5f;
  const uint32_t collide = indexOf(capture().collide);
  MicroProfileToggleGraph(collide);
  Core::TimerGraph& graph = Core::MicroProfileAggregates().graphs[4];
  std::fill(std::begin(graph.history), std::end(graph.history), uint64_t{2000000});
  RecordingDraw recording;
  draw(recording);
  EXPECT_TRUE(recording.has("box 156 39 256 47 ffaaaa77 ff777744"));
  EXPECT_TRUE(recording.has("lines 2 ffdd4444 1024,528 1280,528"));
  EXPECT_TRUE(recording.has("lines 2 ff474747 1024,592 1280,592"));
  EXPECT_TRUE(recording.has("text 1025 518 ffffffff  2.00ms"));
  const std::vector<std::string> lines = recording.starting("lines 128 ffaaaa44 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 36), "lines 128 ffaaaa44 1024,528 1026,528");
  EXPECT_NE(lines[0].find(" 1278,528"), std::string::npos);
}

// Spike display: the maximum over the average as a factor when the
// average exceeds 0.1 ms; a minimum never recorded reads 0.00.
TEST_F(TimerTable, SpikeDisplayShowsTheFactorOverTheAverage) {
  showOnly(capture().physicsGroup);
  state().requestedColumnFlags.store(0xe);  // Average, Max Time, Min Time
  ui().spikeDisplay = 1;
  const uint32_t collide = indexOf(capture().collide);
  Core::AggregateState& a = Core::MicroProfileAggregates();
  state().framesInLastAggregate = 10;
  a.lastMax[collide] = 5000000;
  a.lastMin[collide] = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t total;  // over the 10 aggregated frames
    const char* maxCell;
    const char* minCell;
  };
  const Case cases[] = {{20000000, " 5.00 2.5x", " 0.00 0.0x"}, {1000000, " 5.00", " 0.00"}};
  for (const Case& c : cases) {
    a.lastTotal[collide] = c.total;
    RecordingDraw recording;
    draw(recording);
    // Columns: Average at 120, Max at 262, Min at 404.
    EXPECT_TRUE(recording.has(std::string("text 262 39 ffffffff ") + c.maxCell)) << c.maxCell;
    EXPECT_TRUE(recording.has(std::string("text 404 39 ffffffff ") + c.minCell)) << c.minCell;
    EXPECT_TRUE(recording.has("text 262 10 ffffffff Max Time, Spike"));
    EXPECT_TRUE(recording.has("text 404 10 ffffffff Min Time, Spike"));
    // Compared cells draw no bar.
    EXPECT_TRUE(recording.starting("box 298 39 ").empty());
  }
}

// The graph's tooltip shows the sample under the mouse; a right click
// clears every graph.
TEST_F(TimerTable, TheGraphShowsTheSampleUnderTheMouseAndARightClickClears) {
  const uint32_t collide = indexOf(capture().collide);
  MicroProfileToggleGraph(collide);
  Core::AggregateState& a = Core::MicroProfileAggregates();
  // x 1270 lies (1 - 246 / 256) * 128 = 5 samples back from the newest.
  a.graphs[4]
      .history[(a.graphPosition + Core::kTimerGraphHistory - 1 - 5) % Core::kTimerGraphHistory] =
      3000000;
  RecordingDraw recording;
  moveMouse(1270, 700);
  draw(recording);
  EXPECT_TRUE(recording.has("lines 2 ffffffff 1270,464 1270,720"));
  const std::vector<std::string> texts = recording.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Collide"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), " 3.00ms"), texts.end());

  pressButton(1270, 700, 1);
  draw(recording);
  releaseButton(1270, 700, 1);
  draw(recording);
  EXPECT_EQ(slotOf(collide), -1);
  EXPECT_EQ(state().timers[collide].viewMark, 0);
  draw(recording);
  EXPECT_FALSE(recording.has("box 1024 464 1280 720 88474747 88474747"));
}

// The frames the detailed window shows are outlined in the graph: with
// the window at [-40, 10] ms only the newest processed frame (which spans
// [-40, -32] ms) lies in it.
TEST_F(TimerTable, TheGraphOutlinesTheFramesOfTheDetailedWindow) {
  MicroProfileToggleGraph(indexOf(capture().collide));
  ui().viewStartMs = ui().targetViewStartMs = -40.0f;
  ui().viewRangeMs = ui().targetViewRangeMs = 50.0f;
  RecordingDraw recording;
  draw(recording);
  EXPECT_TRUE(recording.has("box 1278 464 1280 720 7733bb44 7733bb44"));
  // [-70, -20] reaches into the fourth newest ([-84, -68] ms).
  ui().viewStartMs = ui().targetViewStartMs = -70.0f;
  draw(recording);
  EXPECT_TRUE(recording.has("box 1272 464 1280 720 7733bb44 7733bb44"));
  // A window left of every graphed frame outlines nothing.
  ui().viewStartMs = ui().targetViewStartMs = -5000.0f;
  draw(recording);
  for (const std::string& call : recording.calls)
    EXPECT_EQ(call.find("7733bb44"), std::string::npos);
}

// An active custom preset's rows, per-timer bars and stacked bar.
TEST_F(TimerTable, CustomPresetBarsShowAveragesMaximaAndBars) {
  const uint32_t collide = indexOf(capture().collide);
  const uint32_t drawScene = indexOf(capture().drawScene);
  Core::AggregateState& a = Core::MicroProfileAggregates();
  state().framesInLastAggregate = 10;
  a.lastTotal[collide] = 50000000;  // 5 ms a frame
  a.lastMax[collide] = 8000000;
  a.lastTotal[drawScene] = 30000000;
  a.lastMax[drawScene] = 7000000;
  MicroProfileCustomPreset& preset = ui().customPresets[0];
  preset = {};
  snprintf(preset.name, sizeof preset.name, "Bars");
  preset.flags = 1 | 4;
  preset.capacity = 2;
  preset.timerCount = 2;
  preset.referenceMs = 10.0f;
  preset.tokens = ui().customTokenStore;
  preset.tokens[0] = capture().collide;
  preset.tokens[1] = capture().drawScene;
  preset.groupMask =
      (uint64_t{1} << capture().physicsGroup) | (uint64_t{1} << capture().renderGroup);
  ui().customPresetCount = 1;
  ui().activeCustomPreset = 0;
  RecordingDraw recording;
  draw(recording);
  // m = 2 rows + 4 for the stacked bar; y0 = 720 - 6 * 9 - 12 = 654.
  const std::vector<std::string> golden = {
      "box 11 653 1013 709 88474747 88474747",
      "text 27 654 ffffffff Avg",
      "text 77 654 ffffffff Max",
      "text 12 663 ffffffff   5.00",
      "text 60 663 ffffffff   8.00",
      "text 108 663 ffaaaa44 Physics:Collide",
      "text 12 672 ffffffff   3.00",
      "text 60 672 ffffffff   7.00",
      "text 108 672 ffcc7733 Render:Draw Scene",
      // b = 108 + 17 * 6 + 12 = 222; bars span 1280 - 280 - 222 = 778.
      "text 222 654 ffffffff Avg",
      "text 946 654 ffffffff  10.00ms",
      "box 222 660 611 668 ffaaaa44 ffaaaa44",
      "box 222 669 455 677 ffcc7733 ffcc7733",
      "text 12 681 ffffffff Avg",
      "text 946 681 ffffffff  10.00ms",
      "box 12 708 512 716 ffaaaa44 ffaaaa44",
      "box 512 708 812 716 ffcc7733 ffcc7733",
  };
  EXPECT_TRUE(containsRun(recording.calls, golden));
}

// The printed table: the header line and one line per timer of every
// registered group.
TEST_F(TimerTable, PrintTimersWritesTheTableOfAllGroups) {
  const uint32_t collide = indexOf(capture().collide);
  Core::AggregateState& a = Core::MicroProfileAggregates();
  state().framesInLastAggregate = 10;
  a.lastTotal[collide] = 50000000;
  a.lastMax[collide] = 8000000;
  a.lastMin[collide] = 1000000;
  state().categoryGroupMask.store(0);  // printed whatever is shown
  ::testing::internal::CaptureStdout();
  MicroProfilePrintTimers();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "       Time,     Average,         Max,         Min,    Call Avg,     Count,"
            "        Excl,    Avg Excl,    Max Excl, \n");
  EXPECT_NE(out.find("\nPhysics\n"), std::string::npos);
  EXPECT_NE(out.find("\nRender\n"), std::string::npos);
  EXPECT_NE(out.find("\n     2.00ms,      5.00ms,      8.00ms,      1.00ms,"), std::string::npos);
  EXPECT_NE(out.find("Collide\n"), std::string::npos);
  EXPECT_NE(out.find("$UserToken_Animation\n"), std::string::npos);
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
