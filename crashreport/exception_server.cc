#include "crashreport/exception_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crashreport/client_handshake.h"
#include "crashreport/logging.h"

namespace crashpad {
namespace {

std::atomic<ExceptionHandlerServer*> gProcessServer{nullptr};

void stopOnSigterm(int) {
  if (ExceptionHandlerServer* server = gProcessServer.load(std::memory_order_acquire))
    server->stop();
}

void sendAnswer(int connection, const ClientCrashAnswer& answer) {
  if (send(connection, &answer, sizeof(answer), MSG_NOSIGNAL) != sizeof(answer))
    std::fprintf(stderr, "exception server: cannot answer the client: %s\n", std::strerror(errno));
}

// The pid of the connection's peer as the kernel recorded it when the
// connection was made (the socketpair's maker, or the connecting process);
// -1 when unknown.
pid_t registeredClient(int connection) {
  ucred cred;
  socklen_t length = sizeof(cred);
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
    return -1;
  return cred.pid;
}

}  // namespace

pid_t ParentProcessID(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (!file) return -1;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  text[n] = 0;
  // The command name in parentheses may hold anything, ")" included; the
  // fields after the last ")" are the state and then the parent.
  const char* close = std::strrchr(text, ')');
  if (!close) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

bool IsSelfOrDescendant(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  // Bounded whatever /proc says while processes end and are reparented
  // during the walk.
  for (int depth = 0; depth < 4096 && pid > 0; ++depth) {
    if (pid == ancestor) return true;
    if (pid == 1) return false;
    pid = ParentProcessID(pid);
  }
  return false;
}

ExceptionHandlerServer::ExceptionHandlerServer(int socket, bool launchd)
    : socket_(socket), launchd_(launchd), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ExceptionHandlerServer::~ExceptionHandlerServer() {
  ExceptionHandlerServer* self = this;
  gProcessServer.compare_exchange_strong(self, nullptr);
  if (socket_ >= 0) close(socket_);
  if (stopFd_ >= 0) close(stopFd_);
}

void ExceptionHandlerServer::stop() {
  uint64_t one = 1;
  // An eventfd write is one syscall and async-signal-safe.
  ssize_t ignored = write(stopFd_, &one, sizeof(one));
  (void)ignored;
}

void ExceptionHandlerServer::setProcessServer(ExceptionHandlerServer* server) {
  gProcessServer.store(server, std::memory_order_release);
}

ExceptionHandlerServer* ExceptionHandlerServer::processServer() {
  return gProcessServer.load(std::memory_order_acquire);
}

bool ExceptionHandlerServer::installSigtermHandler(struct sigaction* previous) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = stopOnSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, previous) == 0;
}

bool ExceptionHandlerServer::run(Delegate* delegate) {
  if (socket_ < 0 || stopFd_ < 0 || !delegate) return false;
  std::vector<int> connections;
  if (!launchd_) connections.push_back(socket_);
  bool running = true;
  while (running) {
    std::vector<pollfd> fds;
    fds.push_back({stopFd_, POLLIN, 0});
    if (launchd_) fds.push_back({socket_, POLLIN, 0});
    for (int c : connections) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "exception server: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[0].revents) break;
    size_t first = 1;
    if (launchd_) {
      first = 2;
      if (fds[1].revents & POLLIN) {
        int c = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int on = 1;
          setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
          HandshakeReady ready;
          ready.handlerPid = getpid();
          if (send(c, &ready, sizeof(ready), MSG_NOSIGNAL) == sizeof(ready))
            connections.push_back(c);
          else
            close(c);
        }
      }
    }
    for (size_t i = first; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int c = fds[i].fd;
      if (serveOne(c, delegate)) continue;
      if (!launchd_) {
        running = false;
        break;
      }
      close(c);
      connections.erase(std::find(connections.begin(), connections.end(), c));
    }
  }
  if (launchd_)
    for (int c : connections) close(c);
  return true;
}

bool ExceptionHandlerServer::serveOne(int connection, Delegate* delegate) {
  ClientCrashRequest request;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{&request, sizeof(request)};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(connection, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;

  PeerCredentials peer;
  bool haveCredentials = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      peer = {cred.pid, cred.uid, cred.gid};
      haveCredentials = true;
    }
  }
  if (!haveCredentials) {
    ucred cred;
    socklen_t length = sizeof(cred);
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0)
      peer = {cred.pid, cred.uid, cred.gid};
  }

  ClientCrashAnswer answer;
  if (static_cast<size_t>(n) != sizeof(request) || (message.msg_flags & MSG_TRUNC) ||
      request.version != kClientCrashRequestVersion) {
    std::fprintf(stderr, "exception server: malformed request of %zd bytes\n", n);
    answer.result = EINVAL;
    sendAnswer(connection, answer);
    return true;
  }
  if (peer.uid != geteuid()) {
    std::fprintf(stderr, "exception server: refusing a request of user %u\n",
                 static_cast<unsigned>(peer.uid));
    answer.result = EPERM;
    sendAnswer(connection, answer);
    return true;
  }

  // Only the crashed process itself, or the connection's registered client
  // and its descendants (forked children inherit the socket), may have a
  // process suspended and read; anyone else naming another process is
  // refused before anything is stopped.
  if (peer.pid != request.pid) {
    const pid_t client = registeredClient(connection);
    if (!IsSelfOrDescendant(peer.pid, client)) {
      CRASHPAD_LOG(ERROR) << "refusing the crash request for pid " << request.pid
                          << " sent by pid " << peer.pid
                          << ", which is neither that process nor the registered client "
                          << client << " or one of its descendants";
      answer.result = EPERM;
      sendAnswer(connection, answer);
      return true;
    }
  }

  // The handler cannot stop itself; the delegate gets an empty list.
  bool self = request.pid == getpid();
  ProcessSuspender suspended(self ? -1 : request.pid, self ? 0 : suspendTimeoutMs_);
  answer = delegate->HandleException(request, peer, suspended);
  // Answered while the client is still stopped, so the answer is waiting
  // for it when it runs again, however long the delegate took.
  sendAnswer(connection, answer);
  return true;
}

}  // namespace crashpad
