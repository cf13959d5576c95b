#include "profiler/ui/counter_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiler/core/counters.h"
#include "profiler/profiler.h"
#include "profiler/ui/ui_test_util.h"

namespace ZVT::Profiler::UiTest {
namespace {

using Core::CounterInfo;
using Core::counterState;
using Core::kCounterFlagCollapsed;
using Core::kCounterFlagHistory;
using Core::kCounterFlagTallGraph;

constexpr uint32_t kViewWidth = 1280;
constexpr uint32_t kViewHeight = 720;

class CounterView : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    RecordingDraw first;
    draw(first);
    memoryUsed_ = MicroProfileFindCounterToken(Core::kMemoryUsedCounterPath);
    root_ = MicroProfileFindCounterToken("microprofiler");
    memory_ = MicroProfileFindCounterToken("memory");
    frame_ = MicroProfileFindCounterToken("frame");
    // A fixed figure where the profiler's own memory would be.
    MicroProfileCounterSet(memoryUsed_, 1 << 20);
    for (int32_t c : {root_, memory_, frame_, capture().textureCounter, capture().meshCounter,
                      capture().budgetCounter})
      savedFlags_.push_back(flags(c));
  }
  void TearDown() override {
    size_t k = 0;
    for (int32_t c : {root_, memory_, frame_, capture().textureCounter, capture().meshCounter,
                      capture().budgetCounter})
      flags(c) = savedFlags_[k++];
    MicroProfileCounterSet(capture().textureCounter, 48 << 20);
    MicroProfileGetUiState().treeRoot = nullptr;
    capture().resetView();
  }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  static uint32_t& flags(int32_t counter) { return counterState().counters[counter].flags; }
  static void draw(RecordingDraw& recording) {
    SyntheticCapture::drawFrame(recording, kViewWidth, kViewHeight);
  }
  // Two draws: the second has the column widths the first measured.
  static void drawCounters(RecordingDraw& recording) {
    MicroProfileSetDisplayMode(kMicroProfileModeCounters);
    draw(recording);
    draw(recording);
  }
  static void click(int32_t x, int32_t y, uint32_t button, RecordingDraw& recording) {
    pressButton(x, y, button);
    draw(recording);
    releaseButton(x, y, button);
    draw(recording);
  }
  static std::vector<std::string> head(const RecordingDraw& recording, size_t lines) {
    const size_t n = std::min(lines, recording.calls.size());
    return {recording.calls.begin(), recording.calls.begin() + static_cast<long>(n)};
  }

  int32_t memoryUsed_ = -1, root_ = -1, memory_ = -1, frame_ = -1;
  std::vector<uint32_t> savedFlags_;
};

// The counter tree with its values and the one limit bar: "microprofiler"
// collapsed ("*", children hidden), children newest first, 48 MiB of a
// 64 MiB limit filling three quarters of the 99-pixel bar. Values are
// right-aligned to b + value width = 138 + 66; nothing was sampled, so no
// minimum or maximum shows.
TEST_F(CounterView, DrawsTheGoldenCounterTree) {
  flags(root_) |= kCounterFlagCollapsed;
  RecordingDraw recording;
  drawCounters(recording);
  const std::vector<std::string> golden = {
      "box 0 19 658 29 ff474747 ff474747",
      "text 0 19 ffffffff *",
      "text 6 19 ffffffff microprofiler",
      "box 0 28 658 38 ff313131 ff313131",
      "text 6 28 ffffffff memory",
      "box 0 37 658 47 ff474747 ff474747",
      "text 30 37 ffffffff meshes",
      "text 144 37 ffffffff 12 582 912",
      "box 0 46 658 56 ff313131 ff313131",
      "text 30 46 ffffffff textures",
      "text 144 46 ffffffff 50 331 648",
      "text 210 46 ffffffff /",
      "text 222 46 ffffffff 67 108 864",
      "box 288 47 388 55 ffffffff ffffffff",
      "box 289 48 387 54 ff313131 ff313131",
      "box 289 48 362 54 ff0088ff ff0088ff",
      "box 0 55 658 65 ff474747 ff474747",
      "text 6 55 ffffffff frame",
      "box 0 64 658 74 ff313131 ff313131",
      "text 30 64 ffffffff budget",
      "text 198 64 ffffffff 7",
      "box 0 10 143 19 ff313131 ff313131",
      "text 0 10 ffffffff Name",
      "box 130 10 224 19 ff313131 ff313131",
      "text 138 10 ffffffff Value",
      "box 211 10 390 19 ff313131 ff313131",
      "text 219 10 ffffffff Limit",
      "box 381 10 522 19 ff313131 ff313131",
      "text 389 10 ffffffff Graph",
      "box 513 10 592 19 ff313131 ff313131",
      "text 521 10 ffffffff Min",
      "box 579 10 658 19 ff313131 ff313131",
      "text 587 10 ffffffff Max",
      "box 136 0 137 73 40777777 40777777",
      "box 0 19 653 20 40777777 40777777",
  };
  EXPECT_TRUE(matchesGolden(head(recording, golden.size()), golden));
}

// At its limit a counter fills the 99-pixel bar inside the 100-pixel
// frame; at twice its limit the frame is 50 pixels long.
TEST_F(CounterView, TheLimitBarFillsAtTheLimitAndItsFrameShrinksBeyond) {
  flags(root_) |= kCounterFlagCollapsed;
  struct Case {
    int64_t value;
    const char* frame;  // the bar starts at b + value width + 18 + limit width
    const char* fill;
  };
  const Case cases[] = {
      {64 << 20, "box 288 47 388 55 ffffffff ffffffff", "box 289 48 387 54 ff0088ff ff0088ff"},
      // "134 217 728" widens the value column by one character.
      {128 << 20, "box 294 47 344 55 ffffffff ffffffff", "box 295 48 393 54 ff0088ff ff0088ff"},
  };
  for (const Case& c : cases) {
    MicroProfileCounterSet(capture().textureCounter, c.value);
    RecordingDraw recording;
    drawCounters(recording);
    EXPECT_TRUE(recording.has(c.frame)) << c.value;
    EXPECT_TRUE(recording.has(c.fill)) << c.value;
  }
}

// A left click on a row collapses it: its descendants go and the row
// starts with "*"; another opens it again.
TEST_F(CounterView, ClickingARowCollapsesItsSubtree) {
  flags(root_) |= kCounterFlagCollapsed;
  RecordingDraw recording;
  drawCounters(recording);
  click(60, 30, 0, recording);  // the "memory" row, left of the graph area
  EXPECT_NE(flags(memory_) & kCounterFlagCollapsed, 0u);
  draw(recording);
  EXPECT_TRUE(recording.has("text 0 28 ffffffff *"));
  EXPECT_FALSE(recording.has("text 30 37 ffffffff meshes"));
  EXPECT_FALSE(recording.has("text 30 46 ffffffff textures"));
  EXPECT_TRUE(recording.has("text 6 37 ffffffff frame"));  // the next root moved up
  click(60, 30, 0, recording);
  EXPECT_EQ(flags(memory_) & kCounterFlagCollapsed, 0u);
}

// The graph area: a right click without a graph changes nothing, a left
// click shows the graph, another makes it tall (five rows, the rows below
// move down by four), a right click hides it and drops the tall bit.
TEST_F(CounterView, GraphAreaClicksShowResizeAndHideTheGraph) {
  flags(root_) |= kCounterFlagCollapsed;
  const int32_t budget = capture().budgetCounter;
  flags(budget) &= ~(kCounterFlagHistory | kCounterFlagTallGraph);
  const uint32_t before = flags(budget);
  RecordingDraw recording;
  drawCounters(recording);
  const int32_t graphX = 450;  // beyond x0 + 105 = 393
  click(graphX, 66, 1, recording);
  EXPECT_EQ(flags(budget), before);

  click(graphX, 66, 0, recording);
  EXPECT_EQ(flags(budget), before | kCounterFlagHistory);
  // Samples 0 to 10 seen: the mouse over the graph marks the one under it.
  Core::CounterState& counters = counterState();
  const int64_t savedRange[2] = {counters.minimum[budget], counters.maximum[budget]};
  counters.minimum[budget] = 0;
  counters.maximum[budget] = 10;
  draw(recording);
  EXPECT_EQ(recording.starting("lines 256 330088ff 393,").size(), 1u);
  EXPECT_EQ(recording.starting("lines 128 ff0088ff 393,").size(), 1u);
  EXPECT_EQ(recording.starting("lines 2 ddff8800 ").size(), 2u);

  // Another counter below it shows where rows go: put "budget" above one.
  click(graphX, 66, 0, recording);
  EXPECT_EQ(flags(budget), before | kCounterFlagHistory | kCounterFlagTallGraph);
  draw(recording);
  EXPECT_TRUE(recording.has("box 0 64 658 110 ff5d5d5d ff5d5d5d"));
  EXPECT_EQ(recording.starting("lines 128 ff0088ff 393,").size(), 1u);
  EXPECT_NE(recording.starting("lines 128 ff0088ff 393,")[0].find(",107"), std::string::npos);

  click(graphX, 66, 1, recording);
  EXPECT_EQ(flags(budget), before);
  counters.minimum[budget] = savedRange[0];
  counters.maximum[budget] = savedRange[1];
}

// Mode 6 here: the memory layer keeps no allocation tree, so the view has
// no totals and no root. It shows zeros, its buttons and an empty chart.
TEST_F(CounterView, AllocationTreeWithoutATreeShowsZerosAndAnEmptyChart) {
  MicroProfileSetDisplayMode(kMicroProfileModeHidden);
  MicroProfileCycleDisplayMode();
  ASSERT_EQ(MicroProfileGetDisplayMode(), kMicroProfileModeAllocations);
  RecordingDraw recording;
  draw(recording);
  const std::vector<std::string> golden = {
      "box 0 8 1280 41 ff000000 ff000000",
      "text 1 11 ffffffff Allocs: 0",
      "text 1 23 ffffffff Frees: 0",
      "text 201 11 ffffffff Blocks: 0",
      "text 201 23 ffffffff Bytes: 0",
      "box 680 11 800 21 ff444444 ff444444",
      "text 681 12 ffffffff Show Allocs",
      "box 680 23 800 33 ff444444 ff444444",
      "text 681 24 ffffffff Show Object Count",
      "box 810 11 930 21 ff888888 ff888888",
      "text 811 12 ffffffff Show Object Size",
      "box 810 23 930 33 ff444444 ff444444",
      "text 811 24 ffffffff Show Total Size",
      "box 940 11 1060 21 ff888888 ff888888",
      "text 941 12 ffffffff Activate",
      "box 1070 11 1190 21 ff888888 ff888888",
      "text 1071 12 ffffffff Clear",
      "box 1070 23 1190 33 ff888888 ff888888",
      "text 1071 24 ffffffff Reset Root",
  };
  EXPECT_TRUE(matchesGolden(head(recording, golden.size()), golden));
  // Its buttons act on nothing there is, and nothing breaks.
  click(700, 15, 0, recording);  // "Show Allocs"
  EXPECT_EQ(ui().treeMetric, 2u);
  click(1100, 27, 0, recording);  // "Reset Root"
  click(1100, 15, 0, recording);  // "Clear"
  EXPECT_EQ(ui().treeRoot, nullptr);
}

// A tree of the view's own: boxes as wide as their share, a hovered
// node's tooltip, a click that makes a node the root, the buttons.
TEST_F(CounterView, AllocationTreeChartLaysNodesOutByShare) {
  using ZVT::Memory::AllocationNode;
  AllocationNode left{"left", 30, 300, 3, 1, 3000, 0, nullptr};
  AllocationNode right{"right", 10, 100, 1, 0, 1000, 0, nullptr};
  AllocationNode* children[] = {&left, &right};
  AllocationNode top{"top", 40, 400, 4, 1, 4000, 2, children};
  MicroProfileSetDisplayMode(kMicroProfileModeAllocations);
  ui().treeRoot = &top;
  RecordingDraw recording;
  moveMouse(1000, 55);
  draw(recording);
  // Metric 0 (object size): left 300 of 400 (960 pixels), right 100 (320).
  // The root is all of it; a child's red grows with its share and its
  // level shows in green: ((depth << 8) | ((share * 127 + 128) << 16)) ^
  // 0xff008000, shaded.
  EXPECT_TRUE(recording.has("box 0 41 1280 51 ffffbf7f ff7f4000"));
  EXPECT_TRUE(recording.has("box 0 51 960 61 ffdfb06f ff6f4000"));
  EXPECT_TRUE(recording.has("box 960 51 1280 61 ff9f904f ff4f4000"));
  EXPECT_EQ(ui().hoveredTreeNode, &right);
  EXPECT_TRUE(containsRun(recording.calls,
                          {"text 1001 76 ffffffff Name:", "text 1104 76 ffffffff right",
                           "text 1001 94 ffffffff Object Count:", "text 1122 94 ffffffff 10",
                           "text 1001 103 ffffffff Object Size:", "text 1116 103 ffffffff 100"}));

  // Another metric: object count, 30 and 10 of 40: the same shares.
  click(700, 27, 0, recording);  // "Show Object Count"
  EXPECT_EQ(ui().treeMetric, 1u);
  // The button below "Activate" is none.
  const uint8_t tracking = ui().memoryTrackingActive;
  click(950, 27, 0, recording);
  EXPECT_EQ(ui().memoryTrackingActive, tracking);
  EXPECT_EQ(ui().treeRoot, &top);
  click(950, 15, 0, recording);  // "Activate"
  EXPECT_NE(ui().memoryTrackingActive, tracking);

  // A click on a node makes it the root, drawn across the whole width.
  click(100, 55, 0, recording);
  EXPECT_EQ(ui().treeRoot, &left);
  draw(recording);
  EXPECT_TRUE(recording.has("box 0 41 1280 51 ffffbf7f ff7f4000"));
  EXPECT_FALSE(recording.starting("box 960 51 1280 61 ").size() == 1u);
  click(1100, 27, 0, recording);  // "Reset Root"
  EXPECT_EQ(ui().treeRoot, nullptr);
  EXPECT_EQ(ui().treeZoom, 1.0f);
}

// A flame-graph provider the test registers: a top node of 4 with
// children A (3, itself with C of 2) and B (1), and properties.
struct TestFlame {
  int prepares = 0;
  int ends = 0;
  int activations = 0;
  bool active = false;

  static constexpr uint64_t kA = 1, kB = 2, kC = 3;
  static TestFlame& of(void* data) { return *static_cast<TestFlame*>(data); }
  static bool isActive(void* data) { return of(data).active; }
  static void activate(void* data) {
    of(data).active = true;
    of(data).activations++;
  }
  static void deactivate(void* data) { of(data).active = false; }
  static void prepare(void* data) { of(data).prepares++; }
  static void endDraw(void* data) { of(data).ends++; }
  static uint64_t child(void*, uint64_t node, uint32_t n, uint64_t* extra) {
    *extra = 100 + n;
    if (node == kMicroProfileFlameTop) return n == 0 ? kA : n == 1 ? kB : kMicroProfileFlameTop;
    if (node == kA && n == 0) return kC;
    return kMicroProfileFlameTop;
  }
  static double nodeValue(void*, uint64_t node, uint64_t) {
    switch (node) {
      case kA:
        return 3;
      case kB:
        return 1;
      case kC:
        return 2;
      default:
        return 4;
    }
  }
  static void nodeName(void*, uint64_t node, char* buffer, uint32_t size) {
    const char* names[] = {"top", "A", "B", "C"};
    snprintf(buffer, size, "%s", names[node == kMicroProfileFlameTop ? 0 : node]);
  }
  static bool property(void*, uint64_t node, uint32_t n, char* key, uint32_t keySize, char* value,
                       uint32_t valueSize) {
    if (n > 0) return false;
    snprintf(key, keySize, "%s", node == kMicroProfileFlameTop ? "Kind" : "Calls");
    snprintf(value, valueSize, "%s", node == kMicroProfileFlameTop ? "test" : "12");
    return true;
  }
};

TEST_F(CounterView, FlameGraphDrawsARegisteredProvider) {
  MicroProfileSetDisplayMode(kMicroProfileModeFlameGraph);
  RecordingDraw recording;
  draw(recording);
  // Without providers the view draws nothing (only the crosshair follows).
  EXPECT_TRUE(recording.starting("box 0 8 1280 41 ").empty());

  TestFlame flame;
  MicroProfileFlameGraphProvider provider;
  provider.userData = &flame;
  provider.name = "Test";
  provider.isActive = TestFlame::isActive;
  provider.activate = TestFlame::activate;
  provider.deactivate = TestFlame::deactivate;
  provider.prepare = TestFlame::prepare;
  provider.endDraw = TestFlame::endDraw;
  provider.child = TestFlame::child;
  provider.nodeValue = TestFlame::nodeValue;
  provider.nodeName = TestFlame::nodeName;
  provider.property = TestFlame::property;
  ASSERT_TRUE(MicroProfileAddFlameGraphProvider(provider));
  ui().flameProvider = 7;  // beyond the table: back to provider 0

  moveMouse(100, 65);  // over C
  draw(recording);
  EXPECT_EQ(ui().flameProvider, 0);
  EXPECT_EQ(flame.prepares, 1);
  EXPECT_EQ(flame.ends, 1);
  EXPECT_TRUE(containsRun(recording.calls,
                          {"box 0 41 1280 51 ffffbf7f ff7f4000", "text 2 42 ffffffff top"}));
  EXPECT_TRUE(recording.has("text 2 52 ffffffff A"));
  EXPECT_TRUE(recording.has("text 962 52 ffffffff B"));
  EXPECT_TRUE(recording.has("text 2 62 ffffffff C"));
  EXPECT_EQ(recording.starting("box 0 51 960 61 ").size(), 1u);
  EXPECT_EQ(recording.starting("box 960 51 1280 61 ").size(), 1u);
  EXPECT_EQ(recording.starting("box 0 61 640 71 ").size(), 1u);
  EXPECT_TRUE(recording.has("text 1 11 ffffffff Kind: test"));
  EXPECT_TRUE(recording.has("text 681 12 ffffffff Activate"));
  EXPECT_TRUE(recording.has("text 811 12 ffffffff Reset Root"));
  EXPECT_EQ(ui().hoveredFlameNode, TestFlame::kC);
  const std::vector<std::string> texts = recording.texts();
  for (const char* row : {"Name:", "C", "Calls:", "12"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), row), texts.end()) << row;

  // A click on C makes it the root; "Activate" asks the provider; "Reset
  // Root" returns to the top.
  click(100, 65, 0, recording);
  EXPECT_EQ(ui().flameRoot, TestFlame::kC);
  draw(recording);
  EXPECT_TRUE(recording.has("text 2 42 ffffffff C"));
  click(700, 15, 0, recording);
  EXPECT_TRUE(flame.active);
  EXPECT_EQ(ui().flameRoot, kMicroProfileFlameTop);
  draw(recording);
  EXPECT_TRUE(recording.has("text 681 12 ffffffff Deactivate"));

  // The wheel zooms about the mouse: the point under it stays.
  moveMouse(640, 300);
  draw(recording);
  turnWheel(640, 300, 1);
  draw(recording);
  EXPECT_FLOAT_EQ(ui().flameZoom, 1.1f);
  EXPECT_EQ(ui().scrollX[kMicroProfileModeFlameGraph], -64);
  click(820, 15, 0, recording);  // "Reset Root"
  EXPECT_EQ(ui().flameZoom, 1.0f);
  EXPECT_EQ(ui().scrollX[kMicroProfileModeFlameGraph], 0);
  EXPECT_EQ(flame.prepares, flame.ends);

  MicroProfileRemoveFlameGraphProvider(&flame);
  const int prepares = flame.prepares;
  draw(recording);
  EXPECT_EQ(flame.prepares, prepares);
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
