#include "base/data/page_arena.h"

#include <new>

#include "base/runtime/tvq_lock.h"

namespace TVQ {
namespace {

// The bump region starts at the first 16-byte boundary after the header.
constexpr uint64_t kRegionOffset = (sizeof(PageArena::PageHeader) + 15) & ~uint64_t{15};

}  // namespace

PageArena::PageHeader::PageHeader(char* page, uint64_t pageSize)
    : bump(&nullArena, page + kRegionOffset, page + pageSize) {}

PageArena::PageArena(uint64_t pageSize, Arena* parent) : pageSize_(pageSize), parent_(parent) {}

PageArena::~PageArena() {
  if (current_ != nullptr) {
    PageHeader* page = current_;
    current_ = nullptr;
    const uint32_t error = releasePage(page);
    if (error != kArenaOk) panic(getErrorName(error));
  }
}

void PageArena::releaseAll() {
  current_ = nullptr;
  while (pages_ != nullptr) {
    const uint32_t error = releasePage(pages_);
    if (error != kArenaOk) panic(getErrorName(error));
  }
  for (auto& [block, layout] : large_) parent_->deallocate(block, layout.size, layout.alignment);
  large_.clear();
}

const char* PageArena::getErrorName(uint32_t error) const {
  const char* name = parent_->getErrorName(error);
  // A parent that names nothing (a null arena) still gets a printable name.
  return name != nullptr ? name : Arena::getErrorName(error);
}

uint32_t PageArena::takePage() {
  void* block = nullptr;
  uint32_t error = parent_->resize(&block, Layout{}, Layout{pageSize_, pageSize_},
                                   Detail::getMemmoveRelocator());
  if (error != kArenaOk) return error;
  // A parent that answers without a block (a null arena) has no page to give.
  if (block == nullptr) return kArenaOutOfMemory;
  current_ = new (block) PageHeader(static_cast<char*>(block), pageSize_);
  current_->next = pages_;
  if (pages_ != nullptr) pages_->previous = current_;
  pages_ = current_;
  ++pageCount_;
  return kArenaOk;
}

uint32_t PageArena::releasePage(PageHeader* page) {
  if (page->previous != nullptr) {
    page->previous->next = page->next;
  } else {
    pages_ = page->next;
  }
  if (page->next != nullptr) page->next->previous = page->previous;
  --pageCount_;
  page->~PageHeader();
  void* block = page;
  return parent_->resize(&block, Layout{pageSize_, pageSize_}, Layout{},
                         Detail::getMemmoveRelocator());
}

uint32_t PageArena::resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) {
  void* fresh = nullptr;
  if (newLayout.size != 0) {
    if (isSmall(newLayout)) {
      for (;;) {
        if (current_ == nullptr) {
          uint32_t error = takePage();
          if (error != kArenaOk) return error;
        }
        // Called directly: the page's bump arena never errs, and yields null
        // (from its null arena) when the page is full.
        current_->bump.BumpArena::resize(&fresh, Layout{}, newLayout, relocator);
        if (fresh != nullptr) {
          current_->bytesInUse += newLayout.size;
          break;
        }
        // Full: the page lives on until its last block goes.
        current_ = nullptr;
      }
    } else {
      uint32_t error = parent_->resize(&fresh, Layout{}, newLayout, relocator);
      if (error != kArenaOk) return error;
      // A refusal without a code still must not cost the caller its block.
      if (fresh == nullptr) return kArenaOutOfMemory;
      try {
        large_.emplace(fresh, newLayout);
      } catch (...) {
        parent_->resize(&fresh, newLayout, Layout{}, relocator);
        return kArenaOutOfMemory;
      }
    }
  }
  uint32_t error = kArenaOk;
  void* old = *slot;
  if (old != nullptr && oldLayout.size != 0) {
    if (fresh != nullptr) {
      relocator(fresh, old, oldLayout.size < newLayout.size ? oldLayout.size : newLayout.size);
    }
    if (isSmall(oldLayout)) {
      PageHeader* page = pageOf(old);
      page->bytesInUse -= oldLayout.size;
      if (page->bytesInUse == 0) {
        page->bump.reset();
        if (page != current_) error = releasePage(page);
      }
    } else {
      large_.erase(old);
      error = parent_->resize(&old, oldLayout, Layout{}, relocator);
    }
  }
  *slot = fresh;
  return error;
}

}  // namespace TVQ
