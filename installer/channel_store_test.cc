/*
 * Runs the channel store against real files below a temporary XDG_CONFIG_HOME. Each test gets a
 * new fixture, changes suites through ChannelStore or writes them by hand, then checks both what
 * read returns and what lies on disk. The disk side is judged by python3's json module and by file
 * information, so a mistake shared by the store's own reader and writer would still show.
 */
#include "installer/channel_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/file_open.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace pt = ZVT::platform::testing;

class ChannelStoreTest : public ::testing::Test {
 protected:
  // The suffix is shared by the whole process, so it is cleared before and after each test; the
  // destructor runs even when an ASSERT ends the test early.
  ChannelStoreTest() : config_("XDG_CONFIG_HOME", folder_.child("config")) {
    ChannelStore::setSuiteSuffix("");
  }
  ~ChannelStoreTest() override { ChannelStore::setSuiteSuffix(""); }

  std::string suitePath(const std::string& suite) const {
    return folder_.child("config/Zorvat/" + suite + ".json");
  }
  // The suite file as python3's json module reads it, printed sorted.
  std::string pythonView(const std::string& suite) const {
    // Sorting the keys keeps the expected texts independent of member order, which changes when a
    // key is rewritten. The newline at the end of each expected text comes from print.
    const pt::ProgramResult result = pt::runProgram(
        {"python3", "-c",
         "import json, sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))",
         suitePath(suite)});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
  }
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so call this only after a save. Its order is
    // unspecified, which does not matter while a single entry is expected.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.child("config/Zorvat")))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Must stay declared before config_, whose initialiser calls folder_.child: members are built in
  // declaration order.
  ZVT::test::TempFolder folder_{"zvt-channel-store"};
  pt::ScopedEnv config_;
};

TEST_F(ChannelStoreTest, ChannelsAreStoredLowerCasedInAPrivateJsonFile) {
  // Nothing exists on disk yet, so this covers reading a missing file.
  EXPECT_EQ(ChannelStore::read(false, "www.example.com"), "");
  ChannelStore::save(false, "www.example.com", "ZBeta");
  EXPECT_EQ(ChannelStore::read(false, "www.example.com"), "zbeta");
  ChannelStore::save(false, "www.example2.com", "");
  // read gives the same "" for this stored empty channel as for the unknown host below; only the
  // python view proves that the member was written.
  EXPECT_EQ(ChannelStore::read(false, "www.example2.com"), "");
  EXPECT_EQ(ChannelStore::read(false, "unknown.example.com"), "");

  EXPECT_EQ(pythonView(ChannelStore::kVantrySuite),
            "{\"www.example.com\": \"zbeta\", \"www.example2.com\": \"\"}\n");
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(suitePath(ChannelStore::kVantrySuite).c_str(), &info), 0);
  EXPECT_EQ(info.kind, ZVT::platform::FileKind::kRegular);
  EXPECT_EQ(info.permissions, 0600u);
  ASSERT_EQ(ZVT::platform::describePath(folder_.child("config/Zorvat").c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0700u);
  // Nothing but the suite itself: every temporary file was renamed over it.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"com.zorvat.ZorvatVantryChannel.json"});

  ChannelStore::remove(false, "www.example.com");
  EXPECT_EQ(ChannelStore::read(false, "www.example.com"), "");
  EXPECT_EQ(pythonView(ChannelStore::kVantrySuite), "{\"www.example2.com\": \"\"}\n");
}

TEST_F(ChannelStoreTest, TheSuffixNamesThePlayersSuiteOnly) {
  EXPECT_EQ(ChannelStore::suiteName(true), "com.zorvat.ZorvatPlayerChannel");
  ChannelStore::setSuiteSuffix("x1");
  EXPECT_EQ(ChannelStore::suiteSuffix(), "x1");
  EXPECT_EQ(ChannelStore::suiteName(true), "com.zorvat.ZorvatPlayerChannel.x1");
  EXPECT_EQ(ChannelStore::suiteName(false), "com.zorvat.ZorvatVantryChannel");

  // The same host goes into both suites with different channels, so a mix-up of the two files
  // would show in either view.
  ChannelStore::save(true, "www.example.com", "ZPlayer");
  ChannelStore::save(false, "www.example.com", "ZVantry");
  EXPECT_EQ(pythonView("com.zorvat.ZorvatPlayerChannel.x1"),
            "{\"www.example.com\": \"zplayer\"}\n");
  EXPECT_EQ(pythonView("com.zorvat.ZorvatVantryChannel"), "{\"www.example.com\": \"zvantry\"}\n");
  EXPECT_EQ(ChannelStore::read(true, "www.example.com"), "zplayer");
  ChannelStore::setSuiteSuffix("");
  EXPECT_EQ(ChannelStore::read(true, "www.example.com"), "");  // the suite without the suffix
  EXPECT_EQ(ChannelStore::read(false, "www.example.com"), "zvantry");
}

// Only the channel is lower-cased, the host never is. The third spelling, which was not saved,
// must find nothing, and removing one spelling must leave the other.
TEST_F(ChannelStoreTest, HostsThatDifferInCaseStayApart) {
  ChannelStore::save(false, "Example.com", "One");
  ChannelStore::save(false, "example.com", "two");
  EXPECT_EQ(ChannelStore::read(false, "Example.com"), "one");
  EXPECT_EQ(ChannelStore::read(false, "example.com"), "two");
  EXPECT_EQ(ChannelStore::read(false, "EXAMPLE.COM"), "");
  ChannelStore::remove(false, "Example.com");
  EXPECT_EQ(ChannelStore::read(false, "Example.com"), "");
  EXPECT_EQ(ChannelStore::read(false, "example.com"), "two");
}

TEST_F(ChannelStoreTest, AFileThatDoesNotParseReadsAsEmptyAndOtherMembersAreKept) {
  const std::string path = suitePath(ChannelStore::kVantrySuite);
  std::filesystem::create_directories(folder_.child("config/Zorvat"));
  // An unclosed object, an array, an empty file and a bare string: some are broken JSON, others
  // are JSON of the wrong kind, and all must read as an empty suite.
  for (const char* broken : {"{\"www.example.com\": \"zbeta\"", "[\"zbeta\"]", "", "\"zbeta\""}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(pt::writeTextFile(path, broken));
    EXPECT_EQ(ChannelStore::read(false, "www.example.com"), "");
  }
  // The file still holds the last broken text here, so the save has to start from an empty object
  // and replace it.
  ChannelStore::save(false, "www.example.com", "ZBeta");
  EXPECT_EQ(pythonView(ChannelStore::kVantrySuite), "{\"www.example.com\": \"zbeta\"}\n");

  // Members of other kinds, and a stored value not in lower case.
  ASSERT_TRUE(pt::writeTextFile(
      path, "{\"count\": 5, \"nested\": {\"a\": [1, true]}, \"a.example.com\": \"MiXed\"}"));
  EXPECT_EQ(ChannelStore::read(false, "a.example.com"), "mixed");
  // A number is no text, so it reads as "" although the member exists.
  EXPECT_EQ(ChannelStore::read(false, "count"), "");
  ChannelStore::save(false, "b.example.com", "b");
  // "MiXed" is still as written: read lower-cases only what it returns, and saving another host
  // copies the member unchanged.
  EXPECT_EQ(pythonView(ChannelStore::kVantrySuite),
            "{\"a.example.com\": \"MiXed\", \"b.example.com\": \"b\", \"count\": 5, "
            "\"nested\": {\"a\": [1, true]}}\n");
}

TEST_F(ChannelStoreTest, ALinkAtTheSuiteIsReplacedNeverWrittenThrough) {
  std::filesystem::create_directories(folder_.child("config/Zorvat"));
  const std::string target = folder_.child("target.json");
  ASSERT_TRUE(pt::writeTextFile(target, "{}"));
  std::filesystem::create_symlink(target, suitePath(ChannelStore::kVantrySuite));
  ChannelStore::save(false, "www.example.com", "zbeta");
  // The target still holds "{}" while read below finds the new channel, so the entry must lie in a
  // file of its own that took the link's place.
  EXPECT_EQ(pt::readTextFile(target), "{}");
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(suitePath(ChannelStore::kVantrySuite).c_str(), &info), 0);
  EXPECT_EQ(info.kind, ZVT::platform::FileKind::kRegular);
  EXPECT_EQ(ChannelStore::read(false, "www.example.com"), "zbeta");
}

// The suffix may come from outside; a suite name that is no plain file name
// opens nothing, so nothing is written outside the folder.
TEST_F(ChannelStoreTest, ASuiteNameThatIsAPathOpensNothing) {
  // Joined to config/Zorvat, the first ".." would cancel the "...Channel.x" part, the second
  // Zorvat and the third config, so the file would land at escaped.json in the temporary folder,
  // the very path checked below.
  ChannelStore::setSuiteSuffix("x/../../../escaped");
  EXPECT_FALSE(ChannelStore::openSuite(ChannelStore::suiteName(true)));
  ChannelStore::save(true, "www.example.com", "zbeta");
  EXPECT_EQ(ChannelStore::read(true, "www.example.com"), "");
  EXPECT_FALSE(std::filesystem::exists(folder_.child("escaped.json")));
  // The name is refused before any folder is made, so even the configuration folder must be
  // missing.
  EXPECT_FALSE(std::filesystem::exists(folder_.child("config")));
  for (const char* name : {"", ".", ".."}) EXPECT_FALSE(UserDefaultsSuite::open(name)) << name;
  // Two dots inside a longer name are harmless to the path; only a name that is exactly "." or
  // ".." is refused.
  EXPECT_TRUE(UserDefaultsSuite::open("com.zorvat.ZorvatPlayerChannel..x"));
}

}  // namespace
