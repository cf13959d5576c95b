// Test support: waits, with a bound, for a condition another thread makes
// true.
#pragma once

#include <chrono>
#include <thread>

namespace ZVT::test {

// Polls `condition` every `sleepMs` until it holds (true) or `seconds` have
// passed (false).
template <class F>
bool eventually(F&& condition, double seconds = 5.0, int sleepMs = 2) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
  return true;
}

}  // namespace ZVT::test
