// Test support for the recording and control-command tests: the profiler's
// switches as a test found them. A workload forces its group on for good,
// the enable commands switch all groups and collection on, and the view
// command shows the on-screen view; the next tests expect none of these,
// nor an active mask that a flip of this test computed (a shown view keeps
// the end of a capture context from pausing the collection).
#pragma once

#include <cstdint>
#include <mutex>

#include "base/tasks/profiler.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"

namespace ZVT::Profiler::RecordingTest {

class ProfilerSwitchesRestore {
 public:
  ProfilerSwitchesRestore() {
    MicroProfileInit();
    const MicroProfileState& state = *MicroProfileGetState();
    forced_ = state.forcedGroupMask.load();
    allGroups_ = MicroProfileGetAllGroupsEnabled();
    collecting_ = nextCollecting();
    activeMask_ = state.activeGroupMask.load();
    activeWord_ = detail::g_activeWord.load();
    displayMode_ = state.displayMode.load();
  }
  ~ProfilerSwitchesRestore() {
    MicroProfileState& state = *MicroProfileGetState();
    state.displayMode.store(displayMode_);
    const bool changed = state.forcedGroupMask.load() != forced_ ||
                         MicroProfileGetAllGroupsEnabled() != allGroups_ ||
                         nextCollecting() != collecting_;
    state.forcedGroupMask.store(forced_);
    MicroProfileSetAllGroupsEnabled(allGroups_);
    if (nextCollecting() != collecting_)
      state.pauseToggleRequest.store(state.pauseToggleRequest.load() != 0 ? 0 : 1);
    if (!changed) return;
    // The flips apply the pause toggle; the mask is then the one the test
    // found, as the next flip computes it from the same switches.
    MicroProfileFlip();
    MicroProfileFlip();
    state.activeGroupMask.store(activeMask_);
    detail::g_activeWord.store(activeWord_);
  }
  ProfilerSwitchesRestore(const ProfilerSwitchesRestore&) = delete;
  ProfilerSwitchesRestore& operator=(const ProfilerSwitchesRestore&) = delete;

 private:
  static bool nextCollecting() {
    const MicroProfileState& state = *MicroProfileGetState();
    return (state.collecting.load() != 0) != (state.pauseToggleRequest.load() != 0);
  }
  uint64_t forced_ = 0;
  uint32_t allGroups_ = 0;
  bool collecting_ = false;
  uint64_t activeMask_ = 0;
  uint64_t activeWord_ = 0;
  uint32_t displayMode_ = 0;
};

// The frames that the process's earlier tests flipped, hidden from a live
// writer made while this lives: the frame range a new writer takes is empty,
// as in a process that has flipped fewer frames than the range's margin.
// The next flip's frame check counts them again; until one runs, the count
// the test found comes back.
class EarlierFramesHidden {
 public:
  EarlierFramesHidden() {
    Core::FrameState& frames = Core::MicroProfileFrames();
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    flips_ = frames.flipCount.load();
    complete_ = frames.completeFrames;
    frames.completeFrames = 0;
  }
  ~EarlierFramesHidden() {
    Core::FrameState& frames = Core::MicroProfileFrames();
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    if (frames.flipCount.load() == flips_) frames.completeFrames = complete_;
  }
  EarlierFramesHidden(const EarlierFramesHidden&) = delete;
  EarlierFramesHidden& operator=(const EarlierFramesHidden&) = delete;

 private:
  uint64_t flips_ = 0;
  uint32_t complete_ = 0;
};

}  // namespace ZVT::Profiler::RecordingTest
