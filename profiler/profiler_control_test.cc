/*
 * Drives the profiler's control entry points as a host would and compares the return values, the
 * fields of the shared profiler state and the bytes written with expected ones. The longer tests
 * are tables: each row sets the state up, makes the call and checks what changed. The state
 * outlives a single test, so tests that alter the frame count, masks, hooks or callbacks put them
 * back or clear them at the end. Kill-switch checks mark the flags as loaded first, because the
 * switch is not read before that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/macroprofile.h"
#include "profiler/frame_update.h"
#include "profiler/profiler.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)
ZVT_DECLARE_DFFLAG(DebugMicroprofilerOutputRaw)
ZVT_DECLARE_DFFLAG(EnableMicroProfilerDumpScreenshot)

namespace ZVT::Profiler::control_test {
namespace {

using FLog::testing::ScopedFlag;

MicroProfileState& state() { return *MicroProfileGetState(); }

// The group's bit in the active, category and excluded masks.
uint64_t groupBit(const char* group) {
  // The group lookup runs under the profiler mutex, which is recursive, so a caller already
  // holding it can call this too.
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // The mask with 63 keeps the shift below the width of the 64-bit word, where a larger shift
  // would be undefined. Index 3 gives 8.
  return uint64_t{1} << (MicroProfileGetGroupIndex(group, Core::kCpu) & 63);
}

// The enable count switches all groups on while anyone needs them and off
// with the last user; an increment without all groups excludes
// "LuaBridge" for good.
TEST(EnableCount, SwitchesAllGroupsWhileAnyoneNeedsThem) {
  // The rows below hold absolute counts, so an increment left over from elsewhere would shift them
  // all; the test stops here instead.
  ASSERT_EQ(MicroProfileGetEnableCount(), 0);
  // All groups must start off: only then does the first increment without `allGroups` take the
  // path that excludes "LuaBridge", checked after the loop.
  MicroProfileSetAllGroupsEnabled(0);
  struct Step {
    const char* what;
    int delta;  // +1 increment, -1 decrement
    bool allGroups;
    bool result;  // of a decrement
    int32_t count;
    uint32_t allGroupsAfter;
  };
  // The rows depend on their order, each starting from the count the one before left: 1, 2, 1, 0,
  // 1, 0. Only a decrement that reaches 0 returns true and clears all groups.
  const Step steps[] = {
      {"first user", +1, false, false, 1, 1},
      {"second user, all groups", +1, true, false, 2, 1},
      {"one leaves", -1, false, false, 1, 1},
      {"the last leaves", -1, false, true, 0, 0},
      {"with all groups", +1, true, false, 1, 1},
      {"and gone", -1, false, true, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.delta > 0) {
      MicroProfileIncrementEnableCount(step.allGroups);
    } else {
      EXPECT_EQ(MicroProfileDecrementEnableCount(), step.result);
    }
    EXPECT_EQ(MicroProfileGetEnableCount(), step.count);
    EXPECT_EQ(MicroProfileGetAllGroupsEnabled(), step.allGroupsAfter);
  }
  // Checked with the count back at 0, and after a later increment with all groups, to show that
  // the exclusion outlives both.
  EXPECT_NE(state().excludedGroupMask.load() & groupBit("LuaBridge"), 0u);
  MicroProfileEnableWithReason("test", true);
  EXPECT_EQ(MicroProfileGetEnableCount(), 1);
  MicroProfileDisableWithReason("test");
  EXPECT_EQ(MicroProfileGetEnableCount(), 0);
  EXPECT_EQ(MicroProfileGetAllGroupsEnabled(), 0u);
}

// Scheduling cuts a run of frames into chunks of at most 506, each ending
// where the frame count will be; an entry scheduled again keeps the larger
// count and raises the enable count only once.
TEST(ScheduledDumps, CutTheRunIntoChunksEndingAtTheirFrames) {
  using Map = std::unordered_map<uint32_t, uint32_t>;
  struct Case {
    const char* what;
    uint32_t frameCount;
    std::vector<uint32_t> schedules;
    // Frame count at the chunk's end -> frames in the chunk.
    Map entries;
    int32_t enableCount;
  };
  // In the first row the chunks end at 100 + 506 = 606, 606 + 506 = 1112 and 1112 + 188 = 1300.
  // Scheduling 300 twice at 100 lands on key 400 both times, hence one entry and one increment.
  // 506 and 100 scheduled at 0 end at different frames, so both entries stay.
  const Case cases[] = {
      {"1,200 frames at 100", 100, {1200}, {{606, 506}, {1112, 506}, {1300, 188}}, 3},
      {"300 twice", 100, {300, 300}, {{400, 300}}, 1},
      {"200 then 300 at the same count", 50, {200, 300}, {{250, 200}, {350, 300}}, 2},
      {"506 then 100: the first chunk keeps 506", 0, {506, 100}, {{506, 506}, {100, 100}}, 2},
      {"nothing", 10, {0}, {}, 0},
  };
  Core::FrameState& frames = Core::MicroProfileFrames();
  // Held for the whole test, so that no other user of the mutex sees the made-up frame counts;
  // being recursive, it lets the calls below lock it again.
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const uint32_t savedCount = frames.frameCount.load();
  const uint32_t savedAllGroups = MicroProfileGetAllGroupsEnabled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicroProfileScheduledDumps().clear();
    const int32_t before = MicroProfileGetEnableCount();
    // The keys are computed from the frame count at the time of the call, so it has to be set
    // before scheduling.
    frames.frameCount.store(c.frameCount);
    for (uint32_t run : c.schedules) MicroProfileScheduleDump(run);
    EXPECT_EQ(MicroProfileScheduledDumps(), c.entries);
    // Measured against the count before the row, so the test need not start at 0. No flip serves
    // these dumps, so the loop that follows gives the increments back itself.
    EXPECT_EQ(MicroProfileGetEnableCount() - before, c.enableCount);
    while (MicroProfileGetEnableCount() > before) MicroProfileDecrementEnableCount();
  }
  MicroProfileScheduledDumps().clear();
  frames.frameCount.store(savedCount);
  // Comes after the loop's decrements, since the one that reaches 0 switches all groups off.
  MicroProfileSetAllGroupsEnabled(savedAllGroups);
}

// The toggles set the mode the on-screen view draws and ask the flip for a
// pause toggle where the view's state wants one.
TEST(DisplayToggles, SetTheModeAndRequestPauseToggles) {
  enum Action { kOnScreen, kDetailed, kPauseView, kGroupView };
  struct Step {
    const char* what;
    uint32_t modeBefore;
    bool collecting;
    Action action;
    bool result;
    uint32_t modeAfter;
    bool pauseToggle;
  };
  // The two hiding toggles differ: on-screen asks for a pause when it hides a collecting view,
  // detailed asks for a toggle only when the view was paused. Detailed also hides the frame mode
  // (4 to 0) rather than switching it to 2.
  const Step steps[] = {
      {"show while collecting", 0, true, kOnScreen, true, 4, false},
      {"show while paused resumes", 0, false, kOnScreen, true, 4, true},
      {"hide while collecting pauses", 4, true, kOnScreen, true, 0, true},
      {"hide while paused", 2, false, kOnScreen, true, 0, false},
      {"detailed from hidden", 0, true, kDetailed, true, 2, false},
      {"detailed hides, paused resumes", 2, false, kDetailed, true, 0, true},
      {"detailed hides, collecting", 4, true, kDetailed, true, 0, false},
      {"pause view in frame mode", 4, true, kPauseView, true, 2, true},
      {"resume view in detailed mode", 2, false, kPauseView, true, 4, true},
      {"pause view hidden: nothing", 0, true, kPauseView, false, 0, false},
      {"group view from hidden", 0, true, kGroupView, true, 1, false},
      {"group view hides, paused resumes", 1, false, kGroupView, true, 0, true},
  };
  MicroProfileState& s = state();
  const uint32_t savedCollecting = s.collecting.load();
  const uint64_t savedCategory = s.categoryGroupMask.load();
  const uint32_t savedAllGroups = s.allGroups.load();
  std::vector<bool> heard;
  // The listener holds a reference to the local `heard`, so it must be removed before the test
  // returns.
  MicroProfileSetVisibilityListener([&heard](bool visible) { heard.push_back(visible); });
  const uint64_t viewBit = groupBit("ViewGroup");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    MicroProfileSetDisplayMode(step.modeBefore);
    s.collecting.store(step.collecting ? 1 : 0);
    // Cleared after the mode is set, as is `heard`, so that only the action itself is measured.
    // All groups start on, so that the group view switching them off shows.
    s.pauseToggleRequest.store(0);
    s.allGroups.store(1);
    heard.clear();
    bool result = false;
    switch (step.action) {
      case kOnScreen:
        result = MicroProfileToggleOnScreen();
        break;
      case kDetailed:
        result = MicroProfileToggleDetailed();
        break;
      case kPauseView:
        result = MicroProfileTogglePauseView();
        break;
      case kGroupView:
        // The lower-case name must find the same group as "ViewGroup", whose bit is compared
        // below.
        result = MicroProfileToggleGroupView("viewgroup");
        break;
    }
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(s.displayMode.load(), step.modeAfter);
    EXPECT_EQ(MicroProfileIsDrawing(), step.modeAfter != 0);
    EXPECT_EQ(s.pauseToggleRequest.load() != 0, step.pauseToggle);
    // Exactly one notification is expected, carrying the new visibility.
    if (step.action == kOnScreen) {
      EXPECT_EQ(heard, std::vector<bool>{step.modeAfter != 0});
    }
    if (step.action == kGroupView && step.modeAfter == 1) {
      EXPECT_EQ(s.categoryGroupMask.load(), viewBit);
      EXPECT_EQ(s.allGroups.load(), 0u);
    }
  }
  // Under the kill switch every toggle refuses and nothing is drawn.
  Flag::setFlagsLoaded();
  {
    ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, true);
    MicroProfileSetDisplayMode(4);
    EXPECT_FALSE(MicroProfileIsDrawing());
    EXPECT_FALSE(MicroProfileToggleOnScreen());
    EXPECT_FALSE(MicroProfileToggleDetailed());
    EXPECT_FALSE(MicroProfileTogglePauseView());
    EXPECT_FALSE(MicroProfileToggleGroupView("ViewGroup"));
    // The mode set above is still stored: the refused toggles left it alone, and only the drawing
    // test reports false.
    EXPECT_EQ(s.displayMode.load(), 4u);
  }
  MicroProfileSetVisibilityListener(nullptr);
  MicroProfileSetDisplayMode(0);
  s.pauseToggleRequest.store(0);
  s.collecting.store(savedCollecting);
  s.categoryGroupMask.store(savedCategory);
  s.allGroups.store(savedAllGroups);
}

// The host's frame hook runs once per frame update, after the flip, and
// not at all under the kill switch.
TEST(FrameHook, RunsOnceAFrameAfterTheFlip) {
  // Static, so that the hook can reach them without a capture; reset below because they keep their
  // values if the test runs again.
  static uint32_t calls = 0;
  static uint32_t frameSeen = 0;
  calls = 0;
  MicroProfileSetFrameHook([] {
    ++calls;
    frameSeen = MicroProfileGetFrameCount();
  });
  const uint32_t before = MicroProfileGetFrameCount();
  frameUpdate();
  frameUpdate();
  EXPECT_EQ(calls, 2u);
  // The second call already sees the second flip's count. A hook run ahead of the flip would have
  // seen `before + 1`.
  EXPECT_EQ(frameSeen, before + 2);
  Flag::setFlagsLoaded();
  {
    ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, true);
    frameUpdate();
  }
  EXPECT_EQ(calls, 2u);
  MicroProfileSetFrameHook(nullptr);
  // A frame update with no hook installed has to work as well.
  frameUpdate();
}

// The flame-graph table holds 32 providers; a removal moves the last one
// into the freed place, and a long name is cut to 63 characters.
TEST(FlameProviders, HoldThirtyTwoAndRemoveByMovingTheLast) {
  // Only the addresses serve as keys; the values are never set or read.
  int keys[40];
  const uint64_t words[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 40; ++i) {
    const std::string name = i == 0 ? std::string(80, 'n') : "provider " + std::to_string(i);
    // `name` dies at the end of each pass, so the table must hold its own copy of the text. Adds 0
    // to 31 succeed, 32 to 39 are refused.
    EXPECT_EQ(MicroProfileAddFlameProvider(&keys[i], name.c_str(), words), i < 32) << i;
  }
  std::vector<MicroProfileFlameProvider> table = MicroProfileGetFlameProviders();
  ASSERT_EQ(table.size(), 32u);
  EXPECT_EQ(std::string(table[0].name), std::string(63, 'n'));
  EXPECT_EQ(table[5].words[8], 9u);
  MicroProfileRemoveFlameProvider(&keys[5]);
  MicroProfileRemoveFlameProvider(&keys[35]);  // never added: nothing
  table = MicroProfileGetFlameProviders();
  ASSERT_EQ(table.size(), 31u);
  // With 32 entries the last is index 31, so removing entry 5 puts provider 31 there.
  EXPECT_EQ(table[5].key, &keys[31]);
  EXPECT_EQ(std::string(table[5].name), "provider 31");
  // One at a time, as the flame view reads them.
  EXPECT_EQ(MicroProfileGetFlameProviderCount(), 31u);
  MicroProfileFlameProvider one;
  ASSERT_TRUE(MicroProfileGetFlameProvider(5, &one));
  EXPECT_EQ(one.key, &keys[31]);
  EXPECT_EQ(one.words[0], 1u);
  // 31 entries remain, so index 31 is the first past the end.
  EXPECT_FALSE(MicroProfileGetFlameProvider(31, &one));
  EXPECT_FALSE(MicroProfileGetFlameProvider(0, nullptr));
  EXPECT_TRUE(MicroProfileAddFlameProvider(&keys[36], "again", words));
  // Includes keys that were never stored, and leaves no address of this stack frame in the table.
  for (int i = 0; i < 40; ++i) MicroProfileRemoveFlameProvider(&keys[i]);
  EXPECT_TRUE(MicroProfileGetFlameProviders().empty());
}

// The stream forms: the raw image whole, or the page when the flags are
// loaded and the raw output is off.
TEST(DumpToStream, WritesTheRawImageOrThePageByTheFlag) {
  for (int i = 0; i < 10; ++i) frameUpdate();
  std::ostringstream raw;
  ASSERT_TRUE(MicroProfileDumpRawToStream(raw, 8));
  const std::string image = raw.str();
  ASSERT_GE(image.size(), 208u);
  // The length is given because the literal begins with zero bytes; without it the string would
  // end at the first one.
  EXPECT_EQ(image.substr(0, 8), std::string("\0\0\0\0P3LM", 8));
  uint32_t dataSize = 0;
  uint32_t stringSize = 0;
  // The last two words of the 208-byte header give the sizes of the parts after it: 1000 and 50
  // would make an image of 1258 bytes.
  std::memcpy(&dataSize, image.data() + 200, 4);
  std::memcpy(&stringSize, image.data() + 204, 4);
  EXPECT_EQ(image.size(), 208u + dataSize + stringSize);
  Flag::setFlagsLoaded();
  ScopedFlag outputRaw(DFFlag::DebugMicroprofilerOutputRaw, true);
  std::ostringstream chosen;
  ASSERT_TRUE(MicroProfileDumpToStream(chosen, 8));
  EXPECT_EQ(chosen.str().substr(4, 4), "P3LM");
}

// Start-up installs the screenshot signal as the exports' callback; it
// fires only with its flag on.
TEST(Startup, InstallsTheScreenshotSignal) {
  Flag::setFlagsLoaded();
  const MicroProfileScreenshotCallback saved = MicroProfileGetScreenshotCallback();
  MicroProfileStartup();
  ASSERT_EQ(MicroProfileGetScreenshotCallback(), &MicroProfileFireScreenshotSignal);
  int fired = 0;
  ZVT::Signals::Connection connection =
      MicroProfileScreenshotSignal().connect([&fired] { ++fired; });
  // Off first, then on: a total of 1 means that only the second pass fired.
  for (const bool on : {false, true}) {
    ScopedFlag flag(DFFlag::EnableMicroProfilerDumpScreenshot, on);
    MicroProfileGetScreenshotCallback()("/logs/capture.html");
  }
  EXPECT_EQ(fired, 1);
  connection.disconnect();
  MicroProfileSetScreenshotCallback(saved);
}

TEST(CaptureTimestamp, IsUtcIsoTimeWithoutColonsAndStaysTheSame) {
  const std::string stamp = MicroProfileCaptureTimestamp();
  EXPECT_EQ(stamp.find(':'), std::string::npos);
  // Only the colons go, so the date keeps its 10 characters and 'T' sits at index 10; with four
  // digits of hours and minutes that makes 15.
  EXPECT_GE(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[10], 'T') << stamp;
  EXPECT_EQ(MicroProfileCaptureTimestamp(), stamp);
  char text[] = "a:b::c";
  // The end passed in leaves out the terminator, and the returned end bounds the result, so what
  // lies behind it does not matter.
  EXPECT_EQ(std::string(text, MicroProfileRemoveChar(text, text + 6, ':')), "abc");
}

}  // namespace
}  // namespace ZVT::Profiler::control_test
