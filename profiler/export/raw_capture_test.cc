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
           ", \"badlabel\"], \"empty_label\": true, " +
           "\"counters\": {\"rawproof/frames\": {\"value\": " +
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

// A thread whose ring wraps inside a frame: the raw image gives that frame
// its entries in time order under one count, and the snapshot gives it one
// count and two pieces, the part up to the ring's end first.
TEST(RawCapture, AFrameAcrossTheRingsEndIsReadInOrder) {
  constexpr uint32_t kPerFrame = 3000;  // entries; a MINI ring holds 16,384
  constexpr uint32_t kWrapFrames = 14;
  const MicroProfileTimerToken token = MicroProfileGetToken("RawWrap", "Scope", -1, kCpu, 0);
  const uint64_t bit = Core::tokenGroupMask(token);
  MicroProfileGetState()->customGroupMask.fetch_or(bit);
  MicroProfileFlipBody();
  std::thread thread([&] {
    MicroProfileRegisterThread("RawWrap", Core::kThreadLogMini);
    MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
    const uint32_t capacity = log->capacity;
    ASSERT_EQ(capacity, 16384u);
    int64_t at = static_cast<int64_t>(MicroProfileTick());
    for (uint32_t frame = 0; frame < kWrapFrames; ++frame) {
      for (uint32_t i = 0; i < kPerFrame / 2; ++i, at += 10) {
        MicroProfileEnter(token, at);
        MicroProfileLeave(token, at, at + 5);
      }
      MicroProfileFlipBody();
    }
    // The raw image: the complete recent frames, one of them across the end.
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, kWrapFrames, nullptr, 0);
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(context.image()));
    uint32_t slot = reader.threadCount();
    for (uint32_t t = 0; t < reader.threadCount(); ++t) {
      if (reader.stringView(reader.thread(t).name) == "RawWrap") slot = t;
    }
    ASSERT_LT(slot, reader.threadCount());
    ASSERT_GE(reader.frameCount(), 2u);
    EXPECT_LT(reader.frameCount(), kWrapFrames) << "overwritten frames are left out";
    size_t item = 0;
    bool sawWrap = false;
    for (uint32_t f = 0; f < reader.frameCount(); ++f) {
      for (uint32_t t = 0; t < reader.threadCount(); ++t) {
        const uint32_t count = reader.times().count(size_t{f} * reader.threadCount() + t);
        if (t == slot) {
          ASSERT_EQ(count, kPerFrame) << "frame " << f;
          for (uint32_t i = 1; i < count; ++i) {
            ASSERT_GT(reader.times().at(item + i), reader.times().at(item + i - 1));
          }
          const uint32_t begin =
              MicroProfileGetFrame(reader.u32(kRawFirstFrame) + f).logPositions[log->slot];
          sawWrap |= begin % capacity + kPerFrame > capacity;
        }
        item += count;
      }
    }
    EXPECT_TRUE(sawWrap) << "no dumped frame crossed the ring's end";

    // The snapshot, call by call: this thread's entries of the frame that
    // crosses the end come in two runs.
    struct Recorder {
      std::vector<std::string> calls;
    } recorder;
    MicroProfileWriteSnapshot(
        [](void* handle, size_t size, const char* data) {
          static_cast<Recorder*>(handle)->calls.emplace_back(data, size);
        },
        &recorder);
    size_t pieces = 0;
    for (size_t c = 0; c + 2 < recorder.calls.size(); ++c) {
      uint32_t count = 0;
      if (recorder.calls[c].size() != 4) continue;
      std::memcpy(&count, recorder.calls[c].data(), 4);
      if (count != kPerFrame) continue;
      const size_t first = recorder.calls[c + 1].size();
      if (first == size_t{kPerFrame} * 8) continue;
      // Two runs that make up the count, in time order across the join.
      ASSERT_EQ(first + recorder.calls[c + 2].size(), size_t{kPerFrame} * 8);
      const std::string joined = recorder.calls[c + 1] + recorder.calls[c + 2];
      for (uint32_t i = 1; i < kPerFrame; ++i) {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, joined.data() + (i - 1) * 8, 8);
        std::memcpy(&b, joined.data() + i * 8, 8);
        ASSERT_LE(Core::logEntryPayload(a), Core::logEntryPayload(b)) << i;
      }
      ++pieces;
    }
    EXPECT_GE(pieces, 1u);
    MicroProfileUnregisterThread();
  });
  thread.join();
  MicroProfileGetState()->customGroupMask.fetch_and(~bit);
  MicroProfileFlipBody();
}

// Extended entries take as many items in each stream as their words: the
// kind stream the type's byte and one per payload group, the time and
// timer-index streams the converted words, the label stream the entry's
// own text (cleaned) and the decoder list the interned ones.
TEST(RawCapture, ExtendedEntriesFillEveryStreamByTheirWords) {
  const MicroProfileTimerToken token = MicroProfileGetToken("RawExtended", "Scope", -1, kCpu, 0);
  const uint64_t bit = Core::tokenGroupMask(token);
  MicroProfileGetState()->customGroupMask.fetch_or(bit);
  MicroProfileFlipBody();
  std::thread thread([&] {
    MicroProfileRegisterThread("RawExtended", Core::kThreadLogMini);
    const int64_t at = static_cast<int64_t>(MicroProfileTick());
    MicroProfileEnter(token, at);
    const uint8_t payload[4] = {1, 2, 3, 4};
    MicroProfileLogExtended(40, 77, payload, sizeof payload, "ext\x01text", nullptr);
    uint64_t key = 0xABCDEF;
    MicroProfileLogExtended(41, 78, nullptr, 0, "interned\x02one", &key);
    MicroProfileLeave(token, at, at + 50);
    for (int flip = 0; flip < 5; ++flip) MicroProfileFlipBody();

    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, 5, nullptr, 0);
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(context.image()));
    uint32_t slot = reader.threadCount();
    for (uint32_t t = 0; t < reader.threadCount(); ++t) {
      if (reader.stringView(reader.thread(t).name) == "RawExtended") slot = t;
    }
    ASSERT_LT(slot, reader.threadCount());
    // The pair that holds the entries, and where each stream's items of it
    // start.
    size_t kind = 0, time = 0, index = 0, label = 0;
    bool found = false;
    for (uint32_t f = 0; f < reader.frameCount() && !found; ++f) {
      for (uint32_t t = 0; t < reader.threadCount(); ++t) {
        const size_t pair = size_t{f} * reader.threadCount() + t;
        if (t == slot && reader.kinds().count(pair) != 0) {
          found = true;
          EXPECT_EQ(reader.kinds().count(pair), 5u);
          EXPECT_EQ(reader.times().count(pair), 5u);
          EXPECT_EQ(reader.timerIndexes().count(pair), 5u);
          EXPECT_EQ(reader.labels().count(pair), 1u);
          break;
        }
        kind += reader.kinds().count(pair);
        time += reader.times().count(pair);
        index += reader.timerIndexes().count(pair);
        label += reader.labels().count(pair);
      }
    }
    ASSERT_TRUE(found);
    const uint8_t kinds[5] = {1, 40 | 0x80, 0x80, 41 | 0x80, 0};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(reader.kinds().at(kind + i), kinds[i]) << i;
    EXPECT_EQ(reader.times().at(time + 4) - reader.times().at(time), 50u);
    EXPECT_EQ(reader.times().at(time + 1) & 0x3FFFFFFFFFFFF, 77u);
    EXPECT_EQ(reader.timerIndexes().at(index), Core::tokenTimerIndex(token));
    EXPECT_EQ(reader.timerIndexes().at(index + 4), Core::tokenTimerIndex(token));
    EXPECT_EQ(reader.stringView(reader.labels().at(label)), "exttext");
    bool interned = false;
    for (uint32_t i = 0; i < reader.decoderStringCount(); ++i)
      interned |= reader.stringView(reader.decoderString(i)) == "internedone";
    EXPECT_TRUE(interned);
    MicroProfileUnregisterThread();
  });
  thread.join();
  MicroProfileGetState()->customGroupMask.fetch_and(~bit);
  MicroProfileFlipBody();
}

// The dump reports its sizes on the Output channel only above level 5 and
// severity 2.
TEST(RawCapture, TheDumpLogsItsSizesOnlyOnAVerboseOutputChannel) {
  struct Case {
    uint8_t level;
    uint8_t severity;
    bool logged;
  };
  for (const Case& c : {Case{6, 3, true}, Case{7, 6, true}, Case{5, 6, false}, Case{6, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.severity));
    FLog::testing::ScopedChannel channel(FLog::Output, c.level, c.severity);
    FLog::testing::LogCapture capture;
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, 2, nullptr, 0);
    const std::string line = "[FLog::Output] Dumped Raw Data " +
                             std::to_string(context.dataSize / 1024) + " KB Strings " +
                             std::to_string(context.stringSize / 1024) + " KB";
    EXPECT_EQ(capture.contains(line), c.logged);
    EXPECT_EQ(capture.contains("Dumped Raw Data"), c.logged);
  }
}

}  // namespace
}  // namespace ZVT::Profiler::Export::raw_capture_test
