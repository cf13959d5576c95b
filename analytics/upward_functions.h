// Calls from the base library up into the embedding application: a small
// service of callback slots that the application fills while it holds the
// service, and that lower layers run only when the service is alive
// (they try to take its handle and never create it).
//
// No program of this system fills a slot; the place-id slots are the ones
// the analytics state runs when the place changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT {

class UpwardFunctions : public Subsystem<UpwardFunctions> {
 public:
  // The slots. Two have a role here; the others are the application's.
  enum Slot : size_t {
    kPlaceIdSet = 0,      // a non-zero place id was set; runs with the id
    kPlaceIdCleared = 1,  // the place id 0 was set; runs with 0
    kSlotCount = 6,
  };
  using Callback = std::function<void(uint64_t)>;

  UpwardFunctions() : Subsystem("UpwardFunctions") {}

  // Replaces the slot's callback (an empty one clears it).
  void set(Slot slot, Callback callback);
  bool isSet(Slot slot) const;
  // Runs the slot's callback with `value` when it is set; true when it ran.
  // The callback runs outside the service's lock, so it may set slots.
  bool run(Slot slot, uint64_t value) const;

 private:
  mutable TVQ::Mutex guard_{"UpwardFunctionsGuard"};
  std::array<Callback, kSlotCount> slots_;
};

}  // namespace ZVT
