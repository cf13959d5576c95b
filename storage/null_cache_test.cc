/*
 * Checks that the store refuses writes, finds nothing on reads and still disposes of files given
 * to it. setFromFile returns false whether or not the removal worked, so the file tests look at
 * the file system and at the captured log instead. The last test covers the base class's joining
 * of large parts, which passes through a file on disk.
 */
#include "storage/null_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {
namespace {

using Buffer = StorageInterface::Buffer;

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test goes on.
void writeFile(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fclose(file);
}

TEST(NullCache, IsGoodOnlyAsToldAndAfterSetGood) {
  NullCache off(false);
  EXPECT_FALSE(off.isGood());
  off.setGood(true);
  EXPECT_TRUE(off.isGood());
  EXPECT_TRUE(NullCache(true).isGood());
  EXPECT_EQ(off.name(), "NullCache");
  EXPECT_EQ(off.getLastError(), "");
}

TEST(NullCache, KeepsNothingAndFindsNothing) {
  NullCache store(true);
  const StorageKey key("k", StorageCategory::HTTP);
  EXPECT_FALSE(store.set(key, ReadOnlySharedBuffer::fromString("abc")));
  // The explicit type picks the 32-bit form of set; a plain 3 would fit the 32-bit and the 64-bit
  // form equally well and not compile.
  EXPECT_FALSE(store.set(key, "abc", uint32_t{3}));
  EXPECT_FALSE(store.set(key, nullptr, uint32_t{0}));
  EXPECT_FALSE(store.set(key, std::vector<Buffer>{ReadOnlySharedBuffer::fromString("a"),
                                                  ReadOnlySharedBuffer::fromString("b")}));
  EXPECT_FALSE(store.contains(key));
  EXPECT_EQ(store.get(key), nullptr);
  EXPECT_EQ(store.get(key, 0, 3), nullptr);
  // Filled with a visible letter so that the check below can tell an untouched buffer from one
  // that was zeroed or partly written.
  char destination[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(store.getBuffer(key, destination, 4), 0u);
  EXPECT_EQ(store.getBuffer(key, destination, 4, 0, 4), 0u);
  EXPECT_EQ(std::string(destination, 4), "xxxx");
  EXPECT_EQ(store.size(key), 0u);
  EXPECT_EQ(store.size(StorageCategory::HTTP), 0u);
  EXPECT_EQ(store.totalSize(), 0u);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_TRUE(store.keys().empty());
  EXPECT_TRUE(store.keys(StorageCategory::HTTP).empty());
  EXPECT_EQ(store.getFilePath(key), "");
  store.remove(key);
  store.remove(StorageCategory::HTTP);
  store.clear();
}

TEST(NullCache, SetFromFileRemovesTheFileAndFails) {
  ZVT::test::TempFolder folder;
  const std::string path = folder.child("source");
  writeFile(path, "content");
  NullCache store(true);
  EXPECT_FALSE(store.setFromFile(StorageKey("k", StorageCategory::HTTP), path));
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  // A path that is already gone is no error.
  FLog::testing::LogCapture log;
  EXPECT_FALSE(store.setFromFile(StorageKey("k", StorageCategory::HTTP), path));
  EXPECT_FALSE(log.contains("NullCache::setFromFile"));
}

TEST(NullCache, SetFromFileLogsWhenTheFileCannotBeRemoved) {
  ZVT::test::TempFolder folder;
  const std::string path = folder.child("full");
  // A directory with a file inside cannot be removed by a plain remove, which forces the error
  // without relying on permissions, since a privileged user would get past those.
  std::filesystem::create_directory(path);
  writeFile(path + "/inside", "x");
  FLog::testing::LogCapture log;
  NullCache store(true);
  EXPECT_FALSE(store.setFromFile(StorageKey("k", StorageCategory::HTTP), path));
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] NullCache::setFromFile failed to remove file: " +
                           path + ", error code: "));
}

// Parts too large for memory are joined in a temporary file, which the
// store that keeps nothing still removes.
TEST(NullCache, LargePartsLeaveNoTemporaryFile) {
  ZVT::test::TempFolder folder;
  // Points the cache folder at the test's own one, so that the file used for the join is made
  // where the walk below can find it.
  platform::testing::ScopedEnv cacheHome("XDG_CACHE_HOME", folder.path());
  NullCache store(true);
  // Each part has 61440 bytes, 122880 together, enough here for the join to use a file.
  const std::vector<Buffer> parts = {ReadOnlySharedBuffer::fromString(std::string(60 * 1024, 'a')),
                                     ReadOnlySharedBuffer::fromString(std::string(60 * 1024, 'b'))};
  EXPECT_FALSE(store.set(StorageKey("k", StorageCategory::HTTP), parts));
  size_t files = 0;
  bool joinFolderMade = false;
  // Only regular files are counted, since the join's folder may stay. Finding that folder matters
  // as much as the count: without it, zero files could just mean that none was ever written.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    files += entry.is_regular_file();
    joinFolderMade |= entry.is_directory() && entry.path().filename() == "aob";
  }
  EXPECT_TRUE(joinFolderMade);  // the join did go through a file here
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace ZVT::ZvtStorage
