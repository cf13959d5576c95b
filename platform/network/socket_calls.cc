/*
 * Opens, closes and tunes sockets through thin wrappers over the system calls. The public option
 * functions pick the level and option name, and setIntOption or getIntOption makes the call. The
 * caller owns the descriptor from openSocket until closeSocket.
 */
#include "platform/network/socket_calls.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZVT::platform {

namespace {

int optionOf(SocketBuffer which) { return which == SocketBuffer::kReceive ? SO_RCVBUF : SO_SNDBUF; }

bool setIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

int getIntOption(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof(value);
  // An answer of another size than an int counts as unreadable too.
  if (::getsockopt(fd, level, name, &value, &length) != 0 || length != sizeof(value)) return -1;
  return value;
}

}  // namespace

int openSocket(int family, int type, int protocol) {
  // Setting the flag in the same call leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int closeSocket(int fd) { return ::close(fd); }

bool setIpv6Only(int fd, bool only) { return setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, only); }

int getIpv6Only(int fd) { return getIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY); }

const char* socketBufferName(SocketBuffer which) {
  return which == SocketBuffer::kReceive ? "SO_RCVBUF" : "SO_SNDBUF";
}

bool setSocketBufferSize(int fd, SocketBuffer which, int bytes) {
  return setIntOption(fd, SOL_SOCKET, optionOf(which), bytes);
}

int getSocketBufferSize(int fd, SocketBuffer which) {
  return getIntOption(fd, SOL_SOCKET, optionOf(which));
}

}  // namespace ZVT::platform
