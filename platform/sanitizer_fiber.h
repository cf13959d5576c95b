// AddressSanitizer bookkeeping for code that switches stacks by itself. The
// sanitizer tracks one stack per thread; without these calls it would take a
// switched-to stack for stray memory and report false errors (or miss real
// ones). Every function here does nothing in a build without the sanitizer.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZVT_PLATFORM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZVT_PLATFORM_ASAN 1
#endif
#endif

#if defined(ZVT_PLATFORM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace ZVT::platform {

// True in a build with AddressSanitizer.
inline constexpr bool kAddressSanitizer =
#if defined(ZVT_PLATFORM_ASAN)
    true;
#else
    false;
#endif

// Announces a switch to the stack [bottom, bottom + size). `fakeStack`
// receives the sanitizer's per-stack state of the stack being left, to hand
// back to finishStackSwitch when this stack is resumed; null means the stack
// being left will never run again and its state can go.
inline void beginStackSwitch(void** fakeStack, const void* bottom, size_t size) {
#if defined(ZVT_PLATFORM_ASAN)
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
}

// Completes a switch once running on the new stack. `fakeStack` is what
// beginStackSwitch stored when this stack was left (null for a fresh one).
// Reports the range of the stack that was left (null and 0 without the
// sanitizer); either output may be null.
inline void finishStackSwitch(void* fakeStack, const void** fromBottom, size_t* fromSize) {
#if defined(ZVT_PLATFORM_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromSize);
#else
  (void)fakeStack;
  if (fromBottom != nullptr) *fromBottom = nullptr;
  if (fromSize != nullptr) *fromSize = 0;
#endif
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
