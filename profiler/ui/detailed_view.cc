/*
 * Draws the profiler's detailed timeline and runs its scope search. A draw begins in
 * MicroProfileDrawFrameViews, which updates the search, finds the frame under the mouse in the
 * strip, draws the timeline when asked, then the strip and the search bar. The timeline walks the
 * part of a thread log's ring that falls in the window, pairs enters with leaves and places them
 * with a CPU or GPU clock that counts milliseconds from the newest frame's begin. Hover, selection
 * and hit state stay in the UI record and gDetailedCarry, so a scope hovered in one draw is
 * highlighted in the next.
 */
#include "profiler/ui/detailed_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/flags/fast_flags.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/ui/ui.h"

ZVT_DECLARE_FFLAG(MicroprofilerDetailedSearch)
ZVT_DECLARE_DFFLAG(KzUiFrameAbsIdOne)

using ZVT::Profiler::Core::FrameRecord;
using ZVT::Profiler::Core::FrameState;
using ZVT::Profiler::Core::kEntryTypeEnter;
using ZVT::Profiler::Core::kEntryTypeGpuTimestamp;
using ZVT::Profiler::Core::kEntryTypeLabel;
using ZVT::Profiler::Core::kEntryTypeLabelLiteral;
using ZVT::Profiler::Core::kEntryTypeLeave;
using ZVT::Profiler::Core::kMaxFrames;
using ZVT::Profiler::Core::kMaxThreadLogs;
using ZVT::Profiler::Core::kMaxTimers;
using ZVT::Profiler::Core::logEntryIndex;
using ZVT::Profiler::Core::logEntryPayload;
using ZVT::Profiler::Core::logEntryType;
using ZVT::Profiler::Core::MicroProfileFrames;
using ZVT::Profiler::Core::MicroProfileTickDelta48;
using ZVT::Profiler::Core::MicroProfileWidenTick;

// Indexed by the CPU number modulo 16, so CPU 17 shares the colour of CPU 1. The entries hold no
// alpha; the context switch track ORs it in.
const uint32_t kMicroProfileCpuColours[16] = {
    0x63607b, 0x755e2b, 0x326a55, 0x523135, 0x904f42, 0x87536b, 0x346875, 0x5e6046,
    0x35404c, 0x224038, 0x413d1e, 0x5e3a26, 0x5d6161, 0x4c6234, 0x7d564f, 0x5c4352,
};

namespace {

using DetailedLock = std::lock_guard<TVQ::RecursiveMutex>;

MicroProfileContextSwitchDisplay gDetailedContextSwitchDisplay;

// What the view carries from one draw to the next besides the UI record:
// the pulse of the highlight, the timer and the CPU hovered last time.
struct DetailedCarry {
  // Steps of 10 from 155 keep this on values ending in 5, so the pulse runs between 95 and 245 and
  // always fits a byte.
  int32_t intensity = 155;
  bool rising = true;
  int32_t hoveredTimer = -1;
  // Kept apart from hoveredCpuNow so that all tracks of one draw compare against the same CPU,
  // whichever track the mouse is on.
  int32_t hoveredCpu = -1;     // the previous draw's
  int32_t hoveredCpuNow = -1;  // this draw's so far
};
DetailedCarry gDetailedCarry;

bool detailedSearchFlagOn() { return FFlag::MicroprofilerDetailedSearch.get(); }
uint32_t detailedDisplayMode() {
  return MicroProfileGetState()->displayMode.load(std::memory_order_relaxed);
}
// An open bar with no text does not count as a search, so nothing is dimmed until the first
// character arrives.
bool detailedSearchActive(const MicroProfileUiState& ui) {
  return detailedSearchFlagOn() && ui.searchOpen != 0 && ui.searchLength > 0;
}

// The remainder of a negative number is negative in C++, hence the second modulo: index -1 becomes
// kMaxFrames - 1. Callers can therefore step back from the newest frame without checking for the
// wrap.
uint32_t detailedRing(int64_t index) {
  return static_cast<uint32_t>(((index % kMaxFrames) + kMaxFrames) % kMaxFrames);
}

// Pixels come from doubles that can lie far off screen (a scope seconds
// away in a window of microseconds): they are bounded before they become
// integers.
int32_t detailedPixel(double value) {
  // Written as a negated comparison so that NaN is caught here too; converting it to an integer
  // would be undefined.
  if (!(value > -1.0e9)) return -1000000000;
  // The bound lies well inside the int32_t range, which leaves room for the small offsets callers
  // add to a pixel.
  if (value > 1.0e9) return 1000000000;
  return static_cast<int32_t>(value);
}

// One clock's view of the window: ticks to milliseconds from the origin and
// to pixels.
struct DetailedClock {
  int64_t origin = 0;  // the newest frame's begin on this clock
  // Zero when the clock's rate is unknown; tickOfMs divides by it and so needs a known rate.
  double msPerTick = 0;
  double startMs = 0;
  double rangeMs = 1;
  double width = 1;

  double msOf(int64_t tick) const { return static_cast<double>(tick - origin) * msPerTick; }
  // With startMs 10, rangeMs 20 and width 1000, a tick 15 ms after the origin lands at (15 - 10) *
  // 1000 / 20 = pixel 250.
  double xOf(int64_t tick) const { return (msOf(tick) - startMs) * width / rangeMs; }
  // The inverse of msOf, rounded to the nearest tick. Milliseconds before the origin are negative
  // and give ticks below it.
  int64_t tickOfMs(double ms) const {
    return origin + static_cast<int64_t>(std::llround(ms / msPerTick));
  }
  // A 48-bit log tick as a full tick near the origin.
  int64_t widen(uint64_t tick48) const {
    return static_cast<int64_t>(MicroProfileWidenTick(tick48, static_cast<uint64_t>(origin)));
  }
};

// A rate of 0 gives 0 instead of a division by zero; 1,000,000 ticks a second give 0.001 ms a
// tick.
double detailedMsPerTick(uint64_t ticksPerSecond) {
  return ticksPerSecond != 0 ? 1000.0 / static_cast<double>(ticksPerSecond) : 0.0;
}

// The view start is relative to the newest frame's begin, so the same viewStartMs means a later
// moment once another frame becomes current. Clocks are built for each use and not kept, because
// the origin moves.
DetailedClock detailedCpuClock(const MicroProfileUiState& ui, uint32_t width) {
  const FrameState& frames = MicroProfileFrames();
  DetailedClock clock;
  clock.origin =
      static_cast<int64_t>(frames.frames[frames.current.load(std::memory_order_relaxed)].startTick);
  clock.msPerTick = detailedMsPerTick(MicroProfileTicksPerSecondCpu());
  clock.startMs = ui.viewStartMs;
  // xOf divides by the range, so an empty or negative one is replaced by a tiny positive value.
  clock.rangeMs = ui.viewRangeMs > 0 ? ui.viewRangeMs : 1e-4;
  clock.width = static_cast<double>(width);
  return clock;
}

DetailedClock detailedGpuClock(const MicroProfileUiState& ui, uint32_t width) {
  const FrameState& frames = MicroProfileFrames();
  const FrameRecord& newest = frames.frames[frames.current.load(std::memory_order_relaxed)];
  DetailedClock clock = detailedCpuClock(ui, width);
  // The newest frame's CPU begin is translated to the GPU clock and becomes the origin there. Both
  // clocks then share one millisecond axis, and the window fields copied from the CPU clock hold
  // for GPU scopes as well. The frame's own GPU tick serves until a sync pair exists.
  clock.origin = MicroProfileCpuTickToGpuTick(static_cast<int64_t>(newest.startTick),
                                              static_cast<int64_t>(newest.gpuTick));
  clock.msPerTick = detailedMsPerTick(MicroProfileTicksPerSecondGpu());
  return clock;
}

// A scope found by the walk: its enter and leave positions and entries and
// its depth (the stack size after the pop).
struct DetailedScope {
  uint32_t enterPosition;
  uint32_t leavePosition;
  uint32_t depth;
  uint32_t timer;
  // These point into the live ring and are not copies. The address of the leave entry also
  // identifies the scope from one draw to the next.
  const uint64_t* enter;
  const uint64_t* leave;
  const uint64_t* next;  // the entry after the enter, null when the range ends there
};

// Walks positions [begin, end) of a log's ring in its linear pieces,
// matching enters and leaves on a 32-deep stack; deeper enters are only
// counted, so their leaves do not unbalance the levels above. `visit`
// returns false to stop.
template <typename Visit>
void detailedWalkScopes(const uint64_t* ring, uint32_t capacity, uint32_t begin, uint32_t end,
                        Visit&& visit) {
  // Both positions must lie inside the ring, and the entry at end is not part of the range; equal
  // positions are an empty range to the callers.
  if (ring == nullptr || capacity == 0 || begin >= capacity || end >= capacity) return;
  MicroProfileRange ranges[2];
  // The end is passed before the begin here. A range that wraps comes back in two pieces, and the
  // stack below lives outside the loop over them, so a scope that straddles the end of the ring is
  // still matched.
  const uint32_t pieces = MicroProfileSplitRange(end, begin, ranges, capacity);
  uint32_t stack[kMicroProfileScopeStackDepth];
  uint32_t depth = 0;
  uint32_t skipped = 0;
  for (uint32_t piece = 0; piece < pieces; ++piece) {
    for (uint32_t i = ranges[piece].begin; i < ranges[piece].end; ++i) {
      const uint64_t entry = ring[i];
      const uint64_t type = logEntryType(entry);
      if (type == kEntryTypeEnter) {
        if (depth < kMicroProfileScopeStackDepth) {
          stack[depth++] = i;
        } else {
          ++skipped;
        }
        continue;
      }
      if (type != kEntryTypeLeave) continue;
      // Skipped enters are the innermost ones, so their leaves come first. With 34 nested enters,
      // 32 are stacked and 2 counted; the first two leaves only lower the count, and the third
      // pops the 32nd enter.
      if (skipped > 0) {
        --skipped;
        continue;
      }
      // A leave with no enter on the stack belongs to a scope entered before the range, and it is
      // dropped.
      if (depth == 0) continue;
      // A scope is reported at its leave, so inner scopes reach visit before the ones around them.
      // Enters still open at the end of the range are not reported.
      const uint32_t enterPosition = stack[--depth];
      const uint32_t field = logEntryIndex(ring[enterPosition]);
      // The index in an entry is one-based and 0 means no timer, so field - 1 stays a valid index
      // into the timer table. When the two entries name different timers the pair is dropped, but
      // the enter stays popped.
      if (field != logEntryIndex(entry) || field == 0 || field > kMaxTimers) continue;
      // The label that may follow an enter can sit at the start of the ring when the enter holds
      // its last slot.
      const uint32_t nextPosition = enterPosition + 1 == capacity ? 0 : enterPosition + 1;
      const DetailedScope scope{enterPosition,
                                i,
                                depth,
                                field - 1,
                                &ring[enterPosition],
                                &ring[i],
                                nextPosition != end ? &ring[nextPosition] : nullptr};
      if (!visit(scope)) return;
    }
  }
}

bool detailedGroupShown(uint64_t shownMask, uint32_t timer) {
  const uint32_t group = MicroProfileGetState()->timerToGroup[timer];
  // Shifting a 64-bit mask by 64 or more is undefined, so the group is tested first; such a group
  // counts as hidden.
  return group < 64 && ((shownMask >> group) & 1) != 0;
}

struct DetailedHit {
  int64_t begin;
  int64_t end;
  // Orders by begin and then by end, so a parent and a child that start on the same tick are still
  // two distinct steps of the search, the shorter first.
  bool operator<(const DetailedHit& other) const {
    return begin != other.begin ? begin < other.begin : end < other.end;
  }
  bool operator==(const DetailedHit& other) const {
    return begin == other.begin && end == other.end;
  }
};

// Every matching scope of the kept history on the CPU logs, as full ticks
// near the CPU origin. The caller holds the profiler mutex.
template <typename OnHit>
void detailedForEachSearchHit(const DetailedClock& cpu, OnHit&& onHit) {
  const FrameState& frames = MicroProfileFrames();
  const uint32_t newest = frames.current.load(std::memory_order_relaxed);
  // Five slots past the newest in the ring is the frame kMaxFrames - 5 behind it, the oldest one
  // searched. The slots between the two are left out.
  const FrameRecord& first = frames.frames[detailedRing(int64_t{newest} + 5)];
  const uint64_t shown = MicroProfileShownGroupMask();
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  char nameBuffer[264];
  for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    // Hits are kept as CPU ticks, so GPU logs do not take part; their scopes can still match by
    // name when drawn.
    if (log == nullptr || log->isGpuLog != 0) continue;
    const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
    // The put position is read once, which gives the walk a fixed end for this log.
    const uint32_t put = log->put.load(std::memory_order_acquire);
    detailedWalkScopes(
        ring, log->capacity, first.logPositions[slot], put, [&](const DetailedScope& scope) {
          if (!detailedGroupShown(shown, scope.timer)) return true;
          // The search looks at the name as it is displayed, so a scope shown by its label is
          // found by the label's text.
          const char* name = MicroProfileScopeShownName(scope.timer, scope.next, nameBuffer);
          if (!MicroProfileSearchMatches(name)) return true;
          onHit(DetailedHit{cpu.widen(logEntryPayload(*scope.enter)),
                            cpu.widen(logEntryPayload(*scope.leave))});
          return true;
        });
  }
}

// The current hit is stored as 48-bit log ticks and widened again on each use, because the origin
// it is widened against moves with the newest frame.
DetailedHit detailedCurrentHit(const MicroProfileUiState& ui, const DetailedClock& cpu) {
  return DetailedHit{cpu.widen(ui.currentHitBegin), cpu.widen(ui.currentHitEnd)};
}

// Clears the hit count and the frame marks and counts and marks again;
// returns the current hit's rank (0 without one) from the same walk.
uint32_t detailedCountHits(MicroProfileUiState& ui, const DetailedClock& cpu) {
  ui.hitCount = 0;
  std::memset(ui.frameHitMarks, 0, sizeof ui.frameHitMarks);
  // An empty text matches every name in MicroProfileSearchMatches, so without this return each
  // shown scope would be counted as a hit.
  if (ui.searchLength == 0) return 0;
  const FrameState& frames = MicroProfileFrames();
  const uint32_t newest = frames.current.load(std::memory_order_relaxed);
  const bool ranked = ui.currentHitValid != 0;
  const DetailedHit current = detailedCurrentHit(ui, cpu);
  uint32_t before = 0;
  int64_t begins[kMicroProfileSearchFrames];
  // The begins run from the oldest searched frame towards newer ones. They must stay in rising
  // order for the binary search below.
  for (uint32_t k = 0; k < kMicroProfileSearchFrames; ++k)
    begins[k] =
        static_cast<int64_t>(frames.frames[detailedRing(int64_t{newest} + 5 + k)].startTick);
  detailedForEachSearchHit(cpu, [&](const DetailedHit& hit) {
    ++ui.hitCount;
    if (ranked && hit < current) ++before;
    // upper_bound gives the first frame that begins after the hit, and the one before it contains
    // the hit's begin. With begins 100, 200 and 300, a hit at 250 yields index 2 and so frame 1; a
    // hit at exactly 200 also falls in frame 1.
    const int64_t* after = std::upper_bound(begins, begins + kMicroProfileSearchFrames, hit.begin);
    if (after == begins) return;  // before the first listed frame
    const int64_t k = (after - begins) - 1;
    ui.frameHitMarks[detailedRing(int64_t{newest} + 5 + k)] = 1;
  });
  // The rank is one-based: with two hits ordered before the current one it is 3. Identical hits
  // share a rank, since only strictly smaller ones are counted.
  return ranked ? before + 1 : 0;
}

uint64_t detailedSecondsToTicks(double seconds) {
  // At 1,000,000 ticks a second, 0.275 seconds become 275,000 ticks.
  return static_cast<uint64_t>(seconds * static_cast<double>(MicroProfileTicksPerSecondCpu()));
}

void detailedRemoveLastCharacter(MicroProfileUiState& ui) {
  if (ui.searchLength == 0) return;
  ui.searchText[--ui.searchLength] = 0;
  // The current hit was chosen for the longer text and may not be a hit by order any more, so the
  // next step starts from the window.
  ui.currentHitValid = 0;
}

// The text and its length are kept, so opening the bar again resumes the former search, but
// without a current hit. Clearing backspaceHeld stops a repeat whose key release the closed bar
// would not see.
void detailedCloseSearch(MicroProfileUiState& ui) {
  ui.searchOpen = 0;
  ui.hitCount = 0;
  ui.currentHitValid = 0;
  ui.backspaceHeld = 0;
}

// The right and bottom edges are exclusive, so boxes that touch do not both claim the mouse, and
// an all-zero box contains no point.
bool detailedMouseIn(const MicroProfileUiState& ui, int32_t x0, int32_t y0, int32_t x1,
                     int32_t y1) {
  const int32_t x = static_cast<int32_t>(ui.mouseX);
  const int32_t y = static_cast<int32_t>(ui.mouseY);
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// A button of the search bar: label centred 3 pixels in; true on a left
// click while hovered (the click is used up).
bool detailedSearchButton(MicroProfileUiState& ui, int32_t x, int32_t y, const char* label,
                          int32_t (&box)[4]) {
  const int32_t n = static_cast<int32_t>(strlen(label));
  box[0] = x;
  box[1] = y;
  // Characters are 6 pixels wide, with 3 pixels of padding on either side: a one-character label
  // gives a box 12 pixels wide.
  box[2] = x + n * 6 + 6;
  box[3] = y + 14;
  const bool hovered = detailedMouseIn(ui, box[0], box[1], box[2], box[3]);
  MicroProfileDrawBox(box[0], box[1], box[2], box[3],
                      hovered ? kMicroProfileSearchButtonHover : kMicroProfileSearchButton);
  MicroProfileDrawText(x + 3, y + 3, 0xffffffff, label);
  // The order matters: the mouse is captured only for a click on this button, so merely hovering
  // it does not take the capture.
  if (!hovered || ui.leftClick == 0 || !MicroProfileUiTryCapture(kMicroProfileOwnerControls))
    return false;
  // The click stays with the button: the scope under it is not graphed too.
  ui.leftClick = 0;
  return true;
}

void detailedDrawSearchBar(MicroProfileUiState& ui, uint32_t rank) {
  char text[80];
  int n = snprintf(text, sizeof text, "Search: %s_", ui.searchText);
  // snprintf returns the length the full text would have had, or a negative value on failure. The
  // clamp keeps the box width and the drawn length within the buffer.
  n = std::clamp(n, 0, 74);
  MicroProfileDrawBox(10, 63, n * 6 + 18, 79, kMicroProfileSearchBox);
  MicroProfileDrawText(14, 67, kMicroProfileSearchText, text, static_cast<uint32_t>(n));
  if (ui.searchLength == 0) {
    // The buttons are not drawn without a text, so the boxes of an earlier draw are cleared and
    // cannot be taken for live ones.
    std::memset(ui.previousButtonBox, 0, sizeof ui.previousButtonBox);
    std::memset(ui.nextButtonBox, 0, sizeof ui.nextButtonBox);
    return;
  }
  // A step here moves the hit the upkeep ranked: it is ranked again.
  if (detailedSearchButton(ui, 10, 81, "<", ui.previousButtonBox)) {
    MicroProfileSearchStep(-1);
    rank = MicroProfileSearchHitRank();
  }
  // Placed from the right edge of the previous button's box, which the call above has just filled
  // in; the two calls cannot be swapped.
  if (detailedSearchButton(ui, ui.previousButtonBox[2] + 4, 81, ">", ui.nextButtonBox)) {
    MicroProfileSearchStep(1);
    rank = MicroProfileSearchHitRank();
  }
  char status[64];
  // The count comes from the upkeep at the start of the draw. A step taken above changes only the
  // current hit and its rank, so the two numbers still belong together.
  if (ui.hitCount == 0) {
    snprintf(status, sizeof status, "no matches");
  } else if (ui.currentHitValid != 0) {
    snprintf(status, sizeof status, "%u / %u", rank, ui.hitCount);
  } else {
    snprintf(status, sizeof status, "%u found", ui.hitCount);
  }
  MicroProfileDrawText(ui.nextButtonBox[2] + 6, 84, 0xffffffff, status);
}

// The pulse: up by 10 to 245 or more, then down by 10 to 99 or less.
void detailedAdvancePulse(MicroProfileUiState& ui) {
  DetailedCarry& carry = gDetailedCarry;
  // A zeroed record (a fresh start) starts the pulse again.
  if (ui.highlightColourA == 0) carry = DetailedCarry{};
  // The direction flips on the draw that reaches a limit, and the new direction takes effect on
  // the following draw: 235, 245, 235 at the top and 105, 95, 105 at the bottom.
  if (carry.rising) {
    carry.intensity += 10;
    if (carry.intensity >= 245) carry.rising = false;
  } else {
    carry.intensity -= 10;
    if (carry.intensity <= 99) carry.rising = true;
  }
  const uint32_t a = static_cast<uint32_t>(carry.intensity) & 0xff;
  // The second colour is a quarter as strong: an intensity of 165 gives 41.
  const uint32_t b = a >> 2;
  // The byte is repeated in alpha and the three colour channels, so 165 becomes 0xa5a5a5a5. The
  // intensity never reaches 0, which is why a zero colour above can stand for a fresh record.
  ui.highlightColourA = a << 24 | a << 16 | a << 8 | a;
  ui.highlightColourB = b << 24 | b << 16 | b << 8 | b;
}

void detailedRefreshSyncPair(MicroProfileUiState& ui) {
  const FrameState& frames = MicroProfileFrames();
  const int64_t newestBegin =
      static_cast<int64_t>(frames.frames[frames.current.load(std::memory_order_relaxed)].startTick);
  // While collecting, the pair is left alone; it is renewed only when the timeline stands still.
  if (MicroProfileGetState()->collecting.load(std::memory_order_relaxed) != 0) return;
  // A pair taken at or after the newest frame's begin is recent enough, so a paused view asks for
  // one reference and then keeps it.
  if (ui.syncCpuTick >= newestBegin) return;
  int64_t cpu = 0;
  int64_t gpu = 0;
  // On failure the old pair stays in place, and the mapping goes on using it.
  if (!MicroProfileGpuTickReference(&cpu, &gpu)) return;
  ui.syncCpuTick = cpu;
  ui.syncGpuTick = gpu;
}

// One candidate is passed by reference through the blocks of a draw. A later match overwrites an
// earlier one, and the default of -1 and null means nothing is hovered.
struct DetailedHoverCandidate {
  int32_t timer = -1;
  uint64_t duration = 0;
  const uint64_t* entry = nullptr;
};

// The band of a selection or a highlighted frame: a translucent box with
// edges and its begin and end times beside it.
void detailedDrawBand(const DetailedClock& clock, int64_t begin, int64_t end, int32_t top,
                      uint32_t height, uint32_t fill, uint32_t edge, int32_t labelTop) {
  const int32_t x0 = detailedPixel(clock.xOf(begin));
  const int32_t x1 = detailedPixel(clock.xOf(end));
  const int32_t bottom = top + static_cast<int32_t>(height);
  MicroProfileDrawBox(x0, top, x1, bottom, fill);
  MicroProfileDrawBox(x0, top, x0 + 1, bottom, edge);
  MicroProfileDrawBox(x1, top, x1 + 1, bottom, edge);
  char text[64];
  // The begin label ends at the band's left edge and the end label starts past its right edge, so
  // neither covers the band. For "12.34ms", 7 characters, the box reaches 7 * 6 + 2 = 44 pixels to
  // the left.
  const int n0 = std::max(snprintf(text, sizeof text, "%.2fms", clock.msOf(begin)), 0);
  MicroProfileDrawBox(x0 - n0 * 6 - 2, labelTop, x0, labelTop + 10, kMicroProfileBandLabelBox);
  MicroProfileDrawText(x0 - n0 * 6 - 1, labelTop + 1, 0xffffffff, text, static_cast<uint32_t>(n0));
  const int n1 = std::max(snprintf(text, sizeof text, "%.2fms", clock.msOf(end)), 0);
  MicroProfileDrawBox(x1 + 1, labelTop, x1 + n1 * 6 + 4, labelTop + 10, kMicroProfileBandLabelBox);
  MicroProfileDrawText(x1 + 2, labelTop + 1, 0xffffffff, text, static_cast<uint32_t>(n1));
}

// One thread log's block of rows; returns the y where the next block
// starts (y itself when the log has nothing in the window).
int32_t detailedDrawThread(MicroProfileUiState& ui, uint32_t slot, const MicroProfileThreadLog& log,
                           uint32_t width, uint32_t height, int32_t top, int32_t y,
                           const DetailedClock& cpuClock, DetailedHoverCandidate& candidate,
                           bool contextSwitches) {
  const bool gpu = log.isGpuLog != 0;
  // A GPU log's ticks run on another clock with its own rate and origin, so the ticks of this
  // block go through this one; cpuClock is then needed only for the send times.
  const DetailedClock clock = gpu ? detailedGpuClock(ui, width) : cpuClock;
  const uint64_t* ring = log.buffer.load(std::memory_order_acquire);
  const uint32_t capacity = log.capacity;
  if (ring == nullptr || capacity == 0) return y;

  const uint64_t rate = gpu ? MicroProfileTicksPerSecondGpu() : MicroProfileTicksPerSecondCpu();
  const int64_t windowBegin = clock.tickOfMs(clock.startMs);
  const int64_t windowEnd = clock.tickOfMs(clock.startMs + clock.rangeMs);
  // A twentieth of a second, 50,000 ticks at a rate of 1,000,000. Frames are sought this much
  // beyond both window edges, so scopes that cross an edge from a nearby frame are still met by
  // the walk.
  const int64_t margin = static_cast<int64_t>(rate / 20);
  const int64_t widenedEnd = windowEnd + margin;
  // Passing the slot makes the lookup use GPU begins for a GPU log and stop at frames whose
  // entries the ring no longer holds.
  const MicroProfileFrameIndexRange range =
      MicroProfileFindFrameRange(windowBegin - margin, widenedEnd, static_cast<int32_t>(slot));
  const FrameState& frames = MicroProfileFrames();
  const uint32_t newest = frames.current.load(std::memory_order_relaxed);
  const uint32_t begin = frames.frames[static_cast<uint32_t>(range.first)].logPositions[slot];
  // A frame record holds the position at which the frame began in this log, so an older end frame
  // bounds the walk by its begin. The newest frame has no successor to bound it, and the live put
  // position is used to include what it has logged so far.
  const uint32_t end = static_cast<uint32_t>(range.end) == newest
                           ? log.put.load(std::memory_order_acquire)
                           : frames.frames[static_cast<uint32_t>(range.end)].logPositions[slot];
  // A log without entries in the range takes no space and gets no header; the next block moves up
  // into its place.
  if (begin == end) return y;

  MicroProfileDrawThreadHeader(y + 3, log.threadId, log.name);
  if (contextSwitches) {
    // This platform keeps no records of its own; a platform layer may
    // have handed some to the display.
    const MicroProfileContextSwitchDisplay& display = gDetailedContextSwitchDisplay;
    MicroProfileDrawContextSwitchTrack(y + 15, log.threadId, display.records, display.recordCount,
                                       top);
  }
  const int32_t rowBase = y + (contextSwitches ? 11 : 15);

  const MicroProfileState& s = *MicroProfileGetState();
  const uint64_t shown = MicroProfileShownGroupMask();
  const bool search = detailedSearchActive(ui);
  const uint32_t foregroundAlpha = ui.foregroundAlpha >> 24;
  const int32_t screenWidth = static_cast<int32_t>(width);
  const int32_t screenHeight = static_cast<int32_t>(height);
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  // The last column in which a narrow scope was drawn, kept for each depth; -1 means none yet.
  int32_t columns[kMicroProfileScopeStackDepth];
  std::fill(std::begin(columns), std::end(columns), -1);
  uint32_t deepest = 0;
  char nameBuffer[264];

  // x = ticks from the origin * pixels a tick - pixels of the window's
  // start: one multiply a tick in the walk below, which touches every
  // scope of the window.
  const double pixelsPerTick = clock.msPerTick * clock.width / clock.rangeMs;
  const double startPixels = clock.startMs * clock.width / clock.rangeMs;
  auto xOf = [&](int64_t tick) {
    return static_cast<double>(tick - clock.origin) * pixelsPerTick - startPixels;
  };
  auto tickOfX = [&](double x) {
    // Rounding up gives the first whole tick at or past x, which makes the range of a column
    // half-open. With 0.1 pixel a tick and startPixels 500, column 100 covers offsets 5995 up to
    // but not including 6005.
    const double ticks = std::ceil((x + startPixels) / pixelsPerTick);
    // Far outside any ring's ticks (a window zoomed out without end): no
    // column is remembered.
    if (!(std::fabs(ticks) < 4.0e18)) return clock.origin;
    return clock.origin + static_cast<int64_t>(ticks);
  };
  // Zoomed out, most scopes are narrower than a pixel and fall into a
  // column already drawn at their depth: the ticks that column covers let
  // them be passed over without the pixel arithmetic (not while searching,
  // nor on the mouse's row, nor for the scope hovered last time).
  int64_t columnFirstTick[kMicroProfileScopeStackDepth] = {};
  // Both bounds start equal, an empty range, so the first scope at a depth is not passed over by
  // mistake.
  int64_t columnEndTick[kMicroProfileScopeStackDepth] = {};
  const bool mouseHovers = mouseY > top && ui.openMenu == -1;
  // Lengths below this many ticks make less than a pixel.
  const double pixelTicks = std::ceil(1.0 / pixelsPerTick);
  int64_t narrowBelow = pixelTicks < 4.0e18 ? static_cast<int64_t>(pixelTicks) : INT64_MAX;
  // Corrects a quotient that floating point pushed just over a whole number. A length that already
  // makes a full pixel is drawn as a box and must not be passed over as narrow.
  if (narrowBelow != INT64_MAX && static_cast<double>(narrowBelow - 1) * pixelsPerTick >= 1.0)
    --narrowBelow;
  const uint8_t* timerToGroup = s.timerToGroup;

  // Everything but the pass over a drawn column, kept out of the walk's
  // loop so that the loop stays small.
  auto drawScope = [&](const DetailedScope& scope, uint64_t enter48, uint64_t leave48,
                       int64_t enterTick, int64_t leaveTick, int32_t y0, int32_t y1, bool stop,
                       bool hoveredBefore) __attribute__((noinline)) {
    // The unrounded edges are kept beside the pixels, because the width test, the hover test and
    // the choice of a column need the fractions.
    const double fx0 = xOf(enterTick);
    const double fx1 = xOf(leaveTick);
    const int32_t x0 = detailedPixel(fx0);
    const int32_t x1 = detailedPixel(fx1);

    // The name is looked up only where it is needed: for the search, and
    // for a box wide enough to carry it.
    const char* name = nullptr;
    bool matches = true;
    bool currentHit = false;
    if (search) {
      name = MicroProfileScopeShownName(scope.timer, scope.next, nameBuffer);
      matches = MicroProfileSearchMatches(name);
      // Compared as raw 48-bit ticks, the form in which MicroProfileSearchStep stores the hit. GPU
      // scopes are excluded, since an equal number on the other clock would be chance.
      currentHit = matches && !gpu && ui.currentHitValid != 0 && enter48 == ui.currentHitBegin &&
                   leave48 == ui.currentHitEnd;
      if (currentHit) {
        // Recorded before the off-screen return below, so the marker can scroll to a hit whose row
        // lies outside the view.
        ui.hitBox[0] = x0;
        ui.hitBox[1] = y0;
        ui.hitBox[2] = x1;
        ui.hitBox[3] = y1;
        ui.hitDrawn = 1;
      }
    }

    if (hoveredBefore) {
      // The selection describes the scope found under the mouse in the previous draw. It too is
      // set before the off-screen test, and the bands at the end of the draw read it.
      if (!gpu) {
        ui.selectionBegin = static_cast<uint64_t>(enterTick);
        ui.selectionEnd = static_cast<uint64_t>(leaveTick);
      } else {
        ui.gpuSelectionBegin = static_cast<uint64_t>(enterTick);
        ui.gpuSelectionEnd = static_cast<uint64_t>(leaveTick);
        // Each GPU entry is followed by the CPU tick at which it was sent.
        const uint32_t enterNext =
            scope.enterPosition + 1 == capacity ? 0 : scope.enterPosition + 1;
        const uint32_t leaveNext =
            scope.leavePosition + 1 == capacity ? 0 : scope.leavePosition + 1;
        // The slot at end is outside the walked range, and the following entry may be of another
        // type. Unless both checks hold for enter and leave, only the GPU selection is set.
        if (enterNext != end && leaveNext != end &&
            logEntryType(ring[enterNext]) == kEntryTypeGpuTimestamp &&
            logEntryType(ring[leaveNext]) == kEntryTypeGpuTimestamp) {
          ui.selectionBegin =
              static_cast<uint64_t>(cpuClock.widen(logEntryPayload(ring[enterNext])));
          ui.selectionEnd = static_cast<uint64_t>(cpuClock.widen(logEntryPayload(ring[leaveNext])));
        }
      }
      ui.hoveredRangeBegin = scope.enterPosition;
      ui.hoveredRangeEnd = scope.leavePosition;
      ui.hoveredRangeLog = &log;
    }
    // Nothing below this line happens for an invisible scope, but the walk is still told whether
    // it may stop.
    if (x1 < 0 || x0 > screenWidth || y0 > screenHeight || y1 < 0) return !stop;

    const ZVT::Profiler::Core::TimerInfo& timer = s.timers[scope.timer];
    const uint32_t opacity = timer.flags;
    // timer.flags acts as an opacity from 0 to 255 that scales the foreground alpha, with 127
    // added to round to nearest. An opacity of 128 with a foreground alpha of 200 gives (25600 +
    // 127) / 255 = 100, and 255 leaves 200 unchanged.
    uint32_t colour = (timer.colour & 0xffffff) | ((opacity * foregroundAlpha + 127) / 255) << 24;
    // The scope hovered in the previous draw gets the strong pulse and other scopes of its timer
    // the weak one. Scopes that are not fully opaque keep their colour.
    if (opacity == 255 && ui.hoveredScopeEntry != nullptr) {
      if (hoveredBefore) {
        colour = ui.highlightColourA;
      } else if (static_cast<int32_t>(scope.timer) == gDetailedCarry.hoveredTimer) {
        colour = ui.highlightColourB;
      }
    }
    // Comes after the highlight and so overrides it: a miss keeps its alpha but takes the dim
    // colour, and the current hit turns white.
    if (search) {
      if (!matches) {
        colour = (colour & 0xff000000) | kMicroProfileSearchMiss;
      } else if (currentHit) {
        colour |= 0xffffff;
      }
    }

    // Half a pixel of slack on both sides lets scopes narrower than a pixel be hovered. Both row
    // edges are inclusive, so neighbouring rows share a line; there the parent wins, as it is
    // visited after its children.
    if (mouseY > top && mouseX >= fx0 - 0.5 && mouseX <= fx1 + 0.5 && mouseY >= y0 &&
        mouseY <= y1 && ui.openMenu == -1) {
      const int64_t duration = MicroProfileTickDelta48(enter48, leave48);
      candidate.timer = static_cast<int32_t>(scope.timer);
      candidate.duration = duration > 0 ? static_cast<uint64_t>(duration) : 0;
      // The address of the leave entry is what the next draw compares with to recognise the scope.
      candidate.entry = scope.leave;
    }

    if (fx1 - fx0 >= 1.0) {
      if (opacity == 255) {
        MicroProfileDrawShadedBox(x0, y0, x1, y1, colour | ui.foregroundAlpha);
        // Only the part right of the screen's left edge can carry text. From x0 = -100 to x1 = 50
        // that is 50 pixels, which leaves room for (50 - 5) / 6 = 7 characters; the minimum of 11
        // pixels leaves room for one.
        const int32_t visible = x1 - std::max(x0, 0);
        if (x1 - x0 >= 16 && visible >= 11) {
          if (name == nullptr)
            name = MicroProfileScopeShownName(scope.timer, scope.next, nameBuffer);
          const uint32_t cut = static_cast<uint32_t>((visible - 5) / 6);
          const uint32_t length = std::min(static_cast<uint32_t>(strlen(name)), cut);
          MicroProfileDrawText(std::max(x0, 0) + 1, y0 + 1, 0xffffffff, name, length);
        }
      } else {
        MicroProfileDrawBox(x0, y0, x1, y1, colour);
      }
    } else {
      // Rounded half up; the scope lies on screen, so the value is small.
      const double middle = (fx0 + fx1) / 2 + 0.5;
      int32_t column = static_cast<int32_t>(middle);
      // The cast truncates towards zero, so a negative value needs a step down: -0.3 becomes 0 and
      // then -1.
      if (column > middle) --column;
      // Scopes of one depth come in the order of their leaves, so remembering the last column is
      // enough to draw a crowded one just once.
      if (columns[scope.depth] != column) {
        columns[scope.depth] = column;
        // Records which ticks have their middle in this column; the walk below uses them to skip
        // further narrow scopes there.
        columnFirstTick[scope.depth] = tickOfX(column - 0.5);
        columnEndTick[scope.depth] = tickOfX(column + 0.5);
        MicroProfileDrawLine2D(static_cast<float>(column), static_cast<float>(y0) + 0.5f,
                               static_cast<float>(column), static_cast<float>(y1) + 0.5f, colour);
      }
    }
    return !stop;
  };

  detailedWalkScopes(ring, capacity, begin, end, [&](const DetailedScope& scope) {
    // Hidden groups are dropped before anything else, so they add neither rows nor height to the
    // block.
    const uint32_t group = timerToGroup[scope.timer];
    if (group >= 64 || ((shown >> group) & 1) == 0) return true;
    // Updated before any scope is passed over, so the height of the block does not depend on which
    // scopes were really drawn.
    deepest = std::max(deepest, scope.depth);
    const uint64_t enter48 = logEntryPayload(*scope.enter);
    const uint64_t leave48 = logEntryPayload(*scope.leave);
    const int64_t enterTick = clock.widen(enter48);
    const int64_t leaveTick = clock.widen(leave48);
    const int32_t y0 = rowBase + static_cast<int32_t>(scope.depth) * kMicroProfileScopeRowHeight;
    const int32_t y1 = y0 + kMicroProfileScopeRowHeight;
    // Later outermost scopes lie even further right, so the walk can end here. An inner scope must
    // not end it, because the scopes around it, which may reach into the window, are reported
    // after it.
    const bool stop = scope.depth == 0 && leaveTick > widenedEnd;
    const bool hoveredBefore = scope.leave == ui.hoveredScopeEntry;
    if (!search && !hoveredBefore && !(mouseHovers && mouseY >= y0 && mouseY <= y1)) {
      const int64_t length = leaveTick - enterTick;
      const int64_t middle = enterTick + length / 2;
      // Continuing the example of 0.1 pixel a tick: a scope from 5996 to 6002 is 6 ticks long,
      // below the 10 that make a pixel, and its middle 5999 lies in 5995 to 6005, so column 100
      // already shows it.
      if (length < narrowBelow && middle >= columnFirstTick[scope.depth] &&
          middle < columnEndTick[scope.depth]) {
        return !stop;
      }
    }
    return drawScope(scope, enter48, leave48, enterTick, leaveTick, y0, y1, stop, hoveredBefore);
  });
  // Measured from the top of the deepest row met, so the blocks below shift when deeper scopes
  // come into the window.
  return rowBase + static_cast<int32_t>(deepest) * kMicroProfileScopeRowHeight + 13;
}

// The hit marker: a yellow frame around the current hit and a downward
// triangle above it; scrolls the hit's row into view once when asked.
void detailedDrawHitMarker(MicroProfileUiState& ui, uint32_t width, uint32_t height, int32_t top) {
  // The request stays pending until a walk has met the hit, so it survives the draws in which the
  // view is still on its way there.
  if (ui.scrollToHit != 0 && ui.hitDrawn != 0) {
    ui.scrollToHit = 0;
    const int32_t centre = (ui.hitBox[1] + ui.hitBox[3]) / 2;
    if (centre < top || centre > static_cast<int32_t>(height)) {
      // Adding the present scroll turns the screen position into one that does not depend on it.
      // With centre 900, scroll 100, top 100 and height 700 the target is 900 + 100 - 400 = 600,
      // and at that scroll the row sits at 400, the middle.
      const int32_t target =
          centre + ui.scrollY[kMicroProfileModeDetailed] - (top + static_cast<int32_t>(height)) / 2;
      ui.targetSearchScroll = static_cast<float>(std::max(0, target));
    }
  }
  if (ui.hitDrawn == 0) return;
  const int32_t x0 = ui.hitBox[0];
  const int32_t y0 = ui.hitBox[1];
  // A hit narrower than a pixel still gets a frame with one pixel inside.
  const int32_t x1 = std::max(ui.hitBox[2], x0 + 1);
  const int32_t y1 = ui.hitBox[3];
  if (x1 < 0 || x0 > static_cast<int32_t>(width) || y1 < 0 || y0 > static_cast<int32_t>(height))
    return;
  MicroProfileDrawBox(x0 - 1, y0 - 1, x1 + 1, y0, kMicroProfileHitMarker);
  MicroProfileDrawBox(x0 - 1, y1, x1 + 1, y1 + 1, kMicroProfileHitMarker);
  MicroProfileDrawBox(x0 - 1, y0, x0, y1, kMicroProfileHitMarker);
  MicroProfileDrawBox(x1, y0, x1 + 1, y1, kMicroProfileHitMarker);
  const int32_t centre = (x0 + x1) / 2;
  // Ten rows, one pixel each: the first at y0 - 13 is 21 pixels wide, the last at y0 - 4 is 3
  // wide, so the tip points down at the hit.
  for (int32_t i = 10; i >= 1; --i) {
    const int32_t row = y0 - 13 + (10 - i);
    MicroProfileDrawBox(centre - i, row, centre + i + 1, row + 1, kMicroProfileHitMarker);
  }
}

}  // namespace

// Hands out the one shared object by reference, so what a caller writes into it is what the next
// draw reads.
MicroProfileContextSwitchDisplay& MicroProfileGetContextSwitchDisplay() {
  return gDetailedContextSwitchDisplay;
}

// --- Clocks, ranges and the window -----------------------------------------------------

int64_t MicroProfileCpuTickToGpuTick(int64_t cpuTick, int64_t fallbackGpuTick) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  // Two zeros mean that no reference pair has been stored yet.
  if (ui.syncCpuTick == 0 && ui.syncGpuTick == 0) return fallbackGpuTick;
  const double gpuRate = static_cast<double>(MicroProfileTicksPerSecondGpu());
  const double cpuRate = static_cast<double>(MicroProfileTicksPerSecondCpu());
  // The distance from the pair is scaled by the ratio of the rates. With the pair 1000 and 5000
  // and a GPU clock twice as fast, CPU tick 1300 becomes 5000 + 300 * 2 = 5600. Subtracting as
  // integers first keeps large tick values from losing precision in the double.
  return ui.syncGpuTick +
         static_cast<int64_t>(static_cast<double>(cpuTick - ui.syncCpuTick) * gpuRate / cpuRate);
}

MicroProfileFrameIndexRange MicroProfileFindFrameRange(int64_t beginTick, int64_t endTick,
                                                       int32_t threadLogIndex) {
  // The mutex is recursive, so a caller that already holds it can call this.
  const DetailedLock lock(MicroProfileGetMutex());
  const FrameState& frames = MicroProfileFrames();
  const uint32_t newest = frames.current.load(std::memory_order_relaxed);
  // An index outside the table, such as the -1 used for the frame separators, means no log: CPU
  // begins are compared and the ring is not checked.
  const MicroProfileThreadLog* log =
      threadLogIndex >= 0 && threadLogIndex < static_cast<int32_t>(kMaxThreadLogs)
          ? MicroProfileThreadLogs()[threadLogIndex]
          : nullptr;
  const bool gpu = log != nullptr && log->isGpuLog != 0;
  auto beginOf = [&](uint32_t index) {
    const FrameRecord& frame = frames.frames[index];
    return static_cast<int64_t>(gpu ? frame.gpuTick : frame.startTick);
  };
  uint32_t first = newest;
  // Walks back from the newest frame until one begins at or before beginTick. If none does, the
  // result starts at the oldest frame the walk accepted.
  for (uint32_t i = 0; i < 509; ++i) {
    const uint32_t index = detailedRing(int64_t{newest} - i);
    if (log != nullptr && i > 0 && log->capacity != 0) {
      // The ring has been written past this frame since: the newer one is
      // the oldest that still holds this thread's entries.
      const uint32_t capacity = log->capacity;
      const uint64_t start = frames.frames[index].logPositions[threadLogIndex];
      const uint64_t next = frames.frames[detailedRing(index + 1)].logPositions[threadLogIndex];
      const uint64_t put = log->put.load(std::memory_order_acquire);
      // Compares the entries written since the frame began with the frame's own entries, both
      // modulo the capacity. With capacity 100, start 10 and next 40, a put of 20 gives 10 < 30,
      // so the ring has come round into this frame; a put of 90 gives 80 and the frame is kept.
      // The newest frame is exempt, having no successor.
      if ((capacity + put - start) % capacity < (capacity + next - start) % capacity) break;
    }
    first = index;
    if (beginOf(index) <= beginTick) break;
  }
  // Moves forward to the first frame that begins at or after endTick, or to the newest. The end is
  // thus the frame whose begin closes the range, except when it is the newest.
  uint32_t last = first;
  while (last != newest && beginOf(last) < endTick) last = detailedRing(int64_t{last} + 1);
  return {static_cast<int32_t>(first), static_cast<int32_t>(last)};
}

// Sets only the target fields and leaves the present window alone. The ticks must belong to the
// clock that the gpu flag names.
void MicroProfileZoomTo(int64_t beginTick, int64_t endTick, bool gpu) {
  const DetailedLock lock(MicroProfileGetMutex());
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const DetailedClock clock =
      gpu ? detailedGpuClock(ui, ui.screenWidth) : detailedCpuClock(ui, ui.screenWidth);
  ui.targetViewStartMs = static_cast<float>(clock.msOf(beginTick));
  // The lower limit of 0.01 ms keeps a zoom onto a very short scope from asking for an empty
  // range.
  ui.targetViewRangeMs = std::max(
      0.01f, static_cast<float>(static_cast<double>(endTick - beginTick) * clock.msPerTick));
}

// Writes the view start and its target together, so the window jumps at once and is not drawn back
// towards an older target. The range stays as it is.
void MicroProfileCenterViewAt(int64_t tick) {
  const DetailedLock lock(MicroProfileGetMutex());
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const DetailedClock clock = detailedCpuClock(ui, ui.screenWidth);
  ui.viewStartMs = ui.targetViewStartMs =
      static_cast<float>(clock.msOf(tick) - static_cast<double>(ui.viewRangeMs) / 2);
}

// --- Search -----------------------------------------------------------------------------

bool MicroProfileSearchMatches(const char* name) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  // An empty search matches any name, a null one included; callers that must not count such
  // matches test the length first.
  if (ui.searchLength == 0 || ui.searchText[0] == 0) return true;
  if (name == nullptr || name[0] == 0) return false;
  const size_t needle = strnlen(ui.searchText, sizeof ui.searchText);
  const size_t haystack = strlen(name);
  if (needle > haystack) return false;
  for (size_t at = 0; at + needle <= haystack; ++at) {
    size_t i = 0;
    // Compares without regard to case at each possible start. The casts to unsigned char are
    // needed because tolower is undefined for negative values other than EOF.
    while (i < needle && std::tolower(static_cast<unsigned char>(name[at + i])) ==
                             std::tolower(static_cast<unsigned char>(ui.searchText[i]))) {
      ++i;
    }
    if (i == needle) return true;
  }
  return false;
}

// Returns a pointer to the timer's name, to the resolved label or to the caller's buffer. In the
// last case the text lasts only until the buffer is used again.
const char* MicroProfileScopeShownName(uint32_t timerIndex, const uint64_t* next,
                                       char (&buffer)[264]) {
  const ZVT::Profiler::Core::TimerInfo& timer = MicroProfileGetState()->timers[timerIndex];
  // Only names that begin with a dollar sign give way to a label, and only if the entry right
  // after the enter is one. In other cases the timer's own name is shown.
  if (timer.name[0] != '$' || next == nullptr) return timer.name;
  const uint64_t type = logEntryType(*next);
  if (type != kEntryTypeLabel && type != kEntryTypeLabelLiteral) return timer.name;
  const char* label = MicroProfileResolveLabel(static_cast<uint32_t>(type), logEntryPayload(*next));
  if (label == nullptr) return timer.name;
  const uint32_t length = std::min(timer.nameLength, ZVT::Profiler::Core::kNameMaxLength);
  // The length test keeps the comparison from reading in front of the name. A timer
  // "$LoadOverflow" with the label "mesh" is shown as "*mesh", cut to fit the buffer if need be.
  if (length >= 8 && std::memcmp(timer.name + length - 8, "Overflow", 8) == 0) {
    snprintf(buffer, sizeof buffer, "*%s", label);
    return buffer;
  }
  return label;
}

// Walks the history afresh to rank the current hit, for use after a step has moved it; returns 0
// without one. The hit count and the frame marks are not touched.
uint32_t MicroProfileSearchHitRank() {
  const DetailedLock lock(MicroProfileGetMutex());
  MicroProfileUiState& ui = MicroProfileGetUiState();
  if (ui.currentHitValid == 0) return 0;
  const DetailedClock cpu = detailedCpuClock(ui, ui.screenWidth);
  const DetailedHit current = detailedCurrentHit(ui, cpu);
  uint32_t before = 0;
  detailedForEachSearchHit(cpu, [&](const DetailedHit& hit) {
    if (hit < current) ++before;
  });
  return before + 1;
}

// Picks the hit to go to in a single walk, stores it and moves the view only if needed. A negative
// direction steps back, any other forward.
void MicroProfileSearchStep(int32_t direction) {
  const DetailedLock lock(MicroProfileGetMutex());
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const DetailedClock cpu = detailedCpuClock(ui, ui.screenWidth);
  const double windowStart = ui.viewStartMs;
  const double windowEnd = windowStart + ui.viewRangeMs;
  // Touching a window edge counts as visible.
  auto overlaps = [&](const DetailedHit& hit) {
    return cpu.msOf(hit.end) >= windowStart && cpu.msOf(hit.begin) <= windowEnd;
  };
  const bool haveCurrent = ui.currentHitValid != 0;
  const DetailedHit current = detailedCurrentHit(ui, cpu);
  const bool visible = haveCurrent && overlaps(current);

  struct Best {
    bool found = false;
    DetailedHit hit{};
  };
  Best earliest, latest, next, previous, firstEndingInView, lastBeginningInView;
  // Hits arrive log by log and not in time order across threads, so the candidates are kept as
  // running minimums and maximums. The strict comparisons with the current hit make one step pass
  // over hits with identical times.
  detailedForEachSearchHit(cpu, [&](const DetailedHit& hit) {
    if (!earliest.found || hit < earliest.hit) earliest = {true, hit};
    if (!latest.found || latest.hit < hit) latest = {true, hit};
    if (haveCurrent && current < hit && (!next.found || hit < next.hit)) next = {true, hit};
    if (haveCurrent && hit < current && (!previous.found || previous.hit < hit))
      previous = {true, hit};
    if (cpu.msOf(hit.end) >= windowStart &&
        (!firstEndingInView.found || hit < firstEndingInView.hit))
      firstEndingInView = {true, hit};
    if (cpu.msOf(hit.begin) <= windowEnd &&
        (!lastBeginningInView.found || lastBeginningInView.hit < hit))
      lastBeginningInView = {true, hit};
  });
  // With no hit left in the history the current one is dropped and the view stays where it is.
  if (!earliest.found) {
    ui.currentHitValid = 0;
    return;
  }
  DetailedHit chosen;
  // When the current hit is out of view, or there is none, the step starts from what the user
  // sees: forward to the first hit that ends at or after the window's start, back to the last that
  // begins at or before its end.
  if (!visible) {
    chosen = direction < 0 ? (lastBeginningInView.found ? lastBeginningInView.hit : earliest.hit)
                           : (firstEndingInView.found ? firstEndingInView.hit : latest.hit);
  } else {
    // Steps wrap around: forward from the last of three hits leads to the first, and back from the
    // first leads to the last.
    chosen = direction < 0 ? (previous.found ? previous.hit : latest.hit)
                           : (next.found ? next.hit : earliest.hit);
  }
  // Cut to 48 bits so that the values equal the payloads in the log, which drawScope compares them
  // with.
  ui.currentHitBegin = static_cast<uint64_t>(chosen.begin) & ZVT::Profiler::Core::kTickMask48;
  ui.currentHitEnd = static_cast<uint64_t>(chosen.end) & ZVT::Profiler::Core::kTickMask48;
  ui.currentHitValid = 1;
  // The view moves only for a hit outside the window. It is centred there with the range
  // unchanged, and only the target start is written.
  if (!overlaps(chosen)) {
    const double centre = (cpu.msOf(chosen.begin) + cpu.msOf(chosen.end)) / 2;
    ui.targetViewStartMs = static_cast<float>(centre - static_cast<double>(ui.viewRangeMs) / 2);
  }
  // The row is not known until the hit is drawn, so the vertical scroll is left to
  // detailedDrawHitMarker.
  ui.scrollToHit = 1;
}

// Returns true when the search has used the key; result is written only in that case.
bool MicroProfileSearchKeyInput(uint32_t flags, uint32_t key, bool* result) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const bool down = (flags & kMicroProfileKeyDown) != 0;
  // Tested before the check for an open bar, since the same shortcut both opens and closes it.
  if (down && (flags & kMicroProfileKeyClickThrough) != 0 && key == 'f') {
    if (ui.searchOpen != 0) {
      detailedCloseSearch(ui);
    } else {
      ui.searchOpen = 1;
    }
    *result = true;
    return true;
  }
  if (ui.searchOpen == 0) return false;
  // Of the releases only that of Backspace matters, because it ends the repeat; other releases are
  // passed on.
  if (!down) {
    if (key != kMicroProfileKeyBackspace) return false;
    ui.backspaceHeld = 0;
    *result = true;
    return true;
  }
  switch (key) {
    case kMicroProfileKeyBackspace:
      if (ui.searchLength > 0) {
        detailedRemoveLastCharacter(ui);
        ui.backspaceHeld = 1;
        // The first repeat waits 0.275 seconds; MicroProfileDrawFrameViews then spaces further
        // ones 0.05 seconds apart.
        ui.backspaceRepeatTick = MicroProfileTick() + detailedSecondsToTicks(0.275);
      }
      break;
    case kMicroProfileKeyEnter:
    case 271:
    case 284:
      MicroProfileSearchStep((flags & kMicroProfileKeyShift) != 0 ? -1 : 1);
      break;
    case kMicroProfileKeyEscape:
      detailedCloseSearch(ui);
      break;
    // An open bar also takes key presses it has no action for, so typing does not trigger other
    // shortcuts.
    default:
      break;
  }
  *result = true;
  return true;
}

// Appends typed text to the search and returns false when the bar is not in use, so that the
// caller can treat the input otherwise.
bool MicroProfileTextInput(const char* text) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  if (!detailedSearchFlagOn() || detailedDisplayMode() != kMicroProfileModeDetailed ||
      ui.searchOpen == 0) {
    return false;
  }
  for (const char* at = text; at != nullptr && *at != 0; ++at) {
    // One byte stays free for the terminator; text beyond that is dropped.
    if (ui.searchLength >= kMicroProfileSearchTextBytes - 1) break;
    const auto byte = static_cast<unsigned char>(*at);
    // Control characters and UTF-8 continuation bytes are skipped, and a lead byte becomes a
    // question mark. A two-byte letter such as 0xC3 0xA9 thus adds a single character, which
    // matches the one-cell text width.
    if (byte < 32 || (byte >= 0x80 && byte <= 0xBF)) continue;
    ui.searchText[ui.searchLength++] = byte >= 127 ? '?' : static_cast<char>(byte);
    ui.searchText[ui.searchLength] = 0;
    // A hit chosen for the shorter text need not match the longer one.
    ui.currentHitValid = 0;
  }
  ui.mouseX = ui.clickThroughHeld != 0 ? 0 : ui.rawMouseX;
  ui.mouseY = ui.clickThroughHeld != 0 ? 0 : ui.rawMouseY;
  return true;
}

// --- Drawing ----------------------------------------------------------------------------

void MicroProfileDrawThreadHeader(int32_t y, uint64_t threadId, const char* name) {
  char text[128];
  // The clamp covers both a failed format and a name too long for the buffer. Thread 0x1a named
  // "main" gives "001a: main", 10 characters and a box that ends at pixel 72.
  const int n =
      std::clamp(snprintf(text, sizeof text, "%04llx: %s",
                          static_cast<unsigned long long>(threadId), name != nullptr ? name : ""),
                 0, static_cast<int>(sizeof text) - 1);
  MicroProfileDrawBox(10, y, n * 6 + 12, y + 9, kMicroProfileThreadHeaderBox);
  MicroProfileDrawText(10, y, 0xffffffff, text, static_cast<uint32_t>(n));
}

// Pairs a record that switches the thread in with the next one that switches it out and draws the
// time between as one bar. This relies on the records being in time order.
void MicroProfileDrawContextSwitchTrack(int32_t y, uint64_t threadId,
                                        const MicroProfileContextSwitch* records, uint32_t count,
                                        int32_t top) {
  if (records == nullptr || count == 0) return;
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const DetailedClock clock = detailedCpuClock(ui, ui.screenWidth);
  MicroProfileContextSwitchHover& hover = MicroProfileGetContextSwitchHover();
  const int32_t previousCpu = gDetailedCarry.hoveredCpu;
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  int32_t lastColumn = -1;
  const MicroProfileContextSwitch* open = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const MicroProfileContextSwitch& record = records[i];
    if (open == nullptr) {
      if (record.threadIn == threadId) open = &record;
      continue;
    }
    // Records about other threads are passed over while an interval is open, so it lasts until
    // this very thread is switched out.
    if (record.threadOut != threadId) continue;
    const uint32_t cpu = static_cast<uint32_t>(open->cpu & 0xff);
    const double fx0 = clock.xOf(open->tick);
    const double fx1 = clock.xOf(record.tick);
    uint32_t colour = kMicroProfileCpuColours[cpu % 16] | ui.foregroundAlpha;
    const bool hovered =
        mouseY > top && mouseY >= y && mouseY < y + 7 && mouseX >= fx0 - 0.5 && mouseX <= fx1 + 0.5;
    if (hovered) {
      colour = ui.highlightColourA;
      hover = MicroProfileContextSwitchHover{static_cast<int64_t>(open->threadOut),
                                             static_cast<int64_t>(open->threadIn),
                                             cpu,
                                             open->tick,
                                             record.tick,
                                             static_cast<int64_t>(threadId)};
      // Goes into the field for this draw; the tracks keep comparing with the CPU of the previous
      // one.
      gDetailedCarry.hoveredCpuNow = static_cast<int32_t>(cpu);
    }
    // Applied last, so an interval on the CPU hovered in the previous draw gets the weak pulse
    // even when the mouse is on it.
    if (static_cast<int32_t>(cpu) == previousCpu) colour = ui.highlightColourB;
    const int32_t x0 = detailedPixel(fx0);
    const int32_t x1 = detailedPixel(fx1);
    if (fx1 - fx0 >= 1.0) {
      MicroProfileDrawBox(x0, y, x1, y + 7, colour);
    } else {
      // Intervals narrower than a pixel become one column at their rounded middle, and a run of
      // them in the same column is drawn once.
      const int32_t column = detailedPixel(std::floor((fx0 + fx1) / 2 + 0.5));
      if (column != lastColumn) {
        lastColumn = column;
        MicroProfileDrawBox(column, y, column + 1, y + 7, colour);
      }
    }
    // The next switch-in starts a new interval. One still open after the last record has no end
    // and is not drawn.
    open = nullptr;
  }
}

// Draws from back to front: separators, grid, thread blocks, bands, hit marker. The blocks read
// the hover state of the previous draw, so it may be replaced only after they are done.
void MicroProfileDrawDetailedView(uint32_t width, uint32_t height, int32_t top,
                                  int32_t highlightedFrame) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const MicroProfileState& s = *MicroProfileGetState();
  const FrameState& frames = MicroProfileFrames();
  detailedRefreshSyncPair(ui);

  // 1. This draw's selection and hover start empty.
  ui.hitDrawn = 0;
  ui.selectionBegin = ui.selectionEnd = 0;
  ui.gpuSelectionBegin = ui.gpuSelectionEnd = 0;
  ui.hoveredRangeBegin = ui.hoveredRangeEnd = 0;
  ui.hoveredRangeLog = nullptr;
  const DetailedClock cpu = detailedCpuClock(ui, width);
  const int64_t windowBegin = cpu.tickOfMs(cpu.startMs);
  const int64_t windowEnd = cpu.tickOfMs(cpu.startMs + cpu.rangeMs);
  int32_t y = top - ui.scrollY[kMicroProfileModeDetailed];
  const int32_t bottom = top + static_cast<int32_t>(height);

  // 2. Frame separators.
  const MicroProfileFrameIndexRange separators =
      MicroProfileFindFrameRange(windowBegin, windowEnd, -1);
  for (uint32_t index = static_cast<uint32_t>(separators.first);;
       index = detailedRing(int64_t{index} + 1)) {
    const int64_t begin = static_cast<int64_t>(frames.frames[index].startTick);
    // The found range starts with the frame before the window and may end past it, so frame begins
    // outside the window are filtered here.
    if (begin >= windowBegin && begin <= windowEnd) {
      const int32_t x = detailedPixel(cpu.xOf(begin));
      MicroProfileDrawBox(x, top, x + 1, bottom, ui.foregroundAlpha | kMicroProfileFrameSeparator);
    }
    if (index == static_cast<uint32_t>(separators.end)) break;
  }

  // 3. The time grid.
  const double step = std::pow(10.0, std::floor((std::log10(cpu.rangeMs) - 1) * 2) * 0.5);
  if (step >= 0.005 && step <= 1000) {
    const double windowEndMs = cpu.startMs + cpu.rangeMs;
    const double firstStep = std::floor(cpu.startMs / step);
    // Each position is computed as k * step, so no rounding error builds up across the window. The
    // first cell may begin left of the window, and k is negative before the newest frame's begin.
    for (double k = firstStep; k * step < windowEndMs; k += 1) {
      const double ms = k * step;
      const int32_t x0 = detailedPixel((ms - cpu.startMs) * cpu.width / cpu.rangeMs);
      const int32_t x1 = detailedPixel((ms + step - cpu.startMs) * cpu.width / cpu.rangeMs);
      // The parity belongs to the cell's number and not to its place on screen, so a stripe keeps
      // its shade while the view scrolls.
      const bool even = std::fmod(std::fabs(k), 2.0) < 0.5;
      MicroProfileDrawBox(
          x0, top, x1, bottom,
          ui.backgroundAlpha | (even ? kMicroProfileGridEven : kMicroProfileGridOdd));
      const std::string label =
          step >= 1 ? fmt::format("{:.3g}ms", ms) : fmt::format("{:.2f}ms", ms);
      const int32_t labelX = (x0 + x1) / 2 - static_cast<int32_t>(label.size()) * 6 / 2;
      MicroProfileDrawText(labelX, top, ui.foregroundAlpha | kMicroProfileGridLabel, label.data(),
                           static_cast<uint32_t>(label.size()));
    }
  }

  // 4. The highlight pulses.
  detailedAdvancePulse(ui);

  // 5. Context switches (this platform reports none).
  MicroProfileResetContextSwitchHover();
  const MicroProfileContextSwitchDisplay& display = gDetailedContextSwitchDisplay;
  if (display.on != 0) {
    int64_t first = 0;
    int64_t last = 0;
    MicroProfileContextSwitchRange(&first, &last);
  }
  // Cleared before the tracks are drawn; they set it when the mouse is on one of their intervals.
  gDetailedCarry.hoveredCpuNow = -1;

  // 6. One block per thread log.
  y += 9;
  DetailedHoverCandidate candidate;
  if (!(display.on != 0 && display.allThreads != 0)) {
    MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
    for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
      if (logs[slot] == nullptr) continue;
      // Each block returns where the next one starts, so the order of the slots is the order on
      // screen.
      y = detailedDrawThread(ui, slot, *logs[slot], width, height, top, y, cpu, candidate,
                             display.on != 0);
    }
  }
  // 7. Other threads: the platform names none (MicroProfileThreadInfoCount).
  if (display.on != 0 && (display.otherThreads != 0 || display.allThreads != 0)) {
    int count = 0;
    MicroProfileThreadInfoCount(&count);
  }

  // 8. The hovered scope is remembered for the next draw's highlight.
  ui.hoveredScopeEntry = candidate.entry;
  // Without a candidate this becomes -1, so the weak highlight of the timer ends with the next
  // draw.
  gDetailedCarry.hoveredTimer = candidate.timer;
  gDetailedCarry.hoveredCpu = gDetailedCarry.hoveredCpuNow;

  // 9. Paused: the tooltip's timer and the bands.
  if (s.collecting.load(std::memory_order_relaxed) == 0) {
    // With nothing hovered, or a scope of zero length, the tooltip fields are not written here.
    if (candidate.timer >= 0 && candidate.duration != 0) {
      ui.hoveredTimer = candidate.timer;
      ui.hoveredScopeDuration = candidate.duration;
    }
    // A highlighted frame replaces the selection that the hovered scope left, so the bands show
    // the whole frame on both clocks.
    if (highlightedFrame >= 0 && highlightedFrame < static_cast<int32_t>(kMaxFrames)) {
      const FrameRecord& frame = frames.frames[highlightedFrame];
      const FrameRecord& next = frames.frames[detailedRing(int64_t{highlightedFrame} + 1)];
      ui.selectionBegin = frame.startTick;
      ui.selectionEnd = next.startTick;
      ui.gpuSelectionBegin = frame.gpuTick;
      ui.gpuSelectionEnd = next.gpuTick;
    }
    const int64_t cpuBegin = static_cast<int64_t>(ui.selectionBegin);
    const int64_t cpuEnd = static_cast<int64_t>(ui.selectionEnd);
    // The selection was cleared at the start of the draw, so with nothing selected both ends are 0
    // and no band appears.
    if (cpuEnd > cpuBegin) {
      detailedDrawBand(cpu, cpuBegin, cpuEnd, top, height, kMicroProfileCpuBand,
                       kMicroProfileCpuBandEdge, top);
      if (ui.rightClick != 0) MicroProfileZoomTo(cpuBegin, cpuEnd, false);
    }
    const int64_t gpuBegin = static_cast<int64_t>(ui.gpuSelectionBegin);
    const int64_t gpuEnd = static_cast<int64_t>(ui.gpuSelectionEnd);
    if (gpuEnd > gpuBegin) {
      // The GPU band goes through the GPU clock, and its labels sit 9 pixels below those of the
      // CPU band.
      detailedDrawBand(detailedGpuClock(ui, width), gpuBegin, gpuEnd, top, height,
                       kMicroProfileGpuBand, kMicroProfileGpuBandEdge, top + 9);
      // Runs after the CPU zoom. When both bands exist, a right click therefore ends with the GPU
      // range as the target.
      if (ui.rightClick != 0) MicroProfileZoomTo(gpuBegin, gpuEnd, true);
    }
  }

  // 10. The current search hit.
  if (detailedSearchActive(ui)) detailedDrawHitMarker(ui, width, height, top);
}

// Runs one draw in a fixed order: the search upkeep and the frame hover come first because the
// timeline, the strip and the bar show their results. The caller must hold the profiler mutex
// while searching, as the hit walk relies on it and takes none itself.
void MicroProfileDrawFrameViews(uint32_t width, uint32_t height, bool detailed) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const FrameState& frames = MicroProfileFrames();
  const uint32_t newest = frames.current.load(std::memory_order_relaxed);
  const bool searching = detailedSearchFlagOn() && detailed && ui.searchOpen != 0;

  // 1. Search upkeep: the held Backspace repeats, the hits are counted.
  uint32_t rank = 0;
  if (searching) {
    // At most one character goes per draw, and the next is due 0.05 seconds from now, so a slow
    // draw causes no burst of deletions.
    if (ui.backspaceHeld != 0 && ui.searchLength > 0 &&
        MicroProfileTick() >= ui.backspaceRepeatTick) {
      detailedRemoveLastCharacter(ui);
      ui.backspaceRepeatTick = MicroProfileTick() + detailedSecondsToTicks(0.05);
    }
    // Counted after the removal above, so the number in the bar belongs to the text beside it.
    rank = detailedCountHits(ui, detailedCpuClock(ui, width));
  }

  // 2. The frame under the mouse in the strip.
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  const int32_t m = static_cast<int32_t>(width) - 50;
  if (mouseY >= 10 && mouseY <= 59 && ui.openMenu == -1 && m > 0 &&
      MicroProfileUiTryCapture(kMicroProfileOwnerControls)) {
    // Positions right of the strip, in the 50 pixels kept free there, count as its last pixel.
    const int64_t x = std::min<int64_t>(mouseX, int64_t{m} - 1);
    // Counts frames back from the right edge: x = 0 gives kMicroProfileStripFrames, and larger x
    // gives newer frames.
    const int64_t back = (m - x) * kMicroProfileStripFrames / m;
    // Zero would be the newest frame, which has no following begin to mark its end, so it counts
    // as no frame hovered.
    if (back >= 1) {
      const uint32_t index = detailedRing(int64_t{newest} - back);
      const FrameRecord& frame = frames.frames[index];
      const FrameRecord& next = frames.frames[detailedRing(int64_t{index} + 1)];
      ui.hoveredFrame = static_cast<int32_t>(index);
      ui.hoveredFrameNumber =
          DFFlag::KzUiFrameAbsIdOne.get() ? static_cast<int32_t>(frame.serial) : 0;
      const int64_t begin = static_cast<int64_t>(frame.startTick);
      const int64_t end = static_cast<int64_t>(next.startTick);
      if (ui.rightClick != 0) MicroProfileZoomTo(begin, end, false);
      if (ui.leftDown != 0) {
        // 520192 is 508 * 1024, so the quotient is the position along 508 frames in 1024ths of a
        // frame, and the remainder is the place within one. With m = 1016 and x = 1 it is 512, the
        // middle of a frame.
        const int64_t fraction = (x * 520192 / m) % 1024;
        // The shift divides by 1024 again: 512 in a frame of 2000 ticks gives 1000 ticks past its
        // begin. CenterViewAt moves the window at once, so dragging along the strip scrubs through
        // time.
        MicroProfileCenterViewAt(begin + (((end - begin) * fraction) >> 10));
      }
    } else {
      ui.hoveredFrame = -1;
      ui.hoveredFrameNumber = -1;
    }
  }

  // 3. The timeline.
  if (detailed) {
    // The frame found above is passed on for the bands. The search bar is drawn later, so a click
    // on its buttons shows in the timeline from the next draw on.
    MicroProfileDrawDetailedView(width, height, kMicroProfileDetailedTop, ui.hoveredFrame);
  }

  // 4. The frame strip with its close box and controls.
  MicroProfileDrawFrameStrip(width, kMicroProfileStripTop, ui.hoveredFrame, 50,
                             kMicroProfileStripRightMargin, detailed);

  // 5. The search bar.
  if (searching) detailedDrawSearchBar(ui, rank);
}
