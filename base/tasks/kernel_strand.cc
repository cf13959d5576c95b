// Strands (serial executors with a bounded task ring) and scheduler objects
// (run queues of their own to which kernel threads can be bound).
#include <new>

#include "base/tasks/internal/kernel_internal.h"

namespace STM {
namespace {

// A ring of 4-bit entry indexes for several threads. Head and tail only count up; each slot holds
// an index in its low four bits and the lap of its last write above them. Comparing the laps of
// slot and position tells a filled slot from an old one.
struct IndexRing {
  std::atomic<uint64_t> head;
  std::atomic<uint64_t> tail;
  std::atomic<uint64_t> slots[16];

  // A full ring starts with head 0 and tail 16, and slot k holding index k in lap 0. An empty ring
  // must start at 16 and 16: its zeroed slots then look one lap old, while at position 0 they
  // would pass for filled.
  void init(uint64_t h, uint64_t t, bool full) {
    head.store(h, std::memory_order_relaxed);
    tail.store(t, std::memory_order_relaxed);
    for (uint64_t k = 0; k < 16; ++k) slots[k].store(full ? k : 0, std::memory_order_relaxed);
  }

  static uint64_t sequence(uint64_t v) { return v & ~uint64_t{15}; }

  // Takes the entry index at the head; false when the ring is empty.
  bool pop(uint32_t* index) {
    for (;;) {
      uint64_t h = head.load(std::memory_order_acquire);
      uint64_t slot = slots[h & 15].load(std::memory_order_acquire);
      if (sequence(slot) == sequence(h)) {
        // Winning the exchange on the head is what gives the index to this thread. A loser reads
        // head and slot again.
        if (head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel)) {
          *index = static_cast<uint32_t>(slot & 15);
          return true;
        }
        continue;
      }
      // A slot exactly one lap behind has not been refilled, so the ring is empty: head 16 meeting
      // a slot of lap 0, for example. Other differences mean that the head read was stale, and the
      // loop tries again.
      if (sequence(slot) + 16 == sequence(h)) return false;
    }
  }

  // There is no test for a full ring: a slot one lap behind is overwritten whether or not it was
  // popped. The caller must keep at most 16 indexes in circulation, as the strand does by moving
  // its 16 between two rings.
  void push(uint32_t index) {
    for (;;) {
      uint64_t t = tail.load(std::memory_order_acquire);
      std::atomic<uint64_t>& slot = slots[t & 15];
      uint64_t value = slot.load(std::memory_order_acquire);
      if (sequence(value) == sequence(t)) {
        // Filled by a slower peer that has not advanced the tail yet: help it.
        tail.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel);
        continue;
      }
      if (sequence(value) + 16 == sequence(t)) {
        if (slot.compare_exchange_weak(value, sequence(t) | index, std::memory_order_acq_rel)) {
          // May fail without harm, because a peer that found the slot filled may already have
          // advanced the tail.
          tail.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel);
          return;
        }
      }
    }
  }
};

// lockWord is 0 when free and otherwise holds the id of the last thread that claimed it, which may
// be a waiter. owner names the thread that really holds the strand. The deferred list has no
// atomics, as only the holder touches it.
struct StrandBody {
  std::atomic<uint64_t> owner;
  std::atomic<uint64_t> lockWord;
  IndexRing freeRing;
  IndexRing usedRing;
  Callable entries[16];
  Callable* deferredHead;
  Callable* deferredTail;
};

struct StrandCell {
  Object header;
  StrandBody body;
};
static_assert(sizeof(StrandCell) <= 4096 - 8);

struct SchedulerCell {
  Object header;
  Queue queue;
};
static_assert(sizeof(SchedulerCell) <= 128 - 8);

// The cast relies on the header being the first member of the cell; queueOf depends on the same
// layout.
StrandBody* bodyOf(Object* o) { return &reinterpret_cast<StrandCell*>(o)->body; }
Queue* queueOf(Object* o) { return &reinterpret_cast<SchedulerCell*>(o)->queue; }

}  // namespace

// ---------------------------------------------------------------------------
// Strand.

Object* Strand::create(Handle* slot, const char* label) {
  Object* s = createObject(slot, label, ObjectType::Strand);
  if (s == nullptr) return nullptr;
  StrandBody* b = bodyOf(s);
  b->owner.store(0, std::memory_order_relaxed);
  b->lockWord.store(0, std::memory_order_relaxed);
  // All 16 entries begin as free, and none as used. An index is in one ring or in the hands of the
  // thread moving it.
  b->freeRing.init(0, 16, true);
  b->usedRing.init(16, 16, false);
  for (Callable& e : b->entries) new (&e) Callable();
  b->deferredHead = nullptr;
  b->deferredTail = nullptr;
  return s;
}

// Never waits: it returns false when the handle gives no object or no entry is free. It only
// queues the task, which runs in a later or current call of run.
bool Strand::post(Handle* slot, const Callable& task) {
  Object* s = resolve(slot, true);
  if (s == nullptr) return false;
  StrandBody* b = bodyOf(s);
  uint32_t index;
  if (!b->freeRing.pop(&index)) return false;
  b->entries[index].copyFrom(task);
  b->entries[index].link = 0;
  // The entry is filled before its index is published, and the count is raised last. So run never
  // sees a count larger than the number of published indexes.
  b->usedRing.push(index);
  s->state.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool Strand::isRunningHere(Object* s) {
  return bodyOf(s)->owner.load(std::memory_order_acquire) == KernelApi::getThreadId();
}

bool Strand::isRunningHere(Handle* slot) {
  Object* s = resolve(slot, true);
  return s != nullptr && isRunningHere(s);
}

// Works only on the thread that is running the strand. The completion is linked in, not copied, so
// it must stay alive until a later run invokes it.
bool Strand::defer(Handle* slot, Callable* completion) {
  Object* s = resolve(slot, true);
  if (s == nullptr || !isRunningHere(s)) return false;
  StrandBody* b = bodyOf(s);
  completion->link = 0;
  if (b->deferredHead == nullptr) {
    b->deferredHead = completion;
  } else {
    b->deferredTail->link = wordOf(completion);
  }
  b->deferredTail = completion;
  return true;
}

// On contention each claim swaps this thread's id into the word and succeeds only if it was 0. A
// failed claim still leaves the id there, which sends the holder's unlock down the waking path:
// with 7 holding and 9 claiming, the exchange from 7 to 0 fails.
void Strand::lock(Object* s) {
  StrandBody* b = bodyOf(s);
  const uint64_t me = KernelApi::getThreadId();
  uint64_t expected = 0;
  if (!b->lockWord.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
    Callable claim;
    Callable::make(&claim,
                   [b, me] { return b->lockWord.exchange(me, std::memory_order_acquire) == 0; });
    if (KernelApi::waitOn(s, claim, kInfiniteDeadline)) diagnose(DiagTag::kInfiniteWaitTimedOut);
  }
  b->owner.store(me, std::memory_order_release);
}

void Strand::unlock(Object* s) {
  StrandBody* b = bodyOf(s);
  const uint64_t me = KernelApi::getThreadId();
  // Cleared before the lock is given up; afterwards it could wipe out the id that the next holder
  // has stored.
  b->owner.store(0, std::memory_order_release);
  uint64_t expected = me;
  if (b->lockWord.compare_exchange_strong(expected, 0, std::memory_order_release)) return;
  // Someone claimed the lock meanwhile and left its identity in the word.
  Object::retain(s);
  b->lockWord.store(0, std::memory_order_release);
  wake(Kernel::instance(), s->waiters, currentContext(), 1);
  Object::release(s);
}

// Runs deferred completions first, then the posted tasks in ring order, then the callable, all
// under the strand lock. A call from inside the strand returns false, since it would otherwise
// wait for itself.
bool Strand::run(Handle* slot, const Callable& callable) {
  Object* s = resolve(slot, true);
  if (s == nullptr) return false;
  if (isRunningHere(s)) return false;
  StrandBody* b = bodyOf(s);
  lock(s);
  // The list is detached before any completion runs, so one deferred from here on waits for the
  // next run.
  Callable* deferred = b->deferredHead;
  b->deferredHead = nullptr;
  b->deferredTail = nullptr;
  while (deferred != nullptr) {
    // The link is read first because the completion may be reused or freed by its own call.
    Callable* next = ptrOf<Callable>(deferred->link);
    deferred->invoke();
    deferred = next;
  }
  // Takes the tasks counted so far. Those posted later raise the count again from 0 and are left
  // to the next run, which keeps this loop bounded.
  uint64_t n = s->state.exchange(0, std::memory_order_acq_rel);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t index;
    if (!b->usedRing.pop(&index)) {
      diagnose(DiagTag::kStrandTaskMissing);
      continue;
    }
    Callable task;
    task.moveFrom(b->entries[index]);
    // The task has been moved out, so the entry is returned before the call; a task can then post
    // again even if all entries were in use.
    b->freeRing.push(index);
    task.invoke();
  }
  if (!callable.empty()) callable.invoke();
  unlock(s);
  return true;
}

void Strand::destroy(Handle* slot) { destroyThroughHandle(slot); }

// ---------------------------------------------------------------------------
// Scheduler objects.

Object* Scheduler::create(Handle* slot, const char* label, uint64_t value) {
  Object* o = createObject(slot, label, ObjectType::Scheduler);
  if (o == nullptr) return nullptr;
  queueOf(o)->init();
  // The state word also counts bound threads in steps of kBoundUnit, so only the address bits of
  // the value are stored.
  o->state.store(value & kAddressMask, std::memory_order_release);
  return o;
}

Queue* schedulerQueue(Object* o) { return queueOf(o); }

// A no-yield thread is reported but still helps. The result is that of queueRunNext, and false if
// the handle gives no object.
bool Scheduler::helpOne(Handle* slot) {
  Object* o = resolve(slot, true);
  if (o == nullptr) return false;
  Object* me = Thread::current();
  if (me != nullptr && (me->state.load(std::memory_order_relaxed) & Thread::kNoYield))
    diagnose(DiagTag::kNoYieldHelps);
  return queueRunNext(Kernel::instance(), queueOf(o), currentContext());
}

// The predicate is tested before the handle is resolved, so a condition that already holds needs
// no scheduler object.
void Scheduler::waitWhileHelping(Handle* slot, const Callable& predicate) {
  if (predicate.invoke()) return;
  Object* o = resolve(slot, true);
  if (o == nullptr) return;
  Kernel* kernel = Kernel::instance();
  Callable helping;
  Callable::make(&helping, [&predicate, o, kernel] {
    if (predicate.invoke()) return true;
    Object* me = Thread::current();
    if (me != nullptr && (me->state.load(std::memory_order_relaxed) & Thread::kNoYield))
      diagnose(DiagTag::kNoYieldHelps);
    // The wait also ends when queueRunNext returns true. That says nothing about the predicate,
    // which is why the outer loop tests it again and waits anew if needed.
    return queueRunNext(kernel, queueOf(o), currentContext());
  });
  for (;;) {
    if (KernelApi::waitOn(o, helping, kInfiniteDeadline)) diagnose(DiagTag::kInfiniteWaitTimedOut);
    if (predicate.invoke()) return;
  }
}

// Waits until the state falls below one kBoundUnit, meaning that no thread is bound, and runs
// queued work meanwhile.
void Scheduler::drain(Handle* slot) {
  Object* o = resolve(slot, true);
  if (o == nullptr) return;
  Callable unbound;
  Callable::make(&unbound, [o] { return o->state.load(std::memory_order_acquire) < kBoundUnit; });
  waitWhileHelping(slot, unbound);
}

// The extra reference covers a callable that gives up the last one, since the waiter list is used
// afterwards. Without an object the callable is not run; an empty callable leaves just the wake.
void Scheduler::notifyAfter(Handle* slot, const Callable& callable) {
  Object* o = resolve(slot, true);
  if (o == nullptr) return;
  Object::retain(o);
  if (!callable.empty()) callable.invoke();
  wake(Kernel::instance(), o->waiters, currentContext(), 1);
  Object::release(o);
}

void Scheduler::destroy(Handle* slot) { destroyThroughHandle(slot); }

// Reads the handle word directly instead of resolving it, and a null slot selects no scheduler
// object. The destructor switches back only if the previous one was different.
Scheduler::ScopedSwitch::ScopedSwitch(Handle* slot) {
  Object* o = slot != nullptr ? ptrOf<Object>(*slot) : nullptr;
  target_ = o;
  previous_ = switchTo(o);
}

Scheduler::ScopedSwitch::~ScopedSwitch() {
  if (target_ != previous_) switchTo(previous_);
}

// ---------------------------------------------------------------------------
// Finalisers of the larger object types.

void finaliseSpecial(Kernel* kernel, Object* object) {
  switch (static_cast<ObjectType>(object->type)) {
    case ObjectType::Strand: {
      // These checks only report; finalising continues. Resetting the entries then releases
      // whatever tasks were never run.
      StrandBody* b = bodyOf(object);
      if (b->deferredHead != nullptr) diagnose(DiagTag::kStrandFinalisedDeferred);
      if (b->lockWord.load(std::memory_order_relaxed) != 0)
        diagnose(DiagTag::kStrandFinalisedLocked);
      if (b->owner.load(std::memory_order_relaxed) != 0) diagnose(DiagTag::kStrandFinalisedOwned);
      if (object->state.load(std::memory_order_relaxed) != 0)
        diagnose(DiagTag::kStrandFinalisedPending);
      for (Callable& e : b->entries) e.reset();
      break;
    }
    case ObjectType::Scheduler:
      queueOf(object)->releaseStub(kernel);
      if (object->state.load(std::memory_order_relaxed) >= kBoundUnit)
        diagnose(DiagTag::kSchedulerFinalisedBound);
      break;
    case ObjectType::Thread:
      finaliseThread(object);
      break;
    default:
      break;
  }
}

}  // namespace STM
