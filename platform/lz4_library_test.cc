// liblz4 is loaded on first use only, and its table makes and reads back a
// real LZ4 frame.
#include "platform/lz4_library.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ZVT::platform {
namespace {

// Searches the kernel's own list of mappings, so the answer does not depend on what the loader
// says about itself.
bool liblz4Mapped() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("liblz4") != std::string::npos;
}

TEST(Lz4LibraryDeathTest, FreshProcessMapsItOnlyOnFirstUse) {
  // The threadsafe style runs the test binary afresh for the child, so a load made by another test
  // in this process cannot spoil the "not loaded yet" check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !isLz4LibraryLoaded() && !liblz4Mapped();
        const Lz4Library* lz4 = getLz4Library();
        ok = ok && lz4 != nullptr && getLz4LibraryError().empty();
        ok = ok && isLz4LibraryLoaded() && liblz4Mapped() && getLz4Library() == lz4;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Lz4Library, AFrameMadeThroughTheTableDecodesToItsBytes) {
  const Lz4Library* lz4 = getLz4Library();
  ASSERT_NE(lz4, nullptr) << getLz4LibraryError();
  std::string text;
  // The numbers cycle through 0 to 36, 323 bytes a cycle: 54 cycles and two more entries make
  // 17458 bytes, so the frame must stay below 4364.
  for (int i = 0; i < 2000; ++i) text += "frame " + std::to_string(i % 37) + ";";

  LZ4F_cctx* cctx = nullptr;
  ASSERT_FALSE(lz4->isError(lz4->createCompressionContext(&cctx, LZ4F_VERSION)));
  // compressBound leaves out the frame header that compressBegin writes, hence the extra room.
  std::vector<char> frame(lz4->compressBound(text.size(), nullptr) + LZ4F_HEADER_SIZE_MAX);
  size_t used = lz4->compressBegin(cctx, frame.data(), frame.size(), nullptr);
  ASSERT_FALSE(lz4->isError(used));
  size_t n = lz4->compressUpdate(cctx, frame.data() + used, frame.size() - used, text.data(),
                                 text.size(), nullptr);
  ASSERT_FALSE(lz4->isError(n));
  used += n;
  // compressUpdate may hold input back in the context; compressEnd flushes it and closes the
  // frame, so its bytes count too.
  n = lz4->compressEnd(cctx, frame.data() + used, frame.size() - used, nullptr);
  ASSERT_FALSE(lz4->isError(n));
  used += n;
  lz4->freeCompressionContext(cctx);
  EXPECT_LT(used, text.size() / 4) << "repetitive text compresses";

  LZ4F_dctx* dctx = nullptr;
  ASSERT_FALSE(lz4->isError(lz4->createDecompressionContext(&dctx, LZ4F_VERSION)));
  std::string back(text.size() + 16, '\0');
  // Both sizes go in as limits and come back as the bytes written and read. The 16 spare bytes let
  // output that is too long show up as a mismatch.
  size_t produced = back.size();
  size_t consumed = used;
  const size_t hint =
      lz4->decompress(dctx, back.data(), &produced, frame.data(), &consumed, nullptr);
  lz4->freeDecompressionContext(dctx);
  // A hint of zero means the frame is fully decoded; a positive one would mean that more input is
  // expected.
  EXPECT_EQ(hint, 0u) << "the frame ends where its bytes end";
  EXPECT_EQ(consumed, used);
  back.resize(produced);
  EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace ZVT::platform
