#include "platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd.h"
#include "platform/pidfd.h"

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

int prepare(const SpawnOptions& options, SpawnSetup* setup) {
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

}  // namespace

int64_t spawnProcess(const std::string& path, const std::vector<std::string>& args,
                     const SpawnOptions& options, std::string* error) {
  std::vector<std::string> environment;
  if (!childEnvironment(options.extraEnvironment, &environment, error)) return -1;
  std::vector<std::string> arguments{path};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersOf(arguments);
  std::vector<char*> envp = pointersOf(environment);

  SpawnSetup setup;
  int rc = prepare(options, &setup);
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                     envp.data());
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return -1;
  }
  return pid;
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
              const SpawnOptions& options, std::string* error, int timeoutMs) {
  const int64_t pid = spawnProcess(path, args, options, error);
  if (pid < 0) return -1;
  bool timedOut = false;
  if (timeoutMs >= 0) {
    // Not yet reaped, the child opens even when it has already ended.
    ProcessHandle child = ProcessHandle::open(pid);
    if (child.valid() && !child.waitExited(timeoutMs)) {
      timedOut = true;
      // A session leader's group is its own: whatever it started goes too.
      if (!options.newSession || ::kill(-static_cast<pid_t>(pid), SIGKILL) != 0)
        child.sendSignal(SIGKILL);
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
