// Test support for the recording and control-command tests: the profiler's
// switches as a test found them. A workload forces its group on for good
// and the enable commands switch all groups and collection on; the next
// tests expect neither, nor an active mask that a flip of this test
// computed.
#pragma once

#include <cstdint>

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
  }
  ~ProfilerSwitchesRestore() {
    MicroProfileState& state = *MicroProfileGetState();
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
};

}  // namespace ZVT::Profiler::RecordingTest
