// Kernel objects: handles, pools, creation, reference counting and
// finalisation, and the mutex, condition, semaphore and latch objects.
#include <cstdio>
#include <cstring>

#include "base/tasks/internal/kernel_internal.h"

namespace STM {

// Hands out fixed-size cells for the kernel's objects and builds the mutex, condition, semaphore
// and latch on one object layout: a 64-bit state word, a reference count and two waiter words. A
// create call goes through createObject, which takes a cell, starts the count at one and stores a
// handle of address plus generation in the slot. Later calls turn the slot back into an object
// with resolve, change the state word atomically, park in KernelApi::waitOn and are released
// through wake. Dropping the last reference leads to destroyObject, which checks the final state
// and returns the cell to its pool. Misuse is reported through the panic hook, and the code
// carries on if that hook is absent or returns.
void diagnose(const char* tag) {
  void (*panic)(const char*) = g_hooks.panic;
  if (panic == nullptr) return;
  char text[96];
  std::snprintf(text, sizeof text, "%s-%s", kBuildTag, tag);
  panic(text);
}

// ---------------------------------------------------------------------------
// Lock-free LIFO lists.

void Lifo::push(std::atomic<uint64_t>* head, void* node) {
  // The bits of the link word above the address belong to the node and must survive, so only the
  // address part is replaced on each attempt. A push leaves the head's tag alone; advancing it on
  // removal is enough to defeat a stale pop. The release order of the swap publishes the link
  // before the node becomes reachable.
  std::atomic<uint64_t>* link = linkWord(node);
  uint64_t h = head->load(std::memory_order_relaxed);
  for (;;) {
    uint64_t keep = link->load(std::memory_order_relaxed) & ~kAddressMask;
    link->store(keep | addrOf(h), std::memory_order_relaxed);
    if (head->compare_exchange_weak(h, makeTagged(wordOf(node), tagOf(h)),
                                    std::memory_order_release, std::memory_order_relaxed))
      return;
  }
}

void* Lifo::pop(std::atomic<uint64_t>* head) {
  uint64_t h = head->load(std::memory_order_acquire);
  for (;;) {
    // Test the address, not the whole word: an emptied list still carries its tag, so its head is
    // usually not zero.
    if (addrOf(h) == 0) return nullptr;
    void* node = ptrOf<void>(h);
    // The node may be popped and reused by someone else meanwhile; its memory
    // stays mapped, and the tag makes the swap below fail in that case.
    uint64_t next = addrOf(linkWord(node)->load(std::memory_order_relaxed));
    if (head->compare_exchange_weak(h, makeTagged(next, tagOf(h) + 1), std::memory_order_acquire,
                                    std::memory_order_acquire)) {
      std::atomic<uint64_t>* link = linkWord(node);
      // Clear the stale next address, while the node's own upper bits stay as they were.
      link->store(link->load(std::memory_order_relaxed) & ~kAddressMask, std::memory_order_relaxed);
      return node;
    }
  }
}

// Takes the whole list in one swap and returns its newest node, or null when it was empty. The
// nodes remain chained through their link words, so the caller can walk them from newest to
// oldest. The tag advances here too, so a pop that read the old head cannot succeed afterwards.
void* Lifo::detach(std::atomic<uint64_t>* head) {
  uint64_t h = head->load(std::memory_order_acquire);
  while (!head->compare_exchange_weak(h, makeTagged(0, tagOf(h) + 1), std::memory_order_acquire,
                                      std::memory_order_acquire)) {
  }
  return ptrOf<void>(h);
}

// ---------------------------------------------------------------------------
// Pools.

namespace {

constexpr size_t kSlabBytes = 65536;

// Per pool: the newest slab (address part) and how many of its cells, from
// its start, were never handed out (tag part).
std::atomic<uint64_t> g_untaken[3];
// Indexed by the result of poolOf. Each size divides kSlabBytes exactly, giving 1024, 512 and 16
// cells per slab, and those counts must fit in the tag part of g_untaken.
constexpr size_t kCellSizes[3] = {64, 128, 4096};
// Indexed by the numeric object type, so the order must match the ObjectType values.
const char* const kTypeNames[kObjectTypeCount] = {"Condition", "Latch",  "Mutex", "Scheduler",
                                                  "Semaphore", "Strand", "Thread"};

int poolOf(ObjectType type) {
  switch (type) {
    case ObjectType::Scheduler:
      return 1;
    case ObjectType::Strand:
      return 2;
    default:
      return 0;
  }
}

// The link word is the last 8 bytes of a cell, at offset 56 in a 64-byte one. Its top 16 bits hold
// the cell's generation even while the object is live, so object data must not reach into it.
std::atomic<uint64_t>* cellLink(void* cell, size_t size) {
  return reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(cell) + size - 8);
}

// Works like Lifo::push, but with the link at the end of the cell. The generation in the link's
// upper bits is carried over, which is how the value stored by destroyObject reaches the next
// popCell.
void pushCell(ObjectPool* pool, void* cell, size_t size) {
  std::atomic<uint64_t>* link = cellLink(cell, size);
  uint64_t h = pool->head.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t generation = link->load(std::memory_order_relaxed) & ~kAddressMask;
    link->store(generation | addrOf(h), std::memory_order_relaxed);
    if (pool->head.compare_exchange_weak(h, makeTagged(wordOf(cell), tagOf(h)),
                                         std::memory_order_release, std::memory_order_relaxed))
      return;
  }
}

// Takes a cell; null when a new slab could not be mapped.
void* popCell(Kernel* kernel, int poolIndex, uint64_t* generation) {
  ObjectPool* pool = &kernel->objectPools[poolIndex];
  const size_t size = kCellSizes[poolIndex];
  for (;;) {
    // Recycled cells come first, then unused cells of the newest slab, and only then a new slab.
    // Losing a race restarts from the top, since another thread may have returned a cell by then.
    uint64_t h = pool->head.load(std::memory_order_acquire);
    if (addrOf(h) != 0) {
      void* cell = ptrOf<void>(h);
      uint64_t next = addrOf(cellLink(cell, size)->load(std::memory_order_relaxed));
      if (pool->head.compare_exchange_weak(h, makeTagged(next, tagOf(h) + 1),
                                           std::memory_order_acquire, std::memory_order_relaxed)) {
        std::atomic<uint64_t>* link = cellLink(cell, size);
        uint64_t g = link->load(std::memory_order_relaxed) & ~kAddressMask;
        link->store(g, std::memory_order_relaxed);
        *generation = g >> 48;
        return cell;
      }
      continue;
    }
    // The newest slab's cells that were never handed out, taken from the
    // top down: the order in which the slab's cells, pushed in ascending
    // order, would leave the list.
    std::atomic<uint64_t>& untaken = g_untaken[poolIndex];
    uint64_t u = untaken.load(std::memory_order_acquire);
    if (addrOf(u) != 0 && tagOf(u) != 0) {
      if (untaken.compare_exchange_weak(u, makeTagged(addrOf(u), tagOf(u) - 1),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
        *generation = 0;
        // A successful swap leaves u at its old value, so its count still names the cell just
        // taken. With 1024 untaken cells of 64 bytes, the first one handed out is number 1023, at
        // offset 65472.
        return ptrOf<char>(u) + (tagOf(u) - 1) * size;
      }
      continue;
    }
    char* slab = static_cast<char*>(KernelApi::allocatePages(kSlabBytes));
    if (slab == nullptr) return nullptr;
    // The fresh pages' zeroes are the link words of free cells of
    // generation 0, so a cell's page becomes resident only when the cell is
    // handed out. Another creator that set up a slab meanwhile keeps its
    // own; this one's cells then all go on the list.
    const uint64_t cells = kSlabBytes / size;
    // This must be the strong form: a spurious failure would send a slab that nobody competed with
    // to the list and touch all its pages. On success the next pass takes a cell from it by the
    // ordinary route.
    if (untaken.compare_exchange_strong(u, makeTagged(wordOf(slab), cells),
                                        std::memory_order_acq_rel, std::memory_order_acquire))
      continue;
    for (size_t offset = 0; offset < kSlabBytes; offset += size) {
      cellLink(slab + offset, size)->store(0, std::memory_order_relaxed);
      pushCell(pool, slab + offset, size);
    }
  }
}

// A failed swap reloads old, so the loop also ends once another thread has recorded a peak at
// least as high.
void raisePeak(std::atomic<uint64_t>* peak, uint64_t value) {
  uint64_t old = peak->load(std::memory_order_relaxed);
  while (old < value && !peak->compare_exchange_weak(old, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Takes no reference, so the caller must make sure the object outlives its use. Only the address
// bits are examined: a word whose address part is zero counts as null whatever its upper bits
// hold. With second set, a null handle is reported under two tags.
Object* resolve(const Handle* slot, bool second) {
  // The slot is the lock word of a user-space lock that other threads change
  // with atomic operations while this one resolves it.
  uint64_t h = slot != nullptr ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : 0;
  if (addrOf(h) == 0) {
    diagnose(DiagTag::kNullHandle);
    if (second) diagnose(DiagTag::kNullHandleNeeded);
    return nullptr;
  }
  return ptrOf<Object>(h);
}

// The slot is cleared first and filled last, so a failed allocation leaves a null handle. The new
// object has one reference, which belongs to the handle and is dropped by destroyThroughHandle.
Object* createObject(Handle* slot, const char* label, ObjectType type) {
  *slot = 0;
  Kernel* kernel = Kernel::instance();
  const int poolIndex = poolOf(type);
  uint64_t generation = 0;
  void* cell = popCell(kernel, poolIndex, &generation);
  if (cell == nullptr) return nullptr;
  ObjectPool* pool = &kernel->objectPools[poolIndex];
  // fetch_add returns the count before this object, hence the extra one for the peak.
  uint64_t live = pool->live.fetch_add(1, std::memory_order_relaxed) + 1;
  Context* context = currentContext();
  StatsBlock* stats = statsFor(kernel, context);
  if (stats->mode.load(std::memory_order_relaxed) & kModePoolPeaks)
    raisePeak(&stats->poolPeaks[poolIndex], live);

  Object* object = static_cast<Object*>(cell);
  object->waiters[0].store(0, std::memory_order_relaxed);
  object->waiters[1].store(0, std::memory_order_relaxed);
  std::memset(object->label, 0, sizeof object->label);
  if (label != nullptr) std::strncpy(object->label, label, 20);
  object->type = static_cast<uint8_t>(type);
  object->refs.store(1, std::memory_order_relaxed);
  // Semaphore::create and Latch::create swap their first word in against this zero and report any
  // other value.
  object->state.store(0, std::memory_order_relaxed);
  if (object->type > 6) diagnose(DiagTag::kObjectTypeUnknown);
  recordObject(stats, object->type, onWorker(context) ? object->label : "", true);
  *slot = wordOf(cell) | (generation << 48);
  return object;
}

// Expects the last reference to be gone already. The slot is null when the end came through
// Object::release, which knows no handle to clear.
void destroyObject(int type, Handle* slot, Object* object) {
  if (type > 6) {
    diagnose(DiagTag::kObjectTypeUnknown);
    diagnose(DiagTag::kFinaliseTypeUnknown);
    return;
  }
  Kernel* kernel = Kernel::instance();
  Context* context = currentContext();
  recordObject(statsFor(kernel, context), type, nullptr, false);

  if (slot != nullptr) {
    // Reading and clearing in one step shows whether somebody else emptied the slot first.
    Handle old = __atomic_exchange_n(slot, Handle{0}, __ATOMIC_SEQ_CST);
    if (old == 0) diagnose(DiagTag::kDestroyEmptySlot);
  }
  const uint64_t state = object->state.load(std::memory_order_acquire);
  switch (static_cast<ObjectType>(type)) {
    case ObjectType::Latch:
      // A latch should end open, with nothing remaining but its initial count still in the low
      // half. One created with 3 goes from 0x0000000300000003 to 0x0000000000000003; a wholly zero
      // word means it never had a count.
      if ((state >> 32) != 0 || state == 0) diagnose(DiagTag::kLatchFinalisedClosed);
      object->state.store(0, std::memory_order_relaxed);
      break;
    case ObjectType::Mutex:
      if (state != 0) diagnose(DiagTag::kMutexFinalisedLocked);
      break;
    case ObjectType::Semaphore: {
      uint64_t maximum = state & 0xFFFFFFFFu;
      // All permits must be back. With a maximum of 4 the word has to be 0x0000000400000004;
      // 0x0000000300000004 means one is still held.
      if (maximum == 0 || (state >> 32) != maximum) diagnose(DiagTag::kSemaphoreFinalisedInUse);
      object->state.store(0, std::memory_order_relaxed);
      break;
    }
    case ObjectType::Scheduler:
    case ObjectType::Strand:
    case ObjectType::Thread:
      finaliseSpecial(kernel, object);
      break;
    case ObjectType::Condition:
      break;
  }
  // Both callers here have just taken the count to zero, so any other value means a reference was
  // added since.
  if (object->refs.load(std::memory_order_relaxed) != 0)
    diagnose(DiagTag::kFinalisedWithReferences);
  if (wake(kernel, object->waiters, context, 1) != 0) diagnose(DiagTag::kFinalisedWithWaiters);

  const int poolIndex = poolOf(static_cast<ObjectType>(type));
  const size_t size = kCellSizes[poolIndex];
  std::atomic<uint64_t>* link = cellLink(object, size);
  // The generation counts reuses of this cell modulo 65536, so 0xFFFF is followed by 0. The next
  // handle for the same address therefore differs from the previous one.
  uint64_t generation = (tagOf(link->load(std::memory_order_relaxed)) + 1) & 0xFFFF;
  link->store(generation << 48, std::memory_order_relaxed);
  kernel->objectPools[poolIndex].live.fetch_sub(1, std::memory_order_relaxed);
  // This has to come last: once pushed, the cell can be taken and overwritten by another creator
  // at once.
  pushCell(&kernel->objectPools[poolIndex], object, size);
}

// The caller must already hold a reference or otherwise know that the object is alive. Finding
// zero means finalisation had already begun.
Object* Object::retain(Object* object) {
  if (object->refs.fetch_add(1, std::memory_order_relaxed) == 0) diagnose(DiagTag::kRetainAtZero);
  return object;
}

void Object::release(Object* object) {
  // Acquire and release together make the other holders' writes visible to the thread that drops
  // the last reference and finalises the object.
  uint16_t old = object->refs.fetch_sub(1, std::memory_order_acq_rel);
  if (old == 1) {
    destroyObject(object->type, nullptr, object);
  } else if (old == 0) {
    diagnose(DiagTag::kReleaseAtZero);
  }
}

// Drops the handle's own reference. If others remain, for example one taken by an unlock in
// progress, the slot keeps its value and the last Object::release finalises the object.
void destroyThroughHandle(Handle* slot) {
  Object* object = resolve(slot);
  if (object == nullptr) return;
  uint16_t old = object->refs.fetch_sub(1, std::memory_order_acq_rel);
  if (old == 1) {
    destroyObject(object->type, slot, object);
  } else if (old == 0) {
    diagnose(DiagTag::kReleaseAtZero);
  }
}

ObjectInfo ObjectInfo::of(const Object* object) {
  // An out-of-range type gets an empty name instead of a read past the table.
  const char* name = object->type < kObjectTypeCount ? kTypeNames[object->type] : "";
  return ObjectInfo{object->label, name, 0};
}

// Returns the raw state word, whose layout depends on the object type. A null handle also yields
// 0, after two diagnostics.
uint64_t KernelApi::getObjectState(const Handle* slot) {
  Object* object = resolve(slot, true);
  return object != nullptr ? object->state.load(std::memory_order_acquire) : 0;
}

// ---------------------------------------------------------------------------
// Mutex: state 0 unlocked, 1 locked, 2 locked with waiters that may be parked.

Object* Mutex::create(Handle* slot, const char* label) {
  return createObject(slot, label, ObjectType::Mutex);
}

bool Mutex::tryLock(Handle* slot) {
  Object* m = resolve(slot, true);
  if (m == nullptr) return false;
  uint64_t expected = 0;
  return m->state.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

namespace {

bool lockSlow(Object* m, uint64_t deadline, bool* timedOut) {
  // This may overwrite a 2 with 1, but no wake-up is lost. If the owner unlocks in between without
  // waking anyone, the exchange below finds 0 and takes the lock as 2, so this thread's own unlock
  // does the waking.
  if (m->state.exchange(1, std::memory_order_acquire) == 0) return true;
  Callable notContended;
  Callable::make(&notContended, [m] { return m->state.load(std::memory_order_acquire) != 2; });
  for (;;) {
    // A thread that gets the lock here keeps it marked 2, because others may still be parked. At
    // worst its unlock makes one wake call that finds nobody.
    if (m->state.exchange(2, std::memory_order_acquire) == 0) return true;
    // waitOn returns true when the deadline passed. Otherwise the state was seen to differ from 2,
    // which only makes another attempt worthwhile; the lock is not yet held.
    if (KernelApi::waitOn(m, notContended, deadline)) {
      *timedOut = true;
      return false;
    }
  }
}

}  // namespace

bool Mutex::lockUntil(Handle* slot, uint64_t deadline) {
  Object* m = resolve(slot, true);
  if (m == nullptr) return false;
  // Deadline 0 means a single attempt without parking, and without marking the mutex as contended.
  if (deadline == 0) {
    uint64_t expected = 0;
    return m->state.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  bool timedOut = false;
  return lockSlow(m, deadline, &timedOut);
}

bool Mutex::lockFor(Handle* slot, uint64_t micros) {
  uint64_t now = KernelApi::getMonotonicTimeMicros();
  // Keeps the sum from overflowing or landing on kInfiniteDeadline, which stands for no timeout.
  // With now at 100, a wait of kInfiniteDeadline - 100 would hit it exactly and is cut to one
  // less.
  uint64_t deadline = micros >= kInfiniteDeadline - now ? kInfiniteDeadline - 1 : now + micros;
  // The sum is 0 only if both the clock and micros are 0; 1 keeps lockUntil from taking that as a
  // mere attempt.
  return lockUntil(slot, deadline == 0 ? 1 : deadline);
}

void Mutex::lock(Handle* slot) {
  Object* m = resolve(slot, true);
  if (m == nullptr) return;
  bool timedOut = false;
  if (!lockSlow(m, kInfiniteDeadline, &timedOut) && timedOut) diagnose(DiagTag::kMutexLockTimedOut);
}

void Mutex::unlock(Handle* slot) {
  Object* m = resolve(slot, true);
  if (m == nullptr) return;
  uint64_t expected = 1;
  // State 1 means nobody has announced that it may park, so the lock is freed without a wake call.
  if (m->state.compare_exchange_strong(expected, 0, std::memory_order_release)) return;
  // Once the state is 0, another thread can lock, unlock and destroy the mutex. The extra
  // reference keeps the waiter words valid until wake has finished.
  Object::retain(m);
  m->state.store(0, std::memory_order_release);
  wake(Kernel::instance(), m->waiters, currentContext(), 0);
  Object::release(m);
}

void Mutex::destroy(Handle* slot) { destroyThroughHandle(slot); }

// ---------------------------------------------------------------------------
// Condition: the state word is the notification generation.

Object* Condition::create(Handle* slot, const char* label) {
  return createObject(slot, label, ObjectType::Condition);
}

uint64_t Condition::getGeneration(Handle* slot) { return KernelApi::getObjectState(slot); }

void Condition::wait(Handle* slot, const Callable& predicate) {
  Object* c = resolve(slot, true);
  if (c == nullptr) return;
  if (KernelApi::waitOn(c, predicate, kInfiniteDeadline)) diagnose(DiagTag::kConditionWaitTimedOut);
}

bool Condition::waitUntil(Handle* slot, uint64_t deadline, const Callable& predicate) {
  Object* c = resolve(slot, true);
  if (c == nullptr) return false;
  return KernelApi::waitOn(c, predicate, deadline);
}

bool Condition::waitFor(Handle* slot, uint64_t micros, const Callable& predicate) {
  uint64_t now = KernelApi::getMonotonicTimeMicros();
  uint64_t deadline = micros >= kInfiniteDeadline - now ? kInfiniteDeadline - 1 : now + micros;
  return waitUntil(slot, deadline, predicate);
}

void Condition::notifyOne(Handle* slot) {
  Object* c = resolve(slot, true);
  if (c == nullptr) return;
  Object::retain(c);
  // The generation must change before the wake, so that a waiter whose predicate compares it with
  // an earlier getGeneration value finds it true. That waiter may then destroy the condition,
  // hence the reference held around both steps.
  c->state.fetch_add(1, std::memory_order_acq_rel);
  wake(Kernel::instance(), c->waiters, currentContext(), 0);
  Object::release(c);
}

void Condition::notifyAll(Handle* slot) {
  Object* c = resolve(slot, true);
  if (c == nullptr) return;
  Object::retain(c);
  c->state.fetch_add(1, std::memory_order_acq_rel);
  wake(Kernel::instance(), c->waiters, currentContext(), 1);
  Object::release(c);
}

// Wakes without advancing the generation, so a predicate that watches only the generation stays
// false. No reference is taken; the caller must keep the object alive.
void Condition::wakeOne(Object* object) {
  wake(Kernel::instance(), object->waiters, currentContext(), 0);
}

void Condition::wakeAll(Object* object) {
  wake(Kernel::instance(), object->waiters, currentContext(), 1);
}

void Condition::destroy(Handle* slot) { destroyThroughHandle(slot); }

// ---------------------------------------------------------------------------
// Semaphore: bits 0-31 the maximum, bits 32-63 the available permits.

Object* Semaphore::create(Handle* slot, const char* label, uint32_t permits) {
  Object* s = createObject(slot, label, ObjectType::Semaphore);
  if (s == nullptr) return nullptr;
  // createObject has already stored the handle while this word is still 0, so other threads must
  // not use the slot until create returns. For 3 permits the word becomes 0x0000000300000003.
  uint64_t expected = 0;
  uint64_t word = (uint64_t{permits} << 32) | permits;
  if (!s->state.compare_exchange_strong(expected, word)) diagnose(DiagTag::kSemaphoreStateNotClear);
  return s;
}

namespace {

// Takes all of count or nothing. With 5 of 8 available, a request for 3 turns 0x0000000500000008
// into 0x0000000200000008, while a request for 6 fails and changes nothing. When no permit is
// available even a count of 0 is refused.
bool takePermits(Object* s, uint32_t count) {
  uint64_t word = s->state.load(std::memory_order_acquire);
  for (;;) {
    uint64_t available = word >> 32;
    if (available == 0 || available < count) return false;
    uint64_t next = ((available - count) << 32) | (word & 0xFFFFFFFFu);
    if (s->state.compare_exchange_weak(word, next, std::memory_order_acquire,
                                       std::memory_order_acquire))
      return true;
  }
}

uint32_t maximumOf(Object* s) {
  return static_cast<uint32_t>(s->state.load(std::memory_order_relaxed) & 0xFFFFFFFFu);
}

bool acquireWait(Object* s, uint64_t deadline, uint32_t count) {
  // The wait itself tries the permits first as well; taking them here skips
  // building its predicate when nobody holds the semaphore, the common case
  // of a shared lock.
  if (takePermits(s, count)) return true;
  Callable take;
  // The predicate itself takes the permits, so a wait that ends without a timeout already owns
  // them and no other thread can slip in between. A call that returned true must therefore not be
  // repeated.
  Callable::make(&take, [s, count] { return takePermits(s, count); });
  return !KernelApi::waitOn(s, take, deadline);
}

}  // namespace

bool Semaphore::tryAcquire(Handle* slot, uint32_t count) {
  Object* s = resolve(slot, true);
  if (s == nullptr) return false;
  return takePermits(s, count);
}

bool Semaphore::acquireUntil(Handle* slot, uint64_t deadline, uint32_t count) {
  Object* s = resolve(slot, true);
  if (s == nullptr) return false;
  // One comparison catches both bad ends: a count of 0 wraps to 0xFFFFFFFF, and with a maximum of
  // 4 a count of 5 gives 4, which is also too large.
  if (count - 1 >= maximumOf(s)) diagnose(DiagTag::kSemaphoreAcquireCount);
  if (deadline == 0) return takePermits(s, count);
  return acquireWait(s, deadline, count);
}

bool Semaphore::acquireFor(Handle* slot, uint64_t micros, uint32_t count) {
  uint64_t now = KernelApi::getMonotonicTimeMicros();
  uint64_t deadline = micros >= kInfiniteDeadline - now ? kInfiniteDeadline - 1 : now + micros;
  return acquireUntil(slot, deadline == 0 ? 1 : deadline, count);
}

void Semaphore::acquire(Handle* slot, uint32_t count) {
  Object* s = resolve(slot, true);
  if (s == nullptr) return;
  if (count - 1 >= maximumOf(s)) diagnose(DiagTag::kSemaphoreAcquireCount);
  if (!acquireWait(s, kInfiniteDeadline, count)) diagnose(DiagTag::kSemaphoreAcquireTimedOut);
}

void Semaphore::release(Handle* slot, uint32_t count) {
  Object* s = resolve(slot, true);
  if (s == nullptr) return;
  // As soon as the permits are back, another thread may acquire them and destroy the semaphore, so
  // it is held until wake is done.
  Object::retain(s);
  const uint32_t maximum = maximumOf(s);
  if (count - 1 >= maximum) diagnose(DiagTag::kSemaphoreReleaseCount);
  uint64_t word = s->state.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t available = word >> 32;
    uint64_t room = maximum - available;
    // A release that does not fit is refused whole. With a maximum of 4 and 3 available there is
    // room for 1, so releasing 2 is reported and the word stays unchanged.
    if (room == 0 || count > room) {
      diagnose(DiagTag::kSemaphoreReleaseTooMany);
      Object::release(s);
      return;
    }
    uint64_t next = ((available + count) << 32) | maximum;
    if (s->state.compare_exchange_weak(word, next, std::memory_order_release,
                                       std::memory_order_relaxed))
      break;
  }
  // With a maximum of 1 only one waiter can succeed, so one is woken. Otherwise waiters may want
  // different counts, and waking a single one could pick a request that still does not fit while
  // another would.
  wake(Kernel::instance(), s->waiters, currentContext(), maximum == 1 ? 0 : 1);
  Object::release(s);
}

void Semaphore::destroy(Handle* slot) { destroyThroughHandle(slot); }

// ---------------------------------------------------------------------------
// Latch: bits 0-31 the initial count, bits 32-63 the remaining count.

Object* Latch::create(Handle* slot, const char* label, uint64_t count) {
  Object* l = createObject(slot, label, ObjectType::Latch);
  if (l == nullptr) return nullptr;
  if (count == 0 || count > 0xFFFFFFFFu) diagnose(DiagTag::kLatchCount);
  uint64_t expected = 0;
  // Only the low 32 bits are kept, so after the report a count of 0x100000002 would act as 2.
  uint64_t c = count & 0xFFFFFFFFu;
  if (!l->state.compare_exchange_strong(expected, (c << 32) | c))
    diagnose(DiagTag::kLatchStateNotClear);
  return l;
}

namespace {

void countDownObject(Object* l) {
  Object::retain(l);
  uint64_t word = l->state.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t remaining = word >> 32;
    // Further arrivals at an open latch are ignored, so the remaining count cannot wrap below
    // zero.
    if (remaining == 0) break;
    uint64_t next = ((remaining - 1) << 32) | (word & 0xFFFFFFFFu);
    if (l->state.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
      // Only the thread that takes the count from 1 to 0 wakes, and it wakes all waiters. One of
      // them may destroy the latch at once, which is why a reference is held across this call.
      if (remaining == 1) wake(Kernel::instance(), l->waiters, currentContext(), 1);
      break;
    }
  }
  Object::release(l);
}

bool latchOpen(Object* l) { return (l->state.load(std::memory_order_acquire) >> 32) == 0; }

}  // namespace

void Latch::countDown(Handle* slot) {
  Object* l = resolve(slot, true);
  if (l != nullptr) countDownObject(l);
}

// A null handle gives false, the same answer as a closed latch.
bool Latch::tryWait(Handle* slot) {
  Object* l = resolve(slot, true);
  return l != nullptr && latchOpen(l);
}

// Takes no reference of its own, so the caller must keep the object alive throughout the wait.
void Latch::wait(Object* l) {
  Callable open;
  Callable::make(&open, [l] { return latchOpen(l); });
  if (KernelApi::waitOn(l, open, kInfiniteDeadline)) diagnose(DiagTag::kInfiniteWaitTimedOut);
}

void Latch::wait(Handle* slot) {
  Object* l = resolve(slot, true);
  if (l != nullptr) wait(l);
}

void Latch::arriveAndWait(Handle* slot) {
  Object* l = resolve(slot, true);
  if (l == nullptr) return;
  // This thread's arrival may open the latch and let another participant destroy it before wait
  // has read the state. The reference spans both steps to prevent that.
  Object::retain(l);
  countDownObject(l);
  wait(l);
  Object::release(l);
}

void Latch::destroy(Handle* slot) { destroyThroughHandle(slot); }

}  // namespace STM
