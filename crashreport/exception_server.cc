#include "crashreport/exception_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crashreport/client_handshake.h"
#include "crashreport/logging.h"
#include "platform/clock.h"

namespace crashpad {
namespace {

std::atomic<ExceptionHandlerServer*> gProcessServer{nullptr};
std::atomic<WorkAfterReleaseEndingHook> gEndingHook{nullptr};

void stopOnSigterm(int) {
  if (ExceptionHandlerServer* server = gProcessServer.load(std::memory_order_acquire))
    server->stop();
}

// After accept fails for want of descriptors, or for any reason that would
// fail again at once, the listening socket is left alone this long.
constexpr int kAcceptPauseMs = 10;

// Descriptors held back for the work of a crash (the snapshot's /proc
// files, the report's files), however many connections peers hold: at most
// this many, and at most a quarter of the limit.
constexpr long kReservedDescriptors = 32;

// Descriptors left free beside the held reserve while no crash is in hand,
// for the process's own work that goes on meanwhile (telemetry batches
// going out, the HTTP client's connections): at most this many, and at
// most an eighth of the limit. Without them that work fails for want of a
// descriptor whenever peers hold every connection they can.
constexpr long kBackgroundDescriptors = 8;

// Below this many connections the limit is taken to be far away, and the
// descriptor table is not read for every accept.
constexpr long kConnectionsFarFromTheLimit = 256;

// Connections taken off the listening socket in one pass of the loop.
constexpr int kAcceptsPerPass = 64;

// Lines of one kind let through per window by a LogLimiter.
constexpr int kLogBurst = 5;
constexpr long kLogWindowMs = 10000;

long nowMs() { return ZVT::platform::rawMonotonicMillis(); }

// The id the kernel puts in place of one it cannot tell (65534 unless the
// system says otherwise).
unsigned overflowId(const char* path) {
  unsigned id = 65534;
  if (FILE* file = std::fopen(path, "re")) {
    if (std::fscanf(file, "%u", &id) != 1) id = 65534;
    std::fclose(file);
  }
  return id;
}

long reservedDescriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT32_MAX))
    return kReservedDescriptors;
  return std::min(kReservedDescriptors, static_cast<long>(limit.rlim_cur) / 4);
}

long backgroundDescriptors(long limit) { return std::min(kBackgroundDescriptors, limit / 8); }

// The descriptors this process has open; 0 when /proc cannot tell.
long openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  long n = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  // The listing's own descriptor is gone again.
  return n > 0 ? n - 1 : 0;
}

bool hasInput(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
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
    : socket_(socket),
      launchd_(launchd),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      doneFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      overflowUid_(overflowId("/proc/sys/kernel/overflowuid")),
      overflowGid_(overflowId("/proc/sys/kernel/overflowgid")) {}

ExceptionHandlerServer::~ExceptionHandlerServer() {
  ExceptionHandlerServer* self = this;
  gProcessServer.compare_exchange_strong(self, nullptr);
}

void ExceptionHandlerServer::stop() {
  uint64_t one = 1;
  // An eventfd write is one syscall and async-signal-safe.
  ssize_t ignored = write(stopFd_.get(), &one, sizeof(one));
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

bool ExceptionHandlerServer::LogLimiter::allow(long now) {
  if (now >= windowEndMs_) {
    flush(now, true);
    windowEndMs_ = now + kLogWindowMs;
    logged_ = 0;
  }
  if (logged_ < kLogBurst) {
    ++logged_;
    return true;
  }
  ++held_;
  return false;
}

void ExceptionHandlerServer::LogLimiter::flush(long now, bool force) {
  if (held_ == 0 || (!force && now < windowEndMs_)) return;
  std::fprintf(stderr, "exception server: %ld more %s not logged\n", held_, what_);
  held_ = 0;
}

bool ExceptionHandlerServer::run(Delegate* delegate) {
  if (!socket_ || !stopFd_ || !doneFd_ || !delegate) return false;
  // Accepted in bursts: the listening socket must not block once its
  // backlog is empty.
  if (launchd_) {
    const int flags = fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = false;
    afterEnding_ = false;
  }
  std::thread worker;
  std::thread afterRelease;
  try {
    worker = std::thread([this, delegate] { serveCrashes(delegate); });
    afterRelease = std::thread([this] { runWorkAfterRelease(); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "exception server: no thread: %s\n", error.what());
    endThreads(&worker, &afterRelease);
    return false;
  }

  // Oldest first.
  std::vector<Connection> connections;
  // Without launchd the one connection is the server's own socket, which
  // the server closes.
  if (!launchd_) connections.push_back({socket_.get(), nowMs(), false, {}});
  if (launchd_) holdReserve(connections);
  long acceptResumesMs = 0;
  size_t turn = 0;
  bool running = true;
  bool stopped = false;
  std::vector<pollfd> fds;
  while (running) {
    long now = nowMs();
    int timeout = -1;
    auto wakeAt = [&](long when) {
      const long wait = std::clamp(when - now, 0L, static_cast<long>(INT32_MAX));
      if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
    };
    fds.clear();
    fds.push_back({stopFd_.get(), POLLIN, 0});
    fds.push_back({doneFd_.get(), POLLIN, 0});
    bool accepting = false;
    if (launchd_) {
      accepting = now >= acceptResumesMs;
      if (accepting)
        fds.push_back({socket_.get(), POLLIN, 0});
      else
        wakeAt(acceptResumesMs);
    }
    const size_t first = fds.size();
    for (const Connection& c : connections) {
      // One whose crash is with the worker is not read meanwhile (a
      // negative descriptor is left out by poll, hang-ups included).
      fds.push_back({c.busy ? -1 : c.fd, POLLIN, 0});
      if (launchd_ && !c.busy) wakeAt(c.lastActiveMs + idleTimeoutMs_);
    }
    for (const LogLimiter* log : {&malformedLog_, &acceptLog_})
      if (log->dueMs() >= 0) wakeAt(log->dueMs());

    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "exception server: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[0].revents) {
      stopped = true;
      break;
    }
    if (fds[1].revents && !takeDone(&connections)) running = false;

    // One message from each connection that has one, starting one further
    // each round, so that a busy connection delays the others by one
    // message at most.
    const size_t count = std::min(connections.size(), fds.size() - first);
    for (size_t k = 0; k < count && running; ++k) {
      const size_t i = (turn + k) % count;
      if (!fds[first + i].revents) continue;
      Connection& c = connections[i];
      // Its crash is with the worker, or it went with one just done.
      if (c.busy || c.fd < 0) continue;
      bool queued = false;
      Crash crash;
      const bool keep = serveOne(c.fd, &crash, &queued);
      // The descriptors of the last crash's work are held back again.
      if (launchd_ && !queued && !crashWorkInHand(connections)) holdReserve(connections);
      if (queued) {
        // Whatever connections peers hold, the work of the crash finds
        // descriptors; they are held back again once no crash is in hand.
        if (launchd_) releaseReserve();
        c.busy = true;
        handOn(crash);
        continue;
      }
      if (keep) {
        c.lastActiveMs = nowMs();
        continue;
      }
      if (!launchd_) {
        running = false;
        break;
      }
      c.close();
    }
    ++turn;
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    now = nowMs();
    malformedLog_.flush(now, false);
    acceptLog_.flush(now, false);
    if (!launchd_) continue;

    if (accepting && (fds[2].revents & POLLIN)) acceptSome(&connections, now, &acceptResumesMs);
    refillReserve(&connections);
    // A message that came meanwhile keeps its connection for the next round.
    std::erase_if(connections, [&](const Connection& c) {
      return !(c.busy || now - c.lastActiveMs < idleTimeoutMs_ || hasInput(c.fd));
    });
  }
  // Crashes not begun are left, their clients told by their connections'
  // closing; the one in hand is finished, and so is every work handed on
  // after a client's release: within its bound when the process is being
  // ended.
  if (stopped)
    if (WorkAfterReleaseEndingHook hook = gEndingHook.load()) hook(kEndingWorkBoundMs);
  endThreads(&worker, &afterRelease);
  // The accepted connections close with their owners; the server's own
  // socket stays with socket_.
  connections.clear();
  releaseReserve();
  malformedLog_.flush(nowMs(), true);
  acceptLog_.flush(nowMs(), true);
  return true;
}

void ExceptionHandlerServer::acceptSome(std::vector<Connection>* connections, long now,
                                        long* acceptResumesMs) {
  // Every connection waiting is taken now, a burst at a time, so that no
  // client waits for its ready message behind another's crash.
  for (int n = 0; n < kAcceptsPerPass; ++n) {
    // Without a descriptor accept fails even when nobody waits: only a
    // waiting connection is worth closing an idle one for.
    if (n > 0 && !hasInput(socket_.get())) return;
    if (!roomForConnection(*connections) && !closeOldestIdle(connections)) {
      // Until the crash in hand is done, its descriptors come first.
      *acceptResumesMs = now + kAcceptPauseMs;
      return;
    }
    ZVT::platform::ScopedFd c(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      const int error = errno;
      // The connection stays in the backlog and the listening socket
      // readable: accepting again at once would only fail again.
      *acceptResumesMs = now + kAcceptPauseMs;
      const bool outOfDescriptors = error == EMFILE || error == ENFILE;
      const bool closed = outOfDescriptors && closeOldestIdle(connections);
      if (acceptLog_.allow(now))
        std::fprintf(stderr, "exception server: accept: %s%s\n", std::strerror(error),
                     closed ? "; closed the oldest idle connection" : "");
      return;
    }
    int on = 1;
    setsockopt(c.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    HandshakeReady ready;
    ready.handlerPid = getpid();
    if (send(c.get(), &ready, sizeof(ready), MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof(ready))
      continue;
    const int fd = c.get();
    connections->push_back({fd, now, false, std::move(c)});
  }
}

bool ExceptionHandlerServer::roomForConnection(const std::vector<Connection>& connections) const {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT32_MAX))
    return true;
  const long max = static_cast<long>(limit.rlim_cur);
  if (static_cast<long>(connections.size()) + kConnectionsFarFromTheLimit < max) return true;
  // A crash in hand has the reserve let go and needs it free; otherwise the
  // reserve is held, and a few more stay free for the work in the
  // background.
  const long keepFree =
      crashWorkInHand(connections) ? reservedDescriptors() : backgroundDescriptors(max);
  return openDescriptors() + keepFree < max;
}

bool ExceptionHandlerServer::crashWorkInHand(const std::vector<Connection>& connections) const {
  // The telemetry after a client's release needs its sockets as much as
  // the report needed its files.
  return workAfterReleasePending_.load() > 0 ||
         std::any_of(connections.begin(), connections.end(),
                     [](const Connection& c) { return c.busy; });
}

long ExceptionHandlerServer::freeDescriptorsBeyondTheBackground(
    const std::vector<Connection>& connections) const {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT32_MAX))
    return INT32_MAX;
  const long max = static_cast<long>(limit.rlim_cur);
  if (static_cast<long>(connections.size()) + kConnectionsFarFromTheLimit < max) return INT32_MAX;
  const long open = openDescriptors();
  if (open <= 0) return INT32_MAX;
  return max - open - backgroundDescriptors(max);
}

void ExceptionHandlerServer::holdReserve(const std::vector<Connection>& connections) {
  const size_t wanted = static_cast<size_t>(reservedDescriptors());
  // The reserve never takes the last few descriptors: the process's work in
  // the background (a crash's telemetry still going out) needs them.
  long room = freeDescriptorsBeyondTheBackground(connections);
  while (reserve_.size() < wanted && room-- > 0) {
    ZVT::platform::ScopedFd fd(fcntl(stopFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) break;
    reserve_.push_back(std::move(fd));
  }
}

void ExceptionHandlerServer::releaseReserve() { reserve_.clear(); }

void ExceptionHandlerServer::refillReserve(std::vector<Connection>* connections) {
  if (crashWorkInHand(*connections)) return;
  const size_t wanted = static_cast<size_t>(reservedDescriptors());
  // Connections taken while a crash was in hand may have left the reserve
  // short: the oldest idle ones make room for it again.
  while (reserve_.size() < wanted) {
    if (freeDescriptorsBeyondTheBackground(*connections) <= 0 && !closeOldestIdle(connections))
      return;
    const size_t before = reserve_.size();
    holdReserve(*connections);
    if (reserve_.size() == before && freeDescriptorsBeyondTheBackground(*connections) > 0) return;
  }
}

bool ExceptionHandlerServer::closeOldestIdle(std::vector<Connection>* connections) {
  std::vector<size_t> order(connections->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return (*connections)[a].lastActiveMs < (*connections)[b].lastActiveMs;
  });
  for (size_t i : order) {
    const int fd = (*connections)[i].fd;
    // One with a message waiting, or a crash with the worker, is busy, not
    // idle: it is served next round.
    if ((*connections)[i].busy || hasInput(fd)) continue;
    connections->erase(connections->begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

bool ExceptionHandlerServer::answer(int connection, const ClientCrashAnswer& answer) {
  // Never blocking: a peer that reads no answers would otherwise stop the
  // server for every other client.
  if (send(connection, &answer, sizeof(answer), MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof(answer))
    return true;
  std::fprintf(stderr, "exception server: cannot answer the client: %s; %s\n", std::strerror(errno),
               launchd_ ? "dropping the connection" : "the answer is lost");
  return !launchd_;
}

bool ExceptionHandlerServer::serveOne(int fd, Crash* crash, bool* queued) {
  ClientCrashRequest request;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{&request, sizeof(request)};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;

  PeerCredentials peer;
  bool haveCredentials = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      // A message sent before either end asked for credentials gets none
      // from the kernel: the receiver then reads pid 0 and the overflow
      // ids, which tell nothing about the sender. With a pid they are the
      // sender's own, even when its user is the overflow user.
      if (cred.pid != 0 || cred.uid != overflowUid_ || cred.gid != overflowGid_) {
        peer = {cred.pid, cred.uid, cred.gid};
        haveCredentials = true;
      }
    }
  }
  if (!haveCredentials) {
    ucred cred;
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0)
      peer = {cred.pid, cred.uid, cred.gid};
  }

  ClientCrashAnswer reply;
  if (static_cast<size_t>(n) != sizeof(request) || (message.msg_flags & MSG_TRUNC) ||
      request.version != kClientCrashRequestVersion) {
    if (malformedLog_.allow(nowMs()))
      std::fprintf(stderr, "exception server: malformed request of %zd bytes\n", n);
    reply.result = EINVAL;
    return answer(fd, reply);
  }
  if (peer.uid != geteuid()) {
    std::fprintf(stderr, "exception server: refusing a request of user %u\n",
                 static_cast<unsigned>(peer.uid));
    reply.result = EPERM;
    return answer(fd, reply);
  }

  // Any process of this user may reach the handler (the named socket is
  // open to all of them; the handshake socket is inherited by whatever its
  // client starts), so no connection vouches for anybody: a sender may have
  // only its own crash, or one of a process it started, suspended and read.
  if (!IsSelfOrDescendant(request.pid, peer.pid)) {
    CRASHPAD_LOG(ERROR) << "refusing the crash request for pid " << request.pid << " sent by pid "
                        << peer.pid << ", which is neither that process nor one of its ancestors";
    reply.result = EPERM;
    return answer(fd, reply);
  }

  *crash = {fd, request, peer};
  *queued = true;
  return true;
}

void ExceptionHandlerServer::handOn(const Crash& crash) {
  std::lock_guard<std::mutex> lock(mutex_);
  crashes_.push_back(crash);
  crashesChanged_.notify_one();
}

void ExceptionHandlerServer::serveCrashes(Delegate* delegate) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    crashesChanged_.wait(lock, [this] { return !crashes_.empty() || ending_; });
    if (ending_) return;
    const Crash crash = crashes_.front();
    crashes_.pop_front();
    lock.unlock();
    const bool keep = serveCrash(crash, delegate);
    lock.lock();
    done_.push_back({crash.fd, keep});
    uint64_t one = 1;
    ssize_t ignored = write(doneFd_.get(), &one, sizeof(one));
    (void)ignored;
  }
}

bool ExceptionHandlerServer::serveCrash(const Crash& crash, Delegate* delegate) {
  std::vector<std::function<void()>> afterRelease;
  bool keep = false;
  {
    // The handler cannot stop itself; the delegate gets an empty list.
    const bool self = crash.request.pid == getpid();
    ProcessSuspender suspended(self ? -1 : crash.request.pid, self ? 0 : suspendTimeoutMs_);
    suspended.releaseLast(crash.request.tid);
    ClientCrashAnswer reply;
    if (!IsSelfOrDescendant(crash.request.pid, crash.peer.pid)) {
      // Checked again now that it holds still: while the crash waited its
      // turn, the process it names may have ended and its pid gone to
      // another, or left the sender's line.
      CRASHPAD_LOG(ERROR) << "refusing the crash request for pid " << crash.request.pid
                          << " sent by pid " << crash.peer.pid
                          << ": by its turn it was no longer that process nor one of its "
                             "descendants";
      reply.result = EPERM;
    } else {
      const ScopedWorkAfterRelease collecting(&afterRelease);
      reply = delegate->HandleException(crash.request, crash.peer, suspended);
    }
    // Answered while the client is still stopped, so the answer is waiting
    // for it when it runs again, however long the delegate took.
    keep = answer(crash.fd, reply);
  }
  // The client runs again; what the delegate left for this moment goes to
  // the thread that does it, and this one is free for the next client.
  if (!afterRelease.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workAfterRelease_.size() >= kMaxWorkAfterRelease) {
      if (droppedWork_++ % 100 == 0)
        std::fprintf(stderr,
                     "exception server: %zu crashes' work after release pending; dropping this "
                     "one's (%ld dropped)\n",
                     workAfterRelease_.size(), droppedWork_);
    } else {
      // One crash's work in the order it was handed, however it ends.
      workAfterRelease_.push_back([work = std::move(afterRelease)] {
        for (const std::function<void()>& one : work) {
          try {
            one();
          } catch (...) {
            // Nothing of it may end the server, nor keep the rest from running.
          }
        }
      });
      workAfterReleasePending_.fetch_add(1);
      workAfterReleaseChanged_.notify_one();
    }
  }
  return keep;
}

void ExceptionHandlerServer::runWorkAfterRelease() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workAfterReleaseChanged_.wait(lock,
                                  [this] { return !workAfterRelease_.empty() || afterEnding_; });
    if (workAfterRelease_.empty()) return;
    std::function<void()> work = std::move(workAfterRelease_.front());
    workAfterRelease_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Nothing of it may end the server.
    }
    // The loop holds the descriptors back again once nothing is in hand.
    workAfterReleasePending_.fetch_sub(1);
    uint64_t one = 1;
    ssize_t ignored = write(doneFd_.get(), &one, sizeof(one));
    (void)ignored;
    lock.lock();
  }
}

void ExceptionHandlerServer::endThreads(std::thread* worker, std::thread* afterRelease) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    crashes_.clear();
    ending_ = true;
    crashesChanged_.notify_all();
  }
  if (worker->joinable()) worker->join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.clear();
    afterEnding_ = true;
    workAfterReleaseChanged_.notify_all();
  }
  if (afterRelease->joinable()) afterRelease->join();
}

bool ExceptionHandlerServer::takeDone(std::vector<Connection>* connections) {
  uint64_t count = 0;
  ssize_t ignored = read(doneFd_.get(), &count, sizeof(count));
  (void)ignored;
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
  bool running = true;
  const long now = nowMs();
  for (const Done& d : done) {
    for (Connection& c : *connections) {
      if (c.fd != d.fd || !c.busy) continue;
      c.busy = false;
      c.lastActiveMs = now;
      if (d.keep) break;
      if (!launchd_) {
        running = false;
        break;
      }
      // Left in the list until the loop's round is over: its poll entries
      // follow the list's order.
      c.close();
      break;
    }
  }
  if (launchd_ && !crashWorkInHand(*connections)) holdReserve(*connections);
  return running;
}

namespace {
thread_local std::vector<std::function<void()>>* t_workAfterRelease = nullptr;
}  // namespace

ExceptionHandlerServer::ScopedWorkAfterRelease::ScopedWorkAfterRelease(
    std::vector<std::function<void()>>* work)
    : previous_(t_workAfterRelease) {
  t_workAfterRelease = work;
}

ExceptionHandlerServer::ScopedWorkAfterRelease::~ScopedWorkAfterRelease() {
  t_workAfterRelease = previous_;
}

bool WorkAfterClientReleaseAccepted() { return t_workAfterRelease != nullptr; }

void SetWorkAfterReleaseEndingHook(WorkAfterReleaseEndingHook hook) { gEndingHook.store(hook); }

void RunAfterClientRelease(std::function<void()> work) {
  if (!work) return;
  if (t_workAfterRelease) {
    t_workAfterRelease->push_back(std::move(work));
    return;
  }
  work();
}

}  // namespace crashpad
