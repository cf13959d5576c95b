// The crash-report client, linked by an application: starts (or connects
// to) the handler, and reports the application's crashes to it from its
// signal handlers.
//
// Crash handling is process-wide: the signal handlers, the connection to
// the handler and the crash-report info record (CrashpadInfo) are one per
// process, whichever client object set them up; the handlers and the
// connection stay in place for the rest of the process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace crashpad {

// The signals a client reports as crashes.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

class CrashpadClient {
 public:
  CrashpadClient();
  // Stops restarting the handler; the connection and handlers stay.
  ~CrashpadClient();

  CrashpadClient(const CrashpadClient&) = delete;
  CrashpadClient& operator=(const CrashpadClient&) = delete;

  // Starts `handler` with one end of a socketpair as --handshake-fd, then
  // --database, --metrics-dir and --url (each only when not empty), one
  // --annotation=KEY=VALUE per annotation, one --attachment=NAME=PATH per attachment
  // and `arguments`; lets it trace this process and installs the signal
  // handlers. Unless `asynchronousStart`, waits (bounded) for the handler's
  // ready message and fails when it does not come. With `restartable`, a
  // handler that ends is started again (at most once a second) for as long
  // as this object lives.
  bool startHandler(const std::string& handler, const std::string& database,
                    const std::string& metricsDir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronousStart,
                    const std::map<std::string, std::string>& attachments = {});

  // Uses an already connected handler socket (SOCK_SEQPACKET), which it
  // owns from here on and sets to attach this process's credentials to
  // every request; `handlerPid` (0 when unknown) may trace this process.
  bool setHandlerSocket(int socket, pid_t handlerPid);

  // Connects to the named socket of a --mach-service handler and holds the
  // connection. The handler closes connections that stay idle (and the
  // oldest ones when it runs out of descriptors); a crash after that is
  // sent on a new connection to the same socket, made from the signal
  // handler and bounded like the wait for the answer.
  bool setHandlerMachService(const std::string& service);

  // The pid of the handler in use, 0 when none.
  pid_t handlerPid() const { return handlerPid_.load(); }

  // Installs the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
  // SIGTRAP and SIGSYS, and an alternate signal stack for the calling
  // thread. Called by the functions above; idempotent.
  static bool installSignalHandlers();

  // Gives the calling thread an alternate signal stack, so that its stack
  // overflows are reported too; freed when the thread ends. Threads other
  // than the one that installed the handlers call it themselves.
  static bool useAlternateSignalStack();

  // How long a crashing thread waits for the handler's answer [30,000 ms];
  // a new connection to a named socket made at the crash is bounded alike.
  static void setAnswerTimeoutMs(int ms);

  // Called from the signal handler just before the signal is raised again,
  // after the core limit was set; it must be async-signal-safe. `forward`
  // tells whether the crash goes on to the system. For tests and demos.
  using BeforeReraiseHook = void (*)(int signo, bool forward);
  static void setBeforeReraiseHook(BeforeReraiseHook hook);

 private:
  struct StartOptions {
    std::string handler;
    std::vector<std::string> argv;  // without the handshake descriptor
    bool asynchronous = false;
  };

  bool spawnHandler(const StartOptions& options);
  void watchHandler();

  StartOptions options_;
  std::atomic<pid_t> handlerPid_{0};
  std::atomic<int> socket_{-1};
  ZVT::platform::ScopedFd stopFd_;
  std::thread watcher_;
};

}  // namespace crashpad
