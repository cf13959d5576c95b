/*
 * Runs SqliteCache, a blob store that keeps small values in an SQLite table and hands large or
 * Permanent ones to a second store, and checks what it reports against what the sqlite3 command
 * line finds in the same file. Tests typically open a cache on a Fixture's folder, write bytes
 * that contentFor derives from a number, and compare rows, external files, byte totals and event
 * counters. The counters run on through the whole process, so they are compared as differences
 * from a value read beforehand. Flags and the stats reporter are shared in the same way, and a
 * flag that shapes the open has to be set before the cache is constructed. Later tests fill small
 * volumes, race threads and kill forked writers, then check that acknowledged writes can still be
 * read.
 */
#include "storage/sqlite_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "platform/process/child_test_util.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/event_codes.h"
#include "storage/file_cache.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

namespace fs = std::filesystem;
using platform::testing::forkChild;
using platform::testing::waitChild;
using testutil::contentFor;
using testutil::RecordingReporter;
using testutil::runSqliteCli;
using testutil::ScopedInt;

constexpr StorageCategory kHttpCategory = StorageCategory::HTTP;          // Low, 10
constexpr StorageCategory kBexarData = StorageCategory::BexarData;        // Permanent, 16
constexpr StorageCategory kAvatar = StorageCategory::LocalAvatar;         // 12
constexpr StorageCategory kTtl = StorageCategory::AssetDeliveryResponse;  // 11, one hour
constexpr StorageCategory kOpenCount = StorageCategory::ZvtStorageInternalOpenCount;
constexpr uint64_t kMiB = 1024 * 1024;

void loadCacheFlags() { Flag::setFlagsLoaded(); }

// A query run by the sqlite3 command line on the database file, its output
// without the last newline.
std::string cli(const std::string& db, const std::string& sql) {
  // Strips every newline at the end, not just one, so a one-row answer compares equal to plain
  // text such as "wal" and a longer answer keeps only the newlines between its rows. A last row
  // that is itself empty disappears with them.
  std::string out = runSqliteCli(db, sql).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads the leading integer of the answer. No row and a NULL, such as SUM over an empty table,
// both print nothing and both come back as 0; an answer that starts with other text makes
// std::stoll throw, which fails the test.
int64_t cliInt(const std::string& db, const std::string& sql) {
  const std::string out = cli(db, sql);
  return out.empty() ? 0 : std::stoll(out);
}

// Splits a multi-row answer from cli(). Empty text gives no lines rather than one empty line, and
// the last line is kept although cli() has taken its newline away.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A miss becomes "<null>" while a stored blob of zero bytes becomes "", so one string comparison
// tells the two apart. The overwriter test relies on this when it puts asText(nullptr) among the
// values a key may show.
std::string asText(const SqliteCache::Buffer& buffer) {
  return buffer ? std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size())
                : std::string("<null>");
}

// What `.schema files` prints for a schema text: each CREATE as SQLite
// keeps it (without "IF NOT EXISTS"), one a line, ending in ";".
std::string expectedSchema(const std::string& schema) {
  std::string out;
  size_t start = 0;
  while (start < schema.size()) {
    // The last statement may lack its ";": the end of the text then closes it, and start moves
    // past the end, which stops the loop.
    size_t end = schema.find(';', start);
    if (end == std::string::npos) end = schema.size();
    std::string part = schema.substr(start, end - start);
    start = end + 1;
    // Drops the space left after the previous ";". For a part that is empty or only spaces,
    // find_first_not_of gives npos, so the erase empties it and the test for "CREATE" below skips
    // it.
    part.erase(0, part.find_first_not_of(' '));
    if (part.rfind("CREATE", 0) != 0) continue;
    const std::string ifNot = "IF NOT EXISTS ";
    // Each CREATE in the schema text has to contain this phrase: if it is absent, find gives npos
    // and erase throws std::out_of_range.
    part.erase(part.find(ifNot), ifNot.size());
    if (!out.empty()) out += "\n";
    out += part + ";";
  }
  return out;
}

// Fails every write, as a full disk does; leaves a handed file where it is.
class FailingStore : public MockStorageInterface {
 public:
  using MockStorageInterface::set;
  std::string_view name() const override { return "failing"; }
  bool set(const StorageKey&, const Buffer&) override { return false; }
  // Since nothing here touches the path, a handed file that is gone after a refused setFromFile
  // was deleted by SqliteCache itself.
  bool setFromFile(const StorageKey&, const std::string&) override { return false; }
};

// Counts the removals it is asked for.
class CountingStore : public MockStorageInterface {
 public:
  using MockStorageInterface::remove;
  void remove(const StorageKey& key) override {
    // Counted before the key is looked at, so a removal of a key that was never stored counts as
    // well.
    ++removals;
    MockStorageInterface::remove(key);
  }
  int removals = 0;
};

// The folder has to stay the first member: members are initialised in declaration order, and the
// database path and the FileCache are both built from it. A cache declared after the Fixture is
// destroyed before it, so the database is closed while the folder object still exists.
struct Fixture {
  ZVT::test::TempFolder folder{"zvt-sqlite-cache"};
  std::string db = folder.child("cache.db");
  std::shared_ptr<FileCache> files =
      std::make_shared<FileCache>(folder.child("files"), "temp", true, true);
};

TEST(SqliteCache, SchemaTextIsExactInBothVariantsAndTheFileIsWalWithPagesOf4096) {
  loadCacheFlags();
  for (const bool nullIndex : {false, true}) {
    SCOPED_TRACE(nullIndex);
    FFlag::SQLiteCacheContentNullIndex.word = nullIndex ? 1 : 0;
    ZVT::test::TempFolder folder("zvt-sqlite-schema");
    const std::string db = folder.child("cache.db");
    {
      // The inner scope closes this cache before the command line looks, so the schema compared
      // below is the one left in the file by a finished open and close.
      SqliteCache cache(db, nullptr, {});
      ASSERT_TRUE(cache.isGood()) << cache.getLastError();
      EXPECT_EQ(cache.name(), "SqliteCache");
    }
    const char* text = nullIndex ? kSqliteCacheSchemaWithContentNullIndex : kSqliteCacheSchema;
    EXPECT_EQ(cli(db, ".schema files"), expectedSchema(text));
    // SQLite records WAL mode and the page size in the database file, so a separate process sees
    // what the cache's open chose. Other journal modes belong to a connection and would not show
    // here.
    EXPECT_EQ(cli(db, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(cli(db, "PRAGMA page_size;"), "4096");
    // A second open of the same file runs the text again over the table.
    SqliteCache again(db, nullptr, {});
    EXPECT_TRUE(again.isGood()) << again.getLastError();
  }
  FFlag::SQLiteCacheContentNullIndex.word = 0;
}

TEST(SqliteCache, NamesItselfByDatabaseAndSecondStore) {
  Fixture f;
  // The name tells the variants apart: "@memory" for a database without a file, and "+" with the
  // second store's own name when there is one.
  EXPECT_EQ(SqliteCache(":memory:", nullptr, {}).name(), "SqliteCache@memory");
  SqliteCache withL2(f.db, f.files, {});
  EXPECT_EQ(withL2.name(), "SqliteCache+" + std::string(f.files->name()));
}

TEST(SqliteCache, ChecksumAndFlagsColumnsAreAddedOnce) {
  loadCacheFlags();
  FFlag::SQLiteNewChecksumAndFlagsColumns.word = 1;
  Fixture f;
  {
    SqliteCache first(f.db, nullptr, {});
    ASSERT_TRUE(first.isGood()) << first.getLastError();
  }
  // The flag is still on, so this open meets a table that already has both columns. SQLite refuses
  // to add a column whose name exists, and the open has to come out good all the same.
  SqliteCache second(f.db, nullptr, {});
  EXPECT_TRUE(second.isGood()) << second.getLastError();
  EXPECT_EQ(cli(f.db,
                "SELECT name FROM pragma_table_info('files') WHERE name IN ('checksum', "
                "'flags') ORDER BY name;"),
            "checksum\nflags");
  FFlag::SQLiteNewChecksumAndFlagsColumns.word = 0;
}

// Where a blob goes: inline up to 98,304 bytes, external above and for every
// Permanent category; the file of an external row is named by the key's id.
TEST(SqliteCache, InlineOrExternalBySizeAndCategory) {
  Fixture f;
  SqliteCache cache(f.db, f.files, {});
  ASSERT_TRUE(cache.isGood());
  struct Case {
    const char* key;
    StorageCategory category;
    size_t size;
    bool external;
  };
  // The limit is 96 KiB, 96 * 1024 = 98,304: that size stays in the row and one byte more leaves
  // it. Ten bytes go external purely because of the category. The empty blob has to be stored as a
  // zero-length value, not as NULL, because NULL content is what marks a row as external.
  const Case cases[] = {
      {"at-limit", kHttpCategory, 98304, false},
      {"one-over", kHttpCategory, 98305, true},
      {"small-permanent", kBexarData, 10, true},
      {"empty", kAvatar, 0, false},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const StorageKey key(c.key, c.category);
    const std::string bytes = contentFor(seed++, c.size);
    ASSERT_TRUE(cache.set(key, bytes.data(), static_cast<uint32_t>(bytes.size())));
    // One line holds all three facts: for "one-over" it reads "1|98305|10". SQL prints the truth
    // of content IS NULL as 1 or 0, and std::to_string of the bool gives the same digit. NOCASE is
    // needed because hex() writes capitals while toHex() writes small letters.
    EXPECT_EQ(cli(f.db, "SELECT content IS NULL, size, category FROM files WHERE hex(id) = '" +
                            std::string(key.toHex()) + "' COLLATE NOCASE;"),
              std::to_string(c.external) + "|" + std::to_string(c.size) + "|" +
                  std::to_string(static_cast<uint32_t>(c.category)));
    // The path follows from the key alone, so it can be asked for inline rows too; for those it
    // has to name a file that does not exist.
    const std::string path = cache.getFilePath(key);
    EXPECT_EQ(fs::exists(path), c.external) << path;
    if (c.external) {
      EXPECT_EQ(fs::path(path).filename().string(), key.toHex());
    }
    EXPECT_EQ(asText(cache.get(key)), bytes);
    EXPECT_TRUE(cache.contains(key, true));
    EXPECT_EQ(cache.size(key), c.size);
  }
  // The two external rows are "one-over", by size, and "small-permanent", by category; only the
  // second is in kBexarData. The totals cover inline and external rows alike: 98,304 + 98,305 + 10
  // + 0 = 196,619 bytes.
  EXPECT_EQ(cache.countExternal(), 2u);
  EXPECT_EQ(cache.keysExternal().size(), 2u);
  EXPECT_EQ(cache.keysExternal(kBexarData).size(), 1u);
  EXPECT_EQ(cache.count(), 4u);
  EXPECT_EQ(cache.totalSize(), 98304u + 98305u + 10u);
}

TEST(SqliteCache, WithoutSecondStoreA100MiBBlobIsInlineAndOneByteMoreIsRefusedAndConsumed) {
  Fixture f;
  SqliteCache cache(f.db, nullptr, {});
  const std::string big(100 * kMiB, 'z');
  const StorageKey key("hundred", kHttpCategory);
  // With no second store the 98,304-byte limit does not send a value elsewhere: all 104,857,600
  // bytes go into the row's content column, which the length() query confirms.
  ASSERT_TRUE(cache.set(key, big.data(), static_cast<uint64_t>(big.size())));
  EXPECT_EQ(cliInt(f.db, "SELECT length(content) FROM files;"), int64_t(100 * kMiB));
  EXPECT_EQ(cache.get(key)->size(), 100 * kMiB);

  const std::string over(100 * kMiB + 1, 'y');
  const StorageKey overKey("hundred-and-one", kHttpCategory);
  // At 104,857,601 bytes both ways in are refused, from memory here and from a file below. Neither
  // may leave a row, so the count stays at the one blob stored before.
  EXPECT_FALSE(cache.set(overKey, over.data(), static_cast<uint64_t>(over.size())));
  const std::string file = f.folder.child("handed.tmp");
  std::ofstream(file, std::ios::binary) << over;
  EXPECT_FALSE(cache.setFromFile(overKey, file));
  EXPECT_FALSE(fs::exists(file)) << "a refused file is still consumed";
  EXPECT_FALSE(cache.contains(overKey));
  EXPECT_EQ(cache.count(), 1u);
}

// A handed file is gone afterwards, whichever way the call went.
TEST(SqliteCache, SetFromFileConsumesTheFileOnEveryPath) {
  Fixture f;
  auto failing = std::make_shared<FailingStore>();
  SqliteCache withFiles(f.db, f.files, {});
  SqliteCache withFailing(f.folder.child("failing.db"), failing, {});
  struct Case {
    const char* name;
    SqliteCache* cache;
    size_t size;
    bool stored;
  };
  // The sizes choose the path: 1,000 bytes go into the row and 200,000 go to the second store,
  // once to one that accepts them and once to one that refuses.
  const Case cases[] = {
      {"inline", &withFiles, 1000, true},
      {"external", &withFiles, 200000, true},
      {"second store fails", &withFailing, 200000, false},
  };
  uint64_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = f.folder.child(std::string("handed-") + std::to_string(seed));
    const std::string bytes = contentFor(seed++, c.size);
    std::ofstream(path, std::ios::binary) << bytes;
    const StorageKey key(c.name, kHttpCategory);
    EXPECT_EQ(c.cache->setFromFile(key, path), c.stored);
    EXPECT_FALSE(fs::exists(path));
    // With false, contains() looks only for the row. That exposes a row left behind by the refused
    // write, which a check that also wants the file would report as absent.
    EXPECT_EQ(c.cache->contains(key, false), c.stored);
    if (c.stored) {
      EXPECT_EQ(asText(c.cache->get(key)), bytes);
    }
  }
  // A path whose size cannot be read: nothing stored, nothing left.
  const std::string missing = f.folder.child("never-written");
  EXPECT_FALSE(withFiles.setFromFile(StorageKey("missing", kHttpCategory), missing));
  EXPECT_FALSE(fs::exists(missing));
}

// A row written before its L2 write failed would report a blob that was
// never stored: the row goes again, with its bytes out of the total.
TEST(SqliteCache, FailedSecondStoreWriteLeavesNoRowAndNoBytes) {
  Fixture f;
  SqliteCache cache(f.db, std::make_shared<FailingStore>(), {});
  const std::string small = contentFor(1, 500);
  ASSERT_TRUE(cache.set(StorageKey("kept", kHttpCategory), small.data(), uint32_t{500}));
  // The total is read after the kept row and before the failures, so it is 500 here. Both failed
  // writes below have to bring it back to exactly this value.
  const uint64_t before = cache.currentTotalSize();
  const std::string big = contentFor(2, 300000);
  const StorageKey bigKey("lost", kHttpCategory);
  EXPECT_FALSE(cache.set(bigKey, big.data(), static_cast<uint32_t>(big.size())));
  // Five hundred bytes would fit in the row, but a Permanent category goes to the second store
  // whatever its size, so this write meets the same refusal as the large one.
  const StorageKey permanentKey("lost-permanent", kBexarData);
  EXPECT_FALSE(cache.set(permanentKey, small.data(), uint32_t{500}));
  EXPECT_FALSE(cache.contains(bigKey, false));
  EXPECT_FALSE(cache.contains(permanentKey, false));
  EXPECT_EQ(cache.size(bigKey), 0u);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.currentTotalSize(), before);
  EXPECT_EQ(cache.totalSize(), 500u);
}

TEST(SqliteCache, ExternalRowWithoutItsFileIsACountedMissAndStays) {
  Fixture f;
  SqliteCache cache(f.db, f.files, {});
  const StorageKey key("vanishing", kHttpCategory);
  const std::string bytes = contentFor(3, 150000);
  ASSERT_TRUE(cache.set(key, bytes.data(), static_cast<uint32_t>(bytes.size())));
  // The file is deleted behind the cache's back, which leaves a row whose NULL content points to
  // nothing.
  fs::remove(cache.getFilePath(key));
  const uint32_t misses = getEventCount(kEventExternalContentMissing);
  EXPECT_EQ(cache.get(key), nullptr);
  // The second read has to miss and be counted like the first, hence the misses + 2 below. Had the
  // first miss deleted the row, this one would be an ordinary miss on an unknown key.
  EXPECT_EQ(cache.get(key), nullptr);
  EXPECT_EQ(getEventCount(kEventExternalContentMissing), misses + 2);
  // The two forms of contains() part here: without the file check the row is enough, with it the
  // missing file makes the answer false.
  EXPECT_TRUE(cache.contains(key, false));
  EXPECT_FALSE(cache.contains(key, true));
  EXPECT_EQ(cache.count(), 1u);
}

TEST(SqliteCache, SizeMismatchIsCountedAndReportedWithTheFlag) {
  loadCacheFlags();
  DFFlag::SQLiteCacheReportSizeMismatch.word = 1;
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  Fixture f;
  SqliteCache cache(f.db, f.files, {});
  const StorageKey inlineKey("inline", kHttpCategory);
  const StorageKey externalKey("external", kHttpCategory);
  const std::string bytes = contentFor(4, 200000);
  // Only the first 100 of the 200,000 bytes are passed, so this value stays inline while the next
  // one, whole, goes external.
  ASSERT_TRUE(cache.set(inlineKey, bytes.data(), uint32_t{100}));
  ASSERT_TRUE(cache.set(externalKey, bytes.data(), static_cast<uint32_t>(bytes.size())));
  // Makes every row claim five bytes more than its blob has: 105 against 100 inline, 200,005
  // against 200,000 external. The write goes through the cache's own connection and past its
  // set(), so nothing else about the rows changes.
  cache.database().exec("UPDATE files SET size = size + 5;");
  const uint32_t inlineCount = getEventCount(kEventInlineSizeMismatch);
  const uint32_t externalCount = getEventCount(kEventExternalSizeMismatch);
  // A mismatch is reported but does not turn the read into a miss. The inline key is read first,
  // which fixes the order of the two reports checked below.
  EXPECT_NE(cache.get(inlineKey), nullptr);
  EXPECT_NE(cache.get(externalKey), nullptr);
  EXPECT_EQ(getEventCount(kEventInlineSizeMismatch), inlineCount + 1);
  EXPECT_EQ(getEventCount(kEventExternalSizeMismatch), externalCount + 1);
  // The reporter collects whatever the process reports, so only the two mismatch codes are kept
  // before the reports are counted.
  std::vector<StorageErrorReport> errors;
  for (const auto& error : reporter->errors())
    if (error.code == int32_t(kEventInlineSizeMismatch) ||
        error.code == int32_t(kEventExternalSizeMismatch))
      errors.push_back(error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Size mismatch between db and blob: 105 - 100 = 5");
  EXPECT_EQ(errors[0].code, int32_t(kEventInlineSizeMismatch));
  EXPECT_EQ(errors[0].value, -2);
  EXPECT_EQ(errors[1].message, "Size mismatch between db and L2 cache: 200005 - 200000 = 5");
  EXPECT_EQ(errors[1].name, std::string(cache.name()));
}

TEST(SqliteCache, TtlRowsExpireForReadsOnlyWithTheFlag) {
  loadCacheFlags();
  Fixture f;
  SqliteCache cache(f.db, nullptr, {});
  const StorageKey key("expiring", kTtl);
  ASSERT_TRUE(cache.set(key, "abc", uint32_t{3}));
  // The column holds an absolute time in seconds, the moment of writing plus 3,600, not a
  // duration. The five seconds of tolerance cover the time between the write and the reading of
  // the clock.
  const int64_t ttl = cliInt(f.db, "SELECT ttl FROM files;");
  const auto now = static_cast<int64_t>(Time::nowLocalEpochSeconds());
  EXPECT_NEAR(static_cast<double>(ttl), static_cast<double>(now + 3600), 5.0);
  EXPECT_EQ(cliInt(f.db, "SELECT ttl FROM files WHERE category = 10;"), 0);

  // An hour later; and a row expiring after 2038, which 32-bit seconds
  // cannot hold.
  cache.database().exec("UPDATE files SET ttl = " + std::to_string(now - 1) + ";");
  const StorageKey late("after-2038", kTtl);
  ASSERT_TRUE(cache.set(late, "def", uint32_t{3}));
  // Only the late row matches: it was written after the update above and expires about an hour
  // from now, while the first row now has a ttl of now - 1. The new value 4,102,444,800 lies above
  // 2,147,483,647, the largest signed 32-bit number.
  cache.database().exec("UPDATE files SET ttl = 4102444800 WHERE category = 11 AND ttl > " +
                        std::to_string(now) + ";");
  EXPECT_EQ(asText(cache.get(key)), "abc") << "expiry is ignored without the flag";
  DFFlag::SqliteCacheUseTTLOnRead.word = 1;
  EXPECT_EQ(cache.get(key), nullptr);
  EXPECT_FALSE(cache.contains(key));
  EXPECT_EQ(asText(cache.get(late)), "def");
  EXPECT_TRUE(cache.contains(late));
  // Expiry only hides a row from get() and contains(). The expired row is still in the table and
  // still counted.
  EXPECT_EQ(cache.count(), 2u);
  DFFlag::SqliteCacheUseTTLOnRead.word = 0;
}

TEST(SqliteCache, RemoveAsksTheSecondStoreAndReplaceRestartsHits) {
  auto l2 = std::make_shared<CountingStore>();
  Fixture f;
  SqliteCache cache(f.db, l2, {});
  // The second store is asked even though no row names the key, so a file left there without a row
  // can also be removed.
  cache.remove(StorageKey("absent", kHttpCategory));
  EXPECT_EQ(l2->removals, 1);

  const StorageKey key("replaced", kHttpCategory);
  ASSERT_TRUE(cache.set(key, "one", uint32_t{3}));
  cache.get(key);
  cache.get(key);
  // Reads only queue their hits; this call writes them to the row, so the query below sees 2.
  cache.processHitList();
  EXPECT_EQ(cliInt(f.db, "SELECT hits FROM files;"), 2);
  ASSERT_TRUE(cache.set(key, "two!", uint32_t{4}));
  // Replacing the value under the same key starts its hits at 0 again, next to the new size of 4
  // and the new content.
  EXPECT_EQ(cli(f.db, "SELECT hits, size, content FROM files;"), "0|4|two!");
  cache.remove(key);
  EXPECT_EQ(cache.count(), 0u);
}

TEST(SqliteCache, RemoveCategoryTakesItsExternalFilesAndRows) {
  Fixture f;
  SqliteCache cache(f.db, f.files, {});
  const std::string big = contentFor(5, 120000);
  std::vector<StorageKey> avatars;
  for (int i = 0; i < 3; ++i) {
    avatars.emplace_back("avatar-" + std::to_string(i), kAvatar);
    ASSERT_TRUE(cache.set(avatars.back(), big.data(), static_cast<uint32_t>(big.size())));
  }
  const StorageKey http("http", kHttpCategory);
  ASSERT_TRUE(cache.set(http, big.data(), static_cast<uint32_t>(big.size())));
  cache.remove(kAvatar);
  // getFilePath() still answers after the row is gone, since it needs only the key; that makes it
  // possible to check that the files went with the rows.
  for (const StorageKey& key : avatars) EXPECT_FALSE(fs::exists(cache.getFilePath(key)));
  EXPECT_EQ(cache.keys(kAvatar).size(), 0u);
  EXPECT_EQ(cache.keys().size(), 1u);
  EXPECT_TRUE(cache.contains(http, true));
  // Of four blobs of 120,000 bytes each, the three avatars are gone, and the running total has to
  // be down to the one HTTP blob.
  EXPECT_EQ(cache.currentTotalSize(), big.size());
  cache.clear(true);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(fs::exists(cache.getFilePath(http)));
}

TEST(SqliteCache, OpenCountAndSelfTestWithAndWithoutSecondStore) {
  Fixture f;
  {
    SqliteCache cache(f.db, f.files, {});
    EXPECT_EQ(cache.getOpenCount(), 0u);
    EXPECT_TRUE(cache.incrementOpenCount());
    EXPECT_TRUE(cache.selfTest()) << cache.getLastError();
    // The one remaining row is the open counter; whatever selfTest() wrote for its own checks is
    // gone again.
    EXPECT_EQ(cache.count(), 1u) << "the self-test leaves nothing behind";
  }
  SqliteCache reopened(f.db, f.files, {});
  EXPECT_TRUE(reopened.incrementOpenCount());
  EXPECT_EQ(reopened.getOpenCount(), 2u);
  // The counter is an ordinary row of category 1 with an 8-byte value. Cleanup tests below
  // therefore add 8 bytes and one row to their sums.
  EXPECT_EQ(cli(f.db, "SELECT category, size FROM files;"), "1|8");

  SqliteCache alone(":memory:", nullptr, {});
  EXPECT_TRUE(alone.selfTest()) << alone.getLastError();
}

TEST(SqliteCache, HitListWritesHitsAtimeAndScoreBack) {
  Fixture f;
  SqliteCache cache(f.db, nullptr, {});
  const StorageKey key("read-thrice", kAvatar);
  ASSERT_TRUE(cache.set(key, "x", uint32_t{1}));
  const int64_t written = cliInt(f.db, "SELECT atime FROM files;");
  EXPECT_EQ(cliInt(f.db, "SELECT score FROM files;"), sqliteCacheScore(kAvatar, written, 0));
  // Without this pause the reads could fall on the same clock value as the write, and the
  // comparison of atime with the written time would not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // No hit is written between these reads, so each of them sees a row with 0 hits. That is why the
  // final score is computed with 1 hit although the hits column reaches 3.
  for (int i = 0; i < 3; ++i) cache.get(key);
  EXPECT_EQ(cache.pendingHits(), 3u);
  EXPECT_EQ(cliInt(f.db, "SELECT hits FROM files;"), 0) << "reads never write";
  cache.processHitList();
  EXPECT_EQ(cache.pendingHits(), 0u);
  const int64_t atime = cliInt(f.db, "SELECT atime FROM files;");
  EXPECT_GT(atime, written);
  EXPECT_EQ(cliInt(f.db, "SELECT hits FROM files;"), 3);
  // Each update scores with the hits its own read saw, plus one.
  EXPECT_EQ(cliInt(f.db, "SELECT score FROM files;"), sqliteCacheScore(kAvatar, atime, 1));
}

TEST(SqliteCache, ScoreWeighsPriorityClassesByPowersOfTheBase) {
  struct Case {
    StorageCategory category;
    int64_t priority;
  };
  const Case cases[] = {{kHttpCategory, 1},
                        {StorageCategory::ZvtStorageInternalMedium, 10},
                        {StorageCategory::ZvtStorageInternalHigh, 100},
                        {kBexarData, 1000},
                        {StorageCategory::LocalRuntimeContentStorage, 10000}};
  // The score is the class weight plus the access time plus the hits times a scalar. With the
  // scalar at its default the seven hits add 7, so HTTP gives 1 + 1,000 + 7 = 1,008 and the
  // highest class here 10,000 + 1,007 = 11,007.
  for (const Case& c : cases) EXPECT_EQ(sqliteCacheScore(c.category, 1000, 7), c.priority + 1007);
  ScopedInt hits(DFInt::SQLiteCacheReplacementPolicyHitsScalar, 50);
  // With the scalar at 50, two hits are worth 100, so the score is 1 + 1,000 + 100 = 1,101.
  EXPECT_EQ(sqliteCacheScore(kHttpCategory, 1000, 2), 1 + 1000 + 100);
}

TEST(SqliteCache, HitListOverflowIsCountedReportedAndLogged) {
  loadCacheFlags();
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  DFLog::ZvtStorage.value = 6 | (6 << 8);
  FLog::testing::LogCapture capture;
  SqliteCache cache(":memory:", nullptr, {});
  const StorageKey key("hot", kHttpCategory);
  ASSERT_TRUE(cache.set(key, "h", uint32_t{1}));
  // The hits pile up unprocessed to 1,500, past the 1,000 places reserved for the list. Going over
  // is reported when the list is processed, not at the read that crosses the mark.
  for (int i = 0; i < 1500; ++i) cache.get(key);
  const uint32_t before = getEventCount(kEventHitListOverflow);
  cache.processHitList();
  EXPECT_EQ(getEventCount(kEventHitListOverflow), before + 1);
  // Hits beyond the reserve are not dropped: all 1,500 reach the row. The query goes through the
  // cache's own connection because no other process can open a ":memory:" database.
  EXPECT_EQ(cache.database().execInt("SELECT hits FROM files;"), 1500);
  std::vector<StorageErrorReport> errors;
  for (const auto& error : reporter->errors())
    if (error.code == int32_t(kEventHitListOverflow)) errors.push_back(error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "size: 1500, reserve: 1000, count: " + std::to_string(before + 1));
  EXPECT_EQ(errors[0].count, 1500u);
  EXPECT_TRUE(capture.contains("processHitList, size: 1500 is greater than reserve: 1000"));
  // The first call emptied the list, so this one has nothing to write and only logs that.
  cache.processHitList();
  EXPECT_TRUE(capture.contains("SqliteCache::processHitList [EMPTY]"));
}

// Rows of one kilobyte with increasing access times, oldest first.
std::vector<StorageKey> fill(SqliteCache& cache, const std::string& prefix, int count,
                             StorageCategory category, size_t size = 1000) {
  std::vector<StorageKey> keys;
  // The keys share the same bytes; the eviction tests depend on size, category and age, not on
  // content.
  const std::string bytes = contentFor(7, size);
  for (int i = 0; i < count; ++i) {
    keys.emplace_back(prefix + std::to_string(i), category);
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value and so do not
    // compile in a function that returns the keys.
    EXPECT_TRUE(cache.set(keys.back(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  return keys;
}

TEST(SqliteCache, CleanupByScoreEvictsOldestAndNeverPermanentOrOpenCount) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    loadCacheFlags();
    DFFlag::SQLiteCacheBatchEviction.word = batch ? 1 : 0;
    Fixture f;
    SqliteCache cache(f.db, f.files, {});
    ASSERT_TRUE(cache.incrementOpenCount());
    ScopedInt batchSize(DFInt::SQLiteCacheEvictBatchSize, 50);
    const auto permanent = fill(cache, "perm-", 20, kBexarData);
    const auto old = fill(cache, "old-", 150, kHttpCategory, 100000);  // external
    // Sets the two groups apart in time, so that every old row scores below every recent one and
    // the order of eviction is certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto recent = fill(cache, "new-", 50, kHttpCategory, 100000);
    // Permanent rows, older than all, and the open counter are not counted
    // out of the capacity: the 150 oldest others go in three passes.
    const uint64_t capacity = 20 * 1000 + 8 + 50 * 100000;
    // The rows hold 20,000 + 8 + 20,000,000 bytes and the capacity is 5,020,008, so 15,000,000
    // bytes must go. That is exactly the 150 old rows of 100,000 bytes, or three passes of 50.
    // What stays is 20 Permanent rows, the open counter and 50 recent rows, 71 in all.
    CleanupStats stats;
    cache.cleanup(capacity, stats);
    EXPECT_LE(cliInt(f.db, "SELECT SUM(size) FROM files;"), int64_t(capacity));
    EXPECT_EQ(stats.iterations, 3);
    EXPECT_EQ(stats.zeroHitEvictions, 150);
    EXPECT_EQ(stats.policyName, "Score");
    // This mark belongs to the cache object, not to the process: the second turn of the loop opens
    // a new cache and sees it set again, while a second cleanup of the same cache does not.
    EXPECT_TRUE(stats.firstCleanup);
    EXPECT_EQ(stats.totalBytesBefore, 20 * 1000u + 8u + 200 * 100000u);
    EXPECT_EQ(stats.totalBytesAfter, capacity);
    EXPECT_EQ(stats.entryCountAfter, 71);
    EXPECT_EQ(cliInt(f.db, "SELECT COUNT(*) FROM files WHERE category = 16;"), 20);
    EXPECT_EQ(cache.getOpenCount(), 1u);
    // Evicting an external row has to delete its file too; the recent rows below have to keep
    // theirs.
    for (const auto& key : old) EXPECT_FALSE(fs::exists(f.files->getFilePath(key)));
    for (const auto& key : recent) EXPECT_TRUE(cache.contains(key, true));
    // A capacity at or above the total evicts nothing in 0 passes.
    CleanupStats again;
    cache.cleanup(capacity, again);
    EXPECT_EQ(again.iterations, 0);
    EXPECT_FALSE(again.firstCleanup);
    EXPECT_EQ(cache.count(), 71u);
  }
  DFFlag::SQLiteCacheBatchEviction.word = 0;
}

TEST(SqliteCache, PoliciesOrderTheirPassAndBadOnesEvictNothing) {
  loadCacheFlags();
  DFLog::ZvtStorage.value = 6 | (6 << 8);
  struct Case {
    int32_t policy;
    const char* survivor;  // the row a one-row pass must leave
  };
  // Rows a, b, c written in that order; b read twice, c once.
  const Case cases[] = {{2, "c"}, {3, "b"}, {4, "c"}, {5, "a"}};
  // The expected survivors follow from the rows' history: c was read last, b has the most hits,
  // and a is the oldest and was never read. Policy 2 keeps c, 3 keeps b, 4 keeps c and 5 keeps a,
  // so a policy that sorted the wrong way would leave another row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    ScopedInt policy(DFInt::SQLiteCacheReplacementPolicy, c.policy);
    ScopedInt batch(DFInt::SQLiteCacheEvictBatchSize, 1);
    SqliteCache cache(":memory:", nullptr, {});
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(cache.set(StorageKey(name, kHttpCategory), "1234", uint32_t{4}));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    cache.get(StorageKey("b", kHttpCategory));
    cache.get(StorageKey("b", kHttpCategory));
    // The list is processed here and again after c is read, with pauses between, so that c gets a
    // later access time in its row than b.
    cache.processHitList();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    cache.get(StorageKey("c", kHttpCategory));
    cache.processHitList();
    CleanupStats stats;
    // Three rows of four bytes make 12, and a capacity of 4 leaves room for one. With a batch of
    // one row this takes two passes, each choosing by the policy anew.
    cache.cleanup(4, stats);
    const StorageKeySet left = cache.keys();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(*left.begin(), StorageKey(c.survivor, kHttpCategory));
  }
  FLog::testing::LogCapture capture;
  ScopedInt policy(DFInt::SQLiteCacheReplacementPolicy, 7);
  ScopedInt passes(DFInt::SQliteCacheCleanupMaxIterations, 3);
  SqliteCache cache(":memory:", nullptr, {});
  fill(cache, "r", 5, kHttpCategory);
  CleanupStats stats;
  // A capacity of 0 asks for every row to go, but a policy that cannot be carried out deletes
  // nothing. Only the limit on passes ends the loop: the message appears once for each of the
  // three allowed passes, and the iteration figure ends one higher, at 4.
  cache.cleanup(0, stats);
  EXPECT_EQ(cache.count(), 5u);
  EXPECT_EQ(capture.count("SqliteCache::cleanup bad policy ARC"), 3u);
  EXPECT_TRUE(capture.contains("SqliteCache::cleanup, too many iterations"));
  EXPECT_EQ(stats.iterations, 4);
}

TEST(SqliteCache, PinAwareEvictionPagesPastPinnedRows) {
  loadCacheFlags();
  DFFlag::SQLiteRespectPinnedAssets.word = 1;
  Fixture f;
  std::unordered_set<StorageKey, StorageKeyHash> pins;
  // The predicate reads the set by reference at the time of eviction, so pins added later still
  // count. The set is declared before the cache so that it outlives it.
  SqliteCache cache(f.db, f.files, [&](const StorageKey& key) { return pins.count(key) > 0; });
  const auto pinned = fill(cache, "pinned-", 100, kHttpCategory);  // the 100 lowest scores
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const auto loose = fill(cache, "loose-", 60, kHttpCategory);
  pins.insert(pinned.begin(), pinned.end());
  CleanupStats stats;
  // The capacity equals the bytes of the 100 pinned rows, so the goal is reached only when all 60
  // loose rows are gone. Without a score floor each pass would start again at the same pinned
  // rows, which score lowest.
  cache.cleanup(100 * 1000, stats);
  EXPECT_EQ(stats.iterations, 2) << "the first pass evicts nothing but raises the floor";
  EXPECT_GT(cache.scoreFloor(), 0);
  for (const auto& key : pinned) EXPECT_TRUE(cache.contains(key));
  for (const auto& key : loose) EXPECT_FALSE(cache.contains(key));
  EXPECT_EQ(cache.currentTotalSize(), 100 * 1000u);
  DFFlag::SQLiteRespectPinnedAssets.word = 0;
}

// A file another program or a damaged page left with ids that are not 16
// bytes long: no key names those rows, yet eviction must still delete them,
// count their bytes as gone only once they are, and leave alone the real
// row whose id is all zeros (the bytes a key of no id would name).
TEST(SqliteCache, EvictionDeletesRowsWhoseIdIsNoKeyAndOnlyThose) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    loadCacheFlags();
    DFFlag::SQLiteCacheBatchEviction.word = batch ? 1 : 0;
    Fixture f;
    std::vector<StorageKey> kept;
    {
      // This first cache only creates the table and the five real rows; it is closed before the
      // command line adds the odd ones.
      SqliteCache cache(f.db, nullptr, {});
      kept = fill(cache, "kept-", 5, kHttpCategory);
    }
    // 150 rows with 1- to 3-byte ids that score lowest, three passes' worth,
    // and the all-zero id that scores highest.
    cli(f.db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
        "INSERT INTO files (id, content, size, category, score) "
        "SELECT CAST(i AS BLOB), 'x', 100, 10, 0 FROM n;"
        "INSERT INTO files (id, content, size, category, score) "
        "VALUES (zeroblob(16), 'z', 1000, 10, 9000000000000000000);");
    ASSERT_EQ(cliInt(f.db, "SELECT COUNT(*) FROM files WHERE length(id) != 16;"), 150);
    // Opened after the foreign rows went in, so its total starts from the true 21,000 bytes: 5,000
    // kept, 1,000 for the all-zero id and 150 * 100 for the short ids. Down to 6,000 only the
    // short ids have to go, 50 a pass.
    SqliteCache cache(f.db, nullptr, {});
    ScopedInt batchSize(DFInt::SQLiteCacheEvictBatchSize, 50);
    const uint64_t capacity = 5 * 1000 + 1000;
    CleanupStats stats;
    cache.cleanup(capacity, stats);
    EXPECT_EQ(stats.iterations, 3);
    EXPECT_EQ(cliInt(f.db, "SELECT COUNT(*) FROM files WHERE length(id) != 16;"), 0);
    EXPECT_EQ(cliInt(f.db, "SELECT COUNT(*) FROM files WHERE id = zeroblob(16);"), 1);
    for (const auto& key : kept) EXPECT_TRUE(cache.contains(key)) << key.toHex();
    // The running total is compared with a fresh sum by the command line. Subtracting the size of
    // a row that was not in fact deleted would make the two differ.
    EXPECT_EQ(cache.currentTotalSize(), uint64_t(cliInt(f.db, "SELECT SUM(size) FROM files;")));
    EXPECT_EQ(cache.currentTotalSize(), capacity);
  }
  DFFlag::SQLiteCacheBatchEviction.word = 0;
}

// In batch mode nothing is removed from the second store unless the rows'
// deletion committed: a pass that cannot begin leaves rows and files whole.
TEST(SqliteCache, BatchEvictionThatCannotBeginLeavesRowsWithTheirContent) {
  loadCacheFlags();
  DFFlag::SQLiteCacheBatchEviction.word = 1;
  // Set before the cache opens, so that a blocked transaction gives up after 50 ms instead of
  // holding up the test.
  ScopedInt busy(FInt::SQLiteBusyTimeoutMs, 50);
  ScopedInt passes(DFInt::SQliteCacheCleanupMaxIterations, 1);
  Fixture f;
  SqliteCache cache(f.db, f.files, {});
  const auto keys = fill(cache, "k-", 10, kHttpCategory, 100000);
  Database other(f.db);
  // The transaction held open by this second connection is what prevents the eviction's own from
  // beginning; the rollback further down lets it go.
  ASSERT_TRUE(other.beginTransaction());
  CleanupStats stats;
  cache.cleanup(0, stats);
  other.rollbackTransaction();
  EXPECT_EQ(cache.count(), 10u);
  for (const auto& key : keys) EXPECT_NE(cache.get(key), nullptr) << key.toHex();
  EXPECT_EQ(cache.currentTotalSize(), 10 * 100000u) << "rows that stayed are counted again";
  CleanupStats later;
  // The same request works once the other transaction has ended, which shows that the refused pass
  // left rows, files and total in a state a later cleanup can use.
  cache.cleanup(0, later);
  EXPECT_EQ(cache.count(), 0u);
  for (const auto& key : keys) EXPECT_FALSE(fs::exists(f.files->getFilePath(key)));
  DFFlag::SQLiteCacheBatchEviction.word = 0;
}

TEST(SqliteCache, RollingStatsFillTheStorePartOnce) {
  loadCacheFlags();
  DFFlag::EnableNewRollingCategoryStats.word = 1;
  Fixture f;
  SqliteCache cache(f.db, f.files, {});
  fill(cache, "h", 3, kHttpCategory);
  fill(cache, "p", 2, kBexarData);
  RollingStats record;
  // Three HTTP rows stay inline and two Permanent ones go external, each of 1,000 bytes. Hence 5
  // entries, 3 under category 10, and 2,000 bytes with 2 external rows under category 16.
  cache.getRollingStats(record);
  EXPECT_EQ(record.name, std::string(cache.name()));
  EXPECT_EQ(record.maxBlobSizeBytes, 98304);
  EXPECT_EQ(record.replacementPolicy, 4);
  EXPECT_EQ(record.databaseEntryCount, 5);
  EXPECT_EQ(record.entryCountByCategory[10], 3);
  EXPECT_EQ(record.totalBytesByCategory[16], 2000);
  EXPECT_EQ(record.externalCountByCategory[16], 2);
  // The per-category figures are handed out once in the life of the process, so another test that
  // asked for them earlier with the flag on would leave the first record above without them.
  RollingStats second;
  cache.getRollingStats(second);
  EXPECT_EQ(second.entryCountByCategory[10], 0) << "per-category figures once per process";
  DFFlag::EnableNewRollingCategoryStats.word = 0;
}

// The write, read and lookup statements are kept prepared between calls: a
// kept one holds no snapshot (another connection's row shows, a truncating
// checkpoint is not held up) and its idle time is never reported as slow.
TEST(SqliteCache, KeptStatementsHoldNoSnapshotAndReportNoIdleTime) {
  ScopedInt slow(DFInt::SQLiteStatementReportSlowThresholdMs, 50);
  Fixture f;
  const uint32_t slowBefore = getEventCount(kEventSlowStatement);
  {
    SqliteCache reader(f.db, f.files, {});
    const StorageKey key("written-elsewhere", kHttpCategory);
    // These two misses run the read and lookup statements once, so both are already prepared and
    // kept when the other connection writes.
    EXPECT_EQ(reader.get(key), nullptr);
    EXPECT_FALSE(reader.contains(key));
    {
      SqliteCache writer(f.db, f.files, {});
      ASSERT_TRUE(writer.set(key, "fresh", uint32_t{5}));
      const std::string big = contentFor(8, 200000);
      ASSERT_TRUE(writer.set(StorageKey("big", kHttpCategory), big.data(), uint32_t{200000}));
    }
    EXPECT_EQ(asText(reader.get(key)), "fresh");
    EXPECT_TRUE(reader.contains(key));
    // SQLite answers with a busy mark, the log's pages and the pages copied, and all three are 0
    // after a truncation that succeeded. A reader still holding a snapshot would make the first
    // figure 1.
    EXPECT_EQ(cli(f.db, "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0");
    // Longer than the 50 ms threshold, so a kept statement whose idle time was measured would
    // count as slow. The counter is compared only after the scope has closed the reader, so a
    // report made at the end of a statement would be caught too.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_EQ(getEventCount(kEventSlowStatement), slowBefore);
}

// --- Proofs over many blobs and a killed writer -----------------------------

// Sizes from 1 KiB to 1 MiB, log-uniform in two bands so that the total
// stays moderate under the sanitizers: 98% up to 32 KiB, 2% above.
size_t blobSize(std::mt19937_64& random) {
  // Each call draws twice, first for the band and then for the place within it, so the sizes
  // depend on the generator's state and on the order of the calls.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool large = unit(random) < 0.02;
  const double low = large ? 32768.0 : 1024.0;
  const double high = large ? 1048576.0 : 32768.0;
  // Interpolates between the logarithms, which makes every doubling of the size equally likely
  // within a band. A draw of 0.5 in the small band gives the geometric mean of 1,024 and 32,768,
  // about 5,792 bytes, not the midpoint.
  return static_cast<size_t>(std::exp(std::log(low) + unit(random) * std::log(high / low)));
}

// Derives the category from the number alone, so a later check can rebuild a key without storing
// anything. In every ten, five are HTTP, two avatars, one has a ttl and two are Permanent; 17, for
// example, gives kBexarData.
StorageCategory blobCategory(uint64_t i) {
  static const StorageCategory kinds[] = {
      kHttpCategory, kHttpCategory, kHttpCategory,
      kAvatar,       kTtl,          kHttpCategory,
      kAvatar,       kBexarData,    StorageCategory::OfflineAsset,
      kHttpCategory};
  return kinds[i % 10];
}

TEST(SqliteCache, TwentyThousandBlobsCheckedWithTheCommandLine) {
  loadCacheFlags();
  Fixture f;
  std::mt19937_64 random(2026);
  std::unordered_set<StorageKey, StorageKeyHash> pins;
  std::vector<StorageKey> keys;
  // Sums the blobs only. The open counter adds a row and 8 bytes of its own, which is why 20,001
  // rows are expected and the SUM leaves out category 1.
  uint64_t total = 0;
  {
    SqliteCache cache(f.db, f.files, [&](const StorageKey& key) { return pins.count(key) > 0; });
    ASSERT_TRUE(cache.isGood());
    ASSERT_TRUE(cache.incrementOpenCount());
    for (uint64_t i = 0; i < 20000; ++i) {
      const size_t size = blobSize(random);
      keys.emplace_back("blob-" + std::to_string(i), blobCategory(i));
      const std::string bytes = contentFor(i, size);
      ASSERT_TRUE(cache.set(keys.back(), bytes.data(), static_cast<uint32_t>(size))) << i;
      total += size;
    }
  }
  std::printf("20,000 blobs, %.1f MiB in all\n", static_cast<double>(total) / kMiB);
  EXPECT_EQ(cli(f.db, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(cli(f.db, ".schema files"), expectedSchema(kSqliteCacheSchema));
  EXPECT_EQ(cli(f.db, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(cli(f.db, "PRAGMA page_size;"), "4096");
  EXPECT_EQ(cliInt(f.db, "SELECT COUNT(*) FROM files;"), 20001);
  EXPECT_EQ(uint64_t(cliInt(f.db, "SELECT SUM(size) FROM files WHERE category != 1;")), total);

  // Every row over 98,304 bytes or of a Permanent category is external and
  // has its file; every other row is inline.
  const std::set<uint32_t> permanent = {static_cast<uint32_t>(kBexarData),
                                        static_cast<uint32_t>(StorageCategory::OfflineAsset)};
  int externalRows = 0;
  for (const std::string& row :
       lines(cli(f.db, "SELECT lower(hex(id)), size, category, content IS NULL FROM files;"))) {
    std::istringstream in(row);
    std::string hex, size, category, isNull;
    std::getline(in, hex, '|');
    std::getline(in, size, '|');
    std::getline(in, category, '|');
    std::getline(in, isNull, '|');
    const bool shouldBeExternal =
        std::stoll(size) > 98304 || permanent.count(static_cast<uint32_t>(std::stoul(category)));
    ASSERT_EQ(isNull == "1", shouldBeExternal) << row;
    // The key is rebuilt from the id and category in the row, so the check finds the file a reader
    // would look for and does not depend on the list of keys written.
    const std::string path = f.files->getFilePath(
        StorageKey::fromHex(hex, static_cast<StorageCategory>(std::stoul(category))));
    EXPECT_EQ(fs::exists(path), shouldBeExternal) << row;
    if (shouldBeExternal) {
      EXPECT_EQ(fs::path(path).filename().string(), hex);
      EXPECT_EQ(int64_t(fs::file_size(path)), std::stoll(size));
      ++externalRows;
    }
  }
  // The Permanent categories alone give 4,000 external rows, two in every ten of 20,000. More than
  // that means some blobs went external because of their size.
  EXPECT_GT(externalRows, 4000);

  const std::string keptRows = "SELECT COUNT(*) FROM files WHERE category IN (1, 16, 43);";
  const int64_t keptBefore = cliInt(f.db, keptRows);
  const int64_t permanentBytes =
      cliInt(f.db, "SELECT SUM(size) FROM files WHERE category IN (1, 16, 43);");
  // The 8 is the open counter's value: it is part of the kept bytes but not of the blobs' total,
  // so it is added before the kept bytes are taken away.
  const int64_t evictable = int64_t(total) + 8 - permanentBytes;

  SqliteCache cache(f.db, f.files, [&](const StorageKey& key) { return pins.count(key) > 0; });
  // Batch eviction to three quarters of the evictable bytes.
  DFFlag::SQLiteCacheBatchEviction.word = 1;
  const uint64_t firstCapacity = uint64_t(permanentBytes + evictable * 3 / 4);
  CleanupStats first;
  cache.cleanup(firstCapacity, first);
  EXPECT_LE(uint64_t(cliInt(f.db, "SELECT SUM(size) FROM files;")), firstCapacity);
  EXPECT_EQ(cliInt(f.db, keptRows), keptBefore);

  // Pin-aware single eviction to a quarter, with a thousand rows pinned.
  DFFlag::SQLiteCacheBatchEviction.word = 0;
  DFFlag::SQLiteRespectPinnedAssets.word = 1;
  int64_t pinnedBytes = 0;
  // Pins the 1,000 rows with the lowest scores, the ones a score-ordered eviction would take
  // first, so that the second cleanup has to get past them.
  for (const std::string& row :
       lines(cli(f.db,
                 "SELECT lower(hex(id)), category, size FROM files WHERE category NOT IN (1, 16, "
                 "43) ORDER BY score LIMIT 1000;"))) {
    std::istringstream in(row);
    std::string hex, category, size;
    std::getline(in, hex, '|');
    std::getline(in, category, '|');
    std::getline(in, size, '|');
    // The open cache sees this at once, since its predicate looks into the same set.
    pins.insert(StorageKey::fromHex(hex, static_cast<StorageCategory>(std::stoul(category))));
    pinnedBytes += std::stoll(size);
  }
  // The pinned bytes are added to the target so that it can be met without touching a pinned row;
  // a target below what must stay could not be reached.
  const uint64_t secondCapacity = uint64_t(permanentBytes + pinnedBytes + evictable / 4);
  CleanupStats second;
  cache.cleanup(secondCapacity, second);
  EXPECT_LE(uint64_t(cliInt(f.db, "SELECT SUM(size) FROM files;")), secondCapacity);
  EXPECT_EQ(cliInt(f.db, keptRows), keptBefore);
  for (const StorageKey& key : pins) EXPECT_TRUE(cache.contains(key, true)) << key.toHex();
  EXPECT_EQ(cli(f.db, "PRAGMA integrity_check;"), "ok");
  DFFlag::SQLiteRespectPinnedAssets.word = 0;
}

// --- Overwrites, failures and the known total -------------------------------

// Takes every free byte of the volume holding `folder` with one file, so
// that the next write there fails as on a full disk.
void fillVolume(const std::string& folder) {
  std::FILE* out = std::fopen((folder + "/filler").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // Without a stdio buffer each fwrite goes to the volume at once and its short count shows the
  // first refusal. With one, writes would seem to succeed until a later flush.
  std::setvbuf(out, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  // The pieces shrink so that the space left over when 4,096 bytes no longer fit is taken by 512
  // and then by single bytes.
  for (size_t chunk : {size_t{4096}, size_t{512}, size_t{1}})
    while (std::fwrite(block.data(), 1, chunk, out) == chunk) {
    }
  std::fclose(out);
}

// Each step, then what the store holds: the key's value reads back, its
// file exists exactly when the value is external, and the known total is
// the rows' true sum whatever the steps replaced or removed.
TEST(SqliteCache, RewritesMoveTheValueBetweenRowAndFileAndKeepTheTotalTrue) {
  loadCacheFlags();
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // written in turn; 0 removes the key
  };
  const Case cases[] = {
      {"external then inline", {150000, 500}},
      {"inline then external", {500, 150000}},
      {"external then external", {150000, 200000}},
      {"inline then inline", {500, 700}},
      {"external, inline, removed", {150000, 500, 0}},
      {"inline, external, removed", {500, 150000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SqliteCache cache(f.db, f.files, {});
    ASSERT_TRUE(cache.isGood());
    const StorageKey other("other", kHttpCategory);
    ASSERT_TRUE(cache.set(other, "12345", uint32_t{5}));
    // This call makes the cache count its total once. From then on every step has to adjust that
    // figure correctly, where a first count at the end would hide a wrong adjustment.
    ASSERT_EQ(cache.currentTotalSize(), 5u) << "the total is known from here on";
    const StorageKey key("rewritten", kHttpCategory);
    // For "external, inline, removed" the total goes 150,005, then 505, then 5, always with the
    // other key's 5 bytes. The file exists after the first step only, and the count goes 2, 2, 1.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const size_t size = c.sizes[i];
      if (size == 0) {
        cache.remove(key);
        EXPECT_EQ(cache.get(key), nullptr);
      } else {
        const std::string bytes = contentFor(i, size);
        ASSERT_TRUE(cache.set(key, bytes.data(), static_cast<uint32_t>(size)));
        // Compared inside EXPECT_TRUE so that a failure prints the step number and not two strings
        // of up to 200,000 bytes.
        EXPECT_TRUE(asText(cache.get(key)) == bytes) << "step " << i << " reads back otherwise";
      }
      EXPECT_EQ(fs::exists(f.files->getFilePath(key)), size > 98304) << "after step " << i;
      EXPECT_EQ(cache.currentTotalSize(), uint64_t(cliInt(f.db, "SELECT SUM(size) FROM files;")))
          << "after step " << i;
      EXPECT_EQ(cache.count(), size == 0 ? 1u : 2u);
    }
  }
}

// A write that the second store refuses for want of space leaves the key's
// old value, inline or external, and no row that reads as missing.
TEST(SqliteCache, OverwriteRefusedByAFullSecondStoreKeepsTheOldValue) {
  loadCacheFlags();
  for (const size_t oldSize : {size_t{500}, size_t{150000}}) {
    SCOPED_TRACE(oldSize);
    ZVT::test::TempFolder folder("zvt-sqlite-full-l2");
    const std::string volume = folder.child("volume");
    // Only the second store lives on the small volume; the database stays in the folder outside
    // it, so the refusal can come from the file write alone. The cache and its store are declared
    // later and are therefore destroyed before the volume object.
    platform::testing::SmallTmpfs tmpfs(volume, 1 << 20);
    if (!tmpfs.ok()) GTEST_SKIP() << "no small file system to fill: " << tmpfs.skipReason();
    auto files = std::make_shared<FileCache>(volume + "/files", "temp", true, true);
    SqliteCache cache(folder.child("cache.db"), files, {});
    ASSERT_TRUE(cache.isGood());
    const StorageKey key("kept", kHttpCategory);
    const std::string old = contentFor(1, oldSize);
    ASSERT_TRUE(cache.set(key, old.data(), static_cast<uint32_t>(old.size())));
    ASSERT_EQ(cache.currentTotalSize(), oldSize);
    fillVolume(volume);
    // Large enough to need the second store, and filled from another number than the old value, so
    // a mixture of the two could not pass for either.
    const std::string fresh = contentFor(2, 300000);
    EXPECT_FALSE(cache.set(key, fresh.data(), static_cast<uint32_t>(fresh.size())));
    const SqliteCache::Buffer got = cache.get(key);
    EXPECT_TRUE(asText(got) == old) << "read " << (got ? got->size() : 0) << " bytes";
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.currentTotalSize(), oldSize);
  }
}

// A writer killed at any point of overwriting keys, with values that move
// between row and file, leaves each key with its last acknowledged value or
// the one in flight, and count() counts exactly the keys that read back.
TEST(SqliteCache, OverwriterKilledAtAnyPointLeavesTheOldOrTheNewValue) {
  loadCacheFlags();
  Fixture f;
  const std::string log = f.folder.child("stored.log");
  const std::string root = f.folder.child("files");
  constexpr uint64_t kKeys = 8;
  constexpr int kKills = 20;
  // Eight keys are written round and round: number 11 belongs to "over-3", as do 3 and 19.
  const auto keyOf = [](uint64_t i) {
    return StorageKey("over-" + std::to_string(i % kKeys), kHttpCategory);
  };
  // Per key in turn: external, inline, external, inline, then two
  // external values in a row.
  const auto sizeOf = [](uint64_t i) {
    // The turn is the round the number belongs to, taken modulo 6. For "over-3", number 3 is
    // external, number 11 in turn 1 has 300 + 11 = 311 bytes inline, and number 19 in turn 2 has
    // 120,000 + 18,943 = 138,943 bytes external. The external sizes begin at 120,000, well above
    // the 98,304 limit.
    const uint64_t turn = (i / kKeys) % 6;
    return size_t(turn == 1 || turn == 3 ? 300 + i % 100 : 120000 + (i * 997) % 90000);
  };
  const auto loggedSoFar = [&] {
    std::vector<uint64_t> logged;
    std::ifstream in(log);
    for (uint64_t i; in >> i;) logged.push_back(i);
    return logged;
  };
  std::mt19937_64 random(7);
  int wrong = 0;
  int miscounted = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::vector<uint64_t> before = loggedSoFar();
    // Resumes after the last logged number, so a value that was stored but not logged before the
    // previous kill is written again under the same number with the same bytes. The checks can
    // then rely on the log alone.
    const uint64_t first = before.empty() ? 0 : before.back() + 1;
    // The parent has no open cache at this point, as the one further down ends with the loop's
    // body. An SQLite connection must not be carried through a fork. The child ends by itself only
    // on a failure, with a code that tells which step failed.
    const int pid = forkChild([&]() {
      auto files = std::make_shared<FileCache>(root, "temp", true, true);
      SqliteCache cache(f.db, files, {});
      if (!cache.isGood()) return 2;
      std::FILE* out = std::fopen(log.c_str(), "a");
      if (out == nullptr) return 3;
      for (uint64_t i = first;; ++i) {
        const std::string bytes = contentFor(i, sizeOf(i));
        if (!cache.set(keyOf(i), bytes.data(), static_cast<uint32_t>(bytes.size()))) return 4;
        std::fprintf(out, "%llu\n", static_cast<unsigned long long>(i));
        // Logged only after set() returned true, and flushed at once: bytes handed to the kernel
        // survive SIGKILL, while a line in the stdio buffer would be lost and an acknowledged
        // write would look unacknowledged.
        std::fflush(out);
      }
    });
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for at least three new acknowledged writes, so that every round makes progress; the
    // deadline ends the wait if the child is stuck or gone.
    while (loggedSoFar().size() < before.size() + 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A further delay of up to 20 ms moves the kill to a different point of the write each time.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const int status = waitChild(pid, 10000);
    ASSERT_TRUE(platform::testing::killedBySignal(status)) << status;

    const std::vector<uint64_t> logged = loggedSoFar();
    ASSERT_GE(logged.size(), before.size() + 3);
    // A single writer has at most one write that may be stored without its log line, and it
    // carries the next number.
    const uint64_t inFlight = logged.back() + 1;
    auto files = std::make_shared<FileCache>(root, "temp", true, true);
    SqliteCache cache(f.db, files, {});
    ASSERT_TRUE(cache.isGood());
    uint32_t readable = 0;
    for (uint64_t k = 0; k < kKeys; ++k) {
      // The last acknowledged value, or none when the key has not had one.
      std::set<std::string> allowed = {asText(nullptr)};
      // Searches from the newest entry back. If 21 was logged last, 22 is in flight: "over-6" may
      // then hold the value of 14 or of 22, while "over-5" has to hold that of 21.
      for (auto it = logged.rbegin(); it != logged.rend(); ++it)
        if (*it % kKeys == k) {
          allowed = {contentFor(*it, sizeOf(*it))};
          break;
        }
      if (inFlight % kKeys == k) allowed.insert(contentFor(inFlight, sizeOf(inFlight)));
      const SqliteCache::Buffer got = cache.get(keyOf(k));
      readable += got != nullptr;
      if (!allowed.count(asText(got))) {
        ++wrong;
        std::printf("kill %d: key %llu reads %zu bytes\n", kill, static_cast<unsigned long long>(k),
                    got ? got->size() : size_t{0});
      }
    }
    // A row whose external file is missing is counted but cannot be read, so any difference means
    // the kill left such a row behind.
    if (cache.count() != readable) {
      ++miscounted;
      std::printf("kill %d: count() %u, readable %u\n", kill, cache.count(), readable);
    }
  }
  EXPECT_EQ(wrong, 0) << "keys with neither value after " << kKills << " kills";
  EXPECT_EQ(miscounted, 0) << "kills after which count() counted unreadable rows";
}

// Batch eviction on a full volume, while another thread writes. The
// write-ahead log was emptied by a checkpoint and keeps its length: a
// small write fits in it again, while the eviction's commit, far larger,
// needs new pages and is refused. Every write that returned true is still
// there afterwards, in this connection and in a fresh one.
TEST(SqliteCache, RefusedEvictionCommitKeepsEveryAcknowledgedWriteOfOtherThreads) {
  loadCacheFlags();
  DFFlag::SQLiteCacheBatchEviction.word = 1;
  ZVT::test::TempFolder folder("zvt-sqlite-full-commit");
  const std::string volume = folder.child("volume");
  platform::testing::SmallTmpfs tmpfs(volume, 16 << 20);
  if (!tmpfs.ok()) GTEST_SKIP() << "no small file system to fill: " << tmpfs.skipReason();
  const std::string db = volume + "/cache.db";
  std::vector<StorageKey> acknowledged;
  {
    SqliteCache cache(db, nullptr, {});
    ASSERT_TRUE(cache.isGood());
    fill(cache, "old-", 1500, kHttpCategory);
    cache.walCheckpoint();  // truncates the log
    // Small rows that make the log grow again after the truncation. The checkpoint below copies
    // them into the database without shortening the log, which leaves the writer space it can
    // reuse on a full volume.
    fill(cache, "log-", 50, kAvatar, 200);
    {
      ScopedInt passive(DFInt::SQLiteWalChkpointMode, 0);
      cache.walCheckpoint();  // copies the log back, keeping its length
    }
    std::printf("log of %lld bytes\n", static_cast<long long>(fs::file_size(db + "-wal")));
    fillVolume(volume);
    const uint32_t refusedBefore = getEventCount(kEventCommitFailed);
    std::atomic<bool> stop{false};
    // Only this thread touches the list of acknowledged keys until it is joined; the checks read
    // it after that, so it needs no lock.
    std::thread writer([&] {
      const std::string bytes = contentFor(3, 200);
      for (uint64_t i = 0; !stop.load(); ++i) {
        const StorageKey key("new-" + std::to_string(i), kAvatar);
        if (cache.set(key, bytes.data(), uint32_t{200})) acknowledged.push_back(key);
      }
    });
    // One batch may take 1,500 rows, which makes a single commit large enough not to fit in the
    // reused log. The limit of 20 passes gives the writer repeated chances to write between
    // refusals.
    ScopedInt batch(DFInt::SQLiteCacheEvictBatchSize, 1500);
    ScopedInt passes(DFInt::SQliteCacheCleanupMaxIterations, 20);
    CleanupStats stats;
    cache.cleanup(0, stats);
    stop.store(true);
    writer.join();
    std::printf("%u evictions refused\n", getEventCount(kEventCommitFailed) - refusedBefore);
    EXPECT_GT(getEventCount(kEventCommitFailed), refusedBefore) << "no eviction was refused";
    // Gives the volume its space back before the checks and before the database is closed.
    fs::remove(volume + "/filler");
    for (const StorageKey& key : acknowledged) EXPECT_TRUE(cache.contains(key)) << key.toHex();
  }
  const std::vector<std::string> stored =
      lines(cli(db, "SELECT lower(hex(id)) FROM files WHERE category = 12;"));
  const std::set<std::string> storedIds(stored.begin(), stored.end());
  int lost = 0;
  // Looked up by id rather than counted, because the "log-" rows have the same category and would
  // hide a loss in a plain count.
  for (const StorageKey& key : acknowledged) lost += storedIds.count(key.toHex()) == 0;
  std::printf("%zu writes acknowledged while evictions were refused\n", acknowledged.size());
  EXPECT_GT(acknowledged.size(), 0u) << "no write fitted the log";
  EXPECT_EQ(lost, 0) << "acknowledged writes rolled back by the eviction";
  DFFlag::SQLiteCacheBatchEviction.word = 0;
}

// The known total holds while writers add and replace rows and, for the
// first half of their writes, another thread forgets the total and
// recounts it: what the last recount left and every later change add up.
TEST(SqliteCache, KnownTotalStaysTrueWhileWritersRaceARecount) {
  loadCacheFlags();
  Fixture f;
  SqliteCache cache(f.db, nullptr, {});
  ASSERT_TRUE(cache.isGood());
  constexpr int kWriters = 4;
  constexpr uint64_t kWrites = 600;
  std::atomic<int> halfway{0};
  // Stops once all four writers have passed their middle. If it went on to the end, its last
  // recount would repair any change the running total had missed, and the final comparison would
  // prove nothing.
  std::thread recounter([&] {
    while (halfway.load() < kWriters) {
      cache.remove(kTtl);  // an empty category: forgets the total
      cache.currentTotalSize();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      // Each writer goes over its 200 keys three times with changing sizes, so a replacement has
      // to take off the old size as well as add the new one. Key "w0-0", for example, has 100,
      // then 300, then 500 bytes.
      for (uint64_t i = 0; i < kWrites; ++i) {
        if (i == kWrites / 2) halfway.fetch_add(1);
        const std::string bytes = contentFor(i, 100 + (i * 37 + t) % 900);
        cache.set(
            StorageKey("w" + std::to_string(t) + "-" + std::to_string(i % 200), kHttpCategory),
            bytes.data(), static_cast<uint32_t>(bytes.size()));
      }
    });
  for (std::thread& writer : writers) writer.join();
  recounter.join();
  EXPECT_EQ(cache.currentTotalSize(), uint64_t(cliInt(f.db, "SELECT SUM(size) FROM files;")));
}

// A row's size is 64-bit, as the second store's files may be.
TEST(SqliteCache, SizeOfAKeyIsNotCutTo32Bits) {
  loadCacheFlags();
  Fixture f;
  SqliteCache cache(f.db, nullptr, {});
  const StorageKey key("huge", kHttpCategory);
  ASSERT_TRUE(cache.set(key, "abc", uint32_t{3}));
  // The value is 5 * 2^30 + 1. Cut to 32 bits it would read 1,073,741,825, a believable size, so
  // only the exact comparison shows the loss.
  cli(f.db, "UPDATE files SET size = 5368709121;");
  EXPECT_EQ(cache.size(key), 5368709121u);
}

// The store's part of the cleanup report: the target it was given, whole,
// and the capacity the caller set left as it was.
TEST(SqliteCache, CleanupReportsItsTargetWholeAndLeavesTheCapacity) {
  loadCacheFlags();
  SqliteCache cache(":memory:", nullptr, {});
  fill(cache, "r", 3, kHttpCategory);
  // Both figures lie above 2^32 and have low bits set: 5,368,709,127 for the capacity and
  // 4,831,838,211 for the target. A cut to 32 bits or a mix-up of the two would show. The target
  // is far above the 3,000 bytes stored, so nothing is evicted.
  const uint64_t capacity = (uint64_t{5} << 30) + 7;
  const uint64_t target = (uint64_t{9} << 29) + 3;
  CleanupStats stats;
  stats.maxCapacityBytes = capacity;
  cache.cleanup(target, stats);
  EXPECT_EQ(stats.maxCapacityBytes, capacity);
  EXPECT_EQ(uint64_t(stats.targetBytes), target);
  EXPECT_EQ(stats.totalBytesAfter, 3000u);
}

// Every seventh value is external by size, such as 150,007 bytes for number 7. The others stay
// below 62,000, such as 2,104 for number 8, so for them the category alone decides. Size and bytes
// follow from the number, and the parent can rebuild what the child wrote.
size_t killBlobSize(uint64_t i) { return i % 7 == 0 ? 150000 + i : 2000 + i * 13 % 60000; }
StorageKey killKey(uint64_t i) {
  // Each number has a key of its own, so nothing is overwritten and every logged number has to be
  // readable at the end.
  return StorageKey("killed-" + std::to_string(i), blobCategory(i));
}

TEST(SqliteCache, WriterKilledMidLoopLeavesEveryLoggedRowReadable) {
  loadCacheFlags();
  Fixture f;
  const std::string log = f.folder.child("stored.log");
  const std::string db = f.db;
  const std::string root = f.folder.child("files");
  const int pid = forkChild([&]() {
    auto files = std::make_shared<FileCache>(root, "temp", true, true);
    SqliteCache cache(db, files, {});
    if (!cache.isGood()) return 2;
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out == nullptr) return 3;
    for (uint64_t i = 0;; ++i) {
      const std::string bytes = contentFor(i, killBlobSize(i));
      if (!cache.set(killKey(i), bytes.data(), static_cast<uint32_t>(bytes.size()))) return 4;
      std::fprintf(out, "%llu\n", static_cast<unsigned long long>(i));
      // The line goes out only after the store has accepted the value, so each number in the log
      // stands for an acknowledged write even if the kill comes right after.
      std::fflush(out);
    }
  });
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    // Counting newlines gives the number of finished log lines. Running out of time does not end
    // the test here; the check for 400 logged numbers after the kill fails instead.
    const auto logged =
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    if (logged >= 400) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const int status = waitChild(pid, 10000);
  ASSERT_TRUE(platform::testing::killedBySignal(status)) << status;

  // The killed writer left its write-ahead log in place, and this is the first process to open the
  // database since. SQLite recovers from the log on that open, and the check sees the result.
  EXPECT_EQ(cli(db, "PRAGMA quick_check;"), "ok");
  std::vector<uint64_t> logged;
  {
    std::ifstream in(log);
    for (uint64_t i; in >> i;) logged.push_back(i);
  }
  ASSERT_GE(logged.size(), 400u);
  auto files = std::make_shared<FileCache>(root, "temp", true, true);
  SqliteCache cache(db, files, {});
  ASSERT_TRUE(cache.isGood());
  for (uint64_t i : logged)
    ASSERT_EQ(asText(cache.get(killKey(i))), contentFor(i, killBlobSize(i))) << i;
  // Beyond the logged rows at most the one in flight exists, and if it reads
  // as missing, the miss is counted.
  const StorageKeySet all = cache.keys();
  EXPECT_LE(all.size(), logged.size() + 1);
  // Read after the loop over the logged rows, so that the difference covers the next loop alone.
  // Each unreadable row has to raise the counter by one; a miss that went uncounted would make the
  // two figures differ.
  const uint32_t missesBefore = getEventCount(kEventExternalContentMissing);
  int unreadable = 0;
  for (const StorageKey& key : all) unreadable += cache.get(key) == nullptr;
  EXPECT_LE(unreadable, 1);
  EXPECT_EQ(getEventCount(kEventExternalContentMissing), missesBefore + uint32_t(unreadable));
}

}  // namespace
}  // namespace ZVT::ZvtStorage
