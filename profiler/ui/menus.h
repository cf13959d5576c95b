// The menu bar along the top of the on-screen profiler: its titles, the
// lists they open and what a click on an item does. The entry points the
// main draw calls (MicroProfileDrawMenuBar, MicroProfileShowMessage, ...)
// are declared in ui_views.h; this header names the menus and their
// colours, and gives tests an item's text without a draw.
#pragma once

#include <cstdint>
#include <string>

// Menu indexes, in bar order. "!BUFFERSFULL!" is inserted after "Help"
// only while the profiler's overflow indicator is above 0, which moves
// "Network" from 11 to 12.
enum MicroProfileMenuIndex : int32_t {
  kMicroProfileMenuMode = 0,
  kMicroProfileMenuGroups = 1,
  kMicroProfileMenuAggregate = 2,
  kMicroProfileMenuTimers = 3,
  kMicroProfileMenuOptions = 4,
  kMicroProfileMenuPreset = 5,
  kMicroProfileMenuCustom = 6,
  kMicroProfileMenuDump = 7,
  kMicroProfileMenuFlamegraphs = 8,
  kMicroProfileMenuPause = 9,
  kMicroProfileMenuHelp = 10,
};

constexpr uint32_t kMicroProfileMenuBarColour = 0xff313131;
constexpr uint32_t kMicroProfileMenuBarClickThroughColour = 0x99313131;
constexpr uint32_t kMicroProfileMenuTextClickThroughColour = 0x55ffffff;
constexpr uint32_t kMicroProfileMenuHoverColour = 0xff888888;
constexpr uint32_t kMicroProfileMenuDumpColour = 0xff5a5a5a;
constexpr uint32_t kMicroProfileMenuTitleX = 96;
constexpr uint32_t kMicroProfileMenuListTop = 9;

// The menus of the bar as it stands now: their count and titles (null
// beyond the last).
uint32_t MicroProfileMenuCount();
const char* MicroProfileMenuTitle(uint32_t menu);
// Item `item` of menu `menu` as its list shows it (without the checked
// mark), or null after the last item or for a menu without a list.
// `checked` receives whether it is checked.
const char* MicroProfileMenuItemText(uint32_t menu, uint32_t item, bool* checked);
// What a click on that item does.
void MicroProfileMenuItemClick(uint32_t menu, uint32_t item);

// The "[Dump]" menu (dump_menu.cc, with the dump requests it makes).
const char* MicroProfileDumpMenuText(uint32_t item, bool* checked);
void MicroProfileDumpMenuClick(uint32_t item);
// The recent dumps the open Dump menu lists below its items: how many
// (DFFlag MicroprofilerShowRecentDumps, DFInt MicroprofilerRecentDumpCount,
// at most 10), each one's file name, and opening one with its default
// application or showing it in the file manager (`reveal`).
uint32_t MicroProfileDumpMenuRecentRows();
std::string MicroProfileDumpMenuRecentName(uint32_t index);
void MicroProfileDumpMenuOpenRecent(uint32_t index, bool reveal);
// The message line (ui_views.h declares it too).
void MicroProfileShowMessage(const char* text, const char* detail);
