// What the capture stream asks of the recording interface and the capture
// slots: whether the profiler collects after the next flip, the control
// channel's enable commands, the capture-configuration provider, the
// platform text, the HTTP capture, the files the slots hold and the
// host's capture context.
#pragma once

#include <cstdint>
#include <string>

namespace ZVT::Profiler::Recording {

// Collecting and no pause toggle pending, or paused and a toggle pending.
bool streamSeamGetCollectNext();
// Inverts the pause toggle request when collect-next differs from `value`.
void streamSeamSetCollectNext(bool value);
// The control channel's enable-command counter.
uint64_t streamSeamEnableCommandCount();
// The installed provider's current configuration; false when none is
// installed.
bool streamSeamCaptureConfig(std::string* text, uint8_t* state);
// The platform-information text (the callback asked first when one is
// registered).
std::string streamSeamPlatformInfoText();
void streamSeamSetHttpCaptureReady(bool ready);
// The HTTP API's temporary capture file ("" when it cannot be named).
std::string streamSeamHttpStreamPath();
// Whether a capture slot holds `path`.
bool streamSeamIsCaptureFileInUse(const std::string& path);
// The host's capture-context identifier (0 without a callback).
uint64_t streamSeamCaptureContextId();

}  // namespace ZVT::Profiler::Recording
