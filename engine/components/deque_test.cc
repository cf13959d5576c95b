/*
 * Checks the ring-buffer Deque through its contents read from the front, the place of its front
 * element (headIndex), its capacity, and the blocks a recording arena sees taken and given back.
 * Places and capacities are compared with exact numbers, so a changed growth rule or a new layout
 * after growth fails here even when the element order survives. Hand-built cases cover growth,
 * wrapping, moves and overflow; a seeded random run then compares long mixed sequences with
 * std::deque.
 */
#include "engine/components/deque.h"
#include "base/runtime/arena_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

namespace TVQ {
namespace {

// The shape of a creation-queue entry: an id of two pointers and an owned
// vector, which must be taken over on a move and freed on destruction.
struct DequeTestEntry {
  const void* first = nullptr;
  const void* second = nullptr;
  std::vector<uint64_t> dependencies;
};

// The contents from front to back, read through operator[].
template <typename T>
std::vector<T> dequeContents(const Deque<T>& deque) {
  std::vector<T> out;
  // The index counts from the front, not from place 0 of the buffer, so a wrapped deque and an
  // unwrapped one with equal elements give equal vectors.
  for (uint64_t i = 0; i < deque.size(); ++i) out.push_back(deque[i]);
  return out;
}

// Half-open: intRange(3, 9) gives 3 to 8, and equal bounds give an empty vector.
std::vector<int> intRange(int first, int last) {
  std::vector<int> out;
  for (int i = first; i < last; ++i) out.push_back(i);
  return out;
}

TEST(TvqDeque, CapacityRunsFourSixNineAndEachBlockGoesBack) {
  // Declared outside the inner block so that its records can still be read after the deque's
  // destructor has returned the last buffer.
  TVQ::testing::RecordingArena arena;
  {
    Deque<int*> deque(&arena);
    EXPECT_EQ(deque.capacity(), 0u);
    EXPECT_TRUE(arena.allocations.empty()) << "no buffer before the first push";
    std::vector<uint64_t> capacities;
    // Twenty pushes are one more than the capacity of 19 holds, so the last push forces the step
    // to 28.
    for (int i = 0; i < 20; ++i) {
      deque.pushBack(nullptr);
      if (capacities.empty() || capacities.back() != deque.capacity())
        capacities.push_back(deque.capacity());
    }
    EXPECT_EQ(capacities, (std::vector<uint64_t>{4, 6, 9, 13, 19, 28}));
    // Stops the test on a mismatch, because the loop below indexes allocations by position.
    ASSERT_EQ(arena.allocations.size(), 6u);
    for (size_t i = 0; i < capacities.size(); ++i) {
      EXPECT_EQ(arena.allocations[i].size, capacities[i] * sizeof(int*));
      EXPECT_EQ(arena.allocations[i].alignment, 8u);
    }
    // Every buffer but the live one went back when its successor took over.
    EXPECT_EQ(arena.releases.size(), 5u);
  }
  ASSERT_EQ(arena.releases.size(), 6u);
  EXPECT_EQ(arena.releases.back().size, 28 * sizeof(int*));
}

TEST(TvqDeque, NextCapacityOverflowRaisesBadAlloc) {
  EXPECT_EQ(Deque<int*>::nextCapacity(0), 4u);
  EXPECT_EQ(Deque<int*>::nextCapacity(3), 4u);
  EXPECT_EQ(Deque<int*>::nextCapacity(4), 6u);
  EXPECT_EQ(Deque<int*>::nextCapacity(19), 28u);
  // The element count itself overflows.
  EXPECT_THROW(Deque<int*>::nextCapacity(std::numeric_limits<uint64_t>::max() - 1), std::bad_alloc);
  // The count fits but its byte size does not: no wrapped, too small buffer.
  const uint64_t fitsCount = (std::numeric_limits<uint64_t>::max() / 3) * 2;
  // 2^64 - 1 divides evenly by 3, so fitsCount plus its half is exactly 2^64 - 1: the largest
  // count that fits, but far too many bytes for this entry.
  EXPECT_THROW(Deque<DequeTestEntry>::nextCapacity(fitsCount), std::bad_alloc);
  // Grown by half, 2^61 becomes 1.5 * 2^61 elements, which at 8 bytes each is 1.5 * 2^64 bytes;
  // the same count of one-byte chars below still fits.
  EXPECT_THROW(Deque<int*>::nextCapacity(uint64_t{1} << 61), std::bad_alloc);
  EXPECT_EQ(Deque<char>::nextCapacity(uint64_t{1} << 61),
            (uint64_t{1} << 61) + (uint64_t{1} << 60));
}

TEST(TvqDeque, PushFrontOntoAnEmptyDequeWithABufferStartsAtTheLastPlace) {
  Deque<int> deque;
  for (int i = 0; i < 4; ++i) deque.pushBack(i);
  for (int i = 0; i < 4; ++i) deque.popFront();  // head wraps back to 0
  ASSERT_TRUE(deque.empty());
  ASSERT_EQ(deque.headIndex(), 0u);
  ASSERT_EQ(deque.capacity(), 4u);
  deque.pushFront(7);
  // One step back from head 0 wraps to place 3 of 4, and the single element is then both front and
  // back.
  EXPECT_EQ(deque.headIndex(), 3u);
  EXPECT_EQ(deque.front(), 7);
  EXPECT_EQ(deque.back(), 7);
  // Onto a deque without a buffer the push grows first.
  Deque<int> fresh;
  fresh.pushFront(5);
  EXPECT_EQ(fresh.capacity(), 4u);
  EXPECT_EQ(fresh.front(), 5);
}

TEST(TvqDeque, AlternatingPushBackAndPopFrontWrapsWithoutGrowing) {
  TVQ::testing::RecordingArena arena;
  Deque<int> deque(&arena);
  deque.pushBack(0);
  deque.pushBack(1);
  deque.pushBack(2);
  std::vector<uint64_t> heads;
  // The pop comes before the push, so the size goes from 3 to 2 and back to 3 and a place is free
  // for each push. The head advances one place per round, from 3 on to 0.
  for (int i = 3; i < 40; ++i) {
    EXPECT_EQ(deque.front(), i - 3);
    deque.popFront();
    deque.pushBack(i);
    heads.push_back(deque.headIndex());
    ASSERT_EQ(deque.capacity(), 4u) << "a size below the capacity never grows";
    EXPECT_EQ(deque.back(), i);
  }
  EXPECT_EQ(arena.allocations.size(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(heads.begin(), heads.begin() + 5),
            (std::vector<uint64_t>{1, 2, 3, 0, 1}));
  EXPECT_EQ(dequeContents(deque), (std::vector<int>{37, 38, 39}));
}

// Growth from a wrapped buffer at either end keeps the order.
TEST(TvqDeque, GrowthFromAWrappedStateKeepsTheOrder) {
  struct GrowthCase {
    const char* name;
    bool atBack;
  };
  for (const GrowthCase& c : {GrowthCase{"push back", true}, GrowthCase{"push front", false}}) {
    SCOPED_TRACE(c.name);
    Deque<int> deque;
    for (int i = 0; i < 6; ++i) deque.pushBack(i);  // capacity 6
    // The push of 4 grew the buffer from 4 to 6 and put 0 to 3 in places 2 to 5, with 4 and 5 in
    // places 0 and 1. Three pops therefore move the head from 2 to 5, and 6, 7 and 8 fill places 2
    // to 4.
    for (int i = 0; i < 3; ++i) deque.popFront();
    for (int i = 6; i < 9; ++i) deque.pushBack(i);
    ASSERT_EQ(deque.capacity(), 6u);
    ASSERT_EQ(deque.size(), 6u);
    ASSERT_EQ(deque.headIndex(), 5u) << "the front sits in the last place, the rest wrapped";
    ASSERT_EQ(dequeContents(deque), intRange(3, 9));
    if (c.atBack) {
      // The buffer is full, so this push grows it to 9: the six old elements take places 3 to 8.
      deque.pushBack(9);
      EXPECT_EQ(dequeContents(deque), intRange(3, 10));
      EXPECT_EQ(deque.headIndex(), 3u)
          << "the old elements fill the last places, the new one place 0";
    } else {
      deque.pushFront(2);
      EXPECT_EQ(dequeContents(deque), intRange(2, 9));
      EXPECT_EQ(deque.headIndex(), 8u)
          << "the new element sits in the last place, the old ones from 0";
    }
    EXPECT_EQ(deque.capacity(), 9u);
  }
}

TEST(TvqDeque, EntriesAreMovedAndTheirVectorsFreed) {
  // Only the addresses are compared; the values are never set or read.
  int ids[2];
  {
    Deque<DequeTestEntry> queue;
    for (uint64_t i = 0; i < 30; ++i) {
      // Length and value both depend on i, so a lost, swapped or emptied entry shows up in the
      // comparisons below.
      DequeTestEntry entry{&ids[0], &ids[1], std::vector<uint64_t>(i + 1, i)};
      queue.pushBack(std::move(entry));
    }
    queue.pushFront(DequeTestEntry{&ids[1], &ids[0], {99, 98}});
    ASSERT_EQ(queue.size(), 31u);
    EXPECT_EQ(queue.front().first, &ids[1]);
    EXPECT_EQ(queue.front().dependencies, (std::vector<uint64_t>{99, 98}));
    queue.popFront();
    for (uint64_t i = 0; i < 30; ++i) {
      EXPECT_EQ(queue[i].first, &ids[0]);
      EXPECT_EQ(queue[i].dependencies, std::vector<uint64_t>(i + 1, i));
    }
    DequeTestEntry taken = std::move(queue.front());
    EXPECT_EQ(taken.dependencies.size(), 1u);
    EXPECT_TRUE(queue.front().dependencies.empty()) << "the move takes the vector over";
    // This pop destroys an entry whose vector was already moved out, while the popBack after it
    // destroys one that still owns 30 elements.
    queue.popFront();
    queue.popBack();
    EXPECT_EQ(queue.back().dependencies.size(), 29u);
    // The rest still hold their vectors here: the deque's destruction frees
    // them, which the leak checker confirms at exit.
  }
}

TEST(TvqDeque, MoveConstructionTakesTheBuffer) {
  Deque<int> source;
  for (int i = 0; i < 7; ++i) source.pushBack(i);
  Deque<int> target(std::move(source));
  EXPECT_EQ(dequeContents(target), intRange(0, 7));
  EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): left empty by contract
  EXPECT_EQ(source.capacity(), 0u);
  // A moved-from deque stays usable: with capacity 0, this push has to obtain a new buffer.
  source.pushBack(42);
  EXPECT_EQ(source.front(), 42);
}

TEST(TvqDeque, RandomOperationsMatchStdDeque) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 random(54121);
  for (int round = 0; round < 20; ++round) {
    Deque<DequeTestEntry> deque;
    std::deque<uint64_t> model;
    for (int step = 0; step < 2000; ++step) {
      const uint64_t value = random();
      switch (random() % 4) {
        case 0:
          deque.pushBack(DequeTestEntry{nullptr, nullptr, {value}});
          model.push_back(value);
          break;
        case 1:
          deque.pushFront(DequeTestEntry{nullptr, nullptr, {value}});
          model.push_front(value);
          break;
        case 2:
          if (!model.empty()) {
            // at(0) throws on an empty vector, so an entry that lost its contents fails the test
            // instead of reading out of bounds.
            ASSERT_EQ(deque.front().dependencies.at(0), model.front());
            deque.popFront();
            model.pop_front();
          }
          break;
        default:
          if (!model.empty()) {
            ASSERT_EQ(deque.back().dependencies.at(0), model.back());
            deque.popBack();
            model.pop_back();
          }
          break;
      }
      ASSERT_EQ(deque.size(), model.size());
      ASSERT_LE(deque.size(), deque.capacity());
      // Capacity is still 0 while a round has only met pops on an empty model, and no head index
      // can be below 0.
      ASSERT_TRUE(deque.capacity() == 0 || deque.headIndex() < deque.capacity());
    }
    for (uint64_t i = 0; i < model.size(); ++i) ASSERT_EQ(deque[i].dependencies.at(0), model[i]);
  }
}

}  // namespace
}  // namespace TVQ
