// TVQ::NullArena: an arena that holds nothing.
//
// Every request is answered with a null block and no error, or, when the
// arena was made to panic on use, ends the process. Page headers embed one
// as the parent of their bump arena, so that "the page is full" comes back as
// a null block instead of an error; code that must never allocate can be
// handed one that panics.
#pragma once

#include <cstdint>

#include "base/runtime/arena.h"

namespace TVQ {

class NullArena final : public Arena {
 public:
  explicit NullArena(bool panicOnUse) : panicOnUse_(panicOnUse) {}
  ~NullArena() override = default;

  // Null arenas name no errors: always null.
  const char* getErrorName(uint32_t error) const override;
  // No state changes, so any thread may use it.
  bool isThreadSafe() const override { return true; }
  // Panics ("NullArena realloc attempt") when panic-on-use is set; otherwise
  // stores null in *slot and returns 0 whatever the layouts are, so an
  // allocation yields no block and a release is ignored.
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  bool panicsOnUse() const { return panicOnUse_; }

 private:
  bool panicOnUse_;
};

}  // namespace TVQ
