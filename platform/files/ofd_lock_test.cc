/*
 * Checks the whole-file locks on a scratch file: two opens in one process, a forked child that
 * holds the lock, a wait broken into by signals, and a bad descriptor. The descriptors of one test
 * come from separate opens, so they can conflict with each other. probe() asks for the state
 * without taking a lock, while calls without `wait` show the refusal itself. Blocking requests run
 * on a second thread that leaves its answer in an atomic; that starts at -1, which is neither
 * success nor an errno, so -1 means still waiting.
 */
#include "platform/files/ofd_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace ZVT::platform {
namespace {

class OfdLockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char model[] = "/tmp/zvt-ofd-XXXXXX";
    const int fd = ::mkstemp(model);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = model;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  // Opens anew on each call: a dup() of one descriptor would share its lock and never conflict.
  int openFile() const { return ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }

  std::string path_;
};

FileLockHolder probe(int fd, bool exclusive) {
  // Preset to kExclusive, so a probe that left it unset would fail wherever kNone or kShared is
  // expected.
  FileLockHolder holder = FileLockHolder::kExclusive;
  EXPECT_EQ(probeWholeFileLock(fd, exclusive, &holder), 0);
  return holder;
}

TEST_F(OfdLockFile, TwoOpensOfOneFileExcludeEachOtherInOneProcess) {
  const int a = openFile(), b = openFile();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  ASSERT_EQ(lockWholeFile(a, true, false), 0);
  EXPECT_EQ(lockWholeFile(b, false, false), EAGAIN);
  EXPECT_EQ(lockWholeFile(b, true, false), EAGAIN);
  EXPECT_EQ(probe(b, false), FileLockHolder::kExclusive);
  // An open never conflicts with itself; asking again converts its lock.
  EXPECT_EQ(probe(a, true), FileLockHolder::kNone);
  ASSERT_EQ(lockWholeFile(a, false, false), 0);
  EXPECT_EQ(probe(b, true), FileLockHolder::kShared);
  EXPECT_EQ(lockWholeFile(b, false, false), 0) << "readers share";
  // The shared lock of `a` refuses this conversion; the one `b` itself holds is no obstacle.
  EXPECT_EQ(lockWholeFile(b, true, false), EAGAIN);

  ASSERT_EQ(unlockWholeFile(a), 0);
  ASSERT_EQ(unlockWholeFile(b), 0);
  EXPECT_EQ(probe(b, true), FileLockHolder::kNone);
  EXPECT_EQ(lockWholeFile(b, true, false), 0);

  // Closing the holder's descriptor ends its lock.
  ::close(b);
  // `b` was the only descriptor of its open, so its exclusive lock went with the close.
  EXPECT_EQ(lockWholeFile(a, true, false), 0);
  ::close(a);
}

TEST_F(OfdLockFile, AnotherProcessHoldsUntilItEnds) {
  // `ready` carries the child's one-byte report. `release` never carries a byte: closing its last
  // write end lets the child's read return, and the child exits. The child therefore has to close
  // its own copy of that end first.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release[1]);
    // Opened after the fork, since an inherited descriptor would share the parent's open file
    // description and its lock.
    const int fd = openFile();
    const char ok = fd >= 0 && lockWholeFile(fd, true, true) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  const int fd = openFile();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(probe(fd, false), FileLockHolder::kExclusive);
  EXPECT_EQ(lockWholeFile(fd, false, false), EAGAIN);

  // A waiting request is granted once the other process has gone.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = lockWholeFile(fd, true, true); });
  // A waiter that starts late also leaves -1, so a slow machine cannot fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1) << "granted while the child held the file";
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  ::close(fd);
  for (int p : {ready[0], ready[1]}) ::close(p);
}

// Does nothing, but has to exist: SIGUSR1 would end the process by default, and an ignored signal
// would not interrupt the wait.
void onSignal(int) {}

TEST_F(OfdLockFile, AnInterruptedWaitGoesOnWaiting) {
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait comes back with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const int holder = openFile(), waiterFd = openFile();
  ASSERT_EQ(lockWholeFile(holder, true, false), 0);
  std::atomic<int> result{-1};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    result = lockWholeFile(waiterFd, false, true);
  });
  while (!started) std::this_thread::yield();
  // A signal that lands before the wait begins interrupts nothing, so several are sent, 20 ms
  // apart.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  // A wait that gave up would have stored EINTR here instead of -1.
  EXPECT_EQ(result.load(), -1);
  ASSERT_EQ(unlockWholeFile(holder), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // `holder` has dropped its lock, so the shared one seen here is that of `waiterFd`.
  EXPECT_EQ(probe(holder, true), FileLockHolder::kShared);
  ::close(holder);
  ::close(waiterFd);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(OfdLock, ABadDescriptorGivesItsErrno) {
  FileLockHolder holder;
  EXPECT_EQ(lockWholeFile(-1, true, false), EBADF);
  EXPECT_EQ(unlockWholeFile(-1), EBADF);
  EXPECT_EQ(probeWholeFileLock(-1, true, &holder), EBADF);
}

}  // namespace
}  // namespace ZVT::platform
