// The flip's calls into the capture machinery. The pending file dump and
// the queued dump are profiler/export/capture_dumps.h's, the frame-statistics
// counters profiler/recording/frame_stats.cc's, the capture-context watch
// and the live capture profiler/recording/capture_slots.cc's, the assets-URL
// offer and the recording service profiler/recording/recording.h's.
#pragma once

#include <cstdint>

#include "profiler/export/capture_dumps.h"
#include "profiler/recording/recording.h"

// The capture slots' watch on the host's capture context, and the live
// capture's steps (profiler/recording/capture_slots.cc).
void MicroProfileUpdateCaptureContext();
// From the frame just closed and the current tick.
void MicroProfileUpdateFrameStatistics(uint32_t closedFrame, uint64_t tick);
bool MicroProfileLiveCaptureNeedsFullUpdate();
void MicroProfileLiveCaptureResync();
void MicroProfileUpdateLiveCapture(bool paused);
bool MicroProfileIsCaptureInUse();
