/*
 * Checks the settings loader from the key grammar to the state of a bank. RecordingProc notes how
 * each key is read without touching a bank; most other tests load documents into a private
 * FFlagBank that has the LoaderFlags variables registered, then read those variables back. The
 * override table, the log channels and the process-wide bank are shared by the tests, so those
 * that add overrides put the old table back. Rollouts are applied at set times after
 * kRolloutStart, with given fractions and a chooser that agrees to everything, which keeps the
 * results repeatable.
 */
#include "base/flags/settings_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/date_time.h"

ZVT_DECLARE_DFFLAG(GetFFlagsReportsPreOverrideDefaults)

namespace FLog {
namespace {

using testing::FixedFractions;
using testing::FunctionChooser;
using testing::LogCapture;

std::string readFixture(const char* name) {
  // A file that cannot be opened gives an empty string and no failure here. An empty text is a
  // parse error for the loader, so the tests still notice it.
  std::ifstream in(std::string(ZVT_SOURCE_DIR) + "/base/flags/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "<absent>" mark tells a missing flag from one whose text is empty. With `placeholders` set,
// names that were set but never registered are found too.
std::string valueText(FFlagBank& bank, std::string_view key, bool placeholders = false) {
  std::string text;
  return bank.getFlagValueText(key, &text, placeholders) ? text : std::string("<absent>");
}

// The variables the settings fixture talks about, registered in a private
// bank through the walker.
struct LoaderFlags {
  // The number after each name is its length without the terminating NUL and must match the name;
  // the registration records below repeat it.
  FFlag::Value staticOn{0, "LoaderStaticOn", 14};
  FFlag::Value dynamic{0, "LoaderDynamic", 13};
  FInt::Value count{0, 0, "LoaderCount", 11};
  FInt::Value fraction{0, 0, "LoaderFraction", 14};
  // The initial values matter: the second-update test expects flags that an update leaves out to
  // return to them.
  FString::Value text{"compiled text"};
  // The low byte is the level, here 0, and the next byte the threshold, here 3.
  Channel channel{0 | (3u << 8), "LoaderChannel"};
  FString::Value sync{""};
  FInt::Value staged{0, 0, "LoaderStaged", 12};
  FFlag::Value placed{0, "LoaderPlaced", 12};
  FInt::Value experiment{0, 0, "LoaderExperiment", 16};

  explicit LoaderFlags(FFlagBank& bank) {
    // The records and the pointer list end with this constructor; the variables they point to live
    // on with the struct.
    const FlagRegistrationRecord records[] = {
        {"LoaderStaticOn", 14, &staticOn, F, kStorageFFlag, {}},
        {"LoaderDynamic", 13, &dynamic, DF, kStorageFFlag, {}},
        {"LoaderCount", 11, &count, DF, kStorageFInt, {}},
        {"LoaderFraction", 14, &fraction, DF, kStorageFInt, {}},
        {"LoaderText", 10, &text, DF, kStorageFString, {}},
        {"LoaderChannel", 13, &channel, DF, kStorageFLog, {}},
        {"LoaderSync", 10, &sync, SF, kStorageFString, {}},
        {"LoaderStaged", 12, &staged, DF, kStorageFInt, {}},
        {"LoaderPlaced", 12, &placed, DF, kStorageFFlag, {}},
        {"LoaderExperiment", 16, &experiment, DF, kStorageFInt, {}},
    };
    std::vector<const FlagRegistrationRecord*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    bank.registerFlagArrays(pointers.data(), pointers.size(), nullptr, 0, nullptr, 0);
  }
};

// Records what the key grammar makes of each member.
class RecordingProc final : public ZVT::FastLogJSON {
 public:
  struct Applied {
    std::string name;
    std::string value;
    uint32_t scope;
    uint32_t type;
    bool isOverride;
  };
  void applyValue(std::string_view name, std::string_view value, uint32_t scope, uint32_t type,
                  bool isOverride) override {
    // Both texts are copied because the views point into the parsed document, which is gone by the
    // time a test looks at `applied`.
    applied.push_back({std::string(name), std::string(value), scope, type, isOverride});
  }
  std::vector<Applied> applied;
};

// The same moment as the start time in the staged text of the override test.
const int64_t kRolloutStart = ZVT::Time::parseDateTime("2024-01-01 00:00:00");

// Runs each key through FastLogJSON::setValue and compares scope, type and name. The rejected keys
// cover type words that SF lacks, a missing scope letter or type word, a prefix with no name after
// it, and wrong case. "DFoo" fails because "Foo", left after the D, starts with no type word.
TEST(SettingsKeys, GrammarGivesScopeTypeAndName) {
  struct Case {
    const char* key;
    bool accepted;
    const char* name;
    uint32_t scope;
    uint32_t type;
  };
  const Case cases[] = {
      {"FFlagFoo", true, "Foo", F, kTypeFFlag},
      {"DFFlagFoo", true, "Foo", DF, kTypeFFlag},
      {"DFInt::Bar_Staged", true, "Bar_Staged", DF, kTypeFInt},
      {"FLogChannel", true, "Channel", F, kTypeFLog},
      {"FStringText", true, "Text", F, kTypeFString},
      {"DFLog::Chan", true, "Chan", DF, kTypeFLog},
      {"SFFlagSync", true, "Sync", SF, kTypeFFlag},
      {"SFStringSync", true, "Sync", SF, kTypeFString},
      {"ABNewUsersTrial", true, "Trial", ABNewUsers, kTypeNone},
      {"ABNewVantryUsersTrial", true, "Trial", ABNewVantryUsers, kTypeNone},
      {"ABAllUsers::Trial", true, "Trial", ABAllUsers, kTypeNone},
      {"SFIntSync", false, "", 0, 0},
      {"SFLogSync", false, "", 0, 0},
      {"", false, "", 0, 0},
      {"Foo", false, "", 0, 0},
      {"DFoo", false, "", 0, 0},
      {"FFoo", false, "", 0, 0},
      {"XFFlagFoo", false, "", 0, 0},
      {"DFFlag", false, "", 0, 0},
      {"FInt::", false, "", 0, 0},
      {"dfflagFoo", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RecordingProc proc;
    const std::string key = c.key;
    EXPECT_EQ(proc.setValue(key.data(), key.size(), "v", 1, false, false), c.accepted);
    ASSERT_EQ(proc.applied.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      // Taken whole, with every scope, when the caller accepts unknown keys.
      if (key.empty()) continue;
      // The same processor can be used again, since the rejected call recorded nothing; exactly
      // one entry is expected after this one.
      EXPECT_TRUE(proc.setValue(key.data(), key.size(), "v", 1, false, true));
      ASSERT_EQ(proc.applied.size(), 1u);
      EXPECT_EQ(proc.applied[0].name, key);
      EXPECT_EQ(proc.applied[0].scope, AllScopes);
      EXPECT_EQ(proc.applied[0].type, kTypeNone);
      continue;
    }
    EXPECT_EQ(proc.applied[0].name, c.name);
    EXPECT_EQ(proc.applied[0].scope, c.scope);
    EXPECT_EQ(proc.applied[0].type, c.type);
  }
}

// The first table checks that only the last suffix is taken off and that case counts. "Qmr" has
// three characters, fewer than the shortest suffix, and "_Qmr" leaves an empty name.
TEST(SettingsKeys, SuffixesRouteTheValue) {
  struct Case {
    const char* name;
    KeySuffix suffix;
    const char* stripped;
  };
  const Case cases[] = {
      {"Foo_Qmr", KeySuffix::kQmr, "Foo"},
      {"Foo_QmrValue", KeySuffix::kQmrValue, "Foo"},
      {"Foo_Staged", KeySuffix::kStaged, "Foo"},
      {"Foo_UniverseFilter", KeySuffix::kUniverseFilter, "Foo"},
      {"LongerName_PlaceFilter", KeySuffix::kPlaceFilter, "LongerName"},
      {"A_PlaceFilter", KeySuffix::kPlaceFilter, "A"},
      {"Foo_DataCenterFilter", KeySuffix::kDataCenterFilter, "Foo"},
      {"_Qmr", KeySuffix::kQmr, ""},
      {"Qmr", KeySuffix::kNone, "Qmr"},
      {"Foo", KeySuffix::kNone, "Foo"},
      {"Foo_qmr", KeySuffix::kNone, "Foo_qmr"},
      {"Foo_Staged_Qmr", KeySuffix::kQmr, "Foo_Staged"},
      {"Foo_QmrValue_Staged", KeySuffix::kStaged, "Foo_QmrValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view stripped;
    EXPECT_EQ(splitKeySuffix(c.name, &stripped), c.suffix);
    EXPECT_EQ(stripped, c.stripped);
  }

  struct Prefix {
    const char* key;
    bool keep;
    const char* name;
    bool found;
  };
  // "SFStringFoo" is not recognised here, although the key grammar above accepts "SFStringSync".
  const Prefix prefixes[] = {
      {"DFIntFoo", false, "Foo", true},
      {"FString::Foo", false, "Foo", true},
      {"SFFlagFoo", false, "Foo", true},
      {"SFStringFoo", false, "", false},
      {"SFStringFoo", true, "SFStringFoo", false},
      {"ABAllUsersFoo", false, "Foo", true},
      {"Plain", true, "Plain", false},
      {"Plain", false, "", false},
  };
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.key);
    // Starts as the opposite of the expected answer, so the check fails if the call does not write
    // it.
    bool found = !p.found;
    EXPECT_EQ(stripFlagKeyPrefix(p.key, p.keep, &found), p.name);
    EXPECT_EQ(found, p.found);
  }
  EXPECT_TRUE(isTrueText("True"));
  // The cast picks the pointer overload, which tests for null before it builds a string_view.
  EXPECT_FALSE(isTrueText(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(isTrueText("TRUE"));
}

// Sends each value through both document forms. 3000000000 is above 2147483647, so only the
// "applicationSettings" form takes it; 18446744073709551615 is above the signed 64-bit range, so
// neither does. A skipped value is not an error in either form.
TEST(SettingsLoader, ValueTextsDependOnTheForm) {
  struct Case {
    const char* json;
    const char* flat;      // null: skipped
    const char* settings;  // null: skipped
  };
  const Case cases[] = {
      {"\"text\"", "text", "text"},
      {"true", "True", "True"},
      {"false", "False", "False"},
      {"-7", "-7", "-7"},
      {"10.7", nullptr, "10"},
      {"-1.9", nullptr, "-1"},
      {"3000000000", nullptr, "3000000000"},
      {"-9223372036854775808", nullptr, "-9223372036854775808"},
      {"18446744073709551615", nullptr, nullptr},
      {"1e300", nullptr, nullptr},
      {"null", nullptr, nullptr},
      {"[1]", nullptr, nullptr},
      {"{\"a\":1}", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    RecordingProc flat;
    flat.parse((std::string("{\"FIntX\":") + c.json + "}").c_str());
    EXPECT_FALSE(flat.hasError());
    ASSERT_EQ(flat.applied.size(), c.flat ? 1u : 0u);
    if (c.flat) {
      EXPECT_EQ(flat.applied[0].value, c.flat);
    }

    RecordingProc settings;
    const std::string doc = std::string("{\"applicationSettings\":{\"FIntX\":") + c.json + "}}";
    EXPECT_TRUE(settings.parseApplicationSettings(doc.data(), doc.size()));
    // An override left in the process-wide table would be replayed into `applied` and spoil this
    // count, which is why the override tests restore the table.
    ASSERT_EQ(settings.applied.size(), c.settings ? 1u : 0u);
    if (c.settings) {
      EXPECT_EQ(settings.applied[0].value, c.settings);
    }
  }
}

// Covers both kinds of failure: text that does not parse, and valid JSON without an
// "applicationSettings" object. "[]" belongs to the second kind, because only the settings form
// insists on that table.
TEST(SettingsLoader, BadDocumentsAreReportedAndApplyNothing) {
  // The log checks below need an error channel that openErrorChannel accepts, with a level of at
  // least 6 and a threshold of at least Warning.
  Channel& error = testing::testErrorChannel();
  (void)error;
  struct Case {
    const char* text;
    const char* errorPrefix;
  };
  const Case cases[] = {
      {"{\"applicationSettings\": {\"FIntX\": 1,}}", "SimpleJson, @"},
      {"", "SimpleJson, @0: "},
      {"{\"FIntX\": 1}", "Does not contain application settings table"},
      {"{\"applicationSettings\": [1]}", "Does not contain application settings table"},
      {"[]", "Does not contain application settings table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so a message from an earlier case cannot satisfy the check.
    LogCapture log;
    RecordingProc proc;
    EXPECT_FALSE(proc.parseApplicationSettings(c.text, std::strlen(c.text)));
    EXPECT_TRUE(proc.hasError());
    // rfind with position 0 can match only at the start, so this is a "starts with" test that
    // leaves the parser's own wording open.
    EXPECT_EQ(proc.errorText().rfind(c.errorPrefix, 0), 0u) << proc.errorText();
    EXPECT_TRUE(proc.applied.empty());
    EXPECT_TRUE(log.contains("[FLog::Error] Error loading settings: [" + proc.errorText() +
                             "] settings size = " + std::to_string(std::strlen(c.text))));
  }
  // The flat form reports a parse error the same way.
  RecordingProc flat;
  flat.parse("{nope");
  EXPECT_TRUE(flat.hasError());
  EXPECT_EQ(flat.errorText().rfind("SimpleJson, @1: ", 0), 0u) << flat.errorText();
  // The recorded error does not block later work: the member is applied although hasError() is
  // still true. The returned code is 0 whatever happens, so it proves nothing about the parse.
  EXPECT_EQ(flat.parse("{\"FIntY\":2}", 11).code, 0u);
  ASSERT_EQ(flat.applied.size(), 1u);

  LogCapture log;
  RecordingProc filtered;
  filtered.parseFiltered("{bad", 4, nullptr);
  EXPECT_TRUE(filtered.hasError());
  EXPECT_TRUE(log.contains("[FLog::Error] Filtered settings failed to parse:[SimpleJson, @1: "));
}

// "FIntBig" passes the predicate but does not fit 32 bits, so two members remain out of four. The
// predicate looks at whole keys, while `applied` holds the names without "FInt" or "FFlag".
TEST(SettingsLoader, FilteredParseAndHandlers) {
  RecordingProc proc;
  const char* text =
      R"({"FIntKeep": 5, "FIntDrop": 6, "FFlagKeepToo": true, "FIntBig": 5000000000})";
  proc.parseFiltered(text, std::strlen(text), [](const std::string& key, const std::string&) {
    return key.find("Keep") != std::string::npos || key == "FIntBig";
  });
  ASSERT_EQ(proc.applied.size(), 2u);
  EXPECT_EQ(proc.applied[0].name, "Keep");
  EXPECT_EQ(proc.applied[0].value, "5");
  EXPECT_EQ(proc.applied[1].value, "True");

  // Static because the handler is a plain function pointer: its lambda cannot capture a local
  // variable.
  static std::string handled;
  RecordingProc withHandler;
  ASSERT_TRUE(withHandler.registerHandler("DeprecatedOSXMajorVersion",
                                          [](const char* value) { handled = value; }));
  // The two keys differ only in the "FInt" prefix. Handlers are looked up by the whole key, so the
  // first goes to the handler and the second is read as a flag whose name happens to equal the
  // handler's key.
  const std::string doc =
      R"({"applicationSettings":{"DeprecatedOSXMajorVersion": 11, "FIntDeprecatedOSXMajorVersion": 12}})";
  ASSERT_TRUE(withHandler.parseApplicationSettings(doc.data(), doc.size()));
  EXPECT_EQ(handled, "11");
  ASSERT_EQ(withHandler.applied.size(), 1u) << "a handled key goes nowhere else";
  EXPECT_EQ(withHandler.applied[0].name, "DeprecatedOSXMajorVersion");
  EXPECT_EQ(withHandler.applied[0].value, "12");
}

// The fixture's keys loaded straight into a bank: plain values, staged
// rollout, place filter and experiment data end where they belong.
TEST(SettingsLoader, ApplicationSettingsFixtureLoadsIntoTheBank) {
  FFlagBank bank;
  LoaderFlags flags(bank);
  const std::string text = readFixture("application_settings.json");
  ASSERT_FALSE(text.empty());
  LocalProc proc(bank);
  ASSERT_TRUE(proc.parseApplicationSettings(text.data(), text.size())) << proc.errorText();

  EXPECT_TRUE(flags.staticOn.get());
  EXPECT_TRUE(flags.dynamic.get());
  EXPECT_EQ(flags.count.get(), 42);
  EXPECT_EQ(flags.fraction.get(), 10);
  EXPECT_EQ(flags.text.value(), "served text");
  EXPECT_EQ(flags.channel.level(), 7u);
  EXPECT_EQ(flags.channel.threshold(), 4u);
  EXPECT_EQ(flags.sync.value(), "synced");
  // Still the plain value: loading only stores the staged text, and applyStagedRollouts below
  // turns 1 into 100.
  EXPECT_EQ(flags.staged.get(), 1);
  EXPECT_EQ(flags.experiment.get(), 3);
  EXPECT_FALSE(flags.placed.get());
  EXPECT_EQ(valueText(bank, "LoaderUnknown", true), "True") << "kept for a later registration";
  // A null value is skipped before its key is read, so it does not even leave a placeholder.
  EXPECT_EQ(valueText(bank, "LoaderSkippedNull", true), "<absent>");
  // LocalProc does not pass through FFlagBank::loadSettingsUpdate, the step that sets this byte to
  // 0.
  EXPECT_EQ(bank.getStoredByteC(), 1u) << "only a collected update clears it";

  // The staged text is active and this installation enrolled.
  FixedFractions fractions({0.3, 0.5});
  FunctionChooser everyone([](const std::string&) { return true; });
  EXPECT_TRUE(bank.applyStagedRollouts(kRolloutStart + 60, fractions, everyone, AllScopes, false));
  EXPECT_EQ(flags.staged.get(), 100);
  // The chooser is asked about the one flag that has a staged text and no other.
  EXPECT_EQ(everyone.asked, (std::vector<std::string>{"LoaderStaged"}));

  // The middle argument is the place. The filter lets the flag through for 200 and not for 300,
  // and the second call has to undo what the first one set.
  bank.applyFilteredVariables(-1, 200, -1, AllScopes);
  EXPECT_TRUE(flags.placed.get());
  bank.applyFilteredVariables(-1, 300, -1, AllScopes);
  EXPECT_FALSE(flags.placed.get());

  bank.rebuildQmrTables();
  // The plain value was 3; rebuilding the tables puts the experiment's value in its place.
  EXPECT_EQ(flags.experiment.get(), 5);
  EXPECT_TRUE(bank.hasQmrAssignment("LoaderExperiment", "5", 12, "layerA", "expA"));
  EXPECT_TRUE(bank.isQmrValueActive("LoaderExperiment_Qmr", "5"));
  EXPECT_EQ(bank.listQmrLayers(), (std::vector<std::pair<int32_t, std::string>>{{12, "layerA"}}));
}

// The same fixture as a settings update, then a second update that leaves
// most dynamic flags out: they return to their defaults.
TEST(SettingsLoader, SecondUpdateResetsTheDynamicFlagsItLeavesOut) {
  FFlagBank bank;
  LoaderFlags flags(bank);
  // Set before the update is applied, so that the place filter matches and LoaderPlaced comes out
  // true below.
  bank.setPlaceId(200);
  const std::string text = readFixture("application_settings.json");
  SettingsUpdate first;
  ASSERT_TRUE(bank.loadSettingsUpdate(text.data(), text.size(), first));
  EXPECT_EQ(bank.getStoredByteC(), 0u);
  // These maps hold only the "_Staged" and "_Qmr" members; the staged text is also among
  // first.values under its full name.
  EXPECT_EQ(first.staged.size(), 1u);
  EXPECT_EQ(first.qmrData.size(), 1u);
  EXPECT_EQ(flags.count.get(), 0) << "collecting applies nothing yet";

  FixedFractions fractions({0.3, 0.5});
  FunctionChooser everyone([](const std::string&) { return true; });
  bank.applySettingsUpdate(first, kRolloutStart + 60, fractions, everyone, DF);
  EXPECT_FALSE(flags.staticOn.get()) << "an update carries dynamic flags only";
  EXPECT_TRUE(flags.dynamic.get());
  EXPECT_EQ(flags.count.get(), 42);
  EXPECT_EQ(flags.fraction.get(), 10);
  EXPECT_EQ(flags.text.value(), "served text");
  EXPECT_EQ(flags.channel.level(), 7u);
  EXPECT_EQ(flags.sync.value(), "") << "nor synchronised ones";
  // A single applySettingsUpdate call covers the rollout, filter and experiment steps that the
  // previous test took one by one.
  EXPECT_EQ(flags.staged.get(), 100);
  EXPECT_TRUE(flags.placed.get());
  EXPECT_EQ(flags.experiment.get(), 5);
  EXPECT_TRUE(bank.hasQmrAssignment("LoaderExperiment", "5", 12, "layerA", "expA"));
  std::vector<std::string> variant;
  bank.getRolloutFlags(&variant, nullptr, nullptr);
  // Rollout flags are reported with scope letter and type word, unlike the bare names used
  // elsewhere in this test.
  EXPECT_EQ(variant, (std::vector<std::string>{"DFIntLoaderStaged"}));

  const std::string next = R"({"applicationSettings": {"DFIntLoaderCount": 43}})";
  SettingsUpdate second;
  ASSERT_TRUE(bank.loadSettingsUpdate(next.data(), next.size(), second));
  bank.applySettingsUpdate(kRolloutStart + 120, second, fractions, everyone, DF);
  EXPECT_EQ(flags.count.get(), 43);
  // From here on come flags the second document does not mention. Each is expected to show the
  // value it was registered with, such as "compiled text" or threshold 3, and not the one from the
  // first update.
  EXPECT_FALSE(flags.dynamic.get());
  EXPECT_EQ(flags.fraction.get(), 0);
  EXPECT_EQ(flags.text.value(), "compiled text");
  EXPECT_EQ(flags.channel.level(), 0u);
  EXPECT_EQ(flags.channel.threshold(), 3u);
  EXPECT_EQ(flags.staged.get(), 0);
  EXPECT_FALSE(flags.placed.get());
  EXPECT_EQ(flags.experiment.get(), 0);
  variant.clear();
  bank.getRolloutFlags(&variant, nullptr, nullptr);
  EXPECT_TRUE(variant.empty()) << "a rollout the update dropped is no longer reported";
}

// Keys and values that do not fit are reported and change nothing; the
// members around them still apply.
TEST(SettingsLoader, MalformedKeysAndValuesChangeNothing) {
  testing::testWarningChannel();
  FFlagBank bank;
  LoaderFlags flags(bank);
  // Gives both flags values other than their defaults, so that "unchanged" can be told apart from
  // "reset".
  ASSERT_TRUE(bank.setValue("LoaderCount", "9", DF, 0, false));
  ASSERT_TRUE(bank.setValue("LoaderDynamic", "true", DF, 0, false));
  // The results are dropped on purpose: this takes away markers left by earlier work, so the
  // checks at the end see only what this document causes.
  takeInvalidBoolMarker();
  takeInvalidIntMarker();
  LogCapture log;
  // The first four keys fail in the grammar and never reach the bank. The next three are good keys
  // whose values the flag refuses: "TRUE" is no boolean text, "12a" no number, and 3000000000
  // passes the loader as text but is too large for the flag. "FIntLoaderCount" names a flag
  // registered as DF, so its F scope does not reach it.
  const std::string doc = R"({"applicationSettings": {
      "SFIntLoaderCount": 1,
      "LoaderCount": 2,
      "DFLoaderCount": 3,
      "DFFlag": "true",
      "DFFlagLoaderDynamic": "TRUE",
      "DFIntLoaderCount": "12a",
      "DFIntLoaderFraction": 3000000000,
      "FIntLoaderCount": 4,
      "DFStringLoaderText": "still applied"
  }})";
  LocalProc proc(bank);
  // Still true, because refused keys and values are not recorded as errors; only a bad document or
  // a missing table is.
  EXPECT_TRUE(proc.parseApplicationSettings(doc.data(), doc.size()));
  EXPECT_EQ(flags.count.get(), 9) << "an F key does not reach a DF flag either";
  EXPECT_TRUE(flags.dynamic.get());
  EXPECT_EQ(flags.fraction.get(), 0);
  EXPECT_EQ(flags.text.value(), "still applied");
  EXPECT_TRUE(takeInvalidBoolMarker());
  EXPECT_TRUE(takeInvalidIntMarker());
  EXPECT_TRUE(log.contains("Invalid value setting FFlag variable LoaderDynamic"));
  EXPECT_TRUE(log.contains("Invalid value setting Fint variable LoaderCount: variable unchanged"));
  EXPECT_TRUE(
      log.contains("Invalid value setting Fint variable LoaderFraction: variable unchanged"));
  // No placeholder under any reading of the malformed keys.
  for (const char* name :
       {"", "SFIntLoaderCount", "IntLoaderCount", "DFLoaderCount", "FLoaderCount"})
    EXPECT_EQ(valueText(bank, name, true), "<absent>") << name;
}

TEST(SettingsLoader, OverridesWinCaptureTheServedTextAndDetach) {
  FFlagBank bank;
  LoaderFlags flags(bank);
  // The table belongs to the whole process, so a copy is kept and put back after the load.
  const ValueOverrides saved = getValueOverrides();
  addValueOverride("DFIntLoaderCount", "77");
  addValueOverride("Channel", "zvt-beta");
  addValueOverride("DFIntLoaderStaged", "5");
  // An entry without a name must be passed over by the replay, not read as a key.
  addValueOverride(nullptr, "ignored");
  bank.startCapturingDefaults();
  // LoaderStaged is served only a staged text. Its override has no suffix, so it sets the value to
  // 5 and then clears that text again.
  const std::string doc = R"({"applicationSettings": {
      "DFIntLoaderCount": 42,
      "DFIntLoaderStaged_Staged": "100;SteadyState;100;600;Promote;2024-01-01 00:00:00"}})";
  LocalProc proc(bank);
  ASSERT_TRUE(proc.parseApplicationSettings(doc.data(), doc.size()));
  bank.stopCapturingDefaults();
  getValueOverrides() = saved;

  EXPECT_EQ(flags.count.get(), 77) << "the override table is replayed last";
  EXPECT_EQ(flags.staged.get(), 5);
  EXPECT_EQ(valueText(bank, "Channel", true), "<absent>") << "\"Channel\" is never replayed";
  // The visitor overwrites this only if it is called, so "none" at the end means no flag has a
  // rollout.
  std::string rollout = "none";
  bank.visitRolloutFlags([](const std::string&, const std::string&, const std::string& text,
                            uint32_t, void* user) { *static_cast<std::string*>(user) = text; },
                         &rollout, AllScopes);
  EXPECT_EQ(rollout, "none") << "an override drops the flag's staged rollout";

  // Overridden dynamic flags no longer follow scope-restricted updates.
  EXPECT_TRUE(bank.setValue("LoaderCount", "1", DF, 0, false));
  // The setter above returned true because the flag is known, yet the value stays: the replay
  // detached the flag from DF updates.
  EXPECT_EQ(flags.count.get(), 77);

  // Of the three pairs only the first has both texts; a null on either side drops the pair.
  RecordingProc pairs;
  pairs.applyPairs({{"FIntA", "1"}, {nullptr, "2"}, {"FIntB", nullptr}});
  ASSERT_EQ(pairs.applied.size(), 1u);
  EXPECT_TRUE(pairs.applied[0].isOverride);
}

TEST(SettingsLoader, CapturedTextIsTheServedValueBeforeTheOverride) {
  FFlagBank bank;
  LoaderFlags flags(bank);
  const ValueOverrides saved = getValueOverrides();
  addValueOverride("DFIntLoaderCount", "77");
  // Written straight into the flag's word and set back below, because the flag is shared by the
  // whole process.
  DFFlag::GetFFlagsReportsPreOverrideDefaults.word = 1;
  bank.startCapturingDefaults();
  const std::string doc = R"({"applicationSettings": {"DFIntLoaderCount": 42}})";
  LocalProc proc(bank);
  ASSERT_TRUE(proc.parseApplicationSettings(doc.data(), doc.size()));
  bank.stopCapturingDefaults();
  DFFlag::GetFFlagsReportsPreOverrideDefaults.word = 0;
  getValueOverrides() = saved;
  auto captured = bank.getCapturedDefaults();
  ASSERT_TRUE(captured.contains("LoaderCount"));
  // This is 42 and not 77 because applyValue captures the text after the served member was set and
  // before the override replaces it. The entry is found under the bare flag name.
  EXPECT_EQ(captured.find("LoaderCount")->value, "42");
  EXPECT_EQ(flags.count.get(), 77);
}

TEST(SettingsLoader, LocalSettingsAndThePublicSetter) {
  FFlagBank bank;
  LoaderFlags flags(bank);
  // 8.5 is skipped without an error, so the load still returns true.
  EXPECT_TRUE(bank.loadLocalSettings(R"({"DFIntLoaderCount": 8, "DFIntLoaderFraction": 8.5})"));
  EXPECT_EQ(flags.count.get(), 8);
  EXPECT_EQ(flags.fraction.get(), 0) << "the flat form takes 32-bit integers only";
  EXPECT_FALSE(bank.loadLocalSettings("{"));

  // The process-wide bank through the public functions.
  ZVT::runDynamicInitializers();
  // The same call gives two answers: the first finds no flag and creates a placeholder, the second
  // finds that placeholder.
  EXPECT_FALSE(setValue("SettingsTestUnknown", "1", DF, kTypeFInt, false));
  EXPECT_TRUE(setValue("SettingsTestUnknown", "2", DF, kTypeFInt, false));
  std::string text;
  EXPECT_TRUE(getFlagValueText("SettingsTestUnknown", &text, true));
  EXPECT_EQ(text, "2");
  EXPECT_TRUE(setSynchronizedFlagValue("SettingsTestUnknown", "3")) << "known, but not SF";
  EXPECT_TRUE(getFlagValueText("SettingsTestUnknown", &text, true));
  // The placeholder was created with scope DF, so the synchronised value "3" is not taken even
  // though the call returned true.
  EXPECT_EQ(text, "2");
  // Clears the process-wide bank of the name made up here, so later tests do not find it.
  removePlaceholders();
  EXPECT_FALSE(getFlagValueText("SettingsTestUnknown", &text, true));
}

}  // namespace
}  // namespace FLog
