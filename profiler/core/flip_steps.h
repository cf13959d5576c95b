// The flip's calls into the capture machinery. The pending file dump and
// the queued dump are profiler/export/capture_dumps.h's, the frame-statistics
// counters profiler/recording/frame_stats.cc's; the rest are not built yet:
// the assets-URL offer to the capture library, the capture-context watch,
// the live capture and the recording service. Each does nothing until its block lands; the
// flip calls them where they belong so that its sequence is complete.
#pragma once

#include <cstdint>

#include "profiler/export/capture_dumps.h"

inline void MicroProfileApplyHtmlAssetsBaseUrl() {}
inline void MicroProfileUpdateCaptureContext() {}
// From the frame just closed and the current tick.
void MicroProfileUpdateFrameStatistics(uint32_t closedFrame, uint64_t tick);
inline bool MicroProfileLiveCaptureNeedsFullUpdate() { return false; }
inline void MicroProfileLiveCaptureResync() {}
inline void MicroProfileUpdateLiveCapture(bool /*paused*/) {}
inline void MicroProfileServiceRecording() {}
inline bool MicroProfileIsCaptureInUse() { return false; }
