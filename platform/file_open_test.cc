/*
 * Creates a file with createFileExclusive, checks its close-on-exec flag, mode and size, and then
 * checks that a second creation at the same path is refused.
 */
#include "platform/file_open.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/test_temp_folder.h"

namespace ZVT::platform {
namespace {

TEST(FileOpen, ExclusiveFileIsOwnerOnlyAndClosedOnExec) {
  const ZVT::test::TempFolder folder("file-open");
  const std::string path = folder.child("f");
  std::FILE* file = createFileExclusive(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(std::fputs("x", file), 1);
  // Closing flushes the buffered byte; before that, the size could still be 0.
  std::fclose(file);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1);

  errno = 0;
  EXPECT_EQ(createFileExclusive(path.c_str()), nullptr);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
}  // namespace ZVT::platform
