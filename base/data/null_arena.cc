/*
 * Answers requests without keeping any blocks, so callers must test the block, not the returned
 * code, for failure.
 */
#include "base/data/null_arena.h"

#include "base/runtime/tvq_lock.h"

namespace TVQ {

const char* NullArena::getErrorName(uint32_t) const { return nullptr; }

uint32_t NullArena::resize(void** slot, Layout, Layout, Relocator) {
  if (panicOnUse_) panic("NullArena realloc attempt");
  *slot = nullptr;
  return kArenaOk;
}

}  // namespace TVQ
