#include "platform/process/pipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace ZVT::platform {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Everything the read end gives until the end of the file; each read waits
// at most 5 s.
std::string readToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) {
      ADD_FAILURE() << "the pipe gave nothing for 5 s";
      return out;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

TEST(PipeTest, BothEndsAreCloseOnExecAndCarryBytes) {
  PipeEnds pipe = makePipe();
  ASSERT_TRUE(pipe.read.valid());
  ASSERT_TRUE(pipe.write.valid());
  EXPECT_TRUE(closeOnExec(pipe.read.get()));
  EXPECT_TRUE(closeOnExec(pipe.write.get()));
  ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
  pipe.write.reset();
  EXPECT_EQ(readToEnd(pipe.read.get()), "abc");
}

TEST(PipeTest, AFilledPipeGivesItsBytesThenTheEnd) {
  // Empty, one line, and more than a default pipe holds (64 KiB): the
  // capacity is raised for the last.
  for (const size_t size : {size_t{0}, size_t{18}, size_t{200} << 10}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::string error;
    ScopedFd read = makeFilledPipe(bytes, &error);
    ASSERT_TRUE(read.valid()) << error;
    EXPECT_TRUE(closeOnExec(read.get()));
    // The reader blocks as usual: no O_NONBLOCK leaks onto its end.
    EXPECT_EQ(::fcntl(read.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(readToEnd(read.get()), bytes);
  }
}

}  // namespace
}  // namespace ZVT::platform
