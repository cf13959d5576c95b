/*
 * Checks the map-backed store on its own: how it accounts for blobs by category, what a null
 * buffer means, how setFromFile consumes its source, and whether threads can share it. Each test
 * builds its own store, so no content carries over. The file tests work in a temporary folder and
 * read the captured log, because a failed read and a failed removal can be told apart only by
 * their messages.
 */
#include "storage/mock_storage_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/storage_log.h"

namespace ZVT::ZvtStorage {
namespace {

using Buffer = StorageInterface::Buffer;

Buffer bytes(const std::string& text) {
  return ReadOnlySharedBuffer::fromString(std::string(text));
}

std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

// Looks at the link itself, so a dangling link counts as present; following it would report it
// missing before it was removed.
bool pathExists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// A failed assertion here ends only this helper and marks the test as failed; the caller goes on.
void writeFile(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fclose(file);
}

TEST(MockStorageInterface, StartsEmptyAndGood) {
  MockStorageInterface mock;
  EXPECT_TRUE(mock.isGood());
  EXPECT_EQ(mock.name(), "MockStorageInterface");
  EXPECT_EQ(mock.count(), 0u);
  EXPECT_TRUE(mock.keys().empty());
}

// An entry with a null buffer and a missing key both read as null and as 0 bytes; contains, count
// and keys are what separate them.
TEST(MockStorageInterface, NullBufferIsAnEntryWithoutContent) {
  MockStorageInterface mock;
  const StorageKey key("k", StorageCategory::HTTP);
  EXPECT_TRUE(mock.set(key, nullptr));
  EXPECT_TRUE(mock.contains(key));
  EXPECT_EQ(mock.get(key), nullptr);
  EXPECT_EQ(mock.size(key), 0u);
  EXPECT_EQ(mock.count(), 1u);
  EXPECT_EQ(mock.totalSize(), 0u);
  EXPECT_EQ(mock.size(StorageCategory::HTTP), 0u);
  EXPECT_EQ(mock.keys(), StorageKeySet{key});
}

TEST(MockStorageInterface, AccountsByCategoryAndReplaces) {
  MockStorageInterface mock;
  const StorageKey a("a", StorageCategory::HTTP);
  const StorageKey b("b", StorageCategory::HTTP);
  const StorageKey c("c", StorageCategory::LocalAvatar);
  ASSERT_TRUE(mock.set(a, bytes("1234")));
  ASSERT_TRUE(mock.set(b, bytes("56")));
  ASSERT_TRUE(mock.set(c, bytes("789")));
  // 4 + 2 + 3 bytes, of which the 4 and the 2 are under HTTP.
  EXPECT_EQ(mock.totalSize(), 9u);
  EXPECT_EQ(mock.size(StorageCategory::HTTP), 6u);
  EXPECT_EQ(mock.keys(StorageCategory::HTTP), (StorageKeySet{a, b}));
  EXPECT_EQ(mock.keys(StorageCategory::LocalAvatar), StorageKeySet{c});

  // The same id under another category replaces the blob, and the entry
  // then counts under the new category.
  ASSERT_TRUE(mock.set(StorageKey("a", StorageCategory::LocalAvatar), bytes("x")));
  EXPECT_EQ(mock.count(), 3u);
  // Read with the old HTTP key, which still finds the entry: the category takes no part in key
  // equality.
  EXPECT_EQ(text(mock.get(a)), "x");
  // Only b's 2 bytes are left here; LocalAvatar now has 1 from the new a plus 3 from c.
  EXPECT_EQ(mock.size(StorageCategory::HTTP), 2u);
  EXPECT_EQ(mock.size(StorageCategory::LocalAvatar), 4u);

  mock.remove(b);
  EXPECT_FALSE(mock.contains(b));
  mock.clear();
  EXPECT_EQ(mock.count(), 0u);
}

TEST(MockStorageInterface, SetFromFileTakesTheContentAndRemovesTheFile) {
  ZVT::test::TempFolder folder;
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"small", "hello"}, {"empty", ""}, {"large", std::string(300000, 'q')}};
  MockStorageInterface mock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.child(c.name);
    writeFile(path, c.content);
    const StorageKey key(c.name, StorageCategory::HTTP);
    EXPECT_TRUE(mock.setFromFile(key, path));
    const Buffer stored = mock.get(key);
    // Matters most for the empty file, whose content must be an empty buffer and not null, as null
    // would mean a failed read.
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(text(stored), c.content);
    EXPECT_FALSE(pathExists(path));
  }
}

// A source that cannot be read stores nothing and is consumed all the same.
TEST(MockStorageInterface, SetFromFileThatCannotBeReadStoresNothingAndConsumesTheSource) {
  ZVT::test::TempFolder folder;
  // Never created, so both the read and the removal find nothing.
  const std::string missing = folder.child("missing");
  const std::string dangling = folder.child("dangling");
  std::filesystem::create_symlink(folder.child("nowhere"), dangling);
  for (const std::string& path : {missing, dangling}) {
    SCOPED_TRACE(path);
    // Fresh for each path, so a message from the first cannot satisfy the check for the second.
    FLog::testing::LogCapture log;
    MockStorageInterface mock;
    const StorageKey key("k", StorageCategory::HTTP);
    EXPECT_FALSE(mock.setFromFile(key, path));
    EXPECT_FALSE(mock.contains(key));
    EXPECT_EQ(mock.count(), 0u);
    EXPECT_FALSE(pathExists(path));
    EXPECT_TRUE(log.contains(
        "[DFLog::ZvtStorage] MockStorageInterface::setFromFile, failed to read file: " + path));
    // For the missing path this means that having nothing to remove is not reported as a failure.
    EXPECT_FALSE(log.contains("failed to remove file"));
  }
}

TEST(MockStorageInterface, SetFromFileLogsASourceThatCannotBeRemoved) {
  ZVT::test::TempFolder folder;
  const std::string path = folder.child("folder");
  std::filesystem::create_directory(path);
  // The file inside makes the folder impossible to remove with a plain, non-recursive removal, and
  // a folder cannot be read as a file either, so both steps fail.
  writeFile(path + "/inside", "x");
  FLog::testing::LogCapture log;
  MockStorageInterface mock;
  EXPECT_FALSE(mock.setFromFile(StorageKey("k", StorageCategory::HTTP), path));
  // The expected text stops before the system's own error message, which differs between
  // platforms.
  EXPECT_TRUE(log.contains(
      "[DFLog::ZvtStorage] MockStorageInterface::setFromFile, failed to remove file: " + path +
      ", error code: "));
}

TEST(MockStorageInterface, DropFirstValueKeepsTheKey) {
  MockStorageInterface mock;
  mock.dropFirstValue();  // nothing to drop
  EXPECT_EQ(mock.count(), 0u);

  std::vector<StorageKey> keys;
  for (int i = 0; i < 5; ++i) {
    keys.emplace_back("key" + std::to_string(i), StorageCategory::HTTP);
    ASSERT_TRUE(mock.set(keys.back(), bytes("value" + std::to_string(i))));
  }
  const StorageKeySet before = mock.keys();
  mock.dropFirstValue();
  EXPECT_EQ(mock.count(), 5u);
  EXPECT_EQ(mock.keys(), before);
  // Which key comes first depends on the hash order, so the test counts the null values instead of
  // naming one. The other four must still hold their own text.
  int dropped = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Buffer value = mock.get(keys[i]);
    if (value == nullptr) {
      ++dropped;
      EXPECT_TRUE(mock.contains(keys[i]));
      EXPECT_EQ(mock.size(keys[i]), 0u);
    } else {
      EXPECT_EQ(text(value), "value" + std::to_string(i));
    }
  }
  EXPECT_EQ(dropped, 1);
}

// Writers, readers and removers on their own keys, all through the one
// lock; the sanitizer build checks the map is never touched unguarded.
TEST(MockStorageInterface, ThreadsShareTheMap) {
  MockStorageInterface mock;
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&mock, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Thread and index are both in the key, so no two threads share one and each can predict
        // its own reads.
        const StorageKey key("t" + std::to_string(t) + "-" + std::to_string(i),
                             StorageCategory::HTTP);
        const std::string value = std::to_string(t * kKeys + i);
        // Uses the overload that takes a pointer and a length, so the raw bytes are turned into a
        // buffer on the way in.
        ASSERT_TRUE(mock.set(key, value.data(), static_cast<uint32_t>(value.size())));
        ASSERT_EQ(text(mock.get(key)), value);
        // This result and those of the two other calls without a check are ignored; they walk or
        // measure the map while other threads change it.
        mock.count();
        mock.keys(StorageCategory::HTTP);
        if (i % 2 == 1) mock.remove(key);
        mock.totalSize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Odd indexes were removed, so 100 of 200 keys remain per thread: 8 * 200 / 2 = 800.
  EXPECT_EQ(mock.count(), static_cast<uint32_t>(kThreads * kKeys / 2));
}

}  // namespace
}  // namespace ZVT::ZvtStorage
