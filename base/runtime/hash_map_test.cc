/*
 * Exercises the TVQ hash map, set, append-only and index containers through their public calls,
 * and looks inside them with an inspector that reports slots, tombstones and broken invariants.
 * Tests that care about memory pass in an arena that logs or refuses blocks, then compare its log
 * with the container's capacity figures. The last tests drive random operations through a
 * container and a standard one side by side and compare them after every step. The growth switch
 * is process-wide state: a scope object restores its value, but the mark that flags are loaded
 * stays set, so one test depends on what ran earlier.
 */
#include "base/runtime/hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/runtime/arena.h"
#include "base/runtime/internal/hash_map_inspector.h"
#include "platform/pages.h"

namespace {

using U64Map = TVQ::HashMap<uint64_t, uint64_t>;
using U64Set = TVQ::HashSet<uint64_t>;
template <class Map>
using Inspect = TVQ::Detail::HashMapInspector<Map>;

// Forwards to the default arena and records every block it hands out and
// takes back; can be told to refuse allocations.
class RecordingArena final : public TVQ::Arena {
 public:
  // For an allocation the layout is the one asked for; for a release it is the layout of the block
  // given back.
  struct Event {
    bool allocation;
    TVQ::Layout layout;
  };

  bool isThreadSafe() const override { return false; }
  // Classifies a request by its sizes: from zero to non-zero is an allocation, and to zero with a
  // block in the slot is a release. A change from one non-zero size to another is forwarded
  // without an event, since the number of live blocks stays the same.
  uint32_t resize(void** slot, TVQ::Layout oldLayout, TVQ::Layout newLayout,
                  TVQ::Relocator relocator) override {
    if (newLayout.size != 0 && oldLayout.size == 0) {
      // A refusal returns before anything is recorded, so the log and the live count leave out
      // refused requests. With refuseAfter(1) the first allocation lowers the counter to 0 and the
      // second is refused; a negative counter is never lowered, so it never reaches 0.
      if (refuseAfter_ == 0) return TVQ::kArenaOutOfMemory;
      if (refuseAfter_ > 0) --refuseAfter_;
      events.push_back({true, newLayout});
      ++live_;
    } else if (newLayout.size == 0 && *slot != nullptr) {
      events.push_back({false, oldLayout});
      --live_;
    }
    return TVQ::Arena::getDefaultArena()->resize(slot, oldLayout, newLayout, relocator);
  }

  // Refuse every allocation after the next `n` (-1: never refuse).
  void refuseAfter(int n) { refuseAfter_ = n; }
  int liveBlocks() const { return live_; }
  std::vector<Event> events;

 private:
  int refuseAfter_ = -1;
  int live_ = 0;
};

// Sets the no-growth-on-existing-key switch for a scope; turning it on also
// marks the flags as loaded (for the rest of the process), without which the
// switch does not count.
class DeferGrowth {
 public:
  // The old word is saved in the initializer, before the body overwrites it. Passing false also
  // overrides a switch that was already on, but leaves the loaded mark alone.
  explicit DeferGrowth(bool on, bool markLoaded = true)
      : saved_(FFlag::SplitHashNoRehashOnExistingKey.word) {
    FFlag::SplitHashNoRehashOnExistingKey.word = on ? 1 : 0;
    if (on && markLoaded) Flag::setFlagsLoaded();
  }
  ~DeferGrowth() { FFlag::SplitHashNoRehashOnExistingKey.word = saved_; }
  // A copy would write the saved word back a second time, at the end of its own scope.
  DeferGrowth(const DeferGrowth&) = delete;
  DeferGrowth& operator=(const DeferGrowth&) = delete;

 private:
  uint64_t saved_;
};

// The inspector describes the first thing it finds wrong as text, so an empty string means the map
// is consistent. The assertion leaves only this helper: the calling test records the failure and
// carries on.
template <class Map>
void expectConsistent(const Map& map) {
  const std::string broken = Inspect<Map>::check(map);
  ASSERT_EQ(broken, "");
}

// Walks with explicit iterators because the entry index belongs to the iterator; a range-based
// loop would yield only the entries.
template <class Map>
std::vector<uint32_t> indices(const Map& map) {
  std::vector<uint32_t> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.index());
  return out;
}

// ---------------------------------------------------------------------------

TEST(HashMapHash, TextAndIntegerHashes) {
  struct Case {
    std::string_view text;
    uint32_t hash;
  };
  // acc ^= b + 0x9E3779B9 + (acc << 6) + (acc >> 2), bytes as signed chars.
  const uint64_t a = 0x9E3779B9u + 'a';
  // The accumulator starts at 0, so for the first byte both shift terms vanish and the result is
  // just the constant plus 'a', 0x9E377A1A. The second byte is the first one to bring the shifts
  // into play.
  const uint64_t ab = a ^ (uint64_t{'b'} + 0x9E3779B9u + (a << 6) + (a >> 2));
  // The last row pins down the sign of the bytes: 0xFF counts as -1, giving the constant minus 1,
  // where an unsigned byte would add 255.
  const Case cases[] = {
      {"", 0},
      {"a", static_cast<uint32_t>(a)},
      {"ab", static_cast<uint32_t>(ab)},
      {"\xFF", static_cast<uint32_t>(uint64_t{0x9E3779B9u} - 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(TVQ::hashText(c.text), c.hash) << c.text;
  // An integer key hashes to its low 32 bits, so the high half 0x12345678 has no effect.
  EXPECT_EQ(TVQ::Hash<uint64_t>()(0x1234567800000042ull), 0x42u);

  // The 64-bit accumulator itself; hashText is its low half.
  struct Wide {
    std::string_view text;
    uint64_t hash;
  };
  // "abc" is the row whose accumulator no longer fits in 32 bits, which separates the wide value
  // from its low half. 0xE9 as a signed char is -23, and 0x9E3779B9 - 23 is 0x9E3779A2.
  const Wide wide[] = {
      {"", 0},
      {"a", 0x9e377a1a},
      {"abc", 0xa16fb515711},
      {"\xE9", 0x9e3779a2},
  };
  for (const Wide& c : wide) {
    EXPECT_EQ(TVQ::StringHash()(c.text), c.hash) << c.text;
    EXPECT_EQ(TVQ::hashText(c.text), static_cast<uint32_t>(c.hash)) << c.text;
  }
  EXPECT_EQ(TVQ::Hash<int32_t>()(-1), 0xFFFFFFFFu);
}

TEST(HashMapGrowth, FirstSixteenKeysAllocateOnceThenTheSeventeenthGrows) {
  RecordingArena arena;
  {
    // The arena is declared outside this block so that it outlives the map, and its live count can
    // be read after the destructor has run.
    U64Map map(&arena);
    EXPECT_EQ(map.find(1), map.end());
    EXPECT_TRUE(arena.events.empty()) << "an empty map owns no memory";
    for (uint64_t k = 0; k < 16; ++k) map[k] = k;
    EXPECT_EQ(map.capacity(), 16u);
    EXPECT_EQ(Inspect<U64Map>::slotCount(map), 32u);
    ASSERT_EQ(arena.events.size(), 2u);
    EXPECT_EQ(arena.events[0].layout, (TVQ::Layout{16 * 16, 8}));
    // 32 slots, the 24-byte header and one word per bitmap level, aligned
    // to 64 bytes.
    EXPECT_EQ(arena.events[1].layout, (TVQ::Layout{176, 64}));
    // 32 slots of 4 bytes are 128, the header adds 24 and three bitmap words of 8 bytes add 24,
    // which makes 176.
    EXPECT_EQ(U64Map::allocationSize(16), 176u);

    map[16] = 16;
    EXPECT_EQ(map.capacity(), 32u);
    EXPECT_EQ(Inspect<U64Map>::slotCount(map), 64u);
    // Growth allocates a new entry array and a new slot block; two live blocks mean that the old
    // pair has been returned.
    EXPECT_EQ(arena.liveBlocks(), 2);
    expectConsistent(map);
    for (uint64_t k = 0; k <= 16; ++k) EXPECT_EQ(map.find(k)->value, k);
  }
  EXPECT_EQ(arena.liveBlocks(), 0) << "the destructor returns both blocks";
}

// The slot block's size by capacity, at the edges of the slot count and of
// each bitmap level; what the arena is asked for is exactly that figure.
TEST(HashMapGrowth, AllocationSizeBySlotCountAndBitmapLevels) {
  struct Case {
    uint32_t capacity;
    size_t bytes;
  };
  // The slot count is the smallest power of two not below capacity + capacity / 2 + 8. For 4096
  // that sum is 6152, so there are 8192 slots taking 32768 bytes; the 24-byte header and 64 + 1 +
  // 1 bitmap words of 8 bytes bring the total to 33320. At 4097 the slots stay the same and two
  // more words are needed, hence 33336.
  const Case cases[] = {
      {0, 56},            // 8 slots, no bitmap word
      {1, 112},           // 16 slots, one word per level
      {11, 176},          // 11 + 5 + 8 = 24: still 32 slots
      {16, 176},          // 16 + 8 + 8 = 32
      {17, 304},          // 33: 64 slots
      {64, 560},          // 128 slots, one bottom word
      {4096, 33320},      // 64 bottom words, one middle word
      {4097, 33336},      // 65 bottom words, two middle words
      {32768, 266336},    // 512, 8 and 1 words
      {49152, 530560},    // 768, 12 and 1 words
      {262144, 2130464},  // 4096, 64 and 1 words
      {262145, 2130488},  // 4097, 65 and 2 words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    EXPECT_EQ(U64Map::allocationSize(c.capacity), c.bytes);
    // The larger rows check the arithmetic alone; only the small ones build a map. An empty map is
    // left out because it owns no block to compare.
    if (c.capacity == 0 || c.capacity > 4097) continue;
    RecordingArena arena;
    U64Map map(&arena);
    map.reserve(c.capacity);
    ASSERT_EQ(arena.events.size(), 2u);
    EXPECT_EQ(arena.events[1].layout, (TVQ::Layout{c.bytes, 64}));
  }
}

// One key more than 49152 is inserted, so the last insertion is the one that forces the step to
// 65536.
TEST(HashMapGrowth, CapacitiesDoubleToSixteenThousandThenStepBySixteenThousand) {
  U64Set set;
  std::vector<uint32_t> seen;
  for (uint64_t k = 0; k < 49153; ++k) {
    set.insert(k);
    if (seen.empty() || seen.back() != set.capacity()) seen.push_back(set.capacity());
  }
  const std::vector<uint32_t> expected = {16,   32,   64,   128,   256,   512,   1024,
                                          2048, 4096, 8192, 16384, 32768, 49152, 65536};
  EXPECT_EQ(seen, expected);
  expectConsistent(set);
}

// Above 16,384 most growth steps keep the slot count; the index after such
// a growth must still be the one a rebuild makes, whether the entries went
// in in index order (appended) or not (freed indices refilled).
TEST(HashMapGrowth, GrowthAtTheSameSlotCountGivesTheRebuiltIndex) {
  using I = Inspect<U64Map>;
  // A fixed seed keeps the keys, and with them the slot layout, the same on each run.
  std::mt19937_64 rng(5);
  U64Map map;
  std::vector<uint64_t> keys;
  // Stops right after the insertion that changed the capacity, so the key that caused the growth
  // is already stored in the map and in the list.
  auto insertUntilGrown = [&] {
    const uint32_t before = map.capacity();
    while (map.capacity() == before) {
      keys.push_back(rng());
      map[keys.back()] = keys.size();
    }
  };
  while (map.capacity() < 49152) insertUntilGrown();
  // Fills the map to the brim, so that the next insertion has to grow it.
  while (map.size() < map.capacity()) {
    keys.push_back(rng());
    map[keys.back()] = keys.size();
  }
  // Capacities 49152, 65536 and 81920 need at least 73736, 98312 and 122888 slots. Each rounds up
  // to 131072, so the shift recorded here must survive both growths below.
  const uint32_t shift = I::shift(map);

  // Appended only: the index is kept across the growth.
  EXPECT_TRUE(I::inRebuildOrder(map));
  insertUntilGrown();
  ASSERT_EQ(map.capacity(), 65536u);
  ASSERT_EQ(I::shift(map), shift);
  expectConsistent(map);

  // Freed indices refilled by other keys: the growth rebuilds.
  const size_t erasedBelow = keys.size();
  // Erased keys stay in the list, which is why the final loop skips multiples of 7 below
  // erasedBelow. Keys added from that position on are not erased again.
  for (size_t i = 0; i < erasedBelow; i += 7) map.erase(keys[i]);
  EXPECT_FALSE(I::inRebuildOrder(map));
  while (map.size() < map.capacity()) {
    keys.push_back(rng());
    map[keys.back()] = keys.size();
  }
  // Refilling gives low indices to the newest keys, so the order in which slots were claimed no
  // longer matches index order. Keeping this index across the growth would differ from a rebuilt
  // one, which the check after the growth would catch.
  EXPECT_FALSE(I::inRebuildOrder(map));
  insertUntilGrown();
  ASSERT_EQ(map.capacity(), 81920u);
  ASSERT_EQ(I::shift(map), shift);
  EXPECT_TRUE(I::inRebuildOrder(map));
  expectConsistent(map);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % 7 != 0 || i >= erasedBelow) {
      ASSERT_NE(map.find(keys[i]), map.end()) << i;
    }
  }
}

TEST(HashMapGrowth, ReserveGivesExactCapacity) {
  U64Map map;
  map.reserve(7);
  EXPECT_EQ(map.capacity(), 7u);
  // Entry indices 0 to 6 fit in three bits, so the mask is 7. The slot count is 32 because 7 + 3 +
  // 8 = 18 is rounded up to a power of two.
  EXPECT_EQ(Inspect<U64Map>::indexMask(map), 7u);
  EXPECT_EQ(Inspect<U64Map>::slotCount(map), 32u);
  for (uint64_t k = 0; k < 7; ++k) map[k] = k;
  EXPECT_EQ(map.capacity(), 7u);
  map[7] = 7;
  // A small map grows by 16 rather than doubling: 7 + 16 = 23, not 14.
  EXPECT_EQ(map.capacity(), 23u);
  expectConsistent(map);
}

// An iterator names an entry index, not an address: it still names its
// entry after the map grew into a new array and after index rebuilds.
TEST(HashMapGrowth, IteratorsNameTheSameEntryAcrossGrowthAndRebuilds) {
  U64Map map;
  for (uint64_t k = 0; k < 16; ++k) map[k] = k * 7;
  const U64Map::Iterator third = map.find(3);
  const U64Map::Iterator last = map.find(15);
  // Kept only to compare addresses; the growth replaces the array this points into, so it must not
  // be read afterwards.
  const U64Map::Entry* before = &*third;
  map[16] = 112;
  ASSERT_EQ(map.capacity(), 32u);
  EXPECT_NE(&*third, before) << "the entries moved to a new array";
  EXPECT_EQ(third->key, 3u);
  EXPECT_EQ(last->value, 105u);
  // Churn at a constant count: the tombstones force index rebuilds.
  const uint32_t capacity = map.capacity();
  // Each round adds a key and removes it again, so the count moves between 17 and 18 and stays
  // well below the capacity of 32. Any change to the index here therefore comes from tombstones
  // and not from a lack of room.
  for (uint64_t k = 1000; k < 1400; ++k) {
    map[k] = k;
    EXPECT_TRUE(map.erase(k));
  }
  EXPECT_EQ(map.capacity(), capacity);
  EXPECT_EQ(third->key, 3u);
  EXPECT_EQ(third.index(), 3u);
  EXPECT_EQ(last->key, 15u);
  EXPECT_EQ(map.find(3), third);
  expectConsistent(map);
}

TEST(HashMapErase, FreedIndicesAreReusedLowestFirst) {
  U64Map map;
  for (uint64_t k = 0; k < 10; ++k) map[k] = k;
  // Index 5 is freed before index 2, so a map that reused indices in the order they were freed
  // would hand out 5 first.
  map.erase(5);
  map.erase(2);
  EXPECT_EQ(map.emplace(100, 0).iterator.index(), 2u);
  EXPECT_EQ(map.emplace(101, 0).iterator.index(), 5u);

  // Insert A, B, C, erase B, insert D: D takes B's index, and iteration
  // visits the entries in index order.
  TVQ::HashMap<std::string, int> names;
  names["A"] = 1;
  names["B"] = 2;
  names["C"] = 3;
  EXPECT_TRUE(names.erase("B"));
  names["D"] = 4;
  std::vector<std::string> order;
  for (const auto& e : names) order.push_back(e.key);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "D", "C"}));
  EXPECT_EQ(indices(names), (std::vector<uint32_t>{0, 1, 2}));
  expectConsistent(names);
}

TEST(HashMapErase, IterationSkipsFreedEntries) {
  U64Map map;
  for (uint64_t k = 0; k < 200; ++k) map[k] = k * 10;
  std::vector<uint32_t> expected;
  for (uint64_t k = 0; k < 200; ++k) {
    // Keys were inserted in order, so key and index are equal. Besides every third entry this
    // frees indices 64 to 127, a whole 64-bit bitmap word, which makes iteration skip a word with
    // no live entry at all.
    if (k % 3 == 0 || (k >= 64 && k < 128)) {
      EXPECT_TRUE(map.erase(k));
    } else {
      expected.push_back(static_cast<uint32_t>(k));
    }
  }
  EXPECT_FALSE(map.erase(0)) << "already gone";
  EXPECT_EQ(indices(map), expected);
  for (uint32_t i : expected) EXPECT_EQ(map.iteratorAt(i)->value, uint64_t{i} * 10);
  // An iterator made at a free index moves on to the next live entry.
  EXPECT_EQ(map.iteratorAt(64).index(), 128u);
  // The capacity is one past the highest index, so starting there yields the end iterator.
  EXPECT_EQ(map.iteratorAt(map.capacity()), map.end());
  expectConsistent(map);
}

TEST(HashMapErase, NewKeyTakesTheFirstTombstoneOnItsWalk) {
  U64Map map;
  for (uint64_t k = 0; k < 40; ++k) map[k] = k;
  // Find two absent keys with the same walk, so that the first one's slot
  // lies on the second one's walk.
  const uint32_t shift = Inspect<U64Map>::shift(map);
  // Repeats the map's own choice of starting slot: multiply the low half of the key and keep the
  // top bits of the 32-bit product. 40 keys give a capacity of 64 and 128 slots, so the shift is 7
  // and the result lies between 0 and 127. It must stay in step with the map, or the search below
  // pairs keys with different walks.
  auto home = [&](uint64_t k) { return (static_cast<uint32_t>(k) * 0x9E3779B1u) >> (32 - shift); };
  uint64_t first = 1000, second = 1001;
  while (home(second) != home(first)) ++second;
  map[first] = 1;
  const int64_t tombstone = Inspect<U64Map>::positionOf(map, first);
  // The position is signed so that a missing key can be told apart; it has to be checked before
  // the cast to unsigned below.
  ASSERT_GE(tombstone, 0);
  const uint32_t freedIndex = map.find(first).index();
  ASSERT_TRUE(map.erase(first));
  EXPECT_EQ(Inspect<U64Map>::slotWord(map, static_cast<uint32_t>(tombstone)),
            Inspect<U64Map>::kDeleted);
  EXPECT_EQ(Inspect<U64Map>::tombstones(map), 1u);

  auto r = map.emplace(second, 2);
  EXPECT_TRUE(r.inserted);
  // Indices 0 to 39 were taken when the first key came, so it held index 40. Erasing it makes 40
  // the lowest free index again, and the second key inherits both the index and the slot.
  EXPECT_EQ(r.iterator.index(), freedIndex);
  EXPECT_EQ(Inspect<U64Map>::positionOf(map, second), tombstone);
  // A tombstone that is taken over by a key must also leave the count, otherwise rebuilds would
  // come too early.
  EXPECT_EQ(Inspect<U64Map>::tombstones(map), 0u);
  expectConsistent(map);
}

TEST(HashMapErase, ChurnAtConstantCountRebuildsButNeverGrows) {
  U64Map map;
  for (uint64_t k = 0; k < 1000; ++k) map[k] = k;
  // 1000 keys give a capacity of 1024 and, as 1024 + 512 + 8 = 1544, 2048 slots. The loop erases
  // before it inserts, so the count moves between 999 and 1000 and there is always a free entry.
  const uint32_t capacity = map.capacity();
  int rebuilds = 0;
  uint32_t lastTombstones = 0;
  for (uint64_t k = 1000; k < 21000; ++k) {
    ASSERT_TRUE(map.erase(k - 1000));
    map[k] = k;
    const uint32_t t = Inspect<U64Map>::tombstones(map);
    // A reused tombstone lowers the count by one; a rebuild clears them all.
    if (t + 5 < lastTombstones) ++rebuilds;
    // One round adds at most one tombstone and may reuse one, so the figure drifts slowly. That is
    // why a sudden fall of more than 5 can be counted as a rebuild.
    lastTombstones = t;
    ASSERT_EQ(map.capacity(), capacity);
  }
  EXPECT_GT(rebuilds, 5);
  EXPECT_EQ(map.size(), 1000u);
  expectConsistent(map);
}

TEST(HashMapGrowth, ExistingKeyInAFullMapGrowsOnlyWithTheSwitchOff) {
  struct Case {
    bool deferGrowth;
    uint32_t capacityAfterAssign;
  };
  for (const Case c : {Case{false, 32}, Case{true, 16}}) {
    SCOPED_TRACE(c.deferGrowth);
    DeferGrowth flag(c.deferGrowth);
    U64Map map;
    for (uint64_t k = 0; k < 16; ++k) map[k] = k;
    ASSERT_EQ(map.capacity(), 16u);
    EXPECT_NE(map.find(3), map.end());
    EXPECT_EQ(map.capacity(), 16u) << "find never grows";
    // The map is full and the key is present. With the switch off the assignment still grows the
    // map to 32 although it adds no entry; with it on the capacity stays at 16.
    map[3] = 33;
    EXPECT_EQ(map.capacity(), c.capacityAfterAssign);
    EXPECT_EQ(map.find(3)->value, 33u);
    // An emplace on a present key reports the existing entry and does not insert; index 5 shows
    // that the entry has not moved, whether or not the map grew.
    auto r = map.emplace(uint64_t{5}, uint64_t{0});
    EXPECT_FALSE(r.inserted);
    EXPECT_EQ(r.iterator.index(), 5u);
    // A missing key grows a full map either way.
    for (uint64_t k = 16; map.size() < map.capacity(); ++k) map[k] = k;
    // With the switch on the map was already full at 16 and the loop above adds nothing; with it
    // off, keys 16 to 31 fill the grown map first.
    const uint32_t full = map.capacity();
    map[999] = 1;
    EXPECT_GT(map.capacity(), full);
    expectConsistent(map);
  }
  DeferGrowth on(true);
  U64Map fresh;
  fresh[1] = 1;
  EXPECT_EQ(fresh.capacity(), 16u) << "an empty map still grows to 16 first";
}

TEST(HashMapGrowth, TheSwitchCountsOnlyOnceTheFlagsAreLoaded) {
  // Once any DeferGrowth has turned the switch on with marking, the flags stay loaded for the rest
  // of the process and this test can no longer see the other state. It takes effect only where no
  // such test ran before it, for instance in a process of its own.
  if (Flag::areFlagsLoaded()) GTEST_SKIP() << "needs a process whose flags are not loaded yet";
  DeferGrowth flag(true, /*markLoaded=*/false);
  U64Map map;
  for (uint64_t k = 0; k < 16; ++k) map[k] = k;
  map[3] = 4;
  // The switch is on but does not count yet, so assigning to the present key 3 grows the full map
  // just as if it were off.
  EXPECT_EQ(map.capacity(), 32u);
}

TEST(HashMapKeys, KeysThatDifferOnlyInTheirHighHalfShareAHash) {
  U64Map map;
  std::vector<uint64_t> keys;
  // All 40 keys have the low half 7 and hence the same hash and the same walk, so only a
  // comparison of the whole key can tell them apart.
  for (uint64_t high = 0; high < 40; ++high) keys.push_back((high << 32) | 7);
  for (uint64_t k : keys) map[k] = k ^ 1;
  for (uint64_t k : keys) {
    auto it = map.find(k);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->value, k ^ 1);
  }
  // This absent key shares the hash too: the lookup has to pass every equal-hash entry and reject
  // each by its full key.
  EXPECT_EQ(map.find((uint64_t{41} << 32) | 7), map.end());
  for (size_t i = 0; i < keys.size(); i += 2) EXPECT_TRUE(map.erase(keys[i]));
  // The erased keys lay among the surviving ones on the same walk, so a lookup must carry on past
  // their freed slots instead of stopping there.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(map.contains(keys[i]), i % 2 == 1);
  expectConsistent(map);
}

TEST(HashMapKeys, TextKeysAreFoundThroughViews) {
  TVQ::HashMap<std::string, int> map;
  // The view is turned into an owned string for the stored key, while lookups below accept views,
  // literals and strings alike. That works only if all of these forms hash to the same value.
  map.emplace(std::string_view("alpha"), 1);
  map["beta"] = 2;
  map[std::string("gamma")] = 3;
  EXPECT_EQ(map.find(std::string_view("alpha"))->value, 1);
  EXPECT_EQ(map.find("beta")->value, 2);
  EXPECT_TRUE(map.contains(std::string("gamma")));
  EXPECT_FALSE(map.contains(""));
  EXPECT_TRUE(map.erase(std::string_view("beta")));
  EXPECT_EQ(map.size(), 2u);
}

TEST(HashMapValues, AnOwnerGivenForAnExistingKeyStaysWithTheCaller) {
  TVQ::HashMap<uint64_t, std::unique_ptr<int>> map;
  auto first = std::make_unique<int>(1);
  int* stored = first.get();
  EXPECT_TRUE(map.insert(uint64_t{7}, std::move(first)).inserted);
  EXPECT_EQ(first, nullptr);

  auto second = std::make_unique<int>(2);
  // The key has to be looked up before the value is moved from. If the map moved first and then
  // found the key, the caller's object would be lost and the pointer checked below would be null.
  auto r = map.insert(uint64_t{7}, std::move(second));
  EXPECT_FALSE(r.inserted);
  ASSERT_NE(second, nullptr) << "the owner stays with the caller";
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(r.iterator->value.get(), stored);
  EXPECT_EQ(map.find(7)->value.get(), stored);
}

// A value type may hold a map of its own type.
struct Tree {
  // Tree is still incomplete here, so the map must be declarable without knowing the size of its
  // value type.
  TVQ::HashMap<uint32_t, Tree> children;
};

TEST(HashMapValues, NestedMapsMoveWithTheirEntries) {
  Tree root;
  // The root grows when i reaches 16 and again at 32, by which time its entries hold child maps
  // with storage of their own that must move along intact. Values of i % 5 run from 0 to 4, eight
  // times each, giving 1 to 5 grandchildren per child.
  for (uint32_t i = 0; i < 40; ++i)
    for (uint32_t j = 0; j <= i % 5; ++j) root.children[i].children[j];
  size_t grandchildren = 0;
  for (const auto& child : root.children) grandchildren += child.value.children.size();
  EXPECT_EQ(grandchildren, 8u * (1 + 2 + 3 + 4 + 5));
  EXPECT_EQ(root.children.find(39)->value.children.size(), 5u);
  expectConsistent(root.children);
}

// A value whose copy can be told to throw, and which has no non-throwing
// move, so that growth copies it.
struct FragileValue {
  // -1 means that copies never throw; otherwise this many copies succeed and the next one throws.
  // Like the live count it is static, so it is shared by all instances and has to be reset by the
  // test.
  static inline int copiesBeforeThrow = -1;
  static inline int live = 0;
  int v = 0;
  FragileValue() { ++live; }
  explicit FragileValue(int x) : v(x) { ++live; }
  // Declaring a copy constructor suppresses the implicit move constructor, so a request to move
  // selects this copy.
  FragileValue(const FragileValue& o) : v(o.v) {
    // Throws before the live count goes up, because the destructor does not run for an object
    // whose constructor failed.
    if (copiesBeforeThrow == 0) throw std::runtime_error("copy");
    if (copiesBeforeThrow > 0) --copiesBeforeThrow;
    ++live;
  }
  ~FragileValue() { --live; }
};

TEST(HashMapFailure, AFailedGrowthLeavesTheMapAsItWas) {
  struct Case {
    const char* what;
    int refuseAfter;  // arena allocations granted before refusing
    int copiesBeforeThrow;
  };
  // Growth asks for the entry array first and the slot block second, so granting one allocation
  // makes the second fail with a new array already in hand. In the last row nine entries are
  // copied and the tenth throws, leaving nine copies to be destroyed.
  const Case cases[] = {
      {"entry array refused", 0, -1},
      {"slot block refused", 1, -1},
      {"entry copy throws", -1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingArena arena;
    {
      TVQ::HashMap<uint64_t, FragileValue> map(&arena);
      for (uint64_t k = 0; k < 16; ++k) map.emplace(k, static_cast<int>(k));
      // Set only after the map is filled, so that the countdown starts with the growth under test
      // and not with the first allocations.
      arena.refuseAfter(c.refuseAfter);
      FragileValue::copiesBeforeThrow = c.copiesBeforeThrow;
      if (c.copiesBeforeThrow >= 0)
        EXPECT_THROW(map.emplace(uint64_t{16}, 16), std::runtime_error);
      else
        EXPECT_THROW(map.emplace(uint64_t{16}, 16), std::bad_alloc);
      // Both failure settings are cleared before the checks, since the retry further down copies
      // entries and allocates again.
      FragileValue::copiesBeforeThrow = -1;
      arena.refuseAfter(-1);
      EXPECT_EQ(map.capacity(), 16u);
      EXPECT_EQ(map.size(), 16u);
      // Two blocks and 16 live values show that whatever the failed attempt allocated or copied
      // has been undone, while the old storage is still in place.
      EXPECT_EQ(arena.liveBlocks(), 2);
      EXPECT_EQ(FragileValue::live, 16);
      for (uint64_t k = 0; k < 16; ++k) EXPECT_EQ(map.find(k)->value.v, static_cast<int>(k));
      expectConsistent(map);
      // The same insertion now succeeds, so the failure left nothing behind that blocks a later
      // growth.
      map.emplace(uint64_t{16}, 16);
      EXPECT_EQ(map.capacity(), 32u);
    }
    EXPECT_EQ(arena.liveBlocks(), 0);
    EXPECT_EQ(FragileValue::live, 0);
  }
}

TEST(HashMapFailure, CapacityLimitFollowsTheEntrySize) {
  struct Entry32 {
    uint64_t a[3];
  };
  // In each case capacity times entry size is 2^31 bytes: 2^28 entries of 8 bytes, 2^27 of 16, and
  // 2^26 of 32, the last being an 8-byte key with a 24-byte value.
  EXPECT_EQ(TVQ::HashSet<uint64_t>::maxCapacity(), 268435456u);
  EXPECT_EQ(U64Map::maxCapacity(), 134217728u);
  EXPECT_EQ((TVQ::HashMap<uint64_t, Entry32>::maxCapacity()), 67108864u);

  RecordingArena arena;
  U64Map map(&arena);
  EXPECT_THROW(map.reserve(uint64_t{U64Map::maxCapacity()} + 1), std::bad_alloc);
  EXPECT_TRUE(arena.events.empty()) << "the limit is checked before any allocation";
}

// A 1 MiB value that leaves its bytes untouched, so that a map at its 2 GiB
// limit costs address space but hardly any memory.
struct HugeValue {
  // The constructors have bodies instead of being defaulted, because value-initializing a type
  // with a defaulted one would zero the array and touch every page. The non-throwing move lets
  // growth move entries without copying bytes.
  HugeValue() {}
  HugeValue(HugeValue&&) noexcept {}
  // Together with the 8-byte key an entry is exactly 1 MiB, so 2 GiB hold 2048 of them, the figure
  // asserted in the test below.
  char bytes[(1 << 20) - 8];
};

// Serves every block from its own page mapping: untouched pages cost
// nothing, and the sanitizer does not shadow them block by block.
class PageArena final : public TVQ::Arena {
 public:
  bool isThreadSafe() const override { return false; }
  // Unmaps the old block before mapping the new one and ignores the relocator, so contents are not
  // carried over. This suits a caller that requests new storage and returns the old in separate
  // calls. After a release or a failed mapping the slot is null.
  uint32_t resize(void** slot, TVQ::Layout oldLayout, TVQ::Layout newLayout,
                  TVQ::Relocator) override {
    if (oldLayout.size != 0 && *slot != nullptr) {
      ZVT::platform::unmap(*slot, roundUp(oldLayout.size));
      *slot = nullptr;
    }
    if (newLayout.size != 0) {
      *slot = ZVT::platform::mapWithGuard(roundUp(newLayout.size), 0);
      if (*slot == nullptr) return TVQ::kArenaOutOfMemory;
    }
    return TVQ::kArenaOk;
  }

 private:
  // Mapping and unmapping both go through this, so they agree on the length. With 4096-byte pages,
  // 5000 bytes become (5000 + 4095) / 4096 = 2 pages, or 8192 bytes.
  static size_t roundUp(size_t n) {
    const size_t page = ZVT::platform::pageSize();
    return (n + page - 1) / page * page;
  }
};

TEST(HashMapFailure, GrowthStopsAtTheLimitWithBadAlloc) {
  using HugeMap = TVQ::HashMap<uint64_t, HugeValue>;
  static_assert(HugeMap::maxCapacity() == 2048);
  PageArena arena;
  HugeMap map(&arena);
  std::vector<uint32_t> capacities;
  for (uint64_t k = 0; k < 2048; ++k) {
    // The subscript alone inserts the key with a default value, which leaves the huge array
    // unwritten.
    map[k];
    if (capacities.empty() || capacities.back() != map.capacity())
      capacities.push_back(map.capacity());
  }
  EXPECT_EQ(capacities.back(), 2048u);
  EXPECT_EQ(capacities.size(), 8u);  // 16, 32, ..., 2048
  // The map is full at its limit, so a further key cannot be given room; the checks after this
  // confirm that the failed insertion neither added the key nor lost an old one.
  EXPECT_THROW(map[2048], std::bad_alloc);
  EXPECT_EQ(map.size(), 2048u);
  EXPECT_TRUE(map.contains(2047));
  EXPECT_FALSE(map.contains(2048));
}

TEST(HashMapMove, MoveAssignmentAndSelfMove) {
  RecordingArena arenaA, arenaB;
  {
    U64Map a(&arenaA), b(&arenaB);
    for (uint64_t k = 0; k < 20; ++k) a[k] = k;
    for (uint64_t k = 0; k < 5; ++k) b[k + 100] = k;

    U64Map& alias = a;
    // Self-move has to leave the map untouched. Releasing the target's blocks first, as an
    // ordinary move assignment does, would destroy the very entries about to be taken over.
    a = std::move(alias);
    EXPECT_EQ(a.size(), 20u);
    expectConsistent(a);

    b = std::move(a);
    EXPECT_EQ(arenaB.liveBlocks(), 0) << "the target's blocks went back to its own arena";
    // The arena travels with the blocks, because a block must go back to the arena that supplied
    // it.
    EXPECT_EQ(b.getArena(), &arenaA);
    EXPECT_EQ(b.size(), 20u);
    EXPECT_EQ(b.find(19)->value, 19u);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.getArena(), &arenaA);
    EXPECT_EQ(a.begin(), a.end());
    EXPECT_EQ(a.find(19), a.end());
    // A moved-from map is empty but usable: it keeps its arena and allocates again at the first
    // insertion. Hence four live blocks in arenaA, two for each map.
    a[5] = 6;
    EXPECT_EQ(a.find(5)->value, 6u);
    EXPECT_EQ(arenaA.liveBlocks(), 4);

    U64Map c(std::move(b));
    EXPECT_EQ(c.size(), 20u);
    EXPECT_EQ(b.capacity(), 0u);
    expectConsistent(c);
  }
  EXPECT_EQ(arenaA.liveBlocks(), 0);
  EXPECT_EQ(arenaB.liveBlocks(), 0);
}

TEST(HashMapCopy, CopiesFitTheCountAndKeepTheOrder) {
  RecordingArena arena;
  U64Map source(&arena);
  for (uint64_t k = 0; k < 40; ++k) source[k * 7] = k;
  // Erases 10 of the 40 entries, so the source has holes and a capacity of 64. The copy must get a
  // capacity of exactly 30 and still list the keys in the same order.
  for (uint64_t k = 0; k < 40; k += 4) source.erase(k * 7);
  U64Map copy(source);
  EXPECT_EQ(copy.getArena(), &arena);
  EXPECT_EQ(copy.capacity(), source.size());
  std::vector<uint64_t> a, b;
  for (const auto& e : source) a.push_back(e.key);
  for (const auto& e : copy) b.push_back(e.key);
  EXPECT_EQ(a, b);
  expectConsistent(copy);

  U64Map empty(&arena);
  U64Map emptyCopy(empty);
  EXPECT_EQ(emptyCopy.capacity(), 0u);

  const std::vector<uint64_t> ids = {5, 3, 5, 9, 1};
  U64Set set(ids.begin(), ids.end());
  // Storage is sized by the length of the range, repeats included, so the capacity is 5 although
  // only 4 distinct keys remain.
  EXPECT_EQ(set.capacity(), 5u);
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(*set.begin(), 5u);
}

TEST(HashMapClear, ClearKeepsStorage) {
  RecordingArena arena;
  U64Map map(&arena);
  map.clear();
  EXPECT_TRUE(arena.events.empty());
  for (uint64_t k = 0; k < 30; ++k) map[k] = k;
  map.erase(3);
  // Comparing the number of events before and after shows that clear neither allocates nor returns
  // a block.
  const size_t events = arena.events.size();
  map.clear();
  EXPECT_EQ(arena.events.size(), events);
  EXPECT_EQ(map.capacity(), 32u);
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_FALSE(map.contains(4));
  expectConsistent(map);
  // Index 0 is handed out first again, so clear has freed all indices, not just index 3 which was
  // erased earlier.
  EXPECT_EQ(map.emplace(uint64_t{50}, uint64_t{1}).iterator.index(), 0u);
  expectConsistent(map);
}

TEST(HashMapGrowth, ReserveCarriesSparseBitmapsAcrossLevelBoundaries) {
  // 4096 is 64 * 64 and 262144 is 64 * 64 * 64, the points where a bitmap level is exactly one
  // full word. Reserving 4100 more entries pushes that level to several words, and the holes made
  // below must survive the copy.
  for (uint32_t capacity : {4096u, 262144u}) {
    SCOPED_TRACE(capacity);
    U64Set set;
    set.reserve(capacity);
    for (uint64_t k = 0; k < capacity; ++k) set.insert(k);
    for (uint64_t k = 0; k < capacity; k += 3) set.erase(k);
    set.reserve(capacity + 4100);
    expectConsistent(set);
    std::set<uint32_t> taken;
    // Starts at the old capacity so that each key is new, and goes on until no index is left. For
    // 4096 the erased multiples of 3 number 1366, so 1366 + 4100 = 5466 different indices must
    // turn up; a smaller set would mean that one was handed out twice.
    for (uint64_t k = capacity; set.size() < set.capacity(); ++k)
      taken.insert(set.insert(k).iterator.index());
    EXPECT_EQ(set.capacity(), capacity + 4100);
    EXPECT_EQ(taken.size(), (capacity + 2) / 3 + 4100);
    EXPECT_EQ(*taken.rbegin(), capacity + 4099);
    expectConsistent(set);
  }
}

TEST(HashMapAppendOnly, EntriesStayInInsertionOrder) {
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer);
    DeferGrowth flag(defer);
    TVQ::AppendOnlyHashMap<std::string, int> map;
    EXPECT_EQ(map.find("x"), map.end());
    std::vector<std::string> order;
    for (int i = 0; i < 100; ++i) {
      // 101 is prime, so multiplying by 37 modulo 101 gives 100 different keys in a scrambled
      // order. Insertion order thus differs from key order, and i = 0 supplies the "k0" repeated
      // further down.
      std::string key = "k" + std::to_string((i * 37) % 101);
      auto r = map.emplace(key, i);
      EXPECT_TRUE(r.inserted);
      EXPECT_EQ(r.iterator.index(), static_cast<uint32_t>(i));
      order.push_back(key);
    }
    EXPECT_FALSE(map.emplace(std::string("k0"), -1).inserted);
    std::vector<std::string> seen;
    for (const auto& e : map) seen.push_back(e.key);
    EXPECT_EQ(seen, order);
    auto missing = map.find("absent");
    EXPECT_EQ(missing, map.end());
    EXPECT_EQ(missing.index(), map.size()) << "one past the last entry";
    EXPECT_EQ(Inspect<decltype(map)>::tombstones(map), 0u);
    expectConsistent(map);
  }
}

// A second key over entries that a map (or anything else) owns: the index
// keeps only its slot table.
struct IndexedPair {
  std::string name;
  int value;
};
// Returns a view into the entry's own string, so the index has no copy of the key. The array must
// therefore stay in place, with its names unchanged, for as long as the index built over it is
// used.
struct IndexedPairName {
  std::string_view operator()(const IndexedPair& pair) const noexcept { return pair.name; }
};
using PairIndex = TVQ::HashIndex<IndexedPair, IndexedPairName, TVQ::TextHash>;

TEST(HashIndex, FindsEveryKeyOfTheArrayFirstOneWinningAgainstAReference) {
  std::mt19937 random(56);
  for (uint32_t n : {1u, 2u, 15u, 16u, 17u, 300u, 5000u}) {
    SCOPED_TRACE(n);
    std::vector<IndexedPair> pairs;
    std::unordered_map<std::string, int> reference;  // first occurrence wins
    for (uint32_t i = 0; i < n; ++i) {
      // About one key in four repeats an earlier one.
      std::string name = "m" + std::to_string(random() % (n + n / 3 + 1));
      // The name is copied here before the next line moves it into the array. An emplace on a
      // present key does nothing, so the reference holds the position of the first occurrence.
      reference.emplace(name, static_cast<int>(i));
      pairs.push_back({std::move(name), static_cast<int>(i)});
    }
    RecordingArena arena;
    {
      PairIndex index(&arena);
      // Called only after the array is complete, as later growth of the vector could move the
      // entries that the index refers to.
      index.build(pairs.data(), n);
      // The capacity counts the array's entries with their repeats, while the size counts distinct
      // names.
      EXPECT_EQ(index.capacity(), n);
      EXPECT_EQ(index.size(), reference.size());
      for (const auto& [name, value] : reference) {
        const IndexedPair* found = index.find(std::string_view(name));
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(found->value, value) << name;
        EXPECT_EQ(found, &pairs[static_cast<size_t>(value)]) << "no copy of the entry";
      }
      for (uint32_t i = 0; i < 50; ++i) {
        const std::string absent = "x" + std::to_string(i);
        EXPECT_EQ(index.find(std::string_view(absent)), nullptr);
        // Every name is "m" followed by digits, so dropping the first character leaves digits
        // only, which can match no name.
        EXPECT_EQ(index.find(std::string_view(pairs[i % n].name).substr(1)), nullptr)
            << "a proper suffix is another key";
      }
      // One block: the slot table, as large as the append-only map's.
      ASSERT_EQ(arena.events.size(), 1u);
      EXPECT_EQ(arena.events[0].layout.size, PairIndex::allocationSize(n));
      EXPECT_EQ(PairIndex::allocationSize(n),
                (TVQ::AppendOnlyHashSet<uint64_t>::allocationSize(n)));
    }
    EXPECT_EQ(arena.liveBlocks(), 0) << "the index returns its table";
  }
}

TEST(HashIndex, BuildingAgainIndexesTheArrayAsItNowStands) {
  std::vector<IndexedPair> pairs = {{"a", 1}, {"b", 2}, {"c", 3}};
  RecordingArena arena;
  PairIndex index(&arena);
  EXPECT_EQ(index.find(std::string_view("a")), nullptr) << "empty before the first build";
  index.build(pairs.data(), 3);
  // Adding an entry may move the whole vector and the next line renames one, so the first index no
  // longer fits the array; it has to be built again before any lookup.
  pairs.push_back({"d", 4});
  pairs[0].name = "z";
  index.build(pairs.data(), 4);
  EXPECT_EQ(arena.liveBlocks(), 1) << "the earlier table went back";
  EXPECT_EQ(index.find(std::string_view("a")), nullptr);
  ASSERT_NE(index.find(std::string_view("z")), nullptr);
  EXPECT_EQ(index.find(std::string_view("d"))->value, 4);
  // Building over no entries returns the table and does not ask for a new one, which is why the
  // live count falls to 0.
  index.build(pairs.data(), 0);
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find(std::string_view("d")), nullptr);
  EXPECT_EQ(arena.liveBlocks(), 0);
}

TEST(HashIndex, ARefusedTableIsABadAllocAndLeavesTheIndexEmpty) {
  std::vector<IndexedPair> pairs = {{"a", 1}, {"b", 2}};
  RecordingArena arena;
  PairIndex index(&arena);
  index.build(pairs.data(), 2);
  arena.refuseAfter(0);
  EXPECT_THROW(index.build(pairs.data(), 2), std::bad_alloc);
  // Unlike a failed growth of a map, a failed build does not keep the old state: the earlier table
  // is gone and the index answers lookups as an empty one.
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find(std::string_view("a")), nullptr);
  EXPECT_EQ(arena.liveBlocks(), 0);
}

using HashMapDeathTest = ::testing::Test;

TEST(HashMapDeathTest, EraseThroughAnInvalidIteratorIsFatal) {
  const char* message = "Bad iterator given to `erase`";
  U64Map map, other;
  for (uint64_t k = 0; k < 20; ++k) {
    map[k] = k;
    other[k] = k;
  }
  // The other map has the same keys, so the index is valid in both and only the iterator's owner
  // gives it away. The death check runs its statement in a child process, so the map here stays
  // unchanged for the next checks.
  EXPECT_DEATH(map.erase(other.find(3)), message);
  EXPECT_DEATH(map.erase(map.end()), message);
  {
    // Right map and an index within range, but the entry has been freed in the meantime.
    auto stale = map.find(4);
    map.erase(4);
    EXPECT_DEATH(map.erase(stale), message);
  }
  {
    // The move assignment keeps the same map object but gives it a capacity of 16, so index 19 now
    // lies outside its storage.
    auto beyond = map.find(19);
    U64Map small;
    small[1] = 1;
    map = std::move(small);
    EXPECT_DEATH(map.erase(beyond), message);
  }
  {
    U64Map empty;
    auto it = empty.end();
    EXPECT_DEATH(empty.erase(it), message);
  }
}

// ---------------------------------------------------------------------------
// Differential runs against std::unordered_map with the full consistency
// check after every step.

uint64_t pickKey(std::mt19937_64& rng) {
  // Half from a small range (hits and reinsertions), half sharing a few low
  // halves (equal hashes that must be told apart by the whole key).
  if (rng() & 1) return rng() % 600;
  // 64 high halves times 4 low halves make 256 keys in 4 groups of equal hashes. The high half is
  // at least 1, so they never coincide with the 600 small ones, though small keys 0 to 3 share
  // their hashes too.
  return (uint64_t{rng() % 64 + 1} << 32) | (rng() % 4);
}

// The entry index and slot a missing key must take when the insertion
// neither grows nor rebuilds: the lowest free index, and the first
// tombstone of the key's walk, else its first empty slot.
template <class Map>
bool predictPlacement(const Map& map, uint64_t key, uint32_t* index, uint32_t* position) {
  using I = Inspect<Map>;
  if (map.size() == map.capacity()) return false;
  // Gives no prediction once 4 * tombstones + size reaches the slot count. With 64 slots and 17
  // entries, 11 tombstones give 61 and a prediction; 12 give 65 and none.
  if (((4 * uint64_t{I::tombstones(map)} + map.size()) >> I::shift(map)) != 0) return false;
  uint32_t lowest = 0;
  // Iteration visits live indices in rising order, so the first mismatch is a gap. With 0, 1 and 3
  // live the loop stops at 2.
  for (auto it = map.iteratorAt(0); it != map.end() && it.index() == lowest; ++it) ++lowest;
  *index = lowest;
  // The walk ends at the key's first empty slot, which is the fallback; the loop below replaces it
  // if a tombstone comes earlier.
  std::vector<uint32_t> walk = I::walkOf(map, key);
  *position = walk.back();
  for (uint32_t p : walk) {
    if (I::slotWord(map, p) == I::kDeleted) {
      *position = p;
      break;
    }
  }
  return true;
}

// Applies random operations to the map and to a reference and compares results, sizes and internal
// consistency at each step. A failed assertion ends this run only, so the other seeds still go
// ahead.
void runDifferential(uint64_t seed, bool defer, int steps) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << " defer " << defer);
  DeferGrowth flag(defer);
  std::mt19937_64 rng(seed);
  U64Map map;
  std::unordered_map<uint64_t, uint64_t> ref;
  for (int step = 0; step < steps; ++step) {
    const uint64_t key = pickKey(rng);
    const uint64_t value = rng();
    const int op = static_cast<int>(rng() % 100);
    if (op < 35) {
      uint32_t wantIndex = 0, wantPosition = 0;
      const bool missing = ref.find(key) == ref.end();
      // Computed before the insertion because it reads the map's present state. A map without
      // capacity is left out, as it has no slots to walk.
      const bool predicted =
          missing && map.capacity() != 0 && predictPlacement(map, key, &wantIndex, &wantPosition);
      auto r = map.emplace(key, value);
      auto [it, inserted] = ref.emplace(key, value);
      ASSERT_EQ(r.inserted, inserted);
      ASSERT_EQ(r.iterator->value, it->second);
      if (predicted) {
        ASSERT_EQ(r.iterator.index(), wantIndex);
        ASSERT_EQ(Inspect<U64Map>::positionOf(map, key), int64_t{wantPosition});
      }
    } else if (op < 50) {
      map[key] = value;
      ref[key] = value;
    } else if (op < 70) {
      ASSERT_EQ(map.erase(key), ref.erase(key) == 1);
    } else if (op < 80) {
      auto it = map.find(key);
      ASSERT_EQ(it != map.end(), ref.count(key) == 1);
      if (it != map.end()) {
        // Saved before the erase so that the returned iterator can be compared with the first live
        // entry after the freed one.
        const uint32_t index = it.index();
        auto next = map.erase(it);
        ref.erase(key);
        ASSERT_EQ(next, map.iteratorAt(index + 1));
      }
    } else if (op < 97) {
      auto it = map.find(key);
      auto rit = ref.find(key);
      ASSERT_EQ(it != map.end(), rit != ref.end());
      if (rit != ref.end()) {
        ASSERT_EQ(it->value, rit->second);
      }
    } else if (op < 98) {
      // A copy has a capacity equal to its count, so this leaves the map full and makes a
      // following insertion take the growth path.
      U64Map copy(map);
      map = std::move(copy);
    } else if (op < 99) {
      // Adds between 0 and 39, so the request may also equal the present capacity; it yields
      // capacities that growth alone would not reach.
      map.reserve(map.capacity() + rng() % 40);
    } else if (rng() % 8 == 0) {
      // Reached in about one step in 800, so the map usually has time to fill up and collect
      // tombstones in between.
      map.clear();
      ref.clear();
    }
    ASSERT_EQ(map.size(), ref.size());
    const std::string broken = Inspect<U64Map>::check(map);
    ASSERT_EQ(broken, "") << "after step " << step;
  }
  // Checks by iteration what the steps checked by lookup: the walk must yield exactly the
  // reference's pairs.
  std::unordered_map<uint64_t, uint64_t> back;
  for (const auto& e : map) back.emplace(e.key, e.value);
  EXPECT_EQ(back, ref);
}

TEST(HashMapDifferential, IntegerKeysAgainstUnorderedMap) {
  for (uint64_t seed : {1u, 2u, 3u})
    for (bool defer : {false, true}) runDifferential(seed, defer, 6000);
}

TEST(HashMapDifferential, TextKeysAndValuesAgainstUnorderedMap) {
  using Map = TVQ::HashMap<std::string, std::string>;
  std::mt19937_64 rng(7);
  // Here both key and value own memory, so the random steps also cover moving and destroying
  // entries that are not plain integers.
  Map map;
  std::unordered_map<std::string, std::string> ref;
  for (int step = 0; step < 4000; ++step) {
    // Long enough values to live on the heap, so growth must move them.
    std::string key = "key-" + std::to_string(rng() % 300);
    std::string value(20 + rng() % 20, static_cast<char>('a' + rng() % 26));
    switch (rng() % 4) {
      case 0:
        ASSERT_EQ(map.emplace(key, value).inserted, ref.emplace(key, value).second);
        break;
      case 1:
        map[key] = value;
        ref[key] = value;
        break;
      case 2:
        ASSERT_EQ(map.erase(key), ref.erase(key) == 1);
        break;
      default: {
        // Looks up through a view while the reference uses the string, so both forms of the key
        // must lead to the same entry.
        auto it = map.find(std::string_view(key));
        auto rit = ref.find(key);
        ASSERT_EQ(it != map.end(), rit != ref.end());
        if (rit != ref.end()) {
          ASSERT_EQ(it->value, rit->second);
        }
      }
    }
    ASSERT_EQ(map.size(), ref.size());
    const std::string broken = Inspect<Map>::check(map);
    ASSERT_EQ(broken, "") << "after step " << step;
  }
}

TEST(HashMapDifferential, SetAndAppendOnlyForms) {
  std::mt19937_64 rng(11);
  U64Set set;
  std::set<uint64_t> refSet;
  TVQ::AppendOnlyHashMap<uint64_t, uint64_t> appendOnly;
  std::unordered_map<uint64_t, uint64_t> refMap;
  std::vector<uint64_t> insertionOrder;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t key = pickKey(rng);
    if (rng() % 3 == 0) {
      // One step in three erases and the rest insert, so the set keeps going through freed entries
      // and tombstones.
      ASSERT_EQ(set.erase(key), refSet.erase(key) == 1);
    } else {
      ASSERT_EQ(set.insert(key).inserted, refSet.insert(key).second);
    }
    ASSERT_EQ(set.contains(key), refSet.count(key) == 1);
    const std::string setBroken = Inspect<U64Set>::check(set);
    ASSERT_EQ(setBroken, "") << "after step " << step;

    const uint64_t value = rng();
    auto r = appendOnly.emplace(key, value);
    // The append-only map has no erase, so its reference only gains keys and both keep the first
    // value given for a key.
    auto [it, inserted] = refMap.emplace(key, value);
    ASSERT_EQ(r.inserted, inserted);
    ASSERT_EQ(r.iterator->value, it->second);
    // Only accepted keys are listed, so that a repeated one does not appear twice in the order
    // expected at the end.
    if (inserted) insertionOrder.push_back(key);
    const std::string appendBroken = Inspect<decltype(appendOnly)>::check(appendOnly);
    ASSERT_EQ(appendBroken, "") << "after step " << step;
  }
  EXPECT_EQ(set.size(), refSet.size());
  std::vector<uint64_t> seen;
  for (const auto& e : appendOnly) seen.push_back(e.key);
  EXPECT_EQ(seen, insertionOrder);
}

}  // namespace
