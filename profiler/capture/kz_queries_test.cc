/*
 * Checks name and path matching at two levels: the pattern matcher alone over fixed names, and the
 * exported search functions over a small capture built in memory. The fixture builds that capture,
 * opens a session on its bytes and destroys the session after each test. Expected ids are compared
 * in order and with duplicates, because results are grouped by alternative and an id may appear
 * under several. A separate capture whose counters form a parent loop checks that a path search
 * still ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiler/capture/kz_name_pattern.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_test_capture.h"
#include "profiler/capture/libkz.h"

namespace LibKZ {
namespace {

using testcap::Counter;
using testcap::Named;

// One call of the matcher: a pattern without '|', a name, and the expected answer.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool matchCase;
  bool matches;
};

TEST(KzNamePattern, MatchesOneAlternative) {
  const MatchCase cases[] = {
      {"Frame*", "FrameUpdate", true, true},
      {"Frame*", "frameupdate", true, false},
      {"frame*", "frameupdate", false, true},
      {"A?C", "ABC", true, true},
      {"A#C", "ABC", true, true},
      {"A?C", "A1C", true, true},
      {"A#C", "A1C", true, true},
      {"A?C", "AC", true, false},
      {"A#C", "AC", true, false},
      {"*", "x", true, true},
      {"", "", true, true},
      {"", "x", true, false},
      {"Frame", "FrameUpdate", true, false},
      {"Update", "FrameUpdate", true, false},
      {"*Update", "FrameUpdate", true, true},
      {"*a*b", "xaxxab", true, true},
      {"*ab", "aab", true, true},
      {"a**", "a", true, true},
      {"*x", "abc", true, false},
      // A '*' in the name meets the pattern's '*' as a literal first, and a
      // star met so is not remembered for backtracking.
      {"a*c", "a*c", true, true},
      {"a*", "a*zz", true, false},
      {"a*", "abzz", true, true},
  };
  // The matcher takes a begin and an end pointer, so the string supplies the pattern's length; for
  // "" both pointers are equal.
  for (const MatchCase& c : cases) {
    const std::string pattern = c.pattern;
    EXPECT_EQ(
        PatternMatcher::Match(c.name, pattern.data(), pattern.data() + pattern.size(), c.matchCase),
        c.matches)
        << c.pattern << " / " << c.name << " case " << c.matchCase;
  }
  // A missing name fails even "*", which is how unnamed records stay out of results.
  EXPECT_FALSE(PatternMatcher::Match(nullptr, "*", "*" + 1, true));
}

// Ids are the index plus 10, so a search that returned indexes instead of ids would fail the
// tests.
class VectorSource : public PatternMatcher::Source {
 public:
  explicit VectorSource(std::vector<const char*> names) : names_(std::move(names)) {}
  PatternMatcher::Entry Get(uint32_t index) override { return {names_[index], index + 10}; }
  uint32_t Count() const { return static_cast<uint32_t>(names_.size()); }

 private:
  std::vector<const char*> names_;
};

// The ids are 10 Render, 11 Physics, 12 without a name, 13 RenderUI and 14 physics.
TEST(KzNamePattern, AlternativesListInOrderOncePerAlternative) {
  VectorSource source({"Render", "Physics", nullptr, "RenderUI", "physics"});
  // Physics comes first although its id is higher, because the first alternative is searched over
  // the whole source before the second.
  EXPECT_EQ(PatternMatcher::FindMatchingIds(source, source.Count(), "Physics|Render*", true, 0),
            (std::vector<uint32_t>{11, 10, 13}));
  // Physics fits both alternatives and is listed twice; "physics" fits only "*ics" when case
  // counts.
  EXPECT_EQ(PatternMatcher::FindMatchingIds(source, source.Count(), "Phys*|*ics", true, 0),
            (std::vector<uint32_t>{11, 11, 14}));
  EXPECT_EQ(PatternMatcher::FindMatchingIds(source, source.Count(), "PHYSICS", false, 0),
            (std::vector<uint32_t>{11, 14}));
  // Id 12 is missing because it has no name.
  EXPECT_EQ(PatternMatcher::FindMatchingIds(source, source.Count(), "*", true, 0),
            (std::vector<uint32_t>{10, 11, 13, 14}));
  EXPECT_EQ(PatternMatcher::FindMatchingIds(source, source.Count(), "*", true, 2),
            (std::vector<uint32_t>{10, 11}));
  EXPECT_TRUE(PatternMatcher::FindMatchingIds(source, source.Count(), "", true, 0).empty());
  // 4095 characters are searched, 4096 match nothing.
  const std::string longest = std::string(4094, '*') + "s";
  // The run of stars acts like one, so the pattern asks for names ending in "s".
  EXPECT_EQ(PatternMatcher::FindMatchingIds(source, source.Count(), longest.c_str(), true, 0),
            (std::vector<uint32_t>{11, 14}));
  const std::string tooLong = std::string(4095, '*') + "s";
  EXPECT_TRUE(
      PatternMatcher::FindMatchingIds(source, source.Count(), tooLong.c_str(), true, 0).empty());
}

// Groups, timers, threads and the counter tree Memory {Heap {Used}, Stack}.
testcap::Spec QuerySpec() {
  // Names are near misses on purpose: "Phys1cs" needs the one-character wildcard, "AC" lacks the
  // character that "A?C" asks for, and timers 1 and 4 differ only in case. Memory and Heap have
  // children while Used and Stack have none, which the '$' cases depend on.
  testcap::Spec spec;
  spec.groups = {{1, "Render"}, {2, "Physics"}, {3, "FrameA"}, {4, "Audio"}, {5, "FrameB"}};
  spec.timers = {{1, "FrameUpdate", 3}, {2, "Physics", 2}, {3, "Phys1cs", 2}, {4, "frameupdate", 1},
                 {5, "RenderScene", 1}, {6, "ABC", 4},     {7, "A1C", 4},     {8, "AC", 4}};
  spec.threads = {{7, "Main"}, {9, "Worker#1"}, {12, "GPU"}};
  spec.gpuThreadId = 12;
  spec.counters = {{1, "Memory", 0, 0, 2, 0},
                   {2, "Heap", 1, 4, 3, 1},
                   {3, "Used", 2, 0, 0, 2},
                   {4, "Stack", 1, 0, 0, 1}};
  return spec;
}

class KzQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = testcap::Build(QuerySpec());
    ASSERT_FALSE(bytes_.empty());
    session_ = KzCreateSessionFromBuffer(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    ASSERT_NE(session_, nullptr);
  }
  // GoogleTest runs this even after a fatal failure in SetUp; session_ is then still null, which
  // KzDestroySession accepts.
  void TearDown() override { KzDestroySession(session_); }

  // Releases the array it reads, so an array may be passed only once. A null array becomes a
  // marker value that no expected list contains, which keeps it apart from an empty result.
  static std::vector<uint32_t> Ids(KzArray* array) {
    std::vector<uint32_t> ids;
    if (array == nullptr) return {0xDEAD};
    for (uint32_t i = 0; i < KzGetArrayCount(array); ++i) {
      ids.push_back(KzGetArrayValue(nullptr, array, i));
    }
    KzReleaseArray(array);
    return ids;
  }

  std::vector<uint8_t> bytes_;
  KzSession* session_ = nullptr;
};

TEST_F(KzQueriesTest, NamePatternsOverACapture) {
  enum Kind { kGroups, kTimers, kThreads, kByGroupName };
  struct Case {
    Kind kind;
    const char* pattern;
    bool matchCase;
    std::vector<uint32_t> ids;
  };
  // With case ignored, "Frame*|Phys?cs" gives 1, 4, 2, 3: both frame timers under the first
  // alternative, then the two physics timers. By group name, "frame?|audio" gives timer 1 of
  // FrameA, then timers 6 to 8 of Audio; FrameB has no timers.
  const Case cases[] = {
      {kTimers, "Frame*|Phys?cs", true, {1, 2, 3}},
      {kTimers, "Frame*|Phys?cs", false, {1, 4, 2, 3}},
      {kTimers, "A#C", true, {6, 7}},
      {kTimers, "A?C|AC", true, {6, 7, 8}},
      {kTimers, "frameupdate", true, {4}},
      {kTimers, "FRAMEUPDATE", false, {1, 4}},
      {kTimers, "Phys*|*ics", true, {2, 3, 2}},
      {kTimers, "", true, {}},
      {kTimers, "Nothing", true, {}},
      {kGroups, "Frame#", true, {3, 5}},
      {kGroups, "*", true, {1, 2, 3, 4, 5}},
      {kGroups, "physics|render", false, {2, 1}},
      {kThreads, "Worker#?", true, {9}},
      {kThreads, "gpu", false, {12}},
      {kThreads, "gpu", true, {}},
      {kByGroupName, "Render", true, {4, 5}},
      {kByGroupName, "frame?|audio", false, {1, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    KzArray* array = nullptr;
    switch (c.kind) {
      case kGroups:
        array = KzFindGroupIds(session_, c.pattern, c.matchCase);
        break;
      case kTimers:
        array = KzFindTimerIds(session_, c.pattern, c.matchCase);
        break;
      case kThreads:
        array = KzFindThreadIds(session_, c.pattern, c.matchCase);
        break;
      case kByGroupName:
        array = KzGetTimerIdsByGroupNames(session_, c.pattern, c.matchCase);
        break;
    }
    EXPECT_EQ(Ids(array), c.ids) << c.kind << " " << c.pattern << " case " << c.matchCase;
  }
  // FrameA (3) comes before FrameB (5), and the single-id form returns the first hit.
  EXPECT_EQ(KzFindGroupId(session_, "Frame*", true), 3u);
  EXPECT_EQ(KzFindTimerId(session_, "Phys?cs", true), 2u);
  EXPECT_EQ(KzFindThreadId(session_, "Main", true), 7u);
  EXPECT_EQ(KzFindTimerId(session_, "Nothing", true), 0u);
  EXPECT_EQ(Ids(KzGetTimerIdsByGroup(session_, 2)), (std::vector<uint32_t>{2, 3}));
  // No timer belongs to group 9, so the result is an empty array, not null.
  EXPECT_EQ(Ids(KzGetTimerIdsByGroup(session_, 9)), (std::vector<uint32_t>{}));
}

// Bad arguments give 0 from the functions that return one id and null from those that return an
// array.
TEST_F(KzQueriesTest, NullSessionOrPatternFindsNothing) {
  EXPECT_EQ(KzFindTimerId(nullptr, "*", true), 0u);
  EXPECT_EQ(KzFindTimerIds(nullptr, "*", true), nullptr);
  EXPECT_EQ(KzFindGroupIds(session_, nullptr, true), nullptr);
  EXPECT_EQ(KzFindCounterIds(session_, nullptr, true), nullptr);
  EXPECT_EQ(KzFindCounterId(nullptr, "*", true), 0u);
  EXPECT_EQ(KzGetTimerIdsByGroup(nullptr, 1), nullptr);
  EXPECT_EQ(KzGetTimerIdsByGroupNames(session_, nullptr, true), nullptr);
}

TEST_F(KzQueriesTest, CounterPaths) {
  struct Case {
    const char* pattern;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {"Used", {3}},
      {"/Used", {}},
      {"Heap/Used", {}},
      {"Memory/Heap/Used", {3}},
      {"**/Used", {3}},
      {"Memory/*", {2, 4}},
      {"Memory/**", {2, 3, 4}},
      {"Memory/**$", {3, 4}},
      {"**", {1, 2, 3, 4}},
      {"/*", {1}},
      {"\\Memory\\Heap", {2}},
      {"Memory//Heap", {2}},
      {"Memory/$", {4}},
      {"$", {3, 4}},
      {"/", {}},
      {"", {}},
      {"MEMORY/heap", {}},
      {"Used|Stack|Used", {3, 4, 3}},
      {"*/*/*", {3}},
      {"/Memory/**/Used", {3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(KzFindCounterIds(session_, c.pattern, true)), c.ids) << c.pattern;
  }
  // The same path finds nothing in the table above, where case counts.
  EXPECT_EQ(Ids(KzFindCounterIds(session_, "MEMORY/heap", false)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(KzFindCounterId(session_, "Memory/*", true), 2u);
}

TEST(KzQueries, CounterParentLoopEndsTheClimb) {
  testcap::Spec spec;
  // 1 and 2 name each other as parent; 3 hangs below 2.
  spec.counters = {{1, "A", 2, 0, 2, 0}, {2, "B", 1, 0, 3, 1}, {3, "C", 2, 0, 0, 2}};
  const std::vector<uint8_t> bytes = testcap::Build(spec);
  KzSession* session = KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(session, nullptr);
  // No ancestor is called Z. The climb from C visits B, A and B again, then stops because the
  // capture has three counters.
  KzArray* none = KzFindCounterIds(session, "Z/**/C", true);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(KzGetArrayCount(none), 0u);
  KzReleaseArray(none);
  KzArray* some = KzFindCounterIds(session, "A/**/C", true);
  ASSERT_NE(some, nullptr);
  // A is found above C, but A has a parent, so the rooted path fails.
  EXPECT_EQ(KzGetArrayCount(some), 0u);
  KzReleaseArray(some);
  KzDestroySession(session);
}

}  // namespace
}  // namespace LibKZ
