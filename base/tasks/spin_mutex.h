// ZVT::SpinMutex: a one-byte lock (0 free, 1 held) for very short critical
// sections. A failed burst of attempts yields on kernel routines; plain
// threads start the next burst at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace ZVT {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock();
  bool tryLock() { return (byte_.exchange(1, std::memory_order_acquire) & 1) == 0; }
  void unlock() { byte_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint8_t> byte_{0};
};

}  // namespace ZVT
