/*
 * Plays both ends of a connection inside one process, over a socket file in a temporary folder.
 * The kernel queues a connecting client in the listener's backlog, so connect and accept can run
 * one after the other on one thread. The tests check the errno of a failure as well as the result,
 * and measure bounded waits on a steady clock.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, which is one reason the lower limits in the tests lie a little
// under the bound.
long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool closedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class UnixSocketTest : public ::testing::Test {
 protected:
  test::TempFolder folder_{"zvt-unix-socket"};
  std::string path_ = folder_.child("s");
};

TEST_F(UnixSocketTest, ConnectedPeerIsNamedByTheKernelAndEveryEndIsClosedOnExec) {
  ScopedFd listener = listenUnixStream(path_);
  ASSERT_TRUE(listener) << std::strerror(errno);
  struct stat info {};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  ScopedFd client = connectUnixStream(path_);
  ASSERT_TRUE(client) << std::strerror(errno);
  ScopedFd served = acceptUnixStream(listener.get(), 2000);
  ASSERT_TRUE(served) << std::strerror(errno);
  for (int fd : {listener.get(), client.get(), served.get()}) EXPECT_TRUE(closedOnExec(fd));

  UnixPeer peer;
  ASSERT_TRUE(unixPeerCredentials(served.get(), &peer));
  // The client was connected by this very process, so the kernel must name the test's own process,
  // user and group.
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.gid, ::getegid());

  const char text[] = "four";
  ASSERT_TRUE(sendAllBytes(client.get(), text, 4));
  char got[4] = {};
  ASSERT_TRUE(receiveExactBytes(served.get(), got, 4));
  EXPECT_EQ(std::memcmp(got, text, 4), 0);
}

TEST_F(UnixSocketTest, AddressesThatCannotBeBoundAreRefusedWithTheirReason) {
  ScopedFd first = listenUnixStream(path_);
  ASSERT_TRUE(first);
  // The listener above still holds `path_`, so binding there again collides. The second path is
  // five characters longer than the limit. The last one is given its length, 8, because the string
  // would otherwise end at its inner NUL.
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {path_, EADDRINUSE},
      {"/tmp/" + std::string(maxUnixSocketPathLength(), 'x'), ENAMETOOLONG},
      {"", EINVAL},
      {std::string("/tmp/a\0b", 8), EINVAL},
  };
  for (const Case& c : cases) {
    // Cleared so that the error of an earlier case cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(listenUnixStream(c.path)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  errno = 0;
  EXPECT_FALSE(connectUnixStream(folder_.child("none")));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(UnixSocketTest, AcceptWithoutPeerEndsAtItsBound) {
  ScopedFd listener = listenUnixStream(path_);
  ASSERT_TRUE(listener);
  const auto start = Clock::now();
  errno = 0;
  EXPECT_FALSE(acceptUnixStream(listener.get(), 150));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(elapsedMs(start), 140);
  EXPECT_LT(elapsedMs(start), 2000);
}

// A peer that sends part of what is read, or stops taking what is written,
// holds the other end no longer than the bound; one that leaves is told
// apart from one that said nothing.
TEST_F(UnixSocketTest, ReadsAndWritesEndAtTheirBoundOrAtThePeersEnd) {
  ScopedFd listener = listenUnixStream(path_);
  ASSERT_TRUE(listener);
  ScopedFd client = connectUnixStream(path_);
  ScopedFd served = acceptUnixStream(listener.get(), 2000);
  ASSERT_TRUE(client && served);

  char buffer[8];
  // Three of the eight bytes arrive. The read takes them before it gives up, so the next read on
  // this socket starts after them.
  ASSERT_TRUE(sendAllBytes(client.get(), "abc", 3));
  auto start = Clock::now();
  errno = 0;
  EXPECT_FALSE(receiveExactBytes(served.get(), buffer, 8, 200));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(elapsedMs(start), 190);
  EXPECT_LT(elapsedMs(start), 3000);

  // Bytes that trickle in do not stretch the bound.
  std::thread trickle([&] {
    // The bytes come at about 60, 120, 180 ms and so on, the eighth not before 480 ms. A bound of
    // 250 ms that started again with each byte would let the read finish, while the limit of 400
    // ms lies before that.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      if (!sendAllBytes(client.get(), "x", 1, 1000)) return;
    }
  });
  start = Clock::now();
  EXPECT_FALSE(receiveExactBytes(served.get(), buffer, 8, 250));
  EXPECT_LT(elapsedMs(start), 400);
  // The thread uses `client` by reference, so it must end before the client is closed below.
  trickle.join();

  // A writer whose peer takes nothing stops at its bound.
  std::vector<char> big(16 << 20, 'y');
  start = Clock::now();
  errno = 0;
  // 16 MiB is far more than the socket is expected to buffer, and nobody reads the client's end.
  EXPECT_FALSE(sendAllBytes(served.get(), big.data(), big.size(), 200));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(elapsedMs(start), 3000);

  // The peer leaves in the middle of a read, and before one.
  client.reset();
  char drain[4];
  ScopedFd again = connectUnixStream(path_);
  ScopedFd second = acceptUnixStream(listener.get(), 2000);
  ASSERT_TRUE(again && second);
  ASSERT_TRUE(sendAllBytes(again.get(), "ab", 2));
  // The two bytes already sent stay readable after the close. The next read gets them and then the
  // end, hence EPIPE; the one after it meets the end with nothing read, hence 0.
  again.reset();
  errno = 0;
  EXPECT_FALSE(receiveExactBytes(second.get(), drain, 4, 2000));
  EXPECT_EQ(errno, EPIPE);
  // A value the call would not set, so the 0 expected below must have been written by it.
  errno = -1;
  EXPECT_FALSE(receiveExactBytes(second.get(), drain, 4, 2000));
  EXPECT_EQ(errno, 0);
  // Writing to a peer that left fails instead of raising SIGPIPE.
  EXPECT_FALSE(sendAllBytes(second.get(), "q", 1, 2000));
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(UnixSocketTest, ShutdownWakesAReaderBlockedOnTheSocket) {
  ScopedFd listener = listenUnixStream(path_);
  ScopedFd client = connectUnixStream(path_);
  ScopedFd served = acceptUnixStream(listener.get(), 2000);
  ASSERT_TRUE(client && served);
  const auto start = Clock::now();
  std::thread reader([&] {
    char byte;
    EXPECT_FALSE(receiveExactBytes(served.get(), &byte, 1, 10000));
  });
  // Gives the reader time to block. Should it be slower than that, its read meets the end at once
  // and the test still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shutdownSocket(served.get());
  reader.join();
  // Half of the reader's own 10 s bound, so a read that merely timed out cannot pass.
  EXPECT_LT(elapsedMs(start), 5000);
}

}  // namespace
}  // namespace ZVT::platform
