#include "base/runtime/string_name_table.h"

#include <utility>

namespace TVQ {

StringTable::StringTable(uint64_t capacityHint, std::string emptyKey)
    : emptyKey_(std::move(emptyKey)) {
  if (capacityHint > 0) slots_.resize(std::bit_ceil(capacityHint), Slot{emptyKey_, 0});
}

uint64_t StringTable::probe(std::string_view key) const {
  const uint64_t count = slots_.size();
  if (count == 0 || key == emptyKey_) return count;
  return ZVT::Detail::probeNameSlots(count, StringHash()(key), [&](uint64_t i) {
    const std::string& held = slots_[i].key;
    return held == key || held == emptyKey_;
  });
}

StringTable::Slot* StringTable::find(std::string_view key) {
  return const_cast<Slot*>(std::as_const(*this).find(key));
}

const StringTable::Slot* StringTable::find(std::string_view key) const {
  const uint64_t at = probe(key);
  if (at == slots_.size() || slots_[at].key == emptyKey_) return nullptr;
  return &slots_[at];
}

StringTable::Slot* StringTable::insertOrFind(std::string&& key) {
  const uint64_t at = probe(key);
  if (at == slots_.size()) return nullptr;
  Slot& slot = slots_[at];
  if (slot.key == emptyKey_) {
    slot.key = std::move(key);
    ++used_;
  }
  return &slot;
}

void StringTable::grow() {
  StringTable bigger(slots_.empty() ? 16 : slots_.size() * 2, emptyKey_);
  for (Slot& slot : slots_) {
    if (slot.key == emptyKey_) continue;
    // A table twice as large always has a free slot on the probe.
    Slot* moved = bigger.insertOrFind(std::move(slot.key));
    moved->value = slot.value;
  }
  *this = std::move(bigger);
}

StringTable::Slot* StringTable::getOrInsert(std::string&& key) {
  if (used_ >= slots_.size() * 3 / 4) grow();
  return insertOrFind(std::move(key));
}

uint64_t StringTable::nextUsed(uint64_t position) const {
  while (position < slots_.size() && slots_[position].key == emptyKey_) ++position;
  return position;
}

}  // namespace TVQ
