// The runtime core's everyday locks over the task kernel: TVQ::Mutex (one
// word, a kernel object only once contended), the lock holder
// TVQ::UniqueLock, TVQ::Condition (a kernel condition with a notification
// counter and predicate waits), TVQ::callOnce, and the thin forwarders onto
// the kernel's statistics, slots, workers, time and pages.
//
// Blocking parks the calling routine; its worker runs other routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "base/tasks/kernel.h"

namespace TVQ {

namespace Detail {
// The callable of kernel waits and once-calls: a manager function, the object
// pointer, 128 bytes of inline storage and a flag word.
using InlineCallback = STM::Callable;

template <typename F>
InlineCallback makeInlineCallback(F&& f) {
  InlineCallback c;
  InlineCallback::make(&c, std::forward<F>(f));
  return c;
}
}  // namespace Detail

// A mutex of one word: 1 unlocked, 3 locked with nobody waiting, otherwise
// the handle of the kernel mutex (labelled "TVQ::Mutex") made on first
// contention, through which every later lock and unlock goes.
class Mutex {
 public:
  explicit Mutex(const char* name = nullptr) : word_(1) { (void)name; }
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The uncontended paths are one compare-and-swap each, inline.
  void lock() {
    uint64_t expected = 1;
    if (!word_.compare_exchange_strong(expected, 3, std::memory_order_acquire)) lockSlow(expected);
  }
  void unlock() {
    uint64_t expected = 3;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_release)) unlockSlow();
  }
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline);

  // For diagnostics and tests: the raw word.
  uint64_t word() const { return word_.load(std::memory_order_acquire); }

 private:
  // Installs a kernel object over an odd word; true when the caller owns the
  // lock through it already.
  bool installObject(uint64_t* observed);
  void lockSlow(uint64_t observed);
  void unlockSlow();
  STM::Handle* handleSlot() { return reinterpret_cast<STM::Handle*>(&word_); }

  std::atomic<uint64_t> word_;
};

template <typename M = Mutex>
class UniqueLock;

// Holder of a TVQ::Mutex: mutex pointer with bit 0 = owned. Construction
// modes: 0 lock now, 1 adopt, 2 defer, 3 try. Misuse is fatal.
template <>
class UniqueLock<Mutex> {
 public:
  static constexpr int kLock = 0, kAdopt = 1, kDefer = 2, kTry = 3;

  UniqueLock() : word_(0) {}
  explicit UniqueLock(Mutex& mutex, int mode = kLock);
  UniqueLock(UniqueLock&& other) noexcept : word_(std::exchange(other.word_, 0)) {}
  UniqueLock& operator=(UniqueLock&& other) noexcept;
  ~UniqueLock();
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock();
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline);
  void unlock();
  bool owns() const { return (word_ & 1) != 0; }
  Mutex* mutex() const { return reinterpret_cast<Mutex*>(word_ & ~uintptr_t{1}); }
  // Forgets the mutex without unlocking it.
  Mutex* release() { return reinterpret_cast<Mutex*>(std::exchange(word_, 0) & ~uintptr_t{1}); }

 private:
  void checkCanLock() const;
  uintptr_t word_;
};

// A condition: the handle of a kernel condition whose label is the wait
// label. Waits take a predicate the kernel evaluates; getGeneration lets a
// caller detect a notify between reading its state and parking.
class Condition {
 public:
  explicit Condition(const char* name);
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  uint64_t getGeneration();
  void wait(const Detail::InlineCallback& predicate);
  // Return true when the wait timed out.
  bool waitFor(uint64_t micros, const Detail::InlineCallback& predicate);
  bool waitUntil(uint64_t deadline, const Detail::InlineCallback& predicate);
  void notifyOne();
  void notifyAll();

  // Reads the generation, releases the held lock, waits until notified or
  // the deadline, and re-takes the lock. True when the wait timed out.
  bool waitUntilWithLock(UniqueLock<Mutex>& lock, uint64_t deadline);

  // Returns at once when the predicate holds; otherwise waits as above and
  // re-checks after every wake-up until it holds or the deadline passes.
  // True when the predicate holds on return.
  template <typename P>
  bool waitUntilLocked(UniqueLock<Mutex>& lock, uint64_t deadline, P&& predicate) {
    while (!predicate()) {
      if (waitUntilWithLock(lock, deadline)) return predicate();
    }
    return true;
  }

  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Detail::InlineCallback>) void wait(F&& predicate) {
    wait(Detail::makeInlineCallback(std::forward<F>(predicate)));
  }
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Detail::InlineCallback>) bool waitFor(uint64_t micros,
                                                                                  F&& predicate) {
    return waitFor(micros, Detail::makeInlineCallback(std::forward<F>(predicate)));
  }
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Detail::InlineCallback>) bool waitUntil(
      uint64_t deadline, F&& predicate) {
    return waitUntil(deadline, Detail::makeInlineCallback(std::forward<F>(predicate)));
  }

 private:
  STM::Handle handle_;
};

// Runs `callable` once for `flag` (0 not run, 1 running, 2 done). A callable
// that throws leaves the flag at 0, so that the next caller runs it again;
// the exception passes to the caller that ran it. Concurrent callers park.
using OnceFlag = std::atomic<uint32_t>;

template <typename F>
void callOnce(OnceFlag& flag, F&& callable) {
  if (flag.load(std::memory_order_acquire) == 2) return;
  std::exception_ptr error;
  STM::Callable wrapper;
  STM::Callable::make(&wrapper, [&callable, &error]() -> bool {
    try {
      callable();
      return false;
    } catch (...) {
      error = std::current_exception();
      return true;
    }
  });
  STM::KernelApi::callOnce(&flag, wrapper);
  wrapper.reset();
  if (error) std::rethrow_exception(error);
}

// Forwarders onto the task kernel.
inline int32_t getSchedulerStatistics(uint64_t* buffer) {
  return STM::KernelApi::getStatistics(buffer);
}
inline uint64_t setSchedulerSlot(uint32_t index, int64_t value) {
  return STM::KernelApi::setSlot(index, value);
}
inline int64_t getSchedulerSlot(uint32_t index) { return STM::KernelApi::getSlot(index); }
inline void setSchedulerStatisticsMode(uint32_t mode) { STM::KernelApi::setStatisticsMode(mode); }
inline uint32_t getSchedulerStatisticsMode() { return STM::KernelApi::getStatisticsMode(); }
inline void adjustContextLockCount(bool increase) { STM::KernelApi::adjustLockCount(increase); }
inline bool isContextLockedToThread() { return STM::KernelApi::isLockedToThread(); }
inline int32_t setWorkerCount(int32_t count) { return STM::KernelApi::setWorkerCount(count); }
inline int32_t getWorkerCount() { return STM::KernelApi::getWorkerCount(); }
inline STM::Worker* getWorker(int32_t index) { return STM::KernelApi::getWorker(index); }
inline uint64_t getMonotonicTimeMicros() { return STM::KernelApi::getMonotonicTimeMicros(); }
inline uint64_t getStartTimeMicros() { return STM::KernelApi::startTime(); }
inline uint64_t getInfiniteDeadline() { return STM::KernelApi::getInfiniteDeadline(); }
inline void* allocatePages(size_t bytes) { return STM::KernelApi::allocatePages(bytes); }
inline void freePages(void* block, size_t bytes) { STM::KernelApi::freePages(block, bytes); }

// Writes "TVQ PANIC: <text>\n" to standard error and terminates.
[[noreturn]] void panic(const char* text);

}  // namespace TVQ
