/*
 * Runs the folder helpers on real files in temporary folders, with sizes and ages chosen so that
 * each expected count can be added up by hand. The culling test relies on the call returning only
 * after its callback has run. The folder tests point HOME and the XDG variables at a temporary
 * folder, which works because those paths are worked out again on each call. The cache root is
 * different: it is computed once per process.
 */
#include "base/runtime/file_system_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/runtime/directories.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ZVT::FileSystem;

// Creates the parents, writes the bytes and then backdates the file. An age of 8 days gives 691200
// + 60 seconds; the extra minute puts the file clearly past a limit of the same number of days.
void writeFile(const fs::path& path, size_t bytes, int ageDays = 0) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement, so no later write can disturb the
  // time set below.
  std::ofstream(path) << std::string(bytes, 'x');
  const time_t when =
      std::time(nullptr) - static_cast<time_t>(ageDays) * 86400 - (ageDays ? 60 : 0);
  ZVT::platform::testing::setFileTimes(path.string(), when);
}

// The permission bits of `path`.
unsigned permissionsOf(const fs::path& path) {
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits.
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

// Directory order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using ZVT::platform::testing::ScopedEnv;

TEST(FileCulling, RemovesOldFilesAndKeepsTheNewestWithinTheLimit) {
  ZVT::test::TempFolder dir("zvt-fshelpers");
  writeFile(dir.fsPath() / "old1.log", 100, 10);
  writeFile(dir.fsPath() / "old2.log", 200, 8);
  writeFile(dir.fsPath() / "new1.log", 10, 0);
  writeFile(dir.fsPath() / "keep.txt", 5, 30);  // filtered out by extension
  // The folder's name matches the filter, so it survives only because culling skips folders.
  fs::create_directories(dir.fsPath() / "sub.log");

  FileCullingSettings settings;
  settings.maxAgeDays = 7;
  settings.extensionFilter = true;
  settings.extension = ".LOG";  // compared without regard to case
  FileCullingStats stats;
  bool called = false;
  // Plain variables are enough although the callback runs on another thread, because that thread
  // is joined before the call returns.
  startFileCulling(dir.fsPath(), settings, [&](const FileCullingStats& s) {
    stats = s;
    called = true;
  });
  ASSERT_TRUE(called);
  EXPECT_EQ(namesIn(dir.fsPath()), (std::vector<std::string>{"keep.txt", "new1.log", "sub.log"}));
  // Four files and the folder: skipped entries are counted as visited too.
  EXPECT_EQ(stats.entriesVisited, 5u);
  // 100 + 200 + 10; keep.txt is filtered out before its size is read.
  EXPECT_EQ(stats.totalBytes, 310u);
  EXPECT_EQ(stats.bytesRemoved, 300u);
  EXPECT_EQ(stats.failedRemovals, 0u);

  // Five recent files and a limit of three: the two oldest go.
  ZVT::test::TempFolder limited("zvt-fshelpers");
  // The sizes are 10 to 14 bytes and the times a minute apart, with f0 the oldest. The differing
  // sizes show in bytesRemoved which files went.
  for (int i = 0; i < 5; ++i) {
    const fs::path p = limited.fsPath() / ("f" + std::to_string(i));
    writeFile(p, 10 + i);
    ZVT::platform::testing::setFileTimes(p.string(), std::time(nullptr) - 3600 + i * 60);
  }
  // Starting afresh also switches the extension filter off; these names have no extension and
  // would otherwise be skipped.
  settings = FileCullingSettings();
  settings.maxAgeDays = 7;
  settings.maxFileCount = 3;
  startFileCulling(limited.fsPath(), settings, [&](const FileCullingStats& s) { stats = s; });
  // The result must not depend on the order in which the directory lists the files.
  EXPECT_EQ(namesIn(limited.fsPath()), (std::vector<std::string>{"f2", "f3", "f4"}));
  EXPECT_EQ(stats.bytesRemoved, 10u + 11u);

  // A missing folder still calls back, with nothing counted.
  called = false;
  startFileCulling((dir.fsPath() / "missing").string(), settings, [&](const FileCullingStats& s) {
    called = true;
    EXPECT_EQ(s.entriesVisited + s.totalBytes + s.bytesRemoved + s.failedRemovals, 0u);
  });
  EXPECT_TRUE(called);
}

TEST(FileSystemHelpers, SizesAndListsFolders) {
  ZVT::test::TempFolder dir("zvt-fshelpers");
  writeFile(dir.fsPath() / "a", 7);
  writeFile(dir.fsPath() / "sub" / "b", 11);
  writeFile(dir.fsPath() / "sub" / "c", 13);
  const DirectorySize size = getDirectorySize(dir.fsPath());
  // 7 + 11 + 13: the bytes include the subfolder, while the file count covers only "a".
  EXPECT_EQ(size.totalBytes, 31u);
  EXPECT_EQ(size.fileCount, 1);
  EXPECT_EQ(size.valid, 1);
  EXPECT_EQ(size.errorCount, 0);
  const DirectorySize missing = getDirectorySize((dir.fsPath() / "none").string());
  EXPECT_EQ(missing.valid + missing.fileCount + missing.errorCount, 0);
  EXPECT_EQ(getDirectorySize("").totalBytes, 0u);

  std::vector<DirectoryEntry> entries;
  listDirectoryFiles(dir.fsPath(), &entries);
  // The entries are "a" and "sub": folders are listed, but not entered.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_NEAR(e.lastWriteTime, std::time(nullptr), 120);
  std::vector<DirectoryEntry> none;
  listDirectoryFiles((dir.fsPath() / "none").string(), &none);
  EXPECT_TRUE(none.empty());
  // Space is reserved before the folder is looked up.
  EXPECT_GE(none.capacity(), 1000u);
}

TEST(FileSystemHelpers, ClearsACacheFolderOfItsFiles) {
  const std::string folder = getCacheDirectory(true, "zvt-clear-test");
  ASSERT_FALSE(folder.empty());
  writeFile(fs::path(folder) / "x", 3);
  writeFile(fs::path(folder) / "y", 3);
  // Without the flag the files go and the folder stays, so the next call finds it empty and can
  // remove it.
  clearCacheDirectory("zvt-clear-test", false);
  EXPECT_TRUE(fs::is_empty(folder));
  clearCacheDirectory("zvt-clear-test", true);
  EXPECT_FALSE(fs::exists(folder));
  clearCacheDirectory("zvt-clear-test", true);  // missing: nothing happens
}

TEST(FileSystemHelpers, UserAndLogFoldersFollowTheXdgHomes) {
  ZVT::test::TempFolder dir("zvt-fshelpers");
  ScopedEnv home("HOME", dir.fsPath().string());
  ScopedEnv data("XDG_DATA_HOME", (dir.fsPath() / "data").string());
  ScopedEnv state("XDG_STATE_HOME", (dir.fsPath() / "state").string());

  const std::string expected = (dir.fsPath() / "data" / "Zorvat").string() + "/";
  EXPECT_EQ(getUserDirectory(false, kUserDirectoryData), expected);
  EXPECT_FALSE(fs::exists(expected)) << "without the create flag nothing is made";
  // The folder is made by this call, which is why the result ends in "/".
  EXPECT_EQ(getUserDirectory(true, kUserDirectoryData, "store"), expected + "store/");
  EXPECT_EQ(permissionsOf(expected + "store"), 0700u);
  // 7 is none of the defined kinds, so the home folder comes back.
  EXPECT_EQ(getUserDirectory(false, 7), dir.fsPath().string());
  EXPECT_EQ(getUserDirectory(false, kUserDirectoryPictures),
            (dir.fsPath() / "Pictures" / "Zorvat").string() + "/");
  const std::string exeDir = getUserDirectory(false, kUserDirectoryExecutable);
  // The folder is recognised by the test program's own file in it.
  EXPECT_TRUE(fs::exists(fs::path(exeDir) / "base_runtime_tests")) << exeDir;

  const std::string logs = getLogsDirectory();
  EXPECT_EQ(logs, (dir.fsPath() / "state" / "Zorvat" / "Logs").string());
  EXPECT_EQ(permissionsOf(logs), 0700u);

  // A state home that cannot hold folders falls back to the cache folder.
  writeFile(dir.fsPath() / "blocked", 1);
  // The state home is now a plain file, so no folder can be made below it.
  ScopedEnv blocked("XDG_STATE_HOME", (dir.fsPath() / "blocked").string());
  const std::string fallback = getLogsDirectory();
  // A lookup without create succeeds here because the fallback has just made the folder.
  EXPECT_EQ(fallback, getCacheDirectory(false, "Logs"));
  EXPECT_FALSE(fallback.empty());

  // Without a folder name the data folder is the data home itself.
  setUserFolderName("");
  const std::string unnamed = getUserDirectory(false, kUserDirectoryData);
  // The name is shared by the whole process, so it is put back before the result is checked.
  setUserFolderName("Zorvat");
  EXPECT_EQ(unnamed, (dir.fsPath() / "data").string() + "/");
}

}  // namespace
