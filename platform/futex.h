// Address-based blocking on 32-bit words (Linux futexes, process-private).
// A waiter sleeps only while the word still holds the value it expects, so a
// store-then-wake on the other side can never be missed.
#pragma once

#include <atomic>
#include <cstdint>

namespace ZVT::platform {

enum class FutexResult {
  kWoken,         // a wake (or a spurious wake-up): re-check the condition
  kTimedOut,      // the time-out ran out
  kValueChanged,  // the word did not hold the expected value; nothing waited
  kInterrupted,   // a signal handler ran
};

// No time-out for futexWait.
inline constexpr uint64_t kFutexNoTimeout = 0;

// Blocks the calling thread while *word == expected, for at most
// `timeoutMicros` microseconds (kFutexNoTimeout waits without limit).
// Failures other than the four results count as `kWoken`, which callers must
// treat as "re-check" anyway.
FutexResult futexWait(const std::atomic<uint32_t>* word, uint32_t expected, uint64_t timeoutMicros);

// Wakes at most one thread blocked on `word`; returns the number woken.
int futexWakeOne(const std::atomic<uint32_t>* word);
// Wakes every thread blocked on `word`; returns the number woken.
int futexWakeAll(const std::atomic<uint32_t>* word);

}  // namespace ZVT::platform
