// The interface's defaults, run through the in-memory store (which
// implements only the primitives).
#include "storage/storage_interface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/data/write_only_buffer.h"
#include "base/flags/flags_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

using testutil::RecordingStore;
using Buffer = StorageInterface::Buffer;

Buffer bytes(const std::string& text) {
  return ReadOnlySharedBuffer::fromString(std::string(text));
}

std::string text(const Buffer& buffer) {
  return std::string(ReadOnlySharedBuffer::toStringView(buffer));
}

class StorageInterfaceDefaults : public ::testing::Test {
 protected:
  std::vector<std::string> takeJournal() {
    std::vector<std::string> entries = *journal_;
    journal_->clear();
    return entries;
  }

  // Declared before store_, which is built from it: members are initialised in the order of their
  // declaration.
  std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
  RecordingStore store_{"store", journal_};
  const StorageKey key_{"key", StorageCategory::HTTP};
};

// Checks the join rules on small inputs: order is kept, a lone empty part is accepted, and among
// several parts one null or empty part refuses the whole write.
TEST_F(StorageInterfaceDefaults, PartsAreJoinedOrRefused) {
  struct Case {
    const char* what;
    std::vector<Buffer> parts;
    std::optional<std::string> stored;  // nullopt: refused, nothing stored
  };
  const Case cases[] = {
      {"one empty part is stored as it is", {ReadOnlySharedBuffer::emptyBuffer()}, ""},
      {"one part", {bytes("abc")}, "abc"},
      {"three parts in order", {bytes("ab"), bytes("c"), bytes("def")}, "abcdef"},
      {"no parts", {}, std::nullopt},
      {"two empty parts", {bytes(""), bytes("")}, std::nullopt},
      {"two parts, one empty", {bytes("abc"), bytes("")}, std::nullopt},
      {"two parts, one null", {nullptr, bytes("abc")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one key, so without this a refused row would still find the blob of the row
    // before it.
    store_.clear();
    EXPECT_EQ(store_.set(key_, c.parts), c.stored.has_value());
    EXPECT_EQ(store_.contains(key_), c.stored.has_value());
    if (c.stored) {
      const Buffer got = store_.get(key_);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(text(got), *c.stored);
    }
    // The longest row joins to 6 bytes, so nothing here should be handed over as a file.
    EXPECT_TRUE(store_.fromFilePaths.empty());
  }
}

// Parts above the in-memory threshold are joined in a temporary file that
// the store takes through setFromFile; the file is gone afterwards.
TEST_F(StorageInterfaceDefaults, LargePartsGoThroughAFile) {
  ZVT::test::TempFolder folder;
  // Declared after the folder, so the override ends before the folder object is destroyed.
  platform::testing::ScopedEnv cacheHome("XDG_CACHE_HOME", folder.path());

  // Above DFIntAppendOnlyBufferSizeThresholdKiB's 64 KiB.
  const std::string a(40 * 1024, 'a');
  // 40 KiB and 30 KiB are each below the threshold, but their sum of 70 KiB is above it: the total
  // decides, not the size of a part.
  const std::string b(30 * 1024, 'b');
  ASSERT_TRUE(store_.set(key_, std::vector<Buffer>{bytes(a), bytes(b)}));
  ASSERT_EQ(store_.fromFilePaths.size(), 1u);
  const std::filesystem::path path = store_.fromFilePaths[0];
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(path.filename().string().rfind("aob-", 0), 0u) << path;
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(text(store_.get(key_)), a + b);

  // At or below it they are joined in memory.
  store_.fromFilePaths.clear();
  // 40960 + 4 = 40964 bytes, below the threshold of 65536.
  ASSERT_TRUE(store_.set(key_, std::vector<Buffer>{bytes(a), bytes("tail")}));
  EXPECT_TRUE(store_.fromFilePaths.empty());
  EXPECT_EQ(text(store_.get(key_)), a + "tail");
}

TEST_F(StorageInterfaceDefaults, BytesAreCopiedAndZeroBytesStoreAnEmptyBlob) {
  std::string source = "copied";
  ASSERT_TRUE(store_.set(key_, source.data(), static_cast<uint32_t>(source.size())));
  // Changing the source after the write shows that the store holds its own copy; a shared one
  // would now read "Xopied".
  source[0] = 'X';
  EXPECT_EQ(text(store_.get(key_)), "copied");

  // The typed zero picks the 32-bit overload, where a plain 0 would be ambiguous with the 64-bit
  // one. The null pointer is allowed because a size of 0 returns before any byte is read.
  ASSERT_TRUE(store_.set(key_, nullptr, uint32_t{0}));
  EXPECT_TRUE(store_.contains(key_));
  const Buffer empty = store_.get(key_);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size(), 0u);
}

// The 64-bit form refuses what the 32-bit count cannot hold before it
// touches the bytes (the pointer here has 16 behind it).
TEST_F(StorageInterfaceDefaults, SixtyFourBitSizeAboveThirtyTwoBitsIsRefused) {
  const char dummy[16] = "0123456789abcde";
  struct Case {
    uint64_t size;
    bool stored;
  };
  // Cut to 32 bits, the first size would become 0 and the second 3, and both would store a
  // plausible blob. The last two rows show that sizes in range still go through.
  const Case cases[] = {
      {uint64_t{1} << 32, false},
      {(uint64_t{1} << 32) + 3, false},
      {UINT64_MAX, false},
      {3, true},
      {0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    store_.clear();
    EXPECT_EQ(store_.set(key_, dummy, c.size), c.stored);
    EXPECT_EQ(store_.contains(key_), c.stored);
    if (c.stored) {
      EXPECT_EQ(text(store_.get(key_)), std::string(dummy, c.size));
    }
  }
}

// The size announced to the constructor, not the amount written, picks the mode here: both rows
// append about 1000 bytes, yet only the one announcing 200 KiB uses a file.
TEST_F(StorageInterfaceDefaults, WriteOnlyBufferInMemoryOrInAFile) {
  ZVT::test::TempFolder folder;
  struct Case {
    const char* what;
    uint64_t expectedSize;  // file mode from DFIntWriteOnlyBufferSizeThresholdKiB's 96 KiB
    bool viaFile;
  };
  const Case cases[] = {{"memory", 16, false}, {"file", 200 * 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.clear();
    store_.fromFilePaths.clear();
    WriteOnlyBuffer buffer(c.expectedSize, FileSystem::Path(folder.path()), false);
    const std::string content = std::string("content in ") + c.what + std::string(1000, '.');
    ASSERT_TRUE(buffer.append(content));
    // Read before the buffer is moved into the store, because set extracts the path from it.
    const std::string filePath = buffer.getFilePath().string();
    ASSERT_EQ(!filePath.empty(), c.viaFile);

    EXPECT_TRUE(store_.set(key_, std::move(buffer)));
    EXPECT_EQ(text(store_.get(key_)), content);
    if (c.viaFile) {
      // The store must receive the buffer's own file, not a copy under another name.
      EXPECT_EQ(store_.fromFilePaths, std::vector<std::string>{filePath});
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(filePath)));
    } else {
      EXPECT_TRUE(store_.fromFilePaths.empty());
    }
  }
}

TEST_F(StorageInterfaceDefaults, RangedReads) {
  const Buffer stored = bytes("0123456789");
  // The qualified call runs the mock's set directly, without virtual dispatch to an override in
  // the recording store.
  ASSERT_TRUE(store_.MockStorageInterface::set(key_, stored));
  struct Case {
    uint32_t offset, length;
    std::optional<std::string> expected;  // nullopt: null
    bool same;                            // the stored buffer itself
  };
  // The blob has 10 bytes, so offset 10 is the first one outside it. Length 9 from offset 0 falls
  // one byte short of the whole and must be a slice, 8+10 is cut to the last 2 bytes, and 9+0
  // gives an empty buffer rather than null.
  const Case cases[] = {
      {10, 10, std::nullopt, false}, {11, 1, std::nullopt, false},
      {0, 10, "0123456789", true},   {0, 1000, "0123456789", true},
      {0, 9, "012345678", false},    {2, 3, "234", false},
      {8, 10, "89", false},          {9, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    // The base's ranged read, not the recording store's own.
    const Buffer got = store_.StorageInterface::getInternal(key_, c.offset, c.length);
    if (!c.expected) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(text(got), *c.expected);
    // Compares pointers, not bytes: a full-range read must return the stored buffer itself, which
    // equal text alone would not prove.
    EXPECT_EQ(got == stored, c.same);
  }
  EXPECT_EQ(store_.StorageInterface::getInternal(StorageKey("absent", StorageCategory::HTTP), 0, 1),
            nullptr);

  // Through get, on a store that keeps the base's ranged read.
  MockStorageInterface mock;
  ASSERT_TRUE(mock.set(key_, stored));
  EXPECT_EQ(mock.get(key_, 10, 10), nullptr);
  EXPECT_EQ(mock.get(key_, 0, 10), stored);
}

// Two limits apply to a copy: the range first, then the destination. Range 2+3 gives "234", and a
// destination of 2 bytes cuts that to "23".
TEST_F(StorageInterfaceDefaults, BufferCopies) {
  MockStorageInterface mock;
  ASSERT_TRUE(mock.set(key_, bytes("0123456789")));
  struct Case {
    bool ranged;
    uint32_t destinationSize, offset, length;
    uint32_t copied;
    const char* destination;  // after the copy, '-' for untouched bytes
  };
  const Case cases[] = {
      {false, 4, 0, 0, 4, "0123--------"},  {false, 12, 0, 0, 10, "0123456789--"},
      {false, 0, 0, 0, 0, "------------"},  {true, 12, 2, 3, 3, "234---------"},
      {true, 2, 2, 3, 2, "23----------"},   {true, 12, 8, 10, 2, "89----------"},
      {true, 12, 10, 1, 0, "------------"}, {true, 12, 0, 100, 10, "0123456789--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.ranged << " " << c.destinationSize << " " << c.offset << "+" << c.length);
    char destination[12];
    // The fill makes each byte written beyond the reported count visible in the comparison below.
    std::memset(destination, '-', sizeof destination);
    const uint32_t copied =
        c.ranged ? mock.getBuffer(key_, destination, c.destinationSize, c.offset, c.length)
                 : mock.getBuffer(key_, destination, c.destinationSize);
    EXPECT_EQ(copied, c.copied);
    // The size is passed because the array has no terminating zero; all 12 bytes are compared,
    // including the untouched ones.
    EXPECT_EQ(std::string(destination, sizeof destination), c.destination);
  }

  // An absent key copies nothing and leaves the destination as it was.
  char destination[4] = {'-', '-', '-', '-'};
  const StorageKey absent("absent", StorageCategory::HTTP);
  EXPECT_EQ(mock.getBuffer(absent, destination, 4), 0u);
  EXPECT_EQ(mock.getBuffer(absent, destination, 4, 0, 4), 0u);
  EXPECT_EQ(std::string(destination, 4), "----");
}

TEST_F(StorageInterfaceDefaults, RemoveCategoryRemovesItsKeysAndLogsTwice) {
  FLog::testing::ScopedChannel channel(DFLog::ZvtStorage, 6, 6);
  // A key of another category, which has to survive both rounds.
  const StorageKey other("other", StorageCategory::LocalAvatar);
  ASSERT_TRUE(store_.set(other, bytes("o")));
  struct Case {
    int keys;
  };
  // With no keys to remove, both log lines are still expected, the second with a count of 0.
  for (const Case c : {Case{0}, Case{3}}) {
    SCOPED_TRACE(c.keys);
    for (int i = 0; i < c.keys; ++i)
      ASSERT_TRUE(
          store_.set(StorageKey("k" + std::to_string(i), StorageCategory::HTTP), bytes("v")));
    // Capturing starts after the writes, so log lines from storing the keys cannot affect the
    // counts.
    FLog::testing::LogCapture log;
    store_.remove(StorageCategory::HTTP);
    EXPECT_TRUE(store_.keys(StorageCategory::HTTP).empty());
    EXPECT_TRUE(store_.contains(other));
    // This text begins both the opening and the closing line, hence 2. The longer text below fits
    // only the closing line and stops before the duration, which differs from run to run.
    EXPECT_EQ(log.count("[DFLog::ZvtStorage] StorageInterface::remove, category: 10"), 2u);
    EXPECT_EQ(log.count("[DFLog::ZvtStorage] StorageInterface::remove, category: 10, count: " +
                        std::to_string(c.keys) + ", duration: "),
              1u);
  }
}

}  // namespace
}  // namespace ZVT::ZvtStorage
