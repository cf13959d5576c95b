// The delegate's single-instance lock: where its file lies and that a
// second holder is refused until the first lets go. The whole start-up is
// tested by running the program (installer_program_test.cc).
#include "installer/app_delegate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/runtime/directories.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
using ZVT::platform::testing::ScopedEnv;

// The flag only picks the file name, one per product; the folder is the same for both. The
// permissions are set by hand because a runtime folder that others may write is passed over, as
// the next test shows.
TEST(SingleInstanceLockTest, TheLockLiesInTheUsersOwnRuntimeFolderPerProduct) {
  ZVT::test::TempFolder runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  EXPECT_EQ(AppDelegate::lockFilePath(false), runtime.child("com.zorvat.player.installer.lock"));
  EXPECT_EQ(AppDelegate::lockFilePath(true), runtime.child("com.zorvat.vantry.installer.lock"));
}

// Three values are tried: a folder open to everyone, an empty value and a relative path. Each must
// lead to the same fallback.
TEST(SingleInstanceLockTest, ARuntimeFolderOthersMayWriteIsNotUsed) {
  ZVT::test::TempFolder runtime;
  fs::permissions(runtime.path(), fs::perms::all);
  const std::string root = ZVT::FileSystem::getCacheDirectory(true);
  for (const std::string& value : {runtime.path(), std::string(), std::string("relative/dir")}) {
    SCOPED_TRACE(value);
    ScopedEnv xdg("XDG_RUNTIME_DIR", value);
    const std::string path = AppDelegate::lockFilePath(false);
    // Searching backwards from position 0 can match only at the very start, so npos means the path
    // does not begin with the rejected folder.
    EXPECT_EQ(path.rfind(runtime.path(), 0), std::string::npos);
    // The per-user temporary root, never the shared temporary folder.
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    EXPECT_EQ(path, trimmed + "/com.zorvat.player.installer.lock");
  }
}

// Both holders live in one process, so the lock must tell objects apart and not just processes. A
// POSIX record lock, which belongs to the whole process, would let the second one in.
TEST(SingleInstanceLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  ZVT::test::TempFolder runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  AppDelegate first;
  AppDelegate second;
  ASSERT_TRUE(first.acquireSingleInstanceLock());
  EXPECT_GE(first.lockFileDescriptor(), 0);
  EXPECT_FALSE(second.acquireSingleInstanceLock());
  EXPECT_EQ(second.lockFileDescriptor(), -1);

  // The status is taken of the name itself, not of what a link there might point to.
  const fs::file_status lock = fs::symlink_status(AppDelegate::lockFilePath(false));
  ASSERT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(lock.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The refused delegate is used again afterwards, so a failed attempt must leave it able to
  // retry.
  first.releaseSingleInstanceLock();
  EXPECT_EQ(first.lockFileDescriptor(), -1);
  EXPECT_TRUE(second.acquireSingleInstanceLock());
  second.releaseSingleInstanceLock();
}

TEST(SingleInstanceLockTest, ALinkAtTheLocksNameIsNotFollowed) {
  ZVT::test::TempFolder runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  const std::string target = runtime.child("elsewhere");
  // The link dangles, since nothing was made at its target. An open that followed it and created
  // the file would make "elsewhere" appear, which the last check rules out.
  fs::create_symlink(target, AppDelegate::lockFilePath(false));
  AppDelegate delegate;
  EXPECT_FALSE(delegate.acquireSingleInstanceLock());
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

}  // namespace
