/*
 * Checks where the values of a JSON settings document end up: in the InstallerFlags object, or in
 * the fast flags shared by the whole process. The tests build the document as text, load it with
 * parseApplicationSettings, and read back the object's accessors, its error state or the flags
 * themselves. Flag values outlive an InstallerFlags object, so a test that changes one has to put
 * it back for the tests that run later. The last tests look at the flags as registered: key,
 * scope, default, and a key that differs from its variable's name.
 */
#include "installer/installer_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/flags/flags_test_util.h"

namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// Pastes the members in unescaped, so callers pass finished JSON text: `"a": 1` becomes
// `{"applicationSettings": {"a": 1}}`.
std::string settings(const std::string& members) {
  return "{\"applicationSettings\": {" + members + "}}";
}

class InstallerFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { ZVT::runDynamicInitializers(); }
};

// Bare keys stay in the object; the flag forms of the same names reach the
// registered fast flags and leave the object alone.
TEST_F(InstallerFlagsTest, BareKeysAndFlagKeysLandApart) {
  // Each guard is given the flag's present value, so it marks the flag as borrowed without
  // changing what the cases start from.
  ScopedInt major(FInt::DeprecatedOSXMajorVersion, FInt::DeprecatedOSXMajorVersion.get());
  ScopedInt minor(FInt::DeprecatedOSXMinorVersion, FInt::DeprecatedOSXMinorVersion.get());
  // The starting values serve twice: as the reset before each case and as the expected result
  // where a case must leave a flag alone.
  const int32_t flagMajor = FInt::DeprecatedOSXMajorVersion.get();
  const int32_t flagMinor = FInt::DeprecatedOSXMinorVersion.get();

  struct Case {
    const char* members;
    int32_t objectMajor;
    int32_t objectMinor;
    int32_t flagMajor;
    int32_t flagMinor;
  };
  // An object that receives nothing reads 10 and 9, which differ from the flags' registered
  // defaults 5 and 2, so a mix-up shows. The last case gives both forms at once: 3 must reach the
  // flag and 4 the object.
  const Case cases[] = {
      {R"("DeprecatedOSXMajorVersion": "11")", 11, 9, flagMajor, flagMinor},
      {R"("FIntDeprecatedOSXMajorVersion": "11")", 10, 9, 11, flagMinor},
      {R"("FIntDeprecatedOSXMinorVersion": 3, "DeprecatedOSXMinorVersion": 4)", 10, 4, flagMajor,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // Without this reset the 11 stored by the second case would still be in the flag when the
    // third expects the starting major.
    FInt::DeprecatedOSXMajorVersion.value = flagMajor;
    FInt::DeprecatedOSXMinorVersion.value = flagMinor;
    InstallerFlags flags;
    const std::string text = settings(c.members);
    ASSERT_TRUE(flags.parseApplicationSettings(text.data(), text.size())) << flags.errorText();
    EXPECT_FALSE(flags.hasError());
    EXPECT_EQ(flags.deprecatedMajorVersion(), c.objectMajor);
    EXPECT_EQ(flags.deprecatedMinorVersion(), c.objectMinor);
    EXPECT_EQ(FInt::DeprecatedOSXMajorVersion.get(), c.flagMajor);
    EXPECT_EQ(FInt::DeprecatedOSXMinorVersion.get(), c.flagMinor);
  }
}

TEST_F(InstallerFlagsTest, VersionTextsReadAsLeadingDecimals) {
  struct Case {
    const char* value;  // JSON value of "DeprecatedOSXMinorVersion"
    int32_t expected;
  };
  // Blanks and a sign may lead, and reading stops at the first character that is no digit, so 10.9
  // gives 10. Text without digits gives 0, as does true. Values out of range stop at the ends of
  // int32_t; the lowest is written as a subtraction because 2147483648 is no int literal.
  const Case cases[] = {
      {"12", 12},
      {"\"12\"", 12},
      {"true", 0},
      {"false", 0},
      {"\"12abc\"", 12},
      {"\"  -7x\"", -7},
      {"\"+8\"", 8},
      {"\"abc\"", 0},
      {"\"\"", 0},
      {"10.9", 10},
      {"\"99999999999\"", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    InstallerFlags flags;
    const std::string text = settings(std::string("\"DeprecatedOSXMinorVersion\": ") + c.value);
    ASSERT_TRUE(flags.parseApplicationSettings(text.data(), text.size())) << flags.errorText();
    EXPECT_EQ(flags.deprecatedMinorVersion(), c.expected);
    EXPECT_EQ(flags.deprecatedMajorVersion(), InstallerFlags::kDefaultMajorVersion);
  }
}

TEST_F(InstallerFlagsTest, LinkKeyReplacesTheLink) {
  InstallerFlags flags;
  const std::string defaultLink = flags.deprecatedLinkUrl();
  // Searching backwards from position 0 can match only there, so a result of 0 means the text
  // starts with this prefix.
  EXPECT_EQ(defaultLink.rfind("https://", 0), 0u);
  const std::string text = settings(R"("DeprecatedOSXLinkURL": "https://help.example.test/a")");
  ASSERT_TRUE(flags.parseApplicationSettings(text.data(), text.size()));
  EXPECT_EQ(flags.deprecatedLinkUrl(), "https://help.example.test/a");
}

TEST_F(InstallerFlagsTest, DocumentsWithoutSettingsKeepTheDefaults) {
  struct Case {
    const char* text;
    const char* errorPrefix;
  };
  // In turn: keys outside the table, a table that is a string, and a syntax error after a complete
  // member, whose 11 must not have been applied.
  const Case cases[] = {
      {R"({"DeprecatedOSXMajorVersion": "11", "DeprecatedOSXLinkURL": "x"})",
       "Does not contain application settings table"},
      {R"({"applicationSettings": "DeprecatedOSXMajorVersion"})",
       "Does not contain application settings table"},
      {R"({"applicationSettings": {"DeprecatedOSXMajorVersion": "11",})", "SimpleJson, @"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InstallerFlags flags;
    const std::string link = flags.deprecatedLinkUrl();
    EXPECT_FALSE(flags.parseApplicationSettings(c.text, std::strlen(c.text)));
    EXPECT_TRUE(flags.hasError());
    EXPECT_EQ(flags.errorText().rfind(c.errorPrefix, 0), 0u) << flags.errorText();
    EXPECT_EQ(flags.deprecatedMajorVersion(), InstallerFlags::kDefaultMajorVersion);
    EXPECT_EQ(flags.deprecatedMinorVersion(), InstallerFlags::kDefaultMinorVersion);
    EXPECT_EQ(flags.deprecatedLinkUrl(), link);
  }
}

// The handlers write into the newest object; once it is gone a load through
// an older one changes nothing (and touches no freed memory).
TEST_F(InstallerFlagsTest, HandlersFollowTheNewestLiveObject) {
  InstallerFlags older;
  const std::string text = settings(R"("DeprecatedOSXMajorVersion": "12")");
  {
    InstallerFlags newer;
    // The load runs on the older object, yet the 12 lands in the newer one.
    ASSERT_TRUE(older.parseApplicationSettings(text.data(), text.size()));
    EXPECT_EQ(newer.deprecatedMajorVersion(), 12);
    EXPECT_EQ(older.deprecatedMajorVersion(), InstallerFlags::kDefaultMajorVersion);
  }
  // The load still succeeds, but destroying the newer object does not make the older one the
  // target again.
  ASSERT_TRUE(older.parseApplicationSettings(text.data(), text.size()));
  EXPECT_EQ(older.deprecatedMajorVersion(), InstallerFlags::kDefaultMajorVersion);
}

// The registration records: every flag is in the process's bank under its
// key, with its scope and compiled-in default.
TEST_F(InstallerFlagsTest, FlagsAreRegisteredWithScopeAndDefault) {
  struct Case {
    const char* key;
    const char* text;
  };
  // These are current values, so a flag left changed by an earlier test in the process would fail
  // here too.
  const Case cases[] = {
      {"MacInstallerEndEventDuration", "false"},
      {"MacProgressiveDownloadExperimentBucketSettings", ""},
      {"DeprecatedOSXMajorVersion", "5"},
      {"DeprecatedOSXMinorVersion", "2"},
      {"VantryInstallerDeprecatedOSXMinorVersion", "2"},
      {"MacInstallerRetryTerminateCheckMS", "100"},
      {"MacInstallerForceTerminateTimeoutMS", "1000"},
      {"MacInstallerProgressiveDownload", "false"},
      {"MacInstallerDownloadCompressionRatioTens", "20"},
      {"MacInstallerDownloadNewInstaller2", "false"},
      {"DeferredGameJoinEnabled", "false"},
      {"MacInstallerTerminateMenuBarHelper", "false"},
      {"MacInstallerActivateOnLaunch", "false"},
      {"RemoveDeletedAppFromDock", "false"},
      {"StableHashRollPercentTrue", "50"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_TRUE(FLog::getFlagValueText(c.key, &text, false)) << c.key;
    EXPECT_EQ(text, c.text) << c.key;
  }
  uint32_t scope = 0;
  int32_t value = 0;
  ASSERT_TRUE(FLog::getIntFlag("StableHashRollPercentTrue", &value, nullptr, nullptr, &scope));
  EXPECT_EQ(scope, FLog::DF);
  ASSERT_TRUE(FLog::getIntFlag("DeprecatedOSXMajorVersion", &value, nullptr, nullptr, &scope));
  EXPECT_EQ(scope, FLog::F);
  EXPECT_EQ(FLog::getBankKey(FFlag::MacInstallerDownloadNewInstaller),
            "MacInstallerDownloadNewInstaller2");
  std::string plain;
  EXPECT_FALSE(FLog::getFlagValueText("MacInstallerDownloadNewInstaller", &plain, false));
  EXPECT_EQ(DFLog::NamedMutex.level(), 1u);
  EXPECT_EQ(FLog::StatusFileManagerLogV2.level(), 6u);
  EXPECT_FALSE(FString::VantryInstallerMinSpecForgehallLink.empty());
  EXPECT_FALSE(FString::VantryInstallerMinSpecLearnMoreLink.empty());
}

// The versioned flag answers only to its versioned key.
TEST_F(InstallerFlagsTest, DownloadNewInstallerTakesItsVersionedKey) {
  ScopedFlag saved(FFlag::MacInstallerDownloadNewInstaller, false);
  InstallerFlags flags;
  std::string text = settings(R"("FFlagMacInstallerDownloadNewInstaller": "True")");
  // A key that matches no flag is no error: the load succeeds and the flag keeps its false.
  ASSERT_TRUE(flags.parseApplicationSettings(text.data(), text.size()));
  EXPECT_FALSE(FFlag::MacInstallerDownloadNewInstaller.get());
  text = settings(R"("FFlagMacInstallerDownloadNewInstaller2": true)");
  ASSERT_TRUE(flags.parseApplicationSettings(text.data(), text.size()));
  EXPECT_TRUE(FFlag::MacInstallerDownloadNewInstaller.get());
}

}  // namespace
