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

}  // namespace
}  // namespace QDMX
