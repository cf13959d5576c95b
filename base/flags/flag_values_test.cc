/*
 * Exercises the typed flag value objects: how they parse text, refuse a set, keep a default and
 * carry optional extras. Most tests wrap a local variable in a ValueGetSet, which takes the
 * variable's current value as the default, then set it through setFromText and check both the
 * wrapper's text and the variable itself. Refused texts are observed through take-and-clear
 * markers and captured log lines, so a test must clear the marker and start its capture before the
 * set it examines. The last test swaps a string flag while other threads read it.
 */
#include "base/flags/flag_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"

ZVT_DECLARE_FLOG(MultiFilterWarning)

namespace FLog {
namespace {

using testing::LogCapture;
using testing::ScopedChannel;

// The last field is the length of the name, 8 for "TestBool", so the two must change together.
FFlag::Value makeBool(bool value) { return FFlag::Value{value ? 1u : 0u, "TestBool", 8}; }
FInt::Value makeInt(int32_t value) { return FInt::Value{value, 0, "TestInt", 7}; }

TEST(FlagValues, BooleanTextsAreExactAndInvalidTextChangesNothing) {
  // The log expectations below need the "Warning" channel registered and open, which this call
  // does the first time it runs.
  testing::testWarningChannel();
  struct Case {
    const char* text;
    bool accepted;
    bool value;  // when accepted
  };
  const Case cases[] = {
      {"true", true, true},   {"True", true, true},    {"false", true, false},
      {"False", true, false}, {"TRUE", false, false},  {"1", false, false},
      {"", false, false},     {" true", false, false}, {"yes", false, false},
  };
  for (const Case& c : cases) {
    // Both starting values are needed: a refused text that wrongly wrote false would go unnoticed
    // if the flag already held false.
    for (bool start : {false, true}) {
      SCOPED_TRACE(std::string("text '") + c.text + "' from " + (start ? "true" : "false"));
      LogCapture log;
      // Drops a marker left by earlier work, so the next take reports only the set made in this
      // pass.
      takeInvalidBoolMarker();
      FFlag::Value flag = makeBool(start);
      bool plain = start;
      ValueGetSet<FFlag::Value> value(&flag, DF, kTypeFFlag);
      ValueGetSet<bool> plainValue(&plain, F, kTypeFFlag);
      EXPECT_EQ(value.setFromText(c.text, AllScopes, "TestBool"), c.accepted);
      // Taking the marker also clears it, so the same check after the plain bool's set starts from
      // a clean state.
      EXPECT_EQ(takeInvalidBoolMarker(), !c.accepted);
      EXPECT_EQ(plainValue.setFromText(c.text, AllScopes, "TestPlain"), c.accepted);
      EXPECT_EQ(takeInvalidBoolMarker(), !c.accepted);
      // A refused text must leave the start value: "1" from true expects true, while "false" from
      // true expects false.
      const bool expected = c.accepted ? c.value : start;
      EXPECT_EQ(flag.get(), expected);
      EXPECT_EQ(plain, expected);
      EXPECT_EQ(flag.word & ~uint64_t{0xFF}, 0u) << "only the value byte is written";
      EXPECT_EQ(value.getValueText(), expected ? "true" : "false");
      EXPECT_EQ(log.contains("[FLog::Warning] Invalid value setting FFlag variable TestBool"),
                !c.accepted);
    }
  }
  markInvalidBool();
  EXPECT_TRUE(takeInvalidBoolMarker());
  EXPECT_FALSE(takeInvalidBoolMarker()) << "taking the marker clears it";

  const FFlag::Value temporary = makeFlagValueFromText("True");
  EXPECT_TRUE(temporary.get());
  EXPECT_STREQ(temporary.name, "<unknown>");
  EXPECT_EQ(temporary.nameLength, 9u);
  EXPECT_FALSE(makeFlagValueFromText("TRUE").get());
}

TEST(FlagValues, IntegerTextsMustBeDecimalAndFit32Bits) {
  testing::testWarningChannel();
  struct Case {
    const char* text;
    bool accepted;
    int32_t value;
  };
  // Empty text and a lone "-" are accepted as 0, so they overwrite the flag instead of leaving it
  // alone. The accepted limits are the two ends of int32_t, with a refused case one step beyond
  // each. The minimum is written as -2147483647 - 1 because 2147483648 does not fit in an int
  // before the minus sign applies.
  const Case cases[] = {
      {"-5", true, -5},
      {"0", true, 0},
      {"", true, 0},
      {"-", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"007", true, 7},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"4294967295", false, 0},
      {"99999999999999999999999", false, 0},
      {"12a", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"--5", false, 0},
      {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    LogCapture log;
    // The plain int's set further down is not followed by a take, so any marker it leaves must be
    // dropped before the next case.
    takeInvalidIntMarker();
    // No accepted case yields 77, so a refused text that still wrote something would show, for
    // example 4294967295 cut to 32 bits as -1.
    FInt::Value flag = makeInt(77);
    int plain = 77;
    ValueGetSet<FInt::Value> value(&flag, F, kTypeFInt);
    ValueGetSet<int> plainValue(&plain, F, kTypeFInt);
    EXPECT_EQ(value.setFromText(c.text, AllScopes, "TestInt"), c.accepted);
    EXPECT_EQ(takeInvalidIntMarker(), !c.accepted);
    EXPECT_EQ(plainValue.setFromText(c.text, AllScopes, "TestPlainInt"), c.accepted);
    const int32_t expected = c.accepted ? c.value : 77;
    EXPECT_EQ(flag.get(), expected);
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(flag.zero, 0u);
    EXPECT_EQ(
        log.contains(
            "[FLog::Warning] Invalid value setting Fint variable TestInt: variable unchanged"),
        !c.accepted);
  }
}

TEST(FlagValues, ChannelTextsSetLevelAndSeverityTogether) {
  struct Case {
    const char* text;
    uint8_t level;
    uint8_t severity;
    const char* reads;
  };
  // Without a comma, a known name sets its severity with level 6, and other text is read as a
  // level with severity 3: "3" gives level 3, "error" gives level 0. With a comma both parts are
  // taken, blanks around them ignored. The unknown name in "Bogus,4" gives severity 255, which
  // reads back as "None".
  const Case cases[] = {
      {"Error", 6, 2, "Error,6"},      {"  Verbose\t", 6, 6, "Verbose,6"},
      {"3", 3, 3, "Warning,3"},        {"Bogus,4", 4, 255, "None,4"},
      {" Info , 7 ", 7, 4, "Info,7"},  {"Critical,0", 0, 1, "Critical,0"},
      {"error", 0, 3, "Warning,0"},  // names are case-sensitive; no digits read as 0
      {"Debug,17", 17, 5, "Debug,17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Bytes above the two the text sets belong to nobody else: they stay.
    Channel channel{0xAB0000ull | 0x0300u, "TestChannel"};
    // Built before the set so that the default is taken from 0xAB0300: level byte 0 and severity
    // byte 3, hence "Warning,0" below.
    ValueGetSet<Channel> value(&channel, F, kTypeFLog);
    EXPECT_TRUE(value.setFromText(c.text, AllScopes, "TestChannel"));
    EXPECT_EQ(channel.level(), c.level);
    EXPECT_EQ(channel.threshold(), c.severity);
    EXPECT_EQ(channel.value >> 16, 0xABull);
    EXPECT_EQ(value.getValueText(), c.reads);
    value.resetToDefault();
    EXPECT_EQ(channel.value, 0xAB0300ull) << "reset restores level and severity";
    EXPECT_EQ(value.getDefaultText(), "Warning,0");
  }
  // The level sits in the low byte and the severity in the next one, but the text puts severity
  // first: 17 with 3 reads "Warning,17".
  Channel out{17 | (3u << 8), "Macroprofile"};
  EXPECT_EQ(ValueGetSet<Channel>(&out, F, kTypeFLog).getValueText(), "Warning,17");
}

TEST(FlagValues, ScopeGateAndRolloutLock) {
  struct Case {
    uint32_t scope;
    uint32_t mask;
    bool locked;
    bool passes;
  };
  // The gate is not a bit test: the mask must equal the scope or be AllScopes, so F | DF is
  // refused for a DF value. A rollout lock on a DF value also refuses the plain DF mask and leaves
  // AllScopes as the way in. A detached value accepts AllScopes but not DF.
  const Case cases[] = {
      {DF, DF, false, true},
      {DF, F, false, false},
      {DF, F | DF, false, false},
      {DF, AllScopes, false, true},
      {DF, DF, true, false},
      {DF, AllScopes, true, true},
      {F, F, false, true},
      {F, DF, false, false},
      {SF, SF, false, true},
      {DFDetached, DF, false, false},
      {DFDetached, AllScopes, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "scope " << c.scope << " mask " << c.mask << (c.locked ? " locked" : ""));
    FInt::Value flag = makeInt(1);
    ValueGetSet<FInt::Value> value(&flag, c.scope, kTypeFInt);
    if (c.locked) value.lockRollout();
    EXPECT_EQ(value.isRolloutLocked(), c.locked && c.scope == DF);
    EXPECT_EQ(value.setFromText("2", c.mask, "TestInt"), c.passes);
    EXPECT_EQ(flag.get(), c.passes ? 2 : 1);
  }
  FInt::Value flag = makeInt(1);
  ValueGetSet<FInt::Value> value(&flag, DF, kTypeFInt);
  // Detaching comes before the lock on purpose: the scope is then DFDetached, and lockRollout has
  // no effect on it.
  value.detachDynamic();
  EXPECT_EQ(value.getScope(), DFDetached);
  value.lockRollout();
  EXPECT_FALSE(value.isRolloutLocked()) << "only a DF value can be locked";
}

TEST(FlagValues, DefaultsAreTakenAtRegistrationAndRestoredByReset) {
  FInt::Value negative = makeInt(-1);
  ValueGetSet<FInt::Value> intValue(&negative, DF, kTypeFInt);
  EXPECT_EQ(intValue.getValueText(), "-1");
  // The typed accessors return the wrapped variable itself, or null when the value is of another
  // type.
  EXPECT_EQ(intValue.asFInt(), &negative);
  EXPECT_EQ(intValue.asFFlag(), nullptr);
  // Asserted rather than expected, because after a failed set the reset check would pass without
  // proving anything.
  ASSERT_TRUE(intValue.setFromText("42", AllScopes, "TestInt"));
  EXPECT_EQ(intValue.getDefaultText(), "-1");
  intValue.resetToDefault();
  EXPECT_EQ(negative.get(), -1);

  FString::Value text{"compiled"};
  ValueGetSet<FString::Value> stringValue(&text, F, kTypeFString);
  ASSERT_TRUE(stringValue.setFromText("served", AllScopes, "TestString"));
  EXPECT_EQ(text.value(), "served");
  EXPECT_EQ(stringValue.getDefaultText(), "compiled");
  // Taken before the reset, which must install another text rather than edit this one in place.
  const FString::Value::Text held = text.get();
  stringValue.resetToDefault();
  EXPECT_EQ(text.value(), "compiled");
  EXPECT_EQ(*held, "served") << "a reader keeps the text it holds";

  FFlag::Value flag = makeBool(true);
  ValueGetSet<FFlag::Value> flagValue(&flag, F, kTypeFFlag);
  EXPECT_EQ(flagValue.asFFlag(), &flag);
  ASSERT_TRUE(flagValue.setFromText("false", AllScopes, "TestBool"));
  flagValue.resetToDefault();
  EXPECT_TRUE(flag.get());
}

TEST(FlagValues, ExtrasAreFreedWhenTheirLastPartEmpties) {
  FFlag::Value a = makeBool(false);
  FFlag::Value b = makeBool(false);
  ValueGetSet<FFlag::Value> first(&a, DF, kTypeFFlag);
  ValueGetSet<FFlag::Value> second(&b, F, kTypeFFlag);
  EXPECT_FALSE(first.hasExtras());
  // Compares addresses, not contents, and does so across two values and two filter kinds.
  EXPECT_EQ(&first.getUniverseFilters(), &second.getPlaceFilters())
      << "values without extras share one empty list";

  // Fills each part of the extras, so that the clearing below can show which one keeps them alive.
  first.setRolloutText("true;Rollout;50;60;Promote;2024-01-01 00:00:00");
  first.addUniverseFilter("true;1", DF);
  first.addPlaceFilter("true;2", AllScopes);
  first.addPlaceFilter("true;3", F);  // mask differs from the scope: ignored
  first.addDataCenterFilter("true;4", DF);
  first.setQmrData("1;L;E;7;flagbank");
  first.setQmrValue("true;1;L;E;7;flagbank");
  ASSERT_TRUE(first.hasExtras());
  EXPECT_EQ(first.getPlaceFilters(), (FilterList{"true;2"}));

  // Every clearing operation re-checks whether anything is left.
  first.clearUniverseFilters();
  first.clearPlaceFilters();
  first.clearDataCenterFilters();
  first.setQmrData("");
  first.clearQmrValue();
  // The filters and QMR parts are empty by now; the rollout text alone still holds the extras.
  EXPECT_TRUE(first.hasExtras());
  // The lock has to follow setRolloutText above, since a locked value refuses both setting and
  // clearing that text.
  first.lockRollout();
  first.clearRolloutText();
  first.setRolloutText("");
  EXPECT_EQ(first.getRolloutText(), "true;Rollout;50;60;Promote;2024-01-01 00:00:00")
      << "the rollout lock keeps the text";
  // Unlike clearRolloutText, this drops the rollout text even under the lock.
  first.clearExtras();
  EXPECT_FALSE(first.hasExtras());
  EXPECT_EQ(&first.getUniverseFilters(), &second.getUniverseFilters());

  // With a single part set, clearing that part is enough to free the extras, with no call to
  // clearExtras.
  second.setQmrValue("v;1;L;E;7;none");
  second.clearQmrValue();
  EXPECT_FALSE(second.hasExtras());
  // The lock outlives clearExtras, so this text is refused and no extras are allocated for it.
  first.setRolloutText("ignored while locked");
  EXPECT_FALSE(first.hasExtras());
}

TEST(FlagValues, SecondFilterOfAKindWarnsOnlyWhenItsChannelIsOpen) {
  FFlag::Value flag = makeBool(false);
  ValueGetSet<FFlag::Value> value(&flag, DF, kTypeFFlag);
  {
    LogCapture log;
    value.addUniverseFilter("true;1", DF);
    value.addUniverseFilter("true;1", DF);
    EXPECT_EQ(log.count("MultiFilterWarning"), 0u);
    EXPECT_EQ(value.getUniverseFilters().size(), 2u) << "duplicates are kept";
  }
  // Stays open to the end of the test, then the destructor restores the channel's earlier value
  // for later tests.
  ScopedChannel open(FLog::MultiFilterWarning, 6, 3);
  struct Case {
    void (IValueGetSet::*add)(std::string_view, uint32_t);
    const char* line;
  };
  const Case cases[] = {
      {&IValueGetSet::addUniverseFilter,
       "[FLog::MultiFilterWarning] Anomalous configuration: multiple universe filters set"},
      {&IValueGetSet::addPlaceFilter,
       "[FLog::MultiFilterWarning] Anomalous configuration: multiple placefilters set"},
      {&IValueGetSet::addDataCenterFilter,
       "[FLog::MultiFilterWarning] Anomalous configuration: multiple DC filters set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FFlag::Value f = makeBool(false);
    // Each kind gets a fresh value, so its first add finds an empty list and stays silent; only
    // the second add logs the line.
    ValueGetSet<FFlag::Value> v(&f, DF, kTypeFFlag);
    LogCapture log;
    (v.*c.add)("true;1", DF);
    EXPECT_EQ(log.count(c.line), 0u);
    (v.*c.add)("true;2", DF);
    EXPECT_EQ(log.count(c.line), 1u);
  }
}

TEST(FlagValues, PlaceholderKeepsItsFirstText) {
  UnregisteredValueGetSet pending(DF, kTypeFInt);
  EXPECT_EQ(pending.registrationState(), kPlaceholder);
  EXPECT_FALSE(pending.hasValue());
  EXPECT_FALSE(pending.setFromText("1", F, "Pending")) << "the scope gate holds here too";
  EXPECT_TRUE(pending.setFromText("1", DF, "Pending"));
  EXPECT_TRUE(pending.setFromText("2", DF, "Pending"));
  EXPECT_EQ(pending.getValueText(), "2");
  EXPECT_EQ(pending.getReportedValueText(), "2");
  // The first accepted text becomes the default, and later sets change only the current value: "1"
  // then "2" reads "2" and resets to "1".
  EXPECT_EQ(pending.getDefaultText(), "1");
  pending.resetToDefault();
  EXPECT_EQ(pending.getValueText(), "1");
}

TEST(FlagValuesDeathTest, SettingANullVariableIsFatal) {
  // The threadsafe style runs the death test in a re-executed process rather than a bare fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ValueGetSet<FInt::Value> value(nullptr, F, kTypeFInt);
  EXPECT_EQ(value.getValueText(), "0");
  // The DF mask fails the gate of an F value before the null pointer matters; AllScopes below
  // passes the gate and reaches the fatal check.
  EXPECT_FALSE(value.setFromText("1", DF, "Dangling")) << "a refused set touches nothing";
  EXPECT_DEATH(value.setFromText("1", AllScopes, "Dangling"),
               "Flag pointer backing flag \"Dangling\" is null");
}

// A string flag is swapped while readers read it: each reader must always
// see one whole text, and the sanitizers must see no freed memory.
TEST(FlagValues, StringFlagIsReplacedWhileOtherThreadsReadIt) {
  FString::Value flag{"first text, long enough to live on the heap"};
  ValueGetSet<FString::Value> value(&flag, DF, kTypeFString);
  const std::string texts[] = {"first text, long enough to live on the heap",
                               "second text, also long enough to be allocated"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Relaxed order is enough because stop only ends the loop and publishes no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        // Held once per pass so both comparisons see the same text; two separate gets could
        // straddle a swap and be counted as torn.
        const FString::Value::Text text = flag.get();
        if (*text != texts[0] && *text != texts[1]) torn.fetch_add(1);
      }
    });
  }
  // Even passes set texts[0] and odd ones texts[1], so the last pass, i = 1999, leaves texts[1]
  // for the final check.
  for (int i = 0; i < 2000; ++i) value.setFromText(texts[i % 2], AllScopes, "TestString");
  stop = true;
  // The readers capture locals by reference, so they must finish before torn is judged and before
  // those locals are destroyed.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(flag.value(), texts[1]);
}

}  // namespace
}  // namespace FLog
