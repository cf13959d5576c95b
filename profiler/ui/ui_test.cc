#include "profiler/ui/ui.h"

#include <gtest/gtest.h>

#include "base/flags/flags_test_util.h"
#include "profiler/profiler.h"
#include "profiler/ui/ui_test_util.h"
#include "profiler/ui/ui_views.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler);
ZVT_DECLARE_FFLAG(MicroprofilerDetailedSearch);

namespace ZVT::Profiler::UiTest {
namespace {

class UiEntryPoints : public ::testing::Test {
 protected:
  void SetUp() override { capture().resetView(); }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  static MicroProfileState& state() { return *MicroProfileGetState(); }
};

// The fixture's records: the newest is the frame being recorded, the
// fixture frames lie before it with their durations, and the logs hold
// the frames' scopes.
TEST_F(UiEntryPoints, TheSyntheticCaptureHasItsFramesAndScopes) {
  const Core::FrameState& frames = Core::MicroProfileFrames();
  EXPECT_EQ(frames.current.load(), capture().newestRecord);
  EXPECT_EQ(capture().frameStart(capture().newestRecord), capture().newestStart);
  for (uint32_t f = 0; f + 1 < SyntheticCapture::kFixtureFrames; ++f) {
    const int64_t length = capture().frameStart(capture().fixtureRecord(f + 1)) -
                           capture().frameStart(capture().fixtureRecord(f));
    EXPECT_EQ(length, static_cast<int64_t>(SyntheticCapture::kFrameMs[f] * 1e6)) << f;
  }
  EXPECT_GT(capture().mainLog->put.load(), 0u);
  EXPECT_GT(capture().workerLog->put.load(), 0u);
  EXPECT_EQ(MicroProfileTicksPerSecondCpu(), 1000000000u);
  // The flips aggregated the fixture's frames: Draw Scene is 7 ms in each.
  const Core::AggregateState& aggregates = Core::MicroProfileAggregates();
  const uint32_t drawScene = Core::tokenTimerIndex(capture().drawScene);
  EXPECT_EQ(aggregates.frameTotal[drawScene], 7000000u);
  EXPECT_EQ(aggregates.count[drawScene], SyntheticCapture::kFixtureFrames);
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
