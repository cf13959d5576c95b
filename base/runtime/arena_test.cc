/*
 * Checks the default arena and two fixed-block pools through one interface, in which a slot holds
 * the block and a size of 0 on the old or new side of resize means allocate or release. The pool
 * checks are templates run for both pool types, with a RecordingArena as parent, so traffic
 * between pool and parent can be counted by layout. The parent is declared before the pool because
 * the pool's destructor still hands blocks back to it. The flush switch is shared by the whole
 * process, so its test sets it back to 0.
 */
#include "base/runtime/arena.h"

#include <gtest/gtest.h>

#include "base/flags/fast_flags.h"
#include "base/runtime/arena_test_util.h"

#include <atomic>
#include <type_traits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

ZVT_DECLARE_DFFLAG(TvqPoolArenaFlushBlockSize)

namespace TVQ {
namespace {

using testing::RecordingArena;

TEST(DefaultArena, AllocatesResizesAndReleases) {
  Arena* arena = Arena::getDefaultArena();
  EXPECT_EQ(arena, Arena::getDefaultArena());
  EXPECT_TRUE(arena->isThreadSafe());
  EXPECT_TRUE(arena->isEqual(*arena));
  EXPECT_FALSE(arena->isEqual(*Detail::Arena::getGlobalArena()));
  // A zero-size request yields null, and that null with size 0 may be passed back to deallocate.
  EXPECT_EQ(arena->allocate(0, 8), nullptr);
  arena->deallocate(nullptr, 0, 8);

  auto* block = static_cast<char*>(arena->allocate(10, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  std::memcpy(block, "0123456789", 10);
  void* slot = block;
  // Each resize must name the layout of the previous request as the old one. The first 10 bytes
  // survive the growth whether or not the block moves, so they are read through the slot from here
  // on, not through `block`.
  ASSERT_EQ(arena->resize(&slot, {10, 64}, {4000, 64}, Detail::getMemmoveRelocator()), kArenaOk);
  EXPECT_EQ(std::memcmp(slot, "0123456789", 10), 0);
  ASSERT_EQ(arena->resize(&slot, {4000, 64}, {4, 8}, Detail::getMemmoveRelocator()), kArenaOk);
  EXPECT_EQ(std::memcmp(slot, "0123", 4), 0);
  ASSERT_EQ(arena->resize(&slot, {4, 8}, {0, 0}, Detail::getMemmoveRelocator()), kArenaOk);
  EXPECT_EQ(slot, nullptr);

  EXPECT_STREQ(arena->getErrorName(0), "no error");
  EXPECT_STREQ(arena->getErrorName(1), "out-of-memory error");
  EXPECT_STREQ(arena->getErrorName(77), "unknown error");

  void* word = arena->allocate(8, 8);
  arena->destroy(word);
}

TEST(PoolArena, BlockLayouts) {
  struct Case {
    Layout request;
    Layout block;
  };
  // The expected blocks have an alignment of at least 8 and a size rounded up to a multiple of it:
  // 24 at 16 becomes 32, 40 at 32 becomes 64, and 9 at 1 becomes 16 at 8.
  const Case cases[] = {
      {{3, 4}, {8, 8}},  {{24, 16}, {32, 16}}, {{40, 32}, {64, 32}},
      {{9, 1}, {16, 8}}, {{8, 8}, {8, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poolBlockLayout(c.request), c.block) << c.request.size << "," << c.request.alignment;
  }
}

template <class Pool>
void checkLimitAndReuse() {
  RecordingArena parent;
  {
    Pool pool(2, &parent);
    EXPECT_EQ(pool.getLimit(), 2u);
    void* blocks[4];
    for (void*& block : blocks) block = pool.allocate(24, 16);
    // This pool was built without a layout, so its first request, 24 bytes at 16, settled the
    // block layout.
    EXPECT_EQ(pool.getBlockLayout(), (Layout{32, 16}));
    EXPECT_EQ(parent.allocations.size(), 4u);
    for (void* block : blocks) pool.deallocate(block, 24, 16);
    // Two stay cached, two go back to the parent.
    ASSERT_EQ(parent.releases.size(), 2u);
    EXPECT_EQ(parent.releases[0], (Layout{32, 16}));

    // Cached blocks are reused without the parent.
    void* again = pool.allocate(20, 16);
    // A request for 20 bytes at 16 also rounds to {32, 16}, so it matches the pool although its
    // size differs from the first one.
    EXPECT_TRUE(again == blocks[0] || again == blocks[1]);
    EXPECT_EQ(parent.allocations.size(), 4u);
    pool.deallocate(again, 20, 16);

    // Another layout is refused and leaves the caller's block in its slot.
    void* slot = nullptr;
    const uint32_t wrongSize =
        std::is_same_v<Pool, PoolArena> ? kPoolArenaWrongSize : kAtomicPoolArenaWrongSize;
    EXPECT_EQ(pool.resize(&slot, Layout{0, 0}, Layout{64, 16}, Detail::getMemmoveRelocator()),
              wrongSize);
    EXPECT_EQ(slot, nullptr);
    void* held = pool.allocate(24, 16);
    slot = held;
    // A live block cannot be changed to another layout either: the call fails and the slot keeps
    // the block.
    EXPECT_NE(pool.resize(&slot, {24, 16}, {100, 16}, Detail::getMemmoveRelocator()), kArenaOk);
    EXPECT_EQ(slot, held);
    EXPECT_STREQ(pool.getErrorName(wrongSize), "Wrong Size");
    EXPECT_STREQ(pool.getErrorName(1), "out-of-memory error") << "named by the parent";

    // A parent failure is reported as the parent's error.
    parent.refuseNext = true;
    void* a = pool.allocate(24, 16);  // from the free list
    void* b = nullptr;
    EXPECT_EQ(pool.resize(&b, {0, 0}, {24, 16}, Detail::getMemmoveRelocator()), kArenaOutOfMemory);
    EXPECT_EQ(b, nullptr);
    // Both blocks fit under the limit of 2 and are cached again. With the two released earlier,
    // the destructor then brings the releases to 4, equal to the allocations.
    pool.deallocate(a, 24, 16);
    pool.deallocate(held, 24, 16);
  }
  // The destructor returned the cached blocks with the block layout.
  EXPECT_EQ(parent.allocations.size() - parent.releases.size(), 0u);
}

TEST(PoolArena, LimitCachesBlocksAndRefusesOtherLayouts) { checkLimitAndReuse<PoolArena>(); }

TEST(AtomicPoolArena, LimitCachesBlocksAndRefusesOtherLayouts) {
  checkLimitAndReuse<AtomicPoolArena>();
}

// Runs once with the flush switch off and once with it on. Three blocks stay below the limit of 8,
// so the parent gets nothing back before releaseAll. With the switch on it sees the real block
// layout {64, 32}, otherwise {8, 8}.
template <class Pool>
void checkReleaseAll() {
  for (bool withBlockLayout : {false, true}) {
    DFFlag::TvqPoolArenaFlushBlockSize.word = withBlockLayout ? 1 : 0;
    RecordingArena parent;
    Pool pool(Layout{40, 32}, 8, &parent);
    EXPECT_EQ(pool.getBlockLayout(), (Layout{64, 32}));
    void* blocks[3];
    for (void*& block : blocks) block = pool.allocate(40, 32);
    for (void* block : blocks) pool.deallocate(block, 40, 32);
    EXPECT_TRUE(parent.releases.empty());
    pool.releaseAll();
    ASSERT_EQ(parent.releases.size(), 3u);
    EXPECT_EQ(parent.releases[0], withBlockLayout ? (Layout{64, 32}) : (Layout{8, 8}));
  }
  DFFlag::TvqPoolArenaFlushBlockSize.word = 0;
}

TEST(PoolArena, ReleaseAllFollowsTheFlushSwitch) { checkReleaseAll<PoolArena>(); }
TEST(AtomicPoolArena, ReleaseAllFollowsTheFlushSwitch) { checkReleaseAll<AtomicPoolArena>(); }

TEST(AtomicPoolArena, ConcurrentUseHandsOutEachBlockOnce) {
  AtomicPoolArena pool(16, Arena::getDefaultArena());
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t*> held;
      for (int i = 0; i < 20000; ++i) {
        auto* block = static_cast<uint64_t*>(pool.allocate(24, 8));
        // The upper half of the stamp is the thread and the lower half the round, so thread 2 in
        // round 5 writes 0x200000005. A block handed to two threads at once could show a foreign
        // or torn stamp when it is checked below.
        block[0] = block[1] = block[2] = (uint64_t(t) << 32) | i;
        held.push_back(block);
        // One block goes back at i = 0, then three at a time at i = 3, 6 and so on. Four threads
        // thus hold at most 12 blocks, below the limit of 16.
        if (held.size() == 4 || i % 3 == 0) {
          for (uint64_t* h : held) {
            if (h[1] != h[2]) failed = true;
            const uint64_t mine = h[1];
            if ((mine >> 32) != uint64_t(t)) failed = true;
            pool.deallocate(h, 24, 8);
          }
          held.clear();
        }
      }
      // The last round, i = 19999, is not a multiple of 3 and leaves one block held.
      for (uint64_t* h : held) pool.deallocate(h, 24, 8);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
}

// Each statement runs in a child process, so a panic ends only that child. The pools' allocate has
// no error code to return and panics with the error's name, where resize would report the code.
TEST(ArenaDeathTest, FailuresPanic) {
  EXPECT_DEATH(
      {
        PoolArena pool(4, Arena::getDefaultArena());
        pool.allocate(16, 8);
        pool.allocate(64, 8);
      },
      "TVQ PANIC: Wrong Size");
  EXPECT_DEATH(Arena::getDefaultArena()->destroy(nullptr),
               "TVQ PANIC: Arena::destroy called with an invalid pointer");
  EXPECT_DEATH(AtomicPoolArena(Layout{uint64_t{1} << 33, 8}, 4, Arena::getDefaultArena()),
               "TVQ PANIC: Could not initialize Pool");
  EXPECT_DEATH(
      {
        RecordingArena parent;
        parent.refuseNext = true;
        PoolArena pool(4, &parent);
        pool.allocate(16, 8);
      },
      "TVQ PANIC: out-of-memory error");
}

}  // namespace
}  // namespace TVQ
