#include "net/http/request/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/runtime/allocation_stats.h"
#include "net/http/request/bodies_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Http {
namespace {

using platform::testing::runProgram;

using Http::testing::jsonLikeText;
using Http::testing::randomBytes;
using platform::testing::readTextFile;
using platform::testing::writeTextFile;

// Sets the window flag (with the flags loaded) for the scope.
class ScopedWindowFlag {
 public:
  explicit ScopedWindowFlag(bool on) : saved_(FFlag::HttpGzipSizeWindowToBody.word) {
    Flag::setFlagsLoaded();
    FFlag::HttpGzipSizeWindowToBody.word = on ? 1 : 0;
  }
  ~ScopedWindowFlag() { FFlag::HttpGzipSizeWindowToBody.word = saved_; }
  ScopedWindowFlag(const ScopedWindowFlag&) = delete;
  ScopedWindowFlag& operator=(const ScopedWindowFlag&) = delete;

 private:
  decltype(FFlag::HttpGzipSizeWindowToBody.word) saved_;
};

struct BodyCase {
  const char* name;
  std::string body;
};

std::vector<BodyCase> bodyCases() {
  return {
      {"empty", ""},
      {"json64", jsonLikeText(64)},
      {"json65", jsonLikeText(65)},
      {"json1KiB", jsonLikeText(1024)},
      {"json1MiB", jsonLikeText(1 << 20)},
      {"random64", randomBytes(64)},
      {"random1KiB", randomBytes(1024)},
      // Output far beyond the first guess: the growth path, many times.
      {"random1MiB", randomBytes(1 << 20)},
      {"window250", jsonLikeText(250)},
      {"window251", jsonLikeText(251)},
      {"window16122", randomBytes(16122)},
      {"window16123", randomBytes(16123)},
  };
}

// Every body, with the window flag off and on, is a gzip stream that the
// gzip program decodes back to the body, with 255 in the header's
// operating-system byte.
TEST(GzipCompress, OutputDecodesWithGzipAndMarksTheSystemUnknown) {
  test::TempFolder folder;
  for (const bool windowFlag : {false, true}) {
    ScopedWindowFlag flag(windowFlag);
    for (const BodyCase& c : bodyCases()) {
      SCOPED_TRACE(std::string(c.name) + (windowFlag ? " sized window" : " full window"));
      std::string out = "left over";
      ASSERT_EQ(gzipCompress(c.body.data(), c.body.size(), out), 0);
      ASSERT_GE(out.size(), 18u);
      EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1Fu);
      EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8Bu);
      EXPECT_EQ(static_cast<unsigned char>(out[9]), 255u);
      const std::string path = folder.child(std::string(c.name) + ".gz");
      writeTextFile(path, out);
      const auto decoded = runProgram({"gzip", "-dc", path});
      ASSERT_EQ(decoded.exitCode, 0);
      EXPECT_TRUE(decoded.output == c.body) << "decoded " << decoded.output.size() << " bytes";
    }
  }
}

TEST(GzipCompress, CompressibleBodiesShrinkRandomOnesDoNot) {
  const std::string text = jsonLikeText(64 * 1024);
  std::string out;
  ASSERT_EQ(gzipCompress(text.data(), text.size(), out), 0);
  EXPECT_LT(out.size(), text.size() / 3);
  const std::string noise = randomBytes(4096);
  ASSERT_EQ(gzipCompress(noise.data(), noise.size(), out), 0);
  EXPECT_GT(out.size(), noise.size());
}

// The body may be the output string's own bytes (a body compressed in place).
TEST(GzipCompress, BytesInsideTheOutputAreReadBeforeItIsReplaced) {
  const std::string original = jsonLikeText(100000);
  std::string body = original;
  ASSERT_EQ(gzipCompress(body.data(), body.size(), body), 0);
  ASSERT_LT(body.size(), original.size());
  z_stream stream{};
  ASSERT_EQ(inflateInit2(&stream, 31), Z_OK);
  std::string decoded(original.size() + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(decoded.data());
  stream.avail_out = static_cast<uInt>(decoded.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  decoded.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_TRUE(decoded == original);
}

TEST(GzipWindow, SizedToTheBodyOnlyWithTheFlag) {
  struct Case {
    size_t length;
    int sized;
  };
  const Case cases[] = {{0, 25},    {250, 25},  {251, 26},   {762, 26},   {763, 27},
                        {7930, 29}, {7931, 30}, {16122, 30}, {16123, 31}, {1 << 20, 31}};
  if (!Flag::areFlagsLoaded()) {
    // Before the flags are known the flag's value does not count.
    FFlag::HttpGzipSizeWindowToBody.word = 1;
    for (const Case& c : cases) EXPECT_EQ(gzipWindowBits(c.length), 31) << c.length;
    FFlag::HttpGzipSizeWindowToBody.word = 0;
  }
  {
    ScopedWindowFlag flag(false);
    for (const Case& c : cases) EXPECT_EQ(gzipWindowBits(c.length), 31) << c.length;
  }
  ScopedWindowFlag flag(true);
  for (const Case& c : cases) EXPECT_EQ(gzipWindowBits(c.length), c.sized) << c.length;
}

// What deflate was really given: its window and its match history take
// 2 * 2^w bytes each, allocated through the memory layer. The same body
// with and without the flag differs only in those two blocks, so the
// thread's allocated bytes differ by 4 * (2^15 - 2^w), and not at all when
// the sized window is the full one. The output is the same either way: a
// window that covers the body loses nothing.
TEST(GzipWindow, DeflateGetsTheSizedWindow) {
  auto allocatedFor = [](const std::string& body, bool sized, std::string& out) {
    ScopedWindowFlag flag(sized);
    Memory::AllocationStats* stats = Memory::getCurrentAllocationStats();
    const uint64_t before = stats->getAllocatedBytes();
    EXPECT_EQ(gzipCompress(body.data(), body.size(), out), 0);
    return stats->getAllocatedBytes() - before;
  };
  struct Case {
    size_t length;
    int windowLog;
  };
  const Case cases[] = {{250, 9}, {251, 10}, {16122, 14}, {16123, 15}};
  std::vector<uint64_t> saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string body = jsonLikeText(c.length);
    std::string full;
    std::string sized;
    allocatedFor(body, false, full);  // first use of the thread's records
    const uint64_t fullBytes = allocatedFor(body, false, full);
    const uint64_t sizedBytes = allocatedFor(body, true, sized);
    ASSERT_GE(fullBytes, sizedBytes);
    const uint64_t expected = 4 * ((uint64_t{1} << 15) - (uint64_t{1} << c.windowLog));
    const uint64_t difference = fullBytes - sizedBytes;
    // The allocator may round blocks up a little; never by a whole step.
    EXPECT_GE(difference, expected) << difference;
    EXPECT_LE(difference, expected + expected / 16 + 256) << difference;
    saved.push_back(difference);
    EXPECT_TRUE(sized == full);
  }
  EXPECT_GT(saved[0], saved[1]);
  EXPECT_GT(saved[1], saved[2]);
  EXPECT_EQ(saved[3], 0u);
}

}  // namespace
}  // namespace ZVT::Http
