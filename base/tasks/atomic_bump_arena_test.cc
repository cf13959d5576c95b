// Tests of the telemetry arena's counters over real inner arenas.
#include "base/tasks/atomic_bump_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace TVQ {
namespace {

const Relocator kMove = Detail::getMemmoveRelocator();

// An inner arena that has run out of memory.
class ExhaustedArena final : public Arena {
 public:
  bool isThreadSafe() const override { return true; }
  // Fails without touching the slot, so the caller's null stays as it was.
  uint32_t resize(void**, Layout, Layout, Relocator) override { return kArenaOutOfMemory; }
};

// The field order is the order of the brace lists in the tests: allocations, frees, bytes out,
// bytes back, the two failure kinds, net.
struct Counts {
  uint64_t allocations, frees, bytesAllocated, bytesFreed, outOfMemory, wrongSize;
  int64_t net;
};

Counts countsOf(const TelemetryArena& arena) {
  const TelemetryArena::Statistics& s = arena.statistics();
  return {s.allocations.load(),
          s.frees.load(),
          s.bytesAllocated.load(),
          s.bytesFreed.load(),
          s.outOfMemoryFailures.load(),
          s.wrongSizeFailures.load(),
          s.netBytes.load()};
}

// Uses EXPECT, so one call reports every counter that differs, each with the step's name.
void expectCounts(const TelemetryArena& arena, const Counts& want, const char* step) {
  const Counts got = countsOf(arena);
  EXPECT_EQ(got.allocations, want.allocations) << step;
  EXPECT_EQ(got.frees, want.frees) << step;
  EXPECT_EQ(got.bytesAllocated, want.bytesAllocated) << step;
  EXPECT_EQ(got.bytesFreed, want.bytesFreed) << step;
  EXPECT_EQ(got.outOfMemory, want.outOfMemory) << step;
  EXPECT_EQ(got.wrongSize, want.wrongSize) << step;
  EXPECT_EQ(got.net, want.net) << step;
}

// Follows one block through its life. Growing from 100 to 300 bytes counts as a new block and a
// freed one: bytes allocated go to 100 + 300 = 400, bytes freed to 100 and the net to 300. The
// release then brings the net back to 0 while the totals stay.
TEST(TelemetryArena, CountsAnAllocationItsGrowthAndItsRelease) {
  TelemetryArena arena(Arena::getDefaultArena());
  EXPECT_TRUE(arena.isThreadSafe());
  void* slot = nullptr;
  ASSERT_EQ(arena.resize(&slot, {0, 0}, {100, 8}, kMove), kArenaOk);
  ASSERT_NE(slot, nullptr);
  expectCounts(arena, {1, 0, 100, 0, 0, 0, 100}, "allocated");
  ASSERT_EQ(arena.resize(&slot, {100, 8}, {300, 8}, kMove), kArenaOk);
  expectCounts(arena, {2, 1, 400, 100, 0, 0, 300}, "grown");
  ASSERT_EQ(arena.resize(&slot, {300, 8}, {0, 0}, kMove), kArenaOk);
  EXPECT_EQ(slot, nullptr);
  expectCounts(arena, {2, 2, 400, 400, 0, 0, 0}, "released");
  arena.clearStatistics();
  expectCounts(arena, {0, 0, 0, 0, 0, 0, 0}, "cleared");
}

TEST(TelemetryArena, InnerFailuresAreCountedByKindOnly) {
  ExhaustedArena exhausted;
  PoolArena pool(Layout{64, 8}, 4);
  AtomicPoolArena atomicPool(Layout{64, 8}, 4);
  const struct {
    Arena* inner;
    uint32_t status;
    Counts want;
  } cases[] = {
      {&exhausted, kArenaOutOfMemory, {0, 0, 0, 0, 1, 0, 0}},
      {&pool, kPoolArenaWrongSize, {0, 0, 0, 0, 0, 1, 0}},
      {&atomicPool, kAtomicPoolArenaWrongSize, {0, 0, 0, 0, 0, 1, 0}},
  };
  // A new telemetry arena for each case starts from zero, so counts cannot carry over.
  for (const auto& c : cases) {
    TelemetryArena arena(c.inner);
    void* slot = nullptr;
    // A block of another size than the pools' 64 bytes.
    EXPECT_EQ(arena.resize(&slot, {0, 0}, {100, 8}, kMove), c.status);
    EXPECT_EQ(slot, nullptr);
    expectCounts(arena, c.want, arena.getErrorName(c.status));
  }
}

// Four threads each do 2000 rounds, so n is 8000 and 24 * 8000 = 192000 bytes go each way. A
// counter updated without an atomic add could end lower.
TEST(TelemetryArena, ThreadsSharingOneArenaLoseNoCount) {
  TelemetryArena arena(Arena::getDefaultArena());
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&arena] {
      for (int i = 0; i < kRounds; ++i) arena.deallocate(arena.allocate(24, 8), 24, 8);
    });
  }
  // The counters are read only after the joins, when no thread can still change them.
  for (std::thread& thread : threads) thread.join();
  const uint64_t n = uint64_t{kThreads} * kRounds;
  expectCounts(arena, {n, n, 24 * n, 24 * n, 0, 0, 0}, "after the threads");
}

}  // namespace
}  // namespace TVQ
