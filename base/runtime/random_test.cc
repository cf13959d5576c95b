/*
 * Compares ZVT::Random with the pcg32 of the PCG library, then checks seeding, ranges,
 * floating-point output, the global generator and the text conversion. Fixed seeds make the
 * statistical checks repeatable from run to run. The global generator has no fixed values to
 * expect, so its tests compare draws with one another.
 */
#include "base/runtime/random.h"

#include <gtest/gtest.h>
#include <pcg_random.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace {

using ZVT::Random;

// Both sides wrap modulo 2^64, as the seeding arithmetic does at run time.
static_assert(Random::kIncrement * Random::kMultiplier + Random::kIncrement == Random::kSeedOffset);

TEST(Random, MatchesTheReferencePcg32) {
  // The reference generator with stream 52 has the increment 2 x 52 + 1 = 105
  // and seeds the same way.
  for (uint64_t seed :
       {uint64_t{0}, uint64_t{1}, uint64_t{42}, uint64_t{0xDEADBEEFCAFEF00D}, ~uint64_t{0}}) {
    SCOPED_TRACE(seed);
    Random ours(seed);
    pcg32 reference(seed, 52);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ours.nextUInt32(), reference()) << "step " << i;
    // The 64-bit form: low half first.
    for (int i = 0; i < 100; ++i) {
      // Two statements, because the order of two calls within one expression is not fixed.
      const uint64_t low = reference();
      const uint64_t high = reference();
      ASSERT_EQ(ours.nextUInt64(), (high << 32) | low);
    }
  }
}

TEST(Random, SeedZeroGivesTheDocumentedState) {
  Random r(0);
  EXPECT_EQ(r.state(), 0x399D2694695129DEull);
  EXPECT_EQ(r.nextUInt32(), Random::output(0x399D2694695129DEull));
  EXPECT_EQ(r.state(), Random::step(0x399D2694695129DEull));
  // A raw state skips the seed arithmetic, so 12345 is kept as it is.
  Random raw(Random::RawState{12345});
  EXPECT_EQ(raw.state(), 12345u);
}

TEST(Random, RangesHoldTheirBounds) {
  Random r(7);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(r.nextInRange(5, 5), 5);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = r.nextInRange(10, 1);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 10);
    seen.insert(v);
  }
  // All ten values must turn up, both ends included; an even generator would practically never
  // miss one in 2000 draws.
  EXPECT_EQ(seen.size(), 10u);
  struct Case {
    int64_t a, b;
  };
  const Case cases[] = {
      {-3, 3},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1},
      {0, 0xFFFFFFFE},  // the widest one-step range
      {0, 0xFFFFFFFF},  // the narrowest two-step range
      {-(int64_t{1} << 40), int64_t{1} << 40},
      {std::numeric_limits<int64_t>::max() - 10, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), 0},
      {0, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
    // Each starts at the opposite extreme, so the first draw sets both.
    int64_t lowest = std::numeric_limits<int64_t>::max();
    int64_t highest = std::numeric_limits<int64_t>::min();
    for (int i = 0; i < 2000; ++i) {
      const int64_t v = r.nextInRange(c.a, c.b);
      ASSERT_GE(v, std::min(c.a, c.b));
      ASSERT_LE(v, std::max(c.a, c.b));
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    // Asks for two different values, not for the ends themselves, which 2000 draws cannot be
    // expected to hit in the wide ranges.
    EXPECT_LT(lowest, highest);
  }
}

TEST(Random, WholeRangeJoinsTwoOutputs) {
  Random r(99);
  // Starts from the same state as r, so it replays the outputs nextInRange uses; equal states at
  // the end show that exactly two were taken.
  Random copy = r;
  const int64_t v =
      r.nextInRange(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  const uint64_t h = copy.nextUInt32();
  const uint64_t m = copy.nextUInt32();
  EXPECT_EQ(static_cast<uint64_t>(v), (m << 32) | h);
  EXPECT_EQ(r.state(), copy.state());
}

TEST(Random, SmallRangeIsEven) {
  Random r(2024);
  int counts[10] = {};
  constexpr int kDraws = 100000;
  for (int i = 0; i < kDraws; ++i) ++counts[r.nextInRange(0, 9)];
  // 10000 expected per value, give or take 1000; the standard deviation is about 95.
  for (int c : counts) EXPECT_NEAR(c, kDraws / 10, kDraws / 100);
}

TEST(Random, FloatsAndDoubles) {
  Random r(5);
  double floatSum = 0, doubleSum = 0;
  for (int i = 0; i < 20000; ++i) {
    const float f = r.nextFloat();
    const double d = r.nextDouble();
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 1.0f);
    ASSERT_GE(d, 0.0);
    ASSERT_LE(d, 1.0);
    floatSum += f;
    doubleSum += d;
    const float fr = r.nextFloatInRange(3.0f, -2.0f);
    ASSERT_GE(fr, -2.0f);
    ASSERT_LE(fr, 3.0f);
    const double dr = r.nextDoubleInRange(-1e9, 1e-9);
    ASSERT_GE(dr, -1e9);
    ASSERT_LE(dr, 1e-9);
  }
  EXPECT_NEAR(floatSum / 20000, 0.5, 0.02);
  EXPECT_NEAR(doubleSum / 20000, 0.5, 0.02);
  // Exact equality relies on the clamp: e * 1.5 + (1 - e) * 1.5 may be rounded, but lo and hi are
  // both 1.5.
  EXPECT_EQ(r.nextFloatInRange(1.5f, 1.5f), 1.5f);
  EXPECT_EQ(r.nextDoubleInRange(-4.0, -4.0), -4.0);

  // A state whose output is all ones: the float form rounds it to 1.0.
  const uint64_t allOnes = ((uint64_t{1} << 18) - 1) << 41;
  // Bits 41 to 58 are set: shifted by 45 they fill bits 0 to 13, shifted by 27 bits 14 to 31. The
  // top five bits are 0, so nothing is rotated.
  ASSERT_EQ(Random::output(allOnes), 0xFFFFFFFFu);
  Random top(Random::RawState{allOnes});
  EXPECT_EQ(top.nextFloat(), 1.0f);
}

TEST(Random, GlobalGeneratorGivesEveryCallerItsOwnStep) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) {
        drawn[t].push_back(Random::getGlobalUInt64());
        drawn[t].push_back(ZVT::randomSeed64());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& values : drawn) all.insert(values.begin(), values.end());
  // The set drops duplicates, so one repeated value would make it smaller than 2 x 4 x 5000 =
  // 40000.
  EXPECT_EQ(all.size(), size_t{2} * kThreads * kDraws);
  EXPECT_NE(Random::getGlobalUInt32(), Random::getGlobalUInt32());
}

TEST(Random, ReseedAndConstructionDrawFromTheGlobalGenerator) {
  Random a;
  Random b;
  EXPECT_NE(a.state(), b.state());
  const uint64_t before = a.state();
  const uint64_t reseeded = a.reseed();
  EXPECT_EQ(reseeded, a.state());
  EXPECT_NE(reseeded, before);
}

TEST(Random, ReflectionTextConversion) {
  EXPECT_STREQ(Random::getReflectionName(), "Random");
  Random out(1);
  // Baseline for both calls: the empty text must leave this state alone, the other text must
  // replace it.
  const uint64_t kept = out.state();
  EXPECT_FALSE(Random::fromText("", out));
  EXPECT_EQ(out.state(), kept);
  EXPECT_TRUE(Random::fromText("anything", out));
  EXPECT_NE(out.state(), kept);
}

}  // namespace
