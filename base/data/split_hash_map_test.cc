/*
 * Exercises the insert-only map through its public calls and, with an inspector, its raw slot
 * table. An arena that counts blocks shows when a growth allocates and how much; hash functions
 * written out here let the growth test predict exact slot words. The arena must outlive the map
 * built on it, so the tests that use one declare it first. The switch for existing keys is
 * process-wide state, set and put back by a scope object.
 */
#include "base/data/split_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/runtime/arena.h"
#include "base/runtime/internal/hash_map_inspector.h"

namespace {

using TextMap = TVQ::SplitHashMap<std::string, int>;
using PointerMap = TVQ::SplitHashMap<const void*, uint32_t>;
// `Map::HashMap` is the class name inherited from the base, so the inspector is instantiated for
// the runtime map and not for the derived SplitHashMap.
template <class Map>
using Inspect = TVQ::Detail::HashMapInspector<typename Map::HashMap>;

// The map's text hash, written out independently of the runtime's helpers.
uint32_t textHash(const std::string& text) {
  // The state has 64 bits although the result has 32: `h >> 2` brings upper bits down, so a 32-bit
  // state would give other hashes for longer texts.
  uint64_t h = 0;
  for (char c : text) {
    // The byte is sign-extended, so 0x80 counts as -128 and reaches the upper bits of the sum.
    // Taking it as unsigned would change the hash of non-ASCII texts.
    const int64_t b = static_cast<signed char>(c);
    h ^= (h << 6) + (h >> 2) + static_cast<uint64_t>(b) + 0x9E3779B9u;
  }
  return static_cast<uint32_t>(h) * 0x9E3779B1u;
}
uint32_t pointerHash(const void* p) {
  // Drops the three low bits, which are zero for eight-byte-aligned addresses: 0x1000 and 0x1008
  // give 0x200 and 0x201 before the multiplication.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B1u;
}

// Counts the blocks it hands out over the default arena.
class CountingArena final : public TVQ::Arena {
 public:
  bool isThreadSafe() const override { return false; }
  uint32_t resize(void** slot, TVQ::Layout oldLayout, TVQ::Layout newLayout,
                  TVQ::Relocator relocator) override {
    // A block counts as new when the old size is zero and as released when the new size is zero; a
    // resize between two nonzero sizes changes no count. `*slot` is read before the call is
    // forwarded, because the default arena is handed the slot and may write to it.
    if (oldLayout.size == 0 && newLayout.size != 0) {
      ++allocations;
      ++live;
      sizes.push_back(newLayout);
    } else if (newLayout.size == 0 && *slot != nullptr) {
      --live;
    }
    return TVQ::Arena::getDefaultArena()->resize(slot, oldLayout, newLayout, relocator);
  }
  int allocations = 0;
  int live = 0;
  std::vector<TVQ::Layout> sizes;
};

// Sets the grow-only-for-missing-keys switch for a scope; on also marks the
// flags loaded, without which it does not count.
class SwitchScope {
 public:
  explicit SwitchScope(bool on) : saved_(FFlag::SplitHashNoRehashOnExistingKey.word) {
    FFlag::SplitHashNoRehashOnExistingKey.word = on ? 1 : 0;
    if (on) Flag::setFlagsLoaded();
  }
  // Puts back the word alone; the loaded mark set by the constructor is not undone here.
  ~SwitchScope() { FFlag::SplitHashNoRehashOnExistingKey.word = saved_; }
  SwitchScope(const SwitchScope&) = delete;
  SwitchScope& operator=(const SwitchScope&) = delete;

 private:
  uint64_t saved_;
};

TEST(SplitHashMap, SixteenKeysThenTheSeventeenthGrows) {
  CountingArena arena;
  {
    // The inner block destroys the map before the last check, so `live` must be back at 0 while
    // the arena still exists.
    TextMap map(&arena);
    EXPECT_EQ(arena.allocations, 0);
    for (int i = 0; i < 16; ++i) map.findOrInsert("k" + std::to_string(i)) = i;
    EXPECT_EQ(map.capacity(), 16u);
    // Two slots per entry of capacity: 16 entries give 32 slots, and at four bytes a slot the
    // second block has 128 bytes. The entry array is requested first.
    EXPECT_EQ(Inspect<TextMap>::slotCount(map), 32u);
    ASSERT_EQ(arena.sizes.size(), 2u);
    EXPECT_EQ(arena.sizes[0].size, 16 * sizeof(TextMap::Entry));
    EXPECT_EQ(arena.sizes[1], (TVQ::Layout{32 * 4, 64}));  // slots only: no bitmaps
    map.findOrInsert("k16") = 16;
    EXPECT_EQ(map.capacity(), 32u);
    EXPECT_EQ(Inspect<TextMap>::slotCount(map), 64u);
    EXPECT_EQ(Inspect<TextMap>::check(map), "");
    // The growth asked for two more blocks, so two live ones mean that the old pair was released.
    EXPECT_EQ(arena.live, 2);
  }
  EXPECT_EQ(arena.live, 0);
}

TEST(SplitHashMap, ExistingKeyInAFullMapGrowsOnlyWithTheSwitchOff) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    SwitchScope scope(on);
    CountingArena arena;
    TextMap map(&arena);
    for (int i = 0; i < 16; ++i) map.findOrInsert(std::to_string(i)) = i;
    const int before = arena.allocations;
    // The map holds 16 of 16 entries and "3" is among them. With the switch off this call still
    // doubles the capacity and takes two blocks; with it on nothing is allocated. Either way the
    // existing value becomes 33.
    map.findOrInsert("3") = 33;
    EXPECT_EQ(map.capacity(), on ? 16u : 32u);
    EXPECT_EQ(arena.allocations, on ? before : before + 2);
    EXPECT_EQ(map.find(std::string("3"))->value, 33);
    auto r = map.emplace(std::string("5"), 55);
    EXPECT_FALSE(r.inserted);
    // With the switch off the map now holds 16 of 32, so this call has no reason to grow it again.
    EXPECT_EQ(map.capacity(), on ? 16u : 32u);
    // A new key grows a full map either way.
    for (int i = 16; map.size() < map.capacity(); ++i) map.findOrInsert(std::to_string(i));
    // With the switch on the loop above does not run, as 16 of 16 is already full; with it off the
    // loop adds "16" to "31".
    const uint32_t full = map.capacity();
    map.findOrInsert("new");
    EXPECT_GT(map.capacity(), full);
  }
}

TEST(SplitHashMap, EmplaceKeepsTheFirstValueFindOrInsertAssigns) {
  TextMap map;
  auto first = map.emplace(std::string("a"), 1);
  EXPECT_TRUE(first.inserted);
  EXPECT_EQ(first.iterator.index(), 0u);
  auto second = map.emplace(std::string("a"), 2);
  EXPECT_FALSE(second.inserted);
  EXPECT_EQ(second.iterator.index(), 0u);
  EXPECT_EQ(map.find(std::string("a"))->value, 1);
  map.findOrInsert(std::string("a")) = 3;
  EXPECT_EQ(map.find(std::string("a"))->value, 3);
  EXPECT_EQ(map.findOrInsert(std::string("b")), 0) << "a new value is value-initialised";
  EXPECT_EQ(map.size(), 2u);
}

// Through many growths (doubling, then steps of 16,384) every key keeps the
// entry of its insertion index, and each slot carries the key's hash above
// the entry index. A growth that keeps the slot count moves only the
// entries: the index it has is the one a rebuild would make.
TEST(SplitHashMap, KeysKeepTheirInsertionIndexThroughGrowth) {
  CountingArena arena;
  TextMap text(&arena);
  PointerMap pointers;
  std::vector<std::string> keys;
  auto anchors = std::make_unique<uint64_t[]>(70000);
  std::vector<uint32_t> capacities;
  std::vector<int> blocksPerGrowth;
  for (uint32_t i = 0; i < 70000; ++i) {
    const int blocksBefore = arena.allocations;
    // The product wraps modulo 2^32, and the odd multiplier keeps the 70,000 results distinct, so
    // each emplace must insert at index `i`.
    keys.push_back("key/" + std::to_string(i * 2654435761u));
    EXPECT_EQ(text.emplace(keys.back(), static_cast<int>(i)).iterator.index(), i);
    // `pointers` is not given the counting arena, so its growths stay out of the block counts of
    // `text`.
    pointers.findOrInsert(&anchors[i]) = i;
    if (capacities.empty() || capacities.back() != text.capacity()) {
      capacities.push_back(text.capacity());
      blocksPerGrowth.push_back(arena.allocations - blocksBefore);
    }
  }
  const std::vector<uint32_t> expected = {16,   32,   64,    128,   256,   512,   1024, 2048,
                                          4096, 8192, 16384, 32768, 49152, 65536, 81920};
  EXPECT_EQ(capacities, expected);
  // 65,536 and 81,920 entries index into 2^17 slots, as 49,152 do.
  const std::vector<int> blocks = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1};
  EXPECT_EQ(blocksPerGrowth, blocks);
  EXPECT_EQ(Inspect<TextMap>::check(text), "");
  EXPECT_EQ(Inspect<PointerMap>::check(pointers), "");
  const uint32_t shift = Inspect<TextMap>::shift(text);
  uint32_t i = 0;
  for (const auto& entry : text) {
    ASSERT_EQ(entry.key, keys[i]);
    ASSERT_EQ(entry.value, static_cast<int>(i));
    const auto it = text.find(keys[i]);
    ASSERT_EQ(it.index(), i);
    const int64_t position = Inspect<TextMap>::positionOf(text, keys[i]);
    // The hash is shifted in 32 bits: its top bits fall off and the low `shift` bits are left for
    // the index, which reaches 69,999.
    ASSERT_EQ(Inspect<TextMap>::slotWord(text, static_cast<uint32_t>(position)),
              (textHash(keys[i]) << shift) | i);
    const auto p = pointers.find(&anchors[i]);
    ASSERT_EQ(p.index(), i);
    ASSERT_EQ(p->value, i);
    const int64_t pp =
        Inspect<PointerMap>::positionOf(pointers, static_cast<const void*>(&anchors[i]));
    ASSERT_EQ(Inspect<PointerMap>::slotWord(pointers, static_cast<uint32_t>(pp)),
              (pointerHash(&anchors[i]) << Inspect<PointerMap>::shift(pointers)) | i);
    ++i;
  }
  EXPECT_EQ(i, 70000u);
  EXPECT_EQ(text.find(std::string("absent")), text.end());
  EXPECT_EQ(textHash(""), 0u);
}

TEST(SplitHashMap, CapacityAboveTheLimitThrowsWithoutAllocating) {
  struct Big {
    char bytes[200];
  };
  // The limit counts entries, so it is the same 2^25 for small, large and value-less ones. The
  // extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((TVQ::SplitHashMap<uint64_t, uint64_t>::maxCapacity()), 33554432u);
  EXPECT_EQ((TVQ::SplitHashMap<uint64_t, Big>::maxCapacity()), 33554432u);
  EXPECT_EQ((TVQ::SplitHashSet<uint8_t>::maxCapacity()), 33554432u);
  CountingArena arena;
  TextMap map(&arena);
  map.findOrInsert("kept") = 7;
  const int before = arena.allocations;
  // One entry above the limit. The unchanged block count, capacity and entry show that the request
  // fails before the map is touched.
  EXPECT_THROW(map.reserve(33554433), std::bad_alloc);
  EXPECT_EQ(arena.allocations, before);
  EXPECT_EQ(map.capacity(), 16u);
  EXPECT_EQ(map.find(std::string("kept"))->value, 7);
}

}  // namespace
