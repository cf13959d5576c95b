#include "platform/process/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd.h"
#include "platform/process/pidfd.h"

extern char** environ;

namespace ZVT::platform {

namespace {

constexpr int kInheritedFd = 3;

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `extra` laid over it.
bool childEnvironment(const std::vector<std::string>& extra, std::vector<std::string>* out,
                      std::string* error) {
  for (const std::string& entry : extra) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
      if (error) *error = "not a NAME=value environment entry: \"" + entry + "\"";
      return false;
    }
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = nameOf(*e);
    bool replaced = false;
    for (const std::string& entry : extra) replaced |= nameOf(entry) == name;
    if (!replaced) out->emplace_back(*e);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    bool laterSameName = false;
    for (size_t j = i + 1; j < extra.size(); ++j)
      laterSameName |= nameOf(extra[j]) == nameOf(extra[i]);
    if (!laterSameName) out->push_back(extra[i]);
  }
  return true;
}

std::vector<char*> pointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Frees the spawn objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

// `outputFd`, when >= 0, becomes the child's standard output.
int prepare(const SpawnOptions& options, int outputFd, SpawnSetup* setup) {
  int rc = posix_spawn_file_actions_init(&setup->actions);
  if (rc != 0) return rc;
  setup->haveActions = true;
  rc = posix_spawnattr_init(&setup->attributes);
  if (rc != 0) return rc;
  setup->haveAttributes = true;

  posix_spawn_file_actions_t* actions = &setup->actions;
  // The descriptor goes to 3 before the standard streams are replaced, in
  // case it is one of them. dup2 onto itself clears close-on-exec.
  if (options.inheritFd >= 0 &&
      (rc = posix_spawn_file_actions_adddup2(actions, options.inheritFd, kInheritedFd)) != 0)
    return rc;
  if (options.nullStdio) {
    for (int fd : {0, 1, 2}) {
      rc = posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                            0);
      if (rc != 0) return rc;
    }
  }
  // After the descriptor went to 3: the pipe's end is never 3 or below.
  if (outputFd >= 0 && (rc = posix_spawn_file_actions_adddup2(actions, outputFd, 1)) != 0)
    return rc;
  // A descriptor someone opened without close-on-exec (a library, another
  // thread between open and fcntl) would otherwise live on in the child.
  rc = posix_spawn_file_actions_addclosefrom_np(actions,
                                                options.inheritFd >= 0 ? kInheritedFd + 1 : 3);
  if (rc != 0) return rc;

  // Signals blocked on the calling thread, or ignored by this process, are
  // inherited across exec; a program we start expects neither.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  if ((rc = posix_spawnattr_setsigmask(&setup->attributes, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup->attributes, &all)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup->attributes, flags)) != 0)
    return rc;
  return 0;
}

int64_t spawnWithOutput(const std::string& path, const std::vector<std::string>& args,
                        const SpawnOptions& options, int outputFd, std::string* error) {
  std::vector<std::string> environment;
  if (!childEnvironment(options.extraEnvironment, &environment, error)) return -1;
  std::vector<std::string> arguments{path};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersOf(arguments);
  std::vector<char*> envp = pointersOf(environment);

  SpawnSetup setup;
  int rc = prepare(options, outputFd, &setup);
  pid_t pid = -1;
  if (rc == 0)
    rc = (options.searchPath ? posix_spawnp : posix_spawn)(
        &pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return -1;
  }
  return pid;
}

// The pipe for a child's output, its ends above the descriptors a child
// is handed (0 to 3), so that setting those up cannot overwrite one.
bool makeOutputPipe(ScopedFd* read, ScopedFd* write, std::string* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  ScopedFd low[2] = {ScopedFd(ends[0]), ScopedFd(ends[1])};
  ScopedFd* high[2] = {read, write};
  for (int i = 0; i < 2; ++i) {
    *high[i] = ScopedFd(::fcntl(low[i].get(), F_DUPFD_CLOEXEC, kInheritedFd + 1));
    if (!*high[i]) {
      if (error) *error = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Milliseconds left of a bound that began at `start`; -1 for no bound.
int millisecondsLeft(std::chrono::steady_clock::time_point start, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

// Appends what arrives on `fd` until its end; false when the bound passed
// first.
bool drainOutput(int fd, std::chrono::steady_clock::time_point start, int timeoutMs,
                 std::string* output) {
  for (;;) {
    const int left = millisecondsLeft(start, timeoutMs);
    if (left == 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, left);
    if (polled < 0 && errno != EINTR) return true;  // nothing more can be read
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t n = retryOnEintr([&] { return ::read(fd, buffer, sizeof(buffer)); });
    if (n <= 0) return true;
    output->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int64_t spawnProcess(const std::string& path, const std::vector<std::string>& args,
                     const SpawnOptions& options, std::string* error) {
  return spawnWithOutput(path, args, options, -1, error);
}

bool spawnDetached(const std::string& path, const std::vector<std::string>& args,
                   const SpawnOptions& options, std::string* error) {
  const int64_t pid = spawnProcess(path, args, options, error);
  if (pid < 0) return false;
  // The program runs on its own; a waiter keeps it from lingering as a
  // zombie once it ends.
  std::thread([pid] {
    int status = 0;
    retryOnEintr([&] { return waitpid(static_cast<pid_t>(pid), &status, 0); });
  }).detach();
  return true;
}

int runToExit(const std::string& path, const std::vector<std::string>& args,
              const SpawnOptions& options, std::string* error, int timeoutMs, std::string* output) {
  ScopedFd outputRead, outputWrite;
  if (output) {
    output->clear();
    if (!makeOutputPipe(&outputRead, &outputWrite, error)) return -1;
  }
  const int64_t pid = spawnWithOutput(path, args, options, outputWrite.get(), error);
  outputWrite.reset();
  if (pid < 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  bool timedOut = output && !drainOutput(outputRead.get(), start, timeoutMs, output);
  outputRead.reset();
  if (timeoutMs >= 0) {
    // Not yet reaped, the child opens even when it has already ended.
    ProcessHandle child = ProcessHandle::open(pid);
    if (!timedOut && child.valid() && !child.waitExited(millisecondsLeft(start, timeoutMs)))
      timedOut = true;
    if (timedOut) {
      // A session leader's group is its own: whatever it started goes too.
      if (!options.newSession || ::kill(-static_cast<pid_t>(pid), SIGKILL) != 0) {
        // Not yet reaped, the id is still the child's.
        if (!child.valid() || !child.sendSignal(SIGKILL)) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  int status = 0;
  if (retryOnEintr([&] { return waitpid(static_cast<pid_t>(pid), &status, 0); }) < 0) {
    // ECHILD: something else reaped it (SIGCHLD ignored, say).
    if (error) *error = std::strerror(errno);
    return -1;
  }
  if (timedOut && error && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    *error = "still running after " + std::to_string(timeoutMs) + " ms";
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (error) *error = "unexpected wait status";
  return -1;
}

}  // namespace ZVT::platform
