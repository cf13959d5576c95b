/*
 * Blocks SIGTERM and SIGINT, then takes them one at a time with sigtimedwait; both functions build
 * the same set. Blocking has to come first, since an unblocked signal would take its default
 * action and end the process instead of staying pending.
 */
#include "platform/process/stop_signals.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace ZVT::platform {
namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

bool blockStopSignals() {
  const sigset_t set = stopSignalSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int waitForStopSignal(int timeoutMs) {
  const sigset_t set = stopSignalSet();
  if (timeoutMs < 0) timeoutMs = 0;
  // 1500 ms becomes 1 s and 500000000 ns. The nanosecond part must stay below a full second, or
  // sigtimedwait fails with EINVAL.
  timespec left{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    const int signo = sigtimedwait(&set, nullptr, &left);
    if (signo > 0) return signo;
    if (errno != EINTR) return 0;
    // Interrupted by another signal's handler: wait out what is left.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spentNs =
        (now.tv_sec - started.tv_sec) * 1000000000LL + (now.tv_nsec - started.tv_nsec);
    const long long leftNs = static_cast<long long>(timeoutMs) * 1000000LL - spentNs;
    if (leftNs <= 0) return 0;
    left = {static_cast<time_t>(leftNs / 1000000000LL), static_cast<long>(leftNs % 1000000000LL)};
  }
}

}  // namespace ZVT::platform
