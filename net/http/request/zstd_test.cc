/*
 * Tests the zstd wrapper against references outside it: the zstd command-line program decodes and
 * produces frames, the linked zstd library supplies expected bytes, bounds and header fields, and
 * the memory layer's counters show where contexts are allocated. Generated bodies are compressed,
 * the buffer is cut to the reported size, and the decoded bytes are compared with the whole body.
 * Tests that run the program pass data through files in a temporary folder. Failures are checked
 * as carefully as successes: the failed flag, the message text and, for frame sizes, the value
 * left beside them.
 */
#include "net/http/request/zstd.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/runtime/allocation_stats.h"
#include "base/runtime/memory.h"
#include "net/http/request/bodies_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Zstd {
namespace {

using platform::testing::runProgram;

using Http::testing::jsonLikeText;
using Http::testing::randomBytes;
using platform::testing::readTextFile;
using platform::testing::writeTextFile;

// Starts with a worst-case buffer, so a small destination cannot be the cause of a failure here.
// The expectations do not stop the test: after a failure the caller goes on with an empty frame,
// and its own checks fail next.
std::string compressed(const std::string& body, int level = 3, int workers = 1) {
  std::string frame(compressBound(body.size()), '\0');
  const Result result =
      compress(frame.data(), frame.size(), body.data(), body.size(), level, workers);
  EXPECT_FALSE(result.failed) << result.errorMessage;
  EXPECT_EQ(result.errorMessage, nullptr);
  // Without this cut the unused, zero-filled tail of the worst-case buffer would be passed on as
  // part of the frame.
  frame.resize(result.failed ? 0 : result.value);
  return frame;
}

// The zstd program's decoding of `frame` (with a dictionary when given).
std::string decodedByZstd(const test::TempFolder& folder, const std::string& frame,
                          const std::string& dictionaryPath = "") {
  // Each call writes the same file name, so one folder serves one decoding at a time.
  const std::string path = folder.child("frame.zst");
  writeTextFile(path, frame);
  // With -c the decoded bytes go to standard output, where runProgram picks them up; -q keeps the
  // program's notices out of the way.
  std::vector<std::string> argv = {"zstd", "-q", "-d", "-c", path};
  if (!dictionaryPath.empty()) argv.insert(argv.end(), {"-D", dictionaryPath});
  const auto decoded = runProgram(argv);
  EXPECT_EQ(decoded.exitCode, 0);
  return decoded.output;
}

TEST(ZstdCompress, FramesDecodeWithTheZstdProgram) {
  test::TempFolder folder;
  struct Case {
    const char* name;
    std::string body;
    int level;
    int workers;
  };
  // Length, level and worker count vary together. The 1 MiB body asks for 8 workers, but its
  // 1048576 bytes are below the threshold of 4194303; the 5000000 bytes of the last case are above
  // it, so its 4 workers are used.
  const Case cases[] = {
      {"empty", "", 3, 1},
      {"json64", jsonLikeText(64), 3, 1},
      {"json65", jsonLikeText(65), 1, 1},
      {"json1KiB", jsonLikeText(1024), 19, 1},
      {"json1MiB", jsonLikeText(1 << 20), 3, 8},  // below the threshold: one thread
      {"random64KiB", randomBytes(64 * 1024), 3, 1},
      {"json5MB-workers", jsonLikeText(5000000), 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = compressed(c.body, c.level, c.workers);
    EXPECT_TRUE(isZstdFrame(frame.data(), frame.size()));
    // Compared inside EXPECT_TRUE, so a mismatch prints one line and not two bodies of up to
    // 5000000 bytes.
    EXPECT_TRUE(decodedByZstd(folder, frame) == c.body);
    // The source length is known before compression starts, so the header declares it. For the
    // empty body that is a declared 0 with failed false, which differs from a frame that declares
    // no size.
    const Result size = getFrameContentSize(frame.data(), frame.size());
    EXPECT_FALSE(size.failed);
    EXPECT_EQ(size.value, c.body.size());
  }
}

TEST(ZstdCompress, BoundAndShortDestination) {
  EXPECT_EQ(compressBound(0), ZSTD_compressBound(0));
  EXPECT_EQ(compressBound(1 << 20), ZSTD_compressBound(1 << 20));
  // An empty source already has a bound above 0, so 0 can stand for a refused length without being
  // mistaken for a real bound.
  EXPECT_EQ(compressBound(SIZE_MAX), 0u);  // beyond what zstd takes
  // Random bytes hardly shrink: 1000 of them cannot fit the 100-byte destination, whatever the
  // level.
  const std::string body = randomBytes(1000);
  std::string frame(100, '\0');
  const Result result = compress(frame.data(), frame.size(), body.data(), body.size(), 3, 1);
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Destination buffer is too small");
}

// Large sources with several workers are split into jobs: the frame is
// byte for byte the one zstd makes with the expected parameters, and not
// the one of a single thread or of another job size.
TEST(ZstdCompress, LargeSourcesAreSplitIntoJobs) {
  // Makes the frame with zstd directly, at level 3 like the frames it is compared with. A worker
  // count of 0 takes the plain one-shot call; any other count goes through the advanced
  // parameters. Each call has a context of its own, so no parameter leaks from one reference into
  // the next.
  auto reference = [](const std::string& body, int workers, int jobSize) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::string frame(ZSTD_compressBound(body.size()), '\0');
    size_t size;
    if (workers == 0) {
      size = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), body.data(), body.size(), 3);
    } else {
      // Parameters stick to the context and take effect in the ZSTD_compress2 call below, so they
      // must all be set before it.
      EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3)));
      // Debian's library is built with threads: the worker count is taken.
      EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers)));
      EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, jobSize)));
      // The literal 7 equals kMultithreadOverlapLog. It is written out here, so changing the
      // constant alone shows up as a differing frame.
      EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, 7)));
      size = ZSTD_compress2(cctx, frame.data(), frame.size(), body.data(), body.size());
    }
    ZSTD_freeCCtx(cctx);
    // The size is a plain number that also encodes errors, so it can still be tested after the
    // context is gone.
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
  };
  // One row: the source, the workers asked for, and the parameters the wrapper is expected to
  // derive from them.
  struct Case {
    size_t length;
    int workers;
    int expectedWorkers;  // 0: one thread
    int expectedJobSize;
    int otherJobSize;  // a job size whose frame differs
  };
  // The first two rows sit on either side of the threshold: 4194303 bytes are not above it and
  // stay on one thread, 4194304 bytes use 8 workers with jobs of 4194304 / 8 = 524288. The third
  // gives 5000000 / 4 = 1250000, more than the minimum job size. The last is long enough, but a
  // single worker means no split.
  const Case cases[] = {
      {4194303, 8, 0, 0, 524288},
      {4194304, 8, 8, 524288, 0},
      {5000000, 4, 4, 1250000, 524288},
      {5000000, 1, 0, 0, 524288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.workers << " workers");
    const std::string body = jsonLikeText(c.length, c.length);
    const std::string frame = compressed(body, 3, c.workers);
    const std::string expected = reference(body, c.expectedWorkers, c.expectedJobSize);
    EXPECT_TRUE(frame == expected) << frame.size() << " vs " << expected.size();
    // A counter-check: if split and unsplit frames were equal for this body, matching the expected
    // frame would prove nothing. Single-thread rows are held against 8 workers, split rows against
    // one thread.
    const std::string other =
        c.expectedWorkers == 0 ? reference(body, 8, c.otherJobSize) : reference(body, 0, 0);
    EXPECT_FALSE(frame == other);
    // Split rows must also differ from a frame with another job size, which shows that the derived
    // size reached zstd. In the second row that other size is 0, which leaves the choice to zstd.
    if (c.expectedWorkers != 0) {
      EXPECT_FALSE(frame == reference(body, 8, c.otherJobSize));
    }
  }
}

// What the collect sink has received so far. With refuseAt at -1 no chunk number ever matches, so
// each piece is accepted.
struct Collected {
  std::string bytes;
  int chunks = 0;
  int refuseAt = -1;  // the chunk (0-based) the sink refuses
};

// Copies the piece, so the bytes need not outlive the call. The refusal comes before the count:
// with refuseAt 2, pieces 0 and 1 are stored, the third call returns false, and chunks stays at 2.
bool collect(void* context, const void* bytes, size_t count) {
  auto* collected = static_cast<Collected*>(context);
  if (collected->chunks == collected->refuseAt) return false;
  ++collected->chunks;
  collected->bytes.append(static_cast<const char*>(bytes), count);
  return true;
}

TEST(ZstdCompressToSink, PiecesMakeOneFrame) {
  test::TempFolder folder;
  struct Case {
    std::string body;
    int workers;
    int leastChunks;
  };
  // The chunk counts are lower bounds, which leaves the size of a piece to the wrapper. Random
  // bytes are used for the middle case because they do not shrink: 1 MiB of them has to leave in
  // several pieces, while a JSON-like body of that length might fit in fewer.
  const Case cases[] = {
      {jsonLikeText(1000), 1, 1},
      {randomBytes(1 << 20), 1, 4},  // more than one output buffer's worth
      {jsonLikeText(5000000), 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    Collected collected;
    const Result result =
        compressToSink(collect, &collected, c.body.data(), c.body.size(), 3, c.workers);
    ASSERT_FALSE(result.failed) << result.errorMessage;
    // The reported value must be the sum over the pieces, not the size of the last one.
    EXPECT_EQ(result.value, collected.bytes.size());
    EXPECT_GE(collected.chunks, c.leastChunks);
    EXPECT_TRUE(decodedByZstd(folder, collected.bytes) == c.body);
  }
}

TEST(ZstdCompressToSink, ARefusingSinkAbortsTheCall) {
  const std::string body = randomBytes(1 << 20);
  // Refusing piece 0 aborts before anything is stored; refusing piece 2 aborts in the middle of a
  // frame. The second case needs at least three pieces, which is why the body is 1 MiB of random
  // bytes.
  for (const int refuseAt : {0, 2}) {
    SCOPED_TRACE(refuseAt);
    Collected collected;
    collected.refuseAt = refuseAt;
    const Result result = compressToSink(collect, &collected, body.data(), body.size(), 3, 1);
    EXPECT_TRUE(result.failed);
    EXPECT_STREQ(result.errorMessage, "Sink aborted");
    // The refused call is not counted, so equality means that exactly the pieces before it were
    // accepted.
    EXPECT_EQ(collected.chunks, refuseAt);
  }
  // A missing sink is treated like one that refuses: same flag, same message, and no call through
  // the null pointer.
  const Result noSink = compressToSink(nullptr, nullptr, body.data(), body.size(), 3, 1);
  EXPECT_TRUE(noSink.failed);
  EXPECT_STREQ(noSink.errorMessage, "Sink aborted");
}

TEST(ZstdDecompress, RoundTripsAndReportsZstdErrors) {
  const std::string body = jsonLikeText(300000);
  const std::string frame = compressed(body);
  // Exactly as long as the body, so this also shows that decoding needs no spare room in the
  // destination.
  std::string out(body.size(), '\0');
  Result result = decompress(out.data(), out.size(), frame.data(), frame.size());
  ASSERT_FALSE(result.failed) << result.errorMessage;
  EXPECT_EQ(result.value, body.size());
  EXPECT_TRUE(out == body);

  // One byte less than the content is already too small; no truncated success is reported.
  result = decompress(out.data(), body.size() - 1, frame.data(), frame.size());
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Destination buffer is too small");

  // The first byte belongs to the frame magic (0x28), so changing it makes the bytes no zstd frame
  // at all, which is a different error from damaged content.
  std::string damaged = frame;
  damaged[0] = 'x';
  result = decompress(out.data(), out.size(), damaged.data(), damaged.size());
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Unknown frame descriptor");

  // The fifth argument selects the overload that takes a context, here a null one. Frame and
  // destination are valid, so the missing context is the sole reason for the failure.
  result = decompress(nullptr, out.data(), out.size(), frame.data(), frame.size());
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Failed to allocate decompression context");
}

TEST(ZstdDecompress, AContextServesManyFrames) {
  DecompressionContext* context = nullptr;
  ASSERT_TRUE(createDecompressionContext(&context));
  ASSERT_NE(context, nullptr);
  // Long, then short: the 7-byte frame is decoded after the 100000-byte one, so state left in the
  // context by a larger frame would show.
  for (size_t size : {10, 100000, 7}) {
    const std::string body = jsonLikeText(size, size);
    const std::string frame = compressed(body);
    std::string out(size, '\0');
    const Result result = decompress(context, out.data(), out.size(), frame.data(), frame.size());
    ASSERT_FALSE(result.failed) << result.errorMessage;
    EXPECT_EQ(result.value, size);
    EXPECT_TRUE(out == body);
  }
  freeDecompressionContext(context);
  freeDecompressionContext(nullptr);
}

// Dictionaries trained by the zstd program from body-like samples: our
// frames decode with `zstd -D`, the program's with ours; a frame made with
// one dictionary is refused with another.
TEST(ZstdDictionary, TrainedDictionaryWorksBothWays) {
  test::TempFolder folder;
  // The arguments both trainings share; the sample paths are added below, the ID and the output
  // file in the lambda.
  std::vector<std::string> train = {"zstd", "-q", "--train", "--maxdict=4096"};
  for (int i = 0; i < 200; ++i) {
    const std::string path = folder.child("sample" + std::to_string(i));
    // The samples use second arguments 100 to 299, and the body tested below uses 7, so it
    // resembles the samples without being one of them.
    writeTextFile(path, jsonLikeText(400, static_cast<uint64_t>(i) + 100));
    train.push_back(path);
  }
  auto trained = [&](const std::string& name, int id) {
    // Works on a copy, so the second training does not inherit the ID and output file of the
    // first.
    std::vector<std::string> argv = train;
    argv.insert(argv.end(), {"--dictID=" + std::to_string(id), "-o", folder.child(name)});
    EXPECT_EQ(runProgram(argv).exitCode, 0);
    return readTextFile(folder.child(name));
  };
  const std::string dictionary = trained("dict", 1234);
  const std::string otherDictionary = trained("other", 5678);
  ASSERT_FALSE(dictionary.empty());
  ASSERT_FALSE(otherDictionary.empty());

  const std::string body = jsonLikeText(400, 7);
  std::string frame(compressBound(body.size()), '\0');
  Result result = compressWithDictionary(frame.data(), frame.size(), body.data(), body.size(),
                                         dictionary.data(), dictionary.size(), 3);
  ASSERT_FALSE(result.failed) << result.errorMessage;
  frame.resize(result.value);
  // The ID travels in the frame header. A decoder can therefore tell that a dictionary is the
  // wrong one before it decodes anything.
  EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), 1234u);
  EXPECT_TRUE(decodedByZstd(folder, frame, folder.child("dict")) == body);
  // The dictionary is what makes a small body small.
  EXPECT_LT(frame.size(), compressed(body).size());

  std::string out(body.size(), '\0');
  result = decompressWithDictionary(out.data(), out.size(), frame.data(), frame.size(),
                                    dictionary.data(), dictionary.size());
  ASSERT_FALSE(result.failed) << result.errorMessage;
  EXPECT_EQ(result.value, body.size());
  EXPECT_TRUE(out == body);

  // The frame names 1234 and this dictionary is 5678. Both were trained from the same samples, so
  // the ID is what must tell them apart.
  result = decompressWithDictionary(out.data(), out.size(), frame.data(), frame.size(),
                                    otherDictionary.data(), otherDictionary.size());
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Dictionary ID mismatch");

  // A dictionary that announces its entropy tables and then ends cannot be
  // built: failed, with no message.
  result = decompressWithDictionary(out.data(), out.size(), frame.data(), frame.size(),
                                    dictionary.data(), 12);
  EXPECT_TRUE(result.failed);
  // Callers have to test the failed flag: a null message alone does not mean success.
  EXPECT_EQ(result.errorMessage, nullptr);

  // A frame of the zstd program with the dictionary.
  const std::string input = folder.child("body");
  writeTextFile(input, body);
  ASSERT_EQ(
      runProgram({"zstd", "-q", "-D", folder.child("dict"), input, "-o", input + ".zst"}).exitCode,
      0);
  const std::string programFrame = readTextFile(input + ".zst");
  // The buffer may still hold the body from the earlier decoding; cleared, it can match only if
  // this call writes it.
  std::fill(out.begin(), out.end(), '\0');
  result = decompressWithDictionary(out.data(), out.size(), programFrame.data(),
                                    programFrame.size(), dictionary.data(), dictionary.size());
  ASSERT_FALSE(result.failed) << result.errorMessage;
  EXPECT_TRUE(out == body);
}

TEST(ZstdFrameSizes, DeclaredAndMissingSizes) {
  test::TempFolder folder;
  const std::string first = jsonLikeText(5000, 1);
  const std::string second = jsonLikeText(700, 2);
  // Frames placed one after the other are valid zstd input, and this pair separates the two
  // queries: the first frame declares 5000 bytes, both together 5700.
  const std::string both = compressed(first) + compressed(second);
  Result result = getFrameContentSize(both.data(), both.size());
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.value, first.size());
  result = getDecompressedSize(both.data(), both.size());
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.value, first.size() + second.size());

  // The zstd program can leave the size out of the frame header.
  const std::string input = folder.child("body");
  writeTextFile(input, first);
  ASSERT_EQ(runProgram({"zstd", "-q", "--no-content-size", input, "-o", input + ".zst"}).exitCode,
            0);
  const std::string unsized = readTextFile(input + ".zst");
  result = getFrameContentSize(unsized.data(), unsized.size());
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Invalid content size");
  // The failed result still carries zstd's marker in its value. ZSTD_CONTENTSIZE_UNKNOWN is the
  // largest 64-bit number, so a caller that skips the failed flag would take it for an enormous
  // size.
  EXPECT_EQ(result.value, ZSTD_CONTENTSIZE_UNKNOWN);
  result = getDecompressedSize(unsized.data(), unsized.size());
  EXPECT_TRUE(result.failed);
  EXPECT_STREQ(result.errorMessage, "Invalid content size");
  // Unlike the query for one frame, the sum over frames gives 0 on failure and passes no marker
  // on.
  EXPECT_EQ(result.value, 0u);

  const std::string garbage = "not a zstd frame";
  result = getFrameContentSize(garbage.data(), garbage.size());
  EXPECT_TRUE(result.failed);
  // Bytes that are no frame give another marker than a frame without a size, so the value can tell
  // the two failures apart.
  EXPECT_EQ(result.value, ZSTD_CONTENTSIZE_ERROR);
  result = getDecompressedSize(garbage.data(), garbage.size());
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.value, 0u);
}

TEST(ZstdFrameMagic, FourBytesMakeAFrameStart) {
  const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
  EXPECT_TRUE(isZstdFrame(magic, 4));
  EXPECT_TRUE(isZstdFrame(magic, 5));
  // The three bytes are a correct start, but too few to decide; the length is part of the test.
  EXPECT_FALSE(isZstdFrame(magic, 3));
  EXPECT_FALSE(isZstdFrame(magic, 0));
  // Differs from the magic in the last byte alone, so a comparison of fewer than four bytes would
  // fail here.
  const unsigned char wrong[] = {0x28, 0xB5, 0x2F, 0xFE};
  EXPECT_FALSE(isZstdFrame(wrong, 4));
  // A null pointer gives false even when the length claims four bytes.
  EXPECT_FALSE(isZstdFrame(nullptr, 4));
}

// zstd's contexts and buffers come from the memory layer: they are counted
// in the caller's category (zstd's own malloc would not be) and all given
// back when the call returns.
TEST(ZstdMemory, ContextsAllocateThroughTheMemoryLayer) {
  // Static, so a repeated run of the test in one process registers the category once.
  static const uint32_t category = Memory::registerCategory("test/zstd", 0);
  ASSERT_NE(category, 0u);
  // The buffers are made here, outside the counted calls, so what countOf sees comes from the
  // operation and not from the test.
  const std::string body = jsonLikeText(200000);
  std::string frame(compressBound(body.size()), '\0');
  std::string out(body.size(), '\0');
  // Plain text with no dictionary header: zstd accepts it as raw content, so no training is needed
  // here.
  const std::string dictionary = jsonLikeText(4000, 9);
  Collected collected;
  // Room for the whole frame in advance. If the string grew inside the sink, its own allocation
  // would be counted in the category and could hide that zstd's were missing.
  collected.bytes.reserve(frame.size());
  Memory::AllocationStats* stats = Memory::getCurrentAllocationStats();

  // Runs a call in the test's category and returns the number of heap allocations counted there.
  // The reset must come first, or counts of the previous call would be included. Live bytes must
  // return to their earlier value, which shows that the call gave back what it took.
  auto countOf = [&](auto&& call) {
    Memory::resetCategoryAllocationCount(category, Memory::kMemoryTypeHeap);
    const uint64_t liveBefore = stats->getLiveBytes();
    {
      // The inner block ends the category right after the call, so the checks and their messages
      // are not counted in it.
      Memory::CategoryScope scope(category);
      call();
    }
    EXPECT_EQ(stats->getLiveBytes(), liveBefore);
    return Memory::getCategoryAllocationCount(category, Memory::kMemoryTypeHeap);
  };

  // zstd left to itself allocates outside the memory layer.
  EXPECT_EQ(countOf([] { ZSTD_freeCCtx(ZSTD_createCCtx()); }), 0u);

  size_t frameSize = 0;
  EXPECT_GT(countOf([&] {
              const Result r = compress(frame.data(), frame.size(), body.data(), body.size(), 3, 1);
              // The size is kept because the next call decodes this frame. That call must run
              // before the dictionary compression further down overwrites the buffer.
              frameSize = r.value;
            }),
            0u);
  EXPECT_GT(countOf([&] { decompress(out.data(), out.size(), frame.data(), frameSize); }), 0u);
  EXPECT_GT(countOf([&] { compressToSink(collect, &collected, body.data(), body.size(), 3, 1); }),
            0u);
  size_t dictFrameSize = 0;
  EXPECT_GT(countOf([&] {
              dictFrameSize =
                  compressWithDictionary(frame.data(), frame.size(), body.data(), body.size(),
                                         dictionary.data(), dictionary.size(), 3)
                      .value;
            }),
            0u);
  EXPECT_GT(countOf([&] {
              decompressWithDictionary(out.data(), out.size(), frame.data(), dictFrameSize,
                                       dictionary.data(), dictionary.size());
            }),
            0u);
  EXPECT_TRUE(out == body);
  DecompressionContext* context = nullptr;
  // Creation and release share one counted call; apart, the live-byte check would fail on the
  // context still held.
  EXPECT_GT(countOf([&] {
              createDecompressionContext(&context);
              freeDecompressionContext(context);
            }),
            0u);
}

}  // namespace
}  // namespace ZVT::Zstd
