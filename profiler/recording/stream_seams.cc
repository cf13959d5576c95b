// The stream's calls into the recording interface and the capture slots,
// in one place: each is a small rule the stream asks about its
// surroundings.
#include "profiler/recording/stream_seams.h"

#include "profiler/recording/capture_slots.h"
#include "profiler/recording/recording.h"

namespace ZVT::Profiler::Recording {

bool streamSeamGetCollectNext() { return MicroProfileGetCollectNext(); }

void streamSeamSetCollectNext(bool value) { MicroProfileSetCollectNext(value); }

uint64_t streamSeamEnableCommandCount() { return MicroProfileGetEnableCommandCount(); }

bool streamSeamCaptureConfig(std::string* text, uint8_t* state) {
  const MicroProfileCaptureConfigProvider& provider = MicroProfileGetCaptureConfigProvider();
  if (!provider) return false;
  MicroProfileCaptureConfig config = provider();
  *text = std::move(config.text);
  *state = config.state;
  return true;
}

std::string streamSeamPlatformInfoText() { return MicroProfileGetPlatformInfoText(1); }

void streamSeamSetHttpCaptureReady(bool ready) { MicroProfileSetHttpCaptureReady(ready ? 1 : 0); }

std::string streamSeamHttpStreamPath() { return MicroProfileGetHttpStreamPath(); }

bool streamSeamIsCaptureFileInUse(const std::string& path) {
  return MicroProfileIsCaptureFileInUse(path);
}

uint64_t streamSeamCaptureContextId() { return MicroProfileGetCaptureContextId(); }

}  // namespace ZVT::Profiler::Recording
