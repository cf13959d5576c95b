/*
 * Draws the profiler UI's tooltips, locked tooltips and help panels, along with the box, text and
 * line helpers they rest on. A tooltip is built as a flat string list of alternating labels and
 * values, in which a pair of empty strings makes a blank row; the list is then measured and drawn
 * as a two-column box pushed back inside the screen. MicroProfileDrawHoverTooltip picks one
 * tooltip from the hover fields of the shared UI state. A timer tooltip can also be copied into
 * one of the locked slots, which MicroProfileDrawLockedTooltips paints and removes on a click.
 * Formatted strings live in the list's own pool and pushed ones are held by pointer, so lists are
 * duplicated through MicroProfileStringListCopy.
 */
#include "profiler/ui/tooltips.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/recording.h"
#include "profiler/ui/ui.h"

// --- Drawing helpers -------------------------------------------------------------------

namespace {

// Turns negative coordinates into 0, because a plain cast to unsigned would make -1 the value
// 4294967295 and send the box far off to the right.
uint32_t tooltipClampPixel(int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

}  // namespace

// Clips at the left and top edges: a box that ends at or before 0 on either axis is dropped, and
// one that straddles an edge is cut there. A box from x -4 to 10 is drawn from 0 to 10. The right
// and bottom edges are passed on as they are.
void MicroProfileDrawBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour0,
                         uint32_t colour1) {
  MicroProfileDrawInterface* draw = MicroProfileGetDrawInterface();
  if (draw == nullptr || x1 <= 0 || y1 <= 0) return;
  draw->drawBox(tooltipClampPixel(x0), tooltipClampPixel(y0), static_cast<uint32_t>(x1),
                static_cast<uint32_t>(y1), colour0, colour1);
}

// Draws exactly `length` characters, so the text needs no terminator. A negative y drops the whole
// line, since glyphs are not cut vertically; a negative x drops only the characters that start
// left of the edge.
void MicroProfileDrawText(int32_t x, int32_t y, uint32_t colour, const char* text,
                          uint32_t length) {
  MicroProfileDrawInterface* draw = MicroProfileGetDrawInterface();
  if (draw == nullptr || text == nullptr || length == 0 || y < 0) return;
  if (x < 0) {
    // Characters left of the screen's edge are dropped; the rest stay in
    // their places.
    const uint32_t skip = static_cast<uint32_t>((-static_cast<int64_t>(x) + 5) / 6);
    // With x = -7 the skip is (7 + 5) / 6 = 2 characters, and x becomes -7 + 12 = 5, where the
    // third character would have stood anyway. When the skip covers the whole text nothing is left
    // to draw.
    if (skip >= length) return;
    text += skip;
    length -= skip;
    x += static_cast<int32_t>(skip * kMicroProfileCharWidth);
  }
  draw->drawText(static_cast<uint32_t>(x), static_cast<uint32_t>(y), colour, text, length,
                 kMicroProfileGlyphWidth, kMicroProfileGlyphHeight);
}

void MicroProfileDrawText(int32_t x, int32_t y, uint32_t colour, const char* text) {
  if (text != nullptr)
    MicroProfileDrawText(x, y, colour, text, static_cast<uint32_t>(strlen(text)));
}

// `points` holds x and y for each point in turn, so it must have 2 * count floats.
void MicroProfileDrawLineStrip(uint32_t count, const float* points, uint32_t colour) {
  MicroProfileDrawInterface* draw = MicroProfileGetDrawInterface();
  if (draw == nullptr || count == 0 || points == nullptr) return;
  draw->drawLines(count, points, colour);
}

void MicroProfileDrawLine2D(float x0, float y0, float x1, float y1, uint32_t colour) {
  const float points[4] = {x0, y0, x1, y1};
  MicroProfileDrawLineStrip(2, points, colour);
}

// Draws a box running from a lighter to a darker tone of one colour, or a plain one when `flat` is
// set. Each channel is averaged with the colour's own brightest channel for the light tone and
// with its darkest for the dark tone; the alpha is kept.
void MicroProfileDrawShadedBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour,
                               bool flat) {
  if (flat) {
    MicroProfileDrawBox(x0, y0, x1, y1, colour, colour);
    return;
  }
  const uint32_t r = (colour >> 16) & 0xff;
  const uint32_t g = (colour >> 8) & 0xff;
  const uint32_t b = colour & 0xff;
  // The floor of 30 gives black a light tone too, (0 + 30) / 2 = 15 per channel, and the cap of
  // 180 on the next line makes white's dark tone (255 + 180) / 2 = 217. Without them greys would
  // show no gradient at all.
  const uint32_t hi = std::max({r, g, b, 30u});
  const uint32_t lo = std::min(std::min({r, g, b}), 180u);
  const uint32_t alpha = colour & 0xff000000;
  // For ffaaaa44, hi is aa and lo is 44: the light tone is ffaaaa77, as (44 + aa) / 2 = 77, and
  // the dark tone is ff777744. Each channel is halved before it is shifted, so no carry reaches
  // its neighbour.
  const uint32_t light = alpha | (((r + hi) / 2) << 16) | (((g + hi) / 2) << 8) | ((b + hi) / 2);
  const uint32_t dark = alpha | (((r + lo) / 2) << 16) | (((g + lo) / 2) << 8) | ((b + lo) / 2);
  MicroProfileDrawBox(x0, y0, x1, y1, light, dark);
}

// The box is sized from `length`, two pixels wider than the characters, and is drawn first so that
// the text lies on top of it.
void MicroProfileDrawTextBox(int32_t x, int32_t y, uint32_t textColour, uint32_t boxColour,
                             const char* text, uint32_t length) {
  MicroProfileDrawBox(x, y, x + static_cast<int32_t>(length * kMicroProfileCharWidth) + 2, y + 9,
                      boxColour, boxColour);
  MicroProfileDrawText(x, y, textColour, text, length);
}

void MicroProfileFormatBytes(uint64_t bytes, char (&out)[32]) {
  if (bytes >= (uint64_t{1} << 30)) {
    snprintf(out, sizeof out, "%.2f GiB", static_cast<double>(bytes) / (1u << 30));
  } else if (bytes >= (uint64_t{1} << 20)) {
    snprintf(out, sizeof out, "%.2f MiB", static_cast<double>(bytes) / (1u << 20));
  } else if (bytes >= 1024) {
    snprintf(out, sizeof out, "%.2f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
  }
}

// --- Text lists ------------------------------------------------------------------------

void MicroProfileStringListClear(MicroProfileStringList& list) {
  // Only the count and the pool position are reset. Old entries and pool bytes stay until they are
  // overwritten, so pointers taken from the list earlier must not be used after this.
  list.count = 0;
  list.poolPosition = list.pool;
}

void MicroProfileStringListPush(MicroProfileStringList& list, const char* text) {
  // Stores the pointer, not the characters, so the text must outlive the list and every locked
  // copy of it. String literals fit here; text in a local buffer has to go through
  // MicroProfileStringListAppendf. A push to a full list is ignored.
  if (list.count < kMicroProfileStringListEntries) list.entries[list.count++] = text;
}

void MicroProfileStringListAppendv(MicroProfileStringList& list, const char* format,
                                   va_list arguments) {
  // A zero-initialised list has no pool position yet; starting it here lets such a list be used
  // without a clear first.
  if (list.poolPosition == nullptr) list.poolPosition = list.pool;
  const size_t room =
      static_cast<size_t>(list.pool + kMicroProfileStringListPool - list.poolPosition);
  // Once the entries or the pool run out, later formatted texts are dropped.
  if (list.count >= kMicroProfileStringListEntries || room == 0) return;
  char* at = list.poolPosition;
  const int written = vsnprintf(at, room, format, arguments);
  if (written < 0) return;
  list.entries[list.count++] = at;
  // vsnprintf returns the length it wanted, not what it wrote. With 10 bytes of room and a
  // 12-character text, 9 characters and the terminator are stored, and min(10, 13) moves the
  // position exactly to the pool's end. Without the min it would pass the end and the next `room`
  // would wrap to a huge value.
  list.poolPosition += std::min(room, static_cast<size_t>(written) + 1);
}

void MicroProfileStringListAppendf(MicroProfileStringList& list, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  MicroProfileStringListAppendv(list, format, arguments);
  va_end(arguments);
}

void MicroProfileStringListCopy(MicroProfileStringList& destination,
                                const MicroProfileStringList& source) {
  // Copying a list onto itself would hand memcpy overlapping ranges, which it does not allow.
  if (&destination == &source) return;
  // The whole pool is copied, so each string keeps its offset and the entry pointers below can be
  // rebased by simple arithmetic.
  std::memcpy(destination.pool, source.pool, sizeof destination.pool);
  const uint32_t count = std::min(source.count, kMicroProfileStringListEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const char* entry = source.entries[i];
    // Entries inside the source's pool are moved to the same offset in the destination's. Left as
    // they are, they would point into a list that is cleared and refilled for another tooltip.
    // Entries from outside, such as literals, are shared.
    if (entry >= source.pool && entry < source.pool + kMicroProfileStringListPool) {
      destination.entries[i] = destination.pool + (entry - source.pool);
    } else {
      destination.entries[i] = entry;
    }
  }
  destination.count = count;
  destination.poolPosition = source.poolPosition != nullptr
                                 ? destination.pool + (source.poolPosition - source.pool)
                                 : destination.pool;
}

// --- Tooltip boxes ---------------------------------------------------------------------

MicroProfileTooltipSize MicroProfileMeasureTooltip(const char* const* list, uint32_t count,
                                                   bool withColours) {
  // The width comes from the widest label and value taken together, not from the widest of each
  // column, so a long label may face a short value. An odd last entry has no partner and is
  // ignored. Entries must not be null, because strlen reads them.
  uint32_t widest = 0;
  const uint32_t pairs = count / 2;
  for (uint32_t i = 0; i < pairs; ++i) {
    const size_t label = strlen(list[2 * i]);
    const size_t value = strlen(list[2 * i + 1]);
    widest = std::max(widest, static_cast<uint32_t>(label + value));
  }
  // The 20 pixels cover the margins and the colour square; without squares 6 of them are given
  // back. "Timer:" with "Collide" is 13 characters, so at 6 pixels each the box is 78 + 14 = 92
  // wide.
  int32_t width = static_cast<int32_t>(widest * kMicroProfileCharWidth) + 20;
  if (!withColours) width -= 6;
  return {width, static_cast<int32_t>(pairs * kMicroProfileRowHeight) + 2};
}

void MicroProfileDrawTooltip(int32_t x, int32_t y, const char* const* list, uint32_t count,
                             uint32_t colour, const uint32_t* colours) {
  // The screen size is read from the UI state, and `colours`, when given, must have one entry per
  // pair. The size is measured with the same choice about colours as the drawing below, so the
  // values end at the box's right edge.
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const MicroProfileTooltipSize size = MicroProfileMeasureTooltip(list, count, colours != nullptr);
  const int32_t screenWidth = static_cast<int32_t>(ui.screenWidth);
  const int32_t screenHeight = static_cast<int32_t>(ui.screenHeight);
  // Moves the box back inside when it would cross the right or bottom edge, so callers may pass
  // the screen's width or a row near its bottom to dock a panel there. A box larger than the
  // screen gets a negative position, which the drawing helpers clip.
  if (x + size.width > screenWidth) x = screenWidth - size.width;
  if (y + size.height > screenHeight) y = screenHeight - size.height;
  // The border is a box one pixel larger on each side, painted first and then covered by the body.
  // The alpha is forced to full because callers may pass colours without one.
  MicroProfileDrawBox(x - 1, y - 1, x + size.width + 1, y + size.height + 1, colour | 0xff000000);
  MicroProfileDrawBox(x, y, x + size.width, y + size.height, kMicroProfileTooltipBody);
  const uint32_t pairs = count / 2;
  int32_t textX = x;
  for (uint32_t i = 0; i < pairs; ++i) {
    const int32_t rowY = y + static_cast<int32_t>(i * kMicroProfileRowHeight);
    textX = x;
    if (colours != nullptr) {
      // A 5-pixel square in front of the label. A colour of 0 becomes opaque black here, so rows
      // without a highlight still keep their place in line.
      MicroProfileDrawBox(x + 1, rowY, x + 6, rowY + 5, colours[i] | 0xff000000);
      textX = x + 6;
    }
    const char* label = list[2 * i];
    const char* value = list[2 * i + 1];
    const uint32_t valueLength = static_cast<uint32_t>(strlen(value));
    MicroProfileDrawText(textX + 1, rowY + 1, 0xffffffff, label);
    // Values are aligned to the right edge by stepping back their own length in characters.
    MicroProfileDrawText(
        x + size.width - static_cast<int32_t>(valueLength * kMicroProfileCharWidth), rowY + 1,
        0xffffffff, value, valueLength);
  }
}

// --- Timer tooltip ---------------------------------------------------------------------

namespace {

using TooltipLock = std::lock_guard<TVQ::RecursiveMutex>;

const MicroProfileState& tooltipState() { return *MicroProfileGetState(); }

// The log entries of [begin, end) of `log` in their up to two linear
// pieces, each entry handed to `visit`.
template <typename Visit>
void tooltipWalkRange(const MicroProfileThreadLog* log, uint32_t begin, uint32_t end,
                      Visit&& visit) {
  const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
  const uint32_t capacity = log->capacity;
  // A range that does not fit the ring, or a log without a buffer, yields no entries. `end` may
  // equal the capacity because it is exclusive, while `begin` must be a real index.
  if (ring == nullptr || capacity == 0 || begin >= capacity || end > capacity) return;
  MicroProfileRange ranges[2];
  // The end is passed before the beginning here, unlike in this function's own parameters;
  // swapping them would select the rest of the ring.
  const uint32_t pieces = MicroProfileSplitRange(end, begin, ranges, capacity);
  for (uint32_t p = 0; p < pieces; ++p) {
    for (uint32_t i = ranges[p].begin; i < ranges[p].end && i < capacity; ++i) visit(ring[i]);
  }
}

// Equal ends mean an empty range, never the whole ring, so the walkers are not started for it.
bool tooltipHoveredRangeKnown(const MicroProfileUiState& ui) {
  return ui.hoveredRangeLog != nullptr && ui.hoveredRangeBegin != ui.hoveredRangeEnd;
}

}  // namespace

// Adds the meta counters recorded inside the hovered scope, as an exclusive and an inclusive row
// each, by replaying its log entries and tracking the nesting depth. It adds nothing when no range
// is hovered.
void MicroProfileAppendMetaCounters(MicroProfileStringList& list) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  if (!tooltipHoveredRangeKnown(ui)) return;
  uint64_t exclusive[ZVT::Profiler::Core::kMaxMetaCounters] = {};
  uint64_t inclusive[ZVT::Profiler::Core::kMaxMetaCounters] = {};
  uint32_t depth = 0;
  tooltipWalkRange(ui.hoveredRangeLog, ui.hoveredRangeBegin, ui.hoveredRangeEnd,
                   [&](uint64_t entry) {
                     switch (ZVT::Profiler::Core::logEntryType(entry)) {
                       case ZVT::Profiler::Core::kEntryTypeEnter:
                         ++depth;
                         break;
                       case ZVT::Profiler::Core::kEntryTypeLeave:
                         // The guard keeps the unsigned depth from wrapping to its maximum when a
                         // leave has no matching enter inside the range.
                         if (depth > 0) --depth;
                         if (depth == 0) {
                           for (uint32_t m = 0; m < ZVT::Profiler::Core::kMaxMetaCounters; ++m) {
                             inclusive[m] += exclusive[m];
                             exclusive[m] = 0;
                           }
                         }
                         break;
                       case ZVT::Profiler::Core::kEntryTypeMeta: {
                         // The writer stores the meta slot + 1 in the index field.
                         const uint32_t field = ZVT::Profiler::Core::logEntryIndex(entry);
                         // Field 0 carries no slot and a field above the limit would index past
                         // the arrays; both are skipped. Field 1 goes to slot 0.
                         if (field == 0 || field > ZVT::Profiler::Core::kMaxMetaCounters) break;
                         const uint64_t value = ZVT::Profiler::Core::logEntryPayload(entry);
                         (depth < 2 ? exclusive : inclusive)[field - 1] += value;
                         break;
                       }
                       default:
                         break;
                     }
                   });
  const ZVT::Profiler::Core::MetaCounter* meta = MicroProfileGetMetaCounters();
  bool first = true;
  for (uint32_t m = 0; m < ZVT::Profiler::Core::kMaxMetaCounters; ++m) {
    // Unnamed slots and counters with a zero sum get no rows. The blank separator is therefore
    // pushed with the first counter that is shown, not ahead of the loop.
    if (meta[m].name == nullptr || exclusive[m] + inclusive[m] == 0) continue;
    if (first) {
      MicroProfileStringListPush(list, "");
      MicroProfileStringListPush(list, "");
      first = false;
    }
    MicroProfileStringListAppendf(list, "%s excl", meta[m].name);
    MicroProfileStringListAppendf(list, "%5lld", static_cast<long long>(exclusive[m]));
    MicroProfileStringListAppendf(list, "%s incl", meta[m].name);
    // The two arrays hold separate amounts and no value is counted in both, so the inclusive
    // figure is their sum.
    MicroProfileStringListAppendf(list, "%5lld",
                                  static_cast<long long>(exclusive[m] + inclusive[m]));
  }
}

// Lists the labels set directly in the hovered scope. Labels at depth 2 or more belong to nested
// scopes and are left out, as are any ahead of the first enter.
void MicroProfileAppendLabels(MicroProfileStringList& list) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  if (!tooltipHoveredRangeKnown(ui)) return;
  uint32_t depth = 0;
  bool first = true;
  tooltipWalkRange(
      ui.hoveredRangeLog, ui.hoveredRangeBegin, ui.hoveredRangeEnd, [&](uint64_t entry) {
        const uint64_t type = ZVT::Profiler::Core::logEntryType(entry);
        if (type == ZVT::Profiler::Core::kEntryTypeEnter) {
          ++depth;
        } else if (type == ZVT::Profiler::Core::kEntryTypeLeave) {
          if (depth > 0) --depth;
        } else if ((type == ZVT::Profiler::Core::kEntryTypeLabel ||
                    type == ZVT::Profiler::Core::kEntryTypeLabelLiteral) &&
                   depth == 1) {
          if (first) {
            MicroProfileStringListPush(list, "");
            MicroProfileStringListPush(list, "");
            first = false;
          }
          const char* text = MicroProfileResolveLabel(static_cast<uint32_t>(type),
                                                      ZVT::Profiler::Core::logEntryPayload(entry));
          MicroProfileStringListPush(list, "Label:");
          // Copied: the label ring may be overwritten or replaced while a
          // locked tooltip still shows the text.
          MicroProfileStringListAppendf(list, "%s", text != nullptr ? text : "??");
        }
      });
}

// Stores a copy of the list in the locked slots, taking the place of the oldest when they are all
// in use.
void MicroProfileLockTooltip(const MicroProfileStringList& list, uint32_t colour) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  // Adding 2 modulo the three slots steps back by one: from 0 the next lock goes to slot 2.
  // MicroProfileDrawLockedTooltips walks forward from the newest, 2, 0, 1, so the latest lock
  // comes first and the overwritten slot is the one that stood last.
  const int32_t slot =
      (ui.lockedTooltipNewest + 2) % static_cast<int32_t>(kMicroProfileLockedTooltips);
  MicroProfileStringListCopy(ui.lockedTooltips[slot], list);
  ui.lockedTooltipColours[slot] = colour;
  ui.lockedTooltipNewest = slot;
}

// Builds the tooltip of one timer: its figures, those of its group, then the meta counters and
// labels of the hovered range. A duration of 0 means that no single scope is hovered, and the
// "Time:" row is left out.
void MicroProfileDrawTimerTooltip(int32_t x, int32_t y, uint32_t timer,
                                  uint64_t hoveredDurationTicks) {
  const MicroProfileState& s = tooltipState();
  // Held until the end, so the timer and aggregate figures are read as one set and the static list
  // below is not refilled by another caller in the meantime. The mutex is recursive, so a callee
  // that takes it on this thread does not deadlock.
  const TooltipLock lock(MicroProfileGetMutex());
  if (timer >= s.timerCount) return;
  const ZVT::Profiler::Core::TimerInfo& info = s.timers[timer];
  const uint32_t group = s.timerToGroup[timer];
  // CPU and GPU ticks differ in length, so the factor is taken from the timer's group and used for
  // the hovered scope and the group rows alike.
  const float msPerTick = MicroProfileMsPerTickForGroup(group);
  // Filled by MicroProfileCalcTimer in the order read below: 0 to 3 are frame, average, maximum
  // and minimum, 4 is the call average, and 5 to 7 are the exclusive frame, average and maximum.
  float figures[9];
  MicroProfileCalcTimer(timer, figures);
  const ZVT::Profiler::Core::AggregateState& aggregates =
      ZVT::Profiler::Core::MicroProfileAggregates();
  // At least 1, so that the averages do not divide by zero before the first aggregate is complete.
  const double frames = std::max<uint32_t>(s.framesInLastAggregate, 1);

  static MicroProfileStringList list;  // 4 KiB of pool: kept off the stack
  MicroProfileStringListClear(list);
  MicroProfileStringListPush(list, "Timer:");
  // The name is passed as an argument and not as the format, so a percent sign in it is printed as
  // it is.
  MicroProfileStringListAppendf(list, "%s", info.name);
  if (hoveredDurationTicks != 0) {
    MicroProfileStringListPush(list, "Time:");
    MicroProfileStringListAppendf(list, "%6.3fms",
                                  static_cast<double>(hoveredDurationTicks) * msPerTick);
    MicroProfileStringListPush(list, "");
    MicroProfileStringListPush(list, "");
  }
  const auto row = [](const char* label, const char* format, double value) {
    MicroProfileStringListPush(list, label);
    MicroProfileStringListAppendf(list, format, value);
  };
  row("Frame Time:", "%6.3fms", figures[0]);
  row("Average:", "%6.3fms", figures[1]);
  row("Max:", "%6.3fms", figures[2]);
  row("Min:", "%6.3fms", figures[3]);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  row("Call Average:", "%6.3fms", figures[4]);
  row("Call Count:", "%6.2f", static_cast<double>(aggregates.lastCount[timer]) / frames);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  row("Exclusive Frame Time:", "%6.3fms", figures[5]);
  row("Exclusive Average:", "%6.3fms", figures[6]);
  row("Exclusive Max:", "%6.3fms", figures[7]);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "Group:");
  MicroProfileStringListAppendf(list, "%s", s.groups[group].name);
  row("Frame Time:", "%6.3f", static_cast<double>(aggregates.groupFrame[group]) * msPerTick);
  row("Frame Average:", "%6.3f",
      static_cast<double>(aggregates.lastGroupTotal[group]) * msPerTick / frames);
  row("Frame Max:", "%6.3f", static_cast<double>(aggregates.lastGroupMax[group]) * msPerTick);
  MicroProfileAppendMetaCounters(list);
  MicroProfileAppendLabels(list);

  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint32_t colour = info.colour;
  MicroProfileDrawTooltip(x, y, list.entries, list.count, colour);
  // Locking comes after drawing and copies the finished list, so the locked tooltip keeps the
  // figures of this moment while the static list is refilled for the next one.
  if (ui.modifierLeftClick != 0) MicroProfileLockTooltip(list, colour);
}

// --- Locked tooltips -------------------------------------------------------------------

void MicroProfileDrawLockedTooltips() {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  constexpr int32_t kSlots = static_cast<int32_t>(kMicroProfileLockedTooltips);
  // The double modulo brings a negative index into range as well: -1 becomes 2.
  const int32_t newest = ((ui.lockedTooltipNewest % kSlots) + kSlots) % kSlots;
  const int32_t order[kSlots] = {newest, (newest + 1) % kSlots, (newest + 2) % kSlots};
  const bool clicked = ui.leftClick != 0 || ui.rightClick != 0;
  const int32_t screenHeight = static_cast<int32_t>(ui.screenHeight);
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  // One click removes at most one tooltip. Without this flag the tooltip that moves into the freed
  // place, still under the mouse, would be removed by the same click.
  bool removed = false;
  int32_t x = 3;
  for (int32_t position = 0; position < kSlots; ++position) {
    MicroProfileStringList& slot = ui.lockedTooltips[order[position]];
    if (slot.count == 0) continue;
    const MicroProfileTooltipSize size =
        MicroProfileMeasureTooltip(slot.entries, slot.count, false);
    const int32_t top = screenHeight - 2 - size.height;
    // The mouse is tested against the box as it is drawn in this pass, with `x` advanced past the
    // tooltips before it. There is no lower bound, since the boxes stand at the screen's bottom.
    if (clicked && !removed && mouseX > x && mouseX <= x + size.width && mouseY > top) {
      // Later slots move one place forward; the last one empties. The
      // slot that moved here is drawn in this place in this draw.
      for (int32_t later = position; later + 1 < kSlots; ++later) {
        // With the newest in slot 1 the order is 1, 2, 0. Removing the first copies slot 2 to 1
        // and slot 0 to 2, then clears slot 0. The newest index stays valid, and the emptied slot
        // is the one the next lock fills.
        MicroProfileStringListCopy(ui.lockedTooltips[order[later]],
                                   ui.lockedTooltips[order[later + 1]]);
        ui.lockedTooltipColours[order[later]] = ui.lockedTooltipColours[order[later + 1]];
      }
      MicroProfileStringListClear(ui.lockedTooltips[order[kSlots - 1]]);
      removed = true;
      // Cancels the loop's increment so that this place is visited again with the tooltip that
      // moved into it; `x` has not advanced yet.
      --position;
      continue;
    }
    MicroProfileDrawTooltip(x, top, slot.entries, slot.count,
                            ui.lockedTooltipColours[order[position]]);
    x += size.width + 4;
  }
}

// --- Frame and context-switch tooltips -------------------------------------------------

ZVT_DFFLAG(KzUiFrameAbsIdOne, false)

void MicroProfileDrawFrameTooltip(int32_t x, int32_t y, int32_t frame, int32_t frameNumber) {
  // `frame` indexes the frame ring, so anything outside it is refused before the record is read.
  // `frameNumber` is used for the title alone.
  if (frame < 0 || static_cast<uint32_t>(frame) >= ZVT::Profiler::Core::kMaxFrames) return;
  const ZVT::Profiler::Core::FrameState& frames = ZVT::Profiler::Core::MicroProfileFrames();
  const ZVT::Profiler::Core::FrameRecord& record = frames.frames[frame];
  // A frame ends where the next one starts, so its length needs the following record; the modulo
  // leads from the last slot of the ring back to slot 0.
  const ZVT::Profiler::Core::FrameRecord& next =
      frames.frames[(static_cast<uint32_t>(frame) + 1) % ZVT::Profiler::Core::kMaxFrames];
  const double cpuMs = MicroProfileMsPerTickCpu();
  const double gpuMs = MicroProfileMsPerTickGpu();
  // The difference is taken as a signed number, so a next tick that lies before this one reads as
  // a negative time and not as an enormous one.
  const double cpuTime =
      static_cast<double>(static_cast<int64_t>(next.startTick - record.startTick)) * cpuMs;
  const double gpuTime =
      static_cast<double>(static_cast<int64_t>(next.gpuTick - record.gpuTick)) * gpuMs;
  // Time from the frame's start to an end stamp of 48 bits. The stamps are narrower than the start
  // tick, so the subtraction is left to the helper made for that width. A stamp of 0 counts as no
  // end recorded and reads as 0 ms.
  const auto wall = [&](uint64_t end48) {
    if (end48 == 0) return 0.0;
    return static_cast<double>(
               ZVT::Profiler::Core::MicroProfileTickDelta48(record.startTick, end48)) *
           cpuMs;
  };
  const double render = wall(record.renderEnd);
  const double jobs = wall(record.jobsEnd);
  const double gpuWait = static_cast<double>(record.waitOnGpuTime) * cpuMs;

  static MicroProfileStringList list;
  MicroProfileStringListClear(list);
  // One colour for each of the 12 rows, blank ones included. A row added or moved below changes
  // the indices used at the end and must be matched by this size.
  uint32_t colours[12] = {};
  MicroProfileStringListAppendf(list, "Frame %d",
                                DFFlag::KzUiFrameAbsIdOne.get() ? frameNumber : frame);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "CPU Time");
  MicroProfileStringListAppendf(list, "%6.2fms", cpuTime);
  MicroProfileStringListPush(list, "GPU Time");
  MicroProfileStringListAppendf(list, "%6.2fms", gpuTime);
  MicroProfileStringListPush(list, "GPU Time (device)");
  MicroProfileStringListAppendf(
      list, "%6.2fms", static_cast<double>(record.frameValue.load(std::memory_order_relaxed)));
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "Render Wall Time");
  MicroProfileStringListAppendf(list, "%6.2fms", render);
  MicroProfileStringListPush(list, " GPU Wait Time");
  MicroProfileStringListAppendf(list, "%6.2fms", gpuWait);
  MicroProfileStringListPush(list, "Jobs Wall Time");
  MicroProfileStringListAppendf(list, "%6.2fms", jobs);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "CPU Freq");
  MicroProfileStringListAppendf(list, "%6.1fMHz", static_cast<double>(record.cpuFrequencyMHz));
  MicroProfileStringListPush(list, "Mem Used");
  MicroProfileStringListAppendf(list, "%6.1fMB", static_cast<double>(record.processFootprintMiB));
  MicroProfileStringListPush(list, "Mem Free");
  MicroProfileStringListAppendf(list, "%6.1fMB", static_cast<double>(record.availableMemoryMiB));
  // Rows: 0 frame, 1-3 times, 4 empty, 5 render, 6 GPU wait, 7 jobs.
  if (jobs < render) {
    // Red marks the longer of render and jobs; equal times mark neither. When render is longer and
    // more than 2.5 ms of it was spent waiting for the GPU, render turns yellow and the wait takes
    // the red. With render 12, jobs 8 and a wait of 4, row 5 is yellow and row 6 red.
    colours[5] = 0xff0000;
    if (gpuWait > 2.5) {
      colours[5] = 0xffff00;
      colours[6] = 0xff0000;
    }
  } else if (jobs > render) {
    colours[7] = 0xff0000;
  }
  MicroProfileDrawTooltip(x, y, list.entries, list.count, 0xffffffff, colours);
}

// Shows the hovered switch from the shared hover record, with thread ids in hexadecimal. The
// caller must first have checked that a switch is hovered, since the record is not tested here.
void MicroProfileDrawContextSwitchTooltip(int32_t x, int32_t y) {
  const MicroProfileContextSwitchHover& hover = MicroProfileGetContextSwitchHover();
  static MicroProfileStringList list;
  MicroProfileStringListClear(list);
  MicroProfileStringListPush(list, "Context Switch");
  MicroProfileStringListAppendf(list, "%04llx", static_cast<unsigned long long>(hover.threadId));
  MicroProfileStringListPush(list, "Before");
  MicroProfileStringListAppendf(list, "%04llx",
                                static_cast<unsigned long long>(hover.threadBefore));
  MicroProfileStringListPush(list, "After");
  MicroProfileStringListAppendf(list, "%04llx", static_cast<unsigned long long>(hover.threadAfter));
  MicroProfileStringListPush(list, "Duration");
  MicroProfileStringListAppendf(
      list, "%6.2fms",
      static_cast<double>(hover.endTick - hover.beginTick) * MicroProfileMsPerTickCpu());
  MicroProfileStringListPush(list, "CPU");
  MicroProfileStringListAppendf(list, "%d", static_cast<int>(hover.cpu));
  MicroProfileDrawTooltip(x, y, list.entries, list.count, 0xffffffff);
}

void MicroProfileDrawHoverTooltip() {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t x = static_cast<int32_t>(ui.mouseX);
  // 20 pixels below the mouse, so that the pointer does not cover the first rows.
  const int32_t y = static_cast<int32_t>(ui.mouseY) + 20;
  // At most one tooltip is drawn: a timer wins over a context switch, and that over a frame. In
  // all three fields -1 stands for nothing hovered.
  if (ui.hoveredTimer != -1) {
    MicroProfileDrawTimerTooltip(x, y, static_cast<uint32_t>(ui.hoveredTimer),
                                 ui.hoveredScopeDuration);
  } else if (MicroProfileGetContextSwitchHover().beginTick != -1) {
    MicroProfileDrawContextSwitchTooltip(x, y);
  } else if (ui.hoveredFrame != -1) {
    MicroProfileDrawFrameTooltip(x, y, ui.hoveredFrame, ui.hoveredFrameNumber);
  }
}

// --- Help overlay and status panel -----------------------------------------------------

namespace {

const char* tooltipStreamInitiator(uint8_t kind) {
  static const char* const kNames[] = {"on-screen UI", "HTTP", "startup define", "automatic flag",
                                       "LibKZ"};
  // The bound must match the number of names above; a kind beyond them is shown as unknown and
  // does not read past the table.
  return kind < 5 ? kNames[kind] : "unknown";
}

}  // namespace

void MicroProfileFormatSlotLabel(uint32_t index, uint32_t count, char (&out)[32]) {
  // The live slot is tested first, so with a single slot, which is also the last, the label is
  // "Slot 0 (live)" and not the temporary one.
  if (index == 0) {
    snprintf(out, sizeof out, "Slot 0 (live)");
  } else if (index + 1 == count) {
    snprintf(out, sizeof out, "Slot %u (temporary)", index);
  } else {
    snprintf(out, sizeof out, "Slot %u", index);
  }
}

namespace {

// Adds one row per slot, and each path through the loop pushes exactly one value after the label;
// a path without one would shift labels and values for all the rows that follow.
void tooltipAppendSlotRows(MicroProfileStringList& list) {
  const uint32_t count = MicroProfileGetLibKzSlotCount();
  for (uint32_t i = 0; i < count; ++i) {
    char label[32];
    MicroProfileFormatSlotLabel(i, count, label);
    MicroProfileStringListAppendf(list, "%s", label);
    const MicroProfileLibKzSlotInfo info = MicroProfileGetLibKzSlotInfo(i);
    char total[32];
    char data[32];
    MicroProfileFormatBytes(info.total, total);
    MicroProfileFormatBytes(info.dataSize, data);
    // Tested before `present`, so a slot that a stream is filling reads as reserved whatever else
    // its record says.
    if (info.publishing != 0) {
      MicroProfileStringListPush(list, "reserved by stream");
    } else if (info.present != 0) {
      if (info.kind == kMicroProfileSlotMemory) {
        MicroProfileStringListAppendf(list, "memory buffer; %s allocated / %s dump", total, data);
      } else if (info.kind == kMicroProfileSlotLive) {
        MicroProfileStringListAppendf(list, "live context; %s exported", data);
      } else {
        MicroProfileStringListAppendf(list, "file-backed; %s dump", data);
      }
    } else {
      MicroProfileStringListPush(list, i == 0 ? "live context not created" : "free");
    }
  }
}

void tooltipAppendStreamRows(MicroProfileStringList& list) {
  MicroProfileStreamStatus status;
  MicroProfileGetStreamStatus(&status);
  MicroProfileStringListPush(list, "Streaming");
  MicroProfileStringListPush(list, status.active == 0      ? "inactive"
                                   : status.recording == 0 ? "starting"
                                                           : "recording");
  // The remaining rows describe a running stream and are left out when there is none.
  if (status.active == 0) return;
  MicroProfileStringListPush(list, "Type");
  MicroProfileStringListPush(list, status.memory != 0 ? "compressed memory" : "XHTML file");
  MicroProfileStringListPush(list, "Initiated by");
  MicroProfileStringListPush(list, tooltipStreamInitiator(status.kind));
  MicroProfileStringListPush(list, "Target");
  // Target slot 0 stands for output to a file, in which case the path is shown, or just "file"
  // when it is empty.
  if (status.targetSlot != 0) {
    MicroProfileStringListAppendf(list, "slot %u", status.targetSlot);
  } else {
    const std::string path = MicroProfileGetStreamOutputPath();
    MicroProfileStringListAppendf(list, "%s", path.empty() ? "file" : path.c_str());
  }
  char written[32];
  char limit[32];
  MicroProfileFormatBytes(status.bytesWritten, written);
  MicroProfileFormatBytes(status.sizeLimit, limit);
  MicroProfileStringListPush(list, "Recorded / limit");
  MicroProfileStringListAppendf(list, "%s / %s", written,
                                status.sizeLimit == 0 ? "unlimited" : limit);
  char pool[32];
  MicroProfileFormatBytes(status.poolBytes, pool);
  MicroProfileStringListPush(list, "Frame chunk pool");
  MicroProfileStringListAppendf(list, "%s (%s)", pool,
                                status.usesPayloadPool != 0 ? "copy" : "views");
  if (status.memory != 0) {
    char output[32];
    MicroProfileFormatBytes(status.outputReserved, output);
    MicroProfileStringListPush(list, "Output chunks");
    MicroProfileStringListAppendf(list, "%s allocated", output);
  }
  // Whole seconds, with the rest cut off: 125900 ms gives 125 and prints as "2:05".
  const uint32_t seconds = status.elapsedMs / 1000;
  MicroProfileStringListPush(list, "Elapsed");
  MicroProfileStringListAppendf(list, "%u:%02u", seconds / 60, seconds % 60);
}

// The script-slot provider's seven numbers (used, total, Script_Name used,
// Script_Name capacity, profilebegin capacity, Script_Name game count,
// profilebegin game count), when one is installed.
void tooltipAppendScriptSlotRows(MicroProfileStringList& list) {
  const std::vector<std::string> slots = MicroProfileGetScriptSlots();
  // Fewer than seven entries mean that no usable provider is installed, and the section is left
  // out; further entries are ignored.
  if (slots.size() < 7) return;
  long long n[7];
  for (int i = 0; i < 7; ++i)
    n[i] = std::strtoll(slots[static_cast<size_t>(i)].c_str(), nullptr, 10);
  const long long used = n[0], total = n[1], nameUsed = n[2], nameCap = n[3], beginCap = n[4];
  const long long nameGame = n[5], beginGame = n[6];
  // What the provider does not report is derived: with 10 used, 4 of them names, and 3 and 5 game
  // slots, game is 8, core is 10 - 8 = 2 and profilebegin uses 10 - 4 = 6.
  const long long game = nameGame + beginGame;
  const long long beginUsed = used - nameUsed;
  MicroProfileStringListPush(list, "Script Scope Slots");
  MicroProfileStringListAppendf(list, "%d used (%d game, %d core) / %d free / %d total",
                                static_cast<int>(used), static_cast<int>(game),
                                static_cast<int>(used - game), static_cast<int>(total - used),
                                static_cast<int>(total));
  MicroProfileStringListPush(list, "  Script_Name");
  MicroProfileStringListAppendf(list, "%d used (%d game, %d core) / %d cap",
                                static_cast<int>(nameUsed), static_cast<int>(nameGame),
                                static_cast<int>(nameUsed - nameGame), static_cast<int>(nameCap));
  MicroProfileStringListPush(list, "  profilebegin");
  MicroProfileStringListAppendf(list, "%d used (%d game, %d core) / %d cap",
                                static_cast<int>(beginUsed), static_cast<int>(beginGame),
                                static_cast<int>(beginUsed - beginGame),
                                static_cast<int>(beginCap));
}

// Estimates, per thread log, how many entries the previous frame wrote and how many frames of that
// size the ring can hold.
void tooltipAppendUsageRows(MicroProfileStringList& list) {
  const ZVT::Profiler::Core::FrameState& frames = ZVT::Profiler::Core::MicroProfileFrames();
  const uint32_t newest =
      frames.current.load(std::memory_order_relaxed) % ZVT::Profiler::Core::kMaxFrames;
  // The ring size is added before subtracting 1, so that slot 0 leads to the last slot and the
  // unsigned value does not wrap.
  const uint32_t last =
      (newest + ZVT::Profiler::Core::kMaxFrames - 1) % ZVT::Profiler::Core::kMaxFrames;
  MicroProfileStringListPush(list, "Usage");
  MicroProfileStringListPush(list, "markers [frames] ");
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < ZVT::Profiler::Core::kMaxThreadLogs; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr || log->buffer.load(std::memory_order_acquire) == nullptr ||
        log->capacity == 0) {
      continue;
    }
    const uint32_t begin = frames.frames[last].logPositions[slot];
    const uint32_t end = frames.frames[newest].logPositions[slot];
    // Counts across the ring's end: with a capacity of 1000, begin 990 and end 10 give (10 + 1000
    // - 990) % 1000 = 20 entries, so the ring lasts 1000 / 20 = 50 such frames. A log with no
    // entries shows its capacity, which also avoids dividing by zero.
    const uint32_t written = (end + log->capacity - begin % log->capacity) % log->capacity;
    MicroProfileStringListAppendf(list, "%s", log->name);
    MicroProfileStringListAppendf(
        list, "%9d [%7d]", static_cast<int>(written),
        static_cast<int>(written == 0 ? log->capacity : log->capacity / written));
  }
}

// Takes alternating labels and values, at most 16 strings in all, because the array is filled
// without a check.
void tooltipDrawHelpPairs(int32_t x, int32_t y, std::initializer_list<const char*> texts) {
  const char* list[16];
  uint32_t count = 0;
  for (const char* text : texts) list[count++] = text;
  MicroProfileDrawTooltip(x, y, list, count, kMicroProfileHelpColour);
}

}  // namespace

void MicroProfileDrawHelpOverlay() {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint32_t mode = MicroProfileGetDisplayMode();
  const int32_t width = static_cast<int32_t>(ui.screenWidth);
  static char lockLabel[32];
  snprintf(lockLabel, sizeof lockLabel, "%s + %s", "Mod", "Left-Click");
  if ((mode & 2) != 0) {
    // The screen's width as x makes the tooltip code push the panel back until it touches the
    // right edge. The second panel starts at 20 and has two rows, so it ends above this one at 70.
    tooltipDrawHelpPairs(width, 70,
                         {"Left-Click", "Toggle Graph", "Right-Click", "Zoom", lockLabel,
                          "Lock Tooltip", "Drag", "Pan View", "Mouse Wheel", "Zoom"});
    tooltipDrawHelpPairs(width, 20, {"Left-Click", "Center View", "Right-Click", "Zoom to frame"});
  } else if ((mode & 1) != 0 && MicroProfileAnyTimerColumnEnabled()) {
    tooltipDrawHelpPairs(
        width, 70, {"Left-Click", "Toggle Graph", lockLabel, "Lock Tooltip", "Drag", "Pan View"});
  }

  static MicroProfileStringList list;
  MicroProfileStringListClear(list);
  MicroProfileStringListPush(list, "Memory Usage");
  MicroProfileStringListAppendf(
      list, "%4.2fmb",
      static_cast<double>(tooltipState().memoryUsed.load(std::memory_order_relaxed)) / (1 << 20));
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "LibKZ Slots");
  MicroProfileStringListPush(list, "state / memory / dump");
  tooltipAppendSlotRows(list);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  tooltipAppendStreamRows(list);
  tooltipAppendScriptSlotRows(list);
  MicroProfileStringListPush(list, "");
  MicroProfileStringListPush(list, "");
  tooltipAppendUsageRows(list);
  // Starting 10 pixels above the bottom, the panel is moved up by as much as its rows need, so it
  // grows upwards as slots, stream rows and thread logs are added.
  MicroProfileDrawTooltip(0, static_cast<int32_t>(ui.screenHeight) - 10, list.entries, list.count,
                          kMicroProfileHelpColour);
}
