// The menu bar and its menus.
#include "profiler/ui/menus.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"
#include "profiler/ui/presets.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_views.h"

namespace {

using MenuText = const char* (*)(uint32_t item, bool* checked);
using MenuClick = void (*)(uint32_t item);

// One title of the bar. `text` is asked for items 0, 1, 2 and so on until it returns null, which
// ends the list, and `click` gets the same item numbers. A text function writes `checked` only for
// items that carry a mark, so the caller must clear it before each call.
struct MenuEntry {
  const char* title;
  MenuText text;  // null: the menu has no list
  MenuClick click;
};

MicroProfileState& menuState() { return *MicroProfileGetState(); }
uint32_t menuMode() { return menuState().displayMode.load(std::memory_order_relaxed); }

// Each text function formats into this buffer; the bar copies the text
// before it asks for the next item.
char gMenuItemText[128];

// Formats at most `limit` characters and cuts the rest. The added 1 is for the terminator, and the
// result is capped at the buffer's 128 bytes. The attribute lets the compiler check the arguments
// against the format.
const char* menuFormat(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* menuFormat(size_t limit, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(gMenuItemText, std::min(limit + 1, sizeof gMenuItemText), format, arguments);
  va_end(arguments);
  return gMenuItemText;
}

// --- Mode ------------------------------------------------------------------------------

struct ModeItem {
  const char* text;
  int32_t mode;  // checked in and set to this mode; -1 neither
};
constexpr ModeItem kModeItems[] = {
    {"Detailed", kMicroProfileModeDetailed},
    {"Timers", kMicroProfileModeTimers},
    {"Counters", kMicroProfileModeCounters},
    {"Frame", kMicroProfileModeFrame},
    {"Hidden", kMicroProfileModeHidden},
    {"Off", -1},
    {"------", -1},
    {"Force Enable", -1},
};
// These two are positions in kModeItems, since their entries share the mode -1 with the dashes.
// Moving a row of the table means changing them too.
constexpr uint32_t kModeItemOff = 5;
constexpr uint32_t kModeItemForceEnable = 7;

const char* modeText(uint32_t item, bool* checked) {
  if (item >= std::size(kModeItems)) return nullptr;
  const ModeItem& entry = kModeItems[item];
  if (entry.mode >= 0) *checked = menuMode() == static_cast<uint32_t>(entry.mode);
  // Force Enable has no mode of its own. Its mark follows the enabled state, which modeClick
  // flips.
  if (item == kModeItemForceEnable) *checked = MicroProfileIsEnabled();
  return entry.text;
}

void modeClick(uint32_t item) {
  if (item >= std::size(kModeItems)) return;
  const ModeItem& entry = kModeItems[item];
  if (entry.mode >= 0) {
    MicroProfileSetDisplayMode(static_cast<uint32_t>(entry.mode));
  } else if (item == kModeItemOff) {
    // Off goes further than the Hidden entry: it also marks the input as consumed and turns the
    // on-screen display off after the mode is set.
    MicroProfileGetUiState().inputConsumed = 1;
    MicroProfileSetDisplayMode(kMicroProfileModeHidden);
    MicroProfileSetOnScreenVisible(false, false);
  } else if (item == kModeItemForceEnable) {
    MicroProfileSetEnabled(MicroProfileIsEnabled() ? 0 : 1);
  }
}

// --- Groups ----------------------------------------------------------------------------

// The category a group belongs to: the first whose mask holds it.
uint32_t groupCategory(const MicroProfileState& s, uint32_t group) {
  for (uint32_t c = 0; c < s.categoryCount; ++c) {
    if ((s.categories[c].groupMask >> group) & 1) return c;
  }
  // A group that no category's mask holds is listed under the first category.
  return 0;
}

// Refills the sorted list behind the Groups menu. groupsText and groupsClick both call it before
// they index the list, so a row's text and its click refer to the same entry.
void rebuildGroupMenu() {
  const MicroProfileState& s = menuState();
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint32_t wanted = s.groupCount + s.categoryCount;
  // The number of entries serves as the change test: the list is built again only when the groups
  // and categories together no longer add up to what it holds. The stored name pointers are kept
  // until then.
  if (wanted == ui.groupMenuCount) return;
  uint32_t count = 0;
  for (uint32_t c = 0; c < s.categoryCount && count < kMicroProfileGroupMenuEntries; ++c)
    ui.groupMenu[count++] = {1, c, c, s.categories[c].name};
  for (uint32_t g = 0; g < s.groupCount && count < kMicroProfileGroupMenuEntries; ++g)
    ui.groupMenu[count++] = {0, groupCategory(s, g), g, s.groups[g].name};
  // Orders by category, then the category's own row (kind 1) before its groups (kind 0), then by
  // name without regard to case. Category 0 with groups "render" and "Audio" gives: the category,
  // Audio, render.
  std::sort(ui.groupMenu, ui.groupMenu + count,
            [](const MicroProfileGroupMenuEntry& a, const MicroProfileGroupMenuEntry& b) {
              if (a.category != b.category) return a.category < b.category;
              if (a.kind != b.kind) return a.kind > b.kind;  // the category first
              return strcasecmp(a.name, b.name) < 0;
            });
  ui.groupMenuCount = count;
}

const char* groupsText(uint32_t item, bool* checked) {
  const MicroProfileState& s = menuState();
  // Item 0 is a switch of its own, separate from the group mask, so the marks of the other rows do
  // not follow it. The rows after it are the menu entries shifted by one.
  if (item == 0) {
    *checked = s.allGroups.load(std::memory_order_relaxed) != 0;
    return "[ALL]";
  }
  rebuildGroupMenu();
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  if (item - 1 >= ui.groupMenuCount) return nullptr;
  const MicroProfileGroupMenuEntry& entry = ui.groupMenu[item - 1];
  const uint64_t selected = s.categoryGroupMask.load(std::memory_order_relaxed);
  // A category is marked only when all its groups are selected: with mask 0b0110 and 0b0010
  // selected it stays unmarked.
  if (entry.kind == 1) {
    const uint64_t mask = s.categories[entry.index].groupMask;
    *checked = (selected & mask) == mask;
    return menuFormat(94, "[%s]", entry.name);
  }
  *checked = ((selected >> (entry.index % 64)) & 1) != 0;
  return menuFormat(94, "   %s", entry.name);
}

void groupsClick(uint32_t item) {
  MicroProfileState& s = menuState();
  if (item == 0) {
    s.allGroups.store(1 - s.allGroups.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return;
  }
  rebuildGroupMenu();
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  if (item - 1 >= ui.groupMenuCount) return;
  const MicroProfileGroupMenuEntry& entry = ui.groupMenu[item - 1];
  const uint64_t selected = s.categoryGroupMask.load(std::memory_order_relaxed);
  if (entry.kind == 1) {
    const uint64_t mask = s.categories[entry.index].groupMask;
    // A category that is partly selected is completed first, and only a fully selected one is
    // cleared. With mask 0b0110 and 0b0011 selected, one click gives 0b0111 and the next gives
    // 0b0001, leaving groups outside the category alone.
    s.categoryGroupMask.store((selected & mask) != mask ? selected | mask : selected & ~mask,
                              std::memory_order_relaxed);
  } else {
    s.categoryGroupMask.store(selected ^ (uint64_t{1} << (entry.index % 64)),
                              std::memory_order_relaxed);
  }
}

// --- Aggregate -------------------------------------------------------------------------

constexpr uint32_t kAggregateValues[] = {0, 10, 20, 30, 60, 120};

const char* aggregateText(uint32_t item, bool* checked) {
  if (item >= std::size(kAggregateValues)) return nullptr;
  *checked = menuState().aggregateFrames == kAggregateValues[item];
  // The value 0 stands for an aggregate without a frame limit, so it gets a word instead of a
  // number.
  if (item == 0) return "Infinite";
  return menuFormat(126, "%7u", kAggregateValues[item]);
}

void aggregateClick(uint32_t item) {
  // An aggregate of 0 frames also asks for the aggregate to start again.
  if (item < std::size(kAggregateValues))
    ZVT::Profiler::Core::MicroProfileSetAggregateFrames(kAggregateValues[item]);
}

// --- Timers ----------------------------------------------------------------------------

constexpr const char* kTimerColumns[] = {
    "Time",          "Average", "Max", "Min", "Call Count", "Exclusive Timers", "Exclusive Average",
    "Exclusive Max",
};
// Equals the number of entries in kTimerColumns. Items 0 to 7 are the columns, item 8 is the
// dashes and the meta counters follow from item 9.
constexpr uint32_t kTimerSeparatorItem = 8;

const char* timersText(uint32_t item, bool* checked) {
  const uint32_t flags = menuState().requestedColumnFlags.load(std::memory_order_relaxed);
  if (item < kTimerSeparatorItem) {
    *checked = ((flags >> item) & 1) != 0;
    return kTimerColumns[item];
  }
  if (item == kTimerSeparatorItem) return "------";
  // The separator takes an item but no flag bit, so item 9 is meta counter 0 and its flag is bit
  // 8.
  const uint32_t meta = item - kTimerSeparatorItem - 1;
  if (meta >= ZVT::Profiler::Core::kMaxMetaCounters) return nullptr;
  const char* name = MicroProfileGetMetaCounters()[meta].name;
  // The first meta counter without a name ends the list.
  if (name == nullptr) return nullptr;
  *checked = ((flags >> (8 + meta)) & 1) != 0;
  return menuFormat(126, "%s", name);
}

void timersClick(uint32_t item) {
  // Takes the 8 columns and up to 8 meta counters, items 9 to 16. The dashes do nothing.
  if (item == kTimerSeparatorItem || item > kTimerSeparatorItem + 8) return;
  // Items past the separator move down by one to reach the bit timersText reads: item 9 flips bit
  // 8 and item 16 flips bit 15.
  const uint32_t bit = item < kTimerSeparatorItem ? item : item - 1;
  menuState().requestedColumnFlags.fetch_xor(1u << bit, std::memory_order_relaxed);
}

// --- Options ---------------------------------------------------------------------------

constexpr float kReferenceValues[] = {5, 10, 15, 20, 33.33f, 66.66f, 100, 250, 500, 1000};
// Paired by index with kAlphaBytes: the percentage is what the row shows and the byte is what is
// stored, so 50 goes with 0x80. Both tables need the same length and order.
constexpr uint32_t kAlphaPercents[] = {25, 50, 75, 100};
constexpr uint32_t kAlphaBytes[] = {0x40, 0x80, 0xc0, 0xff};
// The kind written into each option row by MicroProfileBuildOptionRows. It tells optionsText and
// optionsClick which setting the row's index belongs to. Headings match no case in either, so they
// have no mark and ignore clicks.
enum OptionKind : uint8_t {
  kOptionReference = 0,
  kOptionBackground = 1,
  kOptionForeground = 2,
  kOptionSpike = 3,
  kOptionHeading = 255,
};

const char* optionsText(uint32_t item, bool* checked) {
  if (item >= kMicroProfileOptionRows) return nullptr;
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  const MicroProfileOptionItem& row = ui.options[item];
  switch (row.kind) {
    // The exact float comparison works because optionsClick stores the very constant from this
    // table. A reference time set elsewhere to another value leaves every row unmarked.
    case kOptionReference:
      *checked = menuState().referenceTimeMs == kReferenceValues[row.index];
      break;
    // The opacity is held in the top byte, so 0x80000000 shifts down to 0x80 and marks the 50%
    // row.
    case kOptionBackground:
      *checked = (ui.backgroundAlpha >> 24) == kAlphaBytes[row.index];
      break;
    case kOptionForeground:
      *checked = (ui.foregroundAlpha >> 24) == kAlphaBytes[row.index];
      break;
    case kOptionSpike:
      *checked = ui.spikeDisplay != 0;
      break;
    default:
      break;
  }
  return row.text;
}

void optionsClick(uint32_t item) {
  if (item >= kMicroProfileOptionRows) return;
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const MicroProfileOptionItem& row = ui.options[item];
  switch (row.kind) {
    case kOptionReference: {
      MicroProfileState& s = menuState();
      s.referenceTimeMs = kReferenceValues[row.index];
      // The inverse is stored beside the reference time and must change with it, or code using one
      // would disagree with code using the other.
      s.referenceTimeMsInverse = 1.0f / s.referenceTimeMs;
      break;
    }
    case kOptionBackground:
      ui.backgroundAlpha = kAlphaBytes[row.index] << 24;
      break;
    case kOptionForeground:
      ui.foregroundAlpha = kAlphaBytes[row.index] << 24;
      break;
    case kOptionSpike:
      ui.spikeDisplay = ui.spikeDisplay != 0 ? 0 : 1;
      break;
    default:
      break;
  }
}

// --- Preset ----------------------------------------------------------------------------

constexpr uint32_t kPresetSeparatorItem = kMicroProfilePresetNameCount;

// Lists every preset name twice, first to load and then to save, with a separator between. With N
// names, items 0 to N-1 load, item N is the dashes and items N+1 to 2N save. No row is ever
// marked.
const char* presetText(uint32_t item, bool*) {
  if (item < kPresetSeparatorItem)
    return menuFormat(126, "Load '%s'", kMicroProfilePresetNames[item]);
  if (item == kPresetSeparatorItem) return "--";
  const uint32_t save = item - kPresetSeparatorItem - 1;
  if (save >= kMicroProfilePresetNameCount) return nullptr;
  return menuFormat(126, "Save '%s'", kMicroProfilePresetNames[save]);
}

void presetClick(uint32_t item) {
  if (item < kPresetSeparatorItem) {
    MicroProfileLoadPreset(kMicroProfilePresetNames[item]);
  } else if (item > kPresetSeparatorItem &&
             item - kPresetSeparatorItem - 1 < kMicroProfilePresetNameCount) {
    MicroProfileSavePreset(kMicroProfilePresetNames[item - kPresetSeparatorItem - 1]);
  }
}

// --- Custom ----------------------------------------------------------------------------

const char* customText(uint32_t item, bool* checked) {
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  // A negative active preset means that none is applied, which marks the Disable row.
  if (item == 0) {
    *checked = ui.activeCustomPreset < 0;
    return "Disable";
  }
  if (item == 1) return "--";
  // Disable and the dashes take items 0 and 1, so item 2 is custom preset 0. customClick uses the
  // same shift.
  const uint32_t index = item - 2;
  if (index >= ui.customPresetCount) return nullptr;
  *checked = ui.activeCustomPreset == static_cast<int32_t>(index);
  return menuFormat(126, "%s", ui.customPresets[index].name);
}

void customClick(uint32_t item) {
  if (item == 0) {
    MicroProfileDisableCustomPreset();
  } else if (item >= 2) {
    MicroProfileApplyCustomPreset(item - 2);
  }
}

// --- Flamegraphs -----------------------------------------------------------------------

const char* flameText(uint32_t item, bool* checked) {
  // The provider list is a local, so the name is formatted into the shared buffer and the returned
  // text outlives it.
  const std::vector<MicroProfileFlameProvider> providers = MicroProfileGetFlameProviders();
  if (item >= providers.size()) return nullptr;
  *checked = menuMode() == kMicroProfileModeFlameGraph &&
             MicroProfileGetUiState().flameProvider == static_cast<int32_t>(item);
  return menuFormat(62, "[%s]", providers[item].name);
}

void flameClick(uint32_t item) {
  if (item < MicroProfileGetFlameProviders().size()) MicroProfileSelectFlameGraph(item);
}

// --- Network ---------------------------------------------------------------------------

constexpr const char* kNetworkItems[] = {"Verbosity Level", "Off", "Low", "High"};

// Item 0 is a heading and is never marked. The levels sit one below their item: verbosity 0 marks
// Off at item 1 and verbosity 2 marks High at item 3. networkClick stores item - 1 to match.
const char* networkText(uint32_t item, bool* checked) {
  if (item >= std::size(kNetworkItems)) return nullptr;
  *checked = item != 0 && menuState().networkVerbosity.load(std::memory_order_relaxed) + 1u == item;
  return kNetworkItems[item];
}

void networkClick(uint32_t item) {
  if (item >= 1 && item < std::size(kNetworkItems))
    menuState().networkVerbosity.store(static_cast<uint8_t>(item - 1), std::memory_order_relaxed);
}

// --- The table -------------------------------------------------------------------------

char gAggregateTitle[32];

// Fills the table from the current state and returns how many entries are valid, 12 or 13. It is
// built anew for each use because the aggregate title, the Pause title and the overflow entry
// change. MicroProfileDrawMenuBar compares positions with the kMicroProfileMenu constants, so the
// order must agree with them.
uint32_t buildMenus(MenuEntry (&menus)[13]) {
  const MicroProfileState& s = menuState();
  // Without a frame limit the title shows how many frames have been aggregated so far instead of
  // 0.
  const uint32_t aggregate = s.aggregateFrames != 0 ? s.aggregateFrames : s.aggregatedFrameCount;
  std::snprintf(gAggregateTitle, sizeof gAggregateTitle, "Aggregate[%u]", aggregate);
  uint32_t n = 0;
  menus[n++] = {"Mode", modeText, modeClick};
  menus[n++] = {"Groups", groupsText, groupsClick};
  menus[n++] = {gAggregateTitle, aggregateText, aggregateClick};
  menus[n++] = {"Timers", timersText, timersClick};
  menus[n++] = {"Options", optionsText, optionsClick};
  menus[n++] = {"Preset", presetText, presetClick};
  menus[n++] = {"Custom", customText, customClick};
  menus[n++] = {"[Dump]", MicroProfileDumpMenuText, MicroProfileDumpMenuClick};
  menus[n++] = {"Flamegraphs", flameText, flameClick};
  menus[n++] = {s.collecting.load(std::memory_order_relaxed) != 0 ? "Pause" : "Unpause", nullptr,
                nullptr};
  menus[n++] = {"Help", nullptr, nullptr};
  // This optional entry comes after Help, so the positions before it stay fixed. Only Network
  // moves, from 11 to 12.
  if (s.overflowIndicator.load(std::memory_order_relaxed) > 0)
    menus[n++] = {"!BUFFERSFULL!", nullptr, nullptr};
  menus[n++] = {"Network", networkText, networkClick};
  return n;
}

// The right edge counts as inside but the bottom edge does not, so of two rows stacked on each
// other only one has the mouse.
bool mouseIn(const MicroProfileUiState& ui, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const int32_t x = static_cast<int32_t>(ui.mouseX), y = static_cast<int32_t>(ui.mouseY);
  return x >= x0 && x <= x1 && y >= y0 && y < y1;
}

// The list of `menu` below its title at x; whether the mouse is inside it.
bool drawMenuList(uint32_t menuIndex, const MenuEntry& menu, int32_t x, uint32_t barColour,
                  uint32_t textColour) {
  // Works in two passes, since the box must be drawn under the text and its size depends on all
  // the rows: the first asks for every text to measure it, the second asks again to draw and to
  // handle clicks.
  MicroProfileUiState& ui = MicroProfileGetUiState();
  uint32_t items = 0;
  size_t longest = 0;
  for (;; ++items) {
    bool checked = false;
    const char* text = menu.text(items, &checked);
    if (text == nullptr) break;
    // The length is taken at once, because the next call may overwrite the text in the shared
    // buffer.
    longest = std::max(longest, std::strlen(text));
  }
  const bool dumpMenu = menuIndex == kMicroProfileMenuDump;
  const uint32_t recent = dumpMenu ? MicroProfileDumpMenuRecentRows() : 0;
  if (recent > 0) {
    // 16 is the length of the "[ Latest dumps ]" heading, which must fit even when every name is
    // shorter.
    longest = std::max<size_t>(longest, 16);
    for (uint32_t i = 0; i < recent; ++i)
      longest = std::max(longest, MicroProfileDumpMenuRecentName(i).size());
  }
  const int32_t top = kMicroProfileMenuListTop;
  // Characters are 6 pixels wide, and the extra 12 make room for the mark and the space before
  // each text. A longest text of 10 characters gives a list 72 pixels wide.
  const int32_t right = x + static_cast<int32_t>(longest) * 6 + 12;
  // The recent dumps add one row each and one for their heading: 5 items and 3 dumps make 9 rows.
  const int32_t rows = static_cast<int32_t>(items + (recent > 0 ? recent + 1 : 0));
  const int32_t bottom = top + rows * kMicroProfileRowHeight;
  MicroProfileDrawBox(x, top, right, bottom, barColour);

  const int32_t mx = static_cast<int32_t>(ui.mouseX), my = static_cast<int32_t>(ui.mouseY);
  // Starts right below the y range in which the titles react (up to 8), so the list stays open
  // while the mouse travels from the title down to the first row.
  const bool inside = my > 8 && my <= bottom && mx >= x && mx <= right;
  const bool clicked = ui.leftClick != 0 || ui.rightClick != 0;
  char line[256];
  for (uint32_t k = 0; k < items; ++k) {
    bool checked = false;
    const char* text = menu.text(k, &checked);
    // A click on an earlier row in this same loop can change what the menu lists, so the end is
    // tested again here.
    if (text == nullptr) break;
    const int32_t y = top + static_cast<int32_t>(k) * kMicroProfileRowHeight;
    // The line is formatted before the click is handled, so a clicked row shows its old mark until
    // the next draw. snprintf returns the untruncated length, hence the cut to 254 characters
    // below, the most that fit in 255 bytes.
    const int length = std::snprintf(line, 255, "%c %s", checked ? '*' : ' ', text);
    if (inside && mouseIn(ui, x, y, right, y + kMicroProfileRowHeight)) {
      MicroProfileDrawBox(x, y, right, y + kMicroProfileRowHeight, kMicroProfileMenuHoverColour);
      if (clicked) menu.click(k);
    }
    MicroProfileDrawText(x, y, textColour, line, static_cast<uint32_t>(std::min(length, 254)));
  }
  if (recent == 0) return inside;

  int32_t y = top + static_cast<int32_t>(items) * kMicroProfileRowHeight;
  MicroProfileDrawBox(x, y, right, y + kMicroProfileRowHeight, kMicroProfileMenuDumpColour);
  int length = std::snprintf(line, sizeof line, "  %s", "[ Latest dumps ]");
  MicroProfileDrawText(x, y, textColour, line, static_cast<uint32_t>(length));
  bool rowHovered = false;
  for (uint32_t i = 0; i < recent; ++i) {
    y += kMicroProfileRowHeight;
    const std::string name = MicroProfileDumpMenuRecentName(i);
    length = std::snprintf(line, sizeof line, "  %s", name.c_str());
    if (inside && mouseIn(ui, x, y, right, y + kMicroProfileRowHeight)) {
      rowHovered = true;
      MicroProfileDrawBox(x, y, right, y + kMicroProfileRowHeight, kMicroProfileMenuHoverColour);
      // These rows tell the two buttons apart, unlike the items above, where either one clicks.
      if (ui.leftClick != 0) MicroProfileDumpMenuOpenRecent(i, false);
      if (ui.rightClick != 0) MicroProfileDumpMenuOpenRecent(i, true);
    }
    MicroProfileDrawText(x, y, textColour, line,
                         static_cast<uint32_t>(std::min<int>(length, sizeof line - 1)));
  }
  // Drawn after the loop so that no later row is painted over the tooltip.
  if (rowHovered) {
    static const char* const kRecentHelp[] = {"Left click:", "open in browser",
                                              "Right click:", "show in folder"};
    MicroProfileDrawTooltip(mx, my + 20, kRecentHelp, 4, 0xffaaaaaa);
  }
  return inside;
}

// "Time[..] Avg[..] Max[..]" at the bar's right end.
void drawFrameSummary(uint32_t width, uint32_t textColour) {
  const ZVT::Profiler::Core::FrameState& frames = ZVT::Profiler::Core::MicroProfileFrames();
  const MicroProfileState& s = menuState();
  const float msPerTick = MicroProfileMsPerTickCpu();
  // At least 1, so that the average does not divide by zero while no aggregate holds a frame.
  const uint32_t aggregated = std::max<uint32_t>(s.framesInLastAggregate, 1);
  char text[64];
  const int length =
      std::snprintf(text, 63, "Time[%6.2f] Avg[%6.2f] Max[%6.2f]",
                    static_cast<double>(frames.lastFrameTime * msPerTick),
                    static_cast<double>(frames.lastAggregateFrameTimeSum * msPerTick / aggregated),
                    static_cast<double>(frames.lastAggregateFrameTimeMax * msPerTick));
  // snprintf may report more than it wrote, so the length is cut to the 62 characters that fit.
  // The text ends at the right edge: the usual 36 characters start at x 1064 in a width of 1280.
  const int32_t n = std::min(length, 62);
  MicroProfileDrawText(static_cast<int32_t>(width) - n * 6, 0, textColour, text,
                       static_cast<uint32_t>(n));
}

}  // namespace

uint32_t MicroProfileMenuCount() {
  MenuEntry menus[13];
  return buildMenus(menus);
}

// The aggregate title points into a static buffer that is rewritten whenever the table is built,
// so copy a title to keep it.
const char* MicroProfileMenuTitle(uint32_t menu) {
  MenuEntry menus[13];
  return menu < buildMenus(menus) ? menus[menu].title : nullptr;
}

const char* MicroProfileMenuItemText(uint32_t menu, uint32_t item, bool* checked) {
  MenuEntry menus[13];
  *checked = false;
  // The table is filled by the first operand, so this order must stay: the second reads an entry
  // only once the index is known to be valid. Menus without a list, such as Help, return null as
  // well.
  if (menu >= buildMenus(menus) || menus[menu].text == nullptr) return nullptr;
  return menus[menu].text(item, checked);
}

// The index refers to the table as it is now, so the last menu's index changes when the overflow
// entry comes or goes.
void MicroProfileMenuItemClick(uint32_t menu, uint32_t item) {
  MenuEntry menus[13];
  if (menu < buildMenus(menus) && menus[menu].click != nullptr) menus[menu].click(item);
}

// Draws the bar, finds the title under the mouse, then draws one list at most and records in
// `openMenu` which one should stay open for the next call.
int32_t MicroProfileDrawMenuBar(uint32_t width) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const uint32_t mode = menuMode();
  uint32_t barColour = kMicroProfileMenuBarColour;
  uint32_t textColour = 0xffffffff;
  // The other colours show that clicks pass through. They need the mouse over the controls, the
  // key held and one of the three modes listed here.
  if (MicroProfileIsMouseOverControls(false) && ui.clickThroughHeld != 0 &&
      (mode == kMicroProfileModeDetailed || mode == kMicroProfileModeFrame ||
       mode == kMicroProfileModeHidden)) {
    barColour = kMicroProfileMenuBarClickThroughColour;
    textColour = kMicroProfileMenuTextClickThroughColour;
  }
  MicroProfileDrawBox(0, 0, static_cast<int32_t>(width), 10, barColour);
  MicroProfileDrawText(0, 0, 0xffffffff, "MicroProfiler");

  MenuEntry menus[13];
  const uint32_t count = buildMenus(menus);
  int32_t titleX[13];
  int32_t hovered = -1;
  int32_t x = kMicroProfileMenuTitleX;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t length = static_cast<int32_t>(std::strlen(menus[i].title));
    const int32_t end = x + length * 6;
    titleX[i] = x;
    if (i == kMicroProfileMenuDump)
      MicroProfileDrawBox(x - 1, 0, end, 10, kMicroProfileMenuDumpColour);
    const int32_t mx = static_cast<int32_t>(ui.mouseX), my = static_cast<int32_t>(ui.mouseY);
    // Titles react only while nothing of equal or higher rank than the controls owns the mouse.
    // The 6 pixels between titles keep two from matching at once, even with both ends included.
    if (my <= 8 && mx >= x && mx <= end && ui.mouseOwner < kMicroProfileOwnerControls) {
      ui.mouseOwner = kMicroProfileOwnerMenu;
      MicroProfileDrawBox(x - 1, 0, end, 10, kMicroProfileMenuHoverColour);
      hovered = static_cast<int32_t>(i);
      // The bar only raises a request with either button and does not change `collecting` itself.
      // Several clicks before it is taken up count as one.
      if (i == kMicroProfileMenuPause && (ui.leftClick != 0 || ui.rightClick != 0))
        MicroProfileGetState()->pauseToggleRequest.store(1, std::memory_order_relaxed);
    }
    MicroProfileDrawText(x, 0, textColour, menus[i].title, static_cast<uint32_t>(length));
    x = end + 6;
  }

  // A hovered title replaces the list that was open. With no title hovered, the list from the last
  // call is drawn again so the mouse can be tested against it.
  const int32_t drawn = hovered >= 0 ? hovered : ui.openMenu;
  int32_t next = hovered;
  // The remembered index is checked against the count because the overflow entry may have gone
  // since: index 12 is valid with 13 menus but not with 12.
  if (drawn >= 0 && static_cast<uint32_t>(drawn) < count && menus[drawn].text != nullptr) {
    if (drawMenuList(static_cast<uint32_t>(drawn), menus[drawn], titleX[drawn], barColour,
                     textColour))
      next = drawn;
  }
  // The list stays open while the mouse is on its title or inside it. Once the mouse leaves both,
  // this stores -1 and the next call draws no list.
  ui.openMenu = next;
  drawFrameSummary(width, textColour);
  return kMicroProfileMenuHelp;
}

// Switches to the flame graph mode and resets zoom, hovered node and root, so nothing of the
// previous graph's view carries over. The index is stored as given; flameClick checks it first.
void MicroProfileSelectFlameGraph(uint32_t index) {
  MicroProfileSetDisplayMode(kMicroProfileModeFlameGraph);
  MicroProfileUiState& ui = MicroProfileGetUiState();
  ui.flameProvider = static_cast<int32_t>(index);
  ui.flameZoom = 1.0f;
  ui.hoveredFlameNode = 0;
  ui.flameRoot = ~uint64_t{0};
}

// Replaces the current message and restarts its time of three seconds, counted in CPU ticks. "Dump
// saved" with "somewhere" becomes "Dump saved: somewhere"; a null or empty detail leaves out the
// colon. Text too long for the buffer is cut.
void MicroProfileShowMessage(const char* text, const char* detail) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  if (detail != nullptr && detail[0] != '\0') {
    std::snprintf(ui.message, sizeof ui.message, "%s: %s", text, detail);
  } else {
    std::snprintf(ui.message, sizeof ui.message, "%s", text);
  }
  ui.messageExpiry = MicroProfileTick() + 3 * MicroProfileTicksPerSecondCpu();
}

// Fills the rows that optionsText and optionsClick read: four headings, 10 reference times, 4
// background and 4 foreground opacities and the spike switch, 23 in all. kMicroProfileOptionRows
// must agree when a row is added or removed.
void MicroProfileBuildOptionRows(MicroProfileUiState& ui) {
  uint32_t n = 0;
  // `index` is the row's position in its value table, not in the menu, so the click can look the
  // value up directly. The 33.33 row, for example, has index 4 but is menu item 5, after the
  // heading.
  auto add = [&](uint8_t kind, uint8_t index, const char* format, auto value) {
    MicroProfileOptionItem& row = ui.options[n++];
    std::snprintf(row.text, sizeof row.text, format, value);
    row.kind = kind;
    row.index = index;
  };
  add(kOptionHeading, 0, "%s", "Reference");
  for (uint8_t i = 0; i < std::size(kReferenceValues); ++i)
    add(kOptionReference, i, "  %6.2fms", static_cast<double>(kReferenceValues[i]));
  add(kOptionHeading, 0, "%s", "BG Opacity");
  for (uint8_t i = 0; i < std::size(kAlphaPercents); ++i)
    add(kOptionBackground, i, "  %7u%%", kAlphaPercents[i]);
  add(kOptionHeading, 0, "%s", "FG Opacity");
  for (uint8_t i = 0; i < std::size(kAlphaPercents); ++i)
    add(kOptionForeground, i, "  %7u%%", kAlphaPercents[i]);
  add(kOptionHeading, 0, "%s", "Spike Display");
  add(kOptionSpike, 0, "%s", "  Enable");
}
