// OS threads (POSIX threads underneath): start with an exact stack size,
// join, identities, the caller's stack range, system thread names and
// thread-specific keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVT::platform {

// Starts a joinable thread running entry(arg) on a stack of exactly
// `stackSize` bytes (the system's own guard page comes on top). Stores the
// thread's identity in *thread and returns 0, or returns the error number.
int startThread(size_t stackSize, void* (*entry)(void*), void* arg, uint64_t* thread);

// Waits for the thread to end and releases it; 0 or the error number.
int joinThread(uint64_t thread);

// The calling thread's identity (the same value startThread reported).
uint64_t currentThread();

// The kernel's id of the calling thread (as in /proc/self/task).
int64_t currentThreadOsId();

// The calling thread's stack as [*bottom, *bottom + *size). False, with both
// outputs cleared, when the system cannot tell.
bool currentStack(void** bottom, size_t* size);

// The longest system thread name (the kernel keeps 15 bytes and a zero).
inline constexpr size_t kMaxSystemThreadName = 15;

// Sets the calling thread's system name (/proc/self/task/TID/comm) to
// `name`, cut to kMaxSystemThreadName bytes without splitting a UTF-8
// character. 0 or the error number. The process's initial thread keeps its
// name: on Linux it is the process's own name (ps, pgrep, core file names).
int setCurrentThreadSystemName(const char* name);

// Thread-specific keys. The destructor runs at thread exit for every thread
// whose value is not null, with the value (already reset to null); a
// destructor that installs a value again is called again in the next pass,
// up to the system's limit of passes (at least 4 here).
struct ThreadKey {
  unsigned id;
};
// The passes a destructor can count on. ThreadSanitizer ends its own record
// of a thread in the system's last pass, before the destructors of keys made
// after its own: instrumented code must be done by then.
inline constexpr unsigned kThreadKeyPasses =
#if defined(__SANITIZE_THREAD__)
    3;
#else
    4;
#endif
// Creates a key; 0 or the error number.
int createThreadKey(void (*destructor)(void*), ThreadKey* key);
// The calling thread's value for `key` (null when none was set).
void* threadKeyValue(ThreadKey key);
// Sets the calling thread's value for `key`; 0 or the error number.
int setThreadKeyValue(ThreadKey key, void* value);

}  // namespace ZVT::platform
