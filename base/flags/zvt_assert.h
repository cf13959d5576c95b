// Asserts. A failed ZVTASSERT goes, in this order, past the ignore list
// (FString::DisabledAsserts: comma-separated decimal assertion hashes,
// consulted only once flags are loaded), the assert hook and the debugger
// check, and otherwise ends the process through ZVT::crash with SoftAssert:
//
//   ZVTASSERT(index < size);
//
// With a debugger attached a failed assert breaks into it and the program
// goes on.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FSTRING(DisabledAsserts)

namespace ZVT {

// The assert hook: true suppresses the failure.
using AssertCallback = bool (*)(const char* expression, const char* file, uint32_t line,
                                const char* function);
// Store the hook and return the previous one. Meant for start-up.
AssertCallback setAssertCallback(AssertCallback callback);
AssertCallback getAssertCallback();

// The hash that the ignore list names an assert by: built from the last
// component of `file`, then `function`, then `expression` (null reads as
// empty), so that it does not depend on where the sources were built.
uint64_t assertionHash(const char* file, const char* function, const char* expression);

// The entry behind ZVTASSERT. Returns false when the failure is ignored (a
// listed hash, the hook, or an assert failing while another is handled on
// the same thread), the break-on-assert value (true) when a debugger is
// attached, and otherwise does not return.
bool assertionFailed(const char* expression, const char* file, uint32_t line, const char* function);

// The body of assertionFailed with a message for the crash text.
bool handleAssertion(const char* expression, const char* file, uint32_t line, const char* function,
                     const char* message);

// Logs "[<name>] ASSERTION FAILED: <message>" at Critical when the channel's
// level is 6 or more and its threshold is not 0; otherwise nothing.
void logAssertionFailed(uint64_t channel, const char* name, const char* message);

}  // namespace ZVT

#define ZVT_DEBUG_BREAK() __asm__ volatile("int3")

#define ZVTASSERT(expression)                                              \
  do {                                                                     \
    if (__builtin_expect(!(expression), 0) &&                              \
        ::ZVT::assertionFailed(#expression, __FILE__, __LINE__, __func__)) \
      ZVT_DEBUG_BREAK();                                                   \
  } while (0)
