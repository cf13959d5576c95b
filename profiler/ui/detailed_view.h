// The detailed view: a timeline of the recent frames, one block of rows per
// thread log, each timer scope a box from its enter to its leave tick at
// the row of its nesting depth; above it the frame strip (frame_strip.h)
// and, with FFlag MicroprofilerDetailedSearch, a search bar that finds
// scopes by name in the whole kept history. The entry points are declared
// in ui_views.h; this header names the colours and layout the tests compare
// with, and the context-switch display the view reads.
#pragma once

#include <cstdint>

#include "profiler/core/frame_flip.h"
#include "profiler/ui/ui_views.h"

// Layout.
constexpr int32_t kMicroProfileDetailedTop = 59;        // the timeline starts below the strip
constexpr int32_t kMicroProfileStripTop = 9;            // the frame strip's top
constexpr int32_t kMicroProfileStripHeight = 50;        // and its height
constexpr uint32_t kMicroProfileStripFrames = 508;      // bars the strip shows
constexpr uint32_t kMicroProfileStripRightMargin = 50;  // the close box's room
constexpr int32_t kMicroProfileScopeRowHeight = 12;     // one nesting level
constexpr uint32_t kMicroProfileScopeStackDepth = 32;   // deeper scopes are skipped
constexpr uint32_t kMicroProfileSearchFrames = 508;     // frames the search covers

// Colours.
constexpr uint32_t kMicroProfileFrameSeparator = 0xbbbbbb;  // | foreground alpha
constexpr uint32_t kMicroProfileGridEven = 0x474747;        // | background alpha
constexpr uint32_t kMicroProfileGridOdd = 0x313131;
constexpr uint32_t kMicroProfileGridLabel = 0x808080;  // | foreground alpha
constexpr uint32_t kMicroProfileThreadHeaderBox = 0x88777777;
constexpr uint32_t kMicroProfileSearchBox = 0xdd313131;
constexpr uint32_t kMicroProfileSearchText = 0xffffff00;
constexpr uint32_t kMicroProfileSearchButton = 0xff474747;
constexpr uint32_t kMicroProfileSearchButtonHover = 0xff888888;
constexpr uint32_t kMicroProfileSearchMiss = 0x202020;  // a non-matching scope, alpha kept
constexpr uint32_t kMicroProfileHitMarker = 0xffffff00;
constexpr uint32_t kMicroProfileCpuBand = 0x20009900;
constexpr uint32_t kMicroProfileCpuBandEdge = 0x64009900;
constexpr uint32_t kMicroProfileGpuBand = 0x20996600;
constexpr uint32_t kMicroProfileGpuBandEdge = 0x64996600;
constexpr uint32_t kMicroProfileBandLabelBox = 0x33000000;

// The 16 colours of the context-switch track, by CPU number mod 16.
extern const uint32_t kMicroProfileCpuColours[16];

// The context-switch display switch and its two listing options (zero at
// start; nothing in this system sets them, they have no menu row), and the
// context-switch records a platform layer may hand the view (this platform
// records none: MicroProfileContextSwitchRange reports an empty range).
struct MicroProfileContextSwitchDisplay {
  uint8_t on;
  uint8_t otherThreads;
  uint8_t allThreads;
  const MicroProfileContextSwitch* records;  // oldest first; null for none
  uint32_t recordCount;
};
MicroProfileContextSwitchDisplay& MicroProfileGetContextSwitchDisplay();

// "%04x: %s" (thread id, name) on a box (10, y) to (n * 6 + 12, y + 9).
void MicroProfileDrawThreadHeader(int32_t y, uint64_t threadId, const char* name);
// The intervals during which `threadId` ran, from `count` context-switch
// records, as a 7-pixel track at y; the hovered one fills the
// context-switch hover (ui_views.h).
void MicroProfileDrawContextSwitchTrack(int32_t y, uint64_t threadId,
                                        const MicroProfileContextSwitch* records, uint32_t count,
                                        int32_t top);

// The rank (1-based) of the current search hit among all hits, ordered by
// enter tick then leave tick; 0 when there is no valid current hit.
uint32_t MicroProfileSearchHitRank();
// The text a scope shows: the timer name, or for a '$' placeholder the
// label logged right after its enter ("*label" when the name ends in
// "Overflow"). `next` is the entry after the enter, or null when there is
// none.
const char* MicroProfileScopeShownName(uint32_t timerIndex, const uint64_t* next,
                                       char (&buffer)[264]);
