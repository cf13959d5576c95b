// TVQ::SplitHashMap: the insert-only form of TVQ::HashMap, for maps that are
// filled, looked up and destroyed whole (the named values registry keeps its
// tables in it).
//
// It is the runtime map with the `HashMapSplit` form: entries fill indices
// 0 to size() - 1 in insertion order and never move except when the array is
// reallocated; no tombstones and no free-entry bitmaps. Its capacity stops at
// 33,554,432 entries (std::bad_alloc beyond, the map unchanged). Growth,
// hashing, probing and the SplitHashNoRehashOnExistingKey switch are the
// runtime map's (base/runtime/hash_map.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/runtime/hash_map.h"

namespace TVQ {

// Insert-only, at most 0x2000000 entries whatever their size.
struct HashMapSplit {
  static constexpr bool kErasable = false;
  static constexpr uint64_t kCapacityLimit = 0x2000000;
  static constexpr uint64_t maxCapacity(size_t) { return kCapacityLimit; }
};

template <class Key, class Value, class HashFn = Hash<Key>, class KeyEqual = std::equal_to<>>
class SplitHashMap : public HashMap<Key, Value, HashFn, KeyEqual, HashMapSplit> {
  using Base = HashMap<Key, Value, HashFn, KeyEqual, HashMapSplit>;

 public:
  using Base::Base;

  // The value for `key`; a missing key is inserted with a copy of it and a
  // value-initialised value. The reference lasts until the next growth.
  template <class K, class V = Value>
  requires(!Base::kIsSet) V& findOrInsert(const K& key) {
    return this->emplace(key).iterator->value;
  }
};

template <class Key, class HashFn = Hash<Key>, class KeyEqual = std::equal_to<>>
using SplitHashSet = SplitHashMap<Key, void, HashFn, KeyEqual>;

}  // namespace TVQ
