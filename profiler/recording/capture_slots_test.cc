// The capture slots as a capture tool reads them: four threads record
// nested scopes while the test flips the frames, the live capture of slot
// 0 follows them, and its bytes, copied out through the slot reads, open
// as a session of the capture library; the descriptor blobs decode with
// the schema compiler against the record schema.
#include "profiler/recording/capture_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/capture_records.h"
#include "profiler/capture/data_context_mem_chunks.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_session_test_util.h"
#include "profiler/capture/libkz.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/export_workload_test_util.h"
#include "profiler/proof_child_test_util.h"
#include "profiler/recording/frame_stats.h"
#include "profiler/recording/live_capture.h"
#include "profiler/recording/recording_test_util.h"
#include "profiler/recording/stream_control.h"

// Drives the slot functions through whole captures. Test helpers copy a slot's bytes out, open
// them as a session and compare its frames, ids and records with what the workload logged. The
// slots, settings and requests belong to the process, so the fixture resets them around each test
// of its own and puts the collecting state back. A flip updates the live writer when one exists,
// so tests that need frames in slot 0 mostly create the writer before they run the workload.
// Stream and publication calls then move finished captures into slots 1-5, where the same helpers
// read them.
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(LibKzExperimentalContentMode)
ZVT_DECLARE_DFFLAG(MicroprofilerShowRecentDumps)

namespace ZVT::Profiler::Recording {
namespace {

using FLog::testing::ScopedFlag;
namespace kz_test = LibKZ::kz_test;

// Slot `index`'s whole capture, read the way a tool reads it: in 64 KiB
// pieces at increasing offsets.
std::string slotBytes(uint32_t index) {
  // The size is asked for once, before any read; for slot 0 this call also creates the live writer
  // when there is none. The loop trusts this size, so a caller that races with the flip has to
  // hold the profiler mutex around the whole call.
  const uint64_t size = MicroProfileGetLibKzSlotSize(index);
  std::string bytes(size, '\0');
  // A capture of 150000 bytes is read as 65536, 65536 and 18928 bytes. The zero chunk id makes
  // `at` an offset from the start of the capture, and an empty slot gives an empty string without
  // a read.
  for (uint64_t at = 0; at < size;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - at, 65536));
    const uint32_t got = MicroProfileReadLibKzSlot(index, 0, at, want, bytes.data() + at, want);
    // A short read discards everything, so a caller gets an empty string and not a truncated
    // capture with a zero-filled tail.
    if (got != want) return {};
    at += got;
  }
  return bytes;
}

// A file that can't be opened gives an empty string, which a later search of the text reports as a
// missing name.
std::string slotsFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void slotsWriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so another program may read it as soon as the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The frames a session shows: those between its first and last frame
// numbers that it can read.
uint32_t shownFrames(KzSession* session) {
  const uint32_t first = KzGetFirstFrame(session);
  const uint32_t last = KzGetLastFrame(session);
  // A first frame number of 0 stands for a session without frames. Without this test the loop
  // would begin at frame 0 and ask for a frame that isn't there.
  if (first == 0 || last < first) return 0;
  uint32_t shown = 0;
  for (uint32_t n = first; n <= last; ++n) {
    // Numbers inside the range may have no readable frame, so the result can be less than last -
    // first + 1.
    if (KzGetFrame(session, n) != nullptr) ++shown;
  }
  return shown;
}

std::vector<uint32_t> arrayValues(KzSession* session, KzArray* array) {
  // Order and duplicates are kept, so a caller can compare the list's length with that of a set
  // built from it to find an id listed twice.
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < KzGetArrayCount(array); ++i)
    values.push_back(KzGetArrayValue(session, array, i));
  return values;
}

// The schema compiler's JSON of a size-prefixed table the session found
// (its root and KzGetLastSize).
std::string flatcJson(const void* root, uint32_t size, const std::string& rootType,
                      const test::TempFolder& folder) {
  // Problems come back as text instead of failing here: the caller's search for a name then fails
  // and prints the reason.
  if (root == nullptr) return "no table";
  const std::string file = folder.child(rootType + ".bin");
  // The root pointer stands just past the table's four-byte size prefix. Stepping back 4 and
  // writing size + 4 bytes restores the form flatc expects with --size-prefixed: a table of 60
  // bytes becomes a file of 64.
  slotsWriteFile(file, std::string(static_cast<const char*>(root) - 4, size + 4));
  const std::string schema =
      std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/capture_records.fbs";
  // The schema goes before the "--" and the binary after it. flatc names its output after the
  // input file, so Timer.bin gives Timer.json in the folder. Repeated calls for one type overwrite
  // both files, and the exit code is checked before the JSON is read so that an earlier result
  // isn't taken for this one.
  const auto run = platform::testing::runProgram(
      {"flatc", "--json", "--strict-json", "--raw-binary", "--size-prefixed", "--root-type",
       "LibKZ.Records." + rootType, "-o", folder.path(), schema, "--", file},
      "", 30000);
  if (run.exitCode != 0) return "flatc failed: " + run.errors + run.output;
  return slotsFileText(folder.child(rootType + ".json"));
}

// A thread that logs `token` until told to leave (at most 20 s), then
// unregisters: its ring goes with it while captures still hold its frames.
class SlotsLeavingThread {
 public:
  // The thread starts in the initializer list, and the constructor's body then waits until the
  // serial is set. Once the constructor returns, serial() names the thread's log and can be
  // compared with block thread ids, even after the thread has gone.
  SlotsLeavingThread(const char* name, MicroProfileTimerToken token)
      : thread_([this, name, token] {
          // Registration comes first because the serial is read from the log that belongs to this
          // thread. The serial must not be 0, which the constructor takes to mean that the thread
          // isn't ready yet.
          MicroProfileRegisterThread(name, Core::kThreadLogNormal);
          serial_ = MicroProfileGetCurrentThreadLog()->serial;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!leave_.load() && std::chrono::steady_clock::now() < deadline) {
            const int64_t tick = MicroProfileEnter(token, -1);
            MicroProfileLeave(token, tick, -1);
            // Counted after the leave, so the count doesn't run ahead of the pairs that are really
            // in the log.
            logged_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          MicroProfileUnregisterThread();
        }) {
    while (serial_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlotsLeavingThread() { leave(); }
  uint32_t serial() const { return serial_.load(); }
  // Enter and leave pairs logged so far.
  uint64_t logged() const { return logged_.load(); }
  // May be called more than once: a test calls it at a chosen point and the destructor calls it
  // again, when the thread is no longer joinable. On return the thread has already unregistered,
  // because that is its last step before the join completes.
  void leave() {
    leave_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<uint32_t> serial_{0};
  std::atomic<uint64_t> logged_{0};
  std::atomic<bool> leave_{false};
  // Must stay the last member. Members are initialised in declaration order, and the thread uses
  // the three atomics above as soon as it starts.
  std::thread thread_;
};

// Runs `count` frames, each flipped only after `thread` has logged since
// the last flip, so every one of them holds its entries however busy the
// machine keeps the thread off a core. False when a frame or the thread
// takes over 10 s.
bool runFramesWhileLogging(ExportTest::Workload& workload, const SlotsLeavingThread& thread,
                           uint32_t count) {
  // The limit of 10 s applies to each frame, not to the whole run. The logging thread stops by
  // itself after 20 s; from then on its count stands still, so a wait here ends with false instead
  // of hanging.
  for (uint32_t f = 0; f < count; ++f) {
    // Taken anew for each frame, so progress made during an earlier frame doesn't count for this
    // one.
    const uint64_t seen = thread.logged();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread.logged() == seen) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!workload.runFrames(1)) return false;
  }
  return true;
}

// The thread blocks of `serial` in the session's frames: each offers no
// entries or is blanked; how many are blanked.
uint32_t slotsBlankedBlocks(KzSession* s, uint32_t serial) {
  uint32_t blanked = 0;
  for (uint32_t n = KzGetFirstFrame(s); n <= KzGetLastFrame(s); ++n) {
    // The size belongs to the lookup just made, so it is read after each KzGetFrame and before
    // another lookup. Numbers without a frame and frames without a thread list are passed over.
    const void* root = KzGetFrame(s, n);
    const LibKZ::FrameTable* frame =
        root != nullptr ? LibKZ::GetFrameTable(root, KzGetLastSize(s)) : nullptr;
    if (frame == nullptr || frame->threads() == nullptr) continue;
    for (const LibKZ::ThreadSegment* block : *frame->threads()) {
      if (block->threadId != serial) continue;
      EXPECT_TRUE(block->entryCount == 0 || block->Blanked()) << n;
      // Callers require a count above zero. Otherwise the check above would also pass when no
      // frame held a block of this thread at all, or when its blocks were merely empty.
      if (block->Blanked()) ++blanked;
    }
  }
  return blanked;
}

// The fixture keeps each test from leaking into the next: it remembers the collecting state and
// the placeholder tokens a test made, and sets both right at the end.
class CaptureSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    MicroProfileResetCaptureSlotsForTest();
    collecting_ = nextCollecting();
  }
  // The collecting state the next flip leaves.
  static bool nextCollecting() {
    // A pending toggle request inverts the current state. Collecting with a request pending gives
    // false, not collecting with a request pending gives true, and without a request the state
    // stays as it is.
    const Core::State& state = *MicroProfileGetState();
    return (state.collecting.load() != 0) != (state.pauseToggleRequest.load() != 0);
  }
  // The process's other tests find the profiler as they expect it: no
  // forced group records, no placeholder of ours is left unnamed.
  void TearDown() override {
    // Closes the live writer and frees the slots before the flips below, so those flips don't
    // extend a capture that belongs to the finished test.
    MicroProfileResetCaptureSlotsForTest();
    for (MicroProfileTimerToken token : placeholders_) MicroProfileSetUserTokenName(token, "Named");
    MicroProfileGetState()->forcedGroupMask.store(0);
    if (nextCollecting() != collecting_) {
      // Inverting the request inverts what nextCollecting() returns. If a test began while
      // collecting and left a request pending, the next state would be false; clearing the request
      // makes it true again.
      MicroProfileGetState()->pauseToggleRequest.store(
          MicroProfileGetState()->pauseToggleRequest.load() != 0 ? 0 : 1);
    }
    // The toggle request takes effect in a flip, so it is applied here and not left pending for
    // whatever test runs next.
    MicroProfileFlip();
    MicroProfileFlip();
  }
  // Tokens made here are remembered so that TearDown can name them, including those a test has
  // already renamed. Making one directly with MicroProfileGetToken would leave it unnamed for the
  // rest of the process.
  MicroProfileTimerToken placeholder(const char* group, const char* name) {
    const MicroProfileTimerToken token = MicroProfileGetToken(group, name, -1, Core::kCpu, 0);
    placeholders_.push_back(token);
    return token;
  }

  std::vector<MicroProfileTimerToken> placeholders_;
  bool collecting_ = false;

  // As a member, the flag is set before SetUp and restored after TearDown, so both run with the
  // library on. Tests that need it off use a nested ScopedFlag in a block of their own.
  ScopedFlag enabled_{FFlag::LibKzEnabledOne, true};
};

TEST_F(CaptureSlotsTest, TheLiveSlotOpensAsASessionWithTheWorkloadsTimersThreadsAndCounters) {
  ExportTest::Workload workload("SlotsLive", "Odd", "live label");
  const MicroProfileTimerToken user = placeholder("SlotsLive", "$UserToken_SlotsLive");
  // Set before the writer exists, so it is created with this count. Running 200 frames against a
  // limit of 128 makes the capture drop old frames, which the bounds on `shown` below depend on.
  MicroProfileSetLiveCaptureFrameCount(128);
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  ASSERT_TRUE(workload.runFrames(200));

  MicroProfileLibKzSlotInfo info = MicroProfileGetLibKzSlotInfo(0);
  EXPECT_EQ(info.kind, kMicroProfileSlotLive);
  EXPECT_EQ(info.present, 1);
  // No flip happens between the slot info above and this copy, so both describe the same state of
  // the live capture and the sizes must agree.
  const std::string bytes = slotBytes(0);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.size(), info.dataSize);

  kz_test::SessionPtr session(
      KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(session, nullptr);
  KzSession* s = session.get();
  const uint32_t shown = shownFrames(s);
  EXPECT_GT(shown, 64u);
  EXPECT_LE(shown, 128u) << "frames per capture bounds what a reader is shown";

  // The timers and their records; the placeholder has none.
  const uint32_t outerId = Core::tokenTimerIndex(workload.outer) + 1;
  // Ids in the capture are the profiler's index plus one: the timer at index 0 has id 1. Counter
  // ids below follow the same rule.
  const uint32_t userId = Core::tokenTimerIndex(user) + 1;
  kz_test::ArrayPtr timers(KzGetTimerIds(s));
  const std::vector<uint32_t> timerIds = arrayValues(s, timers.get());
  const std::set<uint32_t> timerSet(timerIds.begin(), timerIds.end());
  for (MicroProfileTimerToken t : {workload.outer, workload.inner, workload.odd})
    EXPECT_EQ(timerSet.count(Core::tokenTimerIndex(t) + 1), 1u);
  // A placeholder must be missing from the id list and from the lookup by id, since the two are
  // separate queries.
  EXPECT_EQ(timerSet.count(userId), 0u);
  EXPECT_EQ(KzGetTimer(s, userId), nullptr);

  const test::TempFolder folder("slots-flatc");
  const void* outer = KzGetTimer(s, outerId);
  const std::string outerJson = flatcJson(outer, KzGetLastSize(s), "Timer", folder);
  EXPECT_NE(outerJson.find("\"name\": \"Outer\""), std::string::npos) << outerJson;

  // The workload's threads, by name, through their records.
  kz_test::ArrayPtr threads(KzGetThreadIds(s));
  std::set<std::string> names;
  for (uint32_t id : arrayValues(s, threads.get())) {
    const void* thread = KzGetThread(s, id);
    const std::string json = flatcJson(thread, KzGetLastSize(s), "Thread", folder);
    const size_t at = json.find("\"name\": \"");
    if (at != std::string::npos) {
      // The searched text `"name": "` is nine characters long. Found at position 12, the name
      // starts at 21 and runs to the next quote.
      const size_t from = at + 9;
      names.insert(json.substr(from, json.find('"', from) - from));
    }
  }
  for (const std::string& name : workload.threadNames) EXPECT_EQ(names.count(name), 1u) << name;

  // The nine frame statistics, one value for each frame shown.
  const uint32_t first = KzGetFirstFrame(s);
  const uint32_t last = KzGetLastFrame(s);
  for (uint32_t stat = 0; stat < kFrameStatCount; ++stat) {
    SCOPED_TRACE(kFrameStatPaths[stat]);
    const uint32_t id = static_cast<uint32_t>(MicroProfileFrameStatCounterToken(stat)) + 1;
    EXPECT_NE(KzGetCounter(s, id), nullptr);
    kz_test::ArrayPtr samples(KzGetCounterSamples(s, id));
    ASSERT_NE(samples, nullptr);
    const KzArray& array = *samples;
    ASSERT_EQ(array.wordsPerElement, 3u) << "[frame, value low, value high]";
    std::set<uint32_t> frames;
    for (uint32_t i = 0; i < array.count; ++i) {
      // Each sample takes three words, so the frame number of sample 2 is words[6]. Samples
      // outside the shown frames are left out, because the counter store and the frame list don't
      // have to cover the same range.
      const uint32_t frame = array.words[i * 3];
      if (frame >= first && frame <= last) frames.insert(frame);
    }
    // The current half of the writer's counter store holds them: the
    // frames since its last rotation, up to the newest.
    EXPECT_GE(frames.size(), 32u);
    EXPECT_EQ(*frames.rbegin(), last);
    // The set is sorted and free of duplicates, so this equality proves there is no gap: frames
    // 150 to 200 must give 51 entries.
    EXPECT_EQ(frames.size(), *frames.rbegin() - *frames.begin() + 1) << "one for every frame";
  }

  // A snapshot into slot 1 in every form keeps the same capture.
  for (int32_t form = 0; form <= 3; ++form) {
    SCOPED_TRACE(form);
    // Each pass stores over the record the pass before left in slot 1, so this also covers
    // replacing a memory record with another.
    ASSERT_TRUE(MicroProfileCaptureLiveToSlot(1, form));
    info = MicroProfileGetLibKzSlotInfo(1);
    EXPECT_EQ(info.kind, kMicroProfileSlotMemory);
    EXPECT_EQ(MicroProfileGetLibKzSlotKind(1), kMicroProfileSlotMemory);
    // The total adds up chunk capacities, while dataSize counts the bytes served. A capture of
    // 100000 bytes in two 64 KiB chunks has a total of 131072.
    EXPECT_GE(info.total, info.dataSize);
    const std::string copy = slotBytes(1);
    ASSERT_EQ(copy.size(), info.dataSize);
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix. Forms 2 and 3 are the text forms.
    if (form >= 2) {
      EXPECT_EQ(copy.rfind("<!--", 0), 0u);
    }
    if (form == 3) {
      EXPECT_NE(copy.find("-->"), std::string::npos);
    }
    kz_test::SessionPtr snapshot(
        KzCreateSessionFromBuffer(copy.data(), static_cast<uint32_t>(copy.size())));
    ASSERT_NE(snapshot, nullptr);
    // Nothing has flipped since the live slot was read, so every form must show exactly the frame
    // count and last frame seen there.
    EXPECT_EQ(shownFrames(snapshot.get()), shown);
    EXPECT_EQ(KzGetLastFrame(snapshot.get()), last);
  }
  // Refusals touch no slot.
  EXPECT_FALSE(MicroProfileCaptureLiveToSlot(1, 4));
  EXPECT_FALSE(MicroProfileCaptureLiveToSlot(0, 0));
  EXPECT_FALSE(MicroProfileCaptureLiveToSlot(6, 0));
  // `info` still describes the snapshot of the last pass, form 3, so an equal size shows that the
  // refused calls left that record in place.
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(1).dataSize, info.dataSize);
}

TEST_F(CaptureSlotsTest, ARenamedTimerRewritesTheDescriptorsAndAGoneThreadsDataIsDropped) {
  ExportTest::Workload workload("SlotsRename", "Odd", "rename label");
  const MicroProfileTimerToken user = placeholder("SlotsRename", "$UserToken_SlotsRename");
  const uint32_t userId = Core::tokenTimerIndex(user) + 1;
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  ASSERT_TRUE(workload.runFrames(20));
  {
    const std::string bytes = slotBytes(0);
    kz_test::SessionPtr session(
        KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(KzGetTimer(session.get(), userId), nullptr);
  }
  // Renamed after the writer has already written its descriptors, so the new name can reach the
  // capture only if they are written again.
  MicroProfileSetUserTokenName(user, "Renamed");

  // A thread that logs over frames the capture holds, then goes away.
  MicroProfileTimerToken gone = MicroProfileGetToken("SlotsRename", "Gone", -1, Core::kCpu, 0);
  SlotsLeavingThread leaving("SlotsLeaving", gone);
  const uint32_t goneSerial = leaving.serial();
  // Twelve frames with entries are enough for the capture's newest frame, which trails the flip,
  // to be one of them. The result is asserted later, once the thread has been joined.
  const bool logged = runFramesWhileLogging(workload, leaving, 12);
  {
    // Its entries are in the capture while it lives.
    const std::string bytes = slotBytes(0);
    kz_test::SessionPtr session(
        KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_NE(session, nullptr);
    const void* root = KzGetFrame(session.get(), KzGetLastFrame(session.get()));
    const LibKZ::FrameTable* frame =
        root != nullptr ? LibKZ::GetFrameTable(root, KzGetLastSize(session.get())) : nullptr;
    ASSERT_NE(frame, nullptr);
    uint32_t entries = 0;
    for (const LibKZ::ThreadSegment* block : *frame->threads())
      if (block->threadId == goneSerial) entries += block->entryCount;
    EXPECT_GT(entries, 0u);
  }
  leaving.leave();
  ASSERT_TRUE(logged);
  // The thread has gone by now. These flips let the profiler release its log, and the capture
  // withdraw the references to it.
  ASSERT_TRUE(workload.runFrames(16));
  const std::string bytes = slotBytes(0);
  kz_test::SessionPtr session(
      KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(session, nullptr);
  KzSession* s = session.get();
  const test::TempFolder folder("slots-rename");
  const void* renamed = KzGetTimer(s, userId);
  const std::string json = flatcJson(renamed, KzGetLastSize(s), "Timer", folder);
  EXPECT_NE(json.find("\"name\": \"Renamed\""), std::string::npos) << json;
  kz_test::ArrayPtr timers(KzGetTimerIds(s));
  const std::vector<uint32_t> ids = arrayValues(s, timers.get());
  // An id that appeared twice, say once from the old descriptor list and once from the rewritten
  // one, would make the set smaller than the list.
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size())
      << "the list was written once";

  // No frame still offers entries of a thread that is gone.
  const bool goneAlive = [&] {
    // Scans the whole table and skips null entries, as logs may leave holes. While the log still
    // existed, frames could rightly offer its entries, so the check for blanked blocks has meaning
    // only after this one.
    MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
    for (uint32_t i = 0; i < Core::kFrameLogSlots; ++i)
      if (logs[i] != nullptr && logs[i]->serial == goneSerial) return true;
    return false;
  }();
  ASSERT_FALSE(goneAlive) << "the log was released";
  EXPECT_GT(slotsBlankedBlocks(s, goneSerial), 0u)
      << "the frames that held its entries no longer offer them";
}

// While the capture library is switched off the flips skip the capture and
// free a gone thread's ring all the same: the next read of the live slot
// finds no reference to it.
TEST_F(CaptureSlotsTest, AThreadGoneWhileTheCaptureWasSkippedIsWithdrawnBeforeARead) {
  ExportTest::Workload workload("SlotsSkipped", "Odd", "skipped label");
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  ASSERT_TRUE(workload.runFrames(16));
  const MicroProfileTimerToken token =
      MicroProfileGetToken("SlotsSkipped", "Leaving", -1, Core::kCpu, 0);
  SlotsLeavingThread leaving("SlotsSkippedLeaving", token);
  const uint32_t serial = leaving.serial();
  const bool logged = runFramesWhileLogging(workload, leaving, 12);
  {
    // The flag is off while the thread leaves and for the two flips after it, and comes back on at
    // the end of this block. No flip follows before slotBytes(), so the withdrawal has to happen
    // on the path of the read itself.
    ScopedFlag off(FFlag::LibKzEnabledOne, false);
    leaving.leave();
    ASSERT_TRUE(logged);
    ASSERT_TRUE(workload.runFrames(2));
  }
  const std::string bytes = slotBytes(0);
  kz_test::SessionPtr session(
      KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(session, nullptr);
  EXPECT_GT(slotsBlankedBlocks(session.get(), serial), 0u);
}

TEST_F(CaptureSlotsTest, ReadingTheLiveSlotCreatesItAndTheEndOfTheContextDestroysIt) {
  EXPECT_FALSE(MicroProfileIsLiveCaptureOpen());
  char byte = 0;
  // One byte is enough: the read creates the writer and runs its first update before it copies.
  EXPECT_EQ(MicroProfileReadLibKzSlot(0, 0, 0, 1, &byte, 1), 1u);
  EXPECT_TRUE(MicroProfileIsLiveCaptureOpen());
  EXPECT_TRUE(MicroProfileIsCaptureInUse());

  // Out of range or switched off: nothing.
  EXPECT_EQ(MicroProfileReadLibKzSlot(6, 0, 0, 1, &byte, 1), 0u);
  EXPECT_EQ(MicroProfileGetLibKzSlotSize(6), 0u);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(9).kind, 0);
  {
    // The writer opened above still exists here; the flag alone makes the slot report nothing.
    ScopedFlag off(FFlag::LibKzEnabledOne, false);
    EXPECT_EQ(MicroProfileGetLibKzSlotKind(0), 0);
    EXPECT_EQ(MicroProfileReadLibKzSlot(0, 0, 0, 1, &byte, 1), 0u);
  }

  std::atomic<uint64_t> context{7};
  MicroProfileSetCaptureContextIdCallback([&] { return context.load(); });
  // Any count other than the default 256 would do. It makes the reset of the settings visible once
  // the context ends.
  MicroProfileSetLiveCaptureFrameCount(100);
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  MicroProfileUpdateCaptureContext();
  EXPECT_EQ(MicroProfileGetCaptureContextId(), 7u);
  EXPECT_EQ(MicroProfileGetLiveWriter()->captureContextId, 7u);
  EXPECT_EQ(MicroProfileGetCaptureSettings().framesPerCapture, 100u);

  // The end of what was profiled stops the collection at the next flip.
  if (!nextCollecting()) MicroProfileGetState()->pauseToggleRequest.store(1);
  ASSERT_TRUE(nextCollecting());
  // The change from 7 to 0 is what counts as the end. The watch had to store the 7 first, which is
  // why it ran once above.
  context = 0;
  MicroProfileUpdateCaptureContext();
  EXPECT_FALSE(nextCollecting()) << "view shown " << MicroProfileIsVisible() << ", stream active "
                                 << MicroProfileStreamIsActive();
  EXPECT_FALSE(MicroProfileIsLiveCaptureOpen());
  EXPECT_EQ(MicroProfileGetCaptureContextId(), 0u);
  EXPECT_EQ(MicroProfileGetCaptureSettings().framesPerCapture, 256u);

  // The frame count's range.
  for (const auto& [asked, kept] :
       {std::pair<uint32_t, uint32_t>{0, 256}, {600, 256}, {512, 512}, {1, 1}}) {
    // A count out of range falls back to the default, not to the nearest bound: 600 gives 256, not
    // 512. Both ends of the range, 1 and 512, are kept.
    MicroProfileSetLiveCaptureFrameCount(asked);
    EXPECT_EQ(MicroProfileGetCaptureSettings().framesPerCapture, kept) << asked;
  }
}

TEST_F(CaptureSlotsTest, ATargetSlotIsPublishingWhileEmptyAndAMemoryCaptureIsTakenOnce) {
  MicroProfilePublishRequest request;
  request.pending = true;
  request.targetSlot = 3;
  MicroProfileSetPublishRequest(request);
  // The publishing mark comes from the request alone. The slot holds no record yet, so it is
  // publishing and absent at the same time.
  const MicroProfileLibKzSlotInfo info = MicroProfileGetLibKzSlotInfo(3);
  EXPECT_EQ(info.publishing, 1);
  EXPECT_EQ(info.present, 0);
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(2).publishing, 0);
  EXPECT_FALSE(MicroProfileCaptureLiveToSlot(3, 0)) << "a publishing slot is not overwritten";
  // With no stream the publication stores nothing and clears the request.
  MicroProfilePublishStream();
  EXPECT_FALSE(MicroProfileGetPublishRequest().pending);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(3).publishing, 0);

  ASSERT_TRUE(MicroProfileCaptureToMemory(0));
  const uint64_t size = MicroProfileGetMemoryCaptureSize();
  EXPECT_GT(size, 0u);
  std::string taken;
  // The callback is a plain function pointer, so the lambda captures nothing and the string
  // travels through the user data. Returning true asks for the next chunk.
  auto collect = [](void* user, uint32_t length, const void* bytes) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), length);
    return true;
  };
  EXPECT_TRUE(MicroProfileTakeMemoryCapture(collect, &taken));
  EXPECT_EQ(taken.size(), size);
  EXPECT_EQ(taken.rfind("<!--", 0), 0u);
  EXPECT_EQ(MicroProfileGetMemoryCaptureSize(), 0u);
  std::string again;
  // The first take cleared the capture, so the second returns false without calling the function,
  // and `again` stays empty.
  EXPECT_FALSE(MicroProfileTakeMemoryCapture(collect, &again));
  EXPECT_TRUE(again.empty());
  EXPECT_FALSE(MicroProfileTakeMemoryCapture(nullptr, nullptr));

  const MicroProfileMemoryChunks chunks = MicroProfileDumpLibKzToMemory(0);
  uint64_t total = 0;
  // Adds `used`, not the capacity, since chunks may be only partly filled.
  for (const auto& chunk : chunks) total += chunk.used;
  EXPECT_GT(total, 0u);
}

TEST_F(CaptureSlotsTest, AReleasedFileSlotIsRenamedAndRecordedOnce) {
  ScopedFlag recent(DFFlag::MicroprofilerShowRecentDumps, true);
  const test::TempFolder folder("slots-release");
  // Starts the list from nothing, so that after the two cases below its length is exactly 2.
  MicroProfileClearRecentDumps();
  struct Case {
    const char* writing;
    const char* final;
    bool completed;
    const char* kept;  // the name the file has afterwards
  };
  // The first file gets a new name on release and joins the completed recordings. The second has
  // the same writing and final path, so its name stays, and it goes into the recent dumps alone.
  const Case cases[] = {
      {"a.qdmx", "a.x.html", true, "a.x.html"},
      {"b.x.html", "b.x.html", false, "b.x.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writing);
    const std::string writing = folder.child(c.writing);
    const std::string final = folder.child(c.final);
    slotsWriteFile(writing, "capture");
    const uint32_t before = MicroProfileGetRecentDumpCount();
    const uint32_t completedBefore = MicroProfileCompletedStreamFileCount();
    // A data context without chunks is enough here, because a release works on the two paths and
    // not on the capture's contents. The file itself was written above so that there is something
    // to rename.
    ASSERT_TRUE(MicroProfileStoreSlotRecord(
        2, MicroProfileMakeFileSlot(std::make_unique<QDMX::DataContextMemChunks>(), writing, final,
                                    c.completed)));
    EXPECT_TRUE(MicroProfileIsCaptureFileInUse(writing));
    EXPECT_EQ(MicroProfileCountFileSlots(), 1u);
    MicroProfileReleaseSlot(2);
    EXPECT_EQ(MicroProfileGetLibKzSlotInfo(2).present, 0);
    EXPECT_FALSE(MicroProfileIsCaptureFileInUse(writing));
    EXPECT_TRUE(std::filesystem::exists(folder.child(c.kept)));
    EXPECT_EQ(MicroProfileGetRecentDumpCount(), before + 1);
    EXPECT_EQ(MicroProfileGetRecentDump(0).path, folder.child(c.kept));
    EXPECT_EQ(MicroProfileCompletedStreamFileCount(), completedBefore + (c.completed ? 1 : 0));
  }
  // The oldest completed recording goes with its file.
  EXPECT_TRUE(MicroProfileRemoveOldestCompletedStreamFile());
  EXPECT_FALSE(std::filesystem::exists(folder.child("a.x.html")));
  EXPECT_EQ(MicroProfileCompletedStreamFileCount(), 0u);

  // Entries beyond the list do nothing.
  ASSERT_EQ(MicroProfileGetRecentDumpCount(), 2u);
  // Valid entries are 0 and 1. Index 2 is the first one beyond the list and 3 lies further out;
  // neither may start a helper program.
  EXPECT_FALSE(MicroProfileOpenRecentDump(3));
  EXPECT_FALSE(MicroProfileRevealRecentDump(2));
  MicroProfileClearRecentDumps();
}

TEST_F(CaptureSlotsTest, AMemorySlotOverNoChunksIsEmptyAndAnEmptySlotReadsNothing) {
  MicroProfileSlotRecord record = MicroProfileMakeMemorySlot({}, kMicroProfileOriginSnapshot);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->totalBytes, 0u);
  char byte = 0;
  EXPECT_EQ(MicroProfileReadLibKzSlot(4, 0, 0, 1, &byte, 1), 0u);
  EXPECT_EQ(MicroProfileGetLibKzSlotSize(4), 0u);
  // Slot 0 is the live capture and takes no record. The record has been moved into the call, which
  // frees it on refusal, so the test must not use it again.
  EXPECT_FALSE(MicroProfileStoreSlotRecord(0, std::move(record)));
}

TEST_F(CaptureSlotsTest, MovedFramePositionsAndAnotherContentModeRestartTheLiveCapture) {
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  uint32_t counter = 0;
  uint8_t updated = 0;
  // Set to 9 so that the 0 and 1 expected below must have been written by the call.
  uint32_t reserved = 9, flags = 9;
  {
    // The writer is returned as a bare pointer that a restart or reset destroys, so it is used
    // under the mutex and just its counter is kept.
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    counter = MicroProfileGetLiveWriter()->captureCounter;
  }
  EXPECT_TRUE(MicroProfileGetLiveCaptureUpdated(0, &updated, &reserved, &flags));
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(flags, 1u);
  EXPECT_FALSE(MicroProfileGetLiveCaptureUpdated(1, &updated, &reserved, &flags));

  // Every frame record's log positions move: the writer's references no
  // longer match them. The next writer starts without frames, whatever the
  // process flipped before this test.
  const RecordingTest::EarlierFramesHidden noEarlierFrames;
  MicroProfileResetFrameLogPositions();
  // The move of the positions closes the writer by itself. A new one appears when the next use
  // asks for it, here through MicroProfileEnsureLiveCapture().
  EXPECT_FALSE(MicroProfileIsLiveCaptureOpen());
  EXPECT_FALSE(MicroProfileGetLiveCaptureUpdated(0, &updated, &reserved, &flags));
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    EXPECT_EQ(MicroProfileGetLiveWriter()->captureCounter, counter + 1) << "the next capture";
  }

  // Content mode: values only, from a new writer with the next number.
  ScopedFlag content(FFlag::LibKzExperimentalContentMode, true);
  EXPECT_TRUE(MicroProfileLiveCaptureNeedsFullUpdate()) << "no frames yet";
  EXPECT_TRUE(MicroProfileSetContentMode(true));
  // Storing the same mode again changes nothing and doesn't restart the writer. That is why the
  // counter below is two past the first value and not three.
  EXPECT_FALSE(MicroProfileSetContentMode(true));
  EXPECT_TRUE(MicroProfileGetContentMode());
  EXPECT_TRUE(MicroProfileLiveCaptureNeedsFullUpdate());
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    EXPECT_EQ(MicroProfileGetLiveWriter()->captureCounter, counter + 2);
  }
  ExportTest::Workload workload("SlotsContent", "Odd", "content label");
  ASSERT_TRUE(workload.runFrames(20));
  const std::string bytes = slotBytes(0);
  kz_test::SessionPtr session(
      KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(session, nullptr);
  // The session still opens although it has no frames; counter samples and frame values are all it
  // offers.
  EXPECT_EQ(shownFrames(session.get()), 0u);
  const uint32_t id =
      static_cast<uint32_t>(MicroProfileFrameStatCounterToken(kStatCpuFrameTime)) + 1;
  kz_test::ArrayPtr samples(KzGetCounterSamples(session.get(), id));
  ASSERT_NE(samples, nullptr);
  EXPECT_GT(samples->count, 0u) << "the counters go on";
  kz_test::ArrayPtr values(KzGetFrameValues(session.get()));
  ASSERT_NE(values, nullptr);
  EXPECT_GT(values->count, 0u);
}

// The first frames the live capture can take: four behind the last
// processed one, with eight more of margin. Counted from the process's
// start, so in a process of its own.
void slotsFirstFramesChild() {
  Flag::setFlagsLoaded();
  ScopedFlag on(FFlag::LibKzEnabledOne, true);
  ExportTest::Workload workload("SlotsEarly", "Odd", "early label");
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  const Core::FrameState& frames = Core::MicroProfileFrames();
  // Locks for each query and lets go before the next frame runs, so the workload's threads aren't
  // kept waiting.
  auto heldFrames = [] {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    return MicroProfileGetLiveWriter()->writer.GetBlockCount();
  };
  uint64_t firstWithFrames = 0;
  // Ends at the first flip that leaves a frame in the writer, or after 24 flips. In the second
  // case firstWithFrames stays 0 and both checks below fail.
  while (frames.flipCount.load() < 24 && firstWithFrames == 0) {
    ASSERT_TRUE(workload.runFrames(1));
    if (heldFrames() > 0) firstWithFrames = frames.flipCount.load();
  }
  // Four frames of distance plus eight of margin make 12, so flip 13 is the earliest at which a
  // frame can be held.
  EXPECT_GE(firstWithFrames, 13u) << "12 flips or fewer hold no frame back";
  EXPECT_NE(firstWithFrames, 0u) << "frames follow soon after";
}

TEST(CaptureSlotsDeathTest, FewerThanThirteenFlipsGiveTheLiveCaptureNoFrames) {
  // The threadsafe style runs the test program again for the child instead of just forking, so the
  // child's flip count isn't carried over from tests that ran earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child don't reach the parent's results, so they are turned into the
  // exit code. _Exit skips the normal shutdown, hence the explicit flush of stdout before it.
  EXPECT_EXIT(
      {
        slotsFirstFramesChild();
        std::fflush(stdout);
        std::_Exit(ZVT::Profiler::testing::reportChildFailures());
      },
      ::testing::ExitedWithCode(0), "");
}

// A memory recording of the capture stream, published into its slot once
// it has stopped: the slot then reads as the recording's capture.
TEST_F(CaptureSlotsTest, AFinishedMemoryRecordingIsPublishedIntoItsTargetSlot) {
  ExportTest::Workload workload("SlotsStream", "Odd", "stream label");
  ASSERT_TRUE(workload.runFrames(16));
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    ASSERT_TRUE(MicroProfileStreamStartMemory(kMicroProfileStreamOriginChannel,
                                              kMicroProfileStreamPolicyLeave,
                                              kMicroProfileStreamKindChannel, false));
  }
  MicroProfilePublishRequest request;
  request.pending = true;
  request.asMemory = true;
  request.targetSlot = 2;
  MicroProfileSetPublishRequest(request);
  EXPECT_EQ(MicroProfileGetLibKzSlotInfo(2).publishing, 1);
  // Called too early on purpose: with the stream active the request has to survive, or the
  // recording would have no target once it finishes.
  MicroProfilePublishStream();
  EXPECT_TRUE(MicroProfileGetPublishRequest().pending) << "not while the stream is active";
  for (int f = 0; f < 40; ++f) {
    ASSERT_TRUE(workload.runFrames(1));
    // The lock covers a single tick. Holding it across runFrames would keep the workload's threads
    // from anything that needs the mutex.
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileStreamTick(false);
  }
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileStreamStop();
  }
  // Publication needs a pending request and an inactive stream, so the stop has to be complete
  // before the next call.
  ASSERT_FALSE(MicroProfileStreamIsActive());
  MicroProfilePublishStream();
  EXPECT_FALSE(MicroProfileGetPublishRequest().pending);
  const MicroProfileLibKzSlotInfo info = MicroProfileGetLibKzSlotInfo(2);
  EXPECT_EQ(info.kind, kMicroProfileSlotMemory);
  EXPECT_EQ(info.publishing, 0);
  ASSERT_GT(info.dataSize, 0u);
  EXPECT_TRUE(MicroProfileGetSlotsChanged());
  const std::string bytes = slotBytes(2);
  ASSERT_EQ(bytes.size(), info.dataSize);
  kz_test::SessionPtr session(
      KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(session, nullptr);
  EXPECT_GT(KzGetCaptureCount(session.get()), 0u);
}

// A reader copies the live slot out on its own thread while the flip keeps
// the capture growing: every copy is a whole capture.
TEST_F(CaptureSlotsTest, ASlotReadOnAnotherThreadWhileTheFlipRunsGetsWholeCaptures) {
  ExportTest::Workload workload("SlotsReader", "Odd", "reader label");
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  ASSERT_TRUE(workload.runFrames(16));
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      std::string bytes;
      {
        // One consistent copy: size and every read under one hold.
        std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
        // Each slot call locks for itself, and the mutex is recursive, so this outer hold is
        // allowed. Without it a flip could change the capture between the size query and a later
        // piece. The session is opened after the lock is released, so parsing doesn't delay the
        // flip.
        bytes = slotBytes(0);
      }
      kz_test::SessionPtr session(
          KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
      // A copy with bytes that doesn't open, or opens without a last frame, is a failure. An empty
      // copy counts as neither, so the test also requires at least one success.
      if (session != nullptr && KzGetLastFrame(session.get()) != 0)
        ++opened;
      else if (!bytes.empty())
        ++failed;
    }
  });
  // Stored and asserted after the join: an early return would destroy a thread that is still
  // joinable, which ends the process.
  const bool ran = workload.runFrames(60);
  stop = true;
  reader.join();
  ASSERT_TRUE(ran);
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(CaptureSlotsTest, QueuedDumpsLeaveAPageAndACopyOfTheLiveSlotThatTheReadersOpen) {
  const test::TempFolder folder("slots-dumps");
  // Sends the dumps into the temporary folder, which is gone after the test, instead of the user's
  // own state directory.
  platform::testing::ScopedEnv state("XDG_STATE_HOME", folder.path());
  ExportTest::Workload workload("SlotsDump", "Odd", "dump label");
  ASSERT_TRUE(MicroProfileEnsureLiveCapture());
  ASSERT_TRUE(workload.runFrames(40));

  // Queuing returns the path the dump will have; the writing happens in the next flip. Until then
  // a second request is refused with an empty path.
  const std::string page = MicroProfileQueueDump(0);
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(MicroProfileIsDumpQueued());
  EXPECT_TRUE(MicroProfileQueueQdmxDump().empty()) << "one at a time";
  // Read before the flip, so that the increase by one shows the result belongs to this dump and
  // not to an earlier one.
  uint32_t sequence = MicroProfileGetLastDumpResult().sequence;
  ASSERT_TRUE(workload.runFrames(1));
  EXPECT_FALSE(MicroProfileIsDumpQueued());
  MicroProfileDumpResult result = MicroProfileGetLastDumpResult();
  EXPECT_EQ(result.sequence, sequence + 1);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.path, page);
  // The suffix ".x.html" is seven characters long.
  EXPECT_EQ(page.substr(page.size() - 7), ".x.html");
  // The page may be read and written by its owner and nobody else, whatever the umask of the
  // test's environment.
  EXPECT_EQ(std::filesystem::status(page).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Dumps in one second share a name: the second one waits for the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string copy = MicroProfileQueueQdmxDump();
  ASSERT_FALSE(copy.empty());
  ASSERT_TRUE(workload.runFrames(1));
  result = MicroProfileGetLastDumpResult();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.path, copy);

  const std::string reader =
      std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/qdmx_read.py";
  const std::string dump = std::string(ZVT_BINARY_DIR) + "/tools/qdmxdump/qdmxdump";
  // Each file goes through three separate readers, the Python script, the dump tool and the
  // capture library, so a mistake shared by writer and library would still show up.
  for (const std::string& path : {page, copy}) {
    SCOPED_TRACE(path);
    const auto walk = platform::testing::runProgram({"python3", reader, "walk", path}, "", 60000);
    EXPECT_EQ(walk.exitCode, 0) << walk.errors;
    EXPECT_NE(walk.output.find("\"chunks\""), std::string::npos);
    const auto listed = platform::testing::runProgram({dump, path}, "", 60000);
    EXPECT_EQ(listed.exitCode, 0) << listed.errors;
    EXPECT_NE(listed.output.find("chunk id="), std::string::npos);
    kz_test::SessionPtr session(KzCreateSessionFromFile(path.c_str(), 0));
    ASSERT_NE(session, nullptr);
    EXPECT_GT(shownFrames(session.get()), 0u);
  }
  EXPECT_EQ(MicroProfileGetRecentDump(0).path, copy);
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
