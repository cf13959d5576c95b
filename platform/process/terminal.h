// The controlling terminal: writing to it, reading one key at a time, and
// Ctrl-C delivered to a handler instead of ending the process.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include <signal.h>

#include "platform/fd.h"

namespace ZVT::platform {

class Terminal {
 public:
  // Opens `path` (the process's controlling terminal by default) for
  // reading and writing, never making it the controlling terminal; none
  // when the process has no terminal or `path` is not one.
  static std::unique_ptr<Terminal> open(const char* path = "/dev/tty");
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Writes all of `text`; false when the terminal went away.
  bool write(std::string_view text);
  // The next key's byte, read with line buffering and echo off for the
  // wait (signals such as Ctrl-C still work); kNoKey when `timeoutMs`
  // passed (a negative bound waits without end) or wake() was called;
  // kGone when the terminal went away.
  static constexpr int kNoKey = -1;
  static constexpr int kGone = -2;
  int readKey(int timeoutMs);
  // Ends a readKey wait at once, from any thread; a wake with no wait
  // pending ends the next one.
  void wake();
  // The terminal's width in columns (80 when it does not say).
  int columns() const;
  int fd() const { return fd_.get(); }

 private:
  Terminal(ScopedFd fd, ScopedFd wakeRead, ScopedFd wakeWrite);

  ScopedFd fd_;
  ScopedFd wakeRead_;
  ScopedFd wakeWrite_;
};

// While it lives, SIGINT (Ctrl-C on the terminal) calls `onInterrupt` on a
// thread of the watch instead of ending the process; the previous handling
// comes back when it is destroyed. One watch at a time: a second one made
// while the first lives is inert (active() false).
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool active() const { return active_; }

 private:
  std::function<void()> onInterrupt_;
  ScopedFd signalRead_;
  ScopedFd signalWrite_;
  ScopedFd stopWrite_;
  ScopedFd stopRead_;
  std::thread thread_;
  struct sigaction previous_ {};
  bool active_ = false;
};

}  // namespace ZVT::platform
