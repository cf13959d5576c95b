#include "analytics/upward_functions.h"

#include <utility>

namespace ZVT {

void UpwardFunctions::set(Slot slot, Callback callback) {
  if (slot >= kSlotCount) return;
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  slots_[slot] = std::move(callback);
}

bool UpwardFunctions::isSet(Slot slot) const {
  if (slot >= kSlotCount) return false;
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  return static_cast<bool>(slots_[slot]);
}

bool UpwardFunctions::run(Slot slot, uint64_t value) const {
  if (slot >= kSlotCount) return false;
  Callback callback;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
    callback = slots_[slot];
  }
  if (!callback) return false;
  callback(value);
  return true;
}

}  // namespace ZVT
