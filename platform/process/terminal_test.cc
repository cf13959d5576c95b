/*
 * Runs the terminal code against a pseudo-terminal, where the test types and reads on the master
 * while Terminal works on the slave, and runs the interrupt watch against real SIGINTs raised in
 * this process. Helper threads act after a short delay so that the call under test is normally
 * already waiting. The signal test changes process-wide handling and puts it back at its end.
 */
#include "platform/process/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/eventually_test_util.h"

namespace {

using ZVT::platform::InterruptWatch;
using ZVT::platform::ScopedFd;
using ZVT::platform::Terminal;

// A pseudo-terminal: the test plays the user on the master side.
struct Pty {
  // Empty when openPty failed, which each test checks before it uses the path.
  ScopedFd master;
  std::string slavePath;
};

Pty openPty() {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master || ::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0)
    return {};
  pty.slavePath = ::ptsname(pty.master.get());
  return pty;
}

// Polls until `want` bytes are there or the bound has passed, so it may return fewer, or more when
// a read brings extra. The descriptor stays non-blocking afterwards.
std::string readSome(int fd, size_t want,
                     std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + bound;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return out;
}

TEST(Terminal, WritesReachTheTerminalAndKeysComeBackOneByOne) {
  Pty pty = openPty();
  ASSERT_TRUE(pty.master);
  auto terminal = Terminal::open(pty.slavePath.c_str());
  ASSERT_NE(terminal, nullptr);
  // Ends in a carriage return because a terminal's usual output processing turns a newline into
  // two bytes, which would spoil the count of 6.
  ASSERT_TRUE(terminal->write("hello\r"));
  EXPECT_EQ(readSome(pty.master.get(), 6), "hello\r");
  // No line buffering while a key is read: "2" arrives without a newline.
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both bytes go in one write, so the first readKey must take just '2' and leave '7' for the
    // second. The delay lets readKey switch echo off first; bytes that came earlier would be
    // echoed.
    ASSERT_EQ(::write(pty.master.get(), "27", 2), 2);
  });
  EXPECT_EQ(terminal->readKey(5000), '2');
  EXPECT_EQ(terminal->readKey(5000), '7');
  user.join();
  // Echo was off while reading: nothing came back to the master.
  EXPECT_EQ(readSome(pty.master.get(), 1, std::chrono::milliseconds(200)), "");
}

TEST(Terminal, ReadKeyEndsOnTimeoutWakeAndHangup) {
  Pty pty = openPty();
  ASSERT_TRUE(pty.master);
  auto terminal = Terminal::open(pty.slavePath.c_str());
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->readKey(20), Terminal::kNoKey);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    terminal->wake();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(terminal->readKey(10000), Terminal::kNoKey);
  // The wake comes after about 50 ms and the bound is 10 s, so ending within 5 s shows that the
  // wake ended the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  waker.join();
  // Closing the master hangs up the slave, which readKey sees either as an end of file or as a
  // poll event without input; both give kGone.
  pty.master.reset();
  EXPECT_EQ(terminal->readKey(5000), Terminal::kGone);
}

TEST(Terminal, KeyModesAreRestoredAfterTheRead) {
  Pty pty = openPty();
  ASSERT_TRUE(pty.master);
  auto terminal = Terminal::open(pty.slavePath.c_str());
  ASSERT_NE(terminal, nullptr);
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal->fd(), &before), 0);
  terminal->readKey(10);
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal->fd(), &after), 0);
  // Line buffering and echo are both bits of the local flags, so this field shows whether they
  // came back.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(Terminal, AFileThatIsNoTerminalIsRefused) {
  // This one opens but fails the isatty check; the next fails to open at all.
  EXPECT_EQ(Terminal::open("/dev/null"), nullptr);
  EXPECT_EQ(Terminal::open("/nonexistent/tty"), nullptr);
}

TEST(InterruptWatch, SigintCallsTheHandlerAndThePreviousHandlingReturns) {
  struct sigaction ignore {};
  // A handling other than the default makes its return recognisable below.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved), 0);
  std::atomic<int> calls{0};
  {
    InterruptWatch watch([&] { ++calls; });
    ASSERT_TRUE(watch.active());
    // Only one watch owns the signal at a time.
    InterruptWatch second([&] { calls += 100; });
    // The second handler would add 100, so the exact counts below also show that it is not called.
    EXPECT_FALSE(second.active());
    ::raise(SIGINT);
    // Waits for the first call before raising again, since two signals close together can merge
    // into one call.
    EXPECT_TRUE(ZVT::test::eventually([&] { return calls.load() == 1; }));
    ::raise(SIGINT);
    EXPECT_TRUE(ZVT::test::eventually([&] { return calls.load() == 2; }));
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // A later watch works again.
  {
    InterruptWatch watch([&] { ++calls; });
    EXPECT_TRUE(watch.active());
  }
  ::sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
