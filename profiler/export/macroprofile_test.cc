#include "profiler/export/macroprofile.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/os_thread.h"
#include "platform/process/child_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

namespace ZVT::Profiler::Export::macroprofile_test {
namespace {

using Core::kCpu;
using Core::tokenGroupMask;

constexpr auto kStepLimit = std::chrono::seconds(20);

// A thread with a log of its own that runs the bodies it is given, one at
// a time, while the test thread drives the frames.
class LoggedWorker {
 public:
  LoggedWorker(std::string name, int sizeClass = Core::kThreadLogSmall)
      : thread_([this, name, sizeClass] { loop(name, sizeClass); }) {
    run([] {});
  }
  ~LoggedWorker() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  LoggedWorker(const LoggedWorker&) = delete;
  LoggedWorker& operator=(const LoggedWorker&) = delete;

  // Runs `body` on the worker; false when it did not finish in time.
  bool run(std::function<void()> body) {
    std::unique_lock<std::mutex> lock(mutex_);
    body_ = std::move(body);
    done_ = false;
    wake_.notify_all();
    return wake_.wait_for(lock, kStepLimit, [this] { return done_; });
  }
  MicroProfileThreadLog* log() const { return log_; }
  uint64_t osId() const { return osId_; }

 private:
  void loop(const std::string& name, int sizeClass) {
    MicroProfileRegisterThread(name.c_str(), sizeClass);
    log_ = MicroProfileGetCurrentThreadLog();
    osId_ = static_cast<uint64_t>(platform::currentThreadOsId());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || body_ != nullptr; });
      if (body_ != nullptr) {
        std::function<void()> body = std::move(body_);
        body_ = nullptr;
        lock.unlock();
        body();
        lock.lock();
        done_ = true;
        wake_.notify_all();
      }
      if (quit_) break;
    }
    lock.unlock();
    MicroProfileUnregisterThread();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> body_;
  bool done_ = false;
  bool quit_ = false;
  MicroProfileThreadLog* log_ = nullptr;
  uint64_t osId_ = 0;
  std::thread thread_;
};

// Makes the group of `token` record for the object's life.
class RecordingGroup {
 public:
  explicit RecordingGroup(MicroProfileTimerToken token) : bit_(tokenGroupMask(token)) {
    MicroProfileGetState()->customGroupMask.fetch_or(bit_);
    MicroProfileFlipBody();
  }
  ~RecordingGroup() {
    MicroProfileGetState()->customGroupMask.fetch_and(~bit_);
    MicroProfileFlipBody();
  }
  RecordingGroup(const RecordingGroup&) = delete;
  RecordingGroup& operator=(const RecordingGroup&) = delete;

 private:
  uint64_t bit_;
};

// Ends, at the end of its life, whatever stream the test left running or
// held (a failed assertion returns early), so that no later test of the
// process finds a stream, its threads or a held queue.
class StreamCleanup {
 public:
  StreamCleanup() = default;
  ~StreamCleanup() {
    MicroProfileMacroprofileHoldProcessingForTest(false);
    MicroProfileStopMacroprofile();
  }
  StreamCleanup(const StreamCleanup&) = delete;
  StreamCleanup& operator=(const StreamCleanup&) = delete;
};

void scopes(MicroProfileTimerToken token, int count) {
  for (int i = 0; i < count; ++i) MicroProfileLeave(token, MicroProfileEnter(token, -1), -1);
}

// The stream's reader, run on the file.
struct Mad5 {
  rapidjson::Document json;
  std::string raw;
  bool ok = false;
};
Mad5 readMad5(const std::string& path, bool allowTruncated = false) {
  std::vector<std::string> argv = {
      "python3", std::string(ZVT_SOURCE_DIR) + "/profiler/export/testdata/mad5_reader.py", path};
  if (allowTruncated) argv.push_back("--allow-truncated");
  const platform::testing::ProgramResult result = platform::testing::runProgram(argv, "", 60000);
  Mad5 out;
  out.raw = result.output;
  out.json.Parse(result.output.c_str());
  out.ok = result.exitCode == 0 && !out.json.HasParseError() && out.json.IsObject() &&
           !out.json.HasMember("error");
  if (!out.ok) ADD_FAILURE() << "reader: " << result.output << result.errors;
  return out;
}

// [enters, leaves] of `timer` in the blocks of the thread called `thread`.
std::pair<int, int> calls(const Mad5& file, const char* thread, const char* timer) {
  const rapidjson::Value& all = file.json["calls"];
  if (!all.HasMember(thread) || !all[thread].HasMember(timer)) return {0, 0};
  const rapidjson::Value& pair = all[thread][timer];
  return {pair[0].GetInt(), pair[1].GetInt()};
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Flips and hands the frame over; the frame step's two calls.
bool flipAndHandOver() {
  MicroProfileFlipBody();
  return MicroProfileMacroprofileHandOver();
}

// Four threads with names, one without, nested scopes every frame and a
// rename half-way: every frame is in the file once, with each thread's
// entries of that frame, and each name is announced when it is new.
TEST(Macroprofile, StreamHoldsEachFrameOnceWithItsThreadsEntries) {
  MicroProfileInit();
  const MicroProfileTimerToken outer =
      MicroProfileGetToken("MacroStream", "Outer", 0x123456, kCpu, 0);
  const MicroProfileTimerToken inner = MicroProfileGetToken("MacroStream", "Inner", -1, kCpu, 0);
  const RecordingGroup recording(outer);
  test::TempFolder folder("zvt-mad5");
  const std::string path = folder.child("stream.mad5");
  const StreamCleanup cleanup;

  LoggedWorker a("MacroA"), b("MacroB"), c("MacroC"), unnamed("");
  ASSERT_TRUE(MicroProfileStartMacroprofile(path.c_str()));
  EXPECT_TRUE(MicroProfileIsMacroprofileRunning());
  // A second start keeps the file it writes.
  const std::string other = folder.child("other.mad5");
  EXPECT_TRUE(MicroProfileStartMacroprofile(other.c_str()));
  EXPECT_FALSE(std::filesystem::exists(other));

  constexpr int kFrames = 60;
  int handed = 0, repeatedHandOvers = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    if (frame == kFrames / 2) {
      // A host renames its thread (under the profiler mutex, as the
      // registration writes names).
      TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
      mutex.lock();
      std::snprintf(b.log()->name, sizeof(b.log()->name), "MacroB-renamed");
      mutex.unlock();
    }
    ASSERT_TRUE(a.run([&] {
      for (int i = 0; i < 2; ++i) {
        const int64_t at = MicroProfileEnter(outer, -1);
        scopes(inner, 3);
        MicroProfileLeave(outer, at, -1);
      }
    }));
    ASSERT_TRUE(b.run([&] { scopes(outer, 1); }));
    ASSERT_TRUE(c.run([&] { scopes(inner, 5); }));
    ASSERT_TRUE(unnamed.run([&] { scopes(outer, 4); }));
    handed += flipAndHandOver() ? 1 : 0;
    // The flip did not advance: nothing new to hand over.
    repeatedHandOvers += MicroProfileMacroprofileHandOver() ? 1 : 0;
  }
  // The last frames reach the processed record a few flips later.
  for (uint32_t i = 0; i < Core::kFrameLatency + 1; ++i) handed += flipAndHandOver() ? 1 : 0;
  MicroProfileStopMacroprofile();
  EXPECT_FALSE(MicroProfileIsMacroprofileRunning());
  EXPECT_EQ(repeatedHandOvers, 0);
  // Records of frames that never ran (a fresh process) share serial 0 and go
  // out once; every later flip brings a new one.
  EXPECT_GE(handed, kFrames);

  const Mad5 file = readMad5(path);
  ASSERT_TRUE(file.ok) << file.raw;
  EXPECT_EQ(file.json["blocks"].GetInt(), handed);
  EXPECT_EQ(file.json["completeEnd"].GetUint64(), fileSize(path));
  EXPECT_EQ(calls(file, "MacroA", "Outer"), std::make_pair(2 * kFrames, 2 * kFrames));
  EXPECT_EQ(calls(file, "MacroA", "Inner"), std::make_pair(6 * kFrames, 6 * kFrames));
  EXPECT_EQ(calls(file, "MacroB", "Outer").first + calls(file, "MacroB-renamed", "Outer").first,
            kFrames);
  EXPECT_GT(calls(file, "MacroB-renamed", "Outer").first, 0);
  EXPECT_EQ(calls(file, "MacroC", "Inner"), std::make_pair(5 * kFrames, 5 * kFrames));
  // The unnamed thread's events are there, under no announced name.
  EXPECT_EQ(calls(file, "", "Outer"), std::make_pair(4 * kFrames, 4 * kFrames));

  std::map<std::string, std::vector<uint64_t>> announced;
  for (const rapidjson::Value& entry : file.json["announcements"].GetArray()) {
    EXPECT_STRNE(entry[3].GetString(), "") << "an empty name is never announced";
    announced[entry[3].GetString()].push_back(entry[2].GetUint64());
  }
  EXPECT_EQ(announced["MacroA"], std::vector<uint64_t>{a.osId()});
  EXPECT_EQ(announced["MacroB"], std::vector<uint64_t>{b.osId()});
  EXPECT_EQ(announced["MacroB-renamed"], std::vector<uint64_t>{b.osId()});
  EXPECT_EQ(announced["MacroC"], std::vector<uint64_t>{c.osId()});

  // Timers are described once, in index order, with colour and group.
  std::map<std::string, int> described;
  int outerColour = -1;
  for (const rapidjson::Value& timer : file.json["timers"].GetArray()) {
    const std::string key = std::string(timer[2].GetString()) + "/" + timer[1].GetString();
    ++described[key];
    if (key == "MacroStream/Outer") outerColour = timer[0].GetInt();
  }
  EXPECT_EQ(described["MacroStream/Outer"], 1);
  EXPECT_EQ(described["MacroStream/Inner"], 1);
  EXPECT_EQ(outerColour, 0x123456);
  EXPECT_EQ(static_cast<uint32_t>(file.json["timers"].Size()), MicroProfileGetState()->timerCount);

  uint64_t previous = 0;
  for (const rapidjson::Value& frame : file.json["frames"].GetArray()) {
    EXPECT_GT(frame["tick"].GetUint64(), previous);
    previous = frame["tick"].GetUint64();
  }

  // A new stream describes the timers and names again from the start.
  const std::string again = folder.child("again.mad5");
  ASSERT_TRUE(MicroProfileStartMacroprofile(again.c_str()));
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_TRUE(a.run([&] { scopes(outer, 1); }));
    flipAndHandOver();
  }
  MicroProfileStopMacroprofile();
  const Mad5 second = readMad5(again);
  ASSERT_TRUE(second.ok) << second.raw;
  size_t announcedA = 0;
  for (const rapidjson::Value& entry : second.json["announcements"].GetArray())
    announcedA += std::string(entry[3].GetString()) == "MacroA";
  EXPECT_EQ(announcedA, 1u);
  EXPECT_EQ(static_cast<uint32_t>(second.json["timers"].Size()),
            MicroProfileGetState()->timerCount);
}

// Frames wait in the queue while writers reuse their rings: what reaches
// the file is each frame as it was when it was handed over.
TEST(Macroprofile, QueuedFramesKeepTheEntriesOfTheirHandOver) {
  MicroProfileInit();
  const MicroProfileTimerToken first = MicroProfileGetToken("MacroQueue", "First", -1, kCpu, 0);
  const MicroProfileTimerToken later = MicroProfileGetToken("MacroQueue", "Later", -1, kCpu, 0);
  const RecordingGroup recording(first);
  test::TempFolder folder("zvt-mad5");
  const std::string path = folder.child("queued.mad5");
  const StreamCleanup cleanup;
  LoggedWorker worker("MacroQueue", Core::kThreadLogMini);  // 16,384 entries
  ASSERT_TRUE(MicroProfileStartMacroprofile(path.c_str()));
  MicroProfileMacroprofileHoldProcessingForTest(true);

  constexpr int kFirstFrames = 4;
  for (int frame = 0; frame < kFirstFrames; ++frame) {
    ASSERT_TRUE(worker.run([&] { scopes(first, 100); }));
    MicroProfileFlipBody();
  }
  for (uint32_t i = 0; i < Core::kFrameLatency + 1; ++i) {
    ASSERT_TRUE(worker.run([&] { scopes(later, 1000); }));
    EXPECT_TRUE(flipAndHandOver());
  }
  // Enough later entries to go round the ring several times.
  for (int frame = 0; frame < 40; ++frame) {
    ASSERT_TRUE(worker.run([&] { scopes(later, 1000); }));
    MicroProfileFlipBody();
  }
  EXPECT_EQ(MicroProfileMacroprofileProcessedFrames(), 0u);
  MicroProfileMacroprofileHoldProcessingForTest(false);
  MicroProfileStopMacroprofile();

  const Mad5 file = readMad5(path);
  ASSERT_TRUE(file.ok) << file.raw;
  ASSERT_EQ(file.json["blocks"].GetInt(), static_cast<int>(Core::kFrameLatency) + 1);
  // A hand-over takes the frame four flips back (the processed record is
  // three behind and its block holds the frame before it): the four blocks
  // hold the last three First frames and the first Later one, and nothing
  // of the 40 frames written while they waited.
  EXPECT_EQ(calls(file, "MacroQueue", "First"), std::make_pair(300, 300));
  EXPECT_EQ(calls(file, "MacroQueue", "Later"), std::make_pair(1000, 1000));
}

// With 507 frames queued the frame step waits for room; it goes on as
// soon as the processing thread takes one.
TEST(Macroprofile, HandOverWaitsForRoomInTheQueue) {
  MicroProfileInit();
  test::TempFolder folder("zvt-mad5");
  const std::string path = folder.child("full.mad5");
  // The blocked hand-over ends when the stream stops: the clean-up runs
  // before the future's end waits for it.
  std::future<bool> blocked;
  const StreamCleanup cleanup;
  // Past the records of frames that never ran (a fresh process).
  for (uint32_t i = 0; i < Core::kFrameLatency + 1; ++i) MicroProfileFlipBody();
  ASSERT_TRUE(MicroProfileStartMacroprofile(path.c_str()));
  MicroProfileMacroprofileHoldProcessingForTest(true);
  for (int i = 0; i < 507; ++i) ASSERT_TRUE(flipAndHandOver());
  MicroProfileFlipBody();
  blocked = std::async(std::launch::async, [] { return MicroProfileMacroprofileHandOver(); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  MicroProfileMacroprofileHoldProcessingForTest(false);
  ASSERT_EQ(blocked.wait_for(kStepLimit), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  MicroProfileStopMacroprofile();
  const Mad5 file = readMad5(path);
  ASSERT_TRUE(file.ok) << file.raw;
  EXPECT_EQ(file.json["blocks"].GetInt(), 508);
}

// A stop while the processing is held still writes the queued frames and
// ends, and the next stream starts unheld: a held queue never outlives its
// stream.
TEST(Macroprofile, AStopEndsAHoldAndTheNextStreamStartsUnheld) {
  MicroProfileInit();
  test::TempFolder folder("zvt-mad5");
  const std::string path = folder.child("held.mad5");
  for (uint32_t i = 0; i < Core::kFrameLatency + 1; ++i) MicroProfileFlipBody();
  std::future<void> stopping;
  const StreamCleanup cleanup;
  ASSERT_TRUE(MicroProfileStartMacroprofile(path.c_str()));
  MicroProfileMacroprofileHoldProcessingForTest(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flipAndHandOver());
  stopping = std::async(std::launch::async, [] { MicroProfileStopMacroprofile(); });
  const bool stopped = stopping.wait_for(kStepLimit) == std::future_status::ready;
  if (!stopped) {
    MicroProfileMacroprofileHoldProcessingForTest(false);  // lets the test end
    stopping.wait();
  }
  ASSERT_TRUE(stopped) << "the stop waited for the hold";
  const Mad5 file = readMad5(path);
  ASSERT_TRUE(file.ok) << file.raw;
  EXPECT_EQ(file.json["blocks"].GetInt(), 3);

  MicroProfileMacroprofileHoldProcessingForTest(true);  // left set by a test
  ASSERT_TRUE(MicroProfileStartMacroprofile(folder.child("next.mad5").c_str()));
  ASSERT_TRUE(flipAndHandOver());
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  while (MicroProfileMacroprofileProcessedFrames() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(MicroProfileMacroprofileProcessedFrames(), 1u) << "the new stream started held";
}

// A stream that cannot start leaves no thread, no file open and nothing
// written where it should not be.
TEST(Macroprofile, StartFailsWhenTheFileCannotBeMadeOrWritten) {
  test::TempFolder folder("zvt-mad5");
  const std::string target = folder.child("target");
  {
    std::FILE* file = std::fopen(target.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("keep", file);
    std::fclose(file);
  }
  std::filesystem::create_symlink(target, folder.child("link.mad5"));
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"missing folder", folder.child("missing/stream.mad5")},
      {"symbolic link", folder.child("link.mad5")},
      {"device without space", "/dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(MicroProfileStartMacroprofile(c.path.c_str()));
    EXPECT_FALSE(MicroProfileIsMacroprofileRunning());
    EXPECT_FALSE(MicroProfileMacroprofileHandOver());
    MicroProfileStopMacroprofile();  // nothing to stop
  }
  EXPECT_EQ(fileSize(target), 4u);
}

// A file that stops growing (a size limit standing in for a full disk):
// the stream goes on and stops cleanly, the file ends with the last whole
// buffer and nothing reaches it after the failure.
TEST(Macroprofile, ShortWriteEndsTheFileAtTheLastWholeBuffer) {
  MicroProfileInit();
  const MicroProfileTimerToken token = MicroProfileGetToken("MacroLimit", "Fill", -1, kCpu, 0);
  const RecordingGroup recording(token);
  test::TempFolder folder("zvt-mad5");
  const std::string path = folder.child("limited.mad5");
  const StreamCleanup cleanup;
  LoggedWorker worker("MacroLimit");

  constexpr uint64_t kLimit = 256 * 1024;
  int handed = 0;
  {
    // A write past the limit fails with EFBIG instead of ending the process.
    void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    const platform::testing::ScopedFileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(MicroProfileStartMacroprofile(path.c_str()));
    for (int frame = 0; frame < 200; ++frame) {
      ASSERT_TRUE(worker.run([&] { scopes(token, 500); }));  // 8 KB a frame
      handed += flipAndHandOver() ? 1 : 0;
    }
    MicroProfileStopMacroprofile();
    std::signal(SIGXFSZ, savedHandler);
  }

  const uint64_t size = fileSize(path);
  EXPECT_LE(size, kLimit);
  const Mad5 file = readMad5(path);
  ASSERT_TRUE(file.ok) << file.raw;
  EXPECT_EQ(file.json["completeEnd"].GetUint64(), size);
  EXPECT_GT(file.json["blocks"].GetInt(), 0);
  EXPECT_LT(file.json["blocks"].GetInt(), handed);
}

}  // namespace
}  // namespace ZVT::Profiler::Export::macroprofile_test
