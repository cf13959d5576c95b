// Test support: a network namespace of the test's own, and a thread that
// runs code inside it, iproute2 inside it. Needs root; `available()` says
// whether the machine allows it. The namespace is held by a descriptor
// alone: it is made on a thread of its own (unshare), so it needs no name
// under /run/netns and no mount there (`ip netns add` makes both, and its
// mount stays after `ip netns delete`), and it goes with the descriptor.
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
  NetNamespace() {
    if (geteuid() != 0) return;
    std::thread maker([this] {
      if (unshare(CLONE_NEWNET) == 0) fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    created_ = fd_ >= 0;
  }
  ~NetNamespace() {
    if (fd_ >= 0) close(fd_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool available() const { return created_; }

  // Whether namespaces can be made here at all (one is made and dropped),
  // and iproute2 is there to fill them.
  static bool supported() {
    NetNamespace probe;
    return probe.available() && run({"ip", "-V"});
  }

  // A veth pair inside the namespace: `name`0 carries the addresses, `name`1
  // is its peer, and both are set up (the peer only with `peerUp`). IPv6
  // addresses skip duplicate detection, which would keep them tentative for
  // a second. The kernel marks a veth as running a moment after its peer
  // comes up. False at the first `ip` that fails.
  bool addVethPair(const std::string& name, const std::vector<std::string>& addresses,
                   bool peerUp = true) const {
    const std::string end = name + "0", peer = name + "1";
    if (!ip({"link", "add", end, "type", "veth", "peer", "name", peer})) return false;
    for (const std::string& address : addresses) {
      std::vector<std::string> args = {"addr", "add", address, "dev", end};
      if (address.find(':') != std::string::npos) args.push_back("nodad");
      if (!ip(args)) return false;
    }
    if (peerUp && !ip({"link", "set", peer, "up"})) return false;
    return ip({"link", "set", end, "up"});
  }

  // `ip <args...>` inside the namespace; true on success. The child enters
  // the namespace itself before it runs ip.
  bool ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (fd_ < 0 || setns(fd_, CLONE_NEWNET) != 0) _exit(126);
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
    if (fd_ < 0) return false;
    std::thread t([&] {
      entered = setns(fd_, CLONE_NEWNET) == 0;
      if (entered) body();
    });
    t.join();
    return entered;
  }

 private:
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace ZVT::platform::testing
