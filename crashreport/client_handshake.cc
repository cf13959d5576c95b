/*
 * Sets up the Unix sockets on which a crash client and its handler meet, and passes the ready
 * message between them. A connection comes either from a socketpair or from a named socket in a
 * per-user folder. On the named route, the listening and connecting sides derive the path through
 * the same function, so they agree as long as their environments do. Both routes end with
 * RunHandshakeServer sending one HandshakeReady and WaitForHandshake reading it. Descriptors sit
 * in a ScopedFd until success, so early returns close them.
 */
#include "crashreport/client_handshake.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"

namespace crashpad {

using ZVT::platform::ScopedFd;

namespace {

const char kServiceFolder[] = "crashpad";

// How often a connect that found the handler's backlog full is tried again.
constexpr int kConnectRetryMs = 5;

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset, since it would name different folders in processes with
  // different working directories.
  if (!value || value[0] != '/') return std::string();
  return value;
}

std::string serviceFolder() {
  std::string base = absoluteEnv("XDG_RUNTIME_DIR");
  if (base.empty()) base = absoluteEnv("XDG_CACHE_HOME");
  if (base.empty()) {
    std::string home = absoluteEnv("HOME");
    if (home.empty()) return std::string();
    base = home + "/.cache";
  }
  return base + "/" + kServiceFolder;
}

// A folder that another user could enter or replace would let them reach or
// impersonate the handler.
bool privateFolder(const std::string& path, std::string* error) {
  // Creation alone proves nothing about a folder that was already there, so kind, owner and mode
  // are read back afterwards.
  if (const int failed = ZVT::platform::makePrivateFolder(path.c_str()); failed != 0) {
    *error = "cannot create " + path + ": " + std::strerror(failed);
    return false;
  }
  ZVT::platform::FileInfo info;
  if (ZVT::platform::describePath(path.c_str(), &info) != 0 ||
      info.kind != ZVT::platform::FileKind::kFolder || !ZVT::platform::ownedByEffectiveUser(info) ||
      (info.permissions & 0777) != 0700) {
    *error = path + " is not a folder of this user with mode 0700";
    return false;
  }
  return true;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The strict bound leaves room for the terminating zero that the memset supplies: with Linux's
  // 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int RunHandshakeServer(int fd) {
  // The duplicate is numbered 3 or higher, so it never lands on a standard stream that happens to
  // be closed.
  ScopedFd served(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!served) return -1;
  int on = 1;
  HandshakeReady ready;
  ready.handlerPid = getpid();
  if (setsockopt(served.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      send(served.get(), &ready, sizeof(ready), MSG_NOSIGNAL) != sizeof(ready))
    return -1;
  return served.release();
}

bool MachServiceAddress(const std::string& service, sockaddr_un* address) {
  return fillAddress(MachServiceSocketPath(service), address);
}

std::string MachServiceSocketPath(const std::string& service) {
  // With a slash or a dot name the path could leave the folder; an embedded zero byte would cut it
  // short.
  if (service.empty() || service == "." || service == ".." ||
      service.find('/') != std::string::npos || service.find('\0') != std::string::npos)
    return std::string();
  std::string folder = serviceFolder();
  if (folder.empty()) return std::string();
  std::string path = folder + "/" + service;
  sockaddr_un address;
  if (!fillAddress(path, &address)) return std::string();
  return path;
}

int BootstrapCheckIn(const std::string& service, std::string* error) {
  std::string path = MachServiceSocketPath(service);
  if (path.empty()) {
    *error = "unusable service name " + service;
    return -1;
  }
  std::string folder = path.substr(0, path.rfind('/'));
  if (!privateFolder(folder, error)) return -1;
  sockaddr_un address;
  // The result needs no check: MachServiceSocketPath returns only paths that fit.
  fillAddress(path, &address);
  ScopedFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  // A socket left by a handler that died would refuse the bind; in our own
  // private folder it can only be ours.
  struct stat st;
  // lstat does not follow a symbolic link, and anything but a socket is left in place, so the bind
  // below then fails.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  // The mode is set before listen, because until then a connect is refused.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(s.get(), 64) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    return -1;
  }
  return s.release();
}

bool WaitForHandshake(int fd, int timeoutMs, pid_t* handlerPid) {
  // A fixed deadline keeps interruptions from extending the wait: with 400 ms, a signal after 150
  // ms leaves 250 for the next poll.
  long deadline = ZVT::platform::rawMonotonicMillis() + timeoutMs;
  for (;;) {
    long left = deadline - ZVT::platform::rawMonotonicMillis();
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the time ran out; a hang-up with nothing to read also fails here.
    if (r <= 0 || !(p.revents & POLLIN)) return false;
    HandshakeReady ready;
    ssize_t n = recv(fd, &ready, sizeof(ready), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // SOCK_SEQPACKET keeps message boundaries, so a ready message arrives whole or not at all; a
    // closed peer reads as 0 bytes and fails the size test.
    if (n != sizeof(ready) || ready.magic != kHandshakeReadyMagic) return false;
    *handlerPid = ready.handlerPid;
    return true;
  }
}

int ConnectToHandler(const sockaddr_un& address, int timeoutMs, pid_t* handlerPid) {
  const long deadline = ZVT::platform::rawMonotonicMillis() + timeoutMs;
  // Non-blocking, so that a backlog filled by other peers is waited out
  // within the bound rather than in connect().
  ScopedFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return -1;
  int on = 1;
  if (setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return -1;
  for (;;) {
    // A retry happens only if its pause still fits: with timeoutMs 12, attempts come at about 0, 5
    // and 10 ms, then 10 + 5 exceeds 12 and the call fails.
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    // A full backlog (EAGAIN) is waited out, in steps, within the bound.
    if ((errno != EAGAIN && errno != EINTR) ||
        ZVT::platform::rawMonotonicMillis() + kConnectRetryMs > deadline)
      return -1;
    // With no descriptors, poll is just a sleep, and one that a signal handler may use.
    poll(nullptr, 0, kConnectRetryMs);
  }
  // Only the connect had to be non-blocking; the caller gets a blocking socket with its other
  // flags unchanged.
  const int flags = fcntl(s.get(), F_GETFL);
  const long left = deadline - ZVT::platform::rawMonotonicMillis();
  if (flags < 0 || fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !WaitForHandshake(s.get(), static_cast<int>(left > 0 ? left : 0), handlerPid))
    return -1;
  return s.release();
}

int BootstrapLookUp(const std::string& service, int timeoutMs, pid_t* handlerPid) {
  sockaddr_un address;
  if (!MachServiceAddress(service, &address)) return -1;
  return ConnectToHandler(address, timeoutMs, handlerPid);
}

bool CreateHandshakeSocketPair(int ends[2]) {
  int made[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, made) != 0) return false;
  ScopedFd first(made[0]), second(made[1]);
  int on = 1;
  if (setsockopt(first.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      setsockopt(second.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
    return false;
  // The caller's array is written only on success, when ownership of both ends passes to it.
  ends[0] = first.release();
  ends[1] = second.release();
  return true;
}

}  // namespace crashpad
