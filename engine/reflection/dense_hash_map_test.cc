/*
 * Pins down how DenseHashMap grows, resets, compares keys and refuses its empty key, using small
 * traced cases and long random runs against std::unordered_map. Keys are either addresses, used
 * only for their identity, or views of text. Several cases check exact bucket counts, because the
 * three-quarters load limit is part of the tested behaviour. The random runs share one templated
 * checker that takes a function from index to key.
 */
#include "engine/reflection/dense_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ZVT {
namespace {

using DenseIntByPointer = DenseHashMap<const int*, int32_t>;
using DenseIntByText = DenseHashMap<std::string_view, int32_t>;

// Distinct addresses to key on: never dereferenced.
const int* denseTestKey(size_t i) {
  // The array is static, so an index gives the same address on every call. The tests use indices
  // below 3000, which are distinct elements of the block.
  static int block[4096];
  return &block[i % 4096] + 4096 * (i / 4096);
}

// The load limit is three quarters: 12 entries in 16 buckets give 4 * 12 = 48 = 3 * 16, which
// still fits, while a thirteenth gives 52 and forces 32 buckets.
TEST(DenseHashMapTest, TwelveEntriesFitTheThirteenthDoubles) {
  DenseIntByPointer map;
  EXPECT_EQ(map.bucketCount(), 0u);
  for (int i = 0; i < 12; ++i) {
    map.findOrInsert(denseTestKey(i)) = i + 100;
    EXPECT_EQ(map.bucketCount(), 16u) << "after insertion " << i + 1;
  }
  map.findOrInsert(denseTestKey(12)) = 112;
  EXPECT_EQ(map.bucketCount(), 32u);
  EXPECT_EQ(map.size(), 13u);
  // Growth has to carry the twelve older entries over with their values, not just make room for
  // the new one.
  for (int i = 0; i < 13; ++i) {
    const auto* bucket = map.find(denseTestKey(i));
    ASSERT_NE(bucket, nullptr) << i;
    EXPECT_EQ(bucket->key, denseTestKey(i));
    EXPECT_EQ(bucket->value, i + 100);
  }
}

TEST(DenseHashMapTest, ResetRoundsUpToAPowerOfTwo) {
  struct Case {
    uint64_t requested, buckets;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 8}, {16, 16}, {17, 32}, {1000, 1024}};
  for (const Case& c : cases) {
    DenseIntByPointer map;
    // This entry already brings the map to 16 buckets, so the cases cover shrinking, growing and,
    // for 16, clearing at an unchanged size.
    map.findOrInsert(denseTestKey(1)) = 1;
    map.reset(nullptr, c.requested);
    EXPECT_EQ(map.bucketCount(), c.buckets) << c.requested;
    EXPECT_EQ(map.size(), 0u) << c.requested;
    EXPECT_EQ(map.find(denseTestKey(1)), nullptr) << "the content went";
  }
  DenseIntByPointer none;
  none.reset(nullptr, 0);
  none.findOrInsert(denseTestKey(3)) = 3;
  EXPECT_EQ(none.bucketCount(), 16u) << "the first insertion allocates 16";
  // One bucket: the first insertion grows it before claiming.
  DenseIntByPointer one;
  // A single bucket cannot hold an entry within the limit (4 > 3); two can (4 <= 6), hence the
  // count of 2 below.
  one.reset(nullptr, 1);
  one.findOrInsert(denseTestKey(3)) = 3;
  EXPECT_EQ(one.bucketCount(), 2u);
  EXPECT_EQ(one.find(denseTestKey(3))->value, 3);
}

TEST(DenseHashMapTest, FindNeverFindsTheEmptyKeyNorAllocates) {
  DenseIntByPointer map;
  EXPECT_EQ(map.find(denseTestKey(0)), nullptr);
  EXPECT_EQ(map.find(nullptr), nullptr);
  EXPECT_EQ(map.bucketCount(), 0u) << "find allocates nothing";
  // Five entries leave free buckets that carry the null key, so a plain key comparison would
  // wrongly match one of them for null.
  for (int i = 0; i < 5; ++i) map.findOrInsert(denseTestKey(i)) = i;
  EXPECT_EQ(map.find(nullptr), nullptr);

  // A sentinel as the empty key: null is then an ordinary key.
  static const int sentinel = 0;
  DenseIntByPointer withSentinel(&sentinel);
  withSentinel.findOrInsert(nullptr) = 7;
  EXPECT_EQ(withSentinel.find(nullptr)->value, 7);
  EXPECT_EQ(withSentinel.find(&sentinel), nullptr);
}

TEST(DenseHashMapTest, TextKeysCompareBytesAndLength) {
  DenseIntByText map;
  const std::string owner = "Vector3int16";
  map.findOrInsert(std::string_view(owner)) = 1;
  // Both keys start at the same address, so only the length tells them apart.
  map.findOrInsert(std::string_view(owner).substr(0, 7)) = 2;  // "Vector3"
  // The same bytes elsewhere find the same bucket.
  const std::string copy = "Vector3int16";
  ASSERT_NE(copy.data(), owner.data());
  EXPECT_EQ(map.find(copy)->value, 1);
  EXPECT_EQ(map.find("Vector3")->value, 2);
  // A proper prefix of a key finds nothing; nor does an extension.
  EXPECT_EQ(map.find("Vector3int"), nullptr);
  EXPECT_EQ(map.find("Vector3int16x"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
  // Inserting a present key returns its value and counts nothing.
  EXPECT_EQ(map.findOrInsert(copy), 1);
  EXPECT_EQ(map.size(), 2u);
  // A text with a NUL inside is its whole length.
  map.findOrInsert(std::string_view("a\0b", 3)) = 3;
  EXPECT_EQ(map.find(std::string_view("a", 1)), nullptr);
  EXPECT_EQ(map.find(std::string_view("a\0b", 3))->value, 3);
}

TEST(DenseHashMapTest, KeysOfOneHomeBucketAreAllFound) {
  // Addresses 1 MiB apart share their low bits, and so their home bucket.
  DenseIntByPointer map;
  // 40 entries stay within the limit of 64 buckets (160 <= 192), so no growth spreads the
  // colliding keys while they are inserted.
  map.reset(nullptr, 64);
  std::vector<const int*> keys;
  // Counting starts at 1 because 0 would make the null pointer, which is this map's empty key.
  for (uintptr_t i = 1; i <= 40; ++i) keys.push_back(reinterpret_cast<const int*>(i << 20));
  for (size_t i = 0; i < keys.size(); ++i) map.findOrInsert(keys[i]) = static_cast<int32_t>(i);
  EXPECT_EQ(map.bucketCount(), 64u);
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(map.find(keys[i])->value, static_cast<int32_t>(i));
  // An absent key with the same home must be told apart from all the colliding entries before the
  // search gives up.
  EXPECT_EQ(map.find(reinterpret_cast<const int*>(uintptr_t{41} << 20)), nullptr);
}

using DenseHashMapDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process and matches the message against what that
// writes to stderr, so each statement builds its own map.
TEST(DenseHashMapDeathTest, InsertingTheEmptyKeyIsFatal) {
  const char* message = "the empty key cannot be inserted";
  EXPECT_DEATH(
      {
        DenseIntByPointer map;
        map.findOrInsert(nullptr);
      },
      message);
  EXPECT_DEATH(
      {
        DenseIntByText map;
        map.findOrInsert(std::string_view());
      },
      message);
  // A view with a non-null pointer but no length is also the empty key: the length decides, not
  // the pointer.
  EXPECT_DEATH(
      {
        DenseIntByText map;
        map.findOrInsert(std::string_view("x", 0));
      },
      message);
}

// Random insertions and finds against std::unordered_map, for both key
// families; iteration visits exactly the reference's keys.
template <class Map, class MakeKey>
void denseCheckAgainstReference(MakeKey makeKey, uint32_t seed) {
  using Key = std::decay_t<decltype(makeKey(size_t{0}))>;
  Map map;
  std::unordered_map<Key, int32_t> reference;
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(seed);
  for (int step = 0; step < 20000; ++step) {
    // With 20000 steps over 3000 keys, many steps meet a key again, so overwriting is exercised as
    // well as inserting.
    const Key key = makeKey(rng() % 3000);
    const int32_t value = static_cast<int32_t>(rng());
    if (rng() % 3 == 0) {
      const auto* bucket = map.find(key);
      const auto known = reference.find(key);
      if (known == reference.end()) {
        ASSERT_EQ(bucket, nullptr);
      } else {
        ASSERT_NE(bucket, nullptr);
        ASSERT_EQ(bucket->value, known->second);
      }
    } else {
      // Presence is read before the reference is updated below, since findOrInsert does not tell
      // whether it added the key.
      const bool present = reference.count(key) != 0;
      int32_t& slot = map.findOrInsert(key);
      if (!present) {
        ASSERT_EQ(slot, 0) << "a new value starts at zero";
      }
      slot = value;
      reference[key] = value;
    }
    ASSERT_EQ(map.size(), reference.size());
    ASSERT_LE(4 * map.size(), 3 * map.bucketCount()) << "a quarter stays free";
  }
  // An unknown key makes at() throw, and the final count catches buckets that iteration skipped.
  size_t visited = 0;
  for (const auto& bucket : map) {
    ++visited;
    ASSERT_EQ(reference.at(bucket.key), bucket.value);
  }
  EXPECT_EQ(visited, reference.size());
}

TEST(DenseHashMapTest, PointerKeysRandomisedAgainstUnorderedMap) {
  denseCheckAgainstReference<DenseIntByPointer>(denseTestKey, 133);
}

TEST(DenseHashMapTest, TextKeysRandomisedAgainstUnorderedMap) {
  // Texts owned by a list that outlives the map, as interned texts do.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    // The number keeps the texts distinct while their lengths vary: index 1 gives "t7919" and
    // index 7 gives "xxx7".
    for (size_t i = 0; i < 3000; ++i)
      v.push_back(i % 7 == 0 ? std::string(i % 5 + 1, 'x') + std::to_string(i)
                             : "t" + std::to_string(i * 7919));
    return v;
  }();
  denseCheckAgainstReference<DenseIntByText>([](size_t i) { return std::string_view(texts[i]); },
                                             134);
}

}  // namespace
}  // namespace ZVT
