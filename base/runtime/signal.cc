#include "base/runtime/signal.h"

#include <cstring>
#include <memory>

#include "base/flags/crash.h"
#include "base/tasks/thread.h"

namespace ZVT::Signals {
namespace {

// A fixed pool of equal blocks, one allocation made on first use and never
// freed: a 16-byte header (bump count, then the free-list word: low 32 bits
// the first free block's index, 0xFFFFFFFF when empty, high 32 bits a tag
// that every push raises), the blocks, then one link word per block: a free
// block's link is the next free block's index plus one (0 at the end). The
// links live apart from the blocks because a taker reads the link of the
// block it found first while another thread may already have taken that
// block and be filling it; the compare-and-swap then fails, but the read
// must not meet the filler's plain stores.
template <uint32_t BlockSize, uint32_t Capacity>
class FixedPool {
 public:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr size_t kBytes =
      16 + size_t{BlockSize} * Capacity + sizeof(std::atomic<uint32_t>) * Capacity;
  static_assert(size_t{BlockSize} * Capacity % alignof(std::atomic<uint32_t>) == 0);

  FixedPool() {
    base_ = static_cast<unsigned char*>(Memory::allocateZeroedOrDie(1, kBytes));
    header()->free.store(kEmpty, std::memory_order_release);
  }

  // A block, or null when both the free list and the bump area are used up.
  void* allocate() {
    Header* h = header();
    uint64_t head = h->free.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t index = static_cast<uint32_t>(head);
      if (index >= Capacity) break;
      // The block may be handed out meanwhile; then the word moved on and
      // the compare-and-swap below fails, whatever this read saw.
      const uint32_t link = links()[index].load(std::memory_order_relaxed);
      const uint64_t desired = (head & 0xFFFFFFFF00000000ull) | indexOfLink(link);
      if (h->free.compare_exchange_weak(head, desired, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return blockAt(index);
    }
    uint32_t count = h->count.load(std::memory_order_relaxed);
    while (count < Capacity) {
      if (h->count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
        return blockAt(count);
    }
    return nullptr;
  }

  bool owns(const void* address) const {
    const auto* p = static_cast<const unsigned char*>(address);
    return p >= blocks() && p < blocks() + size_t{BlockSize} * Capacity;
  }

  void free(void* address) {
    auto* block = static_cast<unsigned char*>(address);
    const uint64_t mine = static_cast<uint64_t>((block - blocks()) / BlockSize);
    Header* h = header();
    uint64_t head = h->free.load(std::memory_order_relaxed);
    for (;;) {
      const uint32_t index = static_cast<uint32_t>(head);
      links()[mine].store(index < Capacity ? index + 1 : 0, std::memory_order_relaxed);
      const uint64_t desired = (((head >> 32) + 1) << 32) | mine;
      if (h->free.compare_exchange_weak(head, desired, std::memory_order_release,
                                        std::memory_order_relaxed))
        return;
    }
  }

 private:
  struct Header {
    std::atomic<uint32_t> count;
    uint32_t unused;
    std::atomic<uint64_t> free;
  };
  static_assert(sizeof(Header) == 16);

  Header* header() const { return reinterpret_cast<Header*>(base_); }
  unsigned char* blocks() const { return base_ + 16; }
  unsigned char* blockAt(uint32_t index) const { return blocks() + size_t{BlockSize} * index; }
  std::atomic<uint32_t>* links() const {
    return reinterpret_cast<std::atomic<uint32_t>*>(blocks() + size_t{BlockSize} * Capacity);
  }
  static uint32_t indexOfLink(uint32_t link) {
    return link == 0 || link > Capacity ? kEmpty : link - 1;
  }

  unsigned char* base_;
};

using StatePool = FixedPool<24, 60000>;
using SmallNodePool = FixedPool<48, 30000>;
using LargeNodePool = FixedPool<56, 60000>;

// Made once under the static-initialisation guard; never destroyed.
template <class Pool>
Pool& poolOf() {
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* const pool = new (storage) Pool();
  return *pool;
}

// Pools are created on first use, so an address can only be theirs once
// they exist.
template <class Pool>
std::atomic<bool> gPoolMade{false};

template <class Pool>
Pool& madePool() {
  Pool& pool = poolOf<Pool>();
  gPoolMade<Pool>.store(true, std::memory_order_release);
  return pool;
}

template <class Pool>
bool poolOwns(const void* address) {
  return gPoolMade<Pool>.load(std::memory_order_acquire) && poolOf<Pool>().owns(address);
}

const uint32_t gSignalCategory = Memory::registerCategory("instance/signal", 3);

// Cleared before main, destroyed at exit.
TVQ::function<void(const std::exception&)> gSlotExceptionHandler;

// The routine's deferred-emission queue; a routine that ends destroys it.
struct DeferredCell {
  std::unique_ptr<DeferredEmissions> queue;
  ~DeferredCell() {
    if (queue == nullptr) return;
    detail::g_deferredQueues.fetch_sub(1, std::memory_order_relaxed);
    // Newest first, before the queue itself goes.
    while (!queue->empty()) queue->pop_back();
  }
};
TVQ::LocalValue<DeferredCell>& deferredSlot() {
  static TVQ::LocalValue<DeferredCell>* const slot = new TVQ::LocalValue<DeferredCell>();
  return *slot;
}

// Drops `count` strong references of a node at once, releasing it at 0.
void releaseStrong(SlotNode* node, uint32_t count) {
  if (node->strong.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  SlotNode::release(node);
  SlotNode::dropWeak(node);
}

// Releases a detached chain one node at a time; clearing each next first
// keeps the releases from running along the chain.
void releaseChain(SlotNode* node) {
  while (node != nullptr) {
    SlotNode* next = node->next.load(std::memory_order_relaxed);
    node->next.store(nullptr, std::memory_order_relaxed);
    Connection::release(node);
    node = next;
  }
}

// Under the guard. Sets the prune-pending bit: while emissions run, it
// leaves the unlinking to the last of them (true: deferred); when none runs,
// it claims the list for the caller, who unlinks at once and then calls
// finishUnlinking (false). Emissions that start meanwhile see the bit and
// wait for the guard.
bool deferOrClaimList(SignalImpl* state) {
  uint32_t word = state->invocation.load(std::memory_order_acquire);
  for (;;) {
    const bool running = (word & state->runningMask) != 0;
    if (running && (word & SignalImpl::kPrunePending) != 0) return true;
    if (state->invocation.compare_exchange_weak(word, word | SignalImpl::kPrunePending,
                                                std::memory_order_acq_rel))
      return running;
  }
}

// Under the guard: ends a claim. Emissions that started meanwhile keep their
// counts and find the list as the claimant left it.
void finishUnlinking(SignalImpl* state) {
  state->invocation.fetch_and(~SignalImpl::kPrunePending, std::memory_order_release);
}

// Under the guard, with a strong reference held on the node. True when the
// node left the list: the link's strong reference is then the caller's to
// drop, together with its own.
bool unlinkLocked(SlotNode* node, SignalImpl* owner) {
  node->owner.store(nullptr, std::memory_order_release);
  SignalImpl::dropWeak(owner);
  if (deferOrClaimList(owner)) return false;
  SlotNode* next = node->next.load(std::memory_order_relaxed);
  SlotNode* previous = node->previous();
  if (next != nullptr) next->setPrevious(previous);
  if (previous != nullptr)
    previous->next.store(next, std::memory_order_release);
  else
    owner->head.store(next, std::memory_order_release);
  node->next.store(nullptr, std::memory_order_relaxed);
  finishUnlinking(owner);
  return true;
}

// Under the guard, with a strong reference held on the node. The guard keeps
// the owner's memory and list in place: a state whose strong count is 0 is
// being released and takes its list itself. Returns the strong references
// the caller then drops: its own, and the link's when the node left the list.
uint32_t disconnectHeldLocked(SlotNode* node) {
  SignalImpl* owner = node->owner.load(std::memory_order_acquire);
  if (owner != nullptr && owner->strong.load(std::memory_order_acquire) != 0 &&
      unlinkLocked(node, owner))
    return 2;
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared operations.

TVQ::Mutex& getSignalGuard() {
  alignas(TVQ::Mutex) static unsigned char storage[sizeof(TVQ::Mutex)];
  static TVQ::Mutex* const guard = new (storage) TVQ::Mutex("SignalGuard");
  return *guard;
}

uint32_t signalCategory() { return gSignalCategory; }

void* allocateSlotNode(size_t size) {
  void* block = nullptr;
  if (size == 48)
    block = madePool<SmallNodePool>().allocate();
  else if (size == 56)
    block = madePool<LargeNodePool>().allocate();
  return block != nullptr ? block : Memory::allocateOrDie(size);
}

void freeSlotNode(void* node) {
  if (poolOwns<SmallNodePool>(node))
    poolOf<SmallNodePool>().free(node);
  else if (poolOwns<LargeNodePool>(node))
    poolOf<LargeNodePool>().free(node);
  else
    Memory::deallocate(node);
}

void* allocateSignalImpl(size_t size) {
  void* block = size == sizeof(SignalImpl) ? madePool<StatePool>().allocate() : nullptr;
  return block != nullptr ? block : Memory::allocateOrDie(size);
}

void freeSignalImpl(void* state) {
  if (poolOwns<StatePool>(state))
    poolOf<StatePool>().free(state);
  else
    Memory::deallocate(state);
}

namespace detail {
std::atomic<uint32_t> g_deferredQueues{0};

bool inSlotNodePool(const void* address) {
  return poolOwns<SmallNodePool>(address) || poolOwns<LargeNodePool>(address);
}
bool inSignalImplPool(const void* address) { return poolOwns<StatePool>(address); }
}  // namespace detail

void ensureSignalImpl(SignalImpl** state) {
  if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != nullptr) return;
  Memory::CategoryScope category(gSignalCategory);
  TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
  if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != nullptr) return;
  auto* made = static_cast<SignalImpl*>(allocateSignalImpl(sizeof(SignalImpl)));
  new (&made->strong) std::atomic<uint32_t>(1);
  new (&made->weak) std::atomic<uint32_t>(1);
  new (&made->head) std::atomic<SlotNode*>(nullptr);
  made->runningMask = SignalImpl::kRunningMask;
  new (&made->invocation) std::atomic<uint32_t>(0);
  __atomic_store_n(state, made, __ATOMIC_RELEASE);
}

void reportSlotException(const std::exception& error) {
  if (gSlotExceptionHandler) gSlotExceptionHandler(error);
}

void setSlotExceptionHandler(TVQ::function<void(const std::exception&)> handler) {
  gSlotExceptionHandler = std::move(handler);
}

DeferredEmissions* getDeferredEmissions() { return deferredSlot().get().queue.get(); }

DeferredEmissions* exchangeDeferredEmissions(DeferredEmissions* queue) {
  std::unique_ptr<DeferredEmissions>& held = deferredSlot().get().queue;
  // The caller takes the previous queue over, and the cell the new one.
  DeferredEmissions* previous = held.release();
  held.reset(queue);
  if (previous == nullptr && queue != nullptr)
    detail::g_deferredQueues.fetch_add(1, std::memory_order_relaxed);
  else if (previous != nullptr && queue == nullptr)
    detail::g_deferredQueues.fetch_sub(1, std::memory_order_relaxed);
  return previous;
}

// ---------------------------------------------------------------------------
// States.

bool SignalImpl::tryRetain(SignalImpl* state) {
  uint32_t count = state->strong.load(std::memory_order_acquire);
  while (count != 0) {
    if (state->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

void SignalImpl::dropWeak(SignalImpl* state) {
  if (state->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) freeSignalImpl(state);
}

void SignalImpl::dropStrong(SignalImpl* state) {
  if (state->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  release(state);
  dropWeak(state);
}

void SignalImpl::release(SignalImpl* state) {
  disconnectAll(state);
  SlotNode* head = nullptr;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
    head = state->head.exchange(nullptr, std::memory_order_acq_rel);
  }
  releaseChain(head);
}

void SignalImpl::connect(Connection* out, SignalImpl* state, SlotNode* node) {
  TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
  node->setPrevious(nullptr);
  // Nobody else sees the node before it becomes the head: its counts take
  // the link's and the connection's references by plain stores.
  node->strong.store(node->strong.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  node->weak.store(node->weak.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  out->node_ = node;
  SlotNode* oldHead = state->head.load(std::memory_order_relaxed);
  if (oldHead != nullptr) oldHead->setPrevious(node);
  node->next.store(oldHead, std::memory_order_relaxed);
  state->head.store(node, std::memory_order_release);
}

void SignalImpl::disconnectAll(SignalImpl* state) {
  SlotNode* detached = nullptr;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
    const bool deferred = deferOrClaimList(state);
    if (state->strong.load(std::memory_order_acquire) != 0) {
      for (SlotNode* node = state->head.load(std::memory_order_relaxed); node != nullptr;
           node = node->next.load(std::memory_order_relaxed)) {
        if (node->owner.exchange(nullptr, std::memory_order_acq_rel) != nullptr) dropWeak(state);
      }
    }
    if (!deferred) {
      detached = state->head.exchange(nullptr, std::memory_order_acq_rel);
      finishUnlinking(state);
    }
  }
  releaseChain(detached);
}

void SignalImpl::beginInvoke(SlotIterator* out, SignalImpl* state) {
  state->strong.fetch_add(1, std::memory_order_relaxed);
  // Once counted, this emission keeps every node from being unlinked. With
  // bit 31 clear before the count, no change was under way either: the list
  // can be read at once. Otherwise its shape is read under the guard, after
  // whatever change holds it.
  const uint32_t before = state->invocation.fetch_add(1, std::memory_order_acq_rel);
  SlotNode* head;
  if ((before & kPrunePending) == 0) {
    head = state->head.load(std::memory_order_acquire);
  } else {
    TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
    head = state->head.load(std::memory_order_relaxed);
  }
  out->state_ = state;
  out->node_ = head;
}

void SignalImpl::endInvoke(SignalImpl* state) {
  uint32_t word = state->invocation.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t running = word & state->runningMask;
    if (running == 0) crash(CrashType::HardAssert, "Reference count corrupt");
    if (running == 1 && (word & kPrunePending) != 0) break;
    if (state->invocation.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) return;
  }

  SlotNode* cut = nullptr;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
    word = state->invocation.load(std::memory_order_acquire);
    uint32_t old;
    for (;;) {
      old = word;
      const uint32_t running = word & state->runningMask;
      if (running == 0) crash(CrashType::HardAssert, "Reference count corrupt");
      // The last one keeps bit 31: it claims the list for the prune.
      if (state->invocation.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) break;
    }
    if ((old & state->runningMask) == 1 && (old & kPrunePending) != 0) {
      // Cut every run of disconnected nodes out of the list; the cut runs
      // are chained together for release after the guard.
      SlotNode* cutTail = nullptr;
      SlotNode* kept = nullptr;  // the last node kept so far
      SlotNode* node = state->head.load(std::memory_order_relaxed);
      while (node != nullptr) {
        SlotNode* next = node->next.load(std::memory_order_relaxed);
        SignalImpl* owner = node->owner.load(std::memory_order_acquire);
        const bool dead = owner == nullptr || owner->strong.load(std::memory_order_acquire) == 0;
        if (dead) {
          if (cutTail != nullptr)
            cutTail->next.store(node, std::memory_order_relaxed);
          else
            cut = node;
          cutTail = node;
        } else {
          node->setPrevious(kept);
          if (kept != nullptr)
            kept->next.store(node, std::memory_order_release);
          else
            state->head.store(node, std::memory_order_release);
          kept = node;
        }
        node = next;
      }
      if (kept != nullptr)
        kept->next.store(nullptr, std::memory_order_release);
      else
        state->head.store(nullptr, std::memory_order_release);
      if (cutTail != nullptr) cutTail->next.store(nullptr, std::memory_order_relaxed);
      finishUnlinking(state);
    }
  }
  releaseChain(cut);
}

// ---------------------------------------------------------------------------
// Nodes.

bool SlotNode::tryRetain(SlotNode* node) {
  uint32_t count = node->strong.load(std::memory_order_acquire);
  while (count != 0) {
    if (node->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

void SlotNode::dropWeak(SlotNode* node) {
  // At 1 the caller holds the only reference, and none can be made from it.
  if (node->weak.load(std::memory_order_acquire) == 1 ||
      node->weak.fetch_sub(1, std::memory_order_acq_rel) == 1)
    freeSlotNode(node);
}

void SlotNode::release(SlotNode* node) {
  if ((node->previousAndFlags & kHasDestroy) != 0) {
    DestroyFunction destroy;
    std::memcpy(&destroy, node->storage(), sizeof destroy);
    destroy(node->callable());
  }
  // Out of every list now, the node's owner and next change only here.
  if (SignalImpl* owner = node->owner.load(std::memory_order_acquire)) {
    node->owner.store(nullptr, std::memory_order_relaxed);
    SignalImpl::dropWeak(owner);
  }
  if (SlotNode* next = node->next.load(std::memory_order_acquire)) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Connection::release(next);
  }
}

void Connection::release(SlotNode* node) { releaseStrong(node, 1); }

// ---------------------------------------------------------------------------
// Connections.

Connection::Connection(const Connection& other) : node_(other.node_) {
  if (node_ != nullptr) node_->weak.fetch_add(1, std::memory_order_relaxed);
}

Connection& Connection::operator=(const Connection& other) {
  SlotNode* incoming = other.node_;
  if (incoming != nullptr) incoming->weak.fetch_add(1, std::memory_order_relaxed);
  SlotNode* old = std::exchange(node_, incoming);
  if (old != nullptr) SlotNode::dropWeak(old);
  return *this;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    SlotNode* old = std::exchange(node_, std::exchange(other.node_, nullptr));
    if (old != nullptr) SlotNode::dropWeak(old);
  }
  return *this;
}

Connection::~Connection() {
  if (node_ != nullptr) SlotNode::dropWeak(node_);
}

void Connection::disconnect() {
  if (node_ == nullptr || !SlotNode::tryRetain(node_)) return;
  uint32_t held;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
    held = disconnectHeldLocked(node_);
  }
  releaseStrong(node_, held);
}

void Connection::disconnectLocked() {
  if (node_ == nullptr || !SlotNode::tryRetain(node_)) return;
  releaseStrong(node_, disconnectHeldLocked(node_));
}

bool Connection::isConnected() const {
  if (node_ == nullptr || !SlotNode::tryRetain(node_)) return false;
  bool connected;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(getSignalGuard());
    SignalImpl* owner = node_->owner.load(std::memory_order_acquire);
    connected = owner != nullptr && owner->strong.load(std::memory_order_acquire) != 0;
  }
  release(node_);
  return connected;
}

bool operator==(const Connection& a, const Connection& b) {
  const bool aLive = a.node_ != nullptr && SlotNode::tryRetain(a.node_);
  const bool bLive = b.node_ != nullptr && SlotNode::tryRetain(b.node_);
  const bool equal = aLive == bLive && (!aLive || a.node_ == b.node_);
  if (aLive) Connection::release(a.node_);
  if (bLive) Connection::release(b.node_);
  return equal;
}

ScopedConnection& ScopedConnection::operator=(const Connection& other) {
  if (static_cast<const Connection&>(*this) != other) {
    disconnect();
    Connection::operator=(other);
  }
  return *this;
}

ScopedConnection& ScopedConnection::operator=(ScopedConnection&& other) noexcept {
  if (this != &other) {
    Connection old(std::move(static_cast<Connection&>(*this)));
    Connection::operator=(std::move(static_cast<Connection&>(other)));
    old.disconnect();
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Iterators.

SlotIterator::~SlotIterator() {
  if (state_ == nullptr) return;
  SignalImpl::endInvoke(state_);
  SignalImpl::dropStrong(state_);
}

}  // namespace ZVT::Signals
