/*
 * Implements a mutex that stays a single word until there is contention, a movable lock holder and
 * a condition, the last being a thin layer over the STM kernel calls. The mutex word is 1 when
 * free, 3 when held without a kernel object, and otherwise an even kernel handle. Once a handle is
 * installed, locking and unlocking go through that object until the mutex is destroyed.
 */
#include "base/runtime/tvq_lock.h"

#include <cstdio>

namespace TVQ {

void panic(const char* text) {
  std::fprintf(stderr, "TVQ PANIC: %s\n", text);
  std::fflush(stderr);
  std::terminate();
}

// ---------------------------------------------------------------------------
// Mutex.

Mutex::~Mutex() {
  // Only a non-zero even word is a handle; 1 and 3 own nothing.
  uint64_t w = word_.load(std::memory_order_acquire);
  if ((w & 1) == 0 && w != 0) STM::Mutex::destroy(handleSlot());
}

bool Mutex::installObject(uint64_t* observed) {
  // The mutex is held without a kernel object: make one that stands for the
  // hold (or, over 1, for our own lock) and install it.
  STM::Handle fresh = 0;
  STM::Mutex::create(&fresh, "TVQ::Mutex");
  // Locked before it is published, so no other thread can take the object while it stands for an
  // existing hold.
  STM::Mutex::tryLock(&fresh);
  uint64_t w = *observed;
  for (;;) {
    if (word_.compare_exchange_weak(w, fresh, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      *observed = w;
      // If the word was 1, the mutex was free and the locked object is now the caller's own hold.
      // If it was 3, the object stands for the present holder, and the caller still has to wait on
      // it.
      return w == 1;
    }
    // A failed exchange reloads w. An odd value means another try with the same object.
    if ((w & 1) == 0) {
      // Another party installed an object first.
      STM::Mutex::unlock(&fresh);
      STM::Mutex::destroy(&fresh);
      *observed = w;
      return false;
    }
  }
}

void Mutex::lockSlow(uint64_t w) {
  // The inline attempt found w instead of 1.
  if (w & 1) {
    if (installObject(&w)) return;
  }
  // Reached only when the word is a handle, either found there or just installed.
  STM::Mutex::lock(handleSlot());
}

void Mutex::unlockSlow() { STM::Mutex::unlock(handleSlot()); }

bool Mutex::tryLock() {
  uint64_t w = word_.load(std::memory_order_acquire);
  if (w & 1) {
    // A mutex held inline fails at once, without creating a kernel object.
    return w == 1 && word_.compare_exchange_strong(w, 3, std::memory_order_acquire);
  }
  return STM::Mutex::tryLock(handleSlot());
}

bool Mutex::tryLockUntil(uint64_t deadline) {
  uint64_t w = word_.load(std::memory_order_acquire);
  if (w == 1 && word_.compare_exchange_strong(w, 3, std::memory_order_acquire)) return true;
  if (w & 1) {
    if (installObject(&w)) return true;
  }
  // Zero is replaced by 1, so the kernel call never receives a deadline of 0.
  return STM::Mutex::lockUntil(handleSlot(), deadline == 0 ? 1 : deadline);
}

bool Mutex::tryLockFor(uint64_t micros) {
  const uint64_t now = STM::KernelApi::getMonotonicTimeMicros();
  // Saturates instead of wrapping: with now at 1000 and micros 500 below the maximum, the plain
  // sum would wrap to 499, a moment already past.
  return tryLockUntil(micros >= ~uint64_t{0} - now ? ~uint64_t{0} - 1 : now + micros);
}

// ---------------------------------------------------------------------------
// UniqueLock.

UniqueLock<Mutex>::UniqueLock(Mutex& mutex, int mode) : word_(reinterpret_cast<uintptr_t>(&mutex)) {
  switch (mode) {
    case kLock:
      mutex.lock();
      word_ |= 1;
      break;
    case kAdopt:
      // The caller must already hold the mutex; only the flag is set here.
      word_ |= 1;
      break;
    case kTry:
      if (mutex.tryLock()) word_ |= 1;
      break;
    default:
      break;
  }
}

UniqueLock<Mutex>& UniqueLock<Mutex>::operator=(UniqueLock&& other) noexcept {
  if (this != &other) {
    if (owns()) mutex()->unlock();
    // Emptying the source keeps its destructor from unlocking a second time.
    word_ = std::exchange(other.word_, 0);
  }
  return *this;
}

UniqueLock<Mutex>::~UniqueLock() {
  if (owns()) mutex()->unlock();
}

void UniqueLock<Mutex>::checkCanLock() const {
  // A word below 2 has no mutex address.
  if (word_ < 2 || owns()) panic("Condition failed: s.ptr() && !s.owned()");
}

void UniqueLock<Mutex>::lock() {
  checkCanLock();
  mutex()->lock();
  word_ |= 1;
}

bool UniqueLock<Mutex>::tryLock() {
  checkCanLock();
  if (mutex()->tryLock()) word_ |= 1;
  return owns();
}

bool UniqueLock<Mutex>::tryLockFor(uint64_t micros) {
  checkCanLock();
  if (mutex()->tryLockFor(micros)) word_ |= 1;
  return owns();
}

bool UniqueLock<Mutex>::tryLockUntil(uint64_t deadline) {
  checkCanLock();
  if (mutex()->tryLockUntil(deadline)) word_ |= 1;
  return owns();
}

void UniqueLock<Mutex>::unlock() {
  if (!owns()) panic("Condition failed: s.owned()");
  word_ &= ~uintptr_t{1};
  mutex()->unlock();
}

// ---------------------------------------------------------------------------
// Condition.

Condition::Condition(const char* name) : handle_(0) { STM::Condition::create(&handle_, name); }

Condition::~Condition() {
  if (handle_ != 0) STM::Condition::destroy(&handle_);
}

uint64_t Condition::getGeneration() { return STM::Condition::getGeneration(&handle_); }

void Condition::wait(const Detail::InlineCallback& predicate) {
  STM::Condition::wait(&handle_, predicate);
}

bool Condition::waitFor(uint64_t micros, const Detail::InlineCallback& predicate) {
  return STM::Condition::waitFor(&handle_, micros, predicate);
}

bool Condition::waitUntil(uint64_t deadline, const Detail::InlineCallback& predicate) {
  return STM::Condition::waitUntil(&handle_, deadline, predicate);
}

void Condition::notifyOne() { STM::Condition::notifyOne(&handle_); }

void Condition::notifyAll() { STM::Condition::notifyAll(&handle_); }

bool Condition::waitUntilWithLock(UniqueLock<Mutex>& lock, uint64_t deadline) {
  // Read while the lock is still held, so a notification between the unlock and the wait changes
  // the generation and ends the wait.
  const uint64_t seen = getGeneration();
  lock.unlock();
  const bool timedOut = waitUntil(deadline, [this, seen] { return getGeneration() != seen; });
  // Taken again after a time-out as well, so the call can return later than the deadline.
  lock.lock();
  return timedOut;
}

}  // namespace TVQ
