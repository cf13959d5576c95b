// The on-screen profiler's entry points, input rules, zoom and pan and the
// main draw that composes one frame of the view.
#include "profiler/ui/ui.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/flags/fast_flags.h"
#include "profiler/core/counters.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"
#include "profiler/scope_pool.h"
#include "profiler/ui/ui_views.h"

// Gates the eased vertical scroll of Detailed mode as well as the search: when off,
// targetSearchScroll is neither followed by uiFinishDraw nor updated by a drag.
ZVT_FFLAG(MicroprofilerDetailedSearch, false)

namespace {

// Zero at load; MicroProfileInitUi sets it up.
MicroProfileUiState gUiState;

// What the on-screen profiler keeps outside the record.
struct UiHost {
  MicroProfileDrawInterface* draw = nullptr;  // null between draws
  float inputScale = 1.0f;
  int32_t mouseX = 0;
  int32_t mouseY = 0;
  // Kept until the next MicroProfileDraw ends, because each mouse event copies it to wheelDelta; a
  // plain move after a wheel event in the same frame then doesn't wipe the wheel.
  int32_t wheel = 0;
  // Held levels, changed only by down and up flags, so a move event leaves them alone. The
  // record's leftDown and rightDown hold the previous levels, and uiProcessButtons compares the
  // two.
  int32_t left = 0;
  int32_t right = 0;
  // Lives outside the record because MicroProfileInitUi zeroes the whole record.
  bool initialised = false;
  bool firstDrawDone = false;
  uint32_t mainDraws = 0;
  MicroProfileContextSwitchHover contextSwitchHover{-1, -1, 255, -1, -1, -1};
};
UiHost gUiHost;

using UiLock = std::lock_guard<TVQ::RecursiveMutex>;

MicroProfileState& uiProfilerState() { return *MicroProfileGetState(); }
uint32_t uiDisplayMode() { return uiProfilerState().displayMode.load(std::memory_order_relaxed); }
bool uiCollecting() { return uiProfilerState().collecting.load(std::memory_order_relaxed) != 0; }
// Only posts a request, so uiCollecting may still give the old answer afterwards. Posting twice
// before it is consumed leaves a single 1, hence one toggle and not two.
void uiRequestPauseToggle() {
  uiProfilerState().pauseToggleRequest.store(1, std::memory_order_relaxed);
}
bool uiSearchFlagOn() { return FFlag::MicroprofilerDetailedSearch.get(); }

// The views' mouse: the raw position, or 0, 0 while click-through is held.
void uiRefreshMouse(MicroProfileUiState& ui) {
  ui.mouseX = ui.clickThroughHeld != 0 ? 0 : ui.rawMouseX;
  ui.mouseY = ui.clickThroughHeld != 0 ? 0 : ui.rawMouseY;
}

// The follow-up of every mode change: a visible mode gets the counter
// history and its vertical scroll reset.
void uiApplyMode(uint32_t mode) {
  MicroProfileUiState& ui = gUiState;
  // The mode indexes the per-mode scroll arrays below, so it must be under 8.
  if (mode >= kMicroProfileDisplayModes) return;
  if (mode != kMicroProfileModeOff) {
    MicroProfileEnsureCounterHistory();
    ui.scrollY[mode] = 0;
    // The target has to be reset with the scroll, or uiFinishDraw would ease the view back to the
    // old position.
    if (mode == kMicroProfileModeDetailed && uiSearchFlagOn()) ui.targetSearchScroll = 0;
  } else {
    ui.scrollY[0] = 0;
  }
}

// Step 1 of the mouse input: clicks from the host's button states.
bool uiProcessButtons() {
  MicroProfileUiState& ui = gUiState;
  // With click-through held this is false even over the menu bar, so the controls don't claim the
  // input.
  const bool overControls = uiDisplayMode() != kMicroProfileModeOff &&
                            MicroProfileIsMouseOverControls(true) && ui.clickThroughHeld == 0;
  // In 64 bits: two far-apart positions overflow a 32-bit sum.
  const int64_t distance = std::llabs(static_cast<int64_t>(ui.mouseX) - ui.pressX) +
                           std::llabs(static_cast<int64_t>(ui.mouseY) - ui.pressY);
  // A release is the host's level at 0 while the record still has the button down from the
  // previous event. The record's levels may therefore be updated only at the end.
  const bool leftReleased = gUiHost.left == 0 && ui.leftDown != 0;
  const bool rightReleased = gUiHost.right == 0 && ui.rightDown != 0;
  bool clicked = false;
  // A release counts as a click only near its press: from 100, 100 to 101, 101 is distance 2 and
  // clicks, to 102, 101 is 3 and is a drag. A click with the modifier sets its own field and
  // leaves the plain one at 0.
  if (leftReleased && distance <= 2) {
    (ui.modifierHeld != 0 ? ui.modifierLeftClick : ui.leftClick) = 1;
    clicked = true;
  }
  if (rightReleased && distance <= 2) {
    (ui.modifierHeld != 0 ? ui.modifierRightClick : ui.rightClick) = 1;
    clicked = true;
  }
  // The press point is taken only when both buttons were up, so pressing the second button while
  // the first is held keeps the first one's point.
  if (!clicked && ui.leftDown == 0 && ui.rightDown == 0 &&
      (gUiHost.left != 0 || gUiHost.right != 0)) {
    ui.pressX = static_cast<int32_t>(ui.mouseX);
    ui.pressY = static_cast<int32_t>(ui.mouseY);
  }
  ui.leftDown = gUiHost.left;
  ui.rightDown = gUiHost.right;
  // An open menu keeps its hold on the mouse across releases; otherwise ownership ends with the
  // left button.
  if (ui.leftDown == 0 && ui.openMenu == -1) ui.mouseOwner = kMicroProfileOwnerNone;
  return overControls;
}

int32_t uiClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A host coordinate times the input scale, truncated; kept inside the
// 32-bit range (a float beyond it has no integer value), 0 for a scale
// that is not a number.
int32_t uiScaledCoordinate(int32_t value, float scale) {
  // A double holds every 32-bit integer exactly, including both clamp limits; a float cannot
  // represent INT32_MAX.
  const double scaled = static_cast<double>(value) * static_cast<double>(scale);
  // Must come before the clamp, which would let a NaN through to an undefined cast. The comparison
  // is false for NaN and for negative infinity, so both give 0.
  if (!std::isfinite(scaled)) return scaled > 0 ? INT32_MAX : 0;
  return static_cast<int32_t>(
      std::clamp(scaled, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

void uiDrawCrosshair(uint32_t width, uint32_t height) {
  const MicroProfileUiState& ui = gUiState;
  const float x = static_cast<float>(ui.mouseX);
  const float y = static_cast<float>(ui.mouseY);
  // The arms reach 3 pixels each way and stop at the picture's edges: at x 2 the horizontal line
  // runs from 0 to 5.
  const float left = ui.mouseX < 4 ? 0.0f : x - 3.0f;
  const float top = ui.mouseY < 4 ? 0.0f : y - 3.0f;
  MicroProfileDrawLine2D(left, y, std::min(x + 3.0f, static_cast<float>(width)), y, 0xff00ff00);
  MicroProfileDrawLine2D(x, top, x, std::min(y + 3.0f, static_cast<float>(height)), 0xff00ff00);
}

// The end of every main draw: per-frame input cleared, the window eased
// towards its target.
void uiFinishDraw() {
  MicroProfileUiState& ui = gUiState;
  ui.wheelDelta = 0;
  ui.leftClick = ui.rightClick = ui.modifierLeftClick = ui.modifierRightClick = 0;
  std::atomic<uint32_t>& overflow = uiProfilerState().overflowIndicator;
  // The indicator counts down one per draw; the test stops the unsigned value from wrapping below
  // 0.
  if (overflow.load(std::memory_order_relaxed) > 0)
    overflow.fetch_sub(1, std::memory_order_relaxed);
  // Each draw covers half the remaining way: from 0 towards 100 the start goes 50, 75, 87.5. Code
  // that wants an immediate jump must write both the value and its target.
  ui.viewStartMs += (ui.targetViewStartMs - ui.viewStartMs) * 0.5f;
  ui.viewRangeMs += (ui.targetViewRangeMs - ui.viewRangeMs) * 0.5f;
  if (uiSearchFlagOn()) {
    // The added half rounds the step away from zero. With 1 pixel left, 0.5 + 0.5 moves by 1,
    // where plain truncation would give 0 and stop a pixel short.
    const float diff = ui.targetSearchScroll - static_cast<float>(ui.scrollY[2]);
    ui.scrollY[2] += static_cast<int32_t>(diff * 0.5f + (diff >= 0 ? 0.5f : -0.5f));
  }
}

}  // namespace

// --- The record ----------------------------------------------------------------------

MicroProfileUiState& MicroProfileGetUiState() { return gUiState; }
MicroProfileDrawInterface* MicroProfileGetDrawInterface() { return gUiHost.draw; }
void MicroProfileSetDrawInterfaceForTest(MicroProfileDrawInterface* draw) { gUiHost.draw = draw; }
bool MicroProfileIsUiInitialised() { return gUiHost.initialised; }

void MicroProfileInitUi() {
  if (gUiHost.initialised) return;
  gUiHost.initialised = true;
  MicroProfileUiState& ui = gUiState;
  // Zeroing comes first, then the fields whose idle value isn't zero. The -1 entries matter
  // because 0 is a valid timer, frame or menu index.
  std::memset(static_cast<void*>(&ui), 0, sizeof ui);
  ui.hoveredTimer = -1;
  ui.hoveredFrame = -1;
  ui.hoveredFrameNumber = -1;
  ui.openMenu = -1;
  // Value and target start equal, so the first draws show a steady 50 ms window and don't ease
  // into it.
  ui.viewRangeMs = ui.targetViewRangeMs = 50.0f;
  ui.backgroundAlpha = 0xff000000;
  ui.foregroundAlpha = 0xff000000;
  ui.treeZoom = 1.0f;
  ui.flameZoom = 1.0f;
  ui.hoveredFlameNode = 0;
  ui.flameRoot = ~uint64_t{0};
  ui.screenWidth = 100;
  ui.screenHeight = 100;
  ui.activeCustomPreset = -1;
  ui.customPresetCount = 0;
  ui.counterValueWidth = ui.counterLimitWidth = 100;
  ui.counterValueMax = ui.counterLimitMax = 100;
  MicroProfileBuildOptionRows(ui);
}

void MicroProfileResetUiForTest() {
  std::memset(static_cast<void*>(&gUiState), 0, sizeof gUiState);
  // Clearing the host part also clears the initialised flag and the draw count, so the next draw
  // sets up the record and loads the preset again. Until then the record is all zero, without its
  // -1 markers.
  gUiHost = UiHost{};
}

MicroProfileContextSwitchHover& MicroProfileGetContextSwitchHover() {
  return gUiHost.contextSwitchHover;
}

void MicroProfileResetContextSwitchHover() {
  gUiHost.contextSwitchHover = MicroProfileContextSwitchHover{-1, -1, 255, -1, -1, -1};
}

// The all-groups switch wins over the category selection and yields every registered group; the
// selection itself stays untouched underneath.
uint64_t MicroProfileShownGroupMask() {
  const MicroProfileState& s = uiProfilerState();
  return s.allGroups.load(std::memory_order_relaxed) != 0
             ? s.registeredGroupMask.load(std::memory_order_relaxed)
             : s.categoryGroupMask.load(std::memory_order_relaxed);
}

float MicroProfileMsPerTickCpu() {
  // At 10,000,000 ticks per second this gives 0.0001 ms per tick.
  return 1000.0f / static_cast<float>(MicroProfileTicksPerSecondCpu());
}

float MicroProfileMsPerTickGpu() {
  return 1000.0f / static_cast<float>(MicroProfileTicksPerSecondGpu());
}

float MicroProfileMsPerTickForGroup(uint32_t groupIndex) {
  const MicroProfileState& s = uiProfilerState();
  // The mask keeps the shift below 64, where it would be undefined; an index of 64 reads group 0's
  // bit.
  const uint64_t bit = uint64_t{1} << (groupIndex & 63);
  return (s.gpuGroupMask.load(std::memory_order_relaxed) & bit) != 0 ? MicroProfileMsPerTickGpu()
                                                                     : MicroProfileMsPerTickCpu();
}

// --- Shared rules ----------------------------------------------------------------------

bool MicroProfileIsMouseOverControls(bool includeOpenMenu) {
  const MicroProfileUiState& ui = gUiState;
  // Uses the raw position: the views' mouse reads 0, 0 under click-through, which would count as
  // being over the menu bar.
  const int64_t x = ui.rawMouseX;
  const int64_t y = ui.rawMouseY;
  if (ui.captureControlsVisible != 0 && x >= ui.captureControlsBox[0] &&
      x < ui.captureControlsBox[2] && y >= ui.captureControlsBox[1] &&
      y < ui.captureControlsBox[3]) {
    return true;
  }
  // The area is 9 pixels high in Hidden mode and 59 otherwise. Off isn't told apart here and would
  // also get 59, so the callers in this file rule it out first.
  const int32_t limit = uiDisplayMode() == kMicroProfileModeHidden ? kMicroProfileMenuBarHeight
                                                                   : kMicroProfileControlsTop;
  if (y < limit) return true;
  return includeOpenMenu && ui.openMenu != -1;
}

// Succeeds when the mouse is free or already held by the same owner, so a control may ask again on
// every draw of one press. Ownership is given up in uiProcessButtons.
bool MicroProfileUiTryCapture(uint32_t owner) {
  MicroProfileUiState& ui = gUiState;
  if (ui.mouseOwner != kMicroProfileOwnerNone && ui.mouseOwner != owner) return false;
  ui.mouseOwner = owner;
  return true;
}

void MicroProfileHandleZoomAndPan() {
  MicroProfileUiState& ui = gUiState;
  int32_t dx = 0;
  int32_t dy = 0;
  // Requires the button to have been down in the previous call too, so the first draw of a press
  // moves nothing. A press owned by a menu or control never pans.
  if (ui.leftDown != 0 && ui.leftWasDown != 0 && ui.modifierHeld == 0 &&
      (ui.mouseOwner == kMicroProfileOwnerNone || ui.mouseOwner == kMicroProfileOwnerDrag)) {
    ui.mouseOwner = kMicroProfileOwnerDrag;
    dx = uiClampToInt32(static_cast<int64_t>(ui.mouseX) - ui.lastDragX);
    dy = uiClampToInt32(static_cast<int64_t>(ui.mouseY) - ui.lastDragY);
  }
  // Stored on every call, dragging or not, and before the mode checks, so a new drag measures from
  // the last position and doesn't jump.
  ui.lastDragX = static_cast<int32_t>(ui.mouseX);
  ui.lastDragY = static_cast<int32_t>(ui.mouseY);
  ui.leftWasDown = ui.leftDown != 0 ? 1 : 0;

  const uint32_t mode = uiDisplayMode();
  if (mode == kMicroProfileModeOff || mode == kMicroProfileModeHidden) return;
  // In Frame mode only the strip at the top zooms and pans; an open menu alone doesn't count as
  // being over it.
  if (mode == kMicroProfileModeFrame && !MicroProfileIsMouseOverControls(false)) return;
  if (mode >= kMicroProfileDisplayModes) return;

  // At least 1, because the width divides below.
  const float width = static_cast<float>(std::max<uint32_t>(ui.screenWidth, 1));
  if (ui.wheelDelta != 0) {
    const float factor = ui.modifierHeld != 0 ? 1.4f : 1.05f;
    const float range = ui.viewRangeMs;
    // A positive wheel widens the window, a negative one narrows it. The floor keeps the range
    // above zero however far one zooms in.
    const float newRange = ui.wheelDelta > 0 ? range * factor : std::max(0.0001f, range / factor);
    // Keeps the time under the mouse in place. With width 1000, mouse at 250, start 0 and range 50
    // growing to 52.5, the start becomes 0.25 * -2.5 = -0.625, and the mouse still points at 12.5
    // ms.
    const float newStart =
        ui.viewStartMs + std::max(static_cast<float>(ui.mouseX) / width, 0.0f) * (range - newRange);
    // Targets are set along with the values, or uiFinishDraw would pull the window back to where
    // it was.
    ui.viewStartMs = ui.targetViewStartMs = newStart;
    ui.viewRangeMs = ui.targetViewRangeMs = newRange;
  }
  if (dx != 0) {
    // The content follows the pointer: 100 pixels to the right on a width of 1000 and a range of
    // 50 ms moves the start 5 ms earlier.
    ui.viewStartMs -= static_cast<float>(dx) * ui.viewRangeMs / width;
    ui.targetViewStartMs = ui.viewStartMs;
  }
  // The two scrolls have opposite signs: horizontal stays at or below 0, vertical at or above 0,
  // so dragging down lowers scrollY. The sums are in 64 bits so that they can't overflow before
  // the clamp.
  ui.scrollX[mode] = uiClampToInt32(std::min<int64_t>(int64_t{ui.scrollX[mode]} + dx, 0));
  ui.scrollY[mode] = uiClampToInt32(std::max<int64_t>(int64_t{ui.scrollY[mode]} - dy, 0));
  // Only a real vertical drag moves the target; doing it on every draw would cancel an easing
  // still under way.
  if (mode == kMicroProfileModeDetailed && uiSearchFlagOn() && dy != 0) {
    ui.targetSearchScroll = static_cast<float>(ui.scrollY[mode]);
  }
}

// --- The main draw ---------------------------------------------------------------------

void MicroProfileDrawUi(uint32_t width, uint32_t height) {
  const ZVT::Profiler::ProfilerUiTimers& timers = ZVT::Profiler::profilerUiTimers();
  const ZVT::Profiler::ScopedTimer drawScope(timers.draw);
  MicroProfileUiState& ui = gUiState;
  MicroProfileState& s = uiProfilerState();

  if (gUiHost.mainDraws++ == 0) {
    const UiLock lock(MicroProfileGetMutex());
    MicroProfileInitUi();
    // The mode is saved and put back around the preset load, so a mode chosen before the first
    // draw survives it.
    const uint32_t mode = s.displayMode.load(std::memory_order_relaxed);
    MicroProfileLoadPreset("Default");
    s.displayMode.store(mode, std::memory_order_relaxed);
  }

  const uint32_t mode = uiDisplayMode();
  if (mode == kMicroProfileModeOff) {
    // An active custom preset keeps its graph and bars on screen even with the view off.
    if (ui.activeCustomPreset >= 0) {
      const UiLock lock(MicroProfileGetMutex());
      {
        const ZVT::Profiler::ScopedTimer graphScope(timers.drawGraph);
        MicroProfileDrawGraph(width, height);
      }
      MicroProfileDrawCustomPresetBars(width, height);
    }
    // Needed in Off mode too: clicks and wheel would otherwise wait and act on the first visible
    // draw.
    uiFinishDraw();
    return;
  }

  {
    const UiLock lock(MicroProfileGetMutex());
    ui.screenWidth = width;
    ui.screenHeight = height;
    // Hover results are cleared before the views run, so the tooltip and the click test at the end
    // can't act on an item from the previous draw.
    ui.hoveredTimer = -1;
    ui.hoveredScopeDuration = 0;
    ui.hoveredFrame = -1;
    ui.hoveredFrameNumber = -1;
    if (mode != kMicroProfileModeDetailed) MicroProfileResetContextSwitchHover();

    // Runs ahead of the views so that they draw with this frame's window and scroll.
    MicroProfileHandleZoomAndPan();

    if (mode == kMicroProfileModeDetailed || mode == kMicroProfileModeFrame) {
      const ZVT::Profiler::ScopedTimer viewScope(timers.detailedView);
      MicroProfileDrawFrameViews(width, height, mode == kMicroProfileModeDetailed);
    } else {
      // Without this, the box left from an earlier Detailed or Frame draw would go on claiming the
      // mouse in MicroProfileIsMouseOverControls.
      ui.captureControlsVisible = 0;
      if (mode == kMicroProfileModeTimers && MicroProfileAnyTimerColumnEnabled()) {
        const ZVT::Profiler::ScopedTimer barScope(timers.drawBarView);
        MicroProfileDrawTimerTable(width, height);
      } else if (mode == kMicroProfileModeCounters) {
        const ZVT::Profiler::ScopedTimer barScope(timers.drawBarView);
        MicroProfileDrawCounters(width, height);
      } else if (mode == kMicroProfileModeAllocations) {
        MicroProfileDrawMemoryView(width, height);
      } else if (mode == kMicroProfileModeFlameGraph) {
        MicroProfileDrawFlameGraph(width, height);
      }
    }

    const int32_t helpMenu = MicroProfileDrawMenuBar(width);
    bool overGraph = false;
    {
      const ZVT::Profiler::ScopedTimer graphScope(timers.drawGraph);
      overGraph = MicroProfileDrawGraph(width, height);
    }
    MicroProfileDrawCustomPresetBars(width, height);

    if (mode != kMicroProfileModeHidden) {
      MicroProfileDrawLockedTooltips();
      if (ui.openMenu == helpMenu) MicroProfileDrawHelpOverlay();
      if (ui.openMenu == -1 && !overGraph) {
        MicroProfileDrawHoverTooltip();
        // Only a plain click toggles the graph; with the modifier held the click lands in
        // modifierLeftClick and doesn't get here.
        if (ui.leftClick != 0 && ui.hoveredTimer != -1) {
          MicroProfileToggleGraph(static_cast<uint32_t>(ui.hoveredTimer));
        }
      }
    }
  }
  uiFinishDraw();
}

// --- Host entry points -----------------------------------------------------------------

void MicroProfileDraw(MicroProfileDrawInterface* draw, uint32_t width, uint32_t height) {
  if (ZVT::Profiler::isKilled()) return;
  const bool first = !gUiHost.firstDrawDone;
  if (first) {
    MicroProfileInitUi();
    // Has to follow MicroProfileInitUi, which sets an opaque background. The second call inside
    // MicroProfileDrawUi returns at once and leaves this value alone.
    gUiState.backgroundAlpha = 0x40000000;
  }
  gUiHost.draw = draw;
  MicroProfileDrawUi(width, height);
  // Comes after the view so that it lies on top, and before the interface is cleared.
  if (MicroProfileIsCrosshairShown()) uiDrawCrosshair(width, height);
  gUiHost.draw = nullptr;
  if (first) {
    gUiHost.firstDrawDone = true;
    // Checked after the draw, which loads the Default preset: a category selection that exists by
    // then is kept, an empty one turns all groups on.
    if (uiProfilerState().categoryGroupMask.load(std::memory_order_relaxed) == 0) {
      MicroProfileSetAllGroupsEnabled(1);
    }
  }
  // uiFinishDraw clears only the record's copy; without this the next mouse event would copy the
  // old wheel in again.
  gUiHost.wheel = 0;
}

bool MicroProfileMouseInput(uint32_t flags, int32_t x, int32_t y, int32_t wheel, uint32_t button) {
  if (ZVT::Profiler::isKilled()) return false;
  MicroProfileUiState& ui = gUiState;
  if ((flags & kMicroProfileMousePosition) != 0) {
    gUiHost.mouseX = uiScaledCoordinate(x, gUiHost.inputScale);
    gUiHost.mouseY = uiScaledCoordinate(y, gUiHost.inputScale);
  }
  if ((flags & kMicroProfileMouseWheel) != 0) gUiHost.wheel = wheel;
  // Any button number other than 0 acts as the right one. If an event carries both down and up, up
  // wins because it is applied last.
  int32_t& state = button == 0 ? gUiHost.left : gUiHost.right;
  if ((flags & kMicroProfileMouseDown) != 0) state = 1;
  if ((flags & kMicroProfileMouseUp) != 0) state = 0;
  // Positions left of or above the picture become 0; a negative value would turn into a huge
  // unsigned one.
  ui.rawMouseX = static_cast<uint32_t>(std::max(gUiHost.mouseX, 0));
  ui.rawMouseY = static_cast<uint32_t>(std::max(gUiHost.mouseY, 0));
  // Must precede uiProcessButtons, which measures the click distance and records the press point
  // from the views' position.
  uiRefreshMouse(ui);
  ui.wheelDelta = gUiHost.wheel;
  if (uiProcessButtons()) return true;
  return MicroProfileIsCrosshairShown();
}

bool MicroProfileKeyInput(uint32_t flags, uint32_t key) {
  MicroProfileUiState& ui = gUiState;
  ui.clickThroughHeld = (flags & kMicroProfileKeyClickThrough) != 0 ? 1 : 0;
  const uint32_t mode = uiDisplayMode();
  if (mode == kMicroProfileModeOff) return false;
  bool result = false;
  // The search sees the key first in Detailed mode; if it takes it, the Escape rule below is
  // skipped and the search's own result is returned.
  const bool searchTook =
      mode == kMicroProfileModeDetailed && MicroProfileSearchKeyInput(flags, key, &result);
  if (!searchTook && (flags & kMicroProfileKeyDown) != 0 && key == kMicroProfileKeyEscape &&
      MicroProfileIsMouseOverControls(true)) {
    ui.inputConsumed = 1;
    result = true;
  }
  // The modifier may have changed without a mouse move, so the views' position is switched between
  // raw and 0, 0 here.
  uiRefreshMouse(ui);
  return result;
}

bool MicroProfileEscapeKey(uint32_t flags, bool clickThroughHeld, uint32_t key) {
  MicroProfileUiState& ui = gUiState;
  // Same rules as MicroProfileKeyInput, except that click-through comes as an argument and not
  // from the flags, and the search isn't offered the key.
  ui.clickThroughHeld = clickThroughHeld ? 1 : 0;
  if (uiDisplayMode() == kMicroProfileModeOff) return false;
  bool result = false;
  if (key == kMicroProfileKeyEscape && (flags & kMicroProfileKeyDown) != 0 &&
      MicroProfileIsMouseOverControls(true)) {
    ui.inputConsumed = 1;
    result = true;
  }
  uiRefreshMouse(ui);
  return result;
}

bool MicroProfileTakeInputConsumed() {
  const bool consumed = gUiState.inputConsumed != 0;
  gUiState.inputConsumed = 0;
  return consumed;
}

void MicroProfileSetInputScale(float scale) { gUiHost.inputScale = scale; }

void MicroProfileSetModifierHeld(bool held) { gUiState.modifierHeld = held ? 1 : 0; }

void MicroProfileSetMousePosition(uint32_t x, uint32_t y, int32_t wheel) {
  MicroProfileUiState& ui = gUiState;
  // Writes raw and view positions directly, bypassing input scale and click-through. The host
  // values stay as they were, so the next MicroProfileMouseInput replaces what is set here.
  ui.rawMouseX = ui.mouseX = x;
  ui.rawMouseY = ui.mouseY = y;
  ui.wheelDelta = wheel;
}

bool MicroProfileIsCrosshairShown() {
  if (ZVT::Profiler::isKilled()) return false;
  const uint32_t mode = uiDisplayMode();
  return mode != kMicroProfileModeOff && mode != kMicroProfileModeFrame &&
         mode != kMicroProfileModeHidden && !uiCollecting();
}

bool MicroProfileIsDetailedSearchActive() {
  return uiSearchFlagOn() && uiDisplayMode() == kMicroProfileModeDetailed &&
         gUiState.searchOpen != 0;
}

bool MicroProfileUiIsVisible() { return uiDisplayMode() != kMicroProfileModeOff; }

uint32_t MicroProfileGetDisplayMode() { return uiDisplayMode(); }

void MicroProfileSetDisplayMode(uint32_t mode) {
  // The current mode is then applied again, so its vertical scroll still goes back to 0.
  if (mode >= kMicroProfileDisplayModes) mode = uiDisplayMode();
  uiProfilerState().displayMode.store(mode, std::memory_order_relaxed);
  uiApplyMode(mode);
}

void MicroProfileCycleDisplayMode() {
  // Off is part of the cycle: after mode 7 comes (7 + 1) % 8 = 0.
  const uint32_t mode = (uiDisplayMode() + 1) % kMicroProfileDisplayModes;
  uiProfilerState().displayMode.store(mode, std::memory_order_relaxed);
  uiApplyMode(mode);
}

void MicroProfileSetOnScreenVisible(bool show, bool keepProfilingState) {
  if (ZVT::Profiler::isKilled()) return;
  // Read before the switch, since the signal at the end fires only on a real change.
  const bool wasVisible = uiDisplayMode() != kMicroProfileModeOff;
  MicroProfileSetDisplayMode(show ? kMicroProfileModeFrame : kMicroProfileModeOff);
  // Toggles only when profiling and visibility disagree; showing the view while already collecting
  // must not pause it.
  if (!keepProfilingState && show != uiCollecting()) uiRequestPauseToggle();
  // Fired after the mode is stored, so a listener that asks for the visibility gets the new state.
  if (wasVisible != show) MicroProfileFireVisibilitySignal(show);
}
