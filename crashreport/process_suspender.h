// Stops every thread of another process with ptrace, for as long as the
// object lives, so that its memory, registers and maps can be read without
// them changing underneath.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace crashpad {

// The report annotation of a process that was not wholly stopped while its
// report was read ("S of T: why"): its threads went on running, so only
// what could be read without stopping them is in the report.
inline constexpr char kThreadsSuspendedAnnotation[] = "threads-suspended";

class ProcessSuspender {
 public:
  // Seizes (PTRACE_SEIZE) and interrupts (PTRACE_INTERRUPT) every thread of
  // `pid`, listing /proc/PID/task again until a pass finds no new thread, so
  // that threads started meanwhile are caught too. Each wait for a stop is
  // bounded by one overall deadline of `timeoutMs`. Threads that exit
  // meanwhile are skipped. A thread that another tracer holds (a debugger,
  // strace) cannot be seized and is left running at once: no wait can
  // change that. Must be used from one thread only: ptrace ties
  // the tracees to the thread that seized them.
  explicit ProcessSuspender(pid_t pid, int timeoutMs = 2000);

  // Resumes and detaches every seized thread, handing back any signal that
  // arrived while it was stopped; the one releaseLast() names goes after
  // all others. A thread that dies before it can be detached is reaped, so
  // that no thread of the process stays traced by this one. Bounded by
  // kReleaseTimeoutMs in all.
  ~ProcessSuspender();

  // The thread to resume only once every other one is detached: the
  // crashing thread, whose re-raised signal ends the whole process.
  void releaseLast(pid_t tid) { releaseLast_ = tid; }

  static constexpr long kReleaseTimeoutMs = 2000;

  ProcessSuspender(const ProcessSuspender&) = delete;
  ProcessSuspender& operator=(const ProcessSuspender&) = delete;

  // True when at least one thread is stopped and none that still lives was
  // left running (seize refused, or no stop before the deadline).
  bool complete() const { return complete_; }

  // The stopped threads, in the order they were seized (the process's first
  // thread first when it still lives).
  const std::vector<pid_t>& threads() const { return stopped_; }

  pid_t pid() const { return pid_; }

  // The scheduler state letter of a thread (/proc/PID/task/TID/stat): 't'
  // while it is stopped by a tracer; 0 when the thread is gone.
  static char threadState(pid_t pid, pid_t tid);

  // The error number of the first refused seize (EPERM when this process
  // may not trace `pid`), 0 when none was refused.
  int seizeError() const { return seizeError_; }

  // The tracer that held the first refused thread, 0 when none did.
  pid_t refusedTracer() const { return refusedTracer_; }

  // Empty when complete(); else how many threads of how many living ones
  // were stopped and why not the others, as "S of T: why", for the log and
  // the kThreadsSuspendedAnnotation of the report.
  std::string shortfall() const;

  // The process that traces the thread, from /proc/PID/task/TID/status; 0
  // when none does or the thread is gone.
  static pid_t tracerOf(pid_t pid, pid_t tid);

 private:
  struct Tracee {
    pid_t tid;
    int pendingSignal;  // handed back at detach
    bool stopped;
  };

  bool seizeAndStop(pid_t tid, long deadlineMs);
  // Detaches `t`; false when it is dying and must be reaped instead.
  bool detach(const Tracee& t, long deadlineMs);
  // Waits for the exit of a dying tracee, bounded.
  void reap(pid_t tid, long deadlineMs);

  pid_t pid_;
  bool complete_ = false;
  int seizeError_ = 0;
  pid_t refusedThread_ = 0;  // of the first refused seize
  pid_t refusedTracer_ = 0;
  // Threads left running (refused, or not stopped in time): never tried
  // again, a refusal would only repeat.
  std::vector<pid_t> leftRunning_;
  std::vector<Tracee> tracees_;
  std::vector<pid_t> stopped_;
  pid_t releaseLast_ = -1;
};

}  // namespace crashpad
