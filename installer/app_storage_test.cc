/*
 * Checks the key defaults, the loading of the store's file and the bucket answers, going from
 * registration up to whole settings-and-file cases. The file tests share a fixture that redirects
 * the data folder and the base URL, while the bucket tests write an exact file in a temporary
 * folder and load a new store for each row. The hash is compared with a separate calculation in
 * Python, so python3 has to be present for that test. The default map is shared by the whole
 * process, so a test that changed it would affect the others.
 */
#include "installer/app_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/global_state.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

namespace pt = ZVT::platform::testing;
using State = LocalStorage::LoadState;

// The total and the counts per default go together: the counts below add up to 183. A key added to
// the table changes both.
TEST(AppStorageKeysTest, TheTableHoldsEveryKeyWithItsDefault) {
  EXPECT_TRUE(AppStorageKeys::tableRegistered());
  EXPECT_TRUE(AppStorageKeys::diceRollKeysRegistered());
  const auto defaults = AppStorage::getDefaultValueMap();
  EXPECT_EQ(defaults->size(), 183u);

  // How many keys have each default.
  std::map<std::string, int> counts;
  // A default met for the first time starts at zero, so the map needs no preparation.
  for (const auto& [key, value] : *defaults) ++counts[value];
  const std::map<std::string, int> expected = {
      {"", 108}, {"-1", 8},    {"0", 21},  {"false", 24},    {"true", 12},
      {"{}", 6}, {"light", 1}, {"0,0", 1}, {"no_widget", 1}, {"Default", 1},
  };
  EXPECT_EQ(counts, expected);

  // A sample that ties keys to their values, which the counts alone cannot do: two keys with
  // swapped defaults would leave the counts unchanged.
  const std::map<std::string, std::string> some = {
      {"UserId", "-1"},
      {"BrowserTrackerId", "-1"},
      {"CsatLastSurvQuibCallTimestamp", "-1"},
      {"LastFlashOccurrenceTimestampMs", "-1"},
      {"CameraPerformanceUXUnixTimestamp", "-1"},
      {"CrossExpVoiceCallLaunchQueryTimestamp", "-1"},
      {"VirtualItemPlimmBadgeAcknowledgeTime", "-1"},
      {"UnifiedPurchaseFlowExpirationTimeSecondsUTC", "-1"},
      {"ZorvatPlusUpsellImpressionCount1", "0"},
      {"ZorvatPlusUpsellImpressionCount4", "0"},
      {"MeTabBadgeSessionCount", "0"},
      {"ProfileFramesNewLabelSeen", "false"},
      {"MinimizeToTray", "true"},
      {"DeviceThemeStorage", "{}"},
      {"AuthenticatedTheme", "light"},
      {"SelfViewPosition", "0,0"},
      {"AndroidRecentlyPlayedWidgetVariant", "no_widget"},
      {"CustomAppIcon", "Default"},
      {"PlatformUserId", ""},
      {"Username", ""},
      {"CountryCode", ""},
      {"PlusWeekSubtabNewBadgeSeen", ""},
      {"WinInstallerDiceRoll", ""},
      {"WinPreExpDiceRoll", ""},
  };
  for (const auto& [key, value] : some) {
    // Ends the test when a key is absent, since at() would throw on the next line.
    ASSERT_EQ(defaults->count(key), 1u) << key;
    EXPECT_EQ(defaults->at(key), value) << key;
  }
  EXPECT_STREQ(AppStorageKeys::BrowserTrackerId, "BrowserTrackerId");
}

// Registering again reports true although nothing changes. As the first default stays, the shared
// map is left fit for the other tests.
TEST(AppStorageKeysTest, AKeyKeepsItsFirstDefault) {
  EXPECT_TRUE(registerAppStorageKey("UserId", "7"));
  EXPECT_EQ(AppStorage::getDefaultValueMap()->at("UserId"), "-1");
  // The base store's defaults are another map.
  EXPECT_EQ(LocalStorage::getDefaultValueMap()->count("UserId"), 0u);
}

// A private $XDG_DATA_HOME and a non-production base URL, both put back.
class AppStorageFileTest : public ::testing::Test {
 protected:
  AppStorageFileTest()
      : env_("XDG_DATA_HOME", home_.path()), savedBaseUrl_(GlobalState::getBaseUrl()) {
    GlobalState::setBaseUrl("https://www.zbeta.example.test");
  }
  ~AppStorageFileTest() override { GlobalState::setBaseUrl(savedBaseUrl_); }

  std::string folder() const { return home_.path() + "/Zorvat/LocalStorage"; }
  // An assertion that fails in here leaves only this helper, not the test that called it.
  void write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(pt::writeTextFile(folder() + "/" + name, bytes));
  }

  // Declared before env_ because env_ is built from its path. Destruction runs in reverse, so the
  // variable is put back before the folder object goes.
  test::TempFolder home_{"zvt-appstorage"};
  pt::ScopedEnv env_;
  std::string savedBaseUrl_;
};

TEST_F(AppStorageFileTest, TheFixtureLoadsInTheBackgroundUnderItsPrefixedName) {
  write("zbeta.example.test_appStorage.json",
        R"({"UserId":"1234","Username":"builder","PlatformUserId":"p-9",)"
        R"("BrowserTrackerId":"1000","CountryCode":"NZ","Unknown":"kept"})");
  // The production name is another environment's file.
  write("appStorage.json", R"({"UserId":"99"})");

  // Two files now exist with different ids, so 1234 below also proves that the prefixed one was
  // read.
  auto storage = std::make_shared<AppStorage>();
  EXPECT_EQ(storage->getFilePath(), folder() + "/zbeta.example.test_appStorage.json");
  storage->loadAsync();
  EXPECT_EQ(readStoredUserId(*storage), 1234);  // joins the background load
  EXPECT_EQ(storage->getLoadState(), State::Loaded);
  EXPECT_EQ(storage->getLoadResult(), "success");
  EXPECT_EQ(storage->getItem(AppStorageKeys::Username), "builder");
  EXPECT_EQ(storage->getItem(AppStorageKeys::PlatformUserId), "p-9");
  EXPECT_EQ(storage->getItem(AppStorageKeys::BrowserTrackerId), "1000");
  EXPECT_EQ(storage->getItem(AppStorageKeys::CountryCode), "NZ");
  // Id 1234 gives bucket 2 and position 34, within 3 buckets and a share of 50. Tracker id 1000
  // hashes to 7, inside 0 to 49.
  EXPECT_EQ(getExperimentBucket(parseBucketSettings("5;3"), *storage), 2);
  EXPECT_EQ(getExperimentBucket(parseBucketSettings("v5-0-49"), *storage), 1);
  // A key that is in the file but not registered cannot be read by name, yet it is kept among the
  // items.
  EXPECT_THROW(storage->getItem("Unknown"), std::runtime_error);
  EXPECT_EQ(storage->getItems().at("Unknown"), "kept");
}

TEST_F(AppStorageFileTest, AMissingFileLeavesTheDefaults) {
  auto storage = std::make_shared<AppStorage>();
  // No load was started here; readStoredUserId brings it about by itself.
  EXPECT_EQ(readStoredUserId(*storage), -1);
  // A missing file counts as a failed load, but the defaults still answer. The user id is then -1
  // and the roll is empty, so each form below gives -1.
  EXPECT_EQ(storage->getLoadState(), State::Failed);
  EXPECT_EQ(storage->getLoadResult(), "no_file");
  EXPECT_EQ(storage->getItem(AppStorageKeys::BrowserTrackerId), "-1");
  EXPECT_EQ(getExperimentBucket(parseBucketSettings("5;3"), *storage), -1);
  EXPECT_EQ(getExperimentBucket(parseBucketSettings("v3-5-2"), *storage), -1);
  EXPECT_EQ(getExperimentBucket(parseBucketSettings("v4-10-20"), *storage), -1);
}

TEST_F(AppStorageFileTest, AnArrayFailsAndZeroPaddingLoads) {
  // Valid JSON of the wrong kind, so the failure is told apart from a missing file by its result
  // text.
  write("zbeta.example.test_appStorage.json", R"(["UserId","1234"])");
  auto array = std::make_shared<AppStorage>();
  array->loadBlocking();
  EXPECT_EQ(array->getLoadState(), State::Failed);
  EXPECT_EQ(array->getLoadResult(), "json_not_object");
  EXPECT_EQ(readStoredUserId(*array), -1);

  // The zeros are joined as a std::string of given length, because a C string would end at the
  // first of them. The loader must accept 4096 zero bytes after the closing brace.
  write("zbeta.example.test_appStorage.json",
        std::string(R"({"UserId":"1234"})") + std::string(4096, '\0'));
  auto padded = std::make_shared<AppStorage>();
  EXPECT_EQ(readStoredUserId(*padded), 1234);
  EXPECT_EQ(padded->getLoadState(), State::Loaded);
}

TEST_F(AppStorageFileTest, AnUnregisteredKeyRaisesTheStoresError) {
  auto storage = std::make_shared<AppStorage>();
  storage->loadBlocking();
  // The exception is caught by hand because its text is examined. Only the text around the
  // bracketed part is compared, not what stands inside the first brackets.
  try {
    storage->getItem("NoSuchKey");
    FAIL() << "nothing raised";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("LocalStorage::getItem - [", 0), 0u) << text;
    EXPECT_NE(text.find("] Key \"NoSuchKey\" was not registered for this local storage object"),
              std::string::npos)
        << text;
  }
}

TEST(BucketSettingsTest, Parsing) {
  struct Case {
    const char* text;
    bool valid;
    const char* version;
    int32_t enrolledTenths, buckets, minRange, maxRange;
  };
  // The version is stored before the numbers are read, so a bad number after "v4" keeps the
  // version while valid stays false. An unknown form such as "v7" is refused earlier and leaves it
  // empty. In "5;3;1" the cut is at the first semicolon, and "3;1" is no number.
  const Case cases[] = {
      {"5;3", true, "", 5, 3, 0, 0},
      {"5-3", true, "", 5, 3, 0, 0},
      {"-5;-3", true, "", -5, -3, 0, 0},
      {"5;3;1", false, "", 0, 0, 0, 0},
      {"v3-5-2", true, "v3", 5, 2, 0, 0},
      {"v3-7", true, "v3", 7, 7, 0, 0},
      {"v4-10-20", true, "v4", 0, 0, 10, 20},
      {"v5-0-49", true, "v5", 0, 0, 0, 49},
      {"v6--5-5", true, "v6", 0, 0, -5, 5},
      {"v6-2147483647-2147483647", true, "v6", 0, 0, INT32_MAX, INT32_MAX},
      {"v4-1-2147483648", false, "v4", 0, 0, 0, 0},
      {"v4-1-2-3", false, "v4", 0, 0, 0, 0},  // "1-2" is no number
      {"v7-1-2", false, "", 0, 0, 0, 0},
      {"v-1-2", false, "", 0, 0, 0, 0},
      {"x-y", false, "", 0, 0, 0, 0},
      {"5", false, "", 0, 0, 0, 0},
      {"5;", false, "", 0, 0, 0, 0},
      {" 5;3", false, "", 0, 0, 0, 0},
      {"+5;3", false, "", 0, 0, 0, 0},
      {"", false, "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BucketSettings s = parseBucketSettings(c.text);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.enrolledTenths, c.enrolledTenths);
    EXPECT_EQ(s.buckets, c.buckets);
    EXPECT_EQ(s.minRange, c.minRange);
    EXPECT_EQ(s.maxRange, c.maxRange);
  }
}

// Each row: settings, the stored file, the answer.
TEST(ExperimentBucketTest, Answers) {
  struct Case {
    const char* settings;
    const char* file;
    int32_t bucket;
  };
  // With "5;3", id 1284 fails on its position, 84 against a share of 50, and 1534 on its bucket, 5
  // against a count of 3. With "v3-7" both numbers are 7, so id 710 passes with position 10 below
  // 70 and bucket 7. For the large share, 214748365 times ten is 2147483650, just above INT32_MAX.
  const Case cases[] = {
      {"5;3", R"({"UserId":"1234"})", 2},
      {"5;3", R"({"UserId":"1284"})", -1},
      {"5;3", R"({"UserId":"1534"})", -1},
      {"5-3", R"({"UserId":"1234"})", 2},
      {"5;3;1", R"({"UserId":"1234"})", -1},
      {"5;3", R"({"UserId":" 1234 "})", 2},
      {"5;3", R"({"UserId":"abc"})", -1},
      {"5;3", R"({})", -1},
      {"10;10", R"({"UserId":"-1"})", -1},
      {"10;10", R"({"UserId":"-2"})", 6},           // as unsigned: ...614
      {"214748365;10", R"({"UserId":"1299"})", 2},  // the share times ten exceeds 32 bits
      {"v3-5-2", R"({"UserId":"1234"})", 2},
      {"v3-5-2", R"({"UserId":"1334"})", -1},
      {"v3-7", R"({"UserId":"710"})", 7},
      {"v3-5-2", R"({})", -1},
      {"v4-10-20", R"({"WinInstallerDiceRoll":"15"})", 1},
      {"v4-10-20", R"({"WinInstallerDiceRoll":"25"})", -1},
      {"v4-10-20", R"({"WinInstallerDiceRoll":""})", -1},
      {"v4-10-20", R"({})", -1},
      {"v4-10-20", R"({"WinInstallerDiceRoll":" +15x"})", 1},
      {"v4-10-20", R"({"WinInstallerDiceRoll":"abc"})", -1},
      {"v4-10-20", R"({"WinInstallerDiceRoll":"99999999999"})", -1},
      {"v4--20--10", R"({"WinInstallerDiceRoll":"-15"})", -1},  // "-20-" is no number
      {"v6-10-20", R"({"WinPreExpDiceRoll":"15"})", 1},
      {"v6-10-20", R"({"WinInstallerDiceRoll":"15"})", -1},
      {"v5-0-49", R"({"BrowserTrackerId":"1000"})", 1},
      {"v5-8-49", R"({"BrowserTrackerId":"1000"})", -1},  // h = 7
      {"v5-19-19", R"({})", 1},                           // the default "-1": h = 19
      {"v5-20-49", R"({"BrowserTrackerId":"-1"})", -1},
      {"v5-0-99", R"({"BrowserTrackerId":""})", -1},
      {"v5-0-99", R"({"BrowserTrackerId":"abc"})", -1},
      {"v5-0-99", R"({"BrowserTrackerId":"18446744073709551616"})", -1},
      {"v7-1-2", R"({"UserId":"1234"})", -1},
      {"x-y", R"({"UserId":"1234"})", -1},
      {"", R"({"UserId":"1234"})", -1},
  };
  // One folder serves all rows, its file being overwritten each time.
  const test::TempFolder folder("zvt-buckets");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " with " + c.file);
    ASSERT_TRUE(pt::writeTextFile(folder.child("appStorage.json"), c.file));
    // A new store per row, so that no values loaded for an earlier row remain. The constructor
    // takes only an rvalue, hence the explicit copy of the path.
    auto storage = std::make_shared<AppStorage>(std::string(folder.path()));
    EXPECT_EQ(getExperimentBucket(parseBucketSettings(c.settings), *storage), c.bucket);
  }
}

TEST(ExperimentBucketTest, StoredRollConversions) {
  struct Case {
    const char* text;
    std::optional<int32_t> roll;
    std::optional<uint64_t> trackerId;
  };
  // The same text can suit one type and not the other: 2147483648 is too large for a roll but a
  // fine tracker id. A minus on a tracker id wraps, so "-18446744073709551615" comes out as 1. In
  // "- 1" the space after the sign stops the reading before any digit.
  const Case cases[] = {
      {"15", 15, 15},
      {" \t\n+15 apples", 15, 15},
      {"-1", -1, UINT64_MAX},
      {"-2147483648", INT32_MIN, uint64_t{0} - 2147483648u},
      {"2147483648", std::nullopt, 2147483648u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"-18446744073709551615", std::nullopt, 1},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"x1", std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStoredRoll(c.text), c.roll);
    EXPECT_EQ(parseStoredTrackerId(c.text), c.trackerId);
  }
}

TEST(ExperimentBucketTest, TrackerIdHashAgreesWithPython) {
  // The fixed seed gives the same ids on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // The edge values come first: around the thousand, at 2^53 where doubles stop holding every
  // integer, and at the top of the range. Random ids shifted by 0 to 63 bits then fill the list to
  // 1000, covering small and large magnitudes.
  std::vector<uint64_t> ids = {
      0, 999, 1000, UINT64_MAX, uint64_t{1} << 53, (uint64_t{1} << 63) + 1};
  while (ids.size() < 1000) ids.push_back(random() >> (random() % 64));
  std::string input;
  for (const uint64_t id : ids) input += std::to_string(id) + "\n";
  // Python's integers are exact, so only float() rounds, and it uses the same 64-bit format as the
  // C++ double. The reduction by 2**64 stands for unsigned wrapping.
  const char oracle[] = R"(
import sys
for line in sys.stdin:
    v = int(line)
    q = int(float(v // 1000))
    print((q * 7 + (v % 1000) * 37) % 2**64 % 100)
)";
  // All ids go through one run, one per line, and the answers come back in the same order.
  const pt::ProgramResult python = pt::runProgram({"python3", "-c", oracle}, input);
  ASSERT_EQ(python.exitCode, 0) << python.errors;
  std::istringstream answers(python.output);
  for (const uint64_t id : ids) {
    // Starts at 100, which no hash can equal. The assertion stops the test if the output has fewer
    // answers than ids.
    uint64_t expected = 100;
    ASSERT_TRUE(answers >> expected);
    EXPECT_EQ(hashTrackerId(id), expected) << id;
  }
  // Two results fixed by hand, which the bucket rows above rely on: 1 * 7 + 0 is 7, and the
  // largest id gives 19 only when its quotient is rounded.
  EXPECT_EQ(hashTrackerId(1000), 7u);
  EXPECT_EQ(hashTrackerId(UINT64_MAX), 19u);
}

}  // namespace
}  // namespace ZVT
