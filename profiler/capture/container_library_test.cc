#include "profiler/capture/container_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/lz4_library.h"

namespace QDMX {
namespace {

// What the library held when the program started, before any test could
// run the set-up: the values are constant-initialised, so reading them
// while the program's statics are made is safe.
const ContainerDefaults kDefaultsAtStart = GetContainerDefaults();
const LZ4FrameFunctions kTableAtStart = GetLZ4FrameFunctions();

TEST(ContainerLibraryTest, DefaultsAreZeroAndTheTableEmptyBeforeTheSetUp) {
  EXPECT_EQ(kDefaultsAtStart.producerId, 0u);
  EXPECT_EQ(kDefaultsAtStart.majorVersion, 0u);
  EXPECT_EQ(kDefaultsAtStart.minorVersion, 0u);
  EXPECT_EQ(kTableAtStart.headerCapacity, 0u);
  EXPECT_EQ(kTableAtStart.compressBound, nullptr);
  EXPECT_EQ(kTableAtStart.decompress, nullptr);
  EXPECT_EQ(kTableAtStart.isError, nullptr);
}

TEST(ContainerLibraryTest, TheSetUpInstallsTheDefaultsAndTheLZ4FramesOnce) {
  LibKZ::Initialize();
  const ContainerDefaults defaults = GetContainerDefaults();
  EXPECT_EQ(defaults.producerId, 0xC5A83F01030308u);
  EXPECT_EQ(defaults.majorVersion, 1u);
  EXPECT_EQ(defaults.minorVersion, 1u);
  const LZ4FrameFunctions& table = GetLZ4FrameFunctions();
  EXPECT_EQ(table.headerCapacity, 19u);
  EXPECT_EQ(table.headerCapacity, size_t{LZ4F_HEADER_SIZE_MAX});
  // The entries are the loaded liblz4's own.
  const ZVT::platform::Lz4Library* lz4 = ZVT::platform::getLz4Library();
  ASSERT_NE(lz4, nullptr) << ZVT::platform::getLz4LibraryError();
  EXPECT_EQ(table.compressBound, lz4->compressBound);
  EXPECT_EQ(table.createCompressionContext, lz4->createCompressionContext);
  EXPECT_EQ(table.freeCompressionContext, lz4->freeCompressionContext);
  EXPECT_EQ(table.compressBegin, lz4->compressBegin);
  EXPECT_EQ(table.compressUpdate, lz4->compressUpdate);
  EXPECT_EQ(table.compressEnd, lz4->compressEnd);
  EXPECT_EQ(table.createDecompressionContext, lz4->createDecompressionContext);
  EXPECT_EQ(table.freeDecompressionContext, lz4->freeDecompressionContext);
  EXPECT_EQ(table.decompress, lz4->decompress);
  EXPECT_EQ(table.isError, lz4->isError);
  // And they are liblz4's: a frame made through the table is one that the
  // library's own one-call decoder of this program reads back.
  const std::string text(3000, 'z');
  LZ4F_cctx* cctx = nullptr;
  ASSERT_FALSE(table.isError(table.createCompressionContext(&cctx, LZ4F_VERSION)));
  std::vector<char> frame(table.compressBound(text.size(), nullptr) + table.headerCapacity);
  size_t used = table.compressBegin(cctx, frame.data(), frame.size(), nullptr);
  used += table.compressUpdate(cctx, frame.data() + used, frame.size() - used, text.data(),
                               text.size(), nullptr);
  used += table.compressEnd(cctx, frame.data() + used, frame.size() - used, nullptr);
  table.freeCompressionContext(cctx);
  LZ4F_dctx* dctx = nullptr;
  ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
  std::string back(text.size(), '\0');
  size_t produced = back.size();
  size_t consumed = used;
  EXPECT_EQ(LZ4F_decompress(dctx, back.data(), &produced, frame.data(), &consumed, nullptr), 0u);
  LZ4F_freeDecompressionContext(dctx);
  EXPECT_EQ(produced, text.size());
  EXPECT_EQ(back, text);

  // A second call changes nothing, not even defaults set since.
  SetContainerDefaults(0xAB00000000000042, 7, 9);
  LibKZ::Initialize();
  const ContainerDefaults changed = GetContainerDefaults();
  EXPECT_EQ(changed.producerId, 0x42u);  // only the low 56 bits are kept
  EXPECT_EQ(changed.majorVersion, 7u);
  EXPECT_EQ(changed.minorVersion, 9u);
  SetContainerDefaults(kProducerId, kMajorFormatVersion, kMinorFormatVersion);
}

}  // namespace
}  // namespace QDMX
