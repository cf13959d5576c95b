// Test helper: touches pages the process never had, each in a mapping of
// its own page, so that every touch is one page fault whatever the host's
// transparent huge page setting (a huge page needs a mapping of 2 MiB).
#pragma once

#include <cstddef>

#include "platform/pages.h"

namespace ZVT::Memory::testing {

class FreshPages {
 public:
  // `count` pages, every other one of a block of twice as many, mapped
  // inaccessible; the pages between stay so, which keeps the touched ones
  // apart.
  explicit FreshPages(size_t count)
      : count_(count),
        page_(platform::pageSize()),
        block_(static_cast<char*>(platform::mapWithGuard(2 * count * page_, 2 * count * page_))) {
    if (block_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i)
      if (!platform::makeReadWrite(block_ + 2 * i * page_, page_)) {
        platform::unmap(block_, 2 * count_ * page_);
        block_ = nullptr;
        return;
      }
  }
  ~FreshPages() {
    if (block_ != nullptr) platform::unmap(block_, 2 * count_ * page_);
  }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;

  bool ok() const { return block_ != nullptr; }
  // Writes one byte into each page: `count` faults.
  void touch() {
    volatile char* bytes = block_;
    for (size_t i = 0; i < count_; ++i) bytes[2 * i * page_] = 1;
  }

 private:
  size_t count_;
  size_t page_;
  char* block_;
};

}  // namespace ZVT::Memory::testing
