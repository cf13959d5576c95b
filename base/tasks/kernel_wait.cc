// Waiting and waking: per-context events, waiter lists, the predicate wait on
// an object, the kernel-wide park, blocking an OS thread, the kernel timers
// (the deadline list), sleeping and once.
#include <cstring>

#include "base/tasks/internal/kernel_internal.h"
#include "base/tasks/pal.h"

namespace STM {
namespace {

std::atomic<uint32_t>* generationWord(Context* c) {
  // The upper half of the little-endian event word.
  return reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<char*>(&c->event) + 4);
}

Object* threadOfCurrent(Context* c) { return c != nullptr ? threadOf(c) : nullptr; }

void callEvent(Kernel* kernel, Context* context, Object* a, Object* b, int kind) {
  if (kernel->eventCallback != nullptr)
    kernel->eventCallback(kernel->callbackData, context, a, b, kind, nullptr, nullptr);
}

// Caps at one below kInfiniteDeadline, so a very long finite wait is not mistaken for an endless
// one. The test uses >= because a sum exactly equal to kInfiniteDeadline must be capped too.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return b >= kInfiniteDeadline - a ? kInfiniteDeadline - 1 : a + b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Events.

uint32_t eventGeneration(const Context* c) {
  return static_cast<uint32_t>(c->event.load(std::memory_order_acquire) >> 32);
}

// Sleeps until the generation moves off expected or the deadline passes. A true result speaks for
// the clock alone: a signal may have arrived as well, so callers that care compare the generation
// again.
bool eventWait(Kernel* kernel, Context* c, Context* current, uint32_t expected, uint64_t deadline) {
  callEvent(kernel, c, threadOfCurrent(current), nullptr, kEventBlockBegin);
  // The low half counts sleepers. Announcing the sleeper and reading the generation in one atomic
  // step closes the race with eventSignal: either the signaller sees the count and wakes, or this
  // side sees the new generation and skips the sleep.
  const uint64_t old = c->event.fetch_add(1, std::memory_order_acq_rel);
  bool timedOut = false;
  if (static_cast<uint32_t>(old >> 32) == expected) {
    if (deadline == kInfiniteDeadline) {
      PAL::futexWait(generationWord(c), &expected, nullptr);
    } else if (PAL::monotonicMicros() >= deadline) {
      timedOut = true;
    } else {
      // The clock is read again so that a wait ending ahead of the deadline is not reported as a
      // timeout.
      timedOut = PAL::futexWait(generationWord(c), &expected, &deadline) &&
                 PAL::monotonicMicros() >= deadline;
    }
  }
  c->event.fetch_sub(1, std::memory_order_acq_rel);
  callEvent(kernel, c, threadOfCurrent(current), nullptr, kEventBlockEnd);
  return timedOut;
}

void eventSignal(Kernel*, Context* c, Context*) {
  // Bumps the generation in the upper half and leaves the sleeper count alone. An event with
  // generation 5 and one sleeper becomes generation 6 with one sleeper, and the nonzero count
  // leads to the futex wake; with no sleepers the system call is saved.
  const uint64_t old = c->event.fetch_add(uint64_t{1} << 32, std::memory_order_acq_rel);
  if ((old & 0xFFFFFFFFu) != 0) PAL::futexWake(generationWord(c), false);
}

// ---------------------------------------------------------------------------
// Waiter lists.

void takeSnapshot(WaitSnapshot* snapshot, std::atomic<uint64_t>* pair, int list) {
  // Wakes change the list's tag even when nobody is waiting, so the recorded tag later shows
  // whether one ran in between. Callers must take the snapshot before their last test of the
  // predicate.
  snapshot->list = &pair[list];
  snapshot->listIndex = list;
  snapshot->tag = tagOf(pair[list].load(std::memory_order_acquire));
}

bool pushIfTag(std::atomic<uint64_t>* list, uint64_t tag, Context* c);

void makeReady(Kernel* kernel, Context* waker, Context* woken) {
  if (kernel->eventCallback != nullptr)
    kernel->eventCallback(kernel->callbackData, waker, threadOf(woken), nullptr, kEventWake,
                          nullptr, nullptr);
  // A context with its own stack is handed back to the scheduler. One without is an OS thread
  // asleep in blockThread, which just its event can reach.
  if (hasStack(woken)) {
    post(kernel, woken, (woken->owner & 1) != 0, threadOf(woken));
  } else {
    eventSignal(kernel, woken, waker);
  }
}

namespace {

// Pops the newest waiter; on an empty list bumps the tag so that a waiter
// about to push itself re-tests instead.
Context* popOrBump(std::atomic<uint64_t>* list) {
  uint64_t h = list->load(std::memory_order_acquire);
  for (;;) {
    Context* first = ptrOf<Context>(h);
    // Another thread may pop this waiter while its link is being read. The tag in the head makes
    // the exchange below fail in that case, so a stale link is not installed.
    uint64_t next = first != nullptr ? addrOf(first->link.load(std::memory_order_relaxed)) : 0;
    if (list->compare_exchange_weak(h, makeTagged(next, tagOf(h) + 1), std::memory_order_acq_rel,
                                    std::memory_order_acquire))
      return first;
  }
}

}  // namespace

// Mode 0 wakes one waiter, trying list 0 before list 1, and mode 1 wakes everyone on both lists.
// Other values name one waiter: its address with the list index in bit 0. The result is the number
// of waiters made ready.
uint64_t wake(Kernel* kernel, std::atomic<uint64_t>* pair, Context* waker, uint64_t mode) {
  if (mode == 0) {
    for (int l = 0; l < 2; ++l) {
      Context* c = popOrBump(&pair[l]);
      if (c != nullptr) {
        makeReady(kernel, waker, c);
        return 1;
      }
    }
    // Nobody was waiting, but both tags have moved, so a waiter holding an older snapshot fails to
    // push itself and tests again.
    return 0;
  }
  if (mode == 1) {
    uint64_t woken = 0;
    for (int l = 0; l < 2; ++l) {
      Context* chain = static_cast<Context*>(Lifo::detach(&pair[l]));
      // Serve them in the order in which they parked.
      Context* reversed = nullptr;
      while (chain != nullptr) {
        Context* next = ptrOf<Context>(chain->link.load(std::memory_order_relaxed));
        // The link's bits outside the address mask carry other data and must survive the
        // relinking.
        uint64_t keep = chain->link.load(std::memory_order_relaxed) & ~kAddressMask;
        chain->link.store(keep | wordOf(reversed), std::memory_order_relaxed);
        reversed = chain;
        chain = next;
      }
      while (reversed != nullptr) {
        // The next pointer is read first, because a context made ready may run at once and reuse
        // its link.
        Context* next = ptrOf<Context>(reversed->link.load(std::memory_order_relaxed));
        makeReady(kernel, waker, reversed);
        reversed = next;
        ++woken;
      }
    }
    return woken;
  }
  return removeWaiter(kernel, pair, waker, ptrOf<Context>(mode & ~uint64_t{1}),
                      static_cast<int>(mode & 1), true)
             ? 1
             : 0;
}

// Takes the whole list off, filters the waiter out and puts the rest back. For A, B, C under tag
// 7, removing B leaves the head empty with tag 8, then A, C under tag 8. The result tells whether
// this call took the waiter off; false means another party already did and owes it the wake-up.
bool removeWaiter(Kernel* kernel, std::atomic<uint64_t>* pair, Context* waker, Context* waiter,
                  int list, bool makeItReady) {
  std::atomic<uint64_t>* head = &pair[list];
  uint64_t h = head->load(std::memory_order_acquire);
  while (!head->compare_exchange_weak(h, makeTagged(0, tagOf(h) + 1), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
  }
  // A successful exchange leaves h at the old head value, so this is the tag just written.
  const uint64_t detachedTag = tagOf(h) + 1;
  // Rebuild the chain without the waiter, keeping the others' order.
  Context* first = nullptr;
  Context* last = nullptr;
  bool found = false;
  for (Context* c = ptrOf<Context>(h); c != nullptr;) {
    // Read before the link is cleared below, or the rest of the detached chain would be lost.
    Context* next = ptrOf<Context>(c->link.load(std::memory_order_relaxed));
    if (c == waiter) {
      found = true;
    } else {
      uint64_t keep = c->link.load(std::memory_order_relaxed) & ~kAddressMask;
      // Clearing the address makes each kept waiter the end of the new chain until another is
      // appended.
      c->link.store(keep, std::memory_order_relaxed);
      if (last == nullptr) {
        first = c;
      } else {
        uint64_t lk = last->link.load(std::memory_order_relaxed) & ~kAddressMask;
        last->link.store(lk | wordOf(c), std::memory_order_relaxed);
      }
      last = c;
    }
    c = next;
  }
  if (first != nullptr) {
    // The remainder goes back just when the head is still empty and still has our tag, which means
    // no push or wake touched it in between.
    uint64_t expected = makeTagged(0, detachedTag);
    if (!head->compare_exchange_strong(expected, makeTagged(wordOf(first), detachedTag),
                                       std::memory_order_acq_rel)) {
      // The list changed meanwhile: a wake may have missed the detached
      // waiters, so all of them re-test.
      for (Context* c = first; c != nullptr;) {
        Context* next = ptrOf<Context>(c->link.load(std::memory_order_relaxed));
        makeReady(kernel, waker, c);
        c = next;
      }
    }
  }
  // A waiter that was not found is left alone, so it is not made ready a second time.
  if (found && makeItReady) makeReady(kernel, waker, waiter);
  return found;
}

// ---------------------------------------------------------------------------
// Blocking an OS thread.

bool blockThread(Kernel* kernel, WaitSnapshot* snapshot, Context* current, uint64_t deadline) {
  Context* host = current->host;
  // Read before the push. Once the host is on the list a signal can arrive at once, and it has to
  // show up as a change from this value.
  const uint32_t generation = eventGeneration(host);
  // A failed push means the list changed since the snapshot; returning false sends the caller back
  // to its predicate.
  if (!pushIfTag(snapshot->list, snapshot->tag, host)) return false;
  // Steps back from the chosen list to the start of the pair, which removeWaiter indexes itself.
  std::atomic<uint64_t>* pair = snapshot->list - snapshot->listIndex;
  uint64_t d = deadline;
  for (;;) {
    // The generation and not the return of eventWait decides whether a wake happened, which
    // filters out early returns from the sleep.
    if (eventGeneration(host) != generation) return false;
    if (!eventWait(kernel, host, current, generation, d)) continue;
    if (eventGeneration(host) != generation) return false;
    // Taking the host off the list decides between timeout and wake: success means no waker
    // claimed it. If one did, the loop waits for its signal, which would otherwise disturb a later
    // wait on the same event.
    if (removeWaiter(kernel, pair, current, host, snapshot->listIndex, false)) return true;
    // A waker took us off the list first; its signal is on its way.
    d = kInfiniteDeadline;
  }
}

// ---------------------------------------------------------------------------
// Switch and register.

namespace {

struct RegisterArgs {
  WaitSnapshot* snapshot;
  bool timed;
  // Points into the waiting context's stack frame, so it must be written before that context goes
  // on the list.
  bool* timerInserted;
};

// Runs for an expired deadline and wakes the waiter if it is still listed; if a wake came first
// the removal finds nothing. The release drops the reference taken when the timer was inserted.
void timeoutHandler(Context* worker, Object* object, uint64_t waiter) {
  Kernel* kernel = Kernel::instance();
  removeWaiter(kernel, object->waiters, worker, ptrOf<Context>(waiter & ~uint64_t{1}),
               static_cast<int>(waiter & 1), true);
  Object::release(object);
}

// The list index travels in bit 0 of the waiter's address. Insertion and cancellation build the
// key separately, so the snapshot's fields must not change between them.
DeadlineKey keyOf(const WaitSnapshot& s) {
  return DeadlineKey{s.deadline, wordOf(s.object),
                     wordOf(s.waiter) | static_cast<uint64_t>(s.listIndex)};
}

// Puts the context being left, from, on its waiter list as part of the switch. It could be resumed
// elsewhere as soon as it is listed, so it does not list itself while still running on its own
// stack.
Context* registerAction(Context* self, Context* from, void* argument) {
  Kernel* kernel = Kernel::instance();
  RegisterArgs* args = static_cast<RegisterArgs*>(argument);
  // Copied: once the waiter is on the list it may run elsewhere and its
  // stack frame may go.
  const WaitSnapshot s = *args->snapshot;
  bool timed = args->timed && s.deadline != kInfiniteDeadline && s.object != nullptr;
  Object* object = s.object;
  // Covers this function's own use of the object: after the push the waiter may run and drop its
  // reference while the lists are still needed below.
  if (object != nullptr) Object::retain(object);
  DeadlineKey key{};
  if (timed) {
    key = keyOf(s);
    // This second reference belongs to the timer. The timeout handler releases it if the timer
    // fires, and waitOn does so if it cancels the timer first.
    Object::retain(object);
    if (kernel->deadlines.insert(key, &timeoutHandler) == nullptr) {
      Object::release(object);
      timed = false;
    } else {
      *args->timerInserted = true;
      uint64_t role = kernel->timerWorker.load(std::memory_order_acquire);
      uint32_t index = static_cast<uint32_t>(role & 0xFFFFFFFFu);
      // If the new deadline is now the earliest, the worker holding the timer role may be parked
      // for too long, so one waiter on its park list is woken to look again. Index values of 16
      // and up are skipped.
      if (index < 16 && kernel->deadlines.earliest() >= s.deadline)
        wake(kernel, kernel->workers[index].park, self, 0);
    }
  }
  if (!pushIfTag(s.list, s.tag, from)) {
    // A wake happened since the snapshot: the waiter re-tests at once.
    post(kernel, from, (from->owner & 1) != 0, threadOf(from));
  } else if (timed && !kernel->deadlines.contains(key)) {
    // The timer fired before the waiter was on the list and found nobody.
    removeWaiter(kernel, object->waiters, self, from, s.listIndex, true);
  }
  if (object != nullptr) Object::release(object);
  return nullptr;
}

}  // namespace

bool switchAndRegister(Kernel* kernel, Context* current, Context* target, WaitSnapshot* snapshot,
                       bool frame, const char* label) {
  bool timerInserted = false;
  RegisterArgs args{snapshot, true, &timerInserted};
  SwitchRecord record{};
  record.label = label;
  // registerAction builds the timer key from this field, so it has to be set before the switch.
  snapshot->waiter = current;
  switchTo(kernel, current, target, &registerAction, &args, frame ? &record : nullptr, label);
  // Reached once this context runs again. True obliges the caller to cancel the timer or to accept
  // that it has fired.
  return timerInserted;
}

// ---------------------------------------------------------------------------
// The predicate wait on an object.

bool KernelApi::waitOn(Object* object, const Callable& predicate, uint64_t deadline) {
  Kernel* kernel = Kernel::instance();
  Context* me = currentContext();
  Object* thread = hasStack(me) ? threadOf(me) : nullptr;
  // Such a thread waits without limit but in slices, waking at the end of each to test the
  // predicate again. It does not report a timeout.
  const bool slicing = thread != nullptr &&
                       (thread->state.load(std::memory_order_relaxed) & Thread::kLongWait) &&
                       deadline == kInfiniteDeadline;
  uint32_t rounds = 0;
  for (;;) {
    if (predicate.invoke()) return false;
    WaitSnapshot snapshot{};
    takeSnapshot(&snapshot, object->waiters, listOf(me));
    // The second test closes the gap before parking. A change made before the snapshot is seen
    // here, and a wake after it moves the tag, so the push fails and the loop tests again.
    if (predicate.invoke()) return false;

    const int32_t spin = *kernel->tuning.spinRounds;
    // With spinRounds at 3, every third unsuccessful round takes a short nap on the host's event,
    // without being on the waiter list. A negative value turns this off.
    if (spin >= 0 && ++rounds == static_cast<uint32_t>(spin)) {
      rounds = 0;
      const int32_t nap = *kernel->tuning.napMicros;
      if (nap >= 0) {
        countEvent(statsFor(kernel, me), kCounterNaps);
        if (nap > 0) {
          Context* host = me->host;
          if (!eventWait(kernel, host, me, eventGeneration(host),
                         saturatingAdd(getMonotonicTimeMicros(), static_cast<uint64_t>(nap))))
            __builtin_ia32_pause();
        } else {
          __builtin_ia32_pause();
        }
      }
    }

    uint64_t effective = deadline;
    if (slicing) {
      const int32_t slice = *kernel->tuning.longWaitSliceMicros;
      // A slice setting of zero or less falls back to ten seconds.
      effective = saturatingAdd(getMonotonicTimeMicros(),
                                slice > 0 ? static_cast<uint64_t>(slice) : 10000000u);
    }
    bool timedOut = false;
    if (getMonotonicTimeMicros() >= effective) {
      timedOut = true;
    } else if (tagOf(snapshot.list->load(std::memory_order_acquire)) == snapshot.tag) {
      // Null leads to blocking the OS thread, another context is switched to, and getting me back
      // simply starts another round.
      Context* next = pickNext(me, kernel, 1);
      if (next == nullptr) {
        timedOut = blockThread(kernel, &snapshot, me, effective);
      } else if (next != me) {
        snapshot.deadline = effective;
        snapshot.object = object;
        const bool timer = switchAndRegister(kernel, me, next, &snapshot, true, object->label);
        if (timer) {
          // Cancelling and firing compete for the same entry. If cancel fails, the timer has
          // claimed it and also owns the object reference, so the predicate gets one last test
          // before this counts as a timeout. If it succeeds, the timer's reference is ours to
          // release.
          if (!kernel->deadlines.cancel(keyOf(snapshot))) {
            if (predicate.invoke()) return false;
            timedOut = true;
          } else {
            Object::release(object);
          }
        }
      }
    }
    if (timedOut) {
      if (!slicing) {
        const int32_t precision = *kernel->tuning.precisionSpinMicros;
        if (precision > 0 && deadline != kInfiniteDeadline) {
          uint64_t now = getMonotonicTimeMicros();
          // Covers a timeout noticed slightly ahead of the deadline: with a precision of 50 and 30
          // microseconds left, it spins out the 30.
          if (deadline > now && deadline - now <= static_cast<uint64_t>(precision))
            while (getMonotonicTimeMicros() < deadline) __builtin_ia32_pause();
        }
        return true;
      }
      // A slice ended: the wait goes on.
    }
  }
}

// The same snapshot, test and push protocol as waitOn but without a timeout. Being made ready is
// no promise that the predicate holds, so the loop tests it after each return.
void parkOn(Kernel* kernel, std::atomic<uint64_t>* pair, const Callable& predicate,
            const char* label) {
  Context* me = currentContext();
  for (;;) {
    if (predicate.invoke()) return;
    WaitSnapshot snapshot{};
    takeSnapshot(&snapshot, pair, listOf(me));
    if (predicate.invoke()) return;
    if (tagOf(snapshot.list->load(std::memory_order_acquire)) != snapshot.tag) continue;
    Context* next = pickNext(me, kernel, 1);
    if (next == nullptr) {
      blockThread(kernel, &snapshot, me, kInfiniteDeadline);
    } else if (next != me) {
      // An infinite deadline keeps registerAction from inserting a timer, so the result of the
      // switch can be ignored.
      snapshot.deadline = kInfiniteDeadline;
      switchAndRegister(kernel, me, next, &snapshot, true, label);
    }
  }
}

void KernelApi::parkOnKernelList(const Callable& predicate, const char* label) {
  Kernel* kernel = Kernel::instance();
  parkOn(kernel, kernel->kernelWaitList.lists, predicate, label);
}

void KernelApi::wakeKernelList() {
  Kernel* kernel = Kernel::instance();
  // Unrelated waiters share this list, including those of callOnce, so everyone is woken and each
  // tests its own predicate. Callers must change the state before calling this.
  wake(kernel, kernel->kernelWaitList.lists, currentContext(), 1);
}

// ---------------------------------------------------------------------------
// Time, sleep and once.

uint64_t KernelApi::getMonotonicTimeMicros() { return PAL::monotonicMicros(); }

uint64_t KernelApi::startTime() {
  // 0 means not started, 1 being read and 2 ready. The first caller records the clock and the rest
  // spin until 2, whose release store makes start visible to them.
  static std::atomic<uint32_t> once{0};
  static uint64_t start = 0;
  if (once.load(std::memory_order_acquire) == 2) return start;
  uint32_t expected = 0;
  if (once.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    start = PAL::monotonicMicros();
    once.store(2, std::memory_order_release);
    return start;
  }
  while (once.load(std::memory_order_acquire) != 2) {
  }
  return start;
}

bool KernelApi::sleepUntil(uint64_t deadline) {
  Kernel* kernel = Kernel::instance();
  Context* me = currentContext();
  if (!hasStack(me)) {
    // Without a stack there is nothing to switch away from, so the OS thread sleeps on its own
    // event. A signal ends a single wait early, hence the loop.
    while (!eventWait(kernel, me, me, eventGeneration(me), deadline)) {
    }
    return true;
  }
  // A predicate that stays false turns the wait on the thread's own object into a pure sleep,
  // which ends just by timeout.
  Callable never;
  Callable::make(&never, [] { return false; });
  return waitOn(threadOf(me), never, deadline);
}

bool KernelApi::sleepFor(uint64_t micros) {
  return sleepUntil(saturatingAdd(getMonotonicTimeMicros(), micros));
}

// The flag goes from 0 to 1 while a caller runs the callable, then to 2 when done or back to 0
// after a failure. The callable reports failure by returning true. A result of 2 means done, by
// whichever caller, and 0 that this call's attempt failed.
uint64_t KernelApi::callOnce(std::atomic<uint32_t>* flag, const Callable& callable) {
  if (flag->load(std::memory_order_acquire) == 2) return 2;
  Kernel* kernel = Kernel::instance();
  for (;;) {
    uint32_t expected = 0;
    if (flag->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) break;
    if (expected == 2) return 2;
    Callable notRunning;
    // A waiter leaves on 0 as well as on 2: after a failed run it goes round the loop and may
    // claim the flag itself.
    Callable::make(&notRunning, [flag] { return flag->load(std::memory_order_acquire) != 1; });
    parkOn(kernel, kernel->kernelWaitList.lists, notRunning, "STM::once");
  }
  const bool failed = callable.invoke();
  // The store must come before the wake, or woken waiters could still read 1 and park again with
  // no further wake coming.
  flag->store(failed ? 0 : 2, std::memory_order_release);
  wake(kernel, kernel->kernelWaitList.lists, currentContext(), 1);
  return failed ? 0 : 2;
}

// ---------------------------------------------------------------------------
// The deadline list. Link words: bit 0 live, bits 1-31 next index, bits
// 32-63 a version increased by every change.
//
// The free list starts as every entry from 1 up in ascending order. An entry
// that was never freed keeps the zero of its fresh page and stands for a
// link to the entry after it; a freed entry's free link has bit 0 set. So
// the table's pages become resident only as entries are first taken.

namespace {

constexpr uint64_t kLive = 1;
// In a free link: the entry was freed, and bits 1-31 are its next index.
constexpr uint64_t kFreed = 1;
inline uint32_t nextOf(uint64_t link) { return static_cast<uint32_t>((link >> 1) & 0x7FFFFFFFu); }
inline uint64_t versionOf(uint64_t link) { return link >> 32; }
// makeLink(true, 5, 3) gives 3 in the upper half and 11 in the lower: 5 shifted left by one, plus
// the live bit. The version wraps after 32 bits.
inline uint64_t makeLink(bool live, uint32_t next, uint64_t version) {
  return (live ? kLive : 0) | (uint64_t{next} << 1) | (version << 32);
}

// Object and waiter break ties, so waiters with equal deadlines still have distinct keys and a
// fixed order.
bool keyLess(const DeadlineKey& a, const DeadlineKey& b) {
  if (a.deadline != b.deadline) return a.deadline < b.deadline;
  if (a.object != b.object) return a.object < b.object;
  return a.waiter < b.waiter;
}
bool keyEqual(const DeadlineKey& a, const DeadlineKey& b) {
  return a.deadline == b.deadline && a.object == b.object && a.waiter == b.waiter;
}
// The three fields are read one by one and the entry may be recycled meanwhile. Callers read its
// link before and after, and start over if it changed.
DeadlineKey keyOfEntry(const DeadlineEntry* e) {
  return DeadlineKey{e->deadline.load(std::memory_order_relaxed),
                     wordOf(e->object.load(std::memory_order_relaxed)),
                     e->waiter.load(std::memory_order_relaxed)};
}

}  // namespace

bool DeadlineList::init(Kernel* kernel) {
  capacity = kCapacity;
  table = static_cast<DeadlineEntry*>(
      allocateKernelPages(kernel, static_cast<size_t>(capacity) * sizeof(DeadlineEntry)));
  if (table == nullptr) return false;
  // The list head counts as live and points to index 0, which stands for the end of the list;
  // entry 0 is therefore not handed out.
  head.store(makeLink(true, 0, 0), std::memory_order_relaxed);
  // Entries 1 .. capacity-1 on the free list, in ascending order: the fresh
  // pages' zeroes say so (see above).
  freeHead.store(uint64_t{1} << 1, std::memory_order_relaxed);
  return true;
}

uint32_t DeadlineList::untakenNext(uint32_t index) const {
  // The last entry yields 0, which ends the free list.
  return index + 1 < static_cast<uint32_t>(capacity) ? index + 1 : 0;
}

DeadlineEntry* DeadlineList::entry(uint32_t index) {
  if (index >= static_cast<uint32_t>(capacity)) {
    diagnose(DiagTag::kDeadlineIndex);
    return nullptr;
  }
  return &table[index];
}

// Takes an index off the free list, or returns 0 when there is none.
uint32_t DeadlineList::popFree() {
  uint64_t h = freeHead.load(std::memory_order_acquire);
  for (;;) {
    uint32_t index = nextOf(h);
    if (index >= static_cast<uint32_t>(capacity)) {
      diagnose(DiagTag::kDeadlineIndex);
      return 0;
    }
    if (index == 0) {
      diagnose(DiagTag::kDeadlineTableFull);
      return 0;
    }
    if (h & kLive) diagnose(DiagTag::kDeadlineFreeHeadLiveOnPop);
    const uint64_t link = table[index].freeLink.load(std::memory_order_acquire);
    // An entry 4 whose free link is still zero leads to 5, while a freed one holding 19 leads to
    // 9.
    uint64_t next = link & kFreed ? nextOf(link) : untakenNext(index);
    // The version in the head grows with each change, so a next index read before another thread
    // popped and pushed the same entry is rejected.
    if (freeHead.compare_exchange_weak(
            h, makeLink(false, static_cast<uint32_t>(next), versionOf(h) + 1),
            std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (table[index].link.load(std::memory_order_relaxed) & kLive)
        diagnose(DiagTag::kDeadlineTakenEntryLive);
      return index;
    }
  }
}

void DeadlineList::pushFree(uint32_t index) {
  DeadlineEntry* e = &table[index];
  if (e->link.load(std::memory_order_relaxed) & kLive) diagnose(DiagTag::kDeadlineFreedEntryLive);
  uint64_t h = freeHead.load(std::memory_order_acquire);
  for (;;) {
    if (h & kLive) diagnose(DiagTag::kDeadlineFreeHeadLiveOnPush);
    // The freed bit matters even when the next index is 0: a plain zero would be read as an
    // untaken entry and lead on to its neighbour.
    e->freeLink.store(kFreed | uint64_t{nextOf(h)} << 1, std::memory_order_relaxed);
    if (freeHead.compare_exchange_weak(h, makeLink(false, index, versionOf(h) + 1),
                                       std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
}

// Walks to the first live entry whose key is not less than the given one and reports the link
// leading to it, that link's value and the index, 0 at the end. The value is what callers must
// hand to their compare-exchange, so a change at that spot makes them fail and search again.
bool DeadlineList::search(const DeadlineKey& key, std::atomic<uint64_t>** predLink,
                          uint64_t* predValue, uint32_t* found) {
restart:
  std::atomic<uint64_t>* pred = &head;
  uint64_t pv = pred->load(std::memory_order_acquire);
  for (;;) {
    uint32_t index = nextOf(pv);
    if (index == 0) {
      *predLink = pred;
      *predValue = pv;
      *found = 0;
      return false;
    }
    DeadlineEntry* e = entry(index);
    if (e == nullptr) return false;
    uint64_t ev = e->link.load(std::memory_order_acquire);
    if (!(ev & kLive)) {
      // Logically deleted: help to unlink and free it.
      uint64_t unlinked = makeLink((pv & kLive) != 0, nextOf(ev), versionOf(pv) + 1);
      // Whoever wins this exchange frees the entry, so it goes back on the free list once.
      if (pred->compare_exchange_strong(pv, unlinked, std::memory_order_acq_rel)) {
        pushFree(index);
        pv = unlinked;
        continue;
      }
      goto restart;
    }
    DeadlineKey k = keyOfEntry(e);
    // A changed link means the entry was altered or reused while its key was read, so the key
    // cannot be relied on.
    if (e->link.load(std::memory_order_acquire) != ev) goto restart;
    if (!keyLess(k, key)) {
      *predLink = pred;
      *predValue = pv;
      *found = index;
      return keyEqual(k, key);
    }
    pred = &e->link;
    pv = ev;
  }
}

// Fills a private entry, then links it in at its sorted position. Returns null when no entry is
// free.
DeadlineEntry* DeadlineList::insert(const DeadlineKey& key,
                                    void (*handler)(Context*, Object*, uint64_t)) {
  uint32_t index = popFree();
  if (index == 0) return nullptr;
  DeadlineEntry* e = &table[index];
  // The version continues from the entry's previous use, so a link value remembered from then does
  // not match.
  uint64_t version = versionOf(e->link.load(std::memory_order_relaxed)) + 1;
  e->deadline.store(key.deadline, std::memory_order_relaxed);
  e->object.store(reinterpret_cast<Object*>(static_cast<uintptr_t>(key.object)),
                  std::memory_order_relaxed);
  e->waiter.store(key.waiter, std::memory_order_relaxed);
  e->handler.store(handler, std::memory_order_relaxed);
  e->link.store(makeLink(true, 0, version), std::memory_order_release);
  for (;;) {
    std::atomic<uint64_t>* pred;
    uint64_t pv;
    uint32_t successor;
    if (search(key, &pred, &pv, &successor)) diagnose(DiagTag::kDeadlineKeyExists);
    uint64_t ev = e->link.load(std::memory_order_acquire);
    if (!(ev & kLive)) diagnose(DiagTag::kDeadlineDeletedBeforeLink);
    // The successor has to be in place before the exchange below publishes the entry, or readers
    // would find the list cut short after it.
    e->link.store(makeLink(true, successor, versionOf(ev) + 1), std::memory_order_release);
    if (pred->compare_exchange_strong(pv, makeLink((pv & kLive) != 0, index, versionOf(pv) + 1),
                                      std::memory_order_acq_rel))
      return e;
  }
}

// Deletes in two steps: clearing the live bit claims the timer, then the entry is unlinked. True
// means this call made the claim, so the handler will not run for it; false means the key was no
// longer there.
bool DeadlineList::cancel(const DeadlineKey& key) {
  for (;;) {
    std::atomic<uint64_t>* pred;
    uint64_t pv;
    uint32_t index;
    if (!search(key, &pred, &pv, &index)) return false;
    DeadlineEntry* e = &table[index];
    uint64_t ev = e->link.load(std::memory_order_acquire);
    if (!(ev & kLive)) continue;
    // The exchange compares the next index and version too, so an insertion right behind this
    // entry makes it fail and the search is repeated.
    if (!e->link.compare_exchange_strong(ev, makeLink(false, nextOf(ev), versionOf(ev) + 1),
                                         std::memory_order_acq_rel))
      continue;
    uint64_t deleted = makeLink(false, nextOf(ev), versionOf(ev) + 1);
    if (pred->compare_exchange_strong(
            pv, makeLink((pv & kLive) != 0, nextOf(deleted), versionOf(pv) + 1),
            std::memory_order_acq_rel)) {
      pushFree(index);
    } else {
      std::atomic<uint64_t>* p2;
      uint64_t v2;
      uint32_t i2;
      // The predecessor changed, so the entry is still linked but dead. Walking to its key again
      // makes search unlink and free it.
      search(key, &p2, &v2, &i2);
    }
    return true;
  }
}

bool DeadlineList::contains(const DeadlineKey& key) {
  std::atomic<uint64_t>* pred;
  uint64_t pv;
  uint32_t index;
  return search(key, &pred, &pv, &index);
}

// Gives the deadline of the first live entry without changing the list, stepping over dead ones.
// Other threads may alter the list during the walk, so the answer is a momentary one, and the
// guard bounds the number of steps.
uint64_t DeadlineList::earliest() {
  uint64_t pv = head.load(std::memory_order_acquire);
  for (int guard = 0; guard < capacity; ++guard) {
    uint32_t index = nextOf(pv);
    if (index == 0 || index >= static_cast<uint32_t>(capacity)) return kInfiniteDeadline;
    DeadlineEntry* e = &table[index];
    uint64_t ev = e->link.load(std::memory_order_acquire);
    uint64_t d = e->deadline.load(std::memory_order_relaxed);
    if (ev & kLive) return d;
    pv = ev;
  }
  return kInfiniteDeadline;
}

// Works from the head alone, since the list is sorted by deadline. With now at 1000 and deadlines
// 900, 1000 and 1001, it fires two, with lateness 100 and 0, and stops at the third. Returns the
// number fired.
int DeadlineList::fireExpired(Context* worker, uint64_t now, StatsBlock* stats) {
  int fired = 0;
  for (;;) {
    uint64_t hv = head.load(std::memory_order_acquire);
    uint32_t index = nextOf(hv);
    if (index == 0) break;
    DeadlineEntry* e = entry(index);
    if (e == nullptr) break;
    uint64_t ev = e->link.load(std::memory_order_acquire);
    if (!(ev & kLive)) {
      if (head.compare_exchange_strong(hv, makeLink(true, nextOf(ev), versionOf(hv) + 1),
                                       std::memory_order_acq_rel))
        pushFree(index);
      continue;
    }
    // Key and handler are copied out while the entry is still live, because it may be reused once
    // it is back on the free list.
    const DeadlineKey key = keyOfEntry(e);
    auto handler = e->handler.load(std::memory_order_relaxed);
    // An unchanged link confirms that the copies belong to one use of the entry.
    if (e->link.load(std::memory_order_acquire) != ev) continue;
    if (key.deadline > now) break;
    // Only the party whose swap clears the live bit runs the handler.
    if (!e->link.compare_exchange_strong(ev, makeLink(false, nextOf(ev), versionOf(ev) + 1),
                                         std::memory_order_acq_rel))
      continue;
    if (head.compare_exchange_strong(hv, makeLink(true, nextOf(ev), versionOf(hv) + 1),
                                     std::memory_order_acq_rel)) {
      pushFree(index);
    } else {
      std::atomic<uint64_t>* p;
      uint64_t v;
      uint32_t i;
      // Something was inserted ahead of this entry or the head changed otherwise, so search does
      // the unlinking and freeing.
      search(key, &p, &v, &i);
    }
    if (stats != nullptr && (stats->mode.load(std::memory_order_relaxed) & kModeLateness))
      addLateness(stats->timerLateness, now - key.deadline);
    // Called after the entry is claimed, so a concurrent cancel for the same key fails and leaves
    // the object reference to the handler.
    handler(worker, reinterpret_cast<Object*>(static_cast<uintptr_t>(key.object)), key.waiter);
    ++fired;
  }
  return fired;
}

}  // namespace STM
