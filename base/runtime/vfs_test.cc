/*
 * Runs the default file system against real files in a temporary folder, through the abstract
 * interface that callers use. The fixture makes a new file-system object for each test. Files are
 * written and closed before they are reopened, because stdio may hold written bytes in its buffer
 * until then. A last test checks that the blocking-call marker is separate for each thread.
 */
#include "base/runtime/vfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "base/data/file_system.h"
#include "base/data/shared_buffer.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::VFS {
namespace {

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    createDefaultVfs(vfs_, 0);
    ASSERT_NE(vfs_, nullptr);
  }
  std::string path(const char* name) const { return folder_.child(name); }
  // The error_code overload reports a failed lookup as false instead of throwing.
  static bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  }

  ZVT::test::TempFolder folder_{"zvt_vfs_test"};
  std::unique_ptr<Vfs> vfs_;
};

TEST_F(VfsTest, OpenReadWriteSizeSeek) {
  EXPECT_EQ(vfs_->openForReading(path("missing")), nullptr);
  EXPECT_FALSE(exists(path("missing")));
  // Opening for writing creates the file but not its missing parent folders.
  EXPECT_EQ(vfs_->openForWriting(path("no/such/dir")), nullptr);

  std::unique_ptr<VfsFd> out = vfs_->openForWriting(path("data"));
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(exists(path("data")));
  EXPECT_EQ(out->write("hello world", 11), 11u);
  EXPECT_EQ(out->size(), 11);
  EXPECT_TRUE(out->close());
  EXPECT_FALSE(out->close());
  // Closed: every operation fails.
  char buffer[32];
  EXPECT_EQ(out->write("x", 1), 0u);
  EXPECT_EQ(out->read(buffer, 1), 0u);
  EXPECT_EQ(out->size(), -1);
  EXPECT_FALSE(out->seek(0));
  EXPECT_EQ(out->map(4), nullptr);
  out.reset();  // does not close again (a double fclose would trip ASan)

  std::unique_ptr<VfsFd> in = vfs_->openForReading(path("data"));
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(in->seek(6));
  // size() rewinds, undoing the seek to 6, so the next read gets all 11 bytes.
  EXPECT_EQ(in->size(), 11);  // and back at the start
  EXPECT_EQ(in->read(buffer, sizeof buffer), 11u);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
  EXPECT_EQ(in->read(buffer, sizeof buffer), 0u);
  // Seeking also clears the end-of-file state that the previous read left on the stream.
  EXPECT_TRUE(in->seek(6));
  EXPECT_EQ(in->read(buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_FALSE(in->seek(-1));
  EXPECT_EQ(in->write("x", 1), 0u);  // opened for reading

  // Reopening for writing truncates.
  ASSERT_NE(vfs_->openForWriting(path("data")), nullptr);
  // The handle from the reopening was a temporary, closed at the end of its statement, so the file
  // is already empty here.
  std::unique_ptr<VfsFd> empty = vfs_->openForReading(path("data"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size(), 0);
  EXPECT_EQ(empty->read(buffer, sizeof buffer), 0u);
}

TEST_F(VfsTest, MapsTheFileReadOnly) {
  std::string content(10000, '\0');
  // The 26-letter cycle does not divide a 4096-byte page: byte 4096 is 'a' + 14 = 'o', so a page
  // mapped at the wrong place would show in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  {
    // Leaving this scope closes the stream and flushes its buffer, so the mapping below sees the
    // whole content.
    std::unique_ptr<VfsFd> out = vfs_->openForWriting(path("mapped"));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->write(content.data(), content.size()), content.size());
  }
  std::unique_ptr<VfsFd> in = vfs_->openForReading(path("mapped"));
  ASSERT_NE(in, nullptr);
  void* base = in->map(content.size());
  ASSERT_NE(base, nullptr);
  // The mapping outlives the stream.
  EXPECT_TRUE(in->close());
  EXPECT_EQ(std::memcmp(base, content.data(), content.size()), 0);
  EXPECT_EQ(unmapMemory(base, content.size()), 0);

  std::unique_ptr<VfsFd> again = vfs_->openForReading(path("mapped"));
  EXPECT_EQ(again->map(0), nullptr);
  void* prefix = again->map(100);
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ(std::memcmp(prefix, content.data(), 100), 0);
  EXPECT_EQ(unmapMemory(prefix, 100), 0);
}

TEST_F(VfsTest, TouchSetsTheWriteTimeOfExistingFilesOnly) {
  EXPECT_FALSE(vfs_->touch(path("absent")));
  EXPECT_FALSE(exists(path("absent")));
  ASSERT_NE(vfs_->openForWriting(path("old")), nullptr);
  // Sets the time far back, so that the later check can pass only if touch really changed it.
  FileSystem::lastWriteTime(FileSystem::Path(path("old")), std::time_t{1000000});
  ASSERT_EQ(FileSystem::lastWriteTime(FileSystem::Path(path("old"))), 1000000);
  // Taken before the touch, which makes it a lower bound for the new time.
  const std::time_t before = std::time(nullptr);
  EXPECT_TRUE(vfs_->touch(path("old")));
  EXPECT_GE(FileSystem::lastWriteTime(FileSystem::Path(path("old"))), before);
}

TEST_F(VfsTest, EveryModeGivesTheDefaultFileSystem) {
  for (int mode : {0, 1, 7, -1}) {
    std::unique_ptr<Vfs> vfs;
    createDefaultVfs(vfs, mode);
    ASSERT_NE(dynamic_cast<VfsTypeDefaultImpl*>(vfs.get()), nullptr) << mode;
    EXPECT_TRUE(vfs->isAvailable());
    EXPECT_EQ(vfs->pendingOperations(), 0);
    EXPECT_EQ(vfs->lastError(), 0);
  }
}

TEST(BlockingCallMarkerTest, OneZeroedBytePerThread) {
  uint8_t* mine = getBlockingCallMarker();
  EXPECT_EQ(*mine, 0);
  EXPECT_EQ(getBlockingCallMarker(), mine);
  *mine = 1;
  uint8_t* theirs = nullptr;
  // Starts at 9, which is neither the initial 0 nor the 1 stored by this thread, so the check
  // fails if the new thread reads the wrong byte or writes nothing.
  uint8_t theirValue = 9;
  std::thread([&] {
    theirs = getBlockingCallMarker();
    theirValue = *theirs;
  }).join();
  // Only the addresses are compared: the other thread has ended, so its byte may no longer be
  // read.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirValue, 0);
  *mine = 0;
}

}  // namespace
}  // namespace ZVT::VFS
