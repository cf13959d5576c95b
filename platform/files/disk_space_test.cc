#include "platform/files/disk_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

// stat(1)'s view of the same file system: free blocks for unprivileged
// users times the fundamental block size.
uint64_t availableByStat(const std::string& path) {
  const std::string command = "stat -f -c '%a %S' '" + path + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  unsigned long long blocks = 0, size = 0;
  const int fields = std::fscanf(pipe, "%llu %llu", &blocks, &size);
  ::pclose(pipe);
  return fields == 2 ? blocks * size : 0;
}

TEST(DiskSpace, AgreesWithStatAndNamesTheFailure) {
  const ZVT::test::TempFolder folder("disk-space");
  uint64_t bytes = 0;
  ASSERT_EQ(availableDiskSpace(folder.path().c_str(), &bytes), 0);
  const uint64_t reference = availableByStat(folder.path());
  ASSERT_GT(reference, 0u);
  // Other writers on the machine may take or free space meanwhile.
  const uint64_t difference = bytes > reference ? bytes - reference : reference - bytes;
  EXPECT_LT(difference, uint64_t{256} << 20) << bytes << " vs " << reference;

  bytes = 7;
  EXPECT_EQ(availableDiskSpace(folder.child("missing").c_str(), &bytes), ENOENT);
  EXPECT_EQ(bytes, 7u) << "left alone on failure";
}

}  // namespace
}  // namespace ZVT::platform
