/*
 * Wraps the raw futex system call in one wait and two wakes. All three go through futexCall with
 * the process-private operations, so waiter and waker must be in the same process. The wait turns
 * errno into a FutexResult, and the wakes turn a failure into a count of 0.
 */
#include "platform/futex.h"

#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ZVT::platform {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit words");

uint32_t* wordAddress(const std::atomic<uint32_t>* word) {
  // The kernel only reads the word; the cast drops const and atomic for the
  // system call interface.
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(word));
}

// The last two arguments of the system call play no part in plain waits and wakes.
long futexCall(const std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, wordAddress(word), op, value, timeout, nullptr, 0);
}

}  // namespace

FutexResult futexWait(const std::atomic<uint32_t>* word, uint32_t expected,
                      uint64_t timeoutMicros) {
  timespec relative;
  const timespec* timeout = nullptr;
  if (timeoutMicros != kFutexNoTimeout) {
    // The time-out is relative. 2500000 microseconds become 2 s and 500000000 ns; the remainder
    // keeps tv_nsec below one second, as the kernel demands.
    relative.tv_sec = static_cast<time_t>(timeoutMicros / 1000000u);
    relative.tv_nsec = static_cast<long>(timeoutMicros % 1000000u) * 1000;
    timeout = &relative;
  }
  if (futexCall(word, FUTEX_WAIT_PRIVATE, expected, timeout) == 0) return FutexResult::kWoken;
  switch (errno) {
    case ETIMEDOUT:
      return FutexResult::kTimedOut;
    case EAGAIN:
      return FutexResult::kValueChanged;
    case EINTR:
      return FutexResult::kInterrupted;
    default:
      // Other errors send the caller back to check its condition.
      return FutexResult::kWoken;
  }
}

int futexWakeOne(const std::atomic<uint32_t>* word) {
  long n = futexCall(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
  return n < 0 ? 0 : static_cast<int>(n);
}

int futexWakeAll(const std::atomic<uint32_t>* word) {
  // INT_MAX is the largest count the kernel takes, hence everyone.
  long n = futexCall(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  return n < 0 ? 0 : static_cast<int>(n);
}

}  // namespace ZVT::platform
