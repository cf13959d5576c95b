#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/test_child.h"
#include "platform/test_temp_folder.h"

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

}  // namespace
}  // namespace ZVT::platform
