#include "analytics/mem_prof_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/time.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

TEST(ParseProcessFileName, TakesOnlyCanonicalIdsOfTheGivenPrefix) {
  const std::string prefix = "zvt_memProfStorageVantry";
  struct Case {
    std::string name;
    std::optional<int32_t> id;
  };
  const Case cases[] = {
      {prefix + "12.json", 12},
      {prefix + "0.json", 0},
      {prefix + "2147483647.json", 2147483647},
      {prefix + "2147483648.json", std::nullopt},  // past a 32-bit id
      {prefix + "4294967308.json", std::nullopt},  // not process 12
      {prefix + "18446744073709551628.json", std::nullopt},
      {prefix + "007.json", std::nullopt},
      {prefix + "+7.json", std::nullopt},
      {prefix + "-7.json", std::nullopt},
      {prefix + " 7.json", std::nullopt},
      {prefix + "7 .json", std::nullopt},
      {prefix + "0x1f.json", std::nullopt},
      {prefix + ".json", std::nullopt},
      {prefix + "12.json.tmp", std::nullopt},
      {prefix + "12.JSON", std::nullopt},
      {prefix + "12", std::nullopt},
      {prefix + "json", std::nullopt},
      {prefix + "Lock12.json", std::nullopt},
      {"memProfStorageVantry12.json", std::nullopt},  // another environment's
      {std::string("zvt_memProfStorageVantry1\0"
                   "2.json",
                   31),
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProcessFileName(c.name, prefix), c.id) << c.name;

  // The lock prefix is a longer session prefix: each name matches one only.
  EXPECT_EQ(parseProcessFileName("memProfStorageVantryLock13.json", kMemProfLockFilePrefix), 13);
  EXPECT_EQ(parseProcessFileName("memProfStorageVantryLock13.json", kMemProfSessionFilePrefix),
            std::nullopt);
  EXPECT_EQ(parseProcessFileName("memProfStorageVantry13.json", kMemProfSessionFilePrefix), 13);
}

// What a program prints, trimmed; bounded by runProgram's timeout.
std::string programOutput(const std::vector<std::string>& argv) {
  const std::string out = platform::testing::runProgram(argv, "", 10000).output;
  const auto first = out.find_first_not_of(" \n");
  const auto last = out.find_last_not_of(" \n");
  return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

TEST(MemProfLockFile, HoldsItsCreationTimeInEightLittleEndianBytesOwnerOnly) {
  test::TempFolder folder("zvt-memprof-lock");
  const std::string path = folder.child("zvt_memProfStorageVantryLock77.json");
  EXPECT_EQ(getMemProfLockFileName("zvt_", 77), "zvt_memProfStorageVantryLock77.json");

  const int64_t before = Time::nowUnixMilliseconds();
  createMemProfLockFile(folder.path(), "zvt_", 77);
  const int64_t after = Time::nowUnixMilliseconds();
  ASSERT_EQ(std::filesystem::file_size(path), 8u);
  const int64_t stamp = std::stoll(programOutput({"od", "-An", "-td8", path}));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(programOutput({"stat", "-c", "%a", path}), "600");

  // A second discard keeps the first time.
  const std::string first = platform::testing::readTextFile(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  createMemProfLockFile(folder.path(), "zvt_", 77);
  EXPECT_EQ(platform::testing::readTextFile(path), first);

  EXPECT_TRUE(removeMemProfLockFile(folder.path(), "zvt_", 77));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(removeMemProfLockFile(folder.path(), "zvt_", 77)) << "nothing there is no failure";
}

TEST(MemProfLockFile, ALinkAtTheLockNameIsNeverWrittenThrough) {
  test::TempFolder folder("zvt-memprof-lock");
  const std::string target = folder.child("victim");
  ASSERT_TRUE(platform::testing::writeTextFile(target, "keep"));
  const std::string link = folder.child("memProfStorageVantryLock5.json");
  std::filesystem::create_symlink(target, link);
  const std::string dangling = folder.child("memProfStorageVantryLock6.json");
  std::filesystem::create_symlink(folder.child("absent"), dangling);

  createMemProfLockFile(folder.path(), "", 5);
  createMemProfLockFile(folder.path(), "", 6);
  EXPECT_EQ(platform::testing::readTextFile(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(folder.child("absent")));
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // Removing takes the link away, not what it names.
  EXPECT_TRUE(removeMemProfLockFile(folder.path(), "", 5));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(platform::testing::readTextFile(target), "keep");

  // What cannot be removed (a folder with something in it) says so.
  std::filesystem::create_directories(folder.child("memProfStorageVantryLock8.json/inner"));
  EXPECT_FALSE(removeMemProfLockFile(folder.path(), "", 8));
}

// A file of `age` seconds at `name` in `folder`.
void plant(const test::TempFolder& folder, const std::string& name,
           std::chrono::seconds age = std::chrono::seconds(0)) {
  ASSERT_TRUE(platform::testing::writeTextFile(folder.child(name), "{}"));
  std::filesystem::last_write_time(folder.child(name),
                                   std::filesystem::file_time_type::clock::now() - age);
}

std::set<std::string> namesIn(const test::TempFolder& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    names.insert(entry.path().filename().string());
  return names;
}

std::set<int32_t> sorted(const std::unordered_set<int32_t>& ids) {
  return {ids.begin(), ids.end()};
}

TEST(DiscoverMemProfSessions, PlainNamingSkipsRunningAndLockedAndTakesCanonicalIdsOnly) {
  test::TempFolder folder("zvt-memprof-discovery");
  for (const char* name :
       {"memProfStorageVantry12.json", "memProfStorageVantry13.json",
        "memProfStorageVantryLock13.json", "memProfStorageVantry14.json",
        "memProfStorageVantry4294967308.json", "memProfStorageVantry007.json",
        "memProfStorageVantry.json", "zvt_memProfStorageVantry15.json", "localStorage.json"})
    plant(folder, name);
  std::unordered_set<int32_t> locks;
  const auto found = discoverMemProfSessions(folder.path(), "", false, {12}, 0, locks);

  EXPECT_EQ(sorted(found), (std::set<int32_t>{14}));
  EXPECT_EQ(sorted(locks), (std::set<int32_t>{13}));
  // Process 13's file went, then its lock file; the legacy file went; the
  // overflowing name was neither taken for process 12 nor removed.
  EXPECT_EQ(
      namesIn(folder),
      (std::set<std::string>{"memProfStorageVantry12.json", "memProfStorageVantry14.json",
                             "memProfStorageVantry4294967308.json", "memProfStorageVantry007.json",
                             "zvt_memProfStorageVantry15.json", "localStorage.json"}));

  // With process 12 gone, the overflowing name still does not stand for it.
  std::filesystem::remove(folder.child("memProfStorageVantry12.json"));
  EXPECT_EQ(sorted(discoverMemProfSessions(folder.path(), "", false, {}, 0, locks)),
            (std::set<int32_t>{14}));
}

TEST(DiscoverMemProfSessions, EnvironmentNamingDropsOldSessionsAndKeepsForeignLocks) {
  test::TempFolder folder("zvt-memprof-discovery");
  using std::chrono::hours;
  plant(folder, "zvt_memProfStorageVantry20.json", hours(24));       // yesterday: reported
  plant(folder, "zvt_memProfStorageVantry21.json", hours(24 * 31));  // 31 days: removed
  plant(folder, "zvt_memProfStorageVantry007.json");                 // not canonical
  plant(folder, "zvt_memProfStorageVantry4294967308.json");          // not a 32-bit id
  plant(folder, "zvt_memProfStorageVantry22.json");                  // prefixed lock: removed
  plant(folder, "zvt_memProfStorageVantryLock22.json");
  plant(folder, "zvt_memProfStorageVantry23.json");  // legacy lock, no plain file
  plant(folder, "memProfStorageVantryLock23.json");
  plant(folder, "zvt_memProfStorageVantry24.json");  // legacy lock, plain file
  plant(folder, "memProfStorageVantryLock24.json");
  plant(folder, "memProfStorageVantry24.json");
  plant(folder, "memProfStorageVantryLock25.json");  // no session here: untouched
  plant(folder, "zvt_memProfStorageVantry26.json");  // running: kept, not reported
  plant(folder, "zvt_memProfStorageVantryLock26.json");
  plant(folder, "zvt_memProfStorageVantry.json");  // legacy
  plant(folder, "memProfStorageVantry30.json");    // another naming

  const int64_t cutoff = Time::nowUnixSeconds() - 2592000;
  std::unordered_set<int32_t> locks;
  const auto found = discoverMemProfSessions(folder.path(), "zvt_", true, {26}, cutoff, locks);

  EXPECT_EQ(sorted(found), (std::set<int32_t>{20}));
  EXPECT_TRUE(locks.empty());
  EXPECT_EQ(namesIn(folder),
            (std::set<std::string>{
                "zvt_memProfStorageVantry20.json", "zvt_memProfStorageVantry007.json",
                "zvt_memProfStorageVantry4294967308.json", "memProfStorageVantryLock24.json",
                "memProfStorageVantry24.json", "memProfStorageVantryLock25.json",
                "zvt_memProfStorageVantry26.json", "zvt_memProfStorageVantryLock26.json",
                "memProfStorageVantry30.json"}));
}

TEST(DiscoverMemProfSessions, ALockWhoseSessionCannotBeRemovedStaysAndHidesItsId) {
  test::TempFolder folder("zvt-memprof-discovery");
  // A "session file" that is a folder with something in it cannot be
  // removed, not even by root.
  std::filesystem::create_directories(folder.child("memProfStorageVantry40.json/inner"));
  createMemProfLockFile(folder.path(), "", 40);
  for (int round = 0; round < 2; ++round) {
    std::unordered_set<int32_t> locks;
    EXPECT_TRUE(discoverMemProfSessions(folder.path(), "", false, {}, 0, locks).empty());
    EXPECT_TRUE(std::filesystem::exists(folder.child("memProfStorageVantryLock40.json")));
  }
  // Once the file can go, the next discovery removes it and then the lock.
  std::filesystem::remove_all(folder.child("memProfStorageVantry40.json/inner"));
  std::unordered_set<int32_t> locks;
  EXPECT_TRUE(discoverMemProfSessions(folder.path(), "", false, {}, 0, locks).empty());
  EXPECT_TRUE(namesIn(folder).empty());
}

TEST(DiscoverMemProfSessions, RemovesTheTemporariesOfWritersNoLongerRunning) {
  test::TempFolder folder("zvt-memprof-discovery");
  plant(folder, "memProfStorageVantry12.json.12.1.tmp");
  plant(folder, "memProfStorageVantry13.json.13.4.tmp");
  plant(folder, "localStorage.json.13.2.tmp");
  for (bool environment : {false, true}) {
    std::unordered_set<int32_t> locks;
    EXPECT_TRUE(discoverMemProfSessions(folder.path(), "", environment, {12}, 0, locks).empty());
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"memProfStorageVantry12.json.12.1.tmp"}));
  }
}

}  // namespace
}  // namespace ZVT
