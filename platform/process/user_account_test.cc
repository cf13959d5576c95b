/*
 * Checks the home folder lookup against getent(1), which reads the same user database by another
 * route, while HOME points elsewhere to show that the environment plays no part.
 */
#include "platform/process/user_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/env_test_util.h"

namespace ZVT::platform {
namespace {

// The sixth field of the user database's entry, as getent(1) prints it.
std::string homeByGetent() {
  const std::string command = "getent passwd " + std::to_string(::geteuid());
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string line;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
  ::pclose(pipe);
  // name:password:uid:gid:gecos:home:shell
  size_t start = 0;
  // Passing five colons leads to the sixth field: in "u:x:1000:1000:U:/home/u:/bin/sh", `start`
  // ends on the first slash of "/home/u". A line with fewer colons, or no line, gives an empty
  // result.
  for (int field = 0; field < 5; ++field) {
    start = line.find(':', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return line.substr(start, line.find(':', start) - start);
}

TEST(UserAccount, HomeComesFromTheUserDatabaseNotTheEnvironment) {
  const std::string expected = homeByGetent();
  if (expected.empty() || expected[0] != '/') GTEST_SKIP() << "no database entry with a home";
  const testing::ScopedEnv home("HOME", "/somewhere/else");
  EXPECT_EQ(effectiveUserHome(), expected);
}

}  // namespace
}  // namespace ZVT::platform
