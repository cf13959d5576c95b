// The handshake between a client and the handler it started: the client
// makes a SOCK_SEQPACKET socketpair and gives the handler one end as
// --handshake-fd; the handler says it is ready, with its process id (the
// client lets that process trace it), and then serves crash requests on the
// same connection. Clients of a --mach-service handler connect to its named
// socket instead and get the same ready message on accepting.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace crashpad {

// "HSRD" read as a little-endian 32-bit number.
inline constexpr uint32_t kHandshakeReadyMagic = 0x44525348;

// Sent once by the handler when it serves the connection. Its size differs
// from ClientCrashAnswer's, so a client that did not wait for it can tell
// the two apart.
struct HandshakeReady {
  uint32_t magic = kHandshakeReadyMagic;
  uint32_t version = 1;
  int32_t handlerPid = 0;
  uint32_t padding = 0;
  uint64_t reserved = 0;
};
static_assert(sizeof(HandshakeReady) == 24, "layout shared by client and handler");

// Handler side of --handshake-fd: returns a close-on-exec duplicate of `fd`
// that receives its peer's credentials with each message, after sending
// the ready message on it; -1 on failure. The caller closes `fd`.
int RunHandshakeServer(int fd);

// The named socket of `service`: "<folder>/<service>", the folder being
// "crashpad" in $XDG_RUNTIME_DIR, or in $XDG_CACHE_HOME (~/.cache) without
// one. Empty when the service name is empty, holds "/", is "." or "..", or
// the path would not fit a Unix socket address.
std::string MachServiceSocketPath(const std::string& service);

// The address of the named socket of `service`; false when
// MachServiceSocketPath gives none.
bool MachServiceAddress(const std::string& service, sockaddr_un* address);

// Handler side of --mach-service: creates the folder 0700 (refusing one
// that is not a folder owned by this user with mode 0700), replaces a stale
// socket of that name and listens on it. Returns the listening socket or
// -1 with `error` set.
int BootstrapCheckIn(const std::string& service, std::string* error);

// Client side of --mach-service: connects to the handler's named socket and
// waits at most `timeoutMs` for its ready message. Returns the connected
// socket (close-on-exec) and stores the handler's pid, or -1.
int BootstrapLookUp(const std::string& service, int timeoutMs, pid_t* handlerPid);

// BootstrapLookUp on an address computed beforehand. Waiting out a full
// backlog and the ready message take at most `timeoutMs` together. The
// socket asks for credentials before it connects, so that every message on
// it carries its sender's, whenever the handler accepts it.
// Async-signal-safe (socket, setsockopt, connect, fcntl, poll, recv and the
// vDSO clock only), so a crashing client's signal handler can reach the
// handler again when it has dropped the client's connection.
int ConnectToHandler(const sockaddr_un& address, int timeoutMs, pid_t* handlerPid);

// Client side of --handshake-fd: a close-on-exec SOCK_SEQPACKET socketpair
// whose ends attach their sender's credentials to every message. A request
// sent before the handler has run RunHandshakeServer carries them too: the
// kernel adds them at sending time only when one of the two ends asks.
bool CreateHandshakeSocketPair(int ends[2]);

// Client side: waits at most `timeoutMs` for the ready message on `fd`;
// true with the handler's pid stored when it came.
bool WaitForHandshake(int fd, int timeoutMs, pid_t* handlerPid);

}  // namespace crashpad
