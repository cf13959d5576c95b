// Process helpers of the benchmarks that run real programs: the bench's own
// path, temporary folders, spawning with inherited descriptors, waiting,
// the process's own page-fault count.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace zvt_bench {

// Minor page faults the process has taken so far (pages the kernel had to
// hand it fresh, or map back in).
inline long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The N of a "Name:   N kB" line, -1 when `line` is not of `name`.
inline long kibOf(const char* line, const char* name) {
  const size_t n = std::strlen(name);
  if (std::strncmp(line, name, n) != 0 || line[n] != ':') return -1;
  return std::atol(line + n + 1);
}

// The first "Name:   N kB" line of /proc/PID/FILE; -1 when there is none.
inline long procKiB(pid_t pid, const char* file, const char* name) {
  FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
  if (in == nullptr) return -1;
  char line[512];
  long kib = -1;
  while (kib < 0 && std::fgets(line, sizeof(line), in)) kib = kibOf(line, name);
  std::fclose(in);
  return kib;
}

// The target of the link `link`; empty when it is none.
inline std::string readLink(const std::string& link) {
  char path[4096];
  const ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

inline std::string selfPath() {
  std::string path = readLink("/proc/self/exe");
  if (path.empty()) std::abort();
  return path;
}

// A program of the build tree, `relative` to its top (the bench programs
// live in its bench/ folder).
inline std::string buildPath(const std::string& relative) {
  std::string self = selfPath();
  return self.substr(0, self.rfind('/')) + "/../" + relative;
}

// A fresh folder under $TMPDIR (or /tmp) named after `prefix`.
inline std::string makeTempFolder(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A fresh folder in memory (/dev/shm) when there is one: both sides make
// the same system calls, and the disk's write-back, which lands on
// whichever side happens to run when it starts, would only blur the ratio.
inline std::string memoryFolder(const char* prefix) {
  std::string pattern = std::string("/dev/shm/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) return pattern;
  return makeTempFolder(prefix);
}

// Removes `path` and everything in it; links are removed, never followed.
inline void removeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) std::fprintf(stderr, "could not remove %s: %s\n", path.c_str(), ec.message().c_str());
}

// Starts `args` with the descriptors `keep` inherited and `extraEnv` added
// to the environment; its standard output goes to `output` (created 0600),
// its standard error to /dev/null. The child's pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<int>& keep = {},
                   const std::vector<std::string>& extraEnv = {},
                   const std::string& output = "/dev/null") {
  for (int fd : keep) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(extraEnv);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : keep) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return pid;
}

// The wait status of `pid`.
inline int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Seconds from starting `args` to its successful exit; negative when it
// cannot be started or fails. For reference programs timed from outside.
inline double timeRun(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(args);
  if (pid < 0) return -1;
  const int status = waitFor(pid);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// The wait status of `pid` if it ends within `timeoutMs`; otherwise it is
// killed, reaped, and the result is -1. The end is seen through a process
// descriptor, so the time after the wait is its end's, not a polling step's.
inline int waitForWithin(pid_t pid, int timeoutMs) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    while ((ready = poll(&ended, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    if (ready == 1) return waitFor(pid);
  } else {
    // Without process descriptors: look every millisecond.
    for (int waited = 0; waited < timeoutMs; ++waited) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      usleep(1000);
    }
  }
  kill(pid, SIGKILL);
  waitFor(pid);
  return -1;
}

}  // namespace zvt_bench
