// The capture stream as a program runs it: four threads record scopes and
// labels while the test flips the frames and gives the stream its frame
// step, and the stream writes the capture on its own thread. The files are
// read back by the dump tools, the python reader, lz4 and a browser.
#include "profiler/recording/stream_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/env_test_util.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/libkz.h"
#include "profiler/capture/test_browser.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/export_workload_test_util.h"
#include "profiler/recording/recording.h"
#include "profiler/recording/stream_pool.h"
#include "profiler/recording/stream_writer.h"

// Drives the profiler's capture stream through its start, frame and stop calls, then checks the
// states it reports and the bytes it leaves on disk or in memory. The usual path is a scoped
// folder and flags, a start that only arms the stream, a workload whose frames make it record, a
// stop, and a read of the finished capture with tools that share no state with the stream. The
// stream and the profiler are process-wide, so a test has to end with the stream idle, and the
// helper structs put groups, flags and environment back in their destructors. Figures that the
// stop resets, such as the frame count, are read before it.
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadRetainedPoolLimitMB)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadHardPoolLimitMB)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadInitialPoolMB)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadOutstandingFrameLimit)
ZVT_DECLARE_DFINT(MicroProfilerStreamPayloadWaitTimeoutMs)
ZVT_DECLARE_DFINT(MicroProfilerStreamMaxSizeMB)
ZVT_DECLARE_DFFLAG(MicroProfilerStreamFlushEachContainer)
ZVT_DECLARE_FFLAG(MicroProfilerStreamSkipSynchronousStart)
ZVT_DECLARE_DFINT(LibKzExperimentalMemoryStreamMaxSizeMB)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FSTRING(LibKzHtmlAssetsBaseUrl)

namespace ZVT::Profiler::Recording::stream_control_test {
namespace {

namespace fs = std::filesystem;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using ProfilerLock = std::lock_guard<TVQ::RecursiveMutex>;

// The flip runs the recording service, which gives the stream its frame
// step, with the capture library switched on.
bool streamStop() {
  // The stop is made under the profiler's mutex, as the starts are in several tests. The result is
  // true only for a stream that was recording and finished well; idle, claimed, armed and failed
  // streams give false.
  const ProfilerLock lock(MicroProfileGetMutex());
  return MicroProfileStreamStop();
}

// Frames until the stream has written `frames` of them (bounded).
bool recordUntil(ExportTest::Workload& work, uint32_t frames, uint32_t bound = 2000) {
  // Frames run one at a time so that the count is looked at after each flip and the loop ends at
  // the first one that reaches the target.
  for (uint32_t i = 0; i < bound; ++i) {
    if (!work.runFrames(1)) return false;
    // A stream that has left the recording state also ends the loop, and the count then decides
    // the result. A start that failed in its first frame step therefore returns false at once
    // instead of using up the bound.
    if (MicroProfileStreamGetFrameCount() >= frames || !MicroProfileStreamIsRecording())
      return MicroProfileStreamGetFrameCount() >= frames;
  }
  return false;
}

// A file that cannot be opened reads as an empty string, so a caller comparing with known text
// fails on its own comparison.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each tool sits in a folder of its own name: "kzdump" runs tools/kzdump/kzdump under the build
// folder.
platform::testing::ProgramResult runTool(const char* tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(ZVT_BINARY_DIR) + "/tools/" + tool + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::testing::runProgram(argv, "", 60000);
}

// The chunk kinds qdmxdump lists, in file order.
std::vector<unsigned> dumpedKinds(const std::string& path) {
  // A failed run is recorded but does not end the helper: whatever was listed before the failure
  // is still returned, so the caller's comparison shows how far the tool got.
  const auto run = runTool("qdmxdump", {path});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  std::vector<unsigned> kinds;
  // The digits after kind= are the one capture group, so "chunk id=7 kind=1033 " yields 1033. The
  // pattern is a named object because the iterator keeps a pointer to it and to the output through
  // the whole loop.
  const std::regex line("chunk id=\\d+ kind=(\\d+) ");
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), line), end; it != end; ++it)
    kinds.push_back(static_cast<unsigned>(std::stoul((*it)[1].str())));
  return kinds;
}

// Gives {1, 2070, 1033} as "1,2070,1033" and an empty list as "". The python script and the page's
// attribute use the same form, so the three lists compare as plain text.
std::string joined(const std::vector<unsigned>& kinds) {
  std::string text;
  for (const unsigned kind : kinds) text += (text.empty() ? "" : ",") + std::to_string(kind);
  return text;
}

std::string domAttribute(const std::string& dom, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = dom.find(key);
  if (at == std::string::npos) return "<none>";
  const size_t from = at + key.size();
  // Without a closing quote the count becomes very large and substr cuts it at the end of the
  // text, so the rest of the page is returned.
  return dom.substr(from, dom.find('"', from) - from);
}

// The workload forces its group on for good: the test gives the profiler
// its groups back, and the next flip its active mask.
// A stream that forced the profiler on leaves it collecting: the test
// puts that back too.
struct GroupsRestore {
  static bool nextCollecting() {
    // A pending toggle request inverts the present state at a flip, so the two are combined:
    // collecting with a request pending counts as not collecting.
    const MicroProfileState& state = *MicroProfileGetState();
    return (state.collecting.load() != 0) != (state.pauseToggleRequest.load() != 0);
  }
  // The three values are taken at construction, so this object has to exist before the workload
  // and the stream change them.
  uint64_t forced = MicroProfileGetState()->forcedGroupMask.load();
  uint32_t allGroups = MicroProfileGetAllGroupsEnabled();
  bool collecting = nextCollecting();
  ~GroupsRestore() {
    MicroProfileState& state = *MicroProfileGetState();
    state.forcedGroupMask.store(forced);
    MicroProfileSetAllGroupsEnabled(allGroups);
    // The request is inverted instead of the state being written. With collecting on, no request
    // pending and off wanted, the request becomes 1; with a request already pending, setting it to
    // 0 cancels it. Either change inverts what nextCollecting returns.
    if (nextCollecting() != collecting)
      state.pauseToggleRequest.store(state.pauseToggleRequest.load() != 0 ? 0 : 1);
    MicroProfileFlip();
    MicroProfileFlip();
  }
};

// The logs folder of a test: XDG_STATE_HOME in its own folder, the stream's
// viewer scripts beside the captures.
struct StreamFolder {
  // Members are destroyed in reverse order, so being first makes the groups go back last, with the
  // flips in that destructor running after the flag, the environment and the folder are restored.
  GroupsRestore groups;
  ScopedFlag capture{FFlag::LibKzEnabledOne, true};
  test::TempFolder folder{"zvt-stream"};
  platform::testing::ScopedEnv state{"XDG_STATE_HOME", folder.path()};
  // Has to stay below the environment member: the logs folder is looked up once, here, and an
  // earlier lookup would not see the test's own XDG_STATE_HOME.
  std::string logs = FileSystem::getLogsDirectory();

  // Needed only by a test that opens a capture in the browser. It can run once per folder, since
  // copy_file throws when the target already exists.
  void installViewer() {
    const std::string viewer = logs + "/viewer/1.1";
    fs::create_directories(viewer);
    for (const char* script : {"libkz.js", "tools.js", "viewer.js"})
      fs::copy_file(std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/viewer/" + script,
                    viewer + "/" + script);
    // The flip offers the flag's base to the capture library.
    baseUrl.emplace(FString::LibKzHtmlAssetsBaseUrl, "viewer");
    // Comes after the flag is set, so that the base offered from here on is the new one.
    MicroProfileResetHtmlAssetsBaseUrlForTest();
  }
  // The flag is put back by hand because members are destroyed only after this body. Left to that,
  // the reset would run while the flag still held the test's base.
  ~StreamFolder() {
    baseUrl.reset();
    MicroProfileResetHtmlAssetsBaseUrlForTest();
    LibKZ::SetViewerBasePath(nullptr, 0);
  }
  // Stays empty unless installViewer ran, so the other tests leave the flag alone.
  std::optional<FLog::testing::ScopedString> baseUrl;

  // Lists bare names from the top folder only, so the viewer scripts in their subfolder do not
  // count. The order of a directory listing is not fixed, which is why callers compare with no
  // name or a single one.
  std::vector<std::string> captureFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }
};

void expectIdle() {
  EXPECT_EQ(MicroProfileStreamGetState(), MicroProfileStreamState::Idle);
  EXPECT_FALSE(MicroProfileStreamIsActive());
}

// ---- a file recording, read by independent readers

TEST(StreamFile, SixHundredFramesLeaveOnlyTheViewerFileWithThreeSegmentsEveryReaderAgreesOn) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  where.installViewer();
  // Created after the folder struct, so the profiler's groups are saved before the workload forces
  // its own on.
  ExportTest::Workload work("StreamFile", "odd,name", "stream label");
  std::string writing;
  {
    const ProfilerLock lock(MicroProfileGetMutex());
    writing = MicroProfileStreamStartFile(0, 0, kMicroProfileStreamKindUi, false);
  }
  ASSERT_FALSE(writing.empty());
  // The final name below is made by cutting these five characters, so "a.qdmx" becomes "a.x.html".
  // A different ending has to stop the test here.
  ASSERT_EQ(writing.substr(writing.size() - 5), ".qdmx");
  EXPECT_EQ(fs::path(writing).parent_path().string(), where.logs);
  // The start only arms the stream. It begins to record with a frame step, which the first flip of
  // the workload brings.
  EXPECT_EQ(MicroProfileStreamGetState(), MicroProfileStreamState::Armed);
  EXPECT_EQ(MicroProfileStreamGetPath(), writing);
  const std::string final = writing.substr(0, writing.size() - 5) + ".x.html";

  // Segments hold 256 frames, so 600 gives two full ones and a third of 88 that only the stop
  // closes.
  ASSERT_TRUE(recordUntil(work, 600));
  EXPECT_EQ(MicroProfileStreamGetFrameCount(), 600u);
  // These are read while the stream still records, because the frame count and the elapsed time go
  // back to 0 with the stop.
  EXPECT_GT(MicroProfileStreamGetBytesWritten(), 0u);
  EXPECT_GT(MicroProfileStreamGetElapsedMs(), 0u);
  // The start was given 0 as its policy, its second argument, and that reads back as the force
  // policy.
  EXPECT_TRUE(MicroProfileStreamHasPolicy(kMicroProfileStreamPolicyForce));
  EXPECT_TRUE(streamStop());
  expectIdle();
  EXPECT_FALSE(MicroProfileStreamHasFailed());
  // By the time the stop returns the file has been renamed and the path reports the final name.
  // The folder listing below shows that the writing name is gone.
  EXPECT_EQ(MicroProfileStreamGetPath(), final);

  EXPECT_EQ(where.captureFiles(), std::vector<std::string>{fs::path(final).filename().string()});
  // The whole mode is compared, so any right for the group or for others fails this.
  EXPECT_EQ(fs::status(final).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(MicroProfileGetRecentDump(0).path, final);

  const auto dump = runTool("kzdump", {final});
  ASSERT_EQ(dump.exitCode, 0) << dump.errors;
  EXPECT_NE(dump.output.find("capture 0 records 3\n"), std::string::npos)
      << dump.output.substr(0, 400);
  // The ranges meet without a gap or an overlap: a new segment starts at 257 and at 513, right
  // after each multiple of 256.
  for (const char* range : {"frames 1..256", "frames 257..512", "frames 513..600"})
    EXPECT_NE(dump.output.find(range), std::string::npos) << range;
  for (const std::string& name : work.threadNames)
    EXPECT_NE(dump.output.find(" " + name), std::string::npos) << name;
  EXPECT_NE(dump.output.find("enter Outer"), std::string::npos);
  EXPECT_NE(dump.output.find("label \"stream label\""), std::string::npos);
  EXPECT_EQ(dump.output.find("events cut short"), std::string::npos);

  const std::vector<unsigned> kinds = dumpedKinds(final);
  // Has to be an ASSERT, as front() and back() below are undefined on an empty list.
  ASSERT_GT(kinds.size(), 600u);
  EXPECT_EQ(kinds.front(), 1u);
  EXPECT_EQ(kinds.back(), 1033u);  // the index

  // The python reader walks the file by its index and by a scan; lz4
  // decodes every LZ4 chunk to its decoded size.
  const std::string check =
      "import sys, json\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import qdmx_read as q\n"
      "data = open(sys.argv[2], 'rb').read()\n"
      "open(sys.argv[3], 'wb').write(data[:data.index(b'-->')])\n"
      "print('page', data[data.index(b'-->') + 3:].startswith(b'\\n<!DOCTYPE html>'))\n"
      "for by in ('index', 'scan'):\n"
      "    c, chunks = q.load(sys.argv[3], by)\n"
      "    bad = 0\n"
      "    for h in chunks:\n"
      "        data = c.stored_bytes(h['payload'] + c.shift, h['storedSize'])\n"
      "        if len(q.decode_payload(h['encoding'], data)) != h['decodedSize']: bad += 1\n"
      "    print(by, c.form, len(chunks), ','.join(str(h['kind']) for h in chunks), bad)\n";
  // The script splits the capture at its first "-->". The part before it goes to a file of its
  // own, which both passes load, and the part after it has to open with the page's doctype.
  const std::string script = where.folder.child("check.py");
  ASSERT_TRUE(platform::testing::writeTextFile(script, check));
  const auto read = platform::testing::runProgram(
      {"python3", script, std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata", final,
       where.folder.child("container.html")},
      "", 240000);
  ASSERT_EQ(read.exitCode, 0) << read.errors;
  // A pass prints its chunk count, its kinds and the number of chunks that decoded to a wrong
  // size. Four chunks would give "4 1,2070,2071,1033 0", so the last number also demands that no
  // chunk decoded badly.
  const std::string expected = std::to_string(kinds.size()) + " " + joined(kinds) + " 0";
  EXPECT_NE(read.output.find("page True\n"), std::string::npos) << read.output.substr(0, 300);
  EXPECT_NE(read.output.find("index html " + expected), std::string::npos)
      << read.output.substr(0, 300) << "\n"
      << expected.substr(0, 300);
  EXPECT_NE(read.output.find("scan html " + expected), std::string::npos);

  // The skip stands this late so that a machine without the browser still runs all the checks
  // above.
  if (!LibKZ::testing::BrowserAvailable()) GTEST_SKIP() << "no " << LibKZ::testing::kChromium;
  const auto browser = LibKZ::testing::DumpDom(final, where.folder.child("profile"), 120000);
  ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
  // The attribute being absent is the good case here; any value, even an empty one, fails.
  EXPECT_EQ(domAttribute(browser.dom, "data-script-error"), "<none>");
  EXPECT_EQ(domAttribute(browser.dom, "data-marker"), "libkz,tools,viewer");
  // The page's own count and kinds are held against the list from qdmxdump, which is a reader
  // independent of the page.
  EXPECT_EQ(domAttribute(browser.dom, "data-chunk-count"), std::to_string(kinds.size()));
  EXPECT_EQ(domAttribute(browser.dom, "data-chunk-kinds"), joined(kinds));
}

// ---- memory and publish streams

// The chunks a memory stream left, as one buffer.
std::string concatenated(const MicroProfileStreamMemoryChunks& chunks) {
  // Only the used part of a chunk belongs to the capture. The last chunk may be partly filled, and
  // copying its whole capacity would add bytes the stream never wrote.
  std::string bytes;
  for (const auto& chunk : chunks)
    bytes.append(reinterpret_cast<const char*>(chunk.data.get()), chunk.used);
  return bytes;
}

TEST(StreamMemory, TheResultIsTheChunkListAndReadsBackAsASession) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamMemory", "odd", "memory label");
  {
    const ProfilerLock lock(MicroProfileGetMutex());
    ASSERT_TRUE(MicroProfileStreamStartMemory(1, kMicroProfileStreamPolicyLeave,
                                              kMicroProfileStreamKindChannel, false));
  }
  EXPECT_TRUE(MicroProfileStreamIsMemory());
  EXPECT_FALSE(MicroProfileStreamIsControllable(false));  // the channel's
  EXPECT_TRUE(MicroProfileStreamIsControllable(true));
  ASSERT_TRUE(recordUntil(work, 300));
  // The first frame step also takes the complete frames still in the ring.
  const uint32_t frames = MicroProfileStreamGetFrameCount();
  // The frame count was saved above because the stop sets it to 0; the byte count is still there
  // afterwards and is compared below.
  EXPECT_TRUE(streamStop());
  EXPECT_TRUE(where.captureFiles().empty()) << "nothing on disk";

  // Taking the result hands it over, so a second take finds no chunks.
  MicroProfileStreamResult result = MicroProfileStreamTakeResult();
  EXPECT_FALSE(result.dataContext);
  ASSERT_FALSE(result.memoryChunks.empty());
  // Every chunk but the last has to be full at 8 MiB. Writing the bound as i + 1 leaves the last
  // one out and does not wrap on a short list.
  for (size_t i = 0; i + 1 < result.memoryChunks.size(); ++i)
    EXPECT_EQ(result.memoryChunks[i].used, 0x800000u);
  EXPECT_TRUE(MicroProfileStreamTakeResult().memoryChunks.empty()) << "taken once";

  const std::string bytes = concatenated(result.memoryChunks);
  EXPECT_EQ(bytes.size(), MicroProfileStreamGetBytesWritten());
  KzSession* session =
      KzCreateIndexedSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(KzIsContainerValid(session));
  ASSERT_EQ(KzGetCaptureCount(session), 1u);
  // Rounds up to whole segments of 256: 256 frames give 1 record, 257 give 2 and 300 give 2.
  const uint32_t records = (frames + 255) / 256;
  ASSERT_EQ(KzGetRecordCount(session, 0), records);
  ASSERT_TRUE(KzSelectRecord(session, records - 1));
  // With 300 frames the last of the 2 records starts at 1 * 256 + 1 = 257, as frames count from 1.
  EXPECT_EQ(KzGetFirstFrame(session), (records - 1) * 256 + 1);
  EXPECT_EQ(KzGetLastFrame(session), frames);
  KzArray* threads = KzGetThreadIds(session);
  // The workload's four threads are a lower bound, since other threads of the process may have
  // been recorded too.
  EXPECT_GE(KzGetArrayCount(threads), 4u);
  KzReleaseArray(threads);
  EXPECT_NE(KzGetFrame(session, frames), nullptr);
  EXPECT_EQ(KzGetFrame(session, frames + 1), nullptr);
  // The session was opened on the string above, which stays in scope until after this call.
  KzDestroySession(session);
}

TEST(StreamPublish, APublishStreamKeepsItsFileOpenForTheSlotAndIsNotRenamed) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamPublish", "odd", "publish label");
  const std::string writing = where.logs + "/publish.qdmx";
  const std::string final = where.logs + "/publish.x.html";
  {
    const ProfilerLock lock(MicroProfileGetMutex());
    ASSERT_EQ(MicroProfileStreamStartNamed(writing, final, 1, kMicroProfileStreamPolicyLeave,
                                           kMicroProfileStreamKindChannel, true, false),
              writing);
  }
  ASSERT_TRUE(recordUntil(work, 20));
  const uint32_t frames = MicroProfileStreamGetFrameCount();
  EXPECT_TRUE(streamStop());
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_FALSE(fs::exists(final));
  // Earlier tests in the same process may have left recent dumps, so an empty list cannot be
  // demanded. Entry 0 is only asked for when the list has one.
  EXPECT_EQ(MicroProfileGetRecentDumpCount() == 0 || MicroProfileGetRecentDump(0).path != writing,
            true)
      << "a publish stream is the slot's, not a recent dump";

  MicroProfileStreamResult result = MicroProfileStreamTakeResult();
  ASSERT_TRUE(result.dataContext);
  EXPECT_EQ(result.writingName, writing);
  EXPECT_EQ(result.finalName, final);
  // The size is compared before the next line gives the context away; after release() the result
  // no longer holds it.
  EXPECT_EQ(result.dataContext->GetSize(), fs::file_size(writing));
  // release() ends the result's ownership, so from here the context is in the session's hands and
  // the test does not free it.
  KzSession* session = KzCreateIndexedSession(result.dataContext.release(), 0);
  ASSERT_NE(session, nullptr);
  const uint32_t records = (frames + 255) / 256;
  ASSERT_EQ(KzGetRecordCount(session, 0), records);
  ASSERT_TRUE(KzSelectRecord(session, records - 1));
  EXPECT_EQ(KzGetLastFrame(session), frames);
  KzDestroySession(session);
}

// ---- the state machine

TEST(StreamStates, ClaimsThatRaceHaveOneWinnerAndAStartWhileBusyChangesNothing) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  // A race may go either way in a single try, so it is repeated, and each round has to end idle or
  // both claims of the next would lose.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> wins{0};
    auto claimer = [&] {
      ready.fetch_add(1);
      // Each thread spins until both have arrived, which brings the two starts as close together
      // as possible.
      while (ready.load() < 2) {
      }
      if (MicroProfileStreamStartMemory(0, 2, 0, false)) wins.fetch_add(1);
    };
    std::thread a(claimer);
    std::thread b(claimer);
    a.join();
    b.join();
    // Comes after both joins, because leaving the test with a joinable thread would end the
    // process.
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(MicroProfileStreamGetState(), MicroProfileStreamState::Armed);
    // Busy: every start form fails and the armed stream stays as it was.
    EXPECT_EQ(MicroProfileStreamStartFile(0, 0, 0, false), "");
    // A refused start that returns a path gives an empty string; the others give false.
    EXPECT_EQ(MicroProfileStreamStartPath(where.logs + "/x.qdmx", 0, 0, 1, false), "");
    EXPECT_FALSE(MicroProfileStreamStartMemory(0, 0, 0, false));
    EXPECT_FALSE(MicroProfileStreamClaim(0, 0, 0, false));
    // The refused file starts must not have changed the kind of the stream that is armed.
    EXPECT_TRUE(MicroProfileStreamIsMemory());
    EXPECT_TRUE(MicroProfileStreamIsBusy());
    // A stop while armed writes nothing and reports no finished stream.
    EXPECT_FALSE(streamStop());
    expectIdle();
  }
}

TEST(StreamStates, AStopFromEachStateEndsIdleAndOnlyARecordingOneReportsSuccess) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamStates", "odd", "states");
  EXPECT_FALSE(streamStop()) << "idle";
  expectIdle();

  // A claim alone holds the stream without arming it, and it already counts as active. A stop has
  // to free it just as it frees an armed one.
  ASSERT_TRUE(MicroProfileStreamClaim(0, 0, 0, false));
  EXPECT_EQ(MicroProfileStreamGetState(), MicroProfileStreamState::Claimed);
  EXPECT_TRUE(MicroProfileStreamIsActive());
  EXPECT_FALSE(streamStop()) << "claimed";
  expectIdle();

  const std::string path = where.logs + "/armed.qdmx";
  ASSERT_EQ(MicroProfileStreamStartPath(path, 0, 0, 1, false), path);
  EXPECT_FALSE(streamStop()) << "armed";
  expectIdle();
  EXPECT_FALSE(fs::exists(path)) << "an armed stream writes nothing";

  // The same path can be started again straight after a stop, as the armed stream left no file
  // there.
  ASSERT_EQ(MicroProfileStreamStartPath(path, 0, 0, 1, false), path);
  ASSERT_TRUE(recordUntil(work, 3));
  EXPECT_TRUE(MicroProfileStreamIsRecording());
  EXPECT_TRUE(streamStop()) << "recording";
  expectIdle();
  EXPECT_EQ(MicroProfileStreamGetFrameCount(), 0u);
  EXPECT_EQ(MicroProfileStreamGetElapsedMs(), 0u);
  // The same writing and final path: the file stays where it was written.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(where.captureFiles(), std::vector<std::string>{"armed.qdmx"});
}

TEST(StreamStates, TheElapsedClockAndTheTagMaskKeepTheirEdges) {
  const int64_t rate = 1'000'000'000;
  // Fractions of a millisecond are dropped, so one tick short of a second adds 999. The last whole
  // second counted is 4294966, which with 999 ms gives 4294966999. From second 4294967 the result
  // is the 32-bit maximum, even though 4294967000 itself would still fit.
  const std::pair<int64_t, uint32_t> cases[] = {
      {0, 0},
      {-5, 0},
      {rate / 1000, 1},
      {rate * 3 + rate / 2, 3500},
      {rate * 4294966, 4294966000u},
      {rate * 4294966 + rate - 1, 4294966999u},
      {rate * 4294967, 0xFFFFFFFFu},
  };
  for (const auto& [ticks, ms] : cases)
    EXPECT_EQ(MicroProfileStreamElapsedMsFromTicks(ticks, rate), ms) << ticks;
  // A rate of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(MicroProfileStreamElapsedMsFromTicks(1000, 0), 0u);

  // Tag n is bit n - 1, so tag 3 gives 4. Setting a tag replaces the mask while enabling one adds
  // to it: tags 5 and 32 add 0x10 and 0x80000000, which makes 0x80000014.
  MicroProfileStreamSetTag(3);
  EXPECT_EQ(MicroProfileStreamGetTags(), 4u);
  MicroProfileStreamEnableTag(5, true);
  MicroProfileStreamEnableTag(32, true);
  EXPECT_EQ(MicroProfileStreamGetTags(), 0x80000014u);
  // Tag 3 takes its 4 out again. Tags 33 and 0 are outside 1 to 32, and enabling them changes
  // nothing.
  MicroProfileStreamEnableTag(3, false);
  MicroProfileStreamEnableTag(33, true);
  MicroProfileStreamEnableTag(0, true);
  EXPECT_EQ(MicroProfileStreamGetTags(), 0x80000010u);
  // Setting a tag out of range clears the mask, unlike enabling one. Tag 1 is set first so that
  // there is a bit to clear.
  for (const uint32_t n : {0u, 33u}) {
    MicroProfileStreamSetTag(1);
    MicroProfileStreamSetTag(n);
    EXPECT_EQ(MicroProfileStreamGetTags(), 0u) << n;
  }
}

// A stream still recording when the process ends is finished by the exit:
// its file is renamed and complete.
TEST(StreamStatesDeathTest, AStreamRecordingAtExitIsFinishedAndRenamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's
  // folder from the environment.
  constexpr const char* kFolderVariable = "ZVT_STREAM_EXIT_TEST_FOLDER";
  // Only the parent fills this, so only the parent creates the folder and removes it.
  std::optional<test::TempFolder> own;
  std::string base;
  if (const char* inherited = std::getenv(kFolderVariable)) {
    base = inherited;
  } else {
    own.emplace("zvt-stream-exit");
    base = own->path();
  }
  // Has to be in place before the child starts, since the variable is how the child finds the
  // folder. Both processes then work out the same paths, and the parent can look at what the child
  // wrote.
  platform::testing::ScopedEnv passed(kFolderVariable, base);
  platform::testing::ScopedEnv state("XDG_STATE_HOME", base);
  const std::string logs = FileSystem::getLogsDirectory();
  const std::string writing = logs + "/exit.qdmx";
  const std::string final = logs + "/exit.x.html";
  // The exit codes tell the outcomes apart: 3 when the frames were not recorded, 4 when the stream
  // was no longer recording, 0 when it was. std::_Exit skips the exit handlers, while std::exit
  // runs them, and the stream is finished there. The child sets the flag directly, as a scoped one
  // would not be unwound by std::exit.
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        FFlag::LibKzEnabledOne.word = 1;
        {
          ExportTest::Workload work("StreamExit", "odd", "exit");
          MicroProfileStreamStartNamed(writing, final, 0, 0, 1, false, false);
          if (!recordUntil(work, 10)) std::_Exit(3);
        }
        std::exit(MicroProfileStreamIsRecording() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(writing));
  ASSERT_TRUE(fs::exists(final));
  const auto dump = runTool("kzdump", {final});
  EXPECT_EQ(dump.exitCode, 0) << dump.errors;
  // Only the first frame is fixed. The last depends on how many frames were in the ring when the
  // recording began.
  EXPECT_NE(dump.output.find("record 0 frames 1.."), std::string::npos)
      << dump.output.substr(0, 300);
}

// ---- output that cannot be written

TEST(StreamFailures, AWritingPathThatCannotBeCreatedFailsTheStartAndFollowsNoLink) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamKill", "odd", "kill");
  const std::string target = where.folder.child("target");
  ASSERT_TRUE(platform::testing::writeTextFile(target, "keep"));
  const std::string link = where.logs + "/link.qdmx";
  fs::create_symlink(target, link);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a folder that does not exist", where.logs + "/missing/x.qdmx"},
      {"a symbolic link at the writing path", link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the count of one stop line below belongs to this case alone.
    const FLog::testing::LogCapture log;
    const FLog::testing::ScopedChannel output(FLog::Output, 6, 3);
    // The start still returns the path, because the output is opened only in the first frame step.
    // The failure shows after the one frame below, which leaves the stream idle with its failed
    // flag set.
    ASSERT_EQ(MicroProfileStreamStartPath(c.path, 0, 0, 1, false), c.path);
    ASSERT_TRUE(work.runFrames(1));
    expectIdle();
    EXPECT_TRUE(MicroProfileStreamHasFailed());
    EXPECT_TRUE(
        log.contains("[FLog::Output] MicroProfiler stream stopped: synchronous "
                     "initialization failed (requested_payload=0 bytes"))
        << (log.all().empty() ? "" : log.all().back());
    EXPECT_EQ(log.count("MicroProfiler stream stopped"), 1u);
    EXPECT_FALSE(streamStop());
  }
  // The target keeps its text and the link is still a link, so the stream neither wrote through it
  // nor replaced it.
  EXPECT_EQ(readWhole(target), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  // An existing file of ours at the writing path is emptied and written.
  const std::string existing = where.logs + "/existing.qdmx";
  ASSERT_TRUE(platform::testing::writeTextFile(existing, std::string(100000, 'z')));
  ASSERT_EQ(MicroProfileStreamStartPath(existing, 0, 0, 1, false), existing);
  ASSERT_TRUE(recordUntil(work, 2));
  EXPECT_TRUE(streamStop());
  EXPECT_EQ(runTool("kzdump", {existing}).exitCode, 0);
}

TEST(StreamFailures, AFullFileSystemLogsTheStopLineAndSetsTheFailedFlag) {
  Flag::setFlagsLoaded();
  // The output goes to the mounted image and not to the logs folder, so the groups and the flag
  // are restored here without a StreamFolder.
  const GroupsRestore groups;
  const ScopedFlag capture(FFlag::LibKzEnabledOne, true);
  test::TempFolder folder("zvt-stream-full");
  platform::testing::LoopImage image(folder.child("loop"), {});
  if (!image.ok()) GTEST_SKIP() << image.skipReason();
  {
    std::FILE* filler = std::fopen((image.mountPoint() + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::vector<char> block(64 << 10, 'f');
    // The flush is part of the condition because fwrite succeeds as soon as the C library has
    // buffered the block. Only the flush shows that the file system has no room left.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  ExportTest::Workload work("StreamFull", "odd", "full");
  // Buffered, the failure shows when the file stage's buffer goes out or
  // at the finish; flushed after each container, at the first write.
  for (const bool flushEach : {false, true}) {
    SCOPED_TRACE(flushEach ? "flushed after each container" : "buffered");
    const ScopedFlag flush(DFFlag::MicroProfilerStreamFlushEachContainer, flushEach);
    const FLog::testing::LogCapture log;
    const FLog::testing::ScopedChannel output(FLog::Output, 6, 3);
    // Each mode gets its own file name, so the second run does not meet what the first left
    // behind.
    const std::string path = image.mountPoint() + (flushEach ? "/flushed.qdmx" : "/full.qdmx");
    ASSERT_EQ(MicroProfileStreamStartPath(path, 0, 0, 1, false), path);
    // Ends early once the stream has stopped itself. When buffered, it may still be recording
    // after 400 frames, and then the failure comes with the finish.
    for (int i = 0; i < 400 && MicroProfileStreamGetState() != MicroProfileStreamState::Idle; ++i)
      ASSERT_TRUE(work.runFrames(1));
    // False in both cases: the stream is already idle, or its finish fails.
    EXPECT_FALSE(streamStop());
    expectIdle();
    EXPECT_TRUE(MicroProfileStreamHasFailed());
    EXPECT_EQ(log.count("[FLog::Output] MicroProfiler stream stopped: "), 1u);
    EXPECT_TRUE(log.contains("path='" + path + "'"));
    // With a flush after each container the first write fails inside the first frame step, so the
    // reason is known. Buffered, it depends on when the buffer goes out and is not checked.
    if (flushEach) {
      EXPECT_TRUE(log.contains("stream stopped: synchronous initialization failed"))
          << (log.all().empty() ? "" : log.all().back());
    }
  }
}

// ---- a writer that does not keep up

// Blocks the writer thread until released (at most 30 s).
struct WriterStall {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  WriterStall() {
    // The hook keeps a pointer to this object, so the object must stay at its address and outlive
    // every call of the hook.
    MicroProfileStreamSetWriterHookForTest([this] {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a wake-up without a cause and a release that came before the wait.
      // Once released, later calls pass straight through.
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    });
  }
  void release() {
    {
      // The flag changes under the mutex so that a writer between its test and its wait cannot
      // miss the notification.
      const std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  // The writer is let go before the hook is removed, since a call still waiting uses this object's
  // mutex and condition.
  ~WriterStall() {
    release();
    MicroProfileStreamSetWriterHookForTest(nullptr);
  }
};

TEST(StreamStall, AStalledWriterHoldsThePoolToItsLimitsAndTheFrameStepWaitsOnlyItsBound) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamStall", "odd", "stall");
  struct Case {
    const char* name;
    int32_t retainedMB, hardMB, outstanding;
  };
  // Each case leaves one limit within reach. Six payloads in flight are meant to run out before 8
  // MB do, while with 512 allowed the 1 and 2 MB limits come first.
  const Case cases[] = {
      {"payloads in flight bound it", 4, 8, 6},
      {"the retained blocks bound it", 1, 2, 512},
  };
  constexpr int32_t kWaitMs = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedInt initial(DFInt::MicroProfilerStreamPayloadInitialPoolMB, 1);
    ScopedInt retained(DFInt::MicroProfilerStreamPayloadRetainedPoolLimitMB, c.retainedMB);
    ScopedInt hard(DFInt::MicroProfilerStreamPayloadHardPoolLimitMB, c.hardMB);
    ScopedInt outstanding(DFInt::MicroProfilerStreamPayloadOutstandingFrameLimit, c.outstanding);
    ScopedInt wait(DFInt::MicroProfilerStreamPayloadWaitTimeoutMs, kWaitMs);
    const FLog::testing::LogCapture log;
    const FLog::testing::ScopedChannel output(FLog::Output, 6, 3);
    // Held by pointer so that it can be destroyed before the final stop, and created before the
    // start so that the writer stalls from its first call of the hook.
    auto stall = std::make_unique<WriterStall>();
    ASSERT_TRUE(MicroProfileStreamStartMemory(0, 0, 1, false));
    // Widened to 64 bits before the shift, which turns megabytes into bytes: 4 becomes 4194304.
    const uint64_t retainedLimit = uint64_t(c.retainedMB) << 20;
    const uint64_t hardLimit = uint64_t(c.hardMB) << 20;
    std::chrono::steady_clock::duration longest{};
    bool failed = false;
    for (int i = 0; i < 1200 && !failed; ++i) {
      // The frame step that fails stops the stream, which waits for the
      // writer: the stall is released once the failure is known.
      std::atomic<bool> done{false};
      // The frame step blocks this thread while it stops the stream, so the failure has to be seen
      // and the stall released from another thread.
      std::thread watch([&] {
        while (!done.load() && !MicroProfileStreamHasFailed())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (MicroProfileStreamHasFailed()) stall->release();
      });
      const auto start = std::chrono::steady_clock::now();
      const bool ran = work.runFrames(1);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      done.store(true);
      // Joined before the ASSERT below, which may return from the test; a thread still joinable
      // there would end the process.
      watch.join();
      ASSERT_TRUE(ran);
      const ProfilerLock lock(MicroProfileGetMutex());
      failed = MicroProfileStreamHasFailed();
      if (!failed) {
        const MicroProfileStreamPoolFigures f = MicroProfileStreamPool().figures();
        // Checked after each frame and not just at the end, so a limit passed for a short while on
        // the way is also caught.
        EXPECT_LE(f.outstandingPayloads, uint32_t(c.outstanding));
        EXPECT_LE(uint64_t(f.retainedBlocks) * kStreamBlockBytes, retainedLimit);
        EXPECT_LE(f.allocatedBytes, hardLimit);
      }
    }
    ASSERT_TRUE(failed) << "the stalled writer filled the pool";
    // The wait limit of 60 ms gets 2 s for a slow machine. That is far below the 30 s a stall can
    // last, so a frame step that waited for the writer itself would show.
    EXPECT_LT(longest, std::chrono::milliseconds(kWaitMs + 2000));
    EXPECT_TRUE(log.contains(
        "MicroProfiler stream stopped: payload capacity wait or allocation limit exhausted"));
    stall.reset();
    streamStop();
    expectIdle();
  }
}

// ---- start forms and limits

// Opens a memory stream's chunks as a session (null when they do not).
KzSession* memorySession(const MicroProfileStreamResult& result, std::string* bytes) {
  *bytes = concatenated(result.memoryChunks);
  return KzCreateIndexedSessionFromBuffer(bytes->data(), static_cast<uint32_t>(bytes->size()));
}

TEST(StreamOptions, WithoutTheSynchronousStartThePastFramesGoToTheWriterOnceItIsReady) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamSkipStart", "odd", "skip");
  // Leaves complete frames in the ring before the start, which the first frame step then has to
  // take as past frames.
  ASSERT_TRUE(work.runFrames(20));
  const ScopedFlag skip(FFlag::MicroProfilerStreamSkipSynchronousStart, true);
  {
    // The writer opens the output and reports ready, then stalls: nothing
    // reaches the output unless the writer writes it.
    WriterStall stall;
    ASSERT_TRUE(MicroProfileStreamStartMemory(0, 0, 1, false));
    ASSERT_TRUE(work.runFrames(1));
    EXPECT_TRUE(MicroProfileStreamIsRecording());
    EXPECT_GE(MicroProfileStreamGetFrameCount(), 10u) << "the catch-up is queued";
    EXPECT_EQ(MicroProfileStreamGetBytesWritten(), 0u) << "no frame written on the flip's thread";
  }
  // Five more frames after the stall is gone show that the stream goes on from its queue to live
  // frames.
  ASSERT_TRUE(recordUntil(work, MicroProfileStreamGetFrameCount() + 5));
  const uint32_t frames = MicroProfileStreamGetFrameCount();
  EXPECT_TRUE(streamStop());
  std::string bytes;
  KzSession* session = memorySession(MicroProfileStreamTakeResult(), &bytes);
  ASSERT_NE(session, nullptr);
  // Every frame, in the segment that holds it.
  uint32_t next = 1;
  // Every record has to start at the frame after the last one of the record before it, so a lost
  // or doubled frame at a segment's edge is found.
  for (uint32_t r = 0; r < KzGetRecordCount(session, 0); ++r) {
    ASSERT_TRUE(KzSelectRecord(session, r));
    EXPECT_EQ(KzGetFirstFrame(session), next);
    for (uint32_t f = KzGetFirstFrame(session); f <= KzGetLastFrame(session); ++f)
      EXPECT_NE(KzGetFrame(session, f), nullptr) << f;
    next = KzGetLastFrame(session) + 1;
  }
  // Catches frames missing at the very end, which the walk above cannot notice.
  EXPECT_EQ(next, frames + 1);
  KzDestroySession(session);

  // Stopped before any frame was written: the capture ends with its end
  // chunk and carries no segment.
  const std::string path = where.logs + "/empty.qdmx";
  ASSERT_EQ(MicroProfileStreamStartPath(path, 0, 0, 1, false), path);
  {
    const ProfilerLock lock(MicroProfileGetMutex());
    // Recording is begun directly instead of by a flip, so no frame step comes before the stop.
    ASSERT_TRUE(MicroProfileStreamBeginRecording());
  }
  EXPECT_TRUE(MicroProfileStreamIsRecording());
  EXPECT_TRUE(streamStop());
  // The same first and last kinds as in a full recording, with just two chunks between them.
  EXPECT_EQ(joined(dumpedKinds(path)), "1,2070,2071,1033");
}

TEST(StreamOptions, AStreamAtItsSizeLimitStopsItselfWithoutFailing) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamLimit", "odd", "limit");
  const ScopedInt limit(DFInt::LibKzExperimentalMemoryStreamMaxSizeMB, 1);
  ASSERT_TRUE(MicroProfileStreamStartMemory(0, 0, 1, false));
  EXPECT_EQ(MicroProfileStreamGetMaxSizeMB(), 1);
  // The stream is expected to stop by itself; the bound only keeps the test finite if it does not.
  for (int i = 0; i < 5000 && MicroProfileStreamGetState() != MicroProfileStreamState::Idle; ++i)
    ASSERT_TRUE(work.runFrames(1));
  expectIdle();
  // Reaching the limit is reported by a flag of its own and kept apart from a failure, so the
  // capture is still finished and can be opened.
  EXPECT_FALSE(MicroProfileStreamHasFailed());
  EXPECT_TRUE(MicroProfileStreamSizeLimitReached());
  const uint64_t written = MicroProfileStreamGetBytesWritten();
  // The limit is a mark to stop at and not a cap: the bytes written reach 1048576 and may go past
  // it.
  EXPECT_GE(written, uint64_t{1} << 20);
  std::string bytes;
  KzSession* session = memorySession(MicroProfileStreamTakeResult(), &bytes);
  ASSERT_NE(session, nullptr) << "the stream was finished";
  EXPECT_EQ(bytes.size(), written);
  EXPECT_GE(KzGetRecordCount(session, 0), 1u);
  KzDestroySession(session);
}

TEST(StreamOptions, ACountersOnlyStreamWritesOneSamplePerFrameAndNoScopes) {
  Flag::setFlagsLoaded();
  StreamFolder where;
  ExportTest::Workload work("StreamCounters", "odd", "counters");
  ASSERT_TRUE(MicroProfileStreamStartMemory(0, kMicroProfileStreamPolicyForceRestore,
                                            kMicroProfileStreamKindHttp, true));
  ASSERT_TRUE(work.runFrames(30));
  EXPECT_TRUE(MicroProfileStreamIsCountersOnly());
  // Exactly the 30 flips run here, so no past frames from the ring were added.
  EXPECT_EQ(MicroProfileStreamGetFrameCount(), 30u);
  EXPECT_TRUE(streamStop());
  std::string bytes;
  KzSession* session = memorySession(MicroProfileStreamTakeResult(), &bytes);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(KzGetRecordCount(session, 0), 1u);
  ASSERT_TRUE(KzSelectRecord(session, 0));
  EXPECT_EQ(KzGetLastFrame(session), 30u);
  KzArray* counters = KzGetCounterIds(session);
  EXPECT_GE(KzGetArrayCount(counters), 9u);  // the frame statistics at least
  // One counter stands for the rest, with one sample for each of the 30 frames.
  KzArray* samples = KzGetCounterSamples(session, KzGetArrayValue(session, counters, 0));
  EXPECT_EQ(KzGetArrayCount(samples), 30u);
  KzReleaseArray(samples);
  KzReleaseArray(counters);
  KzArray* threads = KzGetThreadIds(session);
  EXPECT_EQ(KzGetArrayCount(threads), 0u) << "no scopes";
  KzReleaseArray(threads);
  // The record reports 30 as its last frame and yet has no frame to give, because only the
  // counters were written.
  EXPECT_EQ(KzGetFrame(session, 1), nullptr);
  KzDestroySession(session);
}

}  // namespace
}  // namespace ZVT::Profiler::Recording::stream_control_test
