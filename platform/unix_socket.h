// Local stream sockets bound to a path: a listener that takes one waiting
// peer at a time, the peer's credentials as the kernel names them, a
// connect, and reads and writes that give up after a bound.
//
// Whoever may reach the path may connect, so a listener belongs in a
// folder that only its user may search; the peer's credentials then tell
// the rest. Every descriptor made here is closed on exec. Failures are
// results: an empty ScopedFd or false, with errno as the call left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace ZVT::platform {

// A read or write of one whole buffer gives up after this many
// milliseconds, however the bytes trickle in.
inline constexpr int kUnixSocketTimeoutMs = 5000;

// The longest path a socket address holds (sun_path without its NUL).
size_t maxUnixSocketPathLength();

// Binds a stream socket to `path` and listens with a backlog of 1: one
// peer waits while one is served, further connects are refused or wait in
// the kernel. ENAMETOOLONG for a path longer than the address holds,
// EADDRINUSE when something is at the path.
ScopedFd listenUnixStream(const std::string& path);

// Waits up to `timeoutMs` (negative: without bound) for a peer and takes
// it. Empty with ETIMEDOUT when none came.
ScopedFd acceptUnixStream(int listenFd, int timeoutMs);

// Connects a stream socket to the listener at `path`.
ScopedFd connectUnixStream(const std::string& path);

// The process at the other end as the kernel recorded it when it
// connected (SO_PEERCRED).
struct UnixPeer {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
bool unixPeerCredentials(int fd, UnixPeer* peer);

// Writes all `length` bytes (no SIGPIPE for a peer that left). False with
// ETIMEDOUT when they are not all taken within `timeoutMs`.
bool sendAllBytes(int fd, const void* data, size_t length, int timeoutMs = kUnixSocketTimeoutMs);

// Reads exactly `length` bytes. False when the peer closed first (errno 0
// when it closed before the first byte, EPIPE after some), or with
// ETIMEDOUT when they have not all arrived within `timeoutMs`.
bool receiveExactBytes(int fd, void* data, size_t length, int timeoutMs = kUnixSocketTimeoutMs);

// Ends both directions of a connected socket: a thread blocked reading it
// wakes and sees the end. The descriptor stays open.
void shutdownSocket(int fd);

}  // namespace ZVT::platform
