#include "platform/network/tcp_info.h"

// The kernel's own structure: glibc's <netinet/tcp.h> stops before the byte
// counters (and cannot be included beside this one).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace ZVT::platform {

bool readTcpByteCounts(int fd, TcpByteCounts* out) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // An older kernel fills a shorter structure, without the counters.
  constexpr size_t kNeeded =
      offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received);
  if (length < kNeeded) return false;
  out->bytesAcked = info.tcpi_bytes_acked;
  out->bytesReceived = info.tcpi_bytes_received;
  return true;
}

bool readSocketEndpoints(int fd, SocketAddress* local, SocketAddress* peer) {
  sockaddr_storage localAddress{};
  sockaddr_storage peerAddress{};
  socklen_t localLength = sizeof(localAddress);
  socklen_t peerLength = sizeof(peerAddress);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &localLength) != 0)
    return false;
  const SocketAddress decodedLocal = decodeSocketAddress(&localAddress, localLength);
  const SocketAddress decodedPeer = decodeSocketAddress(&peerAddress, peerLength);
  if (decodedLocal.family == AddressFamily::kOther || decodedPeer.family == AddressFamily::kOther)
    return false;
  *local = decodedLocal;
  *peer = decodedPeer;
  return true;
}

}  // namespace ZVT::platform
