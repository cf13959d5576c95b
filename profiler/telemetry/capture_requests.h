// In-memory capture requests of profile telemetry: code that wants the last
// frames as a raw capture or as a chunked memory capture queues a request
// with a callback; the profiler's frame update serves the queues once per
// frame (`serveCaptureRequests`), on the frame thread, under the
// profiler's mutex. Requests with an empty callback are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "base/tasks/function.h"
#include "profiler/recording/capture_slots.h"

struct MicroProfileDumpContext;

namespace ZVT::Profiler {

// The raw capture; the callback may take the context (leaving null behind),
// else it is destroyed after the call.
using RawCaptureCallback = TVQ::function<void(std::unique_ptr<MicroProfileDumpContext>&)>;
// The memory capture's chunks, in order (empty when no capture could be
// made); the callback may move them out.
using LibKzCaptureCallback = TVQ::function<void(MicroProfileMemoryChunks& chunks)>;

void requestRawCapture(uint32_t frames, RawCaptureCallback callback);
void requestLibKzCapture(uint32_t frames, LibKzCaptureCallback callback);
// Serves every queued request (nothing while none is pending).
void serveCaptureRequests();

// The whole raw image of a context, and the HTML viewer page built from it
// (under "ProfilerFramesGuard"), into a stream.
void writeRawCapture(const MicroProfileDumpContext& context, std::ostream& out);
void writeHtmlCapture(MicroProfileDumpContext& context, std::ostream& out);

}  // namespace ZVT::Profiler
