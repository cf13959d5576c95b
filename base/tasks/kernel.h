// The task kernel: a user-mode kernel whose routines (fibers with their own
// stacks) run on 2 to 16 worker threads, park on kernel objects and wake by
// deadline or signal. Every lock, condition, wait, once-flag and thread of the
// base library stands on the operations declared here.
//
// Kernel objects (condition, latch, mutex, scheduler, semaphore, strand,
// thread) are fixed-size cells from kernel-owned pools, reached through a
// 64-bit handle word (48-bit address, 16-bit generation; 0 = none) and kept
// alive by a 16-bit reference count. Kernel operations never throw; only
// time-outs and "try" failures are returned. A violated invariant is reported
// to the panic hook (see hooks.h), which ends the process.
//
// Time is unsigned 64-bit microseconds of the raw monotonic clock; deadlines
// are absolute and all ones means no deadline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace STM {

using Handle = uint64_t;

inline constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;
inline constexpr uint64_t kInfiniteDeadline = ~uint64_t{0};

enum class ObjectType : uint8_t {
  Condition = 0,
  Latch = 1,
  Mutex = 2,
  Scheduler = 3,
  Semaphore = 4,
  Strand = 5,
  Thread = 6,
};
inline constexpr int kObjectTypeCount = 7;

struct Context;
struct Kernel;
struct Worker;
struct Queue;

// The common header that begins every kernel object cell.
struct Object {
  std::atomic<uint64_t> waiters[2];  // waiter lists 0 (foreground) and 1 (background)
  char label[21];                    // at most 20 characters, zero-terminated
  uint8_t type;                      // ObjectType
  std::atomic<uint16_t> refs;
  std::atomic<uint64_t> state;       // type-specific state word

  // Adds a reference ("Object,40" when the count was 0).
  static Object* retain(Object* object);
  // Drops a reference; the last one finalises the object ("Object,55" on
  // underflow).
  static void release(Object* object);
};
static_assert(sizeof(Object) == 48);

// What a kernel object tells about itself.
struct ObjectInfo {
  const char* label;
  const char* typeName;
  uint64_t reserved;
  static ObjectInfo of(const Object* object);
};

// A type-erased callable with 128 bytes of inline storage, used for wait
// predicates, routine entries and strand tasks. One operation function serves
// three uses: op(data, nullptr) invokes (non-null result = "true"),
// op(dst, src) with two Callable pointers copies and returns the destination's
// data pointer, op(data, data) destroys.
struct Callable {
  using Op = void* (*)(void* a, void* b);

  Op op = nullptr;
  void* data = nullptr;
  alignas(16) unsigned char storage[128];
  uint64_t link = 0;

  Callable() = default;
  Callable(const Callable& other) { copyFrom(other); }
  Callable& operator=(const Callable& other) {
    if (this != &other) {
      reset();
      copyFrom(other);
    }
    return *this;
  }
  ~Callable() { reset(); }

  // Wraps f. F returning bool (or something convertible) gives a predicate;
  // F returning void is invoked for its effect.
  template <typename F>
  static void make(Callable* out, F&& f);

  bool empty() const { return op == nullptr; }
  // Invokes; a predicate's result is returned, a void callable gives false.
  bool invoke() const { return op(data, nullptr) != nullptr; }
  // Copies `from` into this (which must be empty).
  void copyFrom(const Callable& from) {
    if (from.op == nullptr) return;
    op = from.op;
    data = from.op(this, const_cast<Callable*>(&from));
  }
  // Moves `from` into this; `from` is empty afterwards.
  void moveFrom(Callable& from) {
    copyFrom(from);
    from.reset();
  }
  void reset() {
    if (op != nullptr) {
      op(data, data);
      op = nullptr;
      data = nullptr;
    }
  }

 private:
  template <typename F>
  static void* opImpl(void* a, void* b);
};
static_assert(sizeof(Callable) == 160);

template <typename F>
void* Callable::opImpl(void* a, void* b) {
  constexpr bool kInline = sizeof(F) <= sizeof(storage) && alignof(F) <= 16;
  if (b == nullptr) {
    F& f = *static_cast<F*>(a);
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return nullptr;
    } else {
      return f() ? a : nullptr;
    }
  }
  if (a == b) {
    F* f = static_cast<F*>(a);
    if constexpr (kInline) {
      f->~F();
    } else {
      delete f;
    }
    return nullptr;
  }
  Callable* dst = static_cast<Callable*>(a);
  const Callable* src = static_cast<const Callable*>(b);
  const F& f = *static_cast<const F*>(src->data);
  if constexpr (kInline) {
    return new (dst->storage) F(f);
  } else {
    return new F(f);
  }
}

template <typename F>
void Callable::make(Callable* out, F&& f) {
  using D = std::decay_t<F>;
  out->reset();
  if constexpr (sizeof(D) <= sizeof(storage) && alignof(D) <= 16) {
    out->data = new (out->storage) D(std::forward<F>(f));
  } else {
    out->data = new D(std::forward<F>(f));
  }
  out->op = &opImpl<D>;
}

// ---------------------------------------------------------------------------
// Kernel objects. Every operation on a null handle reports "Kernel,2196" (and
// "Kernel,2211" where the object itself is needed).

struct Mutex {
  static Object* create(Handle* slot, const char* label);
  static bool tryLock(Handle* slot);
  // Deadline 0 tries once.
  static bool lockUntil(Handle* slot, uint64_t deadline);
  static bool lockFor(Handle* slot, uint64_t micros);
  static void lock(Handle* slot);
  static void unlock(Handle* slot);
  static void destroy(Handle* slot);
};

struct Condition {
  static Object* create(Handle* slot, const char* label);
  static uint64_t getGeneration(Handle* slot);
  static void wait(Handle* slot, const Callable& predicate);
  // Both return true when the wait timed out.
  static bool waitUntil(Handle* slot, uint64_t deadline, const Callable& predicate);
  static bool waitFor(Handle* slot, uint64_t micros, const Callable& predicate);
  static void notifyOne(Handle* slot);
  static void notifyAll(Handle* slot);
  static void destroy(Handle* slot);
  // Kernel-internal: wake without changing the generation.
  static void wakeOne(Object* object);
  static void wakeAll(Object* object);
};

struct Semaphore {
  static Object* create(Handle* slot, const char* label, uint32_t permits);
  static bool tryAcquire(Handle* slot, uint32_t count);
  static bool acquireUntil(Handle* slot, uint64_t deadline, uint32_t count);
  static bool acquireFor(Handle* slot, uint64_t micros, uint32_t count);
  static void acquire(Handle* slot, uint32_t count);
  static void release(Handle* slot, uint32_t count);
  static void destroy(Handle* slot);
};

struct Latch {
  static Object* create(Handle* slot, const char* label, uint64_t count);
  static void countDown(Handle* slot);
  static bool tryWait(Handle* slot);
  static void wait(Handle* slot);
  static void wait(Object* object);
  static void arriveAndWait(Handle* slot);
  static void destroy(Handle* slot);
};

struct Strand {
  static Object* create(Handle* slot, const char* label);
  // Copies the task into a free entry; false when all 16 are in use.
  static bool post(Handle* slot, const Callable& task);
  // Only the current owner may defer; the record stays the caller's.
  static bool defer(Handle* slot, Callable* completion);
  // Runs deferred completions, then the pending tasks, then `callable`, under
  // the strand's lock. False when the caller already owns the strand.
  static bool run(Handle* slot, const Callable& callable);
  static bool isRunningHere(Handle* slot);
  static bool isRunningHere(Object* object);
  static void lock(Object* object);
  static void unlock(Object* object);
  static void destroy(Handle* slot);
};

struct Scheduler {
  static Object* create(Handle* slot, const char* label, uint64_t value);
  static bool helpOne(Handle* slot);
  static void waitWhileHelping(Handle* slot, const Callable& predicate);
  static void drain(Handle* slot);
  static void notifyAfter(Handle* slot, const Callable& callable);
  // Moves the calling kernel thread onto `queue` (a worker queue, a scheduler
  // object, or null); returns the previous placement.
  static void* switchTo(void* queue);
  static void destroy(Handle* slot);

  // Switches to a scheduler object for a scope and back at its end.
  class ScopedSwitch {
   public:
    explicit ScopedSwitch(Handle* slot);
    ~ScopedSwitch();
    ScopedSwitch(const ScopedSwitch&) = delete;
    ScopedSwitch& operator=(const ScopedSwitch&) = delete;
    bool switched() const { return target_ != previous_; }

   private:
    void* target_;
    void* previous_;
  };
};

// Kernel thread objects: the named routine of a kernel thread.
struct Thread {
  // State bits.
  static constexpr uint64_t kJoinable = 1;
  static constexpr uint64_t kAutoPlace = 2;
  static constexpr uint64_t kBackground = 4;
  static constexpr uint64_t kLongWait = 8;
  static constexpr uint64_t kNoYield = 16;
  static constexpr uint64_t kFlagBits = 31;
  // Creation flags.
  static constexpr uint32_t kFlagNoAutoPlace = 1;
  static constexpr uint32_t kFlagLongWait = 2;
  static constexpr uint32_t kFlagNoYield = 4;

  // The stack class of a requested size: 64 KiB, 256 KiB, 1 MiB or 2 MiB.
  static size_t stackClassSize(size_t requested);

  static Object* create(Handle* slot, const char* label, size_t stackSize, uint8_t mode,
                        uint32_t flags);
  static void start(Handle* slot, const char* label, const Callable& entry, size_t stackSize,
                    uint8_t mode, void* queue, uint32_t flags);
  static void place(void* queue, Object* thread);
  static void* unplace(Kernel* kernel, Object* thread);
  static void setPlacement(std::atomic<uint64_t>* state, void* queue);
  static bool joinUntil(Handle* slot, uint64_t deadline);
  static void join(Handle* slot);
  static bool joinable(const Handle* slot);
  static void detach(Handle* slot);
  static Object* nativeHandle(const Handle* slot);
  static Object* current();
  static void moveConstruct(Handle* target, Handle* source);
  static void moveAssign(Handle* target, Handle* source);
};

// ---------------------------------------------------------------------------
// The kernel instance and the operations that are not tied to one object.

struct KernelApi {
  // Time.
  static uint64_t getMonotonicTimeMicros();
  static uint64_t startTime();
  static uint64_t getInfiniteDeadline() { return kInfiniteDeadline; }

  // Waits. waitOn returns true when the wait timed out.
  static bool waitOn(Object* object, const Callable& predicate, uint64_t deadline);
  static bool sleepUntil(uint64_t deadline);
  static bool sleepFor(uint64_t micros);
  // Runs the callable once; a callable result of true ("failed") lets a later
  // caller run it again. Flag: 0 not run, 1 running, 2 done.
  static uint64_t callOnce(std::atomic<uint32_t>* flag, const Callable& callable);
  // Waits on the kernel-wide list until the predicate holds.
  static void parkOnKernelList(const Callable& predicate, const char* label);
  // Wakes every waiter of the kernel-wide list.
  static void wakeKernelList();

  // Routines and workers.
  static bool yield(uint8_t mode);
  static int32_t setWorkerCount(int32_t count);
  static int32_t getWorkerCount();
  static Worker* getWorker(int32_t index);
  static Queue* workerQueue(int32_t index);
  static bool getStackBounds(uintptr_t* base, uintptr_t* end);
  static bool isRoutine() { return getStackBounds(nullptr, nullptr); }
  static bool isBackground();
  static const char* getThreadName();
  static uint64_t getThreadId();
  static void runPinned(const Callable& callable);
  static void adjustLockCount(bool increase);
  static bool isLockedToThread();
  static bool exceptionActive();

  // Routine-local storage. A descriptor's first four fields are the kernel's.
  struct LocalSlotDescriptor {
    void (*constructor)(LocalSlotDescriptor* self, void* storage);
    bool (*destructor)(LocalSlotDescriptor* self, void* storage, int flags);
    uint16_t index;
    uint16_t offset;
  };
  static int registerLocalSlot(LocalSlotDescriptor* descriptor,
                               void (*constructor)(LocalSlotDescriptor*, void*), size_t size,
                               size_t alignment,
                               bool (*destructor)(LocalSlotDescriptor*, void*, int));
  static void* getLocal(LocalSlotDescriptor* descriptor, bool routineScope);

  // Pages counted in the kernel's mapped bytes.
  static void* allocatePages(size_t bytes);
  static void freePages(void* block, size_t bytes);

  // Kernel-wide slots (stack budgets per class) and statistics.
  static uint64_t setSlot(uint32_t index, int64_t value);
  static int64_t getSlot(uint32_t index);
  static void setStatisticsMode(uint32_t mode);
  static uint32_t getStatisticsMode();
  static constexpr int kStatisticsWords = 756;
  static int32_t getStatistics(uint64_t* out);

  static uint64_t getObjectState(const Handle* slot);
  static uint64_t mappedBytes();
};

}  // namespace STM
