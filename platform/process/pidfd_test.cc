/*
 * Runs ProcessHandle against real children and against the test process itself. A child is
 * started, opened by its id, signalled and watched through the handle, and finally reaped with
 * waitChild. That order matters: until the reap the id still belongs to the child, so opening it
 * cannot reach another process.
 */
#include "platform/process/pidfd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>

#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"

namespace ZVT::platform {
namespace {

using testing::startProcess;
using testing::waitChild;

TEST(ProcessHandle, SigtermEndsASleepingChildAndTheHandleSeesIt) {
  const int pid = startProcess({"sleep", "30"});
  ASSERT_GT(pid, 0);
  ProcessHandle process = ProcessHandle::open(pid);
  ASSERT_TRUE(process.valid());
  EXPECT_EQ(process.pid(), pid);
  EXPECT_FALSE(process.waitExited(0));
  ASSERT_TRUE(process.sendSignal(SIGTERM));
  EXPECT_TRUE(process.waitExited(10000));
  // Ended but not reaped: still the same process, and still exited.
  EXPECT_TRUE(process.waitExited(0));
  EXPECT_EQ(testing::signalOf(waitChild(pid, 5000)), SIGTERM);
}

TEST(ProcessHandle, AChildThatIgnoresSigtermNeedsSigkill) {
  testing::Pipe ready = testing::makePipe();
  ASSERT_TRUE(ready.read);
  testing::ChildOptions options;
  options.stdoutFd = ready.write.get();
  options.killWithParent = true;
  // The ignored disposition lives on across exec into sleep.
  const int pid = startProcess({"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, options);
  // The child now holds the only write end, so if it dies early the read below meets the end of
  // the pipe instead of waiting out its bound.
  ready.write.reset();
  ASSERT_GT(pid, 0);
  // The shell prints this after setting the trap, so the SIGTERM below cannot arrive while the
  // default action still applies.
  ASSERT_EQ(testing::readLineWithin(ready.read.get(), 10000), "ready\n");

  ProcessHandle process = ProcessHandle::open(pid);
  ASSERT_TRUE(process.valid());
  ASSERT_TRUE(process.sendSignal(SIGTERM));
  EXPECT_FALSE(process.waitExited(200));
  ASSERT_TRUE(process.sendSignal(SIGKILL));
  EXPECT_TRUE(process.waitExited(10000));
  EXPECT_EQ(testing::signalOf(waitChild(pid, 5000)), SIGKILL);
}

// Once the process is reaped its id may go to another program: the handle
// must not reach that one.
TEST(ProcessHandle, AReapedProcessIsNeverSignalled) {
  const int pid = startProcess({"sleep", "30"});
  ASSERT_GT(pid, 0);
  ProcessHandle process = ProcessHandle::open(pid);
  ASSERT_TRUE(process.valid());
  ::kill(pid, SIGKILL);
  // waitChild reaps the child, so from here on its id is free for reuse.
  ASSERT_TRUE(testing::killedBySignal(waitChild(pid, 5000)));
  errno = 0;
  EXPECT_FALSE(process.sendSignal(SIGTERM));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(process.waitExited(0));

  // Opened only after the reap: no handle, or one that reports the end.
  ProcessHandle late = ProcessHandle::open(pid);
  EXPECT_TRUE(!late.valid() || late.waitExited(0));
}

TEST(ProcessHandle, InvalidHandlesDoNothing) {
  // The last value, 2^40, has 32 zero low bits: narrowed to a 32-bit pid without the range check
  // it would turn into 0.
  for (const int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-4242}, int64_t{1} << 40}) {
    SCOPED_TRACE(pid);
    ProcessHandle process = ProcessHandle::open(pid);
    EXPECT_FALSE(process.valid());
    EXPECT_EQ(process.pid(), -1);
    errno = 0;
    EXPECT_FALSE(process.sendSignal(0));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(process.waitExited(0));
  }
}

TEST(ProcessHandle, MovingHandsTheProcessOver) {
  ProcessHandle self = ProcessHandle::open(::getpid());
  ASSERT_TRUE(self.valid());
  // Signal 0 delivers nothing; the kernel only checks that the process could be signalled.
  EXPECT_TRUE(self.sendSignal(0));
  ProcessHandle moved = std::move(self);
  // Reading the moved-from handle is intended: the move leaves it with no descriptor and the id
  // -1.
  EXPECT_FALSE(self.valid());
  EXPECT_EQ(self.pid(), -1);
  EXPECT_TRUE(moved.valid());
  EXPECT_EQ(moved.pid(), ::getpid());
  EXPECT_FALSE(moved.waitExited(0));
  // Assigning to the emptied handle makes it usable again.
  self = std::move(moved);
  EXPECT_TRUE(self.valid());
  EXPECT_FALSE(moved.valid());
}

}  // namespace
}  // namespace ZVT::platform
