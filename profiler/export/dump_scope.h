// Marks a dump in progress for the life of the object, so that the flip
// leaves the frame records and aggregates alone while an export reads
// them; nested scopes keep the outer mark. A dump that pauses recording
// also sets the collecting flag and the active group mask to 0, so that no
// thread writes entries while the logs are read. Everything is restored
// on every way out, an exception of a writer or the allocator included.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"

class MicroProfileDumpScope {
 public:
  enum Recording { kKeepRecording, kPauseRecording };

  explicit MicroProfileDumpScope(Recording recording = kKeepRecording)
      : outer_(MicroProfileIsDumpInProgress()),
        paused_(recording == kPauseRecording),
        state_(MicroProfileGetState()) {
    MicroProfileSetDumpInProgress(true);
    if (paused_) {
      collecting_ = state_->collecting.exchange(0, std::memory_order_acq_rel);
      activeGroups_ = state_->activeGroupMask.exchange(0, std::memory_order_acq_rel);
    }
  }
  ~MicroProfileDumpScope() {
    if (paused_) {
      state_->collecting.store(collecting_, std::memory_order_release);
      state_->activeGroupMask.store(activeGroups_, std::memory_order_release);
    }
    MicroProfileSetDumpInProgress(outer_);
  }
  MicroProfileDumpScope(const MicroProfileDumpScope&) = delete;
  MicroProfileDumpScope& operator=(const MicroProfileDumpScope&) = delete;

 private:
  const bool outer_;
  const bool paused_;
  MicroProfileState* const state_;
  uint32_t collecting_ = 0;
  uint64_t activeGroups_ = 0;
};
