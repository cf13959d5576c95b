// The frame strip under the menu bar of the Detailed and Frame modes: one
// bar per recent frame, its height the frame's duration against the
// reference time, its colour how the frame was bound; the frames holding
// search hits, the stretch of history the detailed view shows and a close
// box. With FFlag MicroProfilerStreamUi, hovering it shows the capture
// controls (record, five stream tags, snapshot) and a message line reports
// dump and recording results. The entry points are in ui_views.h; this
// header names what the tests compare with.
#pragma once

#include <cstdint>

#include "profiler/ui/ui_views.h"

constexpr uint32_t kMicroProfileStripBackground = 0xff474747;
constexpr uint32_t kMicroProfileStripTranslucent = 0x55474747;
constexpr uint32_t kMicroProfileBarGpuBound = 0xffff2f4f;
constexpr uint32_t kMicroProfileBarRenderBound = 0xff37a0ee;
constexpr uint32_t kMicroProfileBarJobsBound = 0xffff7f27;
constexpr uint32_t kMicroProfileBarPaused = 0xff664a00;
constexpr uint32_t kMicroProfileBarHighlighted = 0xffffffff;
constexpr uint32_t kMicroProfileBarIncomplete = 0xff202020;
constexpr uint32_t kMicroProfileBarHitMark = 0x8800ff00;
constexpr uint32_t kMicroProfileViewOutline = 0x7733bb44;
constexpr uint32_t kMicroProfileViewOutlineTranslucent = 0x5533bb44;
constexpr uint32_t kMicroProfileCloseBoxHover = 0xff888888;
constexpr uint32_t kMicroProfileHelpBox = 0xff313131;
constexpr uint32_t kMicroProfileControlHover = 0xff888888;
constexpr uint32_t kMicroProfileControl = 0xff444444;
constexpr uint32_t kMicroProfileTagUnset = 0xff222222;
constexpr uint32_t kMicroProfileRecordingTextBox = 0xaa000000;
constexpr uint32_t kMicroProfileMessageBox = 0xdd000000;
extern const uint32_t kMicroProfileStreamTagColours[5];

// The three lines of the Frame mode's help box.
extern const char* const kMicroProfileStripHelpLines[3];

// Where the capture controls lie for a strip at `y` of `width` less
// `rightMargin`, with the record button's text for `recording`.
struct MicroProfileCaptureControlsLayout {
  int32_t recordX0;  // Z
  int32_t recordX1;  // a
  int32_t top;
  int32_t bottom;
  int32_t tagX0(uint32_t k) const { return recordX1 + 4 + 18 * static_cast<int32_t>(k); }
  int32_t tagX1(uint32_t k) const { return recordX1 + 18 + 18 * static_cast<int32_t>(k); }
  int32_t snapshotX0() const { return recordX1 + 94; }
  int32_t snapshotX1() const { return recordX1 + 148; }
};
MicroProfileCaptureControlsLayout MicroProfileCaptureControlsAt(uint32_t width, int32_t y,
                                                                uint32_t rightMargin,
                                                                bool recording);
