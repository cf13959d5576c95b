#include "profiler/ui/tooltips.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "profiler/ui/ui.h"

// --- Drawing helpers -------------------------------------------------------------------

namespace {

uint32_t tooltipClampPixel(int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

}  // namespace

void MicroProfileDrawBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour0,
                         uint32_t colour1) {
  MicroProfileDrawInterface* draw = MicroProfileGetDrawInterface();
  if (draw == nullptr || x1 <= 0 || y1 <= 0) return;
  draw->drawBox(tooltipClampPixel(x0), tooltipClampPixel(y0), static_cast<uint32_t>(x1),
                static_cast<uint32_t>(y1), colour0, colour1);
}

void MicroProfileDrawText(int32_t x, int32_t y, uint32_t colour, const char* text,
                          uint32_t length) {
  MicroProfileDrawInterface* draw = MicroProfileGetDrawInterface();
  if (draw == nullptr || text == nullptr || length == 0 || y < 0) return;
  if (x < 0) {
    // Characters left of the screen's edge are dropped; the rest stay in
    // their places.
    const uint32_t skip = static_cast<uint32_t>((-static_cast<int64_t>(x) + 5) / 6);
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

void MicroProfileDrawLineStrip(uint32_t count, const float* points, uint32_t colour) {
  MicroProfileDrawInterface* draw = MicroProfileGetDrawInterface();
  if (draw == nullptr || count == 0 || points == nullptr) return;
  draw->drawLines(count, points, colour);
}

void MicroProfileDrawLine2D(float x0, float y0, float x1, float y1, uint32_t colour) {
  const float points[4] = {x0, y0, x1, y1};
  MicroProfileDrawLineStrip(2, points, colour);
}

void MicroProfileDrawShadedBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour,
                               bool flat) {
  if (flat) {
    MicroProfileDrawBox(x0, y0, x1, y1, colour, colour);
    return;
  }
  const uint32_t r = (colour >> 16) & 0xff;
  const uint32_t g = (colour >> 8) & 0xff;
  const uint32_t b = colour & 0xff;
  const uint32_t hi = std::max({r, g, b, 30u});
  const uint32_t lo = std::min(std::min({r, g, b}), 180u);
  const uint32_t alpha = colour & 0xff000000;
  const uint32_t light = alpha | (((r + hi) / 2) << 16) | (((g + hi) / 2) << 8) | ((b + hi) / 2);
  const uint32_t dark = alpha | (((r + lo) / 2) << 16) | (((g + lo) / 2) << 8) | ((b + lo) / 2);
  MicroProfileDrawBox(x0, y0, x1, y1, light, dark);
}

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
  list.count = 0;
  list.poolPosition = list.pool;
}

void MicroProfileStringListPush(MicroProfileStringList& list, const char* text) {
  if (list.count < kMicroProfileStringListEntries) list.entries[list.count++] = text;
}

void MicroProfileStringListAppendv(MicroProfileStringList& list, const char* format,
                                   va_list arguments) {
  if (list.poolPosition == nullptr) list.poolPosition = list.pool;
  const size_t room =
      static_cast<size_t>(list.pool + kMicroProfileStringListPool - list.poolPosition);
  if (list.count >= kMicroProfileStringListEntries || room == 0) return;
  char* at = list.poolPosition;
  const int written = vsnprintf(at, room, format, arguments);
  if (written < 0) return;
  list.entries[list.count++] = at;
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
  if (&destination == &source) return;
  std::memcpy(destination.pool, source.pool, sizeof destination.pool);
  const uint32_t count = std::min(source.count, kMicroProfileStringListEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const char* entry = source.entries[i];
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
  uint32_t widest = 0;
  const uint32_t pairs = count / 2;
  for (uint32_t i = 0; i < pairs; ++i) {
    const size_t label = strlen(list[2 * i]);
    const size_t value = strlen(list[2 * i + 1]);
    widest = std::max(widest, static_cast<uint32_t>(label + value));
  }
  int32_t width = static_cast<int32_t>(widest * kMicroProfileCharWidth) + 20;
  if (!withColours) width -= 6;
  return {width, static_cast<int32_t>(pairs * kMicroProfileRowHeight) + 2};
}

void MicroProfileDrawTooltip(int32_t x, int32_t y, const char* const* list, uint32_t count,
                             uint32_t colour, const uint32_t* colours) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const MicroProfileTooltipSize size = MicroProfileMeasureTooltip(list, count, colours != nullptr);
  const int32_t screenWidth = static_cast<int32_t>(ui.screenWidth);
  const int32_t screenHeight = static_cast<int32_t>(ui.screenHeight);
  if (x + size.width > screenWidth) x = screenWidth - size.width;
  if (y + size.height > screenHeight) y = screenHeight - size.height;
  MicroProfileDrawBox(x - 1, y - 1, x + size.width + 1, y + size.height + 1, colour | 0xff000000);
  MicroProfileDrawBox(x, y, x + size.width, y + size.height, kMicroProfileTooltipBody);
  const uint32_t pairs = count / 2;
  int32_t textX = x;
  for (uint32_t i = 0; i < pairs; ++i) {
    const int32_t rowY = y + static_cast<int32_t>(i * kMicroProfileRowHeight);
    textX = x;
    if (colours != nullptr) {
      MicroProfileDrawBox(x + 1, rowY, x + 6, rowY + 5, colours[i] | 0xff000000);
      textX = x + 6;
    }
    const char* label = list[2 * i];
    const char* value = list[2 * i + 1];
    const uint32_t valueLength = static_cast<uint32_t>(strlen(value));
    MicroProfileDrawText(textX + 1, rowY + 1, 0xffffffff, label);
    MicroProfileDrawText(
        x + size.width - static_cast<int32_t>(valueLength * kMicroProfileCharWidth), rowY + 1,
        0xffffffff, value, valueLength);
  }
}

// --- Tooltips (filled in below as they land) -------------------------------------------

void MicroProfileDrawTimerTooltip(int32_t, int32_t, uint32_t, uint64_t) {}
void MicroProfileAppendMetaCounters(MicroProfileStringList&) {}
void MicroProfileAppendLabels(MicroProfileStringList&) {}
void MicroProfileLockTooltip(const MicroProfileStringList&, uint32_t) {}
void MicroProfileDrawFrameTooltip(int32_t, int32_t, int32_t, int32_t) {}
void MicroProfileDrawContextSwitchTooltip(int32_t, int32_t) {}

void MicroProfileDrawLockedTooltips() {}
void MicroProfileDrawHelpOverlay() {}
void MicroProfileDrawHoverTooltip() {}
