// The home of its own that every test program runs in (home.cc).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/program_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pt = ZVT::platform::testing;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

const char* const kHomes[] = {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                              "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

// HOME is a fresh folder of this program's, every other home a folder in
// it, and a program that a test starts has the same.
TEST(TestHome, HomeAndXdgFoldersAreTheProgramsOwn) {
  const std::string home = env("HOME");
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(fs::path(home).filename().string().rfind("zvt-home-", 0), 0u) << home;
  EXPECT_EQ(env("ZVT_TEST_HOME"), home);
  for (const char* name : kHomes) {
    SCOPED_TRACE(name);
    const std::string path = env(name);
    EXPECT_EQ(path.rfind(home + "/", 0), 0u) << path;
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  const pt::ProgramResult child =
      pt::runProgram({"sh", "-c", "echo \"$HOME $XDG_CACHE_HOME $TMPDIR\""});
  EXPECT_EQ(child.output, home + " " + env("XDG_CACHE_HOME") + " " + env("TMPDIR") + "\n");
}

// Run by the test below as a program of its own: says where its home is and
// leaves a file in each of its homes.
TEST(TestHomeChild, DISABLED_WritesIntoItsHomes) {
  std::printf("home=%s\n", env("HOME").c_str());
  for (const char* name : kHomes)
    ASSERT_TRUE(pt::writeTextFile(env(name) + "/left-behind", "x")) << name;
  ASSERT_TRUE(pt::writeTextFile(env("HOME") + "/.left-behind", "x"));
}

// A test program started on its own makes its home, and when it ends the
// home is gone with what its tests wrote there; one started by a test
// program keeps the home it was given.
TEST(TestHome, ItsHomeGoesWhenTheProgramEnds) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> child = {
      self, "--gtest_filter=TestHomeChild.DISABLED_WritesIntoItsHomes",
      "--gtest_also_run_disabled_tests"};

  std::vector<std::string> alone = {"env", "-u", "ZVT_TEST_HOME"};
  alone.insert(alone.end(), child.begin(), child.end());
  const pt::ProgramResult own = pt::runProgram(alone, "", 60000);
  ASSERT_EQ(own.exitCode, 0) << own.output << own.errors;
  const size_t at = own.output.find("home=");
  ASSERT_NE(at, std::string::npos) << own.output;
  const std::string ownHome = own.output.substr(at + 5, own.output.find('\n', at) - at - 5);
  EXPECT_NE(ownHome, env("HOME"));
  EXPECT_EQ(fs::path(ownHome).filename().string().rfind("zvt-home-", 0), 0u) << ownHome;
  std::error_code ec;
  EXPECT_FALSE(fs::exists(ownHome, ec)) << ownHome << " is still there";

  const pt::ProgramResult given = pt::runProgram(child, "", 60000);
  ASSERT_EQ(given.exitCode, 0) << given.output << given.errors;
  EXPECT_NE(given.output.find("home=" + env("HOME") + "\n"), std::string::npos) << given.output;
  EXPECT_TRUE(fs::exists(env("HOME") + "/.left-behind", ec));
  EXPECT_TRUE(fs::exists(env("XDG_CACHE_HOME") + "/left-behind", ec));
}

}  // namespace
