// The handler's exception server: takes crash requests from clients,
// suspends the crashed process for the delegate, and answers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>

#include "crashreport/crash_request.h"
#include "crashreport/process_suspender.h"

namespace crashpad {

// Who sent a request, as the kernel tells it (SCM_CREDENTIALS at the time of
// sending; SO_PEERCRED where a message carries none).
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// The parent of `pid` from /proc/PID/stat; -1 when it cannot be read.
pid_t ParentProcessID(pid_t pid);

// True when `pid` is `ancestor` or descends from it, walking the parents
// through /proc.
bool IsSelfOrDescendant(pid_t pid, pid_t ancestor);

class ExceptionHandlerServer {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // One crash of a client. Runs on the server's thread while every thread
    // in `suspended.threads()` is stopped (its maps and memory hold still
    // until this returns); `suspended.complete()` is false when some thread
    // could not be stopped, and the list is empty when the request names
    // the handler's own process, which cannot be suspended. `peer` may name
    // another process than `request.pid` (the request's is the one
    // suspended). The answer goes back to the client as returned.
    virtual ClientCrashAnswer HandleException(const ClientCrashRequest& request,
                                              const PeerCredentials& peer,
                                              const ProcessSuspender& suspended) = 0;
  };

  // Serves `socket`, which it owns from here on: a connected socket from
  // RunHandshakeServer, or (`launchd` true) a listening socket from
  // BootstrapCheckIn, whose connections it accepts.
  ExceptionHandlerServer(int socket, bool launchd);
  ~ExceptionHandlerServer();

  ExceptionHandlerServer(const ExceptionHandlerServer&) = delete;
  ExceptionHandlerServer& operator=(const ExceptionHandlerServer&) = delete;

  // Serves requests one at a time until the handshake peer has closed its
  // end (never, for a listening socket) or stop() is called. Requests of a
  // peer of another user are refused: they get an answer with `result`
  // EPERM and the delegate is not called. So is a request naming another
  // process than its sender's, unless the sender is the connection's
  // registered client (its peer as SO_PEERCRED tells: the maker of the
  // handshake socketpair, or the process that connected to the named
  // socket) or one of its descendants. Returns false when the server could
  // not run at all.
  bool run(Delegate* delegate);

  // Makes run() return after the request in hand. Async-signal-safe, and
  // callable before run().
  void stop();

  // Bound of each suspension's waits.
  void setSuspendTimeoutMs(int ms) { suspendTimeoutMs_ = ms; }

  // The process-wide server that the SIGTERM handler stops.
  static void setProcessServer(ExceptionHandlerServer* server);
  static ExceptionHandlerServer* processServer();

  // Installs a SIGTERM handler that stops the process-wide server, storing
  // the previous action in `previous`. False when sigaction fails.
  static bool installSigtermHandler(struct sigaction* previous);

 private:
  // False when the connection is to be dropped.
  bool serveOne(int connection, Delegate* delegate);

  int socket_;
  bool launchd_;
  int stopFd_;
  int suspendTimeoutMs_ = 2000;
};

}  // namespace crashpad
