/*
 * Exercises the recording calls from outside: rule tables over arithmetic and switches first, then
 * starts, requests, stops and deletions against the real stream. The tag mask, the collection
 * switches and the installed entry points belong to the whole process, so the rule tests undo
 * their changes by hand and the service tests do so through their fixture. In the service tests a
 * recording request or a stop mark starts or stops nothing until MicroProfileServiceRecording
 * runs, so they set the mark, run the service as a flip would, and then look at the stream.
 */
#include "profiler/recording/recording_test_util.h"
#include "profiler/recording/recording.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/kz_classes.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/export_workload_test_util.h"
#include "profiler/export/host_hooks.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/stream_control.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(MicroProfilerStreamUi)
ZVT_DECLARE_FFLAG(MicroProfilerExperimentalHttpApi)
ZVT_DECLARE_FFLAG(LibKzExperimentalContentMode)
ZVT_DECLARE_FFLAG(MicroProfilerThreadLogMemoryTarget)
ZVT_DECLARE_FFLAG(MicroProfilerStreamDefaultMemoryBudget)
ZVT_DECLARE_FSTRING(LibKzHtmlAssetsBaseUrl)

namespace ZVT::Profiler::Recording {
namespace {

using FLog::testing::ScopedFlag;
using RecordingTestLock = std::lock_guard<TVQ::RecursiveMutex>;

// One byte already reserves a full 8 MiB chunk and an exact multiple adds none, so 8 MiB stays 8
// MiB while one byte more gives 16 MiB.
TEST(RecordingRecords, OutputReservedRoundsUpToTheMemoryChunk) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const struct {
    uint64_t written;
    uint64_t reserved;
  } cases[] = {
      {0, 0},
      {1, 8 * kMiB},
      {8 * kMiB - 1, 8 * kMiB},
      {8 * kMiB, 8 * kMiB},
      {8 * kMiB + 1, 16 * kMiB},
      {~uint64_t{0}, 0},  // past the last chunk the unsigned sum wraps, as the rule says
  };
  for (const auto& c : cases)
    EXPECT_EQ(MicroProfileStreamOutputReserved(c.written), c.reserved) << c.written;
}

// Bytes are cut down to whole KiB, so 1023 gives 0. One KiB past 0xFFFFFFFF KiB no longer fits 32
// bits and must stick at the maximum instead of wrapping to 0.
TEST(RecordingRecords, KibFieldsSaturateAndANonPositiveLimitIsNone) {
  const struct {
    uint64_t written;
    uint32_t kib;
  } written[] = {
      {0, 0},
      {1023, 0},
      {1024, 1},
      {uint64_t{0xFFFFFFFF} * 1024, 0xFFFFFFFF},
      {uint64_t{0xFFFFFFFF} * 1024 + 1024, 0xFFFFFFFF},
      {~uint64_t{0}, 0xFFFFFFFF},
  };
  for (const auto& c : written) EXPECT_EQ(MicroProfileStreamKibWritten(c.written), c.kib);
  // 4194303 MB times 1024 is 4294966272 and still fits 32 bits; 4194304 MB would be exactly 2^32
  // KiB, so from there on the result stays at 0xFFFFFFFF.
  const struct {
    int64_t mb;
    uint32_t kib;
  } limits[] = {
      {-5, 0},
      {0, 0},
      {1, 1024},
      {4194303, 4194303u * 1024},
      {4194304, 0xFFFFFFFF},
      {INT32_MAX, 0xFFFFFFFF},
  };
  for (const auto& c : limits) EXPECT_EQ(MicroProfileStreamLimitKib(c.mb), c.kib) << c.mb;
}

TEST(RecordingRecords, WithNoStreamActiveBothRecordsAreAllZero) {
  Flag::setFlagsLoaded();
  MicroProfileInit();
  ASSERT_FALSE(MicroProfileStreamIsActive());
  MicroProfileStreamStatus status;
  // Filled with 9 beforehand, so that a getter which merely left these fields alone would fail the
  // zero checks.
  status.active = status.kind = 9;
  status.bytesWritten = status.outputReserved = 9;
  MicroProfileGetStreamStatus(&status);
  const MicroProfileStreamStatus zero{};
  EXPECT_EQ(status.active, 0);
  EXPECT_EQ(status.recording, 0);
  EXPECT_EQ(status.usesPayloadPool, 0);
  EXPECT_EQ(status.memory, 0);
  EXPECT_EQ(status.kind, 0);
  EXPECT_EQ(status.targetSlot, zero.targetSlot);
  EXPECT_EQ(status.bytesWritten, 0u);
  EXPECT_EQ(status.sizeLimit, 0u);
  EXPECT_EQ(status.poolBytes, 0u);
  EXPECT_EQ(status.outputReserved, 0u);
  EXPECT_EQ(status.elapsedMs, 0u);
  for (uint8_t policy : {0, 1, 2}) {
    MicroProfileStreamProgress progress;
    // The pattern and the byte-by-byte check cover any padding as well, so the getter has to clear
    // the whole record and not just assign its fields.
    std::memset(&progress, 0xAB, sizeof progress);
    MicroProfileGetStreamProgress(&progress, policy);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&progress);
    for (size_t i = 0; i < sizeof progress; ++i) EXPECT_EQ(bytes[i], 0) << "policy " << +policy;
  }
}

// Tag n is bit n - 1: tag 3 gives 1 << 2 and tag 32 gives 1 << 31. Setting replaces the whole
// mask, while enabling adds to it.
TEST(RecordingRules, TagsOutsideTheirRangeAreRefusedAndTagZeroClears) {
  EXPECT_TRUE(MicroProfileSetStreamTag(3));
  EXPECT_EQ(MicroProfileGetStreamTags(), 1u << 2);
  EXPECT_TRUE(MicroProfileEnableStreamTag(32, true));
  EXPECT_EQ(MicroProfileGetStreamTags(), (1u << 2) | (1u << 31));
  EXPECT_FALSE(MicroProfileSetStreamTag(33));
  EXPECT_FALSE(MicroProfileEnableStreamTag(0, true));
  EXPECT_FALSE(MicroProfileEnableStreamTag(33, true));
  EXPECT_EQ(MicroProfileGetStreamTags(), (1u << 2) | (1u << 31)) << "refusals change nothing";
  // This also leaves the shared mask empty for the tests that follow.
  EXPECT_TRUE(MicroProfileSetStreamTag(0));
  EXPECT_EQ(MicroProfileGetStreamTags(), 0u);
}

// Collection after the next flip is the current state turned over by a pending toggle. With
// collecting 1 and toggle 0 it will be on, so asking for off sets the toggle to 1, and asking for
// on again takes the toggle back. Asking for off leaves the groups as they are.
TEST(RecordingRules, CollectNextFollowsThePauseToggleAndSwitchesGroupsOn) {
  Flag::setFlagsLoaded();
  MicroProfileInit();
  MicroProfileState* state = MicroProfileGetState();
  // Held across the whole table, so that no other thread taking the profiler mutex can use up the
  // toggle between a row's stores and its checks. It is recursive, so calls made here may lock it
  // again.
  const RecordingTestLock lock(MicroProfileGetMutex());
  const uint32_t savedCollecting = state->collecting.load();
  const uint32_t savedToggle = state->pauseToggleRequest.load();
  const uint32_t savedAll = MicroProfileGetAllGroupsEnabled();
  const struct {
    uint32_t collecting, toggle;
    bool on;
    bool before;
    uint32_t toggleAfter;
    bool groupsOn;
  } cases[] =
      {
          {0, 0, true, false, 1, true},
          {0, 1, true, true, 1, true},  // already on: the toggle stays, groups still switched on
          {1, 0, false, true, 1, false},
          {1, 1, false, false, 1, false},
          {1, 0, true, true, 0, true},
          {0, 1, false, true, 0, false},
          {0, 7, false, true, 0, false},  // any non-zero request counts as one
      };
  for (const auto& c : cases) {
    state->collecting.store(c.collecting);
    state->pauseToggleRequest.store(c.toggle);
    // Cleared for each row, so the last check shows what this row's call did to the groups and not
    // what an earlier row left.
    MicroProfileSetAllGroupsEnabled(0);
    EXPECT_EQ(MicroProfileGetCollectNext(), c.before) << c.collecting << c.toggle;
    EXPECT_TRUE(MicroProfileSetCollectNext(c.on));
    EXPECT_EQ(state->pauseToggleRequest.load(), c.toggleAfter) << c.collecting << c.toggle << c.on;
    EXPECT_EQ(MicroProfileGetCollectNext(), c.on);
    EXPECT_EQ(MicroProfileGetAllGroupsEnabled() != 0, c.groupsOn);
  }
  // The loop uses EXPECT and not ASSERT, so a failing row still reaches this restore.
  state->collecting.store(savedCollecting);
  state->pauseToggleRequest.store(savedToggle);
  MicroProfileSetAllGroupsEnabled(savedAll);
}

// A replacement for the logExtended entry. The function is given no context pointer of the test's,
// so it leaves what it saw in static members. They are plain values because the test joins each
// thread before it starts the next.
struct RecordingExtendedLog {
  static inline int count = 0;
  static inline uint64_t lastValue = 0;
  static inline uint8_t lastType = 0;
  static void log(uint8_t type, uint64_t value, const void*, uint32_t, const char*, uint64_t*) {
    ++count;
    lastType = type;
    lastValue = value;
  }
};

// The setter returns the value it replaced. Going from 0 to 7 logs one entry, 7 to 7 logs none,
// and 7 to -1 logs the second.
TEST(RecordingRules, TheRoutineValueRecordsAnEntryOnlyWhenItChanges) {
  const detail::EntryPoints saved = detail::g_entryPoints;
  // Starts as a copy of the installed table, so the other entries keep working while one is
  // replaced.
  detail::EntryPoints counting = saved;
  counting.logExtended = RecordingExtendedLog::log;
  detail::installEntryPoints(counting);
  // A fresh thread starts with the value 0, whatever the test thread or an earlier test has set.
  std::thread([] {
    EXPECT_EQ(MicroProfileSetRoutineValue(7), 0);
    EXPECT_EQ(MicroProfileSetRoutineValue(7), 7);
    EXPECT_EQ(RecordingExtendedLog::count, 1);
    EXPECT_EQ(RecordingExtendedLog::lastType, 41);
    EXPECT_EQ(RecordingExtendedLog::lastValue, 7u);
    EXPECT_EQ(MicroProfileSetRoutineValue(-1), 7);
    EXPECT_EQ(RecordingExtendedLog::count, 2);
  }).join();
  // The first thread ended at -1, so reading 0 here shows that the value was not carried over from
  // it.
  std::thread([] { EXPECT_EQ(MicroProfileSetRoutineValue(3), 0) << "a value per routine"; }).join();
  detail::installEntryPoints(saved);
}

// The low 32 bits hold the value last stored and the high 32 bits count the stores. The count is
// compared with the one read at the start, since it need not begin at zero, and two stores move it
// by 2.
TEST(RecordingRules, TheVersionedWordCountsItsChanges) {
  const uint64_t before = MicroProfileGetVersionedWord();
  MicroProfileStoreVersionedWord(0xDEADBEEF);
  MicroProfileStoreVersionedWord(5);
  const uint64_t after = MicroProfileGetVersionedWord();
  EXPECT_EQ(after & 0xFFFFFFFF, 5u);
  EXPECT_EQ((after >> 32) - (before >> 32), 2u);
}

TEST(RecordingRules, SmallRulesTables) {
  {
    // The flag is on only inside this block; the check right after the block relies on it being
    // off again.
    ScopedFlag ui(FFlag::MicroProfilerStreamUi, true);
    EXPECT_TRUE(MicroProfileCaptureControlsVisible(true, false, true, false));
    EXPECT_TRUE(MicroProfileCaptureControlsVisible(true, true, false, true));
    EXPECT_FALSE(MicroProfileCaptureControlsVisible(true, false, false, true));
    EXPECT_FALSE(MicroProfileCaptureControlsVisible(true, true, false, false));
    EXPECT_FALSE(MicroProfileCaptureControlsVisible(false, true, true, true));
  }
  EXPECT_FALSE(MicroProfileCaptureControlsVisible(true, true, true, true)) << "flag off";
  // Full labels are needed when the first argument is set, when the second is not, or when the
  // third does not lie directly before the fourth: 8 and 10 leave a gap, 9 and 10 do not.
  // 0xFFFFFFFF plus one wraps to 0, so it counts as directly before 0.
  EXPECT_TRUE(MicroProfileStreamNeedsFullLabels(true, true, 9, 10));
  EXPECT_TRUE(MicroProfileStreamNeedsFullLabels(false, false, 9, 10));
  EXPECT_TRUE(MicroProfileStreamNeedsFullLabels(false, true, 8, 10));
  EXPECT_FALSE(MicroProfileStreamNeedsFullLabels(false, true, 9, 10));
  EXPECT_FALSE(MicroProfileStreamNeedsFullLabels(false, true, 0xFFFFFFFF, 0)) << "wraps";
}

TEST(RecordingRules, PlatformInfoNeedsARefreshAndAskesTheHostFirst) {
  // Static, because the callback lambda captures nothing and could not reach a local counter.
  static int calls = 0;
  MicroProfileSetPlatformInfoText("");
  MicroProfileSetPlatformInfoCallback(
      [](void* user) {
        ++calls;
        MicroProfileSetPlatformInfoText(static_cast<const char*>(user));
      },
      const_cast<char*>("host 1"));
  // Argument 0 returns the stored text without asking the host. Argument 1 runs the callback
  // first, which stores its user text, and then returns that.
  EXPECT_EQ(MicroProfileGetPlatformInfoText(0), "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(MicroProfileGetPlatformInfoText(1), "host 1");
  EXPECT_EQ(calls, 1);
  // Both the callback and the text outlast the test, so they are cleared again here.
  MicroProfileSetPlatformInfoCallback(nullptr, nullptr);
  MicroProfileSetPlatformInfoText("");
}

TEST(RecordingRules, TheCaptureConfigProviderIsMovedIn) {
  EXPECT_FALSE(MicroProfileGetCaptureConfigProvider());
  MicroProfileSetCaptureConfigProvider([] { return MicroProfileCaptureConfig{"cfg", 2}; });
  ASSERT_TRUE(MicroProfileGetCaptureConfigProvider());
  // The first pair of parentheses fetches the provider and the second calls it; it can be called
  // repeatedly and gives the same answer.
  EXPECT_EQ(MicroProfileGetCaptureConfigProvider()().text, "cfg");
  EXPECT_EQ(MicroProfileGetCaptureConfigProvider()().state, 2);
  MicroProfileSetCaptureConfigProvider({});
  EXPECT_FALSE(MicroProfileGetCaptureConfigProvider());
}

TEST(RecordingRules, TheAssetsBaseUrlIsOfferedUntilAccepted) {
  Flag::setFlagsLoaded();
  // Acceptance is remembered beyond one test, so it has to be cleared before the sequence of
  // refused, accepted and ignored values can be followed.
  MicroProfileResetHtmlAssetsBaseUrlForTest();
  {
    // A text the viewer page could not carry is refused and offered again.
    FLog::testing::ScopedString bad(FString::LibKzHtmlAssetsBaseUrl, "\"><script>");
    MicroProfileApplyHtmlAssetsBaseUrl();
    EXPECT_FALSE(MicroProfileIsHtmlAssetsBaseUrlAccepted());
    // Offered a second time to show that a refusal does not count as acceptance and does not end
    // the offers.
    MicroProfileApplyHtmlAssetsBaseUrl();
    EXPECT_FALSE(MicroProfileIsHtmlAssetsBaseUrlAccepted());
  }
  {
    FLog::testing::ScopedString good(FString::LibKzHtmlAssetsBaseUrl, "https://assets.example/v1/");
    MicroProfileApplyHtmlAssetsBaseUrl();
    EXPECT_TRUE(MicroProfileIsHtmlAssetsBaseUrlAccepted());
    EXPECT_EQ(LibKZ::GetViewerBasePath(), "https://assets.example/v1/");
  }
  {
    // Accepted once: a later value is not offered.
    FLog::testing::ScopedString later(FString::LibKzHtmlAssetsBaseUrl, "https://other.example/");
    MicroProfileApplyHtmlAssetsBaseUrl();
    EXPECT_EQ(LibKZ::GetViewerBasePath(), "https://assets.example/v1/");
  }
  // The other tests' pages keep the default base.
  EXPECT_TRUE(LibKZ::setHtmlAssetsBaseUrl(""));
}

// The starts and the flip's service against the real stream, with logs in
// a folder of the test's own.
class RecordingServiceTest : public ::testing::Test {
 protected:
  // Declared first: restored last, after the rest of the fixture.
  RecordingTest::ProfilerSwitchesRestore switches_;

  // The members are built before this body runs, so the saved switches, the state folder and the
  // flag are in place before the memory target is reset.
  RecordingServiceTest() {
    Flag::setFlagsLoaded();
    MicroProfileInit();
    MicroProfileResetMemoryTargetForTest();
  }
  // Runs before the members are destroyed: a stream still open is stopped while its folder and the
  // environment variable exist. After that the members go in reverse order, with the switches
  // last.
  ~RecordingServiceTest() override {
    MicroProfileStopRecording();
    MicroProfileResetMemoryTargetForTest();
    MicroProfileResetCaptureSlotsForTest();
  }

  // True from the moment a start claims the stream, thus also while it is armed. A request that
  // waits for the service does not count, although MicroProfileIsRecording reports it.
  static bool streamStarted() { return MicroProfileStreamIsActive(); }

  // Must precede env_, which takes its path from here; in reverse, the variable is put back before
  // the folder goes.
  test::TempFolder state_{"zvt-rec-state"};
  platform::testing::ScopedEnv env_{"XDG_STATE_HOME", state_.path()};
  ScopedFlag enabled_{FFlag::LibKzEnabledOne, true};
};

TEST_F(RecordingServiceTest, StartsNeedTheirFlagsAndModes) {
  {
    ScopedFlag off(FFlag::LibKzEnabledOne, false);
    EXPECT_EQ(MicroProfileStartFileRecording(0), "");
  }
  EXPECT_EQ(MicroProfileStartRecordingFromUi(), "") << "stream UI flag off";
  ScopedFlag http(FFlag::MicroProfilerExperimentalHttpApi, true);
  EXPECT_EQ(MicroProfileStartHttpStream(2), "");
  EXPECT_EQ(MicroProfileStartHttpStream(1), "") << "content mode flag off";
  // None of the refusals above may leave the stream claimed, or the real start that follows would
  // fail.
  EXPECT_FALSE(streamStarted());

  const std::string path = MicroProfileStartFileRecording(0);
  EXPECT_NE(path, "");
  EXPECT_EQ(std::filesystem::path(path).extension(), ".qdmx");
  EXPECT_TRUE(MicroProfileIsRecording());
  EXPECT_EQ(MicroProfileStartAutoCaptureRecording(), "") << "one stream at a time";
  MicroProfileStopRecording();
  EXPECT_FALSE(MicroProfileIsRecording());
}

// Direct starts are refused while a dump waits in the queue, whereas a request goes through the
// service and starts despite the dump.
TEST_F(RecordingServiceTest, AQueuedDumpRefusesStartsButARequestedRecordingStartsAtTheNextFlip) {
  ExportTest::Workload workload("RecQueued", "Odd", "label");
  ASSERT_TRUE(workload.runFrames(4));
  ASSERT_NE(MicroProfileQueueDump(4), "");
  ASSERT_TRUE(MicroProfileIsDumpQueued());
  // Both flags are on, so the refusals that follow come from the queued dump and not from a
  // missing flag.
  ScopedFlag ui(FFlag::MicroProfilerStreamUi, true);
  ScopedFlag http(FFlag::MicroProfilerExperimentalHttpApi, true);
  EXPECT_EQ(MicroProfileStartFileRecording(0), "");
  EXPECT_EQ(MicroProfileStartRecordingFromUi(), "");
  EXPECT_EQ(MicroProfileStartAutoCaptureRecording(), "");
  EXPECT_EQ(MicroProfileStartHttpStream(0), "");
  EXPECT_FALSE(streamStarted());

  MicroProfileRequestRecording();
  EXPECT_TRUE(MicroProfileIsRecording()) << "requested counts as recording";
  MicroProfileServiceRecording();
  EXPECT_TRUE(streamStarted());
  EXPECT_FALSE(MicroProfileGetRecordRequest());
  // Works off the dump, so that it does not stay queued for the next test.
  MicroProfileRunQueuedDump();
}

TEST_F(RecordingServiceTest, ARequestDuringAMemoryTargetChangeStartsAtTheFirstFlipAfterIt) {
  ScopedFlag target(FFlag::MicroProfilerThreadLogMemoryTarget, true);
  ExportTest::Workload workload("RecTarget", "Odd", "label");
  ASSERT_TRUE(workload.runFrames(2));
  // The workload has just written to its rings, so the new target cannot apply at once and stays
  // pending, which is the condition under test.
  ASSERT_TRUE(MicroProfileSetMemoryTarget(48));
  ASSERT_TRUE(MicroProfileIsMemoryTargetChangePending()) << "the workload's rings are in use";

  MicroProfileRequestRecording();
  MicroProfileServiceRecording();
  EXPECT_FALSE(streamStarted());
  EXPECT_TRUE(MicroProfileGetRecordRequest()) << "kept for a later flip";
  // A second service shows that the waiting request survives more than one flip and is not dropped
  // after the first attempt.
  MicroProfileServiceRecording();
  EXPECT_FALSE(streamStarted());

  ASSERT_TRUE(MicroProfileApplyMemoryTarget());
  ASSERT_FALSE(MicroProfileIsMemoryTargetChangePending());
  MicroProfileServiceRecording();
  EXPECT_TRUE(streamStarted());
  EXPECT_FALSE(MicroProfileGetRecordRequest());
}

// With the budget in use a local claim skips the pending-change check. The stream may then sit
// armed until the change is applied, and streamStarted already counts that as started.
TEST_F(RecordingServiceTest, WithTheStreamsMemoryBudgetARequestStartsAtOnce) {
  ScopedFlag target(FFlag::MicroProfilerThreadLogMemoryTarget, true);
  ScopedFlag budget(FFlag::MicroProfilerStreamDefaultMemoryBudget, true);
  ExportTest::Workload workload("RecBudget", "Odd", "label");
  ASSERT_TRUE(workload.runFrames(2));
  ASSERT_TRUE(MicroProfileUseStreamMemoryBudget());
  ASSERT_TRUE(MicroProfileIsStreamMemoryBudgetOn());
  MicroProfileRequestRecording();
  MicroProfileServiceRecording();
  EXPECT_TRUE(streamStarted());
}

TEST_F(RecordingServiceTest, TheStopRequestStopsTheRecordingInTheSameFlip) {
  ExportTest::Workload workload("RecStop", "Odd", "label");
  ASSERT_NE(MicroProfileStartFileRecording(0), "");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workload.runFrames(1));
    MicroProfileServiceRecording();
  }
  {
    // The mark is set under the profiler mutex, and the lock is dropped before the service runs.
    const RecordingTestLock lock(MicroProfileGetMutex());
    MicroProfileSetStreamStopRequest(true);
  }
  MicroProfileServiceRecording();
  EXPECT_FALSE(MicroProfileGetStreamStopRequest());
  EXPECT_FALSE(streamStarted());
}

TEST_F(RecordingServiceTest, TheHttpCaptureIsDeletedOnlyWhenNotBeingWritten) {
  EXPECT_FALSE(MicroProfileDeleteHttpCapture()) << "flag off";
  EXPECT_EQ(MicroProfileGetHttpCapturePath(), "");
  ScopedFlag http(FFlag::MicroProfilerExperimentalHttpApi, true);
  const std::string path = MicroProfileGetHttpStreamPath();
  ASSERT_NE(path, "");
  EXPECT_EQ(std::filesystem::path(path).filename(), "microprofile-http-stream.tmp");
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "MicroProfiler");

  ASSERT_EQ(MicroProfileStartHttpStream(0), path);
  // Marked ready although the stream is still open, so that the refusal can only come from the
  // file being written.
  MicroProfileSetHttpCaptureReady(1);
  EXPECT_FALSE(MicroProfileDeleteHttpCapture()) << "the stream writes it";
  MicroProfileStopRecording();

  // A finished file: offered while ready, then deleted.
  {
    // Made by hand and left empty, since the rest of the test is about the path and the ready mark
    // and not about contents.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  MicroProfileSetHttpCaptureReady(1);
  EXPECT_EQ(MicroProfileGetHttpCapturePath(), path);
  // Deleting the file also takes back the ready mark, so the path is no longer offered afterwards.
  EXPECT_TRUE(MicroProfileDeleteHttpCapture());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(MicroProfileGetHttpCapturePath(), "") << "no longer ready";
  EXPECT_TRUE(MicroProfileDeleteHttpCapture()) << "a missing file is no error";
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
