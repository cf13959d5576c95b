/*
 * Runs the wrappers against real kernel sockets and reads the effect back, through fcntl or the
 * matching getter. Failures are provoked with a closed descriptor, an invalid family and an option
 * of the wrong protocol, and must show in both the result and errno.
 */
#include "platform/network/socket_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace ZVT::platform {
namespace {

TEST(SocketCalls, OpensCloseOnExecSocketsAndClosesThem) {
  const int fd = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(closeSocket(fd), 0);
  // Gone: a second close reports it.
  EXPECT_EQ(closeSocket(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SocketCalls, RefusedFamilyFailsWithErrno) {
  // Cleared first, so that a nonzero value afterwards comes from the call.
  errno = 0;
  EXPECT_EQ(openSocket(-5, SOCK_STREAM, 0), -1);
  EXPECT_NE(errno, 0);
}

TEST(SocketCalls, Ipv6OnlyIsSetOnIpv6AndRefusedOnIpv4) {
  const int v6 = openSocket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(v6, 0);
  EXPECT_TRUE(setIpv6Only(v6, true));
  EXPECT_EQ(getIpv6Only(v6), 1);
  EXPECT_TRUE(setIpv6Only(v6, false));
  EXPECT_EQ(getIpv6Only(v6), 0);
  closeSocket(v6);

  const int v4 = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(v4, 0);
  errno = 0;
  EXPECT_FALSE(setIpv6Only(v4, true));
  EXPECT_NE(errno, 0);
  // -1 stays distinct from 0 and 1, the two values the option can have.
  EXPECT_EQ(getIpv6Only(v4), -1);
  closeSocket(v4);
}

TEST(SocketCalls, BufferSizesReachTheKernel) {
  const int fd = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  for (const SocketBuffer which : {SocketBuffer::kReceive, SocketBuffer::kSend}) {
    // 32768 has to lie within the system's buffer limits; a larger request would be cut to the
    // limit and the doubled value below would not match.
    ASSERT_TRUE(setSocketBufferSize(fd, which, 32768)) << socketBufferName(which);
    // The kernel keeps twice the request (bookkeeping overhead).
    EXPECT_EQ(getSocketBufferSize(fd, which), 65536) << socketBufferName(which);
  }
  EXPECT_STREQ(socketBufferName(SocketBuffer::kReceive), "SO_RCVBUF");
  EXPECT_STREQ(socketBufferName(SocketBuffer::kSend), "SO_SNDBUF");
  closeSocket(fd);
  // The descriptor is closed by now, so setter and getter both fail.
  EXPECT_FALSE(setSocketBufferSize(fd, SocketBuffer::kSend, 4096));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(getSocketBufferSize(fd, SocketBuffer::kSend), -1);
}

}  // namespace
}  // namespace ZVT::platform
