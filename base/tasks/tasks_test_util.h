// Helpers of the task tests.
#pragma once

#include <chrono>
#include <thread>

#include "base/runtime/time.h"

namespace ZVT::test {

// Polls `done` every millisecond or two for up to `seconds`; whether it
// came true.
template <typename F>
bool waitFor(F done, double seconds = 10) {
  const double end = ZVT::Time::now() + seconds;
  while (!done()) {
    if (ZVT::Time::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ZVT::test
