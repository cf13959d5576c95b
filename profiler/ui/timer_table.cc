// The timer table, the graph slots with their graph, the custom-preset bars
// and the printed timer table.
#include "profiler/ui/timer_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"

namespace {

using ZVT::Profiler::Core::AggregateState;
using ZVT::Profiler::Core::kMaxGroups;
using ZVT::Profiler::Core::kMaxMetaCounters;
using ZVT::Profiler::Core::kMaxTimers;
using ZVT::Profiler::Core::kTimerGraphHistory;
using ZVT::Profiler::Core::kTimerGraphs;
using ZVT::Profiler::Core::MicroProfileAggregates;
using ZVT::Profiler::Core::TimerGraph;

// Alpha bits for colours from tableTimerColour, which come with the top byte cleared.
constexpr uint32_t kTableOpaque = 0xff000000;
constexpr uint32_t kTableWhite = 0xffffffff;

// The values of one draw: the table and the bars fill them once per draw.
// Static rather than on the stack: eight arrays of every timer are some
// 170 KB, more than a host's drawing thread may have to spare.
struct TableValueStore {
  float arrays[kMicroProfileTimerValueArrays][2 * kMaxTimers];
  float* pointers[kMicroProfileTimerValueArrays];
};
// The table, the preset bars and the printed table share this one store, so they must not run at
// the same time, and a new computation overwrites the values of the one before.
TableValueStore gTableValues;

// Fills the shared store for the groups in `groupMask` and returns one pointer per kind of value.
// In each array timer t owns two floats: the value in milliseconds at 2 * t and its bar length as
// a fraction at 2 * t + 1. The result holds until the next call.
float* const* tableComputeValues(uint64_t groupMask) {
  for (uint32_t k = 0; k < kMicroProfileTimerValueArrays; ++k)
    gTableValues.pointers[k] = gTableValues.arrays[k];
  MicroProfileComputeTimerValues(gTableValues.pointers, groupMask);
  return gTableValues.pointers;
}

// The mask clears the alpha byte so that callers can OR in their own, either kTableOpaque or the
// interface's foreground alpha.
uint32_t tableTimerColour(uint32_t timer) {
  return MicroProfileGetState()->timers[timer].colour & 0xffffff;
}

uint32_t tableGroupOf(uint32_t timer) { return MicroProfileGetState()->timerToGroup[timer]; }

// The timers of each group in index order, bucketed once per walk: the
// state keeps them in registration order only.
struct TableTimerOrder {
  // Timer indices, bucket after bucket; the entries of group g run from begin[g] up to, but not
  // including, begin[g + 1].
  uint16_t timers[kMaxTimers];
  // One entry more than there are groups. It ends the last group and starts a spare bucket for
  // timers whose group index is out of range.
  uint32_t begin[kMaxGroups + 1];
};
// Valid from one tableSortTimersByGroup to the next; a timer registered in between is not in it.
// Code that reads it must have sorted first.
TableTimerOrder gTableOrder;

// A counting sort: count the timers of each group, turn the counts into start positions, then
// place the timers. Timers 0 to 3 in groups 1, 0, 1, 0 give begin 0, 2, 4 and the order 1, 3, 0,
// 2. Placing them by rising index keeps index order within a group.
void tableSortTimersByGroup() {
  const MicroProfileState& s = *MicroProfileGetState();
  const uint32_t timers = std::min(s.timerCount, kMaxTimers);
  uint32_t counts[kMaxGroups + 1] = {};
  // An out-of-range group index is held to kMaxGroups, the spare bucket, which the walks never
  // reach because they stop below kMaxGroups. Without this the increment could write past the
  // array.
  for (uint32_t t = 0; t < timers; ++t) counts[std::min<uint32_t>(s.timerToGroup[t], kMaxGroups)]++;
  uint32_t position = 0;
  for (uint32_t g = 0; g <= kMaxGroups; ++g) {
    gTableOrder.begin[g] = position;
    position += counts[g];
    // From here on the count serves as the group's write position.
    counts[g] = gTableOrder.begin[g];
  }
  for (uint32_t t = 0; t < timers; ++t) {
    const uint32_t g = std::min<uint32_t>(s.timerToGroup[t], kMaxGroups);
    gTableOrder.timers[counts[g]++] = static_cast<uint16_t>(t);
  }
}

// Placeholder timers take no row. The row count and the row walk both ask this function, so that
// the backgrounds match the rows drawn over them.
bool tableTimerVisible(uint32_t timer) {
  return MicroProfileGetState()->timers[timer].placeholder == 0;
}

// Rows the walk visits for one group: its own and its visible timers'.
uint32_t tableVisibleTimersOf(uint32_t group) {
  // Counts timers only; the caller adds one for the group's own row. Relies on gTableOrder having
  // been sorted.
  uint32_t count = 0;
  for (uint32_t k = gTableOrder.begin[group]; k < gTableOrder.begin[group + 1]; ++k)
    if (tableTimerVisible(gTableOrder.timers[k])) ++count;
  return count;
}

using TableGroupFunction = void (*)(uint32_t group, int32_t y, void* data);

// The row walk of the table: group rows and timer rows from y + 10.
void tableWalkRows(int32_t x, int32_t y, TableGroupFunction groupRow,
                   MicroProfileTimerCellFunction cell, void* data) {
  // Either callback may be null. Its rows still take their height, which is why the labels, the
  // names and the value columns, each drawn by a walk of its own, line up.
  const MicroProfileState& s = *MicroProfileGetState();
  const uint64_t mask = MicroProfileShownGroupMask();
  const int32_t height = static_cast<int32_t>(MicroProfileGetUiState().screenHeight);
  tableSortTimersByGroup();
  // Row 1 starts 10 pixels below y, one pixel below the top of background row 1 at y + 9.
  int32_t rowY = y + 10;
  uint32_t row = 1;
  for (uint32_t g = 0; g < std::min(s.groupCount, kMaxGroups); ++g) {
    if ((mask & (uint64_t{1} << (g & 63))) == 0) continue;
    // Rows only move downwards, so the first one below the screen ends the whole walk.
    if (rowY > height) return;
    // A row that starts above the screen is not drawn but still advances rowY and the row number,
    // which keeps the later rows in place while scrolling.
    if (groupRow != nullptr && rowY >= 0) groupRow(g, rowY, data);
    rowY += static_cast<int32_t>(kMicroProfileRowHeight);
    ++row;
    for (uint32_t k = gTableOrder.begin[g]; k < gTableOrder.begin[g + 1]; ++k) {
      const uint32_t timer = gTableOrder.timers[k];
      if (!tableTimerVisible(timer)) continue;
      if (rowY > height) return;
      if (cell != nullptr && rowY >= 0) cell(timer, row, x, rowY, data);
      rowY += static_cast<int32_t>(kMicroProfileRowHeight);
      ++row;
    }
  }
}

// --- Column cells ----------------------------------------------------------------------

struct TimeColumnCells {
  const float* values;
  // Null for a plain column with bars; otherwise the values to divide by, laid out as in `values`.
  const float* compare;
};

// A plain cell shows the number and a bar. With `compare` set it shows the number and its ratio
// instead, without a bar: a maximum of 6 against an average of 2 reads "6.00 3.0x".
void tableTimeCell(uint32_t timer, uint32_t, int32_t x, int32_t y, void* data) {
  const TimeColumnCells& cells = *static_cast<const TimeColumnCells*>(data);
  const float value = cells.values[2 * timer];
  char text[64];
  if (cells.compare != nullptr) {
    // At 0.1 ms or less the ratio is left out, which avoids a division by zero and huge factors
    // from tiny averages.
    const float compared = cells.compare[2 * timer];
    const int length = compared > 0.1f
                           ? snprintf(text, sizeof text, "%5.2f %3.1fx", value, value / compared)
                           : snprintf(text, sizeof text, "%5.2f", value);
    // snprintf returns a negative number on failure; holding it to 0 keeps the cast from turning
    // it into a huge length.
    MicroProfileDrawText(x, y, kTableWhite, text, static_cast<uint32_t>(std::max(length, 0)));
    return;
  }
  const int length = snprintf(text, sizeof text, "%5.2f", value);
  MicroProfileDrawText(x, y, kTableWhite, text, static_cast<uint32_t>(std::max(length, 0)));
  // The second float is the bar's fraction, drawn at 100 pixels for 1.0, so 0.5 gives 50. The bar
  // starts at x + 36, the width of six characters, which leaves room for values up to 999.99.
  const int32_t bar = static_cast<int32_t>(cells.values[2 * timer + 1] * 100.0f);
  if (bar > 0) {
    MicroProfileDrawShadedBox(x + 36, y, x + 36 + bar, y + 8,
                              tableTimerColour(timer) | MicroProfileGetUiState().foregroundAlpha);
  }
}

void tableCountCell(uint32_t timer, uint32_t, int32_t x, int32_t y, void*) {
  char text[32];
  const int length = snprintf(text, sizeof text, "%5d",
                              static_cast<int>(MicroProfileAggregates().frameCount[timer]));
  MicroProfileDrawText(x, y, kTableWhite, text, static_cast<uint32_t>(std::max(length, 0)));
}

// Data for a meta counter column. The cell function looks at `averages` first and reads `counts`
// when that is null, so one of the two must be set.
struct MetaColumnCells {
  const float* averages;   // or
  const uint64_t* counts;  // one of them
  int32_t right;           // offset of the right edge from the column's x
};

// Right-aligned: the text starts its own width left of the column's right edge. With `right` at 36
// a five-character number starts at x + 6; a number wider than the column runs out to the left.
void tableMetaCell(uint32_t timer, uint32_t, int32_t x, int32_t y, void* data) {
  const MetaColumnCells& cells = *static_cast<const MetaColumnCells*>(data);
  char text[32];
  const int length =
      cells.averages != nullptr
          ? snprintf(text, sizeof text, "%5.2f", cells.averages[timer])
          : snprintf(text, sizeof text, "%5lld", static_cast<long long>(cells.counts[timer]));
  const int32_t n = std::max(length, 0);
  MicroProfileDrawText(x + cells.right - n * static_cast<int32_t>(kMicroProfileCharWidth), y,
                       kTableWhite, text, static_cast<uint32_t>(n));
}

// At least six characters wide, so short headers still leave room for the numbers, plus a gap of 5
// pixels. A four-letter header gives 6 * 6 + 5 = 41. The table measures and draws with this same
// function, so its right edge fits the columns.
int32_t tableMetaColumnWidth(const char* header) {
  return static_cast<int32_t>(kMicroProfileCharWidth) *
             std::max<int32_t>(static_cast<int32_t>(strlen(header)), 6) +
         5;
}

struct NameColumnCells {
  int32_t edge;  // the column's right edge, where ">" stands
};

// Draws the name right-aligned against the edge, with ">" behind it while the timer has a graph.
// It also does the hit test for the mouse, so drawing the name column is what sets
// ui.hoveredTimer.
void tableNameCell(uint32_t timer, uint32_t, int32_t, int32_t y, void* data) {
  const NameColumnCells& cells = *static_cast<const NameColumnCells*>(data);
  const MicroProfileState& s = *MicroProfileGetState();
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint32_t colour = kTableOpaque | tableTimerColour(timer);
  if (s.timers[timer].viewMark != 0) MicroProfileDrawText(cells.edge, y, colour, ">", 1);
  // The shorter of the stored length and the real string length, so the drawing does not read past
  // the terminator if the two differ.
  const uint32_t length = std::min<uint32_t>(s.timers[timer].nameLength,
                                             static_cast<uint32_t>(strlen(s.timers[timer].name)));
  MicroProfileDrawText(cells.edge - static_cast<int32_t>(length * kMicroProfileCharWidth), y,
                       colour, s.timers[timer].name, length);
  // Only the height is compared, so the mouse may be anywhere along the row. The bands are half
  // open and one row high: they meet without overlapping, and at most one timer matches.
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  if (mouseY >= y && mouseY < y + static_cast<int32_t>(kMicroProfileRowHeight)) {
    ui.hoveredTimer = static_cast<int32_t>(timer);
    ui.hoveredScopeDuration = 0;
  }
}

void tableGroupLabel(uint32_t group, int32_t y, void*) {
  const MicroProfileState& s = *MicroProfileGetState();
  MicroProfileDrawText(1, y, kTableWhite, s.groups[group].name);
}

// The row backgrounds of [x0, x1): `rows` rows of 10 pixels from y, 9
// apart, by parity (flipped with `fromBottom`), lighter under the mouse.
void tableRowBackgrounds(int32_t x0, int32_t x1, int32_t y, uint32_t rows, bool fromBottom,
                         uint32_t alpha) {
  // Boxes are 10 pixels high but 9 apart, so neighbours share one pixel line and leave no gap.
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t height = static_cast<int32_t>(ui.screenHeight);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  for (uint32_t row = 0; row < rows; ++row) {
    const int32_t top = y + static_cast<int32_t>(row * kMicroProfileRowHeight);
    if (top > height) break;
    if (top + 10 < 0) continue;
    // Counted from the bottom, the last row gets parity 1 whatever the number of rows: row 4 of 5
    // gives 4 ^ 5 = 1, and row 5 of 6 gives 5 ^ 6 = 3, whose low bit is 1.
    const uint32_t parity = fromBottom ? ((row ^ rows) & 1) : (row & 1);
    uint32_t colour = parity == 0 ? kMicroProfileRowEven : kMicroProfileRowOdd;
    // An open menu suppresses the highlight; -1 means that none is open.
    if (ui.openMenu == -1 && mouseY >= top &&
        mouseY < top + static_cast<int32_t>(kMicroProfileRowHeight))
      colour += kMicroProfileRowHover;
    MicroProfileDrawBox(x0, top, x1, top + 10, colour | alpha);
  }
}

}  // namespace

// --- Values ------------------------------------------------------------------------------

void MicroProfileComputeTimerValues(float* const values[kMicroProfileTimerValueArrays],
                                    uint64_t groupMask) {
  // Values are calculated for the timers of every group first; those of groups outside the mask
  // are then set to zero, both the number and the bar fraction. The loop stops at the registered
  // timers and leaves later entries as they are.
  const MicroProfileState& s = *MicroProfileGetState();
  // The calculation's ninth output, which is not passed on. It is static to keep another large
  // array off the stack.
  static float totals[2 * kMaxTimers];
  MicroProfileCalcTimers(values[0], values[1], values[2], values[3], values[4], values[5],
                         values[6], values[7], totals, kMaxTimers);
  const uint32_t timers = std::min(s.timerCount, kMaxTimers);
  for (uint32_t t = 0; t < timers; ++t) {
    if ((groupMask & (uint64_t{1} << (s.timerToGroup[t] & 63))) != 0) continue;
    for (uint32_t k = 0; k < kMicroProfileTimerValueArrays; ++k) {
      values[k][2 * t] = 0.0f;
      values[k][2 * t + 1] = 0.0f;
    }
  }
}

void MicroProfileForEachVisibleTimer(int32_t x, int32_t y, MicroProfileTimerCellFunction cell,
                                     void* data) {
  // Without a group callback, group rows stay empty but keep their height.
  tableWalkRows(x, y, nullptr, cell, data);
}

// --- Columns -----------------------------------------------------------------------------

void MicroProfileDrawColumnHeader(int32_t x, int32_t width, const char* text, int32_t y) {
  MicroProfileDrawBox(x - 8, y + 10, x + width + 5, y + 19, kMicroProfileHeaderBox);
  MicroProfileDrawText(x, y + 10, kTableWhite, text);
}

int32_t MicroProfileDrawTimeColumn(int32_t x, int32_t y, const float* values, const char* header,
                                   int32_t height, const float* compare) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  // A one-pixel separator to the left of the column, from the top of the screen to the end of the
  // table.
  MicroProfileDrawBox(x - 5, 0, x - 4, y + height, ui.backgroundAlpha | kMicroProfileSeparator);
  TimeColumnCells cells{values, compare};
  MicroProfileForEachVisibleTimer(x, y, tableTimeCell, &cells);
  // Drawn after the cells and at a fixed height, so that rows scrolled up disappear behind the
  // header. The other column functions keep the same order.
  MicroProfileDrawColumnHeader(x, 136, header, 0);
  return kMicroProfileTimeColumnWidth;
}

int32_t MicroProfileDrawCountColumn(int32_t x, int32_t y, const char* header) {
  MicroProfileForEachVisibleTimer(x, y, tableCountCell, nullptr);
  MicroProfileDrawColumnHeader(x, kMicroProfileCountColumnWidth, header, 0);
  return kMicroProfileCountColumnWidth;
}

int32_t MicroProfileDrawMetaAverageColumn(int32_t x, int32_t y, const float* values,
                                          const char* header, int32_t) {
  const int32_t width = tableMetaColumnWidth(header);
  // The last 5 pixels of the width are the gap to the next column, so the numbers end before them.
  MetaColumnCells cells{values, nullptr, width - 5};
  MicroProfileForEachVisibleTimer(x, y, tableMetaCell, &cells);
  MicroProfileDrawColumnHeader(x, width - 5, header, 0);
  return width;
}

int32_t MicroProfileDrawMetaCountColumn(int32_t x, int32_t y, const uint64_t* values,
                                        const char* header, int32_t) {
  const int32_t width = tableMetaColumnWidth(header);
  MetaColumnCells cells{nullptr, values, width - 5};
  MicroProfileForEachVisibleTimer(x, y, tableMetaCell, &cells);
  MicroProfileDrawColumnHeader(x, width - 5, header, 0);
  return width;
}

void MicroProfileDrawTimerNameColumn(int32_t x, int32_t y, int32_t longestName) {
  // Names end at this edge. The 21 pixels are what is left of the longest name; the table makes
  // its name area 5 pixels wider than the edge, which is where the ">" goes.
  NameColumnCells cells{longestName * static_cast<int32_t>(kMicroProfileCharWidth) + 21};
  MicroProfileForEachVisibleTimer(x, y, tableNameCell, &cells);
}

bool MicroProfileAnyTimerColumnEnabled() {
  // The low eight bits choose the timer columns. The bits above them choose meta counters and do
  // not count here.
  return (MicroProfileGetState()->requestedColumnFlags.load(std::memory_order_relaxed) & 0xff) != 0;
}

// --- The table ---------------------------------------------------------------------------

void MicroProfileDrawTimerTable(uint32_t, uint32_t) {
  const MicroProfileState& s = *MicroProfileGetState();
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint64_t mask = MicroProfileShownGroupMask();
  if (mask == 0) return;

  // Rows and the longest name over the shown groups.
  tableSortTimersByGroup();
  // Starts at 1 for the strip above the first group row, as the walk's row number does. One group
  // with three visible timers makes 1 + 1 + 3 = 5 rows. tableVisibleTimersOf needs the sort just
  // done.
  uint32_t rows = 1;
  int32_t longest = 0;
  for (uint32_t g = 0; g < std::min(s.groupCount, kMaxGroups); ++g) {
    if ((mask & (uint64_t{1} << (g & 63))) == 0) continue;
    rows += 1 + tableVisibleTimersOf(g);
    longest = std::max(longest, static_cast<int32_t>(s.groups[g].longestTimerName));
  }
  const int32_t nameWidth = longest * static_cast<int32_t>(kMicroProfileCharWidth) + 26;
  // The horizontal scroll is added to the positions, while the vertical one is subtracted.
  const int32_t scrollX = ui.scrollX[kMicroProfileModeTimers];
  // Unscrolled, the first row lands at 11 + 10 = 21, just below the header line at 19.
  const int32_t y = 11 - ui.scrollY[kMicroProfileModeTimers];
  const int32_t height = static_cast<int32_t>(rows * kMicroProfileRowHeight) + 1;
  const uint32_t flags = s.requestedColumnFlags.load(std::memory_order_relaxed);
  const bool spikes = ui.spikeDisplay != 0;
  // Points into the shared store, so nothing below may compute values again before the columns are
  // drawn.
  float* const* values = tableComputeValues(mask);

  // The table's width: every chosen column.
  const auto* meta = MicroProfileGetMetaCounters();
  // The width has to be known before anything is drawn, because the row backgrounds go underneath.
  // These sums must mirror the advances of x in the drawing loops below, including the one-pixel
  // gap after each column.
  int32_t columnsWidth = 0;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    // Bit 4 brings the count column with it, hence two widths and two gaps.
    columnsWidth += bit == 4 ? kMicroProfileTimeColumnWidth + kMicroProfileCountColumnWidth + 2
                             : kMicroProfileTimeColumnWidth + 1;
  }
  // Built here because the column widths depend on the texts. Entries of counters that are not
  // chosen stay unset; the drawing loop skips them by the same test. Longer names are cut at 79
  // characters.
  char metaHeaders[kMaxMetaCounters][3][80];
  for (uint32_t i = 0; i < kMaxMetaCounters; ++i) {
    if (meta[i].name == nullptr || (flags & (1u << (8 + i))) == 0) continue;
    snprintf(metaHeaders[i][0], sizeof metaHeaders[i][0], "%s", meta[i].name);
    snprintf(metaHeaders[i][1], sizeof metaHeaders[i][1], "%s Avg", meta[i].name);
    snprintf(metaHeaders[i][2], sizeof metaHeaders[i][2], "%s Max", meta[i].name);
    // Bits 0 to 2 have a second role: besides the timer columns they pick the total, average and
    // maximum column of each chosen counter. With none of them set, a counter gets no column.
    for (uint32_t k = 0; k < 3; ++k)
      if ((flags & (1u << k)) != 0) columnsWidth += tableMetaColumnWidth(metaHeaders[i][k]) + 1;
  }
  const int32_t columnsLeft = nameWidth + 10 + scrollX;
  const int32_t tableRight = columnsLeft + columnsWidth;

  tableRowBackgrounds(nameWidth + scrollX, tableRight, y, rows, false, ui.backgroundAlpha);

  // Columns in bit order, then the chosen meta counters' columns.
  static const char* const kHeaders[8] = {
      "Time",         "Average",        "Max Time",          "Min Time",
      "Call Average", "Exclusive Time", "Exclusive Average", "Exclusive Max Time"};
  // Null where a column has no spike form. The filled entries must match the bits that get a
  // `compare` below, since a header is taken from here whenever `compare` is set.
  static const char* const kSpikeHeaders[8] = {
      nullptr, nullptr, "Max Time, Spike", "Min Time, Spike",
      nullptr, nullptr, nullptr,           "Excl Max Time, Spike"};
  int32_t x = columnsLeft;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    const float* compare = nullptr;
    // Maximum and minimum are compared with the average, and the exclusive maximum with the
    // exclusive average; the other columns look the same in both modes.
    if (spikes) {
      if (bit == kMicroProfileValueMax || bit == kMicroProfileValueMin)
        compare = values[kMicroProfileValueAverage];
      else if (bit == kMicroProfileValueExclusiveMax)
        compare = values[kMicroProfileValueExclusiveAverage];
    }
    const char* header = compare != nullptr ? kSpikeHeaders[bit] : kHeaders[bit];
    x += MicroProfileDrawTimeColumn(x, y, values[bit], header, height, compare) + 1;
    if (bit == 4) x += MicroProfileDrawCountColumn(x, y, "Count") + 1;
  }
  // Held to at least 1, so the averages below do not divide by zero before the first aggregate.
  const float frames = static_cast<float>(std::max<uint32_t>(s.framesInLastAggregate, 1));
  for (uint32_t i = 0; i < kMaxMetaCounters; ++i) {
    if (meta[i].name == nullptr || (flags & (1u << (8 + i))) == 0) continue;
    if ((flags & 1u) != 0)
      x +=
          MicroProfileDrawMetaCountColumn(x, y, meta[i].frameValues, metaHeaders[i][0], height) + 1;
    if ((flags & 2u) != 0) {
      // One buffer serves the counters in turn: it is filled and drawn before the next counter
      // overwrites it.
      static float averages[kMaxTimers];
      const uint32_t timers = std::min(s.timerCount, kMaxTimers);
      for (uint32_t t = 0; t < timers; ++t)
        averages[t] = static_cast<float>(meta[i].lastAggregate[t]) / frames;
      x += MicroProfileDrawMetaAverageColumn(x, y, averages, metaHeaders[i][1], height) + 1;
    }
    if ((flags & 4u) != 0) {
      x += MicroProfileDrawMetaCountColumn(x, y, meta[i].lastAggregateMax, metaHeaders[i][2],
                                           height) +
           1;
    }
  }

  // The name column over whatever scrolled under it.
  tableRowBackgrounds(0, nameWidth, y, rows, true, kTableOpaque);
  // Comes after the value columns and their opaque cover, so that columns scrolled sideways vanish
  // behind the names. The group labels follow in a walk of their own over the same rows.
  MicroProfileDrawTimerNameColumn(0, y, longest);
  tableWalkRows(0, y, tableGroupLabel, nullptr, nullptr);

  // Headers.
  MicroProfileDrawBox(0, 10, nameWidth, 19, kMicroProfileHeaderBox);
  MicroProfileDrawText(1, 10, kTableWhite, "Group");
  MicroProfileDrawText(longest * static_cast<int32_t>(kMicroProfileCharWidth) - 7, 10, kTableWhite,
                       "Timer");
  MicroProfileDrawBox(nameWidth, 0, nameWidth + 1, y + height,
                      ui.backgroundAlpha | kMicroProfileSeparator);
  MicroProfileDrawBox(0, 19, tableRight, 20, ui.backgroundAlpha | kMicroProfileSeparator);
}

// --- Graph slots -------------------------------------------------------------------------

void MicroProfileToggleGraph(uint32_t timerIndex) {
  // Gives the timer a graph slot, or takes it away if it has one. An index of no registered timer
  // is ignored. viewMark follows the slots, and the name column reads it for its ">".
  MicroProfileState& s = *MicroProfileGetState();
  if (timerIndex >= std::min(s.timerCount, kMaxTimers)) return;
  AggregateState& a = MicroProfileAggregates();
  for (TimerGraph& graph : a.graphs) {
    if (graph.timerIndex == static_cast<int32_t>(timerIndex)) {
      graph.timerIndex = -1;
      s.timers[timerIndex].viewMark = 0;
      return;
    }
  }
  int32_t slot = -1;
  // Searches from the end and stops at the first hit, so the free slot with the highest index is
  // taken.
  for (int32_t i = static_cast<int32_t>(kTimerGraphs) - 1; i >= 0 && slot < 0; --i)
    if (a.graphs[i].timerIndex < 0) slot = i;
  // Keys grow with each graph added, so the smallest belongs to the oldest. With keys 7, 5 and 8
  // and no slot free, the graph with key 5 makes way and the new one gets 9.
  uint32_t largestKey = 0;
  for (const TimerGraph& graph : a.graphs) largestKey = std::max(largestKey, graph.key);
  if (slot < 0) {
    slot = 0;
    for (uint32_t i = 1; i < kTimerGraphs; ++i)
      if (a.graphs[i].key < a.graphs[slot].key) slot = static_cast<int32_t>(i);
    const int32_t evicted = a.graphs[slot].timerIndex;
    // The evicted timer has to lose its mark here, because its index is overwritten below and
    // would then be unknown.
    if (evicted >= 0 && static_cast<uint32_t>(evicted) < kMaxTimers) s.timers[evicted].viewMark = 0;
  }
  TimerGraph& graph = a.graphs[slot];
  graph.timerIndex = static_cast<int32_t>(timerIndex);
  graph.key = largestKey + 1;
  // Otherwise the new timer would show the samples of the one that held the slot before.
  std::fill(std::begin(graph.history), std::end(graph.history), uint64_t{0});
  s.timers[timerIndex].viewMark = 1;
}

void MicroProfileClearGraphs() {
  MicroProfileState& s = *MicroProfileGetState();
  // Keys and histories are left alone: the next toggle continues from the largest key and empties
  // the history itself.
  for (TimerGraph& graph : MicroProfileAggregates().graphs) {
    if (graph.timerIndex >= 0 && static_cast<uint32_t>(graph.timerIndex) < kMaxTimers)
      s.timers[graph.timerIndex].viewMark = 0;
    graph.timerIndex = -1;
  }
}

namespace {

// The frame record whose totals graph sample `back` holds: the flip
// records a sample for the frame it processes, three behind the frame
// being recorded.
uint32_t graphSampleFrame(uint32_t back) {
  // Steps back from the frame being recorded by the latency and by `back` more frames, through a
  // ring of kMaxFrames records.
  const uint32_t current =
      ZVT::Profiler::Core::MicroProfileFrames().current.load(std::memory_order_acquire);
  const int64_t index = static_cast<int64_t>(current) - ZVT::Profiler::Core::kFrameLatency -
                        static_cast<int64_t>(back);
  const int64_t frames = ZVT::Profiler::Core::kMaxFrames;
  // The remainder of a negative number is negative in C++, so the ring's size is added before the
  // second remainder: index -2 becomes kMaxFrames - 2.
  return static_cast<uint32_t>(((index % frames) + frames) % frames);
}

// Wraps the index, so callers may pass frame + 1 to get the end of a frame even for the ring's
// last record.
uint64_t graphFrameBegin(uint32_t frame) {
  return ZVT::Profiler::Core::MicroProfileFrames()
      .frames[frame % ZVT::Profiler::Core::kMaxFrames]
      .startTick;
}

}  // namespace

// Draws the graph box in the lower right corner, handles the mouse over it and returns whether the
// mouse is inside. With no slot in use it draws nothing and returns false.
bool MicroProfileDrawGraph(uint32_t width, uint32_t height) {
  const MicroProfileState& s = *MicroProfileGetState();
  MicroProfileUiState& ui = MicroProfileGetUiState();
  AggregateState& a = MicroProfileAggregates();
  bool used = false;
  for (const TimerGraph& graph : a.graphs) used = used || graph.timerIndex >= 0;
  if (!used) return false;

  const int32_t right = static_cast<int32_t>(width);
  const int32_t bottom = static_cast<int32_t>(height);
  const int32_t left = right - kMicroProfileGraphSize;
  const int32_t top = bottom - kMicroProfileGraphSize;
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  // Two comparisons are enough, as the box reaches the right and bottom edges.
  const bool inside = mouseX >= left && mouseY >= top;

  MicroProfileDrawBox(left, top, right, bottom, kMicroProfileGraphBox);
  if (inside) {
    MicroProfileDrawLine2D(static_cast<float>(mouseX), static_cast<float>(top),
                           static_cast<float>(mouseX), static_cast<float>(bottom), kTableWhite);
  }

  // A reference of zero or less would break the division, so 1 ms stands in for it.
  const float reference = s.referenceTimeMs > 0 ? s.referenceTimeMs : 1.0f;
  float points[2 * kTimerGraphHistory];
  for (const TimerGraph& graph : a.graphs) {
    if (graph.timerIndex < 0 || static_cast<uint32_t>(graph.timerIndex) >= kMaxTimers) continue;
    // A sample equal to the reference reaches three quarters of the box's height, which leaves
    // room above for slower ones. With a reference of 20 ms, 10 ms gives 0.375, and 30 ms gives
    // 1.125, which is cut to 1 at the top edge.
    const float scale =
        MicroProfileMsPerTickForGroup(tableGroupOf(static_cast<uint32_t>(graph.timerIndex))) /
        reference * 0.75f;
    for (uint32_t j = 0; j < kTimerGraphHistory; ++j) {
      // graphPosition is the oldest sample in the ring, so j runs from the oldest on the left to
      // the newest on the right, two pixels apart.
      const uint64_t sample = graph.history[(a.graphPosition + j) % kTimerGraphHistory];
      points[2 * j] = static_cast<float>(left + 2 * static_cast<int32_t>(j));
      points[2 * j + 1] =
          static_cast<float>(bottom) -
          kMicroProfileGraphSize * std::min(static_cast<float>(sample) * scale, 1.0f);
    }
    MicroProfileDrawLineStrip(
        kTimerGraphHistory, points,
        tableTimerColour(static_cast<uint32_t>(graph.timerIndex)) | ui.foregroundAlpha);
  }
  const float l = static_cast<float>(left);
  const float r = static_cast<float>(right);
  MicroProfileDrawLine2D(l, static_cast<float>(top + 64), r, static_cast<float>(top + 64),
                         kMicroProfileGraphReference);
  MicroProfileDrawLine2D(l, static_cast<float>(top + 128), r, static_cast<float>(top + 128),
                         kMicroProfileGraphGuide);
  MicroProfileDrawLine2D(l, static_cast<float>(top + 192), r, static_cast<float>(top + 192),
                         kMicroProfileGraphGuide);
  char text[32];
  const int length = snprintf(text, sizeof text, "%5.2fms", s.referenceTimeMs);
  // The text is 8 pixels high and ends just above the line drawn at top + 64.
  MicroProfileDrawText(right - 255, top + 54, kTableWhite, text,
                       static_cast<uint32_t>(std::max(length, 0)));

  if (inside) {
    const float along = static_cast<float>(mouseX - left) / kMicroProfileGraphSize;
    // How many samples back the mouse points: 0 at the right edge, rising to the left. At the far
    // left the product is kTimerGraphHistory itself, one too many, so the result is clamped.
    const uint32_t back =
        static_cast<uint32_t>(std::clamp(static_cast<int32_t>((1.0f - along) * kTimerGraphHistory),
                                         0, static_cast<int32_t>(kTimerGraphHistory) - 1));
    MicroProfileStringList list;
    MicroProfileStringListClear(list);
    uint32_t colours[kTimerGraphs];
    uint32_t pairs = 0;
    // Each graph adds two strings, name and time, and one colour. The skip has to come before all
    // three, or colours and pairs would drift apart.
    for (const TimerGraph& graph : a.graphs) {
      if (graph.timerIndex < 0 || static_cast<uint32_t>(graph.timerIndex) >= kMaxTimers) continue;
      const uint32_t timer = static_cast<uint32_t>(graph.timerIndex);
      // The newest sample sits just before graphPosition; adding the history's length first keeps
      // the unsigned subtraction from wrapping.
      const uint64_t sample =
          graph.history[(a.graphPosition + kTimerGraphHistory - 1 - back) % kTimerGraphHistory];
      MicroProfileStringListPush(list, s.timers[timer].name);
      MicroProfileStringListAppendf(
          list, "%5.2fms",
          static_cast<float>(sample) * MicroProfileMsPerTickForGroup(tableGroupOf(timer)));
      colours[pairs++] = tableTimerColour(timer);
    }
    MicroProfileDrawTooltip(mouseX, mouseY + 20, list.entries, list.count, kTableWhite, colours);
    // The right button wins when both are down. The left one centres the detailed view on the
    // middle of the frame that the sample came from.
    if (ui.rightClick != 0) {
      MicroProfileClearGraphs();
    } else if (ui.leftDown != 0) {
      const uint32_t frame = graphSampleFrame(back);
      const uint64_t begin = graphFrameBegin(frame);
      const uint64_t end = graphFrameBegin(frame + 1);
      MicroProfileCenterViewAt(static_cast<int64_t>((begin + end) / 2));
    }
  }

  // The frames the detailed view's window shows.
  const uint32_t current =
      ZVT::Profiler::Core::MicroProfileFrames().current.load(std::memory_order_acquire);
  const double ticksPerMs = static_cast<double>(MicroProfileTicksPerSecondCpu()) / 1000.0;
  // viewStartMs counts from the start of the current frame, so that frame's first tick is the
  // origin of the window.
  const double origin = static_cast<double>(graphFrameBegin(current));
  const double windowBegin = origin + ui.viewStartMs * ticksPerMs;
  const double windowEnd = origin + (ui.viewStartMs + ui.viewRangeMs) * ticksPerMs;
  int32_t oldest = -1;
  int32_t newest = -1;
  // Runs from the newest sample to the oldest: the first overlapping frame sets `newest`, and the
  // last one found remains in `oldest`.
  for (uint32_t back = 0; back < kTimerGraphHistory; ++back) {
    const uint32_t frame = graphSampleFrame(back);
    const double begin = static_cast<double>(graphFrameBegin(frame));
    const double end = static_cast<double>(graphFrameBegin(frame + 1));
    // Skips records whose end is not after their begin, as happens where the ring has no later
    // frame, and frames that do not overlap the half-open window.
    if (end <= begin || begin >= windowEnd || end <= windowBegin) continue;
    if (newest < 0) newest = static_cast<int32_t>(back);
    oldest = static_cast<int32_t>(back);
  }
  if (newest >= 0) {
    // Two pixels a sample, with `back` counted from the right. Samples 10 to 20 give left + 214 to
    // left + 236, which is 22 pixels for 11 samples.
    const int32_t outlineLeft = std::max(left + (127 - oldest) * 2, left);
    const int32_t outlineRight = left + (128 - newest) * 2;
    if (outlineLeft < outlineRight)
      MicroProfileDrawBox(outlineLeft, top, outlineRight, bottom, kMicroProfileGraphViewOutline);
  }
  return inside;
}

// --- Custom-preset bars ------------------------------------------------------------------

void MicroProfileDrawCustomPresetBars(uint32_t width, uint32_t height) {
  // Draws the active preset's timers as a block of rows at the bottom. The flags are bits: 1 draws
  // a bar per timer and 2 makes those show the maximum; 4 adds the stacked bar and 8 makes that
  // one show the maximum.
  const MicroProfileState& s = *MicroProfileGetState();
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  if (ui.activeCustomPreset < 0 ||
      static_cast<uint32_t>(ui.activeCustomPreset) >= kMicroProfileMaxCustomPresets)
    return;
  const MicroProfileCustomPreset& preset = ui.customPresets[ui.activeCustomPreset];
  // A preset without a token array counts as empty, and the count is held to the array's capacity,
  // so the loops below stay within it.
  const uint32_t n = preset.tokens != nullptr ? std::min(preset.timerCount, preset.capacity) : 0;
  const bool stacked = (preset.flags & 4u) != 0;
  const int32_t w = static_cast<int32_t>(width);
  const int32_t h = static_cast<int32_t>(height);
  // One row for the headings and one per timer; the stacked bar takes three more.
  const int32_t m = static_cast<int32_t>(n) + (stacked ? 4 : 1);
  const int32_t row = static_cast<int32_t>(kMicroProfileRowHeight);
  const int32_t cw = static_cast<int32_t>(kMicroProfileCharWidth);
  MicroProfileDrawBox(11, h - m * row - 13, w - 267, h - 11, kMicroProfileBarsBox);
  const int32_t y0 = h - m * row - 12;
  MicroProfileDrawText(27, y0, kTableWhite, "Avg");
  MicroProfileDrawText(77, y0, kTableWhite, "Max");

  // The preset's own groups are added to the mask, since timers of groups outside it come back as
  // zero and a preset may name groups that are not shown.
  float* const* values = tableComputeValues(MicroProfileShownGroupMask() | preset.groupMask);
  const float* averages = values[kMicroProfileValueAverage];
  const float* maxima = values[kMicroProfileValueMax];
  const uint32_t timerCount = std::min(s.timerCount, kMaxTimers);
  auto timerOf = [&](uint32_t k) {
    // A token of no known timer stands for the first timer.
    const uint32_t index = ZVT::Profiler::Core::tokenTimerIndex(preset.tokens[k]);
    return index < timerCount ? index : 0u;
  };

  int32_t barsLeft = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t timer = timerOf(k);
    const int32_t y = y0 + row * static_cast<int32_t>(k + 1);
    char average[32];
    char maximum[32];
    char name[160];
    const int averageLength =
        std::max(snprintf(average, sizeof average, "%6.2f", averages[2 * timer]), 0);
    const int maximumLength =
        std::max(snprintf(maximum, sizeof maximum, "%6.2f", maxima[2 * timer]), 0);
    const int nameLength =
        std::max(snprintf(name, sizeof name, "%s:%s", s.groups[tableGroupOf(timer)].name,
                          s.timers[timer].name),
                 0);
    // The positions follow the length of this row's numbers. With six characters each, the maximum
    // starts at 60 and the name at 108.
    const int32_t maxX = averageLength * cw + 24;
    const int32_t nameX = maxX + maximumLength * cw + 12;
    MicroProfileDrawText(12, y, kTableWhite, average, static_cast<uint32_t>(averageLength));
    MicroProfileDrawText(maxX, y, kTableWhite, maximum, static_cast<uint32_t>(maximumLength));
    // snprintf returns the length the full text would have had, so a name that was cut must be
    // held to the buffer's 159 characters.
    MicroProfileDrawText(nameX, y, kTableOpaque | tableTimerColour(timer), name,
                         static_cast<uint32_t>(std::min<int>(nameLength, sizeof name - 1)));
    // Keeps the furthest end of any name, so that the bars start at one common x to the right of
    // them.
    barsLeft = std::max(barsLeft, nameX + std::min<int>(nameLength, sizeof name - 1) * cw);
  }
  barsLeft += 12;

  const float reference = preset.referenceMs > 0 ? preset.referenceMs : 1.0f;
  char referenceText[32];
  const int referenceLength =
      std::max(snprintf(referenceText, sizeof referenceText, "%6.2fms", preset.referenceMs), 0);
  if ((preset.flags & 1u) != 0) {
    const bool showMax = (preset.flags & 2u) != 0;
    MicroProfileDrawText(barsLeft, y0, kTableWhite, showMax ? "Max" : "Avg");
    MicroProfileDrawText(w - 286 - referenceLength * cw, y0, kTableWhite, referenceText,
                         static_cast<uint32_t>(referenceLength));
    // Negative in a narrow window; the lengths then come out at zero or less and no bar is drawn.
    const float span = static_cast<float>(w - 280 - barsLeft);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t timer = timerOf(k);
      const int32_t y = y0 + row * static_cast<int32_t>(k + 1);
      const float value = (showMax ? maxima : averages)[2 * timer];
      // Held to the full span at the reference: with 20 ms as reference and a span of 400, 5 ms
      // gives 100 pixels and 30 ms gives 400.
      const int32_t length = static_cast<int32_t>(std::min(value / reference, 1.0f) * span);
      if (length > 0)
        MicroProfileDrawBox(barsLeft, y - 3, barsLeft + length, y + 5,
                            kTableOpaque | tableTimerColour(timer));
    }
  }
  if (stacked) {
    const bool showMax = (preset.flags & 8u) != 0;
    const int32_t y = y0 + row * static_cast<int32_t>(n + 1);
    MicroProfileDrawText(12, y, kTableWhite, showMax ? "Max" : "Avg");
    MicroProfileDrawText(w - 286 - referenceLength * cw, y, kTableWhite, referenceText,
                         static_cast<uint32_t>(referenceLength));
    const float span = static_cast<float>(w - 280);
    // Kept as a float so that fractions add up along the bar: segments of 10.6 start at 12, 22.6
    // and 33.2 instead of losing part of a pixel each time.
    float x = 12.0f;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t timer = timerOf(k);
      const float value = (showMax ? maxima : averages)[2 * timer];
      const float segment = value / reference * span;
      // Segments under one pixel are dropped and do not move x. Unlike the bars above, the sum is
      // not held to the reference.
      if (segment < 1.0f) continue;
      MicroProfileDrawBox(static_cast<int32_t>(x), y + 27, static_cast<int32_t>(x + segment),
                          y + 35, kTableOpaque | tableTimerColour(timer));
      x += segment;
    }
  }
}

// --- Printed table -----------------------------------------------------------------------

void MicroProfilePrintTimers() {
  // Prints the registered groups whether or not they are shown on screen. The values go through
  // the shared store, so this must not run while the table or the bars are being drawn.
  const MicroProfileState& s = *MicroProfileGetState();
  const uint64_t mask = s.registeredGroupMask.load(std::memory_order_relaxed);
  float* const* values = tableComputeValues(mask);
  printf("%11s, ", "Time");
  printf("%11s, ", "Average");
  printf("%11s, ", "Max");
  printf("%11s, ", "Min");
  printf("%11s, ", "Call Avg");
  printf("%9s, ", "Count");
  printf("%11s, ", "Excl");
  printf("%11s, ", "Avg Excl");
  // Headings of 11 characters match "%9.2fms", nine for the number and two for the unit.
  printf("%11s, \n", "Max Excl");
  // This function goes through gTableOrder itself instead of using the row walk, so it has to sort
  // first. That also means no limit by the screen's height.
  tableSortTimersByGroup();
  const AggregateState& a = MicroProfileAggregates();
  for (uint32_t g = 0; g < std::min(s.groupCount, kMaxGroups); ++g) {
    if ((mask & (uint64_t{1} << (g & 63))) == 0) continue;
    puts(s.groups[g].name);
    // There is no visibility test here, so placeholder timers are printed too.
    for (uint32_t k = gTableOrder.begin[g]; k < gTableOrder.begin[g + 1]; ++k) {
      const uint32_t t = gTableOrder.timers[k];
      printf("%9.2fms, ", values[kMicroProfileValueTime][2 * t]);
      printf("%9.2fms, ", values[kMicroProfileValueAverage][2 * t]);
      printf("%9.2fms, ", values[kMicroProfileValueMax][2 * t]);
      printf("%9.2fms, ", values[kMicroProfileValueMin][2 * t]);
      printf("%9.2fms, ", values[kMicroProfileValueCallAverage][2 * t]);
      printf("%9d, ", static_cast<int>(a.frameCount[t]));
      printf("%9.2fms, ", values[kMicroProfileValueExclusive][2 * t]);
      printf("%9.2fms, ", values[kMicroProfileValueExclusiveAverage][2 * t]);
      printf("%9.2fms, ", values[kMicroProfileValueExclusiveMax][2 * t]);
      // The name comes last because its length varies; puts also ends the line.
      puts(s.timers[t].name);
    }
  }
}
