// The timer table (display mode 1), the five graph slots and their graph in
// the bottom-right corner, the bars of an active custom preset in the
// bottom-left corner, and the same per-timer figures printed to standard
// output. The view functions the main draw calls are declared in
// ui_views.h; this header adds the pieces the views share and the tests
// reach.
#pragma once

#include <cstdint>

#include "profiler/ui/ui_views.h"

// Colours.
constexpr uint32_t kMicroProfileRowEven = 0x474747;
constexpr uint32_t kMicroProfileRowOdd = 0x313131;
constexpr uint32_t kMicroProfileRowHover = 0x2c2c2c;  // added while the mouse is on the row
constexpr uint32_t kMicroProfileSeparator = 0x777777;
constexpr uint32_t kMicroProfileHeaderBox = 0xff313131;
constexpr uint32_t kMicroProfileGraphBox = 0x88474747;
constexpr uint32_t kMicroProfileGraphReference = 0xffdd4444;
constexpr uint32_t kMicroProfileGraphGuide = 0xff474747;
constexpr uint32_t kMicroProfileGraphViewOutline = 0x7733bb44;
constexpr uint32_t kMicroProfileBarsBox = 0x88474747;

// Table geometry.
constexpr int32_t kMicroProfileGraphSize = 256;        // the graph is a square in the corner
constexpr int32_t kMicroProfileTimeColumnWidth = 141;  // what a time column takes
constexpr int32_t kMicroProfileCountColumnWidth = 35;

// The eight per-timer figures, each an array of (value in ms, value over
// the reference time, at most 1) pairs indexed by timer: time in the last
// frame, average per frame, maximum, minimum (0 when none was recorded),
// average per call, exclusive time, exclusive average, exclusive maximum.
enum MicroProfileTimerValue : uint32_t {
  kMicroProfileValueTime = 0,
  kMicroProfileValueAverage = 1,
  kMicroProfileValueMax = 2,
  kMicroProfileValueMin = 3,
  kMicroProfileValueCallAverage = 4,
  kMicroProfileValueExclusive = 5,
  kMicroProfileValueExclusiveAverage = 6,
  kMicroProfileValueExclusiveMax = 7,
};
constexpr uint32_t kMicroProfileTimerValueArrays = 8;

// Fills the eight arrays (each 2 x the timer count floats) for the timers
// of the groups in `groupMask`; timers of other groups read 0.
void MicroProfileComputeTimerValues(float* const values[kMicroProfileTimerValueArrays],
                                    uint64_t groupMask);

// A cell of a table column: (timer, row index counted from the header row
// 0, column x, row y, data).
using MicroProfileTimerCellFunction = void (*)(uint32_t timer, uint32_t row, int32_t x, int32_t y,
                                               void* data);
// Walks the rows of the shown groups from y + 10: per group (bit order) a
// group row, then a row per timer of it that is no placeholder, each 9
// pixels; calls `cell` for the timer rows at y >= 0 and stops at the first
// row that would start below the screen.
void MicroProfileForEachVisibleTimer(int32_t x, int32_t y, MicroProfileTimerCellFunction cell,
                                     void* data);

// A header: a box (x - 8, y + 10) to (x + width + 5, y + 19) and the text
// white at (x, y + 10).
void MicroProfileDrawColumnHeader(int32_t x, int32_t width, const char* text, int32_t y);
// A column of one figure: "%5.2f" and a bar of the ratio, or with
// `compare` (spike display) the factor over it and no bar. Returns 141.
int32_t MicroProfileDrawTimeColumn(int32_t x, int32_t y, const float* values, const char* header,
                                   int32_t height, const float* compare);
// Calls of each timer in the last frame. Returns 35.
int32_t MicroProfileDrawCountColumn(int32_t x, int32_t y, const char* header);
// A meta counter's per-frame average (floats) or counts (u64) per timer,
// right-aligned; they return their width, 6 x max(header length, 6) + 5.
int32_t MicroProfileDrawMetaAverageColumn(int32_t x, int32_t y, const float* values,
                                          const char* header, int32_t height);
int32_t MicroProfileDrawMetaCountColumn(int32_t x, int32_t y, const uint64_t* values,
                                        const char* header, int32_t height);
// The names, ">" for a graphed timer, and the hovered timer.
void MicroProfileDrawTimerNameColumn(int32_t x, int32_t y, int32_t longestName);
