/*
 * Serves a request from the region while it fits and from the parent otherwise. Allocation,
 * growth, shrinking and release are one operation: get the new block, move the bytes, then give up
 * the old block.
 */
#include "base/data/bump_arena.h"

namespace TVQ {

BumpArena::BumpArena(Arena* parent, void* begin, void* end)
    : parent_(parent),
      cursor_(static_cast<char*>(begin)),
      begin_(static_cast<char*>(begin)),
      end_(static_cast<char*>(end)) {}

const char* BumpArena::getErrorName(uint32_t error) const { return parent_->getErrorName(error); }

uint32_t BumpArena::resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) {
  void* fresh = nullptr;
  uint32_t error = kArenaOk;
  if (newLayout.size != 0) {
    const uintptr_t cursor = reinterpret_cast<uintptr_t>(cursor_);
    const uintptr_t end = reinterpret_cast<uintptr_t>(end_);
    const uint64_t alignment = newLayout.alignment == 0 ? 1 : newLayout.alignment;
    const uint64_t remainder = cursor % alignment;
    // With a cursor 3 bytes past a multiple of 8 and alignment 8, the remainder is 3 and the
    // cursor moves up 5.
    const uintptr_t rounded = remainder == 0 ? cursor : cursor + (alignment - remainder);
    // Compared without forming rounded + size, which could wrap.
    if (cursor_ != nullptr && rounded >= cursor && rounded <= end &&
        newLayout.size <= end - rounded) {
      cursor_ = reinterpret_cast<char*>(rounded + newLayout.size);
      fresh = reinterpret_cast<void*>(rounded);
    } else {
      error = parent_->resize(&fresh, Layout{}, newLayout, relocator);
      // Leaving before *slot is read or written keeps the caller's old block valid.
      if (error != kArenaOk) return error;
    }
  }
  void* old = *slot;
  if (old != nullptr && oldLayout.size != 0) {
    if (fresh != nullptr) {
      relocator(fresh, old, oldLayout.size < newLayout.size ? oldLayout.size : newLayout.size);
    }
    // The release comes after the move, since the parent may reuse the bytes at once.
    if (!contains(old)) error = parent_->resize(&old, oldLayout, Layout{}, relocator);
  }
  *slot = fresh;
  return error;
}

}  // namespace TVQ
