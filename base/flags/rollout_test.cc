/*
 * Checks the staged rollout rules with gtest, from parsing a text to placing an installation,
 * activating, locking, reporting and expiring. Most tests build a private bank, feed it scripted
 * fractions and a scripted enrolment predicate, and pass times as offsets from one fixed start, so
 * results depend on neither chance nor the clock. They then compare three things: the call's
 * result, the variable's value and the reported states. The last test instead goes through the
 * public functions and the process-wide bank. A few tests change process-wide flags or settings
 * and must put them back.
 */
#include "base/flags/rollout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags/flag_bank.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/date_time.h"

ZVT_DECLARE_FLOG(StagedRolloutParsingWarning)
ZVT_DECLARE_FLOG(RolloutWarning)
ZVT_DECLARE_FFLAG(NeverExpireRolloutsCheckRolloutExpiration)
ZVT_DECLARE_FFLAG(DebugAlwaysApplyRolloutValue)

ZVT_DFINT(RolloutTestPublic, 0)

namespace FLog {
namespace {

using testing::FixedFractions;
using testing::FunctionChooser;
using testing::LogCapture;
using testing::ScopedChannel;

const int64_t T = ZVT::Time::parseDateTime("2024-01-01 00:00:00");
constexpr const char* kStart = "2024-01-01 00:00:00";

// Appends the common start time, so every schedule built here begins at T and offsets such as T +
// 60 are seconds into it.
std::string rollout(const std::string& body) { return body + ";" + kStart; }

// A private bank with one variable of each scope under test.
struct RolloutBank {
  FFlagBank bank;
  FInt::Value dynamic{1, 0, "Dyn", 3};
  FInt::Value other{1, 0, "Other", 5};
  FInt::Value fixed{1, 0, "Fixed", 5};
  // The records carry the addresses of the member variables, so what the bank applies can be read
  // straight from dynamic, other and fixed. The number after each name equals the name's length
  // and has to change with it.
  RolloutBank() {
    const FlagRegistrationRecord records[] = {
        {"Dyn", 3, &dynamic, DF, kStorageFInt, {}},
        {"Other", 5, &other, DF, kStorageFInt, {}},
        {"Fixed", 5, &fixed, F, kStorageFInt, {}},
    };
    const FlagRegistrationRecord* pointers[] = {&records[0], &records[1], &records[2]};
    bank.registerFlagArrays(pointers, 3, nullptr, 0, nullptr, 0);
  }
  // Picks one of the three reported lists by state number: 2 for variant, 1 for control, and any
  // other number for scheduled.
  std::vector<std::string> states(uint32_t which) {
    std::vector<std::string> variant, control, scheduled;
    bank.getRolloutFlags(&variant, &control, &scheduled);
    return which == 2 ? variant : which == 1 ? control : scheduled;
  }
};

TEST(StagedRollout, ParsingTable) {
  struct Case {
    std::string text;
    bool valid;
    size_t stages;
    const char* key;  // null: none
    bool lock;
  };
  // Less obvious rows: equal percentages in successive stages pass while falling ones fail; "TRUE"
  // parses but does not lock; "50abc" and "60min" pass on their leading digits; a target
  // containing ";" fails because reading from the end leaves a field too many. 153722867280912930
  // minutes is 9223372036854775800 seconds, which still fits in int64_t, but adding it to the
  // start time would overflow, so the text is refused.
  const Case cases[] = {
      {rollout("true;Rollout;50;60;Promote"), true, 1, nullptr, false},
      {rollout("v;Rollout;10;10;SteadyState;10;10;Revert"), true, 2, nullptr, false},
      {rollout("v;Rollout;20;10;Rollout;10;10;Revert"), false, 0, nullptr, false},
      {rollout("v;Rollout;50;0;Promote"), false, 0, nullptr, false},
      {rollout("v;Rollout;101;60;Promote"), false, 0, nullptr, false},
      {rollout("v;Rollout;0;60;Promote"), false, 0, nullptr, false},
      {rollout("v;Rollout;-5;60;Promote"), false, 0, nullptr, false},
      {rollout("v;Rollout;50;60;true;Key"), false, 0, nullptr, false},
      {rollout("v;Rollout;50;60;Promote;True;Key"), true, 1, "Key", true},
      {rollout("v;Rollout;50;60;Revert;TRUE;Key"), true, 1, "Key", false},
      {rollout("v;rollout;50;60;Promote"), false, 0, nullptr, false},
      {rollout("v;Rollout;50abc;60min;Promote"), true, 1, nullptr, false},
      {rollout("v;Rollout;50;Promote"), false, 0, nullptr, false},
      {rollout("a;b;Rollout;50;60;Promote"), false, 0, nullptr, false},
      {rollout(";Rollout;50;60;Promote"), true, 1, nullptr, false},
      {rollout("v;Rollout;50;99999999999999999999;Promote"), false, 0, nullptr, false},
      {rollout("v;Rollout;50;153722867280912930;Promote"), false, 0, nullptr, false},
      {"v;Rollout;50;60;Promote;2024-13-01 00:00:00", false, 0, nullptr, false},
      {"v;Rollout;50;60;Promote", false, 0, nullptr, false},
      {kStart, false, 0, nullptr, false},
      {"", false, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<StagedRollout> r = FFlagBank::parseStagedRollout(c.text);
    // An ASSERT, because the checks below dereference r; a mismatch ends the whole test here.
    ASSERT_EQ(r.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(r->stages.size(), c.stages);
    EXPECT_EQ(r->startTime, T);
    EXPECT_EQ(r->hasKey, c.key != nullptr);
    EXPECT_EQ(r->hasLock, c.key != nullptr);
    // Comparing a std::string with a null pointer is undefined, so rows without a key skip this
    // check.
    if (c.key) {
      EXPECT_EQ(r->key, c.key);
    }
    EXPECT_EQ(r->lock, c.lock);
  }
  const StagedRollout two =
      *FFlagBank::parseStagedRollout(rollout("target;Rollout;10;10;SteadyState;10;30;Revert"));
  EXPECT_EQ(two.targetValue, "target");
  EXPECT_EQ(two.action, RolloutAction::Revert);
  EXPECT_EQ(two.stages[0].kind, RolloutStageKind::Rollout);
  EXPECT_EQ(two.stages[0].duration, 600);
  EXPECT_EQ(two.stages[1].kind, RolloutStageKind::SteadyState);
  // Stages run back to back: the first lasts 10 minutes, so the second starts at T + 600, and its
  // 30 minutes end at T + 2400.
  EXPECT_EQ(two.stages[1].start, T + 600);
  EXPECT_EQ(two.endTime(), T + 600 + 1800);
}

TEST(StagedRollout, StageDrawPlacesTheInstallation) {
  struct Case {
    double draw;
    bool placed;
  };
  // One 50% stage: p = draw x 100 must stay below the percent.
  for (const Case& c : {Case{0.49, true}, Case{0.50, false}, Case{0.0, true}, Case{1.0, false}}) {
    SCOPED_TRACE(c.draw);
    RolloutBank b;
    // The second fraction, 0.0, puts activation at the very start of the stage. One minute in,
    // only the first draw decides: 0.49 gives 49, below 50, while 0.50 gives 50 and misses.
    FixedFractions fractions({c.draw, 0.0});
    FunctionChooser yes([](const std::string&) { return true; });
    EXPECT_EQ(b.bank.applyStagedRollout("Dyn", rollout("9;Rollout;50;60;Promote"), T + 60,
                                        fractions, yes, DF),
              c.placed);
    EXPECT_EQ(b.dynamic.get(), c.placed ? 9 : 1);
    EXPECT_EQ(b.states(2).size(), c.placed ? 1u : 0u);
    // An installation outside the stage is turned away before the predicate is consulted, so it is
    // neither variant nor control.
    EXPECT_EQ(yes.asked.size(), c.placed ? 1u : 0u);
  }
}

TEST(StagedRollout, ActivationTimeEnrolmentAndEndOfSchedule) {
  // A 100% stage over 60 minutes; the timing draw 0.5 activates at +30 min.
  struct Case {
    const char* action;
    int64_t at;
    bool enrolled;
    bool result;
    int32_t value;
    const char* state;  // "variant", "control", "scheduled" or ""
  };
  // Activation falls at +1800 s and the end at +3600 s. Hence +1000 is scheduled, and +2000 is
  // variant or control depending on enrolment. At +4000 the state is gone: Promote gives 9 even to
  // an installation that is not enrolled, and Revert gives 1 even to an enrolled one.
  const Case cases[] = {
      {"Promote", -10, true, false, 1, ""},        {"Promote", 1000, true, false, 1, "scheduled"},
      {"Promote", 2000, true, true, 9, "variant"}, {"Promote", 2000, false, false, 1, "control"},
      {"Promote", 4000, false, true, 9, ""},       {"Revert", 4000, true, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.action << " at +" << c.at << (c.enrolled ? " enrolled" : ""));
    // Each case needs a new bank, since a bank keeps the draws and state it already has for a
    // flag.
    RolloutBank b;
    FixedFractions fractions({0.1, 0.5});
    FunctionChooser chooser([&](const std::string&) { return c.enrolled; });
    EXPECT_EQ(b.bank.applyStagedRollout("Dyn", rollout(std::string("9;Rollout;100;60;") + c.action),
                                        T + c.at, fractions, chooser, DF),
              c.result);
    EXPECT_EQ(b.dynamic.get(), c.value);
    const std::string state = c.state;
    EXPECT_EQ(b.states(2), state == "variant" ? std::vector<std::string>{"DFIntDyn"}
                                              : std::vector<std::string>{});
    EXPECT_EQ(b.states(1), state == "control" ? std::vector<std::string>{"DFIntDyn"}
                                              : std::vector<std::string>{});
    EXPECT_EQ(b.states(0), state == "scheduled" ? std::vector<std::string>{"DFIntDyn"}
                                                : std::vector<std::string>{});
    if (!state.empty()) {
      EXPECT_GT(b.bank.getRolloutFlagsTimestamp(), 0);
    }
  }
  // The debug flag treats the rollout as active and everyone as enrolled.
  RolloutBank b;
  FixedFractions fractions({0.1, 0.5});
  FunctionChooser no([](const std::string&) { return false; });
  // Without this flag, T + 1000 would be too early for the activation at T + 1800, and the
  // predicate would refuse anyway. The flag is process-wide, so it is reset right after the call;
  // EXPECT rather than ASSERT lets a failure still reach the reset.
  FFlag::DebugAlwaysApplyRolloutValue.word = 1;
  EXPECT_TRUE(b.bank.applyStagedRollout("Dyn", rollout("9;Rollout;100;60;Revert"), T + 1000,
                                        fractions, no, DF));
  FFlag::DebugAlwaysApplyRolloutValue.word = 0;
  EXPECT_EQ(b.dynamic.get(), 9);
  EXPECT_EQ(b.states(2), (std::vector<std::string>{"DFIntDyn"}));
}

TEST(StagedRollout, OneRolloutKeyGivesEveryFlagTheSameDraws) {
  RolloutBank b;
  // A second draw for the shared key would yield 0.9, or 90, outside the 50% stage, and Other
  // would stay at 1. The predicate, unlike the draws, is asked again for each flag, and with the
  // key instead of the flag's name.
  FixedFractions fractions({0.2, 0.0, 0.9, 0.9});
  FunctionChooser yes([](const std::string&) { return true; });
  const std::string text = rollout("9;Rollout;50;60;Promote;false;SharedKey");
  EXPECT_TRUE(b.bank.applyStagedRollout("Dyn", text, T + 60, fractions, yes, DF));
  EXPECT_TRUE(b.bank.applyStagedRollout("Other", text, T + 60, fractions, yes, DF));
  EXPECT_EQ(fractions.calls(), 2) << "drawn once for the key, kept for the process";
  EXPECT_EQ(yes.asked, (std::vector<std::string>{"SharedKey", "SharedKey"}));
  EXPECT_EQ(b.other.get(), 9);
}

TEST(StagedRollout, LockScopeGateAndReports) {
  ScopedChannel parse(FLog::StagedRolloutParsingWarning, 6, 3);
  ScopedChannel warn(FLog::RolloutWarning, 6, 3);
  FunctionChooser yes([](const std::string&) { return true; });
  const std::string locked = rollout("9;SteadyState;100;60;Promote;true;K");
  {
    RolloutBank b;
    FixedFractions fractions({0.0});
    // A scope-restricted pass only locks the flag.
    EXPECT_FALSE(b.bank.applyStagedRollout("Dyn", locked, T + 60, fractions, yes, DF));
    EXPECT_EQ(b.dynamic.get(), 1);
    // This text has no lock field, so the refusal comes from the lock the previous call left on
    // the flag, even though the mask is now AllScopes.
    b.bank.applyStagedRollout("Dyn", rollout("7;SteadyState;100;60;Promote"), T + 60, fractions,
                              yes, AllScopes);
    EXPECT_EQ(b.dynamic.get(), 1) << "a locked flag takes no rollout value through its own scope";
  }
  {
    RolloutBank b;
    FixedFractions fractions({0.0});
    // With AllScopes the same locked text does deliver its value, and leaves the flag locked
    // afterwards.
    EXPECT_TRUE(b.bank.applyStagedRollout("Dyn", locked, T + 60, fractions, yes, AllScopes));
    EXPECT_EQ(b.dynamic.get(), 9);
    b.bank.setValue("Dyn_Staged", rollout("5;SteadyState;100;60;Promote"), DF, 0, false);
    // setValue still returns true here although the variable keeps 9, so its result does not show
    // that a locked flag changed.
    EXPECT_TRUE(b.bank.setValue("Dyn", "3", DF, 0, false));
    EXPECT_EQ(b.dynamic.get(), 9) << "locked after the pass";
  }
  {
    RolloutBank b;
    FixedFractions fractions({0.0});
    LogCapture log;
    // Fixed is registered under F, so a pass for DF warns and leaves its value alone.
    EXPECT_FALSE(b.bank.applyStagedRollout("Fixed", rollout("9;SteadyState;100;60;Promote"), T + 60,
                                           fractions, yes, DF));
    EXPECT_TRUE(
        log.contains("[FLog::RolloutWarning] setRolloutValue called on flag Fixed with type 1"));
    EXPECT_FALSE(b.bank.applyStagedRollout("Dyn", "9;Bogus", T + 60, fractions, yes, DF));
    EXPECT_TRUE(
        log.contains("[FLog::StagedRolloutParsingWarning] Failed to parse staged rollout flag Dyn "
                     "with value 9;Bogus"));
    EXPECT_EQ(b.fixed.get(), 1);
    EXPECT_EQ(b.dynamic.get(), 1);
  }
}

TEST(StagedRollout, ReportersSubscribeToUnregisteredFlags) {
  RolloutBank b;
  FixedFractions fractions({0.0});
  FunctionChooser yes([](const std::string&) { return true; });
  EXPECT_FALSE(b.bank.applyStagedRollout("Ghost", rollout("on;SteadyState;100;60;Promote"), T + 60,
                                         fractions, yes, DF))
      << "an unknown flag gets a placeholder, which does not count as set";
  EXPECT_TRUE(b.states(2).empty()) << "not reported without a subscriber";
  const uint32_t first = b.bank.newRolloutReporterId();
  const uint32_t second = b.bank.newRolloutReporterId();
  EXPECT_NE(first, second);
  // The state was recorded before anyone subscribed; subscribing makes it visible without another
  // pass. Ghost is listed by its bare name, whereas a registered flag such as Dyn carries its
  // DFInt prefix.
  b.bank.addRolloutReporter(first, "Ghost", AllScopes, kTypeNone);
  b.bank.addRolloutReporter(second, "Ghost", AllScopes, kTypeNone);
  EXPECT_EQ(b.states(2), (std::vector<std::string>{"Ghost"}));
  b.bank.removeRolloutReporter(first);
  EXPECT_EQ(b.states(2), (std::vector<std::string>{"Ghost"})) << "still one subscriber";
  b.bank.removeRolloutReporter(second);
  EXPECT_TRUE(b.states(2).empty());
}

TEST(StagedRollout, PassesAndExpiry) {
  RolloutBank b;
  FunctionChooser no([](const std::string&) { return false; });
  FixedFractions fractions({0.0});
  b.bank.setValue("Dyn_Staged", rollout("9;SteadyState;100;60;Promote"), DF, 0, false);
  // This text sits in scope F, so the DF pass below skips it and only Dyn shows up as control.
  b.bank.setValue("Fixed_Staged", rollout("9;SteadyState;100;60;Promote"), F, 0, false);
  // Not enrolled: no value changes, but the state does.
  EXPECT_FALSE(b.bank.applyStagedRollouts(T + 60, fractions, no, DF, false));
  EXPECT_EQ(b.states(1), (std::vector<std::string>{"DFIntDyn"}));
  b.bank.clearRollouts(F);
  // Dyn is already in the control group and stays there, so even with reportChange set there is
  // nothing to count.
  EXPECT_FALSE(b.bank.applyStagedRollouts(T + 120, fractions, no, DF, true));
  b.bank.setValue("Other_Staged", rollout("9;SteadyState;100;60;Promote"), DF, 0, false);
  EXPECT_TRUE(b.bank.applyStagedRollouts(T + 120, fractions, no, DF, true))
      << "a new reported state counts as a change";

  // Both schedules end at T + 3600. At T + 7200 they are overdue, yet this process-wide flag holds
  // their states until it is reset below.
  FFlag::NeverExpireRolloutsCheckRolloutExpiration.word = 1;
  EXPECT_FALSE(b.bank.expireRollouts(T + 7200));
  FFlag::NeverExpireRolloutsCheckRolloutExpiration.word = 0;
  EXPECT_FALSE(b.bank.expireRollouts(T + 600)) << "nothing has ended yet";
  EXPECT_TRUE(b.bank.expireRollouts(T + 7200));
  EXPECT_TRUE(b.states(1).empty());

  b.bank.clearRollouts(DF);
  FixedFractions more({0.0});
  // T + 60 lies inside the old schedules, so the false result comes from the cleared texts and not
  // from their having ended.
  EXPECT_FALSE(b.bank.applyStagedRollouts(T + 60, more, no, DF, true)) << "no rollout texts left";
}

TEST(StagedRollout, PublicPassUsesTheProcessBank) {
  ZVT::runDynamicInitializers();
  // The public pass draws at random, so the stage is a 100% SteadyState: any first draw below 1
  // falls in it, and activation is not spread over the hour as it would be in a Rollout stage.
  ASSERT_TRUE(
      setValue("RolloutTestPublic_Staged", rollout("6;SteadyState;100;60;Promote"), DF, 0, false));
  FunctionChooser yes([](const std::string&) { return true; });
  // Must precede the pass: with the time at 0 the functions use the present, long after this
  // schedule's end, and no state would be reported.
  setRolloutTime(T + 60);
  EXPECT_TRUE(applyStagedRollouts(yes));
  EXPECT_EQ(DFInt::RolloutTestPublic.get(), 6);
  EXPECT_TRUE(hasRolloutFlags());
  setRolloutTime(T + 7200);
  EXPECT_TRUE(expireRollouts());
  EXPECT_FALSE(hasRolloutFlags());
  // The rollout time, the text and the value belong to the whole process, so they are overwritten
  // here to keep them from affecting later tests.
  setRolloutTime(0);
  setValue("RolloutTestPublic_Staged", "", DF, 0, false);
  setValue("RolloutTestPublic", "0", DF, 0, false);
}

}  // namespace
}  // namespace FLog
