/*
 * Maps blocks and compares each page with the protection the system reports for it, in addition to
 * writing to the pages that should be usable. The cases cover blocks with and without a guard,
 * windows opened in an inaccessible block, and requests that must fail. Blocks are unmapped at the
 * end of the test that mapped them.
 */
#include "platform/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/mappings_test_util.h"

namespace ZVT::platform {
namespace {

using testing::isUnmapped;
using testing::protectionAt;

TEST(Pages, PageSizeIsThePowerOfTwoTheSystemUses) {
  EXPECT_EQ(pageSize(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  // A power of two shares no bit with the number just below it: 4096 & 4095 is 0.
  EXPECT_EQ(pageSize() & (pageSize() - 1), 0u);
}

TEST(Pages, GuardStaysInaccessibleAndTheRestIsReadWrite) {
  const size_t p = pageSize();
  struct Case {
    size_t pages;
    size_t guardPages;
  };
  // The last case is all guard and has no usable byte, so the writes below are skipped for it.
  for (Case c : {Case{1, 0}, Case{3, 0}, Case{2, 1}, Case{5, 1}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.pages << " pages, guard " << c.guardPages);
    const size_t total = c.pages * p;
    const size_t guard = c.guardPages * p;
    auto* block = static_cast<char*>(mapWithGuard(total, guard));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % p, 0u);
    for (size_t offset = 0; offset < total; offset += p) {
      EXPECT_EQ(protectionAt(block + offset), offset < guard ? "---p" : "rw-p") << offset;
    }
    if (total > guard) {
      // The first and last usable bytes; a guard reaching too far or a block ending too early
      // would fault here.
      block[guard] = 1;
      block[total - 1] = 2;
    }
    ASSERT_TRUE(unmap(block, total));
    EXPECT_TRUE(isUnmapped(block));
    EXPECT_TRUE(isUnmapped(block + total - 1));
  }
}

// Windows opened into a block mapped wholly inaccessible: each page
// becomes readable and writable on its own, the pages around stay guards.
TEST(Pages, WindowsOpenInAnInaccessibleBlock) {
  const size_t p = pageSize();
  auto* block = static_cast<char*>(mapWithGuard(6 * p, 6 * p));
  ASSERT_NE(block, nullptr);
  for (size_t page = 0; page < 6; ++page) EXPECT_EQ(protectionAt(block + page * p), "---p") << page;
  ASSERT_TRUE(makeReadWrite(block + p, p));
  // One call opens pages 3 and 4 together, while page 2 between the windows stays closed.
  ASSERT_TRUE(makeReadWrite(block + 3 * p, 2 * p));
  const char* expected[] = {"---p", "rw-p", "---p", "rw-p", "rw-p", "---p"};
  for (size_t page = 0; page < 6; ++page)
    EXPECT_EQ(protectionAt(block + page * p), expected[page]) << page;
  block[p] = 1;
  block[5 * p - 1] = 2;
  EXPECT_EQ(block[p] + block[5 * p - 1], 3);
  // A start off a page boundary is refused.
  EXPECT_FALSE(makeReadWrite(block + 1, p));
  EXPECT_EQ(protectionAt(block), "---p");
  ASSERT_TRUE(unmap(block, 6 * p));
}

TEST(Pages, ImpossibleRequestsFail) {
  // mmap refuses a length of zero; the next request fails before any mapping, as its guard exceeds
  // the block.
  EXPECT_EQ(mapWithGuard(0, 0), nullptr);
  EXPECT_EQ(mapWithGuard(pageSize(), 2 * pageSize()), nullptr);
  // More address space than x86-64 user space has.
  EXPECT_EQ(mapWithGuard(size_t{1} << 62, pageSize()), nullptr);
  // munmap needs a page-aligned start, which address 1 is not.
  EXPECT_FALSE(unmap(reinterpret_cast<void*>(uintptr_t{1}), pageSize()));
}

}  // namespace
}  // namespace ZVT::platform
