/*
 * Exercises the bank through its public calls, from registration and settings to overrides,
 * captured texts, detaching, visitors and shadows. Most tests build a private FFlagBank, register
 * local variables with record and registerOne, push texts in through setValue, and then check both
 * the variable and what the bank reports. The first test instead runs the deferred initialisers
 * and reads the process-wide bank filled from the linker sections. The override table, the switch
 * and the flags declared by macro are shared by the whole process, so tests that change them put
 * them back before they end.
 */
#include "base/flags/flag_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

// Flags of this test program, registered through the linker sections.
ZVT_DFINT(BankTestNegative, -1)
ZVT_FLOG(BankTestMacroprofile, 17, 3)
ZVT_DFSTRING(BankTestText, "compiled-in text")
ZVT_FFLAG(BankTestOn, true)
ZVT_DFINT(BankTestVersioned, 5)
ZVT_FLAG_VERSION(BankTestVersioned, 2)
ZVT_DFFLAG(BankTestStated, false)
ZVT_FLAG_STATE(BankTestStated, 3)

ZVT_DECLARE_FLOG(FastLogValueChanged)
ZVT_DECLARE_DFFLAG(GetFFlagsReportsPreOverrideDefaults)

namespace FLog {
namespace {

using testing::LogCapture;
using testing::ScopedChannel;

// `type` is the storage code of the record (kStorageFInt and the like), not the kType code that
// the reads hand back. The length is measured from the text, so `name` must not be null.
FlagRegistrationRecord record(const char* name, void* storage, uint32_t scope, uint8_t type) {
  return FlagRegistrationRecord{
      name, std::char_traits<char>::length(name), storage, scope, type, {0, 0, 0}};
}

// Registers one variable of a private bank through the walker.
void registerOne(FFlagBank& bank, const FlagRegistrationRecord& r) {
  // The walker takes the bank mutex itself, so this must not be called from inside runLocked. The
  // absent version and state arrays are passed as null with a count of 0.
  const FlagRegistrationRecord* records[] = {&r};
  bank.registerFlagArrays(records, 1, nullptr, 0, nullptr, 0);
}

// Turns a failed read into a visible marker, so a missing key cannot be mistaken for a flag whose
// text is empty. The key is looked up exactly as given, without adding a version, and a pending
// placeholder counts as absent unless `placeholders` is true.
std::string valueText(FFlagBank& bank, std::string_view key, bool placeholders = false) {
  std::string text;
  return bank.getFlagValueText(key, &text, placeholders) ? text : std::string("<absent>");
}

TEST(FlagBank, DeferredInitialisersRegisterTheLinkerSections) {
  // getFlagBank returns null until the initialisers have run, so this call has to come before the
  // first use of the bank.
  ZVT::runDynamicInitializers();
  FFlagBank* bank = getFlagBank();
  ASSERT_NE(bank, nullptr);
  ZVT::runDynamicInitializers();
  EXPECT_EQ(getFlagBank(), bank) << "a second run does nothing";

  struct Case {
    const char* key;
    const char* text;
  };
  // A log channel prints its level by name and then its number, so the channel declared with 17
  // and 3 reads "Warning,17". The flag with version 2 is held only as "BankTestVersioned2"; its
  // plain name finds nothing.
  const Case cases[] = {
      {"BankTestNegative", "-1"},           {"BankTestMacroprofile", "Warning,17"},
      {"BankTestText", "compiled-in text"}, {"BankTestOn", "true"},
      {"BankTestVersioned2", "5"},          {"BankTestVersioned", "<absent>"},
      {"BankTestStated", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(valueText(*bank, c.key), c.text) << c.key;

  // The key is built from the variable's own name plus its version in decimal: "BankTestVersioned"
  // and 2 give "BankTestVersioned2". A variable without a version keeps its bare name as key.
  EXPECT_EQ(getBankKey(DFInt::BankTestVersioned), "BankTestVersioned2");
  EXPECT_EQ(getBankKey(DFInt::BankTestNegative), "BankTestNegative");
  EXPECT_EQ(getFlagVersion("BankTestVersioned"), std::optional<uint32_t>(2));
  EXPECT_EQ(getFlagVersion("BankTestNegative"), std::nullopt);
  EXPECT_EQ(getFlagState("BankTestStated"), 3u);

  int32_t value = 0;
  int32_t defaultValue = 0;
  uint32_t type = 0;
  uint32_t scope = 0;
  ASSERT_TRUE(getIntFlag("BankTestVersioned", &value, &defaultValue, &type, &scope))
      << "typed reads translate the plain name of a versioned flag";
  EXPECT_EQ(value, 5);
  EXPECT_EQ(type, kTypeFInt);
  EXPECT_EQ(scope, DF);
  std::string text;
  // Unlike the typed read above, the text read does not translate the plain name. Asking for
  // placeholders as well shows that re-keying leaves nothing behind under the old key.
  EXPECT_FALSE(getFlagValueText("BankTestVersioned", &text, true));
  // The bank itself, the logging core's and the runtime's flags are there.
  EXPECT_TRUE(getFlagValueText("FastLogValueChanged", &text, false));
  EXPECT_TRUE(getFlagValueText("SplitHashNoRehashOnExistingKey", &text, false));
  EXPECT_FALSE(areShadowValuesEnabled());
  EXPECT_TRUE(getShadowMismatches().empty());
}

TEST(FlagBank, WalkerSkipsBadRecordsAndTakesOverPendingValues) {
  FFlagBank bank;
  // Values that arrive before their flag registers wait in a placeholder.
  EXPECT_FALSE(bank.setValue("Merged", "7", DF, kTypeFInt, false));
  // The suffix decides where a text goes, so none of these four calls disturbs the pending value
  // "7". Filter texts accumulate in order of arrival: the second one is added after the first
  // instead of replacing it.
  bank.setValue("Merged_Staged", "9;Rollout;50;60;Promote;2024-01-01 00:00:00", DF, 0, false);
  bank.setValue("Merged_UniverseFilter", "1;100", DF, 0, false);
  bank.setValue("Merged_UniverseFilter", "2;200", DF, 0, false);
  bank.setValue("Merged_Qmr", "1;L;E;7;flagbank", DF, 0, false);
  EXPECT_EQ(valueText(bank, "Merged"), "<absent>") << "a placeholder is no registered value";
  EXPECT_EQ(valueText(bank, "Merged", true), "7");

  // The compiled-in 1 differs from the pending 7, which lets the checks below tell the current
  // value from the default. The last initialiser is the length of the name and has to match it.
  FInt::Value merged{1, 0, "Merged", 6};
  FFlag::Value on{1, "WalkOn", 6};
  bool unknownStorage = false;
  const FlagRegistrationRecord good = record("Merged", &merged, DF, kStorageFInt);
  const FlagRegistrationRecord flag = record("WalkOn", &on, F, kStorageFFlag);
  // Storage code 5 is one above the highest accepted code, 4.
  const FlagRegistrationRecord bad = record("WalkBad", &unknownStorage, F, 5);
  // Nulls and the bad record sit ahead of and between the good ones, so the test fails if the walk
  // stops at a skipped entry instead of moving on.
  const FlagRegistrationRecord* records[] = {nullptr, &bad, &good, nullptr, &flag};
  bank.registerFlagArrays(records, 5, nullptr, 0, nullptr, 0);

  // Placeholders are included here, so this also proves that the skipped record left no pending
  // entry behind.
  EXPECT_EQ(valueText(bank, "WalkBad", true), "<absent>");
  EXPECT_EQ(valueText(bank, "WalkOn"), "true");
  EXPECT_EQ(merged.get(), 7) << "the pending text is applied to the variable";
  uint32_t type = 0;
  int32_t defaultValue = 0;
  // Outputs the caller does not need may be passed as null, as the value and the scope are here.
  ASSERT_TRUE(bank.getIntFlag("Merged", nullptr, &defaultValue, &type, nullptr));
  EXPECT_EQ(type, kTypeFInt);
  EXPECT_EQ(defaultValue, 1) << "the default is the variable's compiled-in value";

  struct Seen {
    std::string rollout;
    FilterList universe;
  } seen;
  // The visitors take plain function pointers, so the lambdas cannot capture; results travel
  // through `user`. The callbacks have all run when the visitor returns, which is why a local
  // object can receive them.
  bank.visitRolloutFlags(
      [](const std::string& key, const std::string&, const std::string& rollout, uint32_t,
         void* user) {
        if (key == "Merged") static_cast<Seen*>(user)->rollout = rollout;
      },
      &seen, AllScopes);
  bank.visitFlagFilters(
      [](const std::string& key, const std::string&, const FilterList& universe, const FilterList&,
         const FilterList&, void* user) {
        if (key == "Merged") static_cast<Seen*>(user)->universe = universe;
      },
      &seen, AllScopes);
  EXPECT_EQ(seen.rollout, "9;Rollout;50;60;Promote;2024-01-01 00:00:00");
  EXPECT_EQ(seen.universe, (FilterList{"1;100", "2;200"}));
  EXPECT_EQ(bank.composeQmrValue("Merged", "3"), "") << "experiment data is not carried over";

  // A second registration under the name replaces the first and inherits its
  // current text.
  FInt::Value replacement{40, 0, "Merged", 6};
  registerOne(bank, record("Merged", &replacement, DF, kStorageFInt));
  EXPECT_EQ(replacement.get(), 7);
  // Only entries still waiting for a variable are dropped. "Merged" began as a placeholder but
  // became a registered value, so it must survive.
  bank.removePlaceholders();
  EXPECT_EQ(valueText(bank, "Merged"), "7");
}

TEST(FlagBank, VersionsRekeyFlagsAndStatesFollowThem) {
  FFlagBank bank;
  FFlag::Value versioned{0, "Versioned", 9};
  registerOne(bank, record("Versioned", &versioned, DF, kStorageFFlag));
  const FlagVersionRecord version{"Versioned", 9, 2};
  const FlagVersionRecord ghost{"Ghost", 5, 4};
  const FlagStateRecord state{"Versioned", 9, 4};
  // "Ghost" names no registered flag, so its version is ignored and no placeholder appears for it.
  // The null before it must not end the walk.
  const FlagVersionRecord* versions[] = {&version, nullptr, &ghost};
  const FlagStateRecord* states[] = {&state};
  // The state record carries the plain name, yet its state ends up under "Versioned2". This relies
  // on versions being applied before states within one call; otherwise state 4 would be filed
  // under a key that is about to disappear.
  bank.registerFlagArrays(nullptr, 0, versions, 3, states, 1);

  EXPECT_EQ(valueText(bank, "Versioned"), "<absent>");
  EXPECT_EQ(valueText(bank, "Versioned2"), "false");
  EXPECT_EQ(bank.getFlagVersion("Ghost"), std::nullopt);
  EXPECT_EQ(valueText(bank, "Ghost", true), "<absent>");
  EXPECT_EQ(bank.getFlagState("Versioned2"), 4u);
  EXPECT_EQ(bank.getFlagState("Versioned"), 0u);
  EXPECT_FALSE(bank.isFlagStateTwo("Versioned2"));
  EXPECT_FALSE(bank.registerFlagVersion("Versioned", 3)) << "the plain name is gone";

  // The settings setter does not translate names.
  EXPECT_FALSE(bank.setValue("Versioned", "true", DF, kTypeFFlag, false));
  // The text for the plain name went into a new placeholder called "Versioned", so the variable,
  // now held under "Versioned2", keeps its old value.
  EXPECT_FALSE(versioned.get());
  EXPECT_EQ(valueText(bank, "Versioned", true), "true");
  EXPECT_TRUE(bank.setValue("Versioned2", "true", DF, kTypeFFlag, false));
  EXPECT_TRUE(versioned.get());
  EXPECT_EQ(makeVersionedName("BatchedReporterSetTimeout", 2), "BatchedReporterSetTimeout2");
}

TEST(FlagBank, RunTimeRegistrationAndCounts) {
  FFlagBank bank;
  Channel channel{0 | (3u << 8), "RunTimeChannel"};
  int plainInt = -3;
  bool plainBool = true;
  FString::Value text{"abc"};
  FInt::Value named{12, 0, "NamedInt", 8};
  FFlag::Value flag{0, "Flag", 4};
  EXPECT_TRUE(bank.registerChannel("RunTimeChannel", &channel, DF));
  EXPECT_TRUE(bank.registerInt("PlainInt", &plainInt, SF));
  EXPECT_TRUE(bank.registerBool("PlainBool", &plainBool, SF));
  EXPECT_TRUE(bank.registerString("SyncText", &text, SF));
  EXPECT_TRUE(bank.registerIntValue(&named, F));
  // The name passed in becomes the key, even though the variable calls itself "Flag".
  // registerIntValue above has no such argument and uses the variable's own name.
  EXPECT_TRUE(bank.registerFlagValue("OtherFlag", &flag, F));
  bank.setValue("PendingSync", "1", SF, 0, false);

  struct Types {
    std::map<std::string, std::pair<uint32_t, uint32_t>> seen;
  } types;
  bank.visitFlagTypes(
      [](const std::string& key, const std::string&, uint32_t scope, uint32_t type, void* user) {
        static_cast<Types*>(user)->seen[key] = {scope, type};
      },
      &types, AllScopes);
  const std::map<std::string, std::pair<uint32_t, uint32_t>> expected = {
      {"RunTimeChannel", {DF, kTypeFLog}}, {"PlainInt", {SF, kTypeFInt}},
      {"PlainBool", {SF, kTypeFFlag}},     {"SyncText", {SF, kTypeFString}},
      {"NamedInt", {F, kTypeFInt}},        {"OtherFlag", {F, kTypeFFlag}},
  };
  EXPECT_EQ(types.seen, expected) << "placeholders are not visited";
  // The three are PlainInt, PlainBool and SyncText. PendingSync was set with scope SF too, but a
  // placeholder is not a registered value and is not counted.
  EXPECT_EQ(bank.countRegisteredFlags(), 3u);

  std::string value;
  std::string defaultValue;
  uint32_t type = 99;
  uint32_t scope = 99;
  ASSERT_TRUE(bank.getStringFlag("SyncText", &value, &defaultValue, &type, &scope));
  EXPECT_EQ(value, "abc");
  // The output variables are reused on purpose: type and scope are overwritten with 0, while
  // defaultValue still holds "abc" from the previous read. After reading a placeholder, a caller
  // must not treat the default as belonging to that key.
  ASSERT_TRUE(bank.getStringFlag("PendingSync", &value, &defaultValue, &type, &scope));
  EXPECT_EQ(value, "1");
  EXPECT_EQ(type, 0u) << "a placeholder has no type or scope";
  EXPECT_EQ(scope, 0u);
  EXPECT_EQ(defaultValue, "abc") << "nor a default to report";
  bool b = false;
  bool bDefault = false;
  ASSERT_TRUE(bank.getBoolFlag("PlainBool", &b, &bDefault, nullptr, nullptr));
  EXPECT_TRUE(b);
  EXPECT_TRUE(bDefault);
  EXPECT_FALSE(bank.getIntFlag("Nothing", nullptr, nullptr, nullptr, nullptr));
}

TEST(FlagBank, OverrideValuesFollowModesListsAndTheOverrideTable) {
  FFlagBank bank;
  FFlag::Value overridden{1, "Overridden", 10};
  FFlag::Value stateful{0, "Stateful", 8};
  FFlag::Value other{0, "Other", 5};
  registerOne(bank, record("Overridden", &overridden, DF, kStorageFFlag));
  registerOne(bank, record("Stateful", &stateful, F, kStorageFFlag));
  registerOne(bank, record("Other", &other, F, kStorageFFlag));
  bank.setFlagState("Stateful", 1);
  // The table belongs to the process, not to `bank`, so it is copied here and put back at the end.
  // The copy holds the pointers only, not the texts.
  const ValueOverrides saved = getValueOverrides();
  // Entries are matched by full key: scope DF and a boolean type give "DFFlag", followed by the
  // name. computeOverrideValue gets no scope argument, so the match depends on the flag being
  // registered as DF.
  addValueOverride("DFFlagOverridden", "false");

  struct Case {
    int mode;
    const char* name;
    uint32_t type;
    const char* value;
    const char* result;
  };
  // The rows show which rule wins. Names starting with Debug, Test or clb keep their value, and
  // the case of Debug does not matter. Listed names beat the mode: DevAssetExport becomes "true"
  // even in mode 2. An integer such as "12" stays, but a HundredthPercent integer holding "false"
  // or "True" becomes "10000" in mode 1 and "0" in mode 2. The table's "false" beats the "true" of
  // mode 1, while mode 0 ignores the table.
  const Case cases[] = {
      {1, "DebugThing", kTypeFFlag, "false", "false"},
      {2, "dEbUgThing", kTypeFFlag, "true", "true"},
      {1, "TestThing", kTypeFFlag, "false", "false"},
      {1, "clbThing", kTypeFFlag, "false", "false"},
      {0, "UseVoiceAttention", kTypeFFlag, "true", "true"},
      {1, "DevAssetExport", kTypeFFlag, "false", "true"},
      {2, "DevAssetExport", kTypeFFlag, "false", "true"},
      {3, "DevAssetExport", kTypeFFlag, "False", "true"},
      {1, "UseVoiceAttention", kTypeFFlag, "true", "false"},
      {1, "FilterZorvatScriptWarning2", kTypeFFlag, "false", "false"},
      {1, "SomeInt", kTypeFInt, "12", "12"},
      {1, "FooHundredthPercent", kTypeFInt, "false", "10000"},
      {2, "FooHundredthPercent", kTypeFInt, "True", "0"},
      {1, "FooHundredthPercent", kTypeFFlag, "false", "true"},
      {2, "AnyFlag", kTypeFFlag, "true", "false"},
      {1, "Overridden", kTypeFFlag, "true", "false"},
      {0, "Overridden", kTypeFFlag, "true", "true"},
      {3, "Stateful", kTypeFFlag, "false", "true"},
      {3, "Other", kTypeFFlag, "false", "false"},
      {4, "Other", kTypeFFlag, "true", "true"},
  };
  // The failure message goes to this channel, which has to be open for the capture to see it.
  ScopedChannel open(FLog::FastLogValueChanged, 6, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " " << c.name << " " << c.value);
    // A fresh capture for each row keeps a message logged by one case from satisfying the check of
    // the next.
    LogCapture log;
    EXPECT_EQ(bank.computeOverrideValue(c.mode, c.name, c.type, c.value), c.result);
    // An unchanged value is not a failure by itself: mode 0 and the Debug names log nothing. The
    // message is expected only for "Other", whose state is 0 in the mode 3 row and whose other row
    // uses mode 4, which has no rule.
    const bool failed = (c.mode >= 3) && std::string(c.name) == "Other";
    EXPECT_EQ(log.contains("[FLog::FastLogValueChanged] Failed to apply any override!"), failed);
  }
  getValueOverrides() = saved;
}

TEST(FlagBank, OverrideTableLookups) {
  // clearValueOverrides below empties the table for the whole process, so earlier entries come
  // back only through this copy.
  const ValueOverrides saved = getValueOverrides();
  EXPECT_EQ(findValueOverride(nullptr), nullptr);
  EXPECT_EQ(findValueOverride(""), nullptr) << "the initial null pair never matches";
  addValueOverride("FIntTwice", "1");
  addValueOverride("FIntOther", "2");
  addValueOverride("FIntTwice", "  -42x");
  EXPECT_STREQ(findValueOverride("FIntTwice"), "  -42x") << "the latest pair wins";
  // Parsing skips the leading blanks and stops at the first character that is not a digit, so "
  // -42x" gives -42.
  EXPECT_EQ(findValueOverrideInt("FIntTwice"), -42);
  // A missing name and a stored "0" give the same result here; findValueOverride tells them apart
  // by returning null.
  EXPECT_EQ(findValueOverrideInt("FIntMissing"), 0);
  clearValueOverrides();
  EXPECT_EQ(findValueOverride("FIntOther"), nullptr);
  getValueOverrides() = saved;
}

TEST(FlagBank, CapturedDefaultsKeepTheFirstTextUntilStopped) {
  FFlagBank bank;
  FInt::Value flag{1, 0, "Captured", 8};
  registerOne(bank, record("Captured", &flag, DF, kStorageFInt));

  bank.captureDefault("Captured");
  EXPECT_EQ(bank.getCapturedDefaults().size(), 0u) << "nothing is captured before the start";
  bank.startCapturingDefaults();
  bank.captureDefault("Captured");
  // The value changes between two captures of the same key. The second capture would see "2", but
  // the entry made first, "1", has to stay.
  bank.setValue("Captured", "2", DF, 0, false);
  bank.captureDefault("Captured");
  bank.captureDefault("NotThere");
  auto captured = bank.getCapturedDefaults();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured.find("Captured")->value, "1");

  bank.stopCapturingDefaults();
  EXPECT_EQ(bank.getCapturedDefaults().size(), 0u);
  bank.startCapturingDefaults();
  bank.captureDefault("Captured");
  EXPECT_EQ(bank.getCapturedDefaults().size(), 0u) << "capturing never starts again";

  // Resetting is what allows capturing to start again after a stop. The next capture takes the
  // text current at that moment, "2", not the compiled-in 1.
  bank.resetCapturedDefaults();
  bank.startCapturingDefaults();
  bank.captureDefault("Captured");
  EXPECT_EQ(bank.getCapturedDefaults().find("Captured")->value, "2");
  // stopCapturingDefaults consults this flag when it runs, so it must be set before the call. It
  // is shared by the process and goes back to 0 straight afterwards.
  DFFlag::GetFFlagsReportsPreOverrideDefaults.word = 1;
  bank.stopCapturingDefaults();
  DFFlag::GetFFlagsReportsPreOverrideDefaults.word = 0;
  EXPECT_EQ(bank.getCapturedDefaults().size(), 1u) << "the flag keeps the texts for reporting";
}

TEST(FlagBank, DetachedFlagsIgnoreDynamicUpdates) {
  FFlagBank bank;
  FInt::Value dynamic{1, 0, "Dynamic", 7};
  FInt::Value fixed{1, 0, "Fixed", 5};
  registerOne(bank, record("Dynamic", &dynamic, DF, kStorageFInt));
  registerOne(bank, record("Fixed", &fixed, F, kStorageFInt));
  bank.detachAllDynamicFlags();
  // The result only says that the key was known. A caller cannot conclude from true that the
  // variable changed.
  EXPECT_TRUE(bank.setValue("Dynamic", "2", DF, 0, false)) << "known, but refused";
  EXPECT_EQ(dynamic.get(), 1);
  // Detaching blocks updates that arrive with scope DF; one sent with AllScopes still gets
  // through.
  EXPECT_TRUE(bank.setValue("Dynamic", "3", AllScopes, 0, false));
  EXPECT_EQ(dynamic.get(), 3);
  // "Fixed" has scope F, so detaching it has no effect and the following F update is applied.
  bank.detachDynamicFlag("Fixed");
  EXPECT_TRUE(bank.setValue("Fixed", "4", F, 0, false));
  EXPECT_EQ(fixed.get(), 4);
}

// Callbacks run without the bank mutex: they may use the bank again.
TEST(FlagBank, VisitorsSnapshotAndReleaseTheLockBeforeCallingBack) {
  FFlagBank bank;
  FFlag::Value a{0, "A", 1};
  FFlag::Value b{0, "B", 1};
  FFlag::Value c{0, "C", 1};
  registerOne(bank, record("A", &a, F, kStorageFFlag));
  registerOne(bank, record("B", &b, DF, kStorageFFlag));
  registerOne(bank, record("C", &c, SF, kStorageFFlag));
  bank.setFlagState("B", 2);
  struct Context {
    FFlagBank* bank;
    std::vector<std::string> keys;
    std::vector<uint32_t> states;
  } context{&bank, {}, {}};
  // The mask selects by scope, so "A" with scope F is never passed to the callback and stays
  // false.
  bank.visitFlagStates(
      [](const std::string& key, const std::string&, uint32_t state, void* user) {
        auto* ctx = static_cast<Context*>(user);
        ctx->keys.push_back(key);
        ctx->states.push_back(state);
        ctx->bank->setValue(key, "true", AllScopes, 0, false);  // would deadlock under the lock
      },
      &context, DF | SF);
  EXPECT_EQ(context.keys, (std::vector<std::string>{"B", "C"}));
  // "C" has no recorded state and is reported with 0.
  EXPECT_EQ(context.states, (std::vector<uint32_t>{2, 0}));
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(a.get());
}

TEST(FlagBank, ShadowTablesTrackTheirVariables) {
  FFlagBank bank;
  FFlag::Value flag{0, "ShadowFlag", 10};
  FInt::Value value{5, 0, "ShadowInt", 9};
  registerOne(bank, record("ShadowFlag", &flag, F, kStorageFFlag));
  registerOne(bank, record("ShadowInt", &value, F, kStorageFInt));
  // Takes the current values as the starting shadows, so the comparison that follows finds no
  // difference.
  bank.rebuildShadows();
  EXPECT_TRUE(bank.getShadowMismatches().empty());
  // These setters write the variable and its shadow together, which keeps the two in step.
  bank.setFlagValueShadowed(flag, true);
  bank.setIntValueShadowed(value, 6);
  EXPECT_TRUE(flag.get());
  EXPECT_EQ(value.get(), 6);
  EXPECT_TRUE(bank.getShadowMismatches().empty());
  value.value = 7;  // written behind the bank's back
  const std::vector<ShadowMismatch> mismatches = bank.getShadowMismatches();
  // Only the integer differs: its shadow is still the 6 from the setter while the variable holds
  // 7. The boolean agrees with its shadow and is not listed. The assertion also guards the
  // indexing below.
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_STREQ(mismatches[0].name, "ShadowInt");
  EXPECT_EQ(mismatches[0].shadow, 6);
  EXPECT_EQ(mismatches[0].current, 7);
  EXPECT_EQ(mismatches[0].type, kTypeFInt);
}

// One thread takes both bank locks together while another keeps taking each
// of them alone: the two-lock acquisition must neither block for good nor
// leave a lock behind.
TEST(FlagBank, BankAndShadowLocksTogetherUnderContention) {
  FFlagBank bank;
  FFlag::Value flag{0, "Contended", 9};
  registerOne(bank, record("Contended", &flag, F, kStorageFFlag));
  // The thread uses `bank` by reference, so it must be joined before the test returns.
  std::thread rebuilder([&] {
    for (int i = 0; i < 300; ++i) bank.rebuildShadows();
  });
  for (int i = 0; i < 300; ++i) {
    // The setter needs the shadow mutex and runLocked the bank mutex, so the rebuilding thread
    // meets contention on either lock.
    bank.setFlagValueShadowed(flag, i % 2 == 0);
    bank.runLocked([](void*) {}, nullptr);
  }
  rebuilder.join();
  // Each writer has finished by now, so the last value written must match its shadow. The call
  // would also hang if a lock it needs had been left held.
  EXPECT_TRUE(bank.getShadowMismatches().empty());
}

TEST(FlagBank, FullKeysAndStoredSettings) {
  struct Case {
    uint32_t scope;
    uint32_t type;
    const char* prefix;
  };
  // A known scope without a type gives just the scope letters, as in "DF". Detached, combined and
  // other scopes give no prefix even with a valid type, so the full key of such a flag is its bare
  // name.
  const Case cases[] = {
      {DF, kTypeFFlag, "DFFlag"}, {F, kTypeFInt, "FInt"},      {SF, kTypeFString, "SFString"},
      {F, kTypeFLog, "FLog"},     {DF, kTypeNone, "DF"},       {DFDetached, kTypeFFlag, ""},
      {AllScopes, kTypeFInt, ""}, {ABNewUsers, kTypeNone, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(getFlagPrefix(c.scope, c.type), c.prefix);

  FFlagBank bank;
  EXPECT_EQ(bank.getSettingsFileName(), "FlagsSet.json");
  EXPECT_EQ(bank.getStoredByteC(), 1u);
  bank.setStoredIntA(-9);
  EXPECT_EQ(bank.getStoredIntA(), -9);
  // The switch is reached through free functions and is not part of the `bank` above, so the test
  // clears it again before it ends.
  EXPECT_FALSE(isSwitchSet());
  setSwitch();
  EXPECT_TRUE(isSwitchSet());
  clearSwitch();
  EXPECT_FALSE(isSwitchSet());
}

}  // namespace
}  // namespace FLog
