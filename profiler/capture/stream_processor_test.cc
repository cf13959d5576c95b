#include "profiler/capture/stream_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/data/hex_base64.h"
#include "platform/files/file_open.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/data_context.h"

namespace QDMX {
namespace {

// A last stage that records every write it is given, and can be told to
// refuse from a given write on.
class StageRecorder : public IStreamProcessor {
 public:
  bool Process(const void* data, uint32_t length) override {
    if (refuseFrom_ >= 0 && static_cast<int>(pieces.size()) >= refuseFrom_) return false;
    if (length == 0) return true;
    if (data == nullptr) return false;
    pieces.push_back(length);
    bytes.append(static_cast<const char*>(data), length);
    byteCount_ += length;
    return true;
  }
  bool End(bool chained) override {
    ++ends;
    return IStreamProcessor::End(chained);
  }
  void RefuseFrom(int write) { refuseFrom_ = write; }

  std::vector<uint32_t> pieces;
  std::string bytes;
  int ends = 0;

 private:
  int refuseFrom_ = -1;
};

std::string stageTestBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  // Runs of repeated bytes between random ones, so that LZ4 finds matches.
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = (i / 64) % 2 == 0 ? static_cast<char>(random()) : static_cast<char>(i / 64);
  }
  return bytes;
}

// Runs `bytes` through `first` in pieces of `piece` bytes between a chained
// Begin and End; false when a call failed.
bool pushThroughStage(IStreamProcessor& first, const std::string& bytes, size_t piece) {
  first.Begin(true);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t length = std::min(piece, bytes.size() - at);
    if (!first.Process(bytes.data() + at, static_cast<uint32_t>(length))) return false;
  }
  return first.End(true);
}

class StreamProcessorTest : public testing::Test {
 protected:
  void SetUp() override { LibKZ::Initialize(); }
};

TEST_F(StreamProcessorTest, APassThroughFillsItsFixedBufferAndNeverPassesIt) {
  PassThroughProcessor stage;
  EXPECT_FALSE(stage.Process("x", 1));  // no buffer
  EXPECT_TRUE(stage.Process(nullptr, 0));
  char buffer[8] = {};
  stage.SetOutputBuffer(buffer, 6);
  stage.Begin(false);
  EXPECT_FALSE(stage.Process(nullptr, 1));
  EXPECT_TRUE(stage.Process("abcd", 4));
  EXPECT_FALSE(stage.Process("efg", 3));  // 2 bytes left
  EXPECT_EQ(stage.Reserve(3), nullptr);
  uint8_t* reserved = stage.Reserve(2);
  ASSERT_EQ(reserved, reinterpret_cast<uint8_t*>(buffer) + 4);
  EXPECT_EQ(stage.GetOutputSize(), 6u);
  EXPECT_EQ(stage.Reserve(0), reinterpret_cast<uint8_t*>(buffer) + 6);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(buffer[6], 0);

  // With a next stage it counts what it hands on.
  StageRecorder last;
  PassThroughProcessor front(&last);
  front.Begin(true);
  EXPECT_TRUE(front.Process("hello", 5));
  EXPECT_EQ(front.GetInputSize(), 5u);
  EXPECT_EQ(front.GetOutputSize(), 5u);
  EXPECT_EQ(last.bytes, "hello");
}

TEST_F(StreamProcessorTest, ChainedCallsTravelUnlessIgnoredAndOwnershipDestroysTheNext) {
  StageRecorder output;
  output.SetIgnoreChainedCalls(true);
  output.Begin(false);
  ASSERT_TRUE(output.Process("kept", 4));
  // Two encodings into one output that is begun and ended once.
  for (int run = 0; run < 2; ++run) {
    PassThroughProcessor stage(&output);
    EXPECT_EQ(stage.GetOutputSize(), 0u);  // the base is sampled at construction
    stage.Begin(true);
    ASSERT_TRUE(stage.Process("ab", 2));
    EXPECT_EQ(stage.GetOutputSize(), 2u);
    EXPECT_TRUE(stage.End(true));
  }
  EXPECT_EQ(output.bytes, "keptabab");
  EXPECT_EQ(output.ends, 2);  // called, but ignored as chained
  EXPECT_EQ(output.GetOutputSize(), 8u);

  // A direct End is never passed on by the base.
  StageRecorder next;
  PassThroughProcessor stage(&next);
  EXPECT_TRUE(stage.End(false));
  EXPECT_EQ(next.ends, 0);
  EXPECT_TRUE(stage.End(true));
  EXPECT_EQ(next.ends, 1);

  // An owned next stage goes with its owner (AddressSanitizer reports a
  // leak otherwise); an unowned one stays.
  auto owner = std::make_unique<PassThroughProcessor>(new PassThroughProcessor(&next));
  owner->SetOwnsNext(true);
  EXPECT_TRUE(owner->OwnsNext());
  owner.reset();
  EXPECT_TRUE(next.Process("still here", 10));
  // Given back, it stays with the caller.
  PassThroughProcessor kept(&next);
  auto giver = std::make_unique<PassThroughProcessor>(&kept);
  giver->SetOwnsNext(true);
  giver->SetOwnsNext(false);
  giver.reset();
  EXPECT_TRUE(kept.Process("x", 1));
}

TEST_F(StreamProcessorTest, ZeroLengthWritesAreTakenByEveryStageThatCanTakeInput) {
  const ZVT::test::TempFolder folder("qdmx-zero");
  StageRecorder sink;
  PassThroughProcessor passThrough(&sink);
  StreamProcessorChunkedMemory memory(64);
  Base64Processor encoder(Base64Processor::kEncode, &sink);
  Base64Processor decoder(Base64Processor::kDecode, &sink);
  LZ4Processor ready(LZ4Processor::kCompress, &sink);
  ready.Begin(false);
  LZ4Processor notReady(LZ4Processor::kCompress, nullptr);  // no buffer: its header fails
  notReady.Begin(false);
  StreamProcessorFile writing;
  ASSERT_TRUE(writing.Open(folder.child("w")));
  StreamProcessorFile closed;
  // A finished decoder takes an empty write too.
  Base64Processor finished(Base64Processor::kDecode, &sink);
  finished.Begin(false);
  ASSERT_TRUE(finished.Process("Zg==", 4));

  struct Case {
    const char* stage;
    IStreamProcessor* processor;
    bool takes;
  };
  const Case cases[] = {
      {"pass-through", &passThrough, true},  {"chunked memory", &memory, true},
      {"Base64 encoder", &encoder, true},    {"Base64 decoder", &decoder, true},
      {"finished decoder", &finished, true}, {"ready LZ4", &ready, true},
      {"LZ4 not ready", &notReady, false},   {"writing file", &writing, true},
      {"file not open", &closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(c.processor->Process(nullptr, 0), c.takes);
    EXPECT_EQ(c.processor->Process("", 0), c.takes);
    EXPECT_FALSE(c.processor->Process(nullptr, 3));
  }
  EXPECT_FALSE(finished.Process("Zg==", 4));  // nothing after the padding
}

TEST_F(StreamProcessorTest, ChunkedMemoryGrowsByWholeChunksAndBeginEmptiesIt) {
  StreamProcessorChunkedMemory memory(65536);
  const std::string bytes = stageTestBytes(65537, 1);
  ASSERT_TRUE(pushThroughStage(memory, bytes, 1000));
  ASSERT_EQ(memory.Chunks().size(), 2u);
  EXPECT_EQ(memory.Chunks()[0].used, 65536u);
  EXPECT_EQ(memory.Chunks()[1].used, 1u);
  const uint8_t* firstChunk = memory.Chunks()[0].data.get();
  ASSERT_TRUE(memory.Process("more", 4));
  EXPECT_EQ(memory.Chunks()[0].data.get(), firstChunk);  // held bytes never move
  const std::vector<uint8_t> whole = memory.GetChunkList();
  EXPECT_EQ(std::string(whole.begin(), whole.end()), bytes + "more");

  memory.Begin(false);
  EXPECT_TRUE(memory.Chunks().empty());
  EXPECT_TRUE(memory.GetChunkList().empty());
  EXPECT_EQ(memory.GetOutputSize(), 0u);

  StreamProcessorChunkedMemory noChunks(0);
  EXPECT_FALSE(noChunks.Process("x", 1));
}

TEST_F(StreamProcessorTest, Base64EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{100}}) {
      SCOPED_TRACE(c.bytes + " in pieces of " + std::to_string(piece));
      StageRecorder sink;
      Base64Processor chained(Base64Processor::kEncode, &sink);
      ASSERT_TRUE(pushThroughStage(chained, c.bytes, piece));
      EXPECT_EQ(sink.bytes, c.text);
      EXPECT_EQ(chained.GetOutputSize(), c.text.size());

      char buffer[16] = {};
      Base64Processor fixed(Base64Processor::kEncode, nullptr);
      fixed.SetOutputBuffer(buffer, sizeof buffer);
      ASSERT_TRUE(pushThroughStage(fixed, c.bytes, piece));
      EXPECT_EQ(std::string(buffer, fixed.GetOutputSize()), c.text);
    }
  }
  // A fixed buffer takes whole groups only, and refuses the one that does
  // not fit.
  char small[6] = {};
  Base64Processor fixed(Base64Processor::kEncode, nullptr);
  fixed.SetOutputBuffer(small, sizeof small);
  fixed.Begin(false);
  EXPECT_FALSE(fixed.Process("foobar", 6));
  EXPECT_EQ(fixed.GetOutputSize(), 4u);
  EXPECT_EQ(std::string(small, 4), "Zm9v");
}

TEST_F(StreamProcessorTest, Base64DecodesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;  // what the chain gave when ok
  };
  const Case cases[] = {
      {"", true, ""},         {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},   {"Zm9vYmFy", true, "foobar"},
      {"Zg", true, "f"},                                // an unpadded two-character tail
      {"Zm8", true, "fo"},                              // an unpadded three-character tail
      {"Z", false, ""},                                 // one character left over
      {"Zh==", false, ""},                              // dropped bits not zero
      {"Zm9=", false, ""},                              // dropped bits not zero
      {"Zh", false, ""},                                // the same for an unpadded tail
      {"Zm9", false, ""},     {"Zg==Zg==", false, ""},  // padding that is not last
      {"Zg=a", false, ""},                              // "=" third needs "=" fourth
      {"=Zg=", false, ""},    {"Z=g=", false, ""},
      {"Zm9v\n", false, ""},  // no byte outside the alphabet
      {"Zm-v", false, ""},    // nor the URL-safe letters
      {"Zm_v", false, ""},    {"Zm 9v", false, ""},
      {"Z\x80==", false, ""},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    for (size_t piece : {size_t{1}, size_t{3}, size_t{100}}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      StageRecorder sink;
      Base64Processor chained(Base64Processor::kDecode, &sink);
      EXPECT_EQ(pushThroughStage(chained, text, piece), c.ok);
      if (c.ok) {
        EXPECT_EQ(sink.bytes, c.bytes);
      }
      uint8_t buffer[16] = {};
      Base64Processor fixed(Base64Processor::kDecode, nullptr);
      fixed.SetOutputBuffer(buffer, sizeof buffer);
      EXPECT_EQ(pushThroughStage(fixed, text, piece), c.ok);
      if (c.ok) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), fixed.GetOutputSize()), c.bytes);
      }
    }
  }
  // Input after a padded group is refused until the next Begin.
  StageRecorder sink;
  Base64Processor decoder(Base64Processor::kDecode, &sink);
  decoder.Begin(true);
  ASSERT_TRUE(decoder.Process("Zg==", 4));
  EXPECT_FALSE(decoder.Process("Zg==", 4));
  EXPECT_TRUE(decoder.End(true));
  decoder.Begin(true);
  EXPECT_TRUE(decoder.Process("Zm8=", 4));
  EXPECT_TRUE(decoder.End(true));
  EXPECT_EQ(sink.bytes,
            "f"
            "fo");
}

TEST_F(StreamProcessorTest, Base64HandsOnItsOutputInPiecesOfAtMost8192Bytes) {
  const std::string bytes = stageTestBytes(100000, 2);
  StageRecorder encoded;
  Base64Processor encoder(Base64Processor::kEncode, &encoded);
  ASSERT_TRUE(pushThroughStage(encoder, bytes, 7777));
  EXPECT_EQ(encoded.bytes, ZVT::Crypto::base64Encode(bytes.data(), bytes.size()));
  EXPECT_GT(encoded.pieces.size(), 10u);
  EXPECT_LE(*std::max_element(encoded.pieces.begin(), encoded.pieces.end()), 8192u);

  StageRecorder decoded;
  Base64Processor decoder(Base64Processor::kDecode, &decoded);
  ASSERT_TRUE(pushThroughStage(decoder, encoded.bytes, 5001));
  EXPECT_EQ(decoded.bytes, bytes);
  EXPECT_LE(*std::max_element(decoded.pieces.begin(), decoded.pieces.end()), 8192u);

  // A next stage that refuses fails the stage.
  StageRecorder refusing;
  refusing.RefuseFrom(1);
  Base64Processor failing(Base64Processor::kEncode, &refusing);
  EXPECT_FALSE(pushThroughStage(failing, bytes, 50000));
}

TEST_F(StreamProcessorTest, LZ4FramesRoundTripThroughEveryKindOfDestination) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = stageTestBytes(size, static_cast<uint32_t>(size));
    StreamProcessorChunkedMemory frame(4096);
    LZ4Processor compressor(LZ4Processor::kCompress, &frame);
    ASSERT_TRUE(pushThroughStage(compressor, bytes, 20000));
    const std::vector<uint8_t> stored = frame.GetChunkList();
    EXPECT_EQ(compressor.GetOutputSize(), stored.size());
    EXPECT_GE(stored.size(), 7u + 4u);  // at least a header and the end mark
    const std::string frameBytes(stored.begin(), stored.end());

    StageRecorder decoded;
    LZ4Processor decompressor(LZ4Processor::kDecompress, &decoded);
    ASSERT_TRUE(pushThroughStage(decompressor, frameBytes, 1000));
    EXPECT_TRUE(decompressor.IsFrameComplete());
    EXPECT_EQ(decoded.bytes, bytes);
    EXPECT_EQ(decompressor.GetOutputSize(), size);

    // Into and out of fixed buffers.
    std::vector<uint8_t> fixedFrame(LZ4F_compressFrameBound(size, nullptr) + 64);
    LZ4Processor fixedCompressor(LZ4Processor::kCompress, nullptr);
    fixedCompressor.SetOutputBuffer(fixedFrame.data(), static_cast<uint32_t>(fixedFrame.size()));
    ASSERT_TRUE(pushThroughStage(fixedCompressor, bytes, 65536));
    std::string fixedDecoded(size + 1, '\0');
    LZ4Processor fixedDecompressor(LZ4Processor::kDecompress, nullptr);
    fixedDecompressor.SetOutputBuffer(fixedDecoded.data(), static_cast<uint32_t>(size + 1));
    ASSERT_TRUE(pushThroughStage(
        fixedDecompressor,
        std::string(fixedFrame.begin(), fixedFrame.begin() + fixedCompressor.GetOutputSize()),
        777));
    EXPECT_EQ(fixedDecoded.substr(0, fixedDecompressor.GetOutputSize()), bytes);
  }
}

TEST_F(StreamProcessorTest, LZ4RefusesBrokenAndUnfinishedFrames) {
  const std::string bytes = stageTestBytes(5000, 3);
  StreamProcessorChunkedMemory frame(1 << 16);
  LZ4Processor compressor(LZ4Processor::kCompress, &frame);
  ASSERT_TRUE(pushThroughStage(compressor, bytes, 5000));
  const std::vector<uint8_t> stored = frame.GetChunkList();
  const std::string whole(stored.begin(), stored.end());

  StageRecorder sink;
  LZ4Processor decompressor(LZ4Processor::kDecompress, &sink);
  // Cut before the end mark: the frame is not complete.
  EXPECT_FALSE(pushThroughStage(decompressor, whole.substr(0, whole.size() - 2), 100));
  EXPECT_FALSE(decompressor.IsFrameComplete());
  // A broken magic number.
  std::string broken = whole;
  broken[0] ^= 0x55;
  EXPECT_FALSE(pushThroughStage(decompressor, broken, 100));
  // A fixed buffer too small for the decoded bytes.
  char small[100];
  LZ4Processor fixed(LZ4Processor::kDecompress, nullptr);
  fixed.SetOutputBuffer(small, sizeof small);
  EXPECT_FALSE(pushThroughStage(fixed, whole, 100000));
  EXPECT_EQ(fixed.GetOutputSize(), sizeof small);
  // A frame header that does not fit a fixed buffer leaves the stage not ready.
  char tiny[4];
  LZ4Processor noRoom(LZ4Processor::kCompress, nullptr);
  noRoom.SetOutputBuffer(tiny, sizeof tiny);
  noRoom.Begin(true);
  EXPECT_FALSE(noRoom.Process("x", 1));
  EXPECT_FALSE(noRoom.End(true));
}

TEST_F(StreamProcessorTest, AnLZ4ChainWithNoInputStillWritesACompleteEmptyFrame) {
  StreamProcessorChunkedMemory frame(64);
  LZ4Processor compressor(LZ4Processor::kCompress, &frame);
  compressor.Begin(true);
  ASSERT_TRUE(compressor.End(true));
  const std::vector<uint8_t> stored = frame.GetChunkList();
  // Magic, a 3-byte frame descriptor (no content size) and the end mark.
  ASSERT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored[0], 0x04);
  EXPECT_EQ(stored[3], 0x18);
  EXPECT_EQ(std::vector<uint8_t>(stored.end() - 4, stored.end()), std::vector<uint8_t>(4, 0));
  StageRecorder sink;
  LZ4Processor decompressor(LZ4Processor::kDecompress, &sink);
  ASSERT_TRUE(pushThroughStage(decompressor, std::string(stored.begin(), stored.end()), 3));
  EXPECT_TRUE(decompressor.IsFrameComplete());
  EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(StreamProcessorTest, AnLZ4ThenBase64ChainCountsTheCharactersItProduced) {
  const std::string bytes = stageTestBytes(200000, 4);
  StreamProcessorChunkedMemory text(65536);
  auto* base64 = new Base64Processor(Base64Processor::kEncode, &text);
  LZ4Processor first(LZ4Processor::kCompress, base64);
  first.SetOwnsNext(true);
  ASSERT_TRUE(pushThroughStage(first, bytes, 30000));
  EXPECT_EQ(first.GetOutputSize(), text.GetOutputSize());
  EXPECT_EQ(first.GetOutputSize() % 4, 0u);

  // And back: Base64 then LZ4.
  const std::vector<uint8_t> stored = text.GetChunkList();
  StageRecorder decoded;
  auto* lz4 = new LZ4Processor(LZ4Processor::kDecompress, &decoded);
  Base64Processor back(Base64Processor::kDecode, lz4);
  back.SetOwnsNext(true);
  ASSERT_TRUE(pushThroughStage(back, std::string(stored.begin(), stored.end()), 9999));
  EXPECT_TRUE(lz4->IsFrameComplete());
  EXPECT_EQ(decoded.bytes, bytes);
}

// Debian's lz4 and base64 tools read what our stages write: the stored
// bytes of encodings 2 and 3 decode to the chunk's bytes.
TEST_F(StreamProcessorTest, TheSystemToolsDecodeOurLZ4AndBase64Output) {
  using ZVT::platform::testing::runProgram;
  const ZVT::test::TempFolder folder("qdmx-tools");
  for (size_t size : {size_t{0}, size_t{10}, size_t{70000}, size_t{250000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = stageTestBytes(size, 10 + static_cast<uint32_t>(size));
    StreamProcessorChunkedMemory frame(1 << 16);
    LZ4Processor lz4(LZ4Processor::kCompress, &frame);
    ASSERT_TRUE(pushThroughStage(lz4, bytes, 40000));
    const std::vector<uint8_t> frameBytes = frame.GetChunkList();
    const auto lz4Out =
        runProgram({"lz4", "-d", "-c"}, std::string(frameBytes.begin(), frameBytes.end()));
    ASSERT_EQ(lz4Out.exitCode, 0) << lz4Out.errors;
    EXPECT_TRUE(lz4Out.output == bytes);

    StreamProcessorChunkedMemory text(1 << 16);
    auto* base64 = new Base64Processor(Base64Processor::kEncode, &text);
    LZ4Processor chain(LZ4Processor::kCompress, base64);
    chain.SetOwnsNext(true);
    ASSERT_TRUE(pushThroughStage(chain, bytes, 40000));
    const std::vector<uint8_t> textBytes = text.GetChunkList();
    const auto base64Out =
        runProgram({"base64", "-d"}, std::string(textBytes.begin(), textBytes.end()));
    ASSERT_EQ(base64Out.exitCode, 0) << base64Out.errors;
    const auto chainOut = runProgram({"lz4", "-d", "-c"}, base64Out.output);
    ASSERT_EQ(chainOut.exitCode, 0) << chainOut.errors;
    EXPECT_TRUE(chainOut.output == bytes);
  }
}

TEST_F(StreamProcessorTest, TheFileStageWritesAnOwnerOnlyFileAndNeverThroughALink) {
  const ZVT::test::TempFolder folder("qdmx-file");
  const std::string path = folder.child("capture.qdmx");
  ASSERT_TRUE(ZVT::platform::testing::writeTextFile(path, "an older and longer file"));
  StreamProcessorFile file;
  EXPECT_FALSE(file.Process("x", 1));  // nothing open
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.IsWriting());
  file.Begin(true);
  ASSERT_TRUE(file.Process("first ", 6));
  ASSERT_TRUE(file.Flush(true));
  EXPECT_EQ(ZVT::platform::testing::readTextFile(path), "first ");
  ASSERT_TRUE(file.Process("second", 6));
  EXPECT_EQ(file.GetOutputSize(), 12u);
  ASSERT_TRUE(file.End(true));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.Process("late", 4));
  EXPECT_TRUE(file.End(true));
  EXPECT_EQ(ZVT::platform::testing::readTextFile(path), "first second");

  // A new file is made 0600.
  StreamProcessorFile fresh;
  const std::string freshPath = folder.child("fresh.qdmx");
  ASSERT_TRUE(fresh.Open(freshPath));
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(freshPath.c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0600u);

  // A link planted at the name is not followed; its target stays as it was.
  const std::string target = folder.child("target");
  ASSERT_TRUE(ZVT::platform::testing::writeTextFile(target, "theirs"));
  const std::string link = folder.child("link.qdmx");
  std::filesystem::create_symlink(target, link);
  StreamProcessorFile linked;
  EXPECT_FALSE(linked.Open(link));
  EXPECT_FALSE(linked.IsWriting());
  EXPECT_EQ(ZVT::platform::testing::readTextFile(target), "theirs");
}

TEST_F(StreamProcessorTest, AKeptOpenFileIsHandedToAFileDataContextForReading) {
  const ZVT::test::TempFolder folder("qdmx-transfer");
  const std::string path = folder.child("stream.qdmx");
  const std::string bytes = stageTestBytes(100000, 5);
  StreamProcessorFile file;
  DataContextFile context;
  EXPECT_FALSE(file.TransferToDataContext(context));  // nothing open
  ASSERT_TRUE(file.Open(path));
  file.SetKeepOpen(true);
  file.Begin(true);
  ASSERT_TRUE(file.Process(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_FALSE(file.TransferToDataContext(context));  // still writing
  ASSERT_TRUE(file.End(true));
  EXPECT_TRUE(file.IsOpen());
  ASSERT_TRUE(file.TransferToDataContext(context));
  EXPECT_FALSE(file.KeepsOpen());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.TransferToDataContext(context));  // only once

  // The file was renamed away: the context reads the open file, not a name.
  std::filesystem::rename(path, folder.child("moved"));
  EXPECT_EQ(context.GetSize(), bytes.size());
  std::string back(1000, '\0');
  ASSERT_EQ(context.Read(99000, 1000, back.data(), 1000), 1000u);
  EXPECT_EQ(back, bytes.substr(99000));
  ASSERT_EQ(context.Read(0, 1000, back.data(), 1000), 1000u);
  EXPECT_EQ(back, bytes.substr(0, 1000));
}

// One of the kernel's I/O counts for this process ("rchar:", bytes read;
// "syscw:", write calls made).
uint64_t ioCount(const std::string& name) {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == name) return value;
  }
  ADD_FAILURE() << "no " << name << " in /proc/self/io";
  return 0;
}

TEST_F(StreamProcessorTest, ChunkSizedWritesLeaveTheFileStageInBufferSizedCalls) {
  const ZVT::test::TempFolder folder("qdmx-coalesced");
  const std::string path = folder.child("chunks.qdmx");
  // A header and a 64 KiB payload per chunk, as the writers hand them over.
  constexpr int kChunks = 64;
  constexpr uint32_t kPayload = 65536;
  const std::string bytes = stageTestBytes(kChunks * (kBinaryHeaderSize + kPayload), 3);
  StreamProcessorFile file;
  ASSERT_TRUE(file.Open(path));
  file.Begin(true);
  const uint64_t before = ioCount("syscw:");
  size_t at = 0;
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(file.Process(bytes.data() + at, kBinaryHeaderSize));
    ASSERT_TRUE(file.Process(bytes.data() + at + kBinaryHeaderSize, kPayload));
    at += kBinaryHeaderSize + kPayload;
  }
  ASSERT_TRUE(file.End(true));
  const uint64_t calls = ioCount("syscw:") - before;
  EXPECT_EQ(ZVT::platform::testing::readTextFile(path), bytes);
  // About one call per buffer's worth (the buffer leaves with the write
  // that does not fit), not one per chunk: 4 MiB in 1 MiB calls, with room
  // for the few the process makes besides.
  EXPECT_LT(calls, uint64_t{kChunks} / 4);
}

TEST_F(StreamProcessorTest, AFileHandedOverAfterManySmallAndLargeWritesHoldsEveryByte) {
  const ZVT::test::TempFolder folder("qdmx-handover");
  const std::string path = folder.child("mixed.qdmx");
  // Pieces below, at and above the stage's buffer, in an order that leaves
  // the buffer part full before each large one.
  const uint32_t kBuffer = static_cast<uint32_t>(StreamProcessorFile::kWriteBufferSize);
  const uint32_t sizes[] = {1,           31,          4096, 65535,       65536, 65537,
                            kBuffer - 1, kBuffer,     7,    kBuffer + 1, 3,     3 * kBuffer + 5,
                            100,         2 * kBuffer, 512};
  size_t total = 0;
  for (int round = 0; round < 3; ++round)
    for (const uint32_t size : sizes) total += size;
  const std::string bytes = stageTestBytes(total, 11);

  StreamProcessorFile file;
  ASSERT_TRUE(file.Open(path));
  file.SetKeepOpen(true);
  file.Begin(true);
  size_t at = 0;
  for (int round = 0; round < 3; ++round) {
    for (const uint32_t size : sizes) {
      ASSERT_TRUE(file.Process(bytes.data() + at, size));
      at += size;
    }
    // A flush puts everything so far in the file, whatever the buffer held.
    ASSERT_TRUE(file.Flush(true));
    EXPECT_EQ(std::filesystem::file_size(path), at);
  }
  ASSERT_TRUE(file.Process("tail", 4));  // left in the buffer until the end
  ASSERT_TRUE(file.End(true));
  DataContextFile context;
  ASSERT_TRUE(file.TransferToDataContext(context));
  const std::string expected = bytes + "tail";
  ASSERT_EQ(context.GetSize(), expected.size());
  EXPECT_EQ(ZVT::platform::testing::readTextFile(path), expected);

  // Read back through the context in pieces that jump back and forth.
  std::string back(expected.size(), '\0');
  const uint32_t piece = 777777;
  for (size_t start = 0; start < expected.size(); start += 2 * piece) {
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(piece, expected.size() - start));
    ASSERT_EQ(context.Read(start, length, back.data() + start, length), length);
  }
  for (size_t start = piece; start < expected.size(); start += 2 * piece) {
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(piece, expected.size() - start));
    ASSERT_EQ(context.Read(start, length, back.data() + start, length), length);
  }
  EXPECT_TRUE(back == expected);

  // The reader keeps its own read-ahead: a short read after a jump fetches
  // about one reader's buffer from the file, not the writer's megabyte.
  char few[100];
  const uint64_t before = ioCount("rchar:");
  ASSERT_EQ(context.Read(expected.size() / 3, sizeof(few), few, sizeof(few)), sizeof(few));
  const uint64_t fetched = ioCount("rchar:") - before;
  EXPECT_EQ(std::string(few, sizeof(few)), expected.substr(expected.size() / 3, sizeof(few)));
  EXPECT_LE(fetched, 2 * FileStream::kDefaultBufferSize);
}

TEST_F(StreamProcessorTest, HexTextIsUpperCaseOutAndEitherCaseIn) {
  char text[4];
  const uint8_t bytes[] = {0xAB, 0x01};
  HexEncodeUpper(bytes, 2, text);
  EXPECT_EQ(std::string(text, 4), "AB01");
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"0a1B", true, {0x0A, 0x1B}},
      {"", true, {}},
      {"ffFF", true, {0xFF, 0xFF}},
      {"0G", false, {}},
      {"g0", false, {}},
      {"abc", false, {}},
      {"0a 1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[4] = {};
    const size_t length = std::strlen(c.text);
    EXPECT_EQ(HexDecode(c.text, length, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
    }
  }
}

}  // namespace
}  // namespace QDMX
