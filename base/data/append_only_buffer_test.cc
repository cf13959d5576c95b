/*
 * Exercises the append-only buffers through the factory and through their concrete classes: choice
 * of back end, limits, growth, extraction, file lifetime and failure reports. Log captures tie
 * refusals to the exact line they write, so a change to a message's wording must be made here too.
 * File names come from one counter for the whole process, and two tests depend on it: the
 * planted-link test predicts the next name, and the death test's child must clear away its files.
 */
#include "base/data/append_only_buffer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "base/data/buffers_test_util.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/directories.h"
#include "platform/mimalloc_category.h"
#include "platform/process/child_test_util.h"

namespace ZVT {
namespace {

using Backend = AppendOnlyBuffer::Backend;
using FLog::testing::LogCapture;
using Ptr = ReadOnlySharedBuffer::Ptr;
using testing::modeOf;

class AppendOnlyBufferTest : public ::testing::Test {
 protected:
  // Runs before each test body, because the factory asks for the cache directory as soon as a file
  // is wanted.
  void SetUp() override { testing::testCacheHome(); }
};

// Gives 0 for a file or a null buffer, which is why file rows in the table below expect a capacity
// of 0.
uint64_t capacityOf(const std::unique_ptr<AppendOnlyBuffer>& buffer) {
  if (auto* heap = dynamic_cast<GrowableHeapAppendOnlyBuffer*>(buffer.get()))
    return heap->capacity();
  if (auto* heap = dynamic_cast<HeapAppendOnlyBuffer*>(buffer.get())) return heap->capacity();
  return 0;
}

// An empty result means that the buffer is not backed by a file, or no longer has one.
std::string fileOf(const std::unique_ptr<AppendOnlyBuffer>& buffer) {
  auto* file = dynamic_cast<FileAppendOnlyBuffer*>(buffer.get());
  return file ? file->path() : std::string();
}

TEST_F(AppendOnlyBufferTest, FactoryPicksTheBackend) {
  LogCapture log;
  struct Case {
    Backend backend;
    uint64_t expected;
    bool valid;
    Backend result;
    uint64_t capacity;
  };
  // The first two rows sit on both sides of the threshold: 64 * 1024 = 65536 still goes to the
  // heap, one byte more to a file. In rows with `valid` false the last two values are placeholders
  // that are not compared.
  const Case cases[] = {
      {Backend::Auto, 65536, true, Backend::GrowableHeap, 65536},
      {Backend::Auto, 65537, true, Backend::File, 0},
      {Backend::Heap, 100, true, Backend::Heap, 100},
      {Backend::GrowableHeap, 0, true, Backend::GrowableHeap, 512},
      {Backend::File, 0, true, Backend::File, 0},
      {Backend::Auto, 0, false, Backend::Auto, 0},
      {Backend::Heap, 0, false, Backend::Auto, 0},
      {static_cast<Backend>(4), 10, false, Backend::Auto, 0},
      {Backend::GrowableHeap, GrowableHeapAppendOnlyBuffer::kMaxCapacity + 1, false, Backend::Auto,
       0},
      {Backend::Heap, uint64_t{1} << 62, false, Backend::Auto, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.backend) << " " << c.expected);
    std::unique_ptr<AppendOnlyBuffer> buffer = AppendOnlyBuffer::create(c.backend, c.expected);
    ASSERT_EQ(buffer != nullptr, c.valid);
    if (!buffer) continue;
    EXPECT_TRUE(buffer->isValid());
    EXPECT_EQ(buffer->backend(), c.result);
    EXPECT_EQ(capacityOf(buffer), c.capacity);
    if (c.result == Backend::File) {
      const std::string path = fileOf(buffer);
      const std::string folder = FileSystem::getTempRoot() + "/aob";
      // Searching backwards from position 0 can match only at the start, so this tests a prefix;
      // the number behind it differs from run to run.
      EXPECT_EQ(path.rfind(folder + "/aob-", 0), 0u) << path;
      // Only the owner may read or write the file, and only the owner may enter the folder.
      EXPECT_EQ(modeOf(path), 0600u);
      EXPECT_EQ(modeOf(folder), 0700u);
    }
  }
  // Two rows write this line, Auto and Heap with size 0. The row with the unknown value 4 is
  // refused without a log line.
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] expectedSize must be greater than zero for Auto "
                      "or Heap backend"),
            2u);
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer requested capacity "
                      "2147483649 exceeds max capacity 2147483648"),
            1u);
  // The fixed block has no maximum of its own, so 2^62 bytes get as far as the allocator and fail
  // there, unlike the growing block's refusal above.
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer failed to allocate "
                      "4611686018427387904 bytes"),
            1u);

  // A named subfolder replaces only the folder; the file keeps its prefix.
  std::unique_ptr<AppendOnlyBuffer> named = AppendOnlyBuffer::create(Backend::File, 1, "parts");
  EXPECT_EQ(fileOf(named).rfind(FileSystem::getTempRoot() + "/parts/aob-", 0), 0u);
}

TEST_F(AppendOnlyBufferTest, UnusableCacheFolderFallsBackToTheGrowingBlock) {
  const std::string root = FileSystem::getCacheDirectory(true);
  // A regular file where a parent folder is needed makes it impossible to create "blocked/inner".
  testing::writeFile(root + "/blocked", "a file, not a folder");
  LogCapture log;
  std::unique_ptr<AppendOnlyBuffer> buffer =
      AppendOnlyBuffer::create(Backend::File, 100, "blocked/inner");
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->backend(), Backend::GrowableHeap);
  // The fallback block starts with the expected size, not with its default of 512.
  EXPECT_EQ(capacityOf(buffer), 100u);
  // The lookup throws here, so the factory logs this line, goes on with an empty path and logs the
  // next one as well.
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] Failed to get temporary directory path"), 1u);
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] Path must not be empty"), 1u);
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] FileAppendOnlyBuffer creation failed, falling "
                      "back to GrowableHeap backend"),
            0u);  // a Warning: above the channel's threshold
  // Without an expected size there is nothing to fall back to.
  EXPECT_EQ(AppendOnlyBuffer::create(Backend::File, 0, "blocked/inner"), nullptr);
}

TEST_F(AppendOnlyBufferTest, PlantedLinkAtTheNameIsNeverFollowed) {
  ZVT::test::TempFolder scratch("zvt-scratch");
  const std::string victim = scratch.child("victim");
  testing::writeFile(victim, "precious");
  // Creating one file reveals where the counter stands. The next file gets that number plus one,
  // provided that nothing else draws a number before the create call below.
  std::unique_ptr<AppendOnlyBuffer> probe = AppendOnlyBuffer::create(Backend::File, 1);
  const std::string probePath = fileOf(probe);
  // The last "aob-" is searched for because the folder part of the path may contain the same text;
  // 4 is the length of that prefix.
  const uint64_t number = std::stoull(probePath.substr(probePath.rfind("aob-") + 4));
  const std::string next =
      probePath.substr(0, probePath.rfind("aob-")) + "aob-" + std::to_string(number + 1);
  ASSERT_TRUE(testing::makeSymlink(victim, next));

  LogCapture log;
  std::unique_ptr<AppendOnlyBuffer> buffer = AppendOnlyBuffer::create(Backend::File, 10);
  ASSERT_NE(buffer, nullptr);
  // The factory does not try another number: one taken name is enough to send it to memory.
  EXPECT_EQ(buffer->backend(), Backend::GrowableHeap);
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] FileAppendOnlyBuffer failed to create temporary "
                      "file " +
                      next),
            1u);
  EXPECT_TRUE(buffer->append("data"));
  // Neither the failed creation nor the append may have reached the link's target.
  EXPECT_EQ(testing::readFile(victim), "precious");
  // The link must also outlive the failed attempt, which shows that the sink deletes only a file
  // that it made itself.
  EXPECT_TRUE(FileSystem::isSymlink(FileSystem::Path(next)));
  testing::removePath(next);
}

TEST_F(AppendOnlyBufferTest, FixedBlock) {
  LogCapture log;
  HeapAppendOnlyBuffer buffer(100);
  EXPECT_FALSE(buffer.append(nullptr, 5));
  EXPECT_FALSE(buffer.append("x", 0));
  // The cast selects the overload for text, whose own null check has to come before strlen.
  EXPECT_FALSE(buffer.append(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(buffer.append(std::string(95, 'a')));
  // Five bytes are free, so ten are refused as a whole; the size checked next shows that no part
  // of them was stored.
  EXPECT_FALSE(buffer.append(std::string(10, 'b')));
  EXPECT_EQ(buffer.size(), 95u);
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer exceeded capacity: size_=95 "
                      "+ size=10 > capacity_=100"),
            1u);
  // Exactly fills the block, showing that the limit itself is allowed.
  EXPECT_TRUE(buffer.append("bcdef"));
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_TRUE(buffer.extractFilePath().empty());

  Ptr copy = buffer.getReadOnlySharedBuffer();
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(copy), std::string(95, 'a') + "bcdef");
  EXPECT_NE(copy->data(), nullptr);
  Ptr block = buffer.extractReadOnlySharedBuffer();
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(block), ReadOnlySharedBuffer::toStringView(copy));
  // Different addresses with equal content show that the first call copied, while the extraction
  // handed out another block.
  EXPECT_NE(block->data(), copy->data());
  EXPECT_FALSE(buffer.isValid());
  EXPECT_EQ(buffer.capacity(), 100u);  // kept
  EXPECT_FALSE(buffer.append("z"));
  // Null and not the shared empty buffer, because the storage itself is gone.
  EXPECT_EQ(buffer.getReadOnlySharedBuffer(), nullptr);
  EXPECT_EQ(buffer.extractReadOnlySharedBuffer(), nullptr);

  HeapAppendOnlyBuffer empty(8);
  // Compares pointers: an empty sink returns the one shared instance and allocates nothing.
  EXPECT_EQ(empty.getReadOnlySharedBuffer(), ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_EQ(empty.extractReadOnlySharedBuffer(), ReadOnlySharedBuffer::emptyBuffer());
  // Extracting nothing leaves the block in place, so the sink still accepts bytes.
  EXPECT_TRUE(empty.isValid());
  EXPECT_TRUE(empty.append("ok"));

  // Drops the lines of the steps above so that the count below concerns the zero-sized block
  // alone.
  log.clear();
  HeapAppendOnlyBuffer zero(0);
  EXPECT_FALSE(zero.isValid());
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] HeapAppendOnlyBuffer capacity must be greater "
                      "than zero"),
            1u);
}

TEST_F(AppendOnlyBufferTest, GrowingBlock) {
  LogCapture log;
  GrowableHeapAppendOnlyBuffer buffer(512);
  // Longer than the initial 512 bytes, so a single append has to double twice, and filled by
  // position so that the comparison covers more than the length.
  std::string expected(1500, '\0');
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>(testing::patternByte(i));
  EXPECT_TRUE(buffer.append(expected));
  EXPECT_EQ(buffer.capacity(), 2048u);
  // 1504 bytes fit into 2048, so this append writes behind the old content without growing.
  EXPECT_TRUE(buffer.append("tail"));
  expected += "tail";
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(buffer.getReadOnlySharedBuffer()), expected);

  // Past the maximum: refused before anything is read or grown.
  EXPECT_FALSE(buffer.append("x", GrowableHeapAppendOnlyBuffer::kMaxCapacity));
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] GrowableHeapAppendOnlyBuffer exceeded max "
                      "capacity: size_=1504 + size=2147483648 > kMaxCapacity=2147483648"),
            1u);
  // The refused append must not have touched the block, as the limit is checked before growing.
  EXPECT_EQ(buffer.capacity(), 2048u);

  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(buffer.extractReadOnlySharedBuffer()), expected);
  EXPECT_FALSE(buffer.isValid());
  // Falls to 0 here, whereas the fixed block keeps reporting its capacity after extraction.
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_FALSE(buffer.append("more"));

  GrowableHeapAppendOnlyBuffer empty(0);
  EXPECT_EQ(empty.capacity(), 512u);
  EXPECT_EQ(empty.extractReadOnlySharedBuffer(), ReadOnlySharedBuffer::emptyBuffer());
  EXPECT_TRUE(empty.isValid());
}

// Tests the calculation alone: grownCapacity is static and allocates nothing, so sizes around 1
// GiB cost no memory and no fixture is needed.
TEST(GrowableHeapAppendOnlyBufferTest, GrowthDoublesUpToTheMaximum) {
  constexpr uint64_t kGiB = 1073741824;
  constexpr uint64_t kMax = GrowableHeapAppendOnlyBuffer::kMaxCapacity;
  struct Case {
    uint64_t capacity, needed, expected;
  };
  // Growth doubles the given value and does not round to powers of two, hence 1000 to 2000. From
  // half a GiB plus 1, one doubling gives 1 GiB plus 2, still short of the 5 needed, and the next
  // step jumps to the maximum. From 3 the doubling reaches 1610612736, which is past 1 GiB, and
  // jumps as well.
  const Case cases[] = {
      {512, 1500, 2048},
      {512, 512, 512},
      {0, 1, 512},
      {0, 513, 1024},
      {1000, 1001, 2000},
      {kGiB, kGiB + 1, kMax},
      {kGiB + 1, kGiB + 2, kMax},
      {kGiB / 2 + 1, kGiB + 5, kMax},
      {3, kMax, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GrowableHeapAppendOnlyBuffer::grownCapacity(c.capacity, c.needed), c.expected)
        << c.capacity << " -> " << c.needed;
}

TEST_F(AppendOnlyBufferTest, ExtractionTrimsLargeSpareParts) {
  struct Case {
    uint64_t capacity, size;
    bool trimmed;
  };
  // Only the first row meets both conditions for trimming. The second leaves 400 bytes spare,
  // below the minimum of 512; the third leaves 600, enough for that but not more than half of its
  // 2000 bytes.
  const Case cases[] = {{4096, 1000, true}, {1400, 1000, false}, {2600, 2000, false}};
  for (const Case& c : cases) {
    GrowableHeapAppendOnlyBuffer buffer(c.capacity);
    ASSERT_TRUE(buffer.append(std::string(c.size, 'k')));
    Ptr content = buffer.extractReadOnlySharedBuffer();
    ASSERT_EQ(content->size(), c.size);
    // Asks the allocator for the real size of the block, since the shared buffer reports only the
    // content's size. The margin of 16 leaves room for rounding; an untrimmed block must still
    // span its whole capacity.
    const size_t usable = platform::mi_malloc_usable_size(content->data());
    if (c.trimmed)
      EXPECT_LT(usable, c.size + 16) << c.capacity;
    else
      EXPECT_GE(usable, c.capacity) << c.capacity;
  }
}

TEST_F(AppendOnlyBufferTest, FileBackend) {
  std::unique_ptr<AppendOnlyBuffer> buffer = AppendOnlyBuffer::create(Backend::File, 10);
  const std::string path = fileOf(buffer);
  EXPECT_FALSE(buffer->append(nullptr, 1));
  EXPECT_FALSE(buffer->append("", 0));
  EXPECT_TRUE(buffer->append("first,"));
  // Counts the bytes even if they are still in the stream's buffer.
  EXPECT_EQ(buffer->size(), 6u);
  // Reading midway must flush first and leave the stream open at its end, which the following
  // append and the final content confirm.
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(buffer->getReadOnlySharedBuffer()), "first,");
  EXPECT_TRUE(buffer->append(std::string_view("second")));
  Ptr content = buffer->extractReadOnlySharedBuffer();
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(content), "first,second");
  EXPECT_FALSE(testing::pathExists(path));  // removed
  EXPECT_FALSE(buffer->isValid());
  // The stream is closed, so there is no position left to report.
  EXPECT_EQ(buffer->size(), 0u);
  EXPECT_EQ(buffer->extractReadOnlySharedBuffer(), nullptr);

  // Handing the file over: it survives the buffer.
  std::string handed;
  {
    std::unique_ptr<AppendOnlyBuffer> owner = AppendOnlyBuffer::create(Backend::File, 10);
    EXPECT_TRUE(owner->append("kept"));
    // From here the file belongs to the test, and the buffer's destructor at the end of the block
    // must not remove it.
    handed = owner->extractFilePath().string();
    EXPECT_FALSE(handed.empty());
    LogCapture log;
    // The second call finds no open stream and logs an empty path, which is why the expected line
    // ends after the colon.
    EXPECT_TRUE(owner->extractFilePath().empty());
    EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] Failed to close file while extracting file "
                        "path: "),
              1u);
  }
  EXPECT_EQ(testing::readFile(handed), "kept");
  // Nobody else deletes a file that was handed over.
  testing::removePath(handed);

  // Dropping the buffer removes its file.
  std::string dropped;
  {
    std::unique_ptr<AppendOnlyBuffer> owner = AppendOnlyBuffer::create(Backend::File, 10);
    // The path is noted while the buffer lives, because it cannot be asked for afterwards.
    dropped = fileOf(owner);
    EXPECT_TRUE(testing::pathExists(dropped));
  }
  EXPECT_FALSE(testing::pathExists(dropped));

  LogCapture log;
  // Built directly, because the factory stops at an empty path before it reaches this constructor.
  FileAppendOnlyBuffer noPath{std::string()};
  EXPECT_FALSE(noPath.isValid());
  EXPECT_EQ(log.count("[DFLog::AppendOnlyBuffer] Path must not be empty"), 1u);
  EXPECT_EQ(noPath.getReadOnlySharedBuffer(), nullptr);
}

TEST(AppendOnlyBufferDeathTest, FailedWritesFlushesAndClosesAreReported) {
  // This test has no fixture, so it prepares the cache home itself.
  testing::testCacheHome();
  // The body runs in a child process, so the ignored signal and the limit of 1000 bytes do not
  // reach other tests. The sizes choose where the failure appears: 5000 bytes are meant to fail
  // within the append, while 1500 are to wait in the stream's buffer and fail only at the flush or
  // the close. That is why the last append must report success before the extraction gives no
  // path. _Exit runs no destructors, so the buffers are reset by hand to delete their files.
  EXPECT_EXIT(
      {
        LogCapture log;
        // A write past the limit then fails (EFBIG) instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        const platform::testing::ScopedFileSizeLimit limit(1000);
        std::unique_ptr<AppendOnlyBuffer> big = AppendOnlyBuffer::create(Backend::File, 10);
        const bool writeFails = !big->append(std::string(5000, 'x'));
        std::unique_ptr<AppendOnlyBuffer> flushed = AppendOnlyBuffer::create(Backend::File, 10);
        const std::string flushedPath = fileOf(flushed);
        flushed->append(std::string(1500, 'y'));
        flushed->getReadOnlySharedBuffer();
        std::unique_ptr<AppendOnlyBuffer> small = AppendOnlyBuffer::create(Backend::File, 10);
        const std::string path = fileOf(small);
        const bool buffered = small->append(std::string(1500, 'y'));
        const bool noPath = small->extractFilePath().empty();
        const bool ok =
            writeFails && buffered && noPath &&
            log.count("[DFLog::AppendOnlyBuffer] Failed to write to file ") == 1 &&
            log.count(" != 5000") == 1 &&
            log.count("[DFLog::AppendOnlyBuffer] Failed to flush file " + flushedPath +
                      ": rc -1") == 1 &&
            log.count("[DFLog::AppendOnlyBuffer] Failed to close file " + path + ", rc: -1") == 1 &&
            log.count(
                "[DFLog::AppendOnlyBuffer] Failed to close file while extracting file "
                "path: " +
                path) == 1 &&
            !testing::pathExists(path);  // removed after the failed close
        if (!ok)
          for (const std::string& line : log.all()) std::fprintf(stderr, "%s\n", line.c_str());
        // The child numbers its files on from the parent's counter: files it
        // left behind would take the names the parent gives out next.
        big.reset();
        flushed.reset();
        small.reset();
        std::fprintf(stderr, ok ? "failures reported\n" : "failures missed\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failures reported");
}

}  // namespace
}  // namespace ZVT
