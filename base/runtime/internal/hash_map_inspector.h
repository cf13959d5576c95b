// Read-only access to a TVQ::HashMap's internals, and a full consistency
// check of them. For tests and diagnostics; callers of the map never need it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/hash_map.h"

namespace TVQ::Detail {

// Holds no state: the functions are static and take the map by const reference. The walks and the
// rebuilt table are worked out here from the key hashes, so that `check` can compare them with
// what the map's own lookup finds.
template <class Map>
struct HashMapInspector {
  static constexpr uint32_t kEmpty = Map::kEmpty;
  static constexpr uint32_t kDeleted = Map::kDeleted;

  // Without a slot block the answer is 0, although 1 << 0 would give 1.
  static uint32_t slotCount(const Map& m) { return m.slots_ ? uint32_t{1} << m.shift_ : 0; }
  static uint32_t shift(const Map& m) { return m.shift_; }
  static uint32_t indexMask(const Map& m) { return m.indexMask_; }
  static uint32_t slotWord(const Map& m, uint32_t position) { return m.slots_[position]; }
  static uint32_t tombstones(const Map& m) {
    if constexpr (Map::kErasable) return m.slots_ ? m.header()->tombstones : 0;
    return 0;
  }
  static uint32_t endIndex(const Map& m) {
    if constexpr (Map::kErasable) return m.slots_ ? m.header()->endIndex : 0;
    // Entries of the append-only form fill the indices from 0 without gaps, so the count is also
    // one past the last index.
    return m.count_;
  }
  static uint32_t lowestFreeHint(const Map& m) {
    if constexpr (Map::kErasable) return m.slots_ ? m.header()->lowestFreeHint : 0;
    return 0;
  }
  // The slot position of `key`, or -1 when it is absent.
  template <class K>
  static int64_t positionOf(const Map& m, const K& key) {
    if (m.count_ == 0) return -1;
    auto p = m.lookup(key, m.hashOf(key));
    return p.found ? int64_t{p.position} : -1;
  }
  // The positions a key's walk visits, in order, until (and including) the
  // first empty slot.
  template <class K>
  static std::vector<uint32_t> walkOf(const Map& m, const K& key) {
    std::vector<uint32_t> out;
    const uint32_t h = m.hashOf(key);
    // The top shift_ bits of the hash choose the home slot. With shift_ 5, the hash 0xB8000000
    // gives home 23: the group starts at slot 16 and the home is place 7 in it.
    const uint32_t home = h >> (32 - m.shift_);
    const uint32_t tableMask = (uint32_t{1} << m.shift_) - 1;
    uint32_t base = home & ~uint32_t{15};
    for (;;) {
      for (uint32_t i = 0; i < 16; ++i) {
        // The "& 15" wraps inside the group, so a walk tries places of one group of 16 before it
        // moves on: home 23 with an offset of 10 gives place 1, slot 17.
        const uint32_t position = base + ((home + Map::probeOffset(i)) & 15);
        out.push_back(position);
        if (m.slots_[position] == kEmpty) return out;
      }
      // The next group follows, wrapping at the end of the table: with 32 slots, group 16 leads to
      // (16 + 16) & 31 = 0. An empty slot is the only way out of this loop, so the table must have
      // one.
      base = (base + 16) & tableMask;
    }
  }
  // Whether `position` comes before the first empty slot of the key's walk.
  template <class K>
  static bool onWalk(const Map& m, const K& key, uint32_t position) {
    const uint32_t h = m.hashOf(key);
    const uint32_t home = h >> (32 - m.shift_);
    const uint32_t tableMask = (uint32_t{1} << m.shift_) - 1;
    uint32_t base = home & ~uint32_t{15};
    for (;;) {
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t p = base + ((home + Map::probeOffset(i)) & 15);
        // Tested before the emptiness, so the empty slot that ends the walk counts as on it;
        // `check` asks only about slots that hold a live word.
        if (p == position) return true;
        if (m.slots_[p] == kEmpty) return false;
      }
      base = (base + 16) & tableMask;
    }
  }
  // Whether the map claims its slot table is what a rebuild would make
  // (always so for the append-only form).
  static bool inRebuildOrder(const Map& m) {
    // The flag is only a claim by the map; `check` compares it with `rebuiltTable`.
    if constexpr (Map::kErasable)
      return m.slots_ && (m.header()->flags & Map::kInRebuildOrder) != 0;
    return m.slots_ != nullptr;
  }
  // The slot table a rebuild would make: every slot empty, then every live
  // entry, in ascending index order, at the first empty slot of its walk.
  static std::vector<uint32_t> rebuiltTable(const Map& m) {
    std::vector<uint32_t> table(slotCount(m), kEmpty);
    const uint32_t tableMask = slotCount(m) - 1;
    for (auto it = m.begin(); it != m.end(); ++it) {
      const uint32_t h = m.hashOf(Map::Traits::key(*it));
      const uint32_t home = h >> (32 - m.shift_);
      uint32_t base = home & ~uint32_t{15};
      for (bool placed = false; !placed; base = (base + 16) & tableMask) {
        for (uint32_t i = 0; i < 16 && !placed; ++i) {
          const uint32_t position = base + ((home + Map::probeOffset(i)) & 15);
          if (table[position] == kEmpty) {
            // A slot word carries the hash, shifted up by shift_, above the entry's index in the
            // low bits. The bits shifted out are those that chose the home slot.
            table[position] = (h << m.shift_) | it.index();
            placed = true;
          }
        }
      }
    }
    return table;
  }
  static uint32_t hashOf(const Map& m, const typename Map::Entry& e) {
    return m.hashOf(Map::Traits::key(e));
  }

  // Every structural promise of the map; returns "" when all hold, else the
  // first broken one.
  static std::string check(const Map& m) {
    // The tests build on each other: capacity, blocks, shift and mask are verified before any slot
    // word is decoded with them, so a wrong field is reported before it is used as an index.
    auto fail = [](const std::string& what) { return what; };
    if (m.count_ > m.capacity_) return fail("count above capacity");
    if (m.capacity_ == 0) {
      if (m.count_ || m.slots_ || m.entries_ || m.shift_ || m.indexMask_)
        return fail("capacity 0 with storage or fields");
      return "";
    }
    if (!m.slots_ || !m.entries_) return fail("missing block");
    if (reinterpret_cast<uintptr_t>(m.slots_) % 64) return fail("slot block not 64-aligned");
    if (m.shift_ != Map::shiftFor(m.capacity_)) return fail("wrong shift");
    if (m.indexMask_ != Map::maskFor(m.capacity_)) return fail("wrong index mask");
    const uint32_t slots = uint32_t{1} << m.shift_;
    // Slots must exceed 1.5 times the capacity: capacity 10 fits 16 slots (30 < 32), capacity 11
    // does not (33 >= 32). The products are 64-bit so that large capacities cannot overflow.
    if (uint64_t{m.capacity_} * 3 >= uint64_t{slots} * 2) return fail("table below 1.5 x capacity");

    std::vector<bool> live(m.capacity_, false);
    if constexpr (Map::kErasable) {
      const auto* h = m.header();
      const auto lv = Map::levelsFor(m.capacity_);
      // The bitmaps lie in the order level 2, level 1, level 0, so each offset is the number of
      // words in front of it.
      if (h->level1Offset != lv.l2 || h->level0Offset != lv.l2 + lv.l1)
        return fail("bitmap offsets");
      const uint64_t* l0 = m.level0();
      const uint64_t* l1 = m.level1();
      const uint64_t* l2 = m.level2();
      uint32_t freeCount = 0, lowestFree = m.capacity_, highestLive = 0;
      for (uint32_t i = 0; i < lv.l0 * 64; ++i) {
        // A set level-0 bit marks a free entry, a clear one a live entry. Entry 70 is bit 6 of
        // word 1.
        const bool bit = (l0[i >> 6] >> (i & 63)) & 1;
        if (i >= m.capacity_) {
          // The last word can reach past the capacity; a set bit there would offer an entry that
          // does not exist.
          if (bit) return fail("level-0 bit beyond capacity");
          continue;
        }
        if (bit) {
          ++freeCount;
          if (lowestFree == m.capacity_) lowestFree = i;
        } else {
          live[i] = true;
          highestLive = i + 1;
        }
      }
      if (m.capacity_ - freeCount != m.count_) return fail("live bits disagree with count");
      for (uint32_t j = 0; j < lv.l1 * 64; ++j) {
        const bool bit = (l1[j >> 6] >> (j & 63)) & 1;
        // Bit j tells whether level-0 word j has any free entry, and level 2 summarizes level 1 in
        // the same way. A free entry 130 sets bit 2 of level 0's word 2, bit 2 of level 1 and bit
        // 0 of level 2.
        const bool want = j < lv.l0 && l0[j] != 0;
        if (bit != want) return fail("level-1 summary wrong at " + std::to_string(j));
      }
      for (uint32_t t = 0; t < lv.l2 * 64; ++t) {
        const bool bit = (l2[t >> 6] >> (t & 63)) & 1;
        const bool want = t < lv.l1 && l1[t] != 0;
        if (bit != want) return fail("level-2 summary wrong at " + std::to_string(t));
      }
      // Both stored limits may be loose in one direction only: the end index may lie above the
      // last live entry, and the hint below the first free one.
      if (h->endIndex < highestLive || h->endIndex > m.capacity_) return fail("end index");
      if (h->lowestFreeHint > lowestFree) return fail("lowest-free hint above a free entry");
      // With 64 slots and 40 live entries, 6 tombstones are still allowed (24 + 40 = 64) and a
      // seventh is not.
      if (4 * uint64_t{h->tombstones} + m.count_ > slots) return fail("tombstone budget exceeded");
    } else {
      for (uint32_t i = 0; i < m.count_; ++i) live[i] = true;
    }

    uint32_t liveWords = 0, deletedWords = 0, emptyWords = 0;
    std::vector<bool> indexed(m.capacity_, false);
    for (uint32_t p = 0; p < slots; ++p) {
      const uint32_t w = m.slots_[p];
      if (w == kEmpty) {
        ++emptyWords;
        continue;
      }
      if (w == kDeleted) {
        if (!Map::kErasable) return fail("tombstone in append-only table");
        ++deletedWords;
        continue;
      }
      ++liveWords;
      const uint32_t index = w & m.indexMask_;
      if (index >= m.capacity_ || !live[index]) return fail("slot names a free entry");
      if (indexed[index]) return fail("entry indexed twice");
      indexed[index] = true;
      const uint32_t hash = m.hashOf(m.keyAt(index));
      // The index bits are masked off and the rest must equal the key's hash shifted as on
      // insertion; a key changed in place would show up here.
      if ((w & ~m.indexMask_) != (hash << m.shift_))
        return fail("slot tag disagrees with key hash");
      if (!onWalk(m, m.keyAt(index), p))
        return fail("entry " + std::to_string(index) + " lies beyond an empty slot of its walk");
      // The map's two search routines must agree on slot and index, so a fault in one of them is
      // not hidden by the other.
      const auto ordered = m.template probe<false>(m.keyAt(index), hash);
      const auto grouped = m.lookup(m.keyAt(index), hash);
      if (!ordered.found || ordered.position != p || ordered.index != index || !grouped.found ||
          grouped.position != p || grouped.index != index)
        return fail("entry " + std::to_string(index) + " not found at its slot");
    }
    if (liveWords != m.count_) return fail("live slots disagree with count");
    // Searches for absent keys stop at an empty slot, so a full table would keep them going.
    if (emptyWords == 0) return fail("no empty slot");
    if constexpr (Map::kErasable) {
      if (deletedWords != m.header()->tombstones) return fail("tombstone count disagrees");
    }

    if (inRebuildOrder(m) && rebuiltTable(m) != std::vector<uint32_t>(m.slots_, m.slots_ + slots))
      return fail("slot table said to be in rebuild order differs from a rebuild");

    uint32_t visited = 0;
    int64_t last = -1;
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (int64_t{it.index()} <= last) return fail("iteration not ascending");
      if (!live[it.index()]) return fail("iteration reached a free entry");
      last = it.index();
      ++visited;
    }
    if (visited != m.count_) return fail("iteration count disagrees");
    return "";
  }
};

}  // namespace TVQ::Detail
