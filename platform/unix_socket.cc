/*
 * Opens path-bound stream sockets and moves whole buffers over them. Each timed call turns its
 * timeout into one point on the monotonic clock, then alternates between waiting in poll and a
 * single accept, send or receive, so retries use up the same allowance. The listening and the
 * connecting side build their address with one helper, which turns down an unusable path before a
 * socket is made.
 */
#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace ZVT::platform {
namespace {

// The monotonic clock keeps a change of the wall clock from moving a deadline.
int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The address of `path`; false with ENAMETOOLONG when it does not fit, or
// EINVAL for an empty path or one holding a NUL (which would name another).
bool unixAddress(const std::string& path, sockaddr_un* address) {
  // The zeroed rest of sun_path ends the path, since the copy below writes no NUL.
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (path.size() > maxUnixSocketPathLength()) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Waits until `fd` is ready for `events` or the deadline passes: true when
// ready (or in error: the call that follows reports it), false with
// ETIMEDOUT, or with poll's errno.
bool waitReady(int fd, short events, int64_t deadline) {
  for (;;) {
    // A deadline of -1 means no bound, and poll reads a negative wait the same way.
    const int64_t left = deadline < 0 ? -1 : deadline - monotonicMs();
    if (deadline >= 0 && left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (n > 0) return true;
    // A signal only leads round the loop, where the remaining time is worked out afresh, so
    // interruptions do not lengthen the wait.
    if (n < 0 && errno != EINTR) return false;
  }
}

int64_t deadlineAfter(int timeoutMs) { return timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs; }

}  // namespace

size_t maxUnixSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

ScopedFd listenUnixStream(const std::string& path) {
  sockaddr_un address;
  if (!unixAddress(path, &address)) return {};
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // Binding creates a file that closing the descriptor does not remove: a later bind at this path
  // gives EADDRINUSE until the file is unlinked.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    fd.reset();
    return {};
  }
  return fd;
}

ScopedFd acceptUnixStream(int listenFd, int timeoutMs) {
  const int64_t deadline = deadlineAfter(timeoutMs);
  for (;;) {
    if (!waitReady(listenFd, POLLIN, deadline)) return {};
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return ScopedFd(fd);
    // A peer that gave up between the poll and the accept leaves nothing
    // to take: wait on.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return {};
  }
}

ScopedFd connectUnixStream(const std::string& path) {
  sockaddr_un address;
  if (!unixAddress(path, &address)) return {};
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  const int result = retryOnEintr([&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  });
  if (result != 0) fd.reset();
  return fd;
}

bool unixPeerCredentials(int fd, UnixPeer* peer) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  *peer = {cred.pid, cred.uid, cred.gid};
  return true;
}

bool sendAllBytes(int fd, const void* data, size_t length, int timeoutMs) {
  const int64_t deadline = deadlineAfter(timeoutMs);
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    if (!waitReady(fd, POLLOUT, deadline)) return false;
    // Poll promises room for some bytes, not for all of them. Without MSG_DONTWAIT a large send on
    // this blocking socket could wait past the deadline.
    const ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveExactBytes(int fd, void* data, size_t length, int timeoutMs) {
  const int64_t deadline = deadlineAfter(timeoutMs);
  auto* at = static_cast<char*>(data);
  size_t got = 0;
  while (got < length) {
    if (!waitReady(fd, POLLIN, deadline)) return false;
    // Only the missing bytes are asked for, so whatever the peer sent beyond them stays in the
    // socket for the next read.
    const ssize_t n = ::recv(fd, at + got, length - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // Zero bytes mean the peer ended its side; a `length` of 0 never gets here and succeeds at
    // once.
    if (n == 0) {
      errno = got == 0 ? 0 : EPIPE;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace ZVT::platform
