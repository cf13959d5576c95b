/*
 * Implements a hash table that only adds keys, kept as two parallel vectors, one of slots and one
 * of tags. Lookups and insertions share one probe, whose result is a position, with the slot count
 * standing for no usable slot.
 */
#include "base/runtime/string_name_table.h"

#include <utility>

namespace TVQ {

StringTable::StringTable(uint64_t capacityHint, std::string emptyKey)
    : emptyKey_(std::move(emptyKey)) {
  if (capacityHint > 0) {
    slots_.resize(std::bit_ceil(capacityHint), Slot{emptyKey_, 0});
    tags_.resize(slots_.size(), 0);
  }
}

uint64_t StringTable::probe(std::string_view key, uint64_t hash) const {
  const uint64_t count = slots_.size();
  if (count == 0 || key == emptyKey_) return count;
  const uint8_t tag = tagOf(hash);
  return ZVT::Detail::probeNameSlots(count, hash, [&](uint64_t i) {
    const uint8_t held = tags_[i];
    return held == 0 || (held == tag && slots_[i].key == key);
  });
}

StringTable::Slot* StringTable::find(std::string_view key) {
  return const_cast<Slot*>(std::as_const(*this).find(key));
}

const StringTable::Slot* StringTable::find(std::string_view key) const {
  const uint64_t at = probe(key, StringHash()(key));
  // The range test comes first, as the tag vector has no element at the slot count.
  if (at == slots_.size() || tags_[at] == 0) return nullptr;
  return &slots_[at];
}

StringTable::Slot* StringTable::insertOrFind(std::string&& key) {
  const uint64_t hash = StringHash()(key);
  const uint64_t at = probe(key, hash);
  if (at == slots_.size()) return nullptr;
  Slot& slot = slots_[at];
  if (tags_[at] == 0) {
    slot.key = std::move(key);
    tags_[at] = tagOf(hash);
    ++used_;
  }
  return &slot;
}

// Slot pointers and positions taken earlier are no longer valid afterwards, since the new table
// replaces this one.
void StringTable::grow() {
  StringTable bigger(slots_.empty() ? 16 : slots_.size() * 2, emptyKey_);
  for (uint64_t i = 0; i < slots_.size(); ++i) {
    if (tags_[i] == 0) continue;
    // A table twice as large always has a free slot on the probe.
    Slot* moved = bigger.insertOrFind(std::move(slots_[i].key));
    moved->value = slots_[i].value;
  }
  *this = std::move(bigger);
}

StringTable::Slot* StringTable::getOrInsert(std::string&& key) {
  // With 16 slots it grows once 12 are used, even if the key is already present; with none, 0 >= 0
  // forces the first 16.
  if (used_ >= slots_.size() * 3 / 4) grow();
  return insertOrFind(std::move(key));
}

uint64_t StringTable::nextUsed(uint64_t position) const {
  while (position < slots_.size() && tags_[position] == 0) ++position;
  return position;
}

}  // namespace TVQ
