/*
 * Checks the exported capture pages from several sides: the texts of small values, the compressed
 * block, the three page forms, and the way back from a page to its image. Images come from a byte
 * pattern, from the raw builder with hand-picked edge values, or from a recorded workload. Written
 * pages are gathered in a string and then read by the loader, by python3, by node and by a
 * headless browser, so the format is not judged by its own writer alone. The asset reader, the
 * page caches and the screenshot hook are process-wide state: the fixture resets the first two
 * around its tests, and the reader must be dropped before another can be installed. A compressed
 * page releases the image of its context, so whatever is still needed from that image has to be
 * copied beforehand.
 */
#include "profiler/export/viewer_page.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/data/base64_string.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/test_browser.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/raw_capture_reader.h"

ZVT_DECLARE_FFLAG(MicroprofilerHtmlV2Output)
ZVT_DECLARE_DFFLAG(DebugMicroprofilerJsLocal)
ZVT_DECLARE_FFLAG(DebugMicroprofilerJsLocalNoCache)

namespace {

using ZVT::platform::testing::readTextFile;
using ZVT::platform::testing::runProgram;
using ZVT::platform::testing::writeTextFile;

// The path is built from the source directory given at compile time, so the tests read the
// checked-in scripts whatever the working directory is.
std::string TestAsset(const std::string& name) {
  return readTextFile(std::string(ZVT_SOURCE_DIR) + "/profiler/export/testdata/" + name);
}

// The write callback of these tests: the handle is the std::string that collects the page. It
// appends by length, so pieces need no NUL and may contain zero bytes.
void Append(void* handle, size_t size, const char* data) {
  static_cast<std::string*>(handle)->append(data, size);
}

// Serves the tests' viewer and tools scripts, counting the reads; a test may
// replace either text or make a read fail.
struct AssetServer {
  std::string viewer = TestAsset("pelmeter.js");
  std::string tools = TestAsset("pelmeter.tools.js");
  // Makes the read of the tools script fail while the viewer script is still served, which is the
  // state where a viewer page can be written but no compressed one.
  bool failTools = false;
  // Counts failed reads too. It is a plain int, so the test with several threads depends on reads
  // not overlapping.
  int reads = 0;
};

// Holds the scripts the reader serves and keeps the process-wide reader and caches from leaking
// between tests. A reader left over would make the next InstallServer fail, because the first
// registration wins.
class ViewerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();  // the page flags are read only once settings are known
    MicroProfileResetViewerAssetsForTesting();
  }
  // The installed reader captures this fixture by pointer, so it has to be dropped before the
  // fixture is destroyed.
  void TearDown() override { MicroProfileResetViewerAssetsForTesting(); }

  // Can succeed once per reset. The reader looks at server_ at the time of the call, so a test may
  // change the texts or failTools after installing it; a text already cached does not change with
  // them.
  void InstallServer() {
    ASSERT_TRUE(MicroProfileSetAssetReader([this](const char* path, std::string& out) {
      // Counted before the path is looked at, so a refused read shows up in the totals as well: a
      // page that gets the viewer script but not the tools counts two.
      ++server_.reads;
      if (std::strcmp(path, kMicroProfileViewerAsset) == 0) {
        out = server_.viewer;
        return true;
      }
      if (std::strcmp(path, kMicroProfileViewerToolsAsset) == 0 && !server_.failTools) {
        out = server_.tools;
        return true;
      }
      return false;
    }));
  }

  AssetServer server_;
};

// An image shaped like a raw capture: header with magic, version, frame
// count and section sizes, then a data section that compresses the way real
// captures do (repeated records with some noise).
std::vector<uint8_t> SyntheticImage(uint32_t dataSize, uint32_t frames, uint32_t seed = 7) {
  // 208 is the offset at which the data starts. The vector is zero-filled, so bytes 0 to 3 are
  // zero, as the loader and the Python check rebuild them; other bytes would not survive the trip
  // through a page.
  std::vector<uint8_t> image(208 + dataSize);
  // The page carries bytes 4 to 7 in clear text, directly after the comment opening, so the magic
  // must be in place here.
  std::memcpy(image.data() + 4, "P3LM", 4);
  const uint32_t version = 5;
  std::memcpy(image.data() + 8, &version, 4);
  std::memcpy(image.data() + 124, &frames, 4);
  std::memcpy(image.data() + 200, &dataSize, 4);
  // The standard fixes the output of mt19937, so one seed gives the same image on each run;
  // different seeds give images that differ in their noise.
  std::mt19937 random(seed);
  // Eight of each forty bytes are random and the others repeat their position: i = 45 gives 45 %
  // 40 = 5 and is random, i = 50 gives the byte 10. A fifth of noise keeps the stream long while
  // the whole still shrinks.
  for (uint32_t i = 0; i < dataSize; ++i)
    image[208 + i] = static_cast<uint8_t>((i % 40 < 8) ? random() & 0xFF : i % 40);
  return image;
}

// Runs the in-memory form of the export and returns the page, which is empty when nothing was
// written. bytesAtRelease receives the length the page had when the release callback ran, and
// stays unchanged if that callback is not called.
std::string CompressedPage(const std::vector<uint8_t>& image, bool* written,
                           size_t* bytesAtRelease = nullptr) {
  std::string page;
  *written = MicroProfileDumpCompressedViewerPage(
      image.data(), image.size(),
      [&] {
        if (bytesAtRelease != nullptr) *bytesAtRelease = page.size();
      },
      &Append, &page);
  return page;
}

// What python3's base64, struct and zlib (nothing of ours) make of a page:
// whether the first comment gives `image` byte for byte, whether its first
// four bytes are zero, its length and the tools script's line count.
std::string PythonReadsPage(const ZVT::test::TempFolder& folder, const std::string& page,
                            const std::string& image) {
  // The paths are handed to the script as arguments, so the page and the expected image reach
  // Python as plain bytes in files.
  const std::string pagePath = folder.child("capture.html");
  const std::string rawPath = folder.child("capture.raw");
  EXPECT_TRUE(writeTextFile(pagePath, page));
  EXPECT_TRUE(writeTextFile(rawPath, image));
  // The first comment's text starts at byte 8, after "<!--P3LM". Its block is two little-endian
  // u32 values and the zlib stream, and the declared size covers the image without its first eight
  // bytes, which are rebuilt as four zeros and the magic. The separator "-->\n<!--" is itself
  // eight characters long, hence the + 8 to reach the tools text. validate=True makes the decoder
  // raise on a character outside the Base64 alphabet instead of skipping it.
  const std::string check =
      "import base64, struct, sys, zlib\n"
      "page = open(sys.argv[1], 'rb').read()\n"
      "raw = open(sys.argv[2], 'rb').read()\n"
      "first = page[8:page.index(b'-->')]\n"
      "block = base64.b64decode(first, validate=True)\n"
      "size, length = struct.unpack_from('<II', block)\n"
      "assert length == len(block) - 8, (length, len(block))\n"
      "rest = zlib.decompress(block[8:])\n"
      "assert len(rest) == size\n"
      "image = b'\\0\\0\\0\\0' + page[4:8] + rest\n"
      "second = page[page.index(b'-->\\n<!--') + 8:]\n"
      "second = second[:second.index(b'-->')]\n"
      "tblock = base64.b64decode(second, validate=True)\n"
      "tools = zlib.decompress(tblock[8:])\n"
      "assert struct.unpack_from('<I', tblock)[0] == len(tools)\n"
      "print(image == raw, image[:4] == b'\\0' * 4, len(image), tools.decode().count('\\n'))\n";
  const std::string script = folder.child("check.py");
  EXPECT_TRUE(writeTextFile(script, check));
  // A failed assert or an exception in the script ends it with a non-zero code and a traceback on
  // its error stream, which is why that text is attached to the check.
  const auto run = runProgram({"/usr/bin/python3", script, pagePath, rawPath}, "", 60000);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  return run.output;
}

TEST(ViewerPageTextTest, CounterTexts) {
  struct Case {
    int format;
    int64_t value;
    const char* text;
  };
  // Zero is "0" in any format, even an unknown one, while other values of an unknown format give
  // the empty text. INT64_MIN has no positive counterpart in int64_t, so its digits need unsigned
  // arithmetic. For bytes the unit changes at 1024: 1536 / 1024 gives 1.50kb, and INT64_MAX is
  // just under 8 * 2^60, which rounds to 8.00eb.
  const Case cases[] = {
      {0, 0, "0"},
      {1, 0, "0"},
      {7, 0, "0"},
      {0, 5, "5"},
      {0, -5, "-5"},
      {0, 999, "999"},
      {0, 1000, "1 000"},
      {0, 1234567, "1 234 567"},
      {0, -1234567, "-1 234 567"},
      {0, INT64_MAX, "9 223 372 036 854 775 807"},
      {0, INT64_MIN, "-9 223 372 036 854 775 808"},
      {1, 512, "512b"},
      {1, 1023, "1023b"},
      {1, 1024, "1.00kb"},
      {1, 1536, "1.50kb"},
      {1, 1048576, "1.00mb"},
      {1, int64_t{3} << 30, "3.00gb"},
      {1, int64_t{1} << 60, "1.00eb"},
      {1, INT64_MAX, "8.00eb"},
      {1, -1536, "-1.50kb"},
      {2, 1234, ""},
      {-1, 1234, ""},
  };
  for (const Case& c : cases) {
    char buffer[63];
    // The filler makes a forgotten NUL visible: the text would run on into the x characters and
    // fail the comparison.
    std::memset(buffer, 'x', sizeof buffer);
    const size_t length = MicroProfileFormatCounterText(c.format, c.value, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text) << c.format << " " << c.value;
    EXPECT_EQ(length, std::strlen(c.text)) << c.format << " " << c.value;
  }
  // The longest plain number and its NUL fit in 27 bytes.
  char tight[27];
  // 26 is the sign, 19 digits and six separating spaces.
  EXPECT_EQ(MicroProfileFormatCounterText(0, INT64_MIN, tight, sizeof tight), 26u);
  EXPECT_STREQ(tight, "-9 223 372 036 854 775 808");
  // The byte form is cut to the buffer size less two.
  char small[6];
  // Six bytes less two leave four characters, so "1.50kb" loses its unit. The length given back is
  // that of the cut text, not of the full one.
  EXPECT_EQ(MicroProfileFormatCounterText(1, 1536, small, sizeof small), 4u);
  EXPECT_STREQ(small, "1.50");
}

TEST(ViewerPageTextTest, HexValues) {
  struct Case {
    uint64_t value;
    bool bigInt;
    const char* text;
  };
  // 9 is the last value written as a digit and 10 the first in hex. The n suffix matters for large
  // values, since a plain JavaScript number holds integers exactly only up to 2^53.
  const Case cases[] = {
      {0, false, "0,"},
      {7, false, "7,"},
      {9, false, "9,"},
      {10, false, "0xa,"},
      {16, false, "0x10,"},
      {31, false, "0x1f,"},
      {31, true, "0x1fn,"},
      {3, true, "3n,"},
      {0x8000000000000000ull, false, "0x8000000000000000,"},
      {UINT64_MAX, false, "0xffffffffffffffff,"},
      {UINT64_MAX, true, "0xffffffffffffffffn,"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    // The lambda captures nothing; the vector travels through the handle, and each callback call
    // becomes one entry, so a value written in pieces would be noticed.
    MicroProfileWriteHexValue(
        [](void* handle, size_t size, const char* data) {
          static_cast<std::vector<std::string>*>(handle)->emplace_back(data, size);
        },
        &calls, c.value, c.bigInt);
    ASSERT_EQ(calls.size(), 1u) << c.text;  // one element, one call
    EXPECT_EQ(calls[0], c.text);
  }
  std::string text;
  MicroProfileWriteText(&Append, &text, "abc");
  // A null text writes nothing, so the collected string stays "abc".
  MicroProfileWriteText(&Append, &text, nullptr);
  EXPECT_EQ(text, "abc");
}

TEST(ViewerPageTextTest, CompressBlockRefusesWhatDoesNotShrink) {
  std::string block;
  // Even an empty source produces a zlib stream with a header and a checksum. The room allowed for
  // the stream is the source size, here 0, so the call fails.
  EXPECT_EQ(MicroProfileCompressBlock("", 0, block), -1);
  EXPECT_EQ(MicroProfileCompressBlock("ab", 2, block), -1);
  // Random bytes do not shrink, and the zlib header and checksum come on top, so the stream needs
  // more than the 4096 bytes allowed.
  std::vector<uint8_t> noise(4096);
  std::mt19937 random(3);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  EXPECT_EQ(MicroProfileCompressBlock(noise.data(), noise.size(), block), -1);

  const std::string text(10000, 'a');
  // The result is the used length, prefix included. The string itself keeps its full size, so a
  // caller must take this length and not block.size().
  const int64_t length = MicroProfileCompressBlock(text.data(), text.size(), block);
  ASSERT_GT(length, 8);
  EXPECT_EQ(block.size(), text.size() + 8);  // sized to the source; the prefix counts
  uint32_t size = 0;
  uint32_t stream = 0;
  std::memcpy(&size, block.data(), 4);
  std::memcpy(&stream, block.data() + 4, 4);
  EXPECT_EQ(size, text.size());
  // The second prefix field counts the zlib stream alone, eight bytes less than the returned
  // length.
  EXPECT_EQ(stream + 8, static_cast<uint64_t>(length));
  std::string back(text.size(), '\0');
  // uncompress takes the capacity of the destination here and replaces it by the number of bytes
  // it wrote.
  uLongf backLength = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backLength,
                       reinterpret_cast<const Bytef*>(block.data() + 8), stream),
            Z_OK);
  EXPECT_EQ(back, text);
}

// Follows one image of 300208 bytes through the writer and back by two independent ways: the
// Python script and the loader. The layout around the data is checked as text in between.
TEST_F(ViewerPageTest, CompressedPageCarriesTheImageForPythonAndTheLoader) {
  InstallServer();
  const std::vector<uint8_t> image = SyntheticImage(300000, 42);
  bool written = false;
  size_t atRelease = 0;
  const std::string page = CompressedPage(image, &written, &atRelease);
  ASSERT_TRUE(written);
  EXPECT_EQ(atRelease, 8u);  // released once the clear head is out
  EXPECT_EQ(page.substr(0, 8), "<!--P3LM");
  EXPECT_TRUE(MicroProfileIsViewerPage(page.data(), page.size()));
  const std::string tail = "</script></html>\n";
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  // The viewer script must appear unchanged and whole between the end of the tools comment and the
  // closing tags.
  EXPECT_NE(page.find("-->\n<!DOCTYPE html>\n<html><script>\n" + server_.viewer + "</script>"),
            std::string::npos);

  // Python's base64 and zlib, nothing of ours, give the image back.
  ZVT::test::TempFolder folder;
  // Expected output is the two comparisons, the image length and the number of newlines in the
  // tools script, which shows that the second comment carries that script.
  EXPECT_EQ(PythonReadsPage(folder, page, std::string(image.begin(), image.end())),
            "True True " + std::to_string(image.size()) + " " +
                std::to_string(std::count(server_.tools.begin(), server_.tools.end(), '\n')) +
                "\n");

  // The loader replaces its argument by the image, so it works on a copy of the page.
  std::string loaded = page;
  ASSERT_TRUE(MicroProfileLoadViewerPage(loaded));
  EXPECT_EQ(loaded, std::string(image.begin(), image.end()));
}

// Walks through the failures in the order the export meets them: no reader, unreadable tools,
// tools that do not shrink, an image that does not shrink. The read count after each step shows
// which texts were cached by then, so the steps depend on one another and cannot be reordered.
TEST_F(ViewerPageTest, CompressedPageNeedsBothAssets) {
  const std::vector<uint8_t> image = SyntheticImage(20000, 3);
  FLog::testing::LogCapture log;
  bool written = true;
  // No reader: no read, no message, nothing written.
  EXPECT_EQ(CompressedPage(image, &written), "");
  EXPECT_FALSE(written);
  EXPECT_FALSE(log.contains("microprofile js template"));

  InstallServer();
  // The second registration is refused. Had it replaced the first, the counts of server_ below
  // would stay at zero.
  EXPECT_FALSE(MicroProfileSetAssetReader([](const char*, std::string&) { return true; }));
  server_.failTools = true;
  EXPECT_EQ(CompressedPage(image, &written), "");
  EXPECT_FALSE(written);
  EXPECT_EQ(log.count("[FLog::Error] Error reading microprofile js template."), 1u);
  // One read for the viewer script, which succeeds and is cached, and one for the tools, which
  // fails.
  EXPECT_EQ(server_.reads, 2);

  // A tools text that does not shrink is refused; the viewer script stays
  // cached, so only the tools are read again.
  server_.failTools = false;
  // A single byte cannot shrink below its own size once zlib has added its header and checksum.
  server_.tools = "x";
  EXPECT_EQ(CompressedPage(image, &written), "");
  EXPECT_FALSE(written);
  EXPECT_EQ(log.count("[FLog::Error] Error compressing microprofile js template."), 1u);
  EXPECT_EQ(server_.reads, 3);

  // An image that does not compress is not written; its bytes are kept.
  server_.tools = TestAsset("pelmeter.tools.js");
  std::vector<uint8_t> noise = SyntheticImage(20000, 3);
  std::mt19937 random(5);
  // Starts at byte 8 to keep the magic: what fails is the compression of the rest, not the shape
  // of the header.
  for (size_t i = 8; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(random());
  bool released = false;
  std::string page;
  EXPECT_FALSE(MicroProfileDumpCompressedViewerPage(
      noise.data(), noise.size(), [&] { released = true; }, &Append, &page));
  // Without a release call the caller still owns an intact image and can go on to write another
  // page form from it.
  EXPECT_FALSE(released);
  EXPECT_EQ(page, "");
  EXPECT_EQ(log.count("[FLog::Error] Error compressing microprofile data."), 1u);
  EXPECT_EQ(server_.reads, 4);

  // Both texts cached now: later pages read nothing.
  EXPECT_NE(CompressedPage(image, &written), "");
  EXPECT_TRUE(written);
  EXPECT_NE(CompressedPage(image, &written), "");
  EXPECT_EQ(server_.reads, 4);
}

// With caching off, both scripts are read again for each page. With the local flag, the scripts
// are named as files instead of being written into the page.
TEST_F(ViewerPageTest, CompressedPageFlags) {
  InstallServer();
  const std::vector<uint8_t> image = SyntheticImage(20000, 3);
  bool written = false;
  {
    FLog::testing::ScopedFlag noCache(FFlag::DebugMicroprofilerJsLocalNoCache, true);
    for (int page = 1; page <= 3; ++page) {
      EXPECT_NE(CompressedPage(image, &written), "");
      // Two reads per page: 2, 4 and 6 after the three pages.
      EXPECT_EQ(server_.reads, 2 * page);
    }
  }
  FLog::testing::ScopedFlag local(DFFlag::DebugMicroprofilerJsLocal, true);
  const std::string page = CompressedPage(image, &written);
  ASSERT_TRUE(written);
  // The tools still travel in the second comment; both scripts are files.
  const size_t second = page.find("-->\n<!--");
  ASSERT_NE(second, std::string::npos);
  const size_t end = page.find("-->", second + 8);
  ASSERT_NE(end, std::string::npos);
  // The first 8 skips the separator "-->\n<!--". Sixteen Base64 characters stand for twelve bytes,
  // so a longer text holds more than the eight-byte prefix of the block.
  EXPECT_GT(end, second + 8 + 16);
  EXPECT_EQ(page.substr(end),
            "-->\n<!DOCTYPE html>\n<html><script src=\"pelmeter.tools.js\"></script>"
            "<script src=\"pelmeter.js\"></script></html>\n");
  EXPECT_EQ(page.find(server_.viewer), std::string::npos);
}

// Pages written on several threads at once while every page empties the
// caches: each thread's pages still carry its image and whole scripts, and
// each page read both assets.
TEST_F(ViewerPageTest, CompressedPagesOnSeveralThreads) {
  InstallServer();
  FLog::testing::ScopedFlag noCache(FFlag::DebugMicroprofilerJsLocalNoCache, true);
  constexpr int kThreads = 4;
  constexpr int kPages = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the shared
    // counters and the server are captured by reference.
    threads.emplace_back([&, t] {
      // A seed of its own gives each thread a different image, so data mixed up between two pages
      // would not compare equal.
      const std::vector<uint8_t> image = SyntheticImage(30000, 3, 100 + t);
      for (int i = 0; i < kPages; ++i) {
        bool written = false;
        std::string page = CompressedPage(image, &written);
        // Must be evaluated before the loader runs, since that replaces the page text by the
        // image.
        const bool whole = page.find(server_.viewer + "</script></html>\n") != std::string::npos;
        // The order of the conditions matters: the loader turns page into the image, and the
        // comparison after it looks at that result.
        if (written && whole && MicroProfileLoadViewerPage(page) &&
            page == std::string(image.begin(), image.end()))
          good.fetch_add(1);
      }
    });
  }
  // The counts are read after the join, when no thread can change them any more.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kPages);
  EXPECT_GE(server_.reads, 2 * kPages);  // fills are serialised; a fill may serve two pages
  // At most one pair of reads for each of the 80 pages, 160 in total; the lower bound above is 40.
  EXPECT_LE(server_.reads, 2 * kThreads * kPages);
}

// The hook receives a text but no handle, so its count has to live outside the test.
int gScreenshots = 0;
void CountScreenshot(const char*) { ++gScreenshots; }

// Which form MicroProfileDumpHtmlWithViewer writes, by reader, flags and
// what the reader serves; the screenshot hook follows every uncompressed
// page and never the compressed one.
TEST_F(ViewerPageTest, PageFormByReaderAndFlags) {
  // kToolsFail serves the viewer script alone. kAllFail still answers for the viewer script, but
  // with an empty text, which must count as having none.
  enum Reader { kNone, kToolsFail, kAllFail, kServes };
  struct Case {
    Reader reader;
    bool v2;
    bool local;
    const char* start;
    const char* contains;
  };
  const std::string legacy = "<!DOCTYPE HTML>\n<html>\n<head>";
  const std::string viewer = "<!DOCTYPE html>\n<html>\n<script>\nfunction InitDataImpl() {\n";
  // The compressed form needs both scripts and wins over the flags. Without it, the viewer page
  // needs the V2 flag and either a viewer script to embed or the local flag, which names the
  // script as a file and so works with no reader at all. What remains is the legacy page. The two
  // uncompressed heads differ in the case of their DOCTYPE, so the start of the page tells them
  // apart.
  const Case cases[] = {
      {kNone, false, false, legacy.c_str(), "</script>\n</body>\n</html>\n"},
      {kNone, true, false, legacy.c_str(), "</script>\n</body>\n</html>\n"},
      {kNone, true, true, viewer.c_str(), "}\n</script>\n<script src=\"pelmeter.js\"></script>\n"},
      {kToolsFail, false, false, legacy.c_str(), "</script>\n</body>\n</html>\n"},
      {kToolsFail, true, false, viewer.c_str(), "}\n</script>\n<script>\n// The tests' viewer"},
      {kToolsFail, true, true, viewer.c_str(), "<script src=\"pelmeter.js\"></script>"},
      {kAllFail, true, false, legacy.c_str(), "</script>\n</body>\n</html>\n"},
      {kServes, false, false, "<!--P3LM", "</script></html>\n"},
      {kServes, true, true, "<!--P3LM", "<script src=\"pelmeter.js\"></script></html>\n"},
  };
  MicroProfileSetScreenshotCallback(&CountScreenshot);
  for (const Case& c : cases) {
    // Needed for each case: it lets a new reader register and forgets scripts cached by the case
    // before.
    MicroProfileResetViewerAssetsForTesting();
    // Restores the script texts, one of which the kAllFail case empties.
    server_ = AssetServer();
    if (c.reader != kNone) InstallServer();
    server_.failTools = c.reader == kToolsFail || c.reader == kAllFail;
    if (c.reader == kAllFail) server_.viewer.clear();
    FLog::testing::ScopedFlag v2(FFlag::MicroprofilerHtmlV2Output, c.v2);
    FLog::testing::ScopedFlag local(DFFlag::DebugMicroprofilerJsLocal, c.local);
    // A fresh context per case, because the compressed page releases the image it was written
    // from.
    MicroProfileDumpContext context;
    MicroProfileDumpRaw(&context, 4, nullptr, 0);
    ASSERT_TRUE(context.finished);
    gScreenshots = 0;
    std::string page;
    MicroProfileDumpHtmlWithViewer(context, &Append, &page);
    const std::string what =
        std::to_string(c.reader) + " " + std::to_string(c.v2) + " " + std::to_string(c.local);
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(page.rfind(c.start, 0), 0u) << what << "\n" << page.substr(0, 200);
    EXPECT_NE(page.find(c.contains), std::string::npos) << what;
    const bool compressed = c.reader == kServes;
    EXPECT_EQ(gScreenshots, compressed ? 0 : 1) << what;
    // The plain-text marker summary belongs to the uncompressed forms, so its presence must be the
    // opposite of compressed.
    EXPECT_EQ(page.find("\n<!--\nMarker Per Group\n") != std::string::npos, !compressed) << what;
  }
  // Clears the hook so that pages written by later tests do not call it.
  MicroProfileSetScreenshotCallback(nullptr);
}

template <typename T>
void Put(MicroProfileDumpContext& context, const T& value) {
  // Appends the bytes of the value as they are. The callers name T explicitly because it fixes the
  // field width: a bare 0 would be an int even where the record has a 64-bit field.
  MicroProfileRawWrite(&context, &value, sizeof value);
}

template <typename T>
void SetHeader(MicroProfileDumpContext& context, uint32_t offset, T value) {
  // Overwrites a header field in place, at any time before the image is finished. T must have the
  // width of that field; a wider type would run into the next one.
  std::memcpy(context.header.get() + offset, &value, sizeof value);
}

// An image made with the builder: one group of two timers, one of them
// never called (minimum all ones), no threads, no frames, an aggregation
// window of no frames, and three counters: no limit, twice its limit, and
// half of it.
void EdgeImage(MicroProfileDumpContext& context) {
  using namespace ZVT::Profiler::Export;
  // 0.001 ms per tick agrees with 1000000 ticks per second, so in the expected texts 1000 ticks
  // read as 1.000000.
  SetHeader<float>(context, kRawMsPerCpuTick, 0.001f);
  SetHeader<float>(context, kRawMsPerGpuTick, 0.001f);
  SetHeader<uint64_t>(context, kRawCpuTicksPerSecond, 1000000);
  SetHeader<uint64_t>(context, kRawGpuTicksPerSecond, 1000000);
  // A negative string reference names no text.
  SetHeader<int32_t>(context, kRawHostText, -1);
  SetHeader<int32_t>(context, kRawPlatformText, -1);
  SetHeader<uint32_t>(context, kRawCategoryCount, 1);
  // The section start is the write position before its first record, so it has to be taken ahead
  // of the writes that follow; the other sections follow the same pattern.
  SetHeader<uint32_t>(context, kRawCategories, MicroProfileRawPosition(&context));
  MicroProfileRawPutString(&context, "default");
  MicroProfileRawAlign(&context, 8);
  SetHeader<uint32_t>(context, kRawGroupCount, 1);
  SetHeader<uint32_t>(context, kRawGroups, MicroProfileRawPosition(&context));
  Put<uint64_t>(context, 3000);  // total ticks: 3 ms
  Put<uint64_t>(context, 2000);  // max frame ticks
  Put<uint32_t>(context, 0);
  Put<int32_t>(context, MicroProfileRawInternString(&context, "Edge"));
  // The top byte is not part of the colour: the page shows this group as '#123456'.
  Put<uint32_t>(context, 0xAB123456u);
  Put<uint32_t>(context, 0);
  Put<uint32_t>(context, 2);
  Put<uint32_t>(context, 0);
  MicroProfileRawAlign(&context, 8);
  SetHeader<uint32_t>(context, kRawTimerCount, 2);
  SetHeader<uint32_t>(context, kRawTimers, MicroProfileRawPosition(&context));
  // UINT64_MAX is the minimum of a timer without a call and must appear as 0, not as a huge time.
  // The zero call count beside it tests the division for the average per call.
  const struct {
    uint64_t total, min, max;
    uint32_t calls;
    const char* name;
  } timers[] = {{3000, 500, 2000, 4, "Called"}, {0, UINT64_MAX, 0, 0, "Never"}};
  // The fields are written in record order. The two halves stand for the exclusive total and
  // maximum: 3000 / 2 = 1500 ticks becomes 1.500000 and 2000 / 2 = 1000 ticks becomes 1.000000 in
  // the page.
  for (uint32_t i = 0; i < 2; ++i) {
    Put<uint64_t>(context, 0);
    Put<uint64_t>(context, 0);
    Put<uint64_t>(context, timers[i].total);
    Put<uint64_t>(context, timers[i].min);
    Put<uint64_t>(context, timers[i].max);
    Put<uint64_t>(context, timers[i].total / 2);
    Put<uint64_t>(context, timers[i].max / 2);
    Put<uint32_t>(context, i);
    Put<uint32_t>(context, 0);
    Put<uint32_t>(context, 0x00FF8040u);
    Put<uint32_t>(context, timers[i].calls);
    Put<int32_t>(context, MicroProfileRawInternString(&context, timers[i].name));
    // A record takes seven 8-byte and five 4-byte fields, 76 bytes, and is padded to 80 so that
    // the next one starts aligned.
    MicroProfileRawAlign(&context, 8);
  }
  MicroProfileRawAlign(&context, 8);
  const uint32_t threads = MicroProfileRawPosition(&context);
  // Without records both sections can start at the same position. T is deduced from threads, a
  // uint32_t, which is the width of an offset field.
  for (const uint32_t offset : {kRawThreads, kRawThreadGroups}) SetHeader(context, offset, threads);
  MicroProfileRawAlign(&context, 8);
  SetHeader<uint32_t>(context, kRawCounterCount, 3);
  SetHeader<uint32_t>(context, kRawCounters, MicroProfileRawPosition(&context));
  const struct {
    int64_t value, limit;
    const char* name;
  } counters[] = {{5, 0, "nolimit"}, {200, 100, "over"}, {50, 100, "half"}};
  // A counter record has 57 bytes, four 8-byte fields, six 4-byte ones and a single byte, and the
  // alignment at the end brings it to 64.
  for (const auto& c : counters) {
    Put<int64_t>(context, c.value);
    Put<int64_t>(context, 0);
    Put<int64_t>(context, c.value);
    Put<int64_t>(context, c.limit);
    Put<int32_t>(context, -1);
    Put<int32_t>(context, -1);
    Put<int32_t>(context, -1);
    Put<uint32_t>(context, 0);
    Put<int32_t>(context, MicroProfileRawInternString(&context, c.name));
    Put<int32_t>(context, 0);
    Put<uint8_t>(context, 0);
    MicroProfileRawAlign(&context, 8);
  }
  // The remaining sections hold nothing, so they share one start behind the last counter.
  const uint32_t after = MicroProfileRawPosition(&context);
  for (const uint32_t offset :
       {kRawCounterHistory, kRawFrames, kRawKinds, kRawKindCounts, kRawTimes, kRawTimeCounts,
        kRawTimerIndexes, kRawTimerIndexCounts, kRawLabels, kRawLabelCounts, kRawDecoderStrings,
        kRawContextSwitches, kRawThreadInfos})
    SetHeader(context, offset, after);
  // Comes last, after the header fields and records are in place; string references can be looked
  // up only in a finished image.
  MicroProfileRawFinish(&context);
}

// Compares exact lines of the data script where a value is zero, absent or out of proportion. The
// image is opened with the raw reader first, so a mistake in the builder calls shows there and not
// as a wrong text.
TEST(ViewerPageDataTest, EdgeValuesOfTheDataScript) {
  MicroProfileDumpContext context;
  EdgeImage(context);
  ZVT::Profiler::Export::RawCaptureReader reader;
  ASSERT_TRUE(reader.open(context.image()));
  std::string page;
  MicroProfileWriteViewerPage(context.image(), false, &Append, &page);
  // The timer called four times has 3000 / 4 = 750 ticks per call, shown as 0.750000, and its
  // second colour is the first one halved per channel: ff to 7f, 80 to 40, 40 to 20. The counter
  // at 200 of 100 has its fraction capped at 1.0 and the inverse 100 / 200 = 0.5 beside it; the
  // one at 50 of 100 has 0.5 and 1.0.
  const char* const lines[] = {
      // Aggregation window of 0 frames: divided by 1.
      "GroupInfo[0] = MakeGroup(0, \"Edge\", 0, 2, 0, 3.000000, 3.000000, 2.000000, '#123456');\n",
      "TimerInfo[0] = MakeTimer(0, \"Called\", 0, '#ff8040','#7f4020', 3.000000, 2.000000, "
      "0.500000, 1.500000, 1.000000, 0.750000, 4, 3.000000,\n\t[],[],[]);\n",
      // Never called: minimum 0, divided by 1.
      "TimerInfo[1] = MakeTimer(1, \"Never\", 0, '#ff8040','#7f4020', 0.000000, 0.000000, "
      "0.000000, 0.000000, 0.000000, 0.000000, 0, 0.000000,\n",
      // No threads: the "[];" forms.
      "\nThreadNames = [];\n\n",
      "\nThreadIds = [];\n\n",
      "\nThreadGpu = [];\n\n",
      "\nThreadClobbered = Array();\n\n\nThreadClobbered = [];\n\n",
      "\nThreadGroupTimeArray = [\n];\nMetaNames = [];\n\n",
      // Counter fractions: no limit 0 and 1.0; twice the limit 1.0 and 0.5.
      "MakeCounter(0, -1, -1, -1, 0, 'nolimit', 5, 0, 5, '5', 0, '0', 0, 0.000000, 1.000000, "
      "[]),\n",
      "MakeCounter(1, -1, -1, -1, 0, 'over', 200, 0, 200, '200', 100, '100', 0, 1.000000, "
      "0.500000, []),\n",
      "MakeCounter(2, -1, -1, -1, 0, 'half', 50, 0, 50, '50', 100, '100', 0, 0.500000, 1.000000, "
      "[]),\n",
      "Frames = Array(0);\nExtensionList = [];\nEnabledFastFlags = [];\nCGlobalLabels = [\n];\n",
      "S = {};\n}\n</script>\n<script src=\"pelmeter.js\"></script>\n</html>\n\n<!--\nMarker Per "
      "Group\n       0:Edge\nMarker Per Timer\n       0:Called(Edge)\n       "
      "0:Never(Edge)\n\n-->\n",
  };
  for (const char* line : lines) EXPECT_NE(page.find(line), std::string::npos) << line << page;
}

TEST(ViewerPageDataTest, StringsAndExtensionsOfAFinishedImage) {
  MicroProfileDumpContext context;
  const int32_t text = MicroProfileRawInternString(&context, "hello");
  // Two blocks share one name and differ in version, payload and count, so a lookup that picks the
  // wrong one is seen in both results.
  for (const uint32_t version : {1u, 2u}) {
    MicroProfileRawBeginBlock(&context, "Block", version, 8);
    const uint64_t payload = 0x1122334455667788ull + version;
    MicroProfileRawWrite(&context, &payload, sizeof payload);
    MicroProfileRawSetBlockCount(&context, 10 * version);
    MicroProfileRawEndBlock(&context);
  }
  EXPECT_EQ(MicroProfileRawGetString(context, text), nullptr);  // not finished yet
  MicroProfileRawFinish(&context);
  EXPECT_STREQ(MicroProfileRawGetString(context, text), "hello");
  EXPECT_EQ(MicroProfileRawGetString(context, -1), nullptr);
  EXPECT_EQ(MicroProfileRawGetString(context, 1 << 20), nullptr);  // outside the strings
  struct Case {
    const char* name;
    uint32_t version;
    uint64_t payload;  // 0: no block
    uint32_t count;
  };
  // Version 0 gives the first block with the name. "Bloc" and "Blocks" show that the whole name is
  // compared, neither a prefix nor an extension of it.
  const Case cases[] = {
      {"Block", 0, 0x1122334455667789ull, 10},  // any version: the first
      {"Block", 1, 0x1122334455667789ull, 10},
      {"Block", 2, 0x112233445566778aull, 20},
      {"Block", 3, 0, 0},
      {"Bloc", 0, 0, 0},
      {"Blocks", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A value no block has: after a failed lookup it must still be there, since count is written
    // only when a block is found.
    uint32_t count = 12345;
    const uint8_t* found = MicroProfileRawFindExtension(context, c.name, c.version, &count);
    if (c.payload == 0) {
      EXPECT_EQ(found, nullptr) << c.name << c.version;
      EXPECT_EQ(count, 12345u);
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name << c.version;
    uint64_t payload = 0;
    std::memcpy(&payload, found, sizeof payload);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(count, c.count);
  }
}

// A page the loader must refuse, built from a block whose declared size,
// stream and Base64 the case chooses.
std::string PageOf(uint32_t declared, const std::string& stream, const char* magic = "P3LM") {
  std::string block(8, '\0');
  std::memcpy(block.data(), &declared, 4);
  // The length field is truthful in every case; a case lies through the declared size, the stream
  // or the magic.
  const uint32_t length = static_cast<uint32_t>(stream.size());
  std::memcpy(block.data() + 4, &length, 4);
  block += stream;
  std::string text;
  ZVT::base64EncodeToString(block.data(), block.size(), text);
  return std::string("<!--") + magic + text + "-->\n<!--x-->";
}

// compressBound gives the worst-case length, so compress2 has enough room; the string is then cut
// to the length actually used.
std::string Deflated(const std::string& data) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  out.resize(length);
  return out;
}

TEST(ViewerPageLoadTest, RefusesWhatIsNoPageOrLies) {
  const std::string body(5000, 'q');
  struct Case {
    const char* what;
    std::string buffer;
    bool loaded;
    bool untouched;
  };
  // The first eight bytes decide whether the buffer is touched at all: without "<!--P3LM" it stays
  // as it was, and after that a failure leaves it empty. "AAAA" decodes to three bytes, too few
  // for the block's prefix. A declared size one above or one below the 5000 bytes is refused
  // alike. Forty times 'q' has no valid zlib header, and ten bytes of a real stream lack its end.
  // A size of zero is legal and gives an image of eight bytes.
  const Case cases[] = {
      {"empty", "", false, true},
      {"short", "<!--P3L", false, true},
      {"other magic", PageOf(5000, Deflated(body), "P3LX"), false, true},
      {"no comment", "<!DOCTYPE html><html></html>", false, true},
      {"no end", "<!--P3LMAAAAAAAAAAAA", false, false},
      {"block short of eight bytes", "<!--P3LMAAAA-->", false, false},
      {"declared above 1 GiB", PageOf((1u << 30) + 1, Deflated(body)), false, false},
      {"declared 4 GiB less one", PageOf(UINT32_MAX, Deflated(body)), false, false},
      {"inflates to less", PageOf(5001, Deflated(body)), false, false},
      {"inflates to more", PageOf(4999, Deflated(body)), false, false},
      {"no zlib stream", PageOf(5000, body.substr(0, 40)), false, false},
      {"cut stream", PageOf(5000, Deflated(body).substr(0, 10)), false, false},
      {"exact", PageOf(5000, Deflated(body)), true, false},
      {"empty image", PageOf(0, Deflated("")), true, false},
  };
  for (const Case& c : cases) {
    std::string buffer = c.buffer;
    EXPECT_EQ(MicroProfileLoadViewerPage(buffer), c.loaded) << c.what;
    if (c.untouched) {
      EXPECT_EQ(buffer, c.buffer) << c.what;
    }
    if (c.loaded) {
      const std::string rest = std::strcmp(c.what, "exact") == 0 ? body : "";
      // A loaded image begins with four zero bytes and the magic, which are not part of the
      // compressed data, followed by the inflated bytes.
      EXPECT_EQ(buffer, std::string(4, '\0') + "P3LM" + rest) << c.what;
    } else if (!c.untouched) {
      EXPECT_EQ(buffer, "") << c.what;
    }
  }
}

// Lets the page's own scripts decode the image in a real browser and compares what they report
// about it.
TEST_F(ViewerPageTest, CompressedPageInBrowser) {
  if (!LibKZ::testing::BrowserAvailable()) GTEST_SKIP() << "no " << LibKZ::testing::kChromium;
  InstallServer();
  const std::vector<uint8_t> image = SyntheticImage(200000, 17);
  bool written = false;
  const std::string page = CompressedPage(image, &written);
  ASSERT_TRUE(written);
  ZVT::test::TempFolder folder;
  const std::string path = folder.child("capture.html");
  ASSERT_TRUE(writeTextFile(path, page));
  const auto browser = LibKZ::testing::DumpDom(path, folder.child("profile"));
  ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
  // The size is that of the whole image, 200208 bytes with its first eight. The frame count and
  // the version are the values SyntheticImage stored at bytes 124 and 8, so they are right only if
  // the decoded header is in its place.
  const std::string expected =
      "<div id=\"pelmeter\" data-script-error=\"&lt;none&gt;\" "
      "data-form=\"compressed\" data-magic=\"P3LM\" data-size=\"" +
      std::to_string(image.size()) +
      "\" data-frames=\"17\" data-version=\"5\" "
      "data-tools=\"pelmeter-tools-ran\" data-done=\"1\"></div>";
  EXPECT_NE(browser.dom.find(expected), std::string::npos) << browser.dom;
}

constexpr char kScriptLabel[] = "</script><b>x";
constexpr uint32_t kWorkloadFrames = 40;

// One thread records a nest of two timers with a label and a counter in
// each frame and flips after each, and runs `whileRegistered` after the
// last flip; the last frames' label is one that
// would end a script element if it were written unescaped (the frames
// still open at the dump are not captured, so the last three carry it).
void RecordWorkload(const std::function<void()>& whileRegistered) {
  using namespace ZVT::Profiler::Core;
  // Both timers belong to one group, so the mask bit taken from the outer token covers the inner
  // one too.
  const MicroProfileTimerToken outer = MicroProfileGetToken("ViewerProof", "Outer", -1, kCpu, 0);
  // The name holds both kinds of quote and a closing script tag, the characters that could end a
  // JavaScript string or the script element.
  const MicroProfileTimerToken inner =
      MicroProfileGetToken("ViewerProof", "In'ner\"</script>", -1, kCpu, 0);
  const int32_t counter = MicroProfileGetCounterToken("viewerproof/viewerframes");
  const uint64_t groupBit = tokenGroupMask(outer);
  MicroProfileGetState()->customGroupMask.fetch_or(groupBit);
  MicroProfileFlipBody();
  std::thread worker([&] {
    MicroProfileRegisterThread("ViewerWorker", kThreadLogMini);
    for (uint32_t frame = 0; frame < kWorkloadFrames; ++frame) {
      const int64_t at = static_cast<int64_t>(MicroProfileTick());
      MicroProfileEnter(outer, at);
      // With 40 frames this holds for 37, 38 and 39; the earlier frames carry a numbered label.
      if (frame + 3 >= kWorkloadFrames)  // the dump's last frames
        MicroProfileLabel(outer, kScriptLabel);
      else
        MicroProfileLabelFormat(outer, "frame %u", frame);
      // One, two or three inner calls, depending on the frame. Their times are made up relative to
      // at: for i = 2 the call runs from 500 to 600, inside the 1000 ticks of the outer one.
      for (int i = 0; i <= static_cast<int>(frame % 3); ++i) {
        MicroProfileEnter(inner, at + 100 + 200 * i);
        MicroProfileLeave(inner, at + 100 + 200 * i, at + 200 + 200 * i);
      }
      // The outer timer is left after the inner ones, which keeps the nest balanced before the
      // frame is flipped.
      MicroProfileLeave(outer, at, at + 1000);
      MicroProfileCounterAdd(counter, 1);
      MicroProfileFlipBody();
    }
    MicroProfileFlipBody();
    whileRegistered();  // a log's frames are captured only while it is registered
    MicroProfileUnregisterThread();
  });
  // The group stays enabled until the worker has recorded, dumped and unregistered; its bit is
  // cleared after that.
  worker.join();
  MicroProfileGetState()->customGroupMask.fetch_and(~groupBit);
}

// Gives the first value of the attribute in document order, still escaped as the dump shows it.
// The leading space keeps a name from matching the tail of a longer one, and the 3 added below
// counts that space, the equals sign and the quote.
std::string DomAttribute(const std::string& dom, const std::string& name) {
  const size_t at = dom.find(" " + name + "=\"");
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + name.size() + 3;
  return dom.substr(start, dom.find('"', start) - start);
}

// The texts of every element of `className` in the DOM, in order.
std::vector<std::string> Cells(const std::string& dom, const std::string& className) {
  // The texts are returned as they stand in the dump, with their entities. The opening tag must
  // match exactly, so a cell with further attributes is not found.
  std::vector<std::string> out;
  const std::string open = "<td class=\"" + className + "\">";
  for (size_t at = dom.find(open); at != std::string::npos; at = dom.find(open, at + 1)) {
    const size_t start = at + open.size();
    out.push_back(dom.substr(start, dom.find("</td>", start) - start));
  }
  return out;
}

// Takes one recorded image through the three page forms in turn. The data script runs in node
// against stub constructors and must give the values the raw reader finds; then the browser shows
// the viewer page, the legacy page and the compressed page. The compressed one comes last because
// it releases the image.
TEST_F(ViewerPageTest, ViewerPageDataScriptInNodeAndPagesInBrowser) {
  using namespace ZVT::Profiler::Export;
  MicroProfileDumpContext context;
  // The dump runs on the worker through the callback, while that thread is still registered.
  RecordWorkload([&] { MicroProfileDumpRaw(&context, kWorkloadFrames, nullptr, 0); });
  ASSERT_TRUE(context.finished);
  // A copy, kept to compare with the image loaded from the compressed page after the context has
  // given up its own.
  const std::string image(reinterpret_cast<const char*>(context.data()), context.size());
  RawCaptureReader raw;
  ASSERT_TRUE(raw.open(context.image()));
  ASSERT_GT(raw.frameCount(), 0u);
  ASSERT_GT(raw.timerCount(), 0u);

  InstallServer();
  std::string page;
  MicroProfileWriteViewerPage(context.image(), false, &Append, &page);
  const std::string head = "<!DOCTYPE html>\n<html>\n<script>\nfunction InitDataImpl() {\n";
  ASSERT_EQ(page.substr(0, head.size()), head);
  EXPECT_EQ(head.size(), 58u);
  const size_t dataEnd = page.find("S = {};\n}\n</script>\n<script>\n");
  ASSERT_NE(dataEnd, std::string::npos);
  // No text closed the script early: the data script holds no '<'.
  EXPECT_EQ(page.substr(head.size(), dataEnd - head.size()).find('<'), std::string::npos);
  EXPECT_NE(page.find("</script>\n</html>\n\n<!--\nMarker Per Group\n"), std::string::npos);

  // node runs the data script with stub constructors of its own.
  ZVT::test::TempFolder folder;
  const std::string data = folder.child("data.js");
  // The 8 keeps the final "S = {};" and its newline but drops the brace after it. The function
  // head is cut off as well, so what is left is a list of plain statements.
  ASSERT_TRUE(writeTextFile(data, page.substr(head.size(), dataEnd + 8 - head.size())));
  // The stubs pick arguments by position, so they also pin the argument order: for a timer 5 is
  // the average, 11 the calls and 12 the total. The indirect eval runs the data in the global
  // scope, where the names it assigns can be read afterwards.
  const std::string stub =
      "const fs = require('fs');\n"
      "const S = {};\n"
      "globalThis.S = S;\n"
      "globalThis.MakeGroup = (...a) => ({name: a[1], numtimers: a[3]});\n"
      "globalThis.MakeTimer = (...a) => ({name: a[1], group: a[2], average: a[5], max: a[6],\n"
      "  calls: a[11], total: a[12]});\n"
      "globalThis.MakeTimes = (scale, ts) => ts;\n"
      "globalThis.MakeTimesType = (scale, tt, ts) => ts;\n"
      "globalThis.MakeTimesExtra = (scale, extra, tt, ts) => ts;\n"
      "globalThis.MakeFrame = (...a) => ({tt: a[6], ti: a[7], tl: a[8], start: a[1]});\n"
      "globalThis.MakeCounter = (...a) => ({name: a[5], value: a[6], text: a[9]});\n"
      "(0, eval)(fs.readFileSync(process.argv[2], 'utf8'));\n"
      "const out = [];\n"
      "out.push('frames ' + Frames.length);\n"
      "out.push('threads ' + ThreadNames.join('|'));\n"
      "for (const t of TimerInfo) out.push('timer ' + t.name + ' ' + t.calls + ' ' +\n"
      "  t.average.toFixed(6));\n"
      "const last = Frames[Frames.length - 1];\n"
      "out.push('labels ' + JSON.stringify(last.tl));\n"
      "let entries = 0; for (const f of Frames) for (const k of f.tt) entries += k.length;\n"
      "out.push('entries ' + entries);\n"
      "for (const c of CounterInfo) out.push('counter ' + c.name + ' ' + c.value + ' ' + c.text);\n"
      "console.log(out.join('\\n'));\n";
  const std::string stubPath = folder.child("stub.js");
  ASSERT_TRUE(writeTextFile(stubPath, stub));
  const auto node = runProgram({"/usr/bin/node", stubPath, data}, "", 60000);
  ASSERT_EQ(node.exitCode, 0) << node.errors;

  // The same values straight from the image.
  const uint64_t rate = raw.u64(kRawCpuTicksPerSecond);
  // An aggregation window of no frames counts as one, as in the page, which avoids a division by
  // zero.
  const uint64_t F = std::max<uint64_t>(raw.u32(kRawAggregateFrames), 1);
  std::string expected = "frames " + std::to_string(raw.frameCount()) + "\nthreads ";
  for (uint32_t t = 0; t < raw.threadCount(); ++t)
    expected += std::string(t ? "|" : "") +
                (raw.string(raw.thread(t).name) ? raw.string(raw.thread(t).name) : "");
  std::vector<double> averages;
  for (uint32_t i = 0; i < raw.timerCount(); ++i) {
    const RawTimerRecord t = raw.timer(i);
    // The total is divided by the frames as an integer before it becomes a time: 3000 ticks over 7
    // frames count as 428, not 428.57. The page does the same, so the order must be kept.
    const double average = static_cast<double>(t.totalTicks / F) * 1000.0 / rate;
    averages.push_back(average);
    // The page's figures are single precision ("%f" of a float): a double
    // average can round the other way at the sixth decimal, so the text
    // is made from the same float the page holds.
    const float shownAverage =
        static_cast<float>(t.totalTicks / F) * (1000.0f / static_cast<float>(rate));
    char line[512];
    // A timer without a name (a user token's) has the empty text.
    const char* name = raw.string(t.name) != nullptr ? raw.string(t.name) : "";
    std::snprintf(line, sizeof line, "\ntimer %s %u %.6f", name, t.calls,
                  static_cast<double>(shownAverage));
    expected += line;
  }
  // Compares the beginning of the output, up to the last timer. Labels, entries and counters
  // follow it and are searched for below.
  EXPECT_EQ(node.output.substr(0, expected.size()), expected) << node.output;
  // JSON.stringify shows the label with its original characters, so the escaping in the page is
  // undone when the script is read.
  EXPECT_NE(node.output.find("\"</script><b>x\""), std::string::npos) << node.output;
  // The entries of the frames in the page must add up to the log entries of the image, so none is
  // lost or written twice.
  EXPECT_NE(node.output.find("entries " + std::to_string(raw.kinds().size())), std::string::npos)
      << node.output;
  EXPECT_NE(node.output.find("counter viewerframes "), std::string::npos) << node.output;

  // Skipping here keeps the node checks above but leaves out the legacy and compressed pages
  // below.
  if (!LibKZ::testing::BrowserAvailable()) GTEST_SKIP() << "no " << LibKZ::testing::kChromium;
  const std::string path = folder.child("viewer.html");
  ASSERT_TRUE(writeTextFile(path, page));
  const auto browser = LibKZ::testing::DumpDom(path, folder.child("profile"));
  ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
  EXPECT_EQ(DomAttribute(browser.dom, "data-script-error"), "&lt;none&gt;") << browser.dom;
  EXPECT_EQ(DomAttribute(browser.dom, "data-form"), "viewer");
  EXPECT_EQ(DomAttribute(browser.dom, "data-frames"), std::to_string(raw.frameCount()));
  EXPECT_EQ(browser.dom.find("<b>"), std::string::npos);
  // The label must appear as text in the list; as markup it would have created the bold element
  // excluded above.
  EXPECT_NE(browser.dom.find("<li>&lt;/script&gt;&lt;b&gt;x</li>"), std::string::npos)
      << browser.dom;
  const std::vector<std::string> names = Cells(browser.dom, "name");
  const std::vector<std::string> calls = Cells(browser.dom, "calls");
  const std::vector<std::string> shown = Cells(browser.dom, "average");
  // The table lists the groups first and the timers after them, so timer i is found in row
  // groupCount + i.
  ASSERT_EQ(names.size(), raw.groupCount() + raw.timerCount());
  for (uint32_t i = 0; i < raw.timerCount(); ++i) {
    const size_t row = raw.groupCount() + i;
    EXPECT_EQ(calls[row], std::to_string(raw.timer(i).calls)) << names[row];
    EXPECT_NEAR(std::stod(shown[row]), averages[i], 0.01) << names[row];
  }

  // Without a viewer script the page takes the legacy form: the legacy
  // page's own head and viewer around the same data as globals.
  MicroProfileResetViewerAssetsForTesting();
  std::string legacy;
  {
    FLog::testing::ScopedFlag v2(FFlag::MicroprofilerHtmlV2Output, true);
    MicroProfileDumpHtmlWithViewer(context, &Append, &legacy);
  }
  ASSERT_NE(context.data(), nullptr);  // kept: no compressed page was written
  EXPECT_EQ(legacy.rfind("<!DOCTYPE HTML>\n<html>\n<head>", 0), 0u);
  EXPECT_NE(legacy.find("var S = {};\nvar DumpHost = '';\n"), std::string::npos);
  const std::string legacyPath = folder.child("legacy.html");
  ASSERT_TRUE(writeTextFile(legacyPath, legacy));
  const auto old = LibKZ::testing::DumpDom(legacyPath, folder.child("profile3"));
  ASSERT_TRUE(old.ok) << old.exitCode << "\n" << old.errors;
  EXPECT_EQ(old.dom.find("script-error\">"), std::string::npos) << old.dom;
  EXPECT_EQ(old.dom.find("<b>"), std::string::npos);
  EXPECT_NE(old.dom.find("&lt;/script&gt;&lt;b&gt;x</li>"), std::string::npos) << old.dom;
  EXPECT_EQ(DomAttribute(old.dom, "data-frames"), std::to_string(raw.frameCount()));
  size_t rows = 0;
  for (size_t at = old.dom.find("<tr class=\"timer\""); at != std::string::npos;
       at = old.dom.find("<tr class=\"timer\"", at + 1)) {
    ++rows;
  }
  size_t grouped = 0;  // the legacy viewer lists the timers of the image's groups
  // The comparison adds 0 or 1, so a timer whose group index lies outside the image's groups is
  // left out of the expected rows.
  for (uint32_t i = 0; i < raw.timerCount(); ++i)
    grouped += raw.timer(i).groupIndex < raw.groupCount();
  EXPECT_EQ(rows, grouped);
  // The reset above removed the reader, so it is installed again for the compressed page.
  InstallServer();

  // The compressed page of the same image: the browser rebuilds it.
  const uint32_t frames = raw.frameCount();
  // The frame count is saved just before, because raw reads from the context's image and that is
  // gone after the next call.
  std::string compressed;
  MicroProfileDumpHtmlWithViewer(context, &Append, &compressed);  // `raw` reads it no more
  EXPECT_EQ(context.data(), nullptr);                             // released on the way
  std::string back = compressed;
  ASSERT_TRUE(MicroProfileLoadViewerPage(back));
  // Compared with the copy made at the start: the page must give back the recorded image byte for
  // byte.
  EXPECT_EQ(back, image);
  EXPECT_EQ(PythonReadsPage(folder, compressed, image),
            "True True " + std::to_string(image.size()) + " " +
                std::to_string(std::count(server_.tools.begin(), server_.tools.end(), '\n')) +
                "\n");
  const std::string compressedPath = folder.child("compressed.html");
  ASSERT_TRUE(writeTextFile(compressedPath, compressed));
  const auto second = LibKZ::testing::DumpDom(compressedPath, folder.child("profile2"));
  ASSERT_TRUE(second.ok) << second.exitCode << "\n" << second.errors;
  EXPECT_EQ(DomAttribute(second.dom, "data-script-error"), "&lt;none&gt;") << second.dom;
  EXPECT_EQ(DomAttribute(second.dom, "data-magic"), "P3LM");
  EXPECT_EQ(DomAttribute(second.dom, "data-size"), std::to_string(image.size()));
  EXPECT_EQ(DomAttribute(second.dom, "data-frames"), std::to_string(frames));
  EXPECT_EQ(DomAttribute(second.dom, "data-tools"), "pelmeter-tools-ran");
}

}  // namespace
