// The socket calls the transfer engine makes on the library's behalf: it
// opens and closes the library's sockets itself (to admit or refuse each
// peer first) and tunes a few options on them. Family, type and protocol are
// passed through as the library gives them (the socket(2) numbers), so the
// callers never name a system constant.
//
// Failures are results: -1 or false with errno as the call left it.
#pragma once

#include <cstdint>

namespace ZVT::platform {

// socket(2), close-on-exec; the descriptor or -1 (errno set).
int openSocket(int family, int type, int protocol);

// close(2): 0, or -1 with errno set. The descriptor is gone either way.
int closeSocket(int fd);

// IPV6_V6ONLY on an IPv6 socket: true when set (false with errno set, e.g.
// EINVAL or ENOPROTOOPT for an IPv4 socket).
bool setIpv6Only(int fd, bool only);
// The option as the socket has it; -1 when it cannot be read.
int getIpv6Only(int fd);

enum class SocketBuffer : uint8_t {
  kReceive,  // SO_RCVBUF
  kSend,     // SO_SNDBUF
};

// The option's name as logs and statistics give it ("SO_RCVBUF").
const char* socketBufferName(SocketBuffer which);

// Asks for a buffer of `bytes`; true when the kernel took the request
// (false with errno set).
bool setSocketBufferSize(int fd, SocketBuffer which, int bytes);
// The size the kernel keeps (it doubles a request, within its limits); -1
// when it cannot be read.
int getSocketBufferSize(int fd, SocketBuffer which);

}  // namespace ZVT::platform
