// The wslay block pool: small blocks from the pool until it is used up,
// then from the general allocator; released blocks are reused; many threads
// never get the same block at once.
#include "net/cache/wslay_pool.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags/flags_test_util.h"
#include "base/runtime/memory.h"

namespace ZVT {
namespace {

TEST(WslayPool, FivePooledBlocksThenTheGeneralAllocatorAndReuseAfterRelease) {
  WslayPool pool(5);
  ASSERT_EQ(pool.capacity(), 5u);
  std::set<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    void* block = pool.allocate(WslayPool::kBlockSize);
    ASSERT_TRUE(pool.owns(block)) << i;
    std::memset(block, 0x5A, WslayPool::kBlockSize);
    blocks.insert(block);
  }
  EXPECT_EQ(blocks.size(), 5u);
  void* sixth = pool.allocate(WslayPool::kBlockSize);
  ASSERT_NE(sixth, nullptr);
  EXPECT_FALSE(pool.owns(sixth)) << "the pool is used up";
  pool.release(sixth);

  void* given = *blocks.begin();
  pool.release(given);
  EXPECT_EQ(pool.allocate(8), given) << "the released block comes back";
  void* large = pool.allocate(WslayPool::kBlockSize + 1);
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(pool.owns(large)) << "over 40 bytes is never pooled";
  pool.release(large);
  for (void* block : blocks) pool.release(block);
  // All five are free again, and the never-used ones are gone: five from
  // the free list, then the general allocator.
  std::vector<void*> again;
  for (int i = 0; i < 6; ++i) again.push_back(pool.allocate(1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.owns(again[i])) << i;
  EXPECT_FALSE(pool.owns(again[5]));
  for (void* block : again) pool.release(block);
}

TEST(WslayPool, WithoutBlocksEverythingComesFromTheGeneralAllocator) {
  WslayPool pool(0);
  void* block = pool.allocate(16);
  ASSERT_NE(block, nullptr);
  EXPECT_FALSE(pool.owns(block));
  pool.release(block);
  pool.release(nullptr);
}

// Each thread takes blocks, stamps them with its own mark, checks the marks
// are still its own and gives them back: a block handed to two threads at
// once would show the other's mark.
TEST(WslayPool, ThreadsNeverShareABlock) {
  WslayPool pool(8);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::atomic<int> clashes{0};
  std::atomic<int> pooled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const unsigned char mark = static_cast<unsigned char>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        void* blocks[3];
        for (void*& block : blocks) {
          block = pool.allocate(WslayPool::kBlockSize);
          if (pool.owns(block)) pooled.fetch_add(1, std::memory_order_relaxed);
          // Past the free-list link, which a racing pop may still read.
          std::memset(static_cast<char*>(block) + 8, mark, WslayPool::kBlockSize - 8);
        }
        for (void* block : blocks) {
          const unsigned char* bytes = static_cast<const unsigned char*>(block);
          for (size_t i = 8; i < WslayPool::kBlockSize; ++i)
            if (bytes[i] != mark) {
              clashes.fetch_add(1, std::memory_order_relaxed);
              break;
            }
          pool.release(block);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_GT(pooled.load(), 0);
}

// The process's pool is sized once, by HttpWslayPoolSize at its first use,
// and wslay's allocator runs in "http/wslay", restoring the caller's
// category.
TEST(WslayPoolDeathTest, ProcessPoolTakesItsSizeFromTheFlagAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = true;
        {
          FLog::testing::ScopedInt size(FInt::HttpWslayPoolSize, 5);
          ok = ok && wslayPool().capacity() == 5;
        }
        ok = ok && wslayPool().capacity() == 5;
        ok = ok && std::strcmp(Memory::getCategoryName(wslayMemoryCategory()), "http/wslay") == 0;
        const uint32_t before = Memory::getCurrentCategory();
        std::vector<void*> blocks;
        for (int i = 0; i < 6; ++i) blocks.push_back(wslayMalloc(40));
        for (int i = 0; i < 5; ++i) ok = ok && wslayPool().owns(blocks[i]);
        ok = ok && blocks[5] != nullptr && !wslayPool().owns(blocks[5]);
        wslayFree(blocks[2]);
        ok = ok && wslayMalloc(24) == blocks[2];
        for (void* block : blocks) wslayFree(block);
        ok = ok && Memory::getCurrentCategory() == before;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT
