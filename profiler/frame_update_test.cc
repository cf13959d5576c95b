#include "profiler/frame_update.h"

#include <gtest/gtest.h>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"
#include "profiler/scope_entry.h"

#include <filesystem>
#include <string>

#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "profiler/recording/control_messages.h"
#include "profiler/recording/recording.h"
#include "profiler/recording/recording_test_util.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)
ZVT_DECLARE_FFLAG(DebugMicroProfilerAutoCaptureStreamingEnabled)

namespace ZVT::Profiler::frame_update_test {
namespace {

// The scheduler's frame step flips one frame per call, and none under the
// kill switch, which also silences every scope.
TEST(FrameUpdate, FlipsOnceAFrameAndNotAtAllUnderTheKillSwitch) {
  MicroProfileState& s = *MicroProfileGetState();
  const uint64_t custom = s.customGroupMask.exchange(uint64_t{1} << 40);
  Flag::setFlagsLoaded();
  struct Case {
    const char* what;
    bool killed;
    uint32_t flips;
    bool active;
  };
  const Case cases[] = {
      {"a frame", false, 1, true},
      {"killed: no frame", true, 0, false},
      {"and frames again", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, c.killed);
    const uint32_t before = MicroProfileGetFrameCount();
    frameUpdate();
    EXPECT_EQ(MicroProfileGetFrameCount(), before + c.flips);
    EXPECT_EQ(isActive(), c.active);
  }
  s.customGroupMask.store(custom);
  frameUpdate();
}

// The flip's work is charged to "profiler"; the caller's category is back
// afterwards.
TEST(FrameUpdate, RestoresTheCallersMemoryCategory) {
  const uint32_t mine = Memory::registerCategory("test/frame_update", 0);
  ASSERT_NE(mine, profilerMemoryCategory());
  const Memory::CategoryScope category(mine);
  frameUpdate();
  EXPECT_EQ(Memory::getCurrentCategory(), mine);
}

struct AutoCaptureView {
  static inline int shown = 0;
  static void heard(bool visible) {
    if (visible) ++shown;
  }
};

// With its flag on, the frame step resumes a paused profiler, starts one
// file recording, and once it runs shows the view with profiling kept; a
// recording stopped later is not started again.
TEST(FrameUpdate, TheAutomaticStreamingCaptureStartsOneRecordingAndShowsTheViewOnce) {
  // The groups, collection and view as the test found them afterwards; the
  // capture and the view's count start afresh.
  const RecordingTest::ProfilerSwitchesRestore switches;
  MicroProfileResetAutoCaptureStreamForTest();
  AutoCaptureView::shown = 0;
  test::TempFolder state("zvt-auto-stream");
  platform::testing::ScopedEnv env("XDG_STATE_HOME", state.path());
  Flag::setFlagsLoaded();
  MicroProfileSetVisibilityListener(&AutoCaptureView::heard);
  MicroProfileState& s = *MicroProfileGetState();
  s.displayMode.store(0);
  s.collecting.store(0);
  s.pauseToggleRequest.store(0);
  {
    FLog::testing::ScopedFlag autoCapture(FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled,
                                          true);
    frameUpdate();
    EXPECT_TRUE(MicroProfileIsRecording());
    const std::string path = MicroProfileGetStreamOutputPath();
    EXPECT_EQ(std::filesystem::path(path).extension(), ".qdmx") << path;
    EXPECT_EQ(s.collecting.load() != 0 || s.pauseToggleRequest.load() != 0, true)
        << "collection resumes";
    for (int i = 0; i < 3; ++i) frameUpdate();
    EXPECT_EQ(AutoCaptureView::shown, 1);
    EXPECT_EQ(s.displayMode.load(), 4u) << "the Frame mode";
    EXPECT_NE(s.collecting.load(), 0u) << "showing kept profiling on";
    MicroProfileStopRecording();
    for (int i = 0; i < 3; ++i) frameUpdate();
    EXPECT_FALSE(MicroProfileIsRecording()) << "started once";
    EXPECT_EQ(AutoCaptureView::shown, 1);
  }
  MicroProfileSetVisibilityListener(nullptr);
  frameUpdate();
}

// Command 30's switch: the view shows in Frame mode and hides, profiling
// kept as it is; the listener hears each change once.
TEST(FrameUpdate, TheViewsSwitchShowsAndHidesKeepingProfiling) {
  Flag::setFlagsLoaded();
  MicroProfileState& s = *MicroProfileGetState();
  static int heard = 0;
  heard = 0;  // counted from this run of the test on
  MicroProfileSetVisibilityListener([](bool) { ++heard; });
  s.pauseToggleRequest.store(0);
  const uint32_t collecting = s.collecting.load();
  MicroProfileSetOnScreenVisible(true, true);
  EXPECT_EQ(s.displayMode.load(), 4u);
  MicroProfileSetOnScreenVisible(true, true);
  EXPECT_EQ(heard, 1) << "no change, no signal";
  MicroProfileSetOnScreenVisible(false, true);
  EXPECT_EQ(s.displayMode.load(), 0u);
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(s.pauseToggleRequest.load(), 0u) << "profiling kept";
  EXPECT_EQ(s.collecting.load(), collecting);
  s.collecting.store(0);
  MicroProfileSetOnScreenVisible(true, false);
  EXPECT_EQ(s.pauseToggleRequest.load(), 1u) << "profiling follows the view";
  MicroProfileSetOnScreenVisible(false, true);
  s.pauseToggleRequest.store(0);
  s.collecting.store(collecting);
  MicroProfileSetVisibilityListener(nullptr);
}

}  // namespace
}  // namespace ZVT::Profiler::frame_update_test
