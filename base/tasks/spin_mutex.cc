/*
 * Takes the byte by bursts of atomic exchanges, letting other routines run between bursts.
 */
#include "base/tasks/spin_mutex.h"

#include "base/flags/fast_flags.h"
#include "base/tasks/kernel.h"

ZVT_DFINT(SpinMutexAttemptsBeforeYield, 8)

namespace ZVT {

void SpinMutex::lock() {
  const int32_t flag = DFInt::SpinMutexAttemptsBeforeYield;
  // A flag of 1, 0 or less still gives one attempt per burst.
  const int32_t attempts = flag < 2 ? 1 : flag;
  for (;;) {
    for (int32_t i = 0; i < attempts; ++i)
      if ((byte_.exchange(1, std::memory_order_acquire) & 1) == 0) return;
    if (STM::KernelApi::isRoutine()) STM::KernelApi::yield(1);
  }
}

}  // namespace ZVT
