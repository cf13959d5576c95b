/*
 * Runs real programs and forked functions through the child helpers and checks what comes back by
 * three routes: text read from pipes, the wait status, and the state shown in /proc. Children are
 * started, the test's own copies of the pipe ends they write to are closed, the output is read,
 * and the child is then reaped. The waits for output and for processes to end are mostly bounded,
 * so a broken helper fails the test instead of hanging it. The last tests change this process's
 * own file-size limit and environment and put them back.
 */
#include "platform/process/child_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/files/file_io.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT::platform::testing {
namespace {

TEST(StartProcess, GivesTheChildItsEnvironmentDescriptorsAndOutput) {
  Pipe out = makePipe();
  Pipe kept = makePipe();
  Pipe other = makePipe();
  ASSERT_TRUE(out.read && kept.read && other.read);
  ChildOptions options;
  options.env = {"ZVT_CHILD_TEST=seen", "PATH=/usr/bin:/bin"};
  options.keepFds = {kept.write.get()};
  options.stdoutFd = out.write.get();
  // Found on PATH; only the kept descriptor of the two pipes' write ends is
  // open in the child.
  const std::string script = "echo \"$ZVT_CHILD_TEST $#\"; echo kept >&" +
                             std::to_string(kept.write.get()) + " && { echo other >&" +
                             std::to_string(other.write.get()) + "; } 2>/dev/null";
  // After the script, "sh" becomes $0 and "one" becomes $1, so $# is 1 and the first line reads
  // "seen 1".
  const int pid = startProcess({"sh", "-c", script, "sh", "one"}, options);
  ASSERT_GT(pid, 0);
  // While this process holds a write end, its pipe never reaches end of file, and each read below
  // would last the full 20 seconds.
  out.write.reset();
  kept.write.reset();
  other.write.reset();
  EXPECT_EQ(readUntilClosed(out.read.get(), 20000), "seen 1\n");
  EXPECT_EQ(readUntilClosed(kept.read.get(), 20000), "kept\n");
  EXPECT_EQ(readUntilClosed(other.read.get(), 20000), "");
  const int status = waitChild(pid, 20000);
  EXPECT_TRUE(exitedNormally(status));
  // The shell exits with the status of its last command, here the echo whose redirection to the
  // closed descriptor fails.
  EXPECT_NE(exitCodeOf(status), 0) << "the write to a closed descriptor failed";
}

// The fork succeeds even when the program is missing, so the failure shows only in the exit code;
// an empty argv is refused before any fork.
TEST(StartProcess, AProgramThatCannotRunEndsWith127) {
  const int pid = startProcess({"/nonexistent/zvt-no-such-program"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exitCodeOf(waitChild(pid)), 127);
  EXPECT_EQ(startProcess({}), -1);
}

TEST(WaitChild, KillsAChildThatOutlivesItsBoundAndSaysHowChildrenEnded) {
  const int sleeper = startProcess({"sleep", "60"});
  ASSERT_GT(sleeper, 0);
  int status = 0;
  EXPECT_EQ(reapIfEnded(sleeper, &status), 0) << "still running";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitChild(sleeper, 100), -1);
  // The bound lies well under the 60 seconds of the sleep, so waiting for its natural end would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(reapIfEnded(sleeper, &status), -1) << "killed and reaped";

  // A code of -1 and a signal of 0 are what exitCodeOf and signalOf return when the child ended
  // the other way.
  struct Case {
    int (*end)();
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {[] { return 7; }, true, 7, 0},
      {[] { return 0; }, true, 0, 0},
      {[] {
         ::raise(SIGKILL);
         return 0;
       },
       false, -1, SIGKILL},
  };
  for (const Case& c : cases) {
    const int pid = forkChild(c.end);
    ASSERT_GT(pid, 0);
    const int ended = waitChild(pid, 20000);
    EXPECT_EQ(exitedNormally(ended), c.exited);
    EXPECT_EQ(exitCodeOf(ended), c.code);
    EXPECT_EQ(killedBySignal(ended), c.signal != 0);
    EXPECT_EQ(signalOf(ended), c.signal);
  }
  // No status at all is neither.
  EXPECT_FALSE(exitedNormally(-1));
  EXPECT_FALSE(killedBySignal(-1));
  EXPECT_EQ(exitCodeOf(-1), -1);
  EXPECT_EQ(signalOf(-1), 0);
}

// Whether `pid` is gone, or only a zombie that nobody reaped yet. A process
// reaped between the open and the read fails the read (ESRCH): gone too.
bool gone(int pid) {
  const WholeFile stat = readWholeFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
  const std::string& text = stat.content;
  // The command name may itself hold a parenthesis, so the last one is sought: "12 (a) b) Z 1"
  // still gives state Z.
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// The sleeping process is a grandchild, which waitChild cannot wait for, so its end is polled
// through /proc.
TEST(StartProcess, AChildStartedToDieWithItsParentDoes) {
  Pipe report = makePipe();
  ASSERT_TRUE(report.read);
  const int writeEnd = report.write.get();
  // A parent of its own, which starts the child and ends at once.
  const int parent = forkChild([writeEnd] {
    ChildOptions options;
    options.killWithParent = true;
    const int pid = startProcess({"sleep", "60"}, options);
    return writeAll(writeEnd, &pid, sizeof(pid)) ? 0 : 1;
  });
  ASSERT_GT(parent, 0);
  // With this copy closed, a parent that dies without reporting gives end of file, and the size
  // check below fails at once.
  report.write.reset();
  int orphan = -1;
  ASSERT_TRUE(waitReadable(report.read.get(), 20000));
  ASSERT_EQ(readSome(report.read.get(), &orphan, sizeof(orphan)),
            static_cast<ssize_t>(sizeof(orphan)));
  ASSERT_GT(orphan, 0);
  EXPECT_EQ(exitCodeOf(waitChild(parent, 20000)), 0);
  bool ended = false;
  // At most 2000 polls of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !(ended = gone(orphan)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  if (!ended) ::kill(orphan, SIGKILL);
}

TEST(ScopedFileSizeLimit, LowersTheSoftLimitForItsLife) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  {
    ScopedFileSizeLimit small(4096);
    ASSERT_TRUE(small.ok());
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 4096u);
    // The hard limit must stay as it was: an unprivileged process could not raise the soft limit
    // back above a lowered one.
    EXPECT_EQ(now.rlim_max, before.rlim_max);
  }
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

TEST(CurrentEnvironment, ListsThisProcesssVariables) {
  ::setenv("ZVT_CHILD_TEST_VARIABLE", "a=b", 1);
  bool found = false;
  for (const std::string& entry : currentEnvironment())
    found |= entry == "ZVT_CHILD_TEST_VARIABLE=a=b";
  ::unsetenv("ZVT_CHILD_TEST_VARIABLE");
  EXPECT_TRUE(found);
  EXPECT_GT(clockTicksPerSecond(), 0);
}

}  // namespace
}  // namespace ZVT::platform::testing
