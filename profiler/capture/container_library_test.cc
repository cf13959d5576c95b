#include "profiler/capture/container_library.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(table.compressBound, &LZ4F_compressBound);
  EXPECT_EQ(table.createCompressionContext, &LZ4F_createCompressionContext);
  EXPECT_EQ(table.freeCompressionContext, &LZ4F_freeCompressionContext);
  EXPECT_EQ(table.compressBegin, &LZ4F_compressBegin);
  EXPECT_EQ(table.compressUpdate, &LZ4F_compressUpdate);
  EXPECT_EQ(table.compressEnd, &LZ4F_compressEnd);
  EXPECT_EQ(table.createDecompressionContext, &LZ4F_createDecompressionContext);
  EXPECT_EQ(table.freeDecompressionContext, &LZ4F_freeDecompressionContext);
  EXPECT_EQ(table.decompress, &LZ4F_decompress);
  EXPECT_EQ(table.isError, &LZ4F_isError);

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
