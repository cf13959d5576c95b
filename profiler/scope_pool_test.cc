#include "profiler/scope_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"

namespace ZVT::Profiler {
namespace {

TEST(ScopeEntryPool, HandsOutEachEntryOnceThenNothingAndReusesTheLastReturnedFirst) {
  auto pool = std::make_unique<ScopeEntryPool>();
  std::set<void*> taken;
  for (uint32_t i = 0; i < ScopeEntryPool::kEntries; ++i) {
    void* entry = pool->take();
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_TRUE(pool->contains(entry));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(entry) % 8, 0u);
    taken.insert(entry);
  }
  EXPECT_EQ(taken.size(), ScopeEntryPool::kEntries);

  // Used up and nothing returned: null, and neither word moves.
  const uint64_t head = pool->headWord();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->take(), nullptr);
  EXPECT_EQ(pool->headWord(), head);
  EXPECT_EQ(pool->bumpCount(), ScopeEntryPool::kEntries);

  // Returned entries come back last in, first out.
  void* first = *taken.begin();
  void* second = *taken.rbegin();
  pool->give(first);
  pool->give(second);
  EXPECT_EQ(pool->take(), second);
  EXPECT_EQ(pool->take(), first);
  EXPECT_EQ(pool->take(), nullptr);

  int outside = 0;
  EXPECT_FALSE(pool->contains(&outside));
  EXPECT_FALSE(pool->contains(static_cast<char*>(first) + 8)) << "inside an entry";
}

// Sixteen threads take and return entries in bursts, more at once than the
// pool holds. Each marks its entries as its own and checks the marks before
// returning them: an entry handed out twice is seen by both owners.
TEST(ScopeEntryPool, ManyThreadsTakingAndReturningNeverShareAnEntry) {
  auto pool = std::make_unique<ScopeEntryPool>();
  constexpr int kThreads = 16;
  constexpr int kRounds = 20000;
  // Mostly short bursts, which churn the free list's head, and now and then
  // long ones: 16 x 40 > 256, so that some takes find none.
  constexpr int kShortBurst = 3;
  constexpr int kLongBurst = 40;
  std::atomic<int> owners[ScopeEntryPool::kEntries];
  for (auto& owner : owners) owner.store(-1);
  std::atomic<int> shared{0};
  std::atomic<int> corrupted{0};
  // Entries lie in index order from the first fresh one.
  auto* first = static_cast<unsigned char*>(pool->take());
  pool->give(first);
  auto slot = [first](void* entry) {
    return static_cast<size_t>(static_cast<unsigned char*>(entry) - first) /
           ScopeEntryPool::kEntryBytes;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      unsigned seed = 1234u + static_cast<unsigned>(t);
      for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        const bool longBurst = round % 16 == 0;
        const int burst =
            1 + static_cast<int>((seed >> 16) % (longBurst ? kLongBurst : kShortBurst));
        for (int i = 0; i < burst; ++i) {
          void* entry = pool->take();
          if (entry == nullptr) continue;
          int expected = -1;
          if (!owners[slot(entry)].compare_exchange_strong(expected, t)) shared.fetch_add(1);
          std::memset(entry, t + 1, ScopeEntryPool::kEntryBytes);
          mine.push_back(entry);
        }
        if (longBurst) std::this_thread::yield();
        // Returned in either order, so that the list's order keeps changing.
        if ((seed >> 8) & 1) std::reverse(mine.begin(), mine.end());
        for (void* entry : mine) {
          const auto* bytes = static_cast<const unsigned char*>(entry);
          for (size_t b = 0; b < ScopeEntryPool::kEntryBytes; ++b) {
            if (bytes[b] != t + 1) {
              corrupted.fetch_add(1);
              break;
            }
          }
          owners[slot(entry)].store(-1);
          pool->give(entry);
        }
        mine.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(corrupted.load(), 0);
  // Everything was returned: the free list and the fresh rest give every
  // entry exactly once more, then nothing.
  // (Bounded: a broken free list may run in a circle.)
  std::set<void*> again;
  uint32_t takes = 0;
  while (takes <= ScopeEntryPool::kEntries) {
    void* entry = pool->take();
    if (entry == nullptr) break;
    again.insert(entry);
    ++takes;
  }
  EXPECT_EQ(takes, ScopeEntryPool::kEntries);
  EXPECT_EQ(again.size(), ScopeEntryPool::kEntries);
  EXPECT_EQ(pool->bumpCount(), ScopeEntryPool::kEntries);
}

// Makes the group of `token` alone record (nothing else in the process
// writes while the test runs), and puts the selection back.
struct ActiveGroups {
  MicroProfileState& s = *MicroProfileGetState();
  uint64_t saved = s.categoryGroupMask.load();
  explicit ActiveGroups(MicroProfileTimerToken token) {
    s.categoryGroupMask = Core::tokenGroupMask(token);
    publishActiveGroups();
  }
  ~ActiveGroups() {
    s.categoryGroupMask = saved;
    publishActiveGroups();
  }
};

TEST(ScopePool, HeapScopesComeFromThePoolUntilItIsUsedUpThenFromTheAllocator) {
  const MicroProfileTimerToken token = getToken("PoolTest", "Heap", -1, 255);
  ActiveGroups active(token);
  ASSERT_TRUE(isActive());
  const uint32_t category = profilerMemoryCategory();
  EXPECT_STREQ(Memory::getCategoryName(category), "profiler");

  ScopeEntryPool& pool = scopeEntryPool();
  std::vector<Scope*> scopes;
  for (uint32_t i = 0; i < ScopeEntryPool::kEntries; ++i) {
    Scope* scope = Scope::create(token);
    ASSERT_NE(scope, Scope::noScope());
    EXPECT_TRUE(pool.contains(scope)) << i;
    EXPECT_EQ(currentScope(), scope) << "linked as the innermost";
    EXPECT_EQ(scope->outer, scopes.empty() ? nullptr : scopes.back());
    scopes.push_back(scope);
  }
  const uint64_t allocations =
      Memory::getCategoryAllocationCount(category, Memory::kMemoryTypeHeap);
  Scope* beyond = Scope::create(token);
  ASSERT_NE(beyond, Scope::noScope());
  EXPECT_FALSE(pool.contains(beyond)) << "the 257th live scope is the allocator's";
  EXPECT_EQ(Memory::getCategoryAllocationCount(category, Memory::kMemoryTypeHeap), allocations + 1)
      << "allocated in the category \"profiler\"";
  scopes.push_back(beyond);

  std::set<Scope*> distinct(scopes.begin(), scopes.end());
  EXPECT_EQ(distinct.size(), scopes.size());

  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    Scope* outer = (*it)->outer;
    Scope::destroy(token, *it);
    EXPECT_EQ(currentScope(), outer);
  }
  EXPECT_EQ(currentScope(), nullptr);

  // The record returned last (the first scope's) is the next one out.
  Scope* reused = Scope::create(token);
  EXPECT_EQ(reused, scopes.front());
  Scope::destroy(0, reused);  // token 0 still unlinks it
  EXPECT_EQ(currentScope(), nullptr);
}

TEST(ScopePool, WithoutAnActiveGroupCreateMakesNoScopeAndDestroyIgnoresIt) {
  ASSERT_FALSE(isActive());
  Scope outer;
  Scope::enter(&outer, getToken("PoolTest", "Outer", -1, 255), -1, 0, false);
  const uint32_t bump = scopeEntryPool().bumpCount();
  const uint64_t head = scopeEntryPool().headWord();
  Scope* none = Scope::create(getToken("PoolTest", "Idle", -1, 255));
  EXPECT_EQ(none, Scope::noScope());
  Scope::destroy(getToken("PoolTest", "Idle", -1, 255), none);
  EXPECT_EQ(currentScope(), &outer) << "the chain is untouched";
  EXPECT_EQ(outer.inner, nullptr);
  EXPECT_EQ(scopeEntryPool().bumpCount(), bump);
  EXPECT_EQ(scopeEntryPool().headWord(), head);
}

TEST(ScopePool, StartUpRegistersTheOnScreenProfilersTimers) {
  const ProfilerUiTimers& timers = profilerUiTimers();
  struct Case {
    const char* name;
    MicroProfileTimerToken token;
    uint32_t colour;
  };
  const Case cases[] = {
      {"Detailed View", timers.detailedView, 0x8888000u},
      {"Draw Graph", timers.drawGraph, 0xff44ee00u},
      {"DrawBarView", timers.drawBarView, 0xdd77u},
      {"Draw", timers.draw, 0x737373u},
  };
  const MicroProfileState* s = MicroProfileGetState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MicroProfileFindToken("MicroProfiler", c.name), c.token);
    ASSERT_NE(c.token, 0u);
    const auto& timer = s->timers[Core::tokenTimerIndex(c.token)];
    EXPECT_EQ(timer.colour, c.colour & 0xFFFFFFu) << "kept as RGB";
    EXPECT_EQ(timer.flags, 255);
    EXPECT_EQ(s->groups[timer.groupIndex].type, Core::kCpu);
  }
}

}  // namespace
}  // namespace ZVT::Profiler
