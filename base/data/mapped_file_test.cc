/*
 * Exercises the mapped file against real files in a temporary folder per test, comparing what the
 * object shows with what a separate read of the file returns. The failure tests also capture the
 * log and count matching lines, since without an installed reporter the error points arrive there
 * as text. Each capture starts before the calls that are meant to fail, so a count of 1 means the
 * failure was reported exactly once.
 */
#include "base/data/mapped_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/data/buffers_test_util.h"
#include "base/flags/flags_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::LogCapture;

// Gives all ones when the size cannot be read, so a missing file fails the comparison instead of
// throwing.
uint64_t fileSizeOf(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  return ec ? ~0ull : size;
}

// Takes the length from mappedSize() rather than stopping at the first NUL, so the zero tail is
// compared too.
std::string mapped(const MappedFileUnix& file) {
  return std::string(static_cast<const char*>(file.data()), file.mappedSize());
}

TEST(MappedFileUnixTest, WritesReplaceTheContentInTheFile) {
  ZVT::test::TempFolder dir("zvt-scratch");
  const std::string path = dir.child("profile");
  testing::writeFile(path, std::string(10000, 'o'));  // truncated by open
  MappedFileUnix file;
  EXPECT_TRUE(MappedFileUnix::isSupported());
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  ASSERT_TRUE(file.open(path, 4096));
  EXPECT_EQ(fileSizeOf(path), 4096u);
  // The 4096 bytes are all zero, not the first part of the old 10000: truncation drops the content
  // before the new size is set.
  EXPECT_EQ(mapped(file), std::string(4096, '\0'));

  file.write("a longer blob", 13);
  // Eight bytes shorter than the write before it. Without the zeroing of bytes 5 to 12 the file
  // would begin with "shortger blob".
  file.write("short", 5);
  EXPECT_EQ(file.usedSize(), 5u);
  // Shared mapping: the file holds the bytes without a flush.
  std::string expected(4096, '\0');
  std::memcpy(expected.data(), "short", 5);
  EXPECT_EQ(testing::readFile(path), expected);
  EXPECT_TRUE(file.flush());

  // A write longer than the mapping is refused.
  file.write(std::string(5000, 'x').data(), 5000);
  EXPECT_EQ(file.usedSize(), 5u);
  EXPECT_EQ(testing::readFile(path), expected);

  file.unmap();
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  EXPECT_EQ(file.mappedSize(), 0u);
  EXPECT_TRUE(file.path().empty());
  EXPECT_EQ(testing::readFile(path), expected);  // the content stays in the file
}

TEST(MappedFileUnixTest, NewFilesArePrivate) {
  ZVT::test::TempFolder dir("zvt-scratch");
  MappedFileUnix file;
  ASSERT_TRUE(file.open(dir.child("new"), 100));
  EXPECT_EQ(testing::modeOf(dir.child("new")), 0600u);
}

TEST(MappedFileUnixTest, ALinkAtThePathIsRefusedNotWrittenThrough) {
  ZVT::test::TempFolder dir("zvt-scratch");
  const std::string target = dir.child("target");
  const std::string link = dir.child("link");
  testing::writeFile(target, "someone else's");
  std::filesystem::create_symlink(target, link);
  LogCapture log;
  MappedFileUnix file;
  EXPECT_FALSE(file.open(link, 4096));
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  // The target must be intact as well as the open refused: following the link just to truncate
  // would already have emptied it.
  EXPECT_EQ(testing::readFile(target), "someone else's");
  EXPECT_TRUE(log.contains("Failed to open file for mmap at " + link));
}

TEST(MappedFileUnixTest, ResizeKeepsTheStoredBlob) {
  ZVT::test::TempFolder dir("zvt-scratch");
  const std::string path = dir.child("blob");
  MappedFileUnix file;
  ASSERT_TRUE(file.open(path, 4096));
  const std::string blob = "persisted state";
  file.write(blob.data(), blob.size());

  // 3 * 4096 + 7 is 12295, deliberately not a multiple of 4096, so a size rounded up to whole
  // pages would fail the checks below.
  ASSERT_TRUE(file.resize(3 * 4096 + 7));
  EXPECT_EQ(file.mappedSize(), 3u * 4096 + 7);
  EXPECT_EQ(fileSizeOf(path), 3u * 4096 + 7);
  std::string expected = blob + std::string(3 * 4096 + 7 - blob.size(), '\0');
  EXPECT_EQ(mapped(file), expected);
  EXPECT_EQ(testing::readFile(path), expected);
  EXPECT_EQ(file.path(), path);

  // The 15-byte blob was stored before the resize, yet this 4-byte write must still clear its
  // remaining 11 bytes. The used size therefore has to survive a resize.
  file.write("next", 4);
  EXPECT_EQ(testing::readFile(path).substr(0, blob.size()),
            "next" + std::string(blob.size() - 4, '\0'));

  ASSERT_TRUE(file.resize(2));
  EXPECT_EQ(fileSizeOf(path), 2u);
  EXPECT_EQ(mapped(file), "ne");
  // Four bytes were in use, but only two are left, so the used size is cut along with the mapping
  // and does not exceed it.
  EXPECT_EQ(file.usedSize(), 2u);
}

TEST(MappedFileUnixTest, FailedResizeLeavesTheMappingAndReportsTheOldSize) {
  ZVT::test::TempFolder dir("zvt-scratch");
  const std::string path = dir.child("blob");
  MappedFileUnix file;
  ASSERT_TRUE(file.open(path, 4096));
  file.write("keep me", 7);

  LogCapture log;
  // 2^63 is one above the largest signed 64-bit file offset, so the failure does not depend on how
  // much disk space is free.
  const uint64_t tooLarge = uint64_t{1} << 63;  // no file can have this length
  EXPECT_FALSE(file.resize(tooLarge));
  EXPECT_EQ(
      log.count("[FLog::Error] Failed to fcntl (9223372036854775808 bytes) for mmap at " + path),
      1u);
  // One failed resize is logged at two levels: the step that failed, then the resize as a whole
  // with both sizes. Each level also has its own error point.
  EXPECT_EQ(log.count("[FLog::Error] Failed to resize the mapped file from 4096 bytes -> "
                      "9223372036854775808 bytes"),
            1u);
  // The size in the point is still 4096, which shows that the object had not taken over the new
  // size when it reported.
  EXPECT_EQ(log.count("mappedFileErrors errorName=MappedFileFCntlFailed errorReason=Invalid "
                      "argument mappedFileSize=4096"),
            1u);
  EXPECT_EQ(log.count("mappedFileErrors errorName=MappedFileUnixResizeFailed errorReason="), 1u);

  EXPECT_NE(file.data(), MappedFileUnix::kUnmapped);
  EXPECT_EQ(file.mappedSize(), 4096u);
  EXPECT_EQ(fileSizeOf(path), 4096u);
  EXPECT_EQ(testing::readFile(path).substr(0, 7), "keep me");
  // Writing again proves that the old mapping is still usable and still tied to the file, which
  // the address and size checks alone would not show.
  file.write("still usable", 12);
  EXPECT_EQ(testing::readFile(path).substr(0, 12), "still usable");
}

TEST(MappedFileUnixTest, OpenAndFlushFailuresAreReported) {
  ZVT::test::TempFolder dir("zvt-scratch");
  LogCapture log;
  MappedFileUnix file;
  const std::string missing = dir.child("no/such/dir/file");
  EXPECT_FALSE(file.open(missing, 4096));
  EXPECT_EQ(log.count("[FLog::Error] Failed to open file for mmap at " + missing +
                      " : errno (No such file or directory)"),
            1u);
  EXPECT_EQ(log.count("mappedFileErrors errorName=MappedFileUnixOpenFailed errorReason=No such "
                      "file or directory"),
            1u);
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  EXPECT_TRUE(file.path().empty());

  // Zero bytes cannot be mapped.
  EXPECT_FALSE(file.open(dir.child("zero"), 0));
  // A different error name from the open failure above: this time the file can be created and the
  // mapping step is what fails.
  EXPECT_EQ(log.count("mappedFileErrors errorName=MappedFileUnixMmapFailed"), 1u);

  // Nothing mapped: msync fails, and a resize has no file to work on.
  EXPECT_FALSE(file.flush());
  EXPECT_EQ(log.count("mappedFileErrors errorName=MappedFileUnixMsyncFailed"), 1u);
  EXPECT_FALSE(file.resize(4096));
  // The old size reads 0, so the failed opens before it left no size behind in the object.
  EXPECT_EQ(log.count("[FLog::Error] Failed to resize the mapped file from 0 bytes -> 4096 bytes"),
            1u);
}

}  // namespace
}  // namespace ZVT
