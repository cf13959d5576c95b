#include "analytics/mem_prof_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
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

}  // namespace
}  // namespace ZVT
