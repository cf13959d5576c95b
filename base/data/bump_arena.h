// TVQ::BumpArena: carves blocks out of a caller-owned region by bumping a
// cursor, and hands whatever does not fit to a parent arena.
//
// Blocks inside the region are never reused: releasing one leaves its bytes
// where they are, growing one copies it to a fresh block. Blocks that came
// from the parent go back to the parent. The region itself belongs to the
// caller (a stack buffer, or the rest of a page of TVQ::PageArena) and is
// never given back by the arena. Single-threaded.
#pragma once

#include <cstdint>

#include "base/runtime/arena.h"

namespace TVQ {

class BumpArena final : public Arena {
 public:
  // `parent` (not owned) serves requests that do not fit; [begin, end) is the
  // region, cursor at `begin`.
  BumpArena(Arena* parent, void* begin, void* end);
  ~BumpArena() override = default;

  // The parent's name for the code.
  const char* getErrorName(uint32_t error) const override;
  bool isThreadSafe() const override { return false; }
  // New size non-zero: a block from the region when the aligned cursor plus
  // the size fits, else from the parent. Then, when *slot held a block with a
  // non-zero old size: its min(old, new) bytes are moved into the new block,
  // and it is released (a region block stays in place, a parent block goes
  // back to the parent, whose error code becomes the result). On success the
  // new block (or null) is stored in *slot; a failed allocation leaves *slot
  // as it was.
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  // Moves the cursor back to the region begin: every region block is dead.
  void reset() { cursor_ = begin_; }
  // Whether `block` lies inside the region.
  bool contains(const void* block) const {
    auto p = reinterpret_cast<uintptr_t>(block);
    return p >= reinterpret_cast<uintptr_t>(begin_) && p < reinterpret_cast<uintptr_t>(end_);
  }
  char* cursor() const { return cursor_; }
  char* regionBegin() const { return begin_; }
  char* regionEnd() const { return end_; }
  Arena* parent() const { return parent_; }

 private:
  Arena* parent_;
  char* cursor_;
  char* begin_;
  char* end_;
};

}  // namespace TVQ
