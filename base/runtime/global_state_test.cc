/*
 * Exercises GlobalState on the real process-wide state, so values set by one test stay visible to
 * the next. The tests cope with this by setting what they check, by comparing against a count read
 * beforehand, or, for the start-up defaults, by skipping when the state is already in use. Tables
 * of inputs and expected results cover the channel, server kind and variant rules. The crash test
 * changes flags directly and puts them back.
 */
#include "base/runtime/global_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <set>
#include <string>

#include "base/flags/flags_test_util.h"
#include "base/runtime/date_time.h"
#include "base/runtime/service_urls.h"

// These flags are defined in global_state.cc; the declarations let the crash test write to them.
ZVT_DECLARE_DFFLAG(DebugCrashOnShutdown2)
ZVT_DECLARE_DFINT(DebugCrashOnShutdownProbability2)
ZVT_DECLARE_DFINT(DebugCrashOnShutdownProbabilityDenominator)

namespace ZVT {
namespace {

// Runs first in this program (and alone under ctest): nothing set yet.
TEST(GlobalStateTest, StateBeforeStartUp) {
  // The base URL serves as the sign that start-up has happened. It does not reveal other settings
  // changed earlier, such as the channel.
  if (!GlobalState::getBaseUrl().empty()) GTEST_SKIP() << "state already set by another test";
  EXPECT_EQ(GlobalState::getChannel(), "production");
  EXPECT_EQ(GlobalState::getChannelAsSet(), "");
  EXPECT_EQ(GlobalState::getBaseDomain(), "");
  // Service addresses are built on the base domain, so they stay empty until one is set.
  EXPECT_EQ(ServiceUrls::apis(), "");
  EXPECT_EQ(ServiceUrls::buildHost("www"), "");
  EXPECT_EQ(GlobalState::getServerKindText(), "Unknown");
  EXPECT_EQ(GlobalState::getGameServerType(), "None");
  EXPECT_EQ(GlobalState::getGameServerType2(), "None");
  EXPECT_EQ(GlobalState::getFreeTextA(), "");
  EXPECT_EQ(GlobalState::getBooleanText(), "False");
  EXPECT_EQ(GlobalState::getFreeTextB(), "None");
  EXPECT_EQ(GlobalState::getFreeTextC(), "None");
  EXPECT_EQ(GlobalState::getIntegerSetting(), 0);
  EXPECT_FALSE(GlobalState::getProcessFlag());
  EXPECT_FALSE(GlobalState::getProcessFlagUnlocked());
  // Holds without a call to clearSlotBlock, because the block is initialised with -1.
  EXPECT_EQ(GlobalState::slotBlock().integer16, -1);
  EXPECT_EQ(GlobalState::getTextSlot(GlobalState::TextSlot::kLongText4)[0], '\0');
}

TEST(GlobalStateTest, ChannelIsTrimmedLowerCasedAndLogged) {
  FLog::testing::LogCapture capture;
  // The last row shows that bytes of 0x80 and above are neither trimmed nor lower-cased: the
  // trailing 0xA0 stays and so does 0xC3 0x89, a capital letter in UTF-8.
  struct Case {
    std::string in;
    std::string stored;
    std::string effective;
  } cases[] = {
      {" Beta ", "beta", "beta"},
      {"", "", "production"},
      {"PRODUCTION", "production", "production"},
      {"\t\n\v\f\r ", "", "production"},
      {"  Zq\xc3\x89 Two\xa0", "zq\xc3\x89 two\xa0", "zq\xc3\x89 two\xa0"},
  };
  for (const Case& c : cases) {
    // Emptied each round, since several rows log the same text and an older line would satisfy the
    // check.
    capture.clear();
    GlobalState::setChannel(c.in);
    EXPECT_EQ(GlobalState::getChannelAsSet(), c.stored);
    EXPECT_EQ(GlobalState::getChannel(), c.effective);
    // "production" set as such is not blank: the settings URL keeps its bucket.
    EXPECT_EQ(GlobalState::isChannelBlank(), c.stored.empty()) << c.in;
    EXPECT_TRUE(capture.contains("[FLog::Output] ZorvatChannel has been set to " + c.effective))
        << c.in;
  }
  {
    // Below Warning the channel stays quiet.
    FLog::testing::ScopedChannel quiet(FLog::Output, 6, 2);
    capture.clear();
    GlobalState::setChannel("gamma");
    EXPECT_EQ(capture.count("ZorvatChannel"), 0u);
  }
  EXPECT_EQ(GlobalState::getProductionChannelName(), "production");

  // Unlike setChannel, this check does not trim: "production " fails although setChannel would
  // store it as "production". A text of spaces alone passes as blank.
  struct ProductionCase {
    const char* text;
    bool production;
  } production[] = {
      {"Production", true},   {"   ", true},        {"", true},      {"productio", false},
      {"production ", false}, {"PRODUCTION", true}, {"beta", false},
  };
  for (const ProductionCase& c : production)
    EXPECT_EQ(GlobalState::isProductionChannel(c.text), c.production) << c.text;
}

TEST(GlobalStateTest, ServerKindAndTypes) {
  // Matching is exact, so the lower-case "gameserver" falls through to kOther, as do the empty
  // text and the initial "Unknown".
  struct Case {
    const char* text;
    GlobalState::ServerKind kind;
  } cases[] = {
      {"TKZaaS", GlobalState::ServerKind::kTKZaaS},
      {"GameServer", GlobalState::ServerKind::kGameServer},
      {"GameSafetyReview", GlobalState::ServerKind::kGameSafetyReview},
      {"ComponentSnapshots", GlobalState::ServerKind::kComponentSnapshots},
      {"gameserver", GlobalState::ServerKind::kOther},
      {"", GlobalState::ServerKind::kOther},
      {"Unknown", GlobalState::ServerKind::kOther},
  };
  for (const Case& c : cases) {
    GlobalState::setServerKindText(c.text);
    EXPECT_EQ(GlobalState::getServerKind(), c.kind) << c.text;
    EXPECT_EQ(GlobalState::getServerKindText(), c.text);
  }

  // Indexed by code. Codes 0 and 8 lie just outside the named range on either side.
  const char* names[] = {"Unknown",   "DefaultGameServer",    "XBoxLive",
                         "CloudEdit", "CloudEditPlayTest",    "PlayStation",
                         "Education", "SessionTaskExecution", "Unknown"};
  const char* shortNames[] = {"Unknown", "Default", "XBoxLive", "CloudEdit", "CloudEditPlayTest",
                              "Unknown", "Unknown", "Unknown",  "Unknown"};
  // The second type runs through the codes backwards, so a write to the wrong field shows: at code
  // 1 the first must be "DefaultGameServer" and the second "SessionTaskExecution".
  for (int code = 0; code <= 8; ++code) {
    GlobalState::setGameServerTypeFromCode(1, code);
    GlobalState::setGameServerTypeFromCode(2, 8 - code);
    EXPECT_EQ(GlobalState::getGameServerType(), names[code]);
    EXPECT_EQ(GlobalState::getGameServerType2(), names[8 - code]);
    EXPECT_STREQ(GlobalState::getServerTypeShortName(code), shortNames[code]);
  }
  EXPECT_STREQ(GlobalState::getServerTypeShortName(-1), "Unknown");

  GlobalState::setBooleanText(true);
  EXPECT_EQ(GlobalState::getBooleanText(), "True");
  GlobalState::setBooleanText(false);
  EXPECT_EQ(GlobalState::getBooleanText(), "False");
  GlobalState::setFreeTextB("b");
  GlobalState::setFreeTextC("c");
  GlobalState::setFreeTextA("a");
  GlobalState::setIntegerSetting(-12);
  // Joined in the order A, B, C, though set as B, C, A; "abc" comes out only if each setter
  // reached its own field.
  EXPECT_EQ(GlobalState::getFreeTextA() + GlobalState::getFreeTextB() + GlobalState::getFreeTextC(),
            "abc");
  EXPECT_EQ(GlobalState::getIntegerSetting(), -12);

  GlobalState::setProcessFlag(true);
  GlobalState::setProcessFlagUnlocked(true);
  EXPECT_TRUE(GlobalState::getProcessFlag());
  EXPECT_TRUE(GlobalState::getProcessFlagUnlocked());
  GlobalState::setProcessFlag(false);
  EXPECT_FALSE(GlobalState::getProcessFlag());
  // Clearing the guarded flag must leave the other one set, as they are separate fields.
  EXPECT_TRUE(GlobalState::getProcessFlagUnlocked());
  GlobalState::setProcessFlagUnlocked(false);
}

TEST(GlobalStateTest, SlotsCutLongValuesAndClearTheirTail) {
  using Slot = GlobalState::TextSlot;
  // Longer than the 128-byte slots, so 127 characters and the closing zero remain.
  const std::string long200(200, 'x');
  GlobalState::setTextSlot(Slot::kText20, long200);
  EXPECT_EQ(std::string(GlobalState::getTextSlot(Slot::kText20)), std::string(127, 'x'));
  // A short value over a long one: without the zero-filled tail, the old x characters would still
  // stand after the first zero byte. The loop looks at each remaining byte because a string
  // comparison stops at that zero.
  GlobalState::setTextSlot(Slot::kText20, "ab");
  const char* slot = GlobalState::getTextSlot(Slot::kText20);
  EXPECT_STREQ(slot, "ab");
  for (size_t i = 2; i < GlobalState::kSlotWidth; ++i) ASSERT_EQ(slot[i], '\0') << i;

  const std::string long5000(5000, 'y');
  // The long slots follow the same rule with their own width: 4096 bytes hold 4095 characters.
  GlobalState::setTextSlot(Slot::kLongText22, long5000);
  EXPECT_EQ(std::string(GlobalState::getTextSlot(Slot::kLongText22)), std::string(4095, 'y'));
  GlobalState::setTextSlot(Slot::kSideText, long200);
  EXPECT_EQ(std::string(GlobalState::getTextSlot(Slot::kSideText)).size(), 127u);
  GlobalState::setTextSlot(Slot::kText29, "last");
  EXPECT_STREQ(GlobalState::slotBlock().text29, "last");

  // Indexed slots: 0 to 7; an index past them must not spill into the
  // integer and slots behind the array.
  GlobalState::SlotBlock& block = GlobalState::slotBlock();
  // integer16 and text17 come after the indexed array, so they serve as markers for a write past
  // its end.
  GlobalState::setTextSlot(Slot::kText17, "keep");
  GlobalState::setIndexedSlot(7, long200);
  EXPECT_EQ(std::string(block.indexed15[7]), std::string(127, 'x'));
  GlobalState::setIndexedSlot(8, "spill");
  // The largest size_t, which is what a negative index turns into.
  GlobalState::setIndexedSlot(static_cast<size_t>(-1), "spill");
  EXPECT_EQ(block.integer16, -1);
  EXPECT_STREQ(block.text17, "keep");

  GlobalState::setSlotInteger(19);
  EXPECT_EQ(block.integer19, 19);
  // Only the address is stored and handed back; it stays in the shared block after this local is
  // gone, so it must not be followed later.
  int marker = 0;
  GlobalState::setSlotPointer(&marker);
  EXPECT_EQ(GlobalState::getSlotPointer(), &marker);
  GlobalState::setTelemetryInfoByte(7);
  EXPECT_EQ(block.telemetryInfoByte, 7);

  // The fields keep their order.
  EXPECT_LT(offsetof(GlobalState::SlotBlock, longText4), offsetof(GlobalState::SlotBlock, text5));
  EXPECT_LT(offsetof(GlobalState::SlotBlock, indexed15),
            offsetof(GlobalState::SlotBlock, integer16));
  EXPECT_LT(offsetof(GlobalState::SlotBlock, recentCount),
            offsetof(GlobalState::SlotBlock, telemetryInfoByte));

  // On the heap because a block takes more than 24 KB (six texts of 4096 bytes alone). The 0x5A
  // fill makes sure that a zero found afterwards was written by clearSlotBlock.
  auto* local = new GlobalState::SlotBlock;
  std::memset(local, 0x5A, sizeof *local);
  GlobalState::clearSlotBlock(*local);
  EXPECT_EQ(local->integer16, -1);
  EXPECT_EQ(local->text1[0], '\0');
  // The final byte of the last field shows that clearing reaches the end of the block.
  EXPECT_EQ(local->text29[GlobalState::kSlotWidth - 1], '\0');
  EXPECT_EQ(local->recentCount, 0u);
  delete local;
}

TEST(GlobalStateTest, RecentPointerList) {
  GlobalState::SlotBlock& block = GlobalState::slotBlock();
  // Read first because the count belongs to the whole process and need not be 0 here.
  const uint64_t before = block.recentCount;
  // Only the addresses matter. Five are pushed, one more than the list holds, so items[0] drops
  // out; items[5] is never pushed.
  int items[6];
  for (int i = 0; i < 5; ++i) GlobalState::pushRecentPointer(&items[i]);
  EXPECT_EQ(block.recentCount, before + 5);
  void* expected[] = {&items[4], &items[3], &items[2], &items[1]};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block.recentPointers[i], expected[i]) << i;

  // Takes out the second entry, so the two behind it move up and the last place becomes null.
  GlobalState::removeRecentPointer(&items[3]);
  EXPECT_EQ(block.recentCount, before + 4);
  void* afterRemove[] = {&items[4], &items[2], &items[1], nullptr};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block.recentPointers[i], afterRemove[i]) << i;

  // A pointer that is not listed still counts down.
  GlobalState::removeRecentPointer(&items[5]);
  EXPECT_EQ(block.recentCount, before + 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block.recentPointers[i], afterRemove[i]) << i;
}

TEST(GlobalStateTest, WeightedVariantPick) {
  constexpr int64_t kNone = INT64_MAX;
  // Must be positive, so that a failed parse cannot pass for a date or be confused with the 0 of a
  // malformed total.
  const int64_t date = Time::parseDateTime("2030-01-01T00:00:00Z");
  ASSERT_GT(date, 0);
  // The first four rows probe the borders for weights 3 and 7: roll 3 is the last for a, 4 the
  // first and 10 the last for b, and 11 lies beyond the sum. Expiry 0 marks a bad total, while
  // kNone comes with an undated pick or with no pick. In "10;a=99999999999,b=10" the oversized
  // weight counts as 0, so b takes roll 5. In "10;a=-5,b=6" the sum goes -5, then 1, which just
  // reaches roll 1.
  struct Case {
    const char* text;
    int32_t roll;
    const char* name;
    int64_t expiry;
  } cases[] = {
      {"10;a=3,b=7 2030-01-01T00:00:00Z", 4, "b", date},
      {"10;a=3,b=7 2030-01-01T00:00:00Z", 3, "a", kNone},
      {"10;a=3,b=7 2030-01-01T00:00:00Z", 10, "b", date},
      {"10;a=3,b=7 2030-01-01T00:00:00Z", 11, "", kNone},
      {"0;a=1", 1, "", 0},
      {"-3;a=1", 1, "", 0},
      {"5;a= ,b=x", 1, "", kNone},
      {"abc;a=1", 1, "", 0},
      {"5a=1", 1, "", 0},
      {"5", 1, "", 0},
      {";a=1", 1, "", 0},
      {"3000000000;a=1", 1, "", 0},
      {"10;a=99999999999,b=10", 5, "b", kNone},
      {"10;=5,b=5", 3, "b", kNone},
      {"10; a=5,c=5", 3, "c", kNone},
      {"10;,,a=2", 2, "a", kNone},
      {"10;a,b=4", 1, "b", kNone},
      {"10;a=1 ", 1, "a", kNone},
      {"10;a=-5,b=6", 1, "b", kNone},
  };
  for (const Case& c : cases) {
    const GlobalState::WeightedVariant v = GlobalState::pickWeightedVariant(c.text, c.roll);
    EXPECT_EQ(v.name, c.name) << c.text << " roll " << c.roll;
    EXPECT_EQ(v.expiry, c.expiry) << c.text << " roll " << c.roll;
  }
  // Without a roll one is drawn from [1, total]: both variants turn up.
  std::set<std::string> seen;
  // With equal weights, 200 draws make it practically impossible to miss one of the two.
  for (int i = 0; i < 200; ++i) seen.insert(GlobalState::pickWeightedVariant("2;a=1,b=1", 0).name);
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
}

TEST(GlobalStateDeathTest, CrashOnShutdownRoll) {
  // Off, or on with chance 0: nothing happens.
  GlobalState::maybeCrashOnShutdown();
  // The switch alone is not enough: its chance is still 0 and the lowest roll is 1.
  DFFlag::DebugCrashOnShutdown2.word = 1;
  GlobalState::maybeCrashOnShutdown();
  // A chance equal to the denominator covers each possible roll, so the crash below is certain and
  // not a matter of luck.
  DFInt::DebugCrashOnShutdownProbability2.value =
      DFInt::DebugCrashOnShutdownProbabilityDenominator.get();
  // The statement runs in a child process, so this one survives; the pattern is matched against
  // the child's error output.
  EXPECT_DEATH(GlobalState::maybeCrashOnShutdown(), "DebugCLI94096");
  // With the chance still at its maximum, the switch alone must prevent the crash. Both values are
  // then back at their defaults for whatever runs next.
  DFFlag::DebugCrashOnShutdown2.word = 0;
  GlobalState::maybeCrashOnShutdown();
  DFInt::DebugCrashOnShutdownProbability2.value = 0;
}

}  // namespace
}  // namespace ZVT
