/*
 * Checks the session metric files at two levels: the free functions that parse names, keep lock
 * files and scan a folder, and the storage class built on them. A record goes from setItem through
 * a flush into a file named after a process id; a later discovery turns that name back into an id
 * and a loading storage, and discard removes the file or leaves a lock file that hides it. Flags,
 * base URL, process flag and the mapping decision belong to the whole process, so a test sets them
 * before it makes the storage that depends on them. The disabled tests are bodies for child
 * processes: other tests start this same program again, with an environment variable set, to have
 * a process that is running or gets killed. The checks need Linux, as they use /proc, od, stat and
 * python3.
 */
#include "analytics/mem_prof_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/session_folder_test_util.h"
#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/time.h"
#include "platform/env_test_util.h"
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
  // The overflow rows are chosen so that a wrapping parser would answer 12: 4294967308 is 2^32 +
  // 12 and 18446744073709551628 is 2^64 + 12. Just below them, 2147483647 is the largest id and is
  // taken, while 2147483648 is one too many. The sign, blank and "0x" rows are spellings that a
  // lenient number parser would accept, which would give one process several file names.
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
  // After the session prefix the rest is "Lock13.json", which does not begin with a digit, so a
  // lock file is never taken for the session of process 13.
  EXPECT_EQ(parseProcessFileName("memProfStorageVantryLock13.json", kMemProfSessionFilePrefix),
            std::nullopt);
  EXPECT_EQ(parseProcessFileName("memProfStorageVantry13.json", kMemProfSessionFilePrefix), 13);
}

// Unlike parseProcessFileName, the second argument here is only the environment prefix; the parser
// itself supplies the "Prev" part of the name. The id and the time each have their own limit:
// 2147483647 for the id and 9223372036854775807, the largest signed 64-bit value, for the
// milliseconds. One more in either place gives nothing.
TEST(ParseMovedSessionFileName, TakesTheIdOfACanonicalIdAndTime) {
  struct Case {
    const char* name;
    std::optional<int32_t> id;
  };
  const Case cases[] = {
      {"zvt_memProfStorageVantryPrev7-1700000000123.json", 7},
      {"zvt_memProfStorageVantryPrev7-0.json", 7},
      {"zvt_memProfStorageVantryPrev2147483647-9223372036854775807.json", 2147483647},
      {"zvt_memProfStorageVantryPrev2147483648-1.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev7-9223372036854775808.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev07-1.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev7-01.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev7--1.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev7-.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev-1.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev7.json", std::nullopt},
      {"zvt_memProfStorageVantryPrev7-1.json.tmp", std::nullopt},
      {"memProfStorageVantryPrev7-1.json", std::nullopt},  // another environment's
      {"zvt_memProfStorageVantry7.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMovedSessionFileName(c.name, "zvt_"), c.id) << c.name;
  // With the empty production prefix the same name is taken that the "zvt_" prefix turned down in
  // the table.
  EXPECT_EQ(parseMovedSessionFileName("memProfStorageVantryPrev7-1.json", ""), 7);
}

// What a program prints, trimmed; bounded by runProgram's timeout.
std::string programOutput(const std::vector<std::string>& argv) {
  const std::string out = platform::testing::runProgram(argv, "", 10000).output;
  // Output of blanks alone gives an empty string. The callers that pass the result to std::stoll
  // would then throw, so a program that printed nothing cannot pass as a time stamp.
  const auto first = out.find_first_not_of(" \n");
  const auto last = out.find_last_not_of(" \n");
  return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

TEST(MemProfLockFile, HoldsItsCreationTimeInEightLittleEndianBytesOwnerOnly) {
  test::TempFolder folder("zvt-memprof-lock");
  const std::string path = folder.child("zvt_memProfStorageVantryLock77.json");
  EXPECT_EQ(getMemProfLockFileName("zvt_", 77), "zvt_memProfStorageVantryLock77.json");

  // The clock is read on both sides of the call, so the stamp can be checked against a range and
  // no exact time has to be guessed.
  const int64_t before = Time::nowUnixMilliseconds();
  createMemProfLockFile(folder.path(), "zvt_", 77);
  const int64_t after = Time::nowUnixMilliseconds();
  ASSERT_EQ(std::filesystem::file_size(path), 8u);
  // od decodes the eight bytes as one signed number in the byte order of the machine,
  // independently of the code that wrote them. On a little-endian machine this matches the stored
  // order.
  const int64_t stamp = std::stoll(programOutput({"od", "-An", "-td8", path}));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(programOutput({"stat", "-c", "%a", path}), "600");

  // A second discard keeps the first time.
  const std::string first = platform::testing::readTextFile(path);
  // Stamps count whole milliseconds. Without this wait a second call that rewrote the file could
  // write the same number, and the comparison below would miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  createMemProfLockFile(folder.path(), "zvt_", 77);
  EXPECT_EQ(platform::testing::readTextFile(path), first);

  EXPECT_TRUE(removeMemProfLockFile(folder.path(), "zvt_", 77));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second removal finds no file and still returns true: false is kept for something that is
  // there and stays.
  EXPECT_TRUE(removeMemProfLockFile(folder.path(), "zvt_", 77)) << "nothing there is no failure";
}

// Two links cover two ways of writing through: one names an existing file, whose text would
// change, and one names nothing, where a plain creating open would make the file "absent". Both
// outcomes are checked after the calls.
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
  // A folder that is not empty cannot be removed by a plain remove, whatever the user's rights, so
  // this failure also shows when the tests run as root.
  EXPECT_FALSE(removeMemProfLockFile(folder.path(), "", 8));
}

// A file of `age` seconds at `name` in `folder`.
void plant(const test::TempFolder& folder, const std::string& name,
           std::chrono::seconds age = std::chrono::seconds(0)) {
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed and goes on.
  ASSERT_TRUE(platform::testing::writeTextFile(folder.child(name), "{}"));
  // The time is set after the write, because writing sets it to the present. Discovery with
  // environment naming compares this time with its cutoff.
  std::filesystem::last_write_time(folder.child(name),
                                   std::filesystem::file_time_type::clock::now() - age);
}

// Lists one level only and includes links and folders, so whatever a call leaves behind, a
// forgotten lock file for example, shows up in the comparison with the expected set.
std::set<std::string> namesIn(const test::TempFolder& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    names.insert(entry.path().filename().string());
  return names;
}

// An ordered copy, so that it can be compared with a std::set literal and a failure prints the ids
// in order.
std::set<int32_t> sorted(const std::unordered_set<int32_t>& ids) {
  return {ids.begin(), ids.end()};
}

// With process 12 running and 13 locked, only 14 is left to report. The file of 15 carries a
// prefix that plain naming does not look for, so it is neither reported nor removed, and
// "localStorage.json" is no session file at all.
TEST(DiscoverMemProfSessions, PlainNamingSkipsRunningAndLockedAndTakesCanonicalIdsOnly) {
  test::TempFolder folder("zvt-memprof-discovery");
  for (const char* name :
       {"memProfStorageVantry12.json", "memProfStorageVantry13.json",
        "memProfStorageVantryLock13.json", "memProfStorageVantry14.json",
        "memProfStorageVantry4294967308.json", "memProfStorageVantry007.json",
        "memProfStorageVantry.json", "zvt_memProfStorageVantry15.json", "localStorage.json"})
    plant(folder, name);
  std::unordered_set<int32_t> locks;
  // The cutoff of 0 plays no part here: files are dropped by age only with environment naming.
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
  // The same `locks` is passed again and still holds 13 from the first call, as a storage would
  // keep it across discoveries. With nothing running and the file of 12 gone, a wrapped 4294967308
  // would now appear as 12.
  EXPECT_EQ(sorted(discoverMemProfSessions(folder.path(), "", false, {}, 0, locks)),
            (std::set<int32_t>{14}));
}

// Each id stands for one rule. The unprefixed lock files tell the cases apart: 23 has a session
// only in this environment, so session and lock both go; 24 also has an unprefixed session, so the
// prefixed one goes while the lock stays for the other; 25 has no session in this environment, so
// its lock is left alone.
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

  // 2592000 seconds are 30 days of 86400 seconds. The file of 20, one day old, is newer than the
  // cutoff and is reported; the file of 21, 31 days old, is older and is removed.
  const int64_t cutoff = Time::nowUnixSeconds() - 2592000;
  std::unordered_set<int32_t> locks;
  const auto found = discoverMemProfSessions(folder.path(), "zvt_", true, {26}, cutoff, locks);

  EXPECT_EQ(sorted(found), (std::set<int32_t>{20}));
  // Only plain naming collects lock ids, so the set stays empty although several lock files were
  // seen and acted on.
  EXPECT_TRUE(locks.empty());
  EXPECT_EQ(namesIn(folder),
            (std::set<std::string>{
                "zvt_memProfStorageVantry20.json", "zvt_memProfStorageVantry007.json",
                "zvt_memProfStorageVantry4294967308.json", "memProfStorageVantryLock24.json",
                "memProfStorageVantry24.json", "memProfStorageVantryLock25.json",
                "zvt_memProfStorageVantry26.json", "zvt_memProfStorageVantryLock26.json",
                "memProfStorageVantry30.json"}));
}

// The order matters: the session goes first and its lock file only after that. If the lock went
// although the session stayed, the next discovery would report a session that had already been
// discarded.
TEST(DiscoverMemProfSessions, ALockWhoseSessionCannotBeRemovedStaysAndHidesItsId) {
  test::TempFolder folder("zvt-memprof-discovery");
  // A "session file" that is a folder with something in it cannot be
  // removed, not even by root.
  std::filesystem::create_directories(folder.child("memProfStorageVantry40.json/inner"));
  createMemProfLockFile(folder.path(), "", 40);
  for (int round = 0; round < 2; ++round) {
    // A new set in each round, so what hides id 40 the second time is the lock file on disk and
    // not an id remembered from the first round.
    std::unordered_set<int32_t> locks;
    EXPECT_TRUE(discoverMemProfSessions(folder.path(), "", false, {}, 0, locks).empty());
    EXPECT_TRUE(std::filesystem::exists(folder.child("memProfStorageVantryLock40.json")));
  }
  // Once the file can go, the next discovery removes it and then the lock.
  std::filesystem::remove_all(folder.child("memProfStorageVantry40.json/inner"));
  // The session "file" is an empty folder by now, which a plain remove can take away.
  std::unordered_set<int32_t> locks;
  EXPECT_TRUE(discoverMemProfSessions(folder.path(), "", false, {}, 0, locks).empty());
  EXPECT_TRUE(namesIn(folder).empty());
}

// The number after ".json." is the process id of the writer: the temporary of 12 stays because 12
// is running and may still be writing it, while those of 13 go. That holds for "localStorage.json"
// as well, so the cleanup is not limited to session files.
TEST(DiscoverMemProfSessions, RemovesTheTemporariesOfWritersNoLongerRunning) {
  test::TempFolder folder("zvt-memprof-discovery");
  plant(folder, "memProfStorageVantry12.json.12.1.tmp");
  plant(folder, "memProfStorageVantry13.json.13.4.tmp");
  plant(folder, "localStorage.json.13.2.tmp");
  // The first pass already removes the files of 13. The second pass checks that environment
  // naming, too, leaves the temporary of a running writer alone.
  for (bool environment : {false, true}) {
    std::unordered_set<int32_t> locks;
    EXPECT_TRUE(discoverMemProfSessions(folder.path(), "", environment, {12}, 0, locks).empty());
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"memProfStorageVantry12.json.12.1.tmp"}));
  }
}

// --- The storage -------------------------------------------------------------

namespace pt = platform::testing;
using Result = MemProfStorage::FlushResult;
using State = MemProfStorage::LoadState;
using FLog::testing::ScopedFlag;

constexpr const char* kBetaUrl = "https://www.zbeta.example.test";
constexpr const char* kBetaPrefix = "zbeta.example.test_";

// The base class supplies what the tests below use: at() gives the path of a name in the storage
// folder, write() puts a file there and names() lists it, while home_ is a folder for files that
// must lie outside it.
class MemProfStorageTest : public test::SessionFolderTest {
 protected:
  MemProfStorageTest() : SessionFolderTest("zvt-memprof-storage") {}
};

std::string sessionName(int32_t id, const std::string& prefix = "") {
  return prefix + "memProfStorageVantry" + std::to_string(id) + ".json";
}

using test::endedProcessId;
using test::loadedWithin;

// JSON text never holds a raw zero byte, since control characters are escaped in strings, so the
// first one marks the start of the padding. Without one, find gives npos and the whole text is
// returned, which suits a file written in the plain form as well.
std::string jsonWithoutPadding(const std::string& bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

// Separates three names that are easy to confuse: the name of the storage's own file, the name
// discovery looks for and the name of the lock file. They agree on production. With the beta URL
// and plain naming, the own file is "zbeta.example.test_memProfStorageVantry42.json" while the
// other two have no prefix.
TEST_F(MemProfStorageTest, NamesFollowTheEnvironmentAndTheNaming) {
  struct Case {
    const char* baseUrl;
    bool environmentNaming;
    std::string ownName;    // what the storage writes
    std::string lookedFor;  // what discovery looks for
    std::string lockName;
  };
  const std::string beta = kBetaPrefix;
  const Case cases[] = {
      {ServiceUrlDefaults::kDefaultBaseUrl, false, "memProfStorageVantry42.json",
       "memProfStorageVantry42.json", "memProfStorageVantryLock42.json"},
      {ServiceUrlDefaults::kDefaultBaseUrl, true, "memProfStorageVantry42.json",
       "memProfStorageVantry42.json", "memProfStorageVantryLock42.json"},
      // Off production the file carries the prefix whatever the naming; only
      // environment naming looks for it.
      {kBetaUrl, false, beta + "memProfStorageVantry42.json", "memProfStorageVantry42.json",
       "memProfStorageVantryLock42.json"},
      {kBetaUrl, true, beta + "memProfStorageVantry42.json", beta + "memProfStorageVantry42.json",
       beta + "memProfStorageVantryLock42.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.baseUrl) + (c.environmentNaming ? " environment" : " plain"));
    // The URL and the flag are set before the storage is opened, because the names below are built
    // from both. The scoped flag ends with each turn of the loop, so no case inherits the naming
    // of the one before.
    GlobalState::setBaseUrl(c.baseUrl);
    ScopedFlag naming(FFlag::FixMemProfStorageEnvironmentPrefix, c.environmentNaming);
    EXPECT_EQ(MemProfStorage::isEnvironmentNaming(), c.environmentNaming);
    const auto storage = MemProfStorage::openForProcess(42);
    // getFileName() gives the name without the environment prefix; the prefix appears only in the
    // path.
    EXPECT_EQ(storage->getFileName(), "memProfStorageVantry42.json");
    EXPECT_EQ(storage->getFilePath(), at(c.ownName));
    EXPECT_EQ(MemProfStorage::getFilePathForProcess(42), at(c.lookedFor));
    EXPECT_EQ(MemProfStorage::getLockFileName(42), c.lockName);
    EXPECT_EQ(storage->getProcessId(), 42);
    // This compares pointers: the storage hands out the shared map of defaults itself, not an
    // equal copy.
    EXPECT_EQ(storage->getDefaults(), getEmptySessionMetrics());
  }
  // A path given is taken as it stands, under either naming.
  GlobalState::setBaseUrl(kBetaUrl);
  for (const bool naming : {false, true}) {
    ScopedFlag flag(FFlag::FixMemProfStorageEnvironmentPrefix, naming);
    const auto given = MemProfStorage::createWithPath(home_.child("snapshot.json"));
    EXPECT_EQ(given->getFilePath(), home_.child("snapshot.json"));
    EXPECT_EQ(given->getFileName(), "snapshot.json");
    // A path says nothing about a process, so the storage takes the id of the running one even
    // though the file is not named after it.
    EXPECT_EQ(given->getProcessId(), static_cast<int32_t>(pt::processId()));
  }
  EXPECT_EQ(names().count("snapshot.json"), 0u);
}

// A load that fails still leaves a usable storage: reads give the defaults ("" and "0" here) and
// writes to registered keys work. The set of keys is closed, so an unknown name throws on reading
// as well as on writing and a misspelt key cannot pass unnoticed.
TEST_F(MemProfStorageTest, OnlyRegisteredSessionKeysAreHeld) {
  const auto storage = MemProfStorage::openForProcess(endedProcessId());
  EXPECT_EQ(storage->getLoadState(), State::Failed) << "no file";
  EXPECT_EQ(storage->getItem("SessionResultV2"), "");
  EXPECT_EQ(storage->getItem("SyncTime"), "0");
  storage->setItem("SessionResultV2", "Success");
  EXPECT_EQ(storage->getItem("SessionResultV2"), "Success");
  EXPECT_THROW(storage->setItem("NotASessionKey", "x"), std::runtime_error);
  EXPECT_THROW(storage->getItem("NotASessionKey"), std::runtime_error);
}

// A session that idles until it is killed: its storage file, a live
// process of this program.
constexpr const char* kIdleChild = "ZVT_MEMPROF_IDLE_CHILD";

// The DISABLED_ prefix keeps this out of ordinary runs. The variable is checked as well, so a run
// that asks for disabled tests skips this one and does not sit through the 60 seconds.
TEST(MemProfStorageChild, DISABLED_IdleUntilKilled) {
  if (std::getenv(kIdleChild) == nullptr) GTEST_SKIP();
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(MemProfStorageTest, PreviousSessionsAreTheEndedProcessesFilesAndDiscardRemovesThem) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int live = 0;
  {
    // The variable is set only while the child starts. The child keeps its own copy of the
    // environment, and later children of this process do not inherit it.
    pt::ScopedEnv idle(kIdleChild, "1");
    live = pt::startProcess(
        {self, "--gtest_filter=MemProfStorageChild.*", "--gtest_also_run_disabled_tests"});
  }
  ASSERT_GT(live, 0);
  const int32_t ended = endedProcessId();
  write(sessionName(ended), R"({"SessionResultV2":"Crash","SyncTime":"1700000000"})");
  write(sessionName(live), R"({"SessionResultV2":"Running"})");
  write("memProfStorageVantry.json", "{}");  // legacy, always removed
  // The live child is running once /proc shows its own program.
  for (int i = 0;
       i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(live) + "/exe") != self;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Nothing lies at this process's own name, so create() has no record to move aside and the load
  // finds no file.
  const auto own = MemProfStorage::create();
  ASSERT_FALSE(loadedWithin(*own)) << "a new session has no file yet";
  auto previous = own->getPreviousSessions();
  // Two session files were written but only one is reported: the live child's process id is in
  // use, so its file is the record of a session that has not ended.
  ASSERT_EQ(previous.size(), 1u);
  IClientSessionMetricStorage& found = *previous[0];
  EXPECT_EQ(found.getProcessId(), ended);
  ASSERT_TRUE(loadedWithin(found));
  EXPECT_EQ(found.getItem("SessionResultV2"), "Crash");
  EXPECT_EQ(found.getItem("SyncTime"), "1700000000");
  EXPECT_EQ(names().count("memProfStorageVantry.json"), 0u);

  found.discard();
  // Discarding puts the load state back to Pending while the loaded items can still be read, so a
  // caller can finish a report after the file is gone.
  EXPECT_EQ(found.getLoadState(), State::Pending);
  EXPECT_EQ(found.getItem("SessionResultV2"), "Crash") << "the items stay in memory";
  EXPECT_EQ(names(), (std::set<std::string>{sessionName(live)})) << "no lock file";
  EXPECT_TRUE(own->getPreviousSessions().empty());

  // With a timeout of 0 the child is ended at once and is not left to finish its sleep. Its id
  // must be out of use before the next discovery, or its file would be passed over again.
  pt::waitChild(live, 0);
  // Ended now, the child's session is a previous one too.
  previous = own->getPreviousSessions();
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0]->getProcessId(), live);
}

TEST_F(MemProfStorageTest, DiscardStopsFlushingUntilEnabled) {
  const auto storage = MemProfStorage::createForProcess(endedProcessId());
  // Waits for the background load to end. The result is ignored, since without a file the load is
  // expected to fail.
  loadedWithin(*storage);
  storage->setItem("SessionResultV2", "Success");
  ASSERT_EQ(storage->flushBlocking(), Result::Written);
  ASSERT_TRUE(std::filesystem::exists(storage->getFilePath()));

  storage->discard();
  EXPECT_FALSE(std::filesystem::exists(storage->getFilePath()));
  // A changed item gives the flushes below something to write, so Disabled comes from the switch
  // and not from a lack of changes. The text is kept in memory and reaches the file once flushing
  // is enabled again.
  storage->setItem("SessionResultV2", "Again");
  std::promise<Result> result;
  storage->flush([&result](Result r) { result.set_value(r); });
  EXPECT_EQ(result.get_future().get(), Result::Disabled) << "called at once";
  EXPECT_EQ(storage->flushBlocking(), Result::Disabled);
  EXPECT_FALSE(std::filesystem::exists(storage->getFilePath()));

  storage->enableFlush();
  EXPECT_EQ(storage->flushBlocking(), Result::Written);
  EXPECT_NE(pt::readTextFile(storage->getFilePath()).find("Again"), std::string::npos);
}

// Follows one session through a failed removal: discovery reports it by name alone, discard cannot
// remove it and leaves a lock file, the next discovery keeps it hidden, and a later one clears
// both once the folder is empty.
TEST_F(MemProfStorageTest, AFileThatCannotBeRemovedIsMarkedByALockFileAndNotReportedAgain) {
  const int32_t id = endedProcessId();
  // Root removes any file; a folder with something in it stays.
  std::filesystem::create_directories(at(sessionName(id)) + "/inside");
  const auto own = MemProfStorage::create();
  auto previous = own->getPreviousSessions();
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_FALSE(loadedWithin(*previous[0])) << "a folder does not load";

  // The capture starts before discard(), which writes the message, and after the failed load, so
  // messages from that load are not in it.
  FLog::testing::LogCapture log;
  const int64_t before = Time::nowUnixMilliseconds();
  previous[0]->discard();
  const int64_t after = Time::nowUnixMilliseconds();
  EXPECT_TRUE(log.contains("[FLog::Error] Unable to remove " + sessionName(id) + " - ec "))
      << log.all().size();
  const std::string lock = at("memProfStorageVantryLock" + std::to_string(id) + ".json");
  ASSERT_EQ(std::filesystem::file_size(lock), 8u);
  const int64_t stamp = std::stoll(programOutput({"od", "-An", "-td8", lock}));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(programOutput({"stat", "-c", "%a", lock}), "600");

  EXPECT_TRUE(own->getPreviousSessions().empty()) << "the lock hides it";
  EXPECT_EQ(own->lockProcessIds().count(id), 1u);
  // Once the session can go, a discovery removes it and then its lock.
  std::filesystem::remove(at(sessionName(id)) + "/inside");
  EXPECT_TRUE(own->getPreviousSessions().empty());
  EXPECT_EQ(names().count(sessionName(id)), 0u);
  EXPECT_EQ(names().count("memProfStorageVantryLock" + std::to_string(id) + ".json"), 0u);
}

TEST_F(MemProfStorageTest, OpenForProcessIsLoadedAndCannotFlushUnderTheProcessFlag) {
  const int32_t id = endedProcessId();
  write(sessionName(id), R"({"SessionResultV2":"Crash"})");
  // The order of the two turns matters. The first may flush, so it writes "Crash" again and leaves
  // the text as it was; the second changes the item to "Changed" and must not flush. The exact
  // comparison after the loop then shows that the change never reached the file.
  for (const bool processFlag : {false, true}) {
    SCOPED_TRACE(processFlag);
    GlobalState::setProcessFlag(processFlag);
    const auto storage = MemProfStorage::openForProcess(id);
    EXPECT_EQ(storage->getLoadState(), State::Loaded);
    EXPECT_EQ(storage->getItem("SessionResultV2"), "Crash");
    storage->setItem("SessionResultV2", processFlag ? "Changed" : "Crash");
    EXPECT_EQ(storage->flushBlocking(), processFlag ? Result::Disabled : Result::Written);
  }
  // The flag belongs to the whole process, so it is cleared here for the tests that run after this
  // one.
  GlobalState::setProcessFlag(false);
  EXPECT_EQ(pt::readTextFile(at(sessionName(id))), R"({"SessionResultV2":"Crash"})");
  EXPECT_EQ(MemProfStorage::openForProcess(endedProcessId())->getLoadState(), State::Failed);
}

// Runs under both namings, because discovery finds moved files in both. The sequence is write,
// create(), discover, flush, discard: the old record must be out of the way before the new storage
// loads, or the values of the earlier session would appear as those of the new one.
TEST_F(MemProfStorageTest, AnEarlierRecordAtTheOwnNameIsMovedAsideAndReportedOnce) {
  const int32_t self = static_cast<int32_t>(pt::processId());
  for (const bool naming : {false, true}) {
    SCOPED_TRACE(naming ? "environment naming" : "plain naming");
    ScopedFlag flag(FFlag::FixMemProfStorageEnvironmentPrefix, naming);
    // What a killed run of this pid (an earlier run in a pid namespace)
    // left behind.
    write(sessionName(self), R"({"SessionResultV2":"Running","SyncTime":"1700000001"})");
    const auto own = MemProfStorage::create();
    EXPECT_FALSE(loadedWithin(*own)) << "the new record starts empty";
    EXPECT_EQ(own->getItem("SessionResultV2"), "");
    EXPECT_EQ(own->getItem("SyncTime"), "0");
    EXPECT_EQ(names().count(sessionName(self)), 0u);

    auto previous = own->getPreviousSessions();
    ASSERT_EQ(previous.size(), 1u);
    // The id is that of this very process, which is running. The session is reported all the same,
    // because the moved file has a name of its own and is not checked against the running
    // processes.
    EXPECT_EQ(previous[0]->getProcessId(), self);
    ASSERT_TRUE(loadedWithin(*previous[0]));
    EXPECT_EQ(previous[0]->getItem("SessionResultV2"), "Running");
    EXPECT_EQ(previous[0]->getItem("SyncTime"), "1700000001");
    // The new record's writes go to its own name.
    own->setItem("SessionResultV2", "Started");
    // Old and new record exist side by side at this point, so the discard below must remove the
    // moved file and leave this one.
    ASSERT_EQ(own->flushBlocking(), Result::Written);
    EXPECT_NE(pt::readTextFile(at(sessionName(self))).find("Started"), std::string::npos);

    previous[0]->discard();
    EXPECT_EQ(names(), (std::set<std::string>{sessionName(self)})) << "no lock file";
    EXPECT_TRUE(own->getPreviousSessions().empty());
    std::filesystem::remove(at(sessionName(self)));
  }
}

// Covers both roles a link could play: as this process's own record and as the record of an ended
// process. Only regular files are moved aside, so create() leaves the link at its own name in
// place, and the load refuses to follow it.
TEST_F(MemProfStorageTest, ALinkAtASessionNameLoadsNothingAndIsNeverWrittenThrough) {
  const int32_t self = static_cast<int32_t>(pt::processId());
  const int32_t ended = endedProcessId();
  const std::string target = home_.child("elsewhere.json");
  ASSERT_TRUE(pt::writeTextFile(target, R"({"SessionResultV2":"Planted"})"));
  std::filesystem::create_directories(folder());
  std::filesystem::create_symlink(target, at(sessionName(self)));
  std::filesystem::create_symlink(target, at(sessionName(ended)));

  ScopedFlag reporting(FFlag::EnableCookieStorageReportLoadResult, true);
  const auto own = MemProfStorage::create();
  EXPECT_FALSE(loadedWithin(*own));
  EXPECT_EQ(own->getLoadResult(), "file_open_failed");
  EXPECT_EQ(own->getItem("SessionResultV2"), "");
  auto previous = own->getPreviousSessions();
  // Discovery goes by names and does not open files, so the link of the ended process is reported
  // as a session. Only the load that follows fails, and its items stay at the defaults.
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_FALSE(loadedWithin(*previous[0]));
  EXPECT_EQ(previous[0]->getItem("SessionResultV2"), "");

  own->setItem("SessionResultV2", "Mine");
  // The write puts a new file at the name and does not open what is there. The link is therefore
  // replaced and the file it named keeps its text.
  EXPECT_EQ(own->flushBlocking(), Result::Written);
  EXPECT_EQ(pt::readTextFile(target), R"({"SessionResultV2":"Planted"})");
  EXPECT_FALSE(std::filesystem::is_symlink(at(sessionName(self)))) << "replaced by the record";
}

// --- The mapped form -----------------------------------------------------------

TEST_F(MemProfStorageTest, TheMappedFormHoldsTheJsonThenZeroBytesAndLoadsTheSame) {
  // The draw is out of 10000 and maps when it is below the flag, so a value of 10000 makes every
  // draw map and the outcome certain.
  FLog::testing::ScopedInt everyProcess(FInt::MmapForMemProfStorageThrottle, 10000);
  ASSERT_TRUE(MemProfStorage::useMappedFile());
  const int32_t id = endedProcessId();
  const auto storage = MemProfStorage::createForProcess(id);
  loadedWithin(*storage);
  // The tab and the quotes must be escaped in JSON and the last two bytes are one UTF-8 character,
  // so the value checks the escaping as well as the copy into the mapping.
  storage->setItem("SessionResultV2", "tab\there \"quoted\" \xc3\xa9");
  storage->setItem("SyncTime", "1700000002");
  ASSERT_EQ(storage->flushBlocking(), Result::Written);
  const std::string path = at(sessionName(id));
  std::string bytes = pt::readTextFile(path);
  // The file has the size of the mapping, 100 KiB or 102400 bytes, and not that of the short JSON
  // text in it.
  ASSERT_EQ(bytes.size(), 102400u);
  const std::string json = jsonWithoutPadding(bytes);
  EXPECT_EQ(bytes.find_first_not_of('\0', json.size()), std::string::npos);
  // python agrees on the JSON once the padding is gone.
  const pt::ProgramResult python =
      pt::runProgram({"/usr/bin/python3", "-c",
                      "import json,sys\n"
                      "d=json.loads(open(sys.argv[1],'rb').read().rstrip(b'\\0'))\n"
                      "print(d['SessionResultV2']==sys.argv[2] and d['SyncTime']=='1700000002')",
                      path, "tab\there \"quoted\" \xc3\xa9"},
                     "", 30000);
  EXPECT_EQ(python.output, "True\n") << python.errors;
  const auto loaded = MemProfStorage::openForProcess(id);
  EXPECT_EQ(loaded->getLoadState(), State::Loaded);
  EXPECT_EQ(loaded->getItem("SessionResultV2"), "tab\there \"quoted\" \xc3\xa9");

  // A record past the mapping grows it at least twofold; a shorter one
  // after it leaves zero bytes behind.
  storage->setItem("SessionResultV2", std::string(150000, 'x'));
  ASSERT_EQ(storage->flushBlocking(), Result::Written);
  EXPECT_EQ(std::filesystem::file_size(path), 204800u);
  // The file does not shrink again, so the write must also clear what the long record left. A
  // remaining "x" after the short JSON would make the text unreadable to a parser that only strips
  // zero bytes.
  storage->setItem("SessionResultV2", "short");
  std::promise<Result> scheduled;
  storage->flush([&scheduled](Result r) { scheduled.set_value(r); });
  auto done = scheduled.get_future();
  // The mapped write runs on a background task, so the result arrives later and the wait has a
  // limit; a callback that never came would otherwise hang the test.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), Result::Written);
  bytes = pt::readTextFile(path);
  EXPECT_EQ(bytes.size(), 204800u);
  EXPECT_EQ(jsonWithoutPadding(bytes).find('x'), std::string::npos);
  EXPECT_EQ(bytes.find_first_not_of('\0', jsonWithoutPadding(bytes).size()), std::string::npos);

  storage->discard();
  EXPECT_FALSE(std::filesystem::exists(path));
  // The mapping was open before the discard. This flush checks that it is not used again and that
  // the file does not come back.
  EXPECT_EQ(storage->flushBlocking(), Result::Disabled);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MemProfStorageTest, AMappedWriteWithNoMappingToBeHadFails) {
  FLog::testing::ScopedInt everyProcess(FInt::MmapForMemProfStorageThrottle, 10000);
  const std::string regular = home_.child("regular");
  ASSERT_TRUE(pt::writeTextFile(regular, "x"));
  // The path uses a regular file as if it were a folder, so no file can be opened or made there,
  // not even by root.
  const auto storage = MemProfStorage::createWithPath(regular + "/session.json");
  loadedWithin(*storage);
  storage->setItem("SessionResultV2", "lost?");
  EXPECT_EQ(storage->flushBlocking(), Result::Failed);
  std::promise<Result> scheduled;
  storage->flush([&scheduled](Result r) { scheduled.set_value(r); });
  auto done = scheduled.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The scheduled form reports the failure through its callback as well, so a caller that waits
  // for the callback gets an answer when the write fails.
  EXPECT_EQ(done.get(), Result::Failed);
}

TEST_F(MemProfStorageTest, WithoutTheThrottleNoProcessMaps) {
  EXPECT_FALSE(MemProfStorage::useMappedFile());
  const int32_t id = endedProcessId();
  const auto storage = MemProfStorage::createForProcess(id);
  loadedWithin(*storage);
  storage->setItem("SessionResultV2", "plain");
  ASSERT_EQ(storage->flushBlocking(), Result::Written);
  // The plain form writes the JSON text alone, with no zero bytes after it. Only the item that was
  // set appears; SyncTime, still at its default, is left out.
  EXPECT_EQ(pt::readTextFile(at(sessionName(id))), R"({"SessionResultV2":"plain"})");
}

// The mapped child: writes into its mapping, says so, and waits to be
// killed.
constexpr const char* kMappedChild = "ZVT_MEMPROF_MAPPED_CHILD";

// This does not use the fixture, so it sets what it needs itself: the throttle, a fresh mapping
// decision and the production URL, under which the file name has no prefix and the parent can work
// it out from the process id.
TEST(MemProfStorageChild, DISABLED_MappedWriteThenWait) {
  const char* marker = std::getenv(kMappedChild);
  if (marker == nullptr) GTEST_SKIP();
  FLog::testing::ScopedInt everyProcess(FInt::MmapForMemProfStorageThrottle, 10000);
  MemProfStorage::resetMappedFileDecisionForTest();
  GlobalState::setBaseUrl(ServiceUrlDefaults::kDefaultBaseUrl);
  const auto storage = MemProfStorage::create();
  loadedWithin(*storage);
  storage->setItem("SessionResultV2", "written before the kill");
  ASSERT_EQ(storage->flushBlocking(), Result::Written);
  // The variable holds the path of the marker file. The marker is written only after the flush has
  // succeeded, so once the parent sees it the record is in the mapping. A failed check above
  // returns first and leaves no marker.
  ASSERT_TRUE(pt::writeTextFile(marker, "done"));
  // Keeps the storage and its mapping alive until the kill, so no destructor gets a chance to
  // write or close anything first.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(MemProfStorageTest, AMappedWriteStaysInTheFileWhenTheWriterIsKilled) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string marker = home_.child("written");
  int child = 0;
  {
    pt::ScopedEnv mapped(kMappedChild, marker);
    child =
        pt::startProcess({self, "--gtest_filter=MemProfStorageChild.DISABLED_MappedWriteThenWait",
                          "--gtest_also_run_disabled_tests"});
  }
  ASSERT_GT(child, 0);
  // At most 2000 waits of 10 ms, the 20 s named in the message below.
  for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the child wrote nothing in 20 s";
  // The -1 shows that the child was still asleep and had to be killed. Had it ended normally, the
  // file could have been completed on the way out and the checks below would prove nothing.
  EXPECT_EQ(pt::waitChild(child, 0), -1) << "killed while it waited";
  // The data is read after the writer's death. Pages of a shared mapping belong to the file, so
  // the kernel keeps them when the process goes, and the record is there in full, followed by its
  // padding up to 102400 bytes.
  const std::string bytes = pt::readTextFile(at(sessionName(child)));
  EXPECT_EQ(bytes.size(), 102400u);
  EXPECT_EQ(jsonWithoutPadding(bytes), R"({"SessionResultV2":"written before the kill"})");
}

}  // namespace
}  // namespace ZVT
