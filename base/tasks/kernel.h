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
  std::atomic<uint64_t> state;  // type-specific state word

  // Adds a reference and returns `object`. Any thread; never blocks.
  // "Object,40" when the count was 0 (nobody held the object any more).
  static Object* retain(Object* object);
  // Drops a reference. Dropping the last one finalises the object by its
  // type (its remaining waiters are woken, the cell goes back to its pool
  // and may be reused at once), so `object` must not be used afterwards.
  // Any thread; never blocks. "Object,55" when the count was already 0.
  static void release(Object* object);
};
static_assert(sizeof(Object) == 48);

// What a kernel object tells about itself.
struct ObjectInfo {
  const char* label;     // the object's own label field (empty when it had none)
  const char* typeName;  // "Condition", "Latch", ... (empty for an invalid type byte)
  uint64_t reserved;     // 0
  // The label and type name of a live object. The label points into the
  // object and is valid only while the object lives. Never blocks.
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

  // An empty callable; invoke() must not be called on it.
  Callable() = default;
  // A copy of what `other` wraps; `other` stays as it is.
  Callable(const Callable& other) { copyFrom(other); }
  // Destroys what this wraps, then copies what `other` wraps.
  Callable& operator=(const Callable& other) {
    if (this != &other) {
      reset();
      copyFrom(other);
    }
    return *this;
  }
  // Destroys what this wraps.
  ~Callable() { reset(); }

  // Makes `out` wrap a copy of f (inline when it fits in 128 bytes at an
  // alignment of at most 16, else on the heap), destroying what it wrapped.
  // F returning bool (or something convertible) gives a predicate; F
  // returning void is invoked for its effect.
  template <typename F>
  static void make(Callable* out, F&& f);

  // True when nothing is wrapped.
  bool empty() const { return op == nullptr; }
  // Invokes the wrapped callable (which must not be empty); a predicate's
  // result is returned, a void callable gives false.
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
  // Destroys the wrapped callable, if any; this is empty afterwards.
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
// Kernel objects. Every operation takes `slot`, the address of the handle
// word that names the object. create sets the slot to 0, then fills it and
// returns the object; a creation whose cell could not be mapped ("Manager,23")
// returns null and leaves 0. The label is copied (at most 20 characters; null
// for none). The slot stands for one reference, which destroy drops: the
// object is finalised, and the slot cleared, only when that was the last
// reference; otherwise the slot is left as it is. Every operation on a null
// handle reports "Kernel,2196" (and "Kernel,2211" where the object itself is
// needed; a thread's join and detach report their own tags) and does nothing
// (false or 0 where it returns something).
//
// Any thread, kernel routine or plain thread, may call any operation at any
// time, concurrently. An operation that "waits" parks the calling routine
// on the object and lets its worker run other routines; a plain thread, or
// a routine locked to its thread (KernelApi::adjustLockCount, runPinned, an
// exception in flight or caught), blocks its OS thread instead. Waiters are
// woken foreground before background, and a woken waiter competes again
// with parties that never waited. Deadlines are absolute
// (KernelApi::getMonotonicTimeMicros); kInfiniteDeadline means none. Waits
// and wake-ups allocate nothing.

// The lock behind the library's everyday mutex. Not recursive and without
// an owner: any party may unlock it. Unlock hands nothing over.
struct Mutex {
  // A new, unlocked mutex.
  static Object* create(Handle* slot, const char* label);
  // Takes the mutex when it is free; never waits. True when taken.
  static bool tryLock(Handle* slot);
  // Takes the mutex, waiting at most until `deadline`; deadline 0 tries once
  // and never waits. True when taken, false when the deadline came first.
  static bool lockUntil(Handle* slot, uint64_t deadline);
  // lockUntil with the deadline `micros` from now.
  static bool lockFor(Handle* slot, uint64_t micros);
  // Takes the mutex, waiting as long as it takes ("Mutex,160" should that
  // wait ever report a time-out).
  static void lock(Handle* slot);
  // Frees the mutex, held by anyone; when waiters may be parked, wakes one
  // (the newest of the foreground ones first). Never blocks.
  static void unlock(Handle* slot);
  // Drops the slot's reference. The mutex must be unlocked by then:
  // finalising a locked one reports "Mutex,85".
  static void destroy(Handle* slot);
};

// A generation counter with waiters. It holds no lock and no predicate of its
// own: a waiter passes its predicate (usually "the generation moved on" or
// its own condition) and handles its lock itself.
struct Condition {
  // A new condition with generation 0.
  static Object* create(Handle* slot, const char* label);
  // The generation: the number of notifications so far. Never blocks.
  static uint64_t getGeneration(Handle* slot);
  // Waits until `predicate` holds. The predicate runs on the caller's side,
  // before parking and after every wake-up, and must be safe to call at any
  // time. "Condition,35" should the wait ever report a time-out.
  static void wait(Handle* slot, const Callable& predicate);
  // wait, giving up at `deadline`. True when the wait timed out, false when
  // the predicate held.
  static bool waitUntil(Handle* slot, uint64_t deadline, const Callable& predicate);
  // waitUntil with the deadline `micros` from now.
  static bool waitFor(Handle* slot, uint64_t micros, const Callable& predicate);
  // Adds 1 to the generation, then wakes one waiter (the newest foreground
  // one first). Counts even with nobody waiting. Never blocks.
  static void notifyOne(Handle* slot);
  // Adds 1 to the generation, then wakes every waiter. Never blocks.
  static void notifyAll(Handle* slot);
  // Drops the slot's reference.
  static void destroy(Handle* slot);
  // Kernel-internal: wakes one waiter of `object` (a live object the caller
  // holds) without changing the generation. Never blocks.
  static void wakeOne(Object* object);
  // Kernel-internal: wakes every waiter of `object` without changing the
  // generation. Never blocks.
  static void wakeAll(Object* object);
};

// A counting semaphore. Acquire and release move `count` permits at once;
// count must be from 1 to the number the semaphore was created with. There
// is no owner and no queue of acquirers: after a release every woken waiter
// tries its own count again, so a large request can wait while smaller ones
// keep succeeding.
struct Semaphore {
  // A new semaphore of `permits` permits (at least 1), all available.
  static Object* create(Handle* slot, const char* label, uint32_t permits);
  // Takes `count` permits when that many are available; never waits. True
  // when taken.
  static bool tryAcquire(Handle* slot, uint32_t count);
  // Takes `count` permits, waiting until that many are available or
  // `deadline` passes; deadline 0 tries once and never waits. True when
  // taken. "Semaphore,45" for a count of 0 or above the maximum.
  static bool acquireUntil(Handle* slot, uint64_t deadline, uint32_t count);
  // acquireUntil with the deadline `micros` from now.
  static bool acquireFor(Handle* slot, uint64_t micros, uint32_t count);
  // Takes `count` permits, waiting as long as it takes ("Semaphore,45" for a
  // bad count, "Semaphore,68" should the wait ever report a time-out).
  static void acquire(Handle* slot, uint32_t count);
  // Gives `count` permits back, then wakes one waiter when the semaphore
  // has a single permit and every waiter otherwise. Never blocks.
  // "Semaphore,77" for a bad count; "Semaphore,78", adding nothing, for more
  // permits than are out.
  static void release(Handle* slot, uint32_t count);
  // Drops the slot's reference. All permits must be back by then:
  // "Semaphore,16" otherwise.
  static void destroy(Handle* slot);
};

// A one-shot count-down latch: open once its count reaches 0, never reset.
struct Latch {
  // A new, closed latch with `count` (1 to 0xFFFFFFFF; "Latch,11" otherwise)
  // count-downs to go.
  static Object* create(Handle* slot, const char* label, uint64_t count);
  // Lowers the count by 1; the step to 0 opens the latch and wakes every
  // waiter. Does nothing on an open latch. Never blocks.
  static void countDown(Handle* slot);
  // True when the latch is open; never waits.
  static bool tryWait(Handle* slot);
  // Waits until the latch is open ("Object,69" should the wait ever report a
  // time-out).
  static void wait(Handle* slot);
  // wait on the latch itself (a live object the caller holds).
  static void wait(Object* object);
  // countDown, then wait, holding a reference across both.
  static void arriveAndWait(Handle* slot);
  // Drops the slot's reference. The latch must be open by then: "Latch,17"
  // otherwise.
  static void destroy(Handle* slot);
};

// Serialised work. Tasks posted from anywhere run one at a time, in runs that
// whoever calls run executes under the strand's lock; at most 16 tasks are
// outstanding. The owner is the party running the strand, known by
// KernelApi::getThreadId (its kernel thread object, or the OS thread outside
// the kernel).
struct Strand {
  // A new idle strand with no tasks.
  static Object* create(Handle* slot, const char* label);
  // Copies `task` into a free entry for the next run; never blocks. False
  // when all 16 entries are in use: not an error, the caller decides.
  static bool post(Handle* slot, const Callable& task);
  // Only for the current owner, during a run: appends `completion` to the
  // completions invoked at the start of the next run. The record stays the
  // caller's (it is neither copied nor destroyed) and must live until then.
  // True when deferred, false for anyone but the owner.
  static bool defer(Handle* slot, Callable* completion);
  // One run: takes the strand's lock (waiting for it), invokes the deferred
  // completions, then each task pending when the run began (destroying it
  // after it ran), then `callable`, and unlocks. Tasks posted meanwhile wait
  // for the next run. False, running nothing, when the caller already owns
  // the strand (a run never nests); true otherwise. "Strand,95" when a
  // counted task is missing.
  static bool run(Handle* slot, const Callable& callable);
  // True when the caller owns the strand, i.e. runs it right now. Never
  // blocks.
  static bool isRunningHere(Handle* slot);
  // isRunningHere for the strand itself (a live object the caller holds).
  static bool isRunningHere(Object* object);
  // Takes the strand's lock, waiting while another party holds it
  // ("Object,69" should that wait ever report a time-out), and makes the
  // caller the owner. Not recursive.
  static void lock(Object* object);
  // Only for the holder: clears the owner and frees the lock, waking the
  // waiters when another party claimed it meanwhile. Never blocks.
  static void unlock(Object* object);
  // Drops the slot's reference. The strand must be idle by then:
  // "Strand,15" to "Strand,18" for deferred completions left, a held lock,
  // an owner, or tasks pending.
  static void destroy(Handle* slot);
};

// A run queue of its own, to which kernel threads can be bound instead of a
// worker. Its state keeps the creation value in bits 0-47 (never read) and
// counts the bound threads in bits 48-63.
struct Scheduler {
  // A new scheduler object with an empty run queue and `value` (48 bits).
  static Object* create(Handle* slot, const char* label, uint64_t value);
  // Runs one routine of the object's queue on the calling thread. True when
  // something ran. "Kernel,2125" when the caller's thread has the no-yield
  // flag.
  static bool helpOne(Handle* slot);
  // Returns once `predicate` holds (at once when it already does). Until
  // then it waits on the object, and each time it is woken it first tries to
  // run one routine of the object's queue ("Kernel,2125" for a no-yield
  // thread, "Object,69" should a wait report a time-out).
  static void waitWhileHelping(Handle* slot, const Callable& predicate);
  // waitWhileHelping until no thread is bound any more; returns at once
  // when none is.
  static void drain(Handle* slot);
  // Holding a reference, invokes `callable` once (unless it is empty), then
  // wakes every waiter of the object: the way to change what their
  // predicates observe. Never blocks.
  static void notifyAfter(Handle* slot, const Callable& callable);
  // Only on a routine of a kernel thread ("Kernel,2080" and null
  // otherwise): binds the thread to `queue` (a worker queue, a scheduler
  // object, or null: the least-loaded eligible worker when the thread
  // auto-places, else nothing) and, when that changed the placement, switches
  // away so that the routine goes on from its new queue ("Kernel,2086" when
  // there is nothing to switch to). Returns the previous placement.
  static void* switchTo(void* queue);
  // Drops the slot's reference. No thread may be bound by then:
  // "Scheduler,16" otherwise.
  static void destroy(Handle* slot);

  // Switches to a scheduler object for a scope and back at its end.
  class ScopedSwitch {
   public:
    // switchTo the object of `slot` (a null slot: switchTo(nullptr)).
    explicit ScopedSwitch(Handle* slot);
    // switchTo the previous placement, when the constructor changed it.
    ~ScopedSwitch();
    ScopedSwitch(const ScopedSwitch&) = delete;
    ScopedSwitch& operator=(const ScopedSwitch&) = delete;
    // True when the constructor moved the thread.
    bool switched() const { return target_ != previous_; }

   private:
    void* target_;
    void* previous_;
  };
};

// Kernel thread objects: the named routine of a kernel thread. The slot's
// reference is the joinable one: the owner joins or detaches the thread
// before it lets go of the handle (a thread object finalised while joinable
// reports "Thread,37").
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

  // The stack class of a requested size: 64 KiB up to 65536 bytes, 256 KiB
  // up to 262144, 1 MiB up to 1048576, 2 MiB above.
  static size_t stackClassSize(size_t requested);

  // A new joinable thread object, not started: background for mode 1,
  // foreground for any other; `flags` of kFlag* (without kFlagNoAutoPlace
  // it is auto-placed when it starts); the stack class of `stackSize`.
  // "Thread,12" when the new object was already joinable.
  static Object* create(Handle* slot, const char* label, size_t stackSize, uint8_t mode,
                        uint32_t flags);
  // Creates the thread object into `slot` (left 0 when that fails) and starts
  // its routine, which runs a copy of `entry` on a stack of the class of
  // `stackSize`, bound to `queue` (a worker queue or a scheduler object) or,
  // when null, placed as the flags say. The first start of a process starts
  // the first two workers. A foreground start from a routine that is free
  // to switch and shares the new thread's placement runs the new routine at
  // once, before returning; any other start queues it. Waits while the class's stack budget
  // (KernelApi::setSlot) is used up, or while no memory for a routine is
  // left; it never fails for lack of memory.
  static void start(Handle* slot, const char* label, const Callable& entry, size_t stackSize,
                    uint8_t mode, void* queue, uint32_t flags);
  // Kernel-internal, when the routine starts: binds `thread` to `queue`
  // (a worker: its balance drops by 1; a scheduler object: its bound count
  // rises by 1) or, when null and the thread auto-places, to the
  // least-loaded eligible worker ("Kernel,1345" when there is none).
  static void place(void* queue, Object* thread);
  // Kernel-internal, when the routine ends or moves: clears auto-place,
  // unbinds the thread (waking the waiters of a scheduler object whose last
  // thread this was) and returns the old placement, null when none.
  // "Kernel,1365" when the worker it was bound to is not the caller's.
  static void* unplace(Kernel* kernel, Object* thread);
  // Stores `queue` as the placement in the state word `state`, keeping the
  // flag bits; "Thread,45" when `queue` is not 32-byte aligned.
  static void setPlacement(std::atomic<uint64_t>* state, void* queue);
  // Waits until the thread's routine has ended or `deadline` passes. True
  // when it ended: the slot is cleared and its reference dropped. False on
  // time-out, leaving the slot. "Thread,134" (and false) for a null handle,
  // "Thread,135" when a thread joins itself.
  static bool joinUntil(Handle* slot, uint64_t deadline);
  // joinUntil without deadline; nothing for a null handle.
  static void join(Handle* slot);
  // True when the slot holds a thread still to be joined or detached.
  // Never blocks.
  static bool joinable(const Handle* slot);
  // Clears the slot and drops its reference: the thread runs on and can no
  // longer be joined. "Thread,154" for a null handle. Never blocks.
  static void detach(Handle* slot);
  // The thread object the slot names (null for none); takes no reference.
  static Object* nativeHandle(const Handle* slot);
  // The kernel thread object of the calling routine; null on a plain thread.
  static Object* current();
  // Moves the handle from `source` (left 0) into `target`, overwriting it.
  static void moveConstruct(Handle* target, Handle* source);
  // Moves the handle from `source` (left 0) into `target`, which must hold
  // no thread ("Thread,116" otherwise); nothing when both are the same slot.
  static void moveAssign(Handle* target, Handle* source);
};

// ---------------------------------------------------------------------------
// The kernel instance and the operations that are not tied to one object.

struct KernelApi {
  // Time. Any thread; never blocks.
  // The raw monotonic clock in microseconds.
  static uint64_t getMonotonicTimeMicros();
  // The clock at the first call; the same value on every call.
  static uint64_t startTime();
  // kInfiniteDeadline.
  static uint64_t getInfiniteDeadline() { return kInfiniteDeadline; }

  // Waits.
  // Waits on `object` (a live object the caller holds) until `predicate`
  // holds or `deadline` passes. The predicate runs on the caller's side,
  // before parking and after every wake-up, and must be safe to call at any
  // time; when it already holds the call returns without parking. On a
  // thread with the long-wait flag an infinite wait is cut into slices of
  // 10 seconds and re-tested after each. True when the wait timed out,
  // false when the predicate held.
  static bool waitOn(Object* object, const Callable& predicate, uint64_t deadline);
  // Sleeps until `deadline` (a past one returns at once): a routine parks
  // with a timer, a plain thread blocks its OS thread. Wake-ups do not end
  // the sleep, so the result is always true (it timed out).
  static bool sleepUntil(uint64_t deadline);
  // sleepUntil with the deadline `micros` from now.
  static bool sleepFor(uint64_t micros);
  // Runs `callable` unless a run with `flag` has already succeeded. Flag: 0
  // not run, 1 running, 2 done. While one caller runs it, later callers wait
  // (on the kernel-wide list). A callable returning true reports failure:
  // the flag goes back to 0 so that a later caller runs it again. Returns 2
  // when done (by this call or before), 0 when this call's run failed.
  static uint64_t callOnce(std::atomic<uint32_t>* flag, const Callable& callable);
  // Waits on the kernel-wide list until `predicate` holds, without deadline:
  // for waits that have no object of their own. `label` names the wait for
  // the hooks and statistics.
  static void parkOnKernelList(const Callable& predicate, const char* label);
  // Wakes every waiter of the kernel-wide list; they re-test their
  // predicates. Never blocks.
  static void wakeKernelList();

  // Routines and workers.
  // Lets another ready routine run on this OS thread: mode 0 keeps running
  // when nothing else needs the thread, 1 gives the thread up and re-queues
  // the caller. True when a context to continue with was found (perhaps the
  // caller); false when there is none, as on a plain thread or for a caller
  // locked to its thread. "Kernel,2125" when the caller's thread
  // has the no-yield flag.
  static bool yield(uint8_t mode);
  // Sets the number of active workers: 0 means the number of online
  // processors; the count is held to 2..16. Starts the worker threads not
  // yet running; workers are never stopped, and those at or above the count
  // go inactive until it rises again. Returns the new count.
  static int32_t setWorkerCount(int32_t count);
  // The current worker count. Never blocks.
  static int32_t getWorkerCount();
  // For index >= 0 the worker of index modulo the current count; for a
  // negative index the worker the calling OS thread is, null on any other.
  static Worker* getWorker(int32_t index);
  // The run queue of getWorker(index), null when there is no such worker.
  static Queue* workerQueue(int32_t index);
  // On a routine: true, with its usable stack [*base, *end) (either output
  // may be null). False on a plain thread.
  static bool getStackBounds(uintptr_t* base, uintptr_t* end);
  // True when the caller runs on a routine.
  static bool isRoutine() { return getStackBounds(nullptr, nullptr); }
  // True when the current context runs in background mode: a background
  // routine, or a worker thread's own context.
  static bool isBackground();
  // The label of the calling routine's kernel thread (valid while the thread
  // object lives); null on a plain thread.
  static const char* getThreadName();
  // The calling routine's thread object address, else the OS thread's
  // identity.
  static uint64_t getThreadId();
  // Runs `callable` on the calling OS thread's own context and stack, that
  // context locked to the thread meanwhile so that nothing else is scheduled
  // on it, and returns when it has run. On a plain thread it just invokes it.
  static void runPinned(const Callable& callable);
  // Raises (true) or lowers (false) the current context's lock count, kept
  // within 0..63 ("Context,15" at 63, "Context,20" at 0). While it is not 0
  // the context is locked to its OS thread: its waits block the thread,
  // yields do nothing and no routine is started at once from it. Raises and
  // lowers must balance before a routine ends.
  static void adjustLockCount(bool increase);
  // True when the current context's lock count is not 0 or an exception is
  // in flight or caught on the calling thread.
  static bool isLockedToThread();
  // True when an exception is in flight or caught on the calling OS thread;
  // a routine must not switch away then.
  static bool exceptionActive();

  // Routine-local storage. A descriptor's first four fields are the kernel's.
  struct LocalSlotDescriptor {
    void (*constructor)(LocalSlotDescriptor* self, void* storage);
    bool (*destructor)(LocalSlotDescriptor* self, void* storage, int flags);
    uint16_t index;
    uint16_t offset;
  };
  // Registers a slot of `size` bytes at `alignment` (a power of two up to
  // 32) in every local block and fills the descriptor's kernel fields; each
  // descriptor once. The constructor builds the slot on first use in a
  // block; the destructor returns whether it destroyed it, and runs again in
  // further passes while any destructor destroyed something. Returns the slot
  // index (127, 126, ... in the order of registration), or -1 after
  // "Kernel,123" (a second registration or a null function), "Kernel,124"
  // (a bad alignment), "Kernel,140" (no room left in the 3056-byte block) or
  // "Kernel,147" (more than 128 slots). Any thread.
  static int registerLocalSlot(LocalSlotDescriptor* descriptor,
                               void (*constructor)(LocalSlotDescriptor*, void*), size_t size,
                               size_t alignment,
                               bool (*destructor)(LocalSlotDescriptor*, void*, int));
  // The storage of a registered slot, built on first use: in the calling
  // routine's block when `routineScope` is set (destroyed when the routine's
  // body ends), else, and always on a plain thread, in the OS thread's block
  // (destroyed when the thread exits; never on the main thread).
  static void* getLocal(LocalSlotDescriptor* descriptor, bool routineScope);

  // Pages counted in the kernel's mapped bytes.
  // Maps `bytes` (rounded up to whole pages) readable and writable; null
  // after "Manager,23" when mapping fails.
  static void* allocatePages(size_t bytes);
  // Unmaps a block that allocatePages returned for the same `bytes`.
  static void freePages(void* block, size_t bytes);

  // Kernel-wide slots (stack budgets per class) and statistics.
  // Sets the stack budget of class `index` (0-3: 64 KiB, 256 KiB, 1 MiB,
  // 2 MiB; -1 = no limit, otherwise at most max(value, 1) live routines of
  // the class) and wakes every start waiting on that class. Returns the
  // number woken; 0 after "Kernel,1958" for an index above 3.
  static uint64_t setSlot(uint32_t index, int64_t value);
  // The stack budget of class `index`; 0 after "Kernel,1965" for an index
  // above 3.
  static int64_t getSlot(uint32_t index);
  // Sets the statistics mode (bits: 1 state times, 2 event counters, 4 pool
  // peaks, 8 lateness histograms, 16 label statistics; 15 at start); workers
  // take it over at their next scheduling pass. Created and destroyed counts
  // are kept in every mode.
  static void setStatisticsMode(uint32_t mode);
  // The statistics mode.
  static uint32_t getStatisticsMode();
  static constexpr int kStatisticsWords = 756;
  // Fills `out` (kStatisticsWords words) with a snapshot summed over the
  // started workers and the kernel's own block, read without stopping them.
  // Returns the smaller of the current worker count and the number of
  // started workers.
  static int32_t getStatistics(uint64_t* out);

  // The state word of the object of `slot` (0 after "Kernel,2196" and
  // "Kernel,2211" for a null handle). Never blocks.
  static uint64_t getObjectState(const Handle* slot);
  // The bytes the kernel has mapped now (pools, slabs, stacks, timers).
  static uint64_t mappedBytes();
};

}  // namespace STM
