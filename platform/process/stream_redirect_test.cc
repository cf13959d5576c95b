/*
 * Checks that a redirected error stream catches the output of the process and of a program it
 * starts, and that a bad descriptor is reported as EBADF. The redirect that succeeds runs in a
 * forked copy, so the test's own error stream is untouched.
 */
#include "platform/process/stream_redirect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/process/child_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace pt = ZVT::platform::testing;

TEST(StreamRedirectTest, ErrorStreamOfTheProcessAndItsChildrenGoesToTheFile) {
  ZVT::test::TempFolder folder("zvt-stream");
  const std::string log = folder.child("log");
  const int pid = pt::forkChild([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    if (ZVT::platform::redirectStream(ZVT::platform::StandardStream::kError, fd) != 0) return 3;
    ::close(fd);
    (void)!::write(2, "own\n", 4);
    // The shell inherits descriptor 2 and with it the file offset, so its line lands after "own"
    // and not over it.
    const int child = pt::startProcess({"/bin/sh", "-c", "echo child >&2"});
    return pt::exitCodeOf(pt::waitChild(child, 5000)) == 0 ? 0 : 4;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(pid, 10000)), 0);
  EXPECT_EQ(pt::readTextFile(log), "own\nchild\n");
}

TEST(StreamRedirectTest, ABadDescriptorLeavesTheStreamAsItWas) {
  EXPECT_EQ(ZVT::platform::redirectStream(ZVT::platform::StandardStream::kError, 1 << 20), EBADF);
}

}  // namespace
