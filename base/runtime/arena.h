// TVQ arenas: the memory interface behind the runtime's containers.
//
// Every arena reduces allocation, release and reallocation to one primitive,
// `TVQ::Arena::resize`, which reports failures as an error code. The shared
// `allocate`/`deallocate` entry points turn any error into a fatal
// "TVQ PANIC: %s\n" on standard error followed by std::terminate, so callers
// of those never see a null block for a non-zero size. Callers that must
// survive a failure (containers that raise std::bad_alloc) call `resize`
// directly and test its result.
//
// Kinds defined here: the default arena (process-wide, thread-safe, over the
// global allocation functions), the global arena under it, and two pools of
// fixed-layout blocks (`PoolArena`, single-threaded; `AtomicPoolArena`,
// lock-free).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace TVQ {

// A block's size and alignment. Size 0 means "no block".
struct Layout {
  uint64_t size = 0;
  uint64_t alignment = 0;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// Moves `bytes` bytes from `source` to `destination` (the ranges may overlap).
using Relocator = void (*)(void* destination, const void* source, size_t bytes);

// Error codes of `TVQ::Arena::resize`; 0 is success.
inline constexpr uint32_t kArenaOk = 0;
inline constexpr uint32_t kArenaOutOfMemory = 1;
inline constexpr uint32_t kPoolArenaWrongSize = 100;
inline constexpr uint32_t kAtomicPoolArenaWrongSize = 200;

namespace Detail {

// The relocator that calls memmove; every arena user passes it.
Relocator getMemmoveRelocator();

// The base interface: allocate, deallocate and identity.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  virtual ~Arena() = default;

  // A block of at least `size` bytes aligned to `alignment`.
  virtual void* allocate(size_t size, size_t alignment) = 0;
  // Releases a block obtained from allocate with the same size and alignment.
  virtual void deallocate(void* pointer, size_t size, size_t alignment) = 0;
  // True when `other` is this same object.
  virtual bool isEqual(const Arena& other) const noexcept { return this == &other; }

  // The process-wide arena over the global allocation functions (the aligned
  // operators above an alignment of 16). Made on first use, never destroyed.
  static Arena* getGlobalArena();
};

}  // namespace Detail

// The arena interface that every TVQ arena implements.
class Arena : public Detail::Arena {
 public:
  // Shared by all arenas: resize from (0, 0) to (size, alignment). A size of 0
  // returns null without error. Any error panics with getErrorName(error).
  void* allocate(size_t size, size_t alignment) final;
  // Shared by all arenas: resize from (size, alignment) to (0, 0); null is a
  // no-op. Any error panics.
  void deallocate(void* pointer, size_t size, size_t alignment) final;
  // Identity.
  bool isEqual(const Detail::Arena& other) const noexcept final { return this == &other; }

  // Text for an error code of this arena: 0 "no error", 1 "out-of-memory
  // error", anything else "unknown error" unless the arena names it.
  virtual const char* getErrorName(uint32_t error) const;
  // Whether several threads may use the arena at once.
  virtual bool isThreadSafe() const = 0;
  // The single primitive. `*slot` holds the current block (null for none).
  // old.size == 0: allocate new; new.size == 0: release *slot (old layout);
  // both non-zero: reallocate, moving min(old.size, new.size) bytes with
  // `relocator`. On success *slot holds the result (null after a release).
  // Returns 0 on success, otherwise an error code of this arena.
  virtual uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) = 0;

  // Releases an object of one machine word (layout (8, 8)); a null pointer
  // or an error panics.
  void destroy(void* pointer);

  // The process-wide default arena (thread-safe, stateless, over the global
  // arena). Made on first use, never destroyed.
  static Arena* getDefaultArena();
};

// The block layout a pool uses for a request: alignment at least 8, size at
// least 8 and rounded up to a multiple of the alignment.
Layout poolBlockLayout(Layout request);

// A single-threaded cache of fixed-layout blocks over a parent arena. Up to
// `limit` blocks are counted; freed counted blocks stay on a free list for
// reuse, everything beyond goes back to the parent. Blocks in use are not
// tracked: destroying the pool returns only the free blocks.
class PoolArena final : public Arena {
 public:
  // The layout is fixed by the first request.
  explicit PoolArena(uint64_t limit, Arena* parent = Arena::getDefaultArena());
  // The layout is fixed now (as the block layout of `layout`).
  PoolArena(Layout layout, uint64_t limit, Arena* parent = Arena::getDefaultArena());
  ~PoolArena() override;

  // 100 is "Wrong Size"; other codes are named by the parent.
  const char* getErrorName(uint32_t error) const override;
  bool isThreadSafe() const override { return false; }
  // Requests must have the pool's block layout (else error 100).
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  void setLimit(uint64_t limit) { limit_ = limit; }
  uint64_t getLimit() const { return limit_; }
  // The block layout, (0, 0) while not fixed.
  Layout getBlockLayout() const { return {blockSize_, blockAlignment_}; }
  // Number of blocks on the free list.
  uint64_t getFreeCount() const;
  // Returns every free block to the parent.
  void releaseAll();

 private:
  bool checkLayout(Layout request);

  Arena* parent_;
  void* freeList_ = nullptr;
  uint64_t blockSize_ = 0;
  uint64_t blockAlignment_ = 0;
  uint64_t counted_ = 0;
  uint64_t limit_;
};

// A lock-free cache of fixed-layout blocks over a thread-safe parent arena.
// The free list head is a {pointer, tag} pair changed only by a 128-bit
// compare-and-swap, so a block popped and pushed back in between cannot
// corrupt the list.
class AtomicPoolArena final : public Arena {
 public:
  // The layout is fixed by the first request.
  explicit AtomicPoolArena(uint64_t limit, Arena* parent = Arena::getDefaultArena());
  // The layout is fixed now; a layout that cannot be stored (size or
  // alignment beyond 32 bits, or size 0) panics with "Could not initialize Pool".
  AtomicPoolArena(Layout layout, uint64_t limit, Arena* parent = Arena::getDefaultArena());
  ~AtomicPoolArena() override;

  // 200 is "Wrong Size"; other codes are named by the parent.
  const char* getErrorName(uint32_t error) const override;
  bool isThreadSafe() const override { return true; }
  // Requests must have the pool's block layout (else error 200).
  uint32_t resize(void** slot, Layout oldLayout, Layout newLayout, Relocator relocator) override;

  void setLimit(uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  uint64_t getLimit() const { return limit_.load(std::memory_order_relaxed); }
  // The block layout, (0, 0) while not fixed.
  Layout getBlockLayout() const;
  // Returns every free block to the parent.
  void releaseAll();

 private:
  struct alignas(16) Head {
    void* block;
    uint64_t tag;
  };

  bool checkLayout(Layout request);
  void* pop();
  void push(void* block);

  Arena* parent_;
  Head head_ = {nullptr, 0};
  std::atomic<uint64_t> counted_{0};
  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> layoutWord_{0};
};

}  // namespace TVQ
