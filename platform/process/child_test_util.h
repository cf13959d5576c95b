// Test support: child processes. A program started from an argument vector
// or a function run in a forked copy of the test, waited for within a bound,
// and how it ended read from its wait status; the test's environment as a
// list, the resource limits a test lowers for a while, and the clock that
// process CPU times count in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ZVT::platform::testing {

// This process's environment, "NAME=VALUE" each.
inline std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

struct ChildOptions {
  std::vector<std::string> env;  // the child's whole environment; empty: this process's
  std::vector<int> keepFds;      // inherited as they are, close-on-exec or not
  int stdinFd = -1;              // the child's standard input when set
  int stdoutFd = -1;             // the child's standard output when set
  int stderrFd = -1;             // the child's standard error when set
  bool killWithParent = false;   // SIGKILL when the thread that started it ends
};

namespace detail {

// `program` itself when it names a path, else the first executable of that
// name on PATH (found before the fork, so that the child only execs).
inline std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

inline std::vector<char*> pointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace detail

// Starts argv[0] (found on PATH when it holds no slash) with `argv`. Its
// id, or -1. Between fork and exec the child makes only async-signal-safe
// calls, so a test with threads may start children; one whose program
// cannot be run ends with exit code 127.
inline int startProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  if (argv.empty()) return -1;
  const std::string program = detail::findProgram(argv[0]);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = options.env.empty() ? currentEnvironment() : options.env;
  std::vector<char*> argp = detail::pointersOf(args);
  std::vector<char*> envp = detail::pointersOf(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A parent that ended before the request was made sends no signal: the
  // child then ends by itself, as it would have been ended.
  if (options.killWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
    ::_exit(125);
  for (int fd : options.keepFds) ::fcntl(fd, F_SETFD, 0);
  if (options.stdinFd >= 0) ::dup2(options.stdinFd, STDIN_FILENO);
  if (options.stdoutFd >= 0) ::dup2(options.stdoutFd, STDOUT_FILENO);
  if (options.stderrFd >= 0) ::dup2(options.stderrFd, STDERR_FILENO);
  ::execve(program.c_str(), argp.data(), envp.data());
  ::_exit(127);
}

// Runs `body` in a forked copy of this process, which then ends with
// body's result as its exit code, running no destructors or exit handlers
// of the copy. With threads in the test only what is safe after fork may
// run in `body`. The child's id, or -1.
inline int forkChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::_exit(body());
}

// In a forked child with threads in the test, where only what is safe
// after fork may run: starts the program `argv[0]` (a whole path), with
// `argv` made before the fork, as a child of this one. Its id, or -1.
inline int execChild(char* const argv[]) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::execv(argv[0], argv);
  ::_exit(127);
}

// In a forked child: points standard output and error at the existing file
// `outputPath` and starts a new session, which has no controlling
// terminal. False when either step failed.
inline bool detachFromTerminalInto(const std::string& outputPath) {
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) return false;
  ::close(out);
  return ::setsid() >= 0;
}

// Freezes a process where it is (SIGSTOP), any process of this user, not
// only a child: true once the kernel shows it stopped ("T" in
// /proc/PID/stat), false when it could not be signalled or did not stop
// within `timeoutMs`.
inline bool stopProcess(int pid, int timeoutMs = 10000) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    char text[512] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // The state follows the command name's closing parenthesis.
    const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
    if (close != nullptr && close[1] == ' ' && close[2] == 'T') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
// Lets a stopped process go on (SIGCONT).
inline bool continueProcess(int pid) { return pid > 0 && ::kill(pid, SIGCONT) == 0; }

// The process's id, for names that must differ between test processes.
inline long processId() { return static_cast<long>(::getpid()); }

// Waits for the child to end; its wait status, or -1 when it is no child of
// this process. With `timeoutMs` (0 or more) a child still running after
// that long is killed (SIGKILL), reaped, and -1 is returned.
inline int waitChild(int pid, int timeoutMs = -1) {
  int status = 0;
  if (timeoutMs < 0) {
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, 0);
      if (got == pid) return status;
      if (got < 0 && errno != EINTR) return -1;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reaps the child when it has ended, storing its wait status, without
// waiting: `pid` then, 0 while it runs, -1 when it is no child of this
// process.
inline int reapIfEnded(int pid, int* status) { return ::waitpid(pid, status, WNOHANG); }

// How a wait status says the child ended: by exit (with its code), or by a
// signal. A status of -1 (no status) is neither.
inline bool exitedNormally(int status) { return status != -1 && WIFEXITED(status); }
inline int exitCodeOf(int status) { return exitedNormally(status) ? WEXITSTATUS(status) : -1; }
inline bool killedBySignal(int status) { return status != -1 && WIFSIGNALED(status); }
inline int signalOf(int status) { return killedBySignal(status) ? WTERMSIG(status) : 0; }

// The unit of process CPU times in /proc/PID/stat: ticks per second.
inline long clockTicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

// Lowers this process's soft file-size limit (RLIMIT_FSIZE) to `bytes` for
// the object's life. `ok()` says whether the limit was set.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    const rlimit lowered{static_cast<rlim_t>(bytes), saved_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~ScopedFileSizeLimit() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &saved_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace ZVT::platform::testing
