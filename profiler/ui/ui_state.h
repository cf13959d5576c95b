// The on-screen profiler's own state: the drawing interface a host hands
// to every draw, the one UI record with everything the views keep between
// draws, and the small fixed records the menus, presets and tooltips use.
//
// The display mode, the column flags, the group selection, the
// aggregation, the reference time, the graph slots and the frame records
// stay in the profiler state (profiler/core); this record holds only what
// the drawing needs besides them.
#pragma once

#include <cstdint>

#include "base/runtime/allocation_stats.h"
#include "base/tasks/profiler.h"

struct MicroProfileThreadLog;

// What a host implements to receive the profiler's picture. Coordinates
// are pixels, origin top left, y downwards; colours are ARGB with alpha in
// the top byte. Text advances 6 pixels a character, rows are 9 apart. The
// profiler never keeps the interface beyond one MicroProfileDraw.
class MicroProfileDrawInterface {
 public:
  virtual ~MicroProfileDrawInterface() = default;
  // One run of single-byte characters (no terminator needed); the glyph
  // size is always 5 x 8.
  virtual void drawText(uint32_t x, uint32_t y, uint32_t colour, const char* text, uint32_t length,
                        uint32_t glyphWidth, uint32_t glyphHeight) = 0;
  // A filled rectangle [x0, x1) x [y0, y1); a flat box passes one colour
  // twice, a shaded box a lighter first and a darker second colour (a
  // vertical gradient).
  virtual void drawBox(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t colour0,
                       uint32_t colour1) = 0;
  // A connected strip of `count` points, x/y pairs.
  virtual void drawLines(uint32_t count, const float* points, uint32_t colour) = 0;
};

// Display modes (the Mode menu names them).
enum MicroProfileDisplayMode : uint32_t {
  kMicroProfileModeOff = 0,
  kMicroProfileModeTimers = 1,
  kMicroProfileModeDetailed = 2,
  kMicroProfileModeCounters = 3,
  kMicroProfileModeFrame = 4,
  kMicroProfileModeHidden = 5,
  kMicroProfileModeAllocations = 6,
  kMicroProfileModeFlameGraph = 7,
};
constexpr uint32_t kMicroProfileDisplayModes = 8;

// Fixed UI metrics.
constexpr uint32_t kMicroProfileCharWidth = 6;   // pixels a character advances
constexpr uint32_t kMicroProfileRowHeight = 9;   // pixels between text rows
constexpr uint32_t kMicroProfileGlyphWidth = 5;  // passed to drawText
constexpr uint32_t kMicroProfileGlyphHeight = 8;
constexpr int32_t kMicroProfileMenuBarHeight = 9;  // y below which the bar takes the mouse
constexpr int32_t kMicroProfileControlsTop = 59;   // the same with the frame strip under it

// Mouse owners: which control holds the mouse for the rest of a press.
enum MicroProfileMouseOwner : uint32_t {
  kMicroProfileOwnerNone = 0,
  kMicroProfileOwnerMenu = 1,
  kMicroProfileOwnerControls = 2,  // frame strip, search buttons, capture controls
  kMicroProfileOwnerDrag = 3,
};

// A tooltip's text list: label, value, label, value, ... in fixed storage.
// Entries point into the pool or at texts that outlive the list.
constexpr uint32_t kMicroProfileStringListEntries = 164;
constexpr uint32_t kMicroProfileStringListPool = 4096;
struct MicroProfileStringList {
  const char* entries[kMicroProfileStringListEntries];
  char pool[kMicroProfileStringListPool];
  char* poolPosition;
  uint32_t count;
};

// One row of the Groups menu: a category (kind 1) or a group (kind 0).
struct MicroProfileGroupMenuEntry {
  uint32_t kind;
  uint32_t category;
  uint32_t index;
  const char* name;
};
constexpr uint32_t kMicroProfileGroupMenuEntries = 66;

// A named timer set shown as bars (custom presets).
constexpr uint32_t kMicroProfileMaxCustomPresets = 8;
constexpr uint32_t kMicroProfileCustomTokenStore = 64;
struct MicroProfileCustomPreset {
  char name[64];   // at most 63 characters
  uint32_t flags;  // 1 per-timer bars, 2 bars of maxima, 4 stacked bar, 8 stacked maxima
  uint32_t aggregateFrames;
  uint32_t timerCount;
  uint32_t capacity;
  uint64_t groupMask;
  float referenceMs;
  MicroProfileTimerToken* tokens;  // its area of the token store
};

// One row of the Options menu: its text, its kind (0 reference, 1
// background alpha, 2 foreground alpha, 3 spike display, 255 a heading)
// and its index within the kind.
constexpr uint32_t kMicroProfileOptionRows = 23;
struct MicroProfileOptionItem {
  char text[32];
  uint8_t kind;
  uint8_t index;
};

constexpr uint32_t kMicroProfileLockedTooltips = 3;
constexpr uint32_t kMicroProfileSearchTextBytes = 64;  // 63 characters and the NUL
constexpr uint32_t kMicroProfileFrameHitMarks = 512;

// The UI record: one static instance, zeroed and set up by
// MicroProfileInitUi. Per-frame input (wheel, clicks, hovered items) lives
// one draw.
struct MicroProfileUiState {
  uint64_t hoveredScopeDuration;  // ticks, for the hovered scope's tooltip
  int32_t hoveredTimer;           // -1 none; reset at every draw
  int32_t hoveredFrame;           // frame-record index under the mouse, -1 none
  int32_t hoveredFrameNumber;     // its absolute number, for the tooltip
  uint32_t screenWidth;
  uint32_t screenHeight;
  int32_t scrollX[kMicroProfileDisplayModes];  // per mode; never above 0
  int32_t scrollY[kMicroProfileDisplayModes];  // per mode; never below 0
  float viewStartMs;                           // relative to the newest frame record's CPU begin
  float viewRangeMs;
  float targetViewStartMs;
  float targetViewRangeMs;
  float targetSearchScroll;
  uint32_t backgroundAlpha;  // alpha in the top byte, OR-ed into backgrounds
  uint32_t foregroundAlpha;  // OR-ed into timer boxes and graph lines
  uint8_t spikeDisplay;
  uint8_t memoryTrackingActive;
  float treeZoom;
  const ZVT::Memory::AllocationNode* hoveredTreeNode;
  const ZVT::Memory::AllocationNode* treeRoot;
  uint32_t treeMetric;  // 0 size, 1 count, 2 allocations, 3 frees, 4 total
  float flameZoom;
  int32_t flameProvider;
  uint64_t hoveredFlameNode;  // 0 none
  uint64_t flameRoot;         // -1 the provider's own root
  uint32_t rawMouseX;
  uint32_t rawMouseY;
  uint32_t mouseX;  // what the views use: 0, 0 while click-through is held
  uint32_t mouseY;
  int32_t pressX;
  int32_t pressY;
  int32_t wheelDelta;  // this frame's; cleared after each draw
  int32_t leftDown;
  int32_t rightDown;
  int32_t leftClick;  // this frame's clicks; cleared after each draw
  int32_t rightClick;
  int32_t modifierLeftClick;
  int32_t modifierRightClick;
  int32_t modifierHeld;
  int32_t clickThroughHeld;
  int32_t openMenu;  // -1 none
  int32_t inputConsumed;
  int32_t lastDragX;
  int32_t lastDragY;
  uint8_t leftWasDown;
  // The leave entry of the scope hovered in the previous draw: compared
  // with entries of this draw, never read through.
  const uint64_t* hoveredScopeEntry;
  uint64_t selectionBegin;  // ticks
  uint64_t selectionEnd;
  uint64_t gpuSelectionBegin;
  uint64_t gpuSelectionEnd;
  uint32_t hoveredRangeBegin;  // log positions of the hovered scope
  uint32_t hoveredRangeEnd;
  const MicroProfileThreadLog* hoveredRangeLog;
  uint32_t highlightColourA;
  uint32_t highlightColourB;
  int64_t syncCpuTick;  // a CPU tick and the GPU tick of the same moment
  int64_t syncGpuTick;
  MicroProfileStringList lockedTooltips[kMicroProfileLockedTooltips];
  uint32_t lockedTooltipColours[kMicroProfileLockedTooltips];
  int32_t lockedTooltipNewest;
  MicroProfileGroupMenuEntry groupMenu[kMicroProfileGroupMenuEntries];
  uint32_t groupMenuCount;
  int32_t activeCustomPreset;  // -1 none
  uint32_t customTokensUsed;
  uint32_t customPresetCount;
  MicroProfileCustomPreset customPresets[kMicroProfileMaxCustomPresets];
  MicroProfileTimerToken customTokenStore[kMicroProfileCustomTokenStore];
  MicroProfileOptionItem options[kMicroProfileOptionRows];
  int32_t counterValueWidth;  // pixels
  int32_t counterLimitWidth;
  uint32_t counterValueMax;  // characters, this draw's longest
  uint32_t counterLimitMax;
  uint32_t mouseOwner;  // MicroProfileMouseOwner
  uint8_t legacyHtmlDump;
  uint8_t captureControlsVisible;
  uint8_t recordingSeen;
  int32_t lastDumpSequence;
  uint64_t messageExpiry;         // profiler tick
  int32_t captureControlsBox[4];  // x0, y0, x1, y1
  char recordingPath[512];
  char message[640];
  uint8_t searchOpen;
  char searchText[kMicroProfileSearchTextBytes];
  uint32_t searchLength;
  uint64_t currentHitBegin;  // 48-bit ticks
  uint64_t currentHitEnd;
  uint8_t currentHitValid;
  uint32_t hitCount;
  uint8_t frameHitMarks[kMicroProfileFrameHitMarks];
  int32_t previousButtonBox[4];
  int32_t nextButtonBox[4];
  int32_t hitBox[4];
  uint8_t hitDrawn;
  uint8_t scrollToHit;
  uint8_t backspaceHeld;
  uint64_t backspaceRepeatTick;
};

// The record (static storage).
MicroProfileUiState& MicroProfileGetUiState();
// The drawing interface of the running draw; null between draws.
MicroProfileDrawInterface* MicroProfileGetDrawInterface();
// Test support: a test that calls a view directly installs its drawing
// interface for the calls (null afterwards).
void MicroProfileSetDrawInterfaceForTest(MicroProfileDrawInterface* draw);
// Zeroes and sets up the record on its first call (menus' option rows
// included); later calls do nothing.
void MicroProfileInitUi();
// Whether the record has been set up.
bool MicroProfileIsUiInitialised();
