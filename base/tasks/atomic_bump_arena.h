// TVQ::AtomicBumpArena: hands out blocks from a caller-owned region by
// advancing a cursor with compare-and-swap; falls back to a parent arena when
// the region is full. Blocks of the region come back only with reset().
//
// TVQ::TelemetryArena: forwards to an inner arena and counts what passes
// through: blocks and bytes taken and given back, the net bytes, and the
// inner arena's failures. The counters are atomic, so several threads may
// allocate through one telemetry arena at once when the inner arena allows
// it; it answers isThreadSafe with true, as its callers share it.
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
    // Successful resizes that produced a block (new size not 0).
    std::atomic<uint64_t> allocations{0};
    // Successful resizes that released a block (old size not 0).
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> bytesAllocated{0};
    std::atomic<uint64_t> bytesFreed{0};
    // Inner resizes that answered out of memory (status 1).
    std::atomic<uint64_t> outOfMemoryFailures{0};
    // Inner resizes that answered a pool's wrong size (status 100 or 200).
    std::atomic<uint64_t> wrongSizeFailures{0};
    // The sum of (new size - old size) of the successful resizes.
    std::atomic<int64_t> netBytes{0};
  };

  explicit TelemetryArena(Arena* inner) : inner_(inner) {}

  const char* getErrorName(uint32_t error) const override { return inner_->getErrorName(error); }
  bool isThreadSafe() const override { return true; }
  // Forwards unchanged; a failure is counted by its kind only, a success by
  // its blocks and bytes.
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  Arena* inner() const { return inner_; }
  const Statistics& statistics() const { return statistics_; }
  void clearStatistics();

 private:
  Arena* inner_;
  Statistics statistics_;
};

}  // namespace TVQ
