/*
 * Checks where a TempFolder is made, with which mode, and what its destructor removes. Each test
 * keeps the path in a string outside an inner block, so that it can look for the folder once the
 * block has ended and the destructor has run. Outer folders serve as the parent directory or as
 * the target of a link and must outlive that block.
 */
#include "platform/files/temp_folder_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/env_test_util.h"

namespace ZVT::test {
namespace {

// Uses lstat, so a link left behind counts even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(TempFolder, PrivateFolderUnderTmpdirNamedAfterThePrefix) {
  TempFolder base("base");
  platform::testing::ScopedEnv tmpdir("TMPDIR", base.path());
  std::string path;
  {
    const TempFolder folder("named");
    path = folder.path();
    EXPECT_EQ(path.rfind(base.path() + "/named-", 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and keeps the setuid, setgid and sticky bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.child("a/b"), path + "/a/b");
    EXPECT_EQ(folder.fsPath() / "a", std::filesystem::path(path + "/a"));
  }
  EXPECT_FALSE(exists(path));
}

// Locked subfolders go too, and a link out of the folder is removed while
// what it points at stays whole.
TEST(TempFolder, RemovesLockedSubfoldersAndNeverFollowsLinks) {
  const TempFolder outside("outside");
  std::ofstream(outside.child("keep")) << "x";
  ASSERT_EQ(::mkdir(outside.child("readonly").c_str(), 0500), 0);
  std::string path;
  {
    const TempFolder folder;
    path = folder.path();
    ASSERT_EQ(::mkdir(folder.child("closed").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder.child("closed/inner").c_str(), 0700), 0);
    std::ofstream(folder.child("closed/inner/file")) << "y";
    ASSERT_EQ(::mkdir(folder.child("readonly").c_str(), 0700), 0);
    std::ofstream(folder.child("readonly/file")) << "z";
    ASSERT_EQ(::symlink(outside.path().c_str(), folder.child("link").c_str()), 0);
    // The inner folder comes first: with mode 0 on "closed", an ordinary user could no longer
    // reach it.
    ASSERT_EQ(::chmod(folder.child("closed/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod(folder.child("closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod(folder.child("readonly").c_str(), 0500), 0);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(outside.child("keep")));
  struct stat st;
  ASSERT_EQ(::lstat(outside.child("readonly").c_str(), &st), 0);
  // Cleanup that followed the link would have added the owner's write bit, turning 0500 into 0700.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
}

}  // namespace
}  // namespace ZVT::test
