/*
 * Implements memory arenas in which allocation, release and reallocation all pass through one
 * resize call on a slot holding the block. The shared wrappers build that slot and panic on an
 * error code, while direct callers of resize get the code back. The default arena forwards to the
 * global allocation functions. The two pools sit in front of a parent arena: they round requests
 * to one block layout, fixed at the latest by the first request, and keep returned blocks on a
 * list threaded through the blocks' own first word. A counter capped by the limit decides whether
 * a request may use that list and whether a returned block stays on it. The plain pool needs one
 * thread at a time; the atomic one does the same steps with compare-and-swap loops.
 */
#include "base/runtime/arena.h"

#include <cstring>
#include <new>

#include "base/flags/fast_flags.h"
#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"

// While off, a pool's flush hands its blocks to the parent as one-word
// objects; on, with the block layout the blocks were obtained with.
ZVT_DFFLAG(TvqPoolArenaFlushBlockSize, false)

namespace TVQ {
namespace {

// An arena may leave an error unnamed.
const char* errorText(const Arena* arena, uint32_t error) {
  const char* name = arena->getErrorName(error);
  return name != nullptr ? name : "unknown error";
}

}  // namespace

namespace {

// Moves raw bytes without running constructors or destructors, so a reallocation through it suits
// only objects that can be moved that way.
void memmoveRelocator(void* destination, const void* source, size_t bytes) {
  std::memmove(destination, source, bytes);
}

// As the old layout this asks resize for a new block, as the new layout for a release.
constexpr Layout kNoBlock = {0, 0};
constexpr Layout kWordLayout = {8, 8};

class GlobalArena final : public Detail::Arena {
 public:
  void* allocate(size_t size, size_t alignment) override {
    return ZVT::Memory::allocateWithAlignment(size, alignment);
  }
  void deallocate(void* pointer, size_t size, size_t alignment) override {
    ZVT::Memory::deallocateWithAlignment(pointer, size, alignment);
  }
};

// Calling the global operators from a noexcept function turns their
// std::bad_alloc into std::terminate: the default arena never returns an
// allocation failure to a caller that does not expect one.
void* globalAllocateNoexcept(size_t size, size_t alignment) noexcept {
  return Detail::Arena::getGlobalArena()->allocate(size, alignment);
}

class DefaultArena final : public Arena {
 public:
  bool isThreadSafe() const override { return true; }

  // A reallocation always takes a new block, copies the smaller of the two sizes and then releases
  // the old one, so both exist for a moment. Going from 64 to 16 bytes copies 16.
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override {
    Detail::Arena* global = Detail::Arena::getGlobalArena();
    if (newLayout.size != 0) {
      void* block = globalAllocateNoexcept(newLayout.size, newLayout.alignment);
      // The slot has not been touched yet, so the caller still owns its old block.
      if (block == nullptr) return kArenaOutOfMemory;
      if (*slot == nullptr) {
        *slot = block;
        return kArenaOk;
      }
      relocator(block, *slot, newLayout.size < oldLayout.size ? newLayout.size : oldLayout.size);
      global->deallocate(*slot, oldLayout.size, oldLayout.alignment);
      *slot = block;
      return kArenaOk;
    }
    if (*slot != nullptr) {
      global->deallocate(*slot, oldLayout.size, oldLayout.alignment);
      *slot = nullptr;
    }
    return kArenaOk;
  }
};

// Size goes in the low half and alignment in the high half: {24, 8} becomes (8 << 32) | 24. The
// layout must pass fitsLayoutWord first, or a large size would run into the alignment bits.
uint64_t packLayout(Layout layout) { return layout.size | (layout.alignment << 32); }
Layout unpackLayout(uint64_t word) { return {word & 0xFFFFFFFFu, word >> 32}; }
// Size 0 is refused so that a stored word is never 0, the value that means no layout has been
// fixed.
bool fitsLayoutWord(Layout layout) {
  return layout.size != 0 && layout.size <= 0xFFFFFFFFu && layout.alignment <= 0xFFFFFFFFu;
}

// 128-bit compare-and-swap of a {pointer, tag} pair. On failure `expected`
// receives the observed pair.
bool compareExchange16(void* target, uint64_t expected[2], const uint64_t desired[2]) {
  bool ok;
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(ok), "+m"(*static_cast<volatile __int128*>(target)),
                         "+a"(expected[0]), "+d"(expected[1])
                       : "b"(desired[0]), "c"(desired[1])
                       : "memory");
  return ok;
}

}  // namespace

namespace Detail {

Relocator getMemmoveRelocator() { return &memmoveRelocator; }

Arena* Arena::getGlobalArena() {
  // Held by pointer and never deleted, so destructors of static objects can still release memory
  // through it during exit.
  static GlobalArena* global = new GlobalArena();
  return global;
}

}  // namespace Detail

void* Arena::allocate(size_t size, size_t alignment) {
  void* slot = nullptr;
  uint32_t error = resize(&slot, kNoBlock, {size, alignment}, Detail::getMemmoveRelocator());
  if (error != kArenaOk) panic(errorText(this, error));
  return slot;
}

void Arena::deallocate(void* pointer, size_t size, size_t alignment) {
  // Only this local copy is set to null by the release; the caller's pointer keeps its old value
  // and must not be used again.
  void* slot = pointer;
  uint32_t error = resize(&slot, {size, alignment}, kNoBlock, Detail::getMemmoveRelocator());
  if (error != kArenaOk) panic(errorText(this, error));
}

void Arena::destroy(void* pointer) {
  if (pointer == nullptr) panic("Arena::destroy called with an invalid pointer");
  void* slot = pointer;
  uint32_t error = resize(&slot, kWordLayout, kNoBlock, Detail::getMemmoveRelocator());
  if (error != kArenaOk) panic(errorText(this, error));
}

const char* Arena::getErrorName(uint32_t error) const {
  switch (error) {
    case kArenaOk:
      return "no error";
    case kArenaOutOfMemory:
      return "out-of-memory error";
    default:
      return "unknown error";
  }
}

Arena* Arena::getDefaultArena() {
  static DefaultArena* arena = new DefaultArena();
  return arena;
}

// The minimum of 8 bytes leaves room for the free-list link that a pool writes into an idle block.
// {20, 4} becomes {24, 8}, and {3, 16} becomes {16, 16}.
Layout poolBlockLayout(Layout request) {
  uint64_t alignment = request.alignment > 8 ? request.alignment : 8;
  uint64_t size = request.size > 8 ? request.size : 8;
  size = (size + alignment - 1) / alignment * alignment;
  return {size, alignment};
}

// ---------------------------------------------------------------------------
// PoolArena

PoolArena::PoolArena(uint64_t limit, Arena* parent) : parent_(parent), limit_(limit) {}

PoolArena::PoolArena(Layout layout, uint64_t limit, Arena* parent)
    : parent_(parent), limit_(limit) {
  Layout block = poolBlockLayout(layout);
  blockSize_ = block.size;
  blockAlignment_ = block.alignment;
}

PoolArena::~PoolArena() {
  Layout block = getBlockLayout();
  while (freeList_ != nullptr) {
    // The link lives inside the block, so it has to be read before the block goes back to the
    // parent.
    void* next = *static_cast<void**>(freeList_);
    parent_->deallocate(freeList_, block.size, block.alignment);
    freeList_ = next;
  }
}

const char* PoolArena::getErrorName(uint32_t error) const {
  if (error == kPoolArenaWrongSize) return "Wrong Size";
  return parent_->getErrorName(error);
}

// Does more than check: the first request on a pool without a layout fixes it. Layouts are
// compared after rounding, so with alignment 8 requests for 20 and 24 bytes both match a 24-byte
// pool.
bool PoolArena::checkLayout(Layout request) {
  Layout block = poolBlockLayout(request);
  if (blockSize_ == 0 && blockAlignment_ == 0) {
    blockSize_ = block.size;
    blockAlignment_ = block.alignment;
    return true;
  }
  return block.size == blockSize_ && block.alignment == blockAlignment_;
}

// With limit 2, three allocations on a new pool all come from the parent, but only the first two
// raise the counter. The first two blocks given back lower it to 0 and stay on the list; the third
// finds it at 0 and goes to the parent. Counting is by number, not by block, so it doesn't matter
// which block comes back first.
uint32_t PoolArena::resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) {
  const bool giveBack = *slot != nullptr && oldLayout.size != 0;
  // Both layouts are checked before anything moves, so a refused request
  // leaves the caller's block in the slot instead of losing it.
  if (newLayout.size != 0 && !checkLayout(newLayout)) return kPoolArenaWrongSize;
  if (giveBack && !checkLayout(oldLayout)) return kPoolArenaWrongSize;
  const Layout block = getBlockLayout();
  void* fresh = nullptr;
  if (newLayout.size != 0) {
    if (counted_ < limit_) {
      ++counted_;
      if (freeList_ != nullptr) {
        fresh = freeList_;
        // Unlink before handing the block out, since its first word then belongs to the caller.
        freeList_ = *static_cast<void**>(fresh);
      }
    }
    // Reached when the limit is used up or the list is empty; a block from the parent has the full
    // block layout, whatever size was asked for.
    if (fresh == nullptr) {
      uint32_t error = parent_->resize(&fresh, kNoBlock, block, relocator);
      if (error != kArenaOk) return error;
    }
  }
  uint32_t error = kArenaOk;
  if (giveBack) {
    if (fresh != nullptr) {
      // Must come before the old block is put on the list, because the link overwrites its first 8
      // bytes. The length comes from the requested sizes, not from the block size.
      relocator(fresh, *slot, newLayout.size < oldLayout.size ? newLayout.size : oldLayout.size);
    }
    if (counted_ > 0) {
      --counted_;
      *static_cast<void**>(*slot) = freeList_;
      freeList_ = *slot;
    } else {
      // The parent clears the slot it is given, so it works on a copy.
      void* old = *slot;
      error = parent_->resize(&old, block, kNoBlock, relocator);
    }
  }
  *slot = fresh;
  return error;
}

uint64_t PoolArena::getFreeCount() const {
  uint64_t count = 0;
  for (void* block = freeList_; block != nullptr; block = *static_cast<void**>(block)) ++count;
  return count;
}

// Empties the list but leaves the counter alone: it stands for blocks still in use, which can be
// returned and cached afterwards.
void PoolArena::releaseAll() {
  // Read once, so that a flag change halfway cannot split one flush between the two ways of
  // releasing.
  const bool withBlockLayout = DFFlag::TvqPoolArenaFlushBlockSize.get();
  Layout block = getBlockLayout();
  while (freeList_ != nullptr) {
    void* current = freeList_;
    freeList_ = *static_cast<void**>(current);
    if (withBlockLayout) {
      parent_->deallocate(current, block.size, block.alignment);
    } else {
      parent_->destroy(current);
    }
  }
}

// ---------------------------------------------------------------------------
// AtomicPoolArena

AtomicPoolArena::AtomicPoolArena(uint64_t limit, Arena* parent) : parent_(parent), limit_(limit) {}

AtomicPoolArena::AtomicPoolArena(Layout layout, uint64_t limit, Arena* parent)
    : parent_(parent), limit_(limit) {
  Layout block = poolBlockLayout(layout);
  if (!fitsLayoutWord(block)) panic("Could not initialize Pool");
  // Relaxed order is enough here, as no other thread can see the pool during construction.
  layoutWord_.store(packLayout(block), std::memory_order_relaxed);
}

AtomicPoolArena::~AtomicPoolArena() {
  Layout block = getBlockLayout();
  while (void* current = pop()) parent_->deallocate(current, block.size, block.alignment);
}

const char* AtomicPoolArena::getErrorName(uint32_t error) const {
  if (error == kAtomicPoolArenaWrongSize) return "Wrong Size";
  return parent_->getErrorName(error);
}

Layout AtomicPoolArena::getBlockLayout() const {
  return unpackLayout(layoutWord_.load(std::memory_order_acquire));
}

// Several threads may try to fix the layout at once. The loser's failed exchange loads the
// winner's word into current, and the final comparison then decides whether its own request fits.
bool AtomicPoolArena::checkLayout(Layout request) {
  Layout block = poolBlockLayout(request);
  if (!fitsLayoutWord(block)) return false;
  uint64_t wanted = packLayout(block);
  uint64_t current = layoutWord_.load(std::memory_order_acquire);
  if (current == 0 &&
      layoutWord_.compare_exchange_strong(current, wanted, std::memory_order_acq_rel)) {
    return true;
  }
  // Either fixed before, or fixed concurrently: a request of the same layout passes.
  return current == wanted;
}

// Each pop advances the tag, modulo 65536, and a push keeps it. Say this thread reads head {A, 5}
// with B as the next block, and others then pop A and B and push A again. The head is now {A, 7},
// so the swap expecting {A, 5} fails and the old link to B is not installed.
void* AtomicPoolArena::pop() {
  // A compare-and-swap of {0, 0} with {0, 0} reads the pair atomically.
  uint64_t observed[2] = {0, 0};
  const uint64_t zero[2] = {0, 0};
  compareExchange16(&head_, observed, zero);
  while (observed[0] != 0) {
    void* block = reinterpret_cast<void*>(observed[0]);
    // The block may be popped and reused by another thread before our swap;
    // the tag makes the swap fail then, so a stale link is never installed.
    uint64_t desired[2] = {reinterpret_cast<uint64_t>(*static_cast<void* volatile*>(block)),
                           (observed[1] + 1) & 0xFFFF};
    // A failed swap has refreshed the observed pair, so the next round starts from the current
    // head, or ends if the list has become empty.
    if (compareExchange16(&head_, observed, desired)) return block;
  }
  return nullptr;
}

// The link is written before the swap makes the block visible to other threads, and written again
// after each failed swap because the head has moved.
void AtomicPoolArena::push(void* block) {
  uint64_t observed[2] = {0, 0};
  const uint64_t zero[2] = {0, 0};
  compareExchange16(&head_, observed, zero);
  for (;;) {
    *static_cast<void**>(block) = reinterpret_cast<void*>(observed[0]);
    uint64_t desired[2] = {reinterpret_cast<uint64_t>(block), observed[1]};
    if (compareExchange16(&head_, observed, desired)) return;
  }
}

uint32_t AtomicPoolArena::resize(void** slot, Layout oldLayout, Layout newLayout,
                                 Relocator relocator) {
  const bool giveBack = *slot != nullptr && oldLayout.size != 0;
  // As in PoolArena: a refused request leaves the caller's block in the slot.
  if (newLayout.size != 0 && !checkLayout(newLayout)) return kAtomicPoolArenaWrongSize;
  if (giveBack && !checkLayout(oldLayout)) return kAtomicPoolArenaWrongSize;
  const Layout block = getBlockLayout();
  void* fresh = nullptr;
  if (newLayout.size != 0) {
    uint64_t counted = counted_.load(std::memory_order_relaxed);
    // A failed exchange reloads the counter, and the limit is read again each round, so a
    // concurrent change to either is respected.
    while (counted < limit_.load(std::memory_order_relaxed)) {
      if (counted_.compare_exchange_weak(counted, counted + 1, std::memory_order_acq_rel)) {
        // May still find nothing: the counter and the list change in separate steps, and a
        // returning thread lowers the counter before it pushes. The parent then supplies the
        // block.
        fresh = pop();
        break;
      }
    }
    if (fresh == nullptr) {
      uint32_t error = parent_->resize(&fresh, kNoBlock, block, relocator);
      if (error != kArenaOk) return error;
    }
  }
  uint32_t error = kArenaOk;
  if (giveBack) {
    if (fresh != nullptr) {
      // Copy first: once the old block is pushed, another thread may pop it and overwrite it.
      relocator(fresh, *slot, newLayout.size < oldLayout.size ? newLayout.size : oldLayout.size);
    }
    // Stays false when the counter is already 0, which sends the block to the parent instead of
    // the list.
    bool pushed = false;
    uint64_t counted = counted_.load(std::memory_order_relaxed);
    while (counted > 0) {
      if (counted_.compare_exchange_weak(counted, counted - 1, std::memory_order_acq_rel)) {
        push(*slot);
        pushed = true;
        break;
      }
    }
    if (!pushed) {
      void* old = *slot;
      error = parent_->resize(&old, block, kNoBlock, relocator);
    }
  }
  *slot = fresh;
  return error;
}

void AtomicPoolArena::releaseAll() {
  const bool withBlockLayout = DFFlag::TvqPoolArenaFlushBlockSize.get();
  Layout block = getBlockLayout();
  // Stops the first time the list is seen empty; blocks that other threads push after that stay
  // cached.
  while (void* current = pop()) {
    if (withBlockLayout) {
      parent_->deallocate(current, block.size, block.alignment);
    } else {
      parent_->destroy(current);
    }
  }
}

}  // namespace TVQ
