#include "crashreport/process_suspender.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/process/process_info.h"

namespace crashpad {

ProcessSuspender::ProcessSuspender(pid_t pid, int timeoutMs) : pid_(pid) {
  long deadline = ZVT::platform::rawMonotonicMillis() + timeoutMs;
  bool allStopped = true;
  for (;;) {
    bool foundNew = false;
    for (pid_t tid : ZVT::platform::listProcessThreads(pid)) {
      bool known = std::any_of(tracees_.begin(), tracees_.end(),
                               [tid](const Tracee& t) { return t.tid == tid; }) ||
                   std::find(leftRunning_.begin(), leftRunning_.end(), tid) != leftRunning_.end();
      if (known) continue;
      foundNew = true;
      if (!seizeAndStop(tid, deadline)) {
        allStopped = false;
        leftRunning_.push_back(tid);
      }
    }
    if (!foundNew) break;
    if (ZVT::platform::rawMonotonicMillis() >= deadline) {
      allStopped = false;
      break;
    }
  }
  for (const Tracee& t : tracees_)
    if (t.stopped) stopped_.push_back(t.tid);
  complete_ = allStopped && !stopped_.empty();
}

// Returns false when the thread still lives but could not be stopped; a
// thread that is gone is dropped and counts as success.
bool ProcessSuspender::seizeAndStop(pid_t tid, long deadlineMs) {
  while (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    int error = errno;
    if (error == ESRCH) return true;
    // A thread on its way out refuses with EPERM; it is skipped once gone.
    char state = threadState(pid_, tid);
    if (state == 0 || state == 'Z' || state == 'X') return true;
    // Refused for the first thread while alive: this process may not trace
    // the client at all, and retrying cannot change that; nor can it while
    // another tracer holds the thread.
    const pid_t tracer = error == EPERM ? tracerOf(pid_, tid) : 0;
    if (tid == pid_ || error != EPERM || tracer != 0 ||
        ZVT::platform::rawMonotonicMillis() >= deadlineMs) {
      if (!seizeError_) {
        seizeError_ = error;
        refusedThread_ = tid;
        refusedTracer_ = tracer;
      }
      return false;
    }
    timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
  }
  tracees_.push_back({tid, 0, false});
  Tracee& tracee = tracees_.back();
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 && errno == ESRCH) {
    tracees_.pop_back();
    return true;
  }
  for (;;) {
    int status = 0;
    pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
    if (got == tid) {
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        tracees_.pop_back();
        return true;
      }
      if (WIFSTOPPED(status)) {
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        // A signal-delivery stop also holds the thread; the signal is
        // handed back at detach so that nothing the process was sent is lost.
        if (event == 0) tracee.pendingSignal = sig;
        tracee.stopped = true;
        return true;
      }
    } else if (got < 0 && errno == ECHILD) {
      tracees_.pop_back();
      return true;
    }
    if (ZVT::platform::rawMonotonicMillis() >= deadlineMs) return false;
    timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
  }
}

char ProcessSuspender::threadState(pid_t pid, pid_t tid) {
  char path[96];
  std::snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", static_cast<int>(pid),
                static_cast<int>(tid));
  FILE* file = std::fopen(path, "re");
  if (!file) return 0;
  char text[512];
  size_t n = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // The name in parentheses may itself hold ") "; the state follows the last.
  const char* close = std::strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

pid_t ProcessSuspender::tracerOf(pid_t pid, pid_t tid) {
  char path[96];
  std::snprintf(path, sizeof(path), "/proc/%d/task/%d/status", static_cast<int>(pid),
                static_cast<int>(tid));
  FILE* file = std::fopen(path, "re");
  if (!file) return 0;
  // The field sits in the first lines of the file.
  char text[4096];
  size_t n = std::fread(text, 1, sizeof(text), file);
  std::fclose(file);
  return static_cast<pid_t>(ZVT::platform::parseTracerPid(text, n));
}

std::string ProcessSuspender::shortfall() const {
  if (complete_) return {};
  std::string text = std::to_string(stopped_.size()) + " of " +
                     std::to_string(stopped_.size() + leftRunning_.size()) + ": ";
  if (leftRunning_.empty()) return text + "no thread to stop";
  if (seizeError_ == 0) return text + std::to_string(leftRunning_.size()) + " did not stop in time";
  text += "thread " + std::to_string(refusedThread_);
  if (refusedTracer_ != 0)
    text += " is traced by pid " + std::to_string(refusedTracer_);
  else
    text += " could not be traced";
  return text + " (ptrace: " + std::strerror(seizeError_) + ")";
}

ProcessSuspender::~ProcessSuspender() {
  // The thread that crashed re-raises its signal as soon as it runs again,
  // and that ends every thread of the process: one still traced here then
  // stays a zombie, and its parent cannot reap the process, until this
  // process waits for it. So that thread goes last, and a thread that can
  // no longer be detached is reaped instead, under one bound for all.
  const long deadline = ZVT::platform::rawMonotonicMillis() + kReleaseTimeoutMs;
  std::vector<pid_t> dying;
  for (const Tracee& t : tracees_)
    if (t.tid != releaseLast_ && !detach(t, deadline)) dying.push_back(t.tid);
  for (const Tracee& t : tracees_)
    if (t.tid == releaseLast_ && !detach(t, deadline)) dying.push_back(t.tid);
  // The first thread's exit is reported only once every other thread is
  // gone: it is waited for last.
  std::stable_partition(dying.begin(), dying.end(), [this](pid_t tid) { return tid != pid_; });
  for (pid_t tid : dying) reap(tid, deadline);
}

namespace {

void pauseBriefly() {
  timespec pause{0, 200000};
  nanosleep(&pause, nullptr);
}

}  // namespace

bool ProcessSuspender::detach(const Tracee& t, long deadlineMs) {
  // Detach works only on a stopped tracee; one that never stopped is
  // interrupted and waited for first, or it would stay traced by us.
  int signal = t.pendingSignal;
  if (!t.stopped) {
    ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr);
    const long stopBy = std::min(deadlineMs, ZVT::platform::rawMonotonicMillis() + 100);
    int status = 0;
    for (;;) {
      const pid_t got = waitpid(t.tid, &status, __WALL | WNOHANG);
      if (got == t.tid && (WIFEXITED(status) || WIFSIGNALED(status))) return true;
      if (got < 0) return true;
      if (got != 0 || ZVT::platform::rawMonotonicMillis() >= stopBy) break;
      pauseBriefly();
    }
    // Stopped late for a signal on its way: it is handed back at detach.
    if (WIFSTOPPED(status) && (status >> 16) == 0) signal = WSTOPSIG(status);
  }
  // Fails when the thread is no longer in a stop: killed meanwhile (another
  // thread's crash ended the process, or it was sent SIGKILL).
  return ptrace(PTRACE_DETACH, t.tid, nullptr,
                reinterpret_cast<void*>(static_cast<long>(signal))) == 0;
}

void ProcessSuspender::reap(pid_t tid, long deadlineMs) {
  // Its exit comes to us as its tracer, and until we take it the process
  // stays a zombie.
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
    // Gone: reaped now, or not ours to wait for any more.
    if (got < 0 || (got == tid && (WIFEXITED(status) || WIFSIGNALED(status)))) return;
    // Stopped again on its way (a signal reported to its tracer): let go,
    // with that signal.
    const long signal =
        got == tid && WIFSTOPPED(status) && (status >> 16) == 0 ? WSTOPSIG(status) : 0;
    if (got == tid && ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(signal)) == 0)
      return;
    if (ZVT::platform::rawMonotonicMillis() >= deadlineMs) return;
    pauseBriefly();
  }
}

}  // namespace crashpad
