#include "profiler/export/raw_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/raw_capture_reader.h"
#include "profiler/export/snapshot_dump.h"
#include "profiler/export/write_callbacks.h"

ZVT_DECLARE_FFLAG(MicroProfilerPlatformInfoJson)
ZVT_DECLARE_FFLAG(MicroProfilerServiceContextLabelEnabled)
ZVT_DECLARE_FFLAG(MicroProfilerRawFreeUseOperatorArrayDelete)

namespace ZVT::Profiler::Export::raw_capture_test {
namespace {

using Core::kCpu;

const std::string kReaders =
    std::string(ZVT_SOURCE_DIR) + "/profiler/export/testdata/capture_readers.py";

constexpr int kWorkers = 4;
constexpr uint32_t kFrames = 600;
// Each worker's frame: Outer ⊃ Middle ⊃ Inner, ticks apart as below.
constexpr int64_t kOuterTicks = 1000;
constexpr int64_t kMiddleTicks = 600;
constexpr int64_t kInnerTicks = 200;
// Frames whose label is one of the odd texts (worker 0 only).
constexpr uint32_t kScriptLabelFrame = 590;
constexpr uint32_t kControlLabelFrame = 591;
constexpr uint32_t kOnlyControlLabelFrame = 592;
constexpr char kScriptLabel[] = "</script><b>x";

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Four threads record the same nest once a frame with exact ticks, label
// it and count it; the test thread flips after all four wrote, so that
// every frame of every worker holds exactly its seven entries.
class Workload {
 public:
  Workload() {
    outer_ = MicroProfileGetToken("RawProof", "Outer", -1, kCpu, 0);
    middle_ = MicroProfileGetToken("RawProof", "Middle", -1, kCpu, 0);
    inner_ = MicroProfileGetToken("RawProof", "Inner", -1, kCpu, 0);
    counter_ = MicroProfileGetCounterToken("rawproof/frames");
    MicroProfileCounterConfig("rawproof/frames", 0, 0, Core::kCounterFlagHistory);
    groupBit_ = Core::tokenGroupMask(outer_);
    savedAggregate_ = Core::MicroProfileGetAggregateFrames();
    Core::MicroProfileSetAggregateFrames(30);
    MicroProfileGetState()->customGroupMask.fetch_or(groupBit_);
    MicroProfileFlipBody();
  }
  ~Workload() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    MicroProfileGetState()->customGroupMask.fetch_and(~groupBit_);
    Core::MicroProfileSetAggregateFrames(savedAggregate_);
    MicroProfileFlipBody();
  }

  // Runs the frames; false when a worker did not answer within 10 s.
  bool run() {
    for (int w = 0; w < kWorkers; ++w) threads_.emplace_back([this, w] { work(w); });
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
      frame_.store(frame + 1, std::memory_order_release);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (done_.load(std::memory_order_acquire) < kWorkers * (frame + 1)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      MicroProfileFlipBody();
    }
    return true;
  }

  // What the readers compare the captures with.
  std::string expectation(uint32_t rawFrames) const {
    std::string threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads += (w ? ", " : "") + jsonString("RawWorker" + std::to_string(w)) + ": " +
                 std::to_string(threadIds_[w].load());
    }
    return "{\"frames\": " + std::to_string(rawFrames) + ", \"group\": \"RawProof\", " +
           "\"groups\": [\"RawProof\"], " +
           "\"timers\": {\"Outer\": {\"ticks\": 1000, \"exclusive\": 400}, " +
           "\"Middle\": {\"ticks\": 600, \"exclusive\": 400}, " +
           "\"Inner\": {\"ticks\": 200, \"exclusive\": 200}}, " +
           "\"order\": [\"Outer\", \"Middle\", \"Inner\"], " +
           "\"kinds\": [1, 3, 1, 1, 0, 0, 0], \"types\": [1, 3, 1, 1, 0, 0, 0], " +
           "\"threads\": {" + threads + "}, " + "\"labels\": [" + jsonString(kScriptLabel) +
           ", \"badlabel\"], \"empty_label\": true, " +
           "\"counters\": {\"frames\": {\"value\": " + std::to_string(kWorkers * kFrames) +
           ", \"history\": true}}, " + "\"frame_entries\": 511, \"full_frames\": 511}";
  }

 private:
  void work(int w) {
    char name[32];
    std::snprintf(name, sizeof name, "RawWorker%d", w);
    MicroProfileRegisterThread(name, Core::kThreadLogMini);
    threadIds_[w].store(MicroProfileGetCurrentThreadLog()->threadId);
    uint32_t seen = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      const uint32_t frame = frame_.load(std::memory_order_acquire);
      if (frame == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = frame;
      const int64_t at = static_cast<int64_t>(MicroProfileTick());
      MicroProfileEnter(outer_, at);
      if (w == 0 && frame == kScriptLabelFrame) {
        MicroProfileLabel(outer_, kScriptLabel);
      } else if (w == 0 && frame == kControlLabelFrame) {
        MicroProfileLabel(outer_, "bad\x01label\x1f");
      } else if (w == 0 && frame == kOnlyControlLabelFrame) {
        MicroProfileLabel(outer_, "\x01\x02");
      } else {
        MicroProfileLabelFormat(outer_, "frame %u", frame);
      }
      MicroProfileEnter(middle_, at + 200);
      MicroProfileEnter(inner_, at + 400);
      MicroProfileLeave(inner_, at + 400, at + 400 + kInnerTicks);
      MicroProfileLeave(middle_, at + 200, at + 200 + kMiddleTicks);
      MicroProfileLeave(outer_, at, at + kOuterTicks);
      MicroProfileCounterAdd(counter_, 1);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
    MicroProfileUnregisterThread();
  }

  MicroProfileTimerToken outer_ = 0, middle_ = 0, inner_ = 0;
  int32_t counter_ = -1;
  uint64_t groupBit_ = 0;
  uint32_t savedAggregate_ = 0;
  std::atomic<uint32_t> frame_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> threadIds_[kWorkers] = {};
  std::vector<std::thread> threads_;
};

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

platform::testing::ProgramResult runReader(const char* kind, const std::string& file,
                                           const std::string& expectPath) {
  return platform::testing::runProgram({"python3", kReaders, kind, file, expectPath}, "", 60000);
}

// The raw image and the snapshot of a 600-frame, four-thread workload,
// read by python3 readers written from the layout tables: header, strings,
// groups, timers (calls, minimum, maximum, totals, exclusive ticks),
// threads in dump order, frames, the four entry streams frame by frame,
// labels (cleaned, the script-closing one kept as text), the counter and
// its history; the snapshot's names, threads and frames in time order.
TEST(RawCapture, ImageAndSnapshotOfAWorkloadAgreeWithIndependentReaders) {
  test::TempFolder folder("zvt-raw-capture");
  Workload workload;
  ASSERT_TRUE(workload.run());

  MicroProfileDumpContext context;
  MicroProfileDumpRaw(&context, 1000, nullptr, 0);
  ASSERT_TRUE(context.finished);
  const std::string raw = folder.child("capture.raw");
  writeFile(raw, context.image());
  const std::string expectPath = folder.child("expect.json");
  {
    std::ofstream expect(expectPath);
    expect << workload.expectation(kRawMaxFrames);
  }
  const auto rawResult = runReader("raw", raw, expectPath);
  EXPECT_EQ(rawResult.exitCode, 0) << rawResult.output << rawResult.errors;
  std::printf("raw reader: %s", rawResult.output.c_str());

  // Our own reader agrees on the same image.
  RawCaptureReader reader;
  ASSERT_TRUE(reader.open(context.image()));
  EXPECT_EQ(reader.frameCount(), kRawMaxFrames);
  EXPECT_EQ(reader.imageSize(), context.size());
  EXPECT_TRUE(reader.findBlock("EnabledFastFlags", 1) != nullptr);

  const std::string snapshot = folder.child("capture.snapshot");
  {
    std::FILE* file = std::fopen(snapshot.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    MicroProfileWriteSnapshot(&MicroProfileWriteToFile, file);
    ASSERT_EQ(std::fclose(file), 0);
  }
  const auto snapshotResult = runReader("snapshot", snapshot, expectPath);
  EXPECT_EQ(snapshotResult.exitCode, 0) << snapshotResult.output << snapshotResult.errors;
  std::printf("snapshot reader: %s", snapshotResult.output.c_str());
}

}  // namespace
}  // namespace ZVT::Profiler::Export::raw_capture_test
