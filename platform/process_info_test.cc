/*
 * Checks the process queries against independent sources: hand-written status texts for the
 * parser, /proc/self and system calls for the ids, a forked child that is really traced, and a
 * second live thread for the thread list. Forked children leave through _exit, so they never run
 * the rest of the test program.
 */
#include "platform/process_info.h"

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
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ProcessInfo, ParsesTheTracerPidField) {
  // The expected id is 0 whenever there is no usable number: the field is missing or empty, has
  // trailing letters, or is too large for 64 bits.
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
  // Twelve bytes cover the ten of "TracerPid:", the tab and the '1', so the result is 1 although
  // "23" follows in memory.
  const char cut[] = "TracerPid:\t123";
  EXPECT_EQ(ZVT::platform::parseTracerPid(cut, 12), 1) << "the length bounds the text";
}

// The kernel's own figures: the folder /proc/self names, and the fourth
// field of its stat file (the name in parentheses before it holds no
// spaces here).
TEST(ProcessInfo, OwnAndParentIdsAreTheKernels) {
  char self[32] = {};
  // readlink adds no terminator; the zeroed array, with one byte held back, supplies it.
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
  // Holds only while the test program itself runs without a debugger or other tracer.
  EXPECT_FALSE(ZVT::platform::isBeingTraced());
  EXPECT_EQ(ZVT::platform::currentProcessId(), static_cast<int64_t>(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent becomes this process's tracer.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // Exit code 0 means the tracer was seen, 1 that it was missed, and 2 above that tracing could
    // not be set up.
    _exit(ZVT::platform::isBeingTraced() ? 0 : 1);
  }
  int status = 0;
  // A traced child stops when a signal reaches it. Each stop is continued with that signal passed
  // on, until the wait reports the child's end.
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
  // `other` being set shows that the thread runs, and `done` keeps it alive until the list is
  // taken.
  const std::vector<pid_t> tids = ZVT::platform::listProcessThreads(getpid());
  done = true;
  thread.join();
  ASSERT_GE(tids.size(), 2u);
  EXPECT_EQ(tids.front(), getpid());
  EXPECT_NE(std::find(tids.begin(), tids.end(), other.load()), tids.end());
  // The order is checked from the second entry on, because thread ids can wrap round and the first
  // thread need not have the lowest.
  EXPECT_TRUE(std::is_sorted(tids.begin() + 1, tids.end()));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  // The child must be reaped first: until then it remains as a zombie, which still has an entry in
  // /proc.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(ZVT::platform::listProcessThreads(child).empty());
}

}  // namespace
