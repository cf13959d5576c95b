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
  STM::Callable::make(&c, [&callable] { callable(); });
  STM::KernelApi::runPinned(c);
}

}  // namespace this_thread

// ---------------------------------------------------------------------------
// RecursiveMutex.

void RecursiveMutex::lock() {
  const uint64_t me = this_thread::getId();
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
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }
}

// ---------------------------------------------------------------------------
// Shared and upgrade mutexes and their guards.

SharedMutex::SharedMutex(const char* name) { STM::Semaphore::create(&handle_, name, kPermits); }

SharedMutex::~SharedMutex() {
  if (handle_ != 0) STM::Semaphore::destroy(&handle_);
}

bool UpgradeMutex::tryLockUpgradeUntil(uint64_t deadline) {
  if (!upgrade_.tryLockUntil(deadline)) return false;
  if (!acquirePermitsUntil(deadline, 1)) {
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
  releasePermits(1);
  upgrade_.unlock();
}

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
  word_ &= ~uintptr_t{1};
  mutex()->unlockShared();
}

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
