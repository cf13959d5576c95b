// The flip's calls into the capture machinery that is not built yet: the
// pending file dump, the assets-URL offer to the capture library, the
// capture-context watch, the frame-statistics counters, the live capture
// and the recording service. Each does nothing until its block lands; the
// flip calls them where they belong so that its sequence is complete.
#pragma once

#include <cstdint>

// Whether a file dump was requested (then written by the flip).
inline bool MicroProfileIsFileDumpPending() { return false; }
inline void MicroProfileDumpToFile() {}
// Whether a capture dump waits in the queue, and running it.
inline bool MicroProfileIsDumpQueued() { return false; }
inline void MicroProfileRunQueuedDump() {}
inline void MicroProfileApplyHtmlAssetsBaseUrl() {}
inline void MicroProfileUpdateCaptureContext() {}
// From the frame just closed and the current tick.
inline void MicroProfileUpdateFrameStatistics(uint32_t /*closedFrame*/, uint64_t /*tick*/) {}
inline bool MicroProfileLiveCaptureNeedsFullUpdate() { return false; }
inline void MicroProfileLiveCaptureResync() {}
inline void MicroProfileUpdateLiveCapture(bool /*paused*/) {}
inline void MicroProfileServiceRecording() {}
inline bool MicroProfileIsCaptureInUse() { return false; }
