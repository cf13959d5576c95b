// What the kernel knows of one TCP connection: the addresses of its two ends
// and how many bytes of the stream went each way. The HTTP client's
// connection tracking charges traffic to its connections from these counts,
// since its transfer library keeps none that it would share.
#pragma once

#include <cstdint>

#include "platform/network/socket_address.h"

namespace ZVT::platform {

// TCP_INFO's stream counters of a connection (RFC 4898's
// HCThruOctetsAcked and HCThruOctetsReceived): bytes of ours that the peer
// has acknowledged, and bytes of the peer's that arrived in order. Both
// grow over the connection's life; the SYN, and the FIN of the side that
// closes, may count as one byte each.
struct TcpByteCounts {
  uint64_t bytesAcked = 0;
  uint64_t bytesReceived = 0;
};

// The counters of the TCP socket `fd`; false (and `out` untouched) when it
// is no TCP socket, is closed, or the kernel's TCP_INFO is too short to
// carry them.
bool readTcpByteCounts(int fd, TcpByteCounts* out);

// The local and the peer address of the connected socket `fd`; false when
// it is not connected (or not an internet socket), and nothing is written.
bool readSocketEndpoints(int fd, SocketAddress* local, SocketAddress* peer);

}  // namespace ZVT::platform
