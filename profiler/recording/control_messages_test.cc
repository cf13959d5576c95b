/*
 * Drives the host end of the control channel from a client end and checks both the reply bytes and
 * the profiler state left behind. The fixture points the client's transport at
 * MicroProfileHandleControlMessage and resets slots, channel and versions, since that state is
 * shared by the whole process. Tests switch on the flags their commands need through scoped
 * objects that restore them. Where a test sets or reads publish requests or the completed file
 * list directly, it holds the profiler mutex, and it lets go of it before sending further
 * commands.
 */
#include "profiler/recording/recording_test_util.h"
#include "profiler/recording/control_messages.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/control_channel.h"
#include "profiler/capture/kz_classes.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/export_workload_test_util.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/recording.h"
#include "profiler/recording/stream_control.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(LibKzExperimentalV1Api)
ZVT_DECLARE_FFLAG(LibKzExperimentalFileStream)
ZVT_DECLARE_FFLAG(LibKzExperimentalFileStreamToSlot)
ZVT_DECLARE_FFLAG(LibKzExperimentalMemoryStream)
ZVT_DECLARE_FFLAG(LibKzExperimentalContentMode)
ZVT_DECLARE_DFINT(LibKzExperimentalStreamCompletedCaptureLimit)
ZVT_DECLARE_FFLAG(MicroProfilerThreadLogMemoryTarget)
ZVT_DECLARE_DFFLAG(LibKzTelemetryOne)

namespace ZVT::Profiler::Recording {
namespace {

namespace fs = std::filesystem;
using FLog::testing::ScopedFlag;
using LibKZ::ControlCommandId;
using ControlTestLock = std::lock_guard<TVQ::RecursiveMutex>;

// No reply came back.
constexpr int kNoReply = -1;

// A client end of the capture library wired straight to the host end, so
// that every request is framed, parsed and answered as a tool's would be.
class ControlCommandsTest : public ::testing::Test {
 protected:
  // Declared first: restored last, after the rest of the fixture.
  RecordingTest::ProfilerSwitchesRestore switches_;

  // The members are initialized before this body runs, so MicroProfileInit already sees the
  // temporary state folder and the enabled library flag. Dropping the host's channel makes the
  // test's first request build a new one.
  ControlCommandsTest() {
    Flag::setFlagsLoaded();
    MicroProfileInit();
    MicroProfileResetCaptureSlotsForTest();
    MicroProfileResetControlChannelForTesting();
    LibKZ::ControlChannel::ResetVersionsForTesting();
    LibKZ::ControlHostCallbacks callbacks;
    // The transport is the one callback a client needs here: it calls the host function directly,
    // in the same thread.
    callbacks.transport = MicroProfileHandleControlMessage;
    client_.SetHostCallbacks(callbacks);
  }
  // This body runs before the members are destroyed, so the recording is stopped while the
  // temporary folder and the fixture's flag are still in place.
  ~ControlCommandsTest() override {
    MicroProfileStopRecording();
    MicroProfileResetCaptureSlotsForTest();
    MicroProfileResetMemoryTargetForTest();
    LibKZ::ControlChannel::ResetVersionsForTesting();
  }

  // The 1-byte result, or kNoReply.
  int send(ControlCommandId command, const void* payload, uint32_t length) {
    // A refusal is 0 and a missing reply is -1, which no byte can equal, so tests can tell the two
    // apart.
    const uint8_t* reply = nullptr;
    if (!client_.SendCommand(command, payload, length, &reply)) return kNoReply;
    return reply[0];
  }
  int sendByte(ControlCommandId command, uint8_t value) { return send(command, &value, 1); }
  int sendWord(ControlCommandId command, uint32_t value) { return send(command, &value, 4); }
  // The words go out in the machine's own byte order, which is how the handlers copy them back in.
  int sendWords(ControlCommandId command, std::vector<uint32_t> words) {
    return send(command, words.data(), static_cast<uint32_t>(words.size() * 4));
  }
  int startFileStream(const std::string& name, uint32_t slot = 0) {
    const uint8_t* reply = nullptr;
    if (!client_.SendStartFileStream(name.data(), static_cast<uint32_t>(name.size()), slot, &reply))
      return kNoReply;
    return reply[0];
  }

  static bool anySlotPresent() {
    // Starts at 1 because slot 0 is not one a command can fill.
    for (uint32_t i = 1; i < kMicroProfileLibKzSlotCount; ++i)
      if (MicroProfileGetLibKzSlotInfo(i).present != 0) return true;
    return false;
  }

  std::vector<std::string> logFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs(), ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string logs() const { return FileSystem::getLogsDirectory(); }

  // The order of these members matters: the variable needs the folder's path when it is set, and
  // in reverse order it is restored before the folder goes away.
  test::TempFolder state_{"zvt-ctl-state"};
  platform::testing::ScopedEnv env_{"XDG_STATE_HOME", state_.path()};
  ScopedFlag enabled_{FFlag::LibKzEnabledOne, true};
  LibKZ::ControlChannel client_;
};

TEST_F(ControlCommandsTest, NothingIsAnsweredWhileTheCaptureLibraryIsOff) {
  ScopedFlag off(FFlag::LibKzEnabledOne, false);
  alignas(4) uint8_t reply[64];
  // An empty request is the version handshake. Even that gets no reply with the flag off, and the
  // client's own check fails for the same reason.
  EXPECT_EQ(MicroProfileHandleControlMessage(nullptr, 0, reply, sizeof reply), 0u);
  EXPECT_FALSE(client_.CheckVersion());
}

TEST_F(ControlCommandsTest, TheHostTableHoldsTheHandlersInCommandOrder) {
  const LibKZ::ControlHostCallbacks& host = MicroProfileControlHost();
  EXPECT_EQ(host.transport, nullptr);
  EXPECT_EQ(host.hostStatus, nullptr);
  EXPECT_EQ(host.log, nullptr);
  const LibKZ::ControlHandler expected[] = {
      MicroProfileCtlEnable,          MicroProfileCtlEnable,
      MicroProfileCtlShowView,        MicroProfileCtlSetFrameCount,
      MicroProfileCtlCaptureToSlot,   MicroProfileCtlReleaseSlot,
      MicroProfileCtlSetMemoryTarget, MicroProfileCtlStartFileStream,
      MicroProfileCtlStopStream,      MicroProfileCtlEnableTag,
      MicroProfileCtlStreamStatus,    MicroProfileCtlStartMemoryStream,
      MicroProfileCtlSetContentMode};
  // Compares the functions themselves, because the position in the table is what ties a handler to
  // its command. The first two entries are the same function on purpose: two commands share it.
  for (uint32_t i = 0; i < LibKZ::kControlCommandCount; ++i)
    EXPECT_EQ(host.handlers[i], expected[i]) << i;
}

TEST_F(ControlCommandsTest, EveryMessageMarksTheChannelActiveAndCountsOneRequest) {
  // The request count is read from the telemetry, so its flag is switched on before the first
  // message.
  FLog::testing::ScopedFlag telemetry(DFFlag::LibKzTelemetryOne, true);
  // The counter belongs to the process and may already have counted other tests' requests, so the
  // difference is checked: one for the handshake and one for the command.
  const uint64_t before = captureTelemetry().ioRequests();
  ASSERT_TRUE(client_.CheckVersion());
  EXPECT_TRUE(MicroProfileIsControlActive());
  EXPECT_EQ(sendByte(ControlCommandId::DisplayEnable, 1), 1);
  EXPECT_EQ(captureTelemetry().ioRequests() - before, 2u);
}

TEST_F(ControlCommandsTest, EnableCommandsSwitchCollectionAndCountThemselves) {
  MicroProfileState* state = MicroProfileGetState();
  for (ControlCommandId command :
       {ControlCommandId::ProfilingEnable, ControlCommandId::ProfilingEnable2}) {
    const uint64_t count = MicroProfileGetEnableCommandCount();
    // All groups are cleared first, so that the nonzero value below can only come from the enable
    // command.
    MicroProfileSetAllGroupsEnabled(0);
    EXPECT_EQ(sendByte(command, 1), 1);
    EXPECT_TRUE(MicroProfileGetCollectNext());
    EXPECT_NE(MicroProfileGetAllGroupsEnabled(), 0u);
    EXPECT_EQ(sendByte(command, 0), 1);
    EXPECT_FALSE(MicroProfileGetCollectNext());
    // Switching on and switching off are counted alike, which makes two for each command.
    EXPECT_EQ(MicroProfileGetEnableCommandCount() - count, 2u);
  }
  // Leaves no pause toggle request behind for later tests, since the state outlives this fixture.
  state->pauseToggleRequest.store(0);
}

TEST_F(ControlCommandsTest, FrameCountsOutsideTheirRangeGiveTheDefault) {
  const struct {
    uint32_t sent;
    uint32_t frames;
  } cases[] = {{0, 256}, {600, 256}, {512, 512}, {1, 1}, {128, 128}, {513, 256}, {0xFFFFFFFF, 256}};
  // Values from 1 to 512 are kept, and the table tries both ends. 0, 513 and above give 256, yet
  // the reply is 1 for those too: the command replaces a bad count instead of refusing it.
  for (const auto& c : cases) {
    EXPECT_EQ(sendWord(ControlCommandId::LiveFramesPerHalf, c.sent), 1);
    EXPECT_EQ(MicroProfileGetCaptureSettings().framesPerCapture, c.frames) << c.sent;
  }
}

TEST_F(ControlCommandsTest, SnapshotsOutsideTheSlotsOrFormsTouchNoSlot) {
  ExportTest::Workload workload("CtlSnapBad", "Odd", "label");
  ASSERT_TRUE(workload.runFrames(3));
  // Slot 0 and slot 6 lie just outside the slots, and form 4 is one past the last form. 0xFFFFFFFF
  // is read as -1 when it is the form, but stays a huge unsigned number when it is the slot.
  const struct {
    uint32_t slot;
    uint32_t form;
  } cases[] = {{0, 0}, {6, 0}, {1, 4}, {1, 0xFFFFFFFF}, {0xFFFFFFFF, 1}};
  for (const auto& c : cases) {
    // The middle word is not read by the handler; it is there so that the form lands in the third
    // word.
    EXPECT_EQ(sendWords(ControlCommandId::SnapshotLive, {c.slot, 0, c.form}), 0)
        << c.slot << " " << c.form;
  }
  EXPECT_FALSE(anySlotPresent());
}

TEST_F(ControlCommandsTest, APublishingSlotIsNeitherReleasedNorOverwritten) {
  ExportTest::Workload workload("CtlPublish", "Odd", "label");
  ASSERT_EQ(sendByte(ControlCommandId::ProfilingEnable, 1), 1);
  ASSERT_TRUE(workload.runFrames(4));
  // Fills the slot first, so that the test can show the capture surviving the refusals.
  ASSERT_EQ(sendWords(ControlCommandId::SnapshotLive, {3, 0, 0}), 1);
  ASSERT_EQ(MicroProfileGetLibKzSlotInfo(3).kind, kMicroProfileSlotMemory);
  {
    const ControlTestLock lock(MicroProfileGetMutex());
    // A pending request that names slot 3 is enough to mark the slot as publishing; no stream has
    // to run for it.
    MicroProfilePublishRequest publish;
    publish.pending = true;
    publish.targetSlot = 3;
    MicroProfileSetPublishRequest(publish);
  }
  EXPECT_EQ(sendWord(ControlCommandId::ReleaseSlot, 3), 0);
  // The request is valid apart from the publishing slot, so the refusal can have no other cause in
  // the payload.
  EXPECT_EQ(sendWords(ControlCommandId::SnapshotLive, {3, 0, 1}), 0);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(3).kind, kMicroProfileSlotMemory) << "kept";
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(3).publishing, 1);
  {
    const ControlTestLock lock(MicroProfileGetMutex());
    // With the request gone the slot counts as free again, and the release that was refused above
    // succeeds.
    MicroProfileClearPublishRequest();
  }
  EXPECT_EQ(sendWord(ControlCommandId::ReleaseSlot, 0), 0);
  EXPECT_EQ(sendWord(ControlCommandId::ReleaseSlot, 6), 0);
  EXPECT_EQ(sendWord(ControlCommandId::ReleaseSlot, 3), 1);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(3).present, 0);
  EXPECT_EQ(sendWord(ControlCommandId::ReleaseSlot, 3), 1) << "an empty slot releases too";
}

TEST_F(ControlCommandsTest, StreamCommandsNeedTheirFlags) {
  EXPECT_EQ(startFileStream("run1"), 0);
  EXPECT_EQ(sendByte(ControlCommandId::StopStream, 0), 0);
  EXPECT_EQ(sendWords(ControlCommandId::SetSlotFlag, {1, 1}), 0);
  // Status is the one command here that stays silent instead of answering 0, because its reply is
  // a record and not a result byte.
  EXPECT_EQ(sendByte(ControlCommandId::GetStreamStatus, 0), kNoReply);
  EXPECT_EQ(sendWord(ControlCommandId::StartMemoryStream, 1), 0);
  EXPECT_EQ(sendWord(ControlCommandId::SetLiveOption, 1), 0);
  // From here on the shared flag is on, so the refusals that follow come from each command's own
  // flag.
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  EXPECT_EQ(startFileStream("run1"), 0) << "file streams off";
  EXPECT_EQ(sendWord(ControlCommandId::StartMemoryStream, 1), 0) << "memory streams off";
  EXPECT_EQ(sendWord(ControlCommandId::SetLiveOption, 1), 0) << "content mode off";
  EXPECT_FALSE(MicroProfileStreamIsActive());
}

TEST_F(ControlCommandsTest, StreamNamesAreSixteenLettersOrDigitsAtMost) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag file(FFlag::LibKzExperimentalFileStream, true);
  // The first name has 17 letters, one too many. The others each hold a character outside the
  // letters and digits; the last one ends in a two-byte UTF-8 letter, whose bytes fall outside the
  // ASCII ranges.
  for (const char* name : {"abcdefghijklmnopq", "a-b", "a_b", "a b", "run.1", "r\xc3\xa9"}) {
    EXPECT_EQ(startFileStream(name), 0) << name;
    EXPECT_FALSE(MicroProfileStreamIsActive()) << name;
  }
  EXPECT_EQ(startFileStream("run1", 2), 0) << "slots need their own flag";
  {
    ScopedFlag toSlot(FFlag::LibKzExperimentalFileStreamToSlot, true);
    // The slot flag is on now, so what is refused is the slot number.
    EXPECT_EQ(startFileStream("run1", 6), 0);
  }
  EXPECT_TRUE(MicroProfileIsValidStreamName("", 0));
  EXPECT_TRUE(MicroProfileIsValidStreamName("abcdefghijklmnop", 16));
  // A null name is accepted with length 0 but not with length 3, where its characters would have
  // to be read.
  EXPECT_FALSE(MicroProfileIsValidStreamName(nullptr, 3));

  // Exactly 16 characters, with upper case, lower case and a digit, so it is the longest name that
  // passes.
  EXPECT_EQ(startFileStream("Abcdefghijklmno9"), 1);
  const std::string path = MicroProfileGetStreamOutputPath();
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(logs()));
  EXPECT_EQ(name.rfind("microprofile-", 0), 0u) << name;
  EXPECT_NE(name.find("-Abcdefghijklmno9.qdmx"), std::string::npos) << name;
  // The time in the name varies, so its length is compared with that of a sample: the stamp takes
  // 15 characters whatever the time.
  EXPECT_EQ(name.size(), std::string("microprofile-20260101-120000-Abcdefghijklmno9.qdmx").size());
  {
    const ControlTestLock lock(MicroProfileGetMutex());
    const MicroProfilePublishRequest publish = MicroProfileGetPublishRequest();
    EXPECT_TRUE(publish.pending);
    EXPECT_FALSE(publish.asMemory);
    EXPECT_EQ(publish.targetSlot, 0u);
    // ".qdmx" is five characters long, so the cut falls right after the shared stem. The final
    // name must carry on from there with ".x.html".
    EXPECT_EQ(fs::path(publish.targetPath).filename().string().substr(name.size() - 5), ".x.html");
  }
  // The name is valid and the flags are on, which leaves the running stream as the reason.
  EXPECT_EQ(startFileStream("again"), 0) << "a stream is active";
  EXPECT_EQ(sendWord(ControlCommandId::StartMemoryStream, 1), 0);
  EXPECT_EQ(sendByte(ControlCommandId::StopStream, 0), 1);
  // The reply of 1 means that the stop was requested. The stream itself ends later, when the
  // recording is serviced.
  EXPECT_TRUE(MicroProfileGetStreamStopRequest());
}

TEST_F(ControlCommandsTest, StartsAreRefusedWhileARecordingIsRequestedOrATargetChangePends) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag file(FFlag::LibKzExperimentalFileStream, true);
  ScopedFlag memory(FFlag::LibKzExperimentalMemoryStream, true);
  // Only asks for a recording; none is running yet, and that alone must block both kinds of start.
  MicroProfileRequestRecording();
  EXPECT_EQ(startFileStream("run1"), 0);
  EXPECT_EQ(sendWord(ControlCommandId::StartMemoryStream, 2), 0);
  EXPECT_EQ(sendByte(ControlCommandId::StopStream, 0), 1) << "a requested recording stops";
  {
    const ControlTestLock lock(MicroProfileGetMutex());
    // Both switches are put back by hand, as no recording is serviced here that would do it, so
    // the next stop finds nothing.
    MicroProfileSetRecordRequest(false);
    MicroProfileSetStreamStopRequest(false);
  }
  EXPECT_EQ(sendByte(ControlCommandId::StopStream, 0), 0) << "nothing to stop";

  ScopedFlag target(FFlag::MicroProfilerThreadLogMemoryTarget, true);
  MicroProfileResetMemoryTargetForTest();
  ExportTest::Workload workload("CtlTarget", "Odd", "label");
  ASSERT_TRUE(workload.runFrames(2));
  ASSERT_EQ(sendWord(ControlCommandId::RecordFrames, 40), 1) << "70 sets the memory target";
  // The new target is accepted but waits until it is applied. The starts below are refused during
  // that wait, and the memory start is accepted right after MicroProfileApplyMemoryTarget.
  ASSERT_TRUE(MicroProfileIsMemoryTargetChangePending());
  EXPECT_EQ(startFileStream("run1"), 0);
  EXPECT_EQ(sendWord(ControlCommandId::StartMemoryStream, 2), 0);
  ASSERT_TRUE(MicroProfileApplyMemoryTarget());
  EXPECT_EQ(sendWord(ControlCommandId::StartMemoryStream, 2), 1);
  const ControlTestLock lock(MicroProfileGetMutex());
  const MicroProfilePublishRequest publish = MicroProfileGetPublishRequest();
  EXPECT_TRUE(publish.pending);
  EXPECT_TRUE(publish.asMemory);
  EXPECT_EQ(publish.targetSlot, 2u);
  EXPECT_TRUE(MicroProfileStreamIsMemory());
}

TEST_F(ControlCommandsTest, TheCompletedCaptureLimitRemovesTheOldestFileFirst) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag file(FFlag::LibKzExperimentalFileStream, true);
  // With three completed files and a limit of 3 there is no room: 3 < 3 fails, one file is
  // removed, and 2 < 3 lets the stream start.
  FLog::testing::ScopedInt limit(DFInt::LibKzExperimentalStreamCompletedCaptureLimit, 3);
  std::vector<std::string> done;
  for (const char* name : {"old1.x.html", "old2.x.html", "old3.x.html"}) {
    done.push_back((fs::path(logs()) / name).string());
    ASSERT_TRUE(platform::testing::writeTextFile(done.back(), "capture"));
  }
  {
    const ControlTestLock lock(MicroProfileGetMutex());
    // The order of adding sets the age: the first path added is the first to be removed.
    for (const std::string& path : done) MicroProfileAddCompletedStreamFile(path);
  }
  EXPECT_EQ(startFileStream("run1"), 1);
  EXPECT_FALSE(fs::exists(done[0]));
  EXPECT_TRUE(fs::exists(done[1]));
  EXPECT_TRUE(fs::exists(done[2]));
  const ControlTestLock lock(MicroProfileGetMutex());
  // The new stream is still being written and is not in the list yet, so two completed files
  // remain.
  EXPECT_EQ(MicroProfileCompletedStreamFileCount(), 2u);
  EXPECT_EQ(MicroProfileGetCompletedStreamFile(0), done[1]);
}

TEST_F(ControlCommandsTest, ACompletedFileThatCannotBeRemovedStopsTheStart) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag file(FFlag::LibKzExperimentalFileStream, true);
  // A limit of 1 with one completed file means that this file has to go before a stream can start.
  FLog::testing::ScopedInt limit(DFInt::LibKzExperimentalStreamCompletedCaptureLimit, 1);
  // A non-empty folder where the file was: its removal fails.
  const std::string stuck = (fs::path(logs()) / "stuck.x.html").string();
  ASSERT_TRUE(fs::create_directories(fs::path(stuck) / "inside"));
  {
    const ControlTestLock lock(MicroProfileGetMutex());
    MicroProfileAddCompletedStreamFile(stuck);
  }
  EXPECT_EQ(startFileStream("run1"), 0);
  EXPECT_FALSE(MicroProfileStreamIsActive());
  const ControlTestLock lock(MicroProfileGetMutex());
  // A file that could not be removed stays listed, so it goes on counting toward the limit.
  EXPECT_EQ(MicroProfileCompletedStreamFileCount(), 1u);
}

// Names go by the second: a finished capture of the same name is never
// overwritten by the next stream.
TEST_F(ControlCommandsTest, AStreamWhoseNameIsTakenOnDiskIsRefused) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag file(FFlag::LibKzExperimentalFileStream, true);
  // Every name of the next two seconds, as a finished capture.
  std::vector<std::string> taken;
  const std::time_t now = std::time(nullptr);
  // Three stamps are covered, the current second and the two after it, so the clock may tick
  // before the command runs. Local time and the same format give the very names the host will
  // build.
  for (std::time_t t = now; t <= now + 2; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    taken.push_back(
        (fs::path(logs()) / ("microprofile-" + std::string(stamp) + "-dup.x.html")).string());
    ASSERT_TRUE(platform::testing::writeTextFile(taken.back(), "earlier capture"));
  }
  // Just the finished names exist and no file being written, so this shows that the final path is
  // checked as well.
  EXPECT_EQ(startFileStream("dup"), 0);
  EXPECT_FALSE(MicroProfileStreamIsActive());
  for (const std::string& path : taken)
    EXPECT_EQ(platform::testing::readTextFile(path), "earlier capture");
}

TEST_F(ControlCommandsTest, TagsOneToFiveAreSetAndStatusIsTwentyEightBytes) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  // Each case is sent as it lies in memory, but with length 8: the tag and the switch go out,
  // while the expected result after them stays behind.
  const struct {
    int32_t tag, on;
    int result;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {5, 1, 1}, {6, 1, 0}, {-1, 1, 0}, {5, 0, 1}, {2, 7, 1}};
  // Tags are shared state, so they are cleared before the cases and again at the end.
  MicroProfileSetStreamTag(0);
  for (const auto& c : cases) {
    EXPECT_EQ(send(ControlCommandId::SetSlotFlag, &c, 8), c.result) << c.tag;
  }
  // Tag 1 sets bit 0. Tag 5 is set and then cleared again. Tag 2 sets bit 1, since 7 counts as on.
  // The refused tags 0, 6 and -1 leave no bit.
  EXPECT_EQ(MicroProfileGetStreamTags(), 0b00011u);

  const uint8_t* reply = nullptr;
  const uint8_t zero = 0;
  ASSERT_TRUE(client_.SendCommand(ControlCommandId::GetStreamStatus, &zero, 1, &reply));
  // No stream is running, so the whole record is zero, the active byte included.
  for (uint32_t i = 0; i < LibKZ::kStreamStatusSize; ++i) EXPECT_EQ(reply[i], 0) << i;
  MicroProfileSetStreamTag(0);
}

TEST_F(ControlCommandsTest, TheStatusOfAChannelStreamIsTheProgressRecordsFirstBytes) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag file(FFlag::LibKzExperimentalFileStream, true);
  ExportTest::Workload workload("CtlStatus", "Odd", "label");
  ASSERT_EQ(startFileStream("status"), 1);
  // Frames and servicing take turns because the start merely prepares the stream: it is the
  // servicing that brings it to recording and moves it along.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(workload.runFrames(1));
    MicroProfileServiceRecording();
  }
  ASSERT_TRUE(MicroProfileStreamIsRecording());
  // Read before the command is sent, so the reply may show more frames than this copy but not
  // fewer.
  MicroProfileStreamProgress progress;
  MicroProfileGetChannelStreamProgress(&progress);
  ASSERT_EQ(progress.active, 1);
  const uint8_t* reply = nullptr;
  const uint8_t zero = 0;
  ASSERT_TRUE(client_.SendCommand(ControlCommandId::GetStreamStatus, &zero, 1, &reply));
  EXPECT_EQ(reply[0], 1);
  // The active state takes one byte, and the three bytes up to the first 32-bit field must be
  // zero.
  EXPECT_EQ(reply[1] | reply[2] | reply[3], 0);
  uint32_t frames = 0;
  std::memcpy(&frames, reply + 4, 4);
  EXPECT_GE(frames, progress.frames);
  MicroProfileStreamProgress http;
  MicroProfileGetHttpStreamProgress(&http);
  EXPECT_EQ(http.active, 0) << "another policy";
}

TEST_F(ControlCommandsTest, ContentModeIsZeroOrOne) {
  ScopedFlag v1(FFlag::LibKzExperimentalV1Api, true);
  ScopedFlag content(FFlag::LibKzExperimentalContentMode, true);
  EXPECT_EQ(sendWord(ControlCommandId::SetLiveOption, 2), 0);
  // A refused value must leave the mode as it was, not round it to on.
  EXPECT_FALSE(MicroProfileGetContentMode());
  EXPECT_EQ(sendWord(ControlCommandId::SetLiveOption, 1), 1);
  EXPECT_TRUE(MicroProfileGetContentMode());
  // Setting the mode that is already in force is still answered as done.
  EXPECT_EQ(sendWord(ControlCommandId::SetLiveOption, 1), 1);
  // Also puts the mode back to off, so that it does not carry over into later tests.
  EXPECT_EQ(sendWord(ControlCommandId::SetLiveOption, 0), 1);
  EXPECT_FALSE(MicroProfileGetContentMode());
}

// The live capture through the channel: profiling on, 128 frames per
// capture, a snapshot into slot 1; its bytes open as a session of the
// capture library showing the workload.
TEST_F(ControlCommandsTest, ASnapshotOfTheLiveCaptureOpensAsASession) {
  ExportTest::Workload workload("CtlLive", "OddTimer", "live label");
  ASSERT_TRUE(client_.CheckVersion());
  ASSERT_EQ(sendByte(ControlCommandId::ProfilingEnable, 1), 1);
  ASSERT_EQ(sendWord(ControlCommandId::LiveFramesPerHalf, 128), 1);
  // More frames than the 128 set above, so the upper bound checked at the end has something to cut
  // off.
  ASSERT_TRUE(workload.runFrames(200));
  ASSERT_EQ(sendWords(ControlCommandId::SnapshotLive, {1, 0, 0}), 1);

  const MicroProfileLibKzSlotInfo info = MicroProfileGetLibKzSlotInfo(1);
  EXPECT_EQ(info.kind, kMicroProfileSlotMemory);
  ASSERT_GT(info.dataSize, 0u);
  const uint64_t size = MicroProfileGetLibKzSlotSize(1);
  ASSERT_EQ(size, info.dataSize);
  std::vector<uint8_t> bytes(size);
  uint64_t at = 0;
  while (at < size) {
    // Reads in parts of at most 65536 bytes, which exercises reading from an offset. The part is
    // passed both as the wanted length and as the room in the buffer.
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(size - at, 1 << 16));
    const uint32_t got = MicroProfileReadLibKzSlot(1, 0, at, part, bytes.data() + at, part);
    // Stops the test if nothing is read, as the offset would otherwise stand still and the loop
    // would not end.
    ASSERT_GT(got, 0u) << at;
    at += got;
  }

  std::unique_ptr<LibKZ::Session> session =
      LibKZ::CreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->RefreshSession());
  for (const char* timer : {"Outer", "Inner", "OddTimer"})
    EXPECT_NE(session->FindTimerId(timer, true), 0u) << timer;
  for (const std::string& name : workload.threadNames)
    EXPECT_NE(session->FindThreadId(name, true), 0u) << name;
  const uint32_t first = session->GetFirstFrame();
  const uint32_t last = session->GetLastFrame();
  ASSERT_GE(last, first);
  ASSERT_NE(first, 0u);
  uint32_t shown = 0;
  // A number inside the range may have no frame behind it, so the frames found are counted instead
  // of subtracting first from last.
  for (uint32_t n = first; n <= last; ++n)
    if (session->GetFrameRaw(n) != nullptr) ++shown;
  EXPECT_LE(shown, 128u) << "frames per capture bound the snapshot";
  // The lower bound keeps a nearly empty snapshot from passing: more than half of the 128 frames
  // must be there.
  EXPECT_GT(shown, 64u);
  for (const char* counter :
       {"frame_stats/basic/cpu_frame_time_microsec", "frame_stats/basic/memory_used_bytes",
        "frame_stats/basic/alloc_count"}) {
    const uint32_t id = session->FindCounterId(counter, true);
    ASSERT_NE(id, 0u) << counter;
    // The range holds last - first + 1 frames, so a counter may lack the sample of one of them.
    EXPECT_GE(session->GetCounterSamples(id).size(), last - first) << counter;
  }
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
