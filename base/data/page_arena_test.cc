// Tests of the page arena.
#include "base/data/page_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/data/json_test_util.h"

namespace TVQ {
namespace {

using ZVT::testing::TrackingArena;

// A quarter of this, 4096, is where the tests expect the split between page blocks and parent
// blocks: size 4095 stays in a page and 4096 does not, while an alignment of exactly 4096 still
// does.
constexpr uint64_t kPage = 16384;
const Relocator kMove = Detail::getMemmoveRelocator();

class PageArenaTest : public ::testing::Test {
 protected:
  // Declared before the arena because members are destroyed in reverse order: the arena must hand
  // back its pages while the parent still exists.
  TrackingArena parent_;
  PageArena arena_{kPage, &parent_};
};

TEST_F(PageArenaTest, SmallBlocksComeFromAlignedPagesLargeOnesFromTheParent) {
  EXPECT_EQ(arena_.currentPage(), nullptr);
  EXPECT_EQ(parent_.allocations(), 0u);

  // The arena takes no page until the first small request, and 4095 is the largest size that one
  // still serves.
  void* small = arena_.allocate(4095, 8);
  ASSERT_NE(arena_.currentPage(), nullptr);
  EXPECT_EQ(parent_.liveBlocks(), 1u);
  // The page is requested with its own size as alignment, so it starts on a 16384 boundary.
  EXPECT_EQ(parent_.layoutOf(arena_.currentPage()), (Layout{kPage, kPage}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena_.currentPage()) % kPage, 0u);
  EXPECT_EQ(arena_.pageOf(small), arena_.currentPage());
  EXPECT_EQ(arena_.currentPage()->bytesInUse, 4095u);

  void* large = arena_.allocate(4096, 8);
  EXPECT_TRUE(parent_.holds(large));
  EXPECT_EQ(parent_.layoutOf(large), (Layout{4096, 8}));
  // Blocks passed on to the parent do not count towards the page, so the figure stays at the 4095
  // bytes of the small block.
  EXPECT_EQ(arena_.currentPage()->bytesInUse, 4095u);

  arena_.deallocate(large, 4096, 8);
  EXPECT_FALSE(parent_.holds(large));
  arena_.deallocate(small, 4095, 8);
  EXPECT_FALSE(arena_.isThreadSafe());
}

TEST_F(PageArenaTest, AFullPageIsForgottenAndReturnedWithItsLastBlock) {
  std::vector<void*> first;
  PageArena::PageHeader* firstPage = nullptr;
  // Fill the first page with 2 KiB blocks until one lands on a new page.
  void* spill = nullptr;
  for (;;) {
    void* block = arena_.allocate(2048, 8);
    // The current page is null before the first allocation, so the address can be taken only after
    // it.
    if (firstPage == nullptr) firstPage = arena_.currentPage();
    if (arena_.pageOf(block) != firstPage) {
      spill = block;
      break;
    }
    first.push_back(block);
  }
  // 16384 / 2048 is 8, but the page header takes part of the page, so fewer than 8 fit; 6 is a
  // cautious lower bound that does not depend on the header's size.
  ASSERT_GE(first.size(), 6u);
  EXPECT_NE(arena_.currentPage(), firstPage);
  EXPECT_EQ(parent_.liveBlocks(), 2u);
  // The arena has moved on to another page, yet this header may still be read because its blocks
  // keep the page alive.
  EXPECT_EQ(firstPage->bytesInUse, first.size() * 2048);

  // The old page lives until its last block goes, then returns to the parent.
  for (size_t i = 0; i + 1 < first.size(); ++i) arena_.deallocate(first[i], 2048, 8);
  EXPECT_TRUE(parent_.holds(firstPage));
  arena_.deallocate(first.back(), 2048, 8);
  // From here on firstPage is only an address to look up; its header must not be read any more.
  EXPECT_FALSE(parent_.holds(firstPage));
  EXPECT_EQ(parent_.liveBlocks(), 1u);

  // The current page is rewound when it empties, and kept.
  PageArena::PageHeader* current = arena_.currentPage();
  char* cursorBefore = current->bump.cursor();
  // The spilled block has advanced the cursor, which makes the rewind below visible.
  EXPECT_GT(cursorBefore, current->bump.regionBegin());
  arena_.deallocate(spill, 2048, 8);
  EXPECT_EQ(current->bytesInUse, 0u);
  EXPECT_EQ(current->bump.cursor(), current->bump.regionBegin());
  EXPECT_TRUE(parent_.holds(current));
  void* again = arena_.allocate(64, 16);
  EXPECT_EQ(arena_.pageOf(again), current);
  // The new block lands exactly where the spilled one began, so the emptied page's space is really
  // used again.
  EXPECT_EQ(again, current->bump.regionBegin());
  arena_.deallocate(again, 64, 16);
}

TEST_F(PageArenaTest, ReallocationMovesTheBytesAcrossPagesAndSizes) {
  void* slot = nullptr;
  // An empty old layout with a null slot makes resize allocate; an empty new layout, as in the
  // last call of this test, makes it free the block and null the slot.
  ASSERT_EQ(arena_.resize(&slot, {}, {100, 8}, kMove), kArenaOk);
  std::memset(slot, 'a', 100);
  // Small to large: the parent gets the block, the page's count drops.
  ASSERT_EQ(arena_.resize(&slot, {100, 8}, {10000, 8}, kMove), kArenaOk);
  EXPECT_TRUE(parent_.holds(slot));
  EXPECT_EQ(arena_.currentPage()->bytesInUse, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<char*>(slot)[i], 'a');
  std::memset(slot, 'b', 10000);
  // Resize overwrites the slot, so the old address is kept to check that the parent got it back.
  void* large = slot;
  // Large to small: back into the page, the large block released.
  ASSERT_EQ(arena_.resize(&slot, {10000, 8}, {50, 8}, kMove), kArenaOk);
  EXPECT_FALSE(parent_.holds(large));
  EXPECT_EQ(arena_.pageOf(slot), arena_.currentPage());
  EXPECT_EQ(arena_.currentPage()->bytesInUse, 50u);
  // Shrinking carries over just the first 50 of the 10000 bytes, the size of the new block.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(static_cast<char*>(slot)[i], 'b');
  ASSERT_EQ(arena_.resize(&slot, {50, 8}, {}, kMove), kArenaOk);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(parent_.liveBlocks(), 1u);  // the current page only
}

TEST_F(PageArenaTest, AlignmentsBeyondAQuarterPageGoToTheParent) {
  // Such a block could never fit behind a page header: taking pages for it
  // would loop forever.
  void* block = arena_.allocate(16, kPage);
  EXPECT_TRUE(parent_.holds(block));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kPage, 0u);
  arena_.deallocate(block, 16, kPage);
  // The page starts on a multiple of 16384 and its header occupies the front, so a 4096-aligned
  // block can sit at offset 4096 or a later multiple.
  void* quarter = arena_.allocate(16, kPage / 4);
  EXPECT_EQ(arena_.pageOf(quarter), arena_.currentPage());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(quarter) % (kPage / 4), 0u);
  arena_.deallocate(quarter, 16, kPage / 4);
}

TEST_F(PageArenaTest, ParentRefusalsAreReturnedWithoutTouchingTheSlot) {
  parent_.refuseAfter(0);
  void* slot = nullptr;
  // The refused request is the one for a page, so no current page may be recorded either.
  EXPECT_EQ(arena_.resize(&slot, {}, {10, 8}, kMove), TrackingArena::kRefused);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(arena_.currentPage(), nullptr);
  EXPECT_STREQ(arena_.getErrorName(TrackingArena::kRefused), "refused by test");

  // One parent request is let through, which the page for the 10-byte block uses up; the 8000-byte
  // block then needs a second one and is refused.
  parent_.refuseAfter(1);
  ASSERT_EQ(arena_.resize(&slot, {}, {10, 8}, kMove), kArenaOk);
  void* small = slot;
  EXPECT_EQ(arena_.resize(&slot, {10, 8}, {8000, 8}, kMove), TrackingArena::kRefused);
  // A failed resize leaves the old block valid and in the slot, so it is still freed below with
  // its old layout of 10 bytes.
  EXPECT_EQ(slot, small);
  parent_.refuseAfter(-1);
  arena_.deallocate(small, 10, 8);
}

// Allocate returns a bare pointer and has no way to report an error code, so it panics with the
// parent's name for it. The arenas are built inside the statement, which the death test runs in a
// child process.
TEST(PageArenaDeathTest, AllocateDiesWithTheParentsErrorName) {
  EXPECT_DEATH(
      {
        TrackingArena parent;
        parent.refuseAfter(0);
        PageArena arena(kPage, &parent);
        arena.allocate(10, 8);
      },
      "TVQ PANIC: refused by test");
}

TEST(PageArena, APageArenaOverANullArenaRefusesInsteadOfLooping) {
  NullArena none(false);
  PageArena arena(kPage, &none);
  void* slot = nullptr;
  // The 10-byte request fails while getting a page and the 10000-byte one while going straight to
  // the parent, so both paths are covered.
  EXPECT_EQ(arena.resize(&slot, {}, {10, 8}, kMove), kArenaOutOfMemory);
  EXPECT_EQ(arena.resize(&slot, {}, {10000, 8}, kMove), kArenaOutOfMemory);
  EXPECT_STREQ(arena.getErrorName(kArenaOutOfMemory), "out-of-memory error");
}

TEST(PageArena, ReleaseAllReturnsEveryPageAndLargeBlockWithoutVisitingBlocks) {
  TrackingArena parent;
  PageArena arena(kPage, &parent);
  // At most 16 blocks of 1000 bytes fit in 16384, so 40 of them need at least three pages.
  for (int i = 0; i < 40; ++i) arena.allocate(1000, 8);  // never freed
  void* large = arena.allocate(5000, 16);
  void* grown = arena.allocate(6000, 8);
  void* slot = grown;
  // Growing from 6000 to 9000 stays among the large blocks and must replace the tracked entry, not
  // add one; with the 5000-byte block freed, a count of 1 remains.
  ASSERT_EQ(arena.resize(&slot, {6000, 8}, {9000, 8}, kMove), kArenaOk);
  arena.deallocate(large, 5000, 16);
  EXPECT_GE(arena.pageCount(), 3u);
  EXPECT_EQ(arena.largeBlockCount(), 1u);
  // The parent sees one block for each page plus the grown large block; the 40 small ones are
  // invisible to it.
  EXPECT_EQ(parent.liveBlocks(), arena.pageCount() + 1);
  arena.releaseAll();
  EXPECT_EQ(parent.liveBlocks(), 0u);
  EXPECT_EQ(arena.pageCount(), 0u);
  EXPECT_EQ(arena.currentPage(), nullptr);
  // The arena is usable again afterwards.
  void* again = arena.allocate(10, 8);
  EXPECT_EQ(arena.pageOf(again), arena.currentPage());
  arena.deallocate(again, 10, 8);
}

TEST(PageArena, DestructionReturnsTheCurrentPage) {
  TrackingArena parent;
  {
    PageArena arena(kPage, &parent);
    void* a = arena.allocate(100, 8);
    void* b = arena.allocate(200, 8);
    arena.deallocate(a, 100, 8);
    arena.deallocate(b, 200, 8);
    EXPECT_EQ(parent.liveBlocks(), 1u);
  }
  EXPECT_EQ(parent.liveBlocks(), 0u);
  // A single release shows that the page went back at destruction and not earlier, when its two
  // blocks were freed.
  EXPECT_EQ(parent.releases(), 1u);
}

}  // namespace
}  // namespace TVQ
