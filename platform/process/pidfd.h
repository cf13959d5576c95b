// A handle on one process through a process descriptor (pidfd_open(2)):
// unlike a bare pid, which the kernel hands to a new process once the old
// one has ended and been reaped, the descriptor keeps naming the process it
// was opened on, so a signal sent through it never reaches another program.
#pragma once

#include <cstdint>

#include "platform/fd.h"

namespace ZVT::platform {

// Move-only; owns the descriptor (closed on exec). A moved-from handle is
// invalid.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // A handle on the process `pid`; invalid (errno set) when no such process
  // exists (a reaped one included) or it may not be opened. A process that
  // has ended but is not yet reaped opens, and reports itself exited.
  static ProcessHandle open(int64_t pid);

  bool valid() const { return fd_.valid(); }
  // The id it was opened on; -1 when invalid.
  int64_t pid() const { return pid_; }

  // Sends `signo` to the process (pidfd_send_signal). False with errno set
  // when invalid (EBADF), when the process has ended (ESRCH) or when it may
  // not be signalled (EPERM).
  bool sendSignal(int signo);

  // Whether the process has ended, waiting at most `timeoutMs` for it (0:
  // only looks; a negative bound counts as 0). False for an invalid handle.
  bool waitExited(int timeoutMs);

 private:
  ScopedFd fd_;
  int64_t pid_ = -1;
};

}  // namespace ZVT::platform
