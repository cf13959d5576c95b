/*
 * Lets one party at a time run a static's initialiser, with the guard's state byte as a small
 * lock, and keeps a routine pinned while its outermost pool is open. A caller that gets 1 from
 * acquire must end with release or abort; both wake the parked waiters. Pool tokens tie each pop
 * to its push.
 */
#include "base/tasks/static_guards.h"

#include <cxxabi.h>

#include <atomic>

#include "base/tasks/internal/kernel_internal.h"

namespace {

std::atomic<uint8_t>* doneByte(__cxxabiv1::__guard* guard) {
  return reinterpret_cast<std::atomic<uint8_t>*>(guard);
}
std::atomic<uint8_t>* stateByte(__cxxabiv1::__guard* guard) {
  return reinterpret_cast<std::atomic<uint8_t>*>(reinterpret_cast<char*>(guard) + 1);
}

constexpr uint8_t kIdle = 0;
constexpr uint8_t kDone = 1;
constexpr uint8_t kRunning = 2;
constexpr uint8_t kWaiterBit = 4;
constexpr uint8_t kRunningWithWaiters = kRunning | kWaiterBit;

}  // namespace

extern "C" int __cxa_guard_acquire(__cxxabiv1::__guard* guard) {
  if (doneByte(guard)->load(std::memory_order_acquire) != 0) return 0;
  std::atomic<uint8_t>* state = stateByte(guard);
  uint8_t v = kIdle;
  if (state->compare_exchange_strong(v, kRunning, std::memory_order_acq_rel)) return 1;
  for (;;) {
    if (v == kDone) return 0;
    if (!(v & kRunning)) {
      v = kIdle;
      if (state->compare_exchange_strong(v, kRunning, std::memory_order_acq_rel)) return 1;
      continue;
    }
    // Marks that someone waits, since release and abort wake the list only when they find
    // kWaiterBit: 2 becomes 6.
    if (v == kRunning) {
      if (!state->compare_exchange_strong(v, kRunningWithWaiters, std::memory_order_acq_rel)) {
        continue;  // v holds the new value: 0 retries the claim, 1 returns
      }
    }
    STM::Callable notBusy;
    // The wait list is shared by all guards, so the park is tied to this guard's byte leaving 6.
    STM::Callable::make(&notBusy, [state] {
      return state->load(std::memory_order_acquire) != kRunningWithWaiters;
    });
    STM::KernelApi::parkOnKernelList(notBusy, "STM::guard");
    // Claims again after the park: an abort leaves 0 and this succeeds, while a finished
    // initialiser leaves 1, so v becomes 1 and the loop returns 0.
    v = kIdle;
    if (state->compare_exchange_strong(v, kRunning, std::memory_order_acq_rel)) return 1;
  }
}

extern "C" void __cxa_guard_release(__cxxabiv1::__guard* guard) {
  doneByte(guard)->store(1, std::memory_order_release);
  if (stateByte(guard)->exchange(kDone, std::memory_order_acq_rel) & kWaiterBit)
    STM::KernelApi::wakeKernelList();
}

extern "C" void __cxa_guard_abort(__cxxabiv1::__guard* guard) {
  if (stateByte(guard)->exchange(kIdle, std::memory_order_acq_rel) & kWaiterBit)
    STM::KernelApi::wakeKernelList();
}

namespace STM {
namespace {

// Tokens only need to be distinct within an OS thread's nesting.
thread_local uintptr_t t_nextToken = 0;

}  // namespace

uintptr_t autoreleasePoolPush() {
  const uintptr_t token = ++t_nextToken;
  void** slot = nullptr;
  Context* me = currentContext(&slot);
  // Only the outermost pool fills the slot: with tokens 1 and 2 nested, popping 2 matches nothing
  // and popping 1 lowers the lock count.
  if (*slot != nullptr) return token;
  if (hasStack(me) && threadOf(me) != nullptr) {
    KernelApi::adjustLockCount(true);
    *slot = reinterpret_cast<void*>(token);
  }
  return token;
}

void autoreleasePoolPop(uintptr_t token) {
  void** slot = nullptr;
  currentContext(&slot);
  if (*slot == reinterpret_cast<void*>(token)) {
    *slot = nullptr;
    KernelApi::adjustLockCount(false);
  }
}

}  // namespace STM
