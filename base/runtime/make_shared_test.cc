/*
 * Checks where shared objects and container storage take their memory and when they give it back.
 * A recording arena notes each allocation and release, so block counts and layouts can be
 * compared, and `Tracked` counts its destructions. The last test covers `makeShared` on both sides
 * of the loading of the flags.
 */
#include "base/runtime/make_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/runtime/arena_test_util.h"

namespace TVQ {
namespace {

struct Tracked : std::enable_shared_from_this<Tracked> {
  Tracked(std::string text, std::atomic<int>* destroyed)
      : text(std::move(text)), destroyed(destroyed) {}
  ~Tracked() { destroyed->fetch_add(1); }
  std::string text;
  std::atomic<int>* destroyed;
};

TEST(DefaultArenaAllocatorTest, SharedObjectAndCountsAreOneBlockReleasedWithTheLastWeakReference) {
  testing::RecordingArena arena;
  std::atomic<int> destroyed{0};
  std::weak_ptr<Tracked> weak;
  {
    auto object =
        std::allocate_shared<Tracked>(DefaultArenaAllocator<Tracked>(&arena), "x", &destroyed);
    weak = object;
    // A single allocation shows that the object and its counts share a block, which therefore has
    // to outlive the object while `weak` needs the counts.
    EXPECT_EQ(arena.allocations.size(), 1u);
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(arena.releases.size(), 0u) << "the counts stay while a weak reference does";
  weak.reset();
  EXPECT_EQ(arena.releases.size(), 1u);
}

TEST(DetailAllocatorTest, BlocksGoThroughTheResizePrimitiveAndARefusalThrowsBadAlloc) {
  testing::RecordingArena arena;
  {
    std::vector<uint64_t, Detail::Allocator<uint64_t>> v{Detail::Allocator<uint64_t>(&arena)};
    v.reserve(10);
    v.push_back(7);
  }
  // Ten elements of 8 bytes make 80 bytes aligned to 8; the push_back fits in the reserved room
  // and allocates nothing more.
  ASSERT_EQ(arena.allocations, (std::vector<Layout>{{80, 8}}));
  EXPECT_EQ(arena.releases, arena.allocations);
  for (Relocator r : arena.relocators) EXPECT_EQ(r, Detail::getMemmoveRelocator());

  // A standard container sees a refusal as std::bad_alloc, and stays usable.
  arena.refuse = true;
  std::vector<int, Detail::Allocator<int>> refused{Detail::Allocator<int>(&arena)};
  EXPECT_THROW(refused.reserve(4), std::bad_alloc);
  EXPECT_TRUE(refused.empty());
  Detail::Allocator<int> direct(&arena);
  // Half of SIZE_MAX elements of 4 bytes each does not fit in size_t.
  EXPECT_THROW((void)direct.allocate(SIZE_MAX / 2), std::bad_alloc) << "a size that overflows";
  EXPECT_EQ(Detail::Allocator<int>(), Detail::Allocator<char>()) << "both on the default arena";
}

TEST(MakeSharedTest, ObjectsMadeBeforeAndAfterTheFlagsLoadAreSharedOwnedFromTheStart) {
  std::atomic<int> destroyed{0};
  // The flags may be loaded already by another test of this program; both
  // ways must give the same kind of owner.
  auto early = makeShared<Tracked>("early", &destroyed);
  Flag::setFlagsLoaded();
  auto late = makeShared<Tracked>("late", &destroyed);
  // The braces copy both pointers into a list, and `object` refers to that copy, hence a count of
  // 2.
  for (const auto& object : {early, late}) {
    EXPECT_EQ(object->shared_from_this(), object);
    EXPECT_EQ(object.use_count(), 2);  // the loop's copy and the owner
  }
  // Owners on other threads drop their copies last: the object goes once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([copy = late] { EXPECT_EQ(copy->text, "late"); });
  // The threads hold copies of their own, so it does not matter whether this runs before or after
  // they finish; the joins make the final count certain.
  late.reset();
  for (auto& thread : threads) thread.join();
  early.reset();
  EXPECT_EQ(destroyed.load(), 2);
}

}  // namespace
}  // namespace TVQ
