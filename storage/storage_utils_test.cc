/*
 * Runs the storage helpers against real files in temporary folders and checks both what is left on
 * disk and what was logged, counted or reported. The fixture points the data and cache homes into
 * a folder of its own, so the location functions resolve there, while the removal tests mostly
 * build a small tree and pass its path in. Event counters are shared by the whole process, so
 * tests compare them with a reading taken beforehand. The sweep tests start real child processes,
 * one kept running and one already ended, to have true process ids for the store folders.
 */
#include "storage/storage_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/system_util.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/event_codes.h"
#include "storage/stats_reporter.h"
#include "storage/storage_log.h"
#include "storage/storage_test_util.h"

namespace ZVT::ZvtStorage {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

// Written out again here because the constant for unknown space is private to the implementation.
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int64_t kMiB = 1024 * 1024;

// Missing parent folders are made as well, so a test builds a whole tree just by naming its files.
void writeFile(const fs::path& path, size_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes(size, fill);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t permissionsOf(const fs::path& path) {
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits, so
  // the result compares directly with values such as 0700.
  return static_cast<uint32_t>(fs::status(path).permissions()) & 0777u;
}

// A missing root ends the loop at once and gives 0, so a count of 0 does not show that the folder
// exists. Tests that care check that separately.
size_t filesUnder(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    n += it->is_regular_file();
  return n;
}

using testutil::RecordingReporter;
using testutil::ScopedInt;

// Each test gets its own data and cache homes. The cache root is computed
// once per process, and ctest runs every test in a process of its own, so
// the homes are set before anything asks for a folder.
class StorageUtilsTest : public ::testing::Test {
 protected:
  StorageUtilsTest()
      : data_("XDG_DATA_HOME", dir_.child("data")),
        cache_("XDG_CACHE_HOME", dir_.child("cache")),
        logLevel_(DFLog::ZvtStorage.value) {
    // The old value was saved by the initialiser list before this line replaces it, and the
    // destructor puts it back.
    DFLog::ZvtStorage.value = 6 | (6 << 8);  // Verbose lines too
  }
  ~StorageUtilsTest() override { DFLog::ZvtStorage.value = logLevel_; }

  fs::path appData() const { return dir_.fsPath() / "data" / "Zorvat"; }
  fs::path cacheRoot() const { return dir_.fsPath() / "cache" / "Zorvat"; }

  // Must stay the first member: `data_` and `cache_` are initialised from its path, and members
  // are built in the order of declaration. It is also destroyed last, after the two variables that
  // point into it.
  test::TempFolder dir_{"zvt-storage-utils"};
  ScopedEnv data_;
  ScopedEnv cache_;
  uint64_t logLevel_;
};

// --- Locations and the store's directories -----------------------------------

TEST_F(StorageUtilsTest, LocationsAreTheUserFoldersCreatedPrivate) {
  const std::string app = appData().string();
  const std::string cache = cacheRoot().string();
  EXPECT_EQ(getStorageLocation(StorageLocation::AppData), app);
  // Also shows that the user folder's trailing slash is gone, as the result has a single "/"
  // before the name.
  EXPECT_EQ(getStorageLocation(StorageLocation::AppData, "x"), app + "/x");
  EXPECT_EQ(getStorageLocation(StorageLocation::Cache), cache);
  EXPECT_EQ(getStorageLocation(StorageLocation::Cache, "x"), cache + "/x");
  EXPECT_EQ(getStorageLocation(StorageLocation::OldCache), cache + "/http");
  EXPECT_EQ(getStorageLocation(StorageLocation::OldCache, "ignored"), cache + "/http");
  // The per-user temporary root, never the temporary folder all users share.
  EXPECT_EQ(getStorageLocation(StorageLocation::Temp), cache);
  // No enumerator has the value 7, so the switch falls through to the empty result.
  EXPECT_EQ(getStorageLocation(static_cast<StorageLocation>(7)), "");
  // The calls above created the folders, so the permissions can be checked only after them.
  EXPECT_EQ(permissionsOf(app), 0700u);
  EXPECT_EQ(permissionsOf(cache), 0700u);

  EXPECT_EQ(getSessionScopedDirectory(),
            app + "/zvt-storage-sc/" + std::to_string(SystemUtil::getProcessId()));
  EXPECT_EQ(getIdFilePath(), app + "/zvt-storage.id");
}

TEST_F(StorageUtilsTest, DirectoriesFollowTheLocationFlags) {
  const std::string app = appData().string();
  const std::string cache = cacheRoot().string();
  // Three flag values go in and the three folders they should lead to come out.
  struct Case {
    int32_t db, fc, perm;
    std::string database, temporary, permanent;
  };
  // A value of 1 moves the database or the temporary files to the data folder but leaves the
  // permanent files where they are; those move on 2. The last row shows that 2 means the default
  // for the first two flags.
  const Case cases[] = {
      {0, 0, 0, cache, cache + "/zvt-storage", app + "/zvt-storage"},  // the defaults
      {1, 0, 0, app, cache + "/zvt-storage", app + "/zvt-storage"},
      {0, 1, 0, cache, app + "/zvt-storage", app + "/zvt-storage"},
      {0, 0, 1, cache, cache + "/zvt-storage", app + "/zvt-storage"},
      // Both file stores share one folder.
      {0, 0, 2, cache, cache + "/zvt-storage", cache + "/zvt-storage"},
      {2, 2, 0, cache, cache + "/zvt-storage", app + "/zvt-storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.db << " " << c.fc << " " << c.perm);
    // The overrides live for one turn of the loop, so no row sees the flags of the row before it.
    ScopedInt db(FInt::ZvtStorageDBLocation, c.db);
    ScopedInt fc(FInt::ZvtStorageFCLocation, c.fc);
    ScopedInt perm(FInt::ZvtStorageFCPermLocation, c.perm);
    EXPECT_EQ(getDatabaseDirectory(), c.database);
    EXPECT_EQ(getFileCacheDirectory(), c.temporary);
    EXPECT_EQ(getPermanentFileCacheDirectory(), c.permanent);
  }
}

// Homes under a regular file: no folder can be made there.
TEST(StorageUtilsUnusable, UnusableHomesGiveEmptyPathsAndNoId) {
  test::TempFolder dir("zvt-storage-utils");
  // A regular file in the middle of a path makes folder creation fail for every user. Missing
  // permissions would not stop a test that runs as root.
  writeFile(dir.fsPath() / "file", 1);
  ScopedEnv data("XDG_DATA_HOME", dir.child("file/data"));
  ScopedEnv cache("XDG_CACHE_HOME", dir.child("file/cache"));
  FLog::testing::LogCapture log;

  EXPECT_EQ(getStorageLocation(StorageLocation::AppData), "");
  // The two homes fail in different ways: the data folder query returns an empty path, while the
  // cache query throws. Between them the messages cover both failure branches of the lookup.
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] AppData directory path does not exist"));
  EXPECT_EQ(getStorageLocation(StorageLocation::Cache), "");
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] Failed to get cache directory: "));
  EXPECT_EQ(getStorageLocation(StorageLocation::OldCache, "x"), "");
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] Failed to get old cache directory: "));
  EXPECT_EQ(getSessionScopedDirectory(), "");
  EXPECT_EQ(getIdFilePath(), "");
  EXPECT_EQ(getDatabaseDirectory(), "");
  // The empty path carries on into the functions built on it, which answer with their own values
  // for nothing: 0 for the id and all ones for the space.
  EXPECT_EQ(getStorageId(), 0u);
  EXPECT_EQ(getOrCreateStorageId(), 0u);
  EXPECT_EQ(getCacheDirectoryAvailableSpace(), kAllOnes);
}

// --- Sizes and free space --------------------------------------------------------

TEST_F(StorageUtilsTest, FileSize) {
  writeFile(dir_.fsPath() / "five", 5);
  FLog::testing::LogCapture log;
  EXPECT_EQ(getFileSize(""), -1);
  EXPECT_EQ(getFileSize(dir_.child("five")), 5);
  // A missing file and an empty path share the result -1, but only the missing file gets a log
  // line.
  EXPECT_EQ(getFileSize(dir_.child("missing")), -1);
  EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] Failed to get file size for path " +
                           dir_.child("missing") + ": No such file or directory"));
}

TEST_F(StorageUtilsTest, FreeSpaceOfAnEmptyPathIsUnknownAndCountsNothing) {
  // The total over all events is compared, so a count raised under another event would be noticed
  // too.
  const uint32_t before = getTotalEventCount();
  EXPECT_EQ(getAvailableDiskSpace("", "test"), kAllOnes);
  EXPECT_EQ(getTotalEventCount(), before);
}

TEST_F(StorageUtilsTest, FreeSpaceCreatesAMissingFolderAndCountsLowSpace) {
  const fs::path folder = dir_.fsPath() / "a" / "b";
  // The counters run for the life of the process, so the checks below look at the increase and not
  // at absolute values.
  const uint32_t created = getEventCount(kEventDirectoryCreatedBySpaceQuery);
  const uint32_t low = getEventCount(kEventLowDiskSpace);
  {
    // No volume has 2^31 MiB free: the query counts low space.
    ScopedInt threshold(DFInt::ZvtStorageLowDiskSpaceMB, INT32_MAX);
    const uint64_t available = getAvailableDiskSpace(folder.string(), "test");
    EXPECT_NE(available, kAllOnes);
    // Other programs write to the same volume meanwhile.
    const uint64_t expected = fs::space(folder).available;
    // Both values are unsigned, so the smaller is taken from the larger to keep the difference
    // from wrapping. It may be up to 1 GiB.
    EXPECT_LT(std::max(available, expected) - std::min(available, expected), uint64_t{1} << 30);
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(permissionsOf(folder), 0700u);
  // Neither "a" nor "b" existed, and the folder made on the way must be as private as the one
  // asked for.
  EXPECT_EQ(permissionsOf(dir_.fsPath() / "a"), 0700u);
  EXPECT_EQ(getEventCount(kEventDirectoryCreatedBySpaceQuery), created + 1);
  EXPECT_EQ(getEventCount(kEventLowDiskSpace), low + 1);

  {
    // 0 turns the low-space count off; an existing folder is not counted.
    ScopedInt threshold(DFInt::ZvtStorageLowDiskSpaceMB, 0);
    EXPECT_NE(getAvailableDiskSpace(folder.string(), "test"), kAllOnes);
  }
  EXPECT_NE(getCacheDirectoryAvailableSpace(), kAllOnes);
  EXPECT_EQ(getEventCount(kEventDirectoryCreatedBySpaceQuery), created + 1);
  EXPECT_EQ(getEventCount(kEventLowDiskSpace), low + 1);
}

TEST_F(StorageUtilsTest, FreeSpaceFailuresAreCountedAlwaysAndReportedTenTimes) {
  auto reporter = std::make_shared<RecordingReporter>();
  setStatsReporter(reporter);
  writeFile(dir_.fsPath() / "file", 1);
  const std::string path = dir_.child("file/sub");  // under a regular file
  const uint32_t before = getEventCount(kEventAvailableSpaceFailed);
  FLog::testing::LogCapture log;

  // Eleven failures are one more than the default report limit of 10. The first passes no caller,
  // to see that null becomes the text "null".
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(getAvailableDiskSpace(path, i == 0 ? nullptr : "caller"), kAllOnes);

  EXPECT_EQ(getEventCount(kEventAvailableSpaceFailed), before + 11);
  // Logging and counting have no limit, so both show all eleven failures.
  EXPECT_EQ(log.count("[DFLog::ZvtStorage] Failed to get available disk space for path " + path +
                      ": Not a directory"),
            11u);
  const std::vector<StorageErrorReport> reports = reporter->errors();
  // The limit is compared with the count for the whole process, so ten reports arrive only if no
  // space query has failed earlier in it.
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_EQ(reports[0].message, "Error: Not a directory, Path: " + path + ", Caller: null");
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].name, "");
    if (i > 0) {
      EXPECT_EQ(reports[i].message, "Error: Not a directory, Path: " + path + ", Caller: caller");
    }
    // The number is written out and not taken from the constant, so a renumbered event fails here.
    EXPECT_EQ(reports[i].code, 20);
    EXPECT_EQ(reports[i].value, -1);
    // The count in a report includes the failure it describes: the first one carries `before` + 1.
    EXPECT_EQ(reports[i].count, before + i + 1);
  }
  resetStatsReporter();
}

// --- The storage id ------------------------------------------------------------

TEST_F(StorageUtilsTest, StorageIdIsCreatedOnceOwnerOnly) {
  const fs::path idFile = appData() / "zvt-storage.id";
  // Reading alone creates nothing and reports 0 as long as there is no id file.
  EXPECT_EQ(getStorageId(), 0u);
  const uint64_t id = getOrCreateStorageId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(fs::file_size(idFile), 8u);
  EXPECT_EQ(permissionsOf(idFile), 0600u);
  EXPECT_EQ(getStorageId(), id);
  // The second call finds the stored id and returns it without writing a new one.
  EXPECT_EQ(getOrCreateStorageId(), id);
  uint64_t stored = 0;
  // Reads the bytes straight into an integer, which pins the format: the id in the machine's own
  // byte order, with nothing around it.
  std::ifstream(idFile, std::ios::binary).read(reinterpret_cast<char*>(&stored), 8);
  EXPECT_EQ(stored, id);
  // Nothing but the id file is left in the folder.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(appData()))
    names.push_back(entry.path().filename().string());
  // Fails as well if the staging file, whose name starts with the id file's name, was not renamed
  // or removed.
  EXPECT_THAT(names, testing::ElementsAre("zvt-storage.id"));
}

TEST_F(StorageUtilsTest, AShortIdFileIsRewritten) {
  const fs::path idFile = appData() / "zvt-storage.id";
  // Five bytes are three short of an id. They are not zero, so the 0 below comes from the length
  // check and not from the contents.
  writeFile(idFile, 5, '\x7f');
  EXPECT_EQ(getStorageId(), 0u);
  const uint64_t id = getOrCreateStorageId();
  EXPECT_NE(id, 0u);
  // Eight bytes and not thirteen: the short file was replaced, not added to.
  EXPECT_EQ(fs::file_size(idFile), 8u);
  EXPECT_EQ(getStorageId(), id);
}

// --- Removals ------------------------------------------------------------------

TEST_F(StorageUtilsTest, RemoveDatabaseFiles) {
  const char* all[] = {"zvt-storage.db", "zvt-storage.db-journal", "zvt-storage.db-wal",
                       "zvt-storage.db-shm"};
  struct Case {
    std::vector<std::string> present;
    bool result;  // the last removal's, that of the "-shm" file
  };
  // The third row is the telling one: two files are removed, yet the result is false because there
  // was no "-shm" file.
  const Case cases[] = {
      {{"zvt-storage.db", "zvt-storage.db-journal", "zvt-storage.db-wal", "zvt-storage.db-shm"},
       true},
      {{"zvt-storage.db-shm"}, true},
      {{"zvt-storage.db", "zvt-storage.db-wal"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present.size());
    test::TempFolder folder("zvt-storage-db");
    for (const std::string& name : c.present) writeFile(folder.fsPath() / name, 3);
    // Its name is close to those of the database files, but it belongs to another database and has
    // to survive each case.
    writeFile(folder.fsPath() / "zvt-storage-pins.db", 3);
    EXPECT_EQ(removeDatabaseFiles(folder.path()), c.result);
    for (const char* name : all) EXPECT_FALSE(fs::exists(folder.fsPath() / name)) << name;
    EXPECT_TRUE(fs::exists(folder.fsPath() / "zvt-storage-pins.db"));
  }
  EXPECT_FALSE(removeDatabaseFiles(""));
}

TEST_F(StorageUtilsTest, RemoveStorageFilesFromTakesTheStoreAndLeavesTheRest) {
  const fs::path root = dir_.fsPath() / "root";
  for (const char* name : {"zvt-storage.id", "zvt-storage.db", "zvt-storage.db-journal",
                           "zvt-storage.db-wal", "zvt-storage.db-shm", "other"})
    writeFile(root / name, 4);
  // The file store is a folder with subfolders, so it takes a recursive removal, unlike the single
  // files above.
  writeFile(root / "zvt-storage" / "ab" / "blob", 4);
  writeFile(root / "zvt-storage-sc" / "1" / "blob", 4);
  removeStorageFilesFrom(root.string());
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(root))
    left.insert(entry.path().filename().string());
  // The session-scoped folder shares the prefix "zvt-storage" but is a name of its own, so it
  // stays, as does the unrelated file.
  EXPECT_EQ(left, (std::set<std::string>{"other", "zvt-storage-sc"}));
}

// A tree of five files: a/1, a/2, a/b/3, a/b/4, a/b/c/5.
void makeTree(const fs::path& root) {
  writeFile(root / "1", 1);
  writeFile(root / "2", 1);
  writeFile(root / "b" / "3", 1);
  writeFile(root / "b" / "4", 1);
  writeFile(root / "b" / "c" / "5", 1);
}

TEST_F(StorageUtilsTest, RemoveTreeSpendsItsBudgetOneFileEach) {
  struct Case {
    // The budget passed in, then what should be left afterwards: files in the tree, budget, and
    // whether the root itself is gone.
    int64_t budget;
    size_t filesLeft;
    int64_t budgetLeft;
    bool rootGone;
  };
  // The tree has five files. A budget of 7 leaves 2 unspent, one of 3 leaves two files and so the
  // root too, and one of 0 removes no file.
  const Case cases[] = {
      {-1, 0, -1, true},  // unlimited
      {5, 0, 0, true},   {7, 0, 2, true}, {3, 2, 0, false}, {0, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    test::TempFolder folder("zvt-storage-tree");
    const fs::path root = folder.fsPath() / "a";
    makeTree(root);
    int64_t budget = c.budget;
    removeTree(root.string(), budget);
    EXPECT_EQ(budget, c.budgetLeft);
    EXPECT_EQ(fs::exists(root), !c.rootGone);
    if (!c.rootGone) {
      // The order in which a folder lists its entries is not fixed, so the files left are counted
      // and not named.
      EXPECT_EQ(filesUnder(root), c.filesLeft);
    }
  }
}

TEST_F(StorageUtilsTest, RemoveTreeSharesItsBudgetAcrossCallsAndFollowsNoLink) {
  const fs::path first = dir_.fsPath() / "first";
  const fs::path second = dir_.fsPath() / "second";
  makeTree(first);
  makeTree(second);
  // The first tree takes five of the seven, and the two that are left remove two of the second
  // tree's five files.
  int64_t budget = 7;
  removeTree(first.string(), budget);
  removeTree(second.string(), budget);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(filesUnder(second), 3u);
  EXPECT_EQ(budget, 0);

  // A link inside the tree goes; what it points at stays.
  const fs::path outside = dir_.fsPath() / "outside";
  writeFile(outside / "keep", 1);
  const fs::path linked = dir_.fsPath() / "linked";
  writeFile(linked / "file", 1);
  fs::create_directory_symlink(outside, linked / "link");
  // The calls above used the budget up, and at 0 nothing would be removed, so it is set to
  // unlimited.
  budget = -1;
  removeTree(linked.string(), budget);
  // A folder can be removed only when it is empty, so its absence shows that the link itself was
  // unlinked.
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(StorageUtilsTest, RemoveOldCacheFreesTheAmountAndKeepsItsOneFile) {
  const fs::path http = dir_.fsPath() / "http";
  for (const char* name : {"a", "b", "c", "d", kOldCacheKeptFileName})
    writeFile(http / name, 2 * kMiB);
  // After the first file 1 MiB is still to go; after the second nothing.
  removeOldCache(http.string(), 3 * kMiB);
  // Five files less two. Which two went depends on the folder's own order, but the kept file is
  // passed over wherever it comes up.
  EXPECT_EQ(filesUnder(http), 3u);
  EXPECT_TRUE(fs::exists(http / kOldCacheKeptFileName));
}

TEST_F(StorageUtilsTest, RemoveOldCacheWithoutAnAmountRemovesAllButTheKeptFile) {
  DFFlag::ZvtStorageRemoveOldCacheYield.word = 1;  // yields every 50 removals
  Flag::setFlagsLoaded();
  const fs::path http = dir_.fsPath() / "http";
  // With 120 files the removals pass 50 and 100, so the yielding branch is taken twice.
  for (int i = 0; i < 120; ++i) writeFile(http / std::to_string(i), 10);
  writeFile(http / kOldCacheKeptFileName, 10);
  // The empty folder and the one with a file in it show the difference: a plain, non-recursive
  // removal works on the first and fails on the second.
  fs::create_directories(http / "empty");
  writeFile(http / "full" / "inside", 10);
  removeOldCache(http.string(), 0);
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(http))
    left.insert(entry.path().filename().string());
  // A folder goes only when it is empty already.
  EXPECT_EQ(left, (std::set<std::string>{kOldCacheKeptFileName, "full"}));
}

TEST_F(StorageUtilsTest, RemoveOldCacheRefusesShortPaths) {
  FLog::testing::LogCapture log;
  // "/a" has two characters, the longest path that is still refused. The empty path below returns
  // earlier, without a log line.
  removeOldCache("/a", 0);
  removeOldCache("", 0);
  EXPECT_TRUE(
      log.contains("[DFLog::ZvtStorage] removeOldCache: cache directory path is too short: /a"));
}

// A file store with `filesPerFolder` files of 1,000 bytes in each of
// `folders` ("00", "01", ...).
fs::path makeStore(const fs::path& root, int folders, int filesPerFolder) {
  for (int n = 0; n < folders; ++n) {
    // Eight hex digits and the closing zero, the most that "%02x" writes for a 32-bit number.
    char name[9];
    std::snprintf(name, sizeof(name), "%02x", n);
    fs::create_directories(root / name);
    for (int i = 0; i < filesPerFolder; ++i) writeFile(root / name / std::to_string(i), 1000);
  }
  return root;
}

TEST_F(StorageUtilsTest, FreeTempFileSpaceStopsAfterTheFirstFolderThatCoversTheAmount) {
  // Each folder holds 2,000 bytes, so one covers all three amounts. The last is the edge: exactly
  // 0 bytes are left to free, and the pass has to stop there.
  for (const int64_t amount : {int64_t{1}, int64_t{1500}, int64_t{2000}}) {
    SCOPED_TRACE(amount);
    test::TempFolder folder("zvt-storage-temp");
    const fs::path root = makeStore(folder.fsPath() / "store", 256, 2);
    EXPECT_EQ(freeTempFileSpace(root.string(), amount), 2000);
    // 255 full folders and one emptied one: the bytes came from a single folder and not from files
    // here and there.
    EXPECT_EQ(filesUnder(root), 255u * 2);
    size_t emptied = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
      emptied += fs::is_empty(entry.path());
    EXPECT_EQ(emptied, 1u);
  }
}

TEST_F(StorageUtilsTest, FreeTempFileSpaceSkipsEmptyFolders) {
  const fs::path root = dir_.fsPath() / "store";
  fs::create_directories(root / "00");
  // "3c" is folder 60. Apart from it there is just an empty "00", and the other 254 folders do not
  // exist, so the pass must get over both kinds.
  writeFile(root / "3c" / "a", 1000);
  writeFile(root / "3c" / "b", 1000);
  FLog::testing::LogCapture log;
  // Only "3c" holds anything: the pass goes on until it comes to it.
  EXPECT_EQ(freeTempFileSpace(root.string(), 500), 2000);
  EXPECT_TRUE(fs::is_empty(root / "3c"));
  // The files go, but the folder stays.
  EXPECT_TRUE(fs::exists(root / "3c"));
  const std::vector<std::string> lines = log.all();
  std::vector<std::string> finished;
  for (const std::string& line : lines)
    if (line.find("Finished removing temp files in subdirectory") != std::string::npos)
      finished.push_back(line);
  // Taking the last element of an empty vector is undefined, so the test stops here if no line was
  // found.
  ASSERT_FALSE(finished.empty());
  EXPECT_THAT(finished.back(),
              testing::HasSubstr("[DFLog::ZvtStorage] Finished removing temp files in "
                                 "subdirectory 3c. Freed up 2000 bytes"));
  // The folder order is random, so the number of lines before the last varies from run to run;
  // each must report 0 bytes. Writing the bound as `i + 1` avoids subtracting from an unsigned
  // size.
  for (size_t i = 0; i + 1 < finished.size(); ++i)
    EXPECT_THAT(finished[i], testing::HasSubstr("Freed up 0 bytes"));
}

TEST_F(StorageUtilsTest, FreeTempFileSpaceEmptiesEveryFolderForAHugeAmount) {
  DFFlag::ZvtStorageRemoveFileCacheYield.word = 1;  // yields after each folder
  Flag::setFlagsLoaded();
  const fs::path root = makeStore(dir_.fsPath() / "store", 256, 2);
  // "zz" is not a hex number from "00" to "ff", so the pass does not visit it and this one file is
  // left at the end.
  writeFile(root / "zz" / "not-a-store-folder", 1000);
  FLog::testing::LogCapture log;
  // 256 folders with two files of 1,000 bytes give 512,000 bytes. The amount asked for is never
  // reached, so the loop ends by running out of folders.
  EXPECT_EQ(freeTempFileSpace(root.string(), INT64_MAX), 256 * 2 * 1000);
  EXPECT_EQ(filesUnder(root), 1u);
  EXPECT_EQ(log.count("[DFLog::ZvtStorage] Finished removing temp files in subdirectory"), 256u);
  EXPECT_EQ(log.count("[DFLog::ZvtStorage] Removing temp files in subdirectory"), 256u);
}

TEST_F(StorageUtilsTest, FreeTempFileSpaceWithoutAnAmountRemovesNothing) {
  const fs::path root = makeStore(dir_.fsPath() / "store", 4, 1);
  // Zero means nothing to do here, while for removeOldCache it means everything.
  EXPECT_EQ(freeTempFileSpace(root.string(), 0), 0);
  EXPECT_EQ(freeTempFileSpace(root.string(), -5), 0);
  EXPECT_EQ(freeTempFileSpace("", 1000), 0);
  EXPECT_EQ(filesUnder(root), 4u);
}

// --- The session-scoped sweep --------------------------------------------------

// A copy of this test program that runs until it is killed: outside a
// bundle it counts as a running instance of the application.
int startRunningInstance() {
  return platform::testing::forkChild([] {
    // Sleeps in a loop so that the child stays alive without using the processor. The return after
    // it is not reached.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
  });
}

// The id of a copy of this program that has ended and been reaped.
int endedInstance() {
  const int pid = platform::testing::forkChild([] { return 0; });
  // Until it is waited for, an ended child stays in the process table as a zombie and could still
  // look like a running process.
  platform::testing::waitChild(pid);
  return pid;
}

TEST_F(StorageUtilsTest, SessionSweepRemovesOnlyTheStoresOfEndedInstances) {
  const int running = startRunningInstance();
  ASSERT_GT(running, 0);
  const int ended = endedInstance();
  ASSERT_GT(ended, 0);
  // Running copies of the program are what the sweep asks for.
  const std::vector<int> instances = SystemUtil::getRunningInstances();
  // Checks the ground the test stands on: if the instance list were wrong about either child, the
  // results below would say nothing about the sweep.
  ASSERT_THAT(instances, testing::Contains(running));
  ASSERT_THAT(instances, testing::Not(testing::Contains(ended)));

  const fs::path root = appData() / "zvt-storage-sc";
  const fs::path own = getSessionScopedDirectory();
  // Four stores are set up: this process's own, one of a running copy, one of an ended copy, and a
  // folder whose name is no process id.
  writeFile(own / "p24" / "blob", 10);
  writeFile(root / std::to_string(running) / "p24" / "blob", 10);
  writeFile(root / std::to_string(ended) / "p24" / "blob", 10);
  writeFile(root / "abc" / "blob", 10);

  {
    FLog::testing::LogCapture log;
    // Skips this process's own store and looks at the others; of the four, just the ended copy's
    // may go.
    Utils::cleanUpSessionScopedDataSafe(false, true, "cleanup");
    EXPECT_TRUE(log.contains(
        "[DFLog::ZvtStorage] Utils::cleanUpSessionScopedDataSafe. skipOrphanedProcesses: 0, "
        "skipCurrentProcess: 1, caller: cleanup"));
    EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] Error parsing file name pid, path: " +
                             (root / "abc").string()));
    EXPECT_TRUE(log.contains("[DFLog::ZvtStorage] Utils::cleanUpSessionScopedDataSafe. elapsed: "));
  }
  EXPECT_FALSE(fs::exists(root / std::to_string(ended)));
  EXPECT_TRUE(fs::exists(root / std::to_string(running) / "p24" / "blob"));
  EXPECT_TRUE(fs::exists(root / "abc" / "blob"));
  EXPECT_TRUE(fs::exists(own / "p24" / "blob"));

  // This process's own store goes when it asks for that, and only it.
  {
    FLog::testing::LogCapture log;
    // The other way round: the own store goes and the rest is not looked at, so "abc" is still
    // there afterwards. The missing caller is logged as "null".
    Utils::cleanUpSessionScopedDataSafe(true, false, nullptr);
    EXPECT_TRUE(log.contains("skipOrphanedProcesses: 1, skipCurrentProcess: 0, caller: null"));
  }
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(root / std::to_string(running) / "p24" / "blob"));
  EXPECT_TRUE(fs::exists(root / "abc" / "blob"));

  platform::testing::waitChild(running, 0);  // kills it
}

TEST_F(StorageUtilsTest, SessionSweepIsBoundedByItsBudgetPerCall) {
  // Three removals per call are fewer than the six files set up below, so a single sweep cannot
  // finish.
  ScopedInt budget(DFInt::ZvtStorageNumSessionScopedDataRemovedPerIter, 3);
  const int ended = endedInstance();
  ASSERT_GT(ended, 0);
  const fs::path store = appData() / "zvt-storage-sc" / std::to_string(ended);
  makeTree(store);
  writeFile(getSessionScopedDirectory() + "/blob", 10);

  Utils::cleanUpSessionScopedDataSafe(false, false, "init");
  // One removal went to this process's store, two to the ended one's.
  EXPECT_FALSE(fs::exists(getSessionScopedDirectory()));
  EXPECT_EQ(filesUnder(store), 3u);
  // Three files are left and the new call brings a fresh budget of 3. Folders cost nothing, so
  // this is just enough for the whole store to go.
  Utils::cleanUpSessionScopedDataSafe(false, true, "cleanup");
  EXPECT_FALSE(fs::exists(store));
}

// --- Lists and cached values ---------------------------------------------------

TEST(StorageUtilsLists, CategoryListsHoldTheirPriorityClassesAscending) {
  const std::vector<StorageCategory> permanent = getPermanentCategories();
  const std::vector<StorageCategory> session = getSessionScopedCategories();
  const std::vector<StorageCategory> both = getPermanentAndSessionScopedCategories();
  // One known member each, so that an empty list cannot pass the loops below.
  EXPECT_THAT(permanent, testing::Contains(StorageCategory::ZvtStorageInternalPermanent));
  EXPECT_THAT(session, testing::Contains(StorageCategory::LocalRuntimeContentStorage));
  for (StorageCategory c : permanent) EXPECT_EQ(getStoragePriority(c), StoragePriority::Permanent);
  for (StorageCategory c : session)
    EXPECT_EQ(getStoragePriority(c), StoragePriority::SessionScoped);
  EXPECT_TRUE(std::is_sorted(both.begin(), both.end()));
  std::vector<StorageCategory> merged;
  // Both lists are ascending, as merging needs. Equality with the combined list shows that no
  // category is missing from it, doubled or added.
  std::merge(permanent.begin(), permanent.end(), session.begin(), session.end(),
             std::back_inserter(merged));
  EXPECT_EQ(both, merged);
  // 23 is the capacity the implementation reserves, so a longer list would mean that its vector
  // has to grow.
  EXPECT_LE(both.size(), 23u);
  EXPECT_GT(getTotalPhysicalMemoryCached(), 0u);
  EXPECT_EQ(getTotalPhysicalMemoryCached(), getTotalPhysicalMemoryCached());
}

}  // namespace
}  // namespace ZVT::ZvtStorage
