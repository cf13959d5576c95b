// The on-screen profiler's host entry points. A host renderer in the same
// process calls MicroProfileDraw once per displayed frame with its drawing
// interface and forwards mouse, key and text input; all of these come from
// one thread. With FFlag DebugDisableOnScreenProfiler set (once flags are
// loaded) the draw, the mouse input, the crosshair query and the
// visibility switch do nothing and report false.
#pragma once

#include <cstdint>

#include "profiler/ui/ui_state.h"

// Draws the profiler over the host's picture.
void MicroProfileDraw(MicroProfileDrawInterface* draw, uint32_t width, uint32_t height);

// Mouse input flags.
constexpr uint32_t kMicroProfileMousePosition = 1;  // x and y are valid
constexpr uint32_t kMicroProfileMouseWheel = 2;     // wheel is valid
constexpr uint32_t kMicroProfileMouseDown = 4;      // button went down
constexpr uint32_t kMicroProfileMouseUp = 8;        // button went up
// Key input flags.
constexpr uint32_t kMicroProfileKeyDown = 0x10;
constexpr uint32_t kMicroProfileKeyClickThrough = 0x80;  // Ctrl or Cmd held
constexpr uint32_t kMicroProfileKeyShift = 0x100;
// Key codes the profiler reads.
constexpr uint32_t kMicroProfileKeyBackspace = 8;
constexpr uint32_t kMicroProfileKeyEnter = 13;
constexpr uint32_t kMicroProfileKeyEscape = 27;

// Button 0 left, 1 right. True when the mouse is over the profiler's
// controls (or the crosshair is shown).
bool MicroProfileMouseInput(uint32_t flags, int32_t x, int32_t y, int32_t wheel, uint32_t button);
bool MicroProfileKeyInput(uint32_t flags, uint32_t key);
bool MicroProfileEscapeKey(uint32_t flags, bool clickThroughHeld, uint32_t key);
// UTF-8 text for the search bar; false when it is not open.
bool MicroProfileTextInput(const char* text);
// Whether the profiler used an input since the last call (and clears it).
bool MicroProfileTakeInputConsumed();
void MicroProfileSetInputScale(float scale);
void MicroProfileSetModifierHeld(bool held);
void MicroProfileSetMousePosition(uint32_t x, uint32_t y, int32_t wheel);
// Mode not 0, 4 or 5, and profiling paused.
bool MicroProfileIsCrosshairShown();
bool MicroProfileUiIsVisible();
// A mode above 7 keeps the current one.
void MicroProfileSetDisplayMode(uint32_t mode);
uint32_t MicroProfileGetDisplayMode();
void MicroProfileCycleDisplayMode();
// Show (Frame mode) or hide the view. Unless `keepProfilingState`, a pause
// toggle makes profiling follow the visibility. A change of visibility is
// told to the visibility listener (profiler.h).
void MicroProfileSetOnScreenVisible(bool show, bool keepProfilingState);

// Test support: the UI record and the draw's one-time flags as at process
// start.
void MicroProfileResetUiForTest();
