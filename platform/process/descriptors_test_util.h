// Test support: descriptors a test talks to its children and peers over
// (pipes, Unix socket pairs and connections, a closed loopback port, and
// whether a loopback port accepts connections), and the file operations a
// test uses to set a scene or to check one (opening a file that exists in
// a given direction, duplicating descriptors onto others, giving a file to
// another user, FIFOs, setting both times of a file, asking whether it may
// be read or written).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/process/pipe.h"
#include "platform/process/standard_streams.h"

namespace ZVT::platform::testing {

// The two ends of a pipe, both close-on-exec; both empty on failure.
using Pipe = PipeEnds;
using ZVT::platform::makePipe;

// A connected pair of Unix SOCK_SEQPACKET sockets, both close-on-exec; both
// empty on failure.
struct SocketPair {
  ScopedFd first;
  ScopedFd second;
};
inline SocketPair makeSeqpacketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return {};
  return {ScopedFd(ends[0]), ScopedFd(ends[1])};
}

// A SOCK_SEQPACKET connection to the Unix socket at `path`, close-on-exec
// and, with `nonBlocking`, non-blocking; empty when the path does not fit
// an address or nobody accepts.
inline ScopedFd connectSeqpacket(const std::string& path, bool nonBlocking) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return {};
  std::memcpy(address.sun_path, path.data(), path.size());
  ScopedFd s(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    s.reset();
  return s;
}

// Sends one message whole; without `wait` it fails (EAGAIN) rather than
// block. A peer that has gone gives EPIPE, never SIGPIPE. The bytes sent,
// or -1 with errno set.
inline ssize_t sendMessage(int fd, const void* data, size_t size, bool wait = true) {
  return ::send(fd, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
}
// Receives one message, waiting for it; its size, 0 when the peer has gone,
// or -1 with errno set.
inline ssize_t receiveMessage(int fd, void* data, size_t size) {
  return retryOnEintr([&] { return ::recv(fd, data, size, 0); });
}

// Whether `fd` has something to read (or its writers are gone) within
// `timeoutMs`.
inline bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// One read of at most `size` bytes: the count, 0 at the end, -1 with errno.
inline ssize_t readSome(int fd, void* data, size_t size) {
  return static_cast<ssize_t>(platform::readSome(fd, data, size));
}
// Writes every byte; false (errno set) when a write fails.
inline bool writeAll(int fd, const void* data, size_t size) {
  return platform::writeAll(fd, data, size);
}

// Everything readable on `fd` until every writer is gone or `timeoutMs`
// have passed.
inline std::string readUntilClosed(int fd, int timeoutMs) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Rounded up, so that the wait never ends before the bound.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, static_cast<int>(left.count()))) return text;
    char buffer[4096];
    const ssize_t n = readSome(fd, buffer, sizeof(buffer));
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// What `fd` gives up to and including its first line feed, which may come
// in several reads; less when every writer is gone or `timeoutMs` have
// passed first.
inline std::string readLineWithin(int fd, int timeoutMs) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, static_cast<int>(left.count()))) return text;
    // One byte at a time, so that nothing after the line is taken.
    char c;
    if (readSome(fd, &c, 1) != 1) return text;
    text += c;
  }
  return text;
}

enum class Access { kRead, kWrite, kReadWrite };

// Opens the file that is at `path` (never creating one), close-on-exec;
// empty with errno set on failure.
inline ScopedFd openExisting(const std::string& path, Access access) {
  const int flags = access == Access::kRead    ? O_RDONLY
                    : access == Access::kWrite ? O_WRONLY
                                               : O_RDWR;
  return ScopedFd(retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
}

// A close-on-exec duplicate of `fd`; empty on failure.
using ZVT::platform::duplicateFd;
// Makes `to` a duplicate of `from` (closing what `to` was, and inherited
// across exec); false on failure. Async-signal-safe, for forked children.
inline bool duplicateOnto(int from, int to) { return ::dup2(from, to) == to; }
inline bool duplicateOnto(int from, StandardStream to) {
  return duplicateOnto(from, static_cast<int>(to));
}
// Closes a descriptor that no owner holds. Async-signal-safe.
inline void closeFd(int fd) { ::close(fd); }

// Gives the file at `path` (a link is followed) to another user and group:
// true on success, which needs root.
inline bool changeOwner(const std::string& path, uint32_t user, uint32_t group) {
  return ::chown(path.c_str(), user, group) == 0;
}

// Makes a FIFO (0600) at `path`; true on success.
inline bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Sets the access and the modification time of `path` (a symbolic link
// followed) to `seconds` after the epoch. 0, or the errno.
inline int setFileTimes(const std::string& path, int64_t seconds) {
  const struct timespec when = {static_cast<time_t>(seconds), 0};
  const struct timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

// Whether this process may read, or write, `path` (access(2): its real
// user's rights, a symbolic link followed). Opens nothing, so asking about
// a device or a FIFO has no effect on it.
inline bool mayRead(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
inline bool mayWrite(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// A TCP socket bound to a port of 127.0.0.1 that the system picks, made
// to listen with room for `backlog` connections unless `backlog` is
// negative; `port` gets the port. Invalid when none could be had.
inline ScopedFd bindOnLoopback(int backlog, int* port) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (backlog >= 0 && ::listen(fd.get(), backlog) != 0) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return ScopedFd();
  *port = ntohs(address.sin_port);
  return fd;
}

// A TCP port of 127.0.0.1 on which nothing listens (one bound for a moment
// and let go); 0 when none could be had.
inline int closedLoopbackPort() {
  int port = 0;
  return bindOnLoopback(/*backlog=*/-1, &port) ? port : 0;
}

// A TCP socket listening on a port of 127.0.0.1 that the system picks,
// with room for `backlog` connections; `port` gets the port. Invalid when
// none could be had.
inline ScopedFd listenOnLoopback(int backlog, int* port) {
  return bindOnLoopback(backlog < 0 ? 0 : backlog, port);
}

// The next connection of the listening socket `fd`; invalid when accept
// fails.
inline ScopedFd acceptConnection(int fd) {
  return ScopedFd(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// Whether a TCP connection to port `port` of 127.0.0.1 is accepted within
// `timeoutMs`, tried again every few milliseconds while it is refused: for
// a server that cannot say when it listens. The connection is closed at
// once. False at once for a port out of range.
inline bool loopbackPortAccepts(int port, int timeoutMs) {
  if (port <= 0 || port > 65535) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
  };
  for (;;) {
    const ScopedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return false;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      return true;
    if (errno == EINPROGRESS) {
      // A full backlog holds the handshake back: wait for it, within the bound.
      pollfd p{s.get(), POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof(error);
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left()))) == 1 &&
          ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
        return true;
    } else if (errno != ECONNREFUSED && errno != EINTR && errno != EAGAIN) {
      return false;
    }
    const int64_t wait = std::min<int64_t>(left(), 5);
    if (wait <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
}

}  // namespace ZVT::platform::testing
