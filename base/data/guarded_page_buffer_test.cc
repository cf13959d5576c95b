/*
 * Checks the page-guarded buffer from outside, by asking the system for the protection of its
 * pages and whether they are still mapped. The tests cover the layout for sizes around page
 * boundaries, refused requests, the sharing and release of one mapping by several handles, loading
 * from files with the exact error texts, and the faults on the guard pages. Sizes are given in
 * terms of P, so they follow the system's page size.
 */
#include "base/data/guarded_page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/data/buffers_test_util.h"
#include "platform/pages.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/mappings_test_util.h"

namespace ZVT {
namespace {

const size_t P = platform::pageSize();

using platform::testing::isUnmapped;
using platform::testing::protectionAt;

// The page layout: guard, header, guard, n data pages, guard, and nothing
// mapped on either side of the 4 + n pages that belong to the buffer.
void expectLayout(const GuardedPageBuffer& buffer, size_t dataPages) {
  const uint8_t* base = static_cast<const uint8_t*>(buffer.mappingBase());
  EXPECT_EQ(buffer.data(), base + 3 * P);
  // The text has the form of the kernel's mapping list: read, write and execute, then p for
  // private. "---p" is a page without any access.
  EXPECT_EQ(protectionAt(base), "---p");
  EXPECT_EQ(protectionAt(base + P), "rw-p");
  EXPECT_EQ(protectionAt(base + 2 * P), "---p");
  for (size_t i = 0; i < dataPages; ++i) EXPECT_EQ(protectionAt(base + (3 + i) * P), "rw-p");
  EXPECT_EQ(protectionAt(base + (3 + dataPages) * P), "---p");
}

TEST(GuardedPageBufferTest, PageLayoutBySize) {
  struct Case {
    size_t size;
    size_t dataPages;
  };
  // One byte past a page needs a second one, and 5 * P - 1 still fits in five. For size 0 there is
  // no data page, so data() points at the closing guard.
  const Case cases[] = {{0, 0}, {1, 1}, {P, 1}, {P + 1, 2}, {5 * P - 1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    GuardedPageBuffer buffer = GuardedPageBuffer::create(c.size, 1);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.size(), c.size);
    expectLayout(buffer, c.dataPages);
    // The tail of the last data page belongs to the buffer.
    if (c.dataPages) std::memset(buffer.data(), 0x5A, c.dataPages * P);
    // Fetched before the reset, because an empty handle no longer knows its mapping. Afterwards it
    // serves as a bare address and is not read through.
    const uint8_t* base = static_cast<const uint8_t*>(buffer.mappingBase());
    buffer.reset();
    for (size_t page = 0; page < 4 + c.dataPages; ++page) EXPECT_TRUE(isUnmapped(base + page * P));
  }
}

TEST(GuardedPageBufferTest, BadRequestsThrowBadAlloc) {
  // 0, 3 and 48 are not powers of two; 2 * P is one, but larger than a page.
  for (size_t alignment : {size_t{0}, size_t{3}, 2 * P, size_t{48}})
    EXPECT_THROW(GuardedPageBuffer::create(10, alignment), std::bad_alloc) << alignment;
  for (size_t alignment : {size_t{1}, size_t{16}, P}) {
    GuardedPageBuffer buffer = GuardedPageBuffer::create(10, alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % alignment, 0u);
  }
  EXPECT_THROW(GuardedPageBuffer::create(SIZE_MAX, 1), std::bad_alloc);
  // Rounded up, this size gives exactly the largest page count that the overflow check in create
  // lets through, so here it is the mapping that has to fail. SIZE_MAX above is stopped by the
  // check itself.
  EXPECT_THROW(GuardedPageBuffer::create(SIZE_MAX - 5 * P, 1), std::bad_alloc);
}

TEST(GuardedPageBufferTest, HandlesShareOneMapping) {
  GuardedPageBuffer first = GuardedPageBuffer::create(100, 1);
  std::memcpy(first.data(), "shared", 6);
  const void* base = first.mappingBase();

  GuardedPageBuffer copy = first;
  EXPECT_EQ(copy, first);
  first.reset();
  EXPECT_FALSE(first);
  EXPECT_TRUE(first == nullptr);
  EXPECT_EQ(std::memcmp(copy.data(), "shared", 6), 0);

  // The alias makes both sides the same handle, which takes the early return for self-assignment.
  GuardedPageBuffer& alias = copy;
  copy = alias;  // self-assignment changes nothing
  EXPECT_EQ(std::memcmp(copy.data(), "shared", 6), 0);

  GuardedPageBuffer moved = std::move(copy);
  // A moved-from handle is empty by contract and may be tested or assigned again.
  EXPECT_FALSE(copy);
  GuardedPageBuffer other = GuardedPageBuffer::create(1, 1);
  const void* otherBase = other.mappingBase();
  other = moved;  // releases the other mapping
  EXPECT_TRUE(isUnmapped(otherBase));
  EXPECT_EQ(other, moved);

  GuardedPageBuffer third = GuardedPageBuffer::create(1, 1);
  // Handles are ordered by mapping address, which is not known in advance, so the expected order
  // is worked out here.
  const bool less = third.mappingBase() < moved.mappingBase();
  EXPECT_EQ(third < moved, less);
  EXPECT_EQ(third > moved, !less);
  EXPECT_TRUE(third != moved);
  EXPECT_TRUE(moved <= other && moved >= other);
  // third now holds the shared mapping and moved the small one, which the move assignment below
  // releases.
  third.swap(moved);
  EXPECT_EQ(third.mappingBase(), base);
  moved = std::move(third);
  EXPECT_EQ(moved.mappingBase(), base);

  // other and moved were the two handles left on this mapping: it must outlast the first reset and
  // go with the second.
  other.reset();
  EXPECT_FALSE(isUnmapped(base));
  moved.reset();
  EXPECT_TRUE(isUnmapped(base));

  // Copies made and dropped on several threads.
  GuardedPageBuffer hot = GuardedPageBuffer::create(10, 1);
  const void* hotBase = hot.mappingBase();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([hot] {
      // Each thread takes and drops 10,000 references on the same count. A lost update would unmap
      // the page too early or leave it mapped at the end.
      for (int i = 0; i < 10000; ++i) {
        GuardedPageBuffer local = hot;
        local.data()[0] = 1;
      }
    });
  // Dropped before the joins, so the last reference belongs to one of the threads' own copies and
  // is released there.
  hot.reset();
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(isUnmapped(hotBase));
}

TEST(GuardedPageBufferTest, LoadReadsWholeFiles) {
  ZVT::test::TempFolder dir("zvt-scratch");
  // Three full pages and 17 bytes need a fourth page, which expectLayout checks below.
  std::string content(3 * P + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(testing::patternByte(i));
  testing::writeFile(dir.child("data"), content);
  testing::writeFile(dir.child("empty"), "");

  GuardedPageBuffer loaded = GuardedPageBuffer::load(dir.child("data"));
  ASSERT_EQ(loaded.size(), content.size());
  EXPECT_EQ(std::memcmp(loaded.data(), content.data(), content.size()), 0);
  expectLayout(loaded, 4);

  GuardedPageBuffer empty = GuardedPageBuffer::load(dir.child("empty"));
  // An empty file gives a real buffer of size 0, not the empty handle that tryLoad uses for
  // failure.
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.size(), 0u);

  const std::string missing = dir.child("missing");
  try {
    GuardedPageBuffer::load(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open '" + missing + "' (errno 2)");
  }
  EXPECT_FALSE(GuardedPageBuffer::tryLoad(missing));
  try {
    // A folder can be opened and sized, so the failure comes with the first read: error 21 is
    // EISDIR. The message tells which step failed.
    GuardedPageBuffer::load(dir.path());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read '" + dir.path() + "' (errno 21)");
  }
}

TEST(GuardedPageBufferTest, FileShorterThanItsSizeThrowsTheCounts) {
  // Kernel attribute files claim a page but hold a few bytes: a file that
  // ends before its stated size.
  const std::string path = "/sys/devices/system/cpu/online";
  if (!platform::testing::mayRead(path)) GTEST_SKIP() << "no " << path;
  // Read separately, since the number of bytes differs between machines. If the file holds "0-7"
  // and a line end, the message must say "read 4 of 4096 bytes".
  const std::string real = testing::readFile(path);
  try {
    GuardedPageBuffer::load(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unexpected EOF reading '" + path + "' (read " +
                                         std::to_string(real.size()) + " of 4096 bytes)");
  }
  EXPECT_FALSE(GuardedPageBuffer::tryLoad(path));
}

TEST(GuardedPageBufferDeathTest, GuardPagesFault) {
  // A whole number of pages puts the closing guard right behind the last byte. With a smaller
  // size, a step past the end would land in the usable tail of the page and not fault.
  GuardedPageBuffer buffer = GuardedPageBuffer::create(2 * P, 1);
  // Volatile, so that the compiler keeps accesses whose results are not used.
  volatile uint8_t* data = buffer.data();
  data[0] = 1;
  data[2 * P - 1] = 1;
  // The last byte of page 2, the guard between header and data.
  EXPECT_DEATH(data[-1] = 1, "");
  EXPECT_DEATH((void)data[2 * P], "");
  volatile uint8_t* base = static_cast<uint8_t*>(const_cast<void*>(buffer.mappingBase()));
  EXPECT_DEATH((void)base[0], "");
  GuardedPageBuffer empty = GuardedPageBuffer::create(0, 1);
  volatile uint8_t* none = empty.data();
  EXPECT_DEATH((void)none[0], "");
}

}  // namespace
}  // namespace ZVT
