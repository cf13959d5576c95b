#include "profiler/frame_update.h"

#include <gtest/gtest.h>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/scope_entry.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)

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

}  // namespace
}  // namespace ZVT::Profiler::frame_update_test
