// The task kernel's platform layer: the only place where the kernel talks to
// the operating system. Time, address waits, page mapping, OS threads, the
// thread-local context key, processor numbers, frame-pointer backtraces and the
// machine-level context switch that moves a routine between stacks.
//
// Everything here reports kernel diagnostics ("PAL.Darwin,105", "Manager,23",
// ...) through STM::diagnose; the Linux mechanisms underneath live in
// platform/ and only return errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace STM {

// Called by the platform layer with the thread-local key's value when an OS
// thread ends (once per destructor pass). Defined by the kernel.
void onThreadKeyDestroyed(void* value);

namespace PAL {

// Raw monotonic time in microseconds.
uint64_t monotonicMicros();

// Blocks while *addr == *expected. With a deadline (absolute microseconds on
// the monotonic clock): returns true at once when now >= deadline, otherwise
// waits at most deadline - now (capped at 0xFFFFFFFF us; the caller loops).
// A null deadline or the all-ones (infinite) deadline waits without limit.
// Returns true only when the operating system reported the time-out.
bool futexWait(std::atomic<uint32_t>* addr, const uint32_t* expected, const uint64_t* deadline);
// Wakes one waiter on addr, or all of them when `all` is set.
void futexWake(std::atomic<uint32_t>* addr, bool all);

// The processor the caller runs on; when that cannot be read, a value 0..15
// derived from the calling thread's identity.
uint64_t currentCpu();
// The calling OS thread's identity (pthread_self).
uint64_t currentThread();

// Maps *size bytes (rounded up to whole pages; 0 means one page) readable and
// writable, with one inaccessible guard page in front when `guard` is set.
// Returns the address just above the guard page and stores the total mapped
// size (guard included) in *size; null when mapping fails.
void* mapPages(size_t* size, bool guard);
// Unmaps a block that mapPages returned for the same size and guard flag;
// stores the unmapped size. False for a null address or a failed unmap.
bool unmapPages(void* addr, size_t* size, bool guard);

// Starts a joinable OS thread with exactly `stackSize` bytes of stack running
// entry(arg). Reports "PAL.Darwin,105" and returns 0 when creation fails.
// (The C library may reuse the cached, somewhat larger stack of a finished
// thread; currentThreadStack reports the real range.)
uint64_t startThread(size_t stackSize, void* arg, void* (*entry)(void*));
// Waits for the OS thread to end; returns the error code (0 on success).
int joinThread(uint64_t thread);

// The calling thread's value of the kernel's thread-local key (created on
// first use with a destructor that calls STM::onThreadKeyDestroyed;
// "PAL.Darwin,145" when it cannot be created).
void* getThreadContext();
// Stores `value` in the record's second word and installs the record as the
// calling thread's key value ("PAL.Darwin,154" on failure).
void setThreadContext(void* record, void* value);
// Installs a raw key value (the record itself, or a tombstone); false on
// failure. The caller reports its own diagnostic.
bool setThreadKeyValue(void* value);
// How many destructor passes a thread's key value may stay for.
uint32_t threadKeyPasses();

// Number of online processors, read once.
uint32_t processorCount();

// Return addresses of the caller's frames by frame-pointer walk; capacity <= 0
// gives 0.
int backtrace(void** out, int capacity);

// The machine context switch. A suspended context is named by its stack
// pointer. switchContext suspends the caller and continues the target; the
// target receives the caller's stack pointer and `value`. When some later
// switch resumes the caller, switchContext returns what that switch passed.
struct Transfer {
  void* from;   // stack pointer of the context that switched to us
  void* value;  // the value it handed over
};
using Entry = void (*)(void* arg, Transfer t);
// Prepares a fresh stack [base, base + size) so that switching to the returned
// stack pointer calls entry(arg, transfer). entry must never return (the
// trampoline traps if it does).
void* makeContext(void* base, size_t size, Entry entry, void* arg);
Transfer switchContext(void* target, void* value);

// Sanitizer bookkeeping for stack switches. Without a sanitizer these do
// nothing. fiberSwitchBegin is called right before switchContext with the
// target's fiber and stack range (fakeStack null when the current stack is
// being left for good); fiberSwitchEnd right after control arrives on a
// stack, and reports the stack that was left and its fiber. A stack made for
// switching to has a fiber of its own, made with newFiber and freed with
// deleteFiber from another stack once nothing switches to it any more; a
// thread's own stack has the fiber currentFiber reports there.
void fiberSwitchBegin(void** fakeStack, void* targetFiber, const void* targetBottom,
                      size_t targetSize);
void fiberSwitchEnd(void* fakeStack, const void** fromBottom, size_t* fromSize, void** fromFiber);
void* newFiber();
void deleteFiber(void* fiber);
void* currentFiber();
// Clears sanitizer poison left on a stack by a routine that ended.
void unpoisonStack(void* base, size_t size);
// The calling OS thread's own stack range.
void currentThreadStack(void** bottom, size_t* size);

}  // namespace PAL
}  // namespace STM
