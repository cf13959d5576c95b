/*
 * Exercises the growth helpers and the vector from the bottom up: capacity arithmetic on plain
 * numbers, then a bare header over a caller's buffer, then whole vectors of integers, strings and
 * a type whose copy can throw. The expected capacities follow one rule, the larger of the request
 * and twice the old capacity plus one, capped at the size limit. Several tests depend on the
 * inline count in the template arguments, since it decides which append first leaves the inline
 * storage.
 */
#include "base/runtime/small_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using TVQ::SmallVector;
using TVQ::Detail::growCapacity32;
using TVQ::Detail::growCapacity64;

constexpr uint64_t kMax32 = TVQ::kSmallVectorMaxSize32;
constexpr uint64_t kMax64 = TVQ::kSmallVectorMaxSize64;

// The inputs are plain counts, so limits near 2^64 are tested without allocating elements. For a
// capacity of 2500000000 the doubled value 5000000001 passes the 32-bit limit and drops to it,
// which still covers the 3000000000 asked for.
TEST(SmallVectorGrowth, CapacityRule) {
  struct Case {
    bool wide;
    uint64_t minSize;
    uint64_t capacity;
    uint64_t expected;  // 0: throws std::bad_alloc
  };
  const Case cases[] = {
      {false, 1, 0, 1},
      {false, 5, 4, 9},      // 2 × capacity + 1
      {false, 100, 4, 100},  // the request when it is larger
      {false, kMax32, 8, kMax32},
      {false, 3000000000u, 2500000000u, kMax32},  // doubling is capped
      {false, kMax32 + 1, 8, 0},                  // the request exceeds 32 bits
      {false, 8, kMax32, 0},                      // already at the limit
      {true, 5, 4, 9},
      {true, kMax32 + 1, 8, kMax32 + 1},
      {true, 1, uint64_t{1} << 40, (uint64_t{1} << 41) + 1},
      {true, 1, uint64_t{1} << 63, kMax64},  // doubling saturates instead of wrapping
      {true, 1, kMax64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minSize) + " from " + std::to_string(c.capacity) +
                 (c.wide ? " (64)" : " (32)"));
    auto grow = [&] {
      return c.wide ? growCapacity64(c.minSize, c.capacity) : growCapacity32(c.minSize, c.capacity);
    };
    if (c.expected == 0)
      EXPECT_THROW(grow(), std::bad_alloc);
    else
      EXPECT_EQ(grow(), c.expected);
  }
}

TEST(SmallVectorGrowth, BlockSizeOverflowThrows) {
  uint64_t capacity = 0;
  // 2^61 elements of 16 bytes need 2^65 bytes, more than 64 bits can count, although the element
  // count itself fits.
  EXPECT_THROW(TVQ::Detail::allocateForGrow64(uint64_t{1} << 61, 16, 0, &capacity), std::bad_alloc);
  EXPECT_EQ(capacity, 0u);
}

// The header form that other owners (the inline character buffers) use.
TEST(SmallVectorGrowth, TrivialGrowthMovesTheBytesOffTheInlineStorage) {
  struct Buffer {
    TVQ::Detail::SmallVectorHeader64 header;
    char inlineBytes[8];
  } buffer;
  buffer.header.init(buffer.inlineBytes, sizeof buffer.inlineBytes);
  std::memcpy(buffer.inlineBytes, "abcdefgh", 8);
  buffer.header.setSize(8);

  TVQ::Detail::growTrivial64(buffer.header, buffer.inlineBytes, 9, 1);
  EXPECT_NE(buffer.header.data, buffer.inlineBytes);
  EXPECT_EQ(buffer.header.getCapacity(), 17u);
  EXPECT_EQ(buffer.header.getSize(), 8u);
  EXPECT_EQ(std::string(static_cast<char*>(buffer.header.data), 8), "abcdefgh");

  // A second growth frees the first heap block (ASan reports a leak if not).
  TVQ::Detail::growTrivial64(buffer.header, buffer.inlineBytes, 100, 1);
  // Here 2 × 17 + 1 = 35 is less than the 100 asked for, so the request wins.
  EXPECT_EQ(buffer.header.getCapacity(), 100u);
  EXPECT_EQ(std::string(static_cast<char*>(buffer.header.data), 8), "abcdefgh");
  TVQ::Detail::freeGrownBlock(buffer.header.data);
}

TEST(SmallVectorDeathTest, ThirtyTwoBitSizeBeyondTheLimitIsFatal) {
  TVQ::Detail::SmallVectorHeader32 header;
  int storage[1];
  header.init(storage, 1);
  // Each death statement runs in a child process, so the header here keeps its state between the
  // two checks.
  EXPECT_DEATH(header.setSize(kMax32 + 1), "ZVTCRASH: HardAssert");
  EXPECT_DEATH(header.setCapacity(uint64_t{1} << 32), "ZVTCRASH: HardAssert");
}

TEST(SmallVector, StaysInlineUntilFullThenGrowsByTheRule) {
  static_assert(sizeof(TVQ::Detail::SmallVectorHeader32) == 16);
  SmallVector<int, 4> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 4u);
  for (int i = 0; i < 4; ++i) v.push_back(i);
  EXPECT_TRUE(v.isInline());
  v.push_back(4);
  EXPECT_FALSE(v.isInline());
  EXPECT_EQ(v.capacity(), 9u);
  for (int i = 5; i < 10; ++i) v.push_back(i);
  // Nine slots are full after the value 8, so appending 9 grows to 2 × 9 + 1 = 19.
  EXPECT_EQ(v.capacity(), 19u);
  ASSERT_EQ(v.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], i);
  v.pop_back();
  EXPECT_EQ(v.back(), 8);
  v.erase(v.begin() + 1, v.begin() + 3);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(v, (SmallVector<int, 4>{0, 3, 4, 5, 6, 7, 8}));
}

TEST(SmallVector, NonTrivialElementsSurviveGrowthCopyAndMove) {
  SmallVector<std::string, 2> v;
  for (int i = 0; i < 20; ++i) v.push_back(std::string(30, static_cast<char>('a' + i)));
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[19], std::string(30, 't'));

  SmallVector<std::string, 2> copy(v);
  EXPECT_EQ(copy, v);

  SmallVector<std::string, 2> moved(std::move(copy));
  EXPECT_EQ(moved, v);
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(copy.isInline());

  SmallVector<std::string, 2> small{"x", "y"};
  SmallVector<std::string, 2> target;
  target = std::move(small);  // inline elements are moved one by one
  EXPECT_EQ(target, (SmallVector<std::string, 2>{"x", "y"}));
  target = v;
  EXPECT_EQ(target, v);

  v.resize(3);
  EXPECT_EQ(v.size(), 3u);
  v.resize(5, "filler");
  EXPECT_EQ(v[4], "filler");
  v.clear();
  EXPECT_TRUE(v.empty());
}

// Appending an element of the vector itself while it grows must copy it
// before the old storage goes (ASan reports a use after free otherwise).
TEST(SmallVector, AppendingOwnElementWhileGrowing) {
  // With one inline slot the push must grow to three, so its argument refers into the storage
  // being replaced.
  SmallVector<std::string, 1> strings{"first element long enough to live on the heap"};
  strings.push_back(strings[0]);
  strings.emplace_back(strings[1]);
  ASSERT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings[2], strings[0]);

  SmallVector<uint64_t, 2> numbers{7, 8};
  numbers.push_back(numbers[0]);
  // The fill value lives in the old five-slot block, so it must be copied before that block is
  // freed.
  numbers.resize(40, numbers[1]);
  EXPECT_EQ(numbers[2], 7u);
  EXPECT_EQ(numbers[39], 8u);
}

TEST(SmallVector, SixtyFourBitForm) {
  SmallVector<char, 8, uint64_t> v;
  for (int i = 0; i < 100; ++i) v.push_back(static_cast<char>(i));
  EXPECT_EQ(v.size(), 100u);
  EXPECT_EQ(v[99], 99);
  EXPECT_EQ(decltype(v)::kMaxSize, kMax64);
}

// Counts its live objects and throws once a set number of copies is used up. Declaring the copy
// constructor suppresses the implicit move constructor, so moving elements during growth also
// copies and can throw.
struct ThrowingCopy {
  static inline int live = 0;
  static inline int copiesLeft = 0;
  int value;
  explicit ThrowingCopy(int v) : value(v) { ++live; }
  ThrowingCopy(const ThrowingCopy& other) : value(other.value) {
    // The throw comes before the count goes up, because no destructor runs for an object whose
    // constructor failed.
    if (copiesLeft-- == 0) throw std::runtime_error("copy");
    ++live;
  }
  ~ThrowingCopy() { --live; }
};

// A copy that throws during growth leaves the vector as it was and leaks
// nothing.
TEST(SmallVector, ThrowingGrowthLeavesTheVectorIntact) {
  {
    SmallVector<ThrowingCopy, 2> v;
    v.emplace_back(1);
    v.emplace_back(2);
    ThrowingCopy::copiesLeft = 1;  // the new element copies, the first move throws
    const ThrowingCopy extra(3);
    EXPECT_THROW(v.push_back(extra), std::runtime_error);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v.isInline());
    EXPECT_EQ(v[1].value, 2);
    // Two in the vector and `extra`; the copy already made for the new element must be gone.
    EXPECT_EQ(ThrowingCopy::live, 3);
  }
  EXPECT_EQ(ThrowingCopy::live, 0);
}

}  // namespace
