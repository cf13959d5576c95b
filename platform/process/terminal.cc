/*
 * Talks to a terminal through one descriptor and turns SIGINT into a callback on an ordinary
 * thread. Both halves use a pipe to break into a poll: one byte written to it makes the poll
 * return, so another thread can end a key wait, and a signal handler can start work that it must
 * not do itself. The write end the handler uses is process-wide state and also marks SIGINT as
 * taken by one watch.
 */
#include "platform/process/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ZVT::platform {

namespace {

// Both ends are non-blocking: drain stops at an empty pipe instead of hanging, and a write to a
// full pipe fails at once, which loses nothing because unread bytes already make the poll return.
bool makePipe(ScopedFd* read, ScopedFd* write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read->reset(fds[0]);
  write->reset(fds[1]);
  return true;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The write end of the active watch's pipe; -1 when none is active. The
// signal handler only writes one byte to it.
std::atomic<int> interruptPipe{-1};

void onSigint(int) {
  // The write below may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = interruptPipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<Terminal> Terminal::open(const char* path) {
  ScopedFd fd(retryOnEintr([&] { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!fd || ::isatty(fd.get()) != 1) return nullptr;
  ScopedFd wakeRead, wakeWrite;
  if (!makePipe(&wakeRead, &wakeWrite)) return nullptr;
  return std::unique_ptr<Terminal>(
      new Terminal(std::move(fd), std::move(wakeRead), std::move(wakeWrite)));
}

Terminal::Terminal(ScopedFd fd, ScopedFd wakeRead, ScopedFd wakeWrite)
    : fd_(std::move(fd)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

Terminal::~Terminal() = default;

bool Terminal::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd_.get(), text.data(), text.size()); });
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Terminal::readKey(int timeoutMs) {
  termios saved{};
  const bool haveModes = ::tcgetattr(fd_.get(), &saved) == 0;
  if (haveModes) {
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there; the time bound comes from the poll alone.
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    ::tcsetattr(fd_.get(), TCSANOW, &keys);
  }
  int key = kNoKey;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
  const int ready = retryOnEintr([&] { return ::poll(fds, 2, timeoutMs); });
  if (ready < 0) {
    key = kGone;
  } else if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
    // A wake wins over a key that arrives together with it, and the key is left unread. Draining
    // takes all pending bytes, so several wakes end one wait.
    drain(wakeRead_.get());
  } else if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    unsigned char byte = 0;
    key = retryOnEintr([&] { return ::read(fd_.get(), &byte, 1); }) == 1 ? byte : kGone;
  } else if (ready > 0) {
    key = kGone;  // hung up or closed
  }
  if (haveModes) ::tcsetattr(fd_.get(), TCSANOW, &saved);
  return key;
}

void Terminal::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
}

int Terminal::columns() const {
  winsize size{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : onInterrupt_(std::move(onInterrupt)) {
  if (!makePipe(&signalRead_, &signalWrite_) || !makePipe(&stopRead_, &stopWrite_)) return;
  int expected = -1;
  // Claims the slot only while it holds -1. A watch that loses here stays inactive, and its
  // destructor then leaves the signal and the slot alone.
  if (!interruptPipe.compare_exchange_strong(expected, signalWrite_.get())) return;
  struct sigaction action {};
  action.sa_handler = onSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &previous_) != 0) {
    interruptPipe.store(-1);
    return;
  }
  active_ = true;
  thread_ = std::thread([this] {
    pollfd fds[2] = {{signalRead_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    for (;;) {
      if (retryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
      // Nothing is written to the stop pipe; closing its write end raises POLLHUP. Stop is tested
      // first, so an interrupt still pending at that moment is not delivered.
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        // Drained before the call, so a SIGINT during the callback leaves a fresh byte and leads
        // to another call.
        drain(signalRead_.get());
        if (onInterrupt_) onInterrupt_();
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  interruptPipe.store(-1);
  stopWrite_.reset();
  // The thread uses the pipes and the callback, so it must end before the members go. For the same
  // reason the callback must not destroy its own watch: the join would wait for itself.
  thread_.join();
}

}  // namespace ZVT::platform
