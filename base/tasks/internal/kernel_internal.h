// Internal layout of the task kernel. Nothing outside base/tasks includes
// this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/tasks/diag.h"
#include "base/tasks/hooks.h"
#include "base/tasks/kernel.h"

namespace STM {

// ---------------------------------------------------------------------------
// Tagged words: bits 0-47 an address, bits 48-63 a tag.

// One thread bound to a scheduler or queue object, counted in the tag bits
// of its state word.
inline constexpr uint64_t kBoundUnit = uint64_t{1} << 48;

inline uint64_t addrOf(uint64_t word) { return word & kAddressMask; }
inline uint64_t tagOf(uint64_t word) { return word >> 48; }
inline uint64_t makeTagged(uint64_t address, uint64_t tag) {
  return (address & kAddressMask) | (tag << 48);
}
template <typename T>
inline T* ptrOf(uint64_t word) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(addrOf(word)));
}
inline uint64_t wordOf(const void* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// A lock-free LIFO of nodes whose first word is their tagged link. A push
// keeps the head's tag, a pop stores tag + 1.
struct Lifo {
  static void push(std::atomic<uint64_t>* head, void* node);
  static void* pop(std::atomic<uint64_t>* head);
  // Takes the whole list (tag + 1); returns the first node.
  static void* detach(std::atomic<uint64_t>* head);
};
inline std::atomic<uint64_t>* linkWord(void* node) {
  return static_cast<std::atomic<uint64_t>*>(node);
}

// ---------------------------------------------------------------------------
// Routine-local block: storage for registered slots plus the bitmap of
// constructed slots.

inline constexpr size_t kLocalBlockBytes = 3056;
inline constexpr int kMaxLocalSlots = 128;

struct LocalBlock {
  alignas(32) unsigned char storage[kLocalBlockBytes];
  uint64_t constructed[2];
};

// ---------------------------------------------------------------------------
// Execution contexts.

struct SwitchRecord {
  const char* label;  // the wait label of the switch
  void* holder[7];    // the hooks' own area (suspended profiler scopes)
};

using ResumeAction = Context* (*)(Context* self, Context* from, void* argument);

// The execution context of an OS thread or a routine. A routine's context
// lives in the top 128 bytes of its stack mapping.
struct Context {
  std::atomic<uint64_t> link;   // waiter / run list link
  std::atomic<uint64_t> event;  // bits 0-31 blocked threads, 32-63 generation
  void* startBlock;
  void* startRecord;
  uint64_t owner;       // routine: thread object | background bit
  uintptr_t stackBase;  // 0 for a thread context
  size_t stackSize;
  void* savedStack;
  ResumeAction resumeAction;
  void* resumeArgument;
  SwitchRecord* switchFrame;
  LocalBlock* localBlock;
  Worker* worker;
  Context* host;
  std::atomic<uint64_t> kernelWord;  // kernel address | lock count (bits 0-5)
  // Sanitizer bookkeeping across switches: AddressSanitizer's fake stack
  // while the context is switched out, or ThreadSanitizer's fiber of the
  // context for its whole life (the two never share a build).
  void* sanitizerState;
};
static_assert(sizeof(Context) == 128);

inline Object* threadOf(const Context* c) {
  return reinterpret_cast<Object*>(static_cast<uintptr_t>(c->owner & ~uint64_t{1}));
}
inline bool hasStack(const Context* c) { return c->stackBase != 0; }
inline uint32_t lockCountOf(const Context* c) {
  return static_cast<uint32_t>(c->kernelWord.load(std::memory_order_relaxed) & 63);
}
inline int listOf(const Context* c) { return static_cast<int>(c->owner & 1); }

// One per OS thread that touches the kernel.
struct ThreadRecord {
  std::atomic<uint64_t> link;
  uint32_t destructorPasses;  // the key value points here
  uint32_t reserved;
  void (*destructor)(ThreadRecord*);
  Context* self;
  Context* current;
  void* outermostPool;
  Context context;
  LocalBlock block;
  const void* stackBottom;  // the OS thread's own stack
  size_t stackSize;
};
static_assert(sizeof(ThreadRecord) >= 2048 && sizeof(ThreadRecord) < 4096);

inline ThreadRecord* recordOf(Context* threadContext) {
  return reinterpret_cast<ThreadRecord*>(reinterpret_cast<char*>(threadContext) -
                                         offsetof(ThreadRecord, context));
}

// ---------------------------------------------------------------------------
// Run queues: a lock-free FIFO with a dummy node, followed by a LIFO head.

struct QueueNode {
  std::atomic<uint64_t> link;
  std::atomic<uint64_t> item;
};

struct Queue {
  QueueNode stub;
  std::atomic<uint64_t> head;
  std::atomic<uint64_t> tail;
  std::atomic<uint64_t> lifo;

  void init();
  // Enqueues at the back; false when no queue node is left.
  bool enqueue(Kernel* kernel, void* item);
  void* dequeue(Kernel* kernel);
  void pushLifo(void* item) { Lifo::push(&lifo, item); }
  // LIFO first, then FIFO.
  void* take(Kernel* kernel);
  void releaseStub(Kernel* kernel);
  // Pushes in FIFO order when asked and a node is available, else LIFO;
  // true when the item went to the FIFO.
  bool push(Kernel* kernel, void* item, bool fifo);
};

// ---------------------------------------------------------------------------
// Per-processor shards: record pools and the global run queue.

inline constexpr int kShardCount = 16;
inline constexpr int kThreadRecordsPerShard = 64;
inline constexpr int kStartRecordsPerShard = 1024;
inline constexpr int kQueueNodesPerShard = 2048;
inline constexpr int kStartRecordBytes = 256;

struct alignas(64) Shard {
  Queue global;
  std::atomic<uint64_t> freeLists[32];
  std::atomic<uint64_t> live[4];  // per stack class, in units of 4; bit 0/1 wait flags
  // Records of the shard's thread, start and queue-node regions handed out
  // so far; the rest of each region is untouched, so unused pages are never
  // made resident.
  std::atomic<uint32_t> carved[3];
};

struct StartBlock {
  Handle thread;
  Callable entry;
};

struct StartRecord {
  std::atomic<uint64_t> link;
  void (*destroy)(StartRecord*);
  Context* (*start)(StartRecord*);
  uint64_t owner;
  size_t stackSize;
  StartBlock block;
};
static_assert(sizeof(StartRecord) <= kStartRecordBytes);

// ---------------------------------------------------------------------------
// Statistics.

struct LatenessBucket {
  std::atomic<uint64_t> sum;
  std::atomic<uint64_t> maximum;
  std::atomic<uint64_t> count;
};

struct LabelEntry {
  char label[32];
  std::atomic<uint64_t> count;
  std::atomic<uint64_t> error;
  std::atomic<uint32_t> updates;
};

struct StatsBlock {
  std::atomic<uint32_t> mode;
  std::atomic<uint64_t> state;  // bits 3-63 start time, bit 2 updating, bits 0-1 state
  uint32_t savedState;
  std::atomic<uint64_t> stateTimes[4];
  std::atomic<uint64_t> counters[7];
  std::atomic<uint64_t> poolPeaks[3];
  LatenessBucket timerLateness[64];
  LatenessBucket parkLateness[64];
  LabelEntry labels[kObjectTypeCount][8];
  std::atomic<uint64_t> created[kObjectTypeCount];
  std::atomic<uint64_t> destroyed[kObjectTypeCount];
};

inline constexpr uint32_t kModeStateTime = 1;
inline constexpr uint32_t kModeCounters = 2;
inline constexpr uint32_t kModePoolPeaks = 4;
inline constexpr uint32_t kModeLateness = 8;
inline constexpr uint32_t kModeLabels = 16;

inline constexpr uint64_t kStateRunning = 0;
inline constexpr uint64_t kStateBlocked = 1;
inline constexpr uint64_t kStateScheduling = 2;
inline constexpr uint64_t kStateIdle = 3;

inline constexpr int kCounterSwitchOut = 0;
inline constexpr int kCounterBlocks = 1;
inline constexpr int kCounterWakes = 2;
inline constexpr int kCounterNaps = 3;
inline constexpr int kCounterPasses = 4;
inline constexpr int kCounterStartWaits = 5;
inline constexpr int kCounterEmptyWakes = 6;

inline constexpr int kEventSwitchOut = 0;
inline constexpr int kEventSwitchIn = 1;
inline constexpr int kEventBlockBegin = 2;
inline constexpr int kEventBlockEnd = 3;
inline constexpr int kEventWake = 4;

int latenessBucket(uint64_t value);
void addLateness(LatenessBucket* buckets, uint64_t value);
void setWorkerState(StatsBlock* block, uint64_t state);
uint64_t workerStateOf(const StatsBlock* block);
void countEvent(StatsBlock* block, int counter);
// countEvent for a worker's block, called on that worker's own OS thread.
void countOwnEvent(StatsBlock* block, int counter);

// ---------------------------------------------------------------------------
// Object pools.

struct ObjectPool {
  std::atomic<uint64_t> head;
  std::atomic<uint64_t> live;
};

// ---------------------------------------------------------------------------
// Kernel timers: a lock-free ordered list over a preallocated table.

// The key and handler are written when an entry is taken and read by
// searches that may meet the entry while another thread takes it again; they
// check the link's version afterwards and drop what they read when it moved.
// So the fields are atomic, read and written relaxed.
struct DeadlineEntry {
  std::atomic<uint64_t> link;  // bit 0 live, bits 1-31 next index, 32-63 version
  std::atomic<uint64_t> freeLink;
  std::atomic<uint64_t> deadline;
  std::atomic<Object*> object;
  std::atomic<uint64_t> waiter;  // context | background bit
  std::atomic<void (*)(Context* worker, Object* object, uint64_t waiter)> handler;
  uint64_t pad[2];
};
static_assert(sizeof(DeadlineEntry) == 64);

struct DeadlineKey {
  uint64_t deadline;
  uint64_t object;
  uint64_t waiter;
};

struct DeadlineList {
  static constexpr int32_t kCapacity = 16385;

  std::atomic<uint64_t> head;
  std::atomic<uint64_t> freeHead;
  int32_t capacity;
  DeadlineEntry* table;

  bool init(Kernel* kernel);
  // Inserts an entry; returns it, or null when none is free (after "Kernel,436").
  DeadlineEntry* insert(const DeadlineKey& key, void (*handler)(Context*, Object*, uint64_t));
  bool cancel(const DeadlineKey& key);
  bool contains(const DeadlineKey& key);
  // The earliest live deadline, or kInfiniteDeadline.
  uint64_t earliest();
  // True when no entry is linked (a cheap test before reading the clock).
  bool empty() const { return ((head.load(std::memory_order_acquire) >> 1) & 0x7FFFFFFFu) == 0; }
  // Fires every entry whose deadline is <= now; returns how many fired.
  int fireExpired(Context* worker, uint64_t now, StatsBlock* stats);

 private:
  DeadlineEntry* entry(uint32_t index);
  // The free-list successor of an entry that was never freed.
  uint32_t untakenNext(uint32_t index) const;
  uint32_t popFree();
  void pushFree(uint32_t index);
  // Finds the first entry whose key is not below `key`. Stores the address of
  // the predecessor's link word and that word's value.
  bool search(const DeadlineKey& key, std::atomic<uint64_t>** predLink, uint64_t* predValue,
              uint32_t* found);
};

// ---------------------------------------------------------------------------
// Workers.

struct Worker {
  struct {
    uint64_t index;
    Kernel* kernel;
    void (*entry)(uint64_t, Kernel*);
    uint64_t osThread;
  } start;
  uint64_t index;
  std::atomic<int32_t> load;
  std::atomic<uint64_t> park[2];
  alignas(32) Queue runQueue;
  StatsBlock stats;
  // Pass number on which a wake-up that found no work would be counted.
  uint64_t emptyWakePass;
};

struct Tuning {
  int32_t value;
  const int32_t* spinRounds;
  const int32_t* napMicros;
  const int32_t* precisionSpinMicros;
  const int32_t* longWaitSliceMicros;
  const int32_t* idleParkMicros;
};

struct LocalSlotTable {
  std::atomic<uint16_t> nextOffset;
  std::atomic<uint16_t> count;
  KernelApi::LocalSlotDescriptor* slots[kMaxLocalSlots];
};

struct WaitPair {
  std::atomic<uint64_t> lists[2];
};

struct alignas(64) Kernel {
  std::atomic<uint64_t> mappedBytes;
  Shard* poolBlock;
  void* callbackData;
  bool (*postCallback)(void* data, void* item, bool fifo, Object* thread);
  void (*notifyCallback)(void* data, bool fifo, Object* thread);
  void (*eventCallback)(void* data, Context* context, Object* a, Object* b, int kind,
                        SwitchRecord* record, const char* label);
  bool (*launchCheck)(void* data, Object* creator, Object* created);
  LocalSlotTable localSlots;
  ObjectPool objectPools[3];
  DeadlineList deadlines;
  std::atomic<uint64_t> timerWorker;
  WaitPair kernelWaitList;
  WaitPair memoryWaitList;
  WaitPair stackWaitLists[4];
  std::atomic<int64_t> stackBudgets[4];
  StatsBlock statistics;
  std::atomic<int32_t> workerMax;
  std::atomic<int32_t> workerMin;
  std::atomic<int32_t> workerCurrent;
  std::atomic<int32_t> workerStarted;
  Worker workers[16];
  Tuning tuning;
  std::atomic<uint32_t> onceState;
  Kernel* self;

  static Kernel* instance();
  // The instance if it was built, else null (never builds it).
  static Kernel* peek();

  // Layout of the pool block.
  size_t poolBlockSize;
  size_t shardStride;
  // Which global run queues may hold items: bit i for the LIFO of shard i,
  // bit 16 + i for its FIFO. A post sets its bit after pushing; a search
  // clears a bit only before it looks at that queue once more, so a set bit
  // may be stale but a clear one never hides an item. The search then reads
  // one word instead of every shard's queue heads.
  alignas(64) std::atomic<uint32_t> readyQueues;
  Shard* shard(uint32_t i) {
    return reinterpret_cast<Shard*>(reinterpret_cast<char*>(poolBlock) + i * shardStride);
  }
  bool inPoolBlock(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(poolBlock);
    return a >= b && a < b + poolBlockSize;
  }
  bool isWorkerQueue(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(&workers[0]);
    return a >= b && a < reinterpret_cast<uintptr_t>(&workers[16]);
  }
  Worker* workerOfQueue(const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto first = reinterpret_cast<uintptr_t>(&workers[0].runQueue);
    if (a < first) return nullptr;
    const uintptr_t index = (a - first) / sizeof(Worker);
    if (index >= 16 || &workers[index].runQueue != p) return nullptr;
    return &workers[index];
  }
};

// ---------------------------------------------------------------------------
// Kernel-internal operations shared between the units.

// Pages counted in the kernel's mapped bytes ("Manager,23" on failure).
void* allocateKernelPages(Kernel* kernel, size_t bytes);

// Records.
void* allocateRecord(Kernel* kernel, size_t size);
void freeRecord(Kernel* kernel, void* record, size_t size);
int sizeClassOf(size_t size);
uint32_t processorSlot();

// Contexts.
Context* currentContext(void*** outermostPool = nullptr);
ThreadRecord* currentRecord();
StatsBlock* statsFor(Kernel* kernel, Context* context);
bool onWorker(const Context* context);
bool lockedToThread(const Context* context);

// Objects.
Object* resolve(const Handle* slot, bool second = false);
Object* createObject(Handle* slot, const char* label, ObjectType type);
void destroyObject(int type, Handle* slot, Object* object);
void destroyThroughHandle(Handle* slot);
// Type-specific finalisation of schedulers, strands and threads.
void finaliseSpecial(Kernel* kernel, Object* object);
void finaliseThread(Object* thread);

// Posting and switching.
void post(Kernel* kernel, void* item, bool fifo, Object* thread);
bool postToPlacement(void* data, void* item, bool fifo, Object* thread);
void notifyIdleWorker(void* data, bool fifo, Object* thread);
bool queueRunNext(Kernel* kernel, Queue* queue, Context* current);
void* takeGlobal(Kernel* kernel);
// Switches from `from` to `to`; runs `action` on `to` after the switch.
void switchTo(Kernel* kernel, Context* from, Context* to, ResumeAction action, void* argument,
              SwitchRecord* record, const char* label);
Context* repostAction(Context* self, Context* from, void* argument);
Context* yieldRepostAction(Context* self, Context* from, void* argument);
bool wakeFromPark(Worker* worker);
void* placementOf(Object* thread);
Worker* chooseWorker(Kernel* kernel, Object* thread);

// Waiting.
struct WaitSnapshot {
  std::atomic<uint64_t>* list;
  uint64_t tag;
  int listIndex;
  uint64_t deadline;
  Object* object;
  Context* waiter;
};
void makeReady(Kernel* kernel, Context* waker, Context* woken);
uint64_t wake(Kernel* kernel, std::atomic<uint64_t>* pair, Context* waker, uint64_t mode);
// Takes `waiter` off list `list` of the pair if it is still there (and makes
// it ready when asked); true when it was found.
bool removeWaiter(Kernel* kernel, std::atomic<uint64_t>* pair, Context* waker, Context* waiter,
                  int list, bool makeItReady);
bool pushIfTag(std::atomic<uint64_t>* list, uint64_t tag, Context* context);
Queue* schedulerQueue(Object* scheduler);
Context* pickNext(Context* current, Kernel* kernel, int mode);
bool blockThread(Kernel* kernel, WaitSnapshot* snapshot, Context* current, uint64_t deadline);
// Switches to target; the current context is pushed on the snapshot's list
// after the switch (with a deadline timer when the snapshot's deadline is
// finite). Returns true when a timer was registered.
bool switchAndRegister(Kernel* kernel, Context* current, Context* target, WaitSnapshot* snapshot,
                       bool frame, const char* label);
void takeSnapshot(WaitSnapshot* snapshot, std::atomic<uint64_t>* pair, int list);
void parkOn(Kernel* kernel, std::atomic<uint64_t>* pair, const Callable& predicate,
            const char* label);

// Events.
uint32_t eventGeneration(const Context* context);
bool eventWait(Kernel* kernel, Context* context, Context* current, uint32_t expected,
               uint64_t deadline);
void eventSignal(Kernel* kernel, Context* context, Context* current);

// Statistics and events.
void schedulingEvent(void* data, Context* context, Object* a, Object* b, int kind,
                     SwitchRecord* record, const char* label);
void recordObject(StatsBlock* block, int type, const char* label, bool created);

// Workers.
void startWorkers(Kernel* kernel, int32_t upTo);
void workerMain(uint64_t index, Kernel* kernel);

// Routine start (used by Thread::start).
void startRoutine(Kernel* kernel, size_t stackSize, Object* thread, const Callable& entry,
                  bool background, void* queue);
int stackClassOf(size_t size);
Shard* shardOfThread(Kernel* kernel, Object* thread);

}  // namespace STM
