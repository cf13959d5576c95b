/*
 * Checks the order and contents of a counter-tree walk on small captures built in memory. Open
 * turns a list of counters into capture bytes, a session and an iterator. Roots optionally
 * replaces the default starting points, and Walk steps the iterator and copies each node into a
 * Visit, so that a whole walk is compared with one expected list. Iterator and session are shared
 * fixture state, so a second Walk continues where the first stopped unless the iterator is reset
 * or its options change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_test_capture.h"
#include "profiler/capture/libkz.h"

namespace LibKZ {
namespace {

struct Visit {
  uint32_t id, depth, startDepth, sibling;
  bool leaf, depthChanged, truncated;
  // The defaulted comparison covers every field, so one EXPECT_EQ on two vectors checks a whole
  // walk; the stream operator below makes a mismatch readable.
  bool operator==(const Visit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Visit& v) {
  return os << "#" << v.id << " d" << v.depth << " s" << v.startDepth << " i" << v.sibling
            << (v.leaf ? " leaf" : "") << (v.depthChanged ? " changed" : "")
            << (v.truncated ? " truncated" : "");
}

class KzCounterIteratorTest : public ::testing::Test {
 protected:
  // Returns void because the fatal ASSERT macros need a function without a result.
  void Open(const std::vector<testcap::Counter>& counters) {
    testcap::Spec spec;
    spec.counters = counters;
    bytes_ = testcap::Build(spec);
    ASSERT_FALSE(bytes_.empty());
    session_ = KzCreateSessionFromBuffer(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    ASSERT_NE(session_, nullptr);
    it_ = KzCounterIteratorCreate(session_);
    ASSERT_NE(it_, nullptr);
  }
  void TearDown() override {
    // The iterator was created on the session, so it goes first; bytes_ is a member and outlasts
    // both.
    KzCounterIteratorDestroy(it_);
    KzDestroySession(session_);
  }
  void Roots(const std::vector<uint32_t>& ids) {
    FbBuilder b;
    // FlatBuffers cannot build a vector inside an open table, so the id vector is finished before
    // StartTable; offset 4 is the table's first field slot.
    const auto vector = b.fbb().CreateVector(ids);
    const flatbuffers::uoffset_t start = b.fbb().StartTable();
    b.fbb().AddOffset(4, vector);
    b.FinishSizePrefixed(b.fbb().EndTable(start));
    void* buffer = KzCounterIteratorGetOptionsBuffer(it_, b.Size());
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, b.Data(), b.Size());
    // Passing false selects the options just copied into the iterator's buffer, so the copy has to
    // come before this call.
    KzCounterIteratorUseDefaultOptions(it_, false);
  }
  std::vector<Visit> Walk() {
    std::vector<Visit> visits;
    // The cap of 1000 turns an endless walk into a failed expectation instead of a hung test.
    while (visits.size() < 1000 && KzCounterIteratorNext(it_)) {
      const KzCounterNode& n = *KzCounterIteratorGetNode(it_);
      visits.push_back({n.counterId, n.depth, n.startDepth, n.siblingIndex, n.isLeaf != 0,
                        n.depthChanged != 0, n.pathTruncated != 0});
    }
    return visits;
  }

  std::vector<uint8_t> bytes_;
  KzSession* session_ = nullptr;
  KzCounterIterator* it_ = nullptr;
};

// Memory {Heap {Used}, Stack}, and a second top-level counter Disk.
const std::vector<testcap::Counter> kTree = {{1, "Memory", 0, 5, 2, 0},
                                             {2, "Heap", 1, 4, 3, 1},
                                             {3, "Used", 2, 0, 0, 2},
                                             {4, "Stack", 1, 0, 0, 1},
                                             {5, "Disk", 0, 0, 0, 0}};

TEST_F(KzCounterIteratorTest, WalksDepthFirstFromEveryTopLevelCounter) {
  // A kTree row holds id, name, parent, next sibling, first child and depth, with 0 for no link:
  // Heap has parent 1, sibling 4 and child 3.
  Open(kTree);
  std::vector<Visit> visits;
  std::vector<std::vector<uint32_t>> paths;
  while (KzCounterIteratorNext(it_)) {
    const KzCounterNode& n = *KzCounterIteratorGetNode(it_);
    EXPECT_TRUE(n.started);
    visits.push_back({n.counterId, n.depth, n.startDepth, n.siblingIndex, n.isLeaf != 0,
                      n.depthChanged != 0, n.pathTruncated != 0});
    uint32_t count = 0;
    const uint32_t* path = KzCounterIteratorGetPath(it_, &count);
    // The count is the fixed 20 slots and not the path's length, so the used part is the first
    // depth + 1 ids.
    EXPECT_EQ(count, 20u);
    paths.emplace_back(path, path + n.depth + 1);
  }
  // Disk has sibling index 0 although it follows Memory: the index starts again for each top-level
  // counter.
  EXPECT_EQ(visits, (std::vector<Visit>{{1, 0, 0, 0, false, true, false},
                                        {2, 1, 0, 0, false, true, false},
                                        {3, 2, 0, 0, true, true, false},
                                        {4, 1, 0, 1, true, true, false},
                                        {5, 0, 0, 0, true, true, false}}));
  EXPECT_EQ(paths[2], (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(paths[3], (std::vector<uint32_t>{1, 4}));
  EXPECT_TRUE(KzCounterIteratorGetNode(it_)->finished);
  EXPECT_FALSE(KzCounterIteratorGetNode(it_)->started);
  EXPECT_FALSE(KzCounterIteratorNext(it_));
  KzCounterIteratorReset(it_);
  EXPECT_EQ(Walk().size(), 5u);
}

TEST_F(KzCounterIteratorTest, StartsFromTheNamedCounters) {
  Open(kTree);
  // 9 has no record and is skipped.
  Roots({9, 2});
  std::vector<Visit> visits;
  ASSERT_TRUE(KzCounterIteratorNext(it_));
  // The path holds ancestor 1 although the walk started at 2 and never visited 1.
  EXPECT_EQ(KzCounterIteratorGetPathId(it_, 0), 1u);
  EXPECT_EQ(KzCounterIteratorGetPathId(it_, 1), 2u);
  // Slots run from 0 to 19, so 20 is the first index out of range and reads as 0.
  EXPECT_EQ(KzCounterIteratorGetPathId(it_, 20), 0u);
  const KzCounterNode& n = *KzCounterIteratorGetNode(it_);
  EXPECT_EQ(n.counterId, 2u);
  EXPECT_EQ(n.depth, 1u);
  EXPECT_EQ(n.startDepth, 1u);
  EXPECT_EQ(n.parentId, 1u);
  // Stack, the sibling of starting counter 2, is left out: a walk stays inside the subtree of its
  // start.
  EXPECT_EQ(Walk(), (std::vector<Visit>{{3, 2, 1, 0, true, true, false}}));
  // Bad options end the walk at once.
  std::memset(KzCounterIteratorGetOptionsBuffer(it_, 8), 0xFF, 8);
  KzCounterIteratorUseDefaultOptions(it_, false);
  EXPECT_FALSE(KzCounterIteratorNext(it_));
  KzCounterIteratorUseDefaultOptions(it_, true);
  EXPECT_EQ(Walk().size(), 5u);
}

TEST_F(KzCounterIteratorTest, DeepChainsTruncateThePathAndLoopsEnd) {
  std::vector<testcap::Counter> chain;
  for (uint32_t i = 1; i <= 25; ++i) {
    chain.push_back(
        {i, "c" + std::to_string(i), i - 1, 0, i < 25 ? i + 1 : 0, static_cast<uint8_t>(i - 1)});
  }
  Open(chain);
  const std::vector<Visit> visits = Walk();
  ASSERT_EQ(visits.size(), 25u);
  // Visit 19 has depth 19 and fills all 20 path slots; visit 20 would need 21.
  EXPECT_FALSE(visits[19].truncated);
  EXPECT_TRUE(visits[20].truncated);
  // The path still holds the first 20 ids after the deeper nodes, so truncation drops the tail and
  // not the top.
  EXPECT_EQ(KzCounterIteratorGetPathId(it_, 19), 20u);
  EXPECT_EQ(KzCounterIteratorGetPathId(it_, 0), 1u);
}

TEST_F(KzCounterIteratorTest, LoopingLinksAreCutOff) {
  // 2 names itself as its first child and 3 as its sibling; 3 names 2.
  Open({{1, "a", 0, 0, 2, 0}, {2, "b", 1, 3, 2, 1}, {3, "c", 1, 2, 0, 1}});
  const std::vector<Visit> visits = Walk();
  // A loose bound: what matters is that the walk ends by itself, far below Walk's own cap, and
  // reports finished.
  EXPECT_LE(visits.size(), 10u);
  EXPECT_TRUE(KzCounterIteratorGetNode(it_)->finished);
}

TEST(KzCounterIterator, NullHandles) {
  EXPECT_EQ(KzCounterIteratorCreate(nullptr), nullptr);
  EXPECT_FALSE(KzCounterIteratorNext(nullptr));
  EXPECT_EQ(KzCounterIteratorGetNode(nullptr), nullptr);
  // Starts at 7 so that the check proves the call writes 0 for a null iterator.
  uint32_t count = 7;
  EXPECT_EQ(KzCounterIteratorGetPath(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(KzCounterIteratorGetPathId(nullptr, 0), 0u);
  KzCounterIteratorDestroy(nullptr);
}

}  // namespace
}  // namespace LibKZ
