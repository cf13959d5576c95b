// Two open-addressed tables from texts to values over one probe:
//  - ZVT::NameTable: fixed, built once by its owner (the settings loader's
//    handler table) over entries it owns, then only read; the names are
//    texts that outlive the table;
//  - TVQ::StringTable: owns its keys and 8-byte values, grows on request,
//    never removes (the profile telemetry's named device statistics).
//
// The slot count is a power of two. Every slot that holds no key holds the
// empty-key marker instead, a text that is never a key. A key's home slot is
// StringHash(key) & (count − 1); probe i (from 0) moves on by i + 1 slots,
// so the probe visits every slot once. The string table keeps beside its
// slots a tag of each used slot's hash, which its walks read first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/runtime/string_hash.h"
#include "base/runtime/string_slice.h"

namespace ZVT {

namespace Detail {

// Walks the probe of `hash` in a table of `count` slots (a power of two):
// the first slot for which `stop` is true, or `count` when none is.
template <class Stop>
uint64_t probeNameSlots(uint64_t count, uint64_t hash, Stop&& stop) {
  const uint64_t mask = count - 1;
  uint64_t index = hash & mask;
  for (uint64_t i = 0; i < count; ++i) {
    if (stop(index)) return index;
    index = (index + i + 1) & mask;
  }
  return count;
}

}  // namespace Detail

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
    const uint64_t at = Detail::probeNameSlots(count, TVQ::StringHash()(name), [&](uint64_t i) {
      const StringSlice key = entries[i].key();
      return key.equals(name) || key.equals(marker);
    });
    return at < count ? &entries[at] : nullptr;
  }
};

}  // namespace ZVT

namespace TVQ {

class StringTable {
 public:
  struct Slot {
    std::string key;
    uint64_t value = 0;

    // The value as a trivially copyable type of 8 bytes (a double, say).
    template <class T>
    T as() const {
      static_assert(sizeof(T) == sizeof(uint64_t) && std::is_trivially_copyable_v<T>);
      return std::bit_cast<T>(value);
    }
    template <class T>
    void set(T v) {
      static_assert(sizeof(T) == sizeof(uint64_t) && std::is_trivially_copyable_v<T>);
      value = std::bit_cast<uint64_t>(v);
    }
  };

  // The smallest power of two at least `capacityHint` slots (none for 0),
  // each holding a copy of `emptyKey` and the value 0.
  StringTable(uint64_t capacityHint, std::string emptyKey);

  // The slot holding `key`; null when it is absent, when the table has no
  // slots or when `key` is the empty key.
  Slot* find(std::string_view key);
  const Slot* find(std::string_view key) const;

  // The slot holding `key`; when absent, the key moves into the first free
  // slot of its probe (whose value stays what it was, 0 for a slot never
  // used) and used() grows by one. Null when the table has no slots, when
  // the probe meets no free slot, or when `key` is the empty key (which
  // never becomes a key).
  Slot* insertOrFind(std::string&& key);

  // Twice the slots (16 when there are none), every used slot moved into
  // its probe of the new table.
  void grow();

  // The callers' rule for indexing by key: grows first while used() is at
  // least three quarters of the slot count, then insertOrFind.
  Slot* getOrInsert(std::string&& key);

  // The first used slot at or after `position`, or slotCount() when none.
  uint64_t firstUsed() const { return nextUsed(0); }
  uint64_t nextUsed(uint64_t position) const;

  uint64_t slotCount() const { return slots_.size(); }
  uint64_t used() const { return used_; }
  const std::string& emptyKey() const { return emptyKey_; }
  // A slot's value may be changed through it, never its key.
  Slot& slotAt(uint64_t position) { return slots_[position]; }
  const Slot& slotAt(uint64_t position) const { return slots_[position]; }
  bool isFree(uint64_t position) const { return tags_[position] == 0; }

 private:
  // A used slot's tag: the top byte of its key's hash mixed, never 0 (one
  // byte, so that the tags of a large table stay in the nearer caches).
  static uint8_t tagOf(uint64_t hash) {
    const auto tag = static_cast<uint8_t>((hash * 0x9E3779B97F4A7C15ull) >> 56);
    return tag != 0 ? tag : 1;
  }
  // The slot that holds `key`, or the free slot where its probe ends; the
  // slot count when neither exists. `hash` is the key's.
  uint64_t probe(std::string_view key, uint64_t hash) const;

  std::vector<Slot> slots_;
  // Per slot: 0 while it is free (its key is the empty key), else its key's
  // tag; the probe compares keys only where the tags agree, so the slots
  // that a walk passes by are not read.
  std::vector<uint8_t> tags_;
  uint64_t used_ = 0;
  std::string emptyKey_;
};

}  // namespace TVQ
