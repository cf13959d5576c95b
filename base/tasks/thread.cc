/*
 * Puts C++ classes over the STM kernel's threads, semaphores and local slots. SharedMutex counts
 * readers in state_ and uses two semaphores: permits_, which a writer takes whole and a waiting
 * reader singly, and drained_, on which a writer waits for readers already in. UpgradeMutex adds
 * an inner mutex that writers and upgraders take first, and SharedLock and UpgradeLock track
 * ownership of these mutexes. LocalSlot sets up and tears down a slot's cells and caches the
 * scope-0 cell per OS thread.
 */
#include "base/tasks/thread.h"

#include "base/tasks/internal/kernel_internal.h"

namespace TVQ {
namespace {

STM::Callable entryCallable(function<void()> entry) {
  STM::Callable c;
  STM::Callable::make(&c, [entry = std::move(entry)]() mutable {
    if (entry) entry();
  });
  return c;
}

uint64_t deadlineAfter(uint64_t micros) {
  const uint64_t now = STM::KernelApi::getMonotonicTimeMicros();
  // Clamps to one below the greatest value where now + micros would wrap or reach the greatest: at
  // now 100, that is any delay from the greatest value less 100 upwards.
  return micros >= ~uint64_t{0} - now ? ~uint64_t{0} - 1 : now + micros;
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread.

Thread::Thread(const char* name, function<void()> entry, size_t stackSize, uint8_t mode,
               void* queue, uint32_t flags) {
  STM::Thread::start(&handle_, name, entryCallable(std::move(entry)), stackSize, mode, queue,
                     flags | STM::Thread::kFlagNoAutoPlace);
}

Thread::~Thread() {
  if (handle_ != 0) STM::Thread::join(&handle_);
}

bool Thread::tryJoinFor(uint64_t micros) {
  return STM::Thread::joinUntil(&handle_, deadlineAfter(micros));
}

void Thread::spawnDetached(const char* name, function<void()> entry, size_t stackSize, uint8_t mode,
                           void* queue, uint32_t flags) {
  Thread t(name, std::move(entry), stackSize, mode, queue, flags);
  // Without this, t's destructor would join and hold the caller until the thread ends.
  t.detach();
}

// ---------------------------------------------------------------------------
// this_thread.

namespace this_thread {

uint64_t getId() { return STM::KernelApi::getThreadId(); }
const char* getName() { return STM::KernelApi::getThreadName(); }
bool isBackground() { return STM::KernelApi::isBackground(); }
bool isRoutine() { return STM::KernelApi::getStackBounds(nullptr, nullptr); }
bool isRoutine(uintptr_t* stackBase, uintptr_t* stackEnd) {
  return STM::KernelApi::getStackBounds(stackBase, stackEnd);
}
int32_t workerCount() { return STM::KernelApi::getWorkerCount(); }
bool yield(uint8_t flag) { return STM::KernelApi::yield(flag); }
void sleepFor(uint64_t micros) { STM::KernelApi::sleepFor(micros); }
void sleepUntil(uint64_t deadline) { STM::KernelApi::sleepUntil(deadline); }

void runPinned(const function<void()>& callable) {
  STM::Callable c;
  // Holds a reference and no copy, so `callable` must stay alive until the pinned call has run.
  STM::Callable::make(&c, [&callable] { callable(); });
  STM::KernelApi::runPinned(c);
}

}  // namespace this_thread

// ---------------------------------------------------------------------------
// RecursiveMutex.

void RecursiveMutex::lock() {
  const uint64_t me = this_thread::getId();
  // Only the holder can find its own id in owner_, so a relaxed load is enough: a stale value is
  // another id or 0, and both lead to mutex_. count_ changes only with mutex_ held, and two locks
  // need two unlocks.
  if (owner_.load(std::memory_order_relaxed) != me) {
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
  }
  ++count_;
}

bool RecursiveMutex::tryLock() {
  const uint64_t me = this_thread::getId();
  if (owner_.load(std::memory_order_relaxed) != me) {
    if (!mutex_.tryLock()) return false;
    owner_.store(me, std::memory_order_relaxed);
  }
  ++count_;
  return true;
}

bool RecursiveMutex::tryLockFor(uint64_t micros) { return tryLockUntil(deadlineAfter(micros)); }

// The deadline matters only to a caller that is not yet the owner; a nested call succeeds at once,
// even past it.
bool RecursiveMutex::tryLockUntil(uint64_t deadline) {
  const uint64_t me = this_thread::getId();
  if (owner_.load(std::memory_order_relaxed) != me) {
    if (!mutex_.tryLockUntil(deadline)) return false;
    owner_.store(me, std::memory_order_relaxed);
  }
  ++count_;
  return true;
}

void RecursiveMutex::unlock() {
  if (--count_ == 0) {
    // Cleared while the mutex is still held; after the unlock it could wipe the id of the next
    // owner.
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }
}

// ---------------------------------------------------------------------------
// Shared and upgrade mutexes and their guards.

SharedMutex::SharedMutex(const char* name) {
  // A writer needs all kPermits, so it shuts out other writers and also the readers that come
  // through lockSharedUntil.
  STM::Semaphore::create(&permits_, name, kPermits);
  // A semaphore starts with its permits available: the one of `drained_`
  // is taken at once, so that a writer waits until a reader gives it back.
  STM::Semaphore::create(&drained_, name, 1);
  STM::Semaphore::tryAcquire(&drained_, 1);
}

SharedMutex::~SharedMutex() {
  if (drained_ != 0) {
    STM::Semaphore::release(&drained_, 1);
    STM::Semaphore::destroy(&drained_);
  }
  if (permits_ != 0) STM::Semaphore::destroy(&permits_);
}

bool SharedMutex::tryLockSharedFor(uint64_t micros) {
  return enterShared() || lockSharedUntil(deadlineAfter(micros));
}

bool SharedMutex::lockSharedUntil(uint64_t deadline) {
  for (;;) {
    // A writer holds the mutex: wait for its permits. While this reader
    // holds one, no writer can take them all, so it can count itself in.
    const bool got = deadline == STM::kInfiniteDeadline
                         ? (STM::Semaphore::acquire(&permits_, 1), true)
                         : STM::Semaphore::acquireUntil(&permits_, deadline, 1);
    if (!got) return false;
    // Counted before the permit goes back: in the other order a writer could take every permit and
    // see no readers.
    const uint32_t before = state_.fetch_add(1, std::memory_order_acquire);
    STM::Semaphore::release(&permits_, 1);
    if ((before & kWriter) == 0) return true;
    // Not reachable while writers take the permits before the mark; undone
    // rather than trusted.
    unlockShared();
  }
}

void SharedMutex::signalDrained() { STM::Semaphore::release(&drained_, 1); }

// Called with all kPermits held. With 3 readers the word gets kDraining and the writer sleeps on
// drained_; once the last has left, the word is read again as 0 and becomes kWriter.
bool SharedMutex::drainReadersUntil(uint64_t deadline) {
  uint32_t word = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kReaderMask) == 0) {
      if (state_.compare_exchange_weak(word, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
      continue;
    }
    if ((word & kDraining) == 0 &&
        !state_.compare_exchange_weak(word, word | kDraining, std::memory_order_relaxed,
                                      std::memory_order_relaxed))
      continue;
    // The last reader out clears the mark and gives the permit.
    bool signalled = deadline == STM::kInfiniteDeadline
                         ? (STM::Semaphore::acquire(&drained_, 1), true)
                         : STM::Semaphore::acquireUntil(&drained_, deadline, 1);
    if (!signalled) {
      // Take the mark back, unless a reader took it off first: then its
      // signal is on its way, and it comes before this writer gives up.
      word = state_.load(std::memory_order_relaxed);
      while ((word & kDraining) != 0) {
        if (state_.compare_exchange_weak(word, word & ~kDraining, std::memory_order_relaxed,
                                         std::memory_order_relaxed))
          return false;
      }
      // Takes the signal that is already due; left behind, it would wake a later writer while
      // readers are still in.
      STM::Semaphore::acquire(&drained_, 1);
      word = 0;
      return state_.compare_exchange_strong(word, kWriter, std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }
    word = state_.load(std::memory_order_relaxed);
  }
}

bool SharedMutex::lockUntil(uint64_t deadline) {
  if (deadline == STM::kInfiniteDeadline)
    STM::Semaphore::acquire(&permits_, kPermits);
  else if (!STM::Semaphore::acquireUntil(&permits_, deadline, kPermits))
    return false;
  // The permits come first, so one writer at a time drains; if readers outlast the deadline, all
  // permits go back.
  if (drainReadersUntil(deadline)) return true;
  STM::Semaphore::release(&permits_, kPermits);
  return false;
}

bool SharedMutex::tryLock() {
  if (!STM::Semaphore::tryAcquire(&permits_, kPermits)) return false;
  // Only a word of 0 will do, so a single reader makes this fail; the strong form cannot fail by
  // chance on an idle word.
  uint32_t idle = 0;
  if (state_.compare_exchange_strong(idle, kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed))
    return true;
  STM::Semaphore::release(&permits_, kPermits);
  return false;
}

bool SharedMutex::tryLockFor(uint64_t micros) { return lockUntil(deadlineAfter(micros)); }

void SharedMutex::unlock() {
  // The mark goes before the permits, so that a reader that gets a permit
  // never finds it.
  state_.fetch_and(~kWriter, std::memory_order_release);
  STM::Semaphore::release(&permits_, kPermits);
}

void SharedMutex::unlockAndLockShared() {
  // Readers cannot change the word while the mark is on: it becomes one
  // reader in a single step.
  state_.store(1, std::memory_order_release);
  // Lets waiting readers in beside the new one; a writer that gets the permits must still drain
  // it.
  STM::Semaphore::release(&permits_, kPermits);
}

// These methods take upgrade_ before the shared part. In the opposite order an upgrader and a
// writer could each hold what the other waits for.
void UpgradeMutex::lock() {
  upgrade_.lock();
  SharedMutex::lock();
}

bool UpgradeMutex::tryLock() {
  if (!upgrade_.tryLock()) return false;
  if (SharedMutex::tryLock()) return true;
  upgrade_.unlock();
  return false;
}

bool UpgradeMutex::tryLockFor(uint64_t micros) { return tryLockUntil(deadlineAfter(micros)); }

bool UpgradeMutex::tryLockUntil(uint64_t deadline) {
  if (!upgrade_.tryLockUntil(deadline)) return false;
  if (SharedMutex::tryLockUntil(deadline)) return true;
  upgrade_.unlock();
  return false;
}

void UpgradeMutex::unlock() {
  SharedMutex::unlock();
  upgrade_.unlock();
}

// An upgrader holds upgrade_ plus one reader's share: plain readers may join it, while writers and
// other upgraders wait at upgrade_.
bool UpgradeMutex::tryLockUpgradeUntil(uint64_t deadline) {
  if (!upgrade_.tryLockUntil(deadline)) return false;
  if (!tryLockSharedUntil(deadline)) {
    upgrade_.unlock();
    return false;
  }
  return true;
}

bool UpgradeMutex::tryLockUpgrade() {
  if (!upgrade_.tryLock()) return false;
  if (!tryLockShared()) {
    upgrade_.unlock();
    return false;
  }
  return true;
}

bool UpgradeMutex::tryLockUpgradeFor(uint64_t micros) {
  return tryLockUpgradeUntil(deadlineAfter(micros));
}

void UpgradeMutex::unlockUpgrade() {
  unlockShared();
  upgrade_.unlock();
}

void UpgradeMutex::unlockUpgradeAndLock() {
  // Every writer holds the inner mutex, which this upgrader holds: between
  // leaving as a reader and taking the mutex, readers may come and go but
  // no writer can come between.
  unlockShared();
  SharedMutex::lock();
}

// word_ is the mutex's address with bit 0 as the ownership mark, free because the mutex's
// alignment makes its address even. A mode other than the three tested leaves the guard unlocked,
// as does a failed try.
SharedLock::SharedLock(SharedMutex& m, int mode) : word_(reinterpret_cast<uintptr_t>(&m)) {
  if (mode == kLockNow) {
    m.lockShared();
    word_ |= 1;
  } else if (mode == kAdoptLock) {
    word_ |= 1;
  } else if (mode == kTryLock && m.tryLockShared()) {
    word_ |= 1;
  }
}

SharedLock& SharedLock::operator=(SharedLock&& o) noexcept {
  if (this != &o) {
    // Lets go of the old mutex first; overwriting word_ would forget it while still locked.
    unlock();
    word_ = std::exchange(o.word_, 0);
  }
  return *this;
}

void SharedLock::lock() {
  if (mutex() == nullptr || ownsLock()) return;
  mutex()->lockShared();
  word_ |= 1;
}

bool SharedLock::tryLock() {
  // Also false when the guard already owns the lock: the result tells whether this call took it.
  if (mutex() == nullptr || ownsLock()) return false;
  if (mutex()->tryLockShared()) word_ |= 1;
  return ownsLock();
}

bool SharedLock::tryLockFor(uint64_t micros) {
  if (mutex() == nullptr || ownsLock()) return false;
  if (mutex()->tryLockSharedFor(micros)) word_ |= 1;
  return ownsLock();
}

bool SharedLock::tryLockUntil(uint64_t deadline) {
  if (mutex() == nullptr || ownsLock()) return false;
  if (mutex()->tryLockSharedUntil(deadline)) word_ |= 1;
  return ownsLock();
}

void SharedLock::unlock() {
  if (!ownsLock()) return;
  // Drops the mark but keeps the address, so the guard can lock the same mutex again.
  word_ &= ~uintptr_t{1};
  mutex()->unlockShared();
}

// Same packed word as SharedLock, for the upgrade side; kAdoptLock sets the mark without locking,
// so the caller must already hold it.
UpgradeLock::UpgradeLock(UpgradeMutex& m, int mode) : word_(reinterpret_cast<uintptr_t>(&m)) {
  if (mode == kLockNow) {
    m.lockUpgrade();
    word_ |= 1;
  } else if (mode == kAdoptLock) {
    word_ |= 1;
  } else if (mode == kTryLock && m.tryLockUpgrade()) {
    word_ |= 1;
  }
}

UpgradeLock& UpgradeLock::operator=(UpgradeLock&& o) noexcept {
  if (this != &o) {
    unlock();
    word_ = std::exchange(o.word_, 0);
  }
  return *this;
}

void UpgradeLock::lock() {
  if (mutex() == nullptr || ownsLock()) return;
  mutex()->lockUpgrade();
  word_ |= 1;
}

bool UpgradeLock::tryLock() {
  if (mutex() == nullptr || ownsLock()) return false;
  if (mutex()->tryLockUpgrade()) word_ |= 1;
  return ownsLock();
}

bool UpgradeLock::tryLockFor(uint64_t micros) {
  if (mutex() == nullptr || ownsLock()) return false;
  if (mutex()->tryLockUpgradeFor(micros)) word_ |= 1;
  return ownsLock();
}

bool UpgradeLock::tryLockUntil(uint64_t deadline) {
  if (mutex() == nullptr || ownsLock()) return false;
  if (mutex()->tryLockUpgradeUntil(deadline)) word_ |= 1;
  return ownsLock();
}

void UpgradeLock::unlock() {
  if (!ownsLock()) return;
  word_ &= ~uintptr_t{1};
  mutex()->unlockUpgrade();
}

// ---------------------------------------------------------------------------
// LocalSlot.

namespace {

// Scope-0 cells cached per OS thread and slot.
thread_local void* t_scopeZero[STM::kMaxLocalSlots];

// Clears only the calling OS thread's entry, and only if it names this very cell.
void forgetCached(uint16_t index, void* cell) {
  if (t_scopeZero[index] == cell) t_scopeZero[index] = nullptr;
}

}  // namespace

LocalSlot::LocalSlot(Init init, size_t size, size_t alignment, Operation operation)
    : STM::KernelApi::LocalSlotDescriptor{}, init_(init), operation_(operation) {
  STM::KernelApi::registerLocalSlot(this, &LocalSlot::construct, size, alignment,
                                    &LocalSlot::destroy);
}

void LocalSlot::construct(STM::KernelApi::LocalSlotDescriptor* self, void* cell) {
  auto* slot = static_cast<LocalSlot*>(self);
  // One function serves both ends of a cell's life: with init_ it sets the cell up, and with null,
  // from destroy, it tears it down.
  slot->operation_(cell, slot->init_);
  forgetCached(slot->index, cell);
}

bool LocalSlot::destroy(STM::KernelApi::LocalSlotDescriptor* self, void* cell, int) {
  auto* slot = static_cast<LocalSlot*>(self);
  slot->operation_(cell, nullptr);
  forgetCached(slot->index, cell);
  return true;
}

void* LocalSlot::get() { return STM::KernelApi::getLocal(this, true); }

// Scope 0 alone is cached, one entry per OS thread and slot. A null result is no hit: the next
// call asks the kernel again.
void* LocalSlot::getScoped(int scope) {
  if (scope != 0) return STM::KernelApi::getLocal(this, true);
  void*& cached = t_scopeZero[index];
  if (cached == nullptr) cached = STM::KernelApi::getLocal(this, false);
  return cached;
}

}  // namespace TVQ

namespace ZVT {
uint64_t getCurrentThreadId() { return TVQ::this_thread::getId(); }
}  // namespace ZVT
