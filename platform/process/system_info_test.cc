#include "platform/process/system_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process_spawn.h"
#include "platform/process/child_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

// What uname(1) prints for one option, without the line end.
std::string unameSays(const char* option) {
  std::FILE* pipe = ::popen((std::string("uname ") + option).c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[256] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  std::string text = read ? buffer : "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SystemInfo, KernelNamesAgreeWithUname) {
  EXPECT_EQ(kernelName(), unameSays("-s"));
  EXPECT_EQ(kernelName(), "Linux");
  EXPECT_EQ(kernelRelease(), unameSays("-r"));
  EXPECT_EQ(machineArchitecture(), unameSays("-m"));
}

// A program replaced or removed while it runs (an upgrade in place) still
// names the file it was started from: its folder is where its data lies.
TEST(SystemInfo, AProgramWhoseFileWasRemovedStillNamesIt) {
  ::ZVT::test::TempFolder folder;
  const std::string copy = folder.path() + "/sleeper";
  std::filesystem::copy_file(testing::detail::findProgram("sleep"), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const int pid = testing::startProcess({copy, "30"});
  ASSERT_GT(pid, 0);
  // Until the child has started the copy it is still this program.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processExecutable(pid) != copy && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(processExecutable(pid), copy);
  std::filesystem::remove(copy);
  EXPECT_EQ(processExecutable(pid), copy);
  ::kill(pid, SIGKILL);
  testing::waitChild(pid, 5000);
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The child's standard output is what comes back, its errors are dropped,
// and only a child that exits with 0 in time counts; no run leaves a
// descriptor of its pipe behind, whichever way it ends.
TEST(SystemInfo, RunToExitGivesTheOutputOfAProgramThatSucceedsInTime) {
  struct Case {
    std::vector<std::string> args;
    int timeoutMs;
    bool succeeds;
    std::string output;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 10000, true, "out\n"},
      {{"sh", "-c", "echo partial; exit 3"}, 10000, false, "partial\n"},
      {{"sh", "-c", "echo early; exec sleep 30"}, 300, false, "early\n"},
      {{"/nonexistent/zvt-program"}, 10000, false, ""},
  };
  const size_t before = openDescriptors();
  for (const Case& c : cases) {
    std::string output = "unset";
    const auto start = std::chrono::steady_clock::now();
    SpawnOptions options;
    options.nullStdio = true;
    options.searchPath = true;
    const std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    std::string error;
    EXPECT_EQ(runToExit(c.args[0], rest, options, &error, c.timeoutMs, &output) == 0, c.succeeds)
        << c.args.back();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.args.back();
    if (c.args[0] == "sh") {
      EXPECT_EQ(output, c.output) << c.args.back();
    }
    EXPECT_EQ(openDescriptors(), before) << c.args.back();
  }
}

}  // namespace
}  // namespace ZVT::platform

namespace ZVT::platform {
namespace {

TEST(SystemInfo, MemInfoFieldsFromAFileOfTheKernelsForm) {
  test::TempFolder dir("zvt-meminfo");
  const std::string path = dir.child("meminfo");
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(
      "MemTotal:       24680000 kB\nMemFree:        15794864 kB\nMemAvailable:   19418276 kB\n"
      "Inactive:        3000000 kB\nActive(file):    1000000 kB\nInactive(file):  2000000 kB\n"
      "Unevictable:       12345 kB\nMlocked:            111 kB\nSwapTotal:       2097148 kB\n"
      "SwapFree:        2000000 kB\n",
      file);
  std::fclose(file);
  MemInfo info;
  ASSERT_TRUE(readMemInfo(&info, path.c_str()));
  EXPECT_EQ(info.total, 24680000ull * 1024);
  EXPECT_EQ(info.free, 15794864ull * 1024);
  EXPECT_EQ(info.unevictable, 12345ull * 1024);
  EXPECT_EQ(info.swapTotal, 2097148ull * 1024);
  EXPECT_EQ(info.swapFree, 2000000ull * 1024);
  EXPECT_EQ(info.inactive, 3000000ull * 1024);
}

}  // namespace
}  // namespace ZVT::platform
