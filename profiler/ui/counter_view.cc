// The counter view, the allocation tree and the flame graph.
#include "profiler/ui/counter_view.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/flags/fast_flags.h"
#include "profiler/core/counters.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/viewer_page.h"
#include "profiler/profiler.h"
#include "profiler/ui/timer_table.h"

// Draws three profiler views in immediate mode: a table of counters as an indented tree, and two
// charts of nested boxes, one over the memory layer's allocation nodes and one over nodes that a
// registered provider hands out through callbacks. Drawing is also the hit test: the charts find
// the hovered node while they paint the boxes and apply clicks afterwards. Zoom, scroll, chosen
// root and column widths live in the shared UI state between draws, so a change often shows only
// on the next one. The counter rows read gCounterDraw, which MicroProfileDrawCounters must fill
// first.
ZVT_DFFLAG(MicroProfilerMemoryTrackingAlert, false)

namespace {

using ZVT::Memory::AllocationNode;
using ZVT::Profiler::Core::CounterInfo;
using ZVT::Profiler::Core::CounterState;
using ZVT::Profiler::Core::kCounterFlagCollapsed;
using ZVT::Profiler::Core::kCounterFlagHistory;
using ZVT::Profiler::Core::kCounterFlagNamed;
using ZVT::Profiler::Core::kCounterFlagTallGraph;
using ZVT::Profiler::Core::kCounterHistorySamples;
using ZVT::Profiler::Core::kMaxCounters;

constexpr uint32_t kCounterWhite = 0xffffffff;
constexpr uint32_t kCounterOpaque = 0xff000000;
constexpr int32_t kCounterIndent = 24;
constexpr int32_t kChartTop = 41;  // the charts start below their top panel
constexpr int32_t kChartRow = 10;  // pixels per chart level
// One wheel event multiplies or divides the zoom by this, so a step in and a step out cancel.
constexpr float kChartZoomStep = 1.1f;
// A provider's or tree's deepest level drawn, and a node's most children
// enumerated: a provider that never reports its last child, or a tree with
// a cycle, ends the chart there instead of hanging the host's draw.
constexpr uint32_t kChartMaxDepth = 256;
constexpr uint32_t kChartMaxChildren = 65536;
constexpr uint32_t kTooltipTextLimit = 200;
constexpr uint32_t kFlamePropertyLimit = 64;  // rows a tooltip or the panel asks for

// This memory layer counts every category all the time: nothing reports
// its category counters disabled or its tracking switched off.
bool counterMemoryCountersDisabled() { return false; }
bool counterMemoryTrackingOff() { return false; }

bool counterAlertOn() { return DFFlag::MicroProfilerMemoryTrackingAlert.get(); }

// The result is in characters; callers multiply by 6 to get pixels when they align text to the
// right.
int32_t counterTextLength(const char* text) { return static_cast<int32_t>(strlen(text)); }

// The counters' state, and the mouse in the coordinates of the views.
struct CounterDraw {
  CounterState* counters;
  // One flat array, a row of kMaxCounters values per sample: counter c in sample row r is at r *
  // kMaxCounters + c. May be null, and then no graph is drawn.
  const int64_t* history;
  int32_t nameWidth;
};
// Set anew at the start of each MicroProfileDrawCounters and read by the recursive row drawing,
// which would otherwise have to pass it down through every level.
CounterDraw gCounterDraw;

// The range is half open, so the pixel row shared by two neighbours belongs to the lower one and a
// click cannot hit both. While a menu is open no row counts as hovered, which keeps clicks on the
// menu from reaching the rows beneath it.
bool counterRowHovered(int32_t y, int32_t rows) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  return ui.openMenu == -1 && mouseY >= y &&
         mouseY < y + rows * static_cast<int32_t>(kMicroProfileRowHeight);
}

// Taking the array by reference keeps its size in the type; with a plain pointer, sizeof text
// would give the size of the pointer.
void counterFormat(const CounterInfo& counter, int64_t value, char (&text)[64]) {
  MicroProfileFormatCounterText(static_cast<int>(counter.format), value, text, sizeof text);
}

// Clicks on a hovered row: the graph area shows, resizes or hides the
// graph, the rest of the row collapses or opens the children.
void counterRowClicks(CounterInfo& counter, int32_t graphArea) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  if ((ui.leftClick != 0 || ui.rightClick != 0) && mouseX > graphArea) {
    if (ui.rightClick != 0) {
      // Clearing both bits means that a graph hidden while tall comes back small: the next left
      // click sets only the history bit, and the one after that makes it tall.
      counter.flags &= ~(kCounterFlagHistory | kCounterFlagTallGraph);
    } else if ((counter.flags & kCounterFlagHistory) != 0) {
      counter.flags ^= kCounterFlagTallGraph;
    } else {
      counter.flags |= kCounterFlagHistory;
    }
  } else if (ui.leftClick != 0) {
    counter.flags ^= kCounterFlagCollapsed;
  }
}

void counterGraph(int32_t index, const CounterInfo& counter, int32_t x, int32_t y, bool tall,
                  bool hovered) {
  const CounterDraw& d = gCounterDraw;
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t top = y + 1 + (tall ? 2 : 0);
  const int32_t height = tall ? 40 : 8;
  const float bottom = static_cast<float>(top + height);
  const int64_t minimum = d.counters->minimum[index];
  const int64_t maximum = d.counters->maximum[index];
  const bool ranged = maximum >= minimum;
  // The scale includes zero whenever the recorded values lie above it. A range of 20 to 100 gives
  // low 0 and span 100, so in a small graph a sample of 50 stands 4 of 8 pixels high; a range of
  // -50 to 50 gives low -50 and puts zero at half height.
  const double low = std::min<int64_t>(ranged ? minimum : 0, 0);
  const double span = ranged ? static_cast<double>(maximum) - low : 0.0;
  float line[2 * kCounterHistorySamples];
  float area[4 * kCounterHistorySamples];
  const uint32_t put = d.counters->historyIndex;
  for (uint32_t j = 0; j < kCounterHistorySamples; ++j) {
    // The history is a ring that is read from historyIndex onwards: with the index at 3, the left
    // column shows row 3 and the right column row 2, after the wrap.
    const uint32_t rowIndex = (put + j) % kCounterHistorySamples;
    int64_t sample = d.history[static_cast<size_t>(rowIndex) * kMaxCounters + index];
    // std::clamp is undefined when its lower bound exceeds the upper one, so samples are clamped
    // only if a range has been recorded.
    if (ranged) sample = std::clamp(sample, minimum, maximum);
    const double fraction = span > 0 ? (static_cast<double>(sample) - low) / span : 0.0;
    const float px = static_cast<float>(x + static_cast<int32_t>(j));
    const float py = bottom - static_cast<float>(fraction) * static_cast<float>(height);
    line[2 * j] = px;
    line[2 * j + 1] = py;
    // Each sample adds two points to this strip, the curve and the base line below it. Joined up,
    // they make a vertical stroke per pixel column, which fills the area under the curve without
    // needing a polygon.
    area[4 * j] = px;
    area[4 * j + 1] = py;
    area[4 * j + 2] = px;
    area[4 * j + 3] = bottom;
  }
  MicroProfileDrawLineStrip(2 * kCounterHistorySamples, area, kMicroProfileCounterArea);
  MicroProfileDrawLineStrip(kCounterHistorySamples, line, kMicroProfileCounterBar);
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  if (hovered && ranged && mouseX >= x &&
      mouseX < x + static_cast<int32_t>(kCounterHistorySamples)) {
    // Samples are one pixel apart, so the mouse's distance from the left edge is the sample
    // number. The cross sits on the clamped curve, while the text shows the stored value.
    const uint32_t j = static_cast<uint32_t>(mouseX - x);
    const float px = line[2 * j];
    const float py = line[2 * j + 1];
    MicroProfileDrawLine2D(px - 2, py + 2, px + 2, py - 2, kMicroProfileCounterCross);
    MicroProfileDrawLine2D(px + 2, py + 2, px - 2, py - 2, kMicroProfileCounterCross);
    const uint32_t rowIndex = (put + j) % kCounterHistorySamples;
    char text[64];
    counterFormat(counter, d.history[static_cast<size_t>(rowIndex) * kMaxCounters + index], text);
    MicroProfileDrawText(x, y, kCounterWhite, text);
  }
}

// --- Charts --------------------------------------------------------------------------

uint32_t chartColour(double share, uint32_t depth) {
  // Depth 256 can still be drawn, and uncapped it would spill out of the green byte into red.
  // Share 0.5 at depth 3 gives red 63 + 128 = 0xbf and green 0x03 ^ 0x80 = 0x83, so the colour is
  // 0xffbf8300.
  const uint32_t level = std::min<uint32_t>(depth, 255);
  const uint32_t red = static_cast<uint32_t>(static_cast<int32_t>(share * 127) + 128) & 0xff;
  return ((level << 8) | (red << 16)) ^ 0xff008000;
}

bool chartMouseInside(float x, int32_t y, float width, int32_t height) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const float mouseX = static_cast<float>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  // Both edges are inclusive, so a point on a shared border matches two boxes. The charts draw a
  // node before its children and let the later match win, which makes the deepest box the hovered
  // one.
  return mouseX >= x && mouseX <= x + width && mouseY >= y && mouseY <= y + height;
}

void chartName(float x, int32_t y, float width, const char* name, uint32_t length) {
  // Characters are 6 pixels wide and 9 pixels are kept as margin: width 69 fits 10 characters,
  // width 15 fits one and width 14 none. The callers' width tests before they fetch a name follow
  // from this limit.
  const int32_t fits = (static_cast<int32_t>(width) - 9) / 6;
  if (fits <= 0 || length == 0) return;
  MicroProfileDrawText(static_cast<int32_t>(x) + 2, y + 1, kCounterWhite, name,
                       std::min<uint32_t>(length, static_cast<uint32_t>(fits)));
}

// Wheel zoom around the mouse x: the zoom and the mouse's distance from
// the chart's start grow or shrink together.
void chartWheelZoom(float& zoom, int32_t& scrollX) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  if (ui.wheelDelta == 0) return;
  const float factor = ui.wheelDelta > 0 ? kChartZoomStep : 1.0f / kChartZoomStep;
  const float mouseX = static_cast<float>(ui.mouseX);
  zoom *= factor;
  // With the mouse at 300 and the scroll at -100, the point under the mouse is 400 from the start.
  // One step in makes that 440 and the scroll -140, so the same point stays under the mouse.
  const float distance = (mouseX - static_cast<float>(scrollX)) * factor;
  // The scroll never goes right of the start, as every view's scroll.
  scrollX = std::min(static_cast<int32_t>(mouseX - distance), 0);
}

void chartButton(int32_t x, int32_t y, const char* label, bool on) {
  MicroProfileDrawBox(x, y, x + 120, y + 10,
                      on ? kMicroProfileChartButtonOn : kMicroProfileChartButtonOff);
  MicroProfileDrawText(x + 1, y + 1, kCounterWhite, label);
}

// The button under a left click in the panels' two button rows, or -1.
int32_t chartButtonNumber(int32_t width, int32_t rightEnd) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  if (ui.leftClick == 0 || mouseX < width - 600 || mouseX > rightEnd) return -1;
  // Only the two rows of buttons count: below them lies the chart, whose
  // clicks choose a node.
  if (mouseY < 11 || mouseY >= 35) return -1;
  // Numbers run down a column before moving right: 0 and 1 in the first, 2 and 3 in the second. At
  // width 1000, a click at (540, 25) is in row 14 / 12 = 1 and column 140 / 130 = 1, hence button
  // 3. The 10 pixel gap to the right of a button counts as part of it.
  return (mouseY - 11) / 12 + (mouseX - (width - 600)) / 130 * 2;
}

// "%.*s%s": at most 200 characters, "..." when cut.
void chartTooltipAppendCut(MicroProfileStringList& list, const char* text, const char* suffix) {
  // The suffix follows the dots, so a key of 250 characters with suffix ":" ends in "...:" after
  // its first 200.
  const uint32_t length = static_cast<uint32_t>(strlen(text));
  MicroProfileStringListAppendf(list, "%.*s%s%s",
                                static_cast<int>(std::min(length, kTooltipTextLimit)), text,
                                length > kTooltipTextLimit ? "..." : "", suffix);
}

void chartTooltipEmptyRow(MicroProfileStringList& list) {
  // Tooltip lists alternate between label and value, so a blank row takes two entries; a single
  // one would shift all later labels into the value column.
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
}

}  // namespace

// --- Counters ----------------------------------------------------------------------------

int32_t MicroProfileDrawCounterRow(int32_t counter, int32_t yBase, int32_t row, int32_t nameWidth) {
  // Draws one counter and, unless it is collapsed, its subtree, and returns the first free row
  // below them. The caller passes that on as the next row, which keeps positions and the even and
  // odd striping continuous through the recursion.
  CounterDraw& d = gCounterDraw;
  MicroProfileUiState& ui = MicroProfileGetUiState();
  CounterInfo& info = d.counters->counters[counter];
  const bool tall = (info.flags & kCounterFlagTallGraph) != 0;
  const int32_t rows = tall ? 5 : 1;
  const int32_t y = yBase + row * static_cast<int32_t>(kMicroProfileRowHeight);
  const int32_t valueWidth = ui.counterValueWidth;
  const int32_t limitWidth = ui.counterLimitWidth;
  const bool hovered = counterRowHovered(y, rows);
  const int32_t screenHeight = static_cast<int32_t>(ui.screenHeight);
  // A row outside the screen skips only its painting. Its texts are still measured and its
  // children still visited, because column widths and the positions of later rows depend on them.
  const bool onScreen = y <= screenHeight && y + rows * 9 + 1 >= 0;

  // Read once, so that the text and the limit bar agree even if another thread changes the counter
  // during the draw.
  const int64_t value = d.counters->values[counter].load(std::memory_order_relaxed);
  const int32_t valueEnd = nameWidth + valueWidth;
  const int32_t barX = valueEnd + 18 + limitWidth;
  uint32_t rowColour = (row & 1) == 0 ? kMicroProfileRowEven : kMicroProfileRowOdd;
  if (hovered) rowColour += kMicroProfileRowHover;
  rowColour |= kCounterOpaque;

  char text[64];
  counterFormat(info, value, text);
  // Collects the longest text of this pass; MicroProfileDrawCounters turns it into the column
  // width after the last row.
  ui.counterValueMax = std::max<uint32_t>(ui.counterValueMax, static_cast<uint32_t>(strlen(text)));
  char limitText[64] = "";
  if (info.limit != 0) {
    counterFormat(info, info.limit, limitText);
    ui.counterLimitMax =
        std::max<uint32_t>(ui.counterLimitMax, static_cast<uint32_t>(strlen(limitText)));
  }

  if (onScreen) {
    MicroProfileDrawBox(0, y, nameWidth + 3 * valueWidth + limitWidth + 256,
                        y + rows * static_cast<int32_t>(kMicroProfileRowHeight) + 1, rowColour);
    const int32_t indent = info.depth * kCounterIndent;
    if (info.firstChild != -1 && (info.flags & kCounterFlagCollapsed) != 0)
      MicroProfileDrawText(indent, y, kCounterWhite, "*", 1);
    MicroProfileDrawText(indent + 6, y, kCounterWhite, info.name, info.nameLength);
    // A zero is left blank unless the counter carries the named flag, though its text has already
    // counted towards the column width.
    if (value != 0 || (info.flags & kCounterFlagNamed) != 0) {
      MicroProfileDrawText(valueEnd - counterTextLength(text) * 6, y, kCounterWhite, text);
    }
    if (info.limit != 0) {
      MicroProfileDrawText(valueEnd + 6, y, kCounterWhite, "/", 1);
      MicroProfileDrawText(valueEnd + 18, y, kCounterWhite, limitText);
      const double ratio = static_cast<double>(value) / static_cast<double>(info.limit);
      // Over the limit, the white frame shrinks to the limit's share of the value while the fill
      // takes the full length. Value 200 with limit 100 gives ratio 2 and a 50 pixel frame, so the
      // white edge ends where the limit lies.
      const int32_t frame = ratio > 1.0 ? static_cast<int32_t>(100.0 / ratio) : 100;
      MicroProfileDrawBox(barX, y + 1, barX + frame, y + 9, kCounterWhite);
      // Painting the inside in the row's own colour leaves a one pixel outline of the white box,
      // so this must come after the frame and before the fill.
      MicroProfileDrawBox(barX + 1, y + 2, barX + 99, y + 8, rowColour);
      // Value 50 with limit 200 gives 0.25 * 99, cut to 24 pixels. The box starts at offset 1, so
      // a fill of 0 or 1 would have no width and is skipped.
      const int32_t fill = static_cast<int32_t>(std::clamp(ratio, 0.0, 1.0) * 99.0);
      if (fill > 1)
        MicroProfileDrawBox(barX + 1, y + 2, barX + fill, y + 8, kMicroProfileCounterBar);
    }
    if ((info.flags & kCounterFlagHistory) != 0 && d.history != nullptr)
      counterGraph(counter, info, barX + 105, y, tall, hovered);
    // A maximum below the minimum means that no range has been recorded, and both columns stay
    // empty.
    if (d.counters->maximum[counter] >= d.counters->minimum[counter]) {
      char minimum[64];
      char maximum[64];
      counterFormat(info, d.counters->minimum[counter], minimum);
      counterFormat(info, d.counters->maximum[counter], maximum);
      MicroProfileDrawText(barX + 238, y, kCounterWhite, minimum);
      MicroProfileDrawText(barX + 238 + valueWidth, y, kCounterWhite, maximum);
    }
  }
  // Runs before the collapsed flag is tested below, so a click folds or opens the children in this
  // same draw. The row's own height was fixed above, so a graph that turns tall takes its five
  // rows from the next draw on.
  if (hovered) counterRowClicks(info, barX + 105);

  int32_t next = row + rows;
  const bool hideMemory = counterAlertOn() && counterMemoryTrackingOff() &&
                          strcmp(info.name != nullptr ? info.name : "", "memory") == 0;
  if ((info.flags & kCounterFlagCollapsed) == 0 && !hideMemory) {
    // Children are made after their parent and each joins the front of
    // its parent's list, so indices rise down the tree and fall along a
    // list: a walk that keeps to that ends, whatever the records hold.
    int32_t child = info.firstChild;
    // The first test also ends the walk at -1, the mark for no child or no further sibling, since
    // a counter index is never negative.
    while (child > counter && child < static_cast<int32_t>(kMaxCounters)) {
      next = MicroProfileDrawCounterRow(child, yBase, next, nameWidth);
      const int32_t sibling = d.counters->counters[child].nextSibling;
      if (sibling >= child) break;
      child = sibling;
    }
  }
  return next;
}

// The order matters: the shared state and the name width come first as the rows need them, the
// rows fill in the text maxima, the headers are painted over rows scrolled up beneath them, and
// last the widths for the next draw are set.
void MicroProfileDrawCounters(uint32_t, uint32_t) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  CounterDraw& d = gCounterDraw;
  d.counters = &ZVT::Profiler::Core::counterState();
  d.history = MicroProfileCounterHistory();
  // The acquire load keeps the reads of the counter records after the read of the count, and the
  // cap keeps the index inside the fixed array.
  const uint32_t count = std::min(d.counters->count.load(std::memory_order_acquire), kMaxCounters);

  int32_t nameWidth = 42;
  for (uint32_t i = 0; i < count; ++i) {
    const CounterInfo& info = d.counters->counters[i];
    // A name of 10 characters at depth 2 needs 60 + 48 + 12 = 120 pixels. Names start 6 pixels
    // after their indent, so the 12 leaves the same margin on either side.
    nameWidth = std::max(nameWidth, info.nameLength * 6 + info.depth * kCounterIndent + 12);
  }
  d.nameWidth = nameWidth;
  const int32_t banner = counterMemoryCountersDisabled() && counterAlertOn() ? 8 : 0;
  // Starting at 7 characters gives both columns a least width, so short values do not make the
  // layout jump.
  ui.counterValueMax = 7;
  ui.counterLimitMax = 7;

  const int32_t yBase = banner - ui.scrollY[kMicroProfileModeCounters] + 19;
  int32_t rows = 0;
  // Only counters without a parent start here; the others are reached through their parents, and
  // drawing them from this loop too would show them twice.
  for (uint32_t i = 0; i < count; ++i)
    if (d.counters->counters[i].parent == -1)
      rows = MicroProfileDrawCounterRow(static_cast<int32_t>(i), yBase, rows, nameWidth);

  const int32_t valueWidth = ui.counterValueWidth;
  const int32_t limitWidth = ui.counterLimitWidth;
  const int32_t graphX = nameWidth + valueWidth + limitWidth + 119;
  const int32_t maxEnd = graphX + 132 + 2 * valueWidth;
  MicroProfileDrawColumnHeader(0, nameWidth, "Name", banner);
  MicroProfileDrawColumnHeader(nameWidth, valueWidth + 15, "Value", banner);
  MicroProfileDrawColumnHeader(nameWidth + valueWidth + 15, limitWidth + 100, "Limit", banner);
  MicroProfileDrawColumnHeader(graphX, 128, "Graph", banner);
  MicroProfileDrawColumnHeader(graphX + 132, valueWidth, "Min", banner);
  MicroProfileDrawColumnHeader(graphX + 132 + valueWidth, valueWidth, "Max", banner);
  const uint32_t separator = ui.backgroundAlpha | kMicroProfileSeparator;
  MicroProfileDrawBox(nameWidth - 2, 0, nameWidth - 1,
                      yBase + rows * static_cast<int32_t>(kMicroProfileRowHeight), separator);
  MicroProfileDrawBox(0, 19, maxEnd, 20, separator);

  // This draw used the previous widths, so a value that has just become the longest is laid out in
  // the old column once before the column grows.
  ui.counterValueWidth = static_cast<int32_t>(ui.counterValueMax * kMicroProfileCharWidth + 6);
  ui.counterLimitWidth = static_cast<int32_t>(ui.counterLimitMax * kMicroProfileCharWidth + 6);

  if (banner != 0) {
    MicroProfileDrawBox(0, 8, maxEnd + 5, 19, kMicroProfileMemoryBanner);
    MicroProfileDrawText(0, 10, kCounterWhite, kMicroProfileMemoryBannerText);
  }
}

// --- Allocation tree ---------------------------------------------------------------------

const uint64_t* MicroProfileMemoryNodeValue(const AllocationNode* node) {
  // Returns a pointer into the node rather than the number, so callers can tell a missing node or
  // an unknown metric (null) from a real zero. Metric 3 has no button in the allocation view.
  if (node == nullptr) return nullptr;
  switch (MicroProfileGetUiState().treeMetric) {
    case 0:
      return &node->objectSize;
    case 1:
      return &node->objectCount;
    case 2:
      return &node->allocationCount;
    case 3:
      return &node->freeCount;
    case 4:
      return &node->totalAllocated;
    default:
      return nullptr;
  }
}

namespace {
double memoryValue(const AllocationNode* node) {
  const uint64_t* value = MicroProfileMemoryNodeValue(node);
  return value != nullptr ? static_cast<double>(*value) : 0.0;
}
}  // namespace

// Draws a node and then its children one row lower, each as wide as its share of the node's value.
// For a node 600 pixels wide with value 300, children of 200 and 50 take 400 and 100 pixels from
// the left, and the last 100 stay empty below it.
void MicroProfileDrawMemoryNode(int32_t screenWidth, float x, int32_t y, float width,
                                int32_t height, const AllocationNode* node, double parentTotal,
                                uint32_t depth) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  // Children lie lower than their parent, so a node below the screen ends its whole branch. A node
  // above the screen is still walked, since its children may be visible.
  if (node == nullptr || depth > kChartMaxDepth || y > static_cast<int32_t>(ui.screenHeight))
    return;
  const double value = memoryValue(node);
  const double share = parentTotal > 0 ? value / parentTotal : 0.0;
  MicroProfileDrawShadedBox(static_cast<int32_t>(x), y, static_cast<int32_t>(x + width), y + height,
                            chartColour(share, depth));
  if (chartMouseInside(x, y, width, height)) ui.hoveredTreeNode = node;
  if (width > 14) {
    const char* name = ZVT::Memory::getAllocationNodeName(node, static_cast<int>(ui.treeMetric));
    if (name != nullptr) chartName(x, y, width, name, static_cast<uint32_t>(strlen(name)));
  }
  // Beyond this point value is a divisor, so a node without a positive value gets no children
  // drawn.
  if (node->children == nullptr || value <= 0) return;
  double start = 0;
  const uint32_t children = std::min(node->childCount, kChartMaxChildren);
  for (uint32_t i = 0; i < children; ++i) {
    const AllocationNode* child = node->children[i];
    const double childValue = memoryValue(child);
    const float childX = x + static_cast<float>(start / value) * width;
    const float childWidth = static_cast<float>(childValue / value) * width;
    // Advanced before the visibility test, so that a child outside the screen still takes up its
    // room and its siblings keep their places.
    start += childValue;
    if (childWidth > 0 && childX < static_cast<float>(screenWidth) && childX + childWidth > 0)
      MicroProfileDrawMemoryNode(screenWidth, childX, y + height, childWidth, height, child, value,
                                 depth + 1);
  }
}

// Shows all five figures of the node whichever metric the chart uses, as pairs of label and value.
void MicroProfileDrawMemoryTooltip(int32_t x, int32_t y, const AllocationNode* node) {
  if (node == nullptr) return;
  MicroProfileStringList list;
  MicroProfileStringListClear(list);
  MicroProfileStringListPush(list, "Name:");
  chartTooltipAppendCut(list, node->name != nullptr ? node->name : "`unknown`", "");
  chartTooltipEmptyRow(list);
  MicroProfileStringListPush(list, "Object Count:");
  MicroProfileStringListAppendf(list, "%lld", static_cast<long long>(node->objectCount));
  MicroProfileStringListPush(list, "Object Size:");
  MicroProfileStringListAppendf(list, "%lld", static_cast<long long>(node->objectSize));
  MicroProfileStringListPush(list, "Alloc Count:");
  MicroProfileStringListAppendf(list, "%lld", static_cast<long long>(node->allocationCount));
  MicroProfileStringListPush(list, "Free Count:");
  MicroProfileStringListAppendf(list, "%lld", static_cast<long long>(node->freeCount));
  MicroProfileStringListPush(list, "Total Allocated:");
  MicroProfileStringListAppendf(list, "%lld", static_cast<long long>(node->totalAllocated));
  MicroProfileAppendMetaCounters(list);
  MicroProfileAppendLabels(list);
  MicroProfileDrawTooltip(x, y, list.entries, list.count, kMicroProfileChartTooltip);
}

void MicroProfileDrawMemoryView(uint32_t width, uint32_t) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  ZVT::Memory::refreshAllocationTree();
  ZVT::Memory::refreshAllocationTotals();
  // The memory layer may have neither: the panel then shows zeros and the
  // chart stays empty.
  const ZVT::Memory::AllocationTotals* totals = ZVT::Memory::getAllocationTotals();
  const AllocationNode* root =
      ui.treeRoot != nullptr ? ui.treeRoot : ZVT::Memory::getAllocationTreeRoot();
  const int32_t w = static_cast<int32_t>(width);
  int32_t& scrollX = ui.scrollX[kMicroProfileModeAllocations];
  chartWheelZoom(ui.treeZoom, scrollX);

  // The recursion only ever sets this, so without clearing it first the tooltip would stay on the
  // last node after the mouse had left the chart.
  ui.hoveredTreeNode = nullptr;
  if (root != nullptr) {
    // The root is measured against its own value, so its share is 1 and it gets the strongest red,
    // unless its value is zero.
    const double total = memoryValue(root);
    MicroProfileDrawMemoryNode(w, static_cast<float>(scrollX),
                               kChartTop - ui.scrollY[kMicroProfileModeAllocations],
                               static_cast<float>(width) * ui.treeZoom, kChartRow, root, total, 0);
  }

  // Painted after the chart, so that rows scrolled upwards disappear behind the panel and its
  // texts stay readable.
  MicroProfileDrawBox(0, 8, w, kChartTop, kCounterOpaque);
  char text[64];
  const auto figure = [&](uint64_t ZVT::Memory::AllocationTotals::*field) {
    return static_cast<long long>(totals != nullptr ? totals->*field : 0);
  };
  snprintf(text, sizeof text, "Allocs: %lld", figure(&ZVT::Memory::AllocationTotals::allocations));
  MicroProfileDrawText(1, 11, kCounterWhite, text);
  snprintf(text, sizeof text, "Frees: %lld", figure(&ZVT::Memory::AllocationTotals::frees));
  MicroProfileDrawText(1, 23, kCounterWhite, text);
  snprintf(text, sizeof text, "Blocks: %lld", figure(&ZVT::Memory::AllocationTotals::blocks));
  MicroProfileDrawText(201, 11, kCounterWhite, text);
  snprintf(text, sizeof text, "Bytes: %lld", figure(&ZVT::Memory::AllocationTotals::bytes));
  MicroProfileDrawText(201, 23, kCounterWhite, text);

  chartButton(w - 600, 11, "Show Allocs", ui.treeMetric == 2);
  chartButton(w - 600, 23, "Show Object Count", ui.treeMetric == 1);
  chartButton(w - 470, 11, "Show Object Size", ui.treeMetric == 0);
  chartButton(w - 470, 23, "Show Total Size", ui.treeMetric == 4);
  chartButton(w - 340, 11, ui.memoryTrackingActive != 0 ? "Deactivate" : "Activate", true);
  chartButton(w - 210, 11, "Clear", true);
  chartButton(w - 210, 23, "Reset Root", true);

  const auto reset = [&ui, &scrollX] {
    ui.hoveredTreeNode = nullptr;
    ui.treeRoot = nullptr;
    ui.treeZoom = 1.0f;
    scrollX = 0;
  };
  bool chooseRoot = ui.leftClick != 0;
  const int32_t button = chartButtonNumber(w, w - 80);
  if (button >= 0) {
    // Indexed by button number, down the columns, so it must match the positions of the four
    // metric buttons above: "Show Allocs" is 0 and selects metric 2, "Show Object Count" is 1 and
    // selects metric 1.
    static const int32_t kMetrics[4] = {2, 1, 0, 4};
    if (button < 4) {
      ui.treeMetric = static_cast<uint32_t>(kMetrics[button]);
    } else {
      // A click on the action buttons must not also choose the node hovered in the chart. Number
      // 5, the empty place under the activation button, has no further effect.
      chooseRoot = false;
      if (button == 4) {
        ui.memoryTrackingActive = ui.memoryTrackingActive != 0 ? 0 : 1;
      } else if (button == 6 || button == 7) {
        if (button == 6) ZVT::Memory::clearAllocationStatistics();
        // After a clear, no node pointer from before it may stay in the UI state; reset drops both
        // the chosen root and the hovered node.
        reset();
        return;
      }
    }
  }
  if (chooseRoot && ui.hoveredTreeNode != nullptr) {
    // The chart of this draw is already painted, so the new root appears on the next one, at full
    // width because zoom and scroll start afresh.
    ui.treeRoot = ui.hoveredTreeNode;
    ui.treeZoom = 1.0f;
    scrollX = 0;
  }
  if (ui.hoveredTreeNode != nullptr)
    MicroProfileDrawMemoryTooltip(static_cast<int32_t>(ui.mouseX),
                                  static_cast<int32_t>(ui.mouseY) + 20, ui.hoveredTreeNode);
}

// --- Flame graph -------------------------------------------------------------------------

namespace {

// The provider's nine functions are its nine words in the profiler's table.
template <typename Function>
uint64_t flameWord(Function function) {
  // Going through uintptr_t makes the conversion reversible by flameFunction, provided that the
  // same function type is asked for.
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(function));
}
template <typename Function>
Function flameFunction(uint64_t word) {
  return reinterpret_cast<Function>(static_cast<uintptr_t>(word));
}

double flameValue(const MicroProfileFlameGraphProvider& p, uint64_t node, uint64_t extra) {
  // Each callback is optional. Without this one every node is worth 0, and the chart ends at its
  // top box.
  return p.nodeValue != nullptr ? p.nodeValue(p.userData, node, extra) : 0.0;
}

bool flameActive(const MicroProfileFlameGraphProvider& p) {
  return p.isActive != nullptr && p.isActive(p.userData);
}

void flameCall(void (*function)(void*), void* userData) {
  if (function != nullptr) function(userData);
}

// Fills `key` and `value` with property `n` of `node`; false after the last.
bool flameProperty(const MicroProfileFlameGraphProvider& p, uint64_t node, uint32_t n,
                   char (&key)[256], char (&value)[256]) {
  if (p.property == nullptr) return false;
  key[0] = 0;
  value[0] = 0;
  const bool more = p.property(p.userData, node, n, key, sizeof key, value, sizeof value);
  // Forcing the last byte to zero keeps the text bounded even if the provider fills the buffer
  // without ending it; the zero written to the first byte beforehand leaves an empty text if it
  // writes nothing.
  key[sizeof key - 1] = 0;
  value[sizeof value - 1] = 0;
  return more;
}

void flameNodeName(const MicroProfileFlameGraphProvider& p, uint64_t node, char (&name)[128]) {
  name[0] = 0;
  if (p.nodeName != nullptr) p.nodeName(p.userData, node, name, sizeof name);
  name[sizeof name - 1] = 0;
}

}  // namespace

bool MicroProfileAddFlameGraphProvider(const MicroProfileFlameGraphProvider& provider) {
  // The order is a contract with MicroProfileGetFlameGraphProvider, which reads the words back by
  // position. A new or moved callback must change in both places, or a word would be called with
  // the wrong signature.
  const uint64_t words[9] = {
      flameWord(provider.isActive),  flameWord(provider.activate), flameWord(provider.deactivate),
      flameWord(provider.prepare),   flameWord(provider.endDraw),  flameWord(provider.child),
      flameWord(provider.nodeValue), flameWord(provider.nodeName), flameWord(provider.property)};
  return MicroProfileAddFlameProvider(provider.userData, provider.name, words);
}

void MicroProfileRemoveFlameGraphProvider(const void* userData) {
  // The user data pointer doubles as the provider's key, so removal needs the same pointer that
  // was given when adding.
  MicroProfileRemoveFlameProvider(userData);
}

bool MicroProfileGetFlameGraphProvider(uint32_t index, MicroProfileFlameGraphProvider* provider) {
  // One static entry serves all calls and is overwritten by each, so calls must not overlap.
  static MicroProfileFlameProvider entry;
  if (provider == nullptr || !MicroProfileGetFlameProvider(index, &entry)) return false;
  using P = MicroProfileFlameGraphProvider;
  provider->userData = const_cast<void*>(entry.key);
  provider->name = entry.name;
  provider->isActive = flameFunction<decltype(P::isActive)>(entry.words[0]);
  provider->activate = flameFunction<decltype(P::activate)>(entry.words[1]);
  provider->deactivate = flameFunction<decltype(P::deactivate)>(entry.words[2]);
  provider->prepare = flameFunction<decltype(P::prepare)>(entry.words[3]);
  provider->endDraw = flameFunction<decltype(P::endDraw)>(entry.words[4]);
  provider->child = flameFunction<decltype(P::child)>(entry.words[5]);
  provider->nodeValue = flameFunction<decltype(P::nodeValue)>(entry.words[6]);
  provider->nodeName = flameFunction<decltype(P::nodeName)>(entry.words[7]);
  provider->property = flameFunction<decltype(P::property)>(entry.words[8]);
  return true;
}

// The flame graph's counterpart of MicroProfileDrawMemoryNode, with nodes known only by number.
// The extra word comes from the provider along with a child and is handed back only when that
// child's value is asked for.
void MicroProfileDrawFlameNode(const MicroProfileFlameGraphProvider& provider, int32_t screenWidth,
                               float x, int32_t y, float width, int32_t height, uint64_t node,
                               uint64_t extra, double parentTotal, uint32_t depth) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  if (depth > kChartMaxDepth || y > static_cast<int32_t>(ui.screenHeight)) return;
  const double value = flameValue(provider, node, extra);
  const double share = parentTotal > 0 ? value / parentTotal : 0.0;
  MicroProfileDrawShadedBox(static_cast<int32_t>(x), y, static_cast<int32_t>(x + width), y + height,
                            chartColour(share, depth));
  if (chartMouseInside(x, y, width, height)) ui.hoveredFlameNode = node;
  if (width >= 15) {
    char name[128];
    flameNodeName(provider, node, name);
    chartName(x, y, width, name, static_cast<uint32_t>(strlen(name)));
  }
  if (provider.child == nullptr || value <= 0) return;
  double start = 0;
  for (uint32_t n = 0; n < kChartMaxChildren; ++n) {
    // Zeroed for each child, so a provider that does not set it never gets the previous child's
    // word back.
    uint64_t childExtra = 0;
    const uint64_t child = provider.child(provider.userData, node, n, &childExtra);
    // The top node's number also serves as the end mark, as the top can be nobody's child.
    if (child == kMicroProfileFlameTop) break;
    const double childValue = flameValue(provider, child, childExtra);
    const float childX = x + static_cast<float>(start / value) * width;
    const float childWidth = static_cast<float>(childValue / value) * width;
    start += childValue;
    // Children lie left to right: once one starts past the screen, so do
    // all after it.
    if (childX >= static_cast<float>(screenWidth) && childValue >= 0) break;
    if (childWidth > 0 && childX + childWidth > 0)
      MicroProfileDrawFlameNode(provider, screenWidth, childX, y + height, childWidth, height,
                                child, childExtra, value, depth + 1);
  }
}

void MicroProfileDrawFlameTooltip(const MicroProfileFlameGraphProvider& provider, int32_t x,
                                  int32_t y, uint64_t node) {
  MicroProfileStringList list;
  MicroProfileStringListClear(list);
  char name[128];
  flameNodeName(provider, node, name);
  MicroProfileStringListPush(list, "Name:");
  chartTooltipAppendCut(list, name, "");
  chartTooltipEmptyRow(list);
  char key[256];
  char value[256];
  // Stops when the provider reports no further property, or after 64 for one that never does.
  for (uint32_t n = 0; n < kFlamePropertyLimit && flameProperty(provider, node, n, key, value);
       ++n) {
    chartTooltipAppendCut(list, key, ":");
    chartTooltipAppendCut(list, value, "");
  }
  MicroProfileAppendMetaCounters(list);
  MicroProfileAppendLabels(list);
  MicroProfileDrawTooltip(x, y, list.entries, list.count, kMicroProfileChartTooltip);
}

void MicroProfileDrawFlameGraph(uint32_t width, uint32_t) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint32_t providers = MicroProfileGetFlameProviderCount();
  if (providers == 0) return;
  int32_t& scrollX = ui.scrollX[kMicroProfileModeFlameGraph];
  int32_t& scrollY = ui.scrollY[kMicroProfileModeFlameGraph];
  // Covers the first use as well as a list that has become shorter. The root goes back to the top
  // too, because a node number belongs to the provider it came from.
  if (ui.flameProvider < 0 || static_cast<uint32_t>(ui.flameProvider) >= providers) {
    ui.flameProvider = 0;
    ui.flameZoom = 1.0f;
    ui.flameRoot = kMicroProfileFlameTop;
  }
  MicroProfileFlameGraphProvider provider;
  if (!MicroProfileGetFlameGraphProvider(static_cast<uint32_t>(ui.flameProvider), &provider))
    return;
  const int32_t w = static_cast<int32_t>(width);
  chartWheelZoom(ui.flameZoom, scrollX);

  ui.hoveredFlameNode = 0;
  // From here on, each way out must call endDraw, as the reset branch below does before its early
  // return; the returns above come before prepare and owe nothing.
  flameCall(provider.prepare, provider.userData);
  const double total = flameValue(provider, ui.flameRoot, 0);
  MicroProfileDrawFlameNode(provider, w, static_cast<float>(scrollX), kChartTop - scrollY,
                            static_cast<float>(width) * ui.flameZoom, kChartRow, ui.flameRoot, 0,
                            total, 0);

  MicroProfileDrawBox(0, 8, w, kChartTop, kCounterOpaque);
  char key[256];
  char value[256];
  for (uint32_t n = 0; n < kFlamePropertyLimit; ++n) {
    // Properties fill two lines per 200 pixel column: number 5 goes to x = 401 on the lower line.
    // The loop ends at the right edge, before asking the provider for texts that could not be
    // seen.
    const int32_t x = 1 + static_cast<int32_t>(n / 2) * 200;
    if (x >= w || !flameProperty(provider, kMicroProfileFlameTop, n, key, value)) break;
    // Holds the longest case: 255 characters each for key and value, the two between them and the
    // final zero make 513.
    char text[520];
    snprintf(text, sizeof text, "%s: %s", key, value);
    MicroProfileDrawText(x, (n & 1) == 0 ? 11 : 23, kCounterWhite, text);
  }
  // Read once, so that a click on the button does what its label said in this draw.
  const bool active = flameActive(provider);
  chartButton(w - 600, 11, active ? "Deactivate" : "Activate", true);
  chartButton(w - 470, 11, "Reset Root", true);

  const int32_t button = chartButtonNumber(w, w - 340);
  if (button == 0) {
    flameCall(active ? provider.deactivate : provider.activate, provider.userData);
    ui.flameRoot = kMicroProfileFlameTop;
  } else if (button == 2) {
    ui.hoveredFlameNode = 0;
    ui.flameRoot = kMicroProfileFlameTop;
    ui.flameZoom = 1.0f;
    scrollX = 0;
    scrollY = 0;
    flameCall(provider.endDraw, provider.userData);
    return;
  }
  if (ui.hoveredFlameNode != 0) {
    // A click that landed on a button has been dealt with above and must not choose a root as
    // well.
    if (ui.leftClick != 0 && button < 0) {
      ui.flameRoot = ui.hoveredFlameNode;
      ui.flameZoom = 1.0f;
      scrollX = 0;
      scrollY = 0;
    }
    MicroProfileDrawFlameTooltip(provider, static_cast<int32_t>(ui.mouseX),
                                 static_cast<int32_t>(ui.mouseY) + 20, ui.hoveredFlameNode);
  }
  flameCall(provider.endDraw, provider.userData);
}
