// Helpers of the client and exception-server tests: starting crashme and
// its handler as real processes, and watching how they end.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace crashpad::test {

inline std::string crashmePath() { return std::string(ZVT_BINARY_DIR) + "/tools/crashme/crashme"; }
inline std::string crashmeHandlerPath() {
  return std::string(ZVT_BINARY_DIR) + "/tools/crashme/crashme_handler";
}

inline long monotonicMs() { return ZVT::platform::rawMonotonicMillis(); }

using ZVT::test::TempFolder;

struct ChildOptions {
  std::vector<std::string> args;       // after the program
  std::vector<int> keepFds;            // inherited as they are
  rlim_t coreLimit = 1;                // soft RLIMIT_CORE: below a page, so nothing is dumped
  uid_t uid = static_cast<uid_t>(-1);  // setuid() to it when set
  std::vector<std::string> env;        // added to the environment, replacing those names
  rlim_t fileLimit = 0;                // soft RLIMIT_NOFILE when not 0
  int stderrFd = -1;                   // the child's standard error when set
};

// Starts `program`. The core limit is set in the child and the sanitizer
// is told to keep it, so a test can tell "forward" (the limit stays) from
// "do not forward" (0).
inline pid_t startChild(const std::string& program, const ChildOptions& options) {
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A variable the options name replaces this process's own: the first of
  // two with one name is the one a program reads.
  const auto replaced = [&options](const char* entry) {
    if (std::strncmp(entry, "ASAN_OPTIONS=", 13) == 0) return true;
    const char* equals = std::strchr(entry, '=');
    const size_t length = equals == nullptr ? std::strlen(entry) : equals - entry + 1;
    for (const std::string& given : options.env)
      if (given.compare(0, length, entry, length) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.push_back(*e);
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "disable_coredump=0:allow_user_segv_handler=1");
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here: the test process has threads.
  for (int fd : options.keepFds) {
    int flags = fcntl(fd, F_GETFD);
    fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  rlimit core{options.coreLimit, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &core);
  if (options.fileLimit != 0) {
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = options.fileLimit;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
  }
  if (options.stderrFd >= 0) dup2(options.stderrFd, STDERR_FILENO);
  if (options.uid != static_cast<uid_t>(-1)) {
    if (setgid(options.uid) != 0 || setuid(options.uid) != 0) _exit(126);
  }
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Waits at most `timeoutMs` for the child; its wait status, or -1 (the
// child is then killed and reaped).
inline int waitChild(pid_t pid, int timeoutMs) {
  return ZVT::platform::testing::waitChild(pid, timeoutMs);
}

// Everything readable on `fd` until its writers are gone or `timeoutMs`.
inline std::string readAll(int fd, int timeoutMs) {
  return ZVT::platform::testing::readUntilClosed(fd, timeoutMs);
}

inline std::string readFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Polls `done` every few milliseconds for at most `timeoutMs`; its last
// answer.
template <typename Predicate>
inline bool waitUntil(Predicate done, int timeoutMs) {
  for (long deadline = monotonicMs() + timeoutMs; !done();) {
    if (monotonicMs() > deadline) return done();
    usleep(5000);
  }
  return true;
}

// The CPU time (user and system, in clock ticks) in a /proc/PID/stat or
// /proc/PID/task/TID/stat text; -1 when it holds none.
inline long cpuTicksOfStat(const std::string& text) {
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command name: state, then fields 4 to 13, then utime and stime.
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &utime, &stime) != 2)
    return -1;
  return static_cast<long>(utime + stime);
}

// The CPU time that a process has used so far; -1 when it is gone.
inline long cpuTicks(pid_t pid) {
  return cpuTicksOfStat(readFile("/proc/" + std::to_string(pid) + "/stat"));
}

// How many sockets process `pid` has open.
inline size_t openSockets(pid_t pid) {
  size_t n = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[64];
      const ssize_t length = readlink((folder + entry->d_name).c_str(), target, sizeof(target) - 1);
      n += length > 7 && std::strncmp(target, "socket:", 7) == 0;
    }
    closedir(dir);
  }
  return n;
}

inline size_t countLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace crashpad::test
