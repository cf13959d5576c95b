#include "platform/files/mount_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/loop_image_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

namespace fs = std::filesystem;

struct LineCase {
  const char* line;
  std::optional<MountEntry> expected;  // none: the line is skipped
};

MountEntry entry(const char* point, const char* root, const char* source, const char* type) {
  return {point, root, source, type};
}

const LineCase kLines[] = {
    // man 5 proc's example: one optional field.
    {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
     entry("/mnt/parent", "/mnt1", "/dev/root", "ext3")},
    {"22 28 0:21 / /proc rw,relatime - proc proc rw", entry("/proc", "/", "proc", "proc")},
    {"61 28 7:3 / /media/u/Big rw shared:5 master:1 propagate_from:2 unbindable - ext4 /dev/loop3 "
     "rw",
     entry("/media/u/Big", "/", "/dev/loop3", "ext4")},
    // Space, tab, line feed and backslash come escaped.
    {"62 28 7:4 /sub\\040dir /media/u/My\\040Disk\\011Two rw - vfat /dev/loop4 rw",
     entry("/media/u/My Disk\tTwo", "/sub dir", "/dev/loop4", "vfat")},
    {"63 28 0:50 / /mnt/back\\134slash\\012line rw - fuse.sshfs u@h:/a\\040b rw",
     entry("/mnt/back\\slash\nline", "/", "u@h:/a b", "fuse.sshfs")},
    // Not escapes: beyond a byte, too short, no octal digits; kept as they stand.
    {"64 28 0:51 / /mnt/\\400x\\04 rw - tmpfs \\x41\\9 rw",
     entry("/mnt/\\400x\\04", "/", "\\x41\\9", "tmpfs")},
    // An empty source is two spaces in a row; the super options may be missing.
    {"65 28 0:52 / /mnt/empty rw,relatime - tmpfs  rw", entry("/mnt/empty", "/", "", "tmpfs")},
    {"66 28 0:53 / /mnt/short rw - tmpfs none", entry("/mnt/short", "/", "none", "tmpfs")},
    // A namespace file's root names the namespace.
    {"67 28 0:4 net:[4026531840] /run/netns/x rw - nsfs nsfs rw",
     entry("/run/netns/x", "net:[4026531840]", "nsfs", "nsfs")},
    // A "-" inside a field is no separator.
    {"68 28 0:54 /a-b /mnt/c-d rw,x-gvfs - tmpfs my-fs rw",
     entry("/mnt/c-d", "/a-b", "my-fs", "tmpfs")},
    // Malformed.
    {"", std::nullopt},
    {"22 28 0:21 / /proc", std::nullopt},
    {"22 28 0:21 / /proc rw,relatime proc proc rw", std::nullopt},
    {"x 28 0:21 / /proc rw - proc proc rw", std::nullopt},
    {"22 -1 0:21 / /proc rw - proc proc rw", std::nullopt},
    {"22 28 021 / /proc rw - proc proc rw", std::nullopt},
    {"22 28 :21 / /proc rw - proc proc rw", std::nullopt},
    {"22 28 0:21 / proc rw - proc proc rw", std::nullopt},
    {"22 28 0:21 /  /proc rw - proc proc rw", std::nullopt},
    {"22 28 0:21 / /proc rw -", std::nullopt},
    {"22 28 0:21 / /proc rw - proc", std::nullopt},
    {"22 28 0:21 / /proc rw -  proc rw", std::nullopt},
    {" 22 28 0:21 / /proc rw - proc proc rw", std::nullopt},
    {"- - - - - - - - -", std::nullopt},
};

void expectEntry(const MountEntry& got, const MountEntry& want) {
  EXPECT_EQ(got.mountPoint, want.mountPoint);
  EXPECT_EQ(got.root, want.root);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.fsType, want.fsType);
}

TEST(MountInfo, EachLineIsParsedOrSkipped) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.line);
    const std::vector<MountEntry> entries = parseMountInfo(c.line);
    ASSERT_EQ(entries.size(), c.expected ? 1u : 0u);
    if (c.expected) expectEntry(entries[0], *c.expected);
  }
}

TEST(MountInfo, ATableKeepsTheOrderOfItsGoodLines) {
  for (const char* end : {"", "\n"}) {
    std::string text;
    std::vector<MountEntry> expected;
    for (const LineCase& c : kLines) {
      if (!text.empty()) text += '\n';
      text += c.line;
      if (c.expected) expected.push_back(*c.expected);
    }
    text += end;
    const std::vector<MountEntry> entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) expectEntry(entries[i], expected[i]);
  }
}

TEST(MountInfo, TheKernelsOwnTableParses) {
  // Every line of it is well formed. One reading is both counted and
  // parsed: tests beside this one mount and unmount images meanwhile.
  const std::string text = testing::readTextFile("/proc/self/mountinfo");
  size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  ASSERT_GT(lines, 0u);
  EXPECT_EQ(parseMountInfo(text).size(), lines);
  std::vector<MountEntry> entries;
  ASSERT_TRUE(readMountInfo(&entries));
  const std::optional<MountEntry> proc = mountHolding(entries, "/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->fsType, "proc");
  EXPECT_EQ(proc->mountPoint, "/proc");
  EXPECT_FALSE(readMountInfo(&entries, "/nonexistent/mountinfo"));
}

std::vector<MountEntry> tableOf(const std::vector<std::pair<const char*, const char*>>& points) {
  std::vector<MountEntry> entries;
  for (const auto& [point, source] : points) entries.push_back(entry(point, "/", source, "ext4"));
  return entries;
}

TEST(MountInfo, TheDeepestHoldingMountPointWinsByWholeComponents) {
  const std::vector<MountEntry> entries = tableOf({
      {"/mnt/a/b", "deep"},
      {"/", "root"},
      {"/mnt", "mnt"},
      {"/mnt/a", "older a"},
      {"/mnt/ab", "ab"},
      {"/media/x y", "spaced"},
      {"/mnt/a", "newer a"},  // mounted over the older: it shadows it
  });
  struct Case {
    const char* path;
    const char* source;  // null: none
  };
  const Case cases[] = {
      {"/mnt/a", "newer a"},
      {"/mnt/a/", "newer a"},
      {"/mnt//a/./c", "newer a"},
      {"/mnt/a/bc", "newer a"},
      {"/mnt/a/b", "deep"},
      {"/mnt/a/b/c/d", "deep"},
      {"/mnt/ab", "ab"},
      {"/mnt/abc", "mnt"},
      {"/mnt", "mnt"},
      {"/mn", "root"},
      {"/media/x y/file", "spaced"},
      {"/media/x", "root"},
      {"/", "root"},
      {"//", "root"},
      {"mnt/a", nullptr},
      {"", nullptr},
      {"/mnt/a/../ab", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<MountEntry> got = mountHolding(entries, c.path);
    ASSERT_EQ(got.has_value(), c.source != nullptr);
    if (got) {
      EXPECT_EQ(got->source, c.source);
    }
  }
  // Without a mount at "/" a path outside every mount point has none.
  EXPECT_FALSE(mountHolding(tableOf({{"/mnt/a", "a"}}), "/etc"));
  EXPECT_FALSE(mountHolding({}, "/"));
}

TEST(MountInfo, ALoopDevicesBackingFileComesFromSys) {
  const ZVT::test::TempFolder sys;
  const auto plant = [&](const std::string& device, const std::string& text) {
    fs::create_directories(sys.child("block/" + device + "/loop"));
    ASSERT_TRUE(testing::writeTextFile(sys.child("block/" + device + "/loop/backing_file"), text));
  };
  plant("loop3", "/home/u/My Image.img\n");
  plant("loop12", "/home/u/gone.img (deleted)\n");
  plant("loop5", "/ends/in spaces  \n\n");
  plant("loop1x", "/must/not/be/read\n");
  plant("loop", "/must/not/be/read\n");
  fs::create_directories(sys.child("block/loop7/loop"));  // attached to nothing
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"/dev/loop3", "/home/u/My Image.img"},
      {"/dev/loop12", "/home/u/gone.img (deleted)"},
      {"/dev/loop5", "/ends/in spaces  \n"},
      {"/dev/loop7", ""},
      {"/dev/loop9", ""},
      {"/dev/loop1x", ""},
      {"/dev/loop", ""},
      {"/dev/loop-3", ""},
      {"/dev/loop3/../loop5", ""},
      {"/dev/sda1", ""},
      {"loop3", ""},
      {"/dev/loop3 ", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loopBackingFile(c.source, sys.path()), c.expected) << c.source;
}

// A real image on a loop device, mounted: what an installer started from
// a mounted image finds. Spaces in both names: mountinfo escapes them.
TEST(LoopImage, TheMountHoldingAFileNamesTheImageBehindIt) {
  ZVT::test::TempFolder folder("zvt-loop");
  testing::LoopImage image(folder.path(), {4 << 20, "disk image.img", "mount point", "ext2"});
  if (!image.ok()) GTEST_SKIP() << image.skipReason();
  const std::string& mountPoint = image.mountPoint();
  const std::string& device = image.device();
  const std::string& imageFile = image.imagePath();
  EXPECT_EQ(loopBackingFile(device), imageFile);

  std::vector<MountEntry> entries;
  ASSERT_TRUE(readMountInfo(&entries));
  for (const std::string& path : {mountPoint, mountPoint + "/lost+found"}) {
    SCOPED_TRACE(path);
    const std::optional<MountEntry> holding = mountHolding(entries, path);
    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->mountPoint, mountPoint);
    EXPECT_EQ(holding->root, "/");
    EXPECT_EQ(holding->fsType, "ext2");
    EXPECT_EQ(holding->source, device);
    EXPECT_EQ(loopBackingFile(holding->source), imageFile);
  }
  // The image itself lies on another file system. In a chroot whose root
  // is no mount point of its own, no listed mount holds it.
  const std::optional<MountEntry> outside = mountHolding(entries, imageFile);
  if (outside) {
    EXPECT_NE(outside->mountPoint, mountPoint);
  }
}

}  // namespace
}  // namespace ZVT::platform
