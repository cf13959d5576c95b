// The kernel instance, per-processor shards and their record pools, run
// queues, execution contexts and thread records, routine start, switch and
// end, pinned calls, routine-local storage, and the workers with their
// scheduling loop.
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/tasks/internal/kernel_internal.h"
#include "base/tasks/pal.h"

// The C++ runtime's per-thread exception state: a routine with an exception
// in flight or caught must stay on its OS thread.
struct EhGlobals {
  // Head of the exceptions that this thread's catch handlers are currently handling; it is
  // non-null while a handler runs, even after the uncaught count has dropped back to zero, so
  // exceptionActive tests both fields.
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};
// May give null for a thread whose exception state was never set up; exceptionActive takes that as
// no exception.
extern "C" EhGlobals* __cxa_get_globals_fast() noexcept;

namespace STM {
namespace {

// Constant-initialised to zeroes, so it lives in zero-fill storage and its
// pages become resident only where the kernel writes them: building it
// touches no page that a start-up does not use.
constinit Kernel g_kernel{};
// Build state of g_kernel: 0 is untouched, 1 is being built by the caller that won the swap in
// instance(), 2 is ready. It moves only forwards.
std::atomic<uint32_t> g_kernelOnce{0};
// Workers [0, g_workersPrepared) have their blocks set up; the others are
// still all zeroes. A worker block is prepared before its index becomes
// current, so a worker that may be chosen or started is always prepared.
std::atomic<int32_t> g_workersPrepared{0};
// Set last, once the kernel is complete, so a non-null value read with acquire is enough to use
// the kernel without looking at g_kernelOnce.
std::atomic<Kernel*> g_kernelPtr{nullptr};

// The process's main thread keeps its kernel record for the life of the
// process: other threads' teardown may still reach it.
const uint64_t g_mainThread = PAL::currentThread();

// Marker stored as the thread key's value once the thread's record has been given back. It is
// neither null nor a record address, so currentRecord can tell a thread that is ending from one
// that has no record yet.
void* const kTornDown = reinterpret_cast<void*>(uintptr_t{0x7E00});
constexpr size_t kThreadRecordBytes = sizeof(ThreadRecord);
constexpr size_t kWorkerStackBytes = 2097152;

// kernelWord packs the kernel's address with the context's pin count in the low six bits, which
// relies on the kernel being 64-byte aligned. For example, a kernel at 0x1040 and a count of 3
// give 0x1043, and clearing the low six bits gives 0x1040 back.
Kernel* kernelOf(const Context* c) {
  return reinterpret_cast<Kernel*>(
      static_cast<uintptr_t>(c->kernelWord.load(std::memory_order_relaxed) & ~uint64_t{63}));
}

// Works for any non-zero a, not just powers of two: roundUp(100, 64) is 163 / 64 * 64 = 128. The
// sum v + a - 1 must not overflow.
size_t roundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// The size is handed over by pointer, and what it holds after the call is what gets added to
// mappedBytes, not the requested bytes. Returns null after a diagnostic when nothing could be
// mapped; nothing is counted then.
void* allocateKernelPages(Kernel* kernel, size_t bytes) {
  size_t size = bytes;
  void* p = PAL::mapPages(&size, false);
  if (p == nullptr) {
    diagnose(DiagTag::kPagesNotMapped);
    return nullptr;
  }
  kernel->mappedBytes.fetch_add(size, std::memory_order_relaxed);
  return p;
}

namespace {

// Must cover exactly the regions that recordRegions lays out, in the same sizes. If one grows
// without the other, the last records of a shard would overlap the next shard, or run past the
// pool block for the last one.
size_t shardStride() {
  size_t bytes = roundUp(sizeof(Shard), 64) + kThreadRecordsPerShard * kThreadRecordBytes +
                 kStartRecordsPerShard * kStartRecordBytes +
                 kQueueNodesPerShard * sizeof(QueueNode);
  return roundUp(bytes, 4096);
}

// The three record regions of a shard, after the shard itself.
struct RecordRegion {
  // Which free list the region's records belong to, as computed by sizeClassOf.
  int sizeClass;
  // Bytes from the start of the shard, not from the start of the pool block, so one table serves
  // all shards.
  size_t offset;
  uint32_t count;
  size_t stride;
};
// A region's position in this array is also its index into a shard's carved counters, so
// reordering the entries means reordering nothing else but must stay consistent for the life of
// the process. The table is built on first call, and the language makes that initialisation safe
// for concurrent callers.
const RecordRegion* recordRegions() {
  static const std::array<RecordRegion, 3> regions = [] {
    const size_t threads = roundUp(sizeof(Shard), 64);
    const size_t starts = threads + kThreadRecordsPerShard * kThreadRecordBytes;
    const size_t nodes = starts + kStartRecordsPerShard * kStartRecordBytes;
    return std::array<RecordRegion, 3>{
        RecordRegion{sizeClassOf(kThreadRecordBytes), threads, kThreadRecordsPerShard,
                     kThreadRecordBytes},
        RecordRegion{sizeClassOf(kStartRecordBytes), starts, kStartRecordsPerShard,
                     kStartRecordBytes},
        RecordRegion{sizeClassOf(sizeof(QueueNode)), nodes, kQueueNodesPerShard, sizeof(QueueNode)},
    };
  }();
  return regions.data();
}

void buildShards(Kernel* kernel) {
  kernel->shardStride = shardStride();
  kernel->poolBlockSize = kernel->shardStride * kShardCount;
  kernel->poolBlock = static_cast<Shard*>(allocateKernelPages(kernel, kernel->poolBlockSize));
  if (kernel->poolBlock == nullptr) return;
  // The fresh pages' zeroes are the shards' initial state, but for the
  // global queues' links to their stubs, which globalQueue sets on first
  // use. Records are carved from the regions on first use too
  // (allocateRecord), so a program pays resident memory only for the shards
  // and records it uses.
}

// Sets up the blocks of workers [0, upTo) not set up yet.
void prepareWorkers(Kernel* kernel, int32_t upTo) {
  // Guards the setup loop as a small spin lock. The test before it lets callers whose workers are
  // already prepared return without touching the flag.
  static std::atomic_flag busy = ATOMIC_FLAG_INIT;
  if (g_workersPrepared.load(std::memory_order_acquire) >= upTo) return;
  while (busy.test_and_set(std::memory_order_acquire)) {
  }
  // Read again under the lock, since another caller may have prepared some of these workers while
  // this one was spinning. Preparing one twice would reset a run queue that may already hold
  // items.
  for (int32_t i = g_workersPrepared.load(std::memory_order_relaxed); i < upTo; ++i) {
    Worker& w = kernel->workers[i];
    // 16 is one past the highest worker index, so the block names no running worker until
    // workerMain stores the real index.
    w.index = 16;
    w.runQueue.init();
    w.stats.mode.store(15, std::memory_order_relaxed);
    // Published one worker at a time and only after the block is complete: a reader that sees i +
    // 1 with acquire also sees worker i's initialised queue.
    g_workersPrepared.store(i + 1, std::memory_order_release);
  }
  busy.clear(std::memory_order_release);
}

// Runs once, on the thread that won the race in instance(). Nothing called from here may call
// Kernel::instance(): the state is still 1, so that call would spin for ever waiting for itself.
void buildKernel(Kernel* kernel) {
  kernel->self = kernel;
  buildShards(kernel);
  kernel->callbackData = kernel;
  kernel->postCallback = &postToPlacement;
  kernel->notifyCallback = &notifyIdleWorker;
  kernel->eventCallback = &schedulingEvent;
  // Decides whether launch may start the new routine straight on the creator's OS thread. With
  // both threads given, all their state bits outside the flags must match, meaning the same
  // placement. With just one given, it must have no placement; with neither, the answer is yes.
  kernel->launchCheck = [](void*, Object* creator, Object* created) {
    const uint64_t mask = ~Thread::kFlagBits;
    if (creator != nullptr && created != nullptr)
      return (creator->state.load(std::memory_order_relaxed) & mask) ==
             (created->state.load(std::memory_order_relaxed) & mask);
    if (creator != nullptr) return placementOf(creator) == nullptr;
    if (created != nullptr) return placementOf(created) == nullptr;
    return true;
  };
  if (!kernel->deadlines.init(kernel)) diagnose(DiagTag::kDeadlineTableNotMapped);
  // The low 32 bits name the worker that holds the timer role, and 16 means nobody; the high 32
  // bits are a change counter, starting at zero.
  kernel->timerWorker.store(16, std::memory_order_relaxed);
  kernel->statistics.mode.store(15, std::memory_order_relaxed);
  kernel->workerMax.store(16, std::memory_order_relaxed);
  kernel->workerMin.store(2, std::memory_order_relaxed);
  kernel->workerCurrent.store(2, std::memory_order_relaxed);
  kernel->workerStarted.store(0, std::memory_order_relaxed);
  prepareWorkers(kernel, kernel->workerCurrent.load(std::memory_order_relaxed));
  // All tuning pointers share this one value until something points them elsewhere. At -1 the
  // worker loop skips its naps, because spinRounds is negative, and parks without a time limit,
  // because idleParkMicros is not above zero.
  kernel->tuning.value = -1;
  kernel->tuning.spinRounds = &kernel->tuning.value;
  kernel->tuning.napMicros = &kernel->tuning.value;
  kernel->tuning.precisionSpinMicros = &kernel->tuning.value;
  kernel->tuning.longWaitSliceMicros = &kernel->tuning.value;
  kernel->tuning.idleParkMicros = &kernel->tuning.value;
  // -1 means no limit on live routines of that stack class; see budgetAllows.
  for (auto& b : kernel->stackBudgets) b.store(-1, std::memory_order_relaxed);
}

}  // namespace

// Callers that lose the race to build spin until the state reads 2. They return the static kernel
// directly, since the winner may not have stored g_kernelPtr yet at that moment.
Kernel* Kernel::instance() {
  Kernel* k = g_kernelPtr.load(std::memory_order_acquire);
  if (k != nullptr) return k;
  uint32_t expected = 0;
  Kernel* kernel = &g_kernel;
  if (g_kernelOnce.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    buildKernel(kernel);
    kernel->onceState.store(2, std::memory_order_relaxed);
    g_kernelOnce.store(2, std::memory_order_release);
    g_kernelPtr.store(kernel, std::memory_order_release);
    return kernel;
  }
  while (g_kernelOnce.load(std::memory_order_acquire) != 2) {
  }
  return kernel;
}

// Null until the kernel has been built; unlike instance(), it never builds it.
Kernel* Kernel::peek() { return g_kernelPtr.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Records.

int sizeClassOf(size_t size) { return 63 - __builtin_clzll(size); }

// Just a hint for spreading load: the thread may move to another processor right after the call.
// Whatever is reached through the slot must therefore tolerate use from several threads at once.
uint32_t processorSlot() { return static_cast<uint32_t>(PAL::currentCpu() % kShardCount); }

// Tries each shard, from the caller's own on, first for a recycled record and then for one not yet
// carved from the shard's region. A size class is the position of the top bit, so 64 to 127 bytes
// all fall in class 6 and share free lists; sizes in use must not mix within a class. A size
// without a region, such as a routine stack, can only come from a free list. Null means that every
// shard was exhausted.
void* allocateRecord(Kernel* kernel, size_t size) {
  const int k = sizeClassOf(size);
  const RecordRegion* regions = recordRegions();
  int region = -1;
  for (int r = 0; r < 3; ++r)
    if (regions[r].sizeClass == k) region = r;
  const uint32_t p = processorSlot();
  for (uint32_t i = 0; i < kShardCount; ++i) {
    Shard* shard = kernel->shard((p + i) % kShardCount);
    void* r = Lifo::pop(&shard->freeLists[k]);
    if (r != nullptr) return r;
    if (region < 0) continue;
    // A record never handed out before: the next one of the shard's region.
    const RecordRegion& from = regions[region];
    // Relaxed order is enough, because the counter only hands out indexes and the swap gives each
    // one to a single caller. A failed swap reloads n, and the loop ends once the region's count
    // is reached. With n = 2 the record starts two strides into the region.
    std::atomic<uint32_t>& carved = shard->carved[region];
    uint32_t n = carved.load(std::memory_order_relaxed);
    while (n < from.count) {
      if (carved.compare_exchange_weak(n, n + 1, std::memory_order_relaxed))
        return reinterpret_cast<char*>(shard) + from.offset + n * from.stride;
    }
  }
  return nullptr;
}

// The record goes to the shard of the processor running now, which need not be the one it was
// carved from, so records drift between shards. The size must be in the same class as the one it
// was allocated with, or it lands on the wrong list.
void freeRecord(Kernel* kernel, void* record, size_t size) {
  std::atomic<uint64_t>* link = linkWord(record);
  // Bump the record's tag, so that a stale swap on a queue link fails.
  uint64_t old = link->load(std::memory_order_relaxed);
  // The address part is cleared and the tag continues from its old value. enqueue keeps that tag
  // in turn, so it goes on growing across reuses of the same memory.
  link->store(makeTagged(0, tagOf(old) + 1), std::memory_order_relaxed);
  Lifo::push(&kernel->shard(processorSlot())->freeLists[sizeClassOf(size)], record);
}

// ---------------------------------------------------------------------------
// Run queues.

void Queue::init() {
  // An empty FIFO is not null: head and tail both point at a dummy node, at first the stub inside
  // the queue, whose link is empty. The LIFO is a separate list that starts at zero. No other
  // thread may be using the queue here.
  stub.link.store(0, std::memory_order_relaxed);
  stub.item.store(0, std::memory_order_relaxed);
  head.store(makeTagged(wordOf(&stub), 0), std::memory_order_relaxed);
  tail.store(makeTagged(wordOf(&stub), 0), std::memory_order_relaxed);
  lifo.store(0, std::memory_order_relaxed);
}

// Lock-free append to a linked list with a dummy node at its head. The item is in the queue as
// soon as the last node's link is swapped; moving tail afterwards is only a catch-up step. Returns
// false, with the item not queued, only when no node record could be had.
bool Queue::enqueue(Kernel* kernel, void* item) {
  QueueNode* node = static_cast<QueueNode*>(allocateRecord(kernel, sizeof(QueueNode)));
  if (node == nullptr) return false;
  node->item.store(wordOf(item), std::memory_order_relaxed);
  node->link.store(makeTagged(0, tagOf(node->link.load(std::memory_order_relaxed))),
                   std::memory_order_relaxed);
  for (;;) {
    uint64_t t = tail.load(std::memory_order_acquire);
    QueueNode* last = ptrOf<QueueNode>(t);
    uint64_t next = last->link.load(std::memory_order_acquire);
    // Makes sure that the link was read from the node that was still the tail. Without it, a node
    // recycled in between could pass its link off as the end of this queue.
    if (t != tail.load(std::memory_order_acquire)) continue;
    if (addrOf(next) == 0) {
      if (last->link.compare_exchange_weak(next, makeTagged(wordOf(node), tagOf(next) + 1),
                                           std::memory_order_release, std::memory_order_relaxed)) {
        // The result is ignored: if the swap fails, another thread has already moved tail past
        // this node.
        tail.compare_exchange_strong(t, makeTagged(wordOf(node), tagOf(t) + 1),
                                     std::memory_order_release, std::memory_order_relaxed);
        return true;
      }
    } else {
      // Another poster has linked its node but not moved tail yet. Moving it on its behalf lets
      // this thread proceed without waiting for that one.
      tail.compare_exchange_strong(t, makeTagged(addrOf(next), tagOf(t) + 1),
                                   std::memory_order_release, std::memory_order_relaxed);
    }
  }
}

// The node at head is a dummy whose item has already been taken; the oldest item sits in the node
// after it. Taking it moves head there, and that node becomes the new dummy.
void* Queue::dequeue(Kernel* kernel) {
  for (;;) {
    uint64_t h = head.load(std::memory_order_acquire);
    uint64_t t = tail.load(std::memory_order_acquire);
    QueueNode* first = ptrOf<QueueNode>(h);
    uint64_t next = first->link.load(std::memory_order_acquire);
    if (h != head.load(std::memory_order_acquire)) continue;
    // Head and tail on the same node mean either an empty queue, when there is no link, or a tail
    // that lags behind. In the second case tail is helped forward first, so that head never passes
    // it.
    if (addrOf(h) == addrOf(t)) {
      if (addrOf(next) == 0) return nullptr;
      tail.compare_exchange_strong(t, makeTagged(addrOf(next), tagOf(t) + 1),
                                   std::memory_order_release, std::memory_order_relaxed);
      continue;
    }
    // Must be read before head is swapped: afterwards another thread may dequeue, free and reuse
    // that node. If the swap fails the value is simply thrown away.
    uint64_t item = ptrOf<QueueNode>(next)->item.load(std::memory_order_acquire);
    if (head.compare_exchange_weak(h, makeTagged(addrOf(next), tagOf(h) + 1),
                                   std::memory_order_acq_rel, std::memory_order_relaxed)) {
      // The old dummy goes back to the record pool, except for the stub, which is part of the
      // queue itself. Freed nodes go to free lists and stay mapped, so a thread still holding the
      // old pointer reads valid memory, and its swap fails on the changed tag.
      if (first != &stub) freeRecord(kernel, first, sizeof(QueueNode));
      return ptrOf<void>(item);
    }
  }
}

// Items pushed on the LIFO come before older ones in the FIFO, so foreground work overtakes queued
// background work.
void* Queue::take(Kernel* kernel) {
  void* item = Lifo::pop(&lifo);
  return item != nullptr ? item : dequeue(kernel);
}

// For a queue that is empty and no longer shared. After use the dummy is usually a pooled node
// rather than the stub, and this gives it back; nodes linked behind it would be lost.
void Queue::releaseStub(Kernel* kernel) {
  QueueNode* dummy = ptrOf<QueueNode>(head.load(std::memory_order_acquire));
  if (dummy != &stub) freeRecord(kernel, dummy, sizeof(QueueNode));
  init();
}

// The result says which list the item went to: true for the FIFO, false for the LIFO. A FIFO push
// that finds no node record falls back to the LIFO, so the item is queued either way. post needs
// the result to mark the right bit.
bool Queue::push(Kernel* kernel, void* item, bool fifo) {
  if (fifo && enqueue(kernel, item)) return true;
  pushLifo(item);
  return false;
}

// ---------------------------------------------------------------------------
// Contexts and thread records.

namespace {

void recordDestructor(ThreadRecord* record);

// Repeats until a whole pass destroys nothing, because one slot's destructor may construct another
// slot again through getLocal. Slots are scanned from index 0 up while registerLocalSlot hands
// indexes out from 127 down, so within a pass the latest registered is destroyed first.
void runSlotDestructors(Kernel* kernel, LocalBlock* block) {
  bool destroyed = true;
  while (destroyed) {
    destroyed = false;
    for (int i = 0; i < kMaxLocalSlots; ++i) {
      uint64_t& word = block->constructed[i >> 6];
      if (word == 0) {
        // Jumps to the last slot of the word, and the loop's increment then moves to the next one:
        // i = 0 becomes 63, then 64.
        i |= 63;  // nothing constructed in this word
        continue;
      }
      if (!(word & (uint64_t{1} << (i & 63)))) continue;
      KernelApi::LocalSlotDescriptor* d = kernel->localSlots.slots[i];
      if (d == nullptr) continue;
      if (d->index != i) diagnose(DiagTag::kLocalSlotIndex);
      // A slot whose destructor returns false keeps its bit and does not count as progress, so it
      // cannot keep the outer loop going on its own.
      if (d->destructor(d, block->storage + d->offset, 0)) {
        word &= ~(uint64_t{1} << (i & 63));
        destroyed = true;
      }
    }
  }
}

ThreadRecord* newThreadRecord(Kernel* kernel) {
  ThreadRecord* r = static_cast<ThreadRecord*>(allocateRecord(kernel, kThreadRecordBytes));
  if (r == nullptr) {
    diagnose(DiagTag::kNoThreadRecord);
    return nullptr;
  }
  r->destructorPasses = 0;
  r->outermostPool = nullptr;
  // Needed because the record may be a recycled one still holding an ended thread's context; only
  // records carved for the first time are zero already.
  std::memset(static_cast<void*>(&r->context), 0, sizeof r->context);
  // Made on the thread itself, whose own stack is the one running now.
  r->context.sanitizerState = PAL::currentFiber();
  // A thread's own context is its own host. Routines running on the thread point their host here
  // instead, which is how they reach the thread's worker and its pin count.
  r->context.host = &r->context;
  r->context.kernelWord.store(wordOf(kernel), std::memory_order_relaxed);
  r->context.localBlock = &r->block;
  r->block.constructed[0] = r->block.constructed[1] = 0;
  r->self = &r->context;
  r->current = &r->context;
  // The OS thread's stack is looked up when a switch first needs it
  // (stackRange): for the main thread that reads the process's memory map,
  // which most threads that make a record never need.
  r->stackBottom = nullptr;
  r->stackSize = 0;
  // The key's value is the address of the destructorPasses member, not of the record;
  // recordFromKeyValue subtracts the member's offset to get back.
  PAL::setThreadContext(&r->destructorPasses, reinterpret_cast<void*>(&recordDestructor));
  return r;
}

ThreadRecord* recordFromKeyValue(void* value) {
  return reinterpret_cast<ThreadRecord*>(static_cast<char*>(value) -
                                         offsetof(ThreadRecord, destructorPasses));
}

void recordDestructor(ThreadRecord* record) {
  if (PAL::currentThread() == g_mainThread) return;
  Kernel* kernel = Kernel::instance();
  // Runs while the thread key still leads to this record, which onThreadKeyDestroyed restored
  // first, so slot destructors may use routine-local storage and other calls that need the current
  // context.
  runSlotDestructors(kernel, &record->block);
  record->context.localBlock = nullptr;
  freeRecord(kernel, record, kThreadRecordBytes);
}

}  // namespace

// The system clears a thread key before calling its destructor, and calls again in a further pass
// if a value was set. Restoring the value on each pass keeps the record usable for other keys'
// destructors, and only the last pass tears it down. With four passes, the first three calls just
// count and the fourth destroys.
void onThreadKeyDestroyed(void* value) {
  if (value == kTornDown || value == nullptr) return;
  if (!PAL::setThreadKeyValue(value)) diagnose(DiagTag::kThreadKeyNotRestored);
  ThreadRecord* record = recordFromKeyValue(value);
  if (++record->destructorPasses >= PAL::threadKeyPasses()) {
    record->destructor(record);
    if (!PAL::setThreadKeyValue(kTornDown)) diagnose(DiagTag::kThreadKeyNotMarked);
  }
}

// Makes the record on a thread's first use of the kernel. Null means that the record was already
// torn down or that none could be allocated; both have been diagnosed.
ThreadRecord* currentRecord() {
  void* value = PAL::getThreadContext();
  if (value == kTornDown) {
    diagnose(DiagTag::kThreadRecordTornDown);
    return nullptr;
  }
  if (value == nullptr) return newThreadRecord(Kernel::instance());
  return recordFromKeyValue(value);
}

// The pool pointer handed out lives in the OS thread's record, not in the routine. It must not be
// kept across anything that may switch, since the routine can resume on another thread.
Context* currentContext(void*** outermostPool) {
  ThreadRecord* r = currentRecord();
  if (r == nullptr) return nullptr;
  if (outermostPool != nullptr) *outermostPool = &r->outermostPool;
  return r->current;
}

// The worker is set only on the worker thread's own context, so a routine finds it by way of its
// host.
bool onWorker(const Context* context) {
  return context != nullptr && context->host != nullptr && context->host->worker != nullptr;
}

// Callers off the workers share the kernel's one block, whereas each worker has its own.
StatsBlock* statsFor(Kernel* kernel, Context* context) {
  if (onWorker(context)) return &context->host->worker->stats;
  return &kernel->statistics;
}

bool KernelApi::exceptionActive() {
  const EhGlobals* g = __cxa_get_globals_fast();
  return g != nullptr && (g->uncaughtExceptions > 0 || g->caughtExceptions != nullptr);
}

bool lockedToThread(const Context* context) {
  return lockCountOf(context) != 0 || KernelApi::exceptionActive();
}

namespace {

// The count shares a word with the kernel's address, so both limits matter: going past 63 would
// carry into the address and going below 0 would borrow from it. For a kernel at 0x1040, count 63
// gives 0x107F, and one more would read as a kernel at 0x1080. The separate load and store mean
// that only the thread running the context may call this.
void adjustCount(Context* c, bool increase) {
  uint64_t word = c->kernelWord.load(std::memory_order_relaxed);
  uint64_t count = word & 63;
  if (increase) {
    if (count == 63) {
      diagnose(DiagTag::kContextLockOverflow);
      return;
    }
    c->kernelWord.store(word + 1, std::memory_order_relaxed);
  } else {
    if (count == 0) {
      diagnose(DiagTag::kContextLockUnderflow);
      return;
    }
    c->kernelWord.store(word - 1, std::memory_order_relaxed);
  }
}

}  // namespace

void KernelApi::adjustLockCount(bool increase) { adjustCount(currentContext(), increase); }

bool KernelApi::isLockedToThread() { return lockedToThread(currentContext()); }

// Gives the routine's usable stack as [base, end), without the Context that sits above it in the
// same mapping. On an OS thread's own context it returns false and leaves the outputs alone.
bool KernelApi::getStackBounds(uintptr_t* base, uintptr_t* end) {
  Context* c = currentContext();
  if (c == nullptr || !hasStack(c)) return false;
  if (base != nullptr) *base = c->stackBase;
  if (end != nullptr) *end = c->stackBase + c->stackSize;
  return true;
}

// The owner word's low bit is the background flag and the rest is the thread object's address.
// workerMain sets its own owner to 1, so a worker's scheduling context counts as background too.
bool KernelApi::isBackground() {
  Context* c = currentContext();
  return c != nullptr && (c->owner & 1) != 0;
}

// The text belongs to the thread object, so it is valid only as long as that object and its label
// are.
const char* KernelApi::getThreadName() {
  Context* c = currentContext();
  if (c == nullptr || !hasStack(c)) return nullptr;
  Object* t = threadOf(c);
  return t != nullptr ? t->label : nullptr;
}

// Ids come from two sources: the object's address inside a routine with a thread object, and the
// OS thread's id otherwise.
uint64_t KernelApi::getThreadId() {
  Context* c = currentContext();
  if (c != nullptr && hasStack(c) && threadOf(c) != nullptr) return wordOf(threadOf(c));
  return PAL::currentThread();
}

uint64_t KernelApi::mappedBytes() {
  return Kernel::instance()->mappedBytes.load(std::memory_order_relaxed);
}

void* KernelApi::allocatePages(size_t bytes) {
  return allocateKernelPages(Kernel::instance(), bytes);
}

// Subtracts only when the unmapping succeeded, using the size as it stands after the call, to
// mirror how allocateKernelPages adds it.
void KernelApi::freePages(void* block, size_t bytes) {
  size_t size = bytes;
  if (PAL::unmapPages(block, &size, false))
    Kernel::instance()->mappedBytes.fetch_sub(size, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Switching.

namespace {

void stackRange(Context* c, const void** bottom, size_t* size) {
  if (hasStack(c)) {
    *bottom = reinterpret_cast<const void*>(c->stackBase);
    *size = c->stackSize;
  } else {
    // A thread's own context is only ever resumed on its own OS thread, so
    // the calling thread's stack is the record's.
    ThreadRecord* r = recordOf(c);
    // Looked up once and kept in the record. If the lookup finds nothing, the field stays null and
    // the next switch tries again.
    if (r->stackBottom == nullptr) {
      void* found = nullptr;
      size_t bytes = 0;
      PAL::currentThreadStack(&found, &bytes);
      r->stackBottom = found;
      r->stackSize = bytes;
    }
    *bottom = r->stackBottom;
    *size = r->stackSize;
  }
}

// The raw switch: leaves `from` (for good when `final`) and continues `to`.
// Returns when some later switch resumes `from`.
PAL::Transfer rawSwitch(Kernel* kernel, Context* from, Context* to, ResumeAction action,
                        void* argument, SwitchRecord* record, const char* label, bool final) {
  // Called before anything changes, while `from` is still the running context; its counterpart in
  // resumed runs on the other side.
  if (kernel->eventCallback != nullptr)
    kernel->eventCallback(kernel->callbackData, from, threadOf(from), threadOf(to), kEventSwitchOut,
                          record, label);
  // The action is stored on the target because it must run there: only after the switch is `from`
  // off its stack, so that it can be re-posted or have its stack freed.
  to->resumeAction = action;
  to->resumeArgument = argument;
  from->switchFrame = record;
  void* sp = to->savedStack;
  // A saved stack pointer is good for one resume. Clearing it marks the context as running until
  // its next switch stores a new one.
  to->savedStack = nullptr;
  const void* bottom;
  size_t size;
  stackRange(to, &bottom, &size);
  // For a final switch no place is given to save the state of `from`, which tells the sanitizer
  // that this stack will not be resumed.
  PAL::fiberSwitchBegin(final ? nullptr : &from->sanitizerState, to->sanitizerState, bottom, size);
  // Passing `from` along as the value lets the receiving side store the stack pointer that this
  // very switch produces. The lines below run when `from` is resumed, possibly much later and on
  // another OS thread.
  PAL::Transfer t = PAL::switchContext(sp, from);
  PAL::fiberSwitchEnd(from->sanitizerState, nullptr, nullptr, nullptr);
  return t;
}

// Runs on the context that just received control: the hand-over, the
// switch-in event and the resume action, repeated while the action asks to go
// straight on to another context.
void resumed(Kernel* kernel, Context* self, PAL::Transfer t) {
  for (;;) {
    Context* from = static_cast<Context*>(t.value);
    // Has to come before the action: the action may post `from`, and another worker could then
    // resume it at once, which needs this pointer.
    from->savedStack = t.from;
    // The giving context ran on this OS thread, so its host is this thread's. A routine that moved
    // between workers picks up its new host here.
    self->host = from->host;
    ResumeAction action = self->resumeAction;
    void* argument = self->resumeArgument;
    self->resumeAction = nullptr;
    SwitchRecord* record = self->switchFrame;
    if (kernel->eventCallback != nullptr)
      kernel->eventCallback(kernel->callbackData, self, threadOf(from), threadOf(self),
                            kEventSwitchIn, record, record != nullptr ? record->label : nullptr);
    self->switchFrame = nullptr;
    // An action that returns a context asks for another switch right away. pinnedAction uses this
    // to run its call on the host and hand control straight back to the routine.
    Context* next = action != nullptr ? action(self, from, argument) : nullptr;
    if (next == nullptr) return;
    t = rawSwitch(kernel, self, next, &repostAction, nullptr, nullptr, nullptr, false);
  }
}

}  // namespace

// Returns only when something later resumes `from` and the action left for it has run. Anything
// read from the host or worker before the call may be out of date afterwards.
void switchTo(Kernel* kernel, Context* from, Context* to, ResumeAction action, void* argument,
              SwitchRecord* record, const char* label) {
  PAL::Transfer t = rawSwitch(kernel, from, to, action, argument, record, label, false);
  resumed(kernel, from, t);
}

// Queues the context that was just left so that it can run again, in front or at the back by its
// background bit. An OS thread's own context is never queued, since other threads could not run
// it.
Context* repostAction(Context* self, Context* from, void*) {
  if (hasStack(from)) post(kernelOf(self), from, (from->owner & 1) != 0, threadOf(from));
  return nullptr;
}

// A routine that yields goes to the back of its queue: re-posted in front (as
// a foreground routine normally is), it would be taken again at once and the
// routines it yields to would never run.
Context* yieldRepostAction(Context* self, Context* from, void*) {
  if (hasStack(from)) post(kernelOf(self), from, true, threadOf(from));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Routines.

namespace {

// Lives on the ending routine's stack and is read by finishAction from the context that takes
// over.
struct EndInfo {
  Handle thread;
};

// Puts the object's address in the low 48 bits and a tag above it: tag 5 with address 0x1000 gives
// 0x0005000000001000. The tag comes from the 64-bit word 56 bytes into the object, so that layout
// must not shift.
uint64_t handleOfThread(Object* thread) {
  const uint64_t link =
      reinterpret_cast<std::atomic<uint64_t>*>(reinterpret_cast<char*>(thread) + 56)
          ->load(std::memory_order_relaxed);
  return wordOf(thread) | (tagOf(link) << 48);
}

void routineMain(void* argument, PAL::Transfer t);

// A routine is one block of s bytes with the Context at its top and the stack below. With s =
// 65536, the stack gets 65536 - sizeof(Context) bytes. Recycled blocks are tried before new pages.
// The start block is only pointed to, so it must stay valid until routineMain has copied from it.
// A caller with another way to proceed passes report as false.
Context* allocateRoutine(Kernel* kernel, size_t s, StartBlock* block, StartRecord* record,
                         uint64_t owner, bool report) {
  Context* c = static_cast<Context*>(allocateRecord(kernel, s));
  char* base;
  if (c != nullptr) {
    base = reinterpret_cast<char*>(c) + sizeof(Context) - s;
    // The previous routine ended without unwinding its last frames, so the sanitizer may still
    // hold parts of this stack as forbidden.
    PAL::unpoisonStack(base, s - sizeof(Context));
  } else {
    size_t size = s;
    base = static_cast<char*>(PAL::mapPages(&size, true));
    if (base == nullptr) {
      if (report) diagnose(DiagTag::kPagesNotMapped);
      return nullptr;
    }
    kernel->mappedBytes.fetch_add(size, std::memory_order_relaxed);
    c = reinterpret_cast<Context*>(base + s - sizeof(Context));
  }
  std::memset(static_cast<void*>(c), 0, sizeof(Context));
  c->stackBase = reinterpret_cast<uintptr_t>(base);
  c->stackSize = s - sizeof(Context);
  c->kernelWord.store(wordOf(kernel), std::memory_order_relaxed);
  c->savedStack = PAL::makeContext(base, c->stackSize, &routineMain, c);
  c->sanitizerState = PAL::newFiber();
  c->startBlock = block;
  c->startRecord = record;
  c->owner = owner;
  return c;
}

// Ends only the callable, which launch built in place in raw record memory; the memory itself is
// given back separately with freeRecord.
void destroyStartRecord(StartRecord* record) { record->block.entry.~Callable(); }

// The record is passed along so that finishAction frees it when the routine ends. When no stack
// can be had the record is left untouched, and routineOfItem can queue it again.
Context* startRecordFunction(StartRecord* record) {
  Kernel* kernel = Kernel::instance();
  return allocateRoutine(kernel, record->stackSize, &record->block, record, record->owner, true);
}

void releaseRoutineThread(Kernel* kernel, Handle handle, int stackClass) {
  Object* thread = ptrOf<Object>(handle);
  Shard* shard = shardOfThread(kernel, thread);
  // A live word counts routines in units of 4 and keeps two flags below: 1 for waiters on the
  // stack budget, 2 for waiters on memory. With 3 live and flag 1 the word is 13, and this leaves
  // 9. The old value tells whether anybody needs waking.
  uint64_t before = shard->live[stackClass].fetch_sub(4, std::memory_order_acq_rel);
  Context* me = currentContext();
  if (before & 1) wake(kernel, kernel->stackWaitLists[stackClass].lists, me, 0);
  if (before & 2) wake(kernel, kernel->memoryWaitList.lists, me, 0);
  Thread::unplace(kernel, thread);
  // The flag is cleared atomically, so only the one caller that finds it set wakes the joiners.
  // They are woken after the thread has left its placement.
  if (thread->state.fetch_and(~Thread::kJoinable, std::memory_order_acq_rel) & Thread::kJoinable)
    wake(kernel, thread->waiters, me, 1);
  // Drops the reference that startRoutine took for the routine, so the object may be gone after
  // this.
  Object::release(thread);
}

// Runs on the context that takes over from an ended routine, because a routine cannot free the
// stack it stands on.
Context* finishAction(Context* self, Context* ended, void* argument) {
  Kernel* kernel = kernelOf(self);
  // Everything needed is copied off the ended routine's stack before its
  // mapping goes back to the pools, where another worker may take it at once.
  const Handle thread = static_cast<EndInfo*>(argument)->thread;
  StartRecord* record = static_cast<StartRecord*>(ended->startRecord);
  // Adds the Context back to the stack size to get the size the block was allocated with, which
  // selects the free list.
  const size_t mapping = ended->stackSize + sizeof(Context);
  ended->startBlock = nullptr;
  ended->startRecord = nullptr;
  ended->owner = 0;
  ended->savedStack = nullptr;
  PAL::deleteFiber(ended->sanitizerState);
  ended->sanitizerState = nullptr;
  freeRecord(kernel, ended, mapping);
  if (record != nullptr) {
    record->destroy(record);
    freeRecord(kernel, record, kStartRecordBytes);
  }
  if (addrOf(thread) != 0) releaseRoutineThread(kernel, thread, stackClassOf(mapping));
  return nullptr;
}

// The routine's local block sits in this frame, so the context's pointer to it is cleared before
// returning. Until then, getLocal with routine scope finds its storage here.
void routineBody(Kernel* kernel, Context* self, Handle thread, Callable* entry) {
  LocalBlock block;
  block.constructed[0] = block.constructed[1] = 0;
  self->localBlock = &block;
  alignas(16) unsigned char scratch[kHookScratchBytes];
  Object* t = ptrOf<Object>(thread);
  if (g_hooks.routineBegin != nullptr)
    g_hooks.routineBegin(
        thread, scratch,
        t != nullptr && (t->state.load(std::memory_order_relaxed) & Thread::kBackground),
        t != nullptr ? t->label : nullptr);
  entry->invoke();
  // The callable and what it captured are destroyed before the end hook and the slot destructors,
  // so those destructors can still use the routine's local slots.
  entry->reset();
  if (g_hooks.routineEnd != nullptr) g_hooks.routineEnd(thread, scratch);
  runSlotDestructors(kernel, &block);
  self->localBlock = nullptr;
}

// First code on a new routine's stack. The thread handle and the callable are taken out of the
// start block before resumed runs, since the action there may re-post the launcher; its stack
// holds the block, and another worker could run it on at once.
void routineMain(void* argument, PAL::Transfer t) {
  PAL::fiberSwitchEnd(nullptr, nullptr, nullptr, nullptr);
  Context* self = static_cast<Context*>(argument);
  Kernel* kernel = kernelOf(self);
  StartBlock* block = static_cast<StartBlock*>(self->startBlock);
  EndInfo end{block->thread};
  // Zero tells the launcher that the routine now owns the reference behind the handle.
  block->thread = 0;
  Callable entry;
  entry.copyFrom(block->entry);
  resumed(kernel, self, t);

  routineBody(kernel, self, end.thread, &entry);

  Context* next = pickNext(self, kernel, 2);
  // A routine that ends while pinned has nothing of its own to continue
  // with; its OS thread's own context takes over.
  if (next == nullptr || next == self) next = self->host;
  // `end` stays readable on this stack until finishAction has copied it. Control never comes back,
  // hence the trap below.
  rawSwitch(kernel, self, next, &finishAction, &end, nullptr, nullptr, true);
  __builtin_trap();
}

// A limit of -1 means none, and any other value below 1 counts as 1, so that a class can still
// make progress. Each word's flags are masked off before dividing: words 13 and 8 add up to 3 + 2
// = 5 live. The shards are read one after another, so the sum is not a single instant's total.
bool budgetAllows(Kernel* kernel, int c) {
  int64_t limit = kernel->stackBudgets[c].load(std::memory_order_acquire);
  if (limit == -1) return true;
  uint64_t live = 0;
  for (uint32_t i = 0; i < kShardCount; ++i)
    live += (kernel->shard(i)->live[c].load(std::memory_order_acquire) & ~uint64_t{3}) / 4;
  return live < static_cast<uint64_t>(limit < 1 ? 1 : limit);
}

// Waits on one of the kernel's start lists; the caller re-tests afterwards.
void waitForStart(Kernel* kernel, Context* me, WaitSnapshot* snapshot, const char* label) {
  countEvent(statsFor(kernel, me), kCounterStartWaits);
  // A changed tag means that the list moved on after the snapshot, so a wake may already have
  // passed. Returning lets the caller re-test instead of sleeping through it.
  if (tagOf(snapshot->list->load(std::memory_order_acquire)) != snapshot->tag) return;
  Context* next = pickNext(me, kernel, 1);
  // No other context can run here, because the caller is pinned or on a plain OS thread, so the
  // whole thread blocks.
  if (next == nullptr) {
    blockThread(kernel, snapshot, me, kInfiniteDeadline);
  } else if (next != me) {
    snapshot->deadline = kInfiniteDeadline;
    switchAndRegister(kernel, me, next, snapshot, false, label);
  }
}

// Starts the routine at once on this OS thread when the caller is an unpinned routine, the new one
// is foreground and launchCheck agrees; the caller is re-posted and carries on later. Otherwise
// the start goes into a record for a worker to pick up. On false the block is unchanged, so the
// caller can try again.
bool launch(Kernel* kernel, size_t stackSize, StartBlock* block, uint64_t owner) {
  Object* thread = reinterpret_cast<Object*>(static_cast<uintptr_t>(owner & ~uint64_t{1}));
  const bool background = owner & 1;
  Context* me = currentContext();
  if (!background && hasStack(me) && !lockedToThread(me) &&
      kernel->launchCheck(kernel->callbackData, threadOf(me), thread)) {
    Context* routine = allocateRoutine(kernel, stackSize, block, nullptr, owner, false);
    if (routine != nullptr) {
      switchTo(kernel, me, routine, &repostAction, nullptr, nullptr, nullptr);
      return true;
    }
  }
  StartRecord* record = static_cast<StartRecord*>(allocateRecord(kernel, kStartRecordBytes));
  if (record == nullptr) return false;
  record->destroy = &destroyStartRecord;
  record->start = &startRecordFunction;
  record->owner = owner;
  record->stackSize = stackSize;
  record->block.thread = block->thread;
  // The reference moves to the record, just as routineMain takes it on the direct path.
  block->thread = 0;
  new (&record->block.entry) Callable();
  record->block.entry.copyFrom(block->entry);
  // Must be last: once posted, a worker may start and even finish the routine, which frees the
  // record.
  post(kernel, record, background, thread);
  return true;
}

}  // namespace

// Bounds are inclusive: 262144 is class 1 and 262145 is class 2. startRoutine counts by the
// requested size and finishAction by the mapping's size, so rounding a stack up must not move it
// to another class, or the live counts would drift.
int stackClassOf(size_t size) {
  if (size <= 65536) return 0;
  if (size <= 262144) return 1;
  if (size <= 1048576) return 2;
  return 3;
}

// Multiplies the address to mix it and keeps the top four bits, giving 0 to 15. It depends on the
// address alone, so the start and the end of a routine adjust the same shard's count, whatever
// processor they run on.
Shard* shardOfThread(Kernel* kernel, Object* thread) {
  return kernel->shard(static_cast<uint32_t>((wordOf(thread) * 0x9E3779B97F4A7C15ull) >> 60));
}

void startRoutine(Kernel* kernel, size_t stackSize, Object* thread, const Callable& entry,
                  bool background, void* queue) {
  startWorkers(kernel, kernel->workerMin.load(std::memory_order_acquire));
  const int c = stackClassOf(stackSize);
  const size_t size = Thread::stackClassSize(stackSize);
  Context* me = currentContext();
  // Raise the flag, take a snapshot, test again, then wait. A routine that ends in between either
  // shows in the second test or sees the flag and wakes the list, so the wake is not missed.
  while (!budgetAllows(kernel, c)) {
    for (uint32_t i = 0; i < kShardCount; ++i)
      kernel->shard(i)->live[c].fetch_or(1, std::memory_order_acq_rel);
    WaitSnapshot snapshot{};
    takeSnapshot(&snapshot, kernel->stackWaitLists[c].lists, listOf(me));
    if (budgetAllows(kernel, c)) break;
    waitForStart(kernel, me, &snapshot, "STM::stack");
  }
  // Counted before the launch, because the routine may already have ended, and been subtracted, by
  // the time launch returns.
  shardOfThread(kernel, thread)->live[c].fetch_add(4, std::memory_order_acq_rel);
  // This reference belongs to the routine and is dropped in releaseRoutineThread.
  Object::retain(thread);
  Thread::place(queue, thread);

  StartBlock block;
  block.thread = handleOfThread(thread);
  block.entry.copyFrom(entry);
  const uint64_t owner = wordOf(thread) | (background ? 1 : 0);
  // The same pattern for lack of memory. The flag goes on every stack class here, since any ending
  // routine may free what is needed, whereas the budget wait above marks only its own class.
  while (!launch(kernel, size, &block, owner)) {
    for (uint32_t i = 0; i < kShardCount; ++i)
      for (auto& live : kernel->shard(i)->live) live.fetch_or(2, std::memory_order_acq_rel);
    WaitSnapshot snapshot{};
    takeSnapshot(&snapshot, kernel->memoryWaitList.lists, listOf(me));
    if (launch(kernel, size, &block, owner)) break;
    waitForStart(kernel, me, &snapshot, "STM::routine");
  }
  // Both paths of launch zero the handle when they take the reference over; it is dropped here
  // only if that did not happen.
  if (addrOf(block.thread) != 0) Object::release(ptrOf<Object>(block.thread));
}

// ---------------------------------------------------------------------------
// Pinned calls.

namespace {

// Sits on the calling routine's stack, which stays in place while the host makes the call.
struct PinnedCall {
  const Callable* callable;
  Context* routine;
};

// Runs on the host context, on the OS thread's own stack. A worker's state shows running during
// the call and scheduling again before control goes back, as the worker loop expects. The returned
// routine is what resumed switches to next.
Context* pinnedAction(Context* self, Context* from, void* argument) {
  PinnedCall* call = static_cast<PinnedCall*>(argument);
  Worker* worker = self->worker;
  if (worker != nullptr) setWorkerState(&worker->stats, kStateRunning);
  alignas(16) unsigned char scratch[kHookScratchBytes];
  Object* t = threadOf(from);
  const char* label = t != nullptr ? t->label : nullptr;
  if (g_hooks.pinnedCall != nullptr) g_hooks.pinnedCall(1, scratch, label);
  call->callable->invoke();
  if (g_hooks.pinnedCall != nullptr) g_hooks.pinnedCall(0, scratch, label);
  if (worker != nullptr) setWorkerState(&worker->stats, kStateScheduling);
  return call->routine;
}

}  // namespace

void KernelApi::runPinned(const Callable& callable) {
  Kernel* kernel = Kernel::instance();
  Context* me = currentContext();
  Context* host = me->host;
  // Pins the host for the length of the call: pickNext then gives it nothing else to run, so a
  // wait inside the callable blocks the OS thread instead of switching. The routine therefore
  // comes back on the same thread, and the saved host is still right for the decrement.
  adjustCount(host, true);
  if (!hasStack(me)) {
    callable.invoke();
  } else {
    PinnedCall call{&callable, me};
    switchTo(kernel, me, host, &pinnedAction, &call, nullptr, nullptr);
  }
  adjustCount(host, false);
}

// ---------------------------------------------------------------------------
// Routine-local storage.

int KernelApi::registerLocalSlot(LocalSlotDescriptor* d,
                                 void (*constructor)(LocalSlotDescriptor*, void*), size_t size,
                                 size_t alignment,
                                 bool (*destructor)(LocalSlotDescriptor*, void*, int)) {
  Kernel* kernel = Kernel::instance();
  // A non-null destructor marks a descriptor that has been registered before.
  if (d->destructor != nullptr || constructor == nullptr || destructor == nullptr) {
    diagnose(DiagTag::kLocalSlotRegistration);
    return -1;
  }
  if (alignment == 0 || alignment > 32 || (alignment & (alignment - 1)) != 0) {
    diagnose(DiagTag::kLocalSlotAlignment);
    return -1;
  }
  d->destructor = destructor;
  uint16_t next = kernel->localSlots.nextOffset.load(std::memory_order_relaxed);
  size_t offset;
  // Claims space by moving nextOffset with a swap; a failed swap reloads it and the offset is
  // worked out again. With next = 10, alignment 8 and size 12, the slot starts at 16 and next
  // becomes 28. The test subtracts rather than adds, so a huge size cannot wrap around.
  for (;;) {
    offset = roundUp(next, alignment);
    if (offset > kLocalBlockBytes || size > kLocalBlockBytes - offset) {
      diagnose(DiagTag::kLocalSlotNoRoom);
      return -1;
    }
    if (kernel->localSlots.nextOffset.compare_exchange_weak(
            next, static_cast<uint16_t>(offset + size), std::memory_order_acq_rel))
      break;
  }
  d->constructor = constructor;
  uint16_t n = kernel->localSlots.count.fetch_add(1, std::memory_order_acq_rel);
  if (n > 127) {
    diagnose(DiagTag::kLocalSlotTooMany);
    return -1;
  }
  // The first slot gets 127, the next 126 and so on, which is what makes runSlotDestructors go in
  // reverse order of registration.
  const int index = 127 - n;
  d->index = static_cast<uint16_t>(index);
  d->offset = static_cast<uint16_t>(offset);
  // Stored after the index and offset are filled in, since this table is how runSlotDestructors
  // finds the descriptor.
  kernel->localSlots.slots[index] = d;
  return index;
}

void* KernelApi::getLocal(LocalSlotDescriptor* d, bool routineScope) {
  Context* me = currentContext();
  LocalBlock* block = routineScope ? me->localBlock : me->host->localBlock;
  // A routine has no block of its own before routineBody sets one and after it clears it; the OS
  // thread's block stands in then.
  if (block == nullptr) block = me->host->localBlock;
  void* storage = block->storage + d->offset;
  uint64_t bit = uint64_t{1} << (d->index & 63);
  uint64_t& word = block->constructed[d->index >> 6];
  // Slots are constructed on first use. Index 127 is bit 63 of the second word. The bit is set
  // after the constructor, so one that throws leaves the slot unconstructed.
  if (!(word & bit)) {
    d->constructor(d, storage);
    word |= bit;
  }
  return storage;
}

// ---------------------------------------------------------------------------
// Posting.

namespace {

// A shard's global queue, its head and tail pointed at its stub when it is
// used for the first time. Posters may race to do so: each swaps only a
// zero, and the tail only after the head is set, so a set tail means a
// ready queue.
Queue& globalQueue(Kernel* kernel, uint32_t shard) {
  Queue& q = kernel->shard(shard)->global;
  if (addrOf(q.tail.load(std::memory_order_acquire)) == 0) {
    const uint64_t stub = makeTagged(wordOf(&q.stub), 0);
    uint64_t zero = 0;
    q.head.compare_exchange_strong(zero, stub, std::memory_order_acq_rel);
    zero = 0;
    q.tail.compare_exchange_strong(zero, stub, std::memory_order_acq_rel);
  }
  return q;
}

}  // namespace

void post(Kernel* kernel, void* item, bool fifo, Object* thread) {
  // True from the callback means that the item has been queued elsewhere, as postToPlacement does
  // for a thread with a placement; the global queues are for the rest.
  if (kernel->postCallback != nullptr &&
      kernel->postCallback(kernel->callbackData, item, fifo, thread))
    return;
  const uint32_t slot = processorSlot();
  // The list actually used decides the bit: with 16 shards, slot 3 is bit 3 for the LIFO and bit
  // 19 for the FIFO. A FIFO push that fell back to the LIFO must mark the LIFO's bit, or a search
  // would skip the item.
  const bool queued = globalQueue(kernel, slot).push(kernel, item, fifo);
  // The fence pairs with the one of a search that clears the bit: either the
  // search's second look finds the item, or this load sees the bit cleared
  // and sets it again. A bit that reads set is left alone, so that busy
  // queues cost every poster a read of the word, not a write.
  const uint32_t bit = uint32_t{1} << (queued ? kShardCount + slot : slot);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!(kernel->readyQueues.load(std::memory_order_relaxed) & bit))
    kernel->readyQueues.fetch_or(bit, std::memory_order_release);
  if (kernel->notifyCallback != nullptr) kernel->notifyCallback(kernel->callbackData, fifo, thread);
}

bool wakeFromPark(Worker* worker) {
  Kernel* kernel = Kernel::instance();
  return wake(kernel, worker->park, currentContext(), 0) != 0;
}

Queue* schedulerQueue(Object* scheduler);

// Returns false when the thread has no placement, which leaves the item to post. An item placed on
// a worker's queue wakes just that worker, as no other runs that queue.
bool postToPlacement(void* data, void* item, bool fifo, Object* thread) {
  Kernel* kernel = static_cast<Kernel*>(data);
  if (item == nullptr) diagnose(DiagTag::kPostNullContext);
  void* placement = placementOf(thread);
  if (placement == nullptr) return false;
  if (kernel->isWorkerQueue(placement)) {
    Worker* w = kernel->workerOfQueue(placement);
    w->runQueue.push(kernel, item, fifo);
    wakeFromPark(w);
    return true;
  }
  Object* scheduler = static_cast<Object*>(placement);
  // Once pushed, the item may run and end at once, which could drop the last other reference to
  // the scheduler while this function still uses it.
  Object::retain(scheduler);
  schedulerQueue(scheduler)->push(kernel, item, fifo);
  uint64_t notify = scheduler->state.load(std::memory_order_acquire) & kAddressMask;
  if (notify != 0) {
    // The creation value names an {operation, data} pair to call instead of
    // waking the object's waiters.
    struct Notification {
      Callable::Op op;
      void* data;
    };
    auto* n = reinterpret_cast<const Notification*>(static_cast<uintptr_t>(notify));
    n->op(n->data, nullptr);
  } else {
    wake(kernel, scheduler->waiters, currentContext(), 1);
  }
  Object::release(scheduler);
  return true;
}

void notifyIdleWorker(void* data, bool, Object* thread) {
  if (thread == nullptr) return;
  Kernel* kernel = static_cast<Kernel*>(data);
  const int32_t count = kernel->workerCurrent.load(std::memory_order_acquire);
  Context* me = currentContext();
  // The caller's own worker has nobody parked: its OS thread is running this.
  // Nor does it need its park cancelled: whatever runs on a worker during its
  // last look before parking makes it start another pass.
  const Worker* own = onWorker(me) ? me->host->worker : nullptr;
  // Stops at the first worker that was really woken, so one post rouses at most one.
  for (int32_t i = 0; i < count && i < 16; ++i)
    if (&kernel->workers[i] != own && wake(kernel, kernel->workers[i].park, me, 0) != 0) return;
}

namespace {

// One take from a global queue: the LIFO head, or the FIFO when `fifo`.
void* takeFrom(Kernel* kernel, uint32_t shard, bool fifo) {
  Queue& q = globalQueue(kernel, shard);
  return fifo ? q.dequeue(kernel) : Lifo::pop(&q.lifo);
}

// Takes from the queue behind one bit of readyQueues. A queue found empty has
// its bit cleared and is looked at once more, since a post may have pushed
// just before the clear; an item found then sets the bit again (more may
// have come with it).
void* takeFromMarked(Kernel* kernel, uint32_t shard, bool fifo) {
  void* item = takeFrom(kernel, shard, fifo);
  if (item != nullptr) return item;
  const uint32_t bit = uint32_t{1} << (fifo ? kShardCount + shard : shard);
  kernel->readyQueues.fetch_and(~bit, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  item = takeFrom(kernel, shard, fifo);
  if (item != nullptr) kernel->readyQueues.fetch_or(bit, std::memory_order_acq_rel);
  return item;
}

}  // namespace

// The LIFO heads of the shards from the caller's on, then their FIFOs in the
// same order; queues whose bit in readyQueues is clear are empty and skipped.
void* takeGlobal(Kernel* kernel) {
  const uint32_t marked = kernel->readyQueues.load(std::memory_order_acquire);
  if (marked == 0) return nullptr;
  const uint32_t p = processorSlot();
  for (int fifo = 0; fifo < 2; ++fifo) {
    const uint32_t bits = (marked >> (fifo ? kShardCount : 0)) & 0xFFFFu;
    // The bits from p upwards first, then those below p.
    const uint32_t rotated = ((bits >> p) | (bits << (kShardCount - p))) & 0xFFFFu;
    // The rotation makes bit 0 stand for shard p. With shards 0 and 3 marked and p = 2, rotated is
    // 0x4002: bit 1 gives shard 3, then bit 14 gives (2 + 14) % 16 = shard 0.
    for (uint32_t r = rotated; r != 0; r &= r - 1) {
      const uint32_t shard = (p + static_cast<uint32_t>(__builtin_ctz(r))) % kShardCount;
      void* item = takeFromMarked(kernel, shard, fifo != 0);
      if (item != nullptr) return item;
    }
  }
  return nullptr;
}

namespace {

// Turns a queue item into a routine: a start record is started; one that
// finds no memory goes back to the queue. Null when no routine resulted.
Context* routineOfItem(Kernel* kernel, void* item) {
  // The address tells the two kinds of item apart: start records are carved from the pool block,
  // while contexts lie in routine stack mappings outside it.
  if (!kernel->inPoolBlock(item)) return static_cast<Context*>(item);
  StartRecord* record = static_cast<StartRecord*>(item);
  Context* routine = record->start(record);
  if (routine == nullptr)
    post(kernel, record, true,
         reinterpret_cast<Object*>(static_cast<uintptr_t>(record->owner & ~uint64_t{1})));
  return routine;
}

}  // namespace

// True means that a routine was run, or that the item was the current context itself. False covers
// an empty queue, and also a start record that found no memory and was queued again.
bool queueRunNext(Kernel* kernel, Queue* queue, Context* current) {
  if (KernelApi::exceptionActive()) diagnose(DiagTag::kQueueRunInException);
  void* item = queue->take(kernel);
  if (item == nullptr) return false;
  Context* routine = routineOfItem(kernel, item);
  if (routine == nullptr) return false;
  if (routine == current) return true;
  switchTo(kernel, current, routine, &repostAction, nullptr, nullptr, nullptr);
  return true;
}

Context* findGlobalRoutine(Kernel* kernel) {
  void* item = takeGlobal(kernel);
  return item != nullptr ? routineOfItem(kernel, item) : nullptr;
}

// Null means that the caller must stay on its OS thread and block there. A routine goes back to
// its host when the thread is no worker, when the host is pinned or when the routine is
// background. Otherwise mode 0 keeps the current routine, and other modes try the global queues
// before the host. An OS thread's own context gets work only if it is a worker.
Context* pickNext(Context* current, Kernel* kernel, int mode) {
  if (lockedToThread(current)) return nullptr;
  if (hasStack(current)) {
    Context* host = current->host;
    if (host->worker == nullptr) return host;
    if (lockCountOf(host) != 0) return host;
    if (current->owner & 1) return host;
    if (mode == 0) return current;
    Context* routine = findGlobalRoutine(kernel);
    return routine != nullptr ? routine : host;
  }
  if (current->worker == nullptr) return nullptr;
  return findGlobalRoutine(kernel);
}

// ---------------------------------------------------------------------------
// Workers.

namespace {

void* workerThreadMain(void* argument) {
  auto* start = static_cast<decltype(Worker::start)*>(argument);
  char name[16];
  std::memcpy(name, " ZVT Worker ", 12);
  // Index 2 gives the letter C. Twelve characters, the letter and the terminator fit in the 16
  // bytes.
  name[12] = static_cast<char>('A' + start->index);
  name[13] = '\0';
  if (g_hooks.threadStart != nullptr) g_hooks.threadStart(name);
  start->entry(start->index, start->kernel);
  if (g_hooks.threadStop != nullptr) g_hooks.threadStop(name);
  return nullptr;
}

void startWorker(Kernel* kernel, int32_t index) {
  Worker* w = &kernel->workers[index];
  if (w->start.osThread != 0) diagnose(DiagTag::kWorkerAlreadyStarted);
  // Filled in before the thread is started, because the new thread reads them at once.
  w->start.index = static_cast<uint64_t>(index);
  w->start.kernel = kernel;
  w->start.entry = &workerMain;
  uint64_t thread = PAL::startThread(kWorkerStackBytes, &w->start, &workerThreadMain);
  w->start.osThread = thread;
  if (thread == 0) diagnose(DiagTag::kWorkerNotStarted);
}

}  // namespace

void startWorkers(Kernel* kernel, int32_t upTo) {
  prepareWorkers(kernel, upTo);
  int32_t started = kernel->workerStarted.load(std::memory_order_acquire);
  while (started < upTo) {
    // The swap claims the whole range, so each worker is started by a single caller. With 2
    // started and upTo 5, the winner starts 2, 3 and 4; a loser reloads the count and claims only
    // what is left.
    if (kernel->workerStarted.compare_exchange_weak(started, upTo, std::memory_order_acq_rel)) {
      for (int32_t i = started; i < upTo; ++i) startWorker(kernel, i);
      return;
    }
  }
}

// Zero asks for one worker per processor; the result is clamped to the limits and returned.
// Lowering the count ends no thread: workers above it stay alive for their own queues.
int32_t KernelApi::setWorkerCount(int32_t count) {
  Kernel* kernel = Kernel::instance();
  int32_t n = count == 0 ? static_cast<int32_t>(PAL::processorCount()) : count;
  const int32_t lo = kernel->workerMin.load(std::memory_order_relaxed);
  const int32_t hi = kernel->workerMax.load(std::memory_order_relaxed);
  const int32_t c = n < lo ? lo : (n > hi ? hi : n);
  prepareWorkers(kernel, c);
  const int32_t o = kernel->workerCurrent.exchange(c, std::memory_order_acq_rel);
  startWorkers(kernel, c);
  Context* me = currentContext();
  // Wakes the parked workers whose standing changed, so that they notice: going from 4 to 2 or
  // from 2 to 4 wakes workers 2 and 3.
  for (int32_t i = (o < c ? o : c); i < (o > c ? o : c); ++i)
    wake(kernel, kernel->workers[i].park, me, 0);
  return c;
}

int32_t KernelApi::getWorkerCount() {
  return Kernel::instance()->workerCurrent.load(std::memory_order_acquire);
}

Worker* KernelApi::getWorker(int32_t index) {
  Kernel* kernel = Kernel::instance();
  // Wraps around the current count, so with two workers index 5 gives worker 1. A negative index
  // asks for the caller's own worker, which is null off the workers.
  if (index >= 0) {
    int32_t count = kernel->workerCurrent.load(std::memory_order_acquire);
    return &kernel->workers[index % (count > 0 ? count : 1)];
  }
  Context* me = currentContext();
  return me != nullptr && me->host != nullptr ? me->host->worker : nullptr;
}

Queue* KernelApi::workerQueue(int32_t index) {
  Worker* w = getWorker(index);
  return w != nullptr ? &w->runQueue : nullptr;
}

namespace {

// Runs one routine from the global run queues on the worker context.
bool runGlobal(Kernel* kernel, Context* me) {
  Context* routine = findGlobalRoutine(kernel);
  if (routine == nullptr) return false;
  if (routine != me) switchTo(kernel, me, routine, &repostAction, nullptr, nullptr, nullptr);
  return true;
}

bool fireTimers(Kernel* kernel, Context* me, Worker* w) {
  // Saves reading the clock on each pass while no deadline is set.
  if (kernel->deadlines.empty()) return false;
  return kernel->deadlines.fireExpired(me, KernelApi::getMonotonicTimeMicros(), &w->stats) > 0;
}

}  // namespace

bool pushIfTag(std::atomic<uint64_t>* list, uint64_t tag, Context* c) {
  uint64_t h = list->load(std::memory_order_acquire);
  for (;;) {
    // A different tag means that the list changed since the snapshot, so going to sleep on it
    // could miss a wake. The push itself keeps the tag, so it does not disturb other snapshots.
    if (tagOf(h) != tag) return false;
    uint64_t keep = c->link.load(std::memory_order_relaxed) & ~kAddressMask;
    c->link.store(keep | addrOf(h), std::memory_order_relaxed);
    if (list->compare_exchange_weak(h, makeTagged(wordOf(c), tag), std::memory_order_release,
                                    std::memory_order_acquire))
      return true;
  }
}

// Each pass fires due timers, then runs one item from the worker's own queue or else from the
// global queues, and parks when there is none. It never returns.
void workerMain(uint64_t index, Kernel* kernel) {
  Context* me = currentContext();
  Worker* w = &kernel->workers[index];
  me->owner = 1;
  me->worker = w;
  w->index = index;
  // The state word holds the time the state began, shifted left by three, with the state itself in
  // the low three bits.
  w->stats.state.store((KernelApi::getMonotonicTimeMicros() << 3) | kStateScheduling,
                       std::memory_order_relaxed);
  bool active = true;
  uint64_t idlePasses = 0;
  uint64_t pass = 0;
  for (;;) {
    uint32_t mode = kernel->statistics.mode.load(std::memory_order_relaxed);
    // The worker alone writes its block's mode: a plain copy when it changed
    // does what an exchange would, without a locked write on every pass.
    uint32_t old = w->stats.mode.load(std::memory_order_relaxed);
    if (old != mode) w->stats.mode.store(mode, std::memory_order_relaxed);
    if ((old ^ mode) & kModeStateTime)
      w->stats.state.store((KernelApi::getMonotonicTimeMicros() << 3) | kStateScheduling,
                           std::memory_order_relaxed);
    if (workerStateOf(&w->stats) != kStateScheduling) diagnose(DiagTag::kWorkerNotScheduling);

    const int32_t spin = *kernel->tuning.spinRounds;
    const int32_t nap = *kernel->tuning.napMicros;
    if (spin >= 0 && nap >= 0 && idlePasses == static_cast<uint64_t>(spin)) {
      idlePasses = 0;
      countEvent(&w->stats, kCounterNaps);
      if (nap > 0)
        eventWait(kernel, me, me, eventGeneration(me),
                  KernelApi::getMonotonicTimeMicros() + static_cast<uint64_t>(nap));
    }

    countOwnEvent(&w->stats, kCounterPasses);
    ++pass;
    const int32_t count = kernel->workerCurrent.load(std::memory_order_acquire);
    if (count < 0) diagnose(DiagTag::kWorkerCountNegative);
    // A worker whose index is at or above the current count stops taking global work and timers
    // but still serves its own queue. It wakes worker 0 so that somebody active looks at the rest.
    if (active && static_cast<int64_t>(index) >= count) {
      active = false;
      wake(kernel, kernel->workers[0].park, me, 0);
    } else if (!active && static_cast<int64_t>(index) < count) {
      active = true;
    }

    if (active) fireTimers(kernel, me, w);
    if (queueRunNext(kernel, &w->runQueue, me)) continue;
    if (active && lockCountOf(me) == 0 && runGlobal(kernel, me)) continue;

    WaitSnapshot snapshot{};
    // Taken before the second look for work. Work posted before the look is found by it, and a
    // wake after the snapshot changes the tag, so pushIfTag refuses and the loop goes round again.
    takeSnapshot(&snapshot, w->park, 1);
    if (queueRunNext(kernel, &w->runQueue, me)) continue;
    if (active && runGlobal(kernel, me)) continue;
    if (active && fireTimers(kernel, me, w)) continue;

    // Park.
    setWorkerState(&w->stats, kStateIdle);
    const int32_t idle = *kernel->tuning.idleParkMicros;
    uint64_t deadline = idle > 0 ? KernelApi::getMonotonicTimeMicros() + static_cast<uint64_t>(idle)
                                 : kInfiniteDeadline;
    bool timerRole = false;
    uint64_t role = kernel->timerWorker.load(std::memory_order_acquire);
    // At most one worker sleeps until the earliest deadline. Claiming and releasing each bump the
    // upper half, so a stale swap fails: 0x0000000300000010 claimed by worker 2 becomes
    // 0x0000000400000002, and its release stores 0x0000000500000010.
    if (active && (role & 0xFFFFFFFFu) == 16) {
      uint64_t claim = (((role >> 32) + 1) << 32) | index;
      if (kernel->timerWorker.compare_exchange_strong(role, claim, std::memory_order_acq_rel)) {
        timerRole = true;
        uint64_t earliest = kernel->deadlines.earliest();
        if (earliest != kInfiniteDeadline) deadline = earliest;
      }
    }
    // The previous pass ended with a wake, yet this one found nothing to run.
    if (w->emptyWakePass == pass) countEvent(&w->stats, kCounterEmptyWakes);
    bool timedOut = false;
    // Read before joining the park list, so that a signal arriving right after the push shows as a
    // changed generation.
    const uint32_t generation = eventGeneration(me);
    if (pushIfTag(snapshot.list, snapshot.tag, me)) {
      for (;;) {
        if (eventGeneration(me) != generation) break;
        if (!eventWait(kernel, me, me, generation, deadline)) continue;
        if (eventGeneration(me) != generation) break;
        timedOut = true;
        // Off the park list again; when a waker took us first, its signal is
        // on its way and must be consumed here.
        if (!removeWaiter(kernel, w->park, me, me, 1, false)) {
          while (eventGeneration(me) == generation)
            eventWait(kernel, me, me, generation, kInfiniteDeadline);
        }
        break;
      }
    }
    if (!timedOut) w->emptyWakePass = pass + 1;

    if (timerRole) {
      uint64_t mine = kernel->timerWorker.load(std::memory_order_acquire);
      // A plain store is enough, because others swap the word only while its low half is 16.
      kernel->timerWorker.store((((mine >> 32) + 1) << 32) | 16, std::memory_order_release);
      // The holder was woken early, probably for work, so another parked worker is woken to take
      // over watching the timers.
      if (!timedOut) {
        const int32_t n = kernel->workerStarted.load(std::memory_order_acquire);
        for (int32_t i = 0; i < n && i < 16; ++i) {
          if (static_cast<uint64_t>(i) == index) continue;
          uint64_t h0 = kernel->workers[i].park[0].load(std::memory_order_acquire);
          uint64_t h1 = kernel->workers[i].park[1].load(std::memory_order_acquire);
          if ((addrOf(h0) != 0 || addrOf(h1) != 0) && wake(kernel, kernel->workers[i].park, me, 0))
            break;
        }
      }
    }
    if (timedOut && deadline != kInfiniteDeadline) {
      uint64_t now = KernelApi::getMonotonicTimeMicros();
      if ((w->stats.mode.load(std::memory_order_relaxed) & kModeLateness) && now > deadline)
        addLateness(w->stats.parkLateness, now - deadline);
    }
    if (!timedOut) ++idlePasses;
    setWorkerState(&w->stats, kStateScheduling);
  }
}

// ---------------------------------------------------------------------------
// Giving up the thread and moving between queues.

bool KernelApi::yield(uint8_t mode) {
  Kernel* kernel = Kernel::instance();
  Context* me = currentContext();
  Object* t = hasStack(me) ? threadOf(me) : nullptr;
  if (t != nullptr && (t->state.load(std::memory_order_relaxed) & Thread::kNoYield))
    diagnose(DiagTag::kNoYieldHelps);
  Context* next = pickNext(me, kernel, mode);
  if (next == nullptr) return false;
  if (next != me) switchTo(kernel, me, next, &yieldRepostAction, nullptr, nullptr, nullptr);
  return true;
}

void* Scheduler::switchTo(void* queue) {
  Kernel* kernel = Kernel::instance();
  Context* me = currentContext();
  Object* thread = hasStack(me) ? threadOf(me) : nullptr;
  if (thread == nullptr) {
    diagnose(DiagTag::kMoveOutsideThread);
    return nullptr;
  }
  const bool autoPlace = thread->state.load(std::memory_order_acquire) & Thread::kAutoPlace;
  // Kept to be returned, so that the caller can move back later.
  void* old = Thread::unplace(kernel, thread);
  void* bound = nullptr;
  if (queue == nullptr) {
    if (autoPlace) {
      Worker* w = chooseWorker(kernel, thread);
      if (w != nullptr) {
        w->load.fetch_sub(1, std::memory_order_relaxed);
        bound = &w->runQueue;
      }
    }
  } else if (kernel->isWorkerQueue(queue)) {
    Worker* w = kernel->workerOfQueue(queue);
    if (w != nullptr) w->load.fetch_sub(1, std::memory_order_relaxed);
    bound = queue;
  } else {
    static_cast<Object*>(queue)->state.fetch_add(uint64_t{1} << 48, std::memory_order_acq_rel);
    bound = queue;
  }
  // Must be set before the switch below: repostAction posts this routine by its thread's
  // placement, and that is what moves it to the new queue.
  if (bound != nullptr) Thread::setPlacement(&thread->state, bound);
  if (bound != old) {
    Context* next = pickNext(me, kernel, 1);
    if (next == nullptr || next == me) {
      diagnose(DiagTag::kMoveNoNextContext);
    } else {
      STM::switchTo(kernel, me, next, &repostAction, nullptr, nullptr, nullptr);
    }
  }
  return old;
}

}  // namespace STM
