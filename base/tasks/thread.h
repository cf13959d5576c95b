// The library's face of the task kernel for threads and the less common
// locks: TVQ::Thread (a named kernel thread), TVQ::this_thread, the recursive
// mutex, the reader-writer TVQ::SharedMutex (an atomic reader count in front
// of kernel semaphores: readers enter without a kernel call while no writer
// holds it) with its guards, the upgradeable
// mutex, and TVQ::LocalSlot (routine-local storage).
//
// Waits park routines; times are microseconds on the kernel clock and
// deadlines absolute times on it. Guards share the construction modes 0 lock
// now, 1 adopt, 2 defer, 3 try.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "base/tasks/kernel.h"

namespace TVQ {

inline constexpr int kLockNow = 0, kAdoptLock = 1, kDeferLock = 2, kTryLock = 3;

// A named kernel thread. Library threads are never auto-placed.
class Thread {
 public:
  // Mode 1 runs in background mode, any other value in foreground mode.
  // `queue` places the thread on a worker queue or scheduler object (null:
  // no placement). Stack sizes are rounded up to 64 KiB, 256 KiB, 1 MiB or
  // 2 MiB.
  Thread(const char* name, function<void()> entry, size_t stackSize = 262144, uint8_t mode = 0,
         void* queue = nullptr, uint32_t flags = 0);
  Thread() = default;
  explicit Thread(STM::Handle handle) : handle_(handle) {}
  Thread(Thread&& other) noexcept { STM::Thread::moveConstruct(&handle_, &other.handle_); }
  // "Thread,116" when this still holds a thread.
  Thread& operator=(Thread&& other) noexcept {
    STM::Thread::moveAssign(&handle_, &other.handle_);
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread that is still held, without deadline.
  ~Thread();

  void detach() { STM::Thread::detach(&handle_); }
  bool joinable() const { return STM::Thread::joinable(&handle_); }
  void join() { STM::Thread::join(&handle_); }
  bool tryJoinFor(uint64_t micros);
  bool tryJoinUntil(uint64_t deadline) { return STM::Thread::joinUntil(&handle_, deadline); }
  STM::Object* nativeHandle() const { return STM::Thread::nativeHandle(&handle_); }

  // Starts a thread and lets it go: nobody can join it.
  static void spawnDetached(const char* name, function<void()> entry, size_t stackSize = 262144,
                            uint8_t mode = 0, void* queue = nullptr, uint32_t flags = 0);

 private:
  STM::Handle handle_ = 0;
};

namespace this_thread {
// The kernel thread object's address on a routine, else the OS thread id.
uint64_t getId();
// The kernel thread's name, or null outside kernel threads.
const char* getName();
bool isBackground();
bool isRoutine();
bool isRoutine(uintptr_t* stackBase, uintptr_t* stackEnd);
int32_t workerCount();
bool yield(uint8_t flag = 1);
void sleepFor(uint64_t micros);
void sleepUntil(uint64_t deadline);
// Runs the callable with the routine pinned to its OS thread, on the OS
// thread's own stack.
void runPinned(const function<void()>& callable);
}  // namespace this_thread

// A recursive mutex over TVQ::Mutex, owned by a TVQ::this_thread::getId.
class RecursiveMutex {
 public:
  explicit RecursiveMutex(const char* name = nullptr) : mutex_(name) {}
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock();
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline);
  void unlock();

  uint64_t owner() const { return owner_.load(std::memory_order_relaxed); }
  uint64_t count() const { return count_; }

 private:
  Mutex mutex_;
  std::atomic<uint64_t> owner_{0};
  uint64_t count_ = 0;
};

// Reader-writer mutex. A reader that finds no writer holding it enters and
// leaves with one atomic operation on the reader count, without a kernel
// call; the kernel semaphore of 65535 permits (labelled with the given name)
// is where writers exclude each other and where readers park while a writer
// holds the mutex. A writer takes all the permits, then waits (parked on a
// second kernel semaphore that the last reader out signals) until no reader
// is left. Readers are held back by a writer holding the mutex only, never by
// one waiting for readers to leave, so a thread may take the shared lock
// again while it holds it; as before, a writer can wait for as long as
// readers keep coming.
class SharedMutex {
 public:
  static constexpr uint32_t kPermits = 65535;

  explicit SharedMutex(const char* name);
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() { lockUntil(STM::kInfiniteDeadline); }
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline) { return lockUntil(deadline); }
  void unlock();

  void lockShared() {
    if (!enterShared()) lockSharedUntil(STM::kInfiniteDeadline);
  }
  bool tryLockShared() { return enterShared(); }
  bool tryLockSharedFor(uint64_t micros);
  bool tryLockSharedUntil(uint64_t deadline) { return enterShared() || lockSharedUntil(deadline); }
  void unlockShared() {
    uint32_t word = state_.load(std::memory_order_relaxed);
    uint32_t next;
    do {
      next = word - 1;
      // The last reader out while a writer waits for it clears the mark and
      // lets the writer go.
      if ((next & kReaderMask) == 0) next &= ~kDraining;
    } while (!state_.compare_exchange_weak(word, next, std::memory_order_release,
                                           std::memory_order_relaxed));
    if ((word & kDraining) != 0 && (next & kDraining) == 0) signalDrained();
  }

  // From exclusive to shared ownership, letting other readers in, without a
  // writer coming between.
  void unlockAndLockShared();

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kDraining = 1u << 30;  // a writer waits for readers
  static constexpr uint32_t kReaderMask = kDraining - 1;

  // The fast path: in as one more reader when no writer holds the mutex.
  bool enterShared() {
    uint32_t word = state_.load(std::memory_order_relaxed);
    while ((word & kWriter) == 0) {
      if (state_.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  bool lockSharedUntil(uint64_t deadline);
  bool lockUntil(uint64_t deadline);
  // Holding all the permits: waits until no reader is left and marks the
  // mutex held. False, with the marks as they were, once `deadline` passes.
  bool drainReadersUntil(uint64_t deadline);
  void signalDrained();

  // Bit 31 a writer holds the mutex, bit 30 a writer waits for readers to
  // leave, bits 0-29 the readers inside.
  std::atomic<uint32_t> state_{0};
  STM::Handle permits_ = 0;
  // No permit available but while the last reader's signal is on its way.
  STM::Handle drained_ = 0;
};

// Upgradeable mutex: upgrade access is the inner mutex plus shared access;
// it coexists with readers and excludes other upgraders. Exclusive access
// takes the inner mutex too, so that an upgrade waiting for readers never
// meets a writer that waits for it. Upgrading waits for the other readers to
// leave.
class UpgradeMutex : public SharedMutex {
 public:
  explicit UpgradeMutex(const char* name) : SharedMutex(name), upgrade_(name) {}

  void lock();
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline);
  void unlock();

  void lockUpgrade() { tryLockUpgradeUntil(~uint64_t{0}); }
  bool tryLockUpgrade();
  bool tryLockUpgradeFor(uint64_t micros);
  bool tryLockUpgradeUntil(uint64_t deadline);
  void unlockUpgrade();
  // From upgrade to exclusive access (waiting for readers to leave).
  void unlockUpgradeAndLock();
  // Back from exclusive to upgrade access.
  void unlockAndLockUpgrade() { unlockAndLockShared(); }

 private:
  Mutex upgrade_;
};

// Shared-ownership guard: the mutex address with bit 0 = owns.
class SharedLock {
 public:
  SharedLock() = default;
  explicit SharedLock(SharedMutex& m, int mode = kLockNow);
  SharedLock(SharedLock&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  SharedLock& operator=(SharedLock&& o) noexcept;
  ~SharedLock() { unlock(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock();
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline);
  void unlock();
  void swap(SharedLock& o) noexcept { std::swap(word_, o.word_); }
  bool ownsLock() const { return (word_ & 1) != 0; }
  SharedMutex* mutex() const { return reinterpret_cast<SharedMutex*>(word_ & ~uintptr_t{1}); }
  SharedMutex* release() {
    return reinterpret_cast<SharedMutex*>(std::exchange(word_, 0) & ~uintptr_t{1});
  }

 private:
  uintptr_t word_ = 0;
};

// Upgrade-ownership guard.
class UpgradeLock {
 public:
  UpgradeLock() = default;
  explicit UpgradeLock(UpgradeMutex& m, int mode = kLockNow);
  UpgradeLock(UpgradeLock&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  UpgradeLock& operator=(UpgradeLock&& o) noexcept;
  ~UpgradeLock() { unlock(); }
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;

  void lock();
  bool tryLock();
  bool tryLockFor(uint64_t micros);
  bool tryLockUntil(uint64_t deadline);
  void unlock();
  void swap(UpgradeLock& o) noexcept { std::swap(word_, o.word_); }
  bool ownsLock() const { return (word_ & 1) != 0; }
  UpgradeMutex* mutex() const { return reinterpret_cast<UpgradeMutex*>(word_ & ~uintptr_t{1}); }
  UpgradeMutex* release() {
    return reinterpret_cast<UpgradeMutex*>(std::exchange(word_, 0) & ~uintptr_t{1});
  }

 private:
  uintptr_t word_ = 0;
};

// Exclusive guard over a shared or upgrade mutex: the mutex address with bits
// 0-1 = mode (0 not owning, 1 exclusive, 2 obtained by upgrading).
template <typename M>
class UniqueLock {
 public:
  UniqueLock() = default;
  explicit UniqueLock(M& m, int mode = kLockNow) : word_(reinterpret_cast<uintptr_t>(&m)) {
    if (mode == kLockNow) {
      m.lock();
      word_ |= 1;
    } else if (mode == kAdoptLock) {
      word_ |= 1;
    } else if (mode == kTryLock && m.tryLock()) {
      word_ |= 1;
    }
  }
  // From an owning upgrade lock: adds the remaining permits and owns in mode
  // 2; the upgrade lock keeps its own ownership.
  explicit UniqueLock(UpgradeLock& upgrade) {
    if (upgrade.ownsLock()) {
      upgrade.mutex()->unlockUpgradeAndLock();
      word_ = reinterpret_cast<uintptr_t>(upgrade.mutex()) | 2;
    }
  }
  UniqueLock(UniqueLock&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  UniqueLock& operator=(UniqueLock&& o) noexcept {
    if (this != &o) {
      unlock();
      word_ = std::exchange(o.word_, 0);
    }
    return *this;
  }
  ~UniqueLock() { unlock(); }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() {
    if (mutex() == nullptr || ownsLock()) return;
    mutex()->lock();
    word_ |= 1;
  }
  bool tryLock() {
    if (mutex() == nullptr || ownsLock()) return false;
    if (mutex()->tryLock()) word_ |= 1;
    return ownsLock();
  }
  bool tryLockFor(uint64_t micros) {
    if (mutex() == nullptr || ownsLock()) return false;
    if (mutex()->tryLockFor(micros)) word_ |= 1;
    return ownsLock();
  }
  bool tryLockUntil(uint64_t deadline) {
    if (mutex() == nullptr || ownsLock()) return false;
    if (mutex()->tryLockUntil(deadline)) word_ |= 1;
    return ownsLock();
  }
  void unlock() {
    const uintptr_t mode = word_ & 3;
    if (mode == 0) return;
    word_ &= ~uintptr_t{3};
    if (mode == 2)
      mutex()->unlockAndLockShared();
    else
      mutex()->unlock();
  }
  void swap(UniqueLock& o) noexcept { std::swap(word_, o.word_); }
  bool ownsLock() const { return (word_ & 3) != 0; }
  M* mutex() const { return reinterpret_cast<M*>(word_ & ~uintptr_t{3}); }
  M* release() { return reinterpret_cast<M*>(std::exchange(word_, 0) & ~uintptr_t{3}); }

 private:
  uintptr_t word_ = 0;
};

// Routine-local storage. A slot is registered once (normally as a static
// object); each routine, and each OS thread, gets its own cell, initialised
// on first use and released when the routine or thread ends.
//   init(cell) writes the cell's first value;
//   operation(cell, fn) applies fn to the cell, operation(cell, null)
//   releases the cell's value.
class LocalSlot : public STM::KernelApi::LocalSlotDescriptor {
 public:
  using Init = void (*)(void* cell);
  using Operation = void (*)(void* cell, Init fn);

  LocalSlot(Init init, size_t size, size_t alignment, Operation operation);
  LocalSlot(const LocalSlot&) = delete;
  LocalSlot& operator=(const LocalSlot&) = delete;

  // The calling routine's cell (the OS thread's outside routines).
  void* get();
  // Scope 0: the hosting OS thread's own cell, cached per thread; otherwise
  // the routine's.
  void* getScoped(int scope);

 private:
  static void construct(STM::KernelApi::LocalSlotDescriptor* self, void* cell);
  static bool destroy(STM::KernelApi::LocalSlotDescriptor* self, void* cell, int flags);

  Init init_;
  Operation operation_;
};

// A typed routine-local value: default-constructed on first use.
template <typename T>
class LocalValue {
 public:
  LocalValue()
      : slot_([](void* c) { new (c) T(); }, sizeof(T), alignof(T),
              [](void* c, LocalSlot::Init fn) {
                if (fn != nullptr)
                  fn(c);
                else
                  static_cast<T*>(c)->~T();
              }) {}
  T& get() { return *static_cast<T*>(slot_.get()); }
  T& getScoped(int scope) { return *static_cast<T*>(slot_.getScoped(scope)); }

 private:
  LocalSlot slot_;
};

}  // namespace TVQ

namespace ZVT {
// The task kernel's id of the calling thread.
uint64_t getCurrentThreadId();
}  // namespace ZVT
