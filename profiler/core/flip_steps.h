// The flip's calls into the capture machinery. The pending file dump and
// the queued dump are profiler/export/capture_dumps.h's, the frame-statistics
// counters profiler/recording/frame_stats.cc's, the assets-URL offer and the
// recording service profiler/recording/recording.h's; the rest are not built
// yet: the capture-context watch and the live capture. Each does nothing
// until its block lands; the flip calls them where they belong so that its
// sequence is complete.
#pragma once

#include <cstdint>

#include "profiler/export/capture_dumps.h"
#include "profiler/recording/recording.h"

inline void MicroProfileUpdateCaptureContext() {}
// From the frame just closed and the current tick.
void MicroProfileUpdateFrameStatistics(uint32_t closedFrame, uint64_t tick);
inline bool MicroProfileLiveCaptureNeedsFullUpdate() { return false; }
inline void MicroProfileLiveCaptureResync() {}
inline void MicroProfileUpdateLiveCapture(bool /*paused*/) {}
inline bool MicroProfileIsCaptureInUse() { return false; }
