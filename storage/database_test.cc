#include "storage/database.h"

#include <gtest/gtest.h>

#include "platform/test_temp_folder.h"

namespace ZVT::ZvtStorage {
namespace {

TEST(Database, OpensAFileInWalMode) {
  test::TempFolder folder;
  Database db(folder.child("a.db"));
  ASSERT_TRUE(db.isOpen()) << db.getLastError();
  EXPECT_TRUE(db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (42);"));
  EXPECT_EQ(db.execInt("SELECT a FROM t;"), 42);
  EXPECT_EQ(db.getSettings().find("journal_mode = wal; "), 0u) << db.getSettings();
}

}  // namespace
}  // namespace ZVT::ZvtStorage
