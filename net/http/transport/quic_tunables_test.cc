/*
 * Checks the tunables from both sides: values written into the linked records must show up in the
 * getters and formulas, and the defaults must give the expected windows. The records are shared by
 * the whole process, so a test that changes one has to put it back. ScopedIntTunable does that for
 * integers, and the boolean test stores false again itself. A value left behind would break the
 * tests that expect defaults, whatever order they run in.
 */
#include "net/http/transport/quic_tunables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZVT::Quic {
namespace {

// Walks the list comparing names. An unknown name fails the test but still returns a usable
// record, so the caller's reference is valid and the test runs on to its end.
IntTunable& intTunable(const std::string& name) {
  for (IntTunable* tunable = getIntTunables(); tunable != nullptr; tunable = tunable->next) {
    if (name == tunable->name) return *tunable;
  }
  ADD_FAILURE() << "no integer tunable " << name;
  // Static because a reference to it is returned; it is in neither list, so writing to it changes
  // no getter.
  static IntTunable missing{0, false, "", nullptr};
  return missing;
}

// Sets an integer tunable as start-up would, for one test.
class ScopedIntTunable {
 public:
  ScopedIntTunable(const std::string& name, int32_t value)
      : tunable_(intTunable(name)), saved_(tunable_.value) {
    tunable_.value = value;
  }
  ~ScopedIntTunable() { tunable_.value = saved_; }
  // A copy would restore the saved value a second time, possibly over a later change.
  ScopedIntTunable(const ScopedIntTunable&) = delete;
  ScopedIntTunable& operator=(const ScopedIntTunable&) = delete;

 private:
  // Must stay declared before saved_: members are initialised in declaration order, and saved_
  // reads the old value through this reference.
  IntTunable& tunable_;
  int32_t saved_;
};

// Serves both lists; a boolean's value is held as 0 or 1.
struct Row {
  std::string name;
  int32_t value;
  bool flag;
};

TEST(QuicTunables, ListsHoldEveryTunableNewestFirstWithDefaultsAndFlags) {
  const std::vector<Row> ints = {
      {"AckPaceRttFloorMs", 50, false},
      {"AckPaceQueueCapBdpDen", 1, false},
      {"AckPaceQueueCapBdpNum", 4, false},
      {"AckPaceMaxBurstMs", 100, false},
      {"BbrInitialPacingRttMs", 0, true},
      {"MinBbrPipeCwndMultiplier", 4, false},
      {"MinCwndMultiplier", 2, false},
      {"InitCwndLimitMultiplier", 2, false},
      {"InitCwndRecommendedMultiplier", 10, false},
  };
  std::vector<Row> seen;
  for (IntTunable* t = getIntTunables(); t != nullptr; t = t->next) {
    seen.push_back({t->name, t->value, t->flag});
  }
  // Stops the test on a size mismatch, since the loop below indexes both vectors with the same i
  // and could run past the shorter one.
  ASSERT_EQ(seen.size(), ints.size());
  for (size_t i = 0; i < ints.size(); ++i) {
    EXPECT_EQ(seen[i].name, ints[i].name) << i;
    EXPECT_EQ(seen[i].value, ints[i].value) << ints[i].name;
    EXPECT_EQ(seen[i].flag, ints[i].flag) << ints[i].name;
  }

  const std::vector<Row> bools = {
      {"AckPaceEnabled", 0, false},
      {"BbrMaxBwFilterAdvanceOnce", 0, true},
      {"BbrFirstRttPacingReset", 0, true},
  };
  std::vector<Row> seenBools;
  for (BoolTunable* t = getBoolTunables(); t != nullptr; t = t->next) {
    seenBools.push_back({t->name, t->value.load() ? 1 : 0, t->flag});
  }
  ASSERT_EQ(seenBools.size(), bools.size());
  for (size_t i = 0; i < bools.size(); ++i) {
    EXPECT_EQ(seenBools[i].name, bools[i].name) << i;
    EXPECT_EQ(seenBools[i].value, bools[i].value) << bools[i].name;
    EXPECT_EQ(seenBools[i].flag, bools[i].flag) << bools[i].name;
  }
}

TEST(QuicTunables, GettersReadTheRecordsTheListsHold) {
  const ScopedIntTunable burst("AckPaceMaxBurstMs", 250);
  const ScopedIntTunable floor("AckPaceRttFloorMs", 7);
  EXPECT_EQ(getAckPaceMaxBurstMs(), 250);
  EXPECT_EQ(getAckPaceRttFloorMs(), 7);
  {
    // The flagged one reads as unsigned.
    const ScopedIntTunable rtt("BbrInitialPacingRttMs", -1);
    EXPECT_EQ(getBbrInitialPacingRttMs(), 4294967295u);
  }
  // The inner scope has ended, so its destructor has put the default 0 back.
  EXPECT_EQ(getBbrInitialPacingRttMs(), 0u);
}

TEST(QuicTunables, AckPaceEnabledSetterIsSeenThroughItsRecord) {
  // Takes the head directly, which works while AckPaceEnabled is the boolean linked last; the name
  // check on the next line catches a newer one.
  BoolTunable* record = getBoolTunables();
  ASSERT_STREQ(record->name, "AckPaceEnabled");
  setAckPaceEnabled(true);
  EXPECT_TRUE(getAckPaceEnabled());
  EXPECT_TRUE(record->value.load());
  setAckPaceEnabled(false);
  EXPECT_FALSE(getAckPaceEnabled());
  EXPECT_FALSE(record->value.load());
  EXPECT_FALSE(getBbrFirstRttPacingReset());
  EXPECT_FALSE(getBbrMaxBwFilterAdvanceOnce());
}

// RFC 9002: initial window min(10 x size, max(14720, 2 x size)), minimum
// window 2 x size; BBR's minimum pipe window is 4 packets.
TEST(QuicTunables, DefaultsGiveTheRfcWindows) {
  struct Case {
    size_t size;
    uint64_t initial;
    uint64_t minimum;
    uint64_t pipe;
  };
  // The sizes cover each branch of the initial window: tenfold up to 1452, both bounds equal at
  // 1472 (10 x 1472 = 14720), the fixed 14720 at 1500, and twice the size from 9000 up.
  const Case cases[] = {
      {1200, 12000, 2400, 4800},       {1252, 12520, 2504, 5008}, {1452, 14520, 2904, 5808},
      {1472, 14720, 2944, 5888},       {1500, 14720, 3000, 6000}, {9000, 18000, 18000, 36000},
      {65527, 131054, 131054, 262108},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initialCongestionWindow(c.size), c.initial) << c.size;
    EXPECT_EQ(minimumCongestionWindow(c.size), c.minimum) << c.size;
    EXPECT_EQ(minimumBbrPipeWindow(c.size), c.pipe) << c.size;
  }
  EXPECT_EQ(congestionWindowAfterLoss(12000, 1200), 6000u);
  // Half of 3000 is 1500, below the minimum 2 x 1200, so the minimum wins.
  EXPECT_EQ(congestionWindowAfterLoss(3000, 1200), 2400u);
  EXPECT_EQ(bbrInitialPacingRtt(), 1000000u);
}

TEST(QuicTunables, FormulasFollowChangedTunables) {
  {
    const ScopedIntTunable recommended("InitCwndRecommendedMultiplier", 32);
    // 32 x 1200 = 38400 is now above the limit, which is still max(2400, 14720).
    EXPECT_EQ(initialCongestionWindow(1200), 14720u);
    const ScopedIntTunable limit("InitCwndLimitMultiplier", 20);
    // Both changes are in force here: the limit rises to 20 x 1200 = 24000, still under 38400.
    EXPECT_EQ(initialCongestionWindow(1200), 24000u);
  }
  {
    const ScopedIntTunable minimum("MinCwndMultiplier", 4);
    // Half of 6000 is 3000, which the raised minimum 4 x 1200 = 4800 overrides.
    EXPECT_EQ(congestionWindowAfterLoss(6000, 1200), 4800u);
    const ScopedIntTunable pipe("MinBbrPipeCwndMultiplier", 6);
    EXPECT_EQ(minimumBbrPipeWindow(1200), 7200u);
  }
  {
    const ScopedIntTunable rtt("BbrInitialPacingRttMs", 25);
    EXPECT_EQ(bbrInitialPacingRtt(), 25000000u);
  }
  {
    // A negative multiplier is no window rather than a wrapped huge one.
    const ScopedIntTunable minimum("MinCwndMultiplier", -3);
    EXPECT_EQ(minimumCongestionWindow(1200), 0u);
  }
}

}  // namespace
}  // namespace ZVT::Quic
