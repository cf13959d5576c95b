/*
 * Checks which inputs give null, the shared empty buffer, a memory copy or a mapping, and that an
 * open stream is read whole and left open. The first two tests run before flags are loaded, so
 * they see only the memory path. The last one loads the flags and switches mapping on, which it
 * does in a death-test child process so that this process keeps its own flag state.
 */
#include "base/runtime/read_whole_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/data/buffers_test_util.h"
#include "base/flags/flags_loaded.h"
#include "platform/pages.h"

namespace ZVT {
namespace {

using Ptr = ReadOnlySharedBuffer::Ptr;

TEST(ReadWholeFileTest, ResultsByKindOfFile) {
  ZVT::test::TempFolder dir("zvt-scratch");
  testing::writeFile(dir.child("empty"), "");
  // The explicit length keeps the zero byte inside the text: 5 + 1 + 4 = 10 bytes. Built from the
  // literal alone, the string would end after "bytes", and a reader that stops at a zero byte
  // would go unnoticed.
  testing::writeFile(dir.child("text"), std::string("bytes\0more", 10));

  EXPECT_EQ(readWholeFile(dir.child("missing"), 0), nullptr);
  EXPECT_EQ(readWholeFile(dir.path(), 0), nullptr);   // a folder
  EXPECT_EQ(readWholeFile("/dev/null", 0), nullptr);  // not a regular file
  // The casts pick the overload, since a bare nullptr fits several of them.
  EXPECT_EQ(readWholeFile(static_cast<const char*>(nullptr), 0), nullptr);
  EXPECT_EQ(readWholeFile(static_cast<FILE*>(nullptr), 0), nullptr);
  EXPECT_EQ(readWholeFile(dir.child("empty"), 0), ReadOnlySharedBuffer::emptyBuffer());

  // 0 and 1 both ask for no alignment, and a 10-byte file is too short to be raised to 64; 64 and
  // 4096 take the aligned allocation.
  for (size_t alignment : {0, 1, 64, 4096}) {
    Ptr buffer = readWholeFile(dir.child("text").c_str(), alignment);
    ASSERT_NE(buffer, nullptr) << alignment;
    EXPECT_EQ(ReadOnlySharedBuffer::toStringView(buffer), std::string_view("bytes\0more", 10));
    // Flags not loaded: memory, never a mapping.
    EXPECT_EQ(buffer->residency(), ReadOnlySharedBuffer::Residency::Unknown);
    if (alignment > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data()) % alignment, 0u);
    }
  }
}

TEST(ReadWholeFileTest, OpenStreamIsReadFromItsStartAndStaysOpen) {
  ZVT::test::TempFolder dir("zvt-scratch");
  testing::writeFile(dir.child("f"), "0123456789");
  FILE* file = std::fopen(dir.child("f").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // A read from the current position would give only "456789".
  std::fseek(file, 4, SEEK_SET);
  EXPECT_EQ(ReadOnlySharedBuffer::toStringView(readWholeFile(file, 0)), "0123456789");
  EXPECT_EQ(std::fseek(file, 0, SEEK_SET), 0);  // still open
  std::fclose(file);
}

TEST(ReadWholeFileDeathTest, MappedWithTheFlagFromOnePageOn) {
  ZVT::test::TempFolder dir("zvt-scratch");
  const size_t page = platform::pageSize();
  // Five bytes past a page boundary, so the mapping ends inside a page and its length must still
  // be exact: 12293 bytes with 4096-byte pages.
  std::string big(3 * page + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(testing::patternByte(i));
  testing::writeFile(dir.child("big"), big);
  // One byte short of a page is the largest size that stays in memory with the flag on.
  testing::writeFile(dir.child("small"), std::string(page - 1, 's'));
  // The order matters: the first read has flags loaded but mapping still at its default of false,
  // which shows that loading alone maps nothing. The child reports through its exit code and
  // stderr, both of which must match.
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        const bool offMemory = readWholeFile(dir.child("big"), 0)->residency() ==
                               ReadOnlySharedBuffer::Residency::Unknown;
        FFlag::EnableMmapForFileReading.word = 1;
        Ptr mapped = readWholeFile(dir.child("big"), 0);
        Ptr small = readWholeFile(dir.child("small"), 0);
        const bool ok = offMemory &&
                        mapped->residency() == ReadOnlySharedBuffer::Residency::Mapped &&
                        ReadOnlySharedBuffer::toStringView(mapped) == big &&
                        small->residency() == ReadOnlySharedBuffer::Residency::Unknown &&
                        small->size() == page - 1;
        std::fprintf(stderr, ok ? "mapping rules hold\n" : "mapping rules broken\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "mapping rules hold");
}

}  // namespace
}  // namespace ZVT
