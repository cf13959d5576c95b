// Kernel thread objects: a named routine with a stack class, a mode, flags
// and a placement (the worker or scheduler object it is bound to).
#include "base/tasks/internal/kernel_internal.h"

namespace STM {
namespace {

// One state word holds both the flags and the bound queue's address, so the placement is the
// address bits with the flag bits cut out. A queue address therefore has to be aligned enough to
// leave those bits zero.
constexpr uint64_t kPlacementMask = kAddressMask & ~Thread::kFlagBits;

// The stack size sits 48 bytes into the object and is reached by raw offset, so a change to
// Object's layout has to keep an atomic 64-bit word there.
std::atomic<uint64_t>* stackWord(Object* thread) {
  return reinterpret_cast<std::atomic<uint64_t>*>(reinterpret_cast<char*>(thread) + 48);
}

// Foreground threads go to even worker indices and background threads to odd ones. Both tables
// must stay ascending, because chooseWorker stops at the first index beyond the worker count.
const int kForegroundOrder[8] = {0, 2, 4, 6, 8, 10, 12, 14};
const int kBackgroundOrder[8] = {1, 3, 5, 7, 9, 11, 13, 15};

}  // namespace

// Rounds up to one of four classes: 65537 gives 262144, and whatever exceeds 1048576 gets 2097152,
// which is also the ceiling.
size_t Thread::stackClassSize(size_t requested) {
  if (requested <= 65536) return 65536;
  if (requested <= 262144) return 262144;
  if (requested <= 1048576) return 1048576;
  return 2097152;
}

Object* Thread::create(Handle* slot, const char* label, size_t stackSize, uint8_t mode,
                       uint32_t flags) {
  Object* t = createObject(slot, label, ObjectType::Thread);
  if (t == nullptr) return nullptr;
  stackWord(t)->store(0, std::memory_order_relaxed);
  // fetch_or returns the state from before the call, so the diagnostic fires when the bit was
  // already set on the new object.
  if (t->state.fetch_or(kJoinable) & kJoinable) diagnose(DiagTag::kThreadAlreadyJoinable);
  if (!(flags & kFlagNoAutoPlace))
    t->state.fetch_or(kAutoPlace);
  else
    t->state.fetch_and(~kAutoPlace);
  if (mode == 1)
    t->state.fetch_or(kBackground);
  else
    t->state.fetch_and(~kBackground);
  if (flags & kFlagLongWait) t->state.fetch_or(kLongWait);
  if (flags & kFlagNoYield) t->state.fetch_or(kNoYield);
  stackWord(t)->store(stackClassSize(stackSize), std::memory_order_relaxed);
  return t;
}

void Thread::start(Handle* slot, const char* label, const Callable& entry, size_t stackSize,
                   uint8_t mode, void* queue, uint32_t flags) {
  *slot = 0;
  Object* t = create(slot, label, stackSize, mode, flags);
  if (t == nullptr) return;
  // The size is read back from the object, so the routine gets the rounded class and not the
  // caller's request.
  startRoutine(Kernel::instance(), stackWord(t)->load(std::memory_order_relaxed), t, entry,
               mode == 1, queue);
}

void Thread::setPlacement(std::atomic<uint64_t>* state, void* queue) {
  uint64_t address = wordOf(queue);
  // Low bits set in the address would be dropped by the mask below and the stored pointer would no
  // longer match the queue.
  if (address & Thread::kFlagBits) diagnose(DiagTag::kPlacementMisaligned);
  uint64_t old = state->load(std::memory_order_relaxed);
  // Swaps just the placement bits. Flags and the count in the top bits may change concurrently,
  // and a failed exchange reloads old so that such changes are kept.
  while (!state->compare_exchange_weak(old, (old & ~kPlacementMask) | (address & kPlacementMask),
                                       std::memory_order_acq_rel)) {
  }
}

void* placementOf(Object* thread) {
  if (thread == nullptr) return nullptr;
  return ptrOf<void>(thread->state.load(std::memory_order_acquire) & kPlacementMask);
}

// Picks the worker with the highest load value. Placing subtracts one and unplacing adds one, so a
// higher value means fewer bound threads. With loads -2, -1, -1 on workers 0, 2, 4 it picks worker
// 2, since the strict comparison keeps the earlier of equals.
Worker* chooseWorker(Kernel* kernel, Object* thread) {
  const bool background = thread->state.load(std::memory_order_relaxed) & Thread::kBackground;
  const int* order = background ? kBackgroundOrder : kForegroundOrder;
  const int32_t count = kernel->workerCurrent.load(std::memory_order_acquire);
  Worker* best = nullptr;
  int32_t bestLoad = -999999999;
  for (int i = 0; i < 8; ++i) {
    // With three workers a foreground thread considers 0 and 2, a background thread just 1.
    if (order[i] >= count) break;
    Worker* w = &kernel->workers[order[i]];
    int32_t load = w->load.load(std::memory_order_relaxed);
    if (load > bestLoad) {
      bestLoad = load;
      best = w;
    }
  }
  if (best == nullptr) diagnose(DiagTag::kNoWorkerToPlace);
  return best;
}

// An explicit queue wins over automatic placement, and a thread with neither is left unplaced. The
// worker or scheduler is charged before the placement is published, and unplace gives that charge
// back.
void Thread::place(void* queue, Object* thread) {
  Kernel* kernel = Kernel::instance();
  void* bound = nullptr;
  if (queue != nullptr) {
    if (kernel->isWorkerQueue(queue)) {
      Worker* w = kernel->workerOfQueue(queue);
      if (w != nullptr) w->load.fetch_sub(1, std::memory_order_relaxed);
    } else {
      // A queue that belongs to no worker is a scheduler object, which counts its bound threads in
      // the top bits of its own state.
      static_cast<Object*>(queue)->state.fetch_add(kBoundUnit, std::memory_order_acq_rel);
    }
    bound = queue;
  } else if (thread->state.load(std::memory_order_relaxed) & kAutoPlace) {
    Worker* w = chooseWorker(kernel, thread);
    if (w == nullptr) return;
    w->load.fetch_sub(1, std::memory_order_relaxed);
    bound = &w->runQueue;
  } else {
    return;
  }
  setPlacement(&thread->state, bound);
}

void* Thread::unplace(Kernel* kernel, Object* thread) {
  // Automatic placement is switched off along with the binding, since finaliseThread reports a
  // thread that still has either.
  thread->state.fetch_and(~kAutoPlace, std::memory_order_acq_rel);
  void* old = placementOf(thread);
  if (old == nullptr) return nullptr;
  if (kernel->isWorkerQueue(old)) {
    Worker* w = kernel->workerOfQueue(old);
    if (w != nullptr) {
      w->load.fetch_add(1, std::memory_order_relaxed);
      Context* c = currentContext();
      Context* host = c->host;
      // A thread bound to a worker is expected to be unbound from a context hosted by that same
      // worker.
      if (host == nullptr || host->worker != w) diagnose(DiagTag::kUnbindOtherWorker);
    }
  } else {
    Object* scheduler = static_cast<Object*>(old);
    // Once the count drops, another party may let go of the scheduler. This reference keeps its
    // waiter lists alive through the wake below.
    Object::retain(scheduler);
    uint64_t before = scheduler->state.fetch_sub(kBoundUnit, std::memory_order_acq_rel);
    // A previous count of 1 means this was the last bound thread, so everyone waiting on the
    // scheduler is woken.
    if ((before >> 48) == 1) wake(kernel, scheduler->waiters, currentContext(), 1);
    Object::release(scheduler);
  }
  uint64_t s = thread->state.load(std::memory_order_relaxed);
  while (!thread->state.compare_exchange_weak(s, s & ~kPlacementMask, std::memory_order_acq_rel)) {
  }
  return old;
}

bool Thread::joinUntil(Handle* slot, uint64_t deadline) {
  if (slot == nullptr || addrOf(*slot) == 0) {
    diagnose(DiagTag::kJoinNullHandle);
    return false;
  }
  Object* t = ptrOf<Object>(*slot);
  if (t == current()) diagnose(DiagTag::kJoinSelf);
  Callable ended;
  // The thread counts as ended once its joinable bit is clear.
  Callable::make(&ended,
                 [t] { return (t->state.load(std::memory_order_acquire) & kJoinable) == 0; });
  // waitOn returns true on timeout. The slot then keeps its handle and reference, so the caller
  // can join again; on success the slot is emptied and its reference released.
  if (KernelApi::waitOn(t, ended, deadline)) return false;
  *slot = 0;
  Object::release(t);
  return true;
}

void Thread::join(Handle* slot) {
  if (slot != nullptr && addrOf(*slot) != 0) joinUntil(slot, kInfiniteDeadline);
}

bool Thread::joinable(const Handle* slot) { return slot != nullptr && addrOf(*slot) != 0; }

void Thread::detach(Handle* slot) {
  // The exchange empties the slot in one step, so of two racing detach calls one gets the handle
  // and the other sees zero.
  Handle h = __atomic_exchange_n(slot, Handle{0}, __ATOMIC_SEQ_CST);
  if (addrOf(h) == 0) {
    diagnose(DiagTag::kDetachNullHandle);
    return;
  }
  Object* t = ptrOf<Object>(h);
  // The bit goes before the reference does, because the release may be the last one and
  // finaliseThread reports a thread that is still joinable.
  t->state.fetch_and(~kJoinable, std::memory_order_acq_rel);
  Object::release(t);
}

Object* Thread::nativeHandle(const Handle* slot) {
  return slot != nullptr ? ptrOf<Object>(*slot) : nullptr;
}

Object* Thread::current() {
  Context* c = currentContext();
  return hasStack(c) ? threadOf(c) : nullptr;
}

void Thread::moveConstruct(Handle* target, Handle* source) {
  *target = __atomic_exchange_n(source, Handle{0}, __ATOMIC_SEQ_CST);
}

void Thread::moveAssign(Handle* target, Handle* source) {
  // Without this check a self-move of a live handle would be reported as overwriting it.
  if (target == source) return;
  if (addrOf(*target) != 0) diagnose(DiagTag::kMoveOntoLiveHandle);
  *target = __atomic_exchange_n(source, Handle{0}, __ATOMIC_SEQ_CST);
}

// Checks that the thread was joined or detached and that unplace ran before the object is torn
// down.
void finaliseThread(Object* thread) {
  uint64_t s = thread->state.load(std::memory_order_acquire);
  if (s & Thread::kJoinable) diagnose(DiagTag::kFinalisedJoinable);
  if (s & Thread::kAutoPlace) diagnose(DiagTag::kFinalisedAutoPlaced);
  if (s & kPlacementMask) diagnose(DiagTag::kFinalisedPlaced);
}

}  // namespace STM
