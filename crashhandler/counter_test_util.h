// Test support of the shared memory, the interprocess lock and the instance
// counter: a private installation per test process, child processes that
// take a role (the test program run again with a role in its environment),
// and `sleep` processes that stand in for live instances.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/data/buffers_test_util.h"
#include "base/runtime/global_state.h"
#include "crashhandler/shared_memory.h"
#include "crashhandler/vantry_instance_counter.h"

extern char** environ;

namespace ZVT::Vantry::testing {

inline constexpr const char kRoleVariable[] = "ZVT_COUNTER_ROLE";
inline constexpr const char kBaseUrlVariable[] = "ZVT_COUNTER_BASE_URL";
inline constexpr const char kReadyVariable[] = "ZVT_COUNTER_READY_FD";
inline constexpr const char kHoldVariable[] = "ZVT_COUNTER_HOLD_FD";

// The role this process was started for; empty in the test program itself.
inline std::string currentRole() {
  const char* role = std::getenv(kRoleVariable);
  return role != nullptr ? role : "";
}

// Gives this process (and the children it starts) an installation of its
// own: a private cache home and a base URL that names the first process of
// the family. Called before the installation key is first computed.
inline const std::string& testInstallation() {
  static const std::string baseUrl = [] {
    std::string url;
    // A child keeps the cache home and base URL of its parent.
    if (const char* inherited = std::getenv(kBaseUrlVariable)) {
      url = inherited;
    } else {
      ZVT::testing::testCacheHome();
      url = "https://counter-test-" + std::to_string(::getpid()) + ".example.test/";
    }
    ::setenv(kBaseUrlVariable, url.c_str(), 1);
    GlobalState::setBaseUrl(url);
    return url;
  }();
  return baseUrl;
}

// The instance counter's object name in this test installation.
inline std::string counterObjectName() {
  testInstallation();
  return makeSharedMemoryName(CrashHandler::kInstanceCounterBaseName);
}

inline std::string shmPath(const std::string& name) { return "/dev/shm/" + name; }

inline bool objectExists(const std::string& name) {
  struct stat status;
  return ::stat(shmPath(name).c_str(), &status) == 0;
}

// The object's bytes as a file under /dev/shm (empty when it is absent).
inline std::vector<uint8_t> objectBytes(const std::string& name) {
  std::ifstream in(shmPath(name), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ref count, valid count and the listed ids as the object holds them.
struct CounterView {
  int refCount = -1;
  int validCount = -1;
  std::vector<int32_t> pids;
};
inline CounterView viewCounter(const std::string& name) {
  CounterView view;
  const std::vector<uint8_t> bytes = objectBytes(name);
  if (bytes.size() < CrashHandler::kInstanceCounterSegmentSize) return view;
  view.refCount = bytes[0];
  view.validCount = bytes[1];
  for (size_t i = 0; i < CrashHandler::kMaxInstances; ++i) {
    int32_t pid;
    std::memcpy(&pid, bytes.data() + CrashHandler::kPidListOffset + 4 * i, 4);
    if (pid != 0) view.pids.push_back(pid);
  }
  return view;
}

// Writes a whole counter segment (creating the object when needed).
inline void writeCounter(const std::string& name, uint8_t refCount, uint8_t validCount,
                         const std::vector<int32_t>& pids) {
  SharedMemory memory(name);
  memory.registerSegments({{CrashHandler::kInstanceCounterSegment,
                            CrashHandler::kInstanceCounterSegmentSize}});
  ASSERT_NE(memory.initialize().first, ISharedMemory::kFailed);
  uint8_t bytes[CrashHandler::kInstanceCounterSegmentSize] = {refCount, validCount};
  ASSERT_LE(pids.size(), CrashHandler::kMaxInstances);
  if (!pids.empty()) std::memcpy(bytes + CrashHandler::kPidListOffset, pids.data(), pids.size() * 4);
  ASSERT_TRUE(memory.write(CrashHandler::kInstanceCounterSegment, bytes, sizeof(bytes), 0).first);
}

inline std::string selfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path));
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A child process: the test program running the disabled test
// "CounterChild.DISABLED_Role" with a role. It says it is ready by writing
// one byte and holds its role until its hold pipe closes (finish) or it is
// killed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill();
  }

  // False when the child could not start or did not get ready in time.
  bool start(const std::string& role, const std::map<std::string, std::string>& env = {},
             bool waitReady = true) {
    testInstallation();
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return false;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    vars.push_back(std::string(kRoleVariable) + "=" + role);
    vars.push_back(std::string(kReadyVariable) + "=" + std::to_string(ready[1]));
    vars.push_back(std::string(kHoldVariable) + "=" + std::to_string(hold[0]));
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string exe = selfPath();
    std::string a0 = exe, a1 = "--gtest_filter=CounterChild.DISABLED_Role",
                a2 = "--gtest_also_run_disabled_tests";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(ready[1], F_SETFD, 0);
      ::fcntl(hold[0], F_SETFD, 0);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    readyFd_ = ready[0];
    holdFd_ = hold[1];
    if (pid_ < 0) return false;
    return !waitReady || waitUntilReady();
  }

  bool waitUntilReady(int timeoutMs = 20000) {
    pollfd p{readyFd_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(readyFd_, &c, 1) == 1 && c == 'r';
  }

  // Lets the child end its role; its exit status (-1 when it did not end
  // normally).
  int finish() {
    closeFds();
    return reap();
  }

  // Ends the child the way a crash does: nothing of its own runs.
  void kill() {
    ::kill(pid_, SIGKILL);
    closeFds();
    reap();
  }

  int pid() const { return pid_; }

 private:
  void closeFds() {
    if (holdFd_ >= 0) ::close(holdFd_), holdFd_ = -1;
    if (readyFd_ >= 0) ::close(readyFd_), readyFd_ = -1;
  }
  int reap() {
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int readyFd_ = -1;
  int holdFd_ = -1;
};

// In a child: says ready, then waits until the parent closes the hold pipe.
inline void childReady() {
  const char* fd = std::getenv(kReadyVariable);
  if (fd == nullptr) return;
  const char c = 'r';
  (void)!::write(std::atoi(fd), &c, 1);
}
inline void childHold() {
  const char* fd = std::getenv(kHoldVariable);
  if (fd == nullptr) return;
  char c;
  while (::read(std::atoi(fd), &c, 1) > 0) {
  }
}

// A `sleep` process: a live instance named "sleep".
class SleepProcess {
 public:
  SleepProcess() {
    char a0[] = "sleep", a1[] = "60";
    char* argv[] = {a0, a1, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Until exec has happened, /proc names the test program.
    for (int i = 0; i < 10000 && pid_ > 0; ++i) {
      char path[4096];
      const ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), path,
                                   sizeof(path));
      if (n > 6 && std::string(path, static_cast<size_t>(n)).ends_with("/sleep")) break;
      ::usleep(1000);
    }
  }
  ~SleepProcess() { stop(); }
  SleepProcess(const SleepProcess&) = delete;
  SleepProcess& operator=(const SleepProcess&) = delete;

  // Kills and reaps it: its id then names no process.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace ZVT::Vantry::testing
