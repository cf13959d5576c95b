// Tests of the null arena and the bump arena.
#include "base/data/bump_arena.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/data/json_test_util.h"
#include "base/data/null_arena.h"

namespace TVQ {
namespace {

using ZVT::testing::TrackingArena;

const Relocator kMove = Detail::getMemmoveRelocator();

TEST(NullArena, AnswersEveryResizeWithNullAndNoError) {
  // The false flag selects the quiet mode; the death test below passes true and gets a panic for
  // the same calls.
  NullArena arena(false);
  char local = 0;
  const struct {
    void* block;
    Layout oldLayout;
    Layout newLayout;
  } cases[] = {
      {nullptr, {0, 0}, {64, 8}},   // allocate
      {&local, {1, 1}, {0, 0}},     // release: ignored
      {&local, {1, 1}, {128, 16}},  // reallocate
      {nullptr, {0, 0}, {0, 0}},
  };
  // The slot is a copy of the table's pointer, so each row starts from its own block. It ends up
  // null even for a reallocation, where the old pointer is dropped and no error says so.
  for (const auto& c : cases) {
    void* slot = c.block;
    EXPECT_EQ(arena.resize(&slot, c.oldLayout, c.newLayout, kMove), kArenaOk);
    EXPECT_EQ(slot, nullptr);
  }
  EXPECT_EQ(arena.allocate(100, 8), nullptr);
  arena.deallocate(&local, 1, 1);
  EXPECT_EQ(arena.getErrorName(1), nullptr);
  EXPECT_TRUE(arena.isThreadSafe());
  EXPECT_TRUE(arena.isEqual(arena));
  NullArena other(false);
  // Both arenas were built with the same flag and still differ, so equality here goes by instance.
  EXPECT_FALSE(arena.isEqual(other));
}

// The DeathTest suffix makes googletest run this suite before the others. The second statement
// asks for zero bytes with no old block, which shows that the panic does not depend on the sizes.
TEST(NullArenaDeathTest, PanicsOnUseWhenAsked) {
  NullArena arena(true);
  EXPECT_DEATH(arena.allocate(8, 8), "TVQ PANIC: NullArena realloc attempt");
  EXPECT_DEATH(
      {
        void* slot = nullptr;
        arena.resize(&slot, {}, {}, kMove);
      },
      "TVQ PANIC: NullArena realloc attempt");
}

class BumpArenaTest : public ::testing::Test {
 protected:
  // Aligned to 64, the largest alignment the tests ask for, so that an offset in the region is
  // aligned exactly when its address is.
  alignas(64) char region_[256];
  TrackingArena parent_;
  // Declared last because its initializer takes the addresses of the region and the parent; it is
  // also destroyed before them.
  BumpArena arena_{&parent_, region_, region_ + sizeof(region_)};
};

// The cursor runs 0 to 3, is rounded to 8 and ends at 16, then 17; rounding to 32 gives 48, then
// 53, and the 64-byte alignment skips to 64, which leaves it at 65.
TEST_F(BumpArenaTest, CarvesAlignedBlocksFromTheRegion) {
  const struct {
    uint64_t size;
    uint64_t alignment;
    size_t expectedOffset;
  } steps[] = {
      {3, 1, 0}, {8, 8, 8}, {1, 1, 16}, {16, 16, 32}, {5, 2, 48}, {1, 64, 64},
  };
  for (const auto& s : steps) {
    void* block = arena_.allocate(s.size, s.alignment);
    EXPECT_EQ(static_cast<char*>(block) - region_, static_cast<ptrdiff_t>(s.expectedOffset))
        << "size " << s.size << " alignment " << s.alignment;
  }
  EXPECT_EQ(arena_.cursor(), region_ + 65);
  EXPECT_EQ(parent_.allocations(), 0u);
  EXPECT_FALSE(arena_.isThreadSafe());
  EXPECT_STREQ(arena_.getErrorName(TrackingArena::kRefused), "refused by test");
}

TEST_F(BumpArenaTest, OverflowGoesToTheParentAndComesBackThere) {
  void* first = arena_.allocate(200, 8);
  EXPECT_TRUE(arena_.contains(first));
  // 56 bytes left: 100 goes to the parent, 56 still fits exactly.
  void* outside = arena_.allocate(100, 8);
  EXPECT_FALSE(arena_.contains(outside));
  EXPECT_TRUE(parent_.holds(outside));
  EXPECT_EQ(parent_.layoutOf(outside), (Layout{100, 8}));
  // A block that ends exactly at the region's end still fits. The parent's block in between has
  // not moved the cursor, which is still at 200, and 200 + 56 = 256.
  void* exact = arena_.allocate(56, 8);
  EXPECT_TRUE(arena_.contains(exact));
  EXPECT_EQ(arena_.cursor(), arena_.regionEnd());

  // A region block stays where it is; a parent block goes back to the parent.
  arena_.deallocate(first, 200, 8);
  EXPECT_EQ(arena_.cursor(), arena_.regionEnd());
  arena_.deallocate(outside, 100, 8);
  EXPECT_EQ(parent_.liveBlocks(), 0u);
}

// The blocks lie at offsets 0, 16 and 48, since shrinking takes a fresh block too. The cursor then
// stands at 52, so 1000 bytes cannot fit in the 204 left and go to the parent.
TEST_F(BumpArenaTest, GrowingCopiesIntoAFreshBlockAndNeverReusesTheOld) {
  void* slot = nullptr;
  ASSERT_EQ(arena_.resize(&slot, {}, {16, 8}, kMove), kArenaOk);
  std::memcpy(slot, "0123456789abcdef", 16);
  void* old = slot;
  ASSERT_EQ(arena_.resize(&slot, {16, 8}, {32, 8}, kMove), kArenaOk);
  EXPECT_NE(slot, old);
  EXPECT_EQ(std::memcmp(slot, "0123456789abcdef", 16), 0);
  EXPECT_EQ(std::memcmp(old, "0123456789abcdef", 16), 0);  // left in place
  // Shrinking copies only the new size.
  std::memset(slot, 'x', 32);
  void* grown = slot;
  ASSERT_EQ(arena_.resize(&slot, {32, 8}, {4, 8}, kMove), kArenaOk);
  EXPECT_NE(slot, grown);
  EXPECT_EQ(std::memcmp(slot, "xxxx", 4), 0);
  // Growing beyond the region moves the bytes to a parent block.
  ASSERT_EQ(arena_.resize(&slot, {4, 8}, {1000, 8}, kMove), kArenaOk);
  EXPECT_TRUE(parent_.holds(slot));
  EXPECT_EQ(std::memcmp(slot, "xxxx", 4), 0);
  // A new size of zero is a release: nothing is copied, the parent takes its block back and the
  // slot becomes null.
  ASSERT_EQ(arena_.resize(&slot, {1000, 8}, {}, kMove), kArenaOk);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(parent_.liveBlocks(), 0u);
}

// The arena did not hand this block out. Ownership is decided by address alone, so whatever lies
// outside the region goes to the parent.
TEST_F(BumpArenaTest, ForeignBlocksAreFreedThroughTheParent) {
  void* foreign = parent_.allocate(40, 8);
  arena_.deallocate(foreign, 40, 8);
  EXPECT_EQ(parent_.liveBlocks(), 0u);
}

TEST_F(BumpArenaTest, AParentRefusalIsReturnedAndKeepsTheCallersBlock) {
  void* slot = arena_.allocate(16, 8);
  // 4096 bytes exceed the 256-byte region, so the request reaches the parent, which now refuses
  // it.
  parent_.refuseAfter(0);
  void* before = slot;
  EXPECT_EQ(arena_.resize(&slot, {16, 8}, {4096, 8}, kMove), TrackingArena::kRefused);
  EXPECT_EQ(slot, before);
  // Sizes that would wrap the address space are refused by the parent, not
  // taken from the region.
  void* huge = nullptr;
  // The cursor is at offset 16, and adding this size would wrap round to offset 7, which looks as
  // if it were inside the region. Comparing the size with the 240 bytes left turns it away.
  EXPECT_EQ(arena_.resize(&huge, {}, {~uint64_t{0} - 8, 8}, kMove), TrackingArena::kRefused);
  EXPECT_EQ(huge, nullptr);
}

// With both region pointers null, contains() is false for every address, so the release finds its
// way to the parent as well.
TEST(BumpArena, ANullCursorAlwaysAsksTheParent) {
  TrackingArena parent;
  BumpArena arena(&parent, nullptr, nullptr);
  void* block = arena.allocate(8, 8);
  EXPECT_TRUE(parent.holds(block));
  arena.deallocate(block, 8, 8);
  EXPECT_EQ(parent.liveBlocks(), 0u);
}

}  // namespace
}  // namespace TVQ
