// Sanitizer bookkeeping for code that switches stacks by itself. Each
// sanitizer tracks one stack per thread unless told of a switch:
// AddressSanitizer would take a switched-to stack for stray memory and report
// false errors (or miss real ones); ThreadSanitizer would record the calls and
// accesses of one stack as those of another, and see no order between the
// work a stack did on one thread and the work it goes on with on the next.
// AddressSanitizer is told of each switch by the stack's range,
// ThreadSanitizer by a fiber made for each stack. Every function here does
// nothing in a build without the sanitizer it serves.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZVT_PLATFORM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZVT_PLATFORM_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZVT_PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZVT_PLATFORM_TSAN 1
#endif
#endif

#if defined(ZVT_PLATFORM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ZVT_PLATFORM_TSAN)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer records each instrumented function's entry and return on
// the fiber current at the time. A function that switches it to another
// fiber returns while that fiber is current, so it and every function it
// returns through before the stack switch itself go uninstrumented.
#define ZVT_PLATFORM_FIBER_SWITCH __attribute__((no_sanitize("thread")))
#else
#define ZVT_PLATFORM_FIBER_SWITCH
#endif

namespace ZVT::platform {

// True in a build with AddressSanitizer.
inline constexpr bool kAddressSanitizer =
#if defined(ZVT_PLATFORM_ASAN)
    true;
#else
    false;
#endif

// True in a build with ThreadSanitizer.
inline constexpr bool kThreadSanitizer =
#if defined(ZVT_PLATFORM_TSAN)
    true;
#else
    false;
#endif

namespace detail {
#if defined(ZVT_PLATFORM_TSAN)
// The fiber the last switch on this thread left, for finishStackSwitch.
inline thread_local void* t_leftFiber = nullptr;
#endif
}  // namespace detail

// The fiber of a stack made for switching to: made with the stack, freed
// (from another stack) once nothing switches to it any more. Null without
// ThreadSanitizer.
inline void* createStackFiber() {
#if defined(ZVT_PLATFORM_TSAN)
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

inline void destroyStackFiber(void* fiber) {
#if defined(ZVT_PLATFORM_TSAN)
  if (fiber != nullptr) __tsan_destroy_fiber(fiber);
#else
  (void)fiber;
#endif
}

// The fiber of the stack running now: a thread's own, unless a switch left
// it. Null without ThreadSanitizer.
inline void* currentStackFiber() {
#if defined(ZVT_PLATFORM_TSAN)
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

// Announces a switch to the stack [bottom, bottom + size) whose fiber is
// `fiber`; the caller switches right after, without returning first (see
// ZVT_PLATFORM_FIBER_SWITCH). `fakeStack` receives AddressSanitizer's
// per-stack state of the stack being left, to hand back to
// finishStackSwitch when this stack is resumed; null means the stack being
// left will never run again and its state can go. The switch orders what the
// stack left did before it against what the stack switched to does after.
ZVT_PLATFORM_FIBER_SWITCH inline void beginStackSwitch(void** fakeStack, void* fiber,
                                                       const void* bottom, size_t size) {
#if defined(ZVT_PLATFORM_ASAN)
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
#if defined(ZVT_PLATFORM_TSAN)
  detail::t_leftFiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(fiber, 0);
#else
  (void)fiber;
#endif
}

// Completes a switch once running on the new stack. `fakeStack` is what
// beginStackSwitch stored when this stack was left (null for a fresh one).
// Reports the range of the stack that was left (null and 0 without
// AddressSanitizer) and its fiber (null without ThreadSanitizer); any output
// may be null.
inline void finishStackSwitch(void* fakeStack, const void** fromBottom, size_t* fromSize,
                              void** fromFiber) {
#if defined(ZVT_PLATFORM_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromSize);
#else
  (void)fakeStack;
  if (fromBottom != nullptr) *fromBottom = nullptr;
  if (fromSize != nullptr) *fromSize = 0;
#endif
  if (fromFiber != nullptr) {
#if defined(ZVT_PLATFORM_TSAN)
    *fromFiber = detail::t_leftFiber;
#else
    *fromFiber = nullptr;
#endif
  }
}

// Clears the sanitizer's poison from [base, base + size), e.g. the redzones a
// stack's finished frames left behind, before the memory is used again.
inline void unpoison(void* base, size_t size) {
#if defined(ZVT_PLATFORM_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(base, size);
#else
  (void)base, (void)size;
#endif
}

}  // namespace ZVT::platform
