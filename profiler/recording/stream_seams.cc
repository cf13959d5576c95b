// The stream's calls into the recording interface and the capture slots,
// in one place: each is a small rule the stream asks about its
// surroundings.
#include "profiler/recording/stream_seams.h"

#include <atomic>

#include "profiler/core/profiler_state.h"

namespace ZVT::Profiler::Recording {

// LOCAL SEAM (until the recording interface and the capture slots land):
// the rules as those own them, with no provider, no channel, no slot.

bool streamSeamGetCollectNext() {
  const MicroProfileState& s = *MicroProfileGetState();
  const bool collecting = s.collecting.load(std::memory_order_acquire) != 0;
  const bool toggle = s.pauseToggleRequest.load(std::memory_order_acquire) != 0;
  return collecting != toggle;
}

void streamSeamSetCollectNext(bool value) {
  if (streamSeamGetCollectNext() == value) return;
  MicroProfileState& s = *MicroProfileGetState();
  s.pauseToggleRequest.fetch_xor(1, std::memory_order_acq_rel);
}

uint64_t streamSeamEnableCommandCount() { return 0; }

bool streamSeamCaptureConfig(std::string* /*text*/, uint8_t* /*state*/) { return false; }

std::string streamSeamPlatformInfoText() { return {}; }

void streamSeamSetHttpCaptureReady(bool /*ready*/) {}

std::string streamSeamHttpStreamPath() { return {}; }

bool streamSeamIsCaptureFileInUse(const std::string& /*path*/) { return false; }

uint64_t streamSeamCaptureContextId() { return 0; }

}  // namespace ZVT::Profiler::Recording
