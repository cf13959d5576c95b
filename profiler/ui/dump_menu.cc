// The "[Dump]" menu: frame dumps of 32 to 512 frames, the dump options and
// the recent dumps.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/file_system_helpers.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/raw_capture.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/ui/menus.h"
#include "profiler/ui/ui_state.h"

// Supplies the labels, check marks and click actions of a menu whose items are numbered from 0,
// and the row count, names and opening of a separate list of recent dumps. Items 0 to 4 dump a
// number of frames and item 5 is a toggle; what follows depends on flags, since the legacy HTML
// toggle takes item 6 when offered and pushes the format item to 7. The text and click functions
// test items in the same order, so a change in numbering belongs in both. The frame items go
// through dumpFrames, which reads choices the toggles store.
ZVT_FFLAG(MicroProfilerUiUseXHtmlDump, false)
ZVT_DFFLAG(LibKzDumpBtnOne, false)
ZVT_DFFLAG(LibKzDumpBtnTwo, false)
ZVT_DFFLAG(LibKzDumpBtnThree, false)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_DFFLAG(DebugMicroprofilerOutputRaw)
ZVT_DECLARE_DFFLAG(MicroprofilerShowRecentDumps)
ZVT_DECLARE_DFINT(MicroprofilerRecentDumpCount)

namespace {

constexpr uint32_t kDumpFrameItems = 5;
constexpr uint32_t kDumpIncompleteItem = 5;
constexpr uint32_t kDumpLegacyItem = 6;
constexpr size_t kDumpMenuPathLength = 510;
constexpr char kDumpMenuQueueFailed[] = "Unable to queue snapshot";

// Holds the label MicroProfileDumpMenuText returns for a frame item; the next such call overwrites
// it, so a caller that keeps a label must copy it.
char gDumpItemText[128];

bool xhtmlDumps() {
  return FFlag::LibKzEnabledOne.get() && FFlag::MicroProfilerUiUseXHtmlDump.get();
}
// The item of the binary or raw form: after "Legacy HTML format" when
// that is offered.
uint32_t dumpFormatItem() { return xhtmlDumps() ? 7 : 6; }
bool binaryDumpsOffered() {
  return DFFlag::LibKzDumpBtnOne.get() ||
         (DFFlag::LibKzDumpBtnTwo.get() && MicroProfileIsLiveCaptureOpen()) ||
         (DFFlag::LibKzDumpBtnThree.get() && MicroProfileIsCaptureInUse());
}

void dumpFrames(uint32_t frames) {
  if (xhtmlDumps() && MicroProfileGetUiState().legacyHtmlDump == 0) {
    if (MicroProfileQueueDump(frames).empty()) MicroProfileShowMessage(kDumpMenuQueueFailed, "");
    return;
  }
  // The stored raw choice counts while its flag is on; with the flag off the dump is HTML whatever
  // was toggled before.
  const bool raw = DFFlag::DebugMicroprofilerOutputRaw.get() && MicroProfileGetRawDumpForm();
  std::string path = ZVT::FileSystem::getLogsDirectory();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += MicroProfileCaptureFileName(raw ? "microprofile-%Y%m%d-%H%M%S.raw"
                                          : "microprofile-%Y%m%d-%H%M%S.html");
  if (path.size() > kDumpMenuPathLength) path.resize(kDumpMenuPathLength);
  MicroProfileRequestDump(path.c_str(), 2, frames);
}

}  // namespace

// Returns null for an item that does not exist under the current flags. checked is written for
// toggles alone, so the caller sets it beforehand.
const char* MicroProfileDumpMenuText(uint32_t item, bool* checked) {
  if (item < kDumpFrameItems) {
    const uint32_t frames = 32u << item;
    const uint32_t complete = MicroProfileGetDumpFrameRange(frames).count;
    // Item 2 asks for 32 << 2 = 128 frames; with 90 complete ones the label reads "128 frames (90
    // complete)".
    if (complete < frames) {
      std::snprintf(gDumpItemText, 127, "%u frames (%u complete)", frames, complete);
    } else {
      std::snprintf(gDumpItemText, 127, "%u frames", frames);
    }
    return gDumpItemText;
  }
  if (item == kDumpIncompleteItem) {
    *checked = MicroProfileGetDumpIncludeIncompleteFrames();
    return "Include incomplete";
  }
  if (item == kDumpLegacyItem && xhtmlDumps()) {
    *checked = MicroProfileGetUiState().legacyHtmlDump != 0;
    return "Legacy HTML format";
  }
  if (item == dumpFormatItem()) {
    // The binary form takes this slot ahead of the raw toggle, and the click handler tests in the
    // same order.
    if (binaryDumpsOffered()) return "Dump in binary format (LibKZ)";
    if (DFFlag::DebugMicroprofilerOutputRaw.get()) {
      *checked = MicroProfileGetRawDumpForm();
      return "Dump raw format";
    }
  }
  return nullptr;
}

void MicroProfileDumpMenuClick(uint32_t item) {
  if (item < kDumpFrameItems) {
    dumpFrames(32u << item);
  } else if (item == kDumpIncompleteItem) {
    MicroProfileSetDumpIncludeIncompleteFrames(!MicroProfileGetDumpIncludeIncompleteFrames());
  } else if (item == kDumpLegacyItem && xhtmlDumps()) {
    MicroProfileUiState& ui = MicroProfileGetUiState();
    ui.legacyHtmlDump = ui.legacyHtmlDump != 0 ? 0 : 1;
  } else if (item == dumpFormatItem()) {
    if (binaryDumpsOffered()) {
      if (MicroProfileQueueQdmxDump().empty()) MicroProfileShowMessage(kDumpMenuQueueFailed, "");
    } else if (DFFlag::DebugMicroprofilerOutputRaw.get()) {
      MicroProfileToggleRawDumpForm();
    }
  }
}

uint32_t MicroProfileDumpMenuRecentRows() {
  if (!DFFlag::MicroprofilerShowRecentDumps.get()) return 0;
  // The clamp comes before the unsigned cast: a setting of -1 would otherwise turn into 4294967295
  // and no longer limit the rows.
  const int32_t wanted = std::max(DFInt::MicroprofilerRecentDumpCount.get(), 0);
  return std::min({static_cast<uint32_t>(wanted), MicroProfileGetRecentDumpCount(),
                   kMicroProfileMaxRecentDumps});
}

std::string MicroProfileDumpMenuRecentName(uint32_t index) {
  return MicroProfileGetRecentDump(index).name;
}

void MicroProfileDumpMenuOpenRecent(uint32_t index, bool reveal) {
  if (reveal) {
    MicroProfileRevealRecentDump(index);
  } else {
    MicroProfileOpenRecentDump(index);
  }
}
