// Test support: a network namespace of the test's own, made with iproute2,
// and a thread that runs code inside it. Needs root; `available()` says
// whether the machine allows it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ZVT::platform::testing {

// Runs a program with an argument vector (no shell); true when it exits 0.
inline bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NetNamespace {
 public:
  NetNamespace() : name_("zvt-test-" + std::to_string(getpid()) + "-" + std::to_string(next()++)) {
    created_ = geteuid() == 0 && run({"ip", "netns", "add", name_});
  }
  ~NetNamespace() {
    if (created_) run({"ip", "netns", "delete", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool available() const { return created_; }

  // Whether namespaces can be made here at all (one is made and deleted).
  static bool supported() {
    NetNamespace probe;
    return probe.available();
  }
  const std::string& name() const { return name_; }

  // `ip <args...>` inside the namespace; true on success. The child enters
  // the namespace itself: `ip -n` also makes a mount namespace, which fails
  // where / is not a mount point (a chroot).
  bool ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string path = "/run/netns/" + name_;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp("ip", argv.data());
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Runs `body` on a new thread that has entered the namespace, and waits
  // for it. Threads the body starts live in the namespace too. False when
  // the namespace cannot be entered.
  bool runInside(const std::function<void()>& body) const {
    bool entered = false;
    std::thread t([&] {
      const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) body();
    });
    t.join();
    return entered;
  }

 private:
  static int& next() {
    static int n = 0;
    return n;
  }
  std::string name_;
  bool created_ = false;
};

}  // namespace ZVT::platform::testing
