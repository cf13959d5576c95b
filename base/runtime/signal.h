// ZVT::Signal: signals and slots.
//
// A signal holds a pointer to a shared state (`Signals::SignalImpl`, made on
// the first connection) that lists its slot nodes, newest first. Connecting
// returns a `Signals::Connection`, a handle that tests and ends the
// connection at any time, also after the signal is gone. Disconnecting
// during an emission, from any thread or from inside a slot, marks the node
// at once (its slot is not called again) and unlinks it when the last
// running emission ends. A slot connected during an emission is not called
// by that emission.
//
// Counts: a strong reference keeps an object working, a weak one keeps its
// memory; every object starts with weak 1 standing for all strong ones.
// States and the two common node sizes come from fixed lock-free pools.
//
// One process-wide mutex, "SignalGuard", serialises every change to any
// list; it is never held while a slot runs or while nodes are released.
//
// While emissions run, the list keeps its shape (a new head aside): unlinking
// waits for the last of them, so an emission walks it without taking
// references on the nodes. An emission starts without the guard as long as
// bit 31 of the invocation word is clear; a change that unlinks nodes while
// no emission runs sets that bit over the zero running count for its length,
// which sends the emissions starting meanwhile to wait on the guard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

namespace ZVT {
namespace Signals {

struct SlotNode;
class Connection;
class SlotIterator;

// The shared state of one signal (24 bytes).
struct SignalImpl {
  static constexpr uint32_t kRunningMask = 0x7FFFFFFF;
  static constexpr uint32_t kPrunePending = 0x80000000;

  // The signal, running emissions, queued deferred emissions and calls
  // that hold it.
  std::atomic<uint32_t> strong;
  // 1 for the strong side, plus one per node whose owner it is.
  std::atomic<uint32_t> weak;
  // The newest node (a strong reference); changed under the guard.
  std::atomic<SlotNode*> head;
  uint32_t runningMask;
  // Running emissions under the mask; bit 31: disconnected nodes wait (over
  // a zero count: the guard's holder is unlinking them now).
  std::atomic<uint32_t> invocation;

  // Links the node as the new head and makes `out` name it.
  static void connect(Connection* out, SignalImpl* state, SlotNode* node);
  // Disconnects every node (unlinked now, or when the running emissions end).
  static void disconnectAll(SignalImpl* state);
  // Starts an emission: `out` stands on the head node. The caller holds a
  // strong reference to the state.
  static void beginInvoke(SlotIterator* out, SignalImpl* state);
  // Ends an emission; the last one prunes disconnected nodes.
  static void endInvoke(SignalImpl* state);
  // Run when the strong count reaches 0.
  static void release(SignalImpl* state);

  // Drops one strong reference (and the strong side's weak one at 0).
  static void dropStrong(SignalImpl* state);
  static void dropWeak(SignalImpl* state);
  // Takes a strong reference while the count is not 0; false otherwise.
  static bool tryRetain(SignalImpl* state);
};
static_assert(sizeof(SignalImpl) == 24);

// A slot node: this 40-byte header, then the callable (after a destroy
// function when flag bit 2 is set).
struct SlotNode {
  static constexpr uint64_t kFlagMask = 7;
  static constexpr uint64_t kHasDestroy = 4;
  using DestroyFunction = void (*)(void* callable);

  // The link that points to the node and connection calls in progress
  // (emissions rely on the link, which outlasts them).
  std::atomic<uint32_t> strong;
  // 1 for the strong side, plus one per Connection.
  std::atomic<uint32_t> weak;
  // Calls the callable: a `void (*)(SlotNode*, const Args&...)` of the
  // signal's arguments.
  void (*invoke)();
  // The next (older) node, a strong reference.
  std::atomic<SlotNode*> next;
  // The previous node's address in the upper bits, flags in bits 0-2.
  uint64_t previousAndFlags;
  // The state (a weak reference); null once disconnected.
  std::atomic<SignalImpl*> owner;

  SlotNode* previous() const { return reinterpret_cast<SlotNode*>(previousAndFlags & ~kFlagMask); }
  void setPrevious(SlotNode* node) {
    previousAndFlags = reinterpret_cast<uint64_t>(node) | (previousAndFlags & kFlagMask);
  }
  unsigned char* storage() { return reinterpret_cast<unsigned char*>(this + 1); }
  // The callable's address, past the destroy function when there is one.
  void* callable() {
    return (previousAndFlags & kHasDestroy) != 0 ? storage() + sizeof(DestroyFunction) : storage();
  }

  // Run when the strong count reaches 0: destroys the callable, drops the
  // owner's weak reference and the strong reference on the next node.
  static void release(SlotNode* node);
  // Takes a strong reference while the count is not 0; false otherwise.
  static bool tryRetain(SlotNode* node);
  static void dropWeak(SlotNode* node);
};
static_assert(sizeof(SlotNode) == 40);

// A handle to one connected slot, holding a weak reference to its node.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection& other);
  Connection(Connection&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Connection& operator=(const Connection& other);
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Ends the connection (unlinked now, or when the running emissions end).
  // Nothing when it is already over.
  void disconnect();
  // The same for callers that hold the signal guard. When nothing else
  // holds the node, its callable is destroyed under the caller's guard.
  void disconnectLocked();
  bool isConnected() const;

  // Equal when both lead to the same live node, or neither leads to one.
  friend bool operator==(const Connection& a, const Connection& b);

  // Drops one strong reference of a node; at 0 runs SlotNode::release, then
  // drops the strong side's weak reference.
  static void release(SlotNode* node);

  SlotNode* node() const { return node_; }

 private:
  friend struct SignalImpl;
  SlotNode* node_ = nullptr;
};

// A connection that disconnects when destroyed and before it takes another.
class ScopedConnection : public Connection {
 public:
  ScopedConnection() = default;
  ScopedConnection(Connection connection) : Connection(std::move(connection)) {}
  ScopedConnection(ScopedConnection&& other) noexcept = default;
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() { disconnect(); }

  // Disconnects the held connection when it differs, then holds `other`.
  ScopedConnection& operator=(const Connection& other);
  ScopedConnection& operator=(ScopedConnection&& other) noexcept;
};

// The position of one emission: a strong reference to the state and the
// current node, which the list keeps while the emission runs. The end
// iterator is (null, null).
class SlotIterator {
 public:
  SlotIterator() = default;
  SlotIterator(const SlotIterator&) = delete;
  SlotIterator& operator=(const SlotIterator&) = delete;
  // Ends the emission (when it holds a state), then drops its reference.
  ~SlotIterator();

  SlotNode* node() const { return node_; }
  // Moves to the next node.
  void advance() { node_ = node_->next.load(std::memory_order_acquire); }

 private:
  friend struct SignalImpl;
  SignalImpl* state_ = nullptr;
  SlotNode* node_ = nullptr;
};

// The signal guard (made on first use, never destroyed).
TVQ::Mutex& getSignalGuard();
// Creates the state when *state is null.
void ensureSignalImpl(SignalImpl** state);

void* allocateSlotNode(size_t size);
void freeSlotNode(void* node);
void* allocateSignalImpl(size_t size);
void freeSignalImpl(void* state);

// The memory category "instance/signal".
uint32_t signalCategory();

// Passes a slot's exception to the handler, when one is installed.
void reportSlotException(const std::exception& error);
// Installs the slot-exception handler (an empty one removes it). Meant for
// start-up, before signals are emitted on other threads.
void setSlotExceptionHandler(TVQ::function<void(const std::exception&)> handler);

// The calling routine's deferred-emission queue (null when none). While a
// routine has one, its emissions are queued instead of run.
using DeferredEmissions = std::vector<TVQ::function<void()>>;
DeferredEmissions* getDeferredEmissions();
// Installs `queue` (may be null) and returns the previous one, which the
// caller then owns.
DeferredEmissions* exchangeDeferredEmissions(DeferredEmissions* queue);

namespace detail {

// How many routines have a deferred-emission queue installed: while none
// has, an emission skips the routine-local look-up.
extern std::atomic<uint32_t> g_deferredQueues;

// Whether the address lies in one of the pools (for tests and freeing).
bool inSlotNodePool(const void* address);
bool inSignalImplPool(const void* address);

// A strong reference to a state held by a queued deferred emission.
class StateRef {
 public:
  explicit StateRef(SignalImpl* state) : state_(state) { state_->strong.fetch_add(1); }
  StateRef(const StateRef& other) : StateRef(other.state_) {}
  StateRef& operator=(const StateRef&) = delete;
  ~StateRef() { SignalImpl::dropStrong(state_); }
  SignalImpl* get() const { return state_; }

 private:
  SignalImpl* state_;
};

template <class F>
constexpr bool kInlineCallable = alignof(F) <= alignof(void*);

// The callable as stored in the node: itself, or a pointer to a heap copy
// when its alignment is beyond the node's.
template <class F>
using Stored = std::conditional_t<kInlineCallable<F>, F, F*>;

template <class F>
constexpr bool kNeedsDestroy = !kInlineCallable<F> || !std::is_trivially_destructible_v<F>;

// The callable's place is known from its type, so calling it leaves the
// previous-and-flags word alone (a connect may rewrite it meanwhile).
template <class F>
F& storedCallable(SlotNode* node) {
  void* place = node->storage() + (kNeedsDestroy<F> ? sizeof(SlotNode::DestroyFunction) : 0);
  if constexpr (kInlineCallable<F>)
    return *std::launder(static_cast<F*>(place));
  else
    return **static_cast<F**>(place);
}

template <class F, class... Args>
void invokeSlot(SlotNode* node, const Args&... args) {
  storedCallable<F>(node)(args...);
}

template <class F>
void destroyCallable(void* callable) {
  if constexpr (kInlineCallable<F>)
    static_cast<F*>(callable)->~F();
  else
    delete *static_cast<F**>(callable);
}

template <class F>
constexpr size_t nodeSize() {
  const size_t callable = (sizeof(Stored<F>) + 7) & ~size_t{7};
  return sizeof(SlotNode) + (kNeedsDestroy<F> ? sizeof(SlotNode::DestroyFunction) : 0) + callable;
}

// Builds a node for the callable and connects it to *state.
template <class F, class... Args>
Connection connectCallable(SignalImpl** state, F&& f) {
  using D = std::decay_t<F>;
  Memory::CategoryScope category(signalCategory());
  ensureSignalImpl(state);
  void* block = allocateSlotNode(nodeSize<D>());
  auto* node = static_cast<SlotNode*>(block);
  node->previousAndFlags = kNeedsDestroy<D> ? SlotNode::kHasDestroy : 0;
  try {
    if constexpr (kInlineCallable<D>)
      new (node->callable()) D(std::forward<F>(f));
    else
      *static_cast<D**>(node->callable()) = new D(std::forward<F>(f));
  } catch (...) {
    freeSlotNode(block);
    throw;
  }
  if constexpr (kNeedsDestroy<D>)
    *reinterpret_cast<SlotNode::DestroyFunction*>(node->storage()) = &destroyCallable<D>;
  new (&node->strong) std::atomic<uint32_t>(0);
  new (&node->weak) std::atomic<uint32_t>(1);
  void (*invoke)(SlotNode*, const Args&...) = &invokeSlot<D, Args...>;
  node->invoke = reinterpret_cast<void (*)()>(invoke);
  new (&node->next) std::atomic<SlotNode*>(nullptr);
  (*state)->weak.fetch_add(1);
  new (&node->owner) std::atomic<SignalImpl*>(*state);
  Connection connection;
  SignalImpl::connect(&connection, *state, node);
  return connection;
}

// Calls every connected slot of the state, newest first.
template <class... Args>
void emitNow(SignalImpl* state, const Args&... args) {
  const uint32_t previousCategory = Memory::setCurrentCategory(0);
  try {
    SlotIterator it;
    SignalImpl::beginInvoke(&it, state);
    while (SlotNode* node = it.node()) {
      if (node->owner.load(std::memory_order_acquire) != nullptr) {
        auto invoke = reinterpret_cast<void (*)(SlotNode*, const Args&...)>(node->invoke);
        try {
          invoke(node, args...);
        } catch (const std::exception& error) {
          reportSlotException(error);
        }
      }
      it.advance();
    }
  } catch (...) {
    Memory::setCurrentCategory(previousCategory);
    throw;
  }
  Memory::setCurrentCategory(previousCategory);
}

}  // namespace detail
}  // namespace Signals

// A signal whose slots take `Args...`. Not copyable; emitting and
// connecting may happen on any thread, but the signal object itself must
// outlive calls made on it.
template <class... Args>
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // Running emissions still call their remaining slots; every slot is
  // disconnected when the last of them ends.
  ~Signal() {
    if (impl_ != nullptr) Signals::SignalImpl::dropStrong(impl_);
  }

  // Connects a callable invocable with `const Args&...`.
  template <class F>
  Signals::Connection connect(F&& slot) {
    return Signals::detail::connectCallable<F, Args...>(&impl_, std::forward<F>(slot));
  }

  // Calls every connected slot, newest first (or queues the emission while
  // the calling routine has a deferred-emission queue).
  void operator()(const Args&... args) const {
    Signals::SignalImpl* state = __atomic_load_n(&impl_, __ATOMIC_ACQUIRE);
    if (state == nullptr || state->head.load(std::memory_order_acquire) == nullptr) return;
    Signals::DeferredEmissions* queue = nullptr;
    if (Signals::detail::g_deferredQueues.load(std::memory_order_relaxed) != 0)
      queue = Signals::getDeferredEmissions();
    if (queue != nullptr) {
      queue->emplace_back([ref = Signals::detail::StateRef(state),
                           saved = std::tuple<std::decay_t<Args>...>(args...)]() mutable {
        std::apply([&](auto&... a) { Signals::detail::emitNow<Args...>(ref.get(), a...); }, saved);
      });
      return;
    }
    Signals::detail::emitNow<Args...>(state, args...);
  }

  // Disconnects every slot.
  void disconnectAll() {
    if (impl_ != nullptr) Signals::SignalImpl::disconnectAll(impl_);
  }
  bool empty() const {
    return impl_ == nullptr || impl_->head.load(std::memory_order_acquire) == nullptr;
  }
  Signals::SignalImpl* impl() const { return impl_; }

 private:
  Signals::SignalImpl* impl_ = nullptr;
};

}  // namespace ZVT
