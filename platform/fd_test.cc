/*
 * Checks descriptor ownership and the retry after EINTR on real pipes. Ownership is judged from
 * outside, by asking the kernel whether a number is still open. The retry is tried first with
 * made-up results, then with a blocked read that a timer keeps interrupting.
 */
#include "platform/fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ZVT::platform {
namespace {

// Meaningful only while nothing else opens a descriptor, because the kernel reuses closed numbers.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFd, ClosesOnceAndMovesOwnership) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int read_end = pipe_fds[0];
  {
    ScopedFd a(read_end);
    ScopedFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), read_end);
    ScopedFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), read_end);
    EXPECT_TRUE(isOpen(read_end));
  }
  EXPECT_FALSE(isOpen(read_end));

  // Giving the descriptor up leaves it open; resetting closes the old one.
  ScopedFd w(pipe_fds[1]);
  const int raw = w.release();
  EXPECT_FALSE(w.valid());
  EXPECT_TRUE(isOpen(raw));
  w.reset(raw);
  EXPECT_EQ(w.close(), 0);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(w.close(), 0);  // nothing left to close
}

TEST(ScopedFd, ResetKeepsTheCallersErrno) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ScopedFd a(pipe_fds[0]);
  ScopedFd b(pipe_fds[1]);
  errno = ENOSPC;
  a.reset();
  EXPECT_EQ(errno, ENOSPC);
}

TEST(RetryOnEintr, RetriesInterruptedCallsOnly) {
  int calls = 0;
  const int result = retryOnEintr([&] {
    // Calls 1 and 2 report EINTR and the third returns 7, hence three calls.
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  EXPECT_EQ(retryOnEintr([&] {
              ++calls;
              errno = EAGAIN;
              return -1;
            }),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EAGAIN);
}

// Does nothing but must exist: by default SIGALRM ends the process, and an ignored signal would
// not interrupt the read.
void onAlarm(int) {}

TEST(RetryOnEintr, ARealReadGoesOnAfterASignal) {
  // A handler without SA_RESTART makes the blocked read fail with EINTR;
  // the retry must go back to waiting and then get the byte.
  struct sigaction action {};
  action.sa_handler = onAlarm;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ScopedFd read_end(pipe_fds[0]);
  ScopedFd write_end(pipe_fds[1]);

  itimerval timer{};
  timer.it_value.tv_usec = 20'000;
  // Repeats, because a single alarm that fired before the read blocked would interrupt nothing.
  timer.it_interval.tv_usec = 20'000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  int interrupted = 0;
  char byte = 0;
  const ssize_t got = retryOnEintr([&]() -> ssize_t {
    const ssize_t n = ::read(read_end.get(), &byte, 1);
    if (n == -1 && errno == EINTR && ++interrupted == 2) {
      // Only now is there something to read.
      EXPECT_EQ(::write(write_end.get(), "x", 1), 1);
    }
    return n;
  });
  // The timer stops before the old handler returns; a late alarm could otherwise end the process.
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_GE(interrupted, 2);
}

}  // namespace
}  // namespace ZVT::platform
