/*
 * Draws a bar graph of recent frames with an outline around the time window being viewed, then
 * recording controls and a message line. MicroProfileDrawFrameStrip is the entry point: it paints
 * help, background, bars, outline and close box, and with the stream flag on it checks for
 * finished dumps and recordings, draws the controls and acts on clicks. The message line comes
 * last, after the steps that can set a message. What must outlast one draw, such as the controls'
 * box, the last dump sequence and the recording path, is kept in the shared MicroProfileUiState.
 */
#include "profiler/ui/frame_strip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "base/flags/fast_flags.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/recording/recording.h"
#include "profiler/ui/detailed_view.h"
#include "profiler/ui/ui.h"

ZVT_DECLARE_FFLAG(MicroprofilerDetailedSearch)
ZVT_DECLARE_FFLAG(MicroProfilerStreamUi)

using ZVT::Profiler::Core::FrameRecord;
using ZVT::Profiler::Core::FrameState;
using ZVT::Profiler::Core::kMaxFrames;
using ZVT::Profiler::Core::MicroProfileFrames;

// Entry k colours the button for bit k of the stream tag mask.
const uint32_t kMicroProfileStreamTagColours[5] = {0xffee4444, 0xff44cc44, 0xff4488ee, 0xffeecc44,
                                                   0xffcc55cc};
// The number of lines is repeated as a literal in stripDrawHelp, which sizes the box from it; the
// two must agree.
const char* const kMicroProfileStripHelpLines[3] = {
    "This is the MicroProfiler",
    "Press ESC to close",
    "Hold Ctrl (or Cmd) to click through",
};

namespace {

// Maps an index on either side of the ring into it. C++ remainders keep the sign of the dividend,
// so -1 gives -1, and adding kMaxFrames before the second remainder makes it the last slot.
uint32_t stripRing(int64_t index) {
  return static_cast<uint32_t>(((index % kMaxFrames) + kMaxFrames) % kMaxFrames);
}

// The longest help line, measured once.
uint32_t stripHelpLongest() {
  static const uint32_t longest = [] {
    size_t n = 0;
    for (const char* line : kMicroProfileStripHelpLines) n = std::max(n, strlen(line));
    return static_cast<uint32_t>(n);
  }();
  return longest;
}

// A frame's end: the next record's begin. The frame being recorded has no
// successor yet (the next record is the oldest): it is open.
int64_t stripFrameEnd(const FrameRecord& frame, const FrameRecord& next) {
  const int64_t begin = static_cast<int64_t>(frame.startTick);
  const int64_t end = static_cast<int64_t>(next.startTick);
  // The maximum stands for "no end yet". It compares later than a view start, so the open frame
  // counts as still running, but it has to be tested for before a length is computed.
  return end >= begin ? end : std::numeric_limits<int64_t>::max();
}

// Taking the array by reference keeps sizeof at 512; a pointer parameter would give the pointer's
// size. Longer paths are cut to 511 characters and stay terminated.
void stripCopyPath(char (&out)[512], const std::string& path) {
  snprintf(out, sizeof out, "%s", path.c_str());
}

// The left and top edges belong to the box, the right and bottom edges do not, so two boxes
// sharing an edge are not both hit.
bool stripMouseIn(const MicroProfileUiState& ui, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const int32_t x = static_cast<int32_t>(ui.mouseX);
  const int32_t y = static_cast<int32_t>(ui.mouseY);
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

void stripDrawHelp(const MicroProfileUiState& ui, int32_t y, bool detailed) {
  if (detailed || !MicroProfileIsMouseOverControls(false)) return;
  // A mouse at 0, 0 is treated as having no position. An open menu also keeps the help away.
  if ((ui.mouseX == 0 && ui.mouseY == 0) || static_cast<int32_t>(ui.rawMouseY) <= y ||
      ui.openMenu != -1) {
    return;
  }
  const bool hidden = MicroProfileGetDisplayMode() == kMicroProfileModeHidden;
  const int32_t shift = hidden ? 50 : 0;
  const int32_t lines = 3;
  // At 6 pixels a character the longest line, 35 characters, puts the right edge at 260. Text from
  // x = 35 ends at 245, which leaves 15 pixels on both sides.
  MicroProfileDrawBox(20, 69 - shift, static_cast<int32_t>(stripHelpLongest()) * 6 + 50,
                      lines * 15 + 92 - shift, kMicroProfileHelpBox);
  int32_t lineY = hidden ? 34 : 84;
  for (const char* line : kMicroProfileStripHelpLines) {
    MicroProfileDrawText(35, lineY, 0xffffffff, line);
    lineY += 15;
  }
}

// The dump and recording results, told once each on the message line.
void stripWatchResults(MicroProfileUiState& ui) {
  const MicroProfileDumpResult dump = MicroProfileGetLastDumpResult();
  // The sequence number is compared, not the outcome, so two dumps in a row with the same result
  // still give a message each.
  if (static_cast<int32_t>(dump.sequence) != ui.lastDumpSequence) {
    ui.lastDumpSequence = static_cast<int32_t>(dump.sequence);
    if (dump.success) {
      MicroProfileShowMessage("Dump saved", dump.path.c_str());
    } else {
      MicroProfileShowMessage("Snapshot failed", "");
    }
  }
  // recordingSeen holds the state of the previous look, so a start or an end is noticed once. A
  // start just notes the path; an end produces the message.
  const bool recording = MicroProfileIsRecording();
  if (recording && ui.recordingSeen == 0) {
    stripCopyPath(ui.recordingPath, MicroProfileGetStreamOutputPath());
    ui.recordingSeen = 1;
  } else if (!recording && ui.recordingSeen != 0) {
    const std::string path = MicroProfileGetStreamOutputPath();
    // An empty output path leaves the one noted at the start in place, so the message can still
    // name a file.
    if (!path.empty()) stripCopyPath(ui.recordingPath, path);
    MicroProfileShowMessage(MicroProfileHasStreamFailed() ? "Recording failed" : "Dump saved",
                            ui.recordingPath);
    ui.recordingSeen = 0;
  }
}

void stripDrawControls(MicroProfileUiState& ui, uint32_t width, int32_t y, uint32_t rightMargin) {
  const bool recording = MicroProfileIsRecording();
  const MicroProfileCaptureControlsLayout c =
      MicroProfileCaptureControlsAt(width, y, rightMargin, recording);
  const int32_t usable = static_cast<int32_t>(width) - static_cast<int32_t>(rightMargin);
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);

  // 3. Visible while the strip is hovered, or the mouse went on from it to
  // the controls.
  const bool stripHovered =
      ui.openMenu == -1 && mouseX < usable && mouseY > y && mouseY <= y + kMicroProfileStripHeight;
  // This reads the box stored by the previous draw, before it is overwritten below: the mouse is
  // tested against where the controls last were.
  const bool insideBox = mouseX >= ui.captureControlsBox[0] && mouseX < ui.captureControlsBox[2] &&
                         mouseY >= ui.captureControlsBox[1] && mouseY < ui.captureControlsBox[3];
  const bool visible = MicroProfileCaptureControlsVisible(
      usable > 0, ui.captureControlsVisible != 0, stripHovered, insideBox);
  ui.captureControlsVisible = visible ? 1 : 0;
  ui.captureControlsBox[0] = c.recordX0;
  ui.captureControlsBox[1] = c.top;
  ui.captureControlsBox[2] = c.snapshotX1();
  ui.captureControlsBox[3] = c.bottom;

  // 4. The recording's progress, shown even with the controls hidden.
  if (recording) {
    char text[64];
    const double seconds = std::max(MicroProfileGetStreamElapsedSeconds(), 0.0);
    // Converting a double beyond the uint32_t range is undefined, hence the cap at 4.0e9. Minutes
    // are not folded into hours: 3725 seconds show as 62:05.
    const auto whole = static_cast<uint32_t>(std::min(seconds, 4.0e9));
    // snprintf returns the length it wanted, or a negative value on failure; the clamp to 0..63
    // keeps n within what the buffer holds.
    const int n =
        std::clamp(snprintf(text, sizeof text, "Recorded %.2f MB  %02u:%02u",
                            static_cast<double>(MicroProfileGetStreamBytesWritten()) / (1u << 20),
                            whole / 60, whole % 60),
                   0, static_cast<int>(sizeof text) - 1);
    // Centres the text at 6 pixels a character: 23 characters in 1280 pixels start at (1280 - 138)
    // / 2 = 571. Text too wide for the space starts at 0.
    const int32_t x = std::max((usable - n * 6) / 2, 0);
    MicroProfileDrawTextBox(x, y + 40, 0xffffffff, kMicroProfileRecordingTextBox, text,
                            static_cast<uint32_t>(n));
  }
  if (!visible) return;

  // 5. The controls.
  const bool recordHovered = stripMouseIn(ui, c.recordX0, c.top, c.recordX1, c.bottom);
  MicroProfileDrawBox(c.recordX0, c.top, c.recordX1, c.bottom,
                      recordHovered ? kMicroProfileControlHover : kMicroProfileControl);
  MicroProfileDrawText(c.recordX0 + 3, y + 53, 0xffffffff,
                       recording ? "Stop recording" : "Start recording");
  const uint32_t tags = MicroProfileGetStreamTags();
  int32_t hoveredTag = -1;
  for (uint32_t k = 0; k < 5; ++k) {
    const int32_t x0 = c.tagX0(k);
    const int32_t x1 = c.tagX1(k);
    const uint32_t colour = kMicroProfileStreamTagColours[k];
    const bool hovered = stripMouseIn(ui, x0, c.top, x1, c.bottom);
    // The button is built from boxes painted over one another: the tag's colour as border, a white
    // ring when hovered, then the inner fill, which shows whether the tag is set. The order
    // matters, as a later box hides the middle of the one before.
    MicroProfileDrawBox(x0, c.top, x1, c.bottom, colour);
    const int32_t inset = hovered ? 3 : 2;
    if (hovered) {
      hoveredTag = static_cast<int32_t>(k);
      MicroProfileDrawBox(x0 + 1, c.top + 1, x1 - 1, c.bottom - 1, 0xffffffff);
    }
    MicroProfileDrawBox(x0 + inset, c.top + inset, x1 - inset, c.bottom - inset,
                        (tags & (1u << k)) != 0 ? colour : kMicroProfileTagUnset);
  }
  const bool snapshotHovered = stripMouseIn(ui, c.snapshotX0(), c.top, c.snapshotX1(), c.bottom);
  MicroProfileDrawBox(c.snapshotX0(), c.top, c.snapshotX1(), c.bottom,
                      snapshotHovered ? kMicroProfileControlHover : kMicroProfileControl);
  MicroProfileDrawText(c.snapshotX0() + 3, y + 53, 0xffffffff, "Snapshot");

  // 6. Clicks.
  if (!recordHovered && hoveredTag < 0 && !snapshotHovered) return;
  // The claim on the mouse comes before the click test, so hovering a control already asks for
  // ownership, and a click is ignored when another owner holds the mouse.
  if (!MicroProfileUiTryCapture(kMicroProfileOwnerControls) || ui.leftClick == 0) return;
  if (recordHovered) {
    if (recording) {
      const bool saved = MicroProfileStopRecording();
      // The finished file was renamed from its writing path: the message
      // names the file that is there, as the recording watch does.
      const std::string finished = MicroProfileGetStreamOutputPath();
      if (!finished.empty()) stripCopyPath(ui.recordingPath, finished);
      MicroProfileShowMessage(saved ? "Dump saved" : "Recording failed", ui.recordingPath);
      // Clearing this here keeps stripWatchResults from reporting the same end again in the next
      // draw.
      ui.recordingSeen = 0;
    } else {
      const std::string path = MicroProfileStartRecordingFromUi();
      if (path.empty()) {
        MicroProfileShowMessage("Unable to start recording", "");
      } else {
        stripCopyPath(ui.recordingPath, path);
        // Marks the start as already seen, so the watch does not fetch the path again.
        ui.recordingSeen = 1;
      }
    }
  } else if (hoveredTag >= 0) {
    // Tags are numbered from 1 in the call but from bit 0 in the mask: the third button is tag 3
    // and bit 4. Passing whether the bit is clear makes the click a toggle.
    const uint32_t tag = static_cast<uint32_t>(hoveredTag) + 1;
    MicroProfileEnableStreamTag(tag, (tags & (1u << hoveredTag)) == 0);
  } else if (MicroProfileQueueDump(512).empty()) {
    MicroProfileShowMessage("Unable to queue snapshot", "");
  }
}

void stripDrawMessage(MicroProfileUiState& ui, uint32_t width, int32_t y) {
  const size_t length = strnlen(ui.message, sizeof ui.message);
  // An expired message is emptied, so later draws stop at the length test until a new one is set.
  if (length == 0 || MicroProfileTick() >= ui.messageExpiry) {
    ui.message[0] = 0;
    return;
  }
  const int32_t n = static_cast<int32_t>(length);
  const int32_t x = std::max((static_cast<int32_t>(width) - n * 6) / 2, 0);
  MicroProfileDrawTextBox(x, y + 21, 0xffffffff, kMicroProfileMessageBox, ui.message,
                          static_cast<uint32_t>(n));
}

}  // namespace

// Centres the row of controls in the width left of the margin. The record button is 90 or 96
// pixels wide, fitting its 14 or 15 characters at 6 pixels plus 3 on either side, and 148 pixels
// are reserved for the rest. With 1280 usable pixels and no recording it spans (1280 - 96 - 148) /
// 2 = 518 to 614. A row that does not fit starts at 0.
MicroProfileCaptureControlsLayout MicroProfileCaptureControlsAt(uint32_t width, int32_t y,
                                                                uint32_t rightMargin,
                                                                bool recording) {
  const int32_t usable =
      std::max(static_cast<int32_t>(width) - static_cast<int32_t>(rightMargin), 0);
  MicroProfileCaptureControlsLayout c{};
  c.recordX0 = std::max(0, (usable - (recording ? 90 : 96) - 148) / 2);
  c.recordX1 = c.recordX0 + (recording ? 0 : 6) + 90;
  c.top = y + 50;
  c.bottom = y + 64;
  return c;
}

// rightX is the box's right edge, and the box extends width pixels to its left. A press inside is
// marked as consumed here; closing is not done in this function.
void MicroProfileDrawCloseBox(int32_t rightX, int32_t width, int32_t y, int32_t height) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const int32_t mouseX = static_cast<int32_t>(ui.mouseX);
  const int32_t mouseY = static_cast<int32_t>(ui.mouseY);
  if (mouseX > rightX - width && mouseX < rightX && mouseY > y && mouseY < y + height) {
    MicroProfileDrawBox(rightX - width + 2, y + 2, rightX - 2, y + height - 2,
                        kMicroProfileCloseBoxHover);
    if (ui.leftDown != 0) ui.inputConsumed = 1;
  }
  const auto f = [](int32_t v) { return static_cast<float>(v); };
  // The cross consists of two diagonals kept 10 pixels from the edges.
  MicroProfileDrawLine2D(f(rightX - width + 10), f(y + 10), f(rightX - 10), f(y + height - 10),
                         0xffffffff);
  MicroProfileDrawLine2D(f(rightX - 10), f(y + 10), f(rightX - width + 10), f(y + height - 10),
                         0xffffffff);
}

// highlightedFrame is an index into the frame ring, not a distance from the newest frame; a
// negative value highlights none. The background spans the full width, while the bars stop
// rightMargin pixels short of it.
void MicroProfileDrawFrameStrip(uint32_t width, int32_t y, int32_t highlightedFrame,
                                uint32_t closeWidth, uint32_t rightMargin, bool detailed) {
  MicroProfileUiState& ui = MicroProfileGetUiState();
  const MicroProfileState& s = *MicroProfileGetState();
  const FrameState& frames = MicroProfileFrames();
  const uint32_t newest = frames.current.load(std::memory_order_relaxed);
  const int32_t bottom = y + kMicroProfileStripHeight;

  // 1. The Frame mode's help box.
  stripDrawHelp(ui, y, detailed);

  // 2. The background: see-through while click-through is held over it.
  const bool translucent = ui.clickThroughHeld != 0 && MicroProfileIsMouseOverControls(false);
  MicroProfileDrawBox(0, y, static_cast<int32_t>(width), bottom,
                      translucent ? kMicroProfileStripTranslucent : kMicroProfileStripBackground);

  // 3. Bars, newest at the right.
  const int32_t usable = static_cast<int32_t>(width) - static_cast<int32_t>(rightMargin);
  // The width stays fractional and bar positions are computed from n times it, so rounding does
  // not add up across the strip.
  const double barWidth = static_cast<double>(usable) / kMicroProfileStripFrames;
  const double ticksPerSecond = static_cast<double>(MicroProfileTicksPerSecondCpu());
  const double reference = static_cast<double>(s.referenceTimeMs);
  // Turns ticks into a share of the reference time. At 1,000,000,000 ticks a second and a
  // reference of 50 ms, a frame of 25,000,000 ticks gives 0.5, half the strip's height. A missing
  // tick rate or reference gives 0 and flat bars instead of a division by zero.
  const double scale =
      ticksPerSecond > 0 && reference > 0 ? (1000.0 / ticksPerSecond) / reference : 0.0;
  const bool marks = FFlag::MicroprofilerDetailedSearch.get() && ui.searchOpen != 0 &&
                     ui.searchLength > 0 && !translucent;
  const int64_t origin = static_cast<int64_t>(frames.frames[newest].startTick);
  const double ticksPerMs = ticksPerSecond / 1000.0;
  // The view is stored in milliseconds relative to the newest frame's begin, so past times are
  // negative: -100 ms at 1,000,000 ticks per millisecond lies 100,000,000 ticks before the origin.
  const int64_t viewBegin = origin + static_cast<int64_t>(ui.viewStartMs * ticksPerMs);
  const int64_t viewEnd =
      origin +
      static_cast<int64_t>((static_cast<double>(ui.viewStartMs) + ui.viewRangeMs) * ticksPerMs);
  // -1 means that no frame has matched yet.
  int32_t outlineLeft = -1;
  int32_t outlineRight = -1;
  if (usable > 0) {
    for (uint32_t n = 0; n < kMicroProfileStripFrames; ++n) {
      const uint32_t index = stripRing(int64_t{newest} - n);
      const FrameRecord& frame = frames.frames[index];
      const FrameRecord& next = frames.frames[stripRing(int64_t{index} + 1)];
      const double fx1 = usable - n * barWidth;
      const int32_t x1 = static_cast<int32_t>(fx1);
      const int32_t x0 = static_cast<int32_t>(fx1 - barWidth);
      const int64_t begin = static_cast<int64_t>(frame.startTick);
      const int64_t end = stripFrameEnd(frame, next);
      // The frame being recorded has no length yet.
      const double ticks =
          end == std::numeric_limits<int64_t>::max() ? 0.0 : static_cast<double>(end - begin);
      const double fraction = std::clamp(ticks * scale, 0.0, 1.0);
      // y grows downwards, so a longer frame has a smaller top; a frame at or above the reference
      // time fills the strip.
      const int32_t top = y + static_cast<int32_t>((1.0 - fraction) * kMicroProfileStripHeight);

      // Later assignments override earlier ones: a resumed frame beats an incomplete one, which
      // beats the highlight, which beats the colours for what bound the frame.
      uint32_t colour = kMicroProfileBarJobsBound;
      if (frame.renderEnd > frame.jobsEnd) {
        colour = frame.waitOnGpuTime * scale > 2.5 ? kMicroProfileBarGpuBound
                                                   : kMicroProfileBarRenderBound;
      }
      if (frame.resumed != 0) {
        colour = kMicroProfileBarPaused;
      } else {
        if (static_cast<int32_t>(index) == highlightedFrame) colour = kMicroProfileBarHighlighted;
        if (frame.incomplete != 0) colour = kMicroProfileBarIncomplete;
      }
      if (translucent) {
        // Keeps the colour's red, green and blue and replaces its alpha: 0xff44cc44 becomes
        // 0x5544cc44.
        MicroProfileDrawBox(x0, top, x1, bottom, (colour & 0xffffff) | 0x55000000);
      } else {
        MicroProfileDrawShadedBox(x0, top, x1, bottom, colour);
      }
      if (marks && ui.frameHitMarks[index] != 0)
        MicroProfileDrawBox(x0, y, x1, bottom, kMicroProfileBarHitMark);

      // 4. The outline's edges: the oldest frame still running at the
      // view's start, the newest begun before its end.
      if (end > viewBegin) outlineLeft = x0;
      if (outlineRight < 0 && begin < viewEnd) outlineRight = x1;
    }
  }
  // A window that ends before the oldest bar leaves the right edge at -1, and no outline is drawn.
  if (outlineLeft >= 0 && outlineRight >= outlineLeft) {
    MicroProfileDrawBox(
        outlineLeft, y, outlineRight, bottom,
        translucent ? kMicroProfileViewOutlineTranslucent : kMicroProfileViewOutline);
  }

  // 5. The close box.
  MicroProfileDrawCloseBox(static_cast<int32_t>(width), static_cast<int32_t>(closeWidth), y,
                           kMicroProfileStripHeight);

  // 6, 7. Capture controls and the message line.
  if (!FFlag::MicroProfilerStreamUi.get()) {
    // Forgetting the visibility makes the controls start hidden when the flag comes back on.
    ui.captureControlsVisible = 0;
    return;
  }
  // The watch runs before the controls, so a recording that ended by itself is reported before a
  // click can start the next one and replace its path.
  stripWatchResults(ui);
  stripDrawControls(ui, width, y, rightMargin);
  stripDrawMessage(ui, width, y);
}
