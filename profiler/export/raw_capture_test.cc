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
    // Counters live as long as the process: a repeated run starts above 0.
    counterStart_ = MicroProfileCounterGet(counter_);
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
           ", \"badlabel\"], \"empty_label\": true, " + "\"counters\": {\"frames\": {\"value\": " +
           std::to_string(counterStart_ + kWorkers * kFrames) + ", \"history\": true}}, " +
           "\"frame_entries\": 511, \"full_frames\": 511}";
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
  int64_t counterStart_ = 0;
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

// --- The builder ------------------------------------------------------------------------

// An image of several data chunks and string chunks keeps every position
// exact: the reader finds each block's payload, and each text, where the
// writer put it, and the data size is the sum of what was written.
TEST(RawCapture, AnImageOfManyChunksKeepsEveryPositionExact) {
  MicroProfileDumpContext context;
  size_t written = 0;
  std::vector<std::pair<std::string, int32_t>> texts;
  // Blocks of uneven sizes across three data chunks, each holding its own
  // index; texts of 1-3 KiB across several string chunks.
  constexpr uint32_t kBlocks = 40;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const std::string name = "block" + std::to_string(b);
    MicroProfileRawBeginBlock(&context, name.c_str(), b + 1, b % 2 ? 8 : 4);
    const size_t size = 1 + (b * 7919) % 200000;
    std::vector<uint8_t> payload(size, static_cast<uint8_t>(b));
    MicroProfileRawWrite(&context, payload.data(), payload.size());
    MicroProfileRawSetBlockCount(&context, b);
    MicroProfileRawEndBlock(&context);
    written += size;
    const std::string text(1024 + b * 50, static_cast<char>('a' + b % 26));
    texts.emplace_back(text, MicroProfileRawInternString(&context, text));
    EXPECT_EQ(MicroProfileRawInternString(&context, text), texts.back().second) << "stored once";
  }
  ASSERT_GT(MicroProfileRawPosition(&context), 3 * kRawDataChunkBytes);
  ASSERT_GT(context.stringChunks.size(), 0u);
  MicroProfileRawFinish(&context);
  EXPECT_EQ(context.size(), kRawHeaderBytes + context.dataSize + context.stringSize);

  RawCaptureReader reader;
  ASSERT_TRUE(reader.open(context.image()));
  ASSERT_EQ(reader.blocks().size(), kBlocks);
  size_t payloads = 0;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const RawBlock& block = reader.blocks()[b];
    EXPECT_EQ(reader.stringView(block.name), "block" + std::to_string(b));
    EXPECT_EQ(block.version, b + 1);
    EXPECT_EQ(block.count, b);
    const size_t size = 1 + (b * 7919) % 200000;
    ASSERT_GE(block.payload.size(), size);
    EXPECT_LT(block.payload.size(), size + 4);
    EXPECT_EQ(block.payload[0], b);
    EXPECT_EQ(block.payload[size - 1], b);
    payloads += block.payload.size() + block.alignment + kRawBlockHeaderBytes;
    EXPECT_EQ(reader.findBlock("block" + std::to_string(b), b + 1), &block);
  }
  EXPECT_EQ(reader.findBlock("block1", 1), nullptr) << "the version is part of the match";
  for (const auto& [text, reference] : texts) EXPECT_EQ(reader.stringView(reference), text);
  EXPECT_EQ(payloads, reader.dataSize());
  EXPECT_GE(reader.dataSize(), written);
}

// The texts the image stores: cleaned of every character that is not
// printable, -1 for what is then empty.
TEST(RawCapture, TextsAreCleanedAndEmptyOnesHaveNoReference) {
  struct Case {
    const char* text;
    std::string stored;  // empty: reference -1
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\tand\nnewline", "tabandnewline"},
      {"\x01\x02\x7f", ""},
      {"", ""},
      {nullptr, ""},
      {"caf\xc3\xa9", "caf"},
      {kScriptLabel, kScriptLabel},
  };
  MicroProfileDumpContext context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    const std::string clean = MicroProfileRawCleanText(c.text);
    EXPECT_EQ(clean, c.stored);
    const int32_t reference = MicroProfileRawInternString(&context, clean);
    if (c.stored.empty()) {
      EXPECT_EQ(reference, -1);
    }
    if (!c.stored.empty()) {
      EXPECT_GE(reference, 0);
    }
  }
}

// Whatever the image says about how it was allocated, the context frees it
// with the form it was made with: the sanitizer of the test build reports
// any mismatch. A released image is the caller's.
TEST(RawCapture, TheImageIsFreedWithItsOwnFormWhateverItsFlagsSay) {
  for (const bool arrayFlag : {false, true}) {
    SCOPED_TRACE(arrayFlag);
    FLog::testing::ScopedFlag flag(FFlag::MicroProfilerRawFreeUseOperatorArrayDelete, arrayFlag);
    {
      MicroProfileDumpContext context;
      MicroProfileDumpRaw(&context, 8, "host", 0);
      RawCaptureReader reader;
      ASSERT_TRUE(reader.open(context.image()));
      EXPECT_EQ(reader.flagEnabled("MicroProfilerRawFreeUseOperatorArrayDelete"), arrayFlag);
      EXPECT_EQ(reader.stringView(reader.i32(kRawHostText)), "host");
    }
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, 8, nullptr, 0);
    const size_t size = context.size();
    std::unique_ptr<uint8_t[]> image = context.releaseImage();
    ASSERT_NE(image, nullptr);
    RawCaptureReader reader;
    EXPECT_TRUE(reader.open({image.get(), size}));
  }
  MicroProfileDumpContext unfinished;
  EXPECT_EQ(unfinished.releaseImage(), nullptr);
}

// With the general-information flags on, the block holds the service
// context label when a host set one, and -1 when none is set (a dump of a
// process without the hook does not fail). The dump restores what it
// switched off.
TEST(RawCapture, GeneralInformationWithAndWithoutALabelHook) {
  FLog::testing::ScopedFlag info(FFlag::MicroProfilerPlatformInfoJson, true);
  FLog::testing::ScopedFlag label(FFlag::MicroProfilerServiceContextLabelEnabled, true);
  MicroProfileSetPlatformInfoText("os linux");
  int refreshed = 0;
  MicroProfileSetPlatformInfoCallback([](void* count) { ++*static_cast<int*>(count); }, &refreshed);
  struct Case {
    bool hook;
    std::string expected;
  };
  for (const Case& c : {Case{false, ""}, Case{true, "ctxlabel"}}) {
    SCOPED_TRACE(c.hook);
    if (c.hook)
      MicroProfileSetServiceContextLabelCallback([] { return std::string("ctx\x02label"); });
    MicroProfileState& state = *MicroProfileGetState();
    const uint32_t collecting = state.collecting.load();
    const uint64_t groups = state.activeGroupMask.load();
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, 4, nullptr, 0);
    EXPECT_EQ(state.collecting.load(), collecting);
    EXPECT_EQ(state.activeGroupMask.load(), groups);
    EXPECT_FALSE(MicroProfileIsDumpInProgress());
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(context.image()));
    const RawBlock* block = reader.findBlock("GeneralInfo", 1);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->payload.size(), 16u);
    EXPECT_EQ(block->position % 4, 0u);
    int32_t reference = 0;
    std::memcpy(&reference, block->payload.data() + 8, 4);
    if (c.expected.empty()) {
      EXPECT_EQ(reference, -1);
    }
    EXPECT_EQ(reader.stringView(reference), c.expected);
    EXPECT_EQ(reader.stringView(reader.i32(kRawPlatformText)), "os linux");
    EXPECT_TRUE(reader.flagEnabled("MicroProfilerPlatformInfoJson"));
  }
  EXPECT_EQ(refreshed, 2);
  MicroProfileSetServiceContextLabelCallback(nullptr);
  MicroProfileSetPlatformInfoCallback(nullptr, nullptr);
  MicroProfileSetPlatformInfoText("");
}

// --- The reader ------------------------------------------------------------------------

// Damaged images: each is refused, or (a reference) resolves to nothing,
// and no read leaves the bytes given (the sanitizer watches).
TEST(RawCaptureReader, RefusesImagesWhosePositionsOrSizesLeaveTheImage) {
  MicroProfileDumpContext context;
  MicroProfileDumpRaw(&context, 16, "host", 0);
  const std::vector<uint8_t> good(context.image().begin(), context.image().end());
  RawCaptureReader reader;
  ASSERT_TRUE(reader.open(good));
  const uint32_t dataSize = reader.dataSize();

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
  };
  const auto setU32 = [](std::vector<uint8_t>* image, uint32_t offset, uint32_t value) {
    std::memcpy(image->data() + offset, &value, 4);
  };
  const Case cases[] = {
      {"shorter than a header", [](auto* image) { image->resize(100); }},
      {"cut inside the strings", [](auto* image) { image->pop_back(); }},
      {"another magic", [](auto* image) { (*image)[4] = 'Q'; }},
      {"another version", [&](auto* image) { setU32(image, kRawVersionOffset, 4); }},
      {"data size past the end", [&](auto* image) { setU32(image, kRawDataSize, 0xFFFFFFF0); }},
      {"timers past the data", [&](auto* image) { setU32(image, kRawTimers, dataSize - 8); }},
      {"a huge timer count", [&](auto* image) { setU32(image, kRawTimerCount, 0x7FFFFFFF); }},
      {"a huge frame count", [&](auto* image) { setU32(image, kRawFrameCount, 0x10000000); }},
      {"counts past their stream", [&](auto* image) { setU32(image, kRawKindCounts, dataSize); }},
      {"a block past the data", [&](auto* image) { setU32(image, kRawFirstBlock, dataSize - 4); }},
      {"many blocks", [&](auto* image) { setU32(image, kRawBlockCount, 1000000); }},
      {"a thread count the totals do not match",
       [&](auto* image) { setU32(image, kRawThreadCount, 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = good;
    c.damage(&image);
    EXPECT_FALSE(reader.open(image));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.timerCount(), 0u);
  }

  // References outside the string section, or into a section without a
  // final NUL, resolve to nothing.
  ASSERT_TRUE(reader.open(good));
  EXPECT_EQ(reader.string(-1), nullptr);
  EXPECT_EQ(reader.string(static_cast<int32_t>(reader.stringSize())), nullptr);
  EXPECT_EQ(reader.string(0x7FFFFFFF), nullptr);
  std::vector<uint8_t> unterminated = good;
  unterminated.back() = 'x';
  ASSERT_TRUE(reader.open(unterminated));
  const int32_t host = reader.i32(kRawHostText);
  EXPECT_EQ(reader.string(static_cast<int32_t>(reader.stringSize()) - 1), nullptr);
  EXPECT_NE(reader.string(host), nullptr);
}

// --- The snapshot's frames -----------------------------------------------------------------

TEST(Snapshot, FramesRunFromTheOldestClosedOneToTheOneBeforeTheCurrent) {
  struct Case {
    uint64_t flips;
    uint32_t current;
    uint32_t first;
    uint32_t count;
  };
  const Case cases[] = {
      {0, 0, 0, 0},     {10, 10, 0, 10},    {511, 511, 0, 511},
      {512, 0, 1, 511}, {600, 88, 89, 511}, {1000000, 511, 0, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flips);
    const MicroProfileSnapshotFrames frames = MicroProfileSnapshotFrameRange(c.flips, c.current);
    EXPECT_EQ(frames.first, c.first);
    EXPECT_EQ(frames.count, c.count);
    // The last frame's closing record is the current one.
    if (c.count != 0) {
      EXPECT_EQ((frames.first + frames.count) % 512, c.current);
    }
  }
}

// With no frame asked for, the image holds none: every stream is empty and
// sits at the position after the (empty) frame records. A user token's
// timer has no name in its record.
TEST(RawCapture, AnImageOfNoFramesHasEmptyStreamsAtOnePosition) {
  const MicroProfileTimerToken user = MicroProfileGetToken("RawEdge", "$UserToken_7", -1, kCpu, 0);
  const MicroProfileTimerToken named = MicroProfileGetToken("RawEdge", "Named", -1, kCpu, 0);
  MicroProfileDumpContext context;
  MicroProfileDumpRaw(&context, 0, nullptr, 0);
  RawCaptureReader reader;
  ASSERT_TRUE(reader.open(context.image()));
  EXPECT_EQ(reader.frameCount(), 0u);
  const uint32_t after = reader.u32(kRawFrames);
  for (const uint32_t offset :
       {kRawKinds, kRawKindCounts, kRawTimes, kRawTimeCounts, kRawTimerIndexes,
        kRawTimerIndexCounts, kRawLabels, kRawLabelCounts}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(reader.u32(offset), after);
  }
  EXPECT_EQ(reader.kinds().size() + reader.times().size() + reader.timerIndexes().size() +
                reader.labels().size(),
            0u);
  EXPECT_EQ(reader.timer(Core::tokenTimerIndex(user)).name, -1);
  EXPECT_EQ(reader.stringView(reader.timer(Core::tokenTimerIndex(named)).name), "Named");
}

}  // namespace
}  // namespace ZVT::Profiler::Export::raw_capture_test
