#include "platform/process/process_info.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ProcessInfo, ParsesTheTracerPidField) {
  const struct {
    const char* status;
    int64_t pid;
  } cases[] = {
      {"Name:\tcat\nState:\tR (running)\nTracerPid:\t0\nUid:\t0\n", 0},
      {"Name:\tcat\nTracerPid:\t4711\nUid:\t0\n", 4711},
      {"TracerPid:\t12", 12},                         // last line without newline
      {"Name:\tTracerPid:\t99\nTracerPid:\t0\n", 0},  // only a line start counts
      {"TracerPid:\t\n", 0},
      {"TracerPid:\t12x\n", 0},
      {"Name:\tcat\n", 0},
      {"", 0},
      {"TracerPid:\t99999999999999999999999\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ZVT::platform::parseTracerPid(c.status, std::strlen(c.status)), c.pid);
  }
  const char cut[] = "TracerPid:\t123";
  EXPECT_EQ(ZVT::platform::parseTracerPid(cut, 12), 1) << "the length bounds the text";
}

// The kernel's own figures: the folder /proc/self names, and the fourth
// field of its stat file (the name in parentheses before it holds no
// spaces here).
TEST(ProcessInfo, OwnAndParentIdsAreTheKernels) {
  char self[32] = {};
  ASSERT_GT(::readlink("/proc/self", self, sizeof self - 1), 0);
  EXPECT_EQ(ZVT::platform::currentProcessId(), std::stoll(self));
  std::ifstream stat("/proc/self/stat");
  std::string pid, name, state;
  int64_t parent = 0;
  stat >> pid >> name >> state >> parent;
  EXPECT_EQ(ZVT::platform::parentProcessId(), parent);
  EXPECT_EQ(ZVT::platform::parentProcessId(), static_cast<int64_t>(::getppid()));
}

TEST(ProcessInfo, SeesATracerAttached) {
  EXPECT_FALSE(ZVT::platform::isBeingTraced());
  EXPECT_EQ(ZVT::platform::currentProcessId(), static_cast<int64_t>(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent becomes this process's tracer.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    _exit(ZVT::platform::isBeingTraced() ? 0 : 1);
  }
  int status = 0;
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) break;
    ptrace(PTRACE_CONT, child, nullptr,
           reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The process's own thread comes first, another thread of it is listed,
// and a process that is gone has none.
TEST(ProcessInfo, ListsAProcessesThreadsItsFirstThreadFirst) {
  std::atomic<pid_t> other{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    other = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (other == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<pid_t> tids = ZVT::platform::listProcessThreads(getpid());
  done = true;
  thread.join();
  ASSERT_GE(tids.size(), 2u);
  EXPECT_EQ(tids.front(), getpid());
  EXPECT_NE(std::find(tids.begin(), tids.end(), other.load()), tids.end());
  EXPECT_TRUE(std::is_sorted(tids.begin() + 1, tids.end()));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(ZVT::platform::listProcessThreads(child).empty());
}

// Field 22 counted after the last ")", whatever the command name holds.
TEST(ProcessInfo, ParsesTheStartTimeField) {
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n";
  const struct {
    std::string stat;
    int64_t start;
  } cases[] = {
      {"42 (cat) S" + tail, 987654},
      {"42 (a) b) c) S" + tail, 987654},
      {"42 (x 1 2 3) S" + tail, 987654},
      {"42 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654", 987654},
      {"42 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", -1},
      {"42 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 98x7 19\n", -1},
      {"42 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999 1\n", -1},
      {"42 cat S" + tail, -1},
      {"42 (cat) Z" + tail, -1},  // ended, not yet reaped
      {"42 (cat) X" + tail, -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(ZVT::platform::parseProcessStartTime(c.stat.data(), c.stat.size()), c.start);
  }
}

// The kernel's start of this process, a child's that is no earlier, and
// none for a process that is gone.
TEST(ProcessInfo, StartTimeIsTheKernelsAndEndsWithTheProcess) {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::string fields = text.substr(text.rfind(')') + 2);
  std::istringstream in(fields);
  std::string field;
  for (int i = 3; i <= 22; ++i) in >> field;
  const int64_t self = ZVT::platform::processStartTime(getpid());
  EXPECT_EQ(self, std::stoll(field));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waits until the parent closes its end.
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    _exit(0);
  }
  const int64_t childStart = ZVT::platform::processStartTime(child);
  EXPECT_GE(childStart, self);
  EXPECT_EQ(ZVT::platform::processStartTime(child), childStart);
  ::close(ready[1]);
  ::close(ready[0]);
  // Ended but not reaped: a zombie has no start any more.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ZVT::platform::processStartTime(child), -1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ZVT::platform::processStartTime(child), -1);
  EXPECT_EQ(ZVT::platform::processStartTime(0), -1);
}

}  // namespace
