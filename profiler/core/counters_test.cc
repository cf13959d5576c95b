/*
 * Checks the counter tree, its limits, the sampled history and the public interface against the
 * live process-wide record. Tests register paths through the MicroProfile calls, then compare
 * tokens, tree links, values and history rows with that record's contents. Counters are never
 * removed, so checks that need exact counts measure from a starting value or use a root of their
 * own. Checks that fill the table, mark the flags as loaded or need an absent history block run in
 * death-test children, which report through stderr and their exit code.
 */
#include "profiler/core/counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "profiler/core/profiler_state.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)
ZVT_DECLARE_FFLAG(MicroProfilerLazyCounterHistoryAllocation)

namespace ZVT::Profiler::Core {
namespace {

CounterState& counters() { return counterState(); }
uint32_t counterCount() { return counters().count.load(); }
// Reads the record in place, with no range check and no profiler mutex. The token must therefore
// be a registered one (-1 would index before the array), and no other thread may be registering
// meanwhile.
const CounterInfo& counterInfo(int32_t token) { return counters().counters[token]; }
// A root no earlier run of the test made (tests may repeat in one process).
std::string freshRoot(const char* stem) {
  // One number sequence serves every stem, so a repeated run gets "treep1" after "treep0" and its
  // elements are new again.
  static int runs = 0;
  return stem + std::to_string(runs++);
}

TEST(ProfilerCounters, SpellingsOfOnePathGiveOneToken) {
  const int32_t token = MicroProfileGetCounterToken("spell/a/b");
  ASSERT_GE(token, 0);
  // Counted after the first registration, so the check also holds on a repeated run, where
  // "spell/a/b" already exists.
  const uint32_t made = counterCount();
  for (const char* path :
       {"spell/a/b", "SPELL\\A\\B", "spell//a//b", "/spell/a/b/", "\\spell/a\\b", "Spell/A/b"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(MicroProfileGetCounterToken(path), token);
    EXPECT_EQ(MicroProfileFindCounterToken(path), token);
  }
  EXPECT_EQ(counterCount(), made) << "no spelling made a counter";
  EXPECT_STREQ(MicroProfileGetCounterPath(token), "spell/a/b");
  EXPECT_EQ(MicroProfileFindCounterToken("spell/a/c"), -1);
  EXPECT_EQ(counterCount(), made) << "a look-up makes nothing";
}

TEST(ProfilerCounters, EmptyPathsNameNoCounter) {
  const uint32_t made = counterCount();
  // A path of separators alone has no element left after the empty ones are skipped, so it counts
  // as empty, as does a null pointer.
  for (const char* path : {"", "/", "//\\/", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(MicroProfileGetCounterToken(path), -1);
    MicroProfileCounterConfig(path, kCounterFormatBytes, 5, kCounterFlagHistory);
  }
  EXPECT_EQ(counterCount(), made);
  // -1 passed on anyway is ignored rather than written through.
  MicroProfileCounterSet(-1, 5);
  MicroProfileCounterAdd(-1, 5);
  EXPECT_EQ(MicroProfileCounterGet(-1), 0);
}

TEST(ProfilerCounters, APathMakesItsTreeAndOnlyItsLastElementIsNamed) {
  const std::string root = freshRoot("treep");
  const uint32_t before = counterCount();
  const int32_t q = MicroProfileGetCounterToken((root + "/q").c_str());
  // Two records, the root and "q". The exact difference needs a root that no earlier run has made.
  EXPECT_EQ(counterCount(), before + 2);
  const int32_t p = MicroProfileFindCounterToken(root.c_str());
  ASSERT_GE(p, 0);
  EXPECT_EQ(counterInfo(p).depth, 0);
  EXPECT_EQ(counterInfo(p).parent, -1);
  EXPECT_EQ(counterInfo(p).flags & kCounterFlagNamed, 0u);
  EXPECT_EQ(counterInfo(q).depth, 1);
  EXPECT_EQ(counterInfo(q).parent, p);
  EXPECT_NE(counterInfo(q).flags & kCounterFlagNamed, 0u);
  EXPECT_EQ(counterInfo(p).firstChild, q);

  // A second child heads the parent's list, the first one follows it.
  const int32_t r = MicroProfileGetCounterToken((root + "/r").c_str());
  EXPECT_EQ(counterInfo(p).firstChild, r);
  EXPECT_EQ(counterInfo(r).nextSibling, q);
  EXPECT_EQ(counterInfo(q).nextSibling, -1);

  // x/size and y/size: two counters, one stored copy of "size".
  const int32_t xs = MicroProfileGetCounterToken("treex/size");
  const int32_t ys = MicroProfileGetCounterToken("treey/size");
  EXPECT_NE(xs, ys);
  // Both sides are const char*, so this compares addresses, not text: the two records must point
  // at the same bytes in the name pool.
  EXPECT_EQ(counterInfo(xs).name, counterInfo(ys).name);
  EXPECT_EQ(counterInfo(xs).nameLength, 4);
}

TEST(ProfilerCounters, ElementsAreCutAt63CharactersAndTheRestIsIgnored) {
  const std::string cut(kCounterNameMaxLength, 'k');
  // The last element has 63 + 4 = 67 characters. It is cut to 63 and the walk stops there, so
  // "ignored" makes no third level.
  const int32_t token = MicroProfileGetCounterToken(("cutroot/" + cut + "kkkk/ignored").c_str());
  EXPECT_EQ(MicroProfileGetCounterPath(token), "cutroot/" + cut);
  EXPECT_EQ(MicroProfileFindCounterToken(("cutroot/" + cut).c_str()), token);
  // Here the element has exactly 63 characters and is not cut, so the walk goes on to "ignored", a
  // child that was never made. Length 63 is the boundary between stopping and continuing.
  EXPECT_EQ(MicroProfileFindCounterToken(("cutroot/" + cut + "/ignored").c_str()), -1);
}

TEST(ProfilerCounters, APathDeeperThan34LevelsGetsTheOverflowCounter) {
  std::string path34;
  // Builds "deep0/deep1/.../deep33"; the last slash is removed below.
  for (uint32_t i = 0; i < kMaxCounterDepth; ++i) path34 += "deep" + std::to_string(i) + "/";
  path34.pop_back();
  const int32_t deepest = MicroProfileGetCounterToken(path34.c_str());
  ASSERT_GE(deepest, 0);
  EXPECT_NE(static_cast<uint32_t>(deepest), kOverflowCounter);
  // Depth counts from 0 at the root, so the 34th level has depth 33.
  EXPECT_EQ(counterInfo(deepest).depth, kMaxCounterDepth - 1);
  EXPECT_EQ(MicroProfileGetCounterPath(deepest), path34) << "34 levels join back into the path";

  const uint32_t made = counterCount();
  const std::string path35 = path34 + "/deep34";
  const int32_t overflow = MicroProfileGetCounterToken(path35.c_str());
  EXPECT_EQ(static_cast<uint32_t>(overflow), kOverflowCounter);
  EXPECT_STREQ(MicroProfileGetCounterPath(overflow), kOverflowCounterName);
  EXPECT_EQ(MicroProfileGetCounterToken((path35 + "/deep35/deep36").c_str()), overflow);
  // The depth is judged before anything is made. The overflow record is usable here although the
  // count has not reached 4,096, so a path that is too deep leaves the count as it was.
  EXPECT_EQ(counterCount(), made) << "an overflowing path makes none of its elements";
  MicroProfileCounterSet(overflow, 9);
  EXPECT_EQ(MicroProfileCounterGet(overflow), 9);
}

TEST(ProfilerCounters, ThePathIsCutToItsBuffer) {
  std::string path;
  // Twenty elements of 60 letters and 19 slashes make 1,219 characters. Each element stays below
  // 63 and the depth below 34, so only the path buffer can shorten the result.
  for (int i = 0; i < 20; ++i) path += std::string(60, static_cast<char>('a' + i)) + "/";
  path.pop_back();
  const int32_t token = MicroProfileGetCounterToken(path.c_str());
  const std::string joined = MicroProfileGetCounterPath(token);
  // 1,024 - 2 = 1,022 characters. Sixteen elements with their slashes take 976, so the cut falls
  // 46 letters into the 17th.
  EXPECT_EQ(joined.size(), kCounterPathBufferBytes - 2);
  EXPECT_EQ(joined, path.substr(0, kCounterPathBufferBytes - 2));
}

TEST(ProfilerCounters, EightThreadsAddingSumExactly) {
  const int32_t sum = MicroProfileGetCounterToken("concurrent/sum");
  // The counter keeps its value between repeated runs, so the sum is measured from here.
  const int64_t start = MicroProfileCounterGet(sum);
  const int32_t last = MicroProfileGetCounterToken("concurrent/last");
  constexpr int kThreads = 8;
  constexpr int kAdds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      for (int i = 0; i < kAdds; ++i) {
        MicroProfileCounterAdd(sum, t + 1);
        MicroProfileCounterSet(last, t);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads add 1 to 8 each round, 36 together, so 100,000 rounds give 3,600,000. A single
  // lost update would show.
  EXPECT_EQ(MicroProfileCounterGet(sum) - start, int64_t{kAdds} * kThreads * (kThreads + 1) / 2);
  // Which thread stores last is not fixed, so any of their values, 0 to 7, is right.
  EXPECT_GE(MicroProfileCounterGet(last), 0);
  EXPECT_LT(MicroProfileCounterGet(last), kThreads);
}

TEST(ProfilerCounters, TheHistoryKeeps128SamplesOfFlaggedCountersWithTheirRange) {
  // Bit 0x40 lies outside the mask of configurable bits and must be dropped. The named bit
  // expected below comes from registering the path, not from this argument.
  MicroProfileCounterConfig("history/graphed", kCounterFormatBytes, 500,
                            kCounterFlagHistory | 0x40);
  const int32_t graphed = MicroProfileFindCounterToken("history/graphed");
  const int32_t plain = MicroProfileGetCounterToken("history/plain");
  EXPECT_EQ(counterInfo(graphed).format, kCounterFormatBytes);
  EXPECT_EQ(counterInfo(graphed).limit, 500);
  EXPECT_EQ(counterInfo(graphed).flags, kCounterFlagHistory | kCounterFlagNamed)
      << "config sets bits 0-1";

  // Earlier sampling in the process may have moved the ring, so rows are worked out from this
  // index instead of from 0.
  const uint32_t first = counters().historyIndex;
  // 130 samples, two more than the ring holds, so it wraps and ends two rows past where it began.
  constexpr int kSamples = kCounterHistorySamples + 2;
  for (int i = 0; i < kSamples; ++i) {
    MicroProfileCounterSet(graphed, (i % 2 == 0 ? 1000 : -1000) + i);
    MicroProfileCounterSet(plain, 77);
    MicroProfileUpdateCounterHistory();
  }
  EXPECT_EQ(counters().historyIndex, (first + kSamples) % kCounterHistorySamples);
  // Loads the published pointer itself, because MicroProfileCounterHistory may allocate the block
  // and so hide that sampling had not.
  const int64_t* history = counters().history.load();
  ASSERT_NE(history, nullptr);
  // The newest 128 samples are in the ring, each in its row; the two
  // oldest were overwritten.
  for (int i = kSamples - static_cast<int>(kCounterHistorySamples); i < kSamples; ++i) {
    const uint32_t row = (first + i) % kCounterHistorySamples;
    EXPECT_EQ(history[size_t{row} * kMaxCounters + graphed], (i % 2 == 0 ? 1000 : -1000) + i)
        << "sample " << i;
    // The counter held 77 at every sample, yet its column keeps the zeros the block was allocated
    // with.
    EXPECT_EQ(history[size_t{row} * kMaxCounters + plain], 0) << "unflagged counters keep none";
  }
  // -999 comes from sample 1, whose row has been overwritten: the range covers every sample taken,
  // not just the 128 still in the ring.
  EXPECT_EQ(counters().minimum[graphed], -1000 + 1);
  // The largest value is from the last even sample, 128: 1000 + 128 = 1128.
  EXPECT_EQ(counters().maximum[graphed], 1000 + kSamples - 2);
  EXPECT_EQ(counters().minimum[plain], INT64_MAX) << "an unsampled counter's range stays empty";
}

TEST(ProfilerCounters, TheMemoryCounterFollowsTheProfilersMemory) {
  const int32_t memory = MicroProfileFindCounterToken(kMemoryUsedCounterPath);
  ASSERT_GE(memory, 0) << "made at initialisation";
  EXPECT_EQ(counterInfo(memory).format, kCounterFormatBytes);
  MicroProfileUpdateCounterHistory();
  // Sampling sets the memory counter again at its end, so it includes a history block allocated
  // during that same call.
  EXPECT_EQ(MicroProfileCounterGet(memory), MicroProfileGetState()->memoryUsed.load());
  EXPECT_GE(MicroProfileCounterGet(memory),
            static_cast<int64_t>(sizeof(MicroProfileState) + sizeof(CounterState)));
}

// The rest run in a child of their own: they fill the table, load the flags
// or watch the history block come to exist.
void runCounterCheck(std::string (*check)()) {
  // The check runs to its end and returns one line for each failure, so a single child reports
  // them all. _Exit then ends the process without running static destructors or exit handlers.
  const std::string failures = check();
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

// Needs a local std::string named failures. It expands to a bare if, so use it as a statement of
// its own and not before an else.
#define COUNTER_CHECK(ok, what) \
  if (!(ok)) failures += std::string(what) + "\n"

std::string checkCountLimit() {
  std::string failures;
  std::vector<int32_t> regular;
  // The first pass makes "fill" and "0", and later ones make one record each, so the count stops
  // exactly at 4,095. Entry i of the vector is the token of "fill/i", which the check of "fill/7"
  // relies on.
  for (int i = 0; counterCount() < kOverflowCounter; ++i)
    regular.push_back(MicroProfileGetCounterToken(("fill/" + std::to_string(i)).c_str()));
  COUNTER_CHECK(counterCount() == 4095, "4,095 regular counters");
  const int32_t overflow = MicroProfileGetCounterToken("late/one");
  COUNTER_CHECK(static_cast<uint32_t>(overflow) == kOverflowCounter, "the 4,096th is the overflow");
  COUNTER_CHECK(counterCount() == kMaxCounters, "the overflow counter is made as the 4,096th");
  COUNTER_CHECK(MicroProfileFindCounterToken("late/one") == -1, "no counter has the name");
  COUNTER_CHECK(counterInfo(overflow).parent == -1, "a root");
  COUNTER_CHECK(std::string(MicroProfileGetCounterPath(overflow)) == kOverflowCounterName,
                "named (OverflowCounter)");
  COUNTER_CHECK(MicroProfileGetCounterToken("later/two") == overflow, "and every later one");
  COUNTER_CHECK(MicroProfileGetCounterToken("fill/7") == regular[7], "existing paths keep theirs");
  COUNTER_CHECK(std::find(regular.begin(), regular.end(), overflow) == regular.end(),
                "no regular counter has the overflow token");
  // Both paths resolve to the overflow record, whose value is still 0 in this process, so 2 + 3
  // gives 5.
  MicroProfileCounterAdd(MicroProfileGetCounterToken("late/one"), 2);
  MicroProfileCounterAdd(MicroProfileGetCounterToken("later/two"), 3);
  COUNTER_CHECK(MicroProfileCounterGet(overflow) == 5, "overflowing callers share one value");
  return failures;
}

std::string checkLazyHistory() {
  std::string failures;
  // The lazy flag counts only once flags are loaded; before that, merely asking for the history
  // would allocate it.
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag lazy(FFlag::MicroProfilerLazyCounterHistoryAllocation, true);
  const uint32_t memoryBefore = MicroProfileGetState()->memoryUsed.load();
  MicroProfileGetCounterToken("lazy/plain");
  MicroProfileUpdateCounterHistory();
  COUNTER_CHECK(MicroProfileCounterHistory() == nullptr, "no block while nothing is graphed");
  MicroProfileCounterConfig("lazy/graphed", 0, 0, kCounterFlagHistory);
  MicroProfileUpdateCounterHistory();
  int64_t* block = MicroProfileCounterHistory();
  COUNTER_CHECK(block != nullptr, "the first graphed sample makes the block");
  // 128 rows of 4,096 values of 8 bytes are 4,194,304 bytes. The exact match also shows that
  // registering the two counters adds nothing, their records and names being in static storage.
  COUNTER_CHECK(MicroProfileGetState()->memoryUsed.load() == memoryBefore + (4u << 20),
                "4 MiB counted in the profiler's memory");
  MicroProfileEnsureCounterHistory();
  COUNTER_CHECK(MicroProfileGetCounterHistoryBuffer() == block, "made once");
  return failures;
}

std::string checkViewMakesHistory() {
  std::string failures;
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag lazy(FFlag::MicroProfilerLazyCounterHistoryAllocation, true);
  COUNTER_CHECK(MicroProfileCounterHistory() == nullptr, "no block before the view shows");
  MicroProfileEnsureCounterHistory();
  COUNTER_CHECK(MicroProfileCounterHistory() != nullptr, "the view's call makes it");
  return failures;
}

// The interface's calls (base/tasks/profiler.h) reach these counters.
std::string checkInterface() {
  std::string failures;
  Flag::setFlagsLoaded();
  const MicroProfileCounterToken token = Profiler::getCounterToken("face/total");
  COUNTER_CHECK(token != 0, "never 0");
  COUNTER_CHECK(Profiler::getCounterToken("face\\total") == token, "the same path, the same token");
  COUNTER_CHECK(Profiler::getCounterToken("") == 0, "an empty path names none");
  COUNTER_CHECK(static_cast<int32_t>(token - 1) == MicroProfileFindCounterToken("face/total"),
                "the record's index + 1");
  Profiler::setCounter(token, 40);
  Profiler::addCounter(token, 2);
  COUNTER_CHECK(Profiler::getCounter(token) == 42, "set and add");
  Profiler::setCounter(0, 1);
  // Neither token belongs to a record: 0 is what an empty path gives, and this one is far beyond
  // the table. The 42 read back next shows that the counter was not touched.
  Profiler::addCounter(~uint64_t{0}, 1);
  int64_t value = 0;
  COUNTER_CHECK(Profiler::readCounterForTest("face/total", &value) && value == 42, "read back");
  COUNTER_CHECK(!Profiler::readCounterForTest("face/never", &value), "a path never made");
  Profiler::getCounterToken("face/another");
  std::vector<std::string> listed;
  for (const auto& [path, v] : Profiler::countersForTest()) {
    // rfind from position 0 is a prefix test; it keeps counters made outside this check out of the
    // comparison.
    if (path.rfind("face/", 0) == 0) listed.push_back(path + "=" + std::to_string(v));
  }
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  COUNTER_CHECK((listed == std::vector<std::string>{"face/another=0", "face/total=42"}),
                "the named counters, sorted, without their nodes");
  COUNTER_CHECK(!Profiler::isProfilerEnabled(), "the on-screen profiler is off");
  MicroProfileSetEnabled(1);
  COUNTER_CHECK(Profiler::isProfilerEnabled(), "and on");
  {
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, true);
    Profiler::setCounter(token, 7);
    Profiler::addCounter(token, 7);
    COUNTER_CHECK(Profiler::getCounter(token) == 0, "the kill switch reads 0");
    COUNTER_CHECK(!Profiler::isProfilerEnabled(), "and shows no profiler");
  }
  // The flag is restored at the end of the scope. Had the set and the add gone through, the value
  // would be 14.
  COUNTER_CHECK(Profiler::getCounter(token) == 42, "and changed nothing");
  MicroProfileSetEnabled(0);
  return failures;
}

TEST(ProfilerCountersDeathTest, The4096thCounterIsTheOverflowCounter) {
  // This style runs the binary afresh for each child instead of only forking, so the child starts
  // without the counters and history block that other tests have made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runCounterCheck(&checkCountLimit), ::testing::ExitedWithCode(0), "^$");
}

TEST(ProfilerCountersDeathTest, LazyHistoryWaitsForTheFirstGraphedSample) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runCounterCheck(&checkLazyHistory), ::testing::ExitedWithCode(0), "^$");
  // Needs a second child, since the first check has already made the block in its own process and
  // a block, once made, stays.
  EXPECT_EXIT(runCounterCheck(&checkViewMakesHistory), ::testing::ExitedWithCode(0), "^$");
}

TEST(ProfilerCountersDeathTest, TheInterfaceSetsAddsAndReadsUnderTheKillSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runCounterCheck(&checkInterface), ::testing::ExitedWithCode(0), "^$");
}

#undef COUNTER_CHECK

}  // namespace
}  // namespace ZVT::Profiler::Core
