#include "crashreport/client.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crashreport/client_handshake.h"
#include "crashreport/crash_request.h"
#include "crashreport/crashpad_info.h"
#include "platform/clock.h"

extern char** environ;

namespace crashpad {
namespace {

constexpr int kHandshakeTimeoutMs = 10000;
constexpr size_t kMinimumAltStackSize = 64 * 1024;

// Everything the signal handler touches is here, set up before the
// handlers are installed and read with plain atomic loads.
std::atomic<int> gHandlerSocket{-1};
// The named socket of a --mach-service handler, written before the flag is
// set.
sockaddr_un gServiceAddress;
std::atomic<bool> gHaveServiceAddress{false};
// Above the handler's hold of a crashed client (its snapshot, data sources
// with their telemetry, and attachments): a client that stopped waiting
// while its handler still worked would re-raise under it.
std::atomic<int> gAnswerTimeoutMs{30000};
std::atomic<pid_t> gCrashingThread{0};
std::atomic<CrashpadClient::BeforeReraiseHook> gBeforeReraise{nullptr};
const CrashpadInfoLayout* gInfo = nullptr;

// The handler process may trace this one. Async-signal-safe.
bool setTracer(pid_t pid) {
  // EINVAL: the kernel has no Yama, and any process of ours may trace us.
  return pid <= 0 || prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0) == 0 ||
         errno == EINVAL;
}

void allowTracer(pid_t pid) {
  if (!setTracer(pid))
    std::fprintf(stderr, "crash client: PR_SET_PTRACER %d: %s\n", static_cast<int>(pid),
                 std::strerror(errno));
}

enum class Asked {
  kAnswered,
  kConnectionLost,  // the handler had closed the connection, or closed it unanswered
  kNoAnswer,        // none within the bound
};

// Sends the request and waits for the answer.
Asked askHandler(int fd, const ClientCrashRequest& request, ClientCrashAnswer* answer) {
  if (send(fd, &request, sizeof(request), MSG_NOSIGNAL) != sizeof(request))
    return Asked::kConnectionLost;
  long deadline =
      ZVT::platform::rawMonotonicMillis() + gAnswerTimeoutMs.load(std::memory_order_relaxed);
  for (;;) {
    long left = deadline - ZVT::platform::rawMonotonicMillis();
    if (left > 0) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      // Being suspended by the handler interrupts the wait.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Asked::kNoAnswer;
      if (r == 0) continue;
      if (!(p.revents & POLLIN)) return Asked::kConnectionLost;
    }
    // Past the deadline one last look: the answer may have been sent while
    // this thread was stopped.
    unsigned char buffer[64];
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == sizeof(ClientCrashAnswer)) {
      std::memcpy(answer, buffer, sizeof(*answer));
      if (answer->version == kClientCrashRequestVersion) return Asked::kAnswered;
    }
    if (n == 0) return Asked::kConnectionLost;
    if (left <= 0) return Asked::kNoAnswer;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Asked::kConnectionLost;
    // Anything else (the ready message of an asynchronous start) is skipped.
  }
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Asks the handler on the connection in use. A handler of a named socket
// closes connections that stay idle, and may have closed this one long
// before the crash: the request then goes on a new connection to the same
// socket, whose address was computed when the service was set. False when
// no answer came.
bool reportCrash(const ClientCrashRequest& request, ClientCrashAnswer* answer) {
  const int held = gHandlerSocket.load(std::memory_order_acquire);
  if (held >= 0 && !peerClosed(held)) {
    const Asked asked = askHandler(held, request, answer);
    if (asked != Asked::kConnectionLost) return asked == Asked::kAnswered;
  }
  if (!gHaveServiceAddress.load(std::memory_order_acquire)) return false;
  pid_t handlerPid = 0;
  const int fresh = ConnectToHandler(gServiceAddress,
                                     gAnswerTimeoutMs.load(std::memory_order_relaxed), &handlerPid);
  if (fresh < 0) return false;
  // The handler may have been started again since, with another pid.
  setTracer(handlerPid);
  gHandlerSocket.store(fresh, std::memory_order_release);
  if (held >= 0) close(held);
  return askHandler(fresh, request, answer) == Asked::kAnswered;
}

// Restores the default action and raises the signal again for this thread.
// It stays pending until the handler returns and the interrupted context is
// back, so the process ends by the signal with the registers of the crash.
void reraise(int signo, void* context, bool forward) {
  if (!forward) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  if (CrashpadClient::BeforeReraiseHook hook = gBeforeReraise.load(std::memory_order_acquire))
    hook(signo, forward);
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
  // The signal may have been blocked where the crash happened (a fault
  // while blocked is fatal anyway, but a raised one would stay pending).
  if (context) sigdelset(&static_cast<ucontext_t*>(context)->uc_sigmask, signo);
}

bool forwardByOption() {
  if (!gInfo) return true;
  const auto* option = reinterpret_cast<const uint8_t*>(&gInfo->systemCrashForwarding);
  return __atomic_load_n(option, __ATOMIC_ACQUIRE) !=
         static_cast<uint8_t>(CrashpadSystemCrashForwarding::kDisabled);
}

// Async-signal-safe: no allocation, no lock, no stdio.
void crashSignalHandler(int signo, siginfo_t* info, void* context) {
  int savedErrno = errno;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t owner = 0;
  if (!gCrashingThread.compare_exchange_strong(owner, tid)) {
    if (owner == tid) {
      // A crash inside this handler: end at once.
      reraise(signo, context, forwardByOption());
      errno = savedErrno;
      return;
    }
    // Another thread is reporting; the process ends with its signal.
    for (;;) {
      timespec pause{1, 0};
      nanosleep(&pause, nullptr);
    }
  }

  bool forward = forwardByOption();
  if (gHandlerSocket.load(std::memory_order_acquire) >= 0 ||
      gHaveServiceAddress.load(std::memory_order_acquire)) {
    ClientCrashRequest request;
    request.pid = getpid();
    request.tid = tid;
    request.signo = signo;
    request.code = info ? info->si_code : 0;
    request.faultAddress = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    request.signalInfoAddress = reinterpret_cast<uint64_t>(info);
    request.contextAddress = reinterpret_cast<uint64_t>(context);
    request.crashpadInfoAddress = reinterpret_cast<uint64_t>(gInfo);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    request.requestTimeNanos =
        static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    ClientCrashAnswer answer;
    // Only a handled crash (result 0) carries the handler's forwarding
    // decision; any other result (the handler failed, refused, or passed
    // the crash on to the system's next handler) leaves it to this
    // process's own option, as no answer does.
    if (reportCrash(request, &answer) && answer.result == 0) forward = answer.forwardToSystem != 0;
  }
  reraise(signo, context, forward);
  errno = savedErrno;
}

struct AltStack {
  void* base = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (!base) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(base) + pageSize())
      sigaltstack(&disable, nullptr);
    munmap(base, size);
  }
  static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

thread_local AltStack tAltStack;

}  // namespace

CrashpadClient::CrashpadClient() : stopFd_(eventfd(0, EFD_CLOEXEC)) {}

CrashpadClient::~CrashpadClient() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = write(stopFd_.get(), &one, sizeof(one));
    (void)ignored;
    watcher_.join();
  }
}

bool CrashpadClient::useAlternateSignalStack() {
  if (tAltStack.base) return true;
  size_t page = AltStack::pageSize();
  size_t usable = std::max<size_t>(kMinimumAltStackSize, sysconf(_SC_SIGSTKSZ));
  usable = (usable + page - 1) / page * page;
  // A guard page below, so that an overflow of the signal stack itself
  // faults instead of writing over the neighbouring mapping.
  size_t total = usable + page;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  mprotect(base, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = usable;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(base, total);
    return false;
  }
  tAltStack.base = base;
  tAltStack.size = total;
  return true;
}

bool CrashpadClient::installSignalHandlers() {
  static std::atomic<bool> installed{false};
  gInfo = CrashpadInfo::instance()->layout();
  bool stackOk = useAlternateSignalStack();
  if (installed.exchange(true)) return stackOk;
  bool ok = stackOk;
  for (int signo : kCrashSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = crashSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (sigaction(signo, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

void CrashpadClient::setAnswerTimeoutMs(int ms) {
  gAnswerTimeoutMs.store(std::max(ms, 0), std::memory_order_relaxed);
}

void CrashpadClient::setBeforeReraiseHook(BeforeReraiseHook hook) {
  gBeforeReraise.store(hook, std::memory_order_release);
}

bool CrashpadClient::setHandlerSocket(int socket, pid_t handlerPid) {
  if (socket < 0) return false;
  allowTracer(handlerPid);
  // Requests then carry this process's credentials whether or not the
  // handler has asked for them yet.
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  gHaveServiceAddress.store(false, std::memory_order_release);
  socket_.store(socket);
  int previous = gHandlerSocket.exchange(socket, std::memory_order_acq_rel);
  if (previous >= 0 && previous != socket) close(previous);
  bool installed = installSignalHandlers();
  // Last: a caller that sees the new pid finds the new handler in use.
  handlerPid_.store(handlerPid);
  return installed;
}

bool CrashpadClient::setHandlerMachService(const std::string& service) {
  sockaddr_un address;
  pid_t pid = 0;
  int s = MachServiceAddress(service, &address)
              ? ConnectToHandler(address, kHandshakeTimeoutMs, &pid)
              : -1;
  if (s < 0) {
    std::fprintf(stderr, "crash client: no handler at service %s\n", service.c_str());
    return false;
  }
  const bool installed = setHandlerSocket(s, pid);
  gServiceAddress = address;
  gHaveServiceAddress.store(true, std::memory_order_release);
  return installed;
}

bool CrashpadClient::startHandler(const std::string& handler, const std::string& database,
                                  const std::string& metricsDir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool restartable,
                                  bool asynchronousStart,
                                  const std::map<std::string, std::string>& attachments) {
  StartOptions options;
  options.handler = handler;
  options.asynchronous = asynchronousStart;
  if (!database.empty()) options.argv.push_back("--database=" + database);
  if (!metricsDir.empty()) options.argv.push_back("--metrics-dir=" + metricsDir);
  if (!url.empty()) options.argv.push_back("--url=" + url);
  for (const auto& [key, value] : annotations)
    options.argv.push_back("--annotation=" + key + "=" + value);
  for (const auto& [name, path] : attachments)
    options.argv.push_back("--attachment=" + name + "=" + path);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  if (watcher_.joinable()) return false;
  if (!spawnHandler(options)) return false;
  options_ = std::move(options);
  if (restartable) watcher_ = std::thread([this] { watchHandler(); });
  return true;
}

bool CrashpadClient::spawnHandler(const StartOptions& options) {
  int made[2];
  // Both ends carry credentials from the start: the client may crash and
  // send its request before the handler has run its side of the handshake.
  if (!CreateHandshakeSocketPair(made)) return false;
  ZVT::platform::ScopedFd ours(made[0]);
  ZVT::platform::ScopedFd handlers(made[1]);
  std::vector<std::string> args;
  args.push_back(options.handler);
  args.push_back("--handshake-fd=" + std::to_string(handlers.get()));
  args.insert(args.end(), options.argv.begin(), options.argv.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in
  // the child only, so no other program this process starts inherits it.
  posix_spawn_file_actions_adddup2(&actions, handlers.get(), handlers.get());
  pid_t pid = 0;
  int error = posix_spawn(&pid, options.handler.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  handlers.reset();
  if (error != 0) {
    std::fprintf(stderr, "crash client: cannot start %s: %s\n", options.handler.c_str(),
                 std::strerror(error));
    return false;
  }
  if (!options.asynchronous) {
    pid_t readyPid = 0;
    if (!WaitForHandshake(ours.get(), kHandshakeTimeoutMs, &readyPid)) {
      std::fprintf(stderr, "crash client: handler %s did not start\n", options.handler.c_str());
      ours.reset();
      waitpid(pid, nullptr, WNOHANG);
      return false;
    }
    // A handler that runs its server in another process says so here.
    if (readyPid > 0) pid = readyPid;
  }
  return setHandlerSocket(ours.release(), pid);
}

void CrashpadClient::watchHandler() {
  long lastStart = ZVT::platform::rawMonotonicMillis();
  for (;;) {
    int fd = socket_.load();
    pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {fd, 0, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!(fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
    // Reaped while the restart waits out its second; a handler that keeps
    // running after closing its end is left alone.
    pid_t old = handlerPid_.load();
    long restartAt = std::max(lastStart + 1000, ZVT::platform::rawMonotonicMillis() + 50);
    bool reaped = old <= 0;
    for (long now = ZVT::platform::rawMonotonicMillis(); now < restartAt;
         now = ZVT::platform::rawMonotonicMillis()) {
      if (!reaped) reaped = waitpid(old, nullptr, WNOHANG) != 0;
      pollfd stop{stopFd_.get(), POLLIN, 0};
      if (poll(&stop, 1, static_cast<int>(std::min(restartAt - now, 20L))) > 0) return;
    }
    lastStart = ZVT::platform::rawMonotonicMillis();
    if (!spawnHandler(options_)) {
      std::fprintf(stderr, "crash client: cannot restart the handler\n");
    }
  }
}

}  // namespace crashpad
