#include "platform/process/standard_streams.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"

namespace ZVT::platform {
namespace {

struct Seen {
  bool nullDevice = false;
  int access = -1;
  bool closeOnExec = true;
};

Seen look(int fd) {
  Seen seen;
  struct stat null {
  }, st{};
  seen.nullDevice = ::stat("/dev/null", &null) == 0 && ::fstat(fd, &st) == 0 &&
                    S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
  seen.access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  seen.closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  return seen;
}

// Each case replaces one of this process's own streams and puts it back
// before anything is checked, so that the test's output is never lost.
TEST(RedirectToNullDevice, PointsTheStreamAtTheNullDeviceInItsDirection) {
  struct Case {
    StandardStream stream;
    bool closedBefore;  // the stream was not open at all
    int access;
  } cases[] = {
      {StandardStream::kInput, false, O_RDONLY},
      {StandardStream::kOutput, false, O_WRONLY},
      {StandardStream::kError, false, O_WRONLY},
      {StandardStream::kInput, true, O_RDONLY},
  };
  for (const Case& c : cases) {
    const int fd = static_cast<int>(c.stream);
    SCOPED_TRACE(fd);
    ScopedFd saved(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    ASSERT_TRUE(saved.valid());
    if (c.closedBefore) ::close(fd);
    const int result = redirectToNullDevice(c.stream);
    const Seen seen = look(fd);
    ASSERT_EQ(::dup2(saved.get(), fd), fd);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(seen.nullDevice);
    EXPECT_EQ(seen.access, c.access);
    EXPECT_FALSE(seen.closeOnExec) << "a standard stream is inherited";
  }
}

}  // namespace
}  // namespace ZVT::platform
