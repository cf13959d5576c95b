/*
 * Exercises the write-only buffer in both modes, from the choice of mode through appends and
 * snapshots to hand-over and cleanup. The expected sizes assume the default threshold of 96 KiB,
 * and several tests predict file names from the process-wide counter, so no other buffer may be
 * built between the prediction and its use. Cases that change process-wide state for good, such as
 * loaded flags or an ignored signal, run in a child process and report through its exit code and a
 * line on stderr.
 */
#include "base/data/write_only_buffer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/data/buffers_test_util.h"
#include "base/data/file_util.h"
#include "base/data/temp_file.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/process_util.h"
#include "base/runtime/directories.h"
#include "base/runtime/read_whole_file.h"
#include "platform/process/child_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::LogCapture;
using Ptr = ReadOnlySharedBuffer::Ptr;
using testing::modeOf;

// 98304 bytes, the smallest expected size that selects file mode by default. An expected size is
// enough; nothing has to be written.
constexpr uint64_t kThreshold = 96 * 1024;

// The number in a "wob-<n>" path.
uint64_t numberOf(const FileSystem::Path& path) {
  // For "wob-42000007" this gives 42000007. An empty path, as in memory mode, makes substr throw,
  // so callers need a file-mode buffer.
  const std::string name = path.filename().string();
  EXPECT_EQ(name.rfind("wob-", 0), 0u) << name;
  return std::stoull(name.substr(4));
}

std::string wobDirectory() {
  testing::testCacheHome();
  return FileSystem::getCacheDirectory(true, "wob");
}

// Checks both sides of the limit: 98303 expected bytes stay in memory and 98304 go to a file.
TEST(WriteOnlyBufferTest, ModeFollowsTheExpectedSize) {
  // Before settings are known, whatever an earlier test of the process did.
  FLog::testing::ScopedFlagsLoaded notLoaded(false);
  const std::string dir = wobDirectory();
  WriteOnlyBuffer memory(kThreshold - 1, FileSystem::Path(dir), false);
  EXPECT_TRUE(memory.getFilePath().empty());
  WriteOnlyBuffer file(kThreshold, FileSystem::Path(dir), false);
  EXPECT_EQ(file.getFilePath().parent_path().string(), dir);
  // The request alone counts only with loaded flags and AllowAlwaysCreateFile.
  WriteOnlyBuffer requested(10, FileSystem::Path(dir), true);
  EXPECT_TRUE(requested.getFilePath().empty());
  // The flag is on but the flags still count as not loaded, so the request for a file is ignored.
  // The mode is fixed during construction, so the global flag can be reset before the result is
  // checked.
  DFFlag::AllowAlwaysCreateFile.word = 1;
  WriteOnlyBuffer stillMemory(10, FileSystem::Path(dir), true);
  DFFlag::AllowAlwaysCreateFile.word = 0;
  EXPECT_TRUE(stillMemory.getFilePath().empty());
}

// One folder is given with a trailing slash and one without; both must produce a path with a
// single slash before the name.
TEST(WriteOnlyBufferTest, NamesCountUpFromTheProcessId) {
  const std::string dir = wobDirectory();
  WriteOnlyBuffer a(kThreshold, FileSystem::Path(dir + "/"), false);
  WriteOnlyBuffer b(kThreshold, FileSystem::Path(dir), false);
  const uint64_t first = numberOf(a.getFilePath());
  EXPECT_EQ(numberOf(b.getFilePath()), first + 1);
  // For process 42 the names run from 42000000 up to, but not including, 43000000. The upper bound
  // holds while this process has made fewer than a million such names.
  const uint64_t base = static_cast<uint64_t>(getProcessId()) * 1000000;
  EXPECT_GE(first, base);
  EXPECT_LT(first, base + 1000000);
  EXPECT_EQ(a.getFilePath().string(), dir + "/wob-" + std::to_string(first));
}

// Plants obstacles at names the buffer is about to use, then checks that the obstacles are
// replaced and the file behind a link is untouched.
TEST(WriteOnlyBufferTest, TemporaryFilesArePrivateAndNeverFollowLinks) {
  const std::string dir = wobDirectory();
  EXPECT_EQ(modeOf(dir), 0700u);
  ZVT::test::TempFolder scratch("zvt-scratch");
  const std::string victim = scratch.child("victim");
  testing::writeFile(victim, "precious");

  WriteOnlyBuffer probe(kThreshold, FileSystem::Path(dir), false);
  // The counter goes up by one for each file name, so a probe numbered 42000000 means the next two
  // buffers take 42000001 and 42000002. A buffer built in between would shift both.
  const uint64_t next = numberOf(probe.getFilePath()) + 1;
  EXPECT_EQ(modeOf(probe.getFilePath().string()), 0600u);

  // A stale file and a planted link at the next two names.
  const std::string stalePath = dir + "/wob-" + std::to_string(next);
  const std::string linkPath = dir + "/wob-" + std::to_string(next + 1);
  testing::writeFile(stalePath, "stale");
  ASSERT_TRUE(testing::makeSymlink(victim, linkPath));

  WriteOnlyBuffer replacesStale(kThreshold, FileSystem::Path(dir), false);
  ASSERT_EQ(replacesStale.getFilePath().string(), stalePath);
  // Zero shows that the stale five bytes were removed and not kept in front of the new content.
  EXPECT_EQ(replacesStale.size(), 0u);
  EXPECT_TRUE(replacesStale.append("new"));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(replacesStale.getReadOnlySharedBuffer()), "new");

  // Removal takes away the link itself and not its target, so a regular file can then be created
  // at that name.
  WriteOnlyBuffer overLink(kThreshold, FileSystem::Path(dir), false);
  ASSERT_EQ(overLink.getFilePath().string(), linkPath);
  EXPECT_TRUE(overLink.append("body"));
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(overLink.getReadOnlySharedBuffer()), "body");
  EXPECT_FALSE(FileSystem::isSymlink(FileSystem::Path(linkPath)));
  EXPECT_EQ(modeOf(linkPath), 0600u);
  EXPECT_EQ(testing::readFile(victim), "precious");

  // The creation itself refuses a link or a file that is already there.
  const std::string planted = scratch.child("planted");
  ASSERT_TRUE(testing::makeSymlink(victim, planted));
  // Cleared so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(createFileExclusive(planted), nullptr);
  EXPECT_EQ(errno, EEXIST);  // O_EXCL refuses a link as it stands
  EXPECT_EQ(createFileExclusive(victim), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing::readFile(victim), "precious");
  // A creating open without O_EXCL would follow a dangling link and make its target. The target's
  // absence afterwards shows that this did not happen.
  const std::string dangling = scratch.child("dangling");
  ASSERT_TRUE(testing::makeSymlink(scratch.child("target"), dangling));
  EXPECT_EQ(createFileExclusive(dangling), nullptr);
  EXPECT_FALSE(testing::pathExists(scratch.child("target")));
}

// The parent folders do not exist, so creation fails with ENOENT, and the buffer must carry on in
// memory with the same interface.
TEST(WriteOnlyBufferTest, FailedOpenFallsBackToMemory) {
  LogCapture log;
  ZVT::test::TempFolder scratch("zvt-scratch");
  const std::string missing = scratch.child("no/such/folder");
  WriteOnlyBuffer buffer(kThreshold, FileSystem::Path(missing), false);
  // The count is matched up to the prefix because the number after it depends on the process and
  // on earlier tests.
  EXPECT_EQ(log.count("[DFLog::WriteOnlyBuffer] Failed to open file " + missing + "/wob-"), 1u);
  EXPECT_EQ(log.count("errno=2 No such file or directory"), 1u);
  EXPECT_TRUE(buffer.getFilePath().empty());
  EXPECT_TRUE(buffer.append("in memory"));
  // Nine is the length of "in memory" alone; a larger size would mean the failed path was left in
  // the string.
  EXPECT_EQ(buffer.size(), 9u);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(buffer.extractReadOnlySharedBuffer()), "in memory");

  // An announced size no string can hold is memory that cannot be had.
  log.clear();
  // 2^63 bytes is far above the threshold, so a file is tried first and fails on the missing
  // folder. The memory fallback then makes the string throw length_error, which is logged and not
  // passed on.
  WriteOnlyBuffer huge(uint64_t{1} << 63, FileSystem::Path(missing), false);
  EXPECT_EQ(log.count("[DFLog::WriteOnlyBuffer] Failed to allocate memory for WriteOnlyBuffer"),
            1u);
  EXPECT_TRUE(huge.append("still works"));
  EXPECT_EQ(huge.size(), 11u);
}

// The empty folder path is fine here, because 16 expected bytes select memory mode and the folder
// is never used.
TEST(WriteOnlyBufferTest, MemoryModeSnapshotsAndExtraction) {
  WriteOnlyBuffer buffer(16, FileSystem::Path(), false);
  EXPECT_TRUE(buffer.append("", 0));
  // A null pointer is valid with length zero; the call returns before looking at it.
  EXPECT_TRUE(buffer.append(nullptr, 0));
  EXPECT_TRUE(buffer.append("abc"));
  Ptr snapshot = buffer.getReadOnlySharedBuffer();
  EXPECT_TRUE(buffer.append(std::string_view("def")));
  // The snapshot was taken before "def" arrived and must not change, even though the buffer has
  // grown since.
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(snapshot), "abc");
  EXPECT_EQ(buffer.size(), 6u);
  EXPECT_TRUE(buffer.extractFilePath().empty());  // memory mode stays as it is
  EXPECT_TRUE(buffer.append("g"));
  Ptr content = buffer.extractReadOnlySharedBuffer();
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(content), "abcdefg");
  // Extraction in memory mode hands the string itself over, and the concrete type shows that this
  // route was taken.
  EXPECT_NE(dynamic_cast<StringSharedBufferImpl*>(content.get()), nullptr);
}

// Follows two files: one whose path is handed over and must outlive its buffer, and one that is
// never handed over and must vanish with it.
TEST(WriteOnlyBufferTest, FileModeHandOver) {
  const std::string dir = wobDirectory();
  std::string kept;
  {
    WriteOnlyBuffer buffer(kThreshold, FileSystem::Path(dir), false);
    EXPECT_TRUE(buffer.append("part one;"));
    EXPECT_TRUE(buffer.append("part two"));
    // "part one;" has 9 bytes and "part two" 8. The total is right even while the bytes still sit
    // in the stream's buffer.
    EXPECT_EQ(buffer.size(), 17u);
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(buffer.getReadOnlySharedBuffer()),
              "part one;part two");
    // Without WriteBodyToFile the content is not handed out as a buffer.
    EXPECT_EQ(buffer.extractReadOnlySharedBuffer(), nullptr);
    // Both the snapshot and the refused extraction must leave the stream open at its end, so this
    // byte lands directly after "part two".
    EXPECT_TRUE(buffer.append("!"));
    // From here the file belongs to the test, which has to remove it; the buffer's destructor no
    // longer does.
    kept = buffer.extractFilePath().string();
    EXPECT_FALSE(kept.empty());
  }
  EXPECT_EQ(testing::readFile(kept), "part one;part two!");
  EXPECT_TRUE(testing::removePath(kept));

  std::string dropped;
  {
    WriteOnlyBuffer buffer(kThreshold, FileSystem::Path(dir), false);
    // The path is noted while the buffer lives, since the file can only be looked up by name
    // afterwards.
    dropped = buffer.getFilePath().string();
    EXPECT_TRUE(buffer.append("gone"));
    EXPECT_TRUE(testing::pathExists(dropped));
  }
  EXPECT_FALSE(testing::pathExists(dropped));
}

// A successful extraction in memory mode finishes the buffer; each operation is then called on it
// and must log its own message.
TEST(WriteOnlyBufferTest, EveryOperationAfterHandOverIsRefused) {
  LogCapture log;
  WriteOnlyBuffer buffer(8, FileSystem::Path(), false);
  ASSERT_TRUE(buffer.append("x"));
  ASSERT_NE(buffer.extractReadOnlySharedBuffer(), nullptr);

  EXPECT_FALSE(buffer.append("y"));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.getFilePath().empty());
  // The snapshot is an empty buffer and not null, while the extraction further down gives null.
  // Callers can rely on this difference.
  Ptr snapshot = buffer.getReadOnlySharedBuffer();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->size(), 0u);
  EXPECT_TRUE(buffer.extractFilePath().empty());
  EXPECT_EQ(buffer.extractReadOnlySharedBuffer(), nullptr);

  const char* messages[] = {
      "[DFLog::WriteOnlyBuffer] Cannot append data to moved WriteOnlyBuffer",
      "[DFLog::WriteOnlyBuffer] Cannot get size of moved WriteOnlyBuffer",
      "[DFLog::WriteOnlyBuffer] WriteOnlyBuffer is moved, cannot get file path",
      "[DFLog::WriteOnlyBuffer] WriteOnlyBuffer is moved, cannot extract file path",
      "[DFLog::WriteOnlyBuffer] Cannot extract ReadOnlySharedBuffer from moved WriteOnlyBuffer",
  };
  for (const char* message : messages) EXPECT_GE(log.count(message), 1u) << message;
  // getFilePath ran twice: on its own and inside the snapshot.
  EXPECT_EQ(log.count(messages[2]), 2u);
}

// Two failures are provoked under a 1000-byte file limit. 5000 bytes overflow the stream's buffer,
// so the append itself meets the limit. 1500 bytes fit in that buffer, so the append succeeds and
// the error appears only when extractFilePath closes the file. This needs a stream buffer that
// holds 1500 bytes but not 5000.
TEST(WriteOnlyBufferDeathTest, FailedWritesAndClosesAreReported) {
  const std::string dir = wobDirectory();
  // The child process keeps the size limit and the ignored signal away from the other tests.
  EXPECT_EXIT(
      {
        LogCapture log;
        // A write past the limit then fails (EFBIG) instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        const platform::testing::ScopedFileSizeLimit limit(1000);
        WriteOnlyBuffer big(kThreshold, FileSystem::Path(dir), false);
        const bool writeFails = !big.append(std::string(5000, 'x'));
        WriteOnlyBuffer small(kThreshold, FileSystem::Path(dir), false);
        const bool buffered = small.append(std::string(1500, 'y'));
        const std::string path = small.extractFilePath().string();
        const bool ok = writeFails && buffered && !path.empty() &&
                        log.count("[DFLog::WriteOnlyBuffer] Failed to write to file ") == 1 &&
                        log.count(" != 5000") == 1 &&
                        log.count("[DFLog::WriteOnlyBuffer] Failed to close file " + path) == 1;
        testing::removePath(path);
        std::fprintf(stderr, ok ? "failures reported\n" : "failures missed\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failures reported");
}

// 200 MiB go through a file-mode buffer and come out as one mapped buffer,
// byte-exact, also through slices. Runs with loaded flags.
bool twoHundredMiBRoundTrip(const std::string& dir) {
  // These settings are process-wide and are not put back, so the function has to run in a child
  // process.
  Flag::setFlagsLoaded();
  FFlag::WriteBodyToFile.word = 1;
  FFlag::EnableMmapForFileReading.word = 1;
  constexpr uint64_t kTotal = 200ull << 20;
  constexpr size_t kChunk = (1 << 20) + 13;  // pieces that straddle pages
  std::vector<uint8_t> chunk(kChunk);
  WriteOnlyBuffer buffer(kTotal, FileSystem::Path(dir), false);
  const std::string path = buffer.getFilePath().string();
  if (path.empty()) return false;
  for (uint64_t offset = 0; offset < kTotal; offset += kChunk) {
    // The total is 209715200 bytes and a piece 1048589, so there are 199 full pieces and a last
    // one of 1045989.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kTotal - offset));
    // The pattern is taken at the absolute offset, so a lost, repeated or misplaced piece shows up
    // as a mismatch.
    for (size_t i = 0; i < n; ++i) chunk[i] = testing::patternByte(offset + i);
    if (!buffer.append(chunk.data(), n)) return false;
  }
  if (buffer.size() != kTotal) return false;
  Ptr content = buffer.extractReadOnlySharedBuffer();
  if (!content || content->size() != kTotal ||
      content->residency() != ReadOnlySharedBuffer::Residency::Mapped)
    return false;
  if (testing::pathExists(path)) return false;  // removed; the mapping stays valid
  const uint8_t* data = content->data();
  for (uint64_t i = 0; i < kTotal; ++i)
    if (data[i] != testing::patternByte(i)) return false;
  // The length is what is asked for; expected is what remains once the slice is cut off at the end
  // of the content.
  struct Range {
    uint64_t offset, length, expected;
  };
  // The cases are the start, two bytes across the 4096-byte page edge, a run starting on the last
  // byte of the first piece, a request for 1000 bytes with only 100 left, and an empty slice,
  // which must still count as mapped.
  const Range ranges[] = {{0, 10, 10},
                          {4095, 2, 2},
                          {kChunk - 1, 3 * kChunk, 3 * kChunk},
                          {kTotal - 100, 1000, 100},
                          {kTotal / 2, 0, 0}};
  for (const Range& r : ranges) {
    // A fresh copy of the pointer is passed, so content stays usable for the next range and the
    // final check.
    Ptr slice = ReadOnlySharedBuffer::slice(Ptr(content), r.offset, r.length);
    if (slice->size() != r.expected ||
        slice->residency() != ReadOnlySharedBuffer::Residency::Mapped)
      return false;
    for (uint64_t i = 0; i < slice->size(); ++i)
      if (slice->data()[i] != testing::patternByte(r.offset + i)) return false;
    // Offsets in a slice of a slice count from the outer slice, so the inner first byte is at
    // r.offset + 1. For the range at 4095 with 2 bytes the inner content is not compared, since
    // only sizes above 6 hold the full five bytes after the first.
    Ptr inner = ReadOnlySharedBuffer::slice(std::move(slice), 1, 5);
    if (r.expected > 6 && inner->data()[0] != testing::patternByte(r.offset + 1)) return false;
  }
  return content->prefetch() == 0;
}

// The folder is prepared in the parent. The child must both exit with 0 and print the success
// line, so a crash or an early exit does not pass.
TEST(WriteOnlyBufferDeathTest, TwoHundredMiBComeOutMappedAndSliced) {
  const std::string dir = wobDirectory();
  EXPECT_EXIT(
      {
        const bool ok = twoHundredMiBRoundTrip(dir);
        std::fprintf(stderr, ok ? "200 MiB byte-exact\n" : "200 MiB broken\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "200 MiB byte-exact");
}

}  // namespace
}  // namespace ZVT
