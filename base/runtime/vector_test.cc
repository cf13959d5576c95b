/*
 * Exercises the arena vector and checks both its elements and its use of memory. A recording arena
 * lists the layout of blocks taken and given back, and comparing the two lists shows that storage
 * returns as it was taken. A counting element type does the same for object lifetimes. Both checks
 * need the vector gone first, so such tests keep it in an inner scope and compare after that scope
 * ends.
 */
#include "base/runtime/vector.h"
#include "base/runtime/arena_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace TVQ {
namespace {

// An element that counts its live copies, so that a leak or a double
// destruction shows.
struct VectorTestItem {
  static std::atomic<int> alive;
  std::string text;
  explicit VectorTestItem(std::string t = "") : text(std::move(t)) { alive.fetch_add(1); }
  VectorTestItem(const VectorTestItem& other) : text(other.text) { alive.fetch_add(1); }
  // A moved-from item still awaits its own destructor, so a move counts one more, like a copy.
  // Being noexcept, it makes the vector's reallocate move the elements instead of copying them.
  VectorTestItem(VectorTestItem&& other) noexcept : text(std::move(other.text)) {
    alive.fetch_add(1);
  }
  // Assignment changes the text of an object that is already counted, so the count stays as it is.
  VectorTestItem& operator=(const VectorTestItem&) = default;
  VectorTestItem& operator=(VectorTestItem&&) = default;
  ~VectorTestItem() { alive.fetch_sub(1); }
};
std::atomic<int> VectorTestItem::alive{0};

TEST(TvqVector, GrowthTakesTheLargerOfTwiceTheCapacityAndTheSizeNeeded) {
  testing::RecordingArena arena;
  {
    Vector<int> v(&arena);
    EXPECT_EQ(v.getArena(), &arena);
    EXPECT_TRUE(arena.allocations.empty()) << "no memory before the first element";
    std::vector<size_t> capacities;
    for (int i = 0; i < 5; ++i) {
      v.push_back(i);
      capacities.push_back(v.capacity());
    }
    // Traced through grownCapacity: max(0, 1) = 1, max(2, 2) = 2, max(4, 3) = 4, the fourth
    // element fits, then max(8, 5) = 8.
    EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 4, 4, 8}));
    const int more[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    v.append(std::begin(more), std::end(more));  // 17 needed, twice the capacity is 16
    EXPECT_EQ(v.capacity(), 17u);
    for (int i = 0; i < 17; ++i) ASSERT_EQ(v[i], i);
  }
  // Every block goes back with the layout it was taken with, alignment 8.
  ASSERT_EQ(arena.allocations.size(), 5u);
  // The blocks held 1, 2, 4, 8 and 17 elements. A growth frees the old block after taking the new
  // one, and the destructor frees the last, so both lists have the same order.
  EXPECT_EQ(arena.releases, arena.allocations);
  for (const Layout& layout : arena.allocations) EXPECT_EQ(layout.alignment, 8u);
  EXPECT_EQ(arena.allocations.back(), (Layout{17 * sizeof(int), 8}));
}

TEST(TvqVector, ResizeAppendsCopiesOrDropsTheTailAndEveryElementGoesOnce) {
  testing::RecordingArena arena;
  {
    Vector<VectorTestItem> v(&arena);
    v.resize(3, VectorTestItem("a"));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(VectorTestItem::alive.load(), 3);
    // A copy of an element of the vector itself, across a growth.
    v.resize(40, v[0]);
    // The growth to max(6, 40) = 40 destroys the block that v[0] refers to; resize copies the
    // value first, so the new elements still get "a".
    EXPECT_EQ(v.size(), 40u);
    for (const auto& item : v) ASSERT_EQ(item.text, "a");
    v.resize(2);
    EXPECT_EQ(VectorTestItem::alive.load(), 2);
    v.emplace_back("b");
    // Truncation kept the capacity of 40, so this append constructs straight from v[2] without
    // growing.
    v.push_back(v[2]);  // from inside, while full or not
    EXPECT_EQ(v.back().text, "b");
    v.erase(v.begin());
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].text, "a");
    EXPECT_EQ(v[1].text, "b");
  }
  EXPECT_EQ(VectorTestItem::alive.load(), 0);
  EXPECT_EQ(arena.releases, arena.allocations);
}

TEST(TvqVector, ARangeIsCopiedOntoTheGivenArena) {
  testing::RecordingArena arena;
  const std::vector<std::string> source = {"x", "y", "z"};
  Vector<std::string> v(source.begin(), source.end(), &arena);
  EXPECT_EQ(v.getArena(), &arena);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), source);
  // append measures a forward range before copying, so it reserves max(0, 3) = 3 at once instead
  // of growing through 1, 2 and 4.
  ASSERT_EQ(arena.allocations.size(), 1u) << "the whole range in one block";
  EXPECT_EQ(arena.allocations[0].size, 3 * sizeof(std::string));
}

TEST(TvqVector, MovesOnOneArenaHandOverTheBlockAndCopiesKeepTheirArena) {
  testing::RecordingArena a;
  testing::RecordingArena b;
  Vector<std::string> source({"one", "two"}, &a);
  const std::string* block = source.data();
  Vector<std::string> target(&a);
  target.push_back("old");
  // The target already owns a block: "old" is destroyed and that block goes back to the arena
  // before the source's is taken.
  target = std::move(source);
  EXPECT_EQ(target.data(), block) << "the block itself changed hands";
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.getArena(), &a);

  Vector<std::string> moved(std::move(target));
  EXPECT_EQ(moved.data(), block);
  EXPECT_EQ(moved.getArena(), &a);

  Vector<std::string> other(&b);
  other.copyFrom(moved);
  EXPECT_EQ(other.getArena(), &b);
  EXPECT_EQ(other.size(), 2u);
  EXPECT_NE(other.data(), moved.data());
  Vector<std::string> assigned(&b);
  // No panic here although the arenas differ, since only elements cross over, into a block from b.
  assigned = moved;
  EXPECT_EQ(assigned.getArena(), &b) << "a copy assignment keeps the target's arena";
  EXPECT_EQ(assigned[1], "two");
}

TEST(TvqVectorDeathTest, MoveAcrossArenasAndARefusedBlockPanic) {
  EXPECT_DEATH(
      {
        testing::RecordingArena a;
        testing::RecordingArena b;
        Vector<int> source({1, 2}, &a);
        Vector<int> target(&b);
        target = std::move(source);
      },
      "TVQ PANIC: can't assign vectors with different memory arenas, use 'copyFrom' methods "
      "instead");
  // Even an empty source: the arenas, not the contents, must match.
  EXPECT_DEATH(
      {
        testing::RecordingArena a;
        Vector<int> source(&a);
        Vector<int> target;
        target = std::move(source);
      },
      "TVQ PANIC: can't assign vectors with different memory arenas");
  // Constructing the vector takes no memory, so the refusal is first met when push_back has to
  // grow.
  EXPECT_DEATH(
      {
        testing::RecordingArena a;
        a.refuse = true;
        Vector<int> v(&a);
        v.push_back(1);
      },
      "TVQ PANIC: out-of-memory error");
}

}  // namespace
}  // namespace TVQ
