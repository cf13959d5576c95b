/*
 * Checks the cache root and its subfolders on real folders, comparing paths, permission bits and
 * exact exception texts. The root is fixed for the process by the first getTempRoot call, so each
 * test calls testCacheHome before it. The ownership case works in a child process and reports
 * through its exit code and stderr.
 */
#include "base/runtime/directories.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/data/buffers_test_util.h"
#include "platform/files/file_open.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT::FileSystem {
namespace {

namespace fs = std::filesystem;
using ZVT::testing::modeOf;
using ZVT::testing::testCacheHome;

TEST(DirectoriesTest, RootIsAPrivateFolderUnderTheCacheHome) {
  const std::string home = testCacheHome();
  const std::string root = getTempRoot();
  EXPECT_EQ(root, home + "/Zorvat");
  EXPECT_EQ(getTempRoot(), root);

  // A lookup without the create flag must leave no folder behind.
  EXPECT_EQ(getCacheDirectory(false, "never-made"), "");
  EXPECT_FALSE(fs::exists(root + "/never-made"));

  const std::string made = getCacheDirectory(true, "wob");
  EXPECT_EQ(made, root + "/wob");
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(made), 0700u);
  EXPECT_EQ(getCacheDirectory(false, "wob"), made);
  // Parents made along the way need the same mode as the last folder, hence the look at "a" below.
  EXPECT_EQ(getCacheDirectory(true, "a/b"), root + "/a/b");
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(getCacheDirectory(false, nullptr), root);
  EXPECT_EQ(getCacheDirectory(true, ""), root);

  // A root that others may enter is made private again.
  fs::permissions(root, static_cast<fs::perms>(0755));
  // "wob" exists by now, so this call takes the branch that creates nothing and only tightens the
  // root.
  EXPECT_EQ(getCacheDirectory(true, "wob"), made);
  EXPECT_EQ(modeOf(root), 0700u);
}

TEST(DirectoriesTest, FolderThatCannotBeMadeThrows) {
  testCacheHome();
  const std::string root = getTempRoot();
  // The root has to exist before the blocking file can be written into it.
  ASSERT_FALSE(getCacheDirectory(true).empty());
  // A plain file where the folder should be.
  ZVT::testing::writeFile(root + "/blocked", "x");
  try {
    getCacheDirectory(true, "blocked/inner");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The reason is the text for ENOTDIR: "inner" cannot be made below "blocked", which is a plain
    // file.
    EXPECT_EQ(std::string(e.what()),
              "FileSystem unable to create \"" + root + "/blocked/inner\", Not a directory");
  }
  EXPECT_EQ(getCacheDirectory(false, "blocked/inner"), "");
}

// A root that another user owns is not used (this needs the right to give
// a folder away, so it runs only as root, in a child).
TEST(DirectoriesDeathTest, RootOfAnotherUserIsRefused) {
  testCacheHome();
  const std::string root = getTempRoot();
  ASSERT_FALSE(getCacheDirectory(true).empty());
  if (platform::effectiveUserId() != 0)
    GTEST_SKIP() << "needs root to hand the folder to another user";
  // The child must both exit with 0 and print "refused" for this to pass.
  EXPECT_EXIT(
      {
        bool refused = false;
        if (platform::testing::changeOwner(root, 65534, 65534)) {
          try {
            // A process with user id 0 could write into the folder anyway, so the refusal has to
            // come from the ownership check.
            getCacheDirectory(true, "other");
          } catch (const std::runtime_error& e) {
            refused = std::string(e.what()) ==
                      "FileSystem unable to create \"" + root + "/other\", Operation not permitted";
          }
          // The exception alone is not enough: the root must be refused before the subfolder is
          // made.
          refused = refused && !fs::exists(root + "/other");
          // The change of owner is on disk and outlasts the child, so it is undone for whatever
          // uses the root next.
          if (!platform::testing::changeOwner(root, 0, 0)) refused = false;
        }
        std::fprintf(stderr, refused ? "refused\n" : "used\n");
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "refused");
}

}  // namespace
}  // namespace ZVT::FileSystem
