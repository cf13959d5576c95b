/*
 * Checks the pin manager against real database files in a temporary folder, with the sqlite3
 * command line as a second reader and writer of the same file. The command line shows what the
 * manager stored, and it also plants rows and table shapes that the manager's own calls would not
 * leave. The fixture gives each test a fresh folder and path; a test that needs data on disk
 * closes its manager first by ending a block. A derived fixture fills the table and overwrites one
 * page, so that some lookups fail while others still answer. The last test runs through files that
 * cannot be opened or used at all.
 */
#include "storage/pin_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"
#include "storage/storage_utils.h"

namespace ZVT::ZvtStorage {
namespace {

namespace fs = std::filesystem;
using testutil::runSqliteCli;

// The pins table as the file format fixes it, written out here on its own so
// that a change to the code's copy shows.
constexpr const char* kExpectedSchemaText =
    "CREATE TABLE IF NOT EXISTS pins (id BLOB NOT NULL, ownerid INTEGER NOT NULL, category INTEGER "
    "NOT NULL, atime INTEGER DEFAULT 0 NOT NULL, PRIMARY KEY (id, ownerid)) STRICT, WITHOUT ROWID; "
    "CREATE INDEX IF NOT EXISTS pins_ownerid_idx ON pins (ownerid);CREATE INDEX IF NOT EXISTS "
    "pins_category_idx ON pins (category);";

// Only line ends at the very end go. Those between rows stay, so a result of several rows can be
// compared as one string joined with "\n".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// One query's output through the sqlite3 command line, failing the test when
// the program does not succeed.
std::string query(const std::string& db, const std::string& sql) {
  const testutil::ProgramResult result = runSqliteCli(db, sql);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a string. After a failed run the caller goes on with whatever output
  // there was.
  EXPECT_EQ(result.exitCode, 0) << sql;
  return trimmed(result.output);
}

StorageKey keyOf(const std::string& text, StorageCategory category = StorageCategory::HTTP) {
  return StorageKey(text, category);
}

// A key whose id is 16 known bytes, as the command line can write them.
StorageKey digitKey(int i) {
  // Sixteen digits and the terminator snprintf writes. digitKey(1) has the id "0000000000000001";
  // only the 16 digits are passed on, so the terminator is not part of the id.
  char id[17];
  std::snprintf(id, sizeof id, "%016d", i);
  return StorageKey::fromId(id, 16, StorageCategory::HTTP);
}

class PinManagerTest : public ::testing::Test {
 protected:
  // Several tests look for log lines, so the channel's value is set before each test rather than
  // left to whatever ran earlier.
  void SetUp() override { DFLog::ZvtStorage.value = 6 | (6 << 8); }

  // Must stay above path_, whose initialiser calls it: members are initialised in the order they
  // are declared.
  ZVT::test::TempFolder folder_;
  const std::string path_ = folder_.child(kPinDatabaseFileName);
};

TEST_F(PinManagerTest, SchemaIsTheFixedTextAndTheCommandLineShowsIt) {
  EXPECT_STREQ(PinManager::kSchema, kExpectedSchemaText);
  {
    // The block ends the manager, and with it its connection, before the command line reads the
    // file.
    PinManager pins(path_);
    ASSERT_TRUE(pins.isGood()) << pins.getLastError();
    EXPECT_EQ(pins.getLastError(), "");
  }
  // A database the command line itself made from the same text.
  const std::string reference = folder_.child("reference.db");
  ASSERT_EQ(runSqliteCli(reference, kExpectedSchemaText).exitCode, 0);
  const std::string schema = query(path_, ".schema");
  EXPECT_EQ(schema, query(reference, ".schema"));
  // SQLite keeps the text of each CREATE statement without IF NOT EXISTS, so the stored schema is
  // shorter than the text that was run. Comparing with a literal as well as with the reference
  // file pins down the exact columns, not just that both files agree.
  EXPECT_EQ(schema,
            "CREATE TABLE pins (id BLOB NOT NULL, ownerid INTEGER NOT NULL, category INTEGER NOT "
            "NULL, atime INTEGER DEFAULT 0 NOT NULL, PRIMARY KEY (id, ownerid)) STRICT, WITHOUT "
            "ROWID;\n"
            "CREATE INDEX pins_ownerid_idx ON pins (ownerid);\n"
            "CREATE INDEX pins_category_idx ON pins (category);");
  EXPECT_EQ(query(path_, "PRAGMA integrity_check;"), "ok");
}

TEST_F(PinManagerTest, PinsSurviveReopeningWithTheirOwnersAndCategories) {
  const StorageKey low = keyOf("low", StorageCategory::HTTP);
  const StorageKey medium = keyOf("medium", StorageCategory::ZorvatClientStorage);
  const StorageKey high = keyOf("high", StorageCategory::LocalAvatar);
  {
    // This manager is gone before the next one opens the path, so what the second one finds can
    // only have come from the file.
    PinManager pins(path_);
    ASSERT_TRUE(pins.isGood());
    EXPECT_TRUE(pins.pinAsset(low, 1));
    EXPECT_TRUE(pins.pinAsset(medium, 1));
    EXPECT_TRUE(pins.pinAsset(high, -2));
  }
  PinManager reopened(path_);
  ASSERT_TRUE(reopened.isGood()) << reopened.getLastError();
  EXPECT_TRUE(reopened.isPinned(low));
  EXPECT_TRUE(reopened.isPinned(high));
  EXPECT_FALSE(reopened.isPinned(keyOf("never")));
  const StorageKeySet one = reopened.pinnedKeys(1);
  EXPECT_EQ(one, (StorageKeySet{low, medium}));
  // Equality of key sets does not look at the category, so the comparison above would pass with
  // wrong ones. Each key's category is therefore checked on its own.
  for (const StorageKey& key : one)
    EXPECT_EQ(key.getCategory(),
              key == low ? StorageCategory::HTTP : StorageCategory::ZorvatClientStorage);
  const StorageKeySet two = reopened.pinnedKeys(-2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two.begin()->getCategory(), StorageCategory::LocalAvatar);
}

TEST_F(PinManagerTest, RowsHoldTheIdOwnerAndCategoryOncePerPair) {
  const StorageKey key = keyOf("shared", StorageCategory::LocalAvatar);
  const int64_t first = -0x7edcba9876543210;  // a negative id stays signed
  const int64_t second = 42;
  {
    PinManager pins(path_);
    ASSERT_TRUE(pins.isGood());
    EXPECT_TRUE(pins.pinAsset(key, first));
    EXPECT_TRUE(pins.pinAsset(key, first));  // the existing pair is no failure
    // The command line reads while the manager is still open, so the row must already be
    // committed. Two pins of the same pair leave one row.
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM pins;"), "1");
    EXPECT_TRUE(pins.pinAsset(key, second));
    // A category that is not real is stored as 0.
    EXPECT_TRUE(
        pins.pinAsset(StorageKey::fromId(key.id(), 16, static_cast<StorageCategory>(77)), 7));
  }
  // SQLite's hex() writes capital letters, so the key's text is raised to match before the two are
  // compared.
  std::string upperHex = key.toHex();
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ordering by owner puts the negative id first, then 7, then 42. LocalAvatar is stored as 12,
  // the category that is not real as 0, and atime keeps its default of 0.
  EXPECT_EQ(query(path_,
                  "SELECT hex(id), typeof(id), length(id), ownerid, category, atime FROM pins "
                  "ORDER BY ownerid;"),
            upperHex + "|blob|16|" + std::to_string(first) + "|12|0\n" + upperHex +
                "|blob|16|7|0|0\n" + upperHex + "|blob|16|42|12|0");

  // Three owners hold the same id by now. isPinned does not ask who the owner is, so it stays true
  // through the first two removals and turns false only when the last row goes.
  PinManager pins(path_);
  EXPECT_TRUE(pins.unpinAsset(key, first));
  EXPECT_TRUE(pins.isPinned(key));
  EXPECT_TRUE(pins.unpinAsset(key, second));
  EXPECT_TRUE(pins.isPinned(key));
  EXPECT_TRUE(pins.unpinAsset(key, 7));
  EXPECT_FALSE(pins.isPinned(key));
  EXPECT_TRUE(pins.unpinAsset(key, 7));  // nothing left to remove is no failure
}

TEST_F(PinManagerTest, CategoryAndOwnerRemovalsTakeExactlyTheirRows) {
  const StorageKey a1 = keyOf("a1", StorageCategory::HTTP);
  const StorageKey a2 = keyOf("a2", StorageCategory::HTTP);
  const StorageKey b1 = keyOf("b1", StorageCategory::LocalAvatar);
  const StorageKey b2 = keyOf("b2", StorageCategory::LocalAvatar);
  const StorageKey c1 = keyOf("c1", StorageCategory::AudioStorage);
  // One removal and the keys each owner should have left after it. The steps share one database,
  // so every expectation builds on the steps before it and the order of the table matters.
  struct Step {
    const char* what;
    std::function<bool(PinManager&)> run;
    StorageKeySet ownerOne;
    StorageKeySet ownerTwo;
  };
  // Owner 1 starts with a1, b1 and c1, owner 2 with a2 and b2. Removing HTTP for owner 1 takes a1
  // but leaves a2; removing LocalAvatar for everyone takes b1 and b2; owner 3 has nothing to lose;
  // removing owner 2 takes a2.
  const std::vector<Step> steps = {
      {"one owner's pins of a category",
       [](PinManager& p) { return p.unpinCategory(StorageCategory::HTTP, 1); },
       {b1, c1},
       {a2, b2}},
      {"every owner's pins of a category",
       [](PinManager& p) { return p.unpinCategory(StorageCategory::LocalAvatar); },
       {c1},
       {a2}},
      {"a category nobody pins",
       [](PinManager& p) { return p.unpinCategory(StorageCategory::HTTP, 3); },
       {c1},
       {a2}},
      {"one owner", [](PinManager& p) { return p.unpinOwner(2); }, {c1}, {}},
  };
  PinManager pins(path_);
  ASSERT_TRUE(pins.isGood());
  for (const auto& [key, owner] :
       std::vector<std::pair<StorageKey, int64_t>>{{a1, 1}, {b1, 1}, {c1, 1}, {a2, 2}, {b2, 2}})
    ASSERT_TRUE(pins.pinAsset(key, owner));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(step.run(pins));
    EXPECT_EQ(pins.pinnedKeys(1), step.ownerOne);
    EXPECT_EQ(pins.pinnedKeys(2), step.ownerTwo);
  }
}

TEST_F(PinManagerTest, PinnedListAnswersTheSubsetThatIsPinned) {
  PinManager pins(path_);
  ASSERT_TRUE(pins.isGood());
  EXPECT_TRUE(pins.pinnedList({}).empty());
  const StorageKey pinnedOne = keyOf("p1");
  const StorageKey pinnedOther = keyOf("p2");
  ASSERT_TRUE(pins.pinAsset(pinnedOne, 1));
  ASSERT_TRUE(pins.pinAsset(pinnedOther, 2));
  // The two pinned keys belong to different owners, and both must come back, since the question
  // names no owner.
  EXPECT_EQ(pins.pinnedList({pinnedOne, keyOf("u1"), pinnedOther, keyOf("u2")}),
            (StorageKeySet{pinnedOne, pinnedOther}));
  EXPECT_TRUE(pins.pinnedList({keyOf("u1")}).empty());
}

TEST_F(PinManagerTest, PinnedKeysSkipsShortIdsAndMapsUnknownCategoriesToZero) {
  { ASSERT_TRUE(PinManager(path_).isGood()); }
  // Rows only another writer (or another version) would leave.
  ASSERT_EQ(runSqliteCli(path_,
                         "INSERT INTO pins(id, ownerid, category) VALUES "
                         "(x'0102', 9, 3), (CAST('0000000000000001' AS BLOB), 9, 99), "
                         "(CAST('0000000000000002' AS BLOB), 9, -5), "
                         "(CAST('0000000000000003' AS BLOB), 9, 45), "
                         "(CAST('00000000000000000004' AS BLOB), 9, 3);")
                .exitCode,
            0);
  // The capture starts before the keys are read, so that the message about category 99 falls
  // inside it.
  FLog::testing::LogCapture log;
  PinManager pins(path_);
  const StorageKeySet keys = pins.pinnedKeys(9);
  // Of the five planted rows, the ids of 2 and 20 bytes are dropped. The long one is not cut to
  // its first 16 bytes either: that would add digitKey(0) to the set.
  EXPECT_EQ(keys, (StorageKeySet{digitKey(1), digitKey(2), digitKey(3)}));
  // 45 is a real category and is kept, while 99 and -5 are not and come back as Invalid. The rows
  // themselves are not lost because of it.
  for (const StorageKey& key : keys)
    EXPECT_EQ(key.getCategory(), key == digitKey(3) ? StorageCategory::Scene3DSnapshotCaptures
                                                    : StorageCategory::Invalid)
        << key.toHex();
  EXPECT_TRUE(log.contains("safeIntToStorageCategory, invalid category: 99"));
}

TEST_F(PinManagerTest, SelfTestPassesAndLeavesNoRow) {
  // Declared outside the block, so that the line the manager logs while it is destroyed is
  // captured too.
  FLog::testing::LogCapture log;
  {
    PinManager pins(path_);
    ASSERT_TRUE(pins.isGood());
    EXPECT_TRUE(pins.selfTest());
    EXPECT_TRUE(pins.selfTest());  // an earlier run's pin is no obstacle
    EXPECT_FALSE(pins.isPinned(
        StorageKey("PinManager::selfTest", StorageCategory::ZvtStorageInternalSelfTest)));
  }
  EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM pins;"), "0");
  // The self-test's failure lines begin with this text, so its absence shows that no step
  // complained.
  EXPECT_FALSE(log.contains("PinManager::selfTest,"));
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] PinManager::~PinManager, destructed"));
}

// A pins file with a page of its table overwritten: lookups that reach the
// page fail, the others still answer.
class DamagedPinsTest : public PinManagerTest {
 protected:
  // Enough rows to spread the table over more than five leaf pages, which the choice of page in
  // SetUp relies on.
  static constexpr int kRows = 3000;

  void SetUp() override {
    PinManagerTest::SetUp();
    { ASSERT_TRUE(PinManager(path_).isGood()); }
    // The recursive query counts from 1 to kRows and writes each number as 16 digits, the same
    // bytes digitKey gives, so that the tests can name every row by its number.
    ASSERT_EQ(runSqliteCli(path_,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                           "i < " +
                               std::to_string(kRows) +
                               ") INSERT INTO pins(id, ownerid, category) SELECT "
                               "CAST(printf('%016d', i) AS BLOB), 5, 10 FROM n;")
                  .exitCode,
              0);
    // OFFSET 5 takes the sixth leaf page in page order. If the table had fewer leaves the answer
    // would be empty, which the check below catches before anything is overwritten.
    const std::string page = query(path_,
                                   "SELECT pageno FROM dbstat WHERE name = 'pins' AND pagetype = "
                                   "'leaf' ORDER BY pageno LIMIT 1 OFFSET 5;");
    const std::string pageSize = query(path_, "PRAGMA page_size;");
    ASSERT_FALSE(page.empty());
    // Pages still waiting in a write-ahead log would be read in place of those in the main file
    // and hide the damage, so the log must be absent or empty.
    ASSERT_FALSE(fs::exists(path_ + "-wal") && fs::file_size(path_ + "-wal") > 0);
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1. With 4096-byte pages, page 8 starts at 7 * 4096 = 28672.
    file.seekp((std::stoll(page) - 1) * std::stoll(pageSize));
    // The whole page is filled with one byte that is no valid b-tree page type, so SQLite reports
    // damage as soon as it reads the page.
    const std::string garbage(std::stoul(pageSize), '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }
};

TEST_F(DamagedPinsTest, AFailedLookupMakesPinnedListAnswerTheWholeInput) {
  PinManager pins(path_);
  // Opening does not reach the damaged leaf, so the manager is good and the failure shows only in
  // the lookups.
  ASSERT_TRUE(pins.isGood()) << pins.getLastError();
  StorageKeySet asked;
  for (int i = 1; i <= kRows; ++i) asked.insert(digitKey(i));
  // This key is in no row. Finding it in the answer proves that the whole input came back, not
  // just the keys that were found.
  const StorageKey unpinned = keyOf("not pinned");
  asked.insert(unpinned);
  FLog::testing::LogCapture log;
  const StorageKeySet answer = pins.pinnedList(asked);
  EXPECT_EQ(answer, asked);
  EXPECT_TRUE(answer.count(unpinned));
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] PinManager::pinnedList, failure for key: "));
  // Lookups that never reach the damaged page still answer; those that do
  // answer false.
  int found = 0;
  for (int i = 1; i <= kRows; ++i) found += pins.isPinned(digitKey(i));
  // The two bounds together show that the damage is partial: some pinned keys are still found and
  // some are not.
  EXPECT_GT(found, 0);
  EXPECT_LT(found, kRows);
  EXPECT_FALSE(pins.isPinned(unpinned));
}

TEST_F(DamagedPinsTest, AFailedScanGivesNoKeysAtAll) {
  PinManager pins(path_);
  ASSERT_TRUE(pins.isGood());
  FLog::testing::LogCapture log;
  // Rows on sound pages belong to owner 5 as well, yet none is returned: a scan that breaks off
  // must not pass for a complete list.
  EXPECT_TRUE(pins.pinnedKeys(5).empty());
  EXPECT_TRUE(
      log.contains("[DFLog::ZvtStorage] PinManager::pinnedKeys, failed to read keys for owner: 5"));
}

TEST_F(PinManagerTest, AFileThatCannotServeLeavesTheManagerNotGood) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> prepare;
    std::string errorPrefix;
  };
  // The last three cases use the same path, which is cleared before each. In the last one CREATE
  // TABLE IF NOT EXISTS accepts the existing two-column table, and the index on the category
  // column it lacks then fails.
  const std::vector<Case> cases = {
      {"a missing folder", folder_.child("missing/") + kPinDatabaseFileName,
       [](const std::string&) {}, "Failed to open pin db: "},
      {"a folder in the file's place", path_,
       [](const std::string& p) { fs::create_directories(p); }, "Failed to open pin db: "},
      {"a file that is no database", path_,
       [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); },
       "Failed to open pin db: "},
      {"a pins table of another shape", path_,
       [](const std::string& p) {
         ASSERT_EQ(runSqliteCli(p, "CREATE TABLE pins (id BLOB, ownerid INTEGER);").exitCode, 0);
       },
       "Failed to create pins table: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all takes a file or a folder and does not mind a missing path, so one call clears up
    // after every case.
    fs::remove_all(c.path);
    c.prepare(c.path);
    FLog::testing::LogCapture log;
    PinManager pins(c.path);
    EXPECT_FALSE(pins.isGood());
    // rfind from position 0 can match only at the start, so this asks whether the error begins
    // with the prefix. The next check asks for some detail after it.
    EXPECT_EQ(pins.getLastError().rfind(c.errorPrefix, 0), 0u) << pins.getLastError();
    EXPECT_GT(pins.getLastError().size(), c.errorPrefix.size());
    EXPECT_TRUE(log.contains(c.errorPrefix == "Failed to open pin db: "
                                 ? "[DFLog::ZvtStorage] PinManager::PinManager, failed to open "
                                   "database: " +
                                       c.path + ", error: "
                                 : "[DFLog::ZvtStorage] PinManager::PinManager, failed to create "
                                   "pins table: "));
    const StorageKey key = keyOf("k");
    EXPECT_FALSE(pins.pinAsset(key, 1));
    EXPECT_FALSE(pins.unpinAsset(key, 1));
    EXPECT_FALSE(pins.unpinCategory(StorageCategory::HTTP));
    EXPECT_FALSE(pins.unpinCategory(StorageCategory::HTTP, 1));
    EXPECT_FALSE(pins.unpinOwner(1));
    EXPECT_FALSE(pins.isPinned(key));
    // A manager that is not good answers an empty set here, unlike one whose lookup fails
    // part-way, which answers the whole input.
    EXPECT_TRUE(pins.pinnedList({key}).empty());
    EXPECT_TRUE(pins.pinnedKeys(1).empty());
    EXPECT_FALSE(pins.selfTest());
    // The self-test stops at its first step, the removal of an earlier pin.
    EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] PinManager::selfTest, failed to remove old pin"));
  }
  // A failed open must not create the folder that was missing.
  EXPECT_FALSE(fs::exists(folder_.child("missing")));
}

}  // namespace
}  // namespace ZVT::ZvtStorage
