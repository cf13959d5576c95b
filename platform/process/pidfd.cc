#include "platform/process/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

namespace ZVT::platform {

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::move(other.fd_)), pid_(std::exchange(other.pid_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ProcessHandle ProcessHandle::open(int64_t pid) {
  ProcessHandle handle;
  // Only a real process id: 0 and negative ids mean process groups to
  // kill(2) and nothing to pidfd_open.
  if (pid <= 0 || pid > INT32_MAX) {
    errno = ESRCH;
    return handle;
  }
  // The kernel makes every process descriptor close-on-exec.
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) return handle;
  handle.fd_.reset(static_cast<int>(fd));
  handle.pid_ = pid;
  return handle;
}

bool ProcessHandle::sendSignal(int signo) {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  return syscall(SYS_pidfd_send_signal, fd_.get(), signo, nullptr, 0u) == 0;
}

bool ProcessHandle::waitExited(int timeoutMs) {
  if (!fd_) return false;
  // A process descriptor becomes readable when its process ends.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (rc > 0) return (p.revents & (POLLIN | POLLHUP)) != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace ZVT::platform
