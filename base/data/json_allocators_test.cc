// Tests of the allocators behind the JSON layer.
#include "base/data/json_allocators.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "base/data/bump_arena.h"
#include "base/data/json_test_util.h"
#include "base/data/null_arena.h"
#include "base/data/page_arena.h"
#include "base/runtime/memory.h"

namespace ZVT::json {
namespace {

using ZVT::testing::TrackingArena;

// Returns the message of a std::runtime_error. Other exceptions, std::bad_alloc among them, pass
// through and fail the test, so the kind of error is checked too.
template <typename F>
std::string runtimeErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(ArenaAllocator, GrowsByCopyingAndLeavesEveryOldBlockInTheArena) {
  alignas(16) char region[4096];
  TrackingArena parent;
  // The region is large enough for all four blocks, so the parent should never be asked for
  // memory.
  TVQ::BumpArena arena(&parent, region, region + sizeof(region));
  ArenaAllocator allocator(&arena);
  EXPECT_FALSE(ArenaAllocator::kNeedFree);
  EXPECT_EQ(allocator.getArena(), &arena);

  char* block = static_cast<char*>(allocator.Malloc(100));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  std::memset(block, 'q', 100);
  char* previous = block;
  // Three growths: three fresh blocks, the old ones dead in the region.
  for (size_t size : {200, 400, 800}) {
    // size / 2 is the true old size in each round: 100, 200, then 400.
    char* grown = static_cast<char*>(allocator.Realloc(previous, size / 2, size));
    // The arena hands out rising addresses, so a higher one shows that the block was not resized
    // in place.
    EXPECT_GT(grown, previous);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], 'q');
    // The old block stays readable after the growth, and the Free that follows does nothing to it.
    EXPECT_EQ(previous[0], 'q');
    ArenaAllocator::Free(previous);
    previous = grown;
  }
  // The four blocks add up to 1500 bytes; alignment may push the cursor further, hence "at least".
  EXPECT_GE(arena.cursor() - region, 100 + 200 + 400 + 800);
  EXPECT_EQ(parent.allocations(), 0u);
}

TEST(ArenaAllocator, FailuresRaiseTheirTexts) {
  TrackingArena refusing;
  // Makes the arena refuse from the first request on.
  refusing.refuseAfter(0);
  ArenaAllocator overRefusing(&refusing);
  EXPECT_EQ(runtimeErrorOf([&] { overRefusing.Malloc(10); }), "ArenaAllocator::Realloc failed");
  // A null arena answers without a block: as much a failure.
  TVQ::NullArena none(false);
  ArenaAllocator overNone(&none);
  EXPECT_EQ(runtimeErrorOf([&] { overNone.Malloc(10); }), "ArenaAllocator::Realloc failed");

  ArenaAllocator heap;
  // A size just below the largest size_t cannot be met by the heap, which forces the failure path.
  EXPECT_EQ(runtimeErrorOf([&] { heap.Malloc(~size_t{0} - 4); }),
            "ArenaAllocator::Realloc heap fallback failed");
}

TEST(ArenaAllocator, WithoutAnArenaItReallocatesOnTheHeap) {
  ArenaAllocator heap;
  char* block = static_cast<char*>(heap.Malloc(16));
  // The text has 15 characters, so 16 bytes include its terminating zero.
  std::memcpy(block, "heap fallback!!", 16);
  block = static_cast<char*>(heap.Realloc(block, 16, 1 << 20));
  EXPECT_STREQ(block, "heap fallback!!");
  ArenaAllocator::Free(block);  // leaves it: the owner releases heap blocks
  ZVT::Memory::deallocate(block);
}

TEST(DocumentAllocator, BlocksCarryTheirAllocatorAndSize) {
  {
    DocumentAllocator a(TVQ::Arena::getDefaultArena());
    DocumentAllocator b(TVQ::Arena::getDefaultArena());
    // Blocks of two allocators freed through the static Free find their own.
    void* x = a.Malloc(24);
    void* y = b.Malloc(40);
    // Steps back over the two 8-byte words of the header: index 0 holds the owner's address, index
    // 1 the requested size.
    auto header = [](void* block) { return static_cast<uint64_t*>(block) - 2; };
    EXPECT_EQ(reinterpret_cast<DocumentAllocator*>(header(x)[0]), &a);
    EXPECT_EQ(header(x)[1], 24u);
    EXPECT_EQ(reinterpret_cast<DocumentAllocator*>(header(y)[0]), &b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % 8, 0u);
    DocumentAllocator::Free(x);
    DocumentAllocator::Free(y);
    DocumentAllocator::Free(nullptr);
  }
  // Over tracking arenas the layouts are (size + 16, 8) each way.
  auto* trackedA = new TrackingArena();
  // The allocators below take ownership of these arenas, so the test never deletes them.
  auto* trackedB = new TrackingArena();
  DocumentAllocator a(trackedA);
  DocumentAllocator b(trackedB);
  void* x = a.Malloc(24);
  void* y = b.Malloc(40);
  EXPECT_EQ(trackedA->layoutOf(static_cast<char*>(x) - 16), (TVQ::Layout{40, 8}));
  EXPECT_EQ(trackedB->layoutOf(static_cast<char*>(y) - 16), (TVQ::Layout{56, 8}));
  // Freeing through the static function must touch only b's arena; a's block stays live until its
  // own turn.
  DocumentAllocator::Free(y);
  EXPECT_EQ(trackedB->liveBlocks(), 0u);
  EXPECT_EQ(trackedA->liveBlocks(), 1u);
  DocumentAllocator::Free(x);
  EXPECT_EQ(trackedA->liveBlocks(), 0u);
}

TEST(DocumentAllocator, ReallocMovesTheContentAndRecordsTheNewSize) {
  auto* tracked = new TrackingArena();
  DocumentAllocator allocator(tracked);
  EXPECT_TRUE(DocumentAllocator::kNeedFree);
  char* block = static_cast<char*>(allocator.Realloc(nullptr, 0, 8));
  std::memcpy(block, "abcdefgh", 8);
  block = static_cast<char*>(allocator.Realloc(block, 8, 5000));
  EXPECT_EQ(std::memcmp(block, "abcdefgh", 8), 0);
  // The word directly in front of the block is the recorded size, without the 16 header bytes that
  // the arena's layout includes.
  EXPECT_EQ(static_cast<uint64_t*>(static_cast<void*>(block))[-1], 5000u);
  EXPECT_EQ(tracked->layoutOf(block - 16), (TVQ::Layout{5016, 8}));
  EXPECT_EQ(tracked->liveBlocks(), 1u);
  // The header, not the caller, knows the block's size.
  block = static_cast<char*>(allocator.Realloc(block, 1, 3));
  // The caller claimed an old size of 1. Had that been believed, only "a" would be sure to
  // survive; the recorded 5000 preserves all three bytes.
  EXPECT_EQ(std::memcmp(block, "abc", 3), 0);
  EXPECT_EQ(tracked->layoutOf(block - 16), (TVQ::Layout{19, 8}));
  DocumentAllocator::Free(block);
  EXPECT_EQ(tracked->liveBlocks(), 0u);
}

TEST(DocumentAllocator, ArenaErrorsBecomeBadAlloc) {
  auto* tracked = new TrackingArena();
  DocumentAllocator allocator(tracked);
  void* block = allocator.Malloc(8);
  tracked->refuseAfter(0);
  EXPECT_THROW(allocator.Malloc(8), std::bad_alloc);
  EXPECT_THROW(allocator.Realloc(block, 8, 64), std::bad_alloc);
  // Lifts the refusal, so that Free can show the block outlived the failed Realloc.
  tracked->refuseAfter(-1);
  DocumentAllocator::Free(block);
  // A null arena answers without a block: as much a failure.
  DocumentAllocator overNone(new TVQ::NullArena(false));
  // NullArena reports no error here but supplies no block, so the null check alone must raise the
  // exception.
  EXPECT_THROW(overNone.Malloc(8), std::bad_alloc);
}

TEST(DocumentAllocator, OwnsItsArenaButNeverTheDefaultOne) {
  bool destroyed = false;
  { DocumentAllocator allocator(new TrackingArena(&destroyed)); }
  EXPECT_TRUE(destroyed);
  { DocumentAllocator allocator; }
  { DocumentAllocator allocator(TVQ::Arena::getDefaultArena()); }
  // Using the default arena after both allocators are gone shows that neither destroyed it.
  void* still = TVQ::Arena::getDefaultArena()->allocate(64, 8);
  TVQ::Arena::getDefaultArena()->deallocate(still, 64, 8);
  // A page arena owned by the allocator returns its pages when it goes.
  TrackingArena parent;
  {
    DocumentAllocator allocator(new TVQ::PageArena(16384, &parent));
    void* block = allocator.Malloc(100);
    // The page arena draws one block from its parent for this small request; the parent's count
    // must drop to zero once the allocator is destroyed.
    EXPECT_EQ(parent.liveBlocks(), 1u);
    DocumentAllocator::Free(block);
  }
  EXPECT_EQ(parent.liveBlocks(), 0u);
}

TEST(TrackedAllocator, AllocatesOnTheHeapAndFrees) {
  TrackedAllocator allocator;
  EXPECT_EQ(allocator.Malloc(0), nullptr);
  char* block = static_cast<char*>(allocator.Malloc(10));
  std::memcpy(block, "123456789", 10);
  block = static_cast<char*>(allocator.Realloc(block, 10, 100000));
  EXPECT_STREQ(block, "123456789");
  // A failed growth must leave the old block untouched, which the next line reads back.
  EXPECT_THROW(allocator.Realloc(block, 100000, ~size_t{0} - 4), std::bad_alloc);
  EXPECT_STREQ(block, "123456789");
  // A new size of 0 releases the block, so no Free follows.
  EXPECT_EQ(allocator.Realloc(block, 100000, 0), nullptr);
  TrackedAllocator::Free(nullptr);
  EXPECT_THROW(allocator.Malloc(~size_t{0} - 4), std::bad_alloc);
}

}  // namespace
}  // namespace ZVT::json
