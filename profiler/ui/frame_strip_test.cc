#include "profiler/ui/frame_strip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/recording.h"
#include "profiler/ui/detailed_view.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_test_util.h"

ZVT_DECLARE_FFLAG(MicroProfilerStreamUi)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)

namespace ZVT::Profiler::UiTest {
namespace {

using FLog::testing::ScopedFlag;

class FrameStripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    MicroProfileSetDisplayMode(kMicroProfileModeFrame);
    SyntheticCapture::drawFrame(draw_);
  }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  // The strip's calls: from its background to the close box's X.
  std::vector<std::string> stripCalls() const {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& call : draw_.calls) {
      if (call.rfind("box 0 9 ", 0) == 0) in = true;
      if (in) out.push_back(call);
      if (in && call.rfind("lines 2 ffffffff", 0) == 0 && out.size() > 2 &&
          out[out.size() - 2].rfind("lines 2 ffffffff", 0) == 0)
        break;
    }
    return out;
  }
  // Whether a box with these corners was drawn, and its colours.
  std::string boxAt(int x0, int y0, int x1, int y1) const {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "box %d %d %d %d ", x0, y0, x1, y1);
    for (const std::string& call : draw_.calls)
      if (call.rfind(prefix, 0) == 0) return call.substr(strlen(prefix));
    return "";
  }
  RecordingDraw draw_;
};

// A frame record changed for one test and put back afterwards.
class FrameRecordChange {
 public:
  explicit FrameRecordChange(uint32_t index)
      : record_(Core::MicroProfileFrames().frames[index]),
        incomplete_(record_.incomplete),
        resumed_(record_.resumed) {}
  ~FrameRecordChange() {
    record_.incomplete = incomplete_;
    record_.resumed = resumed_;
  }
  Core::FrameRecord& record() { return record_; }

 private:
  Core::FrameRecord& record_;
  uint8_t incomplete_;
  uint8_t resumed_;
};

// Newest at the right: the frame being recorded has no length yet, the
// two trailing 16 ms frames reach 0.48 of the 33.33 ms reference, then the
// fixture's frames 7 to 0 (8, 16, 12, 16, 33.25, 20, 16, 16 ms), frame 2
// bound by its jobs (orange), the others by render (blue); then the view's
// outline around the newest frame (the view starts at its begin) and the
// close box's X.
TEST_F(FrameStripTest, GoldenListOfTheNewestBarsAndTheOutline) {
  SyntheticCapture::drawFrame(draw_);
  const std::vector<std::string> calls = stripCalls();
  ASSERT_EQ(calls.size(), 1 + kMicroProfileStripFrames + 3);
  const std::vector<std::string> head(calls.begin(), calls.begin() + 12);
  const std::vector<std::string> headGolden = {
      "box 0 9 1280 59 ff474747 ff474747",     "box 1227 59 1230 59 ff92c7ee ff376b92",
      "box 1225 34 1227 59 ff92c7ee ff376b92", "box 1222 34 1225 59 ff92c7ee ff376b92",
      "box 1220 46 1222 59 ff92c7ee ff376b92", "box 1217 34 1220 59 ff92c7ee ff376b92",
      "box 1215 40 1217 59 ff92c7ee ff376b92", "box 1213 34 1215 59 ff92c7ee ff376b92",
      "box 1210 9 1213 59 ff92c7ee ff376b92",  "box 1208 28 1210 59 ffffbf93 ff935327",
      "box 1205 34 1208 59 ff92c7ee ff376b92", "box 1203 34 1205 59 ff92c7ee ff376b92",
  };
  EXPECT_TRUE(matchesGolden(head, headGolden));
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  const std::vector<std::string> tailGolden = {
      "box 1227 9 1230 59 7733bb44 7733bb44",
      "lines 2 ffffffff 1240,19 1270,49",
      "lines 2 ffffffff 1270,19 1240,49",
  };
  EXPECT_TRUE(matchesGolden(tail, tailGolden));
}

// Bar colours and heights: a frame as long as the reference fills the
// strip, a longer one is cut there; highlighted is white unless
// incomplete; a paused frame is always 0xff664a00.
TEST_F(FrameStripTest, BarColoursAndHeights) {
  const uint32_t frame3 = capture().fixtureRecord(3);  // 33.25 ms, bar 1210..1213
  const uint32_t frame6 = capture().fixtureRecord(6);  // 16 ms, bar 1217..1220
  MicroProfileState& s = *MicroProfileGetState();
  s.referenceTimeMs = 16.0f;
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(boxAt(1217, 9, 1220, 59), "ff92c7ee ff376b92") << "as long as the reference";
  EXPECT_EQ(boxAt(1210, 9, 1213, 59), "ff92c7ee ff376b92") << "longer: cut at the top";
  s.referenceTimeMs = 33.33f;

  // Hovering x 1213 highlights the frame seven back from the newest.
  moveMouse(1213, 30);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hoveredFrame, static_cast<int32_t>(frame3));
  EXPECT_EQ(boxAt(1210, 9, 1213, 59), "ffffffff ffd9d9d9");
  {
    FrameRecordChange change(frame3);
    change.record().incomplete = 1;
    SyntheticCapture::drawFrame(draw_);
    EXPECT_EQ(boxAt(1210, 9, 1213, 59), "ff202020 ff202020") << "incomplete wins";
    change.record().resumed = 1;
    SyntheticCapture::drawFrame(draw_);
    EXPECT_EQ(boxAt(1210, 9, 1213, 59), "ff665833 ff332500") << "paused wins";
  }
  {
    FrameRecordChange change(frame6);
    change.record().resumed = 1;
    SyntheticCapture::drawFrame(draw_);
    EXPECT_EQ(boxAt(1217, 34, 1220, 59), "ff665833 ff332500");
  }
}

// Hovering the strip names the frame; a right click zooms the view to it,
// the held left button centres the view at the point under the mouse.
TEST_F(FrameStripTest, HoverZoomAndCentre) {
  const uint32_t frame3 = capture().fixtureRecord(3);
  moveMouse(1213, 30);
  pressButton(1213, 30, 1);
  releaseButton(1213, 30, 1);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hoveredFrame, static_cast<int32_t>(frame3));
  EXPECT_EQ(ui().hoveredFrameNumber, 0) << "absolute numbers are off";
  const double begin = (capture().frameStart(frame3) - capture().newestStart) / 1e6;
  EXPECT_NEAR(ui().targetViewStartMs, begin, 1e-3);
  EXPECT_NEAR(ui().targetViewRangeMs, 33.25, 1e-3);

  pressButton(1213, 30);
  SyntheticCapture::drawFrame(draw_);
  const double middle = ui().viewStartMs + ui().viewRangeMs / 2;
  EXPECT_GE(middle, begin - 1e-3);
  EXPECT_LE(middle, begin + 33.25 + 1e-3);
  releaseButton(1213, 30);

  // Below the strip nothing is hovered.
  moveMouse(1213, 61);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().hoveredFrame, -1);
}

TEST_F(FrameStripTest, TheHelpBoxShowsInTheFrameModeOnly) {
  moveMouse(600, 30);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(boxAt(20, 69, 260, 137), "ff313131 ff313131");
  EXPECT_TRUE(draw_.has("text 35 84 ffffffff This is the MicroProfiler"));
  EXPECT_TRUE(draw_.has("text 35 99 ffffffff Press ESC to close"));
  EXPECT_TRUE(draw_.has("text 35 114 ffffffff Hold Ctrl (or Cmd) to click through"));
  MicroProfileSetDisplayMode(kMicroProfileModeDetailed);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(boxAt(20, 69, 260, 137), "");
}

TEST_F(FrameStripTest, TheCloseBoxLightsUpAndTakesTheButton) {
  moveMouse(1255, 30);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(boxAt(1232, 11, 1278, 57), "ff888888 ff888888");
  EXPECT_FALSE(MicroProfileTakeInputConsumed());
  pressButton(1255, 30);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_TRUE(MicroProfileTakeInputConsumed());
  releaseButton(1255, 30);
  moveMouse(1230, 30);  // on the edge: not strictly inside
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(boxAt(1232, 11, 1278, 57), "");
}

// The capture controls against the real recording stream, writing into a
// folder of the test's own.
class CaptureControlsTest : public FrameStripTest {
 protected:
  void TearDown() override {
    MicroProfileStopRecording();
    MicroProfileResetCaptureSlotsForTest();
  }
  // Clicks at (x, y) after letting the controls appear from the strip.
  void clickControl(int32_t x, int32_t y) {
    moveMouse(x, 30);
    SyntheticCapture::drawFrame(draw_);
    moveMouse(x, y);
    SyntheticCapture::drawFrame(draw_);
    pressButton(x, y);
    releaseButton(x, y);
    SyntheticCapture::drawFrame(draw_);
  }

  test::TempFolder state_{"zvt-ui-rec"};
  platform::testing::ScopedEnv env_{"XDG_STATE_HOME", state_.path()};
  ScopedFlag library_{FFlag::LibKzEnabledOne, true};
  ScopedFlag ui_{FFlag::MicroProfilerStreamUi, true};
};

// Layout at 1280 pixels: the record button 493..589, tags from 593 every
// 18 pixels, the snapshot button 683..737, all from y 59 to 73.
TEST_F(CaptureControlsTest, TheControlsAppearFromTheStripAndStayOnThem) {
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().captureControlsVisible, 0);
  moveMouse(600, 30);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().captureControlsVisible, 1);
  const std::vector<std::string> controls = {
      "box 493 59 589 73 ff444444 ff444444",
      "text 496 62 ffffffff Start recording",
      "box 593 59 607 73 ffee4444 ffee4444",
      "box 595 61 605 71 ff222222 ff222222",
  };
  EXPECT_TRUE(containsRun(draw_.calls, controls));
  EXPECT_TRUE(draw_.has("box 683 59 737 73 ff444444 ff444444"));
  EXPECT_TRUE(draw_.has("text 686 62 ffffffff Snapshot"));
  moveMouse(700, 66);  // from the strip onto the snapshot button
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().captureControlsVisible, 1);
  EXPECT_TRUE(draw_.has("box 683 59 737 73 ff888888 ff888888"));
  moveMouse(700, 80);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().captureControlsVisible, 0);
  moveMouse(700, 66);  // not visible before: the box alone does not show them
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().captureControlsVisible, 0);
}

TEST_F(CaptureControlsTest, ATagClickedTwiceIsAsBefore) {
  const uint32_t before = MicroProfileGetStreamTags();
  clickControl(615, 66);  // tag 2
  EXPECT_EQ(MicroProfileGetStreamTags(), before ^ 2u);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_TRUE(draw_.has("box 612 60 624 72 ffffffff ffffffff")) << "hovered";
  EXPECT_TRUE(draw_.has("box 614 62 622 70 ff44cc44 ff44cc44")) << "set";
  pressButton(615, 66);
  releaseButton(615, 66);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(MicroProfileGetStreamTags(), before);
}

// Start, progress, stop: the file lands in the test's folder and the
// message line tells where.
TEST_F(CaptureControlsTest, RecordButtonStartsAndStopsARealRecording) {
  clickControl(520, 66);
  ASSERT_TRUE(MicroProfileIsRecording());
  const std::string path = ui().recordingPath;
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(state_.path(), 0), 0u) << path;
  EXPECT_EQ(ui().recordingSeen, 1);
  // The flip's recording service moves the stream on (the fixture does
  // not flip).
  for (int i = 0; i < 3; ++i) MicroProfileServiceRecording();
  SyntheticCapture::drawFrame(draw_);
  EXPECT_TRUE(draw_.has("text 499 62 ffffffff Stop recording"));
  bool progress = false;
  for (const std::string& text : draw_.texts()) progress |= text.rfind("Recorded 0.", 0) == 0;
  EXPECT_TRUE(progress) << joinCalls(draw_.calls);

  pressButton(520, 66);
  releaseButton(520, 66);
  SyntheticCapture::drawFrame(draw_);
  EXPECT_FALSE(MicroProfileIsRecording());
  EXPECT_EQ(ui().recordingSeen, 0);
  // The finished recording is renamed from its writing path; the message
  // names the file that is there.
  const std::string finished = ui().recordingPath;
  EXPECT_EQ(std::filesystem::path(finished).parent_path(),
            std::filesystem::path(path).parent_path());
  const std::string message = ui().message;
  EXPECT_EQ(message, "Dump saved: " + finished);
  EXPECT_TRUE(std::filesystem::exists(finished)) << finished;
  EXPECT_GT(std::filesystem::file_size(finished), 0u);
  char line[700];
  snprintf(line, sizeof line, "text %d 30 ffffffff %s",
           std::max((1280 - static_cast<int>(message.size()) * 6) / 2, 0), message.c_str());
  EXPECT_TRUE(draw_.has(line)) << joinCalls(draw_.calls);
}

TEST_F(CaptureControlsTest, SnapshotQueuesADumpAndTellsItsResult) {
  clickControl(700, 66);
  ASSERT_TRUE(MicroProfileIsDumpQueued());
  MicroProfileRunQueuedDump();
  const MicroProfileDumpResult result = MicroProfileGetLastDumpResult();
  SyntheticCapture::drawFrame(draw_);
  if (result.success) {
    EXPECT_EQ(std::string(ui().message), "Dump saved: " + result.path);
    EXPECT_TRUE(std::filesystem::exists(result.path));
    EXPECT_EQ(result.path.rfind(state_.path(), 0), 0u) << result.path;
  } else {
    EXPECT_EQ(std::string(ui().message), "Snapshot failed");
  }
  // A second queue while one is pending is refused.
  clickControl(700, 66);
  clickControl(700, 66);
  EXPECT_EQ(std::string(ui().message), "Unable to queue snapshot");
  MicroProfileRunQueuedDump();
}

// A width not above the right margin hides the controls and puts the
// recording's progress at x 0.
TEST_F(CaptureControlsTest, ANarrowStripHidesTheControls) {
  ASSERT_NE(MicroProfileStartRecordingFromUi(), "");
  moveMouse(20, 30);
  SyntheticCapture::drawFrame(draw_, 50, 400);
  EXPECT_EQ(ui().captureControlsVisible, 0);
  bool atZero = false;
  for (const std::string& call : draw_.starting("text 0 49 ffffffff Recorded "))
    atZero = !call.empty();
  EXPECT_TRUE(atZero) << joinCalls(draw_.calls);
  MicroProfileStopRecording();
}

// Without the stream flag the controls and the message line stay away.
TEST_F(FrameStripTest, WithoutTheStreamFlagNoControlsAndNoMessage) {
  moveMouse(600, 30);
  MicroProfileShowMessage("Dump saved", "somewhere");
  SyntheticCapture::drawFrame(draw_);
  EXPECT_EQ(ui().captureControlsVisible, 0);
  for (const std::string& text : draw_.texts())
    EXPECT_EQ(text.find("Dump saved"), std::string::npos);
  EXPECT_STREQ(ui().message, "Dump saved: somewhere") << "kept, never drawn";
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
