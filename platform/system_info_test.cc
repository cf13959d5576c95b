#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace ZVT::platform
