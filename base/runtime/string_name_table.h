// ZVT::NameTable: a fixed, open-addressed table from names to values, built
// once by its owner (the settings loader's handler table) and then only read.
//
// The entry count is a power of two. Every entry that holds no name holds the
// empty-key marker instead, a text that is never a name. A name's home entry
// is hash(name) & (count − 1); probe i (from 0) moves on by i + 1 entries, so
// the probe visits every entry once.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/runtime/string_slice.h"

namespace ZVT {

// The hash of a name: h = 0, then for every byte b (signed)
// h ^= (h << 6) + (h >> 2) + 0x9E3779B9 + b. The empty name hashes to 0.
uint64_t nameTableHash(StringSlice name);

template <class Value>
struct NameTable {
  struct Entry {
    const char* name;
    uint64_t length;
    Value value;

    StringSlice key() const { return StringSlice(name, length); }
  };

  Entry* entries = nullptr;
  uint64_t count = 0;  // a power of two, or 0 for the empty table
  const char* emptyKey = "";
  uint64_t emptyKeyLength = 0;

  StringSlice emptyKeyMarker() const { return StringSlice(emptyKey, emptyKeyLength); }

  // Fills every entry with the empty-key marker.
  void clear() {
    for (uint64_t i = 0; i < count; ++i) {
      entries[i].name = emptyKey;
      entries[i].length = emptyKeyLength;
      entries[i].value = Value();
    }
  }

  // The entry holding `name`; null when it is absent, when the table is
  // empty or when `name` is the empty-key marker itself.
  static const Entry* find(const NameTable& table, StringSlice name) {
    const Entry* e = table.probe(name);
    return e != nullptr && !e->key().equals(table.emptyKeyMarker()) ? e : nullptr;
  }

  // Stores `value` under `name` (a text that outlives the table): in the
  // entry that already holds the name, else in the first free entry of its
  // probe. False when the table is full, empty, or `name` is the marker.
  static bool insert(NameTable& table, StringSlice name, Value value) {
    Entry* e = const_cast<Entry*>(table.probe(name));
    if (e == nullptr) return false;
    e->name = name.data();
    e->length = name.size();
    e->value = static_cast<Value&&>(value);
    return true;
  }

 private:
  // The entry that holds `name`, or the free entry where its probe ends;
  // null when neither exists.
  const Entry* probe(StringSlice name) const {
    const StringSlice marker = emptyKeyMarker();
    if (count == 0 || entries == nullptr || name.equals(marker)) return nullptr;
    const uint64_t mask = count - 1;
    uint64_t index = nameTableHash(name) & mask;
    for (uint64_t i = 0; i < count; ++i) {
      const Entry& e = entries[index];
      if (e.key().equals(name) || e.key().equals(marker)) return &e;
      index = (index + i + 1) & mask;
    }
    return nullptr;
  }
};

}  // namespace ZVT
