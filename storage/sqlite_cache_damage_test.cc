// The SQLite store on damaged ground: a volume that fills, and a database
// file whose pages were overwritten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/flags/flags_loaded.h"
#include "platform/test_loop_image.h"
#include "platform/test_temp_folder.h"
#include "storage/sqlite_cache.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using ::testing::HasSubstr;

// A volume that fills refuses the store's writes; the store's last error
// says so in SQLite's words, not only a log line.
TEST(SqliteCacheOnAFullVolume, RefusedWriteSaysWhyInTheLastError) {
  Flag::setFlagsLoaded();
  test::TempFolder folder("zvt-sqlite-full");
  platform::testing::LoopImage image(folder.path(), {4 << 20, "full.img", "volume", "ext4"});
  if (!image.ok()) GTEST_SKIP() << "no small volume to fill: " << image.skipReason();
  SqliteCache cache(image.mountPoint() + "/cache.db", nullptr, {});
  ASSERT_TRUE(cache.isGood()) << cache.getLastError();
  EXPECT_EQ(cache.getLastError(), "");
  // Four times the volume's size, in bytes that do not compress.
  int stored = 0;
  for (; stored < 256; ++stored) {
    const std::string value = testutil::contentFor(uint64_t(stored), 65536);
    if (!cache.set(StorageKey("fill-" + std::to_string(stored), StorageCategory::HTTP),
                   value.data(), uint32_t(value.size())))
      break;
  }
  ASSERT_LT(stored, 256) << "the volume never filled";
  EXPECT_GT(stored, 0);
  EXPECT_THAT(cache.getLastError(), HasSubstr("database or disk is full"));
}

}  // namespace
}  // namespace ZVT::ZvtStorage
