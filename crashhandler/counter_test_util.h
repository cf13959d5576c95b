// Test support of the shared memory, the interprocess lock and the instance
// counter: a private installation per test process, child processes that
// take a role (the test program run again with a role in its environment),
// and `sleep` processes that stand in for live instances.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/data/buffers_test_util.h"
#include "base/runtime/global_state.h"
#include "crashhandler/shared_memory.h"
#include "crashhandler/vantry_instance_counter.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/process/process_info.h"
#include "platform/process/system_info.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"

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
      url =
          "https://counter-test-" + std::to_string(platform::currentProcessId()) + ".example.test/";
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
  platform::FileInfo info;
  return platform::describePath(shmPath(name).c_str(), &info) == 0;
}

// The object's bytes as a file under /dev/shm (empty when it is absent).
inline std::vector<uint8_t> objectBytes(const std::string& name) {
  std::ifstream in(shmPath(name), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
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
  memory.registerSegments(
      {{CrashHandler::kInstanceCounterSegment, CrashHandler::kInstanceCounterSegmentSize}});
  ASSERT_NE(memory.initialize().first, ISharedMemory::InitializeOutcome::kFailed);
  uint8_t bytes[CrashHandler::kInstanceCounterSegmentSize] = {refCount, validCount};
  ASSERT_LE(pids.size(), CrashHandler::kMaxInstances);
  if (!pids.empty())
    std::memcpy(bytes + CrashHandler::kPidListOffset, pids.data(), pids.size() * 4);
  ASSERT_TRUE(memory.write(CrashHandler::kInstanceCounterSegment, bytes, sizeof(bytes), 0).first);
}

inline std::string selfPath() { return platform::processExecutable(platform::currentProcessId()); }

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
    platform::testing::Pipe ready = platform::testing::makePipe();
    platform::testing::Pipe hold = platform::testing::makePipe();
    if (!ready.read || !hold.read) return false;
    platform::testing::ChildOptions options;
    for (const std::string& var : platform::testing::currentEnvironment())
      if (!env.contains(var.substr(0, var.find('=')))) options.env.push_back(var);
    options.env.push_back(std::string(kRoleVariable) + "=" + role);
    options.env.push_back(std::string(kReadyVariable) + "=" + std::to_string(ready.write.get()));
    options.env.push_back(std::string(kHoldVariable) + "=" + std::to_string(hold.read.get()));
    for (const auto& [k, v] : env) options.env.push_back(k + "=" + v);
    options.keepFds = {ready.write.get(), hold.read.get()};
    options.killWithParent = true;
    pid_ = platform::testing::startProcess({selfPath(), "--gtest_filter=CounterChild.DISABLED_Role",
                                            "--gtest_also_run_disabled_tests"},
                                           options);
    // The child's ends are the child's alone: a child that dies unready
    // then closes the ready pipe.
    ready.write.reset();
    hold.read.reset();
    readyFd_ = std::move(ready.read);
    holdFd_ = std::move(hold.write);
    if (pid_ < 0) return false;
    return !waitReady || waitUntilReady();
  }

  bool waitUntilReady(int timeoutMs = 20000) {
    char c = 0;
    return platform::testing::waitReadable(readyFd_.get(), timeoutMs) &&
           platform::testing::readSome(readyFd_.get(), &c, 1) == 1 && c == 'r';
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
    holdFd_.reset();
    readyFd_.reset();
  }
  int reap() {
    const int pid = pid_;
    pid_ = -1;
    if (pid <= 0) return -1;
    return platform::testing::exitCodeOf(platform::testing::waitChild(pid));
  }

  int pid_ = -1;
  platform::ScopedFd readyFd_;
  platform::ScopedFd holdFd_;
};

// In a child: says ready, then waits until the parent closes the hold pipe.
inline void childReady() {
  const char* fd = std::getenv(kReadyVariable);
  if (fd == nullptr) return;
  const char c = 'r';
  (void)platform::testing::writeAll(std::atoi(fd), &c, 1);
}
inline void childHold() {
  const char* fd = std::getenv(kHoldVariable);
  if (fd == nullptr) return;
  char c;
  while (platform::testing::readSome(std::atoi(fd), &c, 1) > 0) {
  }
}

// A `sleep` process: a live instance named "sleep".
class SleepProcess {
 public:
  SleepProcess() {
    pid_ = platform::testing::startProcess({"sleep", "60"});
    // Until exec has happened, /proc names the test program.
    for (int i = 0; i < 10000 && pid_ > 0; ++i) {
      if (platform::processExecutable(pid_).ends_with("/sleep")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~SleepProcess() { stop(); }
  SleepProcess(const SleepProcess&) = delete;
  SleepProcess& operator=(const SleepProcess&) = delete;

  // Kills and reaps it: its id then names no process.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    platform::testing::waitChild(pid_);
    pid_ = -1;
  }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace ZVT::Vantry::testing
