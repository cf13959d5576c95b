/*
 * Checks the byte counters and endpoint addresses that the kernel reports, using real TCP
 * connections over loopback. LoopbackConnection makes both ends in one thread, and a test has to
 * check its `ok` before using them. Data is then written at one end and read in full at the other
 * before the counts are compared. Acknowledgements can lag behind the data, so countsOnceAcked
 * polls for them. Descriptors that are not connected TCP sockets must fail and leave the outputs
 * as they were.
 */
#include "platform/network/tcp_info.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT::platform {
namespace {

namespace pt = ZVT::platform::testing;

// A TCP connection over a loopback address: both ends, connected.
struct LoopbackConnection {
  ScopedFd client;
  ScopedFd server;
  bool ok = false;

  // Listens, connects and accepts in that order. Each failure returns early with `ok` still false,
  // so a test can fail or skip instead of using half a connection.
  explicit LoopbackConnection(bool ipv6 = false) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    ScopedFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    // The port is still 0, so bind takes a free one; getsockname writes the chosen port into
    // `address`, where connect finds it.
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    client = ScopedFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the handshake into the listener's queue, so connect returns before
    // accept4 is called and one thread is enough.
    if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
      return;
    server = ScopedFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ok = static_cast<bool>(server);
  }
};

// TCP keeps no message borders, so one recv may return only part of the data; the loop collects
// the parts. A timeout, an error or an early end of the stream gives false.
bool receiveExactly(int fd, size_t bytes) {
  std::string buffer(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    if (!pt::waitReadable(fd, 5000)) return false;
    const ssize_t n = ::recv(fd, buffer.data() + got, bytes - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The counts once the peer's acknowledgement of `acked` bytes is in; the
// acknowledgement of the last bytes may trail the data (delayed ACK).
TcpByteCounts countsOnceAcked(int fd, uint64_t acked) {
  // Polls until enough is acknowledged, a read fails or five seconds pass. It does not report
  // which of these happened: the caller's expectations judge the counts returned, which are zeros
  // if no read succeeded.
  TcpByteCounts counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (readTcpByteCounts(fd, &counts) && counts.bytesAcked < acked &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return counts;
}

TEST(TcpInfo, CountsTheBytesOfTheStreamEachWay) {
  LoopbackConnection connection;
  ASSERT_TRUE(connection.ok);
  // The baseline for the client. If the SYN was counted, bytesAcked starts at 1 and ends at 3001,
  // and the difference is still the 3000 bytes of the request.
  TcpByteCounts fresh;
  ASSERT_TRUE(readTcpByteCounts(connection.client.get(), &fresh));
  EXPECT_EQ(fresh.bytesReceived, 0u);
  // The handshake counts for at most its SYN.
  EXPECT_LE(fresh.bytesAcked, 1u);

  const std::string request(3000, 'q');
  const std::string answer(70000, 'a');
  ASSERT_TRUE(pt::writeAll(connection.client.get(), request.data(), request.size()));
  ASSERT_TRUE(receiveExactly(connection.server.get(), request.size()));
  ASSERT_TRUE(pt::writeAll(connection.server.get(), answer.data(), answer.size()));
  ASSERT_TRUE(receiveExactly(connection.client.get(), answer.size()));

  const TcpByteCounts client = countsOnceAcked(connection.client.get(), request.size());
  EXPECT_EQ(client.bytesAcked - fresh.bytesAcked, request.size());
  EXPECT_EQ(client.bytesReceived, answer.size());
  const TcpByteCounts server = countsOnceAcked(connection.server.get(), answer.size());
  EXPECT_EQ(server.bytesReceived, request.size());
  // No baseline was taken for the server, so its SYN may show: 70000 or 70001 both pass.
  EXPECT_GE(server.bytesAcked, answer.size());
  EXPECT_LE(server.bytesAcked, answer.size() + 1);
}

TEST(TcpInfo, TheClosingSidesFinCountsAtMostOneByte) {
  LoopbackConnection connection;
  ASSERT_TRUE(connection.ok);
  ASSERT_TRUE(pt::writeAll(connection.server.get(), "hello", 5));
  ASSERT_TRUE(receiveExactly(connection.client.get(), 5));
  // The client has sent nothing, so the server closes with no unread data, which ends the stream
  // with a FIN and not a reset.
  connection.server.reset();
  // The FIN arrives: the next read sees the end of the stream.
  ASSERT_TRUE(pt::waitReadable(connection.client.get(), 5000));
  char byte = 0;
  ASSERT_EQ(::recv(connection.client.get(), &byte, 1, 0), 0);
  TcpByteCounts counts;
  ASSERT_TRUE(readTcpByteCounts(connection.client.get(), &counts));
  // The five bytes of "hello", or six when the FIN is counted.
  EXPECT_GE(counts.bytesReceived, 5u);
  EXPECT_LE(counts.bytesReceived, 6u);
}

TEST(TcpInfo, OtherDescriptorsHaveNoCounts) {
  TcpByteCounts counts;
  // A marker that the three failing reads below must leave alone: a pipe is no socket, a Unix
  // socket pair is not TCP, and -1 is no descriptor.
  counts.bytesAcked = 7;
  pt::Pipe pipe = pt::makePipe();
  ASSERT_TRUE(pipe.read);
  EXPECT_FALSE(readTcpByteCounts(pipe.read.get(), &counts));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(readTcpByteCounts(pair[0], &counts));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(readTcpByteCounts(-1, &counts));
  EXPECT_EQ(counts.bytesAcked, 7u) << "written although the read failed";
}

TEST(TcpInfo, EndpointsAreTheTwoEndsOfTheConnection) {
  LoopbackConnection connection;
  ASSERT_TRUE(connection.ok);
  SocketAddress local;
  SocketAddress peer;
  ASSERT_TRUE(readSocketEndpoints(connection.client.get(), &local, &peer));
  SocketAddress serverLocal;
  SocketAddress serverPeer;
  ASSERT_TRUE(readSocketEndpoints(connection.server.get(), &serverLocal, &serverPeer));
  EXPECT_EQ(local.family, AddressFamily::kIpv4);
  EXPECT_EQ(formatAddress(local), "127.0.0.1");
  EXPECT_EQ(formatAddress(peer), "127.0.0.1");
  // The two ends mirror each other: the client's local port is the server's peer port, and the
  // other way round.
  EXPECT_EQ(local.port, serverPeer.port);
  EXPECT_EQ(peer.port, serverLocal.port);
  EXPECT_NE(local.port, 0);
}

TEST(TcpInfo, Ipv6EndpointsKeepTheirFamily) {
  LoopbackConnection connection(true);
  // The family is the point here, so a machine without IPv6 loopback skips the test instead of
  // failing it.
  if (!connection.ok) GTEST_SKIP() << "no IPv6 loopback here";
  SocketAddress local;
  SocketAddress peer;
  ASSERT_TRUE(readSocketEndpoints(connection.client.get(), &local, &peer));
  EXPECT_EQ(peer.family, AddressFamily::kIpv6);
  EXPECT_EQ(formatAddress(peer), "::1");
}

TEST(TcpInfo, AnUnconnectedSocketHasNoEndpoints) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  SocketAddress local;
  // A marker to show that a failed call does not write `local`.
  local.port = 9;
  SocketAddress peer;
  EXPECT_FALSE(readSocketEndpoints(fd.get(), &local, &peer));
  EXPECT_EQ(local.port, 9);
  EXPECT_FALSE(readSocketEndpoints(-1, &local, &peer));
}

}  // namespace
}  // namespace ZVT::platform
