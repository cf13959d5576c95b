// The on-screen profiler's views and the helpers they share. The main draw
// (ui.cc) calls the views in a fixed order; the views call each other
// through the functions declared here. Everything here runs inside
// MicroProfileDraw on the host's drawing thread, under the profiler mutex
// unless said otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "profiler/ui/ui_state.h"

struct MicroProfileThreadLog;

// --- Shared state and rules (ui.cc) -------------------------------------------------

// Whether the mouse is over the profiler's own controls: the capture
// controls' box, the menu bar (y below 9 in mode 5) or the frame strip
// (y below 59 otherwise), or, with `includeOpenMenu`, any open menu. Reads
// the raw position (click-through does not hide it).
bool MicroProfileIsMouseOverControls(bool includeOpenMenu);
// Takes the mouse for `owner` when nobody or `owner` holds it.
bool MicroProfileUiTryCapture(uint32_t owner);
// Zoom and pan of the detailed window and the per-mode scrolls; once a
// draw, before the view.
void MicroProfileHandleZoomAndPan();
// The main draw: views, menu bar, graph, bars, tooltips, easing.
void MicroProfileDrawUi(uint32_t width, uint32_t height);
// The groups the views show: every registered group with the all-groups
// flag, else the category-selected mask.
uint64_t MicroProfileShownGroupMask();
// Milliseconds per tick of the CPU clock, and of the clock a group's
// timers use (the GPU's for GPU groups).
float MicroProfileMsPerTickCpu();
float MicroProfileMsPerTickGpu();
float MicroProfileMsPerTickForGroup(uint32_t groupIndex);
// Whether any of the eight timer columns (bits 0-7 of the requested column
// flags) is enabled.
bool MicroProfileAnyTimerColumnEnabled();
// The context-switch hover the detailed view's track fills for its
// tooltip (thread ids -1 when none).
struct MicroProfileContextSwitchHover {
  int64_t threadBefore;
  int64_t threadAfter;
  uint32_t cpu;       // 255 when none
  int64_t beginTick;  // -1 when none is hovered
  int64_t endTick;
  int64_t threadId;  // the thread whose track holds the interval
};
MicroProfileContextSwitchHover& MicroProfileGetContextSwitchHover();
void MicroProfileResetContextSwitchHover();

// --- Drawing helpers (tooltips.cc) -------------------------------------------------
// Every view draws through these: they take signed pixels and keep the
// calls that reach the host inside the unsigned range, so that a box or
// text scrolled past the left or top edge is cut there instead of wrapping
// to the far right.

void MicroProfileDrawBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour0,
                         uint32_t colour1);
inline void MicroProfileDrawBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  MicroProfileDrawBox(x0, y0, x1, y1, colour, colour);
}
void MicroProfileDrawText(int32_t x, int32_t y, uint32_t colour, const char* text, uint32_t length);
void MicroProfileDrawText(int32_t x, int32_t y, uint32_t colour, const char* text);
void MicroProfileDrawLineStrip(uint32_t count, const float* points, uint32_t colour);
// A 2-point line.
void MicroProfileDrawLine2D(float x0, float y0, float x1, float y1, uint32_t colour);
// Flat: the colour twice. Otherwise a lighter first colour (channels
// halfway to max(R, G, B, 30)) and a darker second (halfway to
// min(R, G, B, 180)), both with the colour's alpha.
void MicroProfileDrawShadedBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour,
                               bool flat = false);
// A box (x, y) to (x + length * 6 + 2, y + 9), then the text at (x, y).
void MicroProfileDrawTextBox(int32_t x, int32_t y, uint32_t textColour, uint32_t boxColour,
                             const char* text, uint32_t length);
// "%.2f GiB", "%.2f MiB", "%.2f KiB" or "%llu B" into `out` (32 bytes).
void MicroProfileFormatBytes(uint64_t bytes, char (&out)[32]);

// --- Tooltip text lists (tooltips.cc) ----------------------------------------------

void MicroProfileStringListClear(MicroProfileStringList& list);
void MicroProfileStringListPush(MicroProfileStringList& list, const char* text);
void MicroProfileStringListAppendf(MicroProfileStringList& list, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void MicroProfileStringListAppendv(MicroProfileStringList& list, const char* format,
                                   va_list arguments);
void MicroProfileStringListCopy(MicroProfileStringList& destination,
                                const MicroProfileStringList& source);

// --- Tooltips and overlays (tooltips.cc) -------------------------------------------

struct MicroProfileTooltipSize {
  int32_t width;
  int32_t height;
};
MicroProfileTooltipSize MicroProfileMeasureTooltip(const char* const* list, uint32_t count,
                                                   bool withColours);
// A black box of label/value rows at (x, y), moved left or up to end at the
// screen's edge; `colours` (one per pair, may be null) adds a square per
// row.
void MicroProfileDrawTooltip(int32_t x, int32_t y, const char* const* list, uint32_t count,
                             uint32_t colour, const uint32_t* colours = nullptr);
// The hovered timer's tooltip at (x, y); a hovered duration of 0 leaves
// out the "Time:" row. A modifier left click of this draw locks it.
void MicroProfileDrawTimerTooltip(int32_t x, int32_t y, uint32_t timer,
                                  uint64_t hoveredDurationTicks);
// Rows of the hovered scope's meta counters and labels.
void MicroProfileAppendMetaCounters(MicroProfileStringList& list);
void MicroProfileAppendLabels(MicroProfileStringList& list);
// Copies `list` into the oldest locked slot, which becomes the newest.
void MicroProfileLockTooltip(const MicroProfileStringList& list, uint32_t colour);
// The locked tooltips along the bottom edge; a click on one removes it.
void MicroProfileDrawLockedTooltips();
// The hovered frame's tooltip (frame strip).
void MicroProfileDrawFrameTooltip(int32_t x, int32_t y, int32_t frame, int32_t frameNumber);
// The hovered context switch's tooltip.
void MicroProfileDrawContextSwitchTooltip(int32_t x, int32_t y);
// The help overlay for the current mode and the status panel.
void MicroProfileDrawHelpOverlay();
// The hover tooltip of the main draw: timer, else context switch, else
// frame.
void MicroProfileDrawHoverTooltip();

// --- Detailed view and search (detailed_view.cc) -----------------------------------

// Modes 2 (detailed) and 4: frame strip, and in mode 2 the timeline and the
// search bar.
void MicroProfileDrawFrameViews(uint32_t width, uint32_t height, bool detailed);
void MicroProfileDrawDetailedView(uint32_t width, uint32_t height, int32_t top,
                                  int32_t highlightedFrame);
struct MicroProfileFrameIndexRange {
  int32_t first;
  int32_t end;
};
MicroProfileFrameIndexRange MicroProfileFindFrameRange(int64_t beginTick, int64_t endTick,
                                                       int32_t threadLogIndex);
void MicroProfileZoomTo(int64_t beginTick, int64_t endTick, bool gpu);
void MicroProfileCenterViewAt(int64_t tick);
int64_t MicroProfileCpuTickToGpuTick(int64_t cpuTick, int64_t fallbackGpuTick);
bool MicroProfileSearchMatches(const char* name);
void MicroProfileSearchStep(int32_t direction);
// The search bar's keys in mode 2: true when the search took the key, with
// the entry point's result in `result`; false leaves the key to the caller.
bool MicroProfileSearchKeyInput(uint32_t flags, uint32_t key, bool* result);

// --- Frame strip and capture controls (frame_strip.cc) -----------------------------

void MicroProfileDrawFrameStrip(uint32_t width, int32_t y, int32_t highlightedFrame,
                                uint32_t closeWidth, uint32_t rightMargin, bool detailed);
void MicroProfileDrawCloseBox(int32_t rightX, int32_t width, int32_t y, int32_t height);

// --- Timer table, graph and custom-preset bars (timer_table.cc) --------------------

void MicroProfileDrawTimerTable(uint32_t width, uint32_t height);
// Puts timer `timerIndex` into a graph slot, or takes it out.
void MicroProfileToggleGraph(uint32_t timerIndex);
void MicroProfileClearGraphs();
// Whether the mouse is over the graph.
bool MicroProfileDrawGraph(uint32_t width, uint32_t height);
void MicroProfileDrawCustomPresetBars(uint32_t width, uint32_t height);
void MicroProfilePrintTimers();

// --- Counter, allocation-tree and flame-graph views (counter_view.cc) --------------

void MicroProfileDrawCounters(uint32_t width, uint32_t height);
void MicroProfileDrawMemoryView(uint32_t width, uint32_t height);
void MicroProfileDrawFlameGraph(uint32_t width, uint32_t height);

// --- Menus and presets (menus.cc, presets.cc) --------------------------------------

// The menu bar; the index of its "Help" menu.
int32_t MicroProfileDrawMenuBar(uint32_t width);
// The Options menu's rows (MicroProfileInitUi builds them once).
void MicroProfileBuildOptionRows(MicroProfileUiState& ui);
void MicroProfileDumpMenuClick(uint32_t item);
void MicroProfileSelectFlameGraph(uint32_t index);
// The message line: "%s: %s" with a detail, else "%s"; 3 seconds.
void MicroProfileShowMessage(const char* text, const char* detail);
void MicroProfileSavePreset(const char* name);
void MicroProfileLoadPreset(const char* name);
int32_t MicroProfileFindCustomPreset(const char* name);
int32_t MicroProfileGetCustomPreset(const char* name);
void MicroProfileCustomPresetBegin(const char* name, uint32_t capacity, uint32_t aggregateFrames,
                                   uint32_t flags, float referenceMs);
void MicroProfileCustomPresetAddTimer(const char* presetName, const char* groupName,
                                      const char* timerName);
void MicroProfileApplyCustomPreset(uint32_t index);
void MicroProfileEnableCustomPreset(const char* name);
void MicroProfileToggleCustomPreset(const char* name);
void MicroProfileDisableCustomPreset();
