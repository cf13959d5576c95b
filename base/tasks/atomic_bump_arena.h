// TVQ::AtomicBumpArena: hands out blocks from a caller-owned region by
// advancing a cursor with compare-and-swap; falls back to a parent arena when
// the region is full. Blocks of the region come back only with reset().
//
// TVQ::TelemetryArena: forwards to an inner arena and counts what passes
// through (the least the scheduler's frame arenas need of it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/runtime/arena.h"

namespace TVQ {

class AtomicBumpArena final : public Arena {
 public:
  AtomicBumpArena(Arena* parent, void* begin, size_t size);
  ~AtomicBumpArena() override = default;

  const char* getErrorName(uint32_t error) const override { return parent_->getErrorName(error); }
  bool isThreadSafe() const override { return true; }
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  // Owner only, while no block of the region is in use.
  void reset() { cursor_.store(begin_, std::memory_order_relaxed); }

  bool contains(const void* p) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= begin_ && a < end_;
  }
  uintptr_t cursor() const { return cursor_.load(std::memory_order_relaxed); }
  uintptr_t begin() const { return begin_; }
  uintptr_t end() const { return end_; }

 private:
  Arena* parent_;
  std::atomic<uintptr_t> cursor_;
  uintptr_t begin_;
  uintptr_t end_;
};

class TelemetryArena final : public Arena {
 public:
  struct Statistics {
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> bytesAllocated{0};
    std::atomic<uint64_t> bytesFreed{0};
  };

  explicit TelemetryArena(Arena* inner) : inner_(inner) {}

  const char* getErrorName(uint32_t error) const override { return inner_->getErrorName(error); }
  bool isThreadSafe() const override { return inner_->isThreadSafe(); }
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  Arena* inner() const { return inner_; }
  const Statistics& statistics() const { return statistics_; }
  void clearStatistics();

 private:
  Arena* inner_;
  Statistics statistics_;
};

}  // namespace TVQ
