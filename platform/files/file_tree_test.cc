/*
 * Runs removal, copying, listing and moving on real files and links, each test in a temporary
 * folder of its own, and compares return codes as well as what is left on disk. The steps within a
 * test build on one another: a later call meets the tree that an earlier one removed, copied or
 * moved. Links are planted in each tree so that following one would show up as a lost target, a
 * wrong kind or a wrong error.
 */
#include "platform/files/file_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pt = ZVT::platform::testing;
using ZVT::platform::FileKind;

// The chmod after the write sets the exact mode, which the umask would otherwise narrow. A failed
// ASSERT here returns from this helper only; the calling test runs on.
void makeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(pt::writeTextFile(path, text));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// lstat looks at the name itself, so a link whose target is gone still counts as present.
bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(FileTreeTest, RemovalDeletesLinksNotWhatTheyPointAt) {
  ZVT::test::TempFolder folder("zvt-tree");
  makeFile(folder.child("outside/keep"), "k");
  makeFile(folder.child("tree/a/b/file"), "x");
  ASSERT_EQ(::symlink(folder.child("outside").c_str(), folder.child("tree/a/link").c_str()), 0);
  // Without write permission on this folder, a user other than root cannot unlink the file in it
  // until the mode is changed.
  ASSERT_EQ(::chmod(folder.child("tree/a/b").c_str(), 0500), 0);
  EXPECT_EQ(ZVT::platform::removeTree(folder.child("tree")), 0);
  EXPECT_FALSE(present(folder.child("tree")));
  EXPECT_TRUE(present(folder.child("outside/keep")));
  EXPECT_EQ(ZVT::platform::removeTree(folder.child("tree")), ENOENT);

  // A link given as the tree itself goes, its target stays.
  ASSERT_EQ(::symlink(folder.child("outside").c_str(), folder.child("top").c_str()), 0);
  EXPECT_EQ(ZVT::platform::removeTree(folder.child("top")), 0);
  EXPECT_TRUE(present(folder.child("outside/keep")));
}

TEST(FileTreeTest, CopyKeepsLinksAndPermissionBitsButNoSpecialBits) {
  ZVT::test::TempFolder folder("zvt-tree");
  makeFile(folder.child("src/bin/run"), "#!/bin/sh\n", 04755);
  makeFile(folder.child("src/data"), "d", 0600);
  ASSERT_EQ(::symlink("bin/run", folder.child("src/current").c_str()), 0);
  // Following this link would pull the whole file system into the copy.
  ASSERT_EQ(::symlink("/", folder.child("src/root").c_str()), 0);
  ASSERT_EQ(ZVT::platform::copyTree(folder.child("src"), folder.child("dst")), 0);
  struct stat info {};
  ASSERT_EQ(::stat(folder.child("dst/bin/run").c_str(), &info), 0);
  // The mask takes in the special bits: the source's 04755 has to arrive as 0755, and a mask of
  // 0777 would hide a setuid bit that was kept.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(folder.child("dst/data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::read_symlink(folder.child("dst/current")), "bin/run");
  EXPECT_EQ(fs::read_symlink(folder.child("dst/root")), "/");
  EXPECT_EQ(pt::readTextFile(folder.child("dst/bin/run")), "#!/bin/sh\n");
  // The clean-up after a failed copy must not remove a target that was there before the call.
  EXPECT_EQ(ZVT::platform::copyTree(folder.child("src"), folder.child("dst")), EEXIST);
  EXPECT_TRUE(present(folder.child("dst/data"))) << "an existing target is left alone";
}

TEST(FileTreeTest, ListingAndMovingWithinOneFileSystem) {
  ZVT::test::TempFolder folder("zvt-tree");
  makeFile(folder.child("dir/f"), "12345");
  ASSERT_EQ(::symlink("f", folder.child("dir/l").c_str()), 0);
  std::vector<ZVT::platform::FolderEntry> entries;
  ASSERT_EQ(ZVT::platform::listFolder(folder.child("dir"), &entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  // The order is the file system's, so entries are told apart by name.
  for (const auto& entry : entries) {
    if (entry.name == "f") {
      EXPECT_EQ(entry.kind, FileKind::kRegular);
      EXPECT_EQ(entry.size, 5);
    } else {
      EXPECT_EQ(entry.kind, FileKind::kLink);
    }
  }
  ASSERT_EQ(::symlink(folder.child("dir").c_str(), folder.child("dirlink").c_str()), 0);
  EXPECT_EQ(ZVT::platform::listFolder(folder.child("dirlink"), &entries), ENOTDIR);

  EXPECT_EQ(ZVT::platform::moveTree(folder.child("dir"), folder.child("moved")), 0);
  EXPECT_EQ(pt::readTextFile(folder.child("moved/f")), "12345");
  EXPECT_EQ(ZVT::platform::moveTree(folder.child("dir"), folder.child("moved2")), ENOENT);

  std::string unique;
  ASSERT_EQ(ZVT::platform::makeUniqueFolder(folder.child("u."), &unique), 0);
  struct stat info {};
  ASSERT_EQ(::stat(unique.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(ZVT::platform::resolvedPath(folder.child("dirlink")),
            ZVT::platform::resolvedPath(folder.child("dir")));
}

}  // namespace
