// Static-initialisation guards and autorelease-pool scopes.
//
// The program defines the C++ ABI's guard functions (__cxa_guard_acquire,
// __cxa_guard_release, __cxa_guard_abort) itself, so that a routine that
// finds another party initialising the same function-local static parks on
// the kernel-wide wait list instead of blocking its worker thread. Only the
// guard's first two bytes are used: byte 0 is the done mark; byte 1 is 0 idle,
// 1 done, 2 running, 6 running with waiters.
//
// Autorelease pools have no meaning on Linux; the scope keeps their one
// contract that matters to the kernel: while a routine has a pool open it is
// pinned to its OS thread.
#pragma once

#include <cstdint>

namespace STM {

// Opens a pool scope; returns its token. The outermost pool opened on a
// kernel thread's routine raises the routine's lock count.
uintptr_t autoreleasePoolPush();
// Closes the pool of `token`; closing the outermost one lowers the lock count.
void autoreleasePoolPop(uintptr_t token);

class AutoreleasePoolScope {
 public:
  AutoreleasePoolScope() : token_(autoreleasePoolPush()) {}
  ~AutoreleasePoolScope() { autoreleasePoolPop(token_); }
  AutoreleasePoolScope(const AutoreleasePoolScope&) = delete;
  AutoreleasePoolScope& operator=(const AutoreleasePoolScope&) = delete;

 private:
  uintptr_t token_;
};

}  // namespace STM
