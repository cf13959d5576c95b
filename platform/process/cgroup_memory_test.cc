/*
 * Builds small trees of /proc and cgroup files in a temporary folder and passes that folder to the
 * readers as their root, so that results do not depend on the host's own control groups. A table
 * of trees goes through findMemoryLimit from end to end. Two further tests split the lookup into
 * its steps, to check the order of the chain and that limits are read afresh. A tree must be
 * written before the lookup, because a chain is found only if the group's folder exists by then.
 */
#include "platform/process/cgroup_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

namespace fs = std::filesystem;

// Lets the table give expected values in MiB beside the raw byte counts of the files: 512 * kMiB
// is 536870912.
constexpr uint64_t kMiB = 1024 * 1024;

// A mount line of /proc/self/mountinfo for `fsType` at `point` showing the
// hierarchy from `root`.
std::string mountLine(int id, const char* root, const char* point, const char* fsType) {
  // Follows the field order of mountinfo: mount id, parent id, device, root, mount point and
  // options, then after the dash the type, source and super options. The lookup chooses by root,
  // mount point and type.
  return std::to_string(id) + " 23 0:" + std::to_string(id) + " " + root + " " + point +
         " rw,relatime - " + fsType + " " + fsType + " rw\n";
}

// Both v1 mounts have the type "cgroup", so the lookup recognizes the memory one by a
// memory.limit_in_bytes file at its mount point; a tree that should resolve to v1 must contain
// that file. The hybrid case also puts a 1 MiB limit under the unified mount, which must lose to
// the 300 MiB of the v1 group although it is smaller.
const std::string kHybridMounts = mountLine(36, "/", "/sys/fs/cgroup/memory", "cgroup") +
                                  mountLine(33, "/", "/sys/fs/cgroup/cpu", "cgroup") +
                                  mountLine(42, "/", "/sys/fs/cgroup/unified", "cgroup2");
const std::string kUnifiedMounts = mountLine(30, "/", "/sys/fs/cgroup", "cgroup2");

// One tree and the outcome expected from it. When `limit` is none, the fields after it are not
// compared.
struct TreeCase {
  const char* name;
  std::string cgroupFile;  // /proc/self/cgroup; "-" leaves it missing
  std::string mountInfo;   // /proc/self/mountinfo; "-" leaves it missing
  // Files under the root: path, content.
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<uint64_t> limit;  // none: host figures
  uint64_t usage = 0;
  std::string folder;  // under the root
  int version = 0;
};

// The mount points used in the mount tables above, without the temporary root, which the test puts
// in front.
const std::string kV1 = "/sys/fs/cgroup/memory";
const std::string kV2 = "/sys/fs/cgroup";
// 2^63 - 4096, the v1 "no limit" value with 4 KiB pages. It parses as a valid number and is
// dropped only because it is not below 2^62.
const std::string kV1None = "9223372036854771712\n";

// Most entries turn on one decision of the lookup. Where a smaller limit sits further up, the 1
// GiB of /a/b is taken first, then replaced by the 256 MiB of /a along with that group's usage of
// 10 MiB. In the namespace case the mount root /outer is stripped from /outer/inner, leaving
// /inner below the mount point. The number past 2^64 has 20 digits, so it passes the length check
// and fails at its last digit: 1844674407370955161 exceeds (UINT64_MAX - 6) / 10, which is
// 1844674407370955160.
std::vector<TreeCase> treeCases() {
  return {
      {"v2 nested: the innermost and smallest limit holds",
       "0::/a/b/c\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "1073741824\n"},
        {kV2 + "/a/memory.current", "104857600\n"},
        {kV2 + "/a/b/memory.max", "max\n"},
        {kV2 + "/a/b/memory.current", "99\n"},
        {kV2 + "/a/b/c/memory.max", "536870912\n"},
        {kV2 + "/a/b/c/memory.current", "52428800\n"}},
       512 * kMiB,
       50 * kMiB,
       kV2 + "/a/b/c",
       2},
      {"v2 nested: a smaller limit further up holds with its own usage",
       "0::/a/b\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "268435456\n"},
        {kV2 + "/a/memory.current", "10485760\n"},
        {kV2 + "/a/b/memory.max", "1073741824\n"},
        {kV2 + "/a/b/memory.current", "1048576\n"}},
       256 * kMiB,
       10 * kMiB,
       kV2 + "/a",
       2},
      {"v2: max all the way up is no limit",
       "0::/a/b\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "max\n"},
        {kV2 + "/a/memory.current", "1\n"},
        {kV2 + "/a/b/memory.max", "max\n"},
        {kV2 + "/a/b/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"v2: the group at the mount's root (no memory.max there) has no limit",
       "0::/\n",
       kUnifiedMounts,
       {{kV2 + "/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"hybrid: the v1 memory hierarchy holds the limit, not the unified one",
       "4:memory:/jobs/x\n1:cpu:/\n0::/\n",
       kHybridMounts,
       {{kV1 + "/memory.limit_in_bytes", kV1None},
        {kV1 + "/memory.usage_in_bytes", "5000000000\n"},
        {kV1 + "/jobs/memory.limit_in_bytes", kV1None},
        {kV1 + "/jobs/memory.usage_in_bytes", "400000000\n"},
        {kV1 + "/jobs/x/memory.limit_in_bytes", "314572800\n"},
        {kV1 + "/jobs/x/memory.usage_in_bytes", "20971520\n"},
        {"/sys/fs/cgroup/cpu/cpu.shares", "1024\n"},
        {"/sys/fs/cgroup/unified/memory.max", "1048576\n"},
        {"/sys/fs/cgroup/unified/memory.current", "1\n"}},
       300 * kMiB,
       20 * kMiB,
       kV1 + "/jobs/x",
       1},
      {"v1: a controller among others on its line",
       "4:cpu,memory:/x\n",
       mountLine(36, "/", "/sys/fs/cgroup/memory", "cgroup"),
       {{kV1 + "/memory.limit_in_bytes", kV1None},
        {kV1 + "/memory.usage_in_bytes", "1\n"},
        {kV1 + "/x/memory.limit_in_bytes", "268435456\n"},
        {kV1 + "/x/memory.usage_in_bytes", "4096\n"}},
       256 * kMiB,
       4096,
       kV1 + "/x",
       1},
      {"v1: the page-rounded no-limit value is no limit",
       "4:memory:/x\n",
       kHybridMounts,
       {{kV1 + "/memory.limit_in_bytes", kV1None},
        {kV1 + "/memory.usage_in_bytes", "1\n"},
        {kV1 + "/x/memory.limit_in_bytes", kV1None},
        {kV1 + "/x/memory.usage_in_bytes", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a cgroup namespace: the mount shows the hierarchy from the group's parent",
       "0::/outer/inner\n",
       mountLine(30, "/outer", "/sys/fs/cgroup", "cgroup2"),
       {{kV2 + "/inner/memory.max", "134217728\n"}, {kV2 + "/inner/memory.current", "8192\n"}},
       128 * kMiB,
       8192,
       kV2 + "/inner",
       2},
      {"a group outside what the mount shows is not guessed at",
       "0::/elsewhere\n",
       mountLine(30, "/outer", "/sys/fs/cgroup", "cgroup2"),
       {{kV2 + "/memory.max", "134217728\n"}, {kV2 + "/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a group outside the namespace's view (\"/..\") is not walked out of the mount",
       "0::/../../x\n",
       kUnifiedMounts,
       {{"/sys/x/memory.max", "134217728\n"},
        {"/sys/x/memory.current", "1\n"},
        {kV2 + "/memory.max", "134217728\n"},
        {kV2 + "/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"garbage in the limit file is no limit",
       "0::/a\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "12abc\n"}, {kV2 + "/a/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a negative limit is garbage",
       "0::/a\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "-1\n"}, {kV2 + "/a/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"an empty limit file is garbage",
       "0::/a\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", ""}, {kV2 + "/a/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a number past 2^64 is garbage",
       "0::/a\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "18446744073709551616\n"}, {kV2 + "/a/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a limit without a readable usage gives no room to compute",
       "0::/a\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "268435456\n"}, {kV2 + "/a/memory.current", "lots\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a limit whose usage file is missing falls back to the next limit up",
       "0::/a/b\n",
       kUnifiedMounts,
       {{kV2 + "/a/memory.max", "536870912\n"},
        {kV2 + "/a/memory.current", "1048576\n"},
        {kV2 + "/a/b/memory.max", "268435456\n"}},
       512 * kMiB,
       1 * kMiB,
       kV2 + "/a",
       2},
      {"the group's folder is missing", "0::/gone\n", kUnifiedMounts, {}, std::nullopt, 0, "", 0},
      {"no cgroup file", "-", kUnifiedMounts, {}, std::nullopt, 0, "", 0},
      {"no mount table",
       "0::/a\n",
       "-",
       {{kV2 + "/a/memory.max", "268435456\n"}, {kV2 + "/a/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
      {"a cgroup file of garbage",
       "not a cgroup line\n::\n",
       kUnifiedMounts,
       {},
       std::nullopt,
       0,
       "",
       0},
      {"no cgroup mount at all",
       "0::/a\n",
       mountLine(30, "/", "/sys/fs/cgroup", "tmpfs"),
       {{kV2 + "/a/memory.max", "268435456\n"}, {kV2 + "/a/memory.current", "1\n"}},
       std::nullopt,
       0,
       "",
       0},
  };
}

void writeFile(const std::string& path, const std::string& content) {
  // An ofstream creates the file but not its folders. Making them here also creates the group
  // folders that the lookup checks for.
  fs::create_directories(fs::path(path).parent_path());
  // Opening truncates, so a second call replaces the content, which the test of a changed limit
  // needs. The temporary stream closes at the end of the statement, so the data is written out
  // before a reader opens the file.
  std::ofstream(path, std::ios::binary) << content;
}

TEST(CgroupMemory, FixtureTreesGiveTheSmallestLimitOrNone) {
  for (const TreeCase& c : treeCases()) {
    SCOPED_TRACE(c.name);
    test::TempFolder root("zvt-cgroup");
    // A lone dash stands for a missing file, which is a different case from a file that exists
    // with useless content.
    if (c.cgroupFile != "-") writeFile(root.child("proc/self/cgroup"), c.cgroupFile);
    if (c.mountInfo != "-") writeFile(root.child("proc/self/mountinfo"), c.mountInfo);
    // Created even when a case lists no files, so that the case of the missing group folder fails
    // at the group and not at the mount point.
    fs::create_directories(root.path() + "/sys/fs/cgroup");
    // These paths begin with a slash and are appended to the root as they stand, unlike the
    // relative ones given to child() above.
    for (const auto& [path, content] : c.files) writeFile(root.path() + path, content);
    const std::optional<CgroupMemoryLimit> found = findMemoryLimit(root.path());
    // Stops the test on a mismatch, because the comparisons below dereference both optionals.
    ASSERT_EQ(found.has_value(), c.limit.has_value());
    if (!found) continue;
    EXPECT_EQ(found->limit, *c.limit);
    EXPECT_EQ(found->usage, c.usage);
    // The reported folder includes the root, since the lookup puts it before the mount point. That
    // is why it can go straight into readMemoryUsage below.
    EXPECT_EQ(found->folder, root.path() + c.folder);
    EXPECT_EQ(found->version, c.version);
    // The usage of the limiting group reads again through its own call.
    uint64_t usage = 0;
    ASSERT_TRUE(readMemoryUsage(found->folder, found->version, &usage));
    EXPECT_EQ(usage, c.usage);
  }
}

TEST(CgroupMemory, ChainRunsFromTheOwnGroupUpToTheMountPoint) {
  test::TempFolder root("zvt-cgroup");
  writeFile(root.child("proc/self/cgroup"), "0::/a/b\n");
  writeFile(root.child("proc/self/mountinfo"), kUnifiedMounts);
  // Folders alone are enough here: the v2 lookup asks for no marker file at the mount point, and
  // building the chain reads no limits.
  fs::create_directories(root.path() + kV2 + "/a/b");
  const CgroupMemoryChain chain = findMemoryCgroupChain(root.path());
  EXPECT_EQ(chain.version, 2);
  // The walk starts at the process's own group and cuts one path component per turn: /a/b, then
  // /a, then the mount point itself, where it stops. Folders above the mount point must not
  // appear.
  EXPECT_EQ(chain.folders, (std::vector<std::string>{root.path() + kV2 + "/a/b",
                                                     root.path() + kV2 + "/a", root.path() + kV2}));
}

// A limit set later on the same group is seen by the next read of the chain.
TEST(CgroupMemory, ReadingTheChainAgainSeesAChangedLimit) {
  test::TempFolder root("zvt-cgroup");
  writeFile(root.child("proc/self/cgroup"), "0::/a\n");
  writeFile(root.child("proc/self/mountinfo"), kUnifiedMounts);
  writeFile(root.path() + kV2 + "/a/memory.max", "max\n");
  writeFile(root.path() + kV2 + "/a/memory.current", "4096\n");
  // Found once and read twice below. The chain holds only folder names and the version, no limits,
  // so it stays usable while the files change.
  const CgroupMemoryChain chain = findMemoryCgroupChain(root.path());
  // "max" is not a number, so the group counts as having no limit although its usage can be read.
  EXPECT_FALSE(readMemoryLimit(chain).has_value());
  writeFile(root.path() + kV2 + "/a/memory.max", "1048576\n");
  const std::optional<CgroupMemoryLimit> limit = readMemoryLimit(chain);
  ASSERT_TRUE(limit.has_value());
  // 1048576 is the value written after the chain was found, so it can only come from opening the
  // limit file again.
  EXPECT_EQ(limit->limit, 1048576u);
  EXPECT_EQ(limit->usage, 4096u);
}

}  // namespace
}  // namespace ZVT::platform
