// The frame categories of the profiler interface: three buffers of per-frame
// sums that writers on any thread add into without a lock, rotated once a
// frame by the frame's owner.
#include <atomic>
#include <cstdint>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/tasks/profiler.h"

ZVT_DFFLAG(EnablePerFrameSampling, false)

namespace ZVT::Profiler {
namespace {

struct CategoryBuffer {
  std::atomic<uint64_t> ticks[kFrameCategoryCount] = {};
};

struct FrameCategories {
  CategoryBuffer buffers[3];
  // The buffer writers add into, the one readers take from and the one the
  // late writers of the frame just ended still reach.
  std::atomic<CategoryBuffer*> current{&buffers[0]};
  std::atomic<CategoryBuffer*> readable{&buffers[1]};
  std::atomic<CategoryBuffer*> late{&buffers[2]};
  std::atomic<bool> enabled{false};
};

// Constant-initialised, so that scopes of other initialisers may use it.
constinit FrameCategories g_categories;

}  // namespace

void enableFrameCategories() { g_categories.enabled.store(true, std::memory_order_relaxed); }

void addFrameCategoryTime(uint64_t startTick, uint32_t category) {
  if (category >= kFrameCategoryCount) return;
  if (!g_categories.enabled.load(std::memory_order_relaxed)) return;
  if (!Flag::areFlagsLoaded() || !DFFlag::EnablePerFrameSampling.get()) return;
  const uint64_t now = static_cast<uint64_t>(getTick());
  CategoryBuffer* buffer = g_categories.current.load(std::memory_order_acquire);
  buffer->ticks[category].fetch_add(now - startTick, std::memory_order_relaxed);
}

void rotateFrameCategories() {
  CategoryBuffer* readable = g_categories.readable.load(std::memory_order_acquire);
  CategoryBuffer* late = g_categories.late.load(std::memory_order_acquire);
  CategoryBuffer* current = g_categories.current.exchange(readable, std::memory_order_acq_rel);
  g_categories.readable.store(late, std::memory_order_release);
  g_categories.late.store(current, std::memory_order_release);
}

float takeFrameCategoryTime(uint32_t category) {
  if (category >= kFrameCategoryCount) return 0.0f;
  CategoryBuffer* buffer = g_categories.readable.load(std::memory_order_acquire);
  const uint64_t ticks = buffer->ticks[category].exchange(0, std::memory_order_relaxed);
  const uint64_t rate = detail::g_entryPoints.ticksPerSecond();
  if (rate == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(ticks) * 1000.0 / static_cast<double>(rate));
}

void clearFrameCategories() {
  CategoryBuffer* buffer = g_categories.readable.load(std::memory_order_acquire);
  for (std::atomic<uint64_t>& slot : buffer->ticks) slot.store(0, std::memory_order_relaxed);
}

}  // namespace ZVT::Profiler
