// The handler's exception server: takes crash requests from clients,
// suspends the crashed process for the delegate, and answers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "crashreport/crash_request.h"
#include "crashreport/process_suspender.h"
#include "platform/fd.h"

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

    // One crash of a client. Runs on the server's worker thread, one crash
    // after another, while every thread in `suspended.threads()` is stopped
    // (its maps and memory hold still until this returns);
    // `suspended.complete()` is false when some thread could not be
    // stopped, and the list is empty when the request names the handler's
    // own process, which cannot be suspended. `peer` may name another
    // process than `request.pid` (the request's is the one suspended). The
    // answer goes back to the client as returned; what this hands to
    // RunAfterClientRelease runs once the client is answered and resumed.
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

  // Serves requests until the handshake peer has closed its end (never, for
  // a listening socket) or stop() is called. The calling thread takes every
  // connection as it comes, with its ready message, and one message from
  // each connection in turn; the crashes go to a worker thread, which
  // serves them one after another in the order they came, so that taking a
  // connection or a request never waits on another client's crash. Requests
  // of a peer of another user are refused: they get an answer with
  // `result` EPERM and the delegate is not called. So is, on either kind of
  // socket, a request naming another process than its sender or one of the
  // sender's descendants.
  //
  // Answers never block: a connection of the named socket whose answer
  // would block (its peer reads none) is dropped; on the handshake
  // connection that answer is discarded, since losing the connection ends
  // the handler. Connections of the named socket that send nothing for the
  // idle bound are closed. A few descriptors are held back from the
  // connections and let go only for the work of a crash (its work after
  // release included); while it is in hand, a connection is taken only
  // when as many stay free. When
  // accept fails with EMFILE or ENFILE the oldest idle connection is
  // closed, and after any failed accept the server waits a moment before
  // it accepts again.
  //
  // Work handed to RunAfterClientRelease while a crash is handled runs on a
  // thread of its own once that client is answered and resumed, one crash's
  // work after another; that of at most kMaxWorkAfterRelease crashes is
  // pending, a later crash's is dropped. Before run() returns, the crash in
  // hand is finished (crashes not begun are left, their connections
  // closed) and every work handed on has run; when stop() ended it, the
  // hook of SetWorkAfterReleaseEndingHook is called first, so that this
  // work ends within kEndingWorkBoundMs.
  // Returns false when the server could not run at all.
  bool run(Delegate* delegate);

  // Makes run() return after the crash in hand. Async-signal-safe, and
  // callable before run().
  void stop();

  // Bound of each suspension's waits.
  void setSuspendTimeoutMs(int ms) { suspendTimeoutMs_ = ms; }

  // How long a connection of the named socket may send nothing before it
  // is closed [kIdleTimeoutMs]. Its client connects again when it crashes.
  static constexpr int kIdleTimeoutMs = 60 * 1000;
  void setIdleTimeoutMs(int ms) { idleTimeoutMs_ = ms; }

  // Crashes whose work after release may wait for its thread.
  static constexpr size_t kMaxWorkAfterRelease = 256;

  // What the work after release is given to end in once stop() has come:
  // the process is being ended (SIGTERM) and has a few seconds in all.
  static constexpr int kEndingWorkBoundMs = 1000;

  // The process-wide server that the SIGTERM handler stops.
  static void setProcessServer(ExceptionHandlerServer* server);
  static ExceptionHandlerServer* processServer();

  // Installs a SIGTERM handler that stops the process-wide server, storing
  // the previous action in `previous`. False when sigaction fails.
  static bool installSigtermHandler(struct sigaction* previous);

 private:
  struct Connection {
    int fd;             // the descriptor served; -1 once closed
    long lastActiveMs;  // accepted, or its last message served
    bool busy = false;  // its crash is with the worker: not read meanwhile
    // Holds `fd` when the connection owns it (one accepted on the named
    // socket); empty for the server's own socket, which socket_ keeps.
    ZVT::platform::ScopedFd owned;

    // Closes what the connection owns and marks it gone.
    void close() {
      owned.reset();
      fd = -1;
    }
  };
  // A crash request that passed the checks, for the worker.
  struct Crash {
    int fd = -1;
    ClientCrashRequest request;
    PeerCredentials peer;
  };
  // A crash the worker is done with: whether its connection stays.
  struct Done {
    int fd;
    bool keep;
  };

  // While it lives, RunAfterClientRelease on this thread adds to `work`.
  class ScopedWorkAfterRelease {
   public:
    explicit ScopedWorkAfterRelease(std::vector<std::function<void()>>* work);
    ~ScopedWorkAfterRelease();
    ScopedWorkAfterRelease(const ScopedWorkAfterRelease&) = delete;
    ScopedWorkAfterRelease& operator=(const ScopedWorkAfterRelease&) = delete;

   private:
    std::vector<std::function<void()>>* previous_;
  };

  // Lets a few lines of one kind through in each window of time and says,
  // in one line, how many it held back.
  class LogLimiter {
   public:
    explicit LogLimiter(const char* what) : what_(what) {}
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // True when a line may be written now; otherwise it is counted.
    bool allow(long nowMs);
    // Writes the count of the lines held back once their window has ended,
    // or at once with `force`.
    void flush(long nowMs, bool force);
    // When flush() has something to write; -1 when nothing is held back.
    long dueMs() const { return held_ ? windowEndMs_ : -1; }

   private:
    const char* what_;
    long windowEndMs_ = 0;
    int logged_ = 0;
    long held_ = 0;
  };

  // Reads one message of `connection` and answers it, or, for a crash
  // request that passes the checks, fills `crash` and sets `queued` (the
  // answer is the worker's). False when the connection is to be dropped.
  bool serveOne(int connection, Crash* crash, bool* queued);
  // Gives a crash to the worker.
  void handOn(const Crash& crash);
  // The worker: suspends each crashed client, has the delegate handle it,
  // answers and resumes it.
  void serveCrashes(Delegate* delegate);
  // One crash; false when its connection is to be dropped.
  bool serveCrash(const Crash& crash, Delegate* delegate);
  // The thread of the work after release.
  void runWorkAfterRelease();
  // Ends the worker after the crash in hand, then the thread of the work
  // after release once every work has run.
  void endThreads(std::thread* worker, std::thread* afterRelease);
  // The crashes the worker is done with, back to their connections; false
  // when the handshake connection went with one.
  bool takeDone(std::vector<Connection>* connections);
  // Sends `answer` without blocking; false when the connection is to be
  // dropped for it.
  bool answer(int connection, const ClientCrashAnswer& answer);
  // Takes the connections waiting on the listening socket; see run().
  void acceptSome(std::vector<Connection>* connections, long nowMs, long* acceptResumesMs);
  // False when a connection more would leave fewer descriptors free than
  // the reserve while a crash's work is in hand, or than the few kept for
  // the process's background work while the reserve is held.
  bool roomForConnection(const std::vector<Connection>& connections) const;
  // True while a crash is with the worker or a crash's work after release
  // is pending: the reserve is let go meanwhile.
  bool crashWorkInHand(const std::vector<Connection>& connections) const;
  // Holds descriptors back for the work of a crash, so that connections
  // cannot take them all; releases them.
  // Holds the reserve back again, short of it rather than taking the
  // descriptors kept for the background work.
  void holdReserve(const std::vector<Connection>& connections);
  void releaseReserve();
  // Closes the oldest idle connections while the reserve is short and no
  // crash is in hand.
  void refillReserve(std::vector<Connection>* connections);
  // Descriptors free beyond those kept for the background work; INT32_MAX
  // when the limit is far away or cannot be told.
  long freeDescriptorsBeyondTheBackground(const std::vector<Connection>& connections) const;
  // Closes the connection idle the longest that has no message waiting;
  // false when there is none.
  bool closeOldestIdle(std::vector<Connection>* connections);

  ZVT::platform::ScopedFd socket_;
  bool launchd_;
  ZVT::platform::ScopedFd stopFd_;
  // Written by the worker when it is done with a crash.
  ZVT::platform::ScopedFd doneFd_;
  int suspendTimeoutMs_ = 2000;
  int idleTimeoutMs_ = kIdleTimeoutMs;
  // The ids that the kernel reports for a sender it has no credentials of.
  uid_t overflowUid_;
  gid_t overflowGid_;
  std::vector<ZVT::platform::ScopedFd> reserve_;
  LogLimiter malformedLog_{"malformed requests"};
  LogLimiter acceptLog_{"failed accepts"};

  // Shared with the worker and the thread of the work after release.
  std::mutex mutex_;
  std::condition_variable crashesChanged_;
  std::condition_variable workAfterReleaseChanged_;
  std::deque<Crash> crashes_;
  std::vector<Done> done_;
  std::deque<std::function<void()>> workAfterRelease_;
  long droppedWork_ = 0;
  // Crashes' work handed on and not done yet.
  std::atomic<size_t> workAfterReleasePending_{0};
  bool ending_ = false;
  bool afterEnding_ = false;
};

// Called on the thread of a server's run() once stop() has ended it, before
// it waits for the crash in hand and the work after release, with the time
// that work is given (ExceptionHandlerServer::kEndingWorkBoundMs). A
// program whose work after release waits on the network cuts those waits
// there, so that a host that never answers cannot hold its end.
using WorkAfterReleaseEndingHook = void (*)(int boundMs);
void SetWorkAfterReleaseEndingHook(WorkAfterReleaseEndingHook hook);

// Work of the crash that the exception server's delegate is handling on
// this thread, to run once that client is answered and resumed, on the
// server's thread for it (see ExceptionHandlerServer::run()). Called on any
// other thread it runs `work` at once.
void RunAfterClientRelease(std::function<void()> work);

// True on the thread of a delegate handling a crash, where
// RunAfterClientRelease defers its work.
bool WorkAfterClientReleaseAccepted();

}  // namespace crashpad
