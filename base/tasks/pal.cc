// The platform layer on Linux: futexes for address waits, mmap for page
// blocks, POSIX threads and keys, sched_getcpu, the raw monotonic clock and
// our own context switch (pal_switch_x86_64.S).
#include "base/tasks/pal.h"

#include <algorithm>

#include "base/tasks/diag.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/futex.h"
#include "platform/os_thread.h"
#include "platform/pages.h"
#include "platform/sanitizer_fiber.h"

// The first code a fresh context runs (pal_switch_x86_64.S).
extern "C" void zvt_pal_context_start();

namespace STM::PAL {
namespace {

namespace platform = ZVT::platform;

// The kernel's infinite deadline.
constexpr uint64_t kNoDeadline = ~uint64_t{0};
// Longest single wait; longer deadlines make the caller loop.
constexpr uint64_t kMaxWaitMicros = 0xFFFFFFFFu;

// Once-states of the lazily made process-wide values.
constexpr uint32_t kOnceNone = 0, kOnceBusy = 1, kOnceReady = 2;

// Runs `init` exactly once across threads; later callers spin until it is
// done. The spin is short: both initialisers are a single system call.
template <typename Init>
void runOnce(std::atomic<uint32_t>& state, Init init) {
  if (state.load(std::memory_order_acquire) == kOnceReady) return;
  uint32_t expected = kOnceNone;
  if (state.compare_exchange_strong(expected, kOnceBusy, std::memory_order_acquire)) {
    init();
    state.store(kOnceReady, std::memory_order_release);
    return;
  }
  while (state.load(std::memory_order_acquire) != kOnceReady) __builtin_ia32_pause();
}

std::atomic<uint32_t> gKeyState{kOnceNone};
platform::ThreadKey gKey{};

std::atomic<uint32_t> gCountState{kOnceNone};
uint32_t gProcessorCount = 1;

void threadKeyDestructor(void* value) { STM::onThreadKeyDestroyed(value); }

platform::ThreadKey contextKey() {
  runOnce(gKeyState, [] {
    if (platform::createThreadKey(&threadKeyDestructor, &gKey) != 0)
      STM::diagnose(STM::DiagTag::kThreadKeyNotCreated);
  });
  return gKey;
}

// Page-rounded request plus the guard page; false when it overflows.
bool blockSizes(size_t requested, bool guard, size_t* total, size_t* guardSize) {
  const size_t page = platform::pageSize();
  size_t bytes = requested == 0 ? page : requested;
  if (bytes > ~size_t{0} - 2 * page) return false;
  bytes = (bytes + page - 1) & ~(page - 1);
  *guardSize = guard ? page : 0;
  *total = bytes + *guardSize;
  return true;
}

}  // namespace

uint64_t monotonicMicros() { return platform::rawMonotonicMicros(); }

bool futexWait(std::atomic<uint32_t>* addr, const uint32_t* expected, const uint64_t* deadline) {
  uint64_t timeout = platform::kFutexNoTimeout;
  if (deadline != nullptr && *deadline != kNoDeadline) {
    uint64_t now = monotonicMicros();
    if (now >= *deadline) return true;
    // Never 0 (which would mean no time-out): now < deadline here.
    timeout = std::min(*deadline - now, kMaxWaitMicros);
  }
  return platform::futexWait(addr, *expected, timeout) == platform::FutexResult::kTimedOut;
}

void futexWake(std::atomic<uint32_t>* addr, bool all) {
  if (all)
    platform::futexWakeAll(addr);
  else
    platform::futexWakeOne(addr);
}

uint64_t currentCpu() {
  int cpu = platform::currentCpu();
  if (cpu >= 0) return static_cast<uint64_t>(cpu);
  // Spread threads over 16 slots when the processor cannot be read.
  return (currentThread() * 0x9E3779B97F4A7C15ull) >> 60;
}

uint64_t currentThread() { return platform::currentThread(); }

void* mapPages(size_t* size, bool guard) {
  size_t total = 0;
  size_t guardSize = 0;
  if (!blockSizes(*size, guard, &total, &guardSize)) return nullptr;
  void* block = platform::mapWithGuard(total, guardSize);
  if (block == nullptr) return nullptr;
  *size = total;
  return static_cast<char*>(block) + guardSize;
}

bool unmapPages(void* addr, size_t* size, bool guard) {
  if (addr == nullptr) return false;
  size_t total = 0;
  size_t guardSize = 0;
  if (!blockSizes(*size, guard, &total, &guardSize)) return false;
  if (!platform::unmap(static_cast<char*>(addr) - guardSize, total)) return false;
  *size = total;
  return true;
}

uint64_t startThread(size_t stackSize, void* arg, void* (*entry)(void*)) {
  uint64_t thread = 0;
  if (platform::startThread(stackSize, entry, arg, &thread) != 0) {
    STM::diagnose(STM::DiagTag::kOsThreadNotCreated);
    return 0;
  }
  return thread;
}

int joinThread(uint64_t thread) { return platform::joinThread(thread); }

namespace {

// The key's value of this OS thread, kept beside the key: every kernel call
// reads it, and a thread-local load costs a fraction of the key's lookup. The
// key stays what the system tears down. Read only through the out-of-line
// function below, so that a routine that moved to another OS thread never
// reads the one it came from through a thread pointer kept across a switch.
thread_local void* t_contextValue __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

__attribute__((noinline)) void* getThreadContext() {
  void* value = t_contextValue;
  return value != nullptr ? value : platform::threadKeyValue(contextKey());
}

void setThreadContext(void* record, void* value) {
  static_cast<void**>(record)[1] = value;
  if (!setThreadKeyValue(record)) STM::diagnose(STM::DiagTag::kThreadContextNotStored);
}

bool setThreadKeyValue(void* value) {
  if (platform::setThreadKeyValue(contextKey(), value) != 0) return false;
  t_contextValue = value;
  return true;
}

uint32_t threadKeyPasses() { return platform::kThreadKeyPasses; }

uint32_t processorCount() {
  runOnce(gCountState, [] {
    int count = platform::onlineProcessorCount();
    gProcessorCount = count > 0 ? static_cast<uint32_t>(count) : 1;
  });
  return gProcessorCount;
}

// Needs its own frame pointer to start the walk; the build keeps frame
// pointers everywhere, and noinline keeps "the caller" meaningful.
__attribute__((noinline)) int backtrace(void** out, int capacity) {
  if (capacity <= 0) return 0;
  // Each frame holds the caller's frame pointer and, above it, the return
  // address. The chain ends at a zero return address, at a frame pointer that
  // does not move up the stack, or at one that is not 16-byte aligned.
  void* const* frame = static_cast<void* const*>(__builtin_frame_address(0));
  int count = 0;
  while (count < capacity) {
    void* ret = frame[1];
    if (ret == nullptr) break;
    out[count++] = ret;
    void* const* next = static_cast<void* const*>(frame[0]);
    if (next <= frame || (reinterpret_cast<uintptr_t>(next) & 15) != 0) break;
    frame = next;
  }
  return count;
}

void* makeContext(void* base, size_t size, Entry entry, void* arg) {
  uintptr_t top = (reinterpret_cast<uintptr_t>(base) + size) & ~uintptr_t{15};
  // The switch pops the first word and jumps there; the start code finds the
  // entry and its argument right above.
  void** sp = reinterpret_cast<void**>(top) - 3;
  sp[0] = reinterpret_cast<void*>(&zvt_pal_context_start);
  sp[1] = reinterpret_cast<void*>(entry);
  sp[2] = arg;
  return sp;
}

ZVT_PLATFORM_FIBER_SWITCH void fiberSwitchBegin(void** fakeStack, void* targetFiber,
                                                const void* targetBottom, size_t targetSize) {
  platform::beginStackSwitch(fakeStack, targetFiber, targetBottom, targetSize);
}

void fiberSwitchEnd(void* fakeStack, const void** fromBottom, size_t* fromSize, void** fromFiber) {
  platform::finishStackSwitch(fakeStack, fromBottom, fromSize, fromFiber);
}

void* newFiber() { return platform::createStackFiber(); }

void deleteFiber(void* fiber) { platform::destroyStackFiber(fiber); }

void* currentFiber() { return platform::currentStackFiber(); }

void unpoisonStack(void* base, size_t size) { platform::unpoison(base, size); }

void currentThreadStack(void** bottom, size_t* size) { platform::currentStack(bottom, size); }

}  // namespace STM::PAL
