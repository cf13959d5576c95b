// The flip's calls into the capture machinery. The pending file dump and
// the queued dump are profiler/export/capture_dumps.h's, the frame-statistics
// counters profiler/recording/frame_stats.cc's, the capture-context watch
// and the live capture profiler/recording/capture_slots.cc's; the rest are
// not built yet: the assets-URL offer to the capture library and the
// recording service. Each does nothing until its block lands; the
// flip calls them where they belong so that its sequence is complete.
#pragma once

#include <cstdint>

#include "profiler/export/capture_dumps.h"

inline void MicroProfileApplyHtmlAssetsBaseUrl() {}
// The capture slots' watch on the host's capture context, and the live
// capture's steps (profiler/recording/capture_slots.cc).
void MicroProfileUpdateCaptureContext();
// From the frame just closed and the current tick.
void MicroProfileUpdateFrameStatistics(uint32_t closedFrame, uint64_t tick);
bool MicroProfileLiveCaptureNeedsFullUpdate();
void MicroProfileLiveCaptureResync();
void MicroProfileUpdateLiveCapture(bool paused);
inline void MicroProfileServiceRecording() {}
bool MicroProfileIsCaptureInUse();
