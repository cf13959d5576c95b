/*
 * Tests the parsing of experiment and filter texts and their effect on flags in a bank. The
 * parsing tests run tables of texts and compare both the fields and the logged warnings. The bank
 * tests build a small bank of three integer flags, deliver texts through setValue under suffixed
 * names, trigger an evaluation and read the flag variables directly. Several of them are sequences
 * in which each step relies on the state left by the one before, so their order matters.
 */
#include "base/flags/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags/flag_bank.h"
#include "base/flags/flags_test_util.h"

// Both channels are defined closed in filters.cc; the tests open them to see the messages.
ZVT_DECLARE_FLOG(QmrParsingWarning)
ZVT_DECLARE_FLOG(ResetFilters)

namespace FLog {
namespace {

using testing::LogCapture;
using testing::ScopedChannel;

// A bank of its own for each test, so nothing goes through the process-wide one. All three flags
// start at 1, which makes 1 the value to expect whenever no experiment or filter is in effect.
struct FilterBank {
  FFlagBank bank;
  FInt::Value dynamic{1, 0, "Dyn", 3};
  FInt::Value fixed{1, 0, "Fixed", 5};
  FInt::Value other{1, 0, "Other", 5};
  FilterBank() {
    // The scopes matter to the tests: "Dyn" and "Other" are DF and can take experiment values,
    // while "Fixed" is F and cannot through applyQmrValue. The number after each name is its
    // length.
    const FlagRegistrationRecord records[] = {
        {"Dyn", 3, &dynamic, DF, kStorageFInt, {}},
        {"Fixed", 5, &fixed, F, kStorageFInt, {}},
        {"Other", 5, &other, DF, kStorageFInt, {}},
    };
    const FlagRegistrationRecord* pointers[] = {&records[0], &records[1], &records[2]};
    bank.registerFlagArrays(pointers, 3, nullptr, 0, nullptr, 0);
  }
};

TEST(QmrTexts, ExperimentDataParsing) {
  // Level 6 with severity limit 2 is enough for the field warnings, which are logged as Error. The
  // bank tests use 5 to get the Debug messages too.
  ScopedChannel open(FLog::QmrParsingWarning, 6, 2);
  struct Case {
    const char* text;
    bool valid;
    int32_t project;
    const char* layer;
    int32_t group;
    QmrExposure exposure;
    const char* warning;  // null: silent
  };
  // In the third row the extra semicolon stays in the project field, so "3;1" reads as 3. The
  // second row shows that characters after the digits are ignored. "1;L;E;7" has three separators,
  // one too few, and fails without a warning.
  const Case cases[] = {
      {"1;L;E;7;flagbank", true, 1, "L", 7, QmrExposure::kFlagBank, nullptr},
      {"-4abc;L;E;-7x;none", true, -4, "L", -7, QmrExposure::kNone, nullptr},
      {"3;1;L;E;7;dev_controlled", true, 3, "L", 7, QmrExposure::kDevControlled, nullptr},
      {"1;L;E;7;Flagbank", false, 0, "", 0, QmrExposure::kFlagBank,
       "Failed to parse exposure logging option from non-empty QmrData field. Flagbank"},
      {"1;L;E;x;none", false, 0, "", 0, QmrExposure::kFlagBank,
       "Failed to parse group ID from non-empty QmrData field. x"},
      {"1;L;E;99999999999;none", false, 0, "", 0, QmrExposure::kFlagBank,
       "Failed to parse group ID from non-empty QmrData field. 99999999999"},
      {"1;L;;7;none", false, 0, "", 0, QmrExposure::kFlagBank,
       "Failed to parse experiment name from non-empty QmrData field. "},
      {"1;;E;7;none", false, 0, "", 0, QmrExposure::kFlagBank,
       "Failed to parse layer name from non-empty QmrData field. "},
      {"P;L;E;7;none", false, 0, "", 0, QmrExposure::kFlagBank,
       "Failed to parse project ID from non-empty QmrData field. P"},
      {"1;L;E;7", false, 0, "", 0, QmrExposure::kFlagBank, nullptr},
      {"", false, 0, "", 0, QmrExposure::kFlagBank, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Created per case, so the count below covers this text alone.
    LogCapture log;
    const QmrData data = parseQmrData(c.text);
    ASSERT_EQ(data.valid, c.valid);
    // Fields are compared for valid texts only, as a failed parse may have filled some of them.
    if (c.valid) {
      EXPECT_EQ(data.projectId, c.project);
      EXPECT_EQ(data.layerName, c.layer);
      EXPECT_EQ(data.experimentName, "E");
      EXPECT_EQ(data.groupId, c.group);
      EXPECT_EQ(data.exposure, c.exposure);
    }
    EXPECT_EQ(log.count("[FLog::QmrParsingWarning]"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_TRUE(log.contains(std::string("[FLog::QmrParsingWarning] ") + c.warning));
    }
  }
}

TEST(QmrTexts, ExperimentValueParsing) {
  ScopedChannel open(FLog::QmrParsingWarning, 6, 2);
  struct Case {
    const char* text;
    bool valid;
    const char* value;
  };
  // The last five fields are data and what precedes them is the value, so "a;b" survives its own
  // semicolon. The last row is complete data with no value in front and is refused.
  const Case cases[] = {
      {"v;1;L;E;7;flagbank", true, "v"},
      {"a;b;1;L;E;7;none", true, "a;b"},
      {";1;L;E;7;none", true, ""},
      {"1;L;E;7;flagbank", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QmrValue value = parseQmrValue(c.text);
    ASSERT_EQ(value.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(value.value, c.value);
      EXPECT_EQ(value.projectId, 1);
      EXPECT_EQ(value.groupId, 7);
    }
  }
  LogCapture log;
  // The same field check serves both formats; the message names QmrValue instead of QmrData.
  EXPECT_FALSE(parseQmrValue("v;1;L;E;7;off").valid);
  EXPECT_TRUE(log.contains(
      "[FLog::QmrParsingWarning] Failed to parse exposure logging option from non-empty QmrValue "
      "field. off"));
}

TEST(QmrBank, ExperimentValuesNeedTheirGroupOrAStaticGroup) {
  ScopedChannel open(FLog::QmrParsingWarning, 6, 5);
  FilterBank b;
  LogCapture log;
  EXPECT_FALSE(b.bank.applyQmrValue("Missing"));
  EXPECT_TRUE(
      log.contains("[FLog::QmrParsingWarning] Couldn't find variable to apply Qmr value to."));

  b.bank.setValue("Fixed_QmrValue", "5;1;L;E;7;flagbank", F, 0, false);
  EXPECT_FALSE(b.bank.applyQmrValue("Fixed")) << "a static flag never takes experiment values";
  EXPECT_EQ(b.fixed.get(), 1);

  // From here the conditions are met one at a time: no value, then a value without data, then data
  // of another group, and finally data of the same group.
  EXPECT_FALSE(b.bank.applyQmrValue("Dyn"));
  EXPECT_TRUE(log.contains("[FLog::QmrParsingWarning] Invalid or missing Qmr value."));
  b.bank.setValue("Dyn_QmrValue", "5;1;L;E;7;flagbank", DF, 0, false);
  EXPECT_FALSE(b.bank.applyQmrValue("Dyn"));
  EXPECT_TRUE(log.contains("[FLog::QmrParsingWarning] Invalid or missing Qmr data."));
  // The stored value names group 7 and this data group 8.
  b.bank.setValue("Dyn_Qmr", "1;L;E;8;flagbank", DF, 0, false);
  EXPECT_FALSE(b.bank.applyQmrValue("Dyn")) << "the value belongs to another group";
  b.bank.setValue("Dyn_Qmr", "1;L;E;7;flagbank", DF, 0, false);
  EXPECT_TRUE(b.bank.applyQmrValue("Dyn"));
  EXPECT_EQ(b.dynamic.get(), 5);
  // Recorded because the exposure is "flagbank"; the arguments are the fields of
  // "5;1;L;E;7;flagbank" without group and exposure.
  EXPECT_TRUE(b.bank.hasQmrAssignment("Dyn", "5", 1, "L", "E"));
  EXPECT_FALSE(b.bank.hasQmrAssignment("Dyn", "5", 1, "L", "Other"));

  // Data delivered for a static flag makes its group static: a dynamic
  // flag's value of that group then applies without data of its own.
  b.bank.setValue("Fixed_Qmr", "2;L2;E2;9;none", F, 0, false);
  // Group 9 is marked static in this pass, so it has to run before the value for "Other" is
  // applied.
  b.bank.rebuildQmrTables();
  b.bank.setValue("Other_QmrValue", "6;2;L2;E2;9;none", DF, 0, false);
  EXPECT_TRUE(b.bank.applyQmrValue("Other"));
  EXPECT_EQ(b.other.get(), 6);
  EXPECT_FALSE(b.bank.hasQmrAssignment("Other", "6", 2, "L2", "E2"))
      << "exposure none records none";
  // The pass found data on two flags: layer "L" of project 1 on "Dyn" and "L2" of project 2 on
  // "Fixed".
  const auto layers = b.bank.listQmrLayers();
  EXPECT_EQ(layers.size(), 2u);
}

TEST(QmrBank, ComposedValues) {
  FilterBank b;
  EXPECT_EQ(b.bank.composeQmrValue("Dyn", "3"), "") << "no experiment data";
  b.bank.setValue("Dyn_Qmr", "1;L;E;7;flagbank", DF, 0, false);
  EXPECT_EQ(b.bank.composeQmrValue("Dyn", "3"), "3;1;L;E;7;flagbank");
  // Composing stored the text on the flag, but only this call changes its value.
  EXPECT_TRUE(b.bank.applyQmrValue("Dyn")) << "the composed text became the experiment value";
  EXPECT_EQ(b.dynamic.get(), 3);
  EXPECT_TRUE(b.bank.isQmrValueActive("Dyn", "3"));
  EXPECT_FALSE(b.bank.isQmrValueActive("Dyn", "4"));
  // Value, project, layer and experiment are the arguments; 7 and "flagbank" come from the flag's
  // data.
  EXPECT_EQ(b.bank.composeQmrValueWith("Dyn", "4", 2, "L2", "E2"), "4;2;L2;E2;7;flagbank");
  EXPECT_TRUE(b.bank.applyQmrValue("Dyn"));
  EXPECT_EQ(b.dynamic.get(), 4);

  b.bank.setValue("Fixed_Qmr", "1;L;E;7;flagbank", F, 0, false);
  // The text is returned for a flag of scope F as well, but it is not stored, which the next check
  // relies on.
  EXPECT_EQ(b.bank.composeQmrValue("Fixed", "8"), "8;1;L;E;7;flagbank");
  EXPECT_FALSE(b.bank.isQmrValueActive("Fixed", "8")) << "not stored for a static flag";
  // With the data gone, composing is back to an empty result.
  b.bank.clearAllQmrData();
  EXPECT_EQ(b.bank.composeQmrValue("Dyn", "3"), "");
}

TEST(Filters, OneFilterText) {
  struct Case {
    const char* text;
    int64_t id;
    bool applies;
  };
  // Ids must be whole decimal numbers, so "200x" and "+7" match nothing and the empty field in
  // "5;" is not 0. A bad field does not stop the search, as "5;abc;200" shows. The last two rows
  // sit at the 64-bit limit: the most negative id fits, its positive counterpart does not.
  const Case cases[] = {
      {"5;100;200", 200, true},
      {"5;100;200", 100, true},
      {"5;100;200", 300, false},
      {"5", 5, false},
      {"5;200x", 200, false},
      {"5;abc;200", 200, true},
      {"5;-3", -3, true},
      {"5;", 0, false},
      {"5;+7", 7, false},
      {"5;-9223372036854775808", INT64_MIN, true},
      {"5;9223372036854775808", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " for " << c.id);
    // A fresh bank for each case, so a value applied by one row cannot pass for the result of the
    // next.
    FilterBank b;
    EXPECT_EQ(b.bank.parseAndSetFilterValue("Dyn", c.text, c.id), c.applies);
    EXPECT_EQ(b.dynamic.get(), c.applies ? 5 : 1);
  }
}

TEST(Filters, PlaceFilterHoldsTheFlagOnlyWhileItsPlaceIsCurrent) {
  ScopedChannel open(FLog::ResetFilters, 6, 5);
  FilterBank b;
  b.bank.setValue("Dyn_PlaceFilter", "5;100;200", DF, 0, false);
  LogCapture log;
  b.bank.setPlaceId(200);
  EXPECT_EQ(b.dynamic.get(), 5);
  EXPECT_TRUE(log.contains("[FLog::ResetFilters] ParseAndSetFilterValue saving Dyn = 1 for 200"));
  // Both 200 and 100 are in the filter's list, so the flag moves between two matches without being
  // released, and its value of 1 must not be replaced by 5 as the saved one.
  b.bank.setPlaceId(100);
  EXPECT_EQ(b.dynamic.get(), 5);
  EXPECT_EQ(log.count("saving"), 1u) << "the flag's own value is saved once";
  // 300 is not listed, so the saved value is restored.
  b.bank.setPlaceId(300);
  EXPECT_EQ(b.dynamic.get(), 1);
  EXPECT_TRUE(log.contains("[FLog::ResetFilters] ApplyFilteredVariables resetting Dyn to 1"));
}

TEST(Filters, DataCentreBeatsPlaceBeatsUniverse) {
  ScopedChannel open(FLog::ResetFilters, 6, 5);
  FilterBank b;
  b.bank.setValue("Dyn_UniverseFilter", "3;1", DF, 0, false);
  b.bank.setValue("Dyn_PlaceFilter", "5;200", DF, 0, false);
  b.bank.setValue("Dyn_DataCenterFilter", "7;9", DF, 0, false);
  struct Case {
    int64_t universe, place, dataCenter;
    int32_t value;
  };
  // All rows use the same bank, so each one also tests the change from the row before. The fourth
  // matches nothing and brings back 1; the fifth then has to save that value again before 7 takes
  // over.
  const Case cases[] = {
      {1, 200, 9, 7}, {1, 200, 8, 5}, {1, 201, 8, 3}, {2, 201, 8, 1}, {1, 201, 9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.universe << "/" << c.place << "/" << c.dataCenter);
    b.bank.applyFilteredVariables(c.universe, c.place, c.dataCenter, AllScopes);
    EXPECT_EQ(b.dynamic.get(), c.value);
  }
  LogCapture log;
  // The last row left the flag held at 7, so there is a saved value to restore.
  b.bank.resetFilteredVariables();
  EXPECT_EQ(b.dynamic.get(), 1);
  EXPECT_TRUE(log.contains("[FLog::ResetFilters] ResetFilteredVariables resetting Dyn to 1"));
  // -1 keeps the stored ids, which are themselves -1 after the reset, so none of the three filters
  // matches.
  b.bank.applyFilteredVariables(-1, -1, -1, AllScopes);
  EXPECT_EQ(b.dynamic.get(), 1) << "the ids were forgotten";

  // Filters outside the mask stay as they are.
  b.bank.applyFilteredVariables(-1, 200, -1, F);
  EXPECT_EQ(b.dynamic.get(), 1);
  b.bank.clearFilters(DF);
  // The same place with all scopes would now give 5 if the lists had not been cleared.
  b.bank.applyFilteredVariables(-1, 200, -1, AllScopes);
  EXPECT_EQ(b.dynamic.get(), 1);
}

TEST(Filters, ClearFlagExtrasAndPlaceholders) {
  FilterBank b;
  b.bank.setValue("Dyn_UniverseFilter", "3;1", DF, 0, false);
  b.bank.setValue("Dyn_PlaceFilter", "5;2", DF, 0, false);
  b.bank.setValue("Dyn", "9", DF, 0, false);
  EXPECT_FALSE(b.bank.clearFlagExtras("Missing", true, true, true, true));
  // Resets the value from 9 to the default 1 and drops the universe filter, but leaves the place
  // filter.
  EXPECT_TRUE(b.bank.clearFlagExtras("Dyn", true, true, false, false));
  EXPECT_EQ(b.dynamic.get(), 1);
  b.bank.applyFilteredVariables(1, 2, -1, AllScopes);
  EXPECT_EQ(b.dynamic.get(), 5) << "the place filter was kept";

  // No flag is registered under this name, so the bank keeps the value as a placeholder.
  b.bank.setValue("Pending", "1", DF, 0, false);
  std::string text;
  ASSERT_TRUE(b.bank.getFlagValueText("Pending", &text, true));
  b.bank.removePlaceholders();
  EXPECT_FALSE(b.bank.getFlagValueText("Pending", &text, true));
  // A registered flag is not affected by the removal.
  EXPECT_TRUE(b.bank.getFlagValueText("Dyn", &text, false));
}

}  // namespace
}  // namespace FLog
