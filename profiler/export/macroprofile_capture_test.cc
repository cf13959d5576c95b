// The Macroprofile's capture files: the auto-capture folder, the periodic
// raw dumps, the scheduled frame ranges and the start/stop toggle, written
// into a logs folder of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/macroprofile.h"
#include "profiler/frame_update.h"
#include "profiler/profiler.h"

ZVT_DECLARE_FINT(DebugMicroProfilerAutoCaptureRawInterval)
ZVT_DECLARE_FINT(DebugMicroProfilerAutoCaptureRawNumFrames)
ZVT_DECLARE_DFFLAG(DebugMicroProfilerAutoCaptureUseCustomDir)
ZVT_DECLARE_FSTRING(DebugMicroProfilerAutoCaptureBaseDir)
ZVT_DECLARE_DFINT(DebugMicroProfilerAutoCaptureSelectSubDirN)
ZVT_DECLARE_FSTRING(DebugMicroProfilerAutoCaptureSubDir0)
ZVT_DECLARE_FSTRING(DebugMicroProfilerAutoCaptureSubDir1)
ZVT_DECLARE_FFLAG(DebugDurationLoggerKZMilestones)
ZVT_DECLARE_DFINT(ToggleCaptureDelayFrames)

namespace ZVT::Profiler::Export::macroprofile_capture_test {
namespace {

namespace fs = std::filesystem;

constexpr char kLogs[] = "/home/u/.local/state/Zorvat/Logs";

TEST(MacroprofileCaptureFolder, FlagsChooseAFolderInsideTheLogsFolderOnly) {
  struct Case {
    const char* what;
    bool useCustom;
    std::string base;
    int select;
    const char* sub0;
    const char* sub1;
    std::string expected;
    bool refused;
  };
  const std::string logs = kLogs;
  const std::string fallback = logs + "/ProfilerCaptures";
  const Case cases[] = {
      {"flags off", false, "/tmp", 0, "x", "", fallback, false},
      {"logs folder itself", true, "", 0, "", "", logs, false},
      {"sub-folder 0", true, "", 0, "run1", "other", logs + "/run1", false},
      {"sub-folder 1", true, "", 1, "run1", "b-2.x_y", logs + "/b-2.x_y", false},
      {"other selector keeps the base", true, "", 2, "run1", "run2", logs, false},
      {"base below the logs", true, (logs + "/deep").c_str(), 0, "a", "", logs + "/deep/a", false},
      {"base spelled loosely", true, (logs + "//./deep/").c_str(), 9, "", "", logs + "/deep",
       false},
      {"base elsewhere", true, "/tmp", 0, "a", "", fallback, true},
      {"base climbing out", true, (logs + "/../Other").c_str(), 0, "", "", fallback, true},
      {"base beside the logs", true, (logs + "Evil").c_str(), 0, "", "", fallback, true},
      {"relative base", true, "Logs/deep", 0, "", "", fallback, true},
      {"sub-folder ..", true, "", 0, "..", "", fallback, true},
      {"sub-folder .", true, "", 1, "", ".", fallback, true},
      {"sub-folder with a slash", true, "", 0, "a/b", "", fallback, true},
      {"sub-folder with a space", true, "", 0, "a b", "", fallback, true},
      {"unused bad sub-folder", true, "", 0, "good", "../bad", logs + "/good", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool refused = !c.refused;
    EXPECT_EQ(autoCaptureDirectory(logs, c.useCustom, c.base, c.select, c.sub0, c.sub1, &refused),
              c.expected);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(MacroprofileToggle, ActionFollowsStateAndScheduledEnd) {
  struct Case {
    bool delayed;
    uint8_t state;
    uint32_t end;
    ToggleAction action;
  };
  const Case cases[] = {
      {false, 0, 0xFFFFFFFF, ToggleAction::kStart},
      {false, 1, 0xFFFFFFFF, ToggleAction::kEnd},
      {false, 1, 40, ToggleAction::kEnd},
      {true, 0, 0xFFFFFFFF, ToggleAction::kStart},
      {true, 1, 0xFFFFFFFF, ToggleAction::kScheduleEnd},
      {true, 1, 40, ToggleAction::kEndScheduled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "delayed " << c.delayed << " state " << int{c.state} << " end " << c.end);
    EXPECT_EQ(toggleCaptureAction(c.delayed, c.state, c.end), c.action);
  }
}

TEST(MacroprofileCaptureFiles, SuffixNamesTheFirstAndLastFrame) {
  EXPECT_EQ(captureFileSuffix(100, 10), "_90_99");
  EXPECT_EQ(captureFileSuffix(10, 10), "_0_9");
  EXPECT_EQ(captureFileSuffix(5, 1), "_4_4");
}

// A logs folder of the test's own for the object's life.
class TestLogsFolder {
 public:
  TestLogsFolder() : folder_("zvt-macrologs"), state_("XDG_STATE_HOME", folder_.path()) {}
  std::string logs() const { return FileSystem::getLogsDirectory(); }
  // The files below `folder` whose names begin with `prefix`.
  static std::vector<fs::path> files(const std::string& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
    }
    return found;
  }

 private:
  test::TempFolder folder_;
  platform::testing::ScopedEnv state_;
};

uint32_t fileMode(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return ec ? 0 : static_cast<uint32_t>(status.permissions() & fs::perms::mask);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts back, at the end of its life, the profiler switches the capture
// steps change for the rest of the process: the auto-capture's set-up (its
// enable count, all groups on, collecting resumed, "LuaBridge" excluded)
// would otherwise make every later flip record the profiler's own scopes
// into the thread that flips.
class ScopedCaptureSwitches {
 public:
  ScopedCaptureSwitches()
      : allGroups_(MicroProfileGetAllGroupsEnabled()),
        collecting_(MicroProfileGetState()->collecting.load()),
        pauseToggle_(MicroProfileGetState()->pauseToggleRequest.load()),
        excluded_(MicroProfileGetState()->excludedGroupMask.load()),
        enableCount_(MicroProfileGetEnableCount()) {}
  ~ScopedCaptureSwitches() {
    MicroProfileResetAutoCaptureForTest();
    EXPECT_EQ(MicroProfileGetEnableCount(), enableCount_) << "an enable count was left raised";
    MicroProfileState* state = MicroProfileGetState();
    MicroProfileSetAllGroupsEnabled(allGroups_);
    state->collecting.store(collecting_);
    state->pauseToggleRequest.store(pauseToggle_);
    state->excludedGroupMask.store(excluded_);
    MicroProfileFlipBody();
  }
  ScopedCaptureSwitches(const ScopedCaptureSwitches&) = delete;
  ScopedCaptureSwitches& operator=(const ScopedCaptureSwitches&) = delete;

 private:
  uint32_t allGroups_;
  uint32_t collecting_;
  uint32_t pauseToggle_;
  uint64_t excluded_;
  int32_t enableCount_;
};

// One step of the per-frame update's capture calls, after a flip.
void frame() {
  MicroProfileFlipBody();
  MicroProfileServeScheduledDumps();
}

// The periodic raw dump: one dump every interval + 1 calls, owner-only,
// named after its frames, in the folder the flags choose; a folder the
// flags may not name falls back to "ProfilerCaptures" with a warning, and
// a dump that cannot be written is not reported as dumped.
TEST(MacroprofileAutoCapture, DumpsEveryIntervalPlusOneCallsIntoTheChosenFolder) {
  MicroProfileInit();
  const ScopedCaptureSwitches switches;
  const TestLogsFolder folder;
  const std::string logs = folder.logs();
  const std::string captures = logs + "/ProfilerCaptures";
  FLog::testing::LogCapture log;
  const FLog::testing::ScopedInt interval(FInt::DebugMicroProfilerAutoCaptureRawInterval, 512);
  const FLog::testing::ScopedInt frames(FInt::DebugMicroProfilerAutoCaptureRawNumFrames, 4);
  const int32_t enableCount = MicroProfileGetEnableCount();

  for (int i = 0; i < 8; ++i) frame();
  // Wherever an earlier run left the counter, a dump comes within 513
  // calls, and from then on on every 513th.
  for (uint32_t calls = 1; MicroProfileAutoCaptureRaw() != 0; ++calls) ASSERT_LT(calls, 514u);
  for (const fs::path& path : TestLogsFolder::files(captures, "AutoCapture_")) fs::remove(path);
  frame();
  // The set-up holds one enable count for as long as the capture runs; a
  // dump gives it back and takes it again.
  EXPECT_GE(MicroProfileGetEnableCount(), enableCount);
  const int32_t held = MicroProfileGetEnableCount();
  EXPECT_GE(held, 1);
  uint32_t calls = 0;
  for (;;) {
    ++calls;
    if (MicroProfileAutoCaptureRaw() == 0 || calls > 600) break;
  }
  EXPECT_EQ(calls, 513u);
  EXPECT_EQ(MicroProfileGetEnableCount(), held);
  std::vector<fs::path> dumps = TestLogsFolder::files(captures, "AutoCapture_");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = dumps[0].filename().string();
  const uint32_t frameCount = MicroProfileGetFrameCount();
  EXPECT_NE(name.find("_Frames-" + std::to_string(frameCount - 4) + "-" +
                      std::to_string(frameCount) + ".raw"),
            std::string::npos)
      << name;
  EXPECT_EQ(name.find(':'), std::string::npos);
  EXPECT_EQ(fileMode(dumps[0]), 0600u);
  EXPECT_EQ(readFile(dumps[0]).substr(4, 4), "P3LM");
  EXPECT_EQ(log.count("is dumped to " + dumps[0].string()), 1u);

  {
    const FLog::testing::ScopedInt shortInterval(FInt::DebugMicroProfilerAutoCaptureRawInterval, 1);
    const FLog::testing::ScopedFlag custom(DFFlag::DebugMicroProfilerAutoCaptureUseCustomDir, true);
    const FLog::testing::ScopedInt select(DFInt::DebugMicroProfilerAutoCaptureSelectSubDirN, 1);
    const FLog::testing::ScopedString sub1(FString::DebugMicroProfilerAutoCaptureSubDir1, "mine");
    EXPECT_EQ(MicroProfileAutoCaptureRaw(), 1u);
    EXPECT_EQ(MicroProfileAutoCaptureRaw(), 0u);
    EXPECT_EQ(TestLogsFolder::files(logs + "/mine", "AutoCapture_").size(), 1u);
    EXPECT_EQ(fileMode(logs + "/mine"), 0700u);

    log.clear();
    frame();  // a new frame count: a new name
    const FLog::testing::ScopedString base(FString::DebugMicroProfilerAutoCaptureBaseDir, "/tmp");
    EXPECT_EQ(MicroProfileAutoCaptureRaw(), 1u);
    EXPECT_EQ(MicroProfileAutoCaptureRaw(), 0u);
    EXPECT_EQ(log.count("refused"), 1u);
    EXPECT_EQ(TestLogsFolder::files(captures, "AutoCapture_").size(), 2u);
    EXPECT_EQ(TestLogsFolder::files("/tmp", "AutoCapture_").size(), 0u);
  }
  {
    // A file where the folder should be: nothing can be written there.
    std::ofstream(logs + "/blocked") << "x";
    const FLog::testing::ScopedInt shortInterval(FInt::DebugMicroProfilerAutoCaptureRawInterval, 0);
    const FLog::testing::ScopedFlag custom(DFFlag::DebugMicroProfilerAutoCaptureUseCustomDir, true);
    const FLog::testing::ScopedString sub0(FString::DebugMicroProfilerAutoCaptureSubDir0,
                                           "blocked");
    log.clear();
    EXPECT_EQ(MicroProfileAutoCaptureRaw(), 0u);
    EXPECT_EQ(log.count("is dumped to"), 0u);
    EXPECT_EQ(log.count("could not be written"), 1u);
  }
}

// A scheduled range is written when the frame count reaches its end, once;
// one the frame count never reaches stays in the map.
TEST(MacroprofileScheduledDumps, RangeIsWrittenWhenItsLastFrameIsReached) {
  MicroProfileInit();
  const TestLogsFolder folder;
  const std::string captures = folder.logs() + "/ProfilerCaptures";
  for (int i = 0; i < 8; ++i) frame();
  const int32_t enableCount = MicroProfileGetEnableCount();
  const uint32_t start = MicroProfileGetFrameCount();
  MicroProfileScheduleDump(3);
  {
    TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
    mutex.lock();
    MicroProfileScheduledDumps()[start + 100000] = 7;  // never reached here
    mutex.unlock();
  }
  EXPECT_EQ(MicroProfileGetEnableCount(), enableCount + 1);
  frame();
  frame();
  EXPECT_TRUE(TestLogsFolder::files(captures, "Capture-").empty());
  frame();
  const std::string suffix = captureFileSuffix(start + 3, 3);
  std::vector<fs::path> html, csv;
  for (const fs::path& path : TestLogsFolder::files(captures, "Capture-")) {
    const std::string name = path.filename().string();
    EXPECT_NE(name.find(suffix), std::string::npos) << name;
    EXPECT_EQ(fileMode(path), 0600u);
    (path.extension() == ".html" ? html : csv).push_back(path);
  }
  ASSERT_EQ(html.size(), 1u);
  ASSERT_EQ(csv.size(), 1u);
  EXPECT_EQ(csv[0].extension(), ".csv");
  EXPECT_EQ(readFile(html[0]).rfind("<", 0), 0u);
  EXPECT_FALSE(readFile(csv[0]).empty());
  EXPECT_EQ(MicroProfileGetEnableCount(), enableCount);
  frame();
  EXPECT_EQ(TestLogsFolder::files(captures, "Capture-").size(), 2u);
  TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
  mutex.lock();
  EXPECT_EQ(MicroProfileScheduledDumps().count(start + 3), 0u);
  EXPECT_EQ(MicroProfileScheduledDumps().count(start + 100000), 1u);
  MicroProfileScheduledDumps().erase(start + 100000);
  mutex.unlock();
}

// Capture files that cannot be made are not named as dumped, and nothing
// is left of them.
TEST(MacroprofileCaptureFiles, FilesThatCannotBeWrittenAreNotReportedAsDumped) {
  MicroProfileInit();
  const TestLogsFolder folder;
  std::ofstream(folder.logs() + "/ProfilerCaptures") << "a file where the folder goes";
  for (int i = 0; i < 8; ++i) frame();
  FLog::testing::LogCapture log;
  EXPECT_FALSE(MicroProfileDumpCaptureFiles(3));
  EXPECT_EQ(log.count("is dumped to"), 0u);
  EXPECT_EQ(log.count("could not be written"), 1u);
  EXPECT_EQ(TestLogsFolder::files(folder.logs(), "Capture-").size(), 0u);
}

// Two toggles write the frames between them and give the enable count back.
TEST(MacroprofileToggle, TwoTogglesWriteTheFramesBetweenThem) {
  MicroProfileInit();
  const TestLogsFolder folder;
  const std::string captures = folder.logs() + "/ProfilerCaptures";
  FLog::testing::LogCapture log;
  for (int i = 0; i < 8; ++i) frame();
  const int32_t enableCount = MicroProfileGetEnableCount();
  ASSERT_EQ(MicroProfileGetToggleState(), 0);
  const uint32_t start = MicroProfileGetFrameCount();
  EXPECT_TRUE(MicroProfileToggleCapture());
  EXPECT_EQ(MicroProfileGetToggleState(), 1);
  EXPECT_EQ(MicroProfileGetEnableCount(), enableCount + 1);
  EXPECT_EQ(log.count("Start profiler capturing..."), 1u);
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_TRUE(MicroProfileToggleCapture());
  EXPECT_EQ(MicroProfileGetToggleState(), 0);
  EXPECT_EQ(MicroProfileGetEnableCount(), enableCount);
  EXPECT_EQ(log.count("End profiler capture"), 1u);
  const std::vector<fs::path> files = TestLogsFolder::files(captures, "Capture-");
  ASSERT_EQ(files.size(), 2u);
  const std::string suffix = captureFileSuffix(start + 5, 5);
  for (const fs::path& path : files)
    EXPECT_NE(path.filename().string().find(suffix), std::string::npos) << path;
  EXPECT_EQ(log.count("Profiler dump of last 5 frames is dumped to"), 1u);
}

// The delayed mode: the second toggle schedules the end, the per-frame
// update ends the capture when the frame count gets there, and the next
// toggle starts a new capture.
TEST(MacroprofileToggle, DelayedEndIsServedByTheFrameUpdate) {
  MicroProfileInit();
  Flag::setFlagsLoaded();
  const TestLogsFolder folder;
  const std::string captures = folder.logs() + "/ProfilerCaptures";
  const FLog::testing::ScopedFlag milestones(FFlag::DebugDurationLoggerKZMilestones, true);
  const FLog::testing::ScopedInt delay(DFInt::ToggleCaptureDelayFrames, 2);
  for (int i = 0; i < 8; ++i) frameUpdateEntry();
  const int32_t enableCount = MicroProfileGetEnableCount();
  ASSERT_EQ(MicroProfileGetToggleState(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint32_t start = MicroProfileGetFrameCount();
    ASSERT_TRUE(MicroProfileToggleCapture());
    frameUpdateEntry();
    ASSERT_TRUE(MicroProfileToggleCapture());
    EXPECT_EQ(MicroProfileGetToggleEndFrame(), start + 1 + 2);
    EXPECT_EQ(MicroProfileGetToggleState(), 1);
    frameUpdateEntry();
    EXPECT_EQ(TestLogsFolder::files(captures, "Capture-").size(), 2u * round);
    frameUpdateEntry();
    EXPECT_EQ(MicroProfileGetToggleEndFrame(), 0xFFFFFFFFu);
    EXPECT_EQ(MicroProfileGetToggleState(), 0);
    EXPECT_EQ(MicroProfileGetEnableCount(), enableCount);
    size_t named = 0;
    for (const fs::path& path : TestLogsFolder::files(captures, "Capture-"))
      named += path.filename().string().find(captureFileSuffix(start + 3, 3)) != std::string::npos;
    EXPECT_EQ(named, 2u);
    frameUpdateEntry();  // a new frame count: new names
  }
}

}  // namespace
}  // namespace ZVT::Profiler::Export::macroprofile_capture_test
