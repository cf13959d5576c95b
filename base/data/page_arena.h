// TVQ::PageArena: small blocks carved from pages of one fixed, power-of-two
// size; large blocks straight from the parent.
//
// Each page is one parent block aligned to the page size, so the page of any
// small block is found by masking its address. A page starts with a header
// (an embedded null arena, an embedded bump arena over the rest of the page,
// and the byte count of its live blocks); small blocks are bumped out of the
// current page, and a release only lowers the count. A page that filled up
// is forgotten and goes back to the parent when its last block goes; the
// current page is kept and rewound when it empties. Parsed JSON documents
// live in one, so destroying a document gives whole pages back.
//
// Single-threaded. Destroying the arena returns only the current page:
// owners release their blocks first. An owner that is done with every block
// at once (a document being destroyed) can instead give everything back with
// releaseAll, without visiting its blocks: the arena keeps its pages on a list
// and remembers its large blocks for that.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/data/bump_arena.h"
#include "base/data/null_arena.h"
#include "base/runtime/arena.h"

namespace TVQ {

class PageArena final : public Arena {
 public:
  // The header at the start of every page.
  struct PageHeader {
    NullArena nullArena{false};
    BumpArena bump;
    uint64_t bytesInUse = 0;
    // The arena's list of the pages it holds.
    PageHeader* previous = nullptr;
    PageHeader* next = nullptr;

    explicit PageHeader(char* page, uint64_t pageSize);
  };

  // `pageSize` must be a power of two of at least 1 KiB; `parent` (not owned)
  // gives pages and large blocks. No page is taken before the first small
  // allocation.
  PageArena(uint64_t pageSize, Arena* parent);
  ~PageArena() override;

  // The parent's name for the code (the shared names when it has none).
  const char* getErrorName(uint32_t error) const override;
  bool isThreadSafe() const override { return false; }
  // Allocation: small layouts (size below a quarter page, alignment at most
  // a quarter page) from the current page, taking a new page when it is
  // full; anything else from the parent. Reallocation moves min(old, new)
  // bytes with `relocator`. Release: a small block lowers its page's count
  // (an emptied page is rewound if current, else returned to the parent); a
  // large block goes back to the parent. Errors are the parent's; a failed
  // allocation leaves *slot unchanged.
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  // Returns every page and every large block to the parent at once, live
  // blocks included: all blocks of the arena are dead afterwards.
  void releaseAll();

  uint64_t pageSize() const { return pageSize_; }
  // Pages held from the parent, and large blocks.
  uint64_t pageCount() const { return pageCount_; }
  size_t largeBlockCount() const { return large_.size(); }
  Arena* parent() const { return parent_; }
  // The page small blocks are taken from now (null before the first one).
  PageHeader* currentPage() const { return current_; }
  // The header of the page that holds a small block.
  PageHeader* pageOf(const void* block) const {
    return reinterpret_cast<PageHeader*>(reinterpret_cast<uintptr_t>(block) & ~(pageSize_ - 1));
  }
  // Whether a layout is served from pages.
  bool isSmall(Layout layout) const {
    return layout.size < pageSize_ / 4 && layout.alignment <= pageSize_ / 4;
  }

 private:
  uint32_t takePage();
  uint32_t releasePage(PageHeader* page);

  uint64_t pageSize_;
  Arena* parent_;
  PageHeader* current_ = nullptr;
  PageHeader* pages_ = nullptr;
  uint64_t pageCount_ = 0;
  // Large blocks from the parent and their layouts.
  std::unordered_map<void*, Layout> large_;
};

}  // namespace TVQ
