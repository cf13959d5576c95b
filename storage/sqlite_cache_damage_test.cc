// The SQLite store on damaged ground: a volume that fills, and a database
// file whose pages were overwritten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "base/flags/flags_loaded.h"
#include "platform/process/child_test_util.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/database.h"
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

constexpr int kDamagedRows = 2000;

StorageKey damagedKey(int i) {
  return StorageKey("row-" + std::to_string(i), StorageCategory::HTTP);
}

// A store of rows enough for its table to have interior pages, closed.
void writeRows(const std::string& db) {
  SqliteCache cache(db, nullptr, {});
  ASSERT_TRUE(cache.isGood()) << cache.getLastError();
  for (int i = 0; i < kDamagedRows; ++i) {
    const std::string value = testutil::contentFor(uint64_t(i), 1000);
    ASSERT_TRUE(cache.set(damagedKey(i), value.data(), uint32_t(value.size())));
  }
}

struct DamageCase {
  const char* name;
  bool uncleanEnd;  // a process wrote to the damaged file and ended without closing it
};

// A store whose interior page was overwritten: after an unclean end the
// open finds the damage and refuses the file, as one that is no database;
// otherwise the first operation SQLite calls corrupt finds it, and the
// store is rebuilt empty in place and works again.
TEST(SqliteCacheDamaged, DamagedInteriorPageIsFoundAndTheStoreWorksAgain) {
  Flag::setFlagsLoaded();
  const DamageCase cases[] = {{"clean end", false}, {"unclean end", true}};
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder("zvt-sqlite-damaged");
    const std::string db = folder.child("cache.db");
    writeRows(db);
    ASSERT_GT(testutil::overwriteFirstInteriorPage(db, "files"), 1);
    ASSERT_NE(testutil::runSqliteCli(db, "PRAGMA quick_check;").output, "ok\n");
    if (c.uncleanEnd) {
      const int pid = platform::testing::forkChild([&] {
        // Never closed: the process ends with its log in place.
        auto* writer = new Database(db);
        return writer->exec("PRAGMA user_version = 5;") ? 0 : 1;
      });
      ASSERT_EQ(platform::testing::exitCodeOf(platform::testing::waitChild(pid, 30000)), 0);
      ASSERT_GT(getFileSize(db + "-wal"), 0) << "the log of the unclean end";
    }

    SqliteCache cache(db, nullptr, {});
    if (c.uncleanEnd) {
      EXPECT_FALSE(cache.isGood());
      EXPECT_EQ(cache.openErrorCode(), SQLITE_CORRUPT);
      EXPECT_THAT(cache.getLastError(), HasSubstr("Corrupt database"));
      continue;
    }
    ASSERT_TRUE(cache.isGood()) << cache.getLastError();
    // The first read meets the damage.
    EXPECT_EQ(cache.get(damagedKey(kDamagedRows / 2)), nullptr);
    EXPECT_TRUE(cache.isGood());
    EXPECT_THAT(cache.getLastError(), HasSubstr("rebuilt"));
    const StorageKey key("after-rebuild", StorageCategory::HTTP);
    EXPECT_TRUE(cache.set(key, "fresh", uint32_t{5})) << cache.getLastError();
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(cache.get(key)), "fresh");
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(testutil::runSqliteCli(db, "PRAGMA quick_check;").output, "ok\n");
    EXPECT_EQ(testutil::runSqliteCli(db, "SELECT count(*) FROM files;").output, "1\n");
  }
}

}  // namespace
}  // namespace ZVT::ZvtStorage
